// Tests of INSERT, UPDATE and DELETE over one table: the preparation messages with their positions,
// values converted into their columns, rows affected, transactions of their own and in progress,
// COMMIT INTERVAL, and an abort through the query-progress callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/sharing/directory.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using test::ErrorCase;
using test::TRow;
using RowList = std::vector<std::string>;

class DmlTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateTable({{1, 10, "anna", 5.5, true},
                 {2, 20, "bert", 1.5, false},
                 {3, 10, "carl", 9.0, false},
                 {4, std::nullopt, "", 3.0, true}});
  }

  // Executes a statement of one parameter with `value` bound to it, as a field of `type`; its rows
  // affected.
  template <typename T>
  int32_t RunBound(TQueryStatement& statement, TFieldDataType type, T value) {
    std::vector<TFieldDescriptor> fields = {test::Field(1, "P1", type)};
    test::Place(fields);
    const TFieldDescriptor* parameters[] = {&fields[0]};
    std::vector<uint8_t> record(64, 0);
    record[fields[0].RecordOffset] = 1;
    std::memcpy(record.data() + fields[0].RecordOffset + 1, &value, sizeof value);
    statement.Execute(parameters, record.data(), false);
    return statement.RowsAffected;
  }
  RowList Table(const std::string& columns = "ID, Grp, Name, Amount, Flag") {
    TDataCursor* result = Prepared("SELECT " + columns + " FROM t ORDER BY ID").Execute({}, nullptr, false);
    return test::ResultRows(*result);
  }
};

TEST_F(DmlTest, PreparationMessagesWithTheirPositions) {
  const std::string kCountMismatch =
      "The number of columns must match match the number of values in INSERT SQL statement";
  const std::vector<ErrorCase> cases = {
      // The columns of "*" stand where the list would be.
      {"INSERT INTO t VALUES (1, 'a')", kCountMismatch, 1, 15},
      {"INSERT INTO t (ID, Grp) VALUES (1)", kCountMismatch, 1, 20},
      {"INSERT INTO t (ID) VALUES (1, 2)", kCountMismatch, 1, 16},
      {"INSERT INTO t (Nope) VALUES (1)", "Expected column name but instead found Nope in INSERT SQL statement", 1, 16},
      {"UPDATE t SET Nope = 1", "Expected column name but instead found Nope in UPDATE SQL statement", 1, 14},
      {"INSERT INTO t (ID) VALUES ('x')", "", 0, 0},
  };
  for (const ErrorCase& c : cases) {
    const test::ParseOutcome outcome = PrepareOutcome(c.Text);
    if (c.Message.empty()) {
      EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
      continue;
    }
    EXPECT_EQ(outcome.Code, 11949) << c.Text << ": " << outcome;
    EXPECT_EQ(outcome.Message, c.Message) << c.Text;
    EXPECT_EQ(outcome.Line, c.Line) << c.Text;
    EXPECT_EQ(outcome.Column, c.Column) << c.Text;
  }
}

TEST_F(DmlTest, InsertFillsTheNamedColumnsAndLeavesTheOthersNull) {
  EXPECT_EQ(Run("INSERT INTO t VALUES (7, 70, 'gus', 2, TRUE)"), 1);
  // An integer constant for the float column converts; a column inside VALUES reads as NULL.
  EXPECT_EQ(Run("INSERT INTO t (ID, Amount, Grp) VALUES (8, 3, ID + 1)"), 1);
  EXPECT_EQ(Table("ID, Grp, Name, Amount").back(), "8|NULL|NULL|3");
  EXPECT_EQ(Table("ID, Grp, Name, Amount, Flag")[4], "7|70|gus|2|TRUE");
}

TEST_F(DmlTest, InsertCutsALongTextToItsColumn) {
  const std::string longText(600, 'x');
  EXPECT_EQ(Run("INSERT INTO t (ID, Name) VALUES (9, '" + longText + "')"), 1);
  EXPECT_EQ(Table("ID, Name").back(), "9|" + std::string(20, 'x'));
}

