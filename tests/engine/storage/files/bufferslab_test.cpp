// Tests of the slot memory of cached buffers: reuse of given-back slots, one slot size while any slot is
// live, chunk sizing and alignment.
#include "engine/storage/files/bufferslab.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace vaskor {
namespace {

TEST(BufferSlab, GivenSlotIsTakenAgainBeforeNewOnes) {
  TBufferSlab slab;
  void* a = slab.Take(100, 4);
  void* b = slab.Take(100, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  const size_t held = slab.HeldBytes();
  slab.Give(a);
  EXPECT_EQ(slab.LiveCount(), 1u);
  EXPECT_EQ(slab.Take(100, 4), a);
  EXPECT_EQ(slab.HeldBytes(), held);
  slab.Give(nullptr);
  EXPECT_EQ(slab.LiveCount(), 2u);
}

// A cache emptied and filled again (a result table at each run) gets its slots in address order, not
// in the reverse of the order they were given back, and without new chunks.
TEST(BufferSlab, IdleSlabHandsSlotsOutInAddressOrder) {
  TBufferSlab slab;
  std::vector<void*> slots;
  for (int i = 0; i < 40; ++i) slots.push_back(slab.Take(100, 40));
  const size_t held = slab.HeldBytes();
  for (void* slot : slots) slab.Give(slot);
  EXPECT_EQ(slab.LiveCount(), 0u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(slab.Take(100, 40), slots[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(slab.HeldBytes(), held);
  // While a slot is live, one given back is still the next taken.
  slab.Give(slots[7]);
  EXPECT_EQ(slab.Take(100, 40), slots[7]);
  for (void* slot : slots) slab.Give(slot);
}

TEST(BufferSlab, OtherSizeOnlyWhenIdle) {
  TBufferSlab slab;
  void* a = slab.Take(64, 1);
  EXPECT_EQ(slab.Take(200, 1), nullptr) << "a live slot fixes the size";
  void* rounded = slab.Take(60, 1);
  EXPECT_NE(rounded, nullptr) << "sizes are compared after rounding";
  slab.Give(rounded);
  slab.ReleaseIfIdle();
  EXPECT_GT(slab.HeldBytes(), 0u) << "a live slot keeps the chunks";
  slab.Give(a);
  slab.ReleaseIfIdle();
  EXPECT_EQ(slab.HeldBytes(), 0u);
  void* b = slab.Take(200, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(slab.SlotSize(), 200u);
  slab.Give(b);
}

TEST(BufferSlab, SlotsAreAlignedDistinctAndWritable) {
  TBufferSlab slab;
  std::vector<void*> slots;
  std::set<void*> seen;
  for (int i = 0; i < 100; ++i) {
    void* slot = slab.Take(72, 40);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(slot) % alignof(std::max_align_t), 0u);
    std::memset(slot, i, 72);
    slots.push_back(slot);
    seen.insert(slot);
  }
  EXPECT_EQ(seen.size(), slots.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<uint8_t*>(slots[i])[71], i) << "slots never overlap";
  // The first chunk holds the expected count; more come in chunks of at least 16.
  EXPECT_GE(slab.HeldBytes(), 100 * slab.SlotSize());
  EXPECT_LE(slab.HeldBytes(), 120 * slab.SlotSize());
  for (void* slot : slots) slab.Give(slot);
  slab.ReleaseIfIdle();
  EXPECT_EQ(slab.HeldBytes(), 0u);
}

// A cache's slab holds the slots of its limit and no more, whatever the slot size: chunks of huge pages
// are cut to whole pages, never rounded past the limit, and the first chunk of a small cache is small.
TEST(BufferSlab, HoldsNoMoreThanTheExpectedSlots) {
  struct TCase {
    size_t Bytes;
    size_t Expected;
  };
  const TCase cases[] = {
      {4208, 1000},  // index pages: chunks of 2 MB and more
      {144, 20000},  // records: the last chunks span huge pages
      {300000, 40},  // units so large that sixteen of them span several huge pages
      {64, 3},       // a cache of three buffers
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bytes);
    TBufferSlab slab;
    std::vector<void*> slots;
    for (size_t i = 0; i < c.Expected; ++i) {
      slots.push_back(slab.Take(c.Bytes, c.Expected));
      ASSERT_NE(slots.back(), nullptr);
      static_cast<uint8_t*>(slots.back())[c.Bytes - 1] = 1;
    }
    EXPECT_EQ(slab.HeldBytes(), c.Expected * slab.SlotSize());
    // Past the limit (a shared cache grows when nothing can go) the slab grows by small chunks.
    slots.push_back(slab.Take(c.Bytes, c.Expected));
    EXPECT_LE(slab.HeldBytes(), (c.Expected + 16) * slab.SlotSize());
    for (void* slot : slots) slab.Give(slot);
  }
}

}  // namespace
}  // namespace vaskor
