// An operating-system file shared by every user of its path in the process: one descriptor, one file
// pointer and one set of byte-range locks. Invariant: the descriptor is open exactly while at least
// one handle is, and transfers of all handles go through its single file pointer, which is kept here
// so that a seek costs no system call and every transfer is one positioned call.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/storage/files/basefile.h"
#include "engine/storage/files/unitpresence.h"

namespace vaskor {

class TPhysicalFile : public TBaseFile {
 public:
  TPhysicalFile(TDataEngine& engine, std::string name);
  // Closes the descriptor when handles are still open (the engine stopping under its users).
  ~TPhysicalFile() override;

  int64_t GetSize() override;
  int32_t CreateFile() override;
  // The first handle opens the descriptor: read-only when asked, when the file carries the read-only
  // attribute or when it cannot be opened for writing. A later read/write request on a read-only
  // descriptor reopens it read/write when it holds no byte ranges (their locks would be lost with it);
  // otherwise ReadOnly() stays set, so the caller learns the real mode.
  int32_t Open(bool readOnly) override;
  void Close(int32_t handle) override;
  // The last handle parked gives up the descriptor's presence (a shared file without byte ranges only);
  // the first one taken back takes it again and checks that the name still names the file held.
  void Park(int32_t handle) override;
  bool Unpark(int32_t handle) override;
  bool Idle() override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  // Transfers, truncation and seeks ignore the handle id: they work at the file's single pointer.
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  // One positioned read without the file lock: readers of the same file do not wait for each other,
  // and the file pointer stays where it is.
  int32_t ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) override;
  int32_t Truncate(int32_t handle) override;
  bool Flush(int32_t handle) override;
  // -1 on failure.
  int64_t Seek(int32_t handle, int origin, int64_t offset) override;
  bool LockRange(int64_t offset, int64_t length) override;
  bool UnlockRange(int64_t offset, int64_t length) override;
  bool LockRangeOver(int64_t offset, int64_t length,
                     const std::function<bool(int64_t offset, int64_t length)>& absorb) override;
  bool UnlockRangePart(int64_t offset, int64_t length) override;
  bool UnlockRanges(int64_t offset, int64_t length) override;
  bool SplitRange(int64_t offset) override;

  // Read locks that the users of this file share: the first holder of the group keyed by `group`
  // locks `byte` in the system, later ones only count and learn the byte held (`byte` is set to it),
  // the last one releases it. Users of the file conflict with the held byte exactly as with any
  // other byte range of this file; other processes see one locked byte while any holder remains.
  bool LockSharedByte(int64_t group, int64_t& byte);
  // False when the group holds nothing, or when the last holder's release is refused (the count is
  // gone either way). On a server engine, whose many sessions read the same tables, the last holder
  // leaves the byte locked for the process-wide linger: readers that come and go in turn then find it
  // held instead of giving it back and taking it anew each time. An
  // idle byte goes back to the system once the linger has passed (a thread of the process sees to
  // that), at once when a byte-range lock of this process overlaps it, and with the descriptor.
  bool UnlockSharedByte(int64_t group);

  // Gives back the group's byte at once when it is idle; false when the system refuses the release.
  bool ReleaseIdleSharedByte(int64_t group);

  using TClock = std::chrono::steady_clock;
  // Zero gives an idle byte back at its last holder's release.
  static void SetSharedByteLinger(std::chrono::nanoseconds linger);
  static std::chrono::nanoseconds SharedByteLinger();
  // Gives back the shared bytes idle for at least the linger at `now`; false when the release of one is
  // refused. `next` becomes the time at which the next idle byte is due, TClock::time_point::max() when
  // none is left idle.
  bool ReleaseIdleSharedBytes(TClock::time_point now, TClock::time_point& next);

