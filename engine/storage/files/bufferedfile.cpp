// The buffer cache of a table file (see bufferedfile.h).
// Invariant: every buffer is in the cached table and in the recency chain at once, or in neither;
// the write list only ever names cached buffers (a listed buffer is never reused or freed alone).
#include "engine/storage/files/bufferedfile.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/basefile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/os/os.h"

namespace vaskor {

namespace {

// Runs a clean-up when the scope ends, also by an exception.
template <typename F>
class TScopeExit {
 public:
  explicit TScopeExit(F action) : action_(std::move(action)) {}
  ~TScopeExit() { action_(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  F action_;
};

// Change stamps are drawn from one counter for every file of the process, so that a stamp names one
// state of one file and is never met again, by that file or by another one. Each thread takes a block of
// stamps at a time: a dirty release then costs no locked instruction.
uint64_t NextStamp() {
  constexpr uint64_t kBlock = 1024;
  static std::atomic<uint64_t> counter{0};
  thread_local uint64_t next = 0;
  thread_local uint64_t end = 0;
  if (next == end) {
    next = counter.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    end = next + kBlock;
  }
  return next++;
}

// Bytes of read and write scratch kept between runs.
constexpr int64_t kKeptScratch = 64 * 1024;
static_assert(TBufferedFile::kReadAheadMostBytes <= kKeptScratch, "the longest read-ahead keeps its scratch");
// A flush of this many units or more also bridges short gaps between them: a write per scattered unit
// costs more than carrying the gap's bytes, read back from the disk, within one longer write. Not so for
// units of a page or more: the bridge reads the whole span back, and index pages written from the old
// end of a full cache read more bytes that way than their misses did (4 GB against 2.8 GB over 1,000,000
// appends of random names), for about 3% more processor time than a write per run.
constexpr size_t kBridgingListSize = 64;
constexpr int64_t kMaxBridgedGap = 16 * 1024;
constexpr int64_t kMaxBridgedUnit = 1024;

// Units of one transfer: its bytes must fit the 32-bit count of a read or write.
int64_t MaxUnitsPerTransfer(int64_t unitSize) {
  return std::max<int64_t>(INT32_MAX / unitSize, 1);
}

// Bytes of one write at most. The operating system may keep the file's cache in blocks as large as the
// writes that filled it, and a later write of one unit into such a block costs several times a small
// one; units are rewritten one at a time (index pages above all), so no write builds large blocks.
constexpr int64_t kWriteTransferBytes = 64 * 1024;
// Bytes of a read back for bridged runs: several runs' worth, read once.
constexpr int64_t kReadBackBytes = 256 * 1024;

// Bytes of a scan run's first read, and at most: a walk that goes on doubles its reads up to the larger,
// so that a short walk reads little and a long one reads in few calls.
constexpr int64_t kScanFirstBytes = 32 * 1024;
constexpr int64_t kScanMostBytes = 256 * 1024;

}  // namespace

TBufferedFile::TBufferedFile(TDataTable& table)
    : TEngineFile(table.Session().DataEngine()),
      table_(table),
      caching_(!table.IsRemote()),
      changeStamp_(NextStamp()),
      contentStamp_(NextStamp()),
      scanEpoch_(NextStamp()) {}

TBufferedFile::~TBufferedFile() {
  try {
    DiscardAll();
    TEngineFile::Close();
  } catch (...) {
    // A destructor must not throw; the registry entry goes with the engine at the latest.
  }
  ReleaseScratch(readBuffer_, readBufferSize_);
  ReleaseScratch(writeBuffer_, writeBufferSize_);
}

const std::string& TBufferedFile::GetTableName() const {
  return table_.TableName();
}

const std::string& TBufferedFile::GetDatabaseName() const {
  return table_.DatabaseName();
}

void TBufferedFile::Open() {
  if (IsOpen()) return;
  TEngineFile::Open();
}

void TBufferedFile::Close() {
  DiscardAll();
  TEngineFile::Close();
}

int32_t TBufferedFile::GetReadAhead(TDataCursor* /*cursor*/, int /*direction*/) {
  return 1;
}

void TBufferedFile::ResetCache() {
  if (!caching_) return;
  capacity_ = GetMaxBuffers();
  reserve_ = GetReserve();
  // Room up front for a usual cache, so that filling it does not reallocate; a huge configured limit
  // is reached by ordinary growth instead of one enormous reservation.
  const size_t room = static_cast<size_t>(std::clamp(capacity_, 0, 1024));
  writeList_.reserve(room);
  // Buckets for a small cache up front; a cache that fills further doubles them as it goes, so that a
  // table of a few records does not clear and scan buckets for the whole limit at every open and close.
  cached_.Reserve(static_cast<size_t>(std::clamp(capacity_, 0, kReservedUnits)));
}

void TBufferedFile::Empty() {
  {
    TEngineFileLock lock(*this);
    Seek(soBeginning, GetHeaderSize());
    scanEpoch_ = NextStamp();
    ContentChanged();
    Truncate();
  }
  if (table_.Session().ForceBufferFlush()) FlushFile();
  table_.SetWritten(true);
}

int32_t TBufferedFile::ComputeMaxBuffers(int32_t sizeLimit, int32_t countLimit, int32_t overhead) {
  const int64_t payload = GetPayloadSize();
  int64_t count = countLimit;
  if (payload > 0 && payload + overhead > 0) count = static_cast<int64_t>(sizeLimit) / (payload + overhead);
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(count, countLimit), 1));
}

int64_t TBufferedFile::LogicalSize() {
  return GetHeaderSize() + static_cast<int64_t>(GetUnitCount()) * GetUnitSize();
}

int64_t TBufferedFile::UnitOffset(int32_t number) {
  return GetHeaderSize() + (static_cast<int64_t>(number) - 1) * GetUnitSize();
}

bool TBufferedFile::ReadsInStep() const {
  return table_.ReadsInStep();
}

void TBufferedFile::ContentChanged() {
  contentStamp_ = NextStamp();
}

void TBufferedFile::Corrupt() {
  RaiseBuffersCorrupt();
  // Only reached when a descendant's raise returned.
  DataEngine().RaiseError(VASKOR_FILECORRUPT, {.Database = GetDatabaseName(), .Table = GetTableName()});
}

// ---- Cached units

size_t TCachedUnits::Home(int32_t number) const {
  // Fibonacci hashing spreads the groups apart; within its group a unit's home is its low bits.
  const uint32_t unit = static_cast<uint32_t>(number);
  const uint64_t group = static_cast<uint64_t>(unit >> groupBits_) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(group >> (shift_ + groupBits_)) << groupBits_ |
         (unit & ((1u << groupBits_) - 1));
}

TBuffer* TCachedUnits::Find(int32_t number) const {
  if (size_ == 0 || !MayHold(number)) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t at = Home(number);; at = (at + 1) & mask) {
    const TSlot& slot = slots_[at];
    if (slot.Buffer == nullptr) return nullptr;
    if (slot.Number == number) return slot.Buffer.get();
  }
}

