// Critical sections, events, locale-id arithmetic, clocks, GUID texts, system information and the
// zero-filling resize.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <set>
#include <thread>

#include "platform/locale/locale.h"
#include "platform/os/os.h"

namespace vaskor {
namespace {

// The probes run in threads of their own because try_lock from the owning thread would succeed on
// a reentrant section and prove nothing.
TEST(OsSyncTest, CriticalSectionIsReentrantAndExcludesOtherThreads) {
  std::unique_ptr<TCriticalSection> section = AllocCriticalSection();
  ASSERT_NE(section, nullptr);
  EnterCritical(*section);
  EnterCritical(*section);  // the same thread again: must not deadlock
  // Starts as true, so the check after the join fails unless the thread really ran and was
  // refused. The join orders the thread's write before the read, so a plain bool is enough.
  bool otherGotIt = true;
  std::thread other([&] {
    otherGotIt = section->try_lock();
    if (otherGotIt) section->unlock();
  });
  other.join();
  EXPECT_FALSE(otherGotIt);
  // Each enter needs its own leave. With only one of these two calls the section would still be
  // held once, and the second probe would be refused too.
  LeaveCritical(*section);
  LeaveCritical(*section);
  std::thread after([&] {
    otherGotIt = section->try_lock();
    if (otherGotIt) section->unlock();
  });
  after.join();
  EXPECT_TRUE(otherGotIt);
  FreeCriticalSection(section);
  EXPECT_EQ(section, nullptr);
}

TEST(OsSyncTest, EventIsAutoResetAndStartsUnsignalled) {
  std::unique_ptr<TSignalEvent> event = CreateSignalEvent();
  // A wait of 0 polls without blocking. Two signals in a row leave the event simply set, so the
  // first poll afterwards takes the signal and the second times out.
  EXPECT_EQ(WaitForSignal(*event, 0), wsTimeout);
  EXPECT_EQ(WaitForSignal(*event, 5), wsTimeout);
  SignalEvent(*event);
  SignalEvent(*event);  // an event does not count signals
  EXPECT_EQ(WaitForSignal(*event, 0), wsSignaled);
  EXPECT_EQ(WaitForSignal(*event, 0), wsTimeout);
  CloseEventHandle(event);
  EXPECT_EQ(event, nullptr);
}

// Passes whichever thread is first: a signal given before the wait begins stays set until a wait
// takes it. The sleep only makes it likely that the waiter is already blocked. The wait has no
// limit, so a lost wake-up would show as a hang in join.
TEST(OsSyncTest, EventWakesAWaiterInAnotherThread) {
  std::unique_ptr<TSignalEvent> event = CreateSignalEvent();
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = WaitForSignal(*event, kInfinite); });
  SleepMs(10);
  SignalEvent(*event);
  waiter.join();
  EXPECT_EQ(result, wsSignaled);
  EXPECT_EQ(WaitForSignal(*event, 0), wsTimeout);  // the waiter consumed the signal
}

TEST(OsSyncTest, LocaleIdArithmetic) {
  // The sublanguage sits above the ten bits of the primary language: 1 << 10 is 0x0400, plus 7
  // gives 0x0407. The sort id goes above the low word, so sort 1 adds 0x10000.
  const uint32_t language = MakeLanguageId(7, 1);
  EXPECT_EQ(language, 0x0407u);
  const uint32_t id = MakeLocaleId(language, 1);
  EXPECT_EQ(id, 0x10407u);
  EXPECT_EQ(PrimaryLanguageOf(id), 7u);
  EXPECT_EQ(SubLanguageOf(id), 1u);
  EXPECT_EQ(MakeLocaleId(0x12345678, 0), 0x5678u);  // only the low word of the language counts
  // Both parts at their largest fill the 16 bits without touching each other: 0x3F << 10 is
  // 0xFC00, plus 0xFF.
  EXPECT_EQ(MakeLanguageId(0xFF, 0x3F), 0xFCFFu);
  for (uint32_t locale : {0x0409u, 0x0407u, 0x10407u, 0x7FFFu}) {
    EXPECT_EQ(IsLocaleInstalled(locale), IsLocaleSupported(locale)) << locale;
  }
}

TEST(OsSystemTest, TicksWrapIn32Bits) {
  // The difference is taken modulo 2^32, so a counter that wrapped between the two readings still
  // gives the true span: 16 ticks up to the wrap and 16 after it make 32.
  EXPECT_EQ(TicksElapsed(0xFFFFFFF0u, 0x10u), 32u);
  EXPECT_EQ(TicksElapsed(100, 100), 0u);
  EXPECT_EQ(TicksElapsed(5, 10), 5u);
  const uint32_t before = GetTicks();
  SleepMs(20);
  EXPECT_GE(TicksElapsed(before, GetTicks()), 19u);  // a sleep never ends early
}

