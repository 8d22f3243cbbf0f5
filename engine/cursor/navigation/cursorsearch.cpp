// Searching the active index (find, partial and nearest find, locate through a matching index), the
// range of the cursor's view with its logical bounds, and bookmarks. Invariant: a search that switches
// the active index for its own work restores it on every path, and a missing range bound leaves the
// range open on that side.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/cursor/indexes/treedescent.h"
#include "engine/cursor/pinned.h"
#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Runs `work` inside the cursor's read bracket.
template <typename TWork>
auto Reading(TDataCursor& cursor, TWork&& work) {
  cursor.BeginRead();
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      cursor.EndRead();
    } else {
      auto result = work();
      cursor.EndRead();
      return result;
    }
  } catch (...) {
    cursor.EndRead();
    throw;
  }
}

}  // namespace

void TDataCursor::CopyCurrentRecord(uint8_t* recordOut) const {
  if (recordOut == nullptr) return;
  const size_t size = std::min<size_t>(recordSize_, static_cast<size_t>(currentRecord_->PayloadSize()));
  std::memcpy(recordOut, currentRecord_->Data(), size);
}

void TDataCursor::ReadRemoteRecord(uint8_t* recordOut) {
  if (recordOut == nullptr) return;
  const size_t length = ReadParam(recordOut, recordSize_);
  std::memset(recordOut + length, 0, recordSize_ - length);
}

bool TDataCursor::KeyMatchesCurrent(const uint8_t* key, int32_t length) {
  if (EntryRecord() == 0) return false;
  TKeyBuffer current;
  BuildKey(currentRecord_->Data(), current.data());
  return CompareKeys(current.data(), key, length) == 0;
}

