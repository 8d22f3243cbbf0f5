// The sorted word list of full-text indexes and stop words: a string list ordered and searched
// case-insensitively by the collation of one locale. Invariant: the items stay sorted by that
// collation, also across a change of locale, so every binary search below is exact.
#include "engine/runtime/localestringlist.h"

#include "engine/runtime/keys.h"

namespace vaskor {

TLocaleStringList::TLocaleStringList() {
  SetDuplicates(TDuplicates::dupIgnore);
  SetSorted(true);
}

void TLocaleStringList::SetLocaleID(int32_t localeId) {
  if (localeId == localeId_) return;
  localeId_ = localeId;
  if (Sorted()) Sort();
}

int TLocaleStringList::CompareStrings(const std::string& left, const std::string& right) const {
  return CompareLocaleStrings(static_cast<uint32_t>(localeId_), left.c_str(), right.c_str(), 0, true);
}

bool TLocaleStringList::FindWildcard(const std::string& s, int& index) const {
  const auto locale = static_cast<uint32_t>(localeId_);
  return BinarySearch(0, index, [&](const std::string& item) {
    if (item.empty() || item.back() != '*')
      return CompareLocaleStrings(locale, item.c_str(), s.c_str(), 0, true);
    const size_t limit = item.size() - 1;
    // A limit of 0 would mean "no limit": an item "*" matches every s instead.
    if (limit == 0) return 0;
    return CompareLocaleStrings(locale, item.c_str(), s.c_str(), limit, true);
  });
}

bool TLocaleStringList::FindPrefix(const std::string& s, int& index, int n) const {
  const auto locale = static_cast<uint32_t>(localeId_);
  return BinarySearch(index, index, [&](const std::string& item) {
    if (n <= 0) return 0;
    return CompareLocaleStrings(locale, item.c_str(), s.c_str(), static_cast<size_t>(n), true);
  });
}

bool LocaleListsEqual(uint32_t locale, const TStringList* a, const TStringList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Count() != b->Count()) return false;
  for (int i = 0; i < a->Count(); ++i) {
    if (CompareLocaleStrings(locale, (*a)[i].c_str(), (*b)[i].c_str(), 0, true) != 0) return false;
  }
  return true;
}

}  // namespace vaskor
