// Tests of the engine object: what its defaults put on disk, the lock map for both lock tops across restarts,
// the server object of a server engine and its listener order, the session list, table versions
// and the comparison routines.
#include "engine/storage/engine.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/os/os.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// What a default engine puts on disk: the lock file's name, the extensions of a table's files (and of
// the backup names a rename gives them), and the version byte and signature digest at the start of
// each file.
TEST(EngineDefaults, ReachTheFilesOfADatabase) {
  // Locals are destroyed in reverse order, so the folder object, declared first, outlives the
  // engine that works in it.
  test::TempDir dir;
  TDataEngine engine;
  // The engine's own preset lock file name is passed back in, so the check for vaskor.lck below
  // tests the default and not a name chosen by the test.
  engine.Start(engine.LockFileName(), TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", dir.Path(), false, false, false));
  ASSERT_NE(db, nullptr);
  // Checked before a table is created: opening the database is enough to put the lock file in its
  // folder.
  EXPECT_TRUE(DiskFileExists(dir / "vaskor.lck"));

  std::vector<TFieldDescriptor> fields = test::NameAmountFields();
  fields.push_back(test::Field(3, "Notes", fdBlob, 0, fsMemo));
  test::Place(fields);
  // The result of CreateTable goes straight to CloseTable, so the loop below reads the files, and
  // the rename moves them, with the table closed.
  db->CloseTable(db->CreateTable("orders", "", {}, fields, 0, test::PrimaryAndTextIndexes()), false);
  const TMD5Digest digest = MD5DigestString("UCEQMJ_WGB");
  for (const char* file : {"orders.dat", "orders.idx", "orders.blb"}) {
    const std::string bytes = test::ReadWholeFile(dir / file);
    // 25 = 9 + 16: the version byte sits at offset 8 and the 16 bytes of the MD5 digest at 9 to
    // 24. An ASSERT, because the next lines index that far.
    ASSERT_GE(bytes.size(), 25u) << file;
    EXPECT_EQ(bytes[8], 6) << file;
    EXPECT_EQ(std::memcmp(bytes.data() + 9, digest.data(), digest.size()), 0) << file;
  }

  // Source and target are the same name in the same database, yet the three files move to their
  // backup extensions, and the loops below check that nothing stays behind under the old names.
  db->RenameTable("orders", *db, "orders", true);
  for (const char* file : {"orders.dbk", "orders.ibk", "orders.bbk"})
    EXPECT_TRUE(DiskFileExists(dir / file)) << file;
  for (const char* file : {"orders.dat", "orders.idx", "orders.blb"})
    EXPECT_FALSE(DiskFileExists(dir / file)) << file;
  engine.FreeSession(session);
  engine.Stop();
}

// Settings that name no file and travel nowhere; the engine component publishes them as they are.
TEST(EngineDefaults, SettingsBeforeStart) {
  TDataEngine engine;
  EXPECT_FALSE(engine.IsActive());
  EXPECT_FALSE(engine.IsServerEngine());
  EXPECT_FALSE(engine.LargeFileSupport());
  EXPECT_FALSE(engine.CreateTempTablesInDatabase());
  EXPECT_STREQ(kEngineVersionText, "4.32 Build 1");

  // Each pair holds the engine's value and the expected one. The temporary extensions equal those
  // of an ordinary table's files, while the upgrade extensions differ from both the ordinary and
  // the backup ones.
  const std::vector<std::pair<std::string, std::string>> extensions = {
      {engine.TableDataUpgradeExtension(), ".dup"}, {engine.TableIndexUpgradeExtension(), ".iup"},
      {engine.TableBlobUpgradeExtension(), ".bup"}, {engine.TableDataTempExtension(), ".dat"},
      {engine.TableIndexTempExtension(), ".idx"},   {engine.TableBlobTempExtension(), ".blb"},
  };
  for (const auto& [actual, expected] : extensions) EXPECT_EQ(actual, expected);

  EXPECT_EQ(engine.MaxTableDataBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableDataBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 65536);
  EXPECT_EQ(engine.MaxTableIndexBufferCount(), 8192);
  EXPECT_EQ(engine.MaxTableBlobBufferSize(), 32768);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 8192);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 1);
  EXPECT_EQ(engine.TableReadLockWaitTime(), 3);
  EXPECT_EQ(engine.TableReadLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableWriteLockWaitTime(), 3);
  EXPECT_EQ(engine.TableWriteLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableTransLockWaitTime(), 3);
  EXPECT_EQ(engine.TableTransLockRetryCount(), 32768);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
}

