// The server object in-process on loopback: configuration at creation, both listeners on ports the
// system picks, the log texts, the session registry, the dead-session sweep on a test clock, and the
// order in which a server engine stops.
#include "engine/server/dataserver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/serversession.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "platform/net/socket.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// One log entry, cut down to the fields the tests compare. SetUp fills it in declaration order
// from the raw record, so reordering the members silently mixes up the values.
struct TLogged {
  uint8_t Category;
  uint8_t Event;
  std::string Message;
  std::string User;
  uint32_t SessionId;
  // Carries the number the caller gave as the connection's thread: a session created with 9 logs 9
  // here.
  uint32_t ThreadId;
};

// TDateTime counts in days, so one second is 1/86400. Advancing now_ by 90 * kSecond makes the
// uptime read 90.
constexpr TDateTime kSecond = 1.0 / 86400.0;

// Each test adjusts settings_ or the configuration file first, then calls MakeServer, and moves
// time by changing now_. The server lives inside the test body, so it is destroyed before the
// engine and the vectors its hooks write to.
class DataServerTest : public testing::Test {
 protected:
  void SetUp() override {
    engine_.SetServerEngine(true);
    // The record is a flat byte layout: category at 8, event at 9, message as a length-prefixed
    // string at 10, user at 344, thread at 408 and session at 412. The session is read before the
    // thread because TLogged declares them in that order.
    engine_.SetServerLogEventHook([this](const TServerLogRecord& record) {
      log_.push_back({record[8], record[9], GetShortString(record.data() + 10, 255),
                      GetShortString(record.data() + 344, 30), GetUInt32LE(record.data() + 412),
                      GetUInt32LE(record.data() + 408)});
    });
    engine_.SetServerStartHook([this] { events_.push_back("start"); });
    engine_.SetServerStopHook([this] { events_.push_back("stop"); });
    settings_.ServerMainAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so runs do not collide. Tests must ask MainPort()
    // or AdminPort() for the real number; the log texts keep showing the configured 0.
    settings_.ServerMainPort = 0;
    settings_.ServerAdminAddress = "127.0.0.1";
    settings_.ServerAdminPort = 0;
    // Given without an extension on purpose: the server adds ".scf", which makes it the same file
    // Configure writes.
    settings_.ServerConfigFileName = dir_ / "night";
  }

  // The clock lambda reads now_ at each call, so a test moves a running server's time by assigning
  // now_. It is installed after construction, so the constructor itself does not run on the test
  // clock.
  std::unique_ptr<TDataServer> MakeServer() {
    auto server = std::make_unique<TDataServer>(engine_, settings_);
    server->SetClock([this] { return now_; });
    return server;
  }

  // Stores the settings in the configuration file the next server reads.
  void Configure(const std::function<void(TConfigSettings&)>& change) {
    TConfiguration config;
    config.SetFileName(dir_ / "night.scf");
    // Uses the password the server will be given, so that the server can read back what is stored
    // here.
    config.SetPassword(settings_.ServerConfigPassword);
    // Loading first means that change() edits the current settings and the untouched ones keep
    // their values.
    config.Load();
    TConfigSettings settings = config.GetSettings();
    change(settings);
    config.ModifySettings(settings);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const TLogged& entry : log_) messages.push_back(entry.Message);
    return messages;
  }

  // A dead session: connected, logged in as `user`, connection ended.
  TServerSession* DeadSession(TDataServer& server, const std::string& user) {
    TServerSession* session = server.CreateSession(7, "127.0.0.1", false);
    // The login has to come before the disconnect: a session without a user is dropped from the
    // registry when its connection ends, and the returned pointer would then be useless.
    EXPECT_TRUE(server.LoginSession(session, user));
    EXPECT_TRUE(server.DisconnectSession(session));
    return session;
  }

  test::TempDir dir_;
  TDataEngine engine_;
  TServerSettings settings_;
  std::vector<TLogged> log_;
  std::vector<std::string> events_;
  TDateTime now_ = 46000.5;
};

