// The engine's shared text routines: bits and character sets, text and zero-terminated string
// routines behind the expression functions, the words of the SQL plan text, SQL type names and
// the scrambling of stored configuration strings. Positions are 1-based, 0 meaning "not found";
// no routine reads past a zero terminator or a text's end, whatever the counts it is given.
#include "engine/runtime/strings.h"

#include <cstring>

#include "engine/runtime/keys.h"
#include "platform/rtl/stringlist.h"

namespace vaskor {

namespace {

const char* OrEmpty(const char* s) {
  return s != nullptr ? s : "";
}

// The first occurrence of sub in s at or after `from`, trying only character starts of the
// system code page; nullptr when none or when sub is empty.
const char* FindMb(const char* s, size_t length, const char* from, const char* sub, size_t subLength) {
  // An empty sub is rejected here for every caller: memcmp over zero bytes would match at once,
  // and the loops in StrCountText and StrReplaceAll would then never move forward.
  if (subLength == 0) return nullptr;
  const char* end = s + length;
  // `p < end` is tested first, so a step that lands beyond the end never turns into a huge
  // unsigned remainder. The second test keeps memcmp inside s.
  for (const char* p = from; p < end && static_cast<size_t>(end - p) >= subLength;) {
    if (std::memcmp(p, sub, subLength) == 0) return p;
    const char* next = NextCharPos(true, p);
    // Moves at least one byte, so the scan ends even if NextCharPos hands back p itself.
    p = next > p ? next : p + 1;
  }
  return nullptr;
}

std::string Repeated(std::string_view text, int n) {
  std::string result;
  // A count below 1 gives empty text. RepeatText relies on this, while StrRepeat raises its count
  // to 1 before calling.
  if (n < 1 || text.empty()) return result;
  result.reserve(text.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) result.append(text);
  return result;
}

}  // namespace

bool IsBitSet(uint32_t mask, int n) {
  // Masking keeps the shift below 32, as a wider one is undefined in C++: n = 33 tests bit 1 and n
  // = -1 tests bit 31.
  return (mask >> (static_cast<unsigned>(n) & 31u)) & 1u;
}

void SetBitTo(uint32_t& mask, int n, bool flag) {
  const uint32_t bit = 1u << (static_cast<unsigned>(n) & 31u);
  mask = flag ? (mask | bit) : (mask & ~bit);
}

std::string CharSetToString(const TCharSet& set) {
  std::string result;
  for (int c = 1; c < 256; ++c) {
    if ((set[static_cast<size_t>(c) / 8] >> (c % 8)) & 1) result.push_back(static_cast<char>(c));
  }
  return result;
}

TCharSet StringToCharSet(std::string_view text) {
  TCharSet set{};
  for (const char ch : text) {
    // Plain char may be signed; without the cast a byte above 127 could give a negative index into
    // the set.
    const auto c = static_cast<unsigned char>(ch);
    // 'A' is 65, so it sets bit 1 of byte 8. A repeated character sets the same bit again.
    set[c / 8] = static_cast<uint8_t>(set[c / 8] | (1u << (c % 8)));
  }
  return set;
}

std::string SplitFirst(std::string& text, std::string_view delimiter) {
  // find would report an empty delimiter at position 0 and nothing would be erased, so the loop in
  // SplitToStringList would never end. It is treated as not found instead.
  const size_t at = delimiter.empty() ? std::string::npos : text.find(delimiter);
  std::string part;
  if (at == std::string::npos) {
    part.swap(text);
  } else {
    part = text.substr(0, at);
    // With ";" the text "a;b;c" returns "a" and keeps "b;c". The delimiter goes too, so text
    // shrinks even when the part is empty.
    text.erase(0, at + delimiter.size());
  }
  return part;
}

// The text is taken by value because SplitFirst eats it piece by piece. "a;;b;" gives "a", an
// empty item and "b".
void SplitToStringList(std::string text, std::string_view delimiter, TStringList& list) {
  list.Clear();
  while (!text.empty()) list.Add(SplitFirst(text, delimiter));
}

std::string PadLeft(std::string_view text, int width, char c) {
  std::string result;
  // Width is checked for sign before the cast. Text already as wide as asked is returned whole,
  // never cut: width 5 with '0' turns "42" into "00042".
  if (width > 0 && text.size() < static_cast<size_t>(width)) {
    result.assign(static_cast<size_t>(width) - text.size(), c);
  }
  result.append(text);
  return result;
}

std::string RepeatText(std::string_view text, int n) {
  return Repeated(text, n);
}

std::string LeftText(std::string_view text, int n) {
  if (n <= 0) return {};
  return std::string(text.substr(0, static_cast<size_t>(n)));
}

std::string RightText(std::string_view text, int n) {
  if (n <= 0) return {};
  // Taken before the subtraction below, which would wrap around for an n larger than the text.
  if (static_cast<size_t>(n) >= text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<size_t>(n)));
}