TEST_F(DmlTest, UpdateAndDeleteCountTheirRows) {
  EXPECT_EQ(Run("UPDATE t SET Amount = Amount * 2, Name = 'z' WHERE Grp = 10"), 2);
  EXPECT_EQ(Table("ID, Name, Amount"), (RowList{"1|z|11", "2|bert|1.5", "3|z|18", "4|NULL|3"}));
  EXPECT_EQ(Run("UPDATE t SET Grp = NULL WHERE ID = 99"), 0);
  EXPECT_EQ(Run("DELETE FROM t WHERE Amount > 2"), 3);
  EXPECT_EQ(Table("ID"), (RowList{"2"}));
  EXPECT_EQ(Run("DELETE FROM t"), 1);
  EXPECT_TRUE(Table("ID").empty());
}

TEST_F(DmlTest, EverySetValueReadsTheRowAsItWas) {
  struct Case {
    std::string Set;
    RowList Rows;  // ID, Grp, Name, Amount afterwards, by ID
  };
  const std::vector<Case> cases = {
      {"Grp = ID, ID = Grp WHERE ID < 3", {"3|10|carl|9", "4|NULL|NULL|3", "10|1|anna|5.5", "20|2|bert|1.5"}},
      {"Name = 'x', Amount = IF(Name = 'carl' THEN 0 ELSE Amount)",
       {"1|10|x|5.5", "2|20|x|1.5", "3|10|x|0", "4|NULL|x|3"}},
      {"Amount = Amount + 1, Grp = Amount WHERE ID = 2",
       {"1|10|anna|5.5", "2|1|bert|2.5", "3|10|carl|9", "4|NULL|NULL|3"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string table = "u" + std::to_string(i);
    CreateTable({{1, 10, "anna", 5.5, true},
                 {2, 20, "bert", 1.5, false},
                 {3, 10, "carl", 9.0, false},
                 {4, std::nullopt, "", 3.0, true}},
                table);
    Run("UPDATE " + table + " SET " + cases[i].Set);
    TDataCursor* result =
        Prepared("SELECT ID, Grp, Name, Amount FROM " + table + " ORDER BY ID").Execute({}, nullptr, false);
    EXPECT_EQ(test::ResultRows(*result), cases[i].Rows) << cases[i].Set;
  }
}

TEST_F(DmlTest, ABareBooleanWhereDeletesOnlyItsRows) {
  EXPECT_EQ(Run("DELETE FROM t WHERE Flag"), 2);
  EXPECT_EQ(Table("ID"), (RowList{"2", "3"}));
  EXPECT_EQ(Run("UPDATE t SET Grp = 5 WHERE NOT Flag"), 2);
}

TEST_F(DmlTest, AnUpdateOfTheIndexedKeyChangesEveryRowOnce) {
  EXPECT_EQ(Run("UPDATE t SET ID = ID + 10"), 4);
  EXPECT_EQ(Table("ID"), (RowList{"11", "12", "13", "14"}));
  // Each changed row leaves the filter's view; the walk must not skip its neighbour.
  EXPECT_EQ(Run("UPDATE t SET Grp = Grp + 1 WHERE Grp = 10"), 2);
  EXPECT_EQ(Table("ID, Grp"), (RowList{"11|11", "12|20", "13|11", "14|NULL"}));
}

TEST_F(DmlTest, ParametersAreBoundAtEachExecution) {
  TQueryStatement& statement = Prepared("UPDATE t SET Name = 'p' WHERE ID = ?");
  ASSERT_EQ(statement.ParameterCount, 1);
  for (int32_t id : {2, 3}) EXPECT_EQ(RunBound(statement, fdInteger, id), 1);
  EXPECT_EQ(Table("ID, Name"), (RowList{"1|anna", "2|p", "3|p", "4|NULL"}));
}

TEST_F(DmlTest, AParameterTestedOnEveryRowIsBoundAtEachExecution) {
  // Amount has no index: the condition is tested on each row the walk reads, in the form prepared for
  // the walk, which must take the value bound for this execution and not one of an earlier one.
  TQueryStatement& statement = Prepared("UPDATE t SET Name = 'p' WHERE Amount > ?");
  ASSERT_EQ(statement.ParameterCount, 1);
  const std::vector<std::pair<double, int32_t>> executions = {{8.0, 1}, {5.0, 2}, {100.0, 0}, {1.0, 4}};
  for (const auto& [bound, rows] : executions) {
    EXPECT_EQ(RunBound(statement, fdFloat, bound), rows) << "Amount > " << bound;
  }
  EXPECT_EQ(Table("ID, Name"), (RowList{"1|p", "2|p", "3|p", "4|p"}));
}

TEST_F(DmlTest, ANullStringParameterStandsWhereAMemoValueDoes) {
  Run("CREATE TABLE m (ID INTEGER, Note MEMO)");
  Run("INSERT INTO m (ID, Note) VALUES (1, 'kept')");
  // A NULL of a string type, as a program's unset text parameter arrives: the type of a string
  // and no value, in a slot of one byte or of the text's size.
  struct Case {
    const char* Sql;
    uint16_t Size;
    int32_t Rows;
    RowList After;
  };
  const Case cases[] = {
      {"INSERT INTO m (ID, Note) VALUES (2, ?)", 1, 1, {"1|kept", "2|NULL"}},
      {"UPDATE m SET Note = ? WHERE ID = 1", 20, 1, {"1|NULL", "2|NULL"}},
      {"UPDATE m SET Note = 'back' WHERE ID = 1", 1, 1, {"1|back", "2|NULL"}},
      // NULL joins texts as an empty one, and NULL = NULL holds in this dialect.
      {"UPDATE m SET Note = ? || Note WHERE ID = 1", 1, 1, {"1|back", "2|NULL"}},
      {"DELETE FROM m WHERE Note = ?", 1, 1, {"1|back"}},
      {"DELETE FROM m WHERE Note LIKE ?", 20, 0, {"1|back"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    TQueryStatement& statement = Prepared(c.Sql);
    std::vector<TFieldDescriptor> fields = {test::Field(1, "P1", fdString, c.Size)};
    test::Place(fields);
    const TFieldDescriptor* parameters[] = {&fields[0]};
    std::vector<uint8_t> record(64, 0);  // null byte 0: the parameter is NULL
    const TFieldDescriptor* const* bound = statement.ParameterCount > 0 ? parameters : nullptr;
    statement.Execute(std::span(bound, bound != nullptr ? 1 : 0), record.data(), false);
    EXPECT_EQ(statement.RowsAffected, c.Rows);
    TDataCursor* result = Prepared("SELECT ID, Note FROM m ORDER BY ID").Execute({}, nullptr, false);
    EXPECT_EQ(test::ResultRows(*result), c.After);
  }
}

TEST_F(DmlTest, InsideATransactionNothingIsCommittedUntilItEnds) {
  Run("START TRANSACTION");
  EXPECT_EQ(Run("UPDATE t SET Grp = 1"), 4);
  EXPECT_EQ(Run("DELETE FROM t WHERE ID > 2"), 2);
  EXPECT_TRUE(db_->InTransaction());
  Run("ROLLBACK");
  EXPECT_EQ(Table("ID, Grp"), (RowList{"1|10", "2|20", "3|10", "4|NULL"}));
  Run("START TRANSACTION");
  Run("DELETE FROM t WHERE ID = 1");
  Run("COMMIT");
  EXPECT_EQ(Table("ID").size(), 3u);
  // Outside a transaction the statement's own one ends with it.
  EXPECT_EQ(Run("DELETE FROM t WHERE ID = 2 COMMIT INTERVAL 1"), 1);
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(DmlTest, ADefaultIntervalBelowOneCommitsEveryRow) {
  // A buffer budget smaller than a record gives no whole record per interval.
  engine_.SetMaxTableDataBufferSize(1);
  EXPECT_EQ(Run("UPDATE t SET Grp = 7"), 4);
  EXPECT_EQ(Run("DELETE FROM t WHERE ID > 2"), 2);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(Table("ID, Grp"), (RowList{"1|7", "2|7"}));
}

TEST_F(DmlTest, AnAbortKeepsTheRowsCommittedAtAnInterval) {
  std::vector<TRow> rows;
  for (int32_t id = 10; id < 110; ++id) rows.push_back({id, 1, "r", 1.0, false});
  CreateTable(rows, "big");
  TQueryStatement& statement = Prepared("UPDATE big SET Grp = 2 COMMIT INTERVAL 10");
  int calls = 0;
  statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
    ++calls;
    if (percent >= 25 && percent < 100) abort = 1;
  });
  statement.Execute({}, nullptr, false);
  EXPECT_FALSE(statement.LastExecutionFinished());
  EXPECT_GT(calls, 0);
  EXPECT_FALSE(db_->InTransaction());
  TDataCursor* result = Prepared("SELECT COUNT(*) FROM big WHERE Grp = 2").Execute({}, nullptr, false);
  const RowList changed = test::ResultRows(*result);
  ASSERT_EQ(changed.size(), 1u);
  const int kept = std::stoi(changed[0]);
  EXPECT_EQ(kept % 10, 0) << "only whole intervals stay";
  EXPECT_EQ(statement.RowsAffected, kept);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 100);
}

// An UPDATE reads its rows in batches and goes back to each row it changes: every matching row changes
// once wherever it lies (first and last slots, the edges of a batch, around freed slots), also when
// interval commits write the table in the middle of the walk.
TEST_F(DmlTest, AnUpdateChangesEveryMatchingRowOnceWhereverItLies) {
  struct Case {
    const char* Where;
    bool (*Changes)(int32_t id);
  };
  const Case cases[] = {
      {"", [](int32_t) { return true; }},
      {"WHERE ID = 1 OR ID = 300", [](int32_t id) { return id == 1 || id == 300; }},
      {"WHERE Name = 'edge'", [](int32_t id) { return id % 64 <= 1; }},
      {"WHERE Grp = 1", [](int32_t id) { return id % 3 == 0; }},
      {"WHERE ID > 1000", [](int32_t) { return false; }},
  };
  int table = 0;
  for (const char* interval : {"", " COMMIT INTERVAL 7"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Where) + interval);
      const std::string name = "u" + std::to_string(++table);
      std::vector<TRow> rows;
      for (int32_t id = 1; id <= 300; ++id) {
        const bool freed = id > 1 && id < 300 && id % 5 == 2;
        rows.push_back({id, id % 3 == 0 ? 1 : 0, id % 64 <= 1 ? "edge" : "x", static_cast<double>(id), freed});
      }
      CreateTable(rows, name);
      ASSERT_EQ(Run("DELETE FROM " + name + " WHERE Flag"), 60);
      RowList expected;
      int32_t changed = 0;
      for (int32_t id = 1; id <= 300; ++id) {
        if (id > 1 && id < 300 && id % 5 == 2) continue;
        const bool changes = c.Changes(id);
        changed += changes ? 1 : 0;
        expected.push_back(std::to_string(id) + "|" + std::to_string(changes ? id + 1 : id));
      }
      EXPECT_EQ(Run("UPDATE " + name + " SET Amount = Amount + 1 " + c.Where + interval), changed);
      TDataCursor* result = Prepared("SELECT ID, Amount FROM " + name + " ORDER BY ID").Execute({}, nullptr, false);
      EXPECT_EQ(test::ResultRows(*result), expected);
    }
  }
}

