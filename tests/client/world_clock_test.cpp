// The clock, weather and script-command controls on the fake image and the fake older engine: the
// engine's globals, sky and script entry are reached only from the KSR thread's frames.
#include <gtest/gtest.h>

#include <Unreal/Core/HAL/UnrealMemory.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/controls/ScriptCommandControl.h"
#include "client/controls/TimeControl.h"
#include "client/controls/WeatherControl.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "tests/client/KsrWorldFixture.h"

namespace world_clock_test {

using hly::test::FakeKsrEngine;
using hly::test::GameImageBuilder;
using hly::test::Hex;
using Keel::Control::CalendarDate;
using Keel::Control::TimeValues;
using Keel::Control::WeatherValues;

// What the fake script entry received: the object's 32 bytes, its text, and the calling thread.
struct Executed {
  // The raw bytes, copied before the object is freed: 16 bytes holding the text or a pointer to
  // it, the length at 16 and the capacity at 24.
  std::uint8_t object[32];
  std::string text;
  std::thread::id thread;
};
// Guards g_executed, which is filled on whichever thread runs a command and read by the test.
std::mutex g_lock;
std::vector<Executed> g_executed;

// Stands in for the game's script entry and takes ownership as it does: everything a test wants to
// see is copied out first, then the memory is released. The sender must therefore allocate both
// the object and any long text with FMemory.
void GAME_CALL ExecuteThroughScript(std::uint64_t a, std::uint64_t b, Keel::Control::GameCommandString* command) {
  Executed e{};
  std::memcpy(e.object, command, sizeof e.object);
  e.text = std::string(command->View());
  e.thread = std::this_thread::get_id();
  // Replaces the recorded text, so a wrong leading argument fails the text comparison in the test.
  if (a != 0 || b != 0) e.text = "unexpected leading arguments";
  // The game owns what it was handed.
  if (command->Capacity > 15) RC::Unreal::FMemory::Free(command->Text.Heap);
  RC::Unreal::FMemory::Free(command);
  std::lock_guard lock(g_lock);
  g_executed.push_back(std::move(e));
}

class WorldClockTest : public hly::test::KsrWorldFixture {
 protected:
  void PlaceImage(GameImageBuilder& image) override {
    image.Function(Keel::Game::Offsets::ExecuteCommandThroughScript, reinterpret_cast<const void*>(&ExecuteThroughScript));
    std::lock_guard lock(g_lock);
    // The list is a global and would otherwise carry the commands of an earlier test into this
    // one.
    g_executed.clear();
  }

  // The six clock globals; the calendar on day `day` of `month` of `year`.
  void MakeClock(float hour, float days, float scale, float day, float month, float year) {
    // The ids run in the order year, month, day, hour, days, scale, but the arguments do not:
    // MakeClock(8, 4, 20, 3, 2, 201) is hour 8, day count 4, scale 20, on day 3 of month 2 in year
    // 201.
    year_ = engine_->AddGlobal(0x35, year);
    month_ = engine_->AddGlobal(0x36, month);
    day_ = engine_->AddGlobal(0x37, day);
    hour_ = engine_->AddGlobal(0x38, hour);
    days_ = engine_->AddGlobal(0x39, days);
    scale_ = engine_->AddGlobal(0x3A, scale);
  }
  // Day, month, year: the same order as RollCase::date.
  std::vector<float> Date() const {
    return {FakeKsrEngine::GlobalValue(day_), FakeKsrEngine::GlobalValue(month_), FakeKsrEngine::GlobalValue(year_)};
  }

  void* year_ = nullptr;
  void* month_ = nullptr;
  void* day_ = nullptr;
  void* hour_ = nullptr;
  void* days_ = nullptr;
  void* scale_ = nullptr;
};

// The calendar one day at a time, exactly as the rules read.
CalendarDate StepByDay(CalendarDate d, std::int64_t n) {
  // Months count from 0 and the lengths add up to 365; there are no leap years.
  static constexpr std::int64_t kLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t m = d.Month % 12;
    // The remainder keeps the sign in C++: month -1 gives -1 and becomes 11, month -30 gives -6
    // and becomes 6. Only the length lookup uses the wrapped month.
    if (m < 0) m += 12;
    // A day beyond the month's length rolls over at once, so day 100 is followed by day 1. A
    // negative day simply counts up until it reaches the end of the month.
    if (d.Day < kLength[m]) {
      ++d.Day;
    } else {
      d.Day = 1;
      // Tests the month as stored, not the wrapped one. Month 13 therefore ends in month 0 of the
      // next year, while month -1 steps to month 0 of the same year.
      if (d.Month >= 11) {
        d.Month = 0;
        ++d.Year;
      } else {
        ++d.Month;
      }
    }
  }
  return d;
}

