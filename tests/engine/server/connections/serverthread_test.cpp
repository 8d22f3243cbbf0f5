// The main port end to end over loopback: the engine's own remote session against an in-process
// server (connect, login, session parameters, databases, transactions, passwords, ping, a lost
// connection and its reconnect, logout), the refusals with their codes and log events, and the
// exchanges only a hand-made client can send (wrong states, bad frames, handles of the wrong kind).
#include "engine/server/connections/serverthread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/net/socket.h"
#include "platform/rtl/bytes.h"
#include "tests/support/admin_client.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/server_fixture.h"

namespace vaskor::test {
namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char above 127 may have.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Fixture with one client engine, shared by the sessions of a test, and one in-process server that
// Host() can replace. The tests compare whole lists of log messages, which works because a new
// host starts with no events from an earlier one.
class ServerThreadTest : public ::testing::Test {
 public:
  void SetUp() override {
    client_.Start("client.lck", TServerSettings{});
    Host();
  }
  // The order matters: the sessions use both the client engine and the server, so they go first,
  // then the server, and the client engine stops last.
  void TearDown() override {
    sessions_.clear();
    host_.reset();
    client_.Stop();
  }

  // Builds a new server in place of the current one. The sessions go first because they are aimed
  // at the old server, so references returned by NewSession() before this call dangle after it.
  // The old host is destroyed before the new one is constructed, so two never run side by side.
  // The table "orders" created here is the one the tests expect to find in "Shop".
  TServerHost& Host(const std::function<void(TServerSettings&)>& configure = {}) {
    sessions_.clear();
    host_.reset();
    host_ = std::make_unique<TServerHost>(configure);
    CreateTableFiles(host_->ShopPath(), "orders");
    return *host_;
  }
  // Gives a session that is aimed at the host but not yet connected. The reference stays good
  // while more sessions are added, because the vector holds pointers and its growth does not move
  // the sessions; it ends when Host() or TearDown() clears the vector.
  TDataSession& NewSession(const std::string& user = "mara", const std::string& password = "ink") {
    sessions_.push_back(std::make_unique<TDataSession>(client_));
    AimAtHost(*sessions_.back(), *host_, user, password);
    return *sessions_.back();
  }
  TDataSession& LoggedIn() {
    TDataSession& session = NewSession();
    session.Connect();
    session.Login();
    return session;
  }
  // The cast is by reference, so a database object of another type throws std::bad_cast instead of
  // yielding a null pointer.
  TDataDirectory& Open(TDataSession& session, const std::string& name) {
    return dynamic_cast<TDataDirectory&>(*session.OpenDatabase(name, "", false, false, false));
  }
  // Returns the messages of one event in the order the host lists them. Comparing the result with
  // a one-element list therefore checks the text and also that the event was logged just once.
  std::vector<std::string> Messages(uint8_t event) {
    std::vector<std::string> found;
    for (const TServerLogged& entry : host_->Events(event)) found.push_back(entry.Message);
    return found;
  }
  // Stops the server while clients send requests as fast as they can; the stop must end within 5 s.
  void StopWithClientsInMidRequest();
  // Reads the whole settings, changes them and writes them back, so that the fields a test does
  // not touch keep their values. It works on the running server.
  void ConfigureSettings(const std::function<void(TConfigSettings&)>& change) {
    TConfiguration& config = host_->Server().Configuration();
    TConfigSettings settings = config.GetSettings();
    change(settings);
    config.ModifySettings(settings);
  }

  TDataEngine client_;
  std::unique_ptr<TServerHost> host_;
  std::vector<std::unique_ptr<TDataSession>> sessions_;
};

// ---------------------------------------------------------------------------------------------
// The remote session against the server

TEST_F(ServerThreadTest, ARemoteSessionWorksThroughAWholeSession) {
  TDataSession& session = LoggedIn();
  EXPECT_EQ(session.ServerVersion(), kServerVersion);
  EXPECT_EQ(session.ServerFlag(), 1);
  EXPECT_NE(session.SessionId(), 0);
  session.SetLockRetryCount(3);
  session.SendSessionParams();

  TDataDirectory& shop = Open(session, "Shop");
  std::vector<std::string> names;
  shop.GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"orders"});
  EXPECT_TRUE(shop.TableExists("orders", false, false));
  EXPECT_FALSE(shop.TableExists("nothing", false, false));

  // The first transaction names no tables and is committed, the second names its table and is
  // rolled back. The state is checked once inside a transaction and once after both, so a commit
  // or rollback that left one open would show.
  shop.StartTransaction(false);
  EXPECT_TRUE(shop.InTransaction());
  shop.Commit(false, true, false);
  shop.StartTransaction(false, std::vector<std::string>{"orders"});
  shop.Rollback(false);
  EXPECT_FALSE(shop.InTransaction());

  session.AddPassword("crow");
  session.RemovePassword("crow");
  session.RemoveAllPasswords();

  // The in-memory database has no table files of its own, so it lists nothing while "Shop" lists
  // "orders". The backup test opens it as "memory", so the case of the name does not matter.
  TDataDirectory& memory = Open(session, "MEMORY");
  memory.GetTableNames(names);
  EXPECT_TRUE(names.empty());
  session.CloseDatabase(&memory);

  {
    TServerSessionInfo info;
    ASSERT_TRUE(host_->Server().GetSessionInfo(1, info));
    EXPECT_EQ(info.UserName, "mara");
    // The client holds the id signed and the server unsigned; the cast compares the same 32 bits.
    EXPECT_EQ(info.SessionId, static_cast<uint32_t>(session.SessionId()));
  }
  session.Logout();
  // The server ends the connection on a thread of its own, after the client has already gone on.
  // Without this wait the counts and log lists below would race with it.
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().GetSessionCount(), 0);
  EXPECT_EQ(Messages(leConnect), std::vector<std::string>{"Connection accepted"});
  EXPECT_EQ(Messages(leLogin), std::vector<std::string>{"Login"});
  EXPECT_EQ(Messages(leLogout), std::vector<std::string>{"Logout"});
  EXPECT_EQ(Messages(leDisconnect), std::vector<std::string>{"Connection closed"});
  // Logging in took one user connection from the configuration's count; a logout that failed to
  // give it back would use up the user's limit over time.
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 0);
}

TEST_F(ServerThreadTest, EncryptedAndCompressedConnectionsCarryTheSameExchanges) {
  // The three cases are compression alone, encryption alone and both together, so a fault in one
  // layer can be told from a fault in their combination.
  const struct {
    bool Encrypted;
    uint8_t Compression;
  } cases[] = {{false, 6}, {true, 0}, {true, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Encrypted) + "/" + std::to_string(c.Compression));
    TDataSession& session = NewSession();
    session.SetRemoteEncryption(c.Encrypted);
    session.SetRemoteCompression(c.Compression);
    session.Connect();
    session.Login();
    TDataDirectory& shop = Open(session, "Shop");
    std::vector<std::string> names;
    shop.GetTableNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    session.AddPassword(std::string(3000, 'k'));  // large enough to be compressed
    // Drops the connection without a logout, so the server session and its open database survive
    // for the next request to reconnect to.
    session.Disconnect();
    shop.GetTableNames(names);  // after a reconnect, under the same cipher
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    session.Logout();
  }
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().GetSessionCount(), 0);
}

TEST_F(ServerThreadTest, ALostConnectionReconnectsToTheSameSessionWithItsDatabases) {
  TDataSession& session = LoggedIn();
  TDataDirectory& shop = Open(session, "Shop");
  // Remembered before the loss: after the reconnect the same id must still hold, which tells a
  // resumed session from a new login.
  const int32_t id = session.SessionId();
  session.Disconnect();  // the connection is lost; the server session stays
  std::vector<std::string> names;
  shop.GetTableNames(names);  // reconnects first, then asks with the old handle
  EXPECT_EQ(names, std::vector<std::string>{"orders"});
  EXPECT_EQ(session.SessionId(), id);
  EXPECT_EQ(host_->Server().GetSessionCount(), 1);
  EXPECT_EQ(Messages(leReconnect), std::vector<std::string>{"Re-connection accepted"});
  // One, not two: the reconnect counts the user again only in place of the lost connection.
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 1);
  session.Logout();
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().GetSessionCount(), 0);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 0);
}

