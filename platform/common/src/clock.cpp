#include "hly/clock.h"

#include <ctime>
#include <mutex>

namespace hly::clock {

namespace {
std::mutex g_lock;
Override g_override;
}  // namespace

void SetOverride(Override override) {
  std::lock_guard lock(g_lock);
  g_override = std::move(override);
}

TimePoint UtcNow() {
  {
    std::lock_guard lock(g_lock);
    if (g_override.utcNow) return g_override.utcNow();
  }
  return std::chrono::system_clock::now();
}

std::chrono::seconds LocalOffset(TimePoint utc) {
  {
    std::lock_guard lock(g_lock);
    if (g_override.localOffset) return g_override.localOffset(utc);
  }
  std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace hly::clock
