// The B+tree of the active index: inserting and deleting keys with page splits, merges and
// redistribution, logical record numbers through the subtree key counts, and page allocation on the
// index file's free chain. Invariant: after every insert and delete each branch entry holds the first key
// of its child and (with key statistics) the number of keys below it, and every page is released.
// The pages an operation changes are queued for writing in an order in which a process that dies between
// two of them leaves every committed key reachable: a split writes, level by level from the leaves up,
// the new page, then the page it came from (whose next link leads on to the new one), then the next
// page's back link, and only then the parent that names the new page; a search that passes a page whose
// next page starts at or below its key goes on to the right, and a writer finishes such a split. Other
// changes write the pages that gain entries first, then the parents that lead to them, then the pages
// that lose entries, their neighbours' links and the pages freed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/indexes/treedescent.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/keys.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/indexfile.h"

namespace vaskor {

namespace {

bool IsRootType(uint8_t type) {
  return type == ptRootBranch || type == ptRootLeaf;
}

// Marks a change of keys on the index file for its lifetime (see TIndexFile::BeginKeyChange).
class TKeyChange {
 public:
  explicit TKeyChange(TIndexFile& file) : file_(file) { file_.BeginKeyChange(); }
  ~TKeyChange() { file_.EndKeyChange(); }
  TKeyChange(const TKeyChange&) = delete;
  TKeyChange& operator=(const TKeyChange&) = delete;

 private:
  TIndexFile& file_;
};

// A kept path is taken and put back as deep as it goes: the slots below its depth mean nothing, and an
// append keeps a path on every key.
void TakePathSlots(TTreePath& path, const TCursorNavigation& from) {
  path.Depth = from.Depth;
  const size_t slots = static_cast<size_t>(std::clamp<int32_t>(from.Depth, 0, kMaxTreeDepth));
  std::copy_n(from.PathPositions.begin(), slots, path.PathPositions.begin());
  std::copy_n(from.PathPages.begin(), slots, path.PathPages.begin());
}
void PutBackPathSlots(const TTreePath& path, TCursorNavigation& into) {
  into.Depth = path.Depth;
  const size_t slots = static_cast<size_t>(std::clamp<int32_t>(path.Depth, 0, kMaxTreeDepth));
  std::copy_n(path.PathPositions.begin(), slots, into.PathPositions.begin());
  std::copy_n(path.PathPages.begin(), slots, into.PathPages.begin());
}

}  // namespace

// The tree walks of one operation. The path stack of the cursor's navigation holds, for the page at depth
// d (the root is 1), the entry chosen in slot d - 1 of `PathPositions` and its parent's page number in
// slot d - 1 of `PathPages` (0 for the root).
class TIndexTree {
 public:
  explicit TIndexTree(TDataCursor& cursor)
      : cursor_(cursor),
        nav_(cursor.navigation_),
        table_(cursor.OpenedTable()),
        index_(cursor.activeIndex_.Number),
        bytewise_(cursor.BytewiseKeys()),
        stampBefore_(cursor.OpenedTable().IndexFile().ContentStamp()) {}
  TIndexTree(const TIndexTree&) = delete;
  TIndexTree& operator=(const TIndexTree&) = delete;
  ~TIndexTree() {
    ReleaseHeld();
    // Only once every page is back does the file show the stamp that the memos are to hold.
    if (done_) StampMemos();
  }

  // Where a changed page goes in the operation's writes (see the file's opening lines). Within the gaining
  // pages the deeper go first; the pages of a split after them, deeper levels first; within the losing
  // ones the shallower, and a page's neighbours before the page freed.
  enum TRole : int32_t {
    roleGains,
    roleLoses,
    roleNeighbour,
    roleFreed,
    roleSplitNew,
    roleSplitOld,
    roleSplitNext
  };
  void Order(const TPage* page, TRole role) { Order(page, role, nav_.Depth); }
  void Order(const TPage* page, TRole role, int32_t depth) {
    int32_t place = 0;
    if (role == roleGains) {
      place = kMaxTreeDepth - depth;
    } else if (role >= roleSplitNew) {
      place = kMaxTreeDepth + 3 * (kMaxTreeDepth - depth) + (role - roleSplitNew);
    } else {
      place = 8 * kMaxTreeDepth + (role - roleLoses) + 3 * depth;
    }
    for (TRank& known : ranks_) {
      if (known.Page == page->Number()) {
        known.Place = place;
        return;
      }
    }
    ranks_.push_back({page->Number(), place});
  }
  // Plain changes go between the gaining pages and the losing ones.
  int32_t PlaceOf(int32_t page) {
    for (const TRank& known : ranks_) {
      if (known.Page == page) return known.Place;
    }
    return 4 * kMaxTreeDepth;
  }

  // A page goes back to the cache at once unless this operation changed it: then it stays pinned until
  // the operation ends, so that the file queues it for writing in the order of `Order`.
  void Put(TPage* page) {
    if (!page->Dirty() && PlaceOf(page->Number()) == 4 * kMaxTreeDepth) {
      table_.ReleasePage(page);
      return;
    }
    // The first hold of a page decides its place among the plain changes, as its first release would.
    int32_t first = static_cast<int32_t>(held_.size());
    for (const THeld& held : held_) {
      if (held.Page == page) {
        first = held.First;
        break;
      }
    }
    held_.push_back({page, first, static_cast<int32_t>(held_.size()), 0});
  }
  void ReleaseHeld() {
    if (!ranks_.empty()) {
      for (THeld& held : held_) held.Place = PlaceOf(held.Page->Number());
      std::sort(held_.begin(), held_.end(), [](const THeld& a, const THeld& b) {
        if (a.Place != b.Place) return a.Place < b.Place;
        return a.First != b.First ? a.First < b.First : a.Sequence < b.Sequence;
      });
    }
    for (const THeld& held : held_) table_.ReleasePage(held.Page);
    held_.clear();
    ranks_.clear();
  }

  // A fetched page, released when the holder goes (failures included).
  class TPinned {
   public:
    TPinned(TIndexTree& tree, TPage* page) : tree_(tree), page_(page) {}
    TPinned(const TPinned&) = delete;
    TPinned& operator=(const TPinned&) = delete;
    ~TPinned() { Release(); }
    TPage* operator->() const { return page_; }
    TPage* get() const { return page_; }
    void Release() {
      if (page_ != nullptr) tree_.Put(page_);
      page_ = nullptr;
    }
    void Reset(TPage* page) {
      Release();
      page_ = page;
    }

   private:
    TIndexTree& tree_;
    TPage* page_;
  };

  [[noreturn]] void Corrupt() const { cursor_.Raise(VASKOR_INDEXCORRUPT); }

  // False when the files changed under the fetch (the caller starts again from the root).
  bool TryFetch(int32_t number, TPage*& page) {
    page = nullptr;
    if (number < 1 || number > table_.GetPageCount()) Corrupt();
    if (table_.GetPage(&cursor_, index_, number, page)) return true;
    reloaded_ = true;
    return false;
  }
  // Under the write lock nothing else changes the files: a failed fetch is only retried.
  TPage* Fetch(int32_t number) {
    TPage* page = nullptr;
    while (!TryFetch(number, page)) {
    }
    return page;
  }

