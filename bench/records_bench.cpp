// The record path side by side with SQLite: appending rows through one cursor, random finds by primary key
// and a full scan in secondary-index order, each measure run on the engine and then on SQLite over the same
// rows, with the ratio of the two and the peak resident memory each phase added. Both sides get the same
// memory: SQLite's page cache is the engine's cache settings or, when larger, the engine's measured growth.
// VASKOR_BENCH_MODE picks the case: "equal" (default; the configured caches), "cached" (caches that hold
// the whole table) or "shared" (the table opened shared beside SQLite with normal locking, WAL,
// synchronous off and a transaction per statement; as each SQLite statement checks for other writers
// when it starts, each engine find and the scan start with the cursor's refresh, as a prepared SQL
// statement does). bench/records_runs.py repeats runs and sums them up.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "bench/customerrows.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

// Row and find counts: one million rows and 100,000 finds unless VASKOR_BENCH_ROWS / VASKOR_BENCH_FINDS say
// otherwise.
const int32_t kRows = bench::RowCount();
const int32_t kFinds = bench::EnvCount("VASKOR_BENCH_FINDS", 100000);

enum class TMode { Equal, Cached, Shared };
TMode ModeFromEnvironment() {
  const char* text = std::getenv("VASKOR_BENCH_MODE");
  if (text == nullptr || std::strcmp(text, "equal") == 0 || *text == 0) return TMode::Equal;
  if (std::strcmp(text, "cached") == 0) return TMode::Cached;
  if (std::strcmp(text, "shared") == 0) return TMode::Shared;
  std::fprintf(stderr, "records_bench: VASKOR_BENCH_MODE is equal, cached or shared\n");
  std::exit(2);
}
const TMode kMode = ModeFromEnvironment();
const char* ModeName() {
  return kMode == TMode::Cached ? "cached" : kMode == TMode::Shared ? "shared" : "equal";
}

// Per table file, as a server configured for the table would run: 20 MB in all, split between the
// record and the index cache as a user tunes them for the table's size (the split is reported). A find
// reads an index leaf and a record: a leaf names a few hundred records in the room of some 35 cached
// ones, so the index cache comes first. A table of a million rows gets the room its primary index takes
// (finds then read one record a row, and the appends' random names find more of their leaves); a
// smaller one the room of both its indexes, and the records the rest, held to what keeps the process
// within the settings (a cached record costs more than the 40 bytes of the buffer limit's formula).
// Measured at 1,000,000 and 200,000 rows against 4 MB + 16 MB: finds read the files 1.04 and 0.80 times
// a row instead of 1.09 and 0.83. The cached case sizes both caches for the whole table: a record with
// its buffer overhead, and the pages of both indexes with room to spare.
constexpr int64_t kTotalCache = 20 << 20;
constexpr int64_t kLargeTableRows = 500000;
const int64_t kConfiguredData = kRows >= kLargeTableRows ? 1536 << 10 : 4608 << 10;
constexpr int32_t kRecordBytes = 120;
constexpr int32_t kIndexBytesPerRow = 200;
int32_t CacheBytes(int64_t configured, int64_t perRow) {
  if (kMode != TMode::Cached) return static_cast<int32_t>(configured);
  return static_cast<int32_t>(std::min<int64_t>(std::max(configured, perRow * kRows + (1 << 20)), INT32_MAX));
}
const int32_t kDataCache = CacheBytes(kConfiguredData, kRecordBytes);
const int32_t kIndexCache = CacheBytes(kTotalCache - kConfiguredData, kIndexBytesPerRow);
// A count limit that never binds before the byte limit, so that the data cache holds its bytes of records
// (the default count of 8192 would hold well under a megabyte of short records).
int32_t CountLimitFor(int32_t bytes) {
  return std::max(bytes / 40, 1);
}

// The machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

constexpr int32_t kNameLength = bench::kCustomerNameLength;
using TRow = bench::TCustomerRow;
TRow MakeRow(int32_t i) {
  return bench::MakeCustomerRow(i, kRows);
}

