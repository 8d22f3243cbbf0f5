// One cached unit of a table file (a record, page or block): its payload, its state in the cache and
// its links in the owner's recency chain. Invariant: a buffer that is pinned, dirty or queued is never
// chosen for reuse, so what a caller holds or has changed is never overwritten or dropped.
#pragma once

#include <cstdint>
#include <new>

namespace vaskor {

class TBufferedFile;

// Where a new buffer keeps its data: its own heap block (the default), or bytes right behind the
// object in a slot of the owner's slab (`TBufferedFile::MakeBuffer`).
struct TBufferPlace {
  uint8_t* Data = nullptr;
  int32_t Size = 0;
};

class TBuffer {
 public:
  // Sized to the owner's payload; a heap block is zeroed unless `zeroed` is false (a descendant that never
  // reads past what it wrote).
  explicit TBuffer(TBufferedFile& owner, const TBufferPlace& place = {}, bool zeroed = true);
  virtual ~TBuffer();
  // A buffer made in the owner's slab goes back there; any other to the heap.
  static void operator delete(TBuffer* buffer, std::destroying_delete_t);
  TBuffer(const TBuffer&) = delete;
  TBuffer& operator=(const TBuffer&) = delete;

  // Dirty flag and number from the other; min(own, other payload size) bytes copied.
  virtual void Assign(const TBuffer& other);
  // Payload size bytes in, and the buffer is dirty.
  virtual void SetData(const uint8_t* bytes);
  virtual void GetData(uint8_t* bytes) const;
  // Zeroed, clean and unqueued; the mode is for the descendants (a page takes its index number from it).
  virtual void Clear(uint8_t mode);
  // As Clear, for a buffer whose disk image LoadFromDisk writes next: a descendant may leave the bytes
  // the load overwrites as they are.
  virtual void ClearForLoad(uint8_t mode) { Clear(mode); }
  // From the unit's disk image (descendants decrypt and decode it, in place). A pinned, dirty or
  // skip-load buffer keeps its data, and the skip-load flag is used up.
  virtual void LoadFromDisk(uint8_t* bytes);
  // Into the unit's disk image (descendants encode and encrypt it there); clean and unqueued after.
  virtual void SaveToDisk(uint8_t* bytes);
  // Whether SaveToDisk sets every byte of a unit of `unitSize` bytes, so the image need not be zeroed first.
  virtual bool SavesWholeUnit(int64_t /*unitSize*/) const { return false; }
  // Equal payloads; buffers of different payload sizes are never the same.
  virtual bool SameAs(const TBuffer& other) const;
  // Read from the disk, the buffer enters the owner's recency chain at the head of its old part instead
  // of the newest end: a unit of which few stay useful (a leaf page among many) must be used again before
  // it displaces the ones that were.
  virtual bool EntersOld() const { return false; }
  virtual bool SameData(const uint8_t* bytes) const;
  // Whether the data is the unit's disk image of `unitSize` bytes, in a file whose buffers keep units as
  // they are stored (`TBufferedFile::BuffersHoldDiskImages`): clean, unpinned and whole.
  bool HoldsDiskImage(int64_t unitSize) const {
    return !dirty_ && !queued_ && !offImage_ && pinCount_ == 0 && payloadSize_ == unitSize &&
           allocatedSize_ >= unitSize;
  }

  void SetNumber(int32_t number) { number_ = number; }
  // Resizes the data (zero-filled growth) when the size changes; a negative size counts as 0.
  void SetSize(int32_t size);
  void Pin() { ++pinCount_; }

  TBufferedFile& Owner() const { return owner_; }
  bool Dirty() const { return dirty_; }
  void SetDirty(bool value) { dirty_ = value; }
  bool Queued() const { return queued_; }
  bool SkipLoad() const { return skipLoad_; }
  int32_t PinCount() const { return pinCount_; }
  int32_t Number() const { return number_; }
  uint8_t* Data() { return static_cast<uint8_t*>(data_); }
  const uint8_t* Data() const { return static_cast<const uint8_t*>(data_); }
  int32_t AllocatedSize() const { return static_cast<int32_t>(allocatedSize_); }
  int32_t PayloadSize() const { return payloadSize_; }

 protected:
  // The owner's payload size, bounded by the data block, for transfers to and from the disk image.
  int32_t DiskPayloadSize() const;
  // What Clear sets besides the data: clean, unqueued, to be loaded, as on the disk.
  void ClearState();
  // The data moves into `block` of `size` bytes, taking the payload bytes that fit; a heap block left
  // behind is freed. `inSlot`: the block lies in this buffer's slab slot and is never freed alone.
  void MoveData(void* block, int64_t size, bool inSlot);
  bool DataInSlot() const { return inline_; }

  // Fields ordered so that the object packs into 64 bytes: it shares a slab slot with the data.
  TBufferedFile& owner_;
  void* data_ = nullptr;  // owned and allocated with ReallocZeroed, unless `inline_`
  int64_t allocatedSize_ = 0;

 private:
  friend class TBufferedFile;
  // Recency chain of the owner: toward the least and the most recently used end.
  TBuffer* older_ = nullptr;
  TBuffer* newer_ = nullptr;

 protected:
  int32_t number_ = 0;
  int32_t payloadSize_ = 0;
  int16_t pinCount_ = 0;
  bool dirty_ = false;
  bool queued_ = false;
  bool skipLoad_ = false;
  // The data differs from the disk image in bytes that are never written back unless the unit is
  // changed (a record's free-chain link of a live record).
  bool offImage_ = false;

 private:
  // In the owner's write list. Kept apart from `queued_`, which descendants may clear, so that a buffer
  // still referenced by the write list is never freed.
  bool listed_ : 1 = false;
  // The data lies behind the object in its slab slot: never reallocated in place nor freed alone.
  bool inline_ : 1 = false;
  // The object itself lies in the owner's slab.
  bool slabbed_ : 1 = false;
  // Used again since it took its place in a large cache's recency chain (see TBufferedFile::Touch).
  bool used_ : 1 = false;
  // Placed by a read run ahead of its first use: that use is what it was read for, not a second one.
  bool ahead_ : 1 = false;
  // In the old part of the owner's recency chain (see TBufferedFile::Rebalance).
  bool old_ : 1 = false;
  // Taken into the write run being gathered (see TBufferedFile::FlushUnits); set only while it gathers.
  bool gathered_ : 1 = false;
};

}  // namespace vaskor
