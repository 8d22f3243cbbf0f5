// Tests of the size rules of the field types, the validity of default, minimum and maximum texts and the
// key bytes of field values.
#include "engine/runtime/fieldsize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/keys.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// The sizes are checked together because they differ in what they depend on. A string of 20 takes
// 20 + 1 bytes and a wide one 2 * 20 + 1 = 41. A BCD value occupies 34 bytes in the record but
// only 8 in a key, where it becomes an encoded 64-bit number.
TEST(FieldSize, PhysicalKeyAndDefaultSizes) {
  struct Case {
    TFieldDataType type;
    TFieldSubType subType;
    uint16_t size;
    uint16_t physical;
    uint16_t key;
    uint16_t defaultSize;
  };
  const Case cases[] = {
      {fdString, fsNone, 20, 21, 21, 513}, {fdString, fsWideChar, 20, 41, 41, 256},
      {fdString, fsGuid, 38, 39, 39, 39},  {fdString, fsFixedChar, 1, 2, 2, 513},
      {fdDate, fsNone, 0, 4, 4, 4},        {fdBlob, fsMemo, 0, 8, 8, 513},
      {fdBoolean, fsNone, 0, 2, 2, 2},     {fdSmallInt, fsNone, 0, 2, 2, 2},
      {fdInteger, fsAutoInc, 0, 4, 4, 4},  {fdFloat, fsMoney, 0, 8, 8, 8},
      {fdBCD, fsNone, 0, 34, 8, 34},       {fdBytes, fsNone, 20, 20, 20, 513},
      {fdTime, fsNone, 0, 4, 4, 4},        {fdTimeStamp, fsNone, 0, 8, 8, 8},
      {fdWord, fsNone, 0, 2, 2, 2},        {fdVarBytes, fsNone, 7, 7, 7, 513},
      {fdLargeInt, fsNone, 0, 8, 8, 8},    {13, fsNone, 5, 5, 5, 0},  // unknown types keep the declared size
  };
  for (const Case& c : cases) {
    TFieldDescriptor d;
    d.DataType = c.type;
    d.SubType = c.subType;
    d.Size = c.size;
    // Fills in PhysicalSize from type, subtype and declared size; the key size is asked for
    // afterwards, in the same order as in Key below.
    CalcPhysicalFieldSize(d);
    EXPECT_EQ(d.PhysicalSize, c.physical) << int{c.type} << "/" << int{c.subType};
    EXPECT_EQ(FieldDataSize(d), c.key) << int{c.type};
    // The declared size is no argument here: plain strings of 20 and fixed ones of 1 both give
    // 513.
    EXPECT_EQ(DefaultFieldSize(c.type, c.subType), c.defaultSize) << int{c.type};
  }
}

// In 16 bits, 65535 + 1 would wrap to 0 and 2 * 40000 + 1 = 80001 to 14465. 32767 wide characters
// need exactly 65535 bytes, the largest size that fits, and 32766 need 65533, which shows that the
// limit leaves smaller sizes alone.
TEST(FieldSize, HugeDeclaredSizesSaturateInsteadOfWrapping) {
  EXPECT_EQ(PhysicalFieldSize(fdString, fsNone, 65535), 65535);
  EXPECT_EQ(PhysicalFieldSize(fdString, fsWideChar, 40000), 65535);
  EXPECT_EQ(PhysicalFieldSize(fdString, fsWideChar, 32767), 65535);
  EXPECT_EQ(PhysicalFieldSize(fdString, fsWideChar, 32766), 65533);
}

TEST(FieldSize, PhysicalDecimalsCopyTheDecimals) {
  TFieldDescriptor d;
  d.DataType = fdBCD;
  d.Decimals = 4;
  SetPhysicalDecimals(d);
  EXPECT_EQ(d.PhysicalDecimals, 4);
}

