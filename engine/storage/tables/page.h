// One page of an index file: its 13-byte header, its entries at fixed width in memory (as on the disk
// but for compressed leaf pages, whose keys are kept whole), and the codecs of the page forms on disk.
// Invariants: the compressed size is kept exact after every insert and delete, and decoding bounds every
// entry by the page and the key size (a damaged page raises 8965).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/storage/files/buffer.h"
#include "engine/storage/tables/indexdesc.h"

namespace vaskor {

class TIndexFile;

// Page layout, little-endian:
//   offset  width            field
//    0      byte             page type (below); a cleared page has type 0
//    1      u16              key count: entries on the page
//    3      int32            previous page number
//    7      int32            next page number (on a free page: the next free page)
//   11      u16              compressed size: bytes of the entries of a key-compressed leaf page, else 0
//   13      page size - 13   entries, one after the other without gaps (or raw data on a type 4 page)
//
// Entries on disk, K the key size, d the leading bytes shared with the previous key (0 for the first
// entry, whose d byte is written as 0 and ignored on reading), t the zero bytes dropped from the key's
// end:
//   branch page (types 0, 1)       key (K), reference (4), subtree key count (4; not with NoKeyStatistics)
//   leaf page, icNone              key (K), reference (4)                                   K + 4
//   leaf page, icDuplicateByte     d (1), key bytes d to K - 1, reference (4)               K - d + 5
//   leaf page, icTrailingByte      t (1), key without its t dropped bytes, reference (4)    K - t + 5
//   leaf page, icFull              d (1), t (1), key bytes from d without the t dropped, ref K - d - t + 6
// Every page type above 1 but 4 is a leaf page. In an index that is not unique the last 4 key bytes (the
// record identification) are always stored: the t dropped zeros lie just before them.
inline constexpr int32_t kPageHeaderSize = 13;
inline constexpr int32_t kPageCompressedSizeOffset = 11;

inline constexpr uint8_t ptRootBranch = 0;
inline constexpr uint8_t ptBranch = 1;
inline constexpr uint8_t ptLeaf = 2;
inline constexpr uint8_t ptRootLeaf = 3;  // the whole tree is one page
inline constexpr uint8_t ptTextParams = 4;

// An entry in memory: the key (K bytes), the reference (int32: a record number on a leaf page, a child
// page number on a branch page), then the subtree key count (int32) on a branch page with key
// statistics, or d and t (one byte each) on a compressed leaf page. Branch and icNone leaf entries are
// thus laid out as on the disk, and a page in memory takes no more than its unit.
inline constexpr int32_t kRefOffset = 0;        // after the key
inline constexpr int32_t kCountOffset = 4;      // after the key
inline constexpr int32_t kDuplicateOffset = 4;  // after the key
inline constexpr int32_t kTrailingOffset = 5;   // after the key

// What a page needs of its index to decode and encode its entries.
struct TPageFormat {
  uint16_t KeySize = 0;
  bool Unique = false;
  uint8_t Compression = icNone;
  bool NoKeyStatistics = false;
};

// The form of a page's entries on disk, from its type and its index.
enum class TEntryForm : uint8_t {
  Branch,              // key, reference, count
  BranchNoStatistics,  // key, reference
  Plain,               // leaf, icNone: key, reference
  DuplicateByte,
  TrailingByte,
  Full,
  Raw,      // text-parameter page: no entries
  Unknown,  // a leaf page of an index with a compression byte above 3: only an empty page is readable
};

TEntryForm PageEntryForm(uint8_t pageType, const TPageFormat& format);
inline bool IsCompressedForm(TEntryForm form) {
  return form == TEntryForm::DuplicateByte || form == TEntryForm::TrailingByte || form == TEntryForm::Full;
}
// Bytes of one entry on disk with the counts d and t (only the form's own counts matter).
int32_t EntryDiskSize(TEntryForm form, int32_t keySize, int32_t d, int32_t t);
// Bytes of one entry of the form in memory.
int32_t EntryMemorySize(TEntryForm form, int32_t keySize);

// t of a key for a given d (d is taken as 0 for icTrailingByte): the zero bytes before the key's end,
// or, in an index that is not unique, before its last 4 bytes; over at most K - d (K - d - 4) bytes and at
// most 254; 0 in an index that is not unique when K - d is below 5.
int32_t CountKeyTrailingBytes(const TPageFormat& format, const uint8_t* key, int32_t d);

// The bytes the `keyCount` entries in `payload` take, checking every count and length against the key
// size and what remains of the payload; -1 when they cannot be expanded.
int32_t MeasurePageEntries(TEntryForm form, const TPageFormat& format, const uint8_t* payload,
                           int32_t payloadSize, int32_t keyCount);
// Expands entries that MeasurePageEntries accepted into `keyCount` in-memory entries at `entries`.
void ExpandPageEntries(TEntryForm form, const TPageFormat& format, const uint8_t* payload, int32_t keyCount,
                       uint8_t* entries);
// Writes the in-memory entries in their disk form into `payload`; the bytes written, or -1 (with the
// payload partly written) when they do not fit. The stored d and t are used where they describe the keys
// truly; a stale count is lowered to what the keys allow, and written back, so that no key byte is lost.
int32_t CompressPageEntries(TEntryForm form, const TPageFormat& format, uint8_t* entries, int32_t keyCount,
                            uint8_t* payload, int32_t payloadSize);

class TPage : public TBuffer {
 public:
  // With a place (a slot of the file's slab) the entries live there while they fit, and in a heap block
  // only while the page holds more than its place.
  explicit TPage(TIndexFile& owner, const TBufferPlace& place = {});

