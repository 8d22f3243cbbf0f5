// TDataBitmap: whole-word operations throughout, with the last partial word masked wherever bits
// could be set, so that nothing above the size is ever 1 (a later growth relies on it).
#include "engine/runtime/bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>

namespace vaskor {

void TDataBitmap::SetSize(int32_t n) {
  // The rounded size must fit in 32 bits.
  constexpr int32_t kMaxSize = INT32_MAX & ~31;
  assert(n >= 0 && n <= kMaxSize);
  n = std::clamp(n, 0, kMaxSize);
  if (n == bitCount_) return;
  int32_t oldWordCount = wordCount_;
  bitCount_ = n;
  bitsInLastWord_ = n % 32;
  roundedBitCount_ = bitsInLastWord_ != 0 ? (n / 32) * 32 + 32 : n;
  wordCount_ = roundedBitCount_ / 32;
  if (bits_.size() < static_cast<size_t>(wordCount_)) bits_.resize(wordCount_, 0);
  // A shrink clears what now lies above the size: the tail of the new last word and the words
  // that dropped out.
  if (wordCount_ < oldWordCount) std::fill(bits_.begin() + wordCount_, bits_.begin() + oldWordCount, 0u);
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
}

void TDataBitmap::ClearBit(int32_t n) {
  assert(n >= 1 && n <= bitCount_);
  bits_[(n - 1) >> 5] &= ~(1u << ((n - 1) & 31));
}

int32_t TDataBitmap::CountSet() const {
  int32_t count = 0;
  // A filter's bitmap is mostly empty words: those cost no count.
  for (int32_t i = 0; i < wordCount_; ++i) {
    if (bits_[i] != 0) count += std::popcount(bits_[i]);
  }
  return count;
}

bool TDataBitmap::FindNextNth(int32_t& pos, int32_t n) const {
  assert(n >= 1);
  int32_t start = std::max(pos, 0);  // bit number `start` + 1 is the first candidate
  if (n < 1 || start >= bitCount_) return false;
  int32_t word = start >> 5;
  uint32_t bits = bits_[word] & (~0u << (start & 31));
  if (n == 1) {
    // The nearest set bit: empty words are passed without counting (a table's lock bitmaps are walked
    // whole on every close, mostly empty).
    while (bits == 0) {
      if (++word >= wordCount_) return false;
      bits = bits_[word];
    }
    pos = word * 32 + std::countr_zero(bits) + 1;
    return true;
  }
  int32_t found = 0;
  for (;;) {
    // The nearest set bit needs no count: a walk over a bitmap asks for it once per bit.
    if (bits != 0 && found + 1 == n) {
      pos = word * 32 + std::countr_zero(bits) + 1;
      return true;
    }
    int32_t here = bits != 0 ? std::popcount(bits) : 0;
    if (found + here >= n) {
      for (int32_t skip = n - found - 1; skip > 0; --skip) bits &= bits - 1;  // drop the lowest
      pos = word * 32 + std::countr_zero(bits) + 1;
      return true;
    }
    found += here;
    if (++word >= wordCount_) return false;
    bits = bits_[word];
  }
}

bool TDataBitmap::FindPriorNth(int32_t& pos, int32_t n) const {
  int32_t passed;
  return FindPriorNth(pos, n, passed);
}

bool TDataBitmap::FindPriorNth(int32_t& pos, int32_t n, int32_t& passed) const {
  assert(n >= 1);
  passed = 0;
  int32_t start = std::min(pos, bitCount_ + 1);  // bit number `start` - 1 is the first candidate
  if (n < 1 || start <= 1) return false;
  int32_t index = start - 2;
  int32_t word = index >> 5;
  int32_t top = index & 31;
  uint32_t bits = bits_[word] & (top == 31 ? ~0u : (1u << (top + 1)) - 1);
  for (;;) {
    int32_t here = bits != 0 ? std::popcount(bits) : 0;
    if (passed + here >= n) {
      for (int32_t skip = n - passed - 1; skip > 0; --skip) bits &= ~(0x80000000u >> std::countl_zero(bits));
      pos = word * 32 + (31 - std::countl_zero(bits)) + 1;
      passed = n;
      return true;
    }
    passed += here;
    if (word == 0) return false;
    bits = bits_[--word];
  }
}

void TDataBitmap::AndWith(const TDataBitmap& other) {
  assert(other.wordCount_ >= wordCount_);
  for (int32_t i = 0; i < wordCount_; ++i) bits_[i] &= other.bits_[i];
}

void TDataBitmap::OrWith(const TDataBitmap& other) {
  assert(other.wordCount_ >= wordCount_);
  for (int32_t i = 0; i < wordCount_; ++i) bits_[i] |= other.bits_[i];
  // `other` may be larger and hold bits above this size.
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
}

void TDataBitmap::Invert() {
  for (int32_t i = 0; i < wordCount_; ++i) bits_[i] = ~bits_[i];
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
}

void TDataBitmap::ClearAll() {
  std::fill(bits_.begin(), bits_.begin() + wordCount_, 0u);
}

void TDataBitmap::SetAll() {
  std::fill(bits_.begin(), bits_.begin() + wordCount_, ~0u);
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
}

void TDataBitmap::Assign(const TDataBitmap& other) {
  if (&other == this) return;
  SetSize(other.bitCount_);
  size_t words = std::min(bits_.size(), other.bits_.size());
  if (words != 0) std::memcpy(bits_.data(), other.bits_.data(), words * sizeof(uint32_t));
}

}  // namespace vaskor
