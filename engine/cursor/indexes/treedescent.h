// The cursor's walk down the active index by key and the pin that hands a fetched tree page back to the
// table's cache. Internal to engine/cursor: only its sources include this header.
// Invariant: every page the descent fetches is released before the next level is fetched or the walk
// leaves, also when a fetch raises or throws TTreeRestart.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/runtime/errors.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {

// Asks memory at once for the entries that the first four halvings of a binary search over the page will
// read, which it would otherwise wait for one after another.
inline void PrefetchSearch(const TPage& page) {
  constexpr int32_t kProbes = 16;
  const int32_t count = page.GetKeyCount();
  if (count < 2 * kProbes) return;
  // Bounded once by the last entry, as the search itself is.
  const uint8_t* first = page.GetEntryKey(1);
  page.GetEntryKey(count);
  const int64_t width = page.GetEntryKey(2) - first;
  for (int32_t k = 1; k < kProbes; ++k) __builtin_prefetch(first + int64_t{count * k / kProbes} * width);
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

// The active index's comparison of an entry with the one key a descent looks for (its second operand is
// always that key). Keys compared by their bytes are ordered by their first eight as a big-endian number
// (a key of four to seven bytes by two overlapping four-byte reads, whose shared bytes are equal once the
// first read is), read once from the sought key: a probe is then a load or two and one compare, no call.
inline uint32_t LoadKeyBytes32(const uint8_t* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, 4);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  return value;
}
inline uint64_t KeyHead(const uint8_t* at, int32_t size) {
  if (size >= 8) {
    uint64_t value = 0;
    std::memcpy(&value, at, 8);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
  }
  return uint64_t{LoadKeyBytes32(at)} << 32 | LoadKeyBytes32(at + size - 4);
}
// Over the first `size` bytes of the keys, the whole key when negative.
inline auto SoughtKeyComparison(const TDataCursor& cursor, const uint8_t* key, int32_t size = -1) {
  if (size < 0) size = cursor.ActiveIndexDesc().KeySize;
  const bool bytewise = cursor.BytewiseKeys();
  const bool headed = bytewise && size >= 4 && key != nullptr;
  const uint64_t sought = headed ? KeyHead(key, size) : 0;
  return [&cursor, size, bytewise, headed, sought](const uint8_t* a, const uint8_t* b) {
    if (headed) {
      const uint64_t head = KeyHead(a, size);
      if (head != sought) return head < sought ? -1 : 1;
      if (size <= 8) return 0;
      const int result = std::memcmp(a + 8, b + 8, static_cast<size_t>(size - 8));
      return (result > 0) - (result < 0);
    }
    if (!bytewise) return cursor.CompareKeys(a, b, size);
    const int result = size > 0 ? std::memcmp(a, b, static_cast<size_t>(size)) : 0;
    return (result > 0) - (result < 0);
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
  const auto compare = SoughtKeyComparison(*this, key);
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
