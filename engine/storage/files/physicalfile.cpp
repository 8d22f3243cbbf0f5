// The operating-system file object (see physicalfile.h). Every failure is recorded as the engine's
// pending OS error and returned as its negated engine code; reads and writes return -1 instead.
// Invariant: osHandle_ is valid exactly while the handle list is not empty.
#include "engine/storage/files/physicalfile.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "engine/storage/engine.h"

namespace vaskor {

namespace {

// Bytes of a shared file's start read through its mapping: the data file's header, read by every
// change check.
constexpr int64_t kHeadLimit = 4096;

// Long enough to bridge the gaps between readers that take turns, short beside the 3 ms after which a
// writer of another process tries again.
constexpr std::chrono::nanoseconds kDefaultLinger = std::chrono::milliseconds(2);
std::atomic<int64_t> lingerNs{kDefaultLinger.count()};

// The process's one thread that gives back shared bytes left idle for the linger. It works on a file
// only under its own mutex, which a file's destructor takes to leave the list, so no file goes away
// under it; files join the list without holding their own lock (the thread takes that one inside its
// mutex). Never destroyed: its detached thread may outlive the statics.
class TIdleByteKeeper {
 public:
  static TIdleByteKeeper& Instance() {
    static TIdleByteKeeper* const keeper = new TIdleByteKeeper;
    return *keeper;
  }

  void Arm(TPhysicalFile* file) {
    std::lock_guard<std::mutex> guard(mutex_);
    files_.insert(file);
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
    wake_->notify_one();
  }

  void Forget(TPhysicalFile* file) {
    std::lock_guard<std::mutex> guard(mutex_);
    files_.erase(file);
  }

