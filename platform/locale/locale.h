// Windows locales on ICU: a table from Windows locale ids to ICU locales with their Windows names,
// abbreviations and ANSI code pages, string comparison and case mapping by locale id.
// Text is single-byte in the locale's code page; comparisons convert through that code page and use
// one cached collator per locale and strength. Case mapping always maps one byte to one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaskor {

// Compare flags, with the Windows values that the engine passes around.
constexpr uint32_t kNormIgnoreCase = 0x00000001;
constexpr uint32_t kNormIgnoreNonSpace = 0x00000002;
constexpr uint32_t kSortStringSort = 0x00001000;
// Case mapping flags.
constexpr uint32_t kMapLowerCase = 0x00000100;
constexpr uint32_t kMapUpperCase = 0x00000200;
constexpr uint32_t kMapLinguisticCasing = 0x01000000;

// The locale whose rules stand in for "the user's default locale" (English, United States).
constexpr uint32_t kUserDefaultLocale = 0x0409;

struct TLocaleInfo {
  uint32_t Id;            // Windows locale id, sort order included (0x10407: German phone book)
  const char* IcuName;    // ICU locale, e.g. "de_DE" or "de_DE@collation=phonebook"
  const char* Name;       // Windows language name, e.g. "German (Germany)"
  const char* ShortName;  // three-letter abbreviation, e.g. "DEU"
  uint16_t CodePage;      // ANSI code page of the locale's single-byte text, e.g. 1252
};

// Every locale this layer supports, in ascending id order (the sorted phone-book entry included).
const std::vector<TLocaleInfo>& SupportedLocales();
// The entry of an id, or nullptr when the id is not supported.
const TLocaleInfo* FindLocaleInfo(uint32_t id);
// True when the id is in the table and ICU can open a collator for it.
bool IsLocaleSupported(uint32_t id);

// Compares two single-byte texts of `id`'s code page; a length of -1 means "up to the zero byte".
// Returns 1 (less), 2 (equal) or 3 (greater), or 0 when the locale is not supported.
// Flags: kNormIgnoreCase drops case, kNormIgnoreNonSpace drops accents, kSortStringSort keeps
// punctuation significant (always the case here).
int CompareLocaleText(uint32_t id, uint32_t flags, const char* left, int leftLength, const char* right,
                      int rightLength);

// Upper- or lower-cases `length` bytes in place by the locale's rules (kMapUpperCase or
// kMapLowerCase, optionally with kMapLinguisticCasing). A character whose mapping does not fit in
// one byte of the code page stays unchanged. False when the locale is not supported.
bool MapLocaleCase(uint32_t id, uint32_t flags, char* text, size_t length);

// Case mapping of the ANSI code page (1252) that locale 0 uses, one byte to one byte.
char AnsiUpperChar(char c);
char AnsiLowerChar(char c);
void AnsiUpperBuffer(char* text, size_t length);
void AnsiLowerBuffer(char* text, size_t length);

// The code page of the process's own single-byte text (1252 unless changed); its lead bytes are the
// ones that multi-byte text stepping recognises.
uint16_t SystemCodePage();
void SetSystemCodePage(uint16_t codePage);

// True when `c` is the lead byte of a double-byte character in `codePage` (932, 936, 949, 950);
// always false for single-byte code pages.
bool IsLeadByteOfCodePage(uint16_t codePage, uint8_t c);

// Converts between a code page and UTF-8 (for names and messages shown to people). Characters
// that the code page lacks become "?". A code page this layer does not know is taken as 1252.
std::string CodePageToUtf8(uint16_t codePage, const std::string& text);
std::string Utf8ToCodePage(uint16_t codePage, const std::string& text);

// True when this layer has the code page's table; any other code page is read as 1252.
bool IsCodePageKnown(uint16_t codePage);
// `text` of code page `from` written in code page `to`. A character that `to` lacks becomes "?"
// and adds one to `replaced`; a byte that `from` leaves undefined goes over as the same byte where
// `to` leaves it undefined too, else as "?".
std::string ConvertCodePage(uint16_t from, uint16_t to, const std::string& text, int64_t& replaced);

// UTF-16 of `length` bytes of `codePage` text, replacing `out`. Bytes the code page does not
// define (and a lead byte without its trail byte) become private-use characters U+F700 + byte, so
// two different texts never convert to the same UTF-16 and the conversion can be undone.
void CodePageToUtf16(uint16_t codePage, const char* text, size_t length, std::u16string& out);
// The one byte of `codePage` for a UTF-16 unit, or false when it takes no byte or two bytes.
bool CodePageByteOf(uint16_t codePage, char16_t unit, uint8_t& byte);
// The UTF-16 unit of one single byte of `codePage` (a lead byte gives its private-use stand-in).
char16_t CodePageCharOf(uint16_t codePage, uint8_t byte);

// ---- Locale conventions (dates, times, numbers, currency) from ICU's locale data.

// Items of `GetLocaleInfoText`, with the Windows values that name them.
constexpr uint32_t kLocaleSDecimal = 0x0E;
constexpr uint32_t kLocaleSThousand = 0x0F;
constexpr uint32_t kLocaleSCurrency = 0x14;
constexpr uint32_t kLocaleICurrDigits = 0x19;
constexpr uint32_t kLocaleICurrency = 0x1B;  // 0 $1, 1 1$, 2 $ 1, 3 1 $
constexpr uint32_t kLocaleINegCurr = 0x1C;   // 0 ($1) .. 15 (1 $), the Windows negative forms
constexpr uint32_t kLocaleSDate = 0x1D;
constexpr uint32_t kLocaleSTime = 0x1E;
constexpr uint32_t kLocaleSShortDate = 0x1F;
constexpr uint32_t kLocaleSLongDate = 0x20;
constexpr uint32_t kLocaleITime = 0x23;   // "1": 24-hour clock
constexpr uint32_t kLocaleITLZero = 0x25;  // "1": hours with a leading zero
constexpr uint32_t kLocaleS1159 = 0x28;    // AM text
constexpr uint32_t kLocaleS2359 = 0x29;    // PM text
constexpr uint32_t kLocaleSDayName1 = 0x2A;          // .. +6; day 1 is Monday, 7 Sunday
constexpr uint32_t kLocaleSAbbrevDayName1 = 0x31;    // .. +6
constexpr uint32_t kLocaleSMonthName1 = 0x38;        // .. +11
constexpr uint32_t kLocaleSAbbrevMonthName1 = 0x44;  // .. +11
// Accepted and ignored: ICU's data has no user overrides.
constexpr uint32_t kLocaleNoUserOverride = 0x80000000;

// The item's text for a supported locale id, in the locale's code page, or empty when the id is not
// supported, the item is unknown or ICU has nothing for it. Numeric items are decimal text. Date
// formats use the class library's letters (yyyy, mm, mmm, mmmm, d, dd, ddd, dddd) with literal text
// quoted, and always a four-digit year.
std::string GetLocaleInfoText(uint32_t id, uint32_t item);

}  // namespace vaskor
