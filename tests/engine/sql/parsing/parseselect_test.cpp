// Tests of the SELECT grammar: select items and their classes, aggregates and nested aggregates,
// INTO, FROM lists with correlation names and joins, WHERE, GROUP BY, HAVING, ORDER BY with the
// implicit order of sub-queries, the trailing options in their order, and set operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/exptoken.h"
#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

using test::ErrorCase;

// Feeds SELECT texts to the parser through the fixture and compares the resulting TDataQuery,
// field by field, with what the grammar should have stored. Parsed hands back a reference to the
// query of the text just parsed, and statement_ gives access to the whole statement behind it.
// Each test finishes reading one query before it parses the next text; keep that order when adding
// checks. Rejected texts are listed as ErrorCase rows of text, message, line and column, and are
// handed together to EXPECT_PARSE_ERRORS.
class ParseSelectTest : public test::SqlTest {};

TEST_F(ParseSelectTest, SelectItemsAreClassified) {
  // Eight items, although there are more commas than that suggests: the comma inside LIST(f, '; ')
  // separates arguments and must not start a new item.
  TDataQuery& query =
      Parsed("SELECT a AS x, t.b, c y, COUNT(*), SUM(d) * 2, UPPER(e), LIST(f, '; '), 'lit' FROM t");
  ASSERT_EQ(query.SelectList.size(), 8u);
  // An alias changes only the result name. ColumnName still holds the source column a, and
  // ItemText keeps the item as written, alias included.
  const TResultField& aliased = *query.SelectList[0];
  EXPECT_EQ(aliased.ColumnName, "a");
  EXPECT_EQ(aliased.ResultName, "x");
  EXPECT_FALSE(aliased.AutomaticName);
  EXPECT_EQ(aliased.ItemText, "a AS x");
  // Without an alias the result name is the column name less its qualifier, so t.b gives b, and
  // AutomaticName marks it as derived rather than written.
  const TResultField& qualified = *query.SelectList[1];
  EXPECT_EQ(qualified.TableQualifier, "t");
  EXPECT_EQ(qualified.ResultName, "b");
  EXPECT_TRUE(qualified.AutomaticName);
  EXPECT_EQ(query.SelectList[2]->ResultName, "y");
  // The star of COUNT(*) is stored as the column name and does not count as an expression. No
  // result name has been made up at this stage, unlike for a plain column.
  const TResultField& count = *query.SelectList[3];
  EXPECT_EQ(count.AggregateKind, akCount);
  EXPECT_EQ(count.ColumnName, "*");
  EXPECT_FALSE(count.ExpressionFlag);
  EXPECT_TRUE(count.ResultName.empty());
  // In SUM(d) * 2 the aggregate is only an operand, so the parser moves it to NestedAggregates as
  // a field of its own, and the select item itself becomes an expression over aggregates.
  const TResultField& overAggregates = *query.SelectList[4];
  EXPECT_TRUE(overAggregates.AggregateExpression);
  EXPECT_TRUE(overAggregates.ExpressionFlag);
  ASSERT_EQ(query.NestedAggregates.size(), 1u);
  const TResultField& nested = *query.NestedAggregates[0];
  EXPECT_TRUE(nested.NestedAggregate);
  EXPECT_EQ(nested.AggregateKind, akSum);
  EXPECT_EQ(nested.ColumnName, "d");
  EXPECT_FALSE(nested.ItemText.empty());
  // The left operand of the product must refer to the very expression object owned by the nested
  // field, so the test compares addresses; an equal copy would fail.
  EXPECT_EQ(overAggregates.Expression->Left->ValueSource, nested.Expression.get());
  EXPECT_TRUE(query.SelectList[5]->ExpressionFlag);
  EXPECT_EQ(query.SelectList[6]->AggregateKind, akList);
  // The separator is kept to the character, with its trailing blank. The last check of this test
  // shows that a LIST without a second argument gets a plain comma.
  EXPECT_EQ(query.SelectList[6]->ListSeparator, "; ");
  EXPECT_TRUE(query.ExpressionColumns);
  EXPECT_TRUE(query.AggregateExpressions);
  // The star in COUNT(*) must not be mistaken for a select-all.
  EXPECT_FALSE(query.AllColumns);
  EXPECT_EQ(Parsed("SELECT LIST(a) FROM t").SelectList[0]->ListSeparator, ",");
}