 private:
  TIdleByteKeeper() : wake_(new std::condition_variable) {
    // A child of fork has no such thread and its parent's files are none of its business; the mutex
    // is held across the fork so that the child's copy is consistent.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] {
                     TIdleByteKeeper& keeper = Instance();
                     keeper.files_.clear();
                     keeper.running_ = false;
                     // The parent's thread may have been waiting: the child starts from a fresh one.
                     keeper.wake_ = new std::condition_variable;
                     keeper.mutex_.unlock();
                   });
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const TPhysicalFile::TClock::time_point now = TPhysicalFile::TClock::now();
      TPhysicalFile::TClock::time_point next = TPhysicalFile::TClock::time_point::max();
      for (auto file = files_.begin(); file != files_.end();) {
        TPhysicalFile::TClock::time_point due;
        (*file)->ReleaseIdleSharedBytes(now, due);
        if (due == TPhysicalFile::TClock::time_point::max()) {
          file = files_.erase(file);
        } else {
          next = std::min(next, due);
          ++file;
        }
      }
      if (next == TPhysicalFile::TClock::time_point::max()) {
        wake_->wait(lock);
      } else {
        wake_->wait_until(lock, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable* wake_;  // replaced, never freed, in a child of fork
  std::set<TPhysicalFile*> files_;
  bool running_ = false;
};

}  // namespace

TPhysicalFile::TPhysicalFile(TDataEngine& engine, std::string name) : TBaseFile(engine, std::move(name)) {}

TPhysicalFile::~TPhysicalFile() {
  TIdleByteKeeper::Instance().Forget(this);
  DropMapping();
  if (osHandle_ != kInvalidHandle) CloseFileHandle(osHandle_);
}

void TPhysicalFile::DropMapping() {
  UnmapFileShared(map_, mapLength_);
  map_ = nullptr;
  mapLength_ = 0;
  mapWritable_ = false;
  headLength_ = 0;
  touched_.Clear();
  touchedPages_ = 0;
  for (TLastWrite& write : lastWrites_) write.Offset = -1;
}

bool TPhysicalFile::ChangesOneWord(const uint8_t* bytes, int32_t count) {
  if (count > kLastWriteBytes) return false;
  auto last = std::find_if(lastWrites_.begin(), lastWrites_.end(),
                           [this](const TLastWrite& write) { return write.Offset == position_; });
  bool narrow = false;
  if (last == lastWrites_.end()) {
    last = lastWrites_.begin() + static_cast<ptrdiff_t>(nextLastWrite_);
    nextLastWrite_ = (nextLastWrite_ + 1) % lastWrites_.size();
    last->Offset = position_;
  } else if (last->Bytes.size() == static_cast<size_t>(count)) {
    size_t begin = 0;
    size_t end = 0;
    narrow = !ChangedSpan(last->Bytes.data(), bytes, last->Bytes.size(), begin, end) ||
             end - begin <= sizeof(uint64_t);
  }
  last->Bytes.assign(bytes, bytes + count);
  return narrow;
}

bool TPhysicalFile::MapThrough(int64_t end, bool measure) {
  if (measure || map_ == nullptr) {
    const int64_t size = FileSizeOfHandle(osHandle_);
    if (size < 0) return false;
    knownSize_ = size;
  }
  const int64_t readable = std::min(knownSize_, kHeadLimit);
  if (map_ != nullptr && end <= mapLength_) {
    if (readable != headLength_) {
      std::unique_lock replacing(descriptorLock_);
      headLength_ = readable;
    }
    return true;
  }
  // Room to grow into, so that a file written as it grows is seldom mapped again.
  pageBytes_ = std::max<int64_t>(sysconf(_SC_PAGESIZE), 4096);
  const int64_t wanted = std::max(end, knownSize_) + std::max<int64_t>(knownSize_ / 4, int64_t{1} << 20);
  const int64_t length = (wanted + pageBytes_ - 1) / pageBytes_ * pageBytes_;
  std::unique_lock replacing(descriptorLock_);
  DropMapping();
  map_ = MapFileShared(osHandle_, length, !readOnly_);
  mapWritable_ = map_ != nullptr && !readOnly_;
  // Where the system refuses a writable mapping, header reads still go without a system call.
  if (map_ == nullptr && !readOnly_) map_ = MapFileShared(osHandle_, length, false);
  if (map_ == nullptr) return false;
  mapLength_ = length;
  headLength_ = readable;
  touched_.Clear();
  return true;
}

bool TPhysicalFile::PagesTouched(int64_t offset, int64_t count) const {
  const int64_t last = (offset + count - 1) / pageBytes_;
  for (int64_t page = offset / pageBytes_; page <= last; ++page) {
    if (!touched_.Has(static_cast<uint64_t>(page))) return false;
  }
  return true;
}

void TPhysicalFile::NoteTouchedPages(int64_t offset, int64_t count) {
  const int64_t last = (offset + count - 1) / pageBytes_;
  for (int64_t page = offset / pageBytes_; page <= last; ++page) {
    if (touched_.Add(static_cast<uint64_t>(page))) ++touchedPages_;
  }
  if (touchedPages_ > kTouchedPagesKept) {
    ReleaseMappedPages(map_, mapLength_);
    touched_.Clear();
    touchedPages_ = 0;
  }
}

void TPhysicalFile::MapHead(int32_t count) {
  if (map_ != nullptr && (count <= headLength_ || headLength_ >= kHeadLimit)) return;
  MapThrough(count, true);
}

void TPhysicalFile::Remeasure() {
  const int64_t size = FileSizeOfHandle(osHandle_);
  knownSize_ = std::max<int64_t>(size, 0);
  if (headLength_ > knownSize_) {
    std::unique_lock replacing(descriptorLock_);
    headLength_ = knownSize_;
  }
}

bool TPhysicalFile::WriteThroughMapping(const void* buffer, int32_t count) {
  if (count <= 0 || buffer == nullptr || exclusive_ || readOnly_ || osHandle_ == kInvalidHandle) return false;
  const int64_t end = position_ + count;
  if (map_ == nullptr && !MapThrough(end, true)) return false;
  // Bytes the file may not hold yet go to the system, which lengthens the file.
  if (end > knownSize_) return false;
  if (end > mapLength_ && !MapThrough(end, false)) return false;
  if (!mapWritable_) return false;
  uint8_t* target = map_ + position_;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // Readers of ReadAt copy the head under the shared lock: they see a header whole, before or after.
  std::unique_lock storing(descriptorLock_, std::defer_lock);
  if (position_ < headLength_) storing.lock();
  // Only where one store makes the change (a count in a tree page, say): a copy of more could be cut
  // anywhere by a kill, which the checks of a torn page or header do not expect.
  if (!PagesTouched(position_, count) && !ChangesOneWord(bytes, count)) return false;
  const TMappedStore stored = StoreChangedWord(target, bytes, static_cast<size_t>(count));
  if (storing.owns_lock()) storing.unlock();
  if (stored == TMappedStore::Faulted) {
    // The file is shorter than known, or a page could not be read in: the system's write says which.
    Remeasure();
    return false;
  }
  NoteTouchedPages(position_, count);
  return stored == TMappedStore::Stored;
}

size_t TPhysicalFile::TouchedBytes() {
  TCriticalGuard guard(fileLock_);
  return touched_.Bytes();
}

TOSHandle TPhysicalFile::OSHandle() {
  TCriticalGuard guard(fileLock_);
  return osHandle_;
}

int64_t TPhysicalFile::GetSize() {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return 0;
  // Asked of the descriptor, so the shared file pointer stays where another user left it.
  return std::max<int64_t>(0, FileSizeOfHandle(osHandle_));
}

int32_t TPhysicalFile::CreateFile() {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ != kInvalidHandle) return -VASKOR_OSEACCES;  // the registry never creates over a user
  const TOSHandle handle = CreateOrReplaceFile(name_, temporary_, hidden_);
  if (handle == kInvalidHandle) return -engine_.RecordOSError();
  std::unique_lock replacing(descriptorLock_);
  ForgetNotes();
  osHandle_ = handle;
  position_ = 0;
  readOnly_ = false;
  readOnlyAttribute_ = false;
  const int32_t id = TBaseFile::CreateFile();
  if (id < 0) Close(0);
  return id;
}

int32_t TPhysicalFile::Open(bool readOnly) {
  TCriticalGuard guard(fileLock_);
  if (handles_.empty()) {
    readOnly_ = readOnly;
    readOnlyAttribute_ = false;
    const int attribute = IsFileReadOnly(name_);
    if (attribute < 0) return -engine_.RecordOSError();
    if (attribute == 1) readOnly_ = readOnlyAttribute_ = true;
    TOSHandle handle = OpenExistingFile(name_, readOnly_, exclusive_, temporary_, hidden_);
    if (handle == kInvalidHandle) {
      // Only a file that may not be written is retried for reading; a file held by another handle
      // (sharing violation) is not, or a writer racing a brief exclusive open would end up read-only.
      if (readOnly_ || GetLastOSError() != ERROR_ACCESS_DENIED) return -engine_.RecordOSError();
      handle = OpenExistingFile(name_, true, exclusive_, temporary_, hidden_);
      if (handle == kInvalidHandle) return -engine_.RecordOSError();
      readOnly_ = true;
    }
    std::unique_lock replacing(descriptorLock_);
    ForgetNotes();
    osHandle_ = handle;
    position_ = 0;
  } else if (readOnly_ && !readOnly && !readOnlyAttribute_ && rangeCount_ == 0) {
    // A writer must not be handed a descriptor that refuses writes only when it first writes.
    const TOSHandle handle = OpenExistingFile(name_, false, exclusive_, temporary_, hidden_);
    if (handle != kInvalidHandle) {
      std::unique_lock replacing(descriptorLock_);
      DropMapping();
      CloseFileHandle(osHandle_);
      osHandle_ = handle;
      readOnly_ = false;
    }
  }
  if (presenceReleased_) {
    // Every other handle was parked after the registry found them in use: the new one needs the
    // presence, on the file its name still names.
    if (stale_ || !RetakePresence(osHandle_)) return -VASKOR_OSEACCES;
    presenceReleased_ = false;
    if (!HandleNamesFile(osHandle_, name_)) {
      stale_ = true;
      presenceReleased_ = ReleasePresence(osHandle_);
      return -VASKOR_OSEACCES;
    }
  }
  const int32_t id = TBaseFile::Open(readOnly);
  if (id < 0 && handles_.empty()) Close(0);
  return id;
}

void TPhysicalFile::Close(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  TBaseFile::Close(handle);
  // No other handle is left to read the notes.
  if (handles_.size() < 2) ForgetNotes();
  if (handles_.empty() && osHandle_ != kInvalidHandle) {
    std::unique_lock replacing(descriptorLock_);
    DropMapping();
    knownSize_ = 0;
    presenceReleased_ = false;
    CloseFileHandle(osHandle_);
    osHandle_ = kInvalidHandle;
    rangeCount_ = 0;
    sharedBytes_.clear();
    // The system's locks went with the descriptor: nothing passed on is held any more.
    for (TPairState& state : pairs_) state.Passed = false;
    position_ = 0;
  }
}

void TPhysicalFile::Park(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  TBaseFile::Park(handle);
  if (presenceReleased_ || parked_.size() != handles_.size() || exclusive_ || temporary_ || rangeCount_ > 0 ||
      osHandle_ == kInvalidHandle) {
    return;
  }
  presenceReleased_ = ReleasePresence(osHandle_);
}

bool TPhysicalFile::Unpark(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  if (stale_ || detached_ || FindHandle(handle) < 0) return false;
  if (presenceReleased_) {
    if (!RetakePresence(osHandle_)) return false;
    presenceReleased_ = false;
    // Without the presence anyone could have deleted or replaced the file; held since, it stays.
    if (!HandleNamesFile(osHandle_, name_)) {
      stale_ = true;
      presenceReleased_ = ReleasePresence(osHandle_);
      return false;
    }
  }
  return TBaseFile::Unpark(handle);
}

bool TPhysicalFile::Idle() {
  TCriticalGuard guard(fileLock_);
  return presenceReleased_ && !handles_.empty() && parked_.size() == handles_.size();
}

int32_t TPhysicalFile::Rename(const std::string& newName) {
  TCriticalGuard guard(fileLock_);
  if (!RenameFileByName(name_, newName)) return -engine_.RecordOSError();
  return TBaseFile::Rename(newName);
}

int32_t TPhysicalFile::Delete() {
  TCriticalGuard guard(fileLock_);
  if (!DeleteFileByName(name_)) return -engine_.RecordOSError();
  return 0;
}

int32_t TPhysicalFile::Read(int32_t /*handle*/, void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  if (count == 0) return 0;
  // Another process may change a shared file's header at any time; an exclusive one re-reads it seldom.
  if (position_ == 0 && count > 0 && !exclusive_ && osHandle_ != kInvalidHandle) {
    MapHead(count);
    if (count <= headLength_ && buffer != nullptr &&
        CopyMappedBytes(buffer, map_, static_cast<size_t>(count))) {
      position_ = count;
      return count;
    }
  }
  const int32_t got = ReadFileBytesAt(osHandle_, buffer, count, position_);
  if (got > 0) position_ += got;
  return got;
}

int32_t TPhysicalFile::ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
  if (count == 0) return 0;
  if (offset < 0 || count < 0) return -1;
  {
    std::shared_lock reading(descriptorLock_);
    if (osHandle_ == kInvalidHandle) return -1;
    if (offset != 0 || exclusive_) return ReadFileBytesAt(osHandle_, buffer, count, offset);
    if (count <= headLength_ && buffer != nullptr &&
        CopyMappedBytes(buffer, map_, static_cast<size_t>(count))) {
      return count;
    }
  }
  // The head is not mapped yet (or too short): mapped under the file lock, as a plain read does.
  TCriticalGuard guard(fileLock_);
  const int64_t kept = position_;
  position_ = 0;
  const int32_t got = Read(handle, buffer, count);
  position_ = kept;
  return got;
}

