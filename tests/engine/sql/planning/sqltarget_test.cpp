// Tests of the tables statements name as their target: SELECT INTO, canned results and the table
// statements on plain, folder and "Memory" names, with the statement freed before or after the session
// frees its databases, databases closed between the steps, and statements run twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/planning/namedtable.h"
#include "tests/engine/sql/sqltables.h"

namespace vaskor {
namespace {

using Lines = std::vector<std::string>;

class SqlTargetTest : public test::SqlTableTest {
 protected:
  void SetUp() override {
    SqlTableTest::SetUp();
    CreateTable({{1, 10, "anna", 5.5, true}, {2, 20, "bert", 1.5, false}, {3, 10, "carl", 9.0, false}});
  }

  // The quoted folder with a table name, as a statement names it.
  std::string InFolder(const std::string& table) const { return "\"" + folder_.Path() + "\"\\" + table; }

  // The rows of a table of the folder, read through a session of its own.
  Lines FolderRows(const std::string& table) {
    TDataSession* session = engine_.CreateSession();
    auto* database =
        dynamic_cast<TDataDirectory*>(session->OpenDatabase("", folder_.Path(), false, false, false));
    TDataCursor* cursor = TDataCursor::Create(*database);
    cursor->SetTableName(table);
    cursor->OpenCursor();
    Lines rows = Rows(*cursor);
    cursor->Destroy();
    engine_.FreeSession(session);
    return rows;
  }

  bool FolderHas(const std::string& table) const {
    return std::filesystem::exists(std::filesystem::path(folder_.Path()) / (table + ".dat"));
  }

  // Frees the session with every statement still held by its database; the fixture's session is gone.
  void EndSession() {
    engine_.FreeSession(session_);
    session_ = nullptr;
    db_ = nullptr;
  }