// Connects to the port, sends a logout (which ends a connection in every state, without a reply) and
// waits (bounded) for the server to close the connection.
bool ClosedByServer(int32_t port) {
  // The request is a 32-byte header with no body: the 16-byte signature digest, the total length
  // at offset 16 and the request number at offset 21. Every wait is limited to 5 seconds, so a
  // silent server gives false and not a hang.
  TSocket client;
  if (!client.Connect({.Address = "127.0.0.1", .Port = port}, 5000)) return false;
  uint8_t logout[32] = {};
  const TMD5Digest digest = MD5DigestString(kDefaultEngineSignature);
  std::copy(digest.begin(), digest.end(), logout);
  // The length counts the header itself, so a request without a body says 32.
  PutInt32LE(logout + 16, sizeof(logout));
  PutUInt16LE(logout + 21, 30);
  client.SendAll(logout, sizeof(logout), 5000);
  if (client.WaitForData(5000) != swReady) return false;
  char byte = 0;
  // Readiness alone could also mean that data arrived. Receive gives 0 for an orderly close and a
  // negative value for a reset, both of which count as closed; a received byte gives 1 and fails
  // the check.
  return client.Receive(&byte, 1) <= 0;
}

TEST_F(DataServerTest, ConfigurationFileNameGetsItsExtension) {
  const struct {
    // The extension is matched without regard to case and normalised to lower case, while a
    // foreign one is kept and extended: "server.cfg" becomes "server.cfg.scf".
    std::string Given, Expected;
  } cases[] = {{"server", "server.scf"}, {"server.SCF", "server.scf"}, {"server.cfg", "server.cfg.scf"}};
  for (const auto& c : cases) {
    settings_.ServerConfigFileName = dir_ / c.Given;
    EXPECT_EQ(MakeServer()->ConfigFileName(), dir_ / c.Expected);
  }
}

TEST_F(DataServerTest, CreationWithoutAFileUsesTheDefaultsAndStartsStopped) {
  auto server = MakeServer();
  EXPECT_TRUE(server->Stopped());
  // -1 stands for "not running", which keeps it distinct from an uptime of 0 seconds just after a
  // start.
  EXPECT_EQ(server->GetUptime(), -1);
  EXPECT_EQ(server->MainPort(), 0);
  EXPECT_EQ(server->Configuration().GetSettings().ConnectionLimit, 100);
  EXPECT_EQ(server->SessionTempDirectory(), GetTempDir());
  EXPECT_TRUE(log_.empty());
  // The server is destroyed before the file check so that a write made during shutdown would be
  // noticed too.
  server.reset();
  EXPECT_FALSE(DiskFileExists(dir_ / "night.scf")) << "an unchanged configuration is not written";
}

TEST_F(DataServerTest, SessionTempDirectoryIsMadeOrReplacedByTheSystemOne) {
  const std::string nested = dir_ / "temp/a/b";
  // A regular file in the place of a parent directory makes "plain/below" impossible to create,
  // which forces the fall back to the system's directory.
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "plain", "x"));
  const struct {
    std::string Configured, Expected;
  } cases[] = {{nested, nested}, {dir_ / "plain/below", GetTempDir()}};
  for (const auto& c : cases) {
    Configure([&](TConfigSettings& s) { s.SessionTempDirectory = c.Configured; });
    EXPECT_EQ(MakeServer()->SessionTempDirectory(), c.Expected);
  }
  EXPECT_TRUE(DirectoryExists(nested));
}

TEST_F(DataServerTest, AnUnreadableConfigurationIsLoggedThroughTheHostHook) {
  // Forty identical bytes are no configuration. Construction must still succeed, log one entry by
  // the time MakeServer returns, and go on with defaults such as a dead session limit of 64.
  ASSERT_TRUE(test::WriteWholeFile(dir_ / "night.scf", std::string(40, '\x07')));
  auto server = MakeServer();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].Event, leConfiguration);
  EXPECT_EQ(server->Configuration().GetSettings().DeadSessionLimit, 64);
}

