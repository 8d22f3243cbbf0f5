// Remote point reads by primary key, remote appends, prepared remote SQL (a point select by primary
// key, a range select of 100 rows by BETWEEN and by two bounds), BLOB writes and reads of 64 KB and a range
// read through a cursor filter over loopback, against the database server in this process and, given a
// connection string, against PostgreSQL on the same rows, with 1, 8, 32 and 100 clients; requests per second,
// min/median/max of three runs. Both sides run in the same process and round, interleaved, so a busy machine
// weighs on both alike; every connection is made before the clock, and each run first works untimed for the
// same warm-up on either side, so that both are timed warm.
//
//   bench_server [--pg "host=127.0.0.1 port=N dbname=postgres"] [--seconds S] [--warmup S] [--rows R]
//                [--clients 1,8]
//                [--work read|append|both|select|range|bounds|sql|blob|blobwrite|blobread|filter|all]
//                [--cache-mb M (each session's table caches; by default, given --pg, PostgreSQL's
//                 shared_buffers shared among the clients of each count, for records and index pages)]
//                [--blob-block B (the BLOB table's block size; by default what CREATE TABLE gives)]
#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchhome.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/bytes.h"

namespace vaskor::bench {
namespace {

constexpr int32_t kRuns = 3;
// Appended ids start here, each client in a block of its own, above every preloaded row.
constexpr int32_t kAppendBase = 100'000'000;
constexpr int32_t kAppendBlock = 1'000'000;
// The BLOB block size of a table made by CREATE TABLE without one.
constexpr int32_t kSqlBlobBlockSize = 512;

struct TOptions {
  std::string Pg;
  int32_t Seconds = 2;
  int32_t Warmup = 1;
  int32_t CacheMb = 0;  // 0: the engine's own cache limits
  int32_t Rows = 100'000;
  int32_t BlobBlock = kSqlBlobBlockSize;
  std::vector<int32_t> Clients = {1, 8, 32, 100};
  bool Read = true;
  bool Append = true;
  bool Select = false;
  bool Range = false;
  bool Bounds = false;
  bool BlobWrite = false;
  bool BlobRead = false;
  bool Filter = false;
};

// Rows of one range select.
constexpr int32_t kRangeRows = 100;
// The filtered range: kFilterSpan ids, of which those with amount (id % 1000) at least kFilterAmount pass.
constexpr int32_t kFilterSpan = 200;
constexpr int32_t kFilterAmount = 500;
// The BLOB table: kBlobRows rows of kBlobSize bytes; a writing client rewrites a row of its own among the
// first kBlobWriters, so that the files stay the same size however fast the writes go.
constexpr int32_t kBlobRows = 1000;
constexpr int32_t kBlobWriters = 100;
constexpr int32_t kBlobSize = 64 * 1024;

int32_t FilteredRowsOf(int32_t first, int32_t last) {
  int32_t rows = 0;
  for (int32_t id = first; id <= last; ++id) rows += id % 1000 >= kFilterAmount ? 1 : 0;
  return rows;
}

// The bytes of a BLOB: they depend on `seed` and do not compress.
std::vector<uint8_t> BlobBytes(uint32_t seed) {
  std::vector<uint8_t> bytes(kBlobSize);
  std::mt19937 random(seed);
  for (size_t i = 0; i < bytes.size(); i += 4) PutInt32LE(bytes.data() + i, static_cast<int32_t>(random()));
  return bytes;
}

// One client's work: prepared before the clock, then one request per call.
class TClient {
 public:
  virtual ~TClient() = default;
  virtual void Read(int32_t id) = 0;
  virtual void Append(int32_t id) = 0;
  // Prepared SQL: the row of `id`, and the kRangeRows rows up to `id`.
  virtual void Select(int32_t id) = 0;
  virtual void Range(int32_t id) = 0;
  // The same rows through id >= low AND id < high.
  virtual void Bounds(int32_t id) = 0;
  // The client's own BLOB row rewritten with `version`'s bytes; the BLOB of row `id` read whole.
  virtual void BlobWrite(int32_t version) = 0;
  virtual void BlobRead(int32_t id) = 0;
  // The rows of kFilterSpan ids from `id` on that pass the amount filter.
  virtual void Filtered(int32_t id) = 0;
};

// Two sets of BLOB bytes, made once, so that a write sends other bytes than the last one without the
// client's time going to make them.
const std::vector<uint8_t>& BlobSource(int32_t version) {
  static const std::array<std::vector<uint8_t>, 2> sources = {BlobBytes(7), BlobBytes(11)};
  return sources[static_cast<size_t>(version & 1)];
}

std::string NameOf(int32_t id) {
  return "name" + std::to_string(id % 9973);
}

// ---- The engine's side: a server engine on 127.0.0.1, remote sessions and remote cursors.

TFieldDescriptor Field(uint16_t number, const char* name, TFieldDataType type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.Size = size;
  CalcPhysicalFieldSize(field);
  return field;
}

void PutRow(TDataCursor& cursor, uint8_t* record, int32_t id) {
  cursor.InitRecord(record);
  uint8_t bytes[4];
  PutInt32LE(bytes, id);
  cursor.PutField(1, record, false, false, bytes);
  const std::string name = NameOf(id);
  cursor.PutField(2, record, false, false, name.c_str());
  PutInt32LE(bytes, id % 1000);
  cursor.PutField(3, record, false, false, bytes);
  cursor.PutField(4, record, false, false, "a short note");
}

// items (id integer primary key, name string 20, amount integer, note string 40) with `rows` rows, and the
// BLOB table with blocks of `blobBlock` bytes.
void CreateItems(const std::string& folder, int32_t rows, int32_t blobBlock) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "name", fdString, 20),
                                          Field(3, "amount", fdInteger), Field(4, "note", fdString, 40)};
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = 1;
  indexes[0].FieldCount = 1;
  indexes[0].Unique = 1;
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  TDataCursor* cursor = TDataCursor::Create(*db);
  cursor->SetTableName("items");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "items", 4096, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                      true);
  std::vector<uint8_t> record(cursor->RecordSize());
  for (int32_t id = 1; id <= rows; ++id) {
    PutRow(*cursor, record.data(), id);
    cursor->AppendRecord(record.data(), false, true);
  }
  cursor->FlushBuffers(true, false, true, true, false);
  cursor->CloseCursor();
  cursor->Destroy();

  // blobs (id integer primary key, data BLOB) with kBlobRows rows.
  std::vector<TFieldDescriptor> blobFields = {Field(1, "id", fdInteger), Field(2, "data", fdBlob)};
  cursor = TDataCursor::Create(*db);
  cursor->SetTableName("blobs");
  cursor->SetExclusive(true);
  cursor->CreateTable(0, 1, 0, false, "", "blobs", 4096, blobBlock, 0, nullptr, {}, {}, false, blobFields, 0,
                      indexes, true);
  record.assign(cursor->RecordSize(), 0);
  for (int32_t id = 1; id <= kBlobRows; ++id) {
    const std::vector<uint8_t> bytes = BlobBytes(static_cast<uint32_t>(id));
    cursor->InitRecord(record.data());
    uint8_t key[4];
    PutInt32LE(key, id);
    cursor->PutField(1, record.data(), false, false, key);
    cursor->OpenBlob(2, record.data(), false, false, false, kBlobOpenReadWrite);
    cursor->PutBlob(2, record.data(), false, kBlobSize, bytes.data(), 0);
    cursor->AppendRecord(record.data(), false, true);
    cursor->FreeBlob(2, record.data(), false, false);
  }
  cursor->FlushBuffers(true, false, true, true, false);
  cursor->CloseCursor();
  cursor->Destroy();
  session->CloseDatabase(db);
  engine.FreeSession(session);
  engine.Stop();
}

