// Tests of the tables a session keeps open between its statements, against another process and another
// session: while no statement of ours runs on a table, the other side may open it exclusively, alter,
// index, replace or delete it, and our next statement sees what it did, never the copy kept; while a
// statement runs on it, the share modes keep the other side out as ever. The child is forked before the
// parent opens any file; the two step through pipes with bounded waits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/sql/statement.h"
#include "tests/engine/cursor/processside.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

using ReuseRows = std::vector<std::string>;

// A statement prepared and run on the database; its rows when it gives a result. The statement stays
// (and keeps its tables in use) when `keep` is set, else it is freed.
ReuseRows RunOnDatabase(TDataDirectory& database, const std::string& text, TQueryStatement** keep = nullptr) {
  TQueryStatement* statement = TQueryStatement::Create(database);
  statement->SetMaxRowCount(-1);
  ReuseRows rows;
  try {
    statement->Prepare(text);
    TDataCursor* result = statement->Execute({}, nullptr, false);
    if (result != nullptr) rows = ResultRows(*result);
  } catch (...) {
    statement->Destroy();
    throw;
  }
  if (keep != nullptr) {
    *keep = statement;
  } else {
    statement->Destroy();
  }
  return rows;
}

// The code of the engine error the step raises, 0 when it raises none.
template <typename TStep>
uint16_t ReuseErrorOf(TStep step) {
  try {
    step();
  } catch (const EVASKOREngineError& error) {
    return error.ErrorCode;
  }
  return 0;
}

// An exclusive cursor on the table, opened and closed again: the error code of the open, 0 when it opened.
uint16_t OpenExclusively(TDataDirectory& database, const std::string& table) {
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName(table);
  cursor->SetExclusive(true);
  const uint16_t code = ReuseErrorOf([&] { cursor->OpenCursor(); });
  cursor->CloseCursor();
  cursor->Destroy();
  return code;
}

TEST(StatementProcessTest, AnotherProcessTakesATableNoStatementRunsOn) {
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess child([folder](TChildProcess& self) {
    if (!self.Await('a')) return 1;
    TProcessSide side(folder, kShortWaits);
    // Our parent's freed statements left the table waiting: it opens alone here.
    if (OpenExclusively(*side.Db, "items") != 0) return 2;
    RunOnDatabase(*side.Db, "ALTER TABLE items ADD Extra INTEGER");
    RunOnDatabase(*side.Db, "INSERT INTO items (ID, Name, Extra) VALUES (3, 'cleo', 30)");
    if (!self.Tell('b') || !self.Await('g')) return 3;
    // An index added in place: the parent's next row must reach it.
    RunOnDatabase(*side.Db, "CREATE INDEX ByName ON items (Name)");
    if (!self.Tell('h') || !self.Await('i')) return 7;
    if (RunOnDatabase(*side.Db, "SELECT ID FROM items WHERE Name = 'dora'") != ReuseRows{"4"}) return 8;
    if (!self.Await('c')) return 9;
    // A statement of the parent runs on the table now.
    if (OpenExclusively(*side.Db, "items") != VASKOR_OSEACCES) return 4;
    if (!self.Tell('d') || !self.Await('e')) return 5;
    // Gone again with the statement: dropped here, while the parent still keeps its copy.
    RunOnDatabase(*side.Db, "DROP TABLE items");
    return self.Tell('f') ? 0 : 6;
  });
  ASSERT_TRUE(child.Started());
  {
    TProcessSide side(folder, kShortWaits);
    TDataDirectory& database = *side.Db;
    RunOnDatabase(database, "CREATE TABLE items (ID INTEGER PRIMARY KEY, Name VARCHAR(10))");
    RunOnDatabase(database, "INSERT INTO items (ID, Name) VALUES (1, 'anna')");
    RunOnDatabase(database, "INSERT INTO items (ID, Name) VALUES (2, 'bert')");
    EXPECT_EQ(RunOnDatabase(database, "SELECT ID, Name FROM items ORDER BY ID"),
              (ReuseRows{"1|anna", "2|bert"}));
    ASSERT_TRUE(child.Tell('a'));
    ASSERT_TRUE(child.Await('b'));
    // Altered and written by the child: read as it is now, the new column and row included.
    EXPECT_EQ(RunOnDatabase(database, "SELECT ID, Name, Extra FROM items ORDER BY ID"),
              (ReuseRows{"1|anna|NULL", "2|bert|NULL", "3|cleo|30"}));
    ASSERT_TRUE(child.Tell('g'));
    ASSERT_TRUE(child.Await('h'));
    RunOnDatabase(database, "INSERT INTO items (ID, Name, Extra) VALUES (4, 'dora', 40)");
    ASSERT_TRUE(child.Tell('i'));
    TQueryStatement* running = nullptr;
    RunOnDatabase(database, "SELECT ID FROM items WHERE ID > 1", &running);
    ASSERT_TRUE(child.Tell('c'));
    ASSERT_TRUE(child.Await('d'));
    running->Destroy();
    ASSERT_TRUE(child.Tell('e'));
    ASSERT_TRUE(child.Await('f'));
    EXPECT_EQ(ReuseErrorOf([&] { RunOnDatabase(database, "SELECT ID FROM items"); }), VASKOR_OSENOENT);
  }
  EXPECT_EQ(child.Finish(), 0);
}

