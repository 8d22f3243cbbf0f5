// The database lock file and its byte-range locks (see lockfile.h). Every count and length read from
// the file is checked against what remains before it is used; a damaged file raises 8961 and leaves
// the known slots as they were. Invariant: slots are only appended, and only under the lock-file write
// lock after a re-read, so two processes never give one slot number to two tables.
//
// Lock file layout (little-endian):
//   offset 0   int32  change counter: +1 on every rewrite, the first write gives 1, 2147483647 -> 1
//   offset 4   int32  n: 4 + the byte length of the entries
//   offset 8   n - 4  entries in slot order: length byte L, then L characters of the table name
#include "engine/storage/sharing/lockfile.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>

#include "engine/runtime/engineerror.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/physicalfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

constexpr int32_t kMaxSlots = 4096;
constexpr size_t kMaxNameLength = 255;
constexpr int64_t kHeaderSize = 8;
// Every slot with the longest name: nothing larger is a lock file this engine wrote.
constexpr int64_t kMaxEntryBytes = static_cast<int64_t>(kMaxSlots) * (1 + kMaxNameLength);
// Opening an existing lock file: tries and the pause after each failed one.
constexpr int kOpenAttempts = 11;
constexpr uint32_t kOpenPauseMs = 100;

std::string SlotName(const std::string& tableName) {
  return tableName.substr(0, std::min(tableName.size(), kMaxNameLength));
}

// A reader's byte, picked as the other lock calls pick theirs (1 to length - 1). Every read lock of a shared
// table picks one, so the sessions of a server would all meet at the engine generator's mutex: each thread
// draws from a generator of its own, seeded once from the engine's, so that two processes still walk
// different sequences.
int32_t PickReadByteAtRandom(TDataEngine& engine, uint32_t length) {
  if (length <= 1) return 1;
  thread_local std::optional<std::minstd_rand> generator;
  if (!generator) generator.emplace(engine.Random(UINT32_MAX));
  const uint32_t drawn = std::uniform_int_distribution<uint32_t>(0, length - 1)(*generator);
  return std::max<int32_t>(1, static_cast<int32_t>(drawn));
}

