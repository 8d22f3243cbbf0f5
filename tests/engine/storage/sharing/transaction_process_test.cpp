// Tests of transactions and record locks between the databases of two sessions, in one process and
// across real processes, and of unique table names between processes. Children are forked before the
// parent opens any file (a child would share the parent's open file descriptions and their locks) and
// run an engine of their own; they step with the parent through pipes, and every wait is bounded so
// that a fault fails the test instead of hanging. Lock retries are few and short, so refusals come fast.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/session.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::RaisedCode;
using test::TChildProcess;

// A record appended as a cursor's post does it; held back until the commit inside a transaction.
void AppendBlank(TDataTable& table) {
  const int32_t number = table.GetPhysicalRecordCount() + 1;
  TRecord* record = nullptr;
  if (!table.GetRecord(nullptr, number, false, kDirectionNone, record)) return;
  record->SetStatus(0);
  record->SetNextFree(number);
  record->SetRecordID(table.NextRecordID());
  record->SetDirty(true);
  table.ReleaseRecord(record);
  table.IncRecordCount();
  table.WriteChanges(false, true, false, false, false);
}

// One process's engine with one session and its database on the folder.
struct TProcessDatabase {
  explicit TProcessDatabase(const std::string& directory) {
    test::UseShortLockRetries(Engine);
    Engine.Start("vaskor.lck", TServerSettings{});
    Session = NewSession();
    Db = OpenDatabase(*Session, directory);
  }
  ~TProcessDatabase() { Engine.Stop(); }
  TDataSession* NewSession() {
    TDataSession* session = Engine.CreateSession();
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    return session;
  }
  static TDataDirectory* OpenDatabase(TDataSession& session, const std::string& directory) {
    return static_cast<TDataDirectory*>(session.OpenDatabase("Shop", directory, false, false, false));
  }

  TDataEngine Engine;
  TDataSession* Session = nullptr;
  TDataDirectory* Db = nullptr;
};

class TransactionProcessTest : public ::testing::Test {
 protected:
  // The table is made by an engine that is gone again before any child is forked.
  void SetUp() override {
    TProcessDatabase maker(dir_.Path());
    const std::vector<TFieldDescriptor> fields = test::NameAmountFields();
    maker.Db->CloseTable(maker.Db->CreateTable("orders", "", {}, fields, 0, test::PrimaryAndTextIndexes()),
                         false);
  }

  test::TempDir dir_;
};

// ---- Within one process: two sessions, two database objects on one folder

TEST_F(TransactionProcessTest, LocksOfOneSessionHoldOffAnotherInTheSameProcess) {
  TProcessDatabase first(dir_.Path());
  TDataDirectory* second = TProcessDatabase::OpenDatabase(*first.NewSession(), dir_.Path());
  TDataTable* mine = first.Db->OpenTable("orders", "", true);
  TDataTable* theirs = second->OpenTable("orders", "", true);
  ASSERT_NE(mine, theirs);

  mine->LockRecord(1);
  mine->ReadUnlock();
  EXPECT_EQ(RaisedCode([&] { theirs->LockRecord(1); }), VASKOR_RECLOCKFAILED);
  EXPECT_FALSE(theirs->IsRecordLocked(1));
  theirs->LockRecord(2);  // another record is free
  theirs->ReadUnlock();
  mine->UnlockRecord(1);
  theirs->LockRecord(1);
  theirs->ReadUnlock();
  theirs->UnlockRecord(1);
  theirs->UnlockRecord(2);

  const std::vector<std::string> list = {"orders"};
  first.Db->StartTransaction(false, list);
  AppendBlank(*mine);
  EXPECT_EQ(RaisedCode([&] { theirs->WriteLock(); }), VASKOR_WRITELOCK);
  first.Db->Commit(false, true, false);
  EXPECT_TRUE(theirs->WriteLock()) << "the headers are re-read: the other session wrote";
  EXPECT_EQ(theirs->GetRecordCount(), 1u);
  theirs->WriteUnlock();
  first.Db->CloseTable(mine, false);
  second->CloseTable(theirs, false);
}

// ---- Across processes

