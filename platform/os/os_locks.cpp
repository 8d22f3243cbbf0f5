// Share modes and byte-range locks with Windows rules on open-file-description locks.
// Invariant: a handle's held ranges and the kernel's locks change together under the handle's own
// mutex, so a range is in the table exactly while this handle holds it in the kernel; ranges never
// overlap one another or kPresenceByte, the byte whose shared or exclusive lock stands for the share
// mode. Handles are entered and removed under the table's lock held exclusively, and used under it
// held shared, so reads and locks of different handles never wait for one another.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

namespace {

struct THandleState {
  bool writable = false;              // the caller may write through the handle
  bool lockWritable = false;          // the descriptor is open for writing, so it can hold exclusive locks
  std::mutex rangeLock;               // ranges, and the kernel's locks with them
  std::map<int64_t, int64_t> ranges;  // offset -> length of each held range, never overlapping
  // The file the descriptor has open, once asked (under rangeLock): it never changes while the descriptor
  // lives.
  bool identityKnown = false;
  dev_t device = 0;
  ino_t inode = 0;
};

std::shared_mutex& TableMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::unordered_map<int, std::unique_ptr<THandleState>>& Table() {
  static std::unordered_map<int, std::unique_ptr<THandleState>> table;
  return table;
}

bool SetOfdLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True when another open file description holds a lock that an exclusive lock of the presence
// byte would conflict with.
bool PresenceHeldElsewhere(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kPresenceByte;
  probe.l_len = 1;
  probe.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// The state of a handle, or null; the caller holds the table mutex.
THandleState* FindLocked(TOSHandle handle) {
  if (handle < 0 || handle > INT32_MAX) return nullptr;
  auto found = Table().find(static_cast<int>(handle));
  return found == Table().end() ? nullptr : found->second.get();
}

bool IsLockBusy(int error) {
  return error == EAGAIN || error == EACCES || error == EWOULDBLOCK;
}

// Validates a range: positive length, starting at 0 or above, ending below kPresenceByte.
bool CheckRange(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0 || length > kPresenceByte - offset) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
    return false;
  }
  return true;
}

// FindLocked that reports an unknown handle.
THandleState* FindForLock(TOSHandle handle) {
  THandleState* state = FindLocked(handle);
  if (state == nullptr) SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
  return state;
}

// The kernel lock of a new range, with the Windows error of a refusal. A read-only descriptor can
// only hold shared locks, which keep out writers but not other read-only handles.
bool TakeRange(const THandleState& state, TOSHandle handle, int64_t offset, int64_t length) {
  if (SetOfdLock(static_cast<int>(handle), state.lockWritable ? F_WRLCK : F_RDLCK, offset, length)) return true;
  if (IsLockBusy(errno)) {
    SetLastOSError(ERROR_LOCK_VIOLATION, errno);
  } else {
    SetLastOSErrorFromErrno(errno);
  }
  return false;
}

}  // namespace

namespace os_internal {

int OpenForCheck(const std::string& path, bool& writable) {
  writable = true;
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    writable = false;
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  return fd;
}

bool TakePresenceLock(int fd, bool lockWritable, bool exclusive) {
  // A read-only descriptor cannot hold an exclusive lock: an exclusive open through one is
  // refused while anyone else is present and then stands in with a shared lock (weaker: later
  // shared opens are not kept out).
  if (exclusive && !lockWritable && PresenceHeldElsewhere(fd)) {
    SetLastOSError(ERROR_SHARING_VIOLATION, EAGAIN);
    return false;
  }
  if (SetOfdLock(fd, exclusive && lockWritable ? F_WRLCK : F_RDLCK, kPresenceByte, 1)) return true;
  if (IsLockBusy(errno)) {
    SetLastOSError(ERROR_SHARING_VIOLATION, errno);
  } else {
    SetLastOSErrorFromErrno(errno);
  }
  return false;
}

void RegisterHandle(int fd, bool writable, bool lockWritable) {
  auto state = std::make_unique<THandleState>();
  state->writable = writable;
  state->lockWritable = lockWritable;
  std::unique_lock guard(TableMutex());
  Table()[fd] = std::move(state);
}

int HandleDescriptor(TOSHandle handle, bool needWrite) {
  std::shared_lock guard(TableMutex());
  const THandleState* state = FindLocked(handle);
  if (state == nullptr) {
    SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
    return -1;
  }
  if (needWrite && !state->writable) {
    SetLastOSError(ERROR_ACCESS_DENIED, EBADF);
    return -1;
  }
  return static_cast<int>(handle);
}

bool HandleFileIdentity(TOSHandle handle, dev_t& device, ino_t& inode) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindLocked(handle);
  if (state == nullptr) {
    SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
    return false;
  }
  std::lock_guard identity(state->rangeLock);
  if (!state->identityKnown) {
    // A failure is reported, and asked again next time, rather than remembered.
    struct stat held {};
    if (fstat(static_cast<int>(handle), &held) != 0) {
      SetLastOSErrorFromErrno(errno);
      return false;
    }
    state->device = held.st_dev;
    state->inode = held.st_ino;
    state->identityKnown = true;
  }
  device = state->device;
  inode = state->inode;
  return true;
}

