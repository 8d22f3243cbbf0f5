// Operators by operand type: the two-valued NULL rules, compares across number, date and text
// types, arithmetic that wraps or rounds instead of failing, and the conversion of folded constants.
#include "engine/runtime/exproperators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

using TMake = std::function<TExpToken*()>;

// Written to the result beforehand. It is neither 0, 1 nor -1, so finding it afterwards means the
// operator stored nothing.
constexpr int16_t kUntouched = 0x5555;

// ---- Comparisons

struct CompareCase {
  const char* name;
  // A function that builds the operand and not the operand itself: case values get copied by the
  // test framework, while each run needs nodes of its own to free.
  TMake left;
  TExpTokenCode code;
  TMake right;
  int expected;  // 1 TRUE, 0 FALSE, -1 no value written
  // Only text comparisons have a use for it here; the other cases keep 0.
  uint32_t locale = 0;
};

class CompareTest : public ::testing::TestWithParam<CompareCase> {};

// Reads the stored bytes against the marker, so three outcomes can be told apart: true, false and
// no rule for this pair of types.
TEST_P(CompareTest, GivesTheTwoValuedOutcome) {
  const CompareCase& c = GetParam();
  TTree left(c.left());
  TTree right(c.right());
  TTree result(Null(fdBoolean, 2));
  // Null() marks the node as NULL. The flag is cleared here so that the check below can see
  // whether the operator sets it.
  result->IsNull = false;
  WriteValue<int16_t>(*result, kUntouched);
  EvaluateBinaryOperator(c.code, *left, *right, c.locale, *result);
  const int16_t stored = ValueOf<int16_t>(*result);
  // A comparison with a NULL operand still gives TRUE or FALSE and leaves the result not NULL.
  EXPECT_FALSE(result->IsNull);
  EXPECT_EQ(stored == kUntouched ? -1 : stored, c.expected);
}

// From 2^53 on, neighbouring doubles are 2 apart, so 2^53 + 1 turns into 2^53 when converted. A
// comparison made in double would call the two equal; the case below expects greater.
const double kTwoPow53 = 9007199254740992.0;

