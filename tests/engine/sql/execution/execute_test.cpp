// Tests of executing SELECT over one table: rows of live and canned results, WHERE placed as filters or
// tested per row, ORDER BY and TOP, parameters bound again at each execution, transactions, the plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/fieldsize.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;
using Lines = std::vector<std::string>;

// Runs SELECT statements, with a few transaction and data-changing ones, through the whole path of
// a prepared statement and compares the result with rows, errors or plan text written down by hand
// or computed beside it. The fixture makes the small table t afresh for a test. A test prepares
// SQL text, asking for a live result (a view of the table itself) or leaving it canned (a built
// copy), then calls Execute and reads the returned cursor as lines of text. Many tests run one
// text in both ways, or one prepared statement many times, since state left by an earlier run is
// what they look for.
class ExecuteTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    // The expectations rest on these five rows of ID, Grp, Name, Amount, Flag: 1|10|anna|5.5|TRUE,
    // 2|20|bert|1.5|FALSE, 3|10|carl|9|FALSE, 4|NULL|NULL|3|TRUE and 5|30|dora|7.25|TRUE. Changing
    // a value here changes expected rows, row counts and plan texts across the tests.
    CreateSampleT();
  }
};

// A row is written as its column values joined by '|', with NULL as the word NULL. Rows are
// compared as an ordered list, so a case fixes the order as well as the content.
struct SelectCase {
  std::string Text;
  Lines Rows;
};

TEST_F(ExecuteTest, RowsOfCannedAndLiveResultsAgree) {
  // Worked case: Amount * 2 > 10 holds for 11, 18 and 14.5, that is rows 1, 3 and 5, and ID <> 3
  // leaves 1 and 5. Row 4 has a NULL Grp, so it passes Grp <> 10 but fails Grp < 15. The two cases
  // at the limits of a 32-bit integer guard the inward step: one past 2147483647 or one below
  // -2147483648 would wrap round and turn an empty range into a full one.
  const std::vector<SelectCase> cases = {
      {"SELECT ID, Name FROM t WHERE Grp = 10", {"1|anna", "3|carl"}},
      {"SELECT * FROM t WHERE ID = 2", {"2|20|bert|1.5|FALSE"}},
      {"SELECT ID FROM t WHERE Grp BETWEEN 15 AND 30", {"2", "5"}},
      {"SELECT ID FROM t WHERE Grp IN (10, 30) AND Amount > 6", {"3", "5"}},
      {"SELECT ID FROM t WHERE Name LIKE 'b%' OR Name LIKE '%a'", {"1", "2", "5"}},
      // A NULL text matches a lone wildcard, as a filter and per row alike.
      {"SELECT ID FROM t WHERE Name LIKE '%'", {"1", "2", "3", "4", "5"}},
      {"SELECT ID FROM t WHERE Amount * 2 > 10 AND ID <> 3", {"1", "5"}},
      {"SELECT ID FROM t WHERE 25 < Grp", {"5"}},
      // A bare boolean column is a condition of its own, never dropped.
      {"SELECT ID FROM t WHERE Flag", {"1", "4", "5"}},
      {"SELECT ID FROM t WHERE NOT Flag", {"2", "3"}},
      // Comparisons with NULL are false; NULL = NULL is true.
      {"SELECT ID FROM t WHERE Grp = NULL", {"4"}},
      {"SELECT ID FROM t WHERE Grp <> 10", {"2", "4", "5"}},
      {"SELECT ID FROM t WHERE Grp < 15", {"1", "3"}},
      {"SELECT ID FROM t WHERE 1 = 0", {}},
      {"SELECT ID FROM t WHERE 1 = 1 AND ID < 3", {"1", "2"}},
      {"SELECT ID FROM t WHERE TEXTSEARCH('bert' IN Name)", {"2"}},
      {"SELECT ID FROM t WHERE ID BETWEEN 2 AND 4 AND Flag", {"4"}},
      {"SELECT ID FROM t WHERE ID BETWEEN 4 AND 2", {}},
      // Two bounds of one column: the key range between them, a strict bound on integers one value inward.
      {"SELECT ID FROM t WHERE ID >= 2 AND ID < 4", {"2", "3"}},
      {"SELECT ID FROM t WHERE ID > 2 AND ID <= 4", {"3", "4"}},
      {"SELECT ID FROM t WHERE ID < 5 AND ID > 3", {"4"}},
      {"SELECT ID FROM t WHERE ID > 4 AND ID < 5", {}},
      {"SELECT ID FROM t WHERE ID > 2147483647 AND ID < 3", {}},
      {"SELECT ID FROM t WHERE ID > 0 AND ID < -2147483648", {}},
      {"SELECT ID FROM t WHERE ID >= 2 AND ID > 3", {"4", "5"}},
      {"SELECT ID FROM t WHERE Grp >= 10 AND Grp < 30", {"1", "2", "3"}},
      {"SELECT ID FROM t WHERE Grp > 10 AND Grp < 30", {"2"}},
      {"SELECT ID FROM t WHERE Amount > 3 AND Amount <= 7.25", {"1", "5"}},
      {"SELECT ID FROM t WHERE Grp >= 10 AND ID < 3", {"1", "2"}},
      {"SELECT RecordID, Name FROM t WHERE ID >= 4", {"4|NULL", "5|dora"}},
      {"SELECT Flag, Name, Grp, ID FROM t WHERE Amount > 6", {"FALSE|carl|10|3", "TRUE|dora|30|5"}},
      {"SELECT Flag, Name, Grp, ID FROM t WHERE Grp >= 10 AND Amount > 6",
       {"FALSE|carl|10|3", "TRUE|dora|30|5"}},
  };
  for (const SelectCase& row : cases) {
    // No case has an ORDER BY, so the same list for both runs also demands that a filter or key
    // range delivers rows in the order a plain scan does.
    EXPECT_EQ(Select(row.Text), row.Rows) << row.Text;
    // The same condition as a filter of a live result.
    EXPECT_EQ(Select(row.Text, true), row.Rows) << row.Text << " (live)";
  }
}

TEST_F(ExecuteTest, ALiveResultShowsItsSelectListOverTheTable) {
  TQueryStatement& statement = Prepared("SELECT Name, Amount * 2 AS Twice, ID FROM t WHERE Grp = 10", true);
  // Without this check a statement that fell back to canned would still give the right rows, and
  // the test would say nothing about live results.
  ASSERT_TRUE(statement.LiveResult);
  // Execute takes the parameter descriptors, the record holding their values, and whether a plan
  // is wanted. A statement without parameters passes an empty list and a null record.
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ColumnNames(*result), (std::vector<std::string>{"Name", "Twice", "ID"}));
  EXPECT_EQ(Rows(*result), (Lines{"anna|11|1", "carl|18|3"}));
  // Column numbers of the result count the select list from 1. ID is the third column here though
  // it is the first of t, and its origin still names the table's column.
  EXPECT_EQ(result->GetFieldDef(3)->Origin, "t.ID");
  // A condition on a column outside the select list, as a filter and as a key range.
  EXPECT_EQ(Select("SELECT Name FROM t WHERE Amount > 5 AND Flag", true), (Lines{"anna", "dora"}));
  // ID is the key of the table but no column of this result, so the key range must be set by the
  // table's own column numbers.
  EXPECT_EQ(Select("SELECT Name FROM t WHERE ID = 3", true), (Lines{"carl"}));
}

