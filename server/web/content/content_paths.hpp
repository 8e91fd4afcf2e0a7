// The path rules of every file offered to game clients, which create them on Windows: relative,
// forward slashes, no segment Windows refuses. Also the loader prefixes, digests and remote URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Web::ContentPaths {

// On success `normalized` holds the path with "/" for "\" (case and inner dots kept); on failure
// `error` holds the reason, quoting the path as given.
bool TryNormalize(const std::optional<std::string>& path, std::string& normalized, std::string& error);
bool TryNormalize(std::string_view path, std::string& normalized, std::string& error);
inline bool TryNormalize(const std::string& path, std::string& normalized, std::string& error) {
  return TryNormalize(std::string_view(path), normalized, error);
}
bool IsLoaderPath(std::string_view path) noexcept;
bool IsSha256(const std::optional<std::string>& text) noexcept;
bool IsRemoteUrl(const std::optional<std::string>& text) noexcept;

}  // namespace Halyard::Web::ContentPaths