TEST_F(DataServerTest, ListenersBindLoopbackPortsAcceptAndCloseAndLogTheirStartsAndStops) {
  auto server = MakeServer();
  server->StartAdminServer();
  server->StartServer();
  // The ports are read while both listeners run, because they go back to 0 once a listener stops.
  const int32_t admin = server->AdminPort();
  const int32_t main = server->MainPort();
  EXPECT_GT(admin, 0);
  EXPECT_GT(main, 0);
  EXPECT_NE(admin, main);
  EXPECT_FALSE(server->Stopped());
  EXPECT_TRUE(ClosedByServer(main));
  // Waiting for each connection to end puts its closing message in the log before the next step,
  // which the exact message order below depends on.
  EXPECT_TRUE(server->WaitForConnectionsEnded(5000));
  EXPECT_TRUE(ClosedByServer(admin));
  EXPECT_TRUE(server->WaitForAdminConnectionsEnded(5000));

  now_ += 90 * kSecond;
  EXPECT_EQ(server->GetUptime(), 90);
  server->StartServer();  // running: nothing
  server->StopServer();
  EXPECT_EQ(server->GetUptime(), -1);
  EXPECT_EQ(server->MainPort(), 0);
  server->StopServer();  // stopped: nothing
  // Nothing stops the admin listener explicitly; destroying the server does, and that yields the
  // last log entry.
  server.reset();

  EXPECT_EQ(Messages(), (std::vector<std::string>{"Starting admin server on address 127.0.0.1 and port 0",
                                                  "Starting server on address 127.0.0.1 and port 0",
                                                  "Connection closed", "Admin connection closed",
                                                  "Stopping server on address 127.0.0.1 and port 0",
                                                  "Stopping admin server on address 127.0.0.1 and port 0"}));
  // Matched by position with the messages above: two starts, two closed connections, two stops.
  const uint8_t events[] = {leServerStart, leServerStart, leDisconnect,
                            leDisconnect,  leServerStop,  leServerStop};
  for (size_t i = 0; i < log_.size(); ++i) {
    EXPECT_EQ(log_[i].Event, events[i]);
    EXPECT_EQ(log_[i].Category, lcInformation);
    // No session was created on these connections, so their entries carry session 0.
    EXPECT_EQ(log_[i].SessionId, 0u);
  }
  // The host hooks belong to the main listener alone: the admin listener's start and stop add
  // nothing, nor do the repeated StartServer and StopServer calls.
  EXPECT_EQ(events_, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(DataServerTest, AllAddressesAreNamedSoInTheLog) {
  // An empty address binds every interface, so the loopback client still gets through.
  settings_.ServerMainAddress.clear();
  settings_.ServerMainPort = 0;
  auto server = MakeServer();
  server->StartServer();
  EXPECT_TRUE(ClosedByServer(server->MainPort()));
  EXPECT_TRUE(server->WaitForConnectionsEnded(5000));
  server->StopServer();
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Starting server on all addresses and port 0", "Connection closed",
                                      "Stopping server on all addresses and port 0"}));
}

TEST_F(DataServerTest, APortInUseRaisesACodedErrorAndLogsIt) {
  TListenSocket taken;
  // This socket keeps the port occupied until the test returns, so the admin listener's bind is
  // bound to fail.
  ASSERT_TRUE(taken.Listen("127.0.0.1", 0));
  settings_.ServerAdminPort = taken.LocalPort();
  auto server = MakeServer();
  try {
    server->StartAdminServer();
    FAIL() << "the port is taken";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, VASKOR_REMOTECONNECT);
    // Socket errors are reported with the WSA constants, although this test itself uses POSIX
    // calls.
    EXPECT_EQ(error.SocketErrorCode, WSAEADDRINUSE);
  }
  // The announcement of the start is logged before the bind is tried, so the failure is the second
  // entry.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].Category, lcError);
  EXPECT_EQ(log_[1].Event, leServerStart);
  // rfind with position 0 is a "starts with" test; the text inside the brackets is left out of the
  // comparison.
  EXPECT_EQ(log_[1].Message.rfind("Internal error starting admin server [", 0), 0u) << log_[1].Message;
  EXPECT_EQ(server->AdminPort(), 0);
}

