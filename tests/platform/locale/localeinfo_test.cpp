// Locale items from ICU's data: known values of a few locales in their code pages, the shape of every
// supported locale's items (format letters only, separators of one character, numbers in range) and
// empty items for what the layer does not know.
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

struct TItemCase {
  uint32_t Locale;
  uint32_t Item;
  std::string Expected;  // UTF-8; compared after conversion to the locale's code page
};

TEST(LocaleInfo, KnownItemsOfSomeLocales) {
  const TItemCase cases[] = {
      {0x0409, kLocaleSDecimal, "."},
      {0x0409, kLocaleSThousand, ","},
      {0x0409, kLocaleSCurrency, "$"},
      {0x0409, kLocaleICurrency, "0"},  // $1
      {0x0409, kLocaleINegCurr, "1"},   // -$1
      {0x0409, kLocaleICurrDigits, "2"},
      {0x0409, kLocaleSDate, "/"},
      {0x0409, kLocaleSShortDate, "m/d/yyyy"},  // the two-digit year of ICU's short date is widened
      {0x0409, kLocaleSLongDate, "dddd, mmmm d, yyyy"},
      {0x0409, kLocaleSTime, ":"},
      {0x0409, kLocaleITime, "0"},
      {0x0409, kLocaleITLZero, "0"},
      {0x0409, kLocaleS1159, "AM"},
      {0x0409, kLocaleS2359, "PM"},
      {0x0409, kLocaleSMonthName1, "January"},
      {0x0409, kLocaleSAbbrevMonthName1 + 11, "Dec"},
      {0x0409, kLocaleSDayName1, "Monday"},  // day 1 is Monday
      {0x0409, kLocaleSDayName1 + 6, "Sunday"},
      {0x0409, kLocaleSAbbrevDayName1 + 6, "Sun"},

      {0x0407, kLocaleSDecimal, ","},
      {0x0407, kLocaleSThousand, "."},
      {0x0407, kLocaleSCurrency, "\u20AC"},
      {0x0407, kLocaleICurrency, "3"},  // 1 $
      {0x0407, kLocaleINegCurr, "8"},   // -1 $
      {0x0407, kLocaleSDate, "."},
      {0x0407, kLocaleSShortDate, "dd.mm.yyyy"},
      {0x0407, kLocaleSLongDate, "dddd, d. mmmm yyyy"},
      {0x0407, kLocaleITime, "1"},
      {0x0407, kLocaleITLZero, "1"},
      {0x0407, kLocaleSMonthName1 + 2, "M\u00E4rz"},
      {0x0407, kLocaleSDayName1 + 6, "Sonntag"},
      {0x10407, kLocaleSMonthName1, "Januar"},  // the phone book shares the conventions

      // Negative subpatterns of their own: "$-1" and "$ -1".
      {0x0807, kLocaleICurrency, "2"},
      {0x0807, kLocaleINegCurr, "2"},
      {0x0413, kLocaleINegCurr, "12"},
      // Narrow no-break space becomes the code page's no-break space.
      {0x040C, kLocaleSThousand, "\u00A0"},
      // Quoted literal words; nominative month names in another code page.
      {0x0C0A, kLocaleSLongDate, "dddd, d' de 'mmmm' de 'yyyy"},
      {0x0419, kLocaleSMonthName1, "\u044F\u043D\u0432\u0430\u0440\u044C"},
      {0x0419, kLocaleSThousand, "\u00A0"},
      // A double-byte code page; no currency decimals for the yen.
      {0x0411, kLocaleSShortDate, "yyyy/mm/dd"},
      {0x0411, kLocaleSLongDate, "yyyy'\u5E74'm'\u6708'd'\u65E5'dddd"},
      {0x0411, kLocaleICurrDigits, "0"},
      {0x0411, kLocaleITime, "1"},
      // A word between hour and minute is no time separator.
      {0x0C0C, kLocaleSTime, ""},
      {0x040B, kLocaleSTime, "."},
      // Eras have no class library letter: left out with their spacing, and with the direction marks.
      {0x041E, kLocaleSLongDate, "dddd'\u0E17\u0E35\u0E48 'd mmmm yyyy"},
      {0x0401, kLocaleSShortDate, "d/m/yyyy"},
  };
  for (const auto& c : cases) {
    const TLocaleInfo* info = FindLocaleInfo(c.Locale);
    ASSERT_NE(info, nullptr) << std::hex << c.Locale;
    EXPECT_EQ(GetLocaleInfoText(c.Locale, c.Item), Utf8ToCodePage(info->CodePage, c.Expected))
        << std::hex << "locale " << c.Locale << " item " << c.Item;
  }
}

TEST(LocaleInfo, NothingForUnknownLocalesAndItems) {
  for (uint32_t locale : {0u, 0x9999u, 0xFFFFFFFFu}) {
    for (uint32_t item = 0; item < 0x60; ++item) {
      EXPECT_EQ(GetLocaleInfoText(locale, item), "") << std::hex << locale << " " << item;
    }
  }
  EXPECT_EQ(GetLocaleInfoText(0x0409, 0x0), "");
  EXPECT_EQ(GetLocaleInfoText(0x0409, 0x1000), "");
  EXPECT_EQ(GetLocaleInfoText(0x0409, 0xFFFFFFFF), "");
}

