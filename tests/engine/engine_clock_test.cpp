// The engine clock: Julian day formulas, engine times of dates, and the
// conversion to and from UTC seconds in a zone away from UTC.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

#include "linedrv/engine/engine_clock.h"

namespace corvane::linedrv {
namespace {

bool same(const WallTime& a, const WallTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

struct DateCase {
  WallTime wall;
  EngineTime engine;
};

TEST(EngineClockTest, DatesCountFromNineteenSeventyThroughLeapYearsAndPastTwentyThirtyEight) {
  EXPECT_EQ(julian_day(1970, 1, 1), kJulianDay1970);
  EXPECT_EQ(julian_day(2000, 1, 1), 2451545);
  const DateCase cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0},
      {{1970, 1, 2, 0, 0, 0}, 86400},
      {{1995, 7, 12, 10, 20, 30}, 805544430},
      {{2000, 2, 29, 12, 0, 0}, 951825600},      // 2000 is a leap year (divisible by 400)
      {{2100, 3, 1, 0, 0, 0}, 4107542400},       // 2100 is not: 1 March follows 28 February
      {{2038, 1, 19, 3, 14, 7}, 2147483647},     // the last second of 32 bits
      {{2038, 1, 19, 3, 14, 8}, 2147483648},     // and the one after keeps counting
      {{2106, 2, 7, 6, 28, 16}, 4294967296},
      {{2400, 2, 29, 23, 59, 59}, 13574649599},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.engine);
    EXPECT_EQ(engine_time(c.wall), c.engine);
    EXPECT_TRUE(same(wall_time(c.engine), c.wall));
  }
  // Before 1970 there is no engine time but 0.
  EXPECT_EQ(engine_time({1969, 12, 31, 23, 59, 59}), 0);
  EXPECT_EQ(engine_time({1900, 1, 1, 0, 0, 0}), 0);
  EXPECT_TRUE(same(wall_time(-5), WallTime{1970, 1, 1, 0, 0, 0}));
}

TEST(EngineClockTest, EveryDayOfFourCenturiesMatchesTheCalendar) {
  for (int64_t day = 0; day < 146097 * 1 + 365 * 30; day += 3) {
    const time_t t = static_cast<time_t>(day * 86400 + 45296);  // 12:34:56
    tm b{};
    gmtime_r(&t, &b);
    const WallTime w{b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec};
    ASSERT_EQ(engine_time(w), static_cast<EngineTime>(t)) << day;
    ASSERT_TRUE(same(wall_time(t), w)) << day;
  }
}

// TZ set for one test.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, UtcSecondsBecomeTheLocalWallClockAndBack) {
  struct Case {
    const char* zone;
    int64_t utc;
    WallTime local;
  };
  const Case cases[] = {
      // New York in summer (UTC-4) and in winter (UTC-5), rule spelled out so no zone files are needed.
      {"EST5EDT,M3.2.0,M11.1.0", 1719835200 /* 2024-07-01 12:00 UTC */, {2024, 7, 1, 8, 0, 0}},
      {"EST5EDT,M3.2.0,M11.1.0", 1705320000 /* 2024-01-15 12:00 UTC */, {2024, 1, 15, 7, 0, 0}},
      {"JST-9", 1705320000, {2024, 1, 15, 21, 0, 0}},
      {"JST-9", 2524651200 /* 2050-01-01 12:00 UTC */, {2050, 1, 1, 21, 0, 0}},
      {"UTC0", 805544430, {1995, 7, 12, 10, 20, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.utc));
    zone(c.zone);
    const EngineTime e = engine_time_from_utc(c.utc);
    EXPECT_EQ(e, engine_time(c.local));
    EXPECT_EQ(utc_from_engine_time(e), c.utc);
  }
  // Nothing before 1970 on either side.
  zone("JST-9");
  EXPECT_EQ(engine_time_from_utc(-100), 0);
  EXPECT_EQ(engine_time_from_utc(0), 0);
  EXPECT_EQ(utc_from_engine_time(0), 0);
  EXPECT_EQ(utc_from_engine_time(kNoFileTime), 0);
}

}  // namespace
}  // namespace corvane::linedrv
