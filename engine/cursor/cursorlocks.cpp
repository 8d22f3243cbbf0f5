// The cursor's side of multi-user access: read and write brackets with change detection, explicit
// record, table and semaphore locks, buffer flushes and the table size. Invariant: every bracket that
// takes a table lock releases it again when its own resynchronisation fails, so a raising Begin leaves
// nothing held for the caller's finally section to miss.
#include <algorithm>
#include <cstdint>

#include "engine/cursor/cursor.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/steps.h"
#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"

namespace vaskor {

void TDataCursor::Resynchronize() {
  SaveChangeCounters();
  RefreshRangeAndFilters();
  Reposition();
}

void TDataCursor::AttachChangeCheck(TDataTable& table) {
  // No cursor is captured: the table outlives any one cursor, and the asking cursor comes with the call.
  table.SetChangeCheck([](TDataCursor* cursor) { return cursor != nullptr && cursor->CheckTableChanged(); });
}

// ---------------------------------------------------------------------------------------------
// Brackets

void TDataCursor::BeginRead() {
  if (table_ == nullptr || IsRemote() || exclusive_ || lockFree_) return;
  if (GetSession().StrictChangeDetection()) {
    BeginReadLocked();
  } else {
    CheckChanged();
  }
}

bool TDataCursor::BeginReadLocked() {
  TDataTable& table = OpenedTable();
  if (IsRemote() || exclusive_ || lockFree_) return false;
  const bool reread = table.ReadLock();
  if (suppressChangeDetection_ || (!reread && !TableChanged())) {
    // A callback's verdicts may change at any time: they are asked again on every read.
    if (HasActiveCallbackFilter()) {
      ReleasingOnFailure([this] { RefreshRangeAndFilters(); }, [&table] { table.ReadUnlock(); });
    }
    return false;
  }
  ReleasingOnFailure([this] { Resynchronize(); }, [&table] { table.ReadUnlock(); });
  return true;
}

void TDataCursor::EndRead() {
  if (table_ == nullptr || IsRemote() || exclusive_ || lockFree_) return;
  table_->ReadUnlock();
}

void TDataCursor::BeginWrite() {
  TDataTable& table = OpenedTable();
  if (IsRemote() || exclusive_ || lockFree_) return;
  const bool reread = table.WriteLock();
  if (suppressChangeDetection_ || (!reread && !TableChanged())) return;
  ReleasingOnFailure([this] { Resynchronize(); }, [&table] { table.WriteUnlock(); });
}

void TDataCursor::EndWrite() {
  if (table_ == nullptr || IsRemote() || exclusive_ || lockFree_) return;
  table_->WriteUnlock();
}

bool TDataCursor::HoldsReadLock() const {
  return table_ != nullptr && table_->LockSlot() != nullptr && table_->LockSlot()->ReadLockOffset() != 0;
}

void TDataCursor::PrefetchAfterStep(int direction, int32_t standing) {
  // Enough to spread one lock over many steps; a few of the data cache's buffers at most, so that what
  // comes in never pushes out what the steps before it read.
  constexpr int32_t kMostRecords = 64;
  if (standing != 0 && direction == scan_.Direction && standing == scan_.Record) {
    scan_.Steps = std::min(scan_.Steps + 1, kMostRecords);
  } else {
    scan_.Steps = 0;
  }
  scan_.Direction = direction;
  scan_.Record = navigation_.PhysicalRecordNumber;
  const TPage* leaf = navigation_.LeafPage.get();
  if (leaf == nullptr || IsPhysicalOrder() || !HoldsReadLock() || GetSession().StrictChangeDetection())
    return;
  TDataTable& table = OpenedTable();
  const int32_t step = direction == kDirectionBackward ? -1 : 1;
  const int32_t last = table.GetPhysicalRecordCount();
  int32_t budget = std::min(scan_.Steps, table.DataFile().GetMaxBuffers() / 8);
  // The records read here are read once, by the steps to come: they must not push out what others use.
  TDataFile& data = table.DataFile();
  data.SetReadingAhead(true);
  struct TAheadEnd {
    TDataFile& Data;
    ~TAheadEnd() { Data.SetReadingAhead(false); }
  } aheadEnd{data};
  // The steps pass over the records the filters reject without reading them.
  const TDataBitmap* visible = filters_.Active ? &filters_.Result : nullptr;
  for (int32_t position = navigation_.LeafPosition + step;
       budget > 0 && position >= 1 && position <= leaf->GetKeyCount(); position += step) {
    const int32_t number = leaf->GetEntryRef(position);
    // A damaged entry or a failing read is left for the step that reaches it to report: this step's
    // own record was read.
    if (number < 1 || number > last) return;
    if (visible != nullptr && (number > visible->Size() || !visible->GetBit(number))) continue;
    --budget;
    // A walk that reads past a full cache holds its next records in the scan run already.
    if (number >= scanRun_.First && number - scanRun_.First < scanRun_.Count) return;
    TRecord* record = nullptr;
    try {
      if (!GetRecord(number, false, kDirectionNone, record, true)) return;
    } catch (const EVASKOREngineError&) {
      return;
    }
    table.ReleaseRecord(record);
  }
}

bool TDataCursor::CheckTableChanged() {
  if (table_ == nullptr || IsRemote() || exclusive_ || lockFree_) return false;
  // The counters stay as saved: the next bracket sees them moved and resynchronises the cursor.
  return table_->ReadLock();
}

// ---------------------------------------------------------------------------------------------
// Explicit locks

void TDataCursor::LockRecord(int32_t number) {
  TDataTable& table = OpenedTable();
  if (exclusive_ || lockFree_) return;
  if (number == 0) number = navigation_.PhysicalRecordNumber;
  // A remote cursor's server locked the record while serving the request: only the local note here.
  const bool reread = table.LockRecord(number);
  if (IsRemote() || suppressChangeDetection_) return;
  if (reread || TableChanged()) Resynchronize();
}

void TDataCursor::UnlockRecord(int32_t number, bool localOnly) {
  TDataTable& table = OpenedTable();
  if (exclusive_ || lockFree_) return;
  if (IsRemote() && !localOnly) {
    SimpleRemoteRequest(REQUEST_UNLOCKRECORD, [this, number] {
      WritePosition();
      Request().WriteInt32(number);
    });
  }
  table.UnlockRecord(number);
}

void TDataCursor::LockTable() {
  TDataTable& table = OpenedTable();
  if (exclusive_ || lockFree_) return;
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_LOCKTABLE, {}, [this] { ReadCursorState(); });
    table.LockTable();
    return;
  }
  const bool reread = table.LockTable();
  if (suppressChangeDetection_) return;
  if (reread || TableChanged()) Resynchronize();
}

