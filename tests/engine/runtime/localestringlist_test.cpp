// The locale-ordered word list: case-insensitive order and duplicates, the wildcard and prefix
// searches of full-text lookups, re-sorting on a change of locale, and list equality.
#include "engine/runtime/localestringlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vaskor {
namespace {

constexpr int32_t kEnglish = 0x0409;

std::vector<std::string> Items(const TStringList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list[i]);
  return items;
}

// The first spelling added wins: "A" goes in before "b", then "a" and "B" are dropped as
// duplicates of them, and "c" lands at index 2. Find ignores case as well, so "C" finds it.
TEST(LocaleStringListTest, StartsSortedCaseInsensitiveWithoutDuplicates) {
  TLocaleStringList list;
  EXPECT_TRUE(list.Sorted());
  EXPECT_EQ(list.Duplicates(), TDuplicates::dupIgnore);
  EXPECT_EQ(list.GetLocaleID(), 0);
  for (const char* s : {"b", "A", "a", "B", "c"}) list.Add(s);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"A", "b", "c"}));
  int index = -1;
  EXPECT_TRUE(list.Find("C", index));
  EXPECT_EQ(index, 2);
}

// The star may stand for nothing, so "wor" matches "wor*", while "wo" is too short for the part
// before the star. An item without a star must match whole, which is why "then" does not find
// "the".
TEST(LocaleStringListTest, FindWildcardMatchesItemsEndingInAStar) {
  for (const int32_t locale : {0, kEnglish}) {
    TLocaleStringList list;
    list.SetLocaleID(locale);
    list.Add("the");
    list.Add("wor*");
    struct Case {
      const char* s;
      bool found;
      const char* item;
    };
    for (const Case& c : {Case{"world", true, "wor*"}, Case{"word", true, "wor*"}, Case{"WORK", true, "wor*"},
                          Case{"wor", true, "wor*"}, Case{"the", true, "the"}, Case{"then", false, ""},
                          Case{"wo", false, ""}, Case{"a", false, ""}}) {
      int index = -1;
      EXPECT_EQ(list.FindWildcard(c.s, index), c.found) << c.s << " locale " << locale;
      if (c.found) {
        EXPECT_EQ(list[index], c.item) << c.s << " locale " << locale;
      }
    }
    int index = -1;
    EXPECT_FALSE(list.Find("world", index));  // the plain search takes the star literally
  }
}

TEST(LocaleStringListTest, FindWildcardWithALoneStarMatchesEverything) {
  TLocaleStringList list;
  list.Add("*");
  int index = -1;
  EXPECT_TRUE(list.FindWildcard("anything", index));
  EXPECT_EQ(index, 0);
}

// The sorted items are apple, apply, banana, band, Bandana, cherry. Only the first `n` characters
// of `s` count, so "apz" with 2 finds apple. A miss returns the place where the prefix would go:
// "bat" gives 5, before cherry. A start of -4 acts as 0 and one of 99 as the item count, 6. With
// `n` at 0 the item at the start index matches.
TEST(LocaleStringListTest, FindPrefixSearchesFromTheGivenLowerBound) {
  TLocaleStringList list;
  list.SetLocaleID(kEnglish);
  for (const char* s : {"apple", "apply", "banana", "band", "Bandana", "cherry"}) list.Add(s);
  struct Case {
    const char* s;
    int n;
    int from;
    bool found;
    int index;
  };
  const Case cases[] = {
      {"ban", 3, 0, true, 2},   {"BAN", 3, 0, true, 2},  {"band", 4, 0, true, 3}, {"ban", 3, 3, true, 3},
      {"app", 3, 0, true, 0},   {"bat", 3, 0, false, 5}, {"b", 1, 0, true, 2},    {"apz", 2, 0, true, 0},
      {"ban", 3, 99, false, 6}, {"ban", 3, -4, true, 2}, {"x", 0, 4, true, 4},
  };
  for (const Case& c : cases) {
    // The index carries the lower bound in and the result out, so it is set afresh for each case.
    int index = c.from;
    EXPECT_EQ(list.FindPrefix(c.s, index, c.n), c.found) << c.s << " " << c.n << " from " << c.from;
    EXPECT_EQ(index, c.index) << c.s << " " << c.n << " from " << c.from;
  }
}

TEST(LocaleStringListTest, ChangingTheLocaleReSorts) {
  TLocaleStringList list;
  // An octal escape ends after three digits, so the 'c' that follows stays a letter; after \xE9 it
  // would be read as another hex digit.
  for (const char* s : {"fig", "\351clair", "date"}) list.Add(s);
  // Locale 0 orders the upper-cased bytes: 0xC9 comes after every ASCII letter.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"date", "fig", "\351clair"}));
  list.SetLocaleID(kEnglish);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"date", "\351clair", "fig"}));
  int index = -1;
  EXPECT_TRUE(list.Find("\311CLAIR", index));
  EXPECT_EQ(index, 1);
  // Additions follow the new order too: "eggs" goes between "\351clair" and "fig".
  EXPECT_EQ(list.Add("eggs"), 2);
}

TEST(LocaleStringListTest, ListsEqual) {
  // These are plain lists that keep the order of insertion, so the comparison goes position by
  // position: "a", "c", "b" differs from "a", "B", "c" although the items are the same.
  auto make = [](std::vector<const char*> items) {
    auto list = std::make_unique<TStringList>();
    for (const char* s : items) list->Add(s);
    return list;
  };
  const auto empty = make({});
  const auto abc = make({"a", "B", "c"});
  EXPECT_TRUE(LocaleListsEqual(0, nullptr, nullptr));
  // A missing list equals only another missing list, not an empty one.
  EXPECT_FALSE(LocaleListsEqual(0, nullptr, empty.get()));
  EXPECT_FALSE(LocaleListsEqual(0, empty.get(), nullptr));
  // The temporary list lives until the end of the full expression, so the raw pointer stays valid
  // during the call.
  EXPECT_TRUE(LocaleListsEqual(0, empty.get(), make({}).get()));
  EXPECT_TRUE(LocaleListsEqual(0, abc.get(), make({"A", "b", "C"}).get()));
  EXPECT_FALSE(LocaleListsEqual(0, abc.get(), make({"a", "b"}).get()));
  EXPECT_FALSE(LocaleListsEqual(0, abc.get(), make({"a", "c", "b"}).get()));
  EXPECT_FALSE(LocaleListsEqual(0, make({"cafe"}).get(), make({"caf\xE9"}).get()));
  EXPECT_TRUE(LocaleListsEqual(kEnglish, make({"cafe"}).get(), make({"CAF\xC9"}).get()));
}

}  // namespace
}  // namespace vaskor
