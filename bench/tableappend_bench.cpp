// The converter's row loop through a table component (Append, every field set by position, Post) beside
// the same rows appended at the cursor level, as records_bench appends them, in one run; the summary gives
// the ratio of the two and the heap allocations per row. VASKOR_BENCH_ROWS sets the row count (1,000,000).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "bench/customerrows.h"
#include "engine/components/engineinstance.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskortable.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/directory.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// Two tables of one structure receive the same rows, one through a cursor and one through the
// table component, and both loops run inside the same Measure function. The bench object is built
// on first use and lives until the program ends, when its destructor prints the comparison and
// shuts the engine down. Each loop leaves its figures in a TFigures member, from which the
// benchmark functions fill their counters. The cursor loop has to run first, because the
// component's counter divides by its time.
const int32_t kRows = bench::RowCount();
constexpr int32_t kNameLength = bench::kCustomerNameLength;
using TRow = bench::TCustomerRow;
// Both loops call this inside the measured part, so the cost of making a row is in both figures
// and pulls their ratio somewhat towards 1.
TRow MakeRow(int32_t i) {
  return bench::MakeCustomerRow(i, kRows);
}

// Counts processor time of the calling thread alone: waiting for the disk doesn't show, and
// neither does work done on other threads. 2 s and 500,000,000 ns give 2.5.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds of 0 marks a loop that hasn't run; the summary relies on that.
struct TFigures {
  double Seconds = 0;
  double CpuSeconds = 0;
  double AllocationsPerRow = 0;
};

// Two tables of the same structure (ID primary, Name indexed, Amount, Price) in one temporary folder,
// created through the table component.
class TBench {
 public:
  TBench() : folder_("tableappend_bench") {
    database_ = std::make_unique<TVASKORDatabase>(nullptr);
    database_->SetDatabaseName("Bench");
    database_->SetDirectory(folder_.Path().string());
    database_->Open();
    // One definition serves both names, so the tables can't drift apart. The loops address fields
    // by position, so the order of the Add calls must match their numbering.
    for (const char* name : {"bycursor", "bycomponent"}) {
      TVASKORTable table(nullptr);
      table.SetDatabaseName("Bench");
      table.SetTableName(name);
      table.FieldDefs().Add("ID", ftInteger);
      table.FieldDefs().Add("Name", ftString, kNameLength);
      table.FieldDefs().Add("Amount", ftInteger);
      table.FieldDefs().Add("Price", ftFloat);
      table.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
      table.IndexDefs().Add("ByName", "Name", 0);
      table.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
    }
  }
  ~TBench() {
    // A benchmark filter may leave one loop out, and then there is nothing to compare or to divide
    // by. The last line is a ratio of times, so 1.5 s against 1.0 s prints 1.500 and means the
    // component is slower.
    if (Cursor.Seconds > 0 && Component.Seconds > 0) {
      std::printf("\n%d rows appended\n", kRows);
      std::printf("  cursor level     %8.0f rows/s (CPU %8.0f rows/s), %.2f allocations per row\n",
                  kRows / Cursor.Seconds, kRows / Cursor.CpuSeconds, Cursor.AllocationsPerRow);
      std::printf("  table component  %8.0f rows/s (CPU %8.0f rows/s), %.2f allocations per row\n",
                  kRows / Component.Seconds, kRows / Component.CpuSeconds, Component.AllocationsPerRow);
      std::printf("  component / cursor time: %.3f (CPU %.3f)\n", Component.Seconds / Cursor.Seconds,
                  Component.CpuSeconds / Cursor.CpuSeconds);
    }
    // The database goes before the engine is made inactive, and the folder's own destructor runs
    // only after this body.
    database_.reset();
    GetEngineInstance().SetActive(false);
  }

