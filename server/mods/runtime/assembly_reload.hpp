// Hot-reload support of the runtime proxy: the rename map (old assembly full name -> its latest
// clone's), the clone helper that copies an assembly under a new identity into a per-process clone
// folder, and the reload patterns that decide which assemblies may be cloned and where one known only
// by name is found.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/mods/runtime/assembly_metadata.hpp"
#include "server/mods/runtime/type_descriptors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

// The assembly that defines the host's array type.
inline constexpr std::string_view kCoreLibraryFullName =
    "System.Private.CoreLib, Version=10.0.0.0, Culture=neutral, PublicKeyToken=7cec85d7bea7798e";

class AssemblyRenameHelper {
 public:
  // Follows the map from the name until a name without an entry.
  Translated<AssemblyDesc> TranslateName(const std::optional<std::string>& fullName) const;
  // Unchanged unless the map has its full name; then parsed from the translated name.
  AssemblyIdentity TranslateName(const AssemblyIdentity& reference) const;
  Translated<TypeDesc> TranslateName(const TypeDesc& type) const;
  Translated<ParamDesc> TranslateName(const ParamDesc& param) const;
  Translated<DelegateTypeDesc> TranslateName(const DelegateTypeDesc& signature) const;
  std::optional<std::vector<Translated<TypeDesc>>> TranslateName(const std::optional<std::vector<TypeDesc>>& types) const;
  std::vector<Translated<ParamDesc>> TranslateName(const std::vector<ParamDesc>& params) const;

  // Every assembly reference through the map.
  void ProcessAssembly(AssemblyMetadata& assembly) const;

  void Record(const std::string& oldFullName, const std::string& newFullName) { map_[oldFullName] = newFullName; }

 private:
  TypeDesc MapType(const TypeDesc& type) const;
  std::unordered_map<std::string, std::string> map_;
};

struct AssemblyCloneResult {
  std::string LoadedPath;
  std::optional<std::string> LoadedPdbPath;
  std::string FullName;
  std::vector<std::string> References;  // distinct full names, first-seen order
};

class AssemblyCopyHelper {
 public:
  // `tempDirectory` is the system temporary folder unless given.
  explicit AssemblyCopyHelper(std::optional<std::string> tempDirectory = std::nullopt);

  AssemblyCloneResult CreateAssemblyClone(bool reload, const std::string& path, const std::optional<std::string>& pdbPath,
                                          AssemblyRenameHelper& renames);
  AssemblyCloneResult CreateAssemblyCloneForReload(const std::string& path, const std::optional<std::string>& pdbPath,
                                                   AssemblyRenameHelper& renames);

  const std::optional<std::string>& CloneSuffix() const noexcept { return cloneSuffix_; }
  const std::optional<std::string>& CloneFolder() const noexcept { return cloneFolder_; }

 private:
  std::string tempDirectory_;
  std::optional<std::string> cloneSuffix_;
  std::optional<std::string> cloneFolder_;
};

class ReloadPatternHelper {
 public:
  std::vector<std::pair<std::regex, bool>> Patterns;
  std::string BaseDirectory;
  std::vector<std::pair<std::string, bool>> SearchDirectories;
  bool DefaultReload = false;

  void AddPattern(const std::string& expression, bool reload) { Patterns.emplace_back(std::regex(expression), reload); }

  static std::string GetRawFromPath(std::string_view path);
  static std::string GetRawFromName(std::string_view fullName);
  bool ShouldReloadRawName(const std::string& raw) const;
  void ResolveAsmNamePath(const std::string& raw, std::optional<std::string>& path,
                          std::optional<std::string>& pdbPath) const;
};

}  // namespace Halyard::Relay::Server::Mods::Runtime