TEST_F(ServerThreadTest, ADroppedLoggedInConnectionLeavesADeadSessionAndGivesBackTheUserConnection) {
  TDataSession& session = LoggedIn();
  session.Disconnect();
  // No logout was sent, so what ends is the connection and not the session. The counts then differ
  // on purpose: one session exists, none is connected, and the user's connection is given back so
  // that a dead session does not use up the limit.
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().GetSessionCount(), 1);
  EXPECT_EQ(host_->Server().GetConnectedSessionCount(), 0);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 0);
}

TEST_F(ServerThreadTest, RefusedConnectsAndLoginsGiveTheirCodesAndLogEvents) {
  // One refusal. Settings acts while the host is built, for what must be fixed before the server
  // starts; Configure acts on the running server. Either may be empty. The rest is the login to
  // try, the code the client must see, and the event and message the server must log.
  struct TCase {
    const char* Name;
    std::function<void(TServerSettings&)> Settings;
    std::function<void(ServerThreadTest&)> Configure;
    std::string User, Password;
    uint16_t Code;
    uint8_t Event;
    const char* Message;
  };
  const TCase cases[] = {
      {"encryption",
       [](TServerSettings& s) { s.ServerEncryptedOnly = true; },
       {},
       "mara",
       "ink",
       VASKOR_REMOTEENCRYPTREQ,
       leEncryptionRequired,
       "Connection rejected, encrypted connection required"},
      {"limit",
       {},
       [](ServerThreadTest& t) { t.ConfigureSettings([](TConfigSettings& s) { s.ConnectionLimit = 0; }); },
       "mara",
       "ink",
       VASKOR_REMOTEMAXCONNECT,
       leMaxConnections,
       "Connection rejected, max connections reached"},
      {"address",
       {},
       [](ServerThreadTest& t) {
         t.ConfigureSettings([](TConfigSettings& s) { s.BlockedAddresses = {"127.0.0.*"}; });
       },
       "mara",
       "ink",
       VASKOR_REMOTEADDRESSBLOCK,
       leAddressBlocked,
       "Connection rejected, address is blocked"},
      {"password", {}, {}, "mara", "wrong", VASKOR_REMOTEINVLOGIN, leInvalidLogin, "Invalid login"},
      {"blocked logins",
       {},
       [](ServerThreadTest& t) { t.ConfigureSettings([](TConfigSettings& s) { s.LoginsBlocked = true; }); },
       "mara",
       "ink",
       VASKOR_REMOTENOLOGIN,
       leLoginDenied,
       "Login denied"},
      {"user limit",
       {},
       [](ServerThreadTest& t) {
         // The limit becomes 1 and that one connection is counted by hand in the next line, so the
         // login under test would be the second and is refused without a real first client.
         t.host_->Server().Configuration().ModifyUser("mara", "ink", 1, false, "");
         t.host_->Server().Configuration().AddUserConnection("mara");
       },
       "mara",
       "ink",
       VASKOR_REMOTEMAXCONNECT,
       leMaxConnections,
       "Connection rejected, max user connections reached"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new host for each case: settings such as a connection limit of 0 must not leak into the
    // next case, and the log must hold this case's events alone.
    Host(c.Settings);
    if (c.Configure) c.Configure(*this);
    TDataSession& session = NewSession(c.User, c.Password);
    // Some refusals come at the connect and others at the login. Catching both calls together lets
    // one table describe them all.
    const TRaised raised = CatchRaised([&] {
      session.Connect();
      session.Login();
    });
    EXPECT_EQ(raised.Code, c.Code);
    EXPECT_EQ(Messages(c.Event), std::vector<std::string>{c.Message});
    EXPECT_FALSE(session.LoggedIn());
  }
}

TEST_F(ServerThreadTest, ADatabaseTheUserMayNotReadIsUnknown) {
  host_->Server().Configuration().AddUser("ned", "pen", 100, false, "");
  // Clearing bit 0 leaves the user with every database right but reading. The other rights do not
  // help: without this one the database is treated as if it did not exist.
  host_->Server().Configuration().AddDatabaseUser("Shop", "ned", kAllDatabaseRights & ~1);
  // The user "mara" is the control: she runs the same steps and opens "Shop" with code 0, so the
  // refusal of "ned" comes from his rights and not from the database.
  for (const char* user : {"mara", "ned"}) {
    TDataSession& session = NewSession(user, user == std::string("mara") ? "ink" : "pen");
    session.Connect();
    session.Login();
    const TRaised missing = CatchRaised([&] { session.OpenDatabase("Cellar", "", false, false, false); });
    // A database that does not exist gives the same code as one the user may not read, so the
    // answer does not reveal that "Shop" is there.
    EXPECT_EQ(missing.Code, VASKOR_REMOTENODB);
    EXPECT_EQ(missing.Database, "Cellar");
    const TRaised shop = CatchRaised([&] { session.OpenDatabase("Shop", "", false, false, false); });
    EXPECT_EQ(shop.Code, user == std::string("mara") ? 0 : VASKOR_REMOTENODB) << user;
  }
}

TEST_F(ServerThreadTest, BackupsNeedTheBackupRightExceptInMemoryWhichHasAllRights) {
  TConfiguration& config = host_->Server().Configuration();
  config.AddUser("ned", "pen", 100, false, "");
  // Takes away rights 9 and 10 and leaves the others, so "Shop" still opens and the refusal can
  // come from the backup request alone.
  config.AddDatabaseUser("Shop", "ned", kAllDatabaseRights & ~((1 << 9) | (1 << 10)));
  TDataSession& session = NewSession("ned", "pen");
  session.Connect();
  session.Login();
  TDataDirectory& shop = Open(session, "Shop");
  EXPECT_EQ(CatchRaised([&] { shop.Backup("shop.bak", "", false, false, {}, 0); }).Code,
            VASKOR_REMOTENOTAUTH);
  std::string description;
  std::vector<std::string> tables;
  TDateTime time = 0;
  EXPECT_EQ(CatchRaised([&] { shop.GetBackupInfo("shop.bak", description, tables, time); }).Code, 0)
      << "the info request reports failures as its result";

  // The same user without backup rights now uses the in-memory database, where the backup must
  // succeed. The grant made above for "Shop" has no bearing on it.
  TDataDirectory& memory = Open(session, "memory");
  int progress = 0;
  std::vector<std::string> lines;
  // The hooks have to be set before the backup starts, because they are called while it runs: the
  // server sends callbacks and the client answers them before the final reply arrives.
  memory.SetBackupProgressHook([&](const std::string&, int) { ++progress; });
  memory.SetBackupLogHook([&](const std::string& line) { lines.push_back(line); });
  EXPECT_TRUE(memory.Backup("memory.bak", "night", true, true, {}, 0));
  EXPECT_FALSE(lines.empty()) << "log lines travel as callbacks";
  EXPECT_TRUE(memory.GetBackupInfo("memory.bak", description, tables, time));
  EXPECT_EQ(description, "night");
}

// ---------------------------------------------------------------------------------------------
// Hand-made exchanges

class RawExchange : public ServerThreadTest {
 protected:
  // The base class goes first because it starts the server whose port is needed here. This opens
  // the socket and no more: no connect request has been sent, so a test can begin in the earliest
  // state. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ServerThreadTest::SetUp();
    ASSERT_TRUE(raw_.Connect(host_->Port()));
  }
  // An ASSERT leaves the function it stands in, so a failure here ends this helper and not the
  // test that called it.
  void ConnectAndLogin() {
    ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
    ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  }
  // Sends one request and waits for one reply; its items can then be read from raw_.Reply(). The
  // value 0xFFFF means that no reply came. It does not suit a ping, which has no answer to wait
  // for.
  uint16_t Ask(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    raw_.Send(code, items);
    return raw_.Receive() ? raw_.Reply().Code() : 0xFFFF;
  }
  // Logs in and opens "Shop"; its handle.
  uint32_t OpenShop() {
    // Returns 0 when the server refuses, a value that is never a valid handle.
    ConnectAndLogin();
    const uint16_t code = Ask(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
      w.WriteStringParam("Shop");
      w.WriteBool(false);
    });
    EXPECT_EQ(code, 0);
    return code == 0 ? raw_.Reply().ReadUInt32() : 0;
  }
  // The client engine is a member of the base class and is therefore constructed before this
  // client, which refers to it.
  TRawClient raw_{client_};
};

