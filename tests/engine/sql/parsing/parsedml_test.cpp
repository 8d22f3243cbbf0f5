// Tests of the INSERT, UPDATE and DELETE grammars: target tables and columns, VALUES and INSERT ...
// SELECT, SET assignments, UPDATE ... FROM naming its own table, DELETE with joins, the COMMIT clause
// and the join-optimizer options, and the parameter markers in reading order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

using test::ErrorCase;

// Checks how statements that change rows are laid out in a TDataQuery. The table being changed is
// SourceTables[0], TargetColumns holds the columns to write, and Values or a nested query supplies
// what goes into them. Conditions and joins are kept on the same query, whereas the parameter
// markers are collected on the fixture's statement_, across nested parts, and so are read from
// there after Parsed returns.
class ParseDmlTest : public test::SqlTest {};

TEST_F(ParseDmlTest, InsertTargetsAndValues) {
  TDataQuery& all = Parsed("INSERT INTO t VALUES (1, 'a')");
  EXPECT_TRUE(all.RequestLive);
  ASSERT_EQ(all.SourceTables.size(), 1u);
  EXPECT_EQ(all.SourceTables[0]->TableName, "t");
  // Without a column list the parser adds one target named *, placed where the list was missing:
  // character 15, the start of VALUES. The number of targets therefore need not equal the number
  // of values, here one against two.
  ASSERT_EQ(all.TargetColumns.size(), 1u);
  EXPECT_EQ(all.TargetColumns[0]->ColumnName, "*");
  EXPECT_EQ(all.TargetColumns[0]->Column->Column, 15);
  ASSERT_EQ(all.Values.size(), 2u);
  // Unlike the default text of a column definition, ItemText keeps the quotes as written.
  EXPECT_EQ(all.Values[1]->ItemText, "'a'");

  TDataQuery& listed = Parsed("INSERT INTO db\\t AS x EXCLUSIVE (a, \"b c\") VALUES (?, ? + 1)");
  EXPECT_EQ(listed.SourceTables[0]->TableName, "db\\t");
  EXPECT_EQ(listed.SourceTables[0]->CorrelationName, "x");
  EXPECT_TRUE(listed.SourceTables[0]->Exclusive);
  ASSERT_EQ(listed.TargetColumns.size(), 2u);
  EXPECT_EQ(listed.TargetColumns[1]->ColumnName, "b c");
  // Both markers are listed in reading order with their own positions, the second at 55 even
  // though it is only part of the expression ? + 1.
  ASSERT_EQ(statement_->ParameterList().size(), 2u);
  EXPECT_EQ(statement_->ParameterList()[0]->Column, 52);
  EXPECT_EQ(statement_->ParameterList()[1]->Column, 55);
}

TEST_F(ParseDmlTest, InsertSelect) {
  // The SELECT becomes a subquery of the INSERT, but the COMMIT clause behind it belongs to the
  // INSERT, so the interval and the flush are checked on the outer query.
  TDataQuery& query = Parsed("INSERT INTO t SELECT * FROM u COMMIT INTERVAL 100 FLUSH");
  ASSERT_EQ(query.SubQueries.size(), 1u);
  const TDataQuery& select = *query.SubQueries[0];
  EXPECT_EQ(select.Context, qcInsertSelect);
  EXPECT_TRUE(select.RequestLive);
  // A table without a correlation name gets its own name as one, so u can be looked up the same
  // way as an alias.
  EXPECT_EQ(select.SourceTables[0]->CorrelationName, "u");
  EXPECT_EQ(query.CommitInterval, 100);
  EXPECT_TRUE(query.CommitIntervalGiven);
  EXPECT_TRUE(query.Flush);
  EXPECT_EQ(query.TargetColumns[0]->ColumnName, "*");

  // The parenthesis could open a column list; SELECT right behind it makes it a nested query
  // instead, and the target stays *.
  TDataQuery& enclosed = Parsed("INSERT INTO t (SELECT * FROM u)");
  EXPECT_EQ(enclosed.TargetColumns[0]->ColumnName, "*");
  EXPECT_EQ(enclosed.SubQueries.size(), 1u);
  TDataQuery& targeted = Parsed("INSERT INTO t (a) SELECT b FROM u");
  EXPECT_EQ(targeted.TargetColumns[0]->ColumnName, "a");
  EXPECT_EQ(targeted.SubQueries[0]->SelectList[0]->ColumnName, "b");
}

