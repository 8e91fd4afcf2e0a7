// Fixed-window rate limits, one window per partition key: a key's window opens with its first
// request and lasts `window`; within it at most `permits` requests pass, the rest are refused at
// once (no queue). Ended windows are dropped, so a flood of one-off keys does not grow the map.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/web/web_clock.hpp"

namespace Halyard::Web {

struct RateLimitPolicy {
  std::string Name;
  std::int32_t PermitLimit = 0;
  std::chrono::seconds Window{60};
};

class FixedWindowRateLimiter {
 public:
  FixedWindowRateLimiter(RateLimitPolicy policy, std::shared_ptr<const IWebClock> clock);

  // True when a permit was taken. A refusal reports the retry time: one whole window, as the
  // limiter's lease always does.
  bool TryAcquire(std::string_view key, std::chrono::seconds& retryAfter);

  const RateLimitPolicy& Policy() const noexcept { return policy_; }
  std::size_t TrackedKeys() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::int32_t used = 0;
  };
  void sweepLocked(std::chrono::steady_clock::time_point now);

  RateLimitPolicy policy_;
  std::shared_ptr<const IWebClock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace Halyard::Web
