// Tests of the cursor's locks, brackets, flushes and table size within one process. The exact bytes a
// lock holds are probed through a second handle on the data file: a lock of a held byte fails there,
// its neighbours succeed. Both lock-map tops are covered where the probe is cheap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/sharing/lockfile.h"
#include "platform/os/os.h"
#include "tests/engine/cursor/cursorfixture.h"
#include "tests/engine/cursor/navfixture.h"

namespace vaskor::test {
namespace {

class FreeCursor {
 public:
  explicit FreeCursor(TDataCursor* cursor) : cursor_(cursor) {}
  ~FreeCursor() { cursor_->FreeCursor(); }
  TDataCursor* operator->() const { return cursor_; }
  TDataCursor& operator*() const { return *cursor_; }

 private:
  TDataCursor* cursor_;
};

// A second handle on a table file, as another user would hold it.
class Probe {
 public:
  explicit Probe(const std::string& path) : handle_(OpenExistingFile(path, false, false, false, false)) {}
  ~Probe() {
    if (handle_ != kInvalidHandle) CloseFileHandle(handle_);
  }
  bool Opened() const { return handle_ != kInvalidHandle; }
  // Whether the bytes are free: a lock of them succeeds here (and is given back at once).
  bool Free(int64_t offset, int64_t length = 1) {
    if (!LockFileRegion(handle_, offset, length)) return false;
    EXPECT_TRUE(UnlockFileRegion(handle_, offset, length));
    return true;
  }
  bool Hold(int64_t offset, int64_t length = 1) { return LockFileRegion(handle_, offset, length); }
  bool Release(int64_t offset, int64_t length = 1) { return UnlockFileRegion(handle_, offset, length); }

 private:
  TOSHandle handle_;
};

// A record's amount changed in the table's cache, as a post leaves it before the flush.
void Touch(TDataTable& table, int32_t number, int32_t amount) {
  TRecord* record = nullptr;
  ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
  const std::vector<TFieldDescriptor> fields = OrderFields();
  PutInt32LE(record->Data() + fields[1].RecordOffset + 1, amount);
  record->SetDirty(true);
  table.ReleaseRecord(record);
}

int32_t ChangeCounterOnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t bytes[4] = {};
  in.read(reinterpret_cast<char*>(bytes), 4);
  return static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

// A second session with its own database object ("Shop2") on the folder: its table objects, caches and
// headers are its own, as another process's would be. `session` receives the session.
std::unique_ptr<TDataDirectory> OtherUser(TDataEngine& engine, const std::string& folder,
                                          TDataSession*& session) {
  session = engine.CreateSession();
  session->SetLockRetryCount(2);
  session->SetLockWaitTime(1);
  return std::make_unique<TDataDirectory>(*session, "Shop2", folder);
}

// A shared cursor on "orders" of the database.
TDataCursor* OpenOrders(TDataDirectory& database) {
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName("orders");
  cursor->OpenCursor();
  return cursor;
}

// ---------------------------------------------------------------------------------------------
// The exact bytes of the lock map, under both lock tops

class CursorLockBytesTest : public CursorTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    engine_.SetLargeFileSupport(GetParam());
    CursorTest::SetUp();
    CreateTable("orders", 5);
  }
  const TLockMap& Map() const { return engine_.LockMap(); }
};

TEST_P(CursorLockBytesTest, RecordLockHoldsExactlyItsByte) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  ASSERT_TRUE(probe.Opened());

  cursor->LockRecord(3);
  cursor->EndRead();  // the lock's read bracket ends with the operation
  EXPECT_FALSE(probe.Free(Map().RecordLockByte(3)));
  // Counted down from the top of the data file's range: record 1 holds the byte below the top.
  EXPECT_EQ(Map().RecordLockByte(3), (GetParam() ? int64_t{0x7FFFFFFFFFFFFFFF} : int64_t{0xFFFFFFFF}) - 3);
  EXPECT_TRUE(probe.Free(Map().RecordLockByte(2)));
  EXPECT_TRUE(probe.Free(Map().RecordLockByte(4)));
  EXPECT_TRUE(cursor->Table()->IsRecordLocked(3));

  cursor->UnlockRecord(3);
  EXPECT_TRUE(probe.Free(Map().RecordLockByte(3)));
  EXPECT_FALSE(cursor->Table()->IsRecordLocked(3));
}

