// Tests of the grouped, one-row aggregate and distinct results: every aggregate, NULLs in groups and
// in empty scans, HAVING, RUNSUM, LIST separators, TOP and the row limit; SQLite answers the
// statements it reads alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqlitetext.h"
#include "tests/engine/sql/sqltables.h"

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

using test::TRow;
using RowList = std::vector<std::string>;

const std::vector<TRow> kRows = {{1, 10, "anna", 5.5, true},  {2, 20, "bert", 1.5, false},
                                 {3, 10, "carl", 9.0, false}, {4, std::nullopt, "", 3.0, true},
                                 {5, 30, "dora", 7.25, true}, {6, 20, "", -2.0, false}};

class GroupingTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateTable(kRows);
  }

  // Rows of a statement run with a row limit.
  RowList SelectLimited(const std::string& text, int32_t limit) {
    TQueryStatement& statement = Prepared(text);
    statement.SetMaxRowCount(limit);
    TDataCursor* result = statement.Execute({}, nullptr, false);
    return result != nullptr ? Rows_(*result) : RowList{};
  }
  static RowList Rows_(TDataCursor& cursor) { return test::ResultRows(cursor); }
  RowList Select(const std::string& text) {
    TDataCursor* result = Prepared(text).Execute({}, nullptr, false);
    return result != nullptr ? Rows_(*result) : RowList{};
  }
};

struct GroupQuery {
  const char* Name;
  std::string Text;
  RowList Expected;
};

void PrintTo(const GroupQuery& c, std::ostream* out) { *out << c.Text; }

class GroupingCases : public GroupingTest, public ::testing::WithParamInterface<GroupQuery> {};

TEST_P(GroupingCases, GiveTheirRows) {
  EXPECT_EQ(Select(GetParam().Text), GetParam().Expected) << GetParam().Text;
  // With room for one group in memory, the others are folded in the result table: the same rows.
  TQueryStatement& statement = Prepared(GetParam().Text);
  statement.Query()->GroupMemoryLimit = 1;
  EXPECT_EQ(Rows_(*statement.Execute({}, nullptr, false)), GetParam().Expected) << GetParam().Text;
}

