// What the table benchmarks share: the row count from the environment, a temporary folder that goes with
// the program, an engine with a directory in it, and SQLite opened with the benchmark's settings.
// Invariant: every folder, engine and database a benchmark opens here is closed and removed by its owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
class TDataCursor;
}

namespace vaskor::bench {

// The positive number in the environment variable `name`, or `fallback` when it is unset, empty or not
// positive.
int32_t EnvCount(const char* name, int32_t fallback);

// Rows of a benchmark: VASKOR_BENCH_ROWS, one million by default.
int32_t RowCount();

// A field definition with its physical size worked out, for the tables a benchmark creates.
inline TFieldDescriptor Field(uint16_t number, const char* name, TFieldDataType type, uint16_t size = 0) {
  TFieldDescriptor field;
  field.FieldNumber = number;
  field.Name = name;
  field.DataType = type;
  field.Size = size;
  CalcPhysicalFieldSize(field);
  return field;
}

// The folder "<temp>/vaskor_<program>_<pid>", emptied on creation and removed with the object.
class TBenchFolder {
 public:
  explicit TBenchFolder(const char* program);
  ~TBenchFolder();
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Table cache limits for the engine; zero keeps the engine's default.
struct TBenchCaches {
  int32_t DataBytes = 0;
  int32_t DataCount = 0;
  int32_t IndexBytes = 0;
  int32_t IndexCount = 0;
};

// A started engine with one session and the directory "Bench" in the subfolder "vaskor" of a benchmark
// folder. The directory goes before the engine stops, and the folder after.
class TBenchEngine {
 public:
  explicit TBenchEngine(const char* program, const TBenchCaches& caches = {});
  ~TBenchEngine();

  const std::filesystem::path& Folder() const { return folder_.Path(); }
  TDataDirectory& Directory() { return *directory_; }
  // Temporary result tables the engine has left in its folder, beyond the reservations it keeps.
  int LeftoverTemporaryFiles() const;

 private:
  TBenchFolder folder_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataDirectory> directory_;
};

// Prints "<program>: <what>" to stderr after what stdout holds, and aborts.
[[noreturn]] void Fail(const char* program, const char* what);

#ifdef VASKOR_HAVE_SQLITE
// One SQLite database of a benchmark; every call checked, a failure ends the program through Fail.
class TBenchSqlite {
 public:
  explicit TBenchSqlite(const char* program) : program_(program) {}
  ~TBenchSqlite();
  TBenchSqlite(const TBenchSqlite&) = delete;
  TBenchSqlite& operator=(const TBenchSqlite&) = delete;

  // Opens `path` with the journal mode, synchronous off and, unless null, the locking mode.
  void Open(const std::string& path, const char* journalMode, const char* lockingMode);
  bool IsOpen() const { return Db != nullptr; }
  void Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);
  void Check(int code);
  [[noreturn]] void Fail(const char* what) const { bench::Fail(program_, what); }

  sqlite3* Db = nullptr;

 private:
  const char* program_;
};
#endif

// Every visible column of every row of a result, read as a caller reads it: integers as they are, floats
// in hundredths, texts by length, each weighted by its column's place (1-based). `record` is scratch.
int64_t ValueChecksum(TDataCursor& cursor, std::vector<uint8_t>& record);
#ifdef VASKOR_HAVE_SQLITE
// The same term for column `column` (0-based) of SQLite's current row.
int64_t SqliteValueTerm(sqlite3_stmt* statement, int column);
#endif

}  // namespace vaskor::bench
