// Client processes killed with SIGKILL in the middle of a BLOB write, an index build, a callback-filter
// activation and an INSERT ... SELECT, against an in-process server whose sweep runs every second and
// keeps no dead session. Another client goes on meanwhile; each change is wholly there or absent, and the
// sweep frees the dead session with every cursor, lock, BLOB, filter and statement it held, so the
// tables open exclusively again. Children are forked before the server starts; every wait is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/dataserver.h"
#include "engine/server/serverlog.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test::clientkill {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kId = 1;
constexpr uint16_t kAmount = 2;
constexpr uint16_t kNote = 3;
constexpr int32_t kRows = 2000;
// A row the BLOB writer appends, note and all, before it is killed.
constexpr int32_t kAddedId = 50000;
constexpr int32_t kAddedNoteSize = 100 * 1024;

int32_t AmountOf(int32_t id) {
  return id * 37 % 1000;
}

std::string NoteOf(int32_t id) {
  return "note " + std::to_string(id);
}

std::string Pattern(size_t size, char first) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

// "notes" (kRows rows) and the empty "copy" and "spare": Id integer primary key, Amount integer, Note
// memo.
void CreateKillTables(const std::string& folder) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  std::vector<TFieldDescriptor> fields = {Field(kId, "Id", fdInteger), Field(kAmount, "Amount", fdInteger),
                                          Field(kNote, "Note", fdBlob, 0, fsMemo)};
  Place(fields);
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = kId;
  indexes[0].FieldCount = 1;
  indexes[0].Unique = 1;
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  for (const char* name : {"notes", "copy", "spare"}) {
    TDataCursor* cursor = TDataCursor::Create(*db);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", name, 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                        true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; std::string(name) == "notes" && id <= kRows; ++id) {
      cursor->InitRecord(record.data());
      const int32_t amount = AmountOf(id);
      const std::string note = NoteOf(id);
      cursor->PutField(kId, record.data(), false, false, &id);
      cursor->PutField(kAmount, record.data(), false, false, &amount);
      cursor->OpenBlob(kNote, record.data(), false, false, false, kBlobOpenReadWrite);
      cursor->PutBlob(kNote, record.data(), false, static_cast<int32_t>(note.size()), note.data(), 0);
      cursor->AppendRecord(record.data(), false, true);
      cursor->ReleaseRecordBlobs(record.data(), false);
    }
    cursor->CloseCursor();
    cursor->Destroy();
  }
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
}

int32_t IntOf(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool isNull = false;
  int32_t value = 0;
  cursor.GetField(field, record, isNull, &value);
  return isNull ? -1 : value;
}

std::string NoteText(TDataCursor& cursor, uint8_t* record) {
  const int32_t size = cursor.OpenBlob(kNote, record, false, false, false, kBlobOpenReadOnly);
  std::string text(static_cast<size_t>(std::max(size, 0)), '\0');
  for (int32_t at = 0; at < size;) {
    const int32_t read = cursor.GetBlob(kNote, record, false, size - at, at, text.data() + at);
    if (read <= 0) break;
    at += read;
  }
  cursor.FreeBlob(kNote, record, false, false);
  return text;
}

// Every row of a table by id: amount and note.
struct TRow {
  int32_t Amount = 0;
  std::string Note;
  int32_t Copies = 0;
};

std::map<int32_t, TRow> RowsOf(TDataCursor& cursor) {
  std::map<int32_t, TRow> rows;
  std::vector<uint8_t> record(cursor.RecordSize());
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    TRow& row = rows[IntOf(cursor, record.data(), kId)];
    row.Amount = IntOf(cursor, record.data(), kAmount);
    row.Note = NoteText(cursor, record.data());
    ++row.Copies;
  }
  return rows;
}

