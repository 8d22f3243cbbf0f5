// Byte-range locks within one process: Windows rules on one handle and between two handles.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/os.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Checks which byte ranges of one file may be held at once, and how they are released, using two
// handles opened on the same path. The fixture writes a ten-byte file and opens first_ and second_
// on it, so a test can take ranges through one handle and probe them with a lock attempt through
// the other. A probe that succeeds holds its range from then on, so the order of steps within a
// test matters. The later tests cover taking ranges in, splitting and joint release, then limits,
// closing and threads.
class OsLocksTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "locks.dat";
    ASSERT_TRUE(test::WriteWholeFile(path_, "0123456789"));
    // Both opens pass the same flags and must succeed side by side. InvalidRangesAreRefused relies
    // on these two being open when it expects a third open with other flags to be refused.
    first_ = OpenExistingFile(path_, false, false, false, false);
    second_ = OpenExistingFile(path_, false, false, false, false);
    ASSERT_GE(first_, 0);
    ASSERT_GE(second_, 0);
  }
  // GoogleTest runs this even after a fatal failure in SetUp, so either handle may still be
  // invalid here. Fixture members are destroyed later, so the handles are closed before dir_ goes
  // away.
  void TearDown() override {
    if (first_ >= 0) CloseFileHandle(first_);
    if (second_ >= 0) CloseFileHandle(second_);
  }
  // Call it straight after the refused lock: it reads the last OS error, which a later call may
  // replace.
  void ExpectLockViolation() {
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(LastOSErrorToEngineError(), 11047);
  }

  test::TempDir dir_;
  std::string path_;
  TOSHandle first_ = kInvalidHandle;
  TOSHandle second_ = kInvalidHandle;
};

TEST_F(OsLocksTest, OverlappingLocksFailOnTheSameHandle) {
  ASSERT_TRUE(LockFileRegion(first_, 100, 10));  // [100, 110)
  // Beside the exact repeat, {95, 6} touches only the first held byte, 100, and {109, 5} only the
  // last, 109. {0, 1000} encloses the range, and the other two lie inside it.
  const int64_t overlapping[][2] = {{100, 10}, {105, 1}, {95, 6}, {109, 5}, {0, 1000}, {104, 2}};
  for (const auto& range : overlapping) {
    EXPECT_FALSE(LockFileRegion(first_, range[0], range[1])) << range[0] << "+" << range[1];
    ExpectLockViolation();
  }
  EXPECT_TRUE(LockFileRegion(first_, 110, 5));  // adjacent ranges do not overlap
  EXPECT_TRUE(LockFileRegion(first_, 90, 10));
  // The refused attempts did not disturb the held range: it is released exactly once.
  EXPECT_TRUE(UnlockFileRegion(first_, 100, 10));
  EXPECT_FALSE(UnlockFileRegion(first_, 100, 10));
}

TEST_F(OsLocksTest, TwoHandlesConflictLikeTwoProcesses) {
  ASSERT_TRUE(LockFileRegion(first_, 100, 10));
  EXPECT_FALSE(LockFileRegion(second_, 105, 1));
  ExpectLockViolation();
  EXPECT_TRUE(LockFileRegion(second_, 110, 1));
  EXPECT_FALSE(UnlockFileRegion(second_, 100, 10));  // only the holder releases a range
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED));
  ASSERT_TRUE(UnlockFileRegion(first_, 100, 10));
  // The byte refused above is free once first_ lets go. The range second_ took at 110 does not
  // overlap it.
  EXPECT_TRUE(LockFileRegion(second_, 105, 1));
}