// Versions are numbers such as 40900 for 4.09, so those from 40000 to 49999 count as version four.
// The table takes one above the range and one below it, then two inside it whose connect replies
// differ in length: 4 items for 49900 and 3 for 42200.
TEST_F(RawExchange, ClientVersionsOutsideFourAreRefused) {
  const struct {
    int64_t Version;
    uint16_t Code;
    size_t Items;
  } cases[] = {
      {50000, VASKOR_REMOTEVERSION, 0}, {39000, VASKOR_REMOTEVERSION, 0}, {49900, 0, 4}, {42200, 0, 3}};
  for (const auto& c : cases) {
    TRawClient raw(client_);
    ASSERT_TRUE(raw.Connect(host_->Port()));
    EXPECT_EQ(raw.ConnectAs(c.Version), c.Code) << c.Version;
    // Counts the items by skipping them unread, which works whatever their types are. A refusal
    // must carry none.
    size_t items = 0;
    while (!raw.Reply().AtEnd()) {
      raw.Reply().SkipParam();
      ++items;
    }
    EXPECT_EQ(items, c.Items) << c.Version;
    // A refused client is not left connected to try another version; it has to open a new
    // connection.
    if (c.Code != 0) {
      EXPECT_TRUE(raw.ClosedByServer()) << c.Version;
    }
  }
  EXPECT_EQ(Messages(leClientVersion).size(), 2u);
}

// A ping is sent before connect, before login and after login. Replies are read in order, so an
// answer to a ping would be taken for that of the next request: the connect, the login or the
// database list would see the wrong reply.
TEST_F(RawExchange, APingIsNeverAnsweredInAnyState) {
  raw_.Send(REQUEST_PING);
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0) << "the first answer is the connect's";
  raw_.Send(REQUEST_PING);
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  raw_.Send(REQUEST_PING);
  EXPECT_EQ(Ask(REQUEST_GETDBNAMES), 0);
  // The reply starts with the number of databases, and the names follow.
  EXPECT_EQ(raw_.Reply().ReadInt32(), 1);
  EXPECT_EQ(raw_.Reply().ReadString(), "Shop");
}

// The server closes the connection even though it has no session to log out, and sends no error
// reply, which would otherwise arrive before the close.
TEST_F(RawExchange, ALogoutBeforeConnectClosesWithoutAReply) {
  raw_.Send(REQUEST_LOGOUT);
  EXPECT_TRUE(raw_.ClosedByServer());
}

TEST_F(RawExchange, RequestsInTheWrongStateAreInvalid) {
  // The requests refused here do not end the connection: the same socket goes on to connect and
  // log in.
  EXPECT_EQ(Ask(REQUEST_GETDBNAMES), VASKOR_REMOTEINVREQUEST) << "before connect";
  // The login carries no items, yet the code is that of a wrong state and not the one for missing
  // items, so the state is checked before the items are read.
  EXPECT_EQ(Ask(REQUEST_LOGIN), VASKOR_REMOTEINVREQUEST) << "login before connect";
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  EXPECT_EQ(Ask(REQUEST_GETDBNAMES), VASKOR_REMOTEINVREQUEST) << "before login";
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  EXPECT_EQ(raw_.Login("mara", "ink"), VASKOR_REMOTEINVREQUEST) << "a second login";
  // These codes are refused even for a logged-in client. The callback response is among them
  // because it is valid just while the server awaits an answer to a callback, which it does not do
  // here.
  for (uint16_t code :
       {uint16_t(770), REQUEST_CALLBACKRESPONSE, uint16_t(850), uint16_t(1171), uint16_t(9999)}) {
    EXPECT_EQ(Ask(code), VASKOR_REMOTEINVREQUEST) << code;
  }
  // This has to be the last step: unlike the wrong requests above, a second connect is answered
  // with the error and then ends the connection.
  EXPECT_EQ(raw_.ConnectAs(kEngineVersion), VASKOR_REMOTEINVREQUEST) << "a second connect";
  EXPECT_TRUE(raw_.ClosedByServer());
}

// The first two failures leave the connection open for another try. The third still gets its reply
// before the close, so the client learns the reason.
TEST_F(RawExchange, TheThirdFailedLoginClosesTheConnection) {
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  EXPECT_EQ(raw_.Login("mara", "x"), VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(raw_.Login("mara", "y"), VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(raw_.Login("mara", "z"), VASKOR_REMOTEINVLOGIN);
  EXPECT_TRUE(raw_.ClosedByServer());
}

TEST_F(RawExchange, ALoginBlockWhoseLengthsRunPastItIsAnInvalidLogin) {
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  // An 8-byte block that claims a user name of 200 bytes. It is encrypted in place with the key
  // made from the default password, so that the server decrypts it to exactly these bytes and has
  // to judge the length itself.
  std::vector<uint8_t> block(8, 0);
  block[0] = 200;  // the user name would run far past the block
  const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
  auto cipher = client_.CryptoInit(key.data(), key.size());
  client_.EncryptBuffer(*cipher, block.data(), block.size());
  EXPECT_EQ(Ask(REQUEST_LOGIN,
                [&](TFrameWriter& w) {
                  w.WriteInt32(8);
                  w.WriteParam(block.data(), block.size());
                }),
            VASKOR_REMOTEINVLOGIN);
  // The same block, now announced as 64 bytes while the item holds 8. These two attempts are
  // failed logins one and two, so the connection is still open to answer; a third one on this
  // connection would close it.
  EXPECT_EQ(Ask(REQUEST_LOGIN,
                [&](TFrameWriter& w) {
                  w.WriteInt32(64);  // claims more than it carries
                  w.WriteParam(block.data(), block.size());
                }),
            VASKOR_REMOTEINVLOGIN);
}

TEST_F(RawExchange, HandlesOfAnotherKindOrSessionAreInvalid) {
  const uint32_t database = OpenShop();
  ASSERT_EQ(Ask(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(database); }), 0);
  const uint32_t cursor = raw_.Reply().ReadUInt32();
  EXPECT_NE(cursor, database);
  // A cursor handle where a database is needed. Handles of both kinds share one numbering, as the
  // check above shows, so the kind has to be compared as well as the number.
  EXPECT_EQ(Ask(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.WriteUInt32(cursor); }),
            VASKOR_REMOTEINVREQUEST);
  // A number this session has never handed out.
  EXPECT_EQ(Ask(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.WriteUInt32(database + 100); }),
            VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(cursor); }),
            VASKOR_REMOTEINVREQUEST);

  // Another session's handle names nothing here.
  TRawClient other(client_);
  ASSERT_TRUE(other.Connect(host_->Port()));
  // The second client logs in as the same user but opens nothing, so the number it sends is known
  // to the first session alone. Being the same user does not give access to it.
  ASSERT_EQ(other.ConnectAs(kEngineVersion), 0);
  ASSERT_EQ(other.Login("mara", "ink"), 0);
  other.Send(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.WriteUInt32(database); });
  ASSERT_TRUE(other.Receive());
  EXPECT_EQ(other.Reply().Code(), VASKOR_REMOTEINVREQUEST);

  // Closing the database takes its cursor with it.
  EXPECT_EQ(Ask(REQUEST_CLOSEDATADIR, [&](TFrameWriter& w) { w.WriteUInt32(database); }), 0);
  // The first close freed the handle, so closing it again is an invalid request and not a silent
  // success.
  EXPECT_EQ(Ask(REQUEST_CLOSEDATADIR, [&](TFrameWriter& w) { w.WriteUInt32(database); }),
            VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(database); }),
            VASKOR_REMOTEINVREQUEST);
}