TEST_P(CursorLockBytesTest, TableLockHoldsTheWholeRecordRange) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  ASSERT_TRUE(probe.Opened());
  const TLockRange range = Map().TableLockRange();

  cursor->LockTable();
  EXPECT_FALSE(probe.Free(range.Offset));
  EXPECT_FALSE(probe.Free(range.Offset + range.Length - 1));
  EXPECT_FALSE(probe.Free(Map().RecordLockByte(1)));
  EXPECT_TRUE(probe.Free(range.Offset - 1));
  // Under the large top the range ends at the last position a lock can name: nothing lies above it.
  if (!GetParam()) {
    EXPECT_TRUE(probe.Free(range.Offset + range.Length));
  }

  cursor->UnlockTable();
  EXPECT_TRUE(probe.Free(range.Offset, range.Length));
}

TEST_P(CursorLockBytesTest, SemaphoreHoldsExactlyItsByte) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  ASSERT_TRUE(probe.Opened());

  EXPECT_TRUE(cursor->LockSemaphore(7));
  EXPECT_FALSE(probe.Free(Map().SemaphoreByte(7)));
  EXPECT_TRUE(probe.Free(Map().SemaphoreByte(6)));
  EXPECT_TRUE(probe.Free(Map().SemaphoreByte(8)));

  EXPECT_TRUE(cursor->UnlockSemaphore(7));
  EXPECT_TRUE(probe.Free(Map().SemaphoreByte(7)));
  EXPECT_FALSE(cursor->UnlockSemaphore(7));
}

INSTANTIATE_TEST_SUITE_P(LockTops, CursorLockBytesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LargeFiles") : std::string("FourGigabytes");
                         });

// ---------------------------------------------------------------------------------------------
// Refusals and retries

class CursorLocksTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable("orders", 5);
  }
  const TLockMap& Map() const { return engine_.LockMap(); }
  // The table read lock held by this process on the table, if any.
  bool ReadLockHeld(TDataCursor& cursor) const {
    return cursor.Table()->LockSlot() != nullptr && cursor.Table()->LockSlot()->ReadLockOffset() != 0;
  }
};

TEST_F(CursorLocksTest, RecordHeldElsewhereIsRefusedAfterTheRetries) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  ASSERT_TRUE(probe.Hold(Map().RecordLockByte(2)));

  const TRaisedError raised = RaisedError([&] { cursor->LockRecord(2); });
  EXPECT_EQ(raised.Code, VASKOR_RECLOCKFAILED);
  EXPECT_EQ(raised.Table, "orders");
  EXPECT_FALSE(cursor->Table()->IsRecordLocked(2));
  // The waits gave the table read lock back, so a writer elsewhere was never blocked by the refusal.
  EXPECT_FALSE(ReadLockHeld(*cursor));

  ASSERT_TRUE(probe.Release(Map().RecordLockByte(2)));
  cursor->LockRecord(2);
  cursor->EndRead();
  cursor->UnlockRecord(2);
}

TEST_F(CursorLocksTest, RefusalsCarryTheirCodes) {
  FreeCursor cursor(OpenCursor());
  cursor->LockRecord(1);
  cursor->EndRead();
  EXPECT_EQ(RaisedError([&] { cursor->LockRecord(1); }).Code, VASKOR_RECLOCKFAILED);   // twice
  EXPECT_EQ(RaisedError([&] { cursor->LockTable(); }).Code, VASKOR_LOCKED);            // a record is locked
  EXPECT_EQ(RaisedError([&] { cursor->UnlockRecord(2); }).Code, VASKOR_UNLOCKFAILED);  // never locked
  cursor->UnlockRecord(1);
  EXPECT_EQ(RaisedError([&] { cursor->UnlockTable(); }).Code, VASKOR_UNLOCKFAILED);

  // Record 0 is the current record; a cursor positioned on none has no record to lock.
  cursor->ClearPosition();
  EXPECT_EQ(RaisedError([&] { cursor->LockRecord(0); }).Code, VASKOR_RECLOCKFAILED);
}

