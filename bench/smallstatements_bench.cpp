// Small statements side by side with SQLite, where fixed costs weigh most: different aggregate, grouped
// and ordered SELECTs over a three-row table, each prepared, run, read and freed once, or prepared once
// and run a hundred times; and filters added, activated, walked and dropped on a table of 100 rows
// against SQLite's prepared SELECT with the same WHERE, its value bound and its rows stepped. Each case runs
// at least three times, engine first, and reports the CPU-time ratio engine/SQLite (min, median, max) and
// whether the checksums of both sides agree. VASKOR_BENCH_STATEMENTS sets the statements per run (10,000),
// VASKOR_BENCH_REPEATS the runs of a prepared statement (100), VASKOR_BENCH_FILTERS the filters (10,000).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchhome.h"
#include "engine/cursor/cursor.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

const int32_t kStatements = bench::EnvCount("VASKOR_BENCH_STATEMENTS", 10000);
const int32_t kRepeats = bench::EnvCount("VASKOR_BENCH_REPEATS", 100);
const int32_t kFilters = bench::EnvCount("VASKOR_BENCH_FILTERS", 10000);
const int kRuns = std::max(3, bench::EnvCount("VASKOR_BENCH_RUNS", 3));
// Both sides get the same cache memory: the engine this much for data and as much for indexes, SQLite
// the sum.
constexpr int32_t kCacheBytes = 8 << 20;
constexpr int32_t kFilterRows = 100;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Statement n of a run: an aggregate, a grouped or an ordered SELECT; n makes every text different.
std::string StatementText(int32_t n) {
  const std::string number = std::to_string(n);
  switch (n % 3) {
    case 0:
      return "SELECT COUNT(*), SUM(amount), AVG(amount), MIN(name), MAX(id) FROM t3 WHERE amount < " +
             std::to_string(1000 + n);
    case 1:
      return "SELECT grp, COUNT(*), SUM(amount) + " + number + ", MAX(name) FROM t3 GROUP BY grp";
    default:
      return "SELECT id, name, amount, grp + " + number + " FROM t3 ORDER BY amount DESC";
  }
}

// Filter n: on the indexed column or on the one without index.
std::string FilterCondition(bool indexed, int32_t n) {
  return indexed ? "qty = " + std::to_string(n % 10) : "extra = " + std::to_string(n % 7);
}

class TBench {
 public:
  TBench()
      : home_("smallstatements_bench", {kCacheBytes, kCacheBytes / 4096, kCacheBytes, kCacheBytes / 4096}) {
    home_.Directory().Session().SetPrivateDir(home_.Folder().string());
    CreateTables();
#ifdef VASKOR_HAVE_SQLITE
    FillSqlite();
#endif
  }
  ~TBench() {
    if (filterCursor_ != nullptr) {
      filterCursor_->CloseCursor();
      filterCursor_->Destroy();
    }
  }

  // Statements [first, first + count), each prepared, run `repeats` times with every row read, and
  // freed: the checksum of all results.
  int64_t RunEngineStatements(int32_t first, int32_t count, int32_t repeats) {
    TDataDirectory& directory = home_.Directory();
    int64_t sum = 0;
    for (int32_t n = first; n < first + count; ++n) {
      TQueryStatement* statement = directory.AddStatement(std::make_unique<TQueryStatement>(directory));
      statement->SetMaxRowCount(-1);
      statement->Prepare(StatementText(n));
      for (int32_t run = 0; run < repeats; ++run)
        sum += bench::ValueChecksum(*statement->Execute({}, nullptr, false), record_);
      statement->FreeStatement();
      directory.RemoveStatement(statement);
    }
    return sum;
  }

  // Filters [first, first + count) on the 100-row table, each added, activated, walked and dropped: the
  // checksum of the ids seen.
  int64_t RunEngineFilters(bool indexed, int32_t first, int32_t count) {
    TDataCursor& cursor = *filterCursor_;
    record_.resize(cursor.RecordSize());
    const uint16_t offset = cursor.GetFieldDef(1)->RecordOffset;
    int64_t sum = 0;
    for (int32_t n = first; n < first + count; ++n) {
      TFilter* filter = cursor.AddFilter(nullptr, FilterCondition(indexed, n), nullptr, true, nullptr, false,
                                         true, false, false);
      cursor.ActivateFilter(filter);
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record_.data()) == 0) sum += GetInt32LE(record_.data() + offset + 1) + 1;
      cursor.DropFilter(filter);
    }
    return sum;
  }

  int LeftoverTemporaryFiles() const { return home_.LeftoverTemporaryFiles(); }

