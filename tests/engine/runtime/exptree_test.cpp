// Whole-tree operations: the predicates' walking rules, deep copy and comparison, the placing of
// errors on the last leaf, and the rearrangements the optimizer makes, including on trees far
// deeper than any call stack would allow.
#include "engine/runtime/exptree.h"
#include "tests/engine/runtime/exprnodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vaskor {
namespace {

using exprnodes::TTree;

// The node comes from plain new and belongs to nobody yet, so each test hands its finished root to
// a TTree. Neither this helper nor the ones below set Parent; a test that depends on parent links
// assigns them by hand.
TExpToken* Token(TExpTokenClass tokenClass, TExpTokenCode code, std::vector<TExpToken*> args = {}) {
  auto* node = new TExpToken;
  node->TokenClass = tokenClass;
  node->Code = code;
  node->Args = std::move(args);
  return node;
}
// Text and ColumnName get the same name. Line and column default to zero because the position
// matters to few tests, mainly those of LastPositionedLeaf.
TExpToken* ColAt(const std::string& name, int line = 0, int column = 0) {
  TExpToken* node = Token(tcColumn, ecNone);
  node->Text = node->ColumnName = name;
  node->Line = line;
  node->Column = column;
  return node;
}
TExpToken* IntAt(int32_t value, int line = 0, int column = 0) {
  TExpToken* node = Token(tcConstant, ecNone);
  node->DataType = fdInteger;
  // The size says how many bytes of the value buffer are the constant's own. It is separate from
  // the capacity: a later test grows the buffer to 3000 bytes and still expects a size of 4.
  node->SetSize(4);
  std::memcpy(node->Value(), &value, 4);
  node->Line = line;
  node->Column = column;
  return node;
}
// The eight-byte counterpart of IntAt, needed to show that 1 and 1.0 are different constants to
// ExpressionsEqual.
TExpToken* Flt(double value) {
  TExpToken* node = Token(tcConstant, ecNone);
  node->DataType = fdFloat;
  node->SetSize(8);
  std::memcpy(node->Value(), &value, 8);
  return node;
}
// Either operand may be null, which the tests use for incomplete expressions. The last parameter
// lets the same shape be built as a tcCompareOperator, which ContainsAggregate treats differently
// from a binary operator.
TExpToken* Bin(TExpTokenCode code, TExpToken* left, TExpToken* right,
               TExpTokenClass tokenClass = tcBinaryOperator) {
  TExpToken* node = Token(tokenClass, code);
  node->Left = left;
  node->Right = right;
  return node;
}
// The operand goes into Left, so a walk meets a unary node as a binary one without a right side.
TExpToken* Un(TExpTokenCode code, TExpToken* operand) {
  TExpToken* node = Token(tcUnaryOperator, code);
  node->Left = operand;
  return node;
}
// Operands of a function go into Args and not into Left and Right, so a walk reaches them only by
// going through the argument list.
TExpToken* Fn(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Token(tcFunction, code, std::move(args));
}
// Same layout as Fn under the extended operator class; the tests build their IN lists with it.
TExpToken* Ext(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Token(tcExtendedOperator, code, std::move(args));
}

// A chain of `depth` negations over a column: deep enough to overflow any recursive walk.
TExpToken* DeepChain(int depth) {
  TExpToken* tree = ColAt("a");
  // Each round puts a new node on top of the old root, so building needs no recursion and the
  // column ends up at the very bottom, under `depth` negations.
  for (int i = 0; i < depth; ++i) tree = Un(ecNegate, tree);
  return tree;
}

// Build is a function and not a finished tree, so a tree is allocated only when its case runs and
// the test that runs it can own and free it.
struct TPredicateCase {
  const char* Name;
  std::function<TExpToken*()> Build;
  // The order matters, since the cases fill these by position: it is also the order of the
  // expectations in the test body.
  bool Not, Column, ColumnOutsideAggregate, Constant, TextSearch, Aggregate;
};

class PredicateTest : public testing::TestWithParam<TPredicateCase> {};

// Every case is put to all six predicates, so it pins down what a predicate must not report as
// well as what it must.
TEST_P(PredicateTest, FollowsEachPredicatesWalk) {
  const TPredicateCase& c = GetParam();
  TTree tree(c.Build());
  EXPECT_EQ(ContainsNot(tree.get()), c.Not);
  EXPECT_EQ(ContainsColumn(tree.get()), c.Column);
  EXPECT_EQ(ContainsColumnOutsideAggregate(tree.get()), c.ColumnOutsideAggregate);
  EXPECT_EQ(ContainsConstant(tree.get()), c.Constant);
  EXPECT_EQ(ContainsTextSearch(tree.get()), c.TextSearch);
  EXPECT_EQ(ContainsAggregate(tree.get()), c.Aggregate);
}

// SUM(a) > 3 shows how to read a row: there is a column (true), but none outside the aggregate
// (false), a constant (true) and an aggregate (true). COUNT(a) = 1 as a tcCompareOperator differs
// in the last flag only: its aggregate goes unreported, though the column still counts as being
// inside one.
INSTANTIATE_TEST_SUITE_P(
    Trees, PredicateTest,
    testing::Values(
        TPredicateCase{"Empty", [] { return nullptr; }, false, false, false, false, false, false},
        TPredicateCase{"NotOverComparison", [] { return Un(ecNot, Bin(ecEqual, ColAt("a"), IntAt(1))); },
                       true, true, true, true, false, false},
        // A negation is searched for columns but not for a NOT below it.
        TPredicateCase{"NotBelowNegation", [] { return Un(ecNegate, Un(ecNot, ColAt("a"))); }, false, true,
                       true, false, false, false},
        TPredicateCase{"ColumnOnlyInsideSum",
                       [] { return Bin(ecGreater, Fn(ecSum, {ColAt("a")}), IntAt(3)); }, false, true, false,
                       true, false, true},
        TPredicateCase{"ColumnInsideListAndOutside",
                       [] { return Bin(ecAdd, Fn(ecList, {ColAt("a")}), ColAt("b")); }, false, true, true,
                       false, false, true},
        TPredicateCase{"AggregateUnderPartialCompareIsNotSeen",
                       [] { return Bin(ecEqual, Fn(ecCount, {ColAt("a")}), IntAt(1), tcCompareOperator); },
                       false, true, false, true, false, false},
        TPredicateCase{"TextSearchInsideInList",
                       [] {
                         // The text search is an argument of an argument, so finding it takes a
                         // walk through the operator's list. Its own columns are ordinary columns
                         // to the column predicates.
                         return Ext(ecIn, {ColAt("a"), Fn(ecTextSearch, {ColAt("w"), ColAt("b")})});
                       },
                       false, true, true, false, true, false},
        TPredicateCase{"NullArgumentEntriesArePassedOver",
                       [] {
                         // One null stands before the constant and one after it, so the walk must
                         // step over the first to find the constant and over the last to finish
                         // the column search.
                         return Fn(ecCoalesce, {nullptr, IntAt(2), nullptr});
                       },
                       false, false, false, true, false, false},
        TPredicateCase{"OperandsOfConstantsAreNotSearched",
                       [] {
                         TExpToken* constant = IntAt(1);
                         // A constant normally has no operands. Planting a column here makes
                         // ContainsColumn return true if the walk ever looks below a constant; the
                         // case expects false.
                         constant->Left = ColAt("hidden");
                         return constant;
                       },
                       false, false, false, true, false, false}),
    [](const testing::TestParamInfo<TPredicateCase>& info) { return info.param.Name; });

TEST(ExpTree, PredicatesAndFreeingSurviveVeryDeepTrees) {
  // With 200000 levels, one stack frame per level would exhaust a usual call stack. The
  // destructors of both TTree objects at the end of the test are part of what is tested.
  TTree tree(DeepChain(200000));
  EXPECT_TRUE(ContainsColumn(tree.get()));
  EXPECT_FALSE(ContainsNot(tree.get()));
  // The only column lies at the bottom, so the search has to go down through every level before it
  // can answer.
  EXPECT_EQ(FirstColumnReference(tree.get())->ColumnName, "a");
  EXPECT_EQ(LastPositionedLeaf(tree.get())->ColumnName, "a");
  TTree copy(CopyExpression(tree.get()));
  EXPECT_TRUE(ExpressionsEqual(tree.get(), copy.get()));
}

// Forty arguments, each an addition of two constants, and only the last argument's right operand a
// column: every walk holds far more pending nodes at once than a small tree does.
TEST(ExpTree, WalksOverWideTreesKeepTheirOrder) {
  std::vector<TExpToken*> args;
  // Argument 5 is 5 + -5 and argument 39 is 39 + last. The left constants all differ, so a copy
  // that puts arguments in the wrong order is caught by the check of the values below.
  for (int i = 0; i < 40; ++i) args.push_back(Bin(ecAdd, IntAt(i), i == 39 ? ColAt("last") : IntAt(-i)));
  TTree tree(Fn(ecCoalesce, std::move(args)));
  EXPECT_TRUE(ContainsColumn(tree.get()));
  EXPECT_FALSE(ContainsNot(tree.get()));
  EXPECT_EQ(FirstColumnReference(tree.get())->ColumnName, "last");
  TTree copy(CopyExpression(tree.get()));
  // This has to stop the test on failure, because the loop below indexes forty entries.
  ASSERT_EQ(copy->Args.size(), 40u);
  EXPECT_TRUE(ExpressionsEqual(tree.get(), copy.get()));
  for (int i = 0; i < 40; ++i) {
    // The source arguments never had a parent link, and the copy does not invent one.
    EXPECT_EQ(copy->Args[i]->Parent, nullptr) << i;
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(copy->Args[i]->Left->Value()), i) << i;
  }
  // Argument 20 held -20 on its right and now holds 7. One changed constant in the middle of the
  // list must be enough to make the trees unequal.
  std::memcpy(copy->Args[20]->Right->Value(), "\x07\0\0\0", 4);
  EXPECT_FALSE(ExpressionsEqual(tree.get(), copy.get()));
}

