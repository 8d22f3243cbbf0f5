// Tests of the engine file handle: registry codes raised as engine errors naming the file, exact
// transfers (9217 / 9218), short strings, size and truncation, locks, and the same behaviour over a
// file of the in-memory database.
#include "engine/storage/files/enginefile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/files/basefile.h"
#include "engine/storage/engine.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Fixture for tests of one file handle class. Every test gets an engine and a temporary directory
// of its own, so files and handle numbers never carry over from one test to the next. The files
// keep a reference to the engine, so tests hold them as locals that are gone before the fixture's
// members.
class EngineFileTest : public ::testing::Test {
 protected:
  // Only sets properties; nothing is opened or created, which lets the tests probe a file in its
  // unopened state first.
  std::unique_ptr<TEngineFile> Make(const std::string& name, bool memory = false) {
    auto file = std::make_unique<TEngineFile>(engine_);
    file->SetFileName(name);
    file->SetInMemory(memory);
    return file;
  }

  test::TempDir dir_;
  TDataEngine engine_;
};

TEST_F(EngineFileTest, OpenErrorsNameTheFile) {
  const std::string path = dir_ / "t.dat";
  auto missing = Make(path);
  test::TRaisedError error = test::RaisedError([&] { missing->Open(); });
  EXPECT_EQ(error.Code, VASKOR_OSENOENT);
  EXPECT_EQ(error.Table, path);
  EXPECT_FALSE(missing->IsOpen());

  ASSERT_TRUE(test::WriteWholeFile(path, "data"));
  auto first = Make(path);
  auto second = Make(path);
  first->Open();
  second->Open();
  // Opening one path twice yields a single shared file object, which numbers its handles from 1.
  // The two TEngineFile objects differ only in their handle.
  EXPECT_EQ(first->File(), second->File());
  EXPECT_EQ(first->Handle(), 1);
  EXPECT_EQ(second->Handle(), 2);

  // While the two shared handles are open, an exclusive file can neither open, create nor delete
  // the path, and each refusal carries the same code.
  auto exclusive = Make(path);
  exclusive->SetExclusive(true);
  error = test::RaisedError([&] { exclusive->Open(); });
  EXPECT_EQ(error.Code, VASKOR_OSEACCES);
  EXPECT_EQ(error.Table, path);
  error = test::RaisedError([&] { exclusive->CreateFile(); });
  EXPECT_EQ(error.Code, VASKOR_OSEACCES);
  error = test::RaisedError([&] { exclusive->DeleteFile(); });
  EXPECT_EQ(error.Code, VASKOR_OSEACCES);

  first->Close();
  second->Close();
  EXPECT_EQ(first->File(), nullptr);
  EXPECT_EQ(first->Handle(), 0);
  // The very object that was refused three times now opens, since closing the last shared handle
  // freed the path.
  exclusive->Open();
  EXPECT_TRUE(exclusive->IsOpen());
}

