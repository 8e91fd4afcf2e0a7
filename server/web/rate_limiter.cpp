/*
 * Grants or refuses a permit by counting requests per key in a map guarded by one mutex. Ended
 * windows are swept during acquisition, so no timer or thread is needed.
 */
#include "server/web/rate_limiter.hpp"

namespace Halyard::Web {

FixedWindowRateLimiter::FixedWindowRateLimiter(RateLimitPolicy policy, std::shared_ptr<const IWebClock> clock)
    : policy_(std::move(policy)), clock_(std::move(clock)) {
  lastSweep_ = clock_->MonotonicNow();
}

bool FixedWindowRateLimiter::TryAcquire(std::string_view key, std::chrono::seconds& retryAfter) {
  const auto now = clock_->MonotonicNow();
  std::lock_guard lock(mutex_);
  // Sweeps at most once per window length, so the cost of walking the map is not paid on each
  // request. It runs before the lookup because erasing could invalidate the iterator.
  if (now - lastSweep_ >= policy_.Window) sweepLocked(now);
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(key), Window{now, 0}).first;
  } else if (now - it->second.start >= policy_.Window) {
    it->second = Window{now, 0};
  }
  if (it->second.used < policy_.PermitLimit) {
    ++it->second.used;
    return true;
  }
  // Written only on refusal; after a granted permit the caller's value is untouched.
  retryAfter = policy_.Window;
  return false;
}

std::size_t FixedWindowRateLimiter::TrackedKeys() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

void FixedWindowRateLimiter::sweepLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= policy_.Window; });
  lastSweep_ = now;
}

}  // namespace Halyard::Web
