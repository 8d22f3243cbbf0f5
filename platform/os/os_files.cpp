// Opening, creating, reading and writing files through handles that keep Windows share modes.
// Invariant: a handle is returned only after its presence lock is held, and a file is truncated
// by CreateOrReplaceFile only after its exclusive presence lock is held, so a file that another
// handle has open is never changed by a failed open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

using os_internal::CheckName;
using os_internal::HandleDescriptor;

namespace {

bool CannotOpenForWriting(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

// Closes a descriptor that never became a handle, keeping the last error of the failure.
void Discard(int fd) {
  const uint32_t windowsError = GetLastOSError();
  const int nativeError = GetLastNativeError();
  close(fd);
  SetLastOSError(windowsError, nativeError);
}

// Turns a fresh descriptor (opened O_NONBLOCK so that a FIFO cannot stall the open) into a
// handle: only regular files, the read-only attribute honoured for writers, presence lock taken.
TOSHandle FinishOpen(int fd, bool writable, bool lockWritable, bool exclusive, bool created) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetLastOSErrorFromErrno(errno);
    Discard(fd);
    return kInvalidHandle;
  }
  if (!S_ISREG(info.st_mode)) {
    SetLastOSError(ERROR_ACCESS_DENIED, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    Discard(fd);
    return kInvalidHandle;
  }
  // Windows refuses to write a file with the read-only attribute, even to administrators; without
  // this check a process running as root would write files that others cannot.
  if (writable && !created && os_internal::ModeIsReadOnly(info.st_mode)) {
    SetLastOSError(ERROR_ACCESS_DENIED, EACCES);
    Discard(fd);
    return kInvalidHandle;
  }
  // Without access times: a table's reads would otherwise dirty the inode after each write (the last
  // access must follow the last change), a journal write of the file system per read. Only the file's
  // owner may ask this; for others the times stay.
  // Of the flags F_SETFL sets, every open here asks only O_NONBLOCK: these values need no F_GETFL.
  if (fcntl(fd, F_SETFL, O_NOATIME) != 0) fcntl(fd, F_SETFL, 0);
  if (!os_internal::TakePresenceLock(fd, lockWritable, exclusive)) {
    Discard(fd);
    return kInvalidHandle;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // the sequential-scan hint of every open
  try {
    os_internal::RegisterHandle(fd, writable, lockWritable);
  } catch (...) {
    close(fd);
    throw;
  }
  return fd;
}

// The write hook of the tests (see SetWriteDeath): off unless a test turns it on.
std::atomic<bool> writeHookOn{false};
std::atomic<bool> countingWrites{false};
std::atomic<int64_t> writesLeft{-1};
std::atomic<bool> tearLastWrite{false};
std::atomic<int64_t> writesCounted{0};

void SyncHookState() {
  writeHookOn.store(countingWrites.load() || writesLeft.load() >= 0, std::memory_order_relaxed);
}

// Counts the write about to be made and ends the process when it is the one armed to die. `offset`
// is where the write lands, or -1 for the file pointer.
void BeforeWrite(int fd, const void* buffer, int32_t count, off_t offset) {
  if (countingWrites.load(std::memory_order_relaxed)) writesCounted.fetch_add(1, std::memory_order_relaxed);
  if (writesLeft.load(std::memory_order_relaxed) < 0) return;
  if (writesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) return;
  if (tearLastWrite.load(std::memory_order_relaxed)) {
    const off_t position = offset >= 0 ? offset : lseek(fd, 0, SEEK_CUR);
    constexpr off_t kMemoryPage = 4096;
    const off_t boundary = (position / kMemoryPage + 1) * kMemoryPage;
    if (position >= 0 && boundary < position + count) {
      [[maybe_unused]] const ssize_t put =
          pwrite(fd, buffer, static_cast<size_t>(boundary - position), position);
    }
  }
  _exit(kWriteDeathExitCode);
}

}  // namespace

void SetWriteDeath(int64_t writes, bool tear) {
  tearLastWrite.store(tear);
  writesLeft.store(writes < 0 ? -1 : writes);
  SyncHookState();
}

void CountWrites(bool on) {
  countingWrites.store(on);
  SyncHookState();
}

int64_t WritesCounted() {
  return writesCounted.load();
}

namespace os_internal {

bool WritesWatched() {
  return writeHookOn.load(std::memory_order_relaxed);
}

void BeforeWordStore() {
  // One store cannot be cut in two: a torn death is the same as a whole one here.
  if (countingWrites.load(std::memory_order_relaxed)) writesCounted.fetch_add(1, std::memory_order_relaxed);
  if (writesLeft.load(std::memory_order_relaxed) < 0) return;
  if (writesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) return;
  _exit(kWriteDeathExitCode);
}

}  // namespace os_internal

// The temporary and hidden attributes have no counterpart here: the first is a caching hint, the
// second would mean renaming the file to a dot name. Both are accepted and ignored.
TOSHandle OpenExistingFile(const std::string& name, bool readOnly, bool exclusive, bool /*temporary*/,
                           bool /*hidden*/) {
  if (!CheckName(name)) return kInvalidHandle;
  // Read-write even for a read-only open, so that the handle can hold exclusive locks; the
  // layer itself refuses writes through it. The name as spelt is tried first: it is usually how it
  // stands on disk, and then no resolving is needed.
  bool lockWritable = true;
  std::string path = os_internal::NativeSeparators(name);
  int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    const int openError = errno;
    std::string resolved = os_internal::ResolveMissingPath(path);
    if (resolved != path) {
      path = std::move(resolved);
      fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } else {
      errno = openError;
    }
  }
  if (fd < 0 && readOnly && CannotOpenForWriting(errno)) {
    lockWritable = false;
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    os_internal::SetLastErrorForPath(path, errno);
    return kInvalidHandle;
  }
  return FinishOpen(fd, !readOnly, lockWritable, exclusive, false);
}