TEST_F(EngineFileTest, ExactTransfers) {
  auto file = Make(dir_ / "x.dat");
  test::TRaisedError error = test::RaisedError([&] { file->WriteBuffer("a", 1); });
  EXPECT_EQ(error.Code, VASKOR_WRITEERR);
  char buffer[8] = {};
  error = test::RaisedError([&] { file->ReadBuffer(buffer, 1, true); });  // not open: raises even so
  EXPECT_EQ(error.Code, VASKOR_READERR);

  file->CreateFile();
  file->WriteBuffer("abcdef", 6);
  // A count of 0 writes nothing, so the size below stays 6.
  file->WriteBuffer("ignored", 0);
  EXPECT_EQ(file->GetSize(), 6);
  file->Seek(soBeginning, 2);
  EXPECT_EQ(file->ReadBuffer(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "cde");
  // The read of "cde" ended at position 5, leaving one byte of six. Asking for three without
  // allowing a partial read raises.
  error = test::RaisedError([&] { file->ReadBuffer(buffer, 3); });
  EXPECT_EQ(error.Code, VASKOR_READERR);
  EXPECT_EQ(error.Table, dir_ / "x.dat");
  // From position 4 only "ef" is left; with partial reads allowed the count 2 is returned instead
  // of an error.
  file->Seek(soBeginning, 4);
  EXPECT_EQ(file->ReadBuffer(buffer, 8, true), 2);
}

TEST_F(EngineFileTest, WritesToAReadOnlyFileRaise) {
  const std::string path = dir_ / "r.dat";
  ASSERT_TRUE(test::WriteWholeFile(path, "data"));
  auto file = Make(path);
  file->SetReadOnly(true);
  file->Open();
  EXPECT_TRUE(file->ReadOnly());
  const test::TRaisedError error = test::RaisedError([&] { file->WriteBuffer("x", 1); });
  EXPECT_EQ(error.Code, VASKOR_WRITEERR);
  EXPECT_EQ(error.Table, path);

  // A writer opening beside it gets read/write access.
  auto writer = Make(path);
  writer->Open();
  EXPECT_FALSE(writer->ReadOnly());
  // Overwrites just the first byte at position 0, which turns "data" into "Data" for the final
  // comparison.
  writer->WriteBuffer("D", 1);
  // A reader opening beside the writer stays a reader.
  auto reader = Make(path);
  reader->SetReadOnly(true);
  reader->Open();
  EXPECT_TRUE(reader->ReadOnly());
  reader->Close();
  writer->Close();
  file->Close();
  EXPECT_EQ(test::ReadWholeFile(path), "Data");
}

TEST_F(EngineFileTest, ShortStrings) {
  auto file = Make("Memory/s.dat", true);
  file->CreateFile();
  file->WriteShortString("hello");
  // The length is stored in one byte, so a string of 300 characters is cut to 255 on writing.
  file->WriteShortString(std::string(300, 'q'));
  file->WriteShortString("");
  file->Seek(soBeginning, 0);
  std::string text;
  EXPECT_EQ(file->ReadShortString(text), 5);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(file->ReadShortString(text), 255);
  EXPECT_EQ(text, std::string(255, 'q'));
  EXPECT_EQ(file->ReadShortString(text), 0);
  EXPECT_EQ(text, "");
  // Each string takes its length byte plus its characters: 1 + 5, 1 + 255 and 1 + 0, so 263 bytes.
  EXPECT_EQ(file->GetSize(), 6 + 256 + 1);

  // A length byte that promises more than is there.
  const uint8_t length = 10;
  // Appends a length of 10 followed by three characters at offset 263. The strict read raises, and
  // the partial one returns the three that exist; the seek before each puts the position back on
  // the length byte.
  file->Seek(soBeginning, 6 + 256 + 1);
  file->WriteBuffer(&length, 1);
  file->WriteBuffer("abc", 3);
  file->Seek(soBeginning, 6 + 256 + 1);
  EXPECT_EQ(test::RaisedError([&] { file->ReadShortString(text); }).Code, VASKOR_READERR);
  file->Seek(soBeginning, 6 + 256 + 1);
  EXPECT_EQ(file->ReadShortString(text, true), 3);
  EXPECT_EQ(text, "abc");
}

TEST_F(EngineFileTest, SizeKeepsThePositionAndTruncateCuts) {
  for (const bool memory : {false, true}) {
    auto file = Make(memory ? std::string("Memory/z.dat") : dir_ / "z.dat", memory);
    // On an unopened file, size and seek answer 0 rather than raise, unlike Truncate, which raises
    // after the close below.
    EXPECT_EQ(file->GetSize(), 0);
    EXPECT_EQ(file->Seek(soBeginning, 5), 0);  // not open
    file->CreateFile();
    file->WriteBuffer("0123456789", 10);
    file->Seek(soBeginning, 3);
    EXPECT_EQ(file->GetSize(), 10);
    // Asking for the size must leave the position at 3, because Truncate cuts at the current
    // position.
    EXPECT_EQ(file->Seek(soCurrent, 0), 3);
    file->Truncate();
    EXPECT_EQ(file->GetSize(), 3);
    file->FlushFile();
    file->Close();
    EXPECT_EQ(test::RaisedError([&] { file->Truncate(); }).Code, VASKOR_WRITEERR);
  }
}

TEST_F(EngineFileTest, LocksAndRanges) {
  auto file = Make("Memory/l.dat", true);
  EXPECT_FALSE(file->LockRange(true, 0, 10));  // not open
  file->CreateFile();
  auto other = Make("Memory/l.dat", true);
  file->Close();
  file->Open();
  other->Open();
  EXPECT_TRUE(file->LockRange(true, 100, 10));
  EXPECT_FALSE(other->LockRange(true, 105, 1));  // per file object, not per handle
  // The range 100 to 109 was taken through the first handle, yet the second one can release it.
  EXPECT_TRUE(other->LockRange(false, 100, 10));
  {
    TEngineFileLock guard(*file);
    file->Seek(soBeginning, 0);
    file->WriteBuffer("abc", 3);
  }
  file->Lock();
  file->Unlock();
}

TEST_F(EngineFileTest, RenameDeleteAndTemporary) {
  auto file = Make("Memory/a.dat", true);
  file->CreateFile();
  file->Close();
  file->RenameFile("Memory/b.dat");
  EXPECT_EQ(file->FileName(), "Memory/b.dat");
  EXPECT_TRUE(file->Exists());
  // The target name is already in use, so the rename is refused. The error names the file being
  // renamed, and its old name stays in force.
  auto blocker = Make("Memory/c.dat", true);
  blocker->CreateFile();
  const test::TRaisedError error = test::RaisedError([&] { file->RenameFile("Memory/c.dat"); });
  EXPECT_EQ(error.Code, VASKOR_OSEACCES);
  EXPECT_EQ(error.Table, "Memory/b.dat");
  EXPECT_EQ(file->FileName(), "Memory/b.dat");
  file->DeleteFile();
  EXPECT_FALSE(file->Exists());
  EXPECT_EQ(test::RaisedError([&] { file->DeleteFile(); }).Code, VASKOR_OSENOENT);

  const std::string path = dir_ / "temp.dat";
  {
    auto temporary = Make(path);
    temporary->SetTemporary(true);
    temporary->CreateFile();
    EXPECT_TRUE(DiskFileExists(path));
  }  // closed by its destructor
  EXPECT_FALSE(DiskFileExists(path));
}

TEST_F(EngineFileTest, ASecondOpenDoesNotLeakTheFirstHandle) {
  auto file = Make("Memory/o.dat", true);
  file->CreateFile();
  TBaseFile* object = file->File();
  file->Open();
  // One handle in total, numbered 2: the second open took a new handle and gave the first one
  // back. A leak would show as a count of 2.
  EXPECT_EQ(object->HandleCount(), 1);
  EXPECT_EQ(file->Handle(), 2);
}

}  // namespace
}  // namespace vaskor
