// Tests of operating-system file objects: one descriptor shared by every handle, the read-only
// fallbacks of the first open and the reopening for a later writer, truncation as its own operation,
// and the failure codes handed back from the operating system.
#include "engine/storage/files/physicalfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/engine.h"
#include "tests/support/child_process.h"
#include "tests/support/shared_byte_linger.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

class PhysicalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "t.dat";
    ASSERT_TRUE(test::WriteWholeFile(path_, "0123456789abcdefghij"));
  }

  test::TempDir dir_;
  std::string path_;
  TDataEngine engine_;
};

TEST_F(PhysicalFileTest, HandlesShareOneDescriptor) {
  TPhysicalFile file(engine_, path_);
  EXPECT_EQ(file.OSHandle(), kInvalidHandle);
  EXPECT_EQ(file.Open(false), 1);
  const TOSHandle descriptor = file.OSHandle();
  EXPECT_NE(descriptor, kInvalidHandle);
  EXPECT_EQ(file.Open(false), 2);
  EXPECT_EQ(file.OSHandle(), descriptor);
  file.Close(1);
  EXPECT_EQ(file.OSHandle(), descriptor);
  file.Close(2);
  EXPECT_EQ(file.OSHandle(), kInvalidHandle);
  EXPECT_EQ(file.Open(false), 3);
  EXPECT_FALSE(file.ReadOnly());
  file.Close(3);
}