TEST(Calendar, SkippingWholeYearsAgreesWithDayByDayStepping) {
  // Besides ordinary dates, these hold months above 11 and below 0 and days outside their month,
  // where a shortcut over whole years is most likely to part from single steps.
  const CalendarDate starts[] = {{1, 0, 100}, {30, 3, 7}, {31, 11, 7}, {28, 13, 7}, {31, -1, 7}, {5, -30, 2},
                                 {100, 4, 1}, {-5, 2, 3}, {1, 11, 0},  {15, 1, -4}};
  for (const CalendarDate& start : starts) {
    // The counts lie around the ends of months and on both sides of one year, with 730 being
    // exactly two.
    for (std::int64_t n : {0, 1, 2, 27, 28, 59, 364, 365, 366, 730, 1000, 1461, 4000}) {
      const CalendarDate want = StepByDay(start, n);
      const CalendarDate got = Keel::Control::AdvanceCalendar(start, n);
      EXPECT_EQ(std::vector<std::int64_t>({got.Day, got.Month, got.Year}),
                std::vector<std::int64_t>({want.Day, want.Month, want.Year}))
          << "from day " << start.Day << " month " << start.Month << " year " << start.Year << " by " << n;
    }
  }
}

TEST(Calendar, AHugeCountFinishesAndLandsOnTheSameDayOfALaterYear) {
  const CalendarDate got = Keel::Control::AdvanceCalendar({1, 0, 0}, 2147483647);
  // Stepping two thousand million days singly would take too long, so only the rest is stepped.
  // 2147483647 is 5883516 years of 365 days and 307 days, which lead from day 1 of month 0 to day
  // 4 of month 10.
  const CalendarDate tail = StepByDay({1, 0, 0}, 2147483647 % 365);
  EXPECT_EQ(got.Year, 2147483647 / 365 + tail.Year);
  EXPECT_EQ(got.Month, tail.Month);
  EXPECT_EQ(got.Day, tail.Day);
}

struct RollCase {
  const char* what;
  // The day counter before and after the write. The calendar moves by the whole days between them:
  // 10.2 to 12.7 is two days, which take day 30 of month 3 over the month's end to day 2 of month
  // 4.
  float currentDays, newDays;
  float day, month, year;
  std::vector<float> date;  // day, month, year after the write
};

TEST_F(WorldClockTest, AWrittenClockRollsTheCalendarByTheWholeDaysThatPass) {
  const RollCase cases[] = {
      {"same day", 10.2f, 10.9f, 5, 3, 201, {5, 3, 201}},
      {"two days over a month end", 10.2f, 12.7f, 30, 3, 201, {2, 4, 201}},
      {"year end", 4.0f, 5.0f, 31, 11, 201, {1, 0, 202}},
      {"month 13 takes month 1's length", 4.0f, 5.0f, 28, 13, 201, {1, 0, 202}},
      {"month -1 takes month 11's length", 4.0f, 5.0f, 31, -1, 201, {1, 0, 201}},
      {"backwards", 12.5f, 3.0f, 9, 6, 201, {9, 6, 201}},
  };
  Keel::Control::TimeControl time(gate_);
  MakeClock(8, 0, 20, 1, 0, 0);
  for (const RollCase& c : cases) {
    // Sets the globals directly, as the engine would have them, so each case starts from its own
    // date and not from the result of the one before.
    FakeKsrEngine::SetGlobalValue(days_, c.currentDays);
    FakeKsrEngine::SetGlobalValue(day_, c.day);
    FakeKsrEngine::SetGlobalValue(month_, c.month);
    FakeKsrEngine::SetGlobalValue(year_, c.year);
    time.ApplyTime({13.5f, c.newDays, 30});
    // ApplyTime only queues the write; it is carried out in the frame.
    Frames();
    EXPECT_EQ(Date(), c.date) << c.what;
    // The counter takes the new value even when it goes backwards; only the calendar stays where
    // it is.
    EXPECT_EQ(FakeKsrEngine::GlobalValue(days_), c.newDays) << c.what;
    EXPECT_EQ(FakeKsrEngine::GlobalValue(hour_), 13.5f) << c.what;
    EXPECT_EQ(FakeKsrEngine::GlobalValue(scale_), 30.0f) << c.what;
  }
  Frames();  // the refresh after the last write
  const TimeValues cached = time.GetTime();
  EXPECT_EQ(cached.Hour, 13.5f);
  // From the last case, whose counter went back from 12.5 to 3.
  EXPECT_EQ(cached.DaysPassed, 3.0f);
  EXPECT_EQ(cached.TimeScale, 30.0f);
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0|[TimeControl] advanced date by 2 day(s) -> day=2 month=4 year=201."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "0|[TimeControl] ApplyTime hour=13.5 days=12.7 scale=30."), lines.end());
}