TEST(OsSystemTest, NowAgreesWithTheSystemClock) {
  // A TDateTime counts days from 1899-12-30, and 1970-01-01 is day 25569. A system time of 86400
  // seconds is therefore 25570.0.
  const double expected = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
  const TDateTime now = NowUTC();
  EXPECT_NEAR(now, expected, 60.0 / 86400.0);
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is in seconds east of UTC, so an offset of 3600 is 1/24 of a day. The two clock
  // readings are taken one after the other, and the tolerance of a minute absorbs the gap between
  // them.
  EXPECT_NEAR(NowLocal() - NowUTC(), static_cast<double>(local.tm_gmtoff) / 86400.0, 60.0 / 86400.0);
}

TEST(OsSystemTest, GuidTextsAreVersion4WithBraces) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string guid = NewGuidString();
    // 32 hex digits, 4 hyphens and 2 braces. The opening brace shifts the groups of 8-4-4-4-12 by
    // one, which puts the hyphens at 9, 14, 19 and 24.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    for (size_t p = 1; p < 37; ++p) {
      if (p == 9 || p == 14 || p == 19 || p == 24) {
        EXPECT_EQ(guid[p], '-') << guid;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[p])) &&
                    !std::islower(static_cast<unsigned char>(guid[p])))
            << guid;
      }
    }
    // Index 15 is the first digit of the third group, the version. Index 20 is the first digit of
    // the fourth, whose top two bits are 10 for the variant, leaving 8, 9, A or B.
    EXPECT_EQ(guid[15], '4') << guid;
    EXPECT_NE(std::strchr("89AB", guid[20]), nullptr) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(OsSystemTest, VersionIsTheKernelsMajorAndMinorAsCurrency) {
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  int major = 0;
  char minor[16] = {};
  // The minor number is read as text because its digits are placed as decimals. For "5.15" the
  // text "15" is padded to "150000" and cut to "1500", and 5 * 10000 + 1500 is 51500.
  ASSERT_EQ(std::sscanf(name.release, "%d.%15[0-9]", &major, minor), 2);
  // "6.1" is 61000, "5.15" 51500: the minor digits are decimals.
  std::string decimals = std::string(minor) + "0000";
  decimals.resize(4);
  EXPECT_EQ(GetOSVersionNumber(), int64_t{major} * 10000 + std::atoi(decimals.c_str()));
  EXPECT_EQ(GetOSPlatformId(), 2u);
}

TEST(OsSystemTest, ProcessInformation) {
  EXPECT_EQ(GetProcessIdent(), static_cast<uint32_t>(getpid()));
  // Starts as this thread's own id, so the comparison below fails if the other thread does not
  // store a different one.
  uint32_t otherThread = GetThreadIdent();
  std::thread other([&] { otherThread = GetThreadIdent(); });
  other.join();
  EXPECT_NE(otherThread, GetThreadIdent());
  const std::string machine = GetMachineName();
  EXPECT_FALSE(machine.empty());
  EXPECT_LE(machine.size(), 15u);
  const std::string temp = GetTempDir();
  ASSERT_FALSE(temp.empty());
  // The folder ends in a slash, so a file name can be appended to it directly.
  EXPECT_EQ(temp.back(), '/');
  EXPECT_TRUE(DirectoryExists(temp));
  const std::string current = GetCurrentDir();
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.front(), '/');
}

TEST(OsMemoryTest, ReallocZeroedFollowsTheResizeRules) {
  void* block = nullptr;
  int64_t size = 0;
  ReallocZeroed(100, block, size, false);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(size, 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(static_cast<uint8_t*>(block)[i], 0) << i;

  // A pattern other than zero tells kept bytes from cleared ones. After the shrink to 50 and the
  // growth back to 100, bytes 50 to 99 must read 0 although they once held 0xAB.
  std::memset(block, 0xAB, 100);
  void* before = block;
  ReallocZeroed(50, block, size, false);  // shrinking not allowed: nothing changes
  EXPECT_EQ(block, before);
  EXPECT_EQ(size, 100);

  ReallocZeroed(50, block, size, true);
  EXPECT_EQ(size, 50);
  ReallocZeroed(100, block, size, false);
  ASSERT_EQ(size, 100);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<uint8_t*>(block)[i], 0xAB) << i;
  for (int i = 50; i < 100; ++i) EXPECT_EQ(static_cast<uint8_t*>(block)[i], 0) << i;

  ReallocZeroed(100, block, size, true);  // same size: nothing to do
  EXPECT_EQ(size, 100);
  ReallocZeroed(0, block, size, false);  // freeing does not depend on the shrink flag
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0);
  // A negative size counts as zero, here on a block that is already null.
  ReallocZeroed(-5, block, size, true);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(OsMemoryTest, LargeBlocksAreZeroedWritableAndAlignedFromTheHugePageSize) {
  const size_t sizes[] = {0, 1, 4096, kLargeBlockAlignment - 1, kLargeBlockAlignment, kLargeBlockAlignment + 1,
                          5 * kLargeBlockAlignment + 12345};
  for (const size_t bytes : sizes) {
    auto* block = static_cast<uint8_t*>(AllocateLargeBlock(bytes));
    ASSERT_NE(block, nullptr) << bytes;
    // A request for 0 bytes still gives a block, and its first byte is read and written below.
    const size_t usable = std::max<size_t>(bytes, 1);
    if (bytes >= kLargeBlockAlignment) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kLargeBlockAlignment, 0u) << bytes;
    }
    // Both ends and a page in between are there and start at zero.
    const size_t ends[] = {0, usable / 2, usable - 1};
    // Reading and writing need separate loops: for a block of one byte all three positions are 0,
    // and a joint loop would read back its own 0x5A.
    for (const size_t at : ends) EXPECT_EQ(block[at], 0) << bytes << " at " << at;
    for (const size_t at : ends) block[at] = 0x5A;
    FreeLargeBlock(block, bytes);
  }
  FreeLargeBlock(nullptr, kLargeBlockAlignment);  // nothing to free
  // Rounding this size up to a multiple of the alignment would pass SIZE_MAX and wrap to a small
  // number, so it has to end in bad_alloc and not in a tiny block.
  EXPECT_THROW(AllocateLargeBlock(SIZE_MAX - 1), std::bad_alloc);
}

