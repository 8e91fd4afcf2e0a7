/*
 * Finds mod packages in the subfolders of a directory and returns them in load order, dependencies
 * first. Locate sorts the folders, reads their manifests, drops repeated ids and hands the
 * candidates with an id index to Sort. Sort runs the depth-first Visit from each candidate, and
 * Visit leaves out mods whose dependencies are missing, too old, circular or themselves left out.
 * Problems of a single package are logged rather than thrown, so the remaining mods still load.
 */
#include "server/mods/packages/mod_package_locator.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "native/errors.hpp"
#include "native/utf.hpp"

namespace Halyard::Relay::Server::Mods {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestFileName = "manifest.json";

// Absent, empty and whitespace-only texts all count as blank, since all_of is true for an empty
// range.
bool isBlank(const std::optional<std::string>& s) {
  if (!s) return true;
  return std::all_of(s->begin(), s->end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Up to four dot-separated non-negative decimal integers. Two to four is the usual form; a lone
// integer also counts so that a minimum of "2" compares numerically with "10.0".
struct ParsedVersion {
  std::array<long long, 4> parts{};
  int count = 0;
};

// "1.2.3" gives the parts 1, 2, 3 and count 3. "1..2", "1.", "1.2-beta" and "1.2.3.4.5" give
// nullopt, which makes the caller compare as text.
std::optional<ParsedVersion> parseVersion(std::string_view text) {
  ParsedVersion v;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = text.find('.', pos);
    const std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // At most ten digits keep the value far inside long long, so the loop cannot overflow before
    // the range test below: 2147483647 passes and 2147483648 is refused. The count test protects
    // the four-element array.
    if (part.empty() || part.size() > 10 || v.count == 4) return std::nullopt;
    long long value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 0x7FFFFFFF) return std::nullopt;
    v.parts[static_cast<std::size_t>(v.count++)] = value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return v;
}

// Component by component; an absent component is lower than any present one.
int compareVersions(const ParsedVersion& a, const ParsedVersion& b) {
  for (std::size_t i = 0; i < 4; ++i) {
    const bool ha = static_cast<int>(i) < a.count, hb = static_cast<int>(i) < b.count;
    // Two versions that end together are equal. "1.2" ranks below "1.2.0", so an installed "1.2"
    // doesn't meet a minimum of "1.2.0".
    if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
    if (a.parts[i] != b.parts[i]) return a.parts[i] < b.parts[i] ? -1 : 1;
  }
  return 0;
}

// Prepares the text comparison: ordered by UTF-16 code unit, with case ignored for ASCII letters
// only.
std::u16string upperUtf16(std::string_view s) {
  std::u16string u = Halyard::Text::utf8ToUtf16(s);
  for (auto& c : u) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return u;
}

}  // namespace

ModPackageLocator::ModPackageLocator(Halyard::Core::Logger logger) : logger_(std::move(logger)) {}

bool ModPackageLocator::IsVersionSatisfied(const std::optional<std::string>& installedVersion,
                                           const std::optional<std::string>& minimumVersion) {
  // Tested first, so a blank minimum is met even by a mod that states no version.
  if (isBlank(minimumVersion)) return true;
  if (installedVersion) {
    const auto installed = parseVersion(*installedVersion);
    const auto minimum = parseVersion(*minimumVersion);
    if (installed && minimum) return compareVersions(*minimum, *installed) <= 0;
    // Used when either side is not purely numeric: "1.0-beta" meets a minimum of "1.0", because
    // the longer text with the same beginning is the greater one.
    return upperUtf16(*installedVersion) >= upperUtf16(*minimumVersion);
  }
  return false;  // an absent installed version is less than anything
}

// Writes to manifest only on success. A folder without the file is merely no package and gets a
// debug line, while a broken manifest is logged as an error.
bool ModPackageLocator::TryReadManifest(const std::string& directory, ModManifest& manifest) const {
  const std::string path = (fs::path(directory) / kManifestFileName).string();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    logger_.debug("'{Directory}' has no {FileName}, not a mod package", directory, kManifestFileName);
    return false;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    // Thrown to the catch below, so open and read failures are logged and skipped the same way as
    // JSON errors.
    if (!in) throw IOException("Could not open '" + path + "'.");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw IOException("Could not read '" + path + "'.");
    auto read = ModManifestSerializerContext::Deserialize(buffer.str());
    // Refusing a blank id here is what lets Locate and Visit dereference UniqueId without a check.
    if (!read || isBlank(read->UniqueId)) {
      logger_.error("Mod '{Directory}' has an invalid {FileName}. Skipping", directory, kManifestFileName);
      return false;
    }
    manifest = std::move(*read);
    return true;
  } catch (const std::exception& ex) {
    logger_.error(ex, "Failed to parse {FileName} in '{Directory}'. Skipping", kManifestFileName, directory);
    return false;
  }
}