#ifdef VASKOR_HAVE_SQLITE
  int64_t RunSqliteStatements(int32_t first, int32_t count, int32_t repeats) {
    int64_t sum = 0;
    for (int32_t n = first; n < first + count; ++n) {
      sqlite3_stmt* statement = sql_->Prepare(StatementText(n).c_str());
      for (int32_t run = 0; run < repeats; ++run) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
          for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            sum += bench::SqliteValueTerm(statement, column);
          }
        }
        sqlite3_reset(statement);
      }
      sqlite3_finalize(statement);
    }
    return sum;
  }

  // The same WHERE prepared once, its value bound for each run.
  int64_t RunSqliteFilters(bool indexed, int32_t first, int32_t count) {
    sqlite3_stmt* statement =
        filterSql_->Prepare(indexed ? "SELECT id, qty, extra, name FROM f100 WHERE qty = ?"
                                    : "SELECT id, qty, extra, name FROM f100 WHERE extra = ?");
    int64_t sum = 0;
    for (int32_t n = first; n < first + count; ++n) {
      sqlite3_bind_int(statement, 1, indexed ? n % 10 : n % 7);
      while (sqlite3_step(statement) == SQLITE_ROW) sum += sqlite3_column_int64(statement, 0) + 1;
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return sum;
  }
#endif

 private:
  void CreateTables() {
    using bench::Field;
    {
      std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "grp", fdInteger),
                                              Field(3, "name", fdString, 20), Field(4, "amount", fdFloat)};
      std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
      indexes[0].FieldNumbers[0] = 1;
      indexes[1].Name = "ByGrp";
      indexes[1].FieldNumbers[0] = 2;
      indexes[kTextIndexSlot] = TextIndexDescriptor();
      TDataCursor* cursor = Create("t3", fields, 1, indexes);
      const struct {
        int32_t Id;
        int32_t Grp;
        const char* Name;
        double Amount;
      } rows[] = {{1, 1, "alpha", 1.5}, {2, 2, "beta", 2.25}, {3, 1, "gamma", 4.0}};
      std::vector<uint8_t> record(cursor->RecordSize());
      for (const auto& row : rows) {
        cursor->InitRecord(record.data());
        uint8_t bytes[8];
        PutInt32LE(bytes, row.Id);
        cursor->PutField(1, record.data(), false, false, bytes);
        PutInt32LE(bytes, row.Grp);
        cursor->PutField(2, record.data(), false, false, bytes);
        cursor->PutField(3, record.data(), false, false, row.Name);
        std::memcpy(bytes, &row.Amount, 8);
        cursor->PutField(4, record.data(), false, false, bytes);
        cursor->AppendRecord(record.data(), false, true);
      }
      cursor->FlushBuffers(true, false, true, true, false);
      cursor->CloseCursor();
      cursor->Destroy();
    }
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "qty", fdInteger),
                                            Field(3, "extra", fdInteger), Field(4, "name", fdString, 20)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByQty";
    indexes[1].FieldNumbers[0] = 2;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    filterCursor_ = Create("f100", fields, 1, indexes);
    std::vector<uint8_t> record(filterCursor_->RecordSize());
    for (int32_t id = 1; id <= kFilterRows; ++id) {
      filterCursor_->InitRecord(record.data());
      uint8_t bytes[4];
      PutInt32LE(bytes, id);
      filterCursor_->PutField(1, record.data(), false, false, bytes);
      PutInt32LE(bytes, id % 10);
      filterCursor_->PutField(2, record.data(), false, false, bytes);
      PutInt32LE(bytes, id % 7);
      filterCursor_->PutField(3, record.data(), false, false, bytes);
      const std::string name = "name " + std::to_string(id);
      filterCursor_->PutField(4, record.data(), false, false, name.c_str());
      filterCursor_->AppendRecord(record.data(), false, true);
    }
    filterCursor_->FlushBuffers(true, false, true, true, false);
  }

  // The table made and left open exclusively.
  TDataCursor* Create(const char* name, std::vector<TFieldDescriptor>& fields, int32_t secondary,
                      std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
    TDataCursor* cursor = TDataCursor::Create(home_.Directory());
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", name, 4096, 512, 0, nullptr, {}, {}, false, fields, secondary,
                        indexes, true);
    return cursor;
  }