  template <typename Loop>
  static TFigures Measure(Loop loop) {
    // The readings are nested: allocations outermost, then wall time, then CPU time next to the
    // loop, so the CPU figure leaves out the other readings.
    const int64_t allocations = bench::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    loop();
    TFigures figures;
    figures.CpuSeconds = ThreadCpuSeconds() - cpu;
    figures.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Counts everything the loop allocates, one-off buffers included: 500 such allocations over
    // 1,000,000 rows add 0.0005 and print as 0.00.
    figures.AllocationsPerRow = static_cast<double>(bench::AllocationCount() - allocations) / kRows;
    return figures;
  }

  // As records_bench appends: the row into a record image through the cursor's field setters.
  void AppendByCursor() {
    TDataCursor* cursor = TDataCursor::Create(*database_->EngineDirectory());
    cursor->SetTableName("bycursor");
    cursor->OpenCursor();
    std::vector<uint8_t> record(cursor->RecordSize());
    Cursor = Measure([&] {
      // Eight bytes hold the largest value encoded here, the double; the integers use the first
      // four.
      uint8_t bytes[8];
      for (int32_t i = 0; i < kRows; ++i) {
        TRow row = MakeRow(i);
        // The record image is reused for every row, so it is cleared before the fields are set.
        // PutField counts fields from 1, while the component's Fields counts from 0.
        cursor->ClearRecordBuffer(record.data());
        PutInt32LE(bytes, row.Id);
        cursor->PutField(1, record.data(), false, false, bytes);
        cursor->PutField(2, record.data(), false, false, row.Name);
        PutInt32LE(bytes, row.Amount);
        cursor->PutField(3, record.data(), false, false, bytes);
        PutDoubleLE(bytes, row.Price);
        cursor->PutField(4, record.data(), false, false, bytes);
        cursor->AppendRecord(record.data(), true, true);
      }
      // Flushing inside the measured part charges the cost of writing buffers to this loop; the
      // component loop ends with the same call and arguments, which keeps the two comparable.
      cursor->FlushBuffers(true, false, true, true, false);
    });
    cursor->CloseCursor();
    cursor->Destroy();
  }

  // The converter's loop: Append, every field by position, Post.
  void AppendByComponent() {
    TVASKORTable table(nullptr);
    table.SetDatabaseName("Bench");
    table.SetTableName("bycomponent");
    table.Open();
    // The fields are looked up once, ahead of the clock, so the loop pays for setting values and
    // not for finding fields.
    TField& id = table.Fields(0);
    TField& name = table.Fields(1);
    TField& amount = table.Fields(2);
    TField& price = table.Fields(3);
    Component = Measure([&] {
      for (int32_t i = 0; i < kRows; ++i) {
        TRow row = MakeRow(i);
        table.Append();
        id.SetData(&row.Id);
        name.SetData(row.Name);
        amount.SetData(&row.Amount);
        price.SetData(&row.Price);
        table.Post();
      }
      table.Cursor()->FlushBuffers(true, false, true, true, false);
    });
    table.Close();
  }

  TFigures Cursor;
  TFigures Component;

 private:
  bench::TBenchFolder folder_;
  std::unique_ptr<TVASKORDatabase> database_;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

void BM_AppendByCursor(benchmark::State& state) {
  // The library's own time also takes in opening the table and, on the first call, building the
  // bench. The counters therefore come from Measure, which covers the append loop alone.
  for (auto _ : state) Bench().AppendByCursor();
  state.counters["rows/s"] = kRows / Bench().Cursor.Seconds;
  state.counters["allocs/row"] = Bench().Cursor.AllocationsPerRow;
}

void BM_AppendByTableComponent(benchmark::State& state) {
  for (auto _ : state) Bench().AppendByComponent();
  state.counters["rows/s"] = kRows / Bench().Component.Seconds;
  state.counters["allocs/row"] = Bench().Component.AllocationsPerRow;
  state.counters["vs cursor"] = Bench().Component.Seconds / Bench().Cursor.Seconds;
}

// One iteration only: a second would append the same row numbers to a table whose primary index on
// ID is unique. Registration order puts the cursor loop first.
BENCHMARK(BM_AppendByCursor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendByTableComponent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
