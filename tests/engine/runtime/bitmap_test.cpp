// TDataBitmap: sizes at and around a word boundary, growth that keeps the bits and shrink that drops
// them, the work of whole-set operations on a few bits of a large bitmap, then a randomized cross-check
// of every operation against std::vector<bool> (also of bits clustered in narrow stretches), which also
// checks that no bit above the size is set.
#include "engine/runtime/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vaskor {
namespace {

std::vector<int32_t> SetBits(const TDataBitmap& bitmap) {
  std::vector<int32_t> bits;
  for (int32_t pos = 0; bitmap.FindNext(pos);) bits.push_back(pos);
  return bits;
}

TEST(DataBitmap, NewBitmapIsEmpty) {
  TDataBitmap bitmap;
  EXPECT_EQ(bitmap.Size(), 0);
  EXPECT_EQ(bitmap.WordCount(), 0);
  EXPECT_EQ(bitmap.AllocatedBytes(), 0);
  EXPECT_EQ(bitmap.CountSet(), 0);
  int32_t pos = 0;
  EXPECT_FALSE(bitmap.FindNext(pos));
  EXPECT_EQ(pos, 0);
  pos = 1;
  EXPECT_FALSE(bitmap.FindPrior(pos));
  EXPECT_EQ(pos, 1);
  bitmap.ClearAll();
  bitmap.SetAll();
  bitmap.Invert();
  EXPECT_EQ(bitmap.CountSet(), 0);
}

TEST(DataBitmap, WordLayoutOfSizes32And33) {
  TDataBitmap bitmap;
  bitmap.SetSize(32);
  EXPECT_EQ(bitmap.WordCount(), 1);
  EXPECT_EQ(bitmap.BitsInLastWord(), 0);
  EXPECT_EQ(bitmap.RoundedBitCount(), 32);
  bitmap.SetSize(33);
  EXPECT_EQ(bitmap.WordCount(), 2);
  EXPECT_EQ(bitmap.BitsInLastWord(), 1);
  EXPECT_EQ(bitmap.RoundedBitCount(), 64);
  EXPECT_EQ(bitmap.AllocatedBytes(), 8);
  bitmap.SetAll();
  EXPECT_EQ(bitmap.CountSet(), 33);
  int32_t pos = 34;
  EXPECT_TRUE(bitmap.FindPrior(pos));
  EXPECT_EQ(pos, 33);
}

TEST(DataBitmap, GrowingKeepsBitsAndLeavesNewBitsClear) {
  TDataBitmap bitmap;
  bitmap.SetSize(40);
  bitmap.SetBit(1);
  bitmap.SetBit(40);
  bitmap.SetSize(100);
  EXPECT_EQ(SetBits(bitmap), (std::vector<int32_t>{1, 40}));
}

TEST(DataBitmap, ShrinkingClearsBitsAboveTheNewSize) {
  TDataBitmap bitmap;
  bitmap.SetSize(100);
  bitmap.SetBit(30);
  bitmap.SetBit(60);
  bitmap.SetBit(100);
  bitmap.SetSize(50);
  EXPECT_EQ(SetBits(bitmap), (std::vector<int32_t>{30}));
  EXPECT_EQ(bitmap.AllocatedBytes(), 16) << "the allocation does not shrink";
  bitmap.SetSize(100);
  EXPECT_EQ(SetBits(bitmap), (std::vector<int32_t>{30}));
  EXPECT_EQ(bitmap.CountSet(), 1);
}

TEST(DataBitmap, FindFromTheEnds) {
  TDataBitmap bitmap;
  bitmap.SetSize(100);
  bitmap.SetBit(64);
  int32_t pos = 0;
  EXPECT_TRUE(bitmap.FindNext(pos));
  EXPECT_EQ(pos, 64);
  EXPECT_FALSE(bitmap.FindNext(pos));
  EXPECT_EQ(pos, 64) << "unchanged when nothing is found";

  bitmap.SetBit(3);
  bitmap.SetBit(97);
  pos = bitmap.Size() + 1;
  EXPECT_TRUE(bitmap.FindPrior(pos));
  EXPECT_EQ(pos, 97);
  EXPECT_TRUE(bitmap.FindPrior(pos));
  EXPECT_EQ(pos, 64);
}

TEST(DataBitmap, FindNextNthThroughAFullWord) {
  TDataBitmap bitmap;
  bitmap.SetSize(50);
  for (int32_t n = 1; n <= 40; ++n) bitmap.SetBit(n);
  int32_t pos = 0;
  EXPECT_TRUE(bitmap.FindNextNth(pos, 33));
  EXPECT_EQ(pos, 33);
  pos = 0;
  EXPECT_TRUE(bitmap.FindNextNth(pos, 40));
  EXPECT_EQ(pos, 40);
  pos = 0;
  EXPECT_FALSE(bitmap.FindNextNth(pos, 41));
  EXPECT_EQ(pos, 0);
}

TEST(DataBitmap, FindPriorNthReportsTheBitsPassed) {
  TDataBitmap bitmap;
  bitmap.SetSize(70);
  for (int32_t n : {2, 5, 33, 64, 65}) bitmap.SetBit(n);
  int32_t pos = 71, passed = -1;
  EXPECT_TRUE(bitmap.FindPriorNth(pos, 3, passed));
  EXPECT_EQ(pos, 33);
  EXPECT_EQ(passed, 3);
  pos = 33;
  EXPECT_FALSE(bitmap.FindPriorNth(pos, 5, passed));
  EXPECT_EQ(pos, 33);
  EXPECT_EQ(passed, 2);
  pos = 1;
  EXPECT_FALSE(bitmap.FindPriorNth(pos, 1, passed));
  EXPECT_EQ(passed, 0);
}

TEST(DataBitmap, InvertOfAnEmptyBitmapSetsOnlyTheValidBits) {
  TDataBitmap bitmap;
  bitmap.SetSize(5);
  bitmap.Invert();
  EXPECT_EQ(SetBits(bitmap), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  bitmap.SetSize(40);
  EXPECT_EQ(bitmap.CountSet(), 5) << "bits above the old size were clear";
}

TEST(DataBitmap, OrWithALargerBitmapStaysWithinTheSize) {
  TDataBitmap small, large;
  small.SetSize(10);
  large.SetSize(32);
  large.SetAll();
  small.OrWith(large);
  EXPECT_EQ(small.CountSet(), 10);
  small.SetSize(32);
  EXPECT_EQ(small.CountSet(), 10);
}

TEST(DataBitmap, AssignCopiesSizeAndBits) {
  TDataBitmap source, target;
  source.SetSize(70);
  source.SetBit(7);
  source.SetBit(70);
  target.SetSize(200);
  target.SetAll();
  target.Assign(source);
  EXPECT_EQ(target.Size(), 70);
  EXPECT_EQ(SetBits(target), (std::vector<int32_t>{7, 70}));
  target.SetSize(200);
  EXPECT_EQ(target.CountSet(), 2);
}

// A join's inner filter works on a few records of a large table once per outer row: every whole-set
// operation costs the words between its lowest and highest set bit, not the bitmap's size.
TEST(DataBitmap, WholeSetOperationsOnAFewBitsVisitTheirWordsOnly) {
  constexpr int32_t kSize = 1 << 20;  // 32,768 words
  TDataBitmap few, other, target;
  for (TDataBitmap* b : {&few, &other, &target}) b->SetSize(kSize);
  target.SetAll();
  const uint64_t start = TDataBitmap::WordsVisited();
  target.ClearAll();  // the one pass over what SetAll spread
  few.SetBit(500000);
  few.SetBit(500070);
  other.SetBit(500001);
  other.SetBit(500070);
  const uint64_t before = TDataBitmap::WordsVisited();
  EXPECT_EQ(few.CountSet(), 2);
  target.Assign(few);
  target.AndWith(other);
  EXPECT_EQ(SetBits(target), (std::vector<int32_t>{500070}));
  target.OrWith(few);
  EXPECT_EQ(target.CountSet(), 2);
  target.AndNotWith(other);
  EXPECT_EQ(SetBits(target), (std::vector<int32_t>{500000}));
  target.OrWith(few);
  int32_t pos = 0;
  EXPECT_TRUE(target.FindNextNth(pos, 2));
  EXPECT_EQ(pos, 500070);
  pos = kSize + 1;
  EXPECT_TRUE(target.FindPriorNth(pos, 2));
  EXPECT_EQ(pos, 500000);
  target.ClearAll();
  EXPECT_FALSE(target.FindNext(pos = 0));
  EXPECT_FALSE(target.FindPrior(pos = kSize + 1));
  EXPECT_EQ(target.CountSet(), 0);
  few.SetSize(400000);  // drops both bits
  EXPECT_EQ(few.CountSet(), 0);
  EXPECT_GE(before - start, static_cast<uint64_t>(kSize / 32));
  EXPECT_LT(TDataBitmap::WordsVisited() - before, 100u);
}

// A statement's record locks are given back one at a time: the set they leave empty must cost a later
// search nothing, from whichever end, or in whatever order, it was emptied.
TEST(DataBitmap, ASetEmptiedBitByBitNoLongerSpansItsFormerWords) {
  constexpr int32_t kSize = 10000;
  struct TCase {
    const char* Name;
    bool Descending;
    int32_t Step;  // the bits cleared are 1, 1 + Step, ...; the others first, one by one
  };
  const TCase cases[] = {
      {"from the highest down", true, 1},
      {"from the lowest up", false, 1},
      {"every other bit, then the rest", false, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataBitmap bitmap;
    bitmap.SetSize(kSize);
    for (int32_t n = 1; n <= kSize; ++n) bitmap.SetBit(n);
    std::vector<int32_t> order;
    for (int32_t first = 1; first <= c.Step; ++first) {
      for (int32_t n = first; n <= kSize; n += c.Step) order.push_back(n);
    }
    if (c.Descending) std::reverse(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) {
      bitmap.ClearBit(order[i]);
      if (i + 1 == order.size() / 2) {
        // Half way the remaining bits are still found where they are.
        int32_t pos = kSize + 1;
        ASSERT_TRUE(bitmap.FindPrior(pos));
        EXPECT_EQ(pos, c.Descending ? order[i + 1] : kSize);
      }
    }
    EXPECT_EQ(bitmap.SpanWords(), 0);
    const uint64_t before = TDataBitmap::WordsVisited();
    int32_t pos = kSize + 1;
    EXPECT_FALSE(bitmap.FindPrior(pos));
    EXPECT_FALSE(bitmap.FindNext(pos = 0));
    EXPECT_EQ(bitmap.CountSet(), 0);
    EXPECT_EQ(TDataBitmap::WordsVisited() - before, 0u);
    // Bits set again afterwards are found as before.
    bitmap.SetBit(7);
    bitmap.SetBit(9000);
    EXPECT_EQ(SetBits(bitmap), (std::vector<int32_t>{7, 9000}));
  }
}

// The model: a std::vector<bool> of bits 1..size (index 0 unused).
class DataBitmapModel : public ::testing::Test {
 protected:
  void ExpectSame(const TDataBitmap& bitmap, const std::vector<bool>& model, int round) {
    ASSERT_EQ(bitmap.Size() + 1, static_cast<int32_t>(model.size())) << "round " << round;
    std::vector<int32_t> expected;
    for (int32_t n = 1; n < static_cast<int32_t>(model.size()); ++n) {
      if (model[n]) expected.push_back(n);
    }
    ASSERT_EQ(SetBits(bitmap), expected) << "round " << round;
    ASSERT_EQ(bitmap.CountSet(), static_cast<int32_t>(expected.size())) << "round " << round;
  }

  std::mt19937 random_{2024};
};

TEST_F(DataBitmapModel, RandomOperationsMatchTheModel) {
  TDataBitmap bitmap, other;
  std::vector<bool> model(1), otherModel(1);
  auto resize = [](TDataBitmap& b, std::vector<bool>& m, int32_t size) {
    b.SetSize(size);
    m.resize(size + 1, false);
  };
  auto randomFill = [&](TDataBitmap& b, std::vector<bool>& m, int density) {
    for (int32_t n = 1; n <= b.Size(); ++n) {
      bool set = static_cast<int>(random_() % 100) < density;
      if (set) {
        b.SetBit(n);
      } else {
        b.ClearBit(n);
      }
      m[n] = set;
    }
  };

  // Clears the bitmap and sets bits in one stretch of up to 80 bits only: the spans of two operands
  // then lie apart, overlap or nest.
  auto clusterFill = [&](TDataBitmap& b, std::vector<bool>& m) {
    b.ClearAll();
    std::fill(m.begin(), m.end(), false);
    if (b.Size() == 0) return;
    const int32_t low = 1 + static_cast<int32_t>(random_() % b.Size());
    const int32_t high = std::min(b.Size(), low + static_cast<int32_t>(random_() % 80));
    for (int32_t n = low; n <= high; ++n) {
      if (random_() % 2 == 0) continue;
      b.SetBit(n);
      m[n] = true;
    }
  };
  auto fill = [&](TDataBitmap& b, std::vector<bool>& m, int density) {
    if (random_() % 2 == 0) {
      clusterFill(b, m);
    } else {
      randomFill(b, m, density);
    }
  };

  for (int round = 0; round < 2000; ++round) {
    int32_t size = static_cast<int32_t>(random_() % 300);
    switch (random_() % 10) {
      case 0:  // grow or shrink, then fill sparsely or densely
        resize(bitmap, model, size);
        fill(bitmap, model, (random_() % 2) ? 10 : 95);
        break;
      case 1:
        resize(bitmap, model, size);
        break;
      case 2:
        bitmap.Invert();
        for (size_t n = 1; n < model.size(); ++n) model[n] = !model[n];
        break;
      case 3:
        bitmap.SetAll();
        std::fill(model.begin() + 1, model.end(), true);
        break;
      case 4:
        bitmap.ClearAll();
        std::fill(model.begin(), model.end(), false);
        break;
      case 5:
      case 6: {
        // The other operand has at least this word count, often a larger size.
        resize(other, otherModel, bitmap.Size() + static_cast<int32_t>(random_() % 40));
        fill(other, otherModel, 50);
        const int kind = static_cast<int>(random_() % 3);
        if (kind == 0) {
          bitmap.AndWith(other);
        } else if (kind == 1) {
          bitmap.OrWith(other);
        } else {
          bitmap.AndNotWith(other);
        }
        for (size_t n = 1; n < model.size(); ++n) {
          model[n] = kind == 0 ? model[n] && otherModel[n]
                               : (kind == 1 ? model[n] || otherModel[n] : model[n] && !otherModel[n]);
        }
        break;
      }
      case 7:
        resize(other, otherModel, size);
        fill(other, otherModel, 30);
        bitmap.Assign(other);
        model = otherModel;
        break;
      case 8:
        // One bit set or cleared anywhere, which may widen the stretch that holds the bits.
        if (bitmap.Size() > 0) {
          const int32_t n = 1 + static_cast<int32_t>(random_() % bitmap.Size());
          const bool set = random_() % 2 == 0;
          set ? bitmap.SetBit(n) : bitmap.ClearBit(n);
          model[n] = set;
        }
        break;
      default:
        if (bitmap.Size() > 0) {
          int32_t n = 1 + static_cast<int32_t>(random_() % bitmap.Size());
          EXPECT_EQ(bitmap.GetBit(n), model[n]) << "round " << round;
        }
        break;
    }
    ExpectSame(bitmap, model, round);

    // Nth searches in both directions from random starts.
    int32_t limit = bitmap.Size() + 1;
    int32_t start = static_cast<int32_t>(random_() % (limit + 1));
    int32_t nth = 1 + static_cast<int32_t>(random_() % 40);
    int32_t expectedNext = -1, count = 0;
    for (int32_t n = start + 1; n < limit; ++n) {
      if (model[n] && ++count == nth) {
        expectedNext = n;
        break;
      }
    }
    int32_t pos = start;
    ASSERT_EQ(bitmap.FindNextNth(pos, nth), expectedNext != -1) << "round " << round;
    ASSERT_EQ(pos, expectedNext != -1 ? expectedNext : start) << "round " << round;
    // The nearest one from the same start, which a word holding it answers without the count.
    int32_t expectedNearest = start + 1;
    while (expectedNearest < limit && !model[expectedNearest]) ++expectedNearest;
    pos = start;
    ASSERT_EQ(bitmap.FindNext(pos), expectedNearest < limit) << "round " << round;
    ASSERT_EQ(pos, expectedNearest < limit ? expectedNearest : start) << "round " << round;

    int32_t expectedPrior = -1;
    count = 0;
    for (int32_t n = std::min(start, limit) - 1; n >= 1; --n) {
      if (model[n] && ++count == nth) {
        expectedPrior = n;
        break;
      }
    }
    pos = start;
    int32_t passed = -1;
    ASSERT_EQ(bitmap.FindPriorNth(pos, nth, passed), expectedPrior != -1) << "round " << round;
    ASSERT_EQ(pos, expectedPrior != -1 ? expectedPrior : start) << "round " << round;
    ASSERT_EQ(passed, count) << "round " << round;
  }
}

}  // namespace
}  // namespace vaskor
