// The shared file object (see basefile.h): handle ids with their positions, size bookkeeping and the
// byte-range lock list that in-memory files use in place of the operating system's locks.
// Invariant: no two lock entries overlap, whichever handle or thread asked for them.
#include "engine/storage/files/basefile.h"

#include <algorithm>
#include <iterator>

#include "engine/runtime/errors.h"

namespace vaskor {

TBaseFile::TBaseFile(TDataEngine& engine, std::string name) : engine_(engine), name_(std::move(name)) {
  // Reserving 64 entries sets only the starting capacity. The vector still grows past it, and that
  // growth moves the entries.
  handles_.reserve(64);
}

TBaseFile::~TBaseFile() = default;

int64_t TBaseFile::GetSize() {
  TCriticalGuard guard(fileLock_);
  return size_;
}

int32_t TBaseFile::CreateFile() {
  TCriticalGuard guard(fileLock_);
  const int32_t handle = AddHandle();
  // The size is reset only once a handle was obtained, so a failed create leaves the contents'
  // size alone. Handles already open keep their positions, which may now lie past the end.
  if (handle > 0) size_ = 0;
  return handle;
}

int32_t TBaseFile::Open(bool /*readOnly*/) {
  TCriticalGuard guard(fileLock_);
  return AddHandle();
}

// Callers hold fileLock_. Success gives a new id with its position at 0, failure a negative error
// code.
int32_t TBaseFile::AddHandle() {
  // Ids are never reused; running out of them is the same as running out of handles.
  if (lastHandleId_ == INT32_MAX) return -VASKOR_OSEMFILE;
  handles_.push_back({++lastHandleId_, 0});
  return lastHandleId_;
}

void TBaseFile::Close(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  const int32_t index = FindHandle(handle);
  if (index >= 0) handles_.erase(handles_.begin() + index);
  std::erase(parked_, handle);
}

void TBaseFile::Park(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  if (FindHandle(handle) >= 0 && std::find(parked_.begin(), parked_.end(), handle) == parked_.end()) {
    parked_.push_back(handle);
  }
}

bool TBaseFile::Unpark(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  // Once detached, the call fails and the handle stays in the parked list.
  if (detached_) return false;
  std::erase(parked_, handle);
  return true;
}

void TBaseFile::Detach() {
  TCriticalGuard guard(fileLock_);
  detached_ = true;
}

int32_t TBaseFile::Rename(const std::string& newName) {
  TCriticalGuard guard(fileLock_);
  name_ = newName;
  return 0;
}

int32_t TBaseFile::Delete() {
  return 0;
}

// Only bookkeeping happens here: the buffer is not filled, and the result is the count that fits
// before the end. With size 10 and position 7, a read of 5 returns 3 and leaves the position at
// 10.
int32_t TBaseFile::Read(int32_t handle, void* /*buffer*/, int32_t count) {
  TCriticalGuard guard(fileLock_);
  THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || entry->Position < 0 || entry->Position > size_) return 0;
  if (count < 0) return -1;
  if (entry->Position + count > size_) {
    count = static_cast<int32_t>(size_ - entry->Position);
    entry->Position = size_;
  } else {
    entry->Position += count;
  }
  return count;
}

// Holding fileLock_ across both calls keeps another thread from moving the position between them.
// The lock must be re-entrant, since Seek and Read take it again. The handle's position is not
// restored afterwards.
int32_t TBaseFile::ReadAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
  TCriticalGuard guard(fileLock_);
  if (Seek(handle, soBeginning, offset) != offset) return -1;
  return Read(handle, buffer, count);
}

int32_t TBaseFile::Write(int32_t handle, const void* /*buffer*/, int32_t count) {
  TCriticalGuard guard(fileLock_);
  THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || count == 0) return 0;
  // The negative count is ruled out first, so INT64_MAX - count cannot itself overflow.
  if (count < 0 || entry->Position < 0 || entry->Position > INT64_MAX - count) return -1;
  entry->Position += count;
  // Writing inside the file leaves the size alone. Writing beyond it extends the size over any
  // gap: size 10, position 20 and count 5 give 25.
  size_ = std::max(size_, entry->Position);
  return count;
}

int32_t TBaseFile::Truncate(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  const THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr || entry->Position < 0) return -VASKOR_OSEBADF;
  // A position past the end makes the file longer, and the positions of other handles stay as they
  // are.
  size_ = entry->Position;
  return 0;
}

bool TBaseFile::Flush(int32_t /*handle*/) {
  return true;
}

int64_t TBaseFile::Seek(int32_t handle, int origin, int64_t offset) {
  TCriticalGuard guard(fileLock_);
  THandleEntry* entry = HandleEntry(handle);
  if (entry == nullptr) return 0;
  int64_t base = 0;
  switch (origin) {
    case soBeginning:
      base = 0;
      break;
    case soCurrent:
      base = entry->Position;
      break;
    case soEnd:
      base = size_;
      break;
    default:
      return entry->Position;
  }
  int64_t position = 0;
  // An offset that would overflow leaves the position where it is.
  if (!__builtin_add_overflow(base, offset, &position)) entry->Position = position;
  return entry->Position;
}

namespace {

// The held range holding or starting after `offset`'s place: the first whose last byte is at or past it.
std::map<int64_t, int64_t>::iterator FirstReaching(std::map<int64_t, int64_t>& locks, int64_t offset) {
  auto at = locks.upper_bound(offset);
  // Ranges never overlap, so only the one just before can still cover the offset. With 0..4 and
  // 10..19 held, offset 12 steps back to 10..19, while offset 7 yields 10..19 directly.
  if (at != locks.begin() && std::prev(at)->second >= offset) --at;
  return at;
}

}  // namespace

