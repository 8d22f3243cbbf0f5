// Tests of the engine's file registries: one object per path (case-insensitive on both sides), the
// conflicts that give 11013, the not-found cases that give 11010, temporary files deleted at their last
// close, renames and deletes without stale entries, the name listings and unique names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/paths.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"
#include "engine/storage/files/memoryfile.h"
#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Runs a real engine against a temporary folder on disk and against in-memory names, and checks it
// through return codes. A successful open or create returns a positive handle number, which the
// caller hands back to CloseFile; a refusal returns a negated VASKOR_OS code. Handles are counted
// per file object: a fresh object starts at 1, while one that stays registered counts on.
// FileExists and Registered answer different questions, since a closed physical file still exists
// but has no entry. gtest builds the fixture anew for each test, so no handle or entry carries
// over.
class RegistryTest : public ::testing::Test {
 protected:
  // readOnly is a copy here and readOnlyAttribute a local, so the modes OpenFile writes back are
  // lost. A test that checks them has to call OpenFile itself, as
  // ReadOnlyOpenIsReopenedForALaterWriter does.
  int32_t Open(const std::string& name, bool memory, TBaseFile*& file, bool exclusive = false,
               bool readOnly = false) {
    bool readOnlyAttribute = false;
    return engine_.OpenFile(name, memory, false, false, exclusive, readOnly, readOnlyAttribute, file);
  }
  // Asks the registry alone, not the disk. FindFile needs somewhere to put the position it finds,
  // which these tests do not use.
  bool Registered(const std::string& name, bool memory) {
    int32_t index = 0;
    return engine_.FindFile(name, memory, index);
  }

  // Declared before the engine and so destroyed after it: an engine that still holds files in the
  // folder goes first.
  test::TempDir dir_;
  TDataEngine engine_;
};

TEST_F(RegistryTest, OpensOfOnePathShareOneObject) {
  const std::string path = dir_ / "a.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "data"));
  TBaseFile* first = nullptr;
  TBaseFile* second = nullptr;
  TBaseFile* third = nullptr;
  EXPECT_EQ(Open(path, false, first), 1);
  // Another case and blanks around the name find the same file.
  EXPECT_EQ(Open(dir_ / "A.DAT", false, second), 2);
  EXPECT_EQ(Open("  " + path + " ", false, third), 3);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  EXPECT_TRUE(engine_.FileExists(dir_ / "A.dat", false));
  // Handles may be closed in any number of steps; the entry must survive until the third and last
  // one is gone, which the check between the closes pins down.
  EXPECT_EQ(engine_.CloseFile(first, false, 1), 0);
  EXPECT_EQ(engine_.CloseFile(first, false, 2), 0);
  EXPECT_TRUE(Registered(path, false));
  EXPECT_EQ(engine_.CloseFile(first, false, 3), 0);
  // A physical file leaves the registry with its last handle.
  EXPECT_FALSE(Registered(path, false));
  // Handle 3 is already closed and its entry gone, so a second close is reported as not found
  // instead of succeeding twice.
  EXPECT_EQ(engine_.CloseFile(first, false, 3), -VASKOR_OSENOENT);
  EXPECT_TRUE(engine_.FileExists(path, false));  // still on disk
}

// The conflict works in both directions: a shared handle blocks a later exclusive open, and an
// exclusive handle blocks a later shared open as well as create, delete and rename.
TEST_F(RegistryTest, ExclusiveConflicts) {
  const std::string path = dir_ / "x.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "data"));
  TBaseFile* file = nullptr;
  TBaseFile* other = nullptr;
  ASSERT_EQ(Open(path, false, file), 1);
  EXPECT_EQ(Open(path, false, other, true), -VASKOR_OSEACCES);
  // A refused open must not hand out the object that is already registered under the path.
  EXPECT_EQ(other, nullptr);
  engine_.CloseFile(file, false, 1);

  // Handle 1 again: the close above was the last one, so this open builds a new object with a new
  // count.
  ASSERT_EQ(Open(path, false, file, true), 1);
  EXPECT_EQ(Open(path, false, other), -VASKOR_OSEACCES);
  TBaseFile* created = nullptr;
  EXPECT_EQ(engine_.CreateFile(path, false, false, false, created), -VASKOR_OSEACCES);
  EXPECT_EQ(engine_.DeleteFile(path, false), -VASKOR_OSEACCES);
  EXPECT_EQ(engine_.RenameFile(path, false, dir_ / "y.dat"), -VASKOR_OSEACCES);
  engine_.CloseFile(file, false, 1);
  // One close empties the entry, which shows that none of the refused calls above left a handle
  // behind.
  EXPECT_FALSE(Registered(path, false));
}

