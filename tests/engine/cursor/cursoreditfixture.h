// The fixture of the record-editing and full-text tests: a table of items made by the cursor's own
// CreateTable, records built field by field, and views of what the data file and each index hold,
// read straight from the table's files so that the checks do not go through the code under test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {

// Frees a cursor however the test leaves.
class CursorHolder {
 public:
  explicit CursorHolder(TDataCursor* cursor) : cursor_(cursor) {}
  ~CursorHolder() {
    if (cursor_ != nullptr) cursor_->FreeCursor();
  }
  CursorHolder(const CursorHolder&) = delete;
  CursorHolder& operator=(const CursorHolder&) = delete;
  TDataCursor* operator->() const { return cursor_; }
  TDataCursor& operator*() const { return *cursor_; }
  TDataCursor* get() const { return cursor_; }

 private:
  TDataCursor* cursor_;
};

// One leaf entry of an index: its key and the physical record number it leads to.
struct IndexEntry {
  std::vector<uint8_t> Key;
  int32_t Record = 0;
};

// A word key of the full-text index, decoded.
struct WordEntry {
  uint16_t Field = 0;
  std::string Word;
  int32_t RecordId = 0;
  int32_t Record = 0;
  friend bool operator==(const WordEntry&, const WordEntry&) = default;
};

// What a table's files hold, for before-and-after comparisons.
struct TableState {
  int32_t Slots = 0;
  uint32_t Records = 0;
  int32_t FreeHead = 0;
  int32_t LastId = 0;
  int32_t LastAutoInc = 0;
  std::vector<std::vector<uint8_t>> Images;
  std::vector<std::vector<IndexEntry>> Indexes;
};

class EditTest : public CursorTest {
 protected:
  static constexpr int32_t kSecondaryCount = 2;

