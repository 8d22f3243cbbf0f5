// Values and texts: canonical texts of every type in both directions, the format-driven readers and
// writers of import and export, the field-type conversion matrix (kept values, refused narrowing,
// fallbacks, buffer bounds), validity tests, rounding and the Currency routines.
#include "engine/runtime/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

// Native timestamps are doubles counting milliseconds: day number times this, plus the
// milliseconds of the day. It is a double because the product is far beyond an int32: day 738916
// alone gives about 6.4e13.
constexpr double kMsPerDay = 86400000.0;

// EncodeDate counts days from 30 December 1899, and kDateDelta shifts that to the native day
// number, where 1 January of year 1 is day 1. The date has no time part, so the cast loses
// nothing.
int32_t DayNumber(int year, int month, int day) {
  return static_cast<int32_t>(EncodeDate(year, month, day)) + kDateDelta;
}

// No range check, so the caller must pass a real time. 13:05:09.007 gives (13 * 60 + 5) * 60 + 9 =
// 47109 seconds, hence 47109007. The last millisecond of a day is 86399999.
int32_t Millis(int hour, int minute, int second, int msec) {
  return ((hour * 60 + minute) * 60 + second) * 1000 + msec;
}

// The result is a fraction of a day, 0.25 for 06:00, so it can be added to a date from EncodeDate.
// For dates before 30 December 1899 it has to be subtracted.
TDateTime Time(int hour, int minute, int second, int msec) {
  return EncodeTime(hour, minute, second, msec);
}

// The message of the EConvertError that `action` raises, or "" when it raises none.
template <typename F>
std::string ConvertErrorOf(F action) {
  try {
    // An exception of another type is not caught here and fails the calling test.
    action();
  } catch (const EConvertError& e) {
    return e.Message();
  }
  // No expected message is empty, so an action that fails to raise shows up as a mismatch in the
  // caller's comparison.
  return "";
}

// ---- Canonical dates

TEST(SqlDateTextTest, WritesPaddedYearMonthDay) {
  EXPECT_EQ(DateToSqlText(EncodeDate(2024, 3, 5)), "2024-03-05");
  EXPECT_EQ(DateToSqlText(EncodeDate(999, 1, 1)), "0999-01-01");
  EXPECT_EQ(DateToSqlText(EncodeDate(1, 1, 1)), "0001-01-01");
  // The time of day is dropped, not rounded: 18:00 on the last day must not lead to a day beyond
  // the year 9999.
  EXPECT_EQ(DateToSqlText(EncodeDate(9999, 12, 31) + 0.75), "9999-12-31");
  // The value is negative, so cutting the fraction has to go toward zero. Rounding down would give
  // 31 May.
  EXPECT_EQ(DateToSqlText(EncodeDate(1850, 6, 1) - 0.25), "1850-06-01");  // time of an early date
}

TEST(SqlDateTextTest, ReadsAndRefuses) {
  struct Case {
    const char* text;
    int year, month, day;  // year 0: refused
  };
  // The separator is a hyphen, there are exactly three parts, and leading zeros are optional.
  // Years run from 1 to 9999 and the day must exist: 29 February passes in 2024 and fails in 2023.
  // Text after the day is refused as well.
  const Case cases[] = {
      {"2024-03-05", 2024, 3, 5},   {"2024-2-29", 2024, 2, 29},    {"1-1-1", 1, 1, 1},
      {"9999-12-31", 9999, 12, 31}, {"0999-01-01", 999, 1, 1},     {"2024-2-30", 0, 0, 0},
      {"2023-02-29", 0, 0, 0},      {"2024/02/03", 0, 0, 0},       {"2024-03", 0, 0, 0},
      {"2024-03-05-01", 0, 0, 0},   {"0-01-01", 0, 0, 0},          {"10000-01-01", 0, 0, 0},
      {"-2024-01-01", 0, 0, 0},     {"2024-13-01", 0, 0, 0},       {"", 0, 0, 0},
      {"x-y-z", 0, 0, 0},           {"2024-03-05 10:00", 0, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.year == 0) {
      // The validity test and the reader are checked on the same text, so they cannot drift apart
      // in what they accept.
      EXPECT_FALSE(IsValidDateText(c.text)) << c.text;
      // The error message quotes the refused text unchanged, even when it is empty.
      EXPECT_EQ(ConvertErrorOf([&] { SqlTextToDate(c.text); }),
                "'" + std::string(c.text) + "' is not a valid date");
      continue;
    }
    EXPECT_TRUE(IsValidDateText(c.text)) << c.text;
    EXPECT_EQ(SqlTextToDate(c.text), EncodeDate(c.year, c.month, c.day)) << c.text;
  }
}

// ---- Canonical times

struct TimeTextCase {
  // Goes to the writer as it stands. The reader gets no mode, it finds the clock from an AM or PM
  // in the text.
  int mode;
  int hour, minute, second, msec;
  const char* text;
};

// Shared by the writing and the reading test, so each row must hold in both directions. Seconds
// are written when seconds or milliseconds are not zero. The digits after the point are a plain
// count of milliseconds, not a decimal fraction: .7 means 7 ms and .500 means 500 ms.
const TimeTextCase kTimeTexts[] = {
    {kTime24Hour, 13, 5, 0, 0, "13:05"},
    {kTime12Hour, 13, 5, 9, 7, "01:05:09.7 PM"},
    {kTime12Hour, 0, 15, 0, 0, "12:15 AM"},
    {kTime12Hour, 12, 0, 0, 0, "12:00 PM"},
    {kTime12Hour, 11, 59, 59, 999, "11:59:59.999 AM"},
    {kTime24Hour, 0, 0, 0, 0, "00:00"},
    {kTime24Hour, 10, 30, 15, 50, "10:30:15.50"},  // 50 ms: unpadded
    {kTime24Hour, 10, 30, 15, 5, "10:30:15.5"},    // 5 ms
    {kTime24Hour, 10, 30, 15, 500, "10:30:15.500"},
    {kTime24Hour, 10, 30, 0, 500, "10:30:00.500"},  // milliseconds of a whole minute are kept
    {kTime24Hour, 23, 59, 59, 999, "23:59:59.999"},
    {7, 23, 0, 1, 0, "11:00:01 PM"},  // any mode but 1 is the 12-hour clock
};

TEST(SqlTimeTextTest, WritesTheTable) {
  for (const TimeTextCase& c : kTimeTexts) {
    EXPECT_EQ(TimeToSqlText(c.mode, Time(c.hour, c.minute, c.second, c.msec)), c.text);
  }
}

TEST(SqlTimeTextTest, EveryWrittenTextReadsBackToItsTime) {
  for (const TimeTextCase& c : kTimeTexts) {
    // The comparison goes through whole milliseconds, because the time itself is a binary fraction
    // of a day and need not match to the last bit.
    const TTimeStamp stamp = DateTimeToTimeStamp(SqlTextToTime(c.text));
    EXPECT_EQ(stamp.Time, Millis(c.hour, c.minute, c.second, c.msec)) << c.text;
    // A time without a date lies on 30 December 1899, whose native day number is kDateDelta.
    EXPECT_EQ(stamp.Date, kDateDelta) << c.text;
  }
}

TEST(SqlTimeTextTest, ReadsAndRefuses) {
  struct Case {
    const char* text;
    int ms;  // -1: refused
  };
  // The digits after the point are read as a number of milliseconds: .4 is 4, .0400 is 400, and
  // .1000 is 1000 and thus too large. Minutes are required. AM or PM may stand before or after the
  // time, in either case and without a blank; with it the hour may not exceed 12, though 0:30 AM
  // is read.
  const Case cases[] = {
      {"12:00 AM", 0},
      {"12:30 PM", Millis(12, 30, 0, 0)},
      {"1:02:03.4", Millis(1, 2, 3, 4)},
      {"1:02:03.0400", Millis(1, 2, 3, 400)},
      {"10:30pm", Millis(22, 30, 0, 0)},
      {"am 10:30", Millis(10, 30, 0, 0)},
      {" 7:5 ", Millis(7, 5, 0, 0)},
      {"0:30 AM", Millis(0, 30, 0, 0)},
      {"23:59:59", Millis(23, 59, 59, 0)},
      {"10", -1},
      {"24:00", -1},
      {"13:00 PM", -1},
      {"12:60", -1},
      {"1:02:60", -1},
      {"1:02:03.1000", -1},
      {"1:02:03.", -1},
      {"1:02:03.-5", -1},
      {"a:b", -1},
      {"", -1},
      {":", -1},
  };
  for (const Case& c : cases) {
    if (c.ms < 0) {
      EXPECT_FALSE(IsValidTimeText(c.text)) << c.text;
      EXPECT_EQ(ConvertErrorOf([&] { SqlTextToTime(c.text); }),
                "'" + std::string(c.text) + "' is not a valid time");
      continue;
    }
    EXPECT_TRUE(IsValidTimeText(c.text)) << c.text;
    EXPECT_EQ(DateTimeToTimeStamp(SqlTextToTime(c.text)).Time, c.ms) << c.text;
  }
}

// ---- Canonical timestamps

TEST(SqlDateTimeTextTest, WritesDateBlankTime) {
  const TDateTime value = EncodeDate(2024, 1, 31) + Time(23, 59, 59, 999);
  EXPECT_EQ(DateTimeToSqlText(kTime24Hour, value), "2024-01-31 23:59:59.999");
  // The time is written even at midnight, which the 12-hour clock shows as 12:00 and not as 00:00.
  EXPECT_EQ(DateTimeToSqlText(kTime12Hour, EncodeDate(2024, 1, 31)), "2024-01-31 12:00 AM");
  EXPECT_EQ(DateTimeToSqlText(kTime24Hour, EncodeDate(2024, 1, 31)), "2024-01-31 00:00");
}

TEST(SqlDateTimeTextTest, ReadsDateAndTimeAloneOrTogether) {
  TTimeStamp stamp = DateTimeToTimeStamp(SqlTextToDateTime("2024-01-31 23:59:59.999"));
  EXPECT_EQ(stamp.Date, DayNumber(2024, 1, 31));
  EXPECT_EQ(stamp.Time, Millis(23, 59, 59, 999));
  // Equality with the bare fraction shows that a missing date adds nothing to the value.
  EXPECT_EQ(SqlTextToDateTime("23:59"), Time(23, 59, 0, 0));  // on 30 December 1899
  EXPECT_EQ(SqlTextToDateTime("2024-01-31"), EncodeDate(2024, 1, 31));
  // This text has two blanks. The first one ends the date, the second belongs to the time, so a
  // split at the last blank would lose the PM.
  stamp = DateTimeToTimeStamp(SqlTextToDateTime("2024-01-31 10:00 PM"));
  EXPECT_EQ(stamp.Time, Millis(22, 0, 0, 0));
}

