// Tests of the buffer cache: buffers, the buffer limit, fetches with read-ahead, eviction in shared,
// exclusive and transaction modes, write runs and the skip-load rule, over real files in a temporary
// folder. The test file has 16-byte units behind a 32-byte header and counts every read and write.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/buffer.h"
#include "engine/storage/files/bufferedfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/os/os.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

constexpr int32_t kUnit = 16;
constexpr int64_t kHeader = 32;

// One transfer seen by the file: where and how many bytes.
struct TTransfer {
  int64_t Offset;
  int32_t Count;
  friend bool operator==(const TTransfer&, const TTransfer&) = default;
};

// A unit read from the disk that enters the old part of the recency chain, as a leaf page does.
class TOldEnteringBuffer : public TBuffer {
 public:
  using TBuffer::TBuffer;
  bool EntersOld() const override { return true; }
};

class TTestFile : public TBufferedFile {
 public:
  using TBufferedFile::TBufferedFile;

  int32_t UnitCount = 0;
  int32_t MaxBuffers = 4;
  int32_t ReserveCount = 1;
  int32_t Growth = 2;
  int32_t ProbeDepth = 4;
  int32_t ReadAhead = 1;
  int32_t MaxUnits = 1000;
  int32_t Payload = kUnit;
  bool FailWrites = false;
  bool Slabbed = true;       // buffers in the file's slab, as the table files make them
  bool EnterOld = false;     // buffers read from the disk enter the old part of the chain
  bool WalkOld = false;      // units a walk reads enter the old part, as records do
  bool CleanImages = false;  // clean buffers hold their disk images, as unencrypted records do
  std::vector<TTransfer> Reads;
  std::vector<TTransfer> Writes;

  std::unique_ptr<TBuffer> NewBuffer() override {
    if (EnterOld) {
      return Slabbed ? MakeBuffer<TOldEnteringBuffer>(*this) : std::make_unique<TOldEnteringBuffer>(*this);
    }
    return Slabbed ? MakeBuffer<TBuffer>(*this) : std::make_unique<TBuffer>(*this);
  }
  void RaiseBuffersCorrupt() override {
    DataEngine().RaiseError(VASKOR_FILECORRUPT, {.Database = GetDatabaseName(), .Table = GetTableName()});
  }
  void CheckFull() override {
    if (UnitCount >= MaxUnits) DataEngine().RaiseError(VASKOR_TABLEFULL, {.Table = GetTableName()});
  }
  void AppendUnit() override { ++UnitCount; }
  int32_t GetMaxBuffers() override { return MaxBuffers; }
  int32_t GetReserve() override { return ReserveCount; }
  int32_t GetUnitSize() override { return kUnit; }
  int32_t GetPayloadSize() override { return Payload; }
  bool BuffersHoldDiskImages(int64_t unitSize) override { return CleanImages && Payload == unitSize; }
  int64_t GetHeaderSize() override { return kHeader; }
  int32_t GetUnitCount() override { return UnitCount; }
  int32_t GetChangeCount() override { return 0; }
  int32_t GetProbeDepth() override { return ProbeDepth; }
  int32_t GetGrowth() override { return Growth; }
  int32_t GetReadAhead(TDataCursor*, int) override { return ReadAhead; }
  bool WalkEntersOld() const override { return WalkOld; }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void MarkModified() override {}
  void Validate() override {}
  bool Repair(const TRepairLog&, bool) override { return true; }
  bool ReloadHeader() override { return false; }

  int32_t ReadBuffer(void* buffer, int32_t count, bool noRaise) override {
    Reads.push_back({Seek(soCurrent, 0), count});
    return TBufferedFile::ReadBuffer(buffer, count, noRaise);
  }
  int32_t ReadBufferAt(void* buffer, int32_t count, int64_t offset, bool noRaise) override {
    Reads.push_back({offset, count});
    return TBufferedFile::ReadBufferAt(buffer, count, offset, noRaise);
  }
  void WriteBuffer(const void* buffer, int32_t count) override {
    if (FailWrites) RaiseFileError(VASKOR_WRITEERR);
    Writes.push_back({Seek(soCurrent, 0), count});
    TBufferedFile::WriteBuffer(buffer, count);
  }

  using TBufferedFile::ComputeMaxBuffers;
};

int64_t Offset(int32_t unit) {
  return kHeader + (unit - 1) * int64_t{kUnit};
}

// A header of 0xEE bytes, then unit n filled with the byte n.
std::string FileImage(int32_t units) {
  std::string image(kHeader, '\xEE');
  for (int32_t n = 1; n <= units; ++n) image.append(kUnit, static_cast<char>(n));
  return image;
}

using test::RaisedCode;

class BufferCache : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    Recreate();
  }
  void TearDown() override {
    file_.reset();
    table_.reset();
    engine_.Stop();
  }

  // A new table and file, for each case of a table.
  void Recreate() {
    file_.reset();
    table_ = std::make_unique<TDataTable>(*session_, "Shop", "Orders");
    file_ = std::make_unique<TTestFile>(*table_);
  }
  // Writes a file of `units` units, opens it and sets the cache up with `maxBuffers`.
  void OpenFile(int32_t units, int32_t maxBuffers = 4) {
    ASSERT_TRUE(test::WriteWholeFile(Path(), FileImage(units)));
    file_->SetFileName(Path());
    file_->Open();
    file_->UnitCount = units;
    file_->MaxBuffers = maxBuffers;
    file_->ResetCache();
  }
  std::string Path() const { return dir_ / "orders.dat"; }

  TBuffer* Fetch(int32_t number, bool readAhead = false, int direction = kDirectionNone) {
    TBuffer* buffer = nullptr;
    EXPECT_TRUE(file_->Fetch(nullptr, 0, number, readAhead, direction, buffer));
    return buffer;
  }
  // Fetches, fills the unit with `fill` and releases it dirty.
  void Change(int32_t number, uint8_t fill) {
    TBuffer* buffer = Fetch(number);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> bytes(kUnit, fill);
    buffer->SetData(bytes.data());
    file_->Release(buffer);
  }
  // The unit's bytes in the file as it is on disk.
  std::string OnDisk(int32_t unit) const {
    const std::string image = test::ReadWholeFile(Path());
    if (static_cast<int64_t>(image.size()) < Offset(unit) + kUnit) return {};
    return image.substr(static_cast<size_t>(Offset(unit)), kUnit);
  }

  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::unique_ptr<TDataTable> table_;
  std::unique_ptr<TTestFile> file_;
};

std::string Filled(uint8_t fill) {
  return std::string(kUnit, static_cast<char>(fill));
}

// ---- TBuffer

TEST_F(BufferCache, BufferLoadKeepsPinnedAndDirtyData) {
  TBuffer buffer(*file_);
  ASSERT_EQ(buffer.PayloadSize(), kUnit);
  std::vector<uint8_t> disk(kUnit, 7);

  buffer.LoadFromDisk(disk.data());
  EXPECT_EQ(buffer.Data()[0], 7);
  EXPECT_FALSE(buffer.Dirty());

  std::vector<uint8_t> mine(kUnit, 9);
  buffer.SetData(mine.data());
  EXPECT_TRUE(buffer.Dirty());
  buffer.LoadFromDisk(disk.data());
  EXPECT_EQ(buffer.Data()[0], 9) << "a dirty buffer keeps its data";

  buffer.SetDirty(false);
  buffer.Pin();
  buffer.LoadFromDisk(disk.data());
  EXPECT_EQ(buffer.Data()[0], 9) << "a pinned buffer keeps its data";

  std::vector<uint8_t> out(kUnit, 0);
  buffer.SaveToDisk(out.data());
  EXPECT_EQ(out, mine);
  EXPECT_FALSE(buffer.Dirty());
  EXPECT_FALSE(buffer.Queued());

  buffer.Clear(0);
  EXPECT_TRUE(buffer.SameData(std::vector<uint8_t>(kUnit, 0).data()));
}

TEST_F(BufferCache, BufferAssignAndCompareOverWholePayload) {
  file_->Payload = 70000;  // past what a 16-bit count covers
  TBuffer a(*file_);
  TBuffer b(*file_);
  ASSERT_EQ(a.PayloadSize(), 70000);
  EXPECT_TRUE(a.SameAs(b));
  b.Data()[69999] = 1;
  EXPECT_FALSE(a.SameAs(b)) << "bytes beyond 65535 count";

  b.SetNumber(12);
  b.SetDirty(true);
  a.Assign(b);
  EXPECT_EQ(a.Number(), 12);
  EXPECT_TRUE(a.Dirty());
  EXPECT_TRUE(a.SameAs(b));

  TBuffer small(*file_);
  small.SetSize(10);
  EXPECT_EQ(small.AllocatedSize(), 10);
  EXPECT_FALSE(small.SameAs(a)) << "different payload sizes are never the same";
  small.Assign(a);  // copies only what fits
  EXPECT_EQ(small.Data()[0], a.Data()[0]);
  small.SetSize(-5);
  EXPECT_EQ(small.PayloadSize(), 0);
}

// ---- Buffer limit

TEST_F(BufferCache, MaxBuffersFormula) {
  struct Case {
    int32_t payload, sizeLimit, countLimit, overhead, expected;
  };
  const Case cases[] = {
      {200, 32768, 8192, kRecordBufferOverhead, 136},     // data file of 200-byte records
      {4096 - 13, 65536, 8192, kPageBufferOverhead, 15},  // index file of 4096-byte pages
      {512 - 18, 32768, 8192, kBlockBufferOverhead, 59},  // BLOB file of 512-byte blocks
      {8192, 32768, 8192, kRecordBufferOverhead, 3},      // 32768 div 8232
      {0, 32768, 8192, kRecordBufferOverhead, 8192},      // no payload: the count limit
      {1, 32768, 100, kRecordBufferOverhead, 100},        // bounded by the count limit
      {100000, 32768, 8192, kRecordBufferOverhead, 1},    // at least one
      {2147483647, 32768, 8192, kPageBufferOverhead, 1},  // no overflow
  };
  for (const Case& c : cases) {
    file_->Payload = c.payload;
    EXPECT_EQ(file_->ComputeMaxBuffers(c.sizeLimit, c.countLimit, c.overhead), c.expected) << c.payload;
  }
}

// ---- Fetch

