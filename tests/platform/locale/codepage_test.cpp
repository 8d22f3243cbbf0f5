// Code pages: lead bytes, the system code page, and conversions to UTF-16 and UTF-8 and back.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

const uint16_t kSingleBytePages[] = {874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 437, 737,
                                     775, 850,  852,  855,  857,  860,  861,  862,  863,  865,  866, 869};

TEST(CodePage, LeadBytes) {
  struct {
    uint16_t CodePage;
    uint8_t Byte;
    bool Lead;
  } cases[] = {
      {932, 0x80, false},  {932, 0x81, true},   {932, 0x9F, true},  {932, 0xA0, false}, {932, 0xDF, false},
      {932, 0xE0, true},   {932, 0xFC, true},   {932, 0xFD, false}, {936, 0x81, true},  {936, 0xFE, true},
      {936, 0xFF, false},  {949, 0x80, false},  {949, 0xA1, true},  {950, 0xFE, true},  {950, 0x40, false},
      {1252, 0x81, false}, {1251, 0xE0, false}, {874, 0xA1, false}, {0, 0x81, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLeadByteOfCodePage(c.CodePage, c.Byte), c.Lead) << c.CodePage << " " << int(c.Byte);
  }
}

TEST(CodePage, SystemCodePageDefaultsTo1252AndCanBeChanged) {
  EXPECT_EQ(SystemCodePage(), 1252);
  SetSystemCodePage(932);
  EXPECT_EQ(SystemCodePage(), 932);
  SetSystemCodePage(1252);
  EXPECT_EQ(SystemCodePage(), 1252);
}

TEST(CodePage, ConvertsToUtf8) {
  struct {
    uint16_t CodePage;
    std::string Text;
    std::string Utf8;
  } cases[] = {
      {1252, "M\xFCller", "M\xC3\xBCller"},
      {1252, "\x80\x9F\xDF", "\xE2\x82\xAC\xC5\xB8\xC3\x9F"},  // euro, Y diaeresis, sharp s
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет
      {1253, "\xC1\xE2", "\xCE\x91\xCE\xB2"},                                                  // Αβ
      {1250, "\x8A\xE8", "\xC5\xA0\xC4\x8D"},                                                  // Šč
      {932, "a\x82\xA0\x62", "a\xE3\x81\x82\x62"},          // あ between ASCII
      {936, "\xC4\xE3", "\xE4\xBD\xA0"},                    // 你
      {949, "\xC7\xD1", "\xED\x95\x9C"},                    // 한
      {950, "\xA4\xA4", "\xE4\xB8\xAD"},                    // 中
      {850, "M\x81ller\x1A\x7F", "M\xC3\xBCller\x1A\x7F"},  // a PC page: ASCII below 0x80
      {866, "\x8F\xE0", "\xD0\x9F\xD1\x80"},                // Пр
      {1, "\xE9", "\xC3\xA9"},                              // unknown: read as 1252
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodePageToUtf8(c.CodePage, c.Text), c.Utf8) << c.CodePage;
    EXPECT_EQ(Utf8ToCodePage(c.CodePage, c.Utf8), c.Text) << c.CodePage;
  }
}

TEST(CodePage, ConvertsBetweenCodePagesCountingWhatIsLost) {
  struct {
    uint16_t From, To;
    std::string Text, Converted;
    int64_t Replaced;
  } cases[] = {
      {850, 1252, "M\x81ller", "M\xFCller", 0},
      {850, 1252, "\x9F \xC9\xB0 x", "\x83 ?? x", 2},  // florin; box drawing and shade lack a byte
      {850, 1250, "\x81\x84\x9F", "\xFC\xE4?", 1},
      {866, 1251, "\x8F\xE0\xA8\xA2\xA5\xE2", "\xCF\xF0\xE8\xE2\xE5\xF2", 0},  // Привет
      {866, 1252, "\x8F\xE0.", "??.", 2},
      {1252, 850, "\xC4\x80", "\x8E?", 1},  // the euro sign is not in 850
      {1252, 932, "a\xE9", "a?", 1},
      {932, 1252, "a\x82\xA0", "a?", 1},  // あ
      {1252, 1252, "\x81\xFF", "\x81\xFF", 0},
      {437, 1252, std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " to " + std::to_string(c.To) + ": " + c.Text);
    int64_t replaced = 10;
    EXPECT_EQ(ConvertCodePage(c.From, c.To, c.Text, replaced), c.Converted);
    EXPECT_EQ(replaced, 10 + c.Replaced);
  }
  for (uint16_t page : {437, 850, 866, 1252, 932}) EXPECT_TRUE(IsCodePageKnown(page)) << page;
  for (uint16_t page : {0, 1, 65001}) EXPECT_FALSE(IsCodePageKnown(page)) << page;
}

