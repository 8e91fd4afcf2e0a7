// The time and weather sync systems over the real clock and weather controls on the fake older
// engine: the holder of the area scope reports drift as events, every client applies dirty
// components through the controls' engine-thread jobs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/controls/TimeControl.h"
#include "client/controls/WeatherControl.h"
#include "client/ecs/SessionState.h"
#include "client/managed/GameEvents.h"
#include "client/managed/NativeComponentRegistry.h"
#include "client/sync/TimeWeatherSync.h"
#include "tests/client/KsrWorldFixture.h"

namespace time_weather_sync_test {

using hly::test::FakeKsrEngine;
using Hly::ECS::AreaScopeComponent;
using Hly::ECS::TimeComponent;
using Hly::ECS::WeatherComponent;
namespace ge = Keel::GameEvents;
namespace reg = Hly::ECS::Registry;

constexpr std::uint32_t kTimeEventId = 71, kWeatherEventId = 72;

// Both systems run against one fake engine, with events caught in vectors. Whether the local
// player counts as holder is decided by area_.Holder against LocalPlayerId 4: SetUp makes them
// equal, and the tests later switch the holder to 9.
class TimeWeatherSyncTest : public hly::test::KsrWorldFixture {
 protected:
  void SetUp() override {
    KsrWorldFixture::SetUp();
    // The type ids are globals that outlive a single test, so the old values are kept here and put
    // back in TearDown. Without that, later tests in the same process would see 71 and 72.
    savedTime_ = reg::NativeComponentTypeId<ge::TimeChangeEvent>;
    savedWeather_ = reg::NativeComponentTypeId<ge::WeatherChangeEvent>;
    reg::NativeComponentTypeId<ge::TimeChangeEvent> = kTimeEventId;
    reg::NativeComponentTypeId<ge::WeatherChangeEvent> = kWeatherEventId;
    session_.Block.LocalPlayerId = 4;
    // Zeroes the whole component, padding of the name included, because a later check compares all
    // 256 bytes of AreaId.
    std::memset(&area_, 0, sizeof area_);
    // The length sits at offset 0 and the text starts at offset 2; byte 1 stays zero from the
    // memset.
    area_.AreaId[0] = 5;  // a 5-byte UTF-8 name
    std::memcpy(area_.AreaId + 2, "Vault", 5);
    area_.Holder = 4;
    // The globals must exist before EngineClock runs, since it finds 0x38 (hour), 0x39 (days
    // passed) and 0x3A (time scale) by id and writes into them.
    for (std::uint32_t id = 0x35; id <= 0x3A; ++id) engine_->AddGlobal(id, 0);
  }
  void TearDown() override {
    reg::NativeComponentTypeId<ge::TimeChangeEvent> = savedTime_;
    reg::NativeComponentTypeId<ge::WeatherChangeEvent> = savedWeather_;
    KsrWorldFixture::TearDown();
  }
  // The engine clock, visible to the control after one frame.
  void EngineClock(float hour, float days, float scale) {
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(0x38), hour);
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(0x39), days);
    FakeKsrEngine::SetGlobalValue(engine_->FindForm(0x3A), scale);
    Frames();
  }
  float Engine(std::uint32_t id) { return FakeKsrEngine::GlobalValue(engine_->FindForm(id)); }
  // The notifier receives an untyped record, so the type id alone decides which struct it is
  // copied into. An unknown id fails the test instead of being dropped. The lambda captures this,
  // so it must not outlive the fixture.
  Hly::ECS::Systems::EventNotifier Recorder() {
    return [this](std::uint32_t type, const void* record) {
      if (type == kTimeEventId) {
        ge::TimeChangeEvent e;
        std::memcpy(&e, record, sizeof e);
        times_.push_back(e);
      } else if (type == kWeatherEventId) {
        ge::WeatherChangeEvent e;
        std::memcpy(&e, record, sizeof e);
        weathers_.push_back(e);
      } else {
        ADD_FAILURE() << "event type " << type;
      }
    };
  }
  // The component is taken by value, so anything Update writes to it is lost and each call starts
  // from exactly what the test passed.
  void RunTime(TimeComponent component) { timeSync_.Update(&area_, &component, 0); }

  std::int32_t savedTime_ = -1, savedWeather_ = -1;
  Hly::SessionState session_;
  AreaScopeComponent area_;
  std::vector<ge::TimeChangeEvent> times_;
  std::vector<ge::WeatherChangeEvent> weathers_;
  // Members are initialised in declaration order: the session, vectors and controls have to stay
  // above the two systems, which are constructed from them.
  Keel::Control::TimeControl time_{gate_};
  Keel::Control::WeatherControl weather_{gate_};
  Hly::ECS::Systems::TimeSyncSystem timeSync_{session_.Block, Recorder(), time_};
  Hly::ECS::Systems::WeatherSyncSystem weatherSync_{session_.Block, Recorder(), weather_};
};

