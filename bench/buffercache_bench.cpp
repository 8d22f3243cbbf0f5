// The buffer cache on a real file of 20,000 200-byte units behind a 512-byte header: hits (probe and
// table lookup), a sequential scan with read-ahead, misses that evict from a full cache, and FlushAll
// of dirty runs. The counter "allocs" is the number of operator new calls per operation.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "engine/storage/files/buffer.h"
#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {
namespace {

constexpr int32_t kUnits = 20000;
constexpr int32_t kUnitSize = 200;
constexpr int64_t kHeaderSize = 512;

class TBenchFile : public TBufferedFile {
 public:
  using TBufferedFile::TBufferedFile;
  int32_t UnitCount = kUnits;
  int32_t ReadAhead = 1;
  int32_t MaxBuffers = 0;  // 0: the data-file formula with the engine's defaults

  std::unique_ptr<TBuffer> NewBuffer() override { return std::make_unique<TBuffer>(*this); }
  void RaiseBuffersCorrupt() override {
    DataEngine().RaiseError(VASKOR_FILECORRUPT, {.Table = GetTableName()});
  }
  void CheckFull() override {}
  void AppendUnit() override { ++UnitCount; }
  int32_t GetMaxBuffers() override {
    if (MaxBuffers > 0) return MaxBuffers;
    return ComputeMaxBuffers(DataEngine().MaxTableDataBufferSize(), DataEngine().MaxTableDataBufferCount(),
                             kRecordBufferOverhead);
  }
  int32_t GetReserve() override { return std::max(GetMaxBuffers() / 4, 1); }
  int32_t GetUnitSize() override { return kUnitSize; }
  int32_t GetPayloadSize() override { return kUnitSize; }
  int64_t GetHeaderSize() override { return kHeaderSize; }
  int32_t GetUnitCount() override { return UnitCount; }
  int32_t GetChangeCount() override { return 0; }
  int32_t GetProbeDepth() override { return 4; }
  int32_t GetGrowth() override { return 64; }
  int32_t GetReadAhead(TDataCursor*, int) override { return ReadAhead; }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void MarkModified() override {}
  void Validate() override {}
  bool Repair(const TRepairLog&, bool) override { return true; }
  bool ReloadHeader() override { return false; }
};

// An engine, a session, a table and its open file of kUnits units in a private folder.
class TFixture {
 public:
  explicit TFixture(bool exclusive) {
    folder_ = std::filesystem::temp_directory_path() / ("vaskor_cache_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    const std::string path = (folder_ / "bench.dat").string();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::string unit(kUnitSize, 'x');
      out << std::string(kHeaderSize, 'h');
      for (int32_t n = 0; n < kUnits; ++n) out << unit;
    }
    engine_.Start("vaskor.lck", TServerSettings{});
    table_ = std::make_unique<TDataTable>(*engine_.CreateSession(), "Bench", "bench");
    table_->SetExclusive(exclusive);
    File = std::make_unique<TBenchFile>(*table_);
    File->SetFileName(path);
    File->Open();
    File->ResetCache();
  }
  ~TFixture() {
    File.reset();
    table_.reset();
    engine_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::unique_ptr<TBenchFile> File;

 private:
  std::filesystem::path folder_;
  TDataEngine engine_;
  std::unique_ptr<TDataTable> table_;
};

TBuffer* Fetch(TBenchFile& file, int32_t number, bool readAhead = false, int direction = kDirectionNone) {
  TBuffer* buffer = nullptr;
  file.Fetch(nullptr, 0, number, readAhead, direction, buffer);
  return buffer;
}

// Fetch and release of cached units: Arg(0) one unit (found by the probe), Arg(n) cycling through n
// units (found by the binary search once n exceeds the probe depth).
void BM_HitFetchRelease(benchmark::State& state) {
  TFixture fixture(false);
  TBenchFile& file = *fixture.File;
  const int32_t span = std::max<int32_t>(static_cast<int32_t>(state.range(0)), 1);
  for (int32_t n = 1; n <= span; ++n) file.Release(Fetch(file, n * 7));
  int32_t next = 0;
  const int64_t before = bench::AllocationCount();
  for (auto _ : state) {
    TBuffer* buffer = Fetch(file, (next % span + 1) * 7);
    benchmark::DoNotOptimize(buffer->Data());
    file.Release(buffer);
    ++next;
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - before) /
                                                static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HitFetchRelease)->Arg(0)->Arg(100);

// A forward scan of every unit with the cursor's read-ahead count as the argument.
void BM_SequentialScan(benchmark::State& state) {
  TFixture fixture(false);
  TBenchFile& file = *fixture.File;
  file.ReadAhead = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    file.DiscardAll();
    for (int32_t n = 1; n <= kUnits; ++n) file.Release(Fetch(file, n, true, kDirectionForward));
  }
  state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_SequentialScan)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// Random misses on a full cache of 136 buffers: each one reads a unit and reuses the oldest buffer.
void BM_MissEvictsFromFullCache(benchmark::State& state) {
  TFixture fixture(false);
  TBenchFile& file = *fixture.File;
  std::mt19937 random(11);
  for (int32_t n = 1; n <= file.Capacity(); ++n) file.Release(Fetch(file, n));
  for (auto _ : state) file.Release(Fetch(file, static_cast<int32_t>(random() % kUnits) + 1));
  state.counters["cached"] = file.CachedCount();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MissEvictsFromFullCache);

// FlushAll of an exclusive table's dirty units: Arg units in runs of 16 with a gap of one between runs.
void BM_FlushAllDirtyRuns(benchmark::State& state) {
  TFixture fixture(true);
  TBenchFile& file = *fixture.File;
  const int32_t dirty = static_cast<int32_t>(state.range(0));
  file.MaxBuffers = dirty * 2;
  file.ResetCache();
  std::vector<uint8_t> bytes(kUnitSize, 'd');
  std::vector<TBuffer*> units;
  for (int32_t i = 0; i < dirty; ++i) units.push_back(Fetch(file, i + i / 16 + 1));
  for (TBuffer* buffer : units) file.Release(buffer);
  for (auto _ : state) {
    for (TBuffer* buffer : units) {
      buffer->SetData(bytes.data());
      file.Release(buffer);
    }
    benchmark::DoNotOptimize(file.FlushAll());
  }
  state.SetItemsProcessed(state.iterations() * dirty);
}
BENCHMARK(BM_FlushAllDirtyRuns)->Arg(16)->Arg(128);

}  // namespace
}  // namespace vaskor