  test::TempDir folder_;
};

TEST_F(SqlTargetTest, NamesResolveToAFolderAndATable) {
  struct Case {
    std::string Name;
    std::string Folder;
    std::string Table;
    bool Temporary;
  };
  const std::vector<Case> cases = {
      {"t", "", "t", false},
      {"", "", "", true},
      {"Memory\\t", "Memory", "t", false},
      {"/data/x/t", "/data/x", "t", false},
      {"/data/x\\\\t", "/data/x", "t", false},
      {"C:t", "C:", "t", false},
      {"\\t", "\\", "t", false},
      {"/t", "/", "t", false},
  };
  for (const Case& row : cases) {
    TNamedTable table;
    table.Resolve(row.Name);
    EXPECT_EQ(table.Folder, row.Folder) << row.Name;
    EXPECT_EQ(table.TableName, row.Table) << row.Name;
    EXPECT_EQ(table.Temporary, row.Temporary) << row.Name;
    EXPECT_EQ(table.InOwnDatabase(), row.Temporary || !row.Folder.empty()) << row.Name;
  }
}

TEST_F(SqlTargetTest, SelectIntoAFolderRunsTwiceAndGivesItsDatabaseBack) {
  const size_t before = session_->DatabaseCount();
  TQueryStatement& statement = Prepared("SELECT ID, Name INTO " + InFolder("r") + " FROM t WHERE Grp = 10");
  statement.Execute({}, nullptr, false);
  // A second run replaces the table it made.
  statement.Execute({}, nullptr, false);
  EXPECT_EQ(statement.RowsAffected, 2);
  db_->RemoveStatement(&statement).reset();
  EXPECT_EQ(session_->DatabaseCount(), before);
  EXPECT_EQ(FolderRows("r"), (Lines{"1|anna", "3|carl"}));
}

// The session frees the databases it opened last first: the folder of the target or the source goes
// before the database that holds the statement.
TEST_F(SqlTargetTest, StatementsOutliveTheirTargetsDatabaseWhenTheSessionEnds) {
  const std::vector<std::string> texts = {
      "SELECT ID INTO " + InFolder("r") + " FROM t",
      "SELECT ID INTO Memory\\r FROM t",
      "SELECT ID, Name FROM t ORDER BY Name",
      // Sources in a folder of their own, live and canned.
      "SELECT ID FROM " + InFolder("r"),
      "SELECT ID FROM " + InFolder("r") + " ORDER BY ID DESC",
  };
  for (const std::string& text : texts) {
    TQueryStatement& statement = Prepared(text);
    statement.Execute({}, nullptr, false);
    EndSession();
    session_ = engine_.CreateSession();
    session_->SetPrivateDir(private_.Path());
    db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Memory", "", false, false, false));
  }
  EXPECT_EQ(FolderRows("r"), (Lines{"1", "2", "3"}));
}

// A canned result gives its use of the private directory back with its statement and leaves no table
// there; the session keeps the directory open for the results of its next statements until it is
// given another private directory.
TEST_F(SqlTargetTest, ACannedResultGivesThePrivateDirectoryBack) {
  const size_t before = session_->DatabaseCount();
  TQueryStatement& statement = Prepared("SELECT ID, Name FROM t ORDER BY Name DESC");
  EXPECT_EQ(Rows(*statement.Execute({}, nullptr, false)), (Lines{"3|carl", "2|bert", "1|anna"}));
  ASSERT_EQ(session_->DatabaseCount(), before + 1);
  TSessionDatabase* privateDatabase = session_->DatabaseAt(before);
  EXPECT_EQ(privateDatabase->UseCount(), 2);
  statement.FreeStatement();
  EXPECT_EQ(session_->DatabaseCount(), before + 1);
  EXPECT_EQ(privateDatabase->UseCount(), 1);
  TQueryStatement& next = Prepared("SELECT Name, ID FROM t ORDER BY ID DESC");
  EXPECT_EQ(Rows(*next.Execute({}, nullptr, false)), (Lines{"carl|3", "bert|2", "anna|1"}));
  EXPECT_EQ(session_->DatabaseCount(), before + 1);
  EXPECT_EQ(privateDatabase->UseCount(), 2);
  next.FreeStatement();
  // What stays is the empty reservation of the results' name, kept for the next result.
  size_t reservations = 0;
  for (const auto& entry : std::filesystem::directory_iterator(private_.Path())) {
    if (entry.path().extension() != ".dat") continue;
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << entry.path();
    ++reservations;
  }
  EXPECT_EQ(reservations, engine_.KeptReservationCount());
  test::TempDir other;
  session_->SetPrivateDir(other.Path());
  EXPECT_EQ(session_->DatabaseCount(), before);
}

// A canned result's files stay in memory while they are small: the private directory then holds only
// the empty reservation of its name. A result beyond that goes to disk and still reads whole and in
// order; once the statement is freed only an empty reservation is left, kept for the next result.
TEST_F(SqlTargetTest, ACannedResultGoesToDiskOnlyWhenItOutgrowsMemory) {
  constexpr int32_t kBigRows = 30000;
  std::vector<test::TRow> rows;
  for (int32_t id = 1; id <= kBigRows; ++id) {
    rows.push_back(
        {id, id % 7, "name " + std::to_string(id), static_cast<double>(id % 1000) / 4, id % 2 == 0});
  }
  CreateTable(rows, "big");
  // The table files of the private directory (its lock file aside).
  const auto privateFiles = [&] {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(private_.Path())) {
      if (entry.path().extension() != ".lck") files.push_back(entry.path());
    }
    return files;
  };
  struct Case {
    std::string Text;
    int32_t Count;
    bool OnDisk;
    std::string First;
    std::string Last;
  };
  const Case cases[] = {
      {"SELECT ID, Name FROM t ORDER BY Name DESC", 3, false, "3|carl", "1|anna"},
      {"SELECT ID, Amount FROM big ORDER BY Amount DESC, ID", kBigRows, true, "999|249.75", "30000|0"},
  };
  for (const Case& c : cases) {
    TQueryStatement& statement = Prepared(c.Text);
    const Lines read = Rows(*statement.Execute({}, nullptr, false));
    ASSERT_EQ(read.size(), static_cast<size_t>(c.Count)) << c.Text;
    EXPECT_EQ(read.front(), c.First) << c.Text;
    EXPECT_EQ(read.back(), c.Last) << c.Text;
    std::vector<bool> seen(static_cast<size_t>(c.Count) + 1);
    for (const std::string& line : read) {
      const size_t id = std::stoul(line.substr(0, line.find('|')));
      ASSERT_LT(id, seen.size()) << line;
      EXPECT_FALSE(seen[id]) << line;
      seen[id] = true;
    }
    int64_t bytesOnDisk = 0;
    for (const auto& file : privateFiles())
      bytesOnDisk += static_cast<int64_t>(std::filesystem::file_size(file));
    EXPECT_FALSE(privateFiles().empty()) << c.Text << ": the name stays reserved";
    EXPECT_EQ(bytesOnDisk > 0, c.OnDisk) << c.Text;
    statement.FreeStatement();
    // The spilled file goes; a reservation its data never reached is kept.
    const std::vector<std::filesystem::path> left = privateFiles();
    EXPECT_EQ(left.size(), c.OnDisk ? 0u : 1u) << c.Text;
    EXPECT_EQ(left.size(), engine_.KeptReservationCount()) << c.Text;
    for (const auto& file : left) EXPECT_EQ(std::filesystem::file_size(file), 0u) << c.Text;
  }
  EndSession();
  engine_.Stop();
  EXPECT_TRUE(privateFiles().empty()) << "kept reservations go when the engine stops";
}

TEST_F(SqlTargetTest, TheTargetsFolderClosedByItsOpenerBetweenTheStepsStaysOpenForTheStatement) {
  TSessionDatabase* folder = session_->OpenDatabase("", folder_.Path(), false, false, false);
  TQueryStatement& into = Prepared("SELECT ID INTO " + InFolder("r") + " FROM t WHERE ID < 3");
  TQueryStatement& create = Prepared("CREATE TABLE " + InFolder("c") + " (a INTEGER)");
  session_->CloseDatabase(folder);
  into.Execute({}, nullptr, false);
  create.Execute({}, nullptr, false);
  // The result keeps its table open for the statement's life.
  into.FreeStatement();
  EXPECT_EQ(FolderRows("r"), (Lines{"1", "2"}));
  EXPECT_TRUE(FolderHas("c"));
}

// A statement on a folder database whose target is in the in-memory one: the database of the
// statement is the older, and the session frees "Memory" first.
TEST_F(SqlTargetTest, AStatementOnAFolderOutlivesTheMemoryTarget) {
  EndSession();
  session_ = engine_.CreateSession();
  session_->SetPrivateDir(private_.Path());
  db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("", folder_.Path(), false, false, false));
  CreateTable({{1, 10, "anna", 5.5, true}, {2, 20, "bert", 1.5, false}});
  TQueryStatement& into = Prepared("SELECT ID INTO Memory\\r FROM t");
  into.Execute({}, nullptr, false);
  TQueryStatement& create = Prepared("CREATE TABLE Memory\\m (a INTEGER)");
  create.Execute({}, nullptr, false);
  TQueryStatement& empty = Prepared("EMPTY TABLE Memory\\m");
  empty.Execute({}, nullptr, false);
  EXPECT_EQ(empty.RowsAffected, 0);
  EndSession();
}

