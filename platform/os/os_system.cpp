// System information, clocks, GUID texts and the zero-filling resize of heap blocks.
// Invariant: ticks are CLOCK_MONOTONIC milliseconds cut to 32 bits, so they wrap like the
// Windows counter and differences taken with TicksElapsed stay right across one wrap.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/os.h"

namespace vaskor {

int64_t GetOSVersionNumber() {
  utsname name{};
  if (uname(&name) != 0) return 0;
  // "6.1.0-13-amd64": the major and minor numbers read as the text "6.1", a currency value.
  const char* p = name.release;
  int64_t major = 0;
  while (*p >= '0' && *p <= '9') {
    if (major < 100000) major = major * 10 + (*p - '0');
    ++p;
  }
  int64_t minor = 0;
  if (*p == '.') {
    ++p;
    int64_t scale = 1000;  // four decimals: ".1" is 1000, ".15" is 1500
    while (*p >= '0' && *p <= '9') {
      minor += (*p - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  return major * 10000 + minor;
}

uint32_t GetOSPlatformId() {
  return 2;
}

uint32_t GetTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint32_t TicksElapsed(uint32_t earlier, uint32_t later) {
  return later - earlier;
}

namespace {

TDateTime NowFromClock(bool local) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  tm parts{};
  if ((local ? localtime_r(&seconds, &parts) : gmtime_r(&seconds, &parts)) == nullptr) return 0;
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, date)) return 0;
  // A leap second (tm_sec 60) is folded into the last second of the minute.
  const int second = parts.tm_sec > 59 ? 59 : parts.tm_sec;
  TryEncodeTime(parts.tm_hour, parts.tm_min, second, static_cast<int>(now.tv_nsec / 1000000), time);
  return date + time;  // dates after 1899 are positive, so the fraction simply adds
}

void FillRandom(uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = getrandom(bytes + done, count - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == count) return;
  // No kernel randomness: a generator seeded from the clock, the process and a counter still
  // keeps the texts of this process distinct.
  static std::atomic<uint64_t> counter{0};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::mt19937_64 generator(static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                            (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(1));
  for (; done < count; ++done) bytes[done] = static_cast<uint8_t>(generator());
}

}  // namespace

TDateTime NowUTC() {
  return NowFromClock(false);
}

TDateTime NowLocal() {
  return NowFromClock(true);
}

std::string NewGuidString() {
  uint8_t b[16];
  FillRandom(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(text, 38);
}

namespace {

// Large blocks given back wait here a while for an allocation of the same length: a table cache emptied
// when its table closes and filled again by the next statement then takes memory the system has backed
// already, instead of having every page cleared and faulted in anew. The system may take the pages of a
// waiting block back whenever it runs short (they are lazily freed); a block that waits too long, or
// beyond the pool's bytes, is unmapped. While blocks wait, a thread of the pool unmaps them on time even
// when no other block comes or goes.
class TLargeBlockPool {
 public:
  static TLargeBlockPool& Instance() {
    static TLargeBlockPool* const pool = new TLargeBlockPool;  // never destroyed: blocks outlive statics
    return *pool;
  }

  TLargeBlockPool() {
    // Held across a fork, so that a child never finds the mutex taken by a thread it does not have; nor
    // has the child the parent's reaper.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] {
                     Instance().reaping_ = false;
                     Instance().mutex_.unlock();
                   });
  }

  void* Take(size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    DropAged(TClock::now());
    for (auto block = blocks_.rbegin(); block != blocks_.rend(); ++block) {
      if (block->Length != length) continue;
      void* taken = block->Address;
      bytes_ -= length;
      blocks_.erase(std::next(block).base());
      return taken;
    }
    return nullptr;
  }

  // False when the block does not fit: the caller unmaps it.
  bool Keep(void* address, size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto now = TClock::now();
    DropAged(now);
    if (length > kMostBytes - bytes_) return false;
    madvise(address, length, MADV_FREE);
    blocks_.push_back(TBlock{address, length, now});
    bytes_ += length;
    StartReaper();
    return true;
  }

  size_t Bytes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return bytes_;
  }

  void SetWait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> guard(mutex_);
    wait_ = wait;
  }

 private:
  using TClock = std::chrono::steady_clock;
  static constexpr size_t kMostBytes = size_t{1} << 30;
  struct TBlock {
    void* Address;
    size_t Length;
    TClock::time_point Since;
  };
  void DropAged(TClock::time_point now) {
    // Oldest first: blocks are kept in the order they came.
    while (!blocks_.empty() && now - blocks_.front().Since >= wait_) {
      munmap(blocks_.front().Address, blocks_.front().Length);
      bytes_ -= blocks_.front().Length;
      blocks_.erase(blocks_.begin());
    }
  }
  // Callers hold the mutex. The reaper looks four times a wait and ends once no block waits; without a
  // thread the blocks still go at the next Take or Keep.
  void StartReaper() {
    if (reaping_) return;
    try {
      std::thread([this] { Reap(); }).detach();
      reaping_ = true;
    } catch (const std::system_error&) {
    }
  }
  void Reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!blocks_.empty()) {
      const auto pause = std::max(wait_ / 4, std::chrono::milliseconds(1));
      lock.unlock();
      std::this_thread::sleep_for(pause);
      lock.lock();
      DropAged(TClock::now());
    }
    reaping_ = false;
  }
  std::mutex mutex_;
  std::vector<TBlock> blocks_;
  size_t bytes_ = 0;
  std::chrono::milliseconds wait_{2000};
  bool reaping_ = false;
};

}  // namespace

