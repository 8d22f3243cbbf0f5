// Tests of the script splitter: statements ending at ';' or the end, the blanks and comments after a
// ';' kept with the statement, markers turned into '?' with their names (quoted, bracketed, plain,
// twice the same), markers left alone inside strings, names and comments, and the line and column
// each statement starts at.
#include "engine/sql/parsing/scriptsplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaskor {
namespace {

struct Piece {
  std::string Text;
  std::vector<std::string> Names;
  int32_t StartLine;
  int32_t StartColumn;
};

std::vector<Piece> Split(const std::string& sql) {
  std::vector<Piece> pieces;
  TScriptPosition position;
  while (static_cast<size_t>(position.Position) <= sql.size()) {
    std::vector<std::string> names{"left over"};
    std::string text = ParseSQL(sql, position, true, names);
    pieces.push_back({text, names, position.StartLine, position.StartColumn});
  }
  return pieces;
}

TEST(ScriptSplitTest, MarkersBecomeQuestionMarks) {
  struct Case {
    std::string Sql;
    std::string Text;
    std::vector<std::string> Names;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE a = :a AND b = :a", "SELECT * FROM t WHERE a = ? AND b = ?", {"a", "a"}},
      {"UPDATE t SET x = :\"my \"\"name\"\"\", y = :[other name]",
       "UPDATE t SET x = ?, y = ?",
       {"my \"name\"", "other name"}},
      {"VALUES (:p1$@!, :_x9)", "VALUES (?, ?)", {"p1$@!", "_x9"}},
      {"WHERE a = ':not' AND \"b:c\" = [d:e] -- :x\n AND f = :g /* :h */",
       "WHERE a = ':not' AND \"b:c\" = [d:e] -- :x\n AND f = ? /* :h */",
       {"g"}},
      {"WHERE a = 'it''s :x' OR b = :y", "WHERE a = 'it''s :x' OR b = ?", {"y"}},
      {"WHERE a = : AND b = :1", "WHERE a = ? AND b = ?", {"1"}},
      {"WHERE a = :\xe4pfel", "WHERE a = ?", {"\xe4pfel"}},
      {"WHERE a = 'open :x", "WHERE a = 'open :x", {}},
  };
  for (const Case& row : cases) {
    TScriptPosition position;
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(ParseSQL(row.Sql, position, true, names), row.Text) << row.Sql;
    EXPECT_EQ(names, row.Names) << row.Sql;
    // Into a text of the statement before, which is emptied first.
    TScriptPosition again;
    std::string statement = "SELECT * FROM a table of the statement before";
    ParseSQL(row.Sql, again, true, names, statement);
    EXPECT_EQ(statement, row.Text) << row.Sql;
    EXPECT_EQ(again.Position, position.Position) << row.Sql;
  }
  // Without the create flag markers are still replaced, but no names are listed.
  TScriptPosition position;
  std::vector<std::string> names{"kept"};
  EXPECT_EQ(ParseSQL("SELECT :a", position, false, names), "SELECT ?");
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST(ScriptSplitTest, StatementsEndAtSemicolons) {
  const std::vector<Piece> pieces =
      Split("SELECT 1; SELECT ';' -- x;\n;DELETE FROM t;\r\n  /* c\r\n */ COMMIT");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].Text, "SELECT 1 ");
  EXPECT_EQ(pieces[0].StartLine, 1);
  EXPECT_EQ(pieces[0].StartColumn, 1);
  EXPECT_EQ(pieces[1].Text, "SELECT ';' -- x;\n");
  EXPECT_EQ(pieces[1].StartColumn, 11);
  EXPECT_EQ(pieces[2].Text, "DELETE FROM t\r\n  /* c\r\n */ ");
  EXPECT_EQ(pieces[2].StartLine, 2);
  EXPECT_EQ(pieces[2].StartColumn, 2);
  EXPECT_EQ(pieces[3].Text, "COMMIT");
  EXPECT_EQ(pieces[3].StartLine, 4);
  EXPECT_EQ(pieces[3].StartColumn, 5);
}

// Plain text is copied up to each character that may start a comment, quote, name, marker, blank or
// the statement's end, and no further: a comment or marker glued to a word is still one.
TEST(ScriptSplitTest, WordsEndWhereSomethingMayStart) {
  const std::vector<Piece> pieces = Split("a-b/c--x;\r\nd/*;:y*/e:p[f;]'g;'\"h;\";k\tl:q;m");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].Text, "a-b/c--x;\r\nd/*;:y*/e?[f;]'g;'\"h;\"");
  EXPECT_EQ(pieces[0].Names, std::vector<std::string>{"p"});
  EXPECT_EQ(pieces[1].Text, "k\tl?");
  EXPECT_EQ(pieces[1].Names, std::vector<std::string>{"q"});
  EXPECT_EQ(pieces[1].StartLine, 2);
  EXPECT_EQ(pieces[1].StartColumn, 25);
  EXPECT_EQ(pieces[2].Text, "m");
  EXPECT_EQ(pieces[2].StartColumn, 31);
}

TEST(ScriptSplitTest, ColumnsRunOnAlongOneLine) {
  // Three statements on one line: each starts where the one before stopped.
  const std::vector<Piece> pieces = Split("SELECT 1;SELECT 2;SELECT 3");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].StartColumn, 10);
  EXPECT_EQ(pieces[2].StartColumn, 19);
  EXPECT_EQ(pieces[2].StartLine, 1);
}

TEST(ScriptSplitTest, EmptyAndOpenTexts) {
  TScriptPosition position;
  std::vector<std::string> names;
  EXPECT_EQ(ParseSQL("", position, true, names), "");
  EXPECT_EQ(position.Position, 1);
  for (const std::string open : {"SELECT [x", "SELECT \"x", "SELECT /* x", "SELECT :\"x", "SELECT :[x"}) {
    TScriptPosition at;
    ParseSQL(open, at, true, names);
    EXPECT_EQ(static_cast<size_t>(at.Position), open.size() + 1) << open;
  }
}

}  // namespace
}  // namespace vaskor
