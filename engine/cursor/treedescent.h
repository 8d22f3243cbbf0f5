// The cursor's walk down the active index by key and the pin that hands a fetched tree page back to the
// table's cache. Internal to engine/cursor: only its sources include this header.
// Invariant: every page the descent fetches is released before the next level is fetched or the walk
// leaves, also when a fetch raises or throws TTreeRestart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {

// Asks memory at once for the entries that the first four halvings of a binary search over the page will
// read, which it would otherwise wait for one after another.
inline void PrefetchSearch(const TPage& page) {
  constexpr int32_t kProbes = 16;
  const int32_t count = page.GetKeyCount();
  if (count < 2 * kProbes) return;
  for (int32_t k = 1; k < kProbes; ++k) __builtin_prefetch(page.GetEntryKey(1 + count * k / kProbes));
}

// The active index's three-way comparison of two of its keys, asked once (not once per probe or entry)
// whether the keys compare by their bytes. Made anew after an index switch.
inline auto ActiveKeyComparison(const TDataCursor& cursor) {
  const int32_t size = cursor.ActiveIndexDesc().KeySize;
  const bool bytewise = cursor.BytewiseKeys();
  return [&cursor, size, bytewise](const uint8_t* a, const uint8_t* b) {
    if (bytewise) {
      const int result = size > 0 ? std::memcmp(a, b, static_cast<size_t>(size)) : 0;
      return (result > 0) - (result < 0);
    }
    return cursor.CompareKeys(a, b, size);
  };
}

// From `pageNumber` down: on each branch the child that may hold `key` (past an equal separator),
// announced to `onBranch(page, position)` before it is fetched; on the leaf the result of
// `onLeaf(page, less, equal)`, where `less` entries lie below `key` and `equal` says whether the next
// one equals it. The pages are pinned only while their level is looked at. A page whose next page starts
// at or below `key` split in a process that died before its parent named the new page: the walk goes on
// to the right, announcing the page passed as a branch position past its last entry.
template <typename OnBranch, typename OnLeaf>
auto TDataCursor::DescendByKey(int32_t pageNumber, const uint8_t* key, OnBranch onBranch, OnLeaf onLeaf) {
  TDataTable& table = OpenedTable();
  const auto compare = ActiveKeyComparison(*this);
  for (int32_t depth = 1;; ++depth) {
    if (depth > kMaxTreeDepth) Raise(VASKOR_INDEXCORRUPT);
    TPinnedTreePage fetched(table, FetchTreePage(pageNumber));
    const int32_t count = fetched->GetKeyCount();
    if (count == 0) Raise(VASKOR_INDEXCORRUPT);
    PrefetchSearch(*fetched.Get());
    const int32_t less = fetched->FindEntry(key, compare);
    const bool equal = less < count && compare(fetched->GetEntryKey(less + 1), key) == 0;
    const int32_t position = std::max(less + (equal ? 1 : 0), 1);
    if (fetched->GetNextPage() != 0 && (fetched->IsBranch() ? position == count : less == count)) {
      TPinnedTreePage next(table, FetchTreePage(fetched->GetNextPage()));
      if (next->GetKeyCount() > 0 && compare(next->GetEntryKey(1), key) <= 0) {
        onBranch(*fetched.Get(), count + 1);
        pageNumber = next->Number();
        --depth;
        continue;
      }
    }
    if (!fetched->IsBranch()) return onLeaf(*fetched.Get(), less, equal);
    onBranch(*fetched.Get(), position);
    pageNumber = fetched->GetEntryRef(position);
  }
}

}  // namespace vaskor
