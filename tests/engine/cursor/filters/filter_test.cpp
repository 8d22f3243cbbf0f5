// The filter object: whatever plan the optimizer chose, the bitmap it computes holds exactly the records
// that record-by-record evaluation passes, on a table with deleted records, under locale 0 and another;
// random conditions check that through ascending and descending indexes and every order of a cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/cursor/filters/filterfixture.h"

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
    // Two bounds on one column: one key range between them.
    {"Qty >= 2 AND Qty < 5", 2},
    {"Qty > 2 AND Qty <= 4", 2},
    {"Qty < 5 AND Qty > 2", 2},
    {"Qty >= 4 AND Qty < 2", 2},
    {"Qty = 3 AND Qty >= 3", 2},
    {"Qty > 2 AND Qty > 4", 2},
    {"Qty >= NULL AND Qty < 5", 2},
    {"Qty >= 2 AND Extra < 5", 1},
    {"Name >= 'b' AND Name <= 'c'", 2},
    {"Name > 'b' AND Name <= 'c'", 2},
    {"Name >= '' AND Name < 'c'", 2},
    {"UPPER(Name) >= UPPER('b') AND UPPER(Name) <= UPPER('d')", 2},
    {"Name >= 'b' AND UPPER(Name) <= UPPER('d')", 2},
    {"(Qty >= 2 AND Qty < 5) AND Name >= 'b'", 2},
    {"NOT (Qty > 1 AND Qty < 4)", 1},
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

// ---------------------------------------------------------------------------------------------
// Index plans against evaluation, over random conditions

// Random filter texts over the mixed table: comparisons either way round, BETWEEN, IN, IS NULL, LIKE,
// prefixes, UPPER and LOWER, constant conditions, NULL and empty-text constants, nested under AND, OR
// and NOT. Each case draws from its own seed, so that a case number alone repeats it; the parts of a
// text are drawn in a braced list, whose order is fixed.
class ConditionMaker {
 public:
  explicit ConditionMaker(uint32_t seed) : random_(seed) {}

  std::string Condition(int depth) {
    if (depth > 0 && Chance(45)) {
      switch (Below(3)) {
        case 0:
          return Join({"NOT (", Condition(depth - 1), ")"});
        case 1:
          return Join({"(", Condition(depth - 1), ") AND (", Condition(depth - 1), ")"});
        default:
          return Join({"(", Condition(depth - 1), ") OR (", Condition(depth - 1), ")"});
      }
    }
    return Atom();
  }

  bool Chance(int percent) { return Below(100) < percent; }
  int Below(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

 private:
  struct Column {
    const char* Name;
    std::vector<const char*> Literals;  // values of the column's type, and a few that convert to it
  };

  static std::string Join(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts) text += part;
    return text;
  }
  template <typename T>
  const T& Pick(const std::vector<T>& values) {
    return values[static_cast<size_t>(Below(static_cast<int>(values.size())))];
  }
  std::string Either(const char* a, const char* b) { return Chance(50) ? a : b; }
  // A value for the column, NULL one time in five.
  std::string Literal(const Column& column) { return Chance(20) ? "NULL" : Pick(column.Literals); }

