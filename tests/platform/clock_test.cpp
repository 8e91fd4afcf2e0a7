// The local offset is worked out from calendar fields (no tm_gmtoff on Windows); zones are set
// through TZ for the C library and put back afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "hly/clock.h"

namespace {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Clock, LocalOffsetFollowsTheZoneAndItsDaylightSaving) {
  struct Case {
    const char* zone;
    std::int64_t utc;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"UTC0", 1774745970, 0},
      {"XST-5:30", 1774745970, 19800},                          // east of UTC, half hours
      {"YST3", 0, -10800},                                      // west, at the epoch
      {"YST3", -86400 * 400, -10800},                           // before the epoch
      {"AST4ADT,M3.2.0,M11.1.0", 1767225600, -14400},           // January: standard time
      {"AST4ADT,M3.2.0,M11.1.0", 1782864000, -10800},           // July: daylight saving
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", 1767225600, 46800},       // southern summer across new year
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    const hly::clock::TimePoint at{std::chrono::seconds(c.utc)};
    EXPECT_EQ(hly::clock::LocalOffset(at).count(), c.offset) << c.zone << " at " << c.utc;
  }
}

}  // namespace
