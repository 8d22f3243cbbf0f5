// Tests of the shared file object's bookkeeping and of in-memory files: handle ids and positions,
// chunk borders, truncation (which leaves zeros behind it), the 32-bit size limit and the byte-range
// lock list that stands in for the operating system's locks.
#include "engine/storage/files/memoryfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "engine/storage/engine.h"

namespace vaskor {
namespace {

// The fixture gives its tests a fresh engine and an in-memory file with no handles. Data checks
// move a handle with Seek, let Read, Write or Truncate act at that position, and compare the
// bytes, GetSize and Capacity, which grows in chunks of 65536 bytes. The lock tests need no
// fixture: they call the range methods on a file object directly and judge them by the returned
// flags and LockCount. Steps inside one test build on the state left by earlier ones, so their
// order matters.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(length);
  // The step of 7 is odd, so 256 different values come before the sequence repeats and data
  // shifted by a few bytes does not compare equal. The cast wraps: with seed 1, index 37 gives 1 +
  // 259 = 260, stored as 4.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

class MemoryFileTest : public ::testing::Test {
 protected:
  // Moves the handle's position as a side effect. The result holds only the bytes that were read,
  // so a short read fails a comparison by its length.
  std::vector<uint8_t> ReadAt(int32_t handle, int64_t position, int32_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    file_.Seek(handle, soBeginning, position);
    // A negative result would turn into a huge size_t in resize; the max makes it an empty vector
    // instead.
    bytes.resize(static_cast<size_t>(std::max(0, file_.Read(handle, bytes.data(), count))));
    return bytes;
  }
  int32_t WriteAt(int32_t handle, int64_t position, const std::vector<uint8_t>& bytes) {
    file_.Seek(handle, soBeginning, position);
    return file_.Write(handle, bytes.data(), static_cast<int32_t>(bytes.size()));
  }

  TDataEngine engine_;
  // Declared after engine_ because its constructor takes the engine; members are destroyed in
  // reverse order, so the file goes first.
  TMemoryFile file_{engine_, "Memory/t.dat"};
};

TEST_F(MemoryFileTest, HandleIdsAreNeverReused) {
  EXPECT_EQ(file_.CreateFile(), 1);
  EXPECT_EQ(file_.Open(false), 2);
  EXPECT_EQ(file_.HandleCount(), 2);
  file_.Close(1);
  EXPECT_EQ(file_.FindHandle(1), -1);
  // FindHandle gives an index in the list of open handles, not an id: with handle 1 gone, handle 2
  // has moved to index 0.
  EXPECT_EQ(file_.FindHandle(2), 0);
  file_.Close(7);  // unknown: ignored
  file_.Close(2);
  EXPECT_EQ(file_.HandleCount(), 0);
  EXPECT_EQ(file_.FindHandle(2), -1);
  // The counter carries on even after the last handle has closed.
  EXPECT_EQ(file_.Open(false), 3);
}

TEST_F(MemoryFileTest, HandlesKeepTheirOwnPositions) {
  const int32_t first = file_.CreateFile();
  const auto data = Pattern(100);
  ASSERT_EQ(file_.Write(first, data.data(), 100), 100);
  const int32_t second = file_.Open(false);
  EXPECT_EQ(file_.Seek(second, soCurrent, 0), 0);
  std::vector<uint8_t> head(10);
  EXPECT_EQ(file_.Read(second, head.data(), 10), 10);
  EXPECT_EQ(head, std::vector<uint8_t>(data.begin(), data.begin() + 10));
  EXPECT_EQ(file_.Seek(first, soCurrent, 0), 100);
  EXPECT_EQ(file_.Seek(second, soCurrent, 0), 10);
}

TEST_F(MemoryFileTest, WriteAcrossTheChunkBorder) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(10, 40);
  // Bytes 65530 to 65535 fill the first chunk and the other four land in the second, hence a
  // capacity of 2 * 65536.
  EXPECT_EQ(WriteAt(handle, 65530, data), 10);
  EXPECT_EQ(file_.Capacity(), 131072);
  EXPECT_EQ(file_.GetSize(), 65540);
  EXPECT_EQ(ReadAt(handle, 65530, 10), data);
  // The gap before the write reads as zeros.
  EXPECT_EQ(ReadAt(handle, 65520, 10), std::vector<uint8_t>(10, 0));

