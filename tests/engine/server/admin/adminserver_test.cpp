// The administration port's requests about the server: information, log, uptime across a stop and a
// start of the main listener under load, the main-port sessions it disconnects and removes with their
// counts, its own sessions through a dropped connection, a reconnect and the sweep, and many
// administrators changing the configuration at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/server/admin/events.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/server/serverlog.h"
#include "engine/storage/sharing/requests.h"
#include "platform/rtl/bytes.h"
#include "tests/support/admin_client.h"
#include "tests/support/server_exercise.h"

namespace vaskor {
namespace {

using test::TAdminClient;
using test::TRawClient;

// TDateTime counts days, so one second is 1/86400 of a day and a step such as 90 * kSecond can be
// added straight to a date.
constexpr TDateTime kSecond = 1.0 / 86400.0;

// Each test gets a fixture of its own, so sessions, configuration and logged events start fresh.
// The tests talk to the server through its two ports and check the effect either in the reply or
// directly on host_.Server().
class AdminServerTest : public testing::Test {
 protected:
  int32_t AdminPort() { return host_.Server().AdminPort(); }

  // The server's clock, set to `start`; the test moves it through the reference. It lives as long as
  // the server, which still reads it while it stops.
  TDateTime& FixClock(TDateTime start) {
    // The value is in place before SetClock installs the reader, so the first time read through it
    // is already `start`.
    clock_ = start;
    host_.Server().SetClock([this] { return clock_; });
    return clock_;
  }

  // A main-port client logged in as `user`; its session id.
  uint32_t MainLogin(TRawClient& raw, const std::string& user, const std::string& password) {
    // Every failure on the way (connect, handshake, login) comes back as 0, so callers check the
    // result against 0 before using it as an id.
    if (!raw.Connect(host_.Port()) || raw.ConnectAs(kEngineVersion) != 0) return 0;
    // The id is part of the answer to the handshake, so it is read before Login sends the next
    // request.
    const uint32_t id = raw.Reply().ReadUInt32();
    return raw.Login(user, password) == 0 ? id : 0;
  }

