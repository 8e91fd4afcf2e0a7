/*
 * Counts log lines per sender in fixed one-second windows and picks the real or the silent logger
 * for the next line.
 */
#include "server/relay/sender_line_limiter.hpp"

#include <chrono>

#include "server/relay/relay_server_context.hpp"

namespace Halyard::Relay {

namespace {
constexpr std::int32_t kSenderLogLines = 10;
constexpr std::int64_t kSenderLogWindowUs = 1'000'000;
}  // namespace

const Core::Logger& SenderLineLimiter::Limited(SenderLines& rates, PlayerId sender) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (now - rates.windowStartUs >= kSenderLogWindowUs) {
    rates.windowStartUs = now;
    rates.lines = 0;
  }
  if (rates.lines >= kSenderLogLines) {
    ++rates.suppressed;
    return silent_;
  }
  ++rates.lines;
  // The suppressed count outlives the window. Of 25 lines in one window 10 pass, and the next
  // window's first line reports 15.
  if (rates.suppressed > 0) {
    logger_.warning("Suppressed {Count} log lines about the messages of {PlayerId}", rates.suppressed, logValue(sender));
    rates.suppressed = 0;
  }
  return logger_;
}

}  // namespace Halyard::Relay
