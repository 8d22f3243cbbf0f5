// A table file read and written in fixed-size units through a cache of `TBuffer`s: a short recency probe
// and a hash table find a unit, a miss reads it with the units the cursor needs next in one read, and
// dirty units go out in contiguous runs, one write each. Invariants: the cached table holds exactly the
// buffers of the recency chain; a cache hit allocates nothing, nor does a miss that reuses a buffer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/storage/files/buffer.h"
#include "engine/storage/files/bufferslab.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/files/unitpresence.h"
#include "platform/os/os.h"

namespace vaskor {

class TDataCursor;
class TDataTable;

// Per-buffer overhead of the buffer-limit formula, by kind of unit.
inline constexpr int32_t kRecordBufferOverhead = 40;
inline constexpr int32_t kPageBufferOverhead = 60;
inline constexpr int32_t kBlockBufferOverhead = 60;

// Directions of a fetch, as the cursor moves.
inline constexpr int kDirectionNone = 0;
inline constexpr int kDirectionForward = 1;  // toward higher unit numbers
inline constexpr int kDirectionBackward = 2;

// Where a header repair puts its findings, one line each (the table repair hands them on to the caller's
// log). An empty sink drops them.
using TRepairLog = std::function<void(const std::string& line)>;

// Units a walk in unit order read past the cache: one large read, the units placed nowhere, so that a
// walk longer than the cache does not push its working set out. Owned by the walk; a copy is current
// while its file was neither written, cut nor dropped from the cache since the read (see ScanUnit).
struct TScanRun {
  std::vector<uint8_t> Bytes;
  int32_t First = 0;  // the first unit read
  int32_t Count = 0;  // units read whole
  int64_t UnitSize = 0;
  uint64_t Epoch = 0;
  int64_t NextBytes = 0;  // the next read's size: it grows while the walk goes on
  int64_t Reach = 0;      // the unit after the stretch the last read looked over
};

// What a look ahead found of a unit in the cache: the buffer stays the unit's while the cache has let
// no buffer go since (`Removals`), so that the read that follows needs no lookup of its own.
struct TScoutedUnit {
  int32_t Number = 0;
  TBuffer* Buffer = nullptr;  // null: not cached when scouted
  uint64_t Removals = 0;
};

// Memory for a large table read in random order: see AllocateLargeBlock.
template <typename T>
struct TLargeBlockAllocator {
  using value_type = T;
  TLargeBlockAllocator() = default;
  template <typename U>
  explicit TLargeBlockAllocator(const TLargeBlockAllocator<U>&) {}
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateLargeBlock(count * sizeof(T)));
  }
  void deallocate(T* block, size_t count) { FreeLargeBlock(block, count * sizeof(T)); }
  bool operator==(const TLargeBlockAllocator&) const { return true; }
};

