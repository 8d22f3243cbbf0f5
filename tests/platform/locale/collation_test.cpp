// Locale comparison of single-byte texts through ICU: strengths by flag, locale rules, lengths,
// unsupported input and shared use of the cached collators from several threads.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/locale/locale.h"

namespace vaskor {
namespace {

constexpr uint32_t kCaseSensitive = kSortStringSort | kNormIgnoreNonSpace;  // 0x1002
constexpr uint32_t kCaseInsensitive = kCaseSensitive | kNormIgnoreCase;     // 0x1003
constexpr int kLess = 1;
constexpr int kEqual = 2;
constexpr int kGreater = 3;

struct TCompareCase {
  uint32_t Locale;
  uint32_t Flags;
  const char* Left;
  const char* Right;
  int Expected;
};

int Reverse(int result) {
  return 4 - result;
}

TEST(Collation, OrdersByLocaleAndStrength) {
  const TCompareCase cases[] = {
      // Letters first, case second: a < B < c, and lower case before upper case.
      {0x0409, kCaseSensitive, "a", "B", kLess},
      {0x0409, kCaseSensitive, "B", "c", kLess},
      {0x0409, kCaseSensitive, "a", "A", kLess},
      {0x0409, kCaseSensitive, "abc", "abc", kEqual},
      // Ignore-nonspace drops accents but keeps case.
      {0x0409, kCaseSensitive, "\xE9", "e", kEqual},
      {0x0409, kCaseSensitive, "r\xE9sum\xE9", "resume", kEqual},
      {0x0409, kCaseSensitive, "\xC9", "e", kGreater},
      // Ignore-case on top drops both.
      {0x0409, kCaseInsensitive, "ABC", "abc", kEqual},
      {0x0409, kCaseInsensitive, "\xC9", "e", kEqual},
      // Without ignore-nonspace accents count, with or without case.
      {0x0409, kSortStringSort, "\xE9", "e", kGreater},
      {0x0409, kSortStringSort, "a", "A", kLess},
      {0x0409, kSortStringSort | kNormIgnoreCase, "\xE9", "E", kGreater},
      {0x0409, kSortStringSort | kNormIgnoreCase, "ABC", "abc", kEqual},
      // Punctuation is never ignored and sorts before letters and digits.
      {0x0409, kCaseInsensitive, "co-op", "coop", kLess},
      {0x0409, kCaseInsensitive, "a b", "ab", kLess},
      {0x0409, kCaseInsensitive, "-", "0", kLess},
      {0x0409, kCaseInsensitive, "9", "a", kLess},
      // Prefixes first.
      {0x0409, kCaseSensitive, "ab", "abc", kLess},
      {0x0409, kCaseSensitive, "", "a", kLess},
      // German phone book spells umlauts out; ordinary German treats them as accented vowels.
      {0x10407, kCaseSensitive, "M\xFCller", "Mueller", kEqual},
      {0x10407, kCaseSensitive, "M\xFCller", "Muf", kLess},
      {0x0407, kCaseSensitive, "M\xFCller", "Mueller", kGreater},
      {0x0407, kCaseSensitive, "M\xFCller", "Muller", kEqual},
      {0x0407, kCaseSensitive, "M\xFCller", "Muf", kGreater},
      // Swedish puts a-umlaut after z.
      {0x041D, kCaseSensitive, "\xE4", "z", kGreater},
      {0x0407, kCaseSensitive, "\xE4", "z", kLess},
      // Traditional Spanish sorts ch as a letter after c.
      {0x040A, kCaseSensitive, "chico", "cuna", kGreater},
      {0x0C0A, kCaseSensitive, "chico", "cuna", kLess},
      // Code page 1251: Cyrillic order.
      {0x0419, kCaseSensitive, "\xE0", "\xE1", kLess},  // а < б
      {0x0419, kCaseSensitive, "\xC0", "\xE1", kLess},  // А < б
      {0x0419, kCaseInsensitive, "\xCF\xD0\xC8", "\xEF\xF0\xE8", kEqual},
      {0x0419, kCaseSensitive, "\xFF", "\xE0", kGreater},  // я > а
      // Code page 1250: Czech ch after h.
      {0x0405, kCaseSensitive, "ch", "h", kGreater},
      {0x0405, kCaseSensitive, "ch", "i", kLess},
      {0x0405, kCaseSensitive, "\xE8", "d", kLess},  // č < d
      // Code page 932: hiragana order.
      {0x0411, kCaseSensitive, "\x82\xA0", "\x82\xA2", kLess},  // あ < い
      // Code page 1253: Greek letters.
      {0x0408, kCaseInsensitive, "\xC1", "\xE1", kEqual},  // Α == α
      {0x0408, kCaseSensitive, "\xE1", "\xE2", kLess},     // α < β
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Locale << " " << c.Flags << " '" << c.Left << "' '"
                                    << c.Right << "'");
    EXPECT_EQ(CompareLocaleText(c.Locale, c.Flags, c.Left, -1, c.Right, -1), c.Expected);
    EXPECT_EQ(CompareLocaleText(c.Locale, c.Flags, c.Right, -1, c.Left, -1), Reverse(c.Expected));
  }
}

TEST(Collation, LengthsLimitTheTexts) {
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "abcX", 3, "abcY", 3), kEqual);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "abcX", 4, "abcY", 4), kLess);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "abcX", 3, "abcY", -1), kLess);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "abc", 0, "xyz", 0), kEqual);
  // -1 stops at the zero byte.
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "ab\0c", -1, "ab", -1), kEqual);
  // A long text is compared in full.
  std::string left(100000, 'a');
  std::string right = left;
  right.back() = 'b';
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, left.c_str(), -1, right.c_str(), -1), kLess);
}

