// A periodic timer for background loops. Ticks fall on fixed boundaries from the timer's creation;
// a tick that passes while nobody waits is remembered (at most one), so after a long pass the next
// wait completes at once and missed ticks never pile up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace Halyard::Core {

class PeriodicTimer {
 public:
  // Raises ArgumentOutOfRangeException("period") for a period of zero or less.
  explicit PeriodicTimer(std::chrono::nanoseconds period);
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Waits for the next tick: true on a tick, false once the timer is disposed. Raises
  // OperationCanceledException when `token` is cancelled before the tick.
  bool WaitForNextTick(std::stop_token token = {});
  // Ends waits at once (they return false); thread-safe.
  void Dispose();

 private:
  using Clock = std::chrono::steady_clock;
  const Clock::duration period_;
  Clock::time_point next_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool disposed_ = false;
};

}  // namespace Halyard::Core