TEST_F(DataServerTest, RepeatedStartsAndStopsServeEveryTime) {
  auto server = MakeServer();
  server->StartAdminServer();
  for (int round = 0; round < 5; ++round) {
    server->StartServer();
    EXPECT_TRUE(ClosedByServer(server->MainPort())) << round;
    server->StopServer();
  }
  // Five rounds with one start and one stop each give 10; the admin listener started before the
  // loop adds none.
  EXPECT_EQ(events_.size(), 10u);
}

TEST_F(DataServerTest, StopsWhileAClientKeepsConnectingEndCleanly) {
  auto server = MakeServer();
  // Written by the test thread and read by the client thread, hence atomic. 0 means that no
  // listener has started yet.
  std::atomic<int32_t> port{0};
  std::atomic<bool> done{false};
  std::thread client([&] {
    // Capped at 300 attempts so that the thread ends even if the flag is never set.
    for (int attempt = 0; attempt < 300 && !done; ++attempt) {
      TSocket socket;
      // The result is ignored because a connect may hit the gap between a stop and the next start.
      // The socket closes at the end of each pass without sending a request, so stops also meet
      // connections that never said anything.
      if (port != 0) socket.Connect({.Address = "127.0.0.1", .Port = port}, 1000);
    }
  });
  for (int round = 0; round < 5; ++round) {
    server->StartServer();
    port = server->MainPort();
    EXPECT_TRUE(ClosedByServer(server->MainPort())) << round;
    server->StopServer();
  }
  // Set before the join, which otherwise waits for all remaining attempts.
  done = true;
  client.join();
  EXPECT_TRUE(server->Stopped());
}