// The rows an UPDATE changes carry the record hash of their new fields, also in a table long enough for
// several batches and groups of rows hashed together; an odd count leaves a group short at the end.
TEST_F(DmlTest, ChangedRowsCarryTheHashOfTheirNewFields) {
  std::vector<TRow> rows;
  for (int32_t id = 1; id <= 1001; ++id) rows.push_back({id, id % 7, id % 2 == 0 ? "even" : "odd", 1.0 * id, false});
  CreateTable(rows, "hashed");
  EXPECT_EQ(Run("UPDATE hashed SET Amount = Amount + 0.5, Name = 'new' WHERE Name = 'odd'"), 501);
  EXPECT_EQ(Run("UPDATE hashed SET Grp = ID WHERE Grp = 3"), 143);
  TDataCursor* cursor = TDataCursor::Create(*db_);
  cursor->SetTableName("hashed");
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  int32_t checked = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    const TMD5Digest hash = cursor->ComputeRecordHash(record.data());
    EXPECT_EQ(std::memcmp(record.data() + kRecordHashOffset, hash.data(), hash.size()), 0) << "row " << ++checked;
  }
  cursor->CloseCursor();
  cursor->Destroy();
  TDataCursor* result = Prepared("SELECT COUNT(*) FROM hashed WHERE Name = 'new' AND Amount = ID + 0.5").Execute({}, nullptr, false);
  EXPECT_EQ(test::ResultRows(*result), RowList{"501"});
}