TEST(ExpTree, CopiedNodesCarryTheirWholeValueBuffer) {
  TTree tree(Bin(ecEqual, ColAt("a"), IntAt(5)));
  // The reference is to the node and not to its buffer, so it stays good when SetCapacity changes
  // the buffer; Value() is asked for again afterwards.
  TExpToken& constant = *tree->Right;
  // Bytes past the value's size, and a buffer grown past the minimum, are the node's as Assign copies them.
  constant.SetCapacity(3000);
  // The first 4 bytes keep the integer 5, and the other 2996 fill the buffer up to its 3000 bytes
  // with a pattern that a copy of the value alone would lack.
  std::memset(constant.Value() + 4, 0xAB, 2996);
  TTree copy(CopyExpression(tree.get()));
  // A smaller buffer must end the test here, since the comparison below reads 3000 bytes from the
  // copy.
  ASSERT_EQ(copy->Right->Capacity(), 3000);
  EXPECT_EQ(copy->Right->Size(), 4);
  EXPECT_EQ(std::memcmp(copy->Right->Value(), constant.Value(), 3000), 0);
  EXPECT_EQ(copy->Left->Capacity(), TExpToken::kMinCapacity);
  EXPECT_EQ(std::memcmp(copy->Left->Value(), tree->Left->Value(), TExpToken::kMinCapacity), 0);
}

