// The framework's variant: a value of one of the kinds that fields and parameters exchange, with the
// conversions between them that field accessors rely on.
// Invariant: a conversion that cannot keep the value raises EConvertError naming the text; it never
// yields a silently wrong number.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/rtl/datetime.h"

namespace vaskor {

enum class TVarType { varNull, varBoolean, varInt64, varDouble, varDate, varString };

class TVariant {
 public:
  TVariant() = default;
  TVariant(bool value) : value_(value) {}
  TVariant(int value) : value_(static_cast<int64_t>(value)) {}
  TVariant(int64_t value) : value_(value) {}
  TVariant(double value) : value_(value) {}
  TVariant(const char* value) : value_(std::string(value)) {}
  TVariant(std::string value) : value_(std::move(value)) {}
  static TVariant FromDateTime(TDateTime value);

  TVarType Type() const;
  bool IsNull() const { return Type() == TVarType::varNull; }

  // Null gives the empty text, 0 or False; texts are parsed and raise EConvertError when they do not
  // hold a value of the kind. Integers out of the 64-bit range raise as well.
  std::string AsString() const;
  // The text of a string variant without a copy; none for other kinds.
  const std::string* StringPtr() const { return std::get_if<std::string>(&value_); }
  int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;

  friend bool operator==(const TVariant& a, const TVariant& b) = default;

 private:
  // The number a kind other than text holds: Null 0, False 0, True -1, a date its date-time.
  double Number() const;

  struct DateValue {
    TDateTime Value = 0;
    friend bool operator==(const DateValue&, const DateValue&) = default;
  };
  std::variant<std::monostate, bool, int64_t, double, DateValue, std::string> value_;
};

// "yyyy-mm-dd", "hh:nn:ss" (milliseconds when not 0) and both joined by a blank: the texts of dates and
// times in this port; the parsers accept what these write.
std::string DateToText(TDateTime value);
std::string TimeToText(TDateTime value);
std::string DateTimeToText(TDateTime value);
TDateTime TextToDateTime(const std::string& text);

}  // namespace vaskor
