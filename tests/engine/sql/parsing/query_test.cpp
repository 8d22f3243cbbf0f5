// Tests of the query object: the statement kinds from their leading keywords, the context that
// error messages end with, the three message forms with line and column, the shared clauses (table
// names, end of statement, IF [NOT] EXISTS), the kind names and rights, and the nesting bound.
#include "engine/sql/parsing/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sqltest.h"

namespace vaskor {
namespace {

using test::ErrorCase;

// Checks what holds for every kind of statement before its own grammar matters: choosing the kind,
// wording the errors, counting positions and bounding the nesting. Accepted texts go through
// Parsed, which returns the query and leaves the statement in statement_. Rejected ones go through
// Parse, which returns an outcome with code, message, line, column and full text, or through a
// table given to EXPECT_PARSE_ERRORS. The expected messages are compared to the letter, so blanks,
// quotes and capitals in them are part of the test.
class QueryTest : public test::SqlTest {};

TEST_F(QueryTest, LeadingKeywordsGiveTheKind) {
  // Keywords match in any case, and an opening parenthesis before SELECT does not change the kind.
  // UNIQUE and NOCASE may stand between CREATE and INDEX, and both routes lead to skCreateIndex.
  const std::vector<std::pair<std::string, uint8_t>> cases = {
      {"SELECT a FROM t", skSelect},
      {"(SELECT a FROM t)", skSelect},
      {"insert into t values (1)", skInsert},
      {"UPDATE t SET a = 1", skUpdate},
      {"DELETE FROM t", skDelete},
      {"CREATE TABLE t (a INT)", skCreateTable},
      {"ALTER TABLE t", skAlterTable},
      {"EMPTY TABLE t", skEmptyTable},
      {"OPTIMIZE TABLE t", skOptimizeTable},
      {"EXPORT TABLE t TO f", skExportTable},
      {"IMPORT TABLE t FROM f", skImportTable},
      {"VERIFY TABLE t", skVerifyTable},
      {"REPAIR TABLE t", skRepairTable},
      {"UPGRADE TABLE t", skUpgradeTable},
      {"DROP TABLE t", skDropTable},
      {"RENAME TABLE t TO u", skRenameTable},
      {"CREATE INDEX i ON t (a)", skCreateIndex},
      {"CREATE UNIQUE INDEX i ON t (a)", skCreateIndex},
      {"CREATE NOCASE INDEX i ON t (a)", skCreateIndex},
      {"DROP INDEX t.i", skDropIndex},
      {"START TRANSACTION", skStartTransaction},
      {"ROLLBACK", skRollback},
      {"Commit", skCommit},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(Parsed(text).StatementKind, kind) << text;
    // Reads the statement left behind by the Parsed call just above, so the two checks must stay
    // in this order.
    EXPECT_EQ(statement_->ResultKind, kind) << text;
  }
}

TEST_F(QueryTest, WrongLeadingKeywordsNameWhatWasExpected) {
  // This list, in this order, is the wording of the message itself, so a new leading keyword in
  // the parser has to be added here too.
  const std::string all =
      "SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, DROP, RENAME, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, "
      "REPAIR, UPGRADE, START, ROLLBACK, or COMMIT";
  const std::vector<ErrorCase> cases = {
      {"", "Missing " + all + " in SQL statement", 1, 1},
      {"  -- only a comment\n", "Missing " + all + " in SQL statement", 2, 1},
      {"MERGE INTO t", "Expected " + all + " but instead found MERGE in SQL statement", 1, 1},
      {"\"SELECT\" a FROM t", "Expected " + all + " but instead found \"SELECT\" in SQL statement", 1, 1},
      {"DROP VIEW v", "Expected TABLE or INDEX but instead found VIEW in SQL statement", 1, 6},
      {"CREATE VIEW v", "Expected TABLE, INDEX, UNIQUE, or NOCASE but instead found VIEW in SQL statement", 1,
       8},
      {"ALTER INDEX i", "Expected TABLE but instead found INDEX in SQL statement", 1, 7},
      {"START WORK", "Expected TRANSACTION but instead found WORK in SQL statement", 1, 7},
      {"(DELETE FROM t)", "Expected SELECT but instead found DELETE in SQL statement", 1, 2},
      {"(SELECT a FROM t", "Missing ) in SELECT SQL statement", 1, 17},
      {"SELECT a FROM t; SELECT", "", 0, 0},
  };
  for (const ErrorCase& row : cases) {
    if (row.Message.empty()) continue;
    const test::ParseOutcome outcome = Parse(row.Text);
    EXPECT_EQ(outcome.Code, 11949) << row.Text;
    EXPECT_EQ(outcome.Message, row.Message) << row.Text;
    EXPECT_EQ(outcome.Line, row.Line) << row.Text;
    EXPECT_EQ(outcome.Column, row.Column) << row.Text;
  }
}

TEST_F(QueryTest, ContextIsTheLeadingKeywordsAsWritten) {
  // The context is the source text of the leading words in capitals. Blanks between them are kept,
  // so two blanks give "CREATE  TABLE", but a line break vanishes, which gives "CREATETABLE". It
  // stops after the second word, hence "CREATE UNIQUE" for a unique nocase index. An error inside
  // a sub-query still names the outer SELECT.
  const std::vector<ErrorCase> cases = {
      {"create  table t a", "Expected ( but instead found a in CREATE  TABLE SQL statement", 1, 17},
      {"create\r\ntable t a", "Expected ( but instead found a in CREATETABLE SQL statement", 2, 9},
      {"Drop Table t x", "Expected end of statement but instead found x in DROP TABLE SQL statement", 1, 14},
      {"create unique nocase index i on t", "Missing ( in CREATE UNIQUE SQL statement", 1, 34},
      {"select a from t where b in (select c from u where)",
       "Expected expression but instead found ) in SELECT SQL statement", 1, 50},
      {"insert into t x y", "Expected VALUES or SELECT but instead found y in INSERT SQL statement", 1, 17},
  };
  EXPECT_PARSE_ERRORS(cases);
}

TEST_F(QueryTest, InvalidExpressionFormHasTwoBlanksBeforeIn) {
  const test::ParseOutcome outcome = Parse("SELECT a FROM t JOIN u ON t.a = u.a FULL JOIN v ON u.b = v.b");
  EXPECT_EQ(outcome.Code, 11949);
  EXPECT_EQ(outcome.Message, "Invalid expression FULL found  in SELECT SQL statement");
  EXPECT_EQ(outcome.Column, 37);
  // Message holds the text without a position, and Full adds line and column after it. Only the
  // end of Full is compared, so whatever precedes it is left open.
  EXPECT_TRUE(outcome.Full.ends_with(
      "SQL parsing error - Invalid expression FULL found  in SELECT SQL statement at line 1, column 37"))
      << outcome.Full;
}

TEST_F(QueryTest, PositionsCountFromTheGivenStart) {
  // Columns on the first line count from the start column, on later lines from 1.
  test::ParseOutcome outcome = Parse("SELECT a FROM t x y", 5, 10);
  // The y is the 19th character of the text. The first character already sits at column 10, so its
  // column is 10 + 19 - 1 = 28.
  EXPECT_EQ(outcome.Line, 5);
  EXPECT_EQ(outcome.Column, 28);
  outcome = Parse("SELECT a\r\n  FROM t x y", 5, 10);
  EXPECT_EQ(outcome.Line, 6);
  EXPECT_EQ(outcome.Column, 12);
  outcome = Parse("SELECT a /* a\ncomment */ FROM t x y");
  EXPECT_EQ(outcome.Line, 2);
  EXPECT_EQ(outcome.Column, 21);
}

TEST_F(QueryTest, TableNamesAndTheEndOfTheStatement) {
  // The database prefix stays in the target name and the case is kept. The checks below show that
  // quotes and brackets are stripped, also when the two parts of a name use different ones.
  EXPECT_EQ(Parsed("DROP TABLE IF EXISTS Shop\\orders").TargetTableName, "Shop\\orders");
  EXPECT_EQ(Parsed("DROP TABLE \"my table\"").TargetTableName, "my table");
  EXPECT_EQ(Parsed("DROP TABLE [my table];").TargetTableName, "my table");
  EXPECT_EQ(Parsed("DROP TABLE [db]\\\"t\"").TargetTableName, "db\\t");
  // Parsing stops at the semicolon. What follows need not be valid SQL, and StatementText ends
  // before the semicolon.
  TDataQuery& query = Parsed("SELECT * FROM t; and then anything at all");
  EXPECT_EQ(query.StatementText, "SELECT * FROM t");
  // IF EXISTS belongs in front of the name: after it, IF is an unexpected word. CREATE TABLE
  // accepts only the NOT form, so EXISTS directly after IF is refused. The unclosed comment in the
  // last row is reported at column 15, where the t before it starts, because the message takes in
  // everything from that word on.
  const std::vector<ErrorCase> cases = {
      {"DROP TABLE 'x'", "Expected table name but instead found 'x' in DROP TABLE SQL statement", 1, 12},
      {"DROP TABLE db\\", "Missing table name in DROP TABLE SQL statement", 1, 15},
      {"DROP TABLE db\\5", "Expected table name but instead found 5 in DROP TABLE SQL statement", 1, 15},
      // The lexer names the unclosed quote with what it read of the name.
      {"DROP TABLE \"open", "Expected \" but instead found \"ope in SQL statement", 1, 12},
      {"DROP TABLE t IF EXISTS", "Expected end of statement but instead found IF in DROP TABLE SQL statement",
       1, 14},
      {"DROP TABLE IF t", "Expected EXISTS but instead found t in DROP TABLE SQL statement", 1, 15},
      {"CREATE TABLE IF EXISTS t (a INT)",
       "Expected NOT but instead found EXISTS in CREATE TABLE SQL statement", 1, 17},
      {"SELECT a FROM t /* never closed",
       "Expected / but instead found t /* never closed in SELECT SQL statement", 1, 15},
  };
  EXPECT_PARSE_ERRORS(cases);
}

TEST_F(QueryTest, KindNamesAndRights) {
  EXPECT_EQ(StatementKindName(skSelect), "SELECT");
  EXPECT_EQ(StatementKindName(skStartTransaction), "START TRANSACTION");
  EXPECT_EQ(StatementKindName(skRestore), "RESTORE");
  // Kinds outside the known range, below it with 0 and above it with 23, give a fixed name instead
  // of failing.
  EXPECT_EQ(StatementKindName(0), "UNKNOWN");
  EXPECT_EQ(StatementKindName(23), "UNKNOWN");
  // Several kinds share a right: EXPORT goes with SELECT, IMPORT with INSERT, EMPTY with DELETE,
  // and the four maintenance statements with each other. Transaction statements need none and give
  // -1, which is also the answer for kind 0, so -1 alone does not prove that a kind is known.
  const std::vector<std::pair<uint8_t, int>> rights = {{skSelect, 0},
                                                       {skExportTable, 0},
                                                       {skInsert, 1},
                                                       {skImportTable, 1},
                                                       {skUpdate, 2},
                                                       {skDelete, 3},
                                                       {skEmptyTable, 3},
                                                       {skCreateTable, 4},
                                                       {skCreateIndex, 4},
                                                       {skAlterTable, 5},
                                                       {skDropTable, 6},
                                                       {skDropIndex, 6},
                                                       {skRenameTable, 7},
                                                       {skOptimizeTable, 8},
                                                       {skVerifyTable, 8},
                                                       {skRepairTable, 8},
                                                       {skUpgradeTable, 8},
                                                       {skBackup, 9},
                                                       {skRestore, 10},
                                                       {skStartTransaction, -1},
                                                       {skRollback, -1},
                                                       {skCommit, -1},
                                                       {0, -1}};
  // The cast makes a failure print the kind as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& [kind, right] : rights) EXPECT_EQ(StatementKindRight(kind), right) << int(kind);
}

TEST_F(QueryTest, NestingIsBoundedForStatementsAndExpressionsAlike) {
  // Sub-queries recurse through the statement grammar and the expression parser in turn.
  std::string text = "SELECT a FROM t WHERE a IN (";
  for (int i = 0; i < 400; ++i) text += "SELECT a FROM t WHERE a IN (";
  // The text holds 401 opened sub-queries and breaks off after the last parenthesis. The depth
  // error must come first: a parser without the bound would run to the end and complain about the
  // missing operand instead.
  test::ParseOutcome outcome = Parse(text);
  EXPECT_EQ(outcome.Code, 11949);
  EXPECT_EQ(outcome.Message, "Expression nested too deeply in SELECT SQL statement");
  outcome = Parse("SELECT a FROM t WHERE a = " + std::string(300, '(') + "1" + std::string(300, ')'));
  // These 300 parentheses are balanced around a valid constant, so the depth is the only reason to
  // refuse the text. No sub-query is involved, which shows that plain expressions are bounded too.
  EXPECT_EQ(outcome.Message, "Expression nested too deeply in SELECT SQL statement");
  // Within the bound a nested statement parses.
  std::string fine = "SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE b IN (SELECT b FROM v))";
  // Three SELECTs deep, yet the outer query lists one sub-query: the innermost belongs to the
  // middle one, since a query holds only its direct sub-queries.
  EXPECT_EQ(Parsed(fine).SubQueries.size(), 1u);
}

}  // namespace
}  // namespace vaskor
