// The evaluator: short-circuits that leave undecisive operands unread, the extended operators'
// two-valued outcomes, columns through the caller's reader, and typed assignment.
#include "engine/runtime/expreval.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exproperators.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exptree.h"
#include "engine/storage/engine.h"
#include "engine/storage/hooks.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

// Evaluates a condition and reads its int16_t result as a bool. A NULL is reported as a failure
// but does not stop the test, since EXPECT is used; any nonzero value counts as true.
bool Outcome(TExpToken& tree, TRecord* record = nullptr) {
  Evaluate(tree, record);
  EXPECT_FALSE(tree.IsNull);
  return ValueOf<int16_t>(tree) != 0;
}

// Supplies a record with a number, a text and a NULL column. The record counts its reads, which
// lets tests prove that an operand was skipped and not merely that the result was right.
class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    record.Set("Amount", Int(5));
    record.Set("Name", Str("Smith"));
    record.Set("Missing", Null(fdString, 1));
  }
  TRecord record;
};

// In the first two trees the left operand settles the result, so the count must still be 0 after
// both. TRUE AND needs its right operand, which brings exactly one read.
TEST_F(EvaluatorTest, AndOrLeaveTheUndecisiveOperandUnread) {
  // FALSE AND (Amount / 0 = 1), TRUE OR (Amount = 5)
  TTree conjunction(
      Binary(ecAnd, Bool(false),
             Binary(ecEqual, Binary(ecDivide, Col("Amount", fdInteger, 4), Int(0), fdFloat, 8), Int(1))));
  EXPECT_FALSE(Outcome(*conjunction, &record));
  TTree disjunction(Binary(ecOr, Bool(true), Binary(ecEqual, Col("Amount", fdInteger, 4), Int(5))));
  EXPECT_TRUE(Outcome(*disjunction, &record));
  EXPECT_EQ(record.Reads, 0);
  TTree decided(Binary(ecAnd, Bool(true), Binary(ecEqual, Col("Amount", fdInteger, 4), Int(5))));
  EXPECT_TRUE(Outcome(*decided, &record));
  EXPECT_EQ(record.Reads, 1);
}

// For 3 IN (1, 3, Amount) the second list entry matches, so the column after it must not be read.
TEST_F(EvaluatorTest, InStopsAtTheFirstMatch) {
  TTree tree(Extended(ecIn, {Int(3), Int(1), Int(3), Col("Amount", fdInteger, 4)}));
  EXPECT_TRUE(Outcome(*tree, &record));
  EXPECT_EQ(record.Reads, 0);
}

// The tree is held as a factory, so nodes are built while the test runs and each test gets its
// own, instead of being created when the suite is registered.
struct OutcomeCase {
  const char* name;
  std::function<TExpToken*()> tree;
  bool expected;
};

// WithParamInterface is added to EvaluatorTest because that class already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class ExtendedOperatorTest : public EvaluatorTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Outcome takes any nonzero value as true, so the second check pins the stored result to exactly 1
// or 0.
TEST_P(ExtendedOperatorTest, NeverYieldsNull) {
  TTree tree(GetParam().tree());
  EXPECT_EQ(Outcome(*tree, &record), GetParam().expected);
  EXPECT_EQ(ValueOf<int16_t>(*tree), GetParam().expected ? 1 : 0);
}

