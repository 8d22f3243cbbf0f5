// Preparation: trailing wildcards become partial compares, constants fold into a column's type
// only when exact, and a prepared tree judges every record as its source does.
#include "engine/runtime/exprprepare.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/runtime/exptree.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

// The returned tree is a separate allocation that the TTree owns, while the source stays with the
// caller. Tests can therefore evaluate both side by side. With the default null record,
// preparation has to work without a current row.
TTree Prepared(TExpToken& source, bool caseInsensitive = false, bool noPartialCompare = false,
               TRecord* record = nullptr) {
  return TTree(PrepareExpression(source, record, ReadColumn, 0, caseInsensitive, noPartialCompare));
}

// Evaluate leaves its result in the root node, so the answer is read back from the tree itself as
// a 16-bit logical, where nonzero means true. Evaluating the same tree again overwrites the
// previous result.
bool Matches(TExpToken& tree, TRecord& record) {
  Evaluate(tree, &record);
  return ValueOf<int16_t>(tree) != 0;
}

// Builds a new node on each call, because a node belongs to the one tree it is placed in. The size
// of 21 is 20 characters plus one extra byte, as with the 6 given for 'smith' below.
TExpToken* Name() {
  return Col("Name", fdString, 21);
}

class PrepareTest : public ::testing::Test {
 protected:
  // Stores the name in the shared record before evaluating, so each call replaces the name set by
  // the one before it.
  bool MatchesName(TExpToken& tree, std::string_view name) {
    record.Set("Name", Str(name));
    return Matches(tree, record);
  }
  // GoogleTest constructs a new fixture for each test, so column values set in one test do not
  // reach another.
  TRecord record;
};

TEST_F(PrepareTest, TrailingAsteriskBecomesPartialCompare) {
  TTree source(Binary(ecEqual, Name(), Str("Smi*")));
  TTree tree = Prepared(*source);
  EXPECT_EQ(tree->TokenClass, tcCompareOperator);
  // The pattern has four characters and the asterisk is dropped, leaving the three of 'Smi' to
  // compare. A name shorter than that, such as 'Sm', cannot match, while 'Smi' itself does.
  EXPECT_EQ(tree->PartialLength, 3);
  EXPECT_TRUE(MatchesName(*tree, "Smith"));
  EXPECT_TRUE(MatchesName(*tree, "Smi"));
  EXPECT_FALSE(MatchesName(*tree, "Smyth"));
  EXPECT_FALSE(MatchesName(*tree, "Sm"));
  // The source keeps its shape and its pattern.
  EXPECT_EQ(source->TokenClass, tcBinaryOperator);
  EXPECT_EQ(TextOf(*source->Right), "Smi*");
}

TEST_F(PrepareTest, NoPartialCompareTakesTheAsteriskLiterally) {
  TTree source(Binary(ecEqual, Name(), Str("Smi*")));
  // With the last flag set the asterisk is an ordinary character, so only a name that really ends
  // in one is equal.
  TTree tree = Prepared(*source, false, true);
  EXPECT_EQ(tree->PartialLength, 0);
  EXPECT_FALSE(MatchesName(*tree, "Smith"));
  EXPECT_TRUE(MatchesName(*tree, "Smi*"));
}

TEST_F(PrepareTest, LoneWildcardsBecomeConstantTruth) {
  TTree all(Binary(ecEqual, Name(), Str("*")));
  TTree matchAll = Prepared(*all);
  EXPECT_EQ(matchAll->TokenClass, tcBinaryOperator);
  // The column is gone from the condition, which is why even an empty name passes: nothing in the
  // prepared tree reads the record any more.
  EXPECT_EQ(matchAll->Left->TokenClass, tcConstant);
  EXPECT_TRUE(MatchesName(*matchAll, ""));  // a NULL name too
  // A doubled asterisk counts as one wildcard, so this pattern also covers every name. Under
  // ecNotEqual that turns into constant falsehood.
  TTree none(Binary(ecNotEqual, Name(), Str("**")));
  TTree matchNone = Prepared(*none);
  EXPECT_FALSE(MatchesName(*matchNone, "x"));
  TTree likeAll(Extended(ecLike, {Name(), Str("%")}));
  TTree likeAllPrepared = Prepared(*likeAll);
  EXPECT_TRUE(MatchesName(*likeAllPrepared, ""));
}