TEST_F(BufferCache, AppendingUnitNeverReadsAndAddsClearedBuffer) {
  OpenFile(3);
  TBuffer* appended = Fetch(4);
  ASSERT_NE(appended, nullptr);
  EXPECT_TRUE(file_->Reads.empty());
  EXPECT_EQ(appended->Number(), 4);
  EXPECT_EQ(appended->PinCount(), 1);
  EXPECT_TRUE(appended->SameData(std::vector<uint8_t>(kUnit, 0).data()));
  EXPECT_EQ(file_->UnitCount, 4);
  file_->Release(appended);

  file_->MaxUnits = 4;
  TBuffer* none = nullptr;
  EXPECT_EQ(RaisedCode([&] { file_->Fetch(nullptr, 0, 5, false, 0, none); }), VASKOR_TABLEFULL);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(file_->CachedCount(), 1);
}

TEST_F(BufferCache, MissBeyondEndOfFile) {
  // The header claims 10 units; the file holds 5.
  struct Case {
    bool exclusive, transaction, written;
    uint16_t code;
  };
  const Case cases[] = {
      {false, false, false, VASKOR_READERR},   {false, false, true, VASKOR_READERR},
      {true, false, false, VASKOR_READERR},    {true, false, true, VASKOR_FILECORRUPT},
      {false, true, true, VASKOR_FILECORRUPT}, {false, true, false, VASKOR_READERR},
  };
  OpenFile(5);
  file_->UnitCount = 10;
  for (const Case& c : cases) {
    table_->SetExclusive(c.exclusive);
    table_->SetInTransaction(c.transaction);
    table_->SetWritten(c.written);
    TBuffer* buffer = nullptr;
    EXPECT_EQ(RaisedCode([&] { file_->Fetch(nullptr, 0, 8, false, 0, buffer); }), c.code)
        << c.exclusive << c.transaction << c.written;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(file_->ReadRunLength(), 0);
  }
  EXPECT_EQ(file_->CachedCount(), 0);
}

TEST_F(BufferCache, CorruptErrorNamesTableAndDatabase) {
  OpenFile(5);
  TBuffer* buffer = nullptr;
  for (int32_t number : {0, -1}) {
    try {
      file_->Fetch(nullptr, 0, number, false, 0, buffer);
      ADD_FAILURE() << "unit " << number << " was fetched";
    } catch (const EVASKOREngineError& error) {
      EXPECT_EQ(error.ErrorCode, VASKOR_FILECORRUPT);
      EXPECT_EQ(error.ErrorTable, "Orders");
      EXPECT_EQ(error.ErrorDatabase, "Shop");
    }
  }
  // A damaged reference beyond unit count + 1 with read-ahead: no odd run, no read.
  file_->ReadAhead = 8;
  EXPECT_EQ(RaisedCode([&] { file_->Fetch(nullptr, 0, 9, true, kDirectionForward, buffer); }),
            VASKOR_FILECORRUPT);
  EXPECT_EQ(RaisedCode([&] { file_->Fetch(nullptr, 0, 9, true, kDirectionBackward, buffer); }),
            VASKOR_FILECORRUPT);
  EXPECT_TRUE(file_->Reads.empty());
}

TEST_F(BufferCache, ReadAheadForwardStopsAtLastUnit) {
  OpenFile(12, 16);
  file_->ReadAhead = 8;
  TBuffer* ten = Fetch(10, true, kDirectionForward);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(file_->Reads, (std::vector<TTransfer>{{Offset(10), 3 * kUnit}}));
  EXPECT_EQ(ten->Data()[0], 10);
  EXPECT_EQ(ten->PinCount(), 1);
  for (int32_t unit : {11, 12}) {
    TBuffer* ahead = file_->FindCached(unit);
    ASSERT_NE(ahead, nullptr) << unit;
    EXPECT_EQ(ahead->PinCount(), 0);
    EXPECT_EQ(ahead->Data()[kUnit - 1], unit);
  }
  EXPECT_EQ(file_->FindCached(13), nullptr);
  // The fetched unit was placed last, so it is the most recently used.
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{12, 11, 10}));
  file_->Release(ten);
  Fetch(12);
  EXPECT_EQ(file_->Reads.size(), 1u) << "read-ahead units are hits";
}

// A walk in unit order over units that finds brought in by forward runs reads memory forwards: the
// units of a run read into room lie in ascending addresses, also beside a unit the cache held already.
// A run into a full cache reuses the victims' buffers wherever they lie.
TEST_F(BufferCache, ForwardRunIntoRoomLiesInUnitOrder) {
  OpenFile(40, 16);
  file_->ReadAhead = 6;
  TBuffer* held = Fetch(23);
  file_->Release(held);
  for (const int32_t first : {30, 20}) {
    SCOPED_TRACE(first);
    file_->Release(Fetch(first, true, kDirectionForward));
    const uint8_t* before = nullptr;
    for (int32_t unit = first; unit < first + 6; ++unit) {
      const TBuffer* buffer = file_->FindCached(unit);
      ASSERT_NE(buffer, nullptr) << unit;
      EXPECT_EQ(buffer->Data()[0], unit);
      if (buffer == held) continue;
      if (before != nullptr) {
        EXPECT_LT(before, buffer->Data()) << unit;
      }
      before = buffer->Data();
    }
  }
  const std::vector<int32_t> order = file_->RecencyOrder();
  EXPECT_EQ(std::vector<int32_t>(order.end() - 3, order.end()), (std::vector<int32_t>{22, 21, 20}))
      << "the fetched unit still placed last";
}

TEST_F(BufferCache, ReadAheadRunsStayWithinTheFile) {
  struct Case {
    int32_t number, readAhead, direction, firstUnit, units;
  };
  const Case cases[] = {
      {1, 8, kDirectionForward, 1, 8},  {10, 8, kDirectionForward, 10, 3}, {12, 8, kDirectionForward, 12, 1},
      {3, 8, kDirectionBackward, 1, 3}, {9, 8, kDirectionBackward, 2, 8},  {12, 8, kDirectionBackward, 5, 8},
      {5, 0, kDirectionForward, 5, 1},  {5, -3, kDirectionBackward, 5, 1}, {5, 8, kDirectionNone, 5, 1},
  };
  for (const Case& c : cases) {
    Recreate();
    OpenFile(12, 16);
    file_->ReadAhead = c.readAhead;
    TBuffer* buffer = Fetch(c.number, true, c.direction);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Number(), c.number);
    EXPECT_EQ(buffer->Data()[0], c.number);
    EXPECT_EQ(file_->Reads, (std::vector<TTransfer>{{Offset(c.firstUnit), c.units * kUnit}}))
        << c.number << " " << c.direction;
    EXPECT_EQ(file_->CachedCount(), c.units);
  }
}

TEST_F(BufferCache, ReadRunRefreshesOnlyCleanUnpinnedUnits) {
  OpenFile(12, 16);
  file_->Release(Fetch(10));    // clean
  Change(11, 0xB1);             // dirty
  TBuffer* twelve = Fetch(12);  // pinned
  // Another process rewrites units 9 to 12.
  std::string image = FileImage(12);
  for (int32_t unit = 9; unit <= 12; ++unit) image.replace(Offset(unit), kUnit, Filled(0x40 + unit));
  ASSERT_TRUE(test::WriteWholeFile(Path(), image));

  file_->ReadAhead = 8;
  TBuffer* nine = Fetch(9, true, kDirectionForward);
  EXPECT_EQ(file_->Reads.back(), (TTransfer{Offset(9), 4 * kUnit}));
  EXPECT_EQ(nine->Data()[0], 0x49);
  EXPECT_EQ(file_->FindCached(10)->Data()[0], 0x4A) << "clean: refreshed";
  EXPECT_EQ(file_->FindCached(11)->Data()[0], 0xB1) << "dirty: kept";
  EXPECT_EQ(twelve->Data()[0], 12) << "pinned: kept";
  file_->Release(twelve);
  file_->Release(nine);
}

TEST_F(BufferCache, AppendOnFullCacheKeepsListSorted) {
  OpenFile(3, 2);
  file_->ReserveCount = 0;
  file_->Release(Fetch(3));
  file_->Release(Fetch(1));
  TBuffer* four = Fetch(4);  // reuses 3, the oldest
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(file_->FindCached(1)->Data()[0], 1);
  EXPECT_EQ(file_->FindCached(4), four);
  file_->Release(four);
  TBuffer* five = Fetch(5);  // reuses 1
  EXPECT_EQ(file_->FindCached(4), four);
  EXPECT_EQ(file_->FindCached(5), five);
  EXPECT_EQ(file_->UnitCount, 5);
  file_->Release(five);
}

TEST_F(BufferCache, HitsUseProbeAndSearchWithoutReading) {
  OpenFile(8, 8);
  file_->ProbeDepth = 2;
  for (int32_t unit = 1; unit <= 6; ++unit) file_->Release(Fetch(unit));
  ASSERT_EQ(file_->Reads.size(), 6u);
  file_->Release(Fetch(5));  // within the probe
  file_->Release(Fetch(1));  // found by the search
  EXPECT_EQ(file_->Reads.size(), 6u);
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{2, 3, 4, 6, 5, 1}));
  TBuffer* twice = Fetch(3);
  EXPECT_EQ(Fetch(3), twice);
  EXPECT_EQ(twice->PinCount(), 2);
}

TEST_F(BufferCache, MissAsksForChangesUnlessStrict) {
  OpenFile(8);
  int checks = 0;
  bool changed = false;
  table_->SetChangeCheck([&](TDataCursor*) {
    ++checks;
    return changed;
  });
  file_->Release(Fetch(1));
  file_->Release(Fetch(1));
  EXPECT_EQ(checks, 1) << "only a miss asks";

  changed = true;
  TBuffer* buffer = nullptr;
  EXPECT_FALSE(file_->Fetch(nullptr, 0, 2, false, 0, buffer));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(file_->Reads.size(), 1u);

  session_->SetStrictChangeDetection(true);
  EXPECT_TRUE(file_->Fetch(nullptr, 0, 2, false, 0, buffer));
  EXPECT_EQ(checks, 2);
}

// ---- Release

TEST_F(BufferCache, ReleaseQueuesDirtyBuffersOnce) {
  OpenFile(4);
  file_->Release(nullptr);
  TBuffer* buffer = Fetch(2);
  buffer->SetDirty(true);
  buffer->Pin();
  file_->Release(buffer);
  file_->Release(buffer);
  file_->Release(buffer);
  EXPECT_EQ(buffer->PinCount(), 0);
  EXPECT_TRUE(buffer->Queued());
  EXPECT_EQ(file_->QueuedCount(), 1);
  file_->Release(Fetch(3));
  EXPECT_EQ(file_->QueuedCount(), 1) << "a clean buffer is not queued";
}

