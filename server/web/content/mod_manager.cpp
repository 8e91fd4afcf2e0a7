/*
 * Builds what clients fetch from the folders below one root. A rebuild first packages the loader,
 * then reads the manifest of each mod folder, sorts the mods by dependency and packages those with
 * client content. Both kinds of package go through one FileHashCache and add their blobs to one
 * table, so the cache is saved after the last build. A ContentPackageException costs the one
 * package it concerns: a mod is listed without a hash, while a failed loader leaves no content
 * index at all. Listing errors of the file system are not caught and end the rebuild.
 */
#include "server/web/content/mod_manager.hpp"

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include "server/core/host/process_hooks.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_exception.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/mods/packages/mod_package_locator.hpp"
#include "server/web/content/content_paths.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;
namespace Mods = Relay::Server::Mods;
using Mods::ModManifestSerializerContext;

namespace {

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, which is
// left to the JSON parser to judge.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOException("Could not read '" + path.string() + "'.");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Normalises listed paths. The first path refused is kept and thrown once the listing is done,
// so that an error listing the folder still ends the rebuild first.
class ListedPaths {
 public:
  // False for a refused path and, after one, for every other path.
  bool Normalize(std::string_view relative, std::string& normalized) {
    // After a refusal the walk goes on, but visitors return here before they read a file's status,
    // since the package is lost anyway.
    if (refused_) return false;
    std::string error;
    if (ContentPaths::TryNormalize(relative, normalized, error)) return true;
    if (!refused_) refused_ = std::move(error);
    return false;
  }
  void ThrowIfRefused() const {
    if (refused_) throw ContentPackageException(*refused_);
  }

 private:
  std::optional<std::string> refused_;
};

}  // namespace

// Gives the rest of the class its precondition: the manifest and each of its dependencies have a
// UniqueId. Sorting, visiting and logging dereference these ids without a further check, so a
// manifest from another source needs the same guarantee.
ModManifest ModManager::ParseManifest(const std::string& text) {
  Core::JsonDocument::parse(text);  // strict syntax first
  const auto manifest = ModManifestSerializerContext::Deserialize(text);
  if (!manifest) throw FormatException("The manifest is the JSON literal null.");
  if (!manifest->UniqueId) throw FormatException("The manifest has no UniqueId.");
  for (const auto& d : manifest->Dependencies) {
    if (!d.UniqueId) throw FormatException("A dependency of the manifest has no UniqueId.");
  }
  return *manifest;
}

// An empty root stands for the program's own directory. The folders "modloader", "mods",
// ".content-cache" and ".archive-cache" are all looked up below it.
ModManager::ModManager(Core::Logger logger, fs::path root)
    : logger_(std::move(logger)), root_(root.empty() ? Core::Hosting::programDirectory() : std::move(root)) {}

std::string ModManager::NormalizeOrThrow(std::string_view path) {
  std::string normalized;
  std::string error;
  if (!ContentPaths::TryNormalize(path, normalized, error)) throw ContentPackageException(error);
  return normalized;
}

// Maps a declared path to the place the client sees, as EnumerateClientFiles does for local files:
// "client/ui/a.png" becomes "ui/a.png", and a path outside client/ stays as it is. Prefixes match
// in either case, so "Server/x.dll" is refused as well.
std::string ModManager::MapModRemotePath(const std::string& path) {
  if (startsWithNoCase(path, "server/")) {
    throw ContentPackageException("remote file '" + path + "' is under server/, which clients never get");
  }
  const std::string result = startsWithNoCase(path, "client/") ? path.substr(7) : path;
  // "manifest.json" has 13 characters, so the size test turns the prefix test into a whole-name
  // comparison. It runs after the prefix is cut, so "client/manifest.json" is refused too; the
  // package already gets a manifest generated by the rebuild.
  if (result.size() == 13 && startsWithNoCase(result, "manifest.json")) {
    throw ContentPackageException("remote file '" + path + "' would replace the mod's manifest.json");
  }
  return result;
}

std::string ModManager::MapLoaderRemotePath(const std::string& path) {
  if (ContentPaths::IsLoaderPath(path)) return path;
  throw ContentPackageException("remote file '" + path + "' must start with @GAME/ or @APPDATA/");
}

