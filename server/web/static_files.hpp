// One file sender for everything the web host serves from disk: the panel's web root now, stored
// blobs and the card files later. A request path is percent-decoded and split into segments;
// empty, "." and ".." segments and names that begin with "." are refused; the file must lie, after
// resolving links, inside its root and have an extension of the fixed content-type table.
// Answers carry Last-Modified, honour If-Modified-Since (304) and one byte range (206/416).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/http_message.hpp"

namespace Halyard::Web {

class StaticFileSender {
 public:
  // `root` must exist; it is resolved once.
  explicit StaticFileSender(const std::filesystem::path& root);

  const std::filesystem::path& Root() const noexcept { return root_; }

  // The file a request path (still percent-encoded, "/a/b.js") names inside the root, or none.
  std::optional<std::filesystem::path> Resolve(std::string_view encodedPath) const;

  // The fixed content type of a file name's extension, or none (such files are never served).
  static std::optional<std::string_view> ContentTypeFor(const std::filesystem::path& file);

  // Answers a GET or HEAD for a resolved file with the given content type.
  static void Send(const HttpRequest& request, const std::filesystem::path& file, std::string_view contentType,
                   HttpResponse& response);

 private:
  std::filesystem::path root_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" and back; none for text of another form.
std::string formatHttpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace Halyard::Web
