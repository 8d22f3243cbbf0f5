// Index pages of 4096 bytes in each key compression mode (the argument: 0 icNone, 1 icDuplicateByte,
// 2 icTrailingByte, 3 icFull), filled with the 22-byte keys of a unique index on a 21-character name
// ("Customer 00001234" and zeros): decoding a full page, finding keys in it, encoding it, and inserting
// keys one by one in random order until the page is full.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/tables/page.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"

namespace vaskor {
namespace {

constexpr int32_t kPageSize = 4096;
constexpr uint16_t kKeySize = 22;
constexpr uint8_t kSlot = 1;

using TKey = std::vector<uint8_t>;

// An engine, a table and its (unopened) index file whose slot 1 has the compression under test.
class TFixture {
 public:
  explicit TFixture(uint8_t compression) {
    engine_.Start("vaskor.lck", TServerSettings{});
    table_ = std::make_unique<TDataTable>(*engine_.CreateSession(), "Bench", "bench");
    File = std::make_unique<TIndexFile>(*table_);
    File->SetPageSize(kPageSize);
    TIndexDescriptor descriptor;
    descriptor.Name = "ByName";
    descriptor.KeySize = kKeySize;
    descriptor.Unique = 1;
    descriptor.Compression = compression;
    File->SetIndexDef(kSlot, descriptor);
  }
  ~TFixture() {
    File.reset();
    table_.reset();
    engine_.Stop();
  }

  std::unique_ptr<TPage> NewPage() {
    auto page = std::make_unique<TPage>(*File);
    page->Clear(kSlot);
    page->SetPageType(ptLeaf);
    return page;
  }

  std::unique_ptr<TIndexFile> File;

 private:
  TDataEngine engine_;
  std::unique_ptr<TDataTable> table_;
};

// The null byte of the field, then the name, zero-padded.
std::vector<TKey> Keys(size_t count) {
  std::vector<TKey> keys;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Customer %08zu", i * 37);
    TKey key(kKeySize, 0);
    key[0] = 1;
    std::copy(name, name + std::char_traits<char>::length(name), key.begin() + 1);
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void Insert(TPage& page, const TKey& key, int32_t ref) {
  int32_t position = page.FindEntry(key.data());
  page.InsertEntry(key.data(), position);
  page.SetEntryRef(position, ref);
  page.AdjustCompressedSize(position, true, false);
}

// A page filled with keys in order until one more would not fit; the keys it holds.
std::vector<TKey> Fill(TPage& page) {
  std::vector<TKey> held;
  int32_t ref = 0;
  for (const TKey& key : Keys(4000)) {
    Insert(page, key, ++ref);
    if (page.IsFull()) {
      page.AdjustCompressedSize(page.GetKeyCount(), false, false);
      int32_t last = page.GetKeyCount();
      page.DeleteEntry(last);
      break;
    }
    held.push_back(key);
  }
  return held;
}

void BM_DecodeFullPage(benchmark::State& state) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)));
  auto page = fixture.NewPage();
  Fill(*page);
  std::vector<uint8_t> unit(kPageSize);
  page->SaveToDisk(unit.data());
  auto loaded = fixture.NewPage();
  loaded->SetDirty(false);  // a dirty buffer keeps its data
  for (auto _ : state) {
    loaded->LoadFromDisk(unit.data());
    benchmark::DoNotOptimize(loaded->Data());
  }
  state.counters["keys"] = page->GetKeyCount();
  state.SetItemsProcessed(state.iterations() * page->GetKeyCount());
}
BENCHMARK(BM_DecodeFullPage)->DenseRange(0, 3);

void BM_EncodeFullPage(benchmark::State& state) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)));
  auto page = fixture.NewPage();
  Fill(*page);
  std::vector<uint8_t> unit(kPageSize);
  for (auto _ : state) {
    page->SaveToDisk(unit.data());
    benchmark::DoNotOptimize(unit.data());
  }
  state.SetItemsProcessed(state.iterations() * page->GetKeyCount());
}
BENCHMARK(BM_EncodeFullPage)->DenseRange(0, 3);

void BM_FindInFullPage(benchmark::State& state) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)));
  auto page = fixture.NewPage();
  const std::vector<TKey> held = Fill(*page);
  std::mt19937 random(3);
  std::vector<size_t> order(held.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(page->FindEntry(held[order[next]].data()));
    next = next + 1 == order.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindInFullPage)->DenseRange(0, 3);

// Every key of a full page inserted into an empty one in random order, with its compression counts.
void BM_InsertUntilFull(benchmark::State& state) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)));
  auto full = fixture.NewPage();
  std::vector<TKey> keys = Fill(*full);
  std::mt19937 random(5);
  std::shuffle(keys.begin(), keys.end(), random);
  auto page = fixture.NewPage();
  for (auto _ : state) {
    page->Clear(kSlot);
    page->SetPageType(ptLeaf);
    int32_t ref = 0;
    for (const TKey& key : keys) Insert(*page, key, ++ref);
    benchmark::DoNotOptimize(page->GetCompressedSize());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_InsertUntilFull)->DenseRange(0, 3);

}  // namespace
}  // namespace vaskor