// Lists a mod's files in two walks. Files below client/ come first, with paths relative to
// client/, so "client/a.dll" is offered as "a.dll"; then the rest of the folder, relative to the
// folder itself, without the top-level manifest.json and the server/ tree.
std::vector<LocalContentFile> ModManager::EnumerateClientFiles(const fs::path& folder) const {
  std::vector<LocalContentFile> files;
  ListedPaths paths;
  std::string relative;
  const auto client = folder / "client";
  if (fs::is_directory(client)) {
    ForEachFileBelow(client.string(), [&](ListedFile& file) {
      if (!paths.Normalize(file.Relative(), relative)) return;
      files.push_back({relative, file.FullPath(), nullptr, file.Facts()});
    });
    paths.ThrowIfRefused();
  }
  // The client folder was listed above, and everything in it is left out here.
  ForEachFileBelow(
      folder.string(),
      [&](ListedFile& file) {
        if (!paths.Normalize(file.Relative(), relative)) return;
        // The manifest on disk is left out because the rebuild adds its own, which may have fewer
        // dependencies.
        if (relative == "manifest.json") return;
        const auto slash = relative.find('/');
        if (slash != std::string::npos) {
          const auto first = std::string_view(relative).substr(0, slash);
          // Still needed for "client" although that folder is not entered: on Linux a file can be
          // named "client\a.txt", which normalises to "client/a.txt".
          if (first == "client" || first == "server") return;
        }
        files.push_back({relative, file.FullPath(), nullptr, file.Facts()});
      },
      [](std::string_view subfolder) { return subfolder != "client"; });
  paths.ThrowIfRefused();
  return files;
}

// Digests that were already registered stay behind in `blobs`, and the caller drops them with its
// built package. Files with the same content thus share one entry, even across packages.
void ModManager::addBlobs(BlobMap& blobs) {
  // Moves the nodes over; a digest already registered keeps its first source.
  blobs_.merge(blobs);
}

// Returns nothing in two cases that the caller must tell apart: without a modloader folder
// contentIndexFailed_ stays false, and after a refused package it is true.
std::optional<ContentPackage> ModManager::BuildLoaderPackageAsync(FileHashCache& cache) {
  const auto folder = root_ / "modloader";
  if (!fs::is_directory(folder)) return std::nullopt;
  try {
    std::vector<LocalContentFile> locals;
    ListedPaths paths;
    std::string relative;
    ForEachFileBelow(folder.string(), [&](ListedFile& file) {
      if (!paths.Normalize(file.Relative(), relative)) return;
      // This file declares the remote files and is read below; it is not offered itself.
      if (relative == "remote-files.json") return;
      if (!ContentPaths::IsLoaderPath(relative)) {
        logger_.warning("Ignoring {File} in the {ModloaderFolder} folder: only {Game} and {AppData} are installed", relative,
                        "modloader", "@GAME/", "@APPDATA/");
        return;
      }
      locals.push_back({relative, file.FullPath(), nullptr, file.Facts()});
    });
    paths.ThrowIfRefused();
    std::vector<MappedRemoteFile> remotes;
    const auto remoteFile = folder / "remote-files.json";
    if (fs::is_regular_file(remoteFile)) {
      const auto document = RemoteFilesDocument::Parse(readText(remoteFile));
      if (document && document->RemoteFiles) {
        // One bad declaration fails the whole loader package, whereas a local file outside the two
        // prefixes is just skipped with a warning.
        for (const auto& entry : *document->RemoteFiles) {
          remotes.push_back(ContentPackageBuilder::MapRemoteFile(entry, &ModManager::MapLoaderRemotePath));
        }
      }
    }
    auto built = ContentPackageBuilder::BuildAsync("loader", "modloader", locals, remotes, cache);
    addBlobs(built.Blobs);
    logger_.information("Loaded the modloader from {ModloaderFolder} (#{Hash})", folder.string(), built.Package.Hash);
    // The move is spelled out because a member of a local is not moved implicitly on return;
    // without it the file list would be copied.
    return std::move(built.Package);
  } catch (const ContentPackageException& e) {
    logger_.error("The {ModloaderFolder} folder cannot be offered, so /api/content/index answers 500: {Reason}",
                  folder.string(), std::string(e.what()));
  } catch (const Core::JsonException& e) {
    logger_.error("The {ModloaderFolder} folder cannot be offered, so /api/content/index answers 500: {Reason}",
                  folder.string(), std::string(e.what()));
  } catch (const WebJsonException& e) {
    logger_.error("The {ModloaderFolder} folder cannot be offered, so /api/content/index answers 500: {Reason}",
                  folder.string(), std::string(e.what()));
  }
  // Reached from the three handlers above. The flag keeps the rebuild from also logging that there
  // is no loader folder.
  contentIndexFailed_ = true;
  return std::nullopt;
}

