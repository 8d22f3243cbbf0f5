// Operators by operand type. Comparisons yield -1/0 booleans normalised for boolean results; NULL
// takes part by the fixed two-valued rules (NULL = NULL is TRUE); BCD values take part as Currency
// (ten-thousandths) widened to 128 bits, so neither a compare nor a product can overflow.
#include "engine/runtime/exproperators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/runtime/convert.h"
#include "engine/runtime/keys.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

namespace {

// Evaluates the operators of an expression tree on typed nodes and converts numbers between field
// types. EvaluateBinaryOperator strips the code's high bit and hands the pair to the comparison or
// arithmetic branch, which tests both data types and reads the raw bytes as 64-bit integers,
// 128-bit ten-thousandths or extended floats. SelectBinaryRoutine makes that same choice once per
// node and returns a routine specialised for the pair, or EvaluateBinaryOperator where none
// exists. Two operands whose types have no rule together leave the result node as it was, so its
// DataType and contents must be set up beforehand. No state is kept between calls.
__extension__ using TInt128 = __int128;

constexpr int64_t kCurrencyScale = 10000;

bool IsDateKind(TFieldDataType type) {
  return type == fdDate || type == fdTime || type == fdTimeStamp;
}

// Booleans and the date types are left out on purpose: they have their own rules, and arithmetic
// on a boolean ends without a result because this test fails.
bool IsNumberType(TFieldDataType type) {
  return IsIntegerType(type) || type == fdFloat || type == fdBCD;
}

bool IsBytesType(TFieldDataType type) {
  return type == fdBytes || type == fdVarBytes;
}

// The value of an integer type (booleans by their stored int16).
int64_t Int64Of(TFieldDataType type, const uint8_t* value) {
  // Values are copied out with memcpy because the byte buffer promises no alignment. Dates and
  // times share the int32 case. A type that is not listed reads as 0 instead of failing, so
  // callers test the type before they trust the number.
  switch (type) {
    case fdSmallInt:
    case fdBoolean: {
      int16_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case fdInteger:
    case fdDate:
    case fdTime: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case fdWord: {
      uint16_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case fdLargeInt: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    default:
      return 0;
  }
}

double DoubleOf(const uint8_t* value) {
  double v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// A BCD that cannot be turned into a Currency counts as 0, so callers never see a conversion
// failure.
TCurrency CurrencyOf(const uint8_t* value) {
  TCurrency c = 0;
  return TryBcdToCurrency(value, c) ? c : 0;
}

// A number in ten-thousandths: a BCD's Currency, an integer times 10000.
TInt128 ScaledOf(TFieldDataType type, const uint8_t* value) {
  if (type == fdBCD) return CurrencyOf(value);
  // Widening comes before the multiplication: a large integer times 10000 needs about 77 bits and
  // would overflow int64_t.
  return static_cast<TInt128>(Int64Of(type, value)) * kCurrencyScale;
}

// n / d rounded to the nearest integer, ties to even; d is not 0.
TInt128 DivideRoundEven(TInt128 n, TInt128 d) {
  // Integer division truncates toward zero, so q is at most one step short of the rounded value.
  // 25 / 10 gives q = 2 with a tie and stays at the even 2; 35 / 10 gives q = 3 with a tie and
  // moves to 4; -35 / 10 moves from -3 to -4.
  TInt128 q = n / d;
  TInt128 r = n % d;
  if (r == 0) return q;
  if (r < 0) r = -r;
  // This holds the whole of |d|. Comparing twice the remainder with it finds the halfway point
  // exactly, even for an odd divisor.
  const TInt128 half = d < 0 ? -d : d;
  // The direction comes from the signs of n and d, not from q, which may be 0: -2 / 3 truncates to
  // 0, yet has to round to -1.
  const int step = (n < 0) != (d < 0) ? -1 : 1;
  const TInt128 twice = r * 2;
  if (twice > half || (twice == half && (q & 1) != 0)) q += step;
  return q;
}

// A Currency result encoded with `scale` places; a value beyond the Currency range is NULL.
void WriteBcd(TExpToken& result, TInt128 c, int scale) {
  // The range is tested while the value still has 128 bits; after the cast to TCurrency an
  // overflow could no longer be seen. A failed encoding ends the same way, as NULL over a zeroed
  // buffer.
  if (c > std::numeric_limits<int64_t>::max() || c < std::numeric_limits<int64_t>::min() ||
      !CurrencyToBcd(scale, result.Value(), static_cast<TCurrency>(c))) {
    result.IsNull = true;
    std::memset(result.Value(), 0, kBcdSize);
  }
}

// Callers compute in unsigned arithmetic, where overflow wraps by definition, and only the
// finished bits become signed here. 2147483647 + 1 is thus stored as -2147483648.
void WriteInt32Wrapped(TExpToken& result, uint32_t bits) {
  WriteValue<int32_t>(result, static_cast<int32_t>(bits));
}

void WriteInt64Wrapped(TExpToken& result, uint64_t bits) {
  WriteValue<int64_t>(result, static_cast<int64_t>(bits));
}

void WriteDouble(TExpToken& result, long double value) {
  WriteValue<double>(result, static_cast<double>(value));
}

// Puts dates and timestamps on one scale by turning a day number into milliseconds. Every type but
// fdDate is read as a double, so an fdTime, which is stored as an int32, must not be passed in.
long double MillisecondsOf(TFieldDataType type, const uint8_t* value) {
  if (type == fdDate) return static_cast<long double>(Int64Of(fdDate, value)) * kMSecsPerDay;
  return DoubleOf(value);
}

// The outcome of comparing two present values; false for a pair without a rule.
bool CompareValues(uint8_t code, const TExpToken& left, const TExpToken& right, uint32_t locale, int& c) {
  const TFieldDataType l = left.DataType;
  const TFieldDataType r = right.DataType;
  const uint8_t* lv = left.Value();
  const uint8_t* rv = right.Value();
  // The code matters here only for pairs that can be equal or different but have no order; the
  // relation itself is applied by the caller through ComparisonHolds.
  const bool equality = code == ecEqual || code == ecNotEqual;
  // An untyped operand on the right of a text counts as the empty string. Each side needs its own
  // spare string, since both pointers are in use at once during the comparison.
  if (IsTextType(l) && (IsTextType(r) || r == fdNone)) {
    std::string leftSpare;
    std::string rightSpare;
    const char* rightText = r == fdNone ? "" : TerminatedText(right, rightSpare);
    c = CompareLocaleStrings(locale, TerminatedText(left, leftSpare), rightText, 0, false);
    return true;
  }
  if (IsNumberType(l) && IsNumberType(r)) {
    if (l == fdBCD || r == fdBCD) {
      // With a float on the other side, both values are brought to ten-thousandths instead of
      // dividing the BCD by 10000, so the BCD takes part as a whole number and not as a rounded
      // fraction.
      if (l == fdFloat || r == fdFloat) {
        const auto scaled = [](TFieldDataType type, const uint8_t* value) {
          return type == fdFloat ? static_cast<long double>(DoubleOf(value)) * kCurrencyScale
                                 : static_cast<long double>(ScaledOf(type, value));
        };
        c = CompareSign(scaled(l, lv), scaled(r, rv));
      } else {
        c = CompareSign(ScaledOf(l, lv), ScaledOf(r, rv));
      }
    } else if (l == fdFloat || r == fdFloat) {
      c = CompareSign(FloatValueOf(l, lv), FloatValueOf(r, rv));
    } else {
      c = CompareSign(Int64Of(l, lv), Int64Of(r, rv));
    }
    return true;
  }
  if (l == fdDate && r == fdDate) {
    c = CompareSign(Int64Of(l, lv), Int64Of(r, rv));
    return true;
  }
  if ((l == fdDate || l == fdTimeStamp) && (r == fdDate || r == fdTimeStamp)) {
    c = CompareSign(MillisecondsOf(l, lv), MillisecondsOf(r, rv));
    return true;
  }
  if (l == fdTime && r == fdTime) {
    c = CompareSign(Int64Of(l, lv), Int64Of(r, rv));
    return true;
  }
  // Truth values are compared, not numbers: a stored 1 equals a stored -1, and the integer 5
  // equals TRUE. The 1 in c only means different and says nothing about order, which is why > and
  // < are refused.
  if ((l == fdBoolean && (r == fdBoolean || IsIntegerType(r))) || (IsIntegerType(l) && r == fdBoolean)) {
    if (!equality) return false;
    c = (Int64Of(l, lv) != 0) == (Int64Of(r, rv) != 0) ? 0 : 1;
    return true;
  }
  if (IsBytesType(l) && IsBytesType(r)) {
    if (!equality) return false;
    // The left value's size decides how many bytes are compared. The capacity test comes first so
    // that CompareMemory does not read beyond the right buffer.
    const auto count = static_cast<size_t>(left.Size());
    c = count > static_cast<size_t>(right.Capacity()) ? 1 : CompareMemory(lv, rv, count, false);
    return true;
  }
  return false;
}

// The two-valued NULL rules of the comparisons: true, with the outcome written, when an operand is
// NULL.
bool DecidedByNulls(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  // With both operands NULL, =, >= and <= give TRUE and the rest FALSE. With one NULL, only <>
  // gives TRUE. The result is therefore a real boolean and not an unknown.
  if (!left.IsNull && !right.IsNull) return false;
  const bool both = left.IsNull && right.IsNull;
  bool outcome = false;
  if (code == ecEqual || code == ecGreaterOrEqual || code == ecLessOrEqual) {
    outcome = both;
  } else if (code == ecNotEqual) {
    outcome = !both;
  }
  WriteBooleanResult(result, outcome);
  return true;
}

void EvaluateCompare(uint8_t code, const TExpToken& left, const TExpToken& right, uint32_t locale,
                     TExpToken& result) {
  const bool leftText = IsTextType(left.DataType);
  // An ordering with a text on the left skips the NULL rules and compares the buffers as they
  // stand. CompareTexts repeats this split, so the two have to change together.
  if (code == ecEqual || code == ecNotEqual || !leftText) {
    if (DecidedByNulls(code, left, right, result)) return;
  } else if (right.DataType == fdNone && (code == ecGreater || code == ecLess)) {
    return;  // a string ordered against the untyped NULL literal: no rule
  }
  int c = 0;
  // When CompareValues knows no rule, c has no meaning and nothing is written.
  if (CompareValues(code, left, right, locale, c)) WriteBooleanResult(result, ComparisonHolds(code, c));
}

// Joins the stored bytes of both texts without looking at IsNull. The result must be a different
// node from both operands: the views point into their buffers, and memcpy does not allow overlap.
void Concatenate(const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const std::string_view a = StoredText(left);
  const std::string_view b = StoredText(right);
  // One byte is added for the terminator, so "ab" and "cde" need 6. The limit is checked before
  // the cast because SetCapacity takes an int32_t.
  const size_t needed = a.size() + b.size() + 1;
  if (needed > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    SetNullValue(result);
    return;
  }
  if (needed > static_cast<size_t>(result.Capacity())) result.SetCapacity(static_cast<int32_t>(needed));
  auto* out = reinterpret_cast<char*>(result.Value());
  std::memcpy(out, a.data(), a.size());
  std::memcpy(out + a.size(), b.data(), b.size());
  out[a.size() + b.size()] = 0;
}

// Dates, times and timestamps with numbers and with each other; false for a pair without a rule.
bool DateArithmetic(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const TFieldDataType l = left.DataType;
  const TFieldDataType r = right.DataType;
  const uint8_t* lv = left.Value();
  const uint8_t* rv = right.Value();
  const bool add = code == ecAdd;
  if (code != ecAdd && code != ecSubtract) return false;
  if (l == fdDate || l == fdTime) {
    // Working on unsigned 32-bit values makes a date or time wrap at the ends of its range instead
    // of overflowing. A negative count works too: base + uint32_t(-1) is base - 1.
    const auto base = static_cast<uint32_t>(Int64Of(l, lv));
    if (IsIntegerType(r)) {  // a large integer counts by its low 32 bits
      const auto n = static_cast<uint32_t>(Int64Of(r, rv));
      WriteInt32Wrapped(result, add ? base + n : base - n);
      return true;
    }
    // Two dates give a count of days and two times a count of milliseconds. A date minus a time,
    // or the sum of two dates, has no rule.
    if (!add && r == l) {
      WriteInt32Wrapped(result, base - static_cast<uint32_t>(Int64Of(r, rv)));
      return true;
    }
    return false;
  }
  if (l == fdTimeStamp) {
    const long double base = DoubleOf(lv);
    // An integer counts in the timestamp's own unit, so adding 1 moves it by a millisecond,
    // whereas adding 1 to a date moves it by a day.
    if (IsIntegerType(r)) {
      const auto n = static_cast<long double>(Int64Of(r, rv));
      WriteDouble(result, add ? base + n : base - n);
      return true;
    }
    if (add) return false;
    // A time is already in milliseconds and is subtracted directly. It must not go through
    // MillisecondsOf, which would read its four bytes as a double.
    if (r == fdTime) {
      WriteDouble(result, base - static_cast<long double>(Int64Of(r, rv)));
      return true;
    }
    if (r == fdDate || r == fdTimeStamp) {
      WriteDouble(result, base - MillisecondsOf(r, rv));
      return true;
    }
    return false;
  }
  // With a number on the left only addition makes sense, as a number minus a date has no meaning
  // here.
  if (!add || !IsIntegerType(l)) return false;
  if (r == fdDate || r == fdTime) {
    // The result width follows the left operand: a large integer plus a date is written as 64
    // bits, while a date plus a large integer is written as 32 in the branch further up.
    if (l == fdLargeInt) {
      WriteInt64Wrapped(result,
                        static_cast<uint64_t>(Int64Of(l, lv)) + static_cast<uint64_t>(Int64Of(r, rv)));
    } else {
      WriteInt32Wrapped(result,
                        static_cast<uint32_t>(Int64Of(l, lv)) + static_cast<uint32_t>(Int64Of(r, rv)));
    }
    return true;
  }
  if (r == fdTimeStamp) {
    WriteDouble(result, static_cast<long double>(Int64Of(l, lv)) + DoubleOf(rv));
    return true;
  }
  return false;
}

void EvaluateMod(const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const TFieldDataType l = left.DataType;
  const TFieldDataType r = right.DataType;
  // Floats and BCDs reach this point as numbers but have no MOD rule, so the result stays
  // untouched.
  if (!IsIntegerType(l) || !IsIntegerType(r)) return;
  // The remainder takes the sign of the left operand, as C++ defines it: -7 MOD 3 is -1. MOD by
  // zero gives NULL.
  const int64_t a = Int64Of(l, left.Value());
  const int64_t b = Int64Of(r, right.Value());
  if (b == 0) {
    result.IsNull = true;
    return;
  }
  // x MOD -1 is 0 for every x; computing it would trap on the smallest value.
  const int64_t remainder = b == -1 ? 0 : a % b;
  if (l == fdLargeInt || r == fdLargeInt) {
    WriteValue<int64_t>(result, remainder);
  } else {
    // The narrowing loses nothing: the remainder is never larger in magnitude than the left
    // operand, which here is an int32, an int16 or a word.
    WriteValue<int32_t>(result, static_cast<int32_t>(remainder));
  }
}

// + - * / (codes 17 to 20) of two numbers already read, each kind in the precision and type
// that the number rules give it.

void ComputeFloats(uint8_t code, long double a, long double b, TExpToken& result) {
  switch (code) {
    case ecAdd:
      WriteDouble(result, a + b);
      break;
    case ecSubtract:
      WriteDouble(result, a - b);
      break;
    case ecMultiply:
      WriteDouble(result, a * b);
      break;
    // The default is division. That holds because EvaluateArithmetic takes MOD out first and the
    // selector table offers only the four basic operators. Division by zero yields NULL, not an
    // infinity.
    default:
      if (b == 0) {
        result.IsNull = true;
      } else {
        WriteDouble(result, a / b);
      }
      break;
  }
}

// a and b in ten-thousandths; an operand that is not a BCD is an integer, a whole multiple.
void ComputeBcds(uint8_t code, TInt128 a, TInt128 b, bool leftBcd, bool rightBcd, int scale,
                 TExpToken& result) {
  switch (code) {
    case ecAdd:
      WriteBcd(result, a + b, scale);
      break;
    case ecSubtract:
      WriteBcd(result, a - b, scale);
      break;
    case ecMultiply:
      // An integer operand multiplies unscaled, so the product stays within 126 bits.
      if (!leftBcd) {
        // The division by 10000 is exact since an integer operand was scaled by just that factor.
        // It leaves the product with a single scale factor, so no rounding is needed.
        WriteBcd(result, b * (a / kCurrencyScale), scale);
      } else if (!rightBcd) {
        WriteBcd(result, a * (b / kCurrencyScale), scale);
      } else {
        // Both factors carry 10000, so one has to be divided out: 1.5 * 2.25 is 15000 * 22500 =
        // 337500000, which becomes 33750, or 3.375.
        WriteBcd(result, DivideRoundEven(a * b, kCurrencyScale), scale);
      }
      break;
    default:
      if (b == 0) {
        result.IsNull = true;
      } else {
        // Dividing cancels the scale, so the dividend is scaled once more beforehand: 2 / 3 is
        // 20000 * 10000 / 30000, rounded to 6667, or 0.6667.
        WriteBcd(result, DivideRoundEven(a * kCurrencyScale, b), scale);
      }
      break;
  }
}

// Wrapped in 64 bits when `wide`, else in 32; a quotient is floating point.
void ComputeIntegers(uint8_t code, int64_t a, int64_t b, bool wide, TExpToken& result) {
  // Division leaves the integers before the width is considered: 7 / 2 is 3.5, whatever integer
  // types the operands have. A zero divisor gives NULL.
  if (code == ecDivide) {
    if (b == 0) {
      result.IsNull = true;
    } else {
      WriteDouble(result, static_cast<long double>(a) / static_cast<long double>(b));
    }
    return;
  }
  if (wide) {
    const auto x = static_cast<uint64_t>(a);
    const auto y = static_cast<uint64_t>(b);
    WriteInt64Wrapped(result, code == ecAdd ? x + y : (code == ecSubtract ? x - y : x * y));
  } else {
    // Two words are multiplied in 32 bits as well, so 65535 * 65535 wraps to -131071.
    const auto x = static_cast<uint32_t>(a);
    const auto y = static_cast<uint32_t>(b);
    WriteInt32Wrapped(result, code == ecAdd ? x + y : (code == ecSubtract ? x - y : x * y));
  }
}

void EvaluateArithmetic(uint8_t code, const TExpToken& left, const TExpToken& right, TExpToken& result) {
  const TFieldDataType l = left.DataType;
  const TFieldDataType r = right.DataType;
  // Text comes before the NULL test, so joining with a NULL text uses what its buffer holds and
  // does not make the result NULL. A text plus anything else has no rule and ends here.
  if (code == ecAdd && (IsTextType(l) || IsTextType(r))) {
    if (IsTextType(l) && IsTextType(r)) Concatenate(left, right, result);
    return;
  }
  // This precedes the type tests, so a NULL operand gives NULL even for a pair that has no rule.
  if (left.IsNull || right.IsNull) {
    SetNullValue(result);
    return;
  }
  // One date operand is enough to leave the number rules; otherwise an integer plus a date would
  // be dropped by the number test below.
  if (IsDateKind(l) || IsDateKind(r)) {
    DateArithmetic(code, left, right, result);
    return;
  }
  if (!IsNumberType(l) || !IsNumberType(r)) return;
  if (code == ecMod) {
    EvaluateMod(left, right, result);
    return;
  }
  const uint8_t* lv = left.Value();
  const uint8_t* rv = right.Value();
  if (l == fdFloat || r == fdFloat) {
    ComputeFloats(code, FloatValueOf(l, lv), FloatValueOf(r, rv), result);
  } else if (l == fdBCD || r == fdBCD) {
    // The result is encoded with the BCD operand's scale, and with the left one's when both are
    // BCD.
    ComputeBcds(code, ScaledOf(l, lv), ScaledOf(r, rv), l == fdBCD, r == fdBCD,
                l == fdBCD ? left.Scale : right.Scale, result);
  } else {
    ComputeIntegers(code, Int64Of(l, lv), Int64Of(r, rv), l == fdLargeInt || r == fdLargeInt, result);
  }
}

// The value of a number, date or boolean on one scale, to tell whether a conversion kept it.
long double MagnitudeOf(TFieldDataType type, const uint8_t* value) {
  // Dates and timestamps are both measured in milliseconds, so a timestamp at midnight matches the
  // date made from it, and one at noon does not.
  switch (type) {
    case fdFloat:
    case fdBCD:
      return FloatValueOf(type, value);
    case fdDate:
    case fdTimeStamp:
      return MillisecondsOf(type, value);
    default:
      return static_cast<long double>(Int64Of(type, value));
  }
}

// Booleans as 0 or 1, a small integer into a word by its 16 bits, every other number truncated
// and clamped to T's range.
template <typename T>
bool ConvertToInteger(TFieldDataType sourceType, const uint8_t* source, uint8_t* target) {
  T value;
  // Word targets treat a small integer differently from the wider types: a small integer -1 keeps
  // its bits and becomes 65535, while an integer -1 is clamped to 0. An integer 70000 stored in a
  // small integer is clamped to 32767.
  if (sourceType == fdBoolean) {
    value = Int64Of(sourceType, source) != 0 ? 1 : 0;
  } else if (std::is_same_v<T, uint16_t> && sourceType == fdSmallInt) {
    value = static_cast<T>(Int64Of(sourceType, source));
  } else if (IsNumberType(sourceType)) {
    value = TruncatedClamp<T>(MagnitudeOf(sourceType, source));
  } else {
    return false;
  }
  std::memcpy(target, &value, sizeof value);
  return true;
}

bool ConvertToTarget(TFieldDataType sourceType, const uint8_t* source, TFieldDataType targetType,
                     uint8_t* target, int targetScale) {
  const bool integerSource = IsIntegerType(sourceType);
  const auto store = [target](auto value) { std::memcpy(target, &value, sizeof value); };
  // False means that the pair has no conversion and the target was not written. A value that
  // merely does not fit still returns true, so callers who care about loss need the exact flag of
  // ConvertNumericValue.
  switch (targetType) {
    case fdDate:
      if (sourceType != fdTimeStamp) return false;
      // Rounding first absorbs fractions of a millisecond, so a value 0.4 ms short of midnight
      // counts as the day that begins there. floor then keeps times before day 0 on the right day:
      // -1 ms falls on day -1, where truncation would give 0.
      store(TruncatedClamp<int32_t>(
          std::floor(std::round(static_cast<long double>(DoubleOf(source))) / kMSecsPerDay)));
      return true;
    case fdTimeStamp:
      if (sourceType != fdDate) return false;
      store(static_cast<double>(Int64Of(fdDate, source)) * kMSecsPerDay);
      return true;
    case fdBoolean:
      if (!integerSource) return false;
      store(static_cast<int16_t>(Int64Of(sourceType, source) != 0 ? 1 : 0));
      return true;
    case fdSmallInt:
      return ConvertToInteger<int16_t>(sourceType, source, target);
    case fdInteger:
      return ConvertToInteger<int32_t>(sourceType, source, target);
    case fdWord:
      return ConvertToInteger<uint16_t>(sourceType, source, target);
    case fdLargeInt:
      return ConvertToInteger<int64_t>(sourceType, source, target);
    case fdFloat:
      if (!integerSource && sourceType != fdBCD) return false;
      store(static_cast<double>(FloatValueOf(sourceType, source)));
      return true;
    case fdBCD:
      if (integerSource) {
        // A value that cannot be encoded leaves a zero BCD and still counts as converted.
        if (!Int64ToBcd(Int64Of(sourceType, source), targetScale, target)) std::memset(target, 0, kBcdSize);
      } else if (sourceType == fdFloat) {
        // The float is rounded to four decimals first, the resolution that Currency can hold.
        if (!DoubleToBcd(RoundFloat(4, DoubleOf(source)), targetScale, target)) {
          std::memset(target, 0, kBcdSize);
        }
      } else {
        return false;
      }
      return true;
    default:
      return false;
  }
}

// ---- Routines for one pair of operand types, chosen once per node. Each gives exactly what the
// general routines above give for that pair; only the type tests are gone.

// Stands for a BCD operand in the routines' type parameters; the other parameters are the C++
// types that hold the operand.
struct TBcdOperand {};

template <typename T>
constexpr bool kIsBcd = std::is_same_v<T, TBcdOperand>;

// An integer or BCD operand in ten-thousandths.
template <typename T>
TInt128 ScaledAs(const TExpToken& node) {
  // Must not be instantiated with double, whose fraction the cast to int64_t would cut off. The
  // callers test for a float operand before they come here.
  if constexpr (kIsBcd<T>) {
    return CurrencyOf(node.Value());
  } else {
    return static_cast<TInt128>(static_cast<int64_t>(ReadValue<T>(node))) * kCurrencyScale;
  }
}

// Any operand in extended precision, a BCD as its decimal value.
template <typename T>
long double FloatAs(const TExpToken& node) {
  if constexpr (kIsBcd<T>) {
    return static_cast<long double>(CurrencyOf(node.Value())) / kCurrencyScale;
  } else {
    return static_cast<long double>(ReadValue<T>(node));
  }
}

// A float or BCD operand in ten-thousandths, in extended precision.
template <typename T>
long double ScaledFloatAs(const TExpToken& node) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<long double>(ReadValue<T>(node)) * kCurrencyScale;
  } else {
    return static_cast<long double>(ScaledAs<T>(node));
  }
}

template <typename L, typename R>
constexpr bool kAnyFloat = std::is_floating_point_v<L> || std::is_floating_point_v<R>;

template <typename L, typename R>
constexpr bool kAnyBcd = kIsBcd<L> || kIsBcd<R>;

// A large integer against a float needs the extended precision that the general routines use;
// every other pair of integers and floats compares exactly in double or in 64 bits.
template <typename L, typename R>
constexpr bool kExtended = kAnyFloat<L, R> && (std::is_same_v<L, int64_t> || std::is_same_v<R, int64_t>);

// The code is a template argument too, so that the relation is no longer a choice per value.
template <uint8_t Code, typename L, typename R>
struct TCompareNumbers {
  // The unnamed code and locale parameters keep the signature identical to EvaluateBinaryOperator,
  // so either can stand behind a TBinaryRoutine. Numbers are never text, so the NULL rules apply
  // to all six relations, as in EvaluateCompare.
  static void Run(uint8_t, const TExpToken& left, const TExpToken& right, uint32_t, TExpToken& result) {
    if (DecidedByNulls(Code, left, right, result)) return;
    int c;
    // The mixed BCD and float case has to come first; the plain BCD branch would otherwise read
    // the float through ScaledAs and lose its fraction.
    if constexpr (kAnyBcd<L, R> && kAnyFloat<L, R>) {
      c = CompareSign(ScaledFloatAs<L>(left), ScaledFloatAs<R>(right));
    } else if constexpr (kAnyBcd<L, R>) {
      c = CompareSign(ScaledAs<L>(left), ScaledAs<R>(right));
    } else if constexpr (kExtended<L, R>) {
      c = CompareSign(static_cast<long double>(ReadValue<L>(left)),
                      static_cast<long double>(ReadValue<R>(right)));
    } else if constexpr (kAnyFloat<L, R>) {
      c = CompareSign(static_cast<double>(ReadValue<L>(left)), static_cast<double>(ReadValue<R>(right)));
    } else {
      c = CompareSign(static_cast<int64_t>(ReadValue<L>(left)), static_cast<int64_t>(ReadValue<R>(right)));
    }
    WriteBooleanResult(result, ComparisonHolds(Code, c));
  }
};

// + - * / of two numbers: extended precision with a float, else BCD with a BCD, else wrapped
// integers, and integer division as floating point.
template <uint8_t Code, typename L, typename R>
struct TComputeNumbers {
  static void Run(uint8_t, const TExpToken& left, const TExpToken& right, uint32_t, TExpToken& result) {
    constexpr uint8_t code = Code;
    if (left.IsNull || right.IsNull) {
      SetNullValue(result);
      return;
    }
    // A float outranks a BCD, and a BCD outranks integers, the same order in which
    // EvaluateArithmetic tests them.
    if constexpr (kAnyFloat<L, R>) {
      ComputeFloats(code, FloatAs<L>(left), FloatAs<R>(right), result);
    } else if constexpr (kAnyBcd<L, R>) {
      ComputeBcds(code, ScaledAs<L>(left), ScaledAs<R>(right), kIsBcd<L>, kIsBcd<R>,
                  kIsBcd<L> ? left.Scale : right.Scale, result);
    } else {
      ComputeIntegers(code, static_cast<int64_t>(ReadValue<L>(left)),
                      static_cast<int64_t>(ReadValue<R>(right)),
                      std::is_same_v<L, int64_t> || std::is_same_v<R, int64_t>, result);
    }
  }
};

// The text of a node when its buffer holds a terminator, else nullptr.
const char* TerminatedOrNull(const TExpToken& node) {
  const auto* data = reinterpret_cast<const char*>(node.Value());
  // A text value's size counts its terminator: usually the search is over at its last byte.
  const int32_t size = node.Size();
  // A zero at the last counted byte proves that the text ends inside the buffer, even if an
  // earlier zero ends it sooner. The size is checked against the capacity first, so the probe
  // stays within the buffer.
  if (size > 0 && size <= node.Capacity() && data[size - 1] == 0) return data;
  return std::memchr(data, 0, static_cast<size_t>(node.Capacity())) != nullptr ? data : nullptr;
}

// Strings and BLOBs: NULL decides only = and <>, an ordering compares the buffers as they stand.
template <uint8_t Code>
void CompareTexts(uint8_t, const TExpToken& left, const TExpToken& right, uint32_t locale,
                  TExpToken& result) {
  constexpr uint8_t code = Code;
  // Only = and <> are decided here by NULL, matching the text branch of EvaluateCompare. An
  // untyped right operand does not arrive, since CompareRoutine picks this routine only for two
  // texts.
  if ((code == ecEqual || code == ecNotEqual) && DecidedByNulls(code, left, right, result)) return;
  const char* a = TerminatedOrNull(left);
  const char* b = TerminatedOrNull(right);
  if (a == nullptr || b == nullptr) {
    EvaluateCompare(code, left, right, locale, result);  // unterminated bytes: the copying path
    return;
  }
  WriteBooleanResult(result, ComparisonHolds(code, CompareLocaleStrings(locale, a, b, 0, false)));
}

// Turns the right operand's run-time type into a template argument, after WithNumberTypes has done
// so for the left. The types listed in both switches must match IsNumberType; a type missing here
// merely falls back to the general path.
template <template <typename, typename> class Kernel, typename L>
TBinaryRoutine WithRightType(TFieldDataType right) {
  switch (right) {
    case fdSmallInt:
      return &Kernel<L, int16_t>::Run;
    case fdInteger:
      return &Kernel<L, int32_t>::Run;
    case fdWord:
      return &Kernel<L, uint16_t>::Run;
    case fdLargeInt:
      return &Kernel<L, int64_t>::Run;
    case fdFloat:
      return &Kernel<L, double>::Run;
    case fdBCD:
      return &Kernel<L, TBcdOperand>::Run;
    default:
      return nullptr;
  }
}

// Fixes the operator code so that what remains takes just two type parameters, the shape that
// WithNumberTypes expects of its kernel.
template <uint8_t Code>
struct TCodeKernels {
  template <typename L, typename R>
  using Compare = TCompareNumbers<Code, L, R>;
  template <typename L, typename R>
  using Compute = TComputeNumbers<Code, L, R>;
};

// The kernel for two numbers (integers, floats, BCDs), or nullptr for any other pair.
template <template <typename, typename> class Kernel>
TBinaryRoutine WithNumberTypes(TFieldDataType left, TFieldDataType right) {
  switch (left) {
    case fdSmallInt:
      return WithRightType<Kernel, int16_t>(right);
    case fdInteger:
      return WithRightType<Kernel, int32_t>(right);
    case fdWord:
      return WithRightType<Kernel, uint16_t>(right);
    case fdLargeInt:
      return WithRightType<Kernel, int64_t>(right);
    case fdFloat:
      return WithRightType<Kernel, double>(right);
    case fdBCD:
      return WithRightType<Kernel, TBcdOperand>(right);
    default:
      return nullptr;
  }
}

}  // namespace

// Zeroing the Size() bytes matters beyond the flag: text orderings and concatenation read the
// buffer of a NULL operand, and a zeroed first byte makes it read as empty.
void SetNullValue(TExpToken& node) {
  node.IsNull = true;
  std::memset(node.Value(), 0, static_cast<size_t>(node.Size()));
}

// TRUE is 1 in an fdBoolean node and -1 in any other, always as an int16, the width in which
// Int64Of reads booleans back. The node's DataType must therefore be set before the call.
void WriteBooleanResult(TExpToken& node, bool flag) {
  WriteValue<int16_t>(node, flag ? (node.DataType == fdBoolean ? 1 : -1) : 0);
}

// The search runs over the capacity, not the size, and without a terminator the whole buffer is
// the text. The view points into the node and is valid only while its buffer stays in place.
std::string_view StoredText(const TExpToken& node) {
  const auto* data = reinterpret_cast<const char*>(node.Value());
  const auto room = static_cast<size_t>(node.Capacity());
  const void* end = std::memchr(data, 0, room);
  return {data, end == nullptr ? room : static_cast<size_t>(static_cast<const char*>(end) - data)};
}

const char* TerminatedText(const TExpToken& node, std::string& spare) {
  const std::string_view text = StoredText(node);
  // A view shorter than the capacity ended at a zero byte, so the buffer itself can serve as a C
  // string. Otherwise the text is copied into spare, which must then outlive the returned pointer.
  if (text.size() < static_cast<size_t>(node.Capacity())) return text.data();
  spare.assign(text);
  return spare.c_str();
}

// fdBoolean is not counted although Int64Of can read it, which keeps booleans out of arithmetic
// and gives them their own comparison rule.
bool IsIntegerType(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdWord || type == fdLargeInt;
}

bool IsTextType(TFieldDataType type) {
  return type == fdString || type == fdBlob;
}

long double FloatValueOf(TFieldDataType type, const uint8_t* value) {
  switch (type) {
    case fdSmallInt:
    case fdInteger:
    case fdWord:
    case fdLargeInt:
      return static_cast<long double>(Int64Of(type, value));
    case fdFloat:
      return DoubleOf(value);
    case fdBCD:
      // The Currency count is brought back to its decimal value, so 12345 becomes 1.2345.
      return static_cast<long double>(CurrencyOf(value)) / kCurrencyScale;
    default:
      return 0;
  }
}

int32_t IntegerValueOf(TFieldDataType type, const uint8_t* value) {
  if (!IsIntegerType(type)) return 0;
  // A large integer is cut to its low 32 bits and not clamped: 4294967297 gives 1. Floats and BCDs
  // give 0 by the test above.
  return static_cast<int32_t>(static_cast<uint32_t>(Int64Of(type, value)));
}

void EvaluateUnaryOperator(TExpTokenCode code, const TExpToken& operand, TExpToken& result) {
  if (code == ecNot) {
    // NOT marks its result as present even when the operand is NULL; negation and plus pass NULL
    // on.
    result.IsNull = false;
    WriteBooleanResult(result, !StoredBoolean(operand));
    return;
  }
  if (code != ecNegate && code != ecPlus) return;
  if (operand.IsNull) {
    result.IsNull = true;
    return;
  }
  const uint8_t* v = operand.Value();
  const bool negate = code == ecNegate;
  switch (operand.DataType) {
    case fdDate:
    case fdTime:
    case fdInteger: {
      // Negation as 0 - x in unsigned arithmetic wraps, so the smallest int32 stays itself instead
      // of overflowing.
      const auto x = static_cast<uint32_t>(Int64Of(operand.DataType, v));
      WriteInt32Wrapped(result, negate ? 0u - x : x);
      break;
    }
    case fdSmallInt:
    case fdWord: {
      // Both 16-bit types share one path, because negating modulo 65536 gives the same bits for
      // either: a word 1 becomes 65535 and a small integer 1 becomes -1.
      const auto x = static_cast<uint16_t>(Int64Of(operand.DataType, v));
      WriteValue<uint16_t>(result, negate ? static_cast<uint16_t>(0u - x) : x);
      break;
    }
    case fdFloat:
    case fdTimeStamp:
      WriteValue<double>(result, negate ? -DoubleOf(v) : DoubleOf(v));
      break;
    case fdLargeInt: {
      const auto x = static_cast<uint64_t>(Int64Of(fdLargeInt, v));
      WriteInt64Wrapped(result, negate ? 0u - x : x);
      break;
    }
    case fdBCD: {
      // Negating in 128 bits keeps the smallest Currency from overflowing; its positive
      // counterpart is out of range, and WriteBcd turns it into NULL.
      const TInt128 c = CurrencyOf(v);
      WriteBcd(result, negate ? -c : c, operand.Scale);
      break;
    }
    default:
      // Plus on any other type copies the bytes, limited to what the result can hold, and skips
      // the copy when operand and result are the same node. Negation of such a type writes
      // nothing.
      if (!negate) {
        const auto count = static_cast<size_t>(std::min(operand.Size(), result.Capacity()));
        if (&operand != &result) std::memmove(result.Value(), v, count);
      }
      break;
  }
}

void EvaluateBinaryOperator(uint8_t code, const TExpToken& left, const TExpToken& right, uint32_t locale,
                            TExpToken& result) {
  // The high bit is not part of the operator and is dropped. SelectBinaryRoutine applies the same
  // mask, so both treat a flagged code alike.
  code &= 0x7F;
  switch (code) {
    case ecEqual:
    case ecNotEqual:
    case ecGreater:
    case ecLess:
    case ecGreaterOrEqual:
    case ecLessOrEqual:
      EvaluateCompare(code, left, right, locale, result);
      break;
    case ecAnd:
      // AND and OR work on StoredBoolean and do not go through the NULL rules of the comparisons.
      WriteBooleanResult(result, StoredBoolean(left) && StoredBoolean(right));
      break;
    case ecOr:
      WriteBooleanResult(result, StoredBoolean(left) || StoredBoolean(right));
      break;
    case ecAdd:
    case ecSubtract:
    case ecMultiply:
    case ecDivide:
    case ecMod:
      EvaluateArithmetic(code, left, right, result);
      break;
    default:
      break;
  }
}

// The parameters list right before left, and result before both, unlike the other evaluators;
// check the order at each call. Both operands are read as text without a test of their type.
void EvaluatePartialCompare(TExpTokenCode code, uint16_t partialLength, bool caseInsensitive, uint32_t locale,
                            TExpToken& result, const TExpToken& right, const TExpToken& left) {
  if (code != ecEqual && code != ecNotEqual) return;
  bool equal;
  // Same outcome as DecidedByNulls: two NULLs are equal, and a NULL never equals a present value.
  if (left.IsNull || right.IsNull) {
    equal = left.IsNull && right.IsNull;
  } else {
    std::string leftSpare;
    std::string rightSpare;
    equal = CompareLocaleStrings(locale, TerminatedText(left, leftSpare), TerminatedText(right, rightSpare),
                                 partialLength, caseInsensitive) == 0;
  }
  WriteBooleanResult(result, code == ecEqual ? equal : !equal);
}

bool ConvertNumericValue(TFieldDataType sourceType, const uint8_t* source, TFieldDataType targetType,
                         uint8_t* target, int targetScale, bool* exact) {
  // On failure the exact flag is not written, so callers must look at the return value first.
  if (!ConvertToTarget(sourceType, source, targetType, target, targetScale)) return false;
  // The source is read again after the target was written, so the two buffers must not overlap. A
  // small integer -1 turned into the word 65535 is reported as inexact, as is an integer 5 turned
  // into a boolean 1.
  if (exact != nullptr) {
    if (targetType == fdBCD && sourceType == fdFloat) {
      // A float is exact in BCD when its nearest double is the four-decimal value kept.
      *exact = static_cast<double>(FloatValueOf(fdBCD, target)) == DoubleOf(source);
    } else {
      *exact = MagnitudeOf(sourceType, source) == MagnitudeOf(targetType, target);
    }
  }
  return true;
}

namespace {

template <uint8_t Code>
TBinaryRoutine CompareRoutine(TFieldDataType left, TFieldDataType right) {
  if (IsTextType(left) && IsTextType(right)) return &CompareTexts<Code>;
  // Day numbers and milliseconds compare as the int32 they are stored in.
  if ((left == fdDate || left == fdTime) && right == left)
    return &TCompareNumbers<Code, int32_t, int32_t>::Run;
  return WithNumberTypes<TCodeKernels<Code>::template Compare>(left, right);
}

template <uint8_t Code>
TBinaryRoutine ComputeRoutine(TFieldDataType left, TFieldDataType right) {
  // Dates, and texts joined by +, have no kernel and give nullptr, which sends them to the general
  // routine.
  return WithNumberTypes<TCodeKernels<Code>::template Compute>(left, right);
}

}  // namespace

TBinaryRoutine SelectBinaryRoutine(uint8_t code, TFieldDataType left, TFieldDataType right) {
  using TSelector = TBinaryRoutine (*)(TFieldDataType, TFieldDataType);
  // AND, OR and MOD are not in the table and are evaluated by the general routine.
  static constexpr std::pair<uint8_t, TSelector> selectors[] = {
      {ecEqual, CompareRoutine<ecEqual>},
      {ecNotEqual, CompareRoutine<ecNotEqual>},
      {ecGreater, CompareRoutine<ecGreater>},
      {ecLess, CompareRoutine<ecLess>},
      {ecGreaterOrEqual, CompareRoutine<ecGreaterOrEqual>},
      {ecLessOrEqual, CompareRoutine<ecLessOrEqual>},
      {ecAdd, ComputeRoutine<ecAdd>},
      {ecSubtract, ComputeRoutine<ecSubtract>},
      {ecMultiply, ComputeRoutine<ecMultiply>},
      {ecDivide, ComputeRoutine<ecDivide>},
  };
  for (const auto& [selected, selector] : selectors) {
    if (selected != (code & 0x7F)) continue;
    const TBinaryRoutine routine = selector(left, right);
    // The chosen kernels no longer test types, so the choice holds only while both nodes keep
    // their DataType; after a change it has to be made again. Callers must still pass the real
    // code, because the general routine reads it while the kernels ignore it.
    return routine != nullptr ? routine : EvaluateBinaryOperator;
  }
  return EvaluateBinaryOperator;
}

}  // namespace vaskor
