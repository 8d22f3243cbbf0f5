// The server under load and abuse over loopback: many clients changing shared rows under record locks
// through cursors and prepared statements, a client process killed mid-change, a server process that
// dies at any write while clients append, stops with clients in mid-request, and clients that stall.
// The invariant: every acknowledged change is stored exactly once and nothing else is. Runs
// are small by default; VASKOR_RELIABILITY_SECONDS (1..3600) makes the load run that long with 100
// clients and repeats the kill and stop runs more often. Every wait is bounded.
//
// A change whose reply never reached its client (the client gave up waiting, was killed, or the server
// died) may or may not be stored: the server cannot make a change and its client's receipt of the answer
// one step. Such a change is in doubt; the checks accept it once or not at all, never twice, never
// anything else.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/host_process.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kCounterRows = 50;
constexpr uint16_t kIdField = 1;
constexpr uint16_t kValueField = 2;
constexpr uint16_t kDataField = 3;

// 0 when unset: the short run of the suite.
int32_t LongRunSeconds() {
  const char* text = std::getenv("VASKOR_RELIABILITY_SECONDS");
  return text == nullptr ? 0 : std::clamp(std::atoi(text), 0, 3600);
}

// "counters" (ids 1..50, value 0) and "items" (empty), each: Id integer primary key, Value integer.
void CreateTables(const std::string& folder) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  std::vector<TFieldDescriptor> fields = {Field(kIdField, "Id", fdInteger),
                                          Field(kValueField, "Value", fdInteger)};
  Place(fields);
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = kIdField;
  indexes[0].FieldCount = 1;
  indexes[0].Unique = 1;
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  for (const char* name : {"counters", "items"}) {
    TDataCursor* cursor = TDataCursor::Create(*db);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", name, 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                        true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; std::string(name) == "counters" && id <= kCounterRows; ++id) {
      cursor->InitRecord(record.data());
      const int32_t zero = 0;
      cursor->PutField(kIdField, record.data(), false, false, &id);
      cursor->PutField(kValueField, record.data(), false, false, &zero);
      cursor->AppendRecord(record.data(), false, true);
    }
    cursor->CloseCursor();
    cursor->Destroy();
  }
  // "blobs" (empty): the same with a binary BLOB Data.
  fields.push_back(Field(kDataField, "Data", fdBlob));
  Place(fields);
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName("blobs");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "blobs", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                      true);
  cursor->Destroy();
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
}

// The BLOB a client writes for row `id`: its size (1 KB to 256 KB) and bytes follow from the id.
std::vector<uint8_t> BlobOf(int32_t id) {
  const size_t size = 1024 + static_cast<size_t>(static_cast<uint32_t>(id) * 2654435761u % (255 * 1024));
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>((static_cast<size_t>(id) * 31 + i * 7) % 251);
  return bytes;
}

// The whole BLOB of the record's Data field, read in pieces as a stream would.
std::vector<uint8_t> ReadBlob(TDataCursor& cursor, uint8_t* record) {
  const int32_t size = cursor.OpenBlob(kDataField, record, false, false, false, kBlobOpenReadOnly);
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(size, 0)));
  for (int32_t at = 0; at < size;) {
    const int32_t read =
        cursor.GetBlob(kDataField, record, false, std::min(size - at, 100000), at, bytes.data() + at);
    if (read <= 0) {
      bytes.resize(static_cast<size_t>(at));
      break;
    }
    at += read;
  }
  cursor.FreeBlob(kDataField, record, false, false);
  return bytes;
}

int32_t IntField(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool isNull = false;
  int32_t value = 0;
  cursor.GetField(field, record, isNull, &value);
  return isNull ? -1 : value;
}

void SetRow(TDataCursor& cursor, uint8_t* record, int32_t id, int32_t value) {
  cursor.InitRecord(record);
  cursor.PutField(kIdField, record, false, false, &id);
  cursor.PutField(kValueField, record, false, false, &value);
}

// Every row of a table by id, read by a local engine once the server has stopped; whether verify found
// the table sound.
struct TTableImage {
  std::map<int32_t, std::vector<int32_t>> Values;  // id -> the values of every row with that id
  bool Sound = false;
  std::vector<int32_t> WrongBlobs;  // ids whose BLOB is not the one written for them
  // Ids the walk of the primary index met after an id at least as large.
  std::vector<int32_t> OutOfOrder;
};

TTableImage ReadLocally(const std::string& folder, const char* table) {
  TTableImage image;
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Check", folder, false, false, false));
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName(table);
  cursor->SetExclusive(true);
  image.Sound = cursor->RepairTable(true, false, false, false, false);
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  const bool withData = cursor->GetFieldCount() >= kDataField;
  std::optional<int32_t> previous;
  while (cursor->GetNextRecord(record.data()) == 0) {
    const int32_t id = IntField(*cursor, record.data(), kIdField);
    if (previous && id <= *previous) image.OutOfOrder.push_back(id);
    previous = id;
    image.Values[id].push_back(IntField(*cursor, record.data(), kValueField));
    if (withData && ReadBlob(*cursor, record.data()) != BlobOf(id)) image.WrongBlobs.push_back(id);
  }
  cursor->CloseCursor();
  cursor->Destroy();
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
  return image;
}

// How long a client waits for a reply. The servers here wait patiently for table locks
// (UsePatientTableLocks: up to 2000 rounds of 3 ms for each lock, and under load a round takes longer), so a
// client that gave up sooner would end, its change in doubt, while the server was still at work on it.
constexpr uint16_t kReplyTimeoutSeconds = 60;

// Logs `session` in as "mara" at `port`, without reconnects, and opens "Shop".
TDataDirectory& OpenShop(TDataSession& session, int32_t port, uint8_t lockRetries, int16_t lockWait) {
  session.SetRemote(true);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteUser("mara");
  session.SetRemotePassword("ink");
  session.SetRemoteTimeout(kReplyTimeoutSeconds);
  session.SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
  session.SetLockRetryCount(lockRetries);
  session.SetLockWaitTime(lockWait);
  session.Connect();
  session.Login();
  session.SendSessionParams();
  return dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
}

TDataCursor* OpenTable(TDataDirectory& db, const char* table) {
  TDataCursor* cursor = TDataCursor::Create(db);
  cursor->SetTableName(table);
  cursor->OpenCursor();
  return cursor;
}

