// The expression language's tokens and grammar: how texts group into trees, what the flags allow,
// the exact messages with line and column of every kind of error, and the bounds that keep a
// hostile text from exhausting the stack.
#include "engine/runtime/exprparser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/exptree.h"
#include "tests/engine/runtime/exprnodes.h"
#include "tests/support/expression_stubs.h"

namespace vaskor {
namespace {

using exprnodes::IntValue;
using exprnodes::TTree;

// A filter may use LIKE, IN, BETWEEN and IS, but no qualified names, aggregates, bare stars,
// sub-selects or parameters. The first group of error cases pins each of these refusals.
constexpr TParseFlags kFilter = pfConditions;
// Sets the six lowest flag bits, which lets sub-selects and ? markers through as well.
constexpr TParseFlags kAll = 0x3f;
// Has to agree with the ErrorCode and TableName that SetUpFilter assigns. A change to either one
// there breaks every expected message built on this prefix.
constexpr char kPrefix[] = "VASKOR Engine Error # 10051 Filter error for the table 'Orders' - ";

// The code and table name end up in the message prefix, while Context supplies the words after
// "in", just before the position.
void SetUpFilter(TExpressionParser& parser) {
  parser.ErrorCode = 10051;
  parser.DatabaseName = "Shop";
  parser.TableName = "Orders";
  parser.Context = "filter expression";
}

// SetText alone does not load a token, so NextToken has to run before ParseOr. Text left over
// after a complete expression is not checked here: "a = b = c" returns the tree for a = b. The
// parser is gone once this returns, and the tree lives on in the TTree.
TTree Parse(const std::string& text, TParseFlags flags = kFilter) {
  TExpressionParser parser;
  SetUpFilter(parser);
  parser.SetText(text);
  parser.NextToken();
  return TTree(parser.ParseOr(flags));
}

// The whole message of the error the text raises, or "no error".
std::string ErrorOf(const std::string& text, TParseFlags flags = kFilter) {
  // Only the engine's own error type is turned into text; another exception escapes and fails the
  // calling test. "no error" means that ParseOr returned, not that the whole text was consumed.
  try {
    Parse(text, flags);
  } catch (const EVASKOREngineError& error) {
    return error.what();
  }
  return "no error";
}

// Reads the value as characters up to a zero byte, so it suits string constants only, not numbers
// or NULL.
std::string StringValue(const TExpToken* node) {
  return reinterpret_cast<const char*>(node->Value());
}

struct TErrorCase {
  const char* Text;
  TParseFlags Flags;
  const char* Message;  // after the prefix
};

class ParserErrorTest : public testing::TestWithParam<TErrorCase> {};

// The text is added to the failure output because the test's name is only an index and would not
// say which expression failed.
TEST_P(ParserErrorTest, GivesTheExactMessage) {
  EXPECT_EQ(ErrorOf(GetParam().Text, GetParam().Flags), kPrefix + std::string(GetParam().Message))
      << GetParam().Text;
}

// Cases are named by their position in this list, so inserting one in the middle renames those
// after it. Columns count from 1, and the two spaces before "in" in the "Invalid expression"
// messages belong to the expected text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParserErrorTest,
    testing::Values(
        // Constructs the filter flags forbid.
        TErrorCase{"* = 1", kFilter, "Invalid expression * found  in filter expression at line 1, column 1"},
        TErrorCase{"SUM(x) > 1", kFilter,
                   "Invalid expression SUM found  in filter expression at line 1, column 1"},
        TErrorCase{"t.x = 1", kFilter,
                   "Invalid expression . found  in filter expression at line 1, column 2"},
        TErrorCase{"x IN (SELECT a FROM t)", kFilter,
                   "Invalid expression SELECT found  in filter expression at line 1, column 7"},
        TErrorCase{"? = 1", kFilter, "Invalid expression ? found  in filter expression at line 1, column 1"},
        TErrorCase{"Count = 1", kFilter,
                   "Invalid expression Count found  in filter expression at line 1, column 1"},
        TErrorCase{"Count = 1", kFilter | pfAggregates,
                   "Expected ( but instead found = in filter expression at line 1, column 7"},
        TErrorCase{"t.* = 1", kFilter | pfQualifiedNames,
                   "Invalid expression * found  in filter expression at line 1, column 3"},
        TErrorCase{"a LIKE 'x'", 0,
                   "Invalid expression LIKE found  in filter expression at line 1, column 3"},
        TErrorCase{"a NOT  LIKE 'x'", 0,
                   "Invalid expression NOT  LIKE found  in filter expression at line 1, column 3"},
        TErrorCase{"a IS NULL", 0,
                   "Invalid expression IS NULL found  in filter expression at line 1, column 3"},
        TErrorCase{"a IN (1)", 0, "Invalid expression IN found  in filter expression at line 1, column 3"},
        // A '*' column on the left of an operator is reported at the operator.
        TErrorCase{"COUNT(* + 1) > 0", pfAggregates,
                   "Invalid expression + found  in filter expression at line 1, column 9"},
        // Tokens the grammar expected.
        TErrorCase{"x | y", kFilter,
                   "Expected | but instead found y in filter expression at line 1, column 5"},
        TErrorCase{"#256 = a", kFilter,
                   "Expected character constant but instead found #256 in filter expression at "
                   "line 1, column 1"},
        TErrorCase{"a = #", kFilter,
                   "Expected character constant but instead found # in filter expression at line "
                   "1, column 5"},
        TErrorCase{"a = 1.2.3", kFilter,
                   "Expected numeric expression but instead found 1.2.3 in filter expression at "
                   "line 1, column 5"},
        TErrorCase{"a = 1e999", kFilter,
                   "Expected numeric expression but instead found 1e999 in filter expression at "
                   "line 1, column 5"},
        TErrorCase{"a = - -5", kFilter,
                   "Expected expression but instead found - in filter expression at line 1, "
                   "column 7"},
        TErrorCase{"a NOT b", kFilter,
                   "Expected expression but instead found b in filter expression at line 1, "
                   "column 7"},
        TErrorCase{"a IS 5", kFilter,
                   "Expected NULL or NOT but instead found 5 in filter expression at line 1, "
                   "column 6"},
        TErrorCase{"a IS NOT 5", kFilter,
                   "Expected NULL but instead found 5 in filter expression at line 1, column 10"},
        TErrorCase{"a BETWEEN 1 OR 2", kFilter,
                   "Expected AND but instead found OR in filter expression at line 1, column 13"},
        TErrorCase{"TRIM(x FROM y) = ''", kFilter,
                   "Expected LEADING, TRAILING, or BOTH but instead found x in filter expression "
                   "at line 1, column 6"},
        TErrorCase{"EXTRACT(CENTURY FROM d) = 1", kFilter,
                   "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, "
                   "or MSECOND but instead found CENTURY in filter expression at line 1, column 9"},
        TErrorCase{"CAST(x AS STRING) = 1", kFilter,
                   "Expected SQL data type but instead found STRING in filter expression at line "
                   "1, column 11"},
        TErrorCase{"LEFT(x 3) = ''", kFilter,
                   "Expected FOR or , but instead found 3 in filter expression at line 1, column "
                   "8"},
        TErrorCase{"NULLIF(a b) = 1", kFilter,
                   "Expected , but instead found b in filter expression at line 1, column 10"},
        TErrorCase{"MOD(a; b) = 1", kFilter,
                   "Expected , but instead found ; in filter expression at line 1, column 6"},
        TErrorCase{"CASE WHEN a THEN 1 = 1", kFilter,
                   "Missing END in filter expression at line 1, column 23"},
        TErrorCase{"CASE a THEN 1 END = 1", kFilter,
                   "Expected WHEN but instead found THEN in filter expression at line 1, column "
                   "8"},
        // The end of the text.
        TErrorCase{"a = ", kFilter, "Missing expression in filter expression at line 1, column 5"},
        TErrorCase{"", kFilter, "Missing expression in filter expression at line 1, column 1"},
        TErrorCase{"UPPER(a", kFilter, "Missing ) in filter expression at line 1, column 8"},
        // The lexer: unterminated quotes, names and comments.
        TErrorCase{"'abc", kFilter,
                   "Expected ' but instead found 'ab in filter expression at line 1, column 1"},
        TErrorCase{"a = 'x\n'", kFilter,
                   "Expected ' but instead found ' in filter expression at line 1, column 5"},
        TErrorCase{"[abc", kFilter,
                   "Expected ] but instead found [ab in filter expression at line 1, column 1"},
        TErrorCase{"\"ab", kFilter,
                   "Expected \" but instead found \"a in filter expression at line 1, column 1"},
        TErrorCase{"/* open", kFilter,
                   "Expected / but instead found /* open in filter expression at line 1, column "
                   "1"},
        TErrorCase{"a = 1 /* open\n more", kFilter,
                   "Expected / but instead found 1 /* open\n more in filter expression at line 1, "
                   "column 5"},
        // Positions count the lines inside comments.
        TErrorCase{"a = 1 -- note\nAND /* two\nlines */ b = 'q", kFilter,
                   "Expected ' but instead found ' in filter expression at line 3, column 14"},
        TErrorCase{"a = 1\r\nOR\r b = 'x", kFilter,
                   "Expected ' but instead found ' in filter expression at line 3, column 6"}),
    [](const testing::TestParamInfo<TErrorCase>& info) { return std::to_string(info.index); });

TEST(Parser, ErrorsCarryTheOwnersCodeAndContext) {
  TExpressionParser parser;
  parser.ErrorCode = 11949;
  parser.Context = "SELECT statement";
  // The last two arguments give the line and column where this text begins inside a larger one.
  // Three characters from column 20 put the end, where the operand is missing, in column 23.
  parser.SetText("a +", 4, 20);
  parser.NextToken();
  try {
    TTree tree(parser.ParseOr(0));
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    // Code, line and column are also fields of the error, so a caller need not pick them out of
    // the message.
    EXPECT_EQ(error.ErrorCode, 11949);
    EXPECT_EQ(std::string(error.what()),
              "VASKOR Engine Error # 11949 SQL parsing error - Missing expression in SELECT "
              "statement at line 4, column 23");
    EXPECT_EQ(error.ErrorLine, 4);
    EXPECT_EQ(error.ErrorColumn, 23);
  }
}

TEST(Parser, PrecedenceAndTheEndOfTheExpression) {
  // AND binds tighter than OR, so this groups as (a = 1 AND b = 2) OR c = 3.
  TTree tree = Parse("a = 1 AND b = 2 OR c = 3");
  // An assertion rather than an expectation, because the lines below follow child pointers that
  // another kind of root might not have.
  ASSERT_EQ(tree->Code, ecOr);
  EXPECT_EQ(tree->Left->Code, ecAnd);
  EXPECT_EQ(tree->Left->Right->Left->ColumnName, "b");
  EXPECT_EQ(tree->Right->Code, ecEqual);

  // NOT binds looser than the comparison: it negates the whole of a = 1, not just a. A unary
  // operator keeps its operand in Left.
  TTree negated = Parse("NOT a = 1");
  EXPECT_EQ(negated->TokenClass, tcUnaryOperator);
  EXPECT_EQ(negated->Code, ecNot);
  EXPECT_EQ(negated->Left->Code, ecEqual);

  // In NOT NOT x the second NOT is a column.
  TTree twice = Parse("NOT NOT");
  EXPECT_EQ(twice->Left->TokenClass, tcColumn);
  EXPECT_EQ(twice->Left->ColumnName, "NOT");

  // Operators of equal rank group from the left and MOD ranks with multiplication, giving (a + (b
  // * c)) - (d MOD 2).
  TTree arithmetic = Parse("a + b * c - d MOD 2");
  EXPECT_EQ(arithmetic->Code, ecSubtract);
  EXPECT_EQ(arithmetic->Left->Code, ecAdd);
  EXPECT_EQ(arithmetic->Left->Right->Code, ecMultiply);
  EXPECT_EQ(arithmetic->Right->Code, ecMod);

  // Comparisons do not chain. ParseOr stops after a = b and leaves the second = as the current
  // token for its caller to judge. Parse would hide that token, so this case drives the parser
  // directly.
  TExpressionParser parser;
  SetUpFilter(parser);
  parser.SetText("a = b = c");
  parser.NextToken();
  TTree first(parser.ParseOr(kFilter));
  EXPECT_EQ(first->Right->ColumnName, "b");
  EXPECT_TRUE(parser.IsTokenType('='));
}

// Several spellings share one code: <>, < > and >< are all ecNotEqual, and || is ecAdd just like
// +. Only the node's Text keeps the spelling, inner blanks included.
TEST(Parser, ComparisonOperatorsAndTheirTexts) {
  const struct {
    const char* Text;
    TExpTokenCode Code;
    const char* NodeText;
  } cases[] = {
      {"x = 1", ecEqual, "="},      {"x <> 1", ecNotEqual, "<>"},    {"x < > 1", ecNotEqual, "< >"},
      {"x >< 1", ecNotEqual, "><"}, {"x <= 1", ecLessOrEqual, "<="}, {"x >= 1", ecGreaterOrEqual, ">="},
      {"x < 1", ecLess, "<"},       {"x > 1", ecGreater, ">"},       {"x || y", ecAdd, "||"},
      {"x + y", ecAdd, "+"},        {"x - y", ecSubtract, "-"},      {"x / y", ecDivide, "/"},
  };
  for (const auto& c : cases) {
    TTree tree = Parse(c.Text);
    EXPECT_EQ(tree->TokenClass, tcBinaryOperator) << c.Text;
    EXPECT_EQ(tree->Code, c.Code) << c.Text;
    EXPECT_EQ(tree->Text, c.NodeText) << c.Text;
    EXPECT_EQ(tree->Column, 3) << c.Text;
    // Both operands are one character long, so the operator starts in column 3 and the right
    // operand is the last character, whose column equals the text's length. A new row has to keep
    // that shape.
    EXPECT_EQ(tree->Right->Column, static_cast<int32_t>(std::strlen(c.Text))) << c.Text;
  }
}

TEST(Parser, ConditionTails) {
  // The condition's operands sit in Args: the tested value, the pattern and, if given, the escape
  // string. The C++ literal holds a single backslash, which the expression language does not treat
  // as special inside quotes.
  TTree like = Parse("Name NOT LIKE 'a%' ESCAPE '\\'");
  EXPECT_EQ(like->TokenClass, tcExtendedOperator);
  EXPECT_EQ(like->Code, ecNotLike);
  EXPECT_EQ(like->Text, "NOT LIKE");
  ASSERT_EQ(like->Args.size(), 3u);
  EXPECT_EQ(StringValue(like->Args[2]), "\\");

  TTree between = Parse("Qty NOT BETWEEN 1 AND 5");
  EXPECT_EQ(between->Code, ecNotBetween);
  EXPECT_EQ(between->Args.size(), 3u);

  // The tested value comes first in Args, so three list items make four arguments.
  TTree in = Parse("Qty IN (1, 2, 3)");
  EXPECT_EQ(in->Code, ecIn);
  EXPECT_EQ(in->Args.size(), 4u);

  // IS NULL has no operator code of its own. It becomes an ordinary = with a NULL constant on the
  // right, and IS NOT NULL becomes <>. That constant has an empty Text, unlike the NULL a CASE
  // without ELSE receives.
  TTree isNull = Parse("Name IS NULL");
  EXPECT_EQ(isNull->TokenClass, tcBinaryOperator);
  EXPECT_EQ(isNull->Code, ecEqual);
  EXPECT_TRUE(isNull->Right->IsNull);
  EXPECT_EQ(isNull->Right->Text, "");
  TTree isNotNull = Parse("Name IS NOT NULL");
  EXPECT_EQ(isNotNull->Code, ecNotEqual);

  // IF allows conditions even where the flags do not.
  TTree conditional = Parse("IF(a LIKE 'x%' THEN 1 ELSE 2)", 0);
  EXPECT_EQ(conditional->Code, ecIf);
  EXPECT_EQ(conditional->Args[0]->Code, ecLike);
}

TEST(Parser, Literals) {
  // An empty string literal is NULL, yet it keeps the string type. The NULL keyword, checked
  // further down, has no type at all.
  TTree empty = Parse("Name = ''");
  EXPECT_TRUE(empty->Right->IsNull);
  EXPECT_EQ(empty->Right->DataType, fdString);

  TTree quoted = Parse("Name = 'O''Brien'");
  EXPECT_EQ(StringValue(quoted->Right), "O'Brien");
  // Sizes of string constants include the closing zero byte: O'Brien has seven characters, hence
  // 8.
  EXPECT_EQ(quoted->Right->Size(), 8);
  EXPECT_EQ(quoted->Right->Text, "'O''Brien'");

  TTree code = Parse("Name = #65");
  EXPECT_EQ(StringValue(code->Right), "A");
  EXPECT_EQ(code->Right->Size(), 2);

  // An integer literal takes the smallest type that holds it. One past the 32-bit maximum moves to
  // 64 bits, and one past the 64-bit maximum becomes a float instead of an error. A decimal point
  // or exponent also makes a float.
  const struct {
    const char* Text;
    TFieldDataType Type;
    int32_t Size;
  } numbers[] = {
      {"2147483647", fdInteger, 4},
      {"2147483648", fdLargeInt, 8},
      {"9223372036854775807", fdLargeInt, 8},
      {"9223372036854775808", fdFloat, 8},
      {"1.5E-3", fdFloat, 8},
      {".5e3", fdFloat, 8},
      {"TRUE", fdBoolean, 2},
      {"false", fdBoolean, 2},
  };
  for (const auto& n : numbers) {
    TTree tree = Parse(n.Text);
    EXPECT_EQ(tree->TokenClass, tcConstant) << n.Text;
    EXPECT_EQ(tree->DataType, n.Type) << n.Text;
    EXPECT_EQ(tree->Size(), n.Size) << n.Text;
  }
  EXPECT_EQ(IntValue(Parse("2147483647").get()), 2147483647);
  double half = 0;
  // The temporary tree lives until the end of this statement, so the eight bytes have to be copied
  // out here; a kept pointer would dangle.
  std::memcpy(&half, Parse(".5e3")->Value(), 8);
  EXPECT_EQ(half, 500.0);
  TTree null = Parse("NULL");
  EXPECT_TRUE(null->IsNull);
  EXPECT_EQ(null->DataType, fdNone);

  // 12-3 is an integer, a minus and an integer.
  TTree difference = Parse("12-3");
  EXPECT_EQ(difference->Code, ecSubtract);
}

TEST(Parser, ColumnsAndQualifiers) {
  // Brackets turn the reserved word Count into a plain column name, where the bare word is
  // refused.
  TTree bracketed = Parse("[Count] = 1");
  EXPECT_EQ(bracketed->Left->TokenClass, tcColumn);
  EXPECT_EQ(bracketed->Left->ColumnName, "Count");
  // Inside a quoted name a doubled quote stands for one, and the blanks at both ends are dropped.
  TTree doubleQuoted = Parse("\" my \"\"name \" = 1");
  EXPECT_EQ(doubleQuoted->Left->ColumnName, "my \"name");

  // A table given as a file path is reduced to its base name, so data/Orders.dat yields Orders.
  // Blanks around the dot are allowed and stay in Text.
  TTree qualified = Parse("[data/Orders.dat] . Name = 1", kFilter | pfQualifiedNames);
  EXPECT_EQ(qualified->Left->TableQualifier, "Orders");
  EXPECT_EQ(qualified->Left->ColumnName, "Name");
  EXPECT_EQ(qualified->Left->Text, "[data/Orders.dat] . Name");

  // A star is a column node named "*". After a qualifier it needs pfStar too; with qualified names
  // alone, t.* is refused.
  TTree star = Parse("t.*", pfQualifiedNames | pfStar);
  EXPECT_EQ(star->ColumnName, "*");
  EXPECT_EQ(star->TableQualifier, "t");
  EXPECT_EQ(ErrorOf("t.'x' = 1", pfQualifiedNames),
            kPrefix + std::string("Expected identifier but instead found 'x' in filter expression "
                                  "at line 1, column 3"));

  // COUNT accepts the star without pfStar, since only pfAggregates is given here.
  TTree count = Parse("COUNT(*)", pfAggregates);
  EXPECT_EQ(count->Code, ecCount);
  EXPECT_EQ(count->Args[0]->ColumnName, "*");
}

// The type is what the parser alone can tell; fdNone means the node is still untyped after
// parsing. Keywords that select a variant go into the code, not into Args, so EXTRACT(DAYOFYEAR
// FROM a) has one argument. ALLTRIM has two because the blank to strip is supplied for it.
TEST(Parser, FunctionForms) {
  const struct {
    const char* Text;
    TExpTokenCode Code;
    size_t Arguments;
    TFieldDataType Type;
  } cases[] = {
      {"UCASE(a)", ecUpper, 1, fdString},
      {"LEFT(a FOR 2)", ecLeft, 2, fdString},
      {"REPEAT(a, 2)", ecRepeat, 2, fdString},
      {"CONCAT(a WITH b)", ecConcat, 2, fdString},
      {"SUBSTRING(a FROM 2)", ecSubstring, 2, fdString},
      {"SUBSTRING(a FROM 2 FOR 3)", ecSubstring, 3, fdString},
      {"SUBSTRING(a, 2, 3)", ecSubstring, 3, fdString},
      {"REPLACE(a WITH b IN c)", ecReplace, 3, fdString},
      {"POSITION(a IN b)", ecPosition, 2, fdInteger},
      {"CAST(a AS INTEGER)", ecCast, 1, fdInteger},
      {"TRIM(TRAILING '.' FROM a)", ecTrimTrailing, 2, fdString},
      {"ALLTRIM(a)", ecTrimBoth, 2, fdString},
      {"EXTRACT(DAYOFYEAR FROM a)", ecExtractDayOfYear, 1, fdInteger},
      {"MINSFROMMSECS(a)", ecMinsFromMSecs, 1, fdInteger},
      {"ABS(a)", ecAbs, 1, fdNone},
      {"ROUND(a)", ecRound, 1, fdNone},
      {"TRUNC(a TO 2)", ecTruncate, 2, fdNone},
      {"MOD(a, 2)", ecMod, 2, fdNone},
      {"LOG10(a)", ecLog10, 1, fdFloat},
      {"ATAN2(a, b)", ecAtan2, 2, fdFloat},
      {"POWER(a TO 2)", ecPower, 2, fdFloat},
      {"CEIL(a)", ecCeiling, 1, fdLargeInt},
      {"PI", ecPi, 0, fdFloat},
      {"PI()", ecPi, 0, fdFloat},
      {"RAND", ecRand, 0, fdFloat},
      {"RAND()", ecRand, 0, fdFloat},
      {"RAND(RANGE 10)", ecRand, 1, fdFloat},
      {"SIGN(a)", ecSign, 1, fdInteger},
      {"IFNULL(a THEN 1 ELSE 2)", ecIfNull, 3, fdNone},
      {"NULLIF(a, 1)", ecNullIf, 2, fdNone},
      {"COALESCE(a, b, c)", ecCoalesce, 3, fdNone},
      {"TEXTSEARCH('w' IN a)", ecTextSearch, 2, fdBoolean},
      {"TEXTOCCURS('w', a)", ecTextOccurs, 2, fdWord},
      {"LASTAUTOINC('t')", ecLastAutoInc, 1, fdInteger},
      {"CURRENT_DATE", ecCurrentDate, 0, fdDate},
      {"current_guid()", ecCurrentGuid, 0, fdString},
  };
  for (const auto& c : cases) {
    TTree tree = Parse(c.Text);
    EXPECT_EQ(tree->TokenClass, tcFunction) << c.Text;
    EXPECT_EQ(tree->Code, c.Code) << c.Text;
    EXPECT_EQ(tree->Args.size(), c.Arguments) << c.Text;
    EXPECT_EQ(tree->DataType, c.Type) << c.Text;
  }
  EXPECT_EQ(Parse("CURRENT_GUID")->Size(), 39);

  // LTRIM(x) is TRIM(LEADING ' ' FROM x).
  EXPECT_TRUE(ExpressionsEqual(Parse("LTRIM(x)").get(), Parse("TRIM(LEADING ' ' FROM x)").get()));
}

// The target type goes into the node's DataType and SubType. Args holds the value first, then the
// length, or the precision and scale, as constants: DECIMAL(10, 2) therefore has three.
TEST(Parser, CastTargets) {
  const struct {
    const char* Text;
    TFieldDataType Type;
    TFieldSubType SubType;
    size_t Arguments;
  } cases[] = {
      {"CAST(a AS VARCHAR(20))", fdString, fsNone, 2},
      {"CAST(a AS CHAR(3))", fdString, fsFixedChar, 2},
      {"CAST(a AS DECIMAL(10, 2))", fdBCD, fsNone, 3},
      {"CAST(a AS NUMERIC)", fdBCD, fsNone, 1},
      {"CAST(a AS INTEGER IDENTITY)", fdInteger, fsAutoInc, 1},
      {"CAST(a, MONEY)", fdFloat, fsMoney, 1},
      {"CAST(a AS MEMO)", fdBlob, fsMemo, 1},
      {"CAST(a AS GUID)", fdString, fsGuid, 1},
  };
  for (const auto& c : cases) {
    TTree tree = Parse(c.Text);
    EXPECT_EQ(tree->DataType, c.Type) << c.Text;
    EXPECT_EQ(tree->SubType, c.SubType) << c.Text;
    EXPECT_EQ(tree->Args.size(), c.Arguments) << c.Text;
  }
  EXPECT_EQ(IntValue(Parse("CAST(a AS VARCHAR(20))")->Args[1]), 20);
  // VARCHAR needs a length, whereas NUMERIC above does without its precision. Only the presence of
  // an error is checked, not its wording.
  EXPECT_NE(ErrorOf("CAST(a AS VARCHAR) = ''"), "no error");
}

TEST(Parser, CaseBuildsWhenAndThenLists) {
  // CASE x WHEN 1 is rewritten as the condition x = 1, so both forms of CASE give the same tree.
  // Conditions and results sit in two lists matched by index, and the result list has one extra
  // entry at the end for ELSE.
  TTree simple = Parse("CASE x WHEN 1 THEN 'a' END");
  ASSERT_EQ(simple->Args.size(), 2u);
  const TExpToken* whens = simple->Args[0];
  const TExpToken* thens = simple->Args[1];
  EXPECT_EQ(whens->Code, ecCaseWhenList);
  EXPECT_EQ(thens->Code, ecCaseThenList);
  ASSERT_EQ(whens->Args.size(), 1u);
  EXPECT_EQ(whens->Args[0]->Code, ecEqual);
  EXPECT_EQ(whens->Args[0]->Text, "=");
  EXPECT_EQ(whens->Args[0]->Left->ColumnName, "x");
  EXPECT_EQ(IntValue(whens->Args[0]->Right), 1);
  ASSERT_EQ(thens->Args.size(), 2u);
  EXPECT_EQ(StringValue(thens->Args[0]), "a");
  // Without an ELSE the extra entry is a NULL constant, so the result list is still one longer
  // than the condition list.
  EXPECT_TRUE(thens->Args[1]->IsNull);
  EXPECT_EQ(thens->Args[1]->Text, "NULL");

  TTree searched = Parse("CASE WHEN a > 1 THEN 2 WHEN a < 0 THEN 3 ELSE 4 END");
  EXPECT_EQ(searched->Args[0]->Args.size(), 2u);
  EXPECT_EQ(searched->Args[0]->Args[1]->Code, ecLess);
  // Two conditions are followed by three results, 2, 3 and 4, so index 2 is the ELSE value.
  EXPECT_EQ(IntValue(searched->Args[1]->Args[2]), 4);
}

TEST(Parser, TokensMarksAndTexts) {
  TExpressionParser parser;
  SetUpFilter(parser);
  parser.SetText("SELECT \"a\"\"b\", [c''d] , 'e''f' FROM t\r\n  WHERE x -- trailing\n");
  EXPECT_EQ(parser.NextToken(), ltIdentifier);
  // A mark records the start of the current token, so it has to be set while that token is
  // current, before the next call of NextToken.
  parser.MarkStatementStart();
  EXPECT_TRUE(parser.IsKeyword("select"));
  parser.NextToken();
  parser.MarkItemStart();
  EXPECT_EQ(parser.TokenType(), ltQuotedName);
  EXPECT_EQ(parser.TokenValue(), "a\"b");
  // A quoted name is never taken for a keyword, even when the texts are equal. Unquoted words
  // match regardless of case.
  EXPECT_FALSE(parser.IsKeyword("a\"b"));
  parser.NextToken();
  EXPECT_TRUE(parser.IsTokenType(','));
  parser.NextToken();
  EXPECT_EQ(parser.TokenType(), ltBracketName);
  EXPECT_EQ(parser.TokenValue(), "c'd");
  parser.SavePosition();
  parser.NextToken();
  parser.NextToken();
  EXPECT_TRUE(parser.IsStringToken());
  EXPECT_EQ(parser.TokenText(), "'e''f'");
  EXPECT_EQ(parser.TokenValue(), "e'f");
  // The text since the saved position includes the current token and keeps the source spelling,
  // doubled quotes and all.
  EXPECT_EQ(parser.TextSincePosition(), "[c''d] , 'e''f'");
  while (!parser.IsKeyword("x")) parser.NextToken();
  EXPECT_EQ(parser.TokenColumn(), 9);
  EXPECT_EQ(parser.NextToken(), ltEnd);
  // Both texts stop at the last token, leaving out the trailing comment. The statement text keeps
  // its line break, while the item text below drops it but keeps the two blanks that follow.
  EXPECT_EQ(parser.GetStatementText(), "SELECT \"a\"\"b\", [c''d] , 'e''f' FROM t\r\n  WHERE x");
  EXPECT_EQ(parser.GetItemText(), "\"a\"\"b\", [c''d] , 'e''f' FROM t  WHERE x");
  // The size counts one byte more than the text. After Clear it is 0, not 1.
  EXPECT_EQ(parser.TextSize(), static_cast<int32_t>(parser.GetText().size() + 1));
  parser.Clear();
  EXPECT_EQ(parser.TextSize(), 0);
}

TEST(Parser, TextEndsAtItsFirstZeroByte) {
  // The length is passed because the text holds a zero byte: 5 characters, the zero and 8 more
  // make 14. Without it the string would already end at the zero, before the parser saw it.
  TTree tree = Parse(std::string("a = 1\0 garbage", 14));
  EXPECT_EQ(tree->Code, ecEqual);
}

// A stand-in for the SQL engine: reads a sub-select up to its closing parenthesis.
class FakeSqlHost : public TExpressionSqlHost {
 public:
  // Hands out a member of the host, so the host has to outlive the trees that refer to it.
  TExpSubQuery* CreateSubQuery(void*, void* outerQuery) override {
    Outer = outerQuery;
    return &SubQuery;
  }
  // Starts at the SELECT token and stops on the closing parenthesis without consuming it, leaving
  // it for the parser. The returned text excludes that parenthesis. The check for ltEnd ends the
  // loop when the parenthesis is missing.
  std::string ParseSubQuery(void* subQuery, void*, TExpressionParser& parser) override {
    SeenOwnerQuery = parser.OwnerQuery;
    EXPECT_EQ(subQuery, static_cast<void*>(&SubQuery));
    parser.MarkStatementStart();
    while (!parser.IsTokenType(')') && !parser.IsTokenType(ltEnd)) {
      // Gives a test a way to raise an error from the middle of a sub-select.
      if (parser.IsKeyword("FAIL")) parser.ErrorInvalid(false);
      parser.NextToken();
    }
    return parser.GetStatementText();
  }
  // The markers belong to the expression tree, so these pointers are valid only while the tree
  // lives.
  void AddParameter(TExpToken* marker) override { Parameters.push_back(marker); }
  TExpSourceTable* CreateSourceTable(void*, const std::string&) override { return nullptr; }

