// Tests of the dataset over a table cursor: navigation, the append/edit/post/cancel/delete cycle with
// the engine's errors, record numbers, and field access without a current record.
#include "engine/components/vaskordataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldtypes.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// A dataset on one table of a directory, opened shared.
class TTestDataSet : public TVASKORDataSet {
 public:
  // The directory is kept by reference and must outlive the dataset.
  TTestDataSet(TDataDirectory& directory, std::string table)
      : TVASKORDataSet(nullptr), directory_(directory), table_(std::move(table)) {}
  // Closes while this class is still whole. In the base destructor the members and overrides
  // defined here would already be gone.
  ~TTestDataSet() override { Close(); }

 protected:
  // Hands the open cursor to the dataset, which works with it from then on.
  TDataCursor* CreateCursor() override {
    TDataCursor* cursor = TDataCursor::Create(directory_);
    try {
      cursor->SetTableName(table_);
      cursor->OpenCursor();
    } catch (...) {
      // The caller gets no pointer when opening fails, so the cursor has to be destroyed here
      // before the error goes on.
      cursor->Destroy();
      throw;
    }
    return cursor;
  }

 private:
  TDataDirectory& directory_;
  std::string table_;
};

// Works with a storage engine of its own, so these tests open their datasets without a database or
// session component. The table "people" is created anew for each test.
class VASKORDataSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    directory_ = std::make_unique<TDataDirectory>(*session_, "Shop", dir_.Path());
    // ID (integer, primary key), Name (string of 20, described "Full name"), Notes (memo).
    std::vector<TFieldDescriptor> fields = {test::Field(1, "ID", fdInteger),
                                            test::Field(2, "Name", fdString, 20),
                                            test::Field(3, "Notes", fdBlob, 0, fsMemo)};
    fields[1].Description = "Full name";
    // The braces zero all slots. Just the first is filled, with field number 1, which puts the
    // index on ID.
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    TDataCursor* creator = TDataCursor::Create(*directory_);
    creator->SetTableName("people");
    // Creating the table needs no sharing, and the exclusive cursor is destroyed again below,
    // before the tests open the table shared.
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "People", 4096, 512, 0, nullptr, {}, {}, false, fields, 0,
                         indexes, false);
    creator->Destroy();
  }
  // Taken down from the top: the datasets hold cursors on the directory, the directory belongs to
  // a session of the engine, and the engine stops last.
  void TearDown() override {
    dataSets_.clear();
    directory_.reset();
    engine_.Stop();
  }

  // Each call gives a further dataset with its own cursor on the same table, so two of them act
  // like two users. References stay valid because the vector stores pointers.
  TTestDataSet& Open() {
    dataSets_.push_back(std::make_unique<TTestDataSet>(*directory_, "people"));
    dataSets_.back()->Open();
    return *dataSets_.back();
  }

  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataDirectory> directory_;
  std::vector<std::unique_ptr<TTestDataSet>> dataSets_;
};

TEST_F(VASKORDataSetTest, OpensWithTheTableFieldsAndNavigatesInKeyOrder) {
  TTestDataSet& data = Open();
  ASSERT_EQ(data.FieldCount(), 3);
  EXPECT_EQ(data.Fields(0).FieldName(), "ID");
  EXPECT_EQ(data.Fields(1).DataType(), ftString);
  EXPECT_EQ(data.Fields(1).Size(), 20);
  EXPECT_TRUE(data.IsEmpty());

  // Appended out of key order, so the order read below can come only from the index and not from
  // the order of insertion.
  for (int32_t id : {30, 10, 20}) test::AppendRow(data, id, "N" + std::to_string(id));
  EXPECT_EQ(data.RecordCount(), 3);
  // The posted record is the current one, wherever its key placed it.
  EXPECT_EQ(data.Fields(0).AsInteger(), 20);
  // 20 was appended last but is the second key of 10, 20, 30.
  EXPECT_EQ(data.RecNo(), 2);

  data.First();
  std::string seen;
  while (!data.Eof()) {
    seen += data.Fields(1).AsString() + "@" + std::to_string(data.RecNo()) + " ";
    data.Next();
  }
  EXPECT_EQ(seen, "N10@1 N20@2 N30@3 ");
  data.Last();
  EXPECT_EQ(data.Fields(0).AsInteger(), 30);
  EXPECT_EQ(data.RecNo(), 3);
  data.Prior();
  EXPECT_EQ(data.Fields(0).AsInteger(), 20);

  // Record numbers start at 1 and follow the key order.
  data.SetRecNo(1);
  EXPECT_EQ(data.Fields(0).AsInteger(), 10);
}

