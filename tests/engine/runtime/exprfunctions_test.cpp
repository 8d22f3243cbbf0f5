// Built-in functions: string cutting with empty results as NULL, bounded string growth, calendar
// parts by ISO week, the float functions that give NULL and those that fail, and conditionals that
// evaluate only the chosen branch.
#include "engine/runtime/exprfunctions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>

#include "engine/components/engineerror.h"
#include "engine/runtime/errors.h"
#include "platform/os/os.h"
#include "tests/engine/runtime/exprnodes.h"

namespace vaskor::exprnodes {
namespace {

// Holds a builder instead of a finished tree, so the nodes are created inside the running test and
// not while the cases are registered. The expected field is compared with the rendered result,
// where "NULL" and an empty text are two different outcomes. The name ends up in the test's name,
// so it must be unique within its suite.
struct FunctionCase {
  const char* name;
  std::function<TExpToken*()> tree;
  std::string expected;
};

// Carries the parameter and no state of its own. The plain TEST cases further down reuse the name
// without using this class; they do not collide with it because GoogleTest puts the instantiation
// prefix in front of the parameterised suites, as in Strings/FunctionTest.
class FunctionTest : public ::testing::TestWithParam<FunctionCase> {};

// Evaluation leaves its result in the root node, which is what gets rendered. The record stays
// empty, since none of the parameterised cases contains a column; a case that reads one would have
// to fill it first.
TEST_P(FunctionTest, GivesItsValue) {
  TTree tree(GetParam().tree());
  TRecord record;
  Evaluate(*tree, &record);
  EXPECT_EQ(Render(*tree), GetParam().expected);
}

// Declares a result of size 1, smaller than nearly every expected text, so a case passes only when
// the function itself grows the node to fit its result.
TExpToken* Text(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Fn(code, std::move(args), fdString, 1);
}
// Fixes the result alone to a 4-byte integer. The arguments keep their own types, so the same
// helper serves strings, dates, floats and large integers.
TExpToken* Integer(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Fn(code, std::move(args), fdInteger, 4);
}
// Gives an 8-byte float result whatever the argument types are. Whole results render without a
// fraction, which is why the cases expect "3" and not "3.0".
TExpToken* Number(TExpTokenCode code, std::vector<TExpToken*> args) {
  return Fn(code, std::move(args), fdFloat, 8);
}

// Generic so that it serves both case structs. GoogleTest accepts letters, digits and underscores
// in these names, and a duplicate within one instantiation is an error.
const auto kName = [](const auto& info) { return std::string(info.param.name); };

// When nothing is left, the cutting functions give NULL, while the counting and searching ones
// give 0. The size of a string result includes its terminator: CastCuts casts "abc" to size 3 and
// keeps the two characters "ab".
INSTANTIATE_TEST_SUITE_P(
    Strings, FunctionTest,
    ::testing::Values(
        FunctionCase{"SubstringFromFor",
                     [] {
                       // Positions count from 1, so start 3 is the "c" and length 2 takes "cd".
                       return Text(ecSubstring, {Str("abcdef"), Int(3), Int(2)});
                     },
                     "cd"},
        FunctionCase{"SubstringFromZero",
                     [] {
                       // A start of 0 lies before the first character, yet it neither fails nor
                       // shortens the result.
                       return Text(ecSubstring, {Str("abc"), Int(0)});
                     },
                     "abc"},
        FunctionCase{"SubstringBeyondEnd",
                     [] {
                       return Text(ecSubstring, {Str("abc"), Int(5)});
                     },
                     "NULL"},
        FunctionCase{"SubstringNegativeLength",
                     [] {
                       // A negative length counts as nothing to take. It must not be read as a
                       // missing length, which would return "bc".
                       return Text(ecSubstring, {Str("abc"), Int(2), Int(-1)});
                     },
                     "NULL"},
        FunctionCase{"SubstringHugeStart",
                     [] {
                       // Adding anything to this start leaves the 32-bit range, so the bounds
                       // check has to hold without such a sum wrapping to a small or negative
                       // position.
                       return Text(ecSubstring, {Str("abc"), Int(std::numeric_limits<int32_t>::max())});
                     },
                     "NULL"},
        FunctionCase{"LeftNone",
                     [] {
                       return Text(ecLeft, {Str("abc"), Int(0)});
                     },
                     "NULL"},
        FunctionCase{"LeftMore",
                     [] {
                       return Text(ecLeft, {Str("abc"), Int(5)});
                     },
                     "abc"},
        FunctionCase{"LeftNegative",
                     [] {
                       return Text(ecLeft, {Str("abc"), Int(-1)});
                     },
                     "NULL"},
        FunctionCase{"RightMore",
                     [] {
                       // Differs from Left on purpose of the expectation: asking for 5 characters
                       // of a 3-character text gives NULL here, whereas Left returns the whole
                       // text.
                       return Text(ecRight, {Str("abc"), Int(5)});
                     },
                     "NULL"},
        FunctionCase{"Right",
                     [] {
                       return Text(ecRight, {Str("abcdef"), Int(2)});
                     },
                     "ef"},
        FunctionCase{"TrimBoth",
                     [] {
                       // The character to trim is the first argument and the text the second;
                       // swapping them would trim "x" instead.
                       return Text(ecTrimBoth, {Str("x"), Str("xxaxx")});
                     },
                     "a"},
        FunctionCase{"TrimLeading",
                     [] {
                       return Text(ecTrimLeading, {Str("x"), Str("xxaxx")});
                     },
                     "axx"},
        FunctionCase{"TrimTrailing",
                     [] {
                       return Text(ecTrimTrailing, {Str("x"), Str("xxaxx")});
                     },
                     "xxa"},
        FunctionCase{"TrimToNothing",
                     [] {
                       return Text(ecTrimBoth, {Str(" "), Str("   ")});
                     },
                     "NULL"},
        FunctionCase{"LengthOfNull", [] { return Integer(ecLength, {Str("")}); }, "0"},
        FunctionCase{"Length", [] { return Integer(ecLength, {Str("abc")}); }, "3"},
        FunctionCase{"Replace",
                     [] {
                       // The order is search, replacement, text. Each of the three "a" in "banana"
                       // becomes "bb", so 6 characters grow to 9.
                       return Text(ecReplace, {Str("a"), Str("bb"), Str("banana")});
                     },
                     "bbbnbbnbb"},
        FunctionCase{"ReplaceSame",
                     [] {
                       // The replacement contains the search text, so the scan has to go on behind
                       // what it inserted; looking at it again would never end.
                       return Text(ecReplace, {Str("a"), Str("a"), Str("banana")});
                     },
                     "banana"},
        FunctionCase{"ReplaceEmptySearch",
                     [] {
                       return Text(ecReplace, {Str(""), Str("x"), Str("banana")});
                     },
                     "banana"},
        FunctionCase{"ReplaceToNothing",
                     [] {
                       return Text(ecReplace, {Str("banana"), Str(""), Str("banana")});
                     },
                     "NULL"},
        FunctionCase{"Position",
                     [] {
                       // The result counts from 1, which leaves 0 free to mean that the text does
                       // not occur.
                       return Integer(ecPosition, {Str("an"), Str("banana")});
                     },
                     "2"},
        FunctionCase{"PositionAbsent",
                     [] {
                       return Integer(ecPosition, {Str("x"), Str("banana")});
                     },
                     "0"},
        FunctionCase{"PositionInNull",
                     [] {
                       return Integer(ecPosition, {Str("x"), Str("")});
                     },
                     "0"},
        FunctionCase{"Occurs",
                     [] {
                       return Integer(ecOccurs, {Str("an"), Str("banana")});
                     },
                     "2"},
        FunctionCase{"OccursWithoutOverlap",
                     [] {
                       // The search resumes behind each match, so "aaaa" holds "aa" at positions 1
                       // and 3. Counting overlaps would give 3.
                       return Integer(ecOccurs, {Str("aa"), Str("aaaa")});
                     },
                     "2"},
        FunctionCase{"OccursEmptySearch",
                     [] {
                       return Integer(ecOccurs, {Str(""), Str("aaaa")});
                     },
                     "0"},
        FunctionCase{"Repeat",
                     [] {
                       return Text(ecRepeat, {Str("ab"), Int(3)});
                     },
                     "ababab"},
        FunctionCase{"RepeatZero",
                     [] {
                       return Text(ecRepeat, {Str("ab"), Int(0)});
                     },
                     "NULL"},
        FunctionCase{"RepeatNegative",
                     [] {
                       return Text(ecRepeat, {Str("ab"), Int(-2)});
                     },
                     "NULL"},
        FunctionCase{"Upper", [] { return Text(ecUpper, {Str("aBc")}); }, "ABC"},
        FunctionCase{"Lower", [] { return Text(ecLower, {Str("aBc")}); }, "abc"},
        FunctionCase{"UpperOfNullIsEmpty", [] { return Text(ecUpper, {Str("")}); }, ""},
        FunctionCase{"ConcatIgnoresNull",
                     [] {
                       return Text(ecConcat, {Str("ab"), Str("")});
                     },
                     "ab"},
        FunctionCase{"CastCuts", [] { return Fn(ecCast, {Str("abc")}, fdString, 3); }, "ab"},
        FunctionCase{"CastOfNull", [] { return Fn(ecCast, {Null(fdInteger)}, fdString, 10); }, "NULL"},
        FunctionCase{"CastToInteger", [] { return Fn(ecCast, {Str("42")}, fdInteger, 4); }, "42"}),
    kName);

// Weeks follow ISO 8601. Friday 1 January 2010 still belongs to week 53 of 2009, and Monday 29
// December 2008 opens week 1 of 2009, because that week holds Thursday 1 January. The time
// 49530250 is 13:45:30.250 in milliseconds. The FromMSecs functions give the part within the next
// larger unit: 90000000 ms is 25 hours, hence 1 day and 1 hour. Parts a type does not have, such
// as the year of a time, are 0.
INSTANTIATE_TEST_SUITE_P(
    Calendar, FunctionTest,
    ::testing::Values(
        FunctionCase{"DayOfWeekOfSunday", [] { return Integer(ecExtractDayOfWeek, {Date(2010, 1, 3)}); },
                     "7"},
        FunctionCase{"DayOfWeekOfMonday", [] { return Integer(ecExtractDayOfWeek, {Date(2010, 1, 4)}); },
                     "1"},
        FunctionCase{"WeekOfFridayFirstJanuary", [] { return Integer(ecExtractWeek, {Date(2010, 1, 1)}); },
                     "53"},
        FunctionCase{"WeekOfLateDecember", [] { return Integer(ecExtractWeek, {Date(2008, 12, 29)}); }, "1"},
        FunctionCase{"WeekOfMidYear", [] { return Integer(ecExtractWeek, {Stamp(2024, 7, 1, 5000)}); }, "27"},
        FunctionCase{"YearOfStamp", [] { return Integer(ecExtractYear, {Stamp(2024, 2, 29, 5000)}); },
                     "2024"},
        FunctionCase{"MonthOfDate", [] { return Integer(ecExtractMonth, {Date(2024, 2, 29)}); }, "2"},
        FunctionCase{"DayOfDate", [] { return Integer(ecExtractDay, {Date(2024, 2, 29)}); }, "29"},
        FunctionCase{"DayOfYearLeap", [] { return Integer(ecExtractDayOfYear, {Date(2024, 12, 31)}); },
                     "366"},
        FunctionCase{"DayOfYearFirst", [] { return Integer(ecExtractDayOfYear, {Date(1, 1, 1)}); }, "1"},
        FunctionCase{"HourOfTime", [] { return Integer(ecExtractHour, {Time(49530250)}); }, "13"},
        FunctionCase{"MinuteOfTime", [] { return Integer(ecExtractMinute, {Time(49530250)}); }, "45"},
        FunctionCase{"SecondOfTime", [] { return Integer(ecExtractSecond, {Time(49530250)}); }, "30"},
        FunctionCase{"MSecondOfStamp",
                     [] { return Integer(ecExtractMSecond, {Stamp(2024, 1, 1, 49530250)}); }, "250"},
        FunctionCase{"MSecondRoundsStamp",
                     [] {
                       // Sets the stamp 0.6 ms after midnight, which extraction rounds to 1 ms.
                       // The FromMSecs functions cut instead: 3725999.9 ms gives 999 and not 1000.
                       return Integer(ecExtractMSecond,
                                      {Typed(fdTimeStamp, DayOf(2024, 1, 1) * 86400000.0 + 0.6)});
                     },
                     "1"},
        FunctionCase{"HourOfDate", [] { return Integer(ecExtractHour, {Date(2024, 1, 1)}); }, "0"},
        FunctionCase{"YearOfTime", [] { return Integer(ecExtractYear, {Time(1000)}); }, "0"},
        FunctionCase{"WeekOfTime", [] { return Integer(ecExtractWeek, {Time(1000)}); }, "0"},
        FunctionCase{"ExtractOfNull", [] { return Integer(ecExtractYear, {Null(fdDate, 4)}); }, "NULL"},
        FunctionCase{"DaysFromMSecs", [] { return Integer(ecDaysFromMSecs, {Int(90000000)}); }, "1"},
        FunctionCase{"HoursFromMSecs", [] { return Integer(ecHoursFromMSecs, {Int(90000000)}); }, "1"},
        FunctionCase{"YearsFromMSecs", [] { return Integer(ecYearsFromMSecs, {Large(2 * 31536000000 + 5)}); },
                     "2"},
        FunctionCase{"MinsFromMSecs", [] { return Integer(ecMinsFromMSecs, {Float(3725999.9)}); }, "2"},
        FunctionCase{"SecsFromMSecs", [] { return Integer(ecSecsFromMSecs, {Float(3725999.9)}); }, "5"},
        FunctionCase{"MSecsFromMSecs", [] { return Integer(ecMSecsFromMSecs, {Float(3725999.9)}); }, "999"},
        FunctionCase{"FromMSecsOfNull", [] { return Integer(ecMSecsFromMSecs, {Null(fdInteger)}); }, "NULL"}),
    kName);

// Builds the two parallel lists a CASE node works on: the value at an index belongs to the
// condition at that index. One value more than there are conditions is the ELSE result. Size 2
// holds one character and its terminator, enough for the one-letter results used here.
TExpToken* CaseOf(std::vector<TExpToken*> conditions, std::vector<TExpToken*> values) {
  return Fn(ecCase,
            {Fn(ecCaseWhenList, std::move(conditions), fdNone, 1),
             Fn(ecCaseThenList, std::move(values), fdNone, 1)},
            fdString, 2);
}

// Covers the choosing functions and, at the end, functions that depend on a table or query
// evaluated without one. Those give 0 and do not fail.
INSTANTIATE_TEST_SUITE_P(
    Conditionals, FunctionTest,
    ::testing::Values(
        FunctionCase{"IfTrue",
                     [] {
                       return Fn(ecIf, {Bool(true), Str("a"), Str("b")}, fdString, 2);
                     },
                     "a"},
        FunctionCase{"IfFalse",
                     [] {
                       return Fn(ecIf, {Bool(false), Str("a"), Str("b")}, fdString, 2);
                     },
                     "b"},
        FunctionCase{"IfNullOfNull",
                     [] {
                       // Takes three arguments: the tested value, the result when it is NULL and
                       // the result when it is not.
                       return Fn(ecIfNull, {Null(fdInteger), Int(1), Int(2)}, fdInteger, 4);
                     },
                     "1"},
        FunctionCase{"IfNullOfValue",
                     [] {
                       // The tested 5 is not returned itself; a value that is not NULL selects the
                       // third argument.
                       return Fn(ecIfNull, {Int(5), Int(1), Int(2)}, fdInteger, 4);
                     },
                     "2"},
        FunctionCase{"CoalesceOfNulls",
                     [] {
                       return Fn(ecCoalesce, {Null(fdInteger), Null(fdInteger)}, fdInteger, 4);
                     },
                     "NULL"},
        FunctionCase{"CoalesceConverts",
                     [] {
                       // The chosen argument is a 2-byte integer and the result a 4-byte one, so
                       // the value has to be converted to the declared type, not just copied with
                       // its size.
                       return Fn(ecCoalesce, {Null(fdInteger), Small(3)}, fdInteger, 4);
                     },
                     "3"},
        FunctionCase{"NullIfEqual",
                     [] {
                       return Fn(ecNullIf, {Int(3), Int(3), Null(fdBoolean, 2)}, fdInteger, 4);
                     },
                     "NULL"},
        FunctionCase{"NullIfDifferent",
                     [] {
                       // Different operands give the first one, so 3 and not 4.
                       return Fn(ecNullIf, {Int(3), Int(4), Null(fdBoolean, 2)}, fdInteger, 4);
                     },
                     "3"},
        FunctionCase{"CaseMatch",
                     [] {
                       // 2 = 1 fails and 2 = 2 holds, so the second value is taken. The third, a
                       // NULL, is the ELSE entry and is not reached.
                       return CaseOf({Binary(ecEqual, Int(2), Int(1)), Binary(ecEqual, Int(2), Int(2))},
                                     {Str("a"), Str("b"), Null(fdString, 1)});
                     },
                     "b"},
        FunctionCase{"CaseNoMatchNoElse",
                     [] {
                       return CaseOf({Binary(ecEqual, Int(2), Int(1))}, {Str("a"), Null(fdString, 1)});
                     },
                     "NULL"},
        FunctionCase{"CaseElse",
                     [] {
                       return CaseOf({Binary(ecEqual, Int(2), Int(1))}, {Str("a"), Str("z")});
                     },
                     "z"},
        FunctionCase{"CaseWithoutElseEntry",
                     [] { return CaseOf({Binary(ecEqual, Int(2), Int(1))}, {Str("a")}); }, "NULL"},
        FunctionCase{"SumCopiesItsArgument", [] { return Fn(ecSum, {Large(7)}, fdFloat, 8); }, "7"},
        FunctionCase{"LastAutoIncOutsideQuery", [] { return Integer(ecLastAutoInc, {Str("Orders")}); }, "0"},
        FunctionCase{"TextSearchWithoutTable",
                     [] {
                       // The second text does contain the word. The answer is still 0, because no
                       // source table is set and there is no fallback to an ordinary text search.
                       return Fn(ecTextSearch, {Str("word"), Str("some words")}, fdBoolean, 2);
                     },
                     "0"}),
    kName);

// NULL operands split the functions: Abs, Log, Acos and Power stay NULL, while Sqrt, Cos and Floor
// read the operand as 0, so Cos gives 1. Halves round away from zero, -2.5 to -3. The smallest
// 32-bit integer has no positive counterpart and comes back unchanged. Word is unsigned: read as
// signed, 65535 would be -1 and its absolute value 1.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FunctionTest,
    ::testing::Values(
        FunctionCase{"AbsInteger", [] { return Integer(ecAbs, {Int(-5)}); }, "5"},
        FunctionCase{"AbsSmallestIntegerWraps",
                     [] { return Integer(ecAbs, {Int(std::numeric_limits<int32_t>::min())}); },
                     "-2147483648"},
        FunctionCase{"AbsFloat", [] { return Number(ecAbs, {Float(-2.5)}); }, "2.5"},
        FunctionCase{"AbsBcd", [] { return Fn(ecAbs, {Bcd("-1.25", 2)}, fdBCD, 34, 2); }, "1.25"},
        FunctionCase{"AbsWord", [] { return Fn(ecAbs, {Word(65535)}, fdWord, 2); }, "65535"},
        FunctionCase{"AbsNull", [] { return Integer(ecAbs, {Null(fdInteger)}); }, "NULL"},
        FunctionCase{"RoundHalfUp", [] { return Number(ecRound, {Float(2.5)}); }, "3"},
        FunctionCase{"RoundHalfDown", [] { return Number(ecRound, {Float(-2.5)}); }, "-3"},
        FunctionCase{"RoundPlaces",
                     [] {
                       // 1.2345 is 123.45 hundredths, which round to 123 and give 1.23.
                       return Number(ecRound, {Float(1.2345), Int(2)});
                     },
                     "1.23"},
        FunctionCase{"RoundManyPlaces",
                     [] {
                       // A double holds far fewer than 300 decimal places, so there is nothing to
                       // round and the value must come back unchanged.
                       return Number(ecRound, {Float(1.25), Int(300)});
                     },
                     "1.25"},
        FunctionCase{"RoundBcd",
                     [] {
                       // Decimal digits hold 1.235 exactly, so the half rounds up to 1.24. The
                       // result keeps its declared scale of 3 and shows a trailing zero.
                       return Fn(ecRound, {Bcd("1.235", 3), Int(2)}, fdBCD, 34, 3);
                     },
                     "1.240"},
        FunctionCase{"RoundInteger",
                     [] {
                       return Integer(ecRound, {Int(7), Int(2)});
                     },
                     "7"},
        FunctionCase{"TruncateTowardZero", [] { return Number(ecTruncate, {Float(-1.99)}); }, "-1"},
        FunctionCase{"TruncateBcd",
                     [] {
                       // Cuts where rounding would give 1.240, and again fills the result up to
                       // scale 3.
                       return Fn(ecTruncate, {Bcd("1.239", 3), Int(2)}, fdBCD, 34, 3);
                     },
                     "1.230"},
        FunctionCase{"Ceiling", [] { return Fn(ecCeiling, {Float(1.2)}, fdLargeInt, 8); }, "2"},
        FunctionCase{"Floor", [] { return Fn(ecFloor, {Float(-1.2)}, fdLargeInt, 8); }, "-2"},
        FunctionCase{"CeilingBeyond32Bits", [] { return Fn(ecCeiling, {Float(1e10 + 0.5)}, fdLargeInt, 8); },
                     "10000000001"},
        FunctionCase{"FloorBeyond32Bits", [] { return Fn(ecFloor, {Float(-1e10 - 0.5)}, fdLargeInt, 8); },
                     "-10000000001"},
        FunctionCase{"CeilingOfBcd", [] { return Fn(ecCeiling, {Bcd("2.0001", 4)}, fdLargeInt, 8); }, "3"},
        FunctionCase{"SignNegative", [] { return Integer(ecSign, {Float(-0.5)}); }, "-1"},
        FunctionCase{"SignZero", [] { return Integer(ecSign, {Int(0)}); }, "0"},
        FunctionCase{"ModFunction",
                     [] {
                       return Integer(ecMod, {Int(7), Int(2)});
                     },
                     "1"},
        FunctionCase{"LogOfZero", [] { return Number(ecLog, {Int(0)}); }, "NULL"},
        FunctionCase{"LogOfNegative", [] { return Number(ecLog10, {Int(-1)}); }, "NULL"},
        FunctionCase{"Log10", [] { return Number(ecLog10, {Int(1000)}); }, "3"},
        FunctionCase{"AcosOutsideDomain", [] { return Number(ecAcos, {Int(2)}); }, "NULL"},
        FunctionCase{"AsinOfOne", [] { return Number(ecAsin, {Int(0)}); }, "0"},
        FunctionCase{"ExpOverflow", [] { return Number(ecExp, {Int(100000)}); }, "NULL"},
        FunctionCase{"CotOfZero", [] { return Number(ecCot, {Int(0)}); }, "NULL"},
        FunctionCase{"Power",
                     [] {
                       return Number(ecPower, {Int(2), Int(10)});
                     },
                     "1024"},
        FunctionCase{"PowerOfNull",
                     [] {
                       return Number(ecPower, {Null(fdInteger), Int(10)});
                     },
                     "NULL"},
        FunctionCase{"Degrees", [] { return Number(ecDegrees, {Float(std::numbers::pi)}); }, "180"},
        FunctionCase{"SqrtOfBcd", [] { return Number(ecSqrt, {Bcd("2.25", 2)}); }, "1.5"},
        FunctionCase{"AcosOfNull", [] { return Number(ecAcos, {Null(fdFloat)}); }, "NULL"},
        FunctionCase{"SqrtOfNullReadsZero", [] { return Number(ecSqrt, {Null(fdFloat)}); }, "0"},
        FunctionCase{"CosOfNullReadsZero", [] { return Number(ecCos, {Null(fdFloat)}); }, "1"},
        FunctionCase{"LogOfNullIsNull", [] { return Number(ecLog, {Null(fdFloat)}); }, "NULL"},
        FunctionCase{"FloorOfNullReadsZero", [] { return Fn(ecFloor, {Null(fdFloat)}, fdLargeInt, 8); },
                     "0"}),
    kName);

// Has no expected value, since every case must raise the same error code.
struct FailureCase {
  const char* name;
  std::function<TExpToken*()> tree;
};

class FunctionFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The tree is built before the lambda runs, so an error while building it cannot pass for the
// evaluation error the case is about.
TEST_P(FunctionFailureTest, RaisesACodedError) {
  TTree tree(GetParam().tree());
  EXPECT_EQ(CaughtEngineError([&] { Evaluate(*tree); }).ErrorCode, VASKOR_SQLEXEC);
}

// Marks the line between failing and giving NULL. The square root of -1 fails, but Log of 0 and
// Acos of 2 give NULL; Power fails when its result is too large, but Exp gives NULL.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionFailureTest,
    ::testing::Values(
        FailureCase{"SqrtOfNegative", [] { return Number(ecSqrt, {Int(-1)}); }},
        FailureCase{"PowerOfNegativeBaseWithFraction",
                    [] {
                      return Number(ecPower, {Int(-8), Float(0.5)});
                    }},
        FailureCase{"PowerOverflow",
                    [] {
                      // 10 to the power 400 is beyond the largest double, about 1.8e308.
                      return Number(ecPower, {Int(10), Int(400)});
                    }},
        FailureCase{"NegativePlacesInRound",
                    [] {
                      return Number(ecRound, {Float(1.5), Int(-1)});
                    }},
        FailureCase{"NegativePlacesInTruncate",
                    [] {
                      return Number(ecTruncate, {Float(1.5), Int(-1)});
                    }},
        FailureCase{"RepeatBeyondTheLargestString",
                    [] {
                      // 2 characters times 2^30 is 2^31, one more than a signed 32-bit length can
                      // hold.
                      return Text(ecRepeat, {Str("ab"), Int(1 << 30)});
                    }},
        FailureCase{"RepeatOverflowing32Bits",
                    [] {
                      // 16 times 2147483647 is 34359738352. Cut to 32 bits that is -16, which
                      // would slip under an upper limit, so the length must be computed in a wider
                      // type before it is checked.
                      return Text(ecRepeat, {Str(std::string(16, 'x')), Int(0x7FFFFFFF)});
                    }},
        FailureCase{
            "ReplaceBeyondTheLargestString",
            [] {
              // Each of the 100000 letters becomes 1000, making 100000000 characters. That fits a
              // 32-bit integer, so it is the limit on string size that must stop it, not an
              // overflow.
              return Text(ecReplace, {Str("a"), Str(std::string(1000, 'b')), Str(std::string(100000, 'a'))});
            }},
        FailureCase{"MissingArgument", [] { return Text(ecLeft, {Str("abc")}); }}),
    kName);

