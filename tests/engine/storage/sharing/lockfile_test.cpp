// Tests of the database lock file within one process: the file's bytes as slots are added, reading
// slots written by another user, damaged files, and the table and database locks between two lock
// objects on one directory, which share one file object and so conflict as two processes do.
#include "engine/storage/sharing/lockfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/physicalfile.h"
#include "platform/rtl/bytes.h"
#include "tests/support/error_code.h"
#include "tests/support/shared_byte_linger.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::RaisedError;
using test::TRaisedError;

// A lock file's bytes: counter, n and the entries.
std::string Image(int32_t counter, const std::vector<std::string>& names) {
  std::string entries;
  for (const std::string& name : names) entries += static_cast<char>(name.size()) + name;
  uint8_t header[8];
  PutInt32LE(header, counter);
  PutInt32LE(header + 4, static_cast<int32_t>(4 + entries.size()));
  return std::string(reinterpret_cast<const char*>(header), 8) + entries;
}

// A header whose n is given as it stands, followed by `rest`.
std::string RawImage(int32_t counter, int32_t n, const std::string& rest) {
  uint8_t header[8];
  PutInt32LE(header, counter);
  PutInt32LE(header + 4, n);
  return std::string(reinterpret_cast<const char*>(header), 8) + rest;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Few, short retries: a lock that conflicts fails at once instead of after minutes.
    engine_.SetTableReadLockRetryCount(2);
    engine_.SetTableReadLockWaitTime(1);
    engine_.SetTableWriteLockRetryCount(2);
    engine_.SetTableWriteLockWaitTime(1);
    engine_.SetTableTransLockRetryCount(2);
    engine_.SetTableTransLockWaitTime(1);
    engine_.Start("vaskor.lck", TServerSettings{});
  }
  void TearDown() override { engine_.Stop(); }

  std::unique_ptr<TDataDirectoryLocks> Make(const std::string& directory, bool memory = false) {
    auto locks = std::make_unique<TDataDirectoryLocks>(engine_, directory, memory, "vaskor.lck");
    locks->SetLockFileTiming(2, 1);
    return locks;
  }
  std::unique_ptr<TDataDirectoryLocks> OpenLocks() {
    auto locks = Make(dir_.Path());
    locks->Open();
    return locks;
  }
  std::string LockPath() const { return dir_ / "vaskor.lck"; }
  void AddTable(const std::string& name) { ASSERT_TRUE(test::WriteWholeFile(dir_ / name, "x")); }
  // A second handle on the lock file: shares the lock objects' file object and its byte ranges.
  std::unique_ptr<TEngineFile> Intruder(bool memory = false) {
    auto file = std::make_unique<TEngineFile>(engine_);
    file->SetFileName(memory ? "Memory/vaskor.lck" : LockPath());
    file->SetInMemory(memory);
    file->Open();
    return file;
  }

  test::TempDir dir_;
  TDataEngine engine_;
};

// ---- The file

TEST_F(LockFileTest, NewFileListsTheDirectoryTablesAndGrowsBySlot) {
  AddTable("orders.dat");
  AddTable("Customers.dat");
  AddTable("orders.idx");  // not a table data file
  auto locks = OpenLocks();
  EXPECT_FALSE(locks->Disabled());
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {"Customers", "orders"}));
  ASSERT_EQ(locks->SlotCount(), 2u);
  EXPECT_EQ(locks->Slot(1)->TableName(), "Customers");
  EXPECT_EQ(locks->Slot(2)->SlotNumber(), 2);

  TDataTableLocks* items = locks->GetTableSlot("Items");
  EXPECT_EQ(items->SlotNumber(), 3);
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(2, {"Customers", "orders", "Items"}));
  // Known names, in any case, neither add a slot nor rewrite the file.
  EXPECT_EQ(locks->GetTableSlot("ORDERS"), locks->Slot(2));
  EXPECT_EQ(locks->GetTableSlot("items"), items);
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(2, {"Customers", "orders", "Items"}));
  EXPECT_EQ(locks->ChangeCounter(), 2);
}

TEST_F(LockFileTest, EmptyDirectoryGivesAnEmptyList) {
  auto locks = OpenLocks();
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {}));
  EXPECT_EQ(locks->SlotCount(), 0u);
  EXPECT_EQ(locks->Slot(0), nullptr);
  EXPECT_EQ(locks->Slot(1), nullptr);
}

