// Remote SQL statements against the whole server in process on loopback: the same statements with the
// same parameters run on a remote and on a local database of identical tables must report the same
// kinds, flags, rows and codes; the rights of a result follow the database its rows live in, a saved
// result goes only to a configured database the user may create in, and every callback kind relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/server/serverlog.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/server/handlers/differentialfixture.h"
#include "tests/engine/server/handlers/servedshopfixture.h"
#include "tests/engine/sql/plantext.h"
#include "tests/engine/sql/resulttext.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

constexpr int32_t kReadAndCreateRights = 1 | (1 << 4);

// The items of a prepare request: the statement, its text, whether a live result is asked, no row limit
// and, to a server of a version that reads it, the text's start at line 1, column 1.
void WritePrepareItems(TFrameWriter& w, uint32_t handle, const std::string& text, bool live,
                       int64_t version = kEngineVersion) {
  w.WriteUInt32(handle);
  w.WriteInt32(static_cast<int32_t>(text.size()));
  w.WriteParam(text.data(), text.size());
  w.WriteBool(live);
  w.WriteInt32(-1);
  if (version >= kStatementVersionStartPosition) {
    w.WriteInt32(1);
    w.WriteInt32(1);
  }
}

// Prepares and executes each step on a new statement, noting what the statement reports.
std::vector<std::string> RunSteps(TDataDirectory& database, const std::vector<TStep>& steps) {
  std::vector<std::string> lines;
  for (const TStep& step : steps) lines.push_back(StatementLine(database, step));
  return lines;
}

class ServedStatementTest : public ServedShopTest {
 protected:
  // The reader may also read and create in a second configured database "Other".
  void SetUp() override {
    ServedShopTest::SetUp();
    if (HasFatalFailure()) return;
    TConfiguration& config = host_.Server().Configuration();
    bool directoryFailed = false;
    ASSERT_TRUE(config.AddDatabase("Other", "", host_.Folder() / "other", directoryFailed));
    ASSERT_TRUE(config.AddDatabaseUser("Other", "reader", kReadAndCreateRights));
  }
};

TEST_F(ServedStatementTest, StatementsReportWhatTheLocalStatementsDo) {
  const std::vector<TStep> steps = {
      {"SELECT * FROM orders"},
      {"SELECT Name, Amount * 2 AS Twice FROM orders WHERE Amount > 30"},
      {"SELECT Name, Amount FROM orders ORDER BY Name DESC", false},
      {"SELECT COUNT(*) AS N, SUM(Amount) AS Total FROM orders"},
      {"INSERT INTO orders (Name, Amount) VALUES (?, ?)", true, TParams().Text("K").Integer(110)},
      {"INSERT INTO orders (Name, Amount) VALUES (?, ?)", true, TParams().Text("L").Null(fdInteger, 4)},
      {"UPDATE orders SET Amount = Amount + 1 WHERE Amount > ?", true, TParams().Integer(50)},
      {"DELETE FROM orders WHERE Name = 'B'"},
      {"SELECT Name, Amount FROM orders WHERE Amount >= ? ORDER BY Amount", false, TParams().Integer(60)},
      // More parameters than markers: only as many as there are markers are bound.
      {"SELECT Name FROM orders WHERE Name = ?", true, TParams().Text("C").Integer(1)},
      {"INSERT INTO orders (Name, Amount) VALUES ('C', 1)"},
      {"SELEKT * FROM orders"},
      {"SELECT Nothing FROM orders"},
      {"CREATE INDEX ByBoth ON orders (Name, Amount)"},
      {"SELECT Name FROM orders ORDER BY Name, Amount", false},
      {"START TRANSACTION WITH orders"},
      {"DELETE FROM orders WHERE Amount < 40"},
      {"ROLLBACK"},
      {"SELECT * FROM orders"},
  };
  TDataDirectory& remote = Connect();
  const std::vector<std::string> local = RunSteps(*localDatabase_, steps);
  ExpectSameLines(RunSteps(remote, steps), local);
  // What the statements left in the table is the same on both sides.
  EXPECT_EQ(Rows(OpenOrders(remote)), Rows(OpenOrders(*localDatabase_)));
}

// A random sequence of changes, reads and transactions, with parameters, from a fixed seed: the remote
// and the local run report the same at every step and leave the same rows.
TEST_F(ServedStatementTest, ARandomSequenceReportsWhatTheLocalRunDoes) {
  std::mt19937 random(4207);
  const auto pick = [&](int32_t low, int32_t high) {
    return low + static_cast<int32_t>(random() % static_cast<uint32_t>(high - low + 1));
  };
  std::vector<TStep> steps;
  for (int i = 0; i < 80; ++i) {
    const int32_t low = pick(0, 150);
    switch (pick(0, 8)) {
      case 0:
      case 1:
        steps.push_back(
            {"INSERT INTO orders (Name, Amount) VALUES (?, ?)", true,
             TParams()
                 .Text(std::string(1, static_cast<char>('A' + pick(0, 25))) + std::to_string(pick(0, 30)))
                 .Integer(low)});
        break;
      case 2:
        steps.push_back({"UPDATE orders SET Amount = Amount + ? WHERE Amount BETWEEN ? AND ?", true,
                         TParams().Integer(pick(-5, 5)).Integer(low).Integer(low + pick(0, 40))});
        break;
      case 3:
        steps.push_back({"DELETE FROM orders WHERE Amount > ? AND Amount < ?", true,
                         TParams().Integer(low).Integer(low + pick(0, 15))});
        break;
      case 4:
        steps.push_back(
            {"SELECT Name, Amount FROM orders WHERE Amount >= ?", pick(0, 1) == 1, TParams().Integer(low)});
        break;
      case 5:
        steps.push_back({"SELECT Name, Amount FROM orders WHERE Amount < ? ORDER BY Name DESC", false,
                         TParams().Integer(low)});
        break;
      case 6:
        steps.push_back({"SELECT COUNT(*) AS N, MIN(Amount) AS Least, MAX(Amount) AS Most FROM orders"});
        break;
      case 7:
        steps.push_back({"START TRANSACTION"});
        break;
      default:
        steps.push_back({pick(0, 1) == 1 ? "COMMIT" : "ROLLBACK"});
        break;
    }
  }
  steps.push_back({"COMMIT"});
  TDataDirectory& remote = Connect();
  const std::vector<std::string> local = RunSteps(*localDatabase_, steps);
  ExpectSameLines(RunSteps(remote, steps), local);
  EXPECT_EQ(Rows(OpenOrders(remote)), Rows(OpenOrders(*localDatabase_)));
}

