// An in-memory SQLite database for the differential tests that read SQLite's results into cells of their
// own: each test gives the functions it adds and how a column becomes a cell. Invariant: a statement SQLite
// rejects, or a step that fails, throws std::runtime_error naming the text.
#pragma once

#if VASKOR_HAVE_SQLITE
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vaskor::test {

// `Cell` holds Null, Number, Value and Text; Value is a floating type.
template <typename Cell>
class LiteDatabase {
 public:
  struct Reading {
    bool IntegersExact = false;    // an INTEGER column read through int64 rather than double
    bool EmptyTextIsNull = false;  // an empty text read as NULL, as the engine keeps it
  };

  // `addFunctions` registers the test's SQL functions; LIKE is case-sensitive, as in the dialect.
  LiteDatabase(void (*addFunctions)(sqlite3*), Reading reading) : reading_(reading) {
    sqlite3_open(":memory:", &db_);
    Exec("PRAGMA case_sensitive_like = ON");
    addFunctions(db_);
  }
  ~LiteDatabase() { sqlite3_close(db_); }
  LiteDatabase(const LiteDatabase&) = delete;
  LiteDatabase& operator=(const LiteDatabase&) = delete;

  void Exec(const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("SQLite: " + message + " in " + text);
    }
  }
  int Changes() const { return sqlite3_changes(db_); }

  std::vector<std::vector<Cell>> Query(const std::string& text) {
    using Value = decltype(Cell{}.Value);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + text);
    }
    std::vector<std::vector<Cell>> rows;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<Cell> row;
      for (int n = 0; n < sqlite3_column_count(statement); ++n) {
        Cell cell;
        switch (sqlite3_column_type(statement, n)) {
          case SQLITE_NULL:
            break;
          case SQLITE_INTEGER:
          case SQLITE_FLOAT:
            cell.Null = false;
            cell.Number = true;
            cell.Value = reading_.IntegersExact && sqlite3_column_type(statement, n) == SQLITE_INTEGER
                             ? static_cast<Value>(sqlite3_column_int64(statement, n))
                             : static_cast<Value>(sqlite3_column_double(statement, n));
            break;
          default:
            cell.Text = reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
            cell.Null = reading_.EmptyTextIsNull && cell.Text.empty();
        }
        row.push_back(cell);
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE)
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + text);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  Reading reading_;
};

}  // namespace vaskor::test
#endif
