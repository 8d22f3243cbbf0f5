// Variant conversions (see variant.h).
// Invariant: every text the variant writes reads back to the same value.
#include "platform/dataset/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/dataset/dberror.h"
#include "platform/rtl/exception.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Being noreturn, it lets AsBoolean end in this call without a return value.
[[noreturn]] void Invalid(std::string_view format, const std::string& text) {
  throw EConvertError(FormatOne(format, text));
}

// Fifteen digits keep 0.1 as "0.1"; when that text does not read back to the same double,
// seventeen do. The sum 0.1 + 0.2 would shorten to "0.3", so it is written as 0.30000000000000004.
std::string FormatFloat(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

bool ParseInt(const std::string& text, int64_t& value) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so a stale error would otherwise refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(trimmed.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = parsed;
  return true;
}

bool ParseFloat(const std::string& text, double& value) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  double parsed = std::strtod(trimmed.c_str(), &end);
  // Rejects trailing characters as well as infinity and NaN, whether spelled out or reached by
  // overflow, as in "1e999".
  if (*end != '\0' || !std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

// Digits of a fixed count at `text[pos]`; advances pos.
bool Digits(const std::string& text, size_t& pos, size_t count, int& value) {
  // On failure `pos` stays where it was; it moves only after all `count` digits have been read.
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool ParseDate(const std::string& text, size_t& pos, TDateTime& value) {
  int year, month, day;
  // The order of the tests matters: the bound is checked before `text[pos++]` reads the separator
  // and steps over it.
  if (!Digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-') return false;
  if (!Digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-') return false;
  if (!Digits(text, pos, 2, day)) return false;
  return TryEncodeDate(year, month, day, value);
}

bool ParseTime(const std::string& text, size_t& pos, TDateTime& value) {
  // Seconds and milliseconds are optional in the text and stay 0 when absent.
  int hour, minute, second = 0, msec = 0;
  if (!Digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':') return false;
  if (!Digits(text, pos, 2, minute)) return false;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!Digits(text, pos, 2, second)) return false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // Exactly three digits are required, so "12:30:05.5" is refused rather than read as 5 or 500
      // milliseconds.
      if (!Digits(text, pos, 3, msec)) return false;
    }
  }
  return TryEncodeTime(hour, minute, second, msec, value);
}

}  // namespace

TVariant TVariant::FromDateTime(TDateTime value) {
  TVariant result;
  // The DateValue wrapper gives a date its own alternative in the variant, so that Type() can tell
  // it from a plain double.
  result.value_ = DateValue{value};
  return result;
}

TVarType TVariant::Type() const {
  // The cast relies on TVarType listing its kinds in the same order as the alternatives of
  // `value_`; a change to one must be made to the other.
  return static_cast<TVarType>(value_.index());
}

std::string TVariant::AsString() const {
  switch (Type()) {
    case TVarType::varNull:
      return "";
    case TVarType::varBoolean:
      return std::get<bool>(value_) ? "True" : "False";
    case TVarType::varInt64:
      return std::to_string(std::get<int64_t>(value_));
    case TVarType::varDouble:
      return FormatFloat(std::get<double>(value_));
    case TVarType::varDate:
      return DateTimeToText(std::get<DateValue>(value_).Value);
    case TVarType::varString:
      return std::get<std::string>(value_);
  }
  return "";
}

// Text falls into the default and gives 0, so callers must deal with strings before they call
// this.
double TVariant::Number() const {
  switch (Type()) {
    case TVarType::varBoolean:
      return std::get<bool>(value_) ? -1 : 0;
    case TVarType::varInt64:
      return static_cast<double>(std::get<int64_t>(value_));
    case TVarType::varDouble:
      return std::get<double>(value_);
    case TVarType::varDate:
      return std::get<DateValue>(value_).Value;
    default:
      return 0;
  }
}

int64_t TVariant::AsInt64() const {
  // Returned directly, since a detour through double would lose digits of integers beyond 2^53.
  if (Type() == TVarType::varInt64) return std::get<int64_t>(value_);
  if (Type() == TVarType::varString) {
    const std::string& text = std::get<std::string>(value_);
    int64_t value = 0;
    if (!ParseInt(text, value)) Invalid("'%s' is not a valid integer value", text);
    return value;
  }
  double value = Number();
  // Banker's rounding as the class library rounds; values beyond the range do not convert.
  double rounded = std::nearbyint(value);
  // The upper bound is exclusive because 2^63 exists as a double but not as an int64_t. Written as
  // a negated range, the test also catches NaN, which fails both comparisons.
  if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0))
    Invalid("'%s' is not a valid integer value", FormatFloat(value));
  return static_cast<int64_t>(rounded);
}

double TVariant::AsFloat() const {
  if (Type() != TVarType::varString) return Number();
  const std::string& text = std::get<std::string>(value_);
  double value = 0;
  if (!ParseFloat(text, value)) Invalid("'%s' is not a valid floating point value", text);
  return value;
}

bool TVariant::AsBoolean() const {
  if (Type() == TVarType::varBoolean) return std::get<bool>(value_);
  if (Type() != TVarType::varString) return Number() != 0;
  const std::string& text = std::get<std::string>(value_);
  std::string trimmed = Trim(text);
  if (SameText(trimmed, "True")) return true;
  if (SameText(trimmed, "False")) return false;
  int64_t number = 0;
  // Numeric text must be a whole number: "0" is False, "-1" is True, and "0.5" raises, although a
  // double of 0.5 counts as True.
  if (ParseInt(trimmed, number)) return number != 0;
  Invalid("'%s' is not a valid boolean", text);
}

TDateTime TVariant::AsDateTime() const {
  switch (Type()) {
    case TVarType::varString:
      return TextToDateTime(std::get<std::string>(value_));
    case TVarType::varDate:
      return std::get<DateValue>(value_).Value;
    default:
      // Numbers are taken as date-times as they stand, and Null becomes 0.
      return AsFloat();
  }
}

std::string DateToText(TDateTime value) {
  int year, month, day;
  DecodeDate(value, year, month, day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

std::string TimeToText(TDateTime value) {
  int hour, minute, second, msec;
  DecodeTime(value, hour, minute, second, msec);
  char buffer[32];
  // Milliseconds appear only when present; ParseTime accepts both forms.
  if (msec != 0)
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", hour, minute, second, msec);
  else
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", hour, minute, second);
  return buffer;
}

std::string DateTimeToText(TDateTime value) {
  return DateToText(value) + " " + TimeToText(value);
}

TDateTime TextToDateTime(const std::string& text) {
  std::string trimmed = Trim(text);
  size_t pos = 0;
  TDateTime date = 0, time = 0;
  bool ok;
  // A dash marks a text that starts with a date; without one the whole text must be a time. A date
  // alone is accepted too and leaves the time at 0.
  if (trimmed.find('-') != std::string::npos) {
    ok = ParseDate(trimmed, pos, date);
    if (ok && pos < trimmed.size()) ok = trimmed[pos++] == ' ' && ParseTime(trimmed, pos, time);
  } else {
    ok = ParseTime(trimmed, pos, time);
  }
  // Anything left after the parsed part makes the text invalid; the message quotes it untrimmed.
  if (!ok || pos != trimmed.size()) Invalid("'%s' is not a valid date and time", text);
  // For days before day 0 the time of day counts away from zero: date -2 with 06:00 (0.25) gives
  // -2.25, not -1.75.
  return date < 0 ? date - time : date + time;
}

}  // namespace vaskor
