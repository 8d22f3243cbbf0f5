// Throughput of the engine's digest, cipher and compression routines on typical buffer sizes:
// an MD5 of a 4 KB page, Blowfish CBC over a 4 KB page, and a 64 KB compression round trip.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/runtime/blowfish.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/zlibcomp.h"

namespace vaskor {
namespace {

std::vector<uint8_t> PageOf(size_t length) {
  // Record-like content: runs of repeated fields with some random bytes, so compression has work.
  std::mt19937 random(42);
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = (i % 64 < 40) ? static_cast<uint8_t>('A' + i % 26) : random();
  return data;
}

void BM_MD5Page(benchmark::State& state) {
  std::vector<uint8_t> page = PageOf(4096);
  for (auto _ : state) benchmark::DoNotOptimize(MD5DigestBuffer(page.data(), page.size()));
  state.SetBytesProcessed(state.iterations() * page.size());
}
BENCHMARK(BM_MD5Page);

void BM_BlowfishEncryptPage(benchmark::State& state) {
  auto context = MakeBlowfishContext("bench password");
  std::vector<uint8_t> page = PageOf(4096);
  for (auto _ : state) {
    BlowfishEncryptBuffer(*context, page.data(), page.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * page.size());
}
BENCHMARK(BM_BlowfishEncryptPage);

void BM_BlowfishDecryptPage(benchmark::State& state) {
  auto context = MakeBlowfishContext("bench password");
  std::vector<uint8_t> page = PageOf(4096);
  for (auto _ : state) {
    BlowfishDecryptBuffer(*context, page.data(), page.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * page.size());
}
BENCHMARK(BM_BlowfishDecryptPage);

void BM_CompressBuffer64K(benchmark::State& state) {
  std::vector<uint8_t> data = PageOf(65536);
  int level = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(CompressBuffer(data.data(), data.size(), level));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_CompressBuffer64K)->Arg(1)->Arg(6)->Arg(9);

void BM_DecompressBuffer64K(benchmark::State& state) {
  std::vector<uint8_t> data = PageOf(65536);
  std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 6);
  for (auto _ : state) benchmark::DoNotOptimize(DecompressBuffer(stream.data(), stream.size()));
  state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_DecompressBuffer64K);

}  // namespace
}  // namespace vaskor
