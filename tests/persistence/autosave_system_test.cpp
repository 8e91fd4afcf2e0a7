// The autosave period on an injected monotonic clock: a fixed grid from the start, stalls that skip
// missed periods, intervals that turn autosave off or never fall due, and a failing save.
#include <gtest/gtest.h>

#include <limits>

#include "native/errors.hpp"
#include "server/persistence/save_synchronizer.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

class ManualClock final : public IMonotonicClock {
 public:
  std::int64_t now = 1'000;
  std::int64_t NowNs() const override { return now; }
  void SleepMs(std::int64_t ms) override { now += ms * 1'000'000; }
  void SpinWait(int) override {}
};

constexpr std::int64_t kMinute = 60'000'000'000LL;

TEST(AutosaveSystem, FallsDueOnAFixedGridAndSkipsThePeriodsAStallMissed) {
  ManualClock clock;
  CapturedLog log;
  std::vector<std::int64_t> saves;
  AutosaveSystem system([&](const std::string& reason) {
    EXPECT_EQ(reason, "autosave");
    saves.push_back(clock.now);
  }, std::chrono::minutes(5), clock, log.logger);
  const std::int64_t start = clock.now;
  system.Update();
  clock.now = start + 5 * kMinute - 1;
  system.Update();
  EXPECT_TRUE(saves.empty());
  clock.now = start + 5 * kMinute;
  system.Update();
  system.Update();
  EXPECT_EQ(saves.size(), 1u);
  // The loop stalls 12 minutes after a due time: one autosave when it resumes, then the same grid.
  clock.now = start + 17 * kMinute;
  system.Update();
  EXPECT_EQ(saves.size(), 2u);
  EXPECT_EQ(system.NextDueNs(), start + 20 * kMinute);
  clock.now = start + 20 * kMinute;
  system.Update();
  EXPECT_EQ(saves.size(), 3u);
}

TEST(AutosaveSystem, ZeroNegativeAndHugeIntervalsNeverFallDue) {
  for (const TimeSpan interval : {TimeSpan(0), TimeSpan(-1), TimeSpan::max()}) {
    ManualClock clock;
    CapturedLog log;
    int saves = 0;
    AutosaveSystem system([&](const std::string&) { ++saves; }, interval, clock, log.logger);
    for (const std::int64_t at : {clock.now + kMinute, std::int64_t{1} << 62, std::numeric_limits<std::int64_t>::max() - 1}) {
      clock.now = at;
      system.Update();
    }
    EXPECT_EQ(saves, 0) << interval.count();
  }
}

TEST(AutosaveSystem, AFailedSaveIsLoggedAndTheNextComesOnTime) {
  ManualClock clock;
  CapturedLog log;
  int calls = 0;
  AutosaveSystem system([&](const std::string&) {
    ++calls;
    throw InvalidOperationException("disk gone");
  }, std::chrono::seconds(1), clock, log.logger);
  clock.now += 1'000'000'000;
  EXPECT_NO_THROW(system.Update());
  clock.now += 1'000'000'000;
  system.Update();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.count("Autosave failed."), 2);
}

// A save in slices goes on at every update, after the due check that may begin it; a failing slice is
// logged and the next update calls again.
TEST(AutosaveSystem, TheSliceOfASaveUnderWayRunsAtEveryUpdateAfterTheDueCheck) {
  ManualClock clock;
  CapturedLog log;
  std::vector<std::string> calls;
  AutosaveSystem system([&](const std::string&) { calls.push_back("begin"); },
                        std::chrono::seconds(1), clock, log.logger, [&] {
                          calls.push_back("slice");
                          if (calls.size() == 3) throw InvalidOperationException("slice broke");
                        });
  system.Update();
  clock.now += 1'000'000'000;
  system.Update();
  system.Update();
  EXPECT_EQ(calls, (std::vector<std::string>{"slice", "begin", "slice", "slice"}));
  EXPECT_EQ(log.count("Autosave failed."), 1);
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