  // "items": ID (auto-increment, primary index), Name (string 20, required; unique case-insensitive
  // index "ByName"), Amount (integer 0..1000; index "ByAmount"), Notes (string 80, full-text indexed).
  static std::vector<TFieldDescriptor> ItemFields() {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                            Field(2, "Name", fdString, 20), Field(3, "Amount", fdInteger),
                                            Field(4, "Notes", fdString, 80)};
    fields[1].Required = 1;
    fields[2].MinValue = "0";
    fields[2].MaxValue = "1000";
    return fields;
  }

  // The primary index on ID, "ByName", "ByAmount" and, with `textIndex`, the full-text index on Notes.
  static std::array<TIndexDescriptor, kIndexSlotCount> ItemIndexes(bool textIndex = true) {
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByName";
    indexes[1].FieldNumbers[0] = 2;
    indexes[1].Unique = 1;
    indexes[1].CaseInsensitive = 1;
    indexes[2].Name = "ByAmount";
    indexes[2].FieldNumbers[0] = 3;
    if (textIndex) indexes[kTextIndexSlot].FieldNumbers[0] = 4;
    return indexes;
  }

  void MakeItems(int32_t lastAutoInc = 0, std::vector<TFieldDescriptor> fields = ItemFields(),
                 bool textIndex = true) {
    MakeItemsWith(ItemIndexes(textIndex), lastAutoInc, fields);
  }
  void MakeItemsWith(std::array<TIndexDescriptor, kIndexSlotCount> indexes, int32_t lastAutoInc = 0,
                     std::vector<TFieldDescriptor> fields = ItemFields()) {
    CursorHolder creator(NewCursor("items", true));
    creator->CreateTable(0, 1, 0, false, "", "Items", 4096, 512, lastAutoInc, nullptr, {}, {}, false, fields,
                         kSecondaryCount, indexes, false);
  }

  TDataCursor* OpenItems(bool exclusive = false) { return OpenCursor("items", exclusive); }

  static std::vector<uint8_t> NewRecord(TDataCursor& cursor) {
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.InitRecord(record.data());
    return record;
  }
  static uint16_t Number(TDataCursor& cursor, const std::string& name) {
    return cursor.GetFieldDefByName(name)->FieldNumber;
  }
  static void PutText(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& name,
                      const std::string& text) {
    cursor.PutField(Number(cursor, name), record.data(), false, false, text.c_str());
  }
  static void PutInt(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& name,
                     int32_t value) {
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    cursor.PutField(Number(cursor, name), record.data(), false, false, bytes);
  }
  static void PutNull(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& name) {
    cursor.PutField(Number(cursor, name), record.data(), false, false, nullptr);
  }
  static std::string GetText(TDataCursor& cursor, const std::vector<uint8_t>& record,
                             const std::string& name) {
    const TFieldDescriptor* field = cursor.GetFieldDefByName(name);
    std::vector<char> text(field->PhysicalSize + 1u, 0);
    bool isNull = false;
    cursor.GetField(field->FieldNumber, record.data(), isNull, text.data());
    return isNull ? std::string() : std::string(text.data());
  }
  static int32_t GetInt(TDataCursor& cursor, const std::vector<uint8_t>& record, const std::string& name,
                        bool* isNull = nullptr) {
    uint8_t bytes[4] = {};
    bool null = false;
    cursor.GetField(Number(cursor, name), record.data(), null, bytes);
    if (isNull != nullptr) *isNull = null;
    return GetInt32LE(bytes);
  }

  // A record of the given name, amount and notes (null when empty), appended with its hash.
  std::vector<uint8_t> Item(TDataCursor& cursor, const std::string& name, int32_t amount,
                            const std::string& notes = {}) {
    std::vector<uint8_t> record = NewRecord(cursor);
    PutText(cursor, record, "Name", name);
    PutInt(cursor, record, "Amount", amount);
    if (!notes.empty()) PutText(cursor, record, "Notes", notes);
    return record;
  }
  std::vector<uint8_t> Append(TDataCursor& cursor, const std::string& name, int32_t amount,
                              const std::string& notes = {}) {
    std::vector<uint8_t> record = Item(cursor, name, amount, notes);
    cursor.AppendRecord(record.data(), true, true);
    return record;
  }

  // From the beginning of the cursor's order to the record of that name, which is returned.
  std::vector<uint8_t> Seek(TDataCursor& cursor, const std::string& name) {
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      if (GetText(cursor, record, "Name") == name) return record;
    }
    ADD_FAILURE() << "no record named " << name;
    return record;
  }

  // The stored image of physical record n.
  static std::vector<uint8_t> Stored(TDataTable& table, int32_t n) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecord(nullptr, n, false, kDirectionNone, record));
    std::vector<uint8_t> image(record->Data(), record->Data() + table.GetRecordSize());
    table.ReleaseRecord(record);
    return image;
  }

  // Every leaf entry of index n in key order: down the first entries, then along the leaf chain.
  static std::vector<IndexEntry> Entries(TDataTable& table, uint8_t n) {
    std::vector<IndexEntry> entries;
    int32_t number = table.GetIndexRoot(n);
    if (number == 0) return entries;
    const int32_t keySize = table.GetIndexDef(n).KeySize;
    for (;;) {
      TPage* page = nullptr;
      EXPECT_TRUE(table.GetPage(nullptr, n, number, page));
      if (!page->IsBranch()) {
        table.ReleasePage(page);
        break;
      }
      number = page->GetEntryRef(1);
      table.ReleasePage(page);
    }
    while (number != 0) {
      TPage* page = nullptr;
      EXPECT_TRUE(table.GetPage(nullptr, n, number, page));
      for (int32_t i = 1; i <= page->GetKeyCount(); ++i) {
        const uint8_t* key = page->GetEntryKey(i);
        entries.push_back({std::vector<uint8_t>(key, key + keySize), page->GetEntryRef(i)});
      }
      number = page->GetNextPage();
      table.ReleasePage(page);
    }
    return entries;
  }

  static std::vector<WordEntry> Words(TDataTable& table) {
    std::vector<WordEntry> words;
    for (const IndexEntry& entry : Entries(table, kTextIndexSlot)) {
      const uint8_t* key = entry.Key.data();
      WordEntry word;
      word.Field = static_cast<uint16_t>((key[1] << 8) | key[2]);
      word.Word.assign(reinterpret_cast<const char*>(key + 3),
                       strnlen(reinterpret_cast<const char*>(key + 3), 61));
      word.RecordId = static_cast<int32_t>((static_cast<uint32_t>(key[64] ^ 0x80) << 24) |
                                           (static_cast<uint32_t>(key[65]) << 16) |
                                           (static_cast<uint32_t>(key[66]) << 8) | key[67]);
      word.Record = entry.Record;
      words.push_back(word);
    }
    return words;
  }

  // The key of a record image in index n, built by the cursor's key builder.
  static std::vector<uint8_t> KeyOf(TDataCursor& cursor, uint8_t n, const std::vector<uint8_t>& record) {
    const uint8_t former = cursor.ActiveIndex();
    cursor.SetActiveIndex(n);
    std::vector<uint8_t> key(cursor.ActiveIndexDesc().KeySize);
    cursor.BuildKey(record.data(), key.data());
    cursor.SetActiveIndex(former);
    return key;
  }

  static TableState State(TDataTable& table) {
    TableState state;
    state.Slots = table.GetPhysicalRecordCount();
    state.Records = table.GetRecordCount();
    state.FreeHead = table.GetFreeRecord();
    state.LastId = table.GetLastRecordID();
    state.LastAutoInc = table.GetLastAutoIncValue();
    for (int32_t n = 1; n <= state.Slots; ++n) state.Images.push_back(Stored(table, n));
    for (int32_t n = 0; n <= table.GetIndexCount(); ++n)
      state.Indexes.push_back(Entries(table, static_cast<uint8_t>(n)));
    state.Indexes.push_back(Entries(table, kTextIndexSlot));
    return state;
  }
  static void ExpectSameState(const TableState& before, const TableState& after) {
    EXPECT_EQ(before.Slots, after.Slots);
    EXPECT_EQ(before.Records, after.Records);
    EXPECT_EQ(before.FreeHead, after.FreeHead);
    EXPECT_EQ(before.LastId, after.LastId);
    EXPECT_EQ(before.LastAutoInc, after.LastAutoInc);
    EXPECT_EQ(before.Images, after.Images);
    ASSERT_EQ(before.Indexes.size(), after.Indexes.size());
    for (size_t i = 0; i < before.Indexes.size(); ++i) {
      ASSERT_EQ(before.Indexes[i].size(), after.Indexes[i].size()) << "index slot " << i;
      for (size_t k = 0; k < before.Indexes[i].size(); ++k) {
        EXPECT_EQ(before.Indexes[i][k].Key, after.Indexes[i][k].Key);
        EXPECT_EQ(before.Indexes[i][k].Record, after.Indexes[i][k].Record);
      }
    }
  }
};

}  // namespace vaskor::test
