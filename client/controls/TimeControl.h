// The client's one reader and writer of the older engine's game clock: a cache refreshed on every
// engine frame for callers on any thread, and clock writes queued to the engine thread, rolling the
// calendar date forward by the whole days that pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"

namespace Keel::Core {
class KsrThreadGate;
}

namespace Keel::Control {

// The calendar date as the engine's globals hold it: month counted from 0, day from 1.
struct CalendarDate {
  std::int64_t Day = 1;
  std::int64_t Month = 0;
  std::int64_t Year = 0;
};

// Advances a date by `days` whole days: months of 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31
// days (no leap years), a month outside 0..11 taking the length of its index modulo 12. The engine
// stores the date as floats, so any count must finish quickly: whole years are skipped once the
// date sits on the first of a month.
CalendarDate AdvanceCalendar(CalendarDate date, std::int64_t days);

class TimeControl final : public Contract::TimeControl {
 public:
  explicit TimeControl(Core::KsrThreadGate& gate);
  TimeControl(const TimeControl&) = delete;
  TimeControl& operator=(const TimeControl&) = delete;

  TimeValues GetTime() override;
  void ApplyTime(const TimeValues& time) override;
  bool IsClockMaster() override { return clockMaster_.load(); }
  // The time sync system's view of who owns the area's clock; returns the previous value.
  bool ExchangeClockMaster(bool master) { return clockMaster_.exchange(master); }

  // Engine thread: the recurring refresh and the body of a queued write.
  void KsrRefresh();
  static void KsrWrite(const TimeValues& time);

 private:
  Core::KsrThreadGate& gate_;
  std::recursive_mutex lock_;
  TimeValues cache_;
  std::atomic<bool> clockMaster_{false};
  std::uint32_t refreshCount_ = 0;
  Core::GateJobOwner<TimeControl> jobs_{this};  // last: cleared first
};

}  // namespace Keel::Control
