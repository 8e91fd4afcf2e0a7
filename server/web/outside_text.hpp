// Values that come from outside (a token's claims, a request's path) made fit for a log line or a
// stored record: control characters escaped so that one event stays one line, long paths cut, and an
// avatar address kept only when it is https.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The key by which a caller's address is limited: an IPv4 address as it is (an IPv4-mapped IPv6 one
// as the IPv4 address), an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one subscriber
// holds a whole /64; anything else as it is.
std::string SourceKey(std::string_view address);

// A warning anyone outside can cause as often as they like (a refused token, a rate limit): the
// first of an interval is written in full, the others of that interval only counted. Their count
// is reported once the interval is over (with the next one, or at the latest by Flush when the
// program stops), with the length of the interval they were counted in. A flood is a few lines a
// minute.
class WarningSummary {
 public:
  // Writes "`count` more in `seconds` s".
  using Report = std::function<void(std::size_t count, std::int64_t seconds)>;
  WarningSummary(std::shared_ptr<const IWebClock> clock, Report report,
                 std::chrono::seconds interval = std::chrono::minutes(1));
  ~WarningSummary();
  WarningSummary(const WarningSummary&) = delete;
  WarningSummary& operator=(const WarningSummary&) = delete;

  // True when this one is to be written in full; the count of the interval before it has then been
  // reported first.
  bool Count();
  // Reports what was only counted so far; the next one is written in full again.
  void Flush();

 private:
  struct Pending {
    std::size_t count = 0;
    std::int64_t seconds = 0;
  };
  Pending takePending(std::chrono::steady_clock::time_point now);  // the mutex held

  std::shared_ptr<const IWebClock> clock_;
  Report report_;
  std::chrono::seconds interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::size_t counted_ = 0;
};

}  // namespace Halyard::Web
