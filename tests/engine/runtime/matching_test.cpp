// LIKE and the name wildcard matcher: tables of cases, escapes (also at the end of a pattern),
// locale and double-byte stepping, agreement with plain recursive definitions on every short
// pattern and text, and patterns whose wildcards would make a naive recursion explode.
#include "engine/runtime/matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

struct LikeCase {
  const char* text;
  const char* pattern;
  char escape;
  bool expected;
};

TEST(LikeMatchTest, Bytes) {
  const LikeCase cases[] = {
      {"abc", "a%c", 0, true},
      {"abc", "_b_", 0, true},
      {"abc", "abc%", 0, true},
      {"abc", "abc%%", 0, true},  // a run of "%" also matches nothing
      {"", "%", 0, true},
      {"", "%%", 0, true},
      {"", "", 0, true},
      {"abc", "a%%c", 0, true},
      {"ab", "a", 0, false},
      {"a", "ab", 0, false},
      {"abc", "ABC", 0, false},
      {"", "_", 0, false},
      {"", "%_", 0, false},
      {"a", "_%", 0, true},
      {"abc", "%", 0, true},
      {"abc", "", 0, false},
      {"mississippi", "%ss%pi", 0, true},
      {"mississippi", "m%ss%ss%ppi", 0, true},
      {"mississippi", "m%ss%ss%ss%", 0, false},
      {"abcbd", "%b%d", 0, true},
      {"ab", "%b%c", 0, false},
      {"x", "%%x%%", 0, true},
      {"a%c", "a%c", 0, true},  // unescaped, "%" is a wildcard that also matches itself
      {"a\\b", "a\\b", 0, true},
  };
  for (const LikeCase& c : cases) {
    EXPECT_EQ(LikeMatch(0, c.text, c.pattern, c.escape), c.expected)
        << "'" << c.text << "' LIKE '" << c.pattern << "'";
  }
}

TEST(LikeMatchTest, Escapes) {
  const LikeCase cases[] = {
      {"a%c", "a\\%c", '\\', true},
      {"abc", "a\\%c", '\\', false},  // an escaped "%" is only itself
      {"a%xc", "a\\%c", '\\', false},
      {"a%c", "a\\%%", '\\', true},
      {"a%", "a\\%", '\\', true},
      {"ax", "a\\%", '\\', false},
      {"a%%", "a\\%", '\\', false},
      {"a_c", "a\\_c", '\\', true},
      {"abc", "a\\_c", '\\', false},
      {"ab", "a\\b", '\\', true},  // an escaped ordinary character is itself
      {"a\\b", "a\\\\b", '\\', true},
      {"a\\", "a\\", '\\', true},  // a final escape stands for itself
      {"a", "a\\", '\\', false},
      {"ab", "a\\", '\\', false},
      {"xa\\", "%a\\", '\\', true},
      {"xa\\y", "%a\\", '\\', false},
      {"a%", "a%%", '%', true},  // with "%" as the escape, "%%" is a literal
                                 // "%"
      {"ab", "a%%", '%', false},
      {"a", "a%", '%', false},
      {"a%", "a%", '%', true},
      {"a_", "a__", '_', true},
      {"ab", "a__", '_', false},
      {"ab", "a!b", '!', true},
  };
  for (const LikeCase& c : cases) {
    EXPECT_EQ(LikeMatch(0, c.text, c.pattern, c.escape), c.expected)
        << "'" << c.text << "' LIKE '" << c.pattern << "' ESCAPE '" << c.escape << "'";
  }
}

TEST(LikeMatchTest, NullPointersReadAsEmpty) {
  EXPECT_TRUE(LikeMatch(0, nullptr, "%", 0));
  EXPECT_TRUE(LikeMatch(0, nullptr, nullptr, 0));
  EXPECT_FALSE(LikeMatch(0, "a", nullptr, 0));
}

TEST(LikeMatchTest, LocaleIgnoresAccentsButNotCase) {
  const uint32_t english = 0x0409;
  EXPECT_TRUE(LikeMatch(english, "caf\xE9", "cafe", 0));
  EXPECT_TRUE(LikeMatch(english, "caf\xE9 noir", "cafe%", 0));
  EXPECT_FALSE(LikeMatch(english, "Cafe", "cafe", 0));
  EXPECT_FALSE(LikeMatch(0, "caf\xE9", "cafe", 0));
}

class DoubleByteLikeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = SystemCodePage();
    SetSystemCodePage(932);
  }
  void TearDown() override { SetSystemCodePage(saved_); }
  uint16_t saved_ = 0;
};

