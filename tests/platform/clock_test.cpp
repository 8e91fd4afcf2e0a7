// The local offset is worked out from calendar fields (no tm_gmtoff on Windows). A zone is chosen
// for the C library through TZ, set and put back as each C library documents it: setenv/tzset with
// POSIX TZ here, _putenv_s/_tzset with the CRT's TZ on Windows (name, hours west, daylight name;
// the United States' daylight-saving rules), so the cases use what both read alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <ctime>
#include <optional>
#include <string>

#include "hly/clock.h"

namespace {

void SetZone(const char* zone) {
#if defined(_WIN32)
  _putenv_s("TZ", zone != nullptr ? zone : "");  // empty removes it
  _tzset();
#else
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

// A null zone: no TZ, so the system's zone decides.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetZone(zone);
  }
  ~ZoneScope() { SetZone(old_ ? old_->c_str() : nullptr); }

 private:
  std::optional<std::string> old_;
};

struct Case {
  std::int64_t utc;
  std::int64_t offset;
};

void ExpectOffsets(const char* zone, std::initializer_list<Case> cases) {
  ZoneScope scope(zone);
  for (const Case& c : cases) {
    const hly::clock::TimePoint at{std::chrono::seconds(c.utc)};
    EXPECT_EQ(hly::clock::LocalOffset(at).count(), c.offset) << zone << " at " << c.utc;
  }
}

TEST(Clock, LocalOffsetFollowsTheZone) {
  ExpectOffsets("UTC0", {{1774745970, 0}});
  ExpectOffsets("XST-5:30", {{1774745970, 19800}});  // east of UTC, half hours
  // West, at the epoch and before it (Windows' CRT converts no earlier instant: standard time).
  ExpectOffsets("YST3", {{0, -10800}, {-86400 * 400, -10800}});
}

TEST(Clock, LocalOffsetFollowsTheZonesDaylightSaving) {
  ExpectOffsets("AST4ADT", {{1767225600, -14400}, {1782864000, -10800}});  // January standard, July daylight
}

// The zone the process started in: TZ here; on Windows the system's (the CRT's TZ left out), which
// Wine takes from its host's TZ at the process's start. Its own CTest entry starts the program in
// New Zealand's rules, "NZST-12NZDT,M9.5.0,M4.1.0/3" (a southern summer across the new year, rules
// the CRT's TZ cannot spell).
TEST(Clock, LocalOffsetFollowsTheZoneTheProcessStartedIn) {
  if (std::getenv("HLY_TEST_START_ZONE") == nullptr) GTEST_SKIP() << "run by its own CTest entry, in its zone";
#if defined(_WIN32)
  ZoneScope system(nullptr);
#endif
  const Case cases[] = {
      {1767225600, 46800},      // 1 January: daylight saving
      {1782864000, 43200},      // 1 July: standard time
      {1775311199, 46800},      // 4 April 13:59:59 UTC, the last second of daylight saving
      {1775311200, 43200},      // 3:00 local: back to standard time
  };
  for (const Case& c : cases) {
    const hly::clock::TimePoint at{std::chrono::seconds(c.utc)};
    EXPECT_EQ(hly::clock::LocalOffset(at).count(), c.offset) << "at " << c.utc;
  }
}

}  // namespace
