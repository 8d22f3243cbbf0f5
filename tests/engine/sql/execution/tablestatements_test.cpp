// Tests of the table statements' execution: IF EXISTS and IF NOT EXISTS, rows affected, ALTER TABLE
// through the cursor's restructure (and none when nothing changes), indexes made and dropped, export
// and import, and the statement's callbacks reached from the cursor operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "tests/engine/sql/tablestatementsfixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::TableCursor;

// Adds a small keyed table and a field reader to the shared fixture. The tests send SQL through
// Run or RunAll, or through Prepared and Execute when they need the statement object afterwards,
// and then check the outcome by opening a TableCursor on the same db_. Cursors are often held in
// an inner block so that they are closed before the next statement needs the table.
class TableStatementsTest : public test::TableStatementTest {
 protected:
  // Table t: a (the primary key), b, and the rows (1, 10), (2, 20), (3, 30).
  void MakeKeyedTable() {
    RunAll({"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a))"});
    TableCursor t(*db_, "t");
    for (int32_t a = 1; a <= 3; ++a) t.AppendIntegers({a, a * 10});
  }
  // Field `field` of a record image as a number of type T; -1 for null.
  template <class T>
  static int32_t Value(TableCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
    // T must have the width of the stored field, since GetField writes through the bare pointer:
    // int16_t for a SMALLINT, int32_t for an INTEGER. The -1 for null is unambiguous only because
    // the tests store no negative values.
    T value = 0;
    bool isNull = false;
    cursor->GetField(field, record.data(), isNull, &value);
    return isNull ? -1 : value;
  }
};

TEST_F(TableStatementsTest, ExistenceClausesSkipQuietlyAndTheCursorReportsOtherwise) {
  struct Case {
    std::string Text;
    uint16_t Code;
  };
  // No table "gone" exists; "t" does.
  MakeKeyedTable();
  // The order matters, as all cases run against the same database. The first CREATE INDEX makes i
  // on b, so the second, on a, finds the name taken and must do nothing. Code 0 means the
  // statement succeeded.
  const std::vector<Case> cases = {
      {"DROP TABLE IF EXISTS gone", 0},
      {"EMPTY TABLE IF EXISTS gone", 0},
      {"OPTIMIZE TABLE IF EXISTS gone", 0},
      {"VERIFY TABLE IF EXISTS gone", 0},
      {"REPAIR TABLE IF EXISTS gone", 0},
      {"UPGRADE TABLE IF EXISTS gone", 0},
      {"RENAME TABLE IF EXISTS gone TO other", 0},
      {"EXPORT TABLE IF EXISTS gone TO x", 0},
      {"IMPORT TABLE IF EXISTS gone FROM x", 0},
      {"ALTER TABLE IF EXISTS gone ADD c INTEGER", 0},
      {"CREATE TABLE IF NOT EXISTS t (x CHAR(5))", 0},
      {"CREATE INDEX IF NOT EXISTS i ON t (b)", 0},
      {"CREATE INDEX IF NOT EXISTS i ON t (a)", 0},
      {"DROP INDEX IF EXISTS t.nope", 0},
      {"DROP TABLE gone", VASKOR_OSENOENT},
      {"EMPTY TABLE gone", VASKOR_OSENOENT},
      {"RENAME TABLE gone TO other", VASKOR_OSENOENT},
      {"ALTER TABLE gone ADD c INTEGER", VASKOR_OSENOENT},
      {"CREATE TABLE t (x CHAR(5))", VASKOR_TABLEEXISTS},
      {"DROP INDEX t.nope", VASKOR_INVALIDINDEXNAME},
  };
  for (const Case& row : cases) EXPECT_EQ(Run(row.Text).Code, row.Code) << row.Text;
  EXPECT_FALSE(Exists("other"));
  // The existing table kept its definition; the first CREATE INDEX made i on b, the second left it.
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->FieldCount(), 2);
  // The count leaves out the primary index: t has a primary key and i, yet the count is 1.
  // Definition 0 is the primary one and the others start at 1.
  ASSERT_EQ(t->GetIndexCount(), 1);
  EXPECT_EQ(t->GetIndexDef(1).Name, "i");
  // Field numbers start at 1, so 2 is b. A 1 here would mean that the second CREATE INDEX had
  // replaced the first.
  EXPECT_EQ(t->GetIndexDef(1).FieldNumbers[0], 2);
  EXPECT_EQ(t->GetRecordCount(), 3);
}