TEST_F(PhysicalFileTest, TransfersShareOneFilePointer) {
  TPhysicalFile file(engine_, path_);
  const int32_t first = file.Open(false);
  const int32_t second = file.Open(false);
  char buffer[4] = {};
  EXPECT_EQ(file.Read(first, buffer, 4), 4);
  EXPECT_EQ(file.Seek(second, soCurrent, 0), 4);
  EXPECT_EQ(file.Read(second, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "4567");
  // The size is asked of the descriptor and leaves the pointer alone.
  EXPECT_EQ(file.GetSize(), 20);
  EXPECT_EQ(file.Seek(first, soCurrent, 0), 8);
  file.Close(first);
  file.Close(second);
  EXPECT_EQ(file.GetSize(), 0);  // not open
}

TEST_F(PhysicalFileTest, MissingFileGivesNotFound) {
  TPhysicalFile file(engine_, dir_ / "missing.dat");
  EXPECT_EQ(file.Open(false), -VASKOR_OSENOENT);
  EXPECT_EQ(file.HandleCount(), 0);
  EXPECT_EQ(file.OSHandle(), kInvalidHandle);
}

TEST_F(PhysicalFileTest, ReadOnlyAttributeOpensReadOnly) {
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_TRUE(file.ReadOnlyAttribute());
  EXPECT_EQ(file.Write(handle, "x", 1), -1);
  // A later writer cannot be given write access either: the mode stays reported as read-only.
  EXPECT_GT(file.Open(false), 0);
  EXPECT_TRUE(file.ReadOnly());
  file.Close(1);
  file.Close(2);
  chmod(path_.c_str(), 0644);
}

TEST_F(PhysicalFileTest, LaterWriterReopensReadWrite) {
  TPhysicalFile file(engine_, path_);
  const int32_t reader = file.Open(true);
  EXPECT_TRUE(file.ReadOnly());
  EXPECT_FALSE(file.ReadOnlyAttribute());
  EXPECT_EQ(file.Write(reader, "x", 1), -1);
  char buffer[5] = {};
  ASSERT_EQ(file.Read(reader, buffer, 5), 5);

  const int32_t writer = file.Open(false);
  EXPECT_FALSE(file.ReadOnly());
  // The new descriptor carries on at the position of the old one.
  EXPECT_EQ(file.Seek(writer, soCurrent, 0), 5);
  EXPECT_EQ(file.Write(writer, "XY", 2), 2);
  file.Close(reader);
  file.Close(writer);
  EXPECT_EQ(test::ReadWholeFile(path_), "01234XY789abcdefghij");
}

TEST_F(PhysicalFileTest, HeldRangesKeepTheReadOnlyDescriptor) {
  TPhysicalFile file(engine_, path_);
  const int32_t reader = file.Open(true);
  ASSERT_TRUE(file.LockRange(1000, 10));
  const int32_t writer = file.Open(false);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(file.ReadOnly());           // reported, so the writer knows before it writes
  EXPECT_FALSE(file.LockRange(1005, 1));  // the range survived
  EXPECT_TRUE(file.UnlockRange(1000, 10));
  file.Close(reader);
  file.Close(writer);
}

TEST_F(PhysicalFileTest, ByteRangesAreSharedByAllHandles) {
  TPhysicalFile file(engine_, path_);
  EXPECT_FALSE(file.LockRange(0, 10));  // not open
  const int32_t first = file.Open(false);
  const int32_t second = file.Open(false);
  EXPECT_TRUE(file.LockRange(100, 10));
  EXPECT_FALSE(file.LockRange(105, 10));
  EXPECT_FALSE(file.LockRange(0, 0));
  EXPECT_TRUE(file.UnlockRange(100, 10));
  EXPECT_FALSE(file.UnlockRange(100, 10));
  // Ranges go with the descriptor: reopened, the file is free again.
  EXPECT_TRUE(file.LockRange(200, 1));
  file.Close(first);
  file.Close(second);
  file.Open(false);
  EXPECT_TRUE(file.LockRange(200, 1));
}

// Whether another open file description, as another process has, can lock `byte` of `path` now; it
// lets go of the byte again at once.
bool OthersCanLock(const std::string& path, int64_t byte) {
  const TOSHandle other = OpenExistingFile(path, false, false, false, false);
  if (other == kInvalidHandle) return false;
  const bool locked = LockFileRegion(other, byte, 1);
  if (locked) UnlockFileRegion(other, byte, 1);
  CloseFileHandle(other);
  return locked;
}

// Threads of many sessions take and give back one shared read byte at once: every take counts, and the
// byte goes back to the system after the last give-back and its linger, where another open file
// description can then lock it.
TEST_F(PhysicalFileTest, SharedByteTakenAndGivenBackByManyThreadsAtOnce) {
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  const test::TSharedByteLinger linger(std::chrono::hours(1));
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int64_t kGroup = 50;
  constexpr int64_t kByte = 100;
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        int64_t byte = kByte;
        if (!file.LockSharedByte(kGroup, byte) || byte != kByte) ++failures;
        if (!file.UnlockSharedByte(kGroup)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(file.UnlockSharedByte(kGroup)) << "no holder is left";
  EXPECT_FALSE(OthersCanLock(path_, kByte)) << "the idle byte lingers";
  EXPECT_TRUE(test::TSharedByteLinger::GiveBackIdle(file));
  EXPECT_TRUE(OthersCanLock(path_, kByte));
  file.Close(handle);
}

// What ends the linger of an idle shared byte: its time passing, a lock of this process over it (taken
// at once, where a held byte refuses it), the group's own give-back and the descriptor closing. Before
// that another description finds the byte locked; afterwards it can lock it.
TEST_F(PhysicalFileTest, IdleSharedByteLingersUntilItsTimeOrALockOfTheProcessOverIt) {
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  const test::TSharedByteLinger linger(std::chrono::hours(1));
  constexpr int64_t kGroup = 50;
  constexpr int64_t kByte = 100;
  using TClock = TPhysicalFile::TClock;
  struct TCase {
    const char* Name;
    std::function<void(TPhysicalFile& file, int32_t& handle)> End;
  };
  const TCase cases[] = {
      {"time passed",
       [](TPhysicalFile& file, int32_t&) {
         TClock::time_point next;
         EXPECT_TRUE(file.ReleaseIdleSharedBytes(TClock::now(), next));
         EXPECT_GT(next, TClock::now() + std::chrono::minutes(59)) << "due after the linger";
         EXPECT_LT(next, TClock::time_point::max());
         EXPECT_TRUE(file.ReleaseIdleSharedBytes(TClock::now() + std::chrono::hours(1), next));
         EXPECT_EQ(next, TClock::time_point::max()) << "nothing idle is left";
       }},
      {"range lock over it",
       [](TPhysicalFile& file, int32_t&) {
         ASSERT_TRUE(file.LockRange(kByte - 10, 20));
         EXPECT_TRUE(file.UnlockRange(kByte - 10, 20));
       }},
      {"range lock over it taking its own bytes in",
       [](TPhysicalFile& file, int32_t&) {
         ASSERT_TRUE(file.LockRangeOver(kByte - 10, 20, [](int64_t, int64_t) { return false; }));
         EXPECT_TRUE(file.UnlockRange(kByte - 10, 20));
       }},
      {"the group's give-back",
       [](TPhysicalFile& file, int32_t&) { EXPECT_TRUE(file.ReleaseIdleSharedByte(kGroup)); }},
      {"descriptor closed",
       [](TPhysicalFile& file, int32_t& handle) {
         file.Close(handle);
         handle = file.Open(false);
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TPhysicalFile file(engine_, path_);
    int32_t handle = file.Open(false);
    int64_t byte = kByte;
    ASSERT_TRUE(file.LockSharedByte(kGroup, byte));
    EXPECT_FALSE(file.LockRange(kByte - 10, 20)) << "a held byte keeps the process's locks out";
    EXPECT_TRUE(file.UnlockSharedByte(kGroup));
    EXPECT_FALSE(OthersCanLock(path_, kByte));
    // A lock beside the byte leaves it lingering.
    ASSERT_TRUE(file.LockRange(kByte + 1, 5));
    EXPECT_TRUE(file.UnlockRange(kByte + 1, 5));
    EXPECT_FALSE(OthersCanLock(path_, kByte));
    // A new holder takes the idle byte over as it is.
    byte = kByte + 7;
    ASSERT_TRUE(file.LockSharedByte(kGroup, byte));
    EXPECT_EQ(byte, kByte);
    EXPECT_TRUE(file.UnlockSharedByte(kGroup));
    EXPECT_FALSE(file.UnlockSharedByte(kGroup)) << "an idle byte has no holder to give it back";

    test.End(file, handle);
    EXPECT_TRUE(OthersCanLock(path_, kByte));
    file.Close(handle);
  }
}

// A byte released through a plain unlock while it was shared is not released twice: the last holder's
// give-back fails as the system's would, an idle one is dropped, and the next reader locks afresh.
TEST_F(PhysicalFileTest, SharedByteReleasedByAnotherCallIsNotReleasedAgain) {
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  const test::TSharedByteLinger linger(std::chrono::hours(1));
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  const TOSHandle other = OpenExistingFile(path_, false, false, false, false);
  ASSERT_NE(other, kInvalidHandle);
  int64_t byte = 100;
  ASSERT_TRUE(file.LockSharedByte(50, byte));
  ASSERT_TRUE(file.UnlockRange(100, 1));
  EXPECT_FALSE(file.UnlockSharedByte(50));

  ASSERT_TRUE(file.LockSharedByte(50, byte));
  EXPECT_TRUE(file.UnlockSharedByte(50));
  ASSERT_TRUE(file.UnlockRange(100, 1));  // the idle byte
  ASSERT_TRUE(LockFileRegion(other, 100, 1));
  byte = 101;
  ASSERT_TRUE(file.LockSharedByte(50, byte));
  EXPECT_EQ(byte, 101) << "taken afresh";
  EXPECT_TRUE(UnlockFileRegion(other, 100, 1));
  EXPECT_FALSE(LockFileRegion(other, 101, 1));
  EXPECT_TRUE(file.UnlockSharedByte(50));
  TPhysicalFile::TClock::time_point next;
  EXPECT_TRUE(
      file.ReleaseIdleSharedBytes(TPhysicalFile::TClock::time_point::max() - std::chrono::hours(2), next));
  EXPECT_TRUE(LockFileRegion(other, 101, 1));
  CloseFileHandle(other);
  file.Close(handle);
}

// Without a linger, and on an engine that serves no clients, the last holder gives the byte back at once.
TEST_F(PhysicalFileTest, SharedByteWithoutLingerGoesBackWithItsLastHolder) {
  struct TCase {
    bool Server;
    std::chrono::nanoseconds Linger;
  };
  const TCase cases[] = {{true, std::chrono::nanoseconds(0)}, {false, std::chrono::hours(1)}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(testing::Message() << "server " << test.Server);
    const test::TSharedByteLinger linger(test.Linger);
    engine_.SetServerEngine(test.Server);
    TPhysicalFile file(engine_, path_);
    const int32_t handle = file.Open(false);
    int64_t byte = 100;
    ASSERT_TRUE(file.LockSharedByte(50, byte));
    ASSERT_TRUE(file.LockSharedByte(50, byte));
    EXPECT_TRUE(file.UnlockSharedByte(50));
    EXPECT_FALSE(OthersCanLock(path_, 100));
    EXPECT_TRUE(file.UnlockSharedByte(50));
    EXPECT_TRUE(OthersCanLock(path_, 100));
    file.Close(handle);
  }
}

// Waiters of the process watch the release count: every range given back to the system and every shared
// byte fallen idle moves it, and nothing else does, or a waiter would miss a release or wake for one
// that never came.
TEST_F(PhysicalFileTest, EveryRangeGivenBackMovesTheReleaseCount) {
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  const test::TSharedByteLinger linger(std::chrono::hours(1));
  struct TCase {
    const char* Name;
    std::function<bool(TPhysicalFile& file)> Before;  // false: a setup step failed
    std::function<void(TPhysicalFile& file)> Step;
    bool Moves;
  };
  const auto shared = [](TPhysicalFile& file) {
    int64_t byte = 100;
    return file.LockSharedByte(50, byte);
  };
  const auto idle = [shared](TPhysicalFile& file) { return shared(file) && file.UnlockSharedByte(50); };
  const TCase cases[] = {
      {"range", [](TPhysicalFile& file) { return file.LockRange(10, 5); },
       [](TPhysicalFile& file) { EXPECT_TRUE(file.UnlockRange(10, 5)); }, true},
      {"part of a range", [](TPhysicalFile& file) { return file.LockRange(10, 5); },
       [](TPhysicalFile& file) { EXPECT_TRUE(file.UnlockRangePart(11, 2)); }, true},
      {"range not held", [](TPhysicalFile&) { return true; },
       [](TPhysicalFile& file) { EXPECT_FALSE(file.UnlockRange(10, 5)); }, false},
      {"ranges filling a stretch",
       [](TPhysicalFile& file) { return file.LockRange(10, 2) && file.LockRange(12, 3); },
       [](TPhysicalFile& file) { EXPECT_TRUE(file.UnlockRanges(10, 5)); }, true},
      {"a stretch not filled",
       [](TPhysicalFile& file) { return file.LockRange(10, 2) && file.LockRange(13, 2); },
       [](TPhysicalFile& file) { EXPECT_FALSE(file.UnlockRanges(10, 5)); }, false},
      // The lingering byte gives way to any lock of the process, so its waiters may try again.
      {"last holder, byte lingers", shared,
       [](TPhysicalFile& file) { EXPECT_TRUE(file.UnlockSharedByte(50)); }, true},
      {"holder that is not the last", [shared](TPhysicalFile& file) { return shared(file) && shared(file); },
       [](TPhysicalFile& file) { EXPECT_TRUE(file.UnlockSharedByte(50)); }, false},
      {"idle byte after its linger", idle,
       [](TPhysicalFile& file) { EXPECT_TRUE(test::TSharedByteLinger::GiveBackIdle(file)); }, true},
      {"idle byte to the group's give-back", idle,
       [](TPhysicalFile& file) { EXPECT_TRUE(file.ReleaseIdleSharedByte(50)); }, true},
      {"idle byte under a lock of the process", idle,
       [](TPhysicalFile& file) { EXPECT_TRUE(file.LockRange(90, 20)); }, true},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TPhysicalFile file(engine_, path_);
    const int32_t handle = file.Open(false);
    ASSERT_TRUE(test.Before(file));
    const uint32_t seen = file.ReleaseCount();
    test.Step(file);
    EXPECT_EQ(file.ReleaseCount() != seen, test.Moves);
    EXPECT_EQ(file.AwaitRelease(seen, TPhysicalFile::TClock::now()), test.Moves);
    file.Close(handle);
  }
  {
    SCOPED_TRACE("last holder without linger");
    const test::TSharedByteLinger none(std::chrono::nanoseconds(0));
    TPhysicalFile file(engine_, path_);
    const int32_t handle = file.Open(false);
    ASSERT_TRUE(shared(file));
    const uint32_t seen = file.ReleaseCount();
    EXPECT_TRUE(file.UnlockSharedByte(50));
    EXPECT_NE(file.ReleaseCount(), seen);
    file.Close(handle);
  }
}

// A waiter of another thread sees a release at once, however long it was ready to wait: while it still
// watches, and once it has gone to sleep (a lost wake would keep it for the whole 30 s). Each of many
// sleepers is woken by a release of its own.
TEST_F(PhysicalFileTest, AWaiterSeesAReleaseOfAnotherThread) {
  for (const int32_t waiters : {1, 4}) {
    for (const bool asleep : {false, true}) {
      SCOPED_TRACE(testing::Message() << waiters << " waiters, asleep " << asleep);
      TPhysicalFile file(engine_, path_);
      const int32_t handle = file.Open(false);
      for (int32_t i = 0; i < waiters; ++i) ASSERT_TRUE(file.LockRange(10 + i, 1));
      const uint32_t seen = file.ReleaseCount();
      const auto start = TPhysicalFile::TClock::now();
      std::atomic<int32_t> saw{0};
      std::vector<std::thread> threads;
      for (int32_t i = 0; i < waiters; ++i) {
        threads.emplace_back([&] {
          if (file.AwaitRelease(seen, TPhysicalFile::TClock::now() + std::chrono::seconds(30))) ++saw;
        });
      }
      const auto end = start + std::chrono::seconds(10);
      while (asleep && file.ReleaseSleepers() < waiters && TPhysicalFile::TClock::now() < end) {
        std::this_thread::yield();
      }
      for (int32_t i = 0; i < waiters; ++i) EXPECT_TRUE(file.UnlockRange(10 + i, 1));
      for (std::thread& thread : threads) thread.join();
      EXPECT_EQ(saw.load(), waiters);
      EXPECT_LT(TPhysicalFile::TClock::now() - start, std::chrono::seconds(20));
      file.Close(handle);
    }
  }
}

// One release wakes every sleeper at once: readers share what came free, and a waiter left asleep would
// wait out its whole time.
TEST_F(PhysicalFileTest, OneReleaseWakesEverySleeper) {
  constexpr int32_t kSleepers = 4;
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  ASSERT_TRUE(file.LockRange(10, 1));
  const uint32_t seen = file.ReleaseCount();
  const auto start = TPhysicalFile::TClock::now();
  std::atomic<int32_t> saw{0};
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < kSleepers; ++i) {
    threads.emplace_back([&] {
      if (file.AwaitRelease(seen, TPhysicalFile::TClock::now() + std::chrono::seconds(30))) ++saw;
    });
  }
  // Those that watch count as well once they sleep: every one of them is asleep before the release.
  while (file.ReleaseSleepers() < kSleepers &&
         TPhysicalFile::TClock::now() < start + std::chrono::seconds(10)) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(file.UnlockRange(10, 1));
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(saw.load(), kSleepers);
  EXPECT_LT(TPhysicalFile::TClock::now() - start, std::chrono::seconds(20));
  file.Close(handle);
}

// Releases made inside one wake of the same thread wake a sleeper when that wake ends; a wake for
// another file nested inside still wakes its own sleeper at once.
TEST_F(PhysicalFileTest, ReleasesInsideOneWakeWakeASleeperAtItsEnd) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  ASSERT_TRUE(file.LockRange(10, 1));
  ASSERT_TRUE(file.LockRange(20, 1));
  const uint32_t seen = file.ReleaseCount();
  const auto start = TPhysicalFile::TClock::now();
  std::atomic<bool> saw{false};
  std::thread sleeper(
      [&] { saw = file.AwaitRelease(seen, TPhysicalFile::TClock::now() + std::chrono::seconds(30)); });
  while (file.ReleaseSleepers() < 1 && TPhysicalFile::TClock::now() < start + std::chrono::seconds(10)) {
    std::this_thread::yield();
  }
  {
    const TPhysicalFile::TReleaseWake wake(file);
    EXPECT_TRUE(file.UnlockRange(10, 1));
    EXPECT_TRUE(file.UnlockRange(20, 1));
  }
  sleeper.join();
  EXPECT_TRUE(saw.load());
  EXPECT_LT(TPhysicalFile::TClock::now() - start, std::chrono::seconds(20));
  file.Close(handle);
}

// Gives `file`'s idle shared byte `byte` the releasing thread's time: true once another description
// can lock it, false when that takes more than `bound`. Waits without sleeping.
bool ReleasedByTheProcess(const std::string& path, int64_t byte, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  bool locked = false;
  while (!(locked = OthersCanLock(path, byte)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  return locked;
}

// The process's releasing thread gives an idle byte back by itself, also in a child forked after it
// began (the child has a thread of its own).
TEST_F(PhysicalFileTest, IdleSharedByteIsGivenBackByTheProcessWithinItsLinger) {
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  const test::TSharedByteLinger linger(std::chrono::milliseconds(1));
  constexpr std::chrono::seconds kBound(5);
  {
    TPhysicalFile file(engine_, path_);
    const int32_t handle = file.Open(false);
    int64_t byte = 100;
    ASSERT_TRUE(file.LockSharedByte(50, byte));
    ASSERT_TRUE(file.UnlockSharedByte(50));
    EXPECT_TRUE(ReleasedByTheProcess(path_, 100, kBound));
    file.Close(handle);
  }
  const std::string path = path_;
  test::TChildProcess child([&path, kBound](test::TChildProcess&) {
    TDataEngine engine;
    engine.SetServerEngine(true);
    TPhysicalFile file(engine, path);
    const int32_t handle = file.Open(false);
    int64_t byte = 200;
    if (!file.LockSharedByte(50, byte) || !file.UnlockSharedByte(50)) return 10;
    if (!ReleasedByTheProcess(path, 200, kBound)) return 11;
    file.Close(handle);
    return 0;
  });
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Finish(), 0);
}

// The notes newer than `seen`, in the order asked; `kept` tells whether the file still had them all.
struct TNotesSeen {
  bool Kept = false;
  std::vector<TWriteNote> Notes;
};
TNotesSeen NotesSince(TPhysicalFile& file, uint64_t seen, bool newestFirst = false) {
  TNotesSeen result;
  result.Kept =
      file.VisitNotesSince(seen, newestFirst, [&](const TWriteNote& note) { result.Notes.push_back(note); });
  return result;
}

// Writes are noted only while another handle could read the notes; a short write keeps its bytes, a
// long one only its place; the notes come in either order; a cut, and the last other handle closing,
// leave no sequence seen before them with notes.
TEST_F(PhysicalFileTest, WritesAreNotedWhileAnotherHandleMayAskForThem) {
  TPhysicalFile file(engine_, path_);
  const int32_t first = file.Open(false);
  file.Seek(first, soBeginning, 2);
  ASSERT_EQ(file.Write(first, "ab", 2), 2);
  const uint64_t alone = file.NoteSequence();
  EXPECT_TRUE(NotesSince(file, alone).Kept);
  EXPECT_TRUE(NotesSince(file, alone).Notes.empty()) << "a handle alone writes without notes";

  const int32_t second = file.Open(false);
  file.Seek(first, soBeginning, 4);
  ASSERT_EQ(file.Write(first, "cdef", 4), 4);
  const std::string longWrite(TPhysicalFile::kNoteBytesKept + 1, 'z');
  file.Seek(second, soBeginning, 30);
  ASSERT_EQ(file.Write(second, longWrite.data(), static_cast<int32_t>(longWrite.size())), longWrite.size());
  file.NoteCounterMove(second, 7, 9);

  const TNotesSeen seen = NotesSince(file, alone);
  ASSERT_TRUE(seen.Kept);
  ASSERT_EQ(seen.Notes.size(), 3u);
  EXPECT_EQ(seen.Notes[0].Handle, first);
  EXPECT_EQ(seen.Notes[0].Offset, 4);
  EXPECT_EQ(seen.Notes[0].Length, 4);
  EXPECT_EQ(std::string(seen.Notes[0].Bytes.begin(), seen.Notes[0].Bytes.end()), "cdef");
  EXPECT_EQ(seen.Notes[1].Handle, second);
  EXPECT_EQ(seen.Notes[1].Offset, 30);
  EXPECT_EQ(seen.Notes[1].Length, static_cast<int64_t>(longWrite.size()));
  EXPECT_TRUE(seen.Notes[1].Bytes.empty()) << "too long to keep";
  EXPECT_EQ(seen.Notes[2].Length, 0);
  EXPECT_EQ(seen.Notes[2].CountBefore, 7);
  EXPECT_EQ(seen.Notes[2].CountAfter, 9);
  for (size_t i = 0; i < seen.Notes.size(); ++i) EXPECT_EQ(seen.Notes[i].Sequence, alone + 1 + i);
  EXPECT_EQ(seen.Notes.back().Sequence, file.NoteSequence());

  const TNotesSeen newestFirst = NotesSince(file, alone, true);
  ASSERT_EQ(newestFirst.Notes.size(), 3u);
  EXPECT_EQ(newestFirst.Notes[0].Sequence, seen.Notes[2].Sequence);
  EXPECT_EQ(newestFirst.Notes[2].Sequence, seen.Notes[0].Sequence);
  EXPECT_EQ(NotesSince(file, seen.Notes[1].Sequence).Notes.size(), 1u);
  EXPECT_TRUE(NotesSince(file, file.NoteSequence()).Kept);
  EXPECT_FALSE(NotesSince(file, file.NoteSequence() + 1).Kept) << "a sequence never handed out";

  file.Seek(first, soBeginning, 20);
  ASSERT_EQ(file.Truncate(first), 0);
  EXPECT_FALSE(NotesSince(file, alone).Kept) << "cut: what the notes say no longer tells the file";
  EXPECT_FALSE(NotesSince(file, seen.Notes[2].Sequence).Kept);
  const uint64_t afterCut = file.NoteSequence();
  ASSERT_EQ(file.Write(second, "x", 1), 1);
  EXPECT_EQ(NotesSince(file, afterCut).Notes.size(), 1u);

  file.Close(second);
  EXPECT_FALSE(NotesSince(file, afterCut).Kept) << "no other handle is left to ask";
  file.Close(first);
}

TEST_F(PhysicalFileTest, TheOldestNotesGoBeyondTheirCountOrBytes) {
  TPhysicalFile file(engine_, path_);
  const int32_t first = file.Open(false);
  const int32_t second = file.Open(false);
  const uint64_t start = file.NoteSequence();
  for (size_t write = 0; write <= TPhysicalFile::kNoteCountLimit; ++write) {
    file.Seek(first, soBeginning, 0);
    ASSERT_EQ(file.Write(first, "q", 1), 1);
  }
  EXPECT_FALSE(NotesSince(file, start).Kept);
  const TNotesSeen kept = NotesSince(file, start + 1);
  EXPECT_TRUE(kept.Kept);
  EXPECT_EQ(kept.Notes.size(), TPhysicalFile::kNoteCountLimit);

  const uint64_t before = file.NoteSequence();
  const std::string block(TPhysicalFile::kNoteBytesKept, 'b');
  const int64_t fit = TPhysicalFile::kNoteBytesLimit / TPhysicalFile::kNoteBytesKept;
  for (int64_t write = 0; write <= fit; ++write) {
    file.Seek(first, soBeginning, 0);
    ASSERT_EQ(file.Write(first, block.data(), static_cast<int32_t>(block.size())), block.size());
  }
  EXPECT_FALSE(NotesSince(file, before).Kept);
  EXPECT_EQ(NotesSince(file, file.NoteSequence() - fit).Notes.size(), static_cast<size_t>(fit));
  file.Close(second);
  file.Close(first);
}

// A visit goes over exactly the notes after the sequence seen, in either order, however many there are
// beside the notes it asks for ahead of the one it visits, and from any place among them.
TEST_F(PhysicalFileTest, AVisitGoesOverEveryNoteSinceTheSequenceSeenInOrder) {
  constexpr int32_t kAhead = static_cast<int32_t>(TPhysicalFile::kNotesAhead);
  TPhysicalFile file(engine_, path_);
  const int32_t first = file.Open(false);
  const int32_t second = file.Open(false);
  const uint64_t start = file.NoteSequence();
  const int32_t total = 3 * kAhead + 2;
  for (int32_t n = 0; n < total; ++n) file.NoteCounterMove(second, n, n + 1);
  for (const int32_t behind : {0, 1, kAhead - 1, kAhead, kAhead + 1, 2 * kAhead, total}) {
    for (const bool newestFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << behind << " notes behind" << (newestFirst ? ", newest first" : ""));
      const TNotesSeen seen = NotesSince(file, start + static_cast<uint64_t>(total - behind), newestFirst);
      ASSERT_TRUE(seen.Kept);
      ASSERT_EQ(seen.Notes.size(), static_cast<size_t>(behind));
      for (int32_t i = 0; i < behind; ++i) {
        const int32_t at = newestFirst ? total - 1 - i : total - behind + i;
        EXPECT_EQ(seen.Notes[static_cast<size_t>(i)].Sequence, start + 1 + static_cast<uint64_t>(at));
        EXPECT_EQ(seen.Notes[static_cast<size_t>(i)].CountAfter, at + 1);
      }
    }
  }
  file.Close(second);
  file.Close(first);
}

// The sessions of a server catch up with the same notes at once: a visit waits for no other visit.
// (Under the file lock, the second visit below would wait for the first, which waits for it.)
TEST_F(PhysicalFileTest, VisitsOfTheNotesRunSideBySide) {
  TPhysicalFile file(engine_, path_);
  const int32_t first = file.Open(false);
  const int32_t second = file.Open(false);
  const uint64_t start = file.NoteSequence();
  ASSERT_EQ(file.Write(first, "abc", 3), 3);
  std::future<TNotesSeen> other;
  bool sideBySide = false;
  const bool kept = file.VisitNotesSince(start, false, [&](const TWriteNote&) {
    other = std::async(std::launch::async, [&] { return NotesSince(file, start); });
    // Bounded: a visit that waits for this one ends once this one has.
    sideBySide = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });
  const TNotesSeen seen = other.get();
  EXPECT_TRUE(kept);
  EXPECT_TRUE(sideBySide) << "the second visit waited for the first";
  EXPECT_TRUE(seen.Kept);
  EXPECT_EQ(seen.Notes.size(), 1u);
  ASSERT_EQ(file.Write(second, "d", 1), 1);
  EXPECT_EQ(NotesSince(file, start).Notes.size(), 2u) << "a write after the visits adds its note";
  file.Close(second);
  file.Close(first);
}

// A pair released while a thread of the process waits for it passes on without leaving the system's
// locks. With no waiter, after the most passes in a row, or once every waiter has left without taking
// it, the pair goes back to the system.
TEST_F(PhysicalFileTest, ALockPairPassesToAWaiterOfTheProcess) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  const TPhysicalFile::TLockPair pair{100, 200, 10};
  const auto take = [&] {
    ASSERT_TRUE(file.LockRange(pair.Byte, 1));
    ASSERT_TRUE(file.LockRange(pair.RangeOffset, pair.RangeLength));
  };
  const auto freeInSystem = [&] {
    return OthersCanLock(path_, pair.Byte) && OthersCanLock(path_, pair.RangeOffset + 5);
  };
  take();
  EXPECT_FALSE(file.TakePassedPair(pair));
  ASSERT_TRUE(file.ReleasePair(pair));
  EXPECT_TRUE(freeInSystem()) << "no waiter";

  take();
  {
    const TPhysicalFile::TPairWait waiting(file, pair);
    const uint32_t releases = file.ReleaseCount();
    const uint32_t passes = file.PassCount();
    ASSERT_TRUE(file.ReleasePair(pair));
    EXPECT_NE(file.PassCount(), passes) << "waiters for the pair watch the pass count";
    EXPECT_EQ(file.ReleaseCount(), releases) << "no one else can take anything of it";
    EXPECT_FALSE(OthersCanLock(path_, pair.Byte));
    EXPECT_FALSE(OthersCanLock(path_, pair.RangeOffset + 5));
    EXPECT_FALSE(file.LockRange(pair.Byte, 1)) << "held for the waiter";
    EXPECT_TRUE(file.TakePassedPair(pair));
    EXPECT_FALSE(file.TakePassedPair(pair)) << "taken once";
    for (int32_t pass = 2; pass <= TPhysicalFile::kMostPasses; ++pass) {
      ASSERT_TRUE(file.ReleasePair(pair));
      ASSERT_TRUE(file.TakePassedPair(pair)) << pass;
    }
    ASSERT_TRUE(file.ReleasePair(pair));
    EXPECT_FALSE(file.TakePassedPair(pair));
    EXPECT_TRUE(freeInSystem()) << "after the most passes in a row";
    take();
    ASSERT_TRUE(file.ReleasePair(pair)) << "passed again";
    EXPECT_FALSE(OthersCanLock(path_, pair.Byte));
  }
  EXPECT_TRUE(freeInSystem()) << "the waiter left without taking it";
  take();
  ASSERT_TRUE(file.ReleasePair(pair));
  file.Close(handle);
}

// A pair passed on wakes a waiter for the pair asleep on the pass count, which then holds it; a waiter for
// a release sees none, since nothing of the pair came free.
TEST_F(PhysicalFileTest, APassWakesASleepingWaiterForThePair) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  const TPhysicalFile::TLockPair pair{100, 200, 10};
  ASSERT_TRUE(file.LockRange(pair.Byte, 1));
  ASSERT_TRUE(file.LockRange(pair.RangeOffset, pair.RangeLength));
  const auto start = TPhysicalFile::TClock::now();
  const uint32_t releases = file.ReleaseCount();
  std::atomic<bool> took{false};
  std::thread waiter([&] {
    const TPhysicalFile::TPairWait waiting(file, pair);
    const uint32_t seen = file.PassCount();
    const auto end = TPhysicalFile::TClock::now() + std::chrono::seconds(30);
    bool got = false;
    while (!(got = file.TakePassedPair(pair)) && file.AwaitPass(seen, end)) {
    }
    took = got;
  });
  while (file.PassSleepers() < 1 && TPhysicalFile::TClock::now() < start + std::chrono::seconds(10)) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(file.ReleasePair(pair));
  waiter.join();
  EXPECT_TRUE(took.load());
  EXPECT_LT(TPhysicalFile::TClock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(file.ReleaseCount(), releases);
  EXPECT_FALSE(file.AwaitRelease(releases, TPhysicalFile::TClock::now()));
  ASSERT_TRUE(file.UnlockRange(pair.RangeOffset, pair.RangeLength));
  ASSERT_TRUE(file.UnlockRange(pair.Byte, 1));
  file.Close(handle);
}

// A waiter watches only while the hold it waits for is young: one that has lasted long already is slept
// through.
TEST(PhysicalFileWatchTest, AWaiterWatchesOnlyAYoungHold) {
  using TClock = TPhysicalFile::TClock;
  using std::chrono::microseconds;
  const TClock::time_point now = TClock::now();
  const TClock::time_point never = TClock::time_point::max();
  const microseconds watch = TPhysicalFile::kReleaseWatch;
  struct TCase {
    const char* Name;
    TClock::time_point HoldStart;
    TClock::time_point End;
    bool Watches;  // at `now`
  };
  const TCase cases[] = {
      {"hold just begun", now, never, true},
      {"hold under way", now - watch / 2, never, true},
      {"hold long already", now - watch, never, false},
      // No lock of the file changed hands in this process: its holder is another process.
      {"no turn yet", TClock::time_point{}, never, false},
      {"wait ends first", now, now + watch / 4, true},
      {"wait over", now, now, false},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const TClock::time_point stop = TPhysicalFile::WatchStop(test.HoldStart, test.End);
    EXPECT_EQ(stop, std::min(test.End, test.HoldStart + watch));
    EXPECT_EQ(now < stop, test.Watches);
  }
}

// A hold starts for waiters of releases when a lock of the file is taken or given back; a pair passed on
// and taken starts one only for the waiters of the pair, since nothing came free for the others.
TEST_F(PhysicalFileTest, TakesReleasesAndPassesStartTheirHolds) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  const TPhysicalFile::TLockPair pair{100, 200, 10};
  struct TStep {
    const char* Name;
    std::function<void()> Run;
    bool Release;  // a new hold for waiters of releases
  };
  const TStep steps[] = {
      {"range taken", [&] { ASSERT_TRUE(file.LockRange(pair.RangeOffset, pair.RangeLength)); }, true},
      {"byte taken", [&] { ASSERT_TRUE(file.LockRange(pair.Byte, 1)); }, true},
      {"pair passed on", [&] { ASSERT_TRUE(file.ReleasePair(pair)); }, false},
      {"passed pair taken", [&] { ASSERT_TRUE(file.TakePassedPair(pair)); }, false},
      {"range given back", [&] { ASSERT_TRUE(file.UnlockRange(pair.RangeOffset, pair.RangeLength)); }, true},
  };
  const TPhysicalFile::TPairWait waiting(file, pair);
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    const TPhysicalFile::TClock::time_point releaseHold = file.HoldStart(false);
    const TPhysicalFile::TClock::time_point before = TPhysicalFile::TClock::now();
    step.Run();
    EXPECT_GE(file.HoldStart(true), before);
    if (step.Release) {
      EXPECT_GE(file.HoldStart(false), before);
    } else {
      EXPECT_EQ(file.HoldStart(false), releaseHold);
    }
  }
  ASSERT_TRUE(file.UnlockRange(pair.Byte, 1));
  file.Close(handle);
}

