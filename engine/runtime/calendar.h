// Calendar arithmetic of the expression functions and the server's scheduled events, over the
// platform's date-time values. Differences split both values into day number and milliseconds
// of the day and truncate toward zero, so a difference is negative exactly when b is before a.
#pragma once

#include <cstdint>

#include "platform/rtl/datetime.h"

namespace vaskor {

// b - a in whole units, truncated toward zero.
int64_t SecondsBetween(TDateTime a, TDateTime b);
int64_t MinutesBetween(TDateTime a, TDateTime b);
int64_t HoursBetween(TDateTime a, TDateTime b);
int64_t DaysBetween(TDateTime a, TDateTime b);
int64_t WeeksBetween(TDateTime a, TDateTime b);

// Selectors of the weekday-of-month rule: the first to fourth occurrence, and the last.
constexpr int kFirstWeekdayOfMonth = 32;
constexpr int kSecondWeekdayOfMonth = 33;
constexpr int kThirdWeekdayOfMonth = 34;
constexpr int kFourthWeekdayOfMonth = 35;
constexpr int kLastWeekdayOfMonth = 36;

// weekday: 1 = Sunday .. 7 = Saturday. False for any other selector.
bool MatchesWeekdayOfMonth(int selector, int weekday, TDateTime date);

int IsoDayOfWeek(TDateTime date);  // Monday 1 .. Sunday 7
int DayOfYearOf(TDateTime date);   // 1 for 1 January
// The Monday of the week that holds 4 January of the year (any year, proleptic Gregorian).
TDateTime StartOfIsoYear(int year);
int IsoWeekOf(TDateTime date);  // ISO 8601 week number, 1..53

// A non-negative millisecond count split into years of 365 days, days, hours, minutes, seconds
// and milliseconds; each returns its own component.
int64_t YearsFromMSecs(int64_t ms);
int64_t DaysFromMSecs(int64_t ms);
int64_t HoursFromMSecs(int64_t ms);
int64_t MinutesFromMSecs(int64_t ms);
int64_t SecondsFromMSecs(int64_t ms);
int64_t MSecsFromMSecs(int64_t ms);

}  // namespace vaskor