class TServerSide {
 public:
  TServerSide(int32_t rows, int32_t cacheMb, int32_t blobBlock) : folder_("server") {
    std::filesystem::create_directories(folder_.Path() / "data");
    CreateItems(folder_.Path() / "data", rows, blobBlock);
    TServerSettings settings;
    settings.ServerMainAddress = "127.0.0.1";
    settings.ServerMainPort = 0;
    settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerAdminPort = 0;
    settings.ServerConfigFileName = folder_.Path() / "korsvc";
    server_.SetServerEngine(true);
    if (cacheMb > 0) SetSessionCache(int64_t{cacheMb} << 20);
    RegisterDataServer();
    server_.Start("vaskor.lck", settings);
    auto* server = dynamic_cast<TDataServer*>(server_.Server());
    if (server == nullptr) throw std::runtime_error("the engine started no server");
    TConfiguration& config = server->Configuration();
    config.AddUser("bench", "pw", 1000, false, "");
    bool failed = false;
    config.AddDatabase("Bench", "", (folder_.Path() / "data").string(), failed);
    config.AddDatabaseUser("Bench", "bench", 0x7FF);
    TConfigSettings limits = config.GetSettings();
    limits.ConnectionLimit = 1000;
    config.ModifySettings(limits);
    server_.StartMainListener();
    port_ = server->MainPort();
  }
  ~TServerSide() { server_.Stop(); }
  int32_t Port() const { return port_; }
  // Each session's table caches may hold this much of records and of index pages alike. A file reads
  // the limits whenever it sizes its cache, so sessions made after this call get them.
  void SetSessionCache(int64_t bytes) {
    const auto limit = static_cast<int32_t>(std::clamp<int64_t>(bytes, 32768, 1 << 30));
    server_.SetMaxTableDataBufferSize(limit);
    server_.SetMaxTableIndexBufferSize(limit);
    server_.SetMaxTableDataBufferCount(1 << 20);
    server_.SetMaxTableIndexBufferCount(1 << 20);
  }
  // The BLOB row of the next client made: clients made together write rows of their own.
  int32_t NextBlobOwner() { return 1 + nextOwner_.fetch_add(1) % kBlobWriters; }