TEST(FieldSize, ValueTexts) {
  struct Case {
    TFieldDataType type;
    const char* text;
    bool valid;
  };
  // The number types are tried at or just beyond their limits, and the dates with a leap day that
  // exists in 2024 but not in 2023. The keywords depend on the type: a time stamp accepts all
  // three, while a date refuses CURRENT_TIME.
  const Case cases[] = {
      {fdString, "anything at all", true},
      {fdBytes, "x", true},
      {fdVarBytes, "x", true},
      {fdDate, "CURRENT_DATE", true},
      {fdDate, "current_Date", true},
      {fdDate, "2024-02-29", true},
      {fdDate, "2023-02-29", false},
      {fdDate, "CURRENT_TIME", false},
      {fdBlob, "x", false},
      {fdBoolean, "true", true},
      {fdBoolean, "yes", false},
      {fdSmallInt, "-32768", true},
      {fdSmallInt, "32768", false},
      {fdInteger, "2147483647", true},
      {fdInteger, "2147483648", false},
      {fdFloat, "1.5E3", true},
      {fdFloat, "1.5.3", false},
      {fdBCD, "12.5", true},
      {fdBCD, "abc", false},
      {fdWord, "65535", true},
      {fdWord, "-1", false},
      {fdLargeInt, "-9223372036854775808", true},
      {fdLargeInt, "9223372036854775808", false},
      {fdTime, "CURRENT_TIME", true},
      {fdTime, "13:45", true},
      {fdTime, "25:00", false},
      {fdTimeStamp, "CURRENT_TIMESTAMP", true},
      {fdTimeStamp, "current_date", true},
      {fdTimeStamp, "CURRENT_TIME", true},
      {fdTimeStamp, "2024-01-31", true},
      {fdTimeStamp, "08:30", true},
      {fdTimeStamp, "2024-01-31 08:30", true},
      {fdTimeStamp, "not a time", false},
      {13, "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidFieldValueText(c.text, c.type), c.valid) << int{c.type} << " '" << c.text << "'";
  }
  // The loop includes numbers that are no known type, and fdBlob, which refuses the text "x" above
  // but accepts an empty one.
  for (TFieldDataType type = 0; type < 20; ++type) {
    EXPECT_TRUE(IsValidFieldValueText("", type)) << "an empty text suits type " << int{type};
  }
}

// The key bytes after the null byte of a value of the field.
class FieldKey : public ::testing::Test {
 protected:
  // Runs one value through FieldValueToKey and returns only its key data. The value is given as
  // the record's bytes, and may be shorter than the field.
  std::vector<uint8_t> Key(TFieldDataType type, const std::vector<uint8_t>& value, TFieldSubType sub = fsNone,
                           uint16_t size = 0, bool upper = false) {
    TFieldDescriptor d;
    d.DataType = type;
    d.SubType = sub;
    d.Size = size;
    CalcPhysicalFieldSize(d);
    std::vector<uint8_t> padded(value);
    // Brings the value to the field's physical size, with zeros behind a short one, so the encoder
    // has a full slot to read.
    padded.resize(d.PhysicalSize, 0);
    // One null byte, the key data and one guard byte: 6 bytes for an integer. The fill of 0xEE
    // shows both a write into the guard and key bytes that were left unwritten.
    std::vector<uint8_t> key(1 + FieldDataSize(d) + 1, 0xEE);
    key[0] = 1;
    FieldValueToKey(d, padded.data(), key.data(), 0, upper);
    EXPECT_EQ(key[0], 1) << "the null byte is the caller's";
    EXPECT_EQ(key.back(), 0xEE) << "nothing past the field's key data";
    return std::vector<uint8_t>(key.begin() + 1, key.end() - 1);
  }
  static std::vector<uint8_t> Int32(int32_t v) {
    std::vector<uint8_t> b(4);
    PutInt32LE(b.data(), v);
    return b;
  }
  static std::vector<uint8_t> Double(double v) {
    std::vector<uint8_t> b(8);
    PutDoubleLE(b.data(), v);
    return b;
  }
};

TEST_F(FieldKey, NumbersUseTheOrderPreservingEncoders) {
  for (TFieldDataType type : {fdInteger, fdDate, fdTime}) {
    const std::vector<uint8_t> minusOne = Key(type, Int32(-1));
    const std::vector<uint8_t> zero = Key(type, Int32(0));
    // Vectors of bytes compare from the first byte on, as unsigned values. The stored bytes of -1
    // are all 0xFF and would sort after those of 0, so this holds only if the encoder changes
    // them.
    EXPECT_LT(minusOne, zero) << int{type};
    std::vector<uint8_t> expected(4);
    EncodeIntegerKey(-1, expected.data());
    EXPECT_EQ(minusOne, expected);
  }
  for (TFieldDataType type : {fdFloat, fdTimeStamp}) {
    EXPECT_LT(Key(type, Double(-2.5)), Key(type, Double(0.25))) << int{type};
  }
  std::vector<uint8_t> small(2);
  PutInt16LE(small.data(), -5);
  std::vector<uint8_t> expected(2);
  EncodeSmallIntKey(-5, expected.data());
  EXPECT_EQ(Key(fdSmallInt, small), expected);
  // 40000 is beyond the signed 16-bit range, so a word treated as a small integer would turn
  // negative.
  PutUInt16LE(small.data(), 40000);
  EncodeWordKey(40000, expected.data());
  EXPECT_EQ(Key(fdWord, small), expected);
  // The record holds the low byte first and the key the high byte first, so that false sorts
  // before true.
  EXPECT_EQ(Key(fdBoolean, {1, 0}), (std::vector<uint8_t>{0, 1}));

  std::vector<uint8_t> large(8);
  PutInt64LE(large.data(), -7);
  std::vector<uint8_t> expected8(8);
  EncodeInt64Key(-7, expected8.data());
  EXPECT_EQ(Key(fdLargeInt, large), expected8);
}

TEST_F(FieldKey, BcdBecomesACountOfTenThousandths) {
  std::vector<uint8_t> bcd(kBcdSize);
  ASSERT_TRUE(CurrencyToBcd(2, bcd.data(), 15000));  // 1.5
  std::vector<uint8_t> expected(8);
  // 1.5 is 15000 ten-thousandths, and the key is that count encoded as a 64-bit integer.
  EncodeInt64KeyValue(15000, 0, expected.data());
  EXPECT_EQ(Key(fdBCD, bcd), expected);
  ASSERT_TRUE(CurrencyToBcd(2, bcd.data(), -15000));
  EXPECT_LT(Key(fdBCD, bcd), expected);
}

TEST_F(FieldKey, StringIsCopiedToItsTerminatorAndUpperCased) {
  // The slot has 5 + 1 bytes. What follows the terminator is left out and zeros take its place, so
  // equal texts give equal keys whatever was left behind them in the record.
  EXPECT_EQ(Key(fdString, {'a', 'b', 0, 'z', 'z'}, fsNone, 5), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0}));
  EXPECT_EQ(Key(fdString, {'a', 'b', 'c'}, fsNone, 5, true), (std::vector<uint8_t>{'A', 'B', 'C', 0, 0, 0}));
  // A text that fills its whole slot without a terminator is copied within the slot only.
  EXPECT_EQ(Key(fdString, {'a', 'b', 'c', 'd'}, fsNone, 3, true), (std::vector<uint8_t>{'A', 'B', 'C', 'D'}));
}

