// A cached BLOB block (see block.h).
// Invariant: the payload allocation always spans block size - 18 bytes; only the data size moves with
// the used count, so a damaged used count can never widen a copy.
#include "engine/storage/tables/block.h"

#include <algorithm>
#include <cstring>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// The owner is kept a second time as a TBlockFile, so that the cipher calls in LoadFromDisk and
// SaveToDisk need no cast. A new block has its payload allocated but a data size of 0.
TBlock::TBlock(TBlockFile& owner, const TBufferPlace& place) : TBuffer(owner, place), blockFile_(owner) {
  StoreUsed(0);
}

// The count is stored as given and only the data size is limited: with a 494-byte payload, a count
// of 600 stays 600 in used_ while payloadSize_ becomes 494. The dirty flag is left alone, so
// loading and clearing can use this too.
void TBlock::StoreUsed(uint16_t count) {
  used_ = count;
  payloadSize_ = std::min<int32_t>(count, static_cast<int32_t>(allocatedSize_));
}

void TBlock::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  const auto* block = dynamic_cast<const TBlock*>(&other);
  if (block == nullptr) return;
  // The smaller of the two allocations limits the copy, since the other block may belong to a file
  // with another block size.
  const int64_t count = std::min(allocatedSize_, block->allocatedSize_);
  if (count > 0) std::memcpy(data_, block->data_, static_cast<size_t>(count));
  prevBlock_ = block->prevBlock_;
  nextBlock_ = block->nextBlock_;
  blobVersion_ = block->blobVersion_;
  blobSize_ = block->blobSize_;
  StoreUsed(block->used_);
}

void TBlock::Clear(uint8_t mode) {
  TBuffer::Clear(mode);
  prevBlock_ = 0;
  nextBlock_ = 0;
  blobVersion_ = 0;
  blobSize_ = 0;
  StoreUsed(0);
}

void TBlock::LoadFromDisk(uint8_t* bytes) {
  if (pinCount_ > 0 || dirty_ || skipLoad_) {
    skipLoad_ = false;
    return;
  }
  // The block header is encrypted along with the payload, so no field can be read before this
  // call.
  blockFile_.DecryptUnit(bytes);
  prevBlock_ = GetInt32LE(bytes + kBlockPrevOffset);
  nextBlock_ = GetInt32LE(bytes + kBlockNextOffset);
  blobVersion_ = GetInt32LE(bytes + kBlockVersionOffset);
  blobSize_ = GetInt32LE(bytes + kBlockSizeOffset);
  // The length copied does not come from the used count in the unit, which may be damaged.
  const int32_t count = DiskPayloadSize();
  if (count > 0) std::memcpy(data_, bytes + kBlockHeaderSize, static_cast<size_t>(count));
  StoreUsed(GetUInt16LE(bytes + kBlockUsedOffset));
  dirty_ = false;
}

void TBlock::SaveToDisk(uint8_t* bytes) {
  PutInt32LE(bytes + kBlockPrevOffset, prevBlock_);
  PutInt32LE(bytes + kBlockNextOffset, nextBlock_);
  PutUInt16LE(bytes + kBlockUsedOffset, used_);
  PutInt32LE(bytes + kBlockVersionOffset, blobVersion_);
  PutInt32LE(bytes + kBlockSizeOffset, blobSize_);
  const int32_t count = DiskPayloadSize();
  if (count > 0) std::memcpy(bytes + kBlockHeaderSize, data_, static_cast<size_t>(count));
  blockFile_.EncryptUnit(bytes);
  queued_ = false;
  dirty_ = false;
}

void TBlock::SetPrevBlock(int32_t block) {
  if (prevBlock_ == block) return;
  prevBlock_ = block;
  dirty_ = true;
}

void TBlock::SetNextBlock(int32_t block) {
  if (nextBlock_ == block) return;
  nextBlock_ = block;
  dirty_ = true;
}

void TBlock::SetBlobVersion(int32_t version) {
  if (blobVersion_ == version) return;
  blobVersion_ = version;
  dirty_ = true;
}

void TBlock::SetBlobSize(int32_t size) {
  if (blobSize_ == size) return;
  blobSize_ = size;
  dirty_ = true;
}

void TBlock::SetUsed(uint16_t count) {
  if (used_ == count) return;
  dirty_ = true;
  StoreUsed(count);
}

void TBlock::RaiseInvalidLength() const {
  blockFile_.DataEngine().RaiseError(
      VASKOR_INVALIDBLOBLEN, {.Database = blockFile_.GetDatabaseName(), .Table = blockFile_.GetTableName()});
}

int32_t TBlock::ReadData(int32_t offset, int32_t count, uint8_t* destination) const {
  const int32_t capacity = Capacity();
  if (count < 0 || offset < 0 || count > capacity || offset > capacity) RaiseInvalidLength();
  // The used bytes from the offset on, and never past the payload.
  const int32_t available = std::max(std::min<int32_t>(used_, capacity) - offset, 0);
  // With 100 bytes used, a request for 50 bytes at offset 80 is cut to 20. An offset at or past
  // the used count gives 0, not an error.
  count = std::min(count, available);
  if (count > 0) std::memcpy(destination, Data() + offset, static_cast<size_t>(count));
  return count;
}

int32_t TBlock::WriteData(int32_t offset, int32_t count, const uint8_t* source) {
  const int32_t capacity = Capacity();
  if (count < 0 || offset < 0 || count > capacity || offset > capacity - count) RaiseInvalidLength();
  // The end of this write becomes the used count even when it was higher: 10 bytes written at
  // offset 0 of a block with 100 used leave 10 used. A value is therefore written in ascending
  // order.
  SetUsed(static_cast<uint16_t>(offset + count));
  if (count > 0) std::memcpy(Data() + offset, source, static_cast<size_t>(count));
  // SetUsed returns early when the count stays the same, but the payload bytes may still have
  // changed.
  dirty_ = true;
  return count;
}

}  // namespace vaskor
