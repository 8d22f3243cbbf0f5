// Order-preserving key encoders and the comparisons of index keys by bytes and by locale.
// Invariant: an unsigned byte comparison of two encodings gives the order of the encoded values, and
// every comparison returns -1, 0 or 1 (a locale the locale layer cannot serve compares as bytes).
#include "engine/runtime/keys.h"

#include <bit>
#include <climits>
#include <cstring>

#include "platform/locale/locale.h"

namespace vaskor {

namespace {

constexpr uint32_t kCaseSensitiveFlags = kSortStringSort | kNormIgnoreNonSpace;
constexpr uint32_t kCaseInsensitiveFlags = kCaseSensitiveFlags | kNormIgnoreCase;
constexpr int kCounterLimit = 254;

void WriteBigEndian(uint64_t value, int size, uint8_t* key) {
  // One store of the whole number: a reader of the key right after it (a comparison of a key just built)
  // then takes it from the store instead of waiting for byte stores to reach the cache.
  if constexpr (std::endian::native == std::endian::little) {
    if (size == 8) {
      const uint64_t bytes = __builtin_bswap64(value);
      std::memcpy(key, &bytes, 8);
      return;
    }
    if (size == 4) {
      const uint32_t bytes = __builtin_bswap32(static_cast<uint32_t>(value));
      std::memcpy(key, &bytes, 4);
      return;
    }
  }
  for (int i = size - 1; i >= 0; --i) {
    key[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

// Byte order of two zero-terminated texts, at most `limit` bytes (0: no limit), optionally after
// ANSI upper-casing; stops at the first difference or at the zero byte that ends both.
int CompareTextBytes(const char* left, const char* right, size_t limit, bool caseInsensitive) {
  for (size_t i = 0; limit == 0 || i < limit; ++i) {
    char a = left[i];
    char b = right[i];
    if (caseInsensitive) {
      a = AnsiUpperChar(a);
      b = AnsiUpperChar(b);
    }
    if (a != b) return static_cast<uint8_t>(a) < static_cast<uint8_t>(b) ? -1 : 1;
    if (a == 0) break;
  }
  return 0;
}

int LocaleLength(const char* text, size_t limit) {
  size_t length = strnlen(text, limit);
  return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

}  // namespace

void EncodeIntegerKey(int32_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, 4, key);
}

void EncodeSmallIntKey(int16_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint16_t>(value) ^ 0x8000u, 2, key);
}

void EncodeWordKey(uint16_t value, uint8_t* key) {
  WriteBigEndian(value, 2, key);
}

void EncodeInt64Key(int64_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, key);
}

void EncodeInt64KeyValue(int32_t low, int32_t high, uint8_t* key) {
  uint64_t value = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
  WriteBigEndian(value ^ 0x8000000000000000ull, 8, key);
}

void EncodeDoubleKey(double value, uint8_t* key) {
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof bits);
  // Negative zero counts as >= 0, so both zeros encode alike; NaN goes with the negatives.
  if (value >= 0.0) {
    bits |= 0x8000000000000000ull;
  } else {
    bits = ~bits;
  }
  WriteBigEndian(bits, 8, key);
}

int CompareMemory(const void* left, const void* right, size_t count, bool descending) {
  if (left == nullptr) return 1;
  if (count == 0) return 0;
  if (right == nullptr) return descending ? 1 : -1;  // a present key sorts before a missing one
  int result = memcmp(left, right, count);
  if (result == 0) return 0;
  result = result < 0 ? -1 : 1;
  return descending ? -result : result;
}

int CompareCharByLocale(uint32_t locale, uint8_t a, uint8_t b) {
  if (locale != 0) {
    char left = static_cast<char>(a);
    char right = static_cast<char>(b);
    int result = CompareLocaleText(locale, kCaseSensitiveFlags, &left, 1, &right, 1);
    // 0 means the locale layer could not compare; the bytes decide then.
    if (result != 0) return result - 2;
  }
  return CompareMemory(&a, &b, 1, false);
}

int CompareCharPair(uint32_t locale, uint8_t a, uint8_t b) {
  return CompareCharByLocale(locale, a, b);
}

int CompareLocaleStrings(uint32_t locale, const char* left, const char* right, size_t limit,
                         bool caseInsensitive) {
  // A missing text compares as an empty one.
  if (left == nullptr) left = "";
  if (right == nullptr) right = "";
  if (locale != 0) {
    int leftLength = limit == 0 ? -1 : LocaleLength(left, limit);
    int rightLength = limit == 0 ? -1 : LocaleLength(right, limit);
    int result = CompareLocaleText(locale, caseInsensitive ? kCaseInsensitiveFlags : kCaseSensitiveFlags,
                                   left, leftLength, right, rightLength);
    // 0 means the locale layer could not compare; the text compares as under ANSI Standard then.
    if (result != 0) return result - 2;
  }
  // Bytewise, the terminating zero takes part, so a proper prefix sorts first. Upper-casing on the
  // fly gives the order of upper-cased copies without making them.
  return CompareTextBytes(left, right, limit, caseInsensitive);
}

void UpperCaseByLocale(uint32_t locale, char* text) {
  if (text == nullptr) return;
  size_t length = strlen(text);
  // An unsupported locale maps as ANSI Standard, as its comparisons do.
  if (locale == 0 || !MapLocaleCase(locale, kMapUpperCase | kMapLinguisticCasing, text, length)) {
    AnsiUpperBuffer(text, length);
  }
}

void LowerCaseByLocale(uint32_t locale, char* text) {
  if (text == nullptr) return;
  size_t length = strlen(text);
  if (locale == 0 || !MapLocaleCase(locale, kMapLowerCase | kMapLinguisticCasing, text, length)) {
    AnsiLowerBuffer(text, length);
  }
}

const char* NextCharPos(bool multiByte, const char* position) {
  if (position == nullptr) return nullptr;
  if (multiByte && IsLeadByteOfCodePage(SystemCodePage(), static_cast<uint8_t>(*position))) {
    ++position;
    if (*position == 0) return position;  // a lead byte without its trail byte ends the text
  }
  return position + 1;
}

int CompareMbChar(uint32_t locale, const char* left, const char* right) {
  if (left == nullptr || right == nullptr) return CompareMemory(left, right, 1, false);
  auto leftLead = static_cast<uint8_t>(left[0]);
  int result = CompareCharByLocale(locale, leftLead, static_cast<uint8_t>(right[0]));
  if (locale == 0 || result != 0 || !IsLeadByteOfCodePage(SystemCodePage(), leftLead)) return result;
  auto leftTrail = static_cast<uint8_t>(left[1]);
  auto rightTrail = static_cast<uint8_t>(right[1]);
  if (leftTrail == 0 && rightTrail == 0) return 0;
  if (leftTrail == 0) return -1;
  if (rightTrail == 0) return 1;
  return CompareCharByLocale(locale, leftTrail, rightTrail);
}

int CountEqualLeadingBytes(const uint8_t* a, const uint8_t* b, size_t count) {
  if (a == nullptr || b == nullptr) return 0;
  size_t limit = count < kCounterLimit ? count : kCounterLimit;
  size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return static_cast<int>(i);
}

int CountTrailingZeroBytes(const uint8_t* last, size_t count) {
  if (last == nullptr) return 0;
  size_t limit = count < kCounterLimit ? count : kCounterLimit;
  size_t i = 0;
  while (i < limit && *(last - i) == 0) ++i;
  return static_cast<int>(i);
}

void ZeroBytes(void* address, uint8_t count) {
  if (address != nullptr) memset(address, 0, count);
}

}  // namespace vaskor
