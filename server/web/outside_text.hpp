// Values that come from outside (a token's claims, a request's path) made fit for a log line or a
// stored record: control characters escaped so that one event stays one line, long paths cut, and an
// avatar address kept only when it is https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Web {

// C0 and C1 control characters and DEL as "\n", "\r", "\t" or "\xNN" / "\u0085"; everything else as it is.
std::string LogText(std::string_view text);
// A request path for a log line: escaped as LogText, and past `limit` bytes cut with "...".
std::string LogPath(std::string_view path, std::size_t limit = 128);
// The address when it is an https URL without blanks or control characters (2,048 bytes at most).
std::optional<std::string> HttpsAvatar(const std::optional<std::string>& address);

}  // namespace Halyard::Web
