// Database components: names and their rules, opening directories and the in-memory database,
// temporary databases of a session, transactions, and the events of backup and restore runs.
#include "engine/components/vaskordatabase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component_fixture.h"
#include "engine/components/engineerror.h"
#include "engine/runtime/errors.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "platform/dataset/dataset.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

class DatabaseTest : public test::ComponentTest {
 protected:
  // The databases are freed before the base class tears down, so none of this test's components is
  // still connected when that runs.
  void TearDown() override {
    databases_.clear();
    test::ComponentTest::TearDown();
  }
  // An empty name leaves the component unnamed, for tests of missing or refused names. The vector
  // holds pointers, so a returned reference stays valid when later calls make it grow.
  TVASKORDatabase& Make(const std::string& name) {
    databases_.push_back(std::make_unique<TVASKORDatabase>(nullptr));
    if (!name.empty()) databases_.back()->SetDatabaseName(name);
    return *databases_.back();
  }
  // Declared before the databases, so it is destroyed after them and the folder outlives the
  // components that may have files open in it.
  test::TempDir folder_;
  std::vector<std::unique_ptr<TVASKORDatabase>> databases_;
};

TEST_F(DatabaseTest, BelongsToTheDefaultSession) {
  TVASKORDatabase& database = Make("Sales");
  EXPECT_EQ(database.Session(), GetDefaultSession());
  EXPECT_EQ(database.SessionName(), "Default");
  // The lookup ignores case and returns the component itself.
  EXPECT_EQ(GetDefaultSession()->FindDatabase("SALES"), &database);
}

TEST_F(DatabaseTest, PathLikeNamesAreRefusedOnAPersistentDatabase) {
  TVASKORDatabase& database = Make("");
  for (const char* name : {"C:", "data\\sales", "data/sales"}) {
    std::string stored = name;
    // The error quotes the name with forward slashes: "data\\sales" is reported as 'data/sales'.
    // The expected text is built the same way.
    for (char& c : stored)
      if (c == '\\') c = '/';
    EXPECT_EQ(ErrorOf([&] { database.SetDatabaseName(name); }),
              "Database name '" + stored + "' is not valid");
  }
  // None of the refused names was stored.
  EXPECT_EQ(database.DatabaseName(), "");
}

TEST_F(DatabaseTest, TemporaryDatabaseTakesAFolderAsNameAndDirectory) {
  // No database of this name exists yet, so the session makes a temporary one. It keeps the path
  // with its trailing slash as the name, while the directory loses the slash.
  TVASKORDatabase* database = GetDefaultSession()->OpenDatabase(folder_.Path() + "/");
  EXPECT_TRUE(database->Temporary());
  EXPECT_TRUE(database->Connected());
  EXPECT_EQ(database->Directory(), folder_.Path());
  EXPECT_EQ(database->ReferenceCount(), 1);
  // The name must be given with the slash again, since that is how it was stored. The second open
  // returns the same object and raises its count to 2.
  EXPECT_EQ(GetDefaultSession()->OpenDatabase(folder_.Path() + "/"), database) << "found again by name";
  EXPECT_EQ(database->ReferenceCount(), 2);
  // The connection is not to be kept once nobody uses it. The first close takes the count from 2
  // to 1 and the database can still be found; the second takes it to 0.
  database->SetKeepConnection(false);
  GetDefaultSession()->CloseDatabase(database);
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), database);
  GetDefaultSession()->CloseDatabase(database);  // the last reference frees it
  // Looked up by name, because the pointer is no longer valid at this point.
  EXPECT_EQ(GetDefaultSession()->FindDatabase(folder_.Path() + "/"), nullptr);
}

