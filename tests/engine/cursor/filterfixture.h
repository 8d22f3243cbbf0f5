// The fixture of the filter tests: a stock table with NULLs, a descending index, a case-sensitive and a
// case-insensitive index on one string, an unindexed column and a full-text column, filled through the
// cursor with some records deleted again, and the record sets a cursor shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {

class FilterTest : public EditTest {
 protected:
  static constexpr int32_t kStockIndexes = 3;

  // ID (auto-increment, primary), Name (string 20; "ByName" case-sensitive and "ByNameCI"), Qty
  // (integer; "ByQty" descending), Extra (integer, no index), Notes (string 80, full-text indexed).
  void MakeStock(uint32_t locale, int32_t rows, int32_t deleteEvery = 5) {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                            Field(2, "Name", fdString, 20), Field(3, "Qty", fdInteger),
                                            Field(4, "Extra", fdInteger), Field(5, "Notes", fdString, 80)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByName";
    indexes[1].FieldNumbers[0] = 2;
    indexes[2].Name = "ByNameCI";
    indexes[2].FieldNumbers[0] = 2;
    indexes[2].CaseInsensitive = 1;
    indexes[3].Name = "ByQty";
    indexes[3].FieldNumbers[0] = 3;
    indexes[3].Descending[0] = 1;
    indexes[3].DescendingOption = 1;
    indexes[kTextIndexSlot].FieldNumbers[0] = 5;
    TStringList stopWords;
    stopWords.Add("the");
    CursorHolder creator(NewCursor("stock", true));
    creator->CreateTable(locale, 1, 0, false, "", "Stock", 4096, 512, 0, &stopWords, {}, {}, false, fields,
                         kStockIndexes, indexes, false);
    CursorHolder writer(OpenCursor("stock"));
    static const char* const kNames[] = {"apple",  "Apple", "banana", "berry",
                                         "cherry", "date",  "Cherry", "bean"};
    static const char* const kNotes[] = {"data base", "the database",        "red fox",
                                         "the",       "data bases and more", "Basement data"};
    for (int32_t i = 1; i <= rows; ++i) {
      std::vector<uint8_t> record = NewRecord(*writer);
      if (i % 11 != 0) PutText(*writer, record, "Name", kNames[i % 8]);
      if (i % 9 == 0) {
        PutNull(*writer, record, "Qty");
      } else {
        PutInt(*writer, record, "Qty", i % 7);
      }
      PutInt(*writer, record, "Extra", (i * 3) % 11);
      if (i % 4 != 0) PutText(*writer, record, "Notes", kNotes[i % 6]);
      writer->AppendRecord(record.data(), true, true);
    }
    for (int32_t id = deleteEvery; deleteEvery > 0 && id <= rows; id += deleteEvery) DeleteById(*writer, id);
  }

  void DeleteById(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      if (GetInt(cursor, record, "ID") == id) {
        cursor.DeleteRecord(record.data(), true);
        return;
      }
    }
    ADD_FAILURE() << "no record " << id;
  }

  // The IDs the cursor shows from the beginning on, in its order.
  static std::vector<int32_t> Ids(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(GetInt(cursor, record, "ID"));
    return ids;
  }
  static std::vector<int32_t> IdsBackward(TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToEnd();
    while (cursor.GetPriorRecord(record.data()) == 0) ids.push_back(GetInt(cursor, record, "ID"));
    return ids;
  }
  static std::set<int32_t> Sorted(const std::vector<int32_t>& ids) { return {ids.begin(), ids.end()}; }

  // The set bits of a bitmap.
  static std::set<int32_t> Bits(const TDataBitmap& bitmap) {
    std::set<int32_t> bits;
    for (int32_t n = 0; bitmap.FindNext(n);) bits.insert(n);
    return bits;
  }
};

}  // namespace vaskor::test