// The cached buffers of a file by unit number: open addressing with linear probing, at most three
// quarters full, the number kept in the slot so that a probe reads one cache line. Beyond a small table,
// 64 neighbouring numbers share an aligned group of slots (the groups spread by a multiplicative hash),
// so that a walk in unit order reads the slots in order, as the processor prefetches them, instead of
// one random cache line per unit. Owns its buffers; only growing allocates.
class TCachedUnits {
 public:
  TBuffer* Find(int32_t number) const;
  // Asks the processor for the slot where a probe for the number starts; changes nothing.
  void PrefetchHome(int32_t number) const {
    if (size_ != 0 && MayHold(number)) __builtin_prefetch(&slots_[Home(number)]);
  }
  // The highest number of [first, last] that the table surely lacks; first - 1 when it may hold them all.
  int32_t LastAbsent(int32_t first, int32_t last) const;
  // The table must not hold the number yet. Grows when needed (which may throw; nothing is lost then).
  void Insert(std::unique_ptr<TBuffer> buffer);
  // The buffer of the number, out of the table; null when it holds none.
  std::unique_ptr<TBuffer> Extract(int32_t number);
  // Room for `count` buffers without growing.
  void Reserve(size_t count);
  // Frees every buffer.
  void Clear();
  size_t Size() const { return size_; }
  size_t SlotCount() const { return slots_.size(); }
  // Counts the buffers let go (one by one or all at once): a buffer found stays valid while it holds.
  uint64_t Removals() const { return removals_; }
  // The room of the held numbers' bits: it follows how many are held, not how large they are.
  size_t PresenceBytes() const { return present_.Bytes(); }
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const TSlot& slot : slots_) {
      if (slot.Buffer != nullptr) visit(slot.Buffer.get());
    }
  }
  // The buffers of numbers first to last, through the presence bits when that range has fewer words than
  // the table has slots, else through the slots.
  template <typename Visit>
  void ForEachIn(int64_t first, int64_t last, Visit visit) const {
    if (first > last || size_ == 0) return;
    if ((last - first) / 64 >= static_cast<int64_t>(slots_.size())) {
      ForEach([&](TBuffer* buffer) {
        if (buffer->Number() >= first && buffer->Number() <= last) visit(buffer);
      });
      return;
    }
    for (int64_t word = first / 64; word <= last / 64; ++word) {
      uint64_t bits = present_.Word(static_cast<uint64_t>(word));
      while (bits != 0) {
        const int64_t number = word * 64 + std::countr_zero(bits);
        bits &= bits - 1;
        if (number >= first && number <= last) visit(Find(static_cast<int32_t>(number)));
      }
    }
  }

 private:
  struct TSlot {
    int32_t Number = 0;
    std::unique_ptr<TBuffer> Buffer;  // null: the slot is free
  };
  static constexpr int kGroupBits = 6;             // below log2 of the smallest slot count
  static constexpr size_t kUngroupedSlots = 4096;  // tables of at most this many slots hash each unit
  size_t Home(int32_t number) const;
  // False when the table surely lacks the number; true when a probe must tell.
  bool MayHold(int32_t number) const { return present_.Has(static_cast<uint32_t>(number)); }
  void Rehash(size_t slotCount);

  // A power of two in size, or empty. A cache of a million records probes a table of tens of megabytes
  // at random: on huge pages a probe costs one memory read instead of two.
  std::vector<TSlot, TLargeBlockAllocator<TSlot>> slots_;
  size_t size_ = 0;
  int shift_ = 64;              // 64 - log2 of the slot count
  int groupBits_ = kGroupBits;  // log2 of the units of a group: 0 in a small table
  uint64_t removals_ = 0;
  // A bit per number the table holds: a walk over a table larger than the cache asks for every unit, and
  // among long runs of neighbouring groups a probe for a missing one can pass many slots before a gap.
  // Kept by word for the held numbers only, so that a cache of a growing file stays the size it is.
  TUnitPresence present_;
};

class TBufferedFile : public TEngineFile {
 public:
  // Caches of at most this many buffers keep the recency chain exact on every hit.
  static constexpr int32_t kExactRecencyLimit = 512;
  // Queued buffers an exclusive file's victim search may pass before it writes them.
  static constexpr int32_t kWaitingWriteLimit = 32;
  // Queued buffers an exclusive file writes at once from the old end when eviction needs room: an
  // eighth of the capacity, within these bounds.
  static constexpr int32_t kOldestWriteMin = 64;
  static constexpr int32_t kOldestWriteMax = 1024;
  // Buffers a cache has buckets for when it opens.
  static constexpr int32_t kReservedUnits = 64;

  // A file of a remote session's table caches nothing: it never holds a buffer.
  explicit TBufferedFile(TDataTable& table);
  // Discards the buffers without writing and closes the file: the table writes its changes first.
  ~TBufferedFile() override;

  TDataTable& Table() const { return table_; }
  const std::string& GetTableName() const;
  const std::string& GetDatabaseName() const;

  // ---- Engine file

  // Nothing when already open.
  void Open() override;
  // Discards every buffer without writing, then closes.
  void Close() override;

  // ---- Per-file operations (the data, index and BLOB files)