std::string CopyText(std::string_view text, int start, int n) {
  if (start < 1) start = 1;
  // substr throws when its start lies beyond the end, so such a start returns empty text here. A
  // count running past the end is simply cut by substr.
  if (n <= 0 || static_cast<size_t>(start) > text.size()) return {};
  return std::string(text.substr(static_cast<size_t>(start) - 1, static_cast<size_t>(n)));
}

int PosText(std::string_view sub, std::string_view text) {
  // find would place an empty sub at the first character; here it counts as not found. The search
  // goes byte by byte, unlike StrPosText, which steps by characters.
  if (sub.empty()) return 0;
  const size_t at = text.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int LastPosText(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  const size_t at = text.rfind(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') result.push_back(c);
  }
  return result;
}

std::string CollapseDoubledQuotes(char c, std::string_view text) {
  // Even when both quotes are reduced, a pair needs two equal characters: a ' next to a " stays as
  // it is.
  const bool both = c != '\'' && c != '"';
  auto isQuote = [&](char ch) { return both ? (ch == '\'' || ch == '"') : ch == c; };
  std::string reversed;
  reversed.reserve(text.size());
  size_t i = text.size();
  while (i > 0) {
    const char ch = text[i - 1];
    reversed.push_back(ch);
    // A pair is consumed whole, so the scan never pairs a quote with the one it already kept.
    i -= (i >= 2 && isQuote(ch) && text[i - 2] == ch) ? 2 : 1;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

void StrTrimLeftChar(char* s, char c) {
  // A zero c must be refused: the loop below stops at the terminator only because the terminator
  // differs from c.
  if (s == nullptr || c == '\0') return;
  size_t first = 0;
  while (s[first] == c) ++first;
  // The ranges overlap, hence memmove; the extra byte carries the terminator along.
  if (first > 0) std::memmove(s, s + first, std::strlen(s + first) + 1);
}

void StrTrimRightChar(char* s, char c) {
  if (s == nullptr || c == '\0') return;
  size_t end = std::strlen(s);
  while (end > 0 && s[end - 1] == c) --end;
  s[end] = '\0';
}

void StrTrimChar(char* s, char c) {
  StrTrimRightChar(s, c);
  StrTrimLeftChar(s, c);
}

std::string StrLeftCopy(const char* s, int n) {
  s = OrEmpty(s);
  if (n <= 0) return {};
  return std::string(s, strnlen(s, static_cast<size_t>(n)));
}

std::string StrRightCopy(const char* s, int n) {
  s = OrEmpty(s);
  const size_t length = std::strlen(s);
  // Differs from RightText when n is too large: for "abc" and 5 this gives empty text, RightText
  // gives "abc".
  if (n <= 0 || length < static_cast<size_t>(n)) return {};
  return std::string(s + length - static_cast<size_t>(n));
}

std::string StrRepeat(const char* s, int n) {
  return Repeated(OrEmpty(s), n < 1 ? 1 : n);
}

int StrPosText(const char* sub, const char* s) {
  sub = OrEmpty(sub);
  s = OrEmpty(s);
  const char* at = FindMb(s, std::strlen(s), s, sub, std::strlen(sub));
  return at == nullptr ? 0 : static_cast<int>(at - s) + 1;
}

int StrCountText(const char* sub, const char* s) {
  sub = OrEmpty(sub);
  s = OrEmpty(s);
  const size_t length = std::strlen(s);
  const size_t subLength = std::strlen(sub);
  int count = 0;
  // Searching resumes behind the whole match, so "aa" occurs twice in "aaaa", not three times.
  for (const char* at = FindMb(s, length, s, sub, subLength); at != nullptr;
       at = FindMb(s, length, at + subLength, sub, subLength)) {
    ++count;
  }
  return count;
}

size_t ReplacedLength(const char* sub, const char* replacement, const char* s) {
  const size_t count = static_cast<size_t>(StrCountText(sub, s));
  // Matches do not overlap, so the subtraction cannot go below zero. Replacing "a" by "xyz" in
  // "banana" gives 6 - 3 + 9 = 12, terminator not counted.
  return std::strlen(OrEmpty(s)) - count * std::strlen(OrEmpty(sub)) +
         count * std::strlen(OrEmpty(replacement));
}

std::string StrReplaceAll(const char* sub, const char* replacement, const char* s) {
  sub = OrEmpty(sub);
  replacement = OrEmpty(replacement);
  s = OrEmpty(s);
  if (std::strcmp(sub, replacement) == 0) return s;
  const size_t length = std::strlen(s);
  const size_t subLength = std::strlen(sub);
  std::string result;
  result.reserve(ReplacedLength(sub, replacement, s));
  // Everything before `done` is already in the result. The search runs over s and never over
  // inserted text, so replacing "a" by "aa" ends.
  const char* done = s;
  for (const char* at = FindMb(s, length, s, sub, subLength); at != nullptr;
       at = FindMb(s, length, done, sub, subLength)) {
    result.append(done, at);
    result.append(replacement);
    done = at + subLength;
  }
  result.append(done, s + length);
  return result;
}

std::string OptimizationLevelName(int level) {
  switch (level) {
    case 0:
      return "UN-OPTIMIZED";
    case 1:
      return "PARTIALLY-OPTIMIZED";
    case 2:
      return "OPTIMIZED";
    default:
      return {};
  }
}

std::string JoinKindName(int kind) {
  switch (kind) {
    case 0:
      return "CARTESIAN JOIN";
    case 1:
      return "INNER JOIN";
    case 2:
      return "LEFT OUTER JOIN";
    default:
      return {};
  }
}

std::string SetOperationName(int kind) {
  switch (kind) {
    case 1:
      return "UNION";
    case 2:
      return "UNION ALL";
    case 3:
      return "INTERSECT";
    case 4:
      return "INTERSECT ALL";
    case 5:
      return "EXCEPT";
    case 6:
      return "EXCEPT ALL";
    default:
      return {};
  }
}

std::string SqlTypeName(TFieldDataType type, TFieldSubType subtype, int size, int scale) {
  switch (type) {
    case fdString: {
      if (subtype == fsGuid) return "GUID";
      const char* name = subtype == fsFixedChar ? "CHAR(" : subtype == fsWideChar ? "WIDECHAR(" : "VARCHAR(";
      // The length shown is one less than size, so 21 gives VARCHAR(20); BYTES and VARBYTES show
      // size as it is. Widening to 64 bits keeps the subtraction from overflowing.
      return name + std::to_string(static_cast<int64_t>(size) - 1) + ")";
    }
    case fdDate:
      return "DATE";
    case fdBlob:
      return subtype == fsMemo ? "MEMO" : subtype == fsGraphic ? "GRAPHIC" : "BLOB";
    case fdBoolean:
      return "BOOLEAN";
    case fdSmallInt:
      return "SMALLINT";
    case fdInteger:
      return subtype == fsAutoInc ? "AUTOINC" : "INTEGER";
    case fdFloat:
      return subtype == fsMoney ? "MONEY" : "FLOAT";
    case fdBCD:
      // The first number is a fixed 0; only the scale comes from the field.
      return "DECIMAL(0," + std::to_string(scale) + ")";
    case fdBytes:
      return "BYTES(" + std::to_string(size) + ")";
    case fdTime:
      return "TIME";
    case fdTimeStamp:
      return "TIMESTAMP";
    case fdWord:
      return "WORD";
    case fdVarBytes:
      return "VARBYTES(" + std::to_string(size) + ")";
    case fdLargeInt:
      return "LARGEINT";
    default:
      return {};
  }
}

void ScrambleBuffer(void* buffer, size_t length, uint8_t low, uint8_t high) {
  if (buffer == nullptr) return;
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < length; ++i) {
    // The mask depends on the position and the starting values, not on the data, so a second run
    // from the same first byte restores it. With low 1 and high 5 the masks begin 4, 6: 0x41
    // becomes 0x45, and 0x45 ^ 4 is 0x41 again.
    bytes[i] = static_cast<uint8_t>(bytes[i] ^ high ^ low);
    ++low;
    --high;
  }
}

}  // namespace vaskor