void TDataCursor::UnlockTable() {
  TDataTable& table = OpenedTable();
  if (exclusive_ || lockFree_) return;
  if (IsRemote()) SimpleRemoteRequest(REQUEST_UNLOCKTABLE, {});
  table.UnlockTable();
}

bool TDataCursor::LockSemaphore(int32_t number) {
  TDataTable& table = OpenedTable();
  // Semaphores serve exclusive cursors too; a lock-free table takes no lock of any kind.
  if (lockFree_) return false;
  if (IsRemote()) {
    bool locked = false;
    SimpleRemoteRequest(
        REQUEST_LOCKSEMAPHORE, [this, number] { Request().WriteInt32(number); },
        [this, &locked] { locked = Reply().ReadBool(); });
    return locked;
  }
  return table.LockSemaphore(number);
}

bool TDataCursor::UnlockSemaphore(int32_t number) {
  TDataTable& table = OpenedTable();
  if (lockFree_) return false;
  if (IsRemote()) {
    bool unlocked = false;
    SimpleRemoteRequest(
        REQUEST_UNLOCKSEMAPHORE, [this, number] { Request().WriteInt32(number); },
        [this, &unlocked] { unlocked = Reply().ReadBool(); });
    return unlocked;
  }
  return table.UnlockSemaphore(number);
}

