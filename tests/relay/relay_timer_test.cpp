#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "native/errors.hpp"
#include "server/relay/precise_periodic_timer.hpp"

using namespace Halyard;
using namespace Halyard::Relay;
using namespace std::chrono_literals;

namespace {

// Time moves only when the timer sleeps or spins (or the test says so).
class FakeClock final : public IMonotonicClock {
 public:
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t ms) override {
    sleeps.push_back(ms);
    now += ms * 1'000'000;
    if (onSleep) onSleep();
  }
  void SpinWait(int iterations) override {
    spinCalls += 1;
    spinIterations = iterations;
    now += 1'000;  // 1 µs per spin call
  }
  void advanceMs(double ms) { now += static_cast<std::int64_t>(ms * 1'000'000); }
  double nowMs() const { return static_cast<double>(now) / 1'000'000; }

  std::int64_t now = 0;
  std::vector<std::int64_t> sleeps;
  int spinCalls = 0;
  int spinIterations = 0;
  std::function<void()> onSleep;
};

struct LateTickCase {
  double workAt10Ms;
  std::vector<double> expectedTicksMs;  // the ticks after the one due at 10 ms
};

}  // namespace

TEST(PrecisePeriodicTimer, SleepsWholeMillisecondsThenSpinsTheLastHalf) {
  FakeClock clock;
  PrecisePeriodicTimer timer(10ms, std::nullopt, clock);
  EXPECT_TRUE(timer.WaitForNextTick());
  // 10 ms ahead with a 0.5 ms spin threshold: one 9 ms sleep, then spins of 50 iterations up to it.
  EXPECT_EQ(clock.sleeps, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(clock.spinIterations, PrecisePeriodicTimer::kSpinIterations);
  EXPECT_EQ(clock.spinCalls, 1000);
  EXPECT_NEAR(clock.nowMs(), 10.0, 0.002);
  EXPECT_EQ(timer.NextDeadlineNs(), 20'000'000);
}

// Late deadlines run back to back while at most one period behind; further behind, the timer
// moves to the next boundary after now and never replays the missed periods.
TEST(PrecisePeriodicTimer, LateTicksFollowTheMissedDeadlineRule) {
  const std::vector<LateTickCase> cases = {
      {25.0, {35.0, 35.0, 40.0, 50.0}},
      {35.0, {45.0, 50.0, 60.0}},
      {9.0, {20.0, 30.0, 40.0}},
      {100.0, {110.0, 120.0, 130.0}},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    PrecisePeriodicTimer timer(10ms, std::nullopt, clock);
    timer.WaitForNextTick();  // the tick due at 10 ms
    ASSERT_NEAR(clock.nowMs(), 10.0, 0.002);
    clock.advanceMs(c.workAt10Ms);
    for (std::size_t i = 0; i < c.expectedTicksMs.size(); ++i) {
      timer.WaitForNextTick();
      EXPECT_NEAR(clock.nowMs(), c.expectedTicksMs[i], 0.002) << "work " << c.workAt10Ms << " ms, tick " << i;
    }
  }
}

TEST(PrecisePeriodicTimer, RefusesBadPeriodsCancelledWaitsAndUseAfterDispose) {
  FakeClock clock;
  try {
    PrecisePeriodicTimer bad(0ns, std::nullopt, clock);
    FAIL() << "a zero period was accepted";
  } catch (const ArgumentOutOfRangeException& ex) {
    EXPECT_EQ(ex.paramName(), "period");
  }
  EXPECT_THROW(PrecisePeriodicTimer(-1ms, std::nullopt, clock), ArgumentOutOfRangeException);

  // Cancelled during a sleep: the wake after it raises the cancellation.
  std::stop_source source;
  PrecisePeriodicTimer timer(10ms, std::nullopt, clock);
  clock.onSleep = [&] { source.request_stop(); };
  EXPECT_THROW(timer.WaitForNextTick(source.get_token()), OperationCanceledException);
  EXPECT_EQ(clock.sleeps.size(), 1u);

  clock.onSleep = nullptr;
  timer.Dispose();
  EXPECT_THROW(timer.WaitForNextTick(), ObjectDisposedException);
}