// A waiter that finds the hold long sleeps without watching it and is woken by its release all the same.
TEST_F(PhysicalFileTest, AWaiterForALongHoldSleepsAndIsWokenByItsRelease) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  ASSERT_TRUE(file.LockRange(10, 1));
  // The hold has to have lasted: a spin on the clock, not a sleep, and a short one.
  while (TPhysicalFile::TClock::now() - file.HoldStart(false) <= TPhysicalFile::kReleaseWatch) {
  }
  const uint32_t seen = file.ReleaseCount();
  const auto start = TPhysicalFile::TClock::now();
  std::atomic<bool> saw{false};
  std::thread waiter(
      [&] { saw = file.AwaitRelease(seen, TPhysicalFile::TClock::now() + std::chrono::seconds(30)); });
  while (file.ReleaseSleepers() < 1 && TPhysicalFile::TClock::now() < start + std::chrono::seconds(10)) {
    std::this_thread::yield();
  }
  EXPECT_EQ(file.ReleaseSleepers(), 1);
  EXPECT_TRUE(file.UnlockRange(10, 1));
  waiter.join();
  EXPECT_TRUE(saw.load());
  EXPECT_LT(TPhysicalFile::TClock::now() - start, std::chrono::seconds(20));
  file.Close(handle);
}