  TPage* Allocate() {
    for (;;) {
      const int32_t head = table_.GetFreePage();
      if (head < 1 || head > table_.GetPageCount() + 1) Corrupt();
      TPage* page = nullptr;
      if (!table_.GetPage(&cursor_, index_, head, page)) {
        reloaded_ = true;
        continue;
      }
      if (head <= table_.GetPageCount() && page->GetKeyCount() != 0) {
        // A page taken from the chain and written by a process that died before the header: the rest of
        // the chain is lost with its link. Pages come from the file's end until a repair rebuilds it.
        table_.ReleasePage(page);
        table_.SetFreePage(0);
        continue;
      }
      const int32_t next = page->GetNextPage();
      if (next < 0 || next > table_.GetPageCount()) {
        table_.ReleasePage(page);
        Corrupt();
      }
      table_.SetFreePage(next);
      page->Clear(index_);
      page->SetDirty(true);
      return page;
    }
  }

  void Free(TPage* page) { Free(page, nav_.Depth); }
  void Free(TPage* page, int32_t depth) {
    Order(page, roleFreed, depth);
    freed_.push_back(page->Number());
    const int32_t head = table_.GetFreePage();
    page->SetKeyCount(0);
    page->ComputeCompressedSize();
    page->SetPrevPage(0);
    page->SetNextPage(head == table_.GetPageCount() + 1 ? 0 : head);
    page->SetDirty(true);
    table_.SetFreePage(page->Number());
  }

  int Compare(const uint8_t* left, const uint8_t* right) const {
    if (bytewise_) {
      const int result = std::memcmp(left, right, cursor_.activeIndex_.KeySize);
      return (result > 0) - (result < 0);
    }
    return cursor_.CompareKeys(left, right, cursor_.activeIndex_.KeySize);
  }

  // The last entry not greater than the key (1 when all are greater; 0 on a leaf when inserting);
  // `found_` tells whether it equals the key.
  int32_t FindPosition(const TPage& page, const uint8_t* key, bool insert) {
    if (page.GetKeyCount() == 0) Corrupt();
    PrefetchSearch(page);
    const int32_t before =
        page.FindEntry(key, [this](const uint8_t* a, const uint8_t* b) { return Compare(a, b); });
    const int32_t count = page.GetKeyCount();
    found_ = before < count && Compare(page.GetEntryKey(before + 1), key) == 0;
    pastLast_ = before == count;
    int32_t position = before < 1 ? 1 : before;
    if (found_) {
      position = before + 1;
    } else if (insert && !page.IsBranch()) {
      position = before;
    }
    // The path stays rightmost through the last entry of each branch, and on the leaf behind its last
    // key only.
    rightmost_ =
        rightmost_ && (page.IsBranch() ? position == count : before == count && page.GetNextPage() == 0);
    return position;
  }

  // Descends from the root to the leaf for the key, filling the path stack; null when the index is
  // empty, or when a fetch found the files changed (`restart_`). With `counting` the keys left of the
  // path are summed into `keysBefore_`, those of the leaves left of its leaf into `keysLeft_`. A page
  // whose next page starts at or below the key split without its parent learning of it: a writer
  // (`mend_`) finishes that split and descends again, a reader goes on to the right (`movedRight_`).
  TPage* Descend(const uint8_t* key, bool insert, bool counting) {
    for (;;) {
      bool again = false;
      TPage* page = DescendOnce(key, insert, counting, again);
      if (!again) return page;
    }
  }
  TPage* DescendOnce(const uint8_t* key, bool insert, bool counting, bool& again) {
    restart_ = false;
    placeChecked_ = false;
    keysBefore_ = 0;
    keysLeft_ = 0;
    const int32_t root = table_.GetIndexRoot(index_);
    if (root == 0) return nullptr;
    rightmost_ = true;
    nav_.Depth = 1;
    nav_.PathPages[0] = 0;
    TPage* page = nullptr;
    if (!TryFetch(root, page)) {
      restart_ = true;
      return nullptr;
    }
    // A root of a lower level's type: with a next page, its split died before the new root was named;
    // without, the collapse that made it the root died before it took the root's type.
    const uint8_t rootType = page->GetPageType();
    const bool lower = rootType == ptBranch || rootType == ptLeaf;
    if ((!IsRootType(rootType) && !lower) || page->GetKeyCount() == 0) {
      table_.ReleasePage(page);
      Corrupt();
    }
    if (lower && mend_) {
      if (page->GetNextPage() != 0) {
        MendAt(page, nullptr, again);
        return nullptr;
      }
      page->SetPageType(rootType == ptBranch ? ptRootBranch : ptRootLeaf);
      page->SetPrevPage(0);
      page->SetDirty(true);
    }
    int64_t total = -1;  // the keys below the page, as its parent counts them; unknown for the root
    for (;;) {
      int32_t position = 0;
      TPage* right = nullptr;
      try {
        position = FindPosition(*page, key, insert);
        if (page->GetNextPage() != 0 && (page->IsBranch() ? position == page->GetKeyCount() : pastLast_)) {
          right = RightOf(*page, key);
          // The insert's own check of the leaf's place has been made.
          placeChecked_ = !page->IsBranch();
        }
      } catch (...) {
        table_.ReleasePage(page);
        throw;
      }
      if (right != nullptr) {
        if (mend_) {
          MendAt(page, right, again);
          return nullptr;
        }
        movedRight_ = true;
        if (counting) keysLeft_ += page->GetTotalKeys();
        total = -1;
        table_.ReleasePage(page);
        page = right;
        continue;
      }
      nav_.PathPositions[nav_.Depth - 1] = position;
      if (!page->IsBranch()) {
        if (counting && position > 0) keysBefore_ = keysLeft_ + position - 1;
        return page;
      }
      if (counting) {
        keysLeft_ += total >= 0 ? page->GetKeysBefore(position, total) : page->GetKeysBefore(position);
        total = page->GetEntryCount(position);
      }
      const int32_t child = page->GetEntryRef(position);
      const int32_t parent = page->Number();
      // A child of the root may have taken the root's type in a collapse that died before the header
      // named it.
      const bool belowRoot = nav_.Depth == 1;
      table_.ReleasePage(page);
      if (++nav_.Depth > kMaxTreeDepth) Corrupt();
      nav_.PathPages[nav_.Depth - 1] = parent;
      if (!TryFetch(child, page)) {
        restart_ = true;
        return nullptr;
      }
      const uint8_t type = page->GetPageType();
      if (type != ptBranch && type != ptLeaf && !(belowRoot && IsRootType(type))) {
        table_.ReleasePage(page);
        Corrupt();
      }
      if (belowRoot && IsRootType(type) && mend_) {
        table_.ReleasePage(page);
        nav_.Depth = 1;
        TPinned root(*this, Fetch(parent));
        FinishCollapse(root.get(), child);
        again = true;
        return nullptr;
      }
    }
  }

