// The SQL LIKE matcher and the wildcard matcher of database names, table-name filters and
// address lists. Both run in time bounded by the product of the two lengths and allocate nothing:
// a pattern's wildcards are tried with one backtrack point, never by exponential recursion.
#pragma once

#include <cstdint>
#include <string_view>

namespace vaskor {

// SQL LIKE over two zero-terminated strings: "%" matches any run of characters (also an empty
// one), "_" exactly one, and the character after `escape` (0: none) itself, "%" and "_"
// included. An escape that ends the pattern stands for itself. With a locale, characters step
// over the double-byte characters of the system code page and compare by the locale (accents do
// not count, case does); locale 0 compares bytes.
bool LikeMatch(uint32_t locale, const char* text, const char* pattern, char escape);

struct TWildcardOptions {
  bool SqlStyle = false;  // "%" and "_" instead of "*" (which has no one-character partner)
  bool CaseSensitive = false;
  char Escape = 0;  // 0: none; an escape that ends the pattern stands for itself
};

// The name matcher: the many-character wildcard matches any run of characters (also an empty
// one); in SQL style "_" matches one character; any other character matches by
// `WildcardCompareChar`.
bool MatchesWildcard(std::string_view text, std::string_view pattern, bool sqlStyle, bool caseSensitive,
                     char escape);
bool WildcardMatch(std::string_view text, std::string_view pattern, const TWildcardOptions& options);
// One character against another by the user's default locale (accents do not count); case
// counts only when caseSensitive. Identical bytes are always equal. Returns -1, 0 or 1.
int WildcardCompareChar(char a, char b, bool caseSensitive);

}  // namespace vaskor
