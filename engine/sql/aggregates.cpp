// Aggregate arithmetic on native values; see aggregates.h.
#include "engine/sql/aggregates.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/runtime/bcd.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/keys.h"

namespace vaskor {

namespace {

// Copies the bytes out instead of casting the pointer, so a value may sit at any alignment in its
// buffer; the bytes are taken in the host's order.
template <class T>
T Load(const uint8_t* value) {
  T v;
  std::memcpy(&v, value, sizeof v);
  return v;
}

// T alone sets how many bytes are written, so the callers spell it out and the buffer must have
// room for it.
template <class T>
void Store(uint8_t* value, T v) {
  std::memcpy(value, &v, sizeof v);
}

// Adds in the unsigned type of the same width: the sum wraps instead of overflowing.
template <class T>
T WrappingAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  // For int32_t, 2147483647 + 1 gives -2147483648.
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// A BCD value that does not convert reads as 0, so it adds nothing to a sum and compares as zero
// instead of raising.
TCurrency CurrencyOfBcd(const uint8_t* value) {
  TCurrency c = 0;
  return TryBcdToCurrency(value, c) ? c : 0;
}

// -1, 0 or 1 for the native values of a type that MIN and MAX order; 0 for types they leave alone.
int CompareNative(TFieldDataType type, const uint8_t* a, const uint8_t* b, uint16_t size, uint32_t locale) {
  // Needs only operator<; a NaN is neither below nor above anything and so ties with every value.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (type) {
    case fdString:
      return CompareLocaleStrings(locale, reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                                  size, false);
    case fdSmallInt:
      return sign(Load<int16_t>(a), Load<int16_t>(b));
    case fdWord:
      return sign(Load<uint16_t>(a), Load<uint16_t>(b));
    case fdInteger:
    case fdDate:
    case fdTime:
      return sign(Load<int32_t>(a), Load<int32_t>(b));
    case fdFloat:
    case fdTimeStamp:
      return sign(Load<double>(a), Load<double>(b));
    case fdLargeInt:
      return sign(Load<int64_t>(a), Load<int64_t>(b));
    case fdBCD:
      return sign(CurrencyOfBcd(a), CurrencyOfBcd(b));
    default:
      // A tie makes MIN and MAX keep the value they already hold.
      return 0;
  }
}

// `size` counts only for types without a fixed width here, such as strings; for the others it is
// ignored.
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

// `type` is the type of the group's column, not of the source. Small integers and words have no
// case because AggregateInputValue has widened them to 32 bits before they get here.
void AddSum(TFieldDataType type, bool groupNull, uint8_t* group, const uint8_t* row, uint8_t scale) {
  switch (type) {
    case fdInteger:
    case fdDate:
    case fdTime:
      Store<int32_t>(group, WrappingAdd(groupNull ? 0 : Load<int32_t>(group), Load<int32_t>(row)));
      break;
    case fdFloat:
    case fdTimeStamp:
      Store<double>(group, (groupNull ? 0.0 : Load<double>(group)) + Load<double>(row));
      break;
    case fdLargeInt:
      Store<int64_t>(group, WrappingAdd(groupNull ? 0 : Load<int64_t>(group), Load<int64_t>(row)));
      break;
    case fdBCD: {
      // Currency counts ten-thousandths: 1.25 + 2.5 is 12500 + 25000 = 37500. The total is rounded
      // to the column's scale on every fold, not just at the end.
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
      return Load<int16_t>(value);
    case fdWord:
      return Load<uint16_t>(value);
    case fdInteger:
    case fdDate:
    case fdTime:
      return Load<int32_t>(value);
    case fdLargeInt:
      // Above 2^53 a double no longer holds every integer, so large values may lose their low
      // digits.
      return static_cast<double>(Load<int64_t>(value));
    case fdBCD:
      return static_cast<double>(CurrencyOfBcd(value)) / 10000.0;
    case fdFloat:
    case fdTimeStamp:
      return Load<double>(value);
    default:
      return 0;
  }
}

// The result overwrites the source value and may be wider: a 2-byte small integer becomes an
// 8-byte double under aiFloat. The buffer must have room for the result, and a second conversion
// needs a fresh copy of the source.
void AggregateInputValue(TAggregateKind kind, TFieldDataType sourceType, uint8_t* value, TAggregateInput input) {
  if (input == aiFloat) {
    Store<double>(value, AggregateFloatOf(sourceType, value));
    return;
  }
  switch (kind) {
    case akSum:
    case akRunSum:
    case akAvg:
      if (sourceType == fdSmallInt) {
        Store<int32_t>(value, Load<int16_t>(value));
      } else if (sourceType == fdWord) {
        Store<int32_t>(value, Load<uint16_t>(value));
      } else if (sourceType == fdInteger) {
        // The sum of an integer column is kept in 64 bits, so the group must then be folded as
        // fdLargeInt.
        Store<int64_t>(value, Load<int32_t>(value));
      }
      break;
    case akStdDev: {
      // A value of -3 becomes 9.0. The plain sum that FinishStdDev also needs comes from a
      // separate aiFloat conversion.
      const double v = AggregateFloatOf(sourceType, value);
      Store<double>(value, v * v);
      break;
    }
    case akCount:
      Store<int32_t>(value, 1);
      break;
    default:
      break;
  }
}

// Expects a row value that AggregateInputValue has already converted. Only the group has a NULL
// flag, so the row value is taken as a real one.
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
        // Equal values leave the group alone, so among strings that compare equal the first one
        // met stays.
        if (kind == akMin ? order >= 0 : order <= 0) break;
      }
      // The first value is copied without a comparison, which also covers types that CompareNative
      // does not order.
      std::memcpy(groupValue, rowValue, NativeSize(type, size));
      break;
    }
    case akStdDev:
      Store<double>(groupValue, (groupNull ? 0.0 : Load<double>(groupValue)) + Load<double>(rowValue));
      break;
    case akCount:
      // Adds a constant 1 and never reads the row value.
      Store<int32_t>(groupValue, WrappingAdd(groupNull ? 0 : Load<int32_t>(groupValue), 1));
      break;
    default:
      break;
  }
}

// Works in place on the sum, so it must run once per group, after the last fold; a second call
// would divide again.
void FinishAverage(TFieldDataType type, uint8_t* sum, int32_t count, uint8_t scale) {
  switch (type) {
    case fdInteger:
    case fdDate:
    case fdTime:
      Store<int32_t>(sum, count == 0 ? 0 : Load<int32_t>(sum) / count);
      break;
    case fdFloat:
    case fdTimeStamp:
      Store<double>(sum, count == 0 ? 0.0 : Load<double>(sum) / count);
      break;
    case fdLargeInt:
      Store<int64_t>(sum, count == 0 ? 0 : Load<int64_t>(sum) / count);
      break;
    case fdBCD: {
      TCurrency average = 0;
      if (count != 0) {
        // A sum of 10.00 over 3 rows is 100000 / 3, rounded to 33333, or 3.3333; the column's
        // scale is applied after that.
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
  // One value would make the divisor count - 1 zero.
  if (count <= 1) return 0;
  // Sample variance from the two running sums: 2, 4 and 6 give sum 12 and squares 56, so (56 - 48)
  // / 2 = 4 and the result is 2.
  const double radicand = (squares - sum * sum / count) / (count - 1);
  // Cancellation can leave a tiny negative radicand for equal values.
  return radicand > 0 ? std::sqrt(radicand) : 0;
}

}  // namespace vaskor