// Both trees hold a column in the branch that is not needed, and the record has a value for it, so
// the read counter shows whether that branch was evaluated.
TEST(FunctionTest, ShortCircuitsTheUnchosenBranch) {
  TRecord record;
  record.Set("Amount", Int(5));
  TTree chosen(Fn(ecIf, {Bool(true), Int(1), Col("Amount", fdInteger, 4)}, fdInteger, 4));
  Evaluate(*chosen, &record);
  TTree coalesce(Fn(ecCoalesce, {Int(1), Col("Amount", fdInteger, 4)}, fdInteger, 4));
  Evaluate(*coalesce, &record);
  EXPECT_EQ(record.Reads, 0);
  TTree trimmed(Text(ecTrimBoth, {Col("Amount", fdString, 2), Str("xax")}));
  // Puts the trim character straight into the column node's buffer. The record holds 5 under this
  // name, so fetching the column would disturb the "x" and the trimming to "a" would no longer
  // hold.
  trimmed->Args[0]->Value()[0] = 'x';
  Evaluate(*trimmed, &record);
  EXPECT_EQ(TextOf(*trimmed), "a");
  EXPECT_EQ(record.Reads, 0);  // the trim character is not evaluated
}

// Without an argument the value lies in [0, 1); with 10 it is a whole number from 0 to 9. The
// draws are random, so the loop checks bounds on 200 samples and no particular values.
TEST(FunctionTest, RandStaysInItsRange) {
  TTree unit(Number(ecRand, {}));
  TTree whole(Number(ecRand, {Int(10)}));
  for (int i = 0; i < 200; ++i) {
    Evaluate(*unit);
    Evaluate(*whole);
    const double u = ValueOf<double>(*unit);
    const double w = ValueOf<double>(*whole);
    EXPECT_TRUE(u >= 0 && u < 1) << u;
    EXPECT_TRUE(w >= 0 && w < 10 && w == std::floor(w)) << w;
  }
}

