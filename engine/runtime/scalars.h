// Small pure routines shared by the storage engine, the cursor, the SQL engine and the lexer.
// Integer larger/smaller forms return the second argument on equal, floating and currency forms the
// first; none of the routines raises.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vaskor {

// A currency value: a 64-bit integer with four implied decimals (1.5 is 15000); the same type as the BCD
// routines' (platform/rtl/bcd.h).
using TCurrency = int64_t;

int32_t LargerInt32(int32_t a, int32_t b);
int32_t SmallerInt32(int32_t a, int32_t b);
int64_t LargerInt64(int64_t a, int64_t b);
int64_t SmallerInt64(int64_t a, int64_t b);
uint16_t LargerWord(uint16_t a, uint16_t b);
uint16_t SmallerWord(uint16_t a, uint16_t b);
int16_t LargerSmallInt(int16_t a, int16_t b);
int16_t SmallerSmallInt(int16_t a, int16_t b);
TCurrency LargerCurrency(TCurrency a, TCurrency b);
TCurrency SmallerCurrency(TCurrency a, TCurrency b);
long double LargerFloat(long double a, long double b);
long double SmallerFloat(long double a, long double b);
uint8_t LargerByte(uint8_t a, uint8_t b);
uint8_t SmallerByte(uint8_t a, uint8_t b);

// x + 1, except that the largest value is followed by 1: a counter never wraps to 0 or below.
int32_t NextCounterValue(int32_t x);
// -x; the smallest value, which has no negation, is returned unchanged (two's complement wrap).
int32_t NegateInt(int32_t x);

// Case-insensitive comparison by the user's default locale: -1, 0 or 1.
int CompareTextSign(std::string_view left, std::string_view right);

// Clears `target`, gives it the capacity and the items of `source`.
void CopyPointerList(const std::vector<void*>& source, std::vector<void*>& target);

// Character classes of identifiers and operators.
bool IsIdentStartChar(uint8_t c);  // A-Z, _, a-z, 128-254
bool IsDigitChar(uint8_t c);
bool IsIdentChar(uint8_t c);
bool IsIdentExtraChar(uint8_t c);  // ! $ @
bool IsOperatorChar(uint8_t c);    // * + , - . /  : ; < = >  \ `

}  // namespace vaskor
