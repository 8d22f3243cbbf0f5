// Which units of a file are held (the units a cache holds, the pages of a mapping that writes touched):
// a bit per unit, 64 neighbouring units to a word, stored only for the words that hold a unit. Invariant:
// no stored word is 0, so that the room follows how many units are held, not how far into the file
// they lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskor {

class TUnitPresence {
 public:
  bool Has(uint64_t unit) const { return (Word(unit >> 6) >> (unit & 63) & 1) != 0; }
  // The bits of units 64 x index to 64 x index + 63; 0 when none of them is held.
  uint64_t Word(uint64_t index) const {
    if (count_ == 0) return 0;
    const uint64_t key = index + 1;
    const size_t mask = slots_.size() - 1;
    for (size_t at = Home(key);; at = (at + 1) & mask) {
      if (slots_[at].Key == key) return slots_[at].Bits;
      if (slots_[at].Key == 0) return 0;
    }
  }
  // True when the unit was not held before. Grows when needed (which may throw; nothing changes then).
  bool Add(uint64_t unit);
  void Remove(uint64_t unit);
  // Holds nothing; large room goes back.
  void Clear();
  // Words holding at least one unit, and the bytes of the room kept for them.
  size_t Words() const { return count_; }
  size_t Bytes() const { return slots_.capacity() * sizeof(TSlot); }

 private:
  struct TSlot {
    uint64_t Key = 0;  // the word's index + 1; 0: a free slot
    uint64_t Bits = 0;
  };
  static constexpr size_t kFewestSlots = 16;
  // Room for a cleared table that fills again, kept rather than allocated anew.
  static constexpr size_t kKeptSlots = 1024;
  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  // A power of two, at most half full; empty while nothing was held.
  void Resize(size_t slotCount);
  std::vector<TSlot> slots_;
  size_t count_ = 0;
  int shift_ = 63;  // 64 - log2 of the slot count
};

}  // namespace vaskor