TEST_F(WorldClockTest, ARemoteClockFarBeyondAnyDayCountIsClampedAndFinishesInOneFrame) {
  Keel::Control::TimeControl time(gate_);
  MakeClock(8, 0, 20, 1, 0, 0);
  time.ApplyTime({1, 3.0e38f, 20});
  Frames();
  // The number of days to roll is capped at 2147483647, so the date lands where the huge count in
  // the calendar test does.
  const CalendarDate tail = StepByDay({1, 0, 0}, 2147483647 % 365);
  EXPECT_EQ(Date(), std::vector<float>({static_cast<float>(tail.Day), static_cast<float>(tail.Month),
                                        static_cast<float>(2147483647 / 365)}));
  // The cap applies to the calendar only. The counter itself is stored as it was sent.
  EXPECT_EQ(FakeKsrEngine::GlobalValue(days_), 3.0e38f);
}

TEST_F(WorldClockTest, InvalidClocksAreRejectedBeforeAnythingIsQueued) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One fault each: scale zero, scale negative, hour not a number, days infinite, scale not a
  // number.
  const TimeValues bad[] = {{1, 2, 0}, {1, 2, -1}, {nan, 2, 1}, {1, inf, 1}, {1, 2, nan}};
  Keel::Control::TimeControl time(gate_);
  MakeClock(8, 4, 20, 3, 2, 201);
  for (const TimeValues& v : bad) time.ApplyTime(v);
  Frames();
  EXPECT_EQ(FakeKsrEngine::GlobalValue(hour_), 8.0f);
  EXPECT_EQ(FakeKsrEngine::GlobalValue(days_), 4.0f);
  EXPECT_EQ(FakeKsrEngine::GlobalValue(scale_), 20.0f);
  int rejected = 0;
  // rfind with position 0 tests whether the line starts with the prefix, and the result adds 0 or
  // 1.
  for (const std::string& line : Lines()) rejected += line.rfind("3|[TimeControl] ApplyTime rejected invalid clock (", 0) == 0;
  EXPECT_EQ(rejected, 5);
  // A subnormal positive scale is a scale.
  time.ApplyTime({1, 4, std::numeric_limits<float>::denorm_min()});
  Frames();
  EXPECT_EQ(FakeKsrEngine::GlobalValue(scale_), std::numeric_limits<float>::denorm_min());
}

