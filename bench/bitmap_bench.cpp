// Walking and counting a record bitmap of 1,000,000 bits at the densities a filter produces:
// sparse, half and full (the full case takes the whole-word paths).
#include <benchmark/benchmark.h>

#include <random>

#include "engine/runtime/bitmap.h"

namespace vaskor {
namespace {

constexpr int32_t kBits = 1000000;

// density in percent of set bits
void Fill(TDataBitmap& bitmap, int density) {
  bitmap.SetSize(kBits);
  std::mt19937 random(7);
  for (int32_t n = 1; n <= kBits; ++n) {
    if (static_cast<int>(random() % 100) < density) bitmap.SetBit(n);
  }
}

void BM_FindNextWalk(benchmark::State& state) {
  TDataBitmap bitmap;
  Fill(bitmap, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int32_t found = 0;
    for (int32_t pos = 0; bitmap.FindNext(pos);) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_FindNextWalk)->Arg(1)->Arg(50)->Arg(100);

void BM_FindPriorWalk(benchmark::State& state) {
  TDataBitmap bitmap;
  Fill(bitmap, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int32_t found = 0;
    for (int32_t pos = kBits + 1; bitmap.FindPrior(pos);) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_FindPriorWalk)->Arg(1)->Arg(50);

void BM_CountSet(benchmark::State& state) {
  TDataBitmap bitmap;
  Fill(bitmap, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bitmap.CountSet());
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_CountSet)->Arg(1)->Arg(50)->Arg(100);

void BM_FindNextNthSkip(benchmark::State& state) {
  // Paging a grid: jump 1000 records at a time through a half-filled bitmap.
  TDataBitmap bitmap;
  Fill(bitmap, 50);
  for (auto _ : state) {
    int32_t jumps = 0;
    for (int32_t pos = 0; bitmap.FindNextNth(pos, 1000);) ++jumps;
    benchmark::DoNotOptimize(jumps);
  }
  state.SetItemsProcessed(state.iterations() * kBits);
}
BENCHMARK(BM_FindNextNthSkip);

}  // namespace
}  // namespace vaskor
