// Counting the records that pass a filter, side by side with SQLite's SELECT COUNT(*) over the same rows
// and indexes: conditions answered through an index read no records, one on an unindexed column reads
// them all. Each measure runs the engine, then SQLite, and shows speedup = SQLite's time / the engine's.
// VASKOR_BENCH_ROWS sets the row count (one million by default).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchhome.h"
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

const int32_t kRows = bench::RowCount();

// Row i: Qty i % 50, Name "n..." or "m..." spread over the alphabet, Extra i % 97 (no index) and Notes
// of three words out of a small vocabulary, so that each word is in a few percent of the rows.
struct TRow {
  int32_t Qty;
  // Room for the 20 characters of the Name column and a terminator. Notes below likewise holds the
  // 63 characters of its column plus one.
  char Name[21];
  int32_t Extra;
  char Notes[64];
};
// The row depends on i alone, so Fill and FillSqlite can each generate the table separately and
// still store the same data.
TRow MakeRow(int32_t i) {
  static const char* const kWords[] = {"north",   "south", "east",   "west",   "river",  "stone",  "field",
                                       "harbour", "mill",  "bridge", "market", "castle", "forest", "valley",
                                       "island",  "tower", "garden", "meadow", "lake",   "hill",   "orchard",
                                       "quarry",  "abbey", "manor",  "ferry"};
  constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  TRow row{};
  // Unsigned multiplication wraps at 2^32 and scatters neighbouring rows. Row 1 gives u =
  // 2654435761: u % 26 = 3 makes the name "d54435761", and word indexes 11, 8 and 18 make the
  // notes "castle mill lake". Row 0 gives u = 0 and "north north north", so a word can repeat
  // within a row.
  const uint32_t u = static_cast<uint32_t>(i) * 2654435761u;
  row.Qty = i % 50;
  std::snprintf(row.Name, sizeof row.Name, "%c%08u", 'a' + static_cast<char>(u % 26), u % 100000000u);
  row.Extra = i % 97;
  std::snprintf(row.Notes, sizeof row.Notes, "%s %s %s", kWords[u % kWordCount], kWords[(u / 7) % kWordCount],
                kWords[(u / 131) % kWordCount]);
  return row;
}

// Filter goes to the engine and Sql to SQLite. Both have to select the same rows, or the speedup
// compares different work.
struct TCondition {
  const char* Name;
  const char* Filter;
  const char* Sql;
};
// The position in this array is the benchmark argument. SQLite gets the prefix test as a range
// because its LIKE ignores case by default and so can't use an ordinary index, while 'n' <= Name <
// 'o' can. The text search counts in stock_words, which has one entry per stock row. With a
// million rows the first condition passes 1000000 / 50 = 20000 records and the last 10310.
const TCondition kConditions[] = {
    {"Qty = 7", "Qty = 7", "SELECT COUNT(*) FROM stock WHERE Qty = 7"},
    {"Qty BETWEEN 10 AND 20 AND Name LIKE 'n%'", "Qty BETWEEN 10 AND 20 AND Name LIKE 'n%'",
     "SELECT COUNT(*) FROM stock WHERE Qty BETWEEN 10 AND 20 AND Name >= 'n' AND Name < 'o'"},
    {"TEXTSEARCH('harbour' IN Notes)", "TEXTSEARCH('harbour' IN Notes)",
     "SELECT COUNT(*) FROM stock_words WHERE stock_words MATCH 'harbour'"},
    {"Extra = 5 (no index)", "Extra = 5", "SELECT COUNT(*) FROM stock WHERE Extra = 5"},
};