TEST_F(PhysicalFileTest, ZeroWriteKeepsTheFileAndTruncateCutsIt) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  file.Seek(handle, soBeginning, 5);
  EXPECT_EQ(file.Write(handle, "", 0), 0);
  EXPECT_EQ(file.GetSize(), 20);
  EXPECT_EQ(file.Truncate(handle), 0);
  EXPECT_EQ(file.GetSize(), 5);
  EXPECT_TRUE(file.Flush(handle));
  file.Close(handle);
  EXPECT_EQ(test::ReadWholeFile(path_), "01234");
}

TEST_F(PhysicalFileTest, SeeksMoveTheSharedPointerOnly) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  EXPECT_EQ(file.Seek(handle, soEnd, -3), 17);
  char buffer[8] = {};
  EXPECT_EQ(file.Read(handle, buffer, 8), 3);  // short at the end
  EXPECT_EQ(std::string(buffer, 3), "hij");
  EXPECT_EQ(file.Seek(handle, soCurrent, 0), 20);
  // A failed seek keeps the pointer.
  EXPECT_EQ(file.Seek(handle, soBeginning, -1), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(file.Seek(handle, soCurrent, INT64_MAX), -1);
  EXPECT_EQ(file.Seek(handle, 9, 0), -1);
  EXPECT_EQ(file.Seek(handle, soCurrent, 0), 20);
  // A write beyond the end extends the file; the gap reads as zeros.
  EXPECT_EQ(file.Seek(handle, soBeginning, 24), 24);
  EXPECT_EQ(file.Write(handle, "Z", 1), 1);
  EXPECT_EQ(file.Seek(handle, soCurrent, 0), 25);
  EXPECT_EQ(file.GetSize(), 25);
  file.Close(handle);
  EXPECT_EQ(test::ReadWholeFile(path_), std::string("0123456789abcdefghij") + std::string(4, '\0') + "Z");
  // The pointer starts at 0 with the next descriptor.
  const int32_t again = file.Open(false);
  EXPECT_EQ(file.Seek(again, soCurrent, 0), 0);
  file.Close(again);
  EXPECT_EQ(file.Seek(again, soCurrent, 0), -1);
}