// Rows another session changes between an execute and the first read of its result are seen on the
// read, remotely as locally, whether the reader asks for the beginning first or reads on at once, and
// however many rows the first request brings.
TEST_F(ServedStatementTest, AResultReadAfterAnotherSessionsChangeShowsTheChange) {
  struct Case {
    std::string Text;
    bool Live;
    TParams Params;
    std::string Change;
    std::string Undo;
  };
  const std::vector<Case> cases = {
      {"SELECT Name, Amount FROM orders WHERE Amount = ?", true, TParams().Integer(35),
       "INSERT INTO orders (Name, Amount) VALUES ('P', 35)", "DELETE FROM orders WHERE Name = 'P'"},
      {"SELECT Name, Amount FROM orders WHERE Amount = ?", true, TParams().Integer(40),
       "DELETE FROM orders WHERE Amount = 40", "INSERT INTO orders (Name, Amount) VALUES ('D', 40)"},
      {"SELECT Name, Amount FROM orders WHERE Amount BETWEEN ? AND ?", true,
       TParams().Integer(15).Integer(45), "INSERT INTO orders (Name, Amount) VALUES ('Q', 16)",
       "DELETE FROM orders WHERE Name = 'Q'"},
      {"SELECT Name, Amount FROM orders WHERE Amount >= ? AND Amount < ?", true,
       TParams().Integer(20).Integer(60), "DELETE FROM orders WHERE Amount = 20",
       "INSERT INTO orders (Name, Amount) VALUES ('B', 20)"},
      {"SELECT Name, Amount FROM orders WHERE Amount >= ?", true, TParams().Integer(70),
       "UPDATE orders SET Amount = 5 WHERE Amount = 90", "UPDATE orders SET Amount = 90 WHERE Amount = 5"},
      {"SELECT Name, Amount FROM orders WHERE Amount < ?", false, TParams().Integer(40),
       "INSERT INTO orders (Name, Amount) VALUES ('R', 1)", "DELETE FROM orders WHERE Name = 'R'"},
  };
  // The result read through from its beginning; `begin` asks for the beginning first, as a dataset does.
  // With strict detection the position right after the SetToBegin is left out: the other session's
  // commit may land on either side of it (a remote client that did not ask shows the execute's), and
  // only the rows read after it must agree.
  const auto read = [](TDataCursor& cursor, bool begin, int32_t readAhead, bool position) {
    std::vector<std::string> rows;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetReadAheadCount(readAhead);
    if (begin) {
      cursor.SetToBegin();
      if (position)
        rows.push_back("at " + std::to_string(cursor.GetRecordNumber()) + (cursor.Bof() ? " bof" : "") +
                       (cursor.Eof() ? " eof" : ""));
    }
    while (cursor.GetNextRecord(record.data()) == 0) {
      rows.push_back(FieldText(cursor, 1, record.data()) + "|" + FieldText(cursor, 2, record.data()));
    }
    rows.push_back("count " + std::to_string(cursor.GetRecordCount()));
    cursor.SetReadAheadCount(0);
    return rows;
  };
  const auto apply = [](TDataDirectory& database, const std::string& text) {
    TQueryStatement* change = TQueryStatement::Create(database);
    change->Prepare(text);
    change->Execute({}, nullptr, false);
    change->Destroy();
  };
  // Each side: the reader's statement executed twice (a fresh result and one executed again), another
  // session's change between the execute and the read of the first, undone before the second.
  const auto run = [&](TDataDirectory& reader, TDataDirectory& writer, const Case& c, bool begin,
                       int32_t readAhead, bool strict) {
    std::vector<std::string> lines;
    TQueryStatement* statement = TQueryStatement::Create(reader);
    statement->RequestLive = c.Live;
    statement->SetMaxRowCount(-1);
    statement->Prepare(c.Text);
    const std::vector<const TFieldDescriptor*> parameters = c.Params.Pointers();
    TDataCursor* result = statement->Execute(parameters, c.Params.Record(), false);
    apply(writer, c.Change);
    for (const std::string& row : read(*result, begin, readAhead, !strict)) lines.push_back(row);
    apply(writer, c.Undo);
    result = statement->Execute(parameters, c.Params.Record(), false);
    for (const std::string& row : read(*result, begin, readAhead, true)) lines.push_back("again " + row);
    statement->Destroy();
    return lines;
  };
  TDataDirectory& remoteReader = Connect();
  TDataSession& remoteSession = *clients_.back();
  TDataDirectory& remoteWriter = Connect();
  TDataSession* otherLocal = localEngine_.CreateSession();
  auto* localWriter = dynamic_cast<TDataDirectory*>(
      otherLocal->OpenDatabase("Writer", localDir_.Path(), false, false, false));
  ASSERT_NE(localWriter, nullptr);
  // With strict change detection every read asks whether another session committed; without, a read
  // of what the caches hold does not.
  for (const bool strict : {false, true}) {
    localSession_->SetStrictChangeDetection(strict);
    remoteSession.SetStrictChangeDetection(strict);
    remoteSession.SendSessionParams();
    for (const Case& c : cases) {
      for (const bool begin : {true, false}) {
        for (const int32_t readAhead : {0, 2, 50}) {
          SCOPED_TRACE(c.Text + (strict ? " strict" : "") + (begin ? " from the beginning" : " read on") +
                       " read-ahead " + std::to_string(readAhead));
          const std::vector<std::string> local =
              run(*localDatabase_, *localWriter, c, begin, readAhead, strict);
          ExpectSameLines(run(remoteReader, remoteWriter, c, begin, readAhead, strict), local);
        }
      }
    }
  }
  EXPECT_EQ(Rows(OpenOrders(remoteReader)), Rows(OpenOrders(*localDatabase_)));
  otherLocal->CloseDatabase(localWriter);
  localEngine_.FreeSession(otherLocal);
}