  // The next page of `page` when it starts at or below `key` (a split its parent never learned of);
  // null otherwise.
  TPage* RightOf(const TPage& page, const uint8_t* key) {
    TPage* next = nullptr;
    while (!TryFetch(page.GetNextPage(), next)) {
    }
    const uint8_t type = next->GetPageType();
    if (next->GetKeyCount() > 0 && (type == ptBranch || type == ptLeaf) &&
        Compare(next->GetEntryKey(1), key) <= 0) {
      return next;
    }
    table_.ReleasePage(next);
    return nullptr;
  }

  // Finishes the split of `page`, the page at the current depth, into `right` (or, without one, into its
  // next page: the root's unfinished split), giving both back; `again` tells the caller to descend anew.
  void MendAt(TPage* page, TPage* right, bool& again) {
    std::array<uint8_t, kKeyBufferSize> leftFirst{};
    std::array<uint8_t, kKeyBufferSize> rightFirst{};
    const size_t size = cursor_.activeIndex_.KeySize;
    const int32_t left = page->Number();
    const int64_t leftTotal = page->GetTotalKeys();
    std::memcpy(leftFirst.data(), page->GetEntryKey(1), size);
    const int32_t rightNumber = right != nullptr ? right->Number() : page->GetNextPage();
    table_.ReleasePage(page);
    if (right == nullptr) right = Fetch(rightNumber);
    const uint8_t type = right->GetPageType();
    if (right->GetKeyCount() == 0 || (type != ptBranch && type != ptLeaf)) {
      table_.ReleasePage(right);
      Corrupt();
    }
    const int64_t rightTotal = right->GetTotalKeys();
    const int32_t rightNext = right->GetNextPage();
    std::memcpy(rightFirst.data(), right->GetEntryKey(1), size);
    table_.ReleasePage(right);
    FinishSplit(left, leftFirst.data(), leftTotal, rightNumber, rightFirst.data(), rightTotal, rightNext);
    again = true;
  }

  // Remembers the path of a lookup that found no equal key (`counted`: with its keys counted).
  void Remember(const TPage& leaf, const uint8_t* key, bool counted) {
    TDataCursor::TLookupMemo& memo = cursor_.lookupMemo_;
    memo.Index = index_;
    memo.Stamp = table_.IndexFile().ContentStamp();
    memo.Root = table_.GetIndexRoot(index_);
    memo.Leaf = leaf.Number();
    TakePathSlots(memo.Path, nav_);
    memo.Key.assign(key, key + cursor_.activeIndex_.KeySize);
    memo.KeysLeft = counted ? keysLeft_ : -1;
    memo.Rightmost = rightmost_;
  }

  // The entry just inserted at the path's leaf, for the reposition of the append, unless the insert split
  // the leaf (`keysBefore`: its key count before the insert) or the keys left of it were not counted.
  void KeepInserted(const TPage& leaf, int32_t keysBefore, int32_t recordNumber, bool counted) {
    TDataCursor::TInsertedEntry& entry = cursor_.insertedEntry_;
    if (!counted || leaf.GetKeyCount() != keysBefore + 1) return;
    entry.Placed = true;
    entry.Leaf = leaf.Number();
    entry.Position = nav_.PathPositions[nav_.Depth - 1];
    entry.Record = recordNumber;
    entry.KeysLeft = keysLeft_;
    TakePathSlots(entry.Path, nav_);
  }

  // The leaf for inserting `key` along the remembered path, with the path stack restored; null when
  // nothing is remembered for the key or the index's pages may have changed since.
  TPage* Resume(const uint8_t* key) {
    TDataCursor::TLookupMemo& memo = cursor_.lookupMemo_;
    const bool valid = memo.Index == index_ && memo.Stamp == table_.IndexFile().ContentStamp() &&
                       memo.Root == table_.GetIndexRoot(index_) && memo.Path.Depth >= 1 &&
                       memo.Path.Depth <= kMaxTreeDepth && memo.Key.size() == cursor_.activeIndex_.KeySize &&
                       std::memcmp(memo.Key.data(), key, memo.Key.size()) == 0;
    memo.Index = 0xFF;  // used once
    if (!valid) return nullptr;
    PutBackPathSlots(memo.Path, nav_);
    keysLeft_ = memo.KeysLeft;
    rightmost_ = memo.Rightmost;
    TPage* page = Fetch(memo.Leaf);
    try {
      const uint8_t type = page->GetPageType();
      if (type != ptLeaf && type != ptRootLeaf) Corrupt();
      nav_.PathPositions[nav_.Depth - 1] = FindPosition(*page, key, true);
    } catch (...) {
      table_.ReleasePage(page);
      throw;
    }
    return page;
  }

  // The rightmost memo of this index when it still holds and `key` sorts after its last key (with the keys
  // left of its leaf counted when `counted`); null otherwise.
  TDataCursor::TRightmostMemo* ValidRightmost(const uint8_t* key, bool counted) {
    return ValidRightmost(cursor_, key, counted,
                          [this](const uint8_t* a, const uint8_t* b) { return Compare(a, b); });
  }
  // The same for the cursor's active index without a tree object, keys compared by `compare`.
  template <typename TCompare>
  static TDataCursor::TRightmostMemo* ValidRightmost(TDataCursor& cursor, const uint8_t* key, bool counted,
                                                     TCompare compare) {
    TDataTable& table = cursor.OpenedTable();
    const uint8_t index = cursor.activeIndex_.Number;
    std::vector<TDataCursor::TRightmostMemo>& memos = cursor.rightmostMemos_;
    if (index >= memos.size()) return nullptr;
    TDataCursor::TRightmostMemo& memo = memos[index];
    if (memo.Stamp == 0 || memo.Stamp != table.IndexFile().ContentStamp() ||
        memo.Root != table.GetIndexRoot(index) || memo.LastKey.size() != cursor.activeIndex_.KeySize ||
        (counted && memo.KeysLeft < 0) || compare(key, memo.LastKey.data()) <= 0) {
      return nullptr;
    }
    return &memo;
  }

  // The rightmost leaf for appending `key` behind its last entry, with the path stack restored; null when
  // the memo does not hold for the key or the leaf is not what it noted (the caller descends instead).
  TPage* ResumeRightmost(const uint8_t* key, bool counted) {
    TDataCursor::TRightmostMemo* memo = ValidRightmost(key, counted);
    if (memo == nullptr) return nullptr;
    memo->Stamp = 0;  // a failure from here on leaves no memo behind
    if (memo->Path.Depth < 1 || memo->Path.Depth > kMaxTreeDepth) return nullptr;
    TPage* page = Fetch(memo->Leaf);
    const uint8_t type = page->GetPageType();
    const int32_t count = page->GetKeyCount();
    if ((type != ptLeaf && type != ptRootLeaf) || count == 0 || page->GetNextPage() != 0 ||
        Compare(page->GetEntryKey(count), key) >= 0) {
      table_.ReleasePage(page);
      return nullptr;
    }
    PutBackPathSlots(memo->Path, nav_);
    nav_.PathPositions[nav_.Depth - 1] = count;
    keysLeft_ = memo->KeysLeft;
    found_ = false;
    rightmost_ = true;
    fromRightmost_ = true;
    return page;
  }