TEST_F(PhysicalFileTest, SharedHeaderReadsSeeOtherWritersAndSurviveTruncation) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  char buffer[32] = {};
  ASSERT_EQ(file.Read(handle, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file.Seek(handle, soCurrent, 0), 4);

  // Another process's write through its own descriptor shows in the next read from the start.
  const TOSHandle other = OpenExistingFile(path_, false, false, false, false);
  ASSERT_NE(other, kInvalidHandle);
  ASSERT_EQ(WriteFileBytesAt(other, "WXYZ", 4, 1), 4);
  file.Seek(handle, soBeginning, 0);
  ASSERT_EQ(file.Read(handle, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "0WXYZ5");

  // A read from the start longer than the file stays short, as a read of the file is.
  file.Seek(handle, soBeginning, 0);
  EXPECT_EQ(file.Read(handle, buffer, 32), 20);
  // Grown past what was first mapped, the file is read whole from its start.
  ASSERT_EQ(WriteFileBytesAt(other, "klmnopqrst", 10, 20), 10);
  file.Seek(handle, soBeginning, 0);
  ASSERT_EQ(file.Read(handle, buffer, 30), 30);
  EXPECT_EQ(std::string(buffer + 20, 10), "klmnopqrst");

  // Cut to nothing and written again: no stale page is read.
  file.Seek(handle, soBeginning, 0);
  EXPECT_EQ(file.Truncate(handle), 0);
  EXPECT_EQ(file.Read(handle, buffer, 4), 0);
  ASSERT_EQ(file.Write(handle, "ab", 2), 2);
  file.Seek(handle, soBeginning, 0);
  ASSERT_EQ(file.Read(handle, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  CloseFileHandle(other);
  file.Close(handle);
}

// A shared file stores a write of bytes it already holds through its mapping when one word makes the
// change from the last write at the same place: other descriptors see it at once. A wider change, a write
// reaching past the known end (which lengthens the file) and a write into pages that another descriptor
// cut away go to the system and are all there too, and a test that watches writes still sees each one.
TEST_F(PhysicalFileTest, SharedWritesReachOtherReadersAndPagesCutAwayAreWrittenAgain) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  const TOSHandle other = OpenExistingFile(path_, false, false, false, false);
  ASSERT_NE(other, kInvalidHandle);
  char buffer[40] = {};
  const auto othersView = [&](int64_t offset, int32_t count) {
    const int32_t got = ReadFileBytesAt(other, buffer, count, offset);
    return std::string(buffer, static_cast<size_t>(std::max(got, 0)));
  };
  const auto writeAt = [&](int64_t offset, const std::string& bytes) {
    file.Seek(handle, soBeginning, offset);
    return file.Write(handle, bytes.data(), static_cast<int32_t>(bytes.size()));
  };
  ASSERT_EQ(file.Read(handle, buffer, 4), 4);  // maps the file

  ASSERT_EQ(writeAt(0, "AB"), 2);
  EXPECT_EQ(file.Seek(handle, soCurrent, 0), 2);
  EXPECT_EQ(othersView(0, 4), "AB23");
  ASSERT_EQ(writeAt(4, "456789abcdefgh"), 14);
  ASSERT_EQ(writeAt(4, "456789abcdeXYZ"), 14);  // one word's change
  EXPECT_EQ(othersView(10, 8), "abcdeXYZ");
  ASSERT_EQ(writeAt(4, "4_6789abcdeXY_"), 14);  // a wider one
  EXPECT_EQ(othersView(4, 14), "4_6789abcdeXY_");

  // Longer than the file: written by the system, which lengthens the file.
  ASSERT_EQ(writeAt(0, "0123456789abcdefghijKLMNOPQRST"), 30);
  EXPECT_EQ(othersView(0, 40), "0123456789abcdefghijKLMNOPQRST");
  EXPECT_EQ(file.GetSize(), 30);

  // Three pages, then cut back by another descriptor (which no user of the share modes does to a file
  // open elsewhere): a write into the pages gone faults in the mapping and reaches the file anyway.
  const std::string pages(3 * 4096, 'p');
  ASSERT_EQ(writeAt(0, pages), static_cast<int32_t>(pages.size()));
  ASSERT_EQ(writeAt(5000, "pppppppp"), 8);
  ASSERT_EQ(writeAt(5000, "pppwxyzp"), 8);  // through the mapping
  EXPECT_EQ(othersView(4998, 12), "pppppwxyzppp");
  ASSERT_TRUE(TruncateFileAtSize(other, 8));
  ASSERT_EQ(writeAt(5000, "pppWXYZp"), 8);
  EXPECT_EQ(file.GetSize(), 5008);
  EXPECT_EQ(othersView(5000, 12), "pppWXYZp");
  EXPECT_EQ(othersView(0, 4), "pppp");
  // And the head, cut away below what was read of it, reads short from the system.
  ASSERT_TRUE(TruncateFileAtSize(other, 0));
  file.Seek(handle, soBeginning, 0);
  EXPECT_EQ(file.Read(handle, buffer, 4), 0);
  ASSERT_EQ(writeAt(0, "HEAD"), 4);
  EXPECT_EQ(othersView(0, 8), "HEAD");
  EXPECT_TRUE(file.Flush(handle));

  CountWrites(true);
  const int64_t before = WritesCounted();
  ASSERT_EQ(writeAt(0, "he"), 2);
  EXPECT_EQ(WritesCounted(), before + 1);
  CountWrites(false);
  EXPECT_EQ(othersView(0, 4), "heAD");
  CloseFileHandle(other);
  file.Close(handle);
}

// The pages that writes through the mapping touch are given back once many have gathered: rewriting
// every page of a large shared file leaves the process's resident memory about as it was.
TEST_F(PhysicalFileTest, PagesWrittenThroughTheMappingDoNotStayResident) {
  const auto residentFileKb = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssFile:", 0) == 0) return int64_t{std::stoll(line.substr(8))};
    }
    return int64_t{-1};
  };
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  constexpr int32_t kPages = 8192;  // 32 MB
  const std::string page(4096, 'x');
  for (int32_t n = 0; n < kPages; ++n) ASSERT_EQ(file.Write(handle, page.data(), 4096), 4096);
  const int64_t before = residentFileKb();
  ASSERT_GT(before, 0);
  std::string changed = page;
  for (int32_t n = 0; n < kPages; ++n) {
    // Written twice at one place, the second time changing one byte: through the mapping.
    for (const char first : {'x', static_cast<char>('a' + n % 26)}) {
      changed[0] = first;
      file.Seek(handle, soBeginning, int64_t{n} * 4096 + 100);
      ASSERT_EQ(file.Write(handle, changed.data(), 4096), 4096);
    }
  }
  EXPECT_LT(residentFileKb() - before, 16 * 1024);
  char first[1] = {};
  ASSERT_EQ(file.ReadAt(handle, first, 1, int64_t{(kPages - 1)} * 4096 + 100), 1);
  EXPECT_EQ(first[0], 'a' + (kPages - 1) % 26);
  file.Close(handle);
}

