// The data directory converter's table copy of a 200,000-row Paradox table (mixed types with a memo)
// into an engine table with a primary and a secondary index, beside the engine's append of the same
// rows held in memory and a plain read of the Paradox rows; the summary gives the three rates and the
// ratio of the copy to the append. VASKOR_CONVERT_ROWS sets the row count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "apps/datadir-converter/dataconverter.h"
#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "engine/components/engineinstance.h"
#include "engine/components/vaskortable.h"
#include "platform/os/os.h"
#include "platform/paradox/paradoxreader.h"
#include "tests/support/paradox/paradoxfixture.h"

namespace vaskor {
namespace {

using datadirconvert::TConvertPaths;
using datadirconvert::TReplaceAnswer;
using PT = TParadoxFieldType;

const int32_t kRows = bench::EnvCount("VASKOR_CONVERT_ROWS", 200000);

// Rates in rows per second of wall-clock and of the process's processor time: on a shared machine the
// second tells the cost apart from the waiting.
struct TFigures {
  double Rate = 0;
  double CpuRate = 0;
  double AllocationsPerRow = 0;
};

template <typename Loop>
TFigures Measure(Loop loop) {
  const int64_t allocations = bench::AllocationCount();
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  loop();
  const double cpuSeconds = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {kRows / seconds, cpuSeconds > 0 ? kRows / cpuSeconds : 0,
          static_cast<double>(bench::AllocationCount() - allocations) / kRows};
}

// A run that nobody watches: it only remembers whether something went wrong.
class TQuietReport : public datadirconvert::TConvertReport {
 public:
  void ClearLog() override {}
  void Log(const std::string& line) override {
    if (line.rfind("ERROR", 0) == 0 || line.find("Failed with error") != std::string::npos) Failed = line;
  }
  void ProgressStart() override {}
  void ProgressStep() override {}
  void ProgressClear() override {}
  TReplaceAnswer AskReplace(const std::string&) override { return TReplaceAnswer::No; }
  void ShowInformation(const std::string&) override {}
  void ShowError(const std::string& text) override { Failed = text; }
  bool Terminating() override { return false; }

  std::string Failed;
};

void CreateCustomers(const std::string& folder) {
  TVASKORTable model(nullptr);
  model.SetDatabaseName(folder);
  model.SetTableName("Customers");
  model.FieldDefs().Add("ID", ftInteger, 0, true);
  model.FieldDefs().Add("Name", ftString, 30);
  model.FieldDefs().Add("Amount", ftFloat);
  model.FieldDefs().Add("Born", ftDate);
  model.FieldDefs().Add("Active", ftBoolean);
  model.FieldDefs().Add("Qty", ftSmallint);
  model.FieldDefs().Add("Notes", ftMemo);
  model.IndexDefs().Add("", "ID", ixPrimary | ixUnique);
  model.IndexDefs().Add("ByName", "Name", ixCaseInsensitive);
  model.CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, "", nullptr, "", "");
}

class TBench {
 public:
  TBench() : folder_("convert_bench") {
    root_ = folder_.Path().string();
    paths_ = datadirconvert::MakeConvertPaths(root_);
    for (const char* name : {"NewSamples/Users", "NewSamples/Data", "Users/Data", "NewUsers/Data", "append"})
      CreateDirectoryPath(root_ + "/" + name);
    CreateCustomers(root_ + "/NewSamples/Users");
    CreateCustomers(root_ + "/append");
    rows_.reserve(static_cast<size_t>(kRows));
    for (int32_t i = 0; i < kRows; ++i) {
      // Every tenth note is long enough for the .MB file; every seventh row has NULLs.
      const bool nulls = i % 7 == 3;
      rows_.push_back({TVariant(i + 1), TVariant("Customer " + std::to_string(i * 7919 % kRows)),
                       nulls ? TVariant() : TVariant(i * 0.25), TVariant::FromDateTime(30000 + i % 20000),
                       TVariant(i % 2 == 0), nulls ? TVariant() : TVariant(i % 1000),
                       TVariant(i % 10 == 0 ? std::string(200, static_cast<char>('a' + i % 26))
                                            : "note " + std::to_string(i))});
    }
    test::WriteParadoxTable(paths_.UsersDir, "Customers.db",
                            {{"ID", PT::Long},
                             {"Name", PT::Alpha, 30},
                             {"Amount", PT::Number},
                             {"Born", PT::Date},
                             {"Active", PT::Logical},
                             {"Qty", PT::Short},
                             {"Notes", PT::Memo, 20}},
                            rows_);
  }
  ~TBench() {
    if (Convert.Rate > 0 && Append.Rate > 0 && Read.Rate > 0) {
      std::printf("\n%d Paradox rows\n", kRows);
      const auto line = [](const char* what, const TFigures& figures) {
        std::printf("  %-20s %9.0f rows/s (CPU %9.0f rows/s), %.2f allocations per row\n", what, figures.Rate,
                    figures.CpuRate, figures.AllocationsPerRow);
      };
      line("(a) converter copy", Convert);
      line("(b) engine append", Append);
      line("(c) Paradox read", Read);
      std::printf("  (a)/(b) rate ratio: %.3f (CPU %.3f)\n", Convert.Rate / Append.Rate,
                  Convert.CpuRate / Append.CpuRate);
    }
    GetEngineInstance().SetActive(false);
  }

