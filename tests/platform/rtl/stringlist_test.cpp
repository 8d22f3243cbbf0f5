// The string list: sorted insertion, duplicates, the binary search and its comparison hook,
// bounds checks; and the trimming and case-insensitive helpers it sorts with.
#include "platform/rtl/stringlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Reads through Count and operator[], so the comparisons below see the list in index order, as a
// caller would.
std::vector<std::string> Items(const TStringList& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list.Count(); ++i) items.push_back(list[i]);
  return items;
}

TEST(StringListTest, UnsortedListKeepsInsertionOrder) {
  TStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("b"), 2);  // duplicates only matter on a sorted list
  list.Insert(0, "c");
  // The list has four items by now, and an index equal to the count is allowed: it appends.
  list.Insert(4, "d");
  EXPECT_EQ(Items(list), (std::vector<std::string>{"c", "b", "a", "b", "d"}));
  list.Delete(1);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(list.IndexOf("B"), 2);  // the default order ignores case
  EXPECT_EQ(list.IndexOf("x"), -1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, SortedAddKeepsOrderAndIgnoresDuplicates) {
  TStringList list;
  list.SetSorted(true);
  // "apple" equals "Apple" when case is ignored, so it is dropped and five of the six texts
  // remain. "Zucchini" lands last, although by byte value its capital would sort before the small
  // letters.
  for (const char* s : {"pear", "Apple", "fig", "apple", "Zucchini", "banana"}) list.Add(s);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"Apple", "banana", "fig", "pear", "Zucchini"}));
  // The existing equal item is kept and its index reported.
  EXPECT_EQ(list.Add("FIG"), 2);
  EXPECT_EQ(list[2], "fig");
  EXPECT_EQ(list.IndexOf("PEAR"), 3);
}

TEST(StringListTest, AcceptedDuplicatesAreFoundFromTheFirst) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupAccept);
  for (const char* s : {"b", "a", "B", "c", "b", "b"}) list.Add(s);
  ASSERT_EQ(list.Count(), 6);
  int index = -1;
  EXPECT_TRUE(list.Find("b", index));
  // The list is a, four equal items, c. A binary search may hit any of the four, so it has to go
  // on to the left until it reaches the first.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[5], "c");
}

TEST(StringListTest, FindReportsTheInsertionPlaceWhenAbsent) {
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"b", "d", "f"}) list.Add(s);
  // When nothing matches, index is the place where the text would have to go to keep the order:
  // "c" belongs between "b" and "d", at 1, and "g" goes behind the last item, at 3.
  struct Case {
    const char* s;
    bool found;
    int index;
  };
  for (const Case& c : {Case{"a", false, 0}, Case{"b", true, 0}, Case{"c", false, 1}, Case{"F", true, 2},
                        Case{"g", false, 3}, Case{"", false, 0}}) {
    int index = -1;
    EXPECT_EQ(list.Find(c.s, index), c.found) << c.s;
    EXPECT_EQ(index, c.index) << c.s;
  }
  TStringList empty;
  int index = -1;
  EXPECT_FALSE(empty.Find("x", index));
  EXPECT_EQ(index, 0);
}

TEST(StringListTest, SwitchingSortedOnSortsTheItemsStably) {
  TStringList list;
  list.SetDuplicates(TDuplicates::dupAccept);
  for (const char* s : {"c", "B", "a", "b"}) list.Add(s);
  list.SetSorted(true);
  // "B" and "b" compare as equal, so their order comes from when they were added. An unstable sort
  // could swap them.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "B", "b", "c"}));
}

TEST(StringListTest, ObjectsTravelWithTheirItems) {
  TStringList list;
  list.SetSorted(true);
  list.AddObject("m", 13);
  list.AddObject("a", 1);
  list.AddObject("z", 26);
  // The numbers were added as 13, 1, 26 and come out as 1, 13, 26, so an insertion has to move
  // text and object together.
  EXPECT_EQ(list.Objects(0), 1);
  EXPECT_EQ(list.Objects(1), 13);
  EXPECT_EQ(list.Objects(2), 26);
  list.SetObject(1, 99);
  EXPECT_EQ(list.Objects(1), 99);
}

TEST(StringListTest, BadIndexesAndInsertIntoSortedListRaise) {
  TStringList list;
  list.Add("a");
  EXPECT_THROW(list[1], Exception);
  EXPECT_THROW(list[-1], Exception);
  EXPECT_THROW(list.Objects(1), Exception);
  EXPECT_THROW(list.Delete(1), Exception);
  // With one item, 0 and 1 are valid places to insert; 2 would leave a gap.
  EXPECT_THROW(list.Insert(2, "x"), Exception);
  EXPECT_THROW(list.Insert(-1, "x"), Exception);
  list.SetSorted(true);
  // Index 0 is in range, but a sorted list picks the place itself. An insert at a chosen index
  // could break the order that the binary search relies on.
  EXPECT_THROW(list.Insert(0, "x"), Exception);
  EXPECT_EQ(list.Count(), 1);
}

// A list ordered case-sensitively and backwards: Add, Find, Sort and IndexOf all follow the hook.
class ReverseList : public TStringList {
 protected:
  // The sign is turned round, so a text that is smaller by bytes sorts later. Zero is returned for
  // identical texts alone, which makes "b" and "B" different items. The results must stay
  // consistent with each other, or sorting and searching go wrong.
  int CompareStrings(const std::string& left, const std::string& right) const override {
    return left == right ? 0 : (left < right ? 1 : -1);
  }
};

TEST(StringListTest, ComparisonHookDecidesOrderAndEquality) {
  ReverseList list;
  for (const char* s : {"a", "c", "b", "B"}) list.Add(s);
  EXPECT_EQ(list.IndexOf("b"), 2);
  list.SetSorted(true);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"c", "b", "a", "B"}));
  list.Add("d");
  list.Add("b");
  // "d" goes to the front, and the second "b" is dropped as an exact duplicate, while "B" stays
  // last because its byte value is the lowest.
  EXPECT_EQ(Items(list), (std::vector<std::string>{"d", "c", "b", "a", "B"}));
  int index = -1;
  EXPECT_FALSE(list.Find("A", index));
  // "A" is below "B" by bytes, so in reverse order its place is behind all five items.
  EXPECT_EQ(index, 5);
}

TEST(StrUtilsTest, TrimRemovesBlanksAndControlsButNotHighBytes) {
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimLeft("  a "), "a ");
  EXPECT_EQ(TrimRight("  a "), "  a");
  EXPECT_EQ(Trim("   "), "");
  // Where char is signed, 0xA0 and 0xE9 are negative and would pass a plain test for "not above a
  // blank". The bytes have to be compared as unsigned for them to stay.
  EXPECT_EQ(Trim("\xA0x\xE9"), "\xA0x\xE9");
}

TEST(StrUtilsTest, CompareTextFoldsOnlyAsciiLetters) {
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_EQ(CompareText("ab", "abc"), -1);
  EXPECT_EQ(CompareText("b", "A"), 1);
  EXPECT_EQ(CompareText("_", "a"), 1);  // letters fold to upper case, which sorts before '_'
  // In Latin-1 these are the small and capital form of one letter, yet they stay different because
  // folding stops at ASCII.
  EXPECT_EQ(CompareText("\xE9", "\xC9"), 1);
  EXPECT_TRUE(SameText(".DAT", ".dat"));
  EXPECT_FALSE(SameText(".dat", ".da"));
}

}  // namespace
}  // namespace vaskor