  virtual std::unique_ptr<TBuffer> NewBuffer() = 0;
  // Raises the file's buffers-corrupt error (8962 data, 8965 index, 8963 BLOB) with the table and
  // database names.
  virtual void RaiseBuffersCorrupt() = 0;
  // Raises 9479 when the file may not grow by one more unit.
  virtual void CheckFull() = 0;
  // Next unit number + 1, header modified.
  virtual void AppendUnit() = 0;
  virtual int32_t GetMaxBuffers() = 0;
  // Buffers kept back from eviction while the table is shared.
  virtual int32_t GetReserve() = 0;
  virtual int32_t GetUnitSize() = 0;
  // At most the unit size: the part of a unit that its buffer holds.
  virtual int32_t GetPayloadSize() = 0;
  // Whether a clean buffer's data is its unit's disk image of `unitSize` bytes, as stored (no cipher, no
  // encoding): a flush may then copy unlisted units from the cache instead of reading them back.
  virtual bool BuffersHoldDiskImages(int64_t /*unitSize*/) { return false; }
  virtual int64_t GetHeaderSize() = 0;
  // Whether a buffer's LoadFromDisk decrypts the bytes it is given in place (else it only reads them).
  virtual bool LoadDecrypts() const;
  virtual int32_t GetUnitCount() = 0;
  virtual int32_t GetChangeCount() = 0;
  virtual int32_t GetProbeDepth() = 0;
  virtual int32_t GetGrowth() = 0;
  // Units the cursor will read next in the direction; the base reads one.
  virtual int32_t GetReadAhead(TDataCursor* cursor, int direction);
  // Whether the units a walk (a fetch with read-ahead and a direction) reads from the disk enter the old
  // part of the recency chain: units that a walk reaches in an order of its own are seldom read again.
  virtual bool WalkEntersOld() const { return false; }
  // While set, every unit a fetch reads from the disk is read ahead of the walk that wants it: it enters
  // the old part, and the walk's fetch of it is its first use, not a second one. A cursor reading records
  // ahead of its steps sets it.
  void SetReadingAhead(bool value) { readingAhead_ = value; }
  // Bytes the read-ahead run of the current miss may cover: about one file-system page, doubled while
  // each miss falls a short way past the run before it in the same direction (no further than that run
  // was long), so that a long walk, or a walk over records of a filter, reads in few calls and a
  // random one in small runs.
  int32_t ReadAheadBytes() const { return aheadBytes_; }
  static constexpr int32_t kReadAheadFirstBytes = 4096;
  static constexpr int32_t kReadAheadMostBytes = 64 * 1024;
  // Capacity := GetMaxBuffers, reserve := GetReserve; called when the file is opened or created.
  virtual void ResetCache();
  virtual void ReadHeader() = 0;
  // Writes the header when forced or modified; true when it wrote.
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkModified() = 0;
  // Cuts the file back to its header, flushes it to the operating system when the session forces
  // buffer flushes, and marks the table written. Descendants reset their counters after it.
  virtual void Empty();
  // Raises at the first inconsistency of the header.
  virtual void Validate() = 0;
  // Writes one line per finding to `log`; true when nothing was found. Fixes what it can unless verify
  // only.
  virtual bool Repair(const TRepairLog& log, bool verifyOnly) = 0;
  // Re-reads the header; true when the change counter moved.
  virtual bool ReloadHeader() = 0;

  // ---- The cache