TEST_F(TableStatementsTest, CreateAndDropTableAndIndex) {
  MakeKeyedTable();
  // The rename comes after the index is made, so the checks below also show that the index goes
  // along to the new table name.
  RunAll({"CREATE UNIQUE NOCASE INDEX byB ON t (b DESC) COMPRESS DUPBYTE", "RENAME TABLE t TO u"});
  EXPECT_FALSE(Exists("t"));
  {
    TableCursor u(*db_, "u");
    ASSERT_EQ(u->GetIndexCount(), 1);
    const TIndexDescriptor& index = u->GetIndexDef(1);
    EXPECT_EQ(index.Name, "byB");
    EXPECT_EQ(index.Unique, 1);
    EXPECT_EQ(index.CaseInsensitive, 1);
    EXPECT_EQ(index.DescendingOption, 1);
    EXPECT_EQ(index.Compression, icDuplicateByte);
  }
  // The index was created as byB, so dropping BYB shows that index names match without regard to
  // case. PRIMARY names the index of the primary key.
  RunAll({"DROP INDEX u.BYB", "DROP INDEX u.PRIMARY"});
  {
    TableCursor u(*db_, "u");
    EXPECT_EQ(u->GetIndexCount(), 0);
    EXPECT_TRUE(u->HasDefaultPrimaryIndex());
    EXPECT_EQ(u->GetRecordCount(), 3);
  }
  // Only the default primary index is left: with IF EXISTS nothing happens.
  RunAll({"DROP INDEX IF EXISTS u.primary", "DROP TABLE u"});
  EXPECT_FALSE(Exists("u"));
}

TEST_F(TableStatementsTest, UniqueIndexOverDuplicatesAsksTheStatementsDataLostCallback) {
  MakeKeyedTable();
  {
    TableCursor t(*db_, "t");
    // This row repeats the b value of row 1, so a unique index on b cannot hold all four rows.
    t.AppendIntegers({4, 10});
  }
  TQueryStatement& statement = Prepared("CREATE UNIQUE INDEX byB ON t (b)");
  int owner = 0;
  std::vector<TDataLossCause> causes;
  // The first argument of SetOnDataLost is handed back to the callback as who. The lambda captures
  // locals by reference, so they must outlive the Execute call.
  statement.SetOnDataLost(&owner, [&](void* who, TDataLossCause cause, const std::string&, bool& proceed, bool&) {
    EXPECT_EQ(who, &owner);
    causes.push_back(cause);
    // Refusing at the first duplicate ends the build, which is why causes holds exactly one entry
    // below.
    proceed = false;
  });
  // Stopping the build is no failure: the table stays as it was.
  EXPECT_EQ(Execute(statement).Code, 0);
  EXPECT_EQ(causes, std::vector<TDataLossCause>{dlKeyViolation});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->GetIndexCount(), 0);
  EXPECT_EQ(t->GetRecordCount(), 4);
}