void TCachedUnits::Rehash(size_t slotCount) {
  std::vector<TSlot, TLargeBlockAllocator<TSlot>> former(slotCount);
  former.swap(slots_);
  shift_ = 64 - std::countr_zero(slotCount);
  // A small table lies in the processor's cache whatever the order of its slots, and there whole groups
  // would only crowd each other: every eviction of a group's oldest unit walks the rest of its group.
  groupBits_ = slotCount > kUngroupedSlots ? kGroupBits : 0;
  const size_t mask = slotCount - 1;
  for (TSlot& slot : former) {
    if (slot.Buffer == nullptr) continue;
    size_t at = Home(slot.Number);
    while (slots_[at].Buffer != nullptr) at = (at + 1) & mask;
    slots_[at] = std::move(slot);
  }
}

void TCachedUnits::Reserve(size_t count) {
  // At least two groups, so that the hash keeps a bit to spread them.
  size_t slotCount = size_t{2} << kGroupBits;
  while (3 * slotCount < 4 * count) slotCount *= 2;
  if (slotCount > slots_.size()) Rehash(slotCount);
}

int32_t TCachedUnits::LastAbsent(int32_t first, int32_t last) const {
  if (first < 0) return last;
  for (int64_t n = last; n >= first;) {
    const auto unit = static_cast<uint32_t>(n);
    const uint32_t base = unit - unit % 64;
    // The word's bits at and below n, and none below first.
    uint64_t absent = ~present_.Word(unit / 64) & (~uint64_t{0} >> (63 - unit % 64));
    if (base < static_cast<uint32_t>(first)) absent &= ~uint64_t{0} << (static_cast<uint32_t>(first) - base);
    if (absent != 0) return static_cast<int32_t>(base + 63 - static_cast<uint32_t>(std::countl_zero(absent)));
    n = int64_t{base} - 1;
  }
  return first - 1;
}

void TCachedUnits::Insert(std::unique_ptr<TBuffer> buffer) {
  const auto unit = static_cast<uint32_t>(buffer->Number());
  if (4 * (size_ + 1) > 3 * slots_.size()) Reserve(size_ + 1 > 8 ? 2 * (size_ + 1) : 8);
  // Last of what may throw: a bit is never set for a buffer that is not placed.
  present_.Add(unit);
  const size_t mask = slots_.size() - 1;
  size_t at = Home(buffer->Number());
  while (slots_[at].Buffer != nullptr) at = (at + 1) & mask;
  slots_[at].Number = buffer->Number();
  slots_[at].Buffer = std::move(buffer);
  ++size_;
}

std::unique_ptr<TBuffer> TCachedUnits::Extract(int32_t number) {
  if (size_ == 0 || !MayHold(number)) return nullptr;
  const size_t mask = slots_.size() - 1;
  size_t hole = Home(number);
  while (slots_[hole].Buffer != nullptr && slots_[hole].Number != number) hole = (hole + 1) & mask;
  if (slots_[hole].Buffer == nullptr) return nullptr;
  std::unique_ptr<TBuffer> taken = std::move(slots_[hole].Buffer);
  --size_;
  ++removals_;
  present_.Remove(static_cast<uint32_t>(number));
  // Backward shift: every later slot of the cluster whose home is not between the hole and itself
  // moves into the hole, so that no probe meets a gap before its unit.
  for (size_t next = (hole + 1) & mask; slots_[next].Buffer != nullptr; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].Number);
    const bool between = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (between) continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  return taken;
}

void TCachedUnits::Clear() {
  if (size_ == 0) return;
  for (TSlot& slot : slots_) slot.Buffer.reset();
  size_ = 0;
  ++removals_;
  present_.Clear();
}

TBuffer* TBufferedFile::FindCached(int32_t number) const {
  return cached_.Find(number);
}

TScoutedUnit TBufferedFile::Scout(int32_t number) const {
  TBuffer* buffer = cached_.Find(number);
  const TScoutedUnit found{number, buffer, cached_.Removals()};
  if (buffer == nullptr) return found;
  // The lines of a slab slot (object, then data) are asked for by address alone: reading the object's
  // data pointer here would wait for the very line being asked for.
  if (slab_.SlotSize() == 0) {
    __builtin_prefetch(buffer);
    __builtin_prefetch(buffer->Data());
    return found;
  }
  PrefetchLines(buffer);
  return found;
}

// ---- Recency chain

std::vector<int32_t> TBufferedFile::RecencyOrder() const {
  std::vector<int32_t> numbers;
  for (const TBuffer* b = oldest_; b != nullptr; b = b->newer_) numbers.push_back(b->number_);
  return numbers;
}

void TBufferedFile::Unlink(TBuffer* buffer) {
  if (buffer->old_) {
    if (buffer == oldHead_) oldHead_ = buffer->older_;
    --oldCount_;
    buffer->old_ = false;
  }
  --linkedCount_;
  if (buffer->older_ != nullptr) {
    buffer->older_->newer_ = buffer->newer_;
  } else {
    oldest_ = buffer->newer_;
  }
  if (buffer->newer_ != nullptr) {
    buffer->newer_->older_ = buffer->older_;
  } else {
    newest_ = buffer->older_;
  }
  buffer->older_ = nullptr;
  buffer->newer_ = nullptr;
}

void TBufferedFile::LinkBetween(TBuffer* buffer, TBuffer* below, TBuffer* above, bool old) {
  buffer->used_ = false;
  buffer->ahead_ = false;
  buffer->old_ = old;
  buffer->older_ = below;
  buffer->newer_ = above;
  if (below != nullptr) {
    below->newer_ = buffer;
  } else {
    oldest_ = buffer;
  }
  if (above != nullptr) {
    above->older_ = buffer;
  } else {
    newest_ = buffer;
  }
  ++linkedCount_;
}

void TBufferedFile::LinkNewest(TBuffer* buffer) {
  LinkBetween(buffer, newest_, nullptr, false);
  Rebalance();
}

