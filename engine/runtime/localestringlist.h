// The sorted word list of full-text indexes and stop words: a string list ordered and searched
// case-insensitively by the collation of one locale. Invariant: the items stay sorted by that
// collation, also across a change of locale, so every binary search below is exact.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/stringlist.h"

namespace vaskor {

class TLocaleStringList : public TStringList {
 public:
  // Sorted, duplicates ignored, locale 0.
  TLocaleStringList();

  int32_t GetLocaleID() const { return localeId_; }
  // Re-sorts the items by the new locale's collation.
  void SetLocaleID(int32_t localeId);

  // As `Find`, but an item ending in "*" equals every s that starts with the item's text before
  // the "*" (both sides compared over that many characters; an item "*" alone equals every s).
  virtual bool FindWildcard(const std::string& s, int& index) const;
  // As `Find` with every comparison limited to the first n characters (n <= 0: every item
  // equals), searching from the lower bound passed in index.
  virtual bool FindPrefix(const std::string& s, int& index, int n) const;

 protected:
  int CompareStrings(const std::string& left, const std::string& right) const override;

 private:
  int32_t localeId_ = 0;
};

// True when both lists are absent, or both present with equal items pairwise by the locale,
// case-insensitively; false when only one is absent.
bool LocaleListsEqual(uint32_t locale, const TStringList* a, const TStringList* b);

}  // namespace vaskor
