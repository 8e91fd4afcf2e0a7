// Content documents and paths from disk or requests: a mod's manifest.json (manifest and remote
// files), the hash cache file, the path rules, and card asset paths against a small card folder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "server/web/content/content_package.hpp"
#include "server/web/content/content_paths.hpp"
#include "server/web/content/mod_manager.hpp"
#include "server/web/content/server_card.hpp"

using namespace Halyard::Web;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)ModManager::ParseManifest(text);
  } catch (const std::exception&) {
  }
  try {
    if (const auto document = RemoteFilesDocument::Parse(text); document && document->RemoteFiles) {
      for (const auto& entry : *document->RemoteFiles) {
        try {
          (void)ContentPackageBuilder::MapRemoteFile(entry, &ModManager::MapModRemotePath);
        } catch (const ContentPackageException&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  // The quick reader of the cache's own form must agree with the general one wherever it accepts.
  using CacheEntries = std::vector<std::pair<std::string, FileHashCache::Entry>>;
  CacheEntries quick;
  const bool quickRead = FileHashCache::ParseWrittenForm(
      text, [&](std::string_view path, FileHashCache::Entry&& e) { quick.emplace_back(path, std::move(e)); });
  try {
    CacheEntries general;
    const bool held = FileHashCache::ParseFile(
        text, [&](std::string_view path, FileHashCache::Entry&& e) { general.emplace_back(path, std::move(e)); });
    if (quickRead && (!held || general != quick)) __builtin_trap();
  } catch (const std::exception&) {
    if (quickRead) __builtin_trap();
  }
  std::string normalized, error;
  (void)ContentPaths::TryNormalize(text, normalized, error);
  (void)ContentPaths::IsRemoteUrl(text);
  (void)ContentPaths::IsSha256(text);
  static const fs::path root = [] {
    const auto dir = fs::temp_directory_path() / "hly-fuzz-card";
    fs::create_directories(dir / "branding" / "card" / "img");
    std::ofstream(dir / "branding" / "card" / "img" / "a.png") << "png";
    std::ofstream(dir / "secret.png") << "no";
    return dir;
  }();
  static ServerCard card(Halyard::Core::Logger(), root);
  if (const auto asset = card.FindAsset(text)) {
    if (asset->FullPath.string().find("/branding/card/") == std::string::npos) __builtin_trap();
  }
  return 0;
}
