// The fixture of the table statement tests: a statement run through its table preparation and
// execution with the outcome caught, cursors on the tables it made, and rows appended to them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "tests/engine/sql/sqltest.h"

namespace vaskor::test {

// A cursor on a table of the fixture's database, open for the life of the object.
class TableCursor {
 public:
  TableCursor(TDataDirectory& database, const std::string& name, bool exclusive = false)
      : cursor_(TDataCursor::Create(database)) {
    cursor_->SetTableName(name);
    cursor_->SetExclusive(exclusive);
    try {
      cursor_->OpenCursor();
    } catch (...) {
      cursor_->Destroy();
      throw;
    }
  }
  ~TableCursor() { cursor_->Destroy(); }
  TableCursor(const TableCursor&) = delete;
  TableCursor& operator=(const TableCursor&) = delete;

  TDataCursor* operator->() const { return cursor_; }
  TDataCursor& operator*() const { return *cursor_; }

  // The field definitions as the table keeps them, without what opening adds for result columns.
  std::vector<TFieldDescriptor> Fields() const {
    std::vector<TFieldDescriptor> fields;
    for (int32_t position = 1; position <= cursor_->FieldCount(); ++position) {
      TFieldDescriptor field = *cursor_->GetFieldDef(position);
      field.Origin.clear();
      field.DatabaseName.clear();
      fields.push_back(field);
    }
    return fields;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const TFieldDescriptor& field : Fields()) names.push_back(field.Name);
    return names;
  }
  // Appends a row of integers, one per leading field; field i + 1 takes values[i].
  void AppendIntegers(const std::vector<int32_t>& values) const {
    std::vector<uint8_t> record(cursor_->RecordSize());
    cursor_->InitRecord(record.data());
    for (size_t i = 0; i < values.size(); ++i) {
      cursor_->PutField(static_cast<int32_t>(i + 1), record.data(), false, false, &values[i]);
    }
    cursor_->AppendRecord(record.data(), true, true);
  }

 private:
  TDataCursor* cursor_;
};

class TableStatementTest : public SqlTest {
 protected:
  // Parses and prepares the text as a table statement; raises what either raises.
  TQueryStatement& Prepared(const std::string& text) {
    statement_ = &NewStatement();
    statement_->Parse(text);
    statement_->Query()->PrepareTableStatement();
    return *statement_;
  }
  // Prepares and executes; the outcome of the first failure, code 0 when both passed.
  ParseOutcome Run(const std::string& text) {
    return Outcome([&] {
      Prepared(text);
      statement_->Query()->ExecuteTableStatement();
    });
  }
  ParseOutcome Execute(TQueryStatement& statement) {
    return Outcome([&] { statement.Query()->ExecuteTableStatement(); });
  }
  // Runs every text, each of which must pass.
  void RunAll(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
      const ParseOutcome outcome = Run(text);
      ASSERT_EQ(outcome.Code, 0) << text << ": " << outcome;
    }
  }
  bool Exists(const std::string& table) { return db_->TableExists(table, false, false); }

  template <class F>
  static ParseOutcome Outcome(F&& call) {
    try {
      call();
    } catch (const EVASKOREngineError& error) {
      return {error.ErrorCode, error.ErrorMessage, error.ErrorLine, error.ErrorColumn, error.what()};
    } catch (const std::exception& error) {
      const uint16_t code = TDataEngine::GetErrorCode(error);
      return {code != 0 ? code : uint16_t{1}, error.what(), 0, 0, error.what()};
    }
    return {};
  }
};

}  // namespace vaskor::test