// The record of the pages written through the mapping follows those pages: a file of a gigabyte (sparse)
// mapped whole keeps a few hundred bytes of it, not a bit for each of its pages.
TEST_F(PhysicalFileTest, TouchedPagesAreCountedByThePagesNotTheFile) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  constexpr int64_t kSize = int64_t{1} << 30;
  file.Seek(handle, soBeginning, kSize - 1);
  ASSERT_EQ(file.Write(handle, "z", 1), 1);
  char head[4] = {};
  file.Seek(handle, soBeginning, 0);
  ASSERT_EQ(file.Read(handle, head, 4), 4);  // maps the file
  EXPECT_EQ(file.TouchedBytes(), 0u);
  for (const int64_t offset : {int64_t{8192}, kSize / 2, kSize - 4096}) {
    // Written twice at one place, the second time changing one word: through the mapping.
    for (const char* bytes : {"abcdefgh", "abcdXfgh"}) {
      file.Seek(handle, soBeginning, offset);
      ASSERT_EQ(file.Write(handle, bytes, 8), 8);
    }
  }
  EXPECT_GT(file.TouchedBytes(), 0u);
  EXPECT_LE(file.TouchedBytes(), 1024u);
  char read[8] = {};
  ASSERT_EQ(file.ReadAt(handle, read, 8, kSize / 2), 8);
  EXPECT_EQ(std::string(read, 8), "abcdXfgh");
  file.Close(handle);
}

