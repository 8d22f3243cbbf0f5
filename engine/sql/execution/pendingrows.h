// Result rows that wait to go into a result table a batch at a time, so that their keys past the
// greatest go in as runs on the rightmost leaf instead of one insert each.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor.h"

namespace vaskor {

class TPendingRows {
 public:
  static constexpr size_t kRows = 64;

  // Without `batched` no room is taken: the caller appends its rows one by one.
  TPendingRows(TDataCursor& target, size_t rowSize, bool batched)
      : target_(target), rowSize_(rowSize), bytes_(batched ? kRows * rowSize : 0) {}

  bool Batched() const { return !bytes_.empty(); }
  bool Full() const { return count_ == kRows; }
  size_t Count() const { return count_; }
  uint8_t* Row(size_t n) { return bytes_.data() + n * rowSize_; }
  // Room for the next row, counted as waiting: the caller fills it.
  uint8_t* Take() { return Row(count_++); }
  void Add(const uint8_t* row) { std::memcpy(Take(), row, rowSize_); }
  void Flush() {
    if (count_ > 0) target_.AppendRecords(bytes_.data(), count_);
    count_ = 0;
  }

 private:
  TDataCursor& target_;
  size_t rowSize_;
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

}  // namespace vaskor
