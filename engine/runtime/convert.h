// Values and their texts: the canonical texts of SQL literals and defaults, format-driven texts of
// delimited import and export, the field-type conversion matrix, validity tests and rounding.
// Invariant: buffer-level routines never raise and never touch a byte outside the sizes they are
// given; a value that cannot be kept gives false, never a wrapped or invented value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/runtime/fieldtypes.h"
#include "engine/runtime/scalars.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

// Error formats of the readers; %s stands for the whole input text.
inline constexpr std::string_view kInvalidDate = "'%s' is not a valid date";
inline constexpr std::string_view kInvalidTime = "'%s' is not a valid time";
inline constexpr std::string_view kInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr std::string_view kInvalidBoolean = "'%s' is not a valid boolean";
inline constexpr std::string_view kInvalidInteger = "'%s' is not a valid integer value";
inline constexpr std::string_view kInvalidFloat = "'%s' is not a valid floating point value";

// Raises EConvertError with the first %s of the format replaced by the text.
[[noreturn]] void RaiseConvertError(std::string_view format, std::string_view text);

// ---- Canonical texts, independent of the user's locale.

// Time modes: 1 is the 24-hour clock, any other the 12-hour clock with " AM"/" PM".
constexpr int kTime24Hour = 1;
constexpr int kTime12Hour = 0;

std::string DateToSqlText(TDateTime value);  // yyyy-mm-dd
// hh:mm, then :ss when seconds or milliseconds are not 0, then .z (milliseconds unpadded: 5 ms is
// ".5", 50 ms ".50") when the milliseconds are not 0.
std::string TimeToSqlText(int mode, TDateTime value);
std::string DateTimeToSqlText(int mode, TDateTime value);  // date, a blank, time
std::string NowSqlText();  // the local time now, on the 24-hour clock, for log lines
TDateTime SqlTextToDate(std::string_view text);            // raises kInvalidDate
TDateTime SqlTextToTime(std::string_view text);            // raises kInvalidTime
// "date time", a time alone (on day 0) or a date alone; raises kInvalidDateTime.
TDateTime SqlTextToDateTime(std::string_view text);

std::string BooleanToSqlText(bool flag);    // "True" or "False"
bool TextToBoolean(std::string_view text);  // TRUE or FALSE in any case; raises kInvalidBoolean

// General form with up to 15 significant digits: exponent form ("1E20", "1.5E-5") when the decimal
// exponent is 15 or more or below -4, else plain ("0.0001", "100"); "NAN", "INF", "-INF".
std::string FloatToSqlText(double value);
// [blanks][sign]digits[.digits][E[sign]digits][blanks]; raises kInvalidFloat, also on overflow.
double SqlTextToFloat(std::string_view text);
std::string CurrencyToSqlText(TCurrency value);  // up to 4 decimals, no trailing zeros
// As SqlTextToFloat, rounded to 4 decimals (halves away from zero); raises kInvalidFloat, also
// outside the Currency range.
TCurrency SqlTextToCurrency(std::string_view text);

// ---- Native values (the field encodings) and text in a buffer.
// A buffer's text is zero-terminated within `size` bytes, or takes all `size` bytes without one.

// Date, time or timestamp: the canonical text in the buffer becomes the native value (int32 day
// number, int32 milliseconds of the day, double milliseconds since day 1). Bad text stores the
// native form of date-time 0 and gives false; so does a buffer too small for the value (nothing
// stored). Other types: true, nothing changed.
bool TextToNativeDateTime(uint8_t* buffer, int32_t size, TFieldDataType type);

// ---- Format-driven texts (delimited-text import and export).

// The class library's two-digit-year window: a year of one or two digits lands within the 100
// years from (current year - window).
constexpr int kTwoDigitYearCenturyWindow = 50;
// A short year placed in the century window; a window of 0 leaves it unchanged.
int CenturyWindowYear(int year, int currentYear, int window);

// Day, month and year order (and the separator) learned from the format; raises kInvalidDate.
TDateTime ParseDateWithFormat(std::string_view text, std::string_view format);
// Hour, minute, second and millisecond order learned from the format ("hh:mm:ss.zzz ampm");
// raises kInvalidTime.
TDateTime ParseTimeWithFormat(std::string_view text, std::string_view format);
// Date before the first blank, time after it; raises kInvalidDateTime.
TDateTime ParseDateTimeWithFormats(std::string_view text, std::string_view dateFormat,
                                   std::string_view timeFormat);

// The order of day, month and year and the separator a date format names, learned once so that many
// texts of one format are read without reading the format again.
struct TDateLayout {
  char Slots[3] = {0, 0, 0};
  int Count = 0;
  int Separator = -1;  // none
};
TDateLayout ReadDateLayout(std::string_view format);
// The day number of a date text in that layout; false for a text that is no date.
bool TryDateWithLayout(std::string_view text, const TDateLayout& layout, int32_t& number);