// Another session of the process is another user as well: it opens exclusively, replaces and deletes the
// table the first session's statements keep, and the first session follows each step.
TEST(StatementProcessTest, AnotherSessionTakesATableNoStatementRunsOn) {
  TempDir dir;
  TProcessSide mine(dir.Path(), kShortWaits);
  TDataSession* otherSession = mine.Engine.CreateSession();
  auto other = std::make_unique<TDataDirectory>(*otherSession, "Other", dir.Path());
  TDataDirectory& database = *mine.Db;
  RunOnDatabase(database, "CREATE TABLE items (ID INTEGER PRIMARY KEY, Name VARCHAR(10))");
  RunOnDatabase(database, "INSERT INTO items (ID, Name) VALUES (1, 'anna')");
  EXPECT_EQ(RunOnDatabase(database, "SELECT ID, Name FROM items"), (ReuseRows{"1|anna"}));

  EXPECT_EQ(OpenExclusively(*other, "items"), 0);
  RunOnDatabase(*other, "ALTER TABLE items ADD Extra INTEGER");
  RunOnDatabase(*other, "INSERT INTO items (ID, Name, Extra) VALUES (2, 'bert', 20)");
  EXPECT_EQ(RunOnDatabase(database, "SELECT ID, Name, Extra FROM items ORDER BY ID"),
            (ReuseRows{"1|anna|NULL", "2|bert|20"}));
  RunOnDatabase(database, "INSERT INTO items (ID, Name, Extra) VALUES (3, 'cleo', 30)");
  EXPECT_EQ(RunOnDatabase(*other, "SELECT ID FROM items ORDER BY ID"), (ReuseRows{"1", "2", "3"}));

  RunOnDatabase(*other, "DROP TABLE items");
  RunOnDatabase(*other, "CREATE TABLE items (Code VARCHAR(5) PRIMARY KEY)");
  RunOnDatabase(*other, "INSERT INTO items (Code) VALUES ('new')");
  EXPECT_EQ(RunOnDatabase(database, "SELECT Code FROM items"), (ReuseRows{"new"}));
  RunOnDatabase(*other, "DROP TABLE items");
  EXPECT_EQ(ReuseErrorOf([&] { RunOnDatabase(database, "SELECT Code FROM items"); }), VASKOR_OSENOENT);
  other.reset();
  mine.Engine.FreeSession(otherSession);
}

}  // namespace
}  // namespace vaskor::test
