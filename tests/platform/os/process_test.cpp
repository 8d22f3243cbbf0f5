// Share modes and byte-range locks between two processes. The child is forked before any handle
// is opened (a forked child would share the parent's open file descriptions and their locks) and
// steps in lock-step with the parent through pipes; every wait is bounded, so a fault fails the
// test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/os/os.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::TChildProcess;

class OsProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "shared.dat";
    ASSERT_TRUE(test::WriteWholeFile(path_, "contents"));
  }

  test::TempDir dir_;
  std::string path_;
};

// The child opens the file (shared or exclusive), reports 'o', and closes it on 'q'.
int HoldOpen(TChildProcess& child, const std::string& path, bool exclusive) {
  const TOSHandle handle = OpenExistingFile(path, false, exclusive, false, false);
  if (handle < 0) return 10;
  if (!child.Tell('o')) return 11;
  if (!child.Await('q')) return 12;
  return CloseFileHandle(handle) ? 0 : 13;
}

TEST_F(OsProcessTest, ExclusiveOpenFailsWhileAnotherProcessHasTheFileOpen) {
  TChildProcess child([&](TChildProcess& self) { return HoldOpen(self, path_, false); });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  EXPECT_EQ(OpenExistingFile(path_, true, true, false, false), kInvalidHandle);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(LastOSErrorToEngineError(), 11013);
  EXPECT_EQ(CreateOrReplaceFile(path_, false, false), kInvalidHandle);
  EXPECT_EQ(LastOSErrorToEngineError(), 11013);
  EXPECT_EQ(test::ReadWholeFile(path_), "contents");  // not truncated by the failed create
  const TOSHandle shared = OpenExistingFile(path_, true, false, false, false);
  EXPECT_GE(shared, 0);
  CloseFileHandle(shared);

  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
  const TOSHandle exclusive = OpenExistingFile(path_, false, true, false, false);
  EXPECT_GE(exclusive, 0);
  CloseFileHandle(exclusive);
}

TEST_F(OsProcessTest, SharedOpenFailsWhileAnotherProcessHoldsTheFileExclusively) {
  TChildProcess child([&](TChildProcess& self) { return HoldOpen(self, path_, true); });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  EXPECT_EQ(OpenExistingFile(path_, true, false, false, false), kInvalidHandle);
  EXPECT_EQ(LastOSErrorToEngineError(), 11013);
  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(OsProcessTest, DeleteAndRenameOfAFileOpenInAnotherProcessFail) {
  TChildProcess child([&](TChildProcess& self) { return HoldOpen(self, path_, false); });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  EXPECT_FALSE(DeleteFileByName(path_));
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(LastOSErrorToEngineError(), 11013);
  EXPECT_TRUE(DiskFileExists(path_));
  EXPECT_EQ(test::ReadWholeFile(path_), "contents");
  EXPECT_FALSE(RenameFileByName(path_, dir_ / "moved.dat"));
  EXPECT_EQ(LastOSErrorToEngineError(), 11013);
  EXPECT_FALSE(DiskFileExists(dir_ / "moved.dat"));

  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_TRUE(DeleteFileByName(path_));
  EXPECT_FALSE(DiskFileExists(path_));
}

TEST_F(OsProcessTest, ByteRangeLocksExcludeAnotherProcess) {
  TChildProcess child([&](TChildProcess& self) {
    const TOSHandle handle = OpenExistingFile(path_, false, false, false, false);
    if (handle < 0) return 10;
    if (!LockFileRegion(handle, 100, 10) || !LockFileRegion(handle, kPresenceByte - 1, 1)) return 11;
    // The same handle cannot take an overlapping range in this process either.
    if (LockFileRegion(handle, 105, 1) || GetLastOSError() != ERROR_LOCK_VIOLATION) return 12;
    if (!self.Tell('l') || !self.Await('u')) return 13;
    if (!UnlockFileRegion(handle, 100, 10)) return 14;
    if (!self.Tell('r') || !self.Await('q')) return 15;
    return CloseFileHandle(handle) ? 0 : 16;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('l'));
  const TOSHandle handle = OpenExistingFile(path_, false, false, false, false);
  ASSERT_GE(handle, 0);
  EXPECT_FALSE(LockFileRegion(handle, 109, 3));
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_LOCK_VIOLATION));
  EXPECT_FALSE(LockFileRegion(handle, kPresenceByte - 1, 1));
  EXPECT_TRUE(LockFileRegion(handle, 110, 5));
  ASSERT_TRUE(child.Tell('u'));
  ASSERT_TRUE(child.Await('r'));
  EXPECT_TRUE(LockFileRegion(handle, 100, 10));
  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_TRUE(CloseFileHandle(handle));
}

