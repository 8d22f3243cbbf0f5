// Values and their texts: canonical and format-driven readers and writers, the field-type conversion
// matrix, validity tests and rounding. Invariant: every reader has a non-raising Try form that the
// buffer-level routines use, and a value that cannot be kept whole is reported, never wrapped.
#include "engine/runtime/convert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/runtime/bcd.h"
#include "platform/os/os.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

constexpr int32_t kMaxDayNumber = 3652059;  // 31 December 9999
constexpr int32_t kMSecsPerDay32 = 86400000;
constexpr int64_t kCurrencyUnit = 10000;
constexpr double kTwoTo63 = 9223372036854775808.0;

// ---- Small helpers

char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAsciiText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperAscii(c);
  return result;
}

std::string Padded(int64_t value, int width) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<size_t>(width) - text.size(), '0');
  return text;
}

template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void Store(uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// The zero-terminated text of a buffer, never reaching past `size` bytes.
std::string BufferText(const uint8_t* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return std::string();
  const auto* end = static_cast<const uint8_t*>(std::memchr(buffer, 0, static_cast<size_t>(size)));
  const size_t length = end != nullptr ? static_cast<size_t>(end - buffer) : static_cast<size_t>(size);
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

// Writes text and zero within `size` bytes, zeroing the rest; false when the text had to be cut.
bool StoreText(uint8_t* buffer, int32_t size, std::string_view text) {
  if (buffer == nullptr || size <= 0) return false;
  const size_t room = static_cast<size_t>(size);
  const size_t length = std::min(text.size(), room - 1);
  std::memcpy(buffer, text.data(), length);
  std::memset(buffer + length, 0, room - length);
  return text.size() < room;
}

// An empty text when the buffer has room for its zero.
void StoreEmptyText(uint8_t* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, static_cast<size_t>(size));
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string result(text);
  if (from != to) std::replace(result.begin(), result.end(), from, to);
  return result;
}

// ---- Integers

// [blanks][sign]digits[blanks], decimal only.
bool ReadInt64(std::string_view text, int64_t& n) {
  const std::string trimmed = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < trimmed.size() && (trimmed[i] == '-' || trimmed[i] == '+')) {
    negative = trimmed[i] == '-';
    ++i;
  }
  if (i == trimmed.size()) return false;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t magnitude = 0;
  for (; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return false;
  n = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ReadInt32(std::string_view text, int32_t& n) {
  int64_t wide = 0;
  if (!ReadInt64(text, wide) || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  n = static_cast<int32_t>(wide);
  return true;
}

bool ReadInt(std::string_view text, int& n) {
  int32_t value = 0;
  if (!ReadInt32(text, value)) return false;
  n = value;
  return true;
}

// ---- Decimal numbers

// [blanks][sign]digits[.digits][E[sign]digits][blanks]: value = Digits * 10^(Exponent - Places).
struct TNumberText {
  bool Negative = false;
  std::string Digits;
  int64_t Places = 0;
  int64_t Exponent = 0;
};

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
      break;
    }
  }
  if (number.Digits.empty()) return false;
  if (i < end && (trimmed[i] == 'E' || trimmed[i] == 'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < end && (trimmed[i] == '-' || trimmed[i] == '+')) {
      negativeExponent = trimmed[i] == '-';
      ++i;
    }
    if (i == end) return false;
    int64_t exponent = 0;
    for (; i < end; ++i) {
      const char c = trimmed[i];
      if (c < '0' || c > '9') return false;
      // Far beyond any double: saturate instead of overflowing.
      if (exponent < 1000000) exponent = exponent * 10 + (c - '0');
    }
    number.Exponent = negativeExponent ? -exponent : exponent;
  }
  return i == end;
}