void TBufferedFile::LinkOld(TBuffer* buffer) {
  // Just above the old part's head, or at the oldest end while the old part is empty.
  LinkBetween(buffer, oldHead_, oldHead_ != nullptr ? oldHead_->newer_ : oldest_, true);
  oldHead_ = buffer;
  ++oldCount_;
  oldInUse_ = true;
  Rebalance();
}

void TBufferedFile::Rebalance() {
  // Until a buffer enters old the border is not kept: a hit's relinking then touches no third buffer.
  if (!oldInUse_) return;
  // A quarter old: a smaller old part keeps more of what is in use through a long sweep, a larger one
  // lets a new working set take over sooner (random finds after a load of another index); at 1,000,000
  // appends of random names a quarter read a third fewer pages than plain recency, and the finds after
  // them about 6% more. The old part may exceed its share by an eighth of it before its head turns
  // young, so that a buffer entering old while the victim came from the young part does not turn young
  // at once.
  const int32_t share = linkedCount_ / 4;
  while (oldCount_ < share) {
    TBuffer* next = oldHead_ != nullptr ? oldHead_->newer_ : oldest_;
    if (next == nullptr) break;
    next->old_ = true;
    oldHead_ = next;
    ++oldCount_;
  }
  while (oldCount_ > share + share / 8 && oldHead_ != nullptr) {
    oldHead_->old_ = false;
    oldHead_ = oldHead_->older_;
    --oldCount_;
  }
}

void TBufferedFile::MoveToNewest(TBuffer* buffer) {
  if (buffer == newest_) {
    buffer->used_ = false;
    return;
  }
  Unlink(buffer);
  LinkNewest(buffer);
}

void TBufferedFile::Touch(TBuffer* buffer) {
  if (capacity_ <= kExactRecencyLimit) {
    MoveToNewest(buffer);
  } else if (buffer->ahead_) {
    // A walk that reads each unit once (a scan, an export) leaves its units unmarked, so that the
    // victim search finds the oldest of them at once instead of giving every one a second turn.
    buffer->ahead_ = false;
  } else {
    buffer->used_ = true;
  }
}

std::unique_ptr<TBuffer> TBufferedFile::TakeOut(TBuffer* buffer) {
  changeStamp_ = NextStamp();
  std::unique_ptr<TBuffer> owned = cached_.Extract(buffer->number_);
  if (owned == nullptr) Corrupt();
  if (owned.get() != buffer) {
    cached_.Insert(std::move(owned));
    Corrupt();
  }
  Unlink(buffer);
  return owned;
}

TBuffer* TBufferedFile::PutIn(std::unique_ptr<TBuffer> buffer, bool old) {
  changeStamp_ = NextStamp();
  TBuffer* raw = buffer.get();
  cached_.Insert(std::move(buffer));
  if (old) {
    LinkOld(raw);
  } else {
    LinkNewest(raw);
  }
  return raw;
}

TBuffer* TBufferedFile::OldestFree(int32_t* waiting) {
  // One pass at most: the first buffer moved behind the others ends it. The first free buffer given a
  // second turn is then the oldest unmarked free buffer (every free buffer met before it was marked and
  // went behind it).
  // Inside a transaction a changed buffer cannot leave before the commit: it goes behind the others as
  // well, or every eviction of a long walk would pass all of them again.
  const bool holding = table_.InTransaction();
  TBuffer* firstMoved = nullptr;
  TBuffer* firstFree = nullptr;
  for (TBuffer* b = oldest_; b != nullptr && b != firstMoved;) {
    TBuffer* next = b->newer_;
    if (!b->dirty_ && b->pinCount_ == 0 && !b->queued_ && !b->listed_) {
      if (!b->used_) return b;
      MoveToNewest(b);
      if (firstMoved == nullptr) firstMoved = b;
      if (firstFree == nullptr) firstFree = b;
    } else if (holding && b->dirty_ && b->pinCount_ == 0) {
      MoveToNewest(b);
      if (firstMoved == nullptr) firstMoved = b;
    } else if (waiting != nullptr && b->queued_ && b->pinCount_ == 0) {
      ++*waiting;
    }
    b = next;
  }
  return firstFree;
}

// ---- Acquiring and evicting

TBuffer* TBufferedFile::FindVictim() {
  if (keepAll_) return nullptr;
  if (table_.Exclusive()) {
    int32_t waiting = 0;
    TBuffer* victim = OldestFree(&waiting);
    // Inside a transaction nothing reaches the disk before the commit, so a rollback finds the file as
    // it was: the cache grows instead.
    if (table_.InTransaction()) return victim;
    // Only the oldest queued buffers are written, not the whole queue: a buffer still being changed
    // would be written again at every full cache.
    if (victim == nullptr) return WriteOldest() || FlushAll() ? OldestFree() : nullptr;
    // Queued buffers left at the old end (the last writes before a long read) would cost every later
    // eviction a walk past them: they are written once.
    if (waiting > kWaitingWriteLimit) WriteOldest();
    return victim;
  }
  // Shared: never write from eviction; keep the queued buffers and a reserve cached.
  if (CachedCount() > QueuedCount() + reserve_) return OldestFree();
  return nullptr;
}

void TBufferedFile::PrefetchLines(const TBuffer* buffer) const {
  const auto* at = reinterpret_cast<const char*>(buffer);
  const size_t slot = std::min<size_t>(slab_.SlotSize(), 256);
  __builtin_prefetch(at);
  for (size_t offset = 64; offset < slot; offset += 64) __builtin_prefetch(at + offset);
}

void TBufferedFile::PrefetchNextVictims(const TBuffer* victim) const {
  // A walk that fills the cache evicts the oldest buffers one after another, each long out of the
  // processor's caches: the next one's table slot and the one after it are asked for now.
  const TBuffer* next = victim->newer_;
  if (next == nullptr) return;
  cached_.PrefetchHome(next->number_);
  if (next->newer_ != nullptr) PrefetchLines(next->newer_);
}

std::unique_ptr<TBuffer> TBufferedFile::Acquire(uint8_t mode, int32_t number, bool loading) {
  if (CachedCount() >= capacity_) {
    if (TBuffer* victim = FindVictim()) {
      PrefetchNextVictims(victim);
      std::unique_ptr<TBuffer> reused = TakeOut(victim);
      loading ? reused->ClearForLoad(mode) : reused->Clear(mode);
      reused->SetNumber(number);
      return reused;
    }
    const int64_t grown = static_cast<int64_t>(capacity_) + std::max(GetGrowth(), 1);
    capacity_ = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
  }
  std::unique_ptr<TBuffer> fresh = NewBuffer();
  if (fresh == nullptr) Corrupt();
  loading ? fresh->ClearForLoad(mode) : fresh->Clear(mode);
  fresh->SetNumber(number);
  return fresh;
}

