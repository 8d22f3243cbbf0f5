// The shared table object (see table.h): its files, locks, transactions and the one-step write of its
// changes. Invariant: every lock this object takes is either recorded in its bitmaps and flags or
// released before the operation that took it returns, also when that operation raises.
#include "engine/storage/sharing/table.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "engine/runtime/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/fileheader.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

constexpr int kCopyProgressStep = 100;

}  // namespace

TDataTable::TDataTable(TDataSession& session, TTableHome home, std::string name, std::string displayName,
                       TTableFlags flags)
    : session_(session),
      home_(std::move(home)),
      name_(std::move(name)),
      displayName_(std::move(displayName)),
      exclusive_(flags.Exclusive),
      readOnly_(flags.ReadOnly),
      temporary_(flags.Temporary),
      askedReadOnly_(flags.ReadOnly),
      password_(session.DataEngine()) {
  home_.Path = Folder(home_.Path);
  lockedRecords_.SetSize(kInitialRecordLockCapacity);
  heldRecordLocks_.SetSize(kInitialRecordLockCapacity);
  semaphores_.SetSize(static_cast<int32_t>(std::max<int64_t>(DataEngine().LockMap().SemaphoreCount, 0)));
  dataFile_ = std::make_unique<TDataFile>(*this);
  indexFile_ = std::make_unique<TIndexFile>(*this);
  blobFile_ = std::make_unique<TBlobFile>(*this);
}

TDataTable::TDataTable(TDataSession& session, std::string databaseName, std::string tableName)
    : TDataTable(session, TTableHome{.DatabaseName = std::move(databaseName)}, std::move(tableName)) {}

TDataTable::~TDataTable() {
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (...) {
    }
  };
  // A transaction still running is dropped, never committed by the close.
  if (inTransaction_) quietly([this] { Rollback(); });
  quietly([this] { Close(true, false); });
  if (open_) {
    // Uses remained: no lock of this object may outlive it, and its handles close with it.
    quietly([this] { ReleaseRecordLocks(false); });
    quietly([this] { ReleaseSemaphores(); });
    quietly([this] { ReadUnlock(); });
    quietly([this] { WriteUnlock(); });
  }
  quietly([this] { CloseFiles(); });
}

TDataEngine& TDataTable::DataEngine() const {
  return session_.DataEngine();
}

bool TDataTable::IsRemote() const {
  return session_.IsRemote();
}

bool TDataTable::HasBlobFields() {
  return dataFile_->GetBlobFieldCount() > 0;
}

bool TDataTable::BlobInUse() {
  return blobFile_->IsOpen() && HasBlobFields();
}

void TDataTable::Raise(uint16_t code) const {
  DataEngine().RaiseError(code, {.Database = DatabaseName(), .Table = TableName()});
}

// ---- File names

std::string TDataTable::Folder(const std::string& path) {
  return path.empty() ? std::string() : IncludeTrailingBackslash(NormalizePathSeparators(path));
}

const std::string& TDataTable::DataExtension() const {
  const TDataEngine& engine = DataEngine();
  return temporary_ ? engine.TableDataTempExtension() : engine.TableDataExtension();
}

std::string TDataTable::FilePath(const std::string& folder, const std::string& extension) const {
  return folder + ForceFileExt(name_, DataExtension(), extension);
}

void TDataTable::NameFiles(bool temporaryAttribute) {
  const TDataEngine& engine = DataEngine();
  const std::pair<TBufferedFile*, const std::string*> files[] = {
      {dataFile_.get(), temporary_ ? &engine.TableDataTempExtension() : &engine.TableDataExtension()},
      {indexFile_.get(), temporary_ ? &engine.TableIndexTempExtension() : &engine.TableIndexExtension()},
      {blobFile_.get(), temporary_ ? &engine.TableBlobTempExtension() : &engine.TableBlobExtension()},
  };
  for (const auto& [file, extension] : files) {
    file->SetFileName(FilePath(home_.Path, *extension));
    file->SetExclusive(exclusive_);
    file->SetReadOnly(readOnly_);
    file->SetInMemory(home_.InMemory);
    file->SetTemporary(temporaryAttribute && temporary_);
    // Files that go with their last close are nobody else's: a small table's need never reach the disk.
    file->SetMemoryFirst(temporaryAttribute && temporary_);
  }
}

// ---- Open and close

void TDataTable::Open(bool uncounted, bool checkHeaders) {
  if (!uncounted) AddUse();
  if (open_ && parked_ && !Resume()) {
    // What the table held may be out of date: nothing of it is kept.
    try {
      CloseFiles();
    } catch (...) {
    }
    slot_ = nullptr;
    open_ = false;
    parked_ = false;
  }
  if (open_) return;
  if (IsRemote()) {
    open_ = true;
    return;
  }
  indexRecreated_ = false;
  open_ = true;
  try {
    OpenFiles(checkHeaders);
  } catch (...) {
    // A failed first open leaves nothing behind: no use, no handle, no slot.
    if (!uncounted) RemoveUse();
    try {
      CloseFiles();
    } catch (...) {
    }
    slot_ = nullptr;
    open_ = false;
    throw;
  }
}