TEST_F(CursorLocksTest, TableHeldElsewhereIsRefusedAfterTheRetries) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  ASSERT_TRUE(probe.Hold(Map().RecordLockByte(5)));
  const TRaisedError raised = RaisedError([&] { cursor->LockTable(); });
  EXPECT_EQ(raised.Code, VASKOR_LOCKED);
  EXPECT_EQ(raised.Table, "orders");
  EXPECT_FALSE(cursor->Table()->TableLocked());
  EXPECT_TRUE(probe.Free(Map().RecordLockByte(4)));  // nothing of the failed range stayed behind
}

TEST_F(CursorLocksTest, SemaphoreOutsideTheLimitsOrHeldElsewhereIsFalse) {
  FreeCursor cursor(OpenCursor());
  Probe probe(Path("orders.dat"));
  EXPECT_FALSE(cursor->LockSemaphore(0));
  EXPECT_TRUE(probe.Free(Map().SemaphoreByte(0)));
  EXPECT_FALSE(cursor->LockSemaphore(-1));
  EXPECT_FALSE(cursor->LockSemaphore(1025));
  EXPECT_TRUE(cursor->LockSemaphore(1024));
  EXPECT_TRUE(cursor->UnlockSemaphore(1024));

  ASSERT_TRUE(probe.Hold(Map().SemaphoreByte(3)));
  EXPECT_FALSE(cursor->LockSemaphore(3));
  EXPECT_FALSE(cursor->Table()->IsSemaphoreLocked(3));
}

TEST_F(CursorLocksTest, ExclusiveCursorTakesNoLocksButSemaphores) {
  FreeCursor cursor(OpenCursor("orders", true));
  cursor->LockRecord(1);
  cursor->LockTable();
  EXPECT_FALSE(cursor->Table()->IsRecordLocked(1));
  EXPECT_FALSE(cursor->Table()->TableLocked());
  cursor->UnlockRecord(1);  // returns at once: nothing to unlock, no error
  cursor->UnlockTable();
  EXPECT_FALSE(cursor->CheckTableChanged());

  EXPECT_TRUE(cursor->LockSemaphore(2));
  EXPECT_TRUE(cursor->Table()->IsSemaphoreLocked(2));
  EXPECT_TRUE(cursor->UnlockSemaphore(2));
}

TEST_F(CursorLocksTest, ClosedCursorRaisesForLocksAndHasNoSize) {
  FreeCursor cursor(NewCursor());
  EXPECT_EQ(cursor->GetTableSize(), 0);
  EXPECT_NE(RaisedError([&] { cursor->LockRecord(1); }).Code, 0);
  EXPECT_NE(RaisedError([&] { cursor->FlushBuffers(true, false, true, true, true); }).Code, 0);
  cursor->BeginRead();  // nothing to bracket
  cursor->EndRead();
}

// ---------------------------------------------------------------------------------------------
// A scan in key order over a shared table whose records miss the cache

