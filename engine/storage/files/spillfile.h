// A temporary file of a folder on disk that lives in memory until it outgrows its bound, and from then
// on in a file of its name: the files of a small temporary table cost no system call. An empty file of
// the name that it takes over (a reservation of the name) stays on disk meanwhile and goes with it.
// Invariant: once spilled, the disk file holds every byte and no chunk is kept.
#pragma once

#include <cstdint>
#include <string>

#include "engine/storage/files/memoryfile.h"
#include "platform/os/os.h"

namespace vaskor {

class TSpillFile : public TMemoryFile {
 public:
  // `bound`: the most bytes kept in memory; `adopted`: an empty file of the name is on disk already.
  TSpillFile(TDataEngine& engine, std::string name, int64_t bound, bool adopted);
  // A spilled file still open goes from the disk too: nothing temporary is left behind.
  ~TSpillFile() override;

  // A new handle on an empty file, in memory again.
  int32_t CreateFile() override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  // A write that would reach past the bound spills first; -1, with nothing written, when the disk file
  // cannot be made or written.
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  int32_t Truncate(int32_t handle) override;
  bool Flush(int32_t handle) override;

  bool Spilled();

 private:
  // Under the file lock: moves the bytes to the disk file of the name, which it creates exclusively
  // unless it was adopted; 0 or a negated engine code, with the bytes still in memory.
  int32_t Spill();
  // Under the file lock: closes and deletes the disk file, spilled or adopted; 0 or a negated engine code.
  int32_t DropDiskFile();

  int64_t bound_;
  bool adopted_;
  TOSHandle disk_ = kInvalidHandle;
};

}  // namespace vaskor
