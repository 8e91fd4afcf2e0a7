/*
 * Finds the card page and its assets on disk and warns about files that exceed the launcher's
 * limits. FindAsset normalizes the requested path, picks a content type by extension and then
 * compares resolved paths; a failure at any of these steps ends in no result. CheckLimits walks
 * the same folder with the same extension table, so a file it reports as not served is one
 * FindAsset refuses by type. Nothing found is cached between calls.
 */
#include "server/web/content/server_card.hpp"

#include <cctype>

#include "server/core/host/process_hooks.hpp"
#include "server/web/content/content_paths.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ServerCard::ServerCard(Core::Logger logger, fs::path root)
    : logger_(std::move(logger)), root_(root.empty() ? Core::Hosting::programDirectory() : std::move(root)) {
  // Made absolute once, so a later change of the working directory does not move the card folder.
  root_ = fs::absolute(root_);
}

std::optional<std::string> ServerCard::ContentTypeFor(const std::string& path) {
  const auto slash = path.rfind('/');
  // Only the last segment is searched for a dot: "img.d/logo" has no extension, while
  // "img.d/logo.PNG" gives ".png".
  const auto name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto ext = lower(name.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".avif") return "image/avif";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".woff2") return "font/woff2";
  return std::nullopt;
}

std::optional<fs::path> ServerCard::IndexPath() const {
  const auto page = fs::path(folder().string() + "/index.html");
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return std::nullopt;
  return page;
}

std::optional<ServerCard::Asset> ServerCard::FindAsset(const std::string& path) const {
  std::string normalized;
  std::string error;
  if (!ContentPaths::TryNormalize(path, normalized, error)) return std::nullopt;
  const auto type = ContentTypeFor(normalized);
  if (!type) return std::nullopt;
  // Containment on resolved paths, letter case kept: no link or spelling leaves the folder.
  std::error_code ec;
  // The folder is resolved too, since the root itself may be reached through a link and the
  // prefixes would then differ.
  const auto base = fs::canonical(folder(), ec);
  if (ec) return std::nullopt;
  const auto file = fs::canonical(folder() / normalized, ec);
  if (ec) return std::nullopt;
  // The trailing slash keeps a sibling out: "/srv/branding/card-old/a.png" starts with
  // "/srv/branding/card" but not with "/srv/branding/card/".
  const auto prefix = base.string() + "/";
  if (!file.string().starts_with(prefix) || !fs::is_regular_file(file, ec)) return std::nullopt;
  return Asset{file, *type};
}

void ServerCard::CheckLimits() const {
  const std::string name = "branding/card";
  std::error_code ec;
  if (!fs::is_directory(folder(), ec)) return;
  const auto page = IndexPath();
  if (!page) {
    logger_.warning("The {Folder} folder has no {Index}, so the server has no card", name, "index.html");
    return;
  }
  // An unreadable size comes back as the largest unsigned value, which the cast turns into -1, so
  // it raises no warning.
  if (static_cast<std::int64_t>(fs::file_size(*page, ec)) > kPageLimit) {
    logger_.warning("{Folder}/{Index} is over the launcher's limit of 256 KiB, so the launcher shows no card", name, "index.html");
  }
  std::int64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(folder(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const auto relative = fs::relative(it->path(), folder()).generic_string();
    if (relative == "index.html") continue;
    if (!ContentTypeFor(relative)) {
      logger_.warning("{Folder}/{File} is not an image or font the launcher accepts, so it is not served", name, relative);
      continue;
    }
    const auto size = static_cast<std::int64_t>(it->file_size());
    if (size > kAssetLimit) {
      logger_.warning("{Folder}/{File} is over the launcher's limit of 2 MiB per asset, so the card shows without it", name,
                      relative);
    }
    // An oversized asset still counts here, while the page and refused types were skipped above.
    // Four assets of exactly 2,097,152 bytes reach 8,388,608 and pass, since both tests are
    // strict.
    total += size;
  }
  if (total > kTotalLimit) logger_.warning("The card's assets add up to over the launcher's limit of 8 MiB, so some will not show");
}

}  // namespace Halyard::Web
