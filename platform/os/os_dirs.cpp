// Folders, file attributes and file listing. Every name goes through the case-insensitive resolver.
// Invariant: listings contain regular files only, never directories or dot (hidden) files, and
// are sorted without regard to case so that callers see the same order on every run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

using os_internal::CheckName;
using os_internal::FoldAscii;

namespace {

bool StatResolved(const std::string& name, struct stat& info) {
  if (!CheckName(name)) return false;
  // The name as spelt first: it is usually how it stands on disk, and then no resolving is needed.
  const std::string native = os_internal::NativeSeparators(name);
  if (stat(native.c_str(), &info) == 0) return true;
  const int nativeError = errno;
  const std::string path = os_internal::ResolveMissingPath(native);
  if (path == native) {
    os_internal::SetLastErrorForPath(path, nativeError);
    return false;
  }
  if (stat(path.c_str(), &info) != 0) {
    os_internal::SetLastErrorForPath(path, errno);
    return false;
  }
  return true;
}

// '*' matches any run of characters, '?' exactly one; letters match without regard to case.
// Iterative with one backtrack point, so a pattern of many stars cannot take exponential time.
bool MatchesWildcard(const std::string& pattern, const std::string& name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::string::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Windows reads a final ".*" as "any extension, or none": "*.*" lists every file.
bool MatchesFilePattern(const std::string& pattern, const std::string& name) {
  if (MatchesWildcard(pattern, name)) return true;
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos) {
    return MatchesWildcard(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

bool LessIgnoringCase(const std::string& a, const std::string& b) {
  const size_t count = std::min(a.size(), b.size());
  for (size_t i = 0; i < count; ++i) {
    const char x = FoldAscii(a[i]);
    const char y = FoldAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

int IsFileReadOnly(const std::string& name) {
  struct stat info {};
  if (!StatResolved(name, info)) {
    SetLastOSError(ERROR_FILE_NOT_FOUND, GetLastNativeError());
    return -1;
  }
  return os_internal::ModeIsReadOnly(info.st_mode) ? 1 : 0;
}

int32_t FileAgeDos(const std::string& name) {
  struct stat info {};
  if (!StatResolved(name, info) || S_ISDIR(info.st_mode)) return -1;
  const time_t seconds = info.st_mtim.tv_sec;
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return -1;
  const int year = parts.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;  // outside what a DOS date can hold
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                        (static_cast<uint32_t>(parts.tm_mon + 1) << 5) | static_cast<uint32_t>(parts.tm_mday);
  const uint32_t time = (static_cast<uint32_t>(parts.tm_hour) << 11) |
                        (static_cast<uint32_t>(parts.tm_min) << 5) |
                        static_cast<uint32_t>(std::min(parts.tm_sec, 59) / 2);
  return static_cast<int32_t>((date << 16) | time);
}

// Asked directly rather than through FileAgeDos, whose -1 also stands for a file dated before
// 1980: such a file exists all the same.
bool DiskFileExists(const std::string& name) {
  struct stat info {};
  return StatResolved(name, info) && !S_ISDIR(info.st_mode);
}

int64_t ExactNameSize(const std::string& name) {
  if (!CheckName(name)) return -1;
  struct stat info {};
  if (lstat(os_internal::NativeSeparators(name).c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool DirectoryExists(const std::string& name) {
  struct stat info {};
  return StatResolved(name, info) && S_ISDIR(info.st_mode);
}

bool CreateDirectoryPath(const std::string& name) {
  if (!CheckName(name)) return false;
  const std::string path = ResolvePath(name);
  size_t end = path.find_first_not_of('/');
  while (end != std::string::npos && end <= path.size()) {
    end = path.find('/', end);
    const std::string level = path.substr(0, end == std::string::npos ? path.size() : end);
    if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      os_internal::SetLastErrorForPath(level, errno);
      return false;
    }
    if (end == std::string::npos) break;
    end = path.find_first_not_of('/', end);
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetLastOSError(ERROR_ALREADY_EXISTS, EEXIST);
    return false;
  }
  return true;
}

void ListFiles(std::vector<std::string>& list, const std::string& pattern, bool withExtension) {
  list.clear();
  if (pattern.empty() || pattern.find('\0') != std::string::npos) return;
  std::string folder;
  std::string filePattern;
  os_internal::SplitPath(os_internal::NativeSeparators(pattern), folder, filePattern);
  if (filePattern.empty()) return;
  folder = folder.empty() ? std::string(".") : ResolvePath(folder);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) {
    os_internal::SetLastErrorForPath(folder, errno);
    return;
  }
  const std::string prefix = folder.back() == '/' ? folder : folder + '/';
  while (const dirent* entry = readdir(dir.get())) {
    const std::string entryName = entry->d_name;
    if (entryName.empty() || entryName[0] == '.') continue;  // dot files are the hidden ones
    if (!MatchesFilePattern(filePattern, entryName)) continue;
    struct stat info {};
    if (stat((prefix + entryName).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (withExtension) {
      list.push_back(entryName);
    } else {
      const size_t dot = entryName.find_last_of('.');
      list.push_back(dot == std::string::npos ? entryName : entryName.substr(0, dot));
    }
  }
  std::sort(list.begin(), list.end(), LessIgnoringCase);
}

bool FlushFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace vaskor