// Two NULLs count as equal, so =, >= and <= hold between them. One NULL integer makes <> TRUE and
// =, <, >, <= and >= FALSE, whichever side it is on. Text differs: the empty literal sorts below
// 'abc', so 'abc' > '' is TRUE. Against an untyped NULL, text >= is TRUE but > stores nothing.
// Booleans compare with numbers by being zero or not, so TRUE equals 5. Neither booleans nor bytes
// have an order.
INSTANTIATE_TEST_SUITE_P(
    Pairs, CompareTest,
    ::testing::Values(
        CompareCase{"NullEqualsNull", [] { return Null(fdInteger); }, ecEqual, [] { return Null(fdInteger); },
                    1},
        CompareCase{"NullNotEqualNull", [] { return Null(fdInteger); }, ecNotEqual,
                    [] { return Null(fdInteger); }, 0},
        CompareCase{"FiveGreaterNull", [] { return Int(5); }, ecGreater, [] { return Null(fdInteger); }, 0},
        CompareCase{"NullLessFive", [] { return Null(fdInteger); }, ecLess, [] { return Int(5); }, 0},
        CompareCase{"NullGreaterOrEqualNull", [] { return Null(fdInteger); }, ecGreaterOrEqual,
                    [] { return Null(fdInteger); }, 1},
        CompareCase{"NullLessOrEqualFive", [] { return Null(fdInteger); }, ecLessOrEqual,
                    [] { return Int(5); }, 0},
        CompareCase{"FiveNotEqualNull", [] { return Int(5); }, ecNotEqual, [] { return Null(fdInteger); }, 1},
        CompareCase{"TextGreaterThanEmptyLiteral", [] { return Str("abc"); }, ecGreater,
                    [] { return Str(""); }, 1},
        CompareCase{"TextEqualsEmptyLiteral", [] { return Str("abc"); }, ecEqual, [] { return Str(""); }, 0},
        CompareCase{"EmptyEqualsEmpty", [] { return Str(""); }, ecEqual, [] { return Str(""); }, 1},
        CompareCase{"TextOrder", [] { return Str("abc"); }, ecLess, [] { return Str("abd"); }, 1},
        CompareCase{"TextIsCaseSensitive", [] { return Str("abc"); }, ecEqual, [] { return Str("ABC"); }, 0,
                    0x0409},
        CompareCase{"TextWithUntypedNullAtLeast", [] { return Str("a"); }, ecGreaterOrEqual,
                    [] { return Null(fdNone, 1); }, 1},
        CompareCase{"TextWithUntypedNullGreater", [] { return Str("a"); }, ecGreater,
                    [] { return Null(fdNone, 1); }, -1},
        CompareCase{"SmallEqualsLarge", [] { return Small(3); }, ecEqual, [] { return Large(3); }, 1},
        CompareCase{"WordAboveNegativeInteger", [] { return Word(65535); }, ecGreater, [] { return Int(-1); },
                    1},
        CompareCase{"IntegerBelowFloat", [] { return Int(2); }, ecLess, [] { return Float(2.5); }, 1},
        CompareCase{"LargeBeyondDoublePrecision", [] { return Large((int64_t{1} << 53) + 1); }, ecGreater,
                    [] { return Float(kTwoPow53); }, 1},
        CompareCase{"BcdEqualsFloat", [] { return Bcd("1.50", 2); }, ecEqual, [] { return Float(1.5); }, 1},
        CompareCase{"BcdAboveSmall", [] { return Bcd("2", 0); }, ecGreater, [] { return Small(1); }, 1},
        CompareCase{"BcdBelowHugeLarge", [] { return Bcd("1", 0); }, ecLess,
                    [] { return Large(1000000000000000000); }, 1},
        CompareCase{"HugeLargeAboveBcd", [] { return Large(std::numeric_limits<int64_t>::max()); }, ecGreater,
                    [] { return Bcd("5", 0); }, 1},
        CompareCase{"DateEqualsDate", [] { return Date(2024, 2, 29); }, ecEqual,
                    [] { return Date(2024, 2, 29); }, 1},
        CompareCase{"DateEqualsMidnight", [] { return Date(2024, 2, 29); }, ecEqual,
                    [] { return Stamp(2024, 2, 29, 0); }, 1},
        CompareCase{"DateBeforeLaterStamp", [] { return Date(2024, 2, 29); }, ecLess,
                    [] { return Stamp(2024, 2, 29, 1); }, 1},
        CompareCase{"StampAfterDate", [] { return Stamp(2024, 2, 29, 1); }, ecGreater,
                    [] { return Date(2024, 2, 29); }, 1},
        CompareCase{"TimeOrder", [] { return Time(1000); }, ecLess, [] { return Time(2000); }, 1},
        CompareCase{"TrueEqualsFive", [] { return Bool(true); }, ecEqual, [] { return Int(5); }, 1},
        CompareCase{"FalseEqualsZero", [] { return Bool(false); }, ecEqual, [] { return Small(0); }, 1},
        CompareCase{"IntegerNotEqualFalse", [] { return Int(2); }, ecNotEqual, [] { return Bool(false); }, 1},
        CompareCase{"BooleanHasNoOrder", [] { return Bool(true); }, ecGreater, [] { return Bool(false); },
                    -1},
        CompareCase{"BytesEqual",
                    [] {
                      return Bytes({1, 2, 3});
                    },
                    ecEqual,
                    [] {
                      // The fixed and the variable byte type compare by content, so the differing
                      // type does not matter.
                      return Bytes({1, 2, 3}, fdVarBytes);
                    },
                    1},
        CompareCase{"BytesDiffer",
                    [] {
                      return Bytes({1, 2, 3});
                    },
                    ecNotEqual,
                    [] {
                      // Differs from the left operand in its last byte alone, so a comparison that
                      // stopped early would miss it.
                      return Bytes({1, 2, 4});
                    },
                    1},
        CompareCase{"BytesHaveNoOrder", [] { return Bytes({1}); }, ecLess, [] { return Bytes({2}); }, -1},
        CompareCase{"TextAgainstNumberHasNoRule", [] { return Str("1"); }, ecEqual, [] { return Int(1); },
                    -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryOperatorTest, LooksOnlyAtTheLowSevenBitsOfTheCode) {
  TTree left(Int(1));
  TTree right(Int(1));
  TTree result(Null(fdBoolean, 2));
  result->IsNull = false;
  // The bit 0x80 is set on top of the operator code, and the result must be the same as for the
  // plain code.
  EvaluateBinaryOperator(0x80 | ecEqual, *left, *right, 0, *result);
  EXPECT_EQ(ValueOf<int16_t>(*result), 1);
}

// A true comparison is stored as -1 and turned into 1 only when the result node is a boolean. With
// an integer result the -1 stays; the test reads just the first two bytes of the four.
TEST(BinaryOperatorTest, BooleanResultsOfOtherTypesKeepMinusOne) {
  TTree left(Int(1));
  TTree right(Int(1));
  TTree result(Null(fdInteger, 4));
  result->IsNull = false;
  EvaluateBinaryOperator(ecEqual, *left, *right, 0, *result);
  EXPECT_EQ(ValueOf<int16_t>(*result), -1);
}

// The NULL operand's buffer reads as zero, that is FALSE, so TRUE AND NULL stores 0 and NULL OR
// TRUE stores 1. The result node keeps its NULL flag from Null(), which is why the bytes are read
// directly.
TEST(BinaryOperatorTest, AndOrReadStoredBooleansIgnoringNullFlags) {
  TTree yes(Bool(true));
  TTree nullBool(Null(fdBoolean, 2));
  TTree result(Null(fdBoolean, 2));
  EvaluateBinaryOperator(ecAnd, *yes, *nullBool, 0, *result);
  EXPECT_EQ(ValueOf<int16_t>(*result), 0);
  EvaluateBinaryOperator(ecOr, *nullBool, *yes, 0, *result);
  EXPECT_EQ(ValueOf<int16_t>(*result), 1);
}

// Every pair of number types: the same numbers compare alike whatever their types.
TExpToken* NumberOfType(TFieldDataType type, int value) {
  // The value has to fit the narrowest types, from 0 to 32767, or the casts would change it and
  // the pairs would no longer hold the same number.
  switch (type) {
    case fdSmallInt:
      return Small(static_cast<int16_t>(value));
    case fdInteger:
      return Int(value);
    case fdWord:
      return Word(static_cast<uint16_t>(value));
    case fdLargeInt:
      return Large(value);
    case fdFloat:
      return Float(value);
    default:
      // The remaining type is fdBCD, built with two decimals, so 6 is held as 6.00.
      return Bcd(std::to_string(value), 2);
  }
}

// Six types, used on both sides, make 36 ordered pairs.
constexpr TFieldDataType kNumberTypes[] = {fdSmallInt, fdInteger, fdWord, fdLargeInt, fdFloat, fdBCD};

TEST(NumberPairTest, EveryPairComparesByValue) {
  const TExpTokenCode codes[] = {ecEqual, ecNotEqual, ecGreater, ecLess, ecGreaterOrEqual, ecLessOrEqual};
  // Works out the expected answer on plain integers, apart from the engine's own comparison code.
  const auto holds = [](TExpTokenCode code, int x, int y) {
    switch (code) {
      case ecEqual:
        return x == y;
      case ecNotEqual:
        return x != y;
      case ecGreater:
        return x > y;
      case ecLess:
        return x < y;
      case ecGreaterOrEqual:
        return x >= y;
      default:
        return x <= y;
    }
  };
  for (TFieldDataType l : kNumberTypes) {
    for (TFieldDataType r : kNumberTypes) {
      // Left below, equal to and above the right. With 36 type pairs and six operators this makes
      // 648 comparisons.
      for (const auto& [x, y] : {std::pair{1, 2}, std::pair{2, 2}, std::pair{3, 2}}) {
        TTree left(NumberOfType(l, x));
        TTree right(NumberOfType(r, y));
        for (TExpTokenCode code : codes) {
          // A new result for each operator, so that a value left by the one before cannot pass for
          // an answer.
          TTree result(Null(fdBoolean, 2));
          result->IsNull = false;
          EvaluateBinaryOperator(code, *left, *right, 0, *result);
          EXPECT_EQ(ValueOf<int16_t>(*result), holds(code, x, y) ? 1 : 0)
              << "types " << int(l) << "," << int(r) << " values " << x << "," << y << " code " << int(code);
        }
      }
    }
  }
}

// The type of a sum, difference or product: float over BCD over large integer over integer.
TFieldDataType ArithmeticType(TFieldDataType l, TFieldDataType r) {
  // The order of this list is the precedence: the first type found on either side wins. Word with
  // large integer gives large integer, and large integer with BCD gives BCD. When none of the
  // three occurs, as with small integer and word, the result is an integer.
  for (TFieldDataType type : {fdFloat, fdBCD, fdLargeInt}) {
    if (l == type || r == type) return type;
  }
  return fdInteger;
}

TEST(NumberPairTest, EveryPairComputesInTheWiderType) {
  // The operands are 6 and 3, so the results are 9, 3 and 18. They are whole numbers and read the
  // same in each result type.
  const struct {
    TExpTokenCode code;
    const char* expected;
  } operations[] = {{ecAdd, "9"}, {ecSubtract, "3"}, {ecMultiply, "18"}};
  for (TFieldDataType l : kNumberTypes) {
    for (TFieldDataType r : kNumberTypes) {
      for (const auto& operation : operations) {
        TTree left(NumberOfType(l, 6));
        TTree right(NumberOfType(r, 3));
        const TFieldDataType type = ArithmeticType(l, r);
        // A BCD value takes 34 bytes; 8 are enough for each of the other types that ArithmeticType
        // returns.
        TTree result(Null(type, type == fdBCD ? 34 : 8));
        result->IsNull = false;
        EvaluateBinaryOperator(operation.code, *left, *right, 0, *result);
        // Makes Render print no decimals, so that a BCD result reads "9" and not "9.00".
        if (type == fdBCD) result->Scale = 0;
        EXPECT_EQ(Render(*result), operation.expected)
            << "types " << int(l) << "," << int(r) << " code " << int(operation.code);
      }
    }
  }
}

// ---- Arithmetic

struct ArithmeticCase {
  const char* name;
  // Operands are built anew for each run, as in CompareCase.
  TMake left;
  TExpTokenCode code;
  TMake right;
  // Plays the part of the type the verifier would have chosen. It is not always the obvious one: a
  // date plus a small number stays a date, while a large integer plus a date is expected as a
  // large integer.
  TFieldDataType resultType;
  // Text as Render gives it, with "NULL" for a NULL result.
  std::string expected;
  // The decimals a BCD result is rounded to. At scale 4, 2 / 3 gives 0.6667. Ties go to the even
  // digit: 0.0001 * 0.5 = 0.00005 becomes 0.0000, and 0.0003 * 0.5 = 0.00015 becomes 0.0002.
  uint8_t resultScale = 0;
};

class ArithmeticTest : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(ArithmeticTest, ComputesInTheOperandsType) {
  const ArithmeticCase& c = GetParam();
  TTree left(c.left());
  TTree right(c.right());
  TTree result(Null(c.resultType, c.resultType == fdBCD ? 34 : 8));
  // Cleared so that a "NULL" in the outcome must come from the operator itself.
  result->IsNull = false;
  result->Scale = c.resultScale;
  // Both operand sizes count a terminator and the joined text needs only one: "ab" and "cd" give 3
  // + 3 - 1 = 5, four characters and the zero.
  if (c.resultType == fdString) result->SetSize(left->Size() + right->Size() - 1);
  EvaluateBinaryOperator(c.code, *left, *right, 0, *result);
  // Evaluation may leave another scale on the node, so the wanted one is put back for Render. A
  // NULL result renders without it.
  if (c.resultType == fdBCD && !result->IsNull) result->Scale = c.resultScale;
  EXPECT_EQ(Render(*result), c.expected);
}

// Milliseconds in a day, as int64_t: the product with a day number does not fit 32 bits.
constexpr int64_t kDay = 86400000;

// Integer overflow wraps: 65536 * 65536 is 2^32, whose low 32 bits are 0. A zero divisor gives
// NULL, for floats too. The smallest integer modulo -1 must give 0, a case where the plain C++
// operator has undefined behaviour. BCD results outside the range become NULL. A date plus 2^32 +
// 1 uses the low 32 bits and moves on by one day. Two dates cannot be added, so the fresh result
// keeps its 0. Stamp differences are in milliseconds, date differences in days.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ArithmeticTest,
    ::testing::Values(
        ArithmeticCase{"IntegerDivisionIsFloat", [] { return Int(7); }, ecDivide, [] { return Int(2); },
                       fdFloat, "3.5"},
        ArithmeticCase{"Mod", [] { return Int(7); }, ecMod, [] { return Int(2); }, fdInteger, "1"},
        ArithmeticCase{"ModKeepsDividendSign", [] { return Int(-7); }, ecMod, [] { return Int(2); },
                       fdInteger, "-1"},
        ArithmeticCase{"DivideByZero", [] { return Int(7); }, ecDivide, [] { return Int(0); }, fdFloat,
                       "NULL"},
        ArithmeticCase{"FloatDivideByZero", [] { return Float(7); }, ecDivide, [] { return Float(0); },
                       fdFloat, "NULL"},
        ArithmeticCase{"ModByZero", [] { return Int(7); }, ecMod, [] { return Int(0); }, fdInteger, "NULL"},
        ArithmeticCase{"SmallestIntegerModMinusOne", [] { return Int(std::numeric_limits<int32_t>::min()); },
                       ecMod, [] { return Int(-1); }, fdInteger, "0"},
        ArithmeticCase{"SmallestLargeModMinusOne", [] { return Large(std::numeric_limits<int64_t>::min()); },
                       ecMod, [] { return Small(-1); }, fdLargeInt, "0"},
        ArithmeticCase{"LargeMod", [] { return Large(10000000000); }, ecMod, [] { return Int(7); },
                       fdLargeInt, "4"},
        ArithmeticCase{"SmallSumIsInteger", [] { return Small(30000); }, ecAdd, [] { return Small(30000); },
                       fdInteger, "60000"},
        ArithmeticCase{"IntegerSumWraps", [] { return Int(std::numeric_limits<int32_t>::max()); }, ecAdd,
                       [] { return Int(1); }, fdInteger, "-2147483648"},
        ArithmeticCase{"IntegerProductWraps", [] { return Int(65536); }, ecMultiply,
                       [] { return Int(65536); }, fdInteger, "0"},
        ArithmeticCase{"LargeDifferenceWraps", [] { return Large(std::numeric_limits<int64_t>::min()); },
                       ecSubtract, [] { return Int(1); }, fdLargeInt, "9223372036854775807"},
        ArithmeticCase{"WordTimesLargeIsLarge", [] { return Word(3); }, ecMultiply,
                       [] { return Large(5000000000); }, fdLargeInt, "15000000000"},
        ArithmeticCase{"FloatTakesOver", [] { return Int(1); }, ecAdd, [] { return Float(0.5); }, fdFloat,
                       "1.5"},
        ArithmeticCase{"BcdTimesInteger", [] { return Bcd("1.50", 2); }, ecMultiply, [] { return Int(3); },
                       fdBCD, "4.50", 2},
        ArithmeticCase{"BcdDividedByBcd", [] { return Bcd("1", 4); }, ecDivide, [] { return Bcd("3", 4); },
                       fdBCD, "0.3333", 4},
        ArithmeticCase{"IntegerDividedByBcd", [] { return Int(2); }, ecDivide, [] { return Bcd("3", 4); },
                       fdBCD, "0.6667", 4},
        ArithmeticCase{"BcdByZero", [] { return Bcd("1", 2); }, ecDivide, [] { return Int(0); }, fdBCD,
                       "NULL"},
        ArithmeticCase{"BcdProductRoundsTiesToEven", [] { return Bcd("0.0001", 4); }, ecMultiply,
                       [] { return Bcd("0.5", 4); }, fdBCD, "0.0000", 4},
        ArithmeticCase{"BcdProductRoundsTiesToEvenUp", [] { return Bcd("0.0003", 4); }, ecMultiply,
                       [] { return Bcd("0.5", 4); }, fdBCD, "0.0002", 4},
        ArithmeticCase{"BcdBeyondCurrencyIsNull", [] { return Bcd("900000000000000", 0); }, ecMultiply,
                       [] { return Int(100); }, fdBCD, "NULL"},
        ArithmeticCase{"BcdPlusHugeLargeIsNull", [] { return Bcd("1", 0); }, ecAdd,
                       [] { return Large(std::numeric_limits<int64_t>::max()); }, fdBCD, "NULL"},
        ArithmeticCase{"BcdWithFloatIsFloat", [] { return Bcd("1.5", 1); }, ecAdd, [] { return Float(1.25); },
                       fdFloat, "2.75"},
        ArithmeticCase{"NullOperandGivesNull", [] { return Int(2); }, ecAdd, [] { return Null(fdInteger); },
                       fdInteger, "NULL"},
        ArithmeticCase{"ConcatenationIgnoresNull", [] { return Str("ab"); }, ecAdd, [] { return Str(""); },
                       fdString, "ab"},
        ArithmeticCase{"Concatenation", [] { return Str("ab"); }, ecAdd, [] { return Str("cd"); }, fdString,
                       "abcd"},
        ArithmeticCase{"DateMinusDate", [] { return Date(2024, 3, 1); }, ecSubtract,
                       [] { return Date(2024, 2, 1); }, fdInteger, "29"},
        ArithmeticCase{"DatePlusLargeTakesLowBits", [] { return Date(2024, 2, 1); }, ecAdd,
                       [] { return Large((int64_t{1} << 32) + 1); }, fdDate,
                       std::to_string(DayOf(2024, 2, 2))},
        ArithmeticCase{"NumberPlusDate", [] { return Small(1); }, ecAdd, [] { return Date(2024, 2, 1); },
                       fdDate, std::to_string(DayOf(2024, 2, 2))},
        ArithmeticCase{"LargePlusDateIsLarge", [] { return Large(1); }, ecAdd,
                       [] { return Date(2024, 2, 1); }, fdLargeInt, std::to_string(DayOf(2024, 2, 2))},
        ArithmeticCase{"DateMinusNumber", [] { return Date(2024, 3, 1); }, ecSubtract, [] { return Int(1); },
                       fdDate, std::to_string(DayOf(2024, 2, 29))},
        ArithmeticCase{"TimeMinusTime", [] { return Time(5000); }, ecSubtract, [] { return Time(7000); },
                       fdInteger, "-2000"},
        ArithmeticCase{"TimePlusNumber", [] { return Time(5000); }, ecAdd, [] { return Int(1000); }, fdTime,
                       "6000"},
        ArithmeticCase{"StampMinusDate", [] { return Stamp(2024, 2, 1, 3600000); }, ecSubtract,
                       [] { return Date(2024, 2, 1); }, fdFloat, "3600000"},
        ArithmeticCase{"StampMinusStamp", [] { return Stamp(2024, 2, 2, 0); }, ecSubtract,
                       [] { return Stamp(2024, 2, 1, 0); }, fdFloat, std::to_string(kDay)},
        ArithmeticCase{"StampMinusTime", [] { return Stamp(2024, 2, 2, 5000); }, ecSubtract,
                       [] { return Time(5000); }, fdTimeStamp, std::to_string(DayOf(2024, 2, 2) * kDay)},
        ArithmeticCase{"NumberPlusStamp", [] { return Int(1); }, ecAdd, [] { return Stamp(2024, 2, 2, 0); },
                       fdTimeStamp, std::to_string(DayOf(2024, 2, 2) * kDay + 1)},
        ArithmeticCase{"DatePlusDateHasNoRule", [] { return Date(2024, 2, 2); }, ecAdd,
                       [] { return Date(2024, 2, 2); }, fdInteger, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Unary operators

struct UnaryCase {
  const char* name;
  TExpTokenCode code;
  // Builds a new operand for each run.
  TMake operand;
  TFieldDataType resultType;
  std::string expected;
  // Needed by BCD results alone, both for the computation and for Render.
  uint8_t resultScale = 0;
};

class UnaryTest : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryTest, ComputesTheOperand) {
  const UnaryCase& c = GetParam();
  TTree operand(c.operand());
  // The same sizes as for binary arithmetic: 34 bytes for BCD, 8 for the rest.
  TTree result(Null(c.resultType, c.resultType == fdBCD ? 34 : 8));
  result->IsNull = false;
  // Set before the call and, unlike in ArithmeticTest, not again after it, so the operator has to
  // leave a scale that renders as expected.
  result->Scale = c.resultScale;
  EvaluateUnaryOperator(c.code, *operand, *result);
  EXPECT_EQ(Render(*result), c.expected);
}

// NOT reads the stored bytes and not the NULL flag, so NOT NULL is TRUE. Its true value is -1,
// turned into 1 for a boolean result only. Negation wraps within the width of the type: the
// smallest integer stays as it is, and the word 1 becomes 65536 - 1 = 65535. In contrast to NOT,
// negating NULL gives NULL.
INSTANTIATE_TEST_SUITE_P(
    Operands, UnaryTest,
    ::testing::Values(
        UnaryCase{"NotTrue", ecNot, [] { return Bool(true); }, fdBoolean, "0"},
        UnaryCase{"NotNullIsTrue", ecNot, [] { return Null(fdBoolean, 2); }, fdBoolean, "1"},
        UnaryCase{"NotOfOtherTypeKeepsMinusOne", ecNot, [] { return Int(0); }, fdSmallInt, "-1"},
        UnaryCase{"NegateInteger", ecNegate, [] { return Int(5); }, fdInteger, "-5"},
        UnaryCase{"NegateSmallestIntegerWraps", ecNegate,
                  [] { return Int(std::numeric_limits<int32_t>::min()); }, fdInteger, "-2147483648"},
        UnaryCase{"NegateSmallestSmallWraps", ecNegate, [] { return Small(-32768); }, fdSmallInt, "-32768"},
        UnaryCase{"NegateWord", ecNegate, [] { return Word(1); }, fdWord, "65535"},
        UnaryCase{"NegateLarge", ecNegate, [] { return Large(std::numeric_limits<int64_t>::min()); },
                  fdLargeInt, "-9223372036854775808"},
        UnaryCase{"NegateFloat", ecNegate, [] { return Float(2.5); }, fdFloat, "-2.5"},
        UnaryCase{"NegateBcd", ecNegate, [] { return Bcd("1.5", 2); }, fdBCD, "-1.50", 2},
        UnaryCase{"NegateNull", ecNegate, [] { return Null(fdInteger); }, fdInteger, "NULL"},
        UnaryCase{"PlusBcd", ecPlus, [] { return Bcd("1.25", 2); }, fdBCD, "1.25", 2},
        UnaryCase{"PlusDate", ecPlus, [] { return Date(2024, 1, 1); }, fdDate,
                  std::to_string(DayOf(2024, 1, 1))}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Partial compares

struct PartialCase {
  const char* name;
  TExpTokenCode code;
  TMake left;
  TMake right;
  // How many leading characters to compare; 0 stands for the whole text.
  uint16_t length;
  // Applies to whole texts here: 'SMITH' equals 'smith' with it and differs without it.
  bool caseInsensitive;
  bool expected;
};

class PartialCompareTest : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialCompareTest, ComparesTheLeadingCharacters) {
  const PartialCase& c = GetParam();
  TTree left(c.left());
  TTree right(c.right());
  TTree result(Null(fdBoolean, 2));
  result->IsNull = false;
  // The result comes first and then the right operand before the left. All three have the same
  // type, so a swap would compile unnoticed.
  EvaluatePartialCompare(c.code, c.length, c.caseInsensitive, 0x0409, *result, *right, *left);
  EXPECT_EQ(ValueOf<int16_t>(*result), c.expected ? 1 : 0);
}

// With length 3, 'Smith' matches 'Smi', but 'Sm' does not, since a text shorter than the length is
// no match for a longer one. Empty texts are NULL strings: two of them are equal, and one differs
// from 'a'.
INSTANTIATE_TEST_SUITE_P(
    Strings, PartialCompareTest,
    ::testing::Values(PartialCase{"Prefix", ecEqual, [] { return Str("Smith"); }, [] { return Str("Smi"); },
                                  3, false, true},
                      PartialCase{"ExactShortText", ecEqual, [] { return Str("Smi"); },
                                  [] { return Str("Smi"); }, 3, false, true},
                      PartialCase{"ShorterText", ecEqual, [] { return Str("Sm"); }, [] { return Str("Smi"); },
                                  3, false, false},
                      PartialCase{"WholeIgnoringCase", ecEqual, [] { return Str("SMITH"); },
                                  [] { return Str("smith"); }, 0, true, true},
                      PartialCase{"WholeWithCase", ecEqual, [] { return Str("SMITH"); },
                                  [] { return Str("smith"); }, 0, false, false},
                      PartialCase{"NotEqualPrefix", ecNotEqual, [] { return Str("Jones"); },
                                  [] { return Str("Smi"); }, 3, false, true},
                      PartialCase{"NullEqualsNull", ecEqual, [] { return Str(""); }, [] { return Str(""); },
                                  3, false, true},
                      PartialCase{"NullNotEqualText", ecNotEqual, [] { return Str(""); },
                                  [] { return Str("a"); }, 1, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Conversion of folded constants

struct ConversionCase {
  const char* name;
  // Builds the value to convert; its DataType names the source type of the call.
  TMake source;
  TFieldDataType target;
  std::string expected;
  // Whether the conversion is expected to report that the value came through unchanged.
  bool exact;
  // Decimals of a BCD target; it is passed to the conversion and also set on the node for Render.
  uint8_t scale = 0;
};

class ConvertNumericTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertNumericTest, TruncatesAndClamps) {
  const ConversionCase& c = GetParam();
  TTree source(c.source());
  TTree target(Null(c.target, c.target == fdBCD ? 34 : 8));
  target->IsNull = false;
  target->Scale = c.scale;
  // Starts as the opposite of the expected answer, so a conversion that never sets the flag fails
  // the test.
  bool exact = !c.exact;
  // The return value only says whether a rule exists for the pair. Losing digits or clamping still
  // counts as success and shows in the exact flag.
  ASSERT_TRUE(
      ConvertNumericValue(source->DataType, source->Value(), c.target, target->Value(), c.scale, &exact));
  EXPECT_EQ(Render(*target), c.expected);
  EXPECT_EQ(exact, c.exact);
}

// Fractions are cut towards zero, so -5.9 gives -5. Numbers out of range stop at the nearest
// limit, so 70000 becomes 32767 as a small integer, and NaN becomes 0. Small to word is the
// exception and keeps the bits: -1 gives 65535, while the integer -1 clamps to 0. A float brings
// at most four decimals into BCD, so 1.23456 at scale 6 reads 1.234600. A stamp loses its time
// when it becomes a date, and is exact only at midnight.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ConvertNumericTest,
    ::testing::Values(
        ConversionCase{"FloatToInteger", [] { return Float(5.9); }, fdInteger, "5", false},
        ConversionCase{"NegativeFloatToInteger", [] { return Float(-5.9); }, fdInteger, "-5", false},
        ConversionCase{"HugeFloatToInteger", [] { return Float(1e30); }, fdInteger, "2147483647", false},
        ConversionCase{"NanToInteger", [] { return Float(std::nan("")); }, fdInteger, "0", false},
        ConversionCase{"IntegerToSmall", [] { return Int(70000); }, fdSmallInt, "32767", false},
        ConversionCase{"IntegerToSmallExact", [] { return Int(-5); }, fdSmallInt, "-5", true},
        ConversionCase{"SmallToWordKeepsBits", [] { return Small(-1); }, fdWord, "65535", false},
        ConversionCase{"IntegerToWordClamps", [] { return Int(-1); }, fdWord, "0", false},
        ConversionCase{"WordToSmallClamps", [] { return Word(40000); }, fdSmallInt, "32767", false},
        ConversionCase{"LargeToInteger", [] { return Large(int64_t{1} << 40); }, fdInteger, "2147483647",
                       false},
        ConversionCase{"FloatToLarge", [] { return Float(1e30); }, fdLargeInt, "9223372036854775807", false},
        ConversionCase{"IntegerToFloat", [] { return Int(5); }, fdFloat, "5", true},
        ConversionCase{"FloatToBcd", [] { return Float(1.2345); }, fdBCD, "1.2345", true, 4},
        ConversionCase{"FloatToBcdWithMorePlaces", [] { return Float(1.23456); }, fdBCD, "1.234600", false,
                       6},
        ConversionCase{"FloatToBcdRounds", [] { return Float(1.23456); }, fdBCD, "1.2346", false, 4},
        ConversionCase{"LargeToBcd", [] { return Large(123); }, fdBCD, "123.00", true, 2},
        ConversionCase{"BcdToInteger", [] { return Bcd("-7.5", 1); }, fdInteger, "-7", false},
        ConversionCase{"StampToDate", [] { return Stamp(2024, 2, 29, 5000); }, fdDate,
                       std::to_string(DayOf(2024, 2, 29)), false},
        ConversionCase{"MidnightToDate", [] { return Stamp(2024, 2, 29, 0); }, fdDate,
                       std::to_string(DayOf(2024, 2, 29)), true},
        ConversionCase{"DateToStamp", [] { return Date(2024, 2, 29); }, fdTimeStamp,
                       std::to_string(int64_t{DayOf(2024, 2, 29)} * kDay), true},
        ConversionCase{"BooleanToSmall", [] { return Bool(true); }, fdSmallInt, "1", true},
        ConversionCase{"IntegerToBoolean", [] { return Int(5); }, fdBoolean, "1", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Text is refused even when it holds digits. A date is refused as an integer although both are
// stored in four bytes, so the field types decide and not the storage.
TEST(ConvertNumericTest, RefusesPairsWithoutRule) {
  TTree source(Str("5"));
  uint8_t target[8] = {};
  EXPECT_FALSE(ConvertNumericValue(fdString, source->Value(), fdInteger, target, 0));
  TTree date(Date(2024, 1, 1));
  EXPECT_FALSE(ConvertNumericValue(fdDate, date->Value(), fdInteger, target, 0));
}

TEST(NumberOfValueTest, ReadsEachType) {
  TTree large(Large((int64_t{1} << 32) + 5));
  // Only the low 32 bits are returned: 2^32 + 5 gives 5.
  EXPECT_EQ(IntegerValueOf(fdLargeInt, large->Value()), 5);
  TTree word(Word(65535));
  // Read as unsigned; a signed reading of the same two bytes would give -1.
  EXPECT_EQ(IntegerValueOf(fdWord, word->Value()), 65535);
  TTree bcd(Bcd("-1.25", 2));
  // -1.25 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(FloatValueOf(fdBCD, bcd->Value()), -1.25L);
  // The integer reader has no rule for BCD and gives 0, not the truncated -1.
  EXPECT_EQ(IntegerValueOf(fdBCD, bcd->Value()), 0);
  TTree text(Str("12"));
  // Text is not parsed as a number, so "12" gives 0.
  EXPECT_EQ(FloatValueOf(fdString, text->Value()), 0);
}

// ---- Routines chosen once per operand-type pair

// Operands of every type, with the values where a shortcut would part from the general routine:
// extremes that wrap, NaN and signed zeros, NULLs, unterminated bytes and the untyped NULL.
std::vector<TMake> DispatchOperands() {
  // Functions again and not nodes, because the test below builds each operand anew for every pair.
  // The list grows to 41 entries.
  std::vector<TMake> operands = {
      [] { return Small(-32768); },
      [] { return Small(7); },
      [] { return Int(std::numeric_limits<int32_t>::min()); },
      [] { return Int(-7); },
      [] { return Int(0); },
      [] { return Word(65535); },
      [] { return Word(7); },
      [] { return Large(std::numeric_limits<int64_t>::min()); },
      [] { return Large((int64_t{1} << 53) + 1); },
      [] { return Large(7); },
      [] { return Float(7.0); },
      [] { return Float(-0.0); },
      [] { return Float(9007199254740992.0); },
      [] { return Float(std::nan("")); },
      [] { return Float(1e308); },
      [] { return Float(0.1); },
      [] { return Bcd("7", 2); },
      [] { return Bcd("-0.5", 1); },
      [] { return Bcd("0.0003", 4); },
      [] { return Bcd("922337203685477.5807", 4); },
      [] { return Bool(true); },
      [] { return Bool(false); },
      [] { return Date(2024, 2, 29); },
      [] { return Date(2024, 3, 1); },
      [] { return Time(1000); },
      [] { return Stamp(2024, 2, 29, 5); },
      [] { return Str("abc"); },
      [] { return Str("ABD"); },
      [] { return Str(""); },
      [] {
        return Bytes({1, 2, 3});
      },
      [] {
        return Bytes({1, 2, 3}, fdVarBytes);
      },
      [] { return Null(); },
  };
  for (TFieldDataType type : {fdSmallInt, fdInteger, fdWord, fdLargeInt, fdFloat, fdDate, fdTime, fdString}) {
    // The type is captured by value: the function runs after the loop has ended, when a reference
    // to the loop variable would dangle.
    operands.push_back([type] { return Null(type, 8); });
  }
  operands.push_back([] {  // a BLOB filling its whole buffer, no terminator
    // The size equals the node's smallest capacity, and the fill below leaves no zero byte in it.
    // A routine that searched for a terminator instead of using the size would run past the
    // buffer.
    TExpToken* blob = Null(fdBlob, TExpToken::kMinCapacity);
    blob->IsNull = false;
    std::memset(blob->Value(), 'b', TExpToken::kMinCapacity);
    return blob;
  });
  return operands;
}

// 41 by 41 operand pairs, 15 codes and 5 result shapes make 126075 comparisons of the two ways to
// compute. No expected values are needed: the general routine is the measure, even for pairs that
// have no rule.
TEST(BinaryDispatchTest, ChosenRoutineGivesWhatTheGeneralOneGives) {
  const std::vector<TMake> operands = DispatchOperands();
  // The last two entries carry the bit 0x80, so the selection has to ignore it just as
  // EvaluateBinaryOperator does.
  const uint8_t codes[] = {ecEqual,       ecNotEqual, ecGreater,  ecLess,        ecGreaterOrEqual,
                           ecLessOrEqual, ecAdd,      ecSubtract, ecMultiply,    ecDivide,
                           ecMod,         ecAnd,      ecOr,       0x80 | ecLess, 0x80 | ecAdd};
  // Each shape is tried with each operator, fitting or not, since a routine may treat the result
  // by its type, as with the -1 of a true comparison.
  const struct {
    TFieldDataType type;
    int32_t size;
    uint8_t scale;
  } results[] = {{fdBoolean, 2, 0}, {fdInteger, 4, 0}, {fdLargeInt, 8, 0}, {fdFloat, 8, 0}, {fdBCD, 34, 3}};
  const auto fresh = [](auto shape) {
    TTree node(Null(shape.type, shape.size));
    node->IsNull = false;
    node->Scale = shape.scale;
    // Fills the whole capacity and not only the size. Both results start with the same bytes, so a
    // byte written by just one routine shows up even beyond the value.
    std::memset(node->Value(), 0xA5, static_cast<size_t>(node->Capacity()));
    return node;
  };
  for (const TMake& makeLeft : operands) {
    for (const TMake& makeRight : operands) {
      // The two operands are built once per pair and shared by all codes and shapes, so the
      // routines must leave them unchanged.
      TTree left(makeLeft());
      TTree right(makeRight());
      for (uint8_t code : codes) {
        // The choice depends on the code and the two operand types only. The result type is no
        // part of it, so one routine serves all five shapes.
        const TBinaryRoutine routine = SelectBinaryRoutine(code, left->DataType, right->DataType);
        for (const auto& shape : results) {
          TTree general = fresh(shape);
          TTree chosen = fresh(shape);
          EvaluateBinaryOperator(code, *left, *right, 0x0409, *general);
          // The routine is called with the bare seven-bit code, whereas the selection above and
          // the general call receive the code as it is.
          routine(code & 0x7F, *left, *right, 0x0409, *chosen);
          // Names the failing combination for the checks below. Render gives "?" for the BLOB, so
          // its unterminated bytes are not read as text here.
          SCOPED_TRACE(::testing::Message() << "types " << int(left->DataType) << "," << int(right->DataType)
                                            << " values " << Render(*left) << "," << Render(*right)
                                            << " code " << int(code) << " result type " << int(shape.type));
          // Checked with ASSERT because the steps build on each other: the memory comparison reads
          // as many bytes as the general result has capacity, so both capacities must agree first.
          ASSERT_EQ(chosen->IsNull, general->IsNull);
          ASSERT_EQ(chosen->Size(), general->Size());
          ASSERT_EQ(chosen->Capacity(), general->Capacity());
          // Compares bytes and not numbers: two NaNs with the same bits pass, which == would deny,
          // and 0.0 differs from -0.0, which == would hide.
          ASSERT_EQ(std::memcmp(chosen->Value(), general->Value(), static_cast<size_t>(general->Capacity())),
                    0);
        }
      }
    }
  }
}

// The cached routine follows the operands: a node whose operands change type between calls
// computes by the new types, and another code is not run by the old routine.
TEST(BinaryDispatchTest, CachedRoutineIsChosenAgainWhenTypesChange) {
  // The same result node is used for all the arithmetic calls, so a routine kept from one call is
  // there to be misused by the next.
  TTree result(Null(fdFloat, 8));
  result->IsNull = false;
  TTree six(Int(6));
  TTree four(Int(4));
  EvaluateBinaryDispatched(ecDivide, *six, *four, 0, *result);
  EXPECT_EQ(Render(*result), "1.5");
  // The right operand turns from integer to float under the same code. 6 / 0.5 is 12; the bytes of
  // 0.5 read as an integer would give something else.
  TTree half(Float(0.5));
  EvaluateBinaryDispatched(ecDivide, *six, *half, 0, *result);
  EXPECT_EQ(Render(*result), "12");
  // Now the left operand has a new type. (2^40 + 2) / 4 is 2^38 + 0.5 = 274877906944.5, which a
  // 32-bit reading of the left operand could not give.
  TTree large(Large((int64_t{1} << 40) + 2));
  EvaluateBinaryDispatched(ecDivide, *large, *four, 0, *result);
  EXPECT_EQ(Render(*result), "274877906944.5");
  // The operand types stay and only the code changes. Running the kept division would give a
  // quotient in place of the difference 2^40 + 2 - 4 = 2^40 - 2.
  EvaluateBinaryDispatched(ecSubtract, *large, *four, 0, *result);
  // The difference of a large integer and an integer is stored as a 64-bit integer though the node
  // was made as a float. The type is changed after the call so that Render reads those bytes as
  // what they are.
  result->DataType = fdLargeInt;
  EXPECT_EQ(Render(*result), std::to_string((int64_t{1} << 40) - 2));

  // A second node repeats the check for comparisons, with a boolean result and operands going from
  // integers to text.
  TTree flag(Null(fdBoolean, 2));
  flag->IsNull = false;
  EvaluateBinaryDispatched(ecLess, *six, *four, 0, *flag);
  EXPECT_EQ(ValueOf<int16_t>(*flag), 0);
  TTree low(Str("abc"));
  TTree high(Str("abd"));
  // From two integers to two strings: 6 < 4 was FALSE, while 'abc' < 'abd' is TRUE, so a stale
  // result would be noticed as well.
  EvaluateBinaryDispatched(ecLess, *low, *high, 0, *flag);
  EXPECT_EQ(ValueOf<int16_t>(*flag), 1);
  EvaluateBinaryDispatched(ecGreaterOrEqual, *low, *high, 0, *flag);  // another code, chosen again
  // The operands are those of the call before, so the less-than routine would have given 1 again.
  EXPECT_EQ(ValueOf<int16_t>(*flag), 0);
}

}  // namespace
}  // namespace vaskor::exprnodes
