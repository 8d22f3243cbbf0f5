// Small text helpers of the run-time library: trimming and ASCII case-insensitive comparison.
// Bytes are unsigned throughout, so characters from 0x80 up are never taken for blanks.
#include "platform/rtl/strutils.h"

#include <cstddef>

namespace vaskor {

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

unsigned char FoldAscii(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

}  // namespace

std::string TrimLeft(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  return std::string(text.substr(first));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string_view TrimView(std::string_view text) {
  size_t first = 0;
  size_t end = text.size();
  while (first < end && IsBlank(text[first])) ++first;
  while (end > first && IsBlank(text[end - 1])) --end;
  return text.substr(first, end - first);
}

std::string Trim(std::string_view text) {
  return std::string(TrimView(text));
}

int CompareText(std::string_view left, std::string_view right) {
  const size_t common = left.size() < right.size() ? left.size() : right.size();
  for (size_t i = 0; i < common; ++i) {
    const unsigned char a = FoldAscii(left[i]);
    const unsigned char b = FoldAscii(right[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

bool SameText(std::string_view left, std::string_view right) {
  // Folding keeps lengths: texts of two lengths differ without a look at their bytes (a keyword
  // table is mostly searched with words of other lengths).
  return left.size() == right.size() && CompareText(left, right) == 0;
}

}  // namespace vaskor
