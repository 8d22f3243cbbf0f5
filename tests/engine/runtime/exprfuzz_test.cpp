// Random and mutated expression texts through parse and verify, with fixed seeds so a failure
// repeats: whatever the text, the only outcome allowed besides a sound tree is a coded engine
// error. Bounded in count so the whole run stays within seconds under the sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/expression_exercise.h"

namespace vaskor {
namespace {

// Texts that parse and verify, for mutation.
const char* const kCorpus[] = {
    "Name = 'Smi*' AND Qty > 1 OR NOT Active",
    "Qty BETWEEN 1 AND 10 AND Name LIKE 'a%' ESCAPE '\\'",
    "OrderDate IN ('2024-01-01', '2024-02-29') OR Stamp >= '2024-02-29 10:30'",
    "UPPER(Name) = LOWER(Code) AND LENGTH(Notes) > 3",
    "CASE Qty WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE Name END = 'x'",
    "IF(Active THEN Qty ELSE Small) + MOD(Big, 3) * -Price / 2 > Amount",
    "CAST(Qty AS VARCHAR(20)) || SUBSTRING(Name FROM 2 FOR 3) = TRIM(LEADING ' ' FROM Code)",
    "COALESCE(NULL, Name, 'x') <> '' AND NULLIF(Qty, 0) IS NOT NULL",
    "EXTRACT(YEAR FROM OrderDate) = 2024 AND TEXTSEARCH('w' IN Notes)",
    "REPEAT(Code, 3) = REPLACE('a' WITH 'b' IN Name) -- comment\n OR /* block\n */ Qty",
    "x IN (SELECT a + 1) AND SUM(Qty) > ? AND t.Name = [Name] AND \"Code\" = #65",
    "ROUND(Price TO 2) >= POWER(2 TO Qty) AND ATAN2(Price, 1) < PI AND RAND(RANGE 5) < 1",
    "CURRENT_DATE - OrderDate > 30 AND At < CURRENT_TIME AND CAST(Amount AS DECIMAL(10, 2)) > 0",
};

// Pieces random texts are made of: every kind of token, and the bytes that end or break them.
const char* const kPieces[] = {
    "AND",
    "OR",
    "NOT",
    "LIKE",
    "ESCAPE",
    "BETWEEN",
    "IN",
    "IS",
    "NULL",
    "TRUE",
    "FALSE",
    "SELECT",
    "CASE",
    "WHEN",
    "THEN",
    "ELSE",
    "END",
    "CAST",
    "AS",
    "FOR",
    "FROM",
    "WITH",
    "TO",
    "LEADING",
    "TRAILING",
    "BOTH",
    "YEAR",
    "MSECOND",
    "VARCHAR",
    "CHAR",
    "DECIMAL",
    "WIDECHAR",
    "BYTES",
    "INTEGER",
    "IDENTITY",
    "MOD",
    "UPPER",
    "SUBSTRING",
    "REPLACE",
    "TRIM",
    "LTRIM",
    "EXTRACT",
    "IF",
    "IFNULL",
    "NULLIF",
    "COALESCE",
    "REPEAT",
    "CONCAT",
    "SUM",
    "COUNT",
    "LIST",
    "TEXTSEARCH",
    "TEXTOCCURS",
    "LASTAUTOINC",
    "RAND",
    "RANGE",
    "PI",
    "CURRENT_TIMESTAMP",
    "Name",
    "Code",
    "Wide",
    "Qty",
    "Id",
    "Small",
    "Big",
    "Price",
    "Money",
    "Amount",
    "Active",
    "OrderDate",
    "At",
    "Stamp",
    "Notes",
    "Picture",
    "Raw",
    "Unknown",
    "t",
    "[Count]",
    "\"x y\"",
    "'abc'",
    "'2024-02-29'",
    "'10:30'",
    "''",
    "'O''Brien'",
    "#65",
    "#",
    "#999",
    "0",
    "1",
    "2147483648",
    "9223372036854775808",
    "1.5E-3",
    ".5",
    "1.2.3",
    "1e999",
    "(",
    ")",
    ",",
    "+",
    "-",
    "*",
    "/",
    "|",
    "||",
    "<",
    ">",
    "=",
    "<>",
    "<=",
    ">=",
    ".",
    "?",
    "[",
    "]",
    "\"",
    "'",
    "--",
    "/*",
    "*/",
    "\n",
    "\r",
    "\t",
    " ",
    "\x80",
    "\xff",
    "!",
    "$",
    "@",
    ";",
};

// A single generator serves both kinds of text, so each text depends on how many draws came before
// it. Adding, removing or reordering a draw changes the later texts of the same seed.
class TextSource {
 public:
  explicit TextSource(uint32_t seed) : random_(seed) {}