void TDataTable::OpenFiles(bool checkHeaders) {
  readOnly_ = askedReadOnly_;
  lockFree_ = false;
  slot_ = nullptr;
  NameFiles(true);
  dataFile_->Open();
  indexFile_->SetPageSize(dataFile_->GetIndexPageSize());
  indexFile_->SetFieldLookup(
      [this](uint16_t number) -> const TFieldDescriptor* { return dataFile_->FindFieldDef(number); });
  // A maintenance open reads descriptors that fail their checks: the repair reports and mends them.
  indexFile_->SetDescriptorChecks(checkHeaders);
  OpenIndexFile();
  const bool blob = HasBlobFields();
  if (blob) {
    blobFile_->SetBlockSize(dataFile_->GetBlobBlockSize());
    blobFile_->Open();
  }

  readOnly_ = dataFile_->ReadOnly() || indexFile_->ReadOnly() || (blob && blobFile_->ReadOnly());
  lockFree_ = dataFile_->ReadOnlyAttribute() || indexFile_->ReadOnlyAttribute() ||
              (blob && blobFile_->ReadOnlyAttribute());
  if (lockFree_) readOnly_ = true;

  if (!exclusive_ && !lockFree_ && home_.Locks != nullptr) {
    slot_ = home_.Locks->GetTableSlot(RemoveFileExt(name_, DataExtension()));
  }
  const bool locked = slot_ != nullptr && slot_->ReadLock();
  try {
    dataFile_->ReadHeader();
    indexFile_->ReadHeader();
    if (blob) blobFile_->ReadHeader();
    if (checkHeaders) {
      dataFile_->Validate();
      if (!indexRecreated_) indexFile_->Validate();
      if (blob) blobFile_->Validate();
    }
  } catch (...) {
    if (locked) {
      try {
        slot_->ReadUnlock();
      } catch (...) {
      }
    }
    throw;
  }
  if (locked) slot_->ReadUnlock();
}

void TDataTable::Park() {
  if (!open_ || parked_ || uses_ > 0 || inTransaction_ || exclusive_ || temporary_ || home_.InMemory ||
      IsRemote()) {
    return;
  }
  // The read byte left to linger would keep another process's writer out as well.
  if (slot_ != nullptr) slot_->ReleaseIdleReadByte();
  TBufferedFile* const files[] = {dataFile_.get(), indexFile_.get(), blobFile_.get()};
  for (TBufferedFile* file : files) {
    if (file->IsOpen()) file->Park();
  }
  // The first user rebuilt a recreated index file; the next one finds it built.
  indexRecreated_ = false;
  parked_ = true;
}

bool TDataTable::Resume() {
  TBufferedFile* const files[] = {dataFile_.get(), indexFile_.get(), blobFile_.get()};
  for (TBufferedFile* file : files) {
    if (file->IsOpen() && !file->Unpark()) return false;
  }
  // Every writer moves the header stamp of the files it changed: a stamp that moved means that another
  // user wrote, restructured or repaired the table meanwhile, in ways the caches cannot follow.
  try {
    for (TBufferedFile* file : files) {
      if (!file->IsOpen()) continue;
      uint8_t stored[4];
      if (file->ReadBufferAt(stored, sizeof stored, kFileHeaderChangeCountOffset, true) != sizeof stored ||
          GetInt32LE(stored) != file->GetChangeCount()) {
        return false;
      }
    }
  } catch (const EVASKOREngineError&) {
    return false;
  }
  parked_ = false;
  return true;
}

void TDataTable::OpenIndexFile() {
  try {
    indexFile_->Open();
  } catch (const EVASKOREngineError& error) {
    // Only a file that is really gone is made anew: an index file that exists but cannot be read is
    // the user's data, and replacing it would throw the indexes away. A read-only database creates
    // nothing.
    if (error.ErrorCode != VASKOR_OSENOENT || askedReadOnly_ || indexFile_->Exists()) throw;
    RecreateIndexFile();
  }
}

void TDataTable::RecreateIndexFile() {
  indexFile_->Close();
  indexFile_->CreateFile();
  indexFile_->WriteHeader(true);
  indexFile_->WriteDescriptors(true);
  indexFile_->Close();
  indexFile_->Open();
  indexRecreated_ = true;
}

void TDataTable::CloseFiles() {
  TSteps steps;
  steps.Run([this] {
    if (indexFile_->IsOpen()) indexFile_->Close();
  });
  steps.Run([this] {
    if (blobFile_->IsOpen()) blobFile_->Close();
  });
  steps.Run([this] {
    if (dataFile_->IsOpen()) dataFile_->Close();
  });
  indexRecreated_ = false;
  written_ = false;
  steps.Finish();
}

void TDataTable::Close(bool discard, bool uncounted, bool keepOpen) {
  if (!open_) return;
  if (!uncounted) RemoveUse();
  if (uses_ > 0 || inTransaction_) return;
  if (IsRemote()) {
    TSteps steps;
    steps.Run([this] { ReleaseRecordLocks(false); });
    open_ = false;
    steps.Finish();
    return;
  }
  // A failed write leaves the table open with its locks, so that nothing unwritten is thrown away.
  if (exclusive_ && !readOnly_) {
    if (discard && temporary_) {
      DiscardBuffers(true, false, false);
    } else {
      WriteChanges(true, false, false, false, false);
    }
  }
  TSteps steps;
  steps.Run([this] { ReleaseRecordLocks(false); });
  steps.Run([this] { ReleaseSemaphores(); });
  steps.Run([this] { ReadUnlock(); });
  steps.Run([this] { WriteUnlock(); });
  if (keepOpen && !uncounted && !exclusive_) {
    steps.Finish();
    return;
  }
  // The process's read byte may linger after its last reader; a table closed here leaves none behind.
  if (slot_ != nullptr) slot_->ReleaseIdleReadByte();
  steps.Run([this] { CloseFiles(); });
  slot_ = nullptr;
  open_ = false;
  parked_ = false;
  steps.Finish();
}

