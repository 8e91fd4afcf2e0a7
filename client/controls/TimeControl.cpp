/*
 * Keeps a copy of the engine's clock for readers and writes a supplied clock back, moving the
 * calendar date along with it. The recurring KsrRefresh replaces cache_ under lock_, so GetTime
 * does not touch the engine. ApplyTime checks its input and queues KsrWrite, which turns the gain
 * in whole days into a new date through AdvanceCalendar. Applied values therefore show in GetTime
 * only after that job and a later refresh have run.
 */
#include "client/controls/TimeControl.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

constexpr Game::Field<float> kGlobalValue{0x44};

constexpr std::uint32_t kYear = 0x35;
constexpr std::uint32_t kMonth = 0x36;
constexpr std::uint32_t kDay = 0x37;
constexpr std::uint32_t kHour = 0x38;
constexpr std::uint32_t kDaysPassed = 0x39;
constexpr std::uint32_t kTimeScale = 0x3A;

// Indexed from 0 for the first month. The lengths add up to 365 with no leap day, which the
// whole-year skip in AdvanceCalendar relies on.
constexpr std::int64_t kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::int64_t kDaysInYear = 365;

// Looked up afresh on each use, so no form pointer is kept between jobs; callers test the result
// for null.
void* ResolveGlobal(std::uint32_t formId) {
  void* form = Game::LookupForm(formId);
  return Game::CastForm(form, Offsets::FormTypeDescriptor, Offsets::GlobalVariableTypeDescriptor);
}

// A float the engine holds, as an integer the date arithmetic can take; false for a non-finite value.
bool TruncatedInt(float value, std::int64_t* out) {
  if (!std::isfinite(value)) return false;
  // Both limits are exact in a double. Clamping comes before the cast because converting an
  // out-of-range value to an integer is undefined: 12.9 gives 12 and 1e20 gives 2147483647.
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  *out = static_cast<std::int64_t>(std::clamp(std::trunc(static_cast<double>(value)), kMin, kMax));
  return true;
}

}  // namespace

// Months count from 0 and days from 1. Day 30 of month 0 plus 3 days steps to day 31, rolls to day
// 1 of month 1, then ends on day 2. Zero or negative days return the date unchanged.
CalendarDate AdvanceCalendar(CalendarDate date, std::int64_t days) {
  while (days > 0) {
    std::int64_t index = date.Month % 12;
    // The remainder keeps the sign of the month, so -1 must be lifted to index 11.
    if (index < 0) index += 12;
    const std::int64_t length = kDaysInMonth[index];
    if (date.Day < length) {
      const std::int64_t step = std::min(days, length - date.Day);
      date.Day += step;
      days -= step;
      continue;
    }
    // Rolling over costs one day. A day past the month's end, such as 35, also lands here and
    // becomes the first.
    date.Day = 1;
    if (date.Month >= 11) {
      date.Month = 0;
      ++date.Year;
    } else {
      ++date.Month;
    }
    --days;
    // On the first of a month: a year from here is the same day of the next year. A negative month
    // climbs twelve at a time without touching the year until it reaches 0.
    if (date.Month >= 0 && date.Month <= 11) {
      // 800 days become two years and 70 days, which leaves the loop a few month steps instead of
      // one for each month of the span.
      const std::int64_t years = days / kDaysInYear;
      date.Year += years;
      days -= years * kDaysInYear;
    } else if (date.Month < 0) {
      // Month -30 with 1000 days left takes two cycles, giving month -6 and 270 days.
      const std::int64_t cycles = std::min(days / kDaysInYear, -date.Month / 12);
      date.Month += 12 * cycles;
      days -= cycles * kDaysInYear;
    }
  }
  return date;
}

TimeControl::TimeControl(Core::KsrThreadGate& gate) : gate_(gate) {
  gate_.AddRecurring(jobs_.Job([](TimeControl& self) { self.KsrRefresh(); }));
}

TimeValues TimeControl::GetTime() {
  std::lock_guard lock(lock_);
  // The copy is made under the lock, so all three values come from the same refresh.
  return cache_;
}

