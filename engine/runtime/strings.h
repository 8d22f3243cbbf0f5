// The engine's shared text routines: bits and character sets, text and zero-terminated string
// routines behind the expression functions, the words of the SQL plan text, SQL type names and
// the scrambling of stored configuration strings. Positions are 1-based, 0 meaning "not found";
// no routine reads past a zero terminator or a text's end, whatever the counts it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/runtime/fieldtypes.h"

namespace vaskor {

class TStringList;

// Bits and sets. A character set holds bit c (byte c / 8, bit c % 8) for each member c.
using TCharSet = std::array<uint8_t, 32>;

bool IsBitSet(uint32_t mask, int n);  // n is taken modulo 32
void SetBitTo(uint32_t& mask, int n, bool flag);
std::string CharSetToString(const TCharSet& set);  // members 1..255 ascending; 0 never
TCharSet StringToCharSet(std::string_view text);

// Text values.
// The part before the first delimiter, text keeping what follows it; without one (or with an
// empty delimiter) the whole text, text becoming empty.
std::string SplitFirst(std::string& text, std::string_view delimiter);
// Clears the list and adds the parts: a leading delimiter gives an empty first item, a trailing
// one no empty last item.
void SplitToStringList(std::string text, std::string_view delimiter, TStringList& list);
std::string PadLeft(std::string_view text, int width, char c);
std::string RepeatText(std::string_view text, int n);
std::string LeftText(std::string_view text, int n);
std::string RightText(std::string_view text, int n);
// n characters from the 1-based start; a start below 1 counts from 1.
std::string CopyText(std::string_view text, int start, int n);
int PosText(std::string_view sub, std::string_view text);
int LastPosText(std::string_view sub, std::string_view text);
std::string RemoveLineBreaks(std::string_view text);
// Scanning from the end, each pair of the quote c becomes one (so four quotes give two); for a
// c other than ' and ", pairs of both quotes are reduced.
std::string CollapseDoubledQuotes(char c, std::string_view text);

// Zero-terminated strings (the evaluator's value buffers). A null pointer reads as empty.
void StrTrimLeftChar(char* s, char c);  // in place
void StrTrimRightChar(char* s, char c);
void StrTrimChar(char* s, char c);
std::string StrLeftCopy(const char* s, int n);   // at most the first n characters
std::string StrRightCopy(const char* s, int n);  // the last n; empty when s is shorter than n
std::string StrRepeat(const char* s, int n);     // n times, at least once
// Occurrences are found left to right without overlap, never starting on the trail byte of a
// double-byte character of the system code page. An empty sub never occurs.
int StrPosText(const char* sub, const char* s);
int StrCountText(const char* sub, const char* s);
size_t ReplacedLength(const char* sub, const char* replacement, const char* s);
std::string StrReplaceAll(const char* sub, const char* replacement, const char* s);
// Frees a block from std::malloc (when set) and clears the pointer.
template <typename T>
void FreeMemAndNil(T*& pointer) {
  if (pointer != nullptr) std::free(pointer);
  pointer = nullptr;
}

// SQL plan words; empty for unknown values.
std::string OptimizationLevelName(int level);
std::string JoinKindName(int kind);
std::string SetOperationName(int kind);
// The SQL type of a field as plan texts and catalogs show it; empty for other types.
std::string SqlTypeName(TFieldDataType type, TFieldSubType subtype, int size, int scale);

// In place: byte ^= high ^ low, then low + 1 and high - 1 with byte wrap-around. Self-inverse.
void ScrambleBuffer(void* buffer, size_t length, uint8_t low, uint8_t high);

}  // namespace vaskor