TEST_F(VASKORDataSetTest, DuplicateKeyKeepsTheRecordInInsertState) {
  TTestDataSet& data = Open();
  test::AppendRow(data, 1, "First");
  data.Append();
  data.Fields(0).SetAsInteger(1);
  data.Fields(1).SetAsString("Second");
  // The key is checked when the record is posted, not when the field is set.
  EXPECT_EQ(test::EngineCodeOf([&] { data.Post(); }), 9729);
  // The failed post keeps the insert going with all typed values, so correcting the key is enough
  // to post again.
  EXPECT_EQ(data.State(), dsInsert);
  EXPECT_EQ(data.Fields(1).AsString(), "Second");
  data.Fields(0).SetAsInteger(2);
  data.Post();
  EXPECT_EQ(data.State(), dsBrowse);
  // The count is 2, not 3: the failed attempt stored nothing.
  EXPECT_EQ(data.RecordCount(), 2);
}

TEST_F(VASKORDataSetTest, EditPostCancelAndDelete) {
  TTestDataSet& data = Open();
  for (int32_t id : {1, 2, 3}) test::AppendRow(data, id, "N" + std::to_string(id));
  data.First();
  data.Edit();
  data.Fields(1).SetAsString("Changed");
  // During an edit the field returns the new text, while the old value still gives what the record
  // held before.
  EXPECT_EQ(data.Fields(1).OldValue().AsString(), "N1");
  data.Post();
  data.Next();
  data.Edit();
  data.Fields(1).SetAsString("Dropped");
  data.Cancel();
  EXPECT_EQ(data.Fields(1).AsString(), "N2");

  // The current record is the second of 1, 2, 3. After the delete its successor 3 takes its place
  // and two records remain.
  data.Delete();
  EXPECT_EQ(data.RecordCount(), 2);
  EXPECT_EQ(data.Fields(0).AsInteger(), 3);  // the neighbour becomes current

  // A second cursor reads the rows from the table, which proves that the changes did not stay in
  // the first dataset's buffers.
  TTestDataSet& other = Open();
  EXPECT_EQ(other.Fields(1).AsString(), "Changed");
  other.Next();
  EXPECT_EQ(other.Fields(0).AsInteger(), 3);
}

TEST_F(VASKORDataSetTest, EditingARecordAnotherCursorChangedFailsAtEdit) {
  TTestDataSet& mine = Open();
  test::AppendRow(mine, 1, "Old");
  TTestDataSet& theirs = Open();
  // Reads the row before the other dataset changes it, so this copy is out of date from the post
  // below onwards.
  mine.First();
  theirs.Edit();
  theirs.Fields(1).SetAsString("Theirs");
  theirs.Post();
  // The conflict shows when the edit is asked for, before anything is typed, and the dataset stays
  // in browse state.
  EXPECT_EQ(test::EngineCodeOf([&] { mine.Edit(); }), 8708);
  EXPECT_EQ(mine.State(), dsBrowse);
  // Reading the row again brings in the other user's text.
  mine.Refresh();
  EXPECT_EQ(mine.Fields(1).AsString(), "Theirs");
}

TEST_F(VASKORDataSetTest, NoRecordMeansNoValue) {
  TTestDataSet& data = Open();
  EXPECT_TRUE(data.Fields(0).IsNull());
  EXPECT_TRUE(data.Fields(1).Value().IsNull());
  // 0 stands for "no record". A new record that has not been posted reports the same number
  // further down, since it has no place in the order yet.
  EXPECT_EQ(data.RecNo(), 0);
  EXPECT_TRUE(data.GetBookmark().empty());
  // A new record's old values are null.
  data.Append();
  EXPECT_TRUE(data.Fields(0).OldValue().IsNull());
  EXPECT_EQ(data.RecNo(), 0);
  data.Cancel();
}