TOSHandle CreateOrReplaceFile(const std::string& name, bool /*temporary*/, bool /*hidden*/) {
  if (!CheckName(name)) return kInvalidHandle;
  const std::string path = ResolvePath(name);
  // Never O_TRUNC: the file may be open elsewhere, which only the presence lock can tell.
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT) break;  // ENOENT: deleted in between, try creating again
    } else {
      break;
    }
  }
  if (fd < 0) {
    os_internal::SetLastErrorForPath(path, errno);
    return kInvalidHandle;
  }
  const TOSHandle handle = FinishOpen(fd, true, true, true, created);
  if (handle == kInvalidHandle) return kInvalidHandle;
  if (!created && ftruncate(fd, 0) != 0) {
    const int error = errno;
    os_internal::CloseRegisteredHandle(handle);
    SetLastOSErrorFromErrno(error);
    return kInvalidHandle;
  }
  return handle;
}

TOSHandle CreateNewFile(const std::string& name, bool /*temporary*/, bool /*hidden*/) {
  if (!CheckName(name)) return kInvalidHandle;
  // The resolver turns a name that exists in another case into that file, which O_EXCL refuses.
  const std::string path = ResolvePath(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    os_internal::SetLastErrorForPath(path, errno);
    return kInvalidHandle;
  }
  return FinishOpen(fd, true, true, true, true);
}

bool CreateEmptyNewFile(const std::string& name) {
  if (!CheckName(name)) return false;
  // The names the engine reserves have few letters: looking each other spelling up spares the scan of
  // a folder that holds many files. A folder spelt otherwise than on disk leaves the spelling as given
  // missing, and the resolver takes over as before.
  std::string path = os_internal::NativeSeparators(name);
  const int otherCase = os_internal::OtherCaseExists(path);
  if (otherCase > 0) {
    os_internal::SetLastErrorForPath(path, EEXIST);
    return false;
  }
  int fd = -1;
  if (otherCase == 0) fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0 && (otherCase < 0 || errno == ENOENT || errno == ENOTDIR)) {
    path = ResolvePath(name);
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    os_internal::SetLastErrorForPath(path, errno);
    return false;
  }
  close(fd);
  return true;
}

bool CloseFileHandle(TOSHandle handle) {
  return os_internal::CloseRegisteredHandle(handle);
}

