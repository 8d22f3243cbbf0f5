// Base behaviour of a cached unit (see buffer.h).
// Invariant: no copy ever reaches past the buffer's data block or past the payload of the other side.
#include "engine/storage/files/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/storage/files/bufferedfile.h"
#include "platform/os/os.h"

namespace vaskor {

// A record's object and its data share one slab slot; a wider object would cost every cached unit.
static_assert(sizeof(void*) != 8 || sizeof(TBuffer) <= 64);

TBuffer::TBuffer(TBufferedFile& owner, const TBufferPlace& place, bool zeroed) : owner_(owner) {
  const int32_t size = std::max(owner.GetPayloadSize(), 0);
  if (place.Data != nullptr && place.Size == size) {
    data_ = place.Data;
    allocatedSize_ = size;
    payloadSize_ = size;
    inline_ = true;
    return;
  }
  if (!zeroed && size > 0) {
    // Freed and grown as every heap block is (ReallocZeroed zeroes only what a growth adds).
    data_ = std::malloc(static_cast<size_t>(size));
    if (data_ == nullptr) throw std::bad_alloc();
    allocatedSize_ = size;
    payloadSize_ = size;
    return;
  }
  SetSize(size);
}

TBuffer::~TBuffer() {
  if (!inline_) ReallocZeroed(0, data_, allocatedSize_, true);
}

void TBuffer::operator delete(TBuffer* buffer, std::destroying_delete_t) {
  TBufferedFile& owner = buffer->owner_;
  const bool slabbed = buffer->slabbed_;
  buffer->~TBuffer();
  if (slabbed) {
    owner.GiveSlot(buffer);
  } else {
    ::operator delete(buffer);
  }
}

void TBuffer::SetSize(int32_t size) {
  size = std::max(size, 0);
  if (size != allocatedSize_) {
    if (inline_) {
      // The slot cannot change size: the data moves to a heap block of its own.
      void* block = nullptr;
      int64_t blockSize = 0;
      ReallocZeroed(size, block, blockSize, true);
      if (size > 0 && allocatedSize_ > 0) {
        std::memcpy(block, data_, static_cast<size_t>(std::min<int64_t>(size, allocatedSize_)));
      }
      data_ = block;
      allocatedSize_ = blockSize;
      inline_ = false;
    } else {
      ReallocZeroed(size, data_, allocatedSize_, true);
    }
  }
  payloadSize_ = size;
}

void TBuffer::MoveData(void* block, int64_t size, bool inSlot) {
  if (block == data_) return;
  const int64_t kept = std::clamp<int64_t>(payloadSize_, 0, std::min(size, allocatedSize_));
  if (kept > 0) std::memcpy(block, data_, static_cast<size_t>(kept));
  if (!inline_) ReallocZeroed(0, data_, allocatedSize_, true);
  data_ = block;
  allocatedSize_ = size;
  inline_ = inSlot;
  payloadSize_ = static_cast<int32_t>(std::min<int64_t>(payloadSize_, size));
}

int32_t TBuffer::DiskPayloadSize() const {
  return std::clamp(owner_.GetPayloadSize(), 0, static_cast<int32_t>(allocatedSize_));
}

void TBuffer::Assign(const TBuffer& other) {
  dirty_ = other.dirty_;
  number_ = other.number_;
  const int32_t count = std::min(payloadSize_, other.payloadSize_);
  if (count > 0) std::memcpy(data_, other.data_, static_cast<size_t>(count));
}

void TBuffer::SetData(const uint8_t* bytes) {
  if (payloadSize_ > 0) std::memcpy(data_, bytes, static_cast<size_t>(payloadSize_));
  dirty_ = true;
}

void TBuffer::GetData(uint8_t* bytes) const {
  if (payloadSize_ > 0) std::memcpy(bytes, data_, static_cast<size_t>(payloadSize_));
}

void TBuffer::Clear(uint8_t /*mode*/) {
  if (allocatedSize_ > 0) std::memset(data_, 0, static_cast<size_t>(allocatedSize_));
  ClearState();
}

void TBuffer::ClearState() {
  queued_ = false;
  skipLoad_ = false;
  dirty_ = false;
  offImage_ = false;
}

void TBuffer::LoadFromDisk(uint8_t* bytes) {
  if (pinCount_ > 0 || dirty_ || skipLoad_) {
    skipLoad_ = false;
    return;
  }
  const int32_t count = DiskPayloadSize();
  if (count > 0) std::memcpy(data_, bytes, static_cast<size_t>(count));
  dirty_ = false;
  offImage_ = false;
}

void TBuffer::SaveToDisk(uint8_t* bytes) {
  const int32_t count = DiskPayloadSize();
  if (count > 0) std::memcpy(bytes, data_, static_cast<size_t>(count));
  queued_ = false;
  dirty_ = false;
  offImage_ = false;
}

bool TBuffer::SameAs(const TBuffer& other) const {
  // The whole payload: a comparison cut to 16 bits would call buffers of over 64 KB equal too soon.
  if (payloadSize_ != other.payloadSize_) return false;
  return payloadSize_ == 0 || std::memcmp(data_, other.data_, static_cast<size_t>(payloadSize_)) == 0;
}

bool TBuffer::SameData(const uint8_t* bytes) const {
  return payloadSize_ == 0 || std::memcmp(data_, bytes, static_cast<size_t>(payloadSize_)) == 0;
}

}  // namespace vaskor
