// Shared mappings of files. A copy through a mapping faults where a system call would have returned
// an error (a page past the end of a file that was cut, a failed read of a page): the bus error that
// the system raises then is caught on the copying thread and turned into a failed copy.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/os/os.h"
#include "platform/os/os_internal.h"

namespace vaskor {

namespace {

// Set while this thread copies through a mapping: where a bus error resumes.
thread_local sigjmp_buf* copyRecovery = nullptr;
struct sigaction earlierBusAction {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* recovery = copyRecovery) {
    copyRecovery = nullptr;
    siglongjmp(*recovery, 1);
  }
  // Not a copy of ours: handled as it was before.
  if ((earlierBusAction.sa_flags & SA_SIGINFO) != 0 && earlierBusAction.sa_sigaction != nullptr) {
    earlierBusAction.sa_sigaction(signal, info, context);
  } else if (earlierBusAction.sa_handler != SIG_DFL && earlierBusAction.sa_handler != SIG_IGN) {
    earlierBusAction.sa_handler(signal);
  } else {
    // The faulting instruction runs again on return and ends the process as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
  }
}

bool CatchBusErrors() {
  static const bool caught = [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    sigemptyset(&action.sa_mask);
    // The handler leaves by a jump that keeps the signal mask as it is: the signal must not be
    // blocked while it runs, or it would stay blocked on this thread.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    return sigaction(SIGBUS, &action, &earlierBusAction) == 0;
  }();
  return caught;
}

}  // namespace

uint8_t* MapFileShared(TOSHandle handle, int64_t length, bool writable) {
  const int fd = os_internal::HandleDescriptor(handle, false);
  if (fd < 0) return nullptr;
  if (length <= 0) {
    SetLastOSError(ERROR_INVALID_PARAMETER, EINVAL);
    return nullptr;
  }
  const int protection = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* start = mmap(nullptr, static_cast<size_t>(length), protection, MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) {
    SetLastOSErrorFromErrno(errno);
    return nullptr;
  }
  return static_cast<uint8_t*>(start);
}

void UnmapFileShared(const uint8_t* start, int64_t length) {
  if (start != nullptr && length > 0) munmap(const_cast<uint8_t*>(start), static_cast<size_t>(length));
}

void ReleaseMappedPages(uint8_t* start, int64_t length) {
  if (start != nullptr && length > 0) madvise(start, static_cast<size_t>(length), MADV_DONTNEED);
}

bool CopyMappedBytes(void* target, const void* source, size_t count) {
  if (!CatchBusErrors()) return false;
  sigjmp_buf recovery;
  // Without the signal mask: saving it would cost the system call the mapping is there to save.
  if (sigsetjmp(recovery, 0) != 0) return false;
  copyRecovery = &recovery;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(target, source, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copyRecovery = nullptr;
  return true;
}

bool ChangedSpan(const uint8_t* before, const uint8_t* after, size_t count, size_t& begin, size_t& end) {
  using TWord = uint64_t;
  constexpr size_t kWord = sizeof(TWord);
  const auto differs = [&](size_t at) {
    TWord old;
    TWord now;
    std::memcpy(&old, before + at, kWord);
    std::memcpy(&now, after + at, kWord);
    return old != now;
  };
  // Four words at a time from either end (one test for a block, where a unit of a few kilobytes mostly
  // changes in a few bytes), then a word, then the byte.
  constexpr size_t kBlock = 4 * kWord;
  const auto blockDiffers = [&](size_t at) {
    TWord old[4];
    TWord now[4];
    std::memcpy(old, before + at, kBlock);
    std::memcpy(now, after + at, kBlock);
    return ((old[0] ^ now[0]) | (old[1] ^ now[1]) | (old[2] ^ now[2]) | (old[3] ^ now[3])) != 0;
  };
  begin = 0;
  while (begin + kBlock <= count && !blockDiffers(begin)) begin += kBlock;
  while (begin + kWord <= count && !differs(begin)) begin += kWord;
  while (begin < count && before[begin] == after[begin]) ++begin;
  if (begin == count) {
    end = count;
    return false;
  }
  end = count;
  while (end >= begin + kBlock && !blockDiffers(end - kBlock)) end -= kBlock;
  while (end >= begin + kWord && !differs(end - kWord)) end -= kWord;
  while (before[end - 1] == after[end - 1]) --end;
  return true;
}

TMappedStore StoreChangedWord(uint8_t* target, const void* source, size_t count) {
  using TWord = uint64_t;
  constexpr size_t kWord = sizeof(TWord);
  if (count < kWord || !CatchBusErrors()) return TMappedStore::Wider;
  const auto* bytes = static_cast<const uint8_t*>(source);
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 0) != 0) return TMappedStore::Faulted;
  copyRecovery = &recovery;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // Touched for writing first: a read would map the neighbouring pages in with the one it needs, each
  // of them counted in the process's memory from then on.
  static const size_t kPage = static_cast<size_t>(std::max<long>(sysconf(_SC_PAGESIZE), 4096));
  const auto start = reinterpret_cast<uintptr_t>(target);
  for (uintptr_t page = start - start % kPage; page < start + count; page += kPage) {
    __atomic_fetch_add(reinterpret_cast<uint8_t*>(std::max(page, start)), 0, __ATOMIC_RELAXED);
  }
  TMappedStore result = TMappedStore::Stored;
  size_t begin = 0;
  size_t end = 0;
  if (!ChangedSpan(target, bytes, count, begin, end)) {
    // Nothing to change.
  } else if (end - begin > kWord) {
    result = TMappedStore::Wider;
  } else {
    const size_t at = std::min(begin, count - kWord);
    TWord word;
    std::memcpy(&word, bytes + at, kWord);
    if (os_internal::WritesWatched()) [[unlikely]]
      os_internal::BeforeWordStore();
    // One store instruction: a kill cannot leave half of it.
    using TUnalignedWord [[gnu::aligned(1), gnu::may_alias]] = TWord;
    *reinterpret_cast<volatile TUnalignedWord*>(target + at) = word;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copyRecovery = nullptr;
  return result;
}

}  // namespace vaskor
