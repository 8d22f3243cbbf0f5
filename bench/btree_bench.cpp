// The index B+tree of a cursor on a real table (4096-byte pages, a 20-character name as key): building
// keys from records, and inserting and finding keys, sequential and random, unique and not, in each
// page compression. Arguments: compression (0 icNone .. 3 icFull), unique (1) or not (0).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/bytes.h"
#include "engine/runtime/keys.h"
#include "engine/storage/directory.h"
#include "engine/storage/engine.h"
#include "engine/storage/fieldsize.h"
#include "engine/storage/session.h"
#include "engine/storage/table.h"

namespace vaskor {
namespace {

constexpr int32_t kKeys = 50000;

// A started engine and a cursor on a new table "bench" whose index 1 orders field Name.
class TFixture {
 public:
  TFixture(uint8_t compression, bool unique) {
    folder_ = std::filesystem::temp_directory_path() / ("vaskor_btree_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The engine's default index cache holds a few dozen pages; the tree is measured with all its
    // pages cached, as a server configured for the table would run it.
    engine_.SetMaxTableIndexBufferSize(64 << 20);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    directory_ = std::make_unique<TDataDirectory>(*session_, "Bench", folder_.string());

    TFieldDescriptor name;
    name.FieldNumber = 1;
    name.Name = "Name";
    name.DataType = fdString;
    name.Size = 20;
    CalcPhysicalFieldSize(name);
    name.RecordOffset = kRecordHeaderSize;
    std::vector<TFieldDescriptor> fields = {name};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    TIndexDescriptor& byName = indexes[1];
    byName.Name = "ByName";
    byName.FieldCount = 1;
    byName.FieldNumbers[0] = 1;
    byName.Unique = unique ? 1 : 0;
    byName.Compression = compression;
    byName.KeySize = static_cast<uint16_t>(FieldDataSize(name) + 1 + (unique ? 0 : 4));
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TTableHome home{.Directory = nullptr,
                    .Path = folder_.string(),
                    .DatabaseName = "Bench",
                    .InMemory = false,
                    .Locks = nullptr};
    {
      TDataTable table(*session_, home, "bench", "", {.Exclusive = true});
      table.CreateFiles({.IndexPageSize = 4096}, fields, 1, indexes, false, false);
      table.Close(false, false);
    }
    Cursor = TDataCursor::Create(*directory_);
    Cursor->SetTableName("bench");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor();
    Cursor->SetActiveIndex(1);
  }
  ~TFixture() {
    Cursor->Destroy();
    directory_.reset();
    engine_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  TDataCursor* Cursor = nullptr;

 private:
  std::filesystem::path folder_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataDirectory> directory_;
};

// The keys of records "Customer 00000000" and on with record ids from 1, built by the cursor.
std::vector<std::vector<uint8_t>> MakeKeys(TDataCursor& cursor, bool shuffled) {
  std::vector<std::vector<uint8_t>> keys(kKeys);
  uint8_t* record = cursor.WorkRecord()->Data();
  for (int32_t i = 0; i < kKeys; ++i) {
    std::memset(record, 0, cursor.RecordSize());
    PutInt32LE(record + kRecordIdOffset, i + 1);
    record[kRecordHeaderSize] = 1;
    std::snprintf(reinterpret_cast<char*>(record + kRecordHeaderSize + 1), 21, "Customer %08d", i);
    keys[static_cast<size_t>(i)].resize(cursor.ActiveIndexDesc().KeySize);
    cursor.BuildKey(record, keys[static_cast<size_t>(i)].data());
  }
  if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  return keys;
}

void BM_BuildKey(benchmark::State& state) {
  TFixture fixture(icNone, state.range(1) != 0);
  uint8_t* record = fixture.Cursor->WorkRecord()->Data();
  std::memset(record, 0, fixture.Cursor->RecordSize());
  record[kRecordHeaderSize] = 1;
  std::memcpy(record + kRecordHeaderSize + 1, "Customer 00001234", 17);
  TKeyBuffer key{};
  for (auto _ : state) {
    fixture.Cursor->BuildKey(record, key.data());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_BuildKey)->Args({0, 1})->Args({0, 0});

void Insert(benchmark::State& state, bool shuffled) {
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<TFixture>(static_cast<uint8_t>(state.range(0)), state.range(1) != 0);
    const auto keys = MakeKeys(*fixture->Cursor, shuffled);
    state.ResumeTiming();
    for (int32_t i = 0; i < kKeys; ++i)
      fixture->Cursor->InsertKey(keys[static_cast<size_t>(i)].data(), i + 1);
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
void BM_InsertSequential(benchmark::State& state) {
  Insert(state, false);
}
void BM_InsertRandom(benchmark::State& state) {
  Insert(state, true);
}

void BM_FindRandom(benchmark::State& state) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)), state.range(1) != 0);
  const auto keys = MakeKeys(*fixture.Cursor, true);
  for (int32_t i = 0; i < kKeys; ++i) fixture.Cursor->InsertKey(keys[static_cast<size_t>(i)].data(), i + 1);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Cursor->KeyRecordNumber(keys[at].data()));
    at = (at + 1) % keys.size();
  }
  state.SetItemsProcessed(state.iterations());
}

#define VASKOR_TREE_ARGS ArgsProduct({{icNone, icDuplicateByte, icTrailingByte, icFull}, {1, 0}})
BENCHMARK(BM_InsertSequential)->VASKOR_TREE_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRandom)->VASKOR_TREE_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindRandom)->VASKOR_TREE_ARGS;

}  // namespace
}  // namespace vaskor