bool TryTextToFloat(std::string_view text, double& value) {
  TNumberText number;
  if (!ParseNumberText(text, number)) return false;
  const size_t first = number.Digits.find_first_not_of('0');
  if (first == std::string::npos) {
    value = number.Negative ? -0.0 : 0.0;
    return true;
  }
  std::string digits = number.Digits.substr(first);
  const int64_t exponent = number.Exponent - number.Places;
  std::string normal = digits + "e" + std::to_string(exponent);
  double magnitude = 0;
  const auto [end, error] = std::from_chars(normal.data(), normal.data() + normal.size(), magnitude);
  if (end != normal.data() + normal.size()) return false;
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

// The digits rounded to `places` decimals with halves away from zero: the integer of
// Digits * 10^(shift) where shift = places + Exponent - Places.
bool ScaledInteger(const TNumberText& number, int64_t places, int64_t& result) {
  std::string digits = number.Digits;
  const int64_t shift = places + number.Exponent - number.Places;
  bool up = false;
  if (shift >= 0) {
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
      result = 0;
      return true;
    }
    if (static_cast<int64_t>(digits.size() - first) + shift > 19) return false;
    digits.append(static_cast<size_t>(shift), '0');
  } else {
    const auto cut = static_cast<uint64_t>(-shift);
    if (cut > digits.size()) {
      digits = "0";
    } else {
      const size_t keep = digits.size() - static_cast<size_t>(cut);
      up = digits[keep] >= '5';
      digits.resize(keep);
      if (digits.empty()) digits = "0";
    }
  }
  const size_t first = digits.find_first_not_of('0');
  digits.erase(0, first == std::string::npos ? digits.size() - 1 : first);
  if (digits.size() > 19) return false;
  uint64_t magnitude = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);  // at most 19 digits: fits
  if (up) ++magnitude;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (number.Negative) {
    if (magnitude > kMax + 1) return false;
    result = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > kMax) return false;
    result = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool TryTextToCurrency(std::string_view text, TCurrency& value) {
  TNumberText number;
  return ParseNumberText(text, number) && ScaledInteger(number, 4, value);
}

// The double as a decimal: shortest digits that read back as the same value, and the power of ten
// of the first digit.
void ShortestDecimal(double x, bool& negative, std::string& digits, int& exponent) {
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
  const int places = static_cast<int>(digits.size()) - 1 - exponent;
  if (places <= decimals) return x;  // nothing to cut
  const int keep = exponent + 1 + decimals;
  bool up = false;
  if (keep < 0) {
    digits.clear();
  } else {
    up = round && digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
  }
  if (up) {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  if (digits.empty() || digits.find_first_not_of('0') == std::string::npos) return 0;
  const std::string normal = digits + "e-" + std::to_string(decimals);
  double result = 0;
  std::from_chars(normal.data(), normal.data() + normal.size(), result);
  return negative ? -result : result;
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
  if (!TryEncodeDate(year, month, day, value)) return false;
  number = static_cast<int32_t>(value) + kDateDelta;
  return true;
}

bool TryMillis(int hour, int minute, int second, int msec, int32_t& ms) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999) {
    return false;
  }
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
  if (!std::isfinite(value)) return false;
  const double rounded = std::round(value);
  if (rounded < 0 || rounded >= static_cast<double>(kMaxDayNumber + 1) * kMSecsPerDay32) return false;
  const auto total = static_cast<int64_t>(rounded);
  day = static_cast<int32_t>(total / kMSecsPerDay32);
  ms = static_cast<int32_t>(total % kMSecsPerDay32);
  return ValidDay(day);
}

double NativeTimestamp(int32_t day, int32_t ms) {
  return static_cast<double>(day) * kMSecsPerDay32 + ms;
}

std::string DateText(int32_t day) {
  int year = 0, month = 0, dayOfMonth = 0;
  DecodeDate(static_cast<TDateTime>(day - kDateDelta), year, month, dayOfMonth);
  return Padded(year, 4) + "-" + Padded(month, 2) + "-" + Padded(dayOfMonth, 2);
}

std::string TimeText(int mode, int32_t ms) {
  int hour = ms / 3600000;
  const int minute = ms / 60000 % 60;
  const int second = ms / 1000 % 60;
  const int msec = ms % 1000;
  const bool twelve = mode != kTime24Hour;
  const bool pm = hour >= 12;
  if (twelve) {
    if (hour >= 12) hour -= 12;
    if (hour == 0) hour = 12;
  }
  std::string text = Padded(hour, 2) + ":" + Padded(minute, 2);
  // Seconds also carry milliseconds of a whole minute, so 10:30:00.500 keeps its half second.
  if (second != 0 || msec != 0) text += ":" + Padded(second, 2);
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
  if (!ReadInt(text.substr(0, dash), year) || !ReadInt(rest.substr(0, second), month) ||
      !ReadInt(rest.substr(second + 1), dayOfMonth)) {
    return false;
  }
  return TryDayNumber(year, month, dayOfMonth, day);
}

bool TrySqlTime(std::string_view text, int32_t& ms) {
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
    if (hour == 12) {
      if (offset == 0) hour = 0;
    } else {
      hour += offset;
    }
  }
  return TryMillis(hour, minute, second, msec, ms);
}