// A port that ran out of descriptors accepts again once connections have ended, and the failure is
// logged once. The server runs in a child whose descriptors are limited to a few more than it holds.
TEST_F(DataServerTest, AnAcceptThatRunsOutOfDescriptorsIsLoggedAndThePortAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens a pipe to check an object's type, and this test leaves it none.
  GTEST_SKIP() << "the sanitizer runtime needs the descriptors this test uses up";
#endif
  // The body runs in the child process, so the lowered descriptor limit leaves the test runner
  // alone. Its return value becomes the exit code: 0 for success, 3 to 7 to tell which step
  // failed. Single characters keep both sides in step: 'c' for connected, 'e' or 'x' for the log
  // result, 'q' for quit.
  test::TChildProcess child([this](test::TChildProcess& self) {
    std::mutex lock;
    std::condition_variable logged;
    std::vector<TLogged> entries;
    // Replaces the hook from SetUp with a locked one, because entries are added by the server
    // while this thread searches them.
    engine_.SetServerLogEventHook([&](const TServerLogRecord& record) {
      std::lock_guard<std::mutex> guard(lock);
      entries.push_back({record[8], record[9], GetShortString(record.data() + 10, 255), "", 0, 0});
      logged.notify_all();
    });
    auto server = MakeServer();
    server->StartServer();
    // dup returns the lowest free descriptor number, which shows where the next ones will be
    // allotted.
    const int free = dup(0);
    close(free);
    // The limit is one above the highest number allowed. With free at 9 it becomes 12, which
    // leaves 9, 10 and 11: room for three connections.
    const rlimit limit{static_cast<rlim_t>(free + 3), static_cast<rlim_t>(free + 3)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    // The port travels as decimal digits, one character at a time, with a full stop marking its
    // end.
    for (const char digit : std::to_string(server->MainPort()) + ".") self.Tell(digit);
    if (!self.Await('c')) return 4;
    const std::string refused =
        "Internal error accepting server connection [socket error " + std::to_string(WSAEMFILE) + "]";
    const auto isRefusal = [&](const TLogged& entry) { return entry.Message == refused; };
    {
      std::unique_lock<std::mutex> guard(lock);
      // The predicate is checked before the first wait, so a refusal logged earlier is found as
      // well. A timeout answers 'x', which keeps the parent from waiting for a reply in vain.
      const bool seen = logged.wait_for(guard, std::chrono::seconds(10), [&] {
        return std::any_of(entries.begin(), entries.end(), isRefusal);
      });
      self.Tell(seen ? 'e' : 'x');
    }
    // Holds the server open while the parent checks that the port serves again.
    if (!self.Await('q')) return 5;
    // The server is gone before entries is read without the lock, so nothing can add to it any
    // more.
    server.reset();
    const auto refusal = std::find_if(entries.begin(), entries.end(), isRefusal);
    if (refusal == entries.end()) return 6;
    return refusal->Category == lcError && refusal->Event == leRequestError ? 0 : 7;
  });
  ASSERT_TRUE(child.Started());
  std::string digits;
  // A zero character also ends the loop, so a child that fails early leaves a short or empty
  // string; atoi turns an empty one into 0, which the next assertion catches.
  for (char c = child.Receive(); c != '.' && c != '\0'; c = child.Receive()) digits += c;
  const int32_t port = std::atoi(digits.c_str());
  ASSERT_GT(port, 0);
  {
    // Three are taken, the rest wait in the queue while the server has no descriptor for them.
    std::vector<std::unique_ptr<TSocket>> idle;
    // All six connects succeed although only three can be accepted, since the system completes a
    // connection while it is still queued on the listening socket.
    for (int i = 0; i < 6; ++i) {
      idle.push_back(std::make_unique<TSocket>());
      ASSERT_TRUE(idle.back()->Connect({.Address = "127.0.0.1", .Port = port}, 5000)) << i;
    }
    child.Tell('c');
    EXPECT_EQ(child.Receive(), 'e') << "the failed accept is logged";
  }
  // The idle connections are gone, so their descriptors are free again.
  EXPECT_TRUE(ClosedByServer(port)) << "served again";
  EXPECT_TRUE(ClosedByServer(port));
  child.Tell('q');
  EXPECT_EQ(child.Finish(), 0);
}

TEST_F(DataServerTest, RegistryCountsFollowConnectLoginDisconnectAndLogout) {
  auto server = MakeServer();
  server->StartServer();
  TServerSession* anonymous = server->CreateSession(1, "127.0.0.1", true);
  TServerSession* user = server->CreateSession(2, "127.0.0.2", false);
  EXPECT_NE(anonymous->SessionId(), user->SessionId());
  EXPECT_NE(anonymous->SessionId(), 0u);
  server->LoginSession(user, "Mara");
  // A login renames the engine session to the user name, an underscore and the session number, so
  // several logins of one user stay distinct.
  EXPECT_EQ(user->EngineSession()->SessionName(), "Mara_" + std::to_string(user->SessionId()));
  EXPECT_EQ(server->GetSessionCount(), 2);
  EXPECT_EQ(server->GetConnectedSessionCount(), 2);

  EXPECT_TRUE(server->DisconnectSession(anonymous));  // no user: gone
  EXPECT_TRUE(server->DisconnectSession(user));       // logged in: dead, kept
  EXPECT_EQ(server->GetSessionCount(), 1);
  EXPECT_EQ(server->GetConnectedSessionCount(), 0);
  TServerSessionInfo info;
  // Positions count from 1. With one session left, 1 is valid while 0 and 2 return false.
  ASSERT_TRUE(server->GetSessionInfo(1, info));
  EXPECT_EQ(info.UserName, "Mara");
  EXPECT_EQ(info.LastAddress, "127.0.0.2");
  EXPECT_FALSE(server->GetSessionInfo(2, info));
  EXPECT_FALSE(server->GetSessionInfo(0, info));

  EXPECT_TRUE(server->RemoveSession(user));
  // Removing a session a second time finds no entry and reports false, leaving the counts as they
  // were.
  EXPECT_FALSE(server->RemoveSession(user));
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(engine_.SessionCount(), 0u);
  // Stopping must not count the departed sessions down once more: the connected count stays at 0.
  server->StopServer();
  EXPECT_EQ(server->GetConnectedSessionCount(), 0);
}

TEST_F(DataServerTest, AConnectRefusedByTheHostLeavesNothingRegistered) {
  // The exception from the host's hook reaches the caller of CreateSession, and the half-made
  // session must be taken back from both the registry and the engine.
  engine_.SetServerConnectHook([](bool, const std::string&, void*&) { throw std::runtime_error("no"); });
  auto server = MakeServer();
  server->StartServer();
  EXPECT_THROW(server->CreateSession(1, "127.0.0.1", false), std::runtime_error);
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(server->GetConnectedSessionCount(), 0);
  EXPECT_EQ(engine_.SessionCount(), 0u);
  EXPECT_TRUE(server->CanConnect());
}

TEST_F(DataServerTest, TheConnectionLimitCountsConnectedLoggedInSessionsOnlyWhileTheMainPortListens) {
  Configure([](TConfigSettings& s) { s.ConnectionLimit = 2; });
  auto server = MakeServer();
  TServerSession* first = server->CreateSession(1, "127.0.0.1", false);
  TServerSession* second = server->CreateSession(2, "127.0.0.1", false);
  EXPECT_TRUE(server->LoginSession(first, "Mara"));
  EXPECT_TRUE(server->LoginSession(second, "Mara"));
  EXPECT_TRUE(server->CanConnect()) << "the main port is not listening";
  server->StartServer();
  EXPECT_FALSE(server->CanConnect());
  // With a limit of 2 and two logged-in sessions, leaving out the given one counts 1, so there is
  // room.
  EXPECT_TRUE(server->CanConnect(first->SessionId())) << "a reconnect does not count its own session";
  TServerSession* waiting = server->CreateSession(3, "127.0.0.1", false);
  server->CreateSession(4, "127.0.0.1", false);
  // Kept from before the refused login, to show that the refusal changes neither the user nor the
  // session name.
  const std::string name = waiting->EngineSession()->SessionName();
  EXPECT_FALSE(server->LoginSession(waiting, "Mara")) << "connected whatever the limit, refused at login";
  EXPECT_EQ(waiting->UserName, "");
  EXPECT_EQ(waiting->EngineSession()->SessionName(), name);

  // Frees one of the two places, which the waiting session's second login attempt then takes,
  // filling the limit again.
  server->DisconnectSession(first);
  EXPECT_TRUE(server->CanConnect()) << "a dead session holds no place";
  EXPECT_TRUE(server->LoginSession(waiting, "Mara"));
  EXPECT_FALSE(server->CanConnect());
  // The connected ones are the second, the waiting and the anonymous fourth session. The total
  // below is 4 because the dead first session is still registered.
  EXPECT_EQ(server->GetConnectedSessionCount(), 3) << "the one not logged in is connected";
  EXPECT_EQ(server->GetSessionCount(), 4);
}

TEST_F(DataServerTest, ReconnectAttachesOnlyADetachedRegisteredSession) {
  auto server = MakeServer();
  server->StartServer();
  TServerSession* session = server->CreateSession(1, "127.0.0.1", false);
  server->LoginSession(session, "Mara");
  const uint32_t id = session->SessionId();
  EXPECT_FALSE(server->ReconnectSession(2, id, "127.0.0.3", true)) << "still attached";
  server->DisconnectSession(session);
  // A number that no session has is refused, even though a detached session is available.
  EXPECT_FALSE(server->ReconnectSession(2, id + 1, "127.0.0.3", true));
  // Moves the clock so that LastUse can only match if the reconnect itself updated it.
  now_ += 5 * kSecond;
  EXPECT_TRUE(server->ReconnectSession(2, id, "127.0.0.3", true));
  EXPECT_EQ(server->GetConnectedSessionCount(), 1);
  TServerSessionInfo info;
  ASSERT_TRUE(server->GetSessionInfo(1, info));
  // The address of the connection attached now, which is the reconnect's.
  EXPECT_EQ(info.Address, "127.0.0.3");
  EXPECT_EQ(info.LastAddress, "127.0.0.3");
  EXPECT_EQ(info.LastUse, now_);
  EXPECT_TRUE(info.Encrypted);
}

// A host whose logout event raises does not keep a session alive: it is freed and the failure logged.
TEST_F(DataServerTest, AFailingLogoutEventStillFreesTheSessionAndIsLogged) {
  engine_.SetServerLogoutHook([](void*&) { throw std::runtime_error("host refused"); });
  auto server = MakeServer();
  TServerSession* session = server->CreateSession(9, "10.0.0.9", false);
  server->LoginSession(session, "Mara");
  // Removal reports success despite the exception, which must not leave this call.
  EXPECT_TRUE(server->RemoveSession(session));
  EXPECT_EQ(server->GetSessionCount(), 0);
  EXPECT_EQ(engine_.SessionCount(), 0u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].Category, lcError);
  EXPECT_EQ(log_[0].Event, leDisconnect);
  EXPECT_EQ(log_[0].Message, "Internal error removing session [host refused]");
  EXPECT_EQ(log_[0].User, "Mara");
  EXPECT_EQ(log_[0].ThreadId, 9u) << "the connection that logged out";
}