// A select executed again and again while another session changes the rows before each execute, its
// results read forward in blocks (the remote statement then sends each first read along with its
// execute), backward, or not at all: the remote statement reads what the local one reads.
TEST_F(ServedStatementTest, ASelectExecutedAgainReadsWhatTheLocalOneReads) {
  struct Case {
    std::string Text;
    bool Live;
    bool Bounds;
  };
  const std::vector<Case> cases = {
      {"SELECT Name, Amount FROM orders WHERE Amount = ?", true, false},
      {"SELECT Name, Amount FROM orders WHERE Amount BETWEEN ? AND ?", true, true},
      {"SELECT Name, Amount FROM orders WHERE Amount >= ? AND Amount < ?", false, true},
  };
  const auto apply = [](TDataDirectory& database, const std::string& text) {
    TQueryStatement* change = TQueryStatement::Create(database);
    change->Prepare(text);
    change->Execute({}, nullptr, false);
    change->Destroy();
  };
  const auto run = [&](TDataDirectory& reader, TDataDirectory& writer, const Case& c, int32_t readAhead) {
    std::vector<std::string> lines;
    TQueryStatement* statement = TQueryStatement::Create(reader);
    statement->RequestLive = c.Live;
    statement->SetMaxRowCount(-1);
    statement->Prepare(c.Text);
    std::vector<uint8_t> record;
    for (int32_t round = 0; round < 12; ++round) {
      const int32_t low = 10 * (round % 8);
      TParams params;
      params.Integer(low);
      if (c.Bounds) params.Integer(low + 30);
      apply(writer, round % 2 == 0 ? "INSERT INTO orders (Name, Amount) VALUES ('X" + std::to_string(round) +
                                         "', " + std::to_string(low) + ")"
                                   : "DELETE FROM orders WHERE Name = 'X" + std::to_string(round - 1) + "'");
      const std::vector<const TFieldDescriptor*> parameters = params.Pointers();
      TDataCursor* result = statement->Execute(parameters, params.Record(), false);
      record.resize(result->RecordSize());
      result->SetReadAheadCount(readAhead);
      const int mode = round % 5;
      std::string line = "round " + std::to_string(round) + ":";
      if (mode == 3) {
        result->SetToEnd();
        while (result->GetPriorRecord(record.data()) == 0) line += " " + FieldText(*result, 2, record.data());
      } else if (mode != 4) {
        result->SetToBegin();
        while (result->GetNextRecord(record.data()) == 0) line += " " + FieldText(*result, 2, record.data());
      }
      lines.push_back(line + " | count " + std::to_string(result->GetRecordCount()));
    }
    statement->Destroy();
    return lines;
  };
  TDataDirectory& remoteReader = Connect();
  TDataDirectory& remoteWriter = Connect();
  TDataSession* otherLocal = localEngine_.CreateSession();
  auto* localWriter = dynamic_cast<TDataDirectory*>(
      otherLocal->OpenDatabase("Writer", localDir_.Path(), false, false, false));
  ASSERT_NE(localWriter, nullptr);
  for (const Case& c : cases) {
    for (const int32_t readAhead : {2, 3, 50}) {
      SCOPED_TRACE(c.Text + " read-ahead " + std::to_string(readAhead));
      const std::vector<std::string> local = run(*localDatabase_, *localWriter, c, readAhead);
      ExpectSameLines(run(remoteReader, remoteWriter, c, readAhead), local);
    }
  }
  EXPECT_EQ(Rows(OpenOrders(remoteReader)), Rows(OpenOrders(*localDatabase_)));
  otherLocal->CloseDatabase(localWriter);
  localEngine_.FreeSession(otherLocal);
}