  const auto large = Pattern(200000, 3);
  // Ends at 201000, so four chunks are needed: the write starts inside an existing chunk,
  // overwrites the earlier data and goes on into two new ones.
  EXPECT_EQ(WriteAt(handle, 1000, large), 200000);
  EXPECT_EQ(ReadAt(handle, 1000, 200000), large);
  EXPECT_EQ(file_.Capacity(), 262144);
}

TEST_F(MemoryFileTest, SeekOrigins) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(100);
  file_.Write(handle, data.data(), 100);
  EXPECT_EQ(file_.Seek(handle, soEnd, -5), 95);
  EXPECT_EQ(file_.Seek(handle, soCurrent, 3), 98);
  EXPECT_EQ(file_.Seek(handle, soBeginning, 7), 7);
  EXPECT_EQ(file_.Seek(handle, 9, 50), 7);  // an unknown origin keeps the position
  EXPECT_EQ(file_.Seek(handle, soBeginning, INT64_MAX), INT64_MAX);
  // Adding 1 to INT64_MAX would be signed overflow, which is undefined in C++, so the position has
  // to stay where it is.
  EXPECT_EQ(file_.Seek(handle, soCurrent, 1), INT64_MAX);  // no overflow
  EXPECT_EQ(file_.Seek(99, soBeginning, 5), 0);            // unknown handle
}

TEST_F(MemoryFileTest, ReadsStopAtTheEnd) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(100);
  file_.Write(handle, data.data(), 100);
  std::vector<uint8_t> buffer(10);
  file_.Seek(handle, soBeginning, 95);
  EXPECT_EQ(file_.Read(handle, buffer.data(), 10), 5);
  // The position moves by the 5 bytes read, not by the 10 asked for.
  EXPECT_EQ(file_.Seek(handle, soCurrent, 0), 100);
  EXPECT_EQ(file_.Read(handle, buffer.data(), 10), 0);
  file_.Seek(handle, soBeginning, 200);
  EXPECT_EQ(file_.Read(handle, buffer.data(), 10), 0);
  file_.Seek(handle, soBeginning, -1);
  EXPECT_EQ(file_.Read(handle, buffer.data(), 10), 0);
  EXPECT_EQ(file_.Read(99, buffer.data(), 10), 0);
}

TEST_F(MemoryFileTest, ZeroCountWriteWritesNothing) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(100);
  file_.Write(handle, data.data(), 100);
  // Position 95 lies inside the data, so a zero-count write that cut the file there would show as
  // a size of 95.
  file_.Seek(handle, soEnd, -5);
  EXPECT_EQ(file_.Write(handle, data.data(), 0), 0);
  EXPECT_EQ(file_.GetSize(), 100);
}