bool TrySqlDateTime(std::string_view text, int32_t& day, int32_t& ms) {
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    return TrySqlDate(text.substr(0, blank), day) && TrySqlTime(text.substr(blank + 1), ms);
  }
  if (text.find(':') != std::string_view::npos) {
    day = kDateDelta;
    return TrySqlTime(text, ms);
  }
  ms = 0;
  return TrySqlDate(text, day);
}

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

int CurrentYear() {
  int year = 0, month = 0, day = 0;
  DecodeDate(NowLocal(), year, month, day);
  return year;
}

// ---- Format-driven readers

// The part before the first `separator` (the rest keeping what follows), or, for times, before the
// first "." when the separator is absent; otherwise the whole rest.
std::string NextPart(std::string& rest, int separator, bool dotFallback) {
  size_t at = std::string::npos;
  if (separator >= 0) at = rest.find(static_cast<char>(separator));
  if (at == std::string::npos && dotFallback) at = rest.find('.');
  std::string part;
  if (at == std::string::npos) {
    part = std::move(rest);
    rest.clear();
  } else {
    part = rest.substr(0, at);
    rest.erase(0, at + 1);
  }
  return part;
}

bool TryDateWithFormat(std::string_view text, std::string_view format, int32_t& number) {
  char slots[3] = {0, 0, 0};
  int count = 0;
  char current = 0;
  int separator = -1;
  for (const char c : format) {
    const char u = UpperAscii(c);
    if (u == ' ') continue;
    if (u == 'D' || u == 'M' || u == 'Y') {
      if (u == current) continue;
      current = u;
      if (count < 3) slots[count] = u;
      ++count;
    } else if (separator < 0) {
      separator = static_cast<unsigned char>(c);
    }
  }
  int year = 0, month = 0, day = 0;
  size_t yearLength = 4;
  std::string rest(text);
  for (int k = 0; k < 3; ++k) {
    const std::string part = NextPart(rest, separator, false);
    if (k >= count) continue;
    int value = 0;
    if (!ReadInt(part, value)) return false;
    switch (slots[k]) {
      case 'D':
        day = value;
        break;
      case 'M':
        month = value;
        break;
      default:
        year = value;
        yearLength = part.size();
        break;
    }
  }
  if (yearLength == 1 || yearLength == 2) {
    if (year < 0) return false;
    year = CenturyWindowYear(year, CurrentYear(), kTwoDigitYearCenturyWindow);
  }
  return TryDayNumber(year, month, day, number);
}

bool TryTimeWithFormat(std::string_view text, std::string_view format, int32_t& ms) {
  char slots[4] = {0, 0, 0, 0};
  int count = 0;
  char current = 0;
  int separator = -1;
  bool twelve = false;
  for (size_t i = 0; i < format.size(); ++i) {
    const char u = UpperAscii(format[i]);
    if (u == ' ') continue;
    if (u == 'A' || u == 'P') {
      if (i + 1 < format.size() && UpperAscii(format[i + 1]) == 'M') {
        twelve = true;
        ++i;
      }
      continue;
    }
    if (u == 'H' || u == 'M' || u == 'S' || u == 'Z') {
      if (u == current) continue;
      current = u;
      if (count < 4) slots[count] = u;
      ++count;
    } else if (separator < 0) {
      separator = static_cast<unsigned char>(format[i]);
    }
  }
  int hour = 0, minute = 0, second = 0, msec = 0;
  int offset = 0;
  std::string rest(text);
  for (int k = 0; k < 4; ++k) {
    std::string part = NextPart(rest, separator, true);
    if (twelve) {
      const std::string upper = UpperAsciiText(part);
      size_t marker = upper.find("AM");
      if (marker != std::string::npos) {
        part = Trim(part.erase(marker, 2));
        offset = 0;
      } else if ((marker = upper.find("PM")) != std::string::npos) {
        part = Trim(part.erase(marker, 2));
        offset = 12;
      }
    }
    if (k >= count) continue;
    int value = 0;
    if (!ReadInt(part, value)) return false;  // an empty part fails here too
    switch (slots[k]) {
      case 'H':
        hour = value;
        break;
      case 'M':
        minute = value;
        break;
      case 'S':
        second = value;
        break;
      default:
        msec = value;
        break;
    }
  }
  if (twelve) {
    if (hour != 12) {
      hour += offset;
    } else if (offset == 0) {
      hour = 0;
    }
  }
  return TryMillis(hour, minute, second, msec, ms);
}

bool TryDateTimeWithFormats(std::string_view text, std::string_view dateFormat, std::string_view timeFormat,
                            int32_t& day, int32_t& ms) {
  if (dateFormat.empty() || timeFormat.empty()) return false;
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  return TryDateWithFormat(text.substr(0, blank), dateFormat, day) &&
         TryTimeWithFormat(text.substr(blank + 1), timeFormat, ms);
}