// A value that fails on one row fails where a row-by-row walk would: every row accepted before it is
// changed first, so that interval commits keep the same rows.
TEST_F(DmlTest, AValueThatFailsLeavesTheRowsBeforeItChanged) {
  std::vector<TRow> rows;
  for (int32_t id = 1; id <= 40; ++id) rows.push_back({id, id == 23 ? -1 : 9, "x", 1.0, false});
  CreateTable(rows, "failing");
  for (const char* interval : {" COMMIT INTERVAL 5", " COMMIT INTERVAL 1"}) {
    SCOPED_TRACE(interval);
    TQueryStatement& statement =
        Prepared(std::string("UPDATE failing SET Amount = SQRT(Grp) + 1 WHERE Name = 'x'") + interval);
    EXPECT_THROW(statement.Execute({}, nullptr, false), EVASKOREngineError);
    TDataCursor* result = Prepared("SELECT ID FROM failing WHERE Amount > 1 ORDER BY ID").Execute({}, nullptr, false);
    // Rows 21 and 22 are changed before row 23 fails; with an interval of 5 their commit never comes.
    RowList changed;
    for (int32_t id = 1; id <= (interval[17] == '5' ? 20 : 22); ++id) changed.push_back(std::to_string(id));
    EXPECT_EQ(test::ResultRows(*result), changed);
    Run("UPDATE failing SET Amount = 1");
  }
}

