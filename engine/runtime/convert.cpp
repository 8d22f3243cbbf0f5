// Canonical texts (SQL literals and defaults), native values read from them, validity tests, rounding,
// Currency and the helpers of convertinternal.h. Invariant: every reader has a non-raising Try form
// that the buffer-level routines use, and a value that cannot be kept whole is reported, never wrapped.
#include "engine/runtime/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "engine/runtime/convertinternal.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

using convert_detail::BufferText;
using convert_detail::DateText;
using convert_detail::FromStamp;
using convert_detail::kCurrencyUnit;
using convert_detail::NativeTimestamp;
using convert_detail::NativeWidth;
using convert_detail::Padded;
using convert_detail::ReadInt64;
using convert_detail::Store;
using convert_detail::StoreDateTimeZero;
using convert_detail::TimeText;
using convert_detail::ToDayNumber;
using convert_detail::TryBoolean;
using convert_detail::TrySqlDate;
using convert_detail::TrySqlDateTime;
using convert_detail::TrySqlTime;
using convert_detail::TryTextToCurrency;
using convert_detail::TryTextToFloat;

// Day numbers run from 1 (1 January 0001) to this one; ValidDay and SplitTimestamp take it as the
// upper bound.
constexpr int32_t kMaxDayNumber = 3652059;  // 31 December 9999
constexpr int32_t kMSecsPerDay32 = 86400000;

// The range is checked on the 64-bit value before it is narrowed, so 2147483648 is refused instead
// of turning negative. On failure `n` keeps its old value.
bool ReadInt32(std::string_view text, int32_t& n) {
  int64_t wide = 0;
  if (!ReadInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  n = static_cast<int32_t>(wide);
  return true;
}

// ---- Decimal numbers

// [blanks][sign]digits[.digits][E[sign]digits][blanks]: value = Digits * 10^(Exponent - Places).
struct TNumberText {
  // The sign stands apart from the digits, so a zero can still carry it: TryTextToFloat reads
  // "-0E5" as -0.0.
  bool Negative = false;
  // The digits of both sides of the point, without the point and with leading zeros kept:
  // "12.50E3" gives "1250", Places 2 and Exponent 3, hence 1250 * 10^(3-2) = 12500.
  std::string Digits;
  int64_t Places = 0;
  int64_t Exponent = 0;
};

// Accepts ".5" and "5." as well as the plain forms. `number` is overwritten even when the result
// is false, so callers use it only after true.
bool ParseNumberText(std::string_view text, TNumberText& number) {
  const std::string trimmed = Trim(text);
  size_t i = 0;
  const size_t end = trimmed.size();
  number = TNumberText{};
  if (i < end && (trimmed[i] == '-' || trimmed[i] == '+')) {
    number.Negative = trimmed[i] == '-';
    ++i;
  }
  bool point = false;
  for (; i < end; ++i) {
    const char c = trimmed[i];
    if (c >= '0' && c <= '9') {
      number.Digits.push_back(c);
      if (point) ++number.Places;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      // A second point or any other character ends the digits. Unless it is the E of an exponent,
      // the final test at the end of the text refuses it.
      break;
    }
  }
  // At least one digit must stand before the E: "", "-", "." and "E5" are no numbers.
  if (number.Digits.empty()) return false;
  if (i < end && (trimmed[i] == 'E' || trimmed[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < end && (trimmed[i] == '-' || trimmed[i] == '+')) {
      negativeExponent = trimmed[i] == '-';
      ++i;
    }
    // "1E" and "1E+" are refused; an exponent needs a digit of its own.
    if (i == end) return false;
    int64_t exponent = 0;
    for (; i < end; ++i) {
      const char c = trimmed[i];
      if (c < '0' || c > '9') return false;
      // Far beyond any double: saturate instead of overflowing.
      if (exponent < 1000000) exponent = exponent * 10 + (c - '0');
    }
    // The cap above keeps the exponent at or below 9999999, so the sums with Places and the digit
    // count that callers build cannot overflow.
    number.Exponent = negativeExponent ? -exponent : exponent;
  }
  return i == end;
}

// The digits rounded to `places` decimals with halves away from zero: the integer of
// Digits * 10^(shift) where shift = places + Exponent - Places.
bool ScaledInteger(const TNumberText& number, int64_t places, int64_t& result) {
  // Example for 1.23456 at 4 places: Digits "123456", Places 5, shift = 4 + 0 - 5 = -1, so the
  // last digit is cut, '6' rounds up, and 12345 becomes 12346.
  std::string digits = number.Digits;
  const int64_t shift = places + number.Exponent - number.Places;
  bool up = false;
  if (shift >= 0) {
    // Zero is answered before the length test, so "0E1000000" is 0 rather than refused, and no
    // long run of zeros is appended for it.
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
      result = 0;
      return true;
    }
    // The greatest int64 has 19 digits. Testing before the append also keeps a huge exponent from
    // building a string of millions of zeros.
    if (static_cast<int64_t>(digits.size() - first) + shift > 19) return false;
    digits.append(static_cast<size_t>(shift), '0');
  } else {
    const auto cut = static_cast<uint64_t>(-shift);
    // More digits are cut than exist, so the value lies below a tenth of a unit and rounds to 0:
    // "5E-9" at 4 places has shift -5 but one digit.
    if (cut > digits.size()) {
      digits = "0";
    } else {
      const size_t keep = digits.size() - static_cast<size_t>(cut);
      // With halves away from zero the first cut digit alone decides. `keep` may be 0: "7E-5" at 4
      // places keeps nothing, yet its '7' rounds the result up to 1.
      up = digits[keep] >= '5';
      digits.resize(keep);
      if (digits.empty()) digits = "0";
    }
  }
  // Leading zeros must not count towards the 19-digit limit. When all digits are zero, one stays
  // so that from_chars has something to read.
  const size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
  if (digits.size() > 19) return false;
  uint64_t magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);  // at most 19 digits: fits
  // The magnitude is at most 10^19 - 1 before this step, so adding 1 still fits in 64 unsigned
  // bits; the int64 range is tested only afterwards.
  if (up) ++magnitude;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (number.Negative) {
    // The negative range reaches one further, to 2^63. Negating in unsigned arithmetic yields the
    // lowest int64 without a signed overflow.
    if (magnitude > kMax + 1) return false;
    result = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > kMax) return false;
    result = static_cast<int64_t>(magnitude);
  }
  return true;
}

