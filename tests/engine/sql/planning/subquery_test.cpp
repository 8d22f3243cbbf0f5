// Tests of x IN (SELECT ...) and x NOT IN (SELECT ...): NULLs on either side, empty sub-query results,
// live and canned outer and inner queries, sub-queries that read the outer table, UPDATE and DELETE
// through a sub-query of their own target, the preparation messages and the plan text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/plantext.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;
using Lines = std::vector<std::string>;

class SubQueryTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateSampleT();
    CreateSampleU();
  }
};

struct InCase {
  std::string Text;
  Lines Rows;
};

TEST_F(SubQueryTest, InAndNotInWithNullsAndEmptyResults) {
  const std::vector<InCase> cases = {
      // u.Grp holds 10, 30 and NULL: the NULL in the sub-query matches nothing, and t's NULL Grp matches
      // nothing either, so NOT IN takes it.
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u)", {"1", "3", "5"}},
      {"SELECT ID FROM t WHERE Grp NOT IN (SELECT Grp FROM u)", {"2", "4"}},
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Grp IS NULL)", {}},
      {"SELECT ID FROM t WHERE Grp NOT IN (SELECT Grp FROM u WHERE Grp IS NULL)", {"1", "2", "3", "4", "5"}},
      // The sub-query's WHERE becomes a key range on the index of its own column.
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Grp = 10)", {"1", "3"}},
      {"SELECT ID FROM t WHERE Grp NOT IN (SELECT Grp FROM u WHERE Grp BETWEEN 20 AND 40)",
       {"1", "2", "3", "4"}},
      // An empty result: IN never holds, NOT IN always does.
      {"SELECT ID FROM t WHERE ID IN (SELECT ID FROM u WHERE ID > 100)", {}},
      {"SELECT ID FROM t WHERE ID NOT IN (SELECT ID FROM u WHERE ID > 100)", {"1", "2", "3", "4", "5"}},
      {"SELECT ID FROM t WHERE Name IN (SELECT Name FROM u)", {"1"}},
      // A computed item makes the sub-query canned; its result column is what x is compared with.
      {"SELECT ID FROM t WHERE ID IN (SELECT ID - 5 FROM u)", {"2", "3"}},
      {"SELECT ID FROM t WHERE Amount IN (SELECT Amount + 2 FROM u)", {"4"}},
      {"SELECT ID FROM t WHERE ID + 0.0 IN (SELECT ID FROM u)", {"1"}},
      // UPPER turns a NULL into the empty text, on both sides alike.
      {"SELECT ID FROM t WHERE UPPER(Name) IN (SELECT UPPER(Name) FROM u)", {"1", "4"}},
      // Tested values that take the integer column's type exactly and some that do not (8.5, 2.5, 6.75).
      {"SELECT ID FROM t WHERE Amount - 0.5 IN (SELECT ID FROM u)", {"2"}},
      {"SELECT ID FROM t WHERE Amount - 0.5 NOT IN (SELECT ID FROM u)", {"1", "3", "4", "5"}},
      // Aggregates, DISTINCT and GROUP BY inside the sub-query.
      {"SELECT ID FROM t WHERE ID IN (SELECT MAX(ID) - 5 FROM u)", {"3"}},
      {"SELECT ID FROM t WHERE Grp IN (SELECT DISTINCT Grp FROM u WHERE Flag)", {"1", "3", "5"}},
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u GROUP BY Grp)", {"1", "3", "5"}},
      // The sub-query reads the outer table itself.
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM t WHERE Flag)", {"1", "3", "5"}},
      // Combined with other conditions and with a second sub-query.
      {"SELECT ID FROM t WHERE Flag AND ID IN (SELECT ID FROM u)", {"1"}},
      {"SELECT ID FROM t WHERE ID IN (SELECT ID FROM u) OR ID IN (SELECT ID - 4 FROM u WHERE ID > 5)",
       {"1", "3", "4"}},
      {"SELECT ID FROM t WHERE ID NOT IN (SELECT ID FROM u) AND Grp IN (SELECT Grp FROM u)", {"3", "5"}},
      // Nested two deep.
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE ID IN (SELECT ID FROM t WHERE Flag))",
       {"1", "3"}},
      // In the select list of a grouped query's source rows.
      {"SELECT COUNT(*) FROM t WHERE Grp IN (SELECT Grp FROM u)", {"3"}},
  };
  for (const InCase& c : cases) {
    for (const bool live : {false, true}) {
      std::vector<std::string> rows;
      try {
        rows = Select(c.Text + (c.Text.find("COUNT(*) FROM t") == std::string::npos ? " ORDER BY ID" : ""),
                      live);
      } catch (const EVASKOREngineError& error) {
        ADD_FAILURE() << c.Text << ": " << error.what();
        continue;
      }
      EXPECT_EQ(rows, c.Rows) << c.Text << (live ? " (live)" : " (canned)");
    }
  }
}