TEST_F(ExecuteTest, ComputedColumnsAndOrder) {
  // NULL sorts below every value: row 4 comes first by Grp ascending and last descending. Rows
  // equal in the sort key keep their scan order, so TOP 3 by Grp gives 4, 1, 3. TOP cuts after
  // WHERE and ORDER BY have been applied, and ORDER BY 2 means the second item of the select list.
  // Dividing two integers keeps the fraction: 3 / 2 is 1.5.
  const std::vector<SelectCase> cases = {
      {"SELECT ID, Amount * 2 AS Twice FROM t WHERE ID < 3", {"1|11", "2|3"}},
      {"SELECT ID / 2 FROM t WHERE ID = 3", {"1.5"}},
      {"SELECT Name, ID FROM t WHERE Grp IS NOT NULL ORDER BY Name DESC", {"dora|5", "carl|3", "bert|2", "anna|1"}},
      {"SELECT ID, Amount FROM t ORDER BY Amount", {"2|1.5", "4|3", "1|5.5", "5|7.25", "3|9"}},
      {"SELECT ID FROM t ORDER BY 1 DESC", {"5", "4", "3", "2", "1"}},
      {"SELECT ID, Amount FROM t ORDER BY Amount DESC TOP 2", {"3|9", "5|7.25"}},
      {"SELECT ID, Amount FROM t ORDER BY 2 TOP 2", {"2|1.5", "4|3"}},
      {"SELECT ID, Grp FROM t ORDER BY Grp TOP 3", {"4|NULL", "1|10", "3|10"}},
      {"SELECT ID FROM t TOP 2", {"1", "2"}},
      {"SELECT ID FROM t WHERE Amount > 2 ORDER BY ID DESC TOP 2", {"5", "4"}},
      {"SELECT Grp, ID FROM t ORDER BY Grp DESC, ID", {"30|5", "20|2", "10|1", "10|3", "NULL|4"}},
      {"SELECT RecordID, Name FROM t WHERE ID >= 4", {"4|NULL", "5|dora"}},
      {"SELECT Flag, Name, Grp, ID FROM t WHERE Amount > 6", {"FALSE|carl|10|3", "TRUE|dora|30|5"}},
      {"SELECT Flag, Name, Grp, ID FROM t WHERE Grp >= 10 AND Amount > 6",
       {"FALSE|carl|10|3", "TRUE|dora|30|5"}},
  };
  for (const SelectCase& row : cases) EXPECT_EQ(Select(row.Text), row.Rows) << row.Text;
}

// An expression in the select list is evaluated for a value, not as a filter, yet must treat NULL
// alike. Grp IN (30, NULL) is true for row 4, because NULL equals the NULL in the list, and Grp =
// NULL takes the THEN branch there.
TEST_F(ExecuteTest, SelectListExpressionsTestNullsAsWhereDoes) {
  // Grp is NULL in row 4 only.
  const std::vector<SelectCase> cases = {
      {"SELECT ID, Grp IS NULL FROM t WHERE ID > 2", {"3|FALSE", "4|TRUE", "5|FALSE"}},
      {"SELECT ID, CASE WHEN Grp IS NULL THEN -1 ELSE Grp END FROM t WHERE ID > 2", {"3|10", "4|-1", "5|30"}},
      {"SELECT ID, CASE WHEN Grp IN (30, NULL) THEN 1 ELSE 0 END FROM t WHERE ID > 2", {"3|0", "4|1", "5|1"}},
      {"SELECT ID, CASE WHEN Name IS NOT NULL THEN Name ELSE 'none' END FROM t WHERE ID > 3",
       {"4|none", "5|dora"}},
      {"SELECT ID, IF(Grp = NULL THEN 0 ELSE 1) FROM t WHERE ID > 3", {"4|0", "5|1"}},
  };
  for (const SelectCase& row : cases) EXPECT_EQ(Select(row.Text), row.Rows) << row.Text;
}

TEST_F(ExecuteTest, LiveOrCannedByEachRule) {
  // The flag says whether a request for a live result is granted. An ORDER BY is granted when an
  // index of t already holds that order: ID and Grp ascending are served, Grp descending and Name
  // are not. TOP, INTO, DISTINCT, aggregates and grouping need built rows. A narrower select list
  // or a computed column does not stand in the way.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT * FROM t", true},
      {"SELECT ID, Grp, Name, Amount, Flag FROM t", true},
      {"SELECT * FROM t WHERE Grp = 10", true},
      {"SELECT * FROM t ORDER BY Grp", true},
      {"SELECT * FROM t ORDER BY ID", true},
      {"SELECT * FROM t ORDER BY Grp DESC", false},
      {"SELECT * FROM t ORDER BY Name", false},
      {"SELECT * FROM t TOP 2", false},
      {"SELECT * FROM t INTO r", false},
      {"SELECT ID FROM t", true},
      {"SELECT ID, Amount * 2 FROM t", true},
      {"SELECT DISTINCT * FROM t", false},
      {"SELECT COUNT(*) FROM t", false},
      {"SELECT Grp FROM t GROUP BY Grp", false},
      {"SELECT Grp FROM t GROUP BY Grp HAVING Grp > 1", false},
  };
  for (const auto& [text, live] : cases) {
    TQueryStatement* statement = nullptr;
    try {
      statement = &Prepared(text, true);
    } catch (const EVASKOREngineError& error) {
      // DISTINCT and grouping come later; they are canned before they refuse to run.
      EXPECT_FALSE(live) << text << ": " << error.what();
      // The statement pointer is still null after a throw, so the flag checks below must be
      // skipped.
      continue;
    }
    EXPECT_EQ(statement->LiveResult, live) << text;
    // The two flags have to agree: a live result is read through a cursor shared with the table, a
    // canned one through a cursor of its own.
    EXPECT_EQ(statement->SharedCursor, live) << text;
  }
  // Even the simplest SELECT stays canned unless a live result is asked for.
  EXPECT_FALSE(Prepared("SELECT * FROM t").LiveResult);
}

TEST_F(ExecuteTest, ATableWiderThanALiveCursorIsCanned) {
  std::vector<TFieldDescriptor> fields;
  // Field numbers start at 1, and the columns are named c1 to c1024 so that the last query can
  // pick the two ends.
  for (uint16_t n = 1; n <= 1024; ++n) fields.push_back(test::Field(n, "c" + std::to_string(n), fdInteger));
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = test::PrimaryAndTextIndexes();
  TDataCursor* cursor = TDataCursor::Create(*db_);
  // The name "wide" is not among the arguments of CreateTable, so the cursor must carry it
  // beforehand.
  cursor->SetTableName("wide");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "", 16384, 512, 0, nullptr, {}, {}, false, fields, 0, indexes, false);
  // The creating cursor was marked exclusive, so it is given up before the queries open the table.
  cursor->Destroy();
  TQueryStatement& all = Prepared("SELECT * FROM wide", true);
  EXPECT_FALSE(all.LiveResult);
  TDataCursor* result = all.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->FieldCount(), 1024);
  // The same table gives a live result when two columns are selected, so the limit counts the
  // columns of the result and not those of the table.
  EXPECT_TRUE(Prepared("SELECT c1, c1024 FROM wide", true).LiveResult);
}

TEST_F(ExecuteTest, LiveResultFollowsTheOrderByIndexAndIsTheTable) {
  TQueryStatement& statement = Prepared("SELECT * FROM t ORDER BY Grp", true);
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  // Index 0 is the primary key and 1 is ByGrp, so the ORDER BY is met by switching the cursor to
  // that index instead of sorting.
  EXPECT_EQ(result->ActiveIndex(), 1);
  // A live result without WHERE counts the whole table as its affected rows.
  EXPECT_EQ(statement.RowsAffected, 5);
  EXPECT_EQ(Rows(*result).front(), "4|NULL|NULL|3|TRUE");
}

