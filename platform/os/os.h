// The only place where the engine reaches the operating system. It keeps the Windows rules the
// engine was made for: share modes and byte-range locks per handle, renames that never replace,
// names that match without regard to case, and a per-thread last error in Windows numbers.
// Nothing here raises: results are booleans, -1, negative handles or engine codes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/datetime.h"

namespace vaskor {

// ---------------------------------------------------------------------------------------------
// Critical sections and events

// A re-entrant lock; `std::lock_guard<TCriticalSection>` or `TCriticalGuard` take it.
class TCriticalSection {
 public:
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};
using TCriticalGuard = std::lock_guard<TCriticalSection>;

std::unique_ptr<TCriticalSection> AllocCriticalSection();
void EnterCritical(TCriticalSection& section);
void LeaveCritical(TCriticalSection& section);
void FreeCriticalSection(std::unique_ptr<TCriticalSection>& section);

// An auto-reset event, initially not signalled.
class TSignalEvent {
 public:
  void Set();
  // 1 signalled, 2 timed out (the Windows wait results that callers test).
  int Wait(uint32_t milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  bool signaled_ = false;
};
std::unique_ptr<TSignalEvent> CreateSignalEvent();
void SignalEvent(TSignalEvent& event);
void CloseEventHandle(std::unique_ptr<TSignalEvent>& event);

enum : int { wsSignaled = 1, wsAbandoned = 0, wsTimeout = 2, wsFailed = 3 };
// Milliseconds; kInfinite waits without a limit.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
int WaitForSignal(TSignalEvent& event, uint32_t milliseconds);

void SleepMs(uint32_t milliseconds);

// Sleeps while `value` still holds `seen`, at most until `deadline`; true when a wake or a change ended
// the sleep, false at the deadline. WakeValueWaiter wakes one sleeper of `value`, WakeValueWaiters all.
bool WaitWhileValue(const std::atomic<uint32_t>& value, uint32_t seen,
                    std::chrono::steady_clock::time_point deadline);
void WakeValueWaiter(std::atomic<uint32_t>& value);
void WakeValueWaiters(std::atomic<uint32_t>& value);

// ---------------------------------------------------------------------------------------------
// Locale identifiers (Windows layout)

uint32_t MakeLocaleId(uint32_t language, uint32_t sort);
uint32_t MakeLanguageId(uint8_t primary, uint8_t sub);
uint32_t PrimaryLanguageOf(uint32_t id);
uint32_t SubLanguageOf(uint32_t id);
bool IsLocaleInstalled(uint32_t id);  // platform/locale knows the installed locales

// ---------------------------------------------------------------------------------------------
// Paths and process information

extern const char PathDelimiter[];       // "/": the native separator
extern const char AltPathDelimiter[];    // "\": accepted from callers, never handed to the OS
extern const char DriveDelimiter[];      // ":"
extern const char ExtensionDelimiter[];  // "."

std::string GetCurrentDir();
std::string GetTempDir();      // ends with a separator
std::string GetMachineName();  // at most 15 characters
uint32_t GetProcessIdent();
uint32_t GetThreadIdent();
// Whether a process of that id runs on this machine (one of another user counts as running).
bool ProcessAlive(uint32_t pid);

// The existing entry that `path` names, matched component by component without regard to
// case where the exact name does not exist; components that match nothing stay as given.
// Accepts both separators and returns native ones. Case is folded for ASCII letters only; among
// names that differ only in case the smallest (byte order) is taken.
std::string ResolvePath(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Errors: the calling thread's last error, in Windows numbers, with the native errno beside it.

enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_DRIVE = 15,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_NETWORK_ACCESS_DENIED = 65,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_DISK_FULL = 112,
  ERROR_INVALID_NAME = 123,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_NOT_LOCKED = 158,
  ERROR_IO_DEVICE = 1117,
};

uint32_t GetLastOSError();
int GetLastNativeError();  // the errno behind the last error, 0 when none
void SetLastOSError(uint32_t windowsError, int nativeError = 0);
// The Windows number of an errno. One without a Windows counterpart becomes 0x20000000 | errno,
// an application-defined number that the engine reports as unknown (11047).
uint32_t WindowsErrorFromErrno(int nativeError);
// Records errno (as a Windows error) as the thread's last error.
void SetLastOSErrorFromErrno(int nativeError);
uint16_t WindowsErrorToEngineError(uint32_t windowsError);
uint16_t LastOSErrorToEngineError();

// ---------------------------------------------------------------------------------------------
// Files. A handle is a file descriptor; every open also holds a shared or exclusive lock on
// kPresenceByte, which is how share modes reach other handles and other processes. Names are
// looked up with ResolvePath; creation keeps the caller's spelling of a name that does not exist.
// Descriptors are opened read-write even for read-only opens (writes through such a handle are
// refused with ERROR_ACCESS_DENIED) so that they can hold exclusive locks. Only when the process
// may not write the file is the descriptor read-only; its locks are then shared ones, which keep
// out every writable handle but not other such read-only handles.
// A file without any write permission bit carries the read-only attribute: writable opens and
// CreateOrReplaceFile refuse it with ERROR_ACCESS_DENIED, even for root, as on Windows.
// The temporary and hidden flags have no effect here.

using TOSHandle = int64_t;
constexpr TOSHandle kInvalidHandle = -1;
// Above every position of the lock map; LockFileRegion refuses ranges that reach it.
constexpr int64_t kPresenceByte = 0x7FFFFFFFFFFFFFFF;

// 1 read-only, 0 writable, -1 (last error ERROR_FILE_NOT_FOUND) when it cannot be examined.
int IsFileReadOnly(const std::string& name);
// Local DOS date-time of the last write; -1 for a missing name, a folder, or a time outside
// 1980 to 2107.
int32_t FileAgeDos(const std::string& name);
// True for an existing entry that is not a folder, whatever its date.
bool DiskFileExists(const std::string& name);
// The size of the entry of exactly this spelling, looked for in no other case (one system call, for
// names that the engine makes itself and always spells the same way); -1 when there is none.
int64_t ExactNameSize(const std::string& name);
bool DirectoryExists(const std::string& name);
bool CreateDirectoryPath(const std::string& name);  // every missing level

TOSHandle OpenExistingFile(const std::string& name, bool readOnly, bool exclusive, bool temporary,
                           bool hidden);
TOSHandle CreateOrReplaceFile(const std::string& name, bool temporary, bool hidden);
// Creates a new file that must not exist yet (O_EXCL); fails with ERROR_ALREADY_EXISTS otherwise.
TOSHandle CreateNewFile(const std::string& name, bool temporary, bool hidden);
// CreateNewFile and its handle closed at once, without the handle's set-up: a name's reservation.
bool CreateEmptyNewFile(const std::string& name);
bool CloseFileHandle(TOSHandle handle);  // drops the handle's byte ranges with it
// Gives up the share-mode presence of an open handle that holds no byte range: until it is taken back,
// other handles in any process open, replace, delete or rename the file as if this one were closed.
// False for an unknown handle or one that holds ranges.
bool ReleasePresence(TOSHandle handle);
// Takes a released presence back, shared; fails with ERROR_SHARING_VIOLATION while another handle holds
// the file exclusively.
bool RetakePresence(TOSHandle handle);
// Whether `name` still names the file the handle has open (same device and inode): false once the
// file was deleted, or replaced under its name.
bool HandleNamesFile(TOSHandle handle, const std::string& name);
// Both fail with ERROR_SHARING_VIOLATION while any handle, in any process, has the file open.
bool DeleteFileByName(const std::string& name);
// Never replaces: an existing target (in any case) fails with ERROR_ALREADY_EXISTS, except a
// change of case of the same name. Moves folders too; files cross file systems by copy and delete.
bool RenameFileByName(const std::string& oldName, const std::string& newName);
// Puts the regular file `source` in the place of `target` in one step: a reader sees the old target or
// the new one, never neither nor a mix. Both names must lie on one file system; a missing target is
// simply created. Fails with ERROR_SHARING_VIOLATION while either file is open anywhere.
bool ReplaceFileByName(const std::string& source, const std::string& target);
bool TruncateFileAtPosition(TOSHandle handle);
bool FlushFileHandle(TOSHandle handle);
// Makes the entries of `folder` (names created, renamed or deleted in it) durable; false when the
// folder cannot be opened or the file system refuses.
bool FlushFolder(const std::string& folder);
// Non-blocking exclusive lock of [offset, offset + length), also beyond the end of the file. Fails
// with ERROR_LOCK_VIOLATION when any handle (this one included) holds an overlapping range, and
// with ERROR_INVALID_PARAMETER for a negative offset, a length below 1, or a range reaching
// kPresenceByte.
bool LockFileRegion(TOSHandle handle, int64_t offset, int64_t length);
// Releases exactly a range this handle holds; anything else fails with ERROR_NOT_LOCKED.
bool UnlockFileRegion(TOSHandle handle, int64_t offset, int64_t length);
// LockFileRegion that also takes in the ranges this handle holds wholly inside [offset, offset +
// length) for which `absorb` says yes; any other held range there fails it. One atomic kernel
// request: on failure every held range stays as it was. `rangeDelta` gets the change in the number
// of held ranges.
bool LockFileRegionOver(TOSHandle handle, int64_t offset, int64_t length,
                        const std::function<bool(int64_t offset, int64_t length)>& absorb,
                        int32_t& rangeDelta);
// Releases the held ranges that fill [offset, offset + length) without a gap, none reaching past it,
// with one kernel request; `released` gets how many. ERROR_NOT_LOCKED, releasing nothing, when they
// do not fill it so.
bool UnlockFileRegions(TOSHandle handle, int64_t offset, int64_t length, int32_t& released);
// Releases two ranges this handle holds exactly, in one kernel request when no other held range lies
// between them (the request then also covers the unheld bytes between, which changes nothing), else in
// two. ERROR_NOT_LOCKED, releasing nothing, when either is not held so.
bool UnlockFileRegionPair(TOSHandle handle, int64_t offset, int64_t length, int64_t otherOffset,
                          int64_t otherLength);
// Releases [offset, offset + length) out of one held range that contains it; what remains on either
// side stays held as ranges of their own. ERROR_NOT_LOCKED when no held range contains it.
bool UnlockFileRegionPart(TOSHandle handle, int64_t offset, int64_t length, int32_t& rangeDelta);
// The held range that starts before `offset` and reaches it becomes two held ranges, split there; the
// kernel, for which one description's adjacent locks are one, is not asked. ERROR_NOT_LOCKED when no
// held range starts before `offset` and reaches it.
bool SplitFileRegion(TOSHandle handle, int64_t offset);
enum : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };
// The new position, or -1 on failure.
int64_t SeekFileHandle(TOSHandle handle, int origin, int64_t distance);
// The bytes transferred (a read is short only at the end of the file), or -1 on failure.
int32_t ReadFileBytes(TOSHandle handle, void* buffer, int32_t count);
int32_t WriteFileBytes(TOSHandle handle, const void* buffer, int32_t count);
// The same at a file offset, one call each, leaving the file pointer where it is.
int32_t ReadFileBytesAt(TOSHandle handle, void* buffer, int32_t count, int64_t offset);
int32_t WriteFileBytesAt(TOSHandle handle, const void* buffer, int32_t count, int64_t offset);
// Cuts or extends the file to `size` bytes.
bool TruncateFileAtSize(TOSHandle handle, int64_t size);
int64_t FileSizeOfHandle(TOSHandle handle);  // -1 on failure
// A shared mapping of the file from its start, `length` bytes rounded up to whole memory pages, so
// that reading bytes of the file and, with `writable` (a descriptor open for writing), changing them
// costs no system call; it stays coherent with the reads and writes of every process, and a flush of
// the file writes what was stored through it. The mapping may reach past the end of the file: callers
// touch only bytes the file holds. Null on failure.
uint8_t* MapFileShared(TOSHandle handle, int64_t length, bool writable);
void UnmapFileShared(const uint8_t* start, int64_t length);
// Lets the system take back the memory of the mapping's pages that this process touched: their bytes
// stay with the file, and the next touch maps them again.
void ReleaseMappedPages(uint8_t* start, int64_t length);
// Copies to or from a shared file mapping. False, with some of the bytes copied, when the system
// faults on the way (a page past the end of a file cut meanwhile, or a failed read of a page): the
// caller then transfers through the system, which reports what went wrong.
bool CopyMappedBytes(void* target, const void* source, size_t count);
// Makes `count` bytes of a shared file mapping equal to `source` where the bytes that differ lie within
// one 8-byte word: they are stored by one instruction, so that a kill leaves all of them or none (a copy
// of more bytes may stop at any byte, where a system write stops only between memory pages). Wider when
// more differ or `count` is below a word, Faulted when the system faults on the way; nothing is changed
// then, and the caller writes through the system.
enum class TMappedStore { Stored, Wider, Faulted };
// The bytes [begin, end) of `count` that differ between the two; false when none does.
bool ChangedSpan(const uint8_t* before, const uint8_t* after, size_t count, size_t& begin, size_t& end);
TMappedStore StoreChangedWord(uint8_t* target, const void* source, size_t count);

// Test hook: a process that must die in the middle of its writes, as a kill would leave the files.
// After `writes` more completed writes (calls of WriteFileBytes and WriteFileBytesAt, and one-word
// stores of StoreChangedWord) the next one ends the process with kWriteDeathExitCode before it writes,
// or, with `tear`, after writing only the bytes up to the first 4 KB boundary of the file inside it (the
// torn write of a kill between two memory pages; a one-word store cannot tear). A negative count
// disarms. Unarmed, the cost is one relaxed load per write; no user build ever arms it.
constexpr int kWriteDeathExitCode = 86;
void SetWriteDeath(int64_t writes, bool tear);
// Writes completed since the process started, counted as above only while the hook is armed or after
// CountWrites(true); for tests that measure how many writes an operation makes.
void CountWrites(bool on);
int64_t WritesCounted();
// The same for the changes of names: after `changes` more calls of RenameFileByName or DeleteFileByName
// the next one ends the process with kWriteDeathExitCode before it acts. A negative count disarms.
void SetNameChangeDeath(int64_t changes);
// Calls of RenameFileByName and DeleteFileByName made while CountNameChanges(true) holds.
void CountNameChanges(bool on);
int64_t NameChangesCounted();

// Names of the files that match `pattern` (a folder and a file pattern with * and ?, matched
// without regard to case; a final ".*" also matches names without an extension); directories
// and hidden (dot) files are left out. Sorted without regard to case. Without extension, a
// name loses everything from its last ".".
void ListFiles(std::vector<std::string>& list, const std::string& pattern, bool withExtension);

// ---------------------------------------------------------------------------------------------
// System information and time

// The kernel's major and minor version as a currency value (four implied decimals): 6.1 is
// 61000, 5.15 is 51500.
int64_t GetOSVersionNumber();
uint32_t GetOSPlatformId();  // 2: the NT family; this layer never reports the 9x family
uint32_t GetTicks();         // CLOCK_MONOTONIC milliseconds, wrapping in 32 bits
uint32_t TicksElapsed(uint32_t earlier, uint32_t later);
TDateTime NowUTC();
TDateTime NowLocal();
std::string NewGuidString();  // random version 4, upper-case hex: "{XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX}"

// ---------------------------------------------------------------------------------------------
// Memory

// Copies `length` bytes from `address` of this process through the kernel; false (and nothing
// raised, errno kept) when any of them cannot be read. Sanitizers never see the read.
bool ReadOwnMemory(const void* address, void* target, size_t length);

// Grows or (when allowed) shrinks a malloc'ed block, zero-filling what it adds; a size of 0 or
// less frees it. Raises std::bad_alloc when memory runs out.
void ReallocZeroed(int64_t newSize, void*& block, int64_t& size, bool shrinkAllowed);
// A zero-filled block of `bytes` for long-lived bulk data read in random order (a table cache): mapped
// apart from the heap and, from two megabytes up, aligned to and backed by huge pages where the system
// allows, so that random reads across it do not each miss the address translation cache. Raises
// std::bad_alloc when memory runs out. Freed only by FreeLargeBlock with the same size.
void* AllocateLargeBlock(size_t bytes);
void FreeLargeBlock(void* block, size_t bytes);
// As AllocateLargeBlock, but with unspecified contents: a block of whole huge pages given back through
// FreeReusableBlock waits a moment (its pages lazily freed) for the next request of the same size, which
// gets it as it was left. For memory that is given back and asked for again in equal blocks.
void* AllocateReusableBlock(size_t bytes);
void FreeReusableBlock(void* block, size_t bytes);
// Bytes of the blocks given back that wait for a request; unmapped after the wait (2 seconds unless set).
size_t ReusableBlockBytes();
void SetReusableBlockWait(std::chrono::milliseconds wait);
// Blocks of at least this many bytes may be backed by huge pages.
inline constexpr size_t kLargeBlockAlignment = size_t{2} << 20;
// a rounded up to a multiple of b; a itself when b is 0 or negative or the result would overflow.
int64_t RoundUpToMultiple(int64_t a, int64_t b);

}  // namespace vaskor
