// What the table benchmarks share: row count, temporary folder, engine and SQLite set-up and tear-down.
// Invariant: the folder is removed only after the engine and the database in it are closed.
#include "bench/benchhome.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vaskor::bench {

int32_t EnvCount(const char* name, int32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<int32_t>(value) : fallback;
}

int32_t RowCount() {
  return EnvCount("VASKOR_BENCH_ROWS", 1000000);
}

TBenchFolder::TBenchFolder(const char* program)
    : path_(std::filesystem::temp_directory_path() /
            ("vaskor_" + std::string(program) + "_" + std::to_string(getpid()))) {
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TBenchFolder::~TBenchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TBenchEngine::TBenchEngine(const char* program, const TBenchCaches& caches) : folder_(program) {
  std::filesystem::create_directories(folder_.Path() / "vaskor");
  if (caches.DataBytes > 0) engine_.SetMaxTableDataBufferSize(caches.DataBytes);
  if (caches.DataCount > 0) engine_.SetMaxTableDataBufferCount(caches.DataCount);
  if (caches.IndexBytes > 0) engine_.SetMaxTableIndexBufferSize(caches.IndexBytes);
  if (caches.IndexCount > 0) engine_.SetMaxTableIndexBufferCount(caches.IndexCount);
  engine_.Start("vaskor.lck", TServerSettings{});
  session_ = engine_.CreateSession();
  directory_ = std::make_unique<TDataDirectory>(*session_, "Bench", (folder_.Path() / "vaskor").string());
}

TBenchEngine::~TBenchEngine() {
  directory_.reset();
  engine_.Stop();
}

void Fail(const char* program, const char* what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", program, what);
  std::abort();
}

#ifdef VASKOR_HAVE_SQLITE
TBenchSqlite::~TBenchSqlite() {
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
  Check(sqlite3_prepare_v2(Db, sql, -1, &statement, nullptr));
  return statement;
}

void TBenchSqlite::Check(int code) {
  if (code != SQLITE_OK) Fail(Db != nullptr ? sqlite3_errmsg(Db) : "sqlite3_open");
}
#endif

}  // namespace vaskor::bench