class CursorScanPrefetchTest : public NavTest {
 protected:
  static constexpr int32_t kRows = 200;
  // Amounts scattered over the physical order, so that the data file's own read-ahead of consecutive
  // slots never serves a step; a second database's user on the same files.
  void SetUp() override {
    NavTest::SetUp();
    CreateTable("orders", 0, {}, OrderFields(), 1);
    std::vector<Row> rows;
    for (int32_t i = 0; i < kRows; ++i)
      rows.push_back({"R" + std::to_string(i), 10 * ((i * 73) % kRows + 1)});
    Populate("orders", rows);
    other_ = OtherUser(engine_, dir_.Path(), otherSession_);
  }
  void TearDown() override {
    other_.reset();
    NavTest::TearDown();
  }
  // A shared cursor on the descending amount index, its caches emptied.
  TDataCursor* ColdReader() {
    TDataCursor* reader = OpenCursor();
    reader->SetIndexNumber(1);
    reader->Table()->DiscardBuffers(false, false, false);
    return reader;
  }
  static std::vector<int32_t> Descending() {
    std::vector<int32_t> amounts;
    for (int32_t i = kRows; i >= 1; --i) amounts.push_back(10 * i);
    return amounts;
  }
  bool ReadLockHeld(TDataCursor& cursor) const {
    return cursor.Table()->LockSlot() != nullptr && cursor.Table()->LockSlot()->ReadLockOffset() != 0;
  }

  TDataSession* otherSession_ = nullptr;
  std::unique_ptr<TDataDirectory> other_;
};

TEST_F(CursorScanPrefetchTest, ScansFromAColdCacheReadEveryRecordInOrder) {
  std::vector<int32_t> ascending = Descending();
  std::reverse(ascending.begin(), ascending.end());
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "on a miss");
    session_->SetStrictChangeDetection(strict);
    Held reader(ColdReader());
    EXPECT_EQ(Forward(*reader.Cursor), Descending());
    reader->Table()->DiscardBuffers(false, false, false);
    EXPECT_EQ(Backward(*reader.Cursor), ascending);
    EXPECT_FALSE(ReadLockHeld(*reader.Cursor));
  }
}

TEST_F(CursorScanPrefetchTest, StepsAfterAMissReadTheirRecordsWithoutTheLock) {
  Held reader(ColdReader());
  std::vector<int32_t> seen;
  std::vector<uint8_t> record(reader->RecordSize());
  const auto step = [&] {
    ASSERT_EQ(reader->GetNextRecord(record.data()), VASKOR_NONE);
    seen.push_back(AmountOf(record.data()));
  };
  reader->SetToBegin();
  // The fourth step of the scan misses and brings the records of the three after it in.
  for (int i = 0; i < 4; ++i) step();
  Held writer(OpenOrders(*other_));
  writer->BeginWrite();
  for (int i = 0; i < 3; ++i) step();
  EXPECT_FALSE(ReadLockHeld(*reader.Cursor));
  // The next one misses again and must wait for the writer.
  EXPECT_EQ(RaisedError([&] { reader->GetNextRecord(record.data()); }).Code, VASKOR_READLOCK);
  writer->EndWrite();
  const std::vector<int32_t> all = Descending();
  EXPECT_EQ(seen, std::vector<int32_t>(all.begin(), all.begin() + 7));
  EXPECT_EQ(Forward(*reader.Cursor), Descending());
}

// ---------------------------------------------------------------------------------------------
// Brackets and change detection between two users of the table in one process

class CursorBracketsTest : public CursorLocksTest {
 protected:
  // A second session with its own database object: its table object, caches and headers are its own,
  // as another process's would be.
  void SetUp() override {
    CursorLocksTest::SetUp();
    other_ = OtherUser(engine_, dir_.Path(), otherSession_);
  }
  void TearDown() override {
    other_.reset();
    CursorLocksTest::TearDown();
  }
  TDataCursor* OpenOther() { return OpenOrders(*other_); }
  // Writes record `number` through `writer` as a post does: write bracket, change, flush.
  static void Write(TDataCursor& writer, int32_t number, int32_t amount) {
    writer.BeginWrite();
    Touch(*writer.Table(), number, amount);
    writer.FlushBuffers(false, false, true, false, false);
    writer.EndWrite();
  }

  TDataSession* otherSession_ = nullptr;
  std::unique_ptr<TDataDirectory> other_;
};