TEST_F(DataServerTest, SweepKeepsTheEarliestDeadSessionsUpToTheLimit) {
  Configure([](TConfigSettings& s) {
    s.DeadSessionLimit = 2;
    // A lifetime of 0 switches the age check off, so only the limit of 2 removes sessions here.
    s.DeadSessionLifetime = 0;
  });
  auto server = MakeServer();
  std::vector<uint32_t> ids;
  // The numbers are collected up front because the sweep frees some of these sessions. The clock
  // stands still meanwhile, so all four have the same last use and their order of creation
  // decides: a and b stay, c and d go.
  for (const char* user : {"a", "b", "c", "d"}) ids.push_back(DeadSession(*server, user)->SessionId());
  TServerSession* live = server->CreateSession(3, "127.0.0.1", false);
  now_ += 365.0;  // without a lifetime, age never counts
  server->SweepDeadSessions();
  ASSERT_EQ(log_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(log_[i].Category, lcWarning);
    EXPECT_EQ(log_[i].Event, leDeadSessionRemoved);
    EXPECT_EQ(log_[i].Message, "Dead session removed");
    EXPECT_EQ(log_[i].User, i == 0 ? "c" : "d");
    EXPECT_EQ(log_[i].SessionId, ids[i + 2]);
  }
  // Left are a, b and the attached session, which does not count towards the dead limit and moves
  // up to position 3.
  EXPECT_EQ(server->GetSessionCount(), 3);
  TServerSessionInfo info;
  ASSERT_TRUE(server->GetSessionInfo(3, info));
  EXPECT_EQ(info.SessionId, live->SessionId());
}