TEST_F(OsLocksTest, RangeOverOwnLocksTakesThemInAndReleasesInParts) {
  ASSERT_TRUE(LockFileRegion(first_, 102, 1));
  ASSERT_TRUE(LockFileRegion(first_, 105, 2));
  ASSERT_TRUE(LockFileRegion(first_, 120, 1));  // outside: stays its own range
  // The predicate decides whether a held range may be taken in. No range starts at 108 here, so it
  // agrees to both inner ones.
  const auto onlyOwn = [](int64_t offset, int64_t) { return offset != 108; };
  int32_t delta = 0;
  // [102, 103) and [105, 107) are replaced by the single range [100, 110). delta is the change in
  // the number of held ranges: one new minus two old gives -1.
  ASSERT_TRUE(LockFileRegionOver(first_, 100, 10, onlyOwn, delta));
  EXPECT_EQ(delta, -1) << "two ranges became one";
  EXPECT_FALSE(LockFileRegion(second_, 109, 1)) << "the gaps are covered too";
  EXPECT_FALSE(UnlockFileRegion(first_, 102, 1)) << "a taken-in range is no longer held alone";

  // Parts come out of the middle and off the ends; the rest stays held.
  ASSERT_TRUE(UnlockFileRegionPart(first_, 103, 2, delta));
  // Cutting [103, 105) out of [100, 110) leaves [100, 103) and [105, 110), so one range became
  // two.
  EXPECT_EQ(delta, 1);
  EXPECT_TRUE(LockFileRegion(second_, 103, 2));
  EXPECT_FALSE(LockFileRegion(second_, 102, 1));
  EXPECT_FALSE(LockFileRegion(second_, 105, 1));
  // [100, 103) shrinks to [102, 103): still one range, so the count does not change.
  ASSERT_TRUE(UnlockFileRegionPart(first_, 100, 2, delta));
  EXPECT_EQ(delta, 0) << "one end cut off";
  EXPECT_TRUE(UnlockFileRegion(first_, 102, 1)) << "the rest is an exact range";
  // first_ now holds [105, 110) and [120, 121). The request [104, 106) starts one byte before the
  // first of these, so no single range contains it.
  EXPECT_FALSE(UnlockFileRegionPart(first_, 104, 2, delta)) << "not inside one held range";
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED));
  EXPECT_FALSE(UnlockFileRegionPart(second_, 105, 1, delta)) << "only the holder";
  // This part is the whole of [105, 110). Nothing remains of it, and the count drops by one.
  ASSERT_TRUE(UnlockFileRegionPart(first_, 105, 5, delta));
  EXPECT_EQ(delta, -1);
  EXPECT_TRUE(LockFileRegion(second_, 105, 5));
  EXPECT_TRUE(UnlockFileRegion(first_, 120, 1));
}

TEST_F(OsLocksTest, ASplitRangeIsTwoHeldRangesThatStayLocked) {
  ASSERT_TRUE(LockFileRegion(first_, 100, 10));
  // With [100, 110) held, a split at 100 would leave an empty left part, and 110 is already past
  // the last byte. 99 and 200 lie outside altogether.
  const int64_t refused[] = {100, 110, 99, 200};  // not inside after the start of a held range
  for (const int64_t offset : refused) {
    EXPECT_FALSE(SplitFileRegion(first_, offset)) << offset;
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED));
  }
  EXPECT_FALSE(SplitFileRegion(second_, 105)) << "only the holder";
  ASSERT_TRUE(SplitFileRegion(first_, 109));
  // The second split works on a product of the first: 109 left [100, 109), and 103 divides that
  // into [100, 103) and [103, 109).
  ASSERT_TRUE(SplitFileRegion(first_, 103));
  // [100, 103), [103, 109) and [109, 110): every byte still kept from the other handle.
  for (const int64_t offset : {100, 102, 103, 108, 109})
    EXPECT_FALSE(LockFileRegion(second_, offset, 1)) << offset;
  EXPECT_FALSE(UnlockFileRegion(first_, 100, 10)) << "no longer one range";
  ASSERT_TRUE(UnlockFileRegion(first_, 109, 1));
  EXPECT_TRUE(LockFileRegion(second_, 109, 1));
  EXPECT_FALSE(LockFileRegion(second_, 108, 1));
  ASSERT_TRUE(UnlockFileRegion(first_, 103, 6));
  EXPECT_TRUE(LockFileRegion(second_, 103, 6));
  EXPECT_FALSE(LockFileRegion(second_, 102, 1));
  ASSERT_TRUE(UnlockFileRegion(first_, 100, 3));
  EXPECT_TRUE(LockFileRegion(second_, 100, 3));
}