TEST(Collation, UnsupportedInputGivesZero) {
  EXPECT_EQ(CompareLocaleText(0, kCaseSensitive, "a", -1, "b", -1), 0);
  EXPECT_EQ(CompareLocaleText(0x9999, kCaseSensitive, "a", -1, "b", -1), 0);
  EXPECT_EQ(CompareLocaleText(0xFFFFFFFF, kCaseSensitive, "a", -1, "b", -1), 0);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, nullptr, -1, "b", -1), 0);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "a", -1, nullptr, 0), 0);
  EXPECT_EQ(CompareLocaleText(0x0409, kCaseSensitive, "a", -2, "b", -1), 0);
}

// Every single character of a code page against every other: the order must be antisymmetric,
// since the collation order of a locale is sorted from these comparisons.
TEST(Collation, SingleCharacterOrderIsAntisymmetric) {
  for (uint32_t locale : {0x0409u, 0x0419u, 0x0411u}) {
    SCOPED_TRACE(locale);
    for (int a = 32; a < 256; ++a) {
      for (int b = a; b < 256; ++b) {
        char left = static_cast<char>(a);
        char right = static_cast<char>(b);
        int forward = CompareLocaleText(locale, kCaseSensitive, &left, 1, &right, 1);
        int backward = CompareLocaleText(locale, kCaseSensitive, &right, 1, &left, 1);
        ASSERT_NE(forward, 0);
        ASSERT_EQ(forward, Reverse(backward)) << a << " " << b;
        if (a == b) {
          ASSERT_EQ(forward, kEqual);
        }
      }
    }
  }
}

TEST(Collation, ThreadsShareTheCollators) {
  const TCompareCase cases[] = {
      {0x0409, kCaseSensitive, "apple", "Banana", kLess},
      {0x10407, kCaseSensitive, "M\xFCller", "Mueller", kEqual},
      {0x0419, kCaseInsensitive, "\xCF\xD0\xC8", "\xEF\xF0\xE8", kEqual},
      {0x0411, kCaseSensitive, "\x82\xA0", "\x82\xA2", kLess},
      {0x041D, kCaseInsensitive, "\xE4", "z", kGreater},
  };
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cases, &failures, t] {
      for (int round = 0; round < 500; ++round) {
        for (const auto& c : cases) {
          if (CompareLocaleText(c.Locale, c.Flags, c.Left, -1, c.Right, -1) != c.Expected) ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vaskor
