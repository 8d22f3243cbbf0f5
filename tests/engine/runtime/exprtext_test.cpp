// The reading form of expression trees: operators joined by blanks without grouping, and the
// functions that print in a form of their own (TRIM, CAST, EXTRACT); a tree sent to a peer prints
// the same there.
#include "engine/runtime/exprtext.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/exprwire.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor {
namespace {

using exprnodes::TTree;

// Sets the text by hand, since the expected strings are built from it. The raw node is freed by
// whichever tree or TTree it ends up in.
TExpToken* Node(TExpTokenClass tokenClass, TExpTokenCode code, std::string text,
                std::vector<TExpToken*> args = {}) {
  auto* node = new TExpToken;
  node->TokenClass = tokenClass;
  node->Code = code;
  node->Text = std::move(text);
  node->Args = std::move(args);
  return node;
}

TExpToken* Col(std::string text) {
  return Node(tcColumn, ecNone, std::move(text));
}
// The text is printed as it stands, so a string constant must bring its own quotes.
TExpToken* Lit(std::string text) {
  return Node(tcConstant, ecNone, std::move(text));
}

// The token class can be overridden so that a partial compare is built with the same Left and
// Right layout. Either operand may be null.
TExpToken* Binary(TExpTokenCode code, std::string text, TExpToken* left, TExpToken* right,
                  TExpTokenClass tokenClass = tcBinaryOperator) {
  TExpToken* node = Node(tokenClass, code, std::move(text));
  node->Left = left;
  node->Right = right;
  return node;
}

// For a sign the text already contains the operand, as in '-Amount', although the operand is also
// attached as Left. Printing both would show it twice.
TExpToken* Unary(TExpTokenCode code, std::string text, TExpToken* operand) {
  TExpToken* node = Node(tcUnaryOperator, code, std::move(text));
  node->Left = operand;
  return node;
}

// Operands go into the argument list, not Left and Right. The first is the tested value and the
// rest follow the operator.
TExpToken* Extended(TExpTokenCode code, std::string text, std::vector<TExpToken*> args) {
  return Node(tcExtendedOperator, code, std::move(text), std::move(args));
}

TExpToken* Function(TExpTokenCode code, std::string text, std::vector<TExpToken*> args) {
  return Node(tcFunction, code, std::move(text), std::move(args));
}

// The type name is rendered from these fields, not from the text. For a string the size includes
// one extra byte, so 11 prints as CHAR(10).
TExpToken* Cast(TExpToken* value, TFieldDataType type, TFieldSubType subtype, int32_t size, uint8_t scale) {
  TExpToken* node = Function(ecCast, "CAST", {value});
  node->DataType = type;
  node->SubType = subtype;
  node->SetSize(size);
  node->Scale = scale;
  return node;
}

// Build is a function so that each test creates and frees its own tree, which a finished node in a
// static table would not allow.
struct RenderCase {
  const char* Name;
  std::function<TExpToken*()> Build;
  const char* Expected;
};

class ExpressionToSqlTest : public testing::TestWithParam<RenderCase> {};

TEST_P(ExpressionToSqlTest, RendersTheReadingForm) {
  TTree tree(GetParam().Build());
  EXPECT_EQ(ExpressionToSql(tree.get()), GetParam().Expected);
  // The server prints a filter it received in the same words, whichever class numbering it speaks.
  for (const int64_t peer : {kEngineVersion, kOldTokenClassVersion}) {
    std::vector<uint8_t> buffer;
    // Writing and reading must use the same peer version, because it selects the token class
    // numbering in the buffer. The null tree of the first case takes this round trip too and must
    // still print as empty.
    WriteExpression(tree.get(), buffer, peer);
    TExpToken* received = nullptr;
    ReadExpression(buffer, received, peer);
    TTree back(received);
    EXPECT_EQ(ExpressionToSql(back.get()), GetParam().Expected) << "received from a peer of " << peer;
  }
}

// The expected strings fix the spacing exactly: operators and IN lists put blanks around their
// separators, while function arguments are joined by a bare comma. As grouping is lost, (a + 1) *
// b reads a + 1 * b, so the text cannot be parsed back into the same tree.
const RenderCase kRenderCases[] = {
    {"Nil", [] { return nullptr; }, ""},
    {"QualifiedColumn", [] { return Col("a.Name"); }, "a.Name"},
    {"StringConstantKeepsItsQuotes", [] { return Lit("'ab'"); }, "'ab'"},
    {"Equality", [] { return Binary(ecEqual, "=", Col("x"), Lit("5")); }, "x = 5"},
    {"GroupingIsNotShown",
     [] { return Binary(ecAnd, "AND", Col("a"), Binary(ecOr, "OR", Col("b"), Col("c"))); }, "a AND b OR c"},
    {"ArithmeticChain",
     [] { return Binary(ecMultiply, "*", Binary(ecAdd, "+", Col("a"), Lit("1")), Col("b")); }, "a + 1 * b"},
    {"NegateIsItsOwnText", [] { return Unary(ecNegate, "-Amount", Col("Amount")); }, "-Amount"},
    {"PlusIsItsOwnText", [] { return Unary(ecPlus, "+Amount", Col("Amount")); }, "+Amount"},
    {"NotAndItsOperand", [] { return Unary(ecNot, "NOT", Col("x")); }, "NOT x"},
    {"PartialCompare", [] { return Binary(ecEqual, "=", Col("Name"), Lit("'ab'"), tcCompareOperator); },
     "Name = 'ab'"},
    {"InList",
     [] {
       return Extended(ecIn, "IN", {Col("x"), Lit("1"), Lit("2"), Lit("3")});
     },
     "x IN (1 , 2 , 3)"},
    {"NotInOneItem",
     [] {
       return Extended(ecNotIn, "NOT IN", {Col("x"), Lit("1")});
     },
     "x NOT IN (1)"},
    {"InWithoutItems", [] { return Extended(ecIn, "IN", {Col("x")}); }, "x IN ()"},
    {"Between",
     [] {
       return Extended(ecBetween, "BETWEEN", {Col("x"), Lit("1"), Lit("5")});
     },
     "x BETWEEN 1 AND 5"},
    {"NotBetween",
     [] {
       return Extended(ecNotBetween, "NOT BETWEEN", {Col("x"), Lit("1"), Lit("5")});
     },
     "x NOT BETWEEN 1 AND 5"},
    {"Like",
     [] {
       return Extended(ecLike, "LIKE", {Col("x"), Lit("'a%'")});
     },
     "x LIKE 'a%'"},
    {"NotLikeWithEscape",
     [] {
       // The escape simply follows the pattern after a blank, with no ESCAPE keyword in between.
       return Extended(ecNotLike, "NOT LIKE", {Col("x"), Lit("'a!%'"), Lit("'!'")});
     },
     "x NOT LIKE 'a!%' '!'"},
    {"InSelect",
     [] {
       // The subquery is a single node whose text is printed whole, without the parentheses an
       // item list gets.
       return Extended(ecInSelect, "IN", {Col("x"), Col("SELECT a FROM t")});
     },
     "x IN SELECT a FROM t"},
    {"NotInSelect",
     [] {
       return Extended(ecNotInSelect, "NOT IN", {Col("x"), Col("SELECT a FROM t")});
     },
     "x NOT IN SELECT a FROM t"},
    {"TrimLeading",
     [] {
       // LEADING comes from the token code and TRIM from the text, which is how LTRIM below prints
       // its own name with the same keyword.
       return Function(ecTrimLeading, "TRIM", {Lit("'a'"), Col("x")});
     },
     "TRIM(LEADING 'a',x)"},
    {"LtrimShowsTheImplicitBlank",
     [] {
       // The blank to be trimmed is an unquoted constant, so it prints as a second space between
       // LEADING and the comma.
       return Function(ecTrimLeading, "LTRIM", {Lit(" "), Col("x")});
     },
     "LTRIM(LEADING  ,x)"},
    {"Rtrim",
     [] {
       return Function(ecTrimTrailing, "RTRIM", {Lit(" "), Col("x")});
     },
     "RTRIM(TRAILING  ,x)"},
    {"TrimBoth",
     [] {
       return Function(ecTrimBoth, "TRIM", {Lit("'-'"), Col("x")});
     },
     "TRIM(BOTH '-',x)"},
    {"CastToInteger", [] { return Cast(Col("x"), fdInteger, fsNone, 4, 0); }, "CAST(x,INTEGER)"},
    {"CastToChar", [] { return Cast(Col("x"), fdString, fsFixedChar, 11, 0); }, "CAST(x,CHAR(10))"},
    {"ExtractYear", [] { return Function(ecExtractYear, "EXTRACT", {Col("d")}); }, "EXTRACT(YEAR,d)"},
    {"ExtractDayOfYear", [] { return Function(ecExtractDayOfYear, "EXTRACT", {Col("d")}); },
     "EXTRACT(DAYOFYEAR,d)"},
    {"ExtractMSecond", [] { return Function(ecExtractMSecond, "EXTRACT", {Col("t")}); },
     "EXTRACT(MSECOND,t)"},
    {"FunctionWithoutArguments", [] { return Function(ecPi, "PI", {}); }, "PI()"},
    {"ArgumentsJoinedByCommas",
     [] {
       return Function(ecSubstring, "SUBSTRING",
                       {Col("s"), Lit("1"), Binary(ecAdd, "+", Col("n"), Lit("1"))});
     },
     "SUBSTRING(s,1,n + 1)"},
    {"FunctionInsideAComparison",
     [] { return Binary(ecGreater, ">", Function(ecUpper, "UPPER", {Col("Name")}), Lit("'M'")); },
     "UPPER(Name) > 'M'"},
    {"NestedCase",
     [] {
       TExpToken* when = Function(ecCaseWhenList, "WHEN", {Binary(ecEqual, "=", Col("x"), Lit("1"))});
       // There is one more value than there are conditions, the last being the ELSE value. It
       // prints as an ordinary entry of the THEN list.
       TExpToken* then = Function(ecCaseThenList, "THEN", {Lit("'one'"), Lit("NULL")});
       return Function(ecCase, "CASE", {when, then});
     },
     "CASE(WHEN(x = 1),THEN('one',NULL))"},
    {"MissingOperandsRenderEmpty", [] { return Binary(ecEqual, "=", Col("x"), nullptr); }, "x = "},
};

// The case name becomes the test name suffix, so it must be unique in the table and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Trees, ExpressionToSqlTest, testing::ValuesIn(kRenderCases),
                         [](const testing::TestParamInfo<RenderCase>& info) { return info.param.Name; });

TEST(ExpressionToSqlDepthTest, LongChainsRenderWhole) {
  // A generated filter of many ORs is a left-deep chain.
  TExpToken* tree = Binary(ecEqual, "=", Col("x"), Lit("0"));
  std::string expected = "x = 0";
  for (int i = 1; i < 500; ++i) {
    // Each pass makes the chain so far the left operand of a new OR, ending with 500 comparisons
    // under 499 ORs. A renderer that cut off deep trees would lose the earliest terms.
    tree = Binary(ecOr, "OR", tree, Binary(ecEqual, "=", Col("x"), Lit(std::to_string(i))));
    expected += " OR x = " + std::to_string(i);
  }
  // Ownership is taken only once the chain is complete. Until then each root becomes a child of
  // the next, and an earlier owner would free it twice.
  TTree owner(tree);
  EXPECT_EQ(ExpressionToSql(tree), expected);
}

}  // namespace
}  // namespace vaskor