bool TruncateFileAtPosition(TOSHandle handle) {
  const int fd = HandleDescriptor(handle, true);
  if (fd < 0) return false;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0 || ftruncate(fd, position) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool FlushFileHandle(TOSHandle handle) {
  const int fd = HandleDescriptor(handle, false);
  if (fd < 0) return false;
  if (fsync(fd) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

int64_t SeekFileHandle(TOSHandle handle, int origin, int64_t distance) {
  const int fd = HandleDescriptor(handle, false);
  if (fd < 0) return -1;
  int whence = SEEK_SET;
  switch (origin) {
    case soBeginning:
      whence = SEEK_SET;
      break;
    case soCurrent:
      whence = SEEK_CUR;
      break;
    case soEnd:
      whence = SEEK_END;
      break;
    default:
      SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
      return -1;
  }
  const off_t position = lseek(fd, static_cast<off_t>(distance), whence);
  if (position < 0) {
    // With a valid origin, EINVAL means the position would come before the start of the file.
    if (errno == EINVAL) {
      SetLastOSError(ERROR_NEGATIVE_SEEK, EINVAL);
    } else {
      SetLastOSErrorFromErrno(errno);
    }
    return -1;
  }
  return position;
}

int32_t ReadFileBytes(TOSHandle handle, void* buffer, int32_t count) {
  const int fd = HandleDescriptor(handle, false);
  if (fd < 0) return -1;
  if (count < 0 || (buffer == nullptr && count > 0)) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
    return -1;
  }
  // A file read is whole unless the end of the file comes first, as on Windows.
  int32_t done = 0;
  while (done < count) {
    const ssize_t got = read(fd, static_cast<char*>(buffer) + done, static_cast<size_t>(count - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t WriteFileBytes(TOSHandle handle, const void* buffer, int32_t count) {
  const int fd = HandleDescriptor(handle, true);
  if (fd < 0) return -1;
  if (count < 0 || (buffer == nullptr && count > 0)) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
    return -1;
  }
  if (writeHookOn.load(std::memory_order_relaxed)) [[unlikely]]
    BeforeWrite(fd, buffer, count, -1);
  int32_t done = 0;
  while (done < count) {
    const ssize_t put = write(fd, static_cast<const char*>(buffer) + done, static_cast<size_t>(count - done));
    if (put < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (put == 0) {
      SetLastOSError(ERROR_DISK_FULL, ENOSPC);
      return -1;
    }
    done += static_cast<int32_t>(put);
  }
  return done;
}

namespace {

// Whole transfers at an offset: repeated only for an interruption or a partial transfer, so that a
// usual transfer is one call. `Call` is pread or pwrite.
template <typename Byte, typename Call>
int32_t TransferAt(int fd, Byte* buffer, int32_t count, int64_t offset, bool writing, Call call) {
  if (count < 0 || offset < 0 || (buffer == nullptr && count > 0)) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
    return -1;
  }
  int32_t done = 0;
  while (done < count) {
    const ssize_t moved =
        call(fd, buffer + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
    if (moved < 0) {
      if (errno == EINTR) continue;
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (moved == 0) {
      if (!writing) break;  // the end of the file
      SetLastOSError(ERROR_DISK_FULL, ENOSPC);
      return -1;
    }
    done += static_cast<int32_t>(moved);
  }
  return done;
}

}  // namespace

int32_t ReadFileBytesAt(TOSHandle handle, void* buffer, int32_t count, int64_t offset) {
  const int fd = HandleDescriptor(handle, false);
  if (fd < 0) return -1;
  return TransferAt(fd, static_cast<char*>(buffer), count, offset, false, pread);
}

int32_t WriteFileBytesAt(TOSHandle handle, const void* buffer, int32_t count, int64_t offset) {
  const int fd = HandleDescriptor(handle, true);
  if (fd < 0) return -1;
  if (writeHookOn.load(std::memory_order_relaxed) && count > 0 && offset >= 0) [[unlikely]]
    BeforeWrite(fd, buffer, count, static_cast<off_t>(offset));
  return TransferAt(fd, static_cast<const char*>(buffer), count, offset, true, pwrite);
}

bool TruncateFileAtSize(TOSHandle handle, int64_t size) {
  const int fd = HandleDescriptor(handle, true);
  if (fd < 0) return false;
  if (size < 0) {
    SetLastOSError(ERROR_NEGATIVE_SEEK, EINVAL);
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

int64_t FileSizeOfHandle(TOSHandle handle) {
  const int fd = HandleDescriptor(handle, false);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetLastOSErrorFromErrno(errno);
    return -1;
  }
  return info.st_size;
}

bool HandleNamesFile(TOSHandle handle, const std::string& name) {
  dev_t device = 0;
  ino_t inode = 0;
  if (!CheckName(name) || !os_internal::HandleFileIdentity(handle, device, inode)) return false;
  struct stat named {};
  // Asked before every statement on a table: a name already spelt natively is not copied.
  const bool native = name.find('\\') == std::string::npos;
  if (stat(native ? name.c_str() : os_internal::NativeSeparators(name).c_str(), &named) != 0) return false;
  return device == named.st_dev && inode == named.st_ino;
}

}  // namespace vaskor