// Resident memory from /proc; a phase samples it as it goes and keeps the highest value.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
class TPeak {
 public:
  TPeak() : base_(ResidentBytes()), peak_(base_) {}
  void Sample() { peak_ = std::max(peak_, ResidentBytes()); }
  double DeltaMB() {
    Sample();
    return static_cast<double>(peak_ - base_) / (1 << 20);
  }

 private:
  int64_t base_;
  int64_t peak_;
};
constexpr int32_t kSampleEvery = 8192;

// CPU seconds of the calling thread: on a loaded machine the wall clock also counts the time the
// scheduler gave to others.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Rows per second of each measure (wall clock and thread CPU time), for the ratio and the summary.
enum TMeasure { kAppend, kFind, kScan, kMeasures };
const char* const kMeasureNames[kMeasures] = {"append", "find by primary key", "scan in name order"};
struct TFigures {
  double Vaskor[kMeasures] = {};
  double Sqlite[kMeasures] = {};
  double VaskorCpu[kMeasures] = {};
  double SqliteCpu[kMeasures] = {};
  double VaskorPeakMB[kMeasures] = {};
  double SqlitePeakMB[kMeasures] = {};
};

// The engine, its table "customers" (ID primary, Name indexed not unique, Amount, Price) and, built on
// first use, SQLite's twin; both in one temporary folder that goes with the program.
class TBench {
 public:
  TBench() : loadBefore_(LoadAverage()), home_("records_bench", Caches()) {
    CreateTable();
    Cursor = TDataCursor::Create(home_.Directory());
    Cursor->SetTableName("customers");
    Cursor->SetExclusive(kMode != TMode::Shared);
    Cursor->OpenCursor();
    for (const char* name : {"ID", "Name", "Amount", "Price"}) {
      Numbers.push_back(static_cast<int32_t>(Cursor->GetFieldDefByName(name)->FieldNumber));
    }
  }
  ~TBench() {
    PrintSummary();
#ifdef VASKOR_HAVE_SQLITE
    Sql.reset();
#endif
    Cursor->CloseCursor();
    Cursor->Destroy();
  }

  // The row into a record image through the cursor's field setters, as a converter fills it.
  void FillRecord(const TRow& row, uint8_t* record) {
    Cursor->ClearRecordBuffer(record);
    uint8_t bytes[8];
    PutInt32LE(bytes, row.Id);
    Cursor->PutField(Numbers[0], record, false, false, bytes);
    Cursor->PutField(Numbers[1], record, false, false, row.Name);
    PutInt32LE(bytes, row.Amount);
    Cursor->PutField(Numbers[2], record, false, false, bytes);
    PutDoubleLE(bytes, row.Price);
    Cursor->PutField(Numbers[3], record, false, false, bytes);
  }

  void AppendVaskor() {
    std::vector<uint8_t> record(Cursor->RecordSize());
    for (int32_t i = 0; i < kRows; ++i) {
      FillRecord(MakeRow(i), record.data());
      // As the dataset layer posts a record: repositioned, with its hash.
      Cursor->AppendRecord(record.data(), true, true);
      if (i % kSampleEvery == 0) Peak.Sample();
    }
    Cursor->FlushBuffers(true, false, true, true, false);
    VaskorAppended = true;
    EngineFootprintMB = std::max(EngineFootprintMB, Peak.DeltaMB());
  }

