// The field-type conversion matrix: a value turned in place from one field type's native form into
// another's. Invariant: nothing is read past the source size or written past the target size, and a
// value the target cannot hold gives false with its case's fallback stored, never a wrapped value.
#include "engine/runtime/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "engine/runtime/convertinternal.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"

namespace vaskor {

namespace {

using convert_detail::BufferText;
using convert_detail::BufferView;
using convert_detail::DateText;
using convert_detail::kCurrencyUnit;
using convert_detail::Load;
using convert_detail::NativeTimestamp;
using convert_detail::NativeWidth;
using convert_detail::ReadInt64;
using convert_detail::SplitTimestamp;
using convert_detail::Store;
using convert_detail::StoreDateTimeZero;
using convert_detail::StoreText;
using convert_detail::TimeText;
using convert_detail::ToDayNumber;
using convert_detail::TryBoolean;
using convert_detail::TrySqlDate;
using convert_detail::TrySqlDateTime;
using convert_detail::TrySqlTime;
using convert_detail::TryTextToCurrency;
using convert_detail::TryTextToFloat;
using convert_detail::ValidDay;
using convert_detail::ValidMillis;

// 2^63 is exact as a double, while the largest int64 is not and would round up to it. Range tests
// therefore accept -2^63 itself but refuse 2^63, using < at the bottom and >= at the top.
constexpr double kTwoTo63 = 9223372036854775808.0;

// fdBoolean is deliberately outside this set: it is also stored as an int16, but as a target it
// goes through StoreFlag, which writes just 0 or 1.
bool IsIntegerKind(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdWord || type == fdLargeInt;
}

bool IsBytesKind(TFieldDataType type) {
  return type == fdBytes || type == fdVarBytes;
}

// Common refusal: clears the whole target and returns false, so callers can write `return
// Fail(...)`. Source and target share the buffer, so the source value must not be needed after
// this call. A zero toSize writes nothing.
bool Fail(uint8_t* buffer, int32_t toSize) {
  if (toSize > 0) std::memset(buffer, 0, static_cast<size_t>(toSize));
  return false;
}

// An integer into an integer kind, refusing values the target cannot hold.
bool StoreInteger(int64_t value, TFieldDataType type, uint8_t* buffer, int32_t toSize) {
  if (toSize < NativeWidth(type)) return Fail(buffer, toSize);
  switch (type) {
    case fdSmallInt:
      // A break here leaves the switch and ends in Fail. For example, 40000 is refused for
      // fdSmallInt, whose top is 32767, but fits fdWord, whose top is 65535.
      if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max()) break;
      Store<int16_t>(buffer, static_cast<int16_t>(value));
      return true;
    case fdWord:
      if (value < 0 || value > std::numeric_limits<uint16_t>::max()) break;
      Store<uint16_t>(buffer, static_cast<uint16_t>(value));
      return true;
    case fdInteger:
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) break;
      Store<int32_t>(buffer, static_cast<int32_t>(value));
      return true;
    case fdLargeInt:
      Store<int64_t>(buffer, value);
      return true;
    default:
      break;
  }
  return Fail(buffer, toSize);
}

// A native boolean is two bytes wide and is written as exactly 1 or 0.
bool StoreFlag(bool flag, uint8_t* buffer, int32_t toSize) {
  if (toSize < 2) return Fail(buffer, toSize);
  Store<int16_t>(buffer, flag ? 1 : 0);
  return true;
}

bool StoreDouble(double value, uint8_t* buffer, int32_t toSize) {
  if (toSize < 8) return Fail(buffer, toSize);
  Store<double>(buffer, value);
  return true;
}

bool StoreCurrencyBcd(TCurrency value, int32_t scale, uint8_t* buffer, int32_t toSize) {
  // CurrencyToBcd is not told the buffer size, so the room for a whole record has to be checked
  // before the call.
  if (toSize < static_cast<int32_t>(kBcdSize)) return Fail(buffer, toSize);
  return CurrencyToBcd(scale, buffer, value);  // leaves zeros on failure
}

// Raw bytes stay where they are; bytes past the source are cleared. Kept whole when the source's
// significant bytes fit the target.
bool KeepRaw(uint8_t* buffer, int32_t fromSize, int32_t toSize, int32_t significant) {
  // Only the tail between the two sizes is written. A 4-byte integer going to a 6-byte target
  // keeps bytes 0 to 3 and gets zeros in 4 and 5; `significant` affects nothing but the result.
  if (toSize > fromSize) std::memset(buffer + fromSize, 0, static_cast<size_t>(toSize - fromSize));
  return significant <= toSize;
}

