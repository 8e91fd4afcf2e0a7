/*
 * Waits in a loop that rereads the clock after each sleep or spin, sleeping while the deadline is
 * far and spinning when it is near. Time comes through IMonotonicClock, so the same loop runs on
 * the system clock or a substitute.
 */
#include "server/relay/precise_periodic_timer.hpp"

#include <thread>

#include "native/errors.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Halyard::Relay {

namespace {

class SteadyClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(std::int64_t milliseconds) override { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
  void SpinWait(int iterations) override {
    for (int i = 0; i < iterations; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#else
      std::this_thread::yield();
#endif
    }
  }
};

}  // namespace

IMonotonicClock& SystemMonotonicClock() noexcept {
  // A function-local static is built once, even when threads race to the first call.
  static SteadyClock clock;
  return clock;
}

PrecisePeriodicTimer::PrecisePeriodicTimer(std::chrono::nanoseconds period,
                                           std::optional<std::chrono::nanoseconds> spinThreshold,
                                           IMonotonicClock& clock)
    : clock_(clock), period_(period.count()), spinThreshold_(spinThreshold.value_or(kDefaultSpinThreshold).count()) {
  // WaitForNextTick divides by the period and relies on it to move the deadline forward.
  if (period_ <= 0) throw ArgumentOutOfRangeException("period");
  deadline_ = clock_.NowNs() + period_;
}

bool PrecisePeriodicTimer::WaitForNextTick(std::stop_token token) {
  if (disposed_) throw ObjectDisposedException("Cannot access a disposed object. Object name: 'PrecisePeriodicTimer'.");
  for (;;) {
    if (token.stop_requested()) throw OperationCanceledException();
    const std::int64_t remaining = deadline_ - clock_.NowNs();
    if (remaining < 1) break;
    if (remaining > spinThreshold_) {
      // With 10 ms left and the default threshold this sleeps 9 ms: (10,000,000 - 500,000) /
      // 1,000,000. With 1.4 ms left it yields 0, and the loop spins.
      const std::int64_t sleepMs = (remaining - spinThreshold_) / 1'000'000;
      if (sleepMs >= 1) {
        clock_.SleepMs(sleepMs);
        continue;
      }
    }
    clock_.SpinWait(kSpinIterations);
  }
  // Counted from the old deadline, not from now, so small delays do not add up.
  deadline_ += period_;
  // For a 10 ms period and a new deadline of 20 ms, now = 28 keeps 20, while now = 45 moves it by
  // 10 * (25 / 10 + 1) = 30 to 50.
  const std::int64_t now = clock_.NowNs();
  // More than one period behind: skip to the first boundary after now instead of replaying.
  if (deadline_ - now < -period_) deadline_ += period_ * ((now - deadline_) / period_ + 1);
  return true;
}

}  // namespace Halyard::Relay
