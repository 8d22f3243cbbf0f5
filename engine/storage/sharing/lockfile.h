// The lock file of a local database ("vaskor.lck") and the byte-range lock protocol built on it: one
// slot per table, in file order, with its read, write and transaction locks, and the database-wide locks.
// Invariant: slot numbers never change once handed out, so every process locks the same bytes for a table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/files/enginefile.h"
#include "platform/os/os.h"

namespace vaskor {

class TDataEngine;
class TDataDirectoryLocks;
struct TLockRange;

// Lock flags of a slot.
enum : uint8_t {
  lfReadLocked = 1,
  lfWriteLocked = 2,
  lfTransactionLocked = 4,
};

// One table slot of the lock file. Flags follow the locks this process holds through this object;
// the database-wide locks of the owner count as flag 2 (write) and 4 (transaction) on every slot, but
// only the owner releases them. An unlock clears its flag also when the system refuses the release.
class TDataTableLocks {
 public:
  TDataTableLocks(const TDataTableLocks&) = delete;
  TDataTableLocks& operator=(const TDataTableLocks&) = delete;

  // One random byte of the slot's range. False (nothing done) when the slot already holds a read,
  // write or transaction lock; raises 10225 after the retries.
  bool ReadLock();
  // Raises 10226 when the held byte cannot be released. The process's read byte lingers a moment after
  // its last reader (see TPhysicalFile::UnlockSharedByte).
  void ReadUnlock();
  // Gives the process's read byte of this slot back at once unless a reader of the process holds it:
  // for a table the process closes. Never raises.
  void ReleaseIdleReadByte() noexcept;
  // Whether giving the held read lock up for a moment can let a writer in. Not while it is a server's
  // lingering byte that no user of this process waits for: the byte then stays held in the system.
  bool ReadPauseLetsIn() const;
  // The whole slot range, and first the slot's transaction byte when `withTransaction` is set and it
  // is not held yet. Returns whether this call took the transaction byte (so false without
  // `withTransaction`, and false with nothing done when flag 2 is set). On failure nothing it took
  // stays locked; raises 10227. `whileWaiting`, when given, runs after each try for the transaction
  // byte that another writer of this process kept from this one.
  bool WriteLock(bool withTransaction, const std::function<void()>& whileWaiting = {});
  // Releases the slot range, then (when asked) a transaction byte held by this slot; raises 10228.
  void WriteUnlock(bool withTransaction);
  // The slot's transaction byte. False (nothing done) when flag 4 is set; raises 10229.
  bool TransactionLock();
  // Raises 10230.
  void TransactionUnlock();

  TDataDirectoryLocks& Owner() const { return owner_; }
  int32_t SlotNumber() const { return slot_; }
  const std::string& TableName() const { return tableName_; }
  // This slot's own flags together with those the owner's database-wide locks lend it.
  uint8_t Flags() const;
  // The locks this slot took itself.
  uint8_t OwnFlags() const { return flags_; }
  // The offset p (1..65534) of the held read-lock byte within the slot range; 0 when none.
  int32_t ReadLockOffset() const { return readLockOffset_; }

 private:
  friend class TDataDirectoryLocks;
  // Made by the owner only, for slot numbers 1..4096.
  TDataTableLocks(TDataDirectoryLocks& owner, int32_t slot, std::string tableName);
  // Drops what this slot holds without raising (the owner going away).
  void ReleaseAll() noexcept;
  [[noreturn]] void Raise(uint16_t code) const;

  TDataDirectoryLocks& owner_;
  int32_t slot_;
  std::string tableName_;
  uint8_t flags_ = 0;  // only the locks this slot took itself
  // 32 bits: p reaches 65534, which a 16-bit field would turn negative and so unlock the wrong byte.
  int32_t readLockOffset_ = 0;
};

// The lock file of one local database and its slots. Opening never fails for want of a usable file:
// the object is then disabled, every lock succeeds without locking and the database counts as
// read-only. A damaged file that no other handle has open is made anew from the tables on disk; one
// that others use raises VASKOR_HEADERCORRUPT (8961) naming the lock file.
class TDataDirectoryLocks {
 public:
  // `directory` is the database's folder ("Memory" for the in-memory database, with `inMemory` set);
  // the lock file is that folder followed by `lockFileName`. `databaseName` goes into error texts;
  // empty means the directory without trailing separator.
  TDataDirectoryLocks(TDataEngine& engine, std::string directory, bool inMemory, std::string lockFileName,
                      std::string databaseName = {});
  // Releases whatever this object still holds, then closes the file.
  ~TDataDirectoryLocks();
  TDataDirectoryLocks(const TDataDirectoryLocks&) = delete;
  TDataDirectoryLocks& operator=(const TDataDirectoryLocks&) = delete;