TEST_F(ServedStatementTest, AFailedStatementIsLoggedWithItsText) {
  TDataDirectory& remote = Connect();
  // (A parse error's own message fills the log record's message by itself.)
  for (const std::string text : {"ROLLBACK", "COMMIT"}) {
    TQueryStatement* statement = TQueryStatement::Create(remote);
    uint16_t code = CodeOf([&] { statement->Prepare(text); });
    if (code == 0) code = CodeOf([&] { statement->Execute({}, nullptr, false); });
    EXPECT_NE(code, 0) << text;
    statement->Destroy();
  }
  std::vector<std::string> messages;
  for (const TServerLogged& entry : host_.Events(leRequestError)) messages.push_back(entry.Message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("Additional info [ROLLBACK]"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("Additional info [COMMIT]"), std::string::npos) << messages[1];
}

TEST_F(ServedStatementTest, ATransactionStatementMarksTheClientDatabase) {
  TDataDirectory& remote = Connect();
  const auto run = [&](const std::string& text) {
    TQueryStatement* statement = TQueryStatement::Create(remote);
    statement->Prepare(text);
    statement->Execute({}, nullptr, false);
    statement->Destroy();
  };
  run("START TRANSACTION WITH orders");
  EXPECT_TRUE(remote.InTransaction());
  // A second start while the client shows one changes nothing on the client side.
  EXPECT_NE(CodeOf([&] { run("START TRANSACTION"); }), 0) << "the server refuses a second transaction";
  EXPECT_TRUE(remote.InTransaction());
  run("DELETE FROM orders");
  run("ROLLBACK");
  EXPECT_FALSE(remote.InTransaction());
  EXPECT_EQ(OpenOrders(remote).GetRecordCount(), 10);
  run("START TRANSACTION");
  run("DELETE FROM orders WHERE Amount > 50");
  run("COMMIT");
  EXPECT_FALSE(remote.InTransaction());
  EXPECT_EQ(OpenOrders(remote).GetRecordCount(), 5);
}

TEST_F(ServedStatementTest, ResultRightsFollowTheDatabaseOfTheRows) {
  TDataDirectory& remote = Connect("reader", "pw");
  struct Case {
    std::string Text;
    bool Live;
    uint16_t Prepare;
    bool ReadOnlyResult;
  };
  const std::vector<Case> cases = {
      // A live result is the user's view of the database: read only for this user.
      {"SELECT * FROM orders", true, 0, true},
      // A canned result lives in the session's private directory and is the user's own.
      {"SELECT Name FROM orders ORDER BY Name DESC", false, 0, false},
      // A SELECT ... INTO a table of a real database needs the right to create there.
      {"SELECT Name INTO kept FROM orders", false, VASKOR_REMOTENOTAUTH, false},
  };
  for (const Case& c : cases) {
    TQueryStatement* statement = TQueryStatement::Create(remote);
    statement->RequestLive = c.Live;
    statement->SetMaxRowCount(-1);
    EXPECT_EQ(CodeOf([&] { statement->Prepare(c.Text); }), c.Prepare) << c.Text;
    if (c.Prepare == 0) {
      TDataCursor* result = statement->Execute({}, nullptr, false);
      ASSERT_NE(result, nullptr) << c.Text;
      EXPECT_EQ(result->ReadOnly(), c.ReadOnlyResult) << c.Text;
    }
    statement->Destroy();
  }
  // Changing statements of a user who may only read are refused by the server.
  for (const std::string text : {"INSERT INTO orders (Name, Amount) VALUES ('Z', 1)",
                                 "UPDATE orders SET Amount = 0", "DELETE FROM orders"}) {
    TQueryStatement* statement = TQueryStatement::Create(remote);
    uint16_t code = CodeOf([&] { statement->Prepare(text); });
    if (code == 0) code = CodeOf([&] { statement->Execute({}, nullptr, false); });
    EXPECT_EQ(code, VASKOR_REMOTENOTAUTH) << text;
    statement->Destroy();
  }
  EXPECT_EQ(OpenOrders(remote).GetRecordCount(), 10);
}

// The rows of a SELECT ... INTO a table of a real database are that database's: the user who may create
// tables there but not change rows gets a read-only result, not all eleven rights.
TEST_F(ServedStatementTest, AnIntoTableResultCarriesTheUsersRightsOnItsDatabase) {
  TConfiguration& config = host_.Server().Configuration();
  ASSERT_TRUE(config.AddUser("maker", "pw", 10, false, ""));
  ASSERT_TRUE(config.AddDatabaseUser("Shop", "maker", kReadAndCreateRights));
  struct Case {
    std::string User;
    std::string Password;
    bool ReadOnly;
  };
  for (const Case& c : {Case{"maker", "pw", true}, Case{"mara", "ink", false}}) {
    TDataDirectory& remote = Connect(c.User, c.Password);
    TQueryStatement* statement = TQueryStatement::Create(remote);
    statement->RequestLive = false;
    statement->SetMaxRowCount(-1);
    statement->Prepare("SELECT Name, Amount INTO kept FROM orders WHERE Amount > 50");
    TDataCursor* result = statement->Execute({}, nullptr, false);
    ASSERT_NE(result, nullptr) << c.User;
    EXPECT_EQ(result->ReadOnly(), c.ReadOnly) << c.User;
    EXPECT_EQ(Rows(*result).size(), 5u) << c.User;
    statement->Destroy();
  }
}

TEST_F(ServedStatementTest, ASavedResultGoesOnlyToAConfiguredDatabaseWithTheRightToCreate) {
  struct Case {
    std::string User;
    std::string Password;
    std::string Database;
    std::string Table;
    uint16_t Code;
  };
  const std::string outside = (host_.Folder() / "outside");
  const std::vector<Case> cases = {
      {"mara", "ink", "", "saved", 0},
      {"mara", "ink", "Shop", "saved2", 0},
      // A path is never a destination, not even the path of a configured database.
      {"mara", "ink", host_.ShopPath(), "saved3", VASKOR_REMOTENODB},
      {"mara", "ink", outside, "saved4", VASKOR_REMOTENODB},
      {"mara", "ink", "Nowhere", "saved5", VASKOR_REMOTENODB},
      // Right 4 counts on the destination, not on the statement's database.
      {"reader", "pw", "", "saved6", VASKOR_REMOTENOTAUTH},
      {"reader", "pw", "Other", "saved7", 0},
  };
  for (const Case& c : cases) {
    TDataDirectory& remote = Connect(c.User, c.Password);
    TQueryStatement* statement = TQueryStatement::Create(remote);
    statement->RequestLive = false;
    statement->SetMaxRowCount(-1);
    statement->Prepare("SELECT Name, Amount FROM orders WHERE Amount > 50");
    statement->Execute({}, nullptr, false);
    EXPECT_EQ(CodeOf([&] { statement->SaveResult(c.Database, c.Table, 0); }), c.Code) << c.Database;
    statement->Destroy();
    if (c.Code != 0) continue;
    TDataDirectory& destination = Connect(c.User, c.Password, c.Database.empty() ? "Shop" : c.Database);
    TDataCursor* saved = TDataCursor::Create(destination);
    saved->SetTableName(c.Table);
    saved->OpenCursor();
    EXPECT_EQ(Rows(*saved), (std::vector<std::string>{"F|60", "G|70", "H|80", "I|90", "J|100"}));
  }
  EXPECT_FALSE(std::filesystem::exists(outside + "/saved4.Dat"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/saved4.dat"));
}

// A live result's cursor carries the statement's condition on the server as a filter the client does
// not list: a filter the client adds and switches before its add was answered must be named by its
// handle there, not as "every filter", which would switch the condition too.
TEST_F(ServedStatementTest, AFilterOfALiveResultLeavesTheStatementsConditionInForce) {
  const auto counts = [](TDataDirectory& database) {
    TQueryStatement* statement = TQueryStatement::Create(database);
    statement->RequestLive = true;
    statement->SetMaxRowCount(-1);
    statement->Prepare("SELECT Name, Amount FROM orders WHERE Amount > 50");
    statement->Execute({}, nullptr, false);
    TDataCursor& result = *statement->GetResultCursor();
    std::vector<int32_t> seen;
    TFilter* below =
        result.AddFilter(nullptr, "Amount < 90", nullptr, false, nullptr, false, false, false, false);
    result.DeactivateFilter(below);
    seen.push_back(result.GetRecordCount());
    result.ActivateFilter(below);
    seen.push_back(result.GetRecordCount());
    TFilter* above =
        result.AddFilter(nullptr, "Amount > 60", nullptr, false, nullptr, false, false, false, false);
    result.DropFilter(below);
    result.ActivateFilter(above);
    seen.push_back(result.GetRecordCount());
    result.DeactivateFilter(above);
    seen.push_back(result.GetRecordCount());
    statement->Destroy();
    return seen;
  };
  const std::vector<int32_t> local = counts(*localDatabase_);
  EXPECT_EQ(local, (std::vector<int32_t>{5, 3, 4, 5}));
  EXPECT_EQ(counts(Connect()), local);
}

TEST_F(ServedStatementTest, SaveResultLocalCopiesTheRowsWithTheirIndexes) {
  TQueryStatement* statement = TQueryStatement::Create(*localDatabase_);
  statement->RequestLive = true;
  statement->SetMaxRowCount(-1);
  statement->Prepare("SELECT * FROM orders WHERE Amount <= 30");
  statement->Execute({}, nullptr, false);
  int progress = 0;
  statement->SetOnProgress(nullptr, [&](void*, int) { ++progress; });
  statement->SaveResult("", "firstthree", 0);
  statement->Destroy();
  TDataCursor* saved = TDataCursor::Create(*localDatabase_);
  saved->SetTableName("firstthree");
  saved->OpenCursor();
  EXPECT_EQ(saved->GetRecordCount(), 3);
  EXPECT_GE(saved->GetIndexCount(), 2) << "the indexes over copied fields come along";
}

// Runs each statement with every callback assigned, noting each call and what the statement ended with.
std::vector<std::string> CallbackTrace(TDataDirectory& database) {
  struct Step {
    std::string Text;
    bool Live = true;
    bool Abort = false;    // the query-progress callback aborts at 25 percent
    bool Proceed = false;  // the data-lost callback's answer
  };
  const std::vector<Step> steps = {
      {"UPDATE orders SET Amount = Amount + 1 COMMIT INTERVAL 2", true, true},
      {"SELECT Name, Amount FROM orders ORDER BY Amount DESC", false},
      {"SELECT Name FROM orders ORDER BY Name DESC", false, true},
      {"UPDATE orders SET Amount = 10 WHERE Amount < 40"},
      {"CREATE UNIQUE INDEX uk ON orders (Amount)", true, false, false},
      {"CREATE UNIQUE INDEX uk ON orders (Amount)", true, false, true},
      {"OPTIMIZE TABLE orders"},
      {"VERIFY TABLE orders"},
      {"REPAIR TABLE orders"},
  };
  std::vector<std::string> trace;
  for (const Step& step : steps) {
    trace.push_back(step.Text);
    TQueryStatement* statement = TQueryStatement::Create(database);
    statement->RequestLive = step.Live;
    statement->SetMaxRowCount(-1);
    statement->Prepare(step.Text);
    statement->SetOnQueryProgress(nullptr, [&](void*, uint16_t percent, uint8_t& abort) {
      trace.push_back("query " + std::to_string(percent) + " " + std::to_string(abort));
      if (step.Abort && percent >= 25 && percent < 100) abort = 1;
    });
    statement->SetOnProgress(
        nullptr, [&](void*, int percent) { trace.push_back("progress " + std::to_string(percent)); });
    statement->SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
      trace.push_back("step " + text + " " + std::to_string(percent));
    });
    statement->SetOnLog(nullptr, [&](void*, const std::string& text) {
      // Log lines carry the moments and durations of their run.
      std::string line = "log " + text;
      std::replace_if(
          line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }, '#');
      // A number's width varies with its value (trailing zeros of a fraction go, and a fraction of zeros
      // goes whole): each number counts once, with or without its fraction.
      line.erase(std::unique(line.begin(), line.end(), [](char a, char b) { return a == '#' && b == '#'; }),
                 line.end());
      for (size_t at = line.find("#.#"); at != std::string::npos; at = line.find("#.#", at))
        line.erase(at + 1, 2);
      trace.push_back(line);
    });
    statement->SetOnDataLost(
        nullptr, [&](void*, TDataLossCause cause, const std::string& context, bool& proceed, bool& stop) {
          trace.push_back("lost " + std::to_string(cause) + " " + context + " " + std::to_string(proceed) +
                          std::to_string(stop));
          proceed = step.Proceed;
          stop = true;
        });
    TDataCursor* result = nullptr;
    const uint16_t code = CodeOf([&] { result = statement->Execute({}, nullptr, false); });
    trace.push_back("=> " + std::to_string(code) + " affected " + std::to_string(statement->RowsAffected));
    if (result != nullptr) trace.push_back(std::to_string(Rows(*result).size()) + " rows");
    statement->Destroy();
  }
  for (const std::string& row : Rows(OpenOrders(database))) trace.push_back(row);
  return trace;
}

