// The fixture of the cursor tests: a started engine, a session and a database in a temporary folder,
// and tables whose files the storage layer writes directly, with a few records of a name and an amount.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

// Name (string of 20, required), Amount (integer, minimum "0").
inline std::vector<TFieldDescriptor> OrderFields() {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger)};
  fields[0].Required = 1;
  fields[1].MinValue = "0";
  Place(fields);
  return fields;
}

// 0 when a key field names no field (the index is then not written).
inline uint16_t KeySizeOf(const TIndexDescriptor& index, const std::vector<TFieldDescriptor>& fields) {
  return static_cast<uint16_t>(ComputeKeySize(index, [&](uint16_t n) -> const TFieldDescriptor* {
                                 for (const TFieldDescriptor& d : fields) {
                                   if (d.FieldNumber == n) return &d;
                                 }
                                 return nullptr;
                               }).value_or(0));
}

// The default primary index; 1 "ByAmount" on Amount, descending; 2 "ByName" on Name, case-insensitive,
// unique; the full-text slot.
inline std::array<TIndexDescriptor, kIndexSlotCount> OrderIndexes(
    const std::vector<TFieldDescriptor>& fields) {
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = DefaultPrimaryIndex();
  TIndexDescriptor& byAmount = indexes[1];
  byAmount.Name = "ByAmount";
  byAmount.FieldCount = 1;
  byAmount.FieldNumbers[0] = 2;
  byAmount.Descending[0] = 1;
  byAmount.DescendingOption = 1;
  byAmount.KeySize = KeySizeOf(byAmount, fields);
  TIndexDescriptor& byName = indexes[2];
  byName.Name = "ByName";
  byName.FieldCount = 1;
  byName.FieldNumbers[0] = 1;
  byName.CaseInsensitive = 1;
  byName.Unique = 1;
  byName.KeySize = KeySizeOf(byName, fields);
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  return indexes;
}

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    database_ = std::make_unique<TDataDirectory>(*session_, "Shop", dir_.Path());
  }
  void TearDown() override {
    database_.reset();
    engine_.Stop();
  }

  // Writes the table's files through the storage layer and appends `records` records named "A", "B", ...
  // with the amounts 10, 20, ... into the first two fields. Tables of other fields take no secondary
  // index of the order indexes (`secondaryCount` 0).
  void CreateTable(const std::string& name = "orders", int records = 0,
                   const TTableProperties& properties = {},
                   std::vector<TFieldDescriptor> fields = OrderFields(), int32_t secondaryCount = 2) {
    Place(fields);
    ASSERT_TRUE(records == 0 || fields.size() >= 2);
    const std::array<TIndexDescriptor, kIndexSlotCount> indexes = OrderIndexes(fields);
    TDataTable table(*session_, Home(), name, "", {.Exclusive = true});
    table.CreateFiles(properties, fields, secondaryCount, indexes, false, false);
    for (int i = 0; i < records; ++i) {
      const int32_t number = table.GetPhysicalRecordCount() + 1;
      TRecord* record = nullptr;
      ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
      record->SetStatus(0);
      record->SetNextFree(number);
      record->SetRecordID(table.NextRecordID());
      uint8_t* data = record->Data();
      data[fields[0].RecordOffset] = 1;
      data[fields[0].RecordOffset + 1] = static_cast<uint8_t>('A' + i);
      data[fields[1].RecordOffset] = 1;
      PutInt32LE(data + fields[1].RecordOffset + 1, 10 * (i + 1));
      record->SetDirty(true);
      table.ReleaseRecord(record);
      table.IncRecordCount();
    }
    table.Close(false, false);
    if (records > 0) IndexRecords(name, secondaryCount);
  }

  // Writes table `name` with the default primary index and `index` as index 1 (its key size worked out
  // here) in index pages of 1 KB, and opens an exclusive cursor on index 1.
  TDataCursor* CreateOnOneIndex(const std::string& name, std::vector<TFieldDescriptor>& fields,
                                TIndexDescriptor index, TTableProperties properties = {}) {
    Place(fields);
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    index.KeySize = KeySizeOf(index, fields);
    indexes[1] = index;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    properties.IndexPageSize = 1024;
    {
      TDataTable table(*session_, Home(), name, "", {.Exclusive = true});
      table.CreateFiles(properties, fields, 1, indexes, false, false);
      table.Close(false, false);
    }
    TDataCursor* cursor = OpenCursor(name, true);
    cursor->SetActiveIndex(1);
    return cursor;
  }

  // Inserts the key of every record into the primary index and the first `secondaryCount` secondary
  // indexes, through an exclusive cursor that does not position itself.
  void IndexRecords(const std::string& name, int32_t secondaryCount) {
    TDataCursor* cursor = NewCursor(name, true);
    cursor->SetOpenWithoutIndexes(true);
    cursor->OpenCursor();
    TDataTable& table = *cursor->Table();
    for (int32_t index = 0; index <= secondaryCount; ++index) {
      cursor->SetActiveIndex(static_cast<uint8_t>(index));
      for (int32_t number = 1; number <= table.GetPhysicalRecordCount(); ++number) {
        TRecord* record = nullptr;
        ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
        TKeyBuffer key{};
        if (record->GetStatus() != kRecordFree) cursor->BuildKey(record->Data(), key.data());
        const bool live = record->GetStatus() != kRecordFree;
        table.ReleaseRecord(record);
        if (live) cursor->InsertKey(key.data(), number);
      }
    }
    cursor->FlushBuffers(true, false, true, true, false);
    cursor->CloseCursor();
    cursor->Destroy();
  }

  TDataCursor* NewCursor(const std::string& name = "orders", bool exclusive = false) {
    TDataCursor* cursor = TDataCursor::Create(*database_);
    cursor->SetTableName(name);
    cursor->SetExclusive(exclusive);
    return cursor;
  }
  TDataCursor* OpenCursor(const std::string& name = "orders", bool exclusive = false) {
    TDataCursor* cursor = NewCursor(name, exclusive);
    cursor->OpenCursor();
    return cursor;
  }

  std::string Path(const std::string& file) const { return dir_ / file; }
  // The test folder as the storage layer's home of "Shop"'s tables on disk.
  TTableHome Home() const {
    return {.Directory = nullptr,
            .Path = dir_.Path(),
            .DatabaseName = "Shop",
            .InMemory = false,
            .Locks = nullptr};
  }

  TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataDirectory> database_;
};

}  // namespace vaskor::test
