// Case mapping of single-byte text by locale: one 256-byte table per locale, direction and casing
// mode, built once from ICU's case mappings. Invariant: a byte maps to exactly one byte, and a
// character whose mapping is not a single byte of the same code page stays as it is.
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/locale/locale.h"

namespace vaskor {

namespace {

using TCaseTable = std::array<uint8_t, 256>;

// Code page 1252 as the ANSI Standard locale maps it: a-z, the Latin-1 letters, and the four
// letters in 0x80..0x9F; sharp s (0xDF) and micro sign (0xB5) have no one-byte capital.
constexpr TCaseTable MakeAnsiTable(bool upper) {
  TCaseTable table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c);
  const auto pair = [&table, upper](int small, int capital) {
    if (upper) {
      table[small] = static_cast<uint8_t>(capital);
    } else {
      table[capital] = static_cast<uint8_t>(small);
    }
  };
  for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 32);
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7) pair(c, c - 32);
  }
  pair(0x9A, 0x8A);
  pair(0x9C, 0x8C);
  pair(0x9E, 0x8E);
  pair(0xFF, 0x9F);
  return table;
}

constexpr TCaseTable kAnsiUpper = MakeAnsiTable(true);
constexpr TCaseTable kAnsiLower = MakeAnsiTable(false);

// Linguistic casing changes the one-character mappings only for the dotted and dotless i of the
// Turkic languages; other locale rules of ICU (Greek accent removal in capitals, Lithuanian dots)
// are not part of the Windows mapping and are left out.
const char* TurkicLanguageOf(const TLocaleInfo& info) {
  if (strncmp(info.IcuName, "tr", 2) == 0 && (info.IcuName[2] == '_' || info.IcuName[2] == 0)) return "tr";
  if (strncmp(info.IcuName, "az", 2) == 0 && (info.IcuName[2] == '_' || info.IcuName[2] == 0)) return "az";
  return nullptr;
}

char16_t MapUnit(char16_t unit, bool upper, const char* turkic) {
  if (turkic != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    UChar mapped[4];
    int32_t length = upper ? u_strToUpper(mapped, 4, &unit, 1, turkic, &status)
                           : u_strToLower(mapped, 4, &unit, 1, turkic, &status);
    return U_SUCCESS(status) && length == 1 ? mapped[0] : unit;
  }
  UChar32 mapped = upper ? u_toupper(unit) : u_tolower(unit);
  return mapped <= 0xFFFF ? static_cast<char16_t>(mapped) : unit;
}

TCaseTable BuildCaseTable(const TLocaleInfo& info, bool upper, bool linguistic) {
  const char* turkic = linguistic ? TurkicLanguageOf(info) : nullptr;
  TCaseTable table{};
  for (int c = 0; c < 256; ++c) {
    auto byte = static_cast<uint8_t>(c);
    table[c] = byte;
    if (IsLeadByteOfCodePage(info.CodePage, byte)) continue;
    char16_t unit = CodePageCharOf(info.CodePage, byte);
    char16_t mapped = MapUnit(unit, upper, turkic);
    uint8_t result = 0;
    if (mapped != unit && CodePageByteOf(info.CodePage, mapped, result) &&
        !IsLeadByteOfCodePage(info.CodePage, result)) {
      table[c] = result;
    }
  }
  return table;
}

struct TCaseSlot {
  std::once_flag Once;
  TCaseTable Table;
};

const TCaseTable& CaseTableOf(const TLocaleInfo& info, bool upper, bool linguistic) {
  const auto& locales = SupportedLocales();
  static const std::unique_ptr<TCaseSlot[]> slots(new TCaseSlot[locales.size() * 4]);
  size_t index = static_cast<size_t>(&info - locales.data());
  TCaseSlot& slot = slots[index * 4 + (upper ? 2 : 0) + (linguistic ? 1 : 0)];
  std::call_once(slot.Once, [&] { slot.Table = BuildCaseTable(info, upper, linguistic); });
  return slot.Table;
}

void ApplyTable(const TCaseTable& table, char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

}  // namespace

bool MapLocaleCase(uint32_t id, uint32_t flags, char* text, size_t length) {
  const TLocaleInfo* info = FindLocaleInfo(id);
  bool upper = (flags & kMapUpperCase) != 0;
  bool lower = (flags & kMapLowerCase) != 0;
  if (info == nullptr || upper == lower || (text == nullptr && length != 0)) return false;
  const TCaseTable& table = CaseTableOf(*info, upper, (flags & kMapLinguisticCasing) != 0);
  if (!IsLeadByteOfCodePage(info->CodePage, 0x81)) {
    ApplyTable(table, text, length);
    return true;
  }
  // Double-byte characters stay whole: their trail bytes may look like ASCII letters.
  for (size_t i = 0; i < length; ++i) {
    auto byte = static_cast<uint8_t>(text[i]);
    if (IsLeadByteOfCodePage(info->CodePage, byte)) {
      ++i;
      continue;
    }
    text[i] = static_cast<char>(table[byte]);
  }
  return true;
}

char AnsiUpperChar(char c) {
  return static_cast<char>(kAnsiUpper[static_cast<uint8_t>(c)]);
}

char AnsiLowerChar(char c) {
  return static_cast<char>(kAnsiLower[static_cast<uint8_t>(c)]);
}

void AnsiUpperBuffer(char* text, size_t length) {
  if (text != nullptr) ApplyTable(kAnsiUpper, text, length);
}

void AnsiLowerBuffer(char* text, size_t length) {
  if (text != nullptr) ApplyTable(kAnsiLower, text, length);
}

}  // namespace vaskor