TEST_F(SqlTargetTest, AServerSessionReachesNoTableByPath) {
  engine_.SetServerEngine(true);
  // The text names the folder quoted; the message names it as read.
  // Rooted paths with and without a drive: only the server's database names lead anywhere.
  const std::vector<std::pair<std::string, std::string>> names = {{InFolder("r"), folder_.Path() + "\\r"},
                                                                  {"Memory\\r", "Memory\\r"},
                                                                  {"\"C:\\x\\t\"", "C:\\x\\t"},
                                                                  {"\"\\x\\t\"", "\\x\\t"}};
  for (const auto& [name, read] : names) {
    for (const std::string& text :
         {"SELECT ID INTO " + name + " FROM t", "SELECT ID FROM " + name,
          "CREATE TABLE " + name + " (a INTEGER)", "SELECT t.ID FROM t JOIN " + name + " r ON r.ID = t.ID",
          "SELECT ID FROM t WHERE ID IN (SELECT ID FROM " + name + ")",
          "SELECT ID FROM t UNION SELECT ID FROM " + name, "INSERT INTO " + name + " SELECT * FROM t",
          "INSERT INTO t SELECT * FROM " + name, "DELETE FROM t JOIN " + name + " r ON r.ID = t.ID",
          "UPDATE t SET Grp = 1 FROM t, " + name + " r WHERE r.ID = t.ID"}) {
      const test::ParseOutcome outcome = PrepareOutcome(text);
      EXPECT_EQ(outcome.Code, VASKOR_SQLEXEC) << text;
      EXPECT_EQ(outcome.Message, "A table name with a path is not allowed: " + read) << text;
    }
  }
  engine_.SetServerEngine(false);
  EXPECT_FALSE(FolderHas("r"));
}

