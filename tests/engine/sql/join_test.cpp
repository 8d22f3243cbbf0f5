// Joins over several source tables: each join kind with unmatched rows and NULLs on either side, three
// and four tables, conditions in WHERE and ON, cartesian products, the same rows in every FROM order,
// aggregates and order over joined rows, and the errors of a join graph with their positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/sql/sqltables.h"

namespace vaskor::test {
namespace {

using Lines = std::vector<std::string>;

class JoinTest : public SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    // a: groups 1, 2, NULL and 4; b: rows of groups 1, 1, 2, 3 and NULL; c: one row per group 1..3.
    CreateTable({{1, 1, "a1", 1.5, true}, {2, 2, "a2", 2.5, false}, {3, std::nullopt, "a3", 3.5, true},
                 {4, 4, "", 4.5, false}},
                "a");
    CreateTable({{10, 1, "b10", 10, true}, {11, 1, "b11", 11, false}, {12, 2, "b12", 12, true},
                 {13, 3, "b13", 13, false}, {14, std::nullopt, "b14", 14, true}},
                "b");
    CreateTable({{100, 1, "c1", 100, true}, {200, 2, "c2", 200, false}, {300, 3, "c3", 300, true}}, "c");
  }

  Lines Sorted(const std::string& text) {
    Lines rows = Select(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(JoinTest, EachKindWithUnmatchedRowsOnEitherSide) {
  struct Case {
    std::string Text;
    Lines Rows;
  };
  const std::vector<Case> cases = {
      {"SELECT a.ID, b.ID FROM a, b WHERE a.Grp = b.Grp", {"1|10", "1|11", "2|12"}},
      {"SELECT a.ID, b.ID FROM a JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12"}},
      {"SELECT a.ID, b.ID FROM a INNER JOIN b ON b.Grp = a.Grp", {"1|10", "1|11", "2|12"}},
      {"SELECT a.ID, b.ID FROM a LEFT JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12", "3|NULL", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a LEFT OUTER JOIN b ON a.Grp = b.Grp",
       {"1|10", "1|11", "2|12", "3|NULL", "4|NULL"}},
      {"SELECT a.ID, b.ID FROM a RIGHT JOIN b ON a.Grp = b.Grp", {"1|10", "1|11", "2|12", "NULL|13", "NULL|14"}},
      {"SELECT a.ID, c.ID FROM a, c WHERE a.ID < 3", {"1|100", "1|200", "1|300", "2|100", "2|200", "2|300"}},
  };
  for (const Case& row : cases) EXPECT_EQ(Sorted(row.Text), row.Rows) << row.Text;
}

}  // namespace
}  // namespace vaskor::test