// The old values, the search record and the filter's candidate of one open are never seen by the
// next: whatever the last open did with them, the dataset opened again shows null old values and
// searches and filters the rows as another cursor left them in between.
TEST_F(VASKORDataSetTest, AnOpenAgainStartsFromNothingTheLastOpenLeft) {
  struct Case {
    const char* Name;
    // The work done between the first open and the close. It starts on the record with ID 1.
    void (*Work)(TTestDataSet&);
  };
  const Case cases[] = {
      {"nothing", [](TTestDataSet&) {}},
      {"an edit posted",
       [](TTestDataSet& data) {
         data.Edit();
         data.Fields(1).SetAsString("Edited");
         data.Post();
       }},
      {"an edit cancelled",
       [](TTestDataSet& data) {
         data.Edit();
         data.Fields(1).SetAsString("Dropped");
         data.Cancel();
       }},
      {"a delete", [](TTestDataSet& data) { data.Delete(); }},
      {"a lookup",
       [](TTestDataSet& data) { EXPECT_FALSE(data.Lookup("ID", {TVariant(int64_t{2})}, "Name").IsNull()); }},
      {"a filter",
       [](TTestDataSet& data) {
         // Rejects ID 1, so the filter has to read past a row it does not accept and leaves a
         // candidate behind.
         data.SetOnFilterRecord(
             [](TDataSet& filtered, bool& accept) { accept = filtered.Fields(0).AsInteger() != 1; });
         data.SetFiltered(true);
         data.First();
         data.SetFiltered(false);
         data.SetOnFilterRecord(nullptr);
       }},
  };
  TTestDataSet& data = Open();
  TTestDataSet& other = Open();
  // Each round empties the table and appends the same three rows, so a delete or an edit in one
  // case does not change the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    while (!data.IsEmpty()) data.Delete();
    for (int32_t id : {1, 2, 3}) test::AppendRow(data, id, "N" + std::to_string(id));
    // Moves to ID 1. No case removes ID 2, so the checks after reopening find that row whatever
    // the work was.
    data.First();
    c.Work(data);
    data.Close();
    // This dataset stayed open while the rows were deleted and appended again, so it has to read
    // them anew before it can find and edit one.
    other.Refresh();
    ASSERT_TRUE(other.Locate("ID", {TVariant(int64_t{2})}, 0));
    other.Edit();
    other.Fields(1).SetAsString("Theirs");
    other.Post();

    data.Open();
    // The memo has no old value to read.
    EXPECT_TRUE(data.Fields(0).OldValue().IsNull());
    EXPECT_TRUE(data.Fields(1).OldValue().IsNull());
    // "N2" here would mean that the search had answered from a record kept from before the close.
    EXPECT_EQ(data.Lookup("ID", {TVariant(int64_t{2})}, "Name").AsString(), "Theirs");
    std::vector<std::string> seen;
    // The handler also notes each name it is shown, so the test sees the candidate records
    // themselves and not just the result of the filter.
    data.SetOnFilterRecord([&](TDataSet& filtered, bool& accept) {
      seen.push_back(filtered.Fields(1).AsString());
      accept = filtered.Fields(0).AsInteger() == 2;
    });
    data.SetFiltered(true);
    data.First();
    EXPECT_EQ(data.Fields(1).AsString(), "Theirs");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Theirs"), seen.end());
    // The next round deletes until the dataset is empty; with the filter still on it would leave
    // the rejected rows behind. The handler has to go too, as it refers to a list that ends with
    // this round.
    data.SetFiltered(false);
    data.SetOnFilterRecord(nullptr);
  }
}

TEST_F(VASKORDataSetTest, WritingOutsideAnEditFails) {
  TTestDataSet& data = Open();
  test::AppendRow(data, 1, "One");
  try {
    // The setter itself refuses, because the dataset is in browse state after the append was
    // posted.
    data.Fields(1).SetAsString("x");
    ADD_FAILURE() << "nothing raised";
  } catch (const EDatabaseError& error) {
    EXPECT_EQ(error.Message(), "Table is not in edit or insert mode");
  }
}