TEST_F(RegistryTest, MissingFiles) {
  TBaseFile* file = nullptr;
  EXPECT_EQ(Open(dir_ / "none.dat", false, file), -VASKOR_OSENOENT);
  EXPECT_FALSE(Registered(dir_ / "none.dat", false));  // the failed object is not kept
  // Memory names follow the same rule as disk names: opening does not create the file, and delete
  // and rename need an existing source.
  EXPECT_EQ(Open("Memory/none.dat", true, file), -VASKOR_OSENOENT);
  EXPECT_EQ(engine_.DeleteFile("Memory/none.dat", true), -VASKOR_OSENOENT);
  EXPECT_EQ(engine_.RenameFile("Memory/none.dat", true, "Memory/b.dat"), -VASKOR_OSENOENT);
  EXPECT_EQ(engine_.DeleteFile(dir_ / "none.dat", false), -VASKOR_OSENOENT);
  EXPECT_FALSE(engine_.FileExists("Memory/none.dat", true));
  EXPECT_FALSE(engine_.FileExists(dir_.Path(), false));  // a folder is no file
  // A null pointer matches no registered file and gets the ordinary not-found code.
  EXPECT_EQ(engine_.CloseFile(nullptr, true, 1), -VASKOR_OSENOENT);
}

// Unlike a physical file, a memory file keeps its entry and its bytes after the last close,
// because the registry is the one place where they exist. It goes with an explicit DeleteFile,
// which is refused while a handle is open.
TEST_F(RegistryTest, MemoryFilesOutliveTheirHandles) {
  TBaseFile* file = nullptr;
  ASSERT_EQ(engine_.CreateFile("Memory/Customer.dat", true, false, false, file), 1);
  ASSERT_EQ(file->Write(1, "abc", 3), 3);
  EXPECT_EQ(engine_.CloseFile(file, true, 1), 0);
  EXPECT_TRUE(engine_.FileExists("memory\\CUSTOMER.DAT", true));

  TBaseFile* again = nullptr;
  // The name matches despite blanks, another case and a backslash for the slash. The handle is 2,
  // not 1, since the object and its counter outlived handle 1.
  ASSERT_EQ(Open(" memory\\customer.dat ", true, again), 2);
  EXPECT_EQ(again, file);
  char buffer[3] = {};
  // Each handle has its own position. Handle 1 stands at 3 after its write, yet handle 2 reads
  // from 0 without a Seek.
  EXPECT_EQ(again->Read(2, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(engine_.DeleteFile("Memory/customer.dat", true), -VASKOR_OSEACCES);
  engine_.CloseFile(again, true, 2);
  EXPECT_EQ(engine_.DeleteFile("Memory/customer.dat", true), 0);
  EXPECT_FALSE(engine_.FileExists("Memory/customer.dat", true));
}

// Creating over an existing closed memory file reuses the object instead of replacing it: the
// pointer is the same and the handle is 2, but the three bytes are gone.
TEST_F(RegistryTest, CreatingOverAClosedMemoryFileEmptiesIt) {
  TBaseFile* file = nullptr;
  engine_.CreateFile("Memory/t.dat", true, false, false, file);
  file->Write(1, "abc", 3);
  engine_.CloseFile(file, true, 1);
  TBaseFile* again = nullptr;
  EXPECT_EQ(engine_.CreateFile("Memory/t.dat", true, false, false, again), 2);
  EXPECT_EQ(again, file);
  EXPECT_EQ(again->GetSize(), 0);
  // A created file is held exclusively, so the shared open below is refused although the file is
  // plainly there.
  EXPECT_TRUE(again->Exclusive());
  TBaseFile* other = nullptr;
  EXPECT_EQ(Open("Memory/t.dat", true, other), -VASKOR_OSEACCES);
  engine_.CloseFile(again, true, 2);
}

// The third argument of CreateFile marks the file as temporary. Closing the last handle then
// removes the disk file and the entry together, and for a memory file its contents too.
TEST_F(RegistryTest, TemporaryFilesGoWithTheirLastHandle) {
  const std::string path = dir_ / "temp.dat";
  TBaseFile* file = nullptr;
  ASSERT_EQ(engine_.CreateFile(path, false, true, false, file), 1);
  EXPECT_TRUE(DiskFileExists(path));
  EXPECT_EQ(engine_.CloseFile(file, false, 1), 0);
  EXPECT_FALSE(DiskFileExists(path));
  EXPECT_FALSE(Registered(path, false));

  ASSERT_EQ(engine_.CreateFile("Memory/temp.dat", true, true, false, file), 1);
  EXPECT_EQ(engine_.CloseFile(file, true, 1), 0);
  EXPECT_FALSE(engine_.FileExists("Memory/temp.dat", true));
}

TEST_F(RegistryTest, RenameOntoARegisteredNameFails) {
  TBaseFile* file = nullptr;
  engine_.CreateFile("Memory/a.dat", true, false, false, file);
  engine_.CloseFile(file, true, 1);
  engine_.CreateFile("Memory/b.dat", true, false, false, file);
  engine_.CloseFile(file, true, 1);
  // Both closed, and still the target is taken.
  EXPECT_EQ(engine_.RenameFile("Memory/a.dat", true, "Memory/B.DAT"), -VASKOR_OSEACCES);

  // The source is never opened here, so the refusal below comes from the registered target and not
  // from the source being in use.
  const std::string oldPath = dir_ / "old.dat";
  const std::string newPath = dir_ / "new.dat";
  ASSERT_TRUE(test::WriteWholeFile(oldPath, "o"));
  ASSERT_TRUE(test::WriteWholeFile(newPath, "n"));
  TBaseFile* target = nullptr;
  ASSERT_EQ(Open(newPath, false, target), 1);
  EXPECT_EQ(engine_.RenameFile(oldPath, false, newPath), -VASKOR_OSEACCES);
  engine_.CloseFile(target, false, 1);
  // Not registered: the operating system refuses to replace an existing file.
  EXPECT_EQ(engine_.RenameFile(oldPath, false, newPath), -VASKOR_OSEACCES);
  // The byte tells the files apart: "n" proves that the refused renames did not put old.dat, which
  // holds "o", in its place.
  EXPECT_EQ(test::ReadWholeFile(newPath), "n");
}

TEST_F(RegistryTest, RenameMovesTheEntry) {
  TBaseFile* file = nullptr;
  engine_.CreateFile("Memory/z.dat", true, false, false, file);
  file->Write(1, "zz", 2);
  engine_.CloseFile(file, true, 1);
  // A second file that z.dat sorts after and a.dat sorts before, so that the rename has to change
  // the order of the listing further down.
  engine_.CreateFile("Memory/m.dat", true, false, false, file);
  engine_.CloseFile(file, true, 1);
  EXPECT_EQ(engine_.RenameFile("Memory/z.dat", true, "Memory/a.dat"), 0);
  EXPECT_FALSE(engine_.FileExists("Memory/z.dat", true));
  TBaseFile* renamed = nullptr;
  // The counter moves with the renamed object, so this open gets handle 2. The close below relies
  // on that number; were the handle left open, the last rename of the memory file would meet a
  // file in use.
  ASSERT_GT(Open("Memory/A.dat", true, renamed), 0);
  EXPECT_EQ(renamed->GetSize(), 2);
  EXPECT_EQ(renamed->Name(), "Memory/a.dat");
  std::vector<std::string> names;
  engine_.GetTableNames(true, "Memory/*", names, true, false);
  EXPECT_EQ(names, (std::vector<std::string>{"a.dat", "m.dat"}));  // sorted again
  engine_.CloseFile(renamed, true, 2);
  // Only the case changes: the file finds itself, which is no conflict.
  EXPECT_EQ(engine_.RenameFile("Memory/a.dat", true, "Memory/A.dat"), 0);

  const std::string oldPath = dir_ / "old.dat";
  ASSERT_TRUE(test::WriteWholeFile(oldPath, "o"));
  // A physical file that nobody has open is renamed on disk without gaining an entry under its new
  // name.
  EXPECT_EQ(engine_.RenameFile(oldPath, false, dir_ / "moved.dat"), 0);
  EXPECT_EQ(test::ReadWholeFile(dir_ / "moved.dat"), "o");
  EXPECT_FALSE(Registered(dir_ / "moved.dat", false));
}

TEST_F(RegistryTest, DeletePhysicalFiles) {
  const std::string path = dir_ / "d.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "d"));
  TBaseFile* file = nullptr;
  ASSERT_EQ(Open(path, false, file), 1);
  // The path differs in case from the file on disk. It must first find the open object in the
  // registry, and after the close it must still find the file on disk.
  EXPECT_EQ(engine_.DeleteFile(dir_ / "D.DAT", false), -VASKOR_OSEACCES);
  engine_.CloseFile(file, false, 1);
  EXPECT_EQ(engine_.DeleteFile(dir_ / "D.DAT", false), 0);
  EXPECT_FALSE(DiskFileExists(path));
}

TEST_F(RegistryTest, ReadOnlyOpenIsReopenedForALaterWriter) {
  const std::string path = dir_ / "r.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "r"));
  TBaseFile* reader = nullptr;
  TBaseFile* writer = nullptr;
  ASSERT_EQ(Open(path, false, reader, false, true), 1);
  EXPECT_TRUE(reader->ReadOnly());
  // readOnly carries the wanted mode in and the granted mode out. The attribute flag starts as
  // true so that the false below can come from nowhere but the call.
  bool readOnly = false;
  bool readOnlyAttribute = true;
  ASSERT_EQ(engine_.OpenFile(path, false, false, false, false, readOnly, readOnlyAttribute, writer), 2);
  EXPECT_FALSE(readOnly);
  EXPECT_FALSE(readOnlyAttribute);
  // Both handles share one object that was opened read-only, so this write can succeed only
  // because the second open changed it to read/write.
  EXPECT_EQ(writer->Write(2, "w", 1), 1);
  // A later reader on the read/write descriptor is still told read-only: asking to read never
  // hands back a writer.
  TBaseFile* another = nullptr;
  readOnly = true;
  ASSERT_EQ(engine_.OpenFile(path, false, false, false, false, readOnly, readOnlyAttribute, another), 3);
  EXPECT_TRUE(readOnly);
  EXPECT_FALSE(reader->ReadOnly());
  engine_.CloseFile(another, false, 3);
  engine_.CloseFile(reader, false, 1);
  engine_.CloseFile(writer, false, 2);

  // With the attribute, the real mode is reported back.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  // Write access is asked for and read-only comes back. The handle is 1 because the three closes
  // above emptied the entry, so the file is opened afresh and its mode is looked at again.
  readOnly = false;
  ASSERT_EQ(engine_.OpenFile(path, false, false, false, false, readOnly, readOnlyAttribute, writer), 1);
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(readOnlyAttribute);
  engine_.CloseFile(writer, false, 1);
  chmod(path.c_str(), 0644);
}

TEST_F(RegistryTest, TableNames) {
  // Created out of order and in two folders, so that sorting and folder matching both show in the
  // results.
  for (const char* name : {"Memory/b.dat", "Memory/a.dat", "Memory/c.idx", "Other/d.dat"}) {
    TBaseFile* file = nullptr;
    ASSERT_EQ(engine_.CreateFile(name, true, false, false, file), 1);
    engine_.CloseFile(file, true, 1);
  }
  struct Case {
    std::string Pattern;
    bool WithExtension;
    bool WithPath;
    std::vector<std::string> Expected;
  };
  // Patterns ignore case and the direction of the slash. A pattern without a folder matches across
  // folders, as the fourth row shows, and the extension is dropped whatever it is: Memory/c.idx
  // becomes Memory/c.
  const Case cases[] = {
      {"Memory/*.dat", true, false, {"a.dat", "b.dat"}},
      {"memory\\*.DAT", false, false, {"a", "b"}},
      {"Memory/*", false, true, {"Memory/a", "Memory/b", "Memory/c"}},
      {"*.dat", true, true, {"Memory/a.dat", "Memory/b.dat", "Other/d.dat"}},
      {"Memory/*.blb", true, false, {}},
  };
  for (const Case& item : cases) {
    // The old element must vanish even when nothing matches: the list is replaced, not added to.
    std::vector<std::string> names{"stale"};
    engine_.GetTableNames(true, item.Pattern, names, item.WithExtension, item.WithPath);
    EXPECT_EQ(names, item.Expected) << item.Pattern;
  }

  ASSERT_TRUE(test::WriteWholeFile(dir_ / "T1.dat", ""));
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "t2.dat", ""));
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "t3.idx", ""));
  std::vector<std::string> names;
  engine_.GetTableNames(false, dir_ / "*.dat", names, false, true);
  EXPECT_EQ(names, (std::vector<std::string>{"T1", "t2"}));  // names only, never paths
}