  // Notes the path's leaf as the rightmost one after `key` went in behind its last entry: taken up by
  // StampMemos when the operation ends well.
  void KeepRightmost(const TPage& leaf, const uint8_t* key, bool counted) {
    if (index_ >= kIndexSlotCount) return;
    std::vector<TDataCursor::TRightmostMemo>& memos = cursor_.rightmostMemos_;
    if (memos.size() <= index_) memos.resize(index_ + 1u);
    TDataCursor::TRightmostMemo& memo = memos[index_];
    // Taken from the memo and no split since: only the last key is new.
    if (!fromRightmost_) {
      memo.Root = table_.GetIndexRoot(index_);
      memo.Leaf = leaf.Number();
      TakePathSlots(memo.Path, nav_);
      memo.KeysLeft = counted ? keysLeft_ : -1;
    }
    const size_t size = cursor_.activeIndex_.KeySize;
    if (size > 0 && memo.LastKey.size() == size) {
      std::memcpy(memo.LastKey.data(), key, size);
    } else {
      memo.LastKey.assign(key, key + size);
    }
    keepRightmost_ = true;
  }

  // After an operation that changed no page outside this index: the memos of the other indexes that held
  // before it hold after it, and this index's is the one kept by KeepRightmost, if any. A fetch that found
  // the files changed by another writer keeps nothing.
  void StampMemos() {
    std::vector<TDataCursor::TRightmostMemo>& memos = cursor_.rightmostMemos_;
    const uint64_t after = table_.IndexFile().ContentStamp();
    for (size_t n = 0; n < memos.size(); ++n) {
      TDataCursor::TRightmostMemo& memo = memos[n];
      if (n == index_ && changed_) {
        memo.Stamp = keepRightmost_ && !reloaded_ ? after : 0;
      } else if (memo.Stamp == stampBefore_ && !reloaded_) {
        memo.Stamp = after;
      } else {
        memo.Stamp = 0;
      }
    }
  }
  // The operation ended well (`changed`: it changed this index): the memos are stamped once its pages are
  // back.
  void Done(bool changed) {
    done_ = true;
    changed_ = changed;
  }

  // The leaf a descent chose for inserting `key` must be its place: a key past the last entry lies below
  // the next leaf's first. (Before the first entry there is only the first leaf.) A parent that a dying
  // process wrote only in part can send a descent one leaf aside, and an insert there would put the key
  // out of order for good: that is refused as a damaged index instead.
  void CheckLeafPlace(const TPage& leaf, const uint8_t* key) {
    const int32_t position = nav_.PathPositions[nav_.Depth - 1];
    if (position == leaf.GetKeyCount() && leaf.GetNextPage() != 0 && !placeChecked_) {
      TPinned next(*this, Fetch(leaf.GetNextPage()));
      if (next->GetKeyCount() == 0 || Compare(next->GetEntryKey(1), key) <= 0) Corrupt();
    }
    if (position == 0 && leaf.GetPrevPage() != 0) Corrupt();
  }

  // Adds `delta` to the counts of the branch entries on the path.
  void AdjustPathCounts(int32_t delta) {
    if (cursor_.activeIndex_.NoKeyStatistics || delta == 0) return;
    for (int32_t depth = 1; depth < nav_.Depth; ++depth) {
      TPinned page(*this, Fetch(nav_.PathPages[depth]));
      const int32_t position = nav_.PathPositions[depth - 1];
      if (delta == 1) {
        page->IncEntryCount(position);
      } else if (delta == -1) {
        page->DecEntryCount(position);
      } else {
        page->SetEntryCount(position, page->GetEntryCount(position) + delta);
      }
      page->SetDirty(true);
    }
  }

  // The first key of the page at the current depth into its parent entries, upwards while the entry
  // updated is the first of its page.
  void PropagateFirstKey(TPage* page) {
    const uint8_t* key = page->GetEntryKey(1);
    for (int32_t depth = nav_.Depth; depth > 1; --depth) {
      TPinned parent(*this, Fetch(nav_.PathPages[depth - 1]));
      int32_t position = nav_.PathPositions[depth - 2];
      if (position == 0) position = 1;
      if (position > parent->GetKeyCount()) Corrupt();
      parent->SetEntryKey(key, position);
      parent->SetDirty(true);
      if (position != 1) break;
    }
  }

  // Moves entry `from` of `source` into `target` after entry `after`.
  static void MoveEntry(TPage* source, int32_t from, TPage* target, int32_t after) {
    int32_t position = after;
    target->InsertEntry(source->GetEntryKey(from), position);
    target->SetEntryRef(position, source->GetEntryRef(from));
    target->SetEntryCount(position, source->GetEntryCount(from));
    target->AdjustCompressedSize(position, true, false);
    source->AdjustCompressedSize(from, false, false);
    source->DeleteEntry(from);
    source->SetDirty(true);
    target->SetDirty(true);
  }

  void Link(int32_t page, bool setPrevious, int32_t value) { Link(page, setPrevious, value, nav_.Depth); }
  void Link(int32_t page, bool setPrevious, int32_t value, int32_t depth, TRole role = roleNeighbour) {
    if (page == 0) return;
    TPinned neighbour(*this, Fetch(page));
    Order(neighbour.get(), role, depth);
    if (setPrevious) {
      neighbour->SetPrevPage(value);
    } else {
      neighbour->SetNextPage(value);
    }
    neighbour->SetDirty(true);
  }

  void SplitPage(TPage* page, TPage* fresh) {
    const int32_t count = page->GetKeyCount();
    const int32_t keep = count - count / 2;
    const uint8_t type = page->IsBranch() ? ptBranch : ptLeaf;
    page->SetPageType(type);
    fresh->SetPageType(type);
    Order(fresh, roleSplitNew);
    Order(page, roleSplitOld);
    // In one copy: every moved entry keeps its prefix count but the first one, which starts anew.
    if (keep < count) page->MoveEntriesTo(keep + 1, *fresh);
    fresh->SetPrevPage(page->Number());
    fresh->SetNextPage(page->GetNextPage());
    Link(page->GetNextPage(), true, fresh->Number(), nav_.Depth, roleSplitNext);
    page->SetNextPage(fresh->Number());
    if (page->IsCompressedLeaf()) {
      const int32_t payload = table_.GetIndexPageSize() - kPageHeaderSize;
      if (page->GetCompressedSize() > payload) {
        while (page->GetCompressedSize() > payload && page->GetKeyCount() > 1) {
          MoveEntry(page, page->GetKeyCount(), fresh, 0);
        }
      } else {
        while (fresh->GetCompressedSize() > payload && fresh->GetKeyCount() > 1) {
          MoveEntry(fresh, 1, page, page->GetKeyCount());
        }
      }
      if (page->GetCompressedSize() > payload || fresh->GetCompressedSize() > payload) Corrupt();
    }
    page->SetDirty(true);
    fresh->SetDirty(true);
  }