TEST_F(ServedStatementTest, EveryCallbackKindRelaysWhatTheLocalStatementReports) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> local = CallbackTrace(*localDatabase_);
  ExpectSameLines(CallbackTrace(remote), local);
}

// A request sent from inside a callback is served while the statement runs; it may not free, prepare
// again or close what the running request uses.
TEST_F(ServedStatementTest, ARequestNestedInACallbackLeavesTheRunningStatementAlone) {
  TDataDirectory& remote = Connect();
  TDataSession& session = remote.Session();
  TQueryStatement* statement = TQueryStatement::Create(remote);
  statement->RequestLive = false;
  statement->SetMaxRowCount(-1);
  statement->Prepare("SELECT Name, Amount FROM orders ORDER BY Amount DESC");
  const auto nested = [&](uint16_t code, const std::function<void(TFrameWriter&)>& items) {
    return CodeOf([&] {
      TRemoteCall call(session);
      session.SetRequestCode(code);
      session.BeginRequest();
      items(session.Request());
      session.FinishRequest();
      session.SendAndReceive();
      session.CheckReply();
    });
  };
  // Another statement, run by a nested request that asks for progress: it runs to its end, since a
  // nested request raises no callbacks (whose default answer would abort it).
  TQueryStatement* other = TQueryStatement::Create(remote);
  other->RequestLive = false;
  other->SetMaxRowCount(-1);
  other->Prepare("SELECT Name FROM orders ORDER BY Name DESC");
  int32_t otherRows = -1;
  std::vector<uint16_t> codes;
  const int32_t handle = statement->ServerHandle();
  const int32_t result = statement->GetResultCursor()->RemoteHandle();
  statement->SetOnQueryProgress(nullptr, [&](void*, uint16_t, uint8_t&) {
    if (!codes.empty()) return;
    codes.push_back(nested(REQUEST_FREESTMT, [&](TFrameWriter& w) { w.WriteInt32(handle); }));
    codes.push_back(nested(REQUEST_PREPARESTMT, [&](TFrameWriter& w) {
      WritePrepareItems(w, static_cast<uint32_t>(handle), "SELECT * FROM orders", false);
    }));
    codes.push_back(nested(REQUEST_CLOSECURSOR, [&](TFrameWriter& w) { w.WriteInt32(result); }));
    codes.push_back(nested(REQUEST_FREECURSOR, [&](TFrameWriter& w) { w.WriteInt32(result); }));
    // What does not touch the running statement is served.
    codes.push_back(nested(REQUEST_GETDBNAMES, [](TFrameWriter&) {}));
    codes.push_back(nested(REQUEST_EXECUTESTMT, [&](TFrameWriter& w) {
      w.WriteInt32(other->ServerHandle());
      w.WriteUInt16(0);
      w.WriteBool(false);
      w.WriteBool(true);
      w.WriteBool(false);
      w.WriteBool(false);
    }));
    session.Reply().ReadDouble();
    otherRows = session.Reply().ReadInt32();
  });
  TDataCursor* rows = statement->Execute({}, nullptr, false);
  EXPECT_EQ(codes, (std::vector<uint16_t>{VASKOR_REMOTEINVREQUEST, VASKOR_REMOTEINVREQUEST,
                                          VASKOR_REMOTEINVREQUEST, VASKOR_REMOTEINVREQUEST, 0, 0}));
  EXPECT_EQ(otherRows, 10);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(Rows(*rows).front(), "J|100");
  EXPECT_EQ(Rows(*rows).size(), 10u);
  statement->Destroy();
  other->Destroy();
}

// ---------------------------------------------------------------------------------------------
// Frames a remote statement would never send

// One parameter of a hand-made parameters block: its descriptor, its value item and, for a BLOB, the
// item of its bytes.
struct TRawParam {
  TFieldDataType Type = fdInteger;
  uint16_t PhysicalSize = 4;
  uint16_t Offset = 0;
  std::vector<uint8_t> Value;
  std::vector<uint8_t> Blob{};
};