TEST_F(RegistryTest, UniqueFileNameCarriesTheProcessIdAndReservesTheName) {
  // The expected name is folder, process id, counter, extension. With process id 4321 the first
  // name is 43210.tmp; 43211.TMP is then put on disk by hand, so the next is 43212.tmp. The slash
  // added to the folder there must not be doubled in the result.
  const std::string stem = dir_ / std::to_string(GetProcessIdent());
  const std::string first = engine_.GetUniqueFileName(dir_.Path(), ".tmp", false);
  EXPECT_EQ(first, stem + "0.tmp");
  EXPECT_TRUE(DiskFileExists(first)) << "the name is taken as it is handed out";
  // A candidate present in another case is taken too.
  ASSERT_TRUE(test::WriteWholeFile(stem + "1.TMP", ""));
  EXPECT_EQ(engine_.GetUniqueFileName(dir_.Path() + "/", ".tmp", false), stem + "2.tmp");
  // The caller creates over the reserved name.
  TBaseFile* file = nullptr;
  ASSERT_GT(engine_.CreateFile(first, false, false, false, file), 0);
  engine_.CloseFile(file, false, 1);

  const std::string memoryFirst = engine_.GetUniqueFileName("Memory", ".dat", true);
  EXPECT_TRUE(engine_.FileExists(memoryFirst, true));
  const std::string memorySecond = engine_.GetUniqueFileName("Memory", ".dat", true);
  // Ending in 1, the second memory name shows that numbering did not go on from the disk names 0
  // to 2 taken above.
  EXPECT_EQ(memorySecond.substr(memorySecond.size() - 5), "1.dat");
  // The returned handle is kept rather than assumed to be 1, because creating over a name that
  // already has a memory object continues that object's count.
  const int32_t handle = engine_.CreateFile(memorySecond, true, false, false, file);
  ASSERT_GT(handle, 0);
  engine_.CloseFile(file, true, handle);
}

