// Tests of temporary files that start in memory: off the disk until they pass their bound, every byte
// on disk after it, an empty reservation of the name taken over and kept for the next, a file of the
// name made by someone else meanwhile never overwritten, and a file with contents replaced as before.
#include "engine/storage/files/spillfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/files/physicalfile.h"
#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// More than any bound a temporary file keeps in memory at the engine's default cache sizes.
constexpr int32_t kPastBound = (1 << 20) + 70000;

// Each byte is seed + i * 13 + i / 251, cut to eight bits. Without the last term the pattern would
// repeat after 256 bytes and hide data shifted by that much. With seed 1, byte 0 is 1 and byte 256
// is 2.
std::vector<uint8_t> SpillPattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
  return bytes;
}

class SpillFileTest : public ::testing::Test {
 protected:
  // Asks for a temporary file, third argument, that may start in memory, last argument. The file
  // comes back held exclusively, with its handle or a negative code as the result.
  int32_t CreateTemporary(const std::string& path, TBaseFile*& file) {
    return engine_.CreateFile(path, false, true, false, file, true);
  }
  // Seeks first because a handle keeps its position between calls. The result is the count
  // written, or -1 when the write fails.
  static int32_t WriteAt(TBaseFile& file, int32_t handle, int64_t position,
                         const std::vector<uint8_t>& bytes) {
    file.Seek(handle, soBeginning, position);
    return file.Write(handle, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // A short read shrinks the result to what was there. A negative result becomes an empty vector,
  // because resizing to a negative number turned into size_t would ask for a huge one.
  static std::vector<uint8_t> ReadAt(TBaseFile& file, int32_t handle, int64_t position, int32_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    file.Seek(handle, soBeginning, position);
    bytes.resize(static_cast<size_t>(std::max(0, file.Read(handle, bytes.data(), count))));
    return bytes;
  }
  bool Registered(const std::string& path) {
    int32_t index = 0;
    return engine_.FindFile(path, false, index);
  }

  test::TempDir dir_;
  TDataEngine engine_;
};

TEST_F(SpillFileTest, StaysInMemoryUntilItPassesItsBoundThenHoldsEveryByteOnDisk) {
  const std::string path = dir_ / "t.idx";
  TBaseFile* file = nullptr;
  const int32_t handle = CreateTemporary(path, file);
  ASSERT_GT(handle, 0);
  // Stays valid through the whole test: the same object moves its bytes from memory to disk, so
  // neither the pointer nor the handle changes.
  auto* spill = dynamic_cast<TSpillFile*>(file);
  ASSERT_NE(spill, nullptr);
  const auto head = SpillPattern(5000, 1);
  ASSERT_EQ(WriteAt(*file, handle, 0, head), 5000);
  // The engine reports the file although the disk has none, so callers cannot tell from FileExists
  // where the bytes are.
  EXPECT_TRUE(engine_.FileExists(path, false));
  EXPECT_FALSE(DiskFileExists(path)) << "a small temporary file costs the disk nothing";
  EXPECT_FALSE(spill->Spilled());

  // A write that reaches past the bound, with a gap before it that must read as zeros.
  const auto tail = SpillPattern(kPastBound, 7);
  // Bytes 5000 to 8999 are never written. The file must end up 9000 + 1118576 = 1127576 bytes
  // long, with the early bytes carried over and the gap filled with zeros.
  ASSERT_EQ(WriteAt(*file, handle, 9000, tail), kPastBound);
  EXPECT_TRUE(spill->Spilled());
  EXPECT_TRUE(DiskFileExists(path));
  EXPECT_EQ(file->GetSize(), 9000 + kPastBound);
  EXPECT_EQ(ReadAt(*file, handle, 0, 5000), head);
  EXPECT_EQ(ReadAt(*file, handle, 5000, 4000), std::vector<uint8_t>(4000, 0));
  EXPECT_EQ(ReadAt(*file, handle, 9000, kPastBound), tail);
  EXPECT_EQ(ReadAt(*file, handle, 9000 + kPastBound - 10, 100).size(), 10u) << "a read stops at the end";

  // Cut and written again on disk.
  file->Seek(handle, soBeginning, 6000);
  // Truncate takes no length: it cuts at the handle's position. 6000 lies inside the zero gap, so
  // the whole tail goes.
  EXPECT_EQ(file->Truncate(handle), 0);
  EXPECT_EQ(file->GetSize(), 6000);
  ASSERT_EQ(WriteAt(*file, handle, 6000, head), 5000);
  EXPECT_EQ(ReadAt(*file, handle, 6000, 5000), head);

  EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
  EXPECT_FALSE(DiskFileExists(path)) << "a temporary file goes with its last handle";
  EXPECT_FALSE(Registered(path));
}

TEST_F(SpillFileTest, TakesOverAnEmptyReservationAndKeepsItUnusedForTheNextFileOfItsName) {
  struct Case {
    const char* Name;
    bool Spill;
  };
  for (const Case c : {Case{"kept.dat", false}, Case{"spilled.dat", true}}) {
    const std::string path = dir_ / c.Name;
    // Read anew in each pass, since the first case leaves its reservation held: the count is 0
    // before kept.dat and 1 before spilled.dat.
    const size_t kept = engine_.KeptReservationCount();
    // Puts an empty file of that name on disk, which the temporary file then takes over instead of
    // treating it as someone's data.
    ASSERT_EQ(engine_.ReserveFile(path, false), 1);
    TBaseFile* file = nullptr;
    const int32_t handle = CreateTemporary(path, file);
    ASSERT_GT(handle, 0) << c.Name;
    ASSERT_NE(dynamic_cast<TSpillFile*>(file), nullptr) << c.Name;
    const auto bytes = SpillPattern(c.Spill ? kPastBound : 300, 3);
    ASSERT_EQ(WriteAt(*file, handle, 0, bytes), static_cast<int32_t>(bytes.size())) << c.Name;
    EXPECT_TRUE(DiskFileExists(path)) << c.Name << ": the reservation stays while the file lives";
    EXPECT_EQ(ReadAt(*file, handle, 0, static_cast<int32_t>(bytes.size())), bytes) << c.Name;
    EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
    // A spilled file held data there and goes; an unused reservation stays empty, held for the next.
    EXPECT_EQ(DiskFileExists(path), !c.Spill) << c.Name;
    EXPECT_EQ(engine_.KeptReservationCount(), kept + (c.Spill ? 0 : 1)) << c.Name;
    if (c.Spill) continue;
    EXPECT_EQ(test::ReadWholeFile(path), "") << "nothing of the file reaches the reservation";
    EXPECT_EQ(engine_.ReserveFile(path, false), 1) << "a kept name is this process's to hand out";
    // Reserving the name again takes it out of the kept ones, so the count falls back to its value
    // at the start of the pass.
    EXPECT_EQ(engine_.KeptReservationCount(), kept);
    const int32_t again = CreateTemporary(path, file);
    ASSERT_GT(again, 0);
    ASSERT_EQ(WriteAt(*file, again, 0, bytes), 300);
    EXPECT_EQ(engine_.CloseFile(file, false, again), 0);
    EXPECT_TRUE(DiskFileExists(path));
  }
  engine_.Stop();
  EXPECT_FALSE(DiskFileExists(dir_ / "kept.dat")) << "kept reservations go with the engine";
}

// A kept reservation that went from the disk, by this engine or behind its back, is never taken for
// one still there: the name is reserved anew, or the spill makes the file exclusively.
TEST_F(SpillFileTest, AKeptReservationThatWentIsMadeAnew) {
  // Leaves one unused reservation held by the engine. A failed ASSERT returns from this lambda
  // alone, so the test is marked as failed but runs on.
  const auto keep = [&](const std::string& path) {
    ASSERT_EQ(engine_.ReserveFile(path, false), 1);
    TBaseFile* file = nullptr;
    const int32_t handle = CreateTemporary(path, file);
    ASSERT_GT(handle, 0);
    ASSERT_EQ(engine_.CloseFile(file, false, handle), 0);
    ASSERT_TRUE(DiskFileExists(path));
  };
  const std::string deleted = dir_ / "deleted.dat";
  keep(deleted);
  // Deleting through the engine has to drop the held reservation as well, or the next ReserveFile
  // would count on a file that is no longer there.
  EXPECT_EQ(engine_.DeleteFile(deleted, false), 0);
  EXPECT_FALSE(DiskFileExists(deleted));
  EXPECT_EQ(engine_.KeptReservationCount(), 0u);
  EXPECT_EQ(engine_.ReserveFile(deleted, false), 1);
  EXPECT_TRUE(DiskFileExists(deleted)) << "reserved on disk again";

  const std::string gone = dir_ / "gone.dat";
  keep(gone);
  // Removed without telling the engine, which still counts the name as held. ReserveFile must
  // still succeed, and the later spill must end with a file that holds the data.
  ASSERT_TRUE(DeleteFileByName(gone));
  EXPECT_EQ(engine_.ReserveFile(gone, false), 1);
  TBaseFile* file = nullptr;
  const int32_t handle = CreateTemporary(gone, file);
  ASSERT_GT(handle, 0);
  const auto bytes = SpillPattern(kPastBound, 4);
  ASSERT_EQ(WriteAt(*file, handle, 0, bytes), kPastBound) << "the spill makes the file it lost";
  EXPECT_EQ(ReadAt(*file, handle, 0, kPastBound), bytes);
  EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
  EXPECT_FALSE(DiskFileExists(gone));
}

TEST_F(SpillFileTest, NeverOverwritesAFileOfItsNameMadeMeanwhile) {
  const std::string path = dir_ / "taken.dat";
  TBaseFile* file = nullptr;
  const int32_t handle = CreateTemporary(path, file);
  ASSERT_GT(handle, 0);
  const auto head = SpillPattern(1000, 5);
  ASSERT_EQ(WriteAt(*file, handle, 0, head), 1000);
  ASSERT_TRUE(test::WriteWholeFile(path, "someone else's"));
  // This write would pass the bound and so has to spill, but the name is now taken on disk. It
  // fails as a whole: size and contents stay at the first 1000 bytes.
  EXPECT_EQ(WriteAt(*file, handle, 1000, SpillPattern(kPastBound, 9)), -1);
  EXPECT_EQ(test::ReadWholeFile(path), "someone else's");
  EXPECT_EQ(ReadAt(*file, handle, 0, 1000), head) << "what it held stays readable";
  EXPECT_EQ(file->GetSize(), 1000);
  EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
  // Closing a temporary file deletes what it made on disk. This one never got that far, so the
  // file under its name is left alone.
  EXPECT_EQ(test::ReadWholeFile(path), "someone else's") << "nor is it deleted";
}

TEST_F(SpillFileTest, IsFoundUnderItsNameInAnyCaseAsAFileOnDiskWouldBe) {
  TBaseFile* file = nullptr;
  const int32_t handle = CreateTemporary(dir_ / "case.idx", file);
  ASSERT_GT(handle, 0);
  EXPECT_TRUE(engine_.FileExists(dir_ / "CASE.IDX", false));
  TBaseFile* other = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  EXPECT_EQ(
      engine_.OpenFile(dir_ / "Case.Idx", false, false, false, false, readOnly, readOnlyAttribute, other),
      -VASKOR_OSEACCES)
      << "held exclusively";
  // Creating does not replace a file that is in use, even one that lives in memory under another
  // spelling of the name.
  EXPECT_EQ(CreateTemporary(dir_ / "CASE.idx", other), -VASKOR_OSEACCES) << "in use";
  EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
  EXPECT_FALSE(engine_.FileExists(dir_ / "CASE.IDX", false));
}

TEST_F(SpillFileTest, OnlyMemoryFirstTemporaryFilesOverNothingButAReservationStartInMemory) {
  struct Case {
    const char* Name;
    bool Temporary;
    bool MemoryFirst;
    const char* OnDisk;  // null: no file of the name
    bool InMemory;
  };
  // Starting in memory needs three things: temporary, memory first, and no data on disk under the
  // name. The last three rows each break one of them.
  const Case cases[] = {
      {"a.dat", true, true, nullptr, true},   {"b.dat", true, true, "", true},
      {"c.dat", true, true, "data", false},   {"d.dat", true, false, nullptr, false},
      {"e.dat", false, true, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ / c.Name;
    if (c.OnDisk != nullptr) {
      ASSERT_TRUE(test::WriteWholeFile(path, c.OnDisk));
    }
    TBaseFile* file = nullptr;
    const int32_t handle = engine_.CreateFile(path, false, c.Temporary, false, file, c.MemoryFirst);
    ASSERT_GT(handle, 0) << c.Name;
    EXPECT_EQ(dynamic_cast<TSpillFile*>(file) != nullptr, c.InMemory) << c.Name;
    // The two classes exclude each other, so both casts are checked to make sure that the file is
    // backed by exactly one.
    EXPECT_EQ(dynamic_cast<TPhysicalFile*>(file) != nullptr, !c.InMemory) << c.Name;
    if (!c.InMemory) {
      // Row c had "data" on disk; the create has emptied it at once instead of waiting for the
      // first write.
      EXPECT_EQ(test::ReadWholeFile(path), "") << c.Name << ": replaced on disk";
    }
    EXPECT_EQ(engine_.CloseFile(file, false, handle), 0);
    // An empty file taken over is held as a reservation until the engine stops.
    const bool adopted = c.InMemory && c.OnDisk != nullptr;
    // Two files remain: b.dat as a held reservation and e.dat because it is not temporary. The
    // others leave no file behind.
    EXPECT_EQ(DiskFileExists(path), !c.Temporary || adopted) << c.Name;
  }
}

}  // namespace
}  // namespace vaskor