TEST(EngineSignature, ChangingTheSignatureChangesTheDigest) {
  TDataEngine engine;
  // Held as a value, so the change of signature below cannot alter what is compared against.
  TMD5Digest before = engine.SignatureDigest();
  engine.SetEngineSignature("OTHER_SIGNATURE");
  EXPECT_EQ(engine.EngineSignature(), "OTHER_SIGNATURE");
  EXPECT_FALSE(SameDigest(engine.SignatureDigest(), before));
  EXPECT_TRUE(SameDigest(engine.SignatureDigest(), MD5DigestString("OTHER_SIGNATURE")));
  engine.SetEngineSignature("");
  EXPECT_TRUE(SameDigest(engine.SignatureDigest(), MD5DigestString("")));
}

// Every range must lie below the presence byte that the OS layer keeps for share modes.
void ExpectBelowPresenceByte(const TLockRange& range) {
  EXPECT_GT(range.Length, 0);
  EXPECT_GE(range.Offset, 0);
  // Offset + Length is the first byte after the range, so it may equal kPresenceByte without the
  // range covering that byte.
  EXPECT_LE(range.Offset + range.Length, kPresenceByte);
}

// The map is laid out downwards from the tops. In the lock file, 0xFFFFFFFF - 65535 = 4294901760
// is the base of the lock file range, and 4096 transaction bytes below it give 4294897664, where
// the slots begin. In a data file, 200'000'000 record bytes below the top give 4294967295 -
// 200000000 = 4094967295, where the semaphores begin.
TEST(LockMap, DefaultTops) {
  TLockMap map = TLockMap::Compute(false);
  EXPECT_EQ(map.MaxFileSize, 4'000'000'000);
  EXPECT_EQ(map.MaxRecordCount, 200'000'000);
  EXPECT_EQ(map.LockFileTop, 0xFFFFFFFF);
  EXPECT_EQ(map.DataLockTop, 0xFFFFFFFF);
  EXPECT_EQ(map.LockFileRangeBase, 4294901760);
  EXPECT_EQ(map.ReadLockTop, 4294897664);
  EXPECT_EQ(map.WriteLockTop, 4294897664);
  // Slot n starts n * 65535 below the slot top: 4294897664 - 65535 = 4294832129 for slot 1. The
  // read and write tops are equal, so the same arithmetic serves SlotWriteRange(2) below.
  EXPECT_EQ(map.SlotReadRange(1), (TLockRange{4294832129, 65535}));
  EXPECT_EQ(map.SemaphoreTop, 4094967295);
  EXPECT_EQ(map.SemaphoreTop, 0xF4143DFF);
  EXPECT_EQ(map.SemaphoreCount, 1024);
  EXPECT_EQ(map.AllWriteLocksSize, 268'431'360);
  EXPECT_EQ(map.RecordLockRangeSize, 200'000'000);

  EXPECT_EQ(map.LockFileRange(), (TLockRange{0xFFFF0000, 65535}));
  EXPECT_EQ(map.SlotWriteRange(2), (TLockRange{4294897664 - 2 * 65535, 65535}));
  // 268'431'360 = 4096 * 65535, so one lock on this range covers the slots 1 to 4096.
  EXPECT_EQ(map.DatabaseWriteRange(), (TLockRange{4294897664 - 268'431'360, 268'431'360}));
  // Numbers count from 1 and downwards, so byte 1 is the one just below the base and byte 4096 is
  // the first byte of DatabaseTransactionRange. Record and semaphore bytes are numbered the same
  // way from their own tops.
  EXPECT_EQ(map.TransactionByte(1), 0xFFFF0000 - 1);
  EXPECT_EQ(map.DatabaseTransactionRange(), (TLockRange{0xFFFF0000 - 4096, 4096}));
  EXPECT_EQ(map.RecordLockByte(1), 0xFFFFFFFE);
  // The whole-table lock spans the bytes of all 200'000'000 records: it starts at the byte of the
  // last record and ends just after that of record 1, at 0xFFFFFFFE.
  EXPECT_EQ(map.TableLockRange(), (TLockRange{0xF4143DFF, 200'000'000}));
  EXPECT_EQ(map.SemaphoreByte(1), 0xF4143DFE);
}

// The layout is the same as for the default tops, with a top of 2^63 - 1 and 1'000'000'000
// records. The low half shows the steps: 0xFFFFFFFF - 0x3B9ACA00 = 0xC46535FF for the semaphores.
TEST(LockMap, LargeFileTops) {
  TLockMap map = TLockMap::Compute(true);
  EXPECT_EQ(map.MaxFileSize, 128'000'000'000);
  EXPECT_EQ(map.MaxRecordCount, 1'000'000'000);
  EXPECT_EQ(map.LockFileTop, 0x7FFFFFFFFFFFFFFF);
  EXPECT_EQ(map.LockFileRangeBase, 0x7FFFFFFFFFFF0000);
  EXPECT_EQ(map.ReadLockTop, 0x7FFFFFFFFFFEF000);
  TLockRange slot1 = map.SlotReadRange(1);
  // 0xFFFEF000 - 0xFFFF = 0xFFFDF001 in the low half; adding the length leads back to ReadLockTop.
  EXPECT_EQ(slot1.Offset, 0x7FFFFFFFFFFDF001);
  EXPECT_EQ(slot1.Offset + slot1.Length, 0x7FFFFFFFFFFEF000);
  EXPECT_EQ(map.SemaphoreTop, 0x7FFFFFFFC46535FF);
  EXPECT_EQ(map.SemaphoreByte(1), 0x7FFFFFFFC46535FE);
}

// The areas of one file must not overlap: readers, writers, transactions and the lock file's own
// range of the lock file; records, the whole-table lock and semaphores of a data file.
TEST(LockMap, AreasOfOneFileDoNotOverlap) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    TLockMap map = TLockMap::Compute(large);
    for (const TLockRange& range :
         {map.LockFileRange(), map.SlotReadRange(1), map.SlotReadRange(4096), map.DatabaseWriteRange(),
          map.DatabaseTransactionRange(), map.TableLockRange()}) {
      ExpectBelowPresenceByte(range);
    }
    // Lock file: transaction bytes right below the lock file range, slots right below them.
    EXPECT_EQ(map.DatabaseTransactionRange().Offset + 4096, map.LockFileRange().Offset);
    // The highest transaction number has the lowest byte: base - 4096, which is where the range
    // starts.
    EXPECT_EQ(map.TransactionByte(4096), map.DatabaseTransactionRange().Offset);
    EXPECT_EQ(map.SlotReadRange(1).Offset + 65535, map.DatabaseTransactionRange().Offset);
    // Slot 4096 is the lowest slot, so it must start exactly where the range over all writers
    // starts; a gap would let that range miss a writer.
    EXPECT_EQ(map.SlotWriteRange(4096).Offset, map.DatabaseWriteRange().Offset);
    // Neighbouring slots touch without sharing a byte: slot 2 ends where slot 1 begins.
    EXPECT_EQ(map.SlotReadRange(2).Offset + 65535, map.SlotReadRange(1).Offset);
    // Data file: the last record byte, then the semaphores below the whole-table lock.
    EXPECT_EQ(map.RecordLockByte(map.MaxRecordCount), map.TableLockRange().Offset);
    EXPECT_LT(map.SemaphoreByte(1), map.TableLockRange().Offset);
    // The last semaphore is the lowest byte in use in a data file. With the default tops it lies
    // at 4094967295 - 1024, still well above zero.
    EXPECT_GT(map.SemaphoreByte(map.SemaphoreCount), 0);
  }
}

TEST(EngineStart, RestartRecomputesTheLockMapFromTheSettings) {
  TDataEngine engine;
  TServerSettings settings;
  engine.Start("first.lck", settings);
  EXPECT_TRUE(engine.IsActive());
  EXPECT_EQ(engine.LockFileName(), "first.lck");
  EXPECT_EQ(engine.LockMap().LockFileRangeBase, 4294901760);
  EXPECT_EQ(engine.MaxFileSize(), 4'000'000'000);
  EXPECT_EQ(engine.MaxRecordCount(), 200'000'000);
  EXPECT_FALSE(engine.IsWindows95());

  engine.Stop();
  EXPECT_FALSE(engine.IsActive());
  // Set while the engine is stopped, so that the next Start computes the map from it: the base
  // goes from 0xFFFF0000 to 0x7FFFFFFFFFFF0000 and the size and record limits grow with it.
  engine.SetLargeFileSupport(true);
  engine.Start("second.lck", settings);
  EXPECT_TRUE(engine.IsActive());
  EXPECT_EQ(engine.LockFileName(), "second.lck");
  EXPECT_EQ(engine.LockMap().LockFileRangeBase, 0x7FFFFFFFFFFF0000);
  EXPECT_EQ(engine.MaxFileSize(), 128'000'000'000);
  EXPECT_EQ(engine.MaxRecordCount(), 1'000'000'000);

  engine.Stop();
  // Switching back must bring the small map again, with no value left over from the large one.
  engine.SetLargeFileSupport(false);
  engine.Start("vaskor.lck", settings);
  EXPECT_EQ(engine.LockMap().SemaphoreTop, 4094967295);
}

TEST(EngineStart, StartingAnActiveEngineChangesNothing) {
  TDataEngine engine;
  engine.Start("a.lck", TServerSettings{});
  engine.SetLargeFileSupport(true);
  // The engine is already active, so neither the new name nor the flag set just before takes
  // effect: file name and lock map stay those of the first Start.
  engine.Start("b.lck", TServerSettings{});
  EXPECT_EQ(engine.LockFileName(), "a.lck");
  EXPECT_EQ(engine.LockMap().LockFileTop, 0xFFFFFFFF);
  engine.Stop();
  engine.Stop();  // stopping an inactive engine is harmless
  EXPECT_FALSE(engine.IsActive());
}

TEST(EngineStart, RandomNumbersStayInRange) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  std::set<uint32_t> seen;
  for (int i = 0; i < 1000; ++i) {
    uint32_t value = engine.Random(65535);
    // The bound is exclusive: 65534 is the largest value allowed here.
    ASSERT_LT(value, 65535u);
    seen.insert(value);
  }
  // The sequence is not fixed, so this asks for no more than two different values in 1000 draws,
  // which rules out a constant result.
  EXPECT_GT(seen.size(), 1u);
  // A bound of 0 leaves no number in range, and the answer is 0 rather than an error; a bound of 1
  // leaves 0 alone.
  EXPECT_EQ(engine.Random(0), 0u);
  EXPECT_EQ(engine.Random(1), 0u);
}

// A stand-in for the server subsystem that records what the engine asks of it.
struct ServerLog {
  // The log lives outside FakeServer, so that calls and counts can still be read once the engine
  // has destroyed the server. Order matters in this list.
  std::vector<std::string> Calls;
  TServerSettings Settings;
  int Created = 0;
  int Freed = 0;
  bool FailCreation = false;
};

// Reports to a log that it does not own and that must outlive it. The destructor counts too, which
// is how the tests see that the engine really deleted its server.
class FakeServer : public TBaseDataServer {
 public:
  explicit FakeServer(ServerLog& log) : log_(log) {}
  ~FakeServer() override { ++log_.Freed; }
  void StartAdminServer() override { log_.Calls.push_back("admin"); }
  void StartServer() override { log_.Calls.push_back("main"); }

 private:
  ServerLog& log_;
};

class ServerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory is set for the process, not for one engine, and captures this fixture. TearDown
    // must therefore clear it, or a later test's server engine would call into a destroyed object.
    SetDataServerFactory([this](const TServerSettings& settings) -> std::unique_ptr<TBaseDataServer> {
      // Thrown before the count goes up, so Created counts successful creations.
      if (log_.FailCreation) throw std::runtime_error("configuration file is damaged");
      ++log_.Created;
      log_.Settings = settings;
      return std::make_unique<FakeServer>(log_);
    });
  }
  void TearDown() override { SetDataServerFactory(nullptr); }

  ServerLog log_;
};

TEST_F(ServerEngineTest, ServerEngineCreatesTheServerWithTheSettingsAndStartsAdminThenMain) {
  TServerSettings settings;
  settings.ServerName = "NightServer";
  settings.ServerMainAddress = "10.1.2.3";
  settings.ServerMainPort = 15005;
  settings.ServerAdminPort = 15006;
  settings.ServerEncryptedOnly = true;
  settings.ServerConfigFileName = "/srv/night";
  {
    TDataEngine engine;
    engine.SetServerEngine(true);
    engine.Start("vaskor.lck", settings);
    ASSERT_EQ(log_.Created, 1);
    ASSERT_NE(engine.Server(), nullptr);
    EXPECT_EQ(log_.Settings.ServerName, "NightServer");
    // Not assigned above: the default of TServerSettings must reach the factory along with the
    // values that were set.
    EXPECT_EQ(log_.Settings.ServerDescription, "VASKOR Database Server");
    EXPECT_EQ(log_.Settings.ServerMainAddress, "10.1.2.3");
    EXPECT_EQ(log_.Settings.ServerMainPort, 15005);
    EXPECT_EQ(log_.Settings.ServerAdminPort, 15006);
    EXPECT_TRUE(log_.Settings.ServerEncryptedOnly);
    EXPECT_EQ(log_.Settings.ServerConfigFileName, "/srv/night");
    EXPECT_EQ(log_.Settings.ServerConfigPassword, "quintarbole");

    // The caller starts the listeners one by one. The exact comparison below also shows that Start
    // had not started either of them itself.
    engine.StartAdminListener();
    engine.StartMainListener();
    EXPECT_EQ(log_.Calls, (std::vector<std::string>{"admin", "main"}));

    engine.Stop();
    EXPECT_EQ(log_.Freed, 1);
    EXPECT_EQ(engine.Server(), nullptr);
    engine.StartMainListener();  // no server object: nothing happens
    EXPECT_EQ(log_.Calls.size(), 2u);

    // A restart builds a new server object. It is left running on purpose, so that leaving the
    // scope tests the destructor: Freed goes from 1 to 2.
    engine.Start("vaskor.lck", settings);
    EXPECT_EQ(log_.Created, 2);
  }
  EXPECT_EQ(log_.Freed, 2);  // the engine's destruction stops it
}

// A factory is installed, but without SetServerEngine(true) the engine does not call it, and both
// listener calls do nothing.
TEST_F(ServerEngineTest, ClientEngineHasNoServer) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  EXPECT_EQ(log_.Created, 0);
  EXPECT_EQ(engine.Server(), nullptr);
  engine.StartAdminListener();
  engine.StartMainListener();
  EXPECT_TRUE(log_.Calls.empty());
}

