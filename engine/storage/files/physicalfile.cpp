// The operating-system file object (see physicalfile.h). Every failure is recorded as the engine's
// pending OS error and returned as its negated engine code; reads and writes return -1 instead.
// Invariant: osHandle_ is valid exactly while the handle list is not empty.
#include "engine/storage/files/physicalfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/storage/engine.h"

namespace vaskor {

namespace {

// Bytes of a shared file's start kept mapped: the data file's header, read by every change check.
constexpr int64_t kHeadLimit = 4096;

}  // namespace

TPhysicalFile::TPhysicalFile(TDataEngine& engine, std::string name) : TBaseFile(engine, std::move(name)) {}

TPhysicalFile::~TPhysicalFile() {
  DropHead();
  if (osHandle_ != kInvalidHandle) CloseFileHandle(osHandle_);
}

void TPhysicalFile::DropHead() {
  UnmapFileHead(head_, headLength_);
  head_ = nullptr;
  headLength_ = 0;
}

TOSHandle TPhysicalFile::OSHandle() {
  TCriticalGuard guard(fileLock_);
  return osHandle_;
}

int64_t TPhysicalFile::GetSize() {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return 0;
  // Asked of the descriptor, so the shared file pointer stays where another user left it.
  return std::max<int64_t>(0, FileSizeOfHandle(osHandle_));
}

int32_t TPhysicalFile::CreateFile() {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ != kInvalidHandle) return -VASKOR_OSEACCES;  // the registry never creates over a user
  const TOSHandle handle = CreateOrReplaceFile(name_, temporary_, hidden_);
  if (handle == kInvalidHandle) return -engine_.RecordOSError();
  std::unique_lock replacing(descriptorLock_);
  osHandle_ = handle;
  position_ = 0;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  const int32_t id = TBaseFile::CreateFile();
  if (id < 0) Close(0);
  return id;
}

int32_t TPhysicalFile::Open(bool readOnly) {
  TCriticalGuard guard(fileLock_);
  if (handles_.empty()) {
    readOnly_ = readOnly;
    readOnlyAttribute_ = false;
    const int attribute = IsFileReadOnly(name_);
    if (attribute < 0) return -engine_.RecordOSError();
    if (attribute == 1) readOnly_ = readOnlyAttribute_ = true;
    TOSHandle handle = OpenExistingFile(name_, readOnly_, exclusive_, temporary_, hidden_);
    if (handle == kInvalidHandle) {
      // Only a file that may not be written is retried for reading; a file held by another handle
      // (sharing violation) is not, or a writer racing a brief exclusive open would end up read-only.
      if (readOnly_ || GetLastOSError() != ERROR_ACCESS_DENIED) return -engine_.RecordOSError();
      handle = OpenExistingFile(name_, true, exclusive_, temporary_, hidden_);
      if (handle == kInvalidHandle) return -engine_.RecordOSError();
      readOnly_ = true;
    }
    std::unique_lock replacing(descriptorLock_);
    osHandle_ = handle;
    position_ = 0;
  } else if (readOnly_ && !readOnly && !readOnlyAttribute_ && rangeCount_ == 0) {
    // A writer must not be handed a descriptor that refuses writes only when it first writes.
    const TOSHandle handle = OpenExistingFile(name_, false, exclusive_, temporary_, hidden_);
    if (handle != kInvalidHandle) {
      std::unique_lock replacing(descriptorLock_);
      DropHead();
      CloseFileHandle(osHandle_);
      osHandle_ = handle;
      readOnly_ = false;
    }
  }
  const int32_t id = TBaseFile::Open(readOnly);
  if (id < 0 && handles_.empty()) Close(0);
  return id;
}

void TPhysicalFile::Close(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  TBaseFile::Close(handle);
  if (handles_.empty() && osHandle_ != kInvalidHandle) {
    std::unique_lock replacing(descriptorLock_);
    DropHead();
    CloseFileHandle(osHandle_);
    osHandle_ = kInvalidHandle;
    rangeCount_ = 0;
    sharedBytes_.clear();
    position_ = 0;
  }
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
  TCriticalGuard guard(fileLock_);
  if (!RenameFileByName(name_, newName)) return -engine_.RecordOSError();
  return TBaseFile::Rename(newName);
}

int32_t TPhysicalFile::Delete() {
  TCriticalGuard guard(fileLock_);
  if (!DeleteFileByName(name_)) return -engine_.RecordOSError();
  return 0;
}

int32_t TPhysicalFile::Read(int32_t /*handle*/, void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  if (count == 0) return 0;
  // Another process may change a shared file's header at any time; an exclusive one re-reads it seldom.
  if (position_ == 0 && count > 0 && !exclusive_ && osHandle_ != kInvalidHandle) {
    if ((head_ != nullptr && count > headLength_ && headLength_ < kHeadLimit) || head_ == nullptr) {
      std::unique_lock replacing(descriptorLock_);
      // A file that was shorter than the page when mapped is mapped again once it has grown.
      if (head_ != nullptr && count > headLength_ && headLength_ < kHeadLimit) DropHead();
      if (head_ == nullptr) head_ = MapFileHead(osHandle_, kHeadLimit, headLength_);
    }
    if (head_ != nullptr && count <= headLength_ && buffer != nullptr) {
      std::memcpy(buffer, head_, static_cast<size_t>(count));
      position_ = count;
      return count;
    }
  }
  const int32_t got = ReadFileBytesAt(osHandle_, buffer, count, position_);
  if (got > 0) position_ += got;
  return got;
}

