// Rows of cells as the differential tests compare them, the engine's against SQLite's: sorting by the
// cells' keys and naming the first difference. `Cell` has Key(), the text a cell sorts and prints by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace vaskor::test {

// Sorts the rows by their cells' keys, column by column; a shorter row first when one is a prefix.
template <typename Cell>
void SortRowsByKey(std::vector<std::vector<Cell>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const std::vector<Cell>& a, const std::vector<Cell>& b) {
    for (size_t n = 0; n < std::min(a.size(), b.size()); ++n) {
      const std::string ka = a[n].Key(), kb = b[n].Key();
      if (ka != kb) return ka < kb;
    }
    return a.size() < b.size();
  });
}

// The first difference between the engine's rows and SQLite's, with the first `shown` rows of each;
// an empty text when they agree. `same(column, a, b)` says whether two cells of a column agree.
template <typename Cell, typename Same>
std::string RowsDifference(const std::vector<std::vector<Cell>>& engine,
                           const std::vector<std::vector<Cell>>& lite, size_t shown, Same same) {
  const auto show = [shown](const std::vector<std::vector<Cell>>& rows) {
    std::string text;
    for (size_t r = 0; r < rows.size() && r < shown; ++r) {
      text += "\n    ";
      for (const Cell& cell : rows[r]) text += cell.Key() + " | ";
    }
    return text;
  };
  const std::string both = "\n  engine:" + show(engine) + "\n  sqlite:" + show(lite);
  if (engine.size() != lite.size()) {
    return "row counts " + std::to_string(engine.size()) + " and " + std::to_string(lite.size()) + both;
  }
  for (size_t r = 0; r < engine.size(); ++r) {
    if (engine[r].size() != lite[r].size()) return "column counts differ" + both;
    for (size_t n = 0; n < engine[r].size(); ++n) {
      if (!same(n, engine[r][n], lite[r][n])) {
        return "row " + std::to_string(r + 1) + " column " + std::to_string(n + 1) + both;
      }
    }
  }
  return {};
}

}  // namespace vaskor::test