 private:
  TBenchFolder folder_;
  TDataEngine server_;
  int32_t port_ = 0;
  std::atomic<int32_t> nextOwner_{0};
};

// Each client has an engine of its own, as a client program in a process of its own would.
class TClientEngine {
 public:
  TClientEngine() { engine_.Start("client.lck", TServerSettings{}); }
  ~TClientEngine() { engine_.Stop(); }
  TDataEngine& Engine() { return engine_; }

 private:
  TDataEngine engine_;
};

class TServerClient final : public TClient {
 public:
  explicit TServerClient(TServerSide& side) : session_(engine_.Engine()) {
    session_.SetRemote(true);
    session_.SetRemoteAddress("127.0.0.1");
    session_.SetRemotePort(side.Port());
    session_.SetRemoteUser("bench");
    session_.SetRemotePassword("pw");
    session_.SetRemoteTimeout(30);
    session_.Connect();
    session_.Login();
    session_.SendSessionParams();
    auto* db = dynamic_cast<TDataDirectory*>(session_.OpenDatabase("Bench", "", false, false, false));
    cursor_ = TDataCursor::Create(*db);
    cursor_->SetTableName("items");
    cursor_->OpenCursor();
    key_.resize(cursor_->RecordSize());
    found_.resize(cursor_->RecordSize());
    high_.resize(cursor_->RecordSize());
    blobs_ = TDataCursor::Create(*db);
    blobs_->SetTableName("blobs");
    blobs_->OpenCursor();
    blobRecord_.resize(blobs_->RecordSize());
    blobBytes_.resize(kBlobSize);
    owner_ = side.NextBlobOwner();
    select_ = Prepare(*db, "SELECT id, name, amount, note FROM items WHERE id = ?");
    range_ = Prepare(*db, "SELECT id, name, amount, note FROM items WHERE id BETWEEN ? AND ?");
    bounds_ = Prepare(*db, "SELECT id, name, amount, note FROM items WHERE id >= ? AND id < ?");
    parameters_[0].DataType = parameters_[1].DataType = fdInteger;
    parameters_[0].PhysicalSize = parameters_[1].PhysicalSize = 4;
    parameters_[1].RecordOffset = 5;
    values_[0] = values_[5] = 1;
  }
  ~TServerClient() override {
    select_->Destroy();
    range_->Destroy();
    bounds_->Destroy();
    blobs_->CloseCursor();
    blobs_->Destroy();
    cursor_->CloseCursor();
    cursor_->Destroy();
    session_.Logout();
  }
  void Select(int32_t id) override {
    if (ReadRows(*select_, id, id) != 1) throw std::runtime_error("row not selected");
  }
  void Range(int32_t id) override {
    const int32_t first = std::max(1, id - kRangeRows);
    if (ReadRows(*range_, first, first + kRangeRows - 1) != kRangeRows) {
      throw std::runtime_error("range not selected");
    }
  }
  void Bounds(int32_t id) override {
    const int32_t first = std::max(1, id - kRangeRows);
    if (ReadRows(*bounds_, first, first + kRangeRows) != kRangeRows)
      throw std::runtime_error("bounds not selected");
  }
  void BlobWrite(int32_t version) override {
    FindBlobRow(owner_);
    if (blobs_->GetCurRecord(blobRecord_.data(), true) != 0) throw std::runtime_error("BLOB row not locked");
    const std::vector<uint8_t>& bytes = BlobSource(version);
    blobs_->OpenBlob(2, blobRecord_.data(), false, false, false, kBlobOpenReadWrite);
    blobs_->PutBlob(2, blobRecord_.data(), false, kBlobSize, bytes.data(), 0);
    blobs_->ModifyRecord(blobRecord_.data(), true, false);
    // The value stays open after the post, as a local one does, until freed.
    blobs_->FreeBlob(2, blobRecord_.data(), false, false);
  }
  void BlobRead(int32_t id) override {
    FindBlobRow(1 + id % kBlobRows);
    const int32_t size = blobs_->OpenBlob(2, blobRecord_.data(), false, false, false, kBlobOpenReadOnly);
    const int32_t read = blobs_->GetBlob(2, blobRecord_.data(), false, kBlobSize, 0, blobBytes_.data());
    blobs_->FreeBlob(2, blobRecord_.data(), false, false);
    if (size != kBlobSize || read != kBlobSize) throw std::runtime_error("BLOB not read whole");
  }
  void Filtered(int32_t id) override {
    const int32_t first = std::max(1, id - kFilterSpan);
    const int32_t last = first + kFilterSpan - 1;
    PutRow(*cursor_, key_.data(), first);
    PutRow(*cursor_, high_.data(), last);
    cursor_->SetRange(false, key_.data(), 1, high_.data(), 1);
    TFilter* filter = cursor_->AddFilter(nullptr, "amount >= " + std::to_string(kFilterAmount), nullptr,
                                         false, nullptr, false, false, false, false);
    cursor_->ActivateFilter(filter);
    cursor_->SetReadAheadCount(kFilterSpan + 1);
    cursor_->SetToBegin();
    int32_t read = 0;
    while (cursor_->GetNextRecord(found_.data()) == 0) ++read;
    cursor_->SetReadAheadCount(0);
    cursor_->DropFilter(filter);
    cursor_->ResetRange();
    if (read != FilteredRowsOf(first, last)) throw std::runtime_error("filtered range not read");
  }
  void Read(int32_t id) override {
    cursor_->InitRecord(key_.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, id);
    cursor_->PutField(1, key_.data(), false, false, bytes);
    if (!cursor_->Find(false, key_.data(), 1, 0, false, found_.data()))
      throw std::runtime_error("row not found");
  }
  void Append(int32_t id) override {
    PutRow(*cursor_, key_.data(), id);
    cursor_->AppendRecord(key_.data(), false, true);
  }

