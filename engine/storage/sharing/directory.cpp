// The database directory (see directory.h): its table list, the registered cursors and statements,
// the table operations and the transactions over its tables. Invariant: the table list is sorted by
// table name without regard to case and holds each name once; a table leaves it only when nothing
// uses it and it is in no transaction.
#include "engine/storage/sharing/directory.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/requests.h"
#include "platform/os/os.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Manages the tables of one database directory: which exist, which are open, and the transactions
// over them. A name is cut down to a key, the key is looked up in the sorted table list, and a hit
// is reused, while a miss leads to a new table object that is opened first and inserted
// afterwards. Whether a closed table is freed, kept or parked depends on its use count, its
// transaction state and the keep-open setting. A transaction covers either a list of named tables
// or all open tables under one directory lock, and opening, commit and rollback share the flags
// that tell which. Remote sessions send listings, existence checks and transactions to the server
// as requests.
constexpr size_t kMaxTableNameLength = 60;
// Servers from this version on take the table list of a restricted transaction.
constexpr int64_t kWireVersionTransactionTables = 40600;
// Callbacks of backup and restore.
constexpr uint16_t kCallbackBackupStatus = 4;
constexpr uint16_t kCallbackBackupLog = 5;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life

TDataDirectory::TDataDirectory(TDataSession& session, const std::string& name, std::string directory)
    : TSessionDatabase(session, name, std::move(directory)) {
  // A remote directory has no lock object: locks_ stays null, and the transaction code tests for
  // that.
  if (session.IsRemote()) return;
  TDataEngine& engine = session.DataEngine();
  if (!engine.IsActive()) {
    // Without a lock map no lock would be the one other processes take.
    SetReadOnly(true);
    // locks_ stays null here too, and StartTransaction returns at once on a read-only directory,
    // so no transaction runs without its locks.
    return;
  }
  locks_ = std::make_unique<TDataDirectoryLocks>(engine, Directory(), IsMemory(), engine.LockFileName(),
                                                 GetDatabaseName());
  // Opened before Disabled() is read, as its answer decides whether this directory accepts writes
  // at all.
  locks_->Open();
  SetReadOnly(locks_->Disabled());
}

// Teardown runs from users to resources: transaction, cursors and statements, tables, then the
// locks. The rollback passes noRequest and comes before freeing_ is set, while the directory is
// still whole.
TDataDirectory::~TDataDirectory() {
  if (!IsRemote() && inTransaction_) Quietly([this] { Rollback(true); });
  // From here RemoveCursor and RemoveStatementObject return null without touching their vectors,
  // so the two loops below stay valid even if an object deregisters itself while it is freed.
  freeing_ = true;
  for (const auto& cursor : cursors_) cursor->FreeCursor();
  for (const auto& statement : statements_) statement->FreeStatement();
  statements_.clear();
  cursors_.clear();
  // These are plain pointers into tables_, so they go before the tables do.
  transactionTables_.clear();
  // Each table rolls back and closes itself, swallowing errors; the lock file outlives every slot user.
  while (!tables_.empty()) tables_.pop_back();
  // NewTable hands each table a raw pointer to this object, hence the reset after the last table
  // is gone.
  locks_.reset();
  componentDatabase_.reset();
}

std::string TDataDirectory::GetDatabaseName() const {
  // A remote or server session, or an empty directory, is reported by its database name; any other
  // by its folder without the trailing backslash. Error messages, tables and the lock object all
  // get this form.
  if (IsRemote() || Session().IsServerSession() || Directory().empty()) return DatabaseName();
  return ExcludeTrailingBackslash(Directory());
}

bool TDataDirectory::IsMemory() const {
  return IsMemoryDatabase(DatabaseName());
}

bool TDataDirectory::IsRemote() const {
  return Session().IsRemote();
}

void TDataDirectory::Raise(uint16_t code, const std::string& table) const {
  // Callers write no return after Raise and go on as if the check had passed, so they count on
  // this call throwing.
  Session().DataEngine().RaiseError(code, {.Database = GetDatabaseName(), .Table = table});
}

// ---------------------------------------------------------------------------------------------
// Registration

TDirectoryCursor* TDataDirectory::AddCursor(std::unique_ptr<TDirectoryCursor> cursor) {
  if (cursor == nullptr) return nullptr;
  cursors_.push_back(std::move(cursor));
  // The vector holds owning pointers, so the returned address stays valid when the vector grows or
  // other cursors are removed.
  return cursors_.back().get();
}