void ModManager::RebuildModDownloadCacheAsync() {
  // Results of an earlier run are dropped first, so a rebuild that throws midway does not leave
  // old and new packages mixed. References handed out by the accessors see the change, so nothing
  // may be reading them now.
  clientMods_.clear();
  allMods_.clear();
  blobs_.clear();
  contentIndex_.reset();
  contentIndexFailed_ = false;
  const auto archiveCache = root_ / ".archive-cache";
  // Deleting throws on failure, which ends the rebuild before anything is built.
  if (fs::exists(archiveCache)) fs::remove_all(archiveCache);
  auto cache = FileHashCache::Load(root_ / ".content-cache" / "hashes.json", logger_);
  auto loader = BuildLoaderPackageAsync(cache);

  std::vector<DiscoveredMod> discovered;
  const auto modsFolder = root_ / "mods";
  if (fs::is_directory(modsFolder)) {
    for (const auto& entry : fs::directory_iterator(modsFolder)) {
      if (!entry.is_directory()) continue;
      const auto folder = entry.path();
      const auto manifestFile = folder / "manifest.json";
      if (!fs::exists(manifestFile)) {
        logger_.warning("{ModDir} does not contain a {ManifestFile}", folder.string(), "manifest.json");
        continue;
      }
      // Read outside the try block, so a manifest that exists but cannot be opened ends the
      // rebuild, while one that cannot be parsed costs just this folder.
      const auto text = readText(manifestFile);
      DiscoveredMod mod;
      try {
        mod.Manifest = ParseManifest(text);
        const auto document = RemoteFilesDocument::Parse(text);
        if (document && document->RemoteFiles) mod.RemoteFiles = *document->RemoteFiles;
      } catch (const std::exception& e) {
        logger_.error(e, "Failed to parse manifest.json in {ModDir}", folder.string());
        continue;
      }
      mod.Folder = folder;
      mod.FolderName = folder.filename().string();
      // Declared remote files are enough: a mod with no client folder and one remote entry is
      // still offered to clients.
      mod.HasClientContent = fs::is_directory(folder / "client") || !mod.RemoteFiles.empty();
      discovered.push_back(std::move(mod));
    }
  }

  // The set must be complete before the first client manifest is made, because any mod may depend
  // on a server-only one that was found later in the directory.
  std::set<std::string> serverOnly;
  for (const auto& mod : discovered) {
    if (mod.HasClientContent) continue;
    if (serverOnly.insert(*mod.Manifest.UniqueId).second) {
      logger_.information("Mod {ModId} is server-only (no {ClientFolder} folder), so it is not offered to clients",
                          *mod.Manifest.UniqueId, "client");
    }
  }

  const auto sorted = SortByLoadOrder(std::move(discovered));
  std::set<std::string> offered;
  std::vector<ContentPackage> packages;
  for (const auto& mod : sorted) {
    const auto& manifest = mod.Manifest;
    const auto id = *manifest.UniqueId;
    if (!mod.HasClientContent) {
      // The empty hash marks a mod that has no package; such a mod is in allMods_ but not in
      // clientMods_.
      allMods_.emplace_back(std::string(), manifest);
      logger_.information("Loaded server-only mod: {ModName} v{ModVersion} from {ModDir}", manifest.Name.value_or(""),
                          manifest.Version.value_or(""), mod.Folder.string());
      continue;
    }
    try {
      auto client = CreateClientManifest(manifest, serverOnly);
      auto json = std::make_shared<const std::string>(ModManifestSerializerContext::Serialize(client));
      // Thrown inside the try block, so the second folder with an id is handled like any other
      // refused mod: logged, and listed without a hash.
      if (offered.contains(id)) throw ContentPackageException("another mod folder already offers this uniqueId");
      auto locals = EnumerateClientFiles(mod.Folder);
      // The client's manifest is served from memory, since it can differ from the file on disk.
      locals.push_back({"manifest.json", std::nullopt, json});
      std::vector<MappedRemoteFile> remotes;
      for (const auto& entry : mod.RemoteFiles) {
        remotes.push_back(ContentPackageBuilder::MapRemoteFile(entry, &ModManager::MapModRemotePath));
      }
      auto built = ContentPackageBuilder::BuildAsync("mod", *client.UniqueId, locals, remotes, cache);
      addBlobs(built.Blobs);
      // Entered after the build has succeeded. If two folders declare the same id and the first
      // one is refused, the second can still be offered.
      offered.insert(id);
      clientMods_.emplace_back(built.Package.Hash, client);
      allMods_.emplace_back(built.Package.Hash, manifest);
      logger_.information("Loaded mod: {ModName} v{ModVersion} from {ModDir} (#{Hash})", manifest.Name.value_or(""),
                          manifest.Version.value_or(""), mod.Folder.string(), built.Package.Hash);
      packages.push_back(std::move(built.Package));
    } catch (const ContentPackageException& e) {
      logger_.error("Mod {ModId} in {ModDir} is not offered: {Reason}", id, mod.Folder.string(), std::string(e.what()));
      allMods_.emplace_back(std::string(), manifest);
    }
  }
  // Must follow the last build: Save writes the entries used since Load, so an earlier call would
  // lose the digests of packages built after it.
  cache.Save();
  filesRead_ = cache.FilesRead();

  // The index exists only with a loader package, even when mods were packaged. The loader stands
  // first, and the mods follow in the order they were sorted.
  if (loader) {
    ContentIndex index;
    index.Packages.push_back(std::move(*loader));
    for (auto& p : packages) index.Packages.push_back(std::move(p));
    contentIndex_ = std::move(index);
  } else if (!contentIndexFailed_) {
    logger_.warning("No {ModloaderFolder} folder, so /api/content/index answers 404 and no client can join", "modloader");
  }
}