// Indexes of "d": Grp descending, and Name without regard to case.
std::vector<TIndexDescriptor> DescendingAndNoCaseIndexes() {
  TIndexDescriptor descending;
  descending.Name = "ByGrpDesc";
  // Field numbers are 1-based positions in the table: 2 is Grp and, further down, 3 is Name.
  descending.FieldNumbers[0] = 2;
  descending.FieldCount = 1;
  // Descending order is marked twice, for the single key column and for the index as a whole. The
  // test below checks that a result's own key sets the second mark by the same rule.
  descending.Descending[0] = 1;
  descending.DescendingOption = 1;
  TIndexDescriptor noCase;
  noCase.Name = "ByNameNoCase";
  noCase.FieldNumbers[0] = 3;
  noCase.FieldCount = 1;
  noCase.CaseInsensitive = 1;
  // The order of this list decides the index numbers. ByGrp already has number 1, so ByGrpDesc
  // becomes 2, which the ResultIndex check relies on.
  return {descending, noCase};
}

TEST_F(ExecuteTest, OneDescendingRuleForTheOrderIndexAndTheResultKey) {
  CreateTable({{1, 10, "b", 1, true}, {2, 30, "A", 2, true}, {3, 20, "c", 3, true}}, "d",
              DescendingAndNoCaseIndexes());
  TQueryStatement& descending = Prepared("SELECT * FROM d ORDER BY Grp DESC", true);
  EXPECT_TRUE(descending.LiveResult);
  // Both directions on Grp can be live here because the table has an index for each, and the
  // number tells which one was chosen: 2 for descending, 1 for ascending.
  EXPECT_EQ(descending.Query()->ResultIndex, 2);
  TQueryStatement& ascending = Prepared("SELECT * FROM d ORDER BY Grp", true);
  EXPECT_TRUE(ascending.LiveResult);
  EXPECT_EQ(ascending.Query()->ResultIndex, 1);
  // A canned result keyed on the same order marks its key descending by the same rule.
  TQueryStatement& canned = Prepared("SELECT ID, Grp FROM d ORDER BY Grp DESC");
  // Index 0 of the target cursor is the key that orders the canned rows. It can be read before
  // Execute because preparing the statement already builds that cursor.
  EXPECT_EQ(canned.Query()->TargetCursor->GetIndexDef(0).DescendingOption, 1);
  EXPECT_EQ(Rows(*canned.Execute({}, nullptr, false)), (Lines{"2|30", "3|20", "1|10"}));
  TQueryStatement& mixed = Prepared("SELECT ID, Grp FROM d ORDER BY Grp DESC, ID");
  // One ascending column among the keys is enough to clear the mark for the whole index, so it
  // stands for "every key column descends" and not for "some do".
  EXPECT_EQ(mixed.Query()->TargetCursor->GetIndexDef(0).DescendingOption, 0);
  // ORDER BY Name (case-sensitive) is not served by the case-insensitive index.
  EXPECT_FALSE(Prepared("SELECT * FROM d ORDER BY Name", true).LiveResult);
  EXPECT_TRUE(Prepared("SELECT * FROM d ORDER BY Name NOCASE", true).LiveResult);
}

TEST_F(ExecuteTest, MinAndMaxComeFromAnIndexOnlyWhenItComparesAsTheyDo) {
  CreateTable({{1, 10, "b", 1, true}}, "d", DescendingAndNoCaseIndexes());
  // An index can answer a lone aggregate if its order is the order the aggregate compares by.
  // MIN(Name) compares with regard to case while the index on Name ignores it, Amount has no
  // index, and MIN with MAX together are two aggregates. COUNT(*) takes the short way as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT MIN(Grp) FROM d", true},   {"SELECT MAX(ID) FROM d", true},
      {"SELECT COUNT(*) FROM d", true},   {"SELECT MIN(Name) FROM d", false},
      {"SELECT MAX(Amount) FROM d", false}, {"SELECT MIN(Grp), MAX(Grp) FROM d", false},
  };
  for (const auto& [text, fromIndex] : cases) {
    // The choice is made while preparing, so nothing is executed and the single row in the table
    // does not matter.
    EXPECT_EQ(Prepared(text).Query()->IndexAggregate, fromIndex) << text;
  }
}

TEST_F(ExecuteTest, AnExpressionOverAggregatesReadsTheirHiddenItems) {
  TQueryStatement& statement = Prepared("SELECT SUM(Amount) * 2, COUNT(*) FROM t");
  const TDataQuery& query = *statement.Query();
  // Two items were written, but the SUM inside the multiplication needs a place where its total is
  // gathered, so preparing appends it as a third item.
  ASSERT_EQ(query.SelectList.size(), 3u);
  const TResultField& hidden = *query.SelectList[2];
  EXPECT_TRUE(hidden.NestedAggregate);
  EXPECT_EQ(hidden.ResultName, "Sum Of Amount");
  EXPECT_EQ(query.SelectList[0]->ResultName, "Expression");
  EXPECT_EQ(query.SelectList[1]->ResultName, "Count Of *");
  // The left operand of the multiplication was the call SUM(Amount). It has been rewritten into a
  // plain column token that reads field 3 of the result, so its arguments are gone and the
  // expression works on the finished total.
  const TExpToken* call = query.SelectList[0]->Expression->Left;
  EXPECT_EQ(call->TokenClass, tcColumn);
  EXPECT_EQ(call->FieldNo, 3);
  EXPECT_EQ(call->ColumnName, "Sum Of Amount");
  EXPECT_TRUE(call->Args.empty());
  // The helper column is part of the result record but marked hidden, so that readers who skip
  // hidden fields see just the two columns written in the query.
  EXPECT_EQ(query.TargetCursor->GetFieldDef(3)->Hidden, 1);
}

TEST_F(ExecuteTest, TheQueryProgressCallbackCanAbort) {
  TQueryStatement& statement = Prepared("SELECT ID, Amount * 2 FROM t");
  std::vector<int> reported;
  // The callback stops the run by setting its last argument to a nonzero value. With five rows in
  // t the scan passes 40 percent at the second row.
  statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
    reported.push_back(percent);
    abort = percent >= 40 ? 1 : 0;
  });
  statement.Execute({}, nullptr, false);
  EXPECT_FALSE(statement.LastExecutionFinished());
  ASSERT_FALSE(reported.empty());
  // The last report being 40 also shows that no call follows the one that asked to stop.
  EXPECT_EQ(reported.back(), 40);
  // The rows built before the abort stay.
  EXPECT_EQ(statement.RowsAffected, 1);
  // Taking the callback away also drops its reference to the local vector. The full run that
  // follows shows that an abort ends one execution and leaves the prepared statement usable.
  statement.SetOnQueryProgress(nullptr, nullptr);
  statement.Execute({}, nullptr, false);
  EXPECT_TRUE(statement.LastExecutionFinished());
  EXPECT_EQ(statement.RowsAffected, 5);
}

TEST_F(ExecuteTest, SelectIdentityGivesTheSessionsLastAutoIncValue) {
  // The value belongs to the session, not to a table, so it can be set directly and the query
  // needs no FROM. The result is a single row with one column named Identity.
  session_->SetLastAutoIncValue(41);
  TQueryStatement& statement = Prepared("SELECT @@IDENTITY");
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(ColumnNames(*result), (std::vector<std::string>{"Identity"}));
  EXPECT_EQ(Rows(*result), (Lines{"41"}));
}

