// Helpers shared by the files of the operating-system layer and by nothing else: name checks,
// the errno of a missing path, and the per-process table of open handles with their locks.
// Invariant: a descriptor is in the handle table exactly while the layer owns it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/os/os.h"

namespace vaskor::os_internal {

// `path` with every "\" turned into "/".
std::string NativeSeparators(const std::string& path);
// False (last error ERROR_PATH_NOT_FOUND) for an empty name or one with a zero byte, which the
// operating system would silently cut short.
bool CheckName(const std::string& name);
// ResolvePath of a native path that a call has just failed to find as spelt: the same answer without
// testing that spelling once more.
std::string ResolveMissingPath(const std::string& native);
// Whether an entry spelt as the last component of `native` in another (ASCII) case exists, looked up
// spelling by spelling in the folder as spelt: 1 yes, 0 no, -1 when the component has too many letters
// for that to beat a scan of the folder.
int OtherCaseExists(const std::string& native);
// The folder part of a native path ("" when there is none) and the last component.
void SplitPath(const std::string& path, std::string& folder, std::string& last);
// Records the failure of a call on `path`: ENOENT becomes ERROR_PATH_NOT_FOUND when the folder
// itself is missing, as Windows tells the two apart.
void SetLastErrorForPath(const std::string& path, int nativeError);
// True when the mode carries no write permission at all: the Windows read-only attribute.
// File names match without regard to ASCII case, as the names of a Windows folder do.
inline char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool ModeIsReadOnly(mode_t mode) {
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Opens `path` for the presence checks of delete and rename: read-write when permitted, else
// read-only. Never blocks (O_NONBLOCK), closes on exec. -1 with errno on failure.
int OpenForCheck(const std::string& path, bool& writable);

// Takes the presence lock of a new descriptor: shared, or exclusive for an exclusive open.
// On a read-only descriptor an exclusive lock cannot be placed; the open then takes a shared lock
// after checking that no other description holds one (later shared opens are not kept out).
// False with ERROR_SHARING_VIOLATION when another handle conflicts.
bool TakePresenceLock(int fd, bool lockWritable, bool exclusive);

// Adds a descriptor the layer opened; `writable` is what the caller asked for, `lockWritable`
// whether the descriptor itself was opened for writing (exclusive locks need that).
void RegisterHandle(int fd, bool writable, bool lockWritable);
// The descriptor of a registered handle, or -1 with ERROR_INVALID_HANDLE. `needWrite` refuses a
// handle opened read-only with ERROR_ACCESS_DENIED.
int HandleDescriptor(TOSHandle handle, bool needWrite);
// The device and inode of the file a registered handle has open, asked of the system once per handle.
bool HandleFileIdentity(TOSHandle handle, dev_t& device, ino_t& inode);
// Removes the handle with its byte ranges and closes the descriptor. False for an unknown handle.
bool CloseRegisteredHandle(TOSHandle handle);

// The tests' write hook (see SetWriteDeath): whether it counts or ends writes, and its turn before a
// one-word store through a mapping, which counts as a write and may end the process before it.
bool WritesWatched();
void BeforeWordStore();

}  // namespace vaskor::os_internal