int32_t TPhysicalFile::Write(int32_t handle, const void* buffer, int32_t count) {
  TCriticalGuard guard(fileLock_);
  if (count == 0) return 0;
  const int32_t put =
      WriteThroughMapping(buffer, count) ? count : WriteFileBytesAt(osHandle_, buffer, count, position_);
  if (put > 0) knownSize_ = std::max(knownSize_, position_ + put);
  if (Noting()) {
    if (put == count) {
      TWriteNote note{.Handle = handle, .Offset = position_, .Length = count};
      if (count <= kNoteBytesKept) {
        // The bytes of a dropped note serve again: a note per write allocates nothing in the long run.
        {
          const std::unique_lock noting(notesLock_);
          if (!spareBytes_.empty()) {
            note.Bytes = std::move(spareBytes_.back());
            spareBytes_.pop_back();
          }
        }
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        note.Bytes.assign(bytes, bytes + count);
      }
      AddNote(std::move(note));
    } else {
      // Some of the bytes may have reached the file: no note could say which.
      ForgetNotes();
    }
  }
  if (put > 0) position_ += put;
  return put;
}

uint64_t TPhysicalFile::NoteSequence() {
  // Without the lock: a session that waits for a table's lock asks at every turn whether there is news.
  return noteSequence_.load(std::memory_order_acquire);
}