// After a stop or a kill the connection is gone; closing still frees the client's side.
void CloseClient(TDataSession& session, std::initializer_list<TDataCursor*> cursors) {
  for (TDataCursor* cursor : cursors) {
    ErrorCodeOf([&] { cursor->CloseCursor(); });
    cursor->Destroy();
  }
  ErrorCodeOf([&] { session.Logout(); });
}

// A logged-in remote session with "Shop" and a cursor on each of its tables. Lock waits are long enough
// that contention on the counters resolves instead of timing out.
class TShopClient {
 public:
  TShopClient(TDataEngine& engine, int32_t port, uint8_t lockRetries = 200) : session_(engine) {
    session_.SetTimeoutHook([this](bool& stayConnected) {
      stayConnected = false;
      timedOut_ = true;
    });
    TDataDirectory& db = OpenShop(session_, port, lockRetries, 5);
    counters_ = OpenTable(db, "counters");
    items_ = OpenTable(db, "items");
    blobs_ = OpenTable(db, "blobs");
    record_.resize(items_->RecordSize());
    insert_ = Prepared(db, "INSERT INTO items (Id, Value) VALUES (?, ?)");
    count_ = Prepared(db, "SELECT COUNT(*) AS N FROM items WHERE Id BETWEEN ? AND ?");
    for (TFieldDescriptor& parameter : parameters_) {
      parameter.DataType = fdInteger;
      parameter.PhysicalSize = 4;
    }
    parameters_[1].RecordOffset = 5;
    values_[0] = values_[5] = 1;
  }
  ~TShopClient() {
    insert_->Destroy();
    count_->Destroy();
    CloseClient(session_, {counters_, items_, blobs_});
  }
  TShopClient(const TShopClient&) = delete;
  TShopClient& operator=(const TShopClient&) = delete;

  TDataCursor& Items() { return *items_; }
  TDataCursor& Counters() { return *counters_; }
  uint8_t* Record() { return record_.data(); }
  // A reply did not come within kReplyTimeoutSeconds: the client gave up and closed its connection.
  bool TimedOut() const { return timedOut_; }

  bool Find(TDataCursor& cursor, int32_t id) {
    SetRow(cursor, record_.data(), id, 0);
    return cursor.Find(false, record_.data(), 1, 0, false, record_.data());
  }
  void Append(int32_t id, int32_t value) {
    SetRow(*items_, record_.data(), id, value);
    items_->AppendRecord(record_.data(), false, true);
  }
  // The same append as a prepared INSERT with parameters.
  void SqlAppend(int32_t id, int32_t value) {
    Execute(*insert_, id, value);
    if (insert_->RowsAffected != 1) {
      throw std::runtime_error("INSERT affected " + std::to_string(insert_->RowsAffected));
    }
  }
  // The rows of items whose ids lie in [first, last], counted by a prepared SELECT.
  int32_t SqlCount(int32_t first, int32_t last) {
    TDataCursor* result = Execute(*count_, first, last);
    if (result == nullptr) throw std::runtime_error("no count result");
    std::vector<uint8_t> row(result->RecordSize());
    result->SetToBegin();
    if (result->GetNextRecord(row.data()) != 0) throw std::runtime_error("no count row");
    std::array<uint8_t, 16> value{};
    bool isNull = false;
    result->GetField(1, row.data(), isNull, value.data());
    int64_t count = 0;
    if (result->GetFieldDef(1)->DataType == fdLargeInt) {
      std::memcpy(&count, value.data(), sizeof count);
    } else {
      count = GetInt32LE(value.data());
    }
    return static_cast<int32_t>(count);
  }
  // One increment of a counter under its record lock: false when the lock timed out. A row another
  // client changed between the read and the lock (8708) is read again, as any careful client does.
  bool Increment(int32_t id) {
    uint16_t code = VASKOR_KEYORRECDELETED;
    for (int32_t attempt = 0; attempt < 1000 && code == VASKOR_KEYORRECDELETED; ++attempt) {
      if (!Find(*counters_, id)) throw std::runtime_error("counter " + std::to_string(id) + " not found");
      code = ErrorCodeOf([&] { counters_->GetCurRecord(record_.data(), true); });
    }
    if (code == VASKOR_RECLOCKFAILED) return false;
    if (code != 0) throw std::runtime_error("lock code " + std::to_string(code));
    const int32_t value = IntField(*counters_, record_.data(), kValueField) + 1;
    counters_->PutField(kValueField, record_.data(), false, false, &value);
    counters_->ModifyRecord(record_.data(), true, false);
    return true;
  }
  // A row of "blobs" with its BLOB, written in pieces of up to 64 KB before the append.
  void AppendBlob(int32_t id) {
    const std::vector<uint8_t> bytes = BlobOf(id);
    std::vector<uint8_t> record(blobs_->RecordSize());
    SetRow(*blobs_, record.data(), id, id % 97);
    blobs_->OpenBlob(kDataField, record.data(), false, false, false, kBlobOpenReadWrite);
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      const size_t count = std::min<size_t>(65536, bytes.size() - at);
      blobs_->PutBlob(kDataField, record.data(), false, static_cast<int32_t>(count), bytes.data() + at,
                      static_cast<int32_t>(at));
    }
    blobs_->AppendRecord(record.data(), false, true);
    // The server keeps the BLOB open for this cursor until it is freed, as a local cursor does.
    blobs_->FreeBlob(kDataField, record.data(), false, false);
  }
  // Whether the row `id` of "blobs" is there with the BLOB written for it.
  bool BlobIsWhole(int32_t id) {
    std::vector<uint8_t> record(blobs_->RecordSize());
    SetRow(*blobs_, record.data(), id, 0);
    if (!blobs_->Find(false, record.data(), 1, 0, false, record.data())) return false;
    if (blobs_->GetCurRecord(record.data(), false) != 0) return false;
    return ReadBlob(*blobs_, record.data()) == BlobOf(id);
  }
  // Deletes the row `id` of "blobs" (the delete takes the record's lock itself); false when it is not
  // there.
  bool DeleteBlob(int32_t id) {
    std::vector<uint8_t> record(blobs_->RecordSize());
    SetRow(*blobs_, record.data(), id, 0);
    if (!blobs_->Find(false, record.data(), 1, 0, false, record.data())) return false;
    if (blobs_->GetCurRecord(record.data(), false) != 0) return false;
    blobs_->DeleteRecord(record.data(), false);
    return true;
  }
  // The rows of items in [first, last] whose value is below `below`, read through an expression filter
  // on the range.
  int32_t CountFilteredRange(int32_t first, int32_t last, int32_t below) {
    std::vector<uint8_t> low(items_->RecordSize());
    std::vector<uint8_t> high(items_->RecordSize());
    SetRow(*items_, low.data(), first, 0);
    SetRow(*items_, high.data(), last, 0);
    items_->SetRange(false, low.data(), 1, high.data(), 1);
    TFilter* filter = items_->AddFilter(nullptr, "Value < " + std::to_string(below), nullptr, false, nullptr,
                                        false, false, false, false);
    items_->ActivateFilter(filter);
    items_->SetReadAheadCount(8);
    items_->SetToBegin();
    int32_t count = 0;
    while (items_->GetNextRecord(record_.data()) == 0) ++count;
    items_->SetReadAheadCount(0);
    items_->DropFilter(filter);
    items_->ResetRange();
    return count;
  }
  // The rows of items whose ids lie in [first, last], read forward with read-ahead.
  int32_t CountRange(int32_t first, int32_t last) {
    std::vector<uint8_t> low(items_->RecordSize());
    std::vector<uint8_t> high(items_->RecordSize());
    SetRow(*items_, low.data(), first, 0);
    SetRow(*items_, high.data(), last, 0);
    items_->SetReadAheadCount(16);
    items_->SetRange(false, low.data(), 1, high.data(), 1);
    items_->SetToBegin();
    int32_t count = 0;
    while (items_->GetNextRecord(record_.data()) == 0) ++count;
    items_->ResetRange();
    items_->SetReadAheadCount(0);
    return count;
  }

 private:
  static TQueryStatement* Prepared(TDataDirectory& db, const char* text) {
    TQueryStatement* statement = TQueryStatement::Create(db);
    statement->RequestLive = false;
    statement->SetMaxRowCount(-1);
    statement->Prepare(text);
    return statement;
  }
  TDataCursor* Execute(TQueryStatement& statement, int32_t first, int32_t second) {
    PutInt32LE(values_.data() + 1, first);
    PutInt32LE(values_.data() + 6, second);
    const std::array<const TFieldDescriptor*, 2> parameters = {&parameters_[0], &parameters_[1]};
    return statement.Execute(parameters, values_.data(), false);
  }

  TDataSession session_;
  TDataCursor* counters_ = nullptr;
  TDataCursor* items_ = nullptr;
  TDataCursor* blobs_ = nullptr;
  std::vector<uint8_t> record_;
  TQueryStatement* insert_ = nullptr;
  TQueryStatement* count_ = nullptr;
  std::array<TFieldDescriptor, 2> parameters_{};
  std::array<uint8_t, 10> values_{};
  bool timedOut_ = false;
};