// ---- Eviction

TEST_F(BufferCache, SharedCacheGrowsInsteadOfEvictingQueuedBuffers) {
  OpenFile(8, 3);
  file_->Growth = 64;
  Change(1, 0xA1);
  Change(2, 0xA2);
  file_->Release(Fetch(3));
  ASSERT_EQ(file_->QueuedCount(), 2);
  ASSERT_EQ(file_->Capacity(), 3);
  file_->Release(Fetch(4));
  EXPECT_EQ(file_->Capacity(), 67);
  EXPECT_EQ(file_->CachedCount(), 4);
  EXPECT_NE(file_->FindCached(3), nullptr);
  EXPECT_TRUE(file_->Writes.empty());
}

TEST_F(BufferCache, SharedCacheEvictsOldestCleanAndNeverWrites) {
  OpenFile(8, 3);
  file_->ReserveCount = 0;
  Change(1, 0xA1);
  file_->Release(Fetch(2));
  file_->Release(Fetch(3));
  file_->Release(Fetch(4));  // 3 > 1 queued + 0 reserve: the oldest clean one goes
  EXPECT_EQ(file_->Capacity(), 3);
  EXPECT_EQ(file_->FindCached(2), nullptr);
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 3, 4}));
  EXPECT_TRUE(file_->Writes.empty());
  EXPECT_EQ(OnDisk(1), Filled(1));
}

TEST_F(BufferCache, ExclusiveCacheFullOfDirtyWritesThenReusesOldest) {
  OpenFile(8, 3);
  table_->SetExclusive(true);
  Change(3, 0xC3);
  Change(1, 0xC1);
  Change(2, 0xC2);
  TBuffer* five = Fetch(5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(file_->Writes, (std::vector<TTransfer>{{Offset(1), 3 * kUnit}})) << "one run, in number order";
  EXPECT_EQ(OnDisk(1), Filled(0xC1));
  EXPECT_EQ(OnDisk(3), Filled(0xC3));
  EXPECT_EQ(file_->Capacity(), 3);
  EXPECT_EQ(file_->FindCached(3), nullptr) << "the oldest was reused";
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2, 5}));
  EXPECT_TRUE(table_->Written());
}

TEST_F(BufferCache, TransactionNeverWritesFromEviction) {
  OpenFile(8, 3);
  table_->SetExclusive(true);
  table_->SetInTransaction(true);
  const std::string before = test::ReadWholeFile(Path());
  for (int32_t unit = 1; unit <= 3; ++unit) Change(unit, 0xD0 + unit);
  file_->Release(Fetch(5));
  EXPECT_EQ(file_->Capacity(), 5) << "grown by 2";
  EXPECT_EQ(file_->CachedCount(), 4);
  file_->MaxBuffers = 1;
  file_->TrimToLimit();
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2, 3})) << "only the clean unit went";
  EXPECT_EQ(file_->Capacity(), 3);
  EXPECT_FALSE(file_->EvictOne());
  EXPECT_TRUE(file_->Writes.empty());
  EXPECT_EQ(test::ReadWholeFile(Path()), before) << "a rollback finds the file as it was";
}

// Inside a transaction a changed buffer cannot leave: an eviction that passes it moves it behind the
// free buffers, so that a long walk does not pass every changed buffer again at each eviction.
TEST_F(BufferCache, TransactionMovesChangedBuffersBehindTheFreeOnes) {
  OpenFile(10, 4);
  table_->SetExclusive(true);
  table_->SetInTransaction(true);
  Change(1, 0xE1);
  Change(2, 0xE2);
  file_->Release(Fetch(3));
  file_->Release(Fetch(4));
  ASSERT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2, 3, 4}));
  file_->Release(Fetch(5));
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{4, 1, 2, 5})) << "3 went; 1 and 2 behind 4";
  file_->Release(Fetch(6));
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2, 5, 6})) << "4 went at once";
  file_->Release(Fetch(7));
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{6, 1, 2, 7}));
  EXPECT_EQ(file_->Capacity(), 4) << "free buffers were found, the cache did not grow";
  EXPECT_TRUE(file_->FindCached(1)->Dirty());
  EXPECT_TRUE(file_->FindCached(2)->Dirty());
  EXPECT_TRUE(file_->Writes.empty());
}

// A large cache marks a hit instead of moving it; eviction gives each marked buffer one more turn at the
// newest end, and when every free buffer was marked the first one moved is taken. A dirty buffer is
// passed over, marked or not.
TEST_F(BufferCache, LargeCacheGivesHitBuffersASecondTurn) {
  constexpr int32_t kCount = TBufferedFile::kExactRecencyLimit + 8;
  struct Case {
    const char* Name;
    std::vector<int32_t> Hits;
    bool HitAll;
    int32_t Dirty;  // 0: none
    int32_t Victim;
  };
  const Case cases[] = {
      {"no hits: the oldest goes", {}, false, 0, 1},
      {"the oldest two were hit", {1, 2}, false, 0, 3},
      {"a dirty oldest is passed over", {2}, false, 1, 3},
      {"every unit was hit", {}, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recreate();
    OpenFile(kCount + 1, kCount);
    file_->Growth = 1;
    for (int32_t unit = 1; unit <= kCount; ++unit) file_->Release(Fetch(unit));
    std::vector<int32_t> hits = c.Hits;
    if (c.HitAll) {
      for (int32_t unit = 1; unit <= kCount; ++unit) hits.push_back(unit);
    }
    for (int32_t unit : hits) file_->Release(Fetch(unit));
    const std::vector<int32_t> before = file_->RecencyOrder();
    EXPECT_EQ(before.front(), 1) << "a hit leaves the chain as it was";
    if (c.Dirty != 0) Change(c.Dirty, 0xAB);
    file_->Release(Fetch(kCount + 1));
    EXPECT_EQ(file_->Capacity(), kCount) << "a victim was found, the cache did not grow";
    EXPECT_EQ(file_->FindCached(c.Victim), nullptr);
    for (int32_t unit : hits) {
      if (unit != c.Victim) {
        EXPECT_NE(file_->FindCached(unit), nullptr) << unit;
      }
    }
    EXPECT_EQ(file_->Reads.size(), static_cast<size_t>(kCount + 1)) << "hits read nothing";
  }
}

// Units that enter old must be used again before they displace the units in use: a sweep over more
// units than the cache holds then leaves the units used before it cached, where plain recency loses all
// of them, while a unit of the sweep that is used again on the way stays. Small caches move a hit at
// once, large ones mark it; both keep what is in use.
TEST_F(BufferCache, SweepPastTheCacheKeepsTheUnitsInUseWhenUnitsEnterOld) {
  struct Case {
    const char* Name;
    int32_t Capacity;
    bool EnterOld;
    bool Dirty;  // the sweep changes every unit it reads (exclusive: written from the old end)
    int32_t ReadsAfter;
  };
  constexpr int32_t kSmall = 8;
  constexpr int32_t kLarge = TBufferedFile::kExactRecencyLimit + 88;
  const Case cases[] = {
      {"small, plain recency", kSmall, false, false, kSmall / 2},
      {"small, entering old", kSmall, true, false, 0},
      {"large, plain recency", kLarge, false, false, kLarge / 2},
      {"large, entering old", kLarge, true, false, 0},
      {"large, entering old, dirty sweep", kLarge, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t hot = c.Capacity / 2;
    const int32_t sweepEnd = 6 * c.Capacity;
    const int32_t reused = sweepEnd + 1;  // read in the sweep's course, and used again as it goes on
    Recreate();
    OpenFile(reused, c.Capacity);
    file_->EnterOld = c.EnterOld;
    table_->SetExclusive(c.Dirty);
    for (int32_t unit = 1; unit <= c.Capacity; ++unit) file_->Release(Fetch(unit));
    for (int32_t round = 0; round < 2; ++round) {
      for (int32_t unit = 1; unit <= hot; ++unit) file_->Release(Fetch(unit));
    }
    file_->Release(Fetch(reused));
    for (int32_t unit = c.Capacity + 1; unit <= sweepEnd; ++unit) {
      if (c.Dirty) {
        Change(unit, 0xD0);
      } else {
        file_->Release(Fetch(unit));
      }
      if (unit % 2 == 0) file_->Release(Fetch(reused));
    }
    EXPECT_LE(file_->CachedCount(), c.Capacity);
    file_->Reads.clear();
    file_->Release(Fetch(reused));
    EXPECT_TRUE(file_->Reads.empty()) << "a unit used again on the way stays";
    for (int32_t unit = 1; unit <= hot; ++unit) file_->Release(Fetch(unit));
    EXPECT_EQ(file_->Reads.size(), static_cast<size_t>(c.ReadsAfter));
    std::vector<int32_t> order = file_->RecencyOrder();
    EXPECT_EQ(order.size(), static_cast<size_t>(file_->CachedCount())) << "the chain holds every buffer";
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "no buffer twice";
    if (c.Dirty) {
      EXPECT_TRUE(file_->FlushAll());
      EXPECT_EQ(OnDisk(sweepEnd), Filled(0xD0)) << "the changes reached the disk";
    }
    // Emptied and filled again, the chain starts over.
    file_->DiscardAll();
    for (int32_t unit = 1; unit <= c.Capacity + 2; ++unit) file_->Release(Fetch(unit));
    EXPECT_EQ(file_->RecencyOrder().size(), static_cast<size_t>(file_->CachedCount()));
  }
}

// A walk (a fetch with read-ahead and a direction) over more units than the cache holds, in a file whose
// walks enter old, passes through the old part: the units in use before it stay cached. A single fetch
// still enters as the newest, and so does a walk's unit in a file whose units enter as the newest.
TEST_F(BufferCache, WalkPastTheCacheKeepsTheUnitsInUseWhenWalksEnterOld) {
  struct Case {
    const char* Name;
    int32_t Capacity;
    bool WalkOld;
    bool Walk;
    bool Kept;
  };
  constexpr int32_t kSmall = 8;
  constexpr int32_t kLarge = TBufferedFile::kExactRecencyLimit + 88;
  const Case cases[] = {
      {"small, walk entering old", kSmall, true, true, true},
      {"large, walk entering old", kLarge, true, true, true},
      {"large, walk entering as the newest", kLarge, false, true, false},
      {"large, single fetches", kLarge, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const int32_t sweepEnd = 4 * c.Capacity;
    Recreate();
    OpenFile(sweepEnd, c.Capacity);
    file_->WalkOld = c.WalkOld;
    for (int32_t unit = 1; unit <= c.Capacity; ++unit) file_->Release(Fetch(unit));
    for (int32_t unit = c.Capacity + 1; unit <= sweepEnd; ++unit) {
      file_->Release(c.Walk ? Fetch(unit, true, kDirectionForward) : Fetch(unit));
    }
    EXPECT_LE(file_->CachedCount(), c.Capacity);
    // The newest half of the units read before the walk.
    int32_t kept = 0;
    for (int32_t unit = c.Capacity / 2 + 1; unit <= c.Capacity; ++unit)
      kept += file_->FindCached(unit) != nullptr;
    EXPECT_EQ(kept, c.Kept ? c.Capacity / 2 : 0);
    std::vector<int32_t> order = file_->RecencyOrder();
    EXPECT_EQ(order.size(), static_cast<size_t>(file_->CachedCount())) << "the chain holds every buffer";
  }
}

// Units read ahead of a walk (fetched while reading ahead is set, as a cursor reads the records of its
// next steps) enter the old part, fetching them again while reading ahead is no use of them, and the
// walk's own fetch is their first: a walk past the cache keeps the units in use before it.
TEST_F(BufferCache, UnitsReadAheadOfAWalkPassThroughTheOldPart) {
  constexpr int32_t kLarge = TBufferedFile::kExactRecencyLimit + 88;
  for (const bool readingAhead : {true, false}) {
    SCOPED_TRACE(readingAhead ? "reading ahead" : "plain fetches");
    Recreate();
    OpenFile(4 * kLarge, kLarge);
    for (int32_t unit = 1; unit <= kLarge; ++unit) file_->Release(Fetch(unit));
    for (int32_t unit = kLarge + 1; unit <= 4 * kLarge; ++unit) {
      file_->SetReadingAhead(readingAhead);
      file_->Release(Fetch(unit));
      file_->Release(Fetch(unit));  // read ahead by the step before as well
      file_->SetReadingAhead(false);
      file_->Release(Fetch(unit));  // the walk's step
    }
    EXPECT_LE(file_->CachedCount(), kLarge);
    int32_t kept = 0;
    for (int32_t unit = kLarge / 2 + 1; unit <= kLarge; ++unit) kept += file_->FindCached(unit) != nullptr;
    EXPECT_EQ(kept, readingAhead ? kLarge / 2 : 0);
  }
}

// A unit wanted once is read past a full cache that lacks it: one read of the unit alone, nothing placed
// or reordered; one such miss in kPastAdmitEvery takes a place all the same. A cache with room, a cached
// unit and a unit beyond the end leave the fetch to the caller.
TEST_F(BufferCache, UnitWantedOnceIsReadPastAFullCache) {
  constexpr int32_t kCount = 8;
  OpenFile(40, kCount);
  std::vector<uint8_t> bytes(kUnit);
  bool read = true;
  for (int32_t unit = 1; unit < kCount; ++unit) file_->Release(Fetch(unit));
  ASSERT_TRUE(file_->ReadPastCache(nullptr, 30, bytes.data(), read));
  EXPECT_FALSE(read) << "a cache with room places the unit";
  file_->Release(Fetch(kCount));
  ASSERT_TRUE(file_->ReadPastCache(nullptr, 3, bytes.data(), read));
  EXPECT_FALSE(read) << "a cached unit is fetched";
  ASSERT_TRUE(file_->ReadPastCache(nullptr, 41, bytes.data(), read));
  EXPECT_FALSE(read) << "a unit beyond the end is the fetch's";

  const std::vector<int32_t> order = file_->RecencyOrder();
  const uint64_t stamp = file_->ChangeStamp();
  file_->Reads.clear();
  int32_t admitted = 0;
  for (int32_t unit = 9; unit < 9 + 2 * static_cast<int32_t>(TBufferedFile::kPastAdmitEvery); ++unit) {
    ASSERT_TRUE(file_->ReadPastCache(nullptr, unit, bytes.data(), read));
    if (!read) {
      ++admitted;
      continue;
    }
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Filled(static_cast<uint8_t>(unit)));
    EXPECT_EQ(file_->Reads.back(), (TTransfer{Offset(unit), kUnit}));
    EXPECT_EQ(file_->FindCached(unit), nullptr);
  }
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(file_->Reads.size(), 2 * TBufferedFile::kPastAdmitEvery - 2) << "a read per unit read past";
  EXPECT_EQ(file_->RecencyOrder(), order) << "the cache neither changed nor reordered";
  EXPECT_EQ(file_->ChangeStamp(), stamp);
}

// A cached unit is taken as a fetch's hit takes it: pinned and made the newest; a unit the cache lacks
// is neither read nor placed, and nothing of the cache moves.
TEST_F(BufferCache, FetchCachedTakesAHitAndLeavesAMissAlone) {
  OpenFile(10);
  for (int32_t unit = 1; unit <= 4; ++unit) file_->Release(Fetch(unit));
  const uint64_t traffic = file_->ChangeStamp();
  const uint64_t content = file_->ContentStamp();
  file_->Reads.clear();

  EXPECT_EQ(file_->FetchCached(9), nullptr);
  EXPECT_TRUE(file_->Reads.empty());
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2, 3, 4}));

  TBuffer* hit = file_->FetchCached(2);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Number(), 2);
  EXPECT_EQ(hit->PinCount(), 1);
  EXPECT_EQ(std::string(hit->Data(), hit->Data() + kUnit), Filled(2));
  file_->Release(hit);
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 3, 4, 2}));
  EXPECT_TRUE(file_->Reads.empty());
  EXPECT_EQ(file_->ChangeStamp(), traffic);
  EXPECT_EQ(file_->ContentStamp(), content);
}

