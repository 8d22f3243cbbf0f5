// Many remote clients at once on one table with notes of 1 KB to 256 KB: appends with their notes,
// reads of acknowledged notes, and ranges read through expression and callback filters. The invariant:
// every acknowledged note is stored once with its bytes, nothing unacknowledged is, and verify finds
// the table sound. Small by default; VASKOR_RELIABILITY_SECONDS (1..3600) runs 100 clients that long.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobbuffer.h"
#include "tests/support/error_code.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {
namespace {

using LoadClock = std::chrono::steady_clock;

// Clients and the final check address fields by these numbers, so they must match the descriptors
// in CreateNotesFiles.
constexpr uint16_t kNoteIdField = 1;
constexpr uint16_t kNoteSizeField = 2;
constexpr uint16_t kNoteBytesField = 3;

// Unset or non-numeric text gives 0, which selects the small run bounded by operation count;
// out-of-range values are clamped, so -5 becomes 0 and 7200 becomes 3600.
int32_t NoteLoadSeconds() {
  const char* text = std::getenv("VASKOR_RELIABILITY_SECONDS");
  return text == nullptr ? 0 : std::clamp(std::atoi(text), 0, 3600);
}

// The note of row `id`: `size` bytes that depend on both, none of them zero.
std::vector<uint8_t> LoadNote(int32_t id, int32_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // The remainder is 0..249, so adding 1 keeps each byte within 1..250. For id 100000 the first
  // bytes are 1, 14 and 27, and the pattern repeats after 250 bytes.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(1 + (i * 13 + static_cast<size_t>(id)) % 250);
  return bytes;
}

// "notes": Id integer (unique primary key), Size integer, Note memo.
void CreateNotesFiles(const std::string& folder) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  std::vector<TFieldDescriptor> fields = {Field(kNoteIdField, "Id", fdInteger),
                                          Field(kNoteSizeField, "Size", fdInteger),
                                          Field(kNoteBytesField, "Note", fdBlob, 0, fsMemo)};
  Place(fields);
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = kNoteIdField;
  indexes[0].FieldCount = 1;
  indexes[0].Unique = 1;
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName("notes");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "notes", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                      true);
  // Teardown runs in reverse order of creation: cursor, database, session, engine. The table was
  // held exclusively, so it has to be released before the clients open it.
  cursor->CloseCursor();
  cursor->Destroy();
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
}

// A null field reads as -1. NoteId starts at 100000, so a null Id can never match an acknowledged
// one.
int32_t NoteInt(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool isNull = false;
  int32_t value = 0;
  cursor.GetField(field, record, isNull, &value);
  return isNull ? -1 : value;
}

// Expects `record` to hold the row just read. The open reports the note's size, which sizes the
// buffer, and the value is freed again so that repeated reads don't pile up open notes.
std::vector<uint8_t> NoteBytes(TDataCursor& cursor, std::vector<uint8_t>& record) {
  const int32_t size =
      cursor.OpenBlob(kNoteBytesField, record.data(), false, false, false, kBlobOpenReadOnly);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const int32_t read = cursor.GetBlob(kNoteBytesField, record.data(), false, size, 0, bytes.data());
  cursor.FreeBlob(kNoteBytesField, record.data(), false, false);
  // A short read shortens the result, so the comparison with LoadNote fails on length; a negative
  // count becomes an empty note.
  bytes.resize(static_cast<size_t>(std::max(read, 0)));
  return bytes;
}

void KeyOf(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id) {
  cursor.InitRecord(record.data());
  cursor.PutField(kNoteIdField, record.data(), false, false, &id);
}

// Callback counterpart of the expression filter in RunNoteClient, with both bounds inclusive. It
// takes the Id straight from the record image, one byte past the header, so it depends on Id
// staying the first field. The copy avoids an unaligned read.
bool InNoteBlock(void* block, uint16_t, const uint8_t* record, int32_t) {
  const auto* bounds = static_cast<const std::pair<int32_t, int32_t>*>(block);
  int32_t id = 0;
  std::memcpy(&id, record + kRecordHeaderSize + 1, sizeof(id));
  return id >= bounds->first && id <= bounds->second;
}

// One tally belongs to one client thread and is read by the test only after the join, so it needs
// no lock.
struct TNoteTally {
  std::map<int32_t, int32_t> Sizes;  // acknowledged id -> note size
  // Counts attempts, including those that end in a lock time-out.
  int64_t Appends = 0;
  int64_t LockTimeouts = 0;
  std::string Failure;
};