// A unique key over duplicates gives a row up only on the word of the statement's data-lost callback:
// without one, the statement raises the key violation and the table keeps every row and its indexes.
TEST_F(TableStatementsTest, UniqueKeyOverDuplicatesRemovesRowsOnlyWhereTheCallbackAgrees) {
  struct Case {
    std::string Text;
    bool Callback;
    uint16_t Code;
    int32_t Rows;
  };
  // Each case starts with three rows, two of them sharing key 1. Without a callback all three stay
  // and the key violation is raised; with one that agrees, one duplicate goes and two rows remain.
  const std::vector<Case> cases = {
      {"CREATE UNIQUE INDEX uk ON k (k)", false, VASKOR_KEYVIOL, 3},
      {"ALTER TABLE k ADD PRIMARY KEY (k)", false, VASKOR_KEYVIOL, 3},
      {"ALTER TABLE k ADD c INTEGER, ADD PRIMARY KEY (k)", false, VASKOR_KEYVIOL, 3},
      {"CREATE UNIQUE INDEX uk ON k (k)", true, 0, 2},
      {"ALTER TABLE k ADD PRIMARY KEY (k)", true, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text + (c.Callback ? " with a callback" : ""));
    // Every case gets a fresh table. IF EXISTS lets the first pass through, when there is no k to
    // drop.
    RunAll({"DROP TABLE IF EXISTS k", "CREATE TABLE k (k INTEGER, v INTEGER)"});
    {
      TableCursor k(*db_, "k");
      // Gives the rows (1, 1), (1, 2) and (2, 3): v is always distinct, k is 1 twice.
      for (const int32_t v : {1, 2, 3}) k.AppendIntegers({v == 3 ? 2 : 1, v});
    }
    // A new statement for each case keeps a callback from carrying over to the next one. It is set
    // after the preparation and before the execution.
    statement_ = &NewStatement();
    statement_->Parse(c.Text);
    statement_->Query()->PrepareTableStatement();
    if (c.Callback) {
      statement_->SetOnDataLost(
          nullptr, [](void*, TDataLossCause, const std::string&, bool& proceed, bool&) { proceed = true; });
    }
    EXPECT_EQ(Execute(*statement_).Code, c.Code);
    {
      TableCursor k(*db_, "k");
      EXPECT_EQ(k->GetRecordCount(), c.Rows);
      if (c.Code != 0) {
        // In the third case the ALTER also adds c. Its absence here shows that the failed
        // statement left none of its changes behind, not just no key.
        EXPECT_EQ(k.Names(), (std::vector<std::string>{"k", "v"}));
        EXPECT_EQ(k->GetIndexCount(), 0);
        EXPECT_TRUE(k->HasDefaultPrimaryIndex());
      }
      // Still in use: a row of a new key goes in.
      k.AppendIntegers({7, 7});
      EXPECT_EQ(k->GetRecordCount(), c.Rows + 1);
    }
    // The repair opens the table exclusively, so the cursor k above must be closed by then. This
    // cursor is made with Create and has to be released with Destroy.
    TDataCursor* verifier = TDataCursor::Create(*db_);
    verifier->SetTableName("k");
    verifier->SetExclusive(true);
    EXPECT_TRUE(verifier->RepairTable(true, false, false, false, false));
    verifier->Destroy();
  }
}

TEST_F(TableStatementsTest, EmptyAndOptimizeReportTheirRows) {
  MakeKeyedTable();
  // OPTIMIZE runs before EMPTY because both must report three rows, and after EMPTY there would be
  // none left to count.
  TQueryStatement& optimize = Prepared("OPTIMIZE TABLE t NOBACKUP");
  ASSERT_EQ(Execute(optimize).Code, 0);
  EXPECT_EQ(optimize.Query()->RowsAffected, 3);
  TQueryStatement& empty = Prepared("EMPTY TABLE t");
  ASSERT_EQ(Execute(empty).Code, 0);
  EXPECT_EQ(empty.Query()->RowsAffected, 3);
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->GetRecordCount(), 0);
}