// The double as a decimal: shortest digits that read back as the same value, and the power of ten
// of the first digit.
void ShortestDecimal(double x, bool& negative, std::string& digits, int& exponent) {
  // `x` must be finite, since "inf" and "nan" have no exponent part to split off; CutDecimals
  // sorts them out first. Example: 0.00125 prints as 1.25e-03 and gives digits "125" and exponent
  // -3.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific);
  std::string_view form(text, static_cast<size_t>(result.ptr - text));
  negative = !form.empty() && form[0] == '-';
  if (negative) form.remove_prefix(1);
  const size_t e = form.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (form[i] != '.') digits.push_back(form[i]);
  }
  exponent = 0;
  std::string_view power = form.substr(e + 1);
  // from_chars accepts a leading '-' but not a '+', which to_chars writes for exponents from 0 up.
  if (!power.empty() && power[0] == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
}

// x cut to `decimals` places on its shortest decimal form, truncated or with halves away from zero.
double CutDecimals(double x, int decimals, bool round) {
  if (x == 0 || !std::isfinite(x)) return x;
  decimals = std::clamp(decimals, 0, 20);
  bool negative = false;
  std::string digits;
  int exponent = 0;
  ShortestDecimal(x, negative, digits, exponent);
  // The decimals that the shortest form really has: 0.00125 has 3 - 1 + 3 = 5, while 1500 (digits
  // "15", exponent 3) has -2. With nothing to cut, x goes back bit for bit.
  const int places = static_cast<int>(digits.size()) - 1 - exponent;
  if (places <= decimals) return x;  // nothing to cut
  // The number of leading digits that stay. For 1.256 at 2 decimals it is 0 + 1 + 2 = 3: '6'
  // rounds "125" up to "126", read back as 126e-2. As there is something to cut here, `keep` is
  // below the digit count and indexing by it is in range.
  const int keep = exponent + 1 + decimals;
  bool up = false;
  if (keep < 0) {
    // Even the first digit lies at least one place beyond the rounding digit: 0.001 at 1 decimal
    // gives keep -1 and becomes 0.
    digits.clear();
  } else {
    up = round && digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
  }
  if (up) {
    // The carry runs left through the nines: 9.99 at 1 decimal keeps "99", which becomes "00" and
    // then "100", that is 10.0. An empty string takes the same path: 0.06 at 1 decimal keeps
    // nothing and becomes "1", that is 0.1.
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  // A result of zero loses its sign, so -0.2 rounded to 0 decimals is 0 and not -0.0.
  if (digits.empty() || digits.find_first_not_of('0') == std::string::npos) return 0;
  // The digits now count units of 10^-decimals. Reading them back as text gives the double nearest
  // to that decimal, which a multiplication or division by a power of ten would not guarantee.
  const std::string normal = digits + "e-" + std::to_string(decimals);
  double result = 0;
  std::from_chars(normal.data(), normal.data() + normal.size(), result);
  return negative ? -result : result;
}

// The step, in ten-thousandths, that `decimals` places leave: 2 gives 100, 0 gives 10000, and 4 or
// more gives 1, which cuts nothing.
int64_t CurrencyUnitOf(int decimals) {
  decimals = std::clamp(decimals, 0, 4);
  int64_t unit = 1;
  for (int i = decimals; i < 4; ++i) unit *= 10;
  return unit;
}

}  // namespace

