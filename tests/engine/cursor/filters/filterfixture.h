// The fixture of the filter tests: a stock table with NULLs, a descending index, a case-sensitive and a
// case-insensitive index on one string, an unindexed column and a full-text column, filled through the
// cursor with some records deleted again, and the record sets a cursor shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {

// Which indexes a table of mixed columns gets: none beyond the primary one, or one per column (two on
// the string, case-sensitive and not), all ascending or all descending.
enum class MixedIndexes { None, Ascending, Descending };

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

  // ID (auto-increment, primary), I (integer), F (float), S (string 12), W (small integer), L (large
  // integer), B (boolean), D (date), T (time), TS (timestamp), U (word); NULLs in every column. Every table
  // made with the same `rows` holds the same records under the same IDs (every seventh deleted again); the
  // first three have I and F 5, NULL, -3.
  void MakeMixed(const std::string& name, MixedIndexes kind, uint32_t locale, int32_t rows) {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                            Field(2, "I", fdInteger),
                                            Field(3, "F", fdFloat),
                                            Field(4, "S", fdString, 12),
                                            Field(5, "W", fdSmallInt),
                                            Field(6, "L", fdLargeInt),
                                            Field(7, "B", fdBoolean),
                                            Field(8, "D", fdDate),
                                            Field(9, "T", fdTime),
                                            Field(10, "TS", fdTimeStamp),
                                            Field(11, "U", fdWord)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    int32_t count = 0;
    if (kind != MixedIndexes::None) {
      const auto add = [&](uint16_t field, bool caseInsensitive) {
        TIndexDescriptor& index = indexes[static_cast<size_t>(++count)];
        index.Name = "X" + std::to_string(count);
        index.FieldNumbers[0] = field;
        index.CaseInsensitive = caseInsensitive ? 1 : 0;
        if (kind == MixedIndexes::Descending) {
          index.Descending[0] = 1;
          index.DescendingOption = 1;
        }
      };
      for (uint16_t field = 2; field <= 11; ++field) add(field, false);
      add(4, true);
    }
    CursorHolder creator(NewCursor(name, true));
    creator->CreateTable(locale, 1, 0, false, "", name, 4096, 512, 0, nullptr, {}, {}, false, fields, count,
                         indexes, false);
    CursorHolder writer(OpenCursor(name));
    for (int32_t i = 1; i <= rows; ++i) {
      std::vector<uint8_t> record = NewRecord(*writer);
      const MixedRow row = MixedRowOf(i);
      uint8_t bytes[8] = {};
      if (row.I) PutInt(*writer, record, "I", *row.I);
      if (row.F) {
        PutDoubleLE(bytes, *row.F);
        writer->PutField(Number(*writer, "F"), record.data(), false, false, bytes);
      }
      if (row.S) PutText(*writer, record, "S", *row.S);
      if (row.W) {
        PutInt16LE(bytes, *row.W);
        writer->PutField(Number(*writer, "W"), record.data(), false, false, bytes);
      }
      if (row.L) {
        PutInt64LE(bytes, *row.L);
        writer->PutField(Number(*writer, "L"), record.data(), false, false, bytes);
      }
      if (row.B) {
        PutInt16LE(bytes, *row.B ? 1 : 0);
        writer->PutField(Number(*writer, "B"), record.data(), false, false, bytes);
      }
      if (row.D) {
        PutInt32LE(bytes, *row.D);
        writer->PutField(Number(*writer, "D"), record.data(), false, false, bytes);
      }
      if (row.T) {
        PutInt32LE(bytes, *row.T);
        writer->PutField(Number(*writer, "T"), record.data(), false, false, bytes);
      }
      if (row.TS) {
        PutDoubleLE(bytes, *row.TS);
        writer->PutField(Number(*writer, "TS"), record.data(), false, false, bytes);
      }
      if (row.U) {
        PutInt16LE(bytes, static_cast<int16_t>(*row.U));
        writer->PutField(Number(*writer, "U"), record.data(), false, false, bytes);
      }
      writer->AppendRecord(record.data(), true, true);
    }
    for (int32_t id = 7; id <= rows; id += 7) DeleteById(*writer, id);
  }

  // The values of the mixed table's row i: each column runs through its values, NULL among them, at its
  // own pace, so that the rows meet in many combinations.
  struct MixedRow {
    std::optional<int32_t> I;
    std::optional<double> F;
    std::optional<std::string> S;
    std::optional<int16_t> W;
    std::optional<int64_t> L;
    std::optional<bool> B;
    std::optional<int32_t> D;  // days: 737060 is 15 January 2019
    std::optional<int32_t> T;  // milliseconds since midnight
    std::optional<double> TS;  // milliseconds: days times 86400000 plus the time of day
    std::optional<uint16_t> U;
  };
  static MixedRow MixedRowOf(int32_t i) {
    static const std::optional<int32_t> kI[] = {5, std::nullopt, -3, 0, 1, 2, -1};
    static const std::optional<double> kF[] = {5.0, std::nullopt, -3.0, 0.5, -2.5, 1.0, 0.0, 3.25, -0.0};
    static const std::optional<std::string> kS[] = {"b", std::nullopt, "ab",  "A", "abc",       "B", "ba",
                                                    "a", "bob",        "Zed", "c", "\xE9t\xE9", "e", "a b"};
    static const std::optional<int16_t> kW[] = {3, std::nullopt, -2, 0, 1};
    // Past 2^53 a double no longer holds every integer.
    static const std::optional<int64_t> kL[] = {int64_t{1} << 40,    std::nullopt,          -5, 0, 7,
                                                -(int64_t{1} << 35), (int64_t{1} << 53) + 1};
    static const std::optional<bool> kB[] = {true, std::nullopt, false};
    static const std::optional<int32_t> kD[] = {737060, std::nullopt, 737065, 737061, 737077};
    static const std::optional<int32_t> kT[] = {36000000, 0, std::nullopt, 43200000, 86399000, 3600000};
    static const std::optional<double> kTS[] = {737060 * 86400000.0 + 43200000.0, std::nullopt,
                                                737060 * 86400000.0, 737065 * 86400000.0 + 3600000.0,
                                                737059 * 86400000.0};
    static const std::optional<uint16_t> kU[] = {65535, std::nullopt, 0, 1000, 32768, 7, 1000};
    const auto pick = [i](const auto& values) {
      return values[static_cast<size_t>((i - 1) % static_cast<int32_t>(std::size(values)))];
    };
    return {pick(kI), pick(kF), pick(kS), pick(kW),  pick(kL),
            pick(kB), pick(kD), pick(kT), pick(kTS), pick(kU)};
  }
};

}  // namespace vaskor::test
