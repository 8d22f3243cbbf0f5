// The index B+tree and the index keys of a cursor on a real table (4096-byte pages): building keys from
// records of several field types, comparing keys by bytes and by a Windows locale, and inserting and
// finding keys, sequential and random, unique and not, in each page compression. The insert benchmarks
// also count the heap allocations per insert, which must stay at about zero (pages grow in blocks).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/alloccount.h"
#include "bench/benchhome.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/keys.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

constexpr int32_t kKeys = 50000;
constexpr uint32_t kEnglishLocale = 0x0409;

// Index numbers of the fixture's table.
constexpr uint8_t kByName = 1;        // Name, unique or not, in the compression asked for
constexpr uint8_t kByNameNoCase = 2;  // Name, case-insensitive, not unique
constexpr uint8_t kByMixed = 3;       // Amount, Price descending, Total (BCD), Day; not unique

// A started engine and a cursor on a new table "bench" of the given locale: Name (string of 20),
// Amount (integer), Price (float), Total (BCD), Day (date), with the three indexes above.
class TFixture {
 public:
  TFixture(uint8_t compression, bool unique, uint32_t locale = 0) {
    folder_ = std::filesystem::temp_directory_path() / ("vaskor_btree_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The engine's default index cache holds a few dozen pages; the tree is measured with all its
    // pages cached, as a server configured for the table would run it.
    engine_.SetMaxTableIndexBufferSize(64 << 20);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    directory_ = std::make_unique<TDataDirectory>(*session_, "Bench", folder_.string());

    std::vector<TFieldDescriptor> fields = {
        bench::Field(1, "Name", fdString, 20), bench::Field(2, "Amount", fdInteger),
        bench::Field(3, "Price", fdFloat), bench::Field(4, "Total", fdBCD), bench::Field(5, "Day", fdDate)};
    uint16_t offset = kRecordHeaderSize;
    for (TFieldDescriptor& field : fields) {
      field.RecordOffset = offset;
      offset = static_cast<uint16_t>(offset + field.PhysicalSize + 1);
      Offsets.push_back(field.RecordOffset);
    }
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    TIndexDescriptor& byName = indexes[kByName];
    byName.Name = "ByName";
    byName.FieldCount = 1;
    byName.FieldNumbers[0] = 1;
    byName.Unique = unique ? 1 : 0;
    byName.Compression = compression;
    byName.KeySize = static_cast<uint16_t>(FieldDataSize(fields[0]) + 1 + (unique ? 0 : 4));
    TIndexDescriptor& noCase = indexes[kByNameNoCase];
    noCase.Name = "ByNameNoCase";
    noCase.FieldCount = 1;
    noCase.FieldNumbers[0] = 1;
    noCase.CaseInsensitive = 1;
    noCase.KeySize = static_cast<uint16_t>(FieldDataSize(fields[0]) + 1 + 4);
    TIndexDescriptor& mixed = indexes[kByMixed];
    mixed.Name = "ByMixed";
    mixed.FieldCount = 4;
    uint16_t keySize = 4;
    for (uint16_t i = 0; i < 4; ++i) {
      mixed.FieldNumbers[i] = static_cast<uint16_t>(i + 2);
      keySize = static_cast<uint16_t>(keySize + FieldDataSize(fields[i + 1]) + 1);
    }
    mixed.Descending[1] = 1;
    mixed.KeySize = keySize;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TTableHome home{.Directory = nullptr,
                    .Path = folder_.string(),
                    .DatabaseName = "Bench",
                    .InMemory = false,
                    .Locks = nullptr};
    {
      TDataTable table(*session_, home, "bench", "", {.Exclusive = true});
      table.CreateFiles({.LocaleId = locale, .IndexPageSize = 4096}, fields, 3, indexes, false, false);
      table.Close(false, false);
    }
    Cursor = TDataCursor::Create(*directory_);
    Cursor->SetTableName("bench");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor();
    Cursor->SetActiveIndex(kByName);
  }
  ~TFixture() {
    Cursor->Destroy();
    directory_.reset();
    engine_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Record `i` in the work record: name "Customer %08d" (every other one in lower case), the other fields
  // from i. Record id i + 1.
  uint8_t* Record(int32_t i) {
    uint8_t* record = Cursor->WorkRecord()->Data();
    std::memset(record, 0, Cursor->RecordSize());
    PutInt32LE(record + kRecordIdOffset, i + 1);
    record[Offsets[0]] = 1;
    std::snprintf(reinterpret_cast<char*>(record + Offsets[0] + 1), 21,
                  i % 2 ? "customer %08d" : "Customer %08d", i);
    record[Offsets[1]] = 1;
    PutInt32LE(record + Offsets[1] + 1, i % 1000);
    record[Offsets[2]] = 1;
    PutDoubleLE(record + Offsets[2] + 1, i * 0.25);
    record[Offsets[3]] = 1;
    DoubleToBcd(i * 1.5, 2, record + Offsets[3] + 1);
    record[Offsets[4]] = 1;
    PutInt32LE(record + Offsets[4] + 1, 730000 + i % 365);
    return record;
  }

  TDataCursor* Cursor = nullptr;
  std::vector<uint16_t> Offsets;

 private:
  std::filesystem::path folder_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataDirectory> directory_;
};

// The keys of the active index of records 0 .. kKeys - 1, in index order or shuffled.
std::vector<std::vector<uint8_t>> MakeKeys(TFixture& fixture, bool shuffled) {
  std::vector<std::vector<uint8_t>> keys(kKeys);
  for (int32_t i = 0; i < kKeys; ++i) {
    keys[static_cast<size_t>(i)].resize(fixture.Cursor->ActiveIndexDesc().KeySize);
    fixture.Cursor->BuildKey(fixture.Record(i), keys[static_cast<size_t>(i)].data());
  }
  if (shuffled) {
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
  } else {
    const TDataCursor& cursor = *fixture.Cursor;
    const int32_t size = cursor.ActiveIndexDesc().KeySize;
    std::sort(keys.begin(), keys.end(),
              [&](const auto& a, const auto& b) { return cursor.CompareKeys(a.data(), b.data(), size) < 0; });
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// Keys

// Arguments: index (1 ByName, 2 ByNameNoCase, 3 ByMixed), locale.
void BM_BuildKey(benchmark::State& state) {
  TFixture fixture(icNone, true, static_cast<uint32_t>(state.range(1)));
  fixture.Cursor->SetActiveIndex(static_cast<uint8_t>(state.range(0)));
  const uint8_t* record = fixture.Record(1234);
  TKeyBuffer key{};
  for (auto _ : state) {
    fixture.Cursor->BuildKey(record, key.data());
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(fixture.Cursor->ActiveIndexDesc().Name);
}
BENCHMARK(BM_BuildKey)
    ->Args({kByName, 0})
    ->Args({kByNameNoCase, 0})
    ->Args({kByNameNoCase, kEnglishLocale})
    ->Args({kByMixed, 0});

// Whole-key comparisons of neighbouring keys (they differ near the end of the name). Arguments: index,
// locale.
void BM_CompareKeys(benchmark::State& state) {
  TFixture fixture(icNone, true, static_cast<uint32_t>(state.range(1)));
  fixture.Cursor->SetActiveIndex(static_cast<uint8_t>(state.range(0)));
  const auto keys = MakeKeys(fixture, false);
  const int32_t size = fixture.Cursor->ActiveIndexDesc().KeySize;
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Cursor->CompareKeys(keys[at].data(), keys[at + 1].data(), size));
    at = (at + 1) % (keys.size() - 1);
  }
  state.SetLabel(fixture.Cursor->ActiveIndexDesc().Name);
}
BENCHMARK(BM_CompareKeys)
    ->Args({kByName, 0})
    ->Args({kByName, kEnglishLocale})
    ->Args({kByNameNoCase, kEnglishLocale})
    ->Args({kByMixed, 0});

// Keys of a non-unique index whose texts are equal and whose record ids differ, as the many equal values
// of a status or city column meet in the tree. Argument: locale.
void BM_CompareKeysEqualText(benchmark::State& state) {
  TFixture fixture(icNone, false, static_cast<uint32_t>(state.range(0)));
  TKeyBuffer left{};
  TKeyBuffer right{};
  fixture.Cursor->BuildKey(fixture.Record(8), left.data());
  PutInt32LE(fixture.Record(8) + kRecordIdOffset, 4711);
  fixture.Cursor->BuildKey(fixture.Cursor->WorkRecord()->Data(), right.data());
  const int32_t size = fixture.Cursor->ActiveIndexDesc().KeySize;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Cursor->CompareKeys(left.data(), right.data(), size));
  }
}
BENCHMARK(BM_CompareKeysEqualText)->Arg(0)->Arg(kEnglishLocale);

// ---------------------------------------------------------------------------------------------
// The tree. Arguments: compression (0 icNone .. 3 icFull), unique (1) or not (0), locale.

void Insert(benchmark::State& state, bool shuffled) {
  int64_t counted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<TFixture>(static_cast<uint8_t>(state.range(0)), state.range(1) != 0,
                                              static_cast<uint32_t>(state.range(2)));
    const auto keys = MakeKeys(*fixture, shuffled);
    const int64_t before = bench::AllocationCount();
    state.ResumeTiming();
    for (int32_t i = 0; i < kKeys; ++i)
      fixture->Cursor->InsertKey(keys[static_cast<size_t>(i)].data(), i + 1);
    state.PauseTiming();
    counted += bench::AllocationCount() - before;
    fixture.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.counters["allocs/insert"] =
      static_cast<double>(counted) / static_cast<double>(state.iterations() * kKeys);
}
void BM_InsertSequential(benchmark::State& state) {
  Insert(state, false);
}
void BM_InsertRandom(benchmark::State& state) {
  Insert(state, true);
}

void Find(benchmark::State& state, bool shuffled) {
  TFixture fixture(static_cast<uint8_t>(state.range(0)), state.range(1) != 0,
                   static_cast<uint32_t>(state.range(2)));
  const auto keys = MakeKeys(fixture, true);
  for (int32_t i = 0; i < kKeys; ++i) fixture.Cursor->InsertKey(keys[static_cast<size_t>(i)].data(), i + 1);
  const auto lookups = MakeKeys(fixture, shuffled);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Cursor->KeyRecordNumber(lookups[at].data()));
    at = (at + 1) % lookups.size();
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_FindSequential(benchmark::State& state) {
  Find(state, false);
}
void BM_FindRandom(benchmark::State& state) {
  Find(state, true);
}

#define VASKOR_TREE_ARGS ArgsProduct({{icNone, icDuplicateByte, icTrailingByte, icFull}, {1, 0}, {0}})
#define VASKOR_LOCALE_ARGS ArgsProduct({{icNone, icFull}, {1, 0}, {kEnglishLocale}})
BENCHMARK(BM_InsertSequential)->VASKOR_TREE_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRandom)->VASKOR_TREE_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertRandom)->VASKOR_LOCALE_ARGS->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindSequential)->VASKOR_TREE_ARGS;
BENCHMARK(BM_FindRandom)->VASKOR_TREE_ARGS;
BENCHMARK(BM_FindRandom)->VASKOR_LOCALE_ARGS;

}  // namespace
}  // namespace vaskor
