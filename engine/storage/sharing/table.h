// The shared table object: one table open in one database, shared by every cursor of that database on
// it. It owns the table's data, index and BLOB files, takes the table's locks and runs its part of
// transactions. Invariant: whenever anything of the table reaches its files, the data header is written
// too, so the data file's change counter alone tells another process that the table changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/bitmap.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/md5.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/block.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/page.h"
#include "engine/storage/tables/password.h"

namespace vaskor {

class TDataCursor;
class TDataDirectory;
class TDataDirectoryLocks;
class TDataEngine;
class TDataSession;
class TDataTableLocks;

// What a table takes from the database that owns it. The directory fills it in when it makes the table
// and keeps every pointer valid for the table's life. The directory drives the table through Open and
// Close (passing its keep-tables-open flag to Close), CreateFiles, RenameFiles (then SetName),
// DeleteFiles, the use counts, SetExclusive/SetTemporary before reopening a kept table, and
// StartTransaction/Commit/Rollback (holding the database transaction and write locks itself for an
// unrestricted transaction).
struct TTableHome {
  // The owner; none for a table made outside a database (the files' own tests).
  TDataDirectory* Directory = nullptr;
  // The database's folder with its trailing separator; for the in-memory database the prefix of its
  // in-memory file names (often empty).
  std::string Path{};
  // The database name of messages.
  std::string DatabaseName{};
  // The in-memory database "Memory": every file of the table is an in-memory file.
  bool InMemory = false;
  // The database's lock file; none for a remote database. A disabled lock file is passed as it is.
  TDataDirectoryLocks* Locks = nullptr;
};

// How a table is opened, from the opening cursor and its database.
struct TTableFlags {
  bool Exclusive = false;
  // The table uses the temporary-table extensions.
  bool Temporary = false;
  // The database asks for reading only.
  bool ReadOnly = false;
};

// The table properties that creation and the upgrade store in the data header.
struct TTableProperties {
  uint32_t LocaleId = 0;
  uint16_t UserMajorVersion = 0;
  uint16_t UserMinorVersion = 0;
  bool Encrypted = false;
  std::string Password{};
  std::string Description{};
  int32_t IndexPageSize = 4096;
  int32_t BlobBlockSize = 512;
  // -1 is stored as 0.
  int32_t LastAutoIncValue = 0;
};

// The three results of a table repair; the BLOB result is true for a table without BLOB fields.
struct TTableRepairResult {
  bool Data = true;
  bool Index = true;
  bool Blob = true;
};

class TDataTable {
 public:
  // Asked by the cache on a miss: did another process change the table's files? The cursor behind it
  // takes the table read lock, re-reads the headers and, on a change, drops the caches. The cursor may
  // be null for the table's own fetches. Kept as a callback so the cache needs no cursor definition.
  using TChangeCheck = std::function<bool(TDataCursor* cursor)>;

  // Bitmaps of record locks start with room for this many records and grow as needed.
  static constexpr int32_t kInitialRecordLockCapacity = 8192;
  // A transaction whose record bytes of a table on disk lie in this many separate runs takes the table's
  // whole record range instead. The kernel keeps a file's byte-range locks in one list, which every new
  // lock walks whole, merging only adjacent bytes of one holder: records locked one after another cost
  // one entry, scattered ones an entry each, and their cost grows with the square of their number
  // (8,192 scattered locks take about half a second in all, 20,000 several seconds). Memory tables,
  // whose locks the process keeps, never take the range.
  static constexpr int32_t kRecordLockEscalation = 8192;
  // The password hook is asked at most this often in one password check: a hook that keeps answering
  // "continue" without ever supplying the right password must not hold the opener for ever.
  static constexpr int kMaxPasswordPrompts = 3;