TEST_F(TableStatementsTest, ExportWithoutColumnsWritesEveryColumnAndImportReadsThemBack) {
  test::TempDir folder;
  const std::string file = (std::filesystem::path(folder.Path()) / "t.txt").string();
  MakeKeyedTable();
  // Putting c first makes the column order differ from the order of creation, so the header shows
  // that the export follows the table's current order.
  RunAll({"ALTER TABLE t ADD c INTEGER AT 1"});
  TQueryStatement& exported = Prepared("EXPORT TABLE t TO \"" + file + "\" WITH HEADERS");
  ASSERT_EQ(Execute(exported).Code, 0);
  EXPECT_EQ(exported.Query()->RowsAffected, 3);
  std::ifstream in(file);
  std::string header;
  std::getline(in, header);
  // getline removes only the line feed, so a carriage return may be left at the end. For "c,a,b\r"
  // the last other character is at 4, and the first 5 characters are kept.
  EXPECT_EQ(header.substr(0, header.find_last_not_of("\r") + 1), "c,a,b");

  // The rows must go first, or the imported ones would collide with them on the primary key.
  RunAll({"EMPTY TABLE t"});
  TQueryStatement& imported = Prepared("IMPORT TABLE t FROM \"" + file + "\" WITH HEADERS");
  ASSERT_EQ(Execute(imported).Code, 0);
  // Three and not four: WITH HEADERS keeps the first line of the file from being taken as a row.
  EXPECT_EQ(imported.Query()->RowsAffected, 3);

  // With COLUMNS only the named ones go out, in the list's order; an unknown one is the cursor's error.
  TQueryStatement& some = Prepared("EXPORT TABLE t TO \"" + file + "\" COLUMNS (b, a)");
  ASSERT_EQ(Execute(some).Code, 0);
  std::ifstream again(file);
  std::string line;
  std::getline(again, line);
  // The first row has a = 1 and b = 10, written in the list's order. The line is data and not the
  // old header, so the export replaced the file's earlier content.
  EXPECT_EQ(line.substr(0, line.find_last_not_of("\r") + 1), "10,1");
  EXPECT_EQ(Run("EXPORT TABLE t TO \"" + file + "\" COLUMNS (zz)").Code, VASKOR_OUTOFRANGE);
}

TEST_F(TableStatementsTest, AlterThatRepeatsTheDefinitionRunsNoRestructure) {
  MakeKeyedTable();
  // Each text either names nothing, repeats what t already has, or is skipped by its IF clause: b
  // exists and zz does not.
  const std::vector<std::string> unchanged = {
      "ALTER TABLE t",
      "ALTER TABLE t REDEFINE a INTEGER, REDEFINE b INTEGER",
      "ALTER TABLE t ADD IF NOT EXISTS b INTEGER, DROP IF EXISTS zz",
      "ALTER TABLE t REDEFINE PRIMARY KEY (a) INDEX PAGE SIZE 4096 USER MAJOR VERSION 1",
  };
  for (const std::string& text : unchanged) {
    TQueryStatement& statement = Prepared(text);
    // A restructure needs the table to itself; this cursor would make it fail.
    TableCursor reader(*db_, "t");
    EXPECT_EQ(Execute(statement).Code, 0) << text;
  }
  // The counterpart of the loop above: each text changes something, so a restructure is tried and
  // the open reader makes it fail. This shows that the reader really would have exposed a needless
  // restructure.
  for (const char* text : {"ALTER TABLE t DESCRIPTION 'new'", "ALTER TABLE t LAST AUTOINC 50",
                                  "ALTER TABLE t REDEFINE b SMALLINT"}) {
    TQueryStatement& statement = Prepared(text);
    TableCursor reader(*db_, "t");
    const test::ParseOutcome o = Execute(statement);
    EXPECT_NE(o.Code, 0) << text << o;
  }
  // The same kind of changes go through once no reader is open.
  RunAll({"ALTER TABLE t DESCRIPTION 'new' LAST AUTOINC 50"});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->GetLastAutoIncValue(), 50);
  EXPECT_EQ(t->GetTableDescription(), "new");
}