TEST(ExpTree, CopyIsDeepAndLinksParentsWithinTheCopy) {
  // This node plays the rest of a larger tree: the copy is taken of its left operand, not of a
  // root.
  TExpToken* outside = Token(tcBinaryOperator, ecAnd);
  TExpToken* comparison = Bin(ecLess, ColAt("a"), Ext(ecIn, {IntAt(1), nullptr, IntAt(3)}));
  comparison->Parent = outside;
  comparison->Left->Parent = comparison;
  comparison->Right->Parent = comparison;
  comparison->Right->Args[0]->Parent = comparison->Right;
  // A stale link is not carried into the copy.
  comparison->Right->Args[2]->Parent = outside;
  comparison->Left->Line = 4;
  // Hanging the comparison here lets one owner free both. The copy has its own owner, so a node
  // shared between the two would be freed twice.
  outside->Left = comparison;
  TTree owner(outside);

  TTree copy(CopyExpression(comparison));
  ASSERT_NE(copy.get(), comparison);
  EXPECT_TRUE(ExpressionsEqual(copy.get(), comparison));
  // The copied root keeps the source root's parent, yet outside->Left still points to the
  // original. Whoever puts the copy in place has to set that operand too.
  EXPECT_EQ(copy->Parent, outside);
  EXPECT_NE(copy->Left, comparison->Left);
  EXPECT_EQ(copy->Left->Parent, copy.get());
  EXPECT_EQ(copy->Left->Line, 0);
  ASSERT_EQ(copy->Right->Args.size(), 3u);
  EXPECT_EQ(copy->Right->Args[0]->Parent, copy->Right);
  // A null entry keeps its place, so the arguments after it keep their indexes.
  EXPECT_EQ(copy->Right->Args[1], nullptr);
  EXPECT_EQ(copy->Right->Args[2]->Parent, nullptr);
  EXPECT_EQ(CopyExpression(nullptr), nullptr);
}