TEST_F(ServerEngineTest, FailedServerCreationLeavesTheEngineInactive) {
  TDataEngine engine;
  engine.SetServerEngine(true);
  log_.FailCreation = true;
  // The factory's exception leaves Start unchanged in type, and the engine must not stay half
  // started: the same object is started successfully further down.
  EXPECT_THROW(engine.Start("vaskor.lck", TServerSettings{}), std::runtime_error);
  EXPECT_FALSE(engine.IsActive());
  EXPECT_EQ(engine.Server(), nullptr);

  log_.FailCreation = false;
  engine.Start("vaskor.lck", TServerSettings{});
  EXPECT_TRUE(engine.IsActive());
  EXPECT_EQ(log_.Created, 1);
}

TEST(ServerEngineWithoutServerSubsystem, StartsWithoutAServerObject) {
  // Clears the process-wide factory, so that Start has nothing to build a server with. The engine
  // still becomes active, and the listener calls must cope with a null Server().
  SetDataServerFactory(nullptr);
  TDataEngine engine;
  engine.SetServerEngine(true);
  engine.Start("vaskor.lck", TServerSettings{});
  EXPECT_TRUE(engine.IsActive());
  EXPECT_EQ(engine.Server(), nullptr);
  engine.StartAdminListener();
  engine.StartMainListener();
}