TEST_F(RawExchange, TheUserSeesAndChangesOnlyWhatIsHis) {
  TConfiguration& config = host_->Server().Configuration();
  bool failed = false;
  config.AddDatabase("Cellar", "", host_->Folder() / "cellar", failed);
  // The user "*" stands for everyone, so this gives "mara" the read right on "Cellar" without an
  // entry of her own. "Attic" gets no entry at all and must stay out of her list.
  config.AddDatabaseUser("Cellar", "*", 1);
  config.AddDatabase("Attic", "", host_->Folder() / "attic", failed);
  ConnectAndLogin();
  ASSERT_EQ(Ask(REQUEST_GETDBNAMES), 0);
  // The count comes first and sizes the vector; the names are then read in the order they were
  // sent. The comparison depends on that order, in which "Cellar" comes before "Shop".
  std::vector<std::string> names(static_cast<size_t>(raw_.Reply().ReadInt32()));
  for (std::string& name : names) name = raw_.Reply().ReadString();
  EXPECT_EQ(names, (std::vector<std::string>{"Cellar", "Shop"})) << "not the attic, which mara may not read";

  // Asking for "MARA" finds "mara", so user names match in any case. Asking about another user
  // gives the code for a missing entry, which does not tell whether that user exists.
  const struct {
    std::string Database, User;
    uint16_t Code;
    int32_t Rights;
  } users[] = {{"Shop", "MARA", 0, kAllDatabaseRights},
               {"Shop", "ned", VASKOR_REMOTENODBUSER, 0},
               {"Nowhere", "mara", VASKOR_REMOTENODB, 0},
               {"Cellar", "mara", VASKOR_REMOTENODBUSER, 0}};  // her rights come from "*"
  for (const auto& c : users) {
    EXPECT_EQ(Ask(REQUEST_GETDBUSER,
                  [&](TFrameWriter& w) {
                    w.WriteStringParam(c.Database);
                    w.WriteStringParam(c.User);
                  }),
              c.Code)
        << c.Database << "/" << c.User;
    if (c.Code == 0) {
      EXPECT_EQ(raw_.Reply().ReadInt32(), c.Rights);
    }
  }

  // "boss" does exist, as the login check at the end shows, yet naming him gives the code for an
  // unknown user: the request changes the caller's own password alone. "Mara" is the caller in
  // other case and is accepted.
  const struct {
    std::string User;
    uint16_t Code;
  } passwords[] = {{"boss", VASKOR_REMOTENOUSER}, {"Mara", 0}};
  for (const auto& c : passwords) {
    EXPECT_EQ(Ask(kRequestChangeOwnPassword,
                  [&](TFrameWriter& w) {
                    w.WriteStringParam(c.User);
                    w.WriteStringParam("quill");
                  }),
              c.Code)
        << c.User;
  }
  // The replies alone would not prove the effect, so the configuration is asked directly: the new
  // password works for the caller, and the one of "boss" is unchanged.
  EXPECT_TRUE(config.CheckLogin("mara", "quill"));
  EXPECT_TRUE(config.CheckLogin("boss", "key"));
}

TEST_F(RawExchange, StalledConnectionsDoNotHoldUpOtherClients) {
  const TMD5Digest signature = MD5DigestString(kDefaultEngineSignature);
  // The start of a frame: 16 bytes of signature digest, then a 32-bit total of 64. The server
  // accepts this start and waits for 44 more bytes that never come.
  std::vector<uint8_t> start(20, 0);
  std::copy(signature.begin(), signature.end(), start.begin());
  PutInt32LE(start.data() + 16, 64);
  std::vector<std::unique_ptr<TRawClient>> stalled;
  // The clients stay in the vector to the end of the test, so their sockets are still open and
  // stalled while the session below does its work.
  for (int i = 0; i < 50; ++i) {
    stalled.push_back(std::make_unique<TRawClient>(client_));
    ASSERT_TRUE(stalled.back()->Connect(host_->Port()));
    stalled.back()->SendBytes(start);  // a frame begun and never finished
  }
  TDataSession& session = LoggedIn();
  std::vector<std::string> names;
  Open(session, "Shop").GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"orders"});
  session.Logout();
}

TEST_F(RawExchange, ItemsAndCountsAreBoundedByTheFrame) {
  const uint32_t database = OpenShop();
  // Malformed items get a code of their own, different from that of a request in the wrong state.
  // An 8-byte item is refused where a 4-byte handle is expected, and a count of 1 << 30 is refused
  // although the frame holds nothing after it, so the count must be checked before memory is set
  // aside for it.
  const struct {
    const char* Name;
    uint16_t Code;
    std::function<void(TFrameWriter&)> Items;
  } cases[] = {
      {"missing item", REQUEST_GETTABLENAMES, {}},
      {"item wider than its field", REQUEST_GETTABLENAMES, [](TFrameWriter& w) { w.WriteInt64(1); }},
      {"count beyond the frame", REQUEST_STARTTRANS,
       [&](TFrameWriter& w) {
         // The handle is a valid one, so the refusal can come from nothing but the count after it.
         w.WriteUInt32(database);
         w.WriteInt32(1 << 30);
       }},
      {"negative count", REQUEST_STARTTRANS,
       [&](TFrameWriter& w) {
         w.WriteUInt32(database);
         w.WriteInt32(-1);
       }},
      {"lock protocol", REQUEST_SESSIONPARAMS,
       [](TFrameWriter& w) {
         w.WriteBool(false);
         w.WriteBool(false);
         w.WriteUInt8(1);
         w.WriteInt16(1);
         w.WriteUInt8(7);
         w.WriteUInt16(20);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(c.Code, c.Items), VASKOR_UNCOMPRESS) << c.Name;
  // The same connection still serves a good request: the bad frames were whole, so the server
  // knows where the next one begins.
  EXPECT_EQ(Ask(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.WriteUInt32(database); }), 0)
      << "still in step";
}

TEST_F(RawExchange, FramesThatNoClientSendsEndTheConnection) {
  const TMD5Digest signature = MD5DigestString(kDefaultEngineSignature);
  // Writes the digest at offset 0 and the claimed total at offset 16, and leaves the rest zero.
  // The length sent is the claim clamped to between 27 and 64 bytes, so a claim of 16 is sent as
  // 27 bytes and the huge one as 64.
  auto frame = [&](int32_t total, bool goodDigest) {
    // A frame's start is enough: what it claims decides.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::clamp(total, 27, 64)), 0);
    if (goodDigest) std::copy(signature.begin(), signature.end(), bytes.begin());
    PutInt32LE(bytes.data() + 16, total);
    return bytes;
  };
  // Each entry breaks one rule and keeps the others. The foreign digest has a good total of 32; 16
  // is a multiple of 8 but too small; 33 is large enough but no multiple of 8; 0x7FFFFFF8 is a
  // multiple of 8, so the cap alone can refuse it.
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } cases[] = {
      {"foreign digest", frame(32, false)},
      {"total below the header", frame(16, true)},
      {"total not padded", frame(33, true)},
      {"total above the cap", frame(0x7FFFFFF8, true)},
  };
  // Such a frame ends its connection without a reply, so each one needs a client of its own.
  for (const auto& c : cases) {
    TRawClient raw(client_);
    ASSERT_TRUE(raw.Connect(host_->Port()));
    raw.SendBytes(c.Bytes);
    EXPECT_TRUE(raw.ClosedByServer()) << c.Name;
  }
}

TEST_F(RawExchange, AFrameBeyondTheServersBufferBudgetClosesItsConnectionWithALogRecord) {
  TServerLimits limits = host_->Server().Limits();
  // The budget is below the 5000-character password sent later but large enough for the connect
  // and the login. It applies to raw_ although its socket was opened before the change.
  limits.RequestBudget = 4096;
  host_->Server().SetLimits(limits);
  ConnectAndLogin();
  raw_.Send(REQUEST_ADDPASSWORD, [](TFrameWriter& w) { w.WriteStringParam(std::string(5000, 'p')); });
  EXPECT_TRUE(raw_.ClosedByServer());
  // The budget is read once the connection has ended, because its thread may still hold some while
  // the client already sees the close.
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().RequestBudgetInUse(), 0u);
  bool logged = false;
  for (const TServerLogged& entry : host_->Events(leRequestError)) {
    logged = logged || entry.Message.find("request buffers are exhausted") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A connection keeps a small request's budget from one request to the next, never a large one's, and
// gives back all of it at its end.
TEST_F(RawExchange, BetweenRequestsAConnectionHoldsAtMostASmallRequestsBudget) {
  ConnectAndLogin();
  // Small and large names alternate, so that each large request is followed by a small one and the
  // budget must shrink again. The sizes of the large ones come from the server's own constants and
  // follow them if they change.
  const struct {
    size_t NameLength;
  } cases[] = {{8}, {3 * TBaseThread::kKeptBudget}, {8}, {TReceiveInbox::kSize - 200}, {8}};
  for (const auto& c : cases) {
    const uint16_t code = Ask(REQUEST_OPENDATADIR, [&](TFrameWriter& w) {
      w.WriteStringParam(std::string(c.NameLength, 'q'));
      w.WriteBool(false);
    });
    // The names belong to no database, so the reply is an error whose code does not matter here.
    // What counts is that the server replied at all.
    EXPECT_NE(code, 0xFFFF) << c.NameLength;
    // The reply of a small request shows the one before it trimmed.
    EXPECT_NE(Ask(REQUEST_OPENDATADIR,
                  [](TFrameWriter& w) {
                    w.WriteStringParam("Missing");
                    w.WriteBool(false);
                  }),
              0xFFFF)
        << c.NameLength;
    // Above zero, because the connection keeps a small share for its next request, and never above
    // that share, whatever the size of the request before.
    EXPECT_GT(host_->Server().RequestBudgetInUse(), 0u) << c.NameLength;
    EXPECT_LE(host_->Server().RequestBudgetInUse(), TBaseThread::kKeptBudget) << c.NameLength;
  }
  // The socket is closed without a logout, so the budget must also come back when a connection is
  // simply lost.
  raw_.Socket().Close();
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().RequestBudgetInUse(), 0u);
}