  // ---- Buffer operations

  // Takes the other page's size, data, header and index settings.
  void Assign(const TBuffer& other) override;
  // An empty page of type 0 bound to index `mode` (0 to 31): K, unique, compression and NoKeyStatistics
  // come from that slot of the index file; any other number (128, 255: no index) leaves them 0.
  void Clear(uint8_t mode) override;
  // Decrypts the unit (page size bytes) in an encrypted table, then decodes it; raises 8965 for a page
  // that cannot be expanded, keeping what the buffer held. Skipped as the base says.
  void LoadFromDisk(uint8_t* bytes) override;
  // Encodes the page into the unit and encrypts it in an encrypted table; raises 8965 when the entries
  // do not fit the page (a full page must be split before it is written).
  void SaveToDisk(uint8_t* bytes) override;
  // The header and the whole payload, zeros past the entries included.
  bool SavesWholeUnit(int64_t unitSize) const override { return PageSize() == unitSize; }
  // A leaf page that a key change reads from the disk enters old: an index holds far more leaves than
  // branches, and inserts in an order of their own sweep over more leaves than the cache holds, which
  // would otherwise push out the branches and the leaves in use.
  bool EntersOld() const override;

  // ---- Header (setters mark the page dirty only when the value changes)

  uint8_t GetPageType() const { return pageType_; }
  void SetPageType(uint8_t type);
  uint16_t GetKeyCount() const { return keyCount_; }
  // Resizes the entry array to n entries (new entries zero).
  void SetKeyCount(uint16_t count);
  int32_t GetPrevPage() const { return prevPage_; }
  void SetPrevPage(int32_t page);
  int32_t GetNextPage() const { return nextPage_; }
  void SetNextPage(int32_t page);
  int32_t GetCompressedSize() const { return compressedSize_; }
  // The data size := the full payload (page size - 13), before raw parameter data is stored.
  void ResetSize();

  // ---- Index settings

  const TPageFormat& Format() const { return format_; }
  uint16_t KeySize() const { return format_.KeySize; }
  TEntryForm EntryForm() const { return PageEntryForm(pageType_, format_); }
  bool IsBranch() const { return pageType_ <= ptBranch; }
  bool IsCompressedLeaf() const { return IsCompressedForm(EntryForm()); }

  // ---- Entries, numbered from 1. A number outside 1 to the key count raises 8965.