TEST(FunctionTest, ConstantsOfTheClockAndGuid) {
  TTree pi(Number(ecPi, {}));
  Evaluate(*pi);
  EXPECT_EQ(ValueOf<double>(*pi), std::numbers::pi);
  TTree guid(Text(ecCurrentGuid, {}));
  Evaluate(*guid);
  const std::string text = TextOf(*guid);
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters; the node's size adds the terminator.
  // The assertion stops the test here because front and back must not be called on an empty
  // string.
  ASSERT_EQ(text.size(), 38u);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(guid->Size(), 39);
  TTree today(Fn(ecCurrentDate, {}, fdDate, 4));
  // Read before the evaluation, so midnight may pass in between; the upper bound allows one day
  // more for that.
  const int32_t before = DateTimeToTimeStamp(NowLocal()).Date;
  Evaluate(*today);
  EXPECT_GE(ValueOf<int32_t>(*today), before);
  EXPECT_LE(ValueOf<int32_t>(*today), before + 1);
  TTree now(Fn(ecCurrentTimestamp, {}, fdTimeStamp, 8));
  Evaluate(*now);
  EXPECT_GE(ValueOf<double>(*now), static_cast<double>(before) * 86400000.0);
}

// Answers with fixed values that differ from the 0 given without a table, so a result shows that
// the table was asked.
class FakeTable : public TExpSourceTable {
 public:
  std::string_view ExpTableName() const override { return "Orders"; }
  bool ExpTextSearch(const TExpToken& column, std::string_view words) override {
    searched = column.ColumnName + ":" + std::string(words);
    return true;
  }
  // Larger than a 16-bit result can hold, to show what happens to a count that does not fit.
  int32_t ExpTextOccurs(const TExpToken&, std::string_view) override { return 70000; }
  int32_t ExpLastAutoIncValue() override { return 41; }
  // Keeps the column name and words of the last search, joined by a colon, so the test can check
  // what was passed on.
  std::string searched;
};

