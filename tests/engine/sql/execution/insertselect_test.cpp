// Tests of INSERT ... SELECT: rows copied into another table and into the table the SELECT reads (each
// row once, no endless growth), column lists and values converted into their columns, grouped and
// computed selects, the messages of preparation, and the statement's own transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/sharing/directory.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::TRow;
using Lines = std::vector<std::string>;

class InsertSelectTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateSampleT();
    CreateSampleU();
  }
  Lines Table(const std::string& table) { return Select("SELECT * FROM " + table + " ORDER BY ID"); }
};

TEST_F(InsertSelectTest, RowsGoIntoAnotherTable) {
  EXPECT_EQ(Run("INSERT INTO u SELECT * FROM t WHERE ID BETWEEN 2 AND 4"), 3);
  EXPECT_EQ(Table("u"), (Lines{"1|10|anna|1|TRUE", "2|20|bert|1.5|FALSE", "3|10|carl|9|FALSE",
                               "4|NULL|NULL|3|TRUE", "7|NULL|emil|2|FALSE", "8|30|NULL|3|TRUE"}));
  // A column list, computed values and values of other types: an integer into the float column, a
  // float into the integer one (its fraction goes).
  EXPECT_EQ(Run("INSERT INTO u (Amount, ID, Name) SELECT Grp, Amount + 100, Name + '!' FROM t WHERE Grp IS "
                "NOT NULL"),
            4);
  EXPECT_EQ(Select("SELECT ID, Grp, Name, Amount FROM u WHERE ID > 100 ORDER BY ID"),
            (Lines{"101|NULL|bert!|20", "105|NULL|anna!|10", "107|NULL|dora!|30", "109|NULL|carl!|10"}));
  // Grouped and aggregate selects.
  EXPECT_EQ(Run("INSERT INTO u (ID, Amount) SELECT MAX(ID) + 1000, SUM(Amount) FROM t"), 1);
  EXPECT_EQ(Select("SELECT ID, Amount FROM u WHERE ID > 1000"), (Lines{"1005|26.25"}));
  EXPECT_EQ(Run("INSERT INTO u (ID, Grp) SELECT Grp, COUNT(*) FROM t WHERE Grp IS NOT NULL GROUP BY Grp"), 3);
  EXPECT_EQ(Select("SELECT ID, Grp FROM u WHERE ID BETWEEN 10 AND 99 ORDER BY ID"),
            (Lines{"10|2", "20|1", "30|1"}));
  // A set operation as the SELECT.
  EXPECT_EQ(Run("INSERT INTO u (ID) SELECT ID + 3000 FROM t WHERE ID < 3 UNION SELECT ID + 3000 FROM u WHERE "
                "ID < 2"),
            2);
  EXPECT_EQ(Select("SELECT ID FROM u WHERE ID > 3000 ORDER BY ID"), (Lines{"3001", "3002"}));
  // Nothing selected, nothing inserted.
  EXPECT_EQ(Run("INSERT INTO u SELECT * FROM t WHERE ID > 100"), 0);
}

TEST_F(InsertSelectTest, RowsGoIntoTheTableTheSelectReads) {
  // Each row read is inserted once: the rows inserted are never read again.
  EXPECT_EQ(Run("INSERT INTO t SELECT ID + 10, Grp, Name, Amount, Flag FROM t"), 5);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM t"), (Lines{"10"}));
  EXPECT_EQ(Run("INSERT INTO t (ID, Name) SELECT ID + 100, Name FROM t WHERE Flag"), 6);
  EXPECT_EQ(Select("SELECT ID, Name FROM t WHERE ID > 100 ORDER BY ID"),
            (Lines{"101|anna", "104|NULL", "105|dora", "111|anna", "114|NULL", "115|dora"}));
  // Through a sub-query of the target as well.
  EXPECT_EQ(Run("INSERT INTO t (ID) SELECT ID + 1000 FROM u WHERE ID IN (SELECT ID FROM t)"), 1);
  EXPECT_EQ(Select("SELECT ID FROM t WHERE ID > 1000"), (Lines{"1001"}));
  // A prepared statement runs again from the table as it then is.
  TQueryStatement& statement = Prepared("INSERT INTO u (ID) SELECT MAX(ID) + 1 FROM u");
  statement.Execute({}, nullptr, false);
  statement.Execute({}, nullptr, false);
  EXPECT_EQ(Select("SELECT ID FROM u ORDER BY ID"), (Lines{"1", "7", "8", "9", "10"}));
}

TEST_F(InsertSelectTest, ASubQueryOfTheSelectReadsItsOwnColumnsLiveOrCanned) {
  for (const bool live : {false, true}) {
    const std::string offset = live ? "200" : "100";
    // Columns in another order than the target's, and a sub-query over the target whose rows the
    // statement adds to: the sub-query answers from the target as it was, so t2 does not follow t1's
    // new row of group 20.
    TQueryStatement& statement =
        Prepared("INSERT INTO u (Name, Flag, ID, Grp, Amount) SELECT Name, TRUE, ID + " + offset +
                     ", Grp + 10, Amount FROM t WHERE Grp IN (SELECT Grp FROM u WHERE Flag "
                     "AND ID < 100)",
                 live);
    statement.Execute({}, nullptr, false);
    EXPECT_EQ(statement.RowsAffected, 3) << live;
  }
  EXPECT_EQ(Select("SELECT ID, Grp, Name, Amount, Flag FROM u WHERE ID > 100 ORDER BY ID"),
            (Lines{"101|20|anna|5.5|TRUE", "103|20|carl|9|TRUE", "105|40|dora|7.25|TRUE",
                   "201|20|anna|5.5|TRUE", "203|20|carl|9|TRUE", "205|40|dora|7.25|TRUE"}));
}