struct TEqualCase {
  const char* Name;
  std::function<TExpToken*()> A, B;
  bool Equal;
};

class EqualTest : public testing::TestWithParam<TEqualCase> {};

// Each pair is compared both ways round. A walk led by one tree alone could overlook an operand or
// argument that only the other tree has, as in the cases with a missing operand or a longer list.
TEST_P(EqualTest, ComparesShapeAndNodes) {
  TTree a(GetParam().A());
  TTree b(GetParam().B());
  EXPECT_EQ(ExpressionsEqual(a.get(), b.get()), GetParam().Equal);
  EXPECT_EQ(ExpressionsEqual(b.get(), a.get()), GetParam().Equal);
}

// The columns a and A are equal, while the integer 1 and the float 1.0 are not: names ignore case,
// but constants must agree in type as well as value.
INSTANTIATE_TEST_SUITE_P(
    Pairs, EqualTest,
    testing::Values(TEqualCase{"BothEmpty", [] { return nullptr; }, [] { return nullptr; }, true},
                    TEqualCase{"OneEmpty", [] { return nullptr; }, [] { return IntAt(1); }, false},
                    TEqualCase{"ColumnNameCase", [] { return Bin(ecEqual, ColAt("a"), IntAt(1)); },
                               [] { return Bin(ecEqual, ColAt("A"), IntAt(1)); }, true},
                    TEqualCase{"ConstantTypes", [] { return Bin(ecEqual, ColAt("a"), IntAt(1)); },
                               [] { return Bin(ecEqual, ColAt("a"), Flt(1.0)); }, false},
                    TEqualCase{"ConstantValues", [] { return IntAt(1); }, [] { return IntAt(2); }, false},
                    TEqualCase{"MissingRightOperand", [] { return Bin(ecEqual, ColAt("a"), IntAt(1)); },
                               [] { return Bin(ecEqual, ColAt("a"), nullptr); }, false},
                    TEqualCase{"ArgumentCount", [] { return Fn(ecCoalesce, {IntAt(1)}); },
                               [] {
                                 // The additional argument repeats the first one, so only the
                                 // count can tell the lists apart.
                                 return Fn(ecCoalesce, {IntAt(1), IntAt(1)});
                               },
                               false},
                    TEqualCase{"NullEntryOnlyMatchesNull", [] { return Fn(ecCoalesce, {nullptr}); },
                               [] { return Fn(ecCoalesce, {IntAt(1)}); }, false},
                    TEqualCase{"DeepDifference",
                               [] { return Un(ecNot, Fn(ecUpper, {Fn(ecLower, {ColAt("a")})})); },
                               [] { return Un(ecNot, Fn(ecUpper, {Fn(ecLower, {ColAt("b")})})); }, false}),
    [](const testing::TestParamInfo<TEqualCase>& info) { return info.param.Name; });

