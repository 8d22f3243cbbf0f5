// Calendar arithmetic: unit differences truncated toward zero, weekday-of-month selectors,
// ISO weeks at year boundaries and the split of millisecond counts.
#include "engine/runtime/calendar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vaskor {
namespace {

TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0) {
  // Before 30 December 1899 the time of day is the fraction's absolute value.
  const TDateTime date = EncodeDate(year, month, day);
  const TDateTime time = EncodeTime(hour, minute, second, ms);
  return date < 0 ? date - time : date + time;
}

TEST(CalendarTest, DifferencesTruncateTowardZeroBothWays) {
  const TDateTime a = At(2024, 1, 1, 12, 0);
  const TDateTime b = At(2024, 1, 2, 11, 59);
  EXPECT_EQ(DaysBetween(a, b), 0);
  EXPECT_EQ(DaysBetween(b, a), 0);
  EXPECT_EQ(HoursBetween(a, b), 23);
  EXPECT_EQ(HoursBetween(b, a), -23);
  EXPECT_EQ(MinutesBetween(a, b), 1439);
  EXPECT_EQ(SecondsBetween(a, b), 86340);
  EXPECT_EQ(SecondsBetween(b, a), -86340);
  EXPECT_EQ(SecondsBetween(a, a + EncodeTime(0, 0, 1, 999)), 1);
  EXPECT_EQ(SecondsBetween(a + EncodeTime(0, 0, 1, 999), a), -1);
  EXPECT_EQ(WeeksBetween(At(2024, 1, 1), At(2024, 1, 14, 23, 59)), 1);
  EXPECT_EQ(WeeksBetween(At(2024, 1, 1), At(2024, 1, 15)), 2);
  EXPECT_EQ(WeeksBetween(At(2024, 1, 15), At(2024, 1, 1, 0, 1)), -1);
}

TEST(CalendarTest, DifferencesAcrossDaysBefore1900) {
  // -1.5 is 29 December 1899 at 12:00 (the fraction counts forward from the day), 0.25 is
  // 30 December 1899 at 06:00: eighteen hours apart.
  EXPECT_EQ(HoursBetween(-1.5, 0.25), 18);
  EXPECT_EQ(HoursBetween(0.25, -1.5), -18);
  EXPECT_EQ(DaysBetween(At(1850, 3, 1), At(1850, 3, 11, 1)), 10);
  EXPECT_EQ(SecondsBetween(At(1, 1, 1), At(9999, 12, 31, 23, 59, 59)), 315537897599);
}

TEST(CalendarTest, CorruptValuesGiveNoUndefinedResults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(SecondsBetween(nan, nan), 0);
  EXPECT_GT(SecondsBetween(-1e300, 1e300), 0);
  EXPECT_LT(WeeksBetween(1e300, -1e300), 0);
  EXPECT_GE(IsoWeekOf(1e300), 1);
  EXPECT_EQ(IsoWeekOf(-1e300), 0);
  EXPECT_EQ(DayOfYearOf(-1e300), 0);
  EXPECT_FALSE(MatchesWeekdayOfMonth(kLastWeekdayOfMonth, DayOfWeek(-1e300), -1e300));
}