TEST_F(InsertSelectTest, PreparationMessagesWithTheirPositions) {
  // The SELECT, parsed last, leaves its keywords as the statement's context.
  const std::string kCount =
      "The number of columns must match match the number of values in SELECT SQL statement";
  const std::vector<test::ErrorCase> cases = {
      {"INSERT INTO u (ID) SELECT ID, Grp FROM t", kCount, 1, 16},
      {"INSERT INTO u (ID, Grp) SELECT ID FROM t", kCount, 1, 20},
      {"INSERT INTO u SELECT ID, Grp FROM t", kCount, 1, 15},
  };
  for (const test::ErrorCase& c : cases) {
    const test::ParseOutcome outcome = PrepareOutcome(c.Text);
    EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    EXPECT_EQ(outcome.Line, c.Line) << c.Text;
    EXPECT_EQ(outcome.Column, c.Column) << c.Text;
  }
  // A value whose type does not go into its column.
  const test::ParseOutcome outcome = PrepareOutcome("INSERT INTO u (ID, Flag) SELECT ID, Name FROM t");
  EXPECT_EQ(outcome.Code, 11949) << outcome;
}

TEST_F(InsertSelectTest, AFailedRowLeavesTheTargetAsItWas) {
  // 6 goes in before 7 meets the key of u's row 7: the statement's own transaction takes 6 back.
  EXPECT_THROW(Run("INSERT INTO u (ID) SELECT ID + 5 FROM t"), EVASKOREngineError);
  EXPECT_EQ(Select("SELECT ID FROM u ORDER BY ID"), (Lines{"1", "7", "8"}));
  // Inside a transaction in progress the rows stay until it ends.
  Run("START TRANSACTION");
  EXPECT_EQ(Run("INSERT INTO u (ID) SELECT ID + 20 FROM t"), 5);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM u"), (Lines{"8"}));
  Run("ROLLBACK");
  EXPECT_EQ(Select("SELECT COUNT(*) FROM u"), (Lines{"3"}));
  EXPECT_EQ(Run("INSERT INTO u (ID) SELECT ID + 20 FROM t COMMIT INTERVAL 2"), 5);
  EXPECT_EQ(Select("SELECT COUNT(*) FROM u"), (Lines{"8"}));
}

TEST_F(InsertSelectTest, InsideATransactionTheRowsBeforeAFailedOneStay) {
  // Rows of plain columns go in a few at a time: the failure of one in the middle of such a group still
  // leaves exactly the rows read before it, also when the failing row's key is met at its append.
  std::vector<TRow> rows;
  for (int32_t id = 10; id < 40; ++id) rows.push_back({id, 1, "r", 1.0, false});
  CreateTable(rows, "big");
  Run("INSERT INTO u (ID) VALUES (23)");
  for (const bool live : {false, true}) {
    Run("START TRANSACTION");
    TQueryStatement& statement =
        Prepared("INSERT INTO u (ID, Grp, Name) SELECT ID, Grp, Name FROM big", live);
    EXPECT_THROW(statement.Execute({}, nullptr, false), EVASKOREngineError) << live;
    EXPECT_EQ(Select("SELECT MIN(ID), MAX(ID), COUNT(*) FROM u WHERE Grp = 1"), (Lines{"10|22|13"})) << live;
    Run("ROLLBACK");
  }
  EXPECT_EQ(Select("SELECT COUNT(*) FROM u"), (Lines{"4"}));
}

TEST_F(InsertSelectTest, AnAbortKeepsTheRowsCommittedAtAnInterval) {
  std::vector<TRow> rows;
  for (int32_t id = 10; id < 110; ++id) rows.push_back({id, 1, "r", 1.0, false});
  CreateTable(rows, "big");
  TQueryStatement& statement = Prepared("INSERT INTO u (ID, Grp) SELECT ID, Grp FROM big COMMIT INTERVAL 10");
  int calls = 0;
  statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
    ++calls;
    if (percent >= 25 && percent < 100) abort = 1;
  });
  statement.Execute({}, nullptr, false);
  EXPECT_FALSE(statement.LastExecutionFinished());
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(db_->InTransaction());
  const Lines inserted = Select("SELECT COUNT(*) FROM u WHERE Grp = 1");
  ASSERT_EQ(inserted.size(), 1u);
  const int kept = std::stoi(inserted[0]);
  EXPECT_EQ(kept % 10, 0) << "only whole intervals stay";
  EXPECT_EQ(statement.RowsAffected, kept);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100);
}

}  // namespace
}  // namespace vaskor