// Falls back to the order given when two folders share an id or a dependency cannot be met. The
// rebuild then goes on with that order, so callers must not take the result as sorted by
// dependency.
std::vector<ModManager::DiscoveredMod> ModManager::SortByLoadOrder(std::vector<DiscoveredMod> mods) const {
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::string>> folders;
  for (const auto& m : mods) {
    auto& list = folders[*m.Manifest.UniqueId];
    // An empty list means the id is new, so `ids` holds each id once, in the order found, and the
    // duplicate check below reports the first clash in that order.
    if (list.empty()) ids.push_back(*m.Manifest.UniqueId);
    list.push_back(m.FolderName);
  }
  for (const auto& id : ids) {
    if (folders[id].size() > 1) {
      logger_.error("Mods {Folders} all declare the uniqueId {ModId}, so no load order can be calculated",
                    join(folders[id], ", "), id);
      return mods;
    }
  }
  // The pointers refer into `mods`, so they are used up before the sort moves its elements.
  std::vector<const ModManifest*> manifests;
  for (const auto& m : mods) manifests.push_back(&m.Manifest);
  std::map<std::string, std::size_t> positions;
  if (!TryCalculateLoadOrders(manifests, positions)) {
    logger_.error("No load order could be calculated, so mods are served in directory order");
    return mods;
  }
  std::stable_sort(mods.begin(), mods.end(), [&](const DiscoveredMod& a, const DiscoveredMod& b) {
    // Each id has a position of its own here, as duplicates were turned away above, so the lookup
    // does not insert while sorting.
    return positions[*a.Manifest.UniqueId] < positions[*b.Manifest.UniqueId];
  });
  std::vector<std::string> order;
  for (const auto& m : mods) order.push_back(*m.Manifest.UniqueId);
  logger_.information("Mod load order: {Order}", join(order, " -> "));
  return mods;
}