  test::TStubSubQuery SubQuery;
  void* Outer = nullptr;
  void* SeenOwnerQuery = nullptr;
  std::vector<TExpToken*> Parameters;
};

TEST(Parser, SubSelectsAndParametersGoThroughTheSqlHost) {
  FakeSqlHost host;
  // Only the address matters: it serves as an opaque handle for the outer query.
  int statement = 0;
  TExpressionParser parser;
  SetUpFilter(parser);
  parser.SqlHost = &host;
  parser.OwnerQuery = &statement;
  parser.SetText("x NOT IN (SELECT a FROM t) AND y = ? AND z = ?");
  parser.NextToken();
  TTree tree(parser.ParseOr(kAll));
  // AND groups from the left, so the NOT IN condition is two steps down the left side, y = ? hangs
  // to its right and z = ? is the root's right child.
  const TExpToken* in = tree->Left->Left;
  EXPECT_EQ(in->Code, ecNotInSelect);
  ASSERT_EQ(in->Args.size(), 2u);
  // The sub-select is carried by a column node that holds the query object and its source text.
  EXPECT_EQ(in->Args[1]->TokenClass, tcColumn);
  EXPECT_EQ(in->Args[1]->SubQuery, static_cast<TExpSubQuery*>(&host.SubQuery));
  EXPECT_EQ(in->Args[1]->Text, "SELECT a FROM t");
  EXPECT_EQ(host.Outer, &statement);
  // While the sub-select is read, OwnerQuery points to it; afterwards the outer statement is back
  // in place. The NOT IN node itself refers to the outer statement.
  EXPECT_EQ(host.SeenOwnerQuery, static_cast<TExpSubQuery*>(&host.SubQuery));
  EXPECT_EQ(parser.OwnerQuery, &statement);
  EXPECT_EQ(in->SubQuery, &statement);
  ASSERT_EQ(host.Parameters.size(), 2u);
  EXPECT_EQ(host.Parameters[0], tree->Left->Right->Right);
  EXPECT_EQ(host.Parameters[1], tree->Right->Right);

  // The parser is reused for a new text. An error thrown inside the sub-select must restore
  // OwnerQuery as well, or later parsing would run on behalf of the wrong query.
  parser.SetText("x IN (SELECT FAIL)");
  parser.NextToken();
  EXPECT_THROW(TTree(parser.ParseOr(kAll)), EVASKOREngineError);
  EXPECT_EQ(parser.OwnerQuery, &statement);
}

// A count of zero gives an empty string, which a chain of one term relies on.
std::string Repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(Parser, NestingIsBoundedWithAnEngineError) {
  const std::string tooDeep = kPrefix + std::string(
                                            "Expression nested too deeply in filter "
                                            "expression at line 1, column ");
  // Each parenthesis is one level and the innermost operand another.
  const int most = kMaxParseNesting - 1;
  EXPECT_EQ(ErrorOf(Repeat("(", most) + "1" + Repeat(")", most)), "no error");
  // One parenthesis too many makes the innermost operand exceed the bound. It follows most + 1
  // parentheses, so its column is most + 2.
  EXPECT_EQ(ErrorOf(Repeat("(", most + 1) + "1" + Repeat(")", most + 1)), tooDeep + std::to_string(most + 2));
  // Each UPPER( takes six characters, so the first level over the bound starts right after 6 *
  // kMaxParseNesting of them. The error comes there, however long the rest of the text is.
  EXPECT_EQ(ErrorOf(Repeat("UPPER(", 100000)), tooDeep + std::to_string(6 * kMaxParseNesting + 1));
  EXPECT_EQ(ErrorOf(Repeat("(", 100000)), tooDeep + std::to_string(kMaxParseNesting + 1));
}

// A chain of ORs has no parentheses, so the nesting bound above does not catch it. The depth of
// the finished tree needs its own limit, which matters to code that walks the tree recursively.
TEST(Parser, TreeDepthIsBoundedWithAnEngineError) {
  // k comparisons joined by OR make a tree k + 1 deep.
  auto chain = [](int terms) { return "a = 1" + Repeat(" OR a = 1", terms - 1); };
  // With kMaxExpressionDepth - 1 comparisons the tree is exactly as deep as allowed; one more
  // comparison goes over.
  EXPECT_EQ(ErrorOf(chain(kMaxExpressionDepth - 1)), "no error");
  const std::string message = ErrorOf(chain(kMaxExpressionDepth));
  EXPECT_NE(message.find("Expression nested too deeply in filter expression at line 1"), std::string::npos)
      << message;
  // A long chain inside parentheses is measured with the whole tree.
  EXPECT_NE(ErrorOf("NOT (" + chain(kMaxExpressionDepth - 1) + ")"), "no error");
  EXPECT_NE(ErrorOf(chain(20000)), "no error");
}

}  // namespace
}  // namespace vaskor