namespace convert_detail {

// ---- Small helpers

std::string UpperAsciiText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperAscii(c);
  return result;
}

// Text already as long as `width` is never cut, so a larger number keeps all its digits.
std::string Padded(int64_t value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

// The zero-terminated text of a buffer, never reaching past `size` bytes.
std::string_view BufferView(const uint8_t* buffer, int32_t size) {
  // The result points into `buffer` and is usable only while those bytes stay unchanged;
  // BufferText makes a copy for callers that overwrite them.
  if (buffer == nullptr || size <= 0) return {};
  const auto* end = static_cast<const uint8_t*>(std::memchr(buffer, 0, static_cast<size_t>(size)));
  const size_t length = end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(size);
  return {reinterpret_cast<const char*>(buffer), length};
}

std::string BufferText(const uint8_t* buffer, int32_t size) {
  return std::string(BufferView(buffer, size));
}

// Writes text and zero within `size` bytes, zeroing the rest; false when the text had to be cut.
bool StoreText(uint8_t* buffer, int32_t size, std::string_view text) {
  if (buffer == nullptr || size <= 0) return false;
  const size_t room = static_cast<size_t>(size);
  // One byte is held back for the closing zero, so 8 bytes of text in an 8-byte buffer store 7 and
  // report false.
  const size_t length = std::min(text.size(), room - 1);
  std::memcpy(buffer, text.data(), length);
  std::memset(buffer + length, 0, room - length);
  return text.size() < room;
}

// ---- Integers

// [blanks][sign]digits[blanks], decimal only.
bool ReadInt64(std::string_view text, int64_t& n) {
  const std::string_view trimmed = TrimView(text);
  size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '-' || trimmed[i] == '+')) {
    negative = trimmed[i] == '-';
    ++i;
  }
  if (i == trimmed.size()) return false;
  // 2^63, the magnitude of the lowest int64 and one more than a positive value may have. Both
  // signs share the loop, and the positive case is refused after it.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude never passes 2^63: after 922337203685477580 a
    // digit 8 still fits, since (2^63 - 8) / 10 is that same number, but a 9 is refused.
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return false;
  n = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ReadInt(std::string_view text, int& n) {
  int32_t value = 0;
  if (!ReadInt32(text, value)) return false;
  n = value;
  return true;
}

// ---- Decimal numbers

// The common plain form [-]digits[.digits] read in one step: the same correctly rounded value the
// general path computes from its digits and exponent.
bool TryPlainTextToFloat(std::string_view text, double& value) {
  // The form is checked by hand because from_chars alone would also take "inf" and "nan" and would
  // stop without an error at trailing text. Whatever does not fit, such as "+5", " 5", ".5", "5."
  // or an exponent, is left to the general path.
  const auto digitsFrom = [&text](size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
  size_t i = digitsFrom(first);
  if (i == first) return false;
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = i + 1;
    i = digitsFrom(fraction);
    if (i == fraction) return false;
  }
  if (i != text.size()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool TryTextToFloat(std::string_view text, double& value) {
  if (TryPlainTextToFloat(text, value)) return true;
  TNumberText number;
  if (!ParseNumberText(text, number)) return false;
  // Zero is settled here whatever its exponent. Dropping leading zeros also makes the digit count
  // below a true measure of the size.
  const size_t first = number.Digits.find_first_not_of('0');
  if (first == std::string::npos) {
    value = number.Negative ? -0.0 : 0.0;
    return true;
  }
  std::string digits = number.Digits.substr(first);
  const int64_t exponent = number.Exponent - number.Places;
  // "12.5E3" becomes digits "125" and exponent 3 - 1 = 2, read as "125e2". A single conversion
  // from the decimal text means a single rounding.
  std::string normal = digits + "e" + std::to_string(exponent);
  double magnitude = 0;
  const auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), magnitude);
  if (end != normal.data() + normal.size()) return false;
  // from_chars reports too large and too small with the same error, so the decimal position of the
  // first digit tells them apart: "1E400" gives 400 + 1 > 0 and is refused, "1E-400" gives -399
  // and reads as 0.
  if (error == std::errc::result_out_of_range) {
    // Underflow reads as 0, overflow is no value.
    if (exponent + static_cast<int64_t>(digits.size()) > 0) return false;
    magnitude = 0;
  } else if (error != std::errc()) {
    return false;
  }
  value = number.Negative ? -magnitude : magnitude;
  return true;
}