TEST_F(ExecuteTest, LastAutoIncReadsItsTableAtEveryExecution) {
  TQueryStatement& statement = Prepared("SELECT ID, LASTAUTOINC('t') FROM t WHERE ID = 1");
  // The rows of t were stored with explicit IDs, and the last automatic value of the table is 0.
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"1|0"}));
  // IDENT_CURRENT reads the same value inside a condition. It equals 0 for each row tested, so ID
  // < 3 alone decides and two rows stay.
  EXPECT_EQ(Prepared("SELECT ID FROM t WHERE IDENT_CURRENT('t') = 0 AND ID < 3").Execute({}, nullptr, false)->GetRecordCount(), 2);
  // A table name that cannot be found is an error at preparation. The test asks for some error
  // code without fixing which one.
  const test::ParseOutcome missing = PrepareOutcome("SELECT ID, LASTAUTOINC('nothere') FROM t");
  EXPECT_NE(missing.Code, 0);
}

struct ResultNameCase {
  std::string Text;
  std::vector<std::string> Names;
};

TEST_F(ExecuteTest, ResultNames) {
  // Result names hold at most 60 characters, and a longer one keeps its last 60. name70 is ten 'y'
  // before name60, so it shrinks to name60. A second name60 gets the suffix _1 and has 62
  // characters; dropping the first two, the 'x' pair, leaves name58 followed by _1, again 60.
  const std::string name58(58, 'n');
  const std::string name60 = std::string(2, 'x') + name58;
  const std::string name70 = std::string(10, 'y') + name60;
  // A repeated name gets _1, _2 and so on, even when it was written as an alias, as the third
  // Expression shows. RecordID and RecordHash count as taken from the start, without regard to
  // case, so a first use of them already gets _1.
  const std::vector<ResultNameCase> cases = {
      {"SELECT ID, ID, ID FROM t", {"ID", "ID_1", "ID_2"}},
      {"SELECT Name AS RecordID, Grp AS recordhash FROM t", {"RecordID_1", "recordhash_1"}},
      {"SELECT ID + 1, Amount * 2, Name AS Expression FROM t", {"Expression", "Expression_1", "Expression_2"}},
      {"SELECT ID AS " + name70 + " FROM t", {name60}},
      {"SELECT ID AS " + name60 + ", Grp AS " + name60 + " FROM t", {name60, name58 + "_1"}},
      {"SELECT t.*, Grp FROM t", {"ID", "Grp", "Name", "Amount", "Flag", "Grp_1"}},
      {"SELECT x.ID FROM t x", {"ID"}},
  };
  for (const ResultNameCase& row : cases) {
    TQueryStatement& statement = Prepared(row.Text);
    TDataCursor* result = statement.Execute({}, nullptr, false);
    ASSERT_NE(result, nullptr) << row.Text;
    EXPECT_EQ(ColumnNames(*result), row.Names) << row.Text;
  }
}

TEST_F(ExecuteTest, PreparationErrorsWithTheirPositions) {
  // The two numbers are line and column, both from 1, with a line break starting a new line. The
  // position is that of the token where the error is noticed, which may be the last one of a
  // clause: the HAVING without GROUP BY is reported at column 48, the final 1, and NULL + 1 at
  // column 19, its second operand.
  const std::vector<test::ErrorCase> cases = {
      {"SELECT Nope FROM t", "Expected column name but instead found Nope in SELECT SQL statement", 1, 8},
      {"SELECT x.* FROM t", "Expected column name but instead found x.* in SELECT SQL statement", 1, 8},
      {"SELECT * AS x FROM t", "Invalid use of column correlation name x in SELECT SQL statement", 1, 13},
      {"SELECT NULL FROM t", "Invalid column expression in SELECT SQL statement", 1, 8},
      // An expression of NULLs alone has no type for its column either.
      {"SELECT ID, NULL + 1 FROM t", "Invalid column expression in SELECT SQL statement", 1, 19},
      {"SELECT ID, -NULL FROM t", "Invalid column expression in SELECT SQL statement", 1, 13},
      {"SELECT ID FROM t ORDER BY 2", "Expected column number but instead found 2 in SELECT SQL statement", 1, 27},
      {"SELECT ID FROM t ORDER BY 0", "Expected Integer from 1 to 65535 but instead found 0 in SELECT SQL statement", 1, 27},
      {"SELECT ID FROM t ORDER BY Nope", "Expected column name but instead found Nope in SELECT SQL statement", 1, 27},
      {"SELECT ID FROM t WHERE Name", "Expected NULL, Boolean expression but instead found Name in SELECT SQL statement", 1, 24},
      {"SELECT ID FROM t\nWHERE Nope = 1", "Expected column name but instead found Nope in SELECT SQL statement", 2, 7},
      {"SELECT ID, SUM(Amount) FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing in SELECT SQL statement", 1, 12},
      {"SELECT SUM(Amount) FROM t HAVING SUM(Amount) > 1",
       "A GROUP BY clause must exist in order to use the HAVING clause in SELECT SQL statement", 1, 48},
      // A HAVING column that the select list does not hold is reported where it stands.
      {"SELECT ID FROM t GROUP BY ID HAVING Grp > 1", "Expected column name but instead found Grp in SELECT SQL statement",
       1, 37},
      {"SELECT Grp, SUM(ID) FROM t GROUP BY Grp\nHAVING SUM(ID) > 1 AND Name = 'x'",
       "Expected column name but instead found Name in SELECT SQL statement", 2, 24},
      {"SELECT Grp FROM t GROUP BY Grp HAVING Grp = 'x'",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found 'x' in SELECT SQL statement",
       1, 45},
      {"SELECT * INTO t FROM t", "The table t cannot be both the target of INTO and a source of the query in SELECT SQL statement",
       1, 22},
  };
  // PrepareOutcome is a member of the fixture, so a lambda wraps it into something the checking
  // macro can call with a text.
  const auto prepare = [&](const std::string& text) { return PrepareOutcome(text); };
  EXPECT_ERRORS_OF(prepare, cases);
}

// A parameter record of one integer parameter at offset 0.
struct IntegerParameter {
  // No value means an SQL NULL. The type can be given so that the same helper also makes a boolean
  // parameter.
  explicit IntegerParameter(std::optional<int32_t> value, TFieldDataType type = fdInteger) {
    Descriptor.DataType = type;
    CalcPhysicalFieldSize(Descriptor);
    Descriptor.RecordOffset = 0;
    // The record is one flag byte followed by the value, so its size needs PhysicalSize, which the
    // call above has just computed. Zero filling leaves the flag at 0, meaning NULL. The integer 3
    // becomes the bytes 1, 3, 0, 0, 0.
    Record.assign(Descriptor.PhysicalSize + 1u, 0);
    if (value) {
      Record[0] = 1;
      if (type == fdBoolean) {
        // A boolean is stored as a single byte. The four-byte write of the other branch would run
        // past such a short record.
        Record[1] = *value != 0 ? 1 : 0;
      } else {
        PutInt32LE(Record.data() + 1, *value);
      }
    }
  }
  // The list points at the descriptor inside this object, so the object has to stay alive, and
  // must not be copied away, while Execute uses the list.
  std::vector<const TFieldDescriptor*> List() const { return {&Descriptor}; }
  TFieldDescriptor Descriptor;
  std::vector<uint8_t> Record;
};

