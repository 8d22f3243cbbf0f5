// The fixture of the navigation and search tests: order tables filled row by row with their keys in
// every index, records deleted behind a cursor's back, and walks that list what a cursor reads.
// Rows and deletions go through the storage layer and the tree, not through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {

struct Row {
  std::string Name;
  int32_t Amount = 0;
};

class NavTest : public CursorTest {
 protected:
  // Frees a cursor however the test leaves.
  struct Held {
    TDataCursor* Cursor;
    explicit Held(TDataCursor* cursor) : Cursor(cursor) {}
    ~Held() { Cursor->Destroy(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    TDataCursor* operator->() const { return Cursor; }
  };

 public:
  // The fields of the order tables and the values a record image holds.
  static const TFieldDescriptor& NameField() {
    static const std::vector<TFieldDescriptor> fields = OrderFields();
    return fields[0];
  }
  static const TFieldDescriptor& AmountField() {
    static const std::vector<TFieldDescriptor> fields = OrderFields();
    return fields[1];
  }
  static std::string NameOf(const uint8_t* record) {
    return reinterpret_cast<const char*>(record + NameField().RecordOffset + 1);
  }
  static int32_t AmountOf(const uint8_t* record) {
    return GetInt32LE(record + AmountField().RecordOffset + 1);
  }

 protected:
  // A record image of the table's size holding the row.
  std::vector<uint8_t> RecordOf(TDataCursor& cursor, const std::string& name, int32_t amount = 0) const {
    std::vector<uint8_t> record(cursor.RecordSize(), 0);
    record[NameField().RecordOffset] = 1;
    std::memcpy(record.data() + NameField().RecordOffset + 1, name.data(), name.size());
    record[AmountField().RecordOffset] = 1;
    PutInt32LE(record.data() + AmountField().RecordOffset + 1, amount);
    return record;
  }

  // Appends the rows to table `name` with their keys in the primary and the secondary indexes.
  void Populate(const std::string& name, const std::vector<Row>& rows) {
    TDataCursor* cursor = NewCursor(name, true);
    cursor->SetOpenWithoutIndexes(true);
    cursor->OpenCursor();
    TDataTable& table = *cursor->Table();
    for (const Row& row : rows) {
      const int32_t number = table.GetPhysicalRecordCount() + 1;
      TRecord* record = nullptr;
      ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
      const std::vector<uint8_t> image = RecordOf(*cursor, row.Name, row.Amount);
      std::memcpy(record->Data(), image.data(), image.size());
      record->SetStatus(0);
      record->SetNextFree(number);
      record->SetRecordID(table.NextRecordID());
      record->SetDirty(true);
      std::vector<uint8_t> stored(record->Data(), record->Data() + image.size());
      table.ReleaseRecord(record);
      table.IncRecordCount();
      for (int32_t index = 0; index <= table.GetIndexCount(); ++index) {
        cursor->SetActiveIndex(static_cast<uint8_t>(index));
        TKeyBuffer key{};
        cursor->BuildKey(stored.data(), key.data());
        cursor->InsertKey(key.data(), number);
      }
    }
    cursor->FlushBuffers(true, false, true, true, false);
    cursor->CloseCursor();
    cursor->Destroy();
  }

  // Deletes physical record `number` as record editing does: its keys out of every index, the slot at
  // the head of the free-record chain, one record less, all written under the table write lock.
  static void DeleteSlot(TDataCursor& writer, int32_t number) {
    TDataTable& table = *writer.Table();
    const uint8_t active = writer.ActiveIndex();
    writer.BeginWrite();
    TRecord* record = nullptr;
    while (!table.GetRecord(&writer, number, false, kDirectionNone, record)) {
    }
    std::vector<uint8_t> image(record->Data(), record->Data() + writer.RecordSize());
    for (int32_t index = 0; index <= table.GetIndexCount(); ++index) {
      writer.SetActiveIndex(static_cast<uint8_t>(index));
      TKeyBuffer key{};
      writer.BuildKey(image.data(), key.data());
      writer.DeleteKey(key.data());
    }
    writer.SetActiveIndex(active);
    record->SetStatus(kRecordFree);
    record->SetNextFree(table.GetFreeRecord());
    record->SetDirty(true);
    table.ReleaseRecord(record);
    table.SetFreeRecord(number);
    table.DecRecordCount();
    writer.FlushBuffers(true, false, true, true, false);
    writer.EndWrite();
  }

  // The amounts GetNextRecord (GetPriorRecord) reads from the beginning (end) on.
  static std::vector<int32_t> Forward(TDataCursor& cursor) {
    std::vector<int32_t> amounts;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == VASKOR_NONE) amounts.push_back(AmountOf(record.data()));
    return amounts;
  }
  static std::vector<int32_t> Backward(TDataCursor& cursor) {
    std::vector<int32_t> amounts;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == VASKOR_NONE) amounts.push_back(AmountOf(record.data()));
    return amounts;
  }
  static std::vector<std::string> Names(TDataCursor& cursor) {
    std::vector<std::string> names;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == VASKOR_NONE) names.push_back(NameOf(record.data()));
    return names;
  }
  static int32_t CurrentAmount(TDataCursor& cursor) { return AmountOf(cursor.CurrentRecord()->Data()); }
  static std::string CurrentName(TDataCursor& cursor) { return NameOf(cursor.CurrentRecord()->Data()); }
};

}  // namespace vaskor::test