TEST_F(RawExchange, AReconnectPastTheUsersLimitLeavesTheSessionDeadAndCountsNothing) {
  // With a limit of 1 the user has a single place, which the second client takes while the first
  // session is dead.
  host_->Server().Configuration().ModifyUser("mara", "ink", 1, false, "");
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  // The session id is the first item of the connect's reply. It has to be read now, since the
  // login that follows brings a reply of its own.
  const uint32_t id = raw_.Reply().ReadUInt32();
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  raw_.Socket().Close();
  ASSERT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  TRawClient other(client_);
  ASSERT_TRUE(other.Connect(host_->Port()));
  ASSERT_EQ(other.ConnectAs(kEngineVersion), 0);
  ASSERT_EQ(other.Login("mara", "ink"), 0) << "the dead session holds no user connection";

  TRawClient again(client_);
  ASSERT_TRUE(again.Connect(host_->Port()));
  // The items of a reconnect are the version, the id of the session to resume, a flag, and then
  // the identity and the client tag by which the server recognises the client.
  again.Send(REQUEST_RECONNECT, [&](TFrameWriter& w) {
    w.WriteInt64(kEngineVersion);
    w.WriteUInt32(id);
    w.WriteBool(false);
    w.WriteStringParam(ClientIdentity());
    w.WriteParam(kClientTag.data(), kClientTag.size());
  });
  ASSERT_TRUE(again.Receive());
  EXPECT_EQ(again.Reply().Code(), VASKOR_REMOTEMAXCONNECT);
  EXPECT_TRUE(again.ClosedByServer());
  EXPECT_EQ(Messages(leMaxConnections),
            std::vector<std::string>{"Connection rejected, max user connections reached"});
  // Two sessions exist, the dead one and that of the second client, and one of them is connected.
  // The refused reconnect has neither removed the dead session nor added to the user's count.
  EXPECT_EQ(host_->Server().GetSessionCount(), 2) << "still there, dead";
  EXPECT_EQ(host_->Server().GetConnectedSessionCount(), 1);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 1);
}

TEST_F(RawExchange, InMemoryTablesAreDeletedOnlyInTheClientsOwnFolder) {
  TDataEngine& engine = host_->Engine();
  // The part before the backslash is the owner's folder. The first table lies in this client's
  // folder and the second in that of another.
  const std::string mine = ClientIdentity() + "\\mine.dat";
  const std::string theirs = "elsewhere1\\theirs.dat";
  ASSERT_EQ(engine.ReserveFile(mine, true), 1);
  ASSERT_EQ(engine.ReserveFile(theirs, true), 1);
  ConnectAndLogin();
  // An empty prefix could mean every folder and the second one names somebody else's. Both are
  // answered with 0 like the client's own, so the replies tell nothing and the test has to look at
  // the files afterwards.
  for (const std::string& prefix : {std::string(), std::string("elsewhere1"), ClientIdentity()}) {
    EXPECT_EQ(Ask(REQUEST_DELALLMEMTABLES, [&](TFrameWriter& w) { w.WriteStringParam(prefix); }), 0)
        << prefix;
  }
  EXPECT_FALSE(engine.FileExists(mine, true));
  EXPECT_TRUE(engine.FileExists(theirs, true));
}

TEST_F(RawExchange, AConnectionSilentForTheIdleTimeIsClosed) {
  ConfigureSettings([](TConfigSettings& s) { s.IdleTimeout = 120; });
  // The one setting of 120 seconds feeds three limits of 120000 ms each: the idle time, the
  // deadline of a frame and the send timeout.
  const TServerLimits configured = host_->Server().Limits();
  EXPECT_EQ(configured.IdleTimeoutMs, 120000u);
  EXPECT_EQ(configured.FrameDeadlineMs, 120000u);
  EXPECT_EQ(configured.SendTimeoutMs, 120000u);
  TServerLimits limits = configured;
  // Shortens the idle limit alone, so the close below can't come from the frame deadline or the
  // send timeout, which stay at two minutes.
  limits.IdleTimeoutMs = 200;
  host_->Server().SetLimits(limits);
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  EXPECT_TRUE(raw_.ClosedByServer()) << "not even a ping came";
}

TEST_F(RawExchange, AFrameThatStallsIsCutOffAtItsDeadline) {
  TServerLimits limits = host_->Server().Limits();
  // Here the client does send something, 20 bytes of a frame of 64, so it is not idle. The
  // deadline runs for the frame as a whole, and the idle time is left as it was.
  limits.FrameDeadlineMs = 200;
  host_->Server().SetLimits(limits);
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  const TMD5Digest signature = MD5DigestString(kDefaultEngineSignature);
  std::vector<uint8_t> start(20, 0);
  std::copy(signature.begin(), signature.end(), start.begin());
  PutInt32LE(start.data() + 16, 64);
  raw_.SendBytes(start);  // and never the rest
  EXPECT_TRUE(raw_.ClosedByServer());
}

// A connection that has not logged in by its deadline is closed, whether it connected or said
// nothing at all; one that logged in is not, although its own deadline has passed as well.
TEST_F(RawExchange, AConnectionNotLoggedInByItsDeadlineIsClosedWithALogRecord) {
  // Logs in while the deadline is still at its default, so that raw_ is past the waiting stage
  // before the limit is shortened.
  ConnectAndLogin();
  TServerLimits limits = host_->Server().Limits();
  EXPECT_EQ(limits.LoginDeadlineMs, 30000u);
  limits.LoginDeadlineMs = 2000;
  host_->Server().SetLimits(limits);
  TRawClient connected(client_);
  ASSERT_TRUE(connected.Connect(host_->Port()));
  ASSERT_EQ(connected.ConnectAs(kEngineVersion), 0);
  TRawClient silent(client_);
  ASSERT_TRUE(silent.Connect(host_->Port()));
  // One client has sent its connect and the other nothing. Waiting for both closes also lets the
  // short deadline pass before the logged-in connection is asked again.
  EXPECT_TRUE(connected.ClosedByServer());
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_EQ(Ask(REQUEST_GETDBNAMES), 0) << "logged in before its deadline";
  // The record may follow the close by a moment on a busy machine.
  const auto countOverdue = [&] {
    // Counts the records of this one message, since leDisconnect is also logged for ordinary
    // closes, and checks on the way that they are warnings.
    size_t overdue = 0;
    for (const TServerLogged& entry : host_->Events(leDisconnect)) {
      if (entry.Message != "Connection closed, no login in time") continue;
      EXPECT_EQ(entry.Category, lcWarning);
      ++overdue;
    }
    return overdue;
  };
  // Polls for at most 15 seconds. Running out of time does not fail here but at the comparison
  // below, which then prints the disconnections that were logged.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (countOverdue() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  std::string heard;
  for (const TServerLogged& entry : host_->Events(leDisconnect)) heard += "\n  " + entry.Message;
  EXPECT_EQ(countOverdue(), 2u) << "disconnections logged:" << heard;
}

