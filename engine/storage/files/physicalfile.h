// An operating-system file shared by every user of its path in the process: one descriptor, one file
// pointer and one set of byte-range locks. Invariant: the descriptor is open exactly while at least
// one handle is, and transfers of all handles go through its single file pointer, which is kept here
// so that a seek costs no system call and every transfer is one positioned call.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "engine/storage/files/basefile.h"

namespace vaskor {

class TPhysicalFile : public TBaseFile {
 public:
  TPhysicalFile(TDataEngine& engine, std::string name);
  // Closes the descriptor when handles are still open (the engine stopping under its users).
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t CreateFile() override;
  // The first handle opens the descriptor: read-only when asked, when the file carries the read-only
  // attribute or when it cannot be opened for writing. A later read/write request on a read-only
  // descriptor reopens it read/write when it holds no byte ranges (their locks would be lost with it);
  // otherwise ReadOnly() stays set, so the caller learns the real mode.
  int32_t Open(bool readOnly) override;
  void Close(int32_t handle) override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  // Transfers, truncation and seeks ignore the handle id: they work at the file's single pointer.
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  // One positioned read without the file lock: readers of the same file do not wait for each other,
  // and the file pointer stays where it is.
  int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) override;
  int32_t Truncate(int32_t handle) override;
  bool Flush(int32_t handle) override;
  // Through a mapping of the range made writable up front, under the file lock.
  bool ChangeInPlace(int64_t offset, int64_t length, const std::function<void(uint8_t* bytes)>& change) override;
  // -1 on failure.
  int64_t Seek(int32_t handle, int origin, int64_t offset) override;
  bool LockRange(int64_t offset, int64_t length) override;
  bool UnlockRange(int64_t offset, int64_t length) override;
  bool LockRangeOver(int64_t offset, int64_t length,
                     const std::function<bool(int64_t offset, int64_t length)>& absorb) override;
  bool UnlockRangePart(int64_t offset, int64_t length) override;

  // Read locks that the users of this file share: the first holder of the group keyed by `group`
  // locks `byte` in the system, later ones only count and learn the byte held (`byte` is set to it),
  // the last one releases it. Users of the file conflict with the held byte exactly as with any
  // other byte range of this file; other processes see one locked byte while any holder remains.
  bool LockSharedByte(int64_t group, int64_t& byte);
  // False when the group holds nothing, or when the last holder's release is refused (the count is
  // gone either way).
  bool UnlockSharedByte(int64_t group);

  TOSHandle OSHandle();

 private:
  // Held shared by ReadAt, exclusively (inside the file lock) by whatever replaces the descriptor or
  // the head mapping, so that a reader never uses a closed descriptor or an unmapped page.
  std::shared_mutex descriptorLock_;
  TOSHandle osHandle_ = kInvalidHandle;
  int32_t rangeCount_ = 0;  // byte ranges held on osHandle_
  struct TSharedByte {
    int64_t Byte = 0;
    int32_t Holders = 0;
  };
  std::map<int64_t, TSharedByte> sharedBytes_;  // group -> its held byte; each one of rangeCount_
  int64_t position_ = 0;    // the file pointer that every handle shares
  // The file's first page, mapped for a shared file so that the header read of every change check costs
  // no system call. Only reads from offset 0 use it: the header is never cut away while the file is open.
  void DropHead();
  const uint8_t* head_ = nullptr;
  int64_t headLength_ = 0;
};

}  // namespace vaskor