bool TPhysicalFile::VisitNotesSince(uint64_t seen, bool newestFirst,
                                    const std::function<void(const TWriteNote&)>& visit) {
  // Shared: the sessions of a server catching up at once do not wait for each other.
  const std::shared_lock noting(notesLock_);
  if (seen > noteSequence_) return false;
  if (seen == noteSequence_) return true;
  // Sequence numbers are consecutive within the notes: a gap after `seen` means dropped notes.
  if (notes_.empty() || notes_.front().Sequence > seen + 1) return false;
  const auto first = notes_.begin() + static_cast<ptrdiff_t>(seen + 1 - notes_.front().Sequence);
  // The notes were written by other threads and lie in blocks of a few each: a visit that waits for one
  // note after another waits for the other processors' caches as often. The notes a few steps on are
  // asked for ahead, so that their loads overlap. Both walk by iterators stepped one at a time: indexing
  // a deque divides and looks up its block at every step, which cost a catch-up as much as its visits.
  const ptrdiff_t count = notes_.end() - first;
  if (newestFirst) {
    auto ahead = count > kNotesAhead ? notes_.end() - kNotesAhead : first;
    for (auto at = notes_.end(); at != first;) {
      --at;
      if (ahead != first) __builtin_prefetch(&*--ahead);
      visit(*at);
    }
  } else {
    auto ahead = count > kNotesAhead ? first + kNotesAhead : notes_.end();
    for (auto at = first; at != notes_.end(); ++at) {
      if (ahead != notes_.end()) __builtin_prefetch(&*ahead++);
      visit(*at);
    }
  }
  return true;
}