TEST_F(VASKORDataSetTest, BookmarksReturnToTheirRecord) {
  TTestDataSet& data = Open();
  for (int32_t id : {1, 2, 3}) test::AppendRow(data, id, "N" + std::to_string(id));
  data.First();
  data.Next();
  std::vector<uint8_t> second = data.GetBookmark();
  data.Last();
  std::vector<uint8_t> third = data.GetBookmark();
  // -1 means that the first bookmark's record comes before the second's.
  EXPECT_EQ(data.CompareBookmarks(second.data(), third.data()), -1);
  EXPECT_EQ(data.CompareBookmarks(nullptr, nullptr), 0);
  // A missing bookmark sorts after a real one and equals another missing one.
  EXPECT_EQ(data.CompareBookmarks(second.data(), nullptr), -1);
  EXPECT_EQ(data.CompareBookmarks(nullptr, second.data()), 1);
  data.GotoBookmark(second);
  EXPECT_EQ(data.Fields(0).AsInteger(), 2);
}

TEST_F(VASKORDataSetTest, CopyOnAppendStartsFromTheCurrentRecord) {
  TTestDataSet& data = Open();
  test::AppendRow(data, 1, "Template");
  data.SetCopyOnAppend(true);
  data.Append();
  EXPECT_EQ(data.Fields(1).AsString(), "Template");
  // The copied values count as the old ones as well, so the new record does not start with null
  // old values.
  EXPECT_EQ(data.Fields(1).OldValue().AsString(), "Template");
  // The copy carried ID 1 along, which would break the unique key on posting.
  data.Fields(0).SetAsInteger(2);
  data.Post();
  EXPECT_EQ(data.RecordCount(), 2);
  EXPECT_EQ(data.Fields(1).AsString(), "Template");

  data.SetCopyOnAppend(false);
  data.Append();
  EXPECT_TRUE(data.Fields(1).IsNull());
  EXPECT_TRUE(data.Fields(1).OldValue().IsNull());
  data.Cancel();
}

TEST_F(VASKORDataSetTest, ReadsWholeBlobs) {
  TTestDataSet& data = Open();
  std::vector<uint8_t> bytes;
  // BLOBs are addressed by field number, so 3 is Notes, although Fields would count it as 2. The
  // result is the length in bytes.
  EXPECT_EQ(data.GetBlobFieldData(3, bytes), 0) << "no record, no BLOB";
  const std::string text(5000, 'm');
  data.Append();
  data.Fields(0).SetAsInteger(1);
  TDataCursor& cursor = *data.Cursor();
  // Transient: the post writes the BLOB and releases it.
  cursor.OpenBlob(3, data.ActiveBuffer(), false, true, false, 2);
  // Puts all 5000 bytes into the memo of the record being inserted. They reach the table with the
  // post.
  cursor.PutBlob(3, data.ActiveBuffer(), false, static_cast<int32_t>(text.size()), text.data(), 0);
  data.Post();
  test::AppendRow(data, 2, "empty memo");

  data.First();
  ASSERT_EQ(data.GetBlobFieldData(3, bytes), 5000);
  // Compares as many bytes as the call reported, and does not rely on the size of the vector.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5000), text);
  data.Next();
  // A memo that was not filled gives length 0, the same answer as for no record at all.
  EXPECT_EQ(data.GetBlobFieldData(3, bytes), 0);
  EXPECT_EQ(cursor.OpenBlobCount(), 0) << "reading leaves no BLOB open";
}

TEST_F(VASKORDataSetTest, LocateMovesAndLookupStays) {
  TTestDataSet& data = Open();
  for (int32_t id : {1, 2, 3}) test::AppendRow(data, id, "N" + std::to_string(id));
  data.First();
  // Finds the row with ID 3 and returns its Name, while the dataset stays on ID 1.
  EXPECT_EQ(data.Lookup("ID", {TVariant(int64_t{3})}, "Name").AsString(), "N3");
  // No match gives a null value rather than an error.
  EXPECT_TRUE(data.Lookup("ID", {TVariant(int64_t{9})}, "Name").IsNull());
  EXPECT_EQ(data.Fields(0).AsInteger(), 1);
  data.Next();
  EXPECT_EQ(data.Fields(0).AsInteger(), 2) << "after a lookup the dataset moves on from its own record";

  EXPECT_TRUE(data.Locate("ID", {TVariant(int64_t{3})}, 0));
  EXPECT_EQ(data.Fields(1).AsString(), "N3");
  // A failed search is reported by the result alone and leaves the dataset in browse state.
  EXPECT_FALSE(data.Locate("ID", {TVariant(int64_t{7})}, 0));
  EXPECT_EQ(data.State(), dsBrowse);
}

