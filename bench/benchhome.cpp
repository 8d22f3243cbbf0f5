// What the table benchmarks share: row count, temporary folder, engine and SQLite set-up and tear-down.
// Invariant: the folder is removed only after the engine and the database in it are closed.
#include "bench/benchhome.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"

namespace vaskor::bench {

int32_t EnvCount(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  // Parsing stops at the first character that is not a digit: "500k" gives 500, while "abc" gives
  // 0 and so takes the fallback.
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<int32_t>(value) : fallback;
}

int32_t RowCount() {
  return EnvCount("VASKOR_BENCH_ROWS", 1000000);
}

TBenchFolder::TBenchFolder(const char* program)
    : path_(std::filesystem::temp_directory_path() /
            ("vaskor_" + std::string(program) + "_" + std::to_string(getpid()))) {
  // A folder left by an earlier process with the same name and process id would mix old files into
  // this run. Unlike the destructor, this call throws when it fails.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TBenchFolder::~TBenchFolder() {
  // The overload with an error code is used so that a file that cannot be removed does not throw
  // out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// folder_ is declared before engine_, so it exists before the engine and is destroyed after it.
TBenchEngine::TBenchEngine(const char* program, const TBenchCaches& caches) : folder_(program) {
  std::filesystem::create_directories(folder_.Path() / "vaskor");
  // The limits are set before Start, so the engine runs with them from its first table on.
  if (caches.DataBytes > 0) engine_.SetMaxTableDataBufferSize(caches.DataBytes);
  if (caches.DataCount > 0) engine_.SetMaxTableDataBufferCount(caches.DataCount);
  if (caches.IndexBytes > 0) engine_.SetMaxTableIndexBufferSize(caches.IndexBytes);
  if (caches.IndexCount > 0) engine_.SetMaxTableIndexBufferCount(caches.IndexCount);
  engine_.Start("vaskor.lck", TServerSettings{});
  // The order is fixed by what each step needs: the session comes from the started engine, and the
  // directory is built on that session and on the subfolder created above.
  session_ = engine_.CreateSession();
  directory_ = std::make_unique<TDataDirectory>(*session_, "Bench", (folder_.Path() / "vaskor").string());
}

TBenchEngine::~TBenchEngine() {
  // The directory refers to a session of the engine, so it is released while the engine still
  // runs.
  directory_.reset();
  engine_.Stop();
}

void Fail(const char* program, const char* what) {
  // Flushed first because abort need not write out buffered output, and results printed so far
  // should appear before the error.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::abort();
}

#ifdef VASKOR_HAVE_SQLITE
TBenchSqlite::~TBenchSqlite() {
  // SQLite can leave a handle behind even when opening failed, so the test is on the pointer and
  // not on success.
  if (Db != nullptr) sqlite3_close(Db);
}

void TBenchSqlite::Open(const std::string& path, const char* journalMode, const char* lockingMode) {
  Check(sqlite3_open(path.c_str(), &Db));
  Exec(("PRAGMA journal_mode=" + std::string(journalMode)).c_str());
  Exec("PRAGMA synchronous=OFF");
  if (lockingMode != nullptr) Exec(("PRAGMA locking_mode=" + std::string(lockingMode)).c_str());
}

void TBenchSqlite::Exec(const char* sql) {
  Check(sqlite3_exec(Db, sql, nullptr, nullptr, nullptr));
}

sqlite3_stmt* TBenchSqlite::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // The length -1 makes SQLite read up to the terminating zero. The caller must finalize the
  // statement before this object goes, since sqlite3_close refuses a database with open
  // statements.
  Check(sqlite3_prepare_v2(Db, sql, -1, &statement, nullptr));
  return statement;
}

void TBenchSqlite::Check(int code) {
  // The fixed text stands in when no handle exists to ask for a message.
  if (code != SQLITE_OK) Fail(Db != nullptr ? sqlite3_errmsg(Db) : "sqlite3_open");
}
#endif

int TBenchEngine::LeftoverTemporaryFiles() const {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    // Counts regular files with an underscore in the name and an extension other than ".db". The
    // iterator does not descend, so the files in the "vaskor" subfolder are not looked at.
    if (entry.is_regular_file() && entry.path().filename().string().find('_') != std::string::npos &&
        entry.path().extension() != ".db") {
      ++count;
    }
  }
  // The empty reservations the engine keeps for its next results are held, not left.
  return count - static_cast<int>(const_cast<TDataEngine&>(engine_).KeptReservationCount());
}

int64_t ValueChecksum(TDataCursor& cursor, std::vector<uint8_t>& record) {
  int64_t sum = 0;
  record.resize(cursor.RecordSize());
  uint8_t* image = record.data();
  uint8_t value[1024];
  cursor.SetToBegin();
  while (cursor.GetNextRecord(image) == 0) {
    int64_t place = 0;
    for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
      const TFieldDescriptor& field = *cursor.GetFieldDef(n);
      // Hidden fields are skipped before the place advances, so places match SQLite's columns:
      // with A, a hidden H and B, B has place 2, not 3.
      if (field.Hidden != 0) continue;
      ++place;
      bool isNull = false;
      cursor.GetField(n, image, isNull, value);
      // A null adds nothing but has used up its place, so the columns after it keep their weight.
      if (isNull) continue;
      int64_t term = 0;
      switch (field.DataType) {
        case fdInteger:
          // The cast restores the sign before widening: the bytes FF FF FF FF count as -1, not
          // 4294967295.
          term = static_cast<int32_t>(GetInt32LE(value));
          break;
        case fdLargeInt:
          std::memcpy(&term, value, 8);
          break;
        case fdFloat: {
          double number = 0;
          std::memcpy(&number, value, 8);
          // Rounding to hundredths hides tiny differences in the last bits: 12.34 becomes 1234.
          term = std::llround(number * 100);
          break;
        }
        case fdString:
          // The search for the terminator is bounded by the buffer, so a text that fills it is
          // still measured within it.
          term = static_cast<int64_t>(strnlen(reinterpret_cast<const char*>(value), sizeof value));
          break;
        default:
          break;
      }
      // A row of 7, "abc" and 1.5 adds 1*7 + 2*3 + 3*150 = 463.
      sum += place * term;
    }
  }
  return sum;
}

#ifdef VASKOR_HAVE_SQLITE
int64_t SqliteValueTerm(sqlite3_stmt* statement, int column) {
  // Turns the 0-based column into the 1-based place ValueChecksum uses, so equal results give
  // equal sums.
  const int64_t place = column + 1;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return place * sqlite3_column_int64(statement, column);
    case SQLITE_FLOAT:
      return place * std::llround(sqlite3_column_double(statement, column) * 100);
    case SQLITE_TEXT:
      return place *
             static_cast<int64_t>(std::strlen(reinterpret_cast<const char*>(sqlite3_column_text(statement, column))));
    default:
      // Nulls and blobs add nothing, like nulls and the types without a case in ValueChecksum.
      return 0;
  }
}
#endif

}  // namespace vaskor::bench