// Connections that have not logged in have a limit of their own, apart from the connection limit: at
// it a new connection closes the oldest of them, whether that one said nothing or connected, and is
// served itself; a logged-in connection is never closed for one.
TEST_F(RawExchange, AtItsLimitANewConnectionWaitingForLoginClosesTheOldest) {
  // A logged-in connection is not counted among those waiting, so three more clients are needed to
  // reach the limit of 3.
  ConnectAndLogin();
  TServerLimits limits = host_->Server().Limits();
  EXPECT_EQ(limits.LoginWaitLimit, 128u);
  limits.LoginWaitLimit = 3;
  host_->Server().SetLimits(limits);
  // Uses EXPECT because the lambda returns a value, and an ASSERT contains a plain return that
  // would not compile here.
  const auto arrive = [&] {
    auto raw = std::make_unique<TRawClient>(client_);
    EXPECT_TRUE(raw->Connect(host_->Port()));
    return raw;
  };
  // Accepting happens on the server's side after the client's connect has returned, so the count
  // has to be polled. The last count is returned even when the time runs out, so the caller's
  // check shows the real number.
  const auto waitForWaiting = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (host_->Server().WaitingForLoginCount() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return host_->Server().WaitingForLoginCount();
  };
  // The order of arrival decides who is closed first. This client also sends its connect, which
  // must not save it from being the oldest.
  std::unique_ptr<TRawClient> connected = arrive();
  ASSERT_EQ(connected->ConnectAs(kEngineVersion), 0);
  std::unique_ptr<TRawClient> silent = arrive();
  std::unique_ptr<TRawClient> later = arrive();
  ASSERT_EQ(waitForWaiting(3), 3u);

  // Trace of those waiting: connected, silent and later make 3, so newest pushes out connected.
  // Newest then logs in and leaves silent and later, which is 2. The client fits brings it to 3
  // without a close, and past pushes out silent, which leaves later, fits and past.
  std::unique_ptr<TRawClient> newest = arrive();
  EXPECT_TRUE(connected->ClosedByServer()) << "the oldest, although it connected";
  ASSERT_EQ(newest->ConnectAs(kEngineVersion), 0);
  ASSERT_EQ(newest->Login("mara", "ink"), 0) << "served at once";
  ASSERT_EQ(waitForWaiting(2), 2u);
  std::unique_ptr<TRawClient> fits = arrive();
  ASSERT_EQ(waitForWaiting(3), 3u) << "within the limit nothing is closed";
  std::unique_ptr<TRawClient> past = arrive();
  EXPECT_TRUE(silent->ClosedByServer());
  EXPECT_EQ(waitForWaiting(3), 3u);
  EXPECT_EQ(Ask(REQUEST_GETDBNAMES), 0) << "logged in: never closed for a newcomer";
  // The record follows the close by a moment.
  const std::vector<std::string> expected(2, "Connection closed, too many connections waiting for login");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (Messages(leMaxConnections).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Messages(leMaxConnections), expected);
}

// A connection must send its connect within the connect deadline, whatever else it sends: one that says
// nothing or only pings is closed, one that connected in time has until its login deadline.
TEST_F(RawExchange, AConnectionThatHasNotConnectedByItsDeadlineIsClosed) {
  // The default of 5 seconds is checked first and then cut to 1 second, while the login deadline
  // keeps its much longer default. That gap is what lets the third client show the two deadlines
  // apart.
  TServerLimits limits = host_->Server().Limits();
  EXPECT_EQ(limits.ConnectDeadlineMs, 5000u);
  limits.ConnectDeadlineMs = 1000;
  host_->Server().SetLimits(limits);
  TRawClient silent(client_);
  TRawClient pinging(client_);
  TRawClient connected(client_);
  ASSERT_TRUE(silent.Connect(host_->Port()));
  ASSERT_TRUE(pinging.Connect(host_->Port()));
  // A ping is a valid request in this state, but it must not extend the deadline, or a client
  // could stay unconnected for good by pinging.
  ASSERT_TRUE(pinging.Send(REQUEST_PING));
  ASSERT_TRUE(connected.Connect(host_->Port()));
  ASSERT_EQ(connected.ConnectAs(kEngineVersion), 0);
  // The two closes take about a second to come, which carries the third client past the connect
  // deadline before it logs in.
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(pinging.ClosedByServer());
  EXPECT_EQ(connected.Login("mara", "ink"), 0) << "past the connect deadline, within the login deadline";
}

