// Files through handles within one process: share modes between handles, names found without
// regard to case, reads and writes, deletes and renames that respect open handles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Closes a handle when the test leaves, whatever happened.
class THandleGuard {
 public:
  // The guard takes over the handle, including an invalid one from a failed open, so tests can
  // construct it first and check get() afterwards.
  explicit THandleGuard(TOSHandle handle) : handle_(handle) {}
  ~THandleGuard() {
    if (handle_ >= 0) CloseFileHandle(handle_);
  }
  // Two copies would close the same handle twice, and by the second close its number could belong
  // to another open file.
  THandleGuard(const THandleGuard&) = delete;
  THandleGuard& operator=(const THandleGuard&) = delete;
  TOSHandle get() const { return handle_; }
  // Closes early and passes on the result. The handle is then marked invalid, so the destructor
  // does not close it again.
  bool Close() {
    const bool ok = CloseFileHandle(handle_);
    handle_ = kInvalidHandle;
    return ok;
  }

 private:
  TOSHandle handle_;
};

class OsFilesTest : public testing::Test {
 protected:
  // Uses EXPECT because a fatal ASSERT can only stand in a function that returns void, and this
  // one returns the path.
  std::string Make(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    EXPECT_TRUE(test::WriteWholeFile(path, content));
    return path;
  }
  // Has to follow the failing call directly: it reads the thread's last error, which a later file
  // call may overwrite. It checks the Windows number and the engine code derived from it.
  void ExpectFailure(uint32_t windowsError, uint16_t engineCode) {
    EXPECT_EQ(GetLastOSError(), windowsError);
    EXPECT_EQ(LastOSErrorToEngineError(), engineCode);
  }

  test::TempDir dir_;
};

