// The thread's last error in Windows numbers, with the errno it came from kept beside it, and the
// mapping of both to engine codes. Invariant: every errno maps to a nonzero Windows number, and
// one that has no Windows counterpart maps to a number that the engine table reports as unknown.
#include <cerrno>

#include "platform/os/os.h"

namespace vaskor {

namespace {

struct TLastError {
  uint32_t windows = ERROR_SUCCESS;
  int native = 0;
};
thread_local TLastError lastError;

// Windows numbers used only here: they reach the engine as "unknown" (11047) but keep the cause
// visible in traces.
constexpr uint32_t kErrorSeekOnDevice = 132;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorFileTooLarge = 223;
constexpr uint32_t kErrorArithmeticOverflow = 534;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorCantResolveFilename = 1921;
constexpr uint32_t kErrorNotSupported = 50;
// Bit 29 marks application-defined Windows errors, so an errno without a counterpart stays
// recoverable from the number and never collides with a real Windows error.
constexpr uint32_t kUnmappedErrnoBase = 0x20000000;

}  // namespace

uint32_t GetLastOSError() {
  return lastError.windows;
}

int GetLastNativeError() {
  return lastError.native;
}

void SetLastOSError(uint32_t windowsError, int nativeError) {
  lastError.windows = windowsError;
  lastError.native = nativeError;
}

uint32_t WindowsErrorFromErrno(int nativeError) {
  switch (nativeError) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENXIO:
    case ENODEV:
      return ERROR_INVALID_DRIVE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOLCK:
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ELOOP:
      return kErrorCantResolveFilename;
    case ESPIPE:
      return kErrorSeekOnDevice;
    case EFBIG:
      return kErrorFileTooLarge;
    case EOVERFLOW:
      return kErrorArithmeticOverflow;
    case EBUSY:
      return kErrorBusy;
    case EINTR:
      return kErrorOperationAborted;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return kErrorNotSupported;
    default:
      return kUnmappedErrnoBase | static_cast<uint32_t>(nativeError & 0xFFFF);
  }
}

void SetLastOSErrorFromErrno(int nativeError) {
  SetLastOSError(WindowsErrorFromErrno(nativeError), nativeError);
}

uint16_t WindowsErrorToEngineError(uint32_t windowsError) {
  switch (windowsError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return 11010;
    case ERROR_TOO_MANY_OPEN_FILES:
      return 11012;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS:
      return 11013;
    case ERROR_INVALID_HANDLE:
      return 11014;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return 11016;
    case ERROR_INVALID_DRIVE:
      return 11023;
    case ERROR_NOT_SAME_DEVICE:
      return 11025;
    default:
      return 11047;
  }
}

uint16_t LastOSErrorToEngineError() {
  return WindowsErrorToEngineError(lastError.windows);
}

}  // namespace vaskor