  const Column& AnyColumn() {
    static const std::vector<Column> kColumns = {
        {"I", {"5", "-3", "0", "1", "2", "-1", "4", "-10", "0.5"}},
        {"F", {"5", "-3", "0.5", "-2.5", "1", "0", "3.25", "0.75", "-100", "-0.0"}},
        {"S", {"'b'",   "'ab'", "'A'",         "'abc'",    "'B'",   "'ba'", "'a'",  "'bob'",
               "'Zed'", "'c'",  "'aa'",        "'bz'",     "'zz'",  "'A*'", "'b*'", "LOWER(NULL)",
               "'e'",   "'E'",  "'\xC9T\xC9'", "'\xE9t*'", "'a b'", "'a '"}},
        {"W", {"3", "-2", "0", "1", "2", "-7"}},
        {"L",
         {"1099511627776", "-5", "0", "7", "-34359738368", "6", "9007199254740993", "9007199254740992.0",
          "1.5"}},
        {"B", {"TRUE", "FALSE"}},
        {"D",
         {"'2019-01-15'", "'2019-01-20'", "'2019-01-16'", "'2019-02-01'", "'2018-12-31'", "'2019-01-18'"}},
        {"T", {"'10:00:00'", "'00:00:00'", "'12:00:00'", "'23:59:59'", "'01:00:00'", "'11:30:00'"}},
        {"TS",
         {"'2019-01-15 12:00:00'", "'2019-01-15'", "'2019-01-20 01:00:00'", "'2019-01-14'", "'2019-01-16'",
          "'2019-01-15 11:59:59'"}},
        {"U", {"65535", "0", "1000", "32768", "7", "999", "-1", "70000"}},
    };
    return Pick(kColumns);
  }

  std::string Atom() {
    static const std::vector<std::string> kOperators = {" = ", " <> ", " < ", " > ", " <= ", " >= "};
    static const std::vector<std::string> kPatterns = {"'a%'", "'%b'", "'_b%'", "'A%'", "'%'", "'b'"};
    static const std::vector<std::string> kConstant = {"1 = 1", "1 = 2", "NULL = NULL", "NULL <> NULL"};
    const Column& column = AnyColumn();
    const std::string name = column.Name;
    // A boolean column is only compared for (in)equality.
    if (name == "B") {
      switch (Below(4)) {
        case 0:
          return Join({"B", Either(" = ", " <> "), Literal(column)});
        case 1:
          return Either("B IS NULL", "B IS NOT NULL");
        case 2:
          return Either("B", "NOT B");
        default:
          return Join({Literal(column), " = B"});
      }
    }
    const bool text = name == "S";
    switch (Below(11)) {
      case 0:
      case 1:
      case 2:
        return Join({name, Pick(kOperators), Literal(column)});
      case 3:
        return Join({Literal(column), Pick(kOperators), name});
      case 4:
        return Join({name, Either(" NOT", ""), " BETWEEN ", Literal(column), " AND ", Literal(column)});
      case 5: {
        std::string list = Literal(column);
        for (int n = Below(3); n > 0; --n) list = Join({list, ", ", Literal(column)});
        return Join({name, Either(" NOT", ""), " IN (", list, ")"});
      }
      case 6:
        return Join({name, Either(" IS NOT NULL", " IS NULL")});
      case 7:
        if (!text) return Join({name, Pick(kOperators), Literal(column)});
        return Join({Either("S NOT", "S"), " LIKE ", Pick(kPatterns)});
      case 8:
        if (!text) return Join({Literal(column), Pick(kOperators), Literal(column)});
        return Join({Either("UPPER(S)", "LOWER(S)"), Pick(kOperators), Either("UPPER(", "LOWER("),
                     Literal(column), ")"});
      case 9:
        if (text) return Join({"LOWER(S) IN (LOWER('B'), 'ab', LOWER(", Literal(column), "))"});
        return Join({name, Pick(kOperators), AnyOtherColumn(name)});
      default:
        return Pick(kConstant);
    }
  }

  // A column to compare a number column with; a date or a time only compares with its own kind.
  std::string AnyOtherColumn(const std::string& name) {
    if (name == "D" || name == "T" || name == "TS") return name;
    static const std::vector<std::string> kNumbers = {"I", "F", "W", "L", "U"};
    const std::string& other = Pick(kNumbers);
    return other == name ? "ID" : other;
  }

  std::mt19937 random_;
};

// The cases that run by default; VASKOR_DIFF_CASES=<n> in the environment runs n cases instead (for
// example VASKOR_DIFF_CASES=100000 for a long search).
int32_t DifferentialCases() {
  constexpr int32_t kDefault = 300;
  const char* text = std::getenv("VASKOR_DIFF_CASES");
  if (text == nullptr || *text == 0) return kDefault;
  return std::max(1, std::atoi(text));
}