  uint8_t* GetEntryKey(int32_t n) { return Entry(n); }
  const uint8_t* GetEntryKey(int32_t n) const { return Entry(n); }
  // Copies K bytes into the key of entry n.
  void SetEntryKey(const uint8_t* key, int32_t n);
  // 0 on an empty page.
  int32_t GetEntryRef(int32_t n) const {
    if (keyCount_ == 0) return 0;
    return LoadInt32(Entry(n) + format_.KeySize + kRefOffset);
  }
  // Nothing on an empty page.
  void SetEntryRef(int32_t n, int32_t value);
  // Inserts `key` after entry `position` (0: before the first) and advances the position to the new
  // entry, whose reference, count and d and t are 0.
  void InsertEntry(const uint8_t* key, int32_t& position);
  // Removes entry `position`; a position then beyond the last entry becomes the key count.
  void DeleteEntry(int32_t& position);
  // Moves the entries from `first` to the last one behind the entries of `target`, a page of the same
  // entry form, in one copy: the split of a full page. The moved entries keep their d and t but the
  // first, which is recounted behind its new predecessor; both compressed sizes are recomputed.
  void MoveEntriesTo(int32_t first, TPage& target);
  // The number of entries whose key sorts before `key` by `compare` (a three-way comparison of two keys
  // of K bytes): the position after which `key` belongs. Entries must be sorted by `compare`.
  template <typename Compare>
  int32_t FindEntry(const uint8_t* key, Compare compare) const;
  // The same in unsigned byte order.
  int32_t FindEntry(const uint8_t* key) const;
  // The nearest entry after `from` (before it when not `forward`) whose reference `accept` takes, or 0.
  // A walk that passes over most entries reads each reference straight off the data, bounded once.
  template <typename Accept>
  int32_t FindEntryRef(int32_t from, bool forward, Accept accept) const;

  // Subtree key counts: 1 on a leaf page, 0 on an empty page or without key statistics, else the count
  // of entry n.
  int32_t GetEntryCount(int32_t n) const {
    if (!IsBranch()) return 1;
    if (keyCount_ == 0 || format_.NoKeyStatistics) return 0;
    return LoadInt32(Entry(n) + format_.KeySize + kCountOffset);
  }
  // Change the count only on a non-empty branch page with key statistics.
  void SetEntryCount(int32_t n, int32_t value);
  void IncEntryCount(int32_t n);
  void DecEntryCount(int32_t n);
  // Leaf page: the key count; branch page: the sum of the subtree counts.
  int64_t GetTotalKeys() const;
  // The same when the page's total is known (its parent's count for it): sums whichever side of entry n
  // is shorter.
  int64_t GetKeysBefore(int32_t n, int64_t total) const {
    if (!IsBranch() || n - 1 <= keyCount_ / 2 || format_.NoKeyStatistics) return GetKeysBefore(n);
    const int32_t first = std::max(n, 1);
    if (first > keyCount_) return GetKeysBefore(n);
    Entry(keyCount_);  // bounds the walk by the data
    const int32_t width = EntrySize();
    const uint8_t* at = Data() + static_cast<int64_t>(first - 1) * width + format_.KeySize + kCountOffset;
    int64_t after = 0;
    for (int32_t i = first; i <= keyCount_; ++i, at += width) after += LoadInt32(at);
    return total - after;
  }
  // Leaf page: n - 1; branch page: the subtree counts of entries 1 to n - 1.
  int64_t GetKeysBefore(int32_t n) const {
    if (!IsBranch()) return n - int64_t{1};
    const int32_t last = std::clamp<int32_t>(n - 1, 0, keyCount_);
    if (last == 0 || format_.NoKeyStatistics) return 0;
    Entry(last);  // bounds the walk by the data
    const int32_t width = EntrySize();
    const uint8_t* at = Data() + format_.KeySize + kCountOffset;
    int64_t sum = 0;
    for (int32_t i = 0; i < last; ++i, at += width) sum += LoadInt32(at);
    return sum;
  }
  // (page size - 13) / (K + 8) on a branch page with counts, else (page size - 13) / (K + 4).
  int32_t GetMaxEntries() const;
  // More entries than fit: by the key count, or by the compressed size on a compressed leaf page.
  bool IsFull() const;

  // ---- Key compression of leaf pages