bool FloatToInt64(double value, int64_t& n) {
  // NaN would slip through the range test below, since each comparison with it is false, and
  // converting it to an integer is undefined.
  if (!std::isfinite(value)) return false;
  // Fractions are dropped toward zero before the range test: 2.9 gives 2 and -2.9 gives -2.
  const double whole = std::trunc(value);
  if (whole < -kTwoTo63 || whole >= kTwoTo63) return false;
  n = static_cast<int64_t>(whole);
  return true;
}

bool FloatToCurrency(double value, TCurrency& c) {
  if (!std::isfinite(value)) return false;
  // Rounds to the nearest ten-thousandth, halves away from zero: 1.23456 scales to 12345.6 and is
  // kept as 12346, which is 1.2346. If the product overflows to infinity, the range test below
  // refuses it.
  const double scaled = std::round(value * static_cast<double>(kCurrencyUnit));
  if (scaled < -kTwoTo63 || scaled >= kTwoTo63) return false;
  c = static_cast<TCurrency>(scaled);
  return true;
}

bool IntegerToCurrency(int64_t value, TCurrency& c) {
  // The division rounds down to 922337203685477, so multiplying any value within plus or minus
  // this limit by 10000 cannot overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kCurrencyUnit;
  if (value > kLimit || value < -kLimit) return false;
  c = value * kCurrencyUnit;
  return true;
}

bool ConvertFromString(uint8_t* buffer, int32_t fromSize, TFieldDataType to, int32_t toSize,
                       int32_t toScale) {
  // An owned copy, so the result can be written over the source text in the same buffer.
  const std::string text = BufferText(buffer, fromSize);
  switch (to) {
    case fdDate:
    case fdTime:
    case fdTimeStamp: {
      // The room is checked before parsing, because the stores below write the full native width.
      if (toSize < NativeWidth(to)) return Fail(buffer, toSize);
      int32_t day = 0, ms = 0;
      bool ok = false;
      if (to == fdDate) {
        ok = TrySqlDate(text, day);
        if (ok) Store<int32_t>(buffer, day);
      } else if (to == fdTime) {
        ok = TrySqlTime(text, ms);
        if (ok) Store<int32_t>(buffer, ms);
      } else {
        ok = TrySqlDateTime(text, day, ms);
        if (ok) Store<double>(buffer, NativeTimestamp(day, ms));
      }
      // The fallback runs only when parsing failed. It stores the native form of date-time 0
      // instead of plain zero bytes and always returns false, which becomes the result.
      return ok || StoreDateTimeZero(buffer, toSize, to);
    }
    case fdBoolean: {
      bool flag = false;
      if (!TryBoolean(text, flag)) return Fail(buffer, toSize);
      return StoreFlag(flag, buffer, toSize);
    }
    case fdSmallInt:
    case fdWord:
    case fdInteger:
    case fdLargeInt: {
      int64_t value = 0;
      // ReadInt64 accepts decimal digits with a sign and outer blanks, so "12.5" is refused here,
      // whereas a float 12.5 is truncated to 12. A readable but too large number, such as "70000"
      // for fdWord, is refused by StoreInteger.
      if (!ReadInt64(text, value)) return Fail(buffer, toSize);
      return StoreInteger(value, to, buffer, toSize);
    }
    case fdFloat: {
      double value = 0;
      if (!TryTextToFloat(text, value)) return Fail(buffer, toSize);
      return StoreDouble(value, buffer, toSize);
    }
    case fdBCD: {
      TCurrency value = 0;
      // The text reaches BCD by way of Currency, so at most four decimals can survive, whatever
      // toScale asks for.
      if (!TryTextToCurrency(text, value)) return Fail(buffer, toSize);
      return StoreCurrencyBcd(value, toScale, buffer, toSize);
    }
    case fdBytes:
    case fdVarBytes:
      // Only the text's own length has to fit, without its terminator: "abc" from a 10-byte source
      // is whole in a 3-byte target.
      return KeepRaw(buffer, fromSize, toSize, static_cast<int32_t>(text.size()));
    default:
      return Fail(buffer, toSize);
  }
}

