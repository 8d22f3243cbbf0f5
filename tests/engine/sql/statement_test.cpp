// Tests of the local statement handle: Prepare's results for the kinds prepared so far and its error
// for the others, the parameter list, the plan lines (wrapping at 80 columns, one entry per
// WritePlanLine, emptied at every execution), and results saved as tables.
#include "engine/sql/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exptoken.h"
#include "engine/runtime/fielddesc.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/sql/sqltest.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

class StatementTest : public test::SqlTest {};

TEST(WrapPlanTextTest, BreaksAfterBlanksCommasAndHyphensAndHardInLongRuns) {
  const std::string word78(78, 'w');
  const std::string word100(100, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"short line", "short line"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {word78 + " tail", word78 + " \r\ntail"},
      {word78 + ",tail", word78 + ",\r\ntail"},
      {word78 + "-tail", word78 + "-\r\ntail"},
      {word100, std::string(80, 'x') + "\r\n" + std::string(20, 'x')},
      {std::string(170, 'y'),
       std::string(80, 'y') + "\r\n" + std::string(80, 'y') + "\r\n" + std::string(10, 'y')},
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"ends with a break\r\n", "ends with a break"},
      {"a\n\nb", "a\r\n\r\nb"},
  };
  for (const auto& [text, wrapped] : cases) {
    EXPECT_EQ(WrapPlanText(text), wrapped) << text;
    size_t start = 0;
    const std::string result = WrapPlanText(text);
    while (start <= result.size()) {
      size_t end = result.find("\r\n", start);
      if (end == std::string::npos) end = result.size();
      EXPECT_LE(end - start, kPlanLineWidth) << text;
      start = end + 2;
    }
  }
}

TEST_F(StatementTest, PlanLinesAreEmptiedAtEveryExecution) {
  TQueryStatement& statement = NewStatement();
  statement.Parse("COMMIT");
  TDataQuery& query = *statement.Query();
  statement.BeginExecution(true);
  query.WritePlanLine("first execution " + std::string(90, 'p'));
  query.WritePlanLine("second line");
  ASSERT_EQ(statement.PlanLines().size(), 2u);
  EXPECT_EQ(statement.PlanText(), "first execution \r\n" + std::string(80, 'p') + "\r\n" +
                                      std::string(10, 'p') + "\r\nsecond line");
  EXPECT_TRUE(statement.PlanFlag);
  statement.BeginExecution(false);
  EXPECT_TRUE(statement.PlanLines().empty());
  EXPECT_EQ(statement.PlanText(), "");
  EXPECT_FALSE(statement.PlanFlag);
}

TEST_F(StatementTest, PrepareOfTransactionStatements) {
  const std::vector<std::pair<std::string, uint8_t>> cases = {
      {"START TRANSACTION WITH a", skStartTransaction}, {"ROLLBACK", skRollback}, {"COMMIT FLUSH", skCommit}};
  for (const auto& [text, kind] : cases) {
    TQueryStatement& statement = NewStatement();
    statement.TableName = "stale";
    statement.Prepare(text);
    EXPECT_EQ(statement.ResultKind, kind);
    EXPECT_EQ(statement.TableName, "");
    EXPECT_EQ(statement.ParameterCount, 0);
    EXPECT_TRUE(statement.Query()->RequestLive);
    EXPECT_EQ(statement.Query()->MaxRowCount, -1);
  }
}

TEST_F(StatementTest, PrepareFailureKeepsTheParse) {
  TQueryStatement& statement = NewStatement();
  try {
    // Neither table exists: the SELECT, prepared first, fails on u.
    statement.Prepare("INSERT INTO t SELECT * FROM u");
    FAIL() << "prepared";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, 11010);
  }
  // The parse went through: its results stay for the caller.
  EXPECT_EQ(statement.ResultKind, skInsert);
}