TEST_F(WorldClockTest, TheCacheKeepsItsLastReadWhileGlobalsAreMissingAndAWriteSkipsOnlyThem) {
  Keel::Control::TimeControl time(gate_);
  Frames();
  EXPECT_EQ(time.GetTime().TimeScale, 0.0f);  // nothing read yet
  MakeClock(6, 2, 20, 3, 2, 201);
  Frames();
  EXPECT_EQ(time.GetTime().Hour, 6.0f);
  // With one global gone the refresh keeps all its old values: the hour moves to 7 in the engine,
  // but the cache still says 6. A write is handled value by value instead.
  engine_->Remove(scale_);
  FakeKsrEngine::SetGlobalValue(hour_, 7);
  Frames();
  EXPECT_EQ(time.GetTime().Hour, 6.0f);  // kept
  time.ApplyTime({9, 3.5f, 10});
  Frames();
  EXPECT_EQ(FakeKsrEngine::GlobalValue(hour_), 9.0f);
  EXPECT_EQ(FakeKsrEngine::GlobalValue(days_), 3.5f);
  // scale_ still points at the removed global, which shows that the write of 10 did not reach it.
  EXPECT_EQ(FakeKsrEngine::GlobalValue(scale_), 20.0f);
  // From 2 to 3.5 is one whole day, so day 3 becomes day 4 even though the scale is missing.
  EXPECT_EQ(Date(), std::vector<float>({4, 2, 201}));
  // A non-finite engine hour is warned about and still cached for the sync system to judge.
  engine_->AddGlobal(0x3A, 20);
  FakeKsrEngine::SetGlobalValue(hour_, std::numeric_limits<float>::infinity());
  Frames();
  EXPECT_TRUE(std::isinf(time.GetTime().Hour));
  const auto lines = Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "3|[TimeControl] KsrRefresh: non-finite engine clock (hour=inf days=3.5 scale=20)."),
            lines.end());
}

TEST_F(WorldClockTest, TheClockMasterByteIsExchanged) {
  Keel::Control::TimeControl time(gate_);
  EXPECT_FALSE(time.IsClockMaster());
  // Returns the value from before the exchange, hence false here and true two lines on.
  EXPECT_FALSE(time.ExchangeClockMaster(true));
  EXPECT_TRUE(time.IsClockMaster());
  EXPECT_TRUE(time.ExchangeClockMaster(false));
}

TEST_F(WorldClockTest, WeatherCallsWithoutAnythingToActOnDoNothing) {
  Keel::Control::WeatherControl weather(gate_);
  void* rain = engine_->AddWeather(0x10A23C);
  // No world yet: zeros, and neither call reaches the engine.
  weather.ApplyWeather({0x10A23C, 0.5f});
  weather.RollAndApplyWeather();
  Frames();
  EXPECT_EQ(weather.GetWeather().WeatherFormId, 0u);
  EXPECT_TRUE(engine_->WeatherSets().empty());

  void* sky = engine_->MakeSky();
  FakeKsrEngine::Write<float>(sky, FakeKsrEngine::kSkyTransition, 0.25f);
  Frames();
  EXPECT_EQ(weather.GetWeather().WeatherFormId, 0u);  // a sky without weather
  EXPECT_EQ(weather.GetWeather().TransitionRatio, 0.25f);

  // A form that exists but is of another type, so that finding the id is not enough.
  engine_->AddGlobal(0x4242, 1);
  const std::uint32_t nothingToSet[] = {0, 0x4242 /* not a weather */, 0x777777 /* no such form */};
  for (std::uint32_t id : nothingToSet) weather.ApplyWeather({id, 1});
  weather.RollAndApplyWeather();  // no climate
  FakeKsrEngine::Write<void*>(sky, FakeKsrEngine::kSkyClimate, engine_->MakeClimate(nullptr));
  weather.RollAndApplyWeather();  // the climate picks nothing
  Frames();
  EXPECT_TRUE(engine_->WeatherSets().empty());

  weather.ApplyWeather({0x10A23C, 0.9f});
  // One frame carries out the set, and a further one reads the sky back into the cache.
  Frames(2);
  // Exactly one set in the whole test, so none of the earlier calls came through late.
  ASSERT_EQ(engine_->WeatherSets().size(), 1u);
  EXPECT_EQ(engine_->WeatherSets()[0].sky, sky);
  EXPECT_EQ(engine_->WeatherSets()[0].weather, rain);
  EXPECT_TRUE(engine_->WeatherSets()[0].flag);
  EXPECT_EQ(weather.GetWeather().WeatherFormId, 0x10A23Cu);
  EXPECT_EQ(weather.GetWeather().TransitionRatio, 0.25f);  // the ratio is the sky's, never the caller's
}