TEST(CalendarTest, WeekdayOfMonthSelectors) {
  struct Case {
    int selector;
    int weekday;  // 1 Sunday .. 7 Saturday
    int year, month, day;
    bool expected;
  };
  const Case cases[] = {
      {33, 3, 2024, 1, 9, true},                                // the second Tuesday of January 2024
      {33, 3, 2024, 1, 16, false},                              // the third one
      {34, 3, 2024, 1, 16, true},  {36, 4, 2024, 1, 31, true},  // the last Wednesday
      {36, 4, 2024, 1, 24, false}, {32, 2, 2024, 1, 1, true},   // the first Monday is the first day
      {32, 3, 2024, 1, 1, false},                               // 1 January 2024 is no Tuesday
      {35, 5, 2024, 2, 22, true},                               // the fourth Thursday of February 2024
      {36, 5, 2024, 2, 29, true},                               // the fifth Thursday is also the last
      {35, 5, 2024, 2, 29, false}, {36, 5, 2023, 2, 23, true},  // February 2023 has four Thursdays only
      {31, 2, 2024, 1, 1, false},                               // not a selector
      {37, 2, 2024, 1, 29, false}, {32, 0, 2024, 1, 1, false},  // not a weekday
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWeekdayOfMonth(c.selector, c.weekday, At(c.year, c.month, c.day, 17, 30)), c.expected)
        << c.selector << " " << c.weekday << " " << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CalendarTest, IsoWeeksAtYearBoundaries) {
  struct Case {
    int year, month, day;
    int week;
  };
  const Case cases[] = {
      {2021, 1, 1, 53},   {2021, 1, 3, 53},   {2021, 1, 4, 1},   {2020, 12, 28, 53}, {2020, 12, 31, 53},
      {2024, 12, 29, 52}, {2024, 12, 30, 1},  {2024, 12, 31, 1}, {2008, 12, 29, 1},  {2010, 1, 3, 53},
      {2015, 6, 15, 25},  {1899, 12, 30, 52}, {1, 1, 1, 1},      {9999, 12, 31, 52},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsoWeekOf(At(c.year, c.month, c.day, 23, 59)), c.week)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(CalendarTest, StartOfIsoYearIsTheMondayOfTheWeekOf4January) {
  EXPECT_EQ(StartOfIsoYear(2021), EncodeDate(2021, 1, 4));         // 1 January a Friday
  EXPECT_EQ(StartOfIsoYear(2020), EncodeDate(2019, 12, 30));       // a Wednesday
  EXPECT_EQ(StartOfIsoYear(2026), EncodeDate(2025, 12, 29));       // a Thursday
  EXPECT_EQ(StartOfIsoYear(2024), EncodeDate(2024, 1, 1));         // a Monday
  EXPECT_EQ(StartOfIsoYear(2023), EncodeDate(2023, 1, 2));         // a Sunday
  EXPECT_EQ(StartOfIsoYear(10000), EncodeDate(9999, 12, 31) + 3);  // past the encodable dates
}

TEST(CalendarTest, IsoDayOfWeekAndDayOfYear) {
  EXPECT_EQ(IsoDayOfWeek(At(2024, 1, 1)), 1);  // Monday
  EXPECT_EQ(IsoDayOfWeek(At(2024, 1, 7)), 7);  // Sunday
  EXPECT_EQ(IsoDayOfWeek(At(2024, 1, 6)), 6);
  EXPECT_EQ(DayOfYearOf(At(2024, 1, 1, 23)), 1);
  EXPECT_EQ(DayOfYearOf(At(2024, 12, 31)), 366);
  EXPECT_EQ(DayOfYearOf(At(2023, 3, 1)), 60);
  EXPECT_EQ(DayOfYearOf(-1.5), 363);  // 29 December 1899 at noon
}

TEST(CalendarTest, MillisecondCountsSplitIntoComponents) {
  const int64_t ms = 3 * 31536000000LL + 364 * 86400000LL + 23 * 3600000LL + 59 * 60000LL + 58 * 1000LL + 999;
  EXPECT_EQ(YearsFromMSecs(ms), 3);
  EXPECT_EQ(DaysFromMSecs(ms), 364);
  EXPECT_EQ(HoursFromMSecs(ms), 23);
  EXPECT_EQ(MinutesFromMSecs(ms), 59);
  EXPECT_EQ(SecondsFromMSecs(ms), 58);
  EXPECT_EQ(MSecsFromMSecs(ms), 999);
  EXPECT_EQ(YearsFromMSecs(31535999999LL), 0);
  EXPECT_EQ(DaysFromMSecs(31535999999LL), 364);
  EXPECT_EQ(YearsFromMSecs(INT64_MAX), INT64_MAX / 31536000000LL);
}

}  // namespace
}  // namespace vaskor