TEST_F(MemoryFileTest, TruncationCutsAtThePositionAndLeavesZerosBehind) {
  const int32_t handle = file_.CreateFile();
  const std::vector<uint8_t> filled(100, 0xAB);
  file_.Write(handle, filled.data(), 100);
  EXPECT_EQ(file_.Seek(handle, soEnd, -5), 95);
  EXPECT_EQ(file_.Truncate(handle), 0);
  EXPECT_EQ(file_.GetSize(), 95);
  // The 95 bytes left still need their chunk, so the memory of bytes 95 to 99 stays allocated and
  // has to be cleared.
  EXPECT_EQ(file_.Capacity(), 65536);
  // A later write beyond the end leaves zeros in the gap, not the bytes cut off.
  EXPECT_EQ(WriteAt(handle, 200, {1}), 1);
  EXPECT_EQ(ReadAt(handle, 95, 105), std::vector<uint8_t>(105, 0));

  // Across chunks: the chunks past the new end go, the rest of the last one is cleared.
  const std::vector<uint8_t> large(300000, 0xCD);
  WriteAt(handle, 0, large);
  file_.Seek(handle, soBeginning, 70000);
  EXPECT_EQ(file_.Truncate(handle), 0);
  // 300000 bytes took five chunks; 70000 bytes need two.
  EXPECT_EQ(file_.Capacity(), 131072);
  WriteAt(handle, 250000, {2});
  // Covers 70000 to 249999, up to the byte just written: the cleared rest of the second chunk and
  // the chunks added again after it.
  const auto gap = ReadAt(handle, 70000, 180000);
  EXPECT_EQ(std::count(gap.begin(), gap.end(), 0), 180000);

  // Truncating beyond the end grows the file with zeros; to 0 frees everything.
  file_.Seek(handle, soBeginning, 400000);
  // Truncate sets the size to the position in either direction, so here it lengthens the file from
  // 250001 bytes.
  EXPECT_EQ(file_.Truncate(handle), 0);
  EXPECT_EQ(file_.GetSize(), 400000);
  EXPECT_EQ(ReadAt(handle, 250001, 10), std::vector<uint8_t>(10, 0));
  file_.Seek(handle, soBeginning, 0);
  EXPECT_EQ(file_.Truncate(handle), 0);
  EXPECT_EQ(file_.GetSize(), 0);
  EXPECT_EQ(file_.Capacity(), 0);
  EXPECT_LT(file_.Truncate(99), 0);
}

// Chunks come unfilled: whatever their memory held before, a gap the file grows over reads as zeros.
TEST_F(MemoryFileTest, GapsInNewChunksReadAsZeros) {
  const int32_t handle = file_.CreateFile();
  // Offset 140000 lies in the third chunk, so the gap spans two whole chunks and the start of
  // another.
  EXPECT_EQ(WriteAt(handle, 140000, {9}), 1);
  const auto written = ReadAt(handle, 0, 140001);
  EXPECT_EQ(std::count(written.begin(), written.end() - 1, 0), 140000);
  EXPECT_EQ(written.back(), 9);
  file_.Seek(handle, soBeginning, 300000);
  EXPECT_EQ(file_.Truncate(handle), 0);
  // Starts right behind the 9 and runs to the new end, 140001 + 159999 = 300000, to check growth
  // by Truncate as well as by Write.
  const auto grown = ReadAt(handle, 140001, 159999);
  EXPECT_EQ(std::count(grown.begin(), grown.end(), 0), 159999);
}

TEST_F(MemoryFileTest, TransfersPastTheSizeLimitFailWithoutWriting) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(10);
  // Four bytes would still fit below the limit, but the write is refused whole rather than cut
  // short.
  file_.Seek(handle, soBeginning, TMemoryFile::kMaxSize - 4);
  EXPECT_EQ(file_.Write(handle, data.data(), 10), -1);
  // The low 32 bits of this position are all zero: cut to 32 bits it would become 0 and the write
  // would wrongly succeed.
  file_.Seek(handle, soBeginning, int64_t{1} << 40);
  EXPECT_EQ(file_.Write(handle, data.data(), 10), -1);
  EXPECT_LT(file_.Truncate(handle), 0);
  file_.Seek(handle, soBeginning, -3);
  EXPECT_EQ(file_.Write(handle, data.data(), 10), -1);
  EXPECT_EQ(file_.Write(handle, data.data(), -1), -1);
  EXPECT_EQ(file_.GetSize(), 0);
  EXPECT_EQ(file_.Capacity(), 0);
  EXPECT_EQ(file_.Write(99, data.data(), 10), 0);  // unknown handle
}

TEST_F(MemoryFileTest, CreateFileEmptiesTheFile) {
  const int32_t handle = file_.CreateFile();
  const auto data = Pattern(70000);
  // 70000 bytes take two chunks, so emptying the file has to free more than the first.
  file_.Write(handle, data.data(), 70000);
  file_.Close(handle);
  const int32_t again = file_.CreateFile();
  EXPECT_EQ(again, 2);
  EXPECT_EQ(file_.GetSize(), 0);
  EXPECT_EQ(file_.Capacity(), 0);
}