void TPhysicalFile::NoteCounterMove(int32_t handle, int32_t before, int32_t after) {
  TCriticalGuard guard(fileLock_);
  if (Noting()) AddNote(TWriteNote{.Handle = handle, .CountBefore = before, .CountAfter = after});
}

void TPhysicalFile::AddNote(TWriteNote note) {
  const std::unique_lock noting(notesLock_);
  const uint64_t sequence = noteSequence_.load(std::memory_order_relaxed) + 1;
  note.Sequence = sequence;
  notedBytes_ += static_cast<int64_t>(note.Bytes.size());
  notes_.push_back(std::move(note));
  // Told only once the note is there to visit.
  noteSequence_.store(sequence, std::memory_order_release);
  while (notes_.size() > kNoteCountLimit || notedBytes_ > kNoteBytesLimit) {
    notedBytes_ -= static_cast<int64_t>(notes_.front().Bytes.size());
    if (notes_.front().Bytes.capacity() > 0 && spareBytes_.size() < kSpareNoteBytes) {
      spareBytes_.push_back(std::move(notes_.front().Bytes));
    }
    notes_.pop_front();
  }
}

void TPhysicalFile::ForgetNotes() {
  const std::unique_lock noting(notesLock_);
  notes_.clear();
  spareBytes_.clear();
  notedBytes_ = 0;
  noteSequence_.fetch_add(1, std::memory_order_release);
}

int32_t TPhysicalFile::Truncate(int32_t /*handle*/) {
  TCriticalGuard guard(fileLock_);
  ForgetNotes();
  // Bytes past the new end must not be touched through the mapping, even while the cut may still fail.
  if (position_ < headLength_) {
    std::unique_lock replacing(descriptorLock_);
    headLength_ = position_;
  }
  knownSize_ = std::min(knownSize_, position_);
  if (!TruncateFileAtSize(osHandle_, position_)) return -engine_.RecordOSError();
  knownSize_ = position_;
  return 0;
}

bool TPhysicalFile::Flush(int32_t /*handle*/) {
  TCriticalGuard guard(fileLock_);
  return FlushFileHandle(osHandle_);
}

int64_t TPhysicalFile::Seek(int32_t /*handle*/, int origin, int64_t offset) {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) {
    SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
    return -1;
  }
  int64_t base = 0;
  switch (origin) {
    case soBeginning:
      break;
    case soCurrent:
      base = position_;
      break;
    case soEnd:
      base = FileSizeOfHandle(osHandle_);
      if (base < 0) return -1;
      break;
    default:
      SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
      return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EOVERFLOW);
    return -1;
  }
  if (target < 0) {
    SetLastOSError(ERROR_NEGATIVE_SEEK, EINVAL);
    return -1;
  }
  position_ = target;
  return target;
}

namespace {

// One step of a spinning wait, easing the core for its sibling thread.
void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The file lock for byte-range locks, taken after spinning a while: a lock call holds it for a
// microsecond or two, far less than putting a waiter to sleep and waking it again costs. Readers of one
// table in many sessions take and give back their shared read byte this way at every cache miss.
class TSpinningGuard {
 public:
  explicit TSpinningGuard(TCriticalSection& section) : section_(section) {
    for (int tries = 0; tries < kSpinTries; ++tries) {
      if (section_.try_lock()) return;
      CpuPause();
    }
    section_.lock();
  }
  ~TSpinningGuard() { section_.unlock(); }
  TSpinningGuard(const TSpinningGuard&) = delete;
  TSpinningGuard& operator=(const TSpinningGuard&) = delete;