bool TDataCursor::FindKeyExact(const uint8_t* key) {
  if (activeIndex_.Number >= kIndexSlotCount) return false;
  // In an index that is not unique the record id tells equal values apart: it is left out.
  const int32_t length = activeIndex_.Unique ? activeIndex_.KeySize : activeIndex_.KeySize - kRecordIdentSize;
  for (;;) {
    try {
      bool found = false;
      if (!Descend(TDescent::Exact, key, length, 0, found) || !found) return false;
      bof_ = false;
      eof_ = false;
      return true;
    } catch (const TTreeRestart&) {
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Find

bool TDataCursor::SearchKey(bool keyGiven, const uint8_t* recordOrKey, int32_t fieldCount,
                            int32_t partialLength, bool nearest, int32_t& length, TKeyBuffer& key) {
  // Only the key's own bytes are ever compared: clearing the whole buffer would cost more than the find.
  std::fill_n(key.begin(), activeIndex_.KeySize, uint8_t{0});
  if (keyGiven) {
    std::memcpy(key.data(), recordOrKey, activeIndex_.KeySize);
  } else {
    BuildKey(recordOrKey, key.data());
  }
  const bool partial = (fieldCount > 0 && fieldCount < activeIndex_.FieldCount) || !activeIndex_.Unique ||
                       (fieldCount == 0 && partialLength > 0);
  bool found = false;
  if (partial) {
    length = PartialKeyLength(fieldCount, partialLength);
    FillLowKey(key.data(), length);
    SeekKey(key.data(), true, false);
    const uint8_t* entry = EntryKey();
    found = GetRecordCount() > 0 && entry != nullptr && CompareKeys(entry, key.data(), length) == 0;
  } else {
    length = activeIndex_.KeySize;
    found = SeekKey(key.data(), nearest, false);
  }
  // A whole key names one record: its neighbours in the file are seldom read next, and each one read
  // ahead would take the cache place of a record that another find may want. A scan from here reads
  // ahead again from its first step.
  singleRecordLoad_ = !partial;
  try {
    LoadCurrentRecord(kDirectionForward);
  } catch (...) {
    singleRecordLoad_ = false;
    throw;
  }
  singleRecordLoad_ = false;
  SkipRejected(kDirectionForward);
  if (eof_) {
    MoveLast();
    LoadCurrentRecord(kDirectionBackward);
    SkipRejected(kDirectionBackward);
  }
  return found;
}

bool TDataCursor::Find(bool keyGiven, const uint8_t* recordOrKey, int32_t fieldCount, int32_t partialLength,
                       bool nearest, uint8_t* recordOut) {
  OpenedTable();
  if (recordOrKey == nullptr) return false;
  if (IsRemote()) {
    // Items: handle, position, key, int32 field count, nearest, int16 partial length, record wanted.
    // Reply: found, the state block, the record when wanted.
    TKeyBuffer key{};
    if (keyGiven) {
      std::memcpy(key.data(), recordOrKey, activeIndex_.KeySize);
    } else {
      BuildKey(recordOrKey, key.data());
    }
    bool found = false;
    SimpleRemoteRequest(
        REQUEST_FIND,
        [&] {
          WritePosition();
          WriteParam(key.data(), activeIndex_.KeySize);
          Request().WriteInt32(fieldCount);
          Request().WriteBool(nearest);
          Request().WriteInt16(static_cast<int16_t>(partialLength));
          Request().WriteBool(recordOut != nullptr);
        },
        [&] {
          found = Reply().ReadBool();
          ReadCursorState();
          ReadRemoteRecord(recordOut);
        });
    ComputeFields(recordOut);
    return found;
  }
  if (activeIndex_.Number >= kIndexSlotCount) return false;
  return Reading(*this, [&] {
    int32_t length = 0;
    TKeyBuffer key;
    bool found = SearchKey(keyGiven, recordOrKey, fieldCount, partialLength, nearest, length, key);
    if (found && !nearest) found = KeyMatchesCurrent(key.data(), length);
    CopyCurrentRecord(recordOut);
    return found;
  });
}

bool TDataCursor::FindRecordByKey(const uint8_t* record, uint8_t* recordOut) {
  TKeyBuffer key;  // filled by BuildKey as far as the key reaches
  BuildKey(record, key.data());
  if (!FindKeyExact(key.data())) return false;
  LoadCurrentRecord(kDirectionNone);
  CopyCurrentRecord(recordOut);
  return true;
}

bool TDataCursor::ReadRecordByKey(const uint8_t* record, uint8_t* recordOut) {
  // A record that a scan run holds is the run's to hand out, and a key that may repeat needs a walk.
  if (IsRemote() || activeIndex_.Number >= kIndexSlotCount || !activeIndex_.Unique || scanRun_.Count != 0)
    return FindRecordByKey(record, recordOut);
  TKeyBuffer key;  // filled by BuildKey as far as the key reaches
  BuildKey(record, key.data());
  TDataTable& table = OpenedTable();
  for (;;) {
    try {
      const int32_t root = table.GetIndexRoot(activeIndex_.Number);
      if (root == 0) return false;
      const int32_t number = DescendByKey(
          root, key.data(), [](const TPage&, int32_t) {},
          [](const TPage& leaf, int32_t less, bool equal) { return equal ? leaf.GetEntryRef(less + 1) : 0; });
      if (number == 0) return false;
      // An entry naming a slot the data file does not have is a damaged index.
      if (number < 1 || number > table.GetPhysicalRecordCount()) Raise(VASKOR_INDEXCORRUPT);
      TRecord* found = nullptr;
      // The first fetch that finds the files changed leaves the read lock held: the second one succeeds.
      for (int attempt = 0; !GetRecord(number, false, kDirectionNone, found, true); ++attempt) {
        if (attempt >= 1) Raise(VASKOR_READERR);
      }
      TPinnedRecord pinned(table, found);
      if (recordOut == nullptr) return true;
      const size_t size = std::min<size_t>(recordSize_, static_cast<size_t>(found->PayloadSize()));
      std::memcpy(recordOut, found->Data(), size);
      std::memset(recordOut + size, 0, recordSize_ - size);
      pinned.Reset(nullptr);
      ComputeFields(recordOut);
      return true;
    } catch (const TTreeRestart&) {
    }
  }
}

void TDataCursor::ReadRecordsByKey(std::span<const uint8_t* const> records, std::span<uint8_t* const> outs,
                                   bool* found) {
  const size_t count = std::min(records.size(), outs.size());
  if (count > kKeyBatch || IsRemote() || activeIndex_.Number >= kIndexSlotCount || !activeIndex_.Unique ||
      scanRun_.Count != 0) {
    for (size_t i = 0; i < count; ++i) found[i] = ReadRecordByKey(records[i], outs[i]);
    return;
  }
  std::array<TKeyBuffer, kKeyBatch> keys;  // each filled by BuildKey as far as the key reaches
  for (size_t i = 0; i < count; ++i) BuildKey(records[i], keys[i].data());
  TDataTable& table = OpenedTable();
  TIndexFile& index = table.IndexFile();
  TDataFile& data = table.DataFile();
  // For each key the page its descent stands on, then the record its leaf names (0: none, -1: its
  // descent meets an unfinished split and goes the single way).
  std::array<int32_t, kKeyBatch> at{};
  for (;;) {
    try {
      const int32_t root = table.GetIndexRoot(activeIndex_.Number);
      size_t descending = 0;
      for (size_t i = 0; i < count; ++i) {
        at[i] = root;
        found[i] = false;
        descending += root != 0 ? 1 : 0;
      }
      std::array<bool, kKeyBatch> leaf{};
      for (int32_t depth = 1; descending > 0; ++depth) {
        if (depth > kMaxTreeDepth) Raise(VASKOR_INDEXCORRUPT);
        // Nothing is pinned while the pages are looked up ahead: a miss may drop the cache. A page that
        // the key before wants too (the upper levels) is asked for once.
        std::array<TScoutedUnit, kKeyBatch> scouted{};
        for (size_t i = 0; i < count; ++i) {
          if (at[i] > 0 && !leaf[i] && (i == 0 || at[i] != at[i - 1])) scouted[i] = index.Scout(at[i]);
        }
        for (size_t i = 0; i < count; ++i) {
          if (scouted[i].Buffer != nullptr) PrefetchSearch(*static_cast<const TPage*>(scouted[i].Buffer));
        }
        // A page that the key before stands on too is searched again without another fetch; the one
        // held goes back before the next is fetched, which may drop the cache.
        TPinnedTreePage page(table);
        for (size_t i = 0; i < count; ++i) {
          if (at[i] <= 0 || leaf[i]) continue;
          const uint8_t* key = keys[i].data();
          const auto compare = SoughtKeyComparison(*this, key);
          if (page.Get() == nullptr || page->Number() != at[i]) {
            page.Reset(nullptr);
            page.Reset(FetchTreePage(at[i]));
          }
          const int32_t entries = page->GetKeyCount();
          if (entries == 0) Raise(VASKOR_INDEXCORRUPT);
          const int32_t less = page->FindEntry(key, compare);
          const bool equal = less < entries && compare(page->GetEntryKey(less + 1), key) == 0;
          const int32_t position = std::max(less + (equal ? 1 : 0), 1);
          --descending;
          if (page->GetNextPage() != 0 && (page->IsBranch() ? position == entries : less == entries)) {
            at[i] = -1;
          } else if (page->IsBranch()) {
            at[i] = page->GetEntryRef(position);
            ++descending;
          } else {
            at[i] = equal ? page->GetEntryRef(less + 1) : 0;
            leaf[i] = true;
            // An entry naming a slot the data file does not have is a damaged index.
            if (equal && (at[i] < 1 || at[i] > table.GetPhysicalRecordCount())) Raise(VASKOR_INDEXCORRUPT);
          }
        }
      }
      // The records as the pages: looked up ahead unpinned, then read one at a time.
      std::array<TScoutedUnit, kKeyBatch> ahead{};
      for (size_t i = 0; i < count; ++i) {
        if (at[i] > 0) ahead[i] = data.Scout(at[i]);
      }
      for (size_t i = 0; i < count; ++i) {
        if (at[i] < 0) found[i] = ReadRecordByKey(records[i], outs[i]);
        if (at[i] <= 0) continue;
        TRecord* record = nullptr;
        // The first fetch that finds the files changed leaves the read lock held: the second one succeeds.
        for (int attempt = 0; !GetRecord(at[i], false, kDirectionNone, record, true); ++attempt) {
          if (attempt >= 1) Raise(VASKOR_READERR);
        }
        TPinnedRecord pinned(table, record);
        found[i] = true;
        uint8_t* out = outs[i];
        if (out == nullptr) continue;
        const size_t size = std::min<size_t>(recordSize_, static_cast<size_t>(record->PayloadSize()));
        std::memcpy(out, record->Data(), size);
        std::memset(out + size, 0, recordSize_ - size);
        pinned.Reset(nullptr);
        ComputeFields(out);
      }
      return;
    } catch (const TTreeRestart&) {
    }
  }
}

bool TDataCursor::HoldsKeyPrefix(const uint8_t* record, int32_t fieldCount, bool& beyond) {
  beyond = false;
  if (IsRemote() || activeIndex_.Number >= kIndexSlotCount) return true;
  TKeyBuffer key;  // filled by BuildKey as far as the key reaches
  BuildKey(record, key.data());
  const int32_t length = PartialKeyLength(fieldCount, 0);
  FillLowKey(key.data(), length);
  TDataTable& table = OpenedTable();
  for (;;) {
    try {
      const int32_t root = table.GetIndexRoot(activeIndex_.Number);
      if (root == 0) {
        beyond = true;
        return false;
      }
      return DescendByKey(
          root, key.data(), [](const TPage&, int32_t) {},
          [&](const TPage& leaf, int32_t less, bool) {
            if (less < leaf.GetKeyCount())
              return CompareKeys(leaf.GetEntryKey(less + 1), key.data(), length) == 0;
            // Above every key of the leaf: the first key at or above lies on the next one.
            if (leaf.GetNextPage() == 0) {
              beyond = true;
              return false;
            }
            TPinnedTreePage next(table, FetchTreePage(leaf.GetNextPage()));
            if (next->GetKeyCount() == 0) throw TTreeRestart{};
            return CompareKeys(next->GetEntryKey(1), key.data(), length) == 0;
          });
    } catch (const TTreeRestart&) {
    }
  }
}

bool TDataCursor::FindPartialKey(const uint8_t* record, int32_t fieldCount) {
  TKeyBuffer key;  // filled by BuildKey as far as the key reaches
  BuildKey(record, key.data());
  bool found = false;
  if (fieldCount > 0 && fieldCount < activeIndex_.FieldCount) {
    const int32_t length = PartialKeyLength(fieldCount, 0);
    FillLowKey(key.data(), length);
    SeekKey(key.data(), true, false);
    // Only an entry that carries the prefix matches; the last entry below it (at EOF) does not.
    const uint8_t* entry = EntryKey();
    found = entry != nullptr && !eof_ && CompareKeys(entry, key.data(), length) == 0;
  } else {
    found = SeekKey(key.data(), true, false);
  }
  if (eof_) MoveLast();
  LoadCurrentRecord(kDirectionNone);
  return found;
}

// ---------------------------------------------------------------------------------------------
// Locate

bool TDataCursor::IndexMatchesFields(const TIndexDescriptor& wanted, const TIndexDescriptor& index,
                                     bool compareDescending, bool allowPrefix) {
  const int32_t count = wanted.FieldCount;
  if (count < 1 || count > index.FieldCount || (!allowPrefix && count != index.FieldCount)) return false;
  if (compareDescending && wanted.DescendingOption != index.DescendingOption) return false;
  bool anyString = false;
  for (int32_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i);
    if (wanted.FieldNumbers[at] != index.FieldNumbers[at]) return false;
    if (compareDescending && wanted.Descending[at] != index.Descending[at]) return false;
    const TFieldDescriptor* field = FindTableFieldDef(wanted.FieldNumbers[at]);
    if (field != nullptr && field->DataType == fdString) anyString = true;
  }
  return !anyString || wanted.CaseInsensitive == index.CaseInsensitive;
}

int32_t TDataCursor::FindMatchingIndex(int32_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                                       bool allowPrefix, bool compareDescending) {
  if (fieldCount < 1 || fieldCount > static_cast<int32_t>(kMaxIndexKeyFields) || fieldNumbers == nullptr)
    return -1;
  TIndexDescriptor wanted;
  wanted.FieldCount = static_cast<uint8_t>(fieldCount);
  std::copy_n(fieldNumbers, fieldCount, wanted.FieldNumbers.begin());
  wanted.CaseInsensitive = caseInsensitive ? 1 : 0;
  TDataTable& table = OpenedTable();
  for (int32_t n = 0; n <= table.GetIndexCount() && n < kTextIndexSlot; ++n) {
    const TIndexDescriptor& index = table.GetIndexDef(n);
    if (index.KeySize == 0 || index.Removed != 0) continue;
    if (IndexMatchesFields(wanted, index, compareDescending, allowPrefix)) return n;
  }
  return -1;
}

bool TDataCursor::FindByIndex(int32_t index, const uint8_t* values, uint8_t* recordOut, int32_t partialLength,
                              int32_t fieldCount) {
  const TActiveIndexDesc saved = activeIndex_;
  const bool switched = index != saved.Number;
  try {
    if (switched) activeIndex_ = DescribeIndex(static_cast<uint8_t>(index));
    int32_t length = 0;
    TKeyBuffer key;  // SearchKey fills it as far as the key reaches
    bool found = partialLength > 0
                     ? SearchKey(false, values, fieldCount - 1, partialLength, true, length, key)
                     : SearchKey(false, values, fieldCount, 0, false, length, key);
    if (!switched) {
      found = found && KeyMatchesCurrent(key.data(), length);
    } else {
      // Back in the active index: onto the record the other index found.
      const int32_t record = EntryRecord();
      activeIndex_ = saved;
      if (IsPhysicalOrder()) {
        SeekPhysicalRecord(record);
        found = found && record != 0 && navigation_.PhysicalRecordNumber == record;
      } else {
        TKeyBuffer own;
        BuildKey(currentRecord_->Data(), own.data());
        SeekKey(own.data(), true, false);
        const uint8_t* entry = EntryKey();
        found = found && entry != nullptr && CompareKeys(entry, own.data(), activeIndex_.KeySize) == 0;
      }
      LoadCurrentRecord(kDirectionNone);
    }
    if (found) CopyCurrentRecord(recordOut);
    return found;
  } catch (...) {
    if (switched) {
      activeIndex_ = saved;
      // The position belongs to the other index: back onto the current record in the active one.
      try {
        Reposition();
      } catch (...) {
      }
    }
    throw;
  }
}

bool TDataCursor::Locate(int32_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                         bool caseInsensitive, int32_t partialLength, uint8_t* recordOut) {
  OpenedTable();
  if (values == nullptr || fieldNumbers == nullptr || fieldCount < 1) return false;
  if (fieldCount > static_cast<int32_t>(kMaxIndexKeyFields)) Raise(VASKOR_INTERNALLIMIT);
  if (IsRemote()) {
    // Items: handle, position, int16 field count, the 128 field numbers (16 bits each), the values
    // record, case option, int16 partial length, record wanted. Reply: found, the state block, the
    // record when wanted.
    std::array<uint8_t, 2 * kMaxIndexKeyFields> numbers{};
    for (int32_t i = 0; i < fieldCount; ++i) PutUInt16LE(numbers.data() + 2 * i, fieldNumbers[i]);
    bool found = false;
    SimpleRemoteRequest(
        REQUEST_LOCATE,
        [&] {
          WritePosition();
          Request().WriteInt16(static_cast<int16_t>(fieldCount));
          WriteParam(numbers.data(), numbers.size());
          WriteParam(values, recordSize_);
          Request().WriteBool(caseInsensitive);
          Request().WriteInt16(static_cast<int16_t>(partialLength));
          Request().WriteBool(recordOut != nullptr);
        },
        [&] {
          found = Reply().ReadBool();
          ReadCursorState();
          ReadRemoteRecord(recordOut);
        });
    ComputeFields(recordOut);
    return found;
  }
  return Reading(*this, [&] {
    const int32_t index = FindMatchingIndex(fieldCount, fieldNumbers, caseInsensitive, true, false);
    if (index >= 0 && (!range_.Active || index == activeIndex_.Number)) {
      return FindByIndex(index, values, recordOut, partialLength, fieldCount);
    }
    return LocateByFilter(fieldCount, fieldNumbers, recordOut, partialLength, caseInsensitive, values);
  });
}

// ---------------------------------------------------------------------------------------------
// Ranges

int32_t TDataCursor::CountKeysBelow(const uint8_t* key, bool orEqual) {
  const int32_t root = OpenedTable().GetIndexRoot(activeIndex_.Number);
  if (root == 0) return 0;
  int64_t before = 0;
  return DescendByKey(
      root, key, [&](const TPage& branch, int32_t position) { before += branch.GetKeysBefore(position); },
      [&](const TPage&, int32_t less, bool equal) {
        return static_cast<int32_t>(before + less + (orEqual && equal ? 1 : 0));
      });
}

void TDataCursor::CountRangeOnLeaves(int32_t& below, int32_t& upTo) {
  below = 0;
  upTo = 0;
  TDataTable& table = OpenedTable();
  const int32_t root = table.GetIndexRoot(activeIndex_.Number);
  if (root == 0) return;
  const auto passing = [](const TPage&, int32_t) {};
  int32_t page = 0;
  int32_t last = 0;
  int32_t lastUpTo = 0;
  DescendByKey(root, range_.StartKey.data(), passing, [&](const TPage& leaf, int32_t less, bool) {
    page = leaf.Number();
    below = less;
    return 0;
  });
  DescendByKey(root, range_.EndKey.data(), passing, [&](const TPage& leaf, int32_t less, bool equal) {
    last = leaf.Number();
    lastUpTo = less + (equal ? 1 : 0);
    return 0;
  });
  // From the start's leaf along the level to the end's; every leaf holds a key, so a walk longer than
  // the records are many goes round a damaged chain.
  int64_t count = -below;
  for (int64_t walked = 0; page != last; ++walked) {
    if (page == 0 || walked > GetTotalRecordCount()) Raise(VASKOR_INDEXCORRUPT);
    TPinnedTreePage leaf(table, FetchTreePage(page));
    count += leaf->GetKeyCount();
    page = leaf->GetNextPage();
  }
  count += lastUpTo;
  upTo = static_cast<int32_t>(std::clamp<int64_t>(below + count, below, INT32_MAX));
}

void TDataCursor::ComputeRangeBounds() {
  if (IsPhysicalOrder() || !range_.Active || filters_.Active || activeIndex_.Number >= kIndexSlotCount) {
    range_.Start = 1;
    range_.End = GetTotalRecordCount();
    return;
  }
  const int32_t size = activeIndex_.KeySize;
  if (CompareKeys(range_.StartKey.data(), range_.EndKey.data(), size) > 0) {
    range_.Start = 0;
    range_.End = 0;
    return;
  }
  // A range of one key (an equality on a unique index) has both ends on one path: one descent counts
  // the keys below it and whether it is there.
  const bool single = CompareKeys(range_.StartKey.data(), range_.EndKey.data(), size) == 0;
  for (;;) {
    try {
      int32_t below = 0;
      int32_t upTo = 0;
      if (single) {
        bool equal = false;
        CountRangeOfOneKey(below, equal);
        upTo = below + (equal ? 1 : 0);
      } else if (activeIndex_.NoKeyStatistics) {
        CountRangeOnLeaves(below, upTo);
      } else {
        below = CountKeysBelow(range_.StartKey.data(), false);
        upTo = CountKeysBelow(range_.EndKey.data(), true);
      }
      range_.Start = upTo > below ? below + 1 : 0;
      range_.End = upTo > below ? upTo : 0;
      return;
    } catch (const TTreeRestart&) {
    }
  }
}

namespace {

// The bound takes the key and is zero past it. Only the bytes up to `written` (the longest key stored
// since the buffer was last cleared) can be other than zero, so only they are cleared: a range set per
// executed statement does not clear four kilobytes twice.
void StoreRangeBound(TKeyBuffer& bound, int32_t& written, const uint8_t* key, int32_t keySize) {
  const auto size = static_cast<size_t>(std::clamp<int32_t>(keySize, 0, kKeyFieldsLimit));
  std::memcpy(bound.data(), key, size);
  if (static_cast<size_t>(written) > size)
    std::memset(bound.data() + size, 0, static_cast<size_t>(written) - size);
  written = static_cast<int32_t>(size);
}

}  // namespace

void TDataCursor::SetRangeStartKey(const uint8_t* key) {
  rangeStart_.Index = 0xFF;
  StoreRangeBound(range_.StartKey, range_.StartKeyWritten, key, activeIndex_.KeySize);
}

void TDataCursor::SetRangeEndKey(const uint8_t* key) {
  rangeStart_.Index = 0xFF;
  StoreRangeBound(range_.EndKey, range_.EndKeyWritten, key, activeIndex_.KeySize);
}

void TDataCursor::MarkRangeActive() {
  range_.Active = true;
}

void TDataCursor::ClearRange() {
  rangeStart_.Index = 0xFF;
  if (!IsRemote()) {
    range_.ClearBounds();
    range_.Start = 1;
    range_.End = GetTotalRecordCount();
  }
  range_.Active = false;
}

void TDataCursor::BuildRangeBound(bool keyGiven, const uint8_t* source, int32_t fieldCount, bool high,
                                  uint8_t* key) {
  // Nothing past the index's key size is read or sent.
  std::memset(key, 0, static_cast<size_t>(std::clamp<int32_t>(activeIndex_.KeySize, 0, kKeyBufferSize)));
  // No bound on a side: the range reaches the lowest (highest) key there, in either sort direction.
  if (source == nullptr) {
    if (high) {
      HighestKey(key);
    } else {
      LowestKey(key);
    }
    return;
  }
  if (keyGiven) {
    std::memcpy(key, source, activeIndex_.KeySize);
  } else {
    BuildKey(source, key);
  }
  if ((fieldCount >= 1 && fieldCount < activeIndex_.FieldCount) || !activeIndex_.Unique) {
    const int32_t length = PartialKeyLength(fieldCount, 0);
    if (high) {
      FillHighKey(key, length);
    } else {
      FillLowKey(key, length);
    }
  }
}

void TDataCursor::SetRange(bool keyGiven, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                           int32_t endFieldCount, bool reposition) {
  OpenedTable();
  if (activeIndex_.Number >= kIndexSlotCount) return;
  if (IsRemote()) {
    // Items: handle, position, start key, int32 start field count, end key, int32 end field count.
    // Reply: the state block. A missing side travels as the lowest (highest) key, which every server
    // takes for an open side.
    TKeyBuffer low{};
    TKeyBuffer high{};
    BuildRangeBound(keyGiven, start, startFieldCount, false, low.data());
    BuildRangeBound(keyGiven, end, endFieldCount, true, high.data());
    RemoteRequestOwingState(
        REQUEST_SETRANGE,
        [&] {
          WritePosition();
          WriteParam(low.data(), activeIndex_.KeySize);
          Request().WriteInt32(startFieldCount);
          WriteParam(high.data(), activeIndex_.KeySize);
          Request().WriteInt32(endFieldCount);
        },
        [this] { ReadCursorState(); });
    MarkRangeActive();
    return;
  }
  Reading(*this, [&] {
    TKeyBuffer low;  // BuildRangeBound fills the key's own bytes, all that is stored
    TKeyBuffer high;
    BuildRangeBound(keyGiven, start, startFieldCount, false, low.data());
    BuildRangeBound(keyGiven, end, endFieldCount, true, high.data());
    SetRangeStartKey(low.data());
    SetRangeEndKey(high.data());
    MarkRangeActive();
    RefreshRangeAndFilters();
    if (reposition) Reposition();
  });
}

void TDataCursor::ResetRange() {
  OpenedTable();
  if (IsRemote()) {
    RemoteRequestOwingState(
        REQUEST_RESETRANGE, [this] { WritePosition(); }, [this] { ReadCursorState(); });
    // Here, not with the state: a range set after this call is not to be cleared by this reply.
    ClearRange();
    return;
  }
  Reading(*this, [&] {
    ClearRange();
    RefreshRangeAndFilters();
    Reposition();
  });
}

// ---------------------------------------------------------------------------------------------
// Bookmarks

void TDataCursor::GetBookmark(uint8_t* bookmark) {
  if (IsPhysicalOrder()) {
    PutInt32LE(bookmark, navigation_.PhysicalRecordNumber);
    return;
  }
  if (IsRemote()) {
    SettleRemoteState();
    std::memcpy(bookmark, currentKey_.data(), activeIndex_.KeySize);
    return;
  }
  // The entry's key as GetCurrentKey gives it, without clearing the whole key buffer first.
  const uint8_t* key = EntryKey();
  if (key != nullptr) {
    std::memcpy(bookmark, key, activeIndex_.KeySize);
  } else {
    std::memset(bookmark, 0, activeIndex_.KeySize);
  }
}

void TDataCursor::ClearBookmark(uint8_t* bookmark) const {
  std::memset(bookmark, 0, static_cast<size_t>(GetBookmarkSize()));
}

int TDataCursor::CompareBookmarks(const uint8_t* left, const uint8_t* right) const {
  if (IsPhysicalOrder()) return CompareIntegers(GetInt32LE(left), GetInt32LE(right));
  return CompareKeys(left, right, activeIndex_.KeySize);
}

bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool keepFlags, bool skipChangeCheck) {
  OpenedTable();
  if (IsRemote()) {
    // Items: handle, the bookmark, keep flags, skip change check (no position). Reply: the result, the
    // state block.
    bool result = false;
    SimpleRemoteRequest(
        REQUEST_SETTOBOOKMARK,
        [&] {
          WriteParam(bookmark, static_cast<size_t>(GetBookmarkSize()));
          Request().WriteBool(keepFlags);
          Request().WriteBool(skipChangeCheck);
        },
        [&] {
          result = Reply().ReadBool();
          ReadCursorState();
        });
    return result;
  }
  // Skipping the check, the caller holds the read bracket: a read lock it holds is not this call's to
  // end, while one that a cache miss takes here is.
  const bool ownBracket = !skipChangeCheck || !HoldsReadLock();
  if (!skipChangeCheck) BeginRead();
  bool onBookmark = false;
  try {
    if (IsPhysicalOrder()) {
      SeekPhysicalRecord(GetInt32LE(bookmark));
    } else if (activeIndex_.Number < kIndexSlotCount) {
      SeekKey(bookmark, true, keepFlags);
    }
    LoadCurrentRecord(kDirectionForward);
    SkipRejected(kDirectionForward);
    if (!keepFlags) {
      // Filled as far as a bookmark reaches, which is all a comparison reads.
      TKeyBuffer now;
      GetBookmark(now.data());
      onBookmark = !(bof_ && eof_) && CompareBookmarks(now.data(), bookmark) == 0;
    }
  } catch (...) {
    if (ownBracket) EndRead();
    throw;
  }
  if (ownBracket) EndRead();
  return keepFlags || onBookmark;
}

void TDataCursor::RestorePosition(const uint8_t* bookmark, bool bof, bool eof) {
  if (remote_.ClientPositionValid) return;
  try {
    bof_ = bof;
    eof_ = eof;
    TKeyBuffer own;  // a bookmark's bytes, all that is compared
    GetBookmark(own.data());
    if (CompareBookmarks(own.data(), bookmark) != 0) SetToBookmark(bookmark, true, false);
  } catch (...) {
    remote_.ClientPositionValid = true;
    throw;
  }
  remote_.ClientPositionValid = true;
}

}  // namespace vaskor