TRawParam IntegerParam(int32_t value, uint16_t offset) {
  TRawParam p{fdInteger, 4, offset, std::vector<uint8_t>(5, 0)};
  p.Value[0] = 1;
  PutInt32LE(p.Value.data() + 1, value);
  return p;
}
TRawParam TextParam(const std::string& text, uint16_t offset, bool terminated = true) {
  const size_t size = text.size() + (terminated ? 1 : 0);
  TRawParam p{fdString, static_cast<uint16_t>(size), offset, std::vector<uint8_t>(size + 1, 0)};
  p.Value[0] = 1;
  std::memcpy(p.Value.data() + 1, text.data(), text.size());
  return p;
}
TRawParam MemoParam(const std::string& text, uint16_t offset, int32_t announced) {
  TRawParam p{fdBlob, 8, offset, std::vector<uint8_t>(9, 0), std::vector<uint8_t>(text.begin(), text.end())};
  p.Value[0] = 1;
  PutInt32LE(p.Value.data() + 1, announced);
  return p;
}

void WriteRawParams(TFrameWriter& w, const std::vector<TRawParam>& params, int32_t count = -1) {
  w.WriteUInt16(static_cast<uint16_t>(count < 0 ? params.size() : static_cast<size_t>(count)));
  for (const TRawParam& p : params) {
    TFieldDescriptor d;
    d.DataType = p.Type;
    d.SubType = p.Type == fdBlob ? fsMemo : fsNone;
    d.PhysicalSize = p.PhysicalSize;
    d.RecordOffset = p.Offset;
    std::vector<uint8_t> image(kFieldDescriptorSize);
    d.Encode(image.data());
    w.WriteParam(image.data(), image.size());
  }
  for (const TRawParam& p : params) {
    w.WriteParam(p.Value.data(), p.Value.size());
    if (p.Type == fdBlob) w.WriteParam(p.Blob.data(), p.Blob.size());
  }
}

// A raw client that speaks as a client of `version`, with "Shop" open and a new statement on it.
class TVersionedClient {
 public:
  TVersionedClient(TDataEngine& engine, int64_t version) : Raw(engine), Version(version) {}

  // Connects, logs in as the host's user, opens "Shop" and creates the statement; false when a step
  // failed.
  bool Open(int32_t port) {
    if (!Raw.Connect(port) || Raw.ConnectAs(Version) != 0 || Raw.Login("mara", "ink") != 0) return false;
    const uint16_t opened = Ask(REQUEST_OPENDATADIR, [&](TFrameWriter& w) {
      w.WriteStringParam("Shop");
      if (Version >= kWireVersionKeepTablesOpen) w.WriteBool(false);
    });
    EXPECT_EQ(opened, 0) << "open database";
    if (opened != 0) return false;
    Database = Raw.Reply().ReadUInt32();
    const uint16_t created = Ask(REQUEST_CREATESTMT, [&](TFrameWriter& w) { w.WriteUInt32(Database); });
    EXPECT_EQ(created, 0) << "create statement";
    if (created != 0) return false;
    Statement = Raw.Reply().ReadUInt32();
    return true;
  }
  uint16_t Ask(uint16_t code, const std::function<void(TFrameWriter&)>& items) {
    Raw.Send(code, items, Version);
    return Raw.Receive() ? Raw.Reply().Code() : 0xFFFF;
  }

  TRawClient Raw;
  const int64_t Version;
  uint32_t Database = 0;
  uint32_t Statement = 0;
};

class RawStatementTest : public ServedStatementTest {
 protected:
  void SetUp() override {
    ServedStatementTest::SetUp();
    ASSERT_TRUE(raw_.Connect(host_.Port()));
    ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
    ASSERT_EQ(raw_.Login("mara", "ink"), 0);
    ASSERT_EQ(Ask(REQUEST_OPENDATADIR,
                  [](TFrameWriter& w) {
                    w.WriteStringParam("Shop");
                    w.WriteBool(false);
                  }),
              0);
    shop_ = raw_.Reply().ReadUInt32();
  }
  uint16_t Ask(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    raw_.Send(code, items);
    return raw_.Receive() ? raw_.Reply().Code() : 0xFFFF;
  }
  // A new statement prepared with `text`; its handle.
  uint32_t Prepared(const std::string& text, bool live = true) {
    EXPECT_EQ(Ask(REQUEST_CREATESTMT, [&](TFrameWriter& w) { w.WriteUInt32(shop_); }), 0);
    const uint32_t handle = raw_.Reply().ReadUInt32();
    EXPECT_EQ(Ask(REQUEST_PREPARESTMT, [&](TFrameWriter& w) { WritePrepareItems(w, handle, text, live); }), 0)
        << text;
    return handle;
  }
  // An execute asking for no callbacks, and for the plan with `plan`.
  uint16_t Execute(uint32_t handle, const std::function<void(TFrameWriter&)>& params, bool plan = false) {
    return Ask(REQUEST_EXECUTESTMT, [&](TFrameWriter& w) {
      w.WriteUInt32(handle);
      params(w);
      w.WriteBool(plan);
      w.WriteBool(false);
      w.WriteBool(false);
      w.WriteBool(false);
    });
  }

  TRawClient raw_{clientEngine_};
  uint32_t shop_ = 0;
};

