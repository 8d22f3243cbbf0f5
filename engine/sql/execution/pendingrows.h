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
      : TPendingRows(target, rowSize, batched, owned_) {}
  // The room in `room`, which the caller keeps from run to run: it grows when too small and is not
  // cleared: for a caller that adds whole rows only.
  TPendingRows(TDataCursor& target, size_t rowSize, bool batched, std::vector<uint8_t>& room)
      : target_(target), rowSize_(rowSize), batched_(batched && rowSize > 0) {
    if (!batched_) return;
    if (room.size() < kRows * rowSize) room.resize(kRows * rowSize);
    bytes_ = room.data();
  }

  bool Batched() const { return batched_; }
  bool Full() const { return count_ == kRows; }
  size_t Count() const { return count_; }
  uint8_t* Row(size_t n) { return bytes_ + n * rowSize_; }
  // Room for the next row, counted as waiting: the caller fills it.
  uint8_t* Take() { return Row(count_++); }
  void Add(const uint8_t* row) { std::memcpy(Take(), row, rowSize_); }
  void Flush() {
    if (count_ > 0) target_.AppendRecords(bytes_, count_);
    count_ = 0;
  }

 private:
  TDataCursor& target_;
  size_t rowSize_;
  bool batched_;
  std::vector<uint8_t> owned_;
  uint8_t* bytes_ = nullptr;
  size_t count_ = 0;
};

}  // namespace vaskor