TEST_F(TableStatementsTest, AlterRestructuresThroughTheCursor) {
  MakeKeyedTable();
  // The first ALTER turns a, b into c, a, bb, d; a position past the end, such as 99, is accepted.
  // The second removes d and moves the key to bb, so it depends on the new name from the first.
  RunAll({"ALTER TABLE t ADD c INTEGER AT 1, ADD d VARCHAR(10) AT 99 DEFAULT 'x', REDEFINE b bb SMALLINT",
          "ALTER TABLE t DROP d, DROP PRIMARY KEY, ADD PRIMARY KEY (bb DESC)"});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"c", "a", "bb"}));
  EXPECT_EQ(t->GetFieldDef(3)->DataType, fdSmallInt);
  const TIndexDescriptor& primary = t->GetIndexDef(0);
  EXPECT_EQ(primary.FieldNumbers[0], 3);
  EXPECT_EQ(primary.DescendingOption, 1);
  // The values moved with their columns; the new column is empty; the new key orders the rows.
  ASSERT_EQ(t->GetRecordCount(), 3);
  std::vector<uint8_t> record(t->RecordSize());
  t->SetToBegin();
  ASSERT_EQ(t->GetNextRecord(record.data()), 0);
  // The key is descending on bb, so the first row is the one that was (3, 30): c is null, a is 3
  // and bb is 30.
  EXPECT_EQ(Value<int32_t>(t, record, 1), -1);
  EXPECT_EQ(Value<int32_t>(t, record, 2), 3);
  // Read as int16_t because the column is now a SMALLINT.
  EXPECT_EQ(Value<int16_t>(t, record, 3), 30);
}

TEST_F(TableStatementsTest, RedefineAtMovesTheColumnWithItsValues) {
  MakeKeyedTable();
  // After the ADD: a, b, c; a then moves to the second place.
  RunAll({"ALTER TABLE t ADD c INTEGER, REDEFINE a AT 2"});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t.Names(), (std::vector<std::string>{"b", "a", "c"}));
  // The primary key still names a, now at position 2.
  EXPECT_EQ(t->GetIndexDef(0).FieldNumbers[0], 2);
  std::vector<uint8_t> record(t->RecordSize());
  t->SetToBegin();
  ASSERT_EQ(t->GetNextRecord(record.data()), 0);
  // The key on a still orders the rows, so the first is the old (1, 10), now read as b = 10, a = 1
  // and an empty c.
  EXPECT_EQ(Value<int32_t>(t, record, 1), 10);
  EXPECT_EQ(Value<int32_t>(t, record, 2), 1);
  EXPECT_EQ(Value<int32_t>(t, record, 3), -1);
}

TEST_F(TableStatementsTest, VerifyAndRepairReportThroughTheStatementsCallbacks) {
  MakeKeyedTable();
  for (const char* text : {"VERIFY TABLE t", "REPAIR TABLE t FORCEINDEXREBUILD"}) {
    TQueryStatement& statement = Prepared(text);
    int steps = 0;
    // The counter is declared inside the loop, so each statement must report progress itself. How
    // many steps there are is left open.
    statement.SetOnSteppedProgress(nullptr, [&](void*, const std::string&, int) { ++steps; });
    ASSERT_EQ(Execute(statement).Code, 0) << text;
    EXPECT_GT(steps, 0) << text;
  }
  RunAll({"UPGRADE TABLE t"});
  TableCursor t(*db_, "t");
  EXPECT_EQ(t->GetRecordCount(), 3);
}

TEST_F(TableStatementsTest, AlterKeepsTheEncryptionItDoesNotName) {
  RunAll({"CREATE TABLE e (a INTEGER ENCRYPTED WITH 'secret')"});
  // CREATE carries the password in its own text, but the ALTER does not, so the session must know
  // it before the ALTER opens the table.
  session_->AddPassword("secret");
  RunAll({"ALTER TABLE e ADD b INTEGER"});
  TableCursor e(*db_, "e");
  EXPECT_TRUE(e->GetEncrypted());
  EXPECT_EQ(e->GetTablePassword(), "secret");
  EXPECT_EQ(e->FieldCount(), 2);
}

