/*
 * Converts between manifest JSON and ModManifest records. Reading repairs the UTF-8, parses the
 * text and walks the root's members once, passing texts through readString and list entries
 * through readDependency. Writing sends a fixed list of members through writeOptional. Errors in
 * the JSON leave as exceptions, which the package locator catches for each mod.
 */
#include "server/mods/packages/mod_manifest.hpp"

#include <string>

#include "native/errors.hpp"
#include "native/utf.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"

namespace Halyard::Relay::Server::Mods {

namespace {

using Halyard::Core::JsonDocument;
using Halyard::Core::JsonElement;
using Halyard::Core::JsonValueKind;
using Halyard::Core::JsonWriter;

// Folds ASCII letters only and ignores the locale: "uniqueid" equals "UniqueId", while bytes
// outside ASCII must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> readString(const JsonElement& e) {
  // An explicit null gives the same result as a missing member, so later code has one absent case
  // to handle.
  if (e.isNull()) return std::nullopt;
  return std::string(e.getString());  // any other kind raises the kind error
}

ModManifest::ModDependency readDependency(const JsonElement& e) {
  ModManifest::ModDependency dep;
  // A null entry is kept as an empty dependency instead of being dropped; the locator then treats
  // it as not installed and skips the mod.
  if (e.isNull()) return dep;
  if (!e.isObject()) {
    throw InvalidOperationException("A dependency must be a JSON object, not " + std::string(toString(e.kind())) + ".");
  }
  for (const JsonElement m : e.members()) {
    // A later spelling overwrites an earlier one even with null: "UniqueId": "a" followed by
    // "uniqueid": null leaves no id.
    if (equalsIgnoreCase(m.name(), "UniqueId")) dep.UniqueId = readString(m);
    else if (equalsIgnoreCase(m.name(), "MinimumVersion")) dep.MinimumVersion = readString(m);
  }
  return dep;
}

// Writes null rather than leaving the member out, so the output has the same set of members for
// every manifest.
void writeOptional(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  if (value) w.writeString(name, *value);
  else w.writeNull(name);
}

}  // namespace

std::optional<ModManifest> ModManifestSerializerContext::Deserialize(std::string_view utf8) {
  const std::string text = Halyard::Text::sanitizeUtf8(utf8);
  const JsonDocument doc = JsonDocument::parse(text, {.allowTrailingCommas = true});
  const JsonElement root = doc.root();
  // Only a literal null gives nullopt; an empty object gives a manifest with everything at its
  // default, so callers must check for the id themselves.
  if (root.isNull()) return std::nullopt;
  if (!root.isObject()) {
    throw InvalidOperationException("A manifest must be a JSON object, not " + std::string(toString(root.kind())) + ".");
  }
  ModManifest manifest;
  // Members in document order, so of two spellings of one name the later one counts.
  for (const JsonElement m : root.members()) {
    const std::string_view name = m.name();
    if (equalsIgnoreCase(name, "UniqueId")) manifest.UniqueId = readString(m);
    else if (equalsIgnoreCase(name, "Name")) manifest.Name = readString(m);
    else if (equalsIgnoreCase(name, "Version")) manifest.Version = readString(m);
    else if (equalsIgnoreCase(name, "Author")) manifest.Author = readString(m);
    else if (equalsIgnoreCase(name, "Link")) manifest.Link = readString(m);
    else if (equalsIgnoreCase(name, "Description")) manifest.Description = readString(m);
    else if (equalsIgnoreCase(name, "Dependencies")) {
      // Cleared before the null test, so a repeated member replaces the list instead of extending
      // it: [a] followed by [b] gives [b], and [a] followed by null gives an empty list.
      manifest.Dependencies.clear();
      if (m.isNull()) continue;
      for (const JsonElement d : m.elements()) manifest.Dependencies.push_back(readDependency(d));
    }
  }
  return manifest;
}

std::string ModManifestSerializerContext::Serialize(const ModManifest& manifest) {
  JsonWriter w({.indented = true});
  w.writeStartObject();
  writeOptional(w, "UniqueId", manifest.UniqueId);
  writeOptional(w, "Name", manifest.Name);
  writeOptional(w, "Version", manifest.Version);
  writeOptional(w, "Author", manifest.Author);
  writeOptional(w, "Link", manifest.Link);
  writeOptional(w, "Description", manifest.Description);
  // Unlike the texts, the list is never written as null; without dependencies it becomes an empty
  // array.
  w.writeStartArray("Dependencies");
  for (const auto& dep : manifest.Dependencies) {
    w.writeStartObject();
    writeOptional(w, "UniqueId", dep.UniqueId);
    writeOptional(w, "MinimumVersion", dep.MinimumVersion);
    w.writeEndObject();
  }
  w.writeEndArray();
  w.writeEndObject();
  return w.take();
}

}  // namespace Halyard::Relay::Server::Mods