// Holds the same rows in an engine table and a SQLite database, both filled by the constructor, so
// the count methods only read.
class TBench {
 public:
  // The same memory as SQLite's page cache below.
  TBench() : home_("filters_bench", {192 << 20, (192 << 20) / 40, 128 << 20, (128 << 20) / 40}) {
    // The table has to exist before the cursor opens it, and the cursor has to be open before Fill
    // can append through it.
    CreateTable();
    Cursor = TDataCursor::Create(home_.Directory());
    Cursor->SetTableName("stock");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor();
    Fill();
#ifdef VASKOR_HAVE_SQLITE
    FillSqlite();
#endif
  }
  ~TBench() {
#ifdef VASKOR_HAVE_SQLITE
    // home_ is declared last and therefore destroyed first, yet the SQLite file lies in its
    // folder. The connection is let go here, while that folder's owner still exists.
    Sql.reset();
#endif
    Cursor->CloseCursor();
    Cursor->Destroy();
  }

  // The filter is added and dropped within the call, so the measured time includes both and the
  // next condition starts without this one.
  int32_t CountVaskor(const char* text) {
    TFilter* filter = Cursor->AddFilter(nullptr, text, nullptr, true, nullptr, false, true, false, false);
    Cursor->ActivateFilter(filter);
    const int32_t count = Cursor->GetRecordCount();
    Cursor->DropFilter(filter);
    return count;
  }

#ifdef VASKOR_HAVE_SQLITE
  // The statement is prepared anew on each call, matching the filter set-up in CountVaskor.
  // COUNT(*) yields exactly one row, so a result of -1 means the statement failed.
  int64_t CountSqlite(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Sql->Db, sql, -1, &statement, nullptr);
    int64_t count = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }
  std::unique_ptr<bench::TBenchSqlite> Sql = std::make_unique<bench::TBenchSqlite>("filters_bench");
