#include "kelImageInfo.h"

#include <cmath>

#include "platform/hotpath.h"

namespace {
constexpr double kMetresPerInch = 0.0254;
constexpr double kSecondsPerDay = 86400.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
}  // namespace

KEL_SAVE_PATH void TkelImageInfo::Clear() { *this = TkelImageInfo(); }

void TkelImageInfo::Assign(const TkelImageInfo& Source) {
  if (&Source != this) *this = Source;
  Modified_ = true;
}

KEL_SAVE_PATH double TkelImageInfo::ToMetres(double v) const {
  switch (ResolutionUnit_) {
    case RU_INCH: return v / kMetresPerInch;
    case RU_CENTIMETER: return v * 100.0;
    case RU_NONE: return 0.0;
    default: return v;  // metres, and the reserved units
  }
}

KEL_SAVE_PATH double TkelImageInfo::FromMetres(double v) const {
  switch (ResolutionUnit_) {
    case RU_INCH: return v * kMetresPerInch;
    case RU_CENTIMETER: return v / 100.0;
    case RU_NONE: return 0.0;
    default: return v;
  }
}

std::tm DateTimeToTm(double dateTime) {
  // Before 1899-12-30 the day count is negative and the fraction's magnitude is still the time of day
  // (-1.25 is 1899-12-29 06:00), so the split truncates towards zero.
  double days = std::trunc(dateTime);
  double fraction = std::fabs(dateTime - days);
  long long seconds = std::llround(fraction * kSecondsPerDay);
  if (seconds >= 86400) {
    // Rounded up to midnight: the next calendar day, whichever the sign of the count.
    seconds -= 86400;
    days += 1;
  }
  // Day number to civil date (proleptic Gregorian), counted from 1970-01-01.
  long long z = static_cast<long long>(days - kUnixEpochDays) + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(seconds / 3600);
  tm.tm_min = static_cast<int>(seconds / 60 % 60);
  tm.tm_sec = static_cast<int>(seconds % 60);
  tm.tm_isdst = -1;
  return tm;
}

double TmToDateTime(const std::tm& tm) {
  long long y = tm.tm_year + 1900LL;
  long long m = tm.tm_mon + 1LL;
  long long d = tm.tm_mday;
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  double days = static_cast<double>(era * 146097 + doe - 719468) + kUnixEpochDays;
  double time = (tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec) / kSecondsPerDay;
  // The same negative-day rule as DateTimeToTm: the time of day moves away from zero.
  return days < 0 ? days - time : days + time;
}

double ToDateTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return TmToDateTime(local);
}

std::time_t FromDateTime(double dateTime) {
  std::tm tm = DateTimeToTm(dateTime);
  return std::mktime(&tm);
}
