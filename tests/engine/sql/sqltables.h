// Tables for the SQL execution tests, made through the cursor API in the in-memory database: "t" with
// ID (primary key), Grp (indexed), Name, Amount and Flag, filled from rows the test gives, and the
// helpers that prepare, execute and read a statement's result. Invariant: every helper but
// RunAndRemove leaves the statement handle owned by the database, so the fixture's teardown frees
// everything; RunAndRemove frees and removes its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/sql/sqltest.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {

struct TRow {
  int32_t Id;
  std::optional<int32_t> Grp;
  std::string Name;  // empty: NULL
  double Amount;
  bool Flag;
};

class SqlTableTest : public SqlTest {
 protected:
  void SetUp() override {
    SqlTest::SetUp();
    session_->SetPrivateDir(private_.Path());
  }

  // Creates "t" (ID primary, secondary index ByGrp on Grp) and appends the rows. `extraIndexes` come
  // after ByGrp as indexes 2, 3 ...
  void CreateTable(const std::vector<TRow>& rows, const std::string& name = "t",
                   const std::vector<TIndexDescriptor>& extraIndexes = {}) {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger), Field(2, "Grp", fdInteger),
                                            Field(3, "Name", fdString, 20), Field(4, "Amount", fdFloat),
                                            Field(5, "Flag", fdBoolean)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[0].FieldCount = 1;
    indexes[1].Name = "ByGrp";
    indexes[1].FieldNumbers[0] = 2;
    indexes[1].FieldCount = 1;
    for (size_t i = 0; i < extraIndexes.size(); ++i) indexes[i + 2] = extraIndexes[i];
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(*db_);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields,
                        static_cast<int32_t>(1 + extraIndexes.size()), indexes, true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (const TRow& row : rows) {
      cursor->InitRecord(record.data());
      uint8_t bytes[8];
      PutInt32LE(bytes, row.Id);
      cursor->PutField(1, record.data(), false, false, bytes);
      if (row.Grp) {
        PutInt32LE(bytes, *row.Grp);
        cursor->PutField(2, record.data(), false, false, bytes);
      }
      if (!row.Name.empty()) cursor->PutField(3, record.data(), false, false, row.Name.c_str());
      std::memcpy(bytes, &row.Amount, 8);
      cursor->PutField(4, record.data(), false, false, bytes);
      const uint16_t flag = row.Flag ? 1 : 0;
      std::memcpy(bytes, &flag, 2);
      cursor->PutField(5, record.data(), false, false, bytes);
      cursor->AppendRecord(record.data(), false, true);
    }
    cursor->CloseCursor();
    cursor->Destroy();
  }

  // The shared sample "t" of five rows: Grp 10 twice, 20, NULL and 30; the fourth row's Name is NULL.
  void CreateSampleT() {
    CreateTable({{1, 10, "anna", 5.5, true},
                 {2, 20, "bert", 1.5, false},
                 {3, 10, "carl", 9.0, false},
                 {4, std::nullopt, "", 3.0, true},
                 {5, 30, "dora", 7.25, true}});
  }
  // The sample "u" beside it: Grp 10, NULL and 30; the third row's Name is NULL.
  void CreateSampleU() {
    CreateTable({{1, 10, "anna", 1.0, true}, {7, std::nullopt, "emil", 2.0, false}, {8, 30, "", 3.0, true}},
                "u");
  }

  // Prepares and executes a statement; its rows affected.
  int32_t Run(const std::string& text) {
    TQueryStatement& statement = Prepared(text);
    statement.Execute({}, nullptr, false);
    return statement.RowsAffected;
  }

  // A prepared statement on a new handle.
  TQueryStatement& Prepared(const std::string& text, bool live = false) {
    TQueryStatement& statement = NewStatement();
    statement.RequestLive = live;
    statement.SetMaxRowCount(-1);
    statement.Prepare(text);
    return statement;
  }

  // The error a text raises when prepared (code 0 when it prepares).
  ParseOutcome PrepareOutcome(const std::string& text, bool live = false) {
    try {
      Prepared(text, live);
    } catch (const EVASKOREngineError& error) {
      return {error.ErrorCode, error.ErrorMessage, error.ErrorLine, error.ErrorColumn, error.what()};
    }
    return {};
  }

  // Prepares and executes `text` on a new handle (`beforeExecute`, when given, adjusts it once
  // prepared; `params` and `paramRecord` bind its markers), sets `affected`, and returns what `read`
  // makes of the result (nullptr when there is none); then frees the handle and removes it from the
  // database, even when something throws.
  template <typename Read>
  auto RunAndRemove(const std::string& text, int32_t& affected, Read read,
                    void (*beforeExecute)(TQueryStatement&) = nullptr,
                    const std::vector<const TFieldDescriptor*>& params = {},
                    const uint8_t* paramRecord = nullptr) {
    TQueryStatement& statement = NewStatement();
    statement.RequestLive = false;
    statement.SetMaxRowCount(-1);
    struct Free {
      TDataDirectory& Database;
      TQueryStatement& Statement;
      ~Free() {
        Statement.FreeStatement();
        Database.RemoveStatement(&Statement);
      }
    } free{*db_, statement};
    statement.Prepare(text);
    if (beforeExecute != nullptr) beforeExecute(statement);
    TDataCursor* result = statement.Execute(params, paramRecord, false);
    affected = statement.RowsAffected;
    return read(result);
  }

  // Every row of the cursor from its beginning (or, without `fromBegin`, from where it stands), each
  // value as text ("NULL" for a null), columns joined with "|".
  static std::vector<std::string> Rows(TDataCursor& cursor, bool fromBegin = true) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(cursor.RecordSize());
    if (fromBegin) cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::string line;
      cursor.ComputeFields(record.data());
      for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
        const TFieldDescriptor& field = *cursor.GetFieldDef(n);
        if (field.Hidden != 0) continue;
        if (!line.empty()) line += "|";
        bool isNull = false;
        std::vector<uint8_t> value(static_cast<size_t>(field.PhysicalSize) + 8, 0);
        cursor.GetField(n, record.data(), isNull, value.data());
        line += isNull ? "NULL" : Text(field, value.data());
      }
      rows.push_back(line);
    }
    return rows;
  }

  static std::string Text(const TFieldDescriptor& field, const uint8_t* value) {
    switch (field.DataType) {
      case fdString:
        return reinterpret_cast<const char*>(value);
      case fdInteger:
        return std::to_string(GetInt32LE(value));
      case fdSmallInt:
        return std::to_string(static_cast<int16_t>(value[0] | (value[1] << 8)));
      case fdBoolean:
        return value[0] != 0 ? "TRUE" : "FALSE";
      case fdFloat: {
        double number = 0;
        std::memcpy(&number, value, 8);
        char text[32];
        std::snprintf(text, sizeof text, "%g", number);
        return text;
      }
      default:
        return "?";
    }
  }

  // The names of the cursor's visible columns.
  static std::vector<std::string> ColumnNames(TDataCursor& cursor) {
    std::vector<std::string> names;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      if (cursor.GetFieldDef(n)->Hidden == 0) names.push_back(cursor.GetFieldDef(n)->Name);
    }
    return names;
  }

  // Prepares and executes; the rows of the result.
  std::vector<std::string> Select(const std::string& text, bool live = false) {
    TQueryStatement& statement = Prepared(text, live);
    TDataCursor* result = statement.Execute({}, nullptr, false);
    return result != nullptr ? Rows(*result) : std::vector<std::string>{};
  }

  TempDir private_;
};

}  // namespace vaskor::test