// Tries `attempt` until it succeeds, waiting `waitTime` ms after each failure; false once `retryCount`
// retries have failed too. With the file of the lock, each wait ends early at every release by another
// user of the file in this process and the lock is tried again: a lock passes between threads of the
// process without waiting out the time. A holder in another process shows no release here; it is tried
// again when the wait is over.
// A waiter for a lock pair watches the passes as well (see TPhysicalFile::TLockPair).
// `whileWaiting`, when given, runs after each failed try of a pair.
template <typename TAttempt>
bool RetryLock(uint32_t retryCount, uint32_t waitTime, const TPhysicalFile* file, TAttempt attempt,
               bool pair = false, const std::function<void()>& whileWaiting = {}) {
  const auto count = [&] { return pair ? file->PassCount() : file->ReleaseCount(); };
  const auto failed = [&] {
    if (whileWaiting) whileWaiting();
  };
  for (uint32_t failures = 0;;) {
    uint32_t seen = file != nullptr ? count() : 0;
    if (attempt()) return true;
    if (++failures > retryCount) return false;
    failed();
    if (file == nullptr) {
      SleepMs(waitTime);
      continue;
    }
    const auto end = TPhysicalFile::TClock::now() + std::chrono::milliseconds(waitTime);
    while (pair ? file->AwaitPass(seen, end) : file->AwaitRelease(seen, end)) {
      seen = count();
      if (attempt()) return true;
      failed();
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDataTableLocks

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks& owner, int32_t slot, std::string tableName)
    : owner_(owner), slot_(slot), tableName_(std::move(tableName)) {}

uint8_t TDataTableLocks::Flags() const {
  uint8_t flags = flags_;
  if (owner_.writeLocked_) flags |= lfWriteLocked;
  if (owner_.transactionLocked_) flags |= lfTransactionLocked;
  return flags;
}

void TDataTableLocks::Raise(uint16_t code) const {
  owner_.engine_.RaiseError(code, {.Database = owner_.databaseName_, .Table = tableName_});
}

bool TDataTableLocks::ReadLock() {
  if ((Flags() & (lfReadLocked | lfWriteLocked | lfTransactionLocked)) != 0) return false;
  const TDataEngine& engine = owner_.engine_;
  const TLockRange range = engine.LockMap().SlotReadRange(slot_);
  int32_t p = 0;
  if (!owner_.TakeReadByte(range, engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime(), p)) {
    Raise(VASKOR_READLOCK);
  }
  readLockOffset_ = p;
  flags_ |= lfReadLocked;
  return true;
}

// The flag goes either way: a byte the system will not release is not one this slot can release later.
void TDataTableLocks::ReadUnlock() {
  if ((flags_ & lfReadLocked) == 0) return;
  const TLockRange range = owner_.engine_.LockMap().SlotReadRange(slot_);
  const bool released = owner_.ReleaseReadByte(range, readLockOffset_);
  flags_ &= static_cast<uint8_t>(~lfReadLocked);
  readLockOffset_ = 0;
  if (!released) Raise(VASKOR_READUNLOCK);
}

void TDataTableLocks::ReleaseIdleReadByte() noexcept {
  owner_.ReleaseIdleReadByte(owner_.engine_.LockMap().SlotReadRange(slot_));
}

bool TDataTableLocks::ReadPauseLetsIn() const {
  const auto* physical = dynamic_cast<const TPhysicalFile*>(owner_.file_.File());
  if ((flags_ & lfReadLocked) == 0 || owner_.disabled_ || physical == nullptr || !owner_.file_.IsOpen()) {
    return true;
  }
  return !physical->SharedBytesLinger() || physical->ReleaseAwaited();
}

bool TDataTableLocks::WriteLock(bool withTransaction, const std::function<void()>& whileWaiting) {
  if ((Flags() & lfWriteLocked) != 0) return false;
  const TDataEngine& engine = owner_.engine_;
  const TLockMap& map = engine.LockMap();
  const uint32_t retries = engine.TableWriteLockRetryCount();
  const uint32_t wait = engine.TableWriteLockWaitTime();
  int32_t p = 0;
  bool tookTransaction = false;
  const TLockRange range = map.SlotWriteRange(slot_);
  if (withTransaction && (Flags() & lfTransactionLocked) == 0) {
    bool both = false;
    if (!owner_.TakeLockPair(map.TransactionByte(slot_), range, retries, wait, both, whileWaiting)) {
      Raise(VASKOR_WRITELOCK);
    }
    flags_ |= lfTransactionLocked;
    tookTransaction = true;
    if (both) {
      flags_ |= lfWriteLocked;
      return true;
    }
  }
  if (!owner_.TakeLock(range.Offset, range.Length, false, retries, wait, p)) {
    // Only the byte taken here: one held before belongs to the running transaction.
    if (tookTransaction) {
      owner_.ReleaseLock(map.TransactionByte(slot_), 1);
      flags_ &= static_cast<uint8_t>(~lfTransactionLocked);
    }
    Raise(VASKOR_WRITELOCK);
  }
  flags_ |= lfWriteLocked;
  return tookTransaction;
}

void TDataTableLocks::WriteUnlock(bool withTransaction) {
  const TLockMap& map = owner_.engine_.LockMap();
  // Waiters of this process queue at the transaction byte: one woken at the release of the write
  // range would find that byte still held and sleep again.
  std::optional<TPhysicalFile::TReleaseWake> wake;
  if (const auto* physical = dynamic_cast<const TPhysicalFile*>(owner_.file_.File())) wake.emplace(*physical);
  bool released = true;
  constexpr uint8_t kPair = lfWriteLocked | lfTransactionLocked;
  if (withTransaction && (flags_ & kPair) == kPair) {
    released = owner_.ReleaseLockPair(map.TransactionByte(slot_), map.SlotWriteRange(slot_));
    flags_ &= static_cast<uint8_t>(~kPair);
  }
  if ((flags_ & lfWriteLocked) != 0) {
    const TLockRange range = map.SlotWriteRange(slot_);
    released = owner_.ReleaseLock(range.Offset, range.Length);
    flags_ &= static_cast<uint8_t>(~lfWriteLocked);
  }
  if (withTransaction && (flags_ & lfTransactionLocked) != 0) {
    released = owner_.ReleaseLock(map.TransactionByte(slot_), 1) && released;
    flags_ &= static_cast<uint8_t>(~lfTransactionLocked);
  }
  if (!released) Raise(VASKOR_WRITEUNLOCK);
}

bool TDataTableLocks::TransactionLock() {
  if ((Flags() & lfTransactionLocked) != 0) return false;
  const TDataEngine& engine = owner_.engine_;
  int32_t p = 0;
  if (!owner_.TakeLock(engine.LockMap().TransactionByte(slot_), 1, false, engine.TableTransLockRetryCount(),
                       engine.TableTransLockWaitTime(), p)) {
    Raise(VASKOR_TRANSLOCK);
  }
  flags_ |= lfTransactionLocked;
  return true;
}

void TDataTableLocks::TransactionUnlock() {
  if ((flags_ & lfTransactionLocked) == 0) return;
  const bool released = owner_.ReleaseLock(owner_.engine_.LockMap().TransactionByte(slot_), 1);
  flags_ &= static_cast<uint8_t>(~lfTransactionLocked);
  if (!released) Raise(VASKOR_TRANSUNLOCK);
}

void TDataTableLocks::ReleaseAll() noexcept {
  const TLockMap& map = owner_.engine_.LockMap();
  if ((flags_ & lfReadLocked) != 0) {
    owner_.ReleaseReadByte(map.SlotReadRange(slot_), readLockOffset_);
  }
  if ((flags_ & lfWriteLocked) != 0) {
    const TLockRange range = map.SlotWriteRange(slot_);
    owner_.ReleaseLock(range.Offset, range.Length);
  }
  if ((flags_ & lfTransactionLocked) != 0) owner_.ReleaseLock(map.TransactionByte(slot_), 1);
  flags_ = 0;
  readLockOffset_ = 0;
}

// ---------------------------------------------------------------------------------------------
// TDataDirectoryLocks

TDataDirectoryLocks::TDataDirectoryLocks(TDataEngine& engine, std::string directory, bool inMemory,
                                         std::string lockFileName, std::string databaseName)
    : engine_(engine),
      directory_(std::move(directory)),
      inMemory_(inMemory),
      databaseName_(std::move(databaseName)),
      file_(engine) {
  if (databaseName_.empty()) databaseName_ = ExcludeTrailingBackslash(directory_);
  file_.SetFileName(IncludeTrailingBackslash(directory_) + lockFileName);
  file_.SetInMemory(inMemory_);
}

TDataDirectoryLocks::~TDataDirectoryLocks() {
  // A stopped engine has freed the file object, and its locks with it.
  if (engine_.IsActive()) ReleaseAll();
  file_.Close();
}

TDataTableLocks* TDataDirectoryLocks::Slot(int32_t slot) const {
  if (slot < 1 || static_cast<size_t>(slot) > slots_.size()) return nullptr;
  return slots_[static_cast<size_t>(slot) - 1].get();
}

void TDataDirectoryLocks::Raise(uint16_t code) const {
  engine_.RaiseError(code, {.Database = databaseName_});
}

void TDataDirectoryLocks::RaiseCorrupt() const {
  engine_.RaiseError(VASKOR_HEADERCORRUPT, {.Database = databaseName_, .Table = file_.FileName()});
}

bool TDataDirectoryLocks::TakeLock(int64_t offset, int64_t length, bool random, uint32_t retryCount,
                                   uint32_t waitTime, int32_t& p) {
  p = 0;
  if (disabled_) {
    if (random) p = 1;
    return true;
  }
  return RetryLock(retryCount, waitTime, dynamic_cast<const TPhysicalFile*>(file_.File()), [&] {
    int64_t start = offset;
    int64_t count = length;
    if (random) {
      p = std::max<int32_t>(1, static_cast<int32_t>(engine_.Random(static_cast<uint32_t>(length))));
      start = offset + p - 1;
      count = 1;
    }
    return file_.LockRange(true, start, count);
  });
}

bool TDataDirectoryLocks::ReleaseLock(int64_t offset, int64_t length) {
  return disabled_ || file_.LockRange(false, offset, length);
}

bool TDataDirectoryLocks::TakeLockPair(int64_t byte, const TLockRange& range, uint32_t retryCount,
                                       uint32_t waitTime, bool& both,
                                       const std::function<void()>& whileWaiting) {
  both = false;
  auto* physical = dynamic_cast<TPhysicalFile*>(file_.File());
  int32_t p = 0;
  if (disabled_ || physical == nullptr || !file_.IsOpen())
    return TakeLock(byte, 1, false, retryCount, waitTime, p);
  const TPhysicalFile::TLockPair pair{byte, range.Offset, range.Length};
  const TPhysicalFile::TPairWait waiting(*physical, pair);
  return RetryLock(
      retryCount, waitTime, physical,
      [&] {
        both = physical->TakePassedPair(pair);
        return both || file_.LockRange(true, byte, 1);
      },
      true, whileWaiting);
}

bool TDataDirectoryLocks::ReleaseLockPair(int64_t byte, const TLockRange& range) {
  if (disabled_) return true;
  auto* physical = dynamic_cast<TPhysicalFile*>(file_.File());
  if (physical == nullptr || !file_.IsOpen()) {
    const bool released = ReleaseLock(range.Offset, range.Length);
    return ReleaseLock(byte, 1) && released;
  }
  return physical->ReleasePair(TPhysicalFile::TLockPair{byte, range.Offset, range.Length});
}

bool TDataDirectoryLocks::TakeReadByte(const TLockRange& range, uint32_t retryCount, uint32_t waitTime,
                                       int32_t& p) {
  auto* physical = dynamic_cast<TPhysicalFile*>(file_.File());
  if (disabled_ || physical == nullptr || !file_.IsOpen()) {
    return TakeLock(range.Offset, range.Length, true, retryCount, waitTime, p);
  }
  // Readers of one process cannot keep each other out, so they need only one byte between them: a
  // point read then costs no system call while other readers of the table are at work.
  return RetryLock(retryCount, waitTime, physical, [&] {
    p = PickReadByteAtRandom(engine_, static_cast<uint32_t>(range.Length));
    int64_t byte = range.Offset + p - 1;
    if (!physical->LockSharedByte(range.Offset, byte)) return false;
    p = static_cast<int32_t>(byte - range.Offset + 1);
    return true;
  });
}

bool TDataDirectoryLocks::ReleaseReadByte(const TLockRange& range, int32_t p) {
  auto* physical = dynamic_cast<TPhysicalFile*>(file_.File());
  if (disabled_ || physical == nullptr || !file_.IsOpen()) return ReleaseLock(range.Offset + p - 1, 1);
  return physical->UnlockSharedByte(range.Offset);
}

void TDataDirectoryLocks::ReleaseIdleReadByte(const TLockRange& range) noexcept {
  auto* physical = dynamic_cast<TPhysicalFile*>(file_.File());
  if (!disabled_ && physical != nullptr && file_.IsOpen()) physical->ReleaseIdleSharedByte(range.Offset);
}

void TDataDirectoryLocks::LockFileReadLock() {
  const TLockRange range = engine_.LockMap().LockFileRange();
  int32_t p = 0;
  if (!TakeLock(range.Offset, range.Length, true, lockFileRetryCount_, lockFileWaitTime_, p)) {
    Raise(VASKOR_LOCKREADLOCK);
  }
  lockFileReadOffset_ = p;
}

void TDataDirectoryLocks::LockFileReadUnlock(bool raise) {
  const TLockRange range = engine_.LockMap().LockFileRange();
  const bool released = ReleaseLock(range.Offset + lockFileReadOffset_ - 1, 1);
  lockFileReadOffset_ = 0;
  if (!released && raise) Raise(VASKOR_LOCKREADUNLOCK);
}

void TDataDirectoryLocks::LockFileWriteLock() {
  const TLockRange range = engine_.LockMap().LockFileRange();
  int32_t p = 0;
  if (!TakeLock(range.Offset, range.Length, false, lockFileRetryCount_, lockFileWaitTime_, p)) {
    Raise(VASKOR_LOCKWRITELOCK);
  }
}

void TDataDirectoryLocks::LockFileWriteUnlock(bool raise) {
  const TLockRange range = engine_.LockMap().LockFileRange();
  if (!ReleaseLock(range.Offset, range.Length) && raise) Raise(VASKOR_LOCKWRITEUNLOCK);
}

bool TDataDirectoryLocks::CreateIfMissing() {
  if (inMemory_) {
    // The memory registry would replace a file created in between; this keeps check and create one step.
    static std::mutex createLock;
    std::lock_guard<std::mutex> guard(createLock);
    try {
      if (!file_.Exists()) {
        file_.CreateFile();
        file_.Close();
      }
    } catch (const EVASKOREngineError&) {
      file_.Close();
      return false;
    }
    return true;
  }
  if (file_.Exists()) return true;
  // Exclusive creation: of two processes creating at once, one makes the (empty) file and the other
  // finds it; whoever first holds the write lock on it writes its contents (InitializeFile).
  const TOSHandle handle = CreateNewFile(file_.FileName(), false, false);
  if (handle != kInvalidHandle) {
    CloseFileHandle(handle);
    return true;
  }
  const uint32_t error = GetLastOSError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION;
}

void TDataDirectoryLocks::Open() {
  if (file_.IsOpen() || disabled_) return;
  if (!CreateIfMissing()) {
    disabled_ = true;
    return;
  }
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenAttempts && !opened; ++attempt) {
    file_.SetReadOnly(false);  // the last attempt left its granted mode here
    try {
      file_.Open();
    } catch (const EVASKOREngineError&) {
      SleepMs(kOpenPauseMs);
      continue;
    }
    // The file layer falls back to reading only when a writable open meets another process's
    // exclusive handle (a creator's, for a moment): only a lasting read-only open disables locking.
    if (!file_.ReadOnly() || file_.ReadOnlyAttribute() || attempt == kOpenAttempts) {
      opened = true;
    } else {
      file_.Close();
      SleepMs(kOpenPauseMs);
    }
  }
  if (!opened || file_.ReadOnly()) {
    file_.Close();
    disabled_ = true;
    return;
  }
  TCriticalGuard guard(listLock_);
  if (!slots_.empty()) return;
  bool written = false;
  bool emptied = false;
  LockFileReadLock();
  try {
    written = ReadFile();
  } catch (const EVASKOREngineError& error) {
    LockFileReadUnlock(false);
    // A process that died while it rewrote the file can leave it damaged. While nobody else has the
    // database open, its slots can be made anew from the tables on disk; otherwise the damage stands.
    if (error.ErrorCode != VASKOR_HEADERCORRUPT || !EmptyUnusedFile()) throw;
    emptied = true;
  } catch (...) {
    LockFileReadUnlock(false);
    throw;
  }
  if (!emptied) LockFileReadUnlock(true);
  if (written) return;

  LockFileWriteLock();
  bool initialized = true;
  try {
    if (!ReadFile()) {
      try {
        InitializeFile();
      } catch (const EVASKOREngineError& error) {
        if (error.ErrorCode == VASKOR_HEADERCORRUPT) throw;
        initialized = false;  // the file cannot be written: as if it could not be created
      }
    }
  } catch (...) {
    LockFileWriteUnlock(false);
    throw;
  }
  if (!initialized) {
    LockFileWriteUnlock(false);
    file_.Close();
    disabled_ = true;
    return;
  }
  LockFileWriteUnlock(true);
}

bool TDataDirectoryLocks::EmptyUnusedFile() {
  if (inMemory_) return false;
  const std::string name = file_.FileName();
  file_.Close();
  // An exclusive handle is refused while any other handle, in any process, has the file open.
  bool emptied = false;
  const TOSHandle handle = OpenExistingFile(name, false, true, false, false);
  if (handle != kInvalidHandle) {
    emptied = SeekFileHandle(handle, soBeginning, 0) == 0 && TruncateFileAtPosition(handle);
    CloseFileHandle(handle);
  }
  file_.Open();
  return emptied;
}

bool TDataDirectoryLocks::ReadFile() {
  if (disabled_) return true;
  TEngineFileLock guard(file_);
  const int64_t size = file_.GetSize();
  if (size == 0) return false;
  if (size < kHeaderSize) RaiseCorrupt();
  uint8_t header[kHeaderSize];
  file_.Seek(soBeginning, 0);
  file_.ReadBuffer(header, kHeaderSize);
  const int32_t counter = GetInt32LE(header);
  if (counter < 1) RaiseCorrupt();  // no rewrite ever gives 0 or less
  if (counter == changeCounter_) return true;
  const int64_t entryBytes = static_cast<int64_t>(GetInt32LE(header + 4)) - 4;
  if (entryBytes < 0 || entryBytes > size - kHeaderSize || entryBytes > kMaxEntryBytes) RaiseCorrupt();
  readBuffer_.resize(static_cast<size_t>(entryBytes));
  file_.ReadBuffer(readBuffer_.data(), static_cast<int32_t>(entryBytes));

  // Parsed whole before any slot is made, so a damaged file changes nothing.
  std::vector<std::string> names;
  size_t position = 0;
  while (position < readBuffer_.size()) {
    const size_t length = readBuffer_[position++];
    if (length > readBuffer_.size() - position || names.size() == static_cast<size_t>(kMaxSlots)) {
      RaiseCorrupt();
    }
    names.emplace_back(reinterpret_cast<const char*>(readBuffer_.data() + position), length);
    position += length;
  }
  for (size_t i = slots_.size(); i < names.size(); ++i) AppendSlot(names[i]);
  changeCounter_ = counter;
  return true;
}

void TDataDirectoryLocks::RewriteFile() {
  if (disabled_) return;
  size_t entryBytes = 0;
  for (const auto& slot : slots_) entryBytes += 1 + slot->TableName().size();
  std::vector<uint8_t> image(static_cast<size_t>(kHeaderSize) + entryBytes);
  const int32_t counter = NextCounterValue(changeCounter_);
  PutInt32LE(image.data(), counter);
  PutInt32LE(image.data() + 4, static_cast<int32_t>(4 + entryBytes));
  size_t position = kHeaderSize;
  for (const auto& slot : slots_) {
    const std::string& name = slot->TableName();
    image[position++] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), image.begin() + static_cast<std::ptrdiff_t>(position));
    position += name.size();
  }
  TEngineFileLock guard(file_);
  file_.Seek(soBeginning, 0);
  file_.WriteBuffer(image.data(), static_cast<int32_t>(image.size()));
  file_.FlushFile();
  changeCounter_ = counter;
}

