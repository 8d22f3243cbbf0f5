// Bulk transfers side by side with SQLite: one million rows of delimited text imported and exported,
// and saved and loaded as a table stream, against SQLite's bulk path over the same text (a prepared
// INSERT in one transaction for the import, a SELECT written out for the export). VASKOR_BENCH_ROWS
// changes the row count; a summary of rows per second closes the run.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

#ifdef VASKOR_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace vaskor {
namespace {

// One generated text file feeds both engines, and each measure passes through Measure, which
// checks the row count and stores rows per second in a slot of the shared bench object. The
// measures build on one another: an import fills the table that the export and the save read, and
// the saved stream stays in memory for the load. Registration order at the end of the file
// therefore matters. When the program ends, the bench's destructor prints the stored figures side
// by side.
const int32_t kRows = bench::RowCount();
// Has to agree with the dates WriteText produces, such as 02.02.1951, since the import reads them
// by this format.
constexpr char kDateFormat[] = "dd.mm.yyyy";
constexpr char kTimeFormat[] = "hh:mm:ss";

// kMeasures comes last and so equals the number of measures; it sizes the name table and both
// figure arrays, whose order must follow the enumerators.
enum TMeasure { kImport, kExport, kSave, kLoad, kMeasures };
const char* const kMeasureNames[kMeasures] = {"import text", "export text", "save stream", "load stream"};

TFieldDescriptor MakeField(uint16_t number, const char* name, TFieldDataType type, uint16_t size = 0) {
  TFieldDescriptor d;
  d.FieldNumber = number;
  d.Name = name;
  d.DataType = type;
  d.Size = size;
  // Comes last because the physical size is worked out from the type and declared size set above.
  CalcPhysicalFieldSize(d);
  return d;
}

// The engine with its table "rows" (ID, Name, Amount, Price, Born), SQLite's twin and the text file of
// the rows, all in one temporary folder that goes with the program.
class TBench {
 public:
  TBench() : home_("transfer_bench") {
    std::vector<TFieldDescriptor> fields = {MakeField(1, "ID", fdInteger), MakeField(2, "Name", fdString, 30),
                                            MakeField(3, "Amount", fdInteger), MakeField(4, "Price", fdFloat),
                                            MakeField(5, "Born", fdDate)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    // Only the first slot is filled, with field number 1, the ID; the braces above leave the
    // remaining slots zeroed.
    indexes[0].FieldNumbers[0] = 1;
    Cursor = TDataCursor::Create(home_.Directory());
    Cursor->SetTableName("rows");
    Cursor->SetExclusive(true);
    Cursor->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, true, fields, 0, indexes, true);
    // Field numbers run from 1 to FieldCount inclusive. The pointers are borrowed from the cursor
    // and serve as the column list for import and export.
    for (int32_t n = 1; n <= Cursor->FieldCount(); ++n) Fields.push_back(Cursor->GetFieldDef(n));
    WriteText();
  }
  ~TBench() {
    PrintSummary();
#ifdef VASKOR_HAVE_SQLITE
    // home_ is declared last and so would be destroyed before Sql. Resetting here closes the
    // SQLite database while the folder holding rows.db still exists; the cursor is freed early for
    // the same reason, as it works on the engine in home_.
    Sql.reset();
#endif
    Cursor->FreeCursor();
  }

  std::string Path(const char* name) const {
    return (home_.Folder() / name).string();
  }