TEST_F(TableStatementsTest, ATableNamedWithItsFolderLivesThere) {
  test::TempDir folder;
  // The SQL text is the folder in double quotes, then a backslash and the table name. In the
  // literal, the escaped backslash followed by t is not a tab.
  const std::string table = "\"" + folder.Path() + "\"\\t";
  const std::filesystem::path file = std::filesystem::path(folder.Path()) / "t.dat";
  RunAll({"CREATE TABLE " + table + " (a INTEGER)", "ALTER TABLE " + table + " ADD b INTEGER"});
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(Exists("t"));
  RunAll({"DROP TABLE " + table});
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TableStatementsTest, PreparationAsksForTheRightOfTheStatementKind) {
  std::vector<uint8_t> asked;
  // The hook refuses a right by throwing, which Run turns into a nonzero code. The right is
  // recorded before the throw, so the refused one is in the list as well.
  session_->SetCheckRightHook([&](TSessionDatabase& database, uint8_t right) {
    EXPECT_EQ(&database, static_cast<TSessionDatabase*>(db_));
    asked.push_back(right);
    if (right == 6) throw std::runtime_error("no drop right");
  });
  RunAll({"CREATE TABLE t (a INTEGER)", "ALTER TABLE t ADD b INTEGER", "EMPTY TABLE t", "RENAME TABLE t TO u"});
  EXPECT_NE(Run("DROP TABLE u").Code, 0);
  EXPECT_TRUE(Exists("u"));
  // One request for each statement, in the order run: CREATE 4, ALTER 5, EMPTY 3, RENAME 7 and the
  // refused DROP 6.
  EXPECT_EQ(asked, (std::vector<uint8_t>{4, 5, 3, 7, 6}));
}

TEST_F(TableStatementsTest, TheStatementHandleRunsTableStatements) {
  MakeKeyedTable();
  TQueryStatement& statement = NewStatement();
  statement.Prepare("EMPTY TABLE t");
  EXPECT_EQ(statement.ResultKind, skEmptyTable);
  EXPECT_EQ(statement.TableName, "t");
  // A table statement yields no result cursor, so Execute returns null and the outcome is read
  // from RowsAffected.
  EXPECT_EQ(statement.Execute({}, nullptr, false), nullptr);
  EXPECT_EQ(statement.RowsAffected, 3);
  TQueryStatement& create = NewStatement();
  // IF NOT EXISTS is what lets the second Execute succeed. The UNIQUE on b accounts for the single
  // index counted below.
  create.Prepare("CREATE TABLE IF NOT EXISTS v (a INTEGER, b VARCHAR(10) UNIQUE)");
  create.Execute({}, nullptr, false);
  // A prepared statement runs again; the table is there now.
  create.Execute({}, nullptr, false);
  TableCursor v(*db_, "v");
  EXPECT_EQ(v->GetIndexCount(), 1);
}

TEST_F(TableStatementsTest, ExecutionWithoutPreparationIsRefused) {
  TQueryStatement& statement = NewStatement();
  // Parse alone does not prepare. No table t exists here either, yet the code is not
  // VASKOR_OSENOENT, so the refusal comes before the table is looked for.
  statement.Parse("DROP TABLE t");
  const test::ParseOutcome outcome = Execute(statement);
  EXPECT_EQ(outcome.Code, VASKOR_SQLEXEC);
  EXPECT_EQ(outcome.Message, "DROP TABLE statement has not been prepared");

  // Nor does a preparation that failed leave anything to execute.
  TQueryStatement& failed = NewStatement();
  // The key names zz, which is not a column of the table, so the preparation fails.
  failed.Parse("CREATE TABLE t (a INTEGER, PRIMARY KEY (zz))");
  EXPECT_EQ(Outcome([&] { failed.Query()->PrepareTableStatement(); }).Code, 11949);
  EXPECT_EQ(Execute(failed).Code, VASKOR_SQLEXEC);
  EXPECT_FALSE(Exists("t"));
}

}  // namespace
}  // namespace vaskor