TEST_F(LockFileTest, ExistingFileGivesSlotsInFileOrderAndLaterSlotsOfOtherUsers) {
  AddTable("a.dat");  // the existing file, not the directory, decides
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), Image(7, {"zeta", "alpha"})));
  auto first = OpenLocks();
  ASSERT_EQ(first->SlotCount(), 2u);
  EXPECT_EQ(first->Slot(1)->TableName(), "zeta");
  EXPECT_EQ(first->Slot(2)->TableName(), "alpha");
  EXPECT_EQ(first->ChangeCounter(), 7);

  auto second = OpenLocks();
  EXPECT_EQ(second->GetTableSlot("beta")->SlotNumber(), 3);
  EXPECT_EQ(second->GetTableSlot("gamma")->SlotNumber(), 4);
  // The first object learns both from the file and hands out the same numbers without a rewrite.
  EXPECT_EQ(first->GetTableSlot("GAMMA")->SlotNumber(), 4);
  EXPECT_EQ(first->SlotCount(), 4u);
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(9, {"zeta", "alpha", "beta", "gamma"}));
}

TEST_F(LockFileTest, EmptyLockFileLeftByACreatorIsFilledFromTheDirectory) {
  AddTable("t1.dat");
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), ""));
  auto locks = OpenLocks();
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {"t1"}));
  EXPECT_EQ(locks->SlotCount(), 1u);
}

TEST_F(LockFileTest, CounterWrapsFromTheLargestValueToOne) {
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), Image(2147483647, {"a"})));
  auto locks = OpenLocks();
  locks->GetTableSlot("b");
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {"a", "b"}));
}

TEST_F(LockFileTest, LongNamesCountWithTheirFirst255Characters) {
  auto locks = OpenLocks();
  const std::string longName(300, 'q');
  TDataTableLocks* slot = locks->GetTableSlot(longName);
  EXPECT_EQ(slot->TableName(), std::string(255, 'q'));
  // Read back from the file, the cut name is found again instead of earning a second slot.
  EXPECT_EQ(OpenLocks()->GetTableSlot(longName)->SlotNumber(), 1);
  EXPECT_EQ(locks->GetTableSlot(longName), slot);
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(2, {std::string(255, 'q')}));
}

TEST_F(LockFileTest, FullFileRefusesAFurtherTableAndReleasesItsLock) {
  std::vector<std::string> names;
  for (int i = 1; i <= 4096; ++i) names.push_back("t" + std::to_string(i));
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), Image(3, names)));
  auto locks = OpenLocks();
  EXPECT_EQ(locks->SlotCount(), 4096u);
  const TRaisedError error = RaisedError([&] { locks->GetTableSlot("one more"); });
  EXPECT_EQ(error.Code, VASKOR_DATABASEFULL);
  EXPECT_EQ(error.Database, dir_.Path());
  EXPECT_EQ(locks->GetTableSlot("T4096")->SlotNumber(), 4096);
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(3, names));
}

struct DamagedCase {
  const char* Label;
  std::string Bytes;
};

