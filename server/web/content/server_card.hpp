// The server card: a small page with its images and fonts under branding/card, shown by the game's
// launcher. Assets are found on every request and must lie inside the card folder once links are
// resolved; the launcher's size limits are checked once at start and only warned about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/core/logging/logger.hpp"

namespace Halyard::Web {

class ServerCard {
 public:
  static constexpr std::int64_t kPageLimit = 262'144;
  static constexpr std::int64_t kAssetLimit = 2'097'152;
  static constexpr std::int64_t kTotalLimit = 8'388'608;

  struct Asset {
    std::filesystem::path FullPath;
    std::string ContentType;
  };

  explicit ServerCard(Core::Logger logger, std::filesystem::path root = {});

  std::optional<std::filesystem::path> IndexPath() const;
  std::optional<Asset> FindAsset(const std::string& path) const;
  void CheckLimits() const;
  // The asset content type of a path's extension (case ignored), or none.
  static std::optional<std::string> ContentTypeFor(const std::string& path);

 private:
  std::filesystem::path folder() const { return root_ / "branding" / "card"; }
  Core::Logger logger_;
  std::filesystem::path root_;
};

}  // namespace Halyard::Web