// The process's resident size (VmRSS, KB) sampled once a second from /proc until stopped.
class TResidentSampler {
 public:
  TResidentSampler() : thread_([this] { Run(); }) {}
  ~TResidentSampler() { Stop(); }
  TResidentSampler(const TResidentSampler&) = delete;
  TResidentSampler& operator=(const TResidentSampler&) = delete;

  std::vector<int64_t> Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopped_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return samples_;
  }

 private:
  static int64_t Resident() {
    FILE* file = std::fopen("/proc/self/status", "r");
    if (file == nullptr) return 0;
    std::array<char, 256> line{};
    long long kb = 0;
    while (std::fgets(line.data(), static_cast<int>(line.size()), file) != nullptr) {
      if (std::sscanf(line.data(), "VmRSS: %lld", &kb) == 1) break;
    }
    std::fclose(file);
    return kb;
  }
  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    // Bounded: at most an hour of samples.
    for (int32_t n = 0; n < 3600 && !stopped_; ++n) {
      samples_.push_back(Resident());
      changed_.wait_for(guard, std::chrono::seconds(1), [this] { return stopped_; });
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool stopped_ = false;
  std::vector<int64_t> samples_;
  std::thread thread_;
};

// A change a client sent; in doubt when its reply never came.
struct TChange {
  enum TKind : uint8_t { None, Append, Increment, BlobAppend, BlobDelete };
  TKind Kind = None;
  int32_t Id = 0;
};

// What one client of the load run had acknowledged.
struct TClientTally {
  std::vector<int32_t> Appended;
  std::vector<int32_t> Blobs;  // ids of the acknowledged rows of "blobs" not deleted since, oldest first
  int32_t BlobSequence = 0;
  int64_t BlobBytes = 0;
  int64_t BlobDeletes = 0;
  std::map<int32_t, int64_t> Increments;
  int64_t LockAttempts = 0;
  int64_t LockTimeouts = 0;
  // The client gave up waiting for a reply and ended there; the change it had sent, if any, is in doubt.
  bool TimedOut = false;
  TChange InDoubt;
  std::string Failure;
};

// Ids of a client's appends: a block of its own.
int32_t AppendId(int32_t client, int32_t sequence) {
  return (client + 1) * 1'000'000 + sequence;
}