TEST_F(PrepareTest, CaseInsensitiveFlagTurnsEqualityIntoWholeCompare) {
  TTree equal(Binary(ecEqual, Name(), Str("smith")));
  TTree tree = Prepared(*equal, true);
  EXPECT_EQ(tree->TokenClass, tcCompareOperator);
  EXPECT_TRUE(tree->CaseInsensitive);
  // A partial length of zero means the whole strings are compared, so a compare operator does not
  // by itself imply a prefix match.
  EXPECT_EQ(tree->PartialLength, 0);
  // Only equality is rewritten by the flag. An ordering such as greater keeps its operator class
  // and its case-sensitive comparison.
  TTree greater(Binary(ecGreater, Name(), Str("smith")));
  TTree ordered = Prepared(*greater, true);
  EXPECT_EQ(ordered->TokenClass, tcBinaryOperator);
  EXPECT_FALSE(ordered->CaseInsensitive);
}

TEST_F(PrepareTest, UpperOnBothSidesMarksCaseInsensitive) {
  TTree source(
      Binary(ecEqual, Fn(ecUpper, {Name()}, fdString, 21), Fn(ecUpper, {Str("smith")}, fdString, 6)));
  TTree tree = Prepared(*source);
  EXPECT_TRUE(tree->CaseInsensitive);
  EXPECT_EQ(tree->Right->TokenClass, tcConstant);
  // The constant side is evaluated during preparation, so 'smith' is already upper case here. The
  // flag then lets the stored 'Smith' match it.
  EXPECT_EQ(TextOf(*tree->Right), "SMITH");
  EXPECT_TRUE(MatchesName(*tree, "Smith"));
  // For IN, the column and the list items must all be wrapped in the same function. LOWER
  // throughout sets the flag; LOWER on the column with UPPER on an item, as in the mixed list
  // below, does not.
  TTree list(Extended(ecIn, {Fn(ecLower, {Name()}, fdString, 21), Fn(ecLower, {Str("A")}, fdString, 2),
                             Fn(ecLower, {Str("B")}, fdString, 2)}));
  EXPECT_TRUE(Prepared(*list)->CaseInsensitive);
  TTree mixed(Extended(ecIn, {Fn(ecLower, {Name()}, fdString, 21), Fn(ecUpper, {Str("A")}, fdString, 2)}));
  EXPECT_FALSE(Prepared(*mixed)->CaseInsensitive);
}

// One LIKE or NOT LIKE pattern and what preparation should make of it. The prefix is the expected
// text after escapes are removed, and it is checked only when partial is true.
struct LikePatternCase {
  const char* name;
  std::string pattern;
  std::string escape;  // empty: none
  TExpTokenCode code;
  bool partial;
  std::string prefix;
};

class PrepareLikeTest : public PrepareTest, public ::testing::WithParamInterface<LikePatternCase> {};

TEST_P(PrepareLikeTest, BecomesPartialOnlyForAPlainPrefix) {
  const LikePatternCase& c = GetParam();
  std::vector<TExpToken*> args{Name(), Str(c.pattern)};
  // The escape is an optional third argument, so without one the node has just two arguments and
  // no empty string in third place.
  if (!c.escape.empty()) args.push_back(Str(c.escape));
  TTree source(Extended(c.code, args));
  TTree tree = Prepared(*source);
  EXPECT_EQ(tree->TokenClass == tcCompareOperator, c.partial);
  // A pattern that stays a LIKE has no prefix to check, so the remaining expectations apply only
  // to rewritten nodes.
  if (!c.partial) return;
  EXPECT_EQ(tree->Code, c.code == ecLike ? ecEqual : ecNotEqual);
  // The rewritten node is binary: its operands sit in Left and Right, and nothing may remain in
  // the argument list.
  EXPECT_TRUE(tree->Args.empty());
  EXPECT_EQ(TextOf(*tree->Right), c.prefix);
  // The length counts the prefix after unescaping. With a backslash as escape, a\%b% becomes a%b
  // and compares 3 characters, not 4.
  EXPECT_EQ(tree->PartialLength, static_cast<int32_t>(c.prefix.size()));
}