TEST_F(SubQueryTest, APreparedStatementGivesTheSameRowsAgain) {
  TQueryStatement& statement = Prepared("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Flag)", true);
  const Lines first = Rows(*statement.Execute({}, nullptr, false));
  EXPECT_EQ(first, (Lines{"1", "3", "5"}));
  // A change of the sub-query's table shows at the next execution.
  EXPECT_EQ(Run("DELETE FROM u WHERE ID = 8"), 1);
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"1", "3"}));
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"1", "3"}));
}

// x IN (SELECT c ...) as the whole WHERE over an index led by x reads the index entries of c's values;
// without ORDER BY the rows come in that index's order, so the expected rows are compared as sets.
TEST_F(SubQueryTest, AnIndexedInReadsTheEntriesOfTheSubQueryValues) {
  const auto sorted = [](Lines rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<InCase> cases = {
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u)", {"1", "3", "5"}},
      {"SELECT ID FROM t WHERE ID IN (SELECT ID FROM u)", {"1"}},
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Grp IS NULL)", {}},
      {"SELECT ID FROM t WHERE ID IN (SELECT ID FROM u WHERE ID > 100)", {}},
      // Values of c that no row of t holds, and values of c that lie below and above every key.
      {"SELECT ID FROM t WHERE Grp IN (SELECT ID FROM u)", {}},
      {"SELECT ID FROM t WHERE ID IN (SELECT ID - 8 FROM u)", {}},
      {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM t WHERE Flag)", {"1", "3", "5"}},
      {"SELECT ID, Name FROM t WHERE Grp IN (SELECT Grp FROM t WHERE Flag) ORDER BY Name",
       {"1|anna", "3|carl", "5|dora"}},
      // A value of another type than x is compared by the evaluator's rules, without the key ranges.
      {"SELECT ID FROM t WHERE Grp IN (SELECT Amount * 10 FROM u)", {"1", "2", "3", "5"}},
  };
  for (const InCase& c : cases) {
    TQueryStatement& statement = Prepared(c.Text);
    const Lines first = Rows(*statement.Execute({}, nullptr, false));
    const bool ordered = c.Text.find("ORDER BY") != std::string::npos;
    EXPECT_EQ(ordered ? first : sorted(first), c.Rows) << c.Text;
    // Run again, the ranges of the first run leave no trace.
    EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), first) << c.Text;
  }
  // TOP ends the walk inside the ranges; a repeated value of c reads its entries once; a deleted record
  // is passed over.
  const Lines top = Select("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u) TOP 2");
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(Run("INSERT INTO u VALUES (9, 10, 'fred', 4.0, TRUE)"), 1);
  EXPECT_EQ(Run("DELETE FROM t WHERE ID = 3"), 1);
  EXPECT_EQ(sorted(Select("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u)")), (Lines{"1", "5"}));
  EXPECT_EQ(Select("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u) ORDER BY ID"), (Lines{"1", "5"}));
}

// Over an index of many pages the values of c lie below the first key, between keys, on keys at the
// edges of leaves and above the last key; each present value gives all its rows, the others none.
class SubQueryKeysTest : public test::SqlTableTest {};

