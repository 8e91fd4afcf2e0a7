// A date-time as the web records carry it: 100-ns ticks since 0001-01-01 00:00:00 and a kind (UTC,
// local, or unspecified, as the database's zone-less texts are). Two text forms: the database's
// "2025-01-31 18:05:09[.fffffff]" and ISO 8601 "2025-01-31T18:05:09[.fffffff][Z|+hh:mm]", the
// fraction written only when it is not zero, trailing zeros dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Web {

enum class DateTimeKind : std::uint8_t { Unspecified, Utc, Local };

struct DateTime {
  std::int64_t Ticks = 0;
  DateTimeKind Kind = DateTimeKind::Unspecified;
  std::int32_t OffsetMinutes = 0;  // of a local value, for its ISO form

  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr std::int64_t TicksPerDay = 86'400LL * TicksPerSecond;
  static DateTime MinValue() { return {}; }
  static DateTime FromUnix(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point ToUnix() const;

  static DateTime FromParts(int year, int month, int day, int hour, int minute, int second,
                            std::int64_t fractionTicks = 0, DateTimeKind kind = DateTimeKind::Unspecified);

  // "2025-01-31 18:05:09" (database parameter form).
  std::string ToDatabaseText() const;
  // ISO 8601 with the kind's suffix.
  std::string ToIsoText() const;
  // Either form; a "Z" or an offset sets the kind (an offset is kept for the ISO form). None when the
  // text is no date-time.
  static std::optional<DateTime> Parse(std::string_view text);

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

}  // namespace Halyard::Web