void RunLoadClient(TDataEngine& engine, int32_t port, int32_t client, int32_t operations,
                   Clock::time_point until, TClientTally& tally) {
  std::unique_ptr<TShopClient> connected;
  // The change being sent: a client that ends before its acknowledgement leaves it in doubt.
  TChange sending;
  try {
    connected = std::make_unique<TShopClient>(engine, port);
    TShopClient& shop = *connected;
    std::mt19937 random(static_cast<uint32_t>(client * 104729 + 7));
    // A count of operations, or with none given, until the deadline.
    for (int32_t op = 0; operations > 0 ? op < operations : Clock::now() < until; ++op) {
      switch (random() % 7) {
        case 0: {  // point find of a row this client appended, or of a counter
          if (!tally.Appended.empty()) {
            const int32_t id = tally.Appended[random() % tally.Appended.size()];
            if (!shop.Find(shop.Items(), id)) throw std::runtime_error("acknowledged append not found");
          } else if (!shop.Find(shop.Counters(), 1 + static_cast<int32_t>(random() % kCounterRows))) {
            throw std::runtime_error("counter not found");
          }
          break;
        }
        case 1: {
          const int32_t id = AppendId(client, static_cast<int32_t>(tally.Appended.size()));
          sending = {TChange::Append, id};
          if (random() % 2 == 0) {
            shop.Append(id, id % 97);
          } else {
            shop.SqlAppend(id, id % 97);
          }
          tally.Appended.push_back(id);
          break;
        }
        case 2: {
          const int32_t id = 1 + static_cast<int32_t>(random() % kCounterRows);
          ++tally.LockAttempts;
          sending = {TChange::Increment, id};
          if (shop.Increment(id)) {
            ++tally.Increments[id];
          } else {
            ++tally.LockTimeouts;
          }
          break;
        }
        case 3: {
          // A few BLOB rows per client at a time: the oldest goes once there are four, so a long run
          // reuses the space of deleted BLOBs instead of filling the table.
          if (tally.Blobs.size() >= 4) {
            sending = {TChange::BlobDelete, tally.Blobs.front()};
            if (!shop.DeleteBlob(tally.Blobs.front()))
              throw std::runtime_error("acknowledged BLOB row not deleted");
            tally.Blobs.erase(tally.Blobs.begin());
            ++tally.BlobDeletes;
          }
          const int32_t id = AppendId(client, tally.BlobSequence++);
          sending = {TChange::BlobAppend, id};
          shop.AppendBlob(id);
          tally.Blobs.push_back(id);
          tally.BlobBytes += static_cast<int64_t>(BlobOf(id).size());
          break;
        }
        case 4: {
          if (!tally.Blobs.empty() && !shop.BlobIsWhole(tally.Blobs[random() % tally.Blobs.size()])) {
            throw std::runtime_error("acknowledged BLOB not read back whole");
          }
          break;
        }
        case 5: {
          const int32_t below = 1 + static_cast<int32_t>(random() % 97);
          const int32_t count =
              shop.CountFilteredRange(AppendId(client, 0), AppendId(client, 999'999), below);
          const auto wanted = std::count_if(tally.Appended.begin(), tally.Appended.end(),
                                            [&](int32_t id) { return id % 97 < below; });
          if (count != wanted) {
            throw std::runtime_error("filtered range read " + std::to_string(count) + " rows of " +
                                     std::to_string(wanted));
          }
          break;
        }
        default: {
          const int32_t first = AppendId(client, 0);
          const int32_t last = AppendId(client, 999'999);
          const int32_t count = random() % 2 == 0 ? shop.CountRange(first, last) : shop.SqlCount(first, last);
          if (count != static_cast<int32_t>(tally.Appended.size())) {
            throw std::runtime_error("range read " + std::to_string(count) + " rows of " +
                                     std::to_string(tally.Appended.size()));
          }
        }
      }
      sending = {};
    }
  } catch (const std::exception& error) {
    // Only a client that waited the whole time-out may end: a connection the server closed or broke is a
    // fault.
    if (connected != nullptr && connected->TimedOut()) {
      tally.TimedOut = true;
      tally.InDoubt = sending;
    } else {
      tally.Failure = error.what();
    }
  }
  connected.reset();
}

TEST(ServerReliability, ConcurrentClientsKeepEveryAcknowledgedChangeAndNothingElse) {
  const int32_t seconds = LongRunSeconds();
  const int32_t clients = seconds > 0 ? 100 : 8;
  const int32_t operations = seconds > 0 ? 0 : 40;
  TServerHost host({}, [](TConfigSettings& settings) { settings.ConnectionLimit = 200; });
  UsePatientTableLocks(host.Engine());
  CreateTables(host.ShopPath());
  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});

  std::vector<TClientTally> tallies(static_cast<size_t>(clients));
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  TResidentSampler sampler;
  {
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < clients; ++i) {
      threads.emplace_back(RunLoadClient, std::ref(engine), host.Port(), i, operations, until,
                           std::ref(tallies[static_cast<size_t>(i)]));
    }
    for (std::thread& thread : threads) thread.join();
  }
  // The server still serves once the load is over, whether or not clients gave up on it: the append of a
  // fresh client is acknowledged.
  const int32_t lastId = AppendId(clients, 0);
  EXPECT_EQ(ErrorCodeOf([&] { TShopClient(engine, host.Port()).Append(lastId, lastId % 97); }), 0);
  const std::vector<int64_t> resident = sampler.Stop();
  engine.Stop();
  host.Stop();

  std::map<int32_t, int64_t> increments;
  std::set<int32_t> appended = {lastId};
  std::set<int32_t> blobs;
  int64_t blobBytes = 0;
  int64_t blobDeletes = 0;
  int64_t attempts = 0;
  int64_t timeouts = 0;
  // The changes in doubt, by kind: each may be stored once or not at all.
  std::set<int32_t> doubtfulAppends;
  std::map<int32_t, int64_t> doubtfulIncrements;
  std::set<int32_t> doubtfulBlobAppends;
  std::set<int32_t> doubtfulBlobDeletes;
  int32_t timedOut = 0;
  for (const TClientTally& tally : tallies) {
    EXPECT_EQ(tally.Failure, "");
    timedOut += tally.TimedOut ? 1 : 0;
    switch (tally.InDoubt.Kind) {
      case TChange::Append:
        doubtfulAppends.insert(tally.InDoubt.Id);
        break;
      case TChange::Increment:
        ++doubtfulIncrements[tally.InDoubt.Id];
        break;
      case TChange::BlobAppend:
        doubtfulBlobAppends.insert(tally.InDoubt.Id);
        break;
      case TChange::BlobDelete:
        doubtfulBlobDeletes.insert(tally.InDoubt.Id);
        break;
      case TChange::None:
        break;
    }
    for (const auto& [id, count] : tally.Increments) increments[id] += count;
    appended.insert(tally.Appended.begin(), tally.Appended.end());
    blobs.insert(tally.Blobs.begin(), tally.Blobs.end());
    blobBytes += tally.BlobBytes;
    blobDeletes += tally.BlobDeletes;
    attempts += tally.LockAttempts;
    timeouts += tally.LockTimeouts;
  }
  EXPECT_LE(timeouts * 1000, attempts) << timeouts << " lock time-outs in " << attempts;
  EXPECT_FALSE(appended.empty());
  EXPECT_GT(attempts, 0);
  if (timedOut > 0) {
    std::printf("[ reliability ] %d of %d clients gave up waiting %u s for a reply; %zu changes in doubt\n",
                timedOut, clients, kReplyTimeoutSeconds,
                doubtfulAppends.size() + doubtfulBlobAppends.size() + doubtfulBlobDeletes.size() +
                    doubtfulIncrements.size());
  }

  const TTableImage counters = ReadLocally(host.ShopPath(), "counters");
  EXPECT_TRUE(counters.Sound);
  ASSERT_EQ(counters.Values.size(), static_cast<size_t>(kCounterRows));
  for (const auto& [id, values] : counters.Values) {
    ASSERT_EQ(values.size(), 1u) << "counter " << id;
    EXPECT_GE(values[0], increments[id]) << "counter " << id;
    EXPECT_LE(values[0], increments[id] + doubtfulIncrements[id]) << "counter " << id;
  }
  const TTableImage items = ReadLocally(host.ShopPath(), "items");
  EXPECT_TRUE(items.Sound);
  EXPECT_EQ(items.OutOfOrder, std::vector<int32_t>{}) << "the primary index walks the ids in ascending order";
  std::set<int32_t> stored;
  for (const auto& [id, values] : items.Values) {
    EXPECT_EQ(values, std::vector<int32_t>{id % 97}) << "item " << id << " stored once, whole";
    if (!doubtfulAppends.contains(id)) stored.insert(id);
  }
  EXPECT_EQ(stored, appended) << "every acknowledged append and nothing else";
  const TTableImage blobImage = ReadLocally(host.ShopPath(), "blobs");
  EXPECT_TRUE(blobImage.Sound);
  EXPECT_EQ(blobImage.WrongBlobs, std::vector<int32_t>{}) << "every stored BLOB whole";
  std::set<int32_t> storedBlobs;
  for (const auto& [id, values] : blobImage.Values) {
    EXPECT_EQ(values, std::vector<int32_t>{id % 97}) << "blob row " << id << " stored once, whole";
    if (!doubtfulBlobAppends.contains(id) && !doubtfulBlobDeletes.contains(id)) storedBlobs.insert(id);
  }
  for (const int32_t id : doubtfulBlobDeletes) blobs.erase(id);
  EXPECT_EQ(storedBlobs, blobs) << "every acknowledged BLOB row and nothing else";
  if (seconds > 0) {
    std::printf(
        "[ reliability ] %d clients, %d s: %zu appends, %lld increments, %lld/%lld lock time-outs, %lld "
        "BLOB writes of %lld bytes, %lld deleted\n",
        clients, seconds, appended.size(), static_cast<long long>(attempts - timeouts),
        static_cast<long long>(timeouts), static_cast<long long>(attempts),
        static_cast<long long>(blobs.size()) + static_cast<long long>(blobDeletes),
        static_cast<long long>(blobBytes), static_cast<long long>(blobDeletes));
    // Resident memory of the process (server and clients) once a second: once the caches have filled
    // (the first third), the last minute of a run of three minutes or more, or the last third of a
    // shorter one, peaks no higher than the samples before it did.
    ASSERT_GE(resident.size(), 3u);
    constexpr std::ptrdiff_t kMinute = 60;
    const auto third = static_cast<std::ptrdiff_t>(resident.size() / 3);
    const std::ptrdiff_t tail = third >= kMinute ? kMinute : third;
    const char* window = third >= kMinute ? "minute" : "third";
    const int64_t before = *std::max_element(resident.begin() + third, resident.end() - tail);
    const int64_t last = *std::max_element(resident.end() - tail, resident.end());
    std::printf(
        "[ reliability ] resident KB over %zu samples: first %lld, peak from the first third to the last %s "
        "%lld, of the last %s %lld, at the end %lld\n",
        resident.size(), static_cast<long long>(resident.front()), window, static_cast<long long>(before),
        window, static_cast<long long>(last), static_cast<long long>(resident.back()));
    EXPECT_LE(last, before + before / 10 + 16 * 1024) << "resident memory grows over the last " << window;
  }
}