// The query-progress callback hears of a row after every row accepted before it is changed.
TEST_F(DmlTest, ProgressComesAfterTheRowsBeforeItAreChanged) {
  std::vector<TRow> rows;
  for (int32_t id = 1; id <= 100; ++id) rows.push_back({id, id % 3 == 0 ? 1 : 0, "x", 1.0, false});
  CreateTable(rows, "progress");
  TQueryStatement& statement = Prepared("UPDATE progress SET Amount = ID + 0.5 WHERE Grp + 0 = 1");
  std::vector<std::string> mismatches;
  statement.SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t&) {
    // Percent p is reported as row p is read: the rows 1 to p - 1 are behind it.
    const int32_t before = percent > 0 && percent < 100 ? (percent - 1) / 3 : -1;
    const int32_t changed = statement.Query()->RowsAffected;
    if (before >= 0 && changed != before) {
      mismatches.push_back(std::to_string(percent) + "%: " + std::to_string(changed));
    }
  });
  statement.Execute({}, nullptr, false);
  EXPECT_EQ(statement.RowsAffected, 33);
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // Each changed row got the value worked out from itself, also the rows read as progress was reported.
  TDataCursor* result =
      Prepared("SELECT COUNT(*) FROM progress WHERE Grp = 1 AND Amount = ID + 0.5").Execute({}, nullptr, false);
  EXPECT_EQ(test::ResultRows(*result), RowList{"33"});
}