// A stretch filled by held ranges goes back with one request, or, when anything but held ranges of
// this handle fills it, not at all.
TEST_F(OsLocksTest, HeldRangesFillingAStretchAreReleasedTogetherOrNotAtAll) {
  // [100, 101) [101, 102) [102, 105) [105, 106), nothing at 106, then [107, 108) and [108, 110).
  const std::pair<int64_t, int64_t> held[] = {{100, 1}, {101, 1}, {102, 3}, {105, 1}, {107, 1}, {108, 2}};
  // Each range is taken by its own call, and touching neighbours stay separate ranges. The count
  // of released ranges checked below depends on that.
  for (const auto& [offset, length] : held) ASSERT_TRUE(LockFileRegion(first_, offset, length));
  struct TRefused {
    int64_t Offset;
    int64_t Length;
    const char* Why;
  };
  const TRefused refused[] = {
      {100, 8, "a gap at 106"},
      {101, 3, "a held range reaches past the end"},
      {99, 3, "no held range starts there"},
      {103, 3, "it starts inside a held range"},
      {100, 0, "an empty stretch"},
      {-1, 2, "a negative offset"},
  };
  // The nonzero start shows that a refused call writes 0 itself instead of leaving the variable
  // alone.
  int32_t released = 7;
  for (const TRefused& refusal : refused) {
    EXPECT_FALSE(UnlockFileRegions(first_, refusal.Offset, refusal.Length, released)) << refusal.Why;
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED)) << refusal.Why;
    EXPECT_EQ(released, 0) << refusal.Why;
  }
  EXPECT_FALSE(UnlockFileRegions(second_, 100, 6, released)) << "only the holder";
  // Several refused stretches began with ranges that did match, such as [100, 106) ahead of the
  // gap at 106. Probing byte by byte shows that none of those was released on the way to the
  // refusal.
  for (int64_t byte = 100; byte < 110; ++byte) {
    if (byte != 106) {
      EXPECT_FALSE(LockFileRegion(second_, byte, 1)) << "still held: " << byte;
    }
  }
  // The lengths 1 + 1 + 3 + 1 fill [100, 106) exactly, so four ranges go back.
  ASSERT_TRUE(UnlockFileRegions(first_, 100, 6, released));
  EXPECT_EQ(released, 4);
  EXPECT_TRUE(LockFileRegion(second_, 100, 6)) << "every byte of the stretch went back";
  EXPECT_FALSE(UnlockFileRegion(first_, 105, 1)) << "no longer held";
  EXPECT_FALSE(LockFileRegion(second_, 107, 1)) << "the ranges past the gap stay held";
  ASSERT_TRUE(UnlockFileRegions(first_, 108, 2, released));
  EXPECT_EQ(released, 1) << "one range alone";
  ASSERT_TRUE(UnlockFileRegion(first_, 107, 1));
  // Byte 106 was never held, and 107 to 109 have just been released, so the other handle can take
  // all four bytes at once.
  EXPECT_TRUE(LockFileRegion(second_, 106, 4));
}

TEST_F(OsLocksTest, APairIsReleasedWholeAndSparesWhatLiesBetween) {
  ASSERT_TRUE(LockFileRegion(first_, 100, 4));
  ASSERT_TRUE(LockFileRegion(first_, 120, 1));
  // Refusals release nothing: each range is named as it is held or not at all.
  struct TRefused {
    int64_t Offset, Length, OtherOffset, OtherLength;
    const char* Why;
  };
  // Where only the second range is wrong, the first one matches a held range. Both must therefore
  // be checked before either is released.
  const TRefused refused[] = {
      {100, 4, 121, 1, "the second not held"},
      {100, 3, 120, 1, "a length other than the held one"},
      {100, 4, 100, 4, "one range named twice"},
      {90, 1, 120, 1, "the first not held"},
  };
  for (const TRefused& refusal : refused) {
    EXPECT_FALSE(UnlockFileRegionPair(first_, refusal.Offset, refusal.Length, refusal.OtherOffset,
                                      refusal.OtherLength))
        << refusal.Why;
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED)) << refusal.Why;
  }
  EXPECT_FALSE(UnlockFileRegionPair(second_, 100, 4, 120, 1)) << "only the holder";
  EXPECT_FALSE(LockFileRegion(second_, 103, 1));
  EXPECT_FALSE(LockFileRegion(second_, 120, 1));

  // A range held between the two stays held, in either order of naming.
  ASSERT_TRUE(LockFileRegion(first_, 110, 2));
  // The higher range is named first here, and [110, 112) lies between the two.
  ASSERT_TRUE(UnlockFileRegionPair(first_, 120, 1, 100, 4));
  EXPECT_FALSE(LockFileRegion(second_, 111, 1)) << "the range between stays held";
  EXPECT_FALSE(UnlockFileRegion(first_, 100, 4)) << "no longer held";
  EXPECT_FALSE(UnlockFileRegion(first_, 120, 1)) << "no longer held";
  EXPECT_TRUE(LockFileRegion(second_, 100, 4));
  EXPECT_TRUE(LockFileRegion(second_, 120, 1));
  // The probes succeeded and now hold these bytes, so second_ must give them back before first_
  // can lock them again.
  ASSERT_TRUE(UnlockFileRegion(second_, 100, 4));
  ASSERT_TRUE(UnlockFileRegion(second_, 120, 1));

  // With nothing between, one release; the held range past the pair stays.
  ASSERT_TRUE(LockFileRegion(first_, 100, 4));
  ASSERT_TRUE(LockFileRegion(first_, 130, 1));
  ASSERT_TRUE(UnlockFileRegionPair(first_, 110, 2, 100, 4));
  EXPECT_FALSE(UnlockFileRegion(first_, 110, 2)) << "no longer held";
  // [100, 130) takes in both released ranges and the unheld bytes around them, and stops just
  // short of the range still held at 130.
  EXPECT_TRUE(LockFileRegion(second_, 100, 30)) << "the pair and the bytes between are free";
  EXPECT_FALSE(LockFileRegion(second_, 130, 1)) << "past the pair nothing moved";
  EXPECT_TRUE(UnlockFileRegion(first_, 130, 1));
}