// A table with no lock to take looks for no other writer: the units it places and evicts leave the
// content stamp, which moves with its own writes, a cut and a dropped cache.
TEST_F(BufferCache, TheContentStampMovesWithChangesNotWithTraffic) {
  OpenFile(12);
  uint64_t content = file_->ContentStamp();
  const auto moved = [&] {
    const bool changed = file_->ContentStamp() != content;
    content = file_->ContentStamp();
    return changed;
  };
  const uint64_t traffic = file_->ChangeStamp();
  for (int32_t unit = 1; unit <= 12; ++unit) file_->Release(Fetch(unit, true, kDirectionForward));
  EXPECT_NE(file_->ChangeStamp(), traffic);
  EXPECT_FALSE(moved()) << "placed and evicted";
  Change(3, 0x33);
  EXPECT_TRUE(moved()) << "a write";
  file_->Release(Fetch(file_->UnitCount + 1));
  EXPECT_TRUE(moved()) << "an appended unit";
  file_->FlushAll();
  EXPECT_FALSE(moved()) << "written as the cache showed it";
  file_->DiscardAll();
  EXPECT_TRUE(moved()) << "a dropped cache";
  file_->Empty();
  EXPECT_TRUE(moved()) << "a cut";
}

// A unit that a read run brought in ahead is read for its first hit: that hit marks nothing, so that a
// walk reading each unit once leaves a victim at the old end; a second hit marks as any hit does.
TEST_F(BufferCache, LargeCacheTakesTheFirstHitOfAUnitReadAheadAsItsRead) {
  constexpr int32_t kCount = TBufferedFile::kExactRecencyLimit + 8;
  constexpr int32_t kRun = 8;
  OpenFile(kCount + 3, kCount);
  file_->Growth = 1;
  file_->ReadAhead = kRun;
  for (int32_t unit = 1; unit <= kCount; ++unit) file_->Release(Fetch(unit, true, kDirectionForward));
  EXPECT_EQ(file_->Reads.size(), static_cast<size_t>(kCount / kRun)) << "one read per run";
  // A forward run places its last unit first: 8 is the oldest, then 7, 6, ...
  file_->Release(Fetch(8));
  file_->ReadAhead = 1;
  for (int32_t unit = kCount + 1; unit <= kCount + 3; ++unit) file_->Release(Fetch(unit));
  EXPECT_EQ(file_->Capacity(), kCount);
  for (const int32_t gone : {7, 6, 5}) EXPECT_EQ(file_->FindCached(gone), nullptr) << gone;
  EXPECT_NE(file_->FindCached(8), nullptr) << "hit twice: a second turn";
  for (const int32_t kept : {1, 4}) EXPECT_NE(file_->FindCached(kept), nullptr) << kept;
}

