// One database of a session: a folder on disk, the in-memory database "Memory" or a database of the
// session's server. It owns the shared tables open in it, the cursors and statements registered with
// it and its lock file, and runs transactions over its tables. Invariant: a transaction that fails to
// start, or ends, leaves no table in a transaction and no database transaction lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/fielddesc.h"
#include "engine/storage/sharing/directorystatement.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/tableswap.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

class TDataDirectoryLocks;

// What the database needs of a cursor registered with it; `TDataCursor` derives from it. The database
// owns its registered cursors and, when it goes away, calls FreeCursor on each before it frees them.
class TDirectoryCursor {
 public:
  virtual ~TDirectoryCursor() = default;
  // The cursor's free operation: closes it (its tables go back to the database) and frees what it
  // holds. Never raises.
  virtual void FreeCursor() noexcept = 0;
  // Points the owner object of the cursor's callbacks at a new server thread.
  virtual void SetCallbackOwner(void* thread) = 0;
};

// Backup and restore report through these (status text and percent; log lines).
using TBackupProgressHook = std::function<void(const std::string& status, int percent)>;
using TBackupLogHook = std::function<void(const std::string& text)>;
// Which of the two runs the hooks report on, so one pair of hooks can tell them apart.
enum class TBackupWork : uint8_t { None, Backup, Restore };

// How a cursor opens or closes a table: its open-mode flags.
struct TTableOpenMode {
  // Opened and closed without counting a use (the SQL engine's work tables, a restricted transaction).
  bool Uncounted = false;
  bool SourceCursor = false;
  bool ResultCursor = false;
  // The table uses the temporary-table extensions.
  bool TempTable = false;
  bool Exclusive = false;
};

// How a table is created.
struct TTableCreateMode {
  // The table uses the temporary-table extensions.
  bool TempTable = false;
  // The creator keeps the table open afterwards: the files of a temporary table then go with their
  // last close.
  bool OpenAfterCreation = false;
  // The creating cursor is a result set: its index file keeps every page cached.
  bool ResultCursor = false;
};

class TDataDirectory : public TSessionDatabase {
 public:
  // The name is cut to 60 characters. A local database opens its lock file at once; when there is no
  // usable lock file the database is read-only. An engine that has not started has no lock map: a
  // local database then opens read-only, without lock file.
  TDataDirectory(TDataSession& session, const std::string& name, std::string directory);
  // A local transaction still running is rolled back; every cursor is freed (FreeCursor), every
  // statement freed (FreeStatement); then the objects, the tables, the lock file and the component
  // database go. Nothing raises.
  ~TDataDirectory() override;

  // The database name of messages: the database name for remote and server sessions and for the
  // in-memory database, else the directory without its trailing separator.
  std::string GetDatabaseName() const;
  // The database name is "Memory" (ignoring case).
  bool IsMemory() const;
  bool IsRemote() const;
  // The lock file; none for a remote database (and without a started engine).
  TDataDirectoryLocks* Locks() const { return locks_.get(); }

  // ---- Registration

  // The database takes the cursor or statement over and returns it.
  TDirectoryCursor* AddCursor(std::unique_ptr<TDirectoryCursor> cursor);
  // A statement comes back as the type it was added as.
  template <class TStatement>
  TStatement* AddStatement(std::unique_ptr<TStatement> statement) {
    TStatement* added = statement.get();
    AddStatementObject(std::move(statement));
    return added;
  }
  // Hands a registered object back to the caller; none while the database frees its lists, or for an
  // object it does not hold.
  std::unique_ptr<TDirectoryCursor> RemoveCursor(TDirectoryCursor* cursor);
  template <class TStatement>
  std::unique_ptr<TStatement> RemoveStatement(TStatement* statement) {
    return std::unique_ptr<TStatement>(static_cast<TStatement*>(RemoveStatementObject(statement).release()));
  }
  size_t CursorCount() const { return cursors_.size(); }
  size_t StatementCount() const { return statements_.size(); }
  // Set while the database frees its cursors and statements.
  bool Freeing() const { return freeing_; }
  // Points the owner of the backup hooks, and of the callbacks of every cursor and statement, at a new
  // server thread.
  void AttachServerThread(void* thread) override;
  void* ServerThread() const { return serverThread_; }

  // ---- Hooks and the component database

