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

}  // namespace
}  // namespace vaskor
