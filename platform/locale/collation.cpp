// Comparison of single-byte texts by Windows locale id on ICU collators, one cached collator per
// locale and strength. Invariant: a collator is never changed after creation, so threads share it
// through ICU's const compare, which keeps no state in the collator; creation runs once per slot.
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include <unicode/coll.h>
#include <unicode/locid.h>

#include "platform/locale/locale.h"

namespace vaskor {

namespace {

// Four strengths, chosen by the two flags that matter.
enum TCollatorKind {
  kCollateTertiary = 0,   // case and accents count
  kCollateNoCase = 1,     // kNormIgnoreCase: accents count
  kCollateNoAccents = 2,  // kNormIgnoreNonSpace: case counts, accents do not
  kCollatePrimary = 3,    // both: letters only
  kCollatorKinds = 4,
};

struct TCollatorSlot {
  std::once_flag Once;
  std::unique_ptr<icu::Collator> Collator;
};

std::unique_ptr<icu::Collator> CreateCollator(const TLocaleInfo& info, int kind) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale(info.IcuName), status));
  if (U_FAILURE(status) || collator == nullptr) return nullptr;
  // Punctuation always counts, as with the Windows string sort.
  collator->setAttribute(UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, status);
  switch (kind) {
    case kCollateTertiary:
      collator->setAttribute(UCOL_STRENGTH, UCOL_TERTIARY, status);
      break;
    case kCollateNoCase:
      collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
      break;
    case kCollateNoAccents:
      collator->setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
      collator->setAttribute(UCOL_CASE_LEVEL, UCOL_ON, status);
      break;
    default:
      collator->setAttribute(UCOL_STRENGTH, UCOL_PRIMARY, status);
      break;
  }
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

// The shared collator of a table entry, created on first use; nullptr when ICU cannot make one.
const icu::Collator* CollatorOf(const TLocaleInfo& info, int kind) {
  const auto& table = SupportedLocales();
  static const std::unique_ptr<TCollatorSlot[]> slots(new TCollatorSlot[table.size() * kCollatorKinds]);
  size_t index = static_cast<size_t>(&info - table.data());
  TCollatorSlot& slot = slots[index * kCollatorKinds + kind];
  std::call_once(slot.Once, [&] { slot.Collator = CreateCollator(info, kind); });
  return slot.Collator.get();
}

// Length of a text argument: -1 reads up to the zero byte; other negative lengths are invalid.
bool TextLength(const char* text, int length, size_t& result) {
  if (length < -1) return false;
  result = length == -1 ? strlen(text) : static_cast<size_t>(length);
  if (result > INT32_MAX) result = INT32_MAX;
  return true;
}

}  // namespace

bool IsLocaleSupported(uint32_t id) {
  const TLocaleInfo* info = FindLocaleInfo(id);
  return info != nullptr && CollatorOf(*info, kCollateTertiary) != nullptr;
}

int CompareLocaleText(uint32_t id, uint32_t flags, const char* left, int leftLength, const char* right,
                      int rightLength) {
  if (left == nullptr || right == nullptr) return 0;
  const int kind = ((flags & kNormIgnoreCase) ? kCollateNoCase : 0) |
                   ((flags & kNormIgnoreNonSpace) ? kCollateNoAccents : 0);
  // Names and keys are compared by the thousand under one locale and strength: the lookups of the last
  // comparison are kept (table entries and collators live as long as the process).
  thread_local uint32_t lastId = 0;
  thread_local int lastKind = -1;
  thread_local const TLocaleInfo* lastInfo = nullptr;
  thread_local const icu::Collator* lastCollator = nullptr;
  if (lastInfo == nullptr || id != lastId || kind != lastKind) {
    const TLocaleInfo* found = FindLocaleInfo(id);
    if (found == nullptr) return 0;
    const icu::Collator* made = CollatorOf(*found, kind);
    if (made == nullptr) return 0;
    lastId = id;
    lastKind = kind;
    lastInfo = found;
    lastCollator = made;
  }
  const TLocaleInfo* info = lastInfo;
  const icu::Collator* collator = lastCollator;
  size_t leftSize = 0;
  size_t rightSize = 0;
  if (!TextLength(left, leftLength, leftSize) || !TextLength(right, rightLength, rightSize)) return 0;

  // Per-thread buffers: short keys compare without allocating.
  thread_local std::u16string leftText;
  thread_local std::u16string rightText;
  CodePageToUtf16(info->CodePage, left, leftSize, leftText);
  CodePageToUtf16(info->CodePage, right, rightSize, rightText);
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result =
      collator->compare(leftText.data(), static_cast<int32_t>(leftText.size()), rightText.data(),
                        static_cast<int32_t>(rightText.size()), status);
  if (U_FAILURE(status)) return 0;
  return result == UCOL_LESS ? 1 : result == UCOL_EQUAL ? 2 : 3;
}

}  // namespace vaskor