INSTANTIATE_TEST_SUITE_P(
    Aggregates, GroupingCases,
    ::testing::Values(
        GroupQuery{"CountsSumsAndExtremes", "SELECT COUNT(*), SUM(Grp), MIN(Amount), MAX(Name) FROM t",
                   {"6|90|-2|dora"}},
        GroupQuery{"IntegerAverageTruncates", "SELECT AVG(ID) FROM t WHERE ID <= 2", {"1"}},
        GroupQuery{"StdDevOfOneValueIsZero", "SELECT STDDEV(Amount) FROM t WHERE ID = 3", {"0"}},
        GroupQuery{"CountOfAColumnSkipsNulls", "SELECT COUNT(Grp), COUNT(Name) FROM t", {"5|4"}},
        // A scan that accepts no row still gives COUNT 0, whatever the table holds.
        GroupQuery{"NoAcceptedRowCountsZero", "SELECT COUNT(*), SUM(Grp), MIN(Name) FROM t WHERE Name = 'none'",
                   {"0|NULL|NULL"}},
        // An item that needs no row keeps its value there, beside aggregates that saw no value.
        GroupQuery{"NoAcceptedRowKeepsConstants",
                   "SELECT COUNT(*), 84, 84 + 1, 'x' FROM t WHERE Grp > 50",
                   {"0|84|85|x"}},
        GroupQuery{"NoRowPassesAPerRowConditionKeepsConstants",
                   "SELECT 29, COUNT(*) FROM t WHERE Amount > 100",
                   {"29|0"}},
        GroupQuery{"NoAcceptedRowLeavesAggregatesNull",
                   "SELECT MAX(ID), 84, MIN(Name) FROM t WHERE Grp > 50",
                   {"NULL|84|NULL"}},
        GroupQuery{"AcceptedRowsKeepConstants",
                   "SELECT COUNT(*), 84, MAX(ID) FROM t WHERE Grp >= 20",
                   {"3|84|6"}},
        // Amount has no index: its condition is tested per row, and COUNT(*) must count only those rows.
        GroupQuery{"CountWithAPerRowCondition", "SELECT COUNT(*) FROM t WHERE Amount > 2", {"4"}},
        GroupQuery{"MinWithAPerRowCondition", "SELECT MIN(ID) FROM t WHERE Amount > 6", {"3"}},
        // Grp = 20 reads a key range of its index; MIN(ID) must stay within it.
        GroupQuery{"MaxWithinAKeyRange", "SELECT MAX(ID) FROM t WHERE Grp = 10", {"3"}},
        GroupQuery{"CountWithinAKeyRange", "SELECT COUNT(*) FROM t WHERE Grp BETWEEN 10 AND 20", {"4"}},
        GroupQuery{"CountOfOnlyNullsIsZero", "SELECT COUNT(Grp) FROM t WHERE ID = 4", {"0"}},
        GroupQuery{"MaxSkipsALeadingNull", "SELECT MAX(Grp) FROM t WHERE ID >= 4 AND ID <= 5", {"30"}},
        GroupQuery{"GroupsInKeyOrder", "SELECT Grp, COUNT(*), SUM(Amount) FROM t GROUP BY Grp",
                   {"NULL|1|3", "10|2|14.5", "20|2|-0.5", "30|1|7.25"}},
        GroupQuery{"GroupsOfOneTableWithWhere",
                   "SELECT Flag, MIN(ID), MAX(ID) FROM t WHERE Amount > 0 GROUP BY Flag",
                   {"FALSE|2|3", "TRUE|1|5"}},
        GroupQuery{"HavingKeepsMatchingGroups",
                   "SELECT Grp, COUNT(*) AS n FROM t GROUP BY Grp HAVING COUNT(*) > 1", {"10|2", "20|2"}},
        // Columns outside aggregates in HAVING are read from the select list's values.
        GroupQuery{"HavingOnAGroupedColumn", "SELECT Grp FROM t GROUP BY Grp HAVING Grp > 10", {"20", "30"}},
        GroupQuery{"HavingOnAGroupedColumnAndAnAggregate",
                   "SELECT Grp, COUNT(*) AS n FROM t GROUP BY Grp HAVING Grp >= 20 AND COUNT(*) > 1 OR n = 1",
                   {"NULL|1", "20|2", "30|1"}},
        GroupQuery{"HavingThroughAResultName",
                   "SELECT Grp AS g, SUM(ID) FROM t GROUP BY Grp HAVING g < 20",
                   {"10|4"}},
        GroupQuery{"HavingOnABareGroupedColumn", "SELECT Grp FROM t GROUP BY Grp HAVING Grp", {"10", "20", "30"}},
        GroupQuery{"GroupedAverage", "SELECT Grp, AVG(ID) FROM t WHERE Grp IS NOT NULL GROUP BY Grp",
                   {"10|2", "20|4", "30|5"}},
        GroupQuery{"RunningSumFollowsTheOrder", "SELECT Grp, RUNSUM(ID) FROM t WHERE Grp > 0 GROUP BY Grp",
                   {"10|4", "20|12", "30|17"}},
        GroupQuery{"OrderedGroupsWithTop", "SELECT Grp, SUM(ID) FROM t GROUP BY Grp ORDER BY 2 DESC TOP 2",
                   {"20|8", "30|5"}},
        GroupQuery{"ExpressionOverAggregates", "SELECT Grp, MAX(ID) - MIN(ID) FROM t GROUP BY Grp",
                   {"NULL|0", "10|2", "20|4", "30|0"}},
        GroupQuery{"DistinctKeepsOneOfEach", "SELECT DISTINCT Flag FROM t ORDER BY 1", {"FALSE", "TRUE"}},
        GroupQuery{"DistinctWithTop", "SELECT DISTINCT Grp FROM t ORDER BY 1 DESC TOP 2", {"30", "20"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(GroupingTest, ListJoinsValuesWithItsSeparatorOnlyBetweenValues) {
  // The first row of the group holds NULL: no separator may lead the list.
  EXPECT_EQ(Select("SELECT LIST(Name, ';') FROM t WHERE ID >= 4"), (RowList{"dora"}));
  EXPECT_EQ(Select("SELECT Grp, LIST(Name) FROM t WHERE Grp = 10 GROUP BY Grp"), (RowList{"10|anna,carl"}));
  EXPECT_EQ(Select("SELECT Grp, LIST(Name, '-') FROM t WHERE Grp = 20 GROUP BY Grp"), (RowList{"20|bert"}));
}

TEST_F(GroupingTest, TheRowLimitBoundsTheScanOfAggregatesAndDistinct) {
  EXPECT_EQ(SelectLimited("SELECT COUNT(*) FROM t", 3), (RowList{"3"}));
  EXPECT_EQ(SelectLimited("SELECT Grp, COUNT(*) FROM t GROUP BY Grp", 2), (RowList{"10|1", "20|1"}));
  EXPECT_EQ(SelectLimited("SELECT DISTINCT Flag FROM t", 2).size(), 2u);
}

TEST_F(GroupingTest, AnEmptyTableGivesOneAggregateRowWithItsConstants) {
  CreateTable({}, "e");
  EXPECT_EQ(Select("SELECT COUNT(*), 84 FROM e"), (RowList{"0|84"}));
  EXPECT_EQ(Select("SELECT 'x', MAX(Grp), COUNT(*) + 1 FROM e"), (RowList{"x|NULL|1"}));
}

#if VASKOR_HAVE_SQLITE

// The fixture's rows in SQLite, to answer the statements both dialects read alike.
class SqlitePeer {
 public:
  SqlitePeer() {
    sqlite3_open(":memory:", &db_);
    Run("CREATE TABLE t (ID INTEGER, Grp INTEGER, Name TEXT, Amount REAL, Flag INTEGER)");
    Run("CREATE TABLE e (ID INTEGER, Grp INTEGER, Name TEXT, Amount REAL, Flag INTEGER)");
    for (const TRow& row : kRows) {
      char text[256];
      std::snprintf(text, sizeof text, "INSERT INTO t VALUES (%d, %s, %s, %.17g, %d)", row.Id,
                    row.Grp ? std::to_string(*row.Grp).c_str() : "NULL",
                    row.Name.empty() ? "NULL" : ("'" + row.Name + "'").c_str(), row.Amount, row.Flag ? 1 : 0);
      Run(text);
    }
  }
  ~SqlitePeer() { sqlite3_close(db_); }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  // The rows in the engine's text form (floats with %g), sorted.
  RowList Rows(const std::string& text) { return test::SqliteSortedRows(db_, text); }

 private:
  void Run(const std::string& text) {
    EXPECT_EQ(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }
  sqlite3* db_ = nullptr;
};

// The statements above that SQLite reads as the dialect does give SQLite's rows.
TEST_F(GroupingTest, AgreesWithSqlite) {
  CreateTable({}, "e");
  SqlitePeer peer;
  const std::vector<std::string> texts = {
      "SELECT COUNT(*), 84, 84 + 1, 'x' FROM t WHERE Grp > 50",
      "SELECT 29, COUNT(*) FROM t WHERE Amount > 100",
      "SELECT MAX(ID), 84, MIN(Name) FROM t WHERE Grp > 50",
      "SELECT COUNT(*), 84, MAX(ID) FROM t WHERE Grp >= 20",
      "SELECT COUNT(*), 84 FROM e",
      "SELECT 'x', MAX(Grp), COUNT(*) + 1 FROM e",
      "SELECT Grp FROM t GROUP BY Grp HAVING Grp > 10",
      "SELECT Grp, COUNT(*) AS n FROM t GROUP BY Grp HAVING Grp >= 20 AND COUNT(*) > 1 OR n = 1",
      "SELECT Grp AS g, SUM(ID) FROM t GROUP BY Grp HAVING g < 20",
      "SELECT Grp FROM t GROUP BY Grp HAVING Grp",
      "SELECT Grp, Name FROM t GROUP BY Grp, Name HAVING Name > 'b' AND Grp < 30",
  };
  for (const std::string& text : texts) {
    RowList rows = Select(text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, peer.Rows(text)) << text;
  }
}

#endif

TEST_F(GroupingTest, ExecutingTwiceGivesTheSameRows) {
  TQueryStatement& statement = Prepared("SELECT Grp, LIST(Name), AVG(Amount) FROM t GROUP BY Grp");
  const RowList first = Rows_(*statement.Execute({}, nullptr, false));
  EXPECT_EQ(Rows_(*statement.Execute({}, nullptr, false)), first);
  EXPECT_EQ(first.size(), 4u);
}

}  // namespace
}  // namespace vaskor
