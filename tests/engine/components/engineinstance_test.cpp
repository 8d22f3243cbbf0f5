// The engine instance: settings with their rules, refusals while the engine runs, start and stop order,
// the session registry and the global objects of the component layer.
#include "engine/components/engineinstance.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "component_fixture.h"
#include "engine/runtime/errors.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "platform/dataset/dberror.h"
#include "platform/net/socket.h"
#include "tests/support/error_code.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// The tests compare this with the whole message that ErrorOf hands back, so the text must match
// the engine's wording exactly. An empty string from ErrorOf stands for "no error".
constexpr char kEngineActive[] = "Cannot perform this operation when the engine is active";

class EngineInstanceTest : public test::ComponentTest {
 protected:
  // A reference to the global instance, not a copy, so what a test sets here is what Engine() and
  // the session components work with.
  TVASKOREngineInstance& instance = GetEngineInstance();
};

TEST_F(EngineInstanceTest, GlobalObjectsExistFromTheStart) {
  ASSERT_NE(GetDefaultEngine(), nullptr);
  ASSERT_NE(GetDefaultSession(), nullptr);
  EXPECT_EQ(GetDefaultSession()->SessionName(), "Default");
  EXPECT_EQ(GetCurrentSession(), GetDefaultSession());
  // Both ways to the storage engine lead to one object. The tests below rely on this when they set
  // a value on the instance and read it back through Engine().
  EXPECT_EQ(&Engine(), &instance.DataEngine());
  EXPECT_FALSE(instance.GetActive()) << "the engine starts only when a session is activated";
}

TEST_F(EngineInstanceTest, BufferSettingsAreClampedToTheirLeastValues) {
  using I = TVASKOREngineInstance;
  // The lambdas in the rows capture nothing, so they convert to plain function pointers and one
  // loop can check every setter and getter pair.
  struct Case {
    void (*set)(I&, int32_t);
    int32_t (*get)(const I&);
    // What goes in and what must be read back. A data buffer size of 100 is raised to 8192, while
    // a BLOB buffer count of 40 lies above its least value of 32 and is kept.
    int32_t given, stored;
  };
  const Case cases[] = {
      {[](I& i, int32_t v) { i.SetMaxTableDataBufferSize(v); },
       [](const I& i) { return i.MaxTableDataBufferSize(); }, 100, 8192},
      {[](I& i, int32_t v) { i.SetMaxTableDataBufferCount(v); },
       [](const I& i) { return i.MaxTableDataBufferCount(); }, 0, 16},
      {[](I& i, int32_t v) { i.SetMaxTableIndexBufferSize(v); },
       [](const I& i) { return i.MaxTableIndexBufferSize(); }, 1000, 32768},
      {[](I& i, int32_t v) { i.SetMaxTableIndexBufferCount(v); },
       [](const I& i) { return i.MaxTableIndexBufferCount(); }, -5, 8},
      {[](I& i, int32_t v) { i.SetMaxTableBlobBufferSize(v); },
       [](const I& i) { return i.MaxTableBlobBufferSize(); }, 8191, 8192},
      {[](I& i, int32_t v) { i.SetMaxTableBlobBufferCount(v); },
       [](const I& i) { return i.MaxTableBlobBufferCount(); }, 31, 32},
      {[](I& i, int32_t v) { i.SetMaxTableBlobBufferCount(v); },
       [](const I& i) { return i.MaxTableBlobBufferCount(); }, 40, 40},
  };
  for (const Case& c : cases) {
    c.set(instance, c.given);
    EXPECT_EQ(c.get(instance), c.stored) << c.given;
  }
  // The loop gave -5 for this count, so 8 shows that the storage engine holds the clamped number,
  // not the given one, and that no start is needed to hand it over.
  EXPECT_EQ(Engine().MaxTableIndexBufferCount(), 8) << "the storage engine gets the value at once";
}