TEST_F(TransactionProcessTest, TransactionHoldsOffAnotherProcessesWriterUntilItsCommit) {
  for (const bool restricted : {true, false}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    TChildProcess child([&](TChildProcess& self) {
      TProcessDatabase process(dir_.Path());
      TDataTable* table = process.Db->OpenTable("orders", "", true);
      const uint32_t before = table->GetRecordCount();
      if (!self.Tell('o') || !self.Await('t')) return 10;
      if (RaisedCode([&] { table->WriteLock(); }) != VASKOR_WRITELOCK) return 11;
      if (table->LockSlot()->Flags() != 0) return 12;  // nothing half taken
      if (!self.Tell('f') || !self.Await('c')) return 13;
      if (!table->WriteLock()) return 14;  // granted, and the headers re-read
      if (table->GetRecordCount() != before + 1) return 15;
      table->WriteUnlock();
      process.Db->CloseTable(table, false);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Await('o'));
    {
      TProcessDatabase process(dir_.Path());
      TDataTable* table = process.Db->OpenTable("orders", "", true);
      const std::vector<std::string> list = {"orders"};
      process.Db->StartTransaction(
          false, restricted ? std::span<const std::string>(list) : std::span<const std::string>());
      ASSERT_TRUE(process.Db->InTransaction());
      AppendBlank(*table);
      ASSERT_TRUE(child.Tell('t'));
      ASSERT_TRUE(child.Await('f'));
      process.Db->Commit(true, true, false);
      ASSERT_TRUE(child.Tell('c'));
      EXPECT_EQ(child.Finish(), 0);
      process.Db->CloseTable(table, false);
    }
  }
}

TEST_F(TransactionProcessTest, RecordLockOfOneProcessFailsAnothersAfterItsRetries) {
  TChildProcess child([&](TChildProcess& self) {
    TProcessDatabase process(dir_.Path());
    TDataTable* table = process.Db->OpenTable("orders", "", true);
    if (!self.Tell('o') || !self.Await('l')) return 10;
    if (RaisedCode([&] { table->LockRecord(1); }) != VASKOR_RECLOCKFAILED) return 11;
    if (table->IsRecordLocked(1) || table->LockSlot()->Flags() != 0) return 12;
    if (!self.Tell('f') || !self.Await('u')) return 13;
    table->LockRecord(1);
    table->ReadUnlock();
    table->UnlockRecord(1);
    process.Db->CloseTable(table, false);
    return 0;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('o'));
  TProcessDatabase process(dir_.Path());
  TDataTable* table = process.Db->OpenTable("orders", "", true);
  table->LockRecord(1);
  table->ReadUnlock();
  ASSERT_TRUE(child.Tell('l'));
  ASSERT_TRUE(child.Await('f'));
  table->UnlockRecord(1);
  ASSERT_TRUE(child.Tell('u'));
  EXPECT_EQ(child.Finish(), 0);
  process.Db->CloseTable(table, false);
}

TEST_F(TransactionProcessTest, UniqueTableNamesNeverMeetAcrossProcesses) {
  constexpr int kNames = 25;
  TChildProcess child([&](TChildProcess& self) {
    TProcessDatabase process(dir_.Path());
    // The parent has taken this process's first candidate already: the reservation must see it.
    const std::string first = std::to_string(getpid()) + "_" + std::to_string(gettid()).substr(0, 5) + "_";
    if (!self.Await('g')) return 10;
    for (int i = 0; i < kNames; ++i) {
      const std::string name = process.Db->GetUniqueTableName();
      if (i == 0 && name != first + "1.dat") return 11;
    }
    return self.Tell('d') ? 0 : 12;
  });
  ASSERT_TRUE(child.Started());
  const std::string taken =
      std::to_string(child.Pid()) + "_" + std::to_string(child.Pid()).substr(0, 5) + "_0.dat";
  ASSERT_TRUE(test::WriteWholeFile(dir_ / taken, ""));

  TProcessDatabase process(dir_.Path());
  ASSERT_TRUE(child.Tell('g'));
  std::set<std::string> mine;
  for (int i = 0; i < kNames; ++i) mine.insert(process.Db->GetUniqueTableName());
  EXPECT_EQ(mine.size(), static_cast<size_t>(kNames));
  ASSERT_TRUE(child.Await('d'));
  EXPECT_EQ(child.Finish(), 0);

  // Every name handed out is a file of its own: both processes' and the one taken beforehand.
  std::vector<std::string> names;
  process.Db->GetTableNames(names);
  EXPECT_EQ(names.size(), 1u + 1u + 2u * kNames);
  for (const std::string& name : mine) {
    EXPECT_TRUE(std::find(names.begin(), names.end(), name.substr(0, name.size() - 4)) != names.end())
        << name;
  }
}

}  // namespace
}  // namespace vaskor