TEST_F(CursorBracketsTest, WriterDoesNotSeeItsOwnFlushAsAForeignChange) {
  FreeCursor writer(OpenCursor());
  const int32_t before = writer->DataChangeCount();
  Write(*writer, 1, 99);
  EXPECT_NE(writer->DataChangeCount(), before);
  EXPECT_FALSE(writer->TableChanged());
  EXPECT_EQ(ChangeCounterOnDisk(Path("orders.dat")), writer->DataChangeCount());
}

TEST_F(CursorBracketsTest, CursorOfTheSameTableSeesAnotherCursorsWrite) {
  FreeCursor writer(OpenCursor());
  FreeCursor reader(OpenCursor());
  Write(*writer, 2, 77);
  EXPECT_TRUE(reader->TableChanged());
  reader->BeginRead();  // the lock-free check resynchronises
  EXPECT_FALSE(reader->TableChanged());
  EXPECT_EQ(reader->DataChangeCount(), writer->DataChangeCount());
  reader->EndRead();
}

TEST_F(CursorBracketsTest, StrictReadBracketSeesAnotherUsersWrite) {
  otherSession_->SetStrictChangeDetection(true);
  FreeCursor writer(OpenCursor());
  FreeCursor reader(OpenOther());
  const int32_t seen = reader->DataChangeCount();
  Write(*writer, 3, 55);

  EXPECT_TRUE(reader->BeginReadLocked());
  EXPECT_NE(reader->DataChangeCount(), seen);
  EXPECT_TRUE(ReadLockHeld(*reader));
  EXPECT_EQ(reader->DataChangeCount(), writer->DataChangeCount());
  reader->EndRead();
  EXPECT_FALSE(ReadLockHeld(*reader));

  // Nothing moved since: the next bracket resynchronises nothing.
  EXPECT_FALSE(reader->BeginReadLocked());
  reader->EndRead();
}

TEST_F(CursorBracketsTest, CacheMissTakesTheReadLockAndReportsTheChange) {
  FreeCursor writer(OpenCursor());
  FreeCursor reader(OpenOther());
  // Opening read ahead from the first record: the reader starts again from a cold cache.
  reader->Table()->DiscardBuffers(false, false, false);
  Write(*writer, 4, 44);

  // Without strict detection the bracket trusts the headers it has: no change is visible yet.
  reader->BeginRead();
  EXPECT_FALSE(ReadLockHeld(*reader));
  TRecord* record = nullptr;
  EXPECT_FALSE(reader->Table()->GetRecord(&*reader, 5, false, kDirectionNone, record));  // restart
  EXPECT_TRUE(ReadLockHeld(*reader));
  EXPECT_TRUE(reader->TableChanged());
  reader->EndRead();
  EXPECT_FALSE(ReadLockHeld(*reader));

  reader->BeginRead();
  EXPECT_FALSE(reader->TableChanged());
  ASSERT_TRUE(reader->Table()->GetRecord(&*reader, 4, false, kDirectionNone, record));
  const std::vector<TFieldDescriptor> fields = OrderFields();
  EXPECT_EQ(GetInt32LE(record->Data() + fields[1].RecordOffset + 1), 44);
  reader->Table()->ReleaseRecord(record);
  reader->EndRead();
}

