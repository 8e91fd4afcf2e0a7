// Time sources, injectable so tests can pin the wall clock and the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace hly::clock {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint UtcNow();
// Offset of the machine's local zone from UTC at the given instant (daylight saving included).
std::chrono::seconds LocalOffset(TimePoint utc);
std::int64_t SteadyNs();
// The calendar fields of an instant as UTC (the POSIX and Windows C libraries spell this apart).
std::tm UtcFields(std::time_t seconds);

struct Override {
  std::function<TimePoint()> utcNow;                    // empty: the system clock
  std::function<std::chrono::seconds(TimePoint)> localOffset;  // empty: the C library's zone
};
// Test seam; an empty override restores the system sources.
void SetOverride(Override override);

}  // namespace hly::clock