  // Counts every byte range this file gives back to the system (and every shared byte that falls
  // idle); a waiter of this process watches it to try again as soon as another user of the file has
  // released something.
  uint32_t ReleaseCount() const { return releases_.load(std::memory_order_acquire); }
  // Waits until ReleaseCount() differs from `seen` (true) or `end` has come (false), watching the count
  // before it sleeps only while the hold it waits for is young (see kReleaseWatch).
  bool AwaitRelease(uint32_t seen, std::chrono::steady_clock::time_point end) const;
  // Moves with every release and with every lock pair passed on (see TLockPair): what a waiter for a
  // pair watches. A pass wakes a sleeper of these, never a waiter who could not take the pair.
  uint32_t PassCount() const { return passes_.load(std::memory_order_acquire); }
  // Waits until PassCount() differs from `seen` (true) or `end` has come (false); watches as AwaitRelease.
  bool AwaitPass(uint32_t seen, std::chrono::steady_clock::time_point end) const;
  // A waiter watches the count until the hold it waits for has lasted this long, then sleeps until a
  // release wakes it. A lock held for an append passes on within microseconds, sooner than a sleeping
  // thread wakes, so that a few sessions passing the write lock on never sleep; a hold that has lasted
  // this long (a write of many units, a flush, a run of passes among writers that a reader waits out) is
  // likely to last a good while yet, and watching it only takes processors from the holder and from the
  // sessions with work to do.
  static constexpr std::chrono::microseconds kReleaseWatch{100};
  // When the hold that a waiter of releases (or, with `pair`, of a pair) would wait for now started.
  TClock::time_point HoldStart(bool pair) const {
    return TClock::time_point(
        TClock::duration((pair ? passedAt_ : releasedAt_).load(std::memory_order_relaxed)));
  }
  // Until when a waiter watches before it sleeps, for a hold that started at `holdStart` and a wait that
  // ends at `end`: a time already past when it sleeps at once.
  static TClock::time_point WatchStop(TClock::time_point holdStart, TClock::time_point end) {
    return std::min(end, holdStart + kReleaseWatch);
  }
  // Made before the file lock is taken, wakes a sleeping waiter once it is given back (so that the
  // waiter does not find it still held) if a release happened meanwhile. Nested in one for the same
  // file on the same thread, it leaves the wake to the outer one: a holder giving back several ranges
  // wakes a waiter once all of them are free, not once for each.
  class TReleaseWake {
   public:
    explicit TReleaseWake(const TPhysicalFile& file);
    ~TReleaseWake();
    TReleaseWake(const TReleaseWake&) = delete;
    TReleaseWake& operator=(const TReleaseWake&) = delete;

   private:
    const TPhysicalFile& file_;
    uint32_t before_;
    uint32_t passesBefore_;
    const TPhysicalFile* outer_;  // the file of the enclosing wake on this thread
  };
  // A lock made of a byte and a range, taken in that order and given back together (a table's write
  // lock with its transaction byte). While a thread of this process waits for the same pair, a release
  // passes it on instead: the system's locks stay as they are and the waiter takes both without a system
  // call, which saves four calls for each turn of a lock that the sessions of a server take in turn. At
  // most kMostPasses passes follow each other; then a release gives the pair back to the system, so that
  // readers and other processes get their turn.
  struct TLockPair {
    int64_t Byte = 0;
    int64_t RangeOffset = 0;
    int64_t RangeLength = 0;
    bool operator==(const TLockPair&) const = default;
  };
  static constexpr int32_t kMostPasses = 8;
  // Counts the calling thread among the pair's waiters while it lives. A pair passed on to waiters who
  // have all gone is given back to the system by the last one.
  class TPairWait {
   public:
    TPairWait(TPhysicalFile& file, const TLockPair& pair);
    ~TPairWait();
    TPairWait(const TPairWait&) = delete;
    TPairWait& operator=(const TPairWait&) = delete;

   private:
    TPhysicalFile& file_;
    TLockPair pair_;
  };
  // True when the pair was passed on and no one took it yet: the caller holds both now.
  bool TakePassedPair(const TLockPair& pair);
  // Gives back the pair, held as its byte and its range (see TLockPair); false when the system refuses a
  // release.
  bool ReleasePair(const TLockPair& pair);

  // Whether a user of this file in this process waits for a release (a writer for its range, a reader for
  // its byte). A reader holding a lingering byte of a server gives it up in vain while no one does: the
  // byte stays held in the system, and no lock of this process wants it.
  bool ReleaseAwaited() const {
    return watchers_.load(std::memory_order_relaxed) > 0 || sleepers_.load(std::memory_order_relaxed) > 0;
  }
  // Whether a shared byte given up by its last holder stays held in the system for a while (see
  // UnlockSharedByte).
  bool SharedBytesLinger() const;