// ---- Date-time formatting with the class library's format letters (English names)

constexpr const char* kShortDateFormat = "m/d/yyyy";
constexpr const char* kLongDateFormat = "dddd, mmmm d, yyyy";
constexpr const char* kShortTimeFormat = "h:mm AMPM";
constexpr const char* kLongTimeFormat = "h:mm:ss AMPM";
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

bool StartsWithNoCase(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (UpperAscii(text[at + i]) != UpperAscii(word[i])) return false;
  }
  return true;
}

// An AM/PM token at `at`: its length (0 when none) and the text it writes for the hour.
size_t AmPmToken(std::string_view format, size_t at, bool pm, std::string& out) {
  if (StartsWithNoCase(format, at, "AM/PM")) {
    // Each half keeps the letter case it is written in.
    const std::string_view half = pm ? format.substr(at + 3, 2) : format.substr(at, 2);
    out.append(half);
    return 5;
  }
  if (StartsWithNoCase(format, at, "A/P")) {
    out.push_back(pm ? format[at + 2] : format[at]);
    return 3;
  }
  if (StartsWithNoCase(format, at, "AMPM")) {
    out.append(pm ? "PM" : "AM");
    return 4;
  }
  return 0;
}

bool HasAmPmAfter(std::string_view format, size_t at) {
  std::string scratch;
  for (size_t i = at; i < format.size(); ++i) {
    if (AmPmToken(format, i, false, scratch) != 0) return true;
  }
  return false;
}

void FormatStamp(std::string_view format, int32_t day, int32_t ms, int depth, std::string& out) {
  if (format.empty()) format = "c";
  int year = 0, month = 0, dayOfMonth = 0;
  DecodeDate(static_cast<TDateTime>(day - kDateDelta), year, month, dayOfMonth);
  const int weekday = DayOfWeek(static_cast<TDateTime>(day - kDateDelta));  // 1 = Sunday
  const int hour = ms / 3600000;
  const int minute = ms / 60000 % 60;
  const int second = ms / 1000 % 60;
  const int msec = ms % 1000;
  char last = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    const char u = UpperAscii(c);
    if (c == '\'' || c == '"') {
      const size_t close = format.find(c, i + 1);
      const size_t stop = close == std::string_view::npos ? format.size() : close;
      out.append(format.substr(i + 1, stop - i - 1));
      i = close == std::string_view::npos ? format.size() : close + 1;
      continue;
    }
    if (u == 'A') {
      const size_t length = AmPmToken(format, i, hour >= 12, out);
      if (length != 0) {
        i += length;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < format.size() && UpperAscii(format[i + run]) == u) ++run;
    switch (u) {
      case 'Y':
        out += run <= 2 ? Padded(year % 100, 2) : Padded(year, 4);
        break;
      case 'M':
        if (last == 'H') {
          out += run == 1 ? std::to_string(minute) : Padded(minute, 2);
          break;
        }
        if (run == 1) {
          out += std::to_string(month);
        } else if (run == 2) {
          out += Padded(month, 2);
        } else if (month >= 1 && month <= 12) {
          const std::string name = kMonthNames[month - 1];
          out += run == 3 ? name.substr(0, 3) : name;
        }
        break;
      case 'D':
        if (run == 1) {
          out += std::to_string(dayOfMonth);
        } else if (run == 2) {
          out += Padded(dayOfMonth, 2);
        } else if (run <= 4) {
          const std::string name = kDayNames[weekday - 1];
          out += run == 3 ? name.substr(0, 3) : name;
        } else if (depth == 0) {
          FormatStamp(run == 5 ? kShortDateFormat : kLongDateFormat, day, ms, depth + 1, out);
        }
        break;
      case 'H': {
        int shown = hour;
        if (HasAmPmAfter(format, i + run)) {
          shown = hour % 12;
          if (shown == 0) shown = 12;
        }
        out += run == 1 ? std::to_string(shown) : Padded(shown, 2);
        break;
      }
      case 'N':
        out += run == 1 ? std::to_string(minute) : Padded(minute, 2);
        break;
      case 'S':
        out += run == 1 ? std::to_string(second) : Padded(second, 2);
        break;
      case 'Z':
        out += run < 3 ? std::to_string(msec) : Padded(msec, 3);
        break;
      case 'C':
        if (depth == 0) {
          FormatStamp(kShortDateFormat, day, ms, depth + 1, out);
          if (ms != 0) {
            out += ' ';
            FormatStamp(kLongTimeFormat, day, ms, depth + 1, out);
          }
        }
        break;
      case 'T':
        if (depth == 0) FormatStamp(run == 1 ? kShortTimeFormat : kLongTimeFormat, day, ms, depth + 1, out);
        break;
      default:
        out.append(format.substr(i, run));  // separators ('/' and ':' are '/' and ':' here) and text
        i += run;
        continue;
    }
    last = u;
    i += run;
  }
}