std::vector<ModPackage> ModPackageLocator::Locate(const std::string& modsDirectory) const {
  std::error_code ec;
  std::vector<std::pair<std::u16string, std::string>> folders;
  if (fs::is_directory(modsDirectory, ec)) {
    for (fs::directory_iterator it(modsDirectory, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeEc;
      // Uses its own error code, so an entry whose type cannot be read is passed over without
      // ending the iteration through ec.
      if (!it->is_directory(typeEc)) continue;
      std::string path = it->path().string();
      // The std::move is only a cast, so path is still intact while the sort key is built from it;
      // the actual move happens inside emplace_back.
      folders.emplace_back(Halyard::Text::utf8ToUtf16(Halyard::Text::sanitizeUtf8(path)), std::move(path));
    }
  } else {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  // Also reached when the listing fails midway; the folders gathered so far are then dropped
  // instead of loading part of the mods.
  if (ec) {
    logger_.error("Mods directory '{ModsDirectory}' not found", modsDirectory);
    return {};
  }
  // Ordinal order of UTF-16 code units, as the package order is defined.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ModPackage> candidates;
  candidates.reserve(folders.size());
  std::unordered_map<std::string, std::size_t> indexById;
  for (const auto& [key, directory] : folders) {
    ModManifest manifest;
    if (!TryReadManifest(directory, manifest)) continue;
    const std::string& id = *manifest.UniqueId;
    // The first folder in sorted order keeps the id. Ids are compared exactly, so two that differ
    // in case are two mods.
    if (const auto found = indexById.find(id); found != indexById.end()) {
      logger_.error("Mod '{Directory}' declares id {Id}, already used by '{Other}'. Skipping", directory, id,
                    candidates[found->second].Directory);
      continue;
    }
    // Must come before the push_back: the current size is the index the package is about to get,
    // and id refers into the manifest that the next line moves from.
    indexById.emplace(id, candidates.size());
    candidates.push_back(ModPackage{directory, std::move(manifest)});
  }
  PackagesById byId;
  // Pointers are taken only after the last push_back, since growth could have invalidated them.
  // The candidates must then stay unchanged until Sort returns.
  for (const auto& [id, index] : indexById) byId.emplace(id, &candidates[index]);
  return Sort(candidates, byId);
}

std::vector<ModPackage> ModPackageLocator::Sort(const std::vector<ModPackage>& packages, const PackagesById& byId) const {
  std::vector<ModPackage> result;
  std::unordered_map<std::string, bool> finished;
  std::set<std::string> inProgress;
  // All visits share finished and inProgress, so each mod is judged once. Unrelated mods keep
  // their folder order: with a, b, c where a needs c, the result is c, a, b.
  for (const auto& package : packages) Visit(package, byId, result, finished, inProgress);
  std::string order;
  for (const auto& p : result) {
    if (!order.empty()) order += ", ";
    order += p.Manifest.UniqueId.value_or("") + " v" + p.Manifest.Version.value_or("");
  }
  logger_.information("Mod load order: {Order}", order);
  return result;
}

bool ModPackageLocator::Visit(const ModPackage& package, const PackagesById& byId, std::vector<ModPackage>& result,
                              std::unordered_map<std::string, bool>& finished,
                              std::set<std::string>& inProgress) const {
  const std::string& id = *package.Manifest.UniqueId;
  // Reusing the earlier verdict keeps a mod that several others need from being added twice or
  // having its errors logged again.
  if (const auto done = finished.find(id); done != finished.end()) return done->second;
  // Finding the id on the current path means a cycle. If A needs B and B needs A, the inner visit
  // of A returns false, which fails B and then A. No verdict is stored here, because the outer
  // visit of A does that.
  if (inProgress.contains(id)) {
    logger_.error("Circular mod dependency involving '{Id}'. Skipping", id);
    return false;
  }
  inProgress.insert(id);
  bool ok = true;
  // Every dependency is checked, so that the operator sees each problem of a mod at once.
  for (const auto& dep : package.Manifest.Dependencies) {
    // A dependency without an id names no installed mod.
    const auto found = dep.UniqueId ? byId.find(*dep.UniqueId) : byId.end();
    const auto& depId = dep.UniqueId;
    if (found == byId.end()) {
      logger_.error("Mod '{Id}' depends on '{DependencyId}', which is not installed. Skipping", id, depId);
      ok = false;
      continue;
    }
    const ModPackage& other = *found->second;
    if (!IsVersionSatisfied(other.Manifest.Version, dep.MinimumVersion)) {
      logger_.error("Mod '{Id}' needs '{DependencyId}' {MinimumVersion} or newer, found {FoundVersion}. Skipping", id,
                    depId, dep.MinimumVersion, other.Manifest.Version);
      ok = false;
      continue;
    }
    if (!Visit(other, byId, result, finished, inProgress)) {
      logger_.error("Mod '{Id}' is skipped because its dependency '{DependencyId}' could not be loaded", id, depId);
      ok = false;
    }
  }
  inProgress.erase(id);
  finished[id] = ok;
  // Added only after its dependencies have been visited, which is what puts them first.
  // Dependencies of a rejected mod stay in the result if they are sound themselves.
  if (ok) result.push_back(package);
  return ok;
}

}  // namespace Halyard::Relay::Server::Mods
