// What game clients download before they join: one content package for the loader folder and one
// per mod with client content, the content index over them, the table of hosted blobs, and the two
// mod lists. Built once per start of the web host, before it listens; read-only afterwards.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/mods/packages/mod_manifest.hpp"
#include "server/web/content/content_package.hpp"

namespace Halyard::Web {

using ModManifest = Relay::Server::Mods::ModManifest;

// The mods list: each manifest with its package's hash, written first (empty for a mod without one).
struct HashedManifest : ModManifest {
  std::string Hash;
};
struct ModInfo {
  std::optional<std::string> LoaderVersion;  // always null here
  std::vector<HashedManifest> Mods;
};

template <>
struct JsonRecord<ModManifest::ModDependency> {
  static constexpr auto Members =
      std::make_tuple(member("UniqueId", "uniqueId", &ModManifest::ModDependency::UniqueId),
                      member("MinimumVersion", "minimumVersion", &ModManifest::ModDependency::MinimumVersion));
};
template <>
struct JsonRecord<HashedManifest> {
  static constexpr auto Members = std::make_tuple(
      member("Hash", "hash", &HashedManifest::Hash), member("UniqueId", "uniqueId", &HashedManifest::UniqueId),
      member("Name", "name", &HashedManifest::Name), member("Version", "version", &HashedManifest::Version),
      member("Author", "author", &HashedManifest::Author), member("Link", "link", &HashedManifest::Link),
      member("Description", "description", &HashedManifest::Description),
      member("Dependencies", "dependencies", &HashedManifest::Dependencies));
};
template <>
struct JsonRecord<ModInfo> {
  static constexpr auto Members = std::make_tuple(member("LoaderVersion", "loaderVersion", &ModInfo::LoaderVersion),
                                                  member("Mods", "mods", &ModInfo::Mods));
};

class ModManager {
 public:
  struct DiscoveredMod {
    std::filesystem::path Folder;
    std::string FolderName;
    ModManifest Manifest;
    std::vector<std::optional<RemoteFileEntry>> RemoteFiles;
    bool HasClientContent = false;
  };

  explicit ModManager(Core::Logger logger, std::filesystem::path root = {});

  void RebuildModDownloadCacheAsync();

  const std::optional<ContentIndex>& Index() const noexcept { return contentIndex_; }
  bool ContentIndexFailed() const noexcept { return contentIndexFailed_; }
  const BlobMap& Blobs() const noexcept { return blobs_; }
  const std::vector<std::pair<std::string, ModManifest>>& ClientMods() const noexcept { return clientMods_; }
  const std::vector<std::pair<std::string, ModManifest>>& AllMods() const noexcept { return allMods_; }
  // Files digested (not taken from the hash cache) by the last rebuild.
  std::size_t FilesRead() const noexcept { return filesRead_; }

  std::vector<LocalContentFile> EnumerateClientFiles(const std::filesystem::path& folder) const;
  static std::string MapModRemotePath(const std::string& path);
  static std::string MapLoaderRemotePath(const std::string& path);
  static std::string NormalizeOrThrow(std::string_view path);
  // A mod folder's manifest: stricter than the mod host's reader (no trailing commas), and one the
  // load order cannot use (no id, a null dependency) is refused like malformed JSON.
  static ModManifest ParseManifest(const std::string& text);
  std::vector<DiscoveredMod> SortByLoadOrder(std::vector<DiscoveredMod> mods) const;
  bool TryCalculateLoadOrders(const std::vector<const ModManifest*>& manifests, std::map<std::string, std::size_t>& positions) const;
  ModManifest CreateClientManifest(const ModManifest& manifest, const std::set<std::string>& serverOnly) const;

 private:
  std::optional<ContentPackage> BuildLoaderPackageAsync(FileHashCache& cache);
  void addBlobs(BlobMap& blobs);

  Core::Logger logger_;
  std::filesystem::path root_;
  std::optional<ContentIndex> contentIndex_;
  bool contentIndexFailed_ = false;
  BlobMap blobs_;
  std::vector<std::pair<std::string, ModManifest>> clientMods_;
  std::vector<std::pair<std::string, ModManifest>> allMods_;
  std::size_t filesRead_ = 0;
};

// The mods list's JSON: {"loaderVersion":null,"mods":[{"hash":...,"uniqueId":...,...}]}.
std::string ModInfoJson(const std::vector<std::pair<std::string, ModManifest>>& mods);

}  // namespace Halyard::Web
