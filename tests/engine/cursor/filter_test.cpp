// The filter object: whatever plan the optimizer chose, the bitmap it computes holds exactly the records
// that record-by-record evaluation passes, on a table with deleted records, under locale 0 and another.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/engine/cursor/filterfixture.h"

namespace vaskor::test {
namespace {

// Level: without a locale; LocaleLevel, when given, under one (prefix ranges are then read back).
struct PlanCase {
  const char* Text;
  int Level;
  int LocaleLevel = -1;
};

const PlanCase kPlanCases[] = {
    {"Qty = 3", 2},
    {"Qty = NULL", 2},
    {"Qty <> 3", 2},
    {"Qty <> NULL", 2},
    {"Qty > 3", 2},
    {"Qty < 3", 2},
    {"Qty >= 3", 2},
    {"Qty <= 3", 2},
    {"Qty > NULL", 2},
    {"Qty < NULL", 2},
    {"3 < Qty", 2},
    {"Qty IN (1, 2)", 2},
    {"Qty NOT IN (1, 2)", 2},
    {"Qty BETWEEN 2 AND 4", 2},
    {"Qty NOT BETWEEN 2 AND 4", 2},
    {"NOT (Qty = 5)", 1},
    {"Name = 'apple'", 2},
    {"Name = NULL", 2},
    {"Name > NULL", 2},
    {"Name > 'apple'", 2},
    {"Name > 'berry'", 2},
    {"Name >= 'berry'", 2},
    {"Name < 'banana'", 2},
    {"Name <> 'apple'", 2},
    {"Name BETWEEN 'b' AND 'c'", 2},
    {"Name LIKE 'b%'", 2, 1},
    {"Name NOT LIKE 'b%'", 1, 0},
    {"Name LIKE '%rr%'", 0},
    {"Name = 'ch*'", 2, 1},
    {"UPPER(Name) = 'APPLE'", 0},
    {"UPPER(Name) = UPPER('apple')", 2},
    {"LOWER(Name) IN (LOWER('Apple'), LOWER('BEAN'))", 2},
    {"Name IN ('apple', 'date')", 2},
    {"TEXTSEARCH('data' IN Notes)", 2},
    {"TEXTSEARCH('data base*' IN Notes)", 2},
    {"TEXTSEARCH('the' IN Notes)", 2},
    {"TEXTSEARCH('fox' IN Notes) = FALSE", 0},
    {"Extra = 3", 0},
    {"Qty > 2 AND Extra = 4", 1},
    {"Extra = 4 AND Qty > 2", 1},
    {"Qty = 1 OR Name = 'date'", 2},
    {"Qty = 1 OR Extra = 2", 0},
    {"(Qty > 1 AND Qty < 5) OR NOT (Name = 'apple')", 1},
    {"Qty = 2 AND Name = 'bean' AND TEXTSEARCH('data' IN Notes)", 1},
    {"Qty = 2 AND Name LIKE 'b%' AND TEXTSEARCH('data' IN Notes)", 1},
    {"NOT (Qty IN (1, 2) OR Name = 'bean')", 1},
    {"1 = 1", 2},
    {"1 = 2", 2},
};

class FilterPlanTest : public FilterTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FilterPlanTest, IndexPlansPassTheRecordsThatEvaluationPasses) {
  const uint32_t locale = GetParam();
  if (locale != 0 && !engine_.IsValidLocale(locale)) GTEST_SKIP() << "no collation for locale " << locale;
  MakeStock(locale, 90);
  CursorHolder cursor(OpenCursor("stock"));
  for (const PlanCase& c : kPlanCases) {
    SCOPED_TRACE(c.Text);
    TFilter* filter = cursor->AddFilter(nullptr, c.Text, nullptr, true, nullptr, false, true, false, false);
    cursor->ActivateFilter(filter);
    EXPECT_EQ(filter->OptimizationLevel(), locale != 0 && c.LocaleLevel >= 0 ? c.LocaleLevel : c.Level);
    TDataBitmap expected;
    expected.SetSize(cursor->GetLastRecordNumber());
    cursor->EvaluateFilterOnBitmap(expected, filter->Expression(), kFreshEvaluation, nullptr, nullptr);
    const std::set<int32_t> passed = Bits(cursor->Filters().Result);
    EXPECT_EQ(passed, Bits(expected));
    // Physical numbers are the IDs: the records were appended in order and deleted afterwards.
    EXPECT_EQ(Sorted(Ids(*cursor)), passed);
    EXPECT_EQ(cursor->GetRecordCount(), static_cast<int32_t>(passed.size()));
    cursor->DropFilter(filter);
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, FilterPlanTest, ::testing::Values(0u, 0x0409u));

TEST_F(FilterTest, StrictComparisonsOnStringsExcludeTheConstant) {
  if (!engine_.IsValidLocale(0x0409)) GTEST_SKIP() << "no collation for locale 1033";
  MakeStock(0x0409, 40, 0);
  CursorHolder cursor(OpenCursor("stock"));
  for (const char* text : {"Name > 'berry'", "Name < 'berry'", "Name <> 'berry'"}) {
    SCOPED_TRACE(text);
    TFilter* filter = cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    cursor->ActivateFilter(filter);
    ASSERT_EQ(filter->OptimizationLevel(), 2);
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) EXPECT_NE(GetText(*cursor, record, "Name"), "berry");
    cursor->DropFilter(filter);
  }
}

TEST_F(FilterTest, StopWordsAloneMatchEveryRecordThroughTheIndex) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  const int32_t all = cursor->GetRecordCount();
  TFilter* filter = cursor->AddFilter(nullptr, "TEXTSEARCH('the' IN Notes)", nullptr, true, nullptr, false,
                                      true, false, false);
  cursor->ActivateFilter(filter);
  EXPECT_EQ(filter->OptimizationLevel(), 2);
  EXPECT_EQ(cursor->GetRecordCount(), all);
}