TEST_F(DataServerTest, SweepRemovesDeadSessionsOlderThanTheLifetimeOnly) {
  Configure([](TConfigSettings& s) { s.DeadSessionLifetime = 60; });
  auto server = MakeServer();
  DeadSession(*server, "old");
  now_ += 30 * kSecond;
  DeadSession(*server, "young");
  server->CreateSession(3, "127.0.0.1", false);  // attached: never swept
  const struct {
    double Advance;  // seconds since the first session was last used
    int32_t Left;
  } steps[] = {{60, 3}, {61, 2}, {90, 2}, {91, 1}, {100000, 1}};
  // The clock has already moved on by 30 seconds, so this goes back to the last use of "old". Each
  // step is computed from here and not from the step before, so rounding does not add up.
  const TDateTime start = now_ - 30 * kSecond;
  for (const auto& step : steps) {
    now_ = start + step.Advance * kSecond;
    server->SweepDeadSessions();
    EXPECT_EQ(server->GetSessionCount(), step.Left) << step.Advance;
  }
}

TEST_F(DataServerTest, SweepWithoutSessionsDeletesInMemoryTablesNoOneHasOpen) {
  auto server = MakeServer();
  for (const char* name :
       {"Remote\\orders.dat", "Remote\\orders.idx", "Remote\\busy.dat", "Local\\kept.dat", "loose.dat"}) {
    ASSERT_EQ(engine_.ReserveFile(name, true), 1) << name;
  }
  TBaseFile* file = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  // Holding this file open is what protects it from the sweep, although it lies in the folder
  // being cleaned.
  const int32_t handle =
      engine_.OpenFile("Remote\\busy.dat", true, false, false, false, readOnly, readOnlyAttribute, file);
  ASSERT_GE(handle, 0);
  // Only the folder of a remote session's in-memory database is the sweep's to clean.
  server->NoteMemoryFolder("Remote");
  server->SweepDeadSessions();
  std::vector<std::string> left;
  engine_.GetTableNames(true, "*", left, true, true);
  std::sort(left.begin(), left.end());
  // Created with backslashes, the names come back with forward slashes. orders.dat is gone;
  // busy.dat is open, and the other two lie outside the noted folder.
  EXPECT_EQ(left, (std::vector<std::string>{"Local/kept.dat", "Remote/busy.dat", "loose.dat"}));
  engine_.CloseFile(file, true, handle);
}