// ---- Creation and the files on disk

void TDataTable::CreateFiles(const TTableProperties& properties, std::span<const TFieldDescriptor> fields,
                             int32_t secondaryCount,
                             const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                             bool temporaryAttribute, bool cacheAllIndexPages) {
  // A table the database kept open without uses is created anew over its own files.
  if (!IsRemote()) CloseFiles();
  AddUse();
  open_ = true;
  if (IsRemote()) return;
  readOnly_ = askedReadOnly_;
  lockFree_ = false;
  slot_ = nullptr;
  NameFiles(temporaryAttribute);
  if (cacheAllIndexPages && !home_.InMemory) indexFile_->SetKeepAll(true);

  bool createdData = false;
  bool createdIndex = false;
  bool createdBlob = false;
  try {
    dataFile_->CreateFile();
    createdData = true;
    encrypted_ = properties.Encrypted;
    TMD5Digest check{};
    if (properties.Encrypted) {
      session_.AddPassword(properties.Password);
      check = MakePasswordCheckValue(properties.Password);
    }
    dataFile_->SetHeaderProperties(properties.LocaleId, properties.UserMajorVersion,
                                   properties.LastAutoIncValue == -1 ? 0 : properties.LastAutoIncValue,
                                   properties.BlobBlockSize, properties.IndexPageSize, properties.Description,
                                   check, properties.Encrypted, properties.UserMinorVersion);
    dataFile_->SetFieldDescriptors(fields);
    dataFile_->WriteHeader(true);
    dataFile_->WriteFieldDescriptors();
    dataFile_->ResetCache();

    indexFile_->SetPageSize(properties.IndexPageSize);
    indexFile_->SetFieldLookup(
        [this](uint16_t number) -> const TFieldDescriptor* { return dataFile_->FindFieldDef(number); });
    indexFile_->CreateFile();
    createdIndex = true;
    indexFile_->SetPrimaryIndexDef(indexes[0]);
    // A 31st secondary index is refused by the index file itself.
    for (int32_t i = 1; i <= secondaryCount && i < kIndexSlotCount; ++i) indexFile_->AddIndexDef(indexes[i]);
    indexFile_->SetIndexDef(kTextIndexSlot, indexes[kTextIndexSlot]);
    indexFile_->WriteHeader(true);
    indexFile_->WriteDescriptors(true);
    indexFile_->ResetCache();

    if (HasBlobFields()) {
      blobFile_->SetBlockSize(properties.BlobBlockSize);
      blobFile_->CreateFile();
      createdBlob = true;
      blobFile_->WriteHeader(true);
      blobFile_->ResetCache();
    }
  } catch (...) {
    // Only what this creation made goes: a file that it could not replace may be another table's.
    const std::pair<TBufferedFile*, bool> files[] = {
        {dataFile_.get(), createdData}, {indexFile_.get(), createdIndex}, {blobFile_.get(), createdBlob}};
    for (const auto& [file, created] : files) {
      try {
        if (file->IsOpen()) file->Close();
        if (created) file->DeleteFile();
      } catch (...) {
      }
    }
    indexFile_->SetKeepAll(false);
    written_ = false;
    RemoveUse();
    open_ = false;
    throw;
  }
}

void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  NameFiles(false);
  dataFile_->DeleteFile();
  // A table whose index file is gone can still be deleted: opening it would have made the file anew.
  if (indexFile_->Exists()) indexFile_->DeleteFile();
  if (blobFile_->Exists()) blobFile_->DeleteFile();
}

void TDataTable::RenameFiles(const std::string& targetPath, const std::string& newName, bool toBackup) {
  if (IsRemote()) return;
  NameFiles(false);
  const TDataEngine& engine = DataEngine();
  const std::string folder = Folder(targetPath);
  const std::string base = FileNameWithoutExt(newName, engine.TableDataExtension());
  const std::pair<TBufferedFile*, const std::string*> files[] = {
      {dataFile_.get(), toBackup ? &engine.TableDataBackupExtension() : &engine.TableDataExtension()},
      {indexFile_.get(), toBackup ? &engine.TableIndexBackupExtension() : &engine.TableIndexExtension()},
      {blobFile_.get(), toBackup ? &engine.TableBlobBackupExtension() : &engine.TableBlobExtension()},
  };
  for (const auto& [file, extension] : files) {
    const std::string target = folder + ForceFileExt(base, engine.TableDataExtension(), *extension);
    if (toBackup) {
      TEngineFile old(DataEngine());
      old.SetFileName(target);
      old.SetInMemory(home_.InMemory);
      if (old.Exists()) old.DeleteFile();
    }
    if (file->Exists()) file->RenameFile(target);
  }
}

void TDataTable::Empty() {
  TBufferedFile* files[] = {dataFile_.get(), indexFile_.get(), blobFile_.get()};
  for (TBufferedFile* file : files) {
    if (!file->IsOpen() || (file == blobFile_.get() && !HasBlobFields())) continue;
    file->Empty();
    // The table is filled again, most often at once (a canned result at each run): its cache keeps the
    // memory it had, within the cache's limit, instead of clearing it anew.
    file->DiscardAll(true);
    file->TrimToLimit();
  }
}