// ---- Field values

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
      return 0;
  }
}

bool IsIntegerKind(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdWord || type == fdLargeInt;
}

bool IsBytesKind(TFieldDataType type) {
  return type == fdBytes || type == fdVarBytes;
}

bool Fail(uint8_t* buffer, int32_t toSize) {
  if (toSize > 0) std::memset(buffer, 0, static_cast<size_t>(toSize));
  return false;
}

bool StoreDateTimeZero(uint8_t* buffer, int32_t size, TFieldDataType type) {
  if (size < NativeWidth(type)) return false;
  if (type == fdDate) Store<int32_t>(buffer, kDateDelta);
  if (type == fdTime) Store<int32_t>(buffer, 0);
  if (type == fdTimeStamp) Store<double>(buffer, NativeTimestamp(kDateDelta, 0));
  return false;
}

// An integer into an integer kind, refusing values the target cannot hold.
bool StoreInteger(int64_t value, TFieldDataType type, uint8_t* buffer, int32_t toSize) {
  if (toSize < NativeWidth(type)) return Fail(buffer, toSize);
  switch (type) {
    case fdSmallInt:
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
  if (toSize < static_cast<int32_t>(kBcdSize)) return Fail(buffer, toSize);
  return CurrencyToBcd(scale, buffer, value);  // leaves zeros on failure
}

// Raw bytes stay where they are; bytes past the source are cleared. Kept whole when the source's
// significant bytes fit the target.
bool KeepRaw(uint8_t* buffer, int32_t fromSize, int32_t toSize, int32_t significant) {
  if (toSize > fromSize) std::memset(buffer + fromSize, 0, static_cast<size_t>(toSize - fromSize));
  return significant <= toSize;
}

bool FloatToInt64(double value, int64_t& n) {
  if (!std::isfinite(value)) return false;
  const double whole = std::trunc(value);
  if (whole < -kTwoTo63 || whole >= kTwoTo63) return false;
  n = static_cast<int64_t>(whole);
  return true;
}

bool FloatToCurrency(double value, TCurrency& c) {
  if (!std::isfinite(value)) return false;
  const double scaled = std::round(value * static_cast<double>(kCurrencyUnit));
  if (scaled < -kTwoTo63 || scaled >= kTwoTo63) return false;
  c = static_cast<TCurrency>(scaled);
  return true;
}

bool IntegerToCurrency(int64_t value, TCurrency& c) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kCurrencyUnit;
  if (value > kLimit || value < -kLimit) return false;
  c = value * kCurrencyUnit;
  return true;
}

bool ConvertFromString(uint8_t* buffer, int32_t fromSize, TFieldDataType to, int32_t toSize,
                       int32_t toScale) {
  const std::string text = BufferText(buffer, fromSize);
  switch (to) {
    case fdDate:
    case fdTime:
    case fdTimeStamp: {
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
      if (!TryTextToCurrency(text, value)) return Fail(buffer, toSize);
      return StoreCurrencyBcd(value, toScale, buffer, toSize);
    }
    case fdBytes:
    case fdVarBytes:
      return KeepRaw(buffer, fromSize, toSize, static_cast<int32_t>(text.size()));
    default:
      return Fail(buffer, toSize);
  }
}

bool ConvertFromBytes(uint8_t* buffer, int32_t fromSize, TFieldDataType to, int32_t toSize) {
  if (to == fdBlob || toSize < NativeWidth(to)) return Fail(buffer, toSize);
  if (toSize > fromSize) std::memset(buffer + fromSize, 0, static_cast<size_t>(toSize - fromSize));
  if (to == fdString) {
    if (toSize == 0) return false;
    const size_t length = BufferText(buffer, fromSize).size();
    if (toSize <= fromSize) buffer[toSize - 1] = 0;
    return length < static_cast<size_t>(toSize);
  }
  if (to == fdBCD) return IsValidBcd(buffer);
  return true;
}