  // Must stay declared above host_: members are destroyed in reverse order, so the clock outlives
  // the server that reads it.
  TDateTime clock_ = 0;
  test::TServerHost host_;
};

// Runs a table of requests over one administrator session. Each case names the request code,
// writes its parameters, if it has some, and checks the reply with its own reader.
TEST_F(AdminServerTest, ServerInformationRequests) {
  // With the clock held still, the local time in the reply can be compared with the exact value.
  // The UTC request is compared with the real time instead, within a minute.
  TDateTime& clock = FixClock(EncodeDate(2026, 7, 1) + EncodeTime(9, 30, 0, 0));
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  struct TCase {
    const char* Name;
    uint16_t Code;
    // Left empty for requests that carry no parameters; the loop hands it to Call as it is.
    std::function<void(TFrameWriter&)> Items;
    std::function<void(TFrameReader&)> Reply;
  };
  const TCase cases[] = {
      {"session parameters", REQUEST_SESSIONPARAMS, {}, [](TFrameReader& r) { EXPECT_TRUE(r.AtEnd()); }},
      {"name", REQUEST_GETSERVERNAME, {}, [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "KORSVC"); }},
      {"description",
       REQUEST_GETSERVERDESC,
       {},
       [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "VASKOR Database Server"); }},
      {"memory", REQUEST_GETMEMORYUSAGE, {}, [](TFrameReader& r) { EXPECT_EQ(r.ReadDouble(), 0.0); }},
      {"main port",
       REQUEST_GETMAINPORT,
       {},
       [&](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), host_.Server().MainPort()); }},
      {"admin port",
       REQUEST_GETADMINPORT,
       {},
       [&](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), AdminPort()); }},
      {"main address",
       REQUEST_GETMAINADDRESS,
       {},
       [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "127.0.0.1"); }},
      {"admin address",
       REQUEST_GETADMINADDRESS,
       {},
       [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "127.0.0.1"); }},
      {"sessions", REQUEST_GETSESSIONS, {}, [](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), 0); }},
      {"connected sessions",
       REQUEST_GETCONNECTEDSESSIONS,
       {},
       [](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), 0); }},
      {"session 0", REQUEST_GETSESSIONINFO, [](TFrameWriter& w) { w.WriteInt32(0); },
       [](TFrameReader& r) {
         // Positions start at 1, as the later tests use them, so 0 names no session. The reply is
         // then a lone false with no session fields after it.
         EXPECT_FALSE(r.ReadBool());
         EXPECT_TRUE(r.AtEnd());
       }},
      {"disconnect unknown", REQUEST_DISCONNECTSESSION, [](TFrameWriter& w) { w.WriteUInt32(77); },
       [](TFrameReader& r) { EXPECT_FALSE(r.ReadBool()); }},
      {"remove unknown", REQUEST_REMOVESESSION, [](TFrameWriter& w) { w.WriteUInt32(77); },
       [](TFrameReader& r) { EXPECT_FALSE(r.ReadBool()); }},
      {"local time",
       REQUEST_GETDATETIME,
       {},
       [&](TFrameReader& r) { EXPECT_DOUBLE_EQ(r.ReadDouble(), clock); }},
      {"UTC time",
       REQUEST_GETUTCDATETIME,
       {},
       [](TFrameReader& r) { EXPECT_NEAR(r.ReadDouble(), NowUTC(), 60 * kSecond); }},
      {"log count without a hook",
       REQUEST_GETLOGCOUNT,
       {},
       [](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), 0); }},
      {"log record without a hook", REQUEST_GETLOGRECORD, [](TFrameWriter& w) { w.WriteInt32(3); },
       [](TFrameReader& r) {
         const std::span<const uint8_t> record = r.ReadParamSpan();
         // Without a hook the record still has its full size, filled with zeros. ASSERT returns
         // only from this lambda, so a wrong size skips the content check but not the remaining
         // cases.
         ASSERT_EQ(record.size(), kServerLogRecordSize);
         EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; }));
       }},
  };
  // The session counts of 0 in the table hold although this administrator is logged in, because
  // those requests count main-port sessions only.
  for (const TCase& test : cases) {
    // A refused request stops the test here, so no case decodes the reply of a call that failed.
    ASSERT_EQ(admin.Call(test.Code, test.Items), 0) << test.Name;
    test.Reply(admin.Reply());
  }
}

// The server keeps no log of its own for these requests: the count and the record bytes come from
// the host's hooks and must arrive unchanged.
TEST_F(AdminServerTest, LogRequestsReachTheHostsHooks) {
  host_.Engine().SetServerLogCountHook([](int& count) { count = 42; });
  host_.Engine().SetServerLogRecordHook([](int32_t number, TServerLogRecord& record) {
    // The requested number goes into the first byte and a marker into the last, so the checks
    // below show that the number reached the hook and that the record came back whole, at both
    // ends.
    record.fill(0);
    record[0] = static_cast<uint8_t>(number);
    record[kServerLogRecordSize - 1] = 0xEE;
  });
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  ASSERT_EQ(admin.Call(REQUEST_GETLOGCOUNT), 0);
  EXPECT_EQ(admin.Reply().ReadInt32(), 42);
  ASSERT_EQ(admin.Call(REQUEST_GETLOGRECORD, [](TFrameWriter& w) { w.WriteInt32(9); }), 0);
  const std::span<const uint8_t> record = admin.Reply().ReadParamSpan();
  ASSERT_EQ(record.size(), kServerLogRecordSize);
  EXPECT_EQ(record[0], 9);
  EXPECT_EQ(record[kServerLogRecordSize - 1], 0xEE);
}