TEST_F(PhysicalFileTest, PositionedReadsKeepThePointer) {
  TPhysicalFile file(engine_, path_);
  const int32_t handle = file.Open(false);
  ASSERT_EQ(file.Seek(handle, soBeginning, 3), 3);
  char buffer[32] = {};
  struct TCase {
    int64_t Offset;
    int32_t Count;
    int32_t Result;
    std::string Bytes;
  };
  const TCase cases[] = {
      {0, 4, 4, "0123"},  // from the mapped head
      {0, 20, 20, "0123456789abcdefghij"},
      {0, 32, 20, "0123456789abcdefghij"},  // longer than the file: short, as a read is
      {10, 4, 4, "abcd"},
      {18, 8, 2, "ij"},
      {20, 4, 0, ""},
      {5, 0, 0, ""},
      {-1, 4, -1, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Offset);
    ASSERT_EQ(file.ReadAt(handle, buffer, c.Count, c.Offset), c.Result);
    if (c.Result > 0) {
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(c.Result)), c.Bytes);
    }
    EXPECT_EQ(file.Seek(handle, soCurrent, 0), 3);
  }
  // Another descriptor's write shows at once, the head included.
  const TOSHandle other = OpenExistingFile(path_, false, false, false, false);
  ASSERT_NE(other, kInvalidHandle);
  ASSERT_EQ(WriteFileBytesAt(other, "Q", 1, 0), 1);
  ASSERT_EQ(WriteFileBytesAt(other, "R", 1, 12), 1);
  ASSERT_EQ(file.ReadAt(handle, buffer, 2, 0), 2);
  EXPECT_EQ(std::string(buffer, 2), "Q1");
  ASSERT_EQ(file.ReadAt(handle, buffer, 2, 12), 2);
  EXPECT_EQ(std::string(buffer, 2), "Rd");
  CloseFileHandle(other);
  file.Close(handle);
  EXPECT_EQ(file.ReadAt(handle, buffer, 2, 0), -1);  // no descriptor
}

