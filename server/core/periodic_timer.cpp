#include "server/core/periodic_timer.hpp"

#include "native/errors.hpp"

namespace Halyard::Core {

PeriodicTimer::PeriodicTimer(std::chrono::nanoseconds period)
    : period_(std::chrono::duration_cast<Clock::duration>(period)), next_(Clock::now() + period_) {
  if (period.count() <= 0) throw ArgumentOutOfRangeException("period");
}

bool PeriodicTimer::WaitForNextTick(std::stop_token token) {
  std::unique_lock lock(mutex_);
  const auto deadline = next_;
  changed_.wait_until(lock, token, deadline, [&] { return disposed_; });
  if (disposed_) return false;
  if (token.stop_requested()) throw OperationCanceledException();
  // Any number of ticks missed while nobody waited count as one: the next falls on the first
  // boundary after now.
  const auto now = Clock::now();
  next_ = deadline + period_;
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  return true;
}

void PeriodicTimer::Dispose() {
  {
    std::lock_guard lock(mutex_);
    disposed_ = true;
  }
  changed_.notify_all();
}

}  // namespace Halyard::Core