 private:
  // Measured with many sessions reading one table: far fewer tries let most waiters sleep after all.
  static constexpr int kSpinTries = 4000;
  TCriticalSection& section_;
};

}  // namespace

bool TPhysicalFile::LockRange(int64_t offset, int64_t length) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return false;
  DropIdleSharedBytes(offset, length);
  if (!LockFileRegion(osHandle_, offset, length)) return false;
  ++rangeCount_;
  NoteTurn();
  return true;
}

bool TPhysicalFile::UnlockRange(int64_t offset, int64_t length) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TSpinningGuard guard(fileLock_);
  return osHandle_ != kInvalidHandle && ReleaseHeld(offset, length);
}

bool TPhysicalFile::ReleaseHeld(int64_t offset, int64_t length) {
  if (!UnlockFileRegion(osHandle_, offset, length)) return false;
  --rangeCount_;
  NoteRelease();
  MarkSharedBytesLost(offset, length);
  return true;
}

// ---- Lock pairs passed on within the process

TPhysicalFile::TPairState* TPhysicalFile::FindPair(const TLockPair& pair) {
  for (TPairState& state : pairs_) {
    if (state.Pair == pair) return &state;
  }
  return nullptr;
}

TPhysicalFile::TPairWait::TPairWait(TPhysicalFile& file, const TLockPair& pair) : file_(file), pair_(pair) {
  TSpinningGuard guard(file_.fileLock_);
  TPairState* state = file_.FindPair(pair_);
  if (state == nullptr) state = &file_.pairs_.emplace_back(TPairState{.Pair = pair_});
  ++state->Waiters;
}

TPhysicalFile::TPairWait::~TPairWait() {
  const TReleaseWake wake(file_);  // after the file lock is given back
  TSpinningGuard guard(file_.fileLock_);
  TPairState* state = file_.FindPair(pair_);
  if (state == nullptr || --state->Waiters > 0) return;
  if (state->Passed && file_.osHandle_ != kInvalidHandle) {
    // Passed on to waiters who all went: no one else would ever give it back. A refused release cannot
    // be reported from here; the locks then go with the descriptor.
    file_.ReleaseHeld(pair_.RangeOffset, pair_.RangeLength);
    file_.ReleaseHeld(pair_.Byte, 1);
  }
  file_.pairs_.erase(file_.pairs_.begin() + (state - file_.pairs_.data()));
}

bool TPhysicalFile::TakePassedPair(const TLockPair& pair) {
  TSpinningGuard guard(fileLock_);
  TPairState* state = FindPair(pair);
  if (state == nullptr || !state->Passed) return false;
  state->Passed = false;
  NoteTurn(true);
  return true;
}

bool TPhysicalFile::ReleasePair(const TLockPair& pair) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return false;
  TPairState* state = FindPair(pair);
  if (state != nullptr && state->Waiters > 0 && !state->Passed && state->Passes < kMostPasses) {
    state->Passed = true;
    ++state->Passes;
    NotePass();
    return true;
  }
  if (state != nullptr) state->Passes = 0;
  // Usually one system call for both; taken apart only when one of them is not held as named.
  if (UnlockFileRegionPair(osHandle_, pair.RangeOffset, pair.RangeLength, pair.Byte, 1)) {
    rangeCount_ -= 2;
    NoteRelease();
    MarkSharedBytesLost(pair.RangeOffset, pair.RangeLength);
    MarkSharedBytesLost(pair.Byte, 1);
    return true;
  }
  const bool range = ReleaseHeld(pair.RangeOffset, pair.RangeLength);
  return ReleaseHeld(pair.Byte, 1) && range;
}

bool TPhysicalFile::LockRangeOver(int64_t offset, int64_t length,
                                  const std::function<bool(int64_t offset, int64_t length)>& absorb) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TCriticalGuard guard(fileLock_);
  int32_t delta = 0;
  if (osHandle_ == kInvalidHandle) return false;
  DropIdleSharedBytes(offset, length);
  if (!LockFileRegionOver(osHandle_, offset, length, absorb, delta)) return false;
  rangeCount_ += delta;
  NoteTurn();
  return true;
}

bool TPhysicalFile::UnlockRangePart(int64_t offset, int64_t length) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TCriticalGuard guard(fileLock_);
  int32_t delta = 0;
  if (osHandle_ == kInvalidHandle || !UnlockFileRegionPart(osHandle_, offset, length, delta)) return false;
  rangeCount_ += delta;
  NoteRelease();
  MarkSharedBytesLost(offset, length);
  return true;
}

