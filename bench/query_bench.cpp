// The query component beside the statement handle it drives and beside SQLite: a script of 1,000
// parameterised INSERTs, the same script of 10,000 INSERTs into a table just emptied by DELETE, 100,000
// runs of a prepared point select with its parameter changed each time, and a live result of 100,000 rows
// walked as a dataset. Each case runs three times (VASKOR_BENCH_RUNS) and reports the CPU-time ratios
// component/handle and component/SQLite (min, median, max), and whether the three checksums agree; the
// scripts also report the CPU time of one INSERT on each side. VASKOR_BENCH_QUERY_ROWS sets the rows
// (100,000), VASKOR_BENCH_SCRIPT the INSERTs of the script (1,000), VASKOR_BENCH_EMPTIED those into the
// emptied table (10,000, at most the rows). Both sides run at equal cache memory: the engine 1 MiB for
// table data and 1 MiB for indexes, SQLite the 2 MiB sum (its default), instead of the engine's own
// default of 32 KiB of data pages.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "engine/components/engineinstance.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorquery.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/bytes.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

const int32_t kRows = bench::EnvCount("VASKOR_BENCH_QUERY_ROWS", 100000);
const int32_t kScript = bench::EnvCount("VASKOR_BENCH_SCRIPT", 1000);
const int32_t kEmptied = std::min(kRows, bench::EnvCount("VASKOR_BENCH_EMPTIED", 10000));
const int kRuns = std::max(3, bench::EnvCount("VASKOR_BENCH_RUNS", 3));
constexpr int32_t kCacheBytes = 1 << 20;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds and heap allocations the running side spent on set-up that its figures leave out (see
// Untimed).
double untimedSeconds = 0;
int64_t untimedAllocations = 0;

// Runs the set-up of a timed side without counting it.
template <typename TSetup>
void Untimed(TSetup setup) {
  const int64_t allocated = bench::AllocationCount();
  const double start = CpuSeconds();
  setup();
  untimedSeconds += CpuSeconds() - start;
  untimedAllocations += bench::AllocationCount() - allocated;
}

std::string NameOf(int32_t id) {
  return "name " + std::to_string(id % 977);
}

// One integer parameter slot after another, then at most one string, as the handle binds them.
struct THandleParams {
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<const TFieldDescriptor*> Pointers;
  std::vector<uint8_t> Record;

  void AddInteger() { Add(fdInteger, 4); }
  void AddString(uint16_t size) { Add(fdString, size); }
  void SetInteger(size_t index, int32_t value) {
    uint8_t* slot = Record.data() + Descriptors[index].RecordOffset;
    slot[0] = 1;
    PutInt32LE(slot + 1, value);
  }
  void SetString(size_t index, const std::string& value) {
    const TFieldDescriptor& descriptor = Descriptors[index];
    uint8_t* slot = Record.data() + descriptor.RecordOffset;
    std::fill(slot, slot + descriptor.PhysicalSize + 1, 0);
    slot[0] = 1;
    std::copy(value.begin(), value.end(), slot + 1);
  }

 private:
  void Add(TFieldDataType type, uint16_t size) {
    TFieldDescriptor descriptor;
    descriptor.FieldNumber = static_cast<uint16_t>(Descriptors.size() + 1);
    descriptor.DataType = type;
    descriptor.Size = descriptor.PhysicalSize = size;
    descriptor.RecordOffset = static_cast<uint16_t>(Record.size());
    Record.resize(Record.size() + size + 1);
    Descriptors.push_back(descriptor);
    Pointers.clear();
    for (const TFieldDescriptor& d : Descriptors) Pointers.push_back(&d);
  }
};

class TBench {
 public:
  TBench() {
    TVASKOREngineInstance& engine = GetEngineInstance();
    engine.SetMaxTableDataBufferSize(kCacheBytes);
    engine.SetMaxTableIndexBufferSize(kCacheBytes);
    database_.SetDatabaseName("QueryBench");
    database_.SetDirectory(folder_.Path().string());
    Run("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER)");
    Run("CREATE TABLE script (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER)");
    Run("CREATE TABLE emptied (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER)");
    TVASKORQuery insert(nullptr);
    insert.SetDatabaseName("QueryBench");
    insert.SetSQLText("INSERT INTO items (id, name, amount) VALUES (:id, :name, :amount)");
    Run("START TRANSACTION");
    for (int32_t id = 1; id <= kRows; ++id) {
      insert.ParamByName("id").SetAsInteger(id);
      insert.ParamByName("name").SetAsString(NameOf(id));
      insert.ParamByName("amount").SetAsInteger(id % 1000);
      insert.ExecuteSQL();
    }
    Run("COMMIT");
#ifdef VASKOR_HAVE_SQLITE
    sql_.Open((folder_.Path() / "query.db").string(), "OFF", "EXCLUSIVE");
    sql_.Exec(("PRAGMA cache_size=-" + std::to_string(2 * kCacheBytes / 1024)).c_str());
    sql_.Exec(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER);"
        "CREATE TABLE script (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER);"
        "CREATE TABLE emptied (id INTEGER PRIMARY KEY, name VARCHAR(20), amount INTEGER); BEGIN");
    sqlite3_stmt* fill = sql_.Prepare("INSERT INTO items VALUES (?, ?, ?)");
    for (int32_t id = 1; id <= kRows; ++id) {
      const std::string name = NameOf(id);
      sqlite3_bind_int(fill, 1, id);
      sqlite3_bind_text(fill, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(fill, 3, id % 1000);
      sqlite3_step(fill);
      sqlite3_reset(fill);
    }
    sqlite3_finalize(fill);
    sql_.Exec("COMMIT");
#endif
  }

  void Run(const std::string& sql) {
    database_.Execute(sql);
  }
  TDataDirectory& Directory() {
    return *database_.EngineDirectory();
  }

  // ---- The scripts: every INSERT parsed, prepared and run in turn.
  static std::string ScriptText(const std::string& table, int32_t count) {
    std::string text;
    for (int32_t i = 0; i < count; ++i)
      text += "INSERT INTO " + table + " (id, name, amount) VALUES (:id, :name, :amount);\n";
    return text;
  }
  int64_t ComponentScript(const std::string& script) {
    TVASKORQuery query(nullptr);
    query.SetDatabaseName("QueryBench");
    int32_t next = 0;
    query.OnGetParams = [&](TComponent&) {
      ++next;
      query.ParamByName("id").SetAsInteger(next);
      query.ParamByName("name").SetAsString(NameOf(next));
      query.ParamByName("amount").SetAsInteger(next % 1000);
    };
    query.SetSQLText(script);
    query.ExecuteSQL();
    return query.AffectedRows();
  }
  int64_t HandleScript(const std::string& table, int32_t count) {
    THandleParams params;
    params.AddInteger();
    params.AddString(21);
    params.AddInteger();
    const std::string text = "INSERT INTO " + table + " (id, name, amount) VALUES (?, ?, ?)\n";
    int64_t affected = 0;
    for (int32_t id = 1; id <= count; ++id) {
      TQueryStatement* statement = TQueryStatement::Create(Directory());
      statement->SetMaxRowCount(-1);
      statement->Prepare(text);
      params.SetInteger(0, id);
      params.SetString(1, NameOf(id));
      params.SetInteger(2, id % 1000);
      statement->Execute(params.Pointers, params.Record.data(), false);
      affected += statement->RowsAffected;
      statement->Destroy();
    }
    return affected;
  }
  // The table filled with `count` rows and emptied again, so that its records are all free.
  void EmptyEngineTable(const std::string& table, int32_t count) {
    Run("DELETE FROM " + table);
    if (count > 0) {
      Run("INSERT INTO " + table +
          " SELECT id, name, amount FROM items WHERE id <= " + std::to_string(count));
    }
    Run("DELETE FROM " + table);
  }
#ifdef VASKOR_HAVE_SQLITE
  int64_t SqliteScript(const std::string& table, int32_t count) {
    const std::string text = "INSERT INTO " + table + " (id, name, amount) VALUES (?, ?, ?)";
    int64_t affected = 0;
    for (int32_t id = 1; id <= count; ++id) {
      sqlite3_stmt* statement = sql_.Prepare(text.c_str());
      const std::string name = NameOf(id);
      sqlite3_bind_int(statement, 1, id);
      sqlite3_bind_text(statement, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(statement, 3, id % 1000);
      if (sqlite3_step(statement) == SQLITE_DONE) affected += sqlite3_changes(sql_.Db);
      sqlite3_finalize(statement);
    }
    return affected;
  }
  void EmptySqliteTable(const std::string& table, int32_t count) {
    sql_.Exec(("DELETE FROM " + table).c_str());
    if (count > 0) {
      sql_.Exec(("INSERT INTO " + table +
                 " SELECT id, name, amount FROM items WHERE id <= " + std::to_string(count))
                    .c_str());
    }
    sql_.Exec(("DELETE FROM " + table).c_str());
  }
#endif
#ifdef VASKOR_HAVE_SQLITE
  bench::TBenchSqlite& Sql() {
    return sql_;
  }
#endif
  const std::string& Script() const {
    return script_;
  }
  const std::string& EmptiedScript() const {
    return emptiedScript_;
  }

  // ---- The point select: prepared once, its parameter changed for each run. Each side is a call of its
  // own, so that a profiler can count one side alone.
  [[gnu::noinline]] int64_t ComponentPointSelect() {
    TVASKORQuery query(nullptr);
    query.SetDatabaseName("QueryBench");
    query.SetSQLText("SELECT amount FROM items WHERE id = :id");
    TVASKORParam& id = query.ParamByName("id");
    id.SetAsInteger(1);
    query.Prepare();
    int64_t sum = 0;
    for (int32_t n = 0; n < kRows; ++n) {
      id.SetAsInteger(n % kRows + 1);
      query.Open();
      sum += query.Fields(0).AsInteger();
      query.Close();
    }
    return sum;
  }
  [[gnu::noinline]] int64_t HandlePointSelect() {
    TQueryStatement* statement = TQueryStatement::Create(Directory());
    statement->SetMaxRowCount(-1);
    statement->Prepare("SELECT amount FROM items WHERE id = ?");
    THandleParams params;
    params.AddInteger();
    int64_t sum = 0;
    for (int32_t n = 0; n < kRows; ++n) {
      params.SetInteger(0, n % kRows + 1);
      TDataCursor* result = statement->Execute(params.Pointers, params.Record.data(), false);
      record_.resize(result->RecordSize());
      result->SetToBegin();
      if (result->GetNextRecord(record_.data()) == 0) {
        bool isNull = false;
        uint8_t value[4];
        result->GetField(1, record_.data(), isNull, value);
        sum += GetInt32LE(value);
      }
    }
    statement->Destroy();
    return sum;
  }
#ifdef VASKOR_HAVE_SQLITE
  [[gnu::noinline]] int64_t SqlitePointSelect() {
    sqlite3_stmt* statement = sql_.Prepare("SELECT amount FROM items WHERE id = ?");
    int64_t sum = 0;
    for (int32_t n = 0; n < kRows; ++n) {
      sqlite3_bind_int(statement, 1, n % kRows + 1);
      if (sqlite3_step(statement) == SQLITE_ROW) sum += sqlite3_column_int(statement, 0);
      sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    return sum;
  }
#endif

  // ---- The live result walked row by row.
  int64_t ComponentWalk() {
    TVASKORQuery query(nullptr);
    query.SetDatabaseName("QueryBench");
    query.SetRequestLive(true);
    query.SetSQLText("SELECT id, amount FROM items");
    query.Open();
    TField& amount = query.Fields(1);
    int64_t sum = 0;
    for (query.First(); !query.Eof(); query.Next()) sum += amount.AsInteger();
    query.Close();
    return sum;
  }
  int64_t HandleWalk() {
    TQueryStatement* statement = TQueryStatement::Create(Directory());
    statement->RequestLive = true;
    statement->SetMaxRowCount(-1);
    statement->Prepare("SELECT id, amount FROM items");
    TDataCursor* result = statement->Execute({}, nullptr, false);
    record_.resize(result->RecordSize());
    result->SetToBegin();
    int64_t sum = 0;
    while (result->GetNextRecord(record_.data()) == 0) {
      bool isNull = false;
      uint8_t value[4];
      result->GetField(2, record_.data(), isNull, value);
      sum += GetInt32LE(value);
    }
    statement->Destroy();
    return sum;
  }
#ifdef VASKOR_HAVE_SQLITE
  int64_t SqliteWalk() {
    sqlite3_stmt* statement = sql_.Prepare("SELECT id, amount FROM items");
    int64_t sum = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) sum += sqlite3_column_int(statement, 1);
    sqlite3_finalize(statement);
    return sum;
  }
#endif

 private:
  bench::TBenchFolder folder_{"query_bench"};
  TVASKORDatabase database_{nullptr};
  std::string script_ = ScriptText("script", kScript);
  std::string emptiedScript_ = ScriptText("emptied", kEmptied);
  std::vector<uint8_t> record_;
#ifdef VASKOR_HAVE_SQLITE
  bench::TBenchSqlite sql_{"query_bench"};
#endif
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

template <typename Run>
double Timed(Run run, int64_t& checksum, int64_t& allocations) {
  untimedSeconds = 0;
  untimedAllocations = 0;
  const int64_t allocated = bench::AllocationCount();
  const double start = CpuSeconds();
  checksum = run();
  const double seconds = CpuSeconds() - start - untimedSeconds;
  allocations += bench::AllocationCount() - allocated - untimedAllocations;
  return seconds;
}

void Counters(benchmark::State& state, const char* name, std::vector<double> ratios) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters[std::string(name) + "_min"] = ratios.front();
  state.counters[std::string(name) + "_median"] = ratios[ratios.size() / 2];
  state.counters[std::string(name) + "_max"] = ratios.back();
}

// One case: the component's, the handle's and SQLite's run of the same work, `kRuns` times each. With
// `units` (the statements of a run) each side's CPU time of one unit is reported too, in microseconds,
// with the heap allocations of one unit of the component and the handle.
template <typename TComponentRun, typename THandleRun, typename TSqliteRun>
void Compare(benchmark::State& state, const char* label, TComponentRun component, THandleRun handle,
             [[maybe_unused]] TSqliteRun sqlite, int32_t units = 0) {
  state.SetLabel(label);
  std::vector<double> overHandle, overSqlite;
  double componentTotal = 0, handleTotal = 0, sqliteTotal = 0;
  int64_t componentAllocations = 0, handleAllocations = 0;
  bool agree = true;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      int64_t mine = 0, direct = 0, theirs = 0;
      const double componentSeconds = Timed(component, mine, componentAllocations);
      const double handleSeconds = Timed(handle, direct, handleAllocations);
      componentTotal += componentSeconds;
      handleTotal += handleSeconds;
      state.SetIterationTime(componentSeconds);
      overHandle.push_back(handleSeconds > 0 ? componentSeconds / handleSeconds : 0);
      agree = agree && mine == direct;
#ifdef VASKOR_HAVE_SQLITE
      // SQLite allocates through its own allocator, which the count does not see.
      int64_t sqliteAllocations = 0;
      const double sqliteSeconds = Timed(sqlite, theirs, sqliteAllocations);
      sqliteTotal += sqliteSeconds;
      overSqlite.push_back(sqliteSeconds > 0 ? componentSeconds / sqliteSeconds : 0);
      agree = agree && mine == theirs;
#endif
      if (!agree)
        std::fprintf(stderr, "query_bench: %s: checksums %lld, %lld, %lld\n", label,
                     static_cast<long long>(mine), static_cast<long long>(direct),
                     static_cast<long long>(theirs));
    }
  }
  Counters(state, "vs_handle", overHandle);
  Counters(state, "vs_sqlite", overSqlite);
  state.counters["checksums_agree"] = agree ? 1 : 0;
  if (units > 0) {
    const double runs = static_cast<double>(overHandle.size()) * units;
    state.counters["component_us"] = componentTotal / runs * 1e6;
    state.counters["handle_us"] = handleTotal / runs * 1e6;
    state.counters["component_allocs"] = static_cast<double>(componentAllocations) / runs;
    state.counters["handle_allocs"] = static_cast<double>(handleAllocations) / runs;
#ifdef VASKOR_HAVE_SQLITE
    state.counters["sqlite_us"] = sqliteTotal / runs * 1e6;
#endif
  }
}

