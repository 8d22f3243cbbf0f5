// Tests of the database lock file between real processes: shared reads and exclusive writes of a
// table, the database transaction lock against another process's writer, and processes racing to
// create the lock file. Children are forked before the parent opens any file (a child would share the
// parent's open file descriptions and their locks) and run an engine of their own; they step with the
// parent through pipes, and every wait is bounded so that a fault fails the test instead of hanging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/lockfile.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::TChildProcess;

// Few, short retries, so that a conflicting lock fails at once.
void UseShortRetries(TDataEngine& engine) {
  engine.SetTableReadLockRetryCount(2);
  engine.SetTableReadLockWaitTime(1);
  engine.SetTableWriteLockRetryCount(2);
  engine.SetTableWriteLockWaitTime(1);
  engine.SetTableTransLockRetryCount(2);
  engine.SetTableTransLockWaitTime(1);
}

using test::RaisedCode;

// A child's own engine and lock object on the directory, opened at once unless asked otherwise.
struct TChildDatabase {
  explicit TChildDatabase(const std::string& directory, bool open = true) {
    UseShortRetries(Engine);
    Engine.Start("vaskor.lck", TServerSettings{});
    Locks = std::make_unique<TDataDirectoryLocks>(Engine, directory, false, "vaskor.lck");
    if (open) Locks->Open();
  }
  ~TChildDatabase() {
    Locks.reset();
    Engine.Stop();
  }
  TDataEngine Engine;
  std::unique_ptr<TDataDirectoryLocks> Locks;
};

class LockFileProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseShortRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    ASSERT_TRUE(test::WriteWholeFile(dir_ / "orders.dat", "x"));
  }
  void TearDown() override { engine_.Stop(); }

  std::unique_ptr<TDataDirectoryLocks> OpenLocks() {
    auto locks = std::make_unique<TDataDirectoryLocks>(engine_, dir_.Path(), false, "vaskor.lck");
    locks->Open();
    return locks;
  }

  test::TempDir dir_;
  TDataEngine engine_;
};