TEST_F(RegistryTest, UniqueFileNamesOfConcurrentThreadsNeverMeet) {
  constexpr int kThreads = 6;
  constexpr int kNamesEach = 25;
  for (const bool memory : {false, true}) {
    const std::string folder = memory ? std::string("Memory") : dir_.Path();
    // Sized before the threads start. Each thread appends to its own inner list, so the lists need
    // no lock and the engine is the one thing they share.
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; the other captures outlive the threads,
      // which are joined within the same pass.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kNamesEach; ++i) {
          names[t].push_back(engine_.GetUniqueFileName(folder, ".tmp", memory));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : names) distinct.insert(list.begin(), list.end());
    // 6 threads with 25 names each make 150. One name handed out twice would shrink the set to
    // 149.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kNamesEach)) << (memory ? "memory" : "disk");
  }
}

TEST_F(RegistryTest, UniqueFileNameInAMissingFolderRaises) {
  // Stays 0 if nothing is raised, which fails the check. The exception carries the positive code,
  // where return values carry it negated.
  uint16_t code = 0;
  try {
    engine_.GetUniqueFileName(dir_ / "missing", ".tmp", false);
  } catch (const EVASKOREngineError& error) {
    code = error.ErrorCode;
  }
  EXPECT_EQ(code, VASKOR_OSENOENT);
}