TEST(SqlDateTimeTextTest, EarlyDatesKeepTheirTimeOfDay) {
  // Before 30 December 1899 the value is negative and its fraction counts away from zero.
  const TTimeStamp stamp = DateTimeToTimeStamp(SqlTextToDateTime("1800-06-15 06:00"));
  // 06:00 has to be stored as the date minus 0.25. Adding 0.25 instead would read back as 18:00 on
  // 16 June.
  EXPECT_EQ(stamp.Date, DayNumber(1800, 6, 15));
  EXPECT_EQ(stamp.Time, Millis(6, 0, 0, 0));
  EXPECT_EQ(DateTimeToSqlText(kTime24Hour, SqlTextToDateTime("1800-06-15 06:00")), "1800-06-15 06:00");
}

TEST(SqlDateTimeTextTest, Refuses) {
  // A blank promises both halves, so a text with nothing before or after it is refused, as is one
  // whose date or time is invalid. The message names a date and time whichever half failed.
  for (const char* text :
       {"2024-01-31 ", "2024-01-31 25:00", "2024-02-30 10:00", "x", "", " 10:00", "10:00 x"}) {
    EXPECT_FALSE(IsValidTimestampText(text)) << text;
    EXPECT_EQ(ConvertErrorOf([&] { SqlTextToDateTime(text); }),
              "'" + std::string(text) + "' is not a valid date and time");
  }
}

// ---- Booleans

TEST(SqlBooleanTextTest, BothDirections) {
  EXPECT_EQ(BooleanToSqlText(true), "True");
  EXPECT_EQ(BooleanToSqlText(false), "False");
  EXPECT_TRUE(TextToBoolean("TRUE"));
  EXPECT_TRUE(TextToBoolean("true"));
  EXPECT_TRUE(TextToBoolean("tRuE"));
  EXPECT_FALSE(TextToBoolean("False"));
  // Case is ignored but blanks are not trimmed, and neither digits nor other words count. The last
  // text ends in a byte outside ASCII, which must not be folded into a letter.
  for (const char* text : {"yes", " true", "1", "", "truex", "tru\xC9"}) {
    EXPECT_FALSE(IsValidBooleanText(text)) << text;
    EXPECT_EQ(ConvertErrorOf([&] { TextToBoolean(text); }),
              "'" + std::string(text) + "' is not a valid boolean");
  }
}

// ---- Floats