// The flag needs a star, bare or qualified, as the sole select item. One more item next to it, as
// in SELECT *, a, clears the flag, and so does a star that is merely an argument of COUNT.
TEST_F(ParseSelectTest, AllColumnsOnlyForASingleStar) {
  const std::vector<std::pair<std::string, bool>> cases = {{"SELECT * FROM t", true},
                                                           {"SELECT t.* FROM t", true},
                                                           {"SELECT *, a FROM t", false},
                                                           {"SELECT COUNT(*) FROM t", false},
                                                           {"SELECT a FROM t", false}};
  for (const auto& [text, all] : cases) {
    TDataQuery& query = Parsed(text);
    EXPECT_EQ(query.AllColumns, all) << text;
  }
  // The star stands for columns not yet known while parsing, so its item carries no result name.
  EXPECT_TRUE(Parsed("SELECT * FROM t").SelectList[0]->ResultName.empty());
}

TEST_F(ParseSelectTest, AggregateFlagsAndKinds) {
  TDataQuery& query =
      Parsed("SELECT DISTINCT RUNSUM(a), AVG(b), STDDEV(c), MIN(d), MAX(e), SUM(f + 1) FROM t");
  EXPECT_TRUE(query.Distinct);
  EXPECT_TRUE(query.HasRunSum);
  EXPECT_TRUE(query.HasAvg);
  EXPECT_TRUE(query.HasStdDev);
  // Listed in the order of the select items, since the loop pairs kinds[i] with SelectList[i]; a
  // new item in the text needs its kind at the same place here.
  const std::vector<TAggregateKind> kinds = {akRunSum, akAvg, akStdDev, akMin, akMax, akSum};
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(query.SelectList[i]->AggregateKind, kinds[i]);
  // SUM(f + 1) has its expression inside the aggregate, so the item keeps akSum and also has
  // ExpressionFlag set. That is the reverse of SUM(d) * 2, where the aggregate lies inside the
  // expression.
  EXPECT_TRUE(query.SelectList[5]->ExpressionFlag);
  // ALL is accepted as the spelled-out default and leaves Distinct off.
  EXPECT_FALSE(Parsed("SELECT ALL a FROM t").Distinct);
}