TEST_F(StatementTest, ParameterMarkersInReadingOrder) {
  TQueryStatement& statement = NewStatement();
  statement.Parse("UPDATE t SET a = ?, b = ? WHERE c IN (SELECT d FROM u WHERE e = ?) AND f = ?");
  const std::vector<TExpToken*>& parameters = statement.ParameterList();
  ASSERT_EQ(parameters.size(), 4u);
  std::vector<int32_t> columns;
  for (const TExpToken* marker : parameters) {
    EXPECT_TRUE(marker->IsNull);
    columns.push_back(marker->Column);
  }
  EXPECT_EQ(columns, (std::vector<int32_t>{18, 25, 65, 76}));
  // A failed parse keeps no markers: some went with the parts of the tree it dropped.
  EXPECT_THROW(statement.Parse("INSERT INTO t VALUES (?, ? +)"), EVASKOREngineError);
  EXPECT_TRUE(statement.ParameterList().empty());
  // A second parse starts a new list.
  statement.Parse("DELETE FROM t WHERE a = ?");
  EXPECT_EQ(statement.ParameterList().size(), 1u);
  EXPECT_EQ(statement.Query()->SourceTables.size(), 1u);
}

TEST_F(StatementTest, MaxRowCountReachesTheQuery) {
  TQueryStatement& statement = NewStatement();
  EXPECT_EQ(statement.MaxRowCount, 0);
  statement.SetMaxRowCount(-1);
  EXPECT_EQ(statement.MaxRowCount, -1);
  statement.SetMaxRowCount(25);
  EXPECT_EQ(statement.Query()->MaxRowCount, 25);
  // A parse starts from a tree of its own, whatever the empty one before it was given; a prepare sets it.
  statement.Parse("DELETE FROM t WHERE a = ?");
  EXPECT_EQ(statement.Query()->MaxRowCount, -1);
  statement.SetMaxRowCount(7);
  EXPECT_EQ(statement.Query()->MaxRowCount, 7);
}

TEST_F(StatementTest, FreeingTheStatementFreesItsTree) {
  TQueryStatement& statement = NewStatement();
  statement.Parse("SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = ?)");
  statement.FreeStatement();
  EXPECT_TRUE(statement.Freed());
  EXPECT_EQ(statement.Query(), nullptr);
  EXPECT_TRUE(statement.ParameterList().empty());
  EXPECT_THROW(statement.Parse("COMMIT"), EVASKOREngineError);
}

