// Slots for cached buffers (see bufferslab.h).
// Invariant: every slot is aligned for any buffer object, and its size never changes while one is live.
#include "engine/storage/files/bufferslab.h"

#include <algorithm>
#include <new>

#include "platform/os/os.h"

namespace vaskor {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
// Slots of one chunk: a small cache gets a small chunk, a huge limit is reached chunk by chunk.
constexpr size_t kMinChunkSlots = 16;
constexpr size_t kMaxChunkBytes = size_t{16} << 20;

size_t RoundUp(size_t bytes) {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

TBufferSlab::~TBufferSlab() {
  FreeChunks();
}

void TBufferSlab::FreeChunks() {
  for (const TChunk& chunk : chunks_) FreeReusableBlock(chunk.Bytes, chunk.Length);
  chunks_.clear();
}

void* TBufferSlab::Take(size_t bytes, size_t expected) {
  bytes = RoundUp(std::max(bytes, sizeof(TFreeSlot)));
  if (bytes != slotSize_) {
    if (live_ > 0) return nullptr;
    ReleaseIfIdle();
    slotSize_ = bytes;
  }
  if (free_ != nullptr) {
    TFreeSlot* slot = free_;
    free_ = slot->Next;
    ++live_;
    return slot;
  }
  if (carving_ < chunks_.size() && carved_ == chunks_[carving_].Slots) {
    ++carving_;
    carved_ = 0;
  }
  if (carving_ == chunks_.size()) {
    const size_t most = std::max<size_t>(kMaxChunkBytes / slotSize_, 1);
    // Each chunk as large as all before it: a cache that holds a few buffers takes a few slots, and one
    // that fills its limit gets there in a handful of chunks.
    // No chunk reaches past the expected slots while they are not all made; beyond them, the cache
    // grows by chunks of the least size.
    const size_t remaining = expected > made_ ? expected - made_ : 0;
    size_t slots = remaining > 0 ? std::min({remaining, std::max(kMinChunkSlots, made_), most})
                                 : std::min(kMinChunkSlots, most);
    size_t length = slots * slotSize_;
    // A block of huge pages is used to its end. It is cut down to whole huge pages rather than rounded
    // up: a chunk rounded up past the expected slots would hold memory the cache never fills, up to a
    // huge page per chunk beyond the configured size; the slots cut off come in the next, smaller chunk.
    if (length >= kLargeBlockAlignment) {
      const size_t down = length / kLargeBlockAlignment * kLargeBlockAlignment;
      length = down >= slotSize_
                   ? down
                   : (length + kLargeBlockAlignment - 1) / kLargeBlockAlignment * kLargeBlockAlignment;
      slots = length / slotSize_;
    }
    chunks_.reserve(chunks_.size() + 1);
    // Page aligned or from the heap: every slot is aligned for max_align_t.
    auto* bytes = static_cast<std::byte*>(AllocateReusableBlock(length));
    chunks_.push_back(TChunk{bytes, length, slots});
    made_ += slots;
    carved_ = 0;
  }
  void* slot = chunks_[carving_].Bytes + carved_ * slotSize_;
  ++carved_;
  ++live_;
  return slot;
}

void TBufferSlab::Give(void* slot) {
  if (slot == nullptr) return;
  free_ = ::new (slot) TFreeSlot{free_};
  if (--live_ > 0) return;
  free_ = nullptr;
  carving_ = 0;
  carved_ = 0;
}

void TBufferSlab::ReleaseIfIdle() {
  if (live_ > 0) return;
  FreeChunks();
  chunks_.shrink_to_fit();
  free_ = nullptr;
  made_ = 0;
  carving_ = 0;
  carved_ = 0;
}

size_t TBufferSlab::HeldBytes() const {
  size_t total = 0;
  for (const TChunk& chunk : chunks_) total += chunk.Slots * slotSize_;
  return total;
}

}  // namespace vaskor
