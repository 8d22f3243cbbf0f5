// Scalar utilities: which argument wins a tie, the counter wrap, negation at the edge, the text
// comparison, the pointer-list copy and the character classes over all 256 bytes.
#include "engine/runtime/scalars.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace vaskor {
namespace {

TEST(Scalars, IntegerFormsPickTheLargerOrSmaller) {
  EXPECT_EQ(LargerInt32(-3, 2), 2);
  EXPECT_EQ(SmallerInt32(-3, 2), -3);
  EXPECT_EQ(LargerInt32(INT32_MIN, INT32_MAX), INT32_MAX);
  // The low 32 bits of INT64_MAX are all ones, which read as -1, so a form that narrowed its
  // arguments would see a tie here and return -1.
  EXPECT_EQ(LargerInt64(INT64_MAX, -1), INT64_MAX);
  EXPECT_EQ(SmallerInt64(INT64_MAX, -1), -1);
  // Read as a signed 16-bit value, 65535 would be -1 and lose against 1.
  EXPECT_EQ(LargerWord(65535, 1), 65535) << "unsigned";
  EXPECT_EQ(SmallerWord(65535, 1), 1);
  // The reverse check: read as unsigned, -1 would be 65535 and win.
  EXPECT_EQ(LargerSmallInt(-1, 1), 1) << "signed";
  EXPECT_EQ(SmallerSmallInt(-32768, 32767), -32768);
  EXPECT_EQ(LargerByte(255, 0), 255);
  EXPECT_EQ(SmallerByte(255, 0), 0);
  EXPECT_EQ(LargerCurrency(15000, -15000), 15000);
  EXPECT_EQ(SmallerCurrency(15000, -15000), -15000);
}

TEST(Scalars, FloatFormsReturnTheFirstOnATie) {
  EXPECT_EQ(LargerFloat(1.5L, 2.5L), 2.5L);
  EXPECT_EQ(SmallerFloat(1.5L, 2.5L), 1.5L);
  // -0.0 and 0.0 are equal but distinguishable by their sign.
  EXPECT_TRUE(std::signbit(LargerFloat(-0.0L, 0.0L)));
  // EXPECT_EQ can't tell the two zeros apart, so the sign bit shows which argument came back. Each
  // routine is called with both orders, because one order alone would also pass if a certain zero
  // were always preferred.
  EXPECT_FALSE(std::signbit(LargerFloat(0.0L, -0.0L)));
  EXPECT_TRUE(std::signbit(SmallerFloat(-0.0L, 0.0L)));
  EXPECT_FALSE(std::signbit(SmallerFloat(0.0L, -0.0L)));
  // Extended precision is kept.
  long double fine = 1.0L + LDBL_EPSILON;
  // `fine` is the next value above 1.0. Where long double is wider than double, a detour through
  // double would round it back to 1.0 and lose the difference.
  EXPECT_EQ(LargerFloat(1.0L, fine), fine);
}

TEST(Scalars, NextCounterValueNeverWrapsToZeroOrBelow) {
  EXPECT_EQ(NextCounterValue(INT32_MAX), 1);
  EXPECT_EQ(NextCounterValue(0), 1);
  // Only the step past INT32_MAX jumps to 1; a negative counter is simply incremented, not lifted
  // to the positive range.
  EXPECT_EQ(NextCounterValue(-5), -4);
  EXPECT_EQ(NextCounterValue(41), 42);
}

TEST(Scalars, NegateInt) {
  EXPECT_EQ(NegateInt(5), -5);
  EXPECT_EQ(NegateInt(-1), 1);
  EXPECT_EQ(NegateInt(0), 0);
  // This is the largest value that has a negative: -2147483647, one above INT32_MIN.
  EXPECT_EQ(NegateInt(INT32_MAX), -INT32_MAX);
  EXPECT_EQ(NegateInt(INT32_MIN), INT32_MIN) << "no negation exists; wraps instead of overflowing";
}

// The result is compared exactly, so it must be -1, 0 or 1 and not just some value with the right
// sign. "Zeta" against "alpha" needs the case folding: by raw bytes 'Z' (0x5A) would come before
// 'a' (0x61). When one text is a prefix of the other, the shorter one is smaller.
TEST(Scalars, CompareTextSign) {
  const struct {
    const char* left;
    const char* right;
    int expected;
  } cases[] = {
      {"", "", 0},   {"abc", "ABC", 0},    {"Abc", "abd", -1},
      {"b", "A", 1}, {"abc", "abcd", -1},  {"abcd", "abc", 1},
      {"", "a", -1}, {"Zeta", "alpha", 1}, {"\xC4pfel", "\xE4PFEL", 0},  // 1252 A-umlaut in both cases
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTextSign(c.left, c.right), c.expected) << '"' << c.left << "\" vs \"" << c.right << '"';
  }
}

TEST(Scalars, CopyPointerListCopiesCapacityAndItems) {
  int a = 1, b = 2;
  std::vector<void*> source;
  // Two items in room for at least ten. A plain vector assignment would copy the items but could
  // leave the target with its room for fifty, and the capacity check below would fail.
  source.reserve(10);
  source.push_back(&a);
  source.push_back(&b);
  std::vector<void*> target(50, nullptr);  // larger capacity and other items
  CopyPointerList(source, target);
  EXPECT_EQ(target, source);
  EXPECT_EQ(target.capacity(), source.capacity());

  std::vector<void*> empty;
  // An empty source must clear the target, which still holds two items from the copy above.
  CopyPointerList(empty, target);
  EXPECT_TRUE(target.empty());
}

TEST(Scalars, CharacterClassesOverAllBytes) {
  const std::string operators = "*+,-./:;<=>\\`";
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<uint8_t>(i);
    bool letter = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
    // The upper half of the byte range counts as letters, except 255. The expected classes are
    // worked out from the integer i, so the sign of char plays no part.
    bool identStart = letter || i == '_' || (i >= 128 && i <= 254);
    bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(IsIdentStartChar(c), identStart) << i;
    EXPECT_EQ(IsDigitChar(c), digit) << i;
    EXPECT_EQ(IsIdentChar(c), identStart || digit) << i;
    EXPECT_EQ(IsIdentExtraChar(c), i == '!' || i == '$' || i == '@') << i;
    EXPECT_EQ(IsOperatorChar(c), i != 0 && operators.find(static_cast<char>(i)) != std::string::npos) << i;
  }
  EXPECT_TRUE(IsIdentStartChar(254));
  EXPECT_FALSE(IsIdentStartChar(255));
  // Where char is signed, '\xE9' is negative; the cast turns it into 233, inside 128 to 254.
  EXPECT_TRUE(IsIdentStartChar(static_cast<uint8_t>('\xE9')));  // a char of 1252 text
}

}  // namespace
}  // namespace vaskor
