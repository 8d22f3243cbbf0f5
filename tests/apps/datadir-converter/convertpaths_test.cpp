// The folders of a run: paths from the directory text, the destination folders, the lock files and the
// folder swap with its undo.
#include "apps/datadir-converter/convertpaths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

using datadirconvert::TConvertPaths;

// Checks the functions that lay out and move the folders of a conversion; the first test only
// compares path texts, the others work on real temporary folders. MakeConvertPaths turns the
// directory text into the set of paths that the destination, lock file and swap functions take.
// Before a swap each folder gets a file named origin that holds the folder's first name, so
// reading it back tells which folder ended under which name. When a rename fails, SwapFolders
// returns false with an error text, and the folders must be back where they started.
TEST(ConvertPathsTest, PathsFromTheDirectoryText) {
  struct Case {
    std::string text;
    std::string dataDir;
  } cases[] = {
      {"/data/VDL", "/data/VDL"},
      {"/data/VDL/", "/data/VDL"},
      {"/data/VDL//", "/data/VDL/"},  // only one separator is removed
      {"C:\\Vandrel\\VDLData\\", "C:/Vandrel/VDLData"},
      {"", ""},  // the root: its folders are /Users, /NewUsers, ...
      {"\\", ""},
  };
  for (const Case& c : cases) {
    const TConvertPaths paths = datadirconvert::MakeConvertPaths(c.text);
    EXPECT_EQ(paths.DataDir, c.dataDir) << c.text;
    // The other paths are DataDir with a fixed tail, so a separator left in DataDir stays:
    // "/data/VDL//" gives "/data/VDL//NewSamples".
    EXPECT_EQ(paths.NewSamplesDir, c.dataDir + "/NewSamples") << c.text;
    EXPECT_EQ(paths.UsersDir, c.dataDir + "/Users") << c.text;
    EXPECT_EQ(paths.UsersDataDir, c.dataDir + "/Users/Data") << c.text;
    EXPECT_EQ(paths.NewUsersDir, c.dataDir + "/NewUsers") << c.text;
    EXPECT_EQ(paths.NewUsersDataDir, c.dataDir + "/NewUsers/Data") << c.text;
  }
}

class ConvertFoldersTest : public ::testing::Test {
 protected:
  bool Has(const std::string& name) { return DirectoryExists(dir_ / name); }
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  void Make(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      ASSERT_TRUE(CreateDirectoryPath(dir_ / folder));
      // A marker file tells which folder ended where.
      ASSERT_TRUE(WriteWholeFile(dir_ / folder + "/origin", folder));
    }
  }

  // Must stay declared before paths_, whose initializer reads its path; members are initialized in
  // order of declaration.
  TempDir dir_;
  TConvertPaths paths_ = datadirconvert::MakeConvertPaths(dir_.Path());
};

TEST_F(ConvertFoldersTest, SysParmsIsFoundWithoutRegardToCase) {
  EXPECT_FALSE(datadirconvert::SysParmsExists(dir_.Path()));
  ASSERT_TRUE(CreateDirectoryPath(dir_ / "users"));
  // Folder and file are both written in another case than the "Users" of the paths, so an exact
  // match of names would miss them.
  ASSERT_TRUE(WriteWholeFile(dir_ / "users/SYSPARMS.DB", ""));
  EXPECT_TRUE(datadirconvert::SysParmsExists(dir_.Path()));
  EXPECT_TRUE(datadirconvert::SysParmsExists(dir_.Path() + "/"));
}

TEST_F(ConvertFoldersTest, DestinationFoldersAreMadeOrKept) {
  datadirconvert::CreateDestinationFolders(paths_);
  EXPECT_TRUE(Has("NewUsers/Data"));
  ASSERT_TRUE(WriteWholeFile(dir_ / "NewUsers/Data/kept", "x"));
  // The second call meets folders that exist and hold a file; it must neither fail nor empty them.
  datadirconvert::CreateDestinationFolders(paths_);
  EXPECT_EQ(ReadWholeFile(dir_ / "NewUsers/Data/kept"), "x");
}