// The rows `RowsOf` finds equal the rows "notes" was made with, each once and whole.
void ExpectMadeRows(const std::map<int32_t, TRow>& rows, const std::string& table) {
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows)) << table;
  for (const auto& [id, row] : rows) {
    EXPECT_EQ(row.Copies, 1) << table << " " << id;
    EXPECT_EQ(row.Amount, AmountOf(id)) << table << " " << id;
    EXPECT_EQ(row.Note, NoteOf(id)) << table << " " << id;
  }
}

TDataDirectory& LogIn(TDataSession& session, int32_t port) {
  session.SetRemote(true);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteUser("mara");
  session.SetRemotePassword("ink");
  session.SetRemoteTimeout(10);
  session.SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
  session.SetLockRetryCount(1);
  session.SetLockWaitTime(1);
  // Progress at every percent, so a build or a statement reports while it runs.
  session.SetProgressSteps(100);
  session.Connect();
  session.Login();
  session.SendSessionParams();
  return dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
}

TDataCursor* OpenNamed(TDataDirectory& db, const char* table, bool exclusive = false) {
  TDataCursor* cursor = TDataCursor::Create(db);
  cursor->SetTableName(table);
  cursor->SetExclusive(exclusive);
  try {
    cursor->OpenCursor();
  } catch (...) {
    cursor->Destroy();
    throw;
  }
  return cursor;
}

// The child tells 'r' where it is to be killed and then waits for a word that never comes, until the
// parent kills it or is gone.
void ReadyToDie(TChildProcess& self) {
  self.Tell('r');
  self.Receive();
}

// Child: appends a row with a whole note ('a' once acknowledged), then rewrites row 1's note under its
// lock in 32 KB pieces and is killed between them.
int WriteBlobs(TChildProcess& self, TDataDirectory& db) {
  TDataCursor* cursor = OpenNamed(db, "notes");
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->InitRecord(record.data());
  const int32_t id = kAddedId;
  const int32_t amount = AmountOf(id);
  const std::string note = Pattern(kAddedNoteSize, 'a');
  cursor->PutField(kId, record.data(), false, false, &id);
  cursor->PutField(kAmount, record.data(), false, false, &amount);
  cursor->OpenBlob(kNote, record.data(), false, false, false, kBlobOpenReadWrite);
  cursor->PutBlob(kNote, record.data(), false, static_cast<int32_t>(note.size()), note.data(), 0);
  cursor->AppendRecord(record.data(), false, true);
  cursor->FreeBlob(kNote, record.data(), false, false);
  self.Tell('a');

  const int32_t first = 1;
  cursor->InitRecord(record.data());
  cursor->PutField(kId, record.data(), false, false, &first);
  if (!cursor->Find(false, record.data(), 1, 0, false, record.data())) return 3;
  if (cursor->GetCurRecord(record.data(), true) != 0) return 4;
  cursor->OpenBlob(kNote, record.data(), false, false, false, kBlobOpenReadWrite);
  const std::string piece = Pattern(32 * 1024, 'A');
  for (int32_t n = 0; n < 64; ++n) {
    cursor->PutBlob(kNote, record.data(), false, static_cast<int32_t>(piece.size()), piece.data(),
                    n * static_cast<int32_t>(piece.size()));
    if (n == 0) self.Tell('r');
  }
  self.Receive();
  return 0;
}

// Child: builds an index on "notes", held exclusively, and is killed in its first progress report.
int BuildIndex(TChildProcess& self, TDataDirectory& db) {
  TDataCursor* cursor = OpenNamed(db, "notes", true);
  cursor->SetOnProgress(nullptr, [&self](void*, int) { ReadyToDie(self); });
  TIndexDescriptor index;
  index.Name = "ByAmount";
  index.FieldCount = 1;
  index.FieldNumbers[0] = kAmount;
  cursor->AddSecondaryIndex(index, false, 1, 0);
  return 0;
}

bool StallingFilter(void* data, uint16_t, const uint8_t*, int32_t) {
  ReadyToDie(*static_cast<TChildProcess*>(data));
  return true;
}