// Goes from digits straight to ten-thousandths without a double in between, so no binary error
// enters; "0.00005" rounds up to 1 unit. Text too large for an int64 of such units is refused.
bool TryTextToCurrency(std::string_view text, TCurrency& value) {
  TNumberText number;
  return ParseNumberText(text, number) && ScaledInteger(number, 4, value);
}

// ---- Dates and times as day numbers and milliseconds of the day

int32_t ToDayNumber(TDateTime value) {
  return DateTimeToTimeStamp(value).Date;
}

TDateTime FromStamp(int32_t day, int32_t ms) {
  return TimeStampToDateTime(TTimeStamp{day, ms});
}

bool TryDayNumber(int year, int month, int day, int32_t& number) {
  TDateTime value = 0;
  // The calendar is checked here, so 30 February ends as false. The encoded value is a whole count
  // of days from 30 December 1899, and kDateDelta moves it to the count in which 1 January 0001 is
  // day 1.
  if (!TryEncodeDate(year, month, day, value)) return false;
  number = static_cast<int32_t>(value) + kDateDelta;
  return true;
}

bool TryMillis(int hour, int minute, int second, int msec, int32_t& ms) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
  // The ranges checked above bound this at 86399999 (23:59:59.999), one below a full day. Neither
  // 24:00 nor a second of 60 passes.
  ms = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

bool ValidDay(int32_t day) {
  return day >= 1 && day <= kMaxDayNumber;
}

bool ValidMillis(int32_t ms) {
  return ms >= 0 && ms < kMSecsPerDay32;
}

// A native timestamp (milliseconds since day 1, as a double) rounded to whole milliseconds.
bool SplitTimestamp(double value, int32_t& day, int32_t& ms) {
  // NaN and infinities must go before the cast to an integer, which is undefined for them; the
  // range test below serves the same end for large values.
  if (!std::isfinite(value)) return false;
  const double rounded = std::round(value);
  if (rounded < 0 || rounded >= static_cast<double>(kMaxDayNumber + 1) * kMSecsPerDay32) return false;
  const auto total = static_cast<int64_t>(rounded);
  day = static_cast<int32_t>(total / kMSecsPerDay32);
  ms = static_cast<int32_t>(total % kMSecsPerDay32);
  // Day numbers start at 1, so a value below 86400000 splits into day 0 and is refused here. `day`
  // and `ms` are already written by then and mean nothing when the result is false.
  return ValidDay(day);
}

double NativeTimestamp(int32_t day, int32_t ms) {
  // The product is formed as a double because it far exceeds 32 bits. For valid days it stays near
  // 3.2 * 10^14, below 2^53, so every millisecond is exact and SplitTimestamp gets the same pair
  // back.
  return static_cast<double>(day) * kMSecsPerDay32 + ms;
}

std::string DateText(int32_t day) {
  int year = 0, month = 0, dayOfMonth = 0;
  // DecodeDate counts from 30 December 1899, a day number from 1 January 0001, hence the
  // subtraction. The range of `day` is not checked here.
  DecodeDate(static_cast<TDateTime>(day - kDateDelta), year, month, dayOfMonth);
  return Padded(year, 4) + "-" + Padded(month, 2) + "-" + Padded(dayOfMonth, 2);
}