TEST(CodePage, UnrepresentableAndMalformedTextBecomesQuestionMarks) {
  EXPECT_EQ(Utf8ToCodePage(1252, "\xC5\x91"), "?");             // ő is not in 1252
  EXPECT_EQ(Utf8ToCodePage(1251, "x\xE4\xB8\xAD\x79"), "x?y");  // 中 is not in 1251
  EXPECT_EQ(Utf8ToCodePage(1252, "\xF0\x9F\x98\x80"), "?");     // outside the BMP
  EXPECT_EQ(Utf8ToCodePage(1252, "a\xFF\x62"), "a?b");          // not UTF-8
  EXPECT_EQ(Utf8ToCodePage(1252, "a\xC3"), "a?");               // truncated sequence
  EXPECT_EQ(Utf8ToCodePage(1252, ""), "");
}

// Every byte string must survive a trip through UTF-8, including bytes the code page leaves
// undefined; otherwise two different keys could turn into the same text.
TEST(CodePage, EverySingleByteRoundTripsAndStaysDistinct) {
  for (uint16_t page : kSingleBytePages) {
    SCOPED_TRACE(page);
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToCodePage(page, CodePageToUtf8(page, all)), all);
    std::u16string units;
    CodePageToUtf16(page, all.data(), all.size(), units);
    ASSERT_EQ(units.size(), 256u);
    EXPECT_EQ(std::set<char16_t>(units.begin(), units.end()).size(), 256u);
    for (int b = 0; b < 256; ++b) {
      uint8_t back = 0;
      EXPECT_EQ(CodePageCharOf(page, static_cast<uint8_t>(b)), units[b]);
      ASSERT_TRUE(CodePageByteOf(page, units[b], back)) << b;
      EXPECT_EQ(back, b);
    }
  }
}

TEST(CodePage, DoubleByteTextKeepsBrokenCharactersApart) {
  std::u16string units;
  // A lead byte at the end and an undefined byte each become their own private-use stand-in.
  CodePageToUtf16(932, "\x82", 1, units);
  EXPECT_EQ(units, std::u16string(1, char16_t(0xF782)));
  CodePageToUtf16(932, "\x83", 1, units);
  EXPECT_EQ(units, std::u16string(1, char16_t(0xF783)));
  CodePageToUtf16(932, "\x80", 1, units);
  EXPECT_EQ(units, std::u16string(1, char16_t(0xF780)));
  // The length cuts a character in two: the lead byte stands alone.
  CodePageToUtf16(932, "\x82\xA0", 1, units);
  EXPECT_EQ(units.size(), 1u);
  std::string broken = "a\x82";
  EXPECT_EQ(Utf8ToCodePage(932, CodePageToUtf8(932, broken)), broken);
  // A double-byte character has no single byte.
  uint8_t byte = 0;
  EXPECT_FALSE(CodePageByteOf(932, u'\u3042', byte));
  EXPECT_TRUE(CodePageByteOf(932, u'A', byte));
  EXPECT_EQ(byte, 'A');
  CodePageToUtf16(932, nullptr, 5, units);
  EXPECT_TRUE(units.empty());
}

}  // namespace
}  // namespace vaskor