// The name of each case becomes part of the test name, so names must be unique and alphanumeric.
// In ab\% the only percent is escaped, leaving no wildcard to drop, whereas a!!b% has an escaped
// escape and a real wildcard, giving a!b.
INSTANTIATE_TEST_SUITE_P(
    Patterns, PrepareLikeTest,
    ::testing::Values(LikePatternCase{"Prefix", "ab%", "", ecLike, true, "ab"},
                      LikePatternCase{"DoubledPercent", "ab%%", "", ecNotLike, true, "ab"},
                      LikePatternCase{"EscapedPercentInPrefix", "a\\%b%", "\\", ecLike, true, "a%b"},
                      LikePatternCase{"Underscore", "a_%", "", ecLike, false, ""},
                      LikePatternCase{"LeadingPercent", "%ab", "", ecLike, false, ""},
                      LikePatternCase{"InnerPercent", "a%b%", "", ecLike, false, ""},
                      LikePatternCase{"EscapedLastPercent", "ab\\%", "\\", ecLike, false, ""},
                      LikePatternCase{"EscapedLetterInPrefix", "k!i%", "!", ecLike, true, "ki"},
                      LikePatternCase{"EscapedEscapeInPrefix", "a!!b%", "!", ecNotLike, true, "a!b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrepareTest, PartialLikeMatchesAsLike) {
  struct Case {
    TExpTokenCode Code;
    std::string Pattern;
    std::string Escape;
  };
  // With ! as escape, S!!m% yields the prefix S!m and accepts 'S!mith', while !S!m!%% yields Sm%
  // and rejects 'Sm%ith' under NOT LIKE. The names below include both, so a mistake in unescaping
  // shows.
  const std::vector<Case> cases = {
      {ecNotLike, "Sm%", ""}, {ecLike, "S!m%", "!"}, {ecLike, "S!!m%", "!"}, {ecNotLike, "!S!m!%%", "!"}};
  for (const Case& c : cases) {
    std::vector<TExpToken*> args{Name(), Str(c.Pattern)};
    if (!c.Escape.empty()) args.push_back(Str(c.Escape));
    TTree source(Extended(c.Code, args));
    TTree tree = Prepared(*source);
    // Without this check a pattern left as a LIKE would pass the loop below trivially, since both
    // trees would then run the same operator.
    ASSERT_EQ(tree->TokenClass, tcCompareOperator) << c.Pattern;
    for (const char* name : {"Smith", "Sm", "S", "Jones", "S!mith", "Sm%ith", ""}) {
      SCOPED_TRACE(c.Pattern + " " + name);
      // The unprepared tree supplies the expected answer, so the rewrite is held to whatever the
      // LIKE evaluation decides for that name.
      EXPECT_EQ(MatchesName(*tree, name), MatchesName(*source, name));
    }
  }
}

// The third argument is the escape character, with 0 for none. The answer is true only if no
// unescaped wildcard stands before the trailing ones: a*b* fails because of its first asterisk,
// and \% because its percent is escaped.
TEST(WildcardTest, FollowsTheEscapeAndDoublingRules) {
  EXPECT_TRUE(HasTrailingWildcard("ab*", '*', 0));
  EXPECT_TRUE(HasTrailingWildcard("ab**", '*', 0));
  EXPECT_TRUE(HasTrailingWildcard("*", '*', 0));
  EXPECT_FALSE(HasTrailingWildcard("a*b*", '*', 0));
  EXPECT_FALSE(HasTrailingWildcard("", '*', 0));
  EXPECT_TRUE(HasTrailingWildcard("ab%%", '%', 0));
  EXPECT_TRUE(HasTrailingWildcard("a\\%b%", '%', '\\'));
  EXPECT_FALSE(HasTrailingWildcard("\\%", '%', '\\'));
}

// ---- Folding

TEST_F(PrepareTest, FoldsExactConstantsIntoTheColumnType) {
  TTree source(Binary(ecEqual, Col("Amount", fdInteger, 4), Float(5.0)));
  TTree tree = Prepared(*source);
  EXPECT_EQ(tree->Right->DataType, fdInteger);
  EXPECT_EQ(ValueOf<int32_t>(*tree->Right), 5);
  // Folding happens in two steps: the negation of the small integer 5 is evaluated to -5, and that
  // constant is then converted to the column's integer type.
  TTree negative(Binary(ecEqual, Col("Amount", fdInteger, 4), Unary(ecNegate, Small(5), fdSmallInt, 2)));
  TTree folded = Prepared(*negative);
  EXPECT_EQ(folded->Right->DataType, fdInteger);
  EXPECT_EQ(ValueOf<int32_t>(*folded->Right), -5);
  TTree money(Binary(ecEqual, Col("Price", fdBCD, 34), Float(1.2345)));
  // The scale must be set before preparing, because it decides whether the constant fits exactly.
  // Four decimals hold 1.2345 without loss.
  money->Left->Scale = 4;
  EXPECT_EQ(Prepared(*money)->Right->DataType, fdBCD);
}

TEST_F(PrepareTest, KeepsInexactConstantsInTheirOwnType) {
  // Truncating 5.7 to 5 would make rows holding 5 compare equal, so the constant keeps its float
  // type.
  TTree fraction(Binary(ecEqual, Col("Amount", fdInteger, 4), Float(5.7)));
  EXPECT_EQ(Prepared(*fraction)->Right->DataType, fdFloat);
  // 70000 exceeds the small integer maximum of 32767. Cut to 16 bits it would become 4464, and a
  // row holding 5000 would wrongly fail the less-than.
  TTree beyond(Binary(ecLess, Col("Small", fdSmallInt, 2), Int(70000)));
  EXPECT_EQ(Prepared(*beyond)->Right->DataType, fdInteger);
}

TEST_F(PrepareTest, DateComparedWithTimestampTakesTheDay) {
  TTree source(Binary(ecEqual, Col("Day", fdDate, 4), Fn(ecCurrentTimestamp, {}, fdTimeStamp, 8)));
  TTree tree = Prepared(*source);
  ASSERT_EQ(tree->Right->TokenClass, tcConstant);
  EXPECT_EQ(tree->Right->DataType, fdDate);
  EXPECT_EQ(tree->Right->Size(), 4);
  // The record takes its day from the folded constant instead of reading the clock again, so the
  // match holds even if midnight passes during the test.
  record.Set("Day", Typed(fdDate, ValueOf<int32_t>(*tree->Right)));
  EXPECT_TRUE(Matches(*tree, record));
}

TEST_F(PrepareTest, NullConstantTakesTheModelType) {
  // The constant starts without a usable type. It takes the column's integer type, and its null
  // flag must survive the conversion.
  TTree source(Binary(ecEqual, Col("Amount", fdInteger, 4), Null(fdNone, 1)));
  TTree tree = Prepared(*source);
  EXPECT_EQ(tree->Right->DataType, fdInteger);
  EXPECT_TRUE(tree->Right->IsNull);
}

TEST_F(PrepareTest, FoldsConstantSubtreesEverywhere) {
  // Folding works from the inside out: 2 + 3 becomes 5, and its negation leaves a single constant
  // of -5.
  TTree negation(Unary(ecNegate, Binary(ecAdd, Int(2), Int(3), fdInteger, 4), fdInteger, 4));
  TTree folded = Prepared(*negation);
  EXPECT_EQ(folded->TokenClass, tcConstant);
  EXPECT_EQ(ValueOf<int32_t>(*folded), -5);
  TTree call(Fn(ecSubstring, {Name(), Binary(ecAdd, Int(1), Int(1), fdInteger, 4), Int(2)}, fdString, 3));
  TTree prepared = Prepared(*call);
  ASSERT_EQ(prepared->Args.size(), 3u);
  EXPECT_EQ(prepared->Args[1]->TokenClass, tcConstant);
  // The arguments of the prepared call must point to the new call as parent, not to the source
  // tree, which has its own lifetime.
  EXPECT_EQ(prepared->Args[0]->Parent, prepared.get());
  record.Set("Name", Str("Smith"));
  Evaluate(*prepared, &record);
  EXPECT_EQ(TextOf(*prepared), "mi");
}

TEST_F(PrepareTest, CaseListsKeepTheirEntries) {
  // CASE WHEN 1 = 2 THEN 'a' WHEN Name = 'Smith' THEN Name END: the lists are prepared entry by
  // entry, never folded into one constant.
  TExpToken* conditions =
      Fn(ecCaseWhenList, {Binary(ecEqual, Int(1), Int(2)), Binary(ecEqual, Name(), Str("Smith"))}, fdNone, 1);
  TExpToken* values = Fn(ecCaseThenList, {Str("a"), Name(), Null(fdString, 1)}, fdNone, 1);
  TTree source(Fn(ecCase, {conditions, values}, fdString, 21));
  TTree tree = Prepared(*source);
  ASSERT_EQ(tree->Args[0]->Code, ecCaseWhenList);
  // The first condition folds to a constant but keeps its place. WHEN and THEN entries pair by
  // position, with the extra third value serving as ELSE, so dropping an entry would shift the
  // results.
  EXPECT_EQ(tree->Args[0]->Args.size(), 2u);
  EXPECT_EQ(tree->Args[0]->Args[0]->TokenClass, tcConstant);
  record.Set("Name", Str("Smith"));
  Evaluate(*tree, &record);
  EXPECT_EQ(TextOf(*tree), "Smith");
  TTree constantCase(
      Fn(ecCase, {Fn(ecCaseWhenList, {Bool(true)}, fdNone, 1), Fn(ecCaseThenList, {Str("b")}, fdNone, 1)},
         fdString, 2));
  TTree constantPrepared = Prepared(*constantCase);
  Evaluate(*constantPrepared);
  EXPECT_EQ(TextOf(*constantPrepared), "b");
}

TEST(PrepareNodeTest, ReservedAndUnclassifiedNodesGiveNothing) {
  // Nodes of these classes yield null instead of a copy, so a caller has to check the result
  // before using it.
  TTree reserved(Node(tcReserved, ecNone, fdNone, 1));
  EXPECT_EQ(PrepareExpression(*reserved, nullptr, nullptr, 0, false, false), nullptr);
  TTree bare(Node(tcNone, ecNone, fdNone, 1));
  EXPECT_EQ(PrepareExpression(*bare, nullptr, nullptr, 0, false, false), nullptr);
}

// Every compare of an integer or small integer column with a constant of another type judges
// every record as the unprepared tree does.
TEST(PrepareEquivalenceTest, FoldingNeverChangesAnOutcome) {
  // The entries are factories because every tree needs a node of its own. They mix fractions,
  // exact values and out-of-range ones; 40000, for example, fits an integer column but not a small
  // integer one.
  const std::vector<std::function<TExpToken*()>> constants = {[] { return Float(5.7); },
                                                              [] { return Float(-5.7); },
                                                              [] { return Float(5.0); },
                                                              [] { return Int(70000); },
                                                              [] { return Int(-70000); },
                                                              [] { return Float(1e20); },
                                                              [] { return Large(int64_t{1} << 40); },
                                                              [] { return Bcd("5.5", 1); },
                                                              [] { return Word(40000); }};
  const TExpTokenCode codes[] = {ecEqual, ecNotEqual, ecLess, ecLessOrEqual, ecGreater, ecGreaterOrEqual};
  const std::vector<std::function<TExpToken*()>> values = {
      [] { return Int(5); },
      [] { return Int(6); },
      [] { return Int(-5); },
      [] { return Int(-6); },
      [] { return Int(std::numeric_limits<int32_t>::max()); },
      [] { return Small(32767); },
      [] { return Small(-32768); },
      [] { return Small(5); }};
  for (size_t k = 0; k < constants.size(); ++k) {
    for (TExpTokenCode code : codes) {
      for (TFieldDataType type : {fdInteger, fdSmallInt}) {
        TTree source(Binary(code, Col("Field", type, type == fdInteger ? 4 : 2), constants[k]()));
        TTree prepared = Prepared(*source);
        for (const auto& value : values) {
          TRecord record;
          TExpToken* v = value();
          // Only values of the column's own type are stored. A skipped value is never handed to a
          // record, so it has to be deleted here.
          if (v->DataType != type) {
            delete v;
            continue;
          }
          record.Set("Field", v);
          SCOPED_TRACE(::testing::Message() << "constant " << k << " code " << int(code) << " value "
                                            << Render(*record.Values["Field"]));
          // A field of 5 is less than 5.7, but would not be less than a constant truncated to 5.
          // Comparing both trees over all six operators exposes that kind of shift.
          EXPECT_EQ(Matches(*prepared, record), Matches(*source, record));
        }
      }
    }
  }
}

TEST(PrepareEquivalenceTest, BetweenWithFractionsKeepsItsRange) {
  TTree source(Extended(ecBetween, {Col("Field", fdInteger, 4), Float(1.5), Float(3.5)}));
  TTree prepared = Prepared(*source);
  for (int32_t v : {1, 2, 3, 4}) {
    TRecord record;
    record.Set("Field", Int(v));
    // Only 2 and 3 lie between 1.5 and 3.5. Truncating the bounds to 1 and 3 would admit 1, and
    // rounding them up to 2 and 4 would admit 4.
    EXPECT_EQ(Matches(*prepared, record), v == 2 || v == 3) << v;
  }
}

}  // namespace
}  // namespace vaskor::exprnodes