TEST_F(ExecuteTest, PreparedSelectRunsAgainWithOtherParameters) {
  for (const bool live : {false, true}) {
    TQueryStatement& statement = Prepared("SELECT * FROM t WHERE ID = ?", live);
    EXPECT_EQ(statement.ParameterCount, 1);
    // The value 9 matches no row and is followed by one that does, so a run that finds nothing
    // must not leave the statement stuck on an empty result.
    for (const int32_t id : {3, 5, 9, 1}) {
      const IntegerParameter parameter(id);
      TDataCursor* result = statement.Execute(parameter.List(), parameter.Record.data(), false);
      ASSERT_NE(result, nullptr);
      const Lines rows = Rows(*result);
      EXPECT_EQ(rows.size(), id <= 5 ? 1u : 0u) << id << " live " << live;
      EXPECT_EQ(statement.RowsAffected, id <= 5 ? 1 : 0) << id << " live " << live;
      if (!rows.empty()) {
        // The first column is ID, so the text before the first '|' tells whether the row belongs
        // to this run's value or to an earlier one.
        EXPECT_EQ(rows.front().substr(0, rows.front().find('|')), std::to_string(id));
      }
    }
  }
}

// Each run of a prepared statement leaves its result before its first row: read from there, and again
// from its beginning, it holds the rows of the statement prepared afresh with the value written in. The
// values find a row, none, and the same row again after others.
TEST_F(ExecuteTest, EachRunLeavesItsResultBeforeItsFirstRow) {
  // The shapes reach the result by different ways: key lookup, order, DISTINCT, grouping, a lone
  // aggregate, a range and a subquery. One value affects them differently. With 9 the point
  // lookups find nothing, BETWEEN 9 AND 4 is empty, and the subquery with ID <= 9 lets all five
  // rows through.
  const std::string shapes[] = {
      "SELECT Name FROM t WHERE ID = ?",
      "SELECT ID, Amount FROM t WHERE ID = ? ORDER BY ID",
      "SELECT DISTINCT Grp FROM t WHERE ID = ?",
      "SELECT Grp, COUNT(*) FROM t WHERE ID = ? GROUP BY Grp",
      "SELECT COUNT(*), MAX(Name) FROM t WHERE ID = ?",
      "SELECT ID FROM t WHERE ID BETWEEN ? AND 4",
      "SELECT ID FROM t WHERE ID IN (SELECT ID FROM t WHERE ID <= ?)",
  };
  for (const bool live : {false, true}) {
    for (const std::string& shape : shapes) {
      TQueryStatement& statement = Prepared(shape, live);
      for (const int32_t id : {3, 9, 1, 5, 0, 3}) {
        const IntegerParameter parameter(id);
        TDataCursor* result = statement.Execute(parameter.List(), parameter.Record.data(), false);
        ASSERT_NE(result, nullptr) << shape;
        std::string written = shape;
        written.replace(written.find('?'), 1, std::to_string(id));
        // The fresh statement is run before the result of the reused one is read, so the earlier
        // result must also survive another query on the same table.
        const Lines fresh = Select(written, live);
        // Passing false reads on from where Execute left the cursor. This must come before the
        // second read, which goes back to the beginning and would hide a wrong starting position.
        EXPECT_EQ(Rows(*result, false), fresh) << written << " live " << live;
        EXPECT_EQ(Rows(*result), fresh) << written << " live " << live;
      }
    }
  }
}

// A prepared point select run again and again, its key found, missed and found again while this
// session and another change the table between the runs, reads in every way as the same statement
// prepared afresh with the key written in.
TEST_F(ExecuteTest, APreparedPointSelectReadsAsOnePreparedAfreshAcrossChanges) {
  // What a reader sees of a result: the flags and count as the run leaves it, every row with its number
  // and flags read from there to the end, back to the start, from the start again, and the first row
  // found again by its bookmark after a move to the end.
  const auto readAround = [](TDataCursor& cursor) {
    std::vector<uint8_t> record(cursor.RecordSize());
    const auto line = [&](const char* step) {
      std::string text = std::string(step) + " bof " + std::to_string(cursor.Bof()) + " eof " +
                         std::to_string(cursor.Eof()) + " #" + std::to_string(cursor.GetRecordNumber()) + ":";
      // Computed columns such as Amount * 2 are worked out into the record buffer first, because
      // GetField below reads its values from that buffer.
      cursor.ComputeFields(record.data());
      for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDef(n);
        if (field.Hidden != 0) continue;
        bool isNull = false;
        std::vector<uint8_t> value(static_cast<size_t>(field.PhysicalSize) + 8, 0);
        cursor.GetField(n, record.data(), isNull, value.data());
        text += " " + (isNull ? std::string("NULL") : Text(field, value.data()));
      }
      return text;
    };
    // The first line is taken before any move. No row has been read yet, so the buffer is still
    // zeroed, in the same way for both cursors that are compared.
    Lines seen = {"count " + std::to_string(cursor.GetRecordCount()) + line(" as left")};
    while (cursor.GetNextRecord(record.data()) == VASKOR_NONE) seen.push_back(line("next"));
    seen.push_back(line("past the end"));
    while (cursor.GetPriorRecord(record.data()) == VASKOR_NONE) seen.push_back(line("prior"));
    cursor.SetToBegin();
    seen.push_back(line("begin"));
    if (cursor.GetNextRecord(record.data()) == VASKOR_NONE) {
      seen.push_back(line("first"));
      std::vector<uint8_t> bookmark(static_cast<size_t>(cursor.GetBookmarkSize()));
      cursor.GetBookmark(bookmark.data());
      // Moving away first makes the bookmark do the work: if it failed, the cursor would be left
      // elsewhere.
      cursor.SetToEnd();
      seen.push_back(cursor.SetToBookmark(bookmark.data(), false, false) ? "bookmark found"
                                                                         : "bookmark lost");
      // Finding the bookmark moves the cursor but the lines are made from the buffer, so the
      // current record has to be read into it again.
      EXPECT_EQ(cursor.GetCurRecord(record.data(), false), VASKOR_NONE);
      seen.push_back(line("bookmarked"));
    }
    return seen;
  };
  // A second session on the same engine opens the same in-memory database, so its changes reach t
  // without passing through the session that holds the prepared statement.
  TDataSession* otherSession = engine_.CreateSession();
  auto* other = dynamic_cast<TDataDirectory*>(otherSession->OpenDatabase("Memory", "", false, false, false));
  ASSERT_NE(other, nullptr);
  const auto byOther = [&](const std::string& text) {
    TQueryStatement& statement = *other->AddStatement(std::make_unique<TQueryStatement>(*other));
    statement.SetMaxRowCount(-1);
    statement.Prepare(text);
    statement.Execute({}, nullptr, false);
  };
  struct Step {
    int32_t Id;
    std::string Change;  // before the run; empty: none
    bool ByOther = false;
  };
  // The steps make the key change state between runs. Row 3 is found, then 9 is missed, and 3
  // found again. Both sessions edit row 3, the other one inserts 9, and 3 is deleted. Then 9 is
  // renumbered to 3, so 3 is found and 9 missed. After 3 becomes 0 the key 3 is missed, until the
  // other session inserts a new row 3. The last delete leaves rows 0 and 1.
  const std::vector<Step> steps = {
      {3, ""},
      {9, ""},
      {3, ""},
      {3, "UPDATE t SET Name = 'zed', Amount = 2 WHERE ID = 3"},
      {3, "UPDATE t SET Name = 'yan' WHERE ID = 3", true},
      {9, "INSERT INTO t (ID, Name, Amount) VALUES (9, 'nine', 9)", true},
      {9, ""},
      {3, "DELETE FROM t WHERE ID = 3"},
      {3, "UPDATE t SET ID = 3 WHERE ID = 9", true},
      {9, ""},
      {3, "UPDATE t SET ID = 0 WHERE ID = 3"},
      {0, "INSERT INTO t (ID, Name, Amount) VALUES (3, 'back', 3)", true},
      {3, ""},
      {1, "DELETE FROM t WHERE ID > 1", true},
      {1, ""},
  };
  const std::string shapes[] = {
      "SELECT Name FROM t WHERE ID = ?",
      "SELECT * FROM t WHERE ID = ?",
      "SELECT ID, Amount * 2 FROM t WHERE ID = ? ORDER BY ID",
  };
  int round = 0;
  for (const bool live : {false, true}) {
    for (const std::string& shape : shapes) {
      // Each round from the same rows.
      Run("DELETE FROM t");
      Run("INSERT INTO t (ID, Grp, Name, Amount, Flag) VALUES (1, 10, 'anna', 5.5, TRUE)");
      for (const int32_t id : {2, 3, 4, 5}) {
        Run("INSERT INTO t (ID, Name, Amount) VALUES (" + std::to_string(id) + ", 'r" + std::to_string(id) +
            "', " + std::to_string(id) + ")");
      }
      // Prepared once for the whole round and kept across the steps, while its counterpart is
      // prepared anew after each change.
      TQueryStatement& statement = Prepared(shape, live);
      for (const Step& step : steps) {
        if (!step.Change.empty()) {
          if (step.ByOther) {
            byOther(step.Change);
          } else {
            Run(step.Change);
          }
        }
        std::string written = shape;
        // Each shape has exactly one question mark, so replacing the first one gives the complete
        // text with the value in it.
        written.replace(written.find('?'), 1, std::to_string(step.Id));
        SCOPED_TRACE(written + (live ? " live" : " canned") + " after " +
                     (step.Change.empty() ? std::string("nothing") : step.Change) + " round " +
                     std::to_string(round));
        const IntegerParameter parameter(step.Id);
        TDataCursor* result = statement.Execute(parameter.List(), parameter.Record.data(), false);
        ASSERT_NE(result, nullptr);
        TDataCursor* fresh = Prepared(written, live).Execute({}, nullptr, false);
        ASSERT_NE(fresh, nullptr);
        // The cursors are read in the same sequence of moves, and a difference in a flag, a row
        // number or a value shows as a differing line.
        EXPECT_EQ(readAround(*result), readAround(*fresh));
        // Once more without anything between: the run read as it stands now, from its start.
        result = statement.Execute(parameter.List(), parameter.Record.data(), false);
        fresh = Prepared(written, live).Execute({}, nullptr, false);
        EXPECT_EQ(Rows(*result, true), Rows(*fresh, true));
      }
      ++round;
    }
  }
  engine_.FreeSession(otherSession);
}