bool CloseRegisteredHandle(TOSHandle handle) {
  std::unique_lock guard(TableMutex());
  if (FindLocked(handle) == nullptr) {
    SetLastOSError(ERROR_INVALID_HANDLE, EBADF);
    return false;
  }
  // Forget the handle before closing: once closed, the number may be handed out again at once.
  Table().erase(static_cast<int>(handle));
  // The kernel drops every lock of the description with its last descriptor. close() may report
  // a deferred write error; the descriptor is released either way, so it is never retried.
  if (close(static_cast<int>(handle)) != 0 && errno != EINTR) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace os_internal

bool ReleasePresence(TOSHandle handle) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  if (!state->ranges.empty()) {
    SetLastOSError(ERROR_LOCK_VIOLATION, EAGAIN);
    return false;
  }
  if (SetOfdLock(static_cast<int>(handle), F_UNLCK, kPresenceByte, 1)) return true;
  SetLastOSErrorFromErrno(errno);
  return false;
}

bool RetakePresence(TOSHandle handle) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  return os_internal::TakePresenceLock(static_cast<int>(handle), state->lockWritable, false);
}

namespace {

// Whether the held range just before `next` reaches past `offset`: the kernel would merge such an
// overlap of one description, Windows refuses it.
bool PreviousRangeOverlaps(const std::map<int64_t, int64_t>& ranges, std::map<int64_t, int64_t>::const_iterator next,
                           int64_t offset) {
  if (next == ranges.begin()) return false;
  const auto previous = std::prev(next);
  if (previous->first + previous->second <= offset) return false;
  SetLastOSError(ERROR_LOCK_VIOLATION, EAGAIN);
  return true;
}

}  // namespace

bool LockFileRegion(TOSHandle handle, int64_t offset, int64_t length) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  if (!CheckRange(offset, length)) return false;
  // The kernel would merge an overlapping lock of the same description; Windows refuses it.
  const int64_t end = offset + length;  // cannot overflow: end <= kPresenceByte
  if (PreviousRangeOverlaps(state->ranges, state->ranges.lower_bound(end), offset)) return false;
  if (!TakeRange(*state, handle, offset, length)) return false;
  state->ranges.emplace(offset, length);
  return true;
}

bool UnlockFileRegion(TOSHandle handle, int64_t offset, int64_t length) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  auto held = state->ranges.find(offset);
  if (held == state->ranges.end() || held->second != length) {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  }
  if (!SetOfdLock(static_cast<int>(handle), F_UNLCK, offset, length)) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  state->ranges.erase(held);
  return true;
}

bool UnlockFileRegions(TOSHandle handle, int64_t offset, int64_t length, int32_t& released) {
  released = 0;
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  const auto notLocked = [] {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  };
  if (offset < 0 || length < 1 || offset > kPresenceByte - length) return notLocked();
  const int64_t end = offset + length;
  const auto first = state->ranges.find(offset);
  if (first == state->ranges.end()) return notLocked();
  auto last = first;
  int32_t count = 0;
  for (int64_t at = offset; at < end; ++last, ++count) {
    if (last == state->ranges.end() || last->first != at || last->second > end - at) return notLocked();
    at += last->second;
  }
  if (!SetOfdLock(static_cast<int>(handle), F_UNLCK, offset, length)) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  state->ranges.erase(first, last);
  released = count;
  return true;
}