void* AllocateLargeBlock(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes < kLargeBlockAlignment) {
    void* small = std::calloc(1, bytes);
    if (small == nullptr) throw std::bad_alloc();
    return small;
  }
  // Mapped with one alignment's slack, then cut to an aligned start so that whole huge pages fit.
  const size_t length = (bytes + kLargeBlockAlignment - 1) / kLargeBlockAlignment * kLargeBlockAlignment;
  if (length < bytes || length > SIZE_MAX - kLargeBlockAlignment) throw std::bad_alloc();
  const size_t mapped = length + kLargeBlockAlignment;
  void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kLargeBlockAlignment - 1) & ~(uintptr_t{kLargeBlockAlignment} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = mapped - (aligned - start) - length;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Only advice: without huge pages the block is ordinary memory.
  madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void FreeLargeBlock(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes < kLargeBlockAlignment) {
    std::free(block);
    return;
  }
  const size_t length = (bytes + kLargeBlockAlignment - 1) / kLargeBlockAlignment * kLargeBlockAlignment;
  munmap(block, length);
}

void* AllocateReusableBlock(size_t bytes) {
  if (bytes >= kLargeBlockAlignment && bytes % kLargeBlockAlignment == 0) {
    if (void* kept = TLargeBlockPool::Instance().Take(bytes)) return kept;
  }
  if (bytes < kLargeBlockAlignment) {
    // Its contents are unspecified: a small block skips the zeroing, which every table's first cached
    // unit would otherwise pay for its whole slab chunk. FreeLargeBlock gives it back to the heap.
    void* small = std::malloc(std::max<size_t>(bytes, 1));
    if (small == nullptr) throw std::bad_alloc();
    return small;
  }
  return AllocateLargeBlock(bytes);
}

size_t ReusableBlockBytes() {
  return TLargeBlockPool::Instance().Bytes();
}

void SetReusableBlockWait(std::chrono::milliseconds wait) {
  TLargeBlockPool::Instance().SetWait(wait);
}

void FreeReusableBlock(void* block, size_t bytes) {
  if (block != nullptr && bytes >= kLargeBlockAlignment && bytes % kLargeBlockAlignment == 0 &&
      TLargeBlockPool::Instance().Keep(block, bytes)) {
    return;
  }
  FreeLargeBlock(block, bytes);
}

void ReallocZeroed(int64_t newSize, void*& block, int64_t& size, bool shrinkAllowed) {
  if (newSize <= 0) {
    if (size > 0) {
      std::free(block);
      block = nullptr;
    }
    size = 0;
    return;
  }
  if (static_cast<uint64_t>(newSize) > SIZE_MAX) throw std::bad_alloc();
  const int64_t oldSize = size > 0 ? size : 0;
  if (newSize > oldSize) {
    if (oldSize == 0) {
      void* fresh = std::calloc(1, static_cast<size_t>(newSize));
      if (fresh == nullptr) throw std::bad_alloc();
      block = fresh;
    } else {
      void* grown = std::realloc(block, static_cast<size_t>(newSize));
      if (grown == nullptr) throw std::bad_alloc();
      std::memset(static_cast<uint8_t*>(grown) + oldSize, 0, static_cast<size_t>(newSize - oldSize));
      block = grown;
    }
    size = newSize;
  } else if (newSize < oldSize && shrinkAllowed) {
    void* shrunk = std::realloc(block, static_cast<size_t>(newSize));
    if (shrunk != nullptr) block = shrunk;  // a failed shrink keeps the larger block, still valid
    size = newSize;
  }
}

int64_t RoundUpToMultiple(int64_t a, int64_t b) {
  if (b <= 0) return a;
  const int64_t rest = a % b;
  if (rest == 0) return a;
  // Towards the next multiple above a: for a negative a that is a minus its (negative) rest.
  const int64_t step = rest > 0 ? b - rest : -rest;
  int64_t result = 0;
  if (__builtin_add_overflow(a, step, &result)) return a;
  return result;
}

namespace {

// Raw system calls, not the libc wrappers, so that no sanitizer interceptor inspects the source.
bool ReadThroughKernel(const void* address, void* target, size_t length) {
  iovec local{target, length};
  iovec remote{const_cast<void*>(address), length};
  long done = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1L, &remote, 1L, 0L);
  if (done == static_cast<long>(length)) return true;
  if (done >= 0 || errno == EFAULT) return false;
  // process_vm_readv is not permitted here (seccomp, old kernel): a pipe write copies the bytes
  // from the address and fails with EFAULT where they cannot be read.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = syscall(SYS_write, fds[1], address, length) == static_cast<long>(length) &&
            syscall(SYS_read, fds[0], target, length) == static_cast<long>(length);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace

bool ReadOwnMemory(const void* address, void* target, size_t length) {
  int savedErrno = errno;  // a failed probe is an answer, not an error of the caller
  bool ok = ReadThroughKernel(address, target, length);
  errno = savedErrno;
  return ok;
}

}  // namespace vaskor
