/*
 * Merges settings from JSON, environment variables and in-memory pairs into one flat map, then
 * answers lookups and typed reads on it. Each source is reduced to key and text pairs that go
 * through one setter, which overwrites the value and its source name together, so the order of the
 * add calls decides which source wins. Building copies both maps into a snapshot. Sections prefix
 * their path to a key before asking that snapshot, and convert the text only when it is read.
 */
#include "server/core/host/configuration.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "native/errors.hpp"
#include "server/core/json/json_document.hpp"

namespace Halyard::Core::Hosting {
namespace {

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty prefix adds no separator, so top-level names do not start with ':' and a section with
// an empty path reads from the root.
std::string joinKey(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string key(prefix);
  key.push_back(':');
  key.append(name);
  return key;
}

// Walks the tree depth first, carrying the path so far: {"Server":{"Ports":[80,81]}} gives
// "Server:Ports:0" = "80" and "Server:Ports:1" = "81". Empty objects and arrays produce no key.
// Array elements are separate keys, so layers merge by index: [9] laid over [1,2,3] reads as 9, 2,
// 3.
void flatten(const JsonElement& element, const std::string& prefix, ConfigurationData& out) {
  switch (element.kind()) {
    case JsonValueKind::Object:
      for (const JsonElement member : element.members()) flatten(member, joinKey(prefix, member.name()), out);
      break;
    case JsonValueKind::Array: {
      std::size_t index = 0;
      for (const JsonElement item : element.elements()) flatten(item, joinKey(prefix, std::to_string(index++)), out);
      break;
    }
    case JsonValueKind::String: out[prefix] = std::string(element.getString()); break;
    case JsonValueKind::Number: out[prefix] = std::string(element.getRawNumber()); break;
    case JsonValueKind::True: out[prefix] = "true"; break;
    case JsonValueKind::False: out[prefix] = "false"; break;
    case JsonValueKind::Null: break;  // null leaves the key unset
  }
}

ConfigurationData parseJsonLayer(std::string_view text, std::string_view sourceName) {
  ConfigurationData layer;
  try {
    const JsonDocument document = JsonDocument::parse(text);
    if (!document.root().isObject()) {
      throw FormatException(std::string(sourceName) + " must hold one JSON object at its top level.");
    }
    flatten(document.root(), std::string(), layer);
  } catch (const JsonException& e) {
    throw FormatException(std::string(sourceName) + " is not valid JSON (line " + std::to_string(e.line()) +
                          ", column " + std::to_string(e.column()) + "): " + e.what());
  }
  return layer;
}

[[noreturn]] void failConversion(const std::string& key, std::string_view value, std::string_view typeName) {
  throw InvalidOperationException("Failed to convert configuration value \"" + std::string(value) + "\" at \"" +
                                  key + "\" to " + std::string(typeName) + ".");
}

}  // namespace

// Defines key equality for the maps as well as their order: two keys are the same when neither is
// less. A key sorts before its own extensions, so "Server" precedes "server:port". The unsigned
// comparison puts bytes from 0x80 up after ASCII whether or not char is signed.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char x = lowerAscii(a[i]);
    const char y = lowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

std::optional<bool> parseConfigBool(std::string_view text) noexcept {
  text = trim(text);
  if (equalsIgnoreCase(text, "true")) return true;
  if (equalsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

std::optional<std::int32_t> parseConfigInt32(std::string_view text) noexcept {
  text = trim(text);
  // from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "80x" and "1.5" stop early and give none, and a
  // number beyond 32 bits is reported through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A default-constructed configuration holds no map, so a shared empty one stands in and lookups
// need no null check.
const ConfigurationData& Configuration::data() const noexcept {
  static const ConfigurationData empty;
  return data_ ? *data_ : empty;
}

std::optional<std::string> Configuration::get(std::string_view key) const {
  const auto& map = data();
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool Configuration::exists(std::string_view key) const {
  const auto& map = data();
  auto it = map.lower_bound(key);
  if (it == map.end()) return false;
  if (equalsIgnoreCase(it->first, key)) return true;
  // The first key at or after `key` shows whether anything lies below "key:".
  const std::string below = std::string(key) + ":";
  // A second search is needed because other keys can sort between a key and its children: '-'
  // comes before ':', so looking for "Server" may land on "Server-Id" while "Server:Port" lies
  // further on. The size test demands at least one character after the colon.
  it = map.lower_bound(below);
  return it != map.end() && it->first.size() > below.size() &&
         equalsIgnoreCase(std::string_view(it->first).substr(0, below.size()), below);
}

std::optional<std::string> Configuration::sourceOf(std::string_view key) const {
  if (!sources_) return std::nullopt;
  const auto it = sources_->find(key);
  // An empty name marks a value whose source was left unnamed, and is reported like an unknown
  // key.
  if (it == sources_->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

ConfigurationSection Configuration::getSection(std::string_view key) const {
  // The section keeps its own Configuration, which shares the maps, so it stays valid after this
  // object is gone. The key need not exist.
  return ConfigurationSection(*this, std::string(key));
}

std::string ConfigurationSection::fullKey(std::string_view key) const { return joinKey(path_, key); }

std::optional<bool> ConfigurationSection::getBool(std::string_view key) const {
  const auto text = get(key);
  if (!text) return std::nullopt;
  const auto value = parseConfigBool(*text);
  // The message quotes the stored text before trimming, with the full path, so the faulty setting
  // can be found as written.
  if (!value) failConversion(fullKey(key), *text, "a boolean (true or false)");
  return value;
}

std::optional<std::int32_t> ConfigurationSection::getInt32(std::string_view key) const {
  const auto text = get(key);
  if (!text) return std::nullopt;
  const auto value = parseConfigInt32(*text);
  if (!value) failConversion(fullKey(key), *text, "a 32-bit integer");
  return value;
}

std::optional<double> ConfigurationSection::getDouble(std::string_view key) const {
  const auto text = get(key);
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // from_chars also reads "inf" and "nan", which is why a successful conversion must still be
  // finite.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) {
    failConversion(fullKey(key), *text, "a number");
  }
  return value;
}

ConfigurationBuilder& ConfigurationBuilder::addJsonFile(const std::filesystem::path& path, bool optional) {
  const std::string name = path.filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (optional) return *this;
    throw IOException("The configuration file \"" + name + "\" is required but was not found at \"" +
                      path.string() + "\".");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw IOException("The configuration file \"" + path.string() + "\" could not be read.");
  // The whole file is parsed before the first key is set, so a syntax error leaves the builder as
  // it was. The map's keys are const, hence only the value is moved.
  for (auto& [key, value] : parseJsonLayer(text.str(), name)) set(key, std::move(value), name);
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::addJsonText(std::string_view text, std::string_view sourceName) {
  for (auto& [key, value] : parseJsonLayer(text, sourceName)) set(key, std::move(value), sourceName);
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::addEnvironmentVariables(std::string_view prefix,
                                                                    const char* const* environment) {
  if (environment == nullptr) environment = environ;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    // The first '=' ends the name, so a value may itself contain '='.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    // A name equal to the prefix is skipped too, since it would leave an empty key.
    if (name.size() <= prefix.size() || !equalsIgnoreCase(name.substr(0, prefix.size()), prefix)) continue;
    std::string key;
    const std::string_view rest = name.substr(prefix.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Pairs are taken from the left and single underscores stay: with prefix "RELAY_",
      // RELAY_Server__Max_Size becomes "Server:Max_Size", and "A___B" becomes "A:_B".
      if (rest[i] == '_' && i + 1 < rest.size() && rest[i + 1] == '_') {
        key.push_back(':');
        ++i;
      } else {
        key.push_back(rest[i]);
      }
    }
    set(std::move(key), std::string(line.substr(equals + 1)), "environment variable " + std::string(name));
  }
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::addInMemory(std::vector<std::pair<std::string, std::string>> values,
                                                        std::string_view sourceName) {
  for (auto& [key, value] : values) set(std::move(key), std::move(value), sourceName);
  return *this;
}

void ConfigurationBuilder::set(std::string key, std::string value, std::string_view sourceName) {
  // The source must be recorded first, because the next statement moves the key away. When a key
  // is already present in another letter case, its first spelling stays and only the value and
  // source change.
  sources_[key] = std::string(sourceName);
  data_[std::move(key)] = std::move(value);
}

}  // namespace Halyard::Core::Hosting