#ifdef VASKOR_HAVE_SQLITE
#define VASKOR_SQLITE_RUN(call) [] { return Bench().call(); }
#else
#define VASKOR_SQLITE_RUN(call) [] { return int64_t{0}; }
#endif

// The emptying DELETE is part of each timed run.
void ScriptOfInserts(benchmark::State& state) {
  TBench& bench = Bench();
  Compare(
      state, "script of parameterised INSERTs",
      [&] {
        bench.Run("DELETE FROM script");
        return bench.ComponentScript(bench.Script());
      },
      [&] {
        bench.Run("DELETE FROM script");
        return bench.HandleScript("script", kScript);
      },
      [&] {
#ifdef VASKOR_HAVE_SQLITE
        bench.Sql().Exec("DELETE FROM script");
        return bench.SqliteScript("script", kScript);
#else
        return int64_t{0};
#endif
      },
      kScript);
}

// Every run fills the table and empties it again untimed: the script writes into a table whose
// records are all free.
void ScriptIntoEmptiedTable(benchmark::State& state) {
  TBench& bench = Bench();
  Compare(
      state, "script of parameterised INSERTs into a table just emptied by DELETE",
      [&] {
        Untimed([&] { bench.EmptyEngineTable("emptied", kEmptied); });
        return bench.ComponentScript(bench.EmptiedScript());
      },
      [&] {
        Untimed([&] { bench.EmptyEngineTable("emptied", kEmptied); });
        return bench.HandleScript("emptied", kEmptied);
      },
      [&] {
#ifdef VASKOR_HAVE_SQLITE
        Untimed([&] { bench.EmptySqliteTable("emptied", kEmptied); });
        return bench.SqliteScript("emptied", kEmptied);
#else
        return int64_t{0};
#endif
      },
      kEmptied);
}

void PreparedPointSelect(benchmark::State& state) {
  // The tables are filled before the first side runs, outside any side's own call.
  Bench();
  Compare(
      state, "prepared point select, parameter changed", [] { return Bench().ComponentPointSelect(); },
      [] { return Bench().HandlePointSelect(); }, VASKOR_SQLITE_RUN(SqlitePointSelect));
}

void LiveResultWalk(benchmark::State& state) {
  Compare(
      state, "live result walked", [] { return Bench().ComponentWalk(); },
      [] { return Bench().HandleWalk(); }, VASKOR_SQLITE_RUN(SqliteWalk));
}

BENCHMARK(ScriptOfInserts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptIntoEmptiedTable)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PreparedPointSelect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LiveResultWalk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