TEST_F(EngineInstanceTest, IgnoredValuesKeepThePreviousSetting) {
  instance.SetTableFilterIndexThreshhold(40);
  // 150 is out of range and is dropped, not clamped: a clamped value would read 100 below, but the
  // earlier 40 stays.
  instance.SetTableFilterIndexThreshhold(150);
  EXPECT_EQ(instance.TableFilterIndexThreshhold(), 40);
  // The upper bound itself is accepted.
  instance.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(instance.TableFilterIndexThreshhold(), 100);
  instance.SetTableMaxReadLockCount(7);
  // Zero is ignored here, unlike the buffer settings, which raise a small value to their least
  // one.
  instance.SetTableMaxReadLockCount(0);
  EXPECT_EQ(instance.TableMaxReadLockCount(), 7);
}

TEST_F(EngineInstanceTest, ExtensionsGetALeadingDot) {
  instance.SetExtension(TVASKOREngineInstance::exIndexBackup, "ibx");
  EXPECT_EQ(instance.Extension(TVASKOREngineInstance::exIndexBackup), ".ibx");
  EXPECT_EQ(Engine().TableIndexBackupExtension(), ".ibx");
  // A dot that is already there is not doubled, and the case of the letters is kept.
  instance.SetExtension(TVASKOREngineInstance::exData, ".DAT2");
  EXPECT_EQ(Engine().TableDataExtension(), ".DAT2");
  // Going back to the defaults also reaches the storage engine, which had ".DAT2" a moment ago.
  instance.SetDefaults();
  EXPECT_EQ(Engine().TableDataExtension(), ".dat");
  EXPECT_EQ(instance.ServerSettings().ServerConfigFileName, "korsvc.scf");
}

TEST_F(EngineInstanceTest, SettingsAreRefusedWhileTheEngineRuns) {
  instance.SetActive(true);
  EXPECT_EQ(ErrorOf([&] { instance.SetMaxTableDataBufferSize(65536); }), kEngineActive);
  EXPECT_EQ(ErrorOf([&] { instance.SetLargeFileSupport(true); }), kEngineActive);
  EXPECT_EQ(ErrorOf([&] { instance.SetServerMainPort(1); }), kEngineActive);
  EXPECT_EQ(ErrorOf([&] { instance.SetEngineType(etServer); }), kEngineActive);
  EXPECT_EQ(ErrorOf([&] { instance.SetExtension(TVASKOREngineInstance::exData, "x"); }), kEngineActive);
  // The refused 65536 left no trace. 32768 is also the number passed further down as the equal
  // value that raises nothing.
  EXPECT_EQ(instance.MaxTableDataBufferSize(), 32768);
  // An equal value is no change, and FilterRecordCounts is never refused.
  EXPECT_EQ(ErrorOf([&] { instance.SetExtension(TVASKOREngineInstance::exData, "dat"); }), "");
  EXPECT_EQ(ErrorOf([&] { instance.SetMaxTableDataBufferSize(32768); }), "");
  // Switched off and on again within one run, so a refusal in either direction would fail the test
  // with an exception.
  instance.SetFilterRecordCounts(false);
  EXPECT_FALSE(instance.FilterRecordCounts());
  instance.SetFilterRecordCounts(true);
}