  void WriteText() {
    std::string text;
    text.reserve(static_cast<size_t>(kRows) * 60);
    char line[128];
    for (int32_t i = 0; i < kRows; ++i) {
      // Row i = 1 becomes 2, a quoted name of exactly 30 characters (the size of the Name field),
      // 1, 1.25 and 02.02.1951. Days stop at 28, so every date exists in every month.
      const int n = std::snprintf(line, sizeof line, "%d;\"Customer %010d Vandrel AB\";%d;%d.25;%02d.%02d.%d\r\n",
                                  i + 1, (i * 7919) % kRows, i % 1000, i % 100000, 1 + i % 28, 1 + i % 12,
                                  1950 + i % 60);
      text.append(line, static_cast<size_t>(n));
    }
    // Binary mode keeps the line ends as CR LF on every platform, which ImportSqlite depends on.
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(Path("rows.txt"), std::ios::binary) << text;
  }

#ifdef VASKOR_HAVE_SQLITE
  void OpenSqlite() {
    // The database is opened and its table created on the first import only. The born column is
    // TEXT, so SQLite keeps the date as written and converts it neither way.
    if (Sql->IsOpen()) return;
    Sql->Open(Path("rows.db"), "OFF", "EXCLUSIVE");
    Exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, name VARCHAR(30), amount INTEGER, price REAL, born TEXT)");
  }
  // The text read in 64 KB chunks, each line split on the delimiter (a quoted name unquoted) and bound
  // to the prepared INSERT.
  void ImportSqlite() {
    OpenSqlite();
    // Emptying the table first lets the import run again without clashing on the primary key; the
    // Vaskor import pays for its EmptyTable call in the same way.
    Exec("DELETE FROM rows");
    sqlite3_stmt* insert = Prepare("INSERT INTO rows VALUES (?, ?, ?, ?, ?)");
    // One transaction around all rows; otherwise SQLite would commit after every INSERT.
    Exec("BEGIN");
    std::FILE* file = std::fopen(Path("rows.txt").c_str(), "rb");
    std::vector<char> buffer(65536 + 1);
    size_t kept = 0;
    for (;;) {
      // Reads in behind the unfinished line kept from the previous chunk. If a full buffer has its
      // last newline at 65,499, the 36 bytes after it move to the front and the next read asks for
      // 65,500.
      const size_t got = std::fread(buffer.data() + kept, 1, 65536 - kept, file);
      const size_t length = kept + got;
      size_t start = 0;
      for (;;) {
        const void* end = std::memchr(buffer.data() + start, '\n', length - start);
        if (end == nullptr) break;
        const size_t stop = static_cast<size_t>(static_cast<const char*>(end) - buffer.data());
        // stop is the position of the newline, so stop - 1 is the carriage return, which becomes
        // the exclusive end of the line.
        BindLine(insert, buffer.data() + start, buffer.data() + stop - 1);
        if (sqlite3_step(insert) != SQLITE_DONE) Fail(sqlite3_errmsg(Sql->Db));
        // A statement that has been stepped must be reset before it takes new values. Old bindings
        // survive the reset, so each line has to supply all five columns.
        sqlite3_reset(insert);
        start = stop + 1;
      }
      kept = length - start;
      std::memmove(buffer.data(), buffer.data() + start, kept);
      // Tested after the split, so the last chunk is still handled. A tail without a newline would
      // be dropped, but WriteText ends every row with one.
      if (got == 0) break;
    }
    std::fclose(file);
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  void BindLine(sqlite3_stmt* insert, const char* p, const char* end) {
    int column = 1;
    std::string name;
    // p may equal end, which is how an empty last field is still bound, as a text of length 0.
    // After a last field that isn't empty, p is end + 1 and the loop stops.
    while (p <= end && column <= 5) {
      const char* stop = p;
      if (*p == '"') {
        name.clear();
        for (++p; p < end; ++p) {
          // A doubled quote stands for one quote inside the name, so "a""b" yields a"b; a single
          // one closes it. Looking at p[1] stays in bounds because p is below end.
          if (*p == '"' && p[1] == '"') {
            name += '"';
            ++p;
          } else if (*p == '"') {
            break;
          } else {
            name += *p;
          }
        }
        // SQLITE_TRANSIENT makes SQLite take its own copy, needed because name is a local string
        // and the read buffer is overwritten by later chunks.
        sqlite3_bind_text(insert, column, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        stop = p + 1;
      } else {
        while (stop < end && *stop != ';') ++stop;
        if (column == 1 || column == 3) {
          // The field isn't zero-terminated; atoi, like strtod below, simply stops at the
          // semicolon or carriage return.
          sqlite3_bind_int(insert, column, std::atoi(p));
        } else if (column == 4) {
          sqlite3_bind_double(insert, column, std::strtod(p, nullptr));
        } else {
          sqlite3_bind_text(insert, column, p, static_cast<int>(stop - p), SQLITE_TRANSIENT);
        }
      }
      p = stop + 1;
      ++column;
    }
  }
  // A SELECT of every row written as the same delimited text.
  int64_t ExportSqlite() {
    sqlite3_stmt* select = Prepare("SELECT id, name, amount, price, born FROM rows");
    std::FILE* file = std::fopen(Path("sqlite_out.txt").c_str(), "wb");
    std::vector<char> out(1 << 16);
    // Must come before the first write, and the 64 KB buffer must outlive the file, so fclose is
    // called while out is still in scope.
    std::setvbuf(file, out.data(), _IOFBF, out.size());
    int64_t rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      std::fprintf(file, "%d;\"", sqlite3_column_int(select, 0));
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      for (const char* c = name; *c != 0; ++c) {
        // Doubles a quote inside the name, the reverse of what BindLine undoes.
        if (*c == '"') std::fputc('"', file);
        std::fputc(*c, file);
      }
      // Fifteen significant digits without trailing zeros bring a price back as it was in the
      // text: 1.25 stays 1.25.
      std::fprintf(file, "\";%d;%.15g;%s\r\n", sqlite3_column_int(select, 2), sqlite3_column_double(select, 3),
                   reinterpret_cast<const char*>(sqlite3_column_text(select, 4)));
      ++rows;
    }
    std::fclose(file);
    sqlite3_finalize(select);
    return rows;
  }
  void Exec(const char* sql) {
    Sql->Exec(sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    return Sql->Prepare(sql);
  }
  // Created unopened, so building the bench costs SQLite nothing; held by pointer so that the
  // destructor can close it early.
  std::unique_ptr<bench::TBenchSqlite> Sql = std::make_unique<bench::TBenchSqlite>("transfer_bench");
#endif

  [[noreturn]] static void Fail(const char* what) {
    bench::Fail("transfer_bench", what);
  }

  void PrintSummary() const {
    std::printf("\ntransfer_bench: %d rows\n%-14s %14s %14s %7s\n", kRows, "measure", "vaskor rows/s",
                "sqlite rows/s", "ratio");
    for (int m = 0; m < kMeasures; ++m) {
      // A figure of 0 means the measure didn't run. The ratio is one of speeds: 2,000,000 rows/s
      // against 500,000 prints 4.00, and it prints 0.00 when the SQLite measure was left out.
      if (Vaskor[m] == 0) continue;
      const double sqlite = m == kImport || m == kSave || m == kLoad ? Sqlite[kImport] : Sqlite[kExport];
      std::printf("%-14s %14.0f %14.0f %7.2f\n", kMeasureNames[m], Vaskor[m], sqlite, sqlite > 0 ? Vaskor[m] / sqlite : 0.0);
    }
    std::printf("(streams are set against SQLite's text import for loads and saves alike)\n");
    std::fflush(stdout);
  }

  TDataCursor* Cursor = nullptr;
  std::vector<const TFieldDescriptor*> Fields;
  std::vector<uint8_t> Stream;
  double Vaskor[kMeasures] = {};
  double Sqlite[kMeasures] = {};

 private:
  bench::TBenchEngine home_;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

// Runs the body once per iteration and keeps rows per second of the last one.
template <typename F>
void Measure(benchmark::State& state, double& figure, F&& body) {
  for (auto _ : state) {
    const int64_t allocsBefore = bench::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const int64_t rows = body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t allocs = bench::AllocationCount() - allocsBefore;
    if (rows != kRows) state.SkipWithError("row count differs");
    figure = seconds > 0 ? rows / seconds : 0;
    state.counters["rows/s"] = figure;
    // A bulk path that allocates per row shows here as a figure near or above 1.
    state.counters["allocs/row"] = rows > 0 ? static_cast<double>(allocs) / static_cast<double>(rows) : 0;
  }
}

void BM_VaskorImport(benchmark::State& state) {
  // Fetching the bench ahead of Measure keeps table creation and text generation out of the
  // timing.
  TBench& b = Bench();
  Measure(state, b.Vaskor[kImport], [&] {
    b.Cursor->EmptyTable();
    return b.Cursor->ImportTable(b.Path("rows.txt"), ';', b.Fields, kDateFormat, kTimeFormat, '.', false, false);
  });
}

void BM_VaskorExport(benchmark::State& state) {
  TBench& b = Bench();
  Measure(state, b.Vaskor[kExport], [&] {
    return b.Cursor->ExportTable(b.Path("vaskor_out.txt"), ';', b.Fields, kDateFormat, kTimeFormat, '.', false,
                                 false);
  });
}

void BM_VaskorSaveStream(benchmark::State& state) {
  TBench& b = Bench();
  Measure(state, b.Vaskor[kSave], [&] {
    // The stream stays in the bench object because BM_VaskorLoadStream reads it back. The count
    // returned below is the table's, not one taken from the stream.
    b.Stream = b.Cursor->SaveToStream(0, false);
    return static_cast<int64_t>(b.Cursor->GetRecordCount());
  });
}

void BM_VaskorLoadStream(benchmark::State& state) {
  TBench& b = Bench();
  Measure(state, b.Vaskor[kLoad], [&] {
    // The table still holds the rows that were saved, so without emptying it the count afterwards
    // wouldn't show what the load brought in.
    b.Cursor->EmptyTable();
    b.Cursor->LoadFromStream(b.Stream, 0, false, false);
    return static_cast<int64_t>(b.Cursor->GetRecordCount());
  });
}

#ifdef VASKOR_HAVE_SQLITE
void BM_SqliteImport(benchmark::State& state) {
  TBench& b = Bench();
  Measure(state, b.Sqlite[kImport], [&] {
    b.ImportSqlite();
    // Counting by query checks what really arrived in the table; this small query falls within the
    // measured time.
    sqlite3_stmt* count = b.Prepare("SELECT count(*) FROM rows");
    sqlite3_step(count);
    const int64_t rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    return rows;
  });
}

void BM_SqliteExport(benchmark::State& state) {
  TBench& b = Bench();
  Measure(state, b.Sqlite[kExport], [&] { return b.ExportSqlite(); });
}
// Benchmarks run in the order registered: imports before exports, save before load. A filter that
// skips an earlier step also takes away the data a later one needs.
BENCHMARK(BM_SqliteImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_VaskorImport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef VASKOR_HAVE_SQLITE
BENCHMARK(BM_SqliteExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_VaskorExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VaskorSaveStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VaskorLoadStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vaskor