#endif
  TDataCursor* Cursor = nullptr;

 private:
  void CreateTable() {
    std::vector<TFieldDescriptor> fields = {Field(1, "ID", fdInteger, 0, fsAutoInc),
                                            Field(2, "Name", fdString, 20), Field(3, "Qty", fdInteger),
                                            Field(4, "Extra", fdInteger), Field(5, "Notes", fdString, 63)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    // Indexes refer to fields by the numbers given above: 1 is ID, 3 Qty, 2 Name and 5 Notes.
    // Field 4, Extra, is left out on purpose of the unindexed condition.
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByQty";
    indexes[1].FieldNumbers[0] = 3;
    indexes[2].Name = "ByName";
    indexes[2].FieldNumbers[0] = 2;
    indexes[kTextIndexSlot].FieldNumbers[0] = 5;
    // A cursor of its own creates the table and is destroyed before the constructor opens the
    // lasting one, also exclusively.
    TDataCursor* creator = TDataCursor::Create(home_.Directory());
    creator->SetTableName("stock");
    creator->SetExclusive(true);
    creator->CreateTable(0, 1, 0, false, "", "Stock", 4096, 512, 0, nullptr, {}, {}, false, fields, 2,
                         indexes, false);
    creator->Destroy();
  }
  static TFieldDescriptor Field(uint16_t number, const char* name, TFieldDataType type, uint16_t size = 0,
                                TFieldSubType subType = fsNone) {
    TFieldDescriptor field;
    field.FieldNumber = number;
    field.Name = name;
    field.DataType = type;
    field.SubType = subType;
    field.Size = size;
    CalcPhysicalFieldSize(field);
    return field;
  }

  void Fill() {
    std::vector<uint8_t> record(Cursor->RecordSize());
    // Field numbers are looked up once, outside the loop, so the fill doesn't search by name for
    // each row.
    const auto number = [this](const char* name) { return Cursor->GetFieldDefByName(name)->FieldNumber; };
    const uint16_t name = number("Name");
    const uint16_t qty = number("Qty");
    const uint16_t extra = number("Extra");
    const uint16_t notes = number("Notes");
    for (int32_t i = 0; i < kRows; ++i) {
      const TRow row = MakeRow(i);
      // One buffer serves all rows, so it is initialised again before each. ID is not put here: it
      // is the auto-increment field.
      Cursor->InitRecord(record.data());
      uint8_t bytes[4];
      Cursor->PutField(name, record.data(), false, false, row.Name);
      // Integers are handed over as four little-endian bytes, strings as zero-terminated text.
      PutInt32LE(bytes, row.Qty);
      Cursor->PutField(qty, record.data(), false, false, bytes);
      PutInt32LE(bytes, row.Extra);
      Cursor->PutField(extra, record.data(), false, false, bytes);
      Cursor->PutField(notes, record.data(), false, false, row.Notes);
      Cursor->AppendRecord(record.data(), false, true);
    }
    Cursor->FlushBuffers(true, false, true, true, false);
  }

#ifdef VASKOR_HAVE_SQLITE
  void FillSqlite() {
    Sql->Open((home_.Folder() / "stock.db").string(), "OFF", nullptr);
    sqlite3* Db = Sql->Db;
    // A negative cache_size counts KiB: 196608 * 1024 equals the 192 << 20 bytes passed to home_.
    sqlite3_exec(Db, "PRAGMA cache_size=-196608;", nullptr, nullptr, nullptr);
    sqlite3_exec(
        Db,
        "CREATE TABLE stock (ID INTEGER PRIMARY KEY, Name TEXT, Qty INTEGER, Extra INTEGER, Notes TEXT);"
        "CREATE INDEX ByQty ON stock (Qty); CREATE INDEX ByName ON stock (Name);"
        "CREATE VIRTUAL TABLE stock_words USING fts4 (Notes);",
        nullptr, nullptr, nullptr);
    // One transaction around all inserts; otherwise each would commit by itself.
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO stock VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr);
    sqlite3_stmt* words = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO stock_words (docid, Notes) VALUES (?, ?)", -1, &words, nullptr);
    for (int32_t i = 0; i < kRows; ++i) {
      const TRow row = MakeRow(i);
      sqlite3_bind_int(insert, 1, i + 1);
      // SQLITE_STATIC lets SQLite read the text in place, which holds because row outlives the
      // step below.
      sqlite3_bind_text(insert, 2, row.Name, -1, SQLITE_STATIC);
      sqlite3_bind_int(insert, 3, row.Qty);
      sqlite3_bind_int(insert, 4, row.Extra);
      sqlite3_bind_text(insert, 5, row.Notes, -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      // The docid equals the ID of the stock row, so the two tables match one to one.
      sqlite3_bind_int(words, 1, i + 1);
      sqlite3_bind_text(words, 2, row.Notes, -1, SQLITE_STATIC);
      sqlite3_step(words);
      sqlite3_reset(words);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(words);
    // ANALYZE comes after the rows, so that the planner's statistics describe the full table.
    sqlite3_exec(Db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr);
  }
#endif

  bench::TBenchEngine home_;
};

// Built on the first call and shared by all conditions, so the tables are filled once per process.
TBench& Bench() {
  static TBench bench;
  return bench;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void CountPassing(benchmark::State& state) {
  const TCondition& condition = kConditions[state.range(0)];
  TBench& bench = Bench();
  state.SetLabel(condition.Name);
  double vaskor = 0;
  double sqlite = 0;
  int64_t counted = 0;
  // Stays -1 in a build without SQLite, where the speedup is reported as 0.
  int64_t sqliteCounted = -1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    counted = bench.CountVaskor(condition.Filter);
    const double mine = Seconds(start);
    vaskor += mine;
    // Only the engine's time is given to the library, so SQLite's run in the same iteration
    // doesn't count towards the reported time.
    state.SetIterationTime(mine);
#ifdef VASKOR_HAVE_SQLITE
    const auto theirs = std::chrono::steady_clock::now();
    sqliteCounted = bench.CountSqlite(condition.Sql);
    sqlite += Seconds(theirs);
#endif
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(counted);
  state.counters["sqlite_records"] = static_cast<double>(sqliteCounted);
  state.counters["vaskor_ms"] = vaskor / iterations * 1000;
  state.counters["sqlite_ms"] = sqlite / iterations * 1000;
  // Totals over the same iterations: 2 ms for the engine and 10 ms for SQLite give 5.
  state.counters["speedup"] = vaskor > 0 ? sqlite / vaskor : 0;
}
// The range covers indexes 0 to 3 of kConditions; a fifth condition needs a higher end.
BENCHMARK(CountPassing)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