void TDataTable::EmptyIndexFile() {
  if (!indexFile_->IsOpen()) return;
  indexFile_->Empty();
  indexFile_->DiscardAll();
  indexFile_->TrimToLimit();
}

void TDataTable::SaveIndexBackup(const std::string& databasePath) {
  if (IsRemote()) return;
  WriteChanges(false, false, false, false, false);
  const std::string folder = Folder(databasePath);
  indexFile_->CopyTo(FilePath(folder, DataEngine().TableIndexBackupExtension()), 0, kCopyProgressStep, {});
}

void TDataTable::RestoreIndexBackup(const std::string& databasePath, bool keepCurrent, bool deleteBackup) {
  if (IsRemote()) return;
  const std::string folder = Folder(databasePath);
  const std::string& extension = DataEngine().TableIndexBackupExtension();
  const std::string backupPath = FilePath(folder, extension);
  if (!keepCurrent) {
    // Pages and header cached from the replaced contents must not survive into the restored file.
    indexFile_->DiscardAll();
    indexFile_->CopyFrom(backupPath, 0, kCopyProgressStep, {});
    indexFile_->ReadHeader();
    indexFile_->ReadDescriptors();
  }
  TEngineFile backup(DataEngine());
  backup.SetFileName(backupPath);
  backup.SetInMemory(home_.InMemory);
  if (deleteBackup) {
    if (backup.Exists()) backup.DeleteFile();
  } else if (!SameText(folder, home_.Path) && backup.Exists()) {
    backup.SetReadOnly(true);
    backup.Open();
    backup.CopyTo(FilePath(home_.Path, extension), 0, kCopyProgressStep, {});
    backup.Close();
    backup.SetReadOnly(false);
    backup.DeleteFile();
  }
}

TTableRepairResult TDataTable::Repair(const TRepairLog& log, bool verifyOnly) {
  TTableRepairResult result;
  result.Data = dataFile_->Repair(log, verifyOnly);
  result.Index = indexFile_->Repair(log, verifyOnly);
  if (HasBlobFields()) result.Blob = blobFile_->Repair(log, verifyOnly);
  return result;
}

void TDataTable::SetHeaderProperties(const TTableProperties& properties) {
  TMD5Digest check{};
  if (properties.Encrypted) check = MakePasswordCheckValue(properties.Password);
  encrypted_ = properties.Encrypted;
  dataFile_->SetHeaderProperties(properties.LocaleId, properties.UserMajorVersion,
                                 properties.LastAutoIncValue == -1 ? 0 : properties.LastAutoIncValue,
                                 properties.BlobBlockSize, properties.IndexPageSize, properties.Description,
                                 check, properties.Encrypted, properties.UserMinorVersion);
}

// ---- Record, table and semaphore locks

void TDataTable::Reserve(TDataBitmap& bitmap, int32_t number) {
  if (number <= bitmap.Size()) return;
  // Doubling keeps a run of new records from reallocating once per record.
  const int64_t grown = std::max<int64_t>(number, static_cast<int64_t>(bitmap.Size()) * 2);
  bitmap.SetSize(static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)));
}

bool TDataTable::IsRecordLocked(int32_t number) const {
  return number >= 1 && number <= lockedRecords_.Size() && lockedRecords_.GetBit(number);
}

bool TDataTable::IsRecordLockHeld(int32_t number) const {
  return number >= 1 && number <= heldRecordLocks_.Size() && heldRecordLocks_.GetBit(number);
}

bool TDataTable::IsSemaphoreLocked(int32_t number) const {
  return number >= 1 && number <= semaphores_.Size() && semaphores_.GetBit(number);
}

bool TDataTable::TryWithRetries(const std::function<bool()>& attempt) {
  const int retries = session_.LockRetryCount();
  const auto wait = static_cast<uint32_t>(std::max<int16_t>(session_.LockWaitTime(), 0));
  for (int tries = 0;;) {
    if (attempt()) return true;
    if (++tries > retries) return false;
    SleepMs(wait);
  }
}

bool TDataTable::LockRecord(int32_t number) {
  if (tableLocked_ || tableLockHeld_) return false;
  // A number beyond the record range would name a semaphore byte, and grow the bitmaps without bound.
  if (number <= 0 || number > DataEngine().MaxRecordCount() || IsRecordLocked(number)) {
    Raise(VASKOR_RECLOCKFAILED);
  }
  bool reread = false;
  if (!IsRecordLockHeld(number) && !IsRemote()) {
    if (!session_.StrictChangeDetection()) reread = ReadLock();
    EscalateRecordLocksIfDue();
  }
  if (!IsRecordLockHeld(number) && !IsRemote() && !recordLocksEscalated_) {
    const int retries = session_.LockRetryCount();
    const auto wait = static_cast<uint32_t>(std::max<int16_t>(session_.LockWaitTime(), 0));
    int tries = 0;
    while (!dataFile_->LockRecordByte(number)) {
      // The holder may need the table's write lock to finish; waiting under the read lock would block it.
      ReadUnlock();
      if (++tries > retries) Raise(VASKOR_RECLOCKFAILED);
      SleepMs(wait);
      if (ReadLock()) reread = true;
    }
    CountRecordByte(number, true);
  }
  Reserve(lockedRecords_, number);
  lockedRecords_.SetBit(number);
  if (IsRecordLockHeld(number)) heldRecordLocks_.ClearBit(number);
  return reread;
}