TEST_F(LockFileTest, DamagedFilesAreMadeAnewUnlessAnotherUserHoldsThem) {
  const std::vector<DamagedCase> cases = {
      {"header cut short", std::string("\x01\x00\x00\x00\x04", 5)},
      {"n far beyond the file", RawImage(1, 0x7FFFFFF0,
                                         std::string("\x01"
                                                     "a",
                                                     2))},
      {"n one byte beyond the file", RawImage(1, 4 + 3,
                                              std::string("\x01"
                                                          "a",
                                                          2))},
      {"n below its own size", RawImage(1, 3, "")},
      {"n negative", RawImage(1, -8, "")},
      {"entry length past the end", RawImage(1, 4 + 3,
                                             std::string("\x05"
                                                         "ab",
                                                         3))},
      {"entry length past n", RawImage(1, 4 + 2,
                                       std::string("\x02"
                                                   "abcdef",
                                                   7))},
      {"more than 4096 entries", RawImage(1, 4 + 4097, std::string(4097, '\0'))},
      {"counter zero", Image(0, {"a"})},
      {"counter negative", Image(-4, {"a"})},
  };
  AddTable("orders.dat");
  AddTable("Customers.dat");
  for (const DamagedCase& damaged : cases) {
    SCOPED_TRACE(damaged.Label);
    {
      // Another user of the database holds the file: the damage is not for this open to mend.
      ASSERT_TRUE(test::WriteWholeFile(LockPath(), damaged.Bytes));
      auto other = Intruder();
      auto locks = Make(dir_.Path());
      const TRaisedError error = RaisedError([&] { locks->Open(); });
      EXPECT_EQ(error.Code, VASKOR_HEADERCORRUPT);
      EXPECT_EQ(error.Table, LockPath());
      EXPECT_EQ(locks->SlotCount(), 0u);
    }
    EXPECT_EQ(test::ReadWholeFile(LockPath()), damaged.Bytes);
    {
      // Nobody else: the file is made anew from the tables on disk, as a new one would be.
      auto locks = Make(dir_.Path());
      EXPECT_EQ(RaisedError([&] { locks->Open(); }).Code, 0);
      EXPECT_FALSE(locks->Disabled());
      ASSERT_EQ(locks->SlotCount(), 2u);
      EXPECT_EQ(locks->Slot(1)->TableName(), "Customers");
      EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {"Customers", "orders"}));
      EXPECT_EQ(locks->GetTableSlot("Items")->SlotNumber(), 3);
    }
  }
}

TEST_F(LockFileTest, DamageFoundLaterKeepsTheSlotsAndReleasesTheLockFile) {
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), Image(1, {"a", "b"})));
  auto locks = OpenLocks();
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), RawImage(2, 0x7FFFFFFF,
                                                        std::string("\x01"
                                                                    "a",
                                                                    2))));
  EXPECT_EQ(RaisedError([&] { locks->GetTableSlot("c"); }).Code, VASKOR_HEADERCORRUPT);
  EXPECT_EQ(locks->SlotCount(), 2u);
  const TLockRange range = engine_.LockMap().LockFileRange();
  auto intruder = Intruder();
  EXPECT_TRUE(intruder->LockRange(true, range.Offset, range.Length));
  EXPECT_TRUE(intruder->LockRange(false, range.Offset, range.Length));
}

TEST_F(LockFileTest, ReadOnlyLockFileDisablesLocking) {
  ASSERT_TRUE(test::WriteWholeFile(LockPath(), Image(1, {"a"})));
  ASSERT_EQ(chmod(LockPath().c_str(), 0444), 0);
  auto first = OpenLocks();
  auto second = OpenLocks();
  EXPECT_TRUE(first->Disabled());
  EXPECT_FALSE(first->File().IsOpen());
  TDataTableLocks* a = first->GetTableSlot("new");
  TDataTableLocks* b = second->GetTableSlot("new");
  EXPECT_TRUE(a->WriteLock(true));  // nothing is locked, so nothing conflicts
  EXPECT_TRUE(b->WriteLock(true));
  first->TransactionLock();
  second->WriteLock();
  a->WriteUnlock(true);
  first->TransactionUnlock();
  EXPECT_EQ(test::ReadWholeFile(LockPath()), Image(1, {"a"}));
}

TEST_F(LockFileTest, MissingDirectoryDisablesLocking) {
  auto locks = Make(dir_ / "absent");
  locks->Open();
  EXPECT_TRUE(locks->Disabled());
  EXPECT_TRUE(locks->GetTableSlot("t")->ReadLock());
}

TEST_F(LockFileTest, InMemoryDatabaseUsesAMemoryLockFile) {
  for (const char* name : {"Memory/m2.dat", "Memory/m1.dat"}) {
    TEngineFile table(engine_);
    table.SetInMemory(true);
    table.SetFileName(name);
    table.CreateFile();
    table.Close();
  }
  auto first = Make("Memory", true);
  first->Open();
  auto second = Make("Memory", true);
  second->Open();
  EXPECT_FALSE(first->Disabled());
  EXPECT_EQ(first->DatabaseName(), "Memory");
  ASSERT_EQ(second->SlotCount(), 2u);
  EXPECT_EQ(second->Slot(1)->TableName(), "m1");
  EXPECT_EQ(second->GetTableSlot("m3")->SlotNumber(), 3);

  auto file = Intruder(true);
  std::string bytes(static_cast<size_t>(file->GetSize()), '\0');
  file->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(bytes, Image(2, {"m1", "m2", "m3"}));

  TDataTableLocks* a = first->GetTableSlot("m3");
  TDataTableLocks* b = second->GetTableSlot("m3");
  EXPECT_TRUE(a->ReadLock());
  EXPECT_EQ(RaisedError([&] { b->WriteLock(true); }).Code, VASKOR_WRITELOCK);
  a->ReadUnlock();
  EXPECT_TRUE(b->WriteLock(true));
  EXPECT_EQ(RaisedError([&] { a->ReadLock(); }).Code, VASKOR_READLOCK);
  b->WriteUnlock(true);
}