bool TBufferedFile::EvictOne() {
  if (!caching_ || keepAll_) return false;
  TBuffer* victim = OldestFree();
  if (victim == nullptr && table_.Exclusive() && !table_.InTransaction() && FlushAll()) victim = OldestFree();
  if (victim == nullptr) return false;
  TakeOut(victim);
  return true;
}

void TBufferedFile::TrimToLimit() {
  if (!caching_) return;
  const int32_t limit = GetMaxBuffers();
  while (CachedCount() > limit && EvictOne()) {
  }
  capacity_ = std::max(CachedCount(), limit);
}

void TBufferedFile::DiscardAll(bool keepMemory) {
  changeStamp_ = NextStamp();
  ContentChanged();
  scanEpoch_ = NextStamp();
  notesSeen_ = NoteSequence();
  inStep_ = false;
  sizeTold_ = false;
  writeList_.clear();
  // A few buffers in a large table (a canned result emptied at each run) go one by one along the
  // recency chain, which holds exactly the cached ones: a walk over every slot costs more than they do.
  if (cached_.Size() * 16 < cached_.SlotCount()) {
    for (TBuffer* buffer = oldest_; buffer != nullptr;) {
      TBuffer* next = buffer->newer_;
      cached_.Extract(buffer->number_);
      buffer = next;
    }
  }
  newest_ = nullptr;
  oldest_ = nullptr;
  oldHead_ = nullptr;
  oldCount_ = 0;
  linkedCount_ = 0;
  oldInUse_ = false;
  cached_.Clear();
  if (!keepMemory) slab_.ReleaseIfIdle();
}

// ---- Keeping up with the other handles of this process

bool TBufferedFile::CatchUpWithNotes(std::optional<int32_t> counterNow) {
  if (!caching_) return false;
  if (counterNow && !inStep_) return false;
  const int32_t own = Handle();
  uint64_t newest = notesSeen_;
  bool applied = true;
  // The counter chain is followed back from the newest move: each move must end where the next one
  // began. A broken chain fails the catch-up after its notes were applied, which costs nothing more than
  // a second pass would: the caller drops the caches either way.
  bool unbroken = true;
  int32_t chainAt = counterNow.value_or(0);
  // Before any unit takes a noted change: a catch-up cut short by a failure has moved it too.
  ContentChanged();
  // Newest first: a unit that many writers wrote in turn (a tree's upper pages) is loaded once.
  notedUnits_.clear();
  int64_t size = knownSize_;
  const bool kept = VisitNotesSince(notesSeen_, true, [&](const TWriteNote& note) {
    newest = std::max(newest, note.Sequence);
    size = std::max(size, note.Offset + note.Length);
    if (note.Length == 0) {
      unbroken = unbroken && note.CountAfter == chainAt;
      chainAt = note.CountBefore;
    } else if (applied && unbroken && note.Handle != own) {
      applied = ApplyNote(note);
    }
  });
  changeStamp_ = NextStamp();
  scanEpoch_ = NextStamp();
  if (!kept || !applied) return false;
  if (counterNow && !(unbroken && chainAt == inStepCount_)) return false;
  notesSeen_ = newest;
  // Nothing but noted writes changed the file since the size was last asked: no file is cut without
  // dropping the notes.
  knownSize_ = size;
  sizeTold_ = true;
  return true;
}

bool TBufferedFile::LoadDecrypts() const {
  return table_.Encrypted();
}

int64_t TBufferedFile::DiskSize() {
  if (!std::exchange(sizeTold_, false)) knownSize_ = GetSize();
  return knownSize_;
}

bool TBufferedFile::ApplyNote(const TWriteNote& note) {
  const int64_t headerSize = GetHeaderSize();
  const int64_t unitSize = GetUnitSize();
  if (unitSize < 1) return false;
  const int64_t end = note.Offset + note.Length;
  if (end <= headerSize) return true;
  const int64_t first = std::max<int64_t>(note.Offset - headerSize, 0) / unitSize + 1;
  const int64_t last = std::min<int64_t>((end - headerSize - 1) / unitSize + 1, INT32_MAX);
  const auto apply = [&](TBuffer* cached) {
    // Loaded already from a newer note, which wrote the whole unit.
    if (std::find(notedUnits_.begin(), notedUnits_.end(), cached->number_) != notedUnits_.end()) return true;
    if (cached->pinCount_ > 0 || cached->dirty_ || cached->queued_ || cached->listed_) return false;
    const int64_t at = UnitOffset(cached->number_);
    if (!note.Bytes.empty() && at >= note.Offset && at + unitSize <= end) {
      const uint8_t* from = note.Bytes.data() + (at - note.Offset);
      if (LoadDecrypts()) {
        noteScratch_.assign(from, from + unitSize);
        cached->LoadFromDisk(noteScratch_.data());
      } else {
        // Only a cipher writes into the bytes it loads: a unit without one loads straight from the
        // note, which other sessions may be reading at the same time.
        cached->LoadFromDisk(const_cast<uint8_t*>(from));
      }
      notedUnits_.push_back(cached->number_);
    } else {
      TakeOut(cached);
    }
    return true;
  };
  if (first == last) {
    TBuffer* cached = FindCached(static_cast<int32_t>(first));
    return cached == nullptr || apply(cached);
  }
  // A write of several units: its cached units are found through the cache's bits, a word for 64 units,
  // not by a probe each (a BLOB written past the cache spans a hundred units that a session seldom
  // holds). Gathered first, since applying a note may take a unit out.
  notedHits_.clear();
  cached_.ForEachIn(first, last, [&](TBuffer* b) { notedHits_.push_back(b); });
  return std::all_of(notedHits_.begin(), notedHits_.end(), apply);
}

// ---- Fetch and release

