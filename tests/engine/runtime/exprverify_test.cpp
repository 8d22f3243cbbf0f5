// The type verifier over parsed filter texts: result types and sizes of operators and functions,
// the exact type, kind and rule messages, date literals, CAST sizes, the boolean wrap, and parent
// links that stay right through every rewrite.
#include "engine/runtime/exprverify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/exprparser.h"
#include "engine/runtime/exptree.h"
#include "tests/engine/runtime/exprnodes.h"
#include "tests/support/expression_exercise.h"
#include "tests/support/expression_stubs.h"

namespace vaskor {
namespace {

using exprnodes::IntValue;
using exprnodes::TTree;

// Runs filter texts through the parser and the type verifier, then inspects the typed tree or the
// engine error that comes out. Verified is the shared path: it parses a text, sets up a verifier
// with a column resolver and an optional SQL host, verifies the tree and walks its parent links,
// so a test that goes through it checks the links as well. VerifyErrorOf turns the exception of
// that path into a string, which the table of bad filters compares word for word. Trees the parser
// would not produce, such as very deep or malformed ones, are built by hand and given to a
// verifier directly.
constexpr char kLeadIn[] = "VASKOR Engine Error # 10051 Filter error for the table 'Orders' - ";

// Every operand's and argument's Parent is the node that holds it; the root has none.
void ExpectParentsRight(const TExpToken* root) {
  // A failed ASSERT returns from this helper alone and the calling test goes on, so the walk below
  // is skipped when the root already has a parent.
  ASSERT_EQ(root->Parent, nullptr);
  // The walk keeps its own stack instead of recursing, so the depth of the tree costs no call
  // stack.
  std::vector<const TExpToken*> pending{root};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    std::vector<const TExpToken*> children{node->Left, node->Right};
    children.insert(children.end(), node->Args.begin(), node->Args.end());
    for (const TExpToken* child : children) {
      // Leaves have neither operand and unary nodes have just Left, so null entries are normal
      // here and are passed over.
      if (child == nullptr) continue;
      // EXPECT rather than ASSERT lets the walk go on after a wrong link, and one run then reports
      // the others too.
      EXPECT_EQ(child->Parent, node) << "below " << node->Text << ": " << child->Text;
      pending.push_back(child);
    }
  }
}

// Gives the caller ownership of the verified tree. An error of the parser or the verifier leaves
// as an exception, which VerifyErrorOf relies on.
TTree Verified(const std::string& text, bool wrap = true, bool nullAllowed = true,
               TExpressionSqlHost* host = nullptr) {
  TExpressionParser parser;
  parser.ErrorCode = 10051;
  parser.TableName = "Orders";
  parser.Context = "filter expression";
  parser.SetText(text);
  parser.NextToken();
  // The owner takes the parsed tree at once, so it is freed when Verify throws. Aggregates are
  // allowed next to conditions because the type table also holds texts such as SUM(Qty).
  TTree tree(parser.ParseOr(pfConditions | pfAggregates));
  TExpressionVerifier verifier;
  // The error code, table name and context are repeated from the parser because each object words
  // its own errors, and the expected texts contain these values.
  verifier.ErrorCode = 10051;
  verifier.TableName = "Orders";
  verifier.Context = "filter expression";
  verifier.SetColumnResolver(&verifier, test::ResolveOrdersColumn);
  // Null stands for a plain filter. With a host, LASTAUTOINC gets its source table, as the test
  // near the end shows.
  verifier.SqlHost = host;
  verifier.Verify(tree.get(), wrap, nullAllowed);
  // The links are checked after Verify because its rewrites move nodes below new parents.
  ExpectParentsRight(tree.get());
  return tree;
}

// The error the text raises: the whole message, or the context message alone when `whole` is off.
std::string VerifyErrorOf(const std::string& text, bool whole = true, bool nullAllowed = true) {
  // The boolean wrap stays on here. An exception that is not an engine error is not caught and
  // fails the test.
  try {
    Verified(text, true, nullAllowed);
  } catch (const EVASKOREngineError& error) {
    // ErrorMessage ends after the context, without the table lead-in and the position. The
    // wide-character test compares the tail of the message and depends on that.
    return whole ? std::string(error.what()) : error.ErrorMessage;
  }
  // Success is plain text too, so a missing error shows up as a readable mismatch, and the NULL
  // test can expect it directly.
  return "no error";
}

// Message holds what follows kLeadIn, position included; the test body puts the two together.
struct TBadFilter {
  const char* Text;
  const char* Message;
};

class VerifierErrorTest : public testing::TestWithParam<TBadFilter> {};

TEST_P(VerifierErrorTest, GivesTheExactMessage) {
  // One side has to become a std::string first, since a char array and a char pointer cannot be
  // added.
  EXPECT_EQ(VerifyErrorOf(GetParam().Text), kLeadIn + std::string(GetParam().Message));
}

// Columns count from 1: in "OrderDate = '2024-02-30'" nine letters, a blank, the sign and a blank
// put the literal at 13. February 30 is no date, so the literal stays a string and is named as
// such. CAST length errors point at CAST itself, column 1, while the scale error points at the
// scale, the 5 at column 25. WIDECHAR(257) is refused though 257 is below 512, so the limit is not
// on the plain character count. REPEAT's product exceeds 32 bits and must still end in the size
// error.
INSTANTIATE_TEST_SUITE_P(
    Texts, VerifierErrorTest,
    testing::Values(
        TBadFilter{"OrderDate = '2024-02-30'",
                   "Expected NULL, Date, Time, or Timestamp expression but instead found "
                   "'2024-02-30' in filter expression at line 1, column 13"},
        TBadFilter{"Name = 5",
                   "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead "
                   "found 5 in filter expression at line 1, column 8"},
        TBadFilter{"5 + 'a' = 1",
                   "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
                   "BCD, Date, Time, or Timestamp expression but instead found 'a' in filter "
                   "expression at line 1, column 5"},
        TBadFilter{"5 - OrderDate = 1",
                   "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
                   "BCD expression but instead found OrderDate in filter expression at line 1, "
                   "column 5"},
        TBadFilter{"Qty AND Name",
                   "Expected NULL, Boolean expression but instead found Name in filter expression "
                   "at line 1, column 9"},
        TBadFilter{"NOT Price",
                   "Expected NULL, Boolean expression but instead found Price in filter "
                   "expression at line 1, column 5"},
        TBadFilter{"Picture = Picture",
                   "Expected NULL expression but instead found Picture in filter expression at "
                   "line 1, column 11"},
        TBadFilter{"Qty MOD Price = 1",
                   "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but "
                   "instead found Price in filter expression at line 1, column 9"},
        TBadFilter{"IF(Name THEN 1 ELSE 2) = 1",
                   "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, or LargeInt "
                   "expression but instead found Name in filter expression at line 1, column 4"},
        TBadFilter{"Raw = Name",
                   "Expected NULL, Bytes, or VarBytes expression but instead found Name in filter "
                   "expression at line 1, column 7"},
        TBadFilter{"EXTRACT(YEAR FROM 'x') = 1",
                   "Expected NULL, Date, Time, or Timestamp expression but instead found 'x' in "
                   "filter expression at line 1, column 19"},
        TBadFilter{"Unknown = 1",
                   "Expected column name but instead found Unknown in filter expression at line "
                   "1, column 1"},
        TBadFilter{"TEXTSEARCH('a' IN 'b')",
                   "Expected column name but instead found 'b' in filter expression at line 1, "
                   "column 19"},
        TBadFilter{"LASTAUTOINC(Name) = 1",
                   "Expected constant value but instead found Name in filter expression at line "
                   "1, column 13"},
        TBadFilter{"IF(Qty > 1 THEN NULL ELSE NULL) = 1",
                   "At least one of the IF expression arguments must be a non-NULL value in "
                   "filter expression at line 1, column 17"},
        TBadFilter{"COALESCE(NULL, '') = 1",
                   "At least one of the COALESCE expression arguments must be a non-NULL value in "
                   "filter expression at line 1, column 10"},
        TBadFilter{"CASE WHEN Active THEN NULL END = 1",
                   "At least one of the CASE..THEN expression arguments must be a non-NULL value "
                   "in filter expression at line 1, column 23"},
        TBadFilter{"IFNULL(Qty THEN Name ELSE 1) = 1",
                   "Expected NULL, FixedChar, GUID, String, Memo, or BLOB expression but instead "
                   "found 1 in filter expression at line 1, column 27"},
        TBadFilter{"CAST(Qty AS CHAR(513)) = ''",
                   "Length argument must be greater than 0 and less than or equal to 512 in filter "
                   "expression at line 1, column 1"},
        TBadFilter{"CAST(NULL AS WIDECHAR(257)) = ''",
                   "Length argument must be greater than 0 and less than or equal to 512 in filter "
                   "expression at line 1, column 1"},
        TBadFilter{"CAST(Name AS VARCHAR(0)) = ''",
                   "Length argument must be greater than 0 and less than or equal to 512 in filter "
                   "expression at line 1, column 1"},
        TBadFilter{"CAST(Qty AS BYTES(600)) = Raw",
                   "Length argument must be greater than 0 and less than or equal to 512 in filter "
                   "expression at line 1, column 1"},
        TBadFilter{"CAST(Qty AS DECIMAL(10, 5)) = 1",
                   "Scale argument must be an integer less than or equal to 4 but greater than or "
                   "equal to 0 in filter expression at line 1, column 25"},
        TBadFilter{"CAST(OrderDate AS TIME) = At",
                   "Expected NULL, FixedChar, String, Bytes, VarBytes, Time, or Timestamp "
                   "expression but instead found OrderDate in filter expression at line 1, "
                   "column 6"},
        TBadFilter{"REPEAT(Name, 2147483647) = ''",
                   "Expression result larger than 16777216 bytes in filter expression at line 1, "
                   "column 14"}),
    [](const testing::TestParamInfo<TBadFilter>& info) { return std::to_string(info.index); });

// Neither a wide column nor a cast to a wide type satisfies the check for string operands, so both
// comparisons fail. The same cast of NULL passes when nothing compares it.
TEST(Verifier, WideCharactersPassNoCheck) {
  // The expected text is exactly 50 characters long and stops inside a type name, so the rest of
  // the list is not pinned down.
  EXPECT_EQ(VerifyErrorOf("Wide = 'a'", false).substr(0, 50),
            "Expected NULL, FixedChar, GUID, String, Bytes, Var");
  const std::string cast = VerifyErrorOf("CAST(Qty AS WIDECHAR(10)) = ''", false);
  const std::string end = "Memo, Graphic, or BLOB expression but instead found CAST in filter expression";
  // Without this stop a shorter message would make the unsigned subtraction below wrap, and substr
  // would throw instead of reporting a mismatch.
  ASSERT_GT(cast.size(), end.size());
  EXPECT_EQ(cast.substr(cast.size() - end.size()), end);
  // Size is 11 for ten declared characters: ten plus one for the terminator. The wrap is off, so
  // the root is the CAST node itself.
  EXPECT_EQ(Verified("CAST(NULL AS WIDECHAR(10))", false)->Size(), 11);
}

TEST(Verifier, NullLiteralsPassOnlyWhenAllowed) {
  // VerifyErrorOf allows NULL by default, so this first check is the permitted case.
  EXPECT_EQ(VerifyErrorOf("Qty = NULL"), "no error");
  // The third argument turns NULL off. The list still begins with NULL, so the flag changes
  // whether the literal passes and not how the kinds are worded.
  EXPECT_EQ(VerifyErrorOf("Qty = NULL", true, false),
            kLeadIn + std::string("Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, "
                                  "LargeInt, Currency, Float, or BCD expression but instead found "
                                  "NULL in filter expression at line 1, column 7"));
}

// Size is in bytes and for strings counts the terminating zero: 'a' + 'b' gives 1 + 1 + 1 = 3.
// Scale is nonzero for BCD results alone in this table.
struct TTypeCase {
  const char* Text;
  TFieldDataType Type;
  TFieldSubType SubType;
  int32_t Size;
  uint8_t Scale;
};

class VerifierTypeTest : public testing::TestWithParam<TTypeCase> {};

TEST_P(VerifierTypeTest, GivesTheResultType) {
  const TTypeCase& c = GetParam();
  // The wrap is off so that the root is the expression under test. With it, an integer root such
  // as Qty * Small would become a Boolean comparison with TRUE.
  TTree tree = Verified(c.Text, false);
  EXPECT_EQ(tree->DataType, c.Type) << c.Text;
  EXPECT_EQ(tree->SubType, c.SubType) << c.Text;
  EXPECT_EQ(tree->Size(), c.Size) << c.Text;
  EXPECT_EQ(tree->Scale, c.Scale) << c.Text;
}

// Name has size 21, which is 20 characters and a zero, and the other string sizes follow from it.
// REPEAT(Name, 3) gives 20 * 3 + 1 = 61, CONCAT with 'xy' gives 20 + 2 + 1 = 23, and Name + Notes
// gives 21 + 8 - 1 = 28 because one terminator is dropped. REPEAT with count 0 keeps the
// terminator, size 1. With a column as the count the factor is unknown, and the size stays at 21.
// CAST(NULL AS CHAR(3)) + 'x' gives 4 + 2 - 1 = 5.
INSTANTIATE_TEST_SUITE_P(
    Expressions, VerifierTypeTest,
    testing::Values(
        TTypeCase{"'a' + 'b'", fdString, fsNone, 3, 0}, TTypeCase{"Name + Notes", fdBlob, fsMemo, 28, 0},
        TTypeCase{"OrderDate - ShipDate", fdInteger, fsNone, 4, 0},
        TTypeCase{"Stamp - OrderDate", fdFloat, fsNone, 8, 0},
        TTypeCase{"OrderDate + 5", fdDate, fsNone, 4, 0}, TTypeCase{"5 + OrderDate", fdDate, fsNone, 4, 0},
        TTypeCase{"At - 1000", fdTime, fsNone, 4, 0}, TTypeCase{"Qty * Small", fdInteger, fsNone, 4, 0},
        TTypeCase{"Big + Qty", fdLargeInt, fsNone, 8, 0}, TTypeCase{"Qty / Small", fdFloat, fsNone, 8, 0},
        TTypeCase{"Amount + Qty", fdBCD, fsNone, 34, 2}, TTypeCase{"Price + Amount", fdFloat, fsNone, 8, 0},
        TTypeCase{"Money * 2", fdFloat, fsMoney, 8, 0}, TTypeCase{"-Money", fdFloat, fsMoney, 8, 0},
        TTypeCase{"Qty MOD 3", fdInteger, fsNone, 4, 0}, TTypeCase{"MOD(Big, 3)", fdLargeInt, fsNone, 8, 0},
        TTypeCase{"Qty > 1 AND Active", fdBoolean, fsNone, 2, 0},
        TTypeCase{"Qty IN (1, 2)", fdBoolean, fsNone, 2, 0}, TTypeCase{"SUM(Small)", fdInteger, fsNone, 4, 0},
        TTypeCase{"SUM(Qty)", fdLargeInt, fsNone, 8, 0}, TTypeCase{"RUNSUM(Id)", fdLargeInt, fsNone, 8, 0},
        TTypeCase{"SUM(NULL)", fdFloat, fsNone, 8, 0}, TTypeCase{"AVG(Amount)", fdBCD, fsNone, 34, 2},
        TTypeCase{"MIN(Id)", fdInteger, fsNone, 4, 0}, TTypeCase{"MAX(NULL)", fdFloat, fsNone, 8, 0},
        TTypeCase{"COUNT(Name)", fdInteger, fsNone, 4, 0}, TTypeCase{"STDDEV(Qty)", fdFloat, fsNone, 8, 0},
        TTypeCase{"UPPER(Notes)", fdBlob, fsMemo, 8, 0},
        TTypeCase{"LOWER(Code)", fdString, fsFixedChar, 6, 0},
        TTypeCase{"SUBSTRING(Name FROM 2)", fdString, fsNone, 21, 0},
        TTypeCase{"REPLACE('a' WITH 'b' IN Code)", fdString, fsFixedChar, 6, 0},
        TTypeCase{"TRIM(BOTH '.' FROM Name)", fdString, fsNone, 21, 0},
        TTypeCase{"REPEAT(Name, 3)", fdString, fsNone, 61, 0},
        TTypeCase{"REPEAT('ab', 0)", fdString, fsNone, 1, 0},
        TTypeCase{"REPEAT('abc', 2)", fdString, fsNone, 7, 0},
        TTypeCase{"REPEAT(Name, Qty)", fdString, fsNone, 21, 0},
        TTypeCase{"CONCAT(Name WITH 'xy')", fdString, fsNone, 23, 0},
        TTypeCase{"LENGTH(Notes)", fdInteger, fsNone, 4, 0},
        TTypeCase{"EXTRACT(MONTH FROM '2024-02-29')", fdInteger, fsNone, 4, 0},
        TTypeCase{"ABS(Amount)", fdBCD, fsNone, 34, 2},
        TTypeCase{"ROUND(Money TO 2)", fdFloat, fsMoney, 8, 0},
        TTypeCase{"FLOOR(Price)", fdLargeInt, fsNone, 8, 0}, TTypeCase{"SQRT(Qty)", fdFloat, fsNone, 8, 0},
        TTypeCase{"SIGN(Price)", fdInteger, fsNone, 4, 0},
        TTypeCase{"COALESCE(NULL, Name)", fdString, fsNone, 21, 0},
        TTypeCase{"IFNULL(Qty THEN Big ELSE 1)", fdLargeInt, fsNone, 8, 0},
        TTypeCase{"IF(Active THEN Qty ELSE Amount)", fdBCD, fsNone, 34, 2},
        TTypeCase{"CASE WHEN Qty > 1 THEN Name ELSE 'x' END", fdString, fsNone, 21, 0},
        TTypeCase{"CAST(Qty AS VARCHAR(20))", fdString, fsNone, 21, 0},
        TTypeCase{"CAST(Qty AS GUID)", fdString, fsGuid, 39, 0},
        TTypeCase{"CAST(Qty AS DECIMAL(10, 2))", fdBCD, fsNone, 34, 2},
        TTypeCase{"CAST(Name AS MEMO)", fdBlob, fsMemo, 21, 0},
        TTypeCase{"CAST(Qty AS BYTES(4))", fdBytes, fsNone, 4, 0},
        TTypeCase{"CAST(Code AS VARBYTES(6))", fdVarBytes, fsNone, 6, 0},
        // An untyped NULL has no size of its own; a string target still gets room.
        TTypeCase{"CAST(NULL AS VARCHAR(5))", fdString, fsNone, 6, 0},
        TTypeCase{"CAST(NULL AS CHAR(3)) + 'x'", fdString, fsNone, 5, 0},
        TTypeCase{"CAST('1' AS SMALLINT)", fdSmallInt, fsNone, 2, 0},
        TTypeCase{"CURRENT_TIMESTAMP", fdTimeStamp, fsNone, 8, 0},
        TTypeCase{"TEXTOCCURS('w' IN Name)", fdInteger, fsNone, 4, 0}),
    [](const testing::TestParamInfo<TTypeCase>& info) { return std::to_string(info.index); });

// Gets the expected day number from the conversion routine itself, so the tests need no day
// numbers written out.
int32_t ParsedDayNumber(const char* text) {
  // The zero fill ends the text: "2024-02-29" takes 10 of the 16 bytes. A text may have at most 15
  // characters, or no zero is left behind it.
  uint8_t buffer[16] = {};
  std::memcpy(buffer, text, std::strlen(text));
  // The conversion works in place: the text goes in, and its first four bytes come out as the day
  // number.
  EXPECT_TRUE(TextToNativeDateTime(buffer, sizeof buffer, fdDate));
  int32_t day = 0;
  std::memcpy(&day, buffer, 4);
  return day;
}

TEST(Verifier, DateLiteralsTakeTheTypeTheyAreComparedWith) {
  // 2024 is a leap year, so February 29 converts, while the table of bad filters uses February 30
  // to make the conversion fail.
  TTree right = Verified("OrderDate = '2024-02-29'");
  EXPECT_EQ(right->Right->DataType, fdDate);
  EXPECT_EQ(right->Right->Size(), 4);
  // The literal's value bytes are replaced along with its type and size; where the text was there
  // is now a four-byte day number.
  EXPECT_EQ(IntValue(right->Right), ParsedDayNumber("2024-02-29"));

  // The type is taken from the other side of the comparison, whichever side the literal stands on.
  TTree left = Verified("'2024-02-29' <= OrderDate");
  EXPECT_EQ(left->Left->DataType, fdDate);

  TTree in = Verified("OrderDate NOT IN ('2024-01-01', '2024-01-02')");
  // Args[0] is the value being tested and the list starts at Args[1], so Args[2] is the second
  // date of the list.
  EXPECT_EQ(IntValue(in->Args[2]), ParsedDayNumber("2024-01-02"));
  // The one column stands in the middle here, and both the tested value before it and the upper
  // bound after it take its type.
  TTree between = Verified("'2024-03-01' BETWEEN OrderDate AND '2024-12-31'");
  EXPECT_EQ(between->Args[0]->DataType, fdDate);
  EXPECT_EQ(between->Args[2]->DataType, fdDate);

  // The literal sits among the arguments of COALESCE and is converted there, one level below the
  // comparison.
  TTree alternatives = Verified("COALESCE(OrderDate, '2024-01-01') = ShipDate");
  EXPECT_EQ(alternatives->Left->Args[1]->DataType, fdDate);

  TTree stamp = Verified("Stamp > '2024-02-29 10:30'");
  EXPECT_EQ(stamp->Right->DataType, fdTimeStamp);
  EXPECT_EQ(stamp->Right->Size(), 8);

  // EXTRACT has no second operand to take a type from, so the form of the literal decides: a date,
  // a time, or both together.
  const struct {
    const char* Text;
    TFieldDataType Type;
  } extracts[] = {
      {"EXTRACT(DAY FROM '2024-02-29') = 29", fdDate},
      {"EXTRACT(HOUR FROM '10:30') = 10", fdTime},
      {"EXTRACT(MINUTE FROM '2024-02-29 10:30') = 30", fdTimeStamp},
  };
  for (const auto& e : extracts) {
    TTree tree = Verified(e.Text);
    // Left is the EXTRACT node of the comparison, and its Args[0] is the literal after FROM.
    EXPECT_EQ(tree->Left->Args[0]->DataType, e.Type) << e.Text;
  }
}

TEST(Verifier, BooleanWrapTurnsBareConditionsIntoComparisons) {
  // Checks one node that has become "= TRUE". A failed ASSERT leaves just this lambda, before Left
  // and Right are followed on a node of another class.
  auto expectWrapped = [](const TExpToken* node, const char* column) {
    ASSERT_EQ(node->TokenClass, tcBinaryOperator);
    EXPECT_EQ(node->Code, ecEqual);
    EXPECT_EQ(node->Text, "=");
    EXPECT_EQ(node->DataType, fdBoolean);
    // When a function is wrapped, its arguments have to leave with it; arguments left on the new
    // "=" node would belong to two nodes.
    EXPECT_TRUE(node->Args.empty());
    EXPECT_EQ(node->Left->Text, column);
    EXPECT_EQ(node->Right->Text, "TRUE");
    EXPECT_EQ(node->Right->DataType, fdBoolean);
    // A Boolean value takes two bytes, and the first one holds 1 for TRUE.
    EXPECT_EQ(node->Right->Value()[0], 1);
  };
  TTree integer = Verified("Qty");
  expectWrapped(integer.get(), "Qty");
  EXPECT_EQ(integer->Left->DataType, fdInteger);
  // The column node that moved down keeps its own source position, 1.
  EXPECT_EQ(integer->Left->Column, 1);

  // Price is a Float, which the wrap leaves as it is, whereas the Integer Qty above became a
  // comparison.
  TTree floating = Verified("Price");
  EXPECT_EQ(floating->TokenClass, tcColumn);

  // The wrap reaches the operands of AND one by one: the bare Active is wrapped, while Qty > 1 is
  // a comparison already and keeps its form.
  TTree mixed = Verified("Active AND Qty > 1");
  expectWrapped(mixed->Left, "Active");
  EXPECT_EQ(mixed->Right->Code, ecGreater);
  EXPECT_EQ(mixed->Right->Left->TokenClass, tcColumn);

  TTree negated = Verified("NOT Active");
  expectWrapped(negated->Left, "Active");

  // Function nodes move down whole, their arguments with them.
  TTree functions = Verified("CAST(Name AS BOOLEAN) OR IF(Active THEN 1 ELSE 0)");
  expectWrapped(functions->Left, "CAST");
  EXPECT_EQ(functions->Left->Left->Code, ecCast);
  EXPECT_EQ(functions->Left->Left->Args[0]->ColumnName, "Name");
  expectWrapped(functions->Right, "IF");
  // IF has three arguments, the condition and two results, and they are still on the IF node after
  // it moved below "=".
  EXPECT_EQ(functions->Right->Left->Args.size(), 3u);

  TTree search = Verified("TEXTSEARCH('w' IN Notes)");
  expectWrapped(search.get(), "TEXTSEARCH");

  TTree unwrapped = Verified("Qty", false);
  EXPECT_EQ(unwrapped->TokenClass, tcColumn);
  // Below a comparison nothing is wrapped.
  TTree compared = Verified("Active = Qty");
  // Active is Boolean yet stays a bare column, because the comparison around it already yields a
  // truth value.
  EXPECT_EQ(compared->Left->TokenClass, tcColumn);
}

TEST(Verifier, RewritesKeepParentLinksRight) {
  // Verified() checks every link; these texts make every kind of rewrite and appended node.
  for (const char* text : {"NOT (Qty AND (Active OR IF(Active THEN Qty ELSE Small)))",
                           "NULLIF(Qty, 0) = 1 AND CASE Qty WHEN 1 THEN Active WHEN 2 THEN TRUE END",
                           "COALESCE(Active, TRUE) AND CAST(Qty AS BOOLEAN) AND LTRIM(Name) LIKE 'a%'"}) {
    TTree tree = Verified(text);
    // The roots are NOT and AND, so the wrap acts on their operands further down and not on the
    // root.
    EXPECT_EQ(tree->DataType, fdBoolean) << text;
  }
}

// Verifying adds a third argument to NULLIF, a two-byte Boolean node, behind the two that were
// written. The step has to be repeatable, since a tree may be verified more than once.
TEST(Verifier, NullIfGetsOneScratchNodeEvenWhenVerifiedAgain) {
  TTree tree = Verified("NULLIF(Qty, 0) = 1");
  TExpToken* nullIf = tree->Left;
  ASSERT_EQ(nullIf->Args.size(), 3u);
  EXPECT_EQ(nullIf->Args[2]->DataType, fdBoolean);
  EXPECT_EQ(nullIf->Args[2]->Size(), 2);
  // A fresh verifier has no memory of the first pass, so it can tell from the tree alone that the
  // node is already there.
  TExpressionVerifier verifier;
  verifier.SetColumnResolver(nullptr, test::ResolveOrdersColumn);
  verifier.Verify(tree.get(), true, true);
  // A fourth argument here would mean that the node had been appended again.
  EXPECT_EQ(nullIf->Args.size(), 3u);
  ExpectParentsRight(tree.get());
}

TEST(Verifier, DeepTreesAreRefusedWithAnEngineError) {
  // Builds a tree of exactly `depth` nodes: one Boolean constant below depth - 1 NOT operators.
  // The parser is bypassed, so the parser cannot refuse the depth before the verifier sees it.
  auto chain = [](int depth) {
    auto* tree = new TExpToken;
    tree->TokenClass = tcConstant;
    tree->DataType = fdBoolean;
    tree->SetSize(2);
    for (int i = 1; i < depth; ++i) {
      auto* node = new TExpToken;
      node->TokenClass = tcUnaryOperator;
      node->Code = ecNot;
      node->Text = "NOT";
      node->Left = tree;
      tree = node;
    }
    return TTree(tree);
  };
  TExpressionVerifier verifier;
  verifier.ErrorCode = 10051;
  verifier.TableName = "Orders";
  verifier.Context = "filter expression";
  // One node more than the constant still passes, because the constant counts the levels below the
  // root.
  TTree fits = chain(kMaxExpressionDepth + 1);
  EXPECT_NO_THROW(verifier.Verify(fits.get(), false, true));
  // At this depth the refusal has to come while descending; going down the whole chain first could
  // exhaust the stack.
  TTree deep = chain(100000);
  try {
    verifier.Verify(deep.get(), false, true);
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorMessage, "Expression nested too deeply in filter expression");
  }
}