TEST_F(EngineInstanceTest, StartupRunsBeforeTheStartAndShutdownAfterTheStop) {
  // The instance and the session write to one list, so a single comparison at the end proves the
  // order across both objects.
  std::vector<std::string> log;
  // The handler runs while GetActive still returns false. That is why a setting can be changed in
  // it, and the 64 must still be in force after the start.
  instance.OnStartup = [&](TVASKOREngineInstance& sender) {
    log.push_back(sender.GetActive() ? "startup active" : "startup inactive");
    sender.SetMaxTableDataBufferCount(64);  // still allowed
  };
  instance.OnShutdown = [&](TVASKOREngineInstance& sender) {
    log.push_back(sender.GetActive() ? "shutdown active" : "shutdown inactive");
  };
  auto* session = new TVASKORSession(nullptr);
  session->SetSessionName("Orders");
  session->OnShutdown = [&](TVASKORSession&) { log.push_back("session shutdown"); };
  // Nothing here activates the instance directly: activating a session starts the engine, and
  // OnStartup runs on the way.
  session->SetActive(true);
  EXPECT_TRUE(instance.GetActive());
  EXPECT_EQ(instance.MaxTableDataBufferCount(), 64);
  // Stopping the instance also shuts down its active sessions. The session's handler is heard
  // before the instance's own, which already sees an inactive engine.
  instance.SetActive(false);
  EXPECT_FALSE(session->Active());
  EXPECT_EQ(log, (std::vector<std::string>{"startup inactive", "session shutdown", "shutdown inactive"}));
  // The session was made without an owner, so the test frees it, and does so after the stop that
  // still had to reach it.
  delete session;
}

TEST_F(EngineInstanceTest, AFailingStartupLeavesTheEngineStopped) {
  instance.OnStartup = [](TVASKOREngineInstance&) { throw EDatabaseError("not now"); };
  // The handler's exception leaves SetActive with its message unchanged.
  EXPECT_EQ(ErrorOf([&] { instance.SetActive(true); }), "not now");
  EXPECT_FALSE(instance.GetActive());
}

// A server object whose listeners can be made to fail.
class FakeServer : public TBaseDataServer {
 public:
  // The log is held by reference and belongs to the test, so entries from several servers made one
  // after another collect in one list. The flag is copied when the server is made.
  FakeServer(std::vector<std::string>& log, bool failAdmin) : log_(log), failAdmin_(failAdmin) {}
  void StartAdminServer() override {
    // Logged before the throw, so a failed attempt leaves an entry too.
    log_.push_back("admin");
    if (failAdmin_) throw EDatabaseError("port in use");
  }
  void StartServer() override { log_.push_back("main"); }

 private:
  std::vector<std::string>& log_;
  bool failAdmin_;
};

class EngineServerTest : public EngineInstanceTest {
 protected:
  // The tests of this class replace the server factory with a fake one or with none, and that
  // setting outlives a test. Registering again after the base teardown gives the next test the
  // usual server.
  void TearDown() override {
    EngineInstanceTest::TearDown();
    RegisterDataServer();
  }
};

TEST_F(EngineServerTest, AFailedListenerStopsTheEngineSoTheNextActivationStartsIt) {
  std::vector<std::string> log;
  bool failAdmin = true;
  // The factory reads failAdmin anew for each server it makes, so changing the variable later
  // affects the next activation.
  SetDataServerFactory([&](const TServerSettings&) { return std::make_unique<FakeServer>(log, failAdmin); });
  instance.SetEngineType(etServer);
  EXPECT_EQ(ErrorOf([&] { instance.SetActive(true); }), "port in use");
  EXPECT_FALSE(instance.GetActive());
  EXPECT_EQ(Engine().Server(), nullptr);
  failAdmin = false;
  instance.SetActive(true);
  EXPECT_TRUE(instance.GetActive());
  // The first activation logs "admin" and throws before "main"; the second logs both. Had the
  // engine stayed active after the failure, the second SetActive would have changed nothing and
  // the list would end after one entry.
  EXPECT_EQ(log, (std::vector<std::string>{"admin", "admin", "main"}));
}

