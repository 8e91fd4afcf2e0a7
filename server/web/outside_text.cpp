/*
 * Makes outside text fit for logs and records, and keeps floods of warnings short. The text
 * functions hold no state: they escape, cut, filter or normalise one value. The warning counter
 * keeps an optional interval start and a count under a mutex, and hands finished counts to a
 * callback after releasing it.
 */
#include "server/web/outside_text.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "server/web/http_message.hpp"

namespace Halyard::Web {

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls in UTF-8 (U+0080..U+009F, NEL among them): 0xC2 followed by 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
      out += escaped;
      ++i;
      continue;
    }
    // Bytes from 0x80 up pass unchanged, so other UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char escaped[6];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
        out += escaped;
      }
    }
  }
  return out;
}

std::string LogPath(std::string_view path, std::size_t limit) {
  // The limit counts bytes before escaping, so the result may be longer than `limit`.
  if (path.size() <= limit) return LogText(path);
  // Cut on a character's first byte, so no half of a UTF-8 sequence is left at the end.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xC0) == 0x80) --cut;
  return LogText(path.substr(0, cut)) + "...";
}

std::optional<std::string> HttpsAvatar(const std::optional<std::string>& address) {
  // The prefix alone is 8 bytes long, so a length of 8 or less means that nothing follows it.
  if (!address || address->size() > 2048 || address->size() <= 8 || !startsWithIgnoreCase(*address, "https://")) {
    return std::nullopt;
  }
  for (const char ch : *address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return address;
}

std::string SourceKey(std::string_view address) {
  std::string text(address);
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone ("fe80::1%eth0") names the link, not the host: it is left out of the key.
  if (const auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in6_addr v6{};
  // Without a colon it cannot be IPv6. The argument is returned as it came, with its brackets or
  // zone, not the trimmed copy.
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  // Clears the last 8 of the 16 bytes, so all addresses of one /64 give the same key.
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

WarningSummary::WarningSummary(std::shared_ptr<const IWebClock> clock, Report report, std::chrono::seconds interval)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemWebClock>()), report_(std::move(report)), interval_(interval) {}

// The report callback may run here, so whatever it refers to must outlive this object.
WarningSummary::~WarningSummary() { Flush(); }

WarningSummary::Pending WarningSummary::takePending(std::chrono::steady_clock::time_point now) {
  Pending pending;
  if (!start_) return pending;
  // The interval the count was made in: all of it when it is over, up to now when it is cut short.
  const auto length = std::min<std::chrono::steady_clock::duration>(now - *start_, interval_);
  // Rounded up and at least 1: a flush after 12.3 s reports 13 s. When the next warning comes only
  // after an hour, a one-minute interval still reports 60 s.
  pending = {counted_, std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(length).count())};
  counted_ = 0;
  start_.reset();
  return pending;
}

bool WarningSummary::Count() {
  const auto now = clock_->MonotonicNow();
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    // Only the repeats are counted; the warning that opened the interval was written in full.
    if (start_ && now - *start_ < interval_) {
      ++counted_;
      return false;
    }
    pending = takePending(now);
    start_ = now;
  }
  // Called after the lock is released, so a slow callback does not hold up other threads that
  // count.
  if (pending.count > 0 && report_) report_(pending.count, pending.seconds);
  return true;
}

void WarningSummary::Flush() {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    pending = takePending(clock_->MonotonicNow());
  }
  if (pending.count > 0 && report_) report_(pending.count, pending.seconds);
}

}  // namespace Halyard::Web