TEST_F(FilterTest, NotThroughTheIndexLeavesDeletedRecordsOut) {
  MakeStock(0, 30);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter =
      cursor->AddFilter(nullptr, "NOT (Qty = 5)", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(filter);
  for (int32_t deleted : {5, 10, 15, 20, 25, 30}) {
    EXPECT_FALSE(filter->ResultBitmap().GetBit(deleted)) << deleted;
  }
}

TEST_F(FilterTest, FilterOnAnEmptyTableLeavesItsBitmapAlone) {
  MakeStock(0, 0);
  CursorHolder cursor(OpenCursor("stock"));
  TFilter* filter = cursor->AddFilter(nullptr, "Qty = 1", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(filter);
  EXPECT_EQ(filter->ResultBitmap().Size(), 0);
  EXPECT_EQ(cursor->GetRecordCount(), 0);
  EXPECT_TRUE(Ids(*cursor).empty());
}

// The first three rows of the mixed table: I and F 5, NULL, -3; S 'b', NULL, 'ab'. A comparison with a
// NULL is false but for NULL >= NULL and NULL <= NULL, so a bound that is NULL makes BETWEEN false off
// strings and NOT BETWEEN true, whatever the value; on a string the NULL bound orders as the empty text.
struct BoundCase {
  const char* Text;
  std::set<int32_t> Ids;
  bool CaseInsensitive = false;
};

const BoundCase kBoundCases[] = {
    {"I NOT BETWEEN 1 AND NULL", {1, 2, 3}},
    {"I NOT BETWEEN NULL AND 1", {1, 2, 3}},
    {"F NOT BETWEEN 1 AND NULL", {1, 2, 3}},
    {"F NOT BETWEEN NULL AND 1", {1, 2, 3}},
    {"I BETWEEN 1 AND NULL", {}},
    {"F BETWEEN NULL AND 1", {}},
    {"I BETWEEN NULL AND NULL", {2}},
    {"I NOT BETWEEN NULL AND NULL", {1, 3}},
    {"NOT (I NOT BETWEEN NULL AND NULL)", {2}},
    {"F NOT BETWEEN NULL AND NULL", {1, 3}},
    {"I NOT BETWEEN -3 AND 4", {1, 2}},
    {"I NOT BETWEEN -10 AND 10", {2}},
    {"S BETWEEN NULL AND 'a'", {2}},
    {"S NOT BETWEEN NULL AND 'a'", {1, 3}},
    {"NOT (S NOT BETWEEN NULL AND 'a')", {2}},
    {"S NOT BETWEEN 'a' AND NULL", {1, 2, 3}},
    {"S NOT BETWEEN NULL AND NULL", {1, 3}},
    {"S NOT BETWEEN 'ab' AND 'b'", {2}},
};

std::string MixedIndexesName(MixedIndexes kind) {
  return kind == MixedIndexes::None ? "None" : kind == MixedIndexes::Ascending ? "Ascending" : "Descending";
}

// Stored text is never empty (an empty value is stored as NULL), but LOWER(NULL) is the empty text, and
// so are UPPER and LOWER of a NULL column. An ordering takes a NULL text as the empty one; = and <> tell
// them apart.
const BoundCase kEmptyTextCases[] = {
    {"LOWER(S) = LOWER(NULL)", {2}},
    {"UPPER(S) <> UPPER(NULL)", {1, 3}},
    {"UPPER(S) = NULL", {}, true},
    {"UPPER(S) <> NULL", {1, 2, 3}, true},
    {"UPPER(S) >= UPPER(NULL)", {1, 2, 3}},
    {"UPPER(S) < UPPER(NULL)", {}},
    {"UPPER(S) <= UPPER(NULL)", {2}},
    {"LOWER(S) IN ('ab', LOWER(NULL))", {2, 3}},
    {"LOWER(S) NOT IN ('ab', LOWER(NULL))", {1}},
    {"S = LOWER(NULL)", {}},
    {"S <> LOWER(NULL)", {1, 2, 3}},
    {"S >= LOWER(NULL)", {1, 2, 3}},
    {"S > LOWER(NULL)", {1, 3}},
    {"S < LOWER(NULL)", {}},
    {"S BETWEEN LOWER(NULL) AND 'ab'", {2, 3}},
    {"S NOT BETWEEN LOWER(NULL) AND 'ab'", {1}},
    {"UPPER(S) BETWEEN UPPER(NULL) AND UPPER(NULL)", {2}, true},
};

class BetweenBoundTest : public FilterTest, public ::testing::WithParamInterface<MixedIndexes> {
 protected:
  // Each case's filter shows its records, counts them and computes them as evaluation does.
  void ExpectCasesAsEvaluated(TDataCursor& cursor, const BoundCase* cases, size_t count) {
    for (const BoundCase& c : std::span(cases, count)) {
      SCOPED_TRACE(c.Text);
      TFilter* filter =
          cursor.AddFilter(nullptr, c.Text, nullptr, true, nullptr, false, true, c.CaseInsensitive, false);
      cursor.ActivateFilter(filter);
      TDataBitmap evaluated;
      evaluated.SetSize(cursor.GetLastRecordNumber());
      cursor.EvaluateFilterOnBitmap(evaluated, filter->Expression(), kFreshEvaluation, nullptr, nullptr);
      EXPECT_EQ(Bits(evaluated), c.Ids) << "evaluation";
      EXPECT_EQ(Bits(filter->ResultBitmap()), c.Ids);
      EXPECT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(c.Ids.size()));
      EXPECT_EQ(Sorted(Ids(cursor)), c.Ids);
      cursor.DropFilter(filter);
    }
  }
};

TEST_P(BetweenBoundTest, NullBoundsPassWhatEvaluationPasses) {
  MakeMixed("mixed", GetParam(), 0, 3);
  CursorHolder cursor(OpenCursor("mixed"));
  ExpectCasesAsEvaluated(*cursor, kBoundCases, std::size(kBoundCases));
}

TEST_P(BetweenBoundTest, EmptyTextsPassWhatEvaluationPasses) {
  MakeMixed("mixed", GetParam(), 0, 3);
  CursorHolder cursor(OpenCursor("mixed"));
  ExpectCasesAsEvaluated(*cursor, kEmptyTextCases, std::size(kEmptyTextCases));
}

INSTANTIATE_TEST_SUITE_P(Indexes, BetweenBoundTest,
                         ::testing::Values(MixedIndexes::None, MixedIndexes::Ascending,
                                           MixedIndexes::Descending),
                         [](const auto& info) { return MixedIndexesName(info.param); });

// Under a collation 'b' < 'B' < 'ba' < 'bob': no key stepped below or above a string divides the values
// on either side of it. Strict comparisons and <> on the mixed table's strings, through ascending,
// descending and case-insensitive indexes, pass what evaluation passes.
TEST_F(FilterTest, StrictStringComparisonsUnderALocalePassWhatEvaluationPasses) {
  if (!engine_.IsValidLocale(0x0409)) GTEST_SKIP() << "no collation for locale 1033";
  const char* const texts[] = {"S < 'B'",
                               "S > 'B'",
                               "S <> 'B'",
                               "S < 'b'",
                               "S > 'ab'",
                               "NOT (S < 'B')",
                               "S NOT IN ('B', 'a')",
                               "UPPER(S) < UPPER('a')",
                               "LOWER(S) < LOWER('B')",
                               "UPPER(S) > UPPER('b')",
                               "UPPER(S) <> UPPER('ab')"};
  for (const MixedIndexes kind : {MixedIndexes::Ascending, MixedIndexes::Descending}) {
    const std::string name = kind == MixedIndexes::Ascending ? "upward" : "downward";
    MakeMixed(name, kind, 0x0409, 11);
    CursorHolder cursor(OpenCursor(name));
    for (const char* text : texts) {
      for (const bool caseInsensitive : {false, true}) {
        SCOPED_TRACE(name + ": " + text + (caseInsensitive ? " (case-insensitive)" : ""));
        TFilter* filter =
            cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, true, caseInsensitive, false);
        cursor->ActivateFilter(filter);
        EXPECT_NE(filter->OptimizationLevel(), 0);
        TDataBitmap evaluated;
        evaluated.SetSize(cursor->GetLastRecordNumber());
        cursor->EvaluateFilterOnBitmap(evaluated, filter->Expression(), kFreshEvaluation, nullptr, nullptr);
        EXPECT_EQ(Bits(filter->ResultBitmap()), Bits(evaluated));
        EXPECT_EQ(cursor->GetRecordCount(), evaluated.CountSet());
        cursor->DropFilter(filter);
      }
    }
  }
}

}  // namespace
}  // namespace vaskor::test
