// Folders, attributes and listings: which names ListFiles reports, DOS file ages, nested folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Builds small folder trees in a temporary directory and compares what the folder functions report
// about them. Make creates one-byte files, List runs ListFiles on a pattern, and SetLocalTime
// plants a known time for FileAgeDos to convert back. Paths are passed in other cases or with
// backslashes as well, because lookups have to find the entry on disk regardless.
class OsDirsTest : public testing::Test {
 protected:
  void Make(const std::string& name) { ASSERT_TRUE(test::WriteWholeFile(dir_ / name, "x")); }
  std::vector<std::string> List(const std::string& pattern, bool withExtension) {
    // The list starts with an entry that matches nothing, so the comparisons also prove that
    // ListFiles replaces the list, even for an empty pattern or a missing folder.
    std::vector<std::string> list = {"stale entry"};
    ListFiles(list, pattern, withExtension);
    return list;
  }
  // Sets a file's modification time to a local calendar time.
  void SetLocalTime(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so July 2021 becomes 121 and 6.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    parts.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&parts), 0}, {std::mktime(&parts), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  test::TempDir dir_;
};

using Names = std::vector<std::string>;

TEST_F(OsDirsTest, ListFilesReportsMatchingFilesOnly) {
  // The expected order ignores case: a.dat comes before B.DAT, although byte order would reverse
  // them. The dot file and the folder named like a match have to stay out, and *.* also takes
  // names without a dot.
  for (const char* name : {"a.dat", "B.DAT", "c.idx", ".hidden.dat", "noext", "two.part.dat"}) Make(name);
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "folder.dat"));
  EXPECT_EQ(List(dir_ / "*.dat", true), (Names{"a.dat", "B.DAT", "two.part.dat"}));
  EXPECT_EQ(List(dir_ / "*.DAT", false), (Names{"a", "B", "two.part"}));
  EXPECT_EQ(List(dir_ / "?.dat", true), (Names{"a.dat", "B.DAT"}));
  EXPECT_EQ(List(dir_ / "*.*", true), (Names{"a.dat", "B.DAT", "c.idx", "noext", "two.part.dat"}));
  EXPECT_EQ(List(dir_ / "*", false), (Names{"a", "B", "c", "noext", "two.part"}));
  EXPECT_EQ(List(dir_ / "noext", true), (Names{"noext"}));
  EXPECT_EQ(List(dir_.Path() + "\\B*", true), (Names{"B.DAT"}));
  EXPECT_EQ(List(dir_ / "*.x", true), Names{});
  EXPECT_EQ(List(dir_ / "missing/*.*", true), Names{});
  EXPECT_EQ(List("", true), Names{});
  EXPECT_EQ(List(dir_.Path() + "/", true), Names{});
}

TEST_F(OsDirsTest, ListFilesFindsTheFolderWithoutRegardToCase) {
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "Data"));
  Make("Data/t.dat");
  EXPECT_EQ(List(dir_ / "DATA/*.dat", true), (Names{"t.dat"}));
}

TEST_F(OsDirsTest, ManyStarsDoNotTakeLong) {
  // The name holds no b, so the pattern cannot match. A matcher that backtracks over every star
  // would try an enormous number of splits before giving up.
  Make(std::string(200, 'a') + ".dat");
  EXPECT_EQ(List(dir_ / "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", true), Names{});
}

TEST_F(OsDirsTest, FileAgeIsTheLocalDosDateTimeOfTheLastWrite) {
  Make("t.dat");
  SetLocalTime(dir_ / "t.dat", 2021, 7, 14, 13, 45, 31);
  // From the top the fields are years since 1980, month, day, hour, minute and seconds halved.
  // Second 31 is stored as 15, so a DOS time is only exact to two seconds.
  const uint32_t expected =
      ((2021 - 1980) << 25) | (7 << 21) | (14 << 16) | (13 << 11) | (45 << 5) | (31 / 2);
  EXPECT_EQ(static_cast<uint32_t>(FileAgeDos(dir_ / "T.DAT")), expected);
  EXPECT_EQ(FileAgeDos(dir_ / "missing"), -1);
  EXPECT_EQ(FileAgeDos(dir_.Path()), -1);
  EXPECT_TRUE(DiskFileExists(dir_ / "t.dat"));
  EXPECT_FALSE(DiskFileExists(dir_.Path()));
  EXPECT_FALSE(DiskFileExists(dir_ / "missing"));
}

TEST_F(OsDirsTest, FilesDatedBefore1980StillExist) {
  Make("old.dat");
  SetLocalTime(dir_ / "old.dat", 1975, 3, 1, 12, 0, 0);
  EXPECT_EQ(FileAgeDos(dir_ / "old.dat"), -1);  // a DOS date cannot hold it
  EXPECT_TRUE(DiskFileExists(dir_ / "old.dat"));
}

TEST_F(OsDirsTest, CreateDirectoryPathMakesEveryMissingLevel) {
  EXPECT_TRUE(CreateDirectoryPath(dir_ / "a/b/c"));
  EXPECT_TRUE(DirectoryExists(dir_ / "a/b/c"));
  EXPECT_TRUE(CreateDirectoryPath(dir_ / "A\\B\\c\\d"));  // existing levels in another case
  EXPECT_TRUE(DirectoryExists(dir_ / "a/b/c/d"));
  EXPECT_FALSE(DirectoryExists(dir_ / "A/B/x"));
  EXPECT_TRUE(CreateDirectoryPath(dir_ / "a/b/c"));  // already there
  // A plain file in the way makes the call fail, both as the last level and as a parent.
  Make("file");
  EXPECT_FALSE(CreateDirectoryPath(dir_ / "file"));
  EXPECT_FALSE(CreateDirectoryPath(dir_ / "file/sub"));
  EXPECT_FALSE(DirectoryExists(dir_ / "file"));
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

TEST(OsFlushFolder, FlushesAFolderWithOrWithoutItsSeparatorAndRefusesWhatIsNone) {
  test::TempDir dir;
  ASSERT_TRUE(test::WriteWholeFile(dir / "file", "x"));
  EXPECT_TRUE(FlushFolder(dir.Path()));
  EXPECT_TRUE(FlushFolder(dir.Path() + "/"));
  EXPECT_FALSE(FlushFolder(dir / "missing"));
  EXPECT_FALSE(FlushFolder(dir / "file"));
}

}  // namespace
}  // namespace vaskor