TEST_F(RegistryTest, StopFreesEveryFile) {
  TBaseFile* file = nullptr;
  engine_.CreateFile("Memory/t.dat", true, false, false, file);
  engine_.CloseFile(file, true, 1);
  const std::string path = dir_ / "open.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "x"));
  TBaseFile* open = nullptr;
  ASSERT_EQ(Open(path, false, open, true), 1);
  // Called with handle 1 of open.dat still open and t.dat closed but registered, to cover both
  // states. The pointers must not be used after it.
  engine_.Stop();
  EXPECT_FALSE(engine_.FileExists("Memory/t.dat", true));
  EXPECT_FALSE(Registered(path, false));
  // The descriptor went with the object: the file is no longer in use.
  EXPECT_TRUE(DeleteFileByName(path));
}

// Eight threads make 1600 open and close rounds on one file, half of them under the upper-case
// name, so that the entry is built, shared and dropped while others look it up.
TEST_F(RegistryTest, ConcurrentOpensAndClosesOfOnePath) {
  const std::string path = dir_ / "shared.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, std::string(1000, 's')));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TEngineFile file(engine_);
        file.SetFileName(t % 2 == 0 ? path : dir_ / "SHARED.DAT");
        try {
          file.Open();
          // Spans the seek and the read, and is released before file, which was declared earlier,
          // is destroyed.
          TEngineFileLock guard(file);
          char byte = 0;
          // i stays below 200 in a file of 1000 bytes, so a byte other than 's' means a wrong read
          // and not the end of the file.
          file.Seek(soBeginning, i);
          file.ReadBuffer(&byte, 1);
          if (byte != 's') ++failures;
        } catch (...) {
          // Counted instead of passed on: an exception that leaves a thread's function ends the
          // whole program.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // With an entry left over, some open would have missed its close.
  EXPECT_FALSE(Registered(path, false));
}

}  // namespace
}  // namespace vaskor
