// Index pages: the entry codecs of every page form and the page operations on expanded entries (see
// page.h). Invariant: no count or length read from a page is used before it was checked against the key
// size and against what remains of the page.
#include "engine/storage/tables/page.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/runtime/keys.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

constexpr int32_t kMaxCounter = 254;  // the counters of the key compression stop here

// The key bytes kept after the dropped zeros: the record identification of an index that is not unique.
int32_t KeptTail(const TPageFormat& format, int32_t t) {
  return t > 0 && !format.Unique ? kRecordIdentSize : 0;
}

// d and t describe a key of K bytes that can be rebuilt: the dropped bytes lie between the shared
// prefix and the kept tail.
bool CountsFit(const TPageFormat& format, int32_t d, int32_t t) {
  const int32_t k = format.KeySize;
  return d <= k && t <= k && d + t + KeptTail(format, t) <= k;
}

bool UsesDuplicateCount(TEntryForm form) {
  return form == TEntryForm::DuplicateByte || form == TEntryForm::Full;
}

bool UsesTrailingCount(TEntryForm form) {
  return form == TEntryForm::TrailingByte || form == TEntryForm::Full;
}

// Bytes of the count prefix of a compressed entry.
int32_t CountBytes(TEntryForm form) {
  return form == TEntryForm::Full ? 2 : 1;
}

// d and t of entry `index` as written (the first entry's d is ignored).
void ReadCounts(TEntryForm form, const uint8_t* at, int32_t index, int32_t& d, int32_t& t) {
  d = 0;
  t = 0;
  if (form == TEntryForm::DuplicateByte) {
    d = at[0];
  } else if (form == TEntryForm::TrailingByte) {
    t = at[0];
  } else {
    d = at[0];
    t = at[1];
  }
  if (index == 0) d = 0;
}