void TDataDirectoryLocks::InitializeFile() {
  std::vector<std::string> tables;
  engine_.GetTableNames(inMemory_, IncludeTrailingBackslash(directory_) + "*" + engine_.TableDataExtension(),
                        tables, false, false);
  for (const std::string& table : tables) {
    // Tables beyond the last slot get none here; opening them raises 9480 as for any later table.
    if (slots_.size() == static_cast<size_t>(kMaxSlots)) break;
    const std::string name = SlotName(table);
    const bool known = std::any_of(slots_.begin(), slots_.end(), [&](const auto& slot) {
      return CompareTextSign(slot->TableName(), name) == 0;
    });
    if (!known) AppendSlot(name);
  }
  RewriteFile();
}

void TDataDirectoryLocks::AppendSlot(const std::string& tableName) {
  const auto slot = static_cast<int32_t>(slots_.size()) + 1;
  slots_.push_back(std::unique_ptr<TDataTableLocks>(new TDataTableLocks(*this, slot, tableName)));
}

TDataTableLocks* TDataDirectoryLocks::GetTableSlot(const std::string& tableName) {
  const std::string name = SlotName(tableName);
  TCriticalGuard guard(listLock_);
  LockFileWriteLock();
  TDataTableLocks* result = nullptr;
  try {
    ReadFile();
    for (const auto& slot : slots_) {
      if (CompareTextSign(slot->TableName(), name) == 0) {
        result = slot.get();
        break;
      }
    }
    if (result == nullptr) {
      if (slots_.size() >= static_cast<size_t>(kMaxSlots)) Raise(VASKOR_DATABASEFULL);
      AppendSlot(name);
      result = slots_.back().get();
      RewriteFile();
    }
  } catch (...) {
    LockFileWriteUnlock(false);
    throw;
  }
  LockFileWriteUnlock(true);
  return result;
}