TEST_F(OsProcessTest, AProcessThatDiesReleasesItsOpensAndLocks) {
  TChildProcess child([&](TChildProcess& self) {
    const TOSHandle handle = OpenExistingFile(path_, false, true, false, false);
    if (handle < 0 || !LockFileRegion(handle, 0, 1)) return 10;
    self.Tell('l');
    return 0;  // leaves without closing anything
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('l'));
  EXPECT_EQ(child.Finish(), 0);
  const TOSHandle handle = OpenExistingFile(path_, false, true, false, false);
  ASSERT_GE(handle, 0);
  EXPECT_TRUE(LockFileRegion(handle, 0, 1));
  EXPECT_TRUE(CloseFileHandle(handle));
}

// A process that may not write a file opens it read-only and can then hold only shared locks;
// those still keep out every handle that could write, and an exclusive open through such a
// handle still fails while anyone else has the file open.
TEST_F(OsProcessTest, HandlesOnFilesTheProcessCannotWriteStillLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  TChildProcess child([&](TChildProcess& self) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
    const TOSHandle handle = OpenExistingFile(path_, true, false, false, false);
    if (handle < 0) return 11;
    if (!LockFileRegion(handle, 0, 10)) return 12;
    if (!self.Tell('l') || !self.Await('x')) return 13;
    if (OpenExistingFile(path_, true, true, false, false) != kInvalidHandle) return 14;
    if (GetLastOSError() != ERROR_SHARING_VIOLATION) return 15;
    if (!self.Tell('e') || !self.Await('q')) return 16;
    return CloseFileHandle(handle) ? 0 : 17;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('l'));
  const TOSHandle handle = OpenExistingFile(path_, true, false, false, false);
  ASSERT_GE(handle, 0);
  EXPECT_FALSE(LockFileRegion(handle, 5, 1));
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_LOCK_VIOLATION));
  EXPECT_TRUE(LockFileRegion(handle, 10, 1));
  EXPECT_EQ(OpenExistingFile(path_, true, true, false, false), kInvalidHandle);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(child.Tell('x'));
  EXPECT_TRUE(child.Await('e'));
  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_TRUE(CloseFileHandle(handle));
}

// Three writes: 4000 bytes 'a', 200 bytes 'b' across the memory page boundary at 4096, 10 bytes 'c'.
int WriteThree(const std::string& path) {
  const TOSHandle handle = CreateOrReplaceFile(path, false, false);
  if (handle < 0) return 10;
  const std::string chunks[] = {std::string(4000, 'a'), std::string(200, 'b'), std::string(10, 'c')};
  for (const std::string& chunk : chunks) {
    if (WriteFileBytes(handle, chunk.data(), static_cast<int32_t>(chunk.size())) !=
        static_cast<int32_t>(chunk.size()))
      return 11;
  }
  return CloseFileHandle(handle) ? 0 : 12;
}

TEST_F(OsProcessTest, WriteDeathEndsTheProcessAtTheArmedWrite) {
  struct TCase {
    int64_t Writes;
    bool Tear;
    int Exit;
    std::string Left;
  } cases[] = {
      {0, false, kWriteDeathExitCode, ""},
      {1, false, kWriteDeathExitCode, std::string(4000, 'a')},
      // Torn: only the bytes before the memory page boundary of the write reach the file.
      {1, true, kWriteDeathExitCode, std::string(4000, 'a') + std::string(96, 'b')},
      // A write within one memory page cannot be torn.
      {2, true, kWriteDeathExitCode, std::string(4000, 'a') + std::string(200, 'b')},
      {3, false, 0, std::string(4000, 'a') + std::string(200, 'b') + std::string(10, 'c')},
      {-1, false, 0, std::string(4000, 'a') + std::string(200, 'b') + std::string(10, 'c')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Writes) + (c.Tear ? " torn" : ""));
    const std::string path = dir_ / "written.dat";
    TChildProcess child([&](TChildProcess&) {
      SetWriteDeath(c.Writes, c.Tear);
      return WriteThree(path);
    });
    EXPECT_EQ(child.Finish(), c.Exit);
    EXPECT_EQ(test::ReadWholeFile(path), c.Left);
  }
}

// A system write of 16 bytes 'a', then through a mapping: a store of one changed byte, a store that
// changes nothing and one that changes more than a word (left to the system, so not made).
int WriteThenStore(const std::string& path) {
  const TOSHandle handle = CreateOrReplaceFile(path, false, false);
  if (handle < 0) return 10;
  std::string bytes(16, 'a');
  if (WriteFileBytes(handle, bytes.data(), 16) != 16) return 11;
  uint8_t* map = MapFileShared(handle, 16, true);
  if (map == nullptr) return 12;
  bytes[5] = 'b';
  if (StoreChangedWord(map, bytes.data(), 16) != TMappedStore::Stored) return 13;
  if (StoreChangedWord(map, bytes.data(), 16) != TMappedStore::Stored) return 14;
  const std::string wide(16, 'c');
  if (StoreChangedWord(map, wide.data(), 16) != TMappedStore::Wider) return 15;
  UnmapFileShared(map, 16);
  return CloseFileHandle(handle) ? 0 : 16;
}

