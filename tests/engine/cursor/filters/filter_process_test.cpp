// A filter's verdicts against a real second process: the child changes records straight in the files
// after the parent's filter was evaluated, and the parent's next walk tests them again. The child is
// forked before the parent opens any file; the two step through pipes with bounded waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/filters/filter.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

constexpr int32_t kItemRows = 1000;

int32_t ExtraOfRow(int32_t row) {
  return row * 3 % 11;
}

// "items": ID (auto-increment, primary) and Extra (integer), row i holding ExtraOfRow(i).
void CreateItemRows(TDataDirectory& database) {
  std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                          Field(2, "Extra", fdInteger)};
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = 1;
  TDataCursor* creator = TDataCursor::Create(database);
  creator->SetTableName("items");
  creator->SetExclusive(true);
  creator->CreateTable(0, 1, 0, false, "", "Items", 4096, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                       false);
  creator->Destroy();
  TDataCursor* writer = TDataCursor::Create(database);
  writer->SetTableName("items");
  writer->OpenCursor();
  std::vector<uint8_t> record(writer->RecordSize());
  for (int32_t row = 1; row <= kItemRows; ++row) {
    writer->InitRecord(record.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, ExtraOfRow(row));
    writer->PutField(2, record.data(), false, false, bytes);
    writer->AppendRecord(record.data(), true, true);
  }
  writer->FreeCursor();
}

// Extra of record `number` written straight to the record under the write lock and flushed, as the
// cursor's own bookkeeping never learns.
bool StoreExtraOf(TDataCursor& cursor, int32_t number, int32_t extra) {
  TDataTable& table = *cursor.Table();
  cursor.BeginWrite();
  TRecord* record = nullptr;
  for (int attempt = 0; !table.GetRecord(&cursor, number, false, kDirectionNone, record); ++attempt) {
    if (attempt >= 2) {
      cursor.EndWrite();
      return false;
    }
  }
  const TFieldDescriptor* field = cursor.GetFieldDefByName("Extra");
  record->Data()[field->RecordOffset] = 1;
  PutInt32LE(record->Data() + field->RecordOffset + 1, extra);
  record->SetDirty(true);
  table.ReleaseRecord(record);
  cursor.FlushBuffers(false, false, true, false, false);
  cursor.EndWrite();
  return true;
}

std::vector<int32_t> FilteredIds(TDataCursor& cursor) {
  std::vector<int32_t> ids;
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    uint8_t bytes[4] = {};
    bool isNull = false;
    cursor.GetField(1, record.data(), isNull, bytes);
    ids.push_back(GetInt32LE(bytes));
  }
  return ids;
}

// The parent reads through a cache of a few records, and the record the child changes is one that the
// parent holds neither in its cache nor in the run its walk read last: reading it again takes in the
// change (the refresh drops the parent's cache), and the filter tests the record instead of passing it
// on its evaluation's verdict.
TEST(FilterProcessTest, RecordsAnotherProcessChangedAfterTheEvaluationAreTestedAgain) {
  TempDir dir;
  const std::string folder = dir.Path();
  constexpr int32_t kPassing = 3;  // ExtraOfRow 9, stored 0 by the parent and 7 by the child
  TChildProcess child([folder](TChildProcess& self) {
    // The record to fail comes as a marker: one that the parent's cache does not hold.
    const int32_t failing = self.Receive();
    if (failing <= 0) return 1;
    TProcessSide side(folder, kPatientWaits);
    TDataCursor& cursor = side.Open("items");
    if (!StoreExtraOf(cursor, failing, 0) || !StoreExtraOf(cursor, kPassing, 7)) return 2;
    if (!self.Tell('w') || !self.Await('d')) return 3;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  {
    TProcessSide side(folder, kPatientWaits);
    side.Engine.SetMaxTableDataBufferCount(8);
    CreateItemRows(*side.Db);
    TDataCursor& reader = side.Open("items");
    ASSERT_TRUE(StoreExtraOf(reader, kPassing, 0));
    TFilter* filter =
        reader.AddFilter(nullptr, "Extra >= 6", nullptr, true, nullptr, false, true, false, false);
    reader.ActivateFilter(filter);
    std::set<int32_t> expected;
    for (int32_t row = 1; row <= kItemRows; ++row) {
      if (row != kPassing && ExtraOfRow(row) >= 6) expected.insert(row);
    }
    const std::vector<int32_t> before = FilteredIds(reader);
    EXPECT_EQ(std::set<int32_t>(before.begin(), before.end()), expected);
    // Record numbers are the IDs: the rows were appended in ID order.
    for (const int32_t id : before) EXPECT_TRUE(filter->PassedUnchanged(id)) << "the walk's misses";
    const TDataFile& data = reader.Table()->DataFile();
    const auto uncached = std::find_if(before.begin(), before.end(), [&data](int32_t id) {
      return id < 128 && data.FindCached(id) == nullptr;
    });
    ASSERT_NE(uncached, before.end());
    const int32_t failing = *uncached;

    ASSERT_TRUE(child.Tell(static_cast<char>(failing)));
    ASSERT_TRUE(child.Await('w'));
    const std::vector<int32_t> after = FilteredIds(reader);
    EXPECT_EQ(std::count(after.begin(), after.end(), failing), 0);
    expected.erase(failing);
    expected.insert(kPassing);
    const std::vector<int32_t> again = FilteredIds(reader);
    EXPECT_EQ(std::set<int32_t>(again.begin(), again.end()), expected) << "resynchronised by now";
  }
  ASSERT_TRUE(child.Tell('d'));
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace
}  // namespace vaskor::test