// A DELETE walks on from each freed slot to the next matching row: runs of neighbours, the first and
// the last slot, indexed and unindexed conditions, in its own transaction and in one in progress.
TEST_F(DmlTest, ADeleteTakesEveryMatchingRowWhereverItLies) {
  struct Case {
    const char* Where;
    bool (*Goes)(int32_t id);
  };
  const Case cases[] = {
      {"", [](int32_t) { return true; }},
      {"WHERE Grp = 1", [](int32_t id) { return id % 3 == 0; }},
      {"WHERE ID <= 10", [](int32_t id) { return id <= 10; }},
      {"WHERE ID > 20", [](int32_t id) { return id > 20; }},
      {"WHERE Name = 'b'", [](int32_t id) { return id % 2 == 0 || id == 1; }},
      {"WHERE ID = 30", [](int32_t id) { return id == 30; }},
  };
  int table = 0;
  for (const bool outer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Where) + (outer ? " in a transaction" : ""));
      const std::string name = "d" + std::to_string(++table);
      std::vector<TRow> rows;
      for (int32_t id = 1; id <= 30; ++id) {
        rows.push_back({id, id % 3 == 0 ? 1 : 0, id % 2 == 0 || id == 1 ? "b" : "a", 1.0, false});
      }
      CreateTable(rows, name);
      RowList kept;
      int32_t gone = 0;
      for (int32_t id = 1; id <= 30; ++id) {
        if (c.Goes(id)) {
          ++gone;
        } else {
          kept.push_back(std::to_string(id));
        }
      }
      if (outer) Run("START TRANSACTION");
      EXPECT_EQ(Run("DELETE FROM " + name + " " + c.Where), gone);
      if (outer) Run("COMMIT");
      TDataCursor* result = Prepared("SELECT ID FROM " + name + " ORDER BY ID").Execute({}, nullptr, false);
      EXPECT_EQ(test::ResultRows(*result), kept);
    }
  }
}

// An INSERT into a table whose rows were all deleted reads none of the freed records to get ready: a
// prepare costs the same however many there are. The rows it writes take freed slots, and every reader
// of the table finds them, in physical order too.
TEST_F(DmlTest, AnInsertIntoAnEmptiedTableReadsNoFreedRecordToPrepare) {
  std::vector<TRow> rows;
  for (int32_t id = 1; id <= 2000; ++id) rows.push_back({id, id % 7, "r", 1.0, false});
  CreateTable(rows, "emptied");
  TQueryStatement& emptying = Prepared("DELETE FROM emptied");
  emptying.Execute({}, nullptr, false);
  EXPECT_EQ(emptying.RowsAffected, 2000);
  // Nothing holds the table afterwards: no record of it stays cached.
  emptying.Destroy();
  db_->CloseUnusedTables();
  TQueryStatement& insert = Prepared("INSERT INTO emptied (ID, Grp, Name) VALUES (7, 3, 'new')");
  TDataTable& table = *insert.Query()->FirstSourceTable()->Cursor->Table();
  EXPECT_LE(table.DataFile().CachedCount(), 4);
  insert.Execute({}, nullptr, false);
  EXPECT_EQ(insert.RowsAffected, 1);
  EXPECT_EQ(Run("INSERT INTO emptied (ID, Grp, Name) VALUES (8, 4, 'next')"), 1);
  EXPECT_EQ(test::ResultRows(*Prepared("SELECT ID, Grp, Name FROM emptied").Execute({}, nullptr, false)),
            (RowList{"7|3|new", "8|4|next"}));
  EXPECT_EQ(
      test::ResultRows(*Prepared("SELECT ID FROM emptied WHERE Grp > 3", true).Execute({}, nullptr, false)),
      RowList{"8"});
}

}  // namespace
}  // namespace vaskor