TEST_F(OsProcessTest, AOneWordStoreThroughAMappingIsAWriteThatDiesWhole) {
  const std::string before(16, 'a');
  const std::string after = before.substr(0, 5) + "b" + before.substr(6);
  struct TCase {
    int64_t Writes;
    bool Tear;
    int Exit;
    std::string Left;
  } cases[] = {
      {0, false, kWriteDeathExitCode, ""},
      {1, false, kWriteDeathExitCode, before},
      // One store cannot be torn: a torn death before it leaves the word as it was.
      {1, true, kWriteDeathExitCode, before},
      // The stores that change nothing or more than a word are no writes of their own.
      {2, false, 0, after},
      {-1, false, 0, after},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Writes) + (c.Tear ? " torn" : ""));
    const std::string path = dir_ / "stored.dat";
    TChildProcess child([&](TChildProcess&) {
      SetWriteDeath(c.Writes, c.Tear);
      return WriteThenStore(path);
    });
    EXPECT_EQ(child.Finish(), c.Exit);
    EXPECT_EQ(test::ReadWholeFile(path), c.Left);
  }
  TChildProcess counter([&](TChildProcess&) {
    CountWrites(true);
    const int result = WriteThenStore(dir_ / "counted.dat");
    return result != 0 ? 100 + result : static_cast<int>(WritesCounted());
  });
  EXPECT_EQ(counter.Finish(), 2);
}

TEST_F(OsProcessTest, WritesAreCountedOnlyWhenAsked) {
  TChildProcess child([&](TChildProcess&) {
    const int64_t before = WritesCounted();
    if (WriteThree(dir_ / "a.dat") != 0 || WritesCounted() != before) return 1;
    CountWrites(true);
    if (WriteThree(dir_ / "b.dat") != 0) return 2;
    CountWrites(false);
    if (WriteThree(dir_ / "c.dat") != 0) return 3;
    return static_cast<int>(WritesCounted() - before);
  });
  EXPECT_EQ(child.Finish(), 3);
}

// Renames "a" to "b", then deletes "b": two changes of names.
int RenameThenDelete(const std::string& folder) {
  if (!RenameFileByName(folder + "/a", folder + "/b")) return 10;
  return DeleteFileByName(folder + "/b") ? 0 : 11;
}

TEST_F(OsProcessTest, NameChangeDeathEndsTheProcessBeforeTheArmedRenameOrDelete) {
  struct TCase {
    int64_t Changes;
    int Exit;
    bool A;
    bool B;
  } cases[] = {
      {0, kWriteDeathExitCode, true, false},
      {1, kWriteDeathExitCode, false, true},
      {2, 0, false, false},
      {-1, 0, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Changes);
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "a", "x"));
    TChildProcess child([&](TChildProcess&) {
      SetNameChangeDeath(c.Changes);
      return RenameThenDelete(dir_.Path());
    });
    EXPECT_EQ(child.Finish(), c.Exit);
    EXPECT_EQ(DiskFileExists(dir_ / "a"), c.A);
    EXPECT_EQ(DiskFileExists(dir_ / "b"), c.B);
    DeleteFileByName(dir_ / "b");
  }
}

TEST_F(OsProcessTest, NameChangesAreCountedOnlyWhenAsked) {
  TChildProcess child([&](TChildProcess&) {
    const int64_t before = NameChangesCounted();
    test::WriteWholeFile(dir_ / "a", "x");
    if (RenameThenDelete(dir_.Path()) != 0 || NameChangesCounted() != before) return 100;
    CountNameChanges(true);
    test::WriteWholeFile(dir_ / "a", "x");
    if (RenameThenDelete(dir_.Path()) != 0) return 101;
    CountNameChanges(false);
    return static_cast<int>(NameChangesCounted() - before);
  });
  EXPECT_EQ(child.Finish(), 2);
}

TEST_F(OsProcessTest, AProcessIsAliveUntilItHasEnded) {
  EXPECT_TRUE(ProcessAlive(GetProcessIdent()));
  EXPECT_TRUE(ProcessAlive(static_cast<uint32_t>(getppid())));
  TChildProcess child([](TChildProcess&) { return 0; });
  const auto pid = static_cast<uint32_t>(child.Pid());
  EXPECT_EQ(child.Finish(), 0);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_FALSE(ProcessAlive(0));
}

}  // namespace
}  // namespace vaskor