// The cases fix two-valued logic: where standard SQL would give unknown, these operators give TRUE
// or FALSE. The final lambda turns each case name into part of the test name, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendedOperatorTest,
    ::testing::Values(
        OutcomeCase{"NullInList",
                    [] {
                      // NULL equals neither 1 nor 2, so the answer is FALSE rather than NULL.
                      return Extended(ecIn, {Null(fdInteger), Int(1), Int(2)});
                    },
                    false},
        OutcomeCase{"NullNotInList",
                    [] {
                      return Extended(ecNotIn, {Null(fdInteger), Int(1), Int(2)});
                    },
                    true},
        OutcomeCase{"NullInListWithNull",
                    [] {
                      // NULL matches a NULL in the list, unlike the = of standard SQL.
                      return Extended(ecIn, {Null(fdInteger), Int(1), Null(fdInteger)});
                    },
                    true},
        OutcomeCase{"EmptyList", [] { return Extended(ecIn, {Int(1)}); }, false},
        OutcomeCase{"TextInList",
                    [] {
                      return Extended(ecIn, {Col("Name", fdString, 6), Str("Jones"), Str("Smith")});
                    },
                    true},
        OutcomeCase{"NullColumnNotLike",
                    [] {
                      // NULL matches no pattern, so the negated form is TRUE.
                      return Extended(ecNotLike, {Col("Missing", fdString, 1), Str("a%")});
                    },
                    true},
        OutcomeCase{"NullColumnLikeAnything",
                    [] {
                      // Even a pattern that accepts any text does not accept NULL.
                      return Extended(ecLike, {Col("Missing", fdString, 1), Str("%")});
                    },
                    false},
        OutcomeCase{"Like",
                    [] {
                      // The underscore takes the "i" of Smith and the percent sign takes the final
                      // "h".
                      return Extended(ecLike, {Col("Name", fdString, 6), Str("Sm_t%")});
                    },
                    true},
        OutcomeCase{"NotLike",
                    [] {
                      return Extended(ecNotLike, {Col("Name", fdString, 6), Str("Sm_t%")});
                    },
                    false},
        OutcomeCase{"LikeWithEscape",
                    [] {
                      // The third argument is the escape character, so "!%" stands for a literal
                      // percent sign and the pattern matches "a%c" only.
                      return Extended(ecLike, {Str("a%c"), Str("a!%c"), Str("!")});
                    },
                    true},
        OutcomeCase{"EscapedPercentIsLiteral",
                    [] {
                      return Extended(ecLike, {Str("abc"), Str("a!%c"), Str("!")});
                    },
                    false},
        OutcomeCase{"Between",
                    [] {
                      return Extended(ecBetween, {Int(5), Int(1), Int(10)});
                    },
                    true},
        OutcomeCase{"BetweenUpperBound",
                    [] {
                      return Extended(ecBetween, {Int(10), Int(1), Int(10)});
                    },
                    true},
        OutcomeCase{"AboveBetween",
                    [] {
                      return Extended(ecBetween, {Int(11), Int(1), Int(10)});
                    },
                    false},
        OutcomeCase{"NotBetweenEqualBounds",
                    [] {
                      // Both bounds are inclusive, so 5 lies between 5 and 5 and the negated form
                      // is FALSE.
                      return Extended(ecNotBetween, {Int(5), Int(5), Int(5)});
                    },
                    false},
        OutcomeCase{"NullBetween",
                    [] {
                      return Extended(ecBetween, {Null(fdInteger), Int(1), Int(10)});
                    },
                    false},
        OutcomeCase{"NullBetweenNulls",
                    [] {
                      // All three are NULL, and NULL ranks as equal to NULL, so both bound checks
                      // hold.
                      return Extended(ecBetween, {Null(fdInteger), Null(fdInteger), Null(fdInteger)});
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// Evaluate is called without a record, so the column has nothing to read from. The result must be
// a coded error that names the column; the hand-built node reports position 0, 0.
TEST_F(EvaluatorTest, ColumnWithoutReaderNamesTheColumn) {
  TTree tree(Binary(ecEqual, Col("Amount", fdInteger, 4), Int(5)));
  const EVASKOREngineError error = CaughtEngineError([&] { Evaluate(*tree); });
  EXPECT_EQ(error.ErrorCode, VASKOR_SQLPARSE);
  EXPECT_NE(std::string(error.what())
                .find("Internal error: Column \"Amount\" specified illegally at line 0, column 0"),
            std::string::npos)
      << error.what();
}

// A comparison without its right operand and a BETWEEN without its upper bound must both raise the
// execution error instead of following a missing node.
TEST_F(EvaluatorTest, MissingOperandIsAnEngineError) {
  TTree tree(Binary(ecEqual, Int(1), nullptr));
  EXPECT_EQ(CaughtEngineError([&] { Evaluate(*tree); }).ErrorCode, VASKOR_SQLEXEC);
  TTree between(Extended(ecBetween, {Int(1), Int(2)}));
  EXPECT_EQ(CaughtEngineError([&] { Evaluate(*between); }).ErrorCode, VASKOR_SQLEXEC);
}

// The node is declared with size 100, but the result takes 5 + 3 characters and a terminator,
// which is 9.
TEST_F(EvaluatorTest, ConcatenationSizesTheResultFromItsOperands) {
  TTree tree(Binary(ecAdd, Col("Name", fdString, 6), Str(" Jr"), fdString, 100));
  Evaluate(*tree, &record);
  EXPECT_EQ(TextOf(*tree), "Smith Jr");
  EXPECT_EQ(tree->Size(), 9);
}

// With PartialLength 3 only "Smi" of "Smith" is compared, so the texts are equal. The second node
// has the same class but numeric operands, and 5 <> 5 must come out FALSE.
TEST_F(EvaluatorTest, PartialCompareNodeOfNumbersComparesWhole) {
  TTree text(Node(tcCompareOperator, ecEqual, fdBoolean, 2, Col("Name", fdString, 6), Str("Smi")));
  text->PartialLength = 3;
  EXPECT_TRUE(Outcome(*text, &record));
  TTree numbers(Node(tcCompareOperator, ecNotEqual, fdBoolean, 2, Col("Amount", fdInteger, 4), Int(5)));
  EXPECT_FALSE(Outcome(*numbers, &record));
}

TEST_F(EvaluatorTest, ConstantsKeepTheirValue) {
  TTree constant(Null(fdInteger));
  Evaluate(*constant);
  EXPECT_TRUE(constant->IsNull);
}

// Stands in for a filtered query. ApplySubQueryFilter stores the tested value and
// ResultRecordCount reports one record only if that value was 5, so the filter has to be applied
// before the count is asked for; with the initial 0 the count is 0.
class FakeSubQuery : public TExpSubQuery {
 public:
  void ApplySubQueryFilter(TExpToken& node) override { tested = ValueOf<int32_t>(*node.Args[0]); }
  int64_t ResultRecordCount() override { return tested == 5 ? 1 : 0; }
  int32_t tested = 0;
};

TEST_F(EvaluatorTest, InSelectAsksTheSubQueryForRecords) {
  FakeSubQuery query;
  TExpToken* select = Col("*", fdInteger, 4);
  select->SubQuery = &query;
  TTree in(Extended(ecInSelect, {Col("Amount", fdInteger, 4), select}));
  EXPECT_TRUE(Outcome(*in, &record));
  EXPECT_EQ(query.tested, 5);
  // The code is switched on a node that has already been evaluated, so the next evaluation has to
  // follow the new code. With Amount 5 one record is found and NOT IN is FALSE; with 6 there is
  // none and it is TRUE.
  in->Code = ecNotInSelect;
  EXPECT_FALSE(Outcome(*in, &record));
  record.Set("Amount", Int(6));
  EXPECT_TRUE(Outcome(*in, &record));
}

// ---- Typed assignment

TEST(AssignTypedTest, NullGivesZeroedNull) {
  TTree source(Null(fdInteger));
  TTree target(Str("leftover"));
  // The flag is cleared first, so a NULL afterwards can only come from the assignment. The old
  // text must be wiped as well, and the blob target falls from size 40 to 1.
  target->IsNull = false;
  AssignTyped(*target, *source);
  EXPECT_TRUE(target->IsNull);
  EXPECT_EQ(TextOf(*target), "");
  TTree blob(Null(fdBlob, 40));
  AssignTyped(*blob, *source);
  EXPECT_EQ(blob->Size(), 1);
}

// A string's size includes its terminator, so a target of size 3 keeps two characters.
TEST(AssignTypedTest, CutsStringsToTheTarget) {
  TTree source(Str("abc"));
  TTree target(Null(fdString, 3));
  AssignTyped(*target, *source);
  EXPECT_FALSE(target->IsNull);
  EXPECT_EQ(TextOf(*target), "ab");
}

// Long sources must not be cut on the way: 3000 characters arrive complete, and the number is
// still found behind 600 leading blanks.
TEST(AssignTypedTest, LongValuesConvertWhole) {
  const std::string text(3000, 'x');
  TTree source(Str(text));
  TTree target(Null(fdString, 4001));
  AssignTyped(*target, *source);
  EXPECT_EQ(TextOf(*target), text);
  TTree number(Str(std::string(600, ' ') + "42"));
  TTree integer(Null(fdInteger, 4));
  AssignTyped(*integer, *number);
  EXPECT_FALSE(integer->IsNull);
  EXPECT_EQ(ValueOf<int32_t>(*integer), 42);
}

TEST(AssignTypedTest, ConvertsBetweenTypes) {
  TTree number(Int(42));
  TTree text(Null(fdString, 12));
  AssignTyped(*text, *number);
  EXPECT_EQ(TextOf(*text), "42");
  // Text that is no number leaves the integer NULL and zeroed, not holding its earlier 7.
  TTree bad(Str("abc"));
  TTree integer(Int(7));
  AssignTyped(*integer, *bad);
  EXPECT_TRUE(integer->IsNull);
  EXPECT_EQ(ValueOf<int32_t>(*integer), 0);
  TTree flag(Null(fdBoolean, 2));
  TTree truth(Str("TRUE"));
  AssignTyped(*flag, *truth);
  EXPECT_EQ(ValueOf<int16_t>(*flag), 1);
}

// A blob has no terminator, so a string target of size 3 takes two bytes and adds its own. A blob
// target grows instead, here from 1 byte to 4.
TEST(AssignTypedTest, BlobsCopyBytes) {
  TTree blob(Bytes({'a', 'b', 'c', 'd'}, fdBlob));
  TTree text(Null(fdString, 3));
  AssignTyped(*text, *blob);
  EXPECT_EQ(TextOf(*text), "ab");
  TTree copy(Null(fdBlob, 1));
  AssignTyped(*copy, *blob);
  EXPECT_EQ(copy->Size(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy->Value()), 4), "abcd");
}

// Trees as deep as the wire reader admits evaluate and prepare without exhausting the stack.
TEST(DeepTreeTest, WireDepthEvaluatesAndPrepares) {
  TExpToken* chain = Str("abc");
  // Even steps wrap the chain in UPPER, odd steps in CASE WHEN TRUE THEN chain. A CASE step adds
  // two nested nodes, the CASE and its THEN list, so 512 steps of each kind put 1536 nodes above
  // the leaf. UPPER is the innermost wrapper, so the result is "ABC".
  for (int i = 0; i < 1024; ++i) {
    chain = i % 2 == 0
                ? Fn(ecUpper, {chain}, fdString, 4)
                : Fn(ecCase,
                     {Fn(ecCaseWhenList, {Bool(true)}, fdNone, 1), Fn(ecCaseThenList, {chain}, fdNone, 1)},
                     fdString, 4);
  }
  TTree tree(chain);
  Evaluate(*tree);
  EXPECT_EQ(TextOf(*tree), "ABC");
  TTree prepared(PrepareExpression(*tree, nullptr, nullptr, 0, false, false));
  Evaluate(*prepared);
  EXPECT_EQ(TextOf(*prepared), "ABC");
}

// ---- Random trees

// Trees of every class, code and value type, in shapes and sizes the verifier would refuse as well
// as those it admits: evaluation and preparation end in a value or a coded engine error, never in
// a crash or undefined behaviour (the sanitizer build checks the latter).
class RandomTrees {
 public:
  // The seed fixes the number sequence, so that a failing run can be repeated.
  explicit RandomTrees(uint32_t seed) : random_(seed) {}

  // Builds a node whose code, type, size and operands are drawn independently, so they often do
  // not fit together. Each level passes depth - 1 down and depth 0 gives a leaf, which ends the
  // recursion.
  TExpToken* Make(int depth) {
    if (depth == 0 || Below(4) == 0) return Leaf();
    static const TExpTokenClass classes[] = {tcUnaryOperator, tcBinaryOperator, tcCompareOperator,
                                             tcExtendedOperator, tcFunction};
    const TExpTokenClass tokenClass = classes[Below(5)];
    const auto code = static_cast<TExpTokenCode>(CodeFor(tokenClass));
    TExpToken* node = Node(tokenClass, code, RandomType(), static_cast<int32_t>(Below(40)));
    node->Scale = static_cast<uint8_t>(Below(6));
    node->PartialLength = static_cast<int32_t>(Below(4));
    node->CaseInsensitive = Below(2) == 0;
    if (tokenClass == tcUnaryOperator || tokenClass == tcBinaryOperator || tokenClass == tcCompareOperator) {
      // One operand in thirty is missing, to exercise the error path for absent nodes.
      node->Left = Below(30) == 0 ? nullptr : Make(depth - 1);
      if (tokenClass != tcUnaryOperator) node->Right = Below(30) == 0 ? nullptr : Make(depth - 1);
    } else {
      // Zero to four arguments are attached whatever number the code needs.
      const int count = static_cast<int>(Below(5));
      for (int i = 0; i < count; ++i) node->Args.push_back(Make(depth - 1));
    }
    return node;
  }

 private:
  // Gives a value from 0 to n - 1; n must not be 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  TFieldDataType RandomType() {
    static const TFieldDataType types[] = {fdNone,     fdString,    fdDate,  fdBlob,     fdBoolean,
                                           fdSmallInt, fdInteger,   fdFloat, fdBCD,      fdBytes,
                                           fdTime,     fdTimeStamp, fdWord,  fdVarBytes, fdLargeInt};
    // sizeof equals the number of entries only while TFieldDataType is one byte wide; a wider type
    // would let the index run past the array.
    return types[Below(sizeof types)];
  }

  // Each Below argument must equal the length of the array it indexes. Binary and compare nodes
  // share one list, so a compare node can carry ecAdd or ecAnd.
  int CodeFor(TExpTokenClass tokenClass) {
    switch (tokenClass) {
      case tcUnaryOperator:
        return std::array{ecNot, ecNegate, ecPlus}[Below(3)];
      case tcBinaryOperator:
      case tcCompareOperator:
        return std::array{ecEqual, ecNotEqual, ecGreater,  ecLess,     ecGreaterOrEqual, ecLessOrEqual, ecAnd,
                          ecOr,    ecAdd,      ecSubtract, ecMultiply, ecDivide,         ecMod}[Below(13)];
      case tcExtendedOperator:
        return std::array{ecLike,    ecIn,    ecBetween,  ecNotBetween,
                          ecNotLike, ecNotIn, ecInSelect, ecNotInSelect}[Below(8)];
      default: {
        int code;
        do {
          // Draws from 21 to 109 and repeats while the code is one of the three excluded below.
          code = 21 + static_cast<int>(Below(89));
        } while (code == ecCurrentGuid || code == ecTextSearch || code == ecTextOccurs);  // need a cursor
        return code;
      }
    }
  }

  // Fills the buffer without regard to the node's type or size, so a date may hold a double's
  // bytes. A NULL leaf keeps its filled buffer too.
  TExpToken* Leaf() {
    const TFieldDataType type = RandomType();
    // Now and then a column, which has no reader here: a coded error, never a crash.
    TExpToken* node =
        Node(Below(50) == 0 ? tcColumn : tcConstant, ecNone, type, static_cast<int32_t>(Below(40)));
    node->Scale = static_cast<uint8_t>(Below(6));
    node->IsNull = Below(5) == 0;
    switch (Below(4)) {
      case 0:  // small numbers of every width
        // The cast comes before the subtraction because Below is unsigned: a draw of 3 gives -7,
        // where unsigned arithmetic would wrap to a huge value.
        WriteValue<int64_t>(*node, static_cast<int64_t>(Below(21)) - 10);
        break;
      case 1: {
        const double special[] = {0.0, -0.0, 1e300, -1e300, std::nan(""), 2.5, 1e-300};
        WriteValue<double>(*node, special[Below(7)]);
        break;
      }
      case 2:  // random bytes, no terminator within the first bytes
        // Writes 64 bytes even if the declared size is 0, so this relies on a node's buffer having
        // at least that much room.
        for (int i = 0; i < 64; ++i) node->Value()[i] = static_cast<uint8_t>(random_());
        break;
      default: {
        const char* texts[] = {"abc", "%b%", "a_c", "*", "", "xxaxx", "12", "2024-02-29"};
        const char* text = texts[Below(8)];
        std::memcpy(node->Value(), text, std::strlen(text) + 1);
        break;
      }
    }
    return node;
  }

  std::mt19937 random_;
};

TEST(RandomTreeTest, EvaluationAndPreparationNeverCrash) {
  // Custom function nodes (named "") call a handler that answers with bytes of any length.
  Engine().SetLoadFunctionsHook([](TFunctionTable& functions, size_t) {
    auto definition = std::make_unique<TFunctionDefinition>();
    definition->ResultType = fdString;
    // The generated nodes have zero to four arguments, so many calls do not match this count.
    definition->ParamCount = 2;
    functions.push_back(std::move(definition));
  });
  Engine().LoadFunctions();
  size_t calls = 0;
  Engine().SetCustomFunctionHook([&calls](const std::string&, int32_t, std::span<TFieldDescriptor* const>,
                                          const uint8_t*, TFieldDataType, TFieldSubType,
                                          std::optional<std::vector<uint8_t>>& result) {
    // Every third call gives no result. The others return calls % 700 bytes without a terminator,
    // so call 700 answers with an empty but present vector.
    if (++calls % 3 != 0) result = std::vector<uint8_t>(calls % 700, 'r');
  });
  RandomTrees trees(20261212);
  int raised = 0;
  for (int i = 0; i < 3000; ++i) {
    TTree tree(trees.Make(5));
    // Only the engine's own error type is caught; any other exception escapes and fails the test.
    try {
      Evaluate(*tree);
    } catch (const EVASKOREngineError&) {
      ++raised;
    }
    try {
      // The two flags follow i % 2 and i % 3, so all four combinations come up within six rounds.
      // Preparation runs even if evaluation raised, and the result is checked for null before use.
      TTree prepared(PrepareExpression(*tree, nullptr, nullptr, 0, i % 2 == 0, i % 3 == 0));
      if (prepared) Evaluate(*prepared);
    } catch (const EVASKOREngineError&) {
      ++raised;
    }
  }
  // The hook holds a reference to the local calls, so it is removed before the function returns.
  Engine().SetCustomFunctionHook({});
  Engine().SetLoadFunctionsHook({});
  Engine().FreeFunctions();
  SUCCEED() << raised << " coded errors, " << calls << " custom calls";
}

// ---- Routines cached per node against the general operators

// Operator trees over four columns whose records change values, NULLs and now and then types, so
// that the routine a node cached for one record must be chosen again for the next.
class DispatchTrees {
 public:
  explicit DispatchTrees(uint32_t seed) : random_(seed) {}

  // Unlike RandomTrees, this gives every operator the number of operands it takes, so most
  // evaluations get as far as the operator itself. Leaves are half columns and half constants.
  TExpToken* Make(int depth) {
    if (depth == 0 || Below(4) == 0) return Below(2) == 0 ? Column() : Value(RandomType());
    switch (Below(7)) {
      case 0: {
        static constexpr TExpTokenCode compares[] = {ecEqual, ecNotEqual,       ecGreater,
                                                     ecLess,  ecGreaterOrEqual, ecLessOrEqual};
        TExpToken* node = Binary(compares[Below(6)], Make(depth - 1), Make(depth - 1));
        // One in four equality nodes changes to the compare class, so both classes go through the
        // comparison. The test on Code relies on ecEqual and ecNotEqual coming first among the six
        // codes.
        if (Below(4) == 0 && node->Code <= ecNotEqual) node->TokenClass = tcCompareOperator;
        return node;
      }
      case 1: {
        static constexpr TExpTokenCode codes[] = {ecAdd, ecSubtract, ecMultiply, ecDivide, ecMod};
        static constexpr std::pair<TFieldDataType, int32_t> shapes[] = {
            {fdInteger, 4}, {fdLargeInt, 8}, {fdFloat, 8}, {fdBCD, 34}, {fdSmallInt, 2}, {fdString, 40}};
        const auto& [type, size] = shapes[Below(6)];
        TExpToken* node = Binary(codes[Below(5)], Make(depth - 1), Make(depth - 1), type, size);
        node->Scale = type == fdBCD ? 2 : 0;
        return node;
      }
      case 2:
        return Binary(Below(2) == 0 ? ecAnd : ecOr, Make(depth - 1), Make(depth - 1));
      case 3:
        return Below(2) == 0 ? Unary(ecNot, Make(depth - 1), fdBoolean, 2)
                             : Unary(ecNegate, Make(depth - 1), fdFloat, 8);
      case 4: {
        std::vector<TExpToken*> args{Make(depth - 1)};
        // The count is drawn once in the loop's initialiser, giving a list of one to three entries
        // after the tested value.
        for (uint32_t i = 0, count = 1 + Below(3); i < count; ++i) args.push_back(Make(depth - 1));
        return Extended(Below(2) == 0 ? ecIn : ecNotIn, std::move(args));
      }
      case 5:  // the third argument is NULLIF's scratch for its compare
        return Fn(ecNullIf, {Make(depth - 1), Make(depth - 1), Value(fdBoolean)}, fdNone, 8);
      default:
        return Extended(Below(2) == 0 ? ecBetween : ecNotBetween,
                        {Make(depth - 1), Make(depth - 1), Make(depth - 1)});
    }
  }

  // A record holding each column in its usual type, one in four in another type.
  void Fill(TRecord& record, const std::array<TFieldDataType, 4>& usual) {
    // The names c0 to c3 must match those Column draws, or a tree would ask for a value the record
    // does not hold.
    for (size_t i = 0; i < usual.size(); ++i) {
      record.Set("c" + std::to_string(i), Value(Below(4) == 0 ? RandomType() : usual[i]));
    }
  }

  TFieldDataType RandomType() {
    static constexpr TFieldDataType types[] = {fdSmallInt, fdInteger, fdWord,  fdLargeInt, fdFloat,
                                               fdBCD,      fdBoolean, fdDate,  fdTime,     fdTimeStamp,
                                               fdString,   fdBlob,    fdBytes, fdNone};
    return types[Below(sizeof types)];
  }

 private:
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  TExpToken* Column() {
    const std::string name = "c" + std::to_string(Below(4));
    return Col(name, fdNone, 8);  // the reader gives each record's type
  }

  TExpToken* Value(TFieldDataType type) {
    // Values at the edges of the integer types. Narrowing them gives further cases: 65535 becomes
    // -1 as int16_t. The last one, 2^53 + 1, has no exact double and rounds to 2^53, which is also
    // among the floats, so a comparison made through double differs from an exact one.
    static const int64_t integers[] = {0,
                                       1,
                                       -1,
                                       7,
                                       100,
                                       32767,
                                       -32768,
                                       65535,
                                       std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int64_t>::min(),
                                       (int64_t{1} << 53) + 1};
    static const double floats[] = {
        0.0, -0.0, 0.5, 7.0, -2.5, 1e300, std::nan(""), 1e-300, 9007199254740992.0};
    static const char* const texts[] = {"abc", "ab", "ABC", "", "a%", "mit"};
    static const char* const decimals[] = {"0", "7", "-1.25", "0.0001", "99999999"};
    TExpToken* node;
    const int64_t n = integers[Below(std::size(integers))];
    switch (type) {
      case fdSmallInt:
        node = Small(static_cast<int16_t>(n));
        break;
      case fdInteger:
      case fdDate:
      case fdTime:
        node = Typed(type, static_cast<int32_t>(n));
        break;
      case fdWord:
        node = Word(static_cast<uint16_t>(n));
        break;
      case fdLargeInt:
        node = Large(n);
        break;
      case fdFloat:
      case fdTimeStamp:
        node = Typed(type, floats[Below(std::size(floats))]);
        break;
      case fdBCD:
        node = Bcd(decimals[Below(std::size(decimals))], static_cast<uint8_t>(Below(4)));
        break;
      case fdBoolean:
        node = Bool(Below(2) == 0);
        break;
      case fdString:
      case fdBlob:
        node = Str(texts[Below(std::size(texts))]);
        node->DataType = type;
        break;
      case fdBytes:
        node = Bytes({static_cast<uint8_t>(Below(3)), 1, 2});
        break;
      default:
        node = Null();
        break;
    }
    // Only the flag is set and the value stays in the buffer, so a routine that ignores the flag
    // would give a different result.
    if (Below(6) == 0) node->IsNull = true;
    return node;
  }

  std::mt19937 random_;
};

// Like ReadColumn, and the column takes the record's type as well.
void ReadTypedColumn(void* callbackObject, const uint8_t* recordBuffer, TExpToken& column) {
  // The callback object must be the TRecord given in the evaluation context. Type and scale are
  // taken over per record, so one column node can be an integer now and a string next.
  const TExpToken& value = *static_cast<TRecord*>(callbackObject)->Values.at(column.ColumnName);
  column.DataType = value.DataType;
  column.Scale = value.Scale;
  ReadColumn(callbackObject, recordBuffer, column);
}

// Every node of both trees holds the same null flag, size and buffer.
void ExpectSameValues(const TExpToken* a, const TExpToken* b) {
  // A failed ASSERT leaves only the current call, so the caller wraps the whole comparison in
  // ASSERT_NO_FATAL_FAILURE. Once this line passes, either both pointers are null or neither is.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a == nullptr) return;
  ASSERT_EQ(a->IsNull, b->IsNull) << a->Text;
  ASSERT_EQ(a->DataType, b->DataType);
  ASSERT_EQ(a->Size(), b->Size());
  ASSERT_EQ(a->Capacity(), b->Capacity());
  // Compares the whole capacity and not just the size, so leftover bytes behind a value must agree
  // as well. The capacities were checked equal above, which keeps the read inside both buffers.
  ASSERT_EQ(std::memcmp(a->Value(), b->Value(), static_cast<size_t>(a->Capacity())), 0)
      << "class " << int(a->TokenClass) << " code " << int(a->Code) << " value " << Render(*a) << " against "
      << Render(*b);
  ExpectSameValues(a->Left, b->Left);
  ExpectSameValues(a->Right, b->Right);
  ASSERT_EQ(a->Args.size(), b->Args.size());
  for (size_t i = 0; i < a->Args.size(); ++i) ExpectSameValues(a->Args[i], b->Args[i]);
}

// Evaluates 400 trees on 25 records each, once with cached routines and once with the general
// operators. Both trees live through all 25 records, so whatever a node cached for one record is
// still there when the next brings other types.
TEST(DispatchEquivalenceTest, CachedRoutinesMatchTheGeneralOperatorsOnRandomTreesAndRecords) {
  DispatchTrees trees(20261213);
  for (int t = 0; t < 400; ++t) {
    TTree cached(trees.Make(4));
    // The copy is taken before any evaluation, so both trees start in the same state.
    TTree general(CopyExpression(cached.get()));
    const std::array<TFieldDataType, 4> usual = {trees.RandomType(), trees.RandomType(), trees.RandomType(),
                                                 trees.RandomType()};
    for (int r = 0; r < 25; ++r) {
      TRecord record;
      trees.Fill(record, usual);
      const uint32_t locale = r % 2 == 0 ? 0 : 0x0409;
      TEvalContext context{nullptr, &record, ReadTypedColumn, locale};
      bool cachedRaised = false;
      bool generalRaised = false;
      try {
        EvaluateExpression(*cached, context);
      } catch (const EVASKOREngineError&) {
        cachedRaised = true;
      }
      // The context is built anew for each record, so the flag is off for the cached run and set
      // only for the second.
      context.GeneralOperators = true;
      try {
        EvaluateExpression(*general, context);
      } catch (const EVASKOREngineError&) {
        generalRaised = true;
      }
      SCOPED_TRACE(::testing::Message() << "tree " << t << " record " << r);
      // Both runs must agree on raising an error. The nodes are compared even if both raised, so
      // they must also have stopped at the same point.
      ASSERT_EQ(cachedRaised, generalRaised);
      ASSERT_NO_FATAL_FAILURE(ExpectSameValues(cached.get(), general.get()));
    }
  }
}

// What a node caches for evaluation is no part of its identity: an evaluated tree still equals a
// copy of its source and copies as it did.
TEST(DispatchEquivalenceTest, EvaluatedTreesCompareAndCopyAsBefore) {
  // The condition is Amount > 3 AND Amount * 0.5 < 10. With 5 it is TRUE, since 2.5 is below 10;
  // with 30 the product is 15 and it is FALSE.
  TTree tree(Binary(
      ecAnd, Binary(ecGreater, Col("Amount", fdInteger, 4), Int(3)),
      Binary(ecLess, Binary(ecMultiply, Col("Amount", fdInteger, 4), Float(0.5), fdFloat, 8), Float(10.0))));
  TTree before(CopyExpression(tree.get()));
  TRecord record;
  record.Set("Amount", Int(5));
  EXPECT_TRUE(Outcome(*tree, &record));
  EXPECT_TRUE(ExpressionsEqual(tree.get(), before.get()));
  // This copy is taken from the evaluated tree. It must equal the unevaluated one and still follow
  // the record when Amount changes to 30.
  TTree after(CopyExpression(tree.get()));
  EXPECT_TRUE(ExpressionsEqual(after.get(), before.get()));
  EXPECT_TRUE(Outcome(*after, &record));
  record.Set("Amount", Int(30));
  EXPECT_FALSE(Outcome(*after, &record));
}

}  // namespace
}  // namespace vaskor::exprnodes