bool TBufferedFile::Fetch(TDataCursor* cursor, uint8_t mode, int32_t number, bool readAheadAllowed,
                          int direction, TBuffer*& buffer) {
  buffer = nullptr;
  if (!caching_ || number <= 0) Corrupt();

  if (number == static_cast<int64_t>(GetUnitCount()) + 1) {
    CheckFull();
    // A cached buffer of a unit that does not exist yet is stale: the files were cut behind the cache.
    if (FindCached(number) != nullptr) Corrupt();
    TBuffer* fresh = PutIn(Acquire(mode, number));
    fresh->Pin();
    AppendUnit();
    ContentChanged();
    buffer = fresh;
    return true;
  }

  if ((buffer = FetchCached(number)) != nullptr) return true;

  if (!table_.Session().StrictChangeDetection() && table_.CheckTableChanged(cursor)) return false;

  const int64_t unitSize = GetUnitSize();
  if (unitSize < 1) Corrupt();
  int64_t count = 1;
  if (readAheadAllowed && direction != kDirectionNone) {
    const int64_t unitCount = GetUnitCount();
    // Only a damaged reference names a unit beyond the end; a run for it would be meaningless.
    if (number > unitCount) Corrupt();
    // A forward run covers N..N+C-1, a backward one N-C+1..N: each stays within units 1..count.
    const int64_t room = direction == kDirectionForward ? unitCount - number + 1 : number;
    const int64_t past =
        direction == kDirectionForward ? number - int64_t{aheadNext_} : aheadNext_ - int64_t{number};
    const bool goingOn = direction == aheadDirection_ && past >= 0 && past < aheadCount_;
    aheadBytes_ = goingOn ? std::min(aheadBytes_ * 2, kReadAheadMostBytes) : kReadAheadFirstBytes;
    count = std::min<int64_t>(GetReadAhead(cursor, direction), room);
    count = std::clamp<int64_t>(count, 1, MaxUnitsPerTransfer(unitSize));
    aheadDirection_ = direction;
    aheadCount_ = static_cast<int32_t>(count);
    aheadNext_ = static_cast<int32_t>(direction == kDirectionForward ? number + count : number - count);
  }
  // A walk reads each unit once in an order of the cursor's (an index order lies anywhere in a data
  // file): its units enter the old part, so that a walk over more units than the cache holds passes
  // through a quarter of it instead of pushing out, one by one, the units it has yet to reach.
  const bool walking = readingAhead_ || (readAheadAllowed && direction != kDirectionNone && WalkEntersOld());
  TBuffer* found = ReadRun(mode, number, static_cast<int32_t>(count), direction, walking);
  if (found == nullptr || found->number_ != number) Corrupt();
  found->Pin();
  buffer = found;
  return true;
}

TBuffer* TBufferedFile::FetchCached(int32_t number) {
  if (!caching_) return nullptr;
  // A small cache looks at its newest buffers first. A large one asks its table at once: a walk down
  // the chain would pass buffers that a random hit never meets, and a repeated one finds its slot at hand.
  TBuffer* hit = nullptr;
  if (capacity_ <= kExactRecencyLimit) {
    TBuffer* probe = newest_;
    for (int32_t depth = GetProbeDepth(); probe != nullptr && depth > 0; --depth, probe = probe->older_) {
      if (probe->number_ == number) {
        hit = probe;
        break;
      }
    }
  }
  if (hit == nullptr && (hit = cached_.Find(number)) == nullptr) return nullptr;
  // Reading ahead is no use of a unit: the walk's own fetch is.
  if (!readingAhead_) Touch(hit);
  hit->Pin();
  return hit;
}

bool TBufferedFile::ReadPastCache(TDataCursor* cursor, int32_t number, uint8_t* bytes, bool& read) {
  read = false;
  // A random find over a table many times the cache would evict a unit for every one it reads, paying
  // two table updates and the victim search for a unit that is seldom wanted again; while there is room
  // a placement evicts nothing.
  if (!caching_ || keepAll_ || number <= 0 || number > GetUnitCount() || CachedCount() < capacity_ ||
      cached_.Find(number) != nullptr || ++pastMisses_ % kPastAdmitEvery == 0) {
    return true;
  }
  if (!table_.Session().StrictChangeDetection() && table_.CheckTableChanged(cursor)) return false;
  const int32_t unitSize = GetUnitSize();
  if (unitSize < 1) Corrupt();
  // As a read run: a short read is damage, accepted from the file layer only where a run accepts it.
  const bool acceptShort = (table_.Exclusive() || table_.InTransaction()) && table_.Written();
  if (ReadBufferAt(bytes, unitSize, UnitOffset(number), acceptShort) < unitSize) Corrupt();
  if (!ReadsInStep()) ContentChanged();
  read = true;
  return true;
}

bool TBufferedFile::WalksPastCache(int32_t number, bool* admitted) {
  if (admitted != nullptr) *admitted = false;
  if (!caching_ || keepAll_ || CachedCount() < capacity_ || cached_.Find(number) != nullptr) return false;
  if (++pastMisses_ % kPastAdmitEvery != 0) return true;
  if (admitted != nullptr) *admitted = true;
  return false;
}

void TBufferedFile::Release(TBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->pinCount_ > 0) --buffer->pinCount_;
  if (buffer->dirty_) {
    changeStamp_ = NextStamp();
    ContentChanged();
  }
  if (buffer->dirty_ && !buffer->queued_) {
    if (!buffer->listed_) {
      writeList_.push_back(buffer);
      buffer->listed_ = true;
    }
    buffer->queued_ = true;
  }
}

// ---- Reading

void TBufferedFile::ReleaseScratch(void*& block, int64_t& size) {
  ReallocZeroed(0, block, size, true);
}