// Child: activates a callback filter on "notes" and is killed while the server waits for its first
// verdict.
int ActivateCallbackFilter(TChildProcess& self, TDataDirectory& db) {
  TDataCursor* cursor = OpenNamed(db, "notes");
  TFilter* filter = cursor->AddFilter(&self, "", nullptr, false, StallingFilter, false, false, false, false);
  cursor->ActivateFilter(filter);
  return 0;
}

// Child: copies "notes" into "copy" by INSERT ... SELECT and is killed in its first progress report.
int InsertSelect(TChildProcess& self, TDataDirectory& db) {
  TQueryStatement* statement = TQueryStatement::Create(db);
  statement->RequestLive = false;
  statement->SetOnQueryProgress(nullptr, [&self](void*, uint16_t, uint8_t&) { ReadyToDie(self); });
  statement->Prepare("INSERT INTO copy (Id, Amount, Note) SELECT Id, Amount, Note FROM notes");
  statement->Execute({}, nullptr, false);
  return 0;
}

struct TKillCase {
  const char* Name;
  std::function<int(TChildProcess&, TDataDirectory&)> Body;
  // Whether the child holds "notes" exclusively when it dies.
  bool HoldsNotes;
};

const std::array<TKillCase, 4>& KillCases() {
  static const std::array<TKillCase, 4> cases = {{
      {"blob write", WriteBlobs, false},
      {"index build", BuildIndex, true},
      {"callback filter", ActivateCallbackFilter, false},
      {"insert select", InsertSelect, false},
  }};
  return cases;
}

// Once by default; VASKOR_RELIABILITY_SECONDS (the longer runs on demand) repeats every case ten times.
int32_t KillRounds() {
  const char* text = std::getenv("VASKOR_RELIABILITY_SECONDS");
  return text != nullptr && std::atoi(text) > 0 ? 10 : 1;
}

