// Larger/smaller pairs, the counter step, comparison helpers and character classes.
// Which argument wins on a tie is part of the contract (callers tell equal values apart).
#include "engine/runtime/scalars.h"

#include <climits>
#include <utility>

#include "platform/locale/locale.h"

namespace vaskor {

int32_t LargerInt32(int32_t a, int32_t b) {
  return a > b ? a : b;
}
int32_t SmallerInt32(int32_t a, int32_t b) {
  return a < b ? a : b;
}
int64_t LargerInt64(int64_t a, int64_t b) {
  return a > b ? a : b;
}
int64_t SmallerInt64(int64_t a, int64_t b) {
  return a < b ? a : b;
}
uint16_t LargerWord(uint16_t a, uint16_t b) {
  return a > b ? a : b;
}
uint16_t SmallerWord(uint16_t a, uint16_t b) {
  return a < b ? a : b;
}
int16_t LargerSmallInt(int16_t a, int16_t b) {
  return a > b ? a : b;
}
int16_t SmallerSmallInt(int16_t a, int16_t b) {
  return a < b ? a : b;
}
uint8_t LargerByte(uint8_t a, uint8_t b) {
  return a > b ? a : b;
}
uint8_t SmallerByte(uint8_t a, uint8_t b) {
  return a < b ? a : b;
}

TCurrency LargerCurrency(TCurrency a, TCurrency b) {
  return b > a ? b : a;
}
TCurrency SmallerCurrency(TCurrency a, TCurrency b) {
  return b < a ? b : a;
}
long double LargerFloat(long double a, long double b) {
  return b > a ? b : a;
}
long double SmallerFloat(long double a, long double b) {
  return b < a ? b : a;
}

int32_t NextCounterValue(int32_t x) {
  return x == INT32_MAX ? 1 : x + 1;
}

int32_t NegateInt(int32_t x) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(x));
}

int CompareTextSign(std::string_view left, std::string_view right) {
  // Equal bytes are equal under every collation; names are mostly looked up by their own spelling.
  if (left == right) return 0;
  if (left.size() <= INT_MAX && right.size() <= INT_MAX) {
    int result =
        CompareLocaleText(kUserDefaultLocale, kNormIgnoreCase | kSortStringSort, left.data(),
                          static_cast<int>(left.size()), right.data(), static_cast<int>(right.size()));
    if (result != 0) return result - 2;
  }
  // No locale at hand: bytes of the upper-cased ANSI text.
  size_t common = left.size() < right.size() ? left.size() : right.size();
  for (size_t i = 0; i < common; ++i) {
    auto a = static_cast<uint8_t>(AnsiUpperChar(left[i]));
    auto b = static_cast<uint8_t>(AnsiUpperChar(right[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

void CopyPointerList(const std::vector<void*>& source, std::vector<void*>& target) {
  // A fresh vector: `clear` would keep a larger capacity of the target.
  std::vector<void*> copy;
  copy.reserve(source.capacity());
  copy.assign(source.begin(), source.end());
  target = std::move(copy);
}

bool IsIdentStartChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 128 && c <= 254);
}

bool IsDigitChar(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool IsIdentChar(uint8_t c) {
  return IsIdentStartChar(c) || IsDigitChar(c);
}

bool IsIdentExtraChar(uint8_t c) {
  return c == '!' || c == '$' || c == '@';
}

bool IsOperatorChar(uint8_t c) {
  return (c >= '*' && c <= '/') || (c >= ':' && c <= '>') || c == '\\' || c == '`';
}

}  // namespace vaskor