TEST_F(DoubleByteLikeTest, LocaleStepsWholeCharacters) {
  const uint32_t english = 0x0409;
  // "\202a" (0x82 0x61) is one character: "_" takes both bytes, and no match starts on the trail
  // byte.
  EXPECT_TRUE(LikeMatch(english, "\202ax", "_x", 0));
  EXPECT_FALSE(LikeMatch(0, "\202ax", "_x", 0));
  EXPECT_FALSE(LikeMatch(english, "\202ab", "%ab", 0));
  EXPECT_TRUE(LikeMatch(0, "\202ab", "%ab", 0));
  EXPECT_TRUE(LikeMatch(english, "z\202a", "%\202a", 0));
  EXPECT_FALSE(LikeMatch(english, "z\202b", "%\202a", 0));
  // A lead byte that ends the text is one character.
  EXPECT_TRUE(LikeMatch(english, "\x82", "_", 0));
  EXPECT_TRUE(LikeMatch(english, "ab\x82", "%\x82", 0));
  EXPECT_FALSE(LikeMatch(english, "\x82", "__", 0));
}

// Lead bytes before the terminator, before escapes and before wildcards, in text and pattern:
// nothing may be read past either string (the sanitizer build watches).
TEST_F(DoubleByteLikeTest, StrayLeadBytesNeverReadPastTheEnd) {
  const char alphabet[] = {'a', '\x82', '%', '_', '!', 'b'};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::string pattern;
    for (uint32_t i = next(7); i > 0; --i) text.push_back(alphabet[next(6)]);
    for (uint32_t i = next(7); i > 0; --i) pattern.push_back(alphabet[next(6)]);
    for (const uint32_t locale : {0u, 0x0409u}) {
      // A heap copy of exactly the string's size, so an overrun is caught.
      const std::vector<char> t(text.c_str(), text.c_str() + text.size() + 1);
      const std::vector<char> p(pattern.c_str(), pattern.c_str() + pattern.size() + 1);
      LikeMatch(locale, t.data(), p.data(), '!');
      EXPECT_TRUE(LikeMatch(locale, t.data(), "%", '!')) << text;
      if (text.find_first_of("%_!") == std::string::npos) {
        EXPECT_TRUE(LikeMatch(locale, t.data(), t.data(), '!')) << text;
      }
    }
  }
}

// LIKE as a plain recursive definition over the pattern's tokens.
bool LikeReference(const std::string& text, const std::string& pattern, char escape) {
  if (pattern.empty()) return text.empty();
  const char c = pattern[0];
  if (escape != 0 && c == escape) {
    const size_t length = pattern.size() >= 2 ? 2 : 1;
    return !text.empty() && text[0] == pattern[length - 1] &&
           LikeReference(text.substr(1), pattern.substr(length), escape);
  }
  if (c == '%') {
    return LikeReference(text, pattern.substr(1), escape) ||
           (!text.empty() && LikeReference(text.substr(1), pattern, escape));
  }
  return !text.empty() && (c == '_' || c == text[0]) &&
         LikeReference(text.substr(1), pattern.substr(1), escape);
}

// Every string of up to `maxLength` characters over `alphabet`.
std::vector<std::string> AllStrings(const std::string& alphabet, size_t maxLength) {
  std::vector<std::string> all{""};
  for (size_t begin = 0, length = 1; length <= maxLength; ++length) {
    const size_t end = all.size();
    for (size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) all.push_back(all[i] + c);
    }
    begin = end;
  }
  return all;
}

TEST(LikeMatchTest, AgreesWithTheRecursiveDefinition) {
  const std::vector<std::string> texts = AllStrings("ab%", 4);
  const std::vector<std::string> patterns = AllStrings("ab%_!", 4);
  for (const char escape : {'\0', '!', '%'}) {
    for (const std::string& pattern : patterns) {
      for (const std::string& text : texts) {
        ASSERT_EQ(LikeMatch(0, text.c_str(), pattern.c_str(), escape), LikeReference(text, pattern, escape))
            << "'" << text << "' LIKE '" << pattern << "' ESCAPE '" << escape << "'";
      }
    }
  }
}

TEST(LikeMatchTest, ManyPercentsDoNotExplode) {
  const std::string text(2000, 'a');
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "%a";
  EXPECT_TRUE(LikeMatch(0, text.c_str(), pattern.c_str(), 0));
  EXPECT_FALSE(LikeMatch(0, text.c_str(), (pattern + "%b").c_str(), 0));
}

struct WildcardCase {
  const char* text;
  const char* pattern;
  bool sqlStyle;
  bool caseSensitive;
  char escape;
  bool expected;
};

