// The in-memory file (see memoryfile.h). Byte p lies in chunk p / 65536 at offset p % 65536; every
// transfer is checked against kMaxSize before it touches a chunk, so no offset ever wraps.
#include "engine/storage/files/memoryfile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/runtime/errors.h"

namespace vaskor {

TMemoryFile::TMemoryFile(TDataEngine& engine, std::string name) : TBaseFile(engine, std::move(name)) {}

TMemoryFile::~TMemoryFile() {
  chunks_.clear();
}

// Counts whole chunks, so it can exceed the file's size: a file of one byte reports 65536.
int64_t TMemoryFile::Capacity() {
  TCriticalGuard guard(fileLock_);
  return static_cast<int64_t>(chunks_.size()) * kChunkSize;
}

int32_t TMemoryFile::CreateFile() {
  TCriticalGuard guard(fileLock_);
  SetCapacity(0);
  return TBaseFile::CreateFile();
}

// The base call settles how many bytes can be read and moves the handle's position past them, so
// the copy starts at the new position less that count.
int32_t TMemoryFile::Read(int32_t handle, void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  const int32_t read = TBaseFile::Read(handle, buffer, count);
  if (read > 0) CopyOut(HandleEntry(handle)->Position - read, buffer, read);
  return read;
}

int32_t TMemoryFile::Write(int32_t handle, const void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || count == 0) return 0;
  const int64_t position = entry->Position;
  // Subtracting on the right keeps the test from overflowing, which position + count could do near
  // the limit.
  if (count < 0 || position < 0 || position > kMaxSize - count) return -1;
  try {
    // Memory comes before the base call, so running out leaves the size and the handle's position
    // as they were.
    SetCapacity(position + count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Clears the gap left by a seek past the end, before the base call can move size_. With size 100
  // and a write at 70000, bytes 100 to 69999 are zeroed: 65436 in chunk 0 and 4464 in chunk 1.
  if (position > size_) Zero(size_, position - size_);
  const int32_t written = TBaseFile::Write(handle, buffer, count);
  if (written > 0) CopyIn(position, buffer, written);
  return written;
}

int32_t TMemoryFile::Truncate(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || entry->Position < 0) return -VASKOR_OSEBADF;
  const int64_t position = entry->Position;
  if (position > kMaxSize) return -VASKOR_OSENOMEM;
  if (position < size_) {
    // Rounded up, so the chunk holding the new end stays: 65537 keeps two chunks, 65536 one, 0
    // none. Old bytes past the end in the last kept chunk are not cleared here; a later growth
    // zeroes them.
    const size_t keep = static_cast<size_t>((position + kChunkSize - 1) / kChunkSize);
    if (keep < chunks_.size()) chunks_.resize(keep);
  } else {
    try {
      SetCapacity(position);
    } catch (const std::bad_alloc&) {
      return -VASKOR_OSENOMEM;
    }
    Zero(size_, position - size_);
  }
  return TBaseFile::Truncate(handle);
}

void TMemoryFile::SetCapacity(int64_t size) {
  if (size <= 0) {
    chunks_.clear();
    return;
  }
  const size_t count = static_cast<size_t>((size + kChunkSize - 1) / kChunkSize);
  // Spare chunks stay for later writes; only a size of 0 or Truncate gives them back.
  if (count <= chunks_.size()) return;
  chunks_.reserve(count);
  // Unfilled: a chunk of a small result would otherwise be zeroed whole before its first bytes are
  // written over.
  while (chunks_.size() < count) chunks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunkSize));
}

// Copies in runs that stop at chunk borders: 10 bytes from 65530 are 6 from chunk 0 and 4 from
// chunk 1. Nothing is checked here, so the caller must hold the file lock and have chunks covering
// the whole range.
void TMemoryFile::CopyOut(int64_t position, void* buffer, int64_t count) const {
  auto* target = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t offset = position % kChunkSize;
    const int64_t run = std::min(count, kChunkSize - offset);
    std::memcpy(target, chunks_[static_cast<size_t>(position / kChunkSize)].get() + offset,
                static_cast<size_t>(run));
    target += run;
    position += run;
    count -= run;
  }
}

void TMemoryFile::CopyIn(int64_t position, const void* buffer, int64_t count) {
  const auto* source = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t offset = position % kChunkSize;
    const int64_t run = std::min(count, kChunkSize - offset);
    std::memcpy(chunks_[static_cast<size_t>(position / kChunkSize)].get() + offset, source,
                static_cast<size_t>(run));
    source += run;
    position += run;
    count -= run;
  }
}

// A count of 0 or less does nothing, so Truncate to the present size clears no byte.
void TMemoryFile::Zero(int64_t position, int64_t count) {
  while (count > 0) {
    const int64_t offset = position % kChunkSize;
    const int64_t run = std::min(count, kChunkSize - offset);
    std::memset(chunks_[static_cast<size_t>(position / kChunkSize)].get() + offset, 0,
                static_cast<size_t>(run));
    position += run;
    count -= run;
  }
}

}  // namespace vaskor
