// The distinct leading parts of the keys of the active index, read off its leaves without a record, for
// a SELECT DISTINCT that an index answers. Invariant: every leaf entry is looked at once, so each part
// comes with the lowest record number of all the entries that begin with it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/fielddesc.h"

namespace vaskor {

bool TDataCursor::CollectKeyPrefixes(int32_t length, size_t maximum, std::vector<uint8_t>& prefixes,
                                     std::vector<int32_t>& lowest) {
  length = std::clamp<int32_t>(length, 0, activeIndex_.KeySize);
  const auto size = static_cast<size_t>(length);
  // Keys that compare by their bytes keep equal parts side by side. A text that a locale collates equal
  // to another (accents, ignorable characters) may lie among its entries: such parts are found again.
  bool adjacent = true;
  for (int32_t p = 0; p < length && localeId_ != 0; ++p) {
    if (KeyByteType(p) == fdString) adjacent = false;
  }
  TDataTable& table = OpenedTable();
  std::unordered_map<std::string, size_t> seen;
  bool within = true;
  BeginRead();
  try {
    for (;;) {
      prefixes.clear();
      lowest.clear();
      seen.clear();
      const uint8_t* current = nullptr;
      int32_t least = 0;
      // The part met last goes to the lists, or lowers the number of its earlier place there.
      const auto close = [&] {
        if (current == nullptr) return;
        if (!adjacent) {
          auto [place, added] =
              seen.try_emplace(std::string(reinterpret_cast<const char*>(current), size), lowest.size());
          if (!added) {
            lowest[place->second] = std::min(lowest[place->second], least);
            return;
          }
        }
        if (lowest.size() == maximum) {
          within = false;
          return;
        }
        prefixes.insert(prefixes.end(), current, current + size);
        lowest.push_back(least);
      };
      try {
        const int32_t root = table.GetIndexRoot(activeIndex_.Number);
        if (root == 0) break;
        // The leaf looked at and the one after it, whose entries are on their way from memory meanwhile.
        TPinnedTreePage pages[2] = {TPinnedTreePage(table, FetchTreePage(root)), TPinnedTreePage(table)};
        int side = 0;
        for (int32_t depth = 1; pages[side]->IsBranch(); ++depth) {
          if (depth > kMaxTreeDepth || pages[side]->GetKeyCount() == 0) Raise(VASKOR_INDEXCORRUPT);
          TPage* child = FetchTreePage(pages[side]->GetEntryRef(1));
          pages[side].Reset(child);
        }
        // The current part is kept in a copy: its leaf goes back to the cache when the walk moves on.
        std::vector<uint8_t> held(size);
        for (int32_t guard = 0;; ++guard) {
          // A chain longer than the file has pages runs in a circle.
          if (guard > table.GetPageCount() || pages[side]->IsBranch()) Raise(VASKOR_INDEXCORRUPT);
          const TPage& leaf = *pages[side].Get();
          const int32_t following = leaf.GetNextPage();
          if (following != 0) {
            TPinnedTreePage& next = pages[1 - side];
            next.Reset(FetchTreePage(following));
            if (const int32_t entries = next->GetKeyCount(); entries > 0) {
              const uint8_t* end = next->GetEntryKey(entries);
              for (const uint8_t* at = next->GetEntryKey(1); at <= end; at += 64) __builtin_prefetch(at);
            }
          }
          const int32_t count = leaf.GetKeyCount();
          const auto equal = [&](int32_t n) { return std::memcmp(leaf.GetEntryKey(n), current, size) == 0; };
          for (int32_t n = 1; n <= count && within;) {
            if (current == nullptr || !equal(n)) {
              close();
              std::memcpy(held.data(), leaf.GetEntryKey(n), size);
              current = held.data();
              least = INT32_MAX;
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
            int32_t at = n;
            leaf.FindEntryRef(n - 1, true, [&](int32_t record) {
              least = std::min(least, record);
              return at++ == last;
            });
            n = last + 1;
          }
          if (following == 0 || !within) break;
          pages[side].Reset(nullptr);
          side = 1 - side;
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