// Integer kinds, boolean, float and BCD read as one of three forms.
bool ConvertFromNumber(TFieldDataType from, uint8_t* buffer, int32_t fromSize, int32_t fromScale,
                       TFieldDataType to, int32_t toSize, int32_t toScale) {
  const int32_t width = NativeWidth(from);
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
      zero = real == 0;
    } else {
      BcdIsZero(buffer, zero);
    }
    return StoreFlag(!zero, buffer, toSize);
  }
  if (IsIntegerKind(to)) {
    if (from == fdFloat) {
      if (!FloatToInt64(real, integer)) return Fail(buffer, toSize);
    } else if (from == fdBCD) {
      if (!TryBcdToInt64(buffer, integer)) return Fail(buffer, toSize);
    }
    return StoreInteger(integer, to, buffer, toSize);
  }
  if (to == fdFloat) {
    if (isInteger) {
      real = static_cast<double>(integer);
    } else if (from == fdBCD && !TryBcdToDouble(buffer, real)) {
      return Fail(buffer, toSize);
    }
    return StoreDouble(real, buffer, toSize);
  }
  if (to == fdBCD) {
    TCurrency c = 0;
    const bool ok = isInteger ? IntegerToCurrency(integer, c) : FloatToCurrency(real, c);
    if (!ok) return Fail(buffer, toSize);
    return StoreCurrencyBcd(c, toScale, buffer, toSize);
  }
  return Fail(buffer, toSize);
}