  // The pinned buffer of unit `number`. False, with no buffer, when the table's files were changed by
  // another process (the caches are then discarded and the caller starts over). Unit count + 1 appends
  // a cleared unit without reading. `mode` goes to `Clear` of a fresh buffer.
  bool Fetch(TDataCursor* cursor, uint8_t mode, int32_t number, bool readAheadAllowed, int direction,
             TBuffer*& buffer);
  // The pinned buffer of unit `number` when the cache holds it, taken as a fetch's hit takes it; null,
  // with nothing read or changed, when the cache lacks it.
  TBuffer* FetchCached(int32_t number);
  // Unit `number` for a walk in unit order. A cached unit comes as its buffer, pinned as by a fetch's
  // hit (the cache's copy is the current one); any other as its disk bytes from `run`, which a read
  // from the unit on fills anew when it holds no current copy. Both null when the file ends before the
  // unit's last byte or the unit lies beyond the units: the caller fetches it. False, as Fetch, when
  // the table's files were changed by another process. A read covers `wanted` units from the unit on
  // when given (a walk that knows how far it goes), else a stretch that grows while the walk goes on.
  // A unit `scouted` found still cached is taken without a lookup.
  bool ScanUnit(TDataCursor* cursor, TScanRun& run, int32_t number, const uint8_t*& bytes, TBuffer*& cached,
                int64_t wanted = 0, const TScoutedUnit* scouted = nullptr);
  // The bytes of an uncached unit that `run` holds a current copy of, without reading; else null.
  const uint8_t* ScanHeld(const TScanRun& run, int32_t number);
  // Places unit `number` in the cache from `run` when the run holds a current copy and the cache none, so
  // that a fetch of a unit a walk read past the cache needs no read of its own. `mode` as for Fetch.
  void PlaceScanned(TScanRun& run, uint8_t mode, int32_t number);
  // Writes `count` whole units from unit `first` on straight to the disk, `bytes` holding them as the
  // disk takes them (encoded and encrypted), for units written whole that no one reads back soon. A clean
  // cached copy of one of them is dropped; a dirty or pinned one is a fault of the caller (Corrupt).
  void WriteUnitsPastCache(int32_t first, int32_t count, const uint8_t* bytes);
  // As PlaceScanned, but only into room the cache has without evicting: the placed buffer, pinned as by
  // a fetch, or null.
  TBuffer* KeepScanned(TScanRun& run, int32_t number);
  // For a unit wanted once (a find's record): when the cache is full and holds no copy of unit `number`,
  // its disk image into `bytes` (unit size bytes), placed nowhere, and `read` set; otherwise nothing is
  // read and the caller fetches. One such miss in kPastAdmitEvery takes a place all the same, so that a
  // unit found again and again comes to stay. False, as Fetch, when the table's files were changed by
  // another process.
  bool ReadPastCache(TDataCursor* cursor, int32_t number, uint8_t* bytes, bool& read);
  static constexpr uint32_t kPastAdmitEvery = 8;
  // For a walk's miss of unit `number`: true when the cache is full and holds no copy, so that the walk
  // reads its run past the cache (ScanUnit) instead of placing it; one such miss in kPastAdmitEvery is
  // placed all the same, as for ReadPastCache: false then, with `admitted` set when given.
  bool WalksPastCache(int32_t number, bool* admitted = nullptr);
  // Places the one unit a walk past the cache admitted (see WalksPastCache) from `run`, into the old part
  // of the chain as a walk's fetch places its units, pinned as by a fetch; null when the run holds no
  // current copy or the cache one already.
  TBuffer* AdmitScanned(TScanRun& run, int32_t number);
  // Unpins (never below 0) and queues a dirty buffer for writing once. A null buffer is ignored.
  void Release(TBuffer* buffer);
  // Writes every queued buffer, one write per run of consecutive units; true when there was any. Units
  // named by WriteAfterHeader stay queued.
  bool FlushAll();
  // Writes the queued buffers of the units named, in that order, before any other; true when there was
  // any. Units not cached, not queued or still pinned are left for a later flush.
  bool FlushUnits(const std::vector<int32_t>& numbers);
  // Holds the write of unit `number` back from the next FlushAll until FlushAfterHeader, which the table
  // calls once the file's header is written: for a change whose header must reach the disk before the
  // unit's new bytes do.
  void WriteAfterHeader(int32_t number) { afterHeader_.push_back(number); }
  // Writes the units held back; true when there was any.
  bool FlushAfterHeader();
  // Frees every buffer without writing. The slab gives its memory back unless `keepMemory` is set (a
  // cache about to fill again, as after another session's change, saves cleared chunks that way).
  void DiscardAll(bool keepMemory = false);
  // Evicts down to GetMaxBuffers, then capacity := max(buffer count, limit).
  void TrimToLimit();
  // Frees the least recently used buffer that is clean, unpinned and unqueued; an exclusive table
  // outside a transaction writes its queued buffers first when there is none.
  bool EvictOne();
  // Header size + unit count x unit size.
  int64_t LogicalSize();
  // File offset of unit `number` (1-based).
  int64_t UnitOffset(int32_t number);