TEST(SqlFloatTextTest, GeneralFormWithFifteenDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // The value is first rounded to 15 significant digits and trailing zeros are cut. Plain notation
  // reaches from 0.0001 up to 15 digits before the point: 1e14 is written out, 1e15 gets an
  // exponent. The exponent has no plus sign or padding, and a negative zero loses its sign.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {1e20, "1E20"},
      {1.5e-5, "1.5E-5"},
      {1e15, "1E15"},
      {1e14, "100000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {1.0 / 3.0, "0.333333333333333"},
      {0.1 + 0.2, "0.3"},
      {123456789012345678.0, "1.23456789012346E17"},
      {999999999999999.9, "1E15"},  // rounds to 15 digits first
      {-123.456, "-123.456"},
      {std::numeric_limits<double>::max(), "1.79769313486232E308"},
      {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
      {std::nan(""), "NAN"},
      {HUGE_VAL, "INF"},
      {-HUGE_VAL, "-INF"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToSqlText(c.value), c.text) << c.value;
}

TEST(SqlFloatTextTest, ShortValuesReadBackExactly) {
  // These values need at most 15 significant digits, so the written text leads back to the same
  // double. A value such as 1/3 would not survive, as its text is cut to 15 digits.
  for (const double value : {0.1, -2.5, 1e20, 1.5e-5, 100.0, 0.0001, -123.456, 6.02214076e23}) {
    EXPECT_EQ(SqlTextToFloat(FloatToSqlText(value)), value) << value;
  }
}

TEST(SqlFloatTextTest, ReadsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  // Surrounding blanks are allowed, inner ones are not, and either side of the point may be empty
  // but not both. An underflow such as 1e-400 reads as 0, while an overflow such as 1e400 is
  // refused. Hexadecimal, inf and nan, which the C library would accept, are refused too.
  const Case cases[] = {
      {"1.5", true, 1.5},  {" -2e3 ", true, -2000}, {".5", true, 0.5},   {"5.", true, 5},
      {"1E+2", true, 100}, {"+7", true, 7},         {"1e-400", true, 0}, {"00012.50", true, 12.5},
      {"1e400", false, 0}, {"1,5", false, 0},       {"abc", false, 0},   {"", false, 0},
      {"1e", false, 0},    {"--1", false, 0},       {"0x10", false, 0},  {"inf", false, 0},
      {"nan", false, 0},   {".", false, 0},         {"1.5.2", false, 0}, {"1 5", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidFloatText(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(SqlTextToFloat(c.text), c.value) << c.text;
    } else {
      EXPECT_EQ(ConvertErrorOf([&] { SqlTextToFloat(c.text); }),
                "'" + std::string(c.text) + "' is not a valid floating point value");
    }
  }
}

// Plain digits are read by a shorter path: it must give the very value of the general one.
TEST(SqlFloatTextTest, PlainDigitsReadAsTheirExponentForm) {
  struct Case {
    const char* plain;
    const char* exponentForm;
  };
  // The exponent in the second text keeps it off the shorter path. The rows pick values where
  // collecting digits in a double could go wrong: 9007199254740993 is 2^53 + 1 and has no double
  // of its own, and the long fraction has more digits than a 64-bit integer holds.
  const Case cases[] = {
      {"0.1", "1e-1"},
      {"-0.0", "-0e0"},
      {"12345.25", "1234525e-2"},
      {"3.14159265358979323846264338327950288", "314159265358979323846264338327950288e-35"},
      {"9007199254740993", "9007199254740993e0"},
      {"0.000000000000000000000000000001", "1e-30"},
  };
  for (const Case& c : cases) {
    const double plain = SqlTextToFloat(c.plain);
    const double general = SqlTextToFloat(c.exponentForm);
    // Comparing bytes instead of values also catches a lost sign, since -0.0 == 0.0 is true.
    EXPECT_EQ(std::memcmp(&plain, &general, sizeof plain), 0) << c.plain;
  }
  // The largest double written out in plain digits, and one beyond any double.
  EXPECT_EQ(SqlTextToFloat("-17976931348623157" + std::string(292, '0')), -1.7976931348623157e308);
  EXPECT_FALSE(IsValidFloatText("1" + std::string(400, '0')));
}

// ---- Currency

TEST(SqlCurrencyTextTest, WritesUpToFourDecimalsWithoutTrailingZeros) {
  struct Case {
    // A count of ten-thousandths in an int64: 15000 is 1.5, and -1 is the smallest negative step,
    // -0.0001.
    TCurrency value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {15000, "1.5"},
      {-1, "-0.0001"},
      {1234567, "123.4567"},
      {1000000, "100"},
      {std::numeric_limits<int64_t>::min(), "-922337203685477.5808"},
      {std::numeric_limits<int64_t>::max(), "922337203685477.5807"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurrencyToSqlText(c.value), c.text);
    // The lowest value must read back too. Its magnitude is one more than the highest positive
    // value, so it cannot be built as a positive int64 and negated afterwards.
    EXPECT_EQ(SqlTextToCurrency(c.text), c.value) << c.text;
  }
}

TEST(SqlCurrencyTextTest, ReadsRoundingHalvesAwayFromZero) {
  struct Case {
    const char* text;
    bool ok;
    TCurrency value;
  };
  // The text is scaled to ten-thousandths and rounded there: 1.23456 is 12345.6 and becomes 12346,
  // -1.23455 is -12345.5 and becomes -12346. The range is checked after rounding, so
  // 922337203685477.58075 fails although its digits before rounding still fit. Exponents are
  // accepted: 12.5E-1 is 1.25, hence 12500.
  const Case cases[] = {
      {"1.23456", true, 12346},
      {"-1.23455", true, -12346},
      {"-1.23454", true, -12345},
      {"1e2", true, 1000000},
      {"0.00005", true, 1},
      {"0.00004", true, 0},
      {"12.5E-1", true, 12500},
      {"-922337203685477.5808", true, std::numeric_limits<int64_t>::min()},
      {"922337203685477.5808", false, 0},
      {"922337203685477.58075", false, 0},  // rounds beyond the range
      {"1e15", false, 0},
      {"abc", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidCurrencyText(c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(SqlTextToCurrency(c.text), c.value) << c.text;
    } else {
      // Just the exception type is checked here; the wording of the message is left open.
      EXPECT_THROW(SqlTextToCurrency(c.text), EConvertError) << c.text;
    }
  }
}

// ---- Canonical text in a buffer

std::vector<uint8_t> TextBuffer(const std::string& text, size_t size) {
  // The rest of the buffer is zero, which terminates a shorter text. A text as long as the buffer
  // gets no terminator and a longer one is cut, which tests of unterminated input make use of.
  std::vector<uint8_t> buffer(size, 0);
  std::memcpy(buffer.data(), text.data(), std::min(text.size(), size));
  return buffer;
}

// Copying avoids the alignment and aliasing trouble of casting a byte pointer. The buffer must
// hold at least sizeof(T) bytes; this is not checked.
template <typename T>
T Read(const std::vector<uint8_t>& buffer) {
  T value;
  std::memcpy(&value, buffer.data(), sizeof value);
  return value;
}

TEST(TextToNativeDateTimeTest, ConvertsOrStoresTheZeroDateTime) {
  // The conversion works in place: the text is read from the buffer and the native value is
  // written over its first bytes. 11 bytes are the ten characters and the terminator.
  auto date = TextBuffer("2024-03-05", 11);
  EXPECT_TRUE(TextToNativeDateTime(date.data(), 11, fdDate));
  EXPECT_EQ(Read<int32_t>(date), DayNumber(2024, 3, 5));
  auto badDate = TextBuffer("2024-02-30", 11);
  EXPECT_FALSE(TextToNativeDateTime(badDate.data(), 11, fdDate));
  // A refused text still leaves a defined value: the day number of 30 December 1899, which is
  // kDateDelta.
  EXPECT_EQ(Read<int32_t>(badDate), 693594);

  auto time = TextBuffer("1:02:03.4", 20);
  EXPECT_TRUE(TextToNativeDateTime(time.data(), 20, fdTime));
  EXPECT_EQ(Read<int32_t>(time), Millis(1, 2, 3, 4));
  auto badTime = TextBuffer("noon", 20);
  EXPECT_FALSE(TextToNativeDateTime(badTime.data(), 20, fdTime));
  EXPECT_EQ(Read<int32_t>(badTime), 0);

  auto stamp = TextBuffer("2024-01-31 23:59:59.999", 24);
  EXPECT_TRUE(TextToNativeDateTime(stamp.data(), 24, fdTimeStamp));
  // An exact comparison is fine: the sum is a whole number near 6.4e13, far below 2^53, so the
  // double holds it without rounding.
  EXPECT_EQ(Read<double>(stamp), DayNumber(2024, 1, 31) * kMsPerDay + Millis(23, 59, 59, 999));
  auto badStamp = TextBuffer("2024-01-31 x", 24);
  EXPECT_FALSE(TextToNativeDateTime(badStamp.data(), 24, fdTimeStamp));
  // The timestamp default is the default day at midnight, so all three types agree on one zero
  // point.
  EXPECT_EQ(Read<double>(badStamp), 693594.0 * kMsPerDay);

  auto other = TextBuffer("abc", 8);
  // A type that is neither date, time nor timestamp is not an error. The call reports success and
  // leaves the bytes alone.
  EXPECT_TRUE(TextToNativeDateTime(other.data(), 8, fdInteger));
  EXPECT_EQ(other, TextBuffer("abc", 8));
}

TEST(TextToNativeDateTimeTest, StaysInsideTheBuffer) {
  // Exactly the text, no terminator: read to the buffer's end and no further (ASan checks).
  auto date = TextBuffer("2024-03-05", 10);
  EXPECT_TRUE(TextToNativeDateTime(date.data(), 10, fdDate));
  EXPECT_EQ(Read<int32_t>(date), DayNumber(2024, 3, 5));
  auto small = TextBuffer("1:00", 4);
  // The vector has four bytes, but the size passed is three, less than the int32 to be stored.
  // Here not even the default value is written, so the text must be intact afterwards.
  EXPECT_FALSE(TextToNativeDateTime(small.data(), 3, fdTime));  // no room for the value
  EXPECT_EQ(small, TextBuffer("1:00", 4));
  std::vector<uint8_t> stamp(7, '1');
  // A timestamp needs the eight bytes of a double, so seven are refused before the text matters.
  EXPECT_FALSE(TextToNativeDateTime(stamp.data(), 7, fdTimeStamp));
}

// ---- Format-driven readers

TEST(CenturyWindowTest, PlacesShortYears) {
  struct Case {
    int year, current, window, result;
  };
  // The current year minus the window is the earliest year allowed: 2026 - 50 = 1976, so 76 stays
  // 1976, while 75 would be 1975 and moves on to 2075. From 2000 the limit is 1950, which splits
  // 49 and 50. A window of 0 returns the year unchanged.
  const Case cases[] = {
      {76, 2026, 50, 1976}, {75, 2026, 50, 2075}, {5, 2026, 50, 2005},  {0, 2026, 50, 2000},
      {99, 2026, 0, 99},    {49, 2000, 50, 2049}, {50, 2000, 50, 1950}, {24, 2026, 50, 2024},
  };
  for (const Case& c : cases) EXPECT_EQ(CenturyWindowYear(c.year, c.current, c.window), c.result) << c.year;
}

TEST(ParseDateWithFormatTest, LearnsTheOrderFromTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    int year, month, day;  // year 0: refused
  };
  // The order of d, m and y in the format, in either case, assigns the parts, and the separator
  // comes from the format as well: 3/2/1999 under m/d/yyyy is 2 March. A format without a
  // separator cannot be split and refuses its text. Every part must be made of digits, so a sign
  // is refused.
  const Case cases[] = {
      {"03.02.24", "dd.mm.yy", 2024, 2, 3},     {"3/2/1999", "m/d/yyyy", 1999, 3, 2},
      {"2024-03-05", "yyyy-mm-dd", 2024, 3, 5}, {"2024-03-05", "YYYY-MM-DD", 2024, 3, 5},
      {"5 3 2024", "d m yyyy", 0, 0, 0},  // blanks are skipped: no separator
      {"05|03|2024", "dd|mm|yyyy", 2024, 3, 5}, {"31.02.2024", "dd.mm.yyyy", 0, 0, 0},
      {"03.02", "dd.mm.yy", 0, 0, 0},  // the year part is empty
      {"aa.02.2024", "dd.mm.yyyy", 0, 0, 0},    {"03.02.-5", "dd.mm.yy", 0, 0, 0},
      {"20240305", "yyyymmdd", 0, 0, 0},        {"", "dd.mm.yyyy", 0, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.year == 0) {
      EXPECT_EQ(ConvertErrorOf([&] { ParseDateWithFormat(c.text, c.format); }),
                "'" + std::string(c.text) + "' is not a valid date")
          << c.format;
      continue;
    }
    EXPECT_EQ(ParseDateWithFormat(c.text, c.format), EncodeDate(c.year, c.month, c.day)) << c.text;
  }
}

TEST(ParseDateWithFormatTest, TwoDigitYearsFollowTheCurrentYear) {
  int year = 0, month = 0, day = 0;
  DecodeDate(NowLocal(), year, month, day);
  // The expected year is computed from the clock because the window moves with the current year. A
  // fixed 1976 would become wrong as time passes.
  const int expected = CenturyWindowYear(76, year, kTwoDigitYearCenturyWindow);
  EXPECT_EQ(ParseDateWithFormat("1/2/76", "d/m/yy"), EncodeDate(expected, 2, 1));
  EXPECT_EQ(ParseDateWithFormat("1/2/0076", "d/m/yyyy"), EncodeDate(76, 2, 1));  // four digits: as written
}

TEST(ParseTimeWithFormatTest, LearnsTheOrderFromTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    int ms;  // -1: refused
  };
  // Each part goes to the slot that its letter has in the format. A part the format does not name
  // is ignored, a slot without text is refused. The 12-hour clock is switched on by the marker in
  // the format, not by the text: PM without it makes the text invalid, and with it an hour of 12
  // without PM becomes 0.
  const Case cases[] = {
      {"10:30:15.250 PM", "hh:mm:ss.zzz ampm", Millis(22, 30, 15, 250)},
      {"12:00:00.000 AM", "hh:mm:ss.zzz ampm", 0},
      {"12:15:00.000 pm", "hh:mm:ss.zzz ampm", Millis(12, 15, 0, 0)},
      {"10:30:15.250", "hh:mm:ss.zzz", Millis(10, 30, 15, 250)},
      {"10:30 pm", "hh:mm am/pm", Millis(22, 30, 0, 0)},
      {"10:30:00 PM", "hh:mm am/pm", Millis(22, 30, 0, 0)},  // seconds have no slot
      {"12:30", "hh:mm ampm", Millis(0, 30, 0, 0)},          // 12 without AM/PM is midnight's hour
      {"10.30.15", "hh.mm.ss", Millis(10, 30, 15, 0)},
      {"10:30", "hh:nn", Millis(10, 0, 0, 0)},  // no minute slot: the minute is not read
      {"10:30", "hh:mm", Millis(10, 30, 0, 0)},
      {"10:30", "hh:mm:ss", -1},  // the seconds part is empty
      {"25:00", "hh:mm", -1},
      {"10:30 PM", "hh:mm", -1},  // no 12-hour clock in the format
      {"x:30", "hh:mm", -1},
  };
  for (const Case& c : cases) {
    if (c.ms < 0) {
      EXPECT_EQ(ConvertErrorOf([&] { ParseTimeWithFormat(c.text, c.format); }),
                "'" + std::string(c.text) + "' is not a valid time")
          << c.format;
      continue;
    }
    EXPECT_EQ(DateTimeToTimeStamp(ParseTimeWithFormat(c.text, c.format)).Time, c.ms) << c.text;
  }
}

TEST(ParseDateTimeWithFormatsTest, DateBeforeTheFirstBlankTimeAfterIt) {
  // The time has a blank of its own before PM, so everything after the first blank must reach the
  // time reader: "05.03.2024" and "10:30:15.250 PM".
  const TTimeStamp stamp = DateTimeToTimeStamp(
      ParseDateTimeWithFormats("05.03.2024 10:30:15.250 PM", "dd.mm.yyyy", "hh:mm:ss.zzz ampm"));
  EXPECT_EQ(stamp.Date, DayNumber(2024, 3, 5));
  EXPECT_EQ(stamp.Time, Millis(22, 30, 15, 250));
  struct Case {
    const char* text;
    const char* dateFormat;
    const char* timeFormat;
  };
  // Both halves and both formats have to be there. An empty format is refused instead of falling
  // back to the canonical form.
  const Case refused[] = {
      {"05.03.2024", "dd.mm.yyyy", "hh:mm"},       {" 10:30", "dd.mm.yyyy", "hh:mm"},
      {"05.03.2024 10:30", "", "hh:mm"},           {"05.03.2024 10:30", "dd.mm.yyyy", ""},
      {"31.02.2024 10:30", "dd.mm.yyyy", "hh:mm"}, {"05.03.2024 10:70", "dd.mm.yyyy", "hh:mm"},
  };
  for (const Case& c : refused) {
    // The message quotes the whole text and speaks of a date and time, whichever half was at
    // fault.
    EXPECT_EQ(ConvertErrorOf([&] { ParseDateTimeWithFormats(c.text, c.dateFormat, c.timeFormat); }),
              "'" + std::string(c.text) + "' is not a valid date and time");
  }
}

TEST(FormattedTextToNativeDateTimeTest, UsesTheFormatReaders) {
  // As with canonical texts, the result replaces the text in the same buffer. The type selects the
  // format: a date ignores the time format and a time the date format.
  auto date = TextBuffer("05/03/24", 20);
  EXPECT_TRUE(FormattedTextToNativeDateTime(date.data(), 20, fdDate, "dd/mm/yy", "hh:mm"));
  EXPECT_EQ(Read<int32_t>(date), DayNumber(2024, 3, 5));
  auto time = TextBuffer("10:30 PM", 20);
  EXPECT_TRUE(FormattedTextToNativeDateTime(time.data(), 20, fdTime, "dd/mm/yy", "hh:mm ampm"));
  EXPECT_EQ(Read<int32_t>(time), Millis(22, 30, 0, 0));
  auto stamp = TextBuffer("05/03/24 10:30", 20);
  EXPECT_TRUE(FormattedTextToNativeDateTime(stamp.data(), 20, fdTimeStamp, "dd/mm/yy", "hh:mm"));
  EXPECT_EQ(Read<double>(stamp), DayNumber(2024, 3, 5) * kMsPerDay + Millis(10, 30, 0, 0));
  // A canonical date is no longer accepted once a format is given; the text fails against dd/mm/yy
  // and leaves the default day.
  auto bad = TextBuffer("2024-03-05", 20);
  EXPECT_FALSE(FormattedTextToNativeDateTime(bad.data(), 20, fdDate, "dd/mm/yy", "hh:mm"));
  EXPECT_EQ(Read<int32_t>(bad), 693594);
}

// A layout learned once reads many texts as the format itself would.
TEST(DateLayoutTest, ReadsAsTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    int32_t day;  // 0: no date
  } const cases[] = {
      {"05.03.2024", "dd.mm.yyyy", DayNumber(2024, 3, 5)}, {"2024-03-05", "yyyy-mm-dd", DayNumber(2024, 3, 5)},
      {"3/5/2024", "m/d/yyyy", DayNumber(2024, 3, 5)},     {"31.02.2024", "dd.mm.yyyy", 0},
      {"05.03", "dd.mm.yyyy", 0},                          {"x5.03.2024", "dd.mm.yyyy", 0},
      {"05/03/2024", "dd.mm.yyyy", 0},
  };
  for (const Case& c : cases) {
    int32_t byLayout = 0;
    const bool read = TryDateWithLayout(c.text, ReadDateLayout(c.format), byLayout);
    // Day 0 can mark a refusal because valid day numbers start at 1.
    EXPECT_EQ(read, c.day != 0) << c.text;
    if (read) {
      EXPECT_EQ(byLayout, c.day) << c.text;
    }
    // The same text goes through the format route too, in a buffer of its own since it is
    // overwritten. Both routes must accept the same texts and give the same day.
    auto buffer = TextBuffer(c.text, 20);
    EXPECT_EQ(FormattedTextToNativeDateTime(buffer.data(), 20, fdDate, c.format, "hh:mm"), read) << c.text;
    if (read) {
      EXPECT_EQ(Read<int32_t>(buffer), c.day) << c.text;
    }
  }
}

// ---- Format-driven writers

std::vector<uint8_t> NativeBuffer(const void* value, size_t width, size_t size) {
  // The bytes after the value are 0xCC, not zero, so a writer that forgets the terminator cannot
  // pass by luck. The size must be at least the width, or the copy would run past the buffer.
  std::vector<uint8_t> buffer(size, 0xCC);
  std::memcpy(buffer.data(), value, width);
  return buffer;
}

// The native day goes in and the text comes out of the same buffer, so size limits the text
// including its terminator. "<false>" stands for a refusal and cannot be confused with a formatted
// date.
std::string FormattedDate(int32_t day, const char* format, size_t size = 64) {
  auto buffer = NativeBuffer(&day, 4, size);
  if (!NativeDateTimeToFormattedText(buffer.data(), static_cast<int32_t>(size), fdDate, format, ""))
    return "<false>";
  return reinterpret_cast<const char*>(buffer.data());
}

// The date format is empty on purpose: a time must be written without looking at it.
std::string FormattedTime(int32_t ms, const char* format) {
  auto buffer = NativeBuffer(&ms, 4, 64);
  if (!NativeDateTimeToFormattedText(buffer.data(), 64, fdTime, "", format)) return "<false>";
  return reinterpret_cast<const char*>(buffer.data());
}

TEST(NativeDateTimeToFormattedTextTest, DatesWithTheFormatLetters) {
  // The number of letters picks the form: d gives 5, dd 05, ddd Tue and dddd Tuesday, and likewise
  // mm, mmm and mmmm for the month. Five d stand for the whole short date. Text in single or
  // double quotes is copied, so the quoted mm stays two letters.
  const int32_t day = DayNumber(2024, 3, 5);  // a Tuesday
  EXPECT_EQ(FormattedDate(day, "yyyy-mm-dd"), "2024-03-05");
  EXPECT_EQ(FormattedDate(day, "dd/mm/yy"), "05/03/24");
  EXPECT_EQ(FormattedDate(day, "d.m.yyyy"), "5.3.2024");
  EXPECT_EQ(FormattedDate(day, "d mmm yyyy"), "5 Mar 2024");
  EXPECT_EQ(FormattedDate(day, "dddd, mmmm d"), "Tuesday, March 5");
  EXPECT_EQ(FormattedDate(day, "ddd"), "Tue");
  EXPECT_EQ(FormattedDate(day, "ddddd"), "3/5/2024");
  EXPECT_EQ(FormattedDate(day, "yyyy 'year' \"mm\""), "2024 year mm");
  EXPECT_EQ(FormattedDate(DayNumber(999, 1, 2), "yyyy-mm-dd"), "0999-01-02");
}

TEST(NativeDateTimeToFormattedTextTest, TimesWithTheFormatLetters) {
  // A marker anywhere in the format turns 22 into 10. Milliseconds are padded with zzz but not
  // with z: 25 is written as 025 or 25. The case of am/pm follows the format, whereas ampm gives
  // PM.
  const int32_t ms = Millis(22, 30, 5, 25);
  EXPECT_EQ(FormattedTime(ms, "hh:mm:ss.zzz ampm"), "10:30:05.025 PM");
  // The writer takes nn as well as mm for minutes, while the reader fills minutes from mm alone. A
  // format used in both directions therefore needs mm, as in the read-back test below.
  EXPECT_EQ(FormattedTime(ms, "hh:nn:ss.zzz"), "22:30:05.025");
  EXPECT_EQ(FormattedTime(ms, "h:mm am/pm"), "10:30 pm");
  EXPECT_EQ(FormattedTime(ms, "h:mm AM/PM"), "10:30 PM");
  EXPECT_EQ(FormattedTime(ms, "h:n:s.z a/p"), "10:30:5.25 p");
  EXPECT_EQ(FormattedTime(Millis(0, 5, 0, 0), "hh:mm ampm"), "12:05 AM");
  EXPECT_EQ(FormattedTime(Millis(0, 5, 0, 0), "hh:mm"), "00:05");
  EXPECT_EQ(FormattedTime(ms, "tt"), "10:30:05 PM");
}

TEST(NativeDateTimeToFormattedTextTest, ExportTextsReadBackWithTheSameFormats) {
  const char* dateFormat = "yyyy-mm-dd";
  const char* timeFormat = "hh:mm:ss.zzz ampm";
  // Midnight, the first millisecond, noon and the last millisecond are where a 12-hour clock goes
  // wrong: 0 is written as 12:00:00.000 AM and 43200000 as 12:00:00.000 PM, and each must return
  // to its own half of the day.
  for (const double ms : {0.0, 1.0, 43200000.0, 86399999.0}) {
    const double value = DayNumber(2024, 2, 29) * kMsPerDay + ms;
    auto buffer = NativeBuffer(&value, 8, 40);
    // ASSERT, because the reading step takes its text from this very buffer.
    ASSERT_TRUE(NativeDateTimeToFormattedText(buffer.data(), 40, fdTimeStamp, dateFormat, timeFormat));
    ASSERT_TRUE(FormattedTextToNativeDateTime(buffer.data(), 40, fdTimeStamp, dateFormat, timeFormat))
        << reinterpret_cast<const char*>(buffer.data());
    EXPECT_EQ(Read<double>(buffer), value);
  }
}

TEST(NativeDateTimeToFormattedTextTest, TimestampsRoundToWholeMilliseconds) {
  // 1000.6 ms is rounded to 1001, not cut to 1000, which gives 00:00:01.001.
  const double value = DayNumber(2024, 3, 5) * kMsPerDay + 1000.6;
  auto buffer = NativeBuffer(&value, 8, 40);
  ASSERT_TRUE(NativeDateTimeToFormattedText(buffer.data(), 40, fdTimeStamp, "yyyy-mm-dd", "hh:nn:ss.zzz"));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "2024-03-05 00:00:01.001");
}