TEST_F(DatabaseTest, DuplicateNames) {
  Make("Stock");
  TVASKORDatabase& second = Make("");
  // "Stock" and "STOCK" count as the same name, and the message quotes the one that was asked for.
  EXPECT_EQ(ErrorOf([&] { second.SetDatabaseName("STOCK"); }), "Database name 'STOCK' already exists");
  // A temporary, unreferenced database of that name gives way.
  auto* temporary = new TVASKORDatabase(nullptr);
  // Set before the name, so the database is already temporary when it takes "Parts".
  temporary->SetTemporary(true);
  temporary->SetDatabaseName("Parts");
  // The same kind of clash as with 'STOCK' above, but it raises nothing: the name passes to the
  // persistent database.
  second.SetDatabaseName("parts");
  EXPECT_EQ(GetDefaultSession()->FindDatabase("Parts"), &second);
}

TEST_F(DatabaseTest, OpensADirectoryAndTheMemoryDatabase) {
  TVASKORDatabase& disk = Make("Disk");
  // The literal stands for two backslashes after the path. Both are gone when the directory is
  // read back.
  disk.SetDirectory(folder_.Path() + "\\\\");
  EXPECT_EQ(disk.Directory(), folder_.Path());
  disk.Open();
  ASSERT_TRUE(disk.Connected());
  EXPECT_FALSE(disk.EngineDirectory()->IsMemory());
  EXPECT_TRUE(GetDefaultSession()->Active()) << "opening activates the session";
  // No directory is set here: the name "Memory" alone selects the in-memory database.
  TVASKORDatabase& memory = Make("Memory");
  memory.Open();
  ASSERT_TRUE(memory.Connected());
  EXPECT_TRUE(memory.EngineDirectory()->IsMemory());
  memory.Close();
  EXPECT_FALSE(memory.Connected());
}

TEST_F(DatabaseTest, MissingNameAndClosedState) {
  TVASKORDatabase& database = Make("");
  // Leaving the name empty is allowed until the database is opened.
  EXPECT_EQ(ErrorOf([&] { database.Open(); }), "Database name is missing");
  // StartTransaction does not open a closed database by itself, in contrast to Execute further
  // down.
  EXPECT_EQ(ErrorOf([&] { database.StartTransaction(); }),
            "Cannot perform this operation on a closed database");
  EXPECT_FALSE(database.InTransaction());
}

TEST_F(DatabaseTest, UnknownSessionName) {
  TVASKORDatabase& database = Make("X");
  // An unknown session name is accepted here. It is resolved, and refused, when the database
  // opens.
  database.SetSessionName("Nowhere");
  database.SetDirectory(folder_.Path());
  EXPECT_EQ(ErrorOf([&] { database.Open(); }), "Session name 'Nowhere' is not valid");
}

TEST_F(DatabaseTest, SettingsOfAnOpenDatabase) {
  TVASKORDatabase& database = Make("Mem");
  // The component may still be renamed while closed. With this name it opens in memory and needs
  // no folder.
  database.SetDatabaseName("Memory");
  database.Open();
  // The settings can be changed on a closed database; once it is open, both setters refuse.
  EXPECT_EQ(ErrorOf([&] { database.SetKeepTablesOpen(false); }),
            "Cannot perform this operation on an open database");
  EXPECT_EQ(ErrorOf([&] { database.SetDirectory("elsewhere"); }),
            "Cannot perform this operation on an open database");
}

TEST_F(DatabaseTest, TransactionsStartOnceAndEndWithCommitOrRollback) {
  TVASKORDatabase& database = Make("Trans");
  database.SetDirectory(folder_.Path());
  std::vector<std::string> log;
  // Each handler notes whether the transaction is running at that moment, so the log shows where
  // in the sequence the event is raised.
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
  // "start out" means that OnStartTransaction comes before the transaction begins, "commit out"
  // that OnCommit comes after it has ended. The refused Commit and the refused second start raise
  // no event, so two transactions leave four entries.
  EXPECT_EQ(log, (std::vector<std::string>{"start out", "commit out", "start out", "rollback"}));
}

