// Database components: names and their rules, opening directories and the in-memory database,
// temporary databases of a session, and transactions.
#include "engine/components/vaskordatabase.h"

#include <gtest/gtest.h>

#include <memory>

#include "component_fixture.h"
#include "engine/components/engineerror.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

class DatabaseTest : public test::ComponentTest {
 protected:
  void TearDown() override {
    databases_.clear();
    test::ComponentTest::TearDown();
  }
  TVASKORDatabase& Make(const std::string& name) {
    databases_.push_back(std::make_unique<TVASKORDatabase>(nullptr));
    if (!name.empty()) databases_.back()->SetDatabaseName(name);
    return *databases_.back();
  }
  test::TempDir folder_;
  std::vector<std::unique_ptr<TVASKORDatabase>> databases_;
};

TEST_F(DatabaseTest, BelongsToTheDefaultSession) {
  TVASKORDatabase& database = Make("Sales");
  EXPECT_EQ(database.Session(), GetDefaultSession());
  EXPECT_EQ(database.SessionName(), "Default");
  EXPECT_EQ(GetDefaultSession()->FindDatabase("SALES"), &database);
}

TEST_F(DatabaseTest, PathLikeNamesAreRefusedOnAPersistentDatabase) {
  TVASKORDatabase& database = Make("");
  for (const char* name : {"C:", "data\\sales", "data/sales"}) {
    std::string stored = name;
    for (char& c : stored)
      if (c == '\\') c = '/';
    EXPECT_EQ(ErrorOf([&] { database.SetDatabaseName(name); }),
              "Database name '" + stored + "' is not valid");
  }
  EXPECT_EQ(database.DatabaseName(), "");
}

TEST_F(DatabaseTest, TemporaryDatabaseTakesAFolderAsNameAndDirectory) {
  TVASKORDatabase* database = GetDefaultSession()->OpenDatabase(folder_.Path() + "/");
  EXPECT_TRUE(database->Temporary());
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(database->Directory(), folder_.Path());
  EXPECT_EQ(database->ReferenceCount(), 1);
  EXPECT_EQ(GetDefaultSession()->OpenDatabase(folder_.Path() + "/"), database) << "found again by name";
  EXPECT_EQ(database->ReferenceCount(), 2);
  database->SetKeepConnection(false);
  GetDefaultSession()->CloseDatabase(database);
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), database);
  GetDefaultSession()->CloseDatabase(database);  // the last reference frees it
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), nullptr);
}

TEST_F(DatabaseTest, DuplicateNames) {
  Make("Stock");
  TVASKORDatabase& second = Make("");
  EXPECT_EQ(ErrorOf([&] { second.SetDatabaseName("STOCK"); }), "Database name 'STOCK' already exists");
  // A temporary, unreferenced database of that name gives way.
  auto* temporary = new TVASKORDatabase(nullptr);
  temporary->SetTemporary(true);
  temporary->SetDatabaseName("Parts");
  second.SetDatabaseName("parts");
  EXPECT_EQ(GetDefaultSession()->FindDatabase("Parts"), &second);
}

TEST_F(DatabaseTest, OpensADirectoryAndTheMemoryDatabase) {
  TVASKORDatabase& disk = Make("Disk");
  disk.SetDirectory(folder_.Path() + "\\\\");
  EXPECT_EQ(disk.Directory(), folder_.Path());
  disk.Open();
  ASSERT_TRUE(disk.Connected());
  EXPECT_FALSE(disk.EngineDirectory()->IsMemory());
  EXPECT_TRUE(GetDefaultSession()->Active()) << "opening activates the session";
  TVASKORDatabase& memory = Make("Memory");
  memory.Open();
  ASSERT_TRUE(memory.Connected());
  EXPECT_TRUE(memory.EngineDirectory()->IsMemory());
  memory.Close();
  EXPECT_FALSE(memory.Connected());
}

TEST_F(DatabaseTest, MissingNameAndClosedState) {
  TVASKORDatabase& database = Make("");
  EXPECT_EQ(ErrorOf([&] { database.Open(); }), "Database name is missing");
  EXPECT_EQ(ErrorOf([&] { database.StartTransaction(); }),
            "Cannot perform this operation on a closed database");
  EXPECT_FALSE(database.InTransaction());
}

TEST_F(DatabaseTest, UnknownSessionName) {
  TVASKORDatabase& database = Make("X");
  database.SetSessionName("Nowhere");
  database.SetDirectory(folder_.Path());
  EXPECT_EQ(ErrorOf([&] { database.Open(); }), "Session name 'Nowhere' is not valid");
}

TEST_F(DatabaseTest, SettingsOfAnOpenDatabase) {
  TVASKORDatabase& database = Make("Mem");
  database.SetDatabaseName("Memory");
  database.Open();
  EXPECT_EQ(ErrorOf([&] { database.SetKeepTablesOpen(false); }),
            "Cannot perform this operation on an open database");
  EXPECT_EQ(ErrorOf([&] { database.SetDirectory("elsewhere"); }),
            "Cannot perform this operation on an open database");
}

