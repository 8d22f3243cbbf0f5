// Deleting and renaming files by name, with the Windows rule that a file open elsewhere cannot be
// deleted or moved, and the rule that a rename never replaces an existing file.
// Invariant: the exclusive presence lock is held from the check to the unlink or rename, so no
// other handle can open the file in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

using os_internal::CheckName;

namespace {

// Holds the presence byte of `path` exclusively for the lifetime of the object, or reports the
// sharing violation. A file this process may not even read is not checked (nothing can be locked).
class TPresenceCheck {
 public:
  explicit TPresenceCheck(const std::string& path) {
    bool writable = false;
    fd_ = os_internal::OpenForCheck(path, writable);
    if (fd_ >= 0 && !os_internal::TakePresenceLock(fd_, writable, true)) {
      close(fd_);
      fd_ = -1;
      inUse_ = true;
    }
  }
  ~TPresenceCheck() {
    if (fd_ >= 0) close(fd_);
  }
  TPresenceCheck(const TPresenceCheck&) = delete;
  TPresenceCheck& operator=(const TPresenceCheck&) = delete;

  bool InUse() const { return inUse_; }
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool inUse_ = false;
};

// The name-change hook of the tests (see SetNameChangeDeath): off unless a test turns it on.
std::atomic<bool> countingChanges{false};
std::atomic<int64_t> changesLeft{-1};
std::atomic<int64_t> changesCounted{0};

void BeforeNameChange() {
  if (countingChanges.load(std::memory_order_relaxed)) changesCounted.fetch_add(1, std::memory_order_relaxed);
  if (changesLeft.load(std::memory_order_relaxed) < 0) return;
  if (changesLeft.fetch_sub(1, std::memory_order_relaxed) > 0) return;
  _exit(kWriteDeathExitCode);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + '/' + name;
}

// Copies a regular file to a new `target` (which must not exist) with its permissions and
// times; on failure the partial copy is removed and errno tells why.
bool CopyToNewFile(int source, const struct stat& info, const std::string& target) {
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return false;
  char buffer[65536];
  off_t position = 0;
  bool ok = true;
  for (;;) {
    const ssize_t got = pread(source, buffer, sizeof buffer, position);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    ssize_t done = 0;
    while (ok && done < got) {
      const ssize_t put = write(fd, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        ok = false;
      } else {
        done += put;
      }
    }
    if (!ok) break;
    position += got;
  }
  if (ok) {
    const timespec times[2] = {info.st_atim, info.st_mtim};
    fchmod(fd, info.st_mode & 07777);
    futimens(fd, times);
    ok = fsync(fd) == 0;
  }
  const int error = errno;
  if (close(fd) != 0 && ok) ok = false;
  if (!ok) {
    unlink(target.c_str());
    errno = error;
  }
  return ok;
}

}  // namespace

void SetNameChangeDeath(int64_t changes) {
  changesLeft.store(changes < 0 ? -1 : changes);
}

void CountNameChanges(bool on) {
  countingChanges.store(on);
}

int64_t NameChangesCounted() {
  return changesCounted.load();
}

bool DeleteFileByName(const std::string& name) {
  if (!CheckName(name)) return false;
  BeforeNameChange();
  // The name as spelt is looked up once, for the resolver and for the kind of entry alike.
  std::string path = os_internal::NativeSeparators(name);
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    path = os_internal::ResolveMissingPath(path);
    if (lstat(path.c_str(), &info) != 0) {
      os_internal::SetLastErrorForPath(path, errno);
      return false;
    }
  }
  if (S_ISDIR(info.st_mode)) {
    SetLastOSError(ERROR_ACCESS_DENIED, EISDIR);
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    TPresenceCheck check(path);
    if (check.InUse()) return false;
    if (unlink(path.c_str()) != 0) {
      os_internal::SetLastErrorForPath(path, errno);
      return false;
    }
    return true;
  }
  if (unlink(path.c_str()) != 0) {  // a link or special file: nothing can hold it open
    os_internal::SetLastErrorForPath(path, errno);
    return false;
  }
  return true;
}

bool RenameFileByName(const std::string& oldName, const std::string& newName) {
  if (!CheckName(oldName) || !CheckName(newName)) return false;
  BeforeNameChange();
  const std::string from = ResolvePath(oldName);
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) {
    os_internal::SetLastErrorForPath(from, errno);
    return false;
  }
  // The target keeps the caller's spelling in a resolved folder. A target that resolves to the
  // source itself is a change of case only (or no change at all), which Windows allows.
  std::string folder;
  std::string last;
  os_internal::SplitPath(os_internal::NativeSeparators(newName), folder, last);
  const std::string target = JoinPath(folder.empty() ? folder : ResolvePath(folder), last);
  const std::string existing = ResolvePath(newName);
  struct stat targetInfo {};
  if (lstat(existing.c_str(), &targetInfo) == 0) {
    if (existing != from) {
      SetLastOSError(ERROR_ALREADY_EXISTS, EEXIST);
      return false;
    }
    if (target == from) return true;
  }

  const bool regular = S_ISREG(info.st_mode);
  TPresenceCheck check(regular ? from : std::string());
  if (regular && check.InUse()) return false;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL && regular) {
    // The file system cannot rename without replacing: a hard link is created only when the
    // target does not exist, which keeps the rule.
    if (link(from.c_str(), target.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return true;
      error = errno;
      unlink(target.c_str());
    } else {
      error = errno;
    }
  }
  if (error == EXDEV && regular && check.Descriptor() >= 0) {
    if (CopyToNewFile(check.Descriptor(), info, target)) {
      if (unlink(from.c_str()) == 0) return true;
      error = errno;
      unlink(target.c_str());  // keep one file, not two
    } else {
      error = errno;
    }
  }
  os_internal::SetLastErrorForPath(error == ENOENT ? target : from, error);
  return false;
}

bool ReplaceFileByName(const std::string& source, const std::string& target) {
  if (!CheckName(source) || !CheckName(target)) return false;
  const std::string from = ResolvePath(source);
  struct stat info {};
  if (lstat(from.c_str(), &info) != 0) {
    os_internal::SetLastErrorForPath(from, errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    SetLastOSError(ERROR_ACCESS_DENIED, EISDIR);
    return false;
  }
  // An existing target is replaced under the spelling it has; a new one keeps the caller's.
  std::string to = ResolvePath(target);
  struct stat targetInfo {};
  const bool targetExists = lstat(to.c_str(), &targetInfo) == 0;
  if (!targetExists) {
    std::string folder;
    std::string last;
    os_internal::SplitPath(os_internal::NativeSeparators(target), folder, last);
    to = JoinPath(folder.empty() ? folder : ResolvePath(folder), last);
  } else if (!S_ISREG(targetInfo.st_mode)) {
    SetLastOSError(ERROR_ACCESS_DENIED, EISDIR);
    return false;
  }
  if (to == from) return true;
  // Both presence locks are held across the rename, so neither file can be opened in between.
  TPresenceCheck sourceCheck(from);
  if (sourceCheck.InUse()) return false;
  TPresenceCheck targetCheck(targetExists ? to : std::string());
  if (targetExists && targetCheck.InUse()) return false;
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  os_internal::SetLastErrorForPath(errno == ENOENT ? to : from, errno);
  return false;
}

}  // namespace vaskor