// The export appends the text to what it has; a value that has no text appends nothing.
TEST(NativeDateTimeToFormattedTextTest, AppendsTheSameTextOrNothing) {
  struct Case {
    TFieldDataType type;
    double stamp;  // the native value: a day or milliseconds as int32, or the timestamp itself
    bool ok;
    const char* text;
  };
  // Every text starts with the "<" that was there before, so replacing instead of appending would
  // show. Refused are day 0, the first millisecond after the day's end and NaN. A float is refused
  // here, whereas the routine that works in the buffer reports success for it and changes nothing.
  const Case cases[] = {
      {fdDate, static_cast<double>(DayNumber(2024, 3, 5)), true, "<05.03.2024"},
      {fdTime, 13 * 3600000 + 5 * 60000 + 7000, true, "<13:05:07"},
      {fdTimeStamp, DayNumber(2024, 3, 5) * 86400000.0 + 3600000, true, "<05.03.2024 01:00:00"},
      {fdDate, 0, false, "<"},
      {fdTime, 86400000, false, "<"},
      {fdTimeStamp, std::nan(""), false, "<"},
      {fdFloat, 1.5, false, "<"},
  };
  for (const Case& c : cases) {
    // Eight bytes hold either form: an int32 for dates and times, or the double of a timestamp.
    std::array<uint8_t, 8> native{};
    if (c.type == fdDate || c.type == fdTime) {
      const auto value = static_cast<int32_t>(c.stamp);
      std::memcpy(native.data(), &value, sizeof value);
    } else {
      std::memcpy(native.data(), &c.stamp, sizeof c.stamp);
    }
    std::string text = "<";
    EXPECT_EQ(AppendNativeDateTimeText(native.data(), c.type, "dd.mm.yyyy", "hh:nn:ss", text), c.ok)
        << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(NativeDateTimeToFormattedTextTest, InvalidValuesAndShortBuffersGiveAnEmptyText) {
  EXPECT_EQ(FormattedDate(0, "yyyy-mm-dd"), "<false>");
  // One day after 31 December 9999, whose day number is 3652059. Day 0 above is the other side of
  // the range.
  EXPECT_EQ(FormattedDate(3652060, "yyyy-mm-dd"), "<false>");
  EXPECT_EQ(FormattedTime(-1, "hh:mm"), "<false>");
  // A day has 86400000 milliseconds counted from 0, so this is the first value that no longer
  // fits.
  EXPECT_EQ(FormattedTime(86400000, "hh:mm"), "<false>");
  EXPECT_EQ(FormattedDate(DayNumber(2024, 3, 5), "yyyy-mm-dd", 10), "<false>");  // no room for the zero
  EXPECT_EQ(FormattedDate(DayNumber(2024, 3, 5), "yyyy-mm-dd", 11), "2024-03-05");
  int32_t day = DayNumber(2024, 3, 5);
  auto buffer = NativeBuffer(&day, 4, 10);
  EXPECT_FALSE(NativeDateTimeToFormattedText(buffer.data(), 10, fdDate, "yyyy-mm-dd", ""));
  // Failure stores an empty text, so a caller who ignores the result does not take the native
  // bytes for characters.
  EXPECT_EQ(buffer[0], 0);
  const double nan = std::nan("");
  auto stamp = NativeBuffer(&nan, 8, 40);
  EXPECT_FALSE(NativeDateTimeToFormattedText(stamp.data(), 40, fdTimeStamp, "yyyy", "hh"));
  EXPECT_EQ(stamp[0], 0);
  auto other = TextBuffer("x", 4);
  EXPECT_TRUE(NativeDateTimeToFormattedText(other.data(), 4, fdFloat, "yyyy", "hh"));
  EXPECT_EQ(other, TextBuffer("x", 4));
}

// ---- Numbers with a caller's decimal character

TEST(NativeNumberTextTest, FloatsWithADecimalCharacter) {
  auto buffer = TextBuffer("1,5", 16);
  // The conversion works in place: type, decimal places and decimal character follow the buffer
  // and its size. The places matter for BCD; a float passes 0.
  EXPECT_TRUE(TextToNativeNumber(buffer.data(), 16, fdFloat, 0, ','));
  EXPECT_EQ(Read<double>(buffer), 1.5);
  EXPECT_TRUE(NativeNumberToText(buffer.data(), 16, fdFloat, ','));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "1,5");
  auto bad = TextBuffer("1;5", 16);
  EXPECT_FALSE(TextToNativeNumber(bad.data(), 16, fdFloat, 0, ','));
  // A refused text leaves 0.0, not the characters reinterpreted as a double.
  EXPECT_EQ(Read<double>(bad), 0.0);
  auto small = TextBuffer("1", 7);
  // Seven bytes cannot hold a double, so the call fails without touching the text.
  EXPECT_FALSE(TextToNativeNumber(small.data(), 7, fdFloat, 0, '.'));
  EXPECT_EQ(small, TextBuffer("1", 7));
}

// The text is read with the caller's decimal character in place of the point, however long it is.
TEST(NativeNumberTextTest, FloatTextWithDecimalCharacter) {
  // 70 zeros and then a 1 put the digit at the 71st decimal, hence 1e-71. A reader that copied the
  // text into a short fixed buffer would lose that digit and return 0.
  const std::string longText = "0," + std::string(70, '0') + "1";
  struct Case {
    std::string text;
    char decimal;
    bool ok;
    double value;
  } const cases[] = {
      {"1,5", ',', true, 1.5},      {"1.5", '.', true, 1.5},   {"-12,25", ',', true, -12.25},
      {"1;5", ',', false, 0},       {"1,5", '.', false, 0},    {"7", ',', true, 7},
      {longText, ',', true, 1e-71}, {"", ',', false, 0},
  };
  for (const Case& c : cases) {
    double value = 0;
    EXPECT_EQ(TryTextToFloatWithDecimal(c.text, c.decimal, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(NativeNumberTextTest, BcdThroughCurrency) {
  auto buffer = TextBuffer("12,345", kBcdSize);
  EXPECT_TRUE(TextToNativeNumber(buffer.data(), kBcdSize, fdBCD, 2, ','));
  // The first byte tells a stored record from an empty one, whose bytes are all zero. A refused
  // text below must leave this mark as well.
  EXPECT_EQ(buffer[0], 32);
  // 12.345 has a half at the third decimal, and two places round it away from zero to 12.35, which
  // is 123500 ten-thousandths.
  EXPECT_EQ(BcdToCurrency(buffer.data()), 123500);  // 12.35
  EXPECT_TRUE(NativeNumberToText(buffer.data(), kBcdSize, fdBCD, ','));
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer.data()), "12,35");
  auto bad = TextBuffer("x", kBcdSize);
  EXPECT_FALSE(TextToNativeNumber(bad.data(), kBcdSize, fdBCD, 2, ','));
  EXPECT_EQ(BcdToCurrency(bad.data()), 0);
  EXPECT_EQ(bad[0], 32);  // a stored 0, not an empty record
  std::vector<uint8_t> malformed(kBcdSize, 0xFF);
  EXPECT_FALSE(NativeNumberToText(malformed.data(), kBcdSize, fdBCD, '.'));
  // A record that cannot be decoded gives an empty text and not a zero, so it is not mistaken for
  // a number.
  EXPECT_EQ(malformed[0], 0);
}

TEST(NativeNumberTextTest, TextThatDoesNotFitGivesAnEmptyText) {
  const double value = 1.0 / 3.0;
  // 1/3 takes 17 characters and a terminator, more than 12 bytes. A shortened number would still
  // look valid, so the routine gives no text at all. The field conversion tested further down
  // differs: it keeps the part that fits and returns false.
  auto buffer = NativeBuffer(&value, 8, 12);
  EXPECT_FALSE(NativeNumberToText(buffer.data(), 12, fdFloat, '.'));
  EXPECT_EQ(buffer[0], 0);
  auto other = TextBuffer("7", 4);
  // Types other than float and BCD pass through both directions unchanged and count as success.
  EXPECT_TRUE(NativeNumberToText(other.data(), 4, fdInteger, '.'));
  EXPECT_TRUE(TextToNativeNumber(other.data(), 4, fdInteger, 0, '.'));
  EXPECT_EQ(other, TextBuffer("7", 4));
}

TEST(NativeNumberTextTest, SingleConversions) {
  EXPECT_EQ(TextToFloatWithDecimal("-0,25", ','), -0.25);
  EXPECT_EQ(TextToCurrencyWithDecimal("3,1416", ','), 31416);
  EXPECT_EQ(FloatToTextWithDecimal(-0.25, ','), "-0,25");
  EXPECT_EQ(FloatToTextWithDecimal(1.5e-5, ','), "1,5E-5");
  EXPECT_EQ(CurrencyToTextWithDecimal(31416, ','), "3,1416");
  // The decimal character may occur once; a second one makes the text invalid rather than ending
  // the number there.
  EXPECT_THROW(TextToFloatWithDecimal("1,2,3", ','), EConvertError);
  EXPECT_THROW(TextToCurrencyWithDecimal("", ','), EConvertError);
}

// ---- The conversion matrix

// A field value: its type, size, scale and bytes.
struct Value {
  TFieldDataType type = fdNone;
  // The field size in bytes as the conversion sees it. For strings it includes the terminator if
  // there is room for one.
  int32_t size = 0;
  // Decimal places, which matter for BCD. The helpers for other types leave it 0.
  int32_t scale = 0;
  std::vector<uint8_t> bytes;
};

// Type and T have to fit together, as the size is taken from T: a boolean needs an int16_t and a
// date an int32_t. A mismatch would not be noticed here.
template <typename T>
Value Native(TFieldDataType type, T v) {
  Value value{type, static_cast<int32_t>(sizeof v), 0, std::vector<uint8_t>(sizeof v)};
  std::memcpy(value.bytes.data(), &v, sizeof v);
  return value;
}

// The size decides about the terminator: "abc" in 4 bytes has one, in 3 bytes it has none, and a
// longer text is cut. Used as an expected value, the zeros behind the text are compared too.
Value Str(const std::string& text, int32_t size) {
  Value value{fdString, size, 0, std::vector<uint8_t>(static_cast<size_t>(size), 0)};
  std::memcpy(value.bytes.data(), text.data(), std::min(text.size(), static_cast<size_t>(size)));
  return value;
}

// Every byte counts, zeros included. Cases with embedded zeros therefore pass a std::string with
// an explicit length, since a plain literal would end at the first zero.
Value Raw(TFieldDataType type, const std::string& bytes) {
  return Value{type, static_cast<int32_t>(bytes.size()), 0, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// Takes any int16_t and not a bool, so that stored values such as 7 or -1 can be tested as true.
Value Bool(int16_t v) {
  return Native<int16_t>(fdBoolean, v);
}
Value Small(int16_t v) {
  return Native<int16_t>(fdSmallInt, v);
}
Value Word(uint16_t v) {
  return Native<uint16_t>(fdWord, v);
}
Value Int(int32_t v) {
  return Native<int32_t>(fdInteger, v);
}
Value Large(int64_t v) {
  return Native<int64_t>(fdLargeInt, v);
}
Value Float(double v) {
  return Native<double>(fdFloat, v);
}
Value Date(int y, int m, int d) {
  return Native<int32_t>(fdDate, DayNumber(y, m, d));
}
Value TimeOf(int h, int m, int s, int ms) {
  return Native<int32_t>(fdTime, Millis(h, m, s, ms));
}
// Takes the raw double, which allows NaN, negative values and fractions of a millisecond that no
// real date and time would produce.
Value Stamp(double ms) {
  return Native<double>(fdTimeStamp, ms);
}
Value StampOf(int y, int mo, int d, int h, int mi, int s, int ms) {
  return Stamp(DayNumber(y, mo, d) * kMsPerDay + Millis(h, mi, s, ms));
}

// A text that does not encode is reported in the test that asked for it, so a faulty source value
// is not blamed on the conversion.
Value Bcd(const std::string& text, int scale) {
  Value value{fdBCD, static_cast<int32_t>(kBcdSize), scale, std::vector<uint8_t>(kBcdSize)};
  EXPECT_TRUE(TextToBcd(text, scale, value.bytes.data())) << text;
  return value;
}

// Builds expected records from a count of ten-thousandths: 123500 with scale 2 is 12.35.
Value BcdOfCurrency(TCurrency c, int scale) {
  Value value{fdBCD, static_cast<int32_t>(kBcdSize), scale, std::vector<uint8_t>(kBcdSize)};
  EXPECT_TRUE(CurrencyToBcd(scale, value.bytes.data(), c));
  return value;
}

// Mostly the expected result of a refused conversion. As a source it is an empty BCD record.
Value Zeros(TFieldDataType type, int32_t size) {
  return Value{type, size, 0, std::vector<uint8_t>(static_cast<size_t>(size), 0)};
}

struct MatrixCase {
  const char* name;
  Value from;
  Value to;  // the expected target: its type, size and scale are the conversion's, its bytes the result
  // False does not imply zeros: a cut text keeps the part that fits, and a refused date leaves the
  // default day.
  bool ok;
};

// Runs one conversion in a buffer of exactly max(from size, to size) bytes, so that ASan sees any
// access outside; bytes past the source start as 0xCC.
std::vector<uint8_t> RunConversion(const Value& from, const Value& to, bool& ok) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(from.size, to.size)), 0xCC);
  std::memcpy(buffer.data(), from.bytes.data(), from.bytes.size());
  ok = ConvertFieldValue(from.type, from.size, from.scale, to.type, to.size, to.scale, buffer.data());
  // Conversion runs in place, so a wider source can leave bytes behind the target. These are cut
  // off and take no part in the comparison.
  buffer.resize(static_cast<size_t>(to.size));
  return buffer;
}

// The flag and the bytes are both checked, so a refusal must also leave a defined result. The name
// tells which row failed.
void CheckMatrix(const std::vector<MatrixCase>& cases) {
  for (const MatrixCase& c : cases) {
    bool ok = false;
    const std::vector<uint8_t> result = RunConversion(c.from, c.to, ok);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(result, c.to.bytes) << c.name;
  }
}

TEST(ConvertFieldValueTest, FromString) {
  const double zeroStamp = 693594.0 * kMsPerDay;
  // A refused number or boolean leaves zeros, a refused date or time its default value. Integers
  // are checked against the range and not wrapped: 70000 as a word would otherwise become 4464.
  // BCD goes through Currency, so 12.345 is rounded to 12.35 at two places and 1e20 is too large.
  // Text to bytes is padded with zeros, and cutting it returns false.
  CheckMatrix({
      {"date", Str("2024-03-05", 11), Date(2024, 3, 5), true},
      {"bad date", Str("2024-02-30", 11), Native<int32_t>(fdDate, 693594), false},
      {"time", Str("13:05:09.7", 11), TimeOf(13, 5, 9, 7), true},
      {"bad time", Str("25:00", 11), Native<int32_t>(fdTime, 0), false},
      {"timestamp", Str("2024-01-31 23:59:59.999", 24), StampOf(2024, 1, 31, 23, 59, 59, 999), true},
      {"bad timestamp", Str("2024-01-31 x", 24), Stamp(zeroStamp), false},
      {"true", Str("true", 5), Bool(1), true},
      {"FALSE", Str("FALSE", 6), Bool(0), true},
      {"bad boolean", Str("yes", 4), Zeros(fdBoolean, 2), false},
      {"smallint low", Str("-32768", 7), Small(-32768), true},
      {"smallint 70000", Str("70000", 6), Zeros(fdSmallInt, 2), false},
      {"smallint 32768", Str("32768", 6), Zeros(fdSmallInt, 2), false},
      {"word high", Str("65535", 6), Word(65535), true},
      {"word -1", Str("-1", 3), Zeros(fdWord, 2), false},
      {"word 70000", Str("70000", 6), Zeros(fdWord, 2), false},
      {"integer high", Str("2147483647", 11), Int(2147483647), true},
      {"integer over", Str("2147483648", 11), Zeros(fdInteger, 4), false},
      {"largeint low", Str("-9223372036854775808", 21), Large(std::numeric_limits<int64_t>::min()), true},
      {"largeint over", Str("9223372036854775808", 21), Zeros(fdLargeInt, 8), false},
      {"integer junk", Str("12x", 4), Zeros(fdInteger, 4), false},
      {"float", Str("1.5E-5", 7), Float(1.5e-5), true},
      {"bad float", Str("x", 2), Zeros(fdFloat, 8), false},
      {"bcd", Str("12.345", 7), BcdOfCurrency(123500, 2), true},
      {"bcd dot", Str("-0.5", 5), BcdOfCurrency(-5000, 4), true},
      {"bad bcd", Str("x", 2), Zeros(fdBCD, kBcdSize), false},
      {"bcd beyond currency", Str("1e20", 5), Zeros(fdBCD, kBcdSize), false},
      {"bytes", Str("abc", 4), Raw(fdBytes, std::string("abc\0\0\0\0\0\0\0", 10)), true},
      {"bytes cut", Str("abcdef", 7), Raw(fdBytes, "abc"), false},
      {"varbytes", Str("ab", 3), Raw(fdVarBytes, std::string("ab\0", 3)), true},
      {"blob", Str("abc", 4), Zeros(fdBlob, 8), false},
      {"unknown target", Str("1", 2), Zeros(fdNone, 2), false},
  });
}

TEST(ConvertFieldValueTest, StringToString) {
  // The last byte of a string field is kept for the terminator, so "abc" in three bytes becomes
  // "ab" and counts as cut. A longer field gets one zero directly after the text, and the bytes
  // behind it are not cleared: they still show the 0xCC the buffer started with.
  CheckMatrix({
      {"shorter field, short text", Str("ab", 7), Raw(fdString, std::string("ab\0\0", 4)), true},
      {"shorter field, text cut", Str("abcdef", 7), Raw(fdString, std::string("abc\0", 4)), false},
      {"text filling its field", Str("abc", 3), Raw(fdString, std::string("abc\0\xCC", 5)), true},
      {"same size, no terminator", Str("abc", 3), Raw(fdString, std::string("ab\0", 3)), false},
      {"longer field", Str("abc", 4), Raw(fdString, std::string("abc\0\xCC\xCC", 6)), true},
  });
}

TEST(ConvertFieldValueTest, FromDateTimeAndTimestamp) {
  // Day 0 and millisecond -1 lie just outside their ranges, so these sources have the right type
  // and size but no meaning as a date or time.
  Value dayZero = Native<int32_t>(fdDate, 0);
  Value badTime = Native<int32_t>(fdTime, -1);
  // A timestamp is rounded to whole milliseconds before it is split, so 86399999.7 becomes
  // 86400000 and lands on the next day. A date turns into midnight of its day. A date has no time
  // to give and a time no date, so those pairs are refused, as are numbers. "2024" is a cut date
  // and returns false.
  CheckMatrix({
      {"date to string", Date(2024, 3, 5), Str("2024-03-05", 11), true},
      {"date to short string", Date(2024, 3, 5), Str("2024", 5), false},
      {"date to timestamp", Date(2024, 3, 5), StampOf(2024, 3, 5, 0, 0, 0, 0), true},
      {"date to bytes", Date(2024, 3, 5),
       Raw(fdBytes, std::string(reinterpret_cast<const char*>(Date(2024, 3, 5).bytes.data()), 4)), true},
      {"date to integer", Date(2024, 3, 5), Zeros(fdInteger, 4), false},
      {"date to time", Date(2024, 3, 5), Zeros(fdTime, 4), false},
      {"invalid date to string", dayZero, Zeros(fdString, 11), false},
      {"time to string", TimeOf(13, 5, 9, 7), Str("13:05:09.7", 11), true},
      {"time to string, whole minute", TimeOf(10, 30, 0, 500), Str("10:30:00.500", 13), true},
      {"invalid time to string", badTime, Zeros(fdString, 11), false},
      {"time to date", TimeOf(1, 0, 0, 0), Zeros(fdDate, 4), false},
      {"timestamp to string", StampOf(2024, 1, 31, 23, 59, 59, 999), Str("2024-01-31 23:59:59.999", 24),
       true},
      {"timestamp to date", StampOf(2024, 1, 31, 23, 59, 59, 999), Date(2024, 1, 31), true},
      {"timestamp to time", StampOf(2024, 1, 31, 23, 59, 59, 999), TimeOf(23, 59, 59, 999), true},
      {"timestamp rounds", Stamp(DayNumber(2024, 1, 31) * kMsPerDay + 1000.6), TimeOf(0, 0, 1, 1), true},
      {"timestamp rounds into the next day", Stamp(DayNumber(2024, 1, 31) * kMsPerDay + 86399999.7),
       Date(2024, 2, 1), true},
      {"NaN timestamp", Stamp(std::nan("")), Zeros(fdDate, 4), false},
      {"negative timestamp", Stamp(-5), Zeros(fdTime, 4), false},
      {"timestamp to float", StampOf(2024, 1, 31, 0, 0, 0, 0), Zeros(fdFloat, 8), false},
  });
}

TEST(ConvertFieldValueTest, TimeToTimestampTakesToday) {
  // The day is taken before and after the conversion, so a run that crosses midnight still passes.
  const int32_t before = DateTimeToTimeStamp(NowLocal()).Date;
  bool ok = false;
  // The target supplies just the type and size here. Its zeros are not compared, because the
  // result depends on the day.
  const std::vector<uint8_t> result = RunConversion(TimeOf(6, 30, 0, 0), Zeros(fdTimeStamp, 8), ok);
  const int32_t after = DateTimeToTimeStamp(NowLocal()).Date;
  ASSERT_TRUE(ok);
  const double value = Read<double>(result);
  // The cast drops the time of day and leaves the day number, so the rest computed below must be
  // exactly 06:30 in milliseconds.
  const auto day = static_cast<int32_t>(value / kMsPerDay);
  EXPECT_TRUE(day == before || day == after);
  EXPECT_EQ(value - day * kMsPerDay, Millis(6, 30, 0, 0));
}

TEST(ConvertFieldValueTest, FromBoolean) {
  // Any non-zero value is true and becomes exactly 1 in a number, not 7 or -1. To bytes the stored
  // int16 is copied as it is, and the spare bytes are zeroed. "False" needs six bytes, so five
  // keep "Fals" and return false.
  CheckMatrix({
      {"true to string", Bool(1), Str("True", 6), true},
      {"false to string", Bool(0), Str("False", 6), true},
      {"false to a short string", Bool(0), Str("Fals", 5), false},
      {"non-zero to integer", Bool(7), Int(1), true},
      {"true to smallint", Bool(1), Small(1), true},
      {"true to word", Bool(-1), Word(1), true},
      {"true to largeint", Bool(1), Large(1), true},
      {"false to integer", Bool(0), Int(0), true},
      {"true to float", Bool(1), Float(1.0), true},
      {"true to bcd", Bool(1), BcdOfCurrency(10000, 2), true},
      {"false to bcd", Bool(0), BcdOfCurrency(0, 2), true},
      {"to bytes", Bool(1), Raw(fdBytes, std::string("\1\0\0\0", 4)), true},
      {"to date", Bool(1), Zeros(fdDate, 4), false},
  });
}

TEST(ConvertFieldValueTest, BetweenIntegerKindsNarrowingIsRefused) {
  // The value decides, not the bit pattern: -1 has the same 16 bits as 65535 and is still refused
  // as a word. 2^40 has 32 low zero bits, so cutting it to an integer would give the same zeros as
  // the refusal, and the returned flag is what tells them apart.
  CheckMatrix({
      {"smallint to integer", Small(-1), Int(-1), true},
      {"smallint to largeint", Small(-32768), Large(-32768), true},
      {"smallint to word", Small(-1), Zeros(fdWord, 2), false},
      {"word to integer", Word(65535), Int(65535), true},
      {"word to smallint", Word(40000), Zeros(fdSmallInt, 2), false},
      {"word to smallint in range", Word(300), Small(300), true},
      {"integer 70000 to smallint", Int(70000), Zeros(fdSmallInt, 2), false},
      {"integer 70000 to word", Int(70000), Zeros(fdWord, 2), false},
      {"integer to largeint", Int(std::numeric_limits<int32_t>::min()),
       Large(std::numeric_limits<int32_t>::min()), true},
      {"largeint to integer", Large(1LL << 40), Zeros(fdInteger, 4), false},
      {"largeint to integer in range", Large(-7), Int(-7), true},
      {"largeint to smallint", Large(-32769), Zeros(fdSmallInt, 2), false},
  });
}

TEST(ConvertFieldValueTest, FromIntegerKinds) {
  // BCD goes through Currency, whose largest whole number is 922337203685477; one more is refused
  // although a largeint holds it. Any non-zero number is true. Copying to bytes keeps memory
  // order, pads a wider field with zeros and returns false when bytes are lost, even if those are
  // zero, as with 1 in two bytes.
  CheckMatrix({
      {"smallint to string", Small(-5), Str("-5", 3), true},
      {"largeint to string", Large(std::numeric_limits<int64_t>::min()), Str("-9223372036854775808", 21),
       true},
      {"word to string", Word(65535), Str("65535", 6), true},
      {"integer to a short string", Int(12345), Str("12", 3), false},
      {"integer 5 to boolean", Int(5), Bool(1), true},
      {"smallint -1 to boolean", Small(-1), Bool(1), true},
      {"largeint 0 to boolean", Large(0), Bool(0), true},
      {"largeint to float", Large(1LL << 40), Float(1099511627776.0), true},
      {"word to float", Word(65535), Float(65535.0), true},
      {"integer to bcd", Int(123), BcdOfCurrency(1230000, 2), true},
      {"largeint at the currency limit", Large(922337203685477), BcdOfCurrency(9223372036854770000, 4), true},
      {"largeint beyond currency", Large(922337203685478), Zeros(fdBCD, kBcdSize), false},
      {"integer to bytes", Int(0x04030201), Raw(fdBytes, "\1\2\3\4"), true},
      {"integer to wider bytes", Int(1), Raw(fdVarBytes, std::string("\1\0\0\0\0\0", 6)), true},
      {"integer to narrower bytes", Int(1), Raw(fdBytes, std::string("\1\0", 2)), false},
      {"integer to date", Int(5), Zeros(fdDate, 4), false},
      {"integer to blob", Int(5), Zeros(fdBlob, 8), false},
  });
}

TEST(ConvertFieldValueTest, FromFloat) {
  // The fraction is cut toward zero before the range is checked, so 40000.5 fits a word as 40000
  // but no smallint. -2^63 is the lowest largeint and passes, 2^63 is one too many. A boolean
  // looks at the value before any cutting, so -0.5 is true. BCD rounds instead of cutting: -1.255
  // becomes -1.26 at two places.
  CheckMatrix({
      {"2.9 to integer", Float(2.9), Int(2), true},
      {"-2.9 to integer", Float(-2.9), Int(-2), true},
      {"1e10 to integer", Float(1e10), Zeros(fdInteger, 4), false},
      {"1e10 to largeint", Float(1e10), Large(10000000000LL), true},
      {"1e19 to largeint", Float(1e19), Zeros(fdLargeInt, 8), false},
      {"-2^63 to largeint", Float(-9223372036854775808.0), Large(std::numeric_limits<int64_t>::min()), true},
      {"2^63 to largeint", Float(9223372036854775808.0), Zeros(fdLargeInt, 8), false},
      {"NaN to integer", Float(std::nan("")), Zeros(fdInteger, 4), false},
      {"infinity to largeint", Float(HUGE_VAL), Zeros(fdLargeInt, 8), false},
      {"40000.5 to smallint", Float(40000.5), Zeros(fdSmallInt, 2), false},
      {"40000.5 to word", Float(40000.5), Word(40000), true},
      {"-0.5 to word", Float(-0.5), Word(0), true},  // truncates to 0, which a word holds
      {"to string", Float(0.1), Str("0.1", 4), true},
      {"to string exponent", Float(1e20), Str("1E20", 5), true},
      {"0 to boolean", Float(0.0), Bool(0), true},
      {"-0.5 to boolean", Float(-0.5), Bool(1), true},
      {"to bcd", Float(1.23456), BcdOfCurrency(12346, 4), true},
      {"to bcd with fewer places", Float(-1.255), BcdOfCurrency(-12600, 2), true},
      {"beyond currency to bcd", Float(1e16), Zeros(fdBCD, kBcdSize), false},
      {"NaN to bcd", Float(std::nan("")), Zeros(fdBCD, kBcdSize), false},
      {"to bytes", Float(1.5), Native<double>(fdBytes, 1.5), true},
      {"to time", Float(1.5), Zeros(fdTime, 4), false},
  });
}

TEST(ConvertFieldValueTest, FromBcd) {
  Value malformed = Raw(fdBCD, std::string(kBcdSize, '\xFF'));
  Value shortScale = Bcd("-123.45", 2);
  shortScale.scale = 3;  // the field's scale, not the record's, decides the written places
  // Integers take the part before the point, so 70000.9 gives 70000 and -2.9 gives -2, while a
  // boolean sees 0.01 as true. "-123.45" with its terminator needs eight bytes; in four, "-12" is
  // left and false returned. A record that cannot be decoded gives zeros, but to bytes a record is
  // copied unread.
  CheckMatrix({
      {"to string", Bcd("-123.45", 2), Str("-123.45", 8), true},
      {"to string with the field's scale", shortScale, Str("-123.450", 9), true},
      {"to a short string", Bcd("-123.45", 2), Str("-12", 4), false},
      {"zero to boolean", Bcd("0", 2), Bool(0), true},
      {"0.01 to boolean", Bcd("0.01", 2), Bool(1), true},
      {"to integer", Bcd("70000.9", 1), Int(70000), true},
      {"to smallint", Bcd("70000.9", 1), Zeros(fdSmallInt, 2), false},
      {"negative to integer", Bcd("-2.9", 1), Int(-2), true},
      {"to largeint", Bcd("-922337203685477", 0), Large(-922337203685477), true},
      {"to float", Bcd("1.5", 4), Float(1.5), true},
      {"malformed to integer", malformed, Zeros(fdInteger, 4), false},
      {"malformed to string", malformed, Zeros(fdString, 10), false},
      {"to bytes", Bcd("1", 0),
       Raw(fdBytes, std::string(reinterpret_cast<const char*>(Bcd("1", 0).bytes.data()), kBcdSize)), true},
      {"to date", Bcd("1", 0), Zeros(fdDate, 4), false},
  });
}

TEST(ConvertFieldValueTest, FromBytes) {
  // Bytes are taken as they lie in memory, not parsed: 1 2 3 4 is the integer 0x04030201, and the
  // bytes after it are dropped without an error. As a string they end at the first zero, so "ab"
  // followed by other bytes fits in four. A malformed BCD record is kept but returns false; an
  // empty one is accepted.
  CheckMatrix({
      {"read as integer, all four bytes kept", Raw(fdBytes, "\1\2\3\4\5\6"), Int(0x04030201), true},
      {"to a shorter string", Raw(fdBytes, "abcdef"), Raw(fdString, std::string("abc\0", 4)), false},
      {"to a shorter string, text fits", Raw(fdBytes, std::string("ab\0def", 6)),
       Raw(fdString, std::string("ab\0\0", 4)), true},
      {"to a longer string", Raw(fdBytes, "abc"), Raw(fdString, std::string("abc\0\0", 5)), true},
      {"to varbytes", Raw(fdBytes, "abc"), Raw(fdVarBytes, "abc"), true},
      {"varbytes to bytes", Raw(fdVarBytes, "abc"), Raw(fdBytes, std::string("abc\0", 4)), true},
      {"to blob", Raw(fdBytes, "abcdefgh"), Zeros(fdBlob, 8), false},
      {"to bcd, an empty record", Zeros(fdBytes, kBcdSize), Zeros(fdBCD, kBcdSize), true},
      {"to bcd, malformed", Raw(fdBytes, std::string(kBcdSize, '\xFF')),
       Raw(fdBCD, std::string(kBcdSize, '\xFF')), false},
      {"too short for the target", Raw(fdBytes, "ab"), Zeros(fdInteger, 2), false},
  });
}

TEST(ConvertFieldValueTest, BlobSameTypeAndUnknownSources) {
  // A blob source and equal types leave the bytes as they are. For BCD this means that a new scale
  // does not rescale the record: it keeps one place although the target asks for four. A source
  // whose size is below what its type needs is refused, so no bytes outside the field are read.
  CheckMatrix({
      {"blob stays", Raw(fdBlob, "\1\2\3\4\5\6\7\x8"), Raw(fdInteger, "\1\2\3\4"), true},
      {"same type stays", Int(42), Int(42), true},
      {"same type bcd keeps its places", Bcd("1.5", 1),
       Value{fdBCD, static_cast<int32_t>(kBcdSize), 4, Bcd("1.5", 1).bytes}, true},
      {"unknown source", Raw(fdNone, "\1\2\3\4"), Zeros(fdInteger, 4), false},
      {"source shorter than its type", Raw(fdInteger, "\1\2"), Zeros(fdString, 4), false},
  });
}

TEST(ConvertFieldValueTest, NegativeSizesAndNullBuffersAreRefused) {
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(ConvertFieldValue(fdInteger, -1, 0, fdString, 8, 0, buffer));
  EXPECT_FALSE(ConvertFieldValue(fdInteger, 4, 0, fdString, -1, 0, buffer));
  // The sizes are checked before anything is written, so the source is still there.
  EXPECT_EQ(buffer[0], 1);
  EXPECT_FALSE(ConvertFieldValue(fdInteger, 4, 0, fdString, 8, 0, nullptr));
  // A string of size 0 has no room even for the terminator.
  EXPECT_FALSE(ConvertFieldValue(fdString, 4, 0, fdString, 0, 0, buffer));
}

// ---- Validity tests

TEST(ValidityTest, IntegerRanges) {
  struct Case {
    const char* text;
    bool word, smallint, integer, largeint;
  };
  // The rows sit on each type's limits and one step beyond. Blanks around the number and a plus
  // sign are accepted. A point or an exponent is refused even for a whole value such as 1.0 or
  // 1e3, and a number with too many digits fails instead of wrapping.
  const Case cases[] = {
      {"0", true, true, true, true},
      {"65535", true, false, true, true},
      {"65536", false, false, true, true},
      {"-1", false, true, true, true},
      {"-32768", false, true, true, true},
      {"-32769", false, false, true, true},
      {"32767", true, true, true, true},
      {"2147483648", false, false, false, true},
      {"-2147483648", false, false, true, true},
      {"9223372036854775807", false, false, false, true},
      {"9223372036854775808", false, false, false, false},
      {"-9223372036854775808", false, false, false, true},
      {" 12 ", true, true, true, true},
      {"+12", true, true, true, true},
      {"1.0", false, false, false, false},
      {"", false, false, false, false},
      {"-", false, false, false, false},
      {"1e3", false, false, false, false},
      {"99999999999999999999999", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidWordText(c.text), c.word) << c.text;
    EXPECT_EQ(IsValidSmallIntText(c.text), c.smallint) << c.text;
    EXPECT_EQ(IsValidIntegerText(c.text), c.integer) << c.text;
    EXPECT_EQ(IsValidLargeIntText(c.text), c.largeint) << c.text;
  }
}

TEST(ValidityTest, LocalDateAndTimeTexts) {
  // Local texts are month, day, year with slashes, so 31/12/2024 fails on month 31, and the
  // canonical form with hyphens is refused. The year may have two digits. A time needs at least
  // hours and minutes.
  EXPECT_TRUE(IsValidLocalDateText("3/5/2024"));
  EXPECT_TRUE(IsValidLocalDateText("12/31/99"));
  EXPECT_FALSE(IsValidLocalDateText("31/12/2024"));
  EXPECT_FALSE(IsValidLocalDateText("2024-03-05"));
  EXPECT_TRUE(IsValidLocalTimeText("10:30 PM"));
  EXPECT_TRUE(IsValidLocalTimeText("22:30:15"));
  EXPECT_FALSE(IsValidLocalTimeText("22"));
  EXPECT_TRUE(IsValidLocalDateTimeText("3/5/2024 10:30 PM"));
  // Date and time may each stand alone, but when both are given both must be valid.
  EXPECT_TRUE(IsValidLocalDateTimeText("3/5/2024"));
  EXPECT_TRUE(IsValidLocalDateTimeText("10:30"));
  EXPECT_FALSE(IsValidLocalDateTimeText("3/5/2024 25:00"));
  EXPECT_FALSE(IsValidLocalDateTimeText(""));
}

// ---- Wrappers

TEST(ConvertWrappersTest, IntegersSignsAndBooleans) {
  EXPECT_EQ(IntToText(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(Int64ToText(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(TextToInt(" -42"), -42);
  EXPECT_EQ(ConvertErrorOf([] { TextToInt("4x"); }), "'4x' is not a valid integer value");
  EXPECT_THROW(TextToInt("2147483648"), EConvertError);
  EXPECT_EQ(FloatToLocalText(2.5), "2.5");
  EXPECT_EQ(NormalizeBoolean(0), 0);
  EXPECT_EQ(NormalizeBoolean(1), 1);
  EXPECT_EQ(NormalizeBoolean(-1), 1);
  // 256 has a zero low byte, so the whole value must be tested and not one byte of it.
  EXPECT_EQ(NormalizeBoolean(256), 1);
  EXPECT_EQ(SignOf(-0.5), -1);
  EXPECT_EQ(SignOf(0.0), 0);
  // The sign has no tolerance: the smallest value above zero is already positive.
  EXPECT_EQ(SignOf(1e-300), 1);
}

TEST(ConvertWrappersTest, RaiseConvertErrorFillsTheText) {
  // The quoted text contains percent signs of its own. They must appear unchanged, so the text may
  // be inserted into the message but not be read as a format.
  EXPECT_EQ(ConvertErrorOf([] { RaiseConvertError(kInvalidDate, "%s 50%"); }),
            "'%s 50%' is not a valid date");
}

// ---- Rounding

TEST(RoundingTest, FloatsRoundHalvesAwayFromZeroAndTruncateTowardZero) {
  struct Case {
    int decimals;
    double x, rounded, truncated;
  };
  // Decimal results are expected although the doubles are not exact: 1.005 * 100 is
  // 100.49999999999999 in binary, yet two places must give 1.01, and cutting 1.23 must not drop to
  // 1.22. 9.995 carries over to 10.0. A value as large as 1e300 has no decimals to lose and comes
  // back unchanged.
  const Case cases[] = {
      {0, 2.5, 3, 2},           {0, -2.5, -3, -2},
      {2, 1.239, 1.24, 1.23},   {2, -1.239, -1.24, -1.23},
      {2, 1.23, 1.23, 1.23},  // the binary 1.23 * 100 lies just below 123
      {2, 1.005, 1.01, 1.0},    {1, 0.05, 0.1, 0.0},
      {2, 0.004, 0.0, 0.0},     {2, 0.006, 0.01, 0.0},
      {2, 9.995, 10.0, 9.99},   {0, 0.0, 0.0, 0.0},
      {3, 1e300, 1e300, 1e300}, {25, 0.1, 0.1, 0.1},  // more than 20 decimals count as 20
      {-2, 2.7, 3, 2},                                // fewer than 0 count as 0
      {20, 1e-21, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundFloat(c.decimals, c.x), c.rounded) << c.x << " at " << c.decimals;
    EXPECT_EQ(TruncateFloat(c.decimals, c.x), c.truncated) << c.x << " at " << c.decimals;
  }
  // NaN and infinity pass through, so a special value is not turned into a number.
  EXPECT_TRUE(std::isnan(RoundFloat(2, std::nan(""))));
  EXPECT_EQ(TruncateFloat(2, HUGE_VAL), HUGE_VAL);
}

TEST(RoundingTest, PowersAndIntegerParts) {
  // The exponent comes first: 3 and 2.0 give 2 * 2 * 2 = 8.
  EXPECT_EQ(PowerOfFloat(0, 5.0L), 1.0L);
  EXPECT_EQ(PowerOfFloat(1, 5.0L), 5.0L);
  EXPECT_EQ(PowerOfFloat(3, 2.0L), 8.0L);
  EXPECT_EQ(PowerOfFloat(5, 0.0L), 0.0L);
  EXPECT_EQ(FloatIntPart(-2.7L), -2.0L);
  EXPECT_EQ(FloatIntPart(2.7L), 2.0L);
  // Power 0 gives 1, which is 10000 in ten-thousandths. Each multiplication has to be scaled back:
  // 15000 * 15000 / 10000 = 22500.
  EXPECT_EQ(PowerOfCurrency(0, 55555), 10000);
  EXPECT_EQ(PowerOfCurrency(1, 55555), 55555);
  EXPECT_EQ(PowerOfCurrency(2, 15000), 22500);  // 1.5^2
  EXPECT_EQ(PowerOfCurrency(3, 11000), 13310);  // 1.1^3
  EXPECT_EQ(PowerOfCurrency(2, 1), 0);          // 0.0001^2 rounds away
  EXPECT_EQ(PowerOfCurrency(2, -15000), 22500);
  // An overflow stops at the limit of the range instead of wrapping. The sign is kept: -10000000
  // cubed is far below the range and gives the lowest value.
  EXPECT_EQ(PowerOfCurrency(2, std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(PowerOfCurrency(3, -100000000000), std::numeric_limits<int64_t>::min());
  // The integer part is cut toward zero, so -1.5 gives -1 and not -2.
  EXPECT_EQ(CurrencyIntPart(-15000), -10000);
  EXPECT_EQ(CurrencyIntPart(9999), 0);
}

TEST(RoundingTest, Currency) {
  struct Case {
    int decimals;
    TCurrency c, rounded, truncated;
  };
  // At two places the step is 100 ten-thousandths: 12350 is 123.5 steps, rounded to 12400 and cut
  // to 12300. Negative halves go away from zero in the same way. Four places already keep
  // everything, so more change nothing, and a negative count acts like 0.
  const Case cases[] = {
      {2, 12345, 12300, 12300},    {2, 12350, 12400, 12300},
      {2, -12350, -12400, -12300}, {0, -25000, -30000, -20000},
      {0, -24999, -20000, -20000}, {0, 5000, 10000, 0},
      {4, 12345, 12345, 12345},    {5, 12345, 12345, 12345},
      {-1, 12345, 10000, 10000},   {3, 15, 20, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundCurrency(c.decimals, c.c), c.rounded) << c.c << " at " << c.decimals;
    EXPECT_EQ(TruncateCurrency(c.decimals, c.c), c.truncated) << c.c << " at " << c.decimals;
  }
  // Rounding up past the range keeps the truncated value instead of wrapping.
  const TCurrency top = std::numeric_limits<int64_t>::max();
  // The highest value is 922337203685477.5807. Rounding it to a whole number would need ...478,
  // which no longer fits, so ...477 is kept.
  EXPECT_EQ(RoundCurrency(0, top), top / 10000 * 10000);
  const TCurrency bottom = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(RoundCurrency(0, bottom), bottom / 10000 * 10000);
}

TEST(RoundingTest, ScaledInt64) {
  struct Case {
    int64_t n;
    TCurrency c;
  };
  // The last digit gives the number of decimal places and the digits before it are the number:
  // 123452 is 12345 with 2 places, hence 123.45 or 1234500. 5 is 0 with 5 places. More than four
  // places are rounded to Currency, so 19, which is 1 with 9 places, becomes 0. The sign applies
  // to the whole number.
  const Case cases[] = {
      {123452, 1234500},
      {452, 4500},
      {-123452, -1234500},
      {0, 0},
      {5, 0},
      {19, 0},
      {1234, 123},
      {10, 10000},
      {-10, -10000},
      {99999995, 1000000},                                     // 99.99999 rounds up
      {std::numeric_limits<int64_t>::min(), -92233720368548},  // -9223372036.85477580
  };
  for (const Case& c : cases) EXPECT_EQ(ScaledInt64ToCurrency(c.n), c.c) << c.n;
  // The last digit is 0, so 922337203685477580 is a whole number, and times 10000 it exceeds an
  // int64. The error is raised instead of returning a wrapped value.
  EXPECT_THROW(ScaledInt64ToCurrency(9223372036854775800), EConvertError);  // 0 places: too large
}

}  // namespace
}  // namespace vaskor