  uint8_t GetDuplicateCount(int32_t n) const;
  void SetDuplicateCount(int32_t n, uint8_t value);
  uint8_t GetTrailingCount(int32_t n) const;
  void SetTrailingCount(int32_t n, uint8_t value);
  // The leading bytes that the keys of entries i and j share, at most K and 254; 0 when i is 0.
  int32_t CountDuplicateBytes(int32_t i, int32_t j) const;
  // t of entry n for a given d.
  int32_t CountTrailingBytes(int32_t n, int32_t d) const;
  // Brings d and t of entry n (and of the entry after it) and the compressed size up to date after
  // entry n was inserted, or before it is removed. With `countsOnly` the compressed size is left alone.
  // On a branch page or an icNone leaf page the compressed size becomes 0 and nothing else happens.
  void AdjustCompressedSize(int32_t n, bool inserted, bool countsOnly);
  // The compressed size from the stored d and t of all entries (0 unless a compressed leaf page); stored
  // and returned.
  int32_t ComputeCompressedSize();

 private:
  int32_t EntrySize() const { return entrySize_; }
  // The entry size for the page type and index settings; entries already held are laid out anew.
  void SetEntryLayout(uint8_t pageType);
  int32_t PageSize() const;
  // Entry n's bytes; raises 8965 for a number outside the entries.
  uint8_t* Entry(int32_t n) {
    if (n < 1 || n > keyCount_ || int64_t{n} * EntrySize() > payloadSize_) Corrupt();
    return Data() + static_cast<int64_t>(n - 1) * EntrySize();
  }
  const uint8_t* Entry(int32_t n) const {
    if (n < 1 || n > keyCount_ || int64_t{n} * EntrySize() > payloadSize_) Corrupt();
    return Data() + static_cast<int64_t>(n - 1) * EntrySize();
  }
  // A little-endian 32-bit field of an entry.
  static int32_t LoadInt32(const uint8_t* at) {
    uint32_t value = 0;
    std::memcpy(&value, at, 4);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return static_cast<int32_t>(value);
  }
  // The data holds `bytes` bytes; added bytes are zero unless the caller overwrites them all at once, and
  // the block grows by more than asked, so that inserting one entry at a time does not reallocate every
  // time.
  void ResizeData(int64_t bytes, bool zeroGrowth = true);
  // The size on disk of entry n with its stored counts.
  int32_t StoredEntrySize(TEntryForm form, int32_t n) const;
  [[noreturn]] void Corrupt() const;

  TIndexFile& file_;
  // The bytes of the slab slot behind the object; null for a page on the heap.
  uint8_t* place_ = nullptr;
  int32_t placeSize_ = 0;
  uint8_t pageType_ = ptRootBranch;
  uint16_t keyCount_ = 0;
  int32_t prevPage_ = 0;
  int32_t nextPage_ = 0;
  // Wider than its 16 bits on disk: a page may hold more than fits while it waits for its split.
  int32_t compressedSize_ = 0;
  // Bytes of one entry in memory: EntryMemorySize of the page's form.
  int32_t entrySize_ = 0;
  TPageFormat format_;
};

// The span of entries below which a page search asks for all their lines at once.
inline constexpr int64_t kNearSearchBytes = 512;

template <typename Compare>
int32_t TPage::FindEntry(const uint8_t* key, Compare compare) const {
  int32_t low = 0;
  int32_t high = keyCount_;
  if (high == 0) return 0;
  // Bounded once by the last entry: every probe then lies inside the data.
  const uint8_t* first = Entry(1);
  Entry(high);
  const int64_t width = EntrySize();
  // Once the rest of the search fits a few cache lines, all of them are asked for at once: the probes
  // left would otherwise wait for them one after another.
  bool near = false;
  while (low < high) {
    if (!near && (high - low) * width <= kNearSearchBytes) {
      near = true;
      const uint8_t* end = first + high * width;
      for (const uint8_t* at = first + low * width; at < end; at += 64) __builtin_prefetch(at);
      __builtin_prefetch(end - 1);
    }
    const int32_t middle = low + (high - low) / 2;
    if (compare(first + middle * width, key) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

template <typename Accept>
int32_t TPage::FindEntryRef(int32_t from, bool forward, Accept accept) const {
  const int32_t count = keyCount_;
  if (count == 0) return 0;
  const uint8_t* refs = Entry(1) + format_.KeySize + kRefOffset;
  Entry(count);  // bounds every reference read below by the data
  const int64_t width = EntrySize();
  const int32_t step = forward ? 1 : -1;
  for (int32_t n = from + step; n >= 1 && n <= count; n += step) {
    if (accept(LoadInt32(refs + (n - 1) * width))) return n;
  }
  return 0;
}

}  // namespace vaskor