// The threads of this process.
size_t ThreadCount() {
  // Linux lists one directory under /proc/self/task for each thread of the process, so counting
  // the entries counts the threads, those of the test included.
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Raises the soft limit of descriptors to `needed` when the hard limit allows; false when it does not.
bool AllowDescriptors(rlim_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // RLIM_INFINITY is tested apart from the comparison because it is a marker and not a quantity.
  // The hard limit gets the same test in the next line.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
  // Changes the soft limit and leaves the hard one alone, which needs no special privilege. The
  // change applies to the whole process and stays in force after the test.
  limit.rlim_cur = needed;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Thousands of peers that open a connection and never say a word, on either port, cost the server a
// bounded number of threads and keep no client that logs in at once from being served.
TEST_F(ServerThreadTest, IdleConnectionsOnEitherPortNeitherBlockALoginNorTakeUnboundedThreads) {
  // Client and server share this process and its descriptors. The 2000 client sockets need one
  // each, and the 1024 on top leave room for the server's ends, which stay few because it closes
  // the connections past its limit.
  constexpr size_t kIdle = 2000;
  if (!AllowDescriptors(kIdle + 1024)) {
    GTEST_SKIP() << "the hard limit of open files is below " << kIdle + 1024;
  }
  // The connect deadline stays far off: the limit of connections waiting for login alone makes room.
  TServerLimits limits = host_->Server().Limits();
  // Ten minutes, far longer than the test runs, so no peer is closed for its age and the closes
  // counted below come from the limit.
  limits.ConnectDeadlineMs = 600000;
  host_->Server().SetLimits(limits);
  const size_t waitLimit = limits.LoginWaitLimit;
  // The peers keep within the listen queue, whose overflow would stall their connects for seconds.
  constexpr size_t kAhead = 64;
  // Beside the connections waiting, a port keeps a few idle workers and the one logged in.
  const size_t bound = ThreadCount() + waitLimit + 32;
  // The thread bound was taken before the first peer came and serves for both ports. With the
  // default limit of 128 it allows 160 more threads, against 2000 peers. The peers of one port are
  // closed at the end of its round, before the next port is tried.
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "administration port" : "main port");
    const int32_t port = admin ? host_->Server().AdminPort() : host_->Port();
    std::vector<std::unique_ptr<TSocket>> idle;
    // The server closes the oldest waiting connection as it takes each one past the limit.
    const auto closedByServer = [&](size_t n) { return idle[n]->WaitForData(kClientWaitMs) == swReady; };
    for (size_t i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<TSocket>());
      ASSERT_TRUE(idle.back()->Connect({.Address = "127.0.0.1", .Port = port}, kClientWaitMs)) << i;
      // Keeps the peers from running ahead of the server. With a limit of 128, peer 192 first
      // waits until peer 0 has been closed, peer 193 waits for peer 1, and so on.
      if (i >= waitLimit + kAhead) {
        ASSERT_TRUE(closedByServer(i - waitLimit - kAhead)) << i;
      }
    }
    // The loop above has confirmed the closes up to peer 1807. This one confirms the last 64,
    // peers 1808 to 1871, and the next checks that the 128 from 1872 on are still open.
    for (size_t n = kIdle - waitLimit - kAhead; n < kIdle - waitLimit; ++n) {
      ASSERT_TRUE(closedByServer(n)) << n;
    }
    for (size_t n = kIdle - waitLimit; n < kIdle; ++n) {
      // A wait of 0 ms just looks. The server sends these peers nothing, so a socket that is ready
      // means a close and a timeout means it is still open.
      ASSERT_EQ(idle[n]->WaitForData(0), swTimeout) << "the newest wait on: " << n;
    }
    EXPECT_LE(ThreadCount(), bound);

    const auto start = std::chrono::steady_clock::now();
    if (admin) {
      TAdminClient good(client_);
      EXPECT_TRUE(good.OpenAs(port, "boss", "key"));
    } else {
      TRawClient good(client_);
      ASSERT_TRUE(good.Connect(port));
      EXPECT_EQ(good.ConnectAs(kEngineVersion), 0);
      EXPECT_EQ(good.Login("mara", "ink"), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The login above came in as one more waiting connection, so the oldest peer still open,
    // number 1872, had to go.
    EXPECT_TRUE(closedByServer(kIdle - waitLimit)) << "the oldest made way for it";
    EXPECT_LE(ThreadCount(), bound);
  }
}

TEST_F(RawExchange, AReconnectMustNameTheSessionTheIdentityAndTheClientIdOfItsClient) {
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  const uint32_t id = raw_.Reply().ReadUInt32();
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  raw_.Socket().Close();
  ASSERT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  ASSERT_EQ(host_->Server().GetSessionCount(), 1) << "kept as a dead session";

  // A tag unlike the one sent at the connect, so the session id and identity are right in that
  // case and the tag alone is wrong.
  const std::array<uint8_t, 4> otherTag = {1, 2, 3, 4};
  const struct {
    const char* Name;
    uint32_t Session;
    std::string Identity;
    std::array<uint8_t, 4> Tag;
    uint16_t Code;
  } cases[] = {
      {"unknown id", id + 1, ClientIdentity(), kClientTag, VASKOR_REMOTECONNECT},
      {"other client id", id, ClientIdentity(), otherTag, VASKOR_REMOTECONNECT},
      {"other identity", id, "elsewhere1", kClientTag, VASKOR_REMOTECONNECT},
      {"identity in other case", id, Upper(ClientIdentity()), kClientTag, 0},
  };
  // The good reconnect stands last in the table. It can succeed just because the three refused
  // ones before it left the dead session in place.
  for (const auto& c : cases) {
    TRawClient raw(client_);
    ASSERT_TRUE(raw.Connect(host_->Port()));
    raw.Send(REQUEST_RECONNECT, [&](TFrameWriter& w) {
      w.WriteInt64(kEngineVersion);
      w.WriteUInt32(c.Session);
      w.WriteBool(false);
      w.WriteStringParam(c.Identity);
      w.WriteParam(c.Tag.data(), c.Tag.size());
    });
    ASSERT_TRUE(raw.Receive()) << c.Name;
    EXPECT_EQ(raw.Reply().Code(), c.Code) << c.Name;
    // Unlike the reply to a connect, which carries the session id and more, the reply to a
    // reconnect has no items, whether it succeeds or fails.
    EXPECT_TRUE(raw.Reply().AtEnd()) << "a bare reply";
    if (c.Code != 0) {
      EXPECT_TRUE(raw.ClosedByServer()) << c.Name;
    } else {
      // The resumed session is still logged in, so a login now is a request in the wrong state.
      // This shows that the old session came back and not a fresh one.
      EXPECT_EQ(raw.Login("mara", "ink"), VASKOR_REMOTEINVREQUEST) << "logged in already";
    }
  }
  EXPECT_EQ(Messages(leReconnectFailed).size(), 3u);
  EXPECT_EQ(Messages(leReconnect), std::vector<std::string>{"Re-connection accepted"});
}

// ---------------------------------------------------------------------------------------------
// Under load

TEST_F(ServerThreadTest, ConcurrentClientsAreServedAndLeaveNothingBehind) {
  // A hundred clients at once, each for a few rounds: more connections than the thread cache keeps.
  // VASKOR_SERVER_SOAK_SECONDS keeps them going that long instead (runs on demand).
  constexpr int kClients = 100;
  const char* soak = std::getenv("VASKOR_SERVER_SOAK_SECONDS");
  // Without the variable each client does 8 rounds. With it the round limit is out of reach and
  // the clock check in the loop ends the run.
  const int kRounds = soak == nullptr ? 8 : INT_MAX;
  const auto soakEnd =
      std::chrono::steady_clock::now() + std::chrono::seconds(soak == nullptr ? 0 : std::atoi(soak));
  std::atomic<int64_t> requests{0};
  std::atomic<int> done{0};
  // Each thread writes to its own element and the vector does not grow meanwhile, so no lock is
  // needed. An empty string means that the client had no failure.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // The client engine and the host are shared by reference.
    clients.emplace_back([&, i] {
      try {
        TDataSession session(client_);
        AimAtHost(session, *host_);
        session.Connect();
        session.Login();
        auto& shop = dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
        for (int round = 0; round < kRounds; ++round) {
          if (soak != nullptr && std::chrono::steady_clock::now() >= soakEnd) break;
          std::vector<std::string> names;
          shop.GetTableNames(names);
          if (names != std::vector<std::string>{"orders"} || !shop.TableExists("orders", false, false)) {
            throw std::runtime_error("wrong answer");
          }
          // The remainder keeps a session to 64 different passwords however long a soak runs:
          // round 64 adds "p0" again.
          session.AddPassword("p" + std::to_string(round % 64));
          requests += 3;
        }
        session.Logout();
        ++done;
      } catch (const std::exception& error) {
        // The exception is turned into text here because one that leaves a thread's function ends
        // the whole process.
        failures[static_cast<size_t>(i)] = error.what();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  if (soak != nullptr) std::printf("%lld requests\n", static_cast<long long>(requests.load()));
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  // Counted after the logout, so a client that stopped early shows here as well as in its failure
  // text.
  EXPECT_EQ(done.load(), kClients);
  EXPECT_TRUE(host_->Server().WaitForConnectionsEnded(kClientWaitMs));
  EXPECT_EQ(host_->Server().GetSessionCount(), 0);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 0);
  // Checked after the connections have ended, since an open one keeps some budget for its next
  // request.
  EXPECT_EQ(host_->Server().RequestBudgetInUse(), 0u);
}

TEST_F(ServerThreadTest, StoppingWithClientsInMidRequestEndsWithinFiveSeconds) {
  // VASKOR_SERVER_STOPS asks for more stops (runs on demand).
  const char* asked = std::getenv("VASKOR_SERVER_STOPS");
  // std::atoi gives 0 for text that is no number, and the lower bound of 1 keeps the test from
  // passing without a single stop.
  const int stops = asked == nullptr ? 5 : std::max(1, std::atoi(asked));
  for (int stop = 0; stop < stops; ++stop) {
    SCOPED_TRACE(stop);
    // SetUp has built the server for the first stop; the later ones need a new server, since the
    // last was stopped.
    if (stop > 0) Host();
    StopWithClientsInMidRequest();
  }
}

void ServerThreadTest::StopWithClientsInMidRequest() {
  const int count = std::getenv("VASKOR_SERVER_STOPS") == nullptr ? 20 : 50;
  std::atomic<int> started{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      try {
        TDataSession session(client_);
        AimAtHost(session, *host_);
        // By default a session whose connection is lost tries to reconnect. Setting go to false
        // makes the request fail at once, so the client threads end soon after the stop.
        session.SetReconnectHook([](bool& go, bool&) { go = false; });
        session.Connect();
        session.Login();
        auto& shop = dynamic_cast<TDataDirectory&>(*session.OpenDatabase("Shop", "", false, false, false));
        // Counted once the database is open, so when the count is full every client has finished
        // its login and is about to send requests or already doing so.
        ++started;
        // Bounded: the server's stop ends every exchange long before the rounds run out.
        for (int round = 0; round < 100000; ++round) {
          std::vector<std::string> names;
          shop.GetTableNames(names);
        }
      } catch (...) {
        // The stop cut the connection: what every client here is waiting for.
      }
    });
  }
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < count && std::chrono::steady_clock::now() < waitUntil) std::this_thread::yield();
  ASSERT_EQ(started.load(), count);
  const auto begin = std::chrono::steady_clock::now();
  // Stops the server while the client threads are still sending. They are joined after the
  // measurement, because joining first would let them finish their rounds and leave nothing to
  // interrupt.
  host_->Stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_LT(took, std::chrono::seconds(5));
  if (std::getenv("VASKOR_SERVER_STOPS") != nullptr) {
    std::printf("stop took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  // Checked before the clients are joined: the server must have freed its engine sessions by the
  // time Stop() returns, whether or not the clients have noticed.
  EXPECT_EQ(host_->Engine().SessionCount(), 0u);
  for (std::thread& client : clients) client.join();
}

TEST_F(RawExchange, AReconnectTakesItsSessionFromAConnectionTheServerStillHolds) {
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  // The socket of raw_ stays open from here on, so to the server the session still has a live
  // connection when the reconnect names it.
  const uint32_t id = raw_.Reply().ReadUInt32();
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  // The client believes this connection lost; the server has seen nothing of it.
  TRawClient again(client_);
  ASSERT_TRUE(again.Connect(host_->Port()));
  again.Send(REQUEST_RECONNECT, [&](TFrameWriter& w) {
    w.WriteInt64(kEngineVersion);
    w.WriteUInt32(id);
    w.WriteBool(false);
    w.WriteStringParam(ClientIdentity());
    w.WriteParam(kClientTag.data(), kClientTag.size());
  });
  ASSERT_TRUE(again.Receive());
  EXPECT_EQ(again.Reply().Code(), 0);
  // The session moves to the new connection and the old one is closed, so two connections never
  // serve one session. The counts below stay at one session and one user connection.
  EXPECT_TRUE(raw_.ClosedByServer()) << "the old connection was ended";
  again.Send(REQUEST_GETDBNAMES);
  ASSERT_TRUE(again.Receive());
  EXPECT_EQ(again.Reply().Code(), 0);
  EXPECT_EQ(host_->Server().GetSessionCount(), 1);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 1);
}

// A reconnect takes a logged-in place under the connection limit once: taking its session over from a
// connection the server still holds, it needs no place beside that one; taking up a dead session, it
// needs a free one.
TEST_F(RawExchange, AReconnectTakesOneLoggedInPlaceUnderTheConnectionLimit) {
  // Two logged-in places, which raw_ and other fill. The session that reconnects below is the one
  // of raw_.
  ConfigureSettings([](TConfigSettings& s) { s.ConnectionLimit = 2; });
  ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
  const uint32_t id = raw_.Reply().ReadUInt32();
  ASSERT_EQ(raw_.Login("mara", "ink"), 0);
  TRawClient other(client_);
  ASSERT_TRUE(other.Connect(host_->Port()));
  ASSERT_EQ(other.ConnectAs(kEngineVersion), 0);
  ASSERT_EQ(other.Login("mara", "ink"), 0);
  // Opens the given client's socket and asks for the session of raw_, whose id is captured.
  // Returns the reply's code, or 0xFFFF when no reply came.
  const auto reconnect = [&](TRawClient& raw) {
    EXPECT_TRUE(raw.Connect(host_->Port()));
    raw.Send(REQUEST_RECONNECT, [&](TFrameWriter& w) {
      w.WriteInt64(kEngineVersion);
      w.WriteUInt32(id);
      w.WriteBool(false);
      w.WriteStringParam(ClientIdentity());
      w.WriteParam(kClientTag.data(), kClientTag.size());
    });
    return raw.Receive() ? raw.Reply().Code() : 0xFFFF;
  };

  // The client believes its connection lost; the server has seen nothing of it.
  TRawClient again(client_);
  EXPECT_EQ(reconnect(again), 0) << "at the limit, the session's own place";
  EXPECT_TRUE(raw_.ClosedByServer());
  TRawClient third(client_);
  ASSERT_TRUE(third.Connect(host_->Port()));
  ASSERT_EQ(third.ConnectAs(kEngineVersion), 0);
  // The places are held by again, which took over from raw_, and by other. Had the takeover
  // counted a third place or freed one, this login would still be refused or would get in, so the
  // later steps free a place and try again.
  EXPECT_EQ(third.Login("mara", "ink"), VASKOR_REMOTEMAXCONNECT) << "the session is counted once";

  // Losing this connection leaves its session dead. Three sessions are connected before that,
  // since third is connected though not logged in; the loop waits for the count to fall to 2,
  // other and third.
  again.Socket().Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (host_->Server().GetConnectedSessionCount() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(host_->Server().GetConnectedSessionCount(), 2) << "dead, and its place free";
  // The same connection that was refused before now gets in, which fills the limit again and
  // leaves no place for the dead session to return to.
  EXPECT_EQ(third.Login("mara", "ink"), 0);
  TRawClient late(client_);
  EXPECT_EQ(reconnect(late), VASKOR_REMOTEMAXCONNECT) << "no place left for the dead session";
  EXPECT_TRUE(late.ClosedByServer());
  EXPECT_EQ(Messages(leMaxConnections),
            (std::vector<std::string>{"Connection rejected, max connections reached",
                                      "Re-connection rejected, max connections reached"}));
  // The dead session, that of other and that of third: the refused reconnect did not remove the
  // session it asked for.
  EXPECT_EQ(host_->Server().GetSessionCount(), 3);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 2);
}

// The connection limit counts logged-in sessions: every client connects, and of those that log in at
// once exactly the limit's number get in. A refused login leaves its connection as it was, to log in
// once a place is free.
TEST_F(ServerThreadTest, TheConnectionLimitHoldsWhenClientsLogInAtOnce) {
  ConfigureSettings([](TConfigSettings& s) { s.ConnectionLimit = 5; });
  constexpr int kClients = 20;
  // The clients are connected one after the other first, so what runs at the same time below is
  // the logins alone.
  std::vector<std::unique_ptr<TRawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TRawClient>(client_));
    ASSERT_TRUE(clients.back()->Connect(host_->Port()));
    ASSERT_EQ(clients.back()->ConnectAs(kEngineVersion), 0) << "a connect is not counted: " << i;
  }
  std::vector<int32_t> codes(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread uses its own client and writes its own element of codes, so the threads share
    // nothing on the test's side and the race is left to the server.
    threads.emplace_back(
        [&, i] { codes[static_cast<size_t>(i)] = clients[static_cast<size_t>(i)]->Login("mara", "ink"); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 5);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), int32_t{VASKOR_REMOTEMAXCONNECT}), kClients - 5);
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 5) << "the refused gave theirs back";
  // The 15 refused clients are still connected, so 20 sessions are connected while 5 of them are
  // logged in.
  EXPECT_EQ(host_->Server().GetConnectedSessionCount(), kClients);

  const auto in = std::find(codes.begin(), codes.end(), 0);
  const auto out = std::find(codes.begin(), codes.end(), int32_t{VASKOR_REMOTEMAXCONNECT});
  ASSERT_TRUE(in != codes.end() && out != codes.end());
  TRawClient& leaving = *clients[static_cast<size_t>(in - codes.begin())];
  TRawClient& waiting = *clients[static_cast<size_t>(out - codes.begin())];
  ASSERT_TRUE(leaving.Send(REQUEST_LOGOUT));
  // Waiting for the close makes sure the server has handled the logout before the next client
  // tries for the freed place.
  EXPECT_TRUE(leaving.ClosedByServer());
  EXPECT_EQ(waiting.Login("mara", "ink"), 0) << "the place the logout freed";
  // Looks for another refused client beyond the one that has just got in. The limit is full again,
  // so its login has to fail as before.
  const auto next = std::find(out + 1, codes.end(), int32_t{VASKOR_REMOTEMAXCONNECT});
  ASSERT_TRUE(next != codes.end());
  EXPECT_EQ(clients[static_cast<size_t>(next - codes.begin())]->Login("mara", "ink"),
            int32_t{VASKOR_REMOTEMAXCONNECT})
      << "and no more";
}