std::string TimeText(int mode, int32_t ms) {
  int hour = ms / 3600000;
  const int minute = ms / 60000 % 60;
  const int second = ms / 1000 % 60;
  const int msec = ms % 1000;
  const bool twelve = mode != kTime24Hour;
  // Must be taken before the hour is folded to 12: 15 becomes 3 PM, 0 becomes 12 AM, and 12 stays
  // 12 PM.
  const bool pm = hour >= 12;
  if (twelve) {
    if (hour >= 12) hour -= 12;
    if (hour == 0) hour = 12;
  }
  std::string text = Padded(hour, 2) + ":" + Padded(minute, 2);
  // Seconds also carry milliseconds of a whole minute, so 10:30:00.500 keeps its half second.
  if (second != 0 || msec != 0) text += ":" + Padded(second, 2);
  // The milliseconds are written as a plain count without padding, not as a decimal fraction: 5 ms
  // gives ".5", which TrySqlTime reads back as 5 ms. Writer and reader must change together.
  if (msec != 0) text += "." + std::to_string(msec);
  if (twelve) text += pm ? " PM" : " AM";
  return text;
}

bool TrySqlDate(std::string_view text, int32_t& day) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view rest = text.substr(dash + 1);
  const size_t second = rest.find('-');
  if (second == std::string_view::npos) return false;
  int year = 0, month = 0, dayOfMonth = 0;
  // Each part may have fewer digits than the canonical text, as in "2024-1-5". A further dash
  // lands in the last part, where ReadInt refuses it.
  if (!ReadInt(text.substr(0, dash), year) || !ReadInt(rest.substr(0, second), month) ||
      !ReadInt(rest.substr(second + 1), dayOfMonth)) {
    return false;
  }
  return TryDayNumber(year, month, dayOfMonth, day);
}

bool TrySqlTime(std::string_view text, int32_t& ms) {
  // Upper case lets "pm" match too. The marker is searched for and removed wherever it stands, and
  // the Trim below drops the blank it leaves in "10:30 PM".
  std::string upper = UpperAsciiText(text);
  bool twelve = false;
  int offset = 0;
  size_t marker = upper.find("AM");
  if (marker != std::string::npos) {
    upper.erase(marker, 2);
    twelve = true;
  } else if ((marker = upper.find("PM")) != std::string::npos) {
    upper.erase(marker, 2);
    twelve = true;
    offset = 12;
  }
  const std::string rest = Trim(upper);
  const size_t colon = rest.find(':');
  // Hour and minute are required, seconds and milliseconds optional; "10" alone is no time.
  if (colon == std::string::npos) return false;
  int hour = 0, minute = 0, second = 0, msec = 0;
  if (!ReadInt(std::string_view(rest).substr(0, colon), hour)) return false;
  const std::string_view after = std::string_view(rest).substr(colon + 1);
  const size_t colon2 = after.find(':');
  if (colon2 != std::string_view::npos) {
    if (!ReadInt(after.substr(0, colon2), minute)) return false;
    const std::string_view seconds = after.substr(colon2 + 1);
    const size_t dot = seconds.find('.');
    if (dot != std::string_view::npos) {
      if (!ReadInt(seconds.substr(0, dot), second) || !ReadInt(seconds.substr(dot + 1), msec)) return false;
    } else if (!ReadInt(seconds, second)) {
      return false;
    }
  } else if (!ReadInt(after, minute)) {
    return false;
  }
  if (twelve) {
    // 12 AM is hour 0 and 12 PM stays 12; other hours gain the offset, so 3 PM is 15. An hour such
    // as 13 PM becomes 25, which TryMillis refuses.
    if (hour == 12) {
      if (offset == 0) hour = 0;
    } else {
      hour += offset;
    }
  }
  return TryMillis(hour, minute, second, msec, ms);
}

bool TrySqlDateTime(std::string_view text, int32_t& day, int32_t& ms) {
  // The first blank parts date from time, so the blank in "2024-01-05 3:30 PM" before PM stays in
  // the time. A time on its own is recognized only when it holds no blank, as in "3:30PM".
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    return TrySqlDate(text.substr(0, blank), day) && TrySqlTime(text.substr(blank + 1), ms);
  }
  if (text.find(':') != std::string_view::npos) {
    // A time alone is placed on 30 December 1899, day zero of the platform's date-time, so that
    // its value is the time fraction only.
    day = kDateDelta;
    return TrySqlTime(text, ms);
  }
  ms = 0;
  return TrySqlDate(text, day);
}

// Only these two words count; "1" and "0" are refused, and `flag` then keeps its value.
bool TryBoolean(std::string_view text, bool& flag) {
  if (SameText(text, "TRUE")) {
    flag = true;
    return true;
  }
  if (SameText(text, "FALSE")) {
    flag = false;
    return true;
  }
  return false;
}

// ---- Native field values

