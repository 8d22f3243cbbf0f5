// The table of supported Windows locales: order, uniqueness, names and ICU support of every entry.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

TEST(LocaleTable, IdsAscendAndNamesAreUnique) {
  const auto& table = SupportedLocales();
  // Keeps the loop below from passing on an empty or badly shortened table.
  ASSERT_GE(table.size(), 100u);
  std::set<std::string> names;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a repeated id fails as well as a misplaced one.
      EXPECT_LT(table[i - 1].Id, table[i].Id) << "entry " << i;
    }
    EXPECT_TRUE(names.insert(table[i].Name).second) << "duplicate name " << table[i].Name;
  }
}

TEST(LocaleTable, EveryEntryIsWellFormedAndOpensInIcu) {
  const std::set<uint16_t> codePages = {874,  932,  936,  949,  950,  1250, 1251,
                                        1252, 1253, 1254, 1255, 1256, 1257, 1258};
  // Taken by reference because the lookup at the end compares addresses: FindLocaleInfo must
  // return the table's own entry, and a copy would never match.
  for (const TLocaleInfo& info : SupportedLocales()) {
    SCOPED_TRACE(info.Name);
    std::string abbreviation = info.ShortName;
    ASSERT_EQ(abbreviation.size(), 3u);
    for (char c : abbreviation) EXPECT_TRUE(c >= 'A' && c <= 'Z');
    std::string name = info.Name;
    // Names have the form "Language (Region)", as in "German (Germany)".
    EXPECT_NE(name.find(" ("), std::string::npos);
    EXPECT_EQ(name.back(), ')');
    for (char c : name) EXPECT_GT(static_cast<unsigned char>(c), 0x1F);
    // The cast matters where char is signed: a byte such as 0xE9 would be negative and pass this
    // limit.
    for (char c : name) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(codePages.count(info.CodePage), 1u);
    EXPECT_TRUE(IsLocaleSupported(info.Id));
    EXPECT_EQ(FindLocaleInfo(info.Id), &info);
  }
}

struct TLocaleCase {
  uint32_t Id;
  const char* Name;
  const char* ShortName;
  const char* IcuName;
  uint16_t CodePage;
};

TEST(LocaleTable, KnownEntries) {
  // 0x10407 is 0x0407 with a sort id of 1 in the upper bits: same language and code page, but a
  // different collation in the ICU name.
  const TLocaleCase cases[] = {
      {0x0407, "German (Germany)", "DEU", "de_DE", 1252},
      {0x0409, "English (United States)", "ENU", "en_US", 1252},
      {0x0419, "Russian (Russia)", "RUS", "ru_RU", 1251},
      {0x0411, "Japanese (Japan)", "JPN", "ja_JP", 932},
      {0x041F, "Turkish (Turkey)", "TRK", "tr_TR", 1254},
      {0x0405, "Czech (Czech Republic)", "CSY", "cs_CZ", 1250},
      {0x0408, "Greek (Greece)", "ELL", "el_GR", 1253},
      {0x041E, "Thai (Thailand)", "THA", "th_TH", 874},
      {0x0804, "Chinese (Simplified, PRC)", "CHS", "zh_CN", 936},
      {0x10407, "German (German Phone Book)", "DEP", "de_DE@collation=phonebook", 1252},
  };
  for (const auto& expected : cases) {
    const TLocaleInfo* info = FindLocaleInfo(expected.Id);
    // Must stop the test here, since info is dereferenced next.
    ASSERT_NE(info, nullptr) << std::hex << expected.Id;
    EXPECT_STREQ(info->Name, expected.Name);
    EXPECT_STREQ(info->ShortName, expected.ShortName);
    EXPECT_STREQ(info->IcuName, expected.IcuName);
    EXPECT_EQ(info->CodePage, expected.CodePage);
  }
  // As ids ascend, the last entry also bounds the table: no id above 0x10407 is supported.
  EXPECT_EQ(SupportedLocales().back().Id, 0x10407u);
}

TEST(LocaleTable, UnknownIdsAreNotSupported) {
  // 0x20407 shows that the whole id has to match: its low word 0x0407 is in the table, yet the
  // unlisted sort id 2 is not dropped to fall back on plain German.
  for (uint32_t id : {0u, 0x0001u, 0x0439u /* Unicode-only */, 0x9999u, 0x20407u, 0xFFFFFFFFu}) {
    EXPECT_EQ(FindLocaleInfo(id), nullptr) << std::hex << id;
    EXPECT_FALSE(IsLocaleSupported(id)) << std::hex << id;
  }
}

}  // namespace
}  // namespace vaskor
