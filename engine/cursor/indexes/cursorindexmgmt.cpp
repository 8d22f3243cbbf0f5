// Index management of an open, exclusive table: adding an index built over every record, deleting
// indexes with their pages, the default indexes of a recreated index file and the index file's backup.
// Invariant: a build that does not complete leaves the table as it was before the call, since no record
// is discarded before the build has completed and the index file comes back from its backup; a record
// is discarded only when the caller asked for duplicates to go or the data-lost callback agreed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/steps.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Servers before this version take no option B with an added index.
constexpr int64_t kWireVersionIndexOptionB = 42500;

// A record slot, pinned until the holder goes.
class TSlot {
 public:
  TSlot(TDataTable& table, TRecord* record) : table_(table), record_(record) {}
  ~TSlot() {
    if (record_ != nullptr) table_.ReleaseRecord(record_);
  }
  TSlot(const TSlot&) = delete;
  TSlot& operator=(const TSlot&) = delete;
  TRecord* operator->() const { return record_; }
  TRecord* Get() const { return record_; }
  uint8_t* Data() const { return record_->Data(); }

 private:
  TDataTable& table_;
  TRecord* record_;
};

// Runs `work`, then `restore`. When `work` raises, `restore` is still tried and the first failure goes
// on: a failed step must not leave the cursor on a scratch index.
template <typename Work, typename Restore>
void RunThenRestore(Work&& work, Restore&& restore) {
  ReleasingOnFailure(work, restore);
  restore();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Guards and helpers

void TDataCursor::RequireExclusiveWrite() {
  OpenedTable();
  if (!exclusive_) Raise(VASKOR_NEEDEXCLACCESS);
  if (readOnly_) Raise(VASKOR_OSEACCES);
}

void TDataCursor::ReloadActiveIndex(uint8_t number) {
  TDataTable& table = OpenedTable();
  if (number != kPhysicalOrder && number != kNoActiveIndex && number != kTextIndexSlot &&
      number > table.GetIndexCount()) {
    number = kPrimaryIndexNumber;
  }
  activeIndex_ = DescribeIndex(number);
  // Pages of the cursor's leaf copy may have gone: the view starts over from the tree.
  EmptyLeafCopy();
}

void TDataCursor::RestartView() {
  ClearRange();
  RecomputeFiltering();
  RefreshRangeAndFilters();
  SetToBegin();
}

void TDataCursor::CompleteKeySize(TIndexDescriptor& descriptor, bool primary) {
  const std::string messageName = primary ? std::string(kPrimaryIndexMessageName) : descriptor.Name;
  size_t count = 0;
  int32_t keySize = KeyFieldsSize(
      descriptor, messageName,
      [this](uint16_t number) -> const TFieldDescriptor* { return GetTableFieldDef(number); }, count);
  // An index without key fields would take every record for a duplicate of the first.
  const int32_t limit = std::min(kKeyFieldsLimit, (GetIndexPageSize() - kPageHeaderSize) / 3);
  if (keySize == 0 || keySize > limit) Raise(VASKOR_INVALIDKEY, {.Index = messageName});
  if (primary) descriptor.Unique = 1;
  if (descriptor.Unique == 0) keySize += kRecordIdentSize;
  descriptor.FieldCount = static_cast<uint8_t>(count);
  descriptor.KeySize = static_cast<uint16_t>(keySize);
}

// ---------------------------------------------------------------------------------------------
// Adding an index

void TDataCursor::AddPrimaryIndex(TIndexDescriptor& descriptor, bool removeDuplicates, uint8_t optionA,
                                  uint8_t optionB) {
  AddIndex(descriptor, true, removeDuplicates, optionA, optionB);
}

void TDataCursor::AddSecondaryIndex(TIndexDescriptor& descriptor, bool removeDuplicates, uint8_t optionA,
                                    uint8_t optionB) {
  AddIndex(descriptor, false, removeDuplicates, optionA, optionB);
}

// Request items after the handle: the position; the descriptor (768 bytes); option A; option B (servers
// of 4.25 and later). Reply: the cursor state.
void TDataCursor::AddIndex(TIndexDescriptor& descriptor, bool primary, bool removeDuplicates, uint8_t optionA,
                           uint8_t optionB) {
  OpenedTable();
  directory_.CommitIfActive();
  RequireExclusiveWrite();
  CompleteKeySize(descriptor, primary);
  TDataTable& table = OpenedTable();

  if (IsRemote()) {
    // A build stopped through the data-lost question leaves the server's table without the index, as a
    // local build does, and answers like a completed one: the definition is taken only when the caller
    // never said stop.
    bool stopped = false;
    const TDataLostCallback caller = onDataLost_;
    if (caller.Assigned()) {
      onDataLost_.Routine = [&stopped, caller](void* owner, TDataLossCause cause, const std::string& context,
                                               bool& continueWork, bool& stopAsking) {
        caller.Routine(owner, cause, context, continueWork, stopAsking);
        if (!continueWork) stopped = true;
      };
    }
    struct TRestore {
      TDataLostCallback& Slot;
      const TDataLostCallback& Saved;
      ~TRestore() { Slot = Saved; }
    } restore{onDataLost_, caller};
    SimpleRemoteRequest(
        primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX,
        [&] {
          WritePosition();
          std::array<uint8_t, kIndexDescriptorSize> image{};
          descriptor.Encode(image.data());
          WriteParam(image.data(), image.size());
          Request().WriteUInt8(optionA);
          if (GetServerVersion() >= kWireVersionIndexOptionB) Request().WriteUInt8(optionB);
        },
        [&] {
          if (stopped) {
            // Nothing to take.
          } else if (primary) {
            table.SetPrimaryIndexDef(descriptor);
          } else {
            table.AddIndexDef(descriptor);
          }
          ReadCursorState();
        });
    return;
  }

  const uint8_t formerIndex = activeIndex_.Number;
  const std::string& backupPath = directory_.TSessionDatabase::Directory();
  table.SaveIndexBackup(backupPath);
  bool completed = false;
  std::vector<int32_t> duplicates;
  uint8_t number = kPrimaryIndexNumber;
  try {
    if (primary) {
      // The default RecordID tree that the new primary index replaces gives its pages back.
      if (table.HasDefaultPrimaryIndex() && table.GetIndexRoot(kPrimaryIndexNumber) != 0) {
        SelectEditIndex(kPrimaryIndexNumber);
        FreeIndexPages(table.GetIndexRoot(kPrimaryIndexNumber));
      }
      table.SetPrimaryIndexDef(descriptor);
    } else {
      table.AddIndexDef(descriptor);
      number = static_cast<uint8_t>(table.GetIndexCount());
    }
    activeIndex_ = DescribeIndex(number);

    bool continueWork = true;
    bool stopAsking = false;
    if (table.GetRecordCount() > 0) {
      TProgressStepper stepper = NewProgressPhase();
      const int32_t last = GetLastRecordNumber();
      for (int32_t slot = 1; slot <= last && continueWork; ++slot) {
        try {
          TSlot record(table, FetchRecordSlot(slot));
          if (record->GetStatus() != kRecordFree) {
            SelectEditIndex(number);
            BuildKey(record.Data(), editKey_.data());
            InsertKey(editKey_.data(), slot);
          }
        } catch (const EVASKOREngineError& error) {
          const bool duplicate = error.ErrorCode == VASKOR_KEYVIOL;
          // A record is given up unasked only where duplicates are to go; any other question needs
          // someone to answer it, and without a callback the build fails whole, every record kept.
          if (!stopAsking && !(duplicate && removeDuplicates) && !HasDataLostCallback()) throw;
          if (duplicate) {
            if (!removeDuplicates && !stopAsking) {
              DoDataLost(dlKeyViolation, error.ErrorIndex, continueWork, stopAsking);
            }
            // Kept for after the build: a build stopped later must find every record where it was.
            if (continueWork) duplicates.push_back(slot);
          } else if (!stopAsking) {
            DoDataLost(dlUnknown, std::string(), continueWork, stopAsking);
          }
        } catch (const std::exception&) {
          if (!HasDataLostCallback()) throw;
          DoDataLost(dlUnknown, std::string(), continueWork, stopAsking);
        }
        StepProgress(stepper, TProgressStepper::RoundedPercent(slot, last));
      }
      FinishProgress(stepper);
    }

    if (continueWork) {
      std::vector<uint8_t> holders;
      if (primary) {
        for (int32_t n = 1; n <= table.GetIndexCount(); ++n) holders.push_back(static_cast<uint8_t>(n));
      } else {
        for (int32_t n = 0; n < number; ++n) holders.push_back(static_cast<uint8_t>(n));
      }
      // From the first discard on the data file has moved on: the new index file is the one to keep.
      completed = true;
      for (const int32_t slot : duplicates) DiscardRecord(slot, holders);
      FlushBuffers(false, false, true, true, table.HasBlobFields());
      table.RestoreIndexBackup(backupPath, true, true);
    } else {
      table.RestoreIndexBackup(backupPath, false, true);
    }
  } catch (...) {
    // Whatever stopped the build, the table gets the indexes it had; a failure after the discards
    // keeps the new index file, which then holds the keys of every remaining record.
    try {
      table.RestoreIndexBackup(backupPath, completed, true);
    } catch (...) {
    }
    try {
      ReloadActiveIndex(formerIndex);
      RestartView();
    } catch (...) {
    }
    throw;
  }
  ReloadActiveIndex(formerIndex);
  RestartView();
}

// ---------------------------------------------------------------------------------------------
// Deleting indexes

void TDataCursor::DeleteIndex(const std::string& name) {
  RequireExclusiveWrite();
  TDataTable& table = OpenedTable();
  const std::string wanted = Trim(name);
  int32_t found = -1;
  for (int32_t n = 0; n <= table.GetIndexCount(); ++n) {
    if (SameText(Trim(table.GetIndexDef(n).Name), wanted)) {
      found = n;
      break;
    }
  }
  if (found < 0) Raise(VASKOR_INVALIDINDEXNAME, {.Index = name});

  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_DELETEINDEX,
        [&] {
          WritePosition();
          WriteStringParam(name);
        },
        [&] {
          ClearRange();
          table.DeleteIndexDef(found, true);
          ReloadActiveIndex(kPrimaryIndexNumber);
          RecomputeFiltering();
          ReadCursorState();
        });
    return;
  }
  DropIndexesAndRestart(found, found);
}