void TDataTable::UnlockRecord(int32_t number) {
  if (tableLocked_ || tableLockHeld_) return;
  if (number <= 0 || (!IsRecordLocked(number) && !IsRecordLockHeld(number))) Raise(VASKOR_UNLOCKFAILED);
  if (inTransaction_) {
    Reserve(heldRecordLocks_, number);
    heldRecordLocks_.SetBit(number);
  } else {
    if (!IsRemote() && !dataFile_->UnlockRecordByte(number)) Raise(VASKOR_UNLOCKFAILED);
    if (!IsRemote()) CountRecordByte(number, false);
    if (IsRecordLockHeld(number)) heldRecordLocks_.ClearBit(number);
  }
  if (IsRecordLocked(number)) lockedRecords_.ClearBit(number);
}

void TDataTable::CountRecordByte(int32_t number, bool taken) {
  const auto held = [this](int32_t n) { return IsRecordLocked(n) || IsRecordLockHeld(n); };
  const int32_t joined = (held(number - 1) ? 1 : 0) + (held(number + 1) ? 1 : 0);
  recordRuns_ += taken ? 1 - joined : joined - 1;
}

void TDataTable::EscalateRecordLocksIfDue() {
  // Memory files keep their locks in the process, where a lock costs no walk over the others.
  if (!inTransaction_ || recordLocksEscalated_ || InMemory() || recordRuns_ < nextEscalation_) return;
  const TLockMap& map = DataEngine().LockMap();
  const TLockRange range = map.TableLockRange();
  // Only this table's own bytes are taken in: another table of the process may hold bytes of the
  // same file, and those must keep conflicting.
  const auto own = [this, &map](int64_t offset, int64_t length) {
    if (length != 1) return false;
    const int64_t number = map.RecordLockByte(0) - offset;
    if (number < 1 || number > INT32_MAX) return false;
    return IsRecordLocked(static_cast<int32_t>(number)) || IsRecordLockHeld(static_cast<int32_t>(number));
  };
  if (dataFile_->LockRangeOver(range.Offset, range.Length, own)) {
    recordLocksEscalated_ = true;
    recordRuns_ = 0;
  } else {
    nextEscalation_ = recordRuns_ + kRecordLockEscalation;
  }
}

bool TDataTable::ReleaseEscalatedRange() {
  const TLockMap& map = DataEngine().LockMap();
  const TLockRange range = map.TableLockRange();
  recordLocksEscalated_ = false;
  nextEscalation_ = kRecordLockEscalation;
  recordRuns_ = 0;
  // Record numbers ascend as their bytes descend: the gaps are given back from the top down.
  bool released = true;
  int64_t top = range.Offset + range.Length;
  int32_t number = 0;
  while (lockedRecords_.FindNext(number)) {
    const int64_t byte = map.RecordLockByte(number);
    if (byte + 1 < top) {
      released = dataFile_->UnlockRangePart(byte + 1, top - byte - 1) && released;
    } else if (top < range.Offset + range.Length) {
      // The record before is locked too: its byte is a lock of its own again, to be given back alone.
      released = dataFile_->SplitRange(top) && released;
    }
    top = byte;
    if (!IsRecordLocked(number - 1)) ++recordRuns_;
  }
  if (top == range.Offset + range.Length) return dataFile_->UnlockAllRecords();
  if (top > range.Offset) released = dataFile_->UnlockRangePart(range.Offset, top - range.Offset) && released;
  return released;
}

void TDataTable::ReleaseRecordLocks(bool heldOnly) {
  bool failed = false;
  // Under an escalated range the bits name no byte of their own.
  const bool single = !IsRemote() && !recordLocksEscalated_;
  auto release = [this, &failed, single](TDataBitmap& bitmap) {
    // From the highest record down, whose byte is the lowest: the kernel finds each byte first among
    // this file's locks, where in the other order it would walk past all the others every time.
    int32_t number = bitmap.Size() + 1;
    while (bitmap.FindPrior(number)) {
      if (!single) {
        bitmap.ClearBit(number);
        continue;
      }
      // Consecutive records have adjacent bytes: a run of them goes back with one request (a statement
      // that deleted every record holds them all). Should that be refused, each goes back alone.
      int32_t low = number;
      while (low > 1 && bitmap.GetBit(low - 1)) --low;
      const bool together = low < number && dataFile_->UnlockRecordBytes(low, number);
      for (int32_t n = number; n >= low; --n) {
        if (!together && !dataFile_->UnlockRecordByte(n)) failed = true;
        CountRecordByte(n, false);
        bitmap.ClearBit(n);
      }
      number = low;
    }
  };
  release(heldRecordLocks_);
  if (!heldOnly) release(lockedRecords_);
  if (recordLocksEscalated_ && !ReleaseEscalatedRange()) failed = true;
  if (tableLockHeld_ || (!heldOnly && tableLocked_)) {
    if (!IsRemote() && !dataFile_->UnlockAllRecords()) failed = true;
    tableLockHeld_ = false;
    if (!heldOnly) tableLocked_ = false;
  }
  if (failed) Raise(VASKOR_UNLOCKFAILED);
}

void TDataTable::ReleaseSemaphores() {
  int32_t number = 0;
  while (semaphores_.FindNext(number)) UnlockSemaphore(number);
}