// The text functions find the table through their column argument, whereas ecIdentCurrent has it
// set on the function node itself. The table is declared before the trees that point to it and so
// outlives them.
TEST(FunctionTest, TableFunctionsAskTheSourceTable) {
  FakeTable table;
  TRecord record;
  record.Set("Notes", Str("some words"));
  TExpToken* column = Col("Notes", fdBlob, 1);
  column->SourceTable = static_cast<TExpSourceTable*>(&table);
  TTree search(Fn(ecTextSearch, {Str("word"), column}, fdBoolean, 2));
  Evaluate(*search, &record);
  EXPECT_EQ(ValueOf<int16_t>(*search), 1);
  EXPECT_EQ(table.searched, "Notes:word");
  // Reuses the tree with another function code. Its 2-byte result is read as unsigned, and the
  // count of 70000 is held at 65535; plain truncation to 16 bits would give 4464.
  search->Code = ecTextOccurs;
  Evaluate(*search, &record);
  EXPECT_EQ(ValueOf<uint16_t>(*search), 65535);
  TTree last(Integer(ecIdentCurrent, {Str("Orders")}));
  last->SourceTable = static_cast<TExpSourceTable*>(&table);
  Evaluate(*last);
  EXPECT_EQ(ValueOf<int32_t>(*last), 41);
}

}  // namespace
}  // namespace vaskor::exprnodes