TEST_F(OsFilesTest, ExclusiveAndSharedOpensConflictBetweenHandlesOfOneProcess) {
  const std::string path = Make("t.dat", "data");
  // As used in these tests, the second argument asks for read-only access and the third for
  // exclusive use. Opens without the third are shared and tolerate one another whatever their
  // access.
  THandleGuard shared(OpenExistingFile(path, false, false, false, false));
  ASSERT_GE(shared.get(), 0);
  EXPECT_EQ(OpenExistingFile(path, true, true, false, false), kInvalidHandle);
  ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
  THandleGuard second(OpenExistingFile(path, true, false, false, false));
  EXPECT_GE(second.get(), 0);  // shared opens coexist

  // Both shared handles have to go first, since one remaining handle would be enough to refuse the
  // exclusive open.
  shared.Close();
  second.Close();
  THandleGuard exclusive(OpenExistingFile(path, false, true, false, false));
  ASSERT_GE(exclusive.get(), 0);
  EXPECT_EQ(OpenExistingFile(path, true, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
  EXPECT_EQ(OpenExistingFile(path, false, true, false, false), kInvalidHandle);
  ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
}

TEST_F(OsFilesTest, CreateOrReplaceTruncatesButNeverAFileThatIsOpen) {
  const std::string path = Make("t.dat", "old contents");
  {
    THandleGuard reader(OpenExistingFile(path, true, false, false, false));
    ASSERT_GE(reader.get(), 0);
    // The sharing check has to come before the truncation. Otherwise the call would fail but the
    // old contents, read back below, would already be lost.
    EXPECT_EQ(CreateOrReplaceFile(path, false, false), kInvalidHandle);
    ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
    EXPECT_EQ(test::ReadWholeFile(path), "old contents");
  }
  THandleGuard created(CreateOrReplaceFile(path, false, false));
  ASSERT_GE(created.get(), 0);
  EXPECT_EQ(FileSizeOfHandle(created.get()), 0);
  // The new file is held exclusively, as a create with share mode 0.
  EXPECT_EQ(OpenExistingFile(path, true, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
}

TEST_F(OsFilesTest, CreateNewFileRefusesAnExistingNameInAnyCase) {
  Make("data.dat", "x");
  EXPECT_EQ(CreateNewFile(dir_ / "data.dat", false, false), kInvalidHandle);
  ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  EXPECT_EQ(CreateNewFile(dir_ / "DATA.Dat", false, false), kInvalidHandle);
  ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  EXPECT_EQ(test::ReadWholeFile(dir_ / "data.dat"), "x");
  // The guard comes after the refusals to show that a free name still works, and that its capitals
  // are kept on disk.
  THandleGuard fresh(CreateNewFile(dir_ / "Fresh.Dat", false, false));
  ASSERT_GE(fresh.get(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Fresh.Dat"));  // created with the name as given
}

// A reservation: the same refusals, and no handle left behind to hold the new, empty file.
TEST_F(OsFilesTest, CreateEmptyNewFileRefusesAnExistingNameAndKeepsNoHandle) {
  Make("data.dat", "x");
  for (const char* name : {"data.dat", "DATA.Dat"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CreateEmptyNewFile(dir_ / name));
    ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  }
  EXPECT_EQ(test::ReadWholeFile(dir_ / "data.dat"), "x");
  EXPECT_FALSE(CreateEmptyNewFile(dir_ / "nofolder/new.dat"));
  ExpectFailure(ERROR_PATH_NOT_FOUND, 11010);
  ASSERT_TRUE(CreateEmptyNewFile(dir_ / "Fresh.Dat"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "Fresh.Dat"), 0U);
  // An exclusive open fails while another handle is open, so its success proves that the
  // reservation closed its own.
  THandleGuard alone(OpenExistingFile(dir_ / "Fresh.Dat", false, true, false, false));
  EXPECT_GE(alone.get(), 0);
}

// A reserved name that differs from an entry only in case is refused whichever way the clash is looked
// for: spelling by spelling for a name of few letters, by the folder scan for one of many, and through a
// folder spelt otherwise than on disk; nothing is created beside the entry.
TEST_F(OsFilesTest, CreateEmptyNewFileRefusesAnEntryThatDiffersOnlyInCase) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "sub"));
  Make("sub/4711_0.dat", "x");
  Make("sub/vorla2.dat", "y");
  Make("sub/4711_7", "z");
  for (const char* name : {"sub/4711_0.DAT", "sub/4711_0.dAt", "sub/4711_0.dat", "SUB/4711_0.Dat",
                           "sub/Vorla2.Dat", "Sub/VORLA2.DAT", "sub/4711_7"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(CreateEmptyNewFile(dir_ / name));
    ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  }
  // On a file system that tells case apart, a wrong lookup could create a second folder SUB or
  // Sub. One entry here and three in the folder below prove that nothing was added.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "sub"), {}), 3);
  EXPECT_EQ(test::ReadWholeFile(dir_ / "sub/4711_0.dat"), "x");
  // A new name reached through the folder in another case lands in that folder.
  ASSERT_TRUE(CreateEmptyNewFile(dir_ / "SUB/4711_1.DAT"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sub/4711_1.DAT"));
  // This name shares the stem with an existing entry but differs in its letters, not only their
  // case, so it has to be accepted.
  ASSERT_TRUE(CreateEmptyNewFile(dir_ / "sub/4711_0.dbx"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
}

TEST_F(OsFilesTest, NamesAreFoundWithoutRegardToCase) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "sub"));
  Make("sub/vorla2.dat", "payload");
  // The spellings vary the file, the folder and the separator. All have to resolve to the one path
  // on disk, and the open, the existence check and the attribute check have to agree with that.
  for (const std::string& name :
       {dir_ / "sub/Vorla2.Dat", dir_ / "SUB/VORLA2.DAT", dir_.Path() + "\\Sub\\vorla2.DAT"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ResolvePath(name), dir_ / "sub/vorla2.dat");
    THandleGuard handle(OpenExistingFile(name, true, false, false, false));
    ASSERT_GE(handle.get(), 0);
    char buffer[16] = {};
    EXPECT_EQ(ReadFileBytes(handle.get(), buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "payload");
    EXPECT_TRUE(DiskFileExists(name));
    EXPECT_EQ(IsFileReadOnly(name), 0);
  }
  // Missing components stay as given; an exact match wins over one in another case.
  EXPECT_EQ(ResolvePath(dir_ / "SUB/Missing/X.dat"), dir_ / "sub/Missing/X.dat");
  EXPECT_EQ(ResolvePath(dir_ / "sub/Missing.dat"), dir_ / "sub/Missing.dat");
  EXPECT_FALSE(DiskFileExists(dir_ / "sub/Missing.dat"));
  // Doubled separators collapse wherever a component had to be looked up.
  EXPECT_EQ(ResolvePath(dir_.Path() + "/sub//VORLA2.DAT"), dir_ / "sub/vorla2.dat");
  // From here two entries differ only in case. An exact spelling picks its own entry; VORLA2 fits
  // neither exactly, and Vorla2 is taken because V (0x56) sorts before v (0x76). That keeps the
  // choice independent of the order in which the folder is read.
  Make("sub/Vorla2.dat", "other");
  EXPECT_EQ(ResolvePath(dir_ / "sub/Vorla2.dat"), dir_ / "sub/Vorla2.dat");
  EXPECT_EQ(ResolvePath(dir_ / "sub/vorla2.dat"), dir_ / "sub/vorla2.dat");
  EXPECT_EQ(ResolvePath(dir_ / "sub/VORLA2.dat"), dir_ / "sub/Vorla2.dat");  // the smallest of the two
}

// Every way of opening leaves a blocking descriptor that keeps no access times (the test owns the
// files, so the system grants the latter).
TEST_F(OsFilesTest, OpenedDescriptorsBlockAndKeepNoAccessTimes) {
  Make("kept.dat", "x");
  // The opens are stored as functions so that each one happens inside the loop, where its guard
  // closes the file before the next case starts.
  const struct {
    const char* Label;
    std::function<TOSHandle()> Open;
  } cases[] = {
      {"existing, read-write",
       [&] { return OpenExistingFile(dir_ / "kept.dat", false, false, false, false); }},
      {"existing, read-only", [&] { return OpenExistingFile(dir_ / "kept.dat", true, false, false, false); }},
      {"new", [&] { return CreateNewFile(dir_ / "new.dat", false, false); }},
      {"replaced", [&] { return CreateOrReplaceFile(dir_ / "replaced.dat", false, false); }},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.Label);
    THandleGuard handle(item.Open());
    ASSERT_GE(handle.get(), 0);
    // The flags are read from the descriptor itself, so the check sees the state in which the
    // handle was left and not merely what was asked for at the open.
    const int flags = fcntl(static_cast<int>(handle.get()), F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_NOATIME, O_NOATIME);
  }
}

TEST_F(OsFilesTest, OpeningWhatIsNotAFileFails) {
  // A missing last component and a missing folder give different Windows numbers, but the same
  // engine code. A folder opened as a file is refused as access denied.
  EXPECT_EQ(OpenExistingFile(dir_ / "missing.dat", true, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_FILE_NOT_FOUND, 11010);
  EXPECT_EQ(OpenExistingFile(dir_ / "nofolder/missing.dat", true, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_PATH_NOT_FOUND, 11010);
  EXPECT_EQ(OpenExistingFile(dir_.Path(), true, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
  EXPECT_EQ(OpenExistingFile("", true, false, false, false), kInvalidHandle);
  EXPECT_EQ(LastOSErrorToEngineError(), 11010);
  // The explicit length keeps the zero byte inside the string. Passed on as a C string, the name
  // would be cut to "a" and could open a different file.
  EXPECT_EQ(OpenExistingFile(std::string("a\0b", 3), true, false, false, false), kInvalidHandle);
  EXPECT_EQ(CreateOrReplaceFile(dir_ / "nofolder/new.dat", false, false), kInvalidHandle);
  ExpectFailure(ERROR_PATH_NOT_FOUND, 11010);
}

TEST_F(OsFilesTest, PositionedTransfersLeaveTheFilePointer) {
  THandleGuard handle(CreateOrReplaceFile(dir_ / "t.dat", false, false));
  ASSERT_GE(handle.get(), 0);
  const TOSHandle h = handle.get();
  // The position is passed with the call, so the handle's own pointer stays at 0 through the write
  // and the reads that follow, as the two seeks by 0 from the current position confirm.
  EXPECT_EQ(WriteFileBytesAt(h, "0123456789", 10, 0), 10);
  EXPECT_EQ(SeekFileHandle(h, soCurrent, 0), 0);
  char buffer[32] = {};
  EXPECT_EQ(ReadFileBytesAt(h, buffer, 4, 3), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(ReadFileBytesAt(h, buffer, 32, 6), 4);  // short at the end of the file
  EXPECT_EQ(ReadFileBytesAt(h, buffer, 4, 50), 0);
  EXPECT_EQ(SeekFileHandle(h, soCurrent, 0), 0);

  // Past the end the file grows and the gap reads as zeros.
  EXPECT_EQ(WriteFileBytesAt(h, "Z", 1, 20), 1);
  EXPECT_EQ(FileSizeOfHandle(h), 21);
  EXPECT_EQ(ReadFileBytesAt(h, buffer, 3, 10), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string(3, '\0'));

  EXPECT_TRUE(TruncateFileAtSize(h, 4));
  EXPECT_EQ(FileSizeOfHandle(h), 4);
  // Negative sizes and offsets, a null buffer with a positive count and an invalid handle are
  // refused with an error result. The last error tells a bad argument from a bad handle.
  EXPECT_FALSE(TruncateFileAtSize(h, -1));
  EXPECT_EQ(ReadFileBytesAt(h, buffer, 1, -1), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WriteFileBytesAt(h, nullptr, 3, 0), -1);
  EXPECT_EQ(ReadFileBytesAt(kInvalidHandle, buffer, 1, 0), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

// Reads through the owner's handles leave the access time alone (a read after a write would otherwise
// dirty the file's metadata each time); the change time of a write still moves.
TEST_F(OsFilesTest, ReadsOfOwnFilesLeaveTheAccessTime) {
  const std::string path = Make("a.dat", "0123456789");
  const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};  // access and change time long past
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  THandleGuard handle(OpenExistingFile(path, false, false, false, false));
  ASSERT_GE(handle.get(), 0);
  char buffer[4] = {};
  EXPECT_EQ(ReadFileBytesAt(handle.get(), buffer, 4, 0), 4);
  EXPECT_EQ(ReadFileBytes(handle.get(), buffer, 4), 4);
  EXPECT_EQ(WriteFileBytesAt(handle.get(), "x", 1, 0), 1);
  EXPECT_EQ(ReadFileBytesAt(handle.get(), buffer, 4, 0), 4);
  ASSERT_TRUE(handle.Close());
  // The times are read after the close. The access time has to be exactly the old stamp, which any
  // recorded read would have moved, while the write has to push the modification time beyond it.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_atim.tv_sec, 1'000'000);
  EXPECT_GT(info.st_mtim.tv_sec, 1'000'000);
}

TEST_F(OsFilesTest, PositionedWritesAreRefusedOnReadOnlyHandles) {
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "r.dat", "abc"));
  THandleGuard handle(OpenExistingFile(dir_ / "r.dat", true, false, false, false));
  ASSERT_GE(handle.get(), 0);
  // The refusal is reported as access denied, and the contents are compared at the end to show
  // that neither the write nor the cut got through.
  EXPECT_EQ(WriteFileBytesAt(handle.get(), "x", 1, 0), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(TruncateFileAtSize(handle.get(), 0));
  EXPECT_EQ(test::ReadWholeFile(dir_ / "r.dat"), "abc");
}

TEST_F(OsFilesTest, ReadWriteSeekAndTruncate) {
  THandleGuard handle(CreateOrReplaceFile(dir_ / "t.dat", false, false));
  ASSERT_GE(handle.get(), 0);
  const TOSHandle h = handle.get();
  EXPECT_EQ(WriteFileBytes(h, "0123456789", 10), 10);
  EXPECT_EQ(WriteFileBytes(h, nullptr, 0), 0);
  EXPECT_EQ(SeekFileHandle(h, soBeginning, 0), 0);
  char buffer[32] = {};
  EXPECT_EQ(ReadFileBytes(h, buffer, 32), 10);  // short at the end of the file
  EXPECT_EQ(ReadFileBytes(h, buffer, 32), 0);
  // Four bytes before the end of a ten-byte file is offset 6. Reading two bytes gives "67" and
  // leaves the pointer at 8.
  EXPECT_EQ(SeekFileHandle(h, soEnd, -4), 6);
  EXPECT_EQ(ReadFileBytes(h, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "67");
  EXPECT_EQ(SeekFileHandle(h, soCurrent, 0), 8);

  // Writing past the end extends the file; the gap reads as zeros.
  EXPECT_EQ(SeekFileHandle(h, soBeginning, int64_t{1} << 32), int64_t{1} << 32);
  EXPECT_EQ(WriteFileBytes(h, "Z", 1), 1);
  EXPECT_EQ(FileSizeOfHandle(h), (int64_t{1} << 32) + 1);
  EXPECT_EQ(SeekFileHandle(h, soBeginning, 100), 100);
  EXPECT_EQ(ReadFileBytes(h, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));

  // Truncation cuts at the current pointer, so the seek to 5 decides the new size.
  EXPECT_EQ(SeekFileHandle(h, soBeginning, 5), 5);
  EXPECT_TRUE(TruncateFileAtPosition(h));
  EXPECT_EQ(FileSizeOfHandle(h), 5);
  EXPECT_TRUE(FlushFileHandle(h));

  // A seek before the start, an unknown origin, a negative count and a null buffer with a positive
  // count all return -1. The position is checked afterwards because a failed call must not move
  // it.
  EXPECT_EQ(SeekFileHandle(h, soBeginning, -1), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SeekFileHandle(h, 7, 0), -1);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ReadFileBytes(h, buffer, -1), -1);
  EXPECT_EQ(WriteFileBytes(h, nullptr, 3), -1);
  EXPECT_EQ(SeekFileHandle(h, soCurrent, 0), 5);  // failed calls left the position alone
}

TEST_F(OsFilesTest, ReadOnlyHandlesRefuseWrites) {
  const std::string path = Make("t.dat", "abc");
  THandleGuard handle(OpenExistingFile(path, true, false, false, false));
  ASSERT_GE(handle.get(), 0);
  EXPECT_EQ(WriteFileBytes(handle.get(), "x", 1), -1);
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
  EXPECT_FALSE(TruncateFileAtPosition(handle.get()));
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
  EXPECT_EQ(test::ReadWholeFile(path), "abc");
}

TEST_F(OsFilesTest, ReadOnlyAttributeKeepsWritersOut) {
  const std::string path = Make("ro.dat", "abc");
  EXPECT_EQ(IsFileReadOnly(path), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  EXPECT_EQ(IsFileReadOnly(path), 1);
  // Refused even when the process could write (as root): the attribute decides, as on Windows.
  EXPECT_EQ(OpenExistingFile(path, false, false, false, false), kInvalidHandle);
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
  EXPECT_EQ(CreateOrReplaceFile(path, false, false), kInvalidHandle);
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
  // The attribute only keeps writers out: a read-only open succeeds, even an exclusive one.
  THandleGuard reader(OpenExistingFile(path, true, true, false, false));
  EXPECT_GE(reader.get(), 0);
  EXPECT_EQ(test::ReadWholeFile(path), "abc");

  // The result has three values, 1 for read-only, 0 for writable and -1 for failure, so it cannot
  // be treated as a plain boolean.
  EXPECT_EQ(IsFileReadOnly(dir_ / "missing"), -1);
  ExpectFailure(ERROR_FILE_NOT_FOUND, 11010);
}

TEST_F(OsFilesTest, InvalidHandlesAreRefusedWithoutTouchingOtherDescriptors) {
  char buffer[4];
  THandleGuard closed(CreateOrReplaceFile(dir_ / "t.dat", false, false));
  // The number of a handle that was valid until just now, to show that closing really retires it.
  const TOSHandle stale = closed.get();
  ASSERT_TRUE(closed.Close());
  // Descriptor 0 is standard input: reading it must not wait for input.
  for (TOSHandle handle : {TOSHandle{0}, TOSHandle{-1}, TOSHandle{1} << 40, TOSHandle{999999}, stale}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(ReadFileBytes(handle, buffer, 4), -1);
    ExpectFailure(ERROR_INVALID_HANDLE, 11014);
    EXPECT_EQ(WriteFileBytes(handle, buffer, 4), -1);
    EXPECT_EQ(SeekFileHandle(handle, soBeginning, 0), -1);
    EXPECT_EQ(FileSizeOfHandle(handle), -1);
    EXPECT_FALSE(FlushFileHandle(handle));
    EXPECT_FALSE(TruncateFileAtPosition(handle));
    EXPECT_FALSE(LockFileRegion(handle, 0, 1));
    EXPECT_FALSE(UnlockFileRegion(handle, 0, 1));
    // Closing has to be refused as well; otherwise the first pass would close the process's
    // standard input.
    EXPECT_FALSE(CloseFileHandle(handle));
    ExpectFailure(ERROR_INVALID_HANDLE, 11014);
  }
}

TEST_F(OsFilesTest, DeleteRespectsOpenHandles) {
  const std::string path = Make("t.dat", "keep");
  {
    // The block limits the life of the handle: inside it the delete is refused, after it the same
    // file can be deleted, here through a name in another case.
    THandleGuard handle(OpenExistingFile(path, true, false, false, false));
    ASSERT_GE(handle.get(), 0);
    EXPECT_FALSE(DeleteFileByName(path));
    ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
    EXPECT_EQ(test::ReadWholeFile(path), "keep");
  }
  EXPECT_TRUE(DeleteFileByName(dir_ / "T.DAT"));
  EXPECT_FALSE(DiskFileExists(path));
  EXPECT_FALSE(DeleteFileByName(path));
  ExpectFailure(ERROR_FILE_NOT_FOUND, 11010);
  EXPECT_FALSE(DeleteFileByName(dir_.Path()));
  ExpectFailure(ERROR_ACCESS_DENIED, 11013);
}

TEST_F(OsFilesTest, RenameNeverReplaces) {
  const std::string a = Make("a.dat", "A");
  const std::string b = Make("b.dat", "B");
  // The system's plain rename would silently replace b.dat, so an existing target has to be
  // detected and reported, also when it is spelt differently.
  EXPECT_FALSE(RenameFileByName(a, b));
  ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  EXPECT_FALSE(RenameFileByName(a, dir_ / "B.DAT"));  // the target exists in another case
  ExpectFailure(ERROR_ALREADY_EXISTS, 11013);
  EXPECT_EQ(test::ReadWholeFile(a), "A");
  EXPECT_EQ(test::ReadWholeFile(b), "B");

  EXPECT_TRUE(RenameFileByName(dir_ / "A.DAT", dir_ / "c.dat"));
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(test::ReadWholeFile(dir_ / "c.dat"), "A");

  EXPECT_FALSE(RenameFileByName(dir_ / "missing.dat", dir_ / "d.dat"));
  ExpectFailure(ERROR_FILE_NOT_FOUND, 11010);
  // A missing source and a missing target folder are told apart: the first gives file not found,
  // the second path not found.
  EXPECT_FALSE(RenameFileByName(dir_ / "c.dat", dir_ / "nofolder/d.dat"));
  ExpectFailure(ERROR_PATH_NOT_FOUND, 11010);
}

TEST_F(OsFilesTest, RenameMayChangeOnlyTheCase) {
  Make("name.dat", "N");
  // Looked up without regard to case, the target is the source itself. The rule against existing
  // targets has to make an exception here, or a name could not change its capitals.
  EXPECT_TRUE(RenameFileByName(dir_ / "name.dat", dir_ / "Name.DAT"));
  EXPECT_EQ(test::ReadWholeFile(dir_ / "Name.DAT"), "N");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "name.dat"));
  EXPECT_TRUE(RenameFileByName(dir_ / "Name.DAT", dir_ / "Name.DAT"));  // to itself: nothing to do
  EXPECT_EQ(test::ReadWholeFile(dir_ / "Name.DAT"), "N");
}

TEST_F(OsFilesTest, RenameOfAnOpenFileFails) {
  const std::string a = Make("a.dat", "A");
  THandleGuard handle(OpenExistingFile(a, true, false, false, false));
  ASSERT_GE(handle.get(), 0);
  EXPECT_FALSE(RenameFileByName(a, dir_ / "b.dat"));
  ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
  // After the refusal the file still has its old name and no entry with the new one exists.
  EXPECT_TRUE(std::filesystem::exists(a));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b.dat"));
}

TEST_F(OsFilesTest, ReplaceSwapsInTheNewFileUnlessEitherIsOpen) {
  const std::string fresh = Make("fresh.tmp", "new");
  const std::string old = Make("Target.DAT", "old");
  {
    THandleGuard handle(OpenExistingFile(old, true, false, false, false));
    ASSERT_GE(handle.get(), 0);
    // Both sides are tried in turn, since an open handle on either the new file or the target has
    // to stop the exchange. The old contents are checked after both refusals.
    EXPECT_FALSE(ReplaceFileByName(fresh, old));
    ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
  }
  {
    THandleGuard handle(OpenExistingFile(fresh, true, false, false, false));
    ASSERT_GE(handle.get(), 0);
    EXPECT_FALSE(ReplaceFileByName(fresh, old));
    ExpectFailure(ERROR_SHARING_VIOLATION, 11013);
  }
  EXPECT_EQ(test::ReadWholeFile(old), "old");

  // The new contents take over the name as it stands on disk, Target.DAT. The spelling passed in
  // does not become a second entry.
  EXPECT_TRUE(ReplaceFileByName(fresh, dir_ / "target.dat"));  // found in its own spelling
  EXPECT_EQ(test::ReadWholeFile(old), "new");
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target.dat"));

  Make("second.tmp", "2");
  EXPECT_TRUE(ReplaceFileByName(dir_ / "second.tmp", dir_ / "none.dat"));  // no target yet
  EXPECT_EQ(test::ReadWholeFile(dir_ / "none.dat"), "2");
  EXPECT_FALSE(ReplaceFileByName(dir_ / "missing.tmp", old));
  ExpectFailure(ERROR_FILE_NOT_FOUND, 11010);
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "folder"));
  // A folder cannot be a target, and the file that was to be moved has to survive the refusal.
  EXPECT_FALSE(ReplaceFileByName(old, dir_ / "folder"));
  EXPECT_EQ(test::ReadWholeFile(old), "new");
}

TEST_F(OsFilesTest, RenameMovesFoldersToo) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "one/two"));
  Make("one/two/x.dat", "X");
  // The source folder is found in another case, and its whole content has to be reachable under
  // the new name.
  EXPECT_TRUE(RenameFileByName(dir_ / "ONE", dir_ / "three"));
  EXPECT_EQ(test::ReadWholeFile(dir_ / "three/two/x.dat"), "X");
}

TEST_F(OsFilesTest, RenameAcrossFileSystemsCopiesAndDeletes) {
  const std::string other = "/dev/shm";
  struct stat here {
  }, there{};
  // Different device numbers mean different file systems, where the system's rename cannot simply
  // move the entry. Without a second one that is writable, the test would not reach the copy and
  // is skipped.
  if (stat(dir_.Path().c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev || access(other.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  const std::string source = Make("move.dat", std::string(200000, 'm'));
  ASSERT_EQ(chmod(source.c_str(), 0640), 0);
  // The process id keeps runs at the same time apart. The unlink removes a leftover with the same
  // name, which would otherwise make the rename refuse.
  const std::string target = other + "/vaskor-os-test-" + std::to_string(getpid()) + ".dat";
  unlink(target.c_str());
  EXPECT_TRUE(RenameFileByName(source, target));
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(test::ReadWholeFile(target), std::string(200000, 'm'));
  struct stat moved {};
  ASSERT_EQ(stat(target.c_str(), &moved), 0);
  // The copy is a new file, so the permissions set above have to be carried over explicitly.
  EXPECT_EQ(moved.st_mode & 0777, 0640u);
  // And back again over an existing file: refused, both kept.
  Make("move.dat", "new");
  EXPECT_FALSE(RenameFileByName(target, source));
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(test::ReadWholeFile(source), "new");
  unlink(target.c_str());
}

// Copies through a shared mapping see and make the file's bytes; a copy into or out of pages that a cut
// took away fails instead of ending the process, again and again, on any thread.
TEST_F(OsFilesTest, CopiesThroughAMappingFailWherePagesWereCutAway) {
  const std::string path = Make("mapped.dat", std::string(3 * 4096, 'a'));
  THandleGuard handle(OpenExistingFile(path, false, false, false, false));
  ASSERT_NE(handle.get(), kInvalidHandle);
  // The file fills three pages of 4096 bytes and the mapping covers four, so the last page has no
  // file behind it from the start.
  constexpr int64_t kLength = 4 * 4096;
  uint8_t* map = MapFileShared(handle.get(), kLength, true);
  ASSERT_NE(map, nullptr);
  char bytes[4] = {};
  // Offset 5000 lies in the second page and 9000 in the third. One is written through the mapping
  // and read through the handle, the other the opposite way, so both views have to show the same
  // bytes.
  ASSERT_TRUE(CopyMappedBytes(map + 5000, "wxyz", 4));
  ASSERT_EQ(ReadFileBytesAt(handle.get(), bytes, 4, 5000), 4);
  EXPECT_EQ(std::string(bytes, 4), "wxyz");
  ASSERT_EQ(WriteFileBytesAt(handle.get(), "Q", 1, 9000), 1);
  ASSERT_TRUE(CopyMappedBytes(bytes, map + 9000, 1));
  EXPECT_EQ(bytes[0], 'Q');

  // Only the first page keeps any file content after the cut to 100 bytes. The mapping still
  // covers the other pages, but touching them now raises a fault.
  ASSERT_TRUE(TruncateFileAtSize(handle.get(), 100));
  // Repeating the copies shows that recovering from one fault leaves the process able to recover
  // from the next.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(CopyMappedBytes(map + 5000, "WXYZ", 4));
    EXPECT_FALSE(CopyMappedBytes(bytes, map + 3 * 4096, 4));  // past the end of the file all along
  }
  bool failedElsewhere = false;
  std::thread([&] { failedElsewhere = !CopyMappedBytes(map + 8192, "W", 1); }).join();
  EXPECT_TRUE(failedElsewhere);
  EXPECT_TRUE(CopyMappedBytes(bytes, map, 4));  // what the file still holds
  EXPECT_EQ(std::string(bytes, 4), "aaaa");
  // The failed stores must not have made the file grow again.
  EXPECT_EQ(FileSizeOfHandle(handle.get()), 100);
  UnmapFileShared(map, kLength);
}

// A store into a mapping changes the file only where one word covers every byte that differs; anything
// else leaves the file as it was for the system's write to do.
TEST_F(OsFilesTest, AStoreIntoAMappingChangesOneWordOrNothing) {
  // Two pages of dots under a mapping of three, which leaves the last page for the case that
  // faults.
  const std::string original(2 * 4096, '.');
  const std::string path = Make("stored.dat", original);
  THandleGuard handle(OpenExistingFile(path, false, false, false, false));
  ASSERT_NE(handle.get(), kInvalidHandle);
  constexpr int64_t kLength = 3 * 4096;
  uint8_t* map = MapFileShared(handle.get(), kLength, true);
  ASSERT_NE(map, nullptr);
  struct TCase {
    const char* Name;
    size_t Offset;
    size_t Count;
    std::vector<std::pair<size_t, char>> Changes;  // positions inside the write
    TMappedStore Result;
  };
  // What counts is the span from the first to the last change. Changes at 20 and 27 span 8 bytes
  // and fit one word; 20 and 28 span 9 and do not. At offset 4090, changes at 4 and 7 land on file
  // offsets 4094 and 4097, on both sides of a page edge, and still count as one word. A write of 4
  // bytes cannot hold a word, so it is left to the caller.
  const TCase cases[] = {
      {"nothing differs", 100, 64, {}, TMappedStore::Stored},
      {"one byte", 100, 64, {{30, 'a'}}, TMappedStore::Stored},
      {"the first byte", 100, 64, {{0, 'a'}}, TMappedStore::Stored},
      {"the last byte", 100, 64, {{63, 'a'}}, TMappedStore::Stored},
      {"eight bytes apart by seven", 100, 64, {{20, 'a'}, {27, 'b'}}, TMappedStore::Stored},
      {"nine bytes", 100, 64, {{20, 'a'}, {28, 'b'}}, TMappedStore::Wider},
      {"far apart", 100, 4096, {{1, 'a'}, {4000, 'b'}}, TMappedStore::Wider},
      {"across a memory page", 4090, 20, {{4, 'a'}, {7, 'b'}}, TMappedStore::Stored},
      {"a whole write of one word", 200, 8, {{0, 'a'}, {7, 'b'}}, TMappedStore::Stored},
      {"shorter than a word", 300, 4, {{1, 'a'}}, TMappedStore::Wider},
      {"past the end of the file", 2 * 4096 + 10, 16, {{3, 'a'}}, TMappedStore::Faulted},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The buffer starts out equal to the file, so only the listed changes differ.
    std::string bytes(c.Count, '.');
    for (const auto& [at, value] : c.Changes) bytes[at] = value;
    EXPECT_EQ(StoreChangedWord(map + c.Offset, bytes.data(), c.Count), c.Result);
    if (c.Result == TMappedStore::Faulted) continue;
    std::string seen(c.Count, '\0');
    ASSERT_EQ(ReadFileBytesAt(handle.get(), seen.data(), static_cast<int32_t>(c.Count),
                              static_cast<int64_t>(c.Offset)),
              static_cast<int32_t>(c.Count));
    // After Stored the file equals the whole buffer; after Wider it still holds only dots, which
    // proves that no part of the change was written.
    EXPECT_EQ(seen, c.Result == TMappedStore::Stored ? bytes : std::string(c.Count, '.'));
    // Restores the dots, because every case assumes that the file starts unchanged.
    ASSERT_EQ(WriteFileBytesAt(handle.get(), original.data(), static_cast<int32_t>(original.size()), 0),
              static_cast<int32_t>(original.size()));
  }
  EXPECT_EQ(FileSizeOfHandle(handle.get()), static_cast<int64_t>(original.size()));
  UnmapFileShared(map, kLength);
}

// The changed span is the first to the last differing byte, whatever the length (blocks, words and a
// ragged tail) and wherever the changes fall: at either end, on block and word edges, or none at all.
TEST(ChangedSpanTest, FindsTheFirstAndLastDifferingByte) {
  for (const size_t count : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4096u}) {
    std::vector<size_t> places;
    // For short lengths the subtractions wrap around to huge numbers, for example 7 - 8. The
    // comparison with count below drops them, and for a count of 0 it drops every place.
    for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{31}, size_t{32}, size_t{33},
                      count / 2, count - 1, count - 8, count - 9, count - 32, count - 33}) {
      if (at < count) places.push_back(at);
    }
    const std::vector<uint8_t> before(count, 0x5a);
    auto check = [&](const std::vector<size_t>& changed) {
      std::vector<uint8_t> after = before;
      // Flipping bits guarantees a difference. When a pair names the same place twice, the second
      // flip undoes the first, so that run is a further case without changes.
      for (const size_t at : changed) after[at] ^= 0x81;
      // A plain byte loop computes the expected span from the two buffers, with last one past the
      // final difference. For 100 bytes changed at 8 and 33 that gives 8 and 34.
      size_t first = count;
      size_t last = 0;
      for (size_t i = 0; i < count; ++i) {
        if (before[i] != after[i]) {
          first = std::min(first, i);
          last = i + 1;
        }
      }
      // The value lies above every tested length, so a result that was not written cannot pass for
      // a real one.
      size_t begin = 99999;
      size_t end = 99999;
      SCOPED_TRACE("count " + std::to_string(count) + ", changes " + std::to_string(changed.size()) +
                   (changed.empty() ? std::string() : ", first " + std::to_string(changed.front())));
      EXPECT_EQ(ChangedSpan(before.data(), after.data(), count, begin, end), first < count);
      // Without a difference the call returns false and sets both ends to count, which gives an
      // empty span at the end; for a count of 0 both are 0.
      if (first == count) {
        EXPECT_EQ(begin, count);
        EXPECT_EQ(end, count);
      } else {
        EXPECT_EQ(begin, first);
        EXPECT_EQ(end, last);
      }
    };
    check({});
    for (const size_t one : places) {
      check({one});
      // Pairs run in both orders and include equal places, so the result cannot depend on which
      // change was made first.
      for (const size_t other : places) check({one, other});
    }
  }
}

}  // namespace
}  // namespace vaskor
