// The temporary file that spills to disk (see spillfile.h). Before the spill every transfer is the
// in-memory file's; after it every transfer is one positioned system call at the handle's own position,
// while the base keeps positions and size as for any file.
#include "engine/storage/files/spillfile.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"

namespace vaskor {

TSpillFile::TSpillFile(TDataEngine& engine, std::string name, int64_t bound, bool adopted)
    : TMemoryFile(engine, std::move(name)), bound_(std::min(bound, kMaxSize)), adopted_(adopted) {}

TSpillFile::~TSpillFile() {
  if (disk_ != kInvalidHandle) CloseFileHandle(disk_);
  if (temporary_ && (disk_ != kInvalidHandle || (adopted_ && !engine_.KeepReservation(name_))))
    DeleteFileByName(name_);
}

bool TSpillFile::Spilled() {
  TCriticalGuard guard(fileLock_);
  return disk_ != kInvalidHandle;
}

int32_t TSpillFile::CreateFile() {
  TCriticalGuard guard(fileLock_);
  if (disk_ != kInvalidHandle) {
    const int32_t dropped = DropDiskFile();
    if (dropped < 0) return dropped;
  }
  return TMemoryFile::CreateFile();
}

int32_t TSpillFile::Rename(const std::string& newName) {
  TCriticalGuard guard(fileLock_);
  if ((disk_ != kInvalidHandle || adopted_) && !RenameFileByName(name_, newName))
    return -engine_.RecordOSError();
  return TMemoryFile::Rename(newName);
}

int32_t TSpillFile::Delete() {
  TCriticalGuard guard(fileLock_);
  SetCapacity(0);
  // The reservation it took over, still empty, is kept for the next temporary file of the name.
  if (disk_ == kInvalidHandle && adopted_ && temporary_ && engine_.KeepReservation(name_)) {
    adopted_ = false;
    return 0;
  }
  return disk_ != kInvalidHandle || adopted_ ? DropDiskFile() : 0;
}

int32_t TSpillFile::Read(int32_t handle, void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  if (disk_ == kInvalidHandle) return TMemoryFile::Read(handle, buffer, count);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr) return 0;
  const int64_t position = entry->Position;
  const int32_t read = TBaseFile::Read(handle, buffer, count);
  if (read <= 0) return read;
  if (ReadFileBytesAt(disk_, buffer, read, position) != read) {
    engine_.RecordOSError();
    return -1;
  }
  return read;
}

int32_t TSpillFile::Write(int32_t handle, const void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || count == 0) return 0;
  const int64_t position = entry->Position;
  if (count < 0 || position < 0 || position > INT64_MAX - count) return -1;
  if (disk_ == kInvalidHandle) {
    if (position <= bound_ - count) return TMemoryFile::Write(handle, buffer, count);
    if (Spill() < 0) return -1;
  }
  if (WriteFileBytesAt(disk_, buffer, count, position) != count) {
    engine_.RecordOSError();
    return -1;
  }
  return TBaseFile::Write(handle, buffer, count);
}

int32_t TSpillFile::Truncate(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || entry->Position < 0) return -VASKOR_OSEBADF;
  const int64_t position = entry->Position;
  if (disk_ == kInvalidHandle) {
    if (position <= bound_) return TMemoryFile::Truncate(handle);
    const int32_t spilled = Spill();
    if (spilled < 0) return spilled;
  }
  if (!TruncateFileAtSize(disk_, position)) return -engine_.RecordOSError();
  return TBaseFile::Truncate(handle);
}

bool TSpillFile::Flush(int32_t /*handle*/) {
  TCriticalGuard guard(fileLock_);
  return disk_ == kInvalidHandle || FlushFileHandle(disk_);
}

int32_t TSpillFile::Spill() {
  // Exclusive creation: a file of the name that anyone made meanwhile is never overwritten. An adopted
  // file is this one's own, and empty; one that went meanwhile is made anew the same way.
  TOSHandle handle = adopted_ ? OpenExistingFile(name_, false, exclusive_, temporary_, hidden_)
                              : CreateNewFile(name_, temporary_, hidden_);
  if (handle == kInvalidHandle && adopted_ && GetLastOSError() == ERROR_FILE_NOT_FOUND)
    handle = CreateNewFile(name_, temporary_, hidden_);
  if (handle == kInvalidHandle) return -engine_.RecordOSError();
  std::vector<uint8_t> run(static_cast<size_t>(std::min(kChunkSize, std::max<int64_t>(size_, 1))));
  for (int64_t offset = 0; offset < size_; offset += kChunkSize) {
    const auto count = static_cast<int32_t>(std::min(kChunkSize, size_ - offset));
    CopyOut(offset, run.data(), count);
    if (WriteFileBytesAt(handle, run.data(), count, offset) != count) {
      const uint16_t code = engine_.RecordOSError();
      CloseFileHandle(handle);
      DeleteFileByName(name_);
      return -code;
    }
  }
  SetCapacity(0);
  disk_ = handle;
  return 0;
}

int32_t TSpillFile::DropDiskFile() {
  if (disk_ != kInvalidHandle) CloseFileHandle(disk_);
  disk_ = kInvalidHandle;
  adopted_ = false;
  if (!DeleteFileByName(name_)) return -engine_.RecordOSError();
  return 0;
}

}  // namespace vaskor