// The lock list of the base: sorted by start, never overlapping, whoever asks.
TEST(BaseFileLocks, RangesNeverOverlap) {
  TDataEngine engine;
  TBaseFile file(engine, "x");
  struct Step {
    bool Lock;
    int64_t Offset;
    int64_t Length;
    bool Expected;
  };
  // The rows run in order on one file, and each result depends on the ranges still held from the
  // rows above.
  const Step steps[] = {
      {true, 100, 10, true},                                        // [100, 109]
      {true, 110, 10, true},                                        // [110, 119] touches but does not overlap
      {true, 105, 10, false},                                       // overlaps both
      {true, 100, 1, false},                                        // same start
      {true, 95, 5, true},                                          // [95, 99]
      {true, 90, 6, false},                                         // reaches 95
      {true, 120, 1, true},       {true, 0, 1000, false},           // covers everything
      {true, 50, 0, false},                                         // empty range
      {true, -5, 2, false},       {true, INT64_MAX - 1, 5, false},  // end would overflow
      {true, INT64_MAX, 1, true}, {false, 100, 999, true},          // the length is not compared
      {false, 101, 1, false},                                       // not a start
      {true, 105, 5, true},                                         // free again
  };
  for (const Step& step : steps) {
    const bool result =
        step.Lock ? file.LockRange(step.Offset, step.Length) : file.UnlockRange(step.Offset, step.Length);
    EXPECT_EQ(result, step.Expected) << (step.Lock ? "lock " : "unlock ") << step.Offset << ","
                                     << step.Length;
  }
  // Left are [95, 99], [105, 109], [110, 119], [120] and the single byte at INT64_MAX.
  EXPECT_EQ(file.LockCount(), 5);
}

TEST(BaseFileLocks, RangeOverTakesInOnlyApprovedRangesAndGivesBackParts) {
  TDataEngine engine;
  TBaseFile file(engine, "x");
  ASSERT_TRUE(file.LockRange(102, 1));
  ASSERT_TRUE(file.LockRange(106, 2));
  ASSERT_TRUE(file.LockRange(120, 1));
  // Approves a held range by its start, refusing only [106, 107].
  const auto notMine = [](int64_t offset, int64_t) { return offset != 106; };
  const auto all = [](int64_t, int64_t) { return true; };
  EXPECT_FALSE(file.LockRangeOver(100, 10, notMine)) << "a range it may not take in";
  EXPECT_FALSE(file.LockRangeOver(107, 5, all)) << "a held range only partly inside";
  EXPECT_FALSE(file.LockRangeOver(100, 7, all)) << "reaching into a held range";
  EXPECT_EQ(file.LockCount(), 3) << "refusals change nothing";
  // [100, 109] replaces the two ranges inside it, so with 120 two are left.
  ASSERT_TRUE(file.LockRangeOver(100, 10, all));
  EXPECT_EQ(file.LockCount(), 2);
  EXPECT_FALSE(file.LockRange(109, 1));

  ASSERT_TRUE(file.UnlockRangePart(103, 2));  // [100, 102] and [105, 109] stay
  EXPECT_EQ(file.LockCount(), 3);
  EXPECT_TRUE(file.LockRange(103, 2));
  // Both bytes are held, but 102 ends one range and 103 begins another.
  EXPECT_FALSE(file.UnlockRangePart(102, 2)) << "not inside one held range";
  ASSERT_TRUE(file.UnlockRangePart(105, 5));
  ASSERT_TRUE(file.UnlockRangePart(100, 2));
  EXPECT_TRUE(file.UnlockRange(102, 1));
  EXPECT_FALSE(file.UnlockRangePart(50, 1));
  EXPECT_EQ(file.LockCount(), 2);  // 103 and 120

  EXPECT_FALSE(file.SplitRange(103)) << "at a range's start";
  EXPECT_FALSE(file.SplitRange(105)) << "past its end";
  // Turns [103, 104] into two ranges without freeing a byte: 104 still cannot be locked, but can
  // now be given back alone.
  ASSERT_TRUE(file.SplitRange(104));
  EXPECT_EQ(file.LockCount(), 3);
  EXPECT_FALSE(file.LockRange(104, 1));
  EXPECT_TRUE(file.UnlockRange(104, 1));
  EXPECT_TRUE(file.LockRange(104, 1));
  EXPECT_FALSE(file.LockRange(103, 1));
}