bool UnlockFileRegionPair(TOSHandle handle, int64_t offset, int64_t length, int64_t otherOffset,
                          int64_t otherLength) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  auto low = state->ranges.find(std::min(offset, otherOffset));
  auto high = state->ranges.find(std::max(offset, otherOffset));
  const int64_t lowLength = offset < otherOffset ? length : otherLength;
  const int64_t highLength = offset < otherOffset ? otherLength : length;
  if (offset == otherOffset || low == state->ranges.end() || high == state->ranges.end() ||
      low->second != lowLength || high->second != highLength) {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  }
  const int fd = static_cast<int>(handle);
  if (std::next(low) == high) {
    // Nothing of this description is locked between the two.
    if (!SetOfdLock(fd, F_UNLCK, low->first, high->first + high->second - low->first)) {
      SetLastOSErrorFromErrno(errno);
      return false;
    }
    state->ranges.erase(low, std::next(high));
    return true;
  }
  // Each range is released where a release of its own would have been.
  bool released = true;
  for (auto held : {state->ranges.find(offset), state->ranges.find(otherOffset)}) {
    if (SetOfdLock(fd, F_UNLCK, held->first, held->second)) {
      state->ranges.erase(held);
    } else {
      SetLastOSErrorFromErrno(errno);
      released = false;
    }
  }
  return released;
}

bool LockFileRegionOver(TOSHandle handle, int64_t offset, int64_t length,
                        const std::function<bool(int64_t offset, int64_t length)>& absorb, int32_t& rangeDelta) {
  rangeDelta = 0;
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  if (!CheckRange(offset, length)) return false;
  const int64_t end = offset + length;
  auto first = state->ranges.lower_bound(offset);
  if (PreviousRangeOverlaps(state->ranges, first, offset)) return false;
  auto last = first;
  int32_t absorbed = 0;
  for (; last != state->ranges.end() && last->first < end; ++last, ++absorbed) {
    if (last->second > end - last->first || !absorb(last->first, last->second)) {
      SetLastOSError(ERROR_LOCK_VIOLATION, EAGAIN);
      return false;
    }
  }
  // The kernel checks for conflicts before it changes anything, and merges this description's own
  // locks inside the range into the new one.
  if (!TakeRange(*state, handle, offset, length)) return false;
  state->ranges.erase(first, last);
  state->ranges.emplace(offset, length);
  rangeDelta = 1 - absorbed;
  return true;
}

bool UnlockFileRegionPart(TOSHandle handle, int64_t offset, int64_t length, int32_t& rangeDelta) {
  rangeDelta = 0;
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  auto held = state->ranges.upper_bound(offset);
  if (offset < 0 || length <= 0 || held == state->ranges.begin()) {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  }
  --held;
  const int64_t start = held->first;
  const int64_t heldEnd = start + held->second;
  if (length > heldEnd - offset) {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  }
  if (!SetOfdLock(static_cast<int>(handle), F_UNLCK, offset, length)) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  state->ranges.erase(held);
  rangeDelta = -1;
  if (start < offset) {
    state->ranges.emplace(start, offset - start);
    ++rangeDelta;
  }
  if (offset + length < heldEnd) {
    state->ranges.emplace(offset + length, heldEnd - offset - length);
    ++rangeDelta;
  }
  return true;
}

bool SplitFileRegion(TOSHandle handle, int64_t offset) {
  std::shared_lock guard(TableMutex());
  THandleState* state = FindForLock(handle);
  if (state == nullptr) return false;
  std::lock_guard<std::mutex> ranges(state->rangeLock);
  auto held = state->ranges.lower_bound(offset);
  if (held == state->ranges.begin() || std::prev(held)->first + std::prev(held)->second <= offset) {
    SetLastOSError(ERROR_NOT_LOCKED, 0);
    return false;
  }
  --held;
  const int64_t end = held->first + held->second;
  held->second = offset - held->first;
  state->ranges.emplace_hint(std::next(held), offset, end - offset);
  return true;
}

}  // namespace vaskor