TEST_F(ParseSelectTest, FromListCorrelationNamesAndJoins) {
  // Six tables but only four joins: the first two are separated by a comma, and a comma adds no
  // join expression. The line break before LEFT is there so that tables on the second line can
  // prove their recorded position.
  TDataQuery& query = Parsed(
      "SELECT a FROM \"orders.dat\" o EXCLUSIVE, db\\items AS i\n"
      "  LEFT OUTER JOIN u ON i.a = u.a RIGHT JOIN v ON u.b = v.b INNER JOIN w x ON x.c = ? JOIN z ON 1 = 1");
  ASSERT_EQ(query.SourceTables.size(), 6u);
  const TSourceTable& first = *query.SourceTables[0];
  // Table numbers start at 1, while the index into SourceTables starts at 0.
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(first.TableName, "orders.dat");
  EXPECT_EQ(first.CorrelationName, "o");
  EXPECT_TRUE(first.Exclusive);
  EXPECT_EQ(first.Line, 1);
  // The position is that of the table name, not of FROM: "SELECT a FROM " takes 14 characters, so
  // the opening quote is at column 15.
  EXPECT_EQ(first.Column, 15);
  EXPECT_EQ(query.SourceTables[1]->TableName, "db\\items");
  EXPECT_EQ(query.SourceTables[1]->CorrelationName, "i");
  EXPECT_EQ(query.SourceTables[2]->CorrelationName, "u");
  EXPECT_EQ(query.SourceTables[2]->Line, 2);
  EXPECT_EQ(query.SourceTables[4]->CorrelationName, "x");
  ASSERT_EQ(query.JoinExpressions.size(), 4u);
  EXPECT_EQ(query.JoinExpressions[0]->Kind, jkLeftOuter);
  // A join points at the table on its right-hand side. With two comma tables in front, join 0
  // belongs to SourceTables[2], so the two lists must not be indexed alike.
  EXPECT_EQ(query.JoinExpressions[0]->Table, query.SourceTables[2].get());
  EXPECT_EQ(query.JoinExpressions[1]->Kind, jkRightOuter);
  // INNER JOIN and a bare JOIN both yield jkInner, as the last two joins show.
  EXPECT_EQ(query.JoinExpressions[2]->Kind, jkInner);
  EXPECT_EQ(query.JoinExpressions[3]->Kind, jkInner);
  EXPECT_TRUE(query.SeveralTables);
  // The single ? in the ON condition of w is the one parameter; markers inside join conditions are
  // collected for the whole statement.
  EXPECT_EQ(statement_->ParameterList().size(), 1u);
  // Without a correlation name the table's name without the data-file extension stands in.
  TDataQuery& plain = Parsed("SELECT a FROM \"t.dat\" JOIN u ON t.a = u.a");
  EXPECT_EQ(plain.SourceTables[0]->CorrelationName, "t");
  EXPECT_EQ(plain.SourceTables[1]->CorrelationName, "u");
  EXPECT_FALSE(Parsed("SELECT a FROM t").SeveralTables);
  EXPECT_EQ(Parsed("SELECT a FROM db\\t").SourceTables[0]->CorrelationName, "t");
  // The option follows the table directly, where a correlation name could also stand. It must be
  // read as the option, leaving u to stand in as its own name.
  TDataQuery& words = Parsed("SELECT a FROM t, u JOINOPTIMIZECOSTS");
  EXPECT_TRUE(words.JoinOptimizeCosts);
  EXPECT_EQ(words.SourceTables[1]->CorrelationName, "u");
  // Parentheses only group: the three tables of the nested joins end up in one flat list on the
  // query.
  EXPECT_EQ(Parsed("SELECT a FROM ((t JOIN u ON t.a = u.a) JOIN v ON u.b = v.b)").SourceTables.size(), 3u);
  EXPECT_EQ(Parsed("SELECT a FROM (t)").SourceTables.size(), 1u);
}

