// Values that come from outside (a token's claims, a request's path) made fit for a log line or a
// stored record: control characters escaped so that one event stays one line, long paths cut, and an
// avatar address kept only when it is https.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/web/web_clock.hpp"

namespace Halyard::Web {

// C0 and C1 control characters and DEL as "\n", "\r", "\t" or "\xNN" / "\u0085"; everything else as it is.
std::string LogText(std::string_view text);
// A request path for a log line: escaped as LogText, and past `limit` bytes cut with "...".
std::string LogPath(std::string_view path, std::size_t limit = 128);
// The address when it is an https URL without blanks or control characters (2,048 bytes at most).
std::optional<std::string> HttpsAvatar(const std::optional<std::string>& address);

// A warning anyone outside can cause as often as they like (a refused token, a rate limit): the
// first of an interval is written in full, the others of that interval only counted, and the next
// one after it tells their number first. A flood is a few lines a minute.
class WarningSummary {
 public:
  explicit WarningSummary(std::shared_ptr<const IWebClock> clock, std::chrono::seconds interval = std::chrono::minutes(1));
  struct Occurrence {
    bool Write = false;      // this one is written in full
    std::size_t Before = 0;  // when written: how many were only counted in the interval before
    std::int64_t Seconds = 0;  // the length of that interval
  };
  Occurrence Count();

 private:
  std::shared_ptr<const IWebClock> clock_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::size_t counted_ = 0;
};

}  // namespace Halyard::Web
