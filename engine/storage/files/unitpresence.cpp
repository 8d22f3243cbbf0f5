// The held units of a file, word by word (see unitpresence.h).
#include "engine/storage/files/unitpresence.h"

#include <algorithm>
#include <bit>

namespace vaskor {

bool TUnitPresence::Add(uint64_t unit) {
  const uint64_t key = (unit >> 6) + 1;
  const uint64_t bit = uint64_t{1} << (unit & 63);
  if (slots_.empty() || 2 * (count_ + 1) > slots_.size()) {
    // Grown only when the word is new: a full table that holds it already needs no room.
    if (Word(unit >> 6) == 0) Resize(std::max(kFewestSlots, 2 * slots_.size()));
  }
  const size_t mask = slots_.size() - 1;
  for (size_t at = Home(key);; at = (at + 1) & mask) {
    TSlot& slot = slots_[at];
    if (slot.Key == key) {
      const bool added = (slot.Bits & bit) == 0;
      slot.Bits |= bit;
      return added;
    }
    if (slot.Key == 0) {
      slot.Key = key;
      slot.Bits = bit;
      ++count_;
      return true;
    }
  }
}

void TUnitPresence::Remove(uint64_t unit) {
  if (count_ == 0) return;
  const uint64_t key = (unit >> 6) + 1;
  const size_t mask = slots_.size() - 1;
  size_t hole = Home(key);
  while (slots_[hole].Key != key) {
    if (slots_[hole].Key == 0) return;
    hole = (hole + 1) & mask;
  }
  slots_[hole].Bits &= ~(uint64_t{1} << (unit & 63));
  if (slots_[hole].Bits != 0) return;
  // Backward shift: every later slot of the cluster whose home is not between the hole and itself
  // moves into the hole, so that no lookup meets a gap before its word.
  for (size_t next = (hole + 1) & mask; slots_[next].Key != 0; next = (next + 1) & mask) {
    const size_t home = Home(slots_[next].Key);
    const bool between = hole < next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (between) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = TSlot{};
  --count_;
  // Given back once mostly empty; the gap to the growth limit keeps a table at the edge from resizing
  // on every change.
  if (slots_.size() > kFewestSlots && 8 * count_ < slots_.size()) Resize(slots_.size() / 2);
}

void TUnitPresence::Clear() {
  count_ = 0;
  if (slots_.size() > kKeptSlots) {
    slots_ = std::vector<TSlot>();
    shift_ = 63;
    return;
  }
  std::fill(slots_.begin(), slots_.end(), TSlot{});
}

void TUnitPresence::Resize(size_t slotCount) {
  std::vector<TSlot> former(slotCount);
  former.swap(slots_);
  shift_ = 64 - std::countr_zero(slotCount);
  const size_t mask = slotCount - 1;
  for (const TSlot& slot : former) {
    if (slot.Key == 0) continue;
    size_t at = Home(slot.Key);
    while (slots_[at].Key != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

}  // namespace vaskor