  static int32_t Total(const TPage* page) { return static_cast<int32_t>(page->GetTotalKeys()); }

  // The root splits like any page, into itself and a new page, and a new root branch above the two
  // becomes the index's root. The header names it last: a process that dies before leaves the old root
  // named, its next link leading to the new page, where searches go on to the right.
  void SplitRoot(TPage* root) {
    TPinned fresh(*this, Allocate());
    SplitPage(root, fresh.get());
    TPinned top(*this, Allocate());
    top->SetPageType(ptRootBranch);
    int32_t at = 0;
    for (TPage* child : {root, fresh.get()}) {
      top->InsertEntry(child->GetEntryKey(1), at);
      top->SetEntryRef(at, child->Number());
      top->SetEntryCount(at, Total(child));
    }
    top->SetDirty(true);
    table_.SetIndexRoot(index_, top->Number());
  }

  // Makes the parent level name `right`, the page that `left` (the page at the current depth) split
  // into, in a process that died before the parent was written; with `leftFirst` and `rightFirst` their
  // first keys. Where the split page is the index's root, a new root branch is made above the two. The
  // counts above are made those of the pages below again.
  void FinishSplit(int32_t left, const uint8_t* leftFirst, int64_t leftTotal, int32_t right,
                   const uint8_t* rightFirst, int64_t rightTotal, int32_t rightNext) {
    if (++mends_ > kMaxTreeDepth * 4) Corrupt();
    if (rightNext != 0) {
      TPinned after(*this, Fetch(rightNext));
      if (after->GetPrevPage() != right) {
        after->SetPrevPage(right);
        after->SetDirty(true);
      }
    }
    if (nav_.Depth == 1) {
      if (left != table_.GetIndexRoot(index_)) Corrupt();
      TPinned top(*this, Allocate());
      top->SetPageType(ptRootBranch);
      int32_t at = 0;
      top->InsertEntry(leftFirst, at);
      top->SetEntryRef(at, left);
      top->SetEntryCount(at, static_cast<int32_t>(leftTotal));
      top->InsertEntry(rightFirst, at);
      top->SetEntryRef(at, right);
      top->SetEntryCount(at, static_cast<int32_t>(rightTotal));
      top->SetDirty(true);
      table_.SetIndexRoot(index_, top->Number());
      return;
    }
    TPinned parent(*this, Fetch(nav_.PathPages[nav_.Depth - 1]));
    const int32_t at = nav_.PathPositions[nav_.Depth - 2];
    const int32_t count = parent->GetKeyCount();
    if (at < 1 || at > count || parent->GetEntryRef(at) != left) Corrupt();
    // A parent that names the right page already sent the search aside through a damaged key: no split
    // to finish there.
    if (at < count && parent->GetEntryRef(at + 1) == right) Corrupt();
    if (at == count && parent->GetNextPage() != 0) {
      TPinned beyond(*this, Fetch(parent->GetNextPage()));
      if (beyond->GetKeyCount() > 0 && beyond->GetEntryRef(1) == right) Corrupt();
    }
    if (!cursor_.activeIndex_.NoKeyStatistics) {
      int64_t total = parent->GetTotalKeys() - parent->GetEntryCount(at) + leftTotal + rightTotal;
      for (int32_t depth = nav_.Depth - 2; depth >= 1; --depth) {
        TPinned above(*this, Fetch(nav_.PathPages[depth]));
        const int32_t position = nav_.PathPositions[depth - 1];
        const int64_t was = above->GetEntryCount(position);
        const int64_t sum = above->GetTotalKeys();
        above->SetEntryCount(position, static_cast<int32_t>(total));
        above->SetDirty(true);
        total = sum - was + total;
      }
      parent->SetEntryCount(at, static_cast<int32_t>(leftTotal));
    }
    parent->SetDirty(true);
    --nav_.Depth;
    InsertEntry(parent.get(), rightFirst, static_cast<int32_t>(rightTotal), right);
    ++nav_.Depth;
  }

  // Inserts after the stored position of the page at the current depth, splitting as needed.
  void InsertEntry(TPage* page, const uint8_t* key, int32_t count, int32_t reference) {
    PlaceEntry(page, key, count, reference);
    if (page->IsFull()) Split(page);
  }
  void PlaceEntry(TPage* page, const uint8_t* key, int32_t count, int32_t reference) {
    int32_t& stored = nav_.PathPositions[nav_.Depth - 1];
    int32_t position = stored;
    page->InsertEntry(key, position);
    stored = position;
    page->SetEntryRef(position, reference);
    page->SetEntryCount(position, count);
    page->AdjustCompressedSize(position, true, false);
    page->SetDirty(true);
    if (position == 1) PropagateFirstKey(page);
  }
  // Splits the full page at the current depth, naming the new page in its parent.
  void Split(TPage* page) {
    const bool root = nav_.Depth == 1;
    if (IsRootType(page->GetPageType()) && !root) cursor_.Raise(VASKOR_TABLEFULL);
    if (root) {
      SplitRoot(page);
      return;
    }
    TPinned fresh(*this, Allocate());
    SplitPage(page, fresh.get());
    TPinned parent(*this, Fetch(nav_.PathPages[nav_.Depth - 1]));
    --nav_.Depth;
    parent->SetEntryCount(nav_.PathPositions[nav_.Depth - 1], Total(page));
    InsertEntry(parent.get(), fresh->GetEntryKey(1), Total(fresh.get()), fresh->Number());
    ++nav_.Depth;
  }

  // Removes the entry at the stored position of the page at the current depth, freeing, merging or
  // sharing pages as needed.
  void DeleteEntry(TPage* page) {
    int32_t& stored = nav_.PathPositions[nav_.Depth - 1];
    const int32_t removed = stored;
    if (removed < 1 || removed > page->GetKeyCount()) Corrupt();
    int32_t position = removed;
    page->AdjustCompressedSize(position, false, false);
    page->DeleteEntry(position);
    stored = position;
    page->SetDirty(true);
    if (page->GetKeyCount() > 0 && removed == 1) PropagateFirstKey(page);

    if (!page->IsBranch()) {
      if (page->GetKeyCount() > 0) return;
      if (nav_.Depth > 1) {
        Unlink(page);
        Free(page);
        RemoveFromParent();
      } else {
        Free(page);
        table_.SetIndexRoot(index_, 0);
      }
      return;
    }
    if (nav_.Depth == 1) {
      // A root branch of one entry gives way to its child, whatever the capacity; one of none (which the
      // collapse prevents) would leave an index that no search can enter.
      if (page->GetKeyCount() == 1) {
        CollapseRoot(page);
      } else if (page->GetKeyCount() == 0) {
        Free(page);
        table_.SetIndexRoot(index_, 0);
      }
      return;
    }
    if (page->GetKeyCount() < page->GetMaxEntries() / 2) Rebalance(page);
  }