// A remote session of the host's "Shop" with a cursor on "orders" (Name string 20, Amount integer).
class TOrdersClient {
 public:
  TOrdersClient(TDataEngine& engine, int32_t port) : session_(engine) {
    cursor_ = OpenTable(OpenShop(session_, port, 1, 1), "orders");
    record_.resize(cursor_->RecordSize());
  }
  ~TOrdersClient() { CloseClient(session_, {cursor_}); }
  TOrdersClient(const TOrdersClient&) = delete;
  TOrdersClient& operator=(const TOrdersClient&) = delete;

  void Append(const std::string& name, int32_t amount) {
    cursor_->InitRecord(record_.data());
    cursor_->PutField(1, record_.data(), false, false, name.c_str());
    cursor_->PutField(2, record_.data(), false, false, &amount);
    cursor_->AppendRecord(record_.data(), false, true);
  }
  // Locks the first row; the engine code of the lock.
  uint16_t LockFirst() {
    cursor_->SetToBegin();
    if (cursor_->GetNextRecord(record_.data()) != 0) return 1;
    return ErrorCodeOf([&] { cursor_->GetCurRecord(record_.data(), true); });
  }
  // Adds one to the first row's amount under its lock; the engine code.
  uint16_t BumpFirst() {
    const uint16_t code = LockFirst();
    if (code != 0) return code;
    bool isNull = false;
    int32_t amount = 0;
    cursor_->GetField(2, record_.data(), isNull, &amount);
    ++amount;
    cursor_->PutField(2, record_.data(), false, false, &amount);
    return ErrorCodeOf([&] { cursor_->ModifyRecord(record_.data(), true, false); });
  }
  void Release() { cursor_->CancelRecord(); }
  // name -> the amounts of every row of that name.
  std::map<std::string, std::vector<int32_t>> Rows() {
    std::map<std::string, std::vector<int32_t>> rows;
    cursor_->Refresh();
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record_.data()) == 0) {
      bool isNull = false;
      std::array<char, 32> name{};
      int32_t amount = 0;
      cursor_->GetField(1, record_.data(), isNull, name.data());
      cursor_->GetField(2, record_.data(), isNull, &amount);
      rows[name.data()].push_back(amount);
    }
    return rows;
  }

 private:
  TDataSession session_;
  TDataCursor* cursor_ = nullptr;
  std::vector<uint8_t> record_;
};