#ifdef VASKOR_HAVE_SQLITE
  void FillSqlite() {
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(2 * (kCacheBytes / 1024));
    // The statements read t3 as the engine's statements do, shared; the filters read f100 from a database
    // held alone, as the engine's cursor holds its table.
    sql_->Open((home_.Folder() / "t3.db").string(), "OFF", nullptr);
    sql_->Exec(cache.c_str());
    sql_->Exec(
        "CREATE TABLE t3 (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(20), amount FLOAT);"
        "INSERT INTO t3 VALUES (1, 1, 'alpha', 1.5), (2, 2, 'beta', 2.25), (3, 1, 'gamma', 4.0);");
    filterSql_->Open((home_.Folder() / "f100.db").string(), "OFF", "EXCLUSIVE");
    filterSql_->Exec(cache.c_str());
    filterSql_->Exec(
        "CREATE TABLE f100 (id INTEGER PRIMARY KEY, qty INTEGER, extra INTEGER, name VARCHAR(20));"
        "CREATE INDEX ByQty ON f100 (qty); BEGIN");
    sqlite3_stmt* insert = filterSql_->Prepare("INSERT INTO f100 VALUES (?, ?, ?, ?)");
    for (int32_t id = 1; id <= kFilterRows; ++id) {
      const std::string name = "name " + std::to_string(id);
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_int(insert, 2, id % 10);
      sqlite3_bind_int(insert, 3, id % 7);
      sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    filterSql_->Exec("COMMIT; ANALYZE;");
  }
  std::unique_ptr<bench::TBenchSqlite> sql_ = std::make_unique<bench::TBenchSqlite>("smallstatements_bench");
  std::unique_ptr<bench::TBenchSqlite> filterSql_ =
      std::make_unique<bench::TBenchSqlite>("smallstatements_bench");
#endif

  bench::TBenchEngine home_;
  TDataCursor* filterCursor_ = nullptr;
  std::vector<uint8_t> record_;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

// One case: the engine's and SQLite's run of the same work, `kRuns` times; `units` is the count of
// statements or filters a run does, for the per-unit times.
template <typename TEngineRun, typename TSqliteRun>
void Compare(benchmark::State& state, const char* label, double units, TEngineRun engineRun,
             [[maybe_unused]] TSqliteRun sqliteRun) {
  state.SetLabel(label);
  std::vector<double> ratios;
  double engineTotal = 0;
  double sqliteTotal = 0;
  int64_t mine = 0;
  int64_t theirs = -1;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const double start = CpuSeconds();
      mine = engineRun(run);
      const double engine = CpuSeconds() - start;
      engineTotal += engine;
      state.SetIterationTime(engine);
#ifdef VASKOR_HAVE_SQLITE
      const double between = CpuSeconds();
      theirs = sqliteRun(run);
      const double sqlite = CpuSeconds() - between;
      sqliteTotal += sqlite;
      ratios.push_back(sqlite > 0 ? engine / sqlite : 0);
#endif
    }
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_max"] = ratios.back();
  }
  state.counters["engine_us"] = engineTotal / kRuns / units * 1e6;
  state.counters["sqlite_us"] = sqliteTotal / kRuns / units * 1e6;
  state.counters["checksums_agree"] = mine == theirs ? 1 : 0;
  state.counters["result_files"] = Bench().LeftoverTemporaryFiles();
  if (mine != theirs) {
    std::fprintf(stderr,
                 "smallstatements_bench: %s: checksum %" PRId64 " differs from SQLite's %" PRId64 "\n", label,
                 mine, theirs);
  }
}

// Every run takes statements it has not taken before, so that no side finds a text it has seen.
void PreparedOnce(benchmark::State& state) {
  TBench& bench = Bench();
  Compare(
      state, "prepare, run, read, free", kStatements,
      [&](int run) { return bench.RunEngineStatements(run * kStatements, kStatements, 1); },
      [&](int run) {
#ifdef VASKOR_HAVE_SQLITE
        return bench.RunSqliteStatements(run * kStatements, kStatements, 1);
#else
        return run;
#endif
      });
}

void RunRepeatedly(benchmark::State& state) {
  TBench& bench = Bench();
  Compare(
      state, "prepare once, run and read 100 times, free", static_cast<double>(kStatements) * kRepeats,
      [&](int run) { return bench.RunEngineStatements(run * kStatements, kStatements, kRepeats); },
      [&](int run) {
#ifdef VASKOR_HAVE_SQLITE
        return bench.RunSqliteStatements(run * kStatements, kStatements, kRepeats);
#else
        return run;
#endif
      });
}

void FilterOnHundredRows(benchmark::State& state) {
  TBench& bench = Bench();
  const bool indexed = state.range(0) == 1;
  Compare(
      state,
      indexed ? "filter add, activate, walk, drop: indexed column"
              : "filter add, activate, walk, drop: no index",
      kFilters, [&](int run) { return bench.RunEngineFilters(indexed, run * kFilters, kFilters); },
      [&](int run) {
#ifdef VASKOR_HAVE_SQLITE
        return bench.RunSqliteFilters(indexed, run * kFilters, kFilters);
#else
        return run;
#endif
      });
}

BENCHMARK(PreparedOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RunRepeatedly)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FilterOnHundredRows)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