  const TBackupProgressHook& BackupProgressHook() const { return backupProgress_; }
  void SetBackupProgressHook(TBackupProgressHook hook) { backupProgress_ = std::move(hook); }
  const TBackupLogHook& BackupLogHook() const { return backupLog_; }
  void SetBackupLogHook(TBackupLogHook hook) { backupLog_ = std::move(hook); }
  // Set while Backup or Restore runs, local or remote.
  TBackupWork BackupWork() const { return backupWork_; }
  // Attached by the component layer for triggers; freed with the database.
  void* ComponentDatabase() const { return componentDatabase_.get(); }
  void SetComponentDatabase(TOwnedComponent component) { componentDatabase_ = std::move(component); }

  // The session's exchange for a request of this database that is built and finished: backup status
  // (callback 4) and log (callback 5) go to the backup hooks. The caller holds a `TRemoteCall`.
  void SendAndReceive();

  // ---- Tables

  // The names without extension of the tables of the database, sorted without regard to case.
  void GetTableNames(std::vector<std::string>& list);
  // The name is taken as its file name without the data extension (the temporary-table one when
  // `temporary` is set), cut to 60 characters. True for a table of that name in the open list; else,
  // unless `openOnly`, whether its data file exists (remote: asks the server).
  bool TableExists(const std::string& name, bool openOnly, bool temporary);
  // A table name no other table has, with the data extension the table will be created with (the
  // temporary-table one when `temporary` is set). The name carries the process and thread ids, and a
  // local database reserves it by creating its data file exclusively, so two callers anywhere never
  // get the same name; the caller creates the table under it, or deletes it (DeleteTable).
  std::string GetUniqueTableName(bool temporary = true);
  // Creates the table's files and leaves it open with one use, exclusively. 11013 on a read-only
  // database, and for a table of the name that is in use or in a transaction.
  TDataTable* CreateTable(const std::string& name, const std::string& displayName,
                          const TTableProperties& properties, std::span<const TFieldDescriptor> fields,
                          int32_t secondaryCount,
                          const std::array<TIndexDescriptor, kIndexSlotCount>& indexes,
                          const TTableCreateMode& mode = {});
  // The table of the name, opened for one more use (none when `Uncounted`). 11013 for an exclusive open
  // of a table in use, and for any open of a table in use exclusively. `readHeaders` validates the
  // headers at the first open.
  TDataTable* OpenTable(const std::string& name, const std::string& displayName, bool readHeaders,
                        const TTableOpenMode& mode = {});
  // One use less (`Uncounted`: none); the table goes when nothing uses it any more, unless the
  // database keeps shared tables open. A shared table on disk that an SQL statement read (a
  // `SourceCursor`) stays parked for the next statement (TDataTable::Park), the latest few of them. `discard`
  // drops the unwritten changes of an exclusive temporary table. 11010 for a table the database does not
  // hold.
  void CloseTable(TDataTable* table, bool discard, const TTableOpenMode& mode = {});
  // Renames the table's files to `newName` in `target` (backup names when `toBackup` is set), or
  // deletes them. 11013 on a read-only database and for a table in use or in a transaction; 11010 for a
  // table whose data file does not exist.
  void RenameTable(const std::string& name, TDataDirectory& target, const std::string& newName,
                   bool toBackup);
  void DeleteTable(const std::string& name);
  // Puts `files` in place of the table's own (tableswap.h), all or nothing even across a kill; the
  // database's object of the table is released first. 11013 for a table in use or being swapped.
  void SwapTableFiles(const std::string& name, std::vector<TSwapFile> files);
  // Completes a swap of the table's files that a dead process left (tableswap.h); 11013, when `raise`,
  // while a running swap holds the table (else failures are left for the next user). Nothing in memory,
  // remotely or on a read-only database.
  void SettleSwap(const std::string& name, bool raise);
  // Deletes the work files of processes that are gone from the folder (tableswap.h); a local database
  // on disk only.
  void RemoveDeadWorkFiles();
  // Every open table without uses is closed for real and freed. Every table is tried; the first
  // failure is raised afterwards.
  void CloseUnusedTables();

  size_t TableCount() const { return tables_.size(); }
  TDataTable* TableAt(size_t index) const { return index < tables_.size() ? tables_[index].get() : nullptr; }
  // The open table of the name (reduced as for TableExists), or none.
  TDataTable* FindTable(const std::string& name, bool temporary = false) const;

  // ---- Backup and restore (backup.cpp)
  // None of the three raises: a failure is logged through the backup log hook and the result is false.
  // A backup is written under a temporary name and takes its own name only when whole; a restore expands
  // each table under temporary names and swaps in its files only when all of them came out whole. Only
  // base names from the backup file reach the file system.