TEST(ServerReliability, AClientKilledMidChangeLeavesWholeRowsAndItsLocksAreSwept) {
  const int32_t rounds = LongRunSeconds() > 0 ? 20 : 3;
  // Dead sessions are not kept, and the sweep runs every second.
  test::THostProcess host("120 0 1");
  ASSERT_GT(host.Port(), 0);
  const int32_t port = host.Port();
  // The row every child bumps, there before any child starts.
  {
    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    TOrdersClient(engine, port).Append("first", 0);
    engine.Stop();
  }
  std::mt19937 random(20261213);
  // Acknowledged bumps of the first row, over every round.
  int32_t bumps = 0;

  for (int32_t round = 0; round < rounds; ++round) {
    const std::string prefix = "k" + std::to_string(round) + "-";
    // The child appends rows "k<round>-<n>" with amount n and bumps the first row under its lock,
    // reporting each acknowledged change; it is killed after a random number of them.
    TChildProcess child([&](TChildProcess& self) {
      TDataEngine engine;
      engine.Start("client.lck", TServerSettings{});
      TOrdersClient orders(engine, port);
      for (int32_t n = 0;; ++n) {
        orders.Append(prefix + std::to_string(n), n);
        self.Tell('a');
        if (n % 3 == 2) {
          if (orders.BumpFirst() == 0) self.Tell('m');
          // Hold the lock from here on, so the kill leaves it held.
          if (n % 6 == 5) orders.LockFirst();
        }
      }
      return 0;
    });
    ASSERT_TRUE(child.Started());

    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    {
      TOrdersClient orders(engine, port);
      const int32_t wanted = 1 + static_cast<int32_t>(random() % 12);
      int32_t acknowledged = 0;
      for (int32_t told = 0; told < wanted;) {
        const char step = child.Receive();
        ASSERT_NE(step, '\0') << "the child stopped reporting";
        if (step == 'a') ++acknowledged;
        if (step == 'm') ++bumps;
        ++told;
      }
      kill(child.Pid(), SIGKILL);
      child.Finish();
      // What the child acknowledged before it died, read to the closed pipe.
      for (char step = child.Receive(); step != '\0'; step = child.Receive()) {
        acknowledged += step == 'a';
        bumps += step == 'm';
      }

      // The other client goes on.
      orders.Append("after" + std::to_string(round), round);
      // Every row of the killed client is whole; each acknowledged one is there once, and at most the
      // one in flight more.
      const auto rows = orders.Rows();
      int32_t found = 0;
      for (const auto& [name, amounts] : rows) {
        if (name.rfind(prefix, 0) != 0) continue;
        ++found;
        EXPECT_EQ(amounts, std::vector<int32_t>{std::stoi(name.substr(prefix.size()))}) << name;
      }
      for (int32_t n = 0; n < acknowledged; ++n) EXPECT_EQ(rows.count(prefix + std::to_string(n)), 1u) << n;
      EXPECT_GE(found, acknowledged);
      EXPECT_LE(found, acknowledged + 1);
      EXPECT_EQ(rows.count("after" + std::to_string(round)), 1u);
      // The bumped row holds every acknowledged bump, and at most one killed in flight per round.
      ASSERT_EQ(rows.count("first"), 1u);
      ASSERT_EQ(rows.at("first").size(), 1u);
      EXPECT_GE(rows.at("first")[0], bumps);
      EXPECT_LE(rows.at("first")[0], bumps + round + 1);

      // The sweep releases whatever lock the dead session held; bounded at ten sweeps.
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
      uint16_t code = 1;
      while (code != 0 && Clock::now() < deadline) code = orders.LockFirst();
      EXPECT_EQ(code, 0) << "the dead session's lock is released";
      if (code == 0) orders.Release();
    }
    engine.Stop();
  }
}

// In a child: a server of "Shop" (`folder`/shop, with "counters" and an empty "items") for user "mara",
// which tells its port digit by digit and, once the test says 'g', ends itself at its write `death`.
int ServeUntilWriteDeath(TChildProcess& self, const std::string& folder, int64_t death) {
  const std::string shop = folder + "/shop";
  if (!CreateDirectoryPath(shop)) return 3;
  CreateTables(shop);
  // The process dies holding its sessions' reserved table names: they die with the test's folder.
  setenv("TMPDIR", folder.c_str(), 1);
  TDataEngine engine;
  TServerSettings settings;
  settings.ServerMainAddress = "127.0.0.1";
  settings.ServerMainPort = 0;
  settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerAdminPort = 0;
  settings.ServerConfigFileName = folder + "/korsvc";
  engine.SetServerEngine(true);
  UsePatientTableLocks(engine);
  RegisterDataServer();
  engine.Start("vaskor.lck", settings);
  auto* server = dynamic_cast<TDataServer*>(engine.Server());
  TConfiguration& config = server->Configuration();
  config.AddUser("mara", "ink", 100, false, "");
  bool failed = false;
  config.AddDatabase("Shop", "", shop, failed);
  config.AddDatabaseUser("Shop", "mara", kAllDatabaseRights);
  engine.StartMainListener();
  for (const char digit : std::to_string(server->MainPort()) + ".") self.Tell(digit);
  if (!self.Await('g')) return 4;
  SetWriteDeath(death, false);
  self.Receive();  // the clients' appends end the process before this wait does
  return 5;
}

// What a local engine finds in a table after a server died: whether verify found it sound, whether it
// is sound after a repair, and every row by id. The dead server's files may stay held a moment after
// its end is seen; the open waits for that, bounded.
struct TAfterDeath {
  bool Sound = false;
  bool SoundAfterRepair = false;
  std::map<int32_t, std::vector<int32_t>> Values;
};

TAfterDeath CheckAfterDeath(const std::string& folder, const char* table) {
  TAfterDeath found;
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Check", folder, false, false, false));
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName(table);
  cursor->SetExclusive(true);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  uint16_t code = VASKOR_OSEACCES;
  while (code == VASKOR_OSEACCES && Clock::now() < deadline) {
    code = ErrorCodeOf([&] { found.Sound = cursor->RepairTable(true, false, false, false, false); });
  }
  EXPECT_EQ(code, 0);
  found.SoundAfterRepair = found.Sound;
  if (code == 0 && !found.Sound) {
    cursor->RepairTable(false, false, false, false, false);
    found.SoundAfterRepair = cursor->RepairTable(true, false, false, false, false);
  }
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  while (cursor->GetNextRecord(record.data()) == 0) {
    found.Values[IntField(*cursor, record.data(), kIdField)].push_back(
        IntField(*cursor, record.data(), kValueField));
  }
  cursor->CloseCursor();
  cursor->Destroy();
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
  return found;
}