void TDataCursor::DeleteAllIndexes() {
  RequireExclusiveWrite();
  TDataTable& table = OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_DELETEALLINDEXES, [&] { WritePosition(); },
        [&] {
          ClearRange();
          for (int32_t n = table.GetIndexCount(); n >= 0; --n) table.DeleteIndexDef(n, true);
          ReloadActiveIndex(kPrimaryIndexNumber);
          RecomputeFiltering();
          ReadCursorState();
        });
    return;
  }
  DropIndexesAndRestart(table.GetIndexCount(), 0);
}

// Drops the slots from `highest` down to `lowest`; whether that fails or not, the cursor ends on the
// primary index with a fresh view (the flush only after a drop that went through).
void TDataCursor::DropIndexesAndRestart(int32_t highest, int32_t lowest) {
  const auto restart = [this] {
    ReloadActiveIndex(kPrimaryIndexNumber);
    RestartView();
  };
  ClearRange();
  ReleasingOnFailure(
      [&] {
        for (int32_t n = highest; n >= lowest; --n) DropIndex(n, true, true);
      },
      restart);
  FlushBuffers(false, false, true, true, false);
  restart();
}

void TDataCursor::DropIndex(int32_t number, bool rebuildDefaultPrimary, bool removeSlot) {
  TDataTable& table = OpenedTable();
  if (number < 0 || number >= kIndexSlotCount)
    Raise(VASKOR_INVALIDINDEXNAME, {.Index = std::to_string(number)});
  const uint8_t formerIndex = activeIndex_.Number;
  const bool defaultPrimary = table.HasDefaultPrimaryIndex();
  RunThenRestore(
      [&] {
        if (!IsRemote()) {
          if ((number > 0 || !defaultPrimary) && table.GetIndexRoot(number) != 0) {
            SelectEditIndex(static_cast<uint8_t>(number));
            FreeIndexPages(table.GetIndexRoot(number));
          }
          // The slot may stay (or be the full-text slot, whose root the descriptor removal keeps): its
          // freed pages must not stay reachable from it.
          if (number > 0 || !defaultPrimary) table.SetIndexRoot(number, 0);
        }
        table.DeleteIndexDef(number, removeSlot);
        if (!IsRemote() && number == kPrimaryIndexNumber && !defaultPrimary && rebuildDefaultPrimary) {
          activeIndex_ = DescribeIndex(kPrimaryIndexNumber);
          BuildDefaultPrimaryIndex();
        }
      },
      [&] { ReloadActiveIndex(formerIndex); });
}

