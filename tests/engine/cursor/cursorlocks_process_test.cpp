// Tests of the cursor's locks and change detection against a real second process. The child is forked
// before the parent opens any file and runs an engine of its own; the two step through pipes with
// bounded waits, so a fault fails the test instead of hanging it. Retries are few and short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/sharing/lockfile.h"
#include "tests/engine/cursor/cursorfixture.h"
#include "tests/engine/cursor/processside.h"
#include "tests/support/child_process.h"

namespace vaskor::test {
namespace {

// One process's side on the folder, with few and short lock retries so refusals come fast.
struct TOrdersSide : TProcessSide {
  explicit TOrdersSide(const std::string& folder) : TProcessSide(folder, kShortWaits) {}
  TDataCursor& Open() { return TProcessSide::Open("orders"); }
};

// The table "orders" with `records` records, written exclusively by the storage layer.
void CreateOrders(TDataSession& session, const std::string& folder, int records) {
  std::vector<TFieldDescriptor> fields = OrderFields();
  TTableHome home{
      .Directory = nullptr, .Path = folder, .DatabaseName = "Shop", .InMemory = false, .Locks = nullptr};
  TDataTable table(session, home, "orders", "", {.Exclusive = true});
  table.CreateFiles({}, fields, 2, OrderIndexes(fields), false, false);
  for (int i = 0; i < records; ++i) {
    const int32_t number = table.GetPhysicalRecordCount() + 1;
    TRecord* record = nullptr;
    if (!table.GetRecord(nullptr, number, false, kDirectionNone, record)) return;
    record->SetStatus(0);
    record->SetNextFree(number);
    record->SetRecordID(table.NextRecordID());
    record->Data()[fields[0].RecordOffset] = 1;
    record->Data()[fields[0].RecordOffset + 1] = static_cast<uint8_t>('A' + i);
    record->SetDirty(true);
    table.ReleaseRecord(record);
    table.IncRecordCount();
  }
  table.Close(false, false);
}

int32_t AmountOf(TRecord& record) {
  return GetInt32LE(record.Data() + OrderFields()[1].RecordOffset + 1);
}

// A post's write of one amount: write bracket, change, flush.
void WriteAmount(TDataCursor& cursor, int32_t number, int32_t amount) {
  cursor.BeginWrite();
  TRecord* record = nullptr;
  if (cursor.Table()->GetRecord(nullptr, number, false, kDirectionNone, record)) {
    PutInt32LE(record->Data() + OrderFields()[1].RecordOffset + 1, amount);
    record->SetDirty(true);
    cursor.Table()->ReleaseRecord(record);
  }
  cursor.FlushBuffers(false, false, true, false, false);
  cursor.EndWrite();
}

int32_t DataChangeCountOnDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t bytes[4] = {};
  in.read(reinterpret_cast<char*>(bytes), 4);
  return GetInt32LE(bytes);
}

TEST(CursorLocksProcessTest, LocksAndWritesOfAnotherProcessAreSeen) {
  TempDir dir;
  const std::string folder = dir.Path();
  const std::string dataPath = dir / "orders.dat";
  TChildProcess child([folder](TChildProcess& self) {
    TOrdersSide side(folder);
    CreateOrders(*side.Session, folder, 5);
    TDataCursor& cursor = side.Open();
    cursor.LockRecord(2);
    cursor.EndRead();
    if (!cursor.LockSemaphore(4)) return 1;
    if (!self.Tell('l') || !self.Await('n')) return 2;
    cursor.UnlockRecord(2);
    if (!cursor.UnlockSemaphore(4)) return 3;
    WriteAmount(cursor, 3, 333);
    if (!self.Tell('w') || !self.Await('s')) return 4;
    WriteAmount(cursor, 4, 444);
    if (!self.Tell('w') || !self.Await('t')) return 5;
    WriteAmount(cursor, 5, 555);
    if (!self.Tell('w') || !self.Await('d')) return 6;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('l'));

  {
    TOrdersSide side(folder);
    TDataCursor& cursor = side.Open();
    TDataTable& table = *cursor.Table();

    // The child's record and semaphore bytes are held at the operating system; their neighbours are not.
    EXPECT_EQ(RaisedError([&] { cursor.LockRecord(2); }).Code, VASKOR_RECLOCKFAILED);
    cursor.LockRecord(1);
    cursor.EndRead();
    cursor.UnlockRecord(1);
    EXPECT_FALSE(cursor.LockSemaphore(4));
    EXPECT_TRUE(cursor.LockSemaphore(5));
    EXPECT_TRUE(cursor.UnlockSemaphore(5));
    EXPECT_EQ(RaisedError([&] { cursor.LockTable(); }).Code, VASKOR_LOCKED);

    // Without strict detection the change shows at the first cache miss, which restarts its fetch.
    const int32_t before = cursor.DataChangeCount();
    ASSERT_TRUE(child.Tell('n'));
    ASSERT_TRUE(child.Await('w'));
    cursor.BeginRead();
    TRecord* record = nullptr;
    EXPECT_FALSE(table.GetRecord(&cursor, 3, false, kDirectionNone, record));
    cursor.EndRead();
    EXPECT_EQ(table.LockSlot()->ReadLockOffset(), 0);
    cursor.BeginRead();
    EXPECT_NE(cursor.DataChangeCount(), before);
    EXPECT_EQ(cursor.DataChangeCount(), DataChangeCountOnDisk(dataPath));
    ASSERT_TRUE(table.GetRecord(&cursor, 3, false, kDirectionNone, record));
    EXPECT_EQ(AmountOf(*record), 333);
    table.ReleaseRecord(record);
    cursor.EndRead();

    // With strict detection the read bracket itself re-reads the headers and drops the caches.
    side.Session->SetStrictChangeDetection(true);
    ASSERT_TRUE(table.GetRecord(&cursor, 4, false, kDirectionNone, record));  // cached before the write
    table.ReleaseRecord(record);
    ASSERT_TRUE(child.Tell('s'));
    ASSERT_TRUE(child.Await('w'));
    EXPECT_TRUE(cursor.BeginReadLocked());
    EXPECT_EQ(cursor.DataChangeCount(), DataChangeCountOnDisk(dataPath));
    ASSERT_TRUE(table.GetRecord(&cursor, 4, false, kDirectionNone, record));
    EXPECT_EQ(AmountOf(*record), 444);
    table.ReleaseRecord(record);
    cursor.EndRead();

    // The write bracket does the same before a post writes over the other process's change.
    side.Session->SetStrictChangeDetection(false);
    cursor.BeginRead();
    ASSERT_TRUE(table.GetRecord(&cursor, 5, false, kDirectionNone, record));  // cached before the write
    table.ReleaseRecord(record);
    cursor.EndRead();
    ASSERT_TRUE(child.Tell('t'));
    ASSERT_TRUE(child.Await('w'));
    ASSERT_NE(cursor.DataChangeCount(), DataChangeCountOnDisk(dataPath));
    cursor.BeginWrite();
    EXPECT_EQ(cursor.DataChangeCount(), DataChangeCountOnDisk(dataPath));
    ASSERT_TRUE(table.GetRecord(&cursor, 5, false, kDirectionNone, record));
    EXPECT_EQ(AmountOf(*record), 555);
    table.ReleaseRecord(record);
    cursor.EndWrite();
  }
  ASSERT_TRUE(child.Tell('d'));
  EXPECT_EQ(child.Finish(), 0);
}

// A refresh with nothing committed takes no lock, so it runs beside another process's write lock; a
// stored change it must not miss, committed or not yet, makes it take the lock and wait.
TEST(CursorLocksProcessTest, RefreshTakesTheReadLockOnlyForAStoredChange) {
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess child([folder](TChildProcess& self) {
    TOrdersSide side(folder);
    CreateOrders(*side.Session, folder, 5);
    TDataCursor& cursor = side.Open();
    if (!self.Tell('o') || !self.Await('h')) return 1;
    cursor.BeginWrite();
    if (!self.Tell('h') || !self.Await('f')) return 2;
    TRecord* record = nullptr;
    if (!cursor.Table()->GetRecord(nullptr, 3, false, kDirectionNone, record)) return 3;
    PutInt32LE(record->Data() + OrderFields()[1].RecordOffset + 1, 333);
    record->SetDirty(true);
    cursor.Table()->ReleaseRecord(record);
    cursor.FlushBuffers(false, false, true, false, false);
    if (!self.Tell('f') || !self.Await('r')) return 4;
    cursor.EndWrite();
    if (!self.Tell('r') || !self.Await('d')) return 5;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  {
    TOrdersSide side(folder);
    TDataCursor& cursor = side.Open();
    TDataTable& table = *cursor.Table();
    const auto amount = [&] {
      cursor.BeginRead();
      TRecord* record = nullptr;
      int32_t value = -1;
      if (table.GetRecord(&cursor, 3, false, kDirectionNone, record)) {
        value = AmountOf(*record);
        table.ReleaseRecord(record);
      }
      cursor.EndRead();
      return value;
    };
    ASSERT_EQ(amount(), 0);  // cached from here on

    ASSERT_TRUE(child.Tell('h'));
    ASSERT_TRUE(child.Await('h'));
    cursor.Refresh();  // the child's write lock stands, but nothing of it is stored yet
    EXPECT_EQ(table.LockSlot()->ReadLockOffset(), 0);

    ASSERT_TRUE(child.Tell('f'));
    ASSERT_TRUE(child.Await('f'));
    // Stored but not yet released: the refresh must wait for the lock, and gives up after its retries.
    EXPECT_EQ(RaisedError([&] { cursor.Refresh(); }).Code, VASKOR_READLOCK);
    EXPECT_EQ(table.LockSlot()->ReadLockOffset(), 0);

    ASSERT_TRUE(child.Tell('r'));
    ASSERT_TRUE(child.Await('r'));
    const int32_t before = cursor.DataChangeCount();
    cursor.Refresh();
    EXPECT_NE(cursor.DataChangeCount(), before);
    EXPECT_EQ(cursor.DataChangeCount(), DataChangeCountOnDisk(dir / "orders.dat"));
    EXPECT_EQ(table.LockSlot()->ReadLockOffset(), 0);
    EXPECT_EQ(amount(), 333);
  }
  ASSERT_TRUE(child.Tell('d'));
  EXPECT_EQ(child.Finish(), 0);
}

// A record image of the orders table holding `name`.
std::vector<uint8_t> OrderNamed(TDataCursor& cursor, const std::string& name) {
  const uint16_t offset = OrderFields()[0].RecordOffset;
  std::vector<uint8_t> record(cursor.RecordSize(), 0);
  record[offset] = 1;
  std::copy(name.begin(), name.end(), record.begin() + offset + 1);
  return record;
}

// A range of one key counted here and changed by another process before its first read: the read
// finds the key where the index holds it now, or nothing once it is gone. The reading session detects
// changes strictly, so that its read bracket sees the other process's write.
TEST(CursorLocksProcessTest, ARangeOfOneKeyChangedByAnotherProcessBeforeItsReadIsReadAsTheIndexIsNow) {
  constexpr uint8_t kByName = 2;
  TempDir dir;
  const std::string folder = dir.Path();
  TChildProcess child([folder](TChildProcess& self) {
    TProcessSide side(folder, kPatientWaits);
    CreateOrders(*side.Session, folder, 0);
    TDataCursor& cursor = side.Open("orders");
    cursor.SetIndexNumber(kByName);
    const auto add = [&](const std::string& name) {
      std::vector<uint8_t> record = OrderNamed(cursor, name);
      cursor.AppendRecord(record.data(), false, true);
    };
    for (const char* name : {"A", "B", "C", "D", "E"}) add(name);
    if (!self.Tell('o') || !self.Await('1')) return 1;
    add("Ca");  // just before D, the key counted
    if (!self.Tell('w') || !self.Await('2')) return 2;
    add("Cb");  // the key counted, absent then
    if (!self.Tell('w') || !self.Await('3')) return 3;
    std::vector<uint8_t> found(cursor.RecordSize());
    std::vector<uint8_t> sought = OrderNamed(cursor, "B");
    if (!cursor.Find(false, sought.data(), 0, 0, false, found.data())) return 4;
    cursor.DeleteRecord(found.data(), false);
    if (!self.Tell('w') || !self.Await('d')) return 5;
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  {
    TProcessSide side(folder, kPatientWaits);
    side.Session->SetStrictChangeDetection(true);
    TDataCursor& cursor = side.Open("orders");
    cursor.SetIndexNumber(kByName);
    std::vector<uint8_t> record(cursor.RecordSize());
    struct Case {
      const char* Key;
      char Step;
      int32_t Counted;
      const char* Read;  // empty: nothing
    };
    for (const Case c : {Case{"D", '1', 1, "D"}, Case{"Cb", '2', 0, "Cb"}, Case{"B", '3', 1, ""}}) {
      SCOPED_TRACE(c.Key);
      const std::vector<uint8_t> bound = OrderNamed(cursor, c.Key);
      cursor.SetRange(false, bound.data(), 0, bound.data(), 0);
      EXPECT_EQ(cursor.GetRecordCount(), c.Counted);
      ASSERT_TRUE(child.Tell(c.Step));
      ASSERT_TRUE(child.Await('w'));
      cursor.SetToBegin();
      const int32_t read = cursor.GetNextRecord(record.data());
      if (*c.Read == 0) {
        EXPECT_EQ(read, VASKOR_EOF);
        continue;
      }
      ASSERT_EQ(read, VASKOR_NONE);
      EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + OrderFields()[0].RecordOffset + 1), c.Read);
      EXPECT_EQ(cursor.GetNextRecord(record.data()), VASKOR_EOF);
    }
  }
  ASSERT_TRUE(child.Tell('d'));
  EXPECT_EQ(child.Finish(), 0);
}

}  // namespace
}  // namespace vaskor::test