// What every program of the engine library gets: the server floor joins at start-up, so a server engine
// set active listens on both ports with no registration by the program.
TEST_F(EngineServerTest, AnActiveServerEngineListensOnBothPorts) {
  test::TempDir folder;
  instance.SetEngineType(etServer);
  instance.SetServerMainAddress("127.0.0.1");
  // Port 0 lets the system pick a free port, so the test can't collide with another listener. The
  // ports really in use are read from the server below.
  instance.SetServerMainPort(0);
  instance.SetServerAdminAddress("127.0.0.1");
  instance.SetServerAdminPort(0);
  instance.SetServerConfigFileName(folder / "korsvc");
  instance.SetActive(true);
  ASSERT_TRUE(instance.GetActive());
  // Server() gives the base type. The cast yields null for any other kind of server, such as a
  // fake one left in the factory.
  auto* server = dynamic_cast<TDataServer*>(Engine().Server());
  ASSERT_NE(server, nullptr);
  for (const int32_t port : {server->MainPort(), server->AdminPort()}) {
    ASSERT_GT(port, 0);
    TSocket client;
    EXPECT_TRUE(client.Connect({.Address = "127.0.0.1", .Port = port}, 5000)) << port;
  }
  instance.SetActive(false);
  EXPECT_EQ(Engine().Server(), nullptr);
}

TEST_F(EngineServerTest, WithoutARegisteredServerActivationFailsWithACode) {
  // A null factory means that there is nothing to make a server with.
  SetDataServerFactory(nullptr);
  instance.SetEngineType(etServer);
  instance.SetServerMainAddress("127.0.0.1");
  instance.SetServerAdminAddress("127.0.0.1");
  EXPECT_EQ(test::ErrorCodeOf([&] { instance.SetActive(true); }), VASKOR_REMOTECONNECT);
  EXPECT_FALSE(instance.GetActive());
  EXPECT_EQ(Engine().Server(), nullptr);
  // A client engine needs no server.
  instance.SetEngineType(etClient);
  // The same instance starts after the failed attempt. Changing its type was possible because the
  // failure had left it inactive.
  instance.SetActive(true);
  EXPECT_TRUE(instance.GetActive());
}

TEST_F(EngineInstanceTest, SessionLookupIgnoresCase) {
  // An empty name stands for the default session.
  EXPECT_EQ(instance.LookupSession(""), GetDefaultSession());
  EXPECT_EQ(instance.LookupSession("dEfAuLt"), GetDefaultSession());
  // LookupSession answers an unknown name with null, while FindSession raises an error that quotes
  // the name.
  EXPECT_EQ(instance.LookupSession("nobody"), nullptr);
  EXPECT_EQ(ErrorOf([&] { instance.FindSession("nobody"); }), "Session name 'nobody' is not valid");
}

TEST_F(EngineInstanceTest, SessionNumbersReuseTheLowestFreeOne) {
  // A braced list is evaluated from left to right, so the numbers stand in the order in which they
  // were handed out.
  std::vector<int32_t> numbers{instance.AllocSessionNumber(), instance.AllocSessionNumber(),
                               instance.AllocSessionNumber()};
  // Other sessions may already hold numbers, so the checks are relative to the first one received.
  int32_t base = numbers[0];
  EXPECT_EQ(numbers, (std::vector<int32_t>{base, base + 1, base + 2}));
  instance.FreeSessionNumber(base + 1);
  instance.FreeSessionNumber(-1);  // ignored
  // With base and base + 2 still taken, the gap is filled before base + 3 would be used.
  EXPECT_EQ(instance.AllocSessionNumber(), base + 1);
  for (int32_t n : {base, base + 1, base + 2}) instance.FreeSessionNumber(n);
}

TEST_F(EngineInstanceTest, DefaultsKeepStartupButClearHooks) {
  bool started = false;
  instance.OnStartup = [&](TVASKOREngineInstance&) { started = true; };
  // The hook does nothing; it just has to be set so that its removal can be seen.
  instance.SetOnCompress([](TVASKOREngineInstance&, const void*, size_t, int, std::vector<uint8_t>&) {});
  instance.SetDefaults();
  EXPECT_FALSE(instance.OnCompress());
  // The handler was assigned before SetDefaults, so the flag can be set here only if the reset
  // kept it.
  instance.SetActive(true);
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace vaskor
