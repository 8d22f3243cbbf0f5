// The 34-byte binary-coded decimal record of BCD fields and values, and its conversions to and from
// Currency, int64, double and text. Invariant: every reader checks the record first (precision,
// places, digit nibbles), so a malformed record from a file never yields a value, only a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaskor {

// A currency value: a 64-bit integer with four implied decimals (1.5 is 15000); the engine's scalar
// routines (engine/runtime/scalars.h) name the same type.
using TCurrency = int64_t;

// Record layout (bytes):
//   0      precision: digits held, 1..64; 0 is an empty record and reads as 0
//   1      bit 7 sign (1 negative), bit 6 always 0, bits 0..5 decimal places (at most precision)
//   2..33  the precision digits, most significant first, two per byte, high nibble first;
//          the last `places` of them are decimals; nibbles past the precision are 0
constexpr size_t kBcdSize = 34;
constexpr int kBcdMaxPrecision = 64;
// The precision every conversion of the engine writes.
constexpr int kBcdPrecision = 32;

// Every routine below takes a buffer of kBcdSize bytes.

// False when the record is malformed: precision above 64, places above the precision, bit 6 set,
// or a digit nibble above 9.
bool IsValidBcd(const uint8_t* bcd);

// Clears the record and stores c with precision 32 and `decimals` places (0..32), rounding halves
// away from zero when decimals < 4. False (the record left all zeros) when decimals is out of range
// or the integer digits do not fit.
bool CurrencyToBcd(int decimals, uint8_t* bcd, TCurrency c);
// The value rounded to four decimals (halves away from zero); false when the record is malformed or
// the value lies outside the Currency range.
bool TryBcdToCurrency(const uint8_t* bcd, TCurrency& c);
// 0 when the precision byte is 0 and when the value has no Currency form.
TCurrency BcdToCurrency(const uint8_t* bcd);

// Stores n with precision 32 and `decimals` places; false (all zeros) when it does not fit.
bool Int64ToBcd(int64_t n, int decimals, uint8_t* bcd);
// The integer part (toward zero); false when malformed or outside the int64 range.
bool TryBcdToInt64(const uint8_t* bcd, int64_t& n);

// Stores the value rounded to `decimals` places; false (all zeros) for NaN, infinities and values
// whose integer digits do not fit.
bool DoubleToBcd(double value, int decimals, uint8_t* bcd);
// The nearest double; false when the record is malformed.
bool TryBcdToDouble(const uint8_t* bcd, double& value);

// Fixed notation with '.' and exactly `decimals` places (0..64): extra places of the record are
// rounded off (halves away from zero), missing ones written as zeros. False when malformed.
bool BcdToText(const uint8_t* bcd, int decimals, std::string& text);
// Reads [blanks][sign]digits[.digits][blanks] with '.' as the decimal point and stores it rounded
// to `decimals` places with precision 32; false (all zeros) on bad text or when it does not fit.
bool TextToBcd(std::string_view text, int decimals, uint8_t* bcd);

// Zero when the record is empty or all its digits are 0. False when malformed.
bool BcdIsZero(const uint8_t* bcd, bool& zero);

}  // namespace vaskor