// Sessions need no started engine: none of the calls here follows a Start.
TEST(EngineSessions, CreateAndFree) {
  TDataEngine engine;
  TDataSession* a = engine.CreateSession();
  TDataSession* b = engine.CreateSession();
  TDataSession* c = engine.CreateSession();
  EXPECT_EQ(engine.SessionCount(), 3u);
  EXPECT_EQ(&b->DataEngine(), &engine);
  EXPECT_TRUE(TSafeObject::IsValid(b));
  b->SetSessionName("Default_1");
  EXPECT_EQ(b->SessionName(), "Default_1");

  engine.FreeSession(b);
  EXPECT_EQ(engine.SessionCount(), 2u);
  engine.FreeSession(b);  // no longer in the list
  engine.FreeSession(nullptr);
  TDataEngine other;
  engine.FreeSession(other.CreateSession());  // another engine's session is not ours to free
  EXPECT_EQ(engine.SessionCount(), 2u);
  // The refused session still belongs to the engine that created it, so that engine's count stays
  // at 1.
  EXPECT_EQ(other.SessionCount(), 1u);

  engine.FreeSession(a);
  EXPECT_EQ(engine.SessionCount(), 1u);
  // The last session must survive the removal of the two created before it.
  EXPECT_TRUE(TSafeObject::IsValid(c));
  engine.FreeSessions();
  EXPECT_EQ(engine.SessionCount(), 0u);
  // Freeing an already empty list is allowed.
  engine.FreeSessions();
}

