// The swap of a table's files under an intent record: whole old or whole new after a death at any rename
// or delete, records that are not whole or belong to a running process, and the removal of work files
// that dead processes left.
#include "engine/storage/sharing/tableswap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_death.h"

namespace vaskor::test {
namespace {

// The old table "t" has a data and an index file and an old backup of a BLOB file; the new one comes in
// as "in.*" with data, index and BLOB files.
TFolderImage OldAndIncoming() {
  return {{"t.dat", {'O', 'D'}},  {"t.idx", {'O', 'I'}},  {"t.bbk", {'S', 'B'}},
          {"in.dat", {'N', 'D'}}, {"in.idx", {'N', 'I'}}, {"in.blb", {'N', 'B'}}};
}
const TFolderImage kOld = {{"t.dat", {'O', 'D'}}, {"t.idx", {'O', 'I'}}};
const TFolderImage kNew = {{"t.dat", {'N', 'D'}},
                           {"t.idx", {'N', 'I'}},
                           {"t.blb", {'N', 'B'}},
                           {"t.dbk", {'O', 'D'}},
                           {"t.ibk", {'O', 'I'}}};

std::vector<TSwapFile> SwapOfT() {
  return {{.Incoming = "in.dat", .Target = "t.dat", .Keep = "t.dbk"},
          {.Incoming = "in.idx", .Target = "t.idx", .Keep = "t.ibk"},
          {.Incoming = "in.blb", .Target = "t.blb", .Keep = "t.bbk"}};
}

// The table's files only: `t.*` without the backups of the old table, which only a finished swap makes.
TFolderImage TableFiles(const TFolderImage& folder) {
  TFolderImage files;
  for (const auto& [name, bytes] : folder) {
    if (name == "t.dat" || name == "t.idx" || name == "t.blb") files[name] = bytes;
  }
  return files;
}

// An intent record as a process of `pid` writes it, for records this process cannot make itself.
std::vector<char> IntentRecord(uint32_t pid, const std::vector<TSwapFile>& files) {
  std::vector<uint8_t> bytes(12);
  std::memcpy(bytes.data(), "VSWP", 4);
  PutUInt32LE(bytes.data() + 4, pid);
  PutUInt32LE(bytes.data() + 8, static_cast<uint32_t>(files.size()));
  for (const TSwapFile& file : files) {
    for (const std::string* name : {&file.Incoming, &file.Target, &file.Keep, &file.Aside}) {
      bytes.push_back(static_cast<uint8_t>(name->size()));
      bytes.insert(bytes.end(), name->begin(), name->end());
    }
  }
  const TMD5Digest digest = MD5DigestBuffer(bytes.data(), bytes.size());
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  return {bytes.begin(), bytes.end()};
}

// The process id of a child that has ended and been reaped.
uint32_t DeadProcess() {
  TChildProcess child([](TChildProcess&) { return 0; });
  const uint32_t pid = static_cast<uint32_t>(child.Pid());
  EXPECT_EQ(child.Finish(), 0);
  return pid;
}

// A swap of `pid` stopped after its first rename: the old data file waits aside, "t" has no data file.
TFolderImage Halfway(uint32_t pid) {
  TFolderImage files = OldAndIncoming();
  files.erase("t.dat");
  files["aside.tmp"] = {'O', 'D'};
  std::vector<TSwapFile> swap = SwapOfT();
  swap[0].Aside = "aside.tmp";
  swap[1].Aside = "aside2.tmp";
  files["t.swp"] = IntentRecord(pid, swap);
  return files;
}

class TableSwapTest : public ::testing::Test {
 protected:
  std::string Folder() const { return dir_.Path() + "/"; }
  // For the tests that reach the swap through a database.
  void StartEngine() {
    engine_.SetEngineSignature("VASKOR_TEST");
    UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
  }
  TempDir dir_;
  TDataEngine engine_;
};

TEST_F(TableSwapTest, TheNewFilesMoveInAndTheOldOnesBecomeTheBackups) {
  PutBack(dir_.Path(), OldAndIncoming());
  SwapTableFiles(engine_, false, Folder(), "t", SwapOfT());
  // The old table had no BLOB file: an older backup of one would pair with the wrong data file.
  EXPECT_EQ(Snapshot(dir_.Path()), kNew);
}

TEST_F(TableSwapTest, ASwapKilledAtAnyRenameIsCompletedByTheNextUser) {
  KillAtEveryRename(
      dir_.Path(), OldAndIncoming(),
      [&](const TArm& arm) {
        TDataEngine engine;
        arm();
        SwapTableFiles(engine, false, Folder(), "t", SwapOfT());
      },
      [&] {
        TDataEngine engine;
        const TSwapState state = SettleTableSwap(engine, Folder(), "t");
        const TFolderImage after = Snapshot(dir_.Path());
        // Without a record the old table was never touched; with one the swap is completed.
        if (state == TSwapState::ssNone) return TableFiles(after) == kOld ? 0 : 1;
        return state == TSwapState::ssSettled && after == kNew ? 0 : 2;
      });
}

TEST_F(TableSwapTest, ARecordThatIsNotWholeIsRemovedAndTheTableLeftAlone) {
  const std::vector<char> whole = IntentRecord(DeadProcess(), SwapOfT());
  struct Case {
    const char* Name;
    std::vector<char> Record;
  };
  std::vector<char> torn(whole.begin(), whole.end() - 5);
  std::vector<char> flipped = whole;
  flipped[20] ^= 1;
  const std::vector<Case> cases = {
      {"torn", torn},
      {"a changed byte", flipped},
      {"empty", {}},
      {"a name with a path", IntentRecord(DeadProcess(), {{.Incoming = "../in.dat", .Target = "t.dat"}})},
      {"no files", IntentRecord(DeadProcess(), {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TFolderImage start = OldAndIncoming();
    start["t.swp"] = c.Record;
    PutBack(dir_.Path(), start);
    EXPECT_EQ(SettleTableSwap(engine_, Folder(), "t"), TSwapState::ssSettled);
    start.erase("t.swp");
    EXPECT_EQ(Snapshot(dir_.Path()), start);
  }
}

TEST_F(TableSwapTest, ARecordOfARunningProcessIsLeftToItAndTheTableRefused) {
  TFolderImage start = OldAndIncoming();
  start["t.swp"] = IntentRecord(static_cast<uint32_t>(getppid()), SwapOfT());
  PutBack(dir_.Path(), start);
  EXPECT_EQ(SettleTableSwap(engine_, Folder(), "t"), TSwapState::ssBusy);
  EXPECT_EQ(ErrorCodeOf([&] { SwapTableFiles(engine_, false, Folder(), "t", SwapOfT()); }), VASKOR_OSEACCES);
  EXPECT_EQ(Snapshot(dir_.Path()), start);

  StartEngine();
  TDataSession* session = engine_.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", dir_.Path(), false, false, false));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ErrorCodeOf([&] { db->OpenTable("t", "", false); }), VASKOR_OSEACCES);
  engine_.FreeSession(session);
  engine_.Stop();
}

TEST_F(TableSwapTest, ARecordOfThisProcessOutsideASwapIsCompleted) {
  // A failed swap of this process whose moving back failed too.
  PutBack(dir_.Path(), Halfway(GetProcessIdent()));
  EXPECT_EQ(SettleTableSwap(engine_, Folder(), "t"), TSwapState::ssSettled);
  EXPECT_EQ(Snapshot(dir_.Path()), kNew);
}

// The database completes a dead process's swap whenever it looks at the table.
TEST_F(TableSwapTest, TheDatabaseCompletesADeadSwapWhenItListsOrOpensTheTable) {
  struct Case {
    const char* Name;
    std::function<void(TDataDirectory&)> Look;
  };
  const std::vector<Case> cases = {
      {"table names",
       [](TDataDirectory& db) {
         std::vector<std::string> names;
         db.GetTableNames(names);
         EXPECT_EQ(names, std::vector<std::string>{"t"});
       }},
      {"exists", [](TDataDirectory& db) { EXPECT_TRUE(db.TableExists("t", false, false)); }},
      // The files are two-byte stand-ins: the open gets as far as reading the completed table's header.
      {"open",
       [](TDataDirectory& db) {
         EXPECT_EQ(ErrorCodeOf([&] { db.OpenTable("t", "", false); }), VASKOR_READERR);
       }},
      {"delete", [](TDataDirectory& db) { db.DeleteTable("t"); }},
  };
  const TFolderImage start = Halfway(DeadProcess());
  StartEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    PutBack(dir_.Path(), start);
    TDataSession* session = engine_.CreateSession();
    auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", dir_.Path(), false, false, false));
    ASSERT_NE(db, nullptr);
    c.Look(*db);
    engine_.FreeSession(session);
    // Only the new table's files and the old ones' backups are left (a delete takes the table too).
    TFolderImage expected = kNew;
    if (std::string(c.Name) == "delete") {
      for (const char* name : {"t.dat", "t.idx", "t.blb"}) expected.erase(name);
    }
    TFolderImage now = Snapshot(dir_.Path());
    std::erase_if(now, [](const auto& file) { return file.first.find(".lck") != std::string::npos; });
    EXPECT_EQ(now, expected);
  }
  engine_.Stop();
}

TEST_F(TableSwapTest, RecordFilesThatContradictItAreMalformed) {
  TFolderImage start = OldAndIncoming();
  // The old data file is both in place and aside: no order of the swap's steps leaves that.
  start["aside.tmp"] = {'O', 'D'};
  std::vector<TSwapFile> files = SwapOfT();
  files[0].Aside = "aside.tmp";
  start["t.swp"] = IntentRecord(DeadProcess(), files);
  PutBack(dir_.Path(), start);
  EXPECT_EQ(ErrorCodeOf([&] { SettleTableSwap(engine_, Folder(), "t"); }), VASKOR_UNCOMPRESS);
}

TEST_F(TableSwapTest, OnlyWorkFilesOfDeadProcessesAreRemoved) {
  const std::string dead = "~" + std::to_string(DeadProcess());
  const std::string self = "~" + std::to_string(GetProcessIdent());
  const std::string live = "~" + std::to_string(getppid());
  TFolderImage kept = {
      {self + "_1_0.dat", {'x'}},
      {live + "_1_0.dat", {'x'}},
      {"items.dat", {'x'}},
      // Tables of the user's that look like work names but for the "~", or a digit.
      {dead.substr(1) + "_1_0.dat", {'x'}},
      {"2024_12_31.dat", {'x'}},
      {dead + "_x_0.dat", {'x'}},
      {dead + "_1_0", {'x'}},
      {dead + "_1.dat", {'x'}},
      {dead + "_01_0.dat", {'x'}},
      {"~0_1_0.dat", {'x'}},
      {dead + "_1_2.idx", {'x'}},
  };
  kept["t.swp"] = IntentRecord(DeadProcess(), {{.Incoming = dead + "_1_2.idx", .Target = "t.idx"}});
  TFolderImage start = kept;
  for (const char* name : {"_1_0.dat", "_1_0.idx", "_12345_7.blb", "_3_4.tmp"}) start[dead + name] = {'x'};
  PutBack(dir_.Path(), start);
  RemoveDeadWorkFiles(Folder());
  EXPECT_EQ(Snapshot(dir_.Path()), kept);
}

TEST_F(TableSwapTest, WorkNamesAreReservedOnceAndKnownToTheCleanUp) {
  const std::string first = ReserveWorkName(engine_, false, Folder(), ".dat");
  const std::string second = ReserveWorkName(engine_, false, Folder(), ".dat");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind("~" + std::to_string(GetProcessIdent()) + "_", 0), 0u) << first;
  EXPECT_EQ(Snapshot(dir_.Path()), (TFolderImage{{first, {}}, {second, {}}}));
  // Named as a dead process would have named them, they go.
  const std::string dead = std::to_string(DeadProcess());
  const std::string pid = std::to_string(GetProcessIdent());
  for (const std::string& name : {first, second}) {
    std::filesystem::rename(dir_ / name, dir_ / ("~" + dead + name.substr(1 + pid.size())));
  }
  RemoveDeadWorkFiles(Folder());
  EXPECT_TRUE(Snapshot(dir_.Path()).empty());
}

}  // namespace
}  // namespace vaskor::test