// An exclusive file whose victim search keeps passing many queued buffers writes them, in one run, and
// still takes the oldest clean buffer; a few queued buffers, or a transaction, write nothing.
TEST_F(BufferCache, ExclusiveVictimSearchWritesTheQueuedBuffersItKeepsPassing) {
  constexpr int32_t kCount = 64;
  struct Case {
    const char* Name;
    int32_t Queued;
    bool Transaction;
    bool Written;
  };
  const Case cases[] = {
      {"many queued", TBufferedFile::kWaitingWriteLimit + 8, false, true},
      {"a few queued", TBufferedFile::kWaitingWriteLimit / 2, false, false},
      {"many queued in a transaction", TBufferedFile::kWaitingWriteLimit + 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recreate();
    OpenFile(kCount + 1, kCount);
    table_->SetExclusive(true);
    table_->SetInTransaction(c.Transaction);
    for (int32_t unit = 1; unit <= c.Queued; ++unit) Change(unit, 0xE0);
    for (int32_t unit = c.Queued + 1; unit <= kCount; ++unit) file_->Release(Fetch(unit));
    file_->Release(Fetch(kCount + 1));
    EXPECT_EQ(file_->FindCached(c.Queued + 1), nullptr) << "the oldest clean buffer went";
    EXPECT_EQ(file_->Capacity(), kCount);
    if (c.Written) {
      EXPECT_EQ(file_->Writes, (std::vector<TTransfer>{{Offset(1), c.Queued * kUnit}}));
      EXPECT_EQ(OnDisk(c.Queued), Filled(0xE0));
    } else {
      EXPECT_TRUE(file_->Writes.empty());
    }
    for (int32_t unit = 1; unit <= c.Queued; ++unit) ASSERT_NE(file_->FindCached(unit), nullptr) << unit;
  }
}

// A large exclusive cache full of queued buffers writes only its oldest ones (an eighth, at least the
// minimum) to make room, passing over a buffer changed again since it was queued; the rest stay queued.
// A failed write loses nothing and a later flush still writes every unit once.
TEST_F(BufferCache, ExclusiveFullCacheWritesOnlyItsOldestQueuedBuffers) {
  constexpr int32_t kCount = TBufferedFile::kExactRecencyLimit + 8;
  constexpr int32_t kBatch = std::max(kCount / 8, TBufferedFile::kOldestWriteMin);
  struct Case {
    const char* Name;
    bool ChangeFirstAgain;
    bool FailWrites;
  };
  const Case cases[] = {
      {"all queued once", false, false},
      {"the oldest changed again", true, false},
      {"the write fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recreate();
    OpenFile(kCount + 1, kCount);
    table_->SetExclusive(true);
    for (int32_t unit = 1; unit <= kCount; ++unit) Change(unit, static_cast<uint8_t>(0x40 + unit % 64));
    if (c.ChangeFirstAgain) Change(1, 0xF1);
    file_->FailWrites = c.FailWrites;
    if (c.FailWrites) {
      EXPECT_EQ(RaisedCode([&] { Fetch(kCount + 1); }), VASKOR_WRITEERR);
      EXPECT_EQ(file_->CachedCount(), kCount);
      EXPECT_EQ(file_->QueuedCount(), kCount) << "nothing written, nothing dropped";
      for (int32_t unit = 1; unit <= kCount; ++unit) ASSERT_TRUE(file_->FindCached(unit)->Dirty()) << unit;
    } else {
      file_->Release(Fetch(kCount + 1));
      const int32_t first = c.ChangeFirstAgain ? 2 : 1;
      EXPECT_EQ(file_->Writes, (std::vector<TTransfer>{{Offset(first), kBatch * kUnit}}));
      EXPECT_EQ(file_->FindCached(first), nullptr) << "the oldest written unit was reused";
      EXPECT_EQ(file_->QueuedCount(), kCount - kBatch);
      EXPECT_EQ(OnDisk(first + 1), Filled(static_cast<uint8_t>(0x40 + (first + 1) % 64)));
      EXPECT_FALSE(file_->FindCached(first + 1)->Dirty());
      EXPECT_TRUE(file_->FindCached(first + kBatch)->Dirty()) << "beyond the batch: still queued";
      if (c.ChangeFirstAgain) {
        EXPECT_TRUE(file_->FindCached(1)->Dirty());
        EXPECT_EQ(OnDisk(1), Filled(1)) << "a unit in use is not written early";
      }
    }
    file_->FailWrites = false;
    file_->Writes.clear();
    EXPECT_TRUE(file_->FlushAll());
    EXPECT_EQ(file_->QueuedCount(), 0);
    // Each unit goes out at most once; units written before may be carried again inside a bridged run.
    std::vector<int> times(kCount + 1, 0);
    for (const TTransfer& write : file_->Writes) {
      for (int64_t at = write.Offset; at < write.Offset + write.Count; at += kUnit) {
        ++times[static_cast<size_t>((at - kHeader) / kUnit + 1)];
      }
    }
    const int32_t firstWritten = c.ChangeFirstAgain ? 2 : 1;
    for (int32_t unit = 1; unit <= kCount; ++unit) {
      const bool queued = c.FailWrites || unit < firstWritten || unit >= firstWritten + kBatch;
      if (queued)
        EXPECT_EQ(times[static_cast<size_t>(unit)], 1) << "queued unit " << unit;
      else
        EXPECT_LE(times[static_cast<size_t>(unit)], 1) << "written unit " << unit;
    }
    EXPECT_EQ(OnDisk(1), Filled(c.ChangeFirstAgain ? 0xF1 : 0x41));
    EXPECT_EQ(OnDisk(kCount), Filled(static_cast<uint8_t>(0x40 + kCount % 64)));
  }
}

// A long run of neighbouring units goes out in writes of at most 64 KB.
TEST_F(BufferCache, LongRunIsWrittenInBoundedWrites) {
  constexpr int32_t kPerWrite = 64 * 1024 / kUnit;
  constexpr int32_t kCount = kPerWrite + 10;
  OpenFile(kCount, kCount);
  table_->SetExclusive(true);
  for (int32_t unit = 1; unit <= kCount; ++unit) Change(unit, 0x33);
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(file_->Writes,
            (std::vector<TTransfer>{{Offset(1), kPerWrite * kUnit}, {Offset(kPerWrite + 1), 10 * kUnit}}));
  EXPECT_EQ(OnDisk(kCount), Filled(0x33));
}

// The hints of an index-order walk read nothing and leave contents, pins and recency as they were, for
// cached units, uncached ones and numbers no unit has.
TEST_F(BufferCache, PrefetchHintsChangeNothing) {
  OpenFile(8, 8);
  for (const int32_t number : {1, 0, -5, 9, INT32_MAX}) {
    file_->PrefetchSlot(number);
    file_->PrefetchUnit(number);
  }
  EXPECT_EQ(file_->CachedCount(), 0) << "an empty cache";
  for (int32_t unit = 1; unit <= 3; ++unit) file_->Release(Fetch(unit));
  const std::vector<int32_t> before = file_->RecencyOrder();
  for (const int32_t number : {1, 3, 4, 0, -5, 9, INT32_MAX}) {
    file_->PrefetchSlot(number);
    file_->PrefetchUnit(number);
  }
  EXPECT_EQ(file_->RecencyOrder(), before);
  EXPECT_EQ(file_->Reads.size(), 3u);
  EXPECT_EQ(file_->FindCached(4), nullptr);
  EXPECT_EQ(file_->FindCached(1)->PinCount(), 0);
}

TEST_F(BufferCache, KeepAllNeverEvicts) {
  OpenFile(8, 2);
  file_->SetKeepAll(true);
  for (bool exclusive : {true, false}) {
    table_->SetExclusive(exclusive);
    const int32_t first = exclusive ? 1 : 5;
    for (int32_t unit = first; unit < first + 4; ++unit) file_->Release(Fetch(unit));
    EXPECT_EQ(file_->CachedCount(), first + 3);
    EXPECT_FALSE(file_->EvictOne());
  }
}

TEST_F(BufferCache, EvictOneAndTrimToLimit) {
  OpenFile(8, 6);
  for (int32_t unit = 1; unit <= 6; ++unit) file_->Release(Fetch(unit));
  Change(1, 0xE1);
  Change(2, 0xE2);
  file_->MaxBuffers = 2;
  file_->TrimToLimit();  // shared: the queued buffers stay
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(file_->Capacity(), 2);
  EXPECT_FALSE(file_->EvictOne());

  table_->SetExclusive(true);
  EXPECT_TRUE(file_->EvictOne()) << "exclusive: writes first, then frees";
  EXPECT_EQ(file_->Writes.size(), 1u);
  EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{2}));
  EXPECT_EQ(OnDisk(2), Filled(0xE2));

  file_->MaxBuffers = 5;
  file_->TrimToLimit();
  EXPECT_EQ(file_->Capacity(), 5);
}

// A few buffers in a large cache go one by one, a full small cache by its slots: either way nothing stays
// cached, and a unit wanted again is read from the file.
TEST_F(BufferCache, DiscardAllLeavesNothingCachedWhateverTheCacheHolds) {
  struct TCase {
    int32_t MaxBuffers;
    int32_t Units;
  };
  for (const TCase& c : {TCase{1000, 3}, TCase{8, 8}, TCase{1000, 0}}) {
    Recreate();
    OpenFile(8, c.MaxBuffers);
    for (int32_t unit = 1; unit <= c.Units; ++unit) file_->Release(Fetch(unit));
    ASSERT_EQ(file_->CachedCount(), c.Units);
    file_->DiscardAll(true);
    EXPECT_EQ(file_->CachedCount(), 0) << c.MaxBuffers;
    EXPECT_TRUE(file_->RecencyOrder().empty()) << c.MaxBuffers;
    for (int32_t unit = 1; unit <= 8; ++unit) EXPECT_EQ(file_->FindCached(unit), nullptr) << unit;
    file_->Reads.clear();
    TBuffer* again = Fetch(2);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Data()[0], 2) << c.MaxBuffers;
    EXPECT_EQ(file_->Reads.size(), 1u) << c.MaxBuffers;
    file_->Release(again);
    EXPECT_EQ(file_->RecencyOrder(), (std::vector<int32_t>{2})) << c.MaxBuffers;
  }
}

// ---- Writing

TEST_F(BufferCache, ExclusiveWritesRunsInNumberOrder) {
  OpenFile(10, 8);
  table_->SetExclusive(true);
  for (int32_t unit : {9, 7, 6, 5}) Change(unit, 0x50 + unit);
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(file_->Writes, (std::vector<TTransfer>{{Offset(5), 3 * kUnit}, {Offset(9), kUnit}}));
  for (int32_t unit : {5, 6, 7, 9}) EXPECT_EQ(OnDisk(unit), Filled(0x50 + unit));
  EXPECT_EQ(OnDisk(8), Filled(8));
  EXPECT_EQ(file_->QueuedCount(), 0);
  EXPECT_FALSE(file_->FindCached(5)->Dirty());
  EXPECT_FALSE(file_->FlushAll()) << "nothing left to write";
}

TEST_F(BufferCache, LaterFlushCarriesNoBytesOfAnEarlierRun) {
  OpenFile(10, 8);
  table_->SetExclusive(true);
  for (int32_t unit : {1, 2, 3}) Change(unit, 0xAA);
  EXPECT_TRUE(file_->FlushAll());
  // Units whose payload is shorter than the unit: the rest of each unit is written as zeros, never as
  // what the previous flush left behind.
  file_->Payload = 10;
  Change(5, 0xBB);
  Change(6, 0xBB);
  file_->Writes.clear();
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(file_->Writes, (std::vector<TTransfer>{{Offset(5), 2 * kUnit}}));
  const std::string expected = std::string(10, '\xBB') + std::string(kUnit - 10, '\0');
  EXPECT_EQ(OnDisk(5), expected);
  EXPECT_EQ(OnDisk(6), expected);
  EXPECT_EQ(OnDisk(3), Filled(0xAA));
  EXPECT_EQ(OnDisk(4), Filled(4));
}