// Follows one user's connection count through disconnect, repeated disconnect and remove. The
// count must fall once for each connection that ends, whichever request ends it and however often
// a request is repeated.
TEST_F(AdminServerTest, DisconnectAndRemoveGiveBackTheUserConnectionOnce) {
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  TConfiguration& config = host_.Server().Configuration();
  // Sends a request that takes a session id and returns the reply's flag: true when the server
  // found that session, false when it did not.
  auto call = [&](uint16_t code, uint32_t id) {
    EXPECT_EQ(admin.Call(code, [id](TFrameWriter& w) { w.WriteUInt32(id); }), 0);
    return admin.Reply().ReadBool();
  };
  // For the two counting requests, which take no parameters and answer with one integer.
  auto count = [&](uint16_t code) {
    EXPECT_EQ(admin.Call(code), 0);
    return admin.Reply().ReadInt32();
  };

  TRawClient first(host_.Engine());
  const uint32_t id = MainLogin(first, "mara", "ink");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(config.GetUserConnections("mara"), 1);
  // Sessions are asked for by position, counted from 1, not by id; the id is in the reply.
  ASSERT_EQ(admin.Call(REQUEST_GETSESSIONINFO, [](TFrameWriter& w) { w.WriteInt32(1); }), 0);
  TFrameReader& info = admin.Reply();
  EXPECT_TRUE(info.ReadBool());
  EXPECT_EQ(info.ReadUInt32(), id);
  // The fields can only be read in order, so the two times are read and dropped to reach the user
  // name.
  info.ReadDouble();
  info.ReadDouble();
  EXPECT_EQ(info.ReadString(), "mara");
  EXPECT_EQ(info.ReadString(), "127.0.0.1");

  // Disconnected: the connection ends, the logged-in session stays dead, the user's connection is back.
  EXPECT_TRUE(call(REQUEST_DISCONNECTSESSION, id));
  // The client sees its connection end, which shows that the request did more than change the
  // session's state on the server.
  EXPECT_TRUE(first.ClosedByServer());
  EXPECT_EQ(config.GetUserConnections("mara"), 0);
  // The dead session still counts among all sessions but no longer among the connected ones.
  EXPECT_EQ(count(REQUEST_GETSESSIONS), 1);
  EXPECT_EQ(count(REQUEST_GETCONNECTEDSESSIONS), 0);
  ASSERT_EQ(admin.Call(REQUEST_GETSESSIONINFO, [](TFrameWriter& w) { w.WriteInt32(1); }), 0);
  TFrameReader& dead = admin.Reply();
  EXPECT_TRUE(dead.ReadBool());
  dead.ReadUInt32();
  dead.ReadDouble();
  dead.ReadDouble();
  EXPECT_EQ(dead.ReadString(), "mara");
  EXPECT_EQ(dead.ReadString(), "") << "no current connection";
  dead.ReadBool();
  // The second address field still holds where the session last came from, although the current
  // one is empty.
  EXPECT_EQ(dead.ReadString(), "127.0.0.1");
  // A dead session disconnected again changes no count.
  TRawClient second(host_.Engine());
  // A new login brings the user's count back to 1. If the dead session gave its connection back a
  // second time, the count would show 0 below.
  ASSERT_NE(MainLogin(second, "mara", "ink"), 0u);
  EXPECT_TRUE(call(REQUEST_DISCONNECTSESSION, id));
  EXPECT_EQ(count(REQUEST_GETCONNECTEDSESSIONS), 1);
  EXPECT_EQ(config.GetUserConnections("mara"), 1);
  // The first remove finds the dead session and the second finds nothing, so the replies are true
  // and then false. Only the live session is left.
  EXPECT_TRUE(call(REQUEST_REMOVESESSION, id));
  EXPECT_FALSE(call(REQUEST_REMOVESESSION, id));
  EXPECT_EQ(count(REQUEST_GETSESSIONS), 1);

  // A live session removed: its connection ends and gives its user connection back.
  ASSERT_EQ(admin.Call(REQUEST_GETSESSIONINFO, [](TFrameWriter& w) { w.WriteInt32(1); }), 0);
  admin.Reply().ReadBool();
  // With the dead session gone, position 1 is the second client's session, and its id is taken
  // from the reply.
  const uint32_t live = admin.Reply().ReadUInt32();
  // Removing a live session has to do the work of a disconnect too: end the connection and return
  // the user's count to 0.
  EXPECT_TRUE(call(REQUEST_REMOVESESSION, live));
  EXPECT_TRUE(second.ClosedByServer());
  EXPECT_EQ(config.GetUserConnections("mara"), 0);
  EXPECT_EQ(count(REQUEST_GETSESSIONS), 0);
  EXPECT_EQ(count(REQUEST_GETCONNECTEDSESSIONS), 0);
}