// Bounds given as parameters: each execution takes the key range of its own values, and one whose bound
// cannot be a key (NULL) goes through the filter, leaving no range of an earlier run behind.
TEST_F(ExecuteTest, PreparedBoundsTakeTheRangeOfEachExecution) {
  struct TBounds {
    std::optional<int32_t> Low;
    std::optional<int32_t> High;
    Lines Rows;
  };
  // Runs with a usable range and runs without one alternate, so a range left behind would show up
  // as extra or missing rows. The upper bound is strict: 2 and 4 give rows 2 and 3, while 4 and 4
  // give none. With INT32_MIN as the upper bound the last allowed value would lie below the
  // integer range, and the result must be empty.
  const TBounds runs[] = {
      {2, 4, {"2", "3"}},
      {std::nullopt, 4, {}},
      {1, 100, {"1", "2", "3", "4", "5"}},
      {4, 4, {}},
      {INT32_MIN, 2, {"1"}},
      {5, std::nullopt, {}},
      {3, INT32_MIN, {}},
      {5, 6, {"5"}},
  };
  for (const bool live : {false, true}) {
    TQueryStatement& statement = Prepared("SELECT ID FROM t WHERE ID >= ? AND ID < ?", live);
    for (const TBounds& run : runs) {
      const IntegerParameter low(run.Low);
      IntegerParameter high(run.High);
      // Both parameters share one record, the second behind the first. With a flag byte and four
      // value bytes for the first, the second starts at offset 5.
      high.Descriptor.RecordOffset = static_cast<uint16_t>(low.Record.size());
      std::vector<uint8_t> record = low.Record;
      record.insert(record.end(), high.Record.begin(), high.Record.end());
      const std::vector<const TFieldDescriptor*> list = {&low.Descriptor, &high.Descriptor};
      TDataCursor* result = statement.Execute(list, record.data(), false);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Rows(*result), run.Rows) << run.Low.value_or(-1) << " " << run.High.value_or(-1) << " live "
                                         << live;
    }
  }
}

TEST_F(ExecuteTest, AParameterMayChangeItsTypeBetweenExecutions) {
  for (const bool live : {false, true}) {
    TQueryStatement& statement = Prepared("SELECT ID FROM t WHERE Amount > ?", live);
    const IntegerParameter five(5);
    // Amounts 5.5, 9 and 7.25 exceed 5, which gives rows 1, 3 and 5. With 7.1 as a float, row 1
    // drops out. The third run goes back to the integer, so the conversion chosen for one type
    // must not outlast its execution.
    EXPECT_EQ(Rows(*statement.Execute(five.List(), five.Record.data(), false)), (Lines{"1", "3", "5"})) << live;
    TFieldDescriptor real;
    real.DataType = fdFloat;
    CalcPhysicalFieldSize(real);
    std::vector<uint8_t> record(real.PhysicalSize + 1u, 0);
    record[0] = 1;
    const double seven = 7.1;
    // The value starts at byte 1, behind the flag, where a double is not aligned. Copying the
    // bytes avoids a misaligned write.
    std::memcpy(record.data() + 1, &seven, sizeof seven);
    const std::vector<const TFieldDescriptor*> list = {&real};
    EXPECT_EQ(Rows(*statement.Execute(list, record.data(), false)), (Lines{"3", "5"})) << live;
    EXPECT_EQ(Rows(*statement.Execute(five.List(), five.Record.data(), false)), (Lines{"1", "3", "5"})) << live;
  }
}

TEST_F(ExecuteTest, AParameterAsTheWholeWhereIsApplied) {
  for (const bool live : {false, true}) {
    TQueryStatement& statement = Prepared("SELECT ID FROM t WHERE ?", live);
    // The condition is the parameter itself, with no column to build a filter from. False gives no
    // rows, true gives all five, and NULL counts as false.
    for (const std::optional<int32_t> value : {std::optional<int32_t>(0), std::optional<int32_t>(1),
                                               std::optional<int32_t>()}) {
      const IntegerParameter parameter(value, fdBoolean);
      TDataCursor* result = statement.Execute(parameter.List(), parameter.Record.data(), false);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(statement.RowsAffected, value.value_or(0) != 0 ? 5 : 0) << live;
    }
  }
}

