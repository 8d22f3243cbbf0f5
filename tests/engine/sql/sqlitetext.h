// Reads a SQLite result into the engine's text form for the SQL tests that compare with SQLite: each row's
// columns joined with "|", a NULL as "NULL", floats with %g, the rows sorted (SQLite's order is its own).
#pragma once

#if VASKOR_HAVE_SQLITE
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vaskor::test {

inline std::vector<std::string> SqliteSortedRows(sqlite3* db, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::string line;
    for (int n = 0; n < sqlite3_column_count(statement); ++n) {
      if (n > 0) line += "|";
      char number[64];
      switch (sqlite3_column_type(statement, n)) {
        case SQLITE_NULL:
          line += "NULL";
          break;
        case SQLITE_FLOAT:
          std::snprintf(number, sizeof number, "%g", sqlite3_column_double(statement, n));
          line += number;
          break;
        default:
          line += reinterpret_cast<const char*>(sqlite3_column_text(statement, n));
      }
    }
    rows.push_back(line);
  }
  sqlite3_finalize(statement);
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace vaskor::test
#endif