bool ConvertFromDateTime(TFieldDataType from, uint8_t* buffer, int32_t fromSize, TFieldDataType to,
                         int32_t toSize) {
  if (IsBytesKind(to)) return KeepRaw(buffer, fromSize, toSize, NativeWidth(from));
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
      if (from == fdTime) day = ToDayNumber(NowLocal());
      return StoreDouble(NativeTimestamp(day, ms), buffer, toSize);
    case fdDate:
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

// ---- Errors

void RaiseConvertError(std::string_view format, std::string_view text) {
  std::string message(format);
  const size_t at = message.find("%s");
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
  const TTimeStamp stamp = DateTimeToTimeStamp(value);
  return DateText(stamp.Date) + " " + TimeText(mode, stamp.Time);
}

TDateTime SqlTextToDate(std::string_view text) {
  int32_t day = 0;
  if (!TrySqlDate(text, day)) RaiseConvertError(kInvalidDate, text);
  return FromStamp(day, 0);
}

TDateTime SqlTextToTime(std::string_view text) {
  int32_t ms = 0;
  if (!TrySqlTime(text, ms)) RaiseConvertError(kInvalidTime, text);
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
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char text[40];
  std::snprintf(text, sizeof text, "%.14e", value);  // 15 significant digits, correctly rounded
  std::string_view form(text);
  std::string result;
  if (form[0] == '-') {
    result += '-';
    form.remove_prefix(1);
  }
  const size_t e = form.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (form[i] != '.') digits.push_back(form[i]);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view power = form.substr(e + 1);
  if (power[0] == '+') power.remove_prefix(1);
  std::from_chars(power.data(), power.data() + power.size(), exponent);
  if (exponent >= 15 || exponent < -4) {
    result += digits[0];
    if (digits.size() > 1) result += "." + digits.substr(1);
    result += "E" + std::to_string(exponent);
  } else if (exponent >= 0) {
    const auto integerDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() < integerDigits) digits.append(integerDigits - digits.size(), '0');
    result += digits.substr(0, integerDigits);
    if (digits.size() > integerDigits) result += "." + digits.substr(integerDigits);
  } else {
    result += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return result;
}

double SqlTextToFloat(std::string_view text) {
  double value = 0;
  if (!TryTextToFloat(text, value)) RaiseConvertError(kInvalidFloat, text);
  return value;
}

std::string CurrencyToSqlText(TCurrency value) {
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string text = value < 0 ? "-" : "";
  text += std::to_string(magnitude / kCurrencyUnit);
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
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  const std::string text = BufferText(buffer, size);
  int32_t day = 0, ms = 0;
  switch (type) {
    case fdDate:
      if (!TrySqlDate(text, day)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, day);
      return true;
    case fdTime:
      if (!TrySqlTime(text, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, ms);
      return true;
    default:
      if (!TrySqlDateTime(text, day, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<double>(buffer, NativeTimestamp(day, ms));
      return true;
  }
}

// ---- Format-driven texts

int CenturyWindowYear(int year, int currentYear, int window) {
  if (window == 0) return year;
  const int threshold = currentYear - window;
  int result = threshold / 100 * 100 + year;
  if (result < threshold) result += 100;
  return result;
}

TDateTime ParseDateWithFormat(std::string_view text, std::string_view format) {
  int32_t day = 0;
  if (!TryDateWithFormat(text, format, day)) RaiseConvertError(kInvalidDate, text);
  return FromStamp(day, 0);
}

TDateTime ParseTimeWithFormat(std::string_view text, std::string_view format) {
  int32_t ms = 0;
  if (!TryTimeWithFormat(text, format, ms)) RaiseConvertError(kInvalidTime, text);
  return FromStamp(kDateDelta, ms);
}

TDateTime ParseDateTimeWithFormats(std::string_view text, std::string_view dateFormat,
                                   std::string_view timeFormat) {
  int32_t day = 0, ms = 0;
  if (!TryDateTimeWithFormats(text, dateFormat, timeFormat, day, ms))
    RaiseConvertError(kInvalidDateTime, text);
  return FromStamp(day, ms);
}

bool FormattedTextToNativeDateTime(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat) {
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  const std::string text = BufferText(buffer, size);
  int32_t day = 0, ms = 0;
  switch (type) {
    case fdDate:
      if (!TryDateWithFormat(text, dateFormat, day)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, day);
      return true;
    case fdTime:
      if (!TryTimeWithFormat(text, timeFormat, ms)) return StoreDateTimeZero(buffer, size, type);
      Store<int32_t>(buffer, ms);
      return true;
    default:
      if (!TryDateTimeWithFormats(text, dateFormat, timeFormat, day, ms)) {
        return StoreDateTimeZero(buffer, size, type);
      }
      Store<double>(buffer, NativeTimestamp(day, ms));
      return true;
  }
}

bool NativeDateTimeToFormattedText(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat) {
  if (type != fdDate && type != fdTime && type != fdTimeStamp) return true;
  if (buffer == nullptr || size <= 0) return false;
  if (size < NativeWidth(type)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  int32_t day = 1, ms = 0;
  bool valid = true;
  std::string format;
  if (type == fdDate) {
    day = Load<int32_t>(buffer);
    valid = ValidDay(day);
    format = dateFormat;
  } else if (type == fdTime) {
    ms = Load<int32_t>(buffer);
    valid = ValidMillis(ms);
    format = timeFormat;
  } else {
    valid = SplitTimestamp(Load<double>(buffer), day, ms);
    format = std::string(dateFormat) + " " + std::string(timeFormat);
  }
  if (!valid) {
    StoreEmptyText(buffer, size);
    return false;
  }
  std::string text;
  FormatStamp(format, day, ms, 0, text);
  if (text.size() >= static_cast<size_t>(size)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  return StoreText(buffer, size, text);
}

bool TextToNativeNumber(uint8_t* buffer, int32_t size, TFieldDataType type, int decimals, char decimalChar) {
  if (type != fdFloat && type != fdBCD) return true;
  if (buffer == nullptr || size < NativeWidth(type)) return false;
  const std::string text = ReplaceChar(BufferText(buffer, size), decimalChar, '.');
  if (type == fdFloat) {
    double value = 0;
    const bool ok = TryTextToFloat(text, value);
    Store<double>(buffer, ok ? value : 0.0);
    return ok;
  }
  TCurrency value = 0;
  const bool ok = TryTextToCurrency(text, value);
  const bool stored = CurrencyToBcd(decimals, buffer, ok ? value : 0);
  return ok && stored;
}

bool NativeNumberToText(uint8_t* buffer, int32_t size, TFieldDataType type, char decimalChar) {
  if (type != fdFloat && type != fdBCD) return true;
  if (buffer == nullptr || size <= 0) return false;
  std::string text;
  bool ok = size >= NativeWidth(type);
  if (ok && type == fdFloat) {
    text = FloatToTextWithDecimal(Load<double>(buffer), decimalChar);
  } else if (ok) {
    TCurrency value = 0;
    ok = TryBcdToCurrency(buffer, value);
    if (ok) text = CurrencyToTextWithDecimal(value, decimalChar);
  }
  if (!ok || text.size() >= static_cast<size_t>(size)) {
    StoreEmptyText(buffer, size);
    return false;
  }
  return StoreText(buffer, size, text);
}

double TextToFloatWithDecimal(std::string_view text, char decimalChar) {
  return SqlTextToFloat(ReplaceChar(text, decimalChar, '.'));
}

TCurrency TextToCurrencyWithDecimal(std::string_view text, char decimalChar) {
  return SqlTextToCurrency(ReplaceChar(text, decimalChar, '.'));
}

std::string FloatToTextWithDecimal(double value, char decimalChar) {
  return ReplaceChar(FloatToSqlText(value), '.', decimalChar);
}

std::string CurrencyToTextWithDecimal(TCurrency value, char decimalChar) {
  return ReplaceChar(CurrencyToSqlText(value), '.', decimalChar);
}

// ---- The conversion matrix

bool ConvertFieldValue(TFieldDataType fromType, int32_t fromSize, int32_t fromScale, TFieldDataType toType,
                       int32_t toSize, int32_t toScale, uint8_t* buffer) {
  if (buffer == nullptr || fromSize < 0 || toSize < 0) return false;
  if (fromType == toType) {
    if (fromType != fdString) return true;
    if (toSize == 0) return false;
    const size_t length = BufferText(buffer, fromSize).size();
    const auto room = static_cast<size_t>(toSize);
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
  if (width == 0 || fromSize < width) return Fail(buffer, toSize);
  if (fromType == fdDate || fromType == fdTime || fromType == fdTimeStamp) {
    return ConvertFromDateTime(fromType, buffer, fromSize, toType, toSize);
  }
  return ConvertFromNumber(fromType, buffer, fromSize, fromScale, toType, toSize, toScale);
}

// ---- Validity tests

bool IsValidWordText(std::string_view text) {
  int64_t n = 0;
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

bool IsValidLocalDateText(std::string_view text) {
  int32_t day = 0;
  return TryDateWithFormat(text, kShortDateFormat, day);
}

bool IsValidLocalTimeText(std::string_view text) {
  int32_t ms = 0;
  return TrySqlTime(text, ms);  // the user's time separator is ':' as in the canonical text
}

bool IsValidLocalDateTimeText(std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos && IsValidLocalDateText(text.substr(0, blank)) &&
      IsValidLocalTimeText(text.substr(blank + 1))) {
    return true;
  }
  return IsValidLocalDateText(text) || IsValidLocalTimeText(text);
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
  if (!ReadInt32(text, n)) RaiseConvertError(kInvalidInteger, text);
  return n;
}

std::string FloatToLocalText(double value) {
  return FloatToSqlText(value);  // the user's decimal separator is '.'
}

int16_t NormalizeBoolean(int16_t value) {
  return value == 0 ? 0 : 1;
}

int SignOf(double value) {
  return value > 0 ? 1 : (value < 0 ? -1 : 0);
}

// ---- Rounding and Currency

long double PowerOfFloat(int n, long double x) {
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
  return CutDecimals(x, decimals, true);
}

TCurrency PowerOfCurrency(int n, TCurrency c) {
  if (n <= 0) return kCurrencyUnit;
  __int128 result = c;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  for (int i = 1; i < n; ++i) {
    __int128 product = result * c;  // both within int64: no overflow in 128 bits
    const __int128 half = kCurrencyUnit / 2;
    product = (product >= 0 ? product + half : product - half) / kCurrencyUnit;
    if (product > kMax) return std::numeric_limits<int64_t>::max();
    if (product < kMin) return std::numeric_limits<int64_t>::min();
    result = product;
  }
  return static_cast<TCurrency>(result);
}

TCurrency CurrencyIntPart(TCurrency c) {
  return c / kCurrencyUnit * kCurrencyUnit;
}

namespace {

int64_t CurrencyUnitOf(int decimals) {
  decimals = std::clamp(decimals, 0, 4);
  int64_t unit = 1;
  for (int i = decimals; i < 4; ++i) unit *= 10;
  return unit;
}

}  // namespace

TCurrency TruncateCurrency(int decimals, TCurrency c) {
  const int64_t unit = CurrencyUnitOf(decimals);
  return c / unit * unit;
}

TCurrency RoundCurrency(int decimals, TCurrency c) {
  const int64_t unit = CurrencyUnitOf(decimals);
  const __int128 half = unit / 2;
  const __int128 shifted = c >= 0 ? static_cast<__int128>(c) + half : static_cast<__int128>(c) - half;
  const __int128 result = shifted / unit * unit;
  if (result > std::numeric_limits<int64_t>::max() || result < std::numeric_limits<int64_t>::min()) {
    return TruncateCurrency(decimals, c);
  }
  return static_cast<TCurrency>(result);
}

TCurrency ScaledInt64ToCurrency(int64_t n) {
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  const auto places = static_cast<size_t>(digits.back() - '0');
  digits.pop_back();
  if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
  if (places > 0) digits.insert(digits.size() - places, 1, '.');
  if (digits.empty() || digits[0] == '.') digits.insert(0, 1, '0');
  if (n < 0) digits.insert(0, 1, '-');
  return SqlTextToCurrency(digits);
}

}  // namespace vaskor