TEST_F(BufferCache, SharedWritesKeepReleaseOrder) {
  struct Case {
    std::vector<int32_t> order;
    std::vector<TTransfer> writes;
  };
  const Case cases[] = {
      {{5, 6, 7, 9}, {{Offset(5), 3 * kUnit}, {Offset(9), kUnit}}},
      {{9, 5, 6, 7}, {{Offset(9), kUnit}, {Offset(5), 3 * kUnit}}},
      {{7, 6, 5}, {{Offset(7), kUnit}, {Offset(6), kUnit}, {Offset(5), kUnit}}},
  };
  for (const Case& c : cases) {
    Recreate();
    OpenFile(10, 8);
    for (int32_t unit : c.order) Change(unit, 0x60 + unit);
    EXPECT_TRUE(file_->FlushAll());
    EXPECT_EQ(file_->Writes, c.writes);
    for (int32_t unit : c.order) EXPECT_EQ(OnDisk(unit), Filled(0x60 + unit));
  }
}

// Named units go out first, in the order named (runs of neighbours joined), the rest after them in release
// order; a unit named twice goes out once, one not queued not at all.
TEST_F(BufferCache, NamedUnitsGoOutBeforeTheRestOfTheQueue) {
  struct Case {
    std::vector<int32_t> order;
    std::vector<int32_t> named;
    std::vector<TTransfer> first;
    std::vector<TTransfer> rest;
  };
  const Case cases[] = {
      {{5, 6, 7, 9}, {9}, {{Offset(9), kUnit}}, {{Offset(5), 3 * kUnit}}},
      {{5, 6, 7, 9}, {8, 9, 6, 7}, {{Offset(9), kUnit}, {Offset(6), 2 * kUnit}}, {{Offset(5), kUnit}}},
      {{5, 6, 7}, {7, 7, 3}, {{Offset(7), kUnit}}, {{Offset(5), 2 * kUnit}}},
      {{5, 6}, {2}, {}, {{Offset(5), 2 * kUnit}}},
  };
  for (const Case& c : cases) {
    Recreate();
    OpenFile(10, 8);
    for (int32_t unit : c.order) Change(unit, 0x60 + unit);
    EXPECT_EQ(file_->FlushUnits(c.named), !c.first.empty());
    EXPECT_EQ(file_->Writes, c.first);
    file_->Writes.clear();
    EXPECT_TRUE(file_->FlushAll());
    EXPECT_EQ(file_->Writes, c.rest);
    EXPECT_FALSE(file_->FlushAll());
    for (int32_t unit : c.order) EXPECT_EQ(OnDisk(unit), Filled(0x60 + unit));
  }
}

// A flush of many scattered units writes them in runs that carry the short gaps between them with the
// bytes the disk holds there; a long gap still ends a run, and a few units never bridge.
TEST_F(BufferCache, ManyScatteredUnitsGoOutInRunsBridgingShortGaps) {
  struct Case {
    const char* Label;
    int32_t FileUnits;
    std::vector<int32_t> Units;  // changed, in release order
    std::vector<TTransfer> Writes;
  };
  const auto every = [](int32_t from, int32_t to, int32_t step) {
    std::vector<int32_t> units;
    for (int32_t u = from; u <= to; u += step) units.push_back(u);
    return units;
  };
  std::vector<int32_t> twoGroups = every(2, 80, 2);
  for (int32_t u : every(1182, 1240, 2)) twoGroups.push_back(u);  // 1101 units (over 16 KiB) apart
  std::vector<int32_t> backwards = every(1, 129, 2);
  std::reverse(backwards.begin(), backwards.end());
  const Case cases[] = {
      {"every other unit", 140, every(1, 129, 2), {{Offset(1), 129 * kUnit}}},
      {"two groups far apart", 1300, twoGroups, {{Offset(2), 79 * kUnit}, {Offset(1182), 59 * kUnit}}},
      {"too few to bridge", 140, every(1, 21, 2), {}},
      {"released backwards", 140, backwards, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    Recreate();
    OpenFile(c.FileUnits, 4096);
    const auto fill = [](int32_t unit) { return static_cast<uint8_t>(0x80 | (unit & 0x7F)); };
    for (int32_t unit : c.Units) Change(unit, fill(unit));
    // The gap units were never cached: their bytes come from the disk.
    EXPECT_TRUE(file_->FlushAll());
    if (!c.Writes.empty()) {
      EXPECT_EQ(file_->Writes, c.Writes);
    } else {
      EXPECT_EQ(file_->Writes.size(), c.Units.size()) << "one write per unit";
    }
    std::set<int32_t> changed(c.Units.begin(), c.Units.end());
    for (int32_t unit = 1; unit <= c.FileUnits; ++unit) {
      ASSERT_EQ(OnDisk(unit), changed.count(unit) ? Filled(fill(unit)) : Filled(static_cast<uint8_t>(unit)))
          << unit;
    }
    EXPECT_EQ(file_->QueuedCount(), 0);
  }
}

// A flush of scattered units over a long stretch of the file carries the bytes between them as the file
// holds them at the flush, here put there by another writer after the units were cached, in bounded
// writes; units past the end of the file go out with them. So do units a shared table released out of
// order.
TEST_F(BufferCache, ScatteredUnitsOverALongStretchKeepTheBytesBetweenThem) {
  constexpr int32_t kUnits = 40000;  // 640 KB of units
  for (const bool outOfOrder : {false, true}) {
    SCOPED_TRACE(outOfOrder ? "released out of order" : "exclusive");
    Recreate();
    OpenFile(kUnits, 8192);
    file_->MaxUnits = kUnits + 2;
    table_->SetExclusive(!outOfOrder);
    // Shared, the units go out in release order: ascending, then from pages before the first up again in
    // steps short enough to bridge.
    std::vector<int32_t> units;
    for (int32_t unit = outOfOrder ? 1001 : 1; unit <= kUnits - 10; unit += 10) units.push_back(unit);
    if (outOfOrder) {
      units.push_back(51);
      for (int32_t unit = 1006; unit < kUnits - 10; unit += 1000) units.push_back(unit);
    }
    units.push_back(kUnits - 9);
    for (const int32_t unit : units) Change(unit, 0xA5);
    const std::set<int32_t> changed(units.begin(), units.end());
    Change(kUnits + 1, 0xB6);
    Change(kUnits + 2, 0xB7);
    std::string image = test::ReadWholeFile(Path());
    for (int32_t unit = 2; unit <= kUnits; unit += 10) image[static_cast<size_t>(Offset(unit))] = '\x5A';
    ASSERT_TRUE(test::WriteWholeFile(Path(), image));

    file_->Writes.clear();
    EXPECT_TRUE(file_->FlushAll());
    EXPECT_LT(file_->Writes.size(), changed.size() / 4) << "the gaps are bridged";
    for (const TTransfer& write : file_->Writes) EXPECT_LE(write.Count, 64 * 1024);
    EXPECT_EQ(file_->QueuedCount(), 0);
    image = test::ReadWholeFile(Path());
    ASSERT_EQ(image.size(), static_cast<size_t>(Offset(kUnits + 3)));
    for (int32_t unit = 1; unit <= kUnits + 2; ++unit) {
      std::string expected = Filled(static_cast<uint8_t>(unit));
      if (unit > kUnits)
        expected = Filled(static_cast<uint8_t>(0xB6 + unit - kUnits - 1));
      else if (changed.count(unit) != 0)
        expected = Filled(0xA5);
      else if (unit % 10 == 2)
        expected[0] = '\x5A';
      ASSERT_EQ(image.substr(static_cast<size_t>(Offset(unit)), kUnit), expected) << "unit " << unit;
    }
  }
}

// Between the changes of a bridged run, the units the cache holds clean go out from the cache; a unit it
// lacks, or holds changed but not yet released, sends the run back to the disk for its bytes, in one read
// that reaches on over the runs after it.
TEST_F(BufferCache, ABridgedRunTakesTheUnitsBetweenItsChangesFromTheCache) {
  constexpr int32_t kUnits = 40000;  // ten runs of 64 KB, more than one read back reaches over
  constexpr int32_t kUncached = 505;
  constexpr int32_t kHeld = 30005;
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    Recreate();
    OpenFile(kUnits, kUnits * 2);
    file_->CleanImages = true;
    file_->ResetCache();
    table_->SetExclusive(exclusive);
    for (int32_t unit = 1; unit <= kUnits; ++unit) {
      if (unit != kUncached) file_->Release(Fetch(unit));
    }
    std::set<int32_t> changed;
    for (int32_t unit = 10; unit <= kUnits; unit += 10) {
      Change(unit, 0xA5);
      changed.insert(unit);
    }
    TBuffer* held = Fetch(kHeld);
    held->SetData(std::vector<uint8_t>(kUnit, 0xC3).data());

    file_->Reads.clear();
    file_->Writes.clear();
    EXPECT_TRUE(file_->FlushAll());
    const int64_t runBytes = (64 * 1024 / kUnit) * kUnit;
    const auto inRun = [&](const TTransfer& read, int32_t unit) {
      return Offset(unit) >= read.Offset && Offset(unit) < read.Offset + read.Count;
    };
    ASSERT_EQ(file_->Reads.size(), 2u) << "only the runs over the missing and the held unit read back";
    EXPECT_TRUE(inRun(file_->Reads[0], kUncached));
    EXPECT_TRUE(inRun(file_->Reads[1], kHeld));
    for (const TTransfer& read : file_->Reads) EXPECT_LE(read.Count, 4 * runBytes);
    const std::string image = test::ReadWholeFile(Path());
    ASSERT_EQ(image.size(), static_cast<size_t>(Offset(kUnits + 1)));
    for (int32_t unit = 1; unit <= kUnits; ++unit) {
      const std::string expected =
          changed.count(unit) != 0 ? Filled(0xA5) : Filled(static_cast<uint8_t>(unit));
      ASSERT_EQ(image.substr(static_cast<size_t>(Offset(unit)), kUnit), expected) << "unit " << unit;
    }
    file_->Release(held);
    EXPECT_TRUE(file_->FlushAll());
    EXPECT_EQ(OnDisk(kHeld), Filled(0xC3));
  }
}