// ---- Table locks between two lock objects

class TableLockTest : public LockFileTest {
 protected:
  void SetUp() override {
    LockFileTest::SetUp();
    first_ = OpenLocks();
    second_ = OpenLocks();
    a_ = first_->GetTableSlot("orders");
    b_ = second_->GetTableSlot("orders");
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
    LockFileTest::TearDown();
  }

  std::unique_ptr<TDataDirectoryLocks> first_;
  std::unique_ptr<TDataDirectoryLocks> second_;
  TDataTableLocks* a_ = nullptr;
  TDataTableLocks* b_ = nullptr;
};

TEST_F(TableLockTest, ReadersCoexistAndExcludeWriters) {
  ASSERT_EQ(a_->SlotNumber(), b_->SlotNumber());
  EXPECT_TRUE(a_->ReadLock());
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(a_->Flags(), lfReadLocked);
  EXPECT_FALSE(a_->ReadLock());  // held already

  b_->ReadUnlock();
  const TRaisedError error = RaisedError([&] { b_->WriteLock(true); });
  EXPECT_EQ(error.Code, VASKOR_WRITELOCK);
  EXPECT_EQ(error.Table, "orders");
  EXPECT_EQ(error.Database, dir_.Path());
  // The failed write lock let go of the transaction byte it had taken.
  EXPECT_EQ(b_->Flags(), 0);
  EXPECT_TRUE(a_->TransactionLock());
  a_->TransactionUnlock();

  a_->ReadUnlock();
  EXPECT_EQ(a_->Flags(), 0);
  EXPECT_TRUE(b_->WriteLock(true));  // took the transaction byte
  EXPECT_EQ(b_->Flags(), lfWriteLocked | lfTransactionLocked);
  EXPECT_FALSE(b_->WriteLock(true));
  EXPECT_EQ(RaisedError([&] { a_->ReadLock(); }).Code, VASKOR_READLOCK);
  EXPECT_EQ(RaisedError([&] { a_->WriteLock(false); }).Code, VASKOR_WRITELOCK);
  EXPECT_EQ(RaisedError([&] { a_->TransactionLock(); }).Code, VASKOR_TRANSLOCK);
  b_->WriteUnlock(true);
  EXPECT_EQ(b_->Flags(), 0);
  EXPECT_TRUE(a_->ReadLock());
  a_->ReadUnlock();
}