bool TDataTable::LockTable() {
  if (tableLocked_ || lockedRecords_.CountSet() > 0 || heldRecordLocks_.CountSet() > 0) Raise(VASKOR_LOCKED);
  bool reread = false;
  if (tableLockHeld_) {
    // The range is still ours from an unlock earlier in this transaction: it becomes the lock again.
    tableLockHeld_ = false;
  } else if (!IsRemote()) {
    if (!TryWithRetries([this] { return dataFile_->LockAllRecords(); })) Raise(VASKOR_LOCKED);
    if (slot_ != nullptr && (slot_->Flags() & (lfReadLocked | lfWriteLocked | lfTransactionLocked)) == 0) {
      try {
        reread = RefreshIfChanged();
      } catch (...) {
        dataFile_->UnlockAllRecords();
        throw;
      }
    }
  }
  tableLocked_ = true;
  return reread;
}

void TDataTable::UnlockTable() {
  if (!tableLocked_ && !tableLockHeld_) Raise(VASKOR_UNLOCKFAILED);
  if (inTransaction_) {
    tableLockHeld_ = true;
  } else {
    if (!IsRemote() && !dataFile_->UnlockAllRecords()) Raise(VASKOR_UNLOCKFAILED);
    tableLockHeld_ = false;
  }
  tableLocked_ = false;
}

bool TDataTable::LockSemaphore(int32_t number) {
  if (number < 1 || number > DataEngine().LockMap().SemaphoreCount) return false;
  // The byte is ours already: a second lock of it would fail every try.
  if (IsSemaphoreLocked(number)) return false;
  if (!TryWithRetries([this, number] { return dataFile_->LockSemaphoreByte(number); })) return false;
  Reserve(semaphores_, number);
  semaphores_.SetBit(number);
  return true;
}

bool TDataTable::UnlockSemaphore(int32_t number) {
  // Only a semaphore of this table: every table of the process on the same file shares its byte
  // ranges, so the unlock alone would release another table's semaphore.
  if (!IsSemaphoreLocked(number)) return false;
  if (!dataFile_->UnlockSemaphoreByte(number)) return false;
  semaphores_.ClearBit(number);
  return true;
}

// ---- Table read and write locks and change detection

bool TDataTable::ReadLock() {
  if (slot_ == nullptr || tableLocked_ || tableLockHeld_) return false;
  if (!slot_->ReadLock()) return false;
  return RefreshIfChanged();
}

bool TDataTable::ReadPauseLetsIn() const {
  return slot_ == nullptr || slot_->ReadPauseLetsIn();
}

void TDataTable::ReadUnlock() {
  if (slot_ == nullptr || tableLocked_ || tableLockHeld_) return;
  slot_->ReadUnlock();
}

bool TDataTable::WriteLock() {
  if (slot_ == nullptr || tableLocked_ || tableLockHeld_) return false;
  // While other sessions of the process write in turn, this one takes in what they wrote to the BLOB
  // file, so that its turn with the lock begins with the few writes since its last try instead of all
  // of the queue's. A catch-up that fails changes nothing the refresh under the lock relies on: that one
  // fails too and drops the caches. The data file's counter chain is followed only under the lock.
  const auto whileWaiting = [this] {
    if (BlobInUse() && blobFile_->NotesBehind() >= kNotesTakenWhileWaiting) blobFile_->CatchUpWithNotes();
  };
  if (!slot_->WriteLock(!inTransaction_, whileWaiting)) return false;
  return RefreshIfChanged();
}

void TDataTable::WriteUnlock() {
  if (slot_ == nullptr || tableLocked_ || tableLockHeld_) return;
  slot_->WriteUnlock(!inTransaction_);
}

bool TDataTable::RefreshIfChanged() {
  if (!dataFile_->IsOpen() || !dataFile_->ReloadHeader()) return false;
  const int32_t now = dataFile_->GetChangeCount();
  if (!CatchUpWithNotes(now)) {
    // The caches fill again at once, often under the write lock: their memory stays for that.
    dataFile_->DiscardAll(true);
    if (indexFile_->IsOpen()) indexFile_->DiscardAll(true);
    if (BlobInUse()) blobFile_->DiscardAll(true);
  }
  if (indexFile_->IsOpen()) indexFile_->ReadHeader();
  if (BlobInUse()) blobFile_->ReadHeader();
  dataFile_->MarkInStep(now);
  return true;
}

bool TDataTable::CatchUpWithNotes(int32_t now) {
  // Every writer moves the data file's counter, so an unbroken chain of moves made in this process
  // means that only this process wrote, and its notes tell what.
  if (!dataFile_->CatchUpWithNotes(now)) return false;
  if (indexFile_->IsOpen() && !indexFile_->CatchUpWithNotes()) return false;
  return !BlobInUse() || blobFile_->CatchUpWithNotes();
}

bool TDataTable::ChangeCheckNeedsLock() {
  if (slot_ == nullptr || tableLocked_ || tableLockHeld_ || slot_->Flags() != 0) return true;
  if (!dataFile_->IsOpen()) return true;
  uint8_t stored[4];
  dataFile_->ReadBufferAt(stored, sizeof stored, kFileHeaderChangeCountOffset);
  // A counter caught in the middle of another writer's store differs from ours too: the lock then waits.
  return GetInt32LE(stored) != dataFile_->GetChangeCount();
}