TEST_F(DatabaseTest, TransactionsStartOnceAndEndWithCommitOrRollback) {
  TVASKORDatabase& database = Make("Trans");
  database.SetDirectory(folder_.Path());
  std::vector<std::string> log;
  database.OnStartTransaction = [&](TVASKORDatabase& d) {
    log.push_back(d.InTransaction() ? "start in" : "start out");
  };
  database.OnCommit = [&](TVASKORDatabase& d) {
    log.push_back(d.InTransaction() ? "commit in" : "commit out");
  };
  database.OnRollback = [&](TVASKORDatabase&) { log.push_back("rollback"); };
  database.Open();
  EXPECT_EQ(ErrorOf([&] { database.Commit(); }), "Database 'Trans' has no active transaction");
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  EXPECT_EQ(ErrorOf([&] { database.StartTransaction(); }),
            "Database 'Trans' already has an active transaction");
  database.Commit();
  EXPECT_FALSE(database.InTransaction()) << "a commit ends the transaction";
  database.StartTransaction();
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
  EXPECT_EQ(log, (std::vector<std::string>{"start out", "commit out", "start out", "rollback"}));
}

TEST_F(DatabaseTest, ExecuteOpensTheDatabaseAndRunsThroughTheRegisteredExecutor) {
  TVASKORDatabase& database = Make("Run");
  database.SetDirectory(folder_.Path());
  // The query component's executor runs the statement: the table is missing.
  EXPECT_EQ(test::EngineCodeOf([&] { database.Execute("DELETE FROM items"); }), VASKOR_OSENOENT);
  EXPECT_TRUE(database.Connected());
  const TDatabaseExecutor queryExecutor = SetDatabaseExecutor(nullptr);
  try {
    database.Execute("DELETE FROM items");
    ADD_FAILURE() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, VASKOR_SQLEXEC);
    EXPECT_EQ(error.ErrorDatabase, "Run");
  }
  std::string ran;
  SetDatabaseExecutor(
      [&](TVASKORDatabase& target, const std::string& sql, const TCallbackParams*, TComponent*) {
        ran = target.DatabaseName() + ": " + sql;
        return 3;
      });
  EXPECT_EQ(database.Execute("DELETE FROM items"), 3);
  EXPECT_EQ(ran, "Run: DELETE FROM items");
  SetDatabaseExecutor(queryExecutor);
}

TEST_F(DatabaseTest, DeactivatingTheSessionClosesItsDatabases) {
  TVASKORDatabase& database = Make("Mem2");
  database.SetDatabaseName("Memory");
  database.Open();
  GetDefaultSession()->SetActive(false);
  EXPECT_FALSE(database.Connected());
}

TEST_F(DatabaseTest, ASessionFreesTheDatabasesItOwns) {
  auto session = std::make_unique<TVASKORSession>(nullptr);
  session->SetSessionName("Owner");
  auto* database = new TVASKORDatabase(session.get());
  EXPECT_EQ(database->SessionName(), "Owner");
  database->SetDatabaseName("Memory");
  database->Open();
  EXPECT_TRUE(session->Active());
  session.reset();  // frees the database with it
}

TEST_F(DatabaseTest, ADatabaseOutlivesItsSession) {
  auto session = std::make_unique<TVASKORSession>(nullptr);
  session->SetSessionName("Short");
  auto database = std::make_unique<TVASKORDatabase>(nullptr);
  database->SetSessionName("short");
  EXPECT_EQ(database->Session(), session.get());
  database->SetDatabaseName("Memory");
  database->Open();
  session.reset();
  EXPECT_EQ(database->Session(), nullptr);
  EXPECT_EQ(database->SessionName(), "");
  EXPECT_FALSE(database->Connected());
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

TEST_F(DatabaseTest, EngineFailuresArriveAsEngineErrors) {
  TVASKORDatabase& database = Make("Shop");
  database.SetDirectory(folder_.Path());
  database.Open();
  try {
    database.StartTransaction({"missing"});
    FAIL() << "a transaction over a missing table started";
  } catch (const EVASKOREngineError& error) {
    EXPECT_NE(error.ErrorCode, 0);
    EXPECT_NE(error.ErrorTable.find("missing"), std::string::npos);
    EXPECT_EQ(
        std::string(error.what()).rfind("VASKOR Engine Error # " + std::to_string(error.ErrorCode) + " ", 0),
        0u);
  }
  EXPECT_FALSE(database.InTransaction());
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

TEST_F(DatabaseTest, AttachedSessionAndDirectoryStayWithTheEngine) {
  GetEngineInstance().SetActive(true);
  TDataSession* engineSession = Engine().CreateSession();
  engineSession->SetSessionName("server_1");
  auto* directory =
      static_cast<TDataDirectory*>(engineSession->OpenDatabase("Shop", folder_.Path(), false, false, false));
  {
    TVASKORSession session(nullptr);
    session.AttachEngineSession(engineSession);
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(session.SessionName(), "server_1");
    TVASKORDatabase database(&session);
    database.AttachDirectory(directory);
    EXPECT_TRUE(database.Connected());
    EXPECT_EQ(database.DatabaseName(), "Shop");
    database.Close();
    EXPECT_FALSE(database.Connected());
  }
  // Neither the directory nor the engine session was released by the components.
  EXPECT_EQ(engineSession->DatabaseCount(), 1u);
  EXPECT_EQ(engineSession->DatabaseAt(0), directory);
  Engine().FreeSession(engineSession);
}

}  // namespace
}  // namespace vaskor
