// A locale's conventions for dates, times, numbers and currency, read from ICU's locale data and given
// as Windows-style locale items in the locale's code page. Invariant: an item is either a usable text
// or empty, never a half-converted one where a single character matters (separators, currency), so
// the caller's defaults apply instead of a "?".
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>

#include "platform/locale/locale.h"

namespace vaskor {

namespace {

constexpr uint32_t kItemCount = kLocaleSAbbrevMonthName1 + 12;

struct TLocaleItems {
  std::array<std::string, kItemCount> Text;
};

struct TItemsSlot {
  std::once_flag Once;
  std::unique_ptr<TLocaleItems> Items;
};

bool IsBidiMark(UChar c) {
  return c == 0x200E || c == 0x200F || c == 0x061C;
}

bool IsSpaceChar(UChar c) {
  return c == 0x20 || c == 0xA0 || c == 0x202F || c == 0x2009 || c == 0x2007;
}

// Direction marks carry no meaning in single-byte text and most code pages lack them.
icu::UnicodeString WithoutMarks(const icu::UnicodeString& text) {
  icu::UnicodeString result;
  for (int32_t i = 0; i < text.length(); ++i) {
    if (!IsBidiMark(text.charAt(i))) result.append(text.charAt(i));
  }
  return result;
}

// The text in the code page; false when a character has no place in it (it became "?").
bool ToCodePage(uint16_t codePage, const icu::UnicodeString& text, std::string& out) {
  std::string utf8;
  WithoutMarks(text).toUTF8String(utf8);
  out = Utf8ToCodePage(codePage, utf8);
  return CodePageToUtf8(codePage, out) == utf8;
}

std::string NameText(uint16_t codePage, const icu::UnicodeString& text) {
  std::string out;
  ToCodePage(codePage, text, out);  // a name keeps its "?" as an ANSI query would give it
  return out;
}

// One separator character as one byte: thin and narrow spaces become the no-break space, then a plain
// space, whichever the code page has; empty when nothing fits (a record keeps a separator in a byte).
std::string SeparatorText(uint16_t codePage, const icu::UnicodeString& text) {
  icu::UnicodeString separator = WithoutMarks(text);
  if (separator.length() != 1) return "";
  std::string out;
  if (ToCodePage(codePage, separator, out)) return out.size() == 1 ? out : "";
  if (IsSpaceChar(separator.charAt(0))) {
    if (ToCodePage(codePage, icu::UnicodeString(static_cast<UChar>(0xA0)), out) && out.size() == 1)
      return out;
    return " ";
  }
  return "";
}

// ---- Date and time patterns

struct TPatternToken {
  bool Field = false;
  UChar Letter = 0;
  int32_t Count = 0;
  icu::UnicodeString Text;  // literal text
};

bool IsPatternLetter(UChar c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void AppendLiteral(std::vector<TPatternToken>& tokens, UChar c) {
  if (tokens.empty() || tokens.back().Field) tokens.push_back(TPatternToken{});
  tokens.back().Text.append(IsSpaceChar(c) ? static_cast<UChar>(' ') : c);
}

// Fields are runs of one letter; quoted text and every other character are literal; '' is a quote.
std::vector<TPatternToken> ParsePattern(const icu::UnicodeString& source) {
  icu::UnicodeString pattern = WithoutMarks(source);
  std::vector<TPatternToken> tokens;
  int32_t length = pattern.length();
  int32_t i = 0;
  while (i < length) {
    UChar c = pattern.charAt(i);
    if (c == '\'') {
      if (i + 1 < length && pattern.charAt(i + 1) == '\'') {
        AppendLiteral(tokens, '\'');
        i += 2;
        continue;
      }
      ++i;
      while (i < length) {
        UChar q = pattern.charAt(i);
        if (q == '\'') {
          if (i + 1 < length && pattern.charAt(i + 1) == '\'') {
            AppendLiteral(tokens, '\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        AppendLiteral(tokens, q);
        ++i;
      }
      continue;
    }
    if (IsPatternLetter(c)) {
      int32_t start = i;
      while (i < length && pattern.charAt(i) == c) ++i;
      TPatternToken field;
      field.Field = true;
      field.Letter = c;
      field.Count = i - start;
      tokens.push_back(field);
      continue;
    }
    AppendLiteral(tokens, c);
    ++i;
  }
  return tokens;
}

// The class library's letters for an ICU date field; empty for fields it has no letter for (eras,
// quarters, week numbers), which are left out.
std::string DateFieldLetters(UChar letter, int32_t count) {
  switch (letter) {
    case 'y':
    case 'Y':
    case 'u':
    case 'r':
      return "yyyy";  // a two-digit year would lose the century when a date is read back
    case 'M':
    case 'L':
      return count == 1 ? "m" : count == 2 ? "mm" : count == 3 ? "mmm" : "mmmm";
    case 'd':
      return count == 1 ? "d" : "dd";
    case 'E':
      return count == 4 ? "dddd" : "ddd";
    case 'c':
    case 'e':
      if (count <= 2) return "";  // numeric day of the week
      return count == 4 ? "dddd" : "ddd";
    default:
      return "";
  }
}

// Literal text: bare when it is ASCII without letters or quotes, else quoted so that no byte of it
// is read as a format letter.
void AppendLiteralText(uint16_t codePage, const icu::UnicodeString& text, std::string& out) {
  bool plain = true;
  bool hasApostrophe = false;
  for (int32_t i = 0; i < text.length(); ++i) {
    UChar c = text.charAt(i);
    if (c >= 0x80 || IsPatternLetter(c) || c == '"' || c == '\'') plain = false;
    if (c == '\'') hasApostrophe = true;
  }
  std::string bytes = NameText(codePage, text);
  if (plain) {
    out += bytes;
    return;
  }
  char quote = hasApostrophe ? '"' : '\'';
  out += quote;
  out += bytes;
  out += quote;
}

std::string ConvertDatePattern(uint16_t codePage, const icu::UnicodeString& pattern) {
  std::vector<TPatternToken> kept;
  for (auto& token : ParsePattern(pattern)) {
    if (token.Field && DateFieldLetters(token.Letter, token.Count).empty()) continue;
    if (!token.Field && !kept.empty() && !kept.back().Field) {
      // A field was left out between two literals: keep one of the blanks around it.
      icu::UnicodeString& text = kept.back().Text;
      bool doubleBlank = text.endsWith(icu::UnicodeString(static_cast<UChar>(' '))) &&
                         token.Text.startsWith(icu::UnicodeString(static_cast<UChar>(' ')));
      text.append(token.Text, doubleBlank ? 1 : 0, INT32_MAX);
    } else {
      kept.push_back(token);
    }
  }
  // A left-out field leaves its spacing at either end.
  if (!kept.empty() && !kept.front().Field) kept.front().Text.trim();
  if (!kept.empty() && !kept.back().Field) kept.back().Text.trim();
  std::string out;
  for (const auto& token : kept) {
    if (token.Field) {
      out += DateFieldLetters(token.Letter, token.Count);
    } else if (!token.Text.isEmpty()) {
      AppendLiteralText(codePage, token.Text, out);
    }
  }
  return out;
}

// The first non-blank character of the literal right after the field at `index`; none when it is a
// letter or digit (a quoted word such as "h" is no separator).
icu::UnicodeString SeparatorAfter(const std::vector<TPatternToken>& tokens, size_t index) {
  if (index + 1 >= tokens.size() || tokens[index + 1].Field) return {};
  icu::UnicodeString text = tokens[index + 1].Text;
  text.trim();
  if (text.isEmpty() || u_isalnum(text.charAt(0))) return {};
  return icu::UnicodeString(text.charAt(0));
}

icu::UnicodeString PatternOf(const icu::DateFormat* format) {
  icu::UnicodeString pattern;
  if (auto simple = dynamic_cast<const icu::SimpleDateFormat*>(format)) simple->toPattern(pattern);
  return pattern;
}

void ReadDateTime(const icu::Locale& locale, uint16_t codePage, TLocaleItems& items) {
  std::unique_ptr<icu::DateFormat> shortDate(
      icu::DateFormat::createDateInstance(icu::DateFormat::kShort, locale));
  std::unique_ptr<icu::DateFormat> longDate(
      icu::DateFormat::createDateInstance(icu::DateFormat::kFull, locale));
  std::unique_ptr<icu::DateFormat> shortTime(
      icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));

  icu::UnicodeString shortPattern = PatternOf(shortDate.get());
  if (!shortPattern.isEmpty()) {
    items.Text[kLocaleSShortDate] = ConvertDatePattern(codePage, shortPattern);
    std::vector<TPatternToken> tokens = ParsePattern(shortPattern);
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!tokens[i].Field) continue;
      items.Text[kLocaleSDate] = SeparatorText(codePage, SeparatorAfter(tokens, i));
      break;
    }
  }
  icu::UnicodeString longPattern = PatternOf(longDate.get());
  if (!longPattern.isEmpty()) items.Text[kLocaleSLongDate] = ConvertDatePattern(codePage, longPattern);

  std::vector<TPatternToken> timeTokens = ParsePattern(PatternOf(shortTime.get()));
  for (size_t i = 0; i < timeTokens.size(); ++i) {
    const TPatternToken& token = timeTokens[i];
    if (!token.Field ||
        (token.Letter != 'h' && token.Letter != 'H' && token.Letter != 'k' && token.Letter != 'K')) {
      continue;
    }
    items.Text[kLocaleITime] = (token.Letter == 'H' || token.Letter == 'k') ? "1" : "0";
    items.Text[kLocaleITLZero] = token.Count >= 2 ? "1" : "0";
    items.Text[kLocaleSTime] = SeparatorText(codePage, SeparatorAfter(timeTokens, i));
    break;
  }

  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return;
  int32_t count = 0;
  const icu::UnicodeString* texts = symbols.getAmPmStrings(count);
  if (count >= 2) {
    items.Text[kLocaleS1159] = NameText(codePage, texts[0]);
    items.Text[kLocaleS2359] = NameText(codePage, texts[1]);
  }
  // Stand-alone forms: the nominative names a Windows locale gives, not the genitive of a date.
  using Symbols = icu::DateFormatSymbols;
  texts = symbols.getMonths(count, Symbols::STANDALONE, Symbols::ABBREVIATED);
  for (int32_t i = 0; i < 12 && i < count; ++i) {
    items.Text[kLocaleSAbbrevMonthName1 + i] = NameText(codePage, texts[i]);
  }
  texts = symbols.getMonths(count, Symbols::STANDALONE, Symbols::WIDE);
  for (int32_t i = 0; i < 12 && i < count; ++i)
    items.Text[kLocaleSMonthName1 + i] = NameText(codePage, texts[i]);
  // ICU: 1 = Sunday .. 7 = Saturday; the items: 1 = Monday .. 7 = Sunday.
  texts = symbols.getWeekdays(count, Symbols::STANDALONE, Symbols::ABBREVIATED);
  for (int32_t day = 1; day <= 7; ++day) {
    int32_t source = day == 7 ? 1 : day + 1;
    if (source < count) items.Text[kLocaleSAbbrevDayName1 + day - 1] = NameText(codePage, texts[source]);
  }
  texts = symbols.getWeekdays(count, Symbols::STANDALONE, Symbols::WIDE);
  for (int32_t day = 1; day <= 7; ++day) {
    int32_t source = day == 7 ? 1 : day + 1;
    if (source < count) items.Text[kLocaleSDayName1 + day - 1] = NameText(codePage, texts[source]);
  }
}

// ---- Numbers and currency

// Windows' currency forms: $ the symbol, N the number.
constexpr const char* kPositiveForms[] = {"$N", "N$", "$ N", "N $"};
constexpr const char* kNegativeForms[] = {"($N)", "-$N",  "$-N",  "$N-",  "(N$)", "-N$",  "N-$",   "N$-",
                                          "-N $", "-$ N", "N $-", "$ N-", "$ -N", "N- $", "($ N)", "(N $)"};

bool IsNumberChar(UChar c) {
  return c == '#' || c == ',' || c == '.' || c == '@' || (c >= '0' && c <= '9');
}

// The shape of one currency subpattern in the letters of the forms above.
std::string CurrencyShape(const icu::UnicodeString& pattern) {
  std::string shape;
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length(); ++i) {
    UChar c = pattern.charAt(i);
    if (c == '\'') {
      quoted = !quoted;
      continue;
    }
    char symbol = 0;
    if (quoted) {
      symbol = IsSpaceChar(c) ? ' ' : 0;
    } else if (c == 0xA4) {
      symbol = '$';
    } else if (IsNumberChar(c)) {
      symbol = 'N';
    } else if (c == '-' || c == '(' || c == ')') {
      symbol = static_cast<char>(c);
    } else if (IsSpaceChar(c)) {
      symbol = ' ';
    }
    if (symbol == 0) continue;
    // Runs collapse: "¤¤" is one symbol, "#,##0.00" one number.
    if (!shape.empty() && shape.back() == symbol && symbol != '(' && symbol != ')' && symbol != '-') continue;
    shape += symbol;
  }
  while (!shape.empty() && shape.front() == ' ') shape.erase(0, 1);
  while (!shape.empty() && shape.back() == ' ') shape.pop_back();
  return shape;
}

template <size_t N>
std::string FormNumber(const char* const (&forms)[N], const std::string& shape) {
  for (size_t i = 0; i < N; ++i) {
    if (shape == forms[i]) return std::to_string(i);
  }
  std::string compact = shape;
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  for (size_t i = 0; i < N; ++i) {
    if (compact == forms[i]) return std::to_string(i);
  }
  return "";
}

void ReadNumbers(const icu::Locale& locale, uint16_t codePage, TLocaleItems& items) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(locale, status);
  if (U_SUCCESS(status)) {
    items.Text[kLocaleSDecimal] =
        SeparatorText(codePage, symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
    items.Text[kLocaleSThousand] =
        SeparatorText(codePage, symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
    // The generic sign stands for "no currency"; a symbol the code page lacks gives way to the code.
    const icu::UnicodeString generic(static_cast<UChar>(0xA4));
    std::string text;
    icu::UnicodeString symbol = symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol);
    icu::UnicodeString code = symbols.getSymbol(icu::DecimalFormatSymbols::kIntlCurrencySymbol);
    if (symbol.indexOf(generic) < 0 && ToCodePage(codePage, symbol, text) && !text.empty()) {
      items.Text[kLocaleSCurrency] = text;
    } else if (code.indexOf(generic) < 0 && ToCodePage(codePage, code, text)) {
      items.Text[kLocaleSCurrency] = text;
    }
  }

  status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> currency(icu::NumberFormat::createCurrencyInstance(locale, status));
  auto decimal = dynamic_cast<icu::DecimalFormat*>(currency.get());
  if (U_FAILURE(status) || decimal == nullptr) return;
  items.Text[kLocaleICurrDigits] = std::to_string(decimal->getMaximumFractionDigits());
  icu::UnicodeString pattern;
  decimal->toPattern(pattern);
  pattern = WithoutMarks(pattern);
  int32_t split = -1;
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length() && split < 0; ++i) {
    if (pattern.charAt(i) == '\'') quoted = !quoted;
    if (!quoted && pattern.charAt(i) == ';') split = i;
  }
  icu::UnicodeString positive = split < 0 ? pattern : icu::UnicodeString(pattern, 0, split);
  std::string positiveShape = CurrencyShape(positive);
  // Without a negative subpattern the minus sign goes in front of the positive form.
  std::string negativeShape =
      split < 0 ? "-" + positiveShape : CurrencyShape(icu::UnicodeString(pattern, split + 1));
  items.Text[kLocaleICurrency] = FormNumber(kPositiveForms, positiveShape);
  items.Text[kLocaleINegCurr] = FormNumber(kNegativeForms, negativeShape);
}

std::unique_ptr<TLocaleItems> ReadItems(const TLocaleInfo& info) {
  auto items = std::make_unique<TLocaleItems>();
  icu::Locale locale(info.IcuName);
  // The class library counts dates in the Gregorian calendar, whatever the locale's default.
  UErrorCode status = U_ZERO_ERROR;
  locale.setKeywordValue("calendar", "gregorian", status);
  if (U_FAILURE(status) || locale.isBogus()) return items;
  ReadDateTime(locale, info.CodePage, *items);
  ReadNumbers(locale, info.CodePage, *items);
  return items;
}

}  // namespace

std::string GetLocaleInfoText(uint32_t id, uint32_t item) {
  item &= ~kLocaleNoUserOverride;
  const TLocaleInfo* info = FindLocaleInfo(id);
  if (info == nullptr || item >= kItemCount) return "";
  const auto& table = SupportedLocales();
  static const std::unique_ptr<TItemsSlot[]> slots(new TItemsSlot[table.size()]);
  TItemsSlot& slot = slots[static_cast<size_t>(info - table.data())];
  std::call_once(slot.Once, [&] { slot.Items = ReadItems(*info); });
  return slot.Items->Text[item];
}

}  // namespace vaskor