int32_t TPhysicalFile::ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
  if (count == 0) return 0;
  if (offset < 0 || count < 0) return -1;
  {
    std::shared_lock reading(descriptorLock_);
    if (osHandle_ == kInvalidHandle) return -1;
    if (offset != 0 || exclusive_) return ReadFileBytesAt(osHandle_, buffer, count, offset);
    if (head_ != nullptr && count <= headLength_ && buffer != nullptr) {
      std::memcpy(buffer, head_, static_cast<size_t>(count));
      return count;
    }
  }
  // The head is not mapped yet (or too short): mapped under the file lock, as a plain read does.
  TCriticalGuard guard(fileLock_);
  const int64_t kept = position_;
  position_ = 0;
  const int32_t got = Read(handle, buffer, count);
  position_ = kept;
  return got;
}

int32_t TPhysicalFile::Write(int32_t /*handle*/, const void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  if (count == 0) return 0;
  const int32_t put = WriteFileBytesAt(osHandle_, buffer, count, position_);
  if (put > 0) position_ += put;
  return put;
}

int32_t TPhysicalFile::Truncate(int32_t /*handle*/) {
  TCriticalGuard guard(fileLock_);
  // A page of the mapping wholly past the new end would fault when read.
  if (position_ < headLength_) {
    std::unique_lock replacing(descriptorLock_);
    DropHead();
  }
  if (!TruncateFileAtSize(osHandle_, position_)) return -engine_.RecordOSError();
  return 0;
}

bool TPhysicalFile::ChangeInPlace(int64_t offset, int64_t length,
                                  const std::function<void(uint8_t* bytes)>& change) {
  TCriticalGuard guard(fileLock_);
  std::shared_lock reading(descriptorLock_);
  if (osHandle_ == kInvalidHandle) return false;
  const TMappedFileRange range = MapFileRangeForWrite(osHandle_, offset, length);
  if (range.At == nullptr) return false;
  struct TUnmap {
    const TMappedFileRange& Range;
    ~TUnmap() { UnmapFileRange(Range); }
  } unmap{range};
  change(range.At);
  return true;
}

bool TPhysicalFile::Flush(int32_t /*handle*/) {
  TCriticalGuard guard(fileLock_);
  return FlushFileHandle(osHandle_);
}

int64_t TPhysicalFile::Seek(int32_t /*handle*/, int origin, int64_t offset) {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) {
    SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
    return -1;
  }
  int64_t base = 0;
  switch (origin) {
    case soBeginning:
      break;
    case soCurrent:
      base = position_;
      break;
    case soEnd:
      base = FileSizeOfHandle(osHandle_);
      if (base < 0) return -1;
      break;
    default:
      SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
      return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EOVERFLOW);
    return -1;
  }
  if (target < 0) {
    SetLastOSError(ERROR_NEGATIVE_SEEK, EINVAL);
    return -1;
  }
  position_ = target;
  return target;
}

namespace {

// The file lock for byte-range locks, taken after spinning a while: a lock call holds it for a
// microsecond or two, far less than putting a waiter to sleep and waking it again costs. Readers of one
// table in many sessions take and give back their shared read byte this way at every cache miss.
class TSpinningGuard {
 public:
  explicit TSpinningGuard(TCriticalSection& section) : section_(section) {
    for (int tries = 0; tries < kSpinTries; ++tries) {
      if (section_.try_lock()) return;
      Pause();
    }
    section_.lock();
  }
  ~TSpinningGuard() { section_.unlock(); }
  TSpinningGuard(const TSpinningGuard&) = delete;
  TSpinningGuard& operator=(const TSpinningGuard&) = delete;

 private:
  // Measured with many sessions reading one table: far fewer tries let most waiters sleep after all.
  static constexpr int kSpinTries = 4000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  TCriticalSection& section_;
};

}  // namespace

bool TPhysicalFile::LockRange(int64_t offset, int64_t length) {
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle || !LockFileRegion(osHandle_, offset, length)) return false;
  ++rangeCount_;
  return true;
}

bool TPhysicalFile::UnlockRange(int64_t offset, int64_t length) {
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle || !UnlockFileRegion(osHandle_, offset, length)) return false;
  --rangeCount_;
  return true;
}

bool TPhysicalFile::LockRangeOver(int64_t offset, int64_t length,
                                  const std::function<bool(int64_t offset, int64_t length)>& absorb) {
  TCriticalGuard guard(fileLock_);
  int32_t delta = 0;
  if (osHandle_ == kInvalidHandle || !LockFileRegionOver(osHandle_, offset, length, absorb, delta)) return false;
  rangeCount_ += delta;
  return true;
}

bool TPhysicalFile::UnlockRangePart(int64_t offset, int64_t length) {
  TCriticalGuard guard(fileLock_);
  int32_t delta = 0;
  if (osHandle_ == kInvalidHandle || !UnlockFileRegionPart(osHandle_, offset, length, delta)) return false;
  rangeCount_ += delta;
  return true;
}

bool TPhysicalFile::LockSharedByte(int64_t group, int64_t& byte) {
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return false;
  auto held = sharedBytes_.find(group);
  if (held != sharedBytes_.end()) {
    ++held->second.Holders;
    byte = held->second.Byte;
    return true;
  }
  if (!LockFileRegion(osHandle_, byte, 1)) return false;
  sharedBytes_.emplace(group, TSharedByte{byte, 1});
  ++rangeCount_;
  return true;
}

bool TPhysicalFile::UnlockSharedByte(int64_t group) {
  TSpinningGuard guard(fileLock_);
  auto held = sharedBytes_.find(group);
  if (held == sharedBytes_.end()) return false;
  if (--held->second.Holders > 0) return true;
  const int64_t byte = held->second.Byte;
  sharedBytes_.erase(held);
  if (osHandle_ == kInvalidHandle || !UnlockFileRegion(osHandle_, byte, 1)) return false;
  --rangeCount_;
  return true;
}

}  // namespace vaskor