  void Unlink(TPage* page) {
    const int32_t previous = LeftOf(*page);
    Link(previous, false, page->GetNextPage());
    Link(page->GetNextPage(), true, previous);
    page->SetPrevPage(0);
    page->SetNextPage(0);
  }

  // The page whose next link leads to `page`: its previous page, or one right of it where a split that
  // died before the back link was written put a page between.
  int32_t LeftOf(const TPage& page) {
    int32_t previous = page.GetPrevPage();
    for (int32_t guard = 0; previous != 0; ++guard) {
      if (guard > table_.GetPageCount()) Corrupt();
      TPinned left(*this, Fetch(previous));
      const int32_t next = left->GetNextPage();
      if (next == page.Number()) break;
      if (next == 0) Corrupt();
      previous = next;
    }
    return previous;
  }

  // Deletes the parent entry that led to the page at the current depth.
  void RemoveFromParent() {
    TPinned parent(*this, Fetch(nav_.PathPages[nav_.Depth - 1]));
    --nav_.Depth;
    DeleteEntry(parent.get());
    ++nav_.Depth;
  }

  // The only child becomes the root and the old root is freed. The child is written in its place in the
  // writes; the old root, and every page this operation freed, only after the header that names the
  // child: a process that dies before leaves the old tree whole, one of its children of the root's type
  // (searches take it as it stands, a writer finishes the collapse), and one that dies after leaves those
  // pages on the free chain as they were, which no allocation hands out.
  void CollapseRoot(TPage* root) {
    TPinned child(*this, Fetch(root->GetEntryRef(1)));
    const uint8_t type = child->GetPageType();
    if (type != ptBranch && type != ptLeaf) Corrupt();
    child->SetPageType(type == ptBranch ? ptRootBranch : ptRootLeaf);
    child->SetPrevPage(0);
    child->SetNextPage(0);
    child->SetDirty(true);
    FinishCollapse(root, child->Number());
  }
  void FinishCollapse(TPage* root, int32_t child) {
    table_.SetIndexRoot(index_, child);
    Free(root, 1);
    for (const int32_t page : freed_) table_.IndexFile().WriteAfterHeader(page);
  }

  // A branch below half its capacity merges with a sibling of the same parent or shares its entries.
  void Rebalance(TPage* page) {
    TPinned parent(*this, Fetch(nav_.PathPages[nav_.Depth - 1]));
    const int32_t position = nav_.PathPositions[nav_.Depth - 2];
    if (position < 1 || position > parent->GetKeyCount()) Corrupt();
    if (parent->GetKeyCount() == 1) {
      // The only child has no sibling under its parent; the level chain would lead under another one.
      if (page->GetKeyCount() == 0) {
        Unlink(page);
        Free(page);
        RemoveFromParent();
      }
      return;
    }
    const bool right = position == 1;
    const int32_t siblingAt = right ? 2 : position - 1;
    const int32_t siblingNumber = parent->GetEntryRef(siblingAt);
    if (siblingNumber == 0 || siblingNumber != (right ? page->GetNextPage() : page->GetPrevPage())) Corrupt();
    TPinned sibling(*this, Fetch(siblingNumber));
    const int32_t total = page->GetKeyCount() + sibling->GetKeyCount();
    if (total < page->GetMaxEntries()) {
      Order(sibling.get(), roleGains);
    } else {
      // Shared entries: the page that gains them is written before the parent, the one that gives after.
      const bool pageGains =
          right ? page->GetKeyCount() < total / 2 : sibling->GetKeyCount() > total - total / 2;
      Order(pageGains ? page : sibling.get(), roleGains);
      Order(pageGains ? sibling.get() : page, roleLoses);
    }
    const int32_t depth = nav_.Depth;
    --nav_.Depth;
    if (total < page->GetMaxEntries()) {
      if (right) {
        while (page->GetKeyCount() > 0) MoveEntry(page, page->GetKeyCount(), sibling.get(), 0);
        sibling->SetPrevPage(page->GetPrevPage());
        Link(page->GetPrevPage(), false, siblingNumber, depth);
        parent->SetEntryKey(sibling->GetEntryKey(1), siblingAt);
      } else {
        while (page->GetKeyCount() > 0) MoveEntry(page, 1, sibling.get(), sibling->GetKeyCount());
        sibling->SetNextPage(page->GetNextPage());
        Link(page->GetNextPage(), true, siblingNumber, depth);
      }
      parent->SetEntryCount(siblingAt, Total(sibling.get()));
      parent->SetDirty(true);
      page->SetPrevPage(0);
      page->SetNextPage(0);
      Free(page, depth);
      nav_.PathPositions[nav_.Depth - 1] = position;
      DeleteEntry(parent.get());
    } else if (right) {
      const int32_t keep = total / 2;
      while (page->GetKeyCount() > keep) MoveEntry(page, page->GetKeyCount(), sibling.get(), 0);
      while (page->GetKeyCount() < keep) MoveEntry(sibling.get(), 1, page, page->GetKeyCount());
      parent->SetEntryKey(page->GetEntryKey(1), position);
      parent->SetEntryCount(position, Total(page));
      parent->SetEntryKey(sibling->GetEntryKey(1), siblingAt);
      parent->SetEntryCount(siblingAt, Total(sibling.get()));
      parent->SetDirty(true);
      // An emptied page took the sibling's first entries: its new first key climbs up.
      PropagateFirstKey(parent.get());
    } else {
      const int32_t keep = total - total / 2;
      while (sibling->GetKeyCount() > keep) MoveEntry(sibling.get(), sibling->GetKeyCount(), page, 0);
      while (sibling->GetKeyCount() < keep) MoveEntry(page, 1, sibling.get(), sibling->GetKeyCount());
      parent->SetEntryKey(page->GetEntryKey(1), position);
      parent->SetEntryCount(position, Total(page));
      parent->SetEntryCount(siblingAt, Total(sibling.get()));
      parent->SetDirty(true);
    }
    ++nav_.Depth;
  }

  bool RecordInUse(int32_t number) {
    TRecord* record = nullptr;
    try {
      record = cursor_.FetchRecordSlot(number);
    } catch (const EVASKOREngineError&) {
      return false;
    }
    const bool inUse = record->GetStatus() != kRecordFree;
    table_.ReleaseRecord(record);
    return inUse;
  }

  // Whether the subtree of page `number` is sound (see ValidateSubtree). A page that cannot be read, and
  // a descent deeper than a tree may be, make it unsound.
  // Every page of a level in key order with its neighbour links, for the level check of a whole tree.
  struct TLevelPage {
    int32_t Number;
    int32_t Prev;
    int32_t Next;
  };
  bool ValidateTree(int32_t number, const uint8_t* first, int64_t expected) {
    const bool whole = number == table_.GetIndexRoot(index_);
    levels_.assign(static_cast<size_t>(kMaxTreeDepth) + 1, {});
    leafDepth_ = 0;
    leafEntries_ = 0;
    if (!Validate(number, first, nullptr, expected, 1, whole)) return false;
    if (!whole) return true;
    // Without key statistics nothing above counts the leaves: their sum stands for the count.
    if (leafEntries_ != expected) return false;
    // Each level one chain in key order, closed at both ends: a walk along it meets every page once.
    for (const std::vector<TLevelPage>& level : levels_) {
      for (size_t i = 0; i < level.size(); ++i) {
        if (level[i].Prev != (i == 0 ? 0 : level[i - 1].Number)) return false;
        if (level[i].Next != (i + 1 == level.size() ? 0 : level[i + 1].Number)) return false;
      }
    }
    return true;
  }