bool TPhysicalFile::UnlockRanges(int64_t offset, int64_t length) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TCriticalGuard guard(fileLock_);
  int32_t released = 0;
  if (osHandle_ == kInvalidHandle || !UnlockFileRegions(osHandle_, offset, length, released)) return false;
  rangeCount_ -= released;
  NoteRelease();
  MarkSharedBytesLost(offset, length);
  return true;
}

bool TPhysicalFile::SplitRange(int64_t offset) {
  TCriticalGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle || !SplitFileRegion(osHandle_, offset)) return false;
  ++rangeCount_;
  return true;
}

bool TPhysicalFile::AwaitRelease(uint32_t seen, TClock::time_point end) const {
  return AwaitChange(releases_, releasedAt_, watchers_, sleepers_, seen, end);
}

bool TPhysicalFile::AwaitPass(uint32_t seen, TClock::time_point end) const {
  return AwaitChange(passes_, passedAt_, passWatchers_, passSleepers_, seen, end);
}

bool TPhysicalFile::AwaitChange(const std::atomic<uint32_t>& count, const std::atomic<int64_t>& holdAt,
                                std::atomic<int32_t>& watchers, std::atomic<int32_t>& sleepers, uint32_t seen,
                                TClock::time_point end) {
  const auto moved = [&] { return count.load(std::memory_order_acquire) != seen; };
  // A lock held for an append passes on within microseconds, sooner than a sleeping thread wakes: the
  // first few waiters watch while the hold is young, yielding their processors now and then so that the
  // holder is not kept from finishing, and sleep once it is not until a release wakes them or the time
  // is over.
  bool released = false;
  const TClock::time_point holdStart{TClock::duration(holdAt.load(std::memory_order_relaxed))};
  const auto watchStop = WatchStop(holdStart, end);
  if (TClock::now() < watchStop) {
    if (watchers.fetch_add(1) < kMostWatchers) {
      for (;;) {
        // The clock is asked now and then, and the processor yielded only every few microseconds: a
        // yield is a system call, and many waiters yielding at a high rate slow the holder's own system
        // calls.
        for (int spin = 0; spin < 512 && !released; ++spin) {
          released = moved();
          CpuPause();
        }
        if (released || TClock::now() >= watchStop) break;
        std::this_thread::yield();
      }
    }
    watchers.fetch_sub(1);
  }
  if (released || moved() || TClock::now() >= end) return released || moved();
  sleepers.fetch_add(1);
  do {
    WaitWhileValue(count, seen, end);
    released = moved();
  } while (!released && TClock::now() < end);
  sleepers.fetch_sub(1);
  return released;
}

void TPhysicalFile::NoteRelease() {
  NoteTurn();
  releases_.fetch_add(1);
  passes_.fetch_add(1);
}

void TPhysicalFile::NotePass() {
  NoteTurn(true);
  passes_.fetch_add(1);
}

namespace {
thread_local const TPhysicalFile* wakingFile = nullptr;  // the file of this thread's outermost wake
}  // namespace

TPhysicalFile::TReleaseWake::TReleaseWake(const TPhysicalFile& file)
    : file_(file), before_(file.ReleaseCount()), passesBefore_(file.PassCount()), outer_(wakingFile) {
  wakingFile = &file;
}

TPhysicalFile::TReleaseWake::~TReleaseWake() {
  wakingFile = outer_;
  if (outer_ == &file_) return;
  // Sequentially consistent on both sides: a sleeper counts itself before the kernel compares the
  // count, so either it sees the new count or this sees the sleeper.
  // What came free may serve every sleeper at once (readers share one byte); a pair is taken by one.
  if (file_.releases_.load() != before_ && file_.sleepers_.load() > 0) WakeValueWaiters(file_.releases_);
  if (file_.passes_.load() != passesBefore_ && file_.passSleepers_.load() > 0) WakeValueWaiter(file_.passes_);
}

bool TPhysicalFile::LockSharedByte(int64_t group, int64_t& byte) {
  TSpinningGuard guard(fileLock_);
  if (osHandle_ == kInvalidHandle) return false;
  auto held = sharedBytes_.find(group);
  if (held != sharedBytes_.end() && held->second.Lost && held->second.Holders == 0) {
    sharedBytes_.erase(held);  // an idle byte released through another call meanwhile: taken afresh
    held = sharedBytes_.end();
  }
  if (held != sharedBytes_.end()) {
    ++held->second.Holders;
    byte = held->second.Byte;
    return true;
  }
  if (!LockFileRegion(osHandle_, byte, 1)) return false;
  sharedBytes_.emplace(group, TSharedByte{byte, 1});
  ++rangeCount_;
  NoteTurn();
  return true;
}