TEST_F(SubQueryKeysTest, ValuesBetweenAndBeyondTheKeysOfAnIndexOfManyPages) {
  // t: 3000 rows, Grp the multiples of 3 from 0 to 2997, each three times.
  const auto tGrp = [](int32_t id) { return 3 * (id % 1000); };
  std::vector<test::TRow> rows;
  for (int32_t id = 1; id <= 3000; ++id) rows.push_back({id, tGrp(id), "", 1.0, true});
  CreateTable(rows);
  std::vector<int32_t> every;
  for (int32_t v = -50; v <= 3100; v += 2) every.push_back(v);
  std::vector<int32_t> above;
  for (int32_t v = 2998; v <= 4000; ++v) above.push_back(v);
  struct ValuesCase {
    const char* Name;
    std::vector<int32_t> Values;  // the Grp values of the sub-query's table
  };
  const std::vector<ValuesCase> cases = {
      {"every other number from below the first key to above the last", every},
      {"only values in the gaps", {1, 2, 1000, 1501, 2996}},
      {"the first and the last key", {0, 2997}},
      {"only above the last key", above},
      {"only below the first key", {-3, -2, -1}},
      {"one present value after many above", {3000, 3003, 3006, 12}},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const ValuesCase& c = cases[n];
    const std::string table = "u" + std::to_string(n);
    std::vector<test::TRow> values;
    int32_t id = 0;
    for (const int32_t v : c.Values) values.push_back({++id, v, "", 1.0, true});
    CreateTable(values, table);
    Lines expected;
    for (int32_t row = 1; row <= 3000; ++row) {
      if (std::find(c.Values.begin(), c.Values.end(), tGrp(row)) != c.Values.end())
        expected.push_back(std::to_string(row));
    }
    Lines got = Select("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM " + table + ")");
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << c.Name;
  }
}

// x IN (SELECT c ...) holds when x = c holds for a row: a timestamp of the outer row against dates is
// compared with their midnights, not cut to its day; a date against timestamps is its midnight. Live
// and canned sub-queries, with and without an index on the date.
class SubQueryDateTest : public test::SqlTableTest {};

TEST_F(SubQueryDateTest, ATimestampAgainstDatesKeepsItsTimeOfDay) {
  Run("CREATE TABLE s (ID INTEGER, TS TIMESTAMP)");
  for (const char* name : {"p", "px"}) Run(std::string("CREATE TABLE ") + name + " (ID INTEGER, D DATE)");
  Run("CREATE INDEX pxd ON px (D)");
  for (const char* row : {"(1, '2024-01-01 00:00:00.000')", "(2, '2024-01-01 12:00:00.000')",
                          "(3, '2024-01-02 00:00:00.000')", "(4, NULL)"}) {
    Run(std::string("INSERT INTO s VALUES ") + row);
  }
  for (const char* name : {"p", "px"}) {
    for (const char* row : {"(1, '2024-01-01')", "(2, '2024-01-02')", "(3, NULL)"}) {
      Run(std::string("INSERT INTO ") + name + " VALUES " + row);
    }
  }
  // "%" stands for the date's table, once without and once with its index.
  const std::vector<InCase> cases = {
      {"SELECT ID FROM s WHERE TS IN (SELECT D FROM %)", {"1", "3"}},
      {"SELECT ID FROM s WHERE TS NOT IN (SELECT D FROM %)", {"2", "4"}},
      {"SELECT ID FROM s WHERE TS IN (SELECT D FROM % WHERE ID > 0)", {"1", "3"}},
      {"SELECT ID FROM s WHERE TS IN (SELECT DISTINCT D FROM %)", {"1", "3"}},
      {"SELECT ID FROM s WHERE TS + 43200000 IN (SELECT D FROM %)", {"2"}},
      {"SELECT ID FROM % WHERE D IN (SELECT TS FROM s)", {"1", "2"}},
      {"SELECT ID FROM % WHERE D NOT IN (SELECT TS FROM s)", {"3"}},
  };
  for (const InCase& c : cases) {
    for (const char* table : {"p", "px"}) {
      std::string text = c.Text;
      text.replace(text.find('%'), 1, table);
      Lines rows = Select(text);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, c.Rows) << text;
    }
  }
}