// Readers of one process share one locked byte: another description (as another process) sees that
// byte held until the last of them lets go and its linger has passed, and the process's own writers are
// kept out while a reader holds it but take over an idle byte at once.
TEST_F(TableLockTest, ReadersOfTheProcessShareOneByteUntilTheLastReleases) {
  const test::TSharedByteLinger linger(std::chrono::hours(1));
  engine_.SetServerEngine(true);  // only a server's files keep idle bytes
  auto* physical = dynamic_cast<TPhysicalFile*>(first_->File().File());
  ASSERT_NE(physical, nullptr);
  const TLockMap& map = engine_.LockMap();
  const TLockRange read = map.SlotReadRange(a_->SlotNumber());
  const TLockRange write = map.SlotWriteRange(a_->SlotNumber());
  const TOSHandle other = OpenExistingFile(LockPath(), false, false, false, false);
  ASSERT_NE(other, kInvalidHandle);
  const auto otherWrites = [&] {
    if (!LockFileRegion(other, write.Offset, write.Length)) return false;
    EXPECT_TRUE(UnlockFileRegion(other, write.Offset, write.Length));
    return true;
  };

  ASSERT_TRUE(a_->ReadLock());
  ASSERT_TRUE(b_->ReadLock());
  EXPECT_EQ(b_->ReadLockOffset(), a_->ReadLockOffset());
  const int64_t held = read.Offset + a_->ReadLockOffset() - 1;
  EXPECT_FALSE(LockFileRegion(other, held, 1));
  // Another process's reader takes another byte beside them, as before.
  const int64_t free = held == read.Offset ? held + 1 : held - 1;
  ASSERT_TRUE(LockFileRegion(other, free, 1));
  EXPECT_FALSE(otherWrites());
  ASSERT_TRUE(UnlockFileRegion(other, free, 1));

  auto thirdLocks = OpenLocks();
  TDataTableLocks* third = thirdLocks->GetTableSlot("orders");
  EXPECT_EQ(RaisedError([&] { third->WriteLock(false); }).Code, VASKOR_WRITELOCK);

  a_->ReadUnlock();
  EXPECT_FALSE(otherWrites());
  EXPECT_EQ(RaisedError([&] { third->WriteLock(false); }).Code, VASKOR_WRITELOCK);
  b_->ReadUnlock();
  EXPECT_FALSE(otherWrites()) << "the byte lingers after the last reader";
  EXPECT_TRUE(test::TSharedByteLinger::GiveBackIdle(*physical));
  EXPECT_TRUE(otherWrites());

  // A writer of the process keeps its readers out, and a new first reader takes a byte afresh.
  EXPECT_FALSE(third->WriteLock(false));
  EXPECT_EQ(RaisedError([&] { a_->ReadLock(); }).Code, VASKOR_READLOCK);
  third->WriteUnlock(false);
  ASSERT_TRUE(a_->ReadLock());
  EXPECT_FALSE(otherWrites());
  a_->ReadUnlock();
  EXPECT_FALSE(otherWrites());
  // The idle byte goes to the process's writer at once, and with it to the other process.
  EXPECT_FALSE(third->WriteLock(false));
  third->WriteUnlock(false);
  EXPECT_TRUE(otherWrites());

  // A table closed in the process gives its idle byte back at once.
  ASSERT_TRUE(a_->ReadLock());
  a_->ReadUnlock();
  EXPECT_FALSE(otherWrites());
  a_->ReleaseIdleReadByte();
  EXPECT_TRUE(otherWrites());
  EXPECT_TRUE(CloseFileHandle(other));
}

TEST_F(TableLockTest, ReadLockIsNotTakenOverAnyHeldLock) {
  EXPECT_TRUE(a_->TransactionLock());
  EXPECT_FALSE(a_->ReadLock());
  EXPECT_FALSE(a_->TransactionLock());
  EXPECT_FALSE(a_->WriteLock(true));  // the transaction byte is held already, so not taken now
  EXPECT_EQ(a_->Flags(), lfWriteLocked | lfTransactionLocked);
  EXPECT_FALSE(a_->ReadLock());
  a_->WriteUnlock(false);  // the transaction keeps its byte
  EXPECT_EQ(a_->Flags(), lfTransactionLocked);
  EXPECT_EQ(RaisedError([&] { b_->TransactionLock(); }).Code, VASKOR_TRANSLOCK);
  // A writer without transaction byte is not held off (false: it took no transaction byte).
  EXPECT_FALSE(b_->WriteLock(false));
  EXPECT_EQ(b_->Flags(), lfWriteLocked);
  b_->WriteUnlock(false);
  a_->TransactionUnlock();
  EXPECT_EQ(a_->Flags(), 0);
  EXPECT_TRUE(b_->TransactionLock());
}

TEST_F(TableLockTest, FailedWriteLockKeepsATransactionByteHeldBefore) {
  EXPECT_TRUE(a_->TransactionLock());
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(RaisedError([&] { a_->WriteLock(true); }).Code, VASKOR_WRITELOCK);
  EXPECT_EQ(a_->Flags(), lfTransactionLocked);
  EXPECT_EQ(RaisedError([&] { b_->TransactionLock(); }).Code, VASKOR_TRANSLOCK);
}