TEST_F(ExecuteTest, TransactionErrors) {
  // Turns a run into one string, "ok" or the error code and message, so that success and failure
  // are compared in the same way. The calls below depend on their order, because each finds the
  // transaction state left by the one before.
  const auto run = [&](const std::string& text) {
    try {
      Prepared(text).Execute({}, nullptr, false);
    } catch (const EVASKOREngineError& error) {
      return std::to_string(error.ErrorCode) + " " + error.ErrorMessage;
    }
    return std::string("ok");
  };
  EXPECT_EQ(run("COMMIT"), "11950 No transaction in progress for Memory database");
  EXPECT_EQ(run("ROLLBACK"), "11950 No transaction in progress for Memory database");
  EXPECT_EQ(run("START TRANSACTION"), "ok");
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_EQ(run("START TRANSACTION"), "11950 Transaction already in progress for Memory database");
  EXPECT_EQ(run("COMMIT FLUSH"), "ok");
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(run("START TRANSACTION WITH t"), "ok");
  EXPECT_EQ(run("ROLLBACK WORK"), "ok");
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(ExecuteTest, SelectIntoMakesATableAndAsksForTheRights) {
  CreateTable({{7, 1, "old", 1, false}}, "u");
  std::vector<int> rights;
  // The hook notes the codes of the rights asked for instead of refusing anything. Making a new
  // table asks for 4; replacing one asks for 4 and then 6.
  session_->SetCheckRightHook([&](TSessionDatabase&, uint8_t right) { rights.push_back(right); });
  TQueryStatement& first = Prepared("SELECT ID, Name INTO kept FROM t WHERE Grp = 10");
  first.Execute({}, nullptr, false);
  EXPECT_EQ(rights, (std::vector<int>{4}));
  first.FreeStatement();
  // Replacing a table needs the drop right too.
  rights.clear();
  TQueryStatement& second = Prepared("SELECT ID INTO u FROM t WHERE ID > 3");
  second.Execute({}, nullptr, false);
  EXPECT_EQ(rights, (std::vector<int>{4, 6}));
  second.FreeStatement();
  // A table made by an earlier SELECT INTO is replaced the same way.
  rights.clear();
  TQueryStatement& third = Prepared("SELECT ID, Name INTO kept FROM t WHERE Grp = 10");
  third.Execute({}, nullptr, false);
  EXPECT_EQ(rights, (std::vector<int>{4, 6}));
  third.FreeStatement();
  // The hook refers to the local list of rights, so it is removed before that list goes out of
  // scope. The checking queries after it then run without the hook.
  session_->SetCheckRightHook(nullptr);
  EXPECT_EQ(Select("SELECT * FROM kept"), (Lines{"1|anna", "3|carl"}));
  // The old row 7 and its other columns are gone: the target is replaced as a whole, not added to.
  EXPECT_EQ(Select("SELECT * FROM u"), (Lines{"4", "5"}));
}

TEST_F(ExecuteTest, TablesOfAnotherDatabaseByPath) {
  // The table of a path is found in that folder; a Memory path names the in-memory database.
  const std::string folder = private_.Path();
  // The quoted name is a path: the part before the last slash is the folder and copy is the table
  // made in it.
  TQueryStatement& into = Prepared("SELECT ID, Name INTO \"" + folder + "/copy\" FROM t WHERE ID < 3");
  into.Execute({}, nullptr, false);
  into.FreeStatement();
  EXPECT_EQ(Select("SELECT * FROM \"" + folder + "/copy\""), (Lines{"1|anna", "2|bert"}));
  // The doubled backslash in the C++ text gives one backslash in the SQL, so the name is Memory, a
  // backslash and t, not a tab character.
  EXPECT_EQ(Select("SELECT ID FROM \"Memory\\t\" WHERE ID = 5"), (Lines{"5"}));
}

TEST_F(ExecuteTest, TheRowLimitStopsTheScan) {
  TQueryStatement& statement = NewStatement();
  // The limit is set between creating the statement and preparing it, which is why this test does
  // not use the helper that does both at once.
  statement.SetMaxRowCount(2);
  statement.Prepare("SELECT ID FROM t WHERE Amount > 2");
  TDataCursor* result = statement.Execute({}, nullptr, false);
  ASSERT_NE(result, nullptr);
  // Rows 1, 3, 4 and 5 have an Amount above 2. The scan ends after two matches, so the first two
  // in scan order remain.
  EXPECT_EQ(Rows(*result), (Lines{"1", "3"}));
}

TEST_F(ExecuteTest, ATemporaryResultGoesWithItsStatement) {
  const auto files = [&] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(private_.Path())) {
      // The comparison adds 1 for a regular file that is not a lock file and 0 for anything else.
      count += entry.is_regular_file() && entry.path().extension() != ".lck";
    }
    return count;
  };
  TQueryStatement& statement = Prepared("SELECT ID FROM t ORDER BY ID DESC");
  statement.Execute({}, nullptr, false);
  // Run twice, so that a file left over from the first execution would still be found after the
  // statement is freed.
  statement.Execute({}, nullptr, false);
  EXPECT_EQ(Rows(*statement.Query()->ResultCursor), (Lines{"5", "4", "3", "2", "1"}));
  EXPECT_GT(files(), 0u);
  statement.FreeStatement();
  // Only the empty reservation of its name stays, kept for the next result.
  size_t left = 0;
  for (const auto& entry : std::filesystem::directory_iterator(private_.Path())) {
    if (entry.path().extension() == ".lck") continue;
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << entry.path();
    ++left;
  }
  // What stays in the folder must match the engine's own count of kept names, so a file the engine
  // has lost track of makes this fail.
  EXPECT_EQ(left, engine_.KeptReservationCount());
}

std::string Ruler(char c) {
  return std::string(80, c);
}

// The plan text the lines make, each wrapped as the plan-line routine wraps it.
std::string PlanOf(const Lines& lines) {
  std::string joined;
  // A separator is put in once some text has gathered, so the lines begin and end without a line
  // break. A list must therefore not start with an empty line, whose separator would be lost.
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\r\n") + WrapPlanText(line);
  return joined;
}

TEST_F(ExecuteTest, PlanTextOfALiveResult) {
  // The two spaces at the end are deliberate: the plan shows the statement without them.
  TQueryStatement& statement = Prepared("SELECT * FROM t WHERE Grp = 10  ", true);
  std::string plan;
  statement.Execute({}, nullptr, true, &plan);
  // The cost in bytes is taken from the query itself, so the test checks that the plan reports it
  // and not what the number is.
  const std::string cost = std::to_string(statement.Query()->FilterCost);
  const Lines expected = {Ruler('='),
                          "SQL statement (Executed with 4.32 Build 1)",
                          Ruler('='),
                          "",
                          "SELECT * FROM t WHERE Grp = 10",
                          "",
                          "Tables Involved",
                          "---------------",
                          "",
                          "t (t) table opened shared, has 5 rows",
                          "",
                          "Result Set Generation",
                          "---------------------",
                          "",
                          "Result set will be live",
                          "",
                          "Result set will consist of one or more rows",
                          "",
                          "Result set will be ordered by the primary index for the table t",
                          "",
                          "WHERE Clause Execution",
                          "----------------------",
                          "",
                          "The expression:",
                          "",
                          "Grp = 10",
                          "",
                          "is OPTIMIZED, covers 2 rows or index keys, costs " + cost +
                              " bytes, and will be applied to the t table (t) before any joins",
                          "",
                          Ruler('='),
                          ">>>>> 2 rows affected in 0 seconds",
                          Ruler('=')};
  const std::string joined = PlanOf(expected);
  // The seconds depend on the clock; everything else is exact.
  std::string actual = plan;
  const size_t in = actual.find(" rows affected in ");
  ASSERT_NE(in, std::string::npos);
  // Cuts from " rows affected in " up to " seconds" and writes the same words with 0, so a run of
  // 0.015 seconds reads like the expected line.
  actual.replace(in, actual.find(" seconds", in) - in, " rows affected in 0");
  EXPECT_EQ(actual, joined);
  // No plan unless asked.
  statement.Execute({}, nullptr, false, &plan);
  // The string still held the plan of the first run, so finding it empty shows that Execute clears
  // it when no plan is asked for.
  EXPECT_EQ(plan, "");
}