// Tries 4 classes times 256 codes, 1024 bare nodes without operands or arguments, so each check
// has to cope with missing children. A node may pass or raise the engine error; an exception of
// another type fails the test.
TEST(Verifier, MalformedTreesGiveErrorsNotCrashes) {
  TExpressionVerifier verifier;
  verifier.ErrorCode = 10051;
  verifier.Context = "filter expression";
  const TExpTokenClass classes[] = {tcUnaryOperator, tcBinaryOperator, tcExtendedOperator, tcFunction};
  for (TExpTokenClass tokenClass : classes) {
    for (int code = 0; code < 256; ++code) {
      TTree node(new TExpToken);
      node->TokenClass = tokenClass;
      node->Code = static_cast<TExpTokenCode>(code);
      // The type and subtype vary with the code, so numbers are tried without regard to whether
      // they fit the operator or function.
      node->DataType = static_cast<TFieldDataType>(code % 40);
      node->SubType = static_cast<TFieldSubType>(code);
      try {
        // Even codes run with NULL allowed and odd codes without.
        verifier.Verify(node.get(), true, code % 2 == 0);
      } catch (const EVASKOREngineError& error) {
        EXPECT_EQ(error.ErrorCode, 10051);
      }
    }
  }
}

// Calls the two reporting paths directly, because the wording depends on the kinds asked for and
// not on a parsed text. The last kind is joined by ", or" even when there are just two.
TEST(Verifier, KindErrorsListTheKinds) {
  TExpressionVerifier verifier;
  verifier.ErrorCode = 10051;
  verifier.Context = "filter expression";
  TTree function(new TExpToken);
  function->TokenClass = tcFunction;
  function->Text = "UPPER";
  try {
    verifier.RequireColumnOrConstant(function.get());
    FAIL() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorMessage,
              "Expected column name, or constant value but instead found UPPER in filter "
              "expression");
  }
  try {
    // The kinds are bit flags combined with |, and the message names one for each bit set.
    verifier.ErrorExpectedKind(function.get(), nkUnaryOperator | nkBinaryOperator | nkFunction);
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorMessage,
              "Expected unary operator, binary operator, or function name but instead found "
              "UPPER in filter expression");
  }
}

