/*
 * Decides which paths may be offered to game clients, and which strings pass as loader paths,
 * SHA-256 digests and remote addresses. TryNormalize turns backslashes into slashes, then walks
 * the segments from left to right and stops at the first one that breaks a rule, leaving the
 * reason in `error`. The checks share no state and report a refusal as a false return; ModManager
 * turns the reason into an exception where it needs one.
 */
#include "server/web/content/content_paths.hpp"

#include <array>
#include <cctype>

namespace Halyard::Web::ContentPaths {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Works on bytes, not code points, so "é" (C3 A9) and "©" (C2 A9) pass. Refusing ':' also keeps
// out drive prefixes: "C:/x" fails on its first segment.
bool hasForbiddenCharacter(std::string_view segment) noexcept {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return true;
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool isReservedDevice(std::string_view segment) noexcept {
  // Windows reserves the device names with an extension too, so the part before the first dot
  // decides: "con.txt" and "COM1.tar.gz" are refused, "console" is not.
  const auto stem = segment.substr(0, segment.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  static constexpr std::array<std::string_view, 22> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (const auto name : kNames) {
    if (equalsNoCase(stem, name)) return true;
  }
  return false;
}

}  // namespace

bool TryNormalize(const std::optional<std::string>& path, std::string& normalized, std::string& error) {
  if (!path) {
    normalized.clear();
    error = "the path is empty";
    return false;
  }
  return TryNormalize(std::string_view(*path), normalized, error);
}

bool TryNormalize(std::string_view path, std::string& normalized, std::string& error) {
  normalized.clear();
  error.clear();
  if (path.empty()) {
    error = "the path is empty";
    return false;
  }
  // Built in place, so a caller's buffer is reused from one path to the next.
  normalized.assign(path);
  for (auto& c : normalized) {
    if (c == '\\') c = '/';
  }
  const std::string_view text = normalized;
  // Each reason starts with the quote that closes the path. `text` views `normalized`, so nothing
  // may read it once this has cleared the buffer.
  auto fail = [&](std::string_view reason) {
    error = "'" + std::string(path) + std::string(reason);
    normalized.clear();
    return false;
  };
  if (text.front() == '/') return fail("' is not relative");
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const std::string_view segment =
        std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The empty case covers "a//b" and a trailing slash: after "a/" the last segment starts at the
    // end of the text and has length 0.
    if (segment.empty() || segment == "." || segment == "..") return fail("' has an empty, '.' or '..' segment");
    if (hasForbiddenCharacter(segment)) return fail("' has a character Windows does not allow in file names");
    if (segment.back() == '.' || segment.back() == ' ') return fail("' has a segment ending in a dot or space");
    if (isReservedDevice(segment)) return fail("' uses a reserved device name");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Case matters, and the slash must already be "/", so callers pass a normalised path.
bool IsLoaderPath(std::string_view path) noexcept { return path.starts_with("@GAME/") || path.starts_with("@APPDATA/"); }

bool IsSha256(const std::optional<std::string>& text) noexcept {
  if (!text || text->size() != 64) return false;
  for (const char c : *text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsRemoteUrl(const std::optional<std::string>& text) noexcept {
  if (!text) return false;
  const std::string_view t = *text;
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = t.substr(0, colon);
  if (!equalsNoCase(scheme, "http") && !equalsNoCase(scheme, "https")) return false;
  auto rest = t.substr(colon + 1);
  // Absolute http(s) addresses name an authority: "//host".
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  const auto at = authority.rfind('@');
  const auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return false;
  for (const char c : t) {
    if (static_cast<unsigned char>(c) <= 0x20) return false;
  }
  return true;
}

}  // namespace Halyard::Web::ContentPaths
