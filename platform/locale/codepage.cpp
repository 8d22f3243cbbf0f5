// Code pages of single-byte text: byte-to-UTF-16 tables built once per code page from ICU's
// converters (the Windows ANSI pages and the PC pages that older files carry), the system code page
// and the lead bytes of the double-byte pages.
// Invariant: distinct byte strings always convert to distinct UTF-16 strings (undefined bytes get
// private-use stand-ins), so conversions can be undone and never merge two texts.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include "platform/locale/locale.h"

namespace vaskor {

namespace {

constexpr char16_t kUndefinedBase = 0xF700;  // U+F700 + byte stands for a byte without a character
constexpr uint16_t kDefaultCodePage = 1252;
constexpr uint8_t kFirstLead = 0x81;
constexpr size_t kLeadCount = 0xFF - kFirstLead;  // lead bytes lie in 0x81..0xFE

struct TCodePageTable {
  bool DoubleByte = false;
  std::array<char16_t, 256> Single{};
  // Characters of (lead, trail) at (lead - 0x81) * 256 + trail; 0 marks an undefined pair.
  std::vector<char16_t> Pairs;
  // UTF-16 unit -> byte, or lead << 8 | trail for a double-byte character.
  std::unordered_map<char16_t, uint16_t> Reverse;
};

struct TCodePageSlot {
  uint16_t CodePage;
  const char* Converter;
  std::once_flag Once;
  std::unique_ptr<TCodePageTable> Table;
};

// Explicit converter names: the bare "windows-9xx" aliases are ambiguous in ICU.
TCodePageSlot gSlots[] = {
    {874, "windows-874-2000", {}, nullptr},
    {932, "windows-31j", {}, nullptr},
    {936, "windows-936-2000", {}, nullptr},
    {949, "windows-949-2000", {}, nullptr},
    {950, "windows-950-2000", {}, nullptr},
    {1250, "windows-1250", {}, nullptr},
    {1251, "windows-1251", {}, nullptr},
    {1252, "windows-1252", {}, nullptr},
    {1253, "windows-1253", {}, nullptr},
    {1254, "windows-1254", {}, nullptr},
    {1255, "windows-1255", {}, nullptr},
    {1256, "windows-1256", {}, nullptr},
    {1257, "windows-1257", {}, nullptr},
    {1258, "windows-1258", {}, nullptr},
    // PC code pages, the text of tables written under DOS.
    {437, "ibm-437_P100-1995", {}, nullptr},
    {737, "ibm-737_P100-1997", {}, nullptr},
    {775, "ibm-775_P100-1996", {}, nullptr},
    {850, "ibm-850_P100-1995", {}, nullptr},
    {852, "ibm-852_P100-1995", {}, nullptr},
    {855, "ibm-855_P100-1995", {}, nullptr},
    {857, "ibm-857_P100-1995", {}, nullptr},
    {860, "ibm-860_P100-1995", {}, nullptr},
    {861, "ibm-861_P100-1995", {}, nullptr},
    {862, "ibm-862_P100-1995", {}, nullptr},
    {863, "ibm-863_P100-1995", {}, nullptr},
    {865, "ibm-865_P100-1995", {}, nullptr},
    {866, "ibm-866_P100-1995", {}, nullptr},
    {869, "ibm-869_P100-1995", {}, nullptr},
};

std::atomic<uint16_t> gSystemCodePage{kDefaultCodePage};

// The one UTF-16 unit of `bytes`, or 0 when the converter rejects them or yields more than one unit.
char16_t ConvertOne(UConverter* converter, const char* bytes, int32_t length) {
  UErrorCode status = U_ZERO_ERROR;
  UChar units[4];
  ucnv_reset(converter);
  int32_t count = ucnv_toUChars(converter, units, 4, bytes, length, &status);
  if (U_FAILURE(status) || count != 1 || U16_IS_SURROGATE(units[0])) return 0;
  return units[0];
}

std::unique_ptr<TCodePageTable> BuildTable(uint16_t codePage, const char* converterName) {
  auto table = std::make_unique<TCodePageTable>();
  table->DoubleByte = IsLeadByteOfCodePage(codePage, kFirstLead);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(converterName, &status);
  if (converter != nullptr) {
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  if (U_FAILURE(status) && converter != nullptr) {
    ucnv_close(converter);
    converter = nullptr;
  }
  // IBM's tables of the PC pages swap the control bytes 0x1A, 0x1C and 0x7F; their lower half is
  // ASCII as Windows reads them.
  bool asciiBelow80 = std::strncmp(converterName, "ibm-", 4) == 0;
  for (int b = 0; b < 256; ++b) {
    char byte = static_cast<char>(b);
    char16_t unit = 0;
    bool lead = table->DoubleByte && IsLeadByteOfCodePage(codePage, static_cast<uint8_t>(b));
    if (converter == nullptr || (asciiBelow80 && b < 0x80)) {
      unit = static_cast<char16_t>(b);  // never expected: ICU without its converter data
    } else if (!lead) {
      unit = ConvertOne(converter, &byte, 1);
    }
    if (b != 0 && unit == 0) unit = static_cast<char16_t>(kUndefinedBase + b);
    table->Single[b] = unit;
  }
  if (table->DoubleByte && converter != nullptr) {
    table->Pairs.assign(kLeadCount * 256, 0);
    for (size_t lead = 0; lead < kLeadCount; ++lead) {
      if (!IsLeadByteOfCodePage(codePage, static_cast<uint8_t>(kFirstLead + lead))) continue;
      for (int trail = 1; trail < 256; ++trail) {
        char pair[2] = {static_cast<char>(kFirstLead + lead), static_cast<char>(trail)};
        table->Pairs[lead * 256 + trail] = ConvertOne(converter, pair, 2);
      }
    }
  }
  if (converter != nullptr) ucnv_close(converter);

  // Single bytes first, so that a character with both forms goes back to its one byte.
  for (int b = 0; b < 256; ++b) table->Reverse.emplace(table->Single[b], static_cast<uint16_t>(b));
  for (size_t index = 0; index < table->Pairs.size(); ++index) {
    if (table->Pairs[index] == 0) continue;
    uint16_t code = static_cast<uint16_t>(((kFirstLead + index / 256) << 8) | (index % 256));
    table->Reverse.emplace(table->Pairs[index], code);
  }
  return table;
}

// Comparisons look their code page up at every call: the Windows pages come first in the list.
TCodePageSlot* FindSlot(uint16_t codePage) {
  for (auto& candidate : gSlots) {
    if (candidate.CodePage == codePage) return &candidate;
  }
  return nullptr;
}

const TCodePageTable& TableOf(uint16_t codePage) {
  TCodePageSlot* slot = FindSlot(codePage);
  if (slot == nullptr) slot = FindSlot(kDefaultCodePage);
  std::call_once(slot->Once, [slot] { slot->Table = BuildTable(slot->CodePage, slot->Converter); });
  return *slot->Table;
}

// The code page whose table serves `codePage` (unknown ones are read as 1252).
uint16_t EffectiveCodePage(uint16_t codePage) {
  for (const auto& slot : gSlots) {
    if (slot.CodePage == codePage) return codePage;
  }
  return kDefaultCodePage;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

uint16_t SystemCodePage() {
  return gSystemCodePage.load(std::memory_order_relaxed);
}

void SetSystemCodePage(uint16_t codePage) {
  gSystemCodePage.store(codePage, std::memory_order_relaxed);
}

bool IsLeadByteOfCodePage(uint16_t codePage, uint8_t c) {
  switch (codePage) {
    case 932:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
      return c >= 0x81 && c <= 0xFE;
    default:
      return false;
  }
}

void CodePageToUtf16(uint16_t codePage, const char* text, size_t length, std::u16string& out) {
  out.clear();
  if (text == nullptr) return;
  // Texts are converted by the thousand, nearly always in the code page of the text before: the
  // lookups of the last one are kept (a table never changes once built).
  thread_local uint16_t lastCodePage = 0;
  thread_local uint16_t lastEffective = 0;
  thread_local const TCodePageTable* lastTable = nullptr;
  if (lastTable == nullptr || codePage != lastCodePage) {
    lastEffective = EffectiveCodePage(codePage);
    lastTable = &TableOf(lastEffective);
    lastCodePage = codePage;
  }
  const uint16_t effective = lastEffective;
  const TCodePageTable& table = *lastTable;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  if (!table.DoubleByte) {
    // One unit per byte, stored in place: names and keys are compared by the thousand.
    out.resize(length);
    char16_t* units = out.data();
    for (size_t i = 0; i < length; ++i) units[i] = table.Single[bytes[i]];
    return;
  }
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = bytes[i];
    if (IsLeadByteOfCodePage(effective, b) && i + 1 < length && !table.Pairs.empty()) {
      char16_t unit = table.Pairs[(b - kFirstLead) * 256 + bytes[i + 1]];
      if (unit != 0) {
        out += unit;
        ++i;
        continue;
      }
    }
    // An undefined pair leaves its trail byte to be read on its own.
    out += table.Single[b];
  }
}

bool CodePageByteOf(uint16_t codePage, char16_t unit, uint8_t& byte) {
  const TCodePageTable& table = TableOf(EffectiveCodePage(codePage));
  auto found = table.Reverse.find(unit);
  if (found == table.Reverse.end() || found->second > 0xFF) return false;
  byte = static_cast<uint8_t>(found->second);
  return true;
}

char16_t CodePageCharOf(uint16_t codePage, uint8_t byte) {
  return TableOf(EffectiveCodePage(codePage)).Single[byte];
}

std::string CodePageToUtf8(uint16_t codePage, const std::string& text) {
  std::u16string units;
  CodePageToUtf16(codePage, text.data(), text.size(), units);
  std::string out;
  out.reserve(units.size());
  for (char16_t unit : units) AppendUtf8(out, unit);  // the tables hold no surrogates
  return out;
}

bool IsCodePageKnown(uint16_t codePage) {
  return EffectiveCodePage(codePage) == codePage;
}

namespace {

// Appends the code page's bytes for `c`, or '?' where the page has no such character (false then).
bool AppendInCodePage(const TCodePageTable& table, UChar32 c, std::string& out) {
  const auto found =
      (c >= 0 && c <= 0xFFFF) ? table.Reverse.find(static_cast<char16_t>(c)) : table.Reverse.end();
  if (found == table.Reverse.end()) {
    out += '?';
    return false;
  }
  if (found->second > 0xFF) out += static_cast<char>(found->second >> 8);
  out += static_cast<char>(found->second & 0xFF);
  return true;
}

}  // namespace

std::string ConvertCodePage(uint16_t from, uint16_t to, const std::string& text, int64_t& replaced) {
  if (from == to) return text;
  std::u16string units;
  CodePageToUtf16(from, text.data(), text.size(), units);
  const TCodePageTable& table = TableOf(EffectiveCodePage(to));
  std::string out;
  out.reserve(units.size());
  for (char16_t unit : units) {
    if (!AppendInCodePage(table, unit, out)) ++replaced;
  }
  return out;
}

std::string Utf8ToCodePage(uint16_t codePage, const std::string& text) {
  const TCodePageTable& table = TableOf(EffectiveCodePage(codePage));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = text.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    AppendInCodePage(table, c, out);
  }
  return out;
}

}  // namespace vaskor
