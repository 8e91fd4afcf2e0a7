// The relay loop's period: sleeps in whole milliseconds until shortly before each deadline and
// spins the rest, so ticks land within microseconds of their 10 ms boundary. A late deadline
// returns at once; the next one is kept while it lies at most one period in the past (so up to two
// late ticks run back to back), otherwise it moves to the first boundary after now. Missed periods
// are never replayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>

namespace Halyard::Relay {

// The timer's view of time; tests substitute a clock whose sleeps advance a counter.
class IMonotonicClock {
 public:
  virtual ~IMonotonicClock() = default;
  virtual std::int64_t NowNs() const = 0;
  virtual void SleepMs(std::int64_t milliseconds) = 0;
  virtual void SpinWait(int iterations) = 0;
};

// steady_clock, thread sleeps and CPU pause hints.
IMonotonicClock& SystemMonotonicClock() noexcept;

class PrecisePeriodicTimer {
 public:
  // 5,000 ticks of 100 ns.
  static constexpr std::chrono::nanoseconds kDefaultSpinThreshold{500'000};
  static constexpr int kSpinIterations = 50;

  // Raises ArgumentOutOfRangeException("period") for a period of zero or less. The first deadline
  // is one period from now.
  explicit PrecisePeriodicTimer(std::chrono::nanoseconds period,
                                std::optional<std::chrono::nanoseconds> spinThreshold = std::nullopt,
                                IMonotonicClock& clock = SystemMonotonicClock());
  PrecisePeriodicTimer(const PrecisePeriodicTimer&) = delete;
  PrecisePeriodicTimer& operator=(const PrecisePeriodicTimer&) = delete;

  // Waits for the current deadline and schedules the next; always true. Raises
  // OperationCanceledException once `token` is cancelled (checked before every sleep and spin) and
  // ObjectDisposedException after Dispose.
  bool WaitForNextTick(std::stop_token token = {});
  void Dispose() noexcept { disposed_ = true; }

  std::int64_t NextDeadlineNs() const noexcept { return deadline_; }

 private:
  IMonotonicClock& clock_;
  std::int64_t period_;
  std::int64_t spinThreshold_;
  std::int64_t deadline_;
  bool disposed_ = false;
};

}  // namespace Halyard::Relay