TEST(BaseFileLocks, RangesFillingAStretchGoBackTogetherOrNotAtAll) {
  TDataEngine engine;
  TBaseFile file(engine, "x");
  // [100] [101] [102, 104] [105], nothing at 106, then [107] and [108, 109].
  const std::pair<int64_t, int64_t> held[] = {{100, 1}, {101, 1}, {102, 3}, {105, 1}, {107, 1}, {108, 2}};
  for (const auto& [offset, length] : held) ASSERT_TRUE(file.LockRange(offset, length));
  // In order: byte 106 is free, the end falls inside [102, 104], byte 99 is free, the start falls
  // inside [102, 104], the stretch is empty, the start is negative.
  const std::pair<int64_t, int64_t> refused[] = {{100, 8}, {101, 3}, {99, 3}, {103, 3}, {100, 0}, {-1, 2}};
  for (const auto& [offset, length] : refused) {
    EXPECT_FALSE(file.UnlockRanges(offset, length)) << offset << "," << length;
  }
  EXPECT_EQ(file.LockCount(), 6) << "refusals change nothing";
  ASSERT_TRUE(file.UnlockRanges(100, 6));
  EXPECT_EQ(file.LockCount(), 2);
  // The seven bytes 100 to 106 include 106, which was never held, and stop just short of the range
  // at 107.
  EXPECT_TRUE(file.LockRange(100, 7)) << "every byte of the stretch went back";
  ASSERT_TRUE(file.UnlockRanges(108, 2));
  EXPECT_FALSE(file.LockRange(107, 1));
}

TEST(BaseFileLocks, ManyRangesTakenFromTheTopDownStayApartAndExact) {
  // As a transaction's record bytes come: each below the ones before.
  TDataEngine engine;
  TBaseFile file(engine, "x");
  constexpr int64_t kTop = 1'000'000;
  // Takes every second byte from 999998 down to 960000, so each new range belongs at the front of
  // the sorted list and a free byte separates neighbours.
  for (int64_t n = 1; n <= 20000; ++n) ASSERT_TRUE(file.LockRange(kTop - 2 * n, 1)) << n;
  EXPECT_EQ(file.LockCount(), 20000);
  EXPECT_FALSE(file.LockRange(kTop - 2 * 777, 1));
  // Byte 998447 is free between the held 998446 and 998448.
  EXPECT_TRUE(file.LockRange(kTop - 2 * 777 + 1, 1));
  EXPECT_TRUE(file.UnlockRange(kTop - 2 * 777 + 1, 1));
  // Counting n down gives back the lowest start first, the reverse of the order of taking.
  for (int64_t n = 20000; n >= 1; --n) ASSERT_TRUE(file.UnlockRange(kTop - 2 * n, 1)) << n;
  EXPECT_EQ(file.LockCount(), 0);
}

TEST(BaseFileLocks, OneThreadWinsARange) {
  TDataEngine engine;
  TMemoryFile file(engine, "Memory/locks.dat");
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int64_t start = 0; start < 2000; start += 10) {
        // The three possible ranges of a slot, such as [0, 7], [1, 8] and [2, 9], all share bytes
        // 2 to 7. Nobody unlocks, so exactly one thread wins each of the 2000 / 10 = 200 slots.
        if (file.LockRange(start + i % 3, 8)) ++winners;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Ranges of 8 starting within 0..2 of a multiple of 10 can only overlap their own slot's.
  EXPECT_EQ(winners.load(), 200);
  EXPECT_EQ(file.LockCount(), 200);
}

}  // namespace
}  // namespace vaskor
