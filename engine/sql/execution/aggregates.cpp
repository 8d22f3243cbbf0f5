// Aggregate arithmetic on native values; see aggregates.h.
#include "engine/sql/execution/aggregates.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/runtime/convert.h"
#include "engine/runtime/keys.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Adds in the unsigned type of the same width: the sum wraps instead of overflowing.
template <class T>
T WrappingAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // For int32_t, -2147483648 + -1 gives 2147483647; signed addition would be undefined there.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// The failure of a conversion is not reported: the value counts as 0 in sums, comparisons and
// AggregateFloatOf alike.
TCurrency CurrencyOfBcd(const uint8_t* value) {
  TCurrency c = 0;
  return TryBcdToCurrency(value, c) ? c : 0;
}

// -1, 0 or 1 for the native values of a type that MIN and MAX order; 0 for types they leave alone.
int CompareNative(TFieldDataType type, const uint8_t* a, const uint8_t* b, uint16_t size, uint32_t locale) {
  // With a NaN on either side both tests are false and the result is 0, so a NaN row never
  // replaces a group value, and a NaN group value is never replaced.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (type) {
    case fdString:
      return CompareLocaleStrings(locale, reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                                  size, false);
    case fdSmallInt:
      return sign(GetInt16LE(a), GetInt16LE(b));
    case fdWord:
      return sign(GetUInt16LE(a), GetUInt16LE(b));
    case fdInteger:
    case fdDate:
    case fdTime:
      return sign(GetInt32LE(a), GetInt32LE(b));
    case fdFloat:
    case fdTimeStamp:
      return sign(GetDoubleLE(a), GetDoubleLE(b));
    case fdLargeInt:
      return sign(GetInt64LE(a), GetInt64LE(b));
    case fdBCD:
      // Compared as Currency, which has four decimals, so BCD values that differ only beyond them
      // can tie.
      return sign(CurrencyOfBcd(a), CurrencyOfBcd(b));
    default:
      return 0;
  }
}

// Tells MIN and MAX how many bytes to copy. A fixed-width type ignores `size`; a string takes the
// full `size` of its column, whatever the length of its text.
size_t NativeSize(TFieldDataType type, uint16_t size) {
  switch (type) {
    case fdSmallInt:
    case fdWord:
    case fdBoolean:
      return 2;
    case fdInteger:
    case fdDate:
    case fdTime:
      return 4;
    case fdFloat:
    case fdTimeStamp:
    case fdLargeInt:
      return 8;
    case fdBCD:
      return kBcdSize;
    default:
      return size;
  }
}

// A type without a case, such as fdSmallInt, leaves the group untouched; this relies on
// AggregateInputValue having widened small integers and words first.
void AddSum(TFieldDataType type, bool groupNull, uint8_t* group, const uint8_t* row, uint8_t scale) {
  switch (type) {
    case fdInteger:
    case fdDate:
    case fdTime:
      PutInt32LE(group, WrappingAdd(groupNull ? 0 : GetInt32LE(group), GetInt32LE(row)));
      break;
    case fdFloat:
    case fdTimeStamp:
      PutDoubleLE(group, (groupNull ? 0.0 : GetDoubleLE(group)) + GetDoubleLE(row));
      break;
    case fdLargeInt:
      PutInt64LE(group, WrappingAdd(groupNull ? 0 : GetInt64LE(group), GetInt64LE(row)));
      break;
    case fdBCD: {
      // Both sides pass through Currency, so the addition is exact on scaled integers: 0.1 + 0.2
      // is 1000 + 2000 = 3000. The group is read back at the column's scale on the next fold, so
      // each step builds on an already rounded total.
      const TCurrency sum = WrappingAdd(groupNull ? 0 : CurrencyOfBcd(group), CurrencyOfBcd(row));
      CurrencyToBcd(scale, group, RoundCurrency(scale, sum));
      break;
    }
    default:
      break;
  }
}

}  // namespace

double AggregateFloatOf(TFieldDataType type, const uint8_t* value) {
  switch (type) {
    case fdSmallInt:
      return GetInt16LE(value);
    case fdWord:
      return GetUInt16LE(value);
    case fdInteger:
    case fdDate:
    case fdTime:
      return GetInt32LE(value);
    case fdLargeInt:
      return static_cast<double>(GetInt64LE(value));
    case fdBCD:
      // Currency is an integer count of ten-thousandths: 37500 becomes 3.75.
      return static_cast<double>(CurrencyOfBcd(value)) / 10000.0;
    case fdFloat:
    case fdTimeStamp:
      return GetDoubleLE(value);
    default:
      return 0;
  }
}