TEST_F(TableLockTest, EveryReadByteIsReleasedExactly) {
  // p spreads over 1..65534; the offsets above 32767 are the ones a 16-bit field would lose.
  std::set<int32_t> offsets;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a_->ReadLock());
    const int32_t p = a_->ReadLockOffset();
    ASSERT_GE(p, 1);
    ASSERT_LE(p, 65534);
    offsets.insert(p);
    a_->ReadUnlock();
    ASSERT_NO_THROW(b_->WriteLock(false)) << "byte " << p << " stayed locked";
    b_->WriteUnlock(false);
  }
  EXPECT_GT(*offsets.rbegin(), 32767);
  EXPECT_GT(offsets.size(), 1u);
}

TEST_F(TableLockTest, SlotsOfDifferentTablesDoNotConflict) {
  TDataTableLocks* other = second_->GetTableSlot("items");
  EXPECT_TRUE(a_->WriteLock(true));
  EXPECT_TRUE(other->WriteLock(true));
  EXPECT_FALSE(other->ReadLock());
  other->WriteUnlock(true);
  a_->WriteUnlock(true);
}

TEST_F(TableLockTest, DatabaseTransactionLockHoldsOffTransactionBytes) {
  first_->TransactionLock();
  EXPECT_TRUE(first_->TransactionLocked());
  EXPECT_EQ(a_->Flags(), lfTransactionLocked);
  EXPECT_EQ(first_->GetTableSlot("later")->Flags(), lfTransactionLocked);  // a slot made meanwhile too
  EXPECT_FALSE(a_->TransactionLock());
  EXPECT_FALSE(a_->WriteLock(true));  // the byte is the database's: not taken here
  a_->WriteUnlock(true);              // and not released here
  EXPECT_EQ(a_->Flags(), lfTransactionLocked);

  EXPECT_EQ(RaisedError([&] { b_->WriteLock(true); }).Code, VASKOR_WRITELOCK);
  EXPECT_EQ(RaisedError([&] { b_->TransactionLock(); }).Code, VASKOR_TRANSLOCK);
  EXPECT_EQ(RaisedError([&] { second_->TransactionLock(); }).Code, VASKOR_TRANSLOCK);
  EXPECT_TRUE(b_->ReadLock());  // readers are not held off
  b_->ReadUnlock();

  first_->TransactionLock();  // held already: nothing
  first_->TransactionUnlock();
  EXPECT_EQ(a_->Flags(), 0);
  EXPECT_TRUE(b_->WriteLock(true));
  b_->WriteUnlock(true);
}

TEST_F(TableLockTest, DatabaseWriteLockHoldsOffEveryTableLock) {
  TDataTableLocks* items = second_->GetTableSlot("items");
  EXPECT_TRUE(b_->ReadLock());
  const TRaisedError busy = RaisedError([&] { first_->WriteLock(); });
  EXPECT_EQ(busy.Code, VASKOR_TRANSLOCK);
  EXPECT_EQ(busy.Database, dir_.Path());
  EXPECT_FALSE(first_->WriteLocked());
  b_->ReadUnlock();

  first_->WriteLock();
  EXPECT_EQ(a_->Flags(), lfWriteLocked);
  EXPECT_FALSE(a_->WriteLock(false));
  a_->WriteUnlock(false);  // the range is the database's
  EXPECT_EQ(a_->Flags(), lfWriteLocked);
  EXPECT_EQ(RaisedError([&] { b_->ReadLock(); }).Code, VASKOR_READLOCK);
  EXPECT_EQ(RaisedError([&] { items->WriteLock(false); }).Code, VASKOR_WRITELOCK);
  EXPECT_EQ(RaisedError([&] { second_->WriteLock(); }).Code, VASKOR_TRANSLOCK);
  EXPECT_TRUE(items->TransactionLock());  // the transaction bytes lie outside the write ranges
  items->TransactionUnlock();

  first_->WriteUnlock();
  EXPECT_EQ(a_->Flags(), 0);
  EXPECT_TRUE(b_->ReadLock());
}