  // `limit`, when given, is the separator of the next subtree: every key of this one lies below it.
  bool Validate(int32_t number, const uint8_t* first, const uint8_t* limit, int64_t expected, int32_t depth,
                bool whole) {
    if (depth > kMaxTreeDepth || number < 1 || number > table_.GetPageCount()) return false;
    TPage* fetched = nullptr;
    try {
      fetched = Fetch(number);
    } catch (const EVASKOREngineError&) {
      return false;
    }
    TPinned page(*this, fetched);
    const int32_t count = page->GetKeyCount();
    if (count == 0) return false;
    if (whole && IsRootType(page->GetPageType()) != (depth == 1)) return false;
    if (first != nullptr && Compare(page->GetEntryKey(1), first) != 0) return false;
    if (limit != nullptr && Compare(page->GetEntryKey(count), limit) >= 0) return false;
    levels_[static_cast<size_t>(depth)].push_back({number, page->GetPrevPage(), page->GetNextPage()});
    // A page written only in part (a death inside the write) shows as keys out of order: its count
    // promises entries whose bytes never came.
    for (int32_t n = 2; n <= count; ++n) {
      if (Compare(page->GetEntryKey(n - 1), page->GetEntryKey(n)) >= 0) return false;
    }
    if (!page->IsBranch()) {
      // Every leaf at one depth.
      if (leafDepth_ != 0 && leafDepth_ != depth) return false;
      leafDepth_ = depth;
      leafEntries_ += count;
      const int32_t last = table_.GetPhysicalRecordCount();
      std::vector<int32_t> references(static_cast<size_t>(count));
      for (int32_t n = 1; n <= count; ++n) {
        const int32_t reference = page->GetEntryRef(n);
        if (reference < 1 || reference > last) return false;
        references[static_cast<size_t>(n - 1)] = reference;
      }
      page.Release();
      // An entry that leads to a free slot would lead to whatever record fills it next.
      for (const int32_t reference : references) {
        if (!RecordInUse(reference)) return false;
      }
      return cursor_.activeIndex_.NoKeyStatistics || count == expected;
    }
    // The entries are copied out first: the page goes back to the cache before the children are walked.
    std::vector<uint8_t> keys(static_cast<size_t>(count) * cursor_.activeIndex_.KeySize);
    std::vector<std::pair<int32_t, int32_t>> children(static_cast<size_t>(count));
    for (int32_t n = 1; n <= count; ++n) {
      std::memcpy(keys.data() + static_cast<size_t>(n - 1) * cursor_.activeIndex_.KeySize,
                  page->GetEntryKey(n), cursor_.activeIndex_.KeySize);
      children[static_cast<size_t>(n - 1)] = {page->GetEntryRef(n), page->GetEntryCount(n)};
    }
    const int64_t total = page->GetTotalKeys();
    page.Release();
    const size_t size = cursor_.activeIndex_.KeySize;
    for (size_t i = 0; i < children.size(); ++i) {
      const uint8_t* next = i + 1 < children.size() ? keys.data() + (i + 1) * size : limit;
      if (!Validate(children[i].first, keys.data() + i * size, next, children[i].second, depth + 1, whole)) {
        return false;
      }
    }
    return cursor_.activeIndex_.NoKeyStatistics || total == expected;
  }

  struct THeld {
    TPage* Page;
    int32_t First;     // the sequence of the page's first hold
    int32_t Sequence;  // of this hold
    int32_t Place;
  };
  struct TRank {
    int32_t Page;
    int32_t Place;
  };

  // A short list kept inside the tree object: an operation holds a few pages, and allocating for them
  // on every insert would cost more than the insert itself.
  template <typename T, size_t N>
  class TShortList {
   public:
    void push_back(const T& value) {
      if (size_ < N) {
        inline_[size_++] = value;
        return;
      }
      if (size_ == N) more_.assign(inline_.begin(), inline_.end());
      more_.push_back(value);
      ++size_;
    }
    T* begin() { return size_ <= N ? inline_.data() : more_.data(); }
    T* end() { return begin() + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
      size_ = 0;
      more_.clear();
    }

   private:
    std::array<T, N> inline_;  // written before it is read: no clearing on every operation
    std::vector<T> more_;
    size_t size_ = 0;
  };

