// The record dataset: field access to one record image of a cursor, as trigger events receive it.
#include "engine/components/basedataset.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "component_fixture.h"
#include "engine/components/vaskordatabase.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/tables/indexdesc.h"
#include "tests/support/storage_fixture.h"

namespace vaskor {
namespace {

// The tests look at one record image through a dataset whose storage is a byte buffer owned by the
// caller. The fixture creates a table, sizes two buffers from its cursor and stores an Amount in
// the old image only. Each test binds the handle to a cursor, a record number and the buffers,
// then works through DataSet(). AmountIn reads the buffer through the cursor instead, so a test
// can tell what really reached the bytes. Binding must come before any use of the dataset, and the
// buffers must keep their size while bound.
class RecordDataSetTest : public test::ComponentTest {
 protected:
  void SetUp() override {
    test::ComponentTest::SetUp();
    database_ = std::make_unique<TVASKORDatabase>(nullptr);
    database_->SetDatabaseName("Memory");
    database_->Open();
    cursor_ = MakeTable("orders", /*hiddenNote=*/true);
    // The cursor decides the record size, so the table must exist before the buffers are sized.
    // InitRecord then makes them blank records in which Amount reads as null.
    record_.assign(static_cast<size_t>(cursor_->GetRecordSize()), 0);
    old_.assign(record_.size(), 0);
    cursor_->InitRecord(record_.data());
    cursor_->InitRecord(old_.data());
    int32_t amount = 5;
    // Field numbers start at 1, so 2 is Amount. Only the old image gets the 5, which lets a test
    // tell the two images apart.
    cursor_->PutField(2, old_.data(), false, false, &amount);
  }
  void TearDown() override {
    // The handle was bound to a cursor made from this database's directory, so it goes first.
    handle_.reset();
    database_.reset();
    test::ComponentTest::TearDown();
  }

  // Name string(20), Amount integer, Note string(10) (hidden when asked); index 1 on Amount.
  TDataCursor* MakeTable(const std::string& name, bool hiddenNote) {
    std::vector<TFieldDescriptor> fields = {test::Field(1, "Name", fdString, 20),
                                            test::Field(2, "Amount", fdInteger),
                                            test::Field(3, "Note", fdString, 10)};
    fields[2].Hidden = hiddenNote ? 1 : 0;
    // The index is described in slot 1 and slot 0 stays blank, while the count passed to
    // CreateTable is 1.
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[1].Name = "ByAmount";
    indexes[1].FieldCount = 1;
    indexes[1].FieldNumbers[0] = 2;
    TDataCursor* cursor = TDataCursor::Create(*database_->EngineDirectory());
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 0, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 1, indexes,
                        true);
    // GetIsIndexField answers for the index selected here, so without this call Amount would have
    // no reason to count as an index field.
    cursor->SetIndexName("ByAmount");
    return cursor;
  }

  // Returns -1 for null, so tests using it should not store a negative Amount.
  int32_t AmountIn(const std::vector<uint8_t>& record) {
    bool isNull = true;
    int32_t value = 0;
    cursor_->GetField(2, record.data(), isNull, &value);
    return isNull ? -1 : value;
  }