void TDataDirectory::AddStatementObject(std::unique_ptr<TDirectoryStatement> statement) {
  if (statement != nullptr) statements_.push_back(std::move(statement));
}

// Gives ownership back to the caller, who then decides when the cursor dies. The result is null
// for a cursor that is not registered and during teardown.
std::unique_ptr<TDirectoryCursor> TDataDirectory::RemoveCursor(TDirectoryCursor* cursor) {
  if (freeing_) return nullptr;
  const auto entry = std::find_if(cursors_.begin(), cursors_.end(),
                                  [cursor](const auto& registered) { return registered.get() == cursor; });
  if (entry == cursors_.end()) return nullptr;
  // Moved out before the erase, which would otherwise destroy the cursor.
  std::unique_ptr<TDirectoryCursor> owned = std::move(*entry);
  cursors_.erase(entry);
  return owned;
}

// The counterpart of RemoveCursor for statements, with the same null results and the same transfer
// of ownership.
std::unique_ptr<TDirectoryStatement> TDataDirectory::RemoveStatementObject(TDirectoryStatement* statement) {
  if (freeing_) return nullptr;
  const auto entry =
      std::find_if(statements_.begin(), statements_.end(),
                   [statement](const auto& registered) { return registered.get() == statement; });
  if (entry == statements_.end()) return nullptr;
  std::unique_ptr<TDirectoryStatement> owned = std::move(*entry);
  statements_.erase(entry);
  return owned;
}

void TDataDirectory::AttachServerThread(void* thread) {
  serverThread_ = thread;
  for (const auto& cursor : cursors_) cursor->SetCallbackOwner(thread);
  for (const auto& statement : statements_) statement->SetCallbackOwner(thread);
}