  // Creates the file when it does not exist (one slot per table found in the directory, in the
  // order listed), else opens it and reads its slots. Raises lock failures (10221..10224) and 8961.
  void Open();

  // The slot of the table (names match without regard to case; at most 255 characters count),
  // appended and written to the file when new. Raises 9480 when the file already holds 4096 slots.
  TDataTableLocks* GetTableSlot(const std::string& tableName);

  // The transaction bytes of every slot; nothing when held already. Raise 10229 / 10230.
  void TransactionLock();
  void TransactionUnlock();
  // The write ranges of every slot; nothing when held already. Raise 10229 / 10230.
  void WriteLock();
  void WriteUnlock();
  bool TransactionLocked() const { return transactionLocked_; }
  bool WriteLocked() const { return writeLocked_; }

  bool Disabled() const { return disabled_; }
  TDataEngine& DataEngine() const { return engine_; }
  const std::string& DatabaseName() const { return databaseName_; }
  const std::string& FileName() const { return file_.FileName(); }
  TEngineFile& File() { return file_; }
  int32_t ChangeCounter() const { return changeCounter_; }
  size_t SlotCount() const { return slots_.size(); }
  // Slot 1..SlotCount(); nullptr outside.
  TDataTableLocks* Slot(int32_t slot) const;

  // The lock file's own locks wait 3 ms between 32768 retries; tests shorten that.
  void SetLockFileTiming(uint32_t retryCount, uint32_t waitTime) {
    lockFileRetryCount_ = retryCount;
    lockFileWaitTime_ = waitTime;
  }

 private:
  friend class TDataTableLocks;

  // Takes a byte-range lock with retries: `random` draws a fresh byte of `range` before every try and
  // reports its p; otherwise the whole range. False after retryCount + 1 failed tries.
  bool TakeLock(int64_t offset, int64_t length, bool random, uint32_t retryCount, uint32_t waitTime,
                int32_t& p);
  bool ReleaseLock(int64_t offset, int64_t length);
  // A table's transaction byte, with retries; `both` tells whether its write range came with it, passed
  // on by a writer of this process (see TPhysicalFile::TLockPair). `whileWaiting` runs after each failed
  // try.
  bool TakeLockPair(int64_t byte, const TLockRange& range, uint32_t retryCount, uint32_t waitTime, bool& both,
                    const std::function<void()>& whileWaiting = {});
  // Gives back the write range and the transaction byte, or passes both on to a waiting writer.
  bool ReleaseLockPair(int64_t byte, const TLockRange& range);
  // A table's read byte, shared with the other lock objects of this process on the same file: only
  // the first reader locks a random byte of `range` in the system, and the last one releases it.
  bool TakeReadByte(const TLockRange& range, uint32_t retryCount, uint32_t waitTime, int32_t& p);
  bool ReleaseReadByte(const TLockRange& range, int32_t p);
  void ReleaseIdleReadByte(const TLockRange& range) noexcept;

  // Creates the file when missing, exclusively, so that a creator never empties another's file.
  // False when it neither exists nor can be created.
  bool CreateIfMissing();
  // The lock file's own locks. The unlocks raise only when `raise` is set (not while unwinding).
  void LockFileReadLock();
  void LockFileReadUnlock(bool raise);
  void LockFileWriteLock();
  void LockFileWriteUnlock(bool raise);
  // Holding no lock-file lock: cuts the file to nothing when no other handle has it open, so that it is
  // filled anew as a new file is; true when it did. The file is open again afterwards either way.
  bool EmptyUnusedFile();
  // Under a lock-file lock: takes the slots the file lists beyond the known ones when its counter
  // changed. False when the file is still empty (nobody has written it yet).
  bool ReadFile();
  // Under the lock-file write lock: the next counter, n and every slot's entry, flushed.
  void RewriteFile();
  // Under the lock-file write lock, on an empty file: one slot per table in the directory, written.
  void InitializeFile();
  void AppendSlot(const std::string& tableName);
  void ReleaseAll() noexcept;
  [[noreturn]] void Raise(uint16_t code) const;
  [[noreturn]] void RaiseCorrupt() const;

  TDataEngine& engine_;
  std::string directory_;
  bool inMemory_;
  std::string databaseName_;
  TEngineFile file_;
  std::vector<uint8_t> readBuffer_;
  int32_t changeCounter_ = 0;  // as last read or written; 0: never
  int32_t lockFileReadOffset_ = 0;
  std::vector<std::unique_ptr<TDataTableLocks>> slots_;
  bool disabled_ = false;
  bool transactionLocked_ = false;
  bool writeLocked_ = false;
  uint32_t lockFileRetryCount_ = 32768;
  uint32_t lockFileWaitTime_ = 3;
  TCriticalSection listLock_;  // slots_, changeCounter_ and the read buffer
};

}  // namespace vaskor
