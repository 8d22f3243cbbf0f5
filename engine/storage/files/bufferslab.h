// Memory for the cached buffers of one file: equal slots, each holding a buffer object and its data,
// carved from a few large chunks and recycled through a free list. Invariant: a slot is either free or
// holds exactly one live buffer; chunks are freed only when no slot is live, and a slab with no live slot
// hands its slots out again in address order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vaskor {

class TBufferSlab {
 public:
  TBufferSlab() = default;
  ~TBufferSlab();
  TBufferSlab(const TBufferSlab&) = delete;
  TBufferSlab& operator=(const TBufferSlab&) = delete;

  // A slot of `bytes`, or null when the slab holds slots of another size while some are live (the
  // caller then uses the ordinary heap). The next chunk holds as many slots as were made so far (at
  // least 16), within sane bounds, but never reaches past `expected` slots in all while fewer were made
  // (beyond them chunks of 16 follow), so that a small cache takes little memory, a full one fills from
  // a handful of chunks and the slab holds no more than the cache's limit asks for.
  void* Take(size_t bytes, size_t expected);
  // A slot back; it is reused before any new one is carved. The last live slot given back makes every
  // slot new again: the chunks are carved anew from the first, so that a cache emptied and filled again
  // in unit order (a result table at each run, a table's cache after a discard) lies in ascending
  // addresses, not in the reverse of the order its units were freed.
  void Give(void* slot);
  // Frees the chunks when no slot is live, so that a discarded cache gives its memory back.
  void ReleaseIfIdle();

  size_t SlotSize() const { return slotSize_; }
  size_t LiveCount() const { return live_; }
  // Bytes of all chunks, free slots included.
  size_t HeldBytes() const;

 private:
  struct TFreeSlot {
    TFreeSlot* Next;
  };
  // A block from AllocateReusableBlock: a big one lies on huge pages, so that a cache read in random
  // order does not miss the address translation for every unit, and one given back serves the next
  // cache of the same size without being cleared and faulted in again.
  struct TChunk {
    std::byte* Bytes = nullptr;
    size_t Length = 0;  // bytes of the block
    size_t Slots = 0;
  };
  void FreeChunks();

  size_t slotSize_ = 0;
  size_t live_ = 0;
  size_t made_ = 0;     // slots of all chunks
  size_t carving_ = 0;  // the chunk slots are carved from
  size_t carved_ = 0;   // slots carved from that chunk
  TFreeSlot* free_ = nullptr;
  std::vector<TChunk> chunks_;
};

}  // namespace vaskor