void TDataDirectory::SendAndReceive() {
  // Callbacks of another kind, or without a handler set for them, are dropped and the exchange
  // goes on.
  Session().SendAndReceive([this](TCallback& callback) {
    if (callback.Kind == kCallbackBackupStatus && backupProgress_) {
      backupProgress_(callback.Text, callback.Percent);
    } else if (callback.Kind == kCallbackBackupLog && backupLog_) {
      backupLog_(callback.Text);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The table list

const std::string& TDataDirectory::DataExtension(bool temporary) const {
  const TDataEngine& engine = Session().DataEngine();
  return temporary ? engine.TableDataTempExtension() : engine.TableDataExtension();
}

std::string TDataDirectory::TableKey(const std::string& name, bool temporary) const {
  // Trimmed twice, since removing the extension can expose blanks in front of it.
  std::string key = Trim(FileNameWithoutExt(Trim(name), DataExtension(temporary)));
  // Names that differ only after the first 60 bytes get the same key and thus mean the same table
  // in the list.
  if (key.size() > kMaxTableNameLength) key.resize(kMaxTableNameLength);
  return key;
}

// Binary search that sets `index` in both outcomes: to the match, or to the place where the key
// belongs. With tables A, C, E and key D, the middle is first 1 (C, so low = 2), then 2 (E, so
// high = 2), and the result is false with index 2.
bool TDataDirectory::FindIndex(const std::string& key, size_t& index) const {
  size_t low = 0;
  size_t high = tables_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const int order = CompareTableNames(tables_[middle]->Name(), key);
    if (order == 0) {
      index = middle;
      return true;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  index = low;
  return false;
}

// Compares addresses only and never looks into `table`, so it can be asked about a pointer whose
// table may be gone. The list size means not found.
size_t TDataDirectory::IndexOf(const TDataTable* table) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i].get() == table) return i;
  }
  return tables_.size();
}

TDataTable* TDataDirectory::FindTable(const std::string& name, bool temporary) const {
  size_t index = 0;
  return FindIndex(TableKey(name, temporary), index) ? tables_[index].get() : nullptr;
}

std::unique_ptr<TDataTable> TDataDirectory::NewTable(const std::string& key, const std::string& displayName,
                                                     bool exclusive, bool temporary) const {
  // The const_cast is needed because this method is const while the table keeps a changeable
  // pointer back to its directory. The new object is not in the list yet; the caller owns it until
  // Insert.
  TTableHome home{.Directory = const_cast<TDataDirectory*>(this),
                  .Path = Directory(),
                  .DatabaseName = GetDatabaseName(),
                  .InMemory = IsMemory() && !IsRemote(),
                  .Locks = locks_.get()};
  return std::make_unique<TDataTable>(
      Session(), std::move(home), key, displayName,
      TTableFlags{.Exclusive = exclusive, .Temporary = temporary, .ReadOnly = ReadOnly()});
}

void TDataDirectory::Insert(std::unique_ptr<TDataTable> table) {
  size_t index = 0;
  // The result is ignored: callers have already found the name absent, so index is the place that
  // keeps the list sorted.
  FindIndex(table->Name(), index);
  tables_.insert(tables_.begin() + static_cast<std::ptrdiff_t>(index), std::move(table));
}

void TDataDirectory::Free(TDataTable* table) {
  // Both side lists hold raw pointers and must forget the table before it is destroyed, or later
  // walks over them would follow a dead pointer.
  std::erase(transactionTables_, table);
  std::erase(parkedOrder_, table);
  const size_t index = IndexOf(table);
  if (index == tables_.size()) return;
  // Held in a local so that the table has already left the list when its destructor runs at the
  // end of this method.
  std::unique_ptr<TDataTable> owned = std::move(tables_[index]);
  tables_.erase(tables_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Returns a snapshot, so callers can walk it while tables_ itself changes.
std::vector<TDataTable*> TDataDirectory::OpenTables() const {
  std::vector<TDataTable*> open;
  for (const auto& table : tables_) {
    if (table->IsOpen()) open.push_back(table.get());
  }
  return open;
}

void TDataDirectory::CountOpen(TDataTable& table, const TTableOpenMode& mode) {
  // Counts an open when both flags are set or neither is; with just one of them set it is left
  // out. CloseTable applies the same test before DecOpenCount, and the two must stay alike or the
  // count drifts.
  if (mode.SourceCursor == mode.ResultCursor) table.IncOpenCount();
}

void TDataDirectory::JoinTransaction(TDataTable& table, const TTableOpenMode& mode) {
  // Brings a table opened in mid-transaction into it. A restricted transaction covers just the
  // tables it was started with, and result cursors stay outside.
  if (inTransaction_ && !restricted_ && !mode.ResultCursor) table.StartTransaction(false);
}

// ---------------------------------------------------------------------------------------------
// Which tables exist

void TDataDirectory::GetTableNames(std::vector<std::string>& list) {
  list.clear();
  if (IsRemote()) {
    TRemoteCall call(Session());
    Session().CheckConnected(true);
    Session().SetRequestCode(REQUEST_GETTABLENAMES);
    Session().BeginRequest();
    Session().Request().WriteInt32(ServerHandle());
    Session().FinishRequest();
    SendAndReceive();
    Session().CheckReply();
    // Every name is read from what the reply holds: a count larger than the names raises 15002.
    const int32_t count = Session().Reply().ReadInt32();
    for (int32_t i = 0; i < count; ++i) list.push_back(Session().Reply().ReadString());
    return;
  }
  const bool memory = IsMemory();
  if (!memory) {
    // A table whose swap a dead process left may have no data file under its name until it is completed.
    std::vector<std::string> records;
    ListFiles(records, IncludeTrailingBackslash(Directory()) + "*" + SwapIntentName(""), false);
    // With raise false, a swap that is busy or fails does not stop the listing of the other
    // tables.
    for (const std::string& table : records) SettleSwap(table, false);
  }
  Session().DataEngine().GetTableNames(
      memory, IncludeTrailingBackslash(Directory()) + "*" + DataExtension(false), list, false, memory);
  // In memory the pattern also matches the files of other folders; their names carry a separator.
  if (memory) {
    std::erase_if(list,
                  [](const std::string& name) { return name.find_first_of("/\\") != std::string::npos; });
  }
}

bool TDataDirectory::TableExists(const std::string& name, bool openOnly, bool temporary) {
  const std::string key = TableKey(name, temporary);
  size_t index = 0;
  // A table in the list counts as existing without a look at the disk or a request to the server.
  if (FindIndex(key, index)) return true;
  if (openOnly) return false;
  if (IsRemote()) {
    TRemoteCall call(Session());
    Session().CheckConnected(true);
    Session().SetRequestCode(REQUEST_TABLEEXISTS);
    Session().BeginRequest();
    Session().Request().WriteInt32(ServerHandle());
    Session().WriteStringParam(name);
    Session().FinishRequest();
    SendAndReceive();
    Session().CheckReply();
    return Session().Reply().ReadBool();
  }
  // Must come before the file test: an unfinished swap can leave the table without a data file
  // under its own name.
  if (!temporary) SettleSwap(key, false);
  const std::string& extension = DataExtension(temporary);
  return Session().DataEngine().FileExists(
      IncludeTrailingBackslash(Directory()) + ForceFileExt(key, extension, extension), IsMemory());
}

bool TDataDirectory::ReserveFile(const std::string& path) {
  const int32_t reserved = Session().DataEngine().ReserveFile(path, IsMemory());
  // The result has three cases: a negative one is an error code with its sign turned (-13 raises
  // 13), zero returns false so that the caller can try another name, and a positive one means the
  // path is now reserved.
  if (reserved < 0) Raise(static_cast<uint16_t>(-reserved), path);
  return reserved > 0;
}

std::string TDataDirectory::GetUniqueTableName(bool temporary) {
  const std::string& extension = DataExtension(temporary);
  // Process, first five digits of the thread and a counter: process 1234 and thread 987654 start
  // with 1234_98765_0 plus the extension. Threads that share those five digits get the same
  // prefix, so the loop below has to settle clashes.
  const std::string prefix =
      std::to_string(GetProcessIdent()) + "_" + std::to_string(GetThreadIdent()).substr(0, 5) + "_";
  const std::string folder = IncludeTrailingBackslash(Directory());
  for (uint64_t i = 0;; ++i) {
    std::string name = prefix + std::to_string(i) + extension;
    const std::string key = TableKey(name, temporary);
    size_t index = 0;
    if (FindIndex(key, index)) continue;
    // A read-only database takes no writes, not even a reservation; no table can be created there.
    if (IsRemote() || ReadOnly()) {
      // Nothing is reserved on this path; the name is merely free at the moment of the check.
      if (!TableExists(name, false, temporary)) return name;
      continue;
    }
    // The reservation is itself the test, with no separate existence check before it that another
    // process could slip in behind.
    if (ReserveFile(folder + ForceFileExt(key, extension, extension))) return name;
  }
}

// ---------------------------------------------------------------------------------------------
// Create, open and close

TDataTable* TDataDirectory::CreateTable(const std::string& name, const std::string& displayName,
                                        const TTableProperties& properties,
                                        std::span<const TFieldDescriptor> fields, int32_t secondaryCount,
                                        const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                                        const TTableCreateMode& mode) {
  const std::string key = TableKey(name, mode.TempTable);
  const std::string& messageName = displayName.empty() ? key : displayName;
  if (ReadOnly()) Raise(VASKOR_OSEACCES, messageName);
  size_t index = 0;
  if (FindIndex(key, index)) {
    TDataTable* table = tables_[index].get();
    // A listed table may be created over only while it is idle: no uses and no part in a
    // transaction.
    if (table->Uses() > 0 || table->InTransaction()) Raise(VASKOR_OSEACCES, messageName);
    table->SetExclusive(true);
    table->SetTemporary(mode.TempTable);
    try {
      table->CreateFiles(properties, fields, secondaryCount, indexes, mode.OpenAfterCreation,
                         mode.ResultCursor);
    } catch (...) {
      // Its files are closed now: the object has nothing left to keep open.
      Free(table);
      throw;
    }
    return table;
  }
  // A temporary table is never swapped: its unique name has no swap to settle.
  if (!mode.TempTable) SettleSwap(key, true);
  // Stays outside the list until its files exist: if CreateFiles throws, the object is destroyed
  // and the list is as before.
  std::unique_ptr<TDataTable> made = NewTable(key, displayName, true, mode.TempTable);
  made->CreateFiles(properties, fields, secondaryCount, indexes, mode.OpenAfterCreation, mode.ResultCursor);
  // Taken before the move, which leaves `made` null.
  TDataTable* table = made.get();
  Insert(std::move(made));
  return table;
}

TDataTable* TDataDirectory::OpenTable(const std::string& name, const std::string& displayName,
                                      bool readHeaders, const TTableOpenMode& mode) {
  const std::string key = TableKey(name, mode.TempTable);
  size_t index = 0;
  TDataTable* table = nullptr;
  if (FindIndex(key, index)) {
    table = tables_[index].get();
    if (table->Parked() && mode.Uncounted) {
      // Taken back into use, or opened anew, without a use of its own.
      try {
        table->Open(true, readHeaders);
      } catch (...) {
        // A table that failed to open would stay in the list as a dead entry; one whose files are
        // still open is kept.
        if (!table->IsOpen()) Free(table);
        throw;
      }
    }
    // An uncounted open of a listed table takes it as it is: no use is added, and the exclusive
    // flag is not compared.
    if (mode.Uncounted) return table;
    if (table->Uses() > 0 || table->InTransaction()) {
      // Given the outer condition, this refuses an exclusive open on either side whenever the
      // table has uses. With no uses but a running transaction, the last bracket is false and the
      // open goes ahead.
      if ((table->Exclusive() || mode.Exclusive) && (table->Uses() > 0 || !table->InTransaction())) {
        Raise(VASKOR_OSEACCES, displayName.empty() ? table->TableName() : displayName);
      }
      table->Open(false, readHeaders);
      CountOpen(*table, mode);
      return table;
    }
    // Kept by the list only. Files open in another mode than the one asked are closed for real, so
    // that an exclusive open really holds the files alone (and a shared one takes its lock slot).
    if (table->IsOpen() && (table->Exclusive() != mode.Exclusive || table->Temporary() != mode.TempTable)) {
      table->Close(false, true, false);
    }
    table->SetExclusive(mode.Exclusive);
    table->SetTemporary(mode.TempTable);
    try {
      table->Open(false, readHeaders);
    } catch (...) {
      if (!table->IsOpen()) Free(table);
      throw;
    }
    CountOpen(*table, mode);
  } else {
    if (!mode.TempTable) SettleSwap(key, true);
    // Exclusive opens of a table not yet in the list are also the occasion to clear leftover work
    // files from the folder.
    if (mode.Exclusive) RemoveDeadWorkFiles();
    std::unique_ptr<TDataTable> made = NewTable(key, displayName, mode.Exclusive, mode.TempTable);
    // Opened before it is inserted, so a failure here leaves no trace in the list.
    made->Open(mode.Uncounted, readHeaders);
    table = made.get();
    if (!mode.Uncounted) CountOpen(*table, mode);
    Insert(std::move(made));
  }
  try {
    JoinTransaction(*table, mode);
  } catch (...) {
    // Closed with the same mode it was opened with, so that use and open counts are undone alike.
    // Errors of the close are swallowed to let the original one through.
    Quietly([&] { CloseTable(table, true, mode); });
    throw;
  }
  return table;
}

void TDataDirectory::CloseTable(TDataTable* table, bool discard, const TTableOpenMode& mode) {
  // A table that is not ours may already be freed: it is not looked at, not even for its name.
  if (table == nullptr || IndexOf(table) == tables_.size()) Raise(VASKOR_OSENOENT);
  if (mode.Uncounted) {
    table->Close(discard, true, false);
    if (table->Uses() == 0 && !table->InTransaction()) Free(table);
    return;
  }
  // A close without a matching open is ignored rather than taking the count below zero.
  if (table->Uses() == 0) return;
  const bool exclusive = table->Exclusive();
  // Decided before Close, because ParksOnClose looks for exactly one use: the one about to be
  // given up.
  const bool park = ParksOnClose(*table, mode);
  table->Close(discard, false, KeepTablesOpen() || park);
  // Reached with the last use gone: a shared table stays listed when tables are kept open, while
  // an exclusive one goes regardless, as its files would shut out others.
  if (table->Uses() == 0 && !table->InTransaction() && (!KeepTablesOpen() || exclusive)) {
    // Parking makes sense only for a table whose files are still open; otherwise the object is
    // freed.
    if (!park || !table->IsOpen()) {
      Free(table);
      return;
    }
    table->Park();
    NoteParked(table);
  }
  // The early return after Free matters here, since the table would no longer exist. Closing one
  // of two uses ends up on this line directly.
  if (mode.SourceCursor == mode.ResultCursor) table->DecOpenCount();
}

bool TDataDirectory::ParksOnClose(const TDataTable& table, const TTableOpenMode& mode) const {
  // Parking is meant for local shared tables closed by a source cursor. Exclusive, temporary,
  // remote and in-memory tables are ruled out, and so is everything when tables are kept open
  // anyway.
  return mode.SourceCursor && !mode.TempTable && !table.Exclusive() && !table.Temporary() &&
         !KeepTablesOpen() && !IsRemote() && !IsMemory() && table.Uses() == 1;
}

void TDataDirectory::NoteParked(TDataTable* table) {
  // Removed and added again, so a table parked twice has one entry, at the newest end.
  std::erase(parkedOrder_, table);
  parkedOrder_.push_back(table);
  // Entries taken back into use since they were parked are no longer counted.
  std::erase_if(parkedOrder_, [](const TDataTable* parked) { return !parked->Parked(); });
  while (parkedOrder_.size() > kMostParkedTables) {
    TDataTable* oldest = parkedOrder_.front();
    // Dropped before the close, so the loop shrinks and ends even when that close fails.
    parkedOrder_.erase(parkedOrder_.begin());
    Quietly([&] { CloseTable(oldest, false, {.Uncounted = true}); });
  }
}

void TDataDirectory::ReleaseParkedTables() {
  // A copy, because CloseTable may free the table and Free erases from parkedOrder_.
  const std::vector<TDataTable*> parked = parkedOrder_;
  for (TDataTable* table : parked) {
    // The order of the two tests matters: Parked() may be asked only once IndexOf has shown that
    // the table still exists.
    if (IndexOf(table) == tables_.size() || !table->Parked()) continue;
    Quietly([&] { CloseTable(table, false, {.Uncounted = true}); });
  }
  parkedOrder_.clear();
}

// Really closes and frees every idle table, including those that the keep-open setting or parking
// left in the list.
void TDataDirectory::CloseUnusedTables() {
  TSteps steps;
  // Collected first, since each close can remove an entry from tables_ and would upset a loop over
  // it.
  std::vector<TDataTable*> unused;
  for (const auto& table : tables_) {
    if (table->Uses() == 0 && !table->InTransaction()) unused.push_back(table.get());
  }
  for (TDataTable* table : unused) {
    steps.Run([&] { CloseTable(table, false, {.Uncounted = true}); });
  }
  steps.Finish();
}

// ---------------------------------------------------------------------------------------------
// Rename and delete

void TDataDirectory::ReleaseForFileChange(const std::string& key, const std::string& name) {
  size_t index = 0;
  // A table that is not listed holds no files here, so there is nothing to release.
  if (!FindIndex(key, index)) return;
  TDataTable* table = tables_[index].get();
  if (table->Uses() > 0 || table->InTransaction()) Raise(VASKOR_OSEACCES, name);
  // Kept open for reuse only: its files close for real (whatever keep tables open says) and the object
  // goes, so that nothing holds the files while they are renamed or deleted.
  table->Close(false, true, false);
  Free(table);
}

void TDataDirectory::RenameTable(const std::string& name, TDataDirectory& target, const std::string& newName,
                                 bool toBackup) {
  if (ReadOnly()) Raise(VASKOR_OSEACCES, name);
  const std::string key = TableKey(name, false);
  ReleaseForFileChange(key, name);
  // For a remote session just the local object is released; no rename request is sent from here.
  if (IsRemote()) return;
  // A rename must find the table's final set of files, so an unfinished swap is completed first
  // and a busy one raises.
  SettleSwap(key, true);
  // A table that is not there is reported, not renamed into nothing.
  if (!TableExists(name, false, false)) Raise(VASKOR_OSENOENT, name);
  // A throwaway object that never enters the list; it is gone when the method ends.
  std::unique_ptr<TDataTable> table = NewTable(key, {}, true, false);
  table->RenameFiles(target.Directory(), newName, toBackup);
}

void TDataDirectory::DeleteTable(const std::string& name) {
  if (ReadOnly()) Raise(VASKOR_OSEACCES, name);
  const std::string key = TableKey(name, false);
  ReleaseForFileChange(key, name);
  if (IsRemote()) return;
  SettleSwap(key, true);
  // Also a temporary object outside the list. Unlike RenameTable, this method does not check
  // beforehand that the table exists.
  std::unique_ptr<TDataTable> table = NewTable(key, name, true, false);
  table->DeleteFiles();
}

void TDataDirectory::SwapTableFiles(const std::string& name, std::vector<TSwapFile> files) {
  if (ReadOnly()) Raise(VASKOR_OSEACCES, name);
  const std::string key = TableKey(name, false);
  ReleaseForFileChange(key, name);
  if (IsRemote()) return;
  // The namespace is spelled out because the member of the same name hides the free function.
  vaskor::SwapTableFiles(Session().DataEngine(), IsMemory(), IncludeTrailingBackslash(Directory()), key,
                         std::move(files));
}

void TDataDirectory::RemoveDeadWorkFiles() {
  if (IsRemote() || IsMemory() || ReadOnly()) return;
  vaskor::RemoveDeadWorkFiles(IncludeTrailingBackslash(Directory()));
}

// With raise false this is a best effort: an exception leaves the state at ssNone and a busy swap
// is passed over. With raise true both reach the caller, who is about to depend on the files.
void TDataDirectory::SettleSwap(const std::string& name, bool raise) {
  if (IsRemote() || IsMemory() || ReadOnly()) return;
  const std::string key = TableKey(name, false);
  TSwapState state = TSwapState::ssNone;
  try {
    state = SettleTableSwap(Session().DataEngine(), IncludeTrailingBackslash(Directory()), key);
  } catch (...) {
    if (raise) throw;
  }
  if (state == TSwapState::ssBusy && raise) Raise(VASKOR_OSEACCES, key);
}

// ---------------------------------------------------------------------------------------------
// Transactions

void TDataDirectory::TransactionRequest(uint16_t code, const std::function<void()>& items) {
  TRemoteCall call(Session());
  Session().CheckConnected(true);
  Session().SetRequestCode(code);
  Session().BeginRequest();
  Session().Request().WriteInt32(ServerHandle());
  // Runs after the server handle is written and before the request is finished, so what it writes
  // forms the rest of the message in that order.
  items();
  Session().FinishRequest();
  SendAndReceive();
  Session().CheckReply();
}

void TDataDirectory::RollbackQuietly(const std::vector<TDataTable*>& tables) noexcept {
  // Goes through the tables in the reverse of the order given, swallowing errors one by one so
  // that a failing table does not keep the others from rolling back.
  for (auto table = tables.rbegin(); table != tables.rend(); ++table) Quietly([&] { (*table)->Rollback(); });
}

void TDataDirectory::StartTransaction(bool noRequest, std::span<const std::string> tables) {
  // A start inside a running transaction does nothing: transactions do not nest.
  if (ReadOnly() || inTransaction_) return;
  if (IsRemote() && !noRequest) {
    TransactionRequest(REQUEST_STARTTRANS, [&] {
      // An older server, say 40500, gets the handle alone. From 40600 on the count follows and
      // then the names, and an empty list is sent as count 0.
      if (Session().ServerVersion() < kWireVersionTransactionTables) return;
      Session().Request().WriteInt32(static_cast<int32_t>(tables.size()));
      for (const std::string& table : tables) Session().WriteStringParam(table);
    });
  }

  if (!tables.empty()) {
    restricted_ = true;
    std::vector<std::string> keys;
    std::vector<TDataTable*> openedHere;
    try {
      for (const std::string& name : tables) {
        keys.push_back(TableKey(name, false));
        size_t index = 0;
        if (FindIndex(keys.back(), index)) continue;
        // inTransaction_ is still false, so OpenTable does not join the table by itself; it starts
        // below, in slot order.
        openedHere.push_back(OpenTable(name, {}, false, {.Uncounted = true}));
      }
      transactionTables_.clear();
      // Built from the table list rather than from the names, so a name given twice still yields
      // one entry and is started once.
      for (const auto& table : tables_) {
        const bool listed = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
          return CompareTableNames(table->Name(), key) == 0;
        });
        if (listed) transactionTables_.push_back(table.get());
      }
      // Ascending slot order everywhere, so two restricted transactions never wait on each other
      // in opposite orders.
      std::stable_sort(
          transactionTables_.begin(), transactionTables_.end(),
          [](const TDataTable* a, const TDataTable* b) { return CompareTableSlots(*a, *b) < 0; });
      for (TDataTable* table : transactionTables_) table->StartTransaction(true);
    } catch (...) {
      // Rolled back before the tables opened here are closed, because a table still in a
      // transaction is not freed.
      RollbackQuietly(transactionTables_);
      transactionTables_.clear();
      restricted_ = false;
      inTransaction_ = false;
      // The tables opened for this transaction only go again.
      for (TDataTable* table : openedHere) {
        Quietly([&] {
          // IndexOf goes first, as the pointer may no longer be valid.
          if (IndexOf(table) != tables_.size() && table->Uses() == 0 && !table->InTransaction()) {
            CloseTable(table, false, {.Uncounted = true});
          }
        });
      }
      throw;
    }
    // Set only once every table has started, so a failed start never looks like a running
    // transaction.
    inTransaction_ = true;
    return;
  }

  restricted_ = false;
  bool locked = false;
  // Parked tables are open but have no user; left alone, they would be drawn into the transaction
  // by OpenTables.
  ReleaseParkedTables();
  std::vector<TDataTable*> open = OpenTables();
  try {
    if (locks_ != nullptr) {
      // One lock for the whole directory, taken before the first table starts.
      locks_->TransactionLock();
      locked = true;
    }
    for (TDataTable* table : open) table->StartTransaction(false);
  } catch (...) {
    // The tables are rolled back while the directory lock is still held.
    RollbackQuietly(open);
    if (locked) Quietly([this] { locks_->TransactionUnlock(); });
    inTransaction_ = false;
    throw;
  }
  inTransaction_ = true;
}

void TDataDirectory::Commit(bool forceFlush, bool endTransaction, bool noRequest) {
  if (ReadOnly() || !inTransaction_) return;
  if (IsRemote() && !noRequest) {
    TransactionRequest(REQUEST_COMMITTRANS, [&] {
      // endTransaction goes over the wire before forceFlush, the reverse of the parameter order.
      Session().Request().WriteBool(endTransaction);
      Session().Request().WriteBool(forceFlush);
    });
  }
  TSteps steps;
  if (restricted_) {
    // A failing table stops the commit: it and the tables before it stay in the transaction.
    const std::vector<TDataTable*> tables = transactionTables_;
    // Commits in the reverse of the start order.
    for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
      (*table)->Commit(forceFlush, endTransaction);
    }
  } else {
    const std::vector<TDataTable*> tables = OpenTables();
    bool writeLocked = false;
    try {
      if (locks_ != nullptr) {
        // Held over the commits of all tables, so that they are written under one lock.
        locks_->WriteLock();
        writeLocked = true;
      }
      for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
        (*table)->Commit(forceFlush, endTransaction);
      }
    } catch (...) {
      // Only the write lock is released. The transaction lock and inTransaction_ stay, so the
      // caller can still commit again or roll back.
      if (writeLocked) Quietly([this] { locks_->WriteUnlock(); });
      throw;
    }
    // The changes are written: from here on the commit stands and every release is tried.
    if (writeLocked) steps.Run([this] { locks_->WriteUnlock(); });
    if (endTransaction && locks_ != nullptr) steps.Run([this] { locks_->TransactionUnlock(); });
  }
  // Without endTransaction the changes are written but the transaction goes on, with its flags,
  // table list and directory lock unchanged.
  if (endTransaction) {
    inTransaction_ = false;
    restricted_ = false;
    transactionTables_.clear();
    // Tables whose last user left during the transaction were kept for it and can go now.
    steps.Run([this] { CloseUnusedTables(); });
  }
  steps.Finish();
}