TEST_F(ParseSelectTest, ClausesAndOptions) {
  // The options after ORDER BY have a fixed order, and this text holds them in it. Moving one
  // ahead of another can turn the text into an error, as GrammarErrors shows for TOP after
  // JOINOPTIMIZECOSTS.
  TDataQuery& query = Parsed(
      "SELECT a, COUNT(*) FROM t WHERE a LIKE 'x%' AND b IN (1, 2) GROUP BY a, 1 HAVING COUNT(*) > 1 "
      "ORDER BY t.a DESC, 2 ASCENDING NOCASE TOP 10 LOCALE CODE 0 ENCRYPTED WITH 'secret' NOJOINOPTIMIZE "
      "JOINOPTIMIZECOSTS");
  EXPECT_TRUE(query.HasWhere);
  ASSERT_NE(query.Where, nullptr);
  EXPECT_TRUE(query.HasGroupBy);
  ASSERT_EQ(query.GroupByItems.size(), 2u);
  // GROUP BY takes names and positions side by side: a is stored by name, while 1 is stored in
  // ColumnNumber as a position counted from 1.
  EXPECT_EQ(query.GroupByItems[0]->ColumnName, "a");
  EXPECT_EQ(query.GroupByItems[1]->ColumnNumber, 1);
  EXPECT_TRUE(query.HasHaving);
  EXPECT_TRUE(query.HavingGiven);
  EXPECT_TRUE(query.HasOrderBy);
  // The order was written out, so it must not carry the mark of the one that the parser adds to
  // sub-queries.
  EXPECT_FALSE(query.ImplicitOrderBy);
  ASSERT_EQ(query.OrderByItems.size(), 2u);
  EXPECT_EQ(query.OrderByItems[0]->TableQualifier, "t");
  EXPECT_TRUE(query.OrderByItems[0]->Descending);
  // The item's text includes the direction word, not just the column.
  EXPECT_EQ(query.OrderByItems[0]->ItemText, "t.a DESC");
  EXPECT_EQ(query.OrderByItems[1]->ColumnNumber, 2);
  EXPECT_FALSE(query.OrderByItems[1]->Descending);
  // NOCASE is a property of the whole ordering: it is written once after the last item and
  // recorded on the query, not on an item.
  EXPECT_TRUE(query.OrderByNoCase);
  EXPECT_EQ(query.TopCount, 10);
  // Code 0 is an accepted locale, so LocaleId alone cannot tell that the clause was there;
  // LocaleGiven records it.
  EXPECT_TRUE(query.LocaleGiven);
  EXPECT_EQ(query.LocaleId, 0u);
  EXPECT_TRUE(query.Encrypted);
  EXPECT_EQ(query.Password, "secret");
  EXPECT_TRUE(query.NoJoinOptimize);
  EXPECT_TRUE(query.JoinOptimizeCosts);
  TDataQuery& empty = Parsed("SELECT a FROM t ENCRYPTED WITH ''");
  EXPECT_TRUE(empty.EncryptedGiven);
  EXPECT_FALSE(empty.Encrypted);
  EXPECT_TRUE(Parsed("SELECT a FROM t LOCALE \"ANSI Standard\"").LocaleGiven);
  // This form needs no FROM, whereas SELECT 1 is refused in GrammarErrors for lacking one.
  TDataQuery& identity = Parsed("SELECT @@IDENTITY");
  EXPECT_TRUE(identity.SelectIdentity);
}

TEST_F(ParseSelectTest, IntoOnlyInTheRootQuery) {
  TDataQuery& query = Parsed("SELECT a INTO \"result\" FROM t");
  EXPECT_EQ(query.TargetTableName, "result");
  EXPECT_FALSE(query.RequestLive);
  // In both rows the error points at INTO itself. The word is not taken as a bare alias of b,
  // which would have moved the error on to x.
  const std::vector<ErrorCase> cases = {
      {"SELECT a FROM t WHERE a IN (SELECT b INTO x FROM u)",
       "Invalid expression INTO found  in SELECT SQL statement", 1, 38},
      {"SELECT a FROM t UNION SELECT b INTO x FROM u",
       "Invalid expression INTO found  in SELECT SQL statement", 1, 32},
  };
  EXPECT_PARSE_ERRORS(cases);
}

TEST_F(ParseSelectTest, SubQueriesGetTheImplicitOrder) {
  // Two sub-queries that differ in one point: the first has no ORDER BY and must be given one, the
  // second has its own and must keep it.
  TDataQuery& query =
      Parsed("SELECT a FROM t WHERE b IN (SELECT c FROM u) AND d NOT IN (SELECT e FROM v ORDER BY e)");
  ASSERT_EQ(query.SubQueries.size(), 2u);
  const TDataQuery& implicit = *query.SubQueries[0];
  EXPECT_EQ(implicit.Context, qcSubQuery);
  EXPECT_TRUE(implicit.RequestLive);
  EXPECT_EQ(implicit.ParentQuery, &query);
  EXPECT_TRUE(implicit.HasOrderBy);
  EXPECT_TRUE(implicit.ImplicitOrderBy);
  ASSERT_EQ(implicit.OrderByItems.size(), 1u);
  // The added order sorts by the first column, given by position, so it works whatever that column
  // is called. Its ItemText "1" is made by the parser, as the source holds no such text.
  EXPECT_EQ(implicit.OrderByItems[0]->ColumnNumber, 1);
  EXPECT_EQ(implicit.OrderByItems[0]->ItemText, "1");
  // The sub-query's text is the source without the enclosing parentheses, and the added order does
  // not show up in it.
  EXPECT_EQ(implicit.StatementText, "SELECT c FROM u");
  EXPECT_FALSE(query.SubQueries[1]->ImplicitOrderBy);
  EXPECT_EQ(query.StatementText,
            "SELECT a FROM t WHERE b IN (SELECT c FROM u) AND d NOT IN (SELECT e FROM v ORDER BY e)");
  // The outer query has no ORDER BY and gets none: neither the order added to the first sub-query
  // nor the one written in the second may leak into it.
  EXPECT_FALSE(query.HasOrderBy);
}