void TDataDirectoryLocks::TransactionLock() {
  if (transactionLocked_) return;
  const TLockRange range = engine_.LockMap().DatabaseTransactionRange();
  int32_t p = 0;
  if (!TakeLock(range.Offset, range.Length, false, engine_.TableTransLockRetryCount(),
                engine_.TableTransLockWaitTime(), p)) {
    Raise(VASKOR_TRANSLOCK);
  }
  transactionLocked_ = true;
}

void TDataDirectoryLocks::TransactionUnlock() {
  if (!transactionLocked_) return;
  const TLockRange range = engine_.LockMap().DatabaseTransactionRange();
  const bool released = ReleaseLock(range.Offset, range.Length);
  transactionLocked_ = false;
  if (!released) Raise(VASKOR_TRANSUNLOCK);
}

void TDataDirectoryLocks::WriteLock() {
  if (writeLocked_) return;
  const TLockRange range = engine_.LockMap().DatabaseWriteRange();
  int32_t p = 0;
  if (!TakeLock(range.Offset, range.Length, false, engine_.TableWriteLockRetryCount(),
                engine_.TableWriteLockWaitTime(), p)) {
    Raise(VASKOR_TRANSLOCK);
  }
  writeLocked_ = true;
}

void TDataDirectoryLocks::WriteUnlock() {
  if (!writeLocked_) return;
  const TLockRange range = engine_.LockMap().DatabaseWriteRange();
  const bool released = ReleaseLock(range.Offset, range.Length);
  writeLocked_ = false;
  if (!released) Raise(VASKOR_TRANSUNLOCK);
}

void TDataDirectoryLocks::ReleaseAll() noexcept {
  if (!file_.IsOpen()) return;
  for (const auto& slot : slots_) slot->ReleaseAll();
  const TLockMap& map = engine_.LockMap();
  if (writeLocked_) ReleaseLock(map.DatabaseWriteRange().Offset, map.DatabaseWriteRange().Length);
  if (transactionLocked_) {
    ReleaseLock(map.DatabaseTransactionRange().Offset, map.DatabaseTransactionRange().Length);
  }
  writeLocked_ = false;
  transactionLocked_ = false;
}

}  // namespace vaskor