  std::unique_ptr<TVASKORDatabase> database_;
  TDataCursor* cursor_ = nullptr;
  std::vector<uint8_t> record_, old_;
  std::unique_ptr<TVASKORRecord> handle_ = std::make_unique<TVASKORRecord>();
};

TEST_F(RecordDataSetTest, OneRecordToNavigate) {
  handle_->Bind(cursor_, 42, false, old_.data(), record_.data());
  TVASKORRecordDataSet& data = handle_->DataSet();
  EXPECT_EQ(data.RecordCount(), 1);
  EXPECT_EQ(data.RecNo(), 42);
  EXPECT_FALSE(data.Eof());
  // With a single record, one step forward already reaches the end, and First must clear that
  // state again.
  data.Next();
  EXPECT_TRUE(data.Eof());
  data.First();
  EXPECT_FALSE(data.Eof());
  data.Last();
  data.Prior();
  EXPECT_TRUE(data.Bof());
}

TEST_F(RecordDataSetTest, HiddenColumnsAreNoFields) {
  handle_->Bind(cursor_, 1, false, old_.data(), record_.data());
  TVASKORRecordDataSet& data = handle_->DataSet();
  // Three columns were declared and Note is hidden, so two remain. The assertion stops the test
  // before Fields(0) is touched if the count is wrong.
  ASSERT_EQ(data.FieldCount(), 2);
  EXPECT_EQ(data.Fields(0).FieldName(), "Name");
  EXPECT_EQ(data.Fields(0).DataType(), ftString);
  EXPECT_EQ(data.Fields(0).Size(), 20);
  EXPECT_EQ(data.FindField("Note"), nullptr);
  EXPECT_TRUE(data.GetIsIndexField(data.FieldByName("Amount")));
  EXPECT_FALSE(data.GetIsIndexField(data.FieldByName("Name")));
}

TEST_F(RecordDataSetTest, AssignedValuesAreInTheCallersRecordAtOnce) {
  handle_->Bind(cursor_, 1, false, old_.data(), record_.data());
  TVASKORRecordDataSet& data = handle_->DataSet();
  handle_->BeginEdit();
  EXPECT_TRUE(handle_->IsEditing());
  data.FieldByName("Amount").SetAsInteger(77);
  EXPECT_EQ(AmountIn(record_), 77) << "before any post";
  data.FieldByName("Name").SetAsString("Widget");
  data.Cancel();
  EXPECT_EQ(AmountIn(record_), 77) << "cancel leaves the written value";
  EXPECT_EQ(data.FieldByName("Name").AsString(), "Widget");
  handle_->BeginEdit();
  // Clearing writes null straight into the bound buffer, which AmountIn reports as -1.
  data.FieldByName("Amount").Clear();
  handle_->EndEdit();
  EXPECT_FALSE(handle_->IsEditing());
  EXPECT_EQ(AmountIn(record_), -1);
}

TEST_F(RecordDataSetTest, ValuesAreOnlyTakenInEditState) {
  handle_->Bind(cursor_, 1, false, old_.data(), record_.data());
  // No BeginEdit came first, so the assignment is dropped without an exception and the buffer's
  // Amount stays null.
  handle_->DataSet().FieldByName("Amount").SetAsInteger(9);
  EXPECT_EQ(AmountIn(record_), -1);
}

TEST_F(RecordDataSetTest, OldValueReadsTheOldRecord) {
  handle_->Bind(cursor_, 1, false, old_.data(), record_.data());
  TVASKORRecordDataSet& data = handle_->DataSet();
  handle_->BeginEdit();
  data.FieldByName("Amount").SetAsInteger(6);
  // The old value comes from the second buffer: 5 there, while the current image already holds 6.
  EXPECT_EQ(data.FieldByName("Amount").OldValue().AsInt64(), 5);
  EXPECT_EQ(data.FieldByName("Amount").AsInteger(), 6);
  handle_->EndEdit();
  // An insert has no old record: old values are null.
  handle_->Bind(cursor_, -1, false, nullptr, record_.data());
  EXPECT_TRUE(handle_->DataSet().FieldByName("Amount").OldValue().IsNull());
}

TEST_F(RecordDataSetTest, RebindingFollowsTheCursor) {
  handle_->Bind(cursor_, 1, false, old_.data(), record_.data());
  // Moves past the record on purpose, so that the next Bind has an end state to clear.
  handle_->DataSet().Next();
  handle_->Bind(cursor_, 2, false, old_.data(), record_.data());
  EXPECT_FALSE(handle_->DataSet().Eof()) << "each binding lands on its record";
  EXPECT_EQ(handle_->DataSet().RecNo(), 2);
  TDataCursor* other = MakeTable("visible", /*hiddenNote=*/false);
  std::vector<uint8_t> record(static_cast<size_t>(other->GetRecordSize()), 0);
  other->InitRecord(record.data());
  // The new cursor has Note visible, so the field list must be rebuilt on binding and grows from
  // two to three.
  handle_->Bind(other, 1, true, nullptr, record.data());
  EXPECT_EQ(handle_->DataSet().FieldCount(), 3);
  EXPECT_NE(handle_->DataSet().FindField("Note"), nullptr);
}

}  // namespace
}  // namespace vaskor