void TDataDirectory::Rollback(bool noRequest) {
  if (ReadOnly() || !inTransaction_) return;
  TSteps steps;
  // Run as a step, so that an error from the server does not keep the local tables from rolling
  // back.
  if (IsRemote() && !noRequest) steps.Run([this] { TransactionRequest(REQUEST_ROLLBACKTRANS, [] {}); });
  // A copy in either case, since transactionTables_ is cleared and tables are freed further down.
  const std::vector<TDataTable*> tables = restricted_ ? transactionTables_ : OpenTables();
  for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
    steps.Run([&] { (*table)->Rollback(); });
  }
  // A restricted transaction never took the directory lock, so there is none to give back.
  if (!restricted_ && locks_ != nullptr) steps.Run([this] { locks_->TransactionUnlock(); });
  inTransaction_ = false;
  restricted_ = false;
  transactionTables_.clear();
  steps.Run([this] { CloseUnusedTables(); });
  // Comes last, when the flags are already reset: whatever failed above, the directory is no
  // longer in a transaction.
  steps.Finish();
}

void TDataDirectory::CommitIfActive() {
  // Flushes and ends the transaction without a request, so on a remote session this touches the
  // local state alone.
  if (inTransaction_) Commit(true, true, true);
}

}  // namespace vaskor