// Collects the subtree first, then frees it children before parents; a page met twice or a tree deeper
// than a descent may go is damage, and nothing is freed then.
void TDataCursor::FreeIndexPages(int32_t page) {
  TDataTable& table = OpenedTable();
  const uint8_t index = activeIndex_.Number;
  if (index >= kIndexSlotCount) Raise(VASKOR_INDEXCORRUPT);
  const auto fetch = [&](int32_t number) {
    if (number < 1 || number > table.GetPageCount()) Raise(VASKOR_INDEXCORRUPT);
    TPage* fetched = nullptr;
    while (!table.GetPage(this, index, number, fetched)) {
    }
    return fetched;
  };
  struct TPending {
    int32_t Page;
    int32_t Depth;
  };
  std::vector<int32_t> order;
  std::set<int32_t> seen;
  std::vector<TPending> pending{{page, 1}};
  while (!pending.empty()) {
    const TPending next = pending.back();
    pending.pop_back();
    if (next.Depth > kMaxTreeDepth || !seen.insert(next.Page).second) Raise(VASKOR_INDEXCORRUPT);
    TPage* fetched = fetch(next.Page);
    std::vector<int32_t> children;
    if (fetched->IsBranch()) {
      for (int32_t n = 1; n <= fetched->GetKeyCount(); ++n) children.push_back(fetched->GetEntryRef(n));
    }
    table.ReleasePage(fetched);
    order.push_back(next.Page);
    for (const int32_t child : children) pending.push_back({child, next.Depth + 1});
  }
  for (auto number = order.rbegin(); number != order.rend(); ++number) {
    TPage* freed = fetch(*number);
    const int32_t head = table.GetFreePage();
    freed->SetKeyCount(0);
    freed->ComputeCompressedSize();
    freed->SetPrevPage(0);
    freed->SetNextPage(head == table.GetPageCount() + 1 ? 0 : head);
    freed->SetDirty(true);
    table.SetFreePage(*number);
    table.ReleasePage(freed);
  }
}

