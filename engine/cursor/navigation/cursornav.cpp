// Navigation and positioning of the cursor: walking the active index (or physical order) within the
// range and filters, loading the current record, repositioning after changes and the read-ahead counts.
// Invariant: after every positioning either BOF and EOF are both set with no current record, or the
// cursor stands on an entry of its view (in physical order a live record slot, never a free one).
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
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

bool IsLeafType(uint8_t type) {
  return type == ptLeaf || type == ptRootLeaf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry under the cursor

const uint8_t* TDataCursor::EntryKey() const {
  const TPage* leaf = navigation_.LeafPage.get();
  const int32_t position = navigation_.LeafPosition;
  if (IsPhysicalOrder() || leaf == nullptr || position < 1 || position > leaf->GetKeyCount()) return nullptr;
  return leaf->GetEntryKey(position);
}

int32_t TDataCursor::EntryRecord() const {
  if (IsPhysicalOrder()) return navigation_.PhysicalRecordNumber;
  if (EntryKey() == nullptr) return 0;
  return navigation_.LeafPage->GetEntryRef(navigation_.LeafPosition);
}

bool TDataCursor::EntryVisible() const {
  const int32_t record = EntryRecord();
  return record >= 1 && record <= filters_.Result.Size() && filters_.Result.GetBit(record);
}

bool TDataCursor::EntryBeyondEnd() const {
  const uint8_t* key = EntryKey();
  return range_.Active && key != nullptr && CompareKeys(key, range_.EndKey.data(), activeIndex_.KeySize) > 0;
}

bool TDataCursor::EntryBeforeStart() const {
  const uint8_t* key = EntryKey();
  return range_.Active && key != nullptr &&
         CompareKeys(key, range_.StartKey.data(), activeIndex_.KeySize) < 0;
}

const TKeyBuffer& TDataCursor::GetCurrentKey() {
  currentKey_.fill(0);
  const uint8_t* key = EntryKey();
  if (key != nullptr) std::memcpy(currentKey_.data(), key, activeIndex_.KeySize);
  currentKeyWritten_ = key != nullptr ? std::clamp<int32_t>(activeIndex_.KeySize, 0, kKeyBufferSize) : 0;
  return currentKey_;
}

// ---------------------------------------------------------------------------------------------
// The tree walks

TPage* TDataCursor::FetchTreePage(int32_t number) {
  TDataTable& table = OpenedTable();
  if (number < 1 || number > table.GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
  TPage* page = nullptr;
  if (!table.GetPage(this, activeIndex_.Number, number, page)) throw TTreeRestart{};
  return page;
}

void TDataCursor::CopyLeaf(TPinnedTreePage& page) {
  TDataTable& table = OpenedTable();
  if (!navigation_.LeafPage) navigation_.LeafPage = table.NewPageBuffer(activeIndex_.Number);
  navigation_.LeafPage->Assign(*page.Get());
  navigation_.LeafPage->SetDirty(false);
  navigation_.LeafEmptiedFor = -1;
  // Stamped once the page is back: releasing a dirty page moves the stamp.
  page.Reset(nullptr);
  navigation_.LeafStamp = table.IndexFile().ContentStamp();
  navigation_.LeafIndex = activeIndex_.Number;
}

void TDataCursor::StandOnLeaf(TPinnedTreePage& page, int32_t position, int64_t before) {
  const int32_t record = page->GetEntryRef(position);
  // The record's cache slot is on its way from memory while the leaf is copied.
  TDataFile& data = OpenedTable().DataFile();
  data.PrefetchSlot(record);
  CopyLeaf(page);
  // By now the slot is at hand: the record's object and bytes are asked for together, not one after
  // the other when the record is fetched.
  data.PrefetchUnit(record);
  navigation_.LeafPosition = position;
  navigation_.RecordNumber = static_cast<int32_t>(before + position);
  navigation_.PhysicalRecordNumber = record;
}

bool TDataCursor::StandsOnKey(const uint8_t* key, int32_t length) {
  const TPage* leaf = navigation_.LeafPage.get();
  const int32_t position = navigation_.LeafPosition;
  if (leaf == nullptr || length != activeIndex_.KeySize || length <= 0 || length != leaf->KeySize() ||
      navigation_.LeafIndex != activeIndex_.Number || position < 1 || position > leaf->GetKeyCount() ||
      navigation_.LeafStamp == 0 || navigation_.LeafStamp != OpenedTable().IndexFile().ContentStamp() ||
      std::memcmp(leaf->GetEntryKey(position), key, static_cast<size_t>(length)) != 0) {
    return false;
  }
  navigation_.PhysicalRecordNumber = leaf->GetEntryRef(position);
  return true;
}

bool TDataCursor::StandsOnRangeEdge(bool start, const uint8_t* key, int32_t length, bool& found) {
  const TPage* leaf = navigation_.LeafPage.get();
  const int32_t position = navigation_.LeafPosition;
  if (leaf == nullptr || length != activeIndex_.KeySize || length <= 0 || length != leaf->KeySize() ||
      navigation_.LeafIndex != activeIndex_.Number || position < 1 || position > leaf->GetKeyCount() ||
      navigation_.LeafStamp == 0 || navigation_.LeafStamp != OpenedTable().IndexFile().ContentStamp()) {
    return false;
  }
  // The neighbour that proves the edge must lie on the same leaf; past the leaf's own edge only a
  // descent can tell.
  const int32_t neighbour = start ? position - 1 : position + 1;
  if (neighbour < 1 || neighbour > leaf->GetKeyCount()) return false;
  const auto compare = SoughtKeyComparison(*this, key, length);
  const int here = compare(leaf->GetEntryKey(position), key);
  const int next = compare(leaf->GetEntryKey(neighbour), key);
  if (start ? (here < 0 || next >= 0) : (here > 0 || next <= 0)) return false;
  found = here == 0;
  navigation_.PhysicalRecordNumber = leaf->GetEntryRef(position);
  return true;
}

namespace {

// All of a position but the leaf copy itself (and what says whom the copy was emptied for).
void CopyPosition(const TCursorNavigation& from, TCursorNavigation& to) {
  to.RecordNumber = from.RecordNumber;
  to.LeafPosition = from.LeafPosition;
  to.LeafStamp = from.LeafStamp;
  to.LeafIndex = from.LeafIndex;
  to.Depth = from.Depth;
  const auto levels = static_cast<size_t>(std::clamp(from.Depth, 0, kMaxTreeDepth));
  std::copy_n(from.PathPositions.begin(), levels, to.PathPositions.begin());
  std::copy_n(from.PathPages.begin(), levels, to.PathPages.begin());
  to.PhysicalRecordNumber = from.PhysicalRecordNumber;
}

// Two positions exchanged, their leaf copies by pointer and their paths only as deep as either goes.
void SwapPositions(TCursorNavigation& a, TCursorNavigation& b) noexcept {
  std::swap(a.RecordNumber, b.RecordNumber);
  std::swap(a.LeafPage, b.LeafPage);
  std::swap(a.LeafPosition, b.LeafPosition);
  std::swap(a.LeafStamp, b.LeafStamp);
  std::swap(a.LeafIndex, b.LeafIndex);
  std::swap(a.LeafEmptiedFor, b.LeafEmptiedFor);
  const auto levels = static_cast<size_t>(std::clamp(std::max(a.Depth, b.Depth), 0, kMaxTreeDepth));
  std::swap_ranges(a.PathPositions.begin(), a.PathPositions.begin() + levels, b.PathPositions.begin());
  std::swap_ranges(a.PathPages.begin(), a.PathPages.begin() + levels, b.PathPages.begin());
  std::swap(a.Depth, b.Depth);
  std::swap(a.PhysicalRecordNumber, b.PhysicalRecordNumber);
}

}  // namespace

void TDataCursor::CountRangeOfOneKey(int32_t& below, bool& equal) {
  below = 0;
  equal = false;
  TRangeStartMemo& memo = rangeStart_;
  memo.Index = 0xFF;
  // The descent writes the memo's position, not the cursor's. A copy handed over holds another leaf than
  // its stamp speaks for.
  if (!memo.Held) memo.Position.LeafStamp = 0;
  memo.Held = false;
  struct TSwapBack {
    TCursorNavigation& A;
    TCursorNavigation& B;
    ~TSwapBack() { SwapPositions(A, B); }
  };
  bool found = false;
  bool placed = false;
  {
    SwapPositions(navigation_, memo.Position);
    TSwapBack back{navigation_, memo.Position};
    placed = Descend(TDescent::RangeStart, range_.StartKey.data(), activeIndex_.KeySize, 0, found);
  }
  if (!placed) return;
  memo.Index = activeIndex_.Number;
  memo.Held = true;
  memo.Found = found;
  memo.Leaf = memo.Position.LeafPage->Number();
  equal = found;
  below = found ? memo.Position.RecordNumber - 1 : 0;
}

bool TDataCursor::TakeRangeStart(bool& found) {
  TRangeStartMemo& memo = rangeStart_;
  if (memo.Index != activeIndex_.Number) return false;
  TCursorNavigation& kept = memo.Position;
  const uint64_t stamp = OpenedTable().IndexFile().ContentStamp();
  if (kept.LeafStamp == 0 || kept.LeafStamp != stamp) {
    memo.Index = 0xFF;
    return false;
  }
  if (memo.Held) {
    // The copy goes to the cursor; the memo keeps the rest, to be taken again from the cursor's copy
    // while that is still the same leaf at the same stamp.
    SwapPositions(navigation_, kept);
    CopyPosition(navigation_, kept);
    memo.Held = false;
  } else {
    const TPage* leaf = navigation_.LeafPage.get();
    if (leaf == nullptr || navigation_.LeafIndex != memo.Index || navigation_.LeafStamp != stamp ||
        leaf->Number() != memo.Leaf || kept.LeafPosition < 1 || kept.LeafPosition > leaf->GetKeyCount()) {
      return false;
    }
    CopyPosition(kept, navigation_);
  }
  found = memo.Found;
  return true;
}

bool TDataCursor::StandOnInsertedEntry(const uint8_t* key, int32_t length) {
  TInsertedEntry& entry = insertedEntry_;
  if (!entry.Placed || entry.Index != activeIndex_.Number || length != activeIndex_.KeySize) return false;
  entry.Placed = false;
  TPinnedTreePage page(OpenedTable(), FetchTreePage(entry.Leaf));
  // Only the entry itself proves the place: anything else is left to a descent.
  if (!IsLeafType(page->GetPageType()) || entry.Position < 1 || entry.Position > page->GetKeyCount() ||
      page->GetEntryRef(entry.Position) != entry.Record ||
      CompareKeys(page->GetEntryKey(entry.Position), key, length) != 0) {
    return false;
  }
  entry.Path.PutBack(navigation_);
  StandOnLeaf(page, entry.Position, entry.KeysLeft);
  return true;
}

bool TDataCursor::Descend(TDescent how, const uint8_t* key, int32_t length, int32_t number, bool& found) {
  found = false;
  if (activeIndex_.Number >= kIndexSlotCount) return false;
  if ((how == TDescent::Nearest || how == TDescent::Exact) &&
      (StandsOnKey(key, length) || StandOnInsertedEntry(key, length))) {
    found = true;
    return true;
  }
  if ((how == TDescent::RangeStart || how == TDescent::RangeEnd) &&
      StandsOnRangeEdge(how == TDescent::RangeStart, key, length, found)) {
    return true;
  }
  TDataTable& table = OpenedTable();
  int32_t pageNumber = table.GetIndexRoot(activeIndex_.Number);
  if (pageNumber == 0) return false;
  const auto compare = SoughtKeyComparison(*this, key, std::max(length, 0));
  int64_t before = 0;
  int64_t total = -1;  // the keys below the page, as its parent counts them; unknown for the root
  for (int32_t depth = 1;; ++depth) {
    if (depth > kMaxTreeDepth) Raise(VASKOR_INDEXCORRUPT);
    TPinnedTreePage page(table, FetchTreePage(pageNumber));
    const uint8_t type = page->GetPageType();
    // A root of a lower level's type split, or became the root, in a process that died before the page
    // or the index took its new shape: with a next page its level goes on to the right.
    const bool lower = type == ptBranch || type == ptLeaf;
    // A child of the root took the root's type in a collapse that died before the header named it.
    const bool typeFits = depth <= 2 ? (type == ptRootBranch || type == ptRootLeaf || lower) : lower;
    const int32_t count = page->GetKeyCount();
    if (!typeFits || count == 0) Raise(VASKOR_INDEXCORRUPT);
    const bool leaf = IsLeafType(type);
    int32_t position = 1;
    // The next page when the key lies there: a split whose parent never learned of the new page.
    const auto goesRight = [&](bool past) {
      if (!past || page->GetNextPage() == 0) return false;
      TPinnedTreePage next(table, FetchTreePage(page->GetNextPage()));
      if (next->GetKeyCount() == 0 || compare(next->GetEntryKey(1), key) > 0) return false;
      before += page->GetTotalKeys();
      total = -1;
      pageNumber = page->GetNextPage();
      return true;
    };
    switch (how) {
      case TDescent::First:
        break;
      case TDescent::Last:
        if (page->GetNextPage() != 0) {
          before += page->GetTotalKeys();
          total = -1;
          pageNumber = page->GetNextPage();
          --depth;
          continue;
        }
        position = count;
        break;
      case TDescent::Number:
        if (leaf) {
          const int64_t relative = number - before;
          // Past the leaf's keys with a next page: a split its parent never named counted them here.
          if (relative > count && page->GetNextPage() != 0) {
            before += count;
            total = -1;
            pageNumber = page->GetNextPage();
            --depth;
            continue;
          }
          found = relative >= 1 && relative <= count;
          position = static_cast<int32_t>(std::clamp<int64_t>(relative, 1, count));
        } else {
          int64_t passed = before;
          while (position < count && passed + page->GetEntryCount(position) < number) {
            passed += page->GetEntryCount(position);
            ++position;
          }
        }
        break;
      default: {
        PrefetchSearch(*page.Get());
        const int32_t less = page->FindEntry(key, compare);
        const bool equal = less < count && compare(page->GetEntryKey(less + 1), key) == 0;
        if (leaf && (how == TDescent::Nearest || how == TDescent::RangeStart)) {
          position = std::min(less + 1, count);
        } else {
          position = std::max(less + (equal ? 1 : 0), 1);
        }
        if (goesRight(leaf ? less == count : position == count)) {
          --depth;
          continue;
        }
        if (leaf) found = equal;
        break;
      }
    }
    navigation_.Depth = depth;
    navigation_.PathPositions[static_cast<size_t>(depth - 1)] = position;
    if (leaf) {
      StandOnLeaf(page, position, before);
      return true;
    }
    before += total >= 0 ? page->GetKeysBefore(position, total) : page->GetKeysBefore(position);
    total = page->GetEntryCount(position);
    const int32_t child = page->GetEntryRef(position);
    if (depth < kMaxTreeDepth) navigation_.PathPages[static_cast<size_t>(depth)] = page->Number();
    pageNumber = child;
  }
}

bool TDataCursor::StepLeaf(bool forward) {
  TPage* leaf = navigation_.LeafPage.get();
  if (leaf == nullptr) return false;
  int32_t number = forward ? leaf->GetNextPage() : leaf->GetPrevPage();
  if (number == 0) return false;
  TPinnedTreePage neighbour(OpenedTable(), FetchTreePage(number));
  // Back links are written after the split page's next link: a page that a split died before linking
  // back to lies between the previous page and this one.
  // (A previous page whose next link is cleared became the root in a collapse that died half done.)
  for (int32_t guard = 0;
       !forward && neighbour->GetNextPage() != leaf->Number() && neighbour->GetNextPage() != 0; ++guard) {
    if (guard > OpenedTable().GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
    number = neighbour->GetNextPage();
    neighbour.Reset(FetchTreePage(number));
  }
  // A neighbour without keys is a tree changing under the walk.
  if (neighbour->GetKeyCount() == 0 || !IsLeafType(neighbour->GetPageType())) throw TTreeRestart{};
  CopyLeaf(neighbour);
  navigation_.LeafPosition = forward ? 1 : leaf->GetKeyCount();
  return true;
}

bool TDataCursor::NextLeaf() {
  return StepLeaf(true);
}

bool TDataCursor::PriorLeaf() {
  return StepLeaf(false);
}

bool TDataCursor::StepEntry(bool forward, bool inRange, bool filtered, bool& moved) {
  moved = false;
  TPage* leaf = navigation_.LeafPage.get();
  if (leaf == nullptr || leaf->GetKeyCount() == 0) return false;
  // A filter mostly passes over entries: each is its reference and one bit, read straight off the copied
  // leaf and the visible set.
  const bool physical = IsPhysicalOrder();
  const TDataBitmap& visible = filters_.Result;
  if (filtered && !inRange && !physical) {
    // The rest of the leaf in one pass: no bound to test, only the bits of the entries passed over.
    const int32_t count = leaf->GetKeyCount();
    const int32_t from = navigation_.LeafPosition;
    const int32_t bits = visible.Size();
    const int32_t position = leaf->FindEntryRef(from, forward, [&visible, bits](int32_t record) {
      return record >= 1 && record <= bits && visible.GetBit(record);
    });
    if (position != 0) {
      navigation_.LeafPosition = position;
      navigation_.RecordNumber += position - from;
      navigation_.PhysicalRecordNumber = leaf->GetEntryRef(position);
      moved = true;
      PrefetchAhead(forward);
      return true;
    }
    if (from >= 1 && from <= count) {
      const int32_t edge = forward ? count : 1;
      moved = moved || edge != from;
      navigation_.LeafPosition = edge;
      navigation_.RecordNumber += edge - from;
      navigation_.PhysicalRecordNumber = leaf->GetEntryRef(edge);
    }
  }
  for (;;) {
    if (forward) {
      if (navigation_.LeafPosition < leaf->GetKeyCount()) {
        ++navigation_.LeafPosition;
      } else if (!NextLeaf()) {
        return false;
      }
      ++navigation_.RecordNumber;
    } else {
      if (navigation_.LeafPosition > 1) {
        --navigation_.LeafPosition;
      } else if (!PriorLeaf()) {
        return false;
      }
      --navigation_.RecordNumber;
    }
    moved = true;
    leaf = navigation_.LeafPage.get();
    const int32_t position = navigation_.LeafPosition;
    const int32_t record = physical ? navigation_.PhysicalRecordNumber
                           : position >= 1 && position <= leaf->GetKeyCount() ? leaf->GetEntryRef(position)
                                                                              : 0;
    navigation_.PhysicalRecordNumber = record;
    if (inRange && (forward ? EntryBeyondEnd() : EntryBeforeStart())) return false;
    // Only a step that is taken asks for what lies ahead: the entries a filter passes over are never
    // read.
    if (!filtered || (record >= 1 && record <= visible.Size() && visible.GetBit(record))) {
      PrefetchAhead(forward);
      return true;
    }
  }
}

void TDataCursor::PrefetchAhead(bool forward) const {
  // The records of an index order lie anywhere in the data file: each step would wait for memory twice,
  // for the record's cache slot and then for its buffer. Asking for the slot eight entries ahead and for
  // the buffer four ahead lets both arrive while the steps in between are served.
  constexpr int32_t kSlotAhead = 8;
  constexpr int32_t kBufferAhead = 4;
  // A cache this small stays near the processor: the hints would cost more than they save.
  constexpr int32_t kPrefetchFloor = 4096;
  const TPage* leaf = navigation_.LeafPage.get();
  if (leaf == nullptr || table_ == nullptr || IsPhysicalOrder()) return;
  if (table_->DataFile().CachedCount() < kPrefetchFloor) return;
  const int32_t count = leaf->GetKeyCount();
  const int32_t position = navigation_.LeafPosition;
  const int32_t slotAt = forward ? position + kSlotAhead : position - kSlotAhead;
  const int32_t bufferAt = forward ? position + kBufferAhead : position - kBufferAhead;
  const TDataFile& data = table_->DataFile();
  if (slotAt >= 1 && slotAt <= count) data.PrefetchSlot(leaf->GetEntryRef(slotAt));
  if (bufferAt >= 1 && bufferAt <= count) data.PrefetchUnit(leaf->GetEntryRef(bufferAt));
}

bool TDataCursor::StepMatching(bool forward, bool& moved) {
  return StepEntry(forward, range_.Active, filters_.Active, moved);
}

void TDataCursor::SettleAtEdge(bool forward, bool moved) {
  // Standing on a visible entry that had no neighbour: stay. Having passed onto an entry outside the
  // view: step back onto the last visible one, if any is left.
  const bool stepBack = filters_.Active ? (moved || !EntryVisible()) : moved;
  if (stepBack) {
    bool back = false;
    if (!StepMatching(!forward, back)) {
      ClearPosition();
      return;
    }
  }
  if (forward) {
    eof_ = true;
  } else {
    bof_ = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Positioning steps

void TDataCursor::EmptyLeafCopy() {
  if (!navigation_.LeafPage || navigation_.LeafEmptiedFor == activeIndex_.Number) return;
  navigation_.LeafPage->Clear(activeIndex_.Number);
  navigation_.LeafEmptiedFor = activeIndex_.Number;
}

void TDataCursor::ClearPosition() {
  // The range bounds and the filtered count describe the view, not the position: they stay as they
  // were last computed (an empty view has them 0 already).
  navigation_.RecordNumber = 0;
  bof_ = true;
  eof_ = true;
  EmptyLeafCopy();
  navigation_.LeafPosition = 0;
  navigation_.PhysicalRecordNumber = 0;
  filters_.KeyListPosition = 0;
}

void TDataCursor::MoveToEdgeOnce(bool first) {
  bool found = false;
  bool moved = false;
  if (range_.Active) {
    const TDescent how = first ? TDescent::RangeStart : TDescent::RangeEnd;
    const uint8_t* bound = first ? range_.StartKey.data() : range_.EndKey.data();
    if (!(first && TakeRangeStart(found)) && !Descend(how, bound, activeIndex_.KeySize, 0, found)) {
      ClearPosition();
      return;
    }
    // The leaf's entries all lie outside the bound: the range begins on the neighbour leaf, if anywhere.
    const bool outsideNear = first ? EntryBeforeStart() : EntryBeyondEnd();
    if (outsideNear && !StepEntry(first, false, false, moved)) {
      ClearPosition();
      return;
    }
    const bool outsideFar = first ? EntryBeyondEnd() : EntryBeforeStart();
    if (outsideFar || (filters_.Active && !EntryVisible() && !StepMatching(first, moved))) {
      ClearPosition();
      return;
    }
  } else {
    if (!Descend(first ? TDescent::First : TDescent::Last, nullptr, 0, 0, found) ||
        (filters_.Active && !EntryVisible() && !StepMatching(first, moved))) {
      ClearPosition();
      return;
    }
  }
  bof_ = false;
  eof_ = false;
}

// ---------------------------------------------------------------------------------------------
// The sorted key list of the filtered records

bool TDataCursor::UsesKeyList() const {
  return filters_.Filtering && !IsPhysicalOrder() && !filters_.KeyList.empty() &&
         filters_.KeyListIndex == activeIndex_.Number;
}

bool TDataCursor::SeekListEntry(int32_t position) {
  filters_.KeyListPosition = position;
  const std::vector<uint8_t>& entry = filters_.KeyList[static_cast<size_t>(position)];
  TKeyBuffer key{};
  std::memcpy(key.data(), entry.data(), std::min<size_t>(entry.size(), key.size()));
  // An entry the tree no longer holds: the list is stale.
  if (!SeekKeyCounting(key.data())) {
    ClearPosition();
    return false;
  }
  return true;
}

bool TDataCursor::SeekListEntryOnLeaf(int32_t position) {
  const TPage* leaf = navigation_.LeafPage.get();
  const int32_t at = navigation_.LeafPosition;
  if (leaf == nullptr || navigation_.LeafStamp == 0 ||
      navigation_.LeafStamp != OpenedTable().IndexFile().ContentStamp() || at < 1 ||
      at > leaf->GetKeyCount() || position < 0 || static_cast<size_t>(position) >= filters_.KeyList.size()) {
    return false;
  }
  const std::vector<uint8_t>& entry = filters_.KeyList[static_cast<size_t>(position)];
  const int32_t size = activeIndex_.KeySize;
  if (entry.size() < static_cast<size_t>(size)) return false;
  // The list runs in index order: a later entry lies after the current one, an earlier one before it.
  const bool forward = position >= filters_.KeyListPosition;
  int64_t firstNumber = int64_t{navigation_.RecordNumber} - (at - 1);  // that of the leaf's first entry
  int32_t low = forward ? at : 1;
  int32_t high = forward ? leaf->GetKeyCount() : at;
  if (forward ? CompareKeys(leaf->GetEntryKey(high), entry.data(), size) < 0
              : CompareKeys(leaf->GetEntryKey(low), entry.data(), size) > 0) {
    // Keys of a filter lie scattered over the index: the next one is mostly on the neighbouring leaf,
    // one page away where a descent reads a page per level.
    const int32_t count = leaf->GetKeyCount();
    try {
      if (!StepLeaf(forward)) return false;
    } catch (const TTreeRestart&) {
      return false;
    }
    leaf = navigation_.LeafPage.get();
    firstNumber += forward ? count : -int64_t{leaf->GetKeyCount()};
    low = 1;
    high = leaf->GetKeyCount();
  }
  if (CompareKeys(leaf->GetEntryKey(high), entry.data(), size) < 0 ||
      CompareKeys(leaf->GetEntryKey(low), entry.data(), size) > 0) {
    return false;
  }
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (CompareKeys(leaf->GetEntryKey(middle), entry.data(), size) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (CompareKeys(leaf->GetEntryKey(low), entry.data(), size) != 0) return false;
  filters_.KeyListPosition = position;
  navigation_.RecordNumber = static_cast<int32_t>(firstNumber + low - 1);
  navigation_.LeafPosition = low;
  navigation_.PhysicalRecordNumber = leaf->GetEntryRef(low);
  bof_ = false;
  eof_ = false;
  return true;
}

bool TDataCursor::SeekInKeyList(const uint8_t* key) {
  const auto& list = filters_.KeyList;
  const int32_t size = activeIndex_.KeySize;
  const auto at = std::lower_bound(
      list.begin(), list.end(), key,
      [this, size](const auto& entry, const uint8_t* k) { return CompareKeys(entry.data(), k, size) < 0; });
  const auto position = static_cast<int32_t>(at - list.begin());
  if (at == list.end()) {
    if (SeekListEntry(position - 1)) eof_ = true;
    return false;
  }
  return SeekListEntry(position) && CompareKeys(at->data(), key, size) == 0;
}

void TDataCursor::SeekLogicalInKeyList(int32_t n) {
  // The list is in index order, so its logical numbers rise along it: the first entry at or after n.
  int32_t low = 0;
  int32_t high = static_cast<int32_t>(filters_.KeyList.size());
  while (low < high) {
    const int32_t middle = low + (high - low) / 2;
    if (!SeekListEntry(middle)) return;
    if (CompareIntegers(navigation_.RecordNumber - range_.Start + 1, n) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const bool beyond = low == static_cast<int32_t>(filters_.KeyList.size());
  if (!SeekListEntry(beyond ? low - 1 : low)) return;
  if (beyond) eof_ = true;
}

void TDataCursor::MoveToEdge(bool first) {
  if (IsPhysicalOrder()) {
    int32_t position = first ? 0 : filters_.Result.Size() + 1;
    if (GetRecordCount() == 0 ||
        !(first ? filters_.Result.FindNext(position) : filters_.Result.FindPrior(position))) {
      ClearPosition();
      return;
    }
    navigation_.RecordNumber = 0;
    navigation_.PhysicalRecordNumber = position;
    bof_ = false;
    eof_ = false;
    return;
  }
  if (activeIndex_.Number >= kIndexSlotCount) {
    ClearPosition();
    return;
  }
  if (UsesKeyList()) {
    SeekListEntry(first ? 0 : static_cast<int32_t>(filters_.KeyList.size()) - 1);
    return;
  }
  for (;;) {
    try {
      MoveToEdgeOnce(first);
      return;
    } catch (const TTreeRestart&) {
    }
  }
}

void TDataCursor::MoveFirst() {
  MoveToEdge(true);
}

void TDataCursor::MoveLast() {
  MoveToEdge(false);
}

void TDataCursor::MoveByOnce(int32_t n) {
  TPage* leaf = navigation_.LeafPage.get();
  if (leaf == nullptr || leaf->GetKeyCount() == 0 || navigation_.LeafPosition < 1) return;
  if (navigation_.LeafStamp == 0 || navigation_.LeafStamp != OpenedTable().IndexFile().ContentStamp()) {
    // The copy may be stale: the page itself is read again, and a page that lost its keys (or is no
    // leaf any more) means the tree changed under the cursor.
    TPinnedTreePage fresh(OpenedTable(), FetchTreePage(leaf->Number()));
    if (fresh->GetKeyCount() == 0 || !IsLeafType(fresh->GetPageType())) throw TTreeRestart{};
    CopyLeaf(fresh);
  }
  navigation_.LeafPosition = std::min<int32_t>(navigation_.LeafPosition, leaf->GetKeyCount());
  navigation_.PhysicalRecordNumber = EntryRecord();
  const bool forward = n > 0;
  // Counted in 64 bits: the lowest n has no negation in 32.
  const int64_t steps = forward ? int64_t{n} : -int64_t{n};
  for (int64_t step = 0; step < steps; ++step) {
    bool moved = false;
    if (!StepMatching(forward, moved)) {
      SettleAtEdge(forward, moved);
      return;
    }
    bof_ = false;
    eof_ = false;
  }
}

void TDataCursor::MoveBy(int32_t n) {
  if (IsPhysicalOrder()) {
    if (n == 0) return;
    const TDataBitmap& visible = filters_.Result;
    int32_t position = std::clamp(navigation_.PhysicalRecordNumber, 0, visible.Size() + 1);
    const bool forward = n > 0;
    const int32_t count = forward ? n : (n == INT32_MIN ? INT32_MAX : -n);
    if (forward ? visible.FindNextNth(position, count) : visible.FindPriorNth(position, count)) {
      navigation_.PhysicalRecordNumber = position;
      bof_ = false;
      eof_ = false;
      return;
    }
    // Past the end: onto the last (first) visible record with the flag.
    position = forward ? visible.Size() + 1 : 0;
    if (forward ? !visible.FindPrior(position) : !visible.FindNext(position)) {
      ClearPosition();
      return;
    }
    navigation_.PhysicalRecordNumber = position;
    if (forward) {
      eof_ = true;
    } else {
      bof_ = true;
    }
    return;
  }
  if (activeIndex_.Number >= kIndexSlotCount) return;
  if (UsesKeyList()) {
    const int64_t last = static_cast<int64_t>(filters_.KeyList.size()) - 1;
    const int64_t target = static_cast<int64_t>(filters_.KeyListPosition) + n;
    const auto position = static_cast<int32_t>(std::clamp<int64_t>(target, 0, last));
    // A step to a neighbouring entry mostly stays on the leaf.
    if (!SeekListEntryOnLeaf(position) && !SeekListEntry(position)) return;
    if (target > last) eof_ = true;
    if (target < 0) bof_ = true;
    return;
  }
  for (int attempt = 0;; ++attempt) {
    try {
      MoveByOnce(n);
      return;
    } catch (const TTreeRestart&) {
      // Back onto the current record's key in the changed tree, then the move once more.
      if (attempt > 0 && GetRecordCount() == 0) return;
      ResyncToCurrentRecord();
    }
  }
}

bool TDataCursor::SeekKeyOnce(const uint8_t* key, bool nearest) {
  const int32_t size = activeIndex_.KeySize;
  if (range_.Active) {
    if (CompareKeys(key, range_.StartKey.data(), size) < 0) {
      MoveToEdgeOnce(true);
      return false;
    }
    if (CompareKeys(key, range_.EndKey.data(), size) > 0) {
      MoveToEdgeOnce(false);
      return false;
    }
  }
  bool found = false;
  if (!Descend(nearest ? TDescent::Nearest : TDescent::Exact, key, size, 0, found)) {
    ClearPosition();
    return false;
  }
  if (found && filters_.Active && !EntryVisible()) found = false;
  bof_ = false;
  eof_ = false;
  if (found || !nearest) return found;
  // The entry reached lies below the key (the leaf held nothing greater), is hidden, or is beyond the
  // range end: the nearest visible entry is further on, or there is none and the cursor rests on the
  // last one with EOF.
  const uint8_t* entry = EntryKey();
  const bool below = entry != nullptr && CompareKeys(entry, key, size) < 0;
  const bool hidden = filters_.Active && !EntryVisible();
  if (EntryBeyondEnd()) {
    bool moved = false;
    if (!StepMatching(false, moved)) {
      ClearPosition();
      return false;
    }
    eof_ = true;
    return false;
  }
  if (below || hidden) {
    bool moved = false;
    if (!StepMatching(true, moved)) SettleAtEdge(true, moved);
  }
  return false;
}

bool TDataCursor::SeekKey(const uint8_t* key, bool nearest, bool keepFlags) {
  if (activeIndex_.Number >= kIndexSlotCount || GetRecordCount() == 0) {
    ClearPosition();
    return false;
  }
  const bool wasBof = bof_;
  const bool wasEof = eof_;
  bool found = false;
  if (UsesKeyList()) {
    found = SeekInKeyList(key);
  } else {
    for (;;) {
      try {
        found = SeekKeyOnce(key, nearest);
        break;
      } catch (const TTreeRestart&) {
      }
    }
  }
  if (!keepFlags || (bof_ && eof_)) return found;
  // The flags survive only while the record found is still the first (last). A cursor that stood in
  // an empty view stands before the first record again.
  if (wasBof) {
    MoveBy(-1);
    if (!bof_) MoveBy(1);
  } else {
    bof_ = false;
  }
  if (wasEof && !wasBof) {
    MoveBy(1);
    if (!eof_) MoveBy(-1);
  } else if (!wasEof || wasBof) {
    eof_ = false;
  }
  return found;
}

bool TDataCursor::SeekKeyCounting(const uint8_t* key) {
  for (;;) {
    try {
      bool found = false;
      if (!Descend(TDescent::Exact, key, activeIndex_.KeySize, 0, found) || !found) return false;
      bof_ = false;
      eof_ = false;
      return true;
    } catch (const TTreeRestart&) {
    }
  }
}

void TDataCursor::SeekLogicalOnce(int32_t n) {
  MoveToEdgeOnce(true);
  if (bof_ && eof_) return;
  if (n < navigation_.RecordNumber - range_.Start + 1) {
    bof_ = true;
    eof_ = false;
    return;
  }
  MoveToEdgeOnce(false);
  if (bof_ && eof_) return;
  if (n > navigation_.RecordNumber - range_.Start + 1) {
    eof_ = true;
    bof_ = false;
    return;
  }
  bool found = false;
  if (!Descend(TDescent::Number, nullptr, 0, n + range_.Start - 1, found)) {
    ClearPosition();
    return;
  }
  bof_ = false;
  eof_ = false;
  if (found && (!filters_.Active || EntryVisible())) return;
  bool moved = false;
  if (!StepMatching(true, moved)) SettleAtEdge(true, moved);
}

void TDataCursor::SeekLogicalRecord(int32_t n) {
  if (IsPhysicalOrder()) {
    int32_t position = 0;
    navigation_.RecordNumber = 0;
    if (n >= 1 && filters_.Result.FindNextNth(position, n)) {
      navigation_.PhysicalRecordNumber = position;
      bof_ = false;
      eof_ = false;
      return;
    }
    if (n < 1) {
      MoveFirst();
      if (!eof_) bof_ = true;
    } else {
      MoveLast();
      if (!bof_) eof_ = true;
    }
    return;
  }
  if (activeIndex_.Number >= kIndexSlotCount || GetRecordCount() == 0) {
    ClearPosition();
    return;
  }
  if (UsesKeyList()) {
    SeekLogicalInKeyList(n);
    return;
  }
  for (;;) {
    try {
      SeekLogicalOnce(n);
      return;
    } catch (const TTreeRestart&) {
    }
  }
}

void TDataCursor::SeekPhysicalRecord(int32_t n) {
  if (n == 0) return;
  bof_ = false;
  eof_ = false;
  navigation_.RecordNumber = 0;
  navigation_.PhysicalRecordNumber = std::clamp(n, 1, std::max(GetLastRecordNumber(), 1));
  SyncPhysicalPosition();
}

void TDataCursor::SyncPhysicalPosition() {
  const TDataBitmap& visible = filters_.Result;
  if (GetRecordCount() == 0) {
    ClearPosition();
    return;
  }
  const int32_t current = std::clamp(navigation_.PhysicalRecordNumber, 1, visible.Size() + 1);
  int32_t position = current - 1;
  if (visible.FindNext(position)) {
    navigation_.PhysicalRecordNumber = position;
    return;
  }
  position = current;
  if (visible.FindPrior(position)) {
    navigation_.PhysicalRecordNumber = position;
    return;
  }
  ClearPosition();
}

void TDataCursor::ResyncToCurrentRecord() {
  if (activeIndex_.Number >= kIndexSlotCount || GetRecordCount() == 0) {
    ClearPosition();
    return;
  }
  TKeyBuffer key;  // BuildKey fills the key's own bytes, the only ones compared
  BuildKey(currentRecord_->Data(), key.data());
  SeekKey(key.data(), true, true);
}

void TDataCursor::Reposition() {
  if (table_ == nullptr || IsRemote()) return;
  if (IsPhysicalOrder()) {
    navigation_.RecordNumber = 0;
    SyncPhysicalPosition();
  } else {
    ResyncToCurrentRecord();
  }
  LoadCurrentRecord(0);
  SkipRejected(0);
}

// ---------------------------------------------------------------------------------------------
// The current record

void TDataCursor::LoadCurrentRecord(int direction) {
  const int32_t number = EntryRecord();
  navigation_.PhysicalRecordNumber = number;
  if (number == 0) {
    currentRecord_->Clear(0);
  } else {
    TDataTable& table = OpenedTable();
    // An index entry naming a slot the data file does not have is a damaged index; fetching it would
    // append a record.
    if (number < 1 || number > table.GetPhysicalRecordCount()) Raise(VASKOR_INDEXCORRUPT);
    // A record the cache holds is taken at once: each way past the cache below would look it up first.
    if (TBuffer* cached = table.DataFile().FetchCached(number)) {
      auto* record = static_cast<TRecord*>(cached);
      // As GetRecord hands a record out.
      if (record->GetStatus() != kRecordFree) record->SetNextFreeNoDirty(number);
      TPinnedRecord pinned(table, record);
      std::memcpy(currentRecord_->Data(), record->Data(),
                  static_cast<size_t>(std::min(currentRecord_->PayloadSize(), record->PayloadSize())));
      currentRecord_->SetNumber(number);
      ComputeFields(currentRecord_->Data());
      return;
    }
    if (LoadScannedRecord(number)) {
      ComputeFields(currentRecord_->Data());
      return;
    }
    // The first fetch that finds the files changed leaves the read lock held: the second one succeeds.
    // A record wanted once is read past a full cache: a find's, or one a walk in index order reads
    // alone (its neighbours in the file are not the walk's next records).
    if (singleRecordLoad_ || (direction != kDirectionNone && !IsPhysicalOrder() &&
                              filters_.WalkBits == nullptr && CountConsecutiveRecords(2, direction) == 1)) {
      bool read = false;
      for (int attempt = 0; !table.DataFile().LoadPastCache(this, number, *currentRecord_, read); ++attempt) {
        if (attempt >= 1) Raise(VASKOR_READERR);
      }
      if (read) {
        currentRecord_->SetNumber(number);
        ComputeFields(currentRecord_->Data());
        return;
      }
    }
    if (direction == kDirectionForward && !IsPhysicalOrder() && filters_.WalkBits == nullptr &&
        !singleRecordLoad_ && LoadRunRecord(number)) {
      ComputeFields(currentRecord_->Data());
      return;
    }
    TRecord* record = nullptr;
    for (int attempt = 0; !GetRecord(number, direction != kDirectionNone, direction, record, true);
         ++attempt) {
      if (attempt >= 1) Raise(VASKOR_READERR);
    }
    TPinnedRecord pinned(table, record);
    std::memcpy(currentRecord_->Data(), record->Data(),
                static_cast<size_t>(std::min(currentRecord_->PayloadSize(), record->PayloadSize())));
    currentRecord_->SetNumber(number);
  }
  ComputeFields(currentRecord_->Data());
}

namespace {

// A record image of a scan run as a fetch hands it out: a record in use carries its own number. The
// status reads 0 in an image too short for its header, as TRecord's accessors read it.
bool ScannedRecordFree(const uint8_t* image, size_t size) {
  return size >= kRecordHeaderSize && image[kRecordStatusOffset] == kRecordFree;
}
void CopyScannedRecord(const uint8_t* image, size_t size, int32_t number, uint8_t* out, size_t width) {
  const size_t copied = std::min(width, size);
  std::memcpy(out, image, copied);
  if (size >= kRecordHeaderSize && !ScannedRecordFree(image, size) &&
      copied >= kRecordNextFreeOffset + sizeof(int32_t)) {
    PutInt32LE(out + kRecordNextFreeOffset, number);
  }
}

}  // namespace

bool TDataCursor::LoadScannedRecord(int32_t number) {
  if (scanRun_.Count == 0) return false;
  TDataFile& data = OpenedTable().DataFile();
  const uint8_t* image = data.ScanHeld(scanRun_, number);
  if (image == nullptr) return false;
  // As the walk does, while the cache has room: the fetch then finds the record there.
  if (TBuffer* kept = data.KeepScanned(scanRun_, number)) {
    data.Release(kept);
    return false;
  }
  CopyScannedRecord(image, static_cast<size_t>(scanRun_.UnitSize), number, currentRecord_->Data(),
                    static_cast<size_t>(currentRecord_->PayloadSize()));
  currentRecord_->SetNumber(number);
  return true;
}

bool TDataCursor::LoadRunRecord(int32_t number) {
  // A range read over a table larger than the cache would place each record it lacks and evict another
  // for it, the two chain and table updates costing more than the read; the run's copies serve the
  // walk's next records instead (LoadScannedRecord), and the cache keeps what it holds.
  constexpr int64_t kRunPastCacheBytes = 8 * 1024;
  TDataTable& table = OpenedTable();
  TDataFile& data = table.DataFile();
  if (data.IsEncrypted()) return false;
  const bool inRun = number >= scanRun_.First && number - scanRun_.First < scanRun_.Count;
  int64_t wanted = 0;
  if (!inRun) {
    // The run is counted only for a miss: most records of a walk are hits, and counting it costs a pass
    // over the leaf.
    if (CountConsecutiveRecords(2, kDirectionForward) < 2 || !data.WalksPastCache(number)) return false;
    const int64_t most = std::max<int64_t>(kRunPastCacheBytes / std::max(data.GetUnitSize(), 1), 2);
    wanted = CountConsecutiveRecords(static_cast<int32_t>(most), kDirectionForward);
  }
  const uint8_t* image = nullptr;
  TBuffer* cached = nullptr;
  for (int attempt = 0; !data.ScanUnit(this, scanRun_, number, image, cached, wanted); ++attempt) {
    if (attempt >= 1) Raise(VASKOR_READERR);
  }
  if (cached != nullptr) {
    auto* record = static_cast<TRecord*>(cached);
    // As GetRecord hands a record out.
    if (record->GetStatus() != kRecordFree) record->SetNextFreeNoDirty(number);
    TPinnedRecord pinned(table, record);
    std::memcpy(currentRecord_->Data(), record->Data(),
                static_cast<size_t>(std::min(currentRecord_->PayloadSize(), record->PayloadSize())));
  } else if (image != nullptr) {
    CopyScannedRecord(image, static_cast<size_t>(scanRun_.UnitSize), number, currentRecord_->Data(),
                      static_cast<size_t>(currentRecord_->PayloadSize()));
  } else {
    return false;
  }
  currentRecord_->SetNumber(number);
  return true;
}

void TDataCursor::LoadPhysicalRecord(int32_t n) {
  try {
    if (n >= 1 && n <= GetLastRecordNumber()) {
      const uint8_t order = activeIndex_.Number;
      navigation_.PhysicalRecordNumber = n;
      if (order == kPhysicalOrder) {
        LoadCurrentRecord(kDirectionForward);
      } else {
        // Streams read slots in physical order whatever the active index: fetch the slot itself.
        activeIndex_.Number = kPhysicalOrder;
        try {
          LoadCurrentRecord(kDirectionForward);
        } catch (...) {
          activeIndex_.Number = order;
          throw;
        }
        activeIndex_.Number = order;
      }
      bof_ = false;
      eof_ = false;
    } else {
      currentRecord_->Clear(0);
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

bool TDataCursor::CurrentRecordPasses() {
  if (GetRecordCount() == 0 || navigation_.PhysicalRecordNumber == 0) return false;
  const int32_t number = navigation_.PhysicalRecordNumber;
  TDataBitmap& visible = filters_.Result;
  if (currentRecord_->GetStatus() == kRecordFree) {
    if (filters_.Filtering && number <= visible.Size() && visible.GetBit(number)) {
      visible.ClearBit(number);
      range_.FilteredCount = std::max(range_.FilteredCount - 1, 0);
    }
    return false;
  }
  if (filters_.Active) return RecordPassesFilters(number, currentRecord_->Data());
  if (IsPhysicalOrder()) return number <= visible.Size() && visible.GetBit(number);
  if (range_.Active) {
    TKeyBuffer key;  // BuildKey fills the key's own bytes, all that is compared
    BuildKey(currentRecord_->Data(), key.data());
    const int32_t size = activeIndex_.KeySize;
    if (CompareKeys(key.data(), range_.StartKey.data(), size) < 0 ||
        CompareKeys(key.data(), range_.EndKey.data(), size) > 0) {
      return false;
    }
  }
  return !filters_.Active || (number <= visible.Size() && visible.GetBit(number));
}

void TDataCursor::DropRejectedFromKeyList(bool forward) {
  if (!UsesKeyList()) return;
  auto& list = filters_.KeyList;
  const auto position = static_cast<size_t>(filters_.KeyListPosition);
  const uint8_t* key = EntryKey();
  if (position >= list.size() || key == nullptr ||
      CompareKeys(list[position].data(), key, activeIndex_.KeySize) != 0) {
    return;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
  // The next entry moved into the dropped one's place: a forward step must land on it.
  if (forward) --filters_.KeyListPosition;
}

void TDataCursor::SkipRejected(int direction) {
  const bool forwardFirst = direction != kDirectionBackward;
  const int loadForward = direction == kDirectionNone ? kDirectionNone : kDirectionForward;
  const int loadBackward = direction == kDirectionNone ? kDirectionNone : kDirectionBackward;
  // One walk: true on a passing record; false once the edge of the direction is reached.
  const auto walk = [&](bool forward) {
    for (;;) {
      if (bof_ && eof_ && EntryRecord() == 0) return false;
      if (CurrentRecordPasses()) return true;
      if (forward ? eof_ : bof_) return false;
      DropRejectedFromKeyList(forward);
      MoveBy(forward ? 1 : -1);
      LoadCurrentRecord(forward ? loadForward : loadBackward);
    }
  };
  if (walk(forwardFirst)) return;
  if (walk(!forwardFirst)) {
    if (forwardFirst) {
      eof_ = true;
      bof_ = false;
    } else {
      bof_ = true;
      eof_ = false;
    }
    return;
  }
  bof_ = true;
  eof_ = true;
}

// ---------------------------------------------------------------------------------------------
// Range, filter state and changes

void TDataCursor::BuildLiveRecordBitmap() {
  TDataTable& table = OpenedTable();
  TDataBitmap& visible = filters_.Result;
  for (;;) {
    const int32_t last = table.GetPhysicalRecordCount();
    visible.SetSize(last);
    visible.SetAll();
    // The free slots are exactly those on the free-record chain; a walk longer than the slots, or a
    // link to a slot in use, is a damaged chain and ends the walk (such a slot is caught on landing).
    bool restart = false;
    int32_t number = table.GetFreeRecord();
    for (int32_t walked = 0; number >= 1 && number <= last && walked < last; ++walked) {
      TRecord* record = nullptr;
      if (!table.GetRecord(this, number, false, kDirectionNone, record)) {
        restart = true;
        break;
      }
      TPinnedRecord pinned(table, record);
      if (record->GetStatus() != kRecordFree || !visible.GetBit(number)) break;
      visible.ClearBit(number);
      number = record->GetNextFree();
    }
    if (restart) continue;
    range_.FilteredCount = visible.CountSet();
    return;
  }
}

void TDataCursor::RefreshRangeAndFilters() {
  if (table_ == nullptr || IsRemote()) return;
  ComputeRangeBounds();
  if (filters_.Active) {
    EvaluateAllFilters();
    CombineFilterBitmaps();
    BuildFilterKeyList();
  } else if (IsPhysicalOrder()) {
    BuildLiveRecordBitmap();
  }
}

void TDataCursor::RefreshAfterWrite(int32_t recordNumber, const uint8_t* newRecord,
                                    const uint8_t* oldRecord) {
  if (table_ == nullptr || IsRemote()) return;
  ComputeRangeBounds();
  if (filters_.Active) {
    RecordChangedForFilters(recordNumber, newRecord, oldRecord);
    return;
  }
  if (!IsPhysicalOrder() || recordNumber < 1) return;
  TDataBitmap& visible = filters_.Result;
  if (visible.Size() < recordNumber) visible.SetSize(std::max(recordNumber, GetLastRecordNumber()));
  if (!visible.GetBit(recordNumber)) {
    visible.SetBit(recordNumber);
    ++range_.FilteredCount;
  }
}

void TDataCursor::RefreshAfterDelete(int32_t recordNumber, const uint8_t* record) {
  if (table_ == nullptr || IsRemote()) return;
  ComputeRangeBounds();
  if (filters_.Active) {
    RecordDeletedForFilters(recordNumber, record);
    return;
  }
  if (!IsPhysicalOrder() || recordNumber < 1) return;
  TDataBitmap& visible = filters_.Result;
  if (recordNumber <= visible.Size() && visible.GetBit(recordNumber)) {
    visible.ClearBit(recordNumber);
    range_.FilteredCount = std::max(range_.FilteredCount - 1, 0);
  }
}

int32_t TDataCursor::PhysicalRank() const {
  const TDataBitmap& visible = filters_.Result;
  const int32_t number = navigation_.PhysicalRecordNumber;
  if (number < 1 || number > visible.Size() || !visible.GetBit(number)) return 0;
  int32_t position = number + 1;
  int32_t passed = 0;
  visible.FindPriorNth(position, INT32_MAX, passed);
  return passed;
}

// ---------------------------------------------------------------------------------------------
// Read-ahead

int32_t TDataCursor::CountReadAheadPhysical(int32_t maximum, int direction) const {
  const TDataBitmap& visible = filters_.Result;
  const bool forward = direction != kDirectionBackward;
  const int32_t bridge = maximum / 4 + 2;
  int32_t count = 1;
  int32_t gap = 0;
  for (int32_t number = navigation_.PhysicalRecordNumber + (forward ? 1 : -1);
       count < maximum && number >= 1 && number <= visible.Size(); number += forward ? 1 : -1) {
    if (visible.GetBit(number)) {
      ++count;
      gap = 0;
    } else if (++gap > bridge) {
      break;
    }
  }
  return count;
}

int32_t TDataCursor::CountConsecutiveRecords(int32_t maximum, int direction) const {
  const TPage* leaf = navigation_.LeafPage.get();
  int32_t position = navigation_.LeafPosition;
  if (leaf == nullptr || position < 1 || position > leaf->GetKeyCount()) return 1;
  const int32_t step = direction == kDirectionBackward ? -1 : 1;
  int32_t record = leaf->GetEntryRef(position);
  int32_t count = 1;
  for (position += step; count < maximum && position >= 1 && position <= leaf->GetKeyCount();
       position += step) {
    if (leaf->GetEntryRef(position) != record + step) break;
    record += step;
    ++count;
  }
  return count;
}

int32_t TDataCursor::CountReadAheadRecords(int32_t maximum, int direction) {
  ++readAheadCalls_;
  int32_t count = 1;
  if (filters_.WalkBits != nullptr) {
    count = CountFilterWalkAhead(maximum);
  } else if (!singleRecordLoad_) {
    count = std::max(IsPhysicalOrder() ? CountReadAheadPhysical(maximum, direction)
                                       : CountConsecutiveRecords(maximum, direction),
                     1);
  }
  readAheadRecords_ += count;
  return count;
}

void TDataCursor::AttachReadAhead(TDataTable& table) {
  table.SetReadAheadCount([](TDataCursor* cursor, int32_t maximum, int direction) {
    return cursor->CountReadAheadRecords(maximum, direction);
  });
}

// ---------------------------------------------------------------------------------------------
// Public operations

void TDataCursor::RaiseError(uint16_t code, const std::string& text) const {
  if (code == 0) return;
  Raise(code, {.Message = text});
}

bool TDataCursor::IsInTransaction() const {
  return table_ != nullptr && table_->InTransaction();
}

// The cursor lands on the record at the edge and steps off it, which leaves the flags a read from that
// edge expects.
void TDataCursor::SetToEdge(bool begin) {
  OpenedTable();
  if (IsRemote()) {
    // A round trip saved on every executed query: the read that follows carries the same position.
    if (begin && remote_.FreshResult) return;
    if (!begin) {
      SimpleRemoteRequest(REQUEST_SETTOEND, {}, [this] { ReadCursorState(); });
      return;
    }
    // Its reply need not be waited for: the next request writes the position the server then stands on
    // (before the first record, whatever key comes with BOF), which a server that keeps its own
    // position reads the same.
    if (RemoteRequestOwingState(REQUEST_SETTOBEGIN, {}, [this] { ReadCursorState(); })) StandBeforeFirst();
    return;
  }
  if (begin && beginMark_.Table != nullptr && CurrentBeginMark() == beginMark_) return;
  beginMark_ = {};
  const int inward = begin ? kDirectionForward : kDirectionBackward;
  const int outward = begin ? kDirectionBackward : kDirectionForward;
  BeginRead();
  try {
    MoveToEdge(begin);
    LoadCurrentRecord(inward);
    SkipRejected(inward);
    // The step off the edge mostly ends on the record just loaded, which passed already: while the data
    // file's content stands still and no filter or computed field asks again, loading it anew finds the
    // same bytes.
    const int32_t loaded = EntryRecord();
    const uint64_t stamp = OpenedTable().DataFile().ContentStamp();
    MoveBy(begin ? -1 : 1);
    if (loaded == 0 || filters_.Active || hasComputedFields_ || EntryRecord() != loaded ||
        currentRecord_->Number() != loaded || OpenedTable().DataFile().ContentStamp() != stamp) {
      LoadCurrentRecord(outward);
      SkipRejected(outward);
    } else {
      navigation_.PhysicalRecordNumber = loaded;
    }
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  if (begin) beginMark_ = CurrentBeginMark();
}

TDataCursor::TBeginMark TDataCursor::CurrentBeginMark() {
  TBeginMark mark;
  if (table_ == nullptr || !(exclusive_ || lockFree_) || hasComputedFields_ || filters_.Filtering ||
      filters_.Active || !filters_.List.empty() || navigation_.Depth < 0 ||
      navigation_.Depth > TBeginMark::kMaxDepth) {
    return mark;
  }
  mark.Table = table_;
  mark.DataStamp = table_->DataFile().ContentStamp();
  mark.IndexStamp = table_->IndexFile().ContentStamp();
  mark.TableRecords = table_->GetRecordCount();
  mark.Index = activeIndex_.Number;
  mark.RangeStart = range_.Start;
  mark.RangeEnd = range_.End;
  mark.RecordNumber = navigation_.RecordNumber;
  mark.LeafPosition = navigation_.LeafPosition;
  mark.LeafStamp = navigation_.LeafStamp;
  mark.LeafIndex = navigation_.LeafIndex;
  mark.Depth = navigation_.Depth;
  for (size_t level = 0; level < static_cast<size_t>(navigation_.Depth); ++level) {
    mark.PathPositions[level] = navigation_.PathPositions[level];
    mark.PathPages[level] = navigation_.PathPages[level];
  }
  mark.PhysicalRecordNumber = navigation_.PhysicalRecordNumber;
  mark.Bof = bof_;
  mark.Eof = eof_;
  return mark;
}

bool TDataCursor::StandsWhereBeginLeft() {
  return beginMark_.Table != nullptr && bof_ && !eof_ && !IsPhysicalOrder() &&
         CurrentBeginMark() == beginMark_;
}

void TDataCursor::SetToBegin() {
  SetToEdge(true);
}

void TDataCursor::SetToEnd() {
  SetToEdge(false);
}

bool TDataCursor::SetToRecNo(int32_t n) {
  OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_SETTORECNO, [this, n] { Request().WriteInt32(n); }, [this] { ReadCursorState(); });
    // The server lands on the nearest record it has: only the number asked for is success.
    return GetRecordNumber() == n;
  }
  bool reached = false;
  BeginRead();
  try {
    SeekLogicalRecord(n);
    LoadCurrentRecord(kDirectionForward);
    SkipRejected(kDirectionForward);
    reached = !(bof_ && eof_) && GetRecordNumber() == n;
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return reached;
}

// Items: handle, position, the remote read-ahead count. Reply, per record read: int16 result, the state
// block, the record. The whole reply is kept, and later reads of the same kind take their entry from it
// until it is used up or another request went out in between.
int32_t TDataCursor::RemoteReadRecord(uint16_t code, uint8_t* record) {
  if (NeedsRequest(code)) {
    TRemoteCall call(GetSession());
    CheckConnected();
    SetRequestCode(code);
    BeginRequest();
    WriteHandle();
    WritePosition();
    Request().WriteInt32(std::max(readAheadCount_, 1));
    FinishRequest();
    SendAndReceive();
    CheckReply();
    KeepReply();
  }
  const int16_t result = remote_.ReadAhead->ReadInt16();
  ReadBufferedCursorState();
  if (result != VASKOR_NONE || record == nullptr) {
    SkipBufferedItem();
    if (record != nullptr) std::memset(record, 0, recordSize_);
    return result;
  }
  const size_t length = ReadBufferedItem(record, recordSize_);
  std::memset(record + length, 0, recordSize_ - length);
  ComputeFields(record);
  return result;
}

// A read that reached no record leaves the caller's buffer zeroed.
void TDataCursor::CopyReadResult(int32_t result, uint8_t* record) {
  if (record == nullptr) return;
  if (result == VASKOR_NONE) {
    CopyCurrentRecord(record);
  } else {
    std::memset(record, 0, recordSize_);
  }
}

// The record a forward move reached, past those the filters reject; `standing` is where the read began,
// for the read-ahead's count of steps in a row.
int32_t TDataCursor::LoadForward(int32_t standing) {
  LoadCurrentRecord(kDirectionForward);
  SkipRejected(kDirectionForward);
  const int32_t result = eof_ ? VASKOR_EOF : VASKOR_NONE;
  PrefetchAfterStep(kDirectionForward, standing);
  return result;
}

int32_t TDataCursor::GetNextRecord(uint8_t* record) {
  OpenedTable();
  if (IsRemote()) return RemoteReadRecord(REQUEST_GETNEXTRECORD, record);
  int32_t result = VASKOR_NONE;
  // Where the cursor stands before the change check, which may move it off a record that went away.
  const int32_t standing = navigation_.PhysicalRecordNumber;
  const uint8_t* standingEntry = EntryKey();
  const bool hasStandingKey = standingEntry != nullptr;
  TKeyBuffer standingKey;
  if (hasStandingKey) std::memcpy(standingKey.data(), standingEntry, activeIndex_.KeySize);
  BeginRead();
  try {
    // Moved on to the record after the one that went away, the cursor already stands on the next
    // record; stepping again would skip it.
    const uint8_t* entry = EntryKey();
    const bool movedOn =
        !eof_ && standing != 0 && navigation_.PhysicalRecordNumber != standing &&
        (IsPhysicalOrder() ? navigation_.PhysicalRecordNumber > standing
                           : hasStandingKey && entry != nullptr &&
                                 CompareKeys(entry, standingKey.data(), activeIndex_.KeySize) > 0);
    if (bof_) {
      // Where SetToBegin left it, nothing moved since, the cursor stands on the first visible record.
      if (StandsWhereBeginLeft()) {
        bof_ = false;
      } else {
        MoveFirst();
      }
    } else if (!movedOn) {
      MoveBy(1);
    }
    result = LoadForward(standing);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  CopyReadResult(result, record);
  return result;
}

int32_t TDataCursor::GetFirstRecord(uint8_t* record) {
  OpenedTable();
  if (IsRemote()) {
    SetToBegin();
    return GetNextRecord(record);
  }
  beginMark_ = {};
  int32_t result = VASKOR_NONE;
  BeginRead();
  try {
    MoveFirst();
    // Where SetToBegin would have left the cursor, for the read-ahead's count of steps in a row.
    result = LoadForward(navigation_.PhysicalRecordNumber);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  CopyReadResult(result, record);
  return result;
}

int32_t TDataCursor::GetNextRecords(uint8_t* records, int32_t count, int32_t& filled, size_t leading) {
  filled = 0;
  while (filled < count) {
    // The first record, and the next after a walk that stopped, by the single read, which settles a
    // cursor that a change of the table moved.
    const int32_t result = GetNextRecord(records + static_cast<size_t>(filled) * recordSize_);
    if (result != VASKOR_NONE) return filled > 0 ? VASKOR_NONE : result;
    ++filled;
    WalkPhysicalRecords(records, count, filled, leading);
  }
  return VASKOR_NONE;
}

void TDataCursor::WalkPhysicalRecords(uint8_t* records, int32_t count, int32_t& filled, size_t leading) {
  if (filled >= count || IsRemote() || !IsPhysicalOrder() || hasComputedFields_ || bof_ || eof_) return;
  // Active filters leave the walk the records that each of them passed while the files stayed as they
  // were, which a single read would take on the bit alone; at any other record the single reads go on.
  const bool filtered = filters_.Active;
  const auto passedUnchanged = [this](int32_t number) {
    return std::all_of(filters_.List.begin(), filters_.List.end(),
                       [number](const auto& f) { return !f->Active() || f->PassedUnchanged(number); });
  };
  const int32_t standing = navigation_.PhysicalRecordNumber;
  BeginRead();
  try {
    // A change the bracket found may have moved the cursor: the single reads take over.
    if (navigation_.PhysicalRecordNumber != standing || bof_ || eof_ || standing < 1) {
      EndRead();
      return;
    }
    TDataTable& table = OpenedTable();
    TDataFile& data = table.DataFile();
    // Records the cache does not hold come from the scan run, read in large runs and placed only into room
    // the cache has, so that a walk over a table larger than the cache leaves the cached working set in
    // place. An encrypted table's images are deciphered only as the cache loads them.
    const bool runs = !data.IsEncrypted();
    TDataBitmap& visible = filters_.Result;
    const size_t stride = recordSize_;
    const size_t width = leading > 0 ? std::clamp<size_t>(leading, kRecordHeaderSize, stride) : stride;
    // Scouts that run ahead over the visible records: a long walk finds each record's cache slot and
    // buffer long out of the processor's caches, so both are asked for some records before they are read.
    constexpr int32_t kSlotAhead = 16;
    constexpr int32_t kBufferAhead = 8;
    // The buffer scout's finds wait in a ring for their reads, which take them without a lookup of their
    // own; the walk clears no bit ahead of itself, so the ring holds the next visible records in order.
    int32_t slotScout = standing;
    int32_t bufferScout = standing;
    std::array<TScoutedUnit, kBufferAhead> ahead;
    size_t front = 0;
    size_t held = 0;
    bool scouting = true;
    for (int32_t n = 0; n < kSlotAhead && visible.FindNext(slotScout); ++n) data.PrefetchSlot(slotScout);
    for (; held < kBufferAhead && visible.FindNext(bufferScout); ++held)
      ahead[held] = data.Scout(bufferScout);
    scouting = held == kBufferAhead;
    int32_t last = 0;
    bool ended = false;
    while (filled < count) {
      if (held == 0) {
        ended = true;
        break;
      }
      const TScoutedUnit scouted = ahead[front];
      const int32_t next = scouted.Number;
      if (scouting && visible.FindNext(bufferScout)) {
        ahead[front] = data.Scout(bufferScout);
      } else {
        scouting = false;
        --held;
      }
      front = (front + 1) % kBufferAhead;
      if (visible.FindNext(slotScout)) data.PrefetchSlot(slotScout);
      if (next > table.GetPhysicalRecordCount()) Raise(VASKOR_INDEXCORRUPT);
      if (filtered && !passedUnchanged(next)) break;
      const uint8_t* image = nullptr;
      TBuffer* cached = nullptr;
      for (int attempt = 0; runs && !data.ScanUnit(this, scanRun_, next, image, cached, 0, &scouted);
           ++attempt) {
        if (attempt >= 1) Raise(VASKOR_READERR);
      }
      if (image != nullptr && (cached = data.KeepScanned(scanRun_, next)) != nullptr) image = nullptr;
      TRecord* record = static_cast<TRecord*>(cached);
      if (record != nullptr) {
        // As GetRecord hands a record out.
        if (record->GetStatus() != kRecordFree) record->SetNextFreeNoDirty(next);
      } else if (image == nullptr) {
        for (int attempt = 0; !GetRecord(next, true, kDirectionForward, record, true); ++attempt) {
          if (attempt >= 1) Raise(VASKOR_READERR);
        }
      }
      TPinnedRecord pinned(table, record);
      const size_t size = image != nullptr ? static_cast<size_t>(scanRun_.UnitSize)
                                           : static_cast<size_t>(record->PayloadSize());
      if (image != nullptr ? ScannedRecordFree(image, size) : record->GetStatus() == kRecordFree) {
        // As a single read finds it: the slot leaves the visible records and the filters' sets.
        if (filters_.Filtering) {
          visible.ClearBit(next);
          range_.FilteredCount = std::max(range_.FilteredCount - 1, 0);
        }
        if (filtered) {
          for (auto& f : filters_.List) {
            if (f->Active()) f->ExcludeRecord(next);
          }
        }
        continue;
      }
      uint8_t* out = records + static_cast<size_t>(filled) * stride;
      if (image != nullptr) {
        CopyScannedRecord(image, size, next, out, width);
      } else {
        std::memcpy(out, record->Data(), std::min(width, size));
      }
      if (size < width) std::memset(out + size, 0, width - size);
      ++filled;
      last = next;
    }
    if (last != 0) {
      // The cursor stands on the last record handed out, as after as many single reads.
      navigation_.PhysicalRecordNumber = last;
      LoadCurrentRecord(kDirectionNone);
    }
    // The walk is through: the run's memory goes with it.
    if (ended) scanRun_ = TScanRun();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

int32_t TDataCursor::GetPriorRecord(uint8_t* record) {
  OpenedTable();
  if (IsRemote()) return RemoteReadRecord(REQUEST_GETPRIORRECORD, record);
  int32_t result = VASKOR_NONE;
  const int32_t standing = navigation_.PhysicalRecordNumber;
  BeginRead();
  try {
    if (eof_) {
      MoveLast();
    } else {
      MoveBy(-1);
    }
    LoadCurrentRecord(kDirectionBackward);
    SkipRejected(kDirectionBackward);
    if (bof_) result = VASKOR_BOF;
    PrefetchAfterStep(kDirectionBackward, standing);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  CopyReadResult(result, record);
  return result;
}

}  // namespace vaskor
