// One file sender for everything the web host serves from disk: the panel's web root now, stored
// blobs and the card files later. A request path is percent-decoded and split into segments;
// empty, "." and ".." segments and names that begin with "." are refused; the file must lie, after
// resolving links, inside its root and have an extension of the fixed content-type table.
// Files are streamed from disk, never read whole. Answers carry Last-Modified and Accept-Ranges (no
// entity tag), answer the date preconditions (304, 412), If-Range and one byte range (206/416); a
// request for several ranges gets the whole file. The same rules serve bytes held in memory, which
// have no date.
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

  // Answers a GET or HEAD with a file from disk (streamed) under the given content type, and the
  // given Cache-Control value unless empty. Last-Modified is the file's last-write time in whole
  // seconds, taken now. Raises IOException when the file cannot be opened (the request ends 500).
  static void Send(const HttpRequest& request, const std::filesystem::path& file, std::string_view contentType,
                   HttpResponse& response, std::string_view cacheControl = {});
  // The same for bytes held in memory: ranges apply, there is no Last-Modified.
  static void SendBytes(const HttpRequest& request, std::string_view bytes, std::string_view contentType,
                        HttpResponse& response, std::string_view cacheControl = {});

 private:
  std::filesystem::path root_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT" and back; reading also takes the two obsolete forms
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); none for any other text.
std::string formatHttpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace Halyard::Web