TEST_F(OsLocksTest, RangeOverIsRefusedWholeAndChangesNothing) {
  ASSERT_TRUE(LockFileRegion(first_, 102, 1));
  ASSERT_TRUE(LockFileRegion(first_, 108, 4));  // reaches past the range's end
  const auto all = [](int64_t, int64_t) { return true; };
  // A value other than 0 shows that the refused call resets delta.
  int32_t delta = 7;
  EXPECT_FALSE(LockFileRegionOver(first_, 100, 10, all, delta)) << "partial overlap";
  ExpectLockViolation();
  EXPECT_EQ(delta, 0);
  // [100, 105) fully contains the held [102, 103) and touches nothing else, so the predicate's
  // answer is the only ground for refusal.
  EXPECT_FALSE(LockFileRegionOver(first_, 100, 5, [](int64_t, int64_t) { return false; }, delta))
      << "a range the caller does not own";
  ExpectLockViolation();
  ASSERT_TRUE(LockFileRegion(second_, 104, 1));
  // The predicate accepts [102, 103), but byte 104 belongs to second_, so the whole request fails.
  EXPECT_FALSE(LockFileRegionOver(first_, 100, 6, all, delta)) << "another handle's byte";
  ExpectLockViolation();
  // Nothing moved: each range is still released exactly as it was taken.
  EXPECT_TRUE(UnlockFileRegion(first_, 102, 1));
  EXPECT_TRUE(UnlockFileRegion(first_, 108, 4));
  // Bytes 100, 101 and 103 lay in the gaps of the refused requests. Taking them through second_
  // shows that no partial lock was left behind.
  EXPECT_TRUE(LockFileRegion(second_, 100, 4));
}

TEST_F(OsLocksTest, LocksMayLieFarBeyondTheEndOfTheFile) {
  // The range ends just below 0xFFFFFFFF, near the top of what 32 bits can express.
  EXPECT_TRUE(LockFileRegion(first_, 0xFFFFFFFF - 65535, 65535));
  EXPECT_TRUE(LockFileRegion(first_, int64_t{1} << 40, 1));
  EXPECT_TRUE(LockFileRegion(first_, kPresenceByte - 65535, 65535));  // up to the byte below it
  // The range above ends at kPresenceByte, exclusive, so its last held byte is the one probed
  // here.
  EXPECT_FALSE(LockFileRegion(second_, kPresenceByte - 1, 1));
  ExpectLockViolation();
  EXPECT_EQ(FileSizeOfHandle(first_), 10);  // locking does not grow the file
}

TEST_F(OsLocksTest, InvalidRangesAreRefused) {
  // Empty, negative-length and negative-offset ranges come first. The rest reach the presence
  // byte: {kPresenceByte - 10, 11} includes it as its eleventh byte, while a length of 10 would
  // stop just before it.
  const int64_t invalid[][2] = {
      {0, 0},
      {10, -1},
      {-1, 5},
      {kPresenceByte, 1},
      {kPresenceByte - 10, 11},
      {kPresenceByte - 1, kPresenceByte},
  };
  for (const auto& range : invalid) {
    EXPECT_FALSE(LockFileRegion(first_, range[0], range[1])) << range[0] << "+" << range[1];
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  }
  // The presence byte stays untouched: share modes still work.
  EXPECT_EQ(OpenExistingFile(path_, true, true, false, false), kInvalidHandle);
  EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
}