// Peers that connect and never log in, more of them than the connection limit and than the limit of
// connections waiting for login, keep no client that logs in at once from being served; the
// connection limit still holds for logins.
TEST_F(ServerThreadTest, PeersThatConnectAndNeverLogInKeepNoClientFromLoggingInAtOnce) {
  ConfigureSettings([](TConfigSettings& s) { s.ConnectionLimit = 3; });
  TServerLimits limits = host_->Server().Limits();
  // Twelve peers against a limit of 6 waiting connections and 3 logins, so they exceed both. Two
  // places are taken by the sessions below, which leaves one login free.
  limits.LoginWaitLimit = 6;
  host_->Server().SetLimits(limits);
  LoggedIn();
  LoggedIn();
  std::vector<std::unique_ptr<TRawClient>> peers;
  for (int i = 0; i < 12; ++i) {
    peers.push_back(std::make_unique<TRawClient>(client_));
    ASSERT_TRUE(peers.back()->Connect(host_->Port()));
    // Each peer gets its answer, also past the sixth, because room is made by closing the oldest
    // waiting one and not by refusing the newcomer.
    EXPECT_EQ(peers.back()->ConnectAs(kEngineVersion), 0) << i;
  }
  const auto start = std::chrono::steady_clock::now();
  TDataSession& good = NewSession();
  // A code of 0 means that nothing was raised. The session takes the third and last place although
  // the queue of waiting connections is full.
  const TRaised raised = CatchRaised([&] {
    good.Connect();
    good.Login();
  });
  EXPECT_EQ(raised.Code, 0);
  EXPECT_TRUE(good.LoggedIn());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // The fourth login shows that making room among waiting connections does not loosen the
  // connection limit.
  TDataSession& past = NewSession();
  const TRaised refused = CatchRaised([&] {
    past.Connect();
    past.Login();
  });
  EXPECT_EQ(refused.Code, VASKOR_REMOTEMAXCONNECT);
  EXPECT_FALSE(refused.Server.empty()) << "the client names the server it could not log in to";
  // The refused session drops its connection on the client's side, and the user's count stays at
  // the three that got in.
  EXPECT_FALSE(past.Connected());
  EXPECT_EQ(host_->Server().Configuration().GetUserConnections("mara"), 3);
}

TEST_F(RawExchange, StoppingTheServerEndsConnectionsAndFreesSessionsBeforeTheEngineSessions) {
  ConnectAndLogin();
  // One hand-made client and one session of the engine with a database open, so the stop has to
  // end two live connections, one of which holds an open handle.
  TDataSession& session = LoggedIn();
  Open(session, "Shop");
  EXPECT_EQ(host_->Server().GetSessionCount(), 2);
  host_->Stop();
  EXPECT_TRUE(raw_.ClosedByServer());
  // Read right after the stop, while the host still exists: stopping alone must free the engine
  // sessions, and TearDown destroys the stopped host later.
  EXPECT_EQ(host_->Engine().SessionCount(), 0u);
}

}  // namespace
}  // namespace vaskor::test