// A result saved as a table verifies sound: its records get hashes of their own, whether the rows went
// into the result without one or beside hidden columns that stay behind.
TEST_F(StatementTest, AResultSavedAsATableVerifiesSound) {
  test::TempDir dir;
  db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("", dir.Path(), false, false, false));
  ASSERT_NE(db_, nullptr);
  const auto run = [&](const std::string& text) {
    TQueryStatement& statement = NewStatement();
    statement.Prepare(text);
    statement.Execute({}, nullptr, false);
  };
  run("CREATE TABLE t (ID INTEGER, Grp INTEGER, Name VARCHAR(20), Notes MEMO, PRIMARY KEY (ID))");
  run("CREATE TABLE u (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  for (int id = 1; id <= 12; ++id) {
    const std::string n = std::to_string(id);
    run("INSERT INTO t VALUES (" + n + ", " + std::to_string(id % 3) + ", 'n" + n + "', 'memo " + n + "')");
    if (id % 2 == 0) run("INSERT INTO u VALUES (" + n + ", 'u" + n + "')");
  }
  const std::vector<std::string> selects = {
      "SELECT ID, Name, Notes FROM t WHERE ID < 5",
      "SELECT ID + 1 AS X, UPPER(Name) AS Y FROM t",
      "SELECT t.ID, u.Name FROM t INNER JOIN u ON t.ID = u.ID",
      "SELECT Grp, AVG(ID) AS A FROM t GROUP BY Grp",
      "SELECT Grp, STDDEV(ID) AS S, AVG(ID) AS A FROM t GROUP BY Grp",
      "SELECT ID FROM t INTERSECT SELECT ID FROM u",
  };
  for (size_t n = 0; n < selects.size(); ++n) {
    SCOPED_TRACE(selects[n]);
    TQueryStatement& statement = NewStatement();
    statement.RequestLive = false;
    statement.SetMaxRowCount(-1);
    statement.Prepare(selects[n]);
    const int32_t rows = statement.Execute({}, nullptr, false)->GetRecordCount();
    const std::string table = "saved" + std::to_string(n);
    statement.SaveResult(dir.Path(), table, 0);
    TDataCursor* saved = TDataCursor::Create(*db_);
    saved->SetTableName(table);
    saved->SetExclusive(true);
    std::vector<std::string> lines;
    saved->SetOnLog(nullptr, [&](void*, const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(saved->RepairTable(true, false, false, false, false)) << (lines.size() > 2 ? lines[1] : "");
    saved->OpenCursor();
    EXPECT_EQ(saved->GetRecordCount(), rows);
    saved->FreeCursor();
  }
}

// A statement prepared once and run again with another parameter reads what one prepared afresh for
// each run reads, from where the run leaves its result and from its start, after hits and misses.
TEST_F(StatementTest, ARerunPointSelectReadsAsAFreshStatement) {
  const auto run = [&](const std::string& text) {
    TQueryStatement& statement = NewStatement();
    statement.Prepare(text);
    statement.Execute({}, nullptr, false);
  };
  run("CREATE TABLE items (ID INTEGER, Name VARCHAR(20), Amount INTEGER, PRIMARY KEY (ID))");
  for (int id = 1; id <= 40; ++id) {
    const std::string n = std::to_string(id);
    run("INSERT INTO items VALUES (" + n + ", 'n" + n + "', " + std::to_string(id * 7 % 50) + ")");
  }
  TFieldDescriptor slot;
  slot.FieldNumber = 1;
  slot.DataType = fdInteger;
  slot.Size = slot.PhysicalSize = 4;
  slot.RecordOffset = 0;
  const std::vector<const TFieldDescriptor*> slots{&slot};
  std::vector<uint8_t> parameter(5, 0);
  // What a reader sees of a result: count, flags, the reads from where it stands, then from its start
  // forward and from its end back.
  const auto seen = [](TDataCursor& result, bool fromStart) {
    std::string text = std::to_string(result.GetRecordCount()) + (result.Bof() ? " bof" : "") +
                       (result.Eof() ? " eof" : "") + " #" + std::to_string(result.GetRecordNumber()) + ":";
    std::vector<uint8_t> record(result.RecordSize());
    const auto value = [&] {
      bool isNull = false;
      uint8_t bytes[4] = {};
      result.GetField(1, record.data(), isNull, bytes);
      return isNull ? std::string(" null") : " " + std::to_string(GetInt32LE(bytes));
    };
    if (fromStart) result.SetToBegin();
    for (int32_t code; (code = result.GetNextRecord(record.data())) == 0;) text += value();
    text += " | #" + std::to_string(result.GetRecordNumber()) + (result.Eof() ? " eof" : "") + ":";
    result.SetToEnd();
    for (int32_t code; (code = result.GetPriorRecord(record.data())) == 0;) text += value();
    text += result.Bof() ? " bof" : "";
    return text;
  };
  const std::string text = "SELECT Amount FROM items WHERE ID = ?";
  TQueryStatement& prepared = NewStatement();
  prepared.SetMaxRowCount(-1);
  prepared.Prepare(text);
  struct Step {
    int32_t Id;
    bool FromStart;
    bool ReadBefore;  // read once before the rerun, so that the result does not stand where it began
  };
  const std::vector<Step> steps = {
      {3, false, false},  {3, true, false},  {0, false, false}, {5, true, true},  {99, true, true},
      {40, false, true},  {40, false, false}, {1, true, false}, {-1, false, true}, {2, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.Id) + (step.FromStart ? " from its start" : " where it stands"));
    parameter[0] = 1;
    PutInt32LE(parameter.data() + 1, step.Id);
    if (step.ReadBefore) seen(*prepared.GetResultCursor(), true);
    TDataCursor* again = prepared.Execute(slots, parameter.data(), false);
    ASSERT_NE(again, nullptr);
    TQueryStatement& fresh = NewStatement();
    fresh.SetMaxRowCount(-1);
    fresh.Prepare(text);
    TDataCursor* first = fresh.Execute(slots, parameter.data(), false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(seen(*again, step.FromStart), seen(*first, step.FromStart));
    EXPECT_EQ(prepared.RowsAffected, fresh.RowsAffected);
  }
}

}  // namespace
}  // namespace vaskor