TEST_F(SqlTargetTest, AServerSessionReadsOnlyWithTheReadRight) {
  CreateTable({{1, 10, "anna", 5.5, true}}, "u");
  engine_.SetServerEngine(true);
  bool refuse = true;
  session_->SetCheckRightHook([&](TSessionDatabase& database, uint8_t right) {
    if (refuse && right == 0)
      engine_.RaiseError(VASKOR_REMOTENOTAUTH, {.User = "reader", .Database = database.DatabaseName()});
  });
  for (const std::string text :
       {"SELECT t.ID FROM t JOIN u ON u.Grp = t.Grp", "SELECT ID FROM t WHERE Grp IN (SELECT Grp FROM u)",
        "SELECT ID FROM t UNION SELECT ID FROM u", "INSERT INTO u SELECT * FROM t WHERE ID > 1",
        "UPDATE t SET Name = 'x' FROM t, u WHERE u.Grp = t.Grp", "DELETE FROM t JOIN u ON u.Grp = t.Grp"}) {
    refuse = true;
    EXPECT_EQ(PrepareOutcome(text).Code, VASKOR_REMOTENOTAUTH) << text;
    refuse = false;
    EXPECT_EQ(PrepareOutcome(text).Code, 0) << text;
  }
  session_->SetCheckRightHook(nullptr);
  engine_.SetServerEngine(false);
}

// Closing the database that holds a prepared statement frees the statement, which gives its target's
// database back.
TEST_F(SqlTargetTest, ClosingTheStatementsDatabaseBetweenTheStepsGivesTheTargetBack) {
  test::TempDir home;
  const size_t before = session_->DatabaseCount();
  auto* database =
      dynamic_cast<TDataDirectory*>(session_->OpenDatabase("", home.Path(), false, false, false));
  db_ = database;
  CreateTable({{1, 10, "anna", 5.5, true}});
  Prepared("SELECT ID INTO " + InFolder("r") + " FROM t");
  Prepared("SELECT ID INTO Memory\\r FROM t");
  Prepared("SELECT ID, Name FROM t ORDER BY Name");
  EXPECT_EQ(session_->DatabaseCount(), before + 3);
  session_->CloseDatabase(database);
  // The session keeps its private directory, where the canned result was, for its next statements.
  EXPECT_EQ(session_->DatabaseCount(), before + 1);
  db_ = dynamic_cast<TDataDirectory*>(session_->DatabaseAt(0));
}

struct TableStatementCase {
  std::string Table;  // "" for the folder
  bool FreeFirst;     // the statement freed before the session
};

class SqlTargetTableStatementTest : public SqlTargetTest,
                                    public ::testing::WithParamInterface<TableStatementCase> {};

TEST_P(SqlTargetTableStatementTest, RunTwiceAndFreedInEitherOrder) {
  const std::string name = GetParam().Table.empty() ? InFolder("s") : GetParam().Table;
  const size_t before = session_->DatabaseCount();
  TQueryStatement& create = Prepared("CREATE TABLE IF NOT EXISTS " + name + " (a INTEGER, b VARCHAR(5))");
  create.Execute({}, nullptr, false);
  create.Execute({}, nullptr, false);
  TQueryStatement& index = Prepared("CREATE INDEX ByB ON " + name + " (b)");
  index.Execute({}, nullptr, false);
  TQueryStatement& empty = Prepared("EMPTY TABLE " + name);
  empty.Execute({}, nullptr, false);
  empty.Execute({}, nullptr, false);
  TQueryStatement& drop = Prepared("DROP TABLE " + name);
  drop.Execute({}, nullptr, false);
  try {
    drop.Execute({}, nullptr, false);
    ADD_FAILURE() << "a second DROP TABLE found the table";
  } catch (const EVASKOREngineError& error) {
    EXPECT_NE(error.ErrorCode, 0);
  }
  // Between the steps a table statement holds no database of its own.
  EXPECT_EQ(session_->DatabaseCount(), before);
  if (GetParam().FreeFirst) {
    for (TQueryStatement* statement : {&create, &index, &empty, &drop})
      db_->RemoveStatement(statement).reset();
  }
  EndSession();
  if (GetParam().Table.empty()) {
    EXPECT_FALSE(FolderHas("s"));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, SqlTargetTableStatementTest,
                         ::testing::Values(TableStatementCase{"", true}, TableStatementCase{"", false},
                                           TableStatementCase{"Memory\\s", true},
                                           TableStatementCase{"Memory\\s", false},
                                           TableStatementCase{"s", false}));

}  // namespace
}  // namespace vaskor
