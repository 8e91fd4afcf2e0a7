// The record of a mod's "manifest.json" and its JSON form. Reading matches member names without regard
// to case (of two spellings of one name the later wins), accepts trailing commas, refuses comments,
// ignores unknown members and leaves missing ones at their defaults; ill-formed UTF-8 reads as U+FFFD.
// Writing is indented, in member order, absent texts as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Relay::Server::Mods {

class ModManifest {
 public:
  class ModDependency {
   public:
    std::optional<std::string> UniqueId;
    // Absent or blank: any version will do.
    std::optional<std::string> MinimumVersion;

    bool operator==(const ModDependency&) const = default;
  };

  std::optional<std::string> UniqueId;
  std::optional<std::string> Name;
  std::optional<std::string> Version;
  std::optional<std::string> Author;
  std::optional<std::string> Link;
  std::optional<std::string> Description;
  // A JSON null list reads as empty; a null entry reads as a dependency without an id.
  std::vector<ModDependency> Dependencies;

  bool operator==(const ModManifest&) const = default;
};

// The JSON type information of manifests.
class ModManifestSerializerContext {
 public:
  // The manifest, or nullopt for the JSON literal null. Malformed JSON -> JsonException (a
  // FormatException); a member of the wrong JSON type -> InvalidOperationException.
  static std::optional<ModManifest> Deserialize(std::string_view utf8);
  static std::string Serialize(const ModManifest& manifest);
};

}  // namespace Halyard::Relay::Server::Mods
