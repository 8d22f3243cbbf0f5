// Tests of UNION, INTERSECT and EXCEPT with and without ALL: duplicates and NULLs on both sides, chains
// of operations, live and canned operands, values converted into the first query's columns, ORDER BY and
// TOP over the whole operation, the preparation messages and the plan text.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/sql/plantext.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;
using Lines = std::vector<std::string>;

class SetOperationTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    // Grp of t: 10 twice, 20, NULL, 30; of u: 10, NULL, 30.
    CreateSampleT();
    CreateSampleU();
  }

  Lines Sorted(const std::string& text, bool live = false) {
    Lines rows = Select(text, live);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // With the bytes of rows the merge keeps in memory cut to `limit`: past it the merge goes on by the
  // hashes and the "Merge" index.
  Lines SortedWithin(const std::string& text, size_t limit) {
    TQueryStatement& statement = Prepared(text);
    statement.Query()->GroupMemoryLimit = limit;
    TDataCursor* result = statement.Execute({}, nullptr, false);
    Lines rows = result != nullptr ? Rows(*result) : Lines{};
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

struct SetCase {
  std::string Text;
  Lines Rows;  // sorted
};

TEST_F(SetOperationTest, RowsOfEveryOperation) {
  const std::vector<SetCase> cases = {
      {"SELECT Grp FROM t UNION SELECT Grp FROM u", {"10", "20", "30", "NULL"}},
      {"SELECT Grp FROM t UNION DISTINCT SELECT Grp FROM u", {"10", "20", "30", "NULL"}},
      // Duplicates within the first query alone go as well.
      {"SELECT Grp FROM t WHERE Grp = 10 UNION SELECT Grp FROM u WHERE ID > 100", {"10"}},
      {"SELECT Grp FROM t UNION ALL SELECT Grp FROM u", {"10", "10", "10", "20", "30", "30", "NULL", "NULL"}},
      // NULLs are equal to each other here.
      {"SELECT Grp FROM t INTERSECT SELECT Grp FROM u", {"10", "30", "NULL"}},
      {"SELECT Grp FROM t INTERSECT ALL SELECT Grp FROM u", {"10", "30", "NULL"}},
      {"SELECT Grp FROM u INTERSECT ALL SELECT Grp FROM t", {"10", "30", "NULL"}},
      {"SELECT Grp FROM t UNION ALL SELECT Grp FROM t INTERSECT ALL SELECT Grp FROM t",
       {"10", "10", "20", "30", "NULL"}},
      {"SELECT Grp FROM t EXCEPT SELECT Grp FROM u", {"20"}},
      // One row goes per equal operand row.
      {"SELECT Grp FROM t EXCEPT ALL SELECT Grp FROM u", {"10", "20"}},
      {"SELECT Grp FROM t EXCEPT ALL SELECT Grp FROM u WHERE ID > 100", {"10", "10", "20", "30", "NULL"}},
      {"SELECT Grp FROM u EXCEPT SELECT Grp FROM t", {}},
      // Chains run from left to right; after a UNION ALL the next distinct operation makes all distinct.
      {"SELECT Grp FROM t UNION SELECT Grp FROM u EXCEPT SELECT Grp FROM u WHERE Flag", {"20", "NULL"}},
      {"SELECT Grp FROM t UNION ALL SELECT Grp FROM u UNION SELECT 99 FROM u",
       {"10", "20", "30", "99", "NULL"}},
      {"SELECT Grp FROM t UNION SELECT Grp FROM u UNION ALL SELECT Grp FROM u",
       {"10", "10", "20", "30", "30", "NULL", "NULL"}},
      {"SELECT Grp FROM t INTERSECT SELECT Grp FROM u INTERSECT SELECT Grp FROM u WHERE Flag", {"10", "30"}},
      {"SELECT Grp FROM t INTERSECT ALL SELECT Grp FROM t INTERSECT ALL SELECT Grp FROM u",
       {"10", "30", "NULL"}},
      // Distinct operations one after another, each starting from the rows the one before left.
      {"SELECT Grp FROM t UNION SELECT Grp FROM u UNION SELECT Grp + 1 FROM t",
       {"10", "11", "20", "21", "30", "31", "NULL"}},
      {"SELECT Grp FROM t UNION SELECT Grp FROM u INTERSECT SELECT Grp FROM t WHERE ID < 3", {"10", "20"}},
      {"SELECT Grp FROM t INTERSECT SELECT Grp FROM u UNION SELECT Grp FROM t", {"10", "20", "30", "NULL"}},
      {"SELECT Grp FROM t INTERSECT SELECT Grp FROM u UNION SELECT 20 FROM u INTERSECT SELECT Grp FROM t "
       "WHERE ID = 2",
       {"20"}},
      {"SELECT Grp FROM t EXCEPT SELECT Grp FROM u WHERE Flag UNION SELECT Grp FROM u",
       {"10", "20", "30", "NULL"}},
      // Keys of every length the in-memory rows compare: a boolean, a float, two columns and a text.
      {"SELECT Flag FROM t UNION SELECT Flag FROM u", {"FALSE", "TRUE"}},
      {"SELECT Amount FROM t INTERSECT SELECT Amount + 2 FROM u", {"3"}},
      {"SELECT Grp, Amount FROM t UNION SELECT Grp, Amount FROM t WHERE ID < 3",
       {"10|5.5", "10|9", "20|1.5", "30|7.25", "NULL|3"}},
      {"SELECT Name FROM t UNION SELECT Name FROM u", {"NULL", "anna", "bert", "carl", "dora", "emil"}},
      // Several columns, computed, grouped and distinct operands.
      {"SELECT Grp, Flag FROM t UNION SELECT Grp, Flag FROM u",
       {"10|FALSE", "10|TRUE", "20|FALSE", "30|TRUE", "NULL|FALSE", "NULL|TRUE"}},
      {"SELECT ID FROM t INTERSECT SELECT ID - 6 FROM u", {"1", "2"}},
      {"SELECT ID FROM t EXCEPT SELECT DISTINCT Grp / 10 FROM u", {"2", "4", "5"}},
      {"SELECT Grp FROM t GROUP BY Grp UNION ALL SELECT COUNT(*) FROM u", {"10", "20", "3", "30", "NULL"}},
      // The averages' hidden helper columns do not make equal rows differ.
      {"SELECT AVG(Amount) FROM t UNION SELECT AVG(Amount) FROM t", {"5.25"}},
      // The operand's values are converted into the first query's column types.
      {"SELECT ID FROM t UNION SELECT Amount FROM u", {"1", "2", "3", "4", "5"}},
      {"SELECT Amount FROM u UNION ALL SELECT ID FROM u", {"1", "1", "2", "3", "7", "8"}},
      // A longer text is cut to the first query's column.
      {"SELECT Name FROM u WHERE ID = 1 UNION ALL SELECT Name + Name + Name + Name + Name + Name FROM t "
       "WHERE ID = 1",
       {"anna", "annaannaannaannaanna"}},
      // A parenthesised operand and one with a sub-query of its own.
      {"SELECT ID FROM u UNION (SELECT ID FROM t WHERE ID IN (SELECT ID + 1 FROM u))", {"1", "2", "7", "8"}},
  };
  // Canned and live, and canned with room in memory for one row key or a few (a one-column key takes
  // five bytes), so that the merge leaves memory at its start or part of the way.
  struct Variant {
    bool Live;
    size_t Limit;
    const char* Label;
  };
  const Variant variants[] = {
      {false, 0, ""}, {true, 0, " (live)"}, {false, 1, " (1 byte)"}, {false, 12, " (12 bytes)"}};
  for (const SetCase& c : cases) {
    for (const Variant& variant : variants) {
      Lines rows;
      try {
        rows = variant.Limit == 0 ? Sorted(c.Text, variant.Live) : SortedWithin(c.Text, variant.Limit);
      } catch (const EVASKOREngineError& error) {
        ADD_FAILURE() << c.Text << variant.Label << ": " << error.what();
        continue;
      }
      EXPECT_EQ(rows, c.Rows) << c.Text << variant.Label;
    }
  }
}

TEST_F(SetOperationTest, OperandsOfManyRowsWithDeletedRecordsBetween) {
  // Tables far longer than one batch of a scan, with deleted records in the middle: every row of both
  // sides counts once, whether it is read from where the scan holds it or copied first.
  std::vector<TRow> left;
  std::vector<TRow> right;
  for (int32_t id = 1; id <= 1500; ++id)
    left.push_back({id, id % 700, "n" + std::to_string(id % 40), id * 0.5, id % 3 == 0});
  for (int32_t id = 1; id <= 1200; ++id)
    right.push_back({id, 400 + id % 900, "n" + std::to_string(id % 55), 1.0, id % 2 == 0});
  CreateTable(left, "l");
  CreateTable(right, "r");
  Prepared("DELETE FROM l WHERE ID BETWEEN 300 AND 420").Execute({}, nullptr, false);
  Prepared("DELETE FROM r WHERE ID BETWEEN 500 AND 777").Execute({}, nullptr, false);
  std::set<int32_t> leftGroups;
  std::set<int32_t> rightGroups;
  std::set<int32_t> rightFlagged;
  for (const TRow& row : left) {
    if (row.Id < 300 || row.Id > 420) leftGroups.insert(*row.Grp);
  }
  for (const TRow& row : right) {
    if (row.Id >= 500 && row.Id <= 777) continue;
    rightGroups.insert(*row.Grp);
    if (row.Flag) rightFlagged.insert(*row.Grp);
  }
  const auto lines = [](const std::set<int32_t>& values) {
    Lines out;
    for (const int32_t value : values) out.push_back(std::to_string(value));
    std::sort(out.begin(), out.end());
    return out;
  };
  std::set<int32_t> unioned = leftGroups;
  unioned.insert(rightGroups.begin(), rightGroups.end());
  std::set<int32_t> common;
  std::set<int32_t> commonFlagged;
  std::set<int32_t> onlyLeft;
  for (const int32_t value : leftGroups) {
    if (rightGroups.count(value) != 0) common.insert(value);
    if (rightFlagged.count(value) != 0) commonFlagged.insert(value);
    if (rightGroups.count(value) == 0) onlyLeft.insert(value);
  }
  const std::vector<SetCase> cases = {
      {"SELECT Grp FROM l UNION SELECT Grp FROM r", lines(unioned)},
      {"SELECT Grp FROM l INTERSECT SELECT Grp FROM r", lines(common)},
      {"SELECT Grp FROM l INTERSECT SELECT Grp FROM r WHERE Flag", lines(commonFlagged)},
      {"SELECT Grp FROM l EXCEPT SELECT Grp FROM r", lines(onlyLeft)},
      {"SELECT ID FROM l UNION ALL SELECT ID FROM r WHERE ID > 1190",
       [&] {
         Lines out;
         for (const TRow& row : left) {
           if (row.Id < 300 || row.Id > 420) out.push_back(std::to_string(row.Id));
         }
         for (int32_t id = 1191; id <= 1200; ++id) out.push_back(std::to_string(id));
         std::sort(out.begin(), out.end());
         return out;
       }()},
  };
  for (const SetCase& c : cases) {
    for (const bool live : {false, true})
      EXPECT_EQ(Sorted(c.Text, live), c.Rows) << c.Text << (live ? " (live)" : "");
    // Room in memory for the keys of l and some of r's (five bytes each): the merge leaves memory in
    // the middle of the operand, also in the middle of a group of rows looked up together.
    for (const size_t limit : {size_t{3600}, size_t{4003}, size_t{5000}, size_t{6000}})
      EXPECT_EQ(SortedWithin(c.Text, limit), c.Rows) << c.Text << " within " << limit << " bytes";
  }
}

TEST_F(SetOperationTest, AUnionsRowsStandInTheOrderTheyCameInWithASoundIndex) {
  // Far more new rows than one batch of appends: the result's index holds every row once, in the order
  // the first query and then the operand gave them, also where the merge leaves memory midway. With
  // the first query's key in the result, the operand's keys fall below the greatest and go in singly.
  std::vector<TRow> left;
  std::vector<TRow> right;
  for (int32_t id = 1; id <= 900; ++id) left.push_back({id, (id * 7) % 500, "l", 1.0, false});
  for (int32_t id = 1; id <= 1100; ++id) right.push_back({id, (id * 13) % 1500, "r", 1.0, false});
  CreateTable(left, "l");
  CreateTable(right, "r");
  Lines groups;
  std::set<int32_t> seen;
  for (const std::vector<TRow>* rows : {&left, &right}) {
    for (const TRow& row : *rows) {
      if (seen.insert(*row.Grp).second) groups.push_back(std::to_string(*row.Grp));
    }
  }
  // By the first query's key, rows of equal key in the order they came in.
  std::vector<std::pair<int32_t, int32_t>> pairs;
  std::set<std::pair<int32_t, int32_t>> kept;
  for (const std::vector<TRow>* rows : {&left, &right}) {
    for (const TRow& row : *rows) {
      if (kept.insert({row.Id, *row.Grp}).second) pairs.emplace_back(row.Id, *row.Grp);
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Lines ids;
  for (const auto& [id, grp] : pairs) ids.push_back(std::to_string(id) + "|" + std::to_string(grp));
  const std::vector<SetCase> cases = {
      {"SELECT Grp FROM l UNION SELECT Grp FROM r", groups},
      {"SELECT ID, Grp FROM l UNION SELECT ID, Grp FROM r", ids},
  };
  for (const SetCase& c : cases) {
    for (const size_t limit : {size_t{1} << 30, size_t{3000}}) {
      SCOPED_TRACE(c.Text + " within " + std::to_string(limit) + " bytes");
      TQueryStatement& statement = Prepared(c.Text);
      statement.Query()->GroupMemoryLimit = limit;
      TDataCursor* result = statement.Execute({}, nullptr, false);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(Rows(*result), c.Rows);
      result->SetIndexNumber(0);
      EXPECT_TRUE(result->ValidateSubtree(result->Table()->GetIndexRoot(0), nullptr,
                                          static_cast<int64_t>(c.Rows.size())));
    }
  }
}

TEST_F(SetOperationTest, AFirstQueryReadOffAnIndexGivesTheRowsAndOrderOfAScan) {
  // Before an operation without ALL, the first query's distinct values may come off an index of its
  // table, each from the record a scan meets first: the same rows in the same order as the scan, with
  // NULLs, deleted records, a key range and values that recur far apart.
  std::vector<TRow> left;
  std::vector<TRow> right;
  for (int32_t id = 1; id <= 1200; ++id) {
    const std::optional<int32_t> grp = id % 97 == 0 ? std::nullopt : std::optional<int32_t>((id * 37) % 450);
    left.push_back({id, grp, "n" + std::to_string(id % 30), 1.0, id % 2 == 0});
  }
  for (int32_t id = 1; id <= 700; ++id) right.push_back({id, (id * 11) % 900, "m", 1.0, false});
  CreateTable(left, "l");
  CreateTable(right, "r");
  Prepared("DELETE FROM l WHERE ID BETWEEN 10 AND 60 OR ID > 1150").Execute({}, nullptr, false);
  const char* texts[] = {
      "SELECT Grp FROM l UNION SELECT Grp FROM r",
      "SELECT Grp FROM l INTERSECT SELECT Grp FROM r",
      "SELECT Grp FROM l EXCEPT SELECT Grp FROM r",
      "SELECT Grp FROM l UNION SELECT Grp FROM r INTERSECT SELECT Grp FROM l",
      "SELECT Grp FROM l WHERE Grp BETWEEN 100 AND 300 UNION SELECT Grp FROM r",
      "SELECT Grp FROM l UNION ALL SELECT Grp FROM r",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Lines rows[2];
    for (const bool allowed : {false, true}) {
      TQueryStatement& statement = Prepared(text);
      statement.Query()->DistinctIndexAllowed = allowed;
      TDataCursor* result = statement.Execute({}, nullptr, false);
      ASSERT_NE(result, nullptr);
      rows[allowed ? 1 : 0] = Rows(*result);
      // UNION ALL keeps every row of the first query: no index read.
      EXPECT_EQ(statement.Query()->DistinctFromIndex,
                allowed && std::string(text).find(" ALL ") == std::string::npos);
    }
    EXPECT_FALSE(rows[0].empty());
    EXPECT_EQ(rows[1], rows[0]);
  }
}

TEST_F(SetOperationTest, IntersectAllFindsTheMatchesOfAKeyHeldByManyRows) {
  // Many result rows of one value fill more than one page of the "Merge" index: a match must still find
  // an unmarked row among them, and as many as the operand holds.
  for (const std::string text :
       {"CREATE TABLE ia (x INTEGER)", "CREATE TABLE ib (x INTEGER)", "INSERT INTO ia VALUES (0)",
        "INSERT INTO ia VALUES (1)", "INSERT INTO ia VALUES (2)", "INSERT INTO ia VALUES (3)",
        "INSERT INTO ia VALUES (4)", "INSERT INTO ib VALUES (4)"}) {
    Prepared(text).Execute({}, nullptr, false);
  }
  for (int doubling = 1; doubling <= 9; ++doubling) {
    Prepared("INSERT INTO ia SELECT x FROM ia").Execute({}, nullptr, false);
    SCOPED_TRACE(std::to_string(5 << doubling) + " rows");
    EXPECT_EQ(Sorted("SELECT x FROM ia INTERSECT ALL SELECT x FROM ib"), (Lines{"4"}));
    EXPECT_EQ(Sorted("SELECT x FROM ib INTERSECT ALL SELECT x FROM ia"), (Lines{"4"}));
  }
}

TEST_F(SetOperationTest, OrderByAndTopApplyToTheWholeOperation) {
  EXPECT_EQ(Select("SELECT Grp FROM t UNION SELECT Grp FROM u ORDER BY 1 DESC"),
            (Lines{"30", "20", "10", "NULL"}));
  EXPECT_EQ(Select("SELECT ID, Name FROM t WHERE ID < 3 UNION ALL SELECT ID, Name FROM u ORDER BY Name, ID"),
            (Lines{"8|NULL", "1|anna", "1|anna", "2|bert", "7|emil"}));
  EXPECT_EQ(Select("SELECT ID FROM t UNION SELECT ID FROM u ORDER BY ID DESC TOP 3"), (Lines{"8", "7", "5"}));
  // ORDER BY before a set operation ends the statement.
  const test::ParseOutcome outcome = PrepareOutcome("SELECT ID FROM t ORDER BY ID UNION SELECT ID FROM u");
  EXPECT_EQ(outcome.Code, 11949) << outcome;
}

// TOP keeps the first rows of the merged result: a first query cut to TOP before the merge would lose
// rows that INTERSECT keeps or that stand in for rows EXCEPT removes. Name has no index, so the order
// needs the result's own, whether the first query reads one table or joins two.
TEST_F(SetOperationTest, TopCutsTheMergedRowsNotTheFirstQuery) {
  const std::vector<SetCase> cases = {
      {"SELECT Name FROM t INTERSECT SELECT Name FROM u ORDER BY 1 DESC TOP 2", {"anna", "NULL"}},
      {"SELECT Name FROM t INTERSECT ALL SELECT Name FROM u ORDER BY 1 DESC TOP 1", {"anna"}},
      {"SELECT Name FROM t EXCEPT SELECT Name FROM u ORDER BY 1 TOP 2", {"bert", "carl"}},
      {"SELECT Name FROM t EXCEPT ALL SELECT Name FROM u ORDER BY 1 TOP 2", {"bert", "carl"}},
      {"SELECT Name FROM u UNION SELECT Name FROM t ORDER BY 1 DESC TOP 2", {"emil", "dora"}},
      {"SELECT t.Name FROM t, u WHERE t.Grp = u.Grp INTERSECT SELECT Name FROM u ORDER BY 1 DESC TOP 1",
       {"anna"}},
      {"SELECT t.Name FROM t INNER JOIN u ON t.Grp = u.Grp EXCEPT SELECT Name FROM u ORDER BY 1 TOP 1",
       {"carl"}},
  };
  for (const SetCase& row : cases) EXPECT_EQ(Select(row.Text), row.Rows) << row.Text;
}

TEST_F(SetOperationTest, AStatementRunsAgainWithTheSameRows) {
  TQueryStatement& statement = Prepared("SELECT Grp FROM t INTERSECT ALL SELECT Grp FROM u ORDER BY 1");
  const Lines first = Rows(*statement.Execute({}, nullptr, false));
  EXPECT_EQ(first, (Lines{"NULL", "10", "30"}));
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), first);
}

TEST_F(SetOperationTest, PreparationMessagesWithTheirPositions) {
  const std::string kCount =
      "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match in "
      "SELECT SQL "
      "statement";
  const std::vector<test::ErrorCase> cases = {
      // At the operand's first column too many, or at its last when it has too few.
      {"SELECT ID FROM t UNION SELECT ID, Grp FROM u", kCount, 1, 35},
      {"SELECT ID, Grp FROM t UNION SELECT ID FROM u", kCount, 1, 36},
      {"SELECT ID, Grp FROM t\nEXCEPT ALL SELECT Name FROM u", kCount, 2, 19},
      // Hidden aggregate items do not count.
      {"SELECT MAX(ID) + 1 FROM t UNION SELECT ID, Grp FROM u", kCount, 1, 44},
  };
  for (const test::ErrorCase& c : cases) {
    const test::ParseOutcome outcome = PrepareOutcome(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    EXPECT_EQ(outcome.Line, c.Line) << c.Text;
    EXPECT_EQ(outcome.Column, c.Column) << c.Text;
  }
  // Columns whose types do not compare.
  for (const std::string text :
       {"SELECT Name FROM t UNION SELECT ID FROM u", "SELECT Flag FROM t INTERSECT SELECT Amount FROM u"}) {
    const test::ParseOutcome outcome = PrepareOutcome(text);
    EXPECT_EQ(outcome.Code, 11949) << text << ": " << outcome;
  }
}

TEST_F(SetOperationTest, AnOperandsValuesTakeTheFirstQuerysTypes) {
  // Floats into the integer column lose their fractions (5.5, 1.5 and 9.0 of t); so does the next
  // operand's sum.
  EXPECT_EQ(
      Sorted(
          "SELECT ID FROM u UNION ALL SELECT Amount FROM t WHERE ID < 4 UNION ALL SELECT SUM(Amount) FROM u"),
      (Lines{"1", "1", "5", "6", "7", "8", "9"}));
  // The result's columns are the first query's, names included.
  TDataCursor* result =
      Prepared("SELECT ID AS Number FROM u UNION SELECT Amount FROM t").Execute({}, nullptr, false);
  EXPECT_EQ(ColumnNames(*result), (Lines{"Number"}));
  EXPECT_EQ(result->GetFieldDef(1)->DataType, fdInteger);
}

TEST_F(SetOperationTest, PlanTextOfTwoOperands) {
  TQueryStatement& statement =
      Prepared("SELECT ID FROM t UNION SELECT ID FROM u EXCEPT ALL (SELECT Grp FROM u) ORDER BY 1");
  std::string plan;
  statement.Execute({}, nullptr, true, &plan);
  const std::string sub = test::PlanRuler('-');
  const std::string top = test::PlanRuler('=');
  const auto operand = [&](const std::string& name, const std::string& text) {
    return Lines{sub,
                 name,
                 sub,
                 "",
                 text,
                 "",
                 "Tables Involved",
                 "---------------",
                 "",
                 "u (u) table opened shared, has 3 rows",
                 "",
                 "Result Set Generation",
                 "---------------------",
                 "",
                 "Result set will be live",
                 "",
                 "Result set will consist of one or more rows",
                 "",
                 "Result set will be in physical record order for the table u",
                 "",
                 sub,
                 ""};
  };
  Lines expected = {top,
                    "SQL statement (Executed with 4.32 Build 1)",
                    top,
                    "",
                    "SELECT ID FROM t UNION SELECT ID FROM u EXCEPT ALL (SELECT Grp FROM u) ORDER BY 1",
                    ""};
  for (const Lines& part :
       {operand("UNION query", "SELECT ID FROM u"), operand("EXCEPT ALL query", "SELECT Grp FROM u")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  const Lines main = {
      "Tables Involved",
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
      "ID ASC",
      "",
      "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, "
      "and any distinct merging will use a temporary index",
      "",
      top,
      ">>>>> 7 rows affected in 0 seconds",
      top};
  expected.insert(expected.end(), main.begin(), main.end());
  EXPECT_EQ(test::PlanWithoutSeconds(plan), test::PlanTextOf(expected));
  // 1 to 5 and 7, 8 less one each of 10, NULL and 30: nothing of them is there.
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"1", "2", "3", "4", "5", "7", "8"}));
}

TEST_F(SetOperationTest, BlobColumnsMergeOnlyWithAll) {
  for (const std::string text :
       {"CREATE TABLE m (ID INTEGER, Notes MEMO, Data BLOB)", "INSERT INTO m VALUES (1, 'first note', NULL)",
        "INSERT INTO m VALUES (2, NULL, NULL)", "INSERT INTO m VALUES (3, 'third', NULL)"}) {
    Prepared(text).Execute({}, nullptr, false);
  }
  const std::string kBlob =
      "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on queries "
      "containing BLOB "
      "columns in SELECT SQL statement";
  const std::vector<test::ErrorCase> cases = {
      {"SELECT ID, Notes FROM m UNION SELECT ID, Notes FROM m", kBlob, 1, 12},
      {"SELECT Data FROM m INTERSECT SELECT Data FROM m", kBlob, 1, 8},
      {"SELECT ID, Notes FROM m UNION ALL SELECT ID, Notes FROM m EXCEPT SELECT ID, Notes FROM m", kBlob, 1,
       12},
  };
  for (const test::ErrorCase& c : cases) {
    const test::ParseOutcome outcome = PrepareOutcome(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    EXPECT_EQ(outcome.Line, c.Line) << c.Text;
    EXPECT_EQ(outcome.Column, c.Column) << c.Text;
  }
  // A BLOB column merges only with a BLOB, memo or graphic one.
  EXPECT_EQ(PrepareOutcome("SELECT Notes FROM m UNION ALL SELECT Name FROM u").Code, 11949);
  // With ALL the operand's BLOBs are copied into new BLOBs of the result.
  TDataCursor* result =
      Prepared("SELECT ID, Notes FROM m UNION ALL SELECT ID + 10, Notes FROM m").Execute({}, nullptr, false);
  Lines rows = test::ResultRows(*result);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (Lines{"11|first note", "12|NULL", "13|third", "1|first note", "2|NULL", "3|third"}));
}

TEST_F(SetOperationTest, TextsOfAnyLengthMergeAsEqualValues) {
  // A shorter constant, a computed text and a column of another size are stored alike, so that their rows
  // compare equal in the merge.
  EXPECT_EQ(
      Sorted("SELECT Name FROM t WHERE ID <= 2 UNION SELECT 'anna' FROM u UNION SELECT 'be' + 'rt' FROM u"),
      (Lines{"anna", "bert"}));
  EXPECT_EQ(
      Sorted("SELECT Name FROM t WHERE ID = 1 INTERSECT SELECT 'ANNA' FROM u INTERSECT SELECT 'anna' FROM u"),
      (Lines{}));
  EXPECT_EQ(Sorted("SELECT Name FROM t WHERE ID = 1 EXCEPT ALL SELECT LOWER('ANNA') FROM u WHERE ID = 1"),
            (Lines{}));
  // Rows written by grouping, by an aggregate, by a computed item and by INSERT ... SELECT meet equal
  // stored texts.
  const std::vector<SetCase> written = {
      {"SELECT MIN(Name) FROM t UNION SELECT 'anna' FROM u", {"anna"}},
      {"SELECT Name FROM t WHERE ID = 5 GROUP BY Name UNION SELECT 'do' + 'ra' FROM u", {"dora"}},
      {"SELECT LOWER('BERT') FROM u WHERE ID = 1 UNION SELECT Name FROM t WHERE ID = 2", {"bert"}},
      {"SELECT UPPER(Name) FROM t WHERE ID = 3 INTERSECT SELECT 'CA' + 'RL' FROM u", {"CARL"}},
  };
  for (const SetCase& c : written) EXPECT_EQ(Sorted(c.Text), c.Rows) << c.Text;
  Prepared("INSERT INTO u (ID, Name) SELECT ID + 50, 'be' + 'rt' FROM t WHERE ID = 2")
      .Execute({}, nullptr, false);
  EXPECT_EQ(Sorted("SELECT Name FROM u WHERE ID = 52 INTERSECT SELECT Name FROM t WHERE ID = 2"),
            (Lines{"bert"}));
  // A text cut to the first query's column equals a stored value of that column.
  Prepared("INSERT INTO t (ID, Name) VALUES (9, 'bertxxxxxxxxxxxxxxxx')").Execute({}, nullptr, false);
  EXPECT_EQ(
      Sorted("SELECT Name FROM t WHERE ID = 9 UNION SELECT 'bert' + '" + std::string(30, 'x') + "' FROM u"),
      (Lines{"bertxxxxxxxxxxxxxxxx"}));
}

TEST_F(SetOperationTest, RowsAreEqualByTheirVisibleColumnsOnly) {
  // Aggregates and grouping keep hidden columns in each operand; the merge must not see them.
  const std::vector<SetCase> cases = {
      {"SELECT AVG(Amount) FROM t UNION SELECT AVG(Amount) FROM t", {"5.25"}},
      {"SELECT COUNT(*), MAX(Grp) FROM t UNION SELECT COUNT(*), MAX(Grp) FROM t", {"5|30"}},
      {"SELECT AVG(Amount) FROM t INTERSECT SELECT AVG(Amount) FROM t", {"5.25"}},
      {"SELECT AVG(Amount) FROM t EXCEPT SELECT AVG(Amount) FROM t", {}},
      {"SELECT Grp, SUM(Amount) FROM t GROUP BY Grp UNION SELECT Grp, SUM(Amount) FROM t GROUP BY Grp",
       {"10|14.5", "20|1.5", "30|7.25", "NULL|3"}},
      {"SELECT MAX(ID) - MIN(ID) FROM t UNION SELECT MAX(ID) - MIN(ID) FROM t", {"4"}},
  };
  for (const SetCase& c : cases) EXPECT_EQ(Sorted(c.Text), c.Rows) << c.Text;
}

TEST_F(SetOperationTest, ValuesOfTheSameTypeAndAnotherSizeAreStoredThroughTheConversion) {
  for (const std::string& text : std::vector<std::string>{
           "CREATE TABLE n (Small SMALLINT, Big LARGEINT, Short CHAR(3), Long CHAR(60))",
           "INSERT INTO n VALUES (7, 7, 'abc', 'abc')",
           "INSERT INTO n VALUES (8, 8000000000, 'xy', '" + std::string(59, 'z') + "')"}) {
    Prepared(text).Execute({}, nullptr, false);
  }
  EXPECT_EQ(Sorted("SELECT Long FROM n WHERE Big = 7 UNION SELECT Short FROM n"), (Lines{"abc", "xy"}));
  // A longer text is cut to the first query's column; equal cut values are one row.
  EXPECT_EQ(Sorted("SELECT Short FROM n UNION SELECT Long FROM n"), (Lines{"abc", "xy", "zzz"}));
  Lines wide =
      test::ResultRows(*Prepared("SELECT Big FROM n UNION SELECT Small FROM n").Execute({}, nullptr, false));
  std::sort(wide.begin(), wide.end());
  EXPECT_EQ(wide, (Lines{"7", "8", "8000000000"}));
  EXPECT_EQ(Sorted("SELECT Small FROM n WHERE Small = 7 UNION ALL SELECT Big FROM n WHERE Big = 7"),
            (Lines{"7", "7"}));
  // A value the first query's column cannot hold is refused, not wrapped.
  TQueryStatement& narrow = Prepared("SELECT Small FROM n UNION SELECT Big FROM n");
  try {
    narrow.Execute({}, nullptr, false);
    ADD_FAILURE() << "a LARGEINT beyond SMALLINT was merged";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, 11950);
    EXPECT_EQ(error.ErrorMessage,
              "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
  }
}

}  // namespace
}  // namespace vaskor
