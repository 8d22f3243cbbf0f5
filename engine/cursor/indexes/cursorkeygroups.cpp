// The distinct leading parts of the keys of the active index, read off its leaves without a record, for
// a SELECT DISTINCT that an index answers. Invariant: every leaf entry within the walk is looked at
// (or passed over as one of a run of equal parts), so each part comes with the entry that holds the
// lowest record number of all the entries that begin with it, or with the first of them in index order.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/cursor/cursor.h"
#include "engine/cursor/indexes/treedescent.h"
#include "engine/cursor/pinned.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {

bool TDataCursor::CollectKeyPrefixes(int32_t length, size_t maximum, bool firstMet,
                                     std::vector<uint8_t>& keys, std::vector<int32_t>& records) {
  const int32_t keySize = activeIndex_.KeySize;
  length = std::clamp<int32_t>(length, 0, keySize);
  const auto size = static_cast<size_t>(length);
  const auto whole = static_cast<size_t>(keySize);
  // Keys that compare by their bytes keep equal parts side by side. A text that a locale collates equal
  // to another (accents, ignorable characters) may lie among its entries: such parts are found again.
  bool adjacent = true;
  for (int32_t p = 0; p < length && localeId_ != 0; ++p) {
    if (KeyByteType(p) == fdString) adjacent = false;
  }
  const uint8_t* start = range_.Active ? range_.StartKey.data() : nullptr;
  const uint8_t* end = range_.Active ? range_.EndKey.data() : nullptr;
  TDataTable& table = OpenedTable();
  std::unordered_map<std::string, size_t> seen;
  // The entry that stands for the current part: its first `length` bytes are the part.
  std::vector<uint8_t> chosen(whole);
  const uint8_t* current = nullptr;
  int32_t least = 0;
  bool within = true;
  // The part met last goes to the lists, or takes the place of its earlier entry there when lower.
  const auto close = [&] {
    if (current == nullptr) return;
    if (!adjacent) {
      auto [place, added] =
          seen.try_emplace(std::string(reinterpret_cast<const char*>(current), size), records.size());
      if (!added) {
        const size_t at = place->second;
        if (!firstMet && least < records[at]) {
          records[at] = least;
          std::memcpy(keys.data() + at * whole, chosen.data(), whole);
        }
        return;
      }
    }
    if (records.size() == maximum) {
      within = false;
      return;
    }
    keys.insert(keys.end(), chosen.begin(), chosen.end());
    records.push_back(least);
  };
  // From entry `position` of the leaf `first` along the leaf chain, to the range's end when one is set.
  const auto walk = [&](const TPage& first, int32_t position) {
    // The leaf after the one looked at is fetched first, so that its entries are on their way from memory.
    TPinnedTreePage pages[2] = {TPinnedTreePage(table), TPinnedTreePage(table)};
    int side = 0;
    const TPage* leaf = &first;
    for (int32_t guard = 0;; ++guard) {
      // A chain longer than the file has pages runs in a circle.
      if (guard > table.GetPageCount() || leaf->IsBranch()) Raise(VASKOR_INDEXCORRUPT);
      const int32_t following = leaf->GetNextPage();
      bool final = following == 0;
      int32_t count = leaf->GetKeyCount();
      if (end != nullptr && count > 0 && CompareKeys(leaf->GetEntryKey(count), end, keySize) > 0) {
        int32_t inside = 0;
        int32_t beyond = count;
        while (beyond - inside > 1) {
          const int32_t middle = inside + (beyond - inside) / 2;
          (CompareKeys(leaf->GetEntryKey(middle), end, keySize) > 0 ? beyond : inside) = middle;
        }
        count = inside;
        final = true;
      }
      if (!final) {
        TPinnedTreePage& next = pages[1 - side];
        next.Reset(FetchTreePage(following));
        if (const int32_t entries = next->GetKeyCount(); entries > 0) {
          const uint8_t* last = next->GetEntryKey(entries);
          for (const uint8_t* at = next->GetEntryKey(1); at <= last; at += 64) __builtin_prefetch(at);
        }
      }
      const auto equal = [&](int32_t n) { return std::memcmp(leaf->GetEntryKey(n), current, size) == 0; };
      for (int32_t n = std::max(position, 1); n <= count && within;) {
        if (current == nullptr || !equal(n)) {
          close();
          std::memcpy(chosen.data(), leaf->GetEntryKey(n), whole);
          current = chosen.data();
          least = firstMet ? leaf->GetEntryRef(n) : INT32_MAX;
        }
        // Entries n to last hold the current part: where parts lie side by side, found by halving.
        int32_t last = n;
        if (adjacent) {
          if (equal(count)) {
            last = count;
          } else {
            int32_t beyond = count;
            while (beyond - last > 1) {
              const int32_t middle = last + (beyond - last) / 2;
              (equal(middle) ? last : beyond) = middle;
            }
          }
        }
        if (!firstMet) {
          int32_t at = n;
          leaf->FindEntryRef(n - 1, true, [&](int32_t record) {
            if (record < least) {
              least = record;
              std::memcpy(chosen.data(), leaf->GetEntryKey(at), whole);
            }
            return at++ == last;
          });
        }
        n = last + 1;
      }
      if (final || !within) return;
      pages[side].Reset(nullptr);
      side = 1 - side;
      leaf = pages[side].Get();
      position = 1;
    }
  };
  BeginRead();
  try {
    for (;;) {
      keys.clear();
      records.clear();
      seen.clear();
      current = nullptr;
      within = true;
      try {
        const int32_t root = table.GetIndexRoot(activeIndex_.Number);
        if (root == 0) break;
        if (start != nullptr) {
          if (CompareKeys(start, end, keySize) <= 0) {
            DescendByKey(
                root, start, [](const TPage&, int32_t) {},
                [&](const TPage& leaf, int32_t less, bool) { walk(leaf, less + 1); });
          }
        } else {
          TPinnedTreePage page(table, FetchTreePage(root));
          for (int32_t depth = 1; page->IsBranch(); ++depth) {
            if (depth > kMaxTreeDepth || page->GetKeyCount() == 0) Raise(VASKOR_INDEXCORRUPT);
            TPage* child = FetchTreePage(page->GetEntryRef(1));
            page.Reset(child);
          }
          walk(*page.Get(), 1);
        }
        close();
        break;
      } catch (const TTreeRestart&) {
      }
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return within;
}

}  // namespace vaskor