bool TDataTable::ReadsInStep() const {
  if (exclusive_ || lockFree_ || slot_ == nullptr) return true;
  if ((slot_->OwnFlags() & (lfReadLocked | lfWriteLocked)) != 0) return true;
  return inTransaction_ && (slot_->Flags() & lfTransactionLocked) != 0;
}

// ---- Transactions

void TDataTable::StartTransaction(bool restricted) {
  if (readOnly_ || inTransaction_) return;
  if (!IsRemote()) {
    if (exclusive_) WriteChanges(false, false, false, false, false);
    if (slot_ != nullptr) {
      if (!restricted) {
        // The database transaction lock already covers this slot.
        RefreshIfChanged();
      } else if (slot_->TransactionLock()) {
        try {
          RefreshIfChanged();
        } catch (...) {
          try {
            slot_->TransactionUnlock();
          } catch (...) {
          }
          throw;
        }
      }
    }
  }
  restricted_ = restricted;
  inTransaction_ = true;
}

void TDataTable::Commit(bool forceFlush, bool endTransaction) {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  const bool local = !IsRemote();
  const bool ownLocks = local && restricted_ && slot_ != nullptr;
  bool writeLocked = false;
  try {
    if (local) {
      if (ownLocks && (slot_->Flags() & lfWriteLocked) == 0) {
        slot_->WriteLock(false);
        writeLocked = true;
      }
      WriteChanges(endTransaction, false, forceFlush, false, false);
    }
  } catch (...) {
    // Nothing was committed: the table stays in its transaction, holding only what it held before.
    if (writeLocked) {
      try {
        slot_->WriteUnlock(false);
      } catch (...) {
      }
    }
    inTransaction_ = true;
    throw;
  }
  // The changes are on disk: from here on the commit stands, and every lock is released even when one
  // release fails.
  TSteps steps;
  if (writeLocked) steps.Run([this] { slot_->WriteUnlock(false); });
  if (endTransaction && ownLocks) steps.Run([this] { slot_->TransactionUnlock(); });
  steps.Run([this] { ReleaseRecordLocks(true); });
  if (!endTransaction) inTransaction_ = true;
  steps.Finish();
}

void TDataTable::Rollback() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  const bool local = !IsRemote();
  TSteps steps;
  if (local) steps.Run([this] { DiscardBuffers(true, true, false); });
  steps.Run([this] { ReleaseRecordLocks(true); });
  if (local && restricted_ && slot_ != nullptr) steps.Run([this] { slot_->TransactionUnlock(); });
  steps.Finish();
}

// ---- Writing

void TDataTable::FlushIfAsked(TBufferedFile& file, bool osFlush) {
  if (osFlush || session_.ForceBufferFlush()) file.FlushFile();
}

bool TDataTable::WriteFileChanges(TBufferedFile& file, bool forceHeader, bool trim, bool osFlush,
                                  const std::function<bool()>& writeDescriptors) {
  const bool buffers = file.FlushAll();
  const bool descriptors = writeDescriptors ? writeDescriptors() : false;
  // Descriptors count as a change of the file: its header, and so its change counter, moves with them.
  const bool header = file.WriteHeader(forceHeader || buffers || descriptors);
  const bool late = file.FlushAfterHeader();
  if (buffers || descriptors || header || late) FlushIfAsked(file, osFlush);
  if (trim) file.TrimToLimit();
  return header;
}

bool TDataTable::WriteBlobChanges(bool forceHeader, bool trim, bool osFlush) {
  TBlobFile& file = *blobFile_;
  // Blocks that chains took reach the disk first, then the header that takes them off the free chain,
  // then the blocks of chains already on the disk, which may link to them: a kill in between leaves
  // blocks that no chain uses, never a chain that runs into the free chain, nor a free chain that runs
  // past the file. An exclusive table has no order between its writes to keep.
  const bool taken = !exclusive_ && file.FlushTakenBlocks();
  if (taken) {
    FlushIfAsked(file, osFlush);
    file.WriteHeader(true);
    FlushIfAsked(file, osFlush);
  }
  const bool buffers = file.FlushAll();
  const bool header = file.WriteHeader(!taken && (forceHeader || buffers)) || taken;
  if (buffers || (header && !taken)) FlushIfAsked(file, osFlush);
  if (trim) file.TrimToLimit();
  return header;
}

void TDataTable::WriteChanges(bool trim, bool dataHeader, bool osFlush, bool blobHeader, bool indexHeader,
                              bool recordsFirst) {
  if (readOnly_) return;
  if (inTransaction_) {
    MarkModified(dataHeader, indexHeader, blobHeader);
    return;
  }
  // BLOB chains first, then the records that name them, then the index entries that lead to the
  // records: a process that dies between two writes leaves nothing pointing at what is not written yet.
  bool otherHeaderWritten = false;
  if (BlobInUse() && !recordsFirst) otherHeaderWritten |= WriteBlobChanges(blobHeader, trim, osFlush);
  const bool dataOpen = dataFile_->IsOpen();
  bool dataHeaderWritten = false;
  if (dataOpen) {
    dataHeaderWritten = WriteFileChanges(*dataFile_, dataHeader, trim, osFlush,
                                         [this] { return dataFile_->WriteFieldDescriptors(); });
  }
  if (BlobInUse() && recordsFirst) otherHeaderWritten |= WriteBlobChanges(blobHeader, trim, osFlush);
  if (indexFile_->IsOpen()) {
    otherHeaderWritten |= WriteFileChanges(*indexFile_, indexHeader, trim, osFlush,
                                           [this] { return indexFile_->WriteDescriptors(false); });
  }
  if (dataOpen && !dataHeaderWritten && otherHeaderWritten) {
    dataFile_->WriteHeader(true);
    FlushIfAsked(*dataFile_, osFlush);
  }
}