// Takes an administrator's session through its possible ends: gone with the connection when nobody
// logged in, kept for a reconnect after a drop, removed by the sweep, and freed by a logout.
TEST_F(AdminServerTest, ADroppedAdministratorReconnectsOrIsSwept) {
  TDataServer& server = host_.Server();
  TConfiguration& config = server.Configuration();
  TDateTime& clock = FixClock(EncodeDate(2026, 7, 1));

  // Without login the session goes with its connection.
  {
    TAdminClient anonymous(host_.Engine());
    ASSERT_EQ(anonymous.Open(AdminPort()), 0);
    anonymous.Drop();
  }
  // Drop acts on the client's side, and the server notices on its own thread. Waiting until it has
  // finished the connection keeps the count below from being read too early.
  ASSERT_TRUE(server.WaitForAdminConnectionsEnded(test::kClientWaitMs));
  EXPECT_EQ(server.GetAdminSessionCount(), 0);

  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  const uint32_t id = admin.SessionId();
  admin.Drop();
  ASSERT_TRUE(server.WaitForAdminConnectionsEnded(test::kClientWaitMs));
  EXPECT_EQ(server.GetAdminSessionCount(), 1);
  // The session survives the drop, but the user's connection is given back at once, so a dropped
  // administrator does not use up the user's limit.
  EXPECT_EQ(config.GetUserConnections("boss"), 0);
  EXPECT_EQ(host_.Events(leDisconnect).back().Message, "Admin connection closed");

  TAdminClient again(host_.Engine());
  // Only one session exists, so id + 1 belongs to nobody and the server refuses it.
  EXPECT_EQ(again.Reopen(AdminPort(), id + 1), VASKOR_REMOTECONNECT);
  TAdminClient back(host_.Engine());
  ASSERT_EQ(back.Reopen(AdminPort(), id), 0);
  EXPECT_EQ(host_.Events(leReconnect).back().Message, "Admin re-connection accepted");
  EXPECT_EQ(back.Call(REQUEST_GETSERVERNAME), 0);
  // The reconnect takes the user connection again, which the drop had given back.
  EXPECT_EQ(config.GetUserConnections("boss"), 1);
  // Dropped once more so that the session is dead when the sweep runs.
  back.Drop();
  ASSERT_TRUE(server.WaitForAdminConnectionsEnded(test::kClientWaitMs));

  // The sweep keeps it while young and within the limit, and removes it past the lifetime.
  server.SweepDeadSessions();
  EXPECT_EQ(server.GetAdminSessionCount(), 1);
  // The lifetime is in seconds; one more second puts the session's age past it. Nothing else moves
  // the clock, so the first sweep saw the session at age 0.
  clock += (config.GetSettings().DeadSessionLifetime + 1) * kSecond;
  server.SweepDeadSessions();
  EXPECT_EQ(server.GetAdminSessionCount(), 0);
  EXPECT_EQ(host_.Events(leDeadSessionRemoved).back().Message, "Dead admin session removed");

  // A logout frees the session at once.
  TAdminClient leaving(host_.Engine());
  ASSERT_TRUE(leaving.OpenAs(AdminPort(), "boss", "key"));
  // Send is used instead of Call because the server ends the connection on a logout, which the
  // next line checks.
  ASSERT_TRUE(leaving.Send(REQUEST_LOGOUT));
  EXPECT_TRUE(leaving.ClosedByServer());
  ASSERT_TRUE(server.WaitForAdminConnectionsEnded(test::kClientWaitMs));
  EXPECT_EQ(server.GetAdminSessionCount(), 0);
  EXPECT_EQ(config.GetUserConnections("boss"), 0);
}