TEST_F(DatabaseTest, ExecuteOpensTheDatabaseAndRunsThroughTheRegisteredExecutor) {
  TVASKORDatabase& database = Make("Run");
  database.SetDirectory(folder_.Path());
  // The query component's executor runs the statement: the table is missing.
  EXPECT_EQ(test::EngineCodeOf([&] { database.Execute("DELETE FROM items"); }), VASKOR_OSENOENT);
  // The statement failed, but Execute had opened the database first and leaves it open.
  EXPECT_TRUE(database.Connected());
  // The call returns the executor that was set before. It is kept because the setting is shared by
  // all databases and has to be put back at the end.
  const TDatabaseExecutor queryExecutor = SetDatabaseExecutor(nullptr);
  try {
    database.Execute("DELETE FROM items");
    // This records a failure without throwing or returning, so the rest of the test still runs.
    ADD_FAILURE() << "no error";
  } catch (const EVASKOREngineError& error) {
    // With no executor the database itself raises the error and puts its own name in it.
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
  // Later tests need the query executor again, and the lambda refers to a local variable that ends
  // with this test.
  SetDatabaseExecutor(queryExecutor);
}

TEST_F(DatabaseTest, DeactivatingTheSessionClosesItsDatabases) {
  TVASKORDatabase& database = Make("Mem2");
  database.SetDatabaseName("Memory");
  database.Open();
  // Nothing closes the database directly; it goes down with its session.
  GetDefaultSession()->SetActive(false);
  EXPECT_FALSE(database.Connected());
}

TEST_F(DatabaseTest, ASessionFreesTheDatabasesItOwns) {
  auto session = std::make_unique<TVASKORSession>(nullptr);
  session->SetSessionName("Owner");
  // The owner given to the constructor also decides the session: the database takes the name
  // "Owner" from it without SetSessionName.
  auto* database = new TVASKORDatabase(session.get());
  EXPECT_EQ(database->SessionName(), "Owner");
  database->SetDatabaseName("Memory");
  database->Open();
  EXPECT_TRUE(session->Active());
  // The test has no delete for the database because its owner frees it, even while it is open.
  session.reset();  // frees the database with it
}

TEST_F(DatabaseTest, ADatabaseOutlivesItsSession) {
  auto session = std::make_unique<TVASKORSession>(nullptr);
  session->SetSessionName("Short");
  // Made without an owner, so it is tied to the session by name alone, and "short" matches
  // "Short".
  auto database = std::make_unique<TVASKORDatabase>(nullptr);
  database->SetSessionName("short");
  EXPECT_EQ(database->Session(), session.get());
  database->SetDatabaseName("Memory");
  database->Open();
  // Here the database outlives the session it is open in. It must be closed and must drop both the
  // pointer and the name, or it would refer to a freed object.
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
    // The list names the tables that the transaction covers. One that does not exist makes the
    // start fail, and no transaction is left open.
    database.StartTransaction({"missing"});
    FAIL() << "a transaction over a missing table started";
  } catch (const EVASKOREngineError& error) {
    EXPECT_NE(error.ErrorCode, 0);
    // Only asks that the name occurs in the field, so the check does not depend on what else
    // stands there.
    EXPECT_NE(error.ErrorTable.find("missing"), std::string::npos);
    // With position 0, rfind matches at the start of the text alone. The space after the number
    // keeps a longer code that begins with the same digits from passing.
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
  // The engine is started by hand because no session component is activated to do it.
  GetEngineInstance().SetActive(true);
  TDataSession* engineSession = Engine().CreateSession();
  engineSession->SetSessionName("server_1");
  auto* directory =
      static_cast<TDataDirectory*>(engineSession->OpenDatabase("Shop", folder_.Path(), false, false, false));
  {
    // The inner block ends the lives of both components before the checks that the engine's own
    // objects are still there.
    TVASKORSession session(nullptr);
    // Attaching makes the component active at once and gives it the engine session's name, without
    // a login or an open of its own.
    session.AttachEngineSession(engineSession);
    EXPECT_TRUE(session.Active());
    EXPECT_EQ(session.SessionName(), "server_1");
    TVASKORDatabase database(&session);
    database.AttachDirectory(directory);
    EXPECT_TRUE(database.Connected());
    EXPECT_EQ(database.DatabaseName(), "Shop");
    // Closing lets go of the attached directory but does not close it in the engine session, which
    // still counts one database afterwards.
    database.Close();
    EXPECT_FALSE(database.Connected());
  }
  // Neither the directory nor the engine session was released by the components.
  EXPECT_EQ(engineSession->DatabaseCount(), 1u);
  EXPECT_EQ(engineSession->DatabaseAt(0), directory);
  // The component did not take over the engine session, so whoever created it has to free it.
  Engine().FreeSession(engineSession);
}

// What the four backup and restore events of one database heard.
struct THeard {
  std::vector<std::string> BackupLog, RestoreLog;
  std::vector<std::pair<std::string, int>> BackupSteps, RestoreSteps;
  // Counts calls whose sender is some other component than the database listened to. It has to
  // stay 0.
  int ForeignSenders = 0;
};

// Plain assignment replaces earlier handlers, so a second call moves all four events to another
// record. The handlers keep references, so both arguments must outlive any run that raises events.
void Listen(TVASKORDatabase& database, THeard& heard) {
  auto sender = [&database, &heard](TComponent& component) {
    // Compared by address, since the sender must be this very component and not one like it.
    if (&component != &database) ++heard.ForeignSenders;
  };
  database.OnBackupLog = [&heard, sender](TComponent& s, const std::string& line) {
    sender(s);
    heard.BackupLog.push_back(line);
  };
  database.OnRestoreLog = [&heard, sender](TComponent& s, const std::string& line) {
    sender(s);
    heard.RestoreLog.push_back(line);
  };
  database.OnBackupProgress = [&heard, sender](TComponent& s, const std::string& step, uint16_t percent) {
    sender(s);
    heard.BackupSteps.emplace_back(step, percent);
  };
  database.OnRestoreProgress = [&heard, sender](TComponent& s, const std::string& step, uint16_t percent) {
    sender(s);
    heard.RestoreSteps.emplace_back(step, percent);
  };
}

bool Has(const std::vector<std::pair<std::string, int>>& steps, const std::string& step, int percent) {
  // Looks for the step anywhere in the list, so the tests do not depend on how many steps come
  // between 0 and 100 percent.
  return std::find(steps.begin(), steps.end(), std::make_pair(step, percent)) != steps.end();
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// A backup then a restore of the table "goods": each run reaches only its own two events, with the
// database as sender, the log lines in order and the table files as steps from 0 to 100 percent.
void ExpectRunsReachTheirOwnEvents(TVASKORDatabase& database, const std::string& backupFile) {
  THeard heard;
  Listen(database, heard);
  const std::vector<std::string> tables{"goods"};
  TDataDirectory& directory = *database.EngineDirectory();
  // The run is started on the engine's directory, not on the component, so its events have to
  // travel through the hooks that the component set on opening. A failed ASSERT leaves this helper
  // alone; the calling test goes on.
  ASSERT_TRUE(directory.Backup(backupFile, "night", true, true, tables, 1));
  EXPECT_TRUE(heard.RestoreLog.empty() && heard.RestoreSteps.empty()) << "a backup raises no restore event";
  ASSERT_FALSE(heard.BackupLog.empty());
  EXPECT_TRUE(StartsWith(heard.BackupLog.front(), "Backup of database ")) << heard.BackupLog.front();
  EXPECT_NE(std::find(heard.BackupLog.begin(), heard.BackupLog.end(), "Starting backup of table goods"),
            heard.BackupLog.end());
  EXPECT_TRUE(StartsWith(heard.BackupLog.back(), "Backup of database ")) << heard.BackupLog.back();
  // The first and the last line begin alike. This part tells the closing line from the opening
  // one.
  EXPECT_NE(heard.BackupLog.back().find(" completed at "), std::string::npos) << heard.BackupLog.back();
  // The first element spells out the pair type and the others follow it. Each table file must
  // report both its start and its end.
  for (const auto& [step, percent] : {std::pair<std::string, int>{"goods (data)", 0},
                                      {"goods (data)", 100},
                                      {"goods (indexes)", 0},
                                      {"goods (indexes)", 100}})
    EXPECT_TRUE(Has(heard.BackupSteps, step, percent)) << step << " " << percent;

  // The sizes are kept so that the restore can be shown to add nothing to the backup lists.
  const size_t backupLines = heard.BackupLog.size();
  const size_t backupSteps = heard.BackupSteps.size();
  ASSERT_TRUE(directory.Restore(backupFile, tables, true, true));
  EXPECT_EQ(heard.BackupLog.size(), backupLines) << "a restore raises no backup event";
  EXPECT_EQ(heard.BackupSteps.size(), backupSteps);
  ASSERT_FALSE(heard.RestoreLog.empty());
  EXPECT_TRUE(StartsWith(heard.RestoreLog.front(), "Restore of database ")) << heard.RestoreLog.front();
  EXPECT_NE(std::find(heard.RestoreLog.begin(), heard.RestoreLog.end(), "Restore of table goods completed"),
            heard.RestoreLog.end());
  // The files come out under work names; the steps still name the table.
  EXPECT_TRUE(Has(heard.RestoreSteps, "goods (data)", 100));
  EXPECT_TRUE(Has(heard.RestoreSteps, "goods (indexes)", 100));
  EXPECT_EQ(heard.ForeignSenders, 0);
}

class BackupEventTest : public DatabaseTest {
 protected:
  // Makes the table files first and then opens the component on their folder, so callers can use
  // EngineDirectory at once.
  TVASKORDatabase& Shop() {
    test::CreateTableFiles(folder_.Path(), "goods");
    TVASKORDatabase& shop = Make("Shop");
    shop.SetDirectory(folder_.Path());
    shop.Open();
    return shop;
  }
};

TEST_F(BackupEventTest, LocalRunsReachTheirOwnEvents) {
  TVASKORDatabase& shop = Shop();
  ExpectRunsReachTheirOwnEvents(shop, folder_ / "shop.bak");
}

TEST_F(BackupEventTest, AHandlerThatRaisesStopsTheRunWhichFailsWithoutRaising) {
  struct Case {
    const char* Name;
    bool Restore;  // the run under test; a backup to restore from is made first
    bool FromLog;  // the log handler raises on every line, else the progress handler raises
  };
  const Case cases[] = {
      {"backup stopped by progress", false, false},
      {"backup stopped by log", false, true},
      {"restore stopped by progress", true, false},
      {"restore stopped by log", true, true},
  };
  TVASKORDatabase& shop = Shop();
  TDataDirectory& directory = *shop.EngineDirectory();
  const std::vector<std::string> tables{"goods"};
  const std::string made = folder_ / "made.bak";
  // Made before any raising handler is installed. The restore cases read this file, while the
  // backup cases write to another one.
  ASSERT_TRUE(directory.Backup(made, "", true, true, tables, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    THeard heard;
    // Sets all four events anew, which also removes the raising handler of the case before. One of
    // them is then replaced again.
    Listen(shop, heard);
    // References to the event members, so the assignment below changes the component itself. They
    // pick the pair that belongs to the run under test.
    TSteppedProgressEvent& progress = c.Restore ? shop.OnRestoreProgress : shop.OnBackupProgress;
    TLogEvent& log = c.Restore ? shop.OnRestoreLog : shop.OnBackupLog;
    if (c.FromLog)
      log = [](TComponent&, const std::string&) { throw EAbort(); };
    else
      progress = [](TComponent&, const std::string&, uint16_t) { throw EAbort(); };
    const std::string file = folder_ / "stopped.bak";
    // Starts as true, so the false expected below can come only from the run's own answer.
    bool result = true;
    EXPECT_NO_THROW(result = c.Restore ? directory.Restore(made, tables, true, true)
                                       : directory.Backup(file, "", true, true, tables, 0));
    EXPECT_FALSE(result);
    if (!c.Restore) {
      EXPECT_FALSE(std::filesystem::exists(file)) << "a stopped backup leaves no file";
    }
    // When the log handler raises, it has replaced the one that fills the list, so there are no
    // lines to check. With a raising progress handler the log still works and ends with the error.
    if (!c.FromLog) {
      const std::vector<std::string>& lines = c.Restore ? heard.RestoreLog : heard.BackupLog;
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(StartsWith(
          lines.back(), c.Restore ? "Error during restore of database " : "Error during backup of database "))
          << lines.back();
      // The message of the exception thrown by the handler is carried into the log line.
      EXPECT_NE(lines.back().find("Operation aborted"), std::string::npos) << lines.back();
    }
  }
  // The stopped runs left the database usable.
  THeard heard;
  // The last case left a restore log handler that raises. Without fresh handlers this restore
  // would be stopped as well.
  Listen(shop, heard);
  EXPECT_TRUE(directory.Restore(made, tables, true, true));
}

TEST_F(BackupEventTest, ClosingTakesBackOnlyTheComponentsOwnHooks) {
  TVASKORDatabase& shop = Shop();
  // The directory belongs to the session, not to one component, so the pointer stays usable while
  // shop is connected.
  TDataDirectory* directory = shop.EngineDirectory();
  EXPECT_TRUE(directory->BackupLogHook());
  EXPECT_TRUE(directory->BackupProgressHook());
  // A second component on the same folder shares the session's directory and takes its hooks.
  auto other = std::make_unique<TVASKORDatabase>(nullptr);
  other->SetDatabaseName("Other");
  other->SetDirectory(folder_.Path());
  other->Open();
  ASSERT_EQ(other->EngineDirectory(), directory);
  THeard heard;
  Listen(*other, heard);
  const std::vector<std::string> tables{"goods"};
  // The directory has one place for each hook, so the component that opened last hears the run.
  EXPECT_TRUE(directory->Backup(folder_ / "one.bak", "", true, true, tables, 0));
  EXPECT_FALSE(heard.BackupLog.empty());

  // Freed, it leaves no hook behind that would reach it; another owner's hook stays.
  int foreign = 0;
  // Takes the log hook away from the second component but leaves its progress hook, so that
  // freeing it has one hook to remove and one to leave alone.
  directory->SetBackupLogHook([&foreign](const std::string&) { ++foreign; });
  other.reset();
  ASSERT_TRUE(shop.Connected());
  EXPECT_FALSE(directory->BackupProgressHook()) << "its own progress hook went with it";
  // A backup runs without a progress hook, and its lines go to the hook that was set by hand.
  EXPECT_TRUE(directory->Backup(folder_ / "two.bak", "", true, true, tables, 0));
  EXPECT_GT(foreign, 0);
}

TEST_F(DatabaseTest, RemoteRunsReachTheEventsThroughTheServer) {
  test::TServerHost host;
  std::filesystem::create_directories(host.ShopPath());
  // The table is created in the server's folder, where the remote database will find it.
  test::CreateTableFiles(host.ShopPath(), "goods");
  TVASKORSession session(nullptr);
  // All connection settings are made before the database is opened, because opening it activates
  // the session.
  session.SetSessionName("Far");
  session.SetSessionType(stRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(host.Port());
  session.SetRemoteUser("mara");
  session.SetRemotePassword("ink");
  TVASKORDatabase& shop = Make("FarShop");
  shop.SetSessionName("Far");
  // The component is called "FarShop" on this side and "Shop" on the server. The two names need
  // not agree.
  shop.SetRemoteDatabase("Shop");
  shop.Open();
  ASSERT_TRUE(shop.EngineDirectory()->IsRemote());
  // The same checks as for the local run, but the backup file is named by a path in the server's
  // folder.
  ExpectRunsReachTheirOwnEvents(shop, host.ShopPath() + "/shop.bak");
  // Closed by hand because the session is a local object and ends before TearDown frees the
  // database.
  shop.Close();
  session.SetActive(false);
}

}  // namespace
}  // namespace vaskor
