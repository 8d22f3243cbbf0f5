// SQL statements over t1 (and t2, which joins it) side by side with SQLite: the same rows in both engines,
// each statement prepared once and run at least three times, with the CPU-time ratio engine/SQLite (min,
// median, max), the peak resident memory and a checksum of every result from both sides, which must
// agree. The cases are a table, so that further statements join as rows; the joins of 8 to 64 small
// tables linked in scrambled order are rows of it too. VASKOR_BENCH_ROWS sets the row
// count (one million by default) and VASKOR_BENCH_FINDS the point selects (100,000).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchhome.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_DUMP_STATS
#endif

namespace vaskor {
namespace {

const int32_t kRows = bench::RowCount();
const int32_t kFinds = bench::EnvCount("VASKOR_BENCH_FINDS", 100000);
// At least three runs; more (VASKOR_BENCH_RUNS) let a profile see past the first, cold one.
const int kRuns = std::max(3, bench::EnvCount("VASKOR_BENCH_RUNS", 3));
constexpr int32_t kLoadFlushRows = 65536;

// Row i (1-based id): grp 0..999, a name, an amount and a note.
struct TRow {
  int32_t Id;
  int32_t Grp;
  char Name[41];
  double Amount;
  char Note[101];
};
TRow MakeRow(int32_t id) {
  TRow row{};
  const uint32_t u = static_cast<uint32_t>(id) * 2654435761u;
  row.Id = id;
  row.Grp = static_cast<int32_t>(u % 1000);
  std::snprintf(row.Name, sizeof row.Name, "name %08u", u % 100000000u);
  row.Amount = static_cast<double>(u % 1000003u) / 100.0;
  std::snprintf(row.Note, sizeof row.Note, "note of row %d with some words", id);
  return row;
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// How a case's result is summed into its checksum.
enum TChecksum : uint8_t {
  ckFirstId,    // the first column of every row, as ids
  ckAllValues,  // every column of every row: integers as they are, floats in hundredths
  ckRowsAffected,
};

// One statement of the comparison: the engine's text, SQLite's, whether the engine's result is live,
// whether it runs once per random id (a point select), its checksum, whether it runs inside a
// transaction that is rolled back afterwards, untimed (so that a DELETE finds its rows again), and the
// table it fills, emptied untimed before each run.
struct TCase {
  const char* Name;
  const char* Engine;
  const char* Sqlite;
  bool Live;
  bool PerId;
  TChecksum Sum = ckFirstId;
  bool RolledBack = false;
  const char* Filled = nullptr;
};
// The many-table joins: tables s1..s64 of 10 rows and m1..m64 of 1,000, row r of table i leading by
// nxt to the row of the next table whose primary key is ((r * 7 + i) % rows) + 1. A join of n tables lists
// them and their links each in its own order, shuffled with a fixed seed.
constexpr int32_t kChainTables = 64;
constexpr int32_t kChainSizes[] = {10, 1000};
std::string ChainTable(int32_t rows, int32_t n) {
  return (rows == 10 ? "s" : "m") + std::to_string(n);
}
int32_t ChainNext(int32_t rows, int32_t table, int32_t row) {
  return (row * 7 + table) % rows + 1;
}
const char* ChainJoin(int32_t tables, int32_t rows) {
  static std::vector<std::unique_ptr<std::string>> texts;
  std::mt19937 random(static_cast<uint32_t>(tables * 7919 + rows));
  std::vector<int32_t> from(static_cast<size_t>(tables));
  for (int32_t i = 0; i < tables; ++i) from[static_cast<size_t>(i)] = i + 1;
  std::vector<int32_t> links(from.begin(), from.end() - 1);
  std::shuffle(from.begin(), from.end(), random);
  std::shuffle(links.begin(), links.end(), random);
  std::string text = "SELECT " + ChainTable(rows, 1) + ".id, " + ChainTable(rows, tables) + ".id FROM ";
  for (size_t i = 0; i < from.size(); ++i) text += (i > 0 ? ", " : "") + ChainTable(rows, from[i]);
  for (size_t i = 0; i < links.size(); ++i) {
    text += (i > 0 ? " AND " : " WHERE ") + ChainTable(rows, links[i]) +
            ".nxt = " + ChainTable(rows, links[i] + 1) + ".id";
  }
  texts.push_back(std::make_unique<std::string>(text));
  return texts.back()->c_str();
}
#define CHAIN_CASE(tables, rows)                                                              \
  {                                                                                           \
    "join of " #tables " tables of " #rows " rows by primary keys, links in scrambled order", \
        ChainJoin(tables, rows), ChainJoin(tables, rows), false, false, ckAllValues           \
  }

const TCase kCases[] = {
    {"point select by id", "SELECT * FROM t1 WHERE id = ?", "SELECT * FROM t1 WHERE id = ?", true, true},
    {"grp BETWEEN 10 AND 19 live", "SELECT * FROM t1 WHERE grp BETWEEN 10 AND 19",
     "SELECT * FROM t1 WHERE grp BETWEEN 10 AND 19", true, false},
    {"grp BETWEEN 10 AND 19 canned", "SELECT id, grp, name, amount FROM t1 WHERE grp BETWEEN 10 AND 19",
     "SELECT id, grp, name, amount FROM t1 WHERE grp BETWEEN 10 AND 19", false, false},
    {"ORDER BY amount, all rows", "SELECT id, amount FROM t1 ORDER BY amount",
     "SELECT id, amount FROM t1 ORDER BY amount", false, false},
    {"ORDER BY amount TOP 100", "SELECT id, amount FROM t1 ORDER BY amount TOP 100",
     "SELECT id, amount FROM t1 ORDER BY amount LIMIT 100", false, false},
    {"GROUP BY grp with COUNT, SUM, AVG, MIN, MAX",
     "SELECT grp, COUNT(*), SUM(amount), AVG(amount), MIN(name), MAX(id) FROM t1 GROUP BY grp",
     "SELECT grp, COUNT(*), SUM(amount), AVG(amount), MIN(name), MAX(id) FROM t1 GROUP BY grp", false, false,
     ckAllValues},
    {"DISTINCT grp", "SELECT DISTINCT grp FROM t1", "SELECT DISTINCT grp FROM t1", false, false, ckAllValues},
    {"UPDATE 100,000 rows by indexed WHERE",
     "UPDATE t1 SET amount = amount + 1 WHERE grp BETWEEN 100 AND 199",
     "UPDATE t1 SET amount = amount + 1 WHERE grp BETWEEN 100 AND 199", false, false, ckRowsAffected},
    {"UPDATE 100,000 rows by unindexed WHERE",
     "UPDATE t1 SET amount = amount + 1 WHERE name < 'name 10000000'",
     "UPDATE t1 SET amount = amount + 1 WHERE name < 'name 10000000'", false, false, ckRowsAffected},
    {"DELETE 100,000 rows", "DELETE FROM t1 WHERE grp BETWEEN 500 AND 599",
     "DELETE FROM t1 WHERE grp BETWEEN 500 AND 599", false, false, ckRowsAffected, true},
    {"JOIN t2 to t1 by id, live requested",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10", true, false},
    {"JOIN t2 to t1 by id, canned",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10", false, false},
    {"LEFT JOIN t2 to t1 by id",
     "SELECT t2.id, t1.name, t2.qty FROM t2 LEFT JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10",
     "SELECT t2.id, t1.name, t2.qty FROM t2 LEFT JOIN t1 ON t1.id = t2.t1id WHERE t2.qty < 10", false, false},
    {"JOIN t2 to t1 by id and grp, through the filter",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id AND t1.grp < 500 WHERE t2.qty < 10",
     "SELECT t2.id, t1.name, t2.qty FROM t2 JOIN t1 ON t1.id = t2.t1id AND t1.grp < 500 WHERE t2.qty < 10", false,
     false},
    {"grp IN a sub-query of t2", "SELECT id, name FROM t1 WHERE grp IN (SELECT t1id FROM t2 WHERE qty < 5)",
     "SELECT id, name FROM t1 WHERE grp IN (SELECT t1id FROM t2 WHERE qty < 5)", false, false},
    {"INSERT INTO t3 SELECT 200,000 rows of t1", "INSERT INTO t3 SELECT * FROM t1 WHERE grp < 200",
     "INSERT INTO t3 SELECT * FROM t1 WHERE grp < 200", false, false, ckRowsAffected, false, "t3"},
    {"UNION of grp and t2.t1id", "SELECT grp FROM t1 UNION SELECT t1id FROM t2",
     "SELECT grp FROM t1 UNION SELECT t1id FROM t2", false, false, ckAllValues},
    {"INTERSECT of grp and t2.t1id", "SELECT grp FROM t1 INTERSECT SELECT t1id FROM t2",
     "SELECT grp FROM t1 INTERSECT SELECT t1id FROM t2", false, false, ckAllValues},
    {"JOIN of 4,000 texts of varying length by an indexed text, through the filter",
     "SELECT w1.id, w2.id FROM w1 JOIN w2 ON w2.word = w1.word AND w2.n <= w1.n",
     "SELECT w1.id, w2.id FROM w1 JOIN w2 ON w2.word = w1.word AND w2.n <= w1.n", false, false, ckAllValues},
    CHAIN_CASE(8, 10),
    CHAIN_CASE(16, 10),
    CHAIN_CASE(32, 10),
    CHAIN_CASE(64, 10),
    CHAIN_CASE(8, 1000),
    CHAIN_CASE(16, 1000),
    CHAIN_CASE(32, 1000),
    CHAIN_CASE(64, 1000),
};

// w1 and w2 row i (1-based id, 4,000 rows each): n = i and a word of 3 to 19 letters that rows 1,500
// apart share, so that a join by the word reads texts of a new length at almost every outer row.
constexpr int32_t kWordRows = 4000;
std::string WordOf(int32_t id) {
  const int32_t key = id % 1500;
  std::string word;
  for (int32_t rest = key + 1; rest > 0; rest /= 26) word += static_cast<char>('a' + rest % 26);
  word.resize(static_cast<size_t>(3 + (key * 7) % 17), 'q');
  return word;
}

// t2 row i (1-based id, 100,000 rows): the t1 row it refers to and a quantity 0..99.
constexpr int32_t kJoinedRows = 100000;
int32_t JoinedT1Id(int32_t id) {
  return static_cast<int32_t>((static_cast<uint32_t>(id) * 2246822519u) % static_cast<uint32_t>(kRows)) + 1;
}
int32_t JoinedQty(int32_t id) {
  return static_cast<int32_t>((static_cast<uint32_t>(id) * 3266489917u >> 7) % 100u);
}

class TBench {
 public:
  TBench() : home_("sql_bench", {192 << 20, (192 << 20) / 40, 128 << 20, (128 << 20) / 40}) {
    home_.Directory().Session().SetPrivateDir(home_.Folder().string());
    CreateTable();
#ifdef VASKOR_HAVE_SQLITE
    FillSqlite();
#endif
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> pick(1, kRows);
    ids_.resize(static_cast<size_t>(kFinds));
    for (int32_t& id : ids_) id = pick(random);
  }

  // Runs the case once on the engine: the checksum (sum of ids and row count). Never inlined, so that a
  // profiler can collect it alone.
  [[gnu::noinline]] int64_t RunEngine(const TCase& c) {
    TQueryStatement& statement = Statement(c);
    int64_t sum = 0;
    if (c.Sum == ckRowsAffected) {
      statement.Execute({}, nullptr, false);
      return statement.RowsAffected;
    }
    if (c.Sum == ckAllValues) return bench::ValueChecksum(*statement.Execute({}, nullptr, false), record_);
    if (!c.PerId) return Checksum(*statement.Execute({}, nullptr, false));
    TFieldDescriptor parameter;
    parameter.DataType = fdInteger;
    CalcPhysicalFieldSize(parameter);
    const TFieldDescriptor* list[] = {&parameter};
    uint8_t record[5] = {1, 0, 0, 0, 0};
    for (const int32_t id : ids_) {
      PutInt32LE(record + 1, id);
      sum += Checksum(*statement.Execute(list, record, false));
    }
    return sum;
  }

  // The untimed steps around a rolled-back case.
  void BeginEngineCase(const TCase& c) {
    if (c.Filled != nullptr) EmptyEngineTable(c.Filled);
    if (!c.RolledBack) return;
    // On the database the statement's table was opened in, and on t1 alone, so that the results of the
    // other cases stay out of it.
    const std::string tables[] = {"t1"};
    TargetDatabase(c).StartTransaction(false, tables);
  }
  void EndEngineCase(const TCase& c) {
    if (c.RolledBack) TargetDatabase(c).Rollback(false);
  }

#ifdef VASKOR_HAVE_SQLITE
  int64_t RunSqlite(const TCase& c) {
    sqlite3_stmt* statement = Sql->Prepare(c.Sqlite);
    int64_t sum = 0;
    const auto read = [&] {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        if (c.Sum == ckAllValues) {
          for (int n = 0; n < sqlite3_column_count(statement); ++n) sum += bench::SqliteValueTerm(statement, n);
        } else {
          sum += sqlite3_column_int64(statement, 0) * 1000003 + 1;
        }
      }
      sqlite3_reset(statement);
      if (c.Sum == ckRowsAffected) sum = sqlite3_changes(Sql->Db);
    };
    if (!c.PerId) {
      read();
    } else {
      for (const int32_t id : ids_) {
        sqlite3_bind_int(statement, 1, id);
        read();
      }
    }
    sqlite3_finalize(statement);
    return sum;
  }
  void BeginSqliteCase(const TCase& c) {
    if (c.Filled != nullptr) Sql->Exec(("DELETE FROM " + std::string(c.Filled)).c_str());
    if (c.RolledBack) Sql->Exec("BEGIN");
  }
  void EndSqliteCase(const TCase& c) {
    if (c.RolledBack) Sql->Exec("ROLLBACK");
  }
  std::unique_ptr<bench::TBenchSqlite> Sql = std::make_unique<bench::TBenchSqlite>("sql_bench");
#endif

  // Frees the prepared statements; their temporary result tables must go with them.
  ~TBench() {
    for (TQueryStatement*& statement : statements_) {
      if (statement != nullptr) statement->FreeStatement();
      statement = nullptr;
    }
    std::fprintf(stderr, "sql_bench: temporary files left after the run: %d\n", LeftoverTemporaryFiles());
  }

  int LeftoverTemporaryFiles() const { return home_.LeftoverTemporaryFiles(); }

 private:
  TDataDirectory& TargetDatabase(const TCase& c) { return *Statement(c).Query()->FirstSourceTable()->Database; }

  // One prepared statement per case, kept for every run.
  TQueryStatement& Statement(const TCase& c) {
    auto& slot = statements_[&c - kCases];
    if (slot == nullptr) {
      TDataDirectory& directory = home_.Directory();
      slot = directory.AddStatement(std::make_unique<TQueryStatement>(directory));
      slot->RequestLive = c.Live;
      slot->SetMaxRowCount(-1);
      slot->Prepare(c.Engine);
    }
    return *slot;
  }

  // Ids and row count of a result, read through the cursor as a caller reads it.
  int64_t Checksum(TDataCursor& cursor) {
    int64_t sum = 0;
    record_.resize(cursor.RecordSize());
    const uint16_t offset = cursor.GetFieldDef(1)->RecordOffset;
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record_.data()) == 0) sum += int64_t{GetInt32LE(record_.data() + offset + 1)} * 1000003 + 1;
    return sum;
  }

  void CreateTable() {
    using bench::Field;
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "grp", fdInteger),
                                            Field(3, "name", fdString, 40), Field(4, "amount", fdFloat),
                                            Field(5, "note", fdString, 100)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByGrp";
    indexes[1].FieldNumbers[0] = 2;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(home_.Directory());
    cursor->SetTableName("t1");
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "t1", 4096, 512, 0, nullptr, {}, {}, false, fields, 1, indexes, true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; id <= kRows; ++id) {
      const TRow row = MakeRow(id);
      cursor->InitRecord(record.data());
      uint8_t bytes[8];
      PutInt32LE(bytes, row.Id);
      cursor->PutField(1, record.data(), false, false, bytes);
      PutInt32LE(bytes, row.Grp);
      cursor->PutField(2, record.data(), false, false, bytes);
      cursor->PutField(3, record.data(), false, false, row.Name);
      std::memcpy(bytes, &row.Amount, 8);
      cursor->PutField(4, record.data(), false, false, bytes);
      cursor->PutField(5, record.data(), false, false, row.Note);
      cursor->AppendRecord(record.data(), false, true);
      // An exclusive cursor keeps its written buffers until a flush: flushing as the load goes keeps the
      // cache within its limits instead of holding the whole table dirty.
      if (id % kLoadFlushRows == 0) cursor->FlushBuffers(true, false, true, true, false);
    }
    cursor->FlushBuffers(true, false, true, true, false);
    cursor->CloseCursor();
    cursor->Destroy();
    CreateJoinedTable();
    CreateChainTables();
    CreateWordTables();
    // t3 has t1's layout and indexes; INSERT ... SELECT fills it.
    cursor = TDataCursor::Create(home_.Directory());
    cursor->SetTableName("t3");
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "t3", 4096, 512, 0, nullptr, {}, {}, false, fields, 1, indexes,
                        true);
    cursor->CloseCursor();
    cursor->Destroy();
  }

  // By DELETE: the INSERT statement prepared before keeps the table open.
  void EmptyEngineTable(const char* table) {
    TDataDirectory& directory = home_.Directory();
    auto statement = std::make_unique<TQueryStatement>(directory);
    statement->Prepare("DELETE FROM " + std::string(table));
    statement->Execute({}, nullptr, false);
    statement->FreeStatement();
  }

  void CreateJoinedTable() {
    using bench::Field;
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "t1id", fdInteger),
                                            Field(3, "qty", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[1].Name = "ByT1Id";
    indexes[1].FieldNumbers[0] = 2;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(home_.Directory());
    cursor->SetTableName("t2");
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "t2", 4096, 512, 0, nullptr, {}, {}, false, fields, 1, indexes,
                        true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; id <= kJoinedRows; ++id) {
      cursor->InitRecord(record.data());
      uint8_t bytes[4];
      PutInt32LE(bytes, id);
      cursor->PutField(1, record.data(), false, false, bytes);
      PutInt32LE(bytes, JoinedT1Id(id));
      cursor->PutField(2, record.data(), false, false, bytes);
      PutInt32LE(bytes, JoinedQty(id));
      cursor->PutField(3, record.data(), false, false, bytes);
      cursor->AppendRecord(record.data(), false, true);
      if (id % kLoadFlushRows == 0) cursor->FlushBuffers(true, false, true, true, false);
    }
    cursor->FlushBuffers(true, false, true, true, false);
    cursor->CloseCursor();
    cursor->Destroy();
  }

  void CreateChainTables() {
    using bench::Field;
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "nxt", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0].FieldNumbers[0] = 1;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    for (const int32_t rows : kChainSizes) {
      for (int32_t n = 1; n <= kChainTables; ++n) {
        const std::string name = ChainTable(rows, n);
        TDataCursor* cursor = TDataCursor::Create(home_.Directory());
        cursor->SetTableName(name);
        cursor->SetExclusive(true);
        cursor->CreateTable(0, 1, 0, false, "", name, 4096, 512, 0, nullptr, {}, {}, false, fields, 0,
                            indexes, true);
        std::vector<uint8_t> record(cursor->RecordSize());
        for (int32_t id = 1; id <= rows; ++id) {
          cursor->InitRecord(record.data());
          uint8_t bytes[4];
          PutInt32LE(bytes, id);
          cursor->PutField(1, record.data(), false, false, bytes);
          PutInt32LE(bytes, ChainNext(rows, n, id));
          cursor->PutField(2, record.data(), false, false, bytes);
          cursor->AppendRecord(record.data(), false, true);
        }
        cursor->FlushBuffers(true, false, true, true, false);
        cursor->CloseCursor();
        cursor->Destroy();
      }
    }
  }

  // w1 without a secondary index, w2 with one on its word.
  void CreateWordTables() {
    using bench::Field;
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "n", fdInteger),
                                            Field(3, "word", fdString, 20)};
    for (const char* name : {"w1", "w2"}) {
      std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
      indexes[0].FieldNumbers[0] = 1;
      const bool indexed = std::string(name) == "w2";
      if (indexed) {
        indexes[1].Name = "ByWord";
        indexes[1].FieldNumbers[0] = 3;
      }
      indexes[kTextIndexSlot] = TextIndexDescriptor();
      TDataCursor* cursor = TDataCursor::Create(home_.Directory());
      cursor->SetTableName(name);
      cursor->SetExclusive(true);
      cursor->CreateTable(0, 1, 0, false, "", name, 4096, 512, 0, nullptr, {}, {}, false, fields,
                          indexed ? 1 : 0, indexes, true);
      std::vector<uint8_t> record(cursor->RecordSize());
      for (int32_t id = 1; id <= kWordRows; ++id) {
        cursor->InitRecord(record.data());
        uint8_t bytes[4];
        PutInt32LE(bytes, id);
        cursor->PutField(1, record.data(), false, false, bytes);
        cursor->PutField(2, record.data(), false, false, bytes);
        const std::string word = WordOf(id);
        cursor->PutField(3, record.data(), false, false, word.c_str());
        cursor->AppendRecord(record.data(), false, true);
      }
      cursor->FlushBuffers(true, false, true, true, false);
      cursor->CloseCursor();
      cursor->Destroy();
    }
  }

