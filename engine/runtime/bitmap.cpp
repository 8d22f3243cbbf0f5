// TDataBitmap: whole-word operations over the span of words that may hold set bits, with the last partial
// word masked wherever bits could be set, so that nothing above the size is ever 1 (a later growth
// relies on it) and nothing outside the span is ever 1 (every operation skips what lies outside it).
#include "engine/runtime/bitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>

namespace vaskor {

thread_local uint64_t TDataBitmap::wordsVisited_ = 0;

void TDataBitmap::SetSize(int32_t n) {
  // The rounded size must fit in 32 bits.
  constexpr int32_t kMaxSize = INT32_MAX & ~31;
  assert(n >= 0 && n <= kMaxSize);
  n = std::clamp(n, 0, kMaxSize);
  if (n == bitCount_) return;
  bitCount_ = n;
  bitsInLastWord_ = n % 32;
  roundedBitCount_ = bitsInLastWord_ != 0 ? (n / 32) * 32 + 32 : n;
  wordCount_ = roundedBitCount_ / 32;
  if (bits_.size() < static_cast<size_t>(wordCount_)) bits_.resize(wordCount_, 0);
  if (SpanEmpty()) return;
  // A shrink clears what now lies above the size: the tail of the new last word and the words that
  // dropped out, of which only those in the span can be set.
  if (wordCount_ < spanHigh_) {
    const int32_t from = std::max(wordCount_, spanLow_);
    Visited(spanHigh_ - from);
    std::fill(bits_.begin() + from, bits_.begin() + spanHigh_, 0u);
    SetSpan(spanLow_, wordCount_);
  }
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
}

void TDataBitmap::ClearBit(int32_t n) {
  assert(n >= 1 && n <= bitCount_);
  const int32_t word = (n - 1) >> 5;
  bits_[static_cast<size_t>(word)] &= ~(1u << ((n - 1) & 31));
  // A set emptied bit by bit (the record locks of a statement given back one by one) would otherwise
  // keep its widest span, and every later search would walk it.
  if (bits_[static_cast<size_t>(word)] != 0 || (word != spanLow_ && word != spanHigh_ - 1)) return;
  while (spanLow_ < spanHigh_ && bits_[static_cast<size_t>(spanHigh_ - 1)] == 0) --spanHigh_;
  while (spanLow_ < spanHigh_ && bits_[static_cast<size_t>(spanLow_)] == 0) ++spanLow_;
  if (spanLow_ >= spanHigh_) SetSpan(0, 0);
}

int32_t TDataBitmap::CountSet() const {
  int32_t count = 0;
  Visited(spanHigh_ - spanLow_);
  for (int32_t i = spanLow_; i < spanHigh_; ++i) {
    if (bits_[i] != 0) count += std::popcount(bits_[i]);
  }
  return count;
}

bool TDataBitmap::FindNextNth(int32_t& pos, int32_t n) const {
  assert(n >= 1);
  int32_t start = std::max(pos, 0);  // bit number `start` + 1 is the first candidate
  if (n < 1 || start >= bitCount_ || SpanEmpty()) return false;
  int32_t word = start >> 5;
  if (word >= spanHigh_) return false;
  uint32_t bits = 0;
  if (word < spanLow_) {
    word = spanLow_;
    bits = bits_[word];
  } else {
    bits = bits_[word] & (~0u << (start & 31));
  }
  const int32_t first = word;
  struct TTally {
    const int32_t& From;
    const int32_t& To;
    ~TTally() { Visited(To - From + 1); }
  } tally{first, word};
  if (n == 1) {
    // The nearest set bit: empty words are passed without counting.
    while (bits == 0) {
      if (++word >= spanHigh_) return false;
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
    if (++word >= spanHigh_) return false;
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
  if (n < 1 || start <= 1 || SpanEmpty()) return false;
  int32_t index = start - 2;
  int32_t word = index >> 5;
  if (word < spanLow_) return false;
  uint32_t bits = 0;
  if (word >= spanHigh_) {
    word = spanHigh_ - 1;
    bits = bits_[word];
  } else {
    const int32_t top = index & 31;
    bits = bits_[word] & (top == 31 ? ~0u : (1u << (top + 1)) - 1);
  }
  const int32_t first = word;
  struct TTally {
    const int32_t& From;
    const int32_t& To;
    ~TTally() { Visited(From - To + 1); }
  } tally{first, word};
  for (;;) {
    int32_t here = bits != 0 ? std::popcount(bits) : 0;
    if (passed + here >= n) {
      for (int32_t skip = n - passed - 1; skip > 0; --skip) bits &= ~(0x80000000u >> std::countl_zero(bits));
      pos = word * 32 + (31 - std::countl_zero(bits)) + 1;
      passed = n;
      return true;
    }
    passed += here;
    if (word <= spanLow_) return false;
    bits = bits_[--word];
  }
}

void TDataBitmap::AndWith(const TDataBitmap& other) {
  assert(other.wordCount_ >= wordCount_);
  if (SpanEmpty()) return;
  const int32_t low = std::max(spanLow_, other.spanLow_);
  const int32_t high = std::min(spanHigh_, other.spanHigh_);
  Visited(spanHigh_ - spanLow_);
  if (low >= high) {
    std::fill(bits_.begin() + spanLow_, bits_.begin() + spanHigh_, 0u);
    SetSpan(0, 0);
    return;
  }
  std::fill(bits_.begin() + spanLow_, bits_.begin() + low, 0u);
  for (int32_t i = low; i < high; ++i) bits_[i] &= other.bits_[i];
  std::fill(bits_.begin() + high, bits_.begin() + spanHigh_, 0u);
  SetSpan(low, high);
}

void TDataBitmap::OrWith(const TDataBitmap& other) {
  assert(other.wordCount_ >= wordCount_);
  // `other` may be larger and hold bits above this size.
  const int32_t low = other.spanLow_;
  const int32_t high = std::min(other.spanHigh_, wordCount_);
  if (low >= high) return;
  Visited(high - low);
  for (int32_t i = low; i < high; ++i) bits_[i] |= other.bits_[i];
  if (high == wordCount_) bits_[wordCount_ - 1] &= LastWordMask();
  if (SpanEmpty()) {
    SetSpan(low, high);
  } else {
    SetSpan(std::min(spanLow_, low), std::max(spanHigh_, high));
  }
}

void TDataBitmap::AndNotWith(const TDataBitmap& other) {
  assert(other.wordCount_ >= wordCount_);
  const int32_t low = std::max(spanLow_, other.spanLow_);
  const int32_t high = std::min(spanHigh_, other.spanHigh_);
  if (low >= high) return;
  Visited(high - low);
  for (int32_t i = low; i < high; ++i) bits_[i] &= ~other.bits_[i];
}

void TDataBitmap::Invert() {
  Visited(wordCount_);
  for (int32_t i = 0; i < wordCount_; ++i) bits_[i] = ~bits_[i];
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
  SetSpan(0, wordCount_);
}

void TDataBitmap::ClearAll() {
  Visited(spanHigh_ - spanLow_);
  if (!SpanEmpty()) std::fill(bits_.begin() + spanLow_, bits_.begin() + spanHigh_, 0u);
  SetSpan(0, 0);
}

void TDataBitmap::SetAll() {
  Visited(wordCount_);
  std::fill(bits_.begin(), bits_.begin() + wordCount_, ~0u);
  if (wordCount_ > 0) bits_[wordCount_ - 1] &= LastWordMask();
  SetSpan(0, wordCount_);
}

void TDataBitmap::Assign(const TDataBitmap& other) {
  if (&other == this) return;
  SetSize(other.bitCount_);
  // Both sizes are now alike, and so are the spans' bounds: the other's span lies within its size.
  ClearAll();
  if (other.SpanEmpty()) return;
  Visited(other.spanHigh_ - other.spanLow_);
  std::memcpy(bits_.data() + other.spanLow_, other.bits_.data() + other.spanLow_,
              static_cast<size_t>(other.spanHigh_ - other.spanLow_) * sizeof(uint32_t));
  SetSpan(other.spanLow_, other.spanHigh_);
}

}  // namespace vaskor