  TDataTable(TDataSession& session, TTableHome home, std::string name, std::string displayName = {},
             TTableFlags flags = {});
  // A table outside any database, named for messages only: the files' own tests build their files on it.
  TDataTable(TDataSession& session, std::string databaseName, std::string tableName);
  // A running transaction is rolled back, then a counted close with discard; nothing of the object stays
  // locked or open afterwards, and errors on the way are swallowed.
  ~TDataTable();
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  // ---- Identity

  TDataSession& Session() const { return session_; }
  TDataEngine& DataEngine() const;
  TDataDirectory* Directory() const { return home_.Directory; }
  const std::string& DirectoryPath() const { return home_.Path; }
  bool InMemory() const { return home_.InMemory; }
  // The table's name, as its files are named.
  const std::string& Name() const { return name_; }
  // The name of messages: the display name when the opener gave one, else the name.
  const std::string& TableName() const { return displayName_.empty() ? name_ : displayName_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::string& DatabaseName() const { return home_.DatabaseName; }
  // The new name once the directory has renamed the table's files (RenameFiles keeps the name).
  void SetName(std::string name) { name_ = std::move(name); }
  // The table's files live on the session's server: the table opens no file and keeps only the
  // bookkeeping of its record and table locks. The headers and descriptors the server sends reach the
  // files with the remote requests of the cursor (ReadRemoteHeaders and the counters are not here yet).
  bool IsRemote() const;

  // ---- Lifecycle

  // Unless uncounted, one use more; the first open names and opens the files, takes the lock slot and,
  // with `checkHeaders`, validates the headers under the table read lock. A missing index file is made
  // anew (IndexRecreated() then tells the cursor to rebuild the default indexes); every other failure
  // closes the table again, takes the use back and passes on.
  void Open(bool uncounted, bool checkHeaders);
  // Unless uncounted, one use less. The last use (outside a transaction) writes an exclusive table's
  // changes, or drops them for an exclusive temporary table closed with `discard`, releases every lock
  // and closes the files. With `keepOpen` (the database keeps tables open) a counted close of a shared
  // table leaves the files open for reuse.
  void Close(bool discard, bool uncounted, bool keepOpen = false);
  // A shared table on disk that the database keeps open after its last use (Close with `keepOpen`) waits
  // parked: its files give up their share-mode presence, so that other processes and other databases
  // may open the table exclusively, replace or delete it meanwhile, and it holds no lock. The next Open
  // takes it back only when each file is still the one held and no header stamp moved; otherwise the
  // files are opened anew.
  void Park();
  bool Parked() const { return parked_; }
  // Creates the three files (the BLOB file only with BLOB fields) and leaves them open as one use.
  // `indexes` holds slot 0 (primary), slots 1 to `secondaryCount` and slot 31 (full text). A failure
  // deletes the files this call created and takes the use back.
  void CreateFiles(const TTableProperties& properties, std::span<const TFieldDescriptor> fields,
                   int32_t secondaryCount, const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                   bool temporaryAttribute, bool cacheAllIndexPages);
  // Deletes the data and index files and the BLOB file when it exists. Nothing for a remote table.
  void DeleteFiles();
  // Renames each existing file to `targetPath` (a database folder with its trailing separator) + the
  // new name, with the backup extensions when `toBackup` is set (an existing backup is replaced).
  void RenameFiles(const std::string& targetPath, const std::string& newName, bool toBackup);
  // Cuts the open files back to their headers and drops their caches.
  void Empty();
  void EmptyIndexFile();
  // Writes the pending changes, then copies the index file to `databasePath` + name + ".ibk".
  void SaveIndexBackup(const std::string& databasePath);
  // Unless `keepCurrent`, the index file is copied back from the backup in `databasePath` (and its
  // header, descriptors and cache taken anew); then the backup is deleted (`deleteBackup`) or, when it
  // lies in another database, moved into the table's own folder.
  void RestoreIndexBackup(const std::string& databasePath, bool keepCurrent, bool deleteBackup);
  TTableRepairResult Repair(const TRepairLog& log, bool verifyOnly);
  // Stores the properties in the data header (an encrypted table's password check made from the
  // password); the upgrade of old tables uses it.
  void SetHeaderProperties(const TTableProperties& properties);

  // The two use counts: cursors using the table, and those whose `SourceCursor` and `ResultCursor` flags
  // are equal. Neither goes below 0.
  void AddUse() { ++uses_; }
  void RemoveUse() { uses_ = uses_ > 0 ? static_cast<int16_t>(uses_ - 1) : 0; }
  void IncOpenCount() { ++openCount_; }
  void DecOpenCount() { openCount_ = openCount_ > 0 ? static_cast<int16_t>(openCount_ - 1) : 0; }
  int16_t Uses() const { return uses_; }
  int16_t OpenCount() const { return openCount_; }

  // ---- State

  bool IsOpen() const { return open_; }
  // Opened without sharing: the cache may then write from eviction and rebuild its write order. The
  // directory sets it anew before it reopens a table kept open.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  // A file was opened only for reading.
  bool ReadOnly() const { return readOnly_; }
  // A file carries the read-only attribute: the table is read-only and takes no locks.
  bool LockFree() const { return lockFree_; }
  bool IndexRecreated() const { return indexRecreated_; }
  // The table's slot in the database lock file; none for exclusive, lock-free and remote tables.
  TDataTableLocks* LockSlot() const { return slot_; }
  // Inside a transaction the table's writes wait for the commit.
  bool InTransaction() const { return inTransaction_; }
  // For the cache's own tests; transactions go through StartTransaction, Commit and Rollback.
  void SetInTransaction(bool value) { inTransaction_ = value; }
  // The table was written since it was opened (the cache accepts short reads only then).
  bool Written() const { return written_; }
  void SetWritten(bool value) { written_ = value; }
  void MarkWritten() { written_ = true; }
  bool HasBlobFields();

  TDataFile& DataFile() { return *dataFile_; }
  TIndexFile& IndexFile() { return *indexFile_; }
  TBlobFile& BlobFile() { return *blobFile_; }

  // ---- Locks (record, table and semaphore bytes of the data file; read and write locks of the slot)

  // True when the table's headers were re-read. 10258 for a number outside 1 to the engine's maximum
  // record count, for a record already locked and when the lock is not granted within the session's
  // retries (the table read lock is then not held). Otherwise the table read lock stays held (unless the
  // session uses strict change detection) until the cursor releases it.
  bool LockRecord(int32_t number);
  // 10242 for a record neither locked nor held, or when the byte cannot be unlocked. Inside a
  // transaction the byte stays locked until the transaction ends.
  void UnlockRecord(int32_t number);
  // Unlocks every held record (held only) or every locked and held record, then the table lock (the
  // held one, or both). Every lock is tried; 10242 afterwards when one would not unlock.
  void ReleaseRecordLocks(bool heldOnly);
  void ReleaseSemaphores();
  bool IsRecordLocked(int32_t number) const;
  bool IsRecordLockHeld(int32_t number) const;
  // The transaction holds every record byte of the table in one range (see kRecordLockEscalation).
  bool RecordLocksEscalated() const { return recordLocksEscalated_; }
  // True when the table's headers were re-read. 10241 while the table or any record is locked or held,
  // or when the table lock is not granted within the session's retries.
  bool LockTable();
  // 10242 when the table is neither locked nor held or the range cannot be unlocked.
  void UnlockTable();
  bool TableLocked() const { return tableLocked_; }
  bool TableLockHeld() const { return tableLockHeld_; }
  // False outside 1 to the engine's semaphore count and when the semaphore is not granted within the
  // session's retries (no error).
  bool LockSemaphore(int32_t number);
  // False for a semaphore this table does not hold and when the unlock fails.
  bool UnlockSemaphore(int32_t number);
  bool IsSemaphoreLocked(int32_t number) const;
  // The slot's read lock (with a slot and without a table lock); true when it was taken now and the
  // headers had to be re-read.
  bool ReadLock();
  void ReadUnlock();
  // Whether a pause of the read lock in a long walk can let a writer in (see
  // TDataTableLocks::ReadPauseLetsIn).
  bool ReadPauseLetsIn() const;
  // The slot's write lock, with its transaction byte outside a transaction; true when the transaction
  // byte was taken now and the headers had to be re-read.
  bool WriteLock();
  void WriteUnlock();
  // The BLOB notes a writer waiting for the write lock lets pile up before it takes them in: a few
  // turns of the lock, so that the waiting writers do not crowd the notes at every turn.
  static constexpr uint64_t kNotesTakenWhileWaiting = 32;
  // When the data file's change counter moved: the caches brought up to what other handles of this
  // process wrote when only they wrote, else every cache dropped; the index and BLOB headers re-read;
  // true. Field and index descriptors are not re-read.
  bool RefreshIfChanged();
  // Brings the caches up to what the other handles of this process wrote, the data file's counter now
  // being `now`; false when they cannot be (the caches must then be discarded).
  bool CatchUpWithNotes(int32_t now);
  // Whether a change check that reads nothing else needs the read lock: false only when the table
  // holds none of its slot's locks and the data file's stored change counter still equals the one last
  // read or written, so that the lock would find nothing to re-read. A writer stores the counter before
  // it releases its write lock, so a committed change always shows here; the counter is read
  // with one positioned read, cheaper than the lock pair.
  bool ChangeCheckNeedsLock();
  // Whether the disk holds what the caches show, this table's own unwritten changes aside, so that a
  // unit read now brings nothing new: no other writer is ever looked for (an exclusive table, read-only
  // files, no lock file), or the table holds a lock that shuts other writers out and that took in their
  // changes when it was taken (the read or write lock, or the transaction's).
  bool ReadsInStep() const;

  // Without a check set, the files are taken as unchanged.
  void SetChangeCheck(TChangeCheck check) { changeCheck_ = std::move(check); }
  bool CheckTableChanged(TDataCursor* cursor) const { return changeCheck_ ? changeCheck_(cursor) : false; }
  // Asked by the data file on a miss that may read ahead: how many records, at most `maximum`, the cursor
  // reads next in the direction from the one it asked for. Without a cursor or a callback: 1.
  using TReadAheadCount = std::function<int32_t(TDataCursor* cursor, int32_t maximum, int direction)>;
  void SetReadAheadCount(TReadAheadCount count) { readAheadCount_ = std::move(count); }
  int32_t ReadAheadCount(TDataCursor* cursor, int32_t maximum, int direction) const {
    return readAheadCount_ && cursor != nullptr ? readAheadCount_(cursor, maximum, direction) : 1;
  }

  // ---- Transactions (the directory runs them over its tables)

  // `restricted`: the transaction covers a named list of tables and takes this table's slot
  // transaction lock; otherwise the database transaction lock covers every table.
  void StartTransaction(bool restricted);
  // Writes what the transaction held back (flushed to the operating system with `forceFlush`) and
  // releases the held locks. Without `endTransaction` the table stays in the transaction. When the write
  // lock or the write fails, the table is still in the transaction and holds what it held before; once
  // the write is done the commit stands, and a failing release only raises afterwards.
  void Commit(bool forceFlush, bool endTransaction);
  // Drops every change of the transaction: caches discarded, headers re-read, held locks released.
  void Rollback();
  bool RestrictedTransaction() const { return restricted_; }

  // ---- Writing

  // The queued buffers, headers and descriptors of all three files in one step (only marked inside a
  // transaction); the data header is written whenever anything else was.
  // With `recordsFirst` the data file goes out before the BLOB file: a record freed reaches the disk
  // before the chains it named are emptied.
  void WriteChanges(bool trim, bool dataHeader, bool osFlush, bool blobHeader, bool indexHeader,
                    bool recordsFirst = false);
  void MarkModified(bool data, bool index, bool blob);
  void DiscardBuffers(bool trim, bool rereadHeaders, bool rereadIndexDescriptors);
  void FlushOSBuffers();

  // ---- Passwords

  // Finds the password whose cipher turns the stored check value into its own digest among the session's
  // passwords, asking the password hook (a bounded number of times) when none does; raises 10498.
  void CheckPassword(const uint8_t* checkValue);
  // As CheckPassword, false instead of the raise (the data file raises with its own context).
  bool FindPassword(const uint8_t* checkValue);
  // The session's password entry with that text becomes the table password (asking the hook as above;
  // 10498 when none); the 16-byte check value made from it.
  TMD5Digest MakePasswordCheckValue(const std::string& text);
  void EncryptBuffer(void* buffer, size_t length) const;
  void DecryptBuffer(void* buffer, size_t length) const;
  // Set by the data file from its header when it opens, and by creation.
  bool IsEncrypted() const { return encrypted_; }
  bool Encrypted() const { return encrypted_; }
  void SetEncrypted(bool value) { encrypted_ = value; }
  // The table password's text; empty without one.
  const std::string& GetPassword() const { return password_.Text(); }
  // The table password (its cipher is null without one).
  TDataPassword* Password() { return &password_; }
  // The table password becomes a copy of `password`, sharing its cipher (which must outlive the table's
  // use of it); null clears it.
  void SetPassword(const TDataPassword* password);

  // ---- Forwarders: data header

  uint32_t GetRecordCount() const { return dataFile_->GetRecordCount(); }
  void SetRecordCount(uint32_t count) { dataFile_->SetRecordCount(count); }
  void IncRecordCount() { dataFile_->IncRecordCount(); }
  void DecRecordCount() { dataFile_->DecRecordCount(); }
  int32_t GetLastRecordID() const { return dataFile_->GetLastRecordID(); }
  void SetLastRecordID(int32_t id) { dataFile_->SetLastRecordID(id); }
  int32_t NextRecordID() { return dataFile_->NextRecordID(); }
  int32_t GetLastAutoIncValue() const { return dataFile_->GetLastAutoIncValue(); }
  void SetLastAutoIncValue(int32_t value) { dataFile_->SetLastAutoIncValue(value); }
  int32_t NextBlobVersion() { return dataFile_->NextBlobVersion(); }
  int32_t GetFreeRecord() const { return dataFile_->GetFreeRecord(); }
  void SetFreeRecord(int32_t number) { dataFile_->SetFreeRecord(number); }
  int32_t GetFieldCount() const { return dataFile_->GetFieldCount(); }
  int32_t GetBlobFieldCount() const { return dataFile_->GetBlobFieldCount(); }
  int32_t GetRecordSize() const { return dataFile_->GetRecordSize(); }
  int32_t GetBlobBlockSize() const { return dataFile_->GetBlobBlockSize(); }
  int32_t GetIndexPageSize() const { return dataFile_->GetIndexPageSize(); }
  uint32_t GetLocaleId() const { return dataFile_->GetLocaleId(); }
  uint16_t GetUserMajorVersion() const { return dataFile_->GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return dataFile_->GetUserMinorVersion(); }
  std::string GetDescription() const { return dataFile_->GetDescription(); }
  TDateTime GetLastUpdated() const { return dataFile_->GetLastUpdated(); }
  void CopyDataHeader(uint8_t* destination) const { dataFile_->CopyHeader(destination); }

  // ---- Forwarders: field descriptors

  TFieldDescriptor* GetFieldDef(int32_t n) { return dataFile_->GetFieldDef(n); }
  void SetFieldDef(int32_t n, const TFieldDescriptor& descriptor) { dataFile_->SetFieldDef(n, descriptor); }
  TFieldDescriptor* FindFieldDef(int32_t fieldNumber) { return dataFile_->FindFieldDef(fieldNumber); }
  TFieldDescriptor* FindFieldDefByName(std::string_view name) { return dataFile_->FindFieldDefByName(name); }
  int32_t FieldNumberByName(std::string_view name) const { return dataFile_->FieldNumberByName(name); }

  // ---- Forwarders: index header and descriptors

  int32_t GetIndexCount() const { return indexFile_->GetIndexCount(); }
  void SetIndexCount(int32_t count) { indexFile_->SetIndexCount(count); }
  bool HasDefaultPrimaryIndex() const { return indexFile_->HasDefaultPrimaryIndex(); }
  const TIndexDescriptor& GetIndexDef(int32_t n) const { return indexFile_->GetIndexDef(n); }
  void SetIndexDef(int32_t n, const TIndexDescriptor& d) { indexFile_->SetIndexDef(n, d); }
  void UpdateIndexDef(int32_t n, const TIndexDescriptor& d) { indexFile_->UpdateIndexDef(n, d); }
  bool IndexNameExists(const std::string& name) const { return indexFile_->IndexNameExists(name); }
  void SetPrimaryIndexDef(const TIndexDescriptor& d) { indexFile_->SetPrimaryIndexDef(d); }
  void AddIndexDef(const TIndexDescriptor& d) { indexFile_->AddIndexDef(d); }
  void DeleteIndexDef(int32_t n, bool remove) { indexFile_->DeleteIndexDef(n, remove); }
  int32_t GetIndexRoot(int32_t n) const { return indexFile_->GetIndexRoot(n); }
  void SetIndexRoot(int32_t n, int32_t page) { indexFile_->SetIndexRoot(n, page); }
  int32_t GetIndexParamsPage(int32_t n) const { return indexFile_->GetIndexParamsPage(n); }
  void SetIndexParamsPage(int32_t n, int32_t page) { indexFile_->SetIndexParamsPage(n, page); }
  int32_t GetFreePage() const { return indexFile_->GetFreePage(); }
  void SetFreePage(int32_t page) { indexFile_->SetFreePage(page); }
  void CopyIndexHeader(uint8_t* destination) const { indexFile_->CopyHeader(destination); }

  // ---- Forwarders: BLOB header (only with BLOB fields)

  int32_t GetFreeBlock() const { return blobFile_->GetFreeBlock(); }
  void SetFreeBlock(int32_t block) { blobFile_->SetFreeBlock(block); }
  void CopyBlobHeader(uint8_t* destination) const { blobFile_->CopyHeader(destination); }

  // ---- Forwarders: change counters and sizes (BLOB values 0 without BLOB fields)

  int32_t GetDataChangeCount() { return dataFile_->GetChangeCount(); }
  int32_t GetIndexChangeCount() { return indexFile_->GetChangeCount(); }
  int32_t GetBlobChangeCount();
  int32_t GetPhysicalRecordCount() { return dataFile_->GetUnitCount(); }
  int32_t GetPageCount() { return indexFile_->GetUnitCount(); }
  int32_t GetBlockCount();
  int64_t GetDataSize() { return dataFile_->LogicalSize(); }
  int64_t GetIndexSize() { return indexFile_->LogicalSize(); }
  int64_t GetBlobSize();

  // ---- Forwarders: cached buffers (false, with no buffer, when the files changed under the fetch)

  bool GetRecord(TDataCursor* cursor, int32_t number, bool readAhead, int direction, TRecord*& record);
  void ReleaseRecord(TRecord* record) { dataFile_->Release(record); }
  bool GetPage(TDataCursor* cursor, uint8_t indexNumber, int32_t number, TPage*& page);
  void ReleasePage(TPage* page) { indexFile_->Release(page); }
  bool GetBlock(TDataCursor* cursor, int32_t number, bool readAhead, int direction, TBlock*& block);
  void ReleaseBlock(TBlock* block) { blobFile_->Release(block); }
  // Cleared buffers outside the cache (a page bound to `indexNumber`).
  std::unique_ptr<TRecord> NewRecordBuffer();
  std::unique_ptr<TPage> NewPageBuffer(uint8_t indexNumber);

 private:
  [[noreturn]] void Raise(uint16_t code) const;
  // The file names with the table's extensions and the files' open options.
  void NameFiles(bool temporaryAttribute);
  std::string FilePath(const std::string& folder, const std::string& extension) const;
  // A folder as the file names need it: native separators and a trailing one (empty stays empty).
  static std::string Folder(const std::string& path);
  const std::string& DataExtension() const;
  // Opens the index file, making it anew only when it does not exist.
  void OpenIndexFile();
  void RecreateIndexFile();
  void OpenFiles(bool checkHeaders);
  void CloseFiles();
  // A parked table's files in use again: false when one of them can no longer be taken back or was
  // written meanwhile (see Park).
  bool Resume();
  // The session's password that `found` picks becomes the table password; while none does, the
  // session's password hook is asked, at most kMaxPasswordPrompts times. False when none was found.
  bool AdoptSessionPassword(const std::function<TDataPassword*()>& find);
  // Writes one file's changes; true when anything was written.
  bool WriteFileChanges(TBufferedFile& file, bool forceHeader, bool trim, bool osFlush,
                        const std::function<bool()>& writeDescriptors);
  // The same for the BLOB file, whose blocks taken for chains go out first (see WriteChanges).
  bool WriteBlobChanges(bool forceHeader, bool trim, bool osFlush);
  void FlushIfAsked(TBufferedFile& file, bool osFlush);
  // Grows a record-lock bitmap to hold `number`.
  static void Reserve(TDataBitmap& bitmap, int32_t number);
  bool TryWithRetries(const std::function<bool()>& attempt);
  // Keeps the count of runs of record bytes held one by one up to date as the byte of `number` is taken
  // or given back; called while its own bit still shows it as it was.
  void CountRecordByte(int32_t number, bool taken);
  // Inside a transaction on disk, once the single record bytes lie in enough runs: one try for the whole
  // range, taking this table's bytes in. Another holder's byte leaves things as they are, to be tried
  // again after as many runs more.
  void EscalateRecordLocksIfDue();
  // Gives the whole range back except the bytes of records still locked; false when a release failed.
  bool ReleaseEscalatedRange();
  void UnlockTableRange();
  bool BlobInUse();

  TDataSession& session_;
  TTableHome home_;
  int16_t uses_ = 0;
  int16_t openCount_ = 0;
  std::string name_;
  std::string displayName_;
  bool open_ = false;
  bool parked_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool lockFree_ = false;
  bool temporary_ = false;
  bool askedReadOnly_ = false;  // the database's request, restored before every open
  TDataTableLocks* slot_ = nullptr;
  TDataBitmap lockedRecords_;
  TDataBitmap heldRecordLocks_;
  int32_t recordRuns_ = 0;  // runs of adjacent record bytes held one by one in the data file
  int32_t nextEscalation_ = kRecordLockEscalation;
  bool recordLocksEscalated_ = false;
  bool tableLocked_ = false;
  bool tableLockHeld_ = false;
  TDataBitmap semaphores_;
  std::unique_ptr<TDataFile> dataFile_;
  std::unique_ptr<TIndexFile> indexFile_;
  std::unique_ptr<TBlobFile> blobFile_;
  bool indexRecreated_ = false;
  bool inTransaction_ = false;
  bool restricted_ = false;
  bool written_ = false;
  bool encrypted_ = false;
  TDataPassword password_;
  TChangeCheck changeCheck_;
  TReadAheadCount readAheadCount_;
};

// -1, 0 or 1 by the number of the tables' lock-file slots, a table without a slot before any table with
// one: the order in which a restricted transaction takes its tables' locks.
int CompareTableSlots(const TDataTable& a, const TDataTable& b);

}  // namespace vaskor