TEST_F(ExecuteTest, PlanTextOfACannedResultWithATemporaryOrder) {
  // Amount has no index in t, which has two effects in the plan: the order needs a temporary
  // index, and the condition is tested row by row instead of through an index.
  TQueryStatement& statement = Prepared("SELECT ID, Amount FROM t WHERE Amount > 2 ORDER BY Amount DESC, ID");
  std::string plan;
  statement.Execute({}, nullptr, true, &plan);
  const Lines expected = {"Tables Involved",
                          "---------------",
                          "",
                          "t (t) table opened shared, has 5 rows",
                          "",
                          "Result Set Generation",
                          "---------------------",
                          "",
                          "Result set will be canned",
                          "",
                          "Result set will consist of one or more rows",
                          "",
                          "Result set will be ordered by the following column(s) using a case-sensitive temporary index:",
                          "",
                          "Amount DESC",
                          "ID ASC",
                          "",
                          "WHERE Clause Execution",
                          "----------------------",
                          "",
                          "The expression:",
                          "",
                          "Amount > 2",
                          "",
                          "is UN-OPTIMIZED and will be applied to each candidate row in the t table (t) as the result set is generated",
                          "",
                          Ruler('=')};
  const std::string joined = PlanOf(expected);
  // The expected lines are a stretch from the middle of the plan. The heading before it and the
  // line with the time after it are left out, so the text is searched for and not compared whole.
  EXPECT_NE(plan.find(joined), std::string::npos) << plan;
  EXPECT_EQ(statement.RowsAffected, 4);
}

TEST_F(ExecuteTest, PlanTextOfACannedTopServedByAnIndex) {
  // TOP makes the result canned, but the rows can still be read in the order of ByGrp. The plan
  // must name that index and no temporary one, and the row with a NULL Grp comes first.
  TQueryStatement& statement = Prepared("SELECT ID, Grp FROM t ORDER BY Grp TOP 2");
  std::string plan;
  TDataCursor* result = statement.Execute({}, nullptr, true, &plan);
  const Lines expected = {"Result set will be canned",
                          "",
                          "Result set will consist of one or more rows",
                          "",
                          "Result set will be ordered by the secondary index ByGrp for the table t",
                          "",
                          Ruler('=')};
  EXPECT_NE(plan.find(PlanOf(expected)), std::string::npos) << plan;
  EXPECT_EQ(Rows(*result), (Lines{"4|NULL", "1|10"}));
}

// Enough rows that a temporary order fills its result in several sorted batches: ties still come in
// scan order, ascending and descending, and a TOP keeps the first of them.
TEST_F(ExecuteTest, ATemporaryOrderKeepsTiesInScanOrderOverManyRows) {
  constexpr int32_t kCount = 90000;
  std::vector<TRow> rows;
  rows.reserve(kCount);
  for (int32_t n = 0; n < kCount; ++n) {
    // Ids out of scan order, so that an order by id would show.
    const int32_t id = static_cast<int32_t>((static_cast<int64_t>(n) * 7919) % kCount) + 1;
    // The amounts repeat as 0, 3, 1, 4, 2, so each of the five values has 18000 rows and ties are
    // long.
    rows.push_back({id, n % 7, "", static_cast<double>((n * 3) % 5), false});
  }
  CreateTable(rows, "big");
  const auto expected = [&](bool descending, size_t limit) {
    std::vector<const TRow*> sorted;
    for (const TRow& row : rows) sorted.push_back(&row);
    // A stable sort over the rows in insertion order is the reference. Descending turns the
    // comparison round instead of reversing the finished list, which would also reverse the ties.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TRow* a, const TRow* b) {
      return descending ? a->Amount > b->Amount : a->Amount < b->Amount;
    });
    Lines lines;
    for (size_t i = 0; i < sorted.size() && i < limit; ++i) {
      lines.push_back(std::to_string(sorted[i]->Id) + "|" + std::to_string(static_cast<int>(sorted[i]->Amount)));
    }
    return lines;
  };
  EXPECT_EQ(Select("SELECT ID, Amount FROM big ORDER BY Amount"), expected(false, kCount));
  EXPECT_EQ(Select("SELECT ID, Amount FROM big ORDER BY Amount DESC"), expected(true, kCount));
  EXPECT_EQ(Select("SELECT ID, Amount FROM big ORDER BY Amount TOP 10"), expected(false, 10));
}

// A TOP over a temporary order keeps exactly the first rows of the whole order: ties at the cut go to the
// rows met first, whatever the direction, and a TOP of none, of more rows than there are or of more than
// memory holds at once gives what the full order gives.
TEST_F(ExecuteTest, ATemporaryTopKeepsTheFirstRowsOfTheFullOrder) {
  constexpr int32_t kCount = 3000;
  std::vector<TRow> rows;
  for (int32_t n = 0; n < kCount; ++n) {
    // 1237 shares no factor with 3000, so the ids are again unique and out of scan order.
    const int32_t id = static_cast<int32_t>((static_cast<int64_t>(n) * 1237) % kCount) + 1;
    rows.push_back({id, n % 4, "", static_cast<double>((n * 7) % 11), false});
  }
  CreateTable(rows, "many");
  struct TopCase {
    std::string Order;
    bool AmountDescending;
    int GrpOrder;  // 0 when Grp is no key, -1 descending
    int64_t Top;
  };
  // The amounts run from 0 to 10 with 272 or 273 rows each. TOP 300 takes the 273 rows with 0 and
  // cuts inside those with 1, while TOP 273 descending ends exactly after the rows with 10. TOP
  // 2999 leaves out a single row, and the last cases ask for as many rows as there are or more.
  const std::vector<TopCase> cases = {
      {"Amount", false, 0, 0},       {"Amount", false, 0, 1},           {"Amount", false, 0, 300},
      {"Amount DESC", true, 0, 273}, {"Amount, Grp DESC", false, -1, 100}, {"Amount DESC, Grp", true, 1, 2999},
      {"Amount", false, 0, kCount},  {"Amount", false, 0, kCount + 5},   {"Amount", false, 0, 2000000000},
  };
  for (const TopCase& c : cases) {
    std::vector<const TRow*> sorted;
    for (const TRow& row : rows) sorted.push_back(&row);
    std::stable_sort(sorted.begin(), sorted.end(), [&](const TRow* a, const TRow* b) {
      if (a->Amount != b->Amount) return c.AmountDescending ? a->Amount > b->Amount : a->Amount < b->Amount;
      // Reached when the amounts are equal. With GrpOrder 0 this is false both ways, so the rows
      // count as equal and the stable sort keeps them in scan order. Grp can be read without a
      // check because each row of this table has one.
      return c.GrpOrder < 0 ? *a->Grp > *b->Grp : c.GrpOrder > 0 && *a->Grp < *b->Grp;
    });
    Lines expected;
    // The limit is compared as a 64-bit number and the loop also stops at the end of the rows, so
    // a TOP of 2000000000 expects the full 3000.
    for (size_t i = 0; i < sorted.size() && static_cast<int64_t>(i) < c.Top; ++i) {
      expected.push_back(std::to_string(sorted[i]->Id) + "|" + std::to_string(*sorted[i]->Grp) + "|" +
                         std::to_string(static_cast<int>(sorted[i]->Amount)));
    }
    const std::string text =
        "SELECT ID, Grp, Amount FROM many ORDER BY " + c.Order + " TOP " + std::to_string(c.Top);
    EXPECT_EQ(Select(text), expected) << text;
  }
}

}  // namespace
}  // namespace vaskor