// As TextToNativeDateTime with the format readers.
bool FormattedTextToNativeDateTime(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat);
// The native date, time or timestamp in the buffer replaced by its formatted text (the class
// library's format letters: d dd ddd dddd ddddd dddddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz
// am/pm a/p ampm c t tt / : and quoted literals; m after h is minutes). An invalid native value or
// a text that does not fit gives an empty text and false. Other types: true, nothing changed.
bool NativeDateTimeToFormattedText(uint8_t* buffer, int32_t size, TFieldDataType type,
                                   std::string_view dateFormat, std::string_view timeFormat);
// The same text appended to `text` from a native date, time or timestamp of at least its width;
// false (nothing appended) for an invalid value or another type.
bool AppendNativeDateTimeText(const uint8_t* native, TFieldDataType type, std::string_view dateFormat,
                              std::string_view timeFormat, std::string& text);

// Float (a double) or BCD (Currency stored with precision 32 and `decimals` places) read from the
// buffer's text with `decimalChar` as the decimal point. Bad text stores 0 and gives false; a
// buffer too small for the value gives false and stores nothing. Other types: true, unchanged.
bool TextToNativeNumber(uint8_t* buffer, int32_t size, TFieldDataType type, int decimals, char decimalChar);
// A float read from a text with `decimalChar` as the decimal point; false for a text that is none.
bool TryTextToFloatWithDecimal(std::string_view text, char decimalChar, double& value);
// Float or BCD in the buffer replaced by its general text with `decimalChar`. Failure (a malformed
// BCD, a text that does not fit) gives an empty text and false. Other types: true, unchanged.
bool NativeNumberToText(uint8_t* buffer, int32_t size, TFieldDataType type, char decimalChar);

double TextToFloatWithDecimal(std::string_view text, char decimalChar);        // raises
TCurrency TextToCurrencyWithDecimal(std::string_view text, char decimalChar);  // raises
std::string FloatToTextWithDecimal(double value, char decimalChar);
std::string CurrencyToTextWithDecimal(TCurrency value, char decimalChar);

// ---- The conversion matrix.

// Converts the value in `buffer` from one field type to another in place. The buffer holds the
// source in fromSize bytes and receives the target in toSize bytes, so it must hold the larger of
// the two. True when the value converted and was kept whole; false when the types do not convert,
// the text is bad, or the target cannot hold the value (out of range, text cut short), with the
// fallback of each case stored.
bool ConvertFieldValue(TFieldDataType fromType, int32_t fromSize, int32_t fromScale, TFieldDataType toType,
                       int32_t toSize, int32_t toScale, uint8_t* buffer);

// ---- Validity tests: true when the reading succeeds; nothing is raised.

bool IsValidWordText(std::string_view text);      // 0..65535
bool IsValidIntegerText(std::string_view text);   // 32-bit
bool IsValidSmallIntText(std::string_view text);  // -32768..32767
bool IsValidLargeIntText(std::string_view text);  // 64-bit
bool IsValidBooleanText(std::string_view text);
bool IsValidFloatText(std::string_view text);
bool IsValidCurrencyText(std::string_view text);
bool IsValidDateText(std::string_view text);
bool IsValidTimestampText(std::string_view text);
bool IsValidTimeText(std::string_view text);
// In the user's locale (English, United States): dates "m/d/yyyy" (two-digit years windowed),
// times "h:mm[:ss[.zzz]]" with an optional AM or PM, date-times the two joined by a blank or either
// alone.
bool IsValidLocalDateText(std::string_view text);
bool IsValidLocalDateTimeText(std::string_view text);
bool IsValidLocalTimeText(std::string_view text);

// ---- Plain wrappers.

std::string IntToText(int32_t n);
std::string Int64ToText(int64_t n);
int32_t TextToInt(std::string_view text);  // [blanks][sign]digits[blanks]; raises kInvalidInteger
std::string FloatToLocalText(double value);
int16_t NormalizeBoolean(int16_t value);  // 0 stays 0, anything else becomes 1
int SignOf(double value);                 // -1, 0 or 1

// ---- Rounding and Currency.

long double PowerOfFloat(int n, long double x);  // x multiplied n times; 1 for n <= 0
long double FloatIntPart(long double x);         // toward zero
// Truncation toward zero and rounding with halves away from zero to 0..20 decimals (more count as
// 20, fewer than 0 as 0).
double TruncateFloat(int decimals, double x);
double RoundFloat(int decimals, double x);

// c to the power n (n <= 0 gives 1), rounded to Currency after every step; saturates at the
// Currency range.
TCurrency PowerOfCurrency(int n, TCurrency c);
TCurrency CurrencyIntPart(TCurrency c);
// To 0..4 decimals: truncation keeps the first decimals digits after the point; rounding takes
// halves away from zero (a result beyond the Currency range is truncated instead).
TCurrency TruncateCurrency(int decimals, TCurrency c);
TCurrency RoundCurrency(int decimals, TCurrency c);
// An int64 whose last digit gives the decimal places of the digits before it (123452 is 123.45);
// raises kInvalidFloat when the value has no Currency form.
TCurrency ScaledInt64ToCurrency(int64_t n);

}  // namespace vaskor