// ---------------------------------------------------------------------------------------------
// Flushing and size

void TDataCursor::FlushBuffers(bool force, bool dropCache, bool dataChanged, bool indexChanged,
                               bool blobChanged) {
  TDataTable& table = OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_FLUSHBUFFERS, [&] {
      for (const bool flag : {force, dropCache, dataChanged, indexChanged, blobChanged})
        Request().WriteBool(flag);
    });
    return;
  }
  if (force || !exclusive_) {
    table.WriteChanges(false, dataChanged, GetSession().ForceBufferFlush(), blobChanged, indexChanged);
    // Inside a transaction the writes wait for the commit: the dirty buffers are the only copy of the
    // transaction's changes, so they are never dropped then.
    if (dropCache && !table.InTransaction()) table.DiscardBuffers(false, false, false);
  } else {
    table.MarkModified(dataChanged, indexChanged, blobChanged);
  }
  SaveChangeCounters();
}

void TDataCursor::FlushFreedSlot(bool blobChanged) {
  TDataTable& table = OpenedTable();
  if (exclusive_) {
    table.MarkModified(true, false, blobChanged);
  } else {
    table.WriteChanges(false, true, GetSession().ForceBufferFlush(), blobChanged, false, true);
  }
  SaveChangeCounters();
}

void TDataCursor::FlushOSBuffers() {
  TDataTable& table = OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(REQUEST_FLUSHOSBUFFERS, {});
    return;
  }
  table.FlushOSBuffers();
}

int64_t TDataCursor::GetTableSize() {
  if (!active_ || table_ == nullptr) return 0;
  if (IsRemote()) {
    int64_t size = 0;
    SimpleRemoteRequest(REQUEST_TABLESIZE, {}, [this, &size] { size = Reply().ReadInt64(); });
    return size;
  }
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

int64_t TDataCursor::GetDataFileSize() {
  return OpenedTable().GetDataSize();
}

int64_t TDataCursor::GetIndexFileSize() {
  return OpenedTable().GetIndexSize();
}

int64_t TDataCursor::GetBlobFileSize() {
  return OpenedTable().GetBlobSize();
}

// ---------------------------------------------------------------------------------------------
// Position

void TDataCursor::SetToCursor(TDataCursor& other) {
  OpenedTable();
  if (IsRemote()) {
    // The server holds both cursors' records; this side has only their positions, and a handle means
    // something only on its own session.
    if (!other.Active() || &other.GetSession() != &GetSession()) Raise(VASKOR_RECNOTFOUND);
    RemoteSetToCursor(other);
    return;
  }
  // Another table's record has another layout: reading it here could run past its buffer.
  if (!other.Active() || other.CurrentRecord() == nullptr || other.RecordSize() != recordSize_) {
    Raise(VASKOR_RECNOTFOUND);
  }
  BeginRead();
  try {
    bool found = false;
    TKeyBuffer key{};
    if (IsPhysicalOrder()) {
      // Physical order has no key: the other cursor's physical record is the place.
      const int32_t number = other.GetPhysicalRecordNumber();
      SeekPhysicalRecord(number);
      LoadCurrentRecord(kDirectionNone);
      SkipRejected(kDirectionNone);
      found = number != 0 && navigation_.PhysicalRecordNumber == number && !(bof_ && eof_);
    } else {
      BuildKey(other.CurrentRecord()->Data(), key.data());
      found = SeekKey(key.data(), false, false);
      LoadCurrentRecord(kDirectionNone);
      SkipRejected(kDirectionNone);
      found = found && KeyMatchesCurrent(key.data(), activeIndex_.KeySize);
    }
    if (!found) Raise(VASKOR_RECNOTFOUND);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

}  // namespace vaskor