  // SQLite's page cache in KB: the engine's cache settings, or the engine's measured growth when larger.
  int64_t SqliteCacheKB() const {
    const int64_t settings = (static_cast<int64_t>(kDataCache) + kIndexCache) >> 10;
    return std::max<int64_t>(settings, static_cast<int64_t>(EngineFootprintMB * 1024));
  }

#ifdef VASKOR_HAVE_SQLITE
  void OpenSqlite() {
    if (Sql->IsOpen()) return;
    const bool shared = kMode == TMode::Shared;
    Sql->Open((home_.Folder() / "customers.db").string(), shared ? "WAL" : "OFF",
              shared ? "NORMAL" : "EXCLUSIVE");
    SqliteCache = SqliteCacheKB();
    Exec(("PRAGMA cache_size=-" + std::to_string(SqliteCache)).c_str());
    Exec(
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name VARCHAR(30), amount INTEGER, "
        "price REAL)");
    Exec("CREATE INDEX byname ON customers(name)");
  }
  void AppendSqlite() {
    OpenSqlite();
    sqlite3_stmt* insert = Prepare("INSERT INTO customers VALUES (?, ?, ?, ?)");
    // Shared: every statement its own transaction, as every engine write takes and ends its write lock.
    const bool batch = kMode != TMode::Shared;
    if (batch) Exec("BEGIN");
    for (int32_t i = 0; i < kRows; ++i) {
      const TRow row = MakeRow(i);
      sqlite3_bind_int(insert, 1, row.Id);
      sqlite3_bind_text(insert, 2, row.Name, kNameLength, SQLITE_STATIC);
      sqlite3_bind_int(insert, 3, row.Amount);
      sqlite3_bind_double(insert, 4, row.Price);
      if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(Sql->Db));
      sqlite3_reset(insert);
      if (i % kSampleEvery == 0) Peak.Sample();
    }
    if (batch) Exec("COMMIT");
    sqlite3_finalize(insert);
    SqliteAppended = true;
  }
  void Exec(const char* sql) {
    Sql->Exec(sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    return Sql->Prepare(sql);
  }
  void Check(int code) {
    Sql->Check(code);
  }
  std::unique_ptr<bench::TBenchSqlite> Sql = std::make_unique<bench::TBenchSqlite>("records_bench");
  int64_t SqliteCache = 0;
#endif

  [[noreturn]] static void Fail(const char* what) {
    bench::Fail("records_bench", what);
  }

  void PrintSummary() const {
    int64_t sqliteCacheKB = 0;
#ifdef VASKOR_HAVE_SQLITE
    sqliteCacheKB = SqliteCache;
#endif
    std::printf(
        "\nrecords_bench: mode %s, %d rows, %d finds; engine cache %.1f MB data + %.1f MB index per table, "
        "sqlite cache %.1f MB; load %s before, %s after\n",
        ModeName(), kRows, kFinds, kDataCache / 1048576.0, kIndexCache / 1048576.0, sqliteCacheKB / 1024.0,
        loadBefore_.c_str(), LoadAverage().c_str());
    std::printf("%-20s %13s %13s %6s %13s %13s %6s %10s %10s\n", "measure", "vaskor rows/s", "sqlite rows/s",
                "ratio", "vaskor cpu", "sqlite cpu", "ratio", "vaskor MB", "sqlite MB");
    const auto ratio = [](double left, double right) { return right > 0 ? left / right : 0.0; };
    for (int m = 0; m < kMeasures; ++m) {
      if (Figures.Vaskor[m] == 0 && Figures.Sqlite[m] == 0) continue;
      std::printf("%-20s %13.0f %13.0f %6.2f %13.0f %13.0f %6.2f %10.1f %10.1f\n", kMeasureNames[m],
                  Figures.Vaskor[m], Figures.Sqlite[m], ratio(Figures.Vaskor[m], Figures.Sqlite[m]),
                  Figures.VaskorCpu[m], Figures.SqliteCpu[m],
                  ratio(Figures.VaskorCpu[m], Figures.SqliteCpu[m]), Figures.VaskorPeakMB[m],
                  Figures.SqlitePeakMB[m]);
    }
    std::printf(
        "(rows/s by the wall clock; cpu: rows per second of the thread's CPU time; MB: peak resident "
        "growth during the measure)\n");
    std::fflush(stdout);
  }

  TDataCursor* Cursor = nullptr;
  double EngineFootprintMB = 0;
  std::vector<int32_t> Numbers;
  bool VaskorAppended = false;
  bool SqliteAppended = false;
  TPeak Peak;
  TFigures Figures;

 private:
  void CreateTable() {
    std::vector<TFieldDescriptor> fields = {
        bench::Field(1, "ID", fdInteger), bench::Field(2, "Name", fdString, kNameLength),
        bench::Field(3, "Amount", fdInteger), bench::Field(4, "Price", fdFloat)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByName";
    indexes[1].FieldNumbers[0] = 2;
    TDataCursor* creator = TDataCursor::Create(home_.Directory());
    creator->SetTableName("customers");
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "Customers", 4096, 512, 0, nullptr, {}, {}, false, fields, 1,
                         indexes, false);
    creator->Destroy();
  }

  static bench::TBenchCaches Caches() {
    return {kDataCache, CountLimitFor(kDataCache), kIndexCache, CountLimitFor(kIndexCache)};
  }

  std::string loadBefore_;
  bench::TBenchEngine home_;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

std::vector<int32_t> RandomIds() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> pick(1, kRows);
  std::vector<int32_t> ids(static_cast<size_t>(kFinds));
  for (int32_t& id : ids) id = pick(random);
  return ids;
}