TEST_F(RawStatementTest, ParameterBlocksAreCheckedBeforeAnythingIsBound) {
  const uint32_t insert = Prepared("INSERT INTO orders (Name, Amount, Note) VALUES (?, ?, ?)");
  struct Case {
    std::string Name;
    std::vector<TRawParam> Params;
    int32_t Count;  // -1: as many as there are
    uint16_t Code;
  };
  const std::vector<Case> cases = {
      {"sound", {TextParam("K", 0), IntegerParam(110, 3), MemoParam("note", 8, 4)}, -1, 0},
      {"no terminator: one is forced",
       {TextParam("LMN", 0, false), IntegerParam(120, 4), MemoParam("", 9, 0)},
       -1,
       0},
      {"more than 1024", {}, 1025, VASKOR_UNCOMPRESS},
      {"fewer descriptors than counted", {TextParam("K", 0)}, 2, VASKOR_UNCOMPRESS},
      {"unknown type", {TRawParam{99, 4, 0, std::vector<uint8_t>(5, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"integer of 3 bytes", {TRawParam{fdInteger, 3, 0, std::vector<uint8_t>(4, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"float of 4 bytes", {TRawParam{fdFloat, 4, 0, std::vector<uint8_t>(5, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"BCD of 8 bytes", {TRawParam{fdBCD, 8, 0, std::vector<uint8_t>(9, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"empty string", {TRawParam{fdString, 0, 0, std::vector<uint8_t>(1, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"string of 514", {TRawParam{fdString, 514, 0, std::vector<uint8_t>(515, 65)}}, -1, VASKOR_UNCOMPRESS},
      {"bytes of 513", {TRawParam{fdBytes, 513, 0, std::vector<uint8_t>(514, 1)}}, -1, VASKOR_UNCOMPRESS},
      {"offset past the values", {IntegerParam(1, 60000)}, -1, VASKOR_UNCOMPRESS},
      {"offset at the end", {IntegerParam(1, 1)}, -1, VASKOR_UNCOMPRESS},
      {"value item too short",
       {TRawParam{fdInteger, 4, 0, std::vector<uint8_t>(3, 1)}},
       -1,
       VASKOR_UNCOMPRESS},
      {"value item too long",
       {TRawParam{fdInteger, 4, 0, std::vector<uint8_t>(9, 1)}},
       -1,
       VASKOR_UNCOMPRESS},
      {"BLOB shorter than it says", {MemoParam("abc", 0, 4)}, -1, VASKOR_UNCOMPRESS},
      {"BLOB longer than it says", {MemoParam("abcde", 0, 4)}, -1, VASKOR_UNCOMPRESS},
      {"BLOB of negative length", {MemoParam("", 0, -1)}, -1, VASKOR_UNCOMPRESS},
      {"BLOB value as an address",
       {TRawParam{fdBlob, 12, 0, std::vector<uint8_t>(13, 0)}},
       -1,
       VASKOR_UNCOMPRESS},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Execute(insert, [&](TFrameWriter& w) { WriteRawParams(w, c.Params, c.Count); }), c.Code)
        << c.Name;
  }
  // Only the two sound executions changed the table, the forced terminator cutting the third letter.
  TDataDirectory& remote = Connect();
  std::vector<std::string> rows = Rows(OpenOrders(remote));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[10], "K|110");
  EXPECT_EQ(rows[11], "LM|120");
}

TEST_F(RawStatementTest, HandlesOfOtherKindsOrFreedOnesAreRefused) {
  const uint32_t select = Prepared("SELECT * FROM orders");
  const uint32_t statement = Prepared("DELETE FROM orders WHERE Amount > ?");
  const auto handleOnly = [](uint32_t handle) {
    return [handle](TFrameWriter& w) { w.WriteUInt32(handle); };
  };
  const auto save = [](uint32_t handle) {
    return [handle](TFrameWriter& w) {
      w.WriteUInt32(handle);
      w.WriteStringParam("");
      w.WriteStringParam("copy");
      w.WriteBool(false);
    };
  };
  struct Case {
    std::string Name;
    uint16_t Code;
    std::function<void(TFrameWriter&)> Items;
  };
  const std::vector<Case> cases = {
      {"create on a statement handle", REQUEST_CREATESTMT, handleOnly(statement)},
      {"create on no handle", REQUEST_CREATESTMT, handleOnly(9999)},
      {"prepare on the database handle", REQUEST_PREPARESTMT, handleOnly(shop_)},
      {"execute on no handle", REQUEST_EXECUTESTMT, handleOnly(0)},
      {"save on the database handle", REQUEST_SAVERESULT, save(shop_)},
      {"free on the database handle", REQUEST_FREESTMT, handleOnly(shop_)},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.Code, c.Items), VASKOR_REMOTEINVREQUEST) << c.Name;
  // A freed statement and the handle of its result cursor are gone together.
  EXPECT_EQ(Ask(REQUEST_FREESTMT, handleOnly(select)), 0);
  EXPECT_EQ(Ask(REQUEST_FREESTMT, handleOnly(select)), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Execute(select, [](TFrameWriter& w) { w.WriteUInt16(0); }), VASKOR_REMOTEINVREQUEST);
  // The connection is in step and the other statement still served.
  EXPECT_EQ(Execute(statement, [](TFrameWriter& w) { WriteRawParams(w, {IntegerParam(90, 0)}); }), 0);
  EXPECT_EQ(raw_.Reply().ReadDouble() >= 0, true);
  EXPECT_EQ(raw_.Reply().ReadInt32(), 1);
}

// A statement whose prepare failed half-way holds a parse tree that was never made ready to run.
TEST_F(RawStatementTest, OnlyAStatementPreparedToItsEndIsRun) {
  EXPECT_EQ(Ask(REQUEST_CREATESTMT, [&](TFrameWriter& w) { w.WriteUInt32(shop_); }), 0);
  const uint32_t fresh = raw_.Reply().ReadUInt32();
  EXPECT_EQ(Ask(REQUEST_CREATESTMT, [&](TFrameWriter& w) { w.WriteUInt32(shop_); }), 0);
  const uint32_t failed = raw_.Reply().ReadUInt32();
  const std::string text = "INSERT INTO orders (Name, Nothing) VALUES (?, ?)";
  EXPECT_EQ(Ask(REQUEST_PREPARESTMT, [&](TFrameWriter& w) { WritePrepareItems(w, failed, text, true); }),
            VASKOR_SQLPARSE);
  for (const uint32_t handle : {fresh, failed}) {
    EXPECT_EQ(Execute(handle,
                      [](TFrameWriter& w) {
                        WriteRawParams(w, {TextParam("Q", 0), IntegerParam(1, 3)});
                      }),
              VASKOR_REMOTEINVREQUEST);
    EXPECT_EQ(Ask(REQUEST_SAVERESULT,
                  [&](TFrameWriter& w) {
                    w.WriteUInt32(handle);
                    w.WriteStringParam("");
                    w.WriteStringParam("copy");
                    w.WriteBool(false);
                  }),
              VASKOR_REMOTEINVREQUEST);
  }
  EXPECT_EQ(Rows(OpenOrders(Connect())).size(), 10u);
}

// From 4.11 on an execute may ask for the plan: its text follows the rows affected and is the text the
// same statement gives locally. Unasked, or from an older client that cannot ask, no plan item comes:
// a select's state follows the rows affected at once, and anything else's reply ends there.
TEST_F(RawStatementTest, APlanComesOnlyWhenAskedAndIsTheLocalPlan) {
  struct Case {
    std::string Text;
    bool Live;
    int32_t Parameter;
  };
  const std::vector<Case> cases = {
      {"SELECT Name, Amount FROM orders WHERE Amount > ?", true, 40},
      {"SELECT Name, Amount FROM orders WHERE Amount < ? ORDER BY Amount DESC", false, 70},
      {"UPDATE orders SET Amount = Amount + 1 WHERE Amount >= ?", true, 80},
  };
  // The reply's items after the execution time, up to a select's state: the rows affected, and the
  // plan text when one is asked for (else none).
  const auto readReply = [](TFrameReader& reply, bool select, bool plan, std::string& text) {
    reply.ReadDouble();
    const int32_t affected = reply.ReadInt32();
    if (plan) {
      const int32_t size = reply.ReadInt32();
      reply.ReadStringParam(text);
      EXPECT_EQ(static_cast<size_t>(size), text.size());
    }
    if (select) ReadState(reply);
    EXPECT_TRUE(reply.AtEnd());
    return affected;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    const bool select = c.Text.starts_with("SELECT");
    TQueryStatement* local = TQueryStatement::Create(*localDatabase_);
    local->RequestLive = c.Live;
    local->SetMaxRowCount(-1);
    local->Prepare(c.Text);
    const TParams params = TParams().Integer(c.Parameter);
    std::string localPlan;
    local->Execute(params.Pointers(), params.Record(), true, &localPlan);
    const int32_t localAffected = local->RowsAffected;
    local->Destroy();
    ASSERT_NE(localPlan.find(c.Text), std::string::npos) << localPlan;

    const uint32_t handle = Prepared(c.Text, c.Live);
    const auto parameter = [&](TFrameWriter& w) { WriteRawParams(w, {IntegerParam(c.Parameter, 0)}); };
    ASSERT_EQ(Execute(handle, parameter, true), 0);
    std::string plan;
    EXPECT_EQ(readReply(raw_.Reply(), select, true, plan), localAffected);
    EXPECT_EQ(PlanWithoutSeconds(plan), PlanWithoutSeconds(localPlan));
    ASSERT_EQ(Execute(handle, parameter, false), 0);
    readReply(raw_.Reply(), select, false, plan);
  }
  // A client of 4.10 sends no plan flag and gets no plan item.
  TVersionedClient old(clientEngine_, kStatementVersionPlanText - 100);
  ASSERT_TRUE(old.Open(host_.Port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    ASSERT_EQ(
        old.Ask(REQUEST_PREPARESTMT,
                [&](TFrameWriter& w) { WritePrepareItems(w, old.Statement, c.Text, c.Live, old.Version); }),
        0);
    ASSERT_EQ(old.Ask(REQUEST_EXECUTESTMT,
                      [&](TFrameWriter& w) {
                        w.WriteUInt32(old.Statement);
                        WriteRawParams(w, {IntegerParam(c.Parameter, 0)});
                        for (int flag = 0; flag < 3; ++flag) w.WriteBool(false);
                      }),
              0);
    std::string none;
    readReply(old.Raw.Reply(), c.Text.starts_with("SELECT"), false, none);
  }
}

TEST_F(RawStatementTest, ARepliesItemsFollowTheClientsVersion) {
  struct Case {
    int64_t Version;
    bool ParameterCount;
  };
  for (const Case c : {Case{40300, false}, Case{40400, true}, Case{kEngineVersion, true}}) {
    TVersionedClient client(clientEngine_, c.Version);
    ASSERT_TRUE(client.Open(host_.Port())) << c.Version;
    TRawClient& raw = client.Raw;
    const uint32_t handle = client.Statement;
    // Before 4.09 no start position travels; the statement is parsed from line 1, column 1.
    const std::string text = "START TRANSACTION";
    ASSERT_EQ(client.Ask(REQUEST_PREPARESTMT,
                         [&](TFrameWriter& w) { WritePrepareItems(w, handle, text, false, c.Version); }),
              0)
        << c.Version;
    TFrameReader& reply = raw.Reply();
    EXPECT_EQ(reply.ReadUInt8(), skStartTransaction);
    for (int flag = 0; flag < 3; ++flag) EXPECT_FALSE(reply.ReadBool());
    if (c.ParameterCount) {
      EXPECT_EQ(reply.ReadInt32(), 0) << c.Version;
    }
    EXPECT_EQ(reply.ReadString(), "") << c.Version;
    EXPECT_TRUE(reply.AtEnd()) << c.Version;
    // A transaction without a table list ends its reply with a count of 0 from 4.06 on.
    ASSERT_EQ(client.Ask(REQUEST_EXECUTESTMT,
                         [&](TFrameWriter& w) {
                           w.WriteUInt32(handle);
                           w.WriteUInt16(0);
                           if (c.Version >= kStatementVersionPlanText) w.WriteBool(false);
                           for (int flag = 0; flag < 3; ++flag) w.WriteBool(false);
                         }),
              0)
        << c.Version;
    reply.ReadDouble();
    EXPECT_EQ(reply.ReadInt32(), 0);
    if (c.Version >= kStatementVersionTransactionTables) {
      EXPECT_EQ(reply.ReadInt32(), 0) << c.Version;
    }
    EXPECT_TRUE(reply.AtEnd()) << c.Version;
    // The session goes with its transaction.
    raw.Send(REQUEST_LOGOUT, {}, c.Version);
    EXPECT_TRUE(raw.ClosedByServer());
  }
}

// A live result names its database, and from 4.24 on the database's handle, before the cursor's
// description; a canned one starts with the description.
TEST_F(RawStatementTest, AResultDescriptionFollowsTheClientsVersion) {
  struct Case {
    int64_t Version;
    bool Live;
  };
  for (const Case c : {Case{42300, true}, Case{42400, true}, Case{42400, false}}) {
    SCOPED_TRACE(std::to_string(c.Version) + (c.Live ? " live" : " canned"));
    TVersionedClient client(clientEngine_, c.Version);
    ASSERT_TRUE(client.Open(host_.Port())) << c.Version;
    TRawClient& raw = client.Raw;
    const uint32_t database = client.Database;
    const uint32_t handle = client.Statement;
    const std::string text = "SELECT Name FROM orders";
    ASSERT_EQ(client.Ask(REQUEST_PREPARESTMT,
                         [&](TFrameWriter& w) { WritePrepareItems(w, handle, text, c.Live, c.Version); }),
              0);
    TFrameReader& reply = raw.Reply();
    EXPECT_EQ(reply.ReadUInt8(), skSelect);
    EXPECT_EQ(reply.ReadBool(), c.Live);
    EXPECT_EQ(reply.ReadBool(), c.Live);
    EXPECT_FALSE(reply.ReadBool());
    EXPECT_EQ(reply.ReadInt32(), 0);
    if (c.Live) {
      EXPECT_EQ(reply.ReadString(), "Shop");
      if (c.Version >= kStatementVersionDatabaseHandle) {
        EXPECT_EQ(reply.ReadUInt32(), database);
      }
    }
    const uint32_t cursor = reply.ReadUInt32();
    EXPECT_GT(cursor, handle) << "the result cursor has a handle of its own";
    const std::string table = reply.ReadString();
    if (c.Live) {
      EXPECT_EQ(table, "orders");
    }
    for (int flag = 0; flag < 4; ++flag) reply.ReadBool();
    raw.Send(REQUEST_LOGOUT, {}, c.Version);
    EXPECT_TRUE(raw.ClosedByServer());
  }
}

}  // namespace
}  // namespace vaskor::test