bool ConvertFromBytes(uint8_t* buffer, int32_t fromSize, TFieldDataType to, int32_t toSize) {
  // NativeWidth is 0 for texts and bytes, so the size test holds back only kinds with a fixed
  // native form.
  if (to == fdBlob || toSize < NativeWidth(to)) return Fail(buffer, toSize);
  // Clearing must come before the bytes are read as a value: with a 3-byte source and an fdInteger
  // target, the fourth byte has to be zero and not a leftover.
  if (toSize > fromSize) std::memset(buffer + fromSize, 0, static_cast<size_t>(toSize - fromSize));
  if (to == fdString) {
    if (toSize == 0) return false;
    // The length is taken before the terminator is forced in, otherwise a cut would go unnoticed.
    // With both sizes 8, "abcdefgh" has length 8, is stored as "abcdefg" and returns false.
    const size_t length = BufferView(buffer, fromSize).size();
    // A larger target needs no terminator here, because the clearing above already put a zero
    // right after the source.
    if (toSize <= fromSize) buffer[toSize - 1] = 0;
    return length < static_cast<size_t>(toSize);
  }
  // BCD is the one kind whose bytes are checked here. A date or timestamp taken from bytes is
  // range-checked when ConvertFromDateTime later reads it.
  if (to == fdBCD) return IsValidBcd(buffer);
  return true;
}

// Integer kinds, boolean, float and BCD read as one of three forms.
bool ConvertFromNumber(TFieldDataType from, uint8_t* buffer, int32_t fromSize, int32_t fromScale,
                       TFieldDataType to, int32_t toSize, int32_t toScale) {
  const int32_t width = NativeWidth(from);
  // Raw copies leave before any decoding, so the bytes are kept as they stand. Only the native
  // width has to fit; padding after the value does not count.
  if (IsBytesKind(to)) return KeepRaw(buffer, fromSize, toSize, width);
  bool isInteger = true;  // value in `integer`, else in `real` (float) or the BCD record
  int64_t integer = 0;
  double real = 0;
  switch (from) {
    case fdBoolean:
      integer = Load<int16_t>(buffer) != 0 ? 1 : 0;
      break;
    case fdSmallInt:
      integer = Load<int16_t>(buffer);
      break;
    case fdWord:
      integer = Load<uint16_t>(buffer);
      break;
    case fdInteger:
      integer = Load<int32_t>(buffer);
      break;
    case fdLargeInt:
      integer = Load<int64_t>(buffer);
      break;
    case fdFloat:
      isInteger = false;
      real = Load<double>(buffer);
      break;
    default:
      isInteger = false;
      // The record stays in the buffer and the branches below read it from there, so a malformed
      // one is stopped before any of them.
      if (!IsValidBcd(buffer)) return Fail(buffer, toSize);
      break;
  }
  if (to == fdString) {
    std::string text;
    if (from == fdBoolean) {
      text = BooleanToSqlText(integer != 0);
    } else if (isInteger) {
      text = std::to_string(integer);
    } else if (from == fdFloat) {
      text = FloatToSqlText(real);
    } else if (!BcdToText(buffer, std::clamp(fromScale, 0, kBcdMaxPrecision), text)) {
      return Fail(buffer, toSize);
    }
    return StoreText(buffer, toSize, text);
  }
  if (to == fdBoolean) {
    bool zero = true;
    if (isInteger) {
      zero = integer == 0;
    } else if (from == fdFloat) {
      // Negative zero counts as zero and gives false; NaN compares unequal to zero and so gives
      // true.
      zero = real == 0;
    } else {
      BcdIsZero(buffer, zero);
    }
    return StoreFlag(!zero, buffer, toSize);
  }
  if (IsIntegerKind(to)) {
    if (from == fdFloat) {
      // The fraction is dropped before the target's range is checked, so -0.5 becomes 0 and is
      // accepted even by fdWord.
      if (!FloatToInt64(real, integer)) return Fail(buffer, toSize);
    } else if (from == fdBCD) {
      if (!TryBcdToInt64(buffer, integer)) return Fail(buffer, toSize);
    }
    return StoreInteger(integer, to, buffer, toSize);
  }
  if (to == fdFloat) {
    if (isInteger) {
      // Whole numbers beyond 2^53 may be rounded here, since a double cannot hold them all.
      real = static_cast<double>(integer);
    } else if (from == fdBCD && !TryBcdToDouble(buffer, real)) {
      return Fail(buffer, toSize);
    }
    return StoreDouble(real, buffer, toSize);
  }
  if (to == fdBCD) {
    TCurrency c = 0;
    // The float branch needs no case for a BCD source: ConvertFieldValue settles equal types
    // before calling this function. An integer 5 becomes 50000 Currency units.
    const bool ok = isInteger ? IntegerToCurrency(integer, c) : FloatToCurrency(real, c);
    if (!ok) return Fail(buffer, toSize);
    return StoreCurrencyBcd(c, toScale, buffer, toSize);
  }
  return Fail(buffer, toSize);
}