// Rows per second and the peak memory into the figures and the benchmark's counters; the second engine
// of a measure also shows the ratio engine / SQLite.
void Report(benchmark::State& state, TMeasure measure, bool vaskor, int64_t rows, double seconds,
            double cpuSeconds, double peakMB, int64_t allocs) {
  TFigures& figures = Bench().Figures;
  const double rate = static_cast<double>(rows) / seconds;
  const double cpuRate = static_cast<double>(rows) / cpuSeconds;
  (vaskor ? figures.Vaskor : figures.Sqlite)[measure] = rate;
  (vaskor ? figures.VaskorCpu : figures.SqliteCpu)[measure] = cpuRate;
  (vaskor ? figures.VaskorPeakMB : figures.SqlitePeakMB)[measure] = peakMB;
  state.counters["rows/s"] = rate;
  state.counters["cpu_rows/s"] = cpuRate;
  state.counters["peak_MB"] = peakMB;
  state.counters["allocs/row"] = static_cast<double>(allocs) / static_cast<double>(rows);
  if (!vaskor && figures.Vaskor[measure] > 0) {
    state.counters["vaskor/sqlite"] = figures.Vaskor[measure] / rate;
    state.counters["cpu_vaskor/sqlite"] = figures.VaskorCpu[measure] / cpuRate;
  }
}

// Runs `body` once under the benchmark's clock, with the peak memory and allocations around it.
template <typename Body>
void Measure(benchmark::State& state, TMeasure measure, bool vaskor, int64_t rows, Body body) {
  TBench& bench = Bench();
  for (auto _ : state) {
    bench.Peak = TPeak();
    const int64_t before = bench::AllocationCount();
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = ThreadCpuSeconds() - cpuStart;
    state.SetIterationTime(seconds);
    Report(state, measure, vaskor, rows, seconds, cpuSeconds, bench.Peak.DeltaMB(),
           bench::AllocationCount() - before);
  }
}

void BM_AppendVaskor(benchmark::State& state) {
  TBench& bench = Bench();
  if (bench.VaskorAppended) {
    state.SkipWithError("the table is filled once per run");
    return;
  }
  Measure(state, kAppend, true, kRows, [&] { bench.AppendVaskor(); });
}

void BM_FindVaskor(benchmark::State& state) {
  TBench& bench = Bench();
  if (!bench.VaskorAppended) bench.AppendVaskor();
  const std::vector<int32_t> ids = RandomIds();
  TDataCursor& cursor = *bench.Cursor;
  cursor.SetIndexNumber(0);
  std::vector<uint8_t> key(cursor.RecordSize());
  std::vector<uint8_t> found(cursor.RecordSize());
  int64_t sum = 0;
  Measure(state, kFind, true, kFinds, [&] {
    uint8_t bytes[4];
    for (size_t i = 0; i < ids.size(); ++i) {
      PutInt32LE(bytes, ids[i]);
      if (kMode == TMode::Shared) cursor.Refresh();
      cursor.PutField(bench.Numbers[0], key.data(), false, false, bytes);
      if (!cursor.Find(false, key.data(), 1, 0, false, found.data()))
        TBench::Fail("a primary key was not found");
      bool isNull = false;
      cursor.GetField(bench.Numbers[2], found.data(), isNull, bytes);
      sum += GetInt32LE(bytes);
      if (i % kSampleEvery == 0) bench.Peak.Sample();
    }
  });
  benchmark::DoNotOptimize(sum);
}