// A host that records what it is asked for and hands out one stub table. The first three overrides
// do nothing and are there to complete the interface.
class SourceTableHost : public TExpressionSqlHost {
 public:
  TExpSubQuery* CreateSubQuery(void*, void*) override { return nullptr; }
  std::string ParseSubQuery(void*, void*, TExpressionParser&) override { return {}; }
  void AddParameter(TExpToken*) override {}
  TExpSourceTable* CreateSourceTable(void* query, const std::string& tableName) override {
    Query = query;
    Names.push_back(tableName);
    // The pointer leads into the host, so the host must outlive the use of the tree; the test
    // declares it first for that.
    return &Table;
  }
  void* Query = nullptr;
  std::vector<std::string> Names;
  test::TStubSourceTable Table;
};

TEST(Verifier, LastAutoIncGetsASourceTableOnlyFromTheSqlHost) {
  SourceTableHost host;
  TTree sql = Verified("LASTAUTOINC('Orders') = Qty", true, true, &host);
  // SourceTable is an untyped pointer, so the cast makes sure the address compared is the one of
  // the base class, which CreateSourceTable returned.
  EXPECT_EQ(sql->Left->SourceTable, static_cast<TExpSourceTable*>(&host.Table));
  // The host gets the name without its quotes, and gets it once.
  EXPECT_EQ(host.Names, std::vector<std::string>{"Orders"});
  TTree filter = Verified("IDENT_CURRENT('Orders') = Qty");
  // Without a host the function still verifies, and the source table stays null.
  EXPECT_EQ(filter->Left->SourceTable, nullptr);
}

TEST(Verifier, TreeTests) {
  // The wrap is off for these trees because it would put "=" at the root of TEXTSEARCH, and the
  // predicates look at the node they are given.
  TTree ofColumn = Verified("UPPER(Name)", false);
  TTree ofText = Verified("LOWER('x')", false);
  TTree search = Verified("TEXTSEARCH('w' IN Name)", false);
  EXPECT_TRUE(IsCaseFunction(ofColumn.get()));
  EXPECT_TRUE(IsCaseFunctionOfColumn(ofColumn.get()));
  EXPECT_TRUE(IsCaseFunction(ofText.get()));
  // The argument decides the difference: 'x' is a constant, so LOWER counts as a case function but
  // not as one of a column.
  EXPECT_FALSE(IsCaseFunctionOfColumn(ofText.get()));
  EXPECT_FALSE(IsCaseFunction(search.get()));
  EXPECT_TRUE(IsTextSearchFunction(search.get()));
  EXPECT_FALSE(IsTextSearchFunction(nullptr));
}

}  // namespace
}  // namespace vaskor