// Gives each client its own block of ids: client 0 has 100000..199999, client 1 has
// 200000..299999. A sequence of 100000 or more would run into the next client's block.
int32_t NoteId(int32_t client, int32_t sequence) {
  return (client + 1) * 100'000 + sequence;
}

// Body of one client thread. With `operations` above 0 it performs that many steps; otherwise it
// goes on until the deadline, which is checked only between steps.
void RunNoteClient(TDataEngine& engine, TServerHost& host, int32_t client, int32_t operations,
                   LoadClock::time_point until, TNoteTally& tally) {
  try {
    TDataSession session(engine);
    AimAtHost(session, host);
    session.SetRemoteTimeout(30);
    // Refusing to reconnect keeps a lost connection from being papered over by a retry.
    session.SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
    session.Connect();
    session.Login();
    auto& db = dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
    TDataCursor* cursor = TDataCursor::Create(db);
    cursor->SetTableName("notes");
    cursor->OpenCursor();
    std::vector<uint8_t> record(cursor->RecordSize());
    // Seeded by the client number alone, so a client draws the same random numbers in each run,
    // although the interleaving of the threads differs.
    std::mt19937 random(static_cast<uint32_t>(client * 7919 + 3));
    const std::pair<int32_t, int32_t> block{NoteId(client, 0), NoteId(client, 99'999)};
    for (int32_t op = 0; operations > 0 ? op < operations : LoadClock::now() < until; ++op) {
      switch (random() % 4) {
        case 0:
        case 1: {
          // The sequence is the number of acknowledged notes, so ids have no gaps. After a refused
          // append the same id is tried again; had the refused row been stored after all, the
          // retry would clash with it in the unique index.
          const int32_t id = NoteId(client, static_cast<int32_t>(tally.Sizes.size()));
          // Ranges from 1024 to 262143 bytes, since the remainder is at most 261119.
          const auto size = static_cast<int32_t>(1024 + random() % (255 * 1024));
          const std::vector<uint8_t> bytes = LoadNote(id, size);
          cursor->InitRecord(record.data());
          cursor->PutField(kNoteIdField, record.data(), false, false, &id);
          cursor->PutField(kNoteSizeField, record.data(), false, false, &size);
          cursor->OpenBlob(kNoteBytesField, record.data(), false, false, false, kBlobOpenReadWrite);
          cursor->PutBlob(kNoteBytesField, record.data(), false, size, bytes.data(), 0);
          ++tally.Appends;
          // A write lock not had in time refuses the append: it is not acknowledged and must not be there.
          const uint16_t code = ErrorCodeOf([&] { cursor->AppendRecord(record.data(), false, true); });
          if (code == VASKOR_WRITELOCK) {
            ++tally.LockTimeouts;
            // Gives up the note opened for the refused row before the record buffer is used again.
            // The break leaves the switch, not the loop.
            cursor->FreeAllBlobs(true, false);
            break;
          }
          if (code != 0) throw std::runtime_error("append code " + std::to_string(code));
          // Recorded only after the append returned without an error; this entry is what makes the
          // note acknowledged.
          tally.Sizes[id] = size;
          break;
        }
        case 2: {
          if (tally.Sizes.empty()) break;
          auto it = tally.Sizes.begin();
          std::advance(it, static_cast<ptrdiff_t>(random() % tally.Sizes.size()));
          KeyOf(*cursor, record, it->first);
          // The same buffer carries the key in and the found row out, and NoteBytes then reads the
          // note through that row.
          if (!cursor->Find(false, record.data(), 1, 0, false, record.data())) {
            throw std::runtime_error("acknowledged note " + std::to_string(it->first) + " not found");
          }
          if (NoteBytes(*cursor, record) != LoadNote(it->first, it->second)) {
            throw std::runtime_error("note " + std::to_string(it->first) + " read back changed");
          }
          break;
        }
        default: {
          // The client's own rows through a filter, by expression or by its own verdicts.
          TFilter* filter = nullptr;
          if (random() % 2 == 0) {
            const std::string text =
                "Id >= " + std::to_string(block.first) + " AND Id <= " + std::to_string(block.second);
            filter = cursor->AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
          } else {
            // The filter gets a pointer to `block`, which outlives it because the filter is
            // dropped within this step. InNoteBlock only reads through it, so casting away const
            // does no harm.
            filter = cursor->AddFilter(const_cast<std::pair<int32_t, int32_t>*>(&block), "", nullptr, false,
                                       InNoteBlock, false, false, false, false);
          }
          cursor->ActivateFilter(filter);
          cursor->SetToBegin();
          int32_t count = 0;
          while (cursor->GetNextRecord(record.data()) == 0) {
            // Catches foreign rows as well as rows in the client's own block that were never
            // acknowledged.
            if (tally.Sizes.count(NoteInt(*cursor, record.data(), kNoteIdField)) == 0) {
              throw std::runtime_error("a filtered read found a row of another client");
            }
            ++count;
          }
          cursor->DropFilter(filter);
          // The loop has shown that each row is a known one; the count shows whether some are
          // missing.
          if (count != static_cast<int32_t>(tally.Sizes.size())) {
            throw std::runtime_error("filtered read " + std::to_string(count) + " rows of " +
                                     std::to_string(tally.Sizes.size()));
          }
        }
      }
    }
    cursor->CloseCursor();
    cursor->Destroy();
    session.Logout();
  } catch (const std::exception& error) {
    // An exception leaving a thread function would terminate the process, so it is handed to the
    // test as text.
    tally.Failure = error.what();
  }
}

TEST(ServerNotesLoad, ConcurrentNotesAndFilteredReadsKeepEveryAcknowledgedNoteAndNothingElse) {
  const int32_t seconds = NoteLoadSeconds();
  const int32_t clients = seconds > 0 ? 100 : 6;
  // The small run makes 6 times 16 steps; 0 selects the deadline instead.
  const int32_t operations = seconds > 0 ? 0 : 16;
  TServerHost host({}, [](TConfigSettings& settings) { settings.ConnectionLimit = 200; });
  UsePatientTableLocks(host.Engine());
  CreateNotesFiles(host.ShopPath());
  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});
  // Sized before the threads start, so the references they hold to its elements stay valid.
  std::vector<TNoteTally> tallies(static_cast<size_t>(clients));
  const LoadClock::time_point until = LoadClock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < clients; ++i) {
      threads.emplace_back(RunNoteClient, std::ref(engine), std::ref(host), i, operations, until,
                           std::ref(tallies[static_cast<size_t>(i)]));
    }
    for (std::thread& thread : threads) thread.join();
  }
  // The client engine and then the host stop before the local engine opens the table exclusively.
  engine.Stop();
  host.Stop();

  std::map<int32_t, int32_t> acknowledged;
  int64_t appends = 0;
  int64_t timeouts = 0;
  for (const TNoteTally& tally : tallies) {
    EXPECT_EQ(tally.Failure, "");
    // The clients' id blocks are disjoint, so merging loses no entry.
    acknowledged.insert(tally.Sizes.begin(), tally.Sizes.end());
    appends += tally.Appends;
    timeouts += tally.LockTimeouts;
  }
  // Without a single acknowledged note the comparisons below would pass while proving nothing.
  EXPECT_FALSE(acknowledged.empty());
  // Allows time-outs for at most one append in a hundred: 3 of 300 pass, 4 do not. The small run
  // has at most 96 appends, so there a single time-out fails.
  EXPECT_LE(timeouts * 100, appends) << timeouts << " lock time-outs in " << appends << " appends";
  // Read back by a local engine: verify first, then every row and its note.
  TDataEngine local;
  local.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = local.CreateSession();
  auto* db =
      dynamic_cast<TDataDirectory*>(session->OpenDatabase("Check", host.ShopPath(), false, false, false));
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName("notes");
  cursor->SetExclusive(true);
  EXPECT_TRUE(cursor->RepairTable(true, false, false, false, false)) << "verify finds the table sound";
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  std::map<int32_t, int32_t> stored;
  int64_t bytes = 0;
  while (cursor->GetNextRecord(record.data()) == 0) {
    const int32_t id = NoteInt(*cursor, record.data(), kNoteIdField);
    const int32_t size = NoteInt(*cursor, record.data(), kNoteSizeField);
    EXPECT_TRUE(stored.emplace(id, size).second) << "row " << id << " stored once";
    // The expected bytes are rebuilt from the row's own Id and Size; a wrong Size is caught by the
    // comparison with the clients' tallies below.
    EXPECT_EQ(NoteBytes(*cursor, record), LoadNote(id, size)) << "note of row " << id;
    bytes += size;
  }
  EXPECT_EQ(stored, acknowledged) << "every acknowledged note and nothing else";
  cursor->CloseCursor();
  cursor->Destroy();
  session->CloseDatabase(db);
  local.FreeSession(session);
  local.Stop();
  if (seconds > 0) {
    std::printf("[ notes load ] %d clients, %d s: %zu notes, %lld bytes, %lld/%lld appends timed out\n",
                clients, seconds, stored.size(), static_cast<long long>(bytes),
                static_cast<long long>(timeouts), static_cast<long long>(appends));
  }
}

}  // namespace
}  // namespace vaskor::test