void BM_ScanVaskor(benchmark::State& state) {
  TBench& bench = Bench();
  if (!bench.VaskorAppended) bench.AppendVaskor();
  TDataCursor& cursor = *bench.Cursor;
  cursor.SetIndexNumber(1);
  std::vector<uint8_t> record(cursor.RecordSize());
  int64_t sum = 0;
  Measure(state, kScan, true, kRows, [&] {
    int32_t count = 0;
    char name[kNameLength + 1];
    uint8_t bytes[4];
    bool isNull = false;
    if (kMode == TMode::Shared) cursor.Refresh();
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      cursor.GetField(bench.Numbers[1], record.data(), isNull, name);
      cursor.GetField(bench.Numbers[2], record.data(), isNull, bytes);
      sum += GetInt32LE(bytes) + name[kNameLength - 1];
      if (++count % kSampleEvery == 0) bench.Peak.Sample();
    }
    if (count != kRows) TBench::Fail("the scan missed records");
  });
  benchmark::DoNotOptimize(sum);
}

#ifdef VASKOR_HAVE_SQLITE
void BM_AppendSqlite(benchmark::State& state) {
  TBench& bench = Bench();
  if (bench.SqliteAppended) {
    state.SkipWithError("the table is filled once per run");
    return;
  }
  Measure(state, kAppend, false, kRows, [&] { bench.AppendSqlite(); });
}

void BM_FindSqlite(benchmark::State& state) {
  TBench& bench = Bench();
  if (!bench.SqliteAppended) bench.AppendSqlite();
  const std::vector<int32_t> ids = RandomIds();
  sqlite3_stmt* select = bench.Prepare("SELECT id, name, amount, price FROM customers WHERE id = ?");
  int64_t sum = 0;
  Measure(state, kFind, false, kFinds, [&] {
    for (size_t i = 0; i < ids.size(); ++i) {
      sqlite3_bind_int(select, 1, ids[i]);
      if (sqlite3_step(select) != SQLITE_ROW) TBench::Fail(sqlite3_errmsg(bench.Sql->Db));
      sum += sqlite3_column_int(select, 2) + sqlite3_column_bytes(select, 1);
      sqlite3_reset(select);
      if (i % kSampleEvery == 0) bench.Peak.Sample();
    }
  });
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
}

void BM_ScanSqlite(benchmark::State& state) {
  TBench& bench = Bench();
  if (!bench.SqliteAppended) bench.AppendSqlite();
  sqlite3_stmt* select =
      bench.Prepare("SELECT id, name, amount, price FROM customers INDEXED BY byname ORDER BY name");
  int64_t sum = 0;
  Measure(state, kScan, false, kRows, [&] {
    int32_t count = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(select, 1);
      sum += sqlite3_column_int(select, 2) + name[kNameLength - 1];
      if (++count % kSampleEvery == 0) bench.Peak.Sample();
    }
    sqlite3_reset(select);
    if (count != kRows) TBench::Fail("the scan missed rows");
  });
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
}
#endif

// One pass each, engine before SQLite, so that each SQLite line carries the ratio.
#define VASKOR_RECORDS_BENCH(name) \
  BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
VASKOR_RECORDS_BENCH(BM_AppendVaskor);
#ifdef VASKOR_HAVE_SQLITE
VASKOR_RECORDS_BENCH(BM_AppendSqlite);
#endif
VASKOR_RECORDS_BENCH(BM_FindVaskor);
#ifdef VASKOR_HAVE_SQLITE
VASKOR_RECORDS_BENCH(BM_FindSqlite);
#endif
VASKOR_RECORDS_BENCH(BM_ScanVaskor);
#ifdef VASKOR_HAVE_SQLITE
VASKOR_RECORDS_BENCH(BM_ScanSqlite);
#endif

}  // namespace
}  // namespace vaskor