TBuffer* TBufferedFile::ReadRun(uint8_t mode, int32_t number, int32_t count, int direction, bool old) {
  const int64_t unitSize = GetUnitSize();
  const bool forward = direction == kDirectionNone || direction == kDirectionForward;
  const int64_t runBytes = count * unitSize;
  const int32_t first = forward ? number : number - count + 1;
  const int64_t runStart = UnitOffset(first);

  readRunLength_ = runBytes;
  readRunStart_ = runStart;
  skipLoadsSet_ = 0;
  TScopeExit finish([this, first, count] {
    // A skip-load flag speaks only of the run it was set in.
    if (skipLoadsSet_ > 0) {
      for (int32_t unit = first; unit < first + int64_t{count}; ++unit) {
        if (TBuffer* b = FindCached(unit)) b->skipLoad_ = false;
      }
    }
    skipLoadsSet_ = 0;
    readRunLength_ = 0;
    readRunStart_ = 0;
    // A small scratch stays for the next miss, which would otherwise allocate and clear it again.
    if (readBufferSize_ > kKeptScratch) ReleaseScratch(readBuffer_, readBufferSize_);
  });

  ReallocZeroed(runBytes, readBuffer_, readBufferSize_, false);
  const bool acceptShort = (table_.Exclusive() || table_.InTransaction()) && table_.Written();
  const int32_t got = ReadBufferAt(readBuffer_, static_cast<int32_t>(runBytes), runStart, acceptShort);
  const int32_t unitsRead = static_cast<int32_t>(std::max(got, 0) / unitSize);
  uint8_t* const bytes = static_cast<uint8_t*>(readBuffer_);
  const bool inStep = ReadsInStep();

  // The fetched unit is placed last, so that placing the others can never reuse its buffer.
  TBuffer* result = nullptr;
  if (forward) {
    // Into room the cache has, the buffers are made in unit order before they are placed back to
    // front: fresh slots then lie in ascending addresses, as a later walk in unit order reads them,
    // instead of each run's units lying backwards.
    std::vector<std::unique_ptr<TBuffer>> made;
    if (unitsRead > 1 && CachedCount() + unitsRead <= capacity_) {
      made.reserve(static_cast<size_t>(unitsRead));
      for (int32_t unit = number; unit < first + unitsRead; ++unit)
        made.push_back(FindCached(unit) != nullptr ? nullptr : Acquire(mode, unit, true));
    }
    for (int32_t unit = first + unitsRead - 1; unit >= number; --unit) {
      PlaceUnit(mode, unit, bytes + (unit - first) * unitSize, result, unit != number, inStep, old,
                made.empty() ? nullptr : std::move(made[static_cast<size_t>(unit - number)]));
    }
  } else {
    for (int32_t unit = first; unit < first + unitsRead && unit <= number; ++unit) {
      PlaceUnit(mode, unit, bytes + (unit - first) * unitSize, result, unit != number, inStep, old);
    }
  }
  return result != nullptr && result->number_ == number ? result : nullptr;
}

void TBufferedFile::PlaceUnit(uint8_t mode, int32_t number, uint8_t* bytes, TBuffer*& placed, bool ahead,
                              bool inStep, bool enterOld, std::unique_ptr<TBuffer> fresh) {
  if (TBuffer* cached = FindCached(number)) {
    if (cached->pinCount_ == 0 && !cached->dirty_) {
      changeStamp_ = NextStamp();
      if (!inStep) ContentChanged();
      cached->LoadFromDisk(bytes);
    }
    placed = cached;
    return;
  }
  if (fresh == nullptr) fresh = Acquire(mode, number, true);
  if (!inStep) ContentChanged();
  fresh->LoadFromDisk(bytes);
  const bool old = enterOld || fresh->EntersOld();
  placed = PutIn(std::move(fresh), old);
  placed->ahead_ = ahead || readingAhead_;
}

// ---- Scan runs

namespace {

// Where unit `number` lies in the run's bytes; the caller knows the run holds it.
size_t RunOffset(const TScanRun& run, int32_t number) {
  return static_cast<size_t>(number - run.First) * static_cast<size_t>(run.UnitSize);
}

}  // namespace

const uint8_t* TBufferedFile::RunCopy(const TScanRun& run, int32_t number) const {
  if (run.Epoch != scanEpoch_ || number < run.First || number - run.First >= run.Count) return nullptr;
  return run.Bytes.data() + RunOffset(run, number);
}

const uint8_t* TBufferedFile::ScanHeld(const TScanRun& run, int32_t number) {
  const uint8_t* copy = RunCopy(run, number);
  // A unit the cache holds may have changed since the run was read; one beyond the end was cut.
  if (copy == nullptr || number > GetUnitCount() || cached_.Find(number) != nullptr) return nullptr;
  return copy;
}

bool TBufferedFile::ScanUnit(TDataCursor* cursor, TScanRun& run, int32_t number, const uint8_t*& bytes,
                             TBuffer*& cached, int64_t wanted, const TScoutedUnit* scouted) {
  bytes = nullptr;
  cached = nullptr;
  if (!caching_ || number <= 0) Corrupt();
  const int64_t unitCount = GetUnitCount();
  // Units beyond the end (only an append makes those) are the cache's.
  if (number > unitCount) return true;
  const bool known = scouted != nullptr && scouted->Buffer != nullptr && scouted->Number == number &&
                     scouted->Removals == cached_.Removals();
  if ((cached = known ? scouted->Buffer : cached_.Find(number)) != nullptr) {
    Touch(cached);
    cached->Pin();
    return true;
  }
  if ((bytes = RunCopy(run, number)) != nullptr) return true;
  // As on a miss of Fetch: the run is read from the disk, which another process may have changed.
  if (!table_.Session().StrictChangeDetection() && table_.CheckTableChanged(cursor)) return false;
  const int64_t unitSize = GetUnitSize();
  if (unitSize < 1) Corrupt();
  const bool goingOn = run.Count > 0 && number >= run.First && number <= run.Reach;
  run.NextBytes = goingOn ? std::min(run.NextBytes * 2, kScanMostBytes) : kScanFirstBytes;
  const int64_t stretch = wanted > 0 ? std::min(wanted, kScanMostBytes / unitSize) : run.NextBytes / unitSize;
  int64_t units =
      std::clamp<int64_t>(stretch, 1, std::min(unitCount - number + 1, MaxUnitsPerTransfer(unitSize)));
  run.Reach = number + units;
  // The units the cache holds need no bytes from the disk: the read ends at the last one it lacks.
  units = std::clamp<int64_t>(
      cached_.LastAbsent(number, static_cast<int32_t>(number + units - 1)) - number + 1, 1, units);
  const size_t size = static_cast<size_t>(units * unitSize);
  if (run.Bytes.size() < size) run.Bytes.resize(size);
  run.Count = 0;
  // A file shorter than its units (appended ones not written yet) reads short: what is missing is cached.
  const int32_t got = ReadBufferAt(run.Bytes.data(), static_cast<int32_t>(size), UnitOffset(number), true);
  run.First = number;
  run.Count = static_cast<int32_t>(std::max(got, 0) / unitSize);
  run.UnitSize = unitSize;
  run.Epoch = scanEpoch_;
  bytes = RunCopy(run, number);
  if (!ReadsInStep()) {
    // The bytes may be newer than what the cache shows: they serve this read alone, and the units the
    // cache lacks are read again when next wanted.
    ContentChanged();
    scanEpoch_ = NextStamp();
  }
  return true;
}

TBuffer* TBufferedFile::KeepScanned(TScanRun& run, int32_t number) {
  // Room no unit needs yet takes the unit, so that the next walk reads no disk and a flush finds its
  // neighbours without reading them back; unmarked, it is among the first to go when room is needed.
  if (!caching_ || keepAll_ || CachedCount() >= capacity_) return nullptr;
  if (ScanHeld(run, number) == nullptr) return nullptr;
  TBuffer* placed = nullptr;
  PlaceUnit(0, number, run.Bytes.data() + RunOffset(run, number), placed, true, true);
  placed->Pin();
  return placed;
}