void TimeControl::KsrRefresh() {
  const std::uint32_t count = ++refreshCount_;
  void* hour = ResolveGlobal(kHour);
  void* days = ResolveGlobal(kDaysPassed);
  void* scale = ResolveGlobal(kTimeScale);
  if (hour == nullptr || days == nullptr || scale == nullptr) {
    // Warns on every 300th refresh at most, as the globals may stay missing for long; the cache
    // keeps its last values.
    if (count % 300 == 0) {
      Core::Log(Core::kLogWarning, "[TimeControl] KsrRefresh: time globals missing (hour={} days={} scale={}).",
                hour != nullptr, days != nullptr, scale != nullptr);
    }
    return;
  }
  TimeValues read{kGlobalValue.Read(hour), kGlobalValue.Read(days), kGlobalValue.Read(scale)};
  if (!std::isfinite(read.Hour) || !std::isfinite(read.TimeScale)) {
    Core::Log(Core::kLogWarning, "[TimeControl] KsrRefresh: non-finite engine clock (hour={} days={} scale={}).",
              read.Hour, read.DaysPassed, read.TimeScale);
  }
  // Locked only after the engine reads, so readers wait just for the copy. The values are stored
  // as read, finite or not.
  std::lock_guard lock(lock_);
  cache_ = read;
}

void TimeControl::ApplyTime(const TimeValues& time) {
  // One bad value rejects the whole clock, and a time scale of zero or below counts as bad.
  if (!std::isfinite(time.Hour) || !std::isfinite(time.DaysPassed) || !std::isfinite(time.TimeScale) ||
      !(time.TimeScale > 0)) {
    Core::Log(Core::kLogWarning, "[TimeControl] ApplyTime rejected invalid clock (hour={} days={} scale={}).",
              time.Hour, time.DaysPassed, time.TimeScale);
    return;
  }
  Core::Log(Core::kLogDefault, "[TimeControl] ApplyTime hour={} days={} scale={}.", time.Hour, time.DaysPassed,
            time.TimeScale);
  // The clock is captured by value because the job runs after this call's argument may be gone.
  gate_.Enqueue([time] { KsrWrite(time); });
}

void TimeControl::KsrWrite(const TimeValues& time) {
  if (void* daysGlobal = ResolveGlobal(kDaysPassed)) {
    const float current = kGlobalValue.Read(daysGlobal);
    // Both counts are floats and may be far outside any integer range; the difference is clamped
    // before it becomes a day count.
    std::int64_t advance = 0;
    if (std::isfinite(current)) {
      // Whole days are compared, not elapsed time: 10.9 to 11.1 advances the date by one, 10.1 to
      // 10.9 by none.
      const double difference = std::floor(static_cast<double>(time.DaysPassed)) - std::floor(static_cast<double>(current));
      advance = static_cast<std::int64_t>(std::clamp(difference, -2147483648.0, 2147483647.0));
    } else {
      Core::Log(Core::kLogWarning, "[TimeControl] days passed is not finite ({}); the date is left alone.", current);
    }
    void* dayGlobal = ResolveGlobal(kDay);
    void* monthGlobal = ResolveGlobal(kMonth);
    void* yearGlobal = ResolveGlobal(kYear);
    // A count that stays or goes back leaves the date as it is, though the new count is still
    // written.
    if (advance > 0 && dayGlobal != nullptr && monthGlobal != nullptr && yearGlobal != nullptr) {
      CalendarDate date;
      // All three parts are converted before any is written, so a non-finite one cannot leave a
      // half-changed date.
      if (TruncatedInt(kGlobalValue.Read(dayGlobal), &date.Day) &&
          TruncatedInt(kGlobalValue.Read(monthGlobal), &date.Month) &&
          TruncatedInt(kGlobalValue.Read(yearGlobal), &date.Year)) {
        date = AdvanceCalendar(date, advance);
        Core::Log(Core::kLogDefault, "[TimeControl] advanced date by {} day(s) -> day={} month={} year={}.", advance,
                  date.Day, date.Month, date.Year);
        kGlobalValue.Write(dayGlobal, static_cast<float>(date.Day));
        kGlobalValue.Write(monthGlobal, static_cast<float>(date.Month));
        kGlobalValue.Write(yearGlobal, static_cast<float>(date.Year));
      } else {
        Core::Log(Core::kLogWarning, "[TimeControl] the calendar date is not finite; it is left alone.");
      }
    }
    // Must follow the date step, which needs the old count.
    kGlobalValue.Write(daysGlobal, time.DaysPassed);
  }
  if (void* hour = ResolveGlobal(kHour)) kGlobalValue.Write(hour, time.Hour);
  if (void* scale = ResolveGlobal(kTimeScale)) kGlobalValue.Write(scale, time.TimeScale);
}

}  // namespace Keel::Control