TEST_F(WorldClockTest, ARollSetsTheWeatherTheClimatePicks) {
  Keel::Control::WeatherControl weather(gate_);
  void* fog = engine_->AddWeather(0x2001);
  void* sky = engine_->MakeSky();
  // The roll takes no id from the caller; the fog can only come from the climate placed here.
  FakeKsrEngine::Write<void*>(sky, FakeKsrEngine::kSkyClimate, engine_->MakeClimate(fog));
  weather.RollAndApplyWeather();
  Frames(2);
  ASSERT_EQ(engine_->WeatherSets().size(), 1u);
  EXPECT_EQ(engine_->WeatherSets()[0].weather, fog);
  EXPECT_EQ(weather.GetWeather().WeatherFormId, 0x2001u);
}

TEST_F(WorldClockTest, CommandTextIsHandedOverInTheGamesStringLayout) {
  struct Case {
    std::size_t length;
    std::uint64_t capacity;
  };
  // Up to 15 characters fit inline and the capacity stays 15. Longer texts get their length with
  // the low four bits set: 16 and 31 give 31, 32 gives 47, 100 gives 111.
  const Case cases[] = {{0, 15}, {15, 15}, {16, 31}, {31, 31}, {32, 47}, {100, 111}};
  Keel::Control::ScriptCommandControl commands(gate_);
  commands.Initialize();
  for (const Case& c : cases) {
    std::string text(c.length, 'x');
    // A running alphabet instead of one repeated letter, so a shifted or cut text does not compare
    // equal.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    commands.ExecuteCommand(text.c_str());
    // Taken only after the command has run: the fake entry locks the same mutex on this thread,
    // and holding it across the call would deadlock. It is released at the end of each round.
    std::lock_guard lock(g_lock);
    ASSERT_FALSE(g_executed.empty());
    const Executed& e = g_executed.back();
    std::uint64_t length = 0, capacity = 0;
    std::memcpy(&length, e.object + 16, 8);
    std::memcpy(&capacity, e.object + 24, 8);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(capacity, c.capacity);
    EXPECT_EQ(e.text, text);
    if (c.capacity == 15) {
      // Reads the first bytes of the object as a C string. With 15 characters the sixteenth byte
      // must be the terminator.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.object)), text);  // inline and terminated
    }
    // A direct command runs at once on the calling thread, which is why no frame is needed before
    // looking at the result.
    EXPECT_EQ(e.thread, std::this_thread::get_id());
  }
  const auto lines = Lines();
  EXPECT_EQ(lines.front(), "0|[ScriptCommand] ExecuteCommandThroughScript initialized at " +
                               Hex(image_->Base() + Keel::Game::Offsets::ExecuteCommandThroughScript));
}

TEST_F(WorldClockTest, DeferredCommandsRunOnTheKsrThreadAndNothingRunsBeforeInitialize) {
  Keel::Control::ScriptCommandControl commands(gate_);
  commands.ExecuteCommand("coc testroom");
  commands.ExecuteScriptCommandDeferred("tgm");
  // The deferred command has to be worked off before Initialize below. Left in the queue, it could
  // find the entry ready and run after all.
  Frames();
  {
    std::lock_guard lock(g_lock);
    EXPECT_TRUE(g_executed.empty());
  }
  commands.Initialize();
  commands.ExecuteCommand(nullptr);
  commands.ExecuteScriptCommandDeferred("set timescale to 6");
  Frames();
  {
    std::lock_guard lock(g_lock);
    ASSERT_EQ(g_executed.size(), 1u);
    EXPECT_EQ(g_executed[0].text, "set timescale to 6");
    // Unlike the direct call, the deferred one arrives on another thread.
    EXPECT_NE(g_executed[0].thread, std::this_thread::get_id());
  }
  // The full log in order. A deferred command announces itself before it finds out whether the
  // entry is ready, so "tgm" appears as executing although it never reached the game.
  std::vector<std::string> expected = {
      "4|[ScriptCommand] Not initialized",
      "0|[ScriptCommand:KSR] executing: tgm",
      "4|[ScriptCommand:KSR] Not initialized",
      "0|[ScriptCommand] ExecuteCommandThroughScript initialized at " +
          Hex(image_->Base() + Keel::Game::Offsets::ExecuteCommandThroughScript),
      "4|[ScriptCommand] Null command",
      "0|[ScriptCommand:KSR] executing: set timescale to 6",
      "0|[ScriptCommand:KSR] command executed",
  };
  EXPECT_EQ(Lines(), expected);
}

}  // namespace world_clock_test
