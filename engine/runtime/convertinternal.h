// Helpers the conversion sources share: buffer texts, the non-raising readers and the native date
// encodings. Invariant: none of them raises, and each is defined once (inline here or in convert.cpp),
// so the canonical, format-driven and field conversions agree on every value.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/runtime/convert.h"

namespace vaskor::convert_detail {

constexpr int64_t kCurrencyUnit = 10000;  // a Currency holds ten-thousandths

inline char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperAsciiText(std::string_view text);
std::string Padded(int64_t value, int width);  // zeros in front up to `width` digits

// Native values sit unaligned in record buffers.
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

// ---- Texts in buffers

// The zero-terminated text of a buffer, never reaching past `size` bytes; the view points into the buffer.
std::string_view BufferView(const uint8_t* buffer, int32_t size);
std::string BufferText(const uint8_t* buffer, int32_t size);
// Writes text and zero within `size` bytes, zeroing the rest; false when the text had to be cut.
bool StoreText(uint8_t* buffer, int32_t size, std::string_view text);

// ---- Non-raising readers of the canonical texts

bool ReadInt64(std::string_view text, int64_t& n);  // [blanks][sign]digits[blanks], decimal only
bool ReadInt(std::string_view text, int& n);        // as ReadInt64, within 32 bits
bool TryTextToFloat(std::string_view text, double& value);
bool TryTextToCurrency(std::string_view text, TCurrency& value);
bool TryBoolean(std::string_view text, bool& flag);
bool TrySqlDate(std::string_view text, int32_t& day);
bool TrySqlTime(std::string_view text, int32_t& ms);
bool TrySqlDateTime(std::string_view text, int32_t& day, int32_t& ms);

// ---- Dates and times as day numbers and milliseconds of the day

int32_t ToDayNumber(TDateTime value);
TDateTime FromStamp(int32_t day, int32_t ms);
bool TryDayNumber(int year, int month, int day, int32_t& number);
bool TryMillis(int hour, int minute, int second, int msec, int32_t& ms);
bool ValidDay(int32_t day);
bool ValidMillis(int32_t ms);
// A native timestamp (milliseconds since day 1, as a double) rounded to whole milliseconds.
bool SplitTimestamp(double value, int32_t& day, int32_t& ms);
double NativeTimestamp(int32_t day, int32_t ms);
std::string DateText(int32_t day);           // yyyy-mm-dd
std::string TimeText(int mode, int32_t ms);  // as TimeToSqlText

// ---- Native field values

int NativeWidth(TFieldDataType type);  // bytes of the native value; 0 for texts, bytes and BLOBs
// Stores the native form of date-time 0 when the buffer holds it; always false.
bool StoreDateTimeZero(uint8_t* buffer, int32_t size, TFieldDataType type);

}  // namespace vaskor::convert_detail