// A block of whole huge pages given back serves the next request of its size as it was left; any other
// size is a block of its own, and small ones come from the heap.
TEST(OsMemoryTest, AReusableBlockGivenBackServesTheNextRequestOfItsSize) {
  const size_t bytes = 2 * kLargeBlockAlignment;
  auto* first = static_cast<uint8_t*>(AllocateReusableBlock(bytes));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % kLargeBlockAlignment, 0u);
  first[0] = 0x5A;
  first[bytes - 1] = 0xA5;
  FreeReusableBlock(first, bytes);

  // Asked for while the first block lies given back, so a reuse that ignored the size would show
  // as the same address.
  auto* other = static_cast<uint8_t*>(AllocateReusableBlock(3 * kLargeBlockAlignment));
  EXPECT_NE(other, first) << "another size";
  auto* again = static_cast<uint8_t*>(AllocateReusableBlock(bytes));
  EXPECT_EQ(again, first);
  again[bytes / 2] = 1;  // writable throughout
  FreeReusableBlock(again, bytes);
  FreeReusableBlock(other, 3 * kLargeBlockAlignment);

  for (const size_t small : {size_t{1}, size_t{4096}, kLargeBlockAlignment + 1}) {
    auto* block = static_cast<uint8_t*>(AllocateReusableBlock(small));
    ASSERT_NE(block, nullptr) << small;
    block[small - 1] = 7;
    FreeReusableBlock(block, small);
  }
  FreeReusableBlock(nullptr, bytes);  // nothing to give back
}

// A block given back that no request takes is unmapped once its wait is over, even when no other block
// comes or goes meanwhile.
TEST(OsMemoryTest, AReusableBlockNobodyAsksForIsUnmappedAfterItsWait) {
  // The wait is a setting of the whole process, so the last line of the test puts a longer one
  // back for the tests that follow. Nothing in between leaves the test early.
  SetReusableBlockWait(std::chrono::milliseconds(20));
  const size_t bytes = 2 * kLargeBlockAlignment;
  void* block = AllocateReusableBlock(bytes);
  FreeReusableBlock(block, bytes);
  // At least, not exactly: blocks given back by earlier tests may still be waiting too. The loop
  // below lasts until those are gone as well, or for ten seconds.
  EXPECT_GE(ReusableBlockBytes(), bytes);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReusableBlockBytes() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(ReusableBlockBytes(), 0u);
  // msync fails with ENOMEM on a range that is not mapped, which tests the address without
  // touching its memory. Clearing errno keeps an old value from passing for the result.
  errno = 0;
  EXPECT_EQ(msync(block, bytes, MS_ASYNC), -1) << "still mapped";
  EXPECT_EQ(errno, ENOMEM);
  SetReusableBlockWait(std::chrono::milliseconds(2000));
}

TEST(OsMemoryTest, RoundUpToMultiple) {
  // Value, multiple, expected result. Rounding goes towards positive infinity, so -5 becomes -4. A
  // multiple of 0 or below leaves the value alone, and so does a result that would not fit: the
  // next multiple of 8 after LLONG_MAX is 2^63.
  const int64_t cases[][3] = {
      {4097, 8, 4104}, {4096, 8, 4096}, {0, 8, 0},   {1, 1, 1},   {7, 512, 512},
      {5, 0, 5},       {5, -3, 5},      {-5, 4, -4}, {-8, 4, -8}, {LLONG_MAX, 8, LLONG_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundUpToMultiple(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

}  // namespace
}  // namespace vaskor
