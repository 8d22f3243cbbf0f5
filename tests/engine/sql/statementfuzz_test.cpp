// Random and mutated statement texts through the statement parser and the script splitter, with
// fixed seeds so a failure repeats: the only outcome allowed besides a parse tree is error 11949.
// Bounded in count so the run stays within seconds under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/engine/sql/sqltest.h"
#include "tests/engine/sql/statement_exercise.h"

namespace vaskor {
namespace {

// Words and characters random texts are made of.
const std::string_view kPieces[] = {"SELECT",
                                    "INSERT",
                                    "UPDATE",
                                    "DELETE",
                                    "CREATE",
                                    "ALTER",
                                    "DROP",
                                    "RENAME",
                                    "EMPTY",
                                    "OPTIMIZE",
                                    "EXPORT",
                                    "IMPORT",
                                    "VERIFY",
                                    "REPAIR",
                                    "UPGRADE",
                                    "START",
                                    "ROLLBACK",
                                    "COMMIT",
                                    "TABLE",
                                    "INDEX",
                                    "UNIQUE",
                                    "NOCASE",
                                    "FROM",
                                    "WHERE",
                                    "JOIN",
                                    "LEFT",
                                    "RIGHT",
                                    "INNER",
                                    "OUTER",
                                    "FULL",
                                    "ON",
                                    "AS",
                                    "INTO",
                                    "VALUES",
                                    "SET",
                                    "GROUP",
                                    "ORDER",
                                    "BY",
                                    "HAVING",
                                    "UNION",
                                    "INTERSECT",
                                    "EXCEPT",
                                    "ALL",
                                    "DISTINCT",
                                    "TOP",
                                    "LOCALE",
                                    "CODE",
                                    "ENCRYPTED",
                                    "WITH",
                                    "IF",
                                    "NOT",
                                    "EXISTS",
                                    "PRIMARY",
                                    "KEY",
                                    "CONSTRAINT",
                                    "TEXT",
                                    "STOP",
                                    "WORDS",
                                    "SPACE",
                                    "CHARS",
                                    "INCLUDE",
                                    "DESCRIPTION",
                                    "PAGE",
                                    "SIZE",
                                    "BLOB",
                                    "BLOCK",
                                    "USER",
                                    "MAJOR",
                                    "MINOR",
                                    "VERSION",
                                    "LAST",
                                    "AUTOINC",
                                    "NOBACKUP",
                                    "ADD",
                                    "REDEFINE",
                                    "COLUMN",
                                    "AT",
                                    "DEFAULT",
                                    "MIN",
                                    "MAX",
                                    "CHARCASE",
                                    "COMPRESS",
                                    "INTERVAL",
                                    "FLUSH",
                                    "TO",
                                    "DELIMITER",
                                    "HEADERS",
                                    "COLUMNS",
                                    "DATE",
                                    "TIME",
                                    "DECIMAL",
                                    "TRANSACTION",
                                    "WORK",
                                    "INT",
                                    "VARCHAR(10)",
                                    "CHAR(0)",
                                    "DECIMAL(9,9)",
                                    "SUM(",
                                    "COUNT(*)",
                                    "LIST(",
                                    "IN (SELECT",
                                    "@@",
                                    "?",
                                    ":p",
                                    "(",
                                    ")",
                                    ",",
                                    ";",
                                    ".",
                                    "\\",
                                    "*",
                                    "=",
                                    "'s'",
                                    "\"q\"",
                                    "[b]",
                                    "#9",
                                    "1",
                                    "65536",
                                    "99999999999",
                                    "1.5",
                                    "-",
                                    "t",
                                    "u",
                                    "a",
                                    "b",
                                    "/*",
                                    "*/",
                                    "--",
                                    "\n",
                                    "\r\n",
                                    "'",
                                    "\"",
                                    "[",
                                    "\x80",
                                    "\xff",
                                    std::string_view("\0", 1)};

// Makes test texts from a single generator. Both kinds of text draw from the same state, so a text
// depends on the seed and on every draw before it: adding, dropping or reordering a call to Below
// changes all later texts of that seed.
class TextSource {
 public:
  explicit TextSource(uint32_t seed) : random_(seed) {}
  // Gives a number from 0 to n - 1. Precondition: n is above 0, since 0 - 1 wraps round to the
  // largest size_t and the result would no longer be a usable index.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string Random() {
    std::string text;
    // The count is drawn once, when the loop starts: 0 to 29 pieces, so an empty text is among the
    // outcomes.
    for (size_t i = Below(30); i > 0; --i) {
      text += kPieces[Below(std::size(kPieces))];
      // A blank follows about two pieces in three. Without one, neighbours fuse into new tokens:
      // "-" and "-" become the comment start "--", and "SELECT" and "t" become the name "SELECTt".
      if (Below(3) != 0) text += ' ';
    }
    return text;
  }
  // Starts from a seed statement and damages it in a few places, so the text often stays close to
  // the grammar and gets further into the parser than a random row of words would.
  std::string Mutated() {
    std::string text = test::kStatementSeeds[Below(std::size(test::kStatementSeeds))];
    // One to four edits, each applied to what the one before it left.
    for (size_t edits = 1 + Below(4); edits > 0; --edits) {
      // An earlier edit can leave nothing, for example a cut at 0, and Below must not be called
      // with 0. Otherwise the position lies inside the text.
      const size_t at = text.empty() ? 0 : Below(text.size());
      switch (Below(5)) {
        case 0:
          // Removes 0 to 11 characters; erase stops at the end of the text when fewer are left.
          text.erase(at, Below(12));
          break;
        case 1:
          // The piece is inserted as a string_view with its own length, so the one holding a
          // single NUL byte goes in as a character and is not taken for an empty string.
          text.insert(at, kPieces[Below(std::size(kPieces))]);
          break;
        case 2:
          // Doubles a run of up to 29 characters in place: "abc" at 1 with length 2 becomes
          // "abcbc". substr returns a copy, so the insertion does not read from the string it is
          // changing.
          text.insert(at, text.substr(at, Below(30)));
          break;
        case 3:
          // Cuts the text off at the position, which leaves statements, quotes or comments open at
          // the end.
          text.resize(at);
          break;
        default:
          text[at == text.size() ? 0 : at] = static_cast<char>(Below(256));
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

class StatementFuzz : public test::SqlTest {};

// Runs the seeds unchanged, so a finding that needs no mutation shows up here under its own text.
// Sound does not mean valid: a seed refused with 11949 passes as well.
TEST_F(StatementFuzz, SeedsAreSound) {
  for (const char* text : test::kStatementSeeds)
    EXPECT_EQ(test::ExerciseStatementText(*db_, text), "") << text;
}

// Three seeds with 6000 texts each, taking turns between random and mutated, make 9000 of either
// kind.
TEST_F(StatementFuzz, RandomAndMutatedTextsParseOrFailWithTheParseError) {
  for (uint32_t seed : {1u, 7u, 20261212u}) {
    // A new source for each seed keeps its texts independent of the seeds before it. To repeat
    // text i, the texts before it must be generated again in the same order.
    TextSource source(seed);
    for (int i = 0; i < 6000; ++i) {
      const std::string text = i % 2 == 0 ? source.Random() : source.Mutated();
      // ASSERT leaves the test at the first finding, so later texts and seeds do not run; the
      // message gives the seed, the index and the text.
      ASSERT_EQ(test::ExerciseStatementText(*db_, text), "")
          << "seed " << seed << ", text " << i << ": " << text;
    }
  }
}

// Guards against recursion that grows with the input. A stack overflow is no C++ exception, so the
// handlers in ExerciseStatementText could not report it and the test process would die. Whether a
// text parses or is refused with 11949 does not matter here.
TEST_F(StatementFuzz, DeepAndLongTextsStayBounded) {
  std::string subQueries = "SELECT a FROM t WHERE a IN (";
  // Together with the opening text this makes 1001 nested subqueries, none of them closed.
  for (int i = 0; i < 1000; ++i) subQueries += "SELECT a FROM t WHERE a IN (";
  std::string operands = "SELECT a FROM t";
  // Long rather than deep: each operand closes its parenthesis before the next UNION, giving 1001
  // SELECTs in one chain.
  for (int i = 0; i < 1000; ++i) operands += " UNION (SELECT a FROM t)";
  std::string joins = "SELECT a FROM " + std::string(5000, '(') + "t";
  std::string columns = "CREATE TABLE t (";
  // Every column leaves a trailing comma, so the text below needs one more column, x, before the
  // list can close. That makes 1001 columns, c0 to c999 and x.
  for (int i = 0; i < 1000; ++i) columns += "c" + std::to_string(i) + " INT, ";
  const std::string texts[] = {subQueries,
                               operands,
                               joins,
                               columns + "x INT)",
                               std::string(5000, ';'),
                               "INSERT INTO t (" + std::string(50000, '(')};
  for (const std::string& text : texts) {
    // Only the first 40 characters are printed, as the longest text has over 50000; that is enough
    // to tell the six apart. EXPECT lets the remaining texts run after a finding.
    EXPECT_EQ(test::ExerciseStatementText(*db_, text), "") << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace vaskor