TEST_F(TableLockTest, UnlocksOfRangesNoLongerHeldRaiseAndClearTheFlag) {
  const TLockMap& map = engine_.LockMap();
  auto intruder = Intruder();
  const TLockRange read = map.SlotReadRange(a_->SlotNumber());
  const TLockRange write = map.SlotWriteRange(a_->SlotNumber());
  const int64_t transaction = map.TransactionByte(a_->SlotNumber());

  ASSERT_TRUE(a_->ReadLock());
  ASSERT_TRUE(intruder->LockRange(false, read.Offset + a_->ReadLockOffset() - 1, 1));
  EXPECT_EQ(RaisedError([&] { a_->ReadUnlock(); }).Code, VASKOR_READUNLOCK);
  EXPECT_EQ(a_->Flags(), 0);

  ASSERT_TRUE(a_->WriteLock(true));
  ASSERT_TRUE(intruder->LockRange(false, write.Offset, write.Length));
  EXPECT_EQ(RaisedError([&] { a_->WriteUnlock(true); }).Code, VASKOR_WRITEUNLOCK);
  EXPECT_EQ(a_->Flags(), 0);
  EXPECT_TRUE(b_->TransactionLock());  // the transaction byte was released all the same
  b_->TransactionUnlock();

  ASSERT_TRUE(a_->TransactionLock());
  ASSERT_TRUE(intruder->LockRange(false, transaction, 1));
  EXPECT_EQ(RaisedError([&] { a_->TransactionUnlock(); }).Code, VASKOR_TRANSUNLOCK);
  EXPECT_EQ(a_->Flags(), 0);

  first_->TransactionLock();
  const TLockRange all = map.DatabaseTransactionRange();
  ASSERT_TRUE(intruder->LockRange(false, all.Offset, all.Length));
  EXPECT_EQ(RaisedError([&] { first_->TransactionUnlock(); }).Code, VASKOR_TRANSUNLOCK);
  EXPECT_FALSE(first_->TransactionLocked());

  first_->WriteLock();
  const TLockRange writes = map.DatabaseWriteRange();
  ASSERT_TRUE(intruder->LockRange(false, writes.Offset, writes.Length));
  EXPECT_EQ(RaisedError([&] { first_->WriteUnlock(); }).Code, VASKOR_TRANSUNLOCK);
  EXPECT_FALSE(first_->WriteLocked());
}

TEST_F(TableLockTest, HeldLockFileLocksFailSlotRequestsAndOpens) {
  const TLockRange range = engine_.LockMap().LockFileRange();
  auto intruder = Intruder();
  ASSERT_TRUE(intruder->LockRange(true, range.Offset, range.Length));
  const TRaisedError write = RaisedError([&] { first_->GetTableSlot("new"); });
  EXPECT_EQ(write.Code, VASKOR_LOCKWRITELOCK);
  EXPECT_EQ(write.Database, dir_.Path());
  auto third = Make(dir_.Path());
  EXPECT_EQ(RaisedError([&] { third->Open(); }).Code, VASKOR_LOCKREADLOCK);
  ASSERT_TRUE(intruder->LockRange(false, range.Offset, range.Length));
  EXPECT_EQ(first_->GetTableSlot("new")->SlotNumber(), 2);
}

TEST_F(TableLockTest, FreeingALockObjectReleasesWhatItHeld) {
  TDataTableLocks* items = first_->GetTableSlot("items");
  ASSERT_TRUE(a_->ReadLock());
  EXPECT_FALSE(items->WriteLock(false));
  first_->TransactionLock();
  first_.reset();
  EXPECT_TRUE(b_->WriteLock(true));
  EXPECT_TRUE(second_->GetTableSlot("items")->WriteLock(true));
}

TEST(LockFileLargeFiles, LocksLieBelowTheLargeFileTop) {
  test::TempDir dir;
  TDataEngine engine;
  engine.SetLargeFileSupport(true);
  engine.SetTableWriteLockRetryCount(1);
  engine.SetTableWriteLockWaitTime(1);
  engine.Start("vaskor.lck", TServerSettings{});
  {
    TDataDirectoryLocks first(engine, dir.Path(), false, "vaskor.lck");
    TDataDirectoryLocks second(engine, dir.Path(), false, "vaskor.lck");
    first.Open();
    second.Open();
    TDataTableLocks* a = first.GetTableSlot("t");
    TDataTableLocks* b = second.GetTableSlot("t");
    EXPECT_TRUE(a->WriteLock(true));
    EXPECT_EQ(RaisedError([&] { b->WriteLock(true); }).Code, VASKOR_WRITELOCK);
    a->WriteUnlock(true);
    first.TransactionLock();
    first.WriteLock();
    first.WriteUnlock();
    first.TransactionUnlock();
  }
  engine.Stop();
}