TEST(EngineSessions, StopFreesEverySession) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  engine.CreateSession();
  engine.CreateSession();
  // Neither session is freed by hand, so the count of 0 comes from Stop alone.
  engine.Stop();
  EXPECT_EQ(engine.SessionCount(), 0u);
}

// Four threads make 200 create and free pairs each on one engine. Each thread frees just the
// session it created, so any count other than 0 after the joins means the shared list lost or kept
// an entry.
TEST(EngineSessions, ConcurrentCreateAndFree) {
  TDataEngine engine;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&engine] {
      for (int i = 0; i < 200; ++i) engine.FreeSession(engine.CreateSession());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(engine.SessionCount(), 0u);
}

TEST(TableVersions, NamesOfKnownVersions) {
  // Version 6 is the highest known one and the byte that a new table's files carry. 7 is the first
  // unknown version and 255 the largest a byte can hold; unknown versions give an empty name, not
  // an error.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "1.00"}, {1, "1.02"}, {2, "1.04"}, {3, "1.08"}, {4, "2.00"},
      {5, "3.00"}, {6, "4.00"}, {7, ""},     {200, ""},   {255, ""},
  };
  for (const auto& [version, name] : cases) {
    // Converted for the message, since a uint8_t would be streamed as a character.
    EXPECT_EQ(TDataEngine::GetVersionName(version), name) << int(version);
    EXPECT_EQ(TDataEngine::IsKnownTableVersion(version), version <= 6) << int(version);
  }
}