bool AllZero(const uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// ---- Codecs

TEntryForm PageEntryForm(uint8_t pageType, const TPageFormat& format) {
  if (pageType <= ptBranch)
    return format.NoKeyStatistics ? TEntryForm::BranchNoStatistics : TEntryForm::Branch;
  if (pageType == ptTextParams) return TEntryForm::Raw;
  switch (format.Compression) {
    case icNone:
      return TEntryForm::Plain;
    case icDuplicateByte:
      return TEntryForm::DuplicateByte;
    case icTrailingByte:
      return TEntryForm::TrailingByte;
    case icFull:
      return TEntryForm::Full;
    default:
      return TEntryForm::Unknown;
  }
}

int32_t EntryDiskSize(TEntryForm form, int32_t keySize, int32_t d, int32_t t) {
  switch (form) {
    case TEntryForm::Branch:
      return keySize + 8;
    case TEntryForm::BranchNoStatistics:
    case TEntryForm::Plain:
      return keySize + 4;
    case TEntryForm::DuplicateByte:
      return keySize - d + 5;
    case TEntryForm::TrailingByte:
      return keySize - t + 5;
    case TEntryForm::Full:
      return keySize - d - t + 6;
    default:
      return 0;
  }
}

int32_t EntryMemorySize(TEntryForm form, int32_t keySize) {
  switch (form) {
    case TEntryForm::Branch:
      return keySize + 8;
    case TEntryForm::DuplicateByte:
    case TEntryForm::TrailingByte:
    case TEntryForm::Full:
      return keySize + 6;
    default:
      return keySize + 4;
  }
}

int32_t CountKeyTrailingBytes(const TPageFormat& format, const uint8_t* key, int32_t d) {
  const int32_t k = format.KeySize;
  if (format.Unique) {
    if (k - d <= 0) return 0;
    return CountTrailingZeroBytes(key + k - 1, static_cast<size_t>(k - d));
  }
  if (k - d < kRecordIdentSize + 1) return 0;
  return CountTrailingZeroBytes(key + k - kRecordIdentSize - 1,
                                static_cast<size_t>(k - d - kRecordIdentSize));
}

int32_t MeasurePageEntries(TEntryForm form, const TPageFormat& format, const uint8_t* payload,
                           int32_t payloadSize, int32_t keyCount) {
  if (keyCount < 0 || payloadSize < 0) return -1;
  if (keyCount == 0) return 0;
  const int32_t k = format.KeySize;
  switch (form) {
    case TEntryForm::Branch:
    case TEntryForm::BranchNoStatistics:
    case TEntryForm::Plain: {
      const int64_t used = int64_t{keyCount} * EntryDiskSize(form, k, 0, 0);
      return used <= payloadSize ? static_cast<int32_t>(used) : -1;
    }
    case TEntryForm::DuplicateByte:
    case TEntryForm::TrailingByte:
    case TEntryForm::Full:
      break;
    default:
      return -1;
  }
  const int32_t counts = CountBytes(form);
  int32_t position = 0;
  for (int32_t i = 0; i < keyCount; ++i) {
    if (payloadSize - position < counts) return -1;
    int32_t d = 0;
    int32_t t = 0;
    ReadCounts(form, payload + position, i, d, t);
    if (!CountsFit(format, d, t)) return -1;
    const int32_t size = EntryDiskSize(form, k, d, t);
    if (size > payloadSize - position) return -1;
    position += size;
  }
  return position;
}

void ExpandPageEntries(TEntryForm form, const TPageFormat& format, const uint8_t* payload, int32_t keyCount,
                       uint8_t* entries) {
  const int32_t k = format.KeySize;
  const int32_t width = EntryMemorySize(form, k);
  if (!IsCompressedForm(form)) {
    // Laid out in memory as on the disk.
    if (keyCount > 0) std::memcpy(entries, payload, static_cast<size_t>(int64_t{keyCount} * width));
    return;
  }
  const uint8_t* in = payload;
  const uint8_t* previous = nullptr;
  for (int32_t i = 0; i < keyCount; ++i) {
    uint8_t* entry = entries + static_cast<int64_t>(i) * width;
    uint8_t* tail = entry + k;
    int32_t d = 0;
    int32_t t = 0;
    ReadCounts(form, in, i, d, t);
    in += CountBytes(form);
    const int32_t keep = KeptTail(format, t);
    const int32_t head = k - d - t - keep;
    if (d > 0) std::memcpy(entry, previous, static_cast<size_t>(d));
    if (head > 0) std::memcpy(entry + d, in, static_cast<size_t>(head));
    in += head;
    if (t > 0) std::memset(entry + d + head, 0, static_cast<size_t>(t));
    if (keep > 0) std::memcpy(entry + k - keep, in, static_cast<size_t>(keep));
    in += keep;
    std::memcpy(tail + kRefOffset, in, 4);
    in += 4;
    tail[kDuplicateOffset] = static_cast<uint8_t>(d);
    tail[kTrailingOffset] = static_cast<uint8_t>(t);
    previous = entry;
  }
}

int32_t CompressPageEntries(TEntryForm form, const TPageFormat& format, uint8_t* entries, int32_t keyCount,
                            uint8_t* payload, int32_t payloadSize) {
  if (keyCount <= 0) return 0;
  if (payloadSize < 0) return -1;
  const int32_t k = format.KeySize;
  const int32_t width = EntryMemorySize(form, k);
  if (form == TEntryForm::Branch || form == TEntryForm::BranchNoStatistics || form == TEntryForm::Plain) {
    const int64_t size = int64_t{keyCount} * width;
    if (size > payloadSize) return -1;
    std::memcpy(payload, entries, static_cast<size_t>(size));
    return static_cast<int32_t>(size);
  }
  uint8_t* out = payload;
  int32_t position = 0;
  const uint8_t* previous = nullptr;
  for (int32_t i = 0; i < keyCount; ++i) {
    uint8_t* entry = entries + static_cast<int64_t>(i) * width;
    uint8_t* tail = entry + k;
    switch (form) {
      case TEntryForm::DuplicateByte:
      case TEntryForm::TrailingByte:
      case TEntryForm::Full: {
        int32_t d = 0;
        if (UsesDuplicateCount(form) && i > 0) {
          d = std::min<int32_t>(tail[kDuplicateOffset], k);
          if (d > 0 && std::memcmp(previous, entry, static_cast<size_t>(d)) != 0) {
            d = CountEqualLeadingBytes(previous, entry, static_cast<size_t>(d));
          }
        }
        int32_t t = 0;
        if (UsesTrailingCount(form)) {
          t = tail[kTrailingOffset];
          if (t > 0 && (!CountsFit(format, d, t) || !AllZero(entry + k - KeptTail(format, t) - t, t))) {
            t = std::min(t, CountKeyTrailingBytes(format, entry, d));
          }
        }
        tail[kDuplicateOffset] = static_cast<uint8_t>(d);
        tail[kTrailingOffset] = static_cast<uint8_t>(t);
        const int32_t size = EntryDiskSize(form, k, d, t);
        if (size > payloadSize - position) return -1;
        if (form == TEntryForm::DuplicateByte) {
          *out++ = static_cast<uint8_t>(d);
        } else if (form == TEntryForm::TrailingByte) {
          *out++ = static_cast<uint8_t>(t);
        } else {
          *out++ = static_cast<uint8_t>(d);
          *out++ = static_cast<uint8_t>(t);
        }
        const int32_t keep = KeptTail(format, t);
        const int32_t head = k - d - t - keep;
        if (head > 0) std::memcpy(out, entry + d, static_cast<size_t>(head));
        out += head;
        if (keep > 0) std::memcpy(out, entry + k - keep, static_cast<size_t>(keep));
        out += keep;
        std::memcpy(out, tail + kRefOffset, 4);
        out += 4;
        position += size;
        break;
      }
      default:
        return -1;
    }
    previous = entry;
  }
  return position;
}

// ---- Page

bool TPage::EntersOld() const {
  return pageType_ == ptLeaf && file_.ChangingKeys();
}

// The heap block is not zeroed: no byte past the payload is ever read (see Clear).
TPage::TPage(TIndexFile& owner, const TBufferPlace& place) : TBuffer(owner, place, false), file_(owner) {
  if (DataInSlot()) {
    place_ = Data();
    placeSize_ = static_cast<int32_t>(allocatedSize_);
  }
  // The block from the base stays as room for entries; a new page has none.
  payloadSize_ = 0;
  entrySize_ = EntryMemorySize(EntryForm(), format_.KeySize);
}

void TPage::SetEntryLayout(uint8_t pageType) {
  const int32_t width = EntryMemorySize(PageEntryForm(pageType, format_), format_.KeySize);
  const int32_t old = entrySize_;
  if (width == old) return;
  if (keyCount_ > 0 && int64_t{keyCount_} * old <= payloadSize_) {
    // Key and reference stay; what follows them means something else in the other form.
    const int32_t kept = format_.KeySize + 4;
    const auto move = [&](int32_t i) {
      uint8_t* to = Data() + static_cast<int64_t>(i) * width;
      std::memmove(to, Data() + static_cast<int64_t>(i) * old, static_cast<size_t>(kept));
      std::memset(to + kept, 0, static_cast<size_t>(width - kept));
    };
    // Wider entries move from the last one down, narrower ones from the first one up.
    if (width > old) {
      ResizeData(int64_t{keyCount_} * width);
      for (int32_t i = keyCount_ - 1; i >= 0; --i) move(i);
    } else {
      for (int32_t i = 0; i < keyCount_; ++i) move(i);
      ResizeData(int64_t{keyCount_} * width);
    }
  }
  entrySize_ = width;
}

int32_t TPage::PageSize() const {
  return file_.PageSize();
}

void TPage::Corrupt() const {
  file_.TIndexFile::RaiseBuffersCorrupt();
}

void TPage::ResizeData(int64_t bytes, bool zeroGrowth) {
  bytes = std::max<int64_t>(bytes, 0);
  if (bytes > INT32_MAX) Corrupt();
  if (bytes > allocatedSize_) {
    // Grows in steps, but never past a whole page unless asked: a full cache of pages then stays near
    // its configured size. Entries expanded in memory may outgrow the page before it splits; past the
    // page the steps are a quarter, and never beyond the entries of a page about to split unless
    // compressed keys need more.
    const int64_t page = PageSize();
    int64_t step = std::min<int64_t>(allocatedSize_ + allocatedSize_ / 2, page);
    if (allocatedSize_ >= page) {
      step = allocatedSize_ + allocatedSize_ / 4;
      const int64_t full = (int64_t{GetMaxEntries()} + 1) * EntrySize();
      if (bytes <= full) step = std::min(step, full);
    }
    const int64_t grown = std::min<int64_t>(std::max(bytes, step), INT32_MAX);
    if (DataInSlot()) {
      // Past its slot a page holds its entries on the heap, until it shrinks or is cleared.
      void* block = nullptr;
      int64_t size = 0;
      ReallocZeroed(grown, block, size, false);
      MoveData(block, size, false);
    } else {
      ReallocZeroed(grown, data_, allocatedSize_, false);
    }
  } else if (place_ != nullptr && Data() != place_ && bytes <= placeSize_ - placeSize_ / 8) {
    // Back into its slot once well below it (a split leaves half a page), so that a page hovering at
    // the slot's size does not move to and fro.
    MoveData(place_, placeSize_, true);
  }
  if (zeroGrowth && bytes > payloadSize_) {
    std::memset(Data() + payloadSize_, 0, static_cast<size_t>(bytes - payloadSize_));
  }
  payloadSize_ = static_cast<int32_t>(bytes);
}

// ---- Buffer operations

void TPage::Assign(const TBuffer& other) {
  const TPage* page = dynamic_cast<const TPage*>(&other);
  if (page == nullptr) {
    TBuffer::Assign(other);
    return;
  }
  if (page == this) return;
  dirty_ = page->Dirty();
  number_ = page->Number();
  // The copy overwrites every byte it takes: only growth needs clearing.
  if (page->PayloadSize() > allocatedSize_) {
    ResizeData(page->PayloadSize());
  } else {
    payloadSize_ = std::max(page->PayloadSize(), 0);
  }
  if (payloadSize_ > 0) std::memcpy(Data(), page->Data(), static_cast<size_t>(payloadSize_));
  pageType_ = page->pageType_;
  keyCount_ = page->keyCount_;
  prevPage_ = page->prevPage_;
  nextPage_ = page->nextPage_;
  compressedSize_ = page->compressedSize_;
  entrySize_ = page->entrySize_;
  format_ = page->format_;
}

void TPage::Clear(uint8_t mode) {
  payloadSize_ = 0;
  if (place_ != nullptr && Data() != place_) MoveData(place_, placeSize_, true);
  // No wipe of the data: no byte past the payload is ever read, since every growth of a page zeroes what
  // it adds (ResizeData), and a page reused for a unit read from the disk is written whole by its load.
  ClearState();
  pageType_ = ptRootBranch;
  keyCount_ = 0;
  prevPage_ = 0;
  nextPage_ = 0;
  compressedSize_ = 0;
  format_ = TPageFormat{};
  if (mode < kIndexSlotCount) {
    const TIndexDescriptor& descriptor = file_.GetIndexDef(mode);
    format_.KeySize = descriptor.KeySize;
    format_.Unique = descriptor.Unique != 0;
    format_.Compression = descriptor.Compression;
    format_.NoKeyStatistics = descriptor.NoKeyStatistics != 0;
  }
  entrySize_ = EntryMemorySize(EntryForm(), format_.KeySize);
}

void TPage::LoadFromDisk(uint8_t* bytes) {
  if (pinCount_ > 0 || dirty_ || skipLoad_) {
    skipLoad_ = false;
    return;
  }
  const int32_t pageSize = PageSize();
  const int32_t payloadSize = pageSize - kPageHeaderSize;
  if (payloadSize < 0) Corrupt();
  file_.DecryptBytes(bytes, pageSize);

  const uint8_t type = bytes[0];
  uint16_t count = GetUInt16LE(bytes + 1);
  const int32_t prev = GetInt32LE(bytes + 3);
  const int32_t next = GetInt32LE(bytes + 7);
  const int32_t stored = GetUInt16LE(bytes + kPageCompressedSizeOffset);
  const uint8_t* payload = bytes + kPageHeaderSize;
  const TEntryForm form = PageEntryForm(type, format_);
  int32_t compressed = 0;
  if (form == TEntryForm::Raw) {
    // Parameter data has no entries, whatever the key count says.
    count = 0;
    entrySize_ = EntryMemorySize(form, format_.KeySize);
    ResizeData(payloadSize);
    if (payloadSize > 0) std::memcpy(Data(), payload, static_cast<size_t>(payloadSize));
  } else {
    const int32_t used = MeasurePageEntries(form, format_, payload, payloadSize, count);
    if (used < 0) Corrupt();
    if (IsCompressedForm(form)) {
      if (used != stored) Corrupt();
      compressed = used;
    }
    entrySize_ = EntryMemorySize(form, format_.KeySize);
    // Expanding writes every byte of every entry.
    ResizeData(int64_t{count} * EntrySize(), false);
    ExpandPageEntries(form, format_, payload, count, Data());
  }
  pageType_ = type;
  keyCount_ = count;
  prevPage_ = prev;
  nextPage_ = next;
  compressedSize_ = compressed;
  dirty_ = false;
}

void TPage::SaveToDisk(uint8_t* bytes) {
  const int32_t pageSize = PageSize();
  const int32_t payloadSize = pageSize - kPageHeaderSize;
  if (payloadSize < 0) Corrupt();
  uint8_t* payload = bytes + kPageHeaderSize;
  const TEntryForm form = EntryForm();
  uint16_t count = keyCount_;
  int32_t compressed = 0;
  int32_t used = 0;
  if (form == TEntryForm::Raw) {
    count = 0;
    used = std::max(std::min(payloadSize_, payloadSize), 0);
    if (used > 0) std::memcpy(payload, Data(), static_cast<size_t>(used));
  } else {
    if (int64_t{keyCount_} * EntrySize() > payloadSize_) Corrupt();
    used = CompressPageEntries(form, format_, Data(), keyCount_, payload, payloadSize);
    if (used < 0) Corrupt();
    if (IsCompressedForm(form)) compressed = used;
  }
  // Everything past the entries is zero on the disk.
  std::memset(payload + used, 0, static_cast<size_t>(payloadSize - used));
  bytes[0] = pageType_;
  PutUInt16LE(bytes + 1, count);
  PutInt32LE(bytes + 3, prevPage_);
  PutInt32LE(bytes + 7, nextPage_);
  PutUInt16LE(bytes + kPageCompressedSizeOffset, static_cast<uint16_t>(compressed));
  file_.EncryptBytes(bytes, pageSize);
  // The size written is the exact one, also when a stale count had to be lowered.
  compressedSize_ = compressed;
  queued_ = false;
  dirty_ = false;
}

// ---- Header

void TPage::SetPageType(uint8_t type) {
  if (pageType_ == type) return;
  SetEntryLayout(type);
  pageType_ = type;
  dirty_ = true;
}

void TPage::SetKeyCount(uint16_t count) {
  if (keyCount_ == count && int64_t{count} * EntrySize() == payloadSize_) return;
  ResizeData(int64_t{count} * EntrySize());
  if (keyCount_ != count) dirty_ = true;
  keyCount_ = count;
}

void TPage::SetPrevPage(int32_t page) {
  if (prevPage_ == page) return;
  prevPage_ = page;
  dirty_ = true;
}

void TPage::SetNextPage(int32_t page) {
  if (nextPage_ == page) return;
  nextPage_ = page;
  dirty_ = true;
}

void TPage::ResetSize() {
  ResizeData(std::max(PageSize() - kPageHeaderSize, 0));
}

// ---- Entries

void TPage::SetEntryKey(const uint8_t* key, int32_t n) {
  uint8_t* entry = Entry(n);
  if (format_.KeySize > 0) std::memcpy(entry, key, format_.KeySize);
  dirty_ = true;
}

void TPage::SetEntryRef(int32_t n, int32_t value) {
  if (keyCount_ == 0) return;
  PutInt32LE(Entry(n) + format_.KeySize + kRefOffset, value);
  dirty_ = true;
}

void TPage::InsertEntry(const uint8_t* key, int32_t& position) {
  if (position < 0 || position > keyCount_ || keyCount_ == UINT16_MAX) Corrupt();
  const int64_t width = EntrySize();
  const int64_t moved = (keyCount_ - position) * width;
  ResizeData((keyCount_ + int64_t{1}) * width);
  uint8_t* at = Data() + position * width;
  if (moved > 0) std::memmove(at + width, at, static_cast<size_t>(moved));
  std::memset(at, 0, static_cast<size_t>(width));
  if (format_.KeySize > 0) std::memcpy(at, key, format_.KeySize);
  ++keyCount_;
  ++position;
  dirty_ = true;
}

void TPage::DeleteEntry(int32_t& position) {
  uint8_t* at = Entry(position);
  const int64_t width = EntrySize();
  const int64_t moved = (keyCount_ - position) * width;
  if (moved > 0) std::memmove(at, at + width, static_cast<size_t>(moved));
  --keyCount_;
  ResizeData(keyCount_ * width);
  if (position > keyCount_) position = keyCount_;
  dirty_ = true;
}

void TPage::MoveEntriesTo(int32_t first, TPage& target) {
  const int64_t width = EntrySize();
  if (first < 1 || first > keyCount_ || target.EntrySize() != width) Corrupt();
  const int32_t moved = keyCount_ - first + 1;
  const int32_t before = target.keyCount_;
  if (before + moved > UINT16_MAX) Corrupt();
  target.ResizeData((before + int64_t{moved}) * width);
  std::memcpy(target.Data() + before * width, Entry(first), static_cast<size_t>(moved * width));
  target.keyCount_ = static_cast<uint16_t>(before + moved);
  target.AdjustCompressedSize(before + 1, true, true);
  target.ComputeCompressedSize();
  target.dirty_ = true;
  keyCount_ = static_cast<uint16_t>(first - 1);
  ResizeData(keyCount_ * width);
  ComputeCompressedSize();
  dirty_ = true;
}

int32_t TPage::FindEntry(const uint8_t* key) const {
  const size_t size = format_.KeySize;
  return FindEntry(key, [size](const uint8_t* left, const uint8_t* right) {
    return CompareMemory(left, right, size, false);
  });
}

// ---- Subtree key counts

void TPage::SetEntryCount(int32_t n, int32_t value) {
  if (!IsBranch() || keyCount_ == 0 || format_.NoKeyStatistics) return;
  PutInt32LE(Entry(n) + format_.KeySize + kCountOffset, value);
  dirty_ = true;
}

void TPage::IncEntryCount(int32_t n) {
  if (!IsBranch() || keyCount_ == 0 || format_.NoKeyStatistics) return;
  uint8_t* count = Entry(n) + format_.KeySize + kCountOffset;
  PutUInt32LE(count, GetUInt32LE(count) + 1);
  dirty_ = true;
}

void TPage::DecEntryCount(int32_t n) {
  if (!IsBranch() || keyCount_ == 0 || format_.NoKeyStatistics) return;
  uint8_t* count = Entry(n) + format_.KeySize + kCountOffset;
  PutUInt32LE(count, GetUInt32LE(count) - 1);
  dirty_ = true;
}

int64_t TPage::GetTotalKeys() const {
  if (!IsBranch()) return keyCount_;
  return GetKeysBefore(keyCount_ + 1);
}

int32_t TPage::GetMaxEntries() const {
  const int32_t payload = std::max(PageSize() - kPageHeaderSize, 0);
  const int32_t width = format_.KeySize + (IsBranch() && !format_.NoKeyStatistics ? 8 : 4);
  return payload / width;
}

bool TPage::IsFull() const {
  if (IsCompressedLeaf()) return compressedSize_ > PageSize() - kPageHeaderSize;
  return keyCount_ > GetMaxEntries();
}

// ---- Key compression

// Only entries of a compressed leaf page have room for d and t: elsewhere they read 0 and are not kept.
uint8_t TPage::GetDuplicateCount(int32_t n) const {
  const uint8_t* entry = Entry(n);
  return IsCompressedLeaf() ? entry[format_.KeySize + kDuplicateOffset] : 0;
}

void TPage::SetDuplicateCount(int32_t n, uint8_t value) {
  uint8_t* entry = Entry(n);
  if (IsCompressedLeaf()) entry[format_.KeySize + kDuplicateOffset] = value;
  dirty_ = true;
}

uint8_t TPage::GetTrailingCount(int32_t n) const {
  const uint8_t* entry = Entry(n);
  return IsCompressedLeaf() ? entry[format_.KeySize + kTrailingOffset] : 0;
}

void TPage::SetTrailingCount(int32_t n, uint8_t value) {
  uint8_t* entry = Entry(n);
  if (IsCompressedLeaf()) entry[format_.KeySize + kTrailingOffset] = value;
  dirty_ = true;
}

int32_t TPage::CountDuplicateBytes(int32_t i, int32_t j) const {
  if (i == 0) return 0;
  return std::min(CountEqualLeadingBytes(Entry(i), Entry(j), format_.KeySize), kMaxCounter);
}

int32_t TPage::CountTrailingBytes(int32_t n, int32_t d) const {
  return CountKeyTrailingBytes(format_, Entry(n), d);
}

int32_t TPage::StoredEntrySize(TEntryForm form, int32_t n) const {
  const uint8_t* tail = Entry(n) + format_.KeySize;
  return EntryDiskSize(form, format_.KeySize, tail[kDuplicateOffset], tail[kTrailingOffset]);
}

void TPage::AdjustCompressedSize(int32_t n, bool inserted, bool countsOnly) {
  const TEntryForm form = EntryForm();
  if (!IsCompressedForm(form)) {
    compressedSize_ = 0;
    return;
  }
  const bool duplicates = UsesDuplicateCount(form);
  const bool trailing = UsesTrailingCount(form);
  // New d and t of entry m, which now follows entry `before` (0: none).
  const auto recount = [&](int32_t m, int32_t before) {
    const int32_t d = duplicates ? CountDuplicateBytes(before, m) : 0;
    const int32_t t = trailing ? CountTrailingBytes(m, d) : 0;
    uint8_t* tail = Entry(m) + format_.KeySize;
    tail[kDuplicateOffset] = static_cast<uint8_t>(d);
    tail[kTrailingOffset] = static_cast<uint8_t>(t);
  };
  int32_t delta = 0;
  if (inserted) {
    recount(n, n - 1);
    delta += StoredEntrySize(form, n);
    if (duplicates && n < keyCount_) {
      delta -= StoredEntrySize(form, n + 1);
      recount(n + 1, n);
      delta += StoredEntrySize(form, n + 1);
    }
  } else {
    delta -= StoredEntrySize(form, n);
    if (duplicates && n < keyCount_) {
      delta -= StoredEntrySize(form, n + 1);
      recount(n + 1, n - 1);
      delta += StoredEntrySize(form, n + 1);
    }
  }
  if (!countsOnly) compressedSize_ += delta;
  dirty_ = true;
}

int32_t TPage::ComputeCompressedSize() {
  const TEntryForm form = EntryForm();
  int32_t size = 0;
  if (IsCompressedForm(form)) {
    for (int32_t n = 1; n <= keyCount_; ++n) size += StoredEntrySize(form, n);
  }
  compressedSize_ = size;
  return size;
}

}  // namespace vaskor