// Readers by offset run beside handles coming and going and a read-only descriptor being replaced;
// every read sees the file's bytes.
TEST_F(PhysicalFileTest, PositionedReadsRunBesideDescriptorChanges) {
  TPhysicalFile file(engine_, path_);
  const int32_t keeper = file.Open(true);
  ASSERT_TRUE(file.ReadOnly());
  const std::string expected = "0123456789abcdefghij";
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      char buffer[8] = {};
      for (int i = 0; i < 2000; ++i) {
        const int64_t offset = (i * 3 + r) % 16;
        if (file.ReadAt(keeper, buffer, 4, offset) != 4 ||
            std::string(buffer, 4) != expected.substr(static_cast<size_t>(offset), 4)) {
          ++wrong[static_cast<size_t>(r)];
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const int32_t writer = file.Open(false);  // the first one replaces the read-only descriptor
    ASSERT_GT(writer, 0);
    char buffer[4] = {};
    file.Seek(writer, soBeginning, 0);
    EXPECT_EQ(file.Read(writer, buffer, 4), 4);
    file.Close(writer);
  }
  for (std::thread& reader : readers) reader.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
  EXPECT_FALSE(file.ReadOnly());
  file.Close(keeper);
}

TEST_F(PhysicalFileTest, CreateReplacesTheContents) {
  TPhysicalFile file(engine_, path_);
  file.SetExclusive(true);
  const int32_t handle = file.CreateFile();
  ASSERT_GT(handle, 0);
  EXPECT_EQ(file.GetSize(), 0);
  EXPECT_EQ(file.Write(handle, "new", 3), 3);
  file.Close(handle);
  EXPECT_EQ(test::ReadWholeFile(path_), "new");
}

TEST_F(PhysicalFileTest, RenameAndDelete) {
  TPhysicalFile file(engine_, path_);
  const std::string target = dir_ / "u.dat";
  EXPECT_EQ(file.Rename(target), 0);
  EXPECT_EQ(file.Name(), target);
  EXPECT_FALSE(DiskFileExists(path_));
  ASSERT_TRUE(test::WriteWholeFile(path_, "other"));
  EXPECT_EQ(file.Rename(path_), -VASKOR_OSEACCES);  // never replaces

  // In use by another descriptor: the sharing error.
  TPhysicalFile user(engine_, target);
  const int32_t handle = user.Open(false);
  EXPECT_EQ(file.Delete(), -VASKOR_OSEACCES);
  user.Close(handle);
  EXPECT_EQ(file.Delete(), 0);
  EXPECT_FALSE(DiskFileExists(target));
  EXPECT_EQ(file.Delete(), -VASKOR_OSENOENT);
}

}  // namespace
}  // namespace vaskor
