// Behaviour of the framework's dataset over a small in-memory table: navigation, editing, the error
// events and what a failed post leaves behind.
#include "platform/dataset/dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vaskor {
namespace {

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

TEST(DataSet, NavigatesAndReportsTheEnds) {
  MemoryDataSet data({10, 20, 30});
  data.Open();
  EXPECT_EQ(data.State(), dsBrowse);
  EXPECT_TRUE(data.Bof());
  EXPECT_EQ(data.FieldByName("n").AsInteger(), 10);
  data.Next();
  data.Next();
  EXPECT_EQ(data.Fields(0).AsInteger(), 30);
  EXPECT_FALSE(data.Eof());
  data.Next();
  EXPECT_TRUE(data.Eof());
  EXPECT_EQ(data.Fields(0).AsInteger(), 30) << "a failed move keeps the current record";
  data.Last();
  data.Prior();
  EXPECT_EQ(data.Fields(0).AsInteger(), 20);
  data.Close();
  EXPECT_EQ(data.State(), dsInactive);
}

TEST(DataSet, EmptyDataSetIsBothAtTheBeginningAndTheEnd) {
  MemoryDataSet data({});
  data.Open();
  EXPECT_TRUE(data.IsEmpty());
  EXPECT_THROW(data.Delete(), EDatabaseError);
}

TEST(DataSet, StateChecksRaiseTheirTexts) {
  MemoryDataSet data({1});
  try {
    data.First();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on a closed dataset");
  }
  data.Open();
  try {
    data.CheckInactive();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot perform this operation on an open dataset");
  }
  EXPECT_THROW(data.FieldByName("missing"), EDatabaseError);
  EXPECT_THROW(data.Fields(0).SetAsInteger(5), EDatabaseError) << "browse state takes no values";
}

TEST(DataSet, AppendAndEditPostThroughTheHooks) {
  MemoryDataSet data({1});
  std::vector<std::string> events;
  data.BeforePost = [&](TDataSet&) { events.push_back("BeforePost"); };
  data.AfterPost = [&](TDataSet&) { events.push_back("AfterPost"); };
  data.OnNewRecord = [&](TDataSet& d) { d.FieldByName("N").SetAsInteger(7); };
  data.Open();
  data.Append();
  EXPECT_EQ(data.State(), dsInsert);
  EXPECT_EQ(data.Fields(0).AsInteger(), 7);
  data.Post();
  data.Edit();
  data.Fields(0).SetAsInteger(8);
  EXPECT_TRUE(data.Modified());
  data.Post();
  EXPECT_EQ(data.rows_, (std::vector<int32_t>{1, 8}));
  EXPECT_EQ(events, (std::vector<std::string>{"BeforePost", "AfterPost", "BeforePost", "AfterPost"}));
}

TEST(DataSet, AFailedPostDropsThePendingRecord) {
  MemoryDataSet data({1});
  data.Open();
  data.Append();
  data.Fields(0).SetAsInteger(-5);
  EXPECT_THROW(data.Post(), EDatabaseError);
  EXPECT_EQ(data.State(), dsBrowse);
  // The next append starts clean instead of posting the bad record again.
  data.Append();
  data.Fields(0).SetAsInteger(2);
  data.Post();
  EXPECT_EQ(data.rows_, (std::vector<int32_t>{1, 2}));
}

TEST(DataSet, TheFailedPostsErrorTravelsEvenWhenCancellingFails) {
  MemoryDataSet data({});
  data.BeforeCancel = [](TDataSet&) { throw EDatabaseError("cancel refused"); };
  data.Open();
  data.Append();
  data.Fields(0).SetAsInteger(-1);
  try {
    data.Post();
    FAIL();
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "negative");
  }
  EXPECT_EQ(data.State(), dsBrowse);
}

TEST(DataSet, PostErrorEventAnswers) {
  struct Case {
    TDataAction answer;
    bool raises;
    bool abort;
  };
  for (Case c : {Case{daRetry, false, false}, Case{daFail, true, false}, Case{daAbort, true, true}}) {
    MemoryDataSet data({});
    data.failingPosts = 1;
    int calls = 0;
    data.OnPostError = [&](TDataSet&, const std::exception&, TDataAction& action) {
      ++calls;
      action = c.answer;
    };
    data.Open();
    data.Append();
    data.Fields(0).SetAsInteger(3);
    if (!c.raises) {
      data.Post();
      EXPECT_EQ(data.rows_, std::vector<int32_t>{3});
    } else if (c.abort) {
      EXPECT_THROW(data.Post(), EAbort);
    } else {
      EXPECT_THROW(data.Post(), EDatabaseError);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(data.State(), dsBrowse);
  }
}

TEST(DataSet, CancelAndDelete) {
  MemoryDataSet data({1, 2});
  data.Open();
  data.Edit();
  data.Fields(0).SetAsInteger(9);
  data.Cancel();
  EXPECT_EQ(data.Fields(0).AsInteger(), 1);
  data.Delete();
  EXPECT_EQ(data.rows_, std::vector<int32_t>{2});
  EXPECT_EQ(data.Fields(0).AsInteger(), 2);
  EXPECT_EQ(data.RecordCount(), 1);
}

}  // namespace
}  // namespace vaskor
