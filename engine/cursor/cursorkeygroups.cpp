// The distinct leading parts of the keys of the active index, read off its leaves without a record, for
// a SELECT DISTINCT that an index answers. Invariant: every leaf entry is looked at once, so each part
// comes with the lowest record number of all the entries that begin with it.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/fielddesc.h"

namespace vaskor {

void TDataCursor::CollectKeyPrefixes(int32_t length, std::vector<uint8_t>& prefixes,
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
        prefixes.insert(prefixes.end(), current, current + size);
        lowest.push_back(least);
      };
      try {
        const int32_t root = table.GetIndexRoot(activeIndex_.Number);
        if (root == 0) break;
        TPinnedTreePage page(table, FetchTreePage(root));
        for (int32_t depth = 1; page->IsBranch(); ++depth) {
          if (depth > kMaxTreeDepth || page->GetKeyCount() == 0) Raise(VASKOR_INDEXCORRUPT);
          TPage* child = FetchTreePage(page->GetEntryRef(1));
          page.Reset(child);
        }
        // The current part is kept in a copy: its leaf goes back to the cache when the walk moves on.
        std::vector<uint8_t> held(size);
        for (int32_t guard = 0;; ++guard) {
          // A chain longer than the file has pages runs in a circle.
          if (guard > table.GetPageCount() || page->IsBranch()) Raise(VASKOR_INDEXCORRUPT);
          const TPage& leaf = *page.Get();
          const int32_t count = leaf.GetKeyCount();
          int32_t n = 1;
          // A leaf that ends in the current part holds nothing else, when parts lie side by side.
          if (adjacent && current != nullptr && count > 0 &&
              std::memcmp(leaf.GetEntryKey(count), current, size) == 0) {
            for (; n <= count; ++n) least = std::min(least, leaf.GetEntryRef(n));
          }
          for (; n <= count; ++n) {
            const uint8_t* key = leaf.GetEntryKey(n);
            const int32_t record = leaf.GetEntryRef(n);
            if (current != nullptr && std::memcmp(key, current, size) == 0) {
              least = std::min(least, record);
              continue;
            }
            close();
            std::memcpy(held.data(), key, size);
            current = held.data();
            least = record;
          }
          const int32_t following = leaf.GetNextPage();
          if (following == 0) break;
          page.Reset(FetchTreePage(following));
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
}

}  // namespace vaskor
