// One block of a table's BLOB file in the cache: the 18-byte block header and the payload behind it.
// Invariant: no read or write of a block ever reaches past its payload (block size - 18 bytes), whatever
// used count a damaged block carries; the buffer's data size follows the used count.
#pragma once

#include <cstdint>

#include "engine/storage/files/bufferedfile.h"

namespace vaskor {

// Block layout on disk (block size bytes), little-endian:
//   offset  width            field
//    0      int32            previous block of the chain (0 for the first block)
//    4      int32            next block of the chain (0 = end; in a free block the next free block)
//    8      uint16           used bytes of this block's payload
//   10      int32            BLOB version of the value (first block of a chain; 0 in the others)
//   14      int32            total size of the value in bytes (first block; 0 in the others)
//   18      block size - 18  payload
inline constexpr int32_t kBlockHeaderSize = 18;
inline constexpr int32_t kBlockPrevOffset = 0;
inline constexpr int32_t kBlockNextOffset = 4;
inline constexpr int32_t kBlockUsedOffset = 8;
inline constexpr int32_t kBlockVersionOffset = 10;
inline constexpr int32_t kBlockSizeOffset = 14;

// The file a block lives in, as the block sees it: a buffered file whose units (block size bytes) pass
// through the table's cipher. The BLOB file is the one kind.
class TBlockFile : public TBufferedFile {
 public:
  using TBufferedFile::TBufferedFile;

  // In place over one unit of block size bytes; nothing in a table that is not encrypted.
  virtual void EncryptUnit(uint8_t* bytes) = 0;
  virtual void DecryptUnit(uint8_t* bytes) = 0;
};

class TBlock : public TBuffer {
 public:
  explicit TBlock(TBlockFile& owner, const TBufferPlace& place = {});

  // The base copy of the payload (all of it, not only the used part) and the header fields.
  void Assign(const TBuffer& other) override;
  // Zeroed payload and header fields; clean and unqueued.
  void Clear(uint8_t mode) override;
  // The unit (block size bytes) is decrypted in place in an encrypted table, then decoded. A pinned,
  // dirty or skip-load block keeps its data (and the skip-load flag is used up).
  void LoadFromDisk(uint8_t* bytes) override;
  // Encodes the header and the whole payload into the unit and encrypts it in place in an encrypted
  // table; clean and unqueued after.
  void SaveToDisk(uint8_t* bytes) override;

  // Header fields. The setters mark the block dirty only when the value changes.
  int32_t GetPrevBlock() const { return prevBlock_; }
  void SetPrevBlock(int32_t block);
  int32_t GetNextBlock() const { return nextBlock_; }
  void SetNextBlock(int32_t block);
  int32_t GetBlobVersion() const { return blobVersion_; }
  void SetBlobVersion(int32_t version);
  int32_t GetBlobSize() const { return blobSize_; }
  void SetBlobSize(int32_t size);
  // The used count as stored: a damaged block may state more than its payload holds.
  uint16_t GetUsed() const { return used_; }
  // When the count changes: dirty, stored, and the buffer's data size follows it.
  void SetUsed(uint16_t count);

  // Bytes a block of this file can hold: block size - 18.
  int32_t Capacity() const { return AllocatedSize(); }

  // Copies up to `count` bytes from the payload at `offset`, no more than the used bytes from there;
  // returns the number copied. A count above the capacity, a negative offset or count, or an offset
  // beyond the capacity raise VASKOR_INVALIDBLOBLEN (10029).
  int32_t ReadData(int32_t offset, int32_t count, uint8_t* destination) const;
  // Copies `count` bytes to the payload at `offset`; used := offset + count; dirty. A range that does
  // not lie within the capacity raises VASKOR_INVALIDBLOBLEN. Returns count.
  int32_t WriteData(int32_t offset, int32_t count, const uint8_t* source);

 private:
  [[noreturn]] void RaiseInvalidLength() const;
  // The used count and the data size that follows it (never beyond the allocated payload).
  void StoreUsed(uint16_t count);

  TBlockFile& blockFile_;
  int32_t prevBlock_ = 0;
  int32_t nextBlock_ = 0;
  uint16_t used_ = 0;
  int32_t blobVersion_ = 0;
  int32_t blobSize_ = 0;
};

}  // namespace vaskor