// ---------------------------------------------------------------------------------------------
// Default indexes

void TDataCursor::BuildDefaultPrimaryIndex() {
  TDataTable& table = OpenedTable();
  const uint8_t formerIndex = activeIndex_.Number;
  RunThenRestore(
      [&] {
        SelectEditIndex(kPrimaryIndexNumber);
        table.SetRecordCount(0);
        const int32_t last = GetLastRecordNumber();
        for (int32_t slot = 1; slot <= last; ++slot) {
          TSlot record(table, FetchRecordSlot(slot));
          if (record->GetStatus() == kRecordFree) continue;
          table.IncRecordCount();
          BuildKey(record.Data(), editKey_.data());
          InsertKey(editKey_.data(), slot);
        }
      },
      [&] { SelectEditIndex(formerIndex); });
}

void TDataCursor::BuildDefaultIndexes() {
  TDataTable& table = OpenedTable();
  if (IsRemote()) return;
  const uint8_t formerIndex = activeIndex_.Number;
  const bool locked = !exclusive_ && !lockFree_;
  if (locked) {
    table.WriteLock();
    SaveChangeCounters();
  }
  try {
    table.SetIndexDef(kPrimaryIndexNumber, DefaultPrimaryIndex());
    activeIndex_ = DescribeIndex(kPrimaryIndexNumber);
    BuildDefaultPrimaryIndex();
    table.SetIndexDef(kTextIndexSlot, TextIndexDescriptor());
    table.MarkModified(false, true, false);
    FlushBuffers(true, false, true, true, false);
  } catch (...) {
    try {
      activeIndex_ = DescribeIndex(formerIndex);
    } catch (...) {
    }
    if (locked) table.WriteUnlock();
    throw;
  }
  activeIndex_ = DescribeIndex(formerIndex);
  if (locked) table.WriteUnlock();
}

// ---------------------------------------------------------------------------------------------
// Removing a record during an index build

void TDataCursor::DiscardRecord(int32_t recordNumber, std::span<const uint8_t> indexes) {
  TDataTable& table = OpenedTable();
  const uint8_t formerIndex = activeIndex_.Number;
  RunThenRestore(
      [&] {
        TSlot slot(table, FetchRecordSlot(recordNumber));
        if (slot->GetStatus() == kRecordFree) Raise(VASKOR_KEYORRECDELETED);
        // The keys and words are built from a copy: emptying the BLOBs rewrites the slot's image.
        std::vector<uint8_t> image(slot.Data(),
                                   slot.Data() + std::min<int32_t>(recordSize_, slot->PayloadSize()));
        for (const uint8_t n : indexes) {
          SelectEditIndex(n);
          BuildKey(image.data(), editKey_.data());
          DeleteKey(editKey_.data());
        }
        table.DecRecordCount();
        if (table.HasBlobFields()) {
          EmptyRecordBlobs(slot.Data());
          DeleteRecordWords(image.data(), recordNumber);
          PostRecordBlobs(slot.Data(), false);
        } else {
          DeleteRecordWords(image.data(), recordNumber);
        }
        FreeRecord(slot.Get());
      },
      [&] { SelectEditIndex(formerIndex); });
}

// ---------------------------------------------------------------------------------------------
// The index file's backup

void TDataCursor::SaveIndexBackup(const std::string& databasePath) {
  OpenedTable().SaveIndexBackup(databasePath);
}

void TDataCursor::RestoreIndexBackup(const std::string& databasePath, bool keepCurrent, bool deleteBackup) {
  OpenedTable().RestoreIndexBackup(databasePath, keepCurrent, deleteBackup);
}

void TDataCursor::EmptyIndexFile() {
  OpenedTable().EmptyIndexFile();
}

void TDataCursor::DiscardBuffers(bool trim, bool rereadHeaders, bool rereadIndexDescriptors) {
  OpenedTable().DiscardBuffers(trim, rereadHeaders, rereadIndexDescriptors);
}

}  // namespace vaskor