TEST_F(OsLocksTest, UnlockMustNameExactlyAHeldRange) {
  ASSERT_TRUE(LockFileRegion(first_, 100, 10));
  // A leading part, a tail, one byte too many, an unheld place and a middle byte.
  // UnlockFileRegionPart accepts parts of a held range; this call does not.
  const int64_t wrong[][2] = {{100, 5}, {101, 9}, {100, 11}, {200, 1}, {105, 1}};
  for (const auto& range : wrong) {
    EXPECT_FALSE(UnlockFileRegion(first_, range[0], range[1])) << range[0] << "+" << range[1];
    EXPECT_EQ(GetLastOSError(), static_cast<uint32_t>(ERROR_NOT_LOCKED));
  }
  EXPECT_FALSE(LockFileRegion(second_, 100, 1));  // still wholly held
  EXPECT_FALSE(LockFileRegion(second_, 109, 1));
  EXPECT_TRUE(UnlockFileRegion(first_, 100, 10));
  EXPECT_TRUE(LockFileRegion(second_, 100, 10));
}

TEST_F(OsLocksTest, ClosingAHandleReleasesItsRanges) {
  ASSERT_TRUE(LockFileRegion(first_, 0, 10));
  ASSERT_TRUE(LockFileRegion(first_, 50, 10));
  EXPECT_FALSE(LockFileRegion(second_, 5, 1));
  // Neither range is unlocked first, so the close alone has to release both.
  ASSERT_TRUE(CloseFileHandle(first_));
  first_ = kInvalidHandle;
  EXPECT_TRUE(LockFileRegion(second_, 5, 1));
  EXPECT_TRUE(LockFileRegion(second_, 50, 10));
  // A new handle that reuses the descriptor number starts with no ranges.
  first_ = OpenExistingFile(path_, false, false, false, false);
  ASSERT_GE(first_, 0);
  // The closed handle held exactly this range, so success here would mean its record had passed to
  // the new handle.
  EXPECT_FALSE(UnlockFileRegion(first_, 0, 10));
  EXPECT_TRUE(LockFileRegion(first_, 20, 10));
}

TEST_F(OsLocksTest, ReadOnlyHandlesHoldExclusiveRanges) {
  const TOSHandle reader = OpenExistingFile(path_, true, false, false, false);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(LockFileRegion(reader, 100, 10));
  EXPECT_FALSE(LockFileRegion(second_, 100, 1));
  const TOSHandle otherReader = OpenExistingFile(path_, true, false, false, false);
  ASSERT_GE(otherReader, 0);
  // Two handles opened for reading still exclude each other: the ranges are not shared among
  // readers.
  EXPECT_FALSE(LockFileRegion(otherReader, 105, 1));
  EXPECT_TRUE(CloseFileHandle(otherReader));
  EXPECT_TRUE(CloseFileHandle(reader));
}

TEST_F(OsLocksTest, ThreadsRacingForOneRangeGetItOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Four threads use each handle. Overlaps are refused on the same handle as well as between
      // handles, and no thread unlocks, so a late starter cannot win too.
      if (LockFileRegion(i % 2 == 0 ? first_ : second_, 1000, 4)) ++winners;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners, 1);
}

// Locks of one handle from several threads, reads by offset and handles opened and closed beside
// them: every lock and unlock of a free range succeeds, and every read sees the file.
TEST_F(OsLocksTest, LocksReadsAndOpensOfManyThreadsKeepEachHandleExact) {
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The loop counter is captured by value because it changes while the threads run. Each thread
    // keeps to its own byte, 2000 + i, so no lock here has a reason to be refused.
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        if (!LockFileRegion(first_, 2000 + i, 1) || !UnlockFileRegion(first_, 2000 + i, 1)) ++failures;
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      char bytes[10];
      for (int round = 0; round < kRounds; ++round) {
        // A short read counts as a failure before the buffer is compared. The length is passed to
        // std::string because the bytes have no terminator.
        if (ReadFileBytesAt(first_, bytes, 10, 0) != 10 || std::string(bytes, 10) != "0123456789") ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const TOSHandle handle = OpenExistingFile(path_, false, false, false, false);
      if (handle < 0 || !LockFileRegion(handle, 3000, 2)) ++failures;
      // The range at 3000 is still held when the handle closes. The next round locks the same
      // bytes through a new handle, so it depends on the close having released them.
      if (handle >= 0) CloseFileHandle(handle);
    }
  });
  // The threads use locals of this test by reference and must finish before it returns. The last
  // lock, [2000, 3002), also spans the bytes they were locking.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Nothing of it is left held.
  EXPECT_TRUE(LockFileRegion(second_, 2000, 1002));
}

}  // namespace
}  // namespace vaskor