TEST_F(LockFileProcessTest, ReadersInTwoProcessesCoexistAndHoldOffWriters) {
  TChildProcess child([&](TChildProcess& self) {
    TChildDatabase database(dir_.Path());
    TDataTableLocks* slot = database.Locks->GetTableSlot("ORDERS");
    if (slot->SlotNumber() != 1) return 10;
    if (!self.Await('r') || !slot->ReadLock()) return 11;
    if (!self.Tell('r')) return 12;
    if (!self.Await('u')) return 13;
    slot->ReadUnlock();
    if (!self.Tell('u')) return 14;
    if (!self.Await('w')) return 15;
    // The parent holds the write lock now.
    if (RaisedCode([&] { slot->ReadLock(); }) != VASKOR_READLOCK) return 16;
    if (RaisedCode([&] { slot->WriteLock(true); }) != VASKOR_WRITELOCK) return 17;
    if (slot->Flags() != 0) return 18;
    if (!self.Tell('f')) return 19;
    if (!self.Await('x') || !slot->WriteLock(true)) return 20;
    slot->WriteUnlock(true);
    return 0;
  });
  ASSERT_TRUE(child.Started());
  auto locks = OpenLocks();
  TDataTableLocks* slot = locks->GetTableSlot("orders");
  ASSERT_TRUE(slot->ReadLock());
  ASSERT_TRUE(child.Tell('r'));
  ASSERT_TRUE(child.Await('r'));  // both read now
  slot->ReadUnlock();
  EXPECT_EQ(RaisedCode([&] { slot->WriteLock(true); }), VASKOR_WRITELOCK);  // the child still reads
  EXPECT_EQ(slot->Flags(), 0);
  ASSERT_TRUE(child.Tell('u'));
  ASSERT_TRUE(child.Await('u'));
  EXPECT_TRUE(slot->WriteLock(true));
  ASSERT_TRUE(child.Tell('w'));
  ASSERT_TRUE(child.Await('f'));
  slot->WriteUnlock(true);
  ASSERT_TRUE(child.Tell('x'));
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(LockFileProcessTest, DatabaseTransactionLockHoldsOffAnotherProcessesWriter) {
  TChildProcess child([&](TChildProcess& self) {
    TChildDatabase database(dir_.Path());
    database.Locks->TransactionLock();
    if (!self.Tell('t')) return 10;
    if (!self.Await('u')) return 11;
    database.Locks->TransactionUnlock();
    if (!self.Tell('u')) return 12;
    return self.Await('q') ? 0 : 13;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('t'));
  auto locks = OpenLocks();
  TDataTableLocks* slot = locks->GetTableSlot("orders");
  EXPECT_EQ(RaisedCode([&] { slot->WriteLock(true); }), VASKOR_WRITELOCK);
  EXPECT_EQ(RaisedCode([&] { slot->TransactionLock(); }), VASKOR_TRANSLOCK);
  EXPECT_EQ(RaisedCode([&] { locks->TransactionLock(); }), VASKOR_TRANSLOCK);
  EXPECT_TRUE(slot->ReadLock());  // readers are not held off by a transaction
  slot->ReadUnlock();
  ASSERT_TRUE(child.Tell('u'));
  ASSERT_TRUE(child.Await('u'));
  EXPECT_TRUE(slot->WriteLock(true));
  slot->WriteUnlock(true);
  ASSERT_TRUE(child.Tell('q'));
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(LockFileProcessTest, SlotRequestWaitsForAnotherProcessesLockFileLock) {
  TChildProcess child([&](TChildProcess& self) {
    TChildDatabase database(dir_.Path());
    TEngineFile file(database.Engine);
    file.SetFileName(database.Locks->FileName());
    file.Open();
    const TLockRange range = database.Engine.LockMap().LockFileRange();
    if (!file.LockRange(true, range.Offset, range.Length)) return 10;
    if (!self.Tell('l')) return 11;
    SleepMs(200);
    return file.LockRange(false, range.Offset, range.Length) ? 0 : 12;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('l'));
  auto locks = OpenLocks();  // waits for the read lock of the lock file
  EXPECT_EQ(locks->GetTableSlot("items")->SlotNumber(), 2);
  EXPECT_EQ(child.Finish(), 0);
}

// The names of a lock file's entries, or an empty list when it is not well formed.
std::vector<std::string> EntriesOf(const std::string& bytes, int32_t& counter) {
  counter = 0;
  if (bytes.size() < 8) return {};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  counter = GetInt32LE(data);
  if (static_cast<size_t>(GetInt32LE(data + 4)) + 4 != bytes.size()) return {};
  std::vector<std::string> names;
  for (size_t position = 8; position < bytes.size();) {
    const size_t length = data[position++];
    if (length > bytes.size() - position) return {};
    names.push_back(bytes.substr(position, length));
    position += length;
  }
  return names;
}

TEST_F(LockFileProcessTest, ProcessesCreatingTheFileAtOnceLeaveOneConsistentFile) {
  constexpr int kRounds = 20;
  constexpr int kChildren = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    ASSERT_TRUE(test::WriteWholeFile(dir / "a.dat", "x"));
    ASSERT_TRUE(test::WriteWholeFile(dir / "b.dat", "x"));
    std::vector<std::unique_ptr<TChildProcess>> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(std::make_unique<TChildProcess>([&, i](TChildProcess& self) {
        TChildDatabase database(dir.Path(), false);
        if (!self.Await('g')) return 10;
        database.Locks->Open();
        if (database.Locks->Disabled()) return 11;
        // Every process sees the directory's tables first, in the same slots.
        if (database.Locks->SlotCount() < 2) return 12;
        if (database.Locks->Slot(1)->TableName() != "a" || database.Locks->Slot(2)->TableName() != "b")
          return 13;
        const int32_t slot = database.Locks->GetTableSlot("x" + std::to_string(i))->SlotNumber();
        return self.Tell(static_cast<char>('0' + slot)) ? 0 : 14;
      }));
      ASSERT_TRUE(children.back()->Started());
    }
    for (auto& child : children) ASSERT_TRUE(child->Tell('g'));
    std::vector<int32_t> slots;
    for (auto& child : children) {
      slots.push_back(child->Receive() - '0');
      EXPECT_EQ(child->Finish(), 0);
    }

    int32_t counter = 0;
    const std::vector<std::string> names = EntriesOf(test::ReadWholeFile(dir / "vaskor.lck"), counter);
    ASSERT_EQ(names.size(), 2u + kChildren);
    EXPECT_EQ(names[0], "a");
    EXPECT_EQ(names[1], "b");
    EXPECT_EQ(counter, 1 + kChildren);  // one first write and one rewrite per new table
    for (int i = 0; i < kChildren; ++i) {
      ASSERT_GE(slots[i], 3);
      ASSERT_LE(slots[i], 2 + kChildren);
      EXPECT_EQ(names[static_cast<size_t>(slots[i]) - 1], "x" + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace vaskor