TEST(ExpTree, FirstColumnReferenceIsDepthFirstFromTheLeft) {
  // In 1 = UPPER(b) AND c, the column c is nearer to the root, but b lies in the left branch. A
  // level-by-level search would return c.
  TTree tree(Bin(ecAnd, Bin(ecEqual, IntAt(1), Fn(ecUpper, {ColAt("b")})), ColAt("c")));
  EXPECT_EQ(FirstColumnReference(tree.get())->ColumnName, "b");
  TTree noColumn(Fn(ecPi, {}));
  EXPECT_EQ(FirstColumnReference(noColumn.get()), nullptr);
  EXPECT_EQ(FirstColumnReference(nullptr), nullptr);
}

TEST(ExpTree, LastPositionedLeafFollowsTheSource) {
  struct TCase {
    int LeftLine, LeftColumn, RightLine, RightColumn;
    bool RightWins;
  };
  // Positions compare by line first and by column only within a line: 2:1 comes after 1:40. On a
  // tie such as 1:9 against 1:9 the right operand is taken.
  const TCase cases[] = {
      {1, 5, 1, 9, true},    // later column
      {1, 9, 1, 9, true},    // tie goes right
      {1, 9, 1, 5, false},   // earlier column
      {2, 1, 1, 40, false},  // later line wins over column
      {1, 40, 2, 1, true},
  };
  for (const TCase& c : cases) {
    TTree tree(
        Un(ecNot, Bin(ecEqual, ColAt("l", c.LeftLine, c.LeftColumn), IntAt(1, c.RightLine, c.RightColumn))));
    TExpToken* leaf = LastPositionedLeaf(tree.get());
    EXPECT_EQ(leaf, c.RightWins ? tree->Left->Right : tree->Left->Left)
        << c.LeftLine << ":" << c.LeftColumn << " vs " << c.RightLine << ":" << c.RightColumn;
  }
  // Nested on both sides: the latest leaf anywhere below binary nodes.
  TTree nested(Bin(ecOr, Bin(ecEqual, ColAt("a", 1, 1), IntAt(1, 3, 2)),
                   Bin(ecEqual, ColAt("b", 2, 1), IntAt(2, 2, 5))));
  EXPECT_EQ(LastPositionedLeaf(nested.get()), nested->Left->Right);
  // A function is its own result; a missing operand is passed over.
  TTree function(Bin(ecEqual, Fn(ecUpper, {ColAt("a", 9, 9)}), nullptr));
  // The column inside the function stands at 9:9, but the search stops at the function node.
  EXPECT_EQ(LastPositionedLeaf(function.get()), function->Left);
  TTree bare(Un(ecNot, nullptr));
  // With no operand to descend to, the operator itself is returned rather than null.
  EXPECT_EQ(LastPositionedLeaf(bare.get()), bare.get());
}