 private:
  static TQueryStatement* Prepare(TDataDirectory& db, const char* text) {
    TQueryStatement* statement = TQueryStatement::Create(db);
    statement->RequestLive = true;
    statement->SetMaxRowCount(-1);
    statement->Prepare(text);
    return statement;
  }
  void FindBlobRow(int32_t id) {
    blobs_->InitRecord(blobRecord_.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, id);
    blobs_->PutField(1, blobRecord_.data(), false, false, bytes);
    if (!blobs_->Find(false, blobRecord_.data(), 1, 0, false, blobRecord_.data())) {
      throw std::runtime_error("BLOB row not found");
    }
  }
  // Executes with the bounds as its parameters and reads the result through; the rows read.
  int32_t ReadRows(TQueryStatement& statement, int32_t low, int32_t high) {
    PutInt32LE(values_.data() + 1, low);
    PutInt32LE(values_.data() + 6, high);
    const std::array<const TFieldDescriptor*, 2> parameters = {&parameters_[0], &parameters_[1]};
    TDataCursor* result = statement.Execute(parameters, values_.data(), false);
    if (result == nullptr) throw std::runtime_error("no result");
    if (rows_.size() != result->RecordSize()) rows_.resize(result->RecordSize());
    // As a dataset over the result would: the rows come in blocks, not one round trip each.
    result->SetReadAheadCount(kRangeRows + 1);
    result->SetToBegin();
    int32_t read = 0;
    while (result->GetNextRecord(rows_.data()) == 0) ++read;
    return read;
  }

