// The engine's locale list, the collation orders of its entries and the format settings of a locale
// (see locales.h). Invariant: entry 0 of a built list is "ANSI Standard" with id 0, whatever the
// names of the other entries sort to, so an unknown id always has an order to fall back on.
#include "engine/storage/locales.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "engine/runtime/keys.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "platform/locale/locale.h"
#include "platform/os/os.h"

namespace vaskor {

namespace {

constexpr uint32_t kAnsiStandardId = 0;
constexpr char kAnsiStandardName[] = "ANSI Standard";
constexpr char kAnsiStandardShortName[] = "ANSI";
// German with sort order 1: the phone book added after German (Germany).
constexpr uint32_t kGermanyId = 0x0407;
constexpr uint32_t kPhoneBookId = 0x10407;
constexpr char kPhoneBookName[] = "German (German Phone Book)";
constexpr char kPhoneBookShortName[] = "DEP";

TCollationOrder MakeIdentity() {
  TCollationOrder order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
  return order;
}

// The item's text without user overrides.
std::string LocaleItem(uint32_t localeId, uint32_t item) {
  return GetLocaleInfoText(localeId, item | kLocaleNoUserOverride);
}

std::string ItemOrDefault(uint32_t localeId, uint32_t item, const char* fallback) {
  std::string text = LocaleItem(localeId, item);
  return text.empty() ? fallback : text;
}

char CharItem(uint32_t localeId, uint32_t item, char fallback) {
  std::string text = LocaleItem(localeId, item);
  return text.empty() ? fallback : text[0];
}

// The whole text read as a decimal number, or `fallback` when it is not one.
int32_t NumberOf(const std::string& text, int32_t fallback) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return (error == std::errc() && stop == end && !text.empty()) ? value : fallback;
}

}  // namespace

const TCollationOrder& IdentityCollationOrder() {
  static const TCollationOrder identity = MakeIdentity();
  return identity;
}

// ---------------------------------------------------------------------------------------------
// TDataLocale

TDataLocale::TDataLocale(TDataEngine& engine, uint32_t localeId, std::string name, std::string shortName)
    : engine_(engine), localeId_(localeId), name_(std::move(name)), shortName_(std::move(shortName)) {}

const TCollationOrder& TDataLocale::CollationOrder() {
  // Threads that ask together wait for the one that builds; none sees a partial order.
  std::call_once(orderOnce_, [this] { BuildOrder(); });
  return collationOrder_;
}