  TDataCursor& cursor_;
  TCursorNavigation& nav_;
  TDataTable& table_;
  uint8_t index_;
  TShortList<THeld, 32> held_;
  TShortList<TRank, 16> ranks_;  // the place in the writes of every page given one
  bool bytewise_;                // the keys compare in byte order: inline, without a call per comparison
  uint64_t stampBefore_;         // the index file's stamp when the operation began
  bool found_ = false;
  bool restart_ = false;
  bool rightmost_ = false;  // the path descended leads to the rightmost leaf, behind its last key
  bool reloaded_ = false;   // a fetch found the files changed
  bool keepRightmost_ = false;
  bool fromRightmost_ = false;  // the operation's leaf came from the rightmost memo
  bool done_ = false;
  bool changed_ = false;
  bool pastLast_ = false;      // the last FindPosition's key lies after every entry of its page
  bool placeChecked_ = false;  // the descent compared the key with its leaf's next page
  bool mend_ = false;          // the descent finishes the splits it meets (a writer under the write lock)
  bool movedRight_ = false;    // a read descent went on to the right past an unfinished split
  int32_t mends_ = 0;
  std::vector<int32_t> freed_;  // the pages this operation freed
  int64_t keysBefore_ = 0;
  int64_t keysLeft_ = 0;                         // the keys of the leaves left of the path's leaf
  std::vector<std::vector<TLevelPage>> levels_;  // by depth; filled by Validate
  int32_t leafDepth_ = 0;
  int64_t leafEntries_ = 0;
};

void TDataCursor::InsertKey(const uint8_t* key, int32_t recordNumber) {
  const TKeyChange change(OpenedTable().IndexFile());
  TIndexTree tree(*this);
  if (OpenedTable().GetIndexRoot(activeIndex_.Number) == 0) {
    TIndexTree::TPinned page(tree, tree.Allocate());
    page->SetPageType(ptRootLeaf);
    int32_t position = 0;
    page->InsertEntry(key, position);
    page->SetEntryRef(position, recordNumber);
    page->AdjustCompressedSize(position, true, false);
    page->SetDirty(true);
    table_->SetIndexRoot(activeIndex_.Number, page->Number());
    return;
  }
  const bool tracked = insertedEntry_.Index == activeIndex_.Number;
  TPage* resumed = tree.Resume(key);
  if (resumed == nullptr) resumed = tree.ResumeRightmost(key, tracked);
  const bool counted = resumed != nullptr ? tree.keysLeft_ >= 0 : tracked;
  tree.mend_ = true;
  TIndexTree::TPinned leaf(tree, resumed != nullptr ? resumed : tree.Descend(key, true, tracked));
  if (leaf.get() == nullptr) tree.Corrupt();
  if (tree.found_) RaiseKeyViolation();
  tree.CheckLeafPlace(*leaf.get(), key);
  tree.AdjustPathCounts(1);
  const int32_t keys = leaf->GetKeyCount();
  tree.InsertEntry(leaf.get(), key, 0, recordNumber);
  if (tracked) tree.KeepInserted(*leaf.get(), keys, recordNumber, counted);
  // A split moves the rightmost leaf: the next key descends once and is kept from there.
  if (tree.rightmost_ && leaf->GetKeyCount() == keys + 1) tree.KeepRightmost(*leaf.get(), key, counted);
  tree.Done(true);
}

size_t TDataCursor::AppendKeys(const uint8_t* keys, const int32_t* records, size_t count) {
  if (count == 0 || OpenedTable().GetIndexRoot(activeIndex_.Number) == 0 ||
      insertedEntry_.Index == activeIndex_.Number) {
    return 0;
  }
  const size_t size = activeIndex_.KeySize;
  const TKeyChange change(OpenedTable().IndexFile());
  TIndexTree tree(*this);
  TPage* resumed = tree.ResumeRightmost(keys, false);
  if (resumed == nullptr) return 0;
  tree.mend_ = true;
  TIndexTree::TPinned leaf(tree, resumed);
  tree.CheckLeafPlace(*leaf.get(), keys);
  size_t placed = 0;
  int32_t uncounted = 0;  // keys in the leaf that the path's counts do not hold yet
  bool split = false;
  for (; placed < count && !split; ++placed) {
    const uint8_t* key = keys + placed * size;
    if (placed > 0 && tree.Compare(key - size, key) >= 0) break;
    navigation_.PathPositions[navigation_.Depth - 1] = leaf->GetKeyCount();
    tree.PlaceEntry(leaf.get(), key, 0, records[placed]);
    ++uncounted;
    if (!leaf->IsFull()) continue;
    // The counts above hold every key before the split moves any, as one insert at a time has them.
    tree.AdjustPathCounts(uncounted);
    uncounted = 0;
    tree.Split(leaf.get());
    split = true;
  }
  tree.AdjustPathCounts(uncounted);
  // A split moves the rightmost leaf: the next key descends once and is kept from there.
  if (!split) tree.KeepRightmost(*leaf.get(), keys + (placed - 1) * size, false);
  leaf.Release();
  tree.Done(true);
  return placed;
}

void TDataCursor::DeleteKey(const uint8_t* key) {
  const TKeyChange change(OpenedTable().IndexFile());
  TIndexTree tree(*this);
  tree.mend_ = true;
  TIndexTree::TPinned leaf(tree, tree.Descend(key, false, false));
  if (leaf.get() == nullptr || !tree.found_) tree.Corrupt();
  tree.AdjustPathCounts(-1);
  tree.DeleteEntry(leaf.get());
  tree.Done(true);
}

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
  // A new key that is taken fails before the old one goes, so a failed replace loses no entry.
  if (CompareKeys(oldKey, newKey, activeIndex_.KeySize) != 0 && KeyExists(newKey)) RaiseKeyViolation();
  DeleteKey(oldKey);
  InsertKey(newKey, recordNumber);
}

bool TDataCursor::KeyExists(const uint8_t* key) {
  // The index an append repositions on counts its keys here already: its insert resumes from here.
  const bool counting = insertedEntry_.Index == activeIndex_.Number;
  // A key after the greatest of the index is absent: its insert goes to the rightmost leaf itself.
  const auto compare = [this](const uint8_t* a, const uint8_t* b) {
    return CompareKeys(a, b, activeIndex_.KeySize);
  };
  if (TIndexTree::ValidRightmost(*this, key, counting, compare) != nullptr) {
    lookupMemo_.Index = 0xFF;
    return false;
  }
  bool exists = false;
  bool remembered = false;
  {
    // A unique check reads the leaf that the insert after it changes.
    const TKeyChange change(OpenedTable().IndexFile());
    TIndexTree tree(*this);
    for (;;) {
      TIndexTree::TPinned leaf(tree, tree.Descend(key, false, counting));
      if (tree.restart_) continue;
      // A unique check is followed by the insert of the same key: it resumes from here.
      remembered = leaf.get() != nullptr && !tree.found_ && !tree.movedRight_;
      if (remembered) tree.Remember(*leaf.get(), key, counting);
      exists = leaf.get() != nullptr && tree.found_;
      break;
    }
    tree.Done(false);
  }
  // Releasing a dirty page moves the file's stamp although this lookup changed nothing: the stamp the
  // insert compares with is the one after the lookup has given its pages back.
  if (remembered) lookupMemo_.Stamp = OpenedTable().IndexFile().ContentStamp();
  return exists;
}

int32_t TDataCursor::KeyRecordNumber(const uint8_t* key) {
  TIndexTree tree(*this);
  for (;;) {
    TIndexTree::TPinned leaf(tree, tree.Descend(key, false, true));
    if (tree.restart_) continue;
    if (leaf.get() == nullptr || !tree.found_) return 0;
    return static_cast<int32_t>(tree.keysBefore_ + 1);
  }
}

bool TDataCursor::ValidateSubtree(int32_t pageNumber, const uint8_t* firstKey, int64_t expectedCount) {
  TIndexTree tree(*this);
  return tree.ValidateTree(pageNumber, firstKey, expectedCount);
}

bool TDataCursor::CollectRangeRecords(const TPage& page, TDataBitmap& bitmap, bool& restart, int32_t position,
                                      const uint8_t* endKey) {
  restart = false;
  TIndexTree tree(*this);
  const TPage* leaf = &page;
  TIndexTree::TPinned next(tree, nullptr);
  for (int32_t guard = 0;; ++guard) {
    // A chain longer than the file has pages runs in a circle.
    if (guard > table_->GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
    if (leaf->IsBranch()) Raise(VASKOR_INDEXCORRUPT);
    for (int32_t n = position < 1 ? 1 : position; n <= leaf->GetKeyCount(); ++n) {
      if (CompareKeys(leaf->GetEntryKey(n), endKey, activeIndex_.KeySize) > 0) return true;
      const int32_t record = leaf->GetEntryRef(n);
      if (record < 1 || record > bitmap.Size()) Raise(VASKOR_INDEXCORRUPT);
      bitmap.SetBit(record);
    }
    const int32_t following = leaf->GetNextPage();
    if (following == 0) return true;
    TPage* fetched = nullptr;
    if (!tree.TryFetch(following, fetched)) {
      restart = true;
      return false;
    }
    next.Reset(fetched);
    leaf = fetched;
    position = 1;
  }
}

}  // namespace vaskor