// The server process dies at its k-th write while eight clients append, for a range of k: every append
// a client saw acknowledged is stored once and whole, besides at most the one each client had in
// flight, and the table is sound or made sound by repair. A death inside an append's writes leaves that
// append incomplete (its record past the record count, or counted before its keys are written), which
// verify reports; the writes of appends already acknowledged are all done.
TEST(ServerReliability, AServerThatDiesAtAnyWriteKeepsEveryAcknowledgedAppend) {
  constexpr int32_t kClients = 8;
  std::vector<int64_t> deaths;
  for (int64_t k = 0; k < 12; ++k) deaths.push_back(k);
  // Later deaths fall among appends that split leaves and grow the tree.
  for (int64_t k = 40; k <= (LongRunSeconds() > 0 ? 20000 : 1500); k = k * 5 / 2 + 1) deaths.push_back(k);
  int32_t unsound = 0;
  for (const int64_t death : deaths) {
    TempDir dir;
    TChildProcess host([&](TChildProcess& self) { return ServeUntilWriteDeath(self, dir.Path(), death); });
    ASSERT_TRUE(host.Started());
    std::string digits;
    for (char c = host.Receive(); c != '.' && c != '\0'; c = host.Receive()) digits += c;
    const int32_t port = std::atoi(digits.c_str());
    ASSERT_GT(port, 0) << "death at write " << death;

    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    std::vector<std::vector<int32_t>> acknowledged(kClients);
    std::mutex lock;
    std::condition_variable changed;
    int32_t ready = 0;
    bool go = false;
    std::vector<std::thread> clients;
    for (int32_t c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::unique_ptr<TShopClient> shop;
        try {
          shop = std::make_unique<TShopClient>(engine, port);
        } catch (const std::exception&) {
        }
        {
          std::unique_lock<std::mutex> guard(lock);
          ++ready;
          changed.notify_all();
          changed.wait(guard, [&] { return go; });
        }
        if (shop == nullptr) return;
        // Bounded: the server dies long before.
        for (int32_t n = 0; n < 5000; ++n) {
          const int32_t id = AppendId(c, n);
          if (ErrorCodeOf([&] { shop->Append(id, id % 97); }) != 0) break;
          acknowledged[static_cast<size_t>(c)].push_back(id);
        }
      });
    }
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return ready == kClients; });
      host.Tell('g');
      go = true;
      changed.notify_all();
    }
    EXPECT_EQ(host.Finish(), kWriteDeathExitCode) << "death at write " << death;
    for (std::thread& client : clients) client.join();
    engine.Stop();

    const TAfterDeath items = CheckAfterDeath(dir / "shop", "items");
    EXPECT_TRUE(items.SoundAfterRepair) << "death at write " << death;
    unsound += items.Sound ? 0 : 1;
    for (int32_t c = 0; c < kClients; ++c) {
      const std::vector<int32_t>& mine = acknowledged[static_cast<size_t>(c)];
      for (const int32_t id : mine) {
        EXPECT_EQ(items.Values.count(id) == 1 ? items.Values.at(id) : std::vector<int32_t>{},
                  std::vector<int32_t>{id % 97})
            << "acknowledged " << id << ", death at write " << death;
      }
    }
    for (const auto& [id, values] : items.Values) {
      const int32_t c = id / 1'000'000 - 1;
      ASSERT_TRUE(c >= 0 && c < kClients) << id;
      const std::vector<int32_t>& mine = acknowledged[static_cast<size_t>(c)];
      // Unacknowledged: only the append that client had in flight.
      if (std::find(mine.begin(), mine.end(), id) == mine.end()) {
        EXPECT_EQ(id, AppendId(c, static_cast<int32_t>(mine.size()))) << "death at write " << death;
      }
      EXPECT_EQ(values, std::vector<int32_t>{id % 97}) << id;
    }
  }
  if (LongRunSeconds() > 0)
    std::printf("[ reliability ] %zu server deaths, %d found unsound and repaired\n", deaths.size(), unsound);
}

// Another process appends to "items" through an engine of its own while the server's clients append
// to it and read it: the processes meet only in the files, their byte-range locks and change counters.
// Every row of either side lands once and whole, each side finds the other's rows, and verify finds the
// table sound.
TEST(ServerReliability, AnotherProcessAppendingBesideTheServersClientsLosesNothing) {
  constexpr int32_t kClients = 8;
  constexpr int32_t kOtherBase = 900'000'000;
  const int32_t perClient = LongRunSeconds() > 0 ? 3000 : 120;
  const int32_t otherRows = kClients * perClient;
  // Forked before the server's threads exist; it learns the folder letter by letter.
  TChildProcess other([&](TChildProcess& self) {
    std::string folder;
    for (char c = self.Receive(); c != '\n'; c = self.Receive()) {
      if (c == '\0') return 2;
      folder += c;
    }
    TDataEngine engine;
    UsePatientTableLocks(engine);
    engine.Start("vaskor.lck", TServerSettings{});
    int result = 0;
    {
      TDataSession session(engine);
      session.SetLockRetryCount(200);
      session.SetLockWaitTime(5);
      auto& db = dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", folder, false, false, false));
      TDataCursor* items = OpenTable(db, "items");
      std::vector<uint8_t> record(items->RecordSize());
      if (!self.Tell('r') || !self.Await('g')) result = 3;
      for (int32_t n = 0; result == 0 && n < otherRows; ++n) {
        SetRow(*items, record.data(), kOtherBase + n, (kOtherBase + n) % 97);
        items->AppendRecord(record.data(), false, true);
      }
      for (int32_t n = 0; result == 0 && n < otherRows; ++n) {
        SetRow(*items, record.data(), kOtherBase + n, 0);
        if (!items->Find(false, record.data(), 1, 0, false, record.data())) result = 4;
      }
      // The server's clients are done once told: their rows are here too, once the cursor looks again.
      if (result == 0 && (!self.Tell('d') || !self.Await('c'))) result = 5;
      if (result == 0) items->Refresh();
      for (int32_t c = 0; result == 0 && c < kClients; ++c) {
        SetRow(*items, record.data(), AppendId(c, perClient - 1), 0);
        if (!items->Find(false, record.data(), 1, 0, false, record.data())) result = 6;
      }
      items->CloseCursor();
      items->Destroy();
      session.CloseDatabase(&db);
    }
    engine.Stop();
    return result;
  });
  ASSERT_TRUE(other.Started());

  TServerHost host({}, [](TConfigSettings& settings) { settings.ConnectionLimit = 50; });
  UsePatientTableLocks(host.Engine());
  CreateTables(host.ShopPath());
  for (const char c : host.ShopPath() + "\n") ASSERT_TRUE(other.Tell(c));
  ASSERT_TRUE(other.Await('r'));

  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});
  std::vector<std::string> failures(kClients);
  {
    std::vector<std::thread> clients;
    for (int32_t c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        try {
          TShopClient shop(engine, host.Port());
          for (int32_t n = 0; n < perClient; ++n) {
            const int32_t id = AppendId(c, n);
            if (n % 2 == 0) {
              shop.Append(id, id % 97);
            } else {
              shop.SqlAppend(id, id % 97);
            }
          }
          const int32_t mine = shop.CountRange(AppendId(c, 0), AppendId(c, 999'999));
          if (mine != perClient) failures[static_cast<size_t>(c)] = "read back " + std::to_string(mine);
        } catch (const std::exception& error) {
          failures[static_cast<size_t>(c)] = error.what();
        }
      });
    }
    ASSERT_TRUE(other.Tell('g'));
    for (std::thread& client : clients) client.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>(kClients));
  ASSERT_TRUE(other.Await('d')) << "the other process never finished its appends";
  {
    TShopClient shop(engine, host.Port());
    EXPECT_EQ(shop.SqlCount(kOtherBase, kOtherBase + otherRows - 1), otherRows)
        << "the server's sessions see every row of the other process";
  }
  ASSERT_TRUE(other.Tell('c'));
  EXPECT_EQ(other.Finish(), 0);
  engine.Stop();
  host.Stop();

  std::set<int32_t> expected;
  for (int32_t c = 0; c < kClients; ++c) {
    for (int32_t n = 0; n < perClient; ++n) expected.insert(AppendId(c, n));
  }
  for (int32_t n = 0; n < otherRows; ++n) expected.insert(kOtherBase + n);
  const TTableImage items = ReadLocally(host.ShopPath(), "items");
  EXPECT_TRUE(items.Sound);
  EXPECT_EQ(items.OutOfOrder, std::vector<int32_t>{});
  std::set<int32_t> stored;
  for (const auto& [id, values] : items.Values) {
    EXPECT_EQ(values, std::vector<int32_t>{id % 97}) << "item " << id << " stored once, whole";
    stored.insert(id);
  }
  EXPECT_EQ(stored, expected) << "every row of either process and nothing else";
}

