// Case mapping one byte to one byte: the ANSI table of locale 0 and locale rules through ICU, with
// double-byte text left whole.
#include <string>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

constexpr uint32_t kUpper = kMapUpperCase | kMapLinguisticCasing;
constexpr uint32_t kLower = kMapLowerCase | kMapLinguisticCasing;

std::string Mapped(uint32_t locale, uint32_t flags, std::string text) {
  EXPECT_TRUE(MapLocaleCase(locale, flags, text.data(), text.size()));
  return text;
}

// The capital of each small letter of code page 1252, or 0 for a byte that has none.
int AnsiCapitalOf(int c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  switch (c) {
    case 0x9A:
      return 0x8A;
    case 0x9C:
      return 0x8C;
    case 0x9E:
      return 0x8E;
    case 0xFF:
      return 0x9F;
    default:
      return 0;
  }
}

TEST(CaseMap, AnsiTableMapsExactlyTheLettersOf1252) {
  for (int c = 0; c < 256; ++c) {
    int capital = AnsiCapitalOf(c);
    char byte = static_cast<char>(c);
    if (capital != 0) {
      EXPECT_EQ(static_cast<uint8_t>(AnsiUpperChar(byte)), capital) << c;
      EXPECT_EQ(AnsiLowerChar(static_cast<char>(capital)), byte) << c;
    } else if (c < 'A' || c > 'Z') {
      // Neither a small letter nor a capital of one (checked through the inverse below).
      EXPECT_EQ(AnsiUpperChar(byte), byte) << c;
    }
  }
  EXPECT_EQ(AnsiUpperChar('\xDF'), '\xDF');  // sharp s
  EXPECT_EQ(AnsiUpperChar('\xB5'), '\xB5');  // micro sign
  EXPECT_EQ(AnsiLowerChar('\xD7'), '\xD7');  // multiplication sign
  EXPECT_EQ(AnsiLowerChar('1'), '1');
  std::string text = "Stra\xDF\x65 \xE9t\xE9 \xFF";
  AnsiUpperBuffer(text.data(), text.size());
  EXPECT_EQ(text, "STRA\xDF\x45 \xC9T\xC9 \x9F");
  AnsiLowerBuffer(text.data(), text.size());
  EXPECT_EQ(text, "stra\xDF\x65 \xE9t\xE9 \xFF");
  AnsiUpperBuffer(nullptr, 5);
}

// The fixed ANSI table and ICU's mapping of code page 1252 must agree byte for byte.
TEST(CaseMap, AnsiTableAgreesWithIcuForEnglish) {
  for (int c = 0; c < 256; ++c) {
    char upper = static_cast<char>(c);
    char lower = static_cast<char>(c);
    ASSERT_TRUE(MapLocaleCase(0x0409, kUpper, &upper, 1));
    ASSERT_TRUE(MapLocaleCase(0x0409, kLower, &lower, 1));
    EXPECT_EQ(upper, AnsiUpperChar(static_cast<char>(c))) << c;
    EXPECT_EQ(lower, AnsiLowerChar(static_cast<char>(c))) << c;
  }
}

TEST(CaseMap, MapsByLocale) {
  struct {
    uint32_t Locale;
    uint32_t Flags;
    std::string Text;
    std::string Expected;
  } cases[] = {
      // Russian in 1251: привет ё <-> ПРИВЕТ Ё.
      {0x0419, kUpper, "\xEF\xF0\xE8\xE2\xE5\xF2 \xB8", "\xCF\xD0\xC8\xC2\xC5\xD2 \xA8"},
      {0x0419, kLower, "\xCF\xD0\xC8\xC2\xC5\xD2 \xA8 ABC", "\xEF\xF0\xE8\xE2\xE5\xF2 \xB8 abc"},
      // German: umlauts map, sharp s has no one-byte capital.
      {0x0407, kUpper, "gr\xFC\xDF\x65", "GR\xDC\xDF\x45"},
      // Turkish linguistic casing: i <-> dotted capital I, dotless i <-> I.
      {0x041F, kUpper, "istanbul \xFD", "\xDDSTANBUL I"},
      {0x041F, kLower, "ISTANBUL \xDD", "\xFDstanbul i"},
      {0x041F, kMapUpperCase, "istanbul", "ISTANBUL"},
      // Greek keeps accents in capitals; final sigma has the capital sigma.
      {0x0408, kUpper, "\xDC\xE2\xF2", "\xA2\xC2\xD3"},
      // Czech in 1250: š č ř.
      {0x0405, kUpper, "\x9A\xE8\xF8", "\x8A\xC8\xD8"},
      // Japanese: ASCII maps, the trail byte 0x61 of a double-byte character and a lone lead byte
      // at the end stay as they are.
      {0x0411, kUpper, "a\x82\x61z\x82", "A\x82\x61Z\x82"},
      {0x0411, kLower, "A\x82\x60Z\xB1", "a\x82\x60z\xB1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mapped(c.Locale, c.Flags, c.Text), c.Expected) << std::hex << c.Locale;
  }
}

TEST(CaseMap, RejectsUnsupportedLocalesAndFlags) {
  std::string text = "abc";
  EXPECT_FALSE(MapLocaleCase(0, kUpper, text.data(), text.size()));
  EXPECT_FALSE(MapLocaleCase(0x9999, kUpper, text.data(), text.size()));
  EXPECT_FALSE(MapLocaleCase(0x0409, kMapLinguisticCasing, text.data(), text.size()));
  EXPECT_FALSE(MapLocaleCase(0x0409, kMapUpperCase | kMapLowerCase, text.data(), text.size()));
  EXPECT_FALSE(MapLocaleCase(0x0409, kUpper, nullptr, 3));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(MapLocaleCase(0x0409, kUpper, nullptr, 0));
}

}  // namespace
}  // namespace vaskor