TEST(ClientKill, AKilledClientsChangeIsWholeOrAbsentAndTheSweepFreesWhatItHeld) {
  for (int32_t round = 0; round < KillRounds() * static_cast<int32_t>(KillCases().size()); ++round) {
    const TKillCase& scenario = KillCases()[static_cast<size_t>(round) % KillCases().size()];
    SCOPED_TRACE(scenario.Name);
    // Forked before the server's threads exist; it learns the port digit by digit.
    TChildProcess child([&scenario](TChildProcess& self) {
      std::string digits;
      for (char c = self.Receive(); c != '.'; c = self.Receive()) {
        if (c == '\0') return 2;
        digits += c;
      }
      TDataEngine engine;
      engine.Start("client.lck", TServerSettings{});
      TDataSession session(engine);
      return scenario.Body(self, LogIn(session, std::atoi(digits.c_str())));
    });
    ASSERT_TRUE(child.Started());

    TServerHost host({}, [](TConfigSettings& settings) {
      settings.DeadSessionLimit = 0;
      settings.SweepInterval = 1;
    });
    CreateKillTables(host.ShopPath());
    for (const char digit : std::to_string(host.Port()) + ".") ASSERT_TRUE(child.Tell(digit));

    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    {
      TDataSession session(engine);
      TDataDirectory& db = LogIn(session, host.Port());
      TDataCursor* spare = OpenNamed(db, "spare");
      std::vector<uint8_t> record(spare->RecordSize());
      const auto append = [&](int32_t id) {
        spare->InitRecord(record.data());
        spare->PutField(kId, record.data(), false, false, &id);
        spare->AppendRecord(record.data(), false, true);
      };

      bool added = false;
      char step = child.Receive();
      if (step == 'a') {
        added = true;
        step = child.Receive();
      }
      ASSERT_EQ(step, 'r') << "the child never reached its kill point";
      // The other client is served while the child is stuck in the middle of its change.
      append(1);
      if (!scenario.HoldsNotes) {
        TDataCursor* notes = OpenNamed(db, "notes");
        TFilter* upper =
            notes->AddFilter(nullptr, "Amount >= 500", nullptr, false, nullptr, false, false, false, false);
        notes->ActivateFilter(upper);
        int32_t count = 0;
        notes->SetToBegin();
        while (notes->GetNextRecord(record.data()) == 0) ++count;
        EXPECT_GE(count, kRows / 2 - 10);
        notes->CloseCursor();
        notes->Destroy();
      }

      kill(child.Pid(), SIGKILL);
      EXPECT_EQ(child.Finish(), -1) << "killed, not ended";

      // The sweep frees the dead session: only this one stays.
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
      while (host.Server().GetSessionCount() > 1 && Clock::now() < deadline) std::this_thread::yield();
      EXPECT_EQ(host.Server().GetSessionCount(), 1);
      EXPECT_FALSE(host.Events(leDeadSessionRemoved).empty());
      append(2);
      {
        // The BLOB writer's record lock on row 1 went with its session.
        TDataCursor* notes = OpenNamed(db, "notes");
        std::vector<uint8_t> row(notes->RecordSize());
        const int32_t first = 1;
        notes->InitRecord(row.data());
        notes->PutField(kId, row.data(), false, false, &first);
        ASSERT_TRUE(notes->Find(false, row.data(), 1, 0, false, row.data()));
        EXPECT_EQ(ErrorCodeOf([&] { notes->GetCurRecord(row.data(), true); }), 0);
        notes->CancelRecord();
        notes->CloseCursor();
        notes->Destroy();
      }

      // Nothing of the dead session holds the tables: they open exclusively, and verify finds them sound.
      std::map<std::string, std::map<int32_t, TRow>> found;
      int32_t indexCount = -1;
      for (const char* table : {"notes", "copy"}) {
        TDataCursor* cursor = nullptr;
        EXPECT_EQ(ErrorCodeOf([&] { cursor = OpenNamed(db, table, true); }), 0) << table;
        if (cursor == nullptr) continue;
        cursor->CloseCursor();
        EXPECT_TRUE(cursor->RepairTable(true, false, false, false, false)) << table;
        cursor->OpenCursor();
        found[table] = RowsOf(*cursor);
        if (std::string(table) == "notes") indexCount = cursor->GetIndexCount();
        if (std::string(table) == "notes" && cursor->GetIndexCount() > 0) {
          // A build that got to its end is whole: every row in amount order.
          cursor->SetIndexName("ByAmount");
          std::vector<uint8_t> row(cursor->RecordSize());
          int32_t count = 0;
          int32_t last = -1;
          cursor->SetToBegin();
          while (cursor->GetNextRecord(row.data()) == 0) {
            const int32_t amount = IntOf(*cursor, row.data(), kAmount);
            EXPECT_LE(last, amount);
            last = amount;
            ++count;
          }
          EXPECT_EQ(count, static_cast<int32_t>(found[table].size()));
        }
        cursor->CloseCursor();
        cursor->Destroy();
      }

      std::map<int32_t, TRow>& notes = found["notes"];
      if (added) {
        ASSERT_EQ(notes.count(kAddedId), 1u) << "an acknowledged row is there";
        EXPECT_EQ(notes[kAddedId].Note, Pattern(kAddedNoteSize, 'a'));
        EXPECT_EQ(notes[kAddedId].Amount, AmountOf(kAddedId));
        notes.erase(kAddedId);
      }
      // Row 1's note was never posted: it is the note it had.
      ExpectMadeRows(notes, "notes");
      const std::map<int32_t, TRow>& copy = found["copy"];
      if (!copy.empty()) ExpectMadeRows(copy, "copy");
      std::printf("[ client kill ] %s: copy has %zu rows, notes %d secondary indexes\n", scenario.Name,
                  copy.size(), indexCount);

      EXPECT_EQ(spare->GetRecordCount(), 2) << "both of the other client's appends are there";
      spare->CloseCursor();
      spare->Destroy();
      session.Logout();
    }
    engine.Stop();
  }
}

}  // namespace
}  // namespace vaskor::test::clientkill