  bool Backup(const std::string& fileName, const std::string& description, bool sendProgress, bool sendLog,
              std::span<const std::string> tables, int compression);
  bool Restore(const std::string& fileName, std::span<const std::string> tables, bool sendProgress,
               bool sendLog);
  bool GetBackupInfo(const std::string& fileName, std::string& description, std::vector<std::string>& tables,
                     TDateTime& backupTime);

  // ---- Transactions (nothing on a read-only database)

  // Starts a transaction over every open table (and every table opened later), or with a non-empty
  // list over the listed tables only (restricted). Nothing while in a transaction. Raises the lock
  // failures (10229) and open errors of the listed tables; nothing is then left in a transaction.
  void StartTransaction(bool noRequest, std::span<const std::string> tables = {});
  // Writes what the transaction held back. Without `endTransaction` the transaction and its locks
  // stay. Nothing outside a transaction. When a table's commit fails, the database stays in the
  // transaction with the tables not committed yet.
  void Commit(bool forceFlush, bool endTransaction, bool noRequest);
  // Drops every change of the transaction. Every table is rolled back even when one fails.
  void Rollback(bool noRequest);
  // A commit with flush and end, without request, when in a transaction.
  void CommitIfActive();
  bool InTransaction() const { return inTransaction_; }
  bool RestrictedTransaction() const { return restricted_; }
  const std::vector<TDataTable*>& TransactionTables() const { return transactionTables_; }

 private:
  [[noreturn]] void Raise(uint16_t code, const std::string& table = {}) const;
  // The list key of a table name: its file name without the data extension of its kind, trimmed and
  // cut to 60 characters.
  std::string TableKey(const std::string& name, bool temporary) const;
  const std::string& DataExtension(bool temporary) const;
  // Binary search by key; `index` is the entry or the insertion place.
  bool FindIndex(const std::string& key, size_t& index) const;
  size_t IndexOf(const TDataTable* table) const;  // tables_.size() when absent
  std::unique_ptr<TDataTable> NewTable(const std::string& key, const std::string& displayName, bool exclusive,
                                       bool temporary) const;
  void Insert(std::unique_ptr<TDataTable> table);
  // Takes the table out of the list and frees it.
  void Free(TDataTable* table);
  // One use of the second kind when the cursor's SourceCursor and ResultCursor flags are equal.
  static void CountOpen(TDataTable& table, const TTableOpenMode& mode);
  void JoinTransaction(TDataTable& table, const TTableOpenMode& mode);
  // Closes for real, and frees, an open table the database keeps without uses; 11013 for one in use.
  void ReleaseForFileChange(const std::string& key, const std::string& name);
  // Reserves `path` (a data file) by creating it exclusively; false when it exists already.
  bool ReserveFile(const std::string& path);
  // Rolls back the given tables last to first, every one even when one fails; never raises.
  static void RollbackQuietly(const std::vector<TDataTable*>& tables) noexcept;
  std::vector<TDataTable*> OpenTables() const;
  // Whether the last close of a table through a cursor of `mode` parks it.
  bool ParksOnClose(const TDataTable& table, const TTableOpenMode& mode) const;
  // Counts a newly parked table among the latest; the oldest beyond kMostParkedTables is closed.
  void NoteParked(TDataTable* table);
  // Closes and frees every parked table (a transaction over every open table must not find them).
  void ReleaseParkedTables();
  void AddStatementObject(std::unique_ptr<TDirectoryStatement> statement);
  std::unique_ptr<TDirectoryStatement> RemoveStatementObject(TDirectoryStatement* statement);
  // The remote transaction requests.
  void TransactionRequest(uint16_t code, const std::function<void()>& items);

  std::unique_ptr<TDataDirectoryLocks> locks_;
  bool freeing_ = false;
  std::vector<std::unique_ptr<TDataTable>> tables_;  // sorted by key, without regard to case
  std::vector<TDataTable*> transactionTables_;
  // Tables parked on close, oldest first: each holds its descriptors and caches.
  static constexpr size_t kMostParkedTables = 16;
  std::vector<TDataTable*> parkedOrder_;
  std::vector<std::unique_ptr<TDirectoryCursor>> cursors_;
  std::vector<std::unique_ptr<TDirectoryStatement>> statements_;
  bool inTransaction_ = false;
  bool restricted_ = false;
  TBackupProgressHook backupProgress_;
  TBackupLogHook backupLog_;
  TBackupWork backupWork_ = TBackupWork::None;
  void* serverThread_ = nullptr;
  TOwnedComponent componentDatabase_{nullptr, [](void*) {}};
};

}  // namespace vaskor
