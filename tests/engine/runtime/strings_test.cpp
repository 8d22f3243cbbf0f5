// The shared text routines: bits and sets, text values, zero-terminated strings (with the
// replacement length that sizes result buffers), plan words, SQL type names and scrambling.
#include "engine/runtime/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/locale/locale.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {
namespace {

TEST(StringsBitsTest, BitNumbersWrapAtThirtyTwo) {
  uint32_t mask = 0;
  SetBitTo(mask, 3, true);
  SetBitTo(mask, 31, true);
  EXPECT_EQ(mask, 0x80000008u);
  EXPECT_TRUE(IsBitSet(mask, 35));  // 35 mod 32 = 3
  EXPECT_TRUE(IsBitSet(mask, -1));  // the bit 31
  EXPECT_FALSE(IsBitSet(mask, 4));
  // 67 mod 32 is 3 again, so this clears the bit set first and must leave bit 31 alone.
  SetBitTo(mask, 67, false);
  EXPECT_EQ(mask, 0x80000000u);
}

TEST(StringsCharSetTest, RoundTripInAscendingOrderWithoutZero) {
  // An octal escape ends after three digits, so the 'b' stays a character of its own; "\x01b"
  // would have taken it in. The six bytes hold 'a' twice.
  const std::string text("zaa\xFF\001b", 6);
  const TCharSet set = StringToCharSet(text + std::string(1, '\0'));
  // Eight characters share a byte, the lowest in the lowest bit, so characters 0 and 1 give 1 + 2
  // = 3.
  EXPECT_EQ(set[0], 0x03);  // characters 0 and 1
  // The zero character is in the set but is left out of the text. The repeated 'a' appears once,
  // and 0xFF comes last, so the order is that of unsigned bytes.
  EXPECT_EQ(CharSetToString(set), "\001abz\xFF");
  EXPECT_EQ(CharSetToString(TCharSet{}), "");
  TCharSet all;
  all.fill(0xFF);
  EXPECT_EQ(CharSetToString(all).size(), 255u);
}

// Returns the items as a vector so that they can be compared in one step. The "stale" entry proves
// that SplitToStringList empties the list before it fills it; otherwise every result would start
// with that entry.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter) {
  TStringList list;
  list.Add("stale");
  SplitToStringList(text, delimiter, list);
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list[i]);
  return items;
}