// Main-port clients keep changing their own passwords while an administrator stops and starts the
// main listener: every change the server acknowledged is in the configuration at the end.
TEST_F(AdminServerTest, StopAndStartUnderLoadLoseNoAcknowledgedChange) {
  // Four clients with 25 changes each make 100 changes, spread around five restarts.
  constexpr int kClients = 4;
  constexpr int kChanges = 25;
  constexpr int kRestarts = 5;
  TConfiguration& config = host_.Server().Configuration();
  for (int c = 0; c < kClients; ++c)
    ASSERT_TRUE(config.AddUser("w" + std::to_string(c), "pw0", 100, false, ""));

  // Guards `running` and serves the waits on `changed`, both the clients' and the administrator's.
  std::mutex lock;
  std::condition_variable changed;
  bool running = true;
  std::atomic<int> acknowledged{0};
  // The number of the last password known to be stored, for each client. A client thread touches
  // only its own slot, so the main thread may read the slots only after the joins.
  std::vector<int> acked(kClients, 0);
  // The number of the last password sent. It is ahead of acked while an answer is outstanding or
  // was lost.
  std::vector<int> attempted(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string user = "w" + std::to_string(c);
      int failures = 0;
      // The failure limit ends a client that can no longer get in, so the test fails on its count
      // instead of hanging.
      while (acked[c] < kChanges && failures < 200) {
        TRawClient raw(host_.Engine());
        const bool connected = raw.Connect(host_.Port()) && raw.ConnectAs(kEngineVersion) == 0;
        // Logs in with the last password known to be stored; -1 stands for a connection that was
        // not made.
        int32_t login = connected ? raw.Login(user, "pw" + std::to_string(acked[c])) : -1;
        // Example: with acked 7 the client sends pw8 and loses the connection. If pw7 is then
        // refused, pw8 is in force and acked becomes 8. Without this step the client would go on
        // trying pw7 until it ran out of failures.
        if (login == VASKOR_REMOTEINVLOGIN && attempted[c] != acked[c]) {
          // The change was made but its answer was lost with the connection.
          acked[c] = attempted[c];
          continue;
        }
        if (login != 0) {
          ++failures;
          std::unique_lock<std::mutex> guard(lock);
          // While the listener is stopped the client sleeps here instead of spending its failures
          // on refused connections. When `running` is true the wait returns at once.
          changed.wait_for(guard, std::chrono::seconds(5), [&] { return running; });
          continue;
        }
        while (acked[c] < kChanges) {
          // Noted before the request goes out, so that a lost answer can be told from a change
          // that was never sent.
          attempted[c] = acked[c] + 1;
          raw.Send(kRequestChangeOwnPassword, [&](TFrameWriter& w) {
            w.WriteStringParam(user);
            w.WriteStringParam("pw" + std::to_string(attempted[c]));
          });
          // A missing answer or an error leaves acked as it was and goes back to the outer loop,
          // where a new login finds out which password is in force.
          if (!raw.Receive() || raw.Reply().Code() != 0) break;
          acked[c] = attempted[c];
          ++acknowledged;
          changed.notify_all();
        }
      }
    });
  }

  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  for (int r = 1; r <= kRestarts; ++r) {
    {
      std::unique_lock<std::mutex> guard(lock);
      // Spreads the stops over the load: with 100 changes and five restarts they wait for 16, 33,
      // 50, 66 and 83 acknowledged changes. After ten seconds the stop goes ahead anyway.
      changed.wait_for(guard, std::chrono::seconds(10),
                       [&] { return acknowledged.load() >= r * kClients * kChanges / (kRestarts + 1); });
      // Cleared before the stop, so a client that loses its connection waits for the restart.
      running = false;
    }
    ASSERT_EQ(admin.Call(REQUEST_STOPSERVER), 0);
    ASSERT_EQ(admin.Call(REQUEST_GETUPTIME), 0);
    // The administration port keeps answering while the main listener is stopped, and -1 is the
    // uptime of a stopped server.
    EXPECT_EQ(admin.Reply().ReadInt64(), -1);
    ASSERT_EQ(admin.Call(REQUEST_GETCONNECTEDSESSIONS), 0);
    // By the time the stop is answered, no main-port session is connected any more.
    EXPECT_EQ(admin.Reply().ReadInt32(), 0);
    ASSERT_EQ(admin.Call(REQUEST_STARTSERVER), 0);
    ASSERT_EQ(admin.Call(REQUEST_GETUPTIME), 0);
    EXPECT_GE(admin.Reply().ReadInt64(), 0);
    {
      std::lock_guard<std::mutex> guard(lock);
      // Changed under the lock, so a client that is just testing the flag cannot miss the
      // notification that follows.
      running = true;
    }
    changed.notify_all();
  }
  for (std::thread& client : clients) client.join();

  // A separate configuration read from the file, so the checks are about what was written and not
  // about what the running server holds in memory.
  TConfiguration loaded;
  loaded.SetFileName(host_.Server().ConfigFileName());
  loaded.Load();
  for (int c = 0; c < kClients; ++c) {
    const std::string user = "w" + std::to_string(c);
    EXPECT_EQ(acked[c], kChanges) << user;
    EXPECT_TRUE(loaded.CheckLogin(user, "pw" + std::to_string(acked[c]))) << user;
  }
  // One stop event for each round; the host itself is still running at this point.
  EXPECT_EQ(host_.Events(leServerStop).size(), static_cast<size_t>(kRestarts));
}

