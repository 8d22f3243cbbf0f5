// A growable set of record numbers, numbered from 1: bit n is bit (n-1) mod 32 of word (n-1) div 32.
// Invariant: every bit above the size is 0, in the last word and in the allocation beyond it; the
// allocation only grows while the bitmap lives; every word outside the span [spanLow_, spanHigh_) is 0,
// so that the whole-set operations cost the span, not the size (a join's inner filter selects a few
// records of a large table once per outer row).
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskor {

class TDataBitmap {
 public:
  TDataBitmap() = default;
  TDataBitmap(const TDataBitmap&) = delete;
  TDataBitmap& operator=(const TDataBitmap&) = delete;

  int32_t Size() const { return bitCount_; }
  int32_t WordCount() const { return wordCount_; }
  int32_t BitsInLastWord() const { return bitsInLastWord_; }
  int32_t RoundedBitCount() const { return roundedBitCount_; }
  int32_t AllocatedBytes() const { return static_cast<int32_t>(bits_.size() * sizeof(uint32_t)); }

  // Bits at or below the new size keep their values; bits above it are cleared.
  void SetSize(int32_t n);

  // `n` lies in 1..Size() for the bit operations; a walk over index entries asks once per entry.
  bool GetBit(int32_t n) const {
    assert(n >= 1 && n <= bitCount_);
    return (bits_[static_cast<size_t>(n - 1) >> 5] >> ((n - 1) & 31)) & 1u;
  }
  void SetBit(int32_t n) {
    assert(n >= 1 && n <= bitCount_);
    const int32_t word = (n - 1) >> 5;
    bits_[static_cast<size_t>(word)] |= 1u << ((n - 1) & 31);
    if (word < spanLow_ || word >= spanHigh_) WidenSpan(word);
  }
  void ClearBit(int32_t n);
  int32_t CountSet() const;

  // The nearest set bit above `pos` (start with 0): true with `pos` moved to it, else false and
  // `pos` unchanged. The Nth forms find the n-th set bit (n = 1 is the nearest).
  bool FindNext(int32_t& pos) const {
    // A walk over the set asks this once per bit: the next bit in the same word needs no call.
    const int32_t start = pos < 0 ? 0 : pos;
    if (start < bitCount_) {
      const uint32_t bits = bits_[static_cast<size_t>(start >> 5)] & (~0u << (start & 31));
      if (bits != 0) {
        pos = (start & ~31) + std::countr_zero(bits) + 1;
        return true;
      }
    }
    return FindNextNth(pos, 1);
  }
  bool FindNextNth(int32_t& pos, int32_t n) const;
  // The nearest set bit below `pos` (start with Size() + 1). `passed` yields the set bits passed:
  // n when found, otherwise every set bit below `pos`.
  bool FindPrior(int32_t& pos) const { return FindPriorNth(pos, 1); }
  bool FindPriorNth(int32_t& pos, int32_t n) const;
  bool FindPriorNth(int32_t& pos, int32_t n, int32_t& passed) const;

  // `other` has at least this bitmap's word count (callers size both alike).
  void AndWith(const TDataBitmap& other);
  void OrWith(const TDataBitmap& other);
  // Clears the bits that `other` holds.
  void AndNotWith(const TDataBitmap& other);
  void Invert();
  void ClearAll();
  void SetAll();
  // SetSize(other's size), then the bits of both allocations' common part.
  void Assign(const TDataBitmap& other);

  // How many words may hold set bits: what the whole-set operations cost.
  int32_t SpanWords() const { return spanHigh_ > spanLow_ ? spanHigh_ - spanLow_ : 0; }

  // The words the whole-set operations of this thread have visited, summed: a measure of their work
  // that tests read without timing.
  static uint64_t WordsVisited() { return wordsVisited_; }

 private:
  void WidenSpan(int32_t word) {
    if (spanLow_ >= spanHigh_) {
      spanLow_ = word;
      spanHigh_ = word + 1;
    } else {
      spanLow_ = word < spanLow_ ? word : spanLow_;
      spanHigh_ = word >= spanHigh_ ? word + 1 : spanHigh_;
    }
  }
  bool SpanEmpty() const { return spanLow_ >= spanHigh_; }
  void SetSpan(int32_t low, int32_t high) {
    spanLow_ = low < high ? low : 0;
    spanHigh_ = low < high ? high : 0;
  }
  static void Visited(int32_t words) { wordsVisited_ += static_cast<uint64_t>(words > 0 ? words : 0); }

  // The valid bits of the last word; all ones when the last word is full.
  uint32_t LastWordMask() const { return bitsInLastWord_ == 0 ? ~0u : (1u << bitsInLastWord_) - 1; }

  std::vector<uint32_t> bits_;  // the allocation; its size is "allocated bytes" / 4
  int32_t bitCount_ = 0;
  int32_t roundedBitCount_ = 0;
  int32_t bitsInLastWord_ = 0;
  int32_t wordCount_ = 0;
  int32_t spanLow_ = 0;  // empty when low >= high
  int32_t spanHigh_ = 0;
  static thread_local uint64_t wordsVisited_;
};

}  // namespace vaskor
