#include "hly/clock.h"

#include <ctime>
#include <mutex>

namespace hly::clock {

namespace {
std::mutex g_lock;
Override g_override;

// Seconds since the epoch of calendar fields read as UTC (days from the civil date, proleptic
// Gregorian), so no C library zone function is needed to undo a conversion.
std::int64_t FieldsAsUtcSeconds(const std::tm& tm) {
  std::int64_t y = tm.tm_year + 1900LL;
  const unsigned m = static_cast<unsigned>(tm.tm_mon + 1);
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(tm.tm_mday) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}
}  // namespace

std::tm UtcFields(std::time_t seconds) {
  std::tm fields{};
#if defined(_WIN32)
  gmtime_s(&fields, &seconds);
#else
  gmtime_r(&seconds, &fields);
#endif
  return fields;
}

void SetOverride(Override override) {
  std::lock_guard lock(g_lock);
  g_override = std::move(override);
}

TimePoint UtcNow() {
  {
    std::lock_guard lock(g_lock);
    if (g_override.utcNow) return g_override.utcNow();
  }
  return std::chrono::system_clock::now();
}

std::chrono::seconds LocalOffset(TimePoint utc) {
  {
    std::lock_guard lock(g_lock);
    if (g_override.localOffset) return g_override.localOffset(utc);
  }
  const std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm local{};
#if defined(_WIN32)
  // The CRT converts no instant before 1970 (EINVAL, every field -1): the zone's standard offset
  // stands for it, as the CRT knows no earlier rules.
  if (localtime_s(&local, &t) != 0) {
    _tzset();
    return std::chrono::seconds(-static_cast<std::int64_t>(_timezone));
  }
#else
  localtime_r(&t, &local);
#endif
  return std::chrono::seconds(FieldsAsUtcSeconds(local) - static_cast<std::int64_t>(t));
}

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace hly::clock