// Uptime is measured on the server's own clock, which the test moves by hand, so the expected
// seconds are exact.
TEST_F(AdminServerTest, TheUptimeCountsFromTheLastStart) {
  TDateTime& clock = FixClock(EncodeDate(2026, 7, 1));
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  ASSERT_EQ(admin.Call(REQUEST_STOPSERVER), 0);
  EXPECT_EQ(admin.Call(REQUEST_STOPSERVER), 0);  // stopped already: nothing
  ASSERT_EQ(admin.Call(REQUEST_GETUPTIME), 0);
  EXPECT_EQ(admin.Reply().ReadInt64(), -1);
  ASSERT_EQ(admin.Call(REQUEST_STARTSERVER), 0);
  // The start was stamped with the unmoved clock, so the uptime is the 90 seconds added here.
  clock += 90 * kSecond;
  ASSERT_EQ(admin.Call(REQUEST_GETUPTIME), 0);
  EXPECT_EQ(admin.Reply().ReadInt64(), 90);
}

// Twenty administrators at once, each adding a user and an event and rewriting the settings: the file
// they leave loads and holds every change.
TEST_F(AdminServerTest, TwentyAdministratorsAtOnceLeaveAFileThatLoads) {
  constexpr int kAdmins = 20;
  // The threads only count their failures; the main thread checks the sum after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kAdmins; ++k) {
    threads.emplace_back([&, k] {
      TAdminClient admin(host_.Engine());
      if (!admin.OpenAs(AdminPort(), "boss", "key")) {
        ++failures;
        return;
      }
      const std::string name = "u" + std::to_string(k);
      // Each administrator sends a whole set of settings based on what it read here, so the last
      // one written wins as a whole.
      TConfigSettings settings = host_.Server().Configuration().GetSettings();
      // The limit tells whose settings won: 100 for the first administrator up to 119 for the
      // twentieth.
      settings.ConnectionLimit = static_cast<uint16_t>(100 + k);
      TConfigEvent event;
      event.RunKind = kEventDays;
      // A different interval for each event, so that an event stored under another one's name
      // would be noticed.
      event.Interval = static_cast<uint16_t>(k + 1);
      // The elements of a braced list are evaluated from left to right, so each administrator adds
      // its user, then changes the settings, then adds its event.
      const int32_t results[] = {
          admin.Call(REQUEST_ADDUSER,
                     [&](TFrameWriter& w) {
                       w.WriteStringParam(name);
                       w.WriteStringParam("pw");
                       w.WriteStringParam("");
                       w.WriteBool(false);
                       w.WriteUInt16(5);
                     }),
          admin.Call(REQUEST_MODIFYCONFIG, [&](TFrameWriter& w) { test::WriteSettingsItems(w, settings); }),
          admin.Call(REQUEST_ADDEVENT,
                     [&](TFrameWriter& w) {
                       w.WriteStringParam("e" + std::to_string(k));
                       w.WriteStringParam("");
                       test::WriteEventItems(w, event);
                     }),
      };
      // Adds 1 for each request that did not return 0.
      for (int32_t result : results) failures += result != 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  TConfiguration loaded;
  loaded.SetFileName(host_.Server().ConfigFileName());
  loaded.Load();
  for (int k = 0; k < kAdmins; ++k) {
    EXPECT_TRUE(loaded.CheckLogin("u" + std::to_string(k), "pw")) << k;
    TConfigEvent event;
    ASSERT_TRUE(loaded.GetEvent("e" + std::to_string(k), event)) << k;
    EXPECT_EQ(event.Interval, k + 1);
  }
  // Which administrator came last is not fixed, so only the range can be checked. The file must
  // also agree with the running server, which shows that the last change in memory was the last
  // one written.
  const uint16_t limit = loaded.GetSettings().ConnectionLimit;
  EXPECT_TRUE(limit >= 100 && limit < 100 + kAdmins);
  EXPECT_EQ(limit, host_.Server().Configuration().GetSettings().ConnectionLimit);
}

// The fuzz target's exercise, bounded: real frames of every administration request, as they are and
// mutated in lengths, counts, codes and bytes.
TEST(AdminFrames, RealAndMutatedFramesEndInWholeRepliesOnly) {
  for (const auto& seed : test::SampleAdminInputs()) EXPECT_EQ(test::ServeUntrustedAdminFrames(seed), "");
  const std::vector<std::vector<uint8_t>> seeds = test::SampleAdminInputs(false);
  // A fixed seed gives the same inputs on every run, so the round number in a failure is enough to
  // find the input again.
  std::mt19937 random(44);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> input = seeds[random() % seeds.size()];
    // The first byte is set to 0 to 3 here and the edits below start at index 1, so they leave it
    // alone. A sample must therefore hold at least one byte.
    input[0] = static_cast<uint8_t>(random() % 4);
    const int edits = 1 + static_cast<int>(random() % 3);
    // Cutting can leave a single byte; the size check then stops the edits, because the remainder
    // below would divide by zero.
    for (int e = 0; e < edits && input.size() > 1; ++e) {
      const size_t at = 1 + random() % (input.size() - 1);
      switch (random() % 4) {
        case 0:
          input[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          // Cuts the input at this place, so a frame can end in the middle of a field.
          input.resize(at);
          break;
        case 2:
          // Overwrites four bytes with a random integer, but only where all four fit inside the
          // input.
          if (at + 4 <= input.size()) PutInt32LE(input.data() + at, static_cast<int32_t>(random()));
          break;
        default:
          input.insert(input.begin() + static_cast<ptrdiff_t>(at), input.begin() + 1, input.end());
          break;
      }
    }
    ASSERT_EQ(test::ServeUntrustedAdminFrames(input), "") << "round " << round;
  }
}

}  // namespace
}  // namespace vaskor
