// Index key encoders and comparisons: exact encodings, byte order equal to value order, locale
// comparison of characters and texts, case mapping, multi-byte stepping and the page counters.
#include "engine/runtime/keys.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

using TBytes = std::vector<uint8_t>;

// Filling the key with 0xCC first makes any byte the encoder leaves unwritten show up as a
// mismatch. The encoder gets only a raw pointer, so `size` must be no smaller than what it writes.
template <typename T, typename Encode>
TBytes Encoded(T value, size_t size, Encode encode) {
  TBytes key(size, 0xCC);
  encode(value, key.data());
  return key;
}

TBytes IntegerKey(int32_t v) {
  return Encoded(v, 4, EncodeIntegerKey);
}
TBytes SmallIntKey(int16_t v) {
  return Encoded(v, 2, EncodeSmallIntKey);
}
TBytes WordKey(uint16_t v) {
  return Encoded(v, 2, EncodeWordKey);
}
TBytes Int64Key(int64_t v) {
  return Encoded(v, 8, EncodeInt64Key);
}
TBytes DoubleKey(double v) {
  return Encoded(v, 8, EncodeDoubleKey);
}

TEST(KeyEncoding, ExactBytes) {
  struct {
    TBytes Key;
    TBytes Expected;
  } cases[] = {
      {IntegerKey(0), {0x80, 0, 0, 0}},
      {IntegerKey(1), {0x80, 0, 0, 1}},
      {IntegerKey(-1), {0x7F, 0xFF, 0xFF, 0xFF}},
      {IntegerKey(0x12345678), {0x92, 0x34, 0x56, 0x78}},
      {IntegerKey(std::numeric_limits<int32_t>::min()), {0, 0, 0, 0}},
      {IntegerKey(std::numeric_limits<int32_t>::max()), {0xFF, 0xFF, 0xFF, 0xFF}},
      {SmallIntKey(-1), {0x7F, 0xFF}},
      {SmallIntKey(0x1234), {0x92, 0x34}},
      {SmallIntKey(-32768), {0, 0}},
      {WordKey(1), {0, 1}},
      {WordKey(0xABCD), {0xAB, 0xCD}},
      {Int64Key(0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Int64Key(-1), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Int64Key(0x0102030405060708), {0x81, 2, 3, 4, 5, 6, 7, 8}},
      {DoubleKey(1.0), {0xBF, 0xF0, 0, 0, 0, 0, 0, 0}},
      {DoubleKey(-1.0), {0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {DoubleKey(0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {DoubleKey(-0.0), {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {DoubleKey(std::numeric_limits<double>::quiet_NaN()), {0x80, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].Key, cases[i].Expected) << "case " << i;
}

// The low half is passed first and the high half second. In 0x7FFFFFFF80000000 the low half is
// negative as an int32_t, so joining the halves with sign extension would spoil the high half.
// Only the high half has its sign bit flipped, which gives the key FF FF FF FF 80 00 00 00.
TEST(KeyEncoding, Int64FromHalvesMatchesInt64) {
  for (int64_t value : {int64_t{0}, int64_t{-1}, int64_t{1} << 32, -(int64_t{1} << 32),
                        int64_t{0x7FFFFFFF80000000}, std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max(), int64_t{-123456789012345}}) {
    TBytes halves(8);
    // Splitting the unsigned bits keeps the right shift from dragging copies of the sign into the
    // high half.
    auto bits = static_cast<uint64_t>(value);
    EncodeInt64KeyValue(static_cast<int32_t>(static_cast<uint32_t>(bits)), static_cast<int32_t>(bits >> 32),
                        halves.data());
    EXPECT_EQ(halves, Int64Key(value)) << value;
  }
}

// Encodes every pair of the values (given in ascending order) and checks that byte order, ascending
// and descending, equals value order.
template <typename T>
void ExpectOrderPreserved(const std::vector<T>& ascending, TBytes (*encode)(T)) {
  // Running over all ordered pairs, with i == j included, covers equality and both operand orders.
  // The expected value comes from `<` on the values alone, and CompareMemory has to return exactly
  // -1, 0 or 1, not just the right sign.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      TBytes a = encode(ascending[i]);
      TBytes b = encode(ascending[j]);
      int expected = ascending[i] < ascending[j] ? -1 : ascending[j] < ascending[i] ? 1 : 0;
      EXPECT_EQ(CompareMemory(a.data(), b.data(), a.size(), false), expected) << i << " " << j;
      EXPECT_EQ(CompareMemory(a.data(), b.data(), a.size(), true), -expected) << i << " " << j;
    }
  }
}

TEST(KeyEncoding, ByteOrderIsValueOrder) {
  using I32 = std::numeric_limits<int32_t>;
  // The values sit on byte boundaries, where a wrong byte order shows. 255 encodes as 80 00 00 FF
  // and 256 as 80 00 01 00; stored low byte first, 256 would sort before 255. -1 (7F FF FF FF) and
  // 0 (80 00 00 00) check the flipped sign bit.
  ExpectOrderPreserved<int32_t>({I32::min(), I32::min() + 1, -65536, -256, -255, -1, 0, 1, 127, 128, 255, 256,
                                 65535, 16777216, I32::max() - 1, I32::max()},
                                IntegerKey);
  ExpectOrderPreserved<int16_t>({-32768, -32767, -256, -1, 0, 1, 255, 256, 32767}, SmallIntKey);
  // 32767 and 32768 straddle the top bit. Flipping it, as the signed encoders do, would turn 32768
  // into 00 00 and sort it first.
  ExpectOrderPreserved<uint16_t>({0, 1, 255, 256, 32767, 32768, 65535}, WordKey);
  using I64 = std::numeric_limits<int64_t>;
  // The neighbours of ±2^32 check that the high half outweighs the low one: -(2^32) - 1 encodes as
  // 7FFFFFFE FFFFFFFF and must come before -(2^32), which is 7FFFFFFF 00000000.
  ExpectOrderPreserved<int64_t>({I64::min(), I64::min() + 1, -(int64_t{1} << 32) - 1, -(int64_t{1} << 32), -1,
                                 0, 1, int64_t{1} << 32, (int64_t{1} << 32) + 1, I64::max()},
                                Int64Key);
  using D = std::numeric_limits<double>;
  // The closest neighbours differ in the last bit only: 1.0 ends in 00 and 1.0000000000000002 in
  // 01. Around zero, the smallest negative value encodes as 7F FF ... FE, zero as 80 00 ... 00 and
  // the smallest positive one as 80 00 ... 01.
  ExpectOrderPreserved<double>(
      {-D::infinity(), -D::max(), -1e300, -2.0, -1.0, -0.5, -D::min(), -D::denorm_min(), 0.0, D::denorm_min(),
       D::min(), 0.5, 1.0, 1.0000000000000002, 2.0, 1e300, D::max(), D::infinity()},
      DoubleKey);
}

// Negative zero needs its own handling. Inverting its bits (0x8000000000000000) like those of
// other negatives would give 7F FF ... FF, and an index would then hold two different keys for
// equal values.
TEST(KeyEncoding, NegativeZeroEqualsZero) {
  TBytes zero = DoubleKey(0.0);
  TBytes negativeZero = DoubleKey(-0.0);
  EXPECT_EQ(CompareMemory(zero.data(), negativeZero.data(), 8, false), 0);
  // Inversion reverses the order of magnitudes among negatives: -1.0 starts with 40 0F and -0.5
  // with 40 1F, so -1.0 sorts first.
  TBytes minusHalf = DoubleKey(-0.5);
  TBytes minusOne = DoubleKey(-1.0);
  EXPECT_EQ(CompareMemory(minusOne.data(), minusHalf.data(), 8, false), -1);
  EXPECT_EQ(CompareMemory(minusHalf.data(), negativeZero.data(), 8, false), -1);
}

TEST(CompareMemory, UnsignedBytesLengthsAndMissingOperands) {
  const uint8_t a[] = {1, 2, 0x80};
  const uint8_t b[] = {1, 2, 0x7F};
  // A count of zero compares nothing, so two present operands are equal whatever they hold.
  EXPECT_EQ(CompareMemory(a, b, 0, false), 0);
  EXPECT_EQ(CompareMemory(a, b, 2, false), 0);
  EXPECT_EQ(CompareMemory(a, b, 3, false), 1);  // bytes are unsigned
  EXPECT_EQ(CompareMemory(b, a, 3, false), -1);
  EXPECT_EQ(CompareMemory(a, b, 3, true), -1);
  // A missing left operand gives 1 whatever the right one holds.
  EXPECT_EQ(CompareMemory(nullptr, b, 3, false), 1);
  // The descending flag does not turn this result round, unlike the result of a real comparison.
  EXPECT_EQ(CompareMemory(nullptr, b, 3, true), 1);
  // The check for a missing left operand comes before both the count and the right operand, so two
  // missing operands are not reported as equal.
  EXPECT_EQ(CompareMemory(nullptr, nullptr, 0, false), 1);
  // A missing right operand does not crash.
  EXPECT_EQ(CompareMemory(a, nullptr, 3, false), -1);
}

// A 16-bit count would wrap 65,536 to 0 and 70,000 to 4,464 and miss the difference at the end.
TEST(CompareMemory, CountsBeyondSixteenBits) {
  for (size_t size : {size_t{65535}, size_t{65536}, size_t{70000}}) {
    std::vector<uint8_t> left(size, 0x41);
    std::vector<uint8_t> right = left;
    // The buffers differ in the last byte alone, so a comparison that stops even one byte early
    // would return 0.
    right.back() = 0x42;
    EXPECT_EQ(CompareMemory(left.data(), right.data(), size, false), -1) << size;
    EXPECT_EQ(CompareMemory(right.data(), left.data(), size, false), 1) << size;
  }
}

// Under 0x0409 'a' sorts before 'B', although its byte value is higher (0x61 against 0x42).
// Accents do not count there, so 0xE9 equals 'e', but case does: 0xC9 comes after 'e' just as 'A'
// comes after 'a'. Case is weaker than the letter itself, since 'B' still sorts before 'c'.
TEST(CompareCharByLocale, BytesForLocaleZeroAndCollationOtherwise) {
  struct {
    uint32_t Locale;
    uint8_t A;
    uint8_t B;
    int Expected;
  } cases[] = {
      {0, 'B', 'a', -1},
      {0, 'a', 'a', 0},
      {0, 0xE9, 'e', 1},
      {0x0409, 'a', 'B', -1},
      {0x0409, 'B', 'c', -1},
      {0x0409, 'a', 'A', -1},
      {0x0409, 0xE9, 'e', 0},
      {0x0409, 0xC9, 'e', 1},
      {0x0409, '-', 'a', -1},
      {0x0419, 0xE0, 0xE1, -1},
      {0x0419, 0xC0, 0xE1, -1},
      // An unsupported locale falls back to bytes.
      {0x9999, 'a', 'B', 1},
      {0x9999, 'a', 'a', 0},
  };
  for (const auto& c : cases) {
    // The cast to int makes the message show a number; a uint8_t would be streamed as a raw
    // character.
    EXPECT_EQ(CompareCharByLocale(c.Locale, c.A, c.B), c.Expected) << std::hex << c.Locale << " " << int(c.A);
    // The pair function has to agree with CompareCharByLocale on every row, the fallback for an
    // unsupported locale included.
    EXPECT_EQ(CompareCharPair(c.Locale, c.A, c.B), c.Expected);
    EXPECT_EQ(CompareCharByLocale(c.Locale, c.B, c.A), -c.Expected);
  }
}

// A limit of 0 means no limit. Any other limit counts from the start of both texts, so "abcd" and
// "abce" are equal at 3, and a limit beyond the end, such as 5 for "ab", still stops at the
// terminating zero. Locales 0x0407 and 0x10407 differ only in the high part of the id yet order
// the same pair differently, so the id must reach the collator whole.
TEST(CompareLocaleStrings, Cases) {
  struct {
    uint32_t Locale;
    const char* Left;
    const char* Right;
    size_t Limit;
    bool CaseInsensitive;
    int Expected;
  } cases[] = {
      // ANSI Standard: bytes, the terminating zero included.
      {0, "ab", "abc", 0, false, -1},
      {0, "abc", "ab", 0, false, 1},
      {0, "abc", "abc", 0, false, 0},
      {0, "", "", 0, false, 0},
      {0, "B", "a", 0, false, -1},
      {0, "\xE9", "f", 0, false, 1},
      {0, "ABC", "abc", 0, true, 0},
      {0, "B", "a", 0, true, 1},
      {0, "\xE9t\xE9", "\xC9T\xC9", 0, true, 0},
      {0, "[", "a", 0, true, 1},  // upper-cased 'A' sorts before '['
      {0, "ab", "abc", 5, false, -1},
      {0, "ab", "ab", 5, false, 0},
      {0, "abcd", "abce", 3, false, 0},
      // Other locales through the collator.
      {0x0409, "a", "B", 0, false, -1},
      {0x0409, "abc", "ABC", 0, false, -1},
      {0x0409, "ABC", "abc", 0, true, 0},
      {0x0409, "ab", "abc", 0, false, -1},
      {0x0409, "ab", "abc", 5, false, -1},
      {0x10407, "M\xFCller", "Mueller", 0, false, 0},
      {0x0407, "M\xFCller", "Mueller", 0, false, 1},
      {0x0419, "\xCF\xD0\xC8", "\xEF\xF0\xE8", 0, true, 0},
      // An unsupported locale compares as ANSI Standard.
      {0x9999, "B", "a", 0, false, -1},
      {0x9999, "ABC", "abc", 0, true, 0},
      // Missing texts compare as empty ones.
      {0, nullptr, "a", 0, false, -1},
      {0x0409, "a", nullptr, 0, false, 1},
      {0, nullptr, nullptr, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Locale << " '" << (c.Left ? c.Left : "(null)") << "' '"
                                    << (c.Right ? c.Right : "(null)") << "' " << c.Limit);
    EXPECT_EQ(CompareLocaleStrings(c.Locale, c.Left, c.Right, c.Limit, c.CaseInsensitive), c.Expected);
    // Swapping the texts must negate the result, which also exercises each missing text on the
    // other side.
    EXPECT_EQ(CompareLocaleStrings(c.Locale, c.Right, c.Left, c.Limit, c.CaseInsensitive), -c.Expected);
  }
}

TEST(CompareLocaleStrings, LimitOfTwoMakesEqualUnderEveryLocale) {
  std::vector<uint32_t> locales = {0, 0x9999};
  // Taking the ids from SupportedLocales() brings a newly added locale under this test without an
  // edit here.
  for (const TLocaleInfo& info : SupportedLocales()) locales.push_back(info.Id);
  for (uint32_t locale : locales) {
    for (bool caseInsensitive : {false, true}) {
      EXPECT_EQ(CompareLocaleStrings(locale, "abX", "abY", 2, caseInsensitive), 0) << std::hex << locale;
    }
  }
}

// A limited comparison must not read past the limit when the text has no zero byte within it.
TEST(CompareLocaleStrings, LimitBoundsTheRead) {
  // Neither array has a terminating zero, so code that measured the text first, as strlen does,
  // would run off its end.
  const char left[3] = {'a', 'b', 'c'};
  const char right[3] = {'a', 'b', 'd'};
  EXPECT_EQ(CompareLocaleStrings(0, left, right, 3, false), -1);
  EXPECT_EQ(CompareLocaleStrings(0, left, right, 2, true), 0);
  EXPECT_EQ(CompareLocaleStrings(0x0409, left, right, 3, false), -1);
  EXPECT_EQ(CompareLocaleStrings(0x0409, left, right, 2, true), 0);
}

// The mapping is byte for byte and never changes the length: 0xDF stays 0xDF in both directions
// under locale 0. Under 0x041F 'i' becomes 0xDD, not 'I', and 'I' becomes 0xFD, not 'i'. The
// letter after \xDF is written as \x65 or \x45 because a hex escape swallows every hex digit that
// follows, and 'e' and 'E' are hex digits.
TEST(CaseByLocale, UpperAndLower) {
  struct {
    uint32_t Locale;
    bool Upper;
    std::string Text;
    std::string Expected;
  } cases[] = {
      {0, true, "stra\xDF\x65 \xFF\xE9", "STRA\xDF\x45 \x9F\xC9"},
      {0, false, "STRA\xDF\x45 \x9F\xC9", "stra\xDF\x65 \xFF\xE9"},
      {0x0409, true, "caf\xE9", "CAF\xC9"},
      {0x0419, true, "\xEF\xF0\xE8\xE2\xE5\xF2", "\xCF\xD0\xC8\xC2\xC5\xD2"},
      {0x0419, false, "\xCF\xD0\xC8\xC2\xC5\xD2", "\xEF\xF0\xE8\xE2\xE5\xF2"},
      {0x041F, true, "istanbul", "\xDDSTANBUL"},
      {0x041F, false, "I", "\xFD"},
      {0x9999, true, "caf\xE9", "CAF\xC9"},  // unsupported: as ANSI Standard
      {0x0409, true, "", ""},
  };
  for (auto& c : cases) {
    // The case functions overwrite their argument, so they work on a copy. They are given no
    // length and rely on the terminating zero that data() guarantees.
    std::string text = c.Text;
    if (c.Upper) {
      UpperCaseByLocale(c.Locale, text.data());
    } else {
      LowerCaseByLocale(c.Locale, text.data());
    }
    EXPECT_EQ(text, c.Expected) << std::hex << c.Locale;
  }
  // A null text must be accepted and left alone; returning without a crash is the whole check.
  UpperCaseByLocale(0x0409, nullptr);
  LowerCaseByLocale(0, nullptr);
}

// Switches the system code page for one test and restores it.
class MultiByteTest : public testing::Test {
 protected:
  void SetUp() override {
    // The old page has to be read before the new one is set, or TearDown would restore 932 and
    // later tests would run with double-byte stepping.
    saved_ = SystemCodePage();
    SetSystemCodePage(932);
  }
  void TearDown() override { SetSystemCodePage(saved_); }

 private:
  uint16_t saved_ = 1252;
};

TEST_F(MultiByteTest, NextCharPosStepsOverDoubleByteCharacters) {
  // The 'b' is written as \x62 because it would otherwise be read as one more digit of \xA0. The
  // offsets are 'a' at 0, a double-byte character at 1 and 2, 'b' at 3, a stray lead byte at 4 and
  // the terminating zero at 5.
  const char text[] = "a\x82\xA0\x62\x82";
  EXPECT_EQ(NextCharPos(true, text), text + 1);
  EXPECT_EQ(NextCharPos(true, text + 1), text + 3);  // lead and trail byte
  EXPECT_EQ(NextCharPos(true, text + 3), text + 4);
  EXPECT_EQ(NextCharPos(true, text + 4), text + 5);  // lead byte before the zero stops on the zero
  // With the flag off even a lead byte is stepped over alone, which lands on the trail byte.
  EXPECT_EQ(NextCharPos(false, text + 1), text + 2);
  EXPECT_EQ(NextCharPos(true, nullptr), nullptr);
}

// The flag by itself does not turn on double-byte stepping; the system code page must define lead
// bytes too. This test stands outside the fixture and so relies on a single-byte page being in
// force.
TEST(NextCharPos, SingleByteSystemCodePageHasNoLeadBytes) {
  const char text[] = "\x82\xA0";
  EXPECT_EQ(NextCharPos(true, text), text + 1);
}

TEST_F(MultiByteTest, CompareMbCharLooksAtTrailBytes) {
  // Fullwidth B and C: same lead byte, trail bytes 'a' and 'b'.
  EXPECT_EQ(CompareMbChar(0x0411, "\x82\x61", "\x82\x62"), -1);
  EXPECT_EQ(CompareMbChar(0x0411, "\x82\x62", "\x82\x61"), 1);
  EXPECT_EQ(CompareMbChar(0x0411, "\x82\x61", "\x82\x61"), 0);
  // A lead byte cut off by the terminating zero sorts before the complete character with the same
  // lead byte.
  EXPECT_EQ(CompareMbChar(0x0411, "\x82", "\x82\x61"), -1);
  EXPECT_EQ(CompareMbChar(0x0411, "\x82\x61", "\x82"), 1);
  EXPECT_EQ(CompareMbChar(0x0411, "\x82", "\x82"), 0);
  // Locale 0 looks at the first byte only.
  EXPECT_EQ(CompareMbChar(0, "\x82\x61", "\x82\x62"), 0);
  EXPECT_EQ(CompareMbChar(0, "\x81\x61", "\x82\x61"), -1);
  // Single-byte characters: the first byte decides.
  EXPECT_EQ(CompareMbChar(0x0411, "ab", "ac"), 0);
  // The collator decides here; by byte value 'a' (0x61) would come after 'B' (0x42).
  EXPECT_EQ(CompareMbChar(0x0411, "a", "B"), -1);
}

// Both counters cap their result at 254, so a caller cannot tell a run of exactly 254 bytes from a
// longer one.
TEST(PageCounters, StopAt254) {
  std::vector<uint8_t> a(300, 7);
  std::vector<uint8_t> b = a;
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 254), 254);
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 10), 10);
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 0), 0);
  // The count equals the index of the first difference, here 5.
  b[5] = 8;
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 300), 5);
  b[0] = 8;
  EXPECT_EQ(CountEqualLeadingBytes(a.data(), b.data(), 300), 0);

  std::vector<uint8_t> zeros(300, 0);
  // The pointer names the last byte of the block and the scan runs backwards. The count says how
  // many bytes may be looked at, so it must not reach back past the start of the buffer.
  EXPECT_EQ(CountTrailingZeroBytes(&zeros.back(), 300), 254);
  EXPECT_EQ(CountTrailingZeroBytes(&zeros.back(), 3), 3);
  EXPECT_EQ(CountTrailingZeroBytes(&zeros.back(), 0), 0);
  const uint8_t tail[] = {'a', 'b', 0, 0};
  // Indexes 3 and 2 are zero and 'b' at index 1 ends the run, giving 2.
  EXPECT_EQ(CountTrailingZeroBytes(&tail[3], 4), 2);
  EXPECT_EQ(CountTrailingZeroBytes(&tail[1], 2), 0);
  EXPECT_EQ(CountTrailingZeroBytes(nullptr, 5), 0);
  EXPECT_EQ(CountEqualLeadingBytes(nullptr, a.data(), 5), 0);
}

TEST(PageCounters, ZeroBytesClearsExactlyCount) {
  std::vector<uint8_t> buffer(300, 0xAA);
  ZeroBytes(buffer.data(), 255);
  // ASSERT stops at the first byte that was not cleared instead of reporting up to 255 failures.
  for (size_t i = 0; i < 255; ++i) ASSERT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[255], 0xAA);
  ZeroBytes(buffer.data() + 256, 0);
  EXPECT_EQ(buffer[256], 0xAA);
  // A null buffer is ignored even when the count is not zero.
  ZeroBytes(nullptr, 10);
}

}  // namespace
}  // namespace vaskor
