// The server in a process of its own (the host program), with clients in others: a client process
// killed in the middle of a transaction leaves a dead session that the sweep removes, releasing its
// locks, while another client goes on. Every wait is bounded.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/support/child_process.h"
#include "tests/support/host_process.h"
#include "tests/support/scripted_peer.h"

namespace vaskor {
namespace {

using test::TChildProcess;
using test::THostProcess;

// Logs `session` in at `port` with short lock waits and opens "Shop".
TDataDirectory& LogInAndOpenShop(TDataSession& session, int32_t port) {
  session.SetRemote(true);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(port);
  session.SetRemoteUser("mara");
  session.SetRemotePassword("ink");
  session.SetRemoteTimeout(10);
  session.SetLockRetryCount(1);
  session.SetLockWaitTime(1);
  session.Connect();
  session.Login();
  session.SendSessionParams();
  return dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
}

TEST(ServerProcess, AKilledClientsDeadSessionIsSweptAndItsLocksReleased) {
  // Dead sessions are not kept, and the sweep runs every second. The host outlives the test, which ends
  // it. A conflict fails at once: a wait for the dead session's lock would outlast the client's timeout
  // on a loaded machine, and the client's own session, disconnected, would be swept as well.
  THostProcess host("600 0 1 0");
  ASSERT_GT(host.Port(), 0);
  const int32_t port = host.Port();

  TChildProcess child([port](TChildProcess& self) {
    TDataEngine engine;
    engine.Start("client.lck", TServerSettings{});
    TDataSession session(engine);
    LogInAndOpenShop(session, port).StartTransaction(false);
    self.Tell('t');
    // Killed while waiting here, however long the parent takes to get there.
    self.AwaitEnd();
    return 1;
  });
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Await('t'));

  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});
  {
    TDataSession session(engine);
    TDataDirectory& shop = LogInAndOpenShop(session, port);
    EXPECT_NE(test::CatchRaised([&] { shop.StartTransaction(false); }).Code, 0)
        << "the other client holds the database";

    kill(child.Pid(), SIGKILL);
    child.Finish();
    // Bounded: the sweep runs every second; a sanitized host on a loaded machine may take several.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    uint16_t code = 1;
    while (code != 0 && std::chrono::steady_clock::now() < deadline) {
      code = test::CatchRaised([&] { shop.StartTransaction(false); }).Code;
    }
    EXPECT_EQ(code, 0) << "the dead session's transaction is gone";
    shop.Rollback(false);
    session.Logout();
  }
  engine.Stop();
}

TEST(ServerProcess, TheHostStopsWhenToldAndServesUntilThen) {
  THostProcess host("600");  // ended by the test, however long a loaded machine takes to get there
  ASSERT_GT(host.Port(), 0);
  TDataEngine engine;
  engine.Start("client.lck", TServerSettings{});
  {
    TDataSession session(engine);
    std::vector<std::string> names;
    LogInAndOpenShop(session, host.Port()).GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    session.Logout();
  }
  engine.Stop();
}

}  // namespace
}  // namespace vaskor