// The three tables hold the same records: one with no index on the columns, one with ascending and one
// with descending indexes on every column. Every order of each (physical, primary, each secondary) shows
// under a filter the records that evaluation without an index passes, in the order's sequence, the same
// backward, and counts them, both when the filter is switched on and after each change of order.
class FilterDifferentialTest : public FilterTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  struct View {
    std::string Table;
    std::unique_ptr<CursorHolder> Cursor;
    std::vector<uint8_t> Orders;                  // physical, primary and every secondary index
    std::vector<std::vector<int32_t>> Sequences;  // the IDs of each order without a filter
  };

  void SetUp() override {
    FilterTest::SetUp();
    const uint32_t locale = GetParam();
    if (locale != 0 && !engine_.IsValidLocale(locale)) GTEST_SKIP() << "no collation for locale " << locale;
    constexpr int32_t kRows = 40;
    const std::pair<const char*, MixedIndexes> tables[] = {{"plain", MixedIndexes::None},
                                                           {"upward", MixedIndexes::Ascending},
                                                           {"downward", MixedIndexes::Descending}};
    for (const auto& [name, kind] : tables) {
      MakeMixed(name, kind, locale, kRows);
      View view;
      view.Table = name;
      view.Cursor = std::make_unique<CursorHolder>(OpenCursor(name));
      TDataCursor& cursor = **view.Cursor;
      view.Orders.push_back(kPhysicalOrder);
      for (int32_t n = 0; n <= cursor.GetIndexCount(); ++n) view.Orders.push_back(static_cast<uint8_t>(n));
      for (uint8_t order : view.Orders) {
        cursor.SetIndexNumber(order);
        view.Sequences.push_back(Ids(cursor));
      }
      views_.push_back(std::move(view));
    }
  }

  void TearDown() override {
    views_.clear();
    FilterTest::TearDown();
  }

  // The IDs whose records the filter's tree passes, each record evaluated on its own.
  std::set<int32_t> Evaluated(TDataCursor& cursor, TFilter& filter) {
    std::set<int32_t> passed;
    CursorHolder reader(OpenCursor(cursor.TableName()));
    reader->SetIndexNumber(kPhysicalOrder);
    std::vector<uint8_t> record(reader->RecordSize());
    TDataBitmap scratch;
    scratch.SetSize(cursor.GetLastRecordNumber());
    reader->SetToBegin();
    while (reader->GetNextRecord(record.data()) == 0) {
      const int32_t id = GetInt(*reader, record, "ID");
      if (cursor.TestRecordForFilter(record.data(), 0, scratch, filter.Expression(), nullptr, nullptr)) {
        passed.insert(id);
      }
    }
    return passed;
  }

  // What the cursor shows in its current order agrees with `expected`.
  static void ExpectView(TDataCursor& cursor, const std::vector<int32_t>& sequence,
                         const std::set<int32_t>& expected, const std::string& where) {
    SCOPED_TRACE(where);
    std::vector<int32_t> inOrder;
    for (int32_t id : sequence) {
      if (expected.count(id) != 0) inOrder.push_back(id);
    }
    EXPECT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(expected.size())) << "count before walking";
    const std::vector<int32_t> forward = Ids(cursor);
    EXPECT_EQ(forward, inOrder) << "forward";
    std::vector<int32_t> backward = IdsBackward(cursor);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, inOrder) << "backward";
    EXPECT_EQ(cursor.GetRecordCount(), static_cast<int32_t>(expected.size())) << "count after walking";
  }

  std::vector<View> views_;
};

