// Calendar arithmetic of TDateTime values: fixed points, round trips over the whole calendar, and
// the rule that dates before 30 December 1899 keep a positive time-of-day fraction.
#include "platform/rtl/datetime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

struct TDateCase {
  int year, month, day;
  double value;
};

TEST(DateTimeTest, EncodesKnownDates) {
  // Day 0 is 30 December 1899. 1 March 1900 is day 61: 1 January is 2, then 31 days of January and
  // 28 of February, since 1900 is no leap year.
  const TDateCase cases[] = {
      {1899, 12, 30, 0},       {1899, 12, 31, 1},   {1900, 1, 1, 2},      {1900, 3, 1, 61},
      {2000, 1, 1, 36526},     {2000, 3, 1, 36586}, {1899, 12, 29, -1},   {1, 1, 1, -693593},
      {9999, 12, 31, 2958465}, {1970, 1, 1, 25569}, {2024, 2, 29, 45351},
  };
  for (const TDateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
    int y = 0, m = 0, d = 0;
    DecodeDate(c.value, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(DateTimeTest, EveryDayOfTheCalendarRoundTrips) {
  int year = 1, month = 1, day = 1;
  // The bounds are 1 January 0001 and 31 December 9999. The date beside the counter is stepped
  // with DaysInMonth, so the encoder is checked against a separately kept calendar.
  for (int32_t value = -693593; value <= 2958465; ++value) {
    TDateTime encoded = 0;
    ASSERT_TRUE(TryEncodeDate(year, month, day, encoded)) << year << "-" << month << "-" << day;
    ASSERT_EQ(encoded, value) << year << "-" << month << "-" << day;
    int y = 0, m = 0, d = 0;
    // For negative values the time is subtracted, because the fraction extends away from zero:
    // -1.75 is still day -1, at 18:00. Adding 0.75 to -1 would give -0.25, which belongs to day 0.
    DecodeDate(value >= 0 ? value + 0.75 : value - 0.75, y, m, d);  // a time of day keeps the date
    ASSERT_TRUE(y == year && m == month && d == day) << value;
    if (++day > DaysInMonth(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // The step after 31 December 9999 rolls into year 10000, which shows that counter and calendar
  // ran out on the same day.
  EXPECT_EQ(year, 10000);
}

TEST(DateTimeTest, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_TRUE(IsLeapYear(2024));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_FALSE(IsLeapYear(2023));
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
  // A month outside 1 to 12 has length 0 and raises nothing, so a caller comparing a day with the
  // result finds no valid day in it.
  EXPECT_EQ(DaysInMonth(2023, 0), 0);
  EXPECT_EQ(DaysInMonth(2023, 13), 0);
}

TEST(DateTimeTest, InvalidDatesAreRefusedAndEncodeDateRaises) {
  const int cases[][3] = {{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1},    {10000, 1, 1}, {2024, 13, 1},
                          {2024, 0, 1},  {2024, 4, 31}, {2024, 1, 0}, {-5, 1, 1},    {2024, 1, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c[0] << "-" << c[1] << "-" << c[2]);
    TDateTime result = 123;
    EXPECT_FALSE(TryEncodeDate(c[0], c[1], c[2], result));
    // On refusal the output keeps its old value, here 123, so the bool has to be checked before
    // the result is used.
    EXPECT_EQ(result, 123);
    EXPECT_THROW(EncodeDate(c[0], c[1], c[2]), Exception);
  }
}

TEST(DateTimeTest, TimesRoundTripToTheMillisecond) {
  for (int ms : {0, 1, 999, 43200000, 86399999, 3723004}) {
    // 3723004 splits into 1 hour, 2 minutes, 3 seconds and 4 milliseconds. The decoded parts are
    // joined again below, so any wrong carry between them changes the total.
    const int h = ms / 3600000, n = ms / 60000 % 60, s = ms / 1000 % 60, z = ms % 1000;
    const TDateTime value = EncodeTime(h, n, s, z);
    int hh = -1, nn = -1, ss = -1, zz = -1;
    DecodeTime(value, hh, nn, ss, zz);
    EXPECT_EQ(hh * 3600000 + nn * 60000 + ss * 1000 + zz, ms);
    // The day number uses up some of the double's precision and leaves a coarser fraction, so
    // decoding has to round to the nearest millisecond; cutting off could lose one.
    DecodeTime(EncodeDate(2010, 6, 15) + value, hh, nn, ss, zz);  // also with a date in front
    EXPECT_EQ(hh * 3600000 + nn * 60000 + ss * 1000 + zz, ms);
  }
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(6, 0, 0, 0), 0.25);
}

TEST(DateTimeTest, InvalidTimesAreRefused) {
  // Each row has one field just outside its range and the others at zero, so a missing check on a
  // single field is noticed.
  const int cases[][4] = {{24, 0, 0, 0},   {0, 60, 0, 0}, {0, 0, 60, 0},
                          {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1}};
  for (const auto& c : cases) {
    TDateTime result = 7;
    EXPECT_FALSE(TryEncodeTime(c[0], c[1], c[2], c[3], result));
    EXPECT_EQ(result, 7);
    EXPECT_THROW(EncodeTime(c[0], c[1], c[2], c[3]), Exception);
  }
}

TEST(DateTimeTest, NegativeDatesKeepAPositiveFraction) {
  // -1.25: one day before the epoch at 06:00, not two days before at 18:00.
  int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, z = 0;
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, n, s, z);
  EXPECT_EQ(y, 1899);
  EXPECT_EQ(m, 12);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  // -0.5 is still 30 December 1899, at noon.
  DecodeDate(-0.5, y, m, d);
  DecodeTime(-0.5, h, n, s, z);
  EXPECT_EQ(d, 30);
  EXPECT_EQ(h, 12);

  // The stamp splits the value into day -1 and the size of the fraction: 0.25 of 86400000 ms is
  // 21600000, six hours. The way back has to subtract that time from the negative day to reach
  // -1.25 again.
  const TTimeStamp stamp = DateTimeToTimeStamp(-1.25);
  EXPECT_EQ(stamp.Date, kDateDelta - 1);
  EXPECT_EQ(stamp.Time, 6 * 3600000);
  EXPECT_EQ(TimeStampToDateTime(stamp), -1.25);
  // Building the value from a date and a time subtracts the time for negative dates.
  EXPECT_EQ(EncodeDate(1899, 12, 29) - EncodeTime(6, 0, 0, 0), -1.25);
}

TEST(DateTimeTest, TimeStampsCountDaysFromTheFirstOfJanuaryOne) {
  // The date is 693594 plus the whole part, cut toward zero. For -3.75 that is 693594 - 3 =
  // 693591, and 0.75 of a day is 64800000 ms.
  struct {
    double value;
    int32_t date, time;
  } const cases[] = {
      {0, 693594, 0},
      {1.5, 693595, 43200000},
      {-693593, 1, 0},
      {2958465.999, 3652059, 86313600},
      {-3.75, 693591, 64800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const TTimeStamp stamp = DateTimeToTimeStamp(c.value);
    EXPECT_EQ(stamp.Date, c.date);
    EXPECT_EQ(stamp.Time, c.time);
    EXPECT_DOUBLE_EQ(TimeStampToDateTime(stamp), c.value);
  }
}

TEST(DateTimeTest, DayOfWeekCountsFromSunday) {
  EXPECT_EQ(DayOfWeek(0), 7);                               // 30 December 1899 was a Saturday
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 1, 1)), 2);          // Monday
  EXPECT_EQ(DayOfWeek(EncodeDate(2023, 12, 31) + 0.9), 1);  // Sunday, late evening
  // The whole part is cut toward zero to day -1. Rounding down would give day -2, a Thursday.
  EXPECT_EQ(DayOfWeek(-1.25), 6);                           // Friday 29 December 1899
  EXPECT_EQ(DayOfWeek(EncodeDate(1, 1, 1)), 2);             // proleptic Gregorian: a Monday
}

TEST(DateTimeTest, ValuesOutsideTheCalendarDoNotCrash) {
  // The start values of -1 show that DecodeDate itself writes the zeros for a day before the
  // calendar.
  int y = -1, m = -1, d = -1, h = -1, n = -1, s = -1, z = -1;
  DecodeDate(-693594.5, y, m, d);  // the day before 1 January 0001
  EXPECT_EQ(y, 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(d, 0);
  // Converting a NaN, an infinity or a double too large for the integer type is undefined in C++,
  // so these have to be caught before the conversion. What is checked is that the time and weekday
  // stay in range, not which values come out.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
    DecodeDate(bad, y, m, d);
    DecodeTime(bad, h, n, s, z);
    const int dow = DayOfWeek(bad);
    EXPECT_TRUE(dow >= 1 && dow <= 7);
    EXPECT_TRUE(h >= 0 && h < 24 && z >= 0 && z < 1000);
  }
}

}  // namespace
}  // namespace vaskor