  // The worker's whole run over a data directory of this one table: create from the template, copy, swap.
  void RunConvert() {
    TQuietReport report;
    std::unique_ptr<datadirconvert::TSourceTable> source = datadirconvert::NewParadoxSource();
    datadirconvert::TDataConverter converter(paths_, *source, report);
    Convert = Measure([&] { converter.DataConvertThreadExecute(); });
    if (!report.Failed.empty()) bench::Fail("convert_bench", report.Failed.c_str());
  }

  // The same rows from memory through the table component, as the converter sets its fields.
  void RunAppend() {
    TVASKORTable table(nullptr);
    table.SetDatabaseName(root_ + "/append");
    table.SetTableName("Customers");
    Append = Measure([&] {
      table.Open();
      const int32_t fields = table.FieldCount();
      for (const test::TParadoxFixtureRow& row : rows_) {
        table.Append();
        for (int32_t i = 0; i < fields; ++i)
          datadirconvert::AssignFieldValue(table.Fields(i), row[static_cast<size_t>(i)]);
        table.Post();
      }
      table.Close();
    });
  }

  // Every value of every row, and nothing else.
  void RunRead() {
    TParadoxTable table;
    // A run of the converter has moved the Paradox tables aside.
    table.SetDatabaseName(DirectoryExists(root_ + "/OldUsers") ? root_ + "/OldUsers" : paths_.UsersDir);
    table.SetTableName("Customers.db");
    Read = Measure([&] {
      table.Open();
      const int fields = table.FieldCount();
      for (table.First(); !table.Eof(); table.Next())
        for (int i = 0; i < fields; ++i) benchmark::DoNotOptimize(table.FieldValue(i));
      table.Close();
    });
  }

  TFigures Convert, Append, Read;

 private:
  bench::TBenchFolder folder_;
  std::string root_;
  TConvertPaths paths_;
  std::vector<test::TParadoxFixtureRow> rows_;
};

TBench& Bench() {
  static TBench bench;
  return bench;
}

void BM_ConverterCopy(benchmark::State& state) {
  for (auto _ : state) Bench().RunConvert();
  state.counters["rows/s"] = Bench().Convert.Rate;
}

void BM_EngineAppend(benchmark::State& state) {
  for (auto _ : state) Bench().RunAppend();
  state.counters["rows/s"] = Bench().Append.Rate;
}

void BM_ParadoxRead(benchmark::State& state) {
  for (auto _ : state) Bench().RunRead();
  state.counters["rows/s"] = Bench().Read.Rate;
}

BENCHMARK(BM_ConverterCopy)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineAppend)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParadoxRead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
