// The SQL LIKE matcher and the wildcard matcher of database names, table-name filters and
// address lists. Both run in time bounded by the product of the two lengths and allocate nothing:
// a pattern's wildcards are tried with one backtrack point, never by exponential recursion.
#include "engine/runtime/matching.h"

#include "engine/runtime/keys.h"
#include "platform/locale/locale.h"

namespace vaskor {

namespace {

// Whether the pattern from p on is one or more unescaped "%" and nothing else.
bool OnlyPercentsLeft(const char* p, char escape) {
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    if (*p != '%' || *p == escape) return false;
  }
  return true;
}

const char* Step(bool multiByte, const char* p) {
  const char* next = NextCharPos(multiByte, p);
  return next > p ? next : p + 1;
}

}  // namespace

bool LikeMatch(uint32_t locale, const char* text, const char* pattern, char escape) {
  if (text == nullptr) text = "";
  if (pattern == nullptr) pattern = "";
  const bool multiByte = locale != 0;
  const char* t = text;
  const char* p = pattern;
  // The one backtrack point: the last "%" met and the text position it was tried at. Moving on
  // to a later "%" can drop the earlier one, because the later one absorbs whatever it would.
  const char* backPattern = nullptr;
  const char* backText = nullptr;
  while (!OnlyPercentsLeft(p, escape)) {
    if (*t == '\0' && *p == '\0') return true;
    bool matched = false;
    if (*t != '\0' && *p != '\0') {
      if (escape != '\0' && *p == escape) {
        if (p[1] != '\0') ++p;  // the escaped character, or a final escape itself, is a literal
        matched = CompareMbChar(locale, p, t) == 0;
      } else if (*p == '%') {
        backPattern = p;
        backText = t;
        ++p;
        continue;
      } else {
        matched = *p == '_' || CompareMbChar(locale, p, t) == 0;
      }
    }
    if (matched) {
      p = Step(multiByte, p);
      t = Step(multiByte, t);
      continue;
    }
    // A mismatch, or one side ended: let the last "%" take one more character.
    if (backPattern == nullptr || *backText == '\0') return false;
    p = backPattern;
    t = Step(multiByte, backText);
    backPattern = nullptr;
  }
  return true;
}

int WildcardCompareChar(char a, char b, bool caseSensitive) {
  if (a == b) return 0;
  const char left[2] = {a, '\0'};
  const char right[2] = {b, '\0'};
  return CompareLocaleStrings(kUserDefaultLocale, left, right, 1, !caseSensitive);
}

namespace {

enum class TToken { Literal, Any, One };

// The token at the start of a pattern and its length in characters (an escape pair is two).
TToken TokenAt(std::string_view pattern, const TWildcardOptions& options, size_t& length) {
  const char many = options.SqlStyle ? '%' : '*';
  length = 1;
  if (options.Escape != '\0' && pattern[0] == options.Escape && pattern.size() >= 2) {
    length = 2;
    return TToken::Literal;
  }
  if (pattern[0] == many) return TToken::Any;
  if (options.SqlStyle && pattern[0] == '_') return TToken::One;
  return TToken::Literal;
}

bool OnlyAnyLeft(std::string_view pattern, const TWildcardOptions& options) {
  while (!pattern.empty()) {
    size_t length = 0;
    if (TokenAt(pattern, options, length) != TToken::Any) return false;
    pattern.remove_prefix(length);
  }
  return true;
}

}  // namespace

bool WildcardMatch(std::string_view text, std::string_view pattern, const TWildcardOptions& options) {
  // Greedy matching with one backtrack point gives the results of the plain recursion ("the
  // wildcard matches nothing, or takes one more character") in at most |text| x |pattern| steps.
  size_t t = 0;
  size_t p = 0;
  size_t backPattern = std::string_view::npos;
  size_t backText = 0;
  while (true) {
    const std::string_view rest = pattern.substr(p);
    if (t == text.size() && OnlyAnyLeft(rest, options)) return true;
    bool matched = false;
    if (!rest.empty()) {
      size_t length = 0;
      const TToken token = TokenAt(rest, options, length);
      if (token == TToken::Any) {
        backPattern = p;
        backText = t;
        p += length;
        continue;
      }
      if (t < text.size()) {
        matched = token == TToken::One ||
                  WildcardCompareChar(rest[length - 1], text[t], options.CaseSensitive) == 0;
      }
      if (matched) {
        p += length;
        ++t;
        continue;
      }
    }
    if (backPattern == std::string_view::npos || backText >= text.size()) return false;
    p = backPattern + 1;  // past the wildcard, which now takes one more character
    t = ++backText;
  }
}

bool MatchesWildcard(std::string_view text, std::string_view pattern, bool sqlStyle, bool caseSensitive,
                     char escape) {
  return WildcardMatch(text, pattern, TWildcardOptions{sqlStyle, caseSensitive, escape});
}

}  // namespace vaskor