TEST_P(FilterDifferentialTest, EveryOrderShowsWhatEvaluationPasses) {
  const int32_t cases = DifferentialCases();
  for (int32_t number = 0; number < cases; ++number) {
    ConditionMaker maker(static_cast<uint32_t>(number) * 7919u + 17u);
    const std::string text = maker.Condition(3);
    const bool caseInsensitive = maker.Chance(20);
    const bool noPartialCompare = maker.Chance(10);
    // Now and then a second filter, evaluated after the first or not, the two switched on together or
    // one by one: the cursor shows what both pass.
    const std::string second = maker.Chance(30) ? maker.Condition(2) : std::string();
    const bool secondAfter = maker.Chance(50);
    const bool together = maker.Chance(50);
    // Now and then every filtered view gets the sorted key list that navigation steps through instead
    // of the index (by default only one of at most 1 % of the table does).
    const bool keyList = maker.Chance(40);
    engine_.SetTableFilterIndexThreshhold(keyList ? 100 : 1);
    // Now and then a range of IDs on the primary index as well.
    const int32_t lowId = maker.Chance(35) ? 1 + maker.Below(20) : 0;
    const int32_t highId = lowId + maker.Below(25);
    SCOPED_TRACE("case " + std::to_string(number) + ": " + text + (caseInsensitive ? " [ci]" : "") +
                 (noPartialCompare ? " [no partial]" : "") +
                 (second.empty() ? "" : " with " + second + (secondAfter ? " [after]" : "")) +
                 (lowId == 0 ? "" : " in IDs " + std::to_string(lowId) + ".." + std::to_string(highId)) +
                 (keyList ? " [key list]" : ""));
    std::set<int32_t> expected;
    bool first = true;
    for (View& view : views_) {
      TDataCursor& cursor = **view.Cursor;
      // Switched on in one order, then walked through all of them.
      const size_t start = static_cast<size_t>(number) % view.Orders.size();
      cursor.SetIndexNumber(view.Orders[start]);
      TFilter* filter = cursor.AddFilter(nullptr, text, nullptr, true, nullptr, false, true, caseInsensitive,
                                         noPartialCompare);
      TFilter* other = second.empty() ? nullptr
                                      : cursor.AddFilter(nullptr, second, nullptr, true, nullptr, secondAfter,
                                                         true, false, false);
      if (first) {
        expected = Evaluated(cursor, *filter);
        if (other != nullptr) {
          const std::set<int32_t> both = Evaluated(cursor, *other);
          std::erase_if(expected, [&](int32_t id) { return both.count(id) == 0; });
        }
        first = false;
      }
      if (other != nullptr && together) {
        cursor.ActivateFilter(nullptr);
      } else {
        cursor.ActivateFilter(filter);
        if (other != nullptr) cursor.ActivateFilter(other);
      }
      ExpectView(cursor, view.Sequences[start], expected,
                 view.Table + " activated in order " + std::to_string(view.Orders[start]));
      for (size_t i = 0; i < view.Orders.size(); ++i) {
        const size_t at = (start + 1 + i) % view.Orders.size();
        cursor.SetIndexNumber(view.Orders[at]);
        ExpectView(cursor, view.Sequences[at], expected,
                   view.Table + " switched to order " + std::to_string(view.Orders[at]));
      }
      if (lowId != 0) {
        cursor.SetIndexNumber(0);
        std::vector<uint8_t> low = NewRecord(cursor);
        PutInt(cursor, low, "ID", lowId);
        std::vector<uint8_t> high = NewRecord(cursor);
        PutInt(cursor, high, "ID", highId);
        cursor.SetRange(false, low.data(), 1, high.data(), 1);
        std::set<int32_t> inRange = expected;
        std::erase_if(inRange, [&](int32_t id) { return id < lowId || id > highId; });
        ExpectView(cursor, view.Sequences[1], inRange, view.Table + " with a range");
        cursor.ResetRange();
      }
      cursor.DropFilter(nullptr);
    }
    // The first case that disagrees is the one to look at; the rest would repeat it.
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Locales, FilterDifferentialTest, ::testing::Values(0u, 0x0409u));

}  // namespace
}  // namespace vaskor::test