TEST_F(ParseSelectTest, SetOperations) {
  // Seven SELECTs make six operands, because the first SELECT is the returned query itself. The
  // operands form a flat list in source order, and each stores the operator written in front of
  // it, so SetOperands[0] holds the UNION before SELECT b.
  TDataQuery& query = Parsed(
      "SELECT a FROM t UNION SELECT b FROM u UNION ALL (SELECT c FROM v) INTERSECT DISTINCT SELECT d FROM w "
      "INTERSECT ALL SELECT e FROM x EXCEPT SELECT f FROM y EXCEPT ALL SELECT g FROM z TOP 3 ORDER BY 1 TOP "
      "5");
  ASSERT_EQ(query.SetOperands.size(), 6u);
  // Without ALL an operator has its plain code, and INTERSECT DISTINCT gives the same soIntersect
  // as INTERSECT alone would.
  const std::vector<uint8_t> codes = {soUnion,        soUnionAll, soIntersect,
                                      soIntersectAll, soExcept,   soExceptAll};
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(query.SetOperands[i]->SetOperation, codes[i]);
    EXPECT_TRUE(query.SetOperands[i]->RequestLive);
  }
  EXPECT_TRUE(query.SetOperands[1]->Parenthesised);
  // An operand may end with its own TOP but not with an ORDER BY. TOP 3 therefore belongs to the
  // last operand, and ORDER BY 1 closes it, so the TOP 5 after that applies to the combined result
  // on the outer query.
  EXPECT_EQ(query.SetOperands[5]->TopCount, 3);
  EXPECT_TRUE(query.HasOrderBy);
  EXPECT_EQ(query.TopCount, 5);
  // The first row is the other side of that rule: once ORDER BY has been read the statement must
  // end, so a following UNION is refused. In the last row the text is 38 characters long, and the
  // missing parenthesis is reported at column 39, just past the end.
  const std::vector<ErrorCase> cases = {
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u",
       "Expected end of statement but instead found UNION in SELECT SQL statement", 1, 28},
      {"SELECT a FROM t UNION DELETE FROM u",
       "Expected SELECT but instead found DELETE in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t UNION (SELECT b FROM u", "Missing ) in SELECT SQL statement", 1, 39},
  };
  EXPECT_PARSE_ERRORS(cases);
}

