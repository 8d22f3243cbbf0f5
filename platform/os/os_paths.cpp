// Path texts: separators, the case-insensitive resolver that stands in for Windows name lookup,
// and the process's folders and identifiers.
// Invariant: the resolver only ever changes the case of components that exist on disk; anything
// it cannot find is handed back as given, so creation keeps the caller's spelling.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

const char PathDelimiter[] = "/";
const char AltPathDelimiter[] = "\\";
const char DriveDelimiter[] = ":";
const char ExtensionDelimiter[] = ".";

namespace os_internal {

std::string NativeSeparators(const std::string& path) {
  std::string result = path;
  for (char& c : result) {
    if (c == '\\') c = '/';
  }
  return result;
}

bool CheckName(const std::string& name) {
  if (name.empty()) {
    SetLastOSError(ERROR_PATH_NOT_FOUND, ENOENT);
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    SetLastOSError(ERROR_INVALID_NAME, EINVAL);
    return false;
  }
  return true;
}

void SplitPath(const std::string& path, std::string& folder, std::string& last) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder.clear();
    last = path;
  } else {
    folder = path.substr(0, slash == 0 ? 1 : slash);
    last = path.substr(slash + 1);
  }
}

void SetLastErrorForPath(const std::string& path, int nativeError) {
  if (nativeError == ENOENT) {
    std::string folder;
    std::string last;
    SplitPath(path, folder, last);
    struct stat info {};
    if (!folder.empty() && (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
      SetLastOSError(ERROR_PATH_NOT_FOUND, nativeError);
      return;
    }
  }
  SetLastOSErrorFromErrno(nativeError);
}

}  // namespace os_internal

using os_internal::FoldAscii;

namespace {

bool NameExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool SameNameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= b.size() || FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return i == b.size();
}

// The entry of `folder` that equals `name` without regard to (ASCII) case; the smallest such
// name when several differ only in case, so the choice does not depend on directory order.
bool FindIgnoringCase(const std::string& folder, const std::string& name, std::string& found) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.empty() ? "." : folder.c_str()), closedir);
  if (!dir) return false;
  bool any = false;
  while (const dirent* entry = readdir(dir.get())) {
    if (SameNameIgnoringCase(entry->d_name, name) && (!any || found.compare(entry->d_name) > 0)) {
      found = entry->d_name;
      any = true;
    }
  }
  return any;
}

}  // namespace

std::string ResolvePath(const std::string& path) {
  const std::string native = os_internal::NativeSeparators(path);
  if (native.empty() || native.find('\0') != std::string::npos) return native;
  if (NameExists(native)) return native;  // the common case: the name is spelt as on disk
  return os_internal::ResolveMissingPath(native);
}

std::string os_internal::ResolveMissingPath(const std::string& native) {
  if (native.empty() || native.find('\0') != std::string::npos) return native;
  // A name missing from a folder that is itself spelt as on disk: only the last component needs the
  // folder scan (the walk below would give the same answer after a test of every component).
  const size_t slash = native.rfind('/');
  if (slash != std::string::npos && slash > 0 && slash + 1 < native.size() &&
      native.find("//") == std::string::npos) {
    const std::string folder = native.substr(0, slash);
    if (NameExists(folder)) {
      std::string found;
      if (FindIgnoringCase(folder, native.substr(slash + 1), found)) return folder + '/' + found;
      return native;
    }
  }

  std::string result = native[0] == '/' ? "/" : "";
  const bool trailingSlash = native.size() > 1 && native.back() == '/';
  bool resolving = true;
  size_t start = 0;
  while (start < native.size()) {
    size_t end = native.find('/', start);
    if (end == std::string::npos) end = native.size();
    const std::string component = native.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;  // doubled separators collapse
    const std::string folder = result;
    if (!result.empty() && result.back() != '/') result += '/';
    if (resolving && !NameExists(result + component)) {
      std::string found;
      if (FindIgnoringCase(folder, component, found)) {
        result += found;
        continue;
      }
      resolving = false;  // below a missing component nothing can be found
    }
    result += component;
  }
  if (trailingSlash && !result.empty() && result.back() != '/') result += '/';
  return result;
}

int os_internal::OtherCaseExists(const std::string& native) {
  constexpr size_t kMostLetters = 4;  // 2^n - 1 look-ups: past a few letters the scan is cheaper
  const size_t slash = native.rfind('/');
  std::vector<size_t> letters;
  for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < native.size(); ++i) {
    const char lower = static_cast<char>(native[i] | 0x20);
    if (lower >= 'a' && lower <= 'z') letters.push_back(i);
    if (letters.size() > kMostLetters) return -1;
  }
  std::string spelling = native;
  for (uint32_t flips = 1; flips < (1U << letters.size()); ++flips) {
    for (size_t bit = 0; bit < letters.size(); ++bit) {
      spelling[letters[bit]] =
          static_cast<char>(native[letters[bit]] ^ ((flips >> bit & 1U) != 0 ? 0x20 : 0));
    }
    if (NameExists(spelling)) return 1;
  }
  return 0;
}

std::string GetCurrentDir() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) {
    SetLastOSErrorFromErrno(error.value());
    return std::string();
  }
  return current.string();
}

std::string GetTempDir() {
  std::error_code error;
  std::string folder = std::filesystem::temp_directory_path(error).string();
  if (error || folder.empty()) folder = "/tmp";
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string GetMachineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string result(name);
  // A computer name is the host's short name, at most 15 characters as Windows keeps it.
  const size_t dot = result.find('.');
  if (dot != std::string::npos) result.resize(dot);
  if (result.size() > 15) result.resize(15);
  return result;
}

uint32_t GetProcessIdent() {
  return static_cast<uint32_t>(getpid());
}

bool ProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t GetThreadIdent() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

}  // namespace vaskor