TEST_F(SubQueryTest, UpdateAndDeleteThroughASubQueryOfTheirOwnTarget) {
  // The sub-query reads the table the statement changes: it is read whole before the first change.
  EXPECT_EQ(Run("UPDATE t SET Grp = Grp + 1 WHERE Grp IN (SELECT Grp FROM t WHERE Flag)"), 3);
  EXPECT_EQ(Select("SELECT ID, Grp FROM t ORDER BY ID"), (Lines{"1|11", "2|20", "3|11", "4|NULL", "5|31"}));
  EXPECT_EQ(Run("DELETE FROM t WHERE ID IN (SELECT ID FROM t WHERE Grp = 11)"), 2);
  EXPECT_EQ(Select("SELECT ID FROM t ORDER BY ID"), (Lines{"2", "4", "5"}));
  EXPECT_EQ(Run("DELETE FROM t WHERE ID NOT IN (SELECT ID + 3 FROM u)"), 2);
  EXPECT_EQ(Select("SELECT ID FROM t ORDER BY ID"), (Lines{"4"}));
}

TEST_F(SubQueryTest, PreparationMessagesWithTheirPositions) {
  const std::vector<test::ErrorCase> cases = {
      {"SELECT ID FROM t WHERE ID IN (SELECT ID, Grp FROM u)",
       "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement", 1, 42},
      {"SELECT ID FROM t WHERE ID IN (SELECT * FROM u)",
       "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement", 1, 38},
      // A sub-query sees only its own tables: a column of the outer query is unknown there.
      {"SELECT ID FROM t WHERE ID IN (SELECT ID FROM u WHERE u.ID = t.ID)",
       "Expected column name but instead found t.ID in SELECT SQL statement", 1, 61},
      // The sub-query's column against x: the types must compare.
      {"SELECT ID FROM t WHERE Name IN (SELECT ID FROM u)", "", 0, 0},
  };
  for (const test::ErrorCase& c : cases) {
    const test::ParseOutcome outcome = PrepareOutcome(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
    if (c.Message.empty()) continue;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    EXPECT_EQ(outcome.Line, c.Line) << c.Text;
    EXPECT_EQ(outcome.Column, c.Column) << c.Text;
  }
  // SELECT INTO a table that a sub-query or a join reads is refused before anything is made.
  for (const std::string text :
       {"SELECT ID INTO u FROM t WHERE ID IN (SELECT ID FROM u)",
        "SELECT t.ID INTO u FROM t, t w WHERE t.ID = w.ID AND t.Grp IN (SELECT Grp FROM u)",
        "SELECT t.ID INTO u FROM t WHERE t.ID IN (SELECT u.ID FROM u JOIN t w ON w.ID = u.ID)",
        "SELECT t.ID INTO u FROM t JOIN u ON t.ID = u.ID",
        "SELECT ID INTO u FROM t UNION SELECT ID FROM u"}) {
    const test::ParseOutcome into = PrepareOutcome(text);
    EXPECT_EQ(into.Code, 11949) << text << ": " << into;
    EXPECT_NE(into.Message.find("cannot be both the target of INTO and a source of the query"),
              std::string::npos)
        << text << ": " << into;
  }
  EXPECT_EQ(Select("SELECT COUNT(*) FROM u"), (Lines{"3"}));
}

TEST_F(SubQueryTest, PlanTextOfASubQuery) {
  TQueryStatement& statement = Prepared("SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Flag)");
  std::string plan;
  statement.Execute({}, nullptr, true, &plan);
  const std::string sub = test::PlanRuler('-');
  const std::string top = test::PlanRuler('=');
  const Lines expected = {
      top, "SQL statement (Executed with 4.32 Build 1)", top, "",
      "SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Flag)", "", sub, "Sub-query", sub, "",
      "SELECT Grp FROM u WHERE Flag", "", "Tables Involved", "---------------", "",
      "u (u) table opened shared, has 3 rows", "", "Result Set Generation", "---------------------", "",
      "Result set will be live", "", "Result set will consist of one or more rows", "",
      "Result set will be in physical record order for the table u", "", "WHERE Clause Execution",
      "----------------------", "", "The expression:", "", "Flag = TRUE", "",
      "is UN-OPTIMIZED, covers 3 rows or index keys, costs " +
          std::to_string(statement.Query()->SubQueries[0]->FilterCost) +
          " bytes, and will be applied to the u table (u) before any joins",
      "", sub, "", "Tables Involved", "---------------", "", "t (t) table opened shared, has 5 rows", "",
      "Result Set Generation", "---------------------", "", "Result set will be canned", "",
      "Result set will consist of one or more rows", "",
      // No cursor filter can test an IN of a sub-query: it is the scan condition.
      "Scan Expression Execution", "-------------------------", "", "The expression:", "",
      "Grp IN SELECT Grp FROM u WHERE Flag", "",
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as "
      "the result set is generated",
      "", "Sub-Query Execution", "-------------------", "", "The expression:", "",
      "Grp IN SELECT Grp FROM u WHERE Flag", "",
      "is OPTIMIZED and is estimated to cost 12 bytes per candidate row", "", top,
      ">>>>> 3 rows affected in 0 seconds", top};
  EXPECT_EQ(test::PlanWithoutSeconds(plan), test::PlanTextOf(expected));
}

// An IN or NOT IN of a sub-query goes to the scan section, a condition beside it stays in the WHERE
// section; the rows are the same as without a plan.
TEST_F(SubQueryTest, AnInOfASubQueryIsTheScanCondition) {
  struct Case {
    std::string Text;
    std::string Scan;  // the scan condition as the plan writes it
    bool Where;        // a WHERE section is written for the main block
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT ID FROM t WHERE Grp NOT IN (SELECT Grp FROM u)",
       "Grp NOT IN SELECT Grp FROM u",
       false,
       {"2", "4"}},
      {"SELECT ID FROM t WHERE ID > 1 AND Grp IN (SELECT Grp FROM u)",
       "Grp IN SELECT Grp FROM u",
       true,
       {"3", "5"}},
  };
  for (const Case& c : cases) {
    TQueryStatement& statement = Prepared(c.Text);
    std::string plan;
    Lines rows = Rows(*statement.Execute({}, nullptr, true, &plan));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows) << c.Text;
    const std::string scan =
        "Scan Expression Execution\r\n-------------------------\r\n\r\nThe "
        "expression:\r\n\r\n" +
        c.Scan + "\r\n";
    EXPECT_NE(plan.find(scan), std::string::npos) << c.Text << "\n" << plan;
    // The sub-query's own block writes a WHERE section only when it has a WHERE clause.
    EXPECT_EQ(plan.find("WHERE Clause Execution") != std::string::npos, c.Where) << c.Text << "\n" << plan;
    Lines again = Select(c.Text);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, c.Rows) << c.Text;
  }
}

TEST_F(SubQueryTest, RowsAreTheSameWithAndWithoutAPlan) {
  // With a plan every tested value goes through the filter on the sub-query's result, whose lines the plan
  // shows; without one a whole-number column is answered from its values.
  for (const std::string text : {"SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u)",
                                 "SELECT ID FROM t WHERE ID NOT IN (SELECT ID - 6 FROM u)",
                                 "SELECT ID FROM t WHERE Amount - 0.5 IN (SELECT ID FROM u)",
                                 "SELECT ID FROM t WHERE Name IN (SELECT Name FROM u)",
                                 "SELECT ID FROM t WHERE Grp IN (SELECT COUNT(*) * 10 FROM u)"}) {
    for (const bool live : {false, true}) {
      TQueryStatement& statement = Prepared(text + " ORDER BY ID", live);
      std::string plan;
      const Lines planned = Rows(*statement.Execute({}, nullptr, true, &plan));
      const Lines plain = Rows(*statement.Execute({}, nullptr, false));
      EXPECT_EQ(planned, plain) << text;
      EXPECT_NE(plan.find("Sub-Query Execution"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace vaskor
