// Order-preserving key bytes and comparisons: numbers are written big-endian with the sign bit
// inverted so that an unsigned byte comparison gives the order of the values; text compares by the
// table's Windows locale (0: plain bytes). Comparison results are always -1, 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaskor {

void EncodeIntegerKey(int32_t value, uint8_t* key);                 // 4 bytes
void EncodeSmallIntKey(int16_t value, uint8_t* key);                // 2 bytes
void EncodeWordKey(uint16_t value, uint8_t* key);                   // 2 bytes
void EncodeInt64Key(int64_t value, uint8_t* key);                   // 8 bytes
void EncodeInt64KeyValue(int32_t low, int32_t high, uint8_t* key);  // 8 bytes
void EncodeDoubleKey(double value, uint8_t* key);                   // 8 bytes

// 1 when `left` is missing; otherwise the sign of the first differing byte (unsigned), reversed
// when descending; 0 when the first `count` bytes are equal. The count is full width: keys of
// 64 KB and more compare in full. A missing `right` (with `left` present) sorts after `left`.
int CompareMemory(const void* left, const void* right, size_t count, bool descending);

// A locale the locale layer cannot compare in (not in its table) compares as locale 0 (bytes).
int CompareCharByLocale(uint32_t locale, uint8_t a, uint8_t b);
int CompareCharPair(uint32_t locale, uint8_t a, uint8_t b);

// Compares two zero-terminated texts, at most `limit` bytes of each (0: the whole texts); locale 0
// compares bytes (the terminating zero included, so a proper prefix sorts first), other locales
// ignore accents and count case unless `caseInsensitive`. A missing text compares as empty.
int CompareLocaleStrings(uint32_t locale, const char* left, const char* right, size_t limit,
                         bool caseInsensitive);

// In place, one byte to one byte; an unsupported locale maps as locale 0.
void UpperCaseByLocale(uint32_t locale, char* text);
void LowerCaseByLocale(uint32_t locale, char* text);

// Multi-byte stepping of the LIKE matcher: lead bytes are those of the system code page.
const char* NextCharPos(bool multiByte, const char* position);
int CompareMbChar(uint32_t locale, const char* left, const char* right);

// Prefix and trailing-zero counters of index page compression; both stop at 254.
int CountEqualLeadingBytes(const uint8_t* a, const uint8_t* b, size_t count);
int CountTrailingZeroBytes(const uint8_t* last, size_t count);
void ZeroBytes(void* address, uint8_t count);

}  // namespace vaskor