TBuffer* TBufferedFile::AdmitScanned(TScanRun& run, int32_t number) {
  if (!caching_ || keepAll_ || ScanHeld(run, number) == nullptr) return nullptr;
  TBuffer* placed = nullptr;
  PlaceUnit(0, number, run.Bytes.data() + RunOffset(run, number), placed, false, true, true);
  placed->Pin();
  return placed;
}

void TBufferedFile::PlaceScanned(TScanRun& run, uint8_t mode, int32_t number) {
  if (!caching_ || ScanHeld(run, number) == nullptr) return;
  // The room may cost writes of queued units, which never change the disk bytes of an uncached unit:
  // the run's copy stays right even when the writes move the stamp.
  std::unique_ptr<TBuffer> fresh = Acquire(mode, number, true);
  fresh->LoadFromDisk(run.Bytes.data() + RunOffset(run, number));
  PutIn(std::move(fresh));
}

void TBufferedFile::WriteUnitsPastCache(int32_t first, int32_t count, const uint8_t* bytes) {
  if (!caching_ || first < 1 || count < 1) Corrupt();
  for (int64_t unit = first; unit < first + int64_t{count}; ++unit) {
    TBuffer* cached = FindCached(static_cast<int32_t>(unit));
    if (cached == nullptr) continue;
    if (cached->dirty_ || cached->pinCount_ > 0 || cached->queued_ || cached->listed_) Corrupt();
    TakeOut(cached);
  }
  ContentChanged();
  const int64_t unitSize = GetUnitSize();
  const int64_t perWrite = std::max<int64_t>(kWriteTransferBytes / unitSize, 1);
  for (int64_t done = 0; done < count;) {
    const int64_t units = std::min<int64_t>(perWrite, count - done);
    const int64_t offset = UnitOffset(static_cast<int32_t>(first + done));
    TEngineFileLock lock(*this);
    scanEpoch_ = NextStamp();
    if (Seek(soBeginning, offset) != offset) RaiseFileError(VASKOR_WRITEERR);
    WriteBuffer(bytes + done * unitSize, static_cast<int32_t>(units * unitSize));
    table_.SetWritten(true);
    done += units;
  }
}

// ---- Writing