TEST_F(TimeWeatherSyncTest, TheMasterReportsOnlyDriftBeyondItsThresholds) {
  EngineClock(10.0f, 3.0f, 20.0f);
  struct Case {
    float hour, days, scale;
    bool reported;
  };
  // Each row moves one value off the engine's 10 / 3 / 20, once just under and once just over the
  // limit. An hour of 10.04 is 0.04 off and stays silent, 10.06 is 0.06 off and is reported; for
  // the scale the limit lies between 0.0005 and 0.002.
  const Case cases[] = {{10.04f, 3, 20, false},   {10.06f, 3, 20, true},  {10, 3.04f, 20, false},
                        {10, 3.06f, 20, true},    {10, 3, 20.0005f, false}, {10, 3, 20.002f, true}};
  for (const Case& c : cases) {
    times_.clear();
    RunTime({0, 0, c.hour, c.days, c.scale});
    EXPECT_EQ(times_.size(), c.reported ? 1u : 0u) << c.hour << " " << c.days << " " << c.scale;
  }
  // The last row was a reported one, so its event is still in times_. It must carry the engine's
  // clock, not the component's: a scale of 20, not 20.002.
  ASSERT_EQ(times_.size(), 1u);
  EXPECT_EQ(times_[0].GameHour, 10.0f);
  EXPECT_EQ(times_[0].DaysPassed, 3.0f);
  EXPECT_EQ(times_[0].TimeScale, 20.0f);
  EXPECT_EQ(std::memcmp(&times_[0].AreaId, area_.AreaId, 256), 0);
  EXPECT_TRUE(time_.IsClockMaster());

  area_.Holder = 9;  // someone else holds the area: never an event
  times_.clear();
  // This clock is far from the engine's on all three values, so only the changed holder can
  // explain the silence.
  RunTime({0, 0, 1, 1, 1});
  EXPECT_TRUE(times_.empty());
  EXPECT_FALSE(time_.IsClockMaster());
}