  // A number from 0 to n - 1. n must be at least 1: with 0 the subtraction wraps and the result
  // could be an index far outside any text or table.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string Piece() { return kPieces[Below(std::size(kPieces))]; }

  // Tokens joined by blanks, now and then without one, with a run of one token at times.
  std::string RandomText() {
    std::string text;
    const size_t count = 1 + Below(40);
    for (size_t i = 0; i < count; ++i) {
      if (Below(8) == 0) {
        const std::string piece = Piece();
        // From 0 to 299 copies with no blank between them, so a piece such as "(" gives deep
        // nesting and a digit gives a very long number. A count of 0 adds nothing.
        for (size_t n = Below(300); n > 0; --n) text += piece;
      } else {
        text += Piece();
      }
      // Three times in four a blank follows. Without it neighbours merge into other tokens: "<"
      // and ">" become "<>", "1" and ".5" become "1.5".
      if (Below(4) != 0) text += ' ';
    }
    return text;
  }

  // Applies one to four edits to a corpus text, each to the result of the one before, so the text
  // stays close to valid syntax and gets further than random pieces would.
  std::string Mutated() {
    std::string text = kCorpus[Below(std::size(kCorpus))];
    for (size_t n = 1 + Below(4); n > 0; --n) {
      // The position may equal the size, meaning the end of the text; erase, insert and substr
      // accept that and throw only beyond it. An empty text gives 0.
      const size_t at = Below(text.size() + 1);
      switch (Below(6)) {
        case 0:  // one byte changed
          // An earlier cut can have left the text empty, and Below must not be called with 0. The
          // new byte can be any of the 256, a zero byte included, which std::string keeps as
          // content.
          if (!text.empty()) text[Below(text.size())] = static_cast<char>(Below(256));
          break;
        case 1:  // a stretch removed
          text.erase(at, Below(12));
          break;
        case 2:  // a token put in
          text.insert(at, Piece());
          break;
        case 3:  // a stretch doubled
          // substr returns a copy before insert changes the text, and it stops at the end when
          // fewer than the drawn 0 to 19 characters remain.
          text.insert(at, text.substr(at, Below(20)));
          break;
        case 4:  // cut short
          text.resize(at);
          break;
        default:  // spliced with another text
          // Up to 19 leading characters are dropped from the second text, so each corpus entry
          // must have at least 19; on a shorter one substr could throw.
          text = text.substr(0, at) + std::string(kCorpus[Below(std::size(kCorpus))]).substr(Below(20));
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937 random_;
};

// An empty result from the exerciser means the text passed. Checking the unchanged corpus first
// shows that a later failure comes from a mutation and not from its starting text.
TEST(ExpressionFuzz, CorpusTextsAreSound) {
  for (const char* text : kCorpus) EXPECT_EQ(test::ExerciseExpressionText(text), "") << text;
}

TEST(ExpressionFuzz, RandomAndMutatedTextsGiveTreesOrCodedErrors) {
  // Four seeds with 4000 texts each make 16000 texts. Even numbers are random and odd ones
  // mutated, both drawn from the same source.
  for (uint32_t seed : {1u, 2u, 3u, 20261212u}) {
    TextSource source(seed);
    for (int i = 0; i < 4000; ++i) {
      const std::string text = i % 2 == 0 ? source.RandomText() : source.Mutated();
      const std::string broken = test::ExerciseExpressionText(text);
      // Stops at the first failure and prints seed, number and text. The text can hold control or
      // zero bytes, so the seed and number are the surer way to get it back.
      ASSERT_EQ(broken, "") << "seed " << seed << ", text " << i << ": " << text;
    }
  }
}

// Sizes that a recursive parser or tree walk would feel: nesting that is left open, nesting that
// closes, long operator chains and one very long literal.
TEST(ExpressionFuzz, DeepAndLongTextsStayBounded) {
  const std::string texts[] = {
      std::string(100000, '('),
      std::string(5000, '(') + "1" + std::string(5000, ')'),
      [] {
        std::string text = "Qty = 1";
        // One comparison and 3000 more make 3001 operands joined by OR, a long chain without any
        // parentheses.
        for (int i = 0; i < 3000; ++i) text += " OR Qty = 1";
        return text;
      }(),
      [] {
        std::string text;
        // None of the 3000 conditionals gets its ELSE or END, so the text breaks off while all of
        // them are still open.
        for (int i = 0; i < 3000; ++i) text += "IF(Active THEN ";
        return text;
      }(),
      std::string(20000, '-') + "1",
      "'" + std::string(100000, 'x') + "' = Name",
  };
  for (const std::string& text : texts) {
    // Some texts have 100000 characters, so the failure message shows just the first 40.
    EXPECT_EQ(test::ExerciseExpressionText(text), "") << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace vaskor