// A batched walk that meets a record its cache lacks finds there that another user wrote the table: its
// cache goes, with the buffers it had already looked up ahead of the read, and the records after the
// miss come as the disk holds them now.
TEST_F(CursorBracketsTest, ABatchedWalkThatFindsAChangeAtAMissReadsOnFromTheDisk) {
  FreeCursor writer(OpenCursor());
  FreeCursor reader(OpenOther());
  TDataTable& table = *reader->Table();
  TDataFile& data = table.DataFile();
  table.DiscardBuffers(false, false, false);
  // Record 3 loaded first and let go first: the walk meets it as its only miss.
  reader->BeginRead();
  for (const int32_t number : {3, 5, 4, 1, 2}) {
    TRecord* record = nullptr;
    ASSERT_TRUE(table.GetRecord(&*reader, number, false, kDirectionNone, record));
    table.ReleaseRecord(record);
  }
  reader->EndRead();
  ASSERT_TRUE(data.EvictOne());
  ASSERT_EQ(data.FindCached(3), nullptr);
  for (const int32_t number : {1, 2, 4, 5}) ASSERT_NE(data.FindCached(number), nullptr) << number;
  Write(*writer, 4, 44);
  Write(*writer, 5, 55);

  reader->SetIndexNumber(kPhysicalOrder);
  reader->SetToBegin();
  const size_t width = reader->RecordSize();
  std::vector<uint8_t> records(5 * width);
  int32_t filled = 0;
  ASSERT_EQ(reader->GetNextRecords(records.data(), 5, filled), VASKOR_NONE);
  ASSERT_EQ(filled, 5);
  const int32_t amountAt = OrderFields()[1].RecordOffset + 1;
  std::vector<int32_t> amounts;
  for (int32_t n = 0; n < filled; ++n) amounts.push_back(GetInt32LE(records.data() + n * width + amountAt));
  EXPECT_EQ(amounts, (std::vector<int32_t>{10, 20, 30, 44, 55}));
}

TEST_F(CursorBracketsTest, WriteBracketResynchronisesAndExcludesOtherWriters) {
  FreeCursor writer(OpenCursor());
  FreeCursor second(OpenOther());
  Write(*writer, 1, 11);

  second->BeginWrite();
  EXPECT_EQ(second->DataChangeCount(), writer->DataChangeCount());
  EXPECT_EQ(RaisedError([&] { writer->BeginWrite(); }).Code, VASKOR_WRITELOCK);
  second->EndWrite();
  writer->BeginWrite();
  writer->EndWrite();
}

TEST_F(CursorBracketsTest, LockRecordResynchronisesOnAChange) {
  FreeCursor writer(OpenCursor());
  FreeCursor reader(OpenOther());
  Write(*writer, 1, 12);
  reader->LockRecord(2);
  EXPECT_EQ(reader->DataChangeCount(), writer->DataChangeCount());
  reader->EndRead();
  reader->UnlockRecord(2);
}

// ---------------------------------------------------------------------------------------------
// Flushes and size

TEST_F(CursorLocksTest, FlushWritesDirtyBuffersWithForcedOSFlush) {
  session_->SetForceBufferFlush(true);
  FreeCursor cursor(OpenCursor());
  const int32_t before = ChangeCounterOnDisk(Path("orders.dat"));
  cursor->BeginWrite();
  Touch(*cursor->Table(), 2, 4242);
  cursor->FlushBuffers(false, true, true, false, false);
  cursor->EndWrite();
  EXPECT_NE(ChangeCounterOnDisk(Path("orders.dat")), before);
  EXPECT_FALSE(cursor->TableChanged());
  cursor->FlushOSBuffers();  // every write already reached the system

  // The dropped cache is read again from the file, which holds the change.
  TRecord* record = nullptr;
  ASSERT_TRUE(cursor->Table()->GetRecord(nullptr, 2, false, kDirectionNone, record));
  EXPECT_EQ(GetInt32LE(record->Data() + OrderFields()[1].RecordOffset + 1), 4242);
  cursor->Table()->ReleaseRecord(record);
}

TEST_F(CursorLocksTest, ExclusiveFlushWithoutForceOnlyMarksTheHeaders) {
  const int32_t before = ChangeCounterOnDisk(Path("orders.dat"));
  {
    FreeCursor cursor(OpenCursor("orders", true));
    Touch(*cursor->Table(), 1, 321);
    cursor->FlushBuffers(false, false, true, false, false);
    EXPECT_TRUE(cursor->Table()->DataFile().HeaderModified());
    EXPECT_EQ(ChangeCounterOnDisk(Path("orders.dat")), before);
    cursor->FlushBuffers(true, false, true, false, false);
    EXPECT_NE(ChangeCounterOnDisk(Path("orders.dat")), before);
  }
}