// A cache that lacks many of a file's units meets one in nearly every run: the bridged runs take their
// bytes from the disk, each read reaching on over the runs after it, and the changes land over them.
TEST_F(BufferCache, BridgedRunsOverAThinlyCachedFileShareTheirReadsBack) {
  constexpr int32_t kUnits = 40000;
  Recreate();
  OpenFile(kUnits, kUnits * 2);
  file_->CleanImages = true;
  file_->ResetCache();
  table_->SetExclusive(true);
  for (int32_t unit = 2; unit <= kUnits; unit += 2) file_->Release(Fetch(unit));
  std::set<int32_t> changed;
  for (int32_t unit = 10; unit <= kUnits; unit += 10) {
    Change(unit, 0x5A);
    changed.insert(unit);
  }
  file_->Reads.clear();
  file_->Writes.clear();
  EXPECT_TRUE(file_->FlushAll());
  ASSERT_FALSE(file_->Reads.empty());
  EXPECT_LT(file_->Reads.size(), file_->Writes.size());
  for (const TTransfer& read : file_->Reads) EXPECT_LE(read.Count, 256 * 1024);
  for (const TTransfer& write : file_->Writes) {
    EXPECT_TRUE(std::any_of(file_->Reads.begin(), file_->Reads.end(),
                            [&](const TTransfer& read) {
                              return write.Offset >= read.Offset &&
                                     write.Offset + write.Count <= read.Offset + read.Count;
                            }))
        << "write at " << write.Offset;
  }
  const std::string image = test::ReadWholeFile(Path());
  ASSERT_EQ(image.size(), static_cast<size_t>(Offset(kUnits + 1)));
  for (int32_t unit = 1; unit <= kUnits; ++unit) {
    const std::string expected = changed.count(unit) != 0 ? Filled(0x5A) : Filled(static_cast<uint8_t>(unit));
    ASSERT_EQ(image.substr(static_cast<size_t>(Offset(unit)), kUnit), expected) << "unit " << unit;
  }
}

TEST_F(BufferCache, PinnedBufferInWriteRunIsCorrupt) {
  OpenFile(10, 8);
  Change(5, 0x75);
  Change(6, 0x76);
  TBuffer* six = Fetch(6);  // queued and pinned again
  EXPECT_EQ(RaisedCode([&] { file_->FlushAll(); }), VASKOR_FILECORRUPT);
  EXPECT_TRUE(file_->Writes.empty());
  file_->Release(six);
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(OnDisk(6), Filled(0x76));

  // Exclusive: a pinned buffer waits for a later flush instead.
  table_->SetExclusive(true);
  Change(7, 0x77);
  TBuffer* seven = Fetch(7);
  file_->Writes.clear();
  EXPECT_FALSE(file_->FlushAll());
  file_->Release(seven);
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(OnDisk(7), Filled(0x77));
}

TEST_F(BufferCache, FailedWriteKeepsBuffersDirtyAndQueued) {
  OpenFile(10, 8);
  Change(2, 0x82);
  Change(3, 0x83);
  file_->FailWrites = true;
  EXPECT_EQ(RaisedCode([&] { file_->FlushAll(); }), VASKOR_WRITEERR);
  for (int32_t unit : {2, 3}) {
    EXPECT_TRUE(file_->FindCached(unit)->Dirty());
    EXPECT_TRUE(file_->FindCached(unit)->Queued());
  }
  EXPECT_EQ(file_->QueuedCount(), 2);
  EXPECT_FALSE(file_->EvictOne()) << "unwritten buffers are never freed";
  file_->FailWrites = false;
  EXPECT_TRUE(file_->FlushAll());
  EXPECT_EQ(OnDisk(3), Filled(0x83));
}

// ---- Skip load

TEST_F(BufferCache, UnitWrittenDuringItsRunKeepsItsData) {
  // Cache of 4: unit 7 pinned, 9 and 10 dirty, 2 dirty and newest. Reading 1..3 forward writes them
  // all when placing unit 3; unit 2 is in the run and must not take the run's older bytes.
  OpenFile(12, 4);
  table_->SetExclusive(true);
  file_->ReadAhead = 3;
  TBuffer* seven = Fetch(7);
  Change(9, 0x99);
  Change(10, 0x9A);
  Change(2, 0x92);
  TBuffer* one = Fetch(1, true, kDirectionForward);
  ASSERT_EQ(one->Data()[0], 1);
  ASSERT_NE(file_->FindCached(2), nullptr);
  EXPECT_EQ(file_->FindCached(2)->Data()[0], 0x92);
  EXPECT_FALSE(file_->FindCached(2)->SkipLoad()) << "the flag ends with its run";
  EXPECT_EQ(OnDisk(2), Filled(0x92));
  file_->Release(one);
  file_->Release(seven);
}

TEST_F(BufferCache, UnitWrittenAndReusedDuringItsRunIsPlacedWithNewData) {
  // Cache of 3: 7 pinned, 2 dirty, 9 dirty. Placing unit 3 writes 2 and 9 and reuses 2's buffer; unit
  // 2 is then placed again from the run, which must hold the bytes just written, not the old ones.
  OpenFile(12, 3);
  table_->SetExclusive(true);
  file_->ReadAhead = 3;
  TBuffer* seven = Fetch(7);
  Change(2, 0x92);
  Change(9, 0x99);
  file_->Release(Fetch(1, true, kDirectionForward));
  ASSERT_EQ(file_->Reads.size(), 4u);
  TBuffer* two = Fetch(2);
  EXPECT_EQ(file_->Reads.size(), 4u) << "unit 2 is cached";
  EXPECT_EQ(two->Data()[0], 0x92);
  file_->Release(two);
  file_->Release(seven);
}

// ---- Slab memory

TEST_F(BufferCache, FullCacheRecyclesSlotsAndDiscardGivesMemoryBack) {
  OpenFile(40, 8);
  for (int32_t unit = 1; unit <= 8; ++unit) file_->Release(Fetch(unit));
  const size_t held = file_->Slab().HeldBytes();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(file_->Slab().LiveCount(), 8u);
  for (int32_t unit = 9; unit <= 40; ++unit) {
    TBuffer* buffer = Fetch(unit);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Data()[0], unit) << "each slot's data is its own unit's";
    file_->Release(buffer);
  }
  EXPECT_EQ(file_->Slab().HeldBytes(), held) << "misses on a full cache reuse slots";
  EXPECT_EQ(file_->Slab().LiveCount(), static_cast<size_t>(file_->CachedCount()));
  // Evicted slots are used again before any new one.
  file_->MaxBuffers = 2;
  file_->TrimToLimit();
  EXPECT_EQ(file_->Slab().LiveCount(), 2u);
  file_->MaxBuffers = 8;
  file_->TrimToLimit();
  for (int32_t unit = 1; unit <= 6; ++unit) file_->Release(Fetch(unit));
  EXPECT_EQ(file_->Slab().HeldBytes(), held);
  file_->DiscardAll();
  EXPECT_EQ(file_->Slab().HeldBytes(), 0u);
}

TEST_F(BufferCache, PayloadChangeWhileCachedMovesNewBuffersToTheHeap) {
  OpenFile(8, 8);
  file_->Release(Fetch(1));
  const size_t slot = file_->Slab().SlotSize();
  file_->Payload = 0;  // a slot of another size
  TBuffer* other = Fetch(2);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->PayloadSize(), 0);
  EXPECT_EQ(file_->Slab().LiveCount(), 1u) << "the slab keeps one slot size while slots are live";
  EXPECT_EQ(file_->Slab().SlotSize(), slot);
  file_->Release(other);
  EXPECT_EQ(file_->FindCached(1)->Data()[kUnit - 1], 1);
  file_->DiscardAll();
  file_->Release(Fetch(3));
  EXPECT_EQ(file_->Slab().LiveCount(), 1u) << "an idle slab takes the new size";
  EXPECT_LT(file_->Slab().SlotSize(), slot);
}

TEST_F(BufferCache, ResizingSlabbedBufferKeepsBytesAndZeroFillsGrowth) {
  OpenFile(2, 4);
  TBuffer* buffer = Fetch(1);
  ASSERT_NE(buffer, nullptr);
  buffer->SetSize(kUnit * 4);
  ASSERT_EQ(buffer->PayloadSize(), kUnit * 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->Data()), kUnit), Filled(1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->Data()) + kUnit, kUnit * 3),
            std::string(kUnit * 3, '\0'));
  buffer->SetSize(kUnit);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer->Data()), kUnit), Filled(1));
  file_->Release(buffer);
  // Its slot goes back when the buffer is freed, though its data left it.
  file_->DiscardAll();
  EXPECT_EQ(file_->Slab().LiveCount(), 0u);
}

TEST_F(BufferCache, HeapAndSlabBuffersLiveSideBySide) {
  OpenFile(6, 3);
  for (int32_t unit = 1; unit <= 6; ++unit) {
    file_->Slabbed = unit % 2 == 0;
    Change(unit, static_cast<uint8_t>(0xA0 + unit));
  }
  table_->SetExclusive(true);
  EXPECT_TRUE(file_->FlushAll());
  for (int32_t unit = 1; unit <= 6; ++unit)
    EXPECT_EQ(OnDisk(unit), Filled(static_cast<uint8_t>(0xA0 + unit)));
  file_->DiscardAll();
  EXPECT_EQ(file_->Slab().LiveCount(), 0u);
}

// ---- Discarding, emptying, remote

TEST_F(BufferCache, DiscardAndCloseNeverWrite) {
  OpenFile(6);
  Change(1, 0xF1);
  file_->DiscardAll();
  EXPECT_EQ(file_->CachedCount(), 0);
  EXPECT_EQ(file_->QueuedCount(), 0);
  EXPECT_FALSE(file_->FlushAll());
  Change(2, 0xF2);
  file_->Close();
  EXPECT_FALSE(file_->IsOpen());
  EXPECT_EQ(file_->CachedCount(), 0);
  EXPECT_EQ(OnDisk(2), Filled(2));
  file_->Open();
  file_->Open();  // already open: nothing
  EXPECT_EQ(Fetch(2)->Data()[0], 2);
}

TEST_F(BufferCache, EmptyCutsFileToHeader) {
  OpenFile(6);
  session_->SetForceBufferFlush(true);
  file_->Empty();
  EXPECT_EQ(test::ReadWholeFile(Path()), std::string(kHeader, '\xEE'));
  EXPECT_TRUE(table_->Written());
}

// ---- Scan runs

// The unit's bytes from a walk's scan run, as a string; empty for a unit the caller must fetch.
std::string Scanned(TTestFile& file, TScanRun& run, int32_t number) {
  const uint8_t* bytes = nullptr;
  TBuffer* cached = nullptr;
  EXPECT_TRUE(file.ScanUnit(nullptr, run, number, bytes, cached));
  if (cached != nullptr) {
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(cached->PinCount(), 1) << "pinned as by a fetch";
    file.Release(cached);
    return "cached";
  }
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), kUnit);
}