  TClientEngine engine_;
  TDataSession session_;
  TDataCursor* cursor_ = nullptr;
  TQueryStatement* select_ = nullptr;
  TQueryStatement* range_ = nullptr;
  TQueryStatement* bounds_ = nullptr;
  std::array<TFieldDescriptor, 2> parameters_{};
  std::array<uint8_t, 10> values_{};
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> found_;
  std::vector<uint8_t> high_;
  TDataCursor* blobs_ = nullptr;
  int32_t owner_ = 0;
  std::vector<uint8_t> blobRecord_;
  std::vector<uint8_t> blobBytes_;
};

// ---- PostgreSQL's side: one libpq connection per client, prepared statements.

class TPgClient final : public TClient {
 public:
  TPgClient(const std::string& conninfo, int32_t owner)
      : conn_(PQconnectdb(conninfo.c_str())), owner_(owner), blobBytes_(kBlobSize) {
    if (PQstatus(conn_) != CONNECTION_OK) Fail("connect");
    Exec("SET synchronous_commit = off");
    Prepare("read", "SELECT id, name, amount, note FROM items WHERE id = $1", 1);
    Prepare("append", "INSERT INTO items VALUES ($1, $2, $3, 'a short note')", 3);
    Prepare("select", "SELECT id, name, amount, note FROM items WHERE id = $1", 1);
    Prepare("range", "SELECT id, name, amount, note FROM items WHERE id BETWEEN $1 AND $2", 2);
    Prepare("bounds", "SELECT id, name, amount, note FROM items WHERE id >= $1 AND id < $2", 2);
    Prepare("filtered",
            ("SELECT id, name, amount, note FROM items WHERE id BETWEEN $1 AND $2 AND amount >= " +
             std::to_string(kFilterAmount))
                .c_str(),
            2);
    Prepare("blobwrite", "UPDATE blobs SET data = $2 WHERE id = $1", 2);
    Prepare("blobread", "SELECT data FROM blobs WHERE id = $1", 1);
  }
  ~TPgClient() override { PQfinish(conn_); }
  TPgClient(const TPgClient&) = delete;
  TPgClient& operator=(const TPgClient&) = delete;