TEST_F(TimeWeatherSyncTest, AClientAppliesItsFirstClockAndLaterOnlyDriftNeverARewind) {
  area_.Holder = 9;
  EngineClock(18.0f, 7.0f, 20.0f);
  RunTime({1, 0, 6.0f, 7.0f, 20.0f});  // hours behind, but the first clock is always taken
  Frames();
  EXPECT_EQ(Engine(0x38), 6.0f);
  EXPECT_TRUE(Logged("0|[TimeSync] client applying (hour=6 days=7 scale=20) initial=true drift=true scaleChanged=false."));

  struct Case {
    const char* what;
    float localHour, localDays, localScale;
    TimeComponent synced;
    bool applied;
  };
  // Differences count around the clock and across days: 23.9 on day 5 to 0.1 on day 6 is 0.2 h
  // forward, so it is applied, while 6.2 to 6.0 on the same day would turn time back. The scale
  // has a coarser limit here than for reporting: 0.005 is ignored, 0.02 is applied.
  const Case cases[] = {
      {"0.2 h ahead: no rewind", 6.2f, 7, 20, {1, 0, 6.0f, 7, 20}, false},
      {"0.2 h behind", 5.8f, 7, 20, {1, 0, 6.0f, 7, 20}, true},
      {"across midnight: 0.2 h, not 23.8", 23.9f, 5, 20, {1, 0, 0.1f, 6, 20}, true},
      {"small scale change", 6, 7, 20, {1, 0, 6, 7, 20.005f}, false},
      {"scale change", 6, 7, 20, {1, 0, 6, 7, 20.02f}, true},
      {"clean component", 1, 7, 20, {0, 0, 6, 7, 20}, false},
      {"invalid synced clock", 1, 7, 20, {1, 0, 6, 7, 0}, false},
  };
  for (const Case& c : cases) {
    // Sets the local clock afresh for each row, so a clock applied by the row before can't decide
    // this one.
    EngineClock(c.localHour, c.localDays, c.localScale);
    ClearLines();
    RunTime(c.synced);
    Frames();
    // Applied means all three globals equal the synced values exactly, so a row expected to be
    // refused must differ in at least one of them. The small scale change row depends on 20
    // against 20.005 alone.
    const bool applied = Engine(0x38) == c.synced.GameHour && Engine(0x3A) == c.synced.TimeScale &&
                         Engine(0x39) == c.synced.GameDaysPassed;
    EXPECT_EQ(applied, c.applied) << c.what;
  }
}

TEST_F(TimeWeatherSyncTest, WeatherIsReportedByTheHolderAndAppliedOnlyForANewForm) {
  void* rain = engine_->AddWeather(0x3100);
  engine_->AddWeather(0x3200);
  void* sky = engine_->MakeSky();
  FakeKsrEngine::Write<void*>(sky, FakeKsrEngine::kSkyWeather, rain);
  FakeKsrEngine::Write<float>(sky, FakeKsrEngine::kSkyTransition, 0.5f);
  Frames();
  struct Case {
    WeatherComponent component;
    bool reported;
  };
  // With the engine at form 0x3100 and ratio 0.5, 0.54 is within the limit and 0.56 beyond it. The
  // last row has an equal ratio, so the different form alone causes the report.
  const Case cases[] = {{{0, 0, 0x3100, 0.54f}, false}, {{0, 0, 0x3100, 0.56f}, true}, {{0, 0, 0x3200, 0.5f}, true}};
  for (const Case& c : cases) {
    weathers_.clear();
    WeatherComponent component = c.component;
    weatherSync_.Update(&area_, &component, 0);
    EXPECT_EQ(weathers_.size(), c.reported ? 1u : 0u) << c.component.WeatherFormId << " " << c.component.TransitionRatio;
  }
  ASSERT_EQ(weathers_.size(), 1u);
  EXPECT_EQ(weathers_[0].WeatherFormId, 0x3100u);
  EXPECT_EQ(weathers_[0].Transition, 0.5f);

  area_.Holder = 9;
  weathers_.clear();
  // Each component has one reason to be ignored. The second is dirty and its ratio is 0.4 off, yet
  // the form already matches; the third names a new form but is clean.
  for (WeatherComponent component : {WeatherComponent{1, 0, 0, 0.9f}, WeatherComponent{1, 0, 0x3100, 0.9f},
                                     WeatherComponent{0, 0, 0x3200, 0.9f}}) {
    weatherSync_.Update(&area_, &component, 0);
  }
  // Weather is set by a job on the engine thread, so frames must pass before the empty list proves
  // anything.
  Frames();
  EXPECT_TRUE(engine_->WeatherSets().empty()) << "no form, the same form, or a clean component";
  WeatherComponent changed{1, 0, 0x3200, 0.1f};
  weatherSync_.Update(&area_, &changed, 0);
  Frames();
  ASSERT_EQ(engine_->WeatherSets().size(), 1u);
  EXPECT_EQ(engine_->WeatherSets()[0].weather, engine_->FindForm(0x3200));
  EXPECT_TRUE(weathers_.empty());
}

}  // namespace time_weather_sync_test