void TDataTable::MarkModified(bool data, bool index, bool blob) {
  if (data && dataFile_->IsOpen()) dataFile_->MarkModified();
  if (index && indexFile_->IsOpen()) indexFile_->MarkModified();
  if (blob && BlobInUse()) blobFile_->MarkModified();
}

void TDataTable::DiscardBuffers(bool trim, bool rereadHeaders, bool rereadIndexDescriptors) {
  TBufferedFile* files[] = {dataFile_.get(), indexFile_.get(), blobFile_.get()};
  for (TBufferedFile* file : files) {
    if (!file->IsOpen() || (file == blobFile_.get() && !HasBlobFields())) continue;
    file->DiscardAll();
    if (trim) file->TrimToLimit();
    if (rereadHeaders) file->ReadHeader();
    if (file == indexFile_.get() && rereadIndexDescriptors) indexFile_->ReadDescriptors();
  }
}

void TDataTable::FlushOSBuffers() {
  // With forced flushes every write has reached the operating system already.
  if (readOnly_ || session_.ForceBufferFlush()) return;
  if (dataFile_->IsOpen()) dataFile_->FlushFile();
  if (indexFile_->IsOpen()) indexFile_->FlushFile();
  if (BlobInUse()) blobFile_->FlushFile();
}

// ---- Passwords

bool TDataTable::AdoptSessionPassword(const std::function<TDataPassword*()>& find) {
  for (int prompts = 0;; ++prompts) {
    if (TDataPassword* found = find()) {
      password_.Assign(*found);
      return true;
    }
    if (prompts >= kMaxPasswordPrompts || !session_.DoPassword()) return false;
  }
}

bool TDataTable::FindPassword(const uint8_t* checkValue) {
  return AdoptSessionPassword([this, checkValue] { return session_.FindPasswordByDigest(checkValue); });
}

void TDataTable::CheckPassword(const uint8_t* checkValue) {
  if (!FindPassword(checkValue)) Raise(VASKOR_NOTSUFFTABLERIGHTS);
}

TMD5Digest TDataTable::MakePasswordCheckValue(const std::string& text) {
  if (!AdoptSessionPassword([this, &text] { return session_.FindPassword(text); })) {
    Raise(VASKOR_NOTSUFFTABLERIGHTS);
  }
  return password_.CheckValue();
}

void TDataTable::SetPassword(const TDataPassword* password) {
  if (password != nullptr) {
    password_.Assign(*password);
  } else {
    const TDataPassword none(DataEngine());
    password_.Assign(none);
  }
}

void TDataTable::EncryptBuffer(void* buffer, size_t length) const {
  password_.EncryptBuffer(buffer, length);
}

void TDataTable::DecryptBuffer(void* buffer, size_t length) const {
  password_.DecryptBuffer(buffer, length);
}

// ---- Forwarders that depend on the BLOB file being in use

int32_t TDataTable::GetBlobChangeCount() {
  return HasBlobFields() ? blobFile_->GetChangeCount() : 0;
}

int32_t TDataTable::GetBlockCount() {
  return HasBlobFields() ? blobFile_->GetUnitCount() : 0;
}

int64_t TDataTable::GetBlobSize() {
  return HasBlobFields() ? blobFile_->LogicalSize() : 0;
}

bool TDataTable::GetRecord(TDataCursor* cursor, int32_t number, bool readAhead, int direction,
                           TRecord*& record) {
  TBuffer* buffer = nullptr;
  const bool fetched = dataFile_->Fetch(cursor, 0, number, readAhead, direction, buffer);
  record = static_cast<TRecord*>(buffer);
  return fetched;
}

bool TDataTable::GetPage(TDataCursor* cursor, uint8_t indexNumber, int32_t number, TPage*& page) {
  TBuffer* buffer = nullptr;
  const bool fetched = indexFile_->Fetch(cursor, indexNumber, number, false, kDirectionNone, buffer);
  page = static_cast<TPage*>(buffer);
  return fetched;
}

bool TDataTable::GetBlock(TDataCursor* cursor, int32_t number, bool readAhead, int direction,
                          TBlock*& block) {
  TBuffer* buffer = nullptr;
  const bool fetched = blobFile_->Fetch(cursor, 0, number, readAhead, direction, buffer);
  block = static_cast<TBlock*>(buffer);
  return fetched;
}

std::unique_ptr<TRecord> TDataTable::NewRecordBuffer() {
  auto record = std::make_unique<TRecord>(*dataFile_);
  record->Clear(0);
  return record;
}

std::unique_ptr<TPage> TDataTable::NewPageBuffer(uint8_t indexNumber) {
  auto page = std::make_unique<TPage>(*indexFile_);
  page->Clear(indexNumber);
  return page;
}

int CompareTableSlots(const TDataTable& a, const TDataTable& b) {
  // Slots are numbered from 1.
  const int32_t left = a.LockSlot() != nullptr ? a.LockSlot()->SlotNumber() : 0;
  const int32_t right = b.LockSlot() != nullptr ? b.LockSlot()->SlotNumber() : 0;
  return left < right ? -1 : (left > right ? 1 : 0);
}

}  // namespace vaskor