TEST_F(FieldKey, WideStringIsCopiedToItsTwoByteTerminator) {
  // "A€b" in UTF-16LE: the zero high bytes of ASCII characters do not end the text.
  const std::vector<uint8_t> value = {'A', 0, 0xAC, 0x20, 'b', 0, 0, 0, 'x', 0};
  // The slot is 2 * 5 + 1 = 11 bytes. The copy stops at the first character whose two bytes are
  // both zero, so the 'x' after it does not appear.
  EXPECT_EQ(Key(fdString, value, fsWideChar, 5),
            (std::vector<uint8_t>{'A', 0, 0xAC, 0x20, 'b', 0, 0, 0, 0, 0, 0}));
  // Upper-casing works on whole characters: 'b' becomes 'B', and the two bytes of the euro sign
  // stay as they are.
  EXPECT_EQ(Key(fdString, value, fsWideChar, 5, true),
            (std::vector<uint8_t>{'A', 0, 0xAC, 0x20, 'B', 0, 0, 0, 0, 0, 0}));
}

TEST_F(FieldKey, OtherTypesCopyTheirBytes) {
  // The leading zero is data here and does not end the copy, as it would in a string.
  EXPECT_EQ(Key(fdBytes, {0, 1, 2}, fsNone, 3), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(Key(fdBlob, {1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace vaskor