bool TBaseFile::LockRange(int64_t offset, int64_t length) {
  TCriticalGuard guard(listLock_);
  // Ends are inclusive, so length - 1 is used throughout and a range may reach INT64_MAX itself.
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) return false;
  const int64_t end = offset + (length - 1);
  const auto at = FirstReaching(locks_, offset);
  if (at != locks_.end() && at->first <= end) return false;
  locks_.emplace_hint(at, offset, end);
  return true;
}

// The offset must be the exact start of an entry, which is then removed whole, whatever length was
// passed.
bool TBaseFile::UnlockRange(int64_t offset, int64_t /*length*/) {
  TCriticalGuard guard(listLock_);
  return locks_.erase(offset) != 0;
}

// Replaces the ranges lying wholly inside the request with a single one, if absorb accepts each.
// With 10..14 and 20..24 held, a request for 10..29 calls absorb(10, 5) and absorb(20, 5), then
// leaves only 10..29. A range sticking out at either side refuses the request.
bool TBaseFile::LockRangeOver(int64_t offset, int64_t length,
                              const std::function<bool(int64_t offset, int64_t length)>& absorb) {
  TCriticalGuard guard(listLock_);
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) return false;
  const int64_t end = offset + (length - 1);
  const auto first = FirstReaching(locks_, offset);
  if (first != locks_.end() && first->first < offset) return false;
  auto last = first;
  for (; last != locks_.end() && last->first <= end; ++last) {
    // absorb runs under listLock_ and must not change the lock list, as the iterators are still in
    // use. A refusal leaves the list untouched, though earlier ranges have already been offered.
    if (last->second > end || !absorb(last->first, last->second - last->first + 1)) return false;
  }
  locks_.emplace_hint(locks_.erase(first, last), offset, end);
  return true;
}

bool TBaseFile::UnlockRangePart(int64_t offset, int64_t length) {
  TCriticalGuard guard(listLock_);
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) return false;
  const int64_t end = offset + (length - 1);
  auto held = locks_.upper_bound(offset);
  if (held == locks_.begin()) return false;
  --held;
  // Both bounds are copied because erasing the entry invalidates the iterator.
  const int64_t start = held->first;
  const int64_t heldEnd = held->second;
  if (heldEnd < end) return false;
  locks_.erase(held);
  if (start < offset) locks_.emplace(start, offset - 1);
  if (end < heldEnd) locks_.emplace(end + 1, heldEnd);
  return true;
}

// Releases a gapless run of entries that starts and ends exactly at the request, such as 0..9 and
// 10..19 for offset 0 and length 20. Nothing is erased until the whole run has been checked.
bool TBaseFile::UnlockRanges(int64_t offset, int64_t length) {
  TCriticalGuard guard(listLock_);
  if (offset < 0 || length < 1 || offset > INT64_MAX - (length - 1)) return false;
  const int64_t end = offset + (length - 1);
  const auto first = locks_.find(offset);
  auto last = first;
  for (int64_t at = offset; at <= end; ++last) {
    if (last == locks_.end() || last->first != at || last->second > end) return false;
    if (last->second == end) {
      locks_.erase(first, std::next(last));
      return true;
    }
    at = last->second + 1;
  }
  return false;
}

bool TBaseFile::SplitRange(int64_t offset) {
  TCriticalGuard guard(listLock_);
  // An entry starting exactly at the offset is not split, since lower_bound stops on it and its
  // predecessor ends earlier. Splitting 0..99 at 40 gives 0..39 and 40..99.
  auto held = locks_.lower_bound(offset);
  if (held == locks_.begin() || std::prev(held)->second < offset) return false;
  --held;
  const int64_t end = held->second;
  held->second = offset - 1;
  locks_.emplace_hint(std::next(held), offset, end);
  return true;
}

// The returned index stays valid only while the caller holds fileLock_, as Close shifts later
// entries down.
int32_t TBaseFile::FindHandle(int32_t handle) {
  TCriticalGuard guard(fileLock_);
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].Id == handle) return static_cast<int32_t>(i);
  }
  return -1;
}

uint64_t TBaseFile::NoteSequence() {
  return 0;
}

bool TBaseFile::VisitNotesSince(uint64_t /*seen*/, bool /*newestFirst*/,
                                const std::function<void(const TWriteNote&)>& /*visit*/) {
  // Returns false without ever calling visit.
  return false;
}

void TBaseFile::NoteCounterMove(int32_t /*handle*/, int32_t /*before*/, int32_t /*after*/) {}

int32_t TBaseFile::HandleCount() {
  TCriticalGuard guard(fileLock_);
  return static_cast<int32_t>(handles_.size());
}

// Counts entries, not bytes: a split raises the number although the same bytes stay locked.
int32_t TBaseFile::LockCount() {
  TCriticalGuard guard(listLock_);
  return static_cast<int32_t>(locks_.size());
}

// The pointer goes stale once a handle is added or removed, so callers hold fileLock_ for as long
// as they use it.
TBaseFile::THandleEntry* TBaseFile::HandleEntry(int32_t handle) {
  const int32_t index = FindHandle(handle);
  return index < 0 ? nullptr : &handles_[static_cast<size_t>(index)];
}

}  // namespace vaskor