// Depth-first walk that places a mod after all it depends on. If A needs B and B needs C, visiting
// A pushes C, B, A, giving the positions 0, 1 and 2. On failure `positions` is left empty.
bool ModManager::TryCalculateLoadOrders(const std::vector<const ModManifest*>& manifests,
                                        std::map<std::string, std::size_t>& positions) const {
  std::map<std::string, const ModManifest*> byId;
  for (const auto* m : manifests) byId.emplace(*m->UniqueId, m);
  std::set<std::string> inProgress;
  std::vector<std::string> output;
  std::function<bool(const std::string&)> visit = [&](const std::string& id) -> bool {
    // Finished mods are tested first, so two mods may share a dependency: the second visit ends
    // here and the id is not pushed twice.
    if (std::find(output.begin(), output.end(), id) != output.end()) return true;
    // An id still in progress is an ancestor of this visit. With A needing B and B needing A, the
    // second visit of A lands here.
    if (inProgress.contains(id)) {
      logger_.error("Circular dependency detected involving mod: {ModId}", id);
      return false;
    }
    inProgress.insert(id);
    // The lookup cannot miss: ids come from the manifests themselves or were found in `byId`
    // before the recursive call.
    for (const auto& dependency : byId.at(id)->Dependencies) {
      const auto& depId = *dependency.UniqueId;
      const auto found = byId.find(depId);
      if (found == byId.end()) {
        logger_.error("Mod '{ModId}' depends on '{DepId}', but it was not found.", id, depId);
        return false;
      }
      // Dotted numeric versions compare as numbers (1.10 above 1.9), as the mod host does.
      if (!Mods::ModPackageLocator::IsVersionSatisfied(found->second->Version, dependency.MinimumVersion)) {
        logger_.error("Mod '{ModId}' requires '{DepId}' version {MinVer} or higher, but found {ActualVer}.", id, depId,
                      dependency.MinimumVersion.value_or(""), found->second->Version.value_or(""));
        return false;
      }
      if (!visit(depId)) return false;
    }
    // Failed visits skip this step and leave their ids in the set, which does no harm because the
    // first failure ends the whole calculation.
    inProgress.erase(id);
    output.push_back(id);
    return true;
  };
  for (const auto* m : manifests) {
    if (!visit(*m->UniqueId)) {
      positions.clear();
      return false;
    }
  }
  positions.clear();
  for (std::size_t i = 0; i < output.size(); ++i) positions[output[i]] = i;
  return true;
}

// Removes dependencies on mods the client never receives, which it could not satisfy. The manifest
// passed in stays whole, because allMods_ and the load order use the full list.
ModManifest ModManager::CreateClientManifest(const ModManifest& manifest, const std::set<std::string>& serverOnly) const {
  std::vector<std::string> stripped;
  for (const auto& d : manifest.Dependencies) {
    if (d.UniqueId && serverOnly.contains(*d.UniqueId)) stripped.push_back(*d.UniqueId);
  }
  if (stripped.empty()) return manifest;
  logger_.information("Stripped {Count} server-only dependency(ies) from {ModId} for the client: {Dependencies}",
                      static_cast<std::int32_t>(stripped.size()), *manifest.UniqueId, join(stripped, ", "));
  ModManifest client = manifest;
  client.Dependencies.clear();
  // Copies in the original order, so the serialised manifest, and with it the package hash, does
  // not change from one run to the next for the same input.
  for (const auto& d : manifest.Dependencies) {
    if (!(d.UniqueId && serverOnly.contains(*d.UniqueId))) client.Dependencies.push_back(d);
  }
  return client;
}

std::string ModInfoJson(const std::vector<std::pair<std::string, ModManifest>>& mods) {
  ModInfo info;
  for (const auto& [hash, m] : mods) {
    HashedManifest hashed;
    // Assigns just the inherited manifest fields; the hash is set separately on the next line.
    // LoaderVersion is left unset and so is written as null.
    static_cast<ModManifest&>(hashed) = m;
    hashed.Hash = hash;
    info.Mods.push_back(std::move(hashed));
  }
  return WebJson::Serialize(info, WebJsonOptions::Http());
}

}  // namespace Halyard::Web