TEST(ExpTree, AggregateCodesIgnoreCase) {
  // Zero means that the name is no aggregate. SUMS and SU are there because the whole name must
  // match: neither a longer name nor a prefix will do.
  const std::pair<const char*, int> cases[] = {
      {"SUM", ecSum},     {"runsum", ecRunSum},
      {"Avg", ecAvg},     {"stddev", ecStdDev},
      {"min", ecMin},     {"MAX", ecMax},
      {"count", ecCount}, {"List", ecList},
      {"TOTAL", 0},       {"", 0},
      {"SUMS", 0},        {"SU", 0},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(AggregateCode(name), code) << name;
}

TEST(ExpTree, MirrorComparisonTurnsConstantFirstComparisons) {
  // 5 < x has to become x > 5 to keep its meaning. Equality and inequality read the same both ways
  // and keep their codes, and so does ecAdd, whose operands are swapped all the same.
  const std::pair<TExpTokenCode, TExpTokenCode> cases[] = {
      {ecLess, ecGreater},
      {ecGreater, ecLess},
      {ecLessOrEqual, ecGreaterOrEqual},
      {ecGreaterOrEqual, ecLessOrEqual},
      {ecEqual, ecEqual},
      {ecNotEqual, ecNotEqual},
      {ecAdd, ecAdd},
  };
  for (const auto& [code, mirrored] : cases) {
    TTree tree(Bin(code, IntAt(5), ColAt("x")));
    // Remembering the node shows that the operands themselves change sides and are not rebuilt.
    TExpToken* five = tree->Left;
    MirrorComparison(tree.get());
    EXPECT_EQ(tree->Code, mirrored);
    EXPECT_EQ(tree->Left->ColumnName, "x");
    EXPECT_EQ(tree->Right, five);
  }
}

TEST(ExpTree, ExchangeTokensMovesNodesBetweenParents) {
  TExpToken* a = ColAt("a");
  TExpToken* b = IntAt(7);
  TExpToken* inList = Ext(ecIn, {ColAt("v"), b});
  TExpToken* comparison = Bin(ecEqual, a, IntAt(1));
  TTree tree(Bin(ecAnd, comparison, inList));
  // The builders leave Parent alone, so the links are set by hand before the exchange, which is
  // expected to update them.
  a->Parent = comparison;
  b->Parent = inList;
  comparison->Parent = inList->Parent = tree.get();

  // Turns a = 1 AND v IN (7) into 7 = 1 AND v IN (a). One node sits in Left and the other in an
  // argument list, so both kinds of place are covered.
  ExchangeTokens(a, b);
  EXPECT_EQ(comparison->Left, b);
  EXPECT_EQ(inList->Args[1], a);
  EXPECT_EQ(a->Parent, inList);
  EXPECT_EQ(b->Parent, comparison);

  // Same parent: unchanged.
  ExchangeTokens(comparison, inList);
  EXPECT_EQ(tree->Left, comparison);
  EXPECT_EQ(tree->Right, inList);
  // A node and one inside it: exchanging would make a cycle, so nothing changes.
  ExchangeTokens(comparison, b);
  // The first exchange moved b under the comparison, which is what makes it a node inside the
  // other one here.
  EXPECT_EQ(tree->Left, comparison);
  EXPECT_EQ(comparison->Left, b);
  EXPECT_EQ(b->Parent, comparison);
  ExchangeTokens(nullptr, b);
  EXPECT_EQ(b->Parent, comparison);
}

TEST(ExpTree, AppendAndCondition) {
  TExpToken* tree = nullptr;
  TExpToken* first = Bin(ecEqual, ColAt("a"), IntAt(1));
  // The tree is passed by reference, because appending may replace the root. Into an empty tree
  // the condition goes as it is, without an AND around it.
  AppendAndCondition(tree, first);
  EXPECT_EQ(tree, first);
  AppendAndCondition(tree, nullptr);
  EXPECT_EQ(tree, first);
  TExpToken* second = Bin(ecLess, ColAt("b"), IntAt(2));
  AppendAndCondition(tree, second);
  // Ownership is taken only now, since the last append put a new AND node above `first`; an owner
  // created earlier would have held just a part of the tree.
  TTree owner(tree);
  EXPECT_EQ(tree->TokenClass, tcBinaryOperator);
  EXPECT_EQ(tree->Code, ecAnd);
  EXPECT_EQ(tree->Text, "AND");
  EXPECT_EQ(tree->DataType, fdBoolean);
  EXPECT_EQ(tree->Left, first);
  EXPECT_EQ(tree->Right, second);
  EXPECT_EQ(first->Parent, tree);
  EXPECT_EQ(second->Parent, tree);
}

}  // namespace
}  // namespace vaskor
