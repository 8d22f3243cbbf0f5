// Gathered appends: sessions of one process appending to one table queue their records at the data
// file they share, and the session that takes the table's write lock appends the queue under its one
// hold, with one flush for the group. A queued session takes no lock and replays no other session's
// writes. Invariant: an append is acknowledged (marked done) only once the flush that carries its record
// is over, and a failure reaches only the appends it touched.
#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/pinned.h"
#include "engine/runtime/steps.h"
#include "engine/storage/files/basefile.h"
#include "engine/storage/files/gathering.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// One queued append: what its owner asked and, once done, what came of it.
struct TGatheredAppend : TGatheredWrite {
  uint8_t* Record = nullptr;  // the owner's record, which gets the number of the slot written
  bool ComputeHash = false;
  bool SkipKeyCheck = false;
  bool KeepNextFree = false;
  int32_t Number = 0;
  std::vector<uint8_t> Stored;  // the stored image as written
};

namespace {

// Records one hold appends at most: the group's last owner waits for the whole group.
constexpr size_t kMostGathered = 64;

void CopyGroupStored(TRecord& target, const uint8_t* source, size_t size) {
  std::memcpy(target.Data(), source, std::min(size, static_cast<size_t>(target.PayloadSize())));
}

}  // namespace

bool TDataCursor::AppendGathers(bool reposition, bool keepAutoIncValues) {
  // The holder appends through its own cursor: only what depends on the table alone may go that way.
  // A session that holds any lock of the table could keep the holder waiting for itself.
  if (reposition || keepAutoIncValues || exclusive_ || lockFree_ || IsRemote() || hasAutoIncrement_ ||
      keepRecordIDs_ || filters_.Active || suppressChangeDetection_ || IsInTransaction() ||
      GetSession().ForceBufferFlush()) {
    return false;
  }
  TDataTable& table = OpenedTable();
  const TDataTableLocks* slot = table.LockSlot();
  return slot != nullptr && slot->Flags() == 0 && !table.TableLocked() && !table.TableLockHeld() &&
         !table.HasBlobFields() && table.DataFile().File() != nullptr;
}

std::exception_ptr TDataCursor::AppendGathered(uint8_t* record, bool computeHash, bool skipKeyCheck,
                                               bool keepNextFree) {
  TDataTable& table = OpenedTable();
  TWriteGathering& gathering = table.DataFile().File()->Gathering();
  TGatheredAppend own;
  own.Record = record;
  own.ComputeHash = computeHash;
  own.SkipKeyCheck = skipKeyCheck;
  own.KeepNextFree = keepNextFree;
  ClearEditOriginal(false);
  // Room first: nothing may fail between taking the turn and giving it up but the writes themselves.
  std::vector<TGatheredWrite*> taken;
  std::vector<TGatheredAppend*> group;
  taken.reserve(kMostGathered);
  group.reserve(kMostGathered);
  if (gathering.Join(own)) {
    // The turn is this session's: it takes the lock and appends what waits by then, its own first.
    std::exception_ptr lockFailure;
    try {
      BeginWrite();
    } catch (...) {
      lockFailure = std::current_exception();
    }
    if (lockFailure) {
      own.Failure = lockFailure;
      gathering.Withdraw(own);
    } else {
      gathering.Take(own, kMostGathered, taken);
      for (TGatheredWrite* write : taken) group.push_back(static_cast<TGatheredAppend*>(write));
      WriteAppendGroup(group);
      gathering.Finish(taken);
    }
  }
  if (own.Failure) {
    ClearEditOriginal(false);
    std::rethrow_exception(own.Failure);
  }
  // The cursor stands as after an append of its own: on the new record, the record told its slot. Its
  // table learns of the append from the disk at its next lock, as of any other session's.
  const int32_t number = own.Number;
  CopyGroupStored(*currentRecord_, own.Stored.data(), own.Stored.size());
  currentRecord_->SetNumber(number);
  CopyGroupStored(*workRecord_, own.Stored.data(), own.Stored.size());
  navigation_.PhysicalRecordNumber = number;
  PutInt32LE(record + kRecordNextFreeOffset, number);
  std::exception_ptr failure;
  try {
    RefreshAfterWrite(number, currentRecord_->Data(), editOriginal_->Data());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  std::exception_ptr triggerFailure = RunAfterTrigger(kTriggerAfterInsert, workRecord_->Data(), number);
  ClearEditOriginal(false);
  return triggerFailure;
}

void TDataCursor::WriteAppendGroup(std::vector<TGatheredAppend*>& group) {
  const uint8_t formerIndex = activeIndex_.Number;
  const auto stored = static_cast<size_t>(std::max(OpenedTable().GetRecordSize(), 0));
  bool anyWritten = false;
  for (TGatheredAppend* append : group) {
    try {
      ClearEditOriginal(false);
      append->Number =
          AppendGroupRecord(append->Record, append->ComputeHash, append->SkipKeyCheck, append->KeepNextFree);
      append->Stored.assign(workRecord_->Data(), workRecord_->Data() + stored);
      anyWritten = true;
    } catch (...) {
      append->Failure = std::current_exception();
    }
  }
  std::exception_ptr failure;
  TSteps steps(failure);
  steps.Run([&] { SelectEditIndex(formerIndex); });
  if (anyWritten) {
    // Every record of the group reaches the disk in this one flush, or none is acknowledged.
    steps.Run([&] { FlushBuffers(false, false, true, true, false); });
    // This cursor saved the table's counters with the flush: it must know the others' records too.
    for (TGatheredAppend* append : group) {
      if (!append->Failure)
        steps.Run([&] { RefreshAfterWrite(append->Number, append->Stored.data(), editOriginal_->Data()); });
    }
  }
  insertedEntry_.Clear();
  steps.Run([&] { EndWrite(); });
  try {
    steps.Finish();
  } catch (...) {
    const std::exception_ptr late = std::current_exception();
    for (TGatheredAppend* append : group) {
      if (!append->Failure) append->Failure = late;
    }
  }
}

int32_t TDataCursor::AppendGroupRecord(uint8_t* record, bool computeHash, bool skipKeyCheck,
                                       bool keepNextFree) {
  TDataTable& table = OpenedTable();
  const int32_t number = FreeRecordHead();
  editOriginal_->SetNumber(number);
  const int32_t stored = table.GetRecordSize();
  TRecord& work = *workRecord_;
  uint8_t* image = StartAppendImage(record, number, stored, keepNextFree);
  if (hasConstraints_) CheckConstraints(image);
  const int32_t lastId = table.GetLastRecordID();
  AssignRecordID(image, false);
  if (computeHash) work.SetRecordHash(RecordHash(image));
  if (!skipKeyCheck) CheckUniqueKeys(image, nullptr, 0);

  TPinnedRecord slot(table);
  slot.Reset(AllocateRecord());
  if (slot->Number() != number) Raise(VASKOR_FILECORRUPT);
  CopyGroupStored(*slot.Get(), image, static_cast<size_t>(stored));
  slot->SetDirty(true);
  slot->SetNextFreeNoDirty(number);
  table.IncRecordCount();
  KeepAppendedRecordID(image, lastId);
  const int32_t indexCount = table.GetIndexCount();
  for (int32_t n = 0; n <= indexCount; ++n) {
    SelectEditIndex(static_cast<uint8_t>(n));
    BuildKey(slot.Data(), editKey_.data());
    InsertKey(editKey_.data(), number);
  }
  InsertRecordWords(slot.Data(), number);
  CopyGroupStored(work, slot.Data(), static_cast<size_t>(stored));
  return number;
}

}  // namespace vaskor
