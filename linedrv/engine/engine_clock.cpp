// The engine clock: Julian day numbers, engine times and their fields, and
// the conversion to and from seconds since 1970 UTC.
#include "linedrv/engine/engine_clock.h"

#include <ctime>

namespace corvane::linedrv {

int64_t julian_day(int year, int month, int day) {
  const int64_t y = year, m = month, d = day;
  const int64_t a = (m - 14) / 12;  // -1 for January and February, else 0
  // This relies on integer division truncating toward zero. For 1970-01-01: a = -1, 1461*6769/4 =
  // 2472377, 367*11/12 = 336, 3*(6869/100)/4 = 51, so 1 - 32075 + 2472377 + 336 - 51 = 2440588,
  // which is kJulianDay1970.
  return d - 32075 + 1461 * (y + 4800 + a) / 4 + 367 * (m - 2 - a * 12) / 12 -
         3 * ((y + 4900 + a) / 100) / 4;
}

// This is the inverse of julian_day. For 2440588: n = 68, i = 69, the third l = 337, j = 11, so
// day = 337 - 336 = 1, month = 1, year = 1900 + 69 + 1 = 1970.
void date_from_julian_day(int64_t jdn, int* year, int* month, int* day) {
  int64_t l = jdn + 68569;
  const int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  const int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  const int64_t j = 80 * l / 2447;
  *day = static_cast<int>(l - 2447 * j / 80);
  l = j / 11;
  *month = static_cast<int>(j + 2 - 12 * l);
  *year = static_cast<int>(100 * (n - 49) + i + l);
}

EngineTime engine_time(const WallTime& t) {
  const int64_t days = julian_day(t.year, t.month, t.day) - kJulianDay1970;
  if (days < 0) return 0;
  // For example, 1970-01-02 12:00:00 gives 1*86400 + 43200 = 129600.
  return days * kSecondsPerDay + int64_t(t.hour) * 3600 + int64_t(t.minute) * 60 + t.second;
}

WallTime wall_time(EngineTime t) {
  // Clamping first keeps the division and remainder below from going negative.
  if (t < 0) t = 0;
  WallTime w;
  date_from_julian_day(t / kSecondsPerDay + kJulianDay1970, &w.year, &w.month, &w.day);
  const int64_t rest = t % kSecondsPerDay;
  w.hour = static_cast<int>(rest / 3600);
  w.minute = static_cast<int>(rest % 3600 / 60);
  w.second = static_cast<int>(rest % 60);
  return w;
}

// localtime_r turns UTC into local wall-clock fields, which are then counted with no zone shift; a
// failed conversion gives 0.
EngineTime engine_time_from_utc(int64_t utc_seconds) {
  if (utc_seconds <= 0) return 0;
  const time_t seconds = static_cast<time_t>(utc_seconds);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return engine_time(WallTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec});
}

int64_t utc_from_engine_time(EngineTime t) {
  if (t <= 0) return 0;
  const WallTime w = wall_time(t);
  tm local{};
  local.tm_year = w.year - 1900;
  local.tm_mon = w.month - 1;
  local.tm_mday = w.day;
  local.tm_hour = w.hour;
  local.tm_min = w.minute;
  local.tm_sec = w.second;
  local.tm_isdst = -1;  // the zone's rule for that date decides
  // mktime reads the fields as local time, so a zone with a daylight-saving gap may move the hour.
  const time_t utc = mktime(&local);
  return utc <= 0 ? 0 : static_cast<int64_t>(utc);
}

}  // namespace corvane::linedrv
