// A file of the in-memory database "Memory": its bytes in chunks of 65536, its byte-range locks in the
// lock list of the base. Invariant: every byte below the size was written or zeroed; bytes at or past
// it are zeroed when the size grows over them, so a gap reads as zeros, as an operating-system file's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/files/basefile.h"

namespace vaskor {

class TMemoryFile : public TBaseFile {
 public:
  static constexpr int64_t kChunkSize = 65536;
  // Offsets are 32-bit: a transfer that would reach past this size fails instead of wrapping.
  static constexpr int64_t kMaxSize = 2147483647;

  TMemoryFile(TDataEngine& engine, std::string name);
  ~TMemoryFile() override;

  int32_t CreateFile() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  // -1, with nothing written, for a negative position, a transfer past kMaxSize or exhausted memory.
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  // Frees the chunks past the new end; a growing size reads as zeros.
  int32_t Truncate(int32_t handle) override;

  // Allocated bytes: a multiple of kChunkSize.
  int64_t Capacity();

 protected:
  // Grows the chunk list to hold `size` bytes (rounded up to whole chunks, left unfilled); 0 or less
  // frees every chunk. Never shrinks otherwise. Raises std::bad_alloc when memory runs out.
  void SetCapacity(int64_t size);
  void CopyOut(int64_t position, void* buffer, int64_t count) const;

 private:
  void CopyIn(int64_t position, const void* buffer, int64_t count);
  void Zero(int64_t position, int64_t count);

  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
};

}  // namespace vaskor