#ifdef VASKOR_HAVE_SQLITE
  void FillSqlite() {
    Sql->Open((home_.Folder() / "t1.db").string(), "OFF", nullptr);
    Sql->Exec("PRAGMA cache_size=-327680;");
    Sql->Exec("CREATE TABLE t1 (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(40), amount FLOAT, "
              "note VARCHAR(100)); CREATE INDEX ByGrp ON t1 (grp);");
    Sql->Exec("BEGIN");
    sqlite3_stmt* insert = Sql->Prepare("INSERT INTO t1 VALUES (?, ?, ?, ?, ?)");
    for (int32_t id = 1; id <= kRows; ++id) {
      const TRow row = MakeRow(id);
      sqlite3_bind_int(insert, 1, row.Id);
      sqlite3_bind_int(insert, 2, row.Grp);
      sqlite3_bind_text(insert, 3, row.Name, -1, SQLITE_STATIC);
      sqlite3_bind_double(insert, 4, row.Amount);
      sqlite3_bind_text(insert, 5, row.Note, -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Sql->Exec(
        "CREATE TABLE t2 (id INTEGER PRIMARY KEY, t1id INTEGER, qty INTEGER); CREATE INDEX ByT1Id ON t2 "
        "(t1id);");
    insert = Sql->Prepare("INSERT INTO t2 VALUES (?, ?, ?)");
    for (int32_t id = 1; id <= kJoinedRows; ++id) {
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_int(insert, 2, JoinedT1Id(id));
      sqlite3_bind_int(insert, 3, JoinedQty(id));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Sql->Exec(
        "CREATE TABLE t3 (id INTEGER PRIMARY KEY, grp INTEGER, name VARCHAR(40), amount FLOAT, "
        "note VARCHAR(100)); CREATE INDEX t3ByGrp ON t3 (grp);");
    for (const int32_t rows : kChainSizes) {
      for (int32_t n = 1; n <= kChainTables; ++n) {
        const std::string name = ChainTable(rows, n);
        Sql->Exec(("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, nxt INTEGER)").c_str());
        insert = Sql->Prepare(("INSERT INTO " + name + " VALUES (?, ?)").c_str());
        for (int32_t id = 1; id <= rows; ++id) {
          sqlite3_bind_int(insert, 1, id);
          sqlite3_bind_int(insert, 2, ChainNext(rows, n, id));
          sqlite3_step(insert);
          sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
      }
    }
    Sql->Exec(
        "CREATE TABLE w1 (id INTEGER PRIMARY KEY, n INTEGER, word VARCHAR(20)); CREATE TABLE w2 (id INTEGER "
        "PRIMARY KEY, n INTEGER, word VARCHAR(20)); CREATE INDEX ByWord ON w2 (word);");
    for (const char* name : {"w1", "w2"}) {
      insert = Sql->Prepare(("INSERT INTO " + std::string(name) + " VALUES (?, ?, ?)").c_str());
      for (int32_t id = 1; id <= kWordRows; ++id) {
        const std::string word = WordOf(id);
        sqlite3_bind_int(insert, 1, id);
        sqlite3_bind_int(insert, 2, id);
        sqlite3_bind_text(insert, 3, word.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
    }
    Sql->Exec("COMMIT; ANALYZE;");
  }
#endif

  bench::TBenchEngine home_;
  std::vector<int32_t> ids_;
  std::vector<uint8_t> record_;
  std::array<TQueryStatement*, std::size(kCases)> statements_{};
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

void RunCase(benchmark::State& state) {
  const TCase& c = kCases[state.range(0)];
  TBench& bench = Bench();
  state.SetLabel(c.Name);
  std::vector<double> ratios;
  int64_t mine = 0;
  int64_t theirs = -1;
  double engineTotal = 0;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      bench.BeginEngineCase(c);
      const double start = CpuSeconds();
      mine = bench.RunEngine(c);
      const double engine = CpuSeconds() - start;
      // Under callgrind (--toggle-collect='*TBench::RunEngine*') each run's instructions stand alone:
      // the first, cold run apart from the warm ones.
      CALLGRIND_DUMP_STATS;
      bench.EndEngineCase(c);
      engineTotal += engine;
      state.SetIterationTime(engine);
#ifdef VASKOR_HAVE_SQLITE
      bench.BeginSqliteCase(c);
      const double between = CpuSeconds();
      theirs = bench.RunSqlite(c);
      const double sqlite = CpuSeconds() - between;
      bench.EndSqliteCase(c);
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
  state.counters["engine_ms"] = engineTotal / static_cast<double>(ratios.empty() ? kRuns : ratios.size()) * 1000;
  state.counters["checksums_agree"] = mine == theirs ? 1 : 0;
  state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentKiB()) / 1024.0;
  // The prepared statements keep their result tables until they are freed.
  state.counters["result_files"] = bench.LeftoverTemporaryFiles();
  if (mine != theirs) {
    std::fprintf(stderr, "sql_bench: %s: checksum %" PRId64 " differs from SQLite's %" PRId64 "\n", c.Name, mine,
                 theirs);
  }
}
BENCHMARK(RunCase)
    ->DenseRange(0, static_cast<int>(std::size(kCases)) - 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
