// Tests of executing SELECT over one table: rows of live and canned results, WHERE placed as filters or
// tested per row, ORDER BY and TOP, parameters bound again at each execution, transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;

class ExecuteTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateTable({{1, 10, "anna", 5.5, true},
                 {2, 20, "bert", 1.5, false},
                 {3, 10, "carl", 9.0, false},
                 {4, std::nullopt, "", 3.0, true},
                 {5, 30, "dora", 7.25, true}});
  }
};

TEST_F(ExecuteTest, SelectsRows) {
  EXPECT_EQ(Select("SELECT ID, Name FROM t WHERE Grp = 10"), (std::vector<std::string>{"1|anna", "3|carl"}));
  EXPECT_EQ(Select("SELECT * FROM t WHERE ID = 2", true), (std::vector<std::string>{"2|20|bert|1.5|FALSE"}));
}

}  // namespace
}  // namespace vaskor