// The extreme pairs rule out comparing by subtraction: in 32 bits INT32_MIN - INT32_MAX wraps to 1
// and INT32_MAX - (-1) to INT32_MIN, both with the wrong sign. The result must be exactly -1, 0 or
// 1.
TEST(Comparisons, IdsAndOffsetsCompareSignedWithoutOverflow) {
  struct Case {
    int32_t A, B;
    int Expected;
  };
  const Case cases[] = {
      {1, 2, -1},
      {2, 1, 1},
      {5, 5, 0},
      {-1, 1, -1},
      {INT32_MIN, INT32_MAX, -1},
      {INT32_MAX, INT32_MIN, 1},
      {INT32_MIN, 1, -1},
      {INT32_MAX, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareIds(c.A, c.B), c.Expected) << c.A << " " << c.B;
    EXPECT_EQ(CompareOffsets(c.A, c.B), c.Expected) << c.A << " " << c.B;
  }
}

// Blanks and tabs go from both ends before the comparison, so an empty name equals one of spaces.
// A name that is a prefix of the other sorts first.
TEST(Comparisons, TableNamesAreTrimmedAndCaseInsensitive) {
  struct Case {
    const char* Table;
    const char* Name;
    int Expected;
  };
  const Case cases[] = {
      {"Customers", "customers", 0}, {"  Customers ", "CUSTOMERS", 0},
      {"\tOrders", "orders  ", 0},   {"Alpha", "beta", -1},
      {"beta", "ALPHA", 1},          {"", "   ", 0},
      {"Cust", "Customers", -1},     {"Customers", " Cust", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareTableNames(c.Table, c.Name), c.Expected) << c.Table << " / " << c.Name;
  }
}

TEST(GlobalEngine, OneEngineForTheWholeProcess) {
  TDataEngine* first = &Engine();
  EXPECT_EQ(first, &GetEngineInstance().DataEngine());
  std::vector<TDataEngine*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The vector already has its 8 elements, so it does not reallocate, and each thread writes its
  // own one; t is captured by value because the loop goes on changing it. The joins come before
  // the results are read.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&seen, t] { seen[t] = &Engine(); });
  for (std::thread& thread : threads) thread.join();
  for (TDataEngine* engine : seen) EXPECT_EQ(engine, first);
}

}  // namespace
}  // namespace vaskor