TEST_F(ConvertFoldersTest, LockFilesGoExceptThoseOfUsersData) {
  Make({"NewUsers/Data", "Users/Data"});
  // Each entry carries its own trailing slash, and the empty one stands for the data directory
  // itself, so a file name can be appended directly.
  const std::vector<std::string> folders = {"", "NewUsers/", "Users/", "NewUsers/Data/", "Users/Data/"};
  for (const std::string& folder : folders) {
    ASSERT_TRUE(WriteWholeFile(dir_ / folder + "PARADOX.LCK", "l"));
    ASSERT_TRUE(WriteWholeFile(dir_ / folder + "pdoxusrs.lck", "l"));
  }
  datadirconvert::DeleteLockFiles(paths_);
  for (const std::string& folder : folders) {
    // Both Data folders keep their lock files, that of NewUsers as well as that of Users.
    const bool kept = folder == "NewUsers/Data/" || folder == "Users/Data/";
    EXPECT_EQ(DiskFileExists(dir_ / folder + "PARADOX.LCK"), kept) << folder;
    // The file was written as pdoxusrs.lck, so for the kept folders this holds only if the lookup
    // ignores case.
    EXPECT_EQ(DiskFileExists(dir_ / folder + "PDOXUSRS.LCK"), kept) << folder;
  }
  datadirconvert::DeleteLockFiles(paths_);  // absent files are no failure
}

TEST_F(ConvertFoldersTest, SwapMakesTheConvertedSetLive) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::pair<std::string, std::string>> after;  // folder, the folder it was
  } cases[] = {
      {"all four",
       {"Samples", "NewSamples", "Users", "NewUsers"},
       {{"OldSamples", "Samples"}, {"Samples", "NewSamples"}, {"OldUsers", "Users"}, {"Users", "NewUsers"}}},
      {"no Samples folder",
       {"NewSamples", "Users", "NewUsers"},
       {{"Samples", "NewSamples"}, {"OldUsers", "Users"}, {"Users", "NewUsers"}}},
      {"names in other case",
       {"samples", "NEWSAMPLES", "users", "newusers"},
       {{"OldSamples", "samples"}, {"Samples", "NEWSAMPLES"}, {"OldUsers", "users"}, {"Users", "newusers"}}},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, since a swap leaves OldUsers behind and that would block the next
    // one.
    TempDir dir;
    for (const std::string& folder : c.before) {
      ASSERT_TRUE(CreateDirectoryPath(dir / folder));
      ASSERT_TRUE(WriteWholeFile(dir / folder + "/origin", folder));
    }
    std::string error;
    EXPECT_TRUE(datadirconvert::SwapFolders(datadirconvert::MakeConvertPaths(dir.Path()), error)) << c.name;
    EXPECT_EQ(error, "") << c.name;
    for (const auto& [folder, origin] : c.after)
      EXPECT_EQ(ReadWholeFile(dir / folder + "/origin"), origin) << c.name;
    // With the New folders gone, the live sets are known to be renamed, not copied.
    EXPECT_FALSE(DirectoryExists(dir / "NewSamples")) << c.name;
    EXPECT_FALSE(DirectoryExists(dir / "NewUsers")) << c.name;
  }
}

TEST_F(ConvertFoldersTest, AFailingRenameUndoesTheSwap) {
  // An OldUsers left by an earlier run blocks the third rename: a rename never replaces a folder.
  struct Case {
    const char* name;
    std::string blocker;
    std::string failing;
  } cases[] = {
      {"old samples exist", "OldSamples", "/Samples Rename To "},
      {"old users exist", "OldUsers", "/Users Rename To "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The blocker is made with the four regular folders and gets its own origin file, so the last
    // loop also proves that it was left untouched.
    const std::vector<std::string> before = {"Samples", "NewSamples", "Users", "NewUsers", c.blocker};
    for (const std::string& folder : before) {
      ASSERT_TRUE(CreateDirectoryPath(dir / folder));
      ASSERT_TRUE(WriteWholeFile(dir / folder + "/origin", folder));
    }
    std::string error;
    EXPECT_FALSE(datadirconvert::SwapFolders(datadirconvert::MakeConvertPaths(dir.Path()), error)) << c.name;
    EXPECT_EQ(error.rfind("Error : " + dir.Path(), 0), 0u) << error;
    // Tells which rename failed: OldSamples stops the first one, before anything has moved, while
    // OldUsers stops the third, when both Samples renames have to be taken back.
    EXPECT_NE(error.find(c.failing), std::string::npos) << error;
    EXPECT_NE(error.find("  = "), std::string::npos) << error;
    for (const std::string& folder : before)
      EXPECT_EQ(ReadWholeFile(dir / folder + "/origin"), folder) << c.name;
  }
}

}  // namespace
}  // namespace vaskor::test