TEST(StringsTextTest, Splitting) {
  std::string text = "a::b::c";
  // The text is changed through the reference: the first part is returned, and both it and the
  // delimiter are cut from the front.
  EXPECT_EQ(SplitFirst(text, "::"), "a");
  EXPECT_EQ(text, "b::c");
  text = "abc";
  // Without a delimiter the whole text is the first part and nothing remains, so a caller that
  // loops until the text is empty comes to an end.
  EXPECT_EQ(SplitFirst(text, ","), "abc");
  EXPECT_EQ(text, "");
  text = "a,b";
  EXPECT_EQ(SplitFirst(text, ""), "a,b");  // an empty delimiter never occurs
  EXPECT_EQ(text, "");

  using Items = std::vector<std::string>;
  // A delimiter at the very end adds no empty item, while one at the start or two in a row do.
  // Hence "a,b," and ",a" both give two items, and an empty text gives none.
  EXPECT_EQ(Split("a,b,", ","), (Items{"a", "b"}));
  EXPECT_EQ(Split(",a", ","), (Items{"", "a"}));
  EXPECT_EQ(Split("a,,b", ","), (Items{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), Items{});
  EXPECT_EQ(Split("a, b", ", "), (Items{"a", "b"}));
}

TEST(StringsTextTest, PiecesOfText) {
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  // Padding only ever lengthens: a text already wider than asked for is returned uncut.
  EXPECT_EQ(PadLeft("1234", 3, '0'), "1234");
  EXPECT_EQ(PadLeft("1", -5, '0'), "1");
  EXPECT_EQ(RepeatText("ab", 3), "ababab");
  EXPECT_EQ(RepeatText("ab", 0), "");
  EXPECT_EQ(RepeatText("ab", -2), "");
  EXPECT_EQ(LeftText("abc", 2), "ab");
  EXPECT_EQ(LeftText("abc", 9), "abc");
  EXPECT_EQ(LeftText("abc", -1), "");
  EXPECT_EQ(RightText("abc", 2), "bc");
  EXPECT_EQ(RightText("abc", 9), "abc");
  EXPECT_EQ(RightText("abc", -1), "");
  // The start counts from 1, so 2 and 3 select the second to the fourth character. A count that
  // runs past the end is clipped, and a start past the end gives an empty text.
  EXPECT_EQ(CopyText("abcdef", 2, 3), "bcd");
  EXPECT_EQ(CopyText("abcdef", 5, 10), "ef");
  // A start of 0 acts like 1 and doesn't use up any of the count, so two characters still come
  // back.
  EXPECT_EQ(CopyText("abcdef", 0, 2), "ab");
  EXPECT_EQ(CopyText("abcdef", 7, 1), "");
  EXPECT_EQ(CopyText("abcdef", 2, -1), "");
}

TEST(StringsTextTest, PositionsAndLineBreaks) {
  EXPECT_EQ(PosText("b", "abcb"), 2);
  EXPECT_EQ(LastPosText("b", "abcb"), 4);
  // Matches may overlap here: "bb" occurs at 2 and at 3, and the later start wins. Positions count
  // from 1, which leaves 0 free to mean not found.
  EXPECT_EQ(LastPosText("bb", "abbb"), 3);
  EXPECT_EQ(PosText("x", "abc"), 0);
  EXPECT_EQ(PosText("", "abc"), 0);
  EXPECT_EQ(LastPosText("", "abc"), 0);
  EXPECT_EQ(PosText("abcd", "abc"), 0);
  // CR and LF are dropped each on its own, so a pair, a lone LF and a lone CR all vanish.
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\r"), "abc");
}

TEST(StringsTextTest, CollapseDoubledQuotes) {
  struct Case {
    // Selects which doubled quotes collapse: a single or a double quote means that kind only,
    // while the 'x' rows, where it is neither, collapse both kinds.
    char quote;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {'\'', "it''s", "it's"},
      {'\'', "''''", "''"},        // two doubled quotes give two quotes, not one
      {'\'', "'''", "''"},         // the pair at the end is taken first
      {'\'', "a\"\"b", "a\"\"b"},  // the other quote is left alone
      {'"', "say \"\"hi\"\"", "say \"hi\""},
      {'x', "'' and \"\"", "' and \""},
      {'x', "'\"", "'\""},  // two different quotes are no pair
      {'\'', "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CollapseDoubledQuotes(c.quote, c.text), c.expected) << c.text;
}

TEST(StringsZeroTerminatedTest, TrimInPlace) {
  // The routines write into the buffer they are given, so the tests need arrays; a string literal
  // must not be modified.
  char s[] = "xxaxbxx";
  StrTrimLeftChar(s, 'x');
  // The rest has moved to the front of the same buffer, and the 'x' between other characters
  // stays.
  EXPECT_STREQ(s, "axbxx");
  StrTrimRightChar(s, 'x');
  EXPECT_STREQ(s, "axb");
  char t[] = "--a--";
  StrTrimChar(t, '-');
  EXPECT_STREQ(t, "a");
  char all[] = "----";
  StrTrimChar(all, '-');
  EXPECT_STREQ(all, "");
  char keep[] = "abc";
  // The terminator as trim character matches nothing, so the text is left as it was.
  StrTrimChar(keep, '\0');
  EXPECT_STREQ(keep, "abc");
  StrTrimChar(nullptr, 'a');
}

TEST(StringsZeroTerminatedTest, Copies) {
  // Asking for more than there is gives an empty text, unlike RightText, which gives the whole
  // text. StrLeftCopy below clips instead.
  EXPECT_EQ(StrRightCopy("abc", 5), "");
  EXPECT_EQ(StrRightCopy("abcdef", 2), "ef");
  EXPECT_EQ(StrRightCopy("abc", 3), "abc");
  EXPECT_EQ(StrRightCopy("abc", 0), "");
  EXPECT_EQ(StrLeftCopy("abc", 2), "ab");
  EXPECT_EQ(StrLeftCopy("abc", 50), "abc");
  EXPECT_EQ(StrLeftCopy("abc", -1), "");
  EXPECT_EQ(StrLeftCopy(nullptr, 3), "");
  EXPECT_EQ(StrRepeat("ab", 3), "ababab");
  // A count of zero or less still gives one copy, where RepeatText gives an empty text. The two
  // can't be swapped for each other.
  EXPECT_EQ(StrRepeat("ab", 0), "ab");
  EXPECT_EQ(StrRepeat("ab", -7), "ab");
}

TEST(StringsZeroTerminatedTest, SearchCountAndReplace) {
  struct Case {
    const char* sub;
    const char* replacement;
    const char* s;
    int pos;
    int count;
    const char* replaced;
  };
  const Case cases[] = {
      {"b", "xy", "abcb", 2, 2, "axycxy"},
      {"aa", "b", "aaaaa", 1, 2, "bba"},      // non-overlapping, left to right
      {"aa", "aaa", "aaaa", 1, 2, "aaaaaa"},  // the replacement is not searched again
      {"abc", "", "xabcabcx", 2, 2, "xx"},
      {"q", "z", "abc", 0, 0, "abc"},
      {"ab", "ab", "abab", 1, 2, "abab"},
      {"", "z", "abc", 0, 0, "abc"},  // an empty sub never occurs
      {"abc", "z", "", 0, 0, ""},
      {"long", "z", "lon", 0, 0, "lon"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrPosText(c.sub, c.s), c.pos) << c.sub << " in " << c.s;
    EXPECT_EQ(StrCountText(c.sub, c.s), c.count) << c.sub << " in " << c.s;
    const std::string replaced = StrReplaceAll(c.sub, c.replacement, c.s);
    EXPECT_EQ(replaced, c.replaced) << c.sub << " in " << c.s;
    // The length worked out in advance must equal the size of the real result. For "aa" replaced
    // by "aaa" in "aaaa" that is 4 + 2 * (3 - 2) = 6; a different way of counting matches in
    // either routine would show here.
    EXPECT_EQ(ReplacedLength(c.sub, c.replacement, c.s), replaced.size()) << c.sub << " in " << c.s;
  }
  EXPECT_EQ(StrPosText(nullptr, "abc"), 0);
  EXPECT_EQ(StrReplaceAll("a", "b", nullptr), "");
}

// In a double-byte code page a match never starts on a trail byte: 0x82 0x61 is one character.
// (Octal escapes where a letter follows, which a hex escape would swallow.)
TEST(StringsZeroTerminatedTest, SearchStepsOverDoubleByteCharacters) {
  // The code page outlives this test, so it is saved and put back below. The checks in between are
  // EXPECT and not ASSERT, because a failing ASSERT would return before the restore.
  const uint16_t saved = SystemCodePage();
  SetSystemCodePage(932);
  EXPECT_EQ(StrPosText("a", "\202a"), 0);
  // Positions count bytes, not characters: the double-byte character takes 1 and 2, so the
  // free-standing 'a' is at 3.
  EXPECT_EQ(StrPosText("a", "\202aa"), 3);
  EXPECT_EQ(StrCountText("a", "\202aa\202a"), 1);
  EXPECT_EQ(StrReplaceAll("a", "b", "\202aa"), "\202ab");
  // Three bytes with one real match that grows by one make four; counting the trail byte as a
  // match would give five.
  EXPECT_EQ(ReplacedLength("a", "bb", "\202aa"), 4u);
  EXPECT_EQ(StrPosText("a", "\x82"), 0);  // a lead byte without its trail byte
  SetSystemCodePage(saved);
  // The same bytes now match at 2, which shows that the zero above came from the code page.
  EXPECT_EQ(StrPosText("a", "\202a"), 2);
}

TEST(StringsZeroTerminatedTest, FreeMemAndNilClearsThePointer) {
  char* block = static_cast<char*>(std::malloc(16));
  FreeMemAndNil(block);
  EXPECT_EQ(block, nullptr);
  FreeMemAndNil(block);  // an unset pointer is left alone
  EXPECT_EQ(block, nullptr);
}

TEST(StringsPlanWordsTest, NamesAndUnknownValues) {
  EXPECT_EQ(OptimizationLevelName(0), "UN-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelName(1), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizationLevelName(2), "OPTIMIZED");
  // Values outside the known range, above or below, give an empty name. For set operations 0 is
  // one of them, so names start at 1.
  EXPECT_EQ(OptimizationLevelName(3), "");
  EXPECT_EQ(JoinKindName(0), "CARTESIAN JOIN");
  EXPECT_EQ(JoinKindName(2), "LEFT OUTER JOIN");
  EXPECT_EQ(JoinKindName(-1), "");
  EXPECT_EQ(SetOperationName(0), "");
  EXPECT_EQ(SetOperationName(4), "INTERSECT ALL");
  EXPECT_EQ(SetOperationName(6), "EXCEPT ALL");
  EXPECT_EQ(SetOperationName(7), "");
}

TEST(SqlTypeNameTest, EveryType) {
  struct Case {
    TFieldDataType type;
    TFieldSubType subtype;
    // For the character types the size is one more than the length shown, so 21 gives VARCHAR(20).
    // The byte types show it unchanged, as in BYTES(16).
    int size;
    int scale;
    const char* name;
  };
  const Case cases[] = {
      {fdString, fsNone, 21, 0, "VARCHAR(20)"},
      {fdString, fsFixedChar, 11, 0, "CHAR(10)"},
      {fdString, fsWideChar, 5, 0, "WIDECHAR(4)"},
      {fdString, fsGuid, 39, 0, "GUID"},
      {fdDate, fsNone, 4, 0, "DATE"},
      {fdBlob, fsMemo, 0, 0, "MEMO"},
      {fdBlob, fsGraphic, 0, 0, "GRAPHIC"},
      {fdBlob, fsNone, 0, 0, "BLOB"},
      {fdBoolean, fsNone, 2, 0, "BOOLEAN"},
      {fdSmallInt, fsNone, 2, 0, "SMALLINT"},
      {fdInteger, fsAutoInc, 4, 0, "AUTOINC"},
      {fdInteger, fsNone, 4, 0, "INTEGER"},
      {fdFloat, fsMoney, 8, 0, "MONEY"},
      {fdFloat, fsNone, 8, 0, "FLOAT"},
      {fdBCD, fsNone, 18, 2, "DECIMAL(0,2)"},
      {fdBytes, fsNone, 16, 0, "BYTES(16)"},
      {fdTime, fsNone, 4, 0, "TIME"},
      {fdTimeStamp, fsNone, 8, 0, "TIMESTAMP"},
      {fdWord, fsNone, 2, 0, "WORD"},
      {fdVarBytes, fsNone, 30, 0, "VARBYTES(30)"},
      {fdLargeInt, fsNone, 8, 0, "LARGEINT"},
      {fdNone, fsNone, 0, 0, ""},
      {13, fsNone, 0, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlTypeName(c.type, c.subtype, c.size, c.scale), c.name) << c.name;
}

TEST(ScrambleBufferTest, TwiceRestoresAndSeedsStepPerByte) {
  std::string original;
  // With 600 bytes each seed passes its wrap at least twice, so the round trip also covers the
  // wrapped values.
  for (int i = 0; i < 600; ++i) original.push_back(static_cast<char>(i * 7));
  std::string bytes = original;
  ScrambleBuffer(bytes.data(), bytes.size(), 0xFE, 0x03);
  EXPECT_NE(bytes, original);
  // Byte 0 with 0xFE ^ 0x03, byte 1 with 0xFF ^ 0x02, byte 2 with 0x00 ^ 0x01 (both seeds wrapped).
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(original[0] ^ 0xFE ^ 0x03));
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), static_cast<uint8_t>(original[1] ^ 0xFF ^ 0x02));
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), static_cast<uint8_t>(original[2] ^ 0x00 ^ 0x01));
  // The first seed steps up and the second down, both modulo 256: at byte 4 they are 0xFE + 4 =
  // 0x02 and 0x03 - 4 = 0xFF.
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), static_cast<uint8_t>(original[4] ^ 0x02 ^ 0xFF));
  // XOR undoes itself, so a second pass restores the bytes, provided it starts from the same two
  // seeds.
  ScrambleBuffer(bytes.data(), bytes.size(), 0xFE, 0x03);
  EXPECT_EQ(bytes, original);
  // Neither a null buffer with a length nor a length of zero may touch anything.
  ScrambleBuffer(nullptr, 10, 1, 2);
  ScrambleBuffer(bytes.data(), 0, 1, 2);
  EXPECT_EQ(bytes, original);
}

}  // namespace
}  // namespace vaskor