bool TPhysicalFile::UnlockSharedByte(int64_t group) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  bool arm = false;
  {
    TSpinningGuard guard(fileLock_);
    auto held = sharedBytes_.find(group);
    if (held == sharedBytes_.end() || held->second.Holders == 0) return false;
    if (--held->second.Holders > 0) return true;
    if (held->second.Lost) {
      // Released already through another lock call: the system would refuse this release.
      sharedBytes_.erase(held);
      return false;
    }
    if (SharedBytesLinger() && osHandle_ != kInvalidHandle) {
      held->second.IdleSince = TClock::now();
      arm = !lingering_;
      lingering_ = true;
      // An idle byte gives way to any lock of this process: its waiters may try again.
      NoteRelease();
    } else {
      const int64_t byte = held->second.Byte;
      sharedBytes_.erase(held);
      if (osHandle_ == kInvalidHandle || !UnlockFileRegion(osHandle_, byte, 1)) return false;
      --rangeCount_;
      NoteRelease();
      return true;
    }
  }
  // Outside the file lock: the keeper takes that lock inside its own.
  if (arm) TIdleByteKeeper::Instance().Arm(this);
  return true;
}

bool TPhysicalFile::SharedBytesLinger() const {
  return engine_.IsServerEngine() && lingerNs.load(std::memory_order_relaxed) > 0;
}

void TPhysicalFile::SetSharedByteLinger(std::chrono::nanoseconds linger) {
  lingerNs.store(std::max<int64_t>(0, linger.count()));
}

std::chrono::nanoseconds TPhysicalFile::SharedByteLinger() {
  return std::chrono::nanoseconds(lingerNs.load());
}

bool TPhysicalFile::ReleaseIdleSharedBytes(TClock::time_point now, TClock::time_point& next) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TCriticalGuard guard(fileLock_);
  next = TClock::time_point::max();
  const std::chrono::nanoseconds linger(lingerNs.load(std::memory_order_relaxed));
  bool released = true;
  for (auto held = sharedBytes_.begin(); held != sharedBytes_.end();) {
    if (held->second.Holders > 0) {
      ++held;
      continue;
    }
    if (now - held->second.IdleSince < linger) {
      next = std::min(next, held->second.IdleSince + linger);
      ++held;
      continue;
    }
    if (held->second.Lost) {
      released = false;
    } else if (osHandle_ != kInvalidHandle && UnlockFileRegion(osHandle_, held->second.Byte, 1)) {
      --rangeCount_;
      NoteRelease();
    } else {
      released = false;
    }
    held = sharedBytes_.erase(held);
  }
  // Taken off the list with this answer: a byte that falls idle later puts the file on it again.
  if (next == TClock::time_point::max()) lingering_ = false;
  return released;
}

bool TPhysicalFile::ReleaseIdleSharedByte(int64_t group) {
  const TReleaseWake wake(*this);  // after the file lock is given back
  TSpinningGuard guard(fileLock_);
  auto held = sharedBytes_.find(group);
  if (held == sharedBytes_.end() || held->second.Holders > 0) return true;
  const int64_t byte = held->second.Byte;
  const bool lost = held->second.Lost;
  sharedBytes_.erase(held);
  if (lost || osHandle_ == kInvalidHandle || !UnlockFileRegion(osHandle_, byte, 1)) return false;
  --rangeCount_;
  NoteRelease();
  return true;
}

void TPhysicalFile::MarkSharedBytesLost(int64_t offset, int64_t length) {
  for (auto& [group, held] : sharedBytes_) {
    if (held.Byte >= offset && held.Byte - offset < length) held.Lost = true;
  }
}

void TPhysicalFile::DropIdleSharedBytes(int64_t offset, int64_t length) {
  for (auto held = sharedBytes_.begin(); held != sharedBytes_.end();) {
    const int64_t byte = held->second.Byte;
    if (held->second.Holders > 0 || byte < offset || byte - offset >= length) {
      ++held;
      continue;
    }
    if (!held->second.Lost && UnlockFileRegion(osHandle_, byte, 1)) {
      --rangeCount_;
      NoteRelease();
    }
    held = sharedBytes_.erase(held);
  }
}

}  // namespace vaskor