TEST_F(ParseSelectTest, GrammarErrors) {
  // The wording depends on where parsing stops. "Missing" means that the text ran out, with the
  // column one past its end: SELECT 1 has 8 characters, so column 9. "Expected ... but instead
  // found" points at the offending token. A duplicate name is the exception: for "FROM t, T" the
  // message quotes the second spelling, compared without regard to case, but column 15 is that of
  // the first table. Some rows look odd because a keyword was taken as a name: in "JOIN u WHERE a
  // = 1" WHERE becomes the correlation name of u, and the error falls on a.
  const std::vector<ErrorCase> cases = {
      {"SELECT 1", "Missing FROM in SELECT SQL statement", 1, 9},
      // A bare alias may be any name but INTO and FROM; a joined table's any name but EXCLUSIVE and ON.
      {"SELECT a WHERE b = 1", "Expected FROM but instead found b in SELECT SQL statement", 1, 16},
      {"SELECT a FROM t x, u x", "Duplicate table or table correlation name x in SELECT SQL statement", 1,
       15},
      {"SELECT a FROM t, T", "Duplicate table or table correlation name T in SELECT SQL statement", 1, 15},
      {"SELECT a FROM t JOIN t ON 1 = 1",
       "Duplicate table or table correlation name t in SELECT SQL statement", 1, 15},
      {"SELECT SUM(MAX(a)) FROM t", "Invalid nesting of aggregate functions in SELECT SQL statement", 1, 12},
      {"SELECT a + SUM(b) FROM t",
       "Invalid use of non-aggregated column in expression in SELECT SQL statement", 1, 8},
      {"SELECT SUM(a) FROM t WHERE SUM(a) > 1", "Invalid expression SUM found  in SELECT SQL statement", 1,
       28},
      {"SELECT a FROM t JOIN u ON t.a = u.a FULL JOIN v ON u.b = v.b",
       "Invalid expression FULL found  in SELECT SQL statement", 1, 37},
      {"SELECT a FROM t FULL OUTER JOIN u ON 1 = 1", "Invalid expression FULL found  in SELECT SQL statement",
       1, 17},
      {"SELECT a FROM t CROSS JOIN u",
       "Expected end of statement but instead found CROSS in SELECT SQL statement", 1, 17},
      {"SELECT a FROM ((t JOIN u ON t.a = u.a) JOIN v ON u.b = v.b", "Missing ) in SELECT SQL statement", 1,
       59},
      {"SELECT a FROM t JOIN u WHERE a = 1", "Expected ON but instead found a in SELECT SQL statement", 1,
       30},
      {"SELECT a FROM t INNER u", "Expected JOIN but instead found u in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t AS 5", "Expected table correlation name but instead found 5 in SELECT SQL statement",
       1, 20},
      {"SELECT a FROM t GROUP a", "Expected BY but instead found a in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t ORDER a", "Expected BY but instead found a in SELECT SQL statement", 1, 23},
      {"SELECT a FROM t ORDER BY 'x'",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x' in "
       "SELECT SQL "
       "statement",
       1, 26},
      {"SELECT a FROM t ORDER BY (a + 1)",
       "Expected column name, or constant value but instead found + in SELECT SQL statement", 1, 29},
      {"SELECT a FROM t ORDER BY 0",
       "Expected Integer from 1 to 65535 but instead found 0 in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t GROUP BY 65537",
       "Expected Integer from 1 to 65535 but instead found 65537 in SELECT SQL statement", 1, 26},
      {"SELECT a FROM t TOP x", "Expected Integer but instead found x in SELECT SQL statement", 1, 21},
      {"SELECT a FROM t TOP 99999999999",
       "Expected Integer from 0 to 2147483647 but instead found 99999999999 in SELECT SQL statement", 1, 21},
      {"SELECT a FROM t JOINOPTIMIZECOSTS TOP 1",
       "Expected end of statement but instead found TOP in SELECT SQL statement", 1, 35},
      {"SELECT a FROM t LOCALE CODE 99999",
       "Expected locale code but instead found 99999 in SELECT SQL statement", 1, 29},
      {"SELECT a FROM t LOCALE Klingon",
       "Expected locale constant but instead found Klingon in SELECT SQL statement", 1, 24},
      {"SELECT a FROM t ENCRYPTED 'x'", "Expected WITH but instead found 'x' in SELECT SQL statement", 1, 27},
      {"SELECT a FROM t ENCRYPTED WITH x", "Expected String but instead found x in SELECT SQL statement", 1,
       32},
      {"SELECT @IDENTITY", "Expected @ but instead found IDENTITY in SELECT SQL statement", 1, 9},
      {"SELECT @@IDENT", "Expected IDENTITY but instead found IDENT in SELECT SQL statement", 1, 10},
      {"SELECT a AS 1 FROM t", "Expected column name but instead found 1 in SELECT SQL statement", 1, 13},
      {"SELECT LIST(a, b) FROM t", "Expected constant value but instead found b in SELECT SQL statement", 1,
       16},
      {"SELECT ? FROM t", "Invalid expression ? found  in SELECT SQL statement", 1, 8},
      {"SELECT a FROM t HAVING a IN (SELECT b FROM u)",
       "Invalid expression SELECT found  in SELECT SQL statement", 1, 30},
  };
  EXPECT_PARSE_ERRORS(cases);
}

}  // namespace
}  // namespace vaskor