  // Waiters asleep in AwaitRelease and in AwaitPass (for the tests).
  int32_t ReleaseSleepers() const { return sleepers_.load(); }
  int32_t PassSleepers() const { return passSleepers_.load(); }
  // The room of the touched pages' bits (for the tests): it follows the pages touched, not the file.
  size_t TouchedBytes();

  TOSHandle OSHandle();

  // Notes are kept while the file is shared and at least two handles are open: a cache then learns what
  // the other handles of this process wrote (see TBaseFile).
  uint64_t NoteSequence() override;
  bool VisitNotesSince(uint64_t seen, bool newestFirst,
                       const std::function<void(const TWriteNote&)>& visit) override;
  void NoteCounterMove(int32_t handle, int32_t before, int32_t after) override;
  // Bytes of notes kept at most, and the longest write whose bytes a note keeps.
  static constexpr int64_t kNoteBytesLimit = int64_t{2} << 20;
  static constexpr int32_t kNoteBytesKept = 16 * 1024;
  static constexpr size_t kNoteCountLimit = 8192;
  // How far a visit asks for the notes ahead of the one it visits.
  static constexpr ptrdiff_t kNotesAhead = 8;

 private:
  // Under the file lock.
  bool Noting() const { return !exclusive_ && handles_.size() >= 2; }
  void AddNote(TWriteNote note);
  // Drops every note and makes every sequence seen so far too old: what happened to the file since
  // cannot be told from notes (it was cut, replaced, or written in part).
  void ForgetNotes();
  // Guards the notes below, taken inside the file lock by what adds or drops notes and alone by a visit:
  // the visits of many sessions catching up run side by side, and none holds up a write but briefly.
  std::shared_mutex notesLock_;
  std::deque<TWriteNote> notes_;  // consecutive sequence numbers, oldest first
  int64_t notedBytes_ = 0;
  static constexpr size_t kSpareNoteBytes = 64;
  std::vector<std::vector<uint8_t>> spareBytes_;  // the bytes of dropped notes, for new ones
  std::atomic<uint64_t> noteSequence_ = 0;        // changed under the notes' lock, read without it too
  // Held shared by ReadAt, exclusively (inside the file lock) by whatever replaces the descriptor or
  // the head mapping, so that a reader never uses a closed descriptor or an unmapped page.
  std::shared_mutex descriptorLock_;
  TOSHandle osHandle_ = kInvalidHandle;
  int32_t rangeCount_ = 0;  // byte ranges held on osHandle_
  struct TSharedByte {
    int64_t Byte = 0;
    int32_t Holders = 0;
    TClock::time_point IdleSince{};  // when Holders last fell to 0
    bool Lost = false;               // released through UnlockRange or UnlockRangePart meanwhile
  };
  // Under the file lock, after a release of the range through another call.
  void MarkSharedBytesLost(int64_t offset, int64_t length);
  // Under the file lock: gives back the idle shared bytes inside the range, which a lock of this
  // process is about to take.
  void DropIdleSharedBytes(int64_t offset, int64_t length);
  bool lingering_ = false;  // some shared byte may be idle: the file is on the releasing thread's list
  std::map<int64_t, TSharedByte> sharedBytes_;  // group -> its held byte; each one of rangeCount_
  // Waiters of one count that watch at once; the others sleep at once. A queue of eight sessions
  // appending in turn watches whole; more watchers would keep processors from the holder whose release
  // they wait for, and one release is taken by one waiter anyway.
  static constexpr int32_t kMostWatchers = 8;
  // Watches `count` for a change from `seen`, then sleeps on it, counted among `sleepers`; the hold
  // waited for started at `holdAt` (see releasedAt_).
  static bool AwaitChange(const std::atomic<uint32_t>& count, const std::atomic<int64_t>& holdAt,
                          std::atomic<int32_t>& watchers, std::atomic<int32_t>& sleepers, uint32_t seen,
                          TClock::time_point end);
  // Under the file lock: one release more (which is a pass too), and one pass more.
  void NoteRelease();
  void NotePass();
  // Under the file lock: gives a held range back to the system.
  bool ReleaseHeld(int64_t offset, int64_t length);
  struct TPairState {
    TLockPair Pair;
    int32_t Waiters = 0;
    bool Passed = false;  // held in the system for whichever waiter comes first
    int32_t Passes = 0;   // passes since the pair last went back to the system
  };
  std::vector<TPairState> pairs_;  // under the file lock
  TPairState* FindPair(const TLockPair& pair);
  mutable std::atomic<uint32_t> releases_{0};  // woken through by const waiters
  mutable std::atomic<int32_t> sleepers_{0};   // waiters asleep on releases_
  mutable std::atomic<int32_t> watchers_{0};   // waiters watching releases_
  mutable std::atomic<uint32_t> passes_{0};
  mutable std::atomic<int32_t> passSleepers_{0};
  mutable std::atomic<int32_t> passWatchers_{0};
  // The start of the hold a waiter waits for (TClock ticks): when a lock of this file was last taken or
  // given back here, and for a waiter of a pair also passed on. Waiters of releases see a run of passes
  // as one hold: nothing comes free for them until it ends.
  std::atomic<int64_t> releasedAt_{0};
  std::atomic<int64_t> passedAt_{0};
  // Under the file lock: a lock taken or given back, or (`passOnly`) passed on.
  void NoteTurn(bool passOnly = false) {
    const int64_t now = TClock::now().time_since_epoch().count();
    if (!passOnly) releasedAt_.store(now, std::memory_order_relaxed);
    passedAt_.store(now, std::memory_order_relaxed);
  }
  int64_t position_ = 0;  // the file pointer that every handle shares
  bool presenceReleased_ = false;  // every handle parked, the presence given up
  bool stale_ = false;             // the name no longer names the file held: no handle is taken back
  // A shared file is mapped from its start, so that the header read of every change check, and a write
  // that changes one word of the bytes the file already holds, cost no system call. Reads through the mapping
  // copy only a header (from offset 0, at most headLength_ bytes); writes go through it only inside
  // knownSize_.
  void DropMapping();
  // Under the file lock: measures the file when `measure` is set or nothing is mapped yet, and maps it
  // again when the mapping ends before `end`; false when no mapping reaches `end`.
  bool MapThrough(int64_t end, bool measure);
  // Under the file lock: maps the head when it is not, or again when it was shorter than `count` bytes
  // and the file may have grown since.
  void MapHead(int32_t count);
  // Under the file lock: stores a write at the file pointer through the mapping; false when it must go
  // to the system (more than one word changed, a byte the file may not hold yet, a read-only descriptor,
  // an exclusive file, a fault on the way).
  bool WriteThroughMapping(const void* buffer, int32_t count);
  // Under the file lock: learns the file's size again, after a copy through the mapping faulted.
  void Remeasure();
  uint8_t* map_ = nullptr;
  int64_t mapLength_ = 0;
  bool mapWritable_ = false;
  int64_t headLength_ = 0;  // changed under descriptorLock_ held exclusively, as map_ is
  // Bytes the file is known to hold: measured when it is mapped, raised by this process's writes and
  // lowered by its cuts. Under the share modes only an exclusive user may cut a file, so other processes
  // can only have made a shared one longer meanwhile.
  int64_t knownSize_ = 0;
  // The mapping's pages touched by writes since they were last given back, one bit each: they stay
  // counted in the process's memory until then. Given back only once many have gathered, since giving
  // back interrupts every processor that runs a thread of the process.
  TUnitPresence touched_;
  int32_t touchedPages_ = 0;
  int64_t pageBytes_ = 4096;
  static constexpr int32_t kTouchedPagesKept = 1024;
  // The bytes of the last writes at a few places. A write into pages not touched yet is tried through
  // the mapping when it changes one word of what the last one at its place left; any other goes straight
  // to the system, without touching the mapping's pages (a fault costs more than the write).
  struct TLastWrite {
    int64_t Offset = -1;
    std::vector<uint8_t> Bytes;
  };
  std::array<TLastWrite, 8> lastWrites_;
  size_t nextLastWrite_ = 0;
  static constexpr int32_t kLastWriteBytes = 32 * 1024;  // an index header is 25,088 bytes
  // Under the file lock: whether the last write at the file pointer differs from these bytes in one word
  // at most; remembers them.
  bool ChangesOneWord(const uint8_t* bytes, int32_t count);
  // Under the file lock: whether every page of [offset, offset + count) was touched.
  bool PagesTouched(int64_t offset, int64_t count) const;
  // Under the file lock: counts the pages of [offset, offset + count) not touched yet.
  void NoteTouchedPages(int64_t offset, int64_t count);
};

}  // namespace vaskor