TEST_F(ParseDmlTest, UpdateAssignmentsAndFrom) {
  TDataQuery& query =
      Parsed("UPDATE t x EXCLUSIVE SET a = 1, x.b = ? || 'z' WHERE c = ? COMMIT FLUSH NOJOINOPTIMIZE");
  EXPECT_EQ(query.SourceTables[0]->CorrelationName, "x");
  EXPECT_TRUE(query.SourceTables[0]->Exclusive);
  // TargetColumns and Values run in parallel: entry 1 pairs x.b with ? || 'z'. Both lists must
  // keep the same order, or a value would go to the wrong column.
  ASSERT_EQ(query.TargetColumns.size(), 2u);
  EXPECT_EQ(query.TargetColumns[1]->TableQualifier, "x");
  EXPECT_EQ(query.TargetColumns[1]->ItemText, "x.b");
  ASSERT_EQ(query.Values.size(), 2u);
  EXPECT_EQ(query.Values[1]->ItemText, "? || 'z'");
  EXPECT_TRUE(query.HasWhere);
  EXPECT_TRUE(query.Flush);
  // COMMIT FLUSH has no interval, so only the flag can tell that none was asked for.
  EXPECT_FALSE(query.CommitIntervalGiven);
  EXPECT_TRUE(query.NoJoinOptimize);
  EXPECT_EQ(statement_->ParameterList().size(), 2u);

  TDataQuery& from =
      Parsed("UPDATE t x SET a = 1 FROM t x EXCLUSIVE JOIN u ON x.k = u.k, v JOINOPTIMIZECOSTS");
  // FROM repeats the updated table, and that entry is merged with the target instead of added: t,
  // u and v make three tables, not four. EXCLUSIVE written in FROM thus shows up on entry 0.
  // Number counts from 1, so v at index 2 has number 3, and only the JOIN, not the comma, adds a
  // join expression.
  ASSERT_EQ(from.SourceTables.size(), 3u);
  EXPECT_TRUE(from.SourceTables[0]->Exclusive);
  EXPECT_EQ(from.SourceTables[1]->CorrelationName, "u");
  EXPECT_EQ(from.SourceTables[2]->Number, 3);
  EXPECT_EQ(from.JoinExpressions.size(), 1u);
  EXPECT_TRUE(from.SeveralTables);
  EXPECT_TRUE(from.JoinOptimizeCosts);
  // The two names count as the same table although one has the .dat ending and the other differs
  // in case.
  EXPECT_EQ(Parsed("UPDATE \"t.dat\" SET a = 1 FROM T").SourceTables.size(), 1u);
}

TEST_F(ParseDmlTest, DeleteWithJoins) {
  TDataQuery& query =
      Parsed("DELETE FROM t LEFT JOIN u ON t.a = u.a WHERE a IN (SELECT b FROM w) COMMIT INTERVAL 5");
  ASSERT_EQ(query.SourceTables.size(), 2u);
  EXPECT_EQ(query.JoinExpressions[0]->Kind, jkLeftOuter);
  // The query inside IN is kept in SubQueries, and the COMMIT after its closing parenthesis still
  // belongs to the DELETE.
  EXPECT_EQ(query.SubQueries.size(), 1u);
  EXPECT_EQ(query.CommitInterval, 5);
  EXPECT_TRUE(query.RequestLive);
}

TEST_F(ParseDmlTest, Errors) {
  // Some columns depend on a word being taken as a correlation name. In "INSERT INTO t DEFAULT
  // VALUES" DEFAULT is the alias, so the error is a missing parenthesis at 29, after the text;
  // with x already in that place DEFAULT itself is refused at 17. A duplicate table is reported at
  // the first of the pair, character 13, not at the repeat. UPDATE ... FROM must repeat the alias
  // exactly as well as the table, so adding x only in FROM fails.
  const std::vector<ErrorCase> cases = {
      {"INSERT t VALUES (1)", "Expected INTO but instead found t in INSERT SQL statement", 1, 8},
      {"INSERT INTO t DEFAULT VALUES", "Missing ( in INSERT SQL statement", 1, 29},
      {"INSERT INTO t x DEFAULT",
       "Expected VALUES or SELECT but instead found DEFAULT in INSERT SQL statement", 1, 17},
      // A nested query leaves its own context behind.
      {"INSERT INTO t (SELECT * FROM u", "Missing ) in SELECT SQL statement", 1, 31},
      {"INSERT INTO t (a, 1) VALUES (1, 2)",
       "Expected column name but instead found 1 in INSERT SQL statement", 1, 19},
      {"INSERT INTO t (a VALUES (1)", "Expected ) but instead found VALUES in INSERT SQL statement", 1, 18},
      {"INSERT INTO t VALUES 1", "Expected ( but instead found 1 in INSERT SQL statement", 1, 22},
      {"INSERT INTO t VALUES (t.a)", "Invalid expression . found  in INSERT SQL statement", 1, 24},
      {"INSERT INTO t VALUES (1) COMMIT", "Missing INTERVAL and/or FLUSH in INSERT SQL statement", 1, 32},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL x",
       "Expected Integer but instead found x in INSERT SQL statement", 1, 42},
      {"INSERT INTO t VALUES (1) COMMIT INTERVAL 0",
       "Expected Integer from 1 to 2147483647 but instead found 0 in INSERT SQL statement", 1, 42},
      {"UPDATE 'x' SET a = 1", "Expected table name but instead found 'x' in UPDATE SQL statement", 1, 8},
      {"UPDATE t a = 1", "Expected SET but instead found = in UPDATE SQL statement", 1, 12},
      {"UPDATE t SET a 1", "Expected = but instead found 1 in UPDATE SQL statement", 1, 16},
      {"UPDATE t SET a = 1 FROM v", "Expected UPDATE table name but instead found v in UPDATE SQL statement",
       1, 25},
      {"UPDATE t SET a = 1 FROM t x JOIN u ON x.k = u.k",
       "Expected UPDATE table correlation name but instead found x in UPDATE SQL statement", 1, 27},
      {"UPDATE t SET a = 1 WHERE b IN (SELECT b FROM u) TOP 1",
       "Expected end of statement but instead found TOP in SELECT SQL statement", 1, 49},
      {"UPDATE t SET a = SUM(b)", "Invalid expression SUM found  in UPDATE SQL statement", 1, 18},
      {"DELETE t", "Expected FROM but instead found t in DELETE SQL statement", 1, 8},
      {"DELETE FROM t x, t x", "Duplicate table or table correlation name x in DELETE SQL statement", 1, 13},
      {"DELETE FROM t JOINOPTIMIZECOSTS NOJOINOPTIMIZE",
       "Expected end of statement but instead found NOJOINOPTIMIZE in DELETE SQL statement", 1, 33},
  };
  EXPECT_PARSE_ERRORS(cases);
}

}  // namespace
}  // namespace vaskor