namespace {

// Each buffer's number is read once: a sort that followed the pointers at every comparison would miss
// the processor's cache nearly every time on a long queue.
void SortByNumber(std::vector<TBuffer*>& list) {
  std::vector<std::pair<int32_t, TBuffer*>> keyed;
  keyed.reserve(list.size());
  for (TBuffer* b : list) keyed.emplace_back(b->Number(), b);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  for (size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
}

}  // namespace

bool TBufferedFile::FlushAll() {
  if (!caching_) return false;
  writeRun_.clear();
  if (!table_.Exclusive()) {
    // A shared table flushes after every write: its queue is short and goes out as it stands.
    if (writeList_.empty()) return false;
    writeRun_.assign(writeList_.begin(), writeList_.end());
    if (!afterHeader_.empty()) std::erase_if(writeRun_, [this](const TBuffer* b) { return HeldBack(b); });
    WriteQueued();
    return true;
  }
  // Every queued buffer is listed; one a cursor still pins waits for a later flush.
  for (TBuffer* b : writeList_) {
    if (!b->queued_) {
      b->listed_ = false;
    } else if (b->pinCount_ == 0 && (afterHeader_.empty() || !HeldBack(b))) {
      writeRun_.push_back(b);
    }
  }
  if (writeRun_.empty()) {
    std::erase_if(writeList_, [](const TBuffer* b) { return !b->listed_; });
    return false;
  }
  // In number order, so that runs of neighbouring units go out together.
  SortByNumber(writeRun_);
  WriteQueued();
  return true;
}

bool TBufferedFile::FlushUnits(const std::vector<int32_t>& numbers) {
  if (!caching_ || numbers.empty()) return false;
  writeRun_.clear();
  // Room first, so that nothing throws while buffers carry the mark.
  writeRun_.reserve(numbers.size());
  for (const int32_t number : numbers) {
    TBuffer* b = cached_.Find(number);
    // A unit named twice goes out at its first place.
    if (b != nullptr && b->queued_ && b->listed_ && b->pinCount_ == 0 && !b->gathered_) {
      b->gathered_ = true;
      writeRun_.push_back(b);
    }
  }
  for (TBuffer* b : writeRun_) b->gathered_ = false;
  if (writeRun_.empty()) return false;
  WriteQueued();
  return true;
}

bool TBufferedFile::HeldBack(const TBuffer* buffer) const {
  return std::find(afterHeader_.begin(), afterHeader_.end(), buffer->Number()) != afterHeader_.end();
}

bool TBufferedFile::FlushAfterHeader() {
  if (afterHeader_.empty() || !caching_) return false;
  writeRun_.clear();
  for (TBuffer* b : writeList_) {
    if (HeldBack(b) && (!table_.Exclusive() || (b->queued_ && b->pinCount_ == 0))) writeRun_.push_back(b);
  }
  afterHeader_.clear();
  if (writeRun_.empty()) return false;
  WriteQueued();
  return true;
}

void TBufferedFile::WriteQueued() {
  size_t done = 0;
  TScopeExit finish([this, &done] {
    for (size_t i = 0; i < done; ++i) writeRun_[i]->listed_ = false;
    std::erase_if(writeList_, [](const TBuffer* b) { return !b->listed_; });
    writeRun_.clear();
    // A small scratch stays for the next flush.
    if (writeBufferSize_ > kKeptScratch) ReleaseScratch(writeBuffer_, writeBufferSize_);
  });
  WriteRuns(writeRun_, done);
}

void TBufferedFile::KeepReadRunCurrent(TBuffer* buffer, int64_t offset, const uint8_t* bytes) {
  if (readRunLength_ <= 0 || offset < readRunStart_ || offset >= readRunStart_ + readRunLength_) return;
  // The run being read holds older bytes of this unit: the buffer keeps its data, and the run's copy is
  // brought up to date in case the buffer is reused before the run places the unit.
  buffer->skipLoad_ = true;
  ++skipLoadsSet_;
  const int64_t inRun = offset - readRunStart_;
  std::memcpy(static_cast<uint8_t*>(readBuffer_) + inRun, bytes,
              static_cast<size_t>(std::min<int64_t>(GetUnitSize(), readRunLength_ - inRun)));
}

template <typename TWrite>
void TBufferedFile::WriteListed(const std::vector<TBuffer*>& list, size_t from, size_t count,
                                TWrite&& write) {
  for (size_t i = from; i < from + count; ++i) {
    if (list[i]->pinCount_ > 0) Corrupt();
  }
  try {
    write();
  } catch (...) {
    // Not on the disk: the units stay dirty and queued, so they are neither lost nor evicted.
    for (size_t i = from; i < from + count; ++i) {
      list[i]->dirty_ = true;
      list[i]->queued_ = true;
    }
    throw;
  }
  table_.SetWritten(true);
}

void TBufferedFile::WriteRuns(const std::vector<TBuffer*>& list, size_t& done) {
  const int64_t unitSize = GetUnitSize();
  if (unitSize < 1) Corrupt();
  const int64_t maxUnits = std::max<int64_t>(kWriteTransferBytes / unitSize, 1);
  const bool bridging = list.size() >= kBridgingListSize && unitSize < kMaxBridgedUnit;
  // Disk bytes read back for a bridged run reach on past it: the runs after it in the list lie further on
  // and never overlap it, so one longer read serves them too, each put together in place in the window.
  int64_t windowStart = 0;
  int64_t windowBytes = 0;
  while (done < list.size()) {
    const int64_t first = list[done]->number_;
    size_t length = 1;  // listed units in the run
    int64_t span = 1;   // units the run covers, gaps included
    while (done + length < list.size()) {
      const int64_t next = list[done + length]->number_;
      const int64_t gap = next - (first + span);
      if (next - first + 1 > maxUnits) break;
      if (gap == 0) {
        ++span;
      } else if (bridging && gap > 0 && gap * unitSize <= kMaxBridgedGap) {
        // The disk holds bytes of every unit the list does not name that are current, or older than a
        // buffer still queued: written back unchanged, they change nothing.
        span = next - first + 1;
      } else {
        break;
      }
      ++length;
    }
    const int64_t bytes = span * unitSize;
    const int64_t firstOffset = UnitOffset(static_cast<int32_t>(first));
    const bool bridged = span > static_cast<int64_t>(length);
    WriteListed(list, done, length, [&] {
      uint8_t* out = nullptr;
      if (firstOffset >= windowStart && firstOffset + bytes <= windowStart + windowBytes) {
        out = static_cast<uint8_t*>(writeBuffer_) + (firstOffset - windowStart);
      } else {
        windowBytes = 0;
        if (!bridged || GapsLikelyCached(span - static_cast<int64_t>(length))) {
          ReallocZeroed(bytes, writeBuffer_, writeBufferSize_, false);
          out = static_cast<uint8_t*>(writeBuffer_);
          if (bridged && !CopyGapsFromCache(list, done, length, first, span, out)) out = nullptr;
        }
        if (out == nullptr) {
          const int64_t window = std::max(bytes, kReadBackBytes);
          ReallocZeroed(window, writeBuffer_, writeBufferSize_, false);
          out = static_cast<uint8_t*>(writeBuffer_);
          // Units beyond the end of the file read short and go out as the zeros a hole would read as.
          const int32_t got = std::max(ReadBufferAt(out, static_cast<int32_t>(window), firstOffset, true), 0);
          std::memset(out + got, 0, static_cast<size_t>(window - got));
          windowStart = firstOffset;
          windowBytes = window;
        }
      }
      for (size_t i = 0; i < length; ++i) {
        TBuffer* b = list[done + i];
        const int64_t within = (b->number_ - first) * unitSize;
        uint8_t* slice = out + within;
        if (!b->SavesWholeUnit(unitSize)) std::memset(slice, 0, static_cast<size_t>(unitSize));
        b->SaveToDisk(slice);
        KeepReadRunCurrent(b, firstOffset + within, slice);
      }
      TEngineFileLock lock(*this);
      scanEpoch_ = NextStamp();
      if (Seek(soBeginning, firstOffset) != firstOffset) RaiseFileError(VASKOR_WRITEERR);
      WriteBuffer(out, static_cast<int32_t>(bytes));
    });
    done += length;
  }
}

bool TBufferedFile::GapsLikelyCached(int64_t gapUnits) {
  // A copy that meets an uncached unit is thrown away for a read of the whole run, and one read of a run
  // costs about what copying its units out of the cache does: the copy is tried only when, the cache
  // holding units at random, fewer than half a gap unit would be expected missing.
  const int64_t units = std::max<int64_t>(GetUnitCount(), 1);
  const int64_t missing = std::max<int64_t>(units - CachedCount(), 0);
  return 2 * gapUnits * missing < units;
}

bool TBufferedFile::CopyGapsFromCache(const std::vector<TBuffer*>& list, size_t from, size_t length,
                                      int64_t first, int64_t span, uint8_t* out) {
  // A flush runs with the file to itself (exclusive, under the write lock taken before the cache was
  // checked against the disk, or in a transaction that keeps other writers out): what the cache holds
  // clean is what the disk holds.
  const int64_t unitSize = GetUnitSize();
  if (!BuffersHoldDiskImages(unitSize)) return false;
  size_t listed = from;
  for (int64_t unit = first; unit < first + span; ++unit) {
    if (listed < from + length && list[listed]->number_ == unit) {
      ++listed;
      continue;
    }
    const TBuffer* cached = cached_.Find(static_cast<int32_t>(unit));
    if (cached == nullptr || !cached->HoldsDiskImage(unitSize)) return false;
    std::memcpy(out + (unit - first) * unitSize, cached->Data(), static_cast<size_t>(unitSize));
  }
  return true;
}

bool TBufferedFile::WriteOldest() {
  const size_t limit = static_cast<size_t>(std::clamp(capacity_ / 8, kOldestWriteMin, kOldestWriteMax));
  writeRun_.clear();
  // One pass at most, as in OldestFree: a marked buffer is still in use (a branch every insert passes)
  // and gets a second turn instead of a write that the next change would make stale.
  TBuffer* firstMoved = nullptr;
  for (TBuffer* b = oldest_; b != nullptr && b != firstMoved && writeRun_.size() < limit;) {
    TBuffer* next = b->newer_;
    if (b->queued_ && b->pinCount_ == 0) {
      if (b->used_) {
        MoveToNewest(b);
        if (firstMoved == nullptr) firstMoved = b;
      } else {
        writeRun_.push_back(b);
      }
    }
    b = next;
  }
  if (writeRun_.empty()) return false;
  SortByNumber(writeRun_);
  WriteQueued();
  return true;
}

}  // namespace vaskor