TEST(WildcardMatchTest, Cases) {
  const WildcardCase cases[] = {
      {"Data1", "data*", false, false, 0, true},
      {"Data1", "data*", false, true, 0, false},
      {"x", "?", false, false, 0, false},  // "?" is a literal
      {"?", "?", false, false, 0, true},
      {"abc", "a_c", false, false, 0, false},  // "_" is a wildcard in SQL style only
      {"a_c", "a_c", false, false, 0, true},
      {"abc", "a_c", true, false, 0, true},
      {"abc", "a%", true, false, 0, true},
      {"abc", "a*", true, false, 0, false},
      {"a*", "a*", true, false, 0, true},
      {"", "*", false, false, 0, true},
      {"", "**", false, false, 0, true},  // a run of wildcards also matches nothing
      {"a", "a**", false, false, 0, true},
      {"", "", false, false, 0, true},
      {"a", "", false, false, 0, false},
      {"", "a", false, false, 0, false},
      {"", "_", true, false, 0, false},
      {"192.168.1.5", "192.168.*", false, false, 0, true},
      {"192.168.1.5", "*.1.?", false, false, 0, false},
      {"sales2024", "*20*4", false, false, 0, true},
      {"sales2024", "*20*5", false, false, 0, false},
      {"a*b", "a\\*b", false, false, '\\', true},
      {"axb", "a\\*b", false, false, '\\', false},
      {"a\\", "a\\", false, false, '\\', true},  // a final escape stands for itself
      {"a%", "a\\%", true, false, '\\', true},
      {"ab", "a\\%", true, false, '\\', false},
      {"abc", "*", false, false, '*', true},  // a lone final escape is not one
      {"a*", "a**", false, false, '*', true},
      {"ab", "a**", false, false, '*', false},
      {"CAF\xC9", "caf\xE9", false, false, 0, true},
      {"CAF\xC9", "caf\xE9", false, true, 0, false},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.text, c.pattern, c.sqlStyle, c.caseSensitive, c.escape), c.expected)
        << "'" << c.text << "' ~ '" << c.pattern << "' sql=" << c.sqlStyle << " cs=" << c.caseSensitive;
  }
}

TEST(WildcardMatchTest, CompareCharByLocale) {
  EXPECT_EQ(WildcardCompareChar('a', 'A', false), 0);
  EXPECT_NE(WildcardCompareChar('a', 'A', true), 0);
  EXPECT_EQ(WildcardCompareChar('a', 'b', true), -1);
  EXPECT_EQ(WildcardCompareChar('b', 'a', false), 1);
  EXPECT_EQ(WildcardCompareChar('\x01', '\x01', true), 0);
  EXPECT_EQ(WildcardCompareChar('e', '\xE9', true), 0);  // accents do not count
}

// The name matcher's recursive definition: the many-character wildcard matches nothing or takes
// one more character; an empty text matches a pattern of nothing but such wildcards.
bool WildcardReference(const std::string& text, const std::string& pattern, const TWildcardOptions& options) {
  const char many = options.SqlStyle ? '%' : '*';
  if (pattern.size() == 1 && pattern[0] == many) return true;
  if (text.empty()) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != many || (options.Escape == many && i + 1 < pattern.size())) return false;
    }
    return true;
  }
  if (pattern.empty()) return false;
  if (options.Escape != 0 && pattern[0] == options.Escape && pattern.size() >= 2) {
    return WildcardCompareChar(pattern[1], text[0], options.CaseSensitive) == 0 &&
           WildcardReference(text.substr(1), pattern.substr(2), options);
  }
  if (pattern[0] == many) {
    return WildcardReference(text, pattern.substr(1), options) ||
           WildcardReference(text.substr(1), pattern, options);
  }
  if (options.SqlStyle && pattern[0] == '_')
    return WildcardReference(text.substr(1), pattern.substr(1), options);
  return WildcardCompareChar(pattern[0], text[0], options.CaseSensitive) == 0 &&
         WildcardReference(text.substr(1), pattern.substr(1), options);
}

TEST(WildcardMatchTest, AgreesWithTheRecursiveDefinition) {
  const std::vector<std::string> texts = AllStrings("aB*", 4);
  const std::vector<std::string> patterns = AllStrings("ab*%_!", 4);
  for (const bool sqlStyle : {false, true}) {
    for (const char escape : {'\0', '!', '*'}) {
      const TWildcardOptions options{sqlStyle, false, escape};
      for (const std::string& pattern : patterns) {
        for (const std::string& text : texts) {
          ASSERT_EQ(WildcardMatch(text, pattern, options), WildcardReference(text, pattern, options))
              << "'" << text << "' ~ '" << pattern << "' sql=" << sqlStyle << " escape='" << escape << "'";
        }
      }
    }
  }
}

TEST(WildcardMatchTest, ManyStarsDoNotExplode) {
  const std::string text(200, 'a');
  EXPECT_FALSE(MatchesWildcard(text, std::string(40, '*') + "b", false, true, 0));
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  EXPECT_TRUE(MatchesWildcard(text, pattern, false, true, 0));
  EXPECT_FALSE(MatchesWildcard(text, pattern + "*b", false, true, 0));
}

}  // namespace
}  // namespace vaskor
