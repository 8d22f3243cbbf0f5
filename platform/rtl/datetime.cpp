// Calendar arithmetic for TDateTime values: proleptic Gregorian dates, day 0 = 30 December 1899.
// Invariant: a value splits into whole days (truncated toward zero) and the absolute value of its
// fraction, so -1.25 is 29 December 1899 at 06:00, never 28 December at 18:00.
#include "platform/rtl/datetime.h"

#include <cmath>
#include <cstdlib>

#include "platform/rtl/exception.h"

namespace vaskor {

namespace {

constexpr int32_t kDaysPer400Years = 146097;
constexpr int32_t kDaysPer100Years = 36524;
constexpr int32_t kDaysPer4Years = 1461;
constexpr int32_t kDaysPerYear = 365;

constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// Whole days a TTimeStamp can hold around kDateDelta; values outside are clamped so that a corrupt
// double read from a file cannot overflow the integer conversion.
constexpr double kLowestDay = -2147483647.0 - kDateDelta;
constexpr double kHighestDay = 2147483647.0 - kDateDelta - 1.0;

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  const int* table = kMonthDays[IsLeapYear(year) ? 1 : 0];
  int32_t days = day;
  for (int m = 1; m < month; ++m) days += table[m - 1];
  const int32_t y = year - 1;
  days += y * 365 + y / 4 - y / 100 + y / 400;
  result = static_cast<TDateTime>(days - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
  result = static_cast<TDateTime>(ms) / static_cast<TDateTime>(kMSecsPerDay);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime result = 0;
  if (!TryEncodeDate(year, month, day, result)) throw Exception("Invalid argument to date encode");
  return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  TDateTime result = 0;
  if (!TryEncodeTime(hour, minute, second, msec, result)) throw Exception("Invalid argument to time encode");
  return result;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  if (std::isnan(value)) value = 0;
  if (value < kLowestDay) value = kLowestDay;
  if (value > kHighestDay) value = kHighestDay;
  // Round half to even on the millisecond, as the run-time library's Round does.
  const int64_t ms = static_cast<int64_t>(std::nearbyint(value * static_cast<double>(kMSecsPerDay)));
  TTimeStamp stamp;
  stamp.Date = static_cast<int32_t>(kDateDelta + ms / kMSecsPerDay);  // truncates toward zero
  stamp.Time = static_cast<int32_t>(std::llabs(ms) % kMSecsPerDay);
  return stamp;
}

TDateTime TimeStampToDateTime(const TTimeStamp& stamp) {
  int64_t ms = (static_cast<int64_t>(stamp.Date) - kDateDelta) * kMSecsPerDay;
  // The time of day always moves away from zero: it is the fraction's absolute value.
  if (ms >= 0) {
    ms += stamp.Time;
  } else {
    ms -= stamp.Time;
  }
  return static_cast<TDateTime>(ms) / static_cast<TDateTime>(kMSecsPerDay);
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  int32_t t = DateTimeToTimeStamp(value).Date;
  if (t <= 0) {
    year = month = day = 0;
    return;
  }
  --t;
  int y = 1;
  y += (t / kDaysPer400Years) * 400;
  t %= kDaysPer400Years;
  int32_t i = t / kDaysPer100Years;
  int32_t d = t % kDaysPer100Years;
  if (i == 4) {  // the last day of a 400-year cycle
    --i;
    d += kDaysPer100Years;
  }
  y += i * 100;
  y += (d / kDaysPer4Years) * 4;
  d %= kDaysPer4Years;
  i = d / kDaysPerYear;
  d %= kDaysPerYear;
  if (i == 4) {  // the last day of a leap year
    --i;
    d += kDaysPerYear;
  }
  y += i;
  const int* table = kMonthDays[IsLeapYear(y) ? 1 : 0];
  int m = 1;
  while (m < 12 && d >= table[m - 1]) {
    d -= table[m - 1];
    ++m;
  }
  year = y;
  month = m;
  day = d + 1;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
  const int32_t ms = DateTimeToTimeStamp(value).Time;
  hour = ms / 3600000;
  minute = ms / 60000 % 60;
  second = ms / 1000 % 60;
  msec = ms % 1000;
}

int DayOfWeek(TDateTime value) {
  const int32_t t = DateTimeToTimeStamp(value).Date;
  // Floor modulo keeps the result in 1..7 for days before 1 January 0001 too.
  return ((t % 7) + 7) % 7 + 1;
}

}  // namespace vaskor