TEST_F(VASKORDataSetTest, LocateRefusesMalformedSearches) {
  TTestDataSet& data = Open();
  test::AppendRow(data, 1, "One");
  struct Case {
    const char* fields;
    std::vector<TVariant> values;
    const char* message;
  };
  // The empty field list has no values either, so the counts would agree; it gets a message of its
  // own. "Nope" comes with one value, so it passes the count check and fails on the name.
  const Case cases[] = {
      {"", {}, "No fields specified for locate"},
      {"ID", {}, "The number of key values does not match the number of key fields"},
      {"ID",
       {TVariant(int64_t{1}), TVariant(int64_t{2})},
       "The number of key values does not match the number of key fields"},
      {"Nope", {TVariant(int64_t{1})}, "Field 'Nope' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    try {
      data.Locate(c.fields, c.values, 0);
      ADD_FAILURE() << "nothing raised";
    } catch (const EDatabaseError& error) {
      EXPECT_EQ(error.Message(), c.message);
    }
    // A refused search leaves the dataset in browse state and on its record.
    EXPECT_EQ(data.State(), dsBrowse);
    EXPECT_EQ(data.Fields(1).AsString(), "One");
  }
}

TEST_F(VASKORDataSetTest, LabelsFromDescriptionsAndReadAhead) {
  TTestDataSet& data = Open();
  EXPECT_EQ(data.FieldByName("Name").DisplayLabel(), "Name");
  // Acts at once on the open dataset. Just Name has a description in the test table, so the other
  // fields keep their names as labels.
  data.SetAutoDisplayLabels(true);
  EXPECT_EQ(data.FieldByName("Name").DisplayLabel(), "Full name");
  EXPECT_EQ(data.FieldByName("ID").DisplayLabel(), "ID") << "a field without a description keeps its name";
  data.Close();
  data.Open();
  EXPECT_EQ(data.FieldByName("Name").DisplayName(), "Full name") << "the labels come back on open";

  EXPECT_EQ(data.Cursor()->ReadAheadCount(), 1);
  data.SetBlockReadSize(8);
  EXPECT_EQ(data.Cursor()->ReadAheadCount(), 8);
  data.SetBlockReadSize(0);
  EXPECT_EQ(data.BlockReadSize(), 8) << "a size below 1 is ignored";
  data.Close();
  data.Open();
  // The size is remembered by the dataset and given to the new cursor, since closing and opening
  // creates another one.
  EXPECT_EQ(data.Cursor()->ReadAheadCount(), 8);
}

TEST_F(VASKORDataSetTest, FilteredRecordCountsFollowTheEngineSetting) {
  TTestDataSet& data = Open();
  // The caller supplies the buffer, which must hold a whole record of the cursor.
  std::vector<uint8_t> record(static_cast<size_t>(data.Cursor()->GetRecordSize()));
  EXPECT_FALSE(data.GetCurrentRecord(record.data())) << "an empty dataset has no current record";
  for (int32_t id : {1, 2, 3}) test::AppendRow(data, id, "N" + std::to_string(id));
  data.SetFilter("ID > 1");
  data.SetFiltered(true);
  TVASKOREngineInstance& instance = GetEngineInstance();
  // The setting belongs to the global instance and not to this dataset, so the value found is put
  // back after the checks.
  const bool saved = instance.FilterRecordCounts();
  instance.SetFilterRecordCounts(true);
  EXPECT_EQ(data.RecordCount(), 2);
  EXPECT_FALSE(data.IsSequenced());
  // Turning the setting off makes RecordCount return all 3 rows and lets the dataset count as
  // sequenced, although 2 rows pass the filter.
  instance.SetFilterRecordCounts(false);
  EXPECT_EQ(data.RecordCount(), 3) << "the table's count stands in for the filtered one";
  EXPECT_TRUE(data.IsSequenced());
  // This count goes by the filter even while the setting is off.
  EXPECT_EQ(data.GetCursorRecordCount(), 2);
  instance.SetFilterRecordCounts(saved);

  EXPECT_TRUE(data.GetCurrentRecord(record.data()));
  bool isNull = true;
  int32_t id = 0;
  // Reads field number 1 straight from the copied bytes. The 2 is the first ID that the filter
  // lets through.
  data.Cursor()->GetField(1, record.data(), isNull, &id);
  EXPECT_EQ(id, 2);
}