TEST_F(CursorLocksTest, TableSizeIsTheSumOfTheFiles) {
  FreeCursor cursor(OpenCursor());
  const int64_t data = cursor->GetDataFileSize();
  const int64_t index = cursor->GetIndexFileSize();
  EXPECT_GT(data, 0);
  EXPECT_GT(index, 0);
  EXPECT_EQ(cursor->GetBlobFileSize(), 0);  // no BLOB fields
  EXPECT_EQ(cursor->GetTableSize(), data + index);
  EXPECT_EQ(data, static_cast<int64_t>(std::filesystem::file_size(Path("orders.dat"))));
  cursor->CloseCursor(false);
  EXPECT_EQ(cursor->GetTableSize(), 0);
}

// ---------------------------------------------------------------------------------------------
// Taking over another cursor's position

class SetToCursorTest : public NavTest {
 protected:
  void SetUp() override {
    NavTest::SetUp();
    CreateTable("orders", 0, {.IndexPageSize = 1024}, OrderFields(), 2);
    std::vector<Row> rows;
    for (int32_t i = 0; i < 60; ++i) rows.push_back({"N" + std::to_string(100 + i), 10 * (i + 1)});
    Populate("orders", rows);
  }
};

TEST_F(SetToCursorTest, StandsOnTheOtherCursorsRecordInEveryOrder) {
  Held source(OpenCursor());
  Held cursor(OpenCursor());
  ASSERT_TRUE(source->SetToRecNo(37));
  const int32_t physical = source->GetPhysicalRecordNumber();
  for (uint8_t order : {kPrimaryIndexNumber, uint8_t{1}, uint8_t{2}, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    cursor->SetToBegin();
    cursor->SetToCursor(*source.Cursor);
    EXPECT_EQ(cursor->GetPhysicalRecordNumber(), physical);
    EXPECT_EQ(CurrentAmount(*cursor.Cursor), 370);
    EXPECT_FALSE(cursor->Bof());
    EXPECT_FALSE(cursor->Eof());
  }
  // ByAmount descends: the 37th of 60 by amount is the 24th in its order.
  cursor->SetIndexNumber(1);
  cursor->SetToCursor(*source.Cursor);
  EXPECT_EQ(cursor->GetRecordNumber(), 24);
}

TEST_F(SetToCursorTest, ARecordDeletedInBetweenIsNotFound) {
  Held source(OpenCursor());
  Held cursor(OpenCursor());
  Held writer(OpenCursor());
  ASSERT_TRUE(source->SetToRecNo(5));
  DeleteSlot(*writer.Cursor, source->GetPhysicalRecordNumber());
  for (uint8_t order : {kPrimaryIndexNumber, uint8_t{2}, kPhysicalOrder}) {
    SCOPED_TRACE(static_cast<int>(order));
    cursor->SetIndexNumber(order);
    EXPECT_EQ(RaisedError([&] { cursor->SetToCursor(*source.Cursor); }).Code, VASKOR_RECNOTFOUND);
  }
  // The read bracket was closed on the way out: another user may write.
  EXPECT_EQ(cursor->Table()->LockSlot() == nullptr ? 0 : cursor->Table()->LockSlot()->ReadLockOffset(), 0);
}

TEST_F(SetToCursorTest, ACursorOfAnotherTableOrNoneIsRefused) {
  CreateTable("other", 0, {}, {Field(1, "Code", fdInteger)}, 0);
  Held cursor(OpenCursor());
  Held foreign(OpenCursor("other"));
  EXPECT_EQ(RaisedError([&] { cursor->SetToCursor(*foreign.Cursor); }).Code, VASKOR_RECNOTFOUND);
  Held closed(NewCursor());
  EXPECT_EQ(RaisedError([&] { cursor->SetToCursor(*closed.Cursor); }).Code, VASKOR_RECNOTFOUND);
}

}  // namespace
}  // namespace vaskor::test