void TDataLocale::BuildOrder() {
  TCollationOrder order = MakeIdentity();
  if (localeId_ != kAnsiStandardId) {
    uint32_t locale = localeId_;
    // A stable sort keeps characters that the locale holds equal in byte order, so the order does
    // not depend on the sort's inner workings.
    std::stable_sort(order.begin() + 32, order.end(),
                     [locale](uint8_t a, uint8_t b) { return CompareCharByLocale(locale, a, b) < 0; });
  }
  collationOrder_ = order;
  orderBuilt_.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// The engine's list

void TDataEngine::BuildLocaleList() {
  FreeLocales();
  std::vector<std::unique_ptr<TDataLocale>> list;
  for (const TLocaleInfo& info : SupportedLocales()) {
    // The platform lists the phone book too; it is added below, right after German (Germany).
    if (info.Id == kPhoneBookId) continue;
    if (info.ShortName == nullptr || info.ShortName[0] == '\0') continue;
    list.push_back(
        std::make_unique<TDataLocale>(*this, info.Id, info.Name != nullptr ? info.Name : "", info.ShortName));
    if (PrimaryLanguageOf(info.Id) == PrimaryLanguageOf(kGermanyId) &&
        SubLanguageOf(info.Id) == SubLanguageOf(kGermanyId)) {
      list.push_back(std::make_unique<TDataLocale>(*this, kPhoneBookId, kPhoneBookName, kPhoneBookShortName));
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& left, const auto& right) {
    const std::string& a = left->Name();
    const std::string& b = right->Name();
    int result = CompareLocaleText(kUserDefaultLocale, 0, a.c_str(), -1, b.c_str(), -1);
    if (result == 0) return a < b;  // no locale at hand: bytes
    return result == 1;
  });
  list.insert(list.begin(), std::make_unique<TDataLocale>(*this, kAnsiStandardId, kAnsiStandardName,
                                                          kAnsiStandardShortName));
  locales_ = std::move(list);
}

void TDataEngine::FreeLocales() {
  locales_.clear();
}

bool TDataEngine::IsValidLocale(uint32_t localeId) const {
  return localeId == kAnsiStandardId || IsLocaleInstalled(localeId);
}

bool TDataEngine::LocaleNameExists(std::string_view name) const {
  return std::any_of(locales_.begin(), locales_.end(),
                     [name](const auto& entry) { return CompareTextSign(entry->Name(), name) == 0; });
}

uint32_t TDataEngine::LocaleIdFromName(std::string_view name) const {
  for (const auto& entry : locales_) {
    if (CompareTextSign(entry->Name(), name) == 0) return entry->LocaleId();
  }
  return kAnsiStandardId;
}

const TCollationOrder& TDataEngine::GetLocaleSortTable(uint32_t localeId) const {
  for (const auto& entry : locales_) {
    if (entry->LocaleId() == localeId) return entry->CollationOrder();
  }
  // Entry 0 is the identity; before a start there is no entry 0 to ask.
  if (!locales_.empty()) return locales_.front()->CollationOrder();
  return IdentityCollationOrder();
}

// ---------------------------------------------------------------------------------------------
// Format settings

void TDataEngine::GetLocaleFormatSettings(uint32_t localeId, TLocaleFormatSettings& settings) const {
  // A default record holds the "ANSI Standard" settings.
  settings = TLocaleFormatSettings{};
  if (localeId == kAnsiStandardId) return;

  settings.CurrencyString = ItemOrDefault(localeId, kLocaleSCurrency, "$");
  settings.CurrencyFormat = NumberOf(LocaleItem(localeId, kLocaleICurrency), 0);
  settings.NegCurrFormat = NumberOf(LocaleItem(localeId, kLocaleINegCurr), 0);
  settings.ThousandSeparator = CharItem(localeId, kLocaleSThousand, ',');
  settings.DecimalSeparator = CharItem(localeId, kLocaleSDecimal, '.');
  std::string digits = LocaleItem(localeId, kLocaleICurrDigits);
  settings.CurrencyDecimals = digits.empty() ? 0 : NumberOf(digits, 2);
  settings.DateSeparator = CharItem(localeId, kLocaleSDate, '/');
  settings.ShortDateFormat = ItemOrDefault(localeId, kLocaleSShortDate, "M/d/yyyy");
  settings.LongDateFormat = ItemOrDefault(localeId, kLocaleSLongDate, "dddd, MMMM dd, yyyy");
  settings.TimeSeparator = CharItem(localeId, kLocaleSTime, ':');
  settings.TimeAMString = ItemOrDefault(localeId, kLocaleS1159, "AM");
  settings.TimePMString = ItemOrDefault(localeId, kLocaleS2359, "PM");
  std::string hour = NumberOf(LocaleItem(localeId, kLocaleITLZero), 0) != 0 ? "hh" : "h";
  std::string suffix = NumberOf(LocaleItem(localeId, kLocaleITime), 0) != 0 ? "" : " AMPM";
  settings.ShortTimeFormat = hour + ":mm" + suffix;
  settings.LongTimeFormat = hour + ":mm:ss" + suffix;

  // The record's English names stay where the platform has none.
  for (uint32_t month = 0; month < 12; ++month) {
    std::string text = LocaleItem(localeId, kLocaleSAbbrevMonthName1 + month);
    if (!text.empty()) settings.ShortMonthNames[month] = text;
    text = LocaleItem(localeId, kLocaleSMonthName1 + month);
    if (!text.empty()) settings.LongMonthNames[month] = text;
  }
  // The platform counts Monday as day 1 and Sunday as day 7; the record starts on Sunday.
  for (uint32_t day = 0; day < 7; ++day) {
    uint32_t item = day == 0 ? 6 : day - 1;
    std::string text = LocaleItem(localeId, kLocaleSAbbrevDayName1 + item);
    if (!text.empty()) settings.ShortDayNames[day] = text;
    text = LocaleItem(localeId, kLocaleSDayName1 + item);
    if (!text.empty()) settings.LongDayNames[day] = text;
  }
}

void TDataEngine::SaveFormatSettings(TLocaleFormatSettings& settings) const {
  settings = CurrentFormatSettings();
}

void TDataEngine::RestoreFormatSettings(const TLocaleFormatSettings& settings) {
  SetCurrentFormatSettings(settings);
}

}  // namespace vaskor