// An update object that only remembers its dataset.
class TPlainUpdateObject : public TVASKORDataSetUpdateObject {
 public:
  TVASKORDataSet* GetDataSet() const override { return dataSet_; }
  void SetDataSet(TVASKORDataSet* value) override { dataSet_ = value; }
  // No statement is offered for any kind of update.
  std::string GetSQL(TUpdateKind) const override { return {}; }

 private:
  TVASKORDataSet* dataSet_ = nullptr;
};

TEST_F(VASKORDataSetTest, UpdateObjectsAndTheUpdateHandler) {
  // Declared before the datasets, so the objects outlive them and can still be told to let go when
  // a dataset is freed.
  TPlainUpdateObject first;
  TPlainUpdateObject second;
  auto one = std::make_unique<TTestDataSet>(*directory_, "people");
  TTestDataSet two(*directory_, "people");
  one->SetUpdateObject(&first);
  EXPECT_EQ(first.GetDataSet(), one.get());
  // Giving the object to a second dataset takes it from the first, and both sides of the link have
  // to change.
  two.SetUpdateObject(&first);
  EXPECT_EQ(first.GetDataSet(), &two);
  EXPECT_EQ(one->UpdateObject(), nullptr) << "an object serves one dataset";
  // Choosing another object releases the one held before.
  two.SetUpdateObject(&second);
  EXPECT_EQ(first.GetDataSet(), nullptr);
  one->SetUpdateObject(&first);
  one.reset();
  EXPECT_EQ(first.GetDataSet(), nullptr) << "a freed dataset lets its object go";

  EXPECT_FALSE(two.PSUpdateRecord(ukInsert, two)) << "without a handler nothing is applied";
  // Starts with a kind that is not passed below, so ukInsert can come only from the handler.
  TUpdateKind seen = ukModify;
  two.OnUpdateRecord = [&](TDataSet&, TUpdateKind kind, TUpdateAction& action) {
    seen = kind;
    EXPECT_EQ(action, uaFail);
    // The result is true only for uaApplied; uaSkip counts as not applied. The action arrives as
    // uaFail, so a handler has to set it to report success.
    action = kind == ukDelete ? uaApplied : uaSkip;
  };
  EXPECT_FALSE(two.PSUpdateRecord(ukInsert, two));
  EXPECT_EQ(seen, ukInsert);
  EXPECT_TRUE(two.PSUpdateRecord(ukDelete, two));
  EXPECT_TRUE(two.PSIsSQLSupported());
}

TEST(VASKORDataSetUpdateErrors, EngineErrorsBecomeUpdateErrors) {
  EVASKOREngineError keyViolation(9729);
  std::unique_ptr<EUpdateError> first = TVASKORDataSet::PSGetUpdateException(keyViolation, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ErrorCode, 9729);
  // No earlier error was given, so the previous code is 0. The second call passes the first error
  // on and gets 9729 there.
  EXPECT_EQ(first->PreviousError, 0);
  EXPECT_EQ(first->Message(), keyViolation.Message());
  std::unique_ptr<EUpdateError> second =
      TVASKORDataSet::PSGetUpdateException(EVASKOREngineError(8708), first.get());
  EXPECT_EQ(second->PreviousError, 9729);
  // An error that is not an engine error is not translated, even with an earlier one at hand, so
  // callers must expect null.
  EXPECT_EQ(TVASKORDataSet::PSGetUpdateException(EDatabaseError("other"), first.get()), nullptr);
}

}  // namespace
}  // namespace vaskor