// A holder that keeps its lock: the waiter gives up after its retries, each a full wait, also while
// other ranges of the file are taken and released all along.
// A lock held by the process and given back while a waiter of the process waits goes to that waiter.
TEST_F(TableLockTest, AWaiterOfTheProcessGetsTheLockItsHolderGivesBack) {
  engine_.SetTableWriteLockRetryCount(100);
  engine_.SetTableWriteLockWaitTime(3);
  ASSERT_TRUE(a_->WriteLock(true));
  std::atomic<bool> taken{false};
  std::thread waiter([&] { taken = b_->WriteLock(true); });
  a_->WriteUnlock(true);
  waiter.join();
  EXPECT_TRUE(taken.load());
  b_->WriteUnlock(true);
}

// A writer that finds the lock held by another of the process does what it was given to do while it
// waits, after each failed try, and then takes the lock as ever; one that gets the lock at once does not.
TEST_F(TableLockTest, AWaiterWorksWhileAnotherWriterOfTheProcessHoldsTheLock) {
  engine_.SetTableWriteLockRetryCount(100);
  engine_.SetTableWriteLockWaitTime(3);
  int32_t idle = 0;
  ASSERT_TRUE(a_->WriteLock(true, [&] { ++idle; }));
  EXPECT_EQ(idle, 0) << "nothing to wait for";

  std::mutex mutex;
  std::condition_variable changed;
  int32_t waited = 0;
  bool ended = false;  // a waiter that never worked gives up after its retries
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    try {
      taken = b_->WriteLock(true, [&] {
        const std::lock_guard lock(mutex);
        ++waited;
        changed.notify_all();
      });
    } catch (...) {
    }
    const std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waited > 0 || ended; });
  }
  a_->WriteUnlock(true);
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_GE(waited, 1);
  EXPECT_EQ(b_->Flags(), lfWriteLocked | lfTransactionLocked);
  b_->WriteUnlock(true);
}

// Other lock objects of the process taking and giving back other ranges meanwhile (a waiter tries
// again at each of their releases) use up no retry early: every counted one still sleeps its wait.
TEST_F(TableLockTest, AWaiterGivesUpAfterItsRetriesAndTheirWholeWait) {
  enum TChurn { kQuiet, kReadBytes, kTransactionBytes };
  struct TCase {
    uint32_t Retries;
    uint32_t WaitMs;
    TChurn OtherReleases;
  };
  const TCase cases[] = {
      {0, 1000, kQuiet}, {3, 2, kQuiet}, {3, 2, kReadBytes}, {1, 20, kReadBytes}, {4, 3, kTransactionBytes}};
  ASSERT_TRUE(a_->WriteLock(true));
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Retries << " retries of " << c.WaitMs << " ms, releases "
                                    << static_cast<int>(c.OtherReleases));
    engine_.SetTableWriteLockRetryCount(c.Retries);
    engine_.SetTableWriteLockWaitTime(c.WaitMs);
    std::atomic<bool> stop{false};
    std::thread churn;
    if (c.OtherReleases != kQuiet) {
      churn = std::thread([&] {
        auto third = OpenLocks();
        TDataTableLocks* other = third->GetTableSlot("other");
        while (!stop) {
          if (c.OtherReleases == kReadBytes) {
            other->ReadLock();
            other->ReadUnlock();
          } else {
            other->TransactionLock();
            other->TransactionUnlock();
          }
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const uint16_t code = RaisedError([&] { b_->WriteLock(true); }).Code;
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    if (churn.joinable()) churn.join();
    EXPECT_EQ(code, VASKOR_WRITELOCK);
    EXPECT_GE(took, std::chrono::milliseconds(c.Retries * c.WaitMs));
    if (c.Retries == 0) {
      EXPECT_LT(took, std::chrono::milliseconds(c.WaitMs));  // one try, no wait
    }
    EXPECT_EQ(b_->Flags() & (lfWriteLocked | lfTransactionLocked), 0);
  }
  a_->WriteUnlock(true);
  EXPECT_TRUE(b_->WriteLock(true));
  b_->WriteUnlock(true);
}

}  // namespace
}  // namespace vaskor