void AggregateInputValue(TAggregateKind kind, TFieldDataType sourceType, uint8_t* value, TAggregateInput input) {
  if (input == aiFloat) {
    // The argument is evaluated before the write, so the wider double may overwrite the bytes it
    // was read from.
    PutDoubleLE(value, AggregateFloatOf(sourceType, value));
    return;
  }
  switch (kind) {
    case akSum:
    case akRunSum:
    case akAvg:
      if (sourceType == fdSmallInt) {
        PutInt32LE(value, GetInt16LE(value));
      } else if (sourceType == fdWord) {
        // Read unsigned, so 65535 stays 65535 instead of turning into -1.
        PutInt32LE(value, GetUInt16LE(value));
      } else if (sourceType == fdInteger) {
        // Grows the value from 4 to 8 bytes in place. Large integers, floats and BCD have no
        // branch and keep their form.
        PutInt64LE(value, GetInt32LE(value));
      }
      break;
    case akStdDev: {
      // Overwrites the source with its square, so the aiFloat column must be converted from its
      // own copy.
      const double v = AggregateFloatOf(sourceType, value);
      PutDoubleLE(value, v * v);
      break;
    }
    case akCount:
      PutInt32LE(value, 1);
      break;
    default:
      break;
  }
}

// The group's NULL flag is only read here; the caller must clear it after the first fold, or the
// next row would start the group over.
void UpdateAggregateValue(TAggregateKind kind, TFieldDataType type, bool groupNull, uint8_t* groupValue,
                          const uint8_t* rowValue, uint16_t size, uint8_t scale, uint32_t locale) {
  switch (kind) {
    case akSum:
    case akRunSum:
    case akAvg:
      AddSum(type, groupNull, groupValue, rowValue, scale);
      break;
    case akMin:
    case akMax: {
      if (!groupNull) {
        const int order = CompareNative(type, rowValue, groupValue, size, locale);
        // MIN with group 5 replaces it for row 3 (order -1) but not for 5 or 8; MAX is the mirror
        // image. The break leaves the switch before the copy.
        if (kind == akMin ? order >= 0 : order <= 0) break;
      }
      std::memcpy(groupValue, rowValue, NativeSize(type, size));
      break;
    }
    case akStdDev:
      // Both columns of STDDEV hold doubles, so `type` plays no part. The row value is already
      // squared by AggregateInputValue.
      PutDoubleLE(groupValue, (groupNull ? 0.0 : GetDoubleLE(groupValue)) + GetDoubleLE(rowValue));
      break;
    case akCount:
      PutInt32LE(groupValue, WrappingAdd(groupNull ? 0 : GetInt32LE(groupValue), 1));
      break;
    default:
      break;
  }
}

// Takes the finished sum and replaces it with the average. `count` must cover the same rows as the
// sum.
void FinishAverage(TFieldDataType type, uint8_t* sum, int32_t count, uint8_t scale) {
  switch (type) {
    case fdInteger:
    case fdDate:
    case fdTime:
      // Division truncates toward zero: -7 over 2 rows gives -3.
      PutInt32LE(sum, count == 0 ? 0 : GetInt32LE(sum) / count);
      break;
    case fdFloat:
    case fdTimeStamp:
      PutDoubleLE(sum, count == 0 ? 0.0 : GetDoubleLE(sum) / count);
      break;
    case fdLargeInt:
      PutInt64LE(sum, count == 0 ? 0 : GetInt64LE(sum) / count);
      break;
    case fdBCD: {
      TCurrency average = 0;
      if (count != 0) {
        // Divides in long double and rounds to the nearest ten-thousandth, halves away from zero:
        // 0.0005 over 2 rows is 5 / 2 and becomes 3, or 0.0003.
        average = static_cast<TCurrency>(std::llround(static_cast<long double>(CurrencyOfBcd(sum)) / count));
      }
      CurrencyToBcd(scale, sum, RoundCurrency(scale, average));
      break;
    }
    default:
      break;
  }
}

double FinishStdDev(int32_t count, double sum, double squares) {
  if (count <= 1) return 0;
  // Values 1 and 3 give sum 4 and squares 10: (10 - 16 / 2) / 1 = 2, so the result is about 1.414.
  // A NaN radicand fails the test below and also yields 0.
  const double radicand = (squares - sum * sum / count) / (count - 1);
  // Cancellation can leave a tiny negative radicand for equal values.
  return radicand > 0 ? std::sqrt(radicand) : 0;
}

}  // namespace vaskor