// Stopping a server engine ends the server, with its sessions, while the engine's own sessions are
// still there, and frees those only after.
TEST_F(DataServerTest, ServerEngineStopsTheServerBeforeItFreesItsSessions) {
  // Must come before Start, which makes the engine's server through this registration; the cast
  // below confirms the type.
  RegisterDataServer();
  size_t sessionsAtServerStop = 0;
  // Takes the place of the hook from SetUp and records how many engine sessions exist at the
  // moment the main listener stops.
  engine_.SetServerStopHook([&] { sessionsAtServerStop = engine_.SessionCount(); });
  engine_.Start("vaskor.lck", settings_);
  auto* server = dynamic_cast<TDataServer*>(engine_.Server());
  ASSERT_NE(server, nullptr);
  engine_.StartAdminListener();
  engine_.StartMainListener();
  EXPECT_TRUE(ClosedByServer(server->MainPort()));
  // One session of the engine's own and one made through the server: both must still be there when
  // the stop hook runs, hence the 2.
  engine_.CreateSession();
  server->LoginSession(server->CreateSession(1, "127.0.0.1", false), "Mara");
  ASSERT_EQ(engine_.SessionCount(), 2u);
  engine_.Stop();
  EXPECT_EQ(sessionsAtServerStop, 2u);
  EXPECT_EQ(engine_.SessionCount(), 0u);
  // The engine has let go of its server, so the local pointer must not be used after Stop.
  EXPECT_EQ(engine_.Server(), nullptr);
  // The admin listener is the last to close, after the main one, and its message still reaches the
  // log hook.
  EXPECT_EQ(Messages().back(), "Stopping admin server on address 127.0.0.1 and port 0");
}

}  // namespace
}  // namespace vaskor