bool ConvertFromDateTime(TFieldDataType from, uint8_t* buffer, int32_t fromSize, TFieldDataType to,
                         int32_t toSize) {
  if (IsBytesKind(to)) return KeepRaw(buffer, fromSize, toSize, NativeWidth(from));
  // Each source kind fills only its own half: a date keeps ms at 0 and so becomes midnight as a
  // timestamp, while a time replaces the day below when a timestamp is wanted.
  int32_t day = kDateDelta, ms = 0;
  if (from == fdDate) {
    day = Load<int32_t>(buffer);
    if (!ValidDay(day)) return Fail(buffer, toSize);
  } else if (from == fdTime) {
    ms = Load<int32_t>(buffer);
    if (!ValidMillis(ms)) return Fail(buffer, toSize);
  } else if (!SplitTimestamp(Load<double>(buffer), day, ms)) {
    return Fail(buffer, toSize);
  }
  switch (to) {
    case fdString:
      if (from == fdDate) return StoreText(buffer, toSize, DateText(day));
      if (from == fdTime) return StoreText(buffer, toSize, TimeText(kTime24Hour, ms));
      return StoreText(buffer, toSize, DateText(day) + " " + TimeText(kTime24Hour, ms));
    case fdTimeStamp:
      // A bare time has no day of its own, so it is placed on today's local date. The result
      // therefore depends on the clock at the moment of conversion.
      if (from == fdTime) day = ToDayNumber(NowLocal());
      return StoreDouble(NativeTimestamp(day, ms), buffer, toSize);
    case fdDate:
      // Only a timestamp can be narrowed to its date or its time; turning a date into a time, or
      // the reverse, breaks out to Fail.
      if (from != fdTimeStamp || toSize < 4) break;
      Store<int32_t>(buffer, day);
      return true;
    case fdTime:
      if (from != fdTimeStamp || toSize < 4) break;
      Store<int32_t>(buffer, ms);
      return true;
    default:
      break;
  }
  return Fail(buffer, toSize);
}

}  // namespace

bool ConvertFieldValue(TFieldDataType fromType, int32_t fromSize, int32_t fromScale, TFieldDataType toType,
                       int32_t toSize, int32_t toScale, uint8_t* buffer) {
  // Nothing can be stored without a buffer or with a negative size, so this is a plain false with
  // no fallback written.
  if (buffer == nullptr || fromSize < 0 || toSize < 0) return false;
  if (fromType == toType) {
    // Equal types other than text leave the buffer untouched, and neither the sizes nor the scales
    // are looked at.
    if (fromType != fdString) return true;
    if (toSize == 0) return false;
    const size_t length = BufferView(buffer, fromSize).size();
    const auto room = static_cast<size_t>(toSize);
    // Ten characters going to 8 bytes get a zero in byte 7, keep seven characters and return
    // false. A short text moving to a smaller target also gets that zero, which lies behind its
    // own end and changes nothing.
    if (toSize < fromSize || length >= room) {
      buffer[toSize - 1] = 0;
    } else if (length == static_cast<size_t>(fromSize)) {
      buffer[length] = 0;  // a text that filled its source gets its terminator inside the target
    }
    return length < room;  // false when characters were cut off
  }
  if (fromType == fdBlob) return true;
  if (fromType == fdString) return ConvertFromString(buffer, fromSize, toType, toSize, toScale);
  if (IsBytesKind(fromType)) return ConvertFromBytes(buffer, fromSize, toType, toSize);
  const int32_t width = NativeWidth(fromType);
  // Blobs, texts and bytes have width 0 and must be dispatched above, or this test would refuse
  // them. It also guarantees that the two calls below can load a full native value from the
  // source.
  if (width == 0 || fromSize < width) return Fail(buffer, toSize);
  if (fromType == fdDate || fromType == fdTime || fromType == fdTimeStamp) {
    return ConvertFromDateTime(fromType, buffer, fromSize, toType, toSize);
  }
  return ConvertFromNumber(fromType, buffer, fromSize, fromScale, toType, toSize, toScale);
}

}  // namespace vaskor