TEST_F(BufferCache, ScanRunReadsPastTheCacheAndLeavesItAsItWas) {
  OpenFile(100, 8);
  Change(5, 0xAA);
  file_->Release(Fetch(7));
  file_->Reads.clear();
  const std::vector<int32_t> before = file_->RecencyOrder();
  TScanRun run;
  for (int32_t unit = 1; unit <= 100; ++unit) {
    const bool cached = unit == 5 || unit == 7;
    EXPECT_EQ(Scanned(*file_, run, unit), cached ? "cached" : Filled(static_cast<uint8_t>(unit))) << unit;
  }
  EXPECT_EQ(file_->Reads, (std::vector<TTransfer>{{Offset(1), 100 * kUnit}})) << "one read to the last unit";
  EXPECT_EQ(file_->RecencyOrder(), before) << "nothing placed, nothing evicted";
  EXPECT_EQ(file_->FindCached(5)->Data()[0], 0xAA) << "the changed unit is the cache's";
}

TEST_F(BufferCache, ScanRunReadsGrowWhileTheWalkGoesOn) {
  OpenFile(40000, 8);
  TScanRun run;
  for (int32_t unit = 1; unit <= 40000; ++unit) ASSERT_FALSE(Scanned(*file_, run, unit).empty()) << unit;
  const std::vector<TTransfer> reads = {{Offset(1), 32 << 10},
                                        {Offset(2049), 64 << 10},
                                        {Offset(6145), 128 << 10},
                                        {Offset(14337), 256 << 10},
                                        {Offset(30721), 9280 * kUnit}};
  EXPECT_EQ(file_->Reads, reads);
  file_->Reads.clear();
  EXPECT_FALSE(Scanned(*file_, run, 10).empty());
  EXPECT_EQ(file_->Reads, (std::vector<TTransfer>{{Offset(10), 32 << 10}})) << "a jump starts small again";
}

// A read for the walk ends at the last unit the cache lacks; the units after it come from the cache, and
// the walk's next read still counts as going on.
TEST_F(BufferCache, ScanRunReadsEndAtTheLastUnitTheCacheLacks) {
  OpenFile(40000, 4000);
  for (int32_t unit = 1000; unit <= 2048; ++unit) file_->Release(Fetch(unit));
  file_->Reads.clear();
  TScanRun run;
  for (int32_t unit = 1; unit <= 3000; ++unit) {
    const bool cached = unit >= 1000 && unit <= 2048;
    ASSERT_EQ(Scanned(*file_, run, unit), cached ? "cached" : Filled(static_cast<uint8_t>(unit))) << unit;
  }
  const std::vector<TTransfer> reads = {{Offset(1), 999 * kUnit}, {Offset(2049), 64 << 10}};
  EXPECT_EQ(file_->Reads, reads);
}

// A unit written and then dropped from the cache must not come back from a run read before the write.
TEST_F(BufferCache, ScanRunGoesStaleWhenTheDiskMayHaveChanged) {
  struct TCase {
    const char* Name;
    std::function<void()> Change;
    std::string Expected;  // unit 3 scanned again
  };
  const std::vector<TCase> cases = {
      {"written and evicted",
       [this] {
         Change(3, 0xAA);
         file_->FlushAll();
         file_->EvictOne();
       },
       Filled(0xAA)},
      {"written by a flush and dropped with the cache",
       [this] {
         Change(3, 0xBB);
         file_->FlushAll();
         file_->DiscardAll();
       },
       Filled(0xBB)},
      {"cut to its header", [this] { file_->Empty(); }, std::string()},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Recreate();
    OpenFile(8, 8);
    TScanRun run;
    ASSERT_EQ(Scanned(*file_, run, 1), Filled(1));
    c.Change();
    ASSERT_EQ(file_->FindCached(3), nullptr);
    EXPECT_EQ(file_->ScanHeld(run, 3), nullptr) << "the run's copy is not current";
    file_->Reads.clear();
    // A cut file has no units to read: its run reads short and hands out none.
    EXPECT_EQ(Scanned(*file_, run, 3), c.Expected);
    EXPECT_EQ(file_->Reads.size(), 1u);
    EXPECT_EQ(file_->CachedCount(), 0);
  }
}

TEST_F(BufferCache, ScanRunHandsOutOnlyUnitsTheFileHoldsWhole) {
  OpenFile(4, 8);
  file_->UnitCount = 6;  // two units appended in the cache's view, not written yet
  TScanRun run;
  EXPECT_EQ(Scanned(*file_, run, 3), Filled(3));
  EXPECT_EQ(Scanned(*file_, run, 4), Filled(4));
  EXPECT_EQ(Scanned(*file_, run, 5), std::string()) << "beyond the file's end: the caller fetches";
  EXPECT_EQ(Scanned(*file_, run, 7), std::string()) << "beyond the units";
}

TEST_F(BufferCache, ScanRunReadAsksForChangesUnlessStrict) {
  OpenFile(8, 8);
  int checks = 0;
  bool changed = false;
  table_->SetChangeCheck([&](TDataCursor*) {
    ++checks;
    return changed;
  });
  TScanRun run;
  for (int32_t unit = 1; unit <= 8; ++unit) Scanned(*file_, run, unit);
  EXPECT_EQ(checks, 1) << "only a read asks";
  changed = true;
  file_->DiscardAll();
  const uint8_t* bytes = nullptr;
  TBuffer* cached = nullptr;
  EXPECT_FALSE(file_->ScanUnit(nullptr, run, 2, bytes, cached));
  EXPECT_EQ(bytes, nullptr);
  session_->SetStrictChangeDetection(true);
  EXPECT_EQ(Scanned(*file_, run, 2), Filled(2));
  EXPECT_EQ(checks, 2);
}

TEST_F(BufferCache, PlaceScannedFillsTheCacheFromACurrentRunOnly) {
  OpenFile(8, 8);
  TScanRun run;
  Scanned(*file_, run, 1);
  file_->Reads.clear();
  file_->PlaceScanned(run, 0, 4);
  ASSERT_NE(file_->FindCached(4), nullptr);
  EXPECT_EQ(Fetch(4)->Data()[0], 4);
  EXPECT_TRUE(file_->Reads.empty()) << "placed from the run";
  file_->DiscardAll();
  file_->PlaceScanned(run, 0, 5);
  EXPECT_EQ(file_->FindCached(5), nullptr) << "a stale run places nothing";
}

// A walk past a full cache admits one miss in kPastAdmitEvery: that unit alone enters from the walk's run,
// without a read, at the old end of the chain, where it goes before the units in use; its neighbours in
// the run stay out. A unit the cache holds and a stale run admit nothing.
TEST_F(BufferCache, AWalkPastAFullCacheAdmitsOneUnitAtTheOldEnd) {
  constexpr int32_t kCount = 8;
  OpenFile(40, kCount);
  for (int32_t unit = 1; unit <= kCount; ++unit) file_->Release(Fetch(unit));
  bool admit = true;
  EXPECT_FALSE(file_->WalksPastCache(3, &admit));
  EXPECT_FALSE(admit) << "a cached unit is no miss";
  std::vector<int32_t> admitted;
  for (int32_t unit = 20; unit < 20 + 2 * static_cast<int32_t>(TBufferedFile::kPastAdmitEvery); ++unit) {
    const bool past = file_->WalksPastCache(unit, &admit);
    EXPECT_NE(past, admit) << unit;
    if (admit) admitted.push_back(unit);
  }
  ASSERT_EQ(admitted.size(), 2u);

  const int32_t unit = admitted.front();
  TScanRun run;
  ASSERT_EQ(Scanned(*file_, run, unit), Filled(static_cast<uint8_t>(unit)));
  ASSERT_GT(run.Count, 1) << "the run holds the unit's neighbours too";
  file_->Reads.clear();
  TBuffer* placed = file_->AdmitScanned(run, unit);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->PinCount(), 1) << "pinned as by a fetch";
  EXPECT_EQ(placed->Data()[0], unit);
  file_->Release(placed);
  EXPECT_TRUE(file_->Reads.empty()) << "placed from the run";
  EXPECT_EQ(file_->FindCached(unit + 1), nullptr) << "a neighbour placed as well";
  std::vector<int32_t> order = file_->RecencyOrder();
  ASSERT_EQ(order.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(order.front(), unit) << "the admitted unit is the next to go";
  order.erase(order.begin());
  EXPECT_EQ(order, (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8})) << "only the oldest unit made room";

  EXPECT_EQ(file_->AdmitScanned(run, unit), nullptr) << "already cached";
  file_->DiscardAll();
  EXPECT_EQ(file_->AdmitScanned(run, unit + 1), nullptr) << "a stale run admits nothing";
}

TEST_F(BufferCache, KeepScannedTakesOnlyRoomTheCacheHas) {
  OpenFile(100, 4);
  file_->Release(Fetch(50));
  TScanRun run;
  std::vector<int32_t> kept;
  for (int32_t unit = 1; unit <= 10; ++unit) {
    ASSERT_EQ(Scanned(*file_, run, unit), Filled(static_cast<uint8_t>(unit)));
    if (TBuffer* placed = file_->KeepScanned(run, unit)) {
      EXPECT_EQ(placed->PinCount(), 1) << "pinned as by a fetch";
      EXPECT_EQ(placed->Data()[0], unit);
      file_->Release(placed);
      kept.push_back(unit);
    }
  }
  EXPECT_EQ(kept, (std::vector<int32_t>{1, 2, 3})) << "the room of three, nothing evicted for more";
  EXPECT_NE(file_->FindCached(50), nullptr);
  EXPECT_EQ(file_->KeepScanned(run, 2), nullptr) << "already cached";
  file_->DiscardAll();
  EXPECT_EQ(file_->KeepScanned(run, 5), nullptr) << "a stale run keeps nothing";
}

TEST_F(BufferCache, RemoteTableCachesNothing) {
  session_->SetRemote(true);
  TDataTable remote(*session_, "Shop", "Remote");
  TTestFile file(remote);
  EXPECT_FALSE(file.Caching());
  file.ResetCache();
  EXPECT_EQ(file.Capacity(), 0);
  file.Release(nullptr);
  EXPECT_FALSE(file.FlushAll());
  EXPECT_FALSE(file.EvictOne());
  file.TrimToLimit();
  TBuffer* buffer = nullptr;
  EXPECT_EQ(RaisedCode([&] { file.Fetch(nullptr, 0, 1, false, 0, buffer); }), VASKOR_FILECORRUPT);
  EXPECT_EQ(file.CachedCount(), 0);
}

}  // namespace
}  // namespace vaskor
