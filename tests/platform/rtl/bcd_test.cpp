// The 34-byte decimal record: its byte layout, the Currency, int64, double and text conversions,
// rounding to the record's places, and the refusal of malformed records.
#include "platform/rtl/bcd.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace vaskor {
namespace {

using Record = std::array<uint8_t, kBcdSize>;

// The fill pattern gives a test bytes that no conversion below would produce, so a byte the call
// skipped shows up. It is also what gives the array defined contents, as the declaration alone
// leaves them unset.
Record Filled(uint8_t byte) {
  Record record;
  record.fill(byte);
  return record;
}

TEST(BcdTest, CurrencyLayoutIsPrecisionSignPlacesAndRightAlignedDigits) {
  // A record full of 0xEE shows that the conversion writes all 34 bytes, the zero ones included.
  Record bcd = Filled(0xEE);
  ASSERT_TRUE(CurrencyToBcd(2, bcd.data(), -1234500));  // -123.45
  EXPECT_EQ(bcd[0], 32);
  // Byte 1 carries the sign in its top bit and the number of places in the low bits, so -123.45
  // with two places gives 0x82.
  EXPECT_EQ(bcd[1], 0x80 | 2);
  // 32 digits: 27 zeros, then 12345; digit 27 is the low nibble of byte 2 + 13.
  for (size_t i = 2; i < 15; ++i) EXPECT_EQ(bcd[i], 0) << i;
  // Two digits share a byte, high nibble first: byte 15 holds digits 26 and 27 (0 and 1), byte 16
  // holds 2 and 3, byte 17 holds 4 and 5.
  EXPECT_EQ(bcd[15], 0x01);
  EXPECT_EQ(bcd[16], 0x23);
  EXPECT_EQ(bcd[17], 0x45);
  for (size_t i = 18; i < kBcdSize; ++i) EXPECT_EQ(bcd[i], 0) << i;
}

TEST(BcdTest, CurrencyRoundTripsThroughEveryScale) {
  const TCurrency values[] = {0,
                              1,
                              -1,
                              15000,
                              -15000,
                              123456789,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min()};
  for (const TCurrency c : values) {
    // Four places is the least that keeps a Currency exact. Seventeen is the most that fits the
    // extremes: their 15 integer digits plus 17 places fill the 32 digits.
    for (int decimals = 4; decimals <= 17; ++decimals) {
      Record bcd{};
      ASSERT_TRUE(CurrencyToBcd(decimals, bcd.data(), c)) << c << " " << decimals;
      TCurrency back = 0;
      ASSERT_TRUE(TryBcdToCurrency(bcd.data(), back));
      EXPECT_EQ(back, c) << decimals;
    }
  }
}

TEST(BcdTest, FewerPlacesRoundHalvesAwayFromZero) {
  struct Case {
    TCurrency in;
    int decimals;
    TCurrency out;
  };
  // Inputs and outputs are Currency values scaled by 10000. 12350 is 1.2350, a half at two places,
  // and becomes 1.24, stored as 12400; 12345 is 1.2345 and falls to 1.23. Negative values round by
  // magnitude, so -1.2350 gives -1.24.
  const Case cases[] = {
      {12345, 2, 12300}, {12350, 2, 12400},   {-12350, 2, -12400}, {-12349, 2, -12300},
      {25000, 0, 30000}, {-25000, 0, -30000}, {4999, 0, 0},        {5000, 0, 10000},
  };
  for (const Case& c : cases) {
    Record bcd{};
    ASSERT_TRUE(CurrencyToBcd(c.decimals, bcd.data(), c.in));
    EXPECT_EQ(BcdToCurrency(bcd.data()), c.out) << c.in << " to " << c.decimals;
  }
}

TEST(BcdTest, NegativeZeroHasNoSign) {
  Record bcd{};
  ASSERT_TRUE(CurrencyToBcd(0, bcd.data(), -4000));  // -0.4 rounds to 0
  // With no places, byte 1 would still be 0x80 if the sign were taken from the input. It has to be
  // decided from the rounded digits.
  EXPECT_EQ(bcd[1], 0);
}

TEST(BcdTest, DecimalsThatLeaveNoRoomFail) {
  Record bcd = Filled(0x11);
  EXPECT_FALSE(CurrencyToBcd(33, bcd.data(), 1));
  // A refused conversion leaves a cleared record, not the old 0x11 bytes, so a caller that ignores
  // the result reads zero.
  EXPECT_EQ(bcd, Record{});
  EXPECT_FALSE(CurrencyToBcd(-1, bcd.data(), 1));
  // 30 places leave 2 integer digits: 922337203685477 has 15.
  EXPECT_FALSE(CurrencyToBcd(30, bcd.data(), std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(bcd, Record{});
  // 99 needs exactly the two integer digits that 30 places leave, which makes it the accepted
  // neighbour of the refusal above.
  EXPECT_TRUE(CurrencyToBcd(30, bcd.data(), 990000));  // 99
}

TEST(BcdTest, EmptyRecordReadsAsZero) {
  // An all-zero record has precision 0 and no digits, and still counts as a valid zero. Cleared
  // records from failed conversions depend on this.
  const Record empty{};
  EXPECT_EQ(BcdToCurrency(empty.data()), 0);
  // Starting from 5 proves that the call stores the zero itself.
  int64_t n = 5;
  EXPECT_TRUE(TryBcdToInt64(empty.data(), n));
  EXPECT_EQ(n, 0);
  std::string text;
  EXPECT_TRUE(BcdToText(empty.data(), 2, text));
  EXPECT_EQ(text, "0.00");
}

TEST(BcdTest, MalformedRecordsAreRefused) {
  Record bcd{};
  ASSERT_TRUE(CurrencyToBcd(4, bcd.data(), 15000));
  Record badPrecision = bcd;
  // The 32 bytes after the two header bytes hold 64 digits, so 65 would reach past the end of the
  // record.
  badPrecision[0] = 65;
  Record badPlaces = bcd;
  badPlaces[0] = 3;
  badPlaces[1] = 4;  // 4 places of 3 digits
  Record special = bcd;
  special[1] |= 0x40;
  Record badNibble = bcd;
  // The high nibble of byte 2 is the first digit, and 0xA is not a decimal digit.
  badNibble[2] = 0xA0;
  for (const Record* r : {&badPrecision, &badPlaces, &special, &badNibble}) {
    EXPECT_FALSE(IsValidBcd(r->data()));
    TCurrency c = 0;
    EXPECT_FALSE(TryBcdToCurrency(r->data(), c));
    // This form has no success flag, so a refused record and a real zero look the same; callers
    // that must tell them apart need the Try form.
    EXPECT_EQ(BcdToCurrency(r->data()), 0);
    int64_t n = 0;
    EXPECT_FALSE(TryBcdToInt64(r->data(), n));
    double d = 0;
    EXPECT_FALSE(TryBcdToDouble(r->data(), d));
    std::string text;
    EXPECT_FALSE(BcdToText(r->data(), 2, text));
    bool zero = false;
    EXPECT_FALSE(BcdIsZero(r->data(), zero));
  }
  // The record the four copies were made from is itself valid, so each refusal above comes from
  // the one change made to that copy.
  EXPECT_TRUE(IsValidBcd(bcd.data()));
}

TEST(BcdTest, HandWrittenRecordOfFullPrecision) {
  // 64 digits "1234...": 63 integer digits and 1 place is far beyond int64 and Currency.
  Record bcd{};
  bcd[0] = 64;
  bcd[1] = 1;
  // Every byte contributes the digits 1 and 2, so the value reads 1212...121.2. As text that is 63
  // integer digits, the point and one place: 65 characters ending in "21.2".
  for (size_t i = 2; i < kBcdSize; ++i) bcd[i] = 0x12;
  ASSERT_TRUE(IsValidBcd(bcd.data()));
  TCurrency c = 0;
  EXPECT_FALSE(TryBcdToCurrency(bcd.data(), c));
  int64_t n = 0;
  EXPECT_FALSE(TryBcdToInt64(bcd.data(), n));
  double d = 0;
  ASSERT_TRUE(TryBcdToDouble(bcd.data(), d));
  // The quotient is compared with 1 because at a size of 1e62 a fixed absolute tolerance would
  // mean nothing.
  EXPECT_NEAR(d / 1.2121212121212121e62, 1.0, 1e-12);
  std::string text;
  ASSERT_TRUE(BcdToText(bcd.data(), 1, text));
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.substr(text.size() - 4), "21.2");
}

TEST(BcdTest, CurrencyRangeEdges) {
  Record bcd{};
  ASSERT_TRUE(TextToBcd("922337203685477.5807", 4, bcd.data()));
  EXPECT_EQ(BcdToCurrency(bcd.data()), std::numeric_limits<int64_t>::max());
  // One unit above the largest Currency. The same digits are accepted below with a minus sign,
  // since the negative range of int64 reaches one further, so the range check has to know the
  // sign.
  ASSERT_TRUE(TextToBcd("922337203685477.5808", 4, bcd.data()));
  TCurrency c = 0;
  EXPECT_FALSE(TryBcdToCurrency(bcd.data(), c));
  ASSERT_TRUE(TextToBcd("-922337203685477.5808", 4, bcd.data()));
  ASSERT_TRUE(TryBcdToCurrency(bcd.data(), c));
  EXPECT_EQ(c, std::numeric_limits<int64_t>::min());
  // More than four places: rounded into Currency.
  ASSERT_TRUE(TextToBcd("1.23455", 5, bcd.data()));
  // 1.23455 is a half at four places and goes away from zero to 1.2346, stored as 12346.
  EXPECT_EQ(BcdToCurrency(bcd.data()), 12346);
}

TEST(BcdTest, Int64ConversionsTruncateAndCheckRange) {
  Record bcd{};
  ASSERT_TRUE(Int64ToBcd(std::numeric_limits<int64_t>::min(), 0, bcd.data()));
  int64_t n = 0;
  ASSERT_TRUE(TryBcdToInt64(bcd.data(), n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(Int64ToBcd(-42, 3, bcd.data()));
  std::string text;
  ASSERT_TRUE(BcdToText(bcd.data(), 3, text));
  EXPECT_EQ(text, "-42.000");
  ASSERT_TRUE(TextToBcd("-2.9", 1, bcd.data()));
  ASSERT_TRUE(TryBcdToInt64(bcd.data(), n));
  EXPECT_EQ(n, -2);  // toward zero
  // This is 2^63, one more than int64 can hold.
  ASSERT_TRUE(TextToBcd("9223372036854775808", 0, bcd.data()));
  EXPECT_FALSE(TryBcdToInt64(bcd.data(), n));
  EXPECT_FALSE(Int64ToBcd(1, 32, bcd.data()));  // no integer digit left
}

TEST(BcdTest, DoubleConversions) {
  Record bcd{};
  ASSERT_TRUE(DoubleToBcd(-0.1, 4, bcd.data()));
  double d = 0;
  ASSERT_TRUE(TryBcdToDouble(bcd.data(), d));
  // Equality is exact on purpose: the digits 1000 with four places must come back as the very
  // double that the literal -0.1 stands for.
  EXPECT_EQ(d, -0.1);
  EXPECT_EQ(BcdToCurrency(bcd.data()), -1000);
  // 1e31 has 32 digits and just fits with no places; 1e33 has 34.
  ASSERT_TRUE(DoubleToBcd(1e31, 0, bcd.data()));
  EXPECT_FALSE(DoubleToBcd(1e33, 0, bcd.data()));
  EXPECT_EQ(bcd, Record{});
  EXPECT_FALSE(DoubleToBcd(std::nan(""), 2, bcd.data()));
  EXPECT_FALSE(DoubleToBcd(HUGE_VAL, 2, bcd.data()));
}

TEST(BcdTest, TextTable) {
  const std::string nines32(32, '9');
  const std::string placed = nines32.substr(1) + ".9";  // 31 integer digits and a place
  struct Case {
    std::string in;
    int decimals;
    const char* out;  // nullptr: refused
  };
  // Rounding works on the decimal text. " -1.005 " gives -1.01, while the nearest double to 1.005
  // lies slightly below it and would give -1.00. The c_str() pointers stay valid because both
  // strings outlive the table.
  const Case cases[] = {
      {"0", 0, "0"},
      {"1.5", 2, "1.50"},
      {" -1.005 ", 2, "-1.01"},
      {"+.5", 0, "1"},
      {"0.004", 2, "0.00"},
      {"-0.004", 2, "0.00"},
      {"5.", 1, "5.0"},
      {"000123.4500", 4, "123.4500"},
      {nines32, 0, nines32.c_str()},
      {nines32 + "9", 0, nullptr},   // 33 digits
      {nines32 + ".5", 0, nullptr},  // rounds up to 33 digits
      {placed, 1, placed.c_str()},
      {nines32 + ".9", 1, nullptr},
      {"1,5", 1, nullptr},
      {"1e3", 0, nullptr},
      {"", 0, nullptr},
      {"-", 0, nullptr},
      {".", 0, nullptr},
      {"1.2.3", 0, nullptr},
  };
  for (const Case& c : cases) {
    Record bcd = Filled(0x55);
    const bool ok = TextToBcd(c.in, c.decimals, bcd.data());
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(bcd, Record{}) << c.in;
      continue;
    }
    ASSERT_TRUE(ok) << c.in;
    std::string text;
    ASSERT_TRUE(BcdToText(bcd.data(), c.decimals, text));
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(BcdTest, TextWithOtherPlacesThanTheRecord) {
  Record bcd{};
  ASSERT_TRUE(TextToBcd("-2.345", 3, bcd.data()));
  std::string text;
  ASSERT_TRUE(BcdToText(bcd.data(), 1, text));
  EXPECT_EQ(text, "-2.3");
  // The stored -2.345 is rounded for display: one place gives -2.3, two places hit a half and give
  // -2.35, and five places append zeros. The record itself is unchanged between calls.
  ASSERT_TRUE(BcdToText(bcd.data(), 2, text));
  EXPECT_EQ(text, "-2.35");
  ASSERT_TRUE(BcdToText(bcd.data(), 5, text));
  EXPECT_EQ(text, "-2.34500");
  ASSERT_TRUE(BcdToText(bcd.data(), 0, text));
  EXPECT_EQ(text, "-2");
  EXPECT_FALSE(BcdToText(bcd.data(), 65, text));
}

TEST(BcdTest, ZeroTest) {
  Record bcd{};
  bool zero = false;
  ASSERT_TRUE(BcdIsZero(bcd.data(), zero));
  EXPECT_TRUE(zero);
  // Just the last stored digit is nonzero here, so a check that stopped early would wrongly report
  // zero.
  ASSERT_TRUE(TextToBcd("0.0001", 4, bcd.data()));
  ASSERT_TRUE(BcdIsZero(bcd.data(), zero));
  EXPECT_FALSE(zero);
}

}  // namespace
}  // namespace vaskor
