// Finds the mod packages under a mods folder: one per direct sub-folder whose "manifest.json" reads
// with a usable id; the first folder (ordinal path order) claiming an id wins; packages with missing,
// too old or circular dependencies are dropped together with their dependents (each problem logged). The rest comes back in
// load order: every package after the dependencies it lists. Problems are logged, never thrown.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/mods/packages/mod_manifest.hpp"

namespace Halyard::Relay::Server::Mods {

struct ModPackage {
  std::string Directory;  // the mods folder joined with the package's folder name
  ModManifest Manifest;
};

class ModPackageLocator {
 public:
  explicit ModPackageLocator(Halyard::Core::Logger logger);

  std::vector<ModPackage> Locate(const std::string& modsDirectory) const;

  bool TryReadManifest(const std::string& directory, ModManifest& manifest) const;
  using PackagesById = std::unordered_map<std::string, const ModPackage*>;
  std::vector<ModPackage> Sort(const std::vector<ModPackage>& packages, const PackagesById& byId) const;
  bool Visit(const ModPackage& package, const PackagesById& byId, std::vector<ModPackage>& result,
             std::unordered_map<std::string, bool>& finished, std::set<std::string>& inProgress) const;
  // Both sides as versions of one to four numeric components where they parse, else an ordinal
  // comparison ignoring case; a blank minimum is always satisfied.
  static bool IsVersionSatisfied(const std::optional<std::string>& installedVersion,
                                 const std::optional<std::string>& minimumVersion);

 private:
  Halyard::Core::Logger logger_;
};

}  // namespace Halyard::Relay::Server::Mods