int NativeWidth(TFieldDataType type) {
  switch (type) {
    case fdBoolean:
    case fdSmallInt:
    case fdWord:
      return 2;
    case fdDate:
    case fdTime:
    case fdInteger:
      return 4;
    case fdTimeStamp:
    case fdFloat:
    case fdLargeInt:
      return 8;
    case fdBCD:
      return static_cast<int>(kBcdSize);
    default:
      // 0 stands for a type without a fixed width in this table. A size test against it passes for
      // any non-negative size, so callers sort out such types themselves.
      return 0;
  }
}

bool StoreDateTimeZero(uint8_t* buffer, int32_t size, TFieldDataType type) {
  if (size < NativeWidth(type)) return false;
  if (type == fdDate) Store<int32_t>(buffer, kDateDelta);
  if (type == fdTime) Store<int32_t>(buffer, 0);
  if (type == fdTimeStamp) Store<double>(buffer, NativeTimestamp(kDateDelta, 0));
  // False on every path, also after a successful store, so that a caller can return this call
  // directly as its own failure while the buffer holds a defined value.
  return false;
}

}  // namespace convert_detail

// ---- Errors

void RaiseConvertError(std::string_view format, std::string_view text) {
  std::string message(format);
  const size_t at = message.find("%s");
  // Only the first "%s" is replaced and the result is not scanned again, so percent signs in the
  // user's text stay plain characters.
  if (at != std::string::npos) message.replace(at, 2, text);
  throw EConvertError(message);
}

// ---- Canonical texts

std::string DateToSqlText(TDateTime value) {
  return DateText(ToDayNumber(value));
}

std::string TimeToSqlText(int mode, TDateTime value) {
  return TimeText(mode, DateTimeToTimeStamp(value).Time);
}

std::string DateTimeToSqlText(int mode, TDateTime value) {
  // Split once, so that date and time come from the same rounding to milliseconds.
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  return DateText(stamp.Date) + " " + TimeText(mode, stamp.Time);
}

std::string NowSqlText() {
  return DateTimeToSqlText(kTime24Hour, NowLocal());
}

TDateTime SqlTextToDate(std::string_view text) {
  int32_t day = 0;
  if (!TrySqlDate(text, day)) RaiseConvertError(kInvalidDate, text);
  return FromStamp(day, 0);
}

TDateTime SqlTextToTime(std::string_view text) {
  int32_t ms = 0;
  if (!TrySqlTime(text, ms)) RaiseConvertError(kInvalidTime, text);
  // Day kDateDelta is zero in the platform's count, which leaves just the fraction of the day.
  return FromStamp(kDateDelta, ms);
}

TDateTime SqlTextToDateTime(std::string_view text) {
  int32_t day = 0, ms = 0;
  if (!TrySqlDateTime(text, day, ms)) RaiseConvertError(kInvalidDateTime, text);
  return FromStamp(day, ms);
}

std::string BooleanToSqlText(bool flag) {
  return flag ? "True" : "False";
}

bool TextToBoolean(std::string_view text) {
  bool flag = false;
  if (!TryBoolean(text, flag)) RaiseConvertError(kInvalidBoolean, text);
  return flag;
}

std::string FloatToSqlText(double value) {
  // These words are for display: TryTextToFloat finds no digits in them and refuses them.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // Also catches -0.0, which therefore loses its sign.
  if (value == 0) return "0";
  // 15 significant digits, correctly rounded: d.dddddddddddddde[+-]x.
  char form[40];
  // Precision 14 means one digit before the point and 14 after it. The sum 0.1 + 0.2 thus gives
  // "0.3", but two doubles that differ only beyond the 15th digit give the same text.
  const char* const formEnd = std::to_chars(form, form + sizeof form, std::fabs(value),
                                            std::chars_format::scientific, 14).ptr;
  const char* const e = std::find(static_cast<const char*>(form), formEnd, 'e');
  char digits[16];
  size_t count = 0;
  for (const char* p = form; p < e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  int exponent = 0;
  const char* power = e + 1;
  if (*power == '+') ++power;
  std::from_chars(power, formEnd, exponent);
  char text[48];
  char* out = text;
  if (value < 0) *out++ = '-';
  // 0.00012 has exponent -4 and stays plain, 0.00001 becomes "1E-5", and 1.5 * 10^20 becomes
  // "1.5E20". These limits also bound the plain forms, which keeps them within `text`.
  if (exponent >= 15 || exponent < -4) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digits + count, out);
    }
    *out++ = 'E';
    out = std::to_chars(out, text + sizeof text, exponent).ptr;
  } else if (exponent >= 0) {
    const auto integerDigits = static_cast<size_t>(exponent) + 1;
    // Zeros stripped above are put back where they hold a place: 1200 has digits "12" and exponent
    // 3, so four integer digits are written.
    for (size_t i = 0; i < integerDigits; ++i) *out++ = i < count ? digits[i] : '0';
    if (count > integerDigits) {
      *out++ = '.';
      out = std::copy(digits + integerDigits, digits + count, out);
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    // 0.00125 has exponent -3, so two zeros follow the point before "125".
    out = std::fill_n(out, -exponent - 1, '0');
    out = std::copy(digits, digits + count, out);
  }
  return std::string(text, out);
}