TEST(LocaleInfo, NoUserOverrideFlagIsAccepted) {
  for (uint32_t item : {kLocaleSDecimal, kLocaleSShortDate, kLocaleSMonthName1}) {
    EXPECT_EQ(GetLocaleInfoText(0x0407, item | kLocaleNoUserOverride), GetLocaleInfoText(0x0407, item));
  }
}

TEST(LocaleInfo, FirstUseFromSeveralThreadsGivesOneAnswer) {
  // 0x0C07 is read nowhere else in this program, so the threads race to build its items.
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      results[t] =
          GetLocaleInfoText(0x0C07, kLocaleSLongDate) + "|" + GetLocaleInfoText(0x0C07, kLocaleSMonthName1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results[0], "dddd, d. mmmm yyyy|" + Utf8ToCodePage(1252, "J\u00E4nner"));
  for (const auto& result : results) EXPECT_EQ(result, results[0]);
}

// Outside quoted text a date format holds only the letters d, m and y and ASCII punctuation, quotes
// are balanced and the year has four digits.
void ExpectClassLibraryDateFormat(const std::string& format, uint32_t locale) {
  SCOPED_TRACE(testing::Message() << std::hex << "locale " << locale << " format " << format);
  char quote = 0;
  size_t years = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    auto c = static_cast<unsigned char>(format[i]);
    if (quote != 0) {
      if (c == static_cast<unsigned char>(quote)) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
      continue;
    }
    ASSERT_LT(c, 0x80);
    if (std::isalpha(c)) {
      ASSERT_TRUE(c == 'd' || c == 'm' || c == 'y') << "letter " << format[i];
      if (c == 'y') {
        size_t run = format.find_first_not_of('y', i);
        run = (run == std::string::npos ? format.size() : run) - i;
        EXPECT_EQ(run, 4u);
        ++years;
        i += run - 1;
      }
    }
  }
  EXPECT_EQ(quote, 0);
  EXPECT_GE(years, 1u);
}

void ExpectSeparator(const std::string& text, uint32_t locale, uint32_t item) {
  if (text.empty()) return;
  // One byte, never a letter or digit.
  EXPECT_EQ(text.size(), 1u) << std::hex << locale << " " << item;
  EXPECT_FALSE(std::isalnum(static_cast<unsigned char>(text[0]))) << std::hex << locale << " " << item;
}

void ExpectNumber(const std::string& text, int highest, uint32_t locale, uint32_t item) {
  if (text.empty()) return;
  ASSERT_TRUE(text.find_first_not_of("0123456789") == std::string::npos) << std::hex << locale << " " << item;
  EXPECT_LE(std::stoi(text), highest) << std::hex << locale << " " << item;
}

TEST(LocaleInfo, EverySupportedLocaleGivesWellFormedItems) {
  for (const TLocaleInfo& info : SupportedLocales()) {
    uint32_t id = info.Id;
    ExpectClassLibraryDateFormat(GetLocaleInfoText(id, kLocaleSShortDate), id);
    ExpectClassLibraryDateFormat(GetLocaleInfoText(id, kLocaleSLongDate), id);
    for (uint32_t item : {kLocaleSDecimal, kLocaleSThousand, kLocaleSDate, kLocaleSTime}) {
      ExpectSeparator(GetLocaleInfoText(id, item), id, item);
    }
    ExpectNumber(GetLocaleInfoText(id, kLocaleICurrency), 3, id, kLocaleICurrency);
    ExpectNumber(GetLocaleInfoText(id, kLocaleINegCurr), 15, id, kLocaleINegCurr);
    ExpectNumber(GetLocaleInfoText(id, kLocaleICurrDigits), 9, id, kLocaleICurrDigits);
    ExpectNumber(GetLocaleInfoText(id, kLocaleITime), 1, id, kLocaleITime);
    ExpectNumber(GetLocaleInfoText(id, kLocaleITLZero), 1, id, kLocaleITLZero);
    // Every locale has names for all months and days and a decimal separator of some kind.
    for (uint32_t i = 0; i < 12; ++i) {
      EXPECT_NE(GetLocaleInfoText(id, kLocaleSMonthName1 + i), "") << std::hex << id;
      EXPECT_NE(GetLocaleInfoText(id, kLocaleSAbbrevMonthName1 + i), "") << std::hex << id;
    }
    for (uint32_t i = 0; i < 7; ++i) {
      EXPECT_NE(GetLocaleInfoText(id, kLocaleSDayName1 + i), "") << std::hex << id;
      EXPECT_NE(GetLocaleInfoText(id, kLocaleSAbbrevDayName1 + i), "") << std::hex << id;
    }
    EXPECT_NE(GetLocaleInfoText(id, kLocaleITime), "") << std::hex << id;
  }
}

}  // namespace
}  // namespace vaskor
