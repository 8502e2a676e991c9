// The engine clock in which file times travel: seconds since 1970-01-01
// 00:00 of the local wall clock, with no time-zone shift, counted through the
// Julian day number (Fliegel and Van Flandern), and its conversions.
//
// Zmodem and Ymodem carry seconds since 1970 UTC on the wire: they convert
// with engine_time_from_utc() / utc_from_engine_time() at the wire, so that
// a file keeps its wall-clock time between two machines in different zones.
// The clock is 64-bit, so files dated 2038 and later keep their time.
#pragma once
#include <cstdint>

namespace corvane::linedrv {

using EngineTime = int64_t;
// A file time not known.
constexpr EngineTime kNoFileTime = -1;

// The Julian day number of 1970-01-01.
constexpr int64_t kJulianDay1970 = 2440588;
constexpr int64_t kSecondsPerDay = 86400;

// A date and time of the local wall clock.
struct WallTime {
  int year = 1970;  // full year (1995)
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Fliegel and Van Flandern: Julian day number of a Gregorian date, and back.
int64_t julian_day(int year, int month, int day);
void date_from_julian_day(int64_t jdn, int* year, int* month, int* day);

// The engine time of a wall-clock date and time; dates before 1970 give 0.
EngineTime engine_time(const WallTime& t);
// The date and time of an engine time (negative counts as 0).
WallTime wall_time(EngineTime t);

// Seconds since 1970 UTC <-> engine time, through the local time zone of the
// process (TZ). A UTC time at or before 1970 gives 0, and so does an engine
// time of 0 or below.
EngineTime engine_time_from_utc(int64_t utc_seconds);
int64_t utc_from_engine_time(EngineTime t);

}  // namespace corvane::linedrv