TEST(ServerReliability, StopsWithClientsInMidRequestEndInTime) {
  const bool longRun = LongRunSeconds() > 0;
  const int32_t rounds = longRun ? 20 : 3;
  const int32_t clients = longRun ? 50 : 10;
  int64_t longest = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    TServerHost host;
    UsePatientTableLocks(host.Engine());
    CreateTables(host.ShopPath());
    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    std::atomic<int32_t> busy{0};
    std::atomic<int32_t> unexpected{0};
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        bool counted = false;
        try {
          TShopClient shop(engine, host.Port(), 2);
          for (int32_t n = 0;; ++n) {
            shop.Append(AppendId(i, n), n);
            shop.Find(shop.Items(), AppendId(i, n));
            if (!counted) busy.fetch_add(1);
            counted = true;
          }
        } catch (const std::exception&) {
          // The stop ends every client with an error; one that never got going counts as well.
        } catch (...) {
          unexpected.fetch_add(1);
        }
        if (!counted) busy.fetch_add(1);
      });
    }
    const Clock::time_point ready = Clock::now() + std::chrono::seconds(30);
    while (busy.load() < clients && Clock::now() < ready) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    host.Stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 5000) << "round " << round;
    longest = std::max<int64_t>(longest, took);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    engine.Stop();
  }
  if (longRun) {
    std::printf("[ reliability ] %d stops with %d clients, the longest %lld ms\n", rounds, clients,
                static_cast<long long>(longest));
  }
}

TEST(ServerReliability, StalledAndNonReadingConnectionsDoNotHoldUpOthers) {
  const bool longRun = LongRunSeconds() > 0;
  const int32_t stalled = longRun ? 500 : 40;
  const int32_t deaf = longRun ? 50 : 8;
  TServerHost host({}, [&](TConfigSettings& settings) { settings.ConnectionLimit = 1000; });
  UsePatientTableLocks(host.Engine());
  CreateTables(host.ShopPath());
  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});

  // Stalled: a connect request cut after its first byte, the rest never sent.
  std::vector<std::unique_ptr<TRawClient>> slow;
  for (int32_t i = 0; i < stalled; ++i) {
    auto client = std::make_unique<TRawClient>(engine);
    ASSERT_TRUE(client->Connect(host.Port()));
    ASSERT_TRUE(client->SendBytes({0x01}));
    slow.push_back(std::move(client));
  }
  // Deaf: logged in, then pings sent without ever reading a reply, until the server stops taking them.
  std::vector<std::unique_ptr<TRawClient>> deafClients;
  for (int32_t i = 0; i < deaf; ++i) {
    auto client = std::make_unique<TRawClient>(engine);
    ASSERT_TRUE(client->Connect(host.Port()));
    ASSERT_EQ(client->ConnectAs(kEngineVersion), 0);
    ASSERT_EQ(client->Login("mara", "ink"), 0);
    deafClients.push_back(std::move(client));
  }
  std::vector<std::thread> senders;
  for (auto& client : deafClients) {
    senders.emplace_back([&client] {
      for (int32_t n = 0; n < 5000 && client->Send(REQUEST_PING); ++n) {
      }
    });
  }

  // Well-behaved clients finish their work in bounded time meanwhile.
  const Clock::time_point start = Clock::now();
  std::atomic<int32_t> done{0};
  std::vector<std::thread> good;
  for (int32_t i = 0; i < 4; ++i) {
    good.emplace_back([&, i] {
      try {
        TShopClient shop(engine, host.Port());
        for (int32_t n = 0; n < 50; ++n) {
          shop.Append(AppendId(i, n), n);
          if (!shop.Find(shop.Items(), AppendId(i, n))) return;
        }
        done.fetch_add(1);
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    });
  }
  for (std::thread& thread : good) thread.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  EXPECT_EQ(done.load(), 4);
  EXPECT_LT(took, 20);
  // Closing the deaf connections ends their senders' waits.
  for (auto& client : deafClients) client->Socket().Shutdown();
  for (std::thread& thread : senders) thread.join();
  slow.clear();
  deafClients.clear();
  engine.Stop();
}

}  // namespace
}  // namespace vaskor::test
