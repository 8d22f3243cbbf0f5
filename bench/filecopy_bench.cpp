// Throughput of whole-file copies: a 4 MB table-like file copied into the compressed image format and
// restored from it, raw (level 0) and at level 6, through the engine's file registry on disk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"

namespace vaskor {
namespace {

constexpr int32_t kFileSize = 4 * 1024 * 1024;

// A folder of its own with the 4 MB source file, removed at the end.
class TCopyFixture {
 public:
  TCopyFixture() {
    folder_ = std::filesystem::temp_directory_path() /
              ("vaskor_filecopy_bench_" + std::to_string(GetProcessIdent()));
    std::filesystem::create_directories(folder_);
    std::mt19937 random(42);
    std::string contents(kFileSize, '\0');
    // Record-like content: runs of repeated fields with some random bytes, so compression has work.
    for (int32_t i = 0; i < kFileSize; ++i) {
      contents[i] = (i % 64 < 40) ? static_cast<char>('A' + i % 26) : static_cast<char>(random());
    }
    TEngineFile source(engine_);
    source.SetFileName(Path("source.dat"));
    source.CreateFile();
    source.WriteBuffer(contents.data(), kFileSize);
  }
  ~TCopyFixture() {
    engine_.Stop();
    std::filesystem::remove_all(folder_);
  }
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  TDataEngine& Engine() { return engine_; }

 private:
  TDataEngine engine_;
  std::filesystem::path folder_;
};

void BM_CopyFileCompressed(benchmark::State& state) {
  TCopyFixture fixture;
  TEngineFile source(fixture.Engine());
  source.SetFileName(fixture.Path("source.dat"));
  source.Open();
  const int level = static_cast<int>(state.range(0));
  for (auto _ : state) source.CopyTo(fixture.Path("copy.vcp"), level, 10, nullptr);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_CopyFileCompressed)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_RestoreFileCompressed(benchmark::State& state) {
  TCopyFixture fixture;
  const int level = static_cast<int>(state.range(0));
  {
    TEngineFile source(fixture.Engine());
    source.SetFileName(fixture.Path("source.dat"));
    source.Open();
    source.CopyTo(fixture.Path("copy.vcp"), level, 10, nullptr);
  }
  TEngineFile target(fixture.Engine());
  target.SetFileName(fixture.Path("restored.dat"));
  target.CreateFile();
  for (auto _ : state) target.CopyFrom(fixture.Path("copy.vcp"), level, 10, nullptr);
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_RestoreFileCompressed)->Arg(0)->Arg(6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vaskor
