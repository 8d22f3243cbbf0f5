// A dataset of the framework over a small in-memory table, for tests of the framework itself.
// Invariant: the rows vector is the whole table; the position indexes it (-1 before the first row).
#pragma once

#include <cstring>
#include <vector>

#include "platform/dataset/dataset.h"

namespace vaskor::test {

// Records of one int32 field "N" (null byte + 4 bytes) kept in a vector; posting a negative value fails.
class MemoryDataSet : public TDataSet {
 public:
  explicit MemoryDataSet(std::vector<int32_t> rows) : TDataSet(nullptr), rows_(std::move(rows)) {}
  ~MemoryDataSet() override { Close(); }

  std::vector<int32_t> rows_;
  int failingPosts = 0;  // posts that fail before one succeeds

 protected:
  static constexpr int kSize = 5 + sizeof(int32_t);  // null byte, value, record index
  TRecordBuffer AllocRecordBuffer() override { return new uint8_t[kSize + sizeof(int32_t)](); }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    delete[] buffer;
    buffer = nullptr;
  }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool) override {
    int next = position_ + (mode == gmNext ? 1 : mode == gmPrior ? -1 : 0);
    if (next < 0) return grBOF;
    if (next >= static_cast<int>(rows_.size())) return grEOF;
    position_ = next;
    buffer[0] = 1;
    std::memcpy(buffer + 1, &rows_[static_cast<size_t>(position_)], 4);
    return grOK;
  }
  void InternalOpen() override {
    FieldDefs().Clear();
    FieldDefs().Add({.Name = "N", .DataType = ftInteger, .FieldNo = 1});
    CreateFields();
    position_ = -1;
  }
  void InternalClose() override { DestroyFields(); }
  bool IsCursorOpen() const override { return FieldCount() > 0; }
  void InternalInitFieldDefs() override {}
  void InternalFirst() override { position_ = -1; }
  void InternalLast() override { position_ = static_cast<int>(rows_.size()); }
  void InternalPost() override {
    if (failingPosts > 0) {
      --failingPosts;
      throw EDatabaseError("post failed");
    }
    int32_t value;
    std::memcpy(&value, ActiveBuffer() + 1, 4);
    if (value < 0) throw EDatabaseError("negative");
    if (State() == dsInsert) {
      rows_.push_back(value);
      position_ = static_cast<int>(rows_.size()) - 1;
    } else {
      rows_[static_cast<size_t>(position_)] = value;
    }
  }
  void InternalDelete() override { rows_.erase(rows_.begin() + position_); }
  void InternalInitRecord(TRecordBuffer buffer) override { std::memset(buffer, 0, kSize); }
  void InternalCancel() override {
    if (position_ >= static_cast<int>(rows_.size())) position_ = static_cast<int>(rows_.size()) - 1;
  }
  bool GetFieldData(TField&, void* buffer) override {
    if (ActiveBuffer()[0] == 0) return false;
    std::memcpy(buffer, ActiveBuffer() + 1, 4);
    return true;
  }
  void SetFieldData(TField& field, const void* buffer) override {
    if (State() != dsEdit && State() != dsInsert) throw EDatabaseError("Dataset not in edit or insert mode");
    ActiveBuffer()[0] = buffer != nullptr;
    if (buffer != nullptr) std::memcpy(ActiveBuffer() + 1, buffer, 4);
    DataEvent(deFieldChange, &field);
  }
  int32_t GetRecordCount() override { return static_cast<int32_t>(rows_.size()); }

 private:
  int position_ = -1;
};

}  // namespace vaskor::test
