// Calendar arithmetic of the expression functions and the server's scheduled events, over the
// platform's date-time values. Differences split both values into day number and milliseconds
// of the day and truncate toward zero, so a difference is negative exactly when b is before a.
#include "engine/runtime/calendar.h"

#include <cmath>

namespace vaskor {

namespace {

constexpr int64_t kMSecsPerYear = 365 * kMSecsPerDay;

struct TSpan {
  double Days;
  double MSecs;
};

// The day-number and millisecond differences of b and a (the platform's split clamps values
// outside its range, so corrupt doubles cannot overflow here).
TSpan SpanOf(TDateTime a, TDateTime b) {
  const TTimeStamp sa = DateTimeToTimeStamp(a);
  const TTimeStamp sb = DateTimeToTimeStamp(b);
  return {static_cast<double>(static_cast<int64_t>(sb.Date) - sa.Date),
          static_cast<double>(static_cast<int64_t>(sb.Time) - sa.Time)};
}

int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);  // truncates toward zero
}

// Days since 30 December 1899 of a proleptic Gregorian date, for any year (no range check, so
// the ISO year of dates at the edges of 1..9999 can look one year past them).
int64_t DayNumber(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + 25569;  // 1970-01-01 is day 25569
}

// The whole day of a date-time: the integral part, as the platform counts it.
int64_t DayOf(TDateTime date) {
  return static_cast<int64_t>(DateTimeToTimeStamp(date).Date) - kDateDelta;
}

int64_t IsoYearStartDay(int64_t year) {
  const int64_t january4 = DayNumber(year, 1, 4);
  // Day 0 (30 December 1899) was a Saturday: ISO weekday 6.
  const int64_t isoWeekday = ((january4 + 5) % 7 + 7) % 7 + 1;
  return january4 - (isoWeekday - 1);
}

}  // namespace

int64_t SecondsBetween(TDateTime a, TDateTime b) {
  const TSpan s = SpanOf(a, b);
  return TruncToInt64(s.Days * 86400.0 + s.MSecs / 1000.0);
}

int64_t MinutesBetween(TDateTime a, TDateTime b) {
  const TSpan s = SpanOf(a, b);
  return TruncToInt64(s.Days * 1440.0 + s.MSecs / 60000.0);
}

int64_t HoursBetween(TDateTime a, TDateTime b) {
  const TSpan s = SpanOf(a, b);
  return TruncToInt64(s.Days * 24.0 + s.MSecs / 3600000.0);
}

int64_t DaysBetween(TDateTime a, TDateTime b) {
  const TSpan s = SpanOf(a, b);
  return TruncToInt64(s.Days + s.MSecs / 86400000.0);
}

int64_t WeeksBetween(TDateTime a, TDateTime b) {
  const TSpan s = SpanOf(a, b);
  return TruncToInt64(s.Days / 7.0 + s.MSecs / 604800000.0);
}

bool MatchesWeekdayOfMonth(int selector, int weekday, TDateTime date) {
  if (selector < kFirstWeekdayOfMonth || selector > kLastWeekdayOfMonth) return false;
  if (DayOfWeek(date) != weekday) return false;
  int year = 0, month = 0, day = 0;
  DecodeDate(date, year, month, day);
  if (month < 1) return false;  // before 1 January 0001
  if (selector == kLastWeekdayOfMonth) return day + 7 > DaysInMonth(year, month);
  return (day - 1) / 7 == selector - kFirstWeekdayOfMonth;
}

int IsoDayOfWeek(TDateTime date) {
  const int weekday = DayOfWeek(date);  // Sunday 1 .. Saturday 7
  return weekday == 1 ? 7 : weekday - 1;
}

int DayOfYearOf(TDateTime date) {
  int year = 0, month = 0, day = 0;
  DecodeDate(date, year, month, day);
  if (month < 1) return 0;  // before 1 January 0001
  return static_cast<int>(DayNumber(year, month, day) - DayNumber(year, 1, 1) + 1);
}

TDateTime StartOfIsoYear(int year) {
  return static_cast<TDateTime>(IsoYearStartDay(year));
}

int IsoWeekOf(TDateTime date) {
  int year = 0, month = 0, day = 0;
  DecodeDate(date, year, month, day);
  if (month < 1) return 0;  // before 1 January 0001
  const int64_t today = DayOf(date);
  int64_t start = IsoYearStartDay(year);
  const int64_t next = IsoYearStartDay(static_cast<int64_t>(year) + 1);
  if (today >= next) {
    start = next;
  } else if (today < start) {
    start = IsoYearStartDay(static_cast<int64_t>(year) - 1);
  }
  const int64_t n = today - start + 1;
  return static_cast<int>((n + 6) / 7);
}

int64_t YearsFromMSecs(int64_t ms) {
  return ms / kMSecsPerYear;
}
int64_t DaysFromMSecs(int64_t ms) {
  return ms % kMSecsPerYear / kMSecsPerDay;
}
int64_t HoursFromMSecs(int64_t ms) {
  return ms % kMSecsPerDay / 3600000;
}
int64_t MinutesFromMSecs(int64_t ms) {
  return ms % 3600000 / 60000;
}
int64_t SecondsFromMSecs(int64_t ms) {
  return ms % 60000 / 1000;
}
int64_t MSecsFromMSecs(int64_t ms) {
  return ms % 1000;
}

}  // namespace vaskor