  // A buffer of kind T whose object and data share one slot of this file's slab, so that filling the
  // cache allocates a few chunks instead of two blocks per unit; on the heap when the slab cannot serve.
  template <typename T, typename Owner>
  std::unique_ptr<TBuffer> MakeBuffer(Owner& owner) {
    const int32_t payload = std::max(GetPayloadSize(), 0);
    constexpr size_t object =
        (sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
    void* slot = caching_ ? slab_.Take(object + static_cast<size_t>(payload), static_cast<size_t>(capacity_))
                          : nullptr;
    if (slot == nullptr) return std::make_unique<T>(owner);
    T* made = nullptr;
    try {
      made = ::new (slot) T(owner, TBufferPlace{static_cast<uint8_t*>(slot) + object, payload});
    } catch (...) {
      slab_.Give(slot);
      throw;
    }
    made->slabbed_ = true;
    return std::unique_ptr<TBuffer>(made);
  }
  // The slot of a buffer made by MakeBuffer, back to the slab once the buffer is destroyed.
  void GiveSlot(void* slot) { slab_.Give(slot); }
  const TBufferSlab& Slab() const { return slab_; }

  // ---- Keeping up with the other handles of this process (see TBaseFile's notes)

  // Brings the cache up to what the other handles of this process wrote to the file since it last
  // looked: a cached unit written whole, with its bytes noted, takes those bytes; any other cached unit
  // written to is dropped. False when the notes are no longer all kept or a unit to change is pinned or
  // waits to be written: the caller then discards the cache (which may have changed in part). With
  // `counterNow`, false too unless the counter moves noted meanwhile lead without a gap from the counter
  // the cache was in step with to `counterNow`: else another process wrote the file.
  bool CatchUpWithNotes(std::optional<int32_t> counterNow = std::nullopt);
  // Notes of the file that the cache has not taken in yet (0 when the file keeps none).
  uint64_t NotesBehind() {
    const uint64_t newest = NoteSequence();
    return newest > notesSeen_ ? newest - notesSeen_ : 0;
  }
  // The file's size: as a successful catch-up left it known (once), else asked of the system. A header
  // read counts units on the disk from it.
  int64_t DiskSize();
  // The file's change counter on the disk as the cache stands in step with it; the table sets it once
  // the cache matches the disk. Forgotten when the cache is discarded.
  void MarkInStep(int32_t changeCount) {
    inStep_ = true;
    inStepCount_ = changeCount;
  }

  // Never evict (the table's index file of a result set).
  bool KeepAll() const { return keepAll_; }
  void SetKeepAll(bool value) { keepAll_ = value; }

  // ---- State, for the table and for tests

  bool Caching() const { return caching_; }
  int32_t CachedCount() const { return static_cast<int32_t>(cached_.Size()); }
  int32_t Capacity() const { return capacity_; }
  int32_t Reserve() const { return reserve_; }
  int32_t QueuedCount() const { return static_cast<int32_t>(writeList_.size()); }
  // The cached buffer of a unit, without touching its recency; null when not cached.
  TBuffer* FindCached(int32_t number) const;
  // Hints for a walk that will fetch units in an order memory cannot guess (an index order): the table
  // slot of a unit wanted later, and the buffer and data of one wanted soon (its slot should be at hand
  // by then). Neither changes the cache's contents, pins or order.
  void PrefetchSlot(int32_t number) const { cached_.PrefetchHome(number); }
  void PrefetchUnit(int32_t number) const { Scout(number); }
  // As PrefetchUnit, keeping what it found for ScanUnit.
  TScoutedUnit Scout(int32_t number) const;
  // Unit numbers from the least to the most recently used (by the chain: see Touch).
  std::vector<int32_t> RecencyOrder() const;
  // Moves whenever a cached unit may have changed: a dirty release, a unit placed, loaded, reused or
  // dropped. Unique in the process: an equal stamp means the same file with the same cache contents.
  uint64_t ChangeStamp() const { return changeStamp_; }
  // Moves whenever what the cache shows of the file may have changed: a write of this table, another
  // handle's writes taken in, a cut, a dropped cache, or a unit read from the disk while the cache may
  // lag behind it (the table's ReadsInStep). A clean unit placed or evicted in step leaves it, since the
  // disk then holds what the cache showed. Unique in the process as ChangeStamp is: an equal stamp means
  // the same file showing the same contents.
  uint64_t ContentStamp() const { return contentStamp_; }
  // The read run in progress: its bytes (0 outside a read) and its file offset.
  int64_t ReadRunLength() const { return readRunLength_; }
  int64_t ReadRunStart() const { return readRunStart_; }

 protected:
  // The buffer limit of a kind: size limit div (payload size + overhead), or the count limit for a
  // payload of 0; at most the count limit, at least 1.
  int32_t ComputeMaxBuffers(int32_t sizeLimit, int32_t countLimit, int32_t overhead);

 private:
  // RaiseBuffersCorrupt, which must not return.
  [[noreturn]] void Corrupt();
  // Out of the cached table (the buffer must be there) and out of the chain; the caller takes ownership.
  std::unique_ptr<TBuffer> TakeOut(TBuffer* buffer);
  // Into the cached table and at the newest end of the chain, or at the head of its old part with
  // `old`. A buffer that replaces one just taken out needs no room, so that placing it cannot fail.
  TBuffer* PutIn(std::unique_ptr<TBuffer> buffer, bool old = false);
  void Unlink(TBuffer* buffer);
  // Into the chain between two neighbours (null below: at the oldest end; null above: the newest).
  void LinkBetween(TBuffer* buffer, TBuffer* below, TBuffer* above, bool old);
  void LinkNewest(TBuffer* buffer);
  void LinkOld(TBuffer* buffer);
  // Moves the border between the chain's young and old parts until the old part holds about its share
  // of the chain.
  void Rebalance();
  void MoveToNewest(TBuffer* buffer);
  // A hit: a small cache moves the buffer to the newest end. A large one only marks it, since relinking
  // touches two more buffers that lie anywhere in memory; eviction then gives a marked buffer a second
  // turn at the newest end instead of taking it.
  void Touch(TBuffer* buffer);
  // The least recently used buffer that is neither dirty, pinned nor queued; a marked one found on the
  // way is unmarked and moved to the newest end. `waiting` (when given) counts the queued buffers passed.
  TBuffer* OldestFree(int32_t* waiting = nullptr);
  // A buffer for a unit, cleared with the mode and numbered, outside the cached table: a reused victim,
  // or a new one (the capacity growing when there is no victim). `loading`: the caller loads the unit's
  // disk image into it next (ClearForLoad).
  std::unique_ptr<TBuffer> Acquire(uint8_t mode, int32_t number, bool loading = false);
  TBuffer* FindVictim();
  // Asks the processor for the lines of a buffer's slab slot (its object and data), by address alone.
  void PrefetchLines(const TBuffer* buffer) const;
  void PrefetchNextVictims(const TBuffer* victim) const;
  // Reads `count` units for unit `number` in one read and places them (in the old part with `old`); the
  // buffer of `number` or null.
  TBuffer* ReadRun(uint8_t mode, int32_t number, int32_t count, int direction, bool old = false);
  // Places unit `number` from its disk bytes, into `fresh` when given (a buffer Acquire made for it).
  // `inStep`: the bytes were read while the cache was in step with the disk (ReadsInStep).
  void PlaceUnit(uint8_t mode, int32_t number, uint8_t* bytes, TBuffer*& placed, bool ahead, bool inStep,
                 bool enterOld = false, std::unique_ptr<TBuffer> fresh = nullptr);
  // Whether the disk holds what the cache shows, this table's own unwritten changes aside: a unit read
  // now shows nothing new. A read that is not in step moves the content stamp.
  bool ReadsInStep() const;
  void ContentChanged();
  // Writes the listed buffers from `done` on (sorted by number), one write per run of consecutive
  // units; `done` counts what reached the file, also when a write fails.
  void WriteRuns(const std::vector<TBuffer*>& list, size_t& done);
  // The disk images of the units of [first, first + span) that list[from, from + length) does not name,
  // into `out` at their places, from the cache; false when one of them only the disk holds for sure.
  bool CopyGapsFromCache(const std::vector<TBuffer*>& list, size_t from, size_t length, int64_t first,
                         int64_t span, uint8_t* out);
  // Whether a copy of `gapUnits` unlisted units from the cache is likely to find them all.
  bool GapsLikelyCached(int64_t gapUnits);
  // Runs `write`, which puts the listed units [from, from + count) on the disk (a pinned one among them is
  // damage); when it fails they stay dirty and queued. A template: the write's captures would not fit a
  // std::function without the heap.
  template <typename TWrite>
  void WriteListed(const std::vector<TBuffer*>& list, size_t from, size_t count, TWrite&& write);
  // A unit written while a read run is in progress: the run's copy of it is brought up to date.
  void KeepReadRunCurrent(TBuffer* buffer, int64_t offset, const uint8_t* bytes);
  // Writes the oldest queued, unpinned and unmarked buffers; marked ones get a second turn. False when
  // there was none.
  bool WriteOldest();
  // Writes `writeRun_` in its order (see WriteRuns); the written buffers leave the queue.
  void WriteQueued();
  bool HeldBack(const TBuffer* buffer) const;
  void ReleaseScratch(void*& block, int64_t& size);
  // The run's bytes of the unit while the run is current, whether or not the cache holds the unit.
  const uint8_t* RunCopy(const TScanRun& run, int32_t number) const;
  // One note of another handle (see CatchUpWithNotes); false when a unit to change cannot be.
  bool ApplyNote(const TWriteNote& note);

  TDataTable& table_;
  bool caching_;
  void* readBuffer_ = nullptr;  // scratch of one read run, released after it unless small
  int64_t readBufferSize_ = 0;
  int64_t readRunLength_ = 0;
  int64_t readRunStart_ = 0;
  int32_t aheadBytes_ = kReadAheadFirstBytes;
  int32_t aheadNext_ = 0;   // the unit just past the last read-ahead run in its direction
  int32_t aheadCount_ = 0;  // units of that run
  int aheadDirection_ = 0;
  int32_t skipLoadsSet_ = 0;     // skip-load flags set while the current run was read
  uint32_t pastMisses_ = 0;      // misses of ReadPastCache, for its admissions
  bool readingAhead_ = false;    // see SetReadingAhead
  void* writeBuffer_ = nullptr;  // scratch of one write run, released after the flush unless small
  int64_t writeBufferSize_ = 0;
  TBuffer* newest_ = nullptr;
  TBuffer* oldest_ = nullptr;
  // The chain's old part runs from `oldHead_` (its newest buffer) to `oldest_`. Buffers that enter old
  // are evicted from there unless used again on the way; the young part above is left alone meanwhile,
  // so that a sweep over more units than the cache holds cannot push out everything that is in use.
  TBuffer* oldHead_ = nullptr;
  int32_t oldCount_ = 0;
  int32_t linkedCount_ = 0;
  bool oldInUse_ = false;  // a buffer entered old since the cache was last emptied
  TBufferSlab slab_;       // before the cached table: its buffers go back to it as they are freed
  TCachedUnits cached_;    // by number; owns every buffer
  int32_t capacity_ = 0;   // the buffer limit, grown when nothing can be reused
  std::vector<TBuffer*> writeList_;
  std::vector<TBuffer*> writeRun_;    // the queued buffers of one sorted write, kept for its capacity
  std::vector<int32_t> afterHeader_;  // units whose writes wait for the header's (see WriteAfterHeader)
  int32_t reserve_ = 0;
  bool keepAll_ = false;
  uint64_t changeStamp_ = 0;
  uint64_t contentStamp_ = 0;
  // Moves whenever the disk may no longer hold what a scan run read: a write, a cut, a dropped cache.
  uint64_t scanEpoch_ = 0;
  uint64_t notesSeen_ = 0;  // the newest note of the file that the cache has taken in
  int64_t knownSize_ = 0;   // the size last asked of the system, grown by the notes taken in since
  bool sizeTold_ = false;   // a catch-up made knownSize_ exact, for the next DiskSize
  bool inStep_ = false;     // see MarkInStep
  int32_t inStepCount_ = 0;
  std::vector<uint8_t> noteScratch_;  // a noted unit's bytes, which loading decrypts in place
  std::vector<int32_t> notedUnits_;   // the units one catch-up has loaded from notes
  std::vector<TBuffer*> notedHits_;   // the cached units of one note
};

}  // namespace vaskor