double SqlTextToFloat(std::string_view text) {
  double value = 0;
  if (!TryTextToFloat(text, value)) RaiseConvertError(kInvalidFloat, text);
  return value;
}

std::string CurrencyToSqlText(TCurrency value) {
  // Negating in unsigned arithmetic also covers the lowest int64, which has no positive
  // counterpart.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The sign is written separately because the integer part can be 0: -5000 is "-0.5".
  std::string text = value < 0 ? "-" : "";
  text += std::to_string(magnitude / kCurrencyUnit);
  // Padding keeps the zeros after the point: 50 gives "0050" and then "0.005".
  std::string fraction = Padded(static_cast<int64_t>(magnitude % kCurrencyUnit), 4);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

TCurrency SqlTextToCurrency(std::string_view text) {
  TCurrency value = 0;
  if (!TryTextToCurrency(text, value)) RaiseConvertError(kInvalidFloat, text);
  return value;
}

// ---- Native values and canonical text

bool TextToNativeDateTime(uint8_t* buffer, int32_t size, TFieldDataType type) {
  // Other types are left untouched and count as success, so a caller may pass any field.
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  // A copy, because Store writes the native value over the very bytes the text came from.
  const std::string text = BufferText(buffer, size);
  int32_t day = 0, ms = 0;
  switch (type) {
    case fdDate:
      // Unreadable text does not stay in the buffer: the type's zero value replaces it, and false
      // reports the failure.
      if (!TrySqlDate(text, day)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, day);
      return true;
    case fdTime:
      if (!TrySqlTime(text, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, ms);
      return true;
    // Only fdTimeStamp gets here, since the first test let other types leave.
    default:
      if (!TrySqlDateTime(text, day, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<double>(buffer, NativeTimestamp(day, ms));
      return true;
  }
}

// ---- Validity tests

bool IsValidWordText(std::string_view text) {
  int64_t n = 0;
  // Read as 64 bits first, so -1 and 65536 fail the range test instead of wrapping into it.
  return ReadInt64(text, n) && n >= 0 && n <= std::numeric_limits<uint16_t>::max();
}

bool IsValidIntegerText(std::string_view text) {
  int32_t n = 0;
  return ReadInt32(text, n);
}

bool IsValidSmallIntText(std::string_view text) {
  int64_t n = 0;
  return ReadInt64(text, n) && n >= std::numeric_limits<int16_t>::min() &&
         n <= std::numeric_limits<int16_t>::max();
}

bool IsValidLargeIntText(std::string_view text) {
  int64_t n = 0;
  return ReadInt64(text, n);
}

bool IsValidBooleanText(std::string_view text) {
  bool flag = false;
  return TryBoolean(text, flag);
}

bool IsValidFloatText(std::string_view text) {
  double value = 0;
  return TryTextToFloat(text, value);
}

bool IsValidCurrencyText(std::string_view text) {
  TCurrency value = 0;
  return TryTextToCurrency(text, value);
}

bool IsValidDateText(std::string_view text) {
  int32_t day = 0;
  return TrySqlDate(text, day);
}

bool IsValidTimestampText(std::string_view text) {
  int32_t day = 0, ms = 0;
  return TrySqlDateTime(text, day, ms);
}

bool IsValidTimeText(std::string_view text) {
  int32_t ms = 0;
  return TrySqlTime(text, ms);
}

// ---- Plain wrappers

std::string IntToText(int32_t n) {
  return std::to_string(n);
}

std::string Int64ToText(int64_t n) {
  return std::to_string(n);
}

int32_t TextToInt(std::string_view text) {
  int32_t n = 0;
  // Raised for a well-formed number outside 32 bits as well as for malformed text.
  if (!ReadInt32(text, n)) RaiseConvertError(kInvalidInteger, text);
  return n;
}

std::string FloatToLocalText(double value) {
  return FloatToSqlText(value);  // the user's decimal separator is '.'
}

int16_t NormalizeBoolean(int16_t value) {
  // Any non-zero value, -1 included, becomes 1, so that two true values compare equal.
  return value == 0 ? 0 : 1;
}

int SignOf(double value) {
  // NaN fails both comparisons and gives 0.
  return value > 0 ? 1 : (value < 0 ? -1 : 0);
}

// ---- Rounding and Currency

long double PowerOfFloat(int n, long double x) {
  // Any n up to 0 gives 1, also for x = 0; a negative n does not yield a reciprocal. Larger n cost
  // n - 1 multiplications.
  if (n <= 0) return 1;
  if (x == 0 || n == 1) return x;
  long double result = x;
  for (int i = 1; i < n; ++i) result *= x;
  return result;
}

long double FloatIntPart(long double x) {
  return std::trunc(x);
}

// Both work on the shortest decimal form of x, so TruncateFloat(2, 1.23) is 1.23: the binary
// product 1.23 * 100 lies just below 123 and would truncate to 1.22.
double TruncateFloat(int decimals, double x) {
  return CutDecimals(x, decimals, false);
}

double RoundFloat(int decimals, double x) {
  // RoundFloat(2, 1.005) is 1.01: the decimal form shows the half, although the stored double lies
  // slightly below it.
  return CutDecimals(x, decimals, true);
}

TCurrency PowerOfCurrency(int n, TCurrency c) {
  // One whole unit, that is 1.0000 in ten-thousandths.
  if (n <= 0) return kCurrencyUnit;
  __int128 result = c;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  for (int i = 1; i < n; ++i) {
    __int128 product = result * c;  // both within int64: no overflow in 128 bits
    const __int128 half = kCurrencyUnit / 2;
    // The product carries the scale twice, so one factor is divided out, rounding halves away from
    // zero: for 1.5 squared, 15000 * 15000 = 225000000, plus 5000, divided by 10000 is 22500, or
    // 2.25.
    product = (product >= 0 ? product + half : product - half) / kCurrencyUnit;
    if (product > kMax) return std::numeric_limits<int64_t>::max();
    if (product < kMin) return std::numeric_limits<int64_t>::min();
    result = product;
  }
  return static_cast<TCurrency>(result);
}

TCurrency CurrencyIntPart(TCurrency c) {
  // Integer division drops the fraction toward zero: -15000 becomes -10000, so -1.5 gives -1 and
  // not -2.
  return c / kCurrencyUnit * kCurrencyUnit;
}

TCurrency TruncateCurrency(int decimals, TCurrency c) {
  const int64_t unit = CurrencyUnitOf(decimals);
  // 12.3456 at 2 decimals: 123456 / 100 * 100 = 123400, or 12.34.
  return c / unit * unit;
}

TCurrency RoundCurrency(int decimals, TCurrency c) {
  const int64_t unit = CurrencyUnitOf(decimals);
  const __int128 half = unit / 2;
  // Widened because adding half a unit near the ends of int64 would overflow. 1.235 at 2 decimals
  // is 12350 + 50 = 12400, or 1.24; negative values mirror this. With 4 decimals half is 0 and
  // nothing changes.
  const __int128 shifted = c >= 0 ? static_cast<__int128>(c) + half : static_cast<__int128>(c) - half;
  const __int128 result = shifted / unit * unit;
  if (result > std::numeric_limits<int64_t>::max() || result < std::numeric_limits<int64_t>::min()) {
    // Truncation moves toward zero, so its result always fits where the rounded one does not.
    return TruncateCurrency(decimals, c);
  }
  return static_cast<TCurrency>(result);
}

TCurrency ScaledInt64ToCurrency(int64_t n) {
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  // The last decimal digit of `n` tells how many of the digits before it are decimals: 12342 is
  // "1234" with 2 places, hence 12.34.
  const auto places = static_cast<size_t>(digits.back() - '0');
  digits.pop_back();
  // Zeros fill up missing decimals: 53 is "5" with 3 places, which becomes "005", then ".005" and
  // finally "0.005". For n = 0 the digits end up empty, and the line that adds a leading 0
  // supplies one.
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  if (places > 0) digits.insert(digits.size() - places, 1, '.');
  if (digits.empty() || digits[0] == '.') digits.insert(0, 1, '0');
  if (n < 0) digits.insert(0, 1, '-');
  // More than 4 places are rounded by the reader, and a value too large for Currency raises
  // EConvertError.
  return SqlTextToCurrency(digits);
}

}  // namespace vaskor