  void Exec(const char* sql) {
    PGresult* result = PQexec(conn_, sql);
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(sql);
  }
  void Read(int32_t id) override {
    const std::string text = std::to_string(id);
    const char* values[1] = {text.c_str()};
    PGresult* result = PQexecPrepared(conn_, "read", 1, values, nullptr, nullptr, 0);
    const bool found = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
    PQclear(result);
    if (!found) Fail("read");
  }
  void Select(int32_t id) override {
    if (Rows("select", id, id) != 1) Fail("select");
  }
  void Range(int32_t id) override {
    const int32_t first = std::max(1, id - kRangeRows);
    if (Rows("range", first, first + kRangeRows - 1) != kRangeRows) Fail("range");
  }
  void Bounds(int32_t id) override {
    const int32_t first = std::max(1, id - kRangeRows);
    if (Rows("bounds", first, first + kRangeRows) != kRangeRows) Fail("bounds");
  }
  void BlobWrite(int32_t version) override {
    // The row is one of the clients' own rows, as the engine's client writes its own.
    const std::string id = std::to_string(owner_);
    const std::vector<uint8_t>& bytes = BlobSource(version);
    const char* values[2] = {id.c_str(), reinterpret_cast<const char*>(bytes.data())};
    const int lengths[2] = {0, kBlobSize};
    const int formats[2] = {0, 1};
    PGresult* result = PQexecPrepared(conn_, "blobwrite", 2, values, lengths, formats, 0);
    const bool done =
        PQresultStatus(result) == PGRES_COMMAND_OK && std::strcmp(PQcmdTuples(result), "1") == 0;
    PQclear(result);
    if (!done) Fail("BLOB write");
  }
  void BlobRead(int32_t id) override {
    const std::string text = std::to_string(1 + id % kBlobRows);
    const char* values[1] = {text.c_str()};
    // Binary result: the bytes as they are, as the engine's client gets them.
    PGresult* result = PQexecPrepared(conn_, "blobread", 1, values, nullptr, nullptr, 1);
    const bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                      PQgetlength(result, 0, 0) == kBlobSize;
    if (read) std::memcpy(blobBytes_.data(), PQgetvalue(result, 0, 0), kBlobSize);
    PQclear(result);
    if (!read) Fail("BLOB read");
  }
  void Filtered(int32_t id) override {
    const int32_t first = std::max(1, id - kFilterSpan);
    const int32_t last = first + kFilterSpan - 1;
    if (Rows("filtered", first, last) != FilteredRowsOf(first, last)) Fail("filtered range");
  }
  void Append(int32_t id) override {
    const std::string text = std::to_string(id);
    const std::string name = NameOf(id);
    const std::string amount = std::to_string(id % 1000);
    const char* values[3] = {text.c_str(), name.c_str(), amount.c_str()};
    PGresult* result = PQexecPrepared(conn_, "append", 3, values, nullptr, nullptr, 0);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!done) Fail("append");
  }

 private:
  // The rows of a prepared select, every value looked at as the engine's client reads every record.
  int Rows(const char* statement, int32_t low, int32_t high) {
    const std::string first = std::to_string(low);
    const std::string last = std::to_string(high);
    const char* values[2] = {first.c_str(), last.c_str()};
    const int count = std::strcmp(statement, "select") == 0 ? 1 : 2;
    PGresult* result = PQexecPrepared(conn_, statement, count, values, nullptr, nullptr, 0);
    const int rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : -1;
    for (int row = 0; row < rows; ++row) {
      for (int column = 0; column < 4; ++column) PQgetvalue(result, row, column);
    }
    PQclear(result);
    return rows;
  }
  void Prepare(const char* name, const char* sql, int count) {
    PGresult* result = PQprepare(conn_, name, sql, count, nullptr);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!done) Fail(name);
  }
  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("PostgreSQL " + what + ": " + PQerrorMessage(conn_));
  }
  PGconn* conn_;
  int32_t owner_;
  std::vector<uint8_t> blobBytes_;
};

// PostgreSQL's shared buffer pool in bytes, the memory its sessions share for table and index pages.
int64_t PgSharedBuffers(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* result = PQexec(conn, "SELECT pg_size_bytes(current_setting('shared_buffers'))");
  const bool read = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
  const int64_t bytes = read ? std::atoll(PQgetvalue(result, 0, 0)) : 0;
  PQclear(result);
  PQfinish(conn);
  if (bytes <= 0) throw std::runtime_error("PostgreSQL did not say its shared_buffers");
  return bytes;
}

void FillPg(const std::string& conninfo, int32_t rows) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  const std::string fill =
      "INSERT INTO items SELECT g, 'name' || (g % 9973), g % 1000, 'a short note' FROM "
      "generate_series(1, " +
      std::to_string(rows) + ") g";
  for (const char* sql : {"DROP TABLE IF EXISTS items",
                          "CREATE TABLE items (id integer PRIMARY KEY, name varchar(20), amount integer, "
                          "note varchar(40))",
                          fill.c_str(), "VACUUM ANALYZE items", "DROP TABLE IF EXISTS blobs",
                          // Stored as they are, uncompressed, as the engine stores its BLOBs.
                          "CREATE TABLE blobs (id integer PRIMARY KEY, data bytea)",
                          "ALTER TABLE blobs ALTER COLUMN data SET STORAGE EXTERNAL"}) {
    PGresult* result = PQexec(conn, sql);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!done) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("PostgreSQL " + std::string(sql) + ": " + message);
    }
  }
  // The same BLOB rows as the engine's.
  for (int32_t id = 1; id <= kBlobRows; ++id) {
    const std::vector<uint8_t> bytes = BlobBytes(static_cast<uint32_t>(id));
    const std::string text = std::to_string(id);
    const char* values[2] = {text.c_str(), reinterpret_cast<const char*>(bytes.data())};
    const int lengths[2] = {0, kBlobSize};
    const int formats[2] = {0, 1};
    PGresult* result =
        PQexecParams(conn, "INSERT INTO blobs VALUES ($1, $2)", 2, nullptr, values, lengths, formats, 0);
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!done) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("PostgreSQL BLOB fill: " + message);
    }
  }
  PGresult* result = PQexec(conn, "VACUUM ANALYZE blobs");
  PQclear(result);
  PQfinish(conn);
}

