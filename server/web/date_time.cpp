/*
 * Converts between 100-ns tick counts, civil dates, system clock points and the two text forms. A
 * pair of integer routines maps a civil date to a day number and back, and building, formatting
 * and parsing rest on them. Parsing checks shape and ranges first, then sends the date through
 * both routines to prove that the day exists.
 */
#include "server/web/date_time.hpp"

#include <charconv>
#include <cstdio>

namespace Halyard::Web {

namespace {

// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochDays = 719'162;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from 1 March here, so January and February count to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For 31 January the month index is 10: 1532 / 5 = 306, plus 30, gives day 336, with 1 March as
  // day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days; 719468 days separate 0000-03-01 from 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index 0 is March; 10 and 11 are January and February, which the last line moves into the
  // next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

// Digits are checked first because from_chars would take a minus sign and stop quietly at other
// characters. On failure `out` keeps its value.
bool readInt(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  std::from_chars(text.data() + at, text.data() + at + n, out);
  return true;
}

std::string format(const DateTime& value, char separator) {
  const std::int64_t days = value.Ticks / DateTime::TicksPerDay;
  std::int64_t rest = value.Ticks % DateTime::TicksPerDay;
  int y = 1;
  unsigned m = 1;
  unsigned d = 1;
  civilFromDays(days - kUnixEpochDays, y, m, d);
  const auto seconds = rest / DateTime::TicksPerSecond;
  const auto fraction = rest % DateTime::TicksPerSecond;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u%c%02d:%02d:%02d", y, m, d, separator,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  std::string text = buffer;
  if (fraction != 0) {
    char f[16];
    // Padding to seven digits keeps the place value: 5'000'000 ticks give ".5000000", trimmed to
    // ".5".
    std::snprintf(f, sizeof f, ".%07lld", static_cast<long long>(fraction));
    std::string digits = f;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text;
}

}  // namespace

DateTime DateTime::FromUnix(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {kUnixEpochDays * DateTime::TicksPerDay + ns / 100, DateTimeKind::Utc, 0};
}

std::chrono::system_clock::time_point DateTime::ToUnix() const {
  // Ticks hold wall time, so the offset comes off: 20:05 at +120 minutes is 18:05 UTC. With offset
  // 0 the value is read as UTC.
  const std::int64_t ticks = Ticks - kUnixEpochDays * DateTime::TicksPerDay - static_cast<std::int64_t>(OffsetMinutes) * 60 * TicksPerSecond;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * 100)));
}

// Checks no ranges; Parse does that before it calls.
DateTime DateTime::FromParts(int year, int month, int day, int hour, int minute, int second, std::int64_t fractionTicks,
                             DateTimeKind kind) {
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kUnixEpochDays;
  return {days * DateTime::TicksPerDay + (hour * 3600LL + minute * 60LL + second) * TicksPerSecond + fractionTicks, kind, 0};
}

std::string DateTime::ToDatabaseText() const { return format(*this, ' '); }

std::string DateTime::ToIsoText() const {
  std::string text = format(*this, 'T');
  if (Kind == DateTimeKind::Utc) {
    text += 'Z';
  } else if (Kind == DateTimeKind::Local) {
    const int off = OffsetMinutes;
    char buffer[32];
    // The sign is written apart, since -30 / 60 is 0 and would lose it: -30 gives "-00:30".
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
    text += buffer;
  }
  return text;
}

std::optional<DateTime> DateTime::Parse(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The length test must precede the fixed-position reads. A date alone is accepted as midnight.
  if (!readInt(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !readInt(text, 5, 2, mo) || text[7] != '-' ||
      !readInt(text, 8, 2, d)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1) return std::nullopt;
  std::size_t at = 10;
  std::int64_t fraction = 0;
  if (at < text.size()) {
    if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
    if (!readInt(text, at + 1, 2, h) || text.size() < at + 6 || text[at + 3] != ':' || !readInt(text, at + 4, 2, mi)) {
      return std::nullopt;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!readInt(text, at + 1, 2, s)) return std::nullopt;
      at += 3;
      if (at < text.size() && text[at] == '.') {
        ++at;
        int digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          // Digits past the seventh are skipped, not rounded.
          if (digits < 7) {
            fraction = fraction * 10 + (text[at] - '0');
            ++digits;
          }
          ++at;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to ticks: ".5" reads as 5 and becomes 5'000'000.
        for (; digits < 7; ++digits) fraction *= 10;
      }
    }
  }
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  // The day must exist in its month.
  int yy = 0;
  unsigned mm = 0, dd = 0;
  // 2025-02-30 comes back as 2 March, so the mismatch rejects it.
  civilFromDays(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)), yy, mm, dd);
  if (static_cast<int>(mm) != mo || static_cast<int>(dd) != d) return std::nullopt;
  DateTime value = FromParts(y, mo, d, h, mi, s, fraction);
  if (at == text.size()) return value;
  if (text[at] == 'Z' && at + 1 == text.size()) {
    value.Kind = DateTimeKind::Utc;
    return value;
  }
  if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 && text[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!readInt(text, at + 1, 2, oh) || !readInt(text, at + 4, 2, om) || oh > 14 || om > 59) return std::nullopt;
    value.Kind = DateTimeKind::Local;
    // The sign covers hours and minutes: "-01:30" is -90. Ticks stay as the wall time written.
    value.OffsetMinutes = (text[at] == '-' ? -1 : 1) * (oh * 60 + om);
    return value;
  }
  return std::nullopt;
}

}  // namespace Halyard::Web