// ---- The runs.

enum class TWork { Read, Append, Select, Range, Bounds, BlobWrite, BlobRead, Filtered };

// Requests per second of `count` clients made by `make`, each in a thread of its own, over `seconds`
// after `warmup` seconds of the same work untimed.
double RunOnce(const std::function<std::unique_ptr<TClient>()>& make, int32_t count, TWork work,
               int32_t warmup, int32_t seconds, int32_t rows, int32_t& nextBlock) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int32_t i = 0; i < count; ++i) clients.push_back(make());
  // One counter per client, each on a cache line of its own, read by the clock's thread.
  struct alignas(64) TCount {
    std::atomic<int64_t> Done{0};
  };
  std::vector<TCount> counts(static_cast<size_t>(count));
  std::atomic<int32_t> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::thread> threads;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t block = kAppendBase + (nextBlock++) * kAppendBlock;
    threads.emplace_back([&, i, block] {
      std::mt19937 random(static_cast<uint32_t>(i * 7919 + 1));
      std::uniform_int_distribution<int32_t> pick(1, rows);
      std::atomic<int64_t>& done = counts[static_cast<size_t>(i)].Done;
      TClient& client = *clients[static_cast<size_t>(i)];
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      try {
        for (int32_t next = block; !stop.load(std::memory_order_relaxed); ++next) {
          switch (work) {
            case TWork::Read:
              client.Read(pick(random));
              break;
            case TWork::Select:
              client.Select(pick(random));
              break;
            case TWork::Range:
              client.Range(pick(random));
              break;
            case TWork::Bounds:
              client.Bounds(pick(random));
              break;
            case TWork::BlobWrite:
              client.BlobWrite(next);
              break;
            case TWork::BlobRead:
              client.BlobRead(pick(random));
              break;
            case TWork::Filtered:
              client.Filtered(pick(random));
              break;
            default:
              client.Append(next);
              break;
          }
          done.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception& error) {
        if (!failed.exchange(true)) failure = error.what();
      }
    });
  }
  const auto sum = [&counts] {
    int64_t total = 0;
    for (const TCount& one : counts) total += one.Done.load(std::memory_order_relaxed);
    return total;
  };
  while (ready.load() < count) std::this_thread::yield();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(warmup));
  const int64_t before = sum();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t after = sum();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  clients.clear();
  if (failed.load()) throw std::runtime_error(failure);
  return static_cast<double>(after - before) / elapsed;
}

struct TFigures {
  std::vector<double> Rates;
  double Min() const { return *std::min_element(Rates.begin(), Rates.end()); }
  double Max() const { return *std::max_element(Rates.begin(), Rates.end()); }
  double Median() const {
    std::vector<double> sorted = Rates;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

std::vector<int32_t> ParseList(const char* text) {
  std::vector<int32_t> values;
  for (const char* at = text; *at != 0;) {
    char* end = nullptr;
    const long value = std::strtol(at, &end, 10);
    if (end == at) break;
    if (value > 0 && value <= 1000) values.push_back(static_cast<int32_t>(value));
    at = *end == ',' ? end + 1 : end;
  }
  return values;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--pg")
      options.Pg = argv[i + 1];
    else if (name == "--seconds")
      options.Seconds = std::clamp(std::atoi(argv[i + 1]), 1, 600);
    else if (name == "--cache-mb")
      options.CacheMb = std::clamp(std::atoi(argv[i + 1]), 0, 1024);
    else if (name == "--warmup")
      options.Warmup = std::clamp(std::atoi(argv[i + 1]), 0, 600);
    else if (name == "--rows")
      options.Rows = std::clamp(std::atoi(argv[i + 1]), 1, 50'000'000);
    else if (name == "--blob-block") {
      const int32_t size = std::atoi(argv[i + 1]);
      if (IsValidBlobBlockSize(size)) options.BlobBlock = size;
    } else if (name == "--clients")
      options.Clients = ParseList(argv[i + 1]);
    else if (name == "--work") {
      const std::string work = argv[i + 1];
      options.Read = work == "read" || work == "both" || work == "all";
      options.Append = work == "append" || work == "both" || work == "all";
      options.Select = work == "select" || work == "sql" || work == "all";
      options.Range = work == "range" || work == "sql" || work == "all";
      options.Bounds = work == "bounds" || work == "sql" || work == "all";
      options.BlobWrite = work == "blob" || work == "blobwrite" || work == "all";
      options.BlobRead = work == "blob" || work == "blobread" || work == "all";
      options.Filter = work == "filter" || work == "all";
    }
  }
  if (options.Clients.empty()) options.Clients = {1};
  return options;
}

int Main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  TServerSide server(options.Rows, options.CacheMb, options.BlobBlock);
  if (!options.Pg.empty()) FillPg(options.Pg, options.Rows);
  // At equal memory: the server's sessions together cache no more records and index pages than
  // PostgreSQL's sessions share, half of it each (BLOB caches keep the engine's own limit).
  const int64_t pgShared = options.Pg.empty() || options.CacheMb > 0 ? 0 : PgSharedBuffers(options.Pg);
  const std::function<std::unique_ptr<TClient>()> makeServer = [&] {
    return std::make_unique<TServerClient>(server);
  };
  int32_t nextPgOwner = 0;
  const std::function<std::unique_ptr<TClient>()> makePg = [&] {
    return std::make_unique<TPgClient>(options.Pg, 1 + (nextPgOwner++) % kBlobWriters);
  };

  std::printf("rows %d, BLOB blocks of %d bytes, %d s a run after %d s untimed, %d runs\n", options.Rows,
              options.BlobBlock, options.Seconds, options.Warmup, kRuns);
  if (pgShared > 0) {
    std::printf(
        "the server's sessions together cache up to %lld MB of records and %lld MB of index pages, "
        "half each of PostgreSQL's shared_buffers\n",
        static_cast<long long>(pgShared >> 21), static_cast<long long>(pgShared >> 21));
  }
  int32_t serverBlock = 0;
  int32_t pgBlock = 0;
  for (const TWork work : {TWork::Read, TWork::Append, TWork::Select, TWork::Range, TWork::Bounds,
                           TWork::BlobWrite, TWork::BlobRead, TWork::Filtered}) {
    const bool wanted[] = {options.Read,   options.Append,    options.Select,   options.Range,
                           options.Bounds, options.BlobWrite, options.BlobRead, options.Filter};
    const char* labels[] = {"point read", "append",     "sql point", "sql range",
                            "sql bounds", "blob write", "blob read", "filtered"};
    if (!wanted[static_cast<int>(work)]) continue;
    const char* label = labels[static_cast<int>(work)];
    for (const int32_t count : options.Clients) {
      if (pgShared > 0) server.SetSessionCache(pgShared / 2 / count);
      TFigures engine;
      TFigures pg;
      try {
        for (int32_t run = 0; run < kRuns; ++run) {
          engine.Rates.push_back(
              RunOnce(makeServer, count, work, options.Warmup, options.Seconds, options.Rows, serverBlock));
          if (!options.Pg.empty()) {
            pg.Rates.push_back(
                RunOnce(makePg, count, work, options.Warmup, options.Seconds, options.Rows, pgBlock));
          }
        }
      } catch (const std::exception& error) {
        throw std::runtime_error(std::string(label) + ", " + std::to_string(count) +
                                 " clients: " + error.what());
      }
      std::printf("%-10s %3d clients  server %9.0f %9.0f %9.0f /s", label, count, engine.Min(),
                  engine.Median(), engine.Max());
      if (!pg.Rates.empty()) {
        std::printf("  postgres %9.0f %9.0f %9.0f /s  ratio %.2f", pg.Min(), pg.Median(), pg.Max(),
                    engine.Median() / pg.Median());
      }
      std::printf("   (min median max)\n");
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace vaskor::bench

int main(int argc, char** argv) {
  try {
    return vaskor::bench::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_server: %s\n", error.what());
    return 1;
  }
}
