// Tests of the remote session against a scripted server on the loopback interface: the connect and
// login exchanges (with the three-attempt rule), ping, callbacks, error replies, reconnects, lost
// replies, time-outs, logout, traces and the remote database list. Every wait of the scripted server is
// bounded, so a client that misbehaves fails a test instead of hanging it.
#include "engine/storage/sharing/remotesession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/net/socket.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

// Shared by the tests below: one client session in the test thread talks to a scripted server that
// runs beside it. A test hands the peer a list of scripts, one for each connection it expects the
// client to make, then drives the session. Values that a script stores in local variables may be
// read by the test only after the peer was joined.
class RemoteSession : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<TDataSession>(engine_);
    AimAtPeer(*session_, peer_);
    // The time-out is in seconds. Ten is far longer than a healthy loopback exchange, so the tests
    // that study time-outs lower it themselves.
    session_->SetRemoteTimeout(10);
  }
  void TearDown() override {
    // The order matters. Destroying the session closes its connection, which is what a script that
    // ends with ClientClosed is waiting for. Joining first would leave both sides waiting for each
    // other until the peer's own limit ran out. The failures are read last, when the script has
    // stopped adding to them.
    session_.reset();
    peer_.Join();
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "server: " << failure;
  }

  // Brings the session to the state most tests start from. The script must already run and must
  // serve a connect and then a login. The ASSERT leaves this helper alone, so a calling test goes
  // on after a failed login.
  void ConnectAndLogin() {
    session_->Connect();
    session_->Login();
    ASSERT_TRUE(session_->LoggedIn());
  }

  // Declared first and so destroyed last, because both the peer and the session are built on this
  // engine.
  TDataEngine engine_;
  TScriptedPeer peer_{engine_};
  std::unique_ptr<TDataSession> session_;
};

// ---------------------------------------------------------------------------------------------
// Connect

void PutInt32(std::vector<uint8_t>& bytes, uint32_t value) {
  // Appends the value low byte first, whatever the byte order of the machine. 43200, which is
  // 0xA8C0, becomes C0 A8 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

TEST_F(RemoteSession, ConnectRequestBytesAndReply) {
  std::vector<uint8_t> raw;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    // Raw gives the bytes of the request just received, so the copy is taken here, before the
    // script goes on to wait for the close.
    raw = peer.Raw();
    EXPECT_TRUE(peer.ClientClosed());
  }});
  session_->Connect();
  EXPECT_TRUE(session_->Connected());
  EXPECT_FALSE(session_->LoggedIn());
  EXPECT_EQ(session_->SessionId(), kSessionId);
  EXPECT_EQ(session_->ServerVersion(), kEngineVersion);
  EXPECT_EQ(session_->ServerFlag(), 1);
  // The script is still waiting for the client to close. Without this call the join below would
  // have to sit out the peer's bounded wait, and ClientClosed would fail.
  session_->Disconnect();
  EXPECT_FALSE(session_->Connected());
  // The script fills raw in the server's thread. The join makes sure that the write is finished
  // before the comparison reads it.
  peer_.Join();

  // The frame written out by hand: header, four items, zero padding.
  const std::string identity = ClientIdentity();
  // Items are a four-byte length, low byte first, followed by that many bytes of value. The number
  // takes 4 + 8 bytes and the flag 4 + 1.
  std::vector<uint8_t> payload = {0x08, 0, 0, 0, 0xC0, 0xA8, 0, 0, 0, 0, 0, 0,  // int64 43200
                                  0x01, 0, 0, 0, 0x00};                         // encryption off
  PutInt32(payload, static_cast<uint32_t>(identity.size()));
  payload.insert(payload.end(), identity.begin(), identity.end());
  const std::vector<uint8_t> tag = {0x04, 0, 0, 0, 0x56, 0x4B, 0x43, 0x54};
  payload.insert(payload.end(), tag.begin(), tag.end());
  // The header is 27 bytes: 16 of digest, 4 of total size, 1 of compression, 2 of request code and
  // 4 of payload size. The sum is rounded up to a multiple of 8. With an identity of 10 characters
  // the payload is 12 + 5 + 14 + 8 = 39 bytes, 27 + 39 gives 66, and the frame becomes 72.
  const size_t total = (27 + payload.size() + 7) / 8 * 8;

  const TMD5Digest digest = MD5DigestString("UCEQMJ_WGB");
  std::vector<uint8_t> expected(digest.begin(), digest.end());
  // Two sizes travel in the header. This one counts the whole frame with its padding, while the
  // one after the request code counts the payload alone, so a reader can tell where the items end
  // and the zeros start.
  PutInt32(expected, static_cast<uint32_t>(total));
  expected.push_back(0x00);  // compression byte
  expected.push_back(0x00);  // code REQUEST_CONNECTPARAMS
  expected.push_back(0x00);
  PutInt32(expected, static_cast<uint32_t>(payload.size()));
  expected.insert(expected.end(), payload.begin(), payload.end());
  // Fills the frame up to its padded size with zeros. The comparison covers these bytes too, so
  // padding with leftover buffer contents would fail the test.
  expected.resize(total, 0x00);
  EXPECT_EQ(raw, expected);
}

TEST_F(RemoteSession, ConnectToNoServerRaisesRemoteConnect) {
  // Port 0 lets the system choose a free port. The listener goes out of scope before the session
  // connects, which leaves a port number where nobody listens, and the connection is refused at
  // once instead of running into a time-out.
  int32_t port = 0;
  {
    TListenSocket closed;
    ASSERT_TRUE(closed.Listen("127.0.0.1", 0));
    port = closed.LocalPort();
  }
  session_->SetRemotePort(port);
  const TRaised raised = CatchRaised([&] { session_->Connect(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTECONNECT);
  EXPECT_EQ(raised.Server, "127.0.0.1");
  // The system's own error travels next to the engine's code, so a caller can tell a refused
  // connection from other reasons for the same engine error.
  EXPECT_EQ(raised.SocketError, WSAECONNREFUSED);
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSession, ConnectRefusedByTheServerRaisesItsCode) {
  // The peer is still reached through the loopback interface. The name is set only so that the
  // error has a host name to report where the other tests see the address.
  session_->SetRemoteHost("localhost");
  peer_.Run({[&](TPeerConnection& peer) {
    // The third argument is the result code of the connect reply. The TCP connection itself
    // succeeds, so this covers a refusal by the protocol, after which the client must close the
    // connection on its own.
    ServeConnect(peer, kEngineVersion, VASKOR_REMOTEVERSION);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  const TRaised raised = CatchRaised([&] { session_->Connect(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTEVERSION);
  EXPECT_EQ(raised.Server, "localhost") << "the host name is the server name when there is one";
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSession, SettingsThatWaitForTheConnectionToClose) {
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  session_->Connect();
  // While the connection is open these three calls are ignored without an error, and the getters
  // below still give the old values. Changing the encryption in the middle of a connection would
  // leave the two sides reading the stream differently.
  session_->SetRemoteEncryption(true);
  session_->SetRemoteEncryptionPassword("other");
  session_->SetRemote(false);
  EXPECT_FALSE(session_->RemoteEncryption());
  EXPECT_EQ(session_->RemoteEncryptionPassword(), "quintarbole");
  EXPECT_TRUE(session_->IsRemote());
  session_->Disconnect();
  // The same call as above, now accepted because the connection is closed. This shows that the
  // earlier one was turned down for the open connection and not for its value.
  session_->SetRemoteEncryption(true);
  EXPECT_TRUE(session_->RemoteEncryption());
}

// ---------------------------------------------------------------------------------------------
// Login and logout

TEST_F(RemoteSession, LoginWithCredentialsDoesNotAskTheHook) {
  int asked = 0;
  int timeouts = 0;
  // The hook declines, so a login that consulted it without need would fail and not just count one
  // call too many.
  session_->SetLoginHook([&](std::string&, std::string&) {
    ++asked;
    return false;
  });
  // Counts expired waits. A logout that waited for a reply would find none in this script, and the
  // hook would be called.
  session_->SetTimeoutHook([&](bool&) { ++timeouts; });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    ServeLogout(peer);
  }});
  ConnectAndLogin();
  EXPECT_EQ(asked, 0);
  session_->Logout();
  EXPECT_FALSE(session_->LoggedIn());
  EXPECT_FALSE(session_->Connected());
  EXPECT_EQ(timeouts, 0) << "the logout reads no reply";
}

TEST_F(RemoteSession, LoginHookSuppliesWhatIsMissing) {
  // The user name stays set and only the password is missing. That is enough for the hook to be
  // asked before the first login request goes out, and the hook is handed the name that is already
  // known.
  session_->SetRemotePassword("");
  std::vector<std::pair<std::string, std::string>> offered;
  session_->SetLoginHook([&](std::string& user, std::string& password) {
    offered.emplace_back(user, password);
    password = "from hook";
    return true;
  });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_, "admin", "from hook");
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  // One call is enough: what the hook supplied is accepted by the server, so there is no reason to
  // ask again.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].first, "admin");
  EXPECT_EQ(offered[0].second, "");
}

TEST_F(RemoteSession, ThirdInvalidLoginRaisesInvalidLogin) {
  session_->SetRemotePassword("bad");
  std::vector<std::pair<std::string, std::string>> offered;
  session_->SetLoginHook([&](std::string& user, std::string& password) {
    offered.emplace_back(user, password);
    user = "admin";
    // The number names the attempt the password is used for. On the first call offered has one
    // entry and the password is "bad2"; on the second it has two and the password is "bad3". The
    // first attempt uses "bad" from the settings without asking.
    password = "bad" + std::to_string(offered.size() + 1);
    return true;
  });
  std::vector<std::string> tried;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    // Three rejections are served and then the close is awaited. A client that tried a fourth time
    // would send a request where the script expects the end of the connection.
    for (int i = 0; i < 3; ++i) {
      tried.push_back(ReceiveLogin(peer, engine_).Password);
      peer.Reply(VASKOR_REMOTEINVLOGIN);
    }
    EXPECT_TRUE(peer.ClientClosed()) << "no fourth attempt";
  }});
  session_->Connect();
  const TRaised raised = CatchRaised([&] { session_->Login(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(raised.Server, "127.0.0.1");
  EXPECT_EQ(raised.User, "") << "the rejected name was cleared";
  EXPECT_FALSE(session_->LoggedIn());
  // The last rejection also closes the connection, so a caller that wants to try again has to
  // connect first.
  EXPECT_FALSE(session_->Connected());
  // The passwords in tried were collected by the server's thread and may be read only after the
  // join.
  peer_.Join();
  EXPECT_EQ(tried, (std::vector<std::string>{"bad", "bad2", "bad3"}));
  // Asked after each of the first two rejections, each time with both cleared.
  ASSERT_EQ(offered.size(), 2u);
  for (const auto& [user, password] : offered) {
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
  }
}

TEST_F(RemoteSession, LoginEndsWhenNothingCanSupplyCredentials) {
  // Without a hook a rejected login is not tried again; a declining hook ends it too.
  session_->SetRemotePassword("bad");
  peer_.Run({[&](TPeerConnection& peer) {
               ServeConnect(peer);
               EXPECT_EQ(ReceiveLogin(peer, engine_).Password, "bad");
               peer.Reply(VASKOR_REMOTEINVLOGIN);
               EXPECT_TRUE(peer.ClientClosed());
             },
             [&](TPeerConnection& peer) {
               ServeConnect(peer);
               EXPECT_TRUE(peer.ClientClosed()) << "no login goes out when the hook declines";
             }});
  // No hook is set yet, so the first rejection is final although two attempts would remain. The
  // error closes the connection, which is why the second half of the test connects again and meets
  // the second script.
  session_->Connect();
  EXPECT_EQ(CatchRaised([&] { session_->Login(); }).Code, VASKOR_REMOTEINVLOGIN);

  // With no user name the session has to ask before it sends anything. The hook declines, and the
  // caller gets the same error code as for a rejection by the server, although this server saw no
  // login.
  session_->SetRemoteUser("");
  int asked = 0;
  session_->SetLoginHook([&](std::string&, std::string&) {
    ++asked;
    return false;
  });
  session_->Connect();
  EXPECT_EQ(CatchRaised([&] { session_->Login(); }).Code, VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSession, OtherLoginErrorsEndTheLoginAtOnce) {
  int asked = 0;
  // Agrees to the first four calls and declines the fifth. A session that wrongly asked again
  // after this error would therefore show up in the count and still come to an end.
  session_->SetLoginHook([&](std::string&, std::string&) { return ++asked < 5; });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ReceiveLogin(peer, engine_);
    peer.Reply(VASKOR_REMOTEMAXCONNECT);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  session_->Connect();
  const TRaised raised = CatchRaised([&] { session_->Login(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTEMAXCONNECT);
  // The name is kept here, unlike after an invalid login, because the server did not reject the
  // credentials.
  EXPECT_EQ(raised.User, "admin");
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSession, LogoutThatCannotReachTheServerEndsQuietly) {
  // The session has lost its connection when it logs out, and a request on a lost connection first
  // tries to reconnect. Declining ends that attempt without needing a second script.
  session_->SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  session_->Disconnect();
  EXPECT_TRUE(session_->LoggedIn()) << "a lost connection leaves the session logged in";
  session_->Logout();
  // The logout raised nothing but did not take effect either: the server was not told, so the
  // session still counts as logged in.
  EXPECT_TRUE(session_->LoggedIn());
  EXPECT_FALSE(session_->Connected());
}

// ---------------------------------------------------------------------------------------------
// Encryption and session parameters

TEST_F(RemoteSession, EncryptedSessionSendsItsParameters) {
  // Has to come before the connect, since the setting is ignored while a connection is open. The
  // lock retry count and the progress steps are given values that can be recognised in the request
  // below.
  session_->SetRemoteEncryption(true);
  session_->SetLockRetryCount(3);
  session_->SetProgressSteps(4);
  std::vector<uint8_t> rawParams;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    EXPECT_TRUE(peer.Encrypted) << "the connect request says so, in clear";
    ServeLogin(peer, engine_);
    TFrameReader& params = peer.ReceiveRequest();
    rawParams = peer.Raw();
    EXPECT_EQ(params.Code(), REQUEST_SESSIONPARAMS);
    // The items are read in the order the client writes them. The first flag is the forced buffer
    // flush, which the second request below carries as true. The 3 and the 4 are the values set
    // above, while 100 and the pessimistic protocol were not set by this test.
    EXPECT_FALSE(params.ReadBool());
    EXPECT_FALSE(params.ReadBool());
    EXPECT_EQ(params.ReadUInt8(), 3);
    EXPECT_EQ(params.ReadInt16(), 100);
    EXPECT_EQ(params.ReadUInt8(), lpPessimistic);
    EXPECT_EQ(params.ReadUInt16(), 4);
    EXPECT_TRUE(params.AtEnd());
    peer.Reply(0);
    // A changed setting of a logged-in session goes to the server at once; an unchanged one does not.
    TFrameReader& again = peer.ReceiveRequest();
    EXPECT_EQ(again.Code(), REQUEST_SESSIONPARAMS);
    EXPECT_TRUE(again.ReadBool());
    peer.Reply(0);
    ServeLogout(peer);
  }});
  ConnectAndLogin();
  session_->SendSessionParams();
  session_->SetForceBufferFlush(true);
  // Repeats the value just set, as does the retry count of 3 in the next line. If either sent its
  // own request, the script would meet it where it serves the logout.
  session_->SetForceBufferFlush(true);
  session_->SetLockRetryCount(3);
  session_->Logout();
  peer_.Join();
  // Encrypted: the code bytes (21, 22) do not travel as written.
  ASSERT_GE(rawParams.size(), 32u);
  // Offsets 21 and 22 follow from the header: 16 bytes of digest, 4 of size and 1 of compression
  // come before the code. One of the two may match by chance after encryption, so only both
  // together count as a failure.
  EXPECT_FALSE(rawParams[21] == (REQUEST_SESSIONPARAMS & 0xFF) && rawParams[22] == 0);
}

// ---------------------------------------------------------------------------------------------
// Ping

TEST_F(RemoteSession, PingGetsNoReplyAndRestartsWithANewInterval) {
  session_->SetRemotePing(true);
  session_->SetRemotePingInterval(1);
  EXPECT_FALSE(session_->PingRunning()) << "only a logged-in session pings";
  // Written by the server's thread and polled by the test's thread while both run, hence atomic.
  // The other results of scripts are plain variables because they are read after a join.
  std::atomic<bool> pinged{false};
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    TFrameReader& ping = peer.Receive();
    EXPECT_EQ(ping.Code(), REQUEST_PING);
    EXPECT_TRUE(ping.AtEnd());
    pinged.store(true);
    // No reply to the ping; the next request is answered as usual.
    ServeRequest(peer, REQUEST_SESSIONPARAMS);
    ServeLogout(peer);
  }});
  ConnectAndLogin();
  EXPECT_TRUE(session_->PingRunning());
  // The setting is in seconds and the timer in milliseconds, so 1 becomes 1000 and the 2 set
  // further down becomes 2000.
  EXPECT_EQ(session_->PingTimer().Interval(), 1000u);
  EXPECT_TRUE(session_->PingTimer().Enabled());

  // Waits at most 250 times 20 ms, about five seconds, for a ping that is due after one. The loop
  // ends as soon as the ping arrives.
  for (int i = 0; i < 250 && !pinged.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pinged.load());
  // A client that waited for a reply to its ping would read the reply of this request as it.
  session_->SendSessionParams();

  ASSERT_NE(session_->PingTimer().Thread(), nullptr);
  // The serial number tells one timer thread from another. Comparing the pointers would not do,
  // since a new thread object can be placed at the address of the one just freed.
  const uint64_t before = session_->PingTimer().Thread()->Serial();
  session_->SetRemotePingInterval(2);
  EXPECT_TRUE(session_->PingRunning());
  EXPECT_EQ(session_->PingTimer().Interval(), 2000u);
  ASSERT_NE(session_->PingTimer().Thread(), nullptr);
  EXPECT_NE(session_->PingTimer().Thread()->Serial(), before) << "one timer thread, a new one";

  session_->Logout();
  // Logging out must stop the timer as well. Otherwise a ping could fire on a session that no
  // longer has a connection.
  EXPECT_FALSE(session_->PingRunning());
  EXPECT_FALSE(session_->PingTimer().Enabled());
}

// ---------------------------------------------------------------------------------------------
// Callbacks and error replies

TEST_F(RemoteSession, CallbacksAreAnsweredBeforeTheFinalReply) {
  std::vector<std::string> events;
  // The hooks run inside AddPassword, while it waits for its reply. What a hook returns or changes
  // is sent back as the answer to the callback, and the wait goes on until the real reply comes.
  session_->SetPasswordHook([&] {
    events.push_back("password");
    return true;
  });
  session_->SetProcedureProgressHook([&](const std::string& status, int percent, bool& abort) {
    // The flag is recorded before it is changed. The expected text "Copying 40" therefore also
    // shows that the server's flag arrived as false, and the answer checked below that it went
    // back as true.
    events.push_back(status + " " + std::to_string(percent) + (abort ? " abort" : ""));
    abort = true;
  });
  std::vector<TCallback> answers;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    TFrameReader& request = peer.ReceiveRequest();
    EXPECT_EQ(request.Code(), REQUEST_ADDPASSWORD);
    EXPECT_EQ(request.ReadString(), "table password");

    TCallback password;
    password.Kind = kCallbackPassword;
    peer.Callback(password);
    answers.push_back(peer.ReceiveAnswer(kCallbackPassword));

    // No hook is set for this kind, so it leaves no trace in events. If the client answered it all
    // the same, the script would receive that answer in place of the one to the next callback.
    TCallback progress;  // no answer expected
    progress.Kind = kCallbackProgress;
    progress.Percent = 30;
    peer.Callback(progress);

    TCallback procedure;
    procedure.Kind = kCallbackProcedureProgress;
    procedure.Text = "Copying";
    procedure.Percent = 40;
    peer.Callback(procedure);
    answers.push_back(peer.ReceiveAnswer(kCallbackProcedureProgress));

    TCallback loss;  // no handler on the client: the flags go back as they came
    loss.Kind = kCallbackDataLoss;
    // The two flags are given different values on purpose. An answer built from defaults or with
    // the flags swapped would not match what was sent.
    loss.Continue = false;
    loss.StopAsking = true;
    peer.Callback(loss);
    answers.push_back(peer.ReceiveAnswer(kCallbackDataLoss));

    peer.Reply(0);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  session_->AddPassword("table password");
  EXPECT_EQ(session_->PasswordCount(), 0u) << "a remote session keeps no list";
  EXPECT_EQ(events, (std::vector<std::string>{"password", "Copying 40"}));
  // Ends the script's last wait, so that the join returns promptly and the answers can be read.
  session_->Disconnect();
  peer_.Join();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].Continue);
  EXPECT_TRUE(answers[1].Abort);
  EXPECT_FALSE(answers[2].Continue);
  EXPECT_TRUE(answers[2].StopAsking);
}

TEST_F(RemoteSession, CallerHandlesItsOwnCallbackKinds) {
  std::vector<std::string> statuses;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_GETTABLENAMES);
    TCallback status;
    status.Kind = kCallbackStatus;
    status.Text = "Reading";
    status.Percent = 10;
    peer.Callback(status);
    TCallback loss;
    loss.Kind = kCallbackDataLoss;
    peer.Callback(loss);
    const TCallback answer = peer.ReceiveAnswer(kCallbackDataLoss);
    EXPECT_TRUE(answer.Continue);
    EXPECT_TRUE(answer.StopAsking);
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(1);
      w.WriteStringParam("Customer");
    });
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  {
    // Marks the exchange from building the request to reading the last item of the reply. The
    // steps have a fixed order: set the code, begin, write the items, finish, send and receive,
    // check the reply, then read its items.
    TRemoteCall call(*session_);
    session_->SetRequestCode(REQUEST_GETTABLENAMES);
    session_->BeginRequest();
    session_->Request().WriteInt32(42);
    session_->FinishRequest();
    // The handler sees the callbacks that arrive during this one exchange. Its changes to a data
    // loss callback become the answer, while a status callback is not answered, so changing one
    // would have no effect.
    session_->SendAndReceive([&](TCallback& callback) {
      if (callback.Kind == kCallbackStatus) statuses.push_back(callback.Text);
      if (callback.Kind == kCallbackDataLoss) {
        callback.Continue = true;
        callback.StopAsking = true;
      }
    });
    session_->CheckReply();
    EXPECT_EQ(session_->Reply().ReadInt32(), 1);
    std::string name;
    session_->ReadStringParam(name);
    EXPECT_EQ(name, "Customer");
    // The reply held one number and one string, and both have been read. Asking for more raises an
    // error instead of handing back bytes from behind the payload.
    int32_t beyond = 0;
    EXPECT_EQ(CatchRaised([&] { session_->ReadParam(&beyond, sizeof beyond); }).Code, VASKOR_UNCOMPRESS);
  }
  EXPECT_EQ(statuses, std::vector<std::string>{"Reading"});
}

TEST_F(RemoteSession, ErrorReplyIsRaisedWithItsWholeContext) {
  const struct {
    int64_t serverVersion;
    int32_t line;
    int32_t column;
  } cases[] = {{kEngineVersion, 3, 4}, {40800, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverVersion);
    // Built anew for each case, because the client learns the server's version when it connects
    // and reads the error items according to it.
    TDataEngine engine;
    TScriptedPeer peer(engine);
    TDataSession session(engine);
    AimAtPeer(session, peer);
    peer.Run({[&](TPeerConnection& server) {
      ServeConnect(server, c.serverVersion);
      ServeLogin(server, engine);
      EXPECT_EQ(server.ReceiveRequest().Code(), REQUEST_DELPASSWORD);
      TRemoteError items;
      items.User = "bob";
      items.Database = "Sales";
      items.Table = "Cust";
      items.Message = "in use";
      items.Procedure = "proc";
      items.Event = "event";
      items.Line = 3;
      items.Column = 4;
      // An old server writes no position at all.
      server.Reply(VASKOR_TABLEOPEN, [&](TFrameWriter& w) { WriteErrorItems(w, items, c.serverVersion); });
      ServeRequest(server, REQUEST_DELALLPASSWORDS);
      EXPECT_TRUE(server.ClientClosed());
    }});
    session.Connect();
    session.Login();
    const TRaised raised = CatchRaised([&] { session.RemovePassword("x"); });
    EXPECT_EQ(raised.Code, VASKOR_TABLEOPEN);
    // The script sets no server name among the items, so this comes from the client's own
    // settings. The user "bob" comes from the reply and replaces the name the session logged in
    // with.
    EXPECT_EQ(raised.Server, "127.0.0.1");
    EXPECT_EQ(raised.User, "bob");
    EXPECT_EQ(raised.Database, "Sales");
    EXPECT_EQ(raised.Table, "Cust");
    EXPECT_EQ(raised.Message, "in use");
    EXPECT_EQ(raised.Procedure, "proc");
    EXPECT_EQ(raised.Event, "event");
    EXPECT_EQ(raised.Line, c.line);
    EXPECT_EQ(raised.Column, c.column);
    EXPECT_TRUE(session.Connected()) << "an error reply leaves the connection as it was";
    session.RemoveAllPasswords();  // the reply was read to its end: the next exchange is in step
    session.Disconnect();
    peer.Join();
    for (const std::string& failure : peer.Failures()) ADD_FAILURE() << "server: " << failure;
  }
}

// ---------------------------------------------------------------------------------------------
// Replies owed by requests sent without waiting

// A request whose reply is owed, as a BLOB's release sends it: the caller goes on at once.
void SendOwingReply(TDataSession& session, uint16_t code) {
  // The outermost call of the session may leave its reply owed; the nested one below may not. Its
  // caller is in the middle of an exchange of its own and needs the replies to stay in order.
  TRemoteCall call(session);
  ASSERT_TRUE(session.MayOweReply());
  {
    TRemoteCall nested(session);
    EXPECT_FALSE(session.MayOweReply()) << "a request inside another's call waits for its reply";
  }
  session.SetRequestCode(code);
  session.BeginRequest();
  session.FinishRequest();
  // The first function puts the request on the wire and the second records the debt where other
  // requests would read their reply. BeginRequest and FinishRequest must come before, since
  // Transmit sends the frame they built.
  session.Exchange([&session] { session.Transmit(); }, [&session] { session.OweReply(); });
}

TEST_F(RemoteSession, AnOwedReplyIsReadAndDroppedBeforeTheNextRequestsOwn) {
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREEBLOB);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREEBLOB);
    // The next request arrives before either release is answered: nobody waited for those replies.
    TFrameReader& next = peer.ReceiveRequest();
    EXPECT_EQ(next.Code(), REQUEST_ADDPASSWORD);
    EXPECT_EQ(next.ReadString(), "abc");
    // Replies come in the order of the requests, so the first two belong to the releases and the
    // third to the added password. The error is therefore dropped. If the client took the first
    // reply as its own, AddPassword would raise an invalid BLOB handle that has nothing to do with
    // it.
    peer.Reply(VASKOR_INVALIDBLOBHANDLE);
    peer.Reply(0);
    peer.Reply(0);
    // Nothing is owed any more: an error reply is the request's own again.
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_DELPASSWORD);
    peer.Reply(VASKOR_TABLEOPEN);
    ServeRequest(peer, REQUEST_DELALLPASSWORDS);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  SendOwingReply(*session_, REQUEST_FREEBLOB);
  SendOwingReply(*session_, REQUEST_FREEBLOB);
  session_->AddPassword("abc");
  session_->ReceiveOwedReplies();  // nothing owed: no wait
  // Raised because no debt is left. A session that still counted an owed reply would drop this one
  // and then wait for a reply that is not coming.
  EXPECT_EQ(CatchRaised([&] { session_->RemovePassword("x"); }).Code, VASKOR_TABLEOPEN);
  session_->RemoveAllPasswords();
  session_->Disconnect();
}

TEST_F(RemoteSession, OwedRepliesAreReadOnRequest) {
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREEBLOB);
    peer.Reply(VASKOR_INVALIDBLOBHANDLE);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREEBLOB);
    // A callback where only a plain reply can come: the connection cannot stay in step.
    TCallback progress;
    progress.Kind = kCallbackProgress;
    peer.Callback(progress);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  SendOwingReply(*session_, REQUEST_FREEBLOB);
  // Reads the error reply to the release and raises nothing, since the caller that could have
  // handled it moved on long ago.
  session_->ReceiveOwedReplies();
  SendOwingReply(*session_, REQUEST_FREEBLOB);
  // A callback expects someone to handle and perhaps answer it, and an owed reply has nobody in
  // that place. The session raises the error and closes the connection, because it can no longer
  // tell which reply belongs to which request.
  EXPECT_EQ(CatchRaised([&] { session_->ReceiveOwedReplies(); }).Code, VASKOR_REMOTECALLBACKERR);
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSession, AnOwedReplyGoesWithItsConnection) {
  peer_.Run({[&](TPeerConnection& peer) {
               ServeConnect(peer);
               ServeLogin(peer, engine_);
               EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FREEBLOB);
               EXPECT_TRUE(peer.ClientClosed());
             },
             [&](TPeerConnection& peer) {
               ServeReconnect(peer);
               // The first reply on the new connection is the next request's own.
               EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_DELPASSWORD);
               peer.Reply(VASKOR_TABLEOPEN);
               EXPECT_TRUE(peer.ClientClosed());
             }});
  ConnectAndLogin();
  SendOwingReply(*session_, REQUEST_FREEBLOB);
  // The reply to the release can no longer arrive, so the debt must go with the connection. If it
  // survived, the next request would reconnect, drop its own error reply as the owed one, and wait
  // for another.
  session_->Disconnect();
  EXPECT_EQ(CatchRaised([&] { session_->RemovePassword("x"); }).Code, VASKOR_TABLEOPEN);
  session_->Disconnect();
}

// A request held to go out with the next one: its reply is owed to `taken`, which hears the codes of
// the replies taken in order.
void HoldOwingReply(TDataSession& session, uint16_t code, std::vector<uint16_t>& taken) {
  TRemoteCall call(session);
  session.SetRequestCode(code);
  session.BeginRequest();
  session.FinishRequest();
  // Hold keeps the finished frame back where Transmit would send it. The address of taken serves
  // as the key of the debt, by which ForgetOwedReplies finds it later. The code is captured by
  // value because the function runs long after this one has returned, and the vector must outlive
  // the debt or the debt must be forgotten first.
  session.Exchange(
      [&session] { session.Hold(); },
      [&session, &taken, code] { session.OweReply(&taken, [&taken, code] { taken.push_back(code); }); });
}

// Held requests reach the server in the order they were made, ahead of whatever makes them go: the
// next request, a read of the owed replies, a logout or a disconnect; none is lost or sent twice.
TEST(RemoteSessionHeld, HeldRequestsGoInOrderAheadOfWhatSendsThem) {
  struct TCase {
    const char* Name;
    // Release is what makes the held requests go, and Serve is the server's side of it after both
    // have arrived. Taken lists the codes whose replies the client is expected to take, in order.
    std::function<void(TDataSession&)> Release;
    std::function<void(TPeerConnection&)> Serve;  // after the held requests arrived
    std::vector<uint16_t> Taken;
  };
  const std::vector<TCase> cases = {
      {"a request awaited behind them",
       [](TDataSession& session) {
         TRemoteCall call(session);
         session.SetRequestCode(REQUEST_REFRESH);
         session.BeginRequest();
         session.FinishRequest();
         session.SendAndReceive();
         session.CheckReply();
       },
       [](TPeerConnection& peer) {
         // Nothing was answered before the awaited request came.
         EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_REFRESH);
         // The first two replies settle the held requests and the third is the refresh's own. They
         // are sent after all three requests have come in, so a client that waited for the first
         // two before sending the third would run into its time-out.
         peer.Reply(0);
         peer.Reply(0);
         peer.Reply(0);
       },
       {REQUEST_SETRANGE, REQUEST_SETTOBEGIN}},
      {"a request that waits for the owed replies first",
       [](TDataSession& session) { session.AddPassword("abc"); },
       [](TPeerConnection& peer) {
         // The held requests are answered before the next one is read, so a client that wants the
         // owed replies first is not kept waiting.
         peer.Reply(0);
         peer.Reply(0);
         EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDPASSWORD);
         peer.Reply(0);
       },
       {REQUEST_SETRANGE, REQUEST_SETTOBEGIN}},
      {"a read of the owed replies",
       [](TDataSession& session) { session.ReceiveOwedReplies(); },
       [](TPeerConnection& peer) {
         peer.Reply(0);
         peer.Reply(0);
       },
       {REQUEST_SETRANGE, REQUEST_SETTOBEGIN}},
      {"a logout",
       [](TDataSession& session) { session.Logout(); },
       [](TPeerConnection& peer) { EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_LOGOUT); },
       {}},
      {"a disconnect", [](TDataSession& session) { session.Disconnect(); }, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataEngine engine;
    TScriptedPeer peer(engine);
    peer.Run({[&](TPeerConnection& connection) {
      ServeConnect(connection);
      ServeLogin(connection, engine);
      EXPECT_EQ(connection.ReceiveRequest().Code(), REQUEST_SETRANGE);
      EXPECT_EQ(connection.ReceiveRequest().Code(), REQUEST_SETTOBEGIN);
      if (c.Serve) c.Serve(connection);
      EXPECT_TRUE(connection.ClientClosed());
    }});
    // Declared outside the inner scope so that it outlives the session, whose debts refer to it.
    std::vector<uint16_t> taken;
    {
      // The inner scope destroys the session before the join. Some of the cases leave the
      // connection open, and it is this destruction that ends the script's wait for the close.
      TDataSession session(engine);
      AimAtPeer(session, peer);
      session.SetRemoteTimeout(10);
      session.Connect();
      session.Login();
      HoldOwingReply(session, REQUEST_SETRANGE, taken);
      HoldOwingReply(session, REQUEST_SETTOBEGIN, taken);
      c.Release(session);
      EXPECT_EQ(taken, c.Taken);
      // Drops the debts registered under this key, so that no later reply is reported to the
      // vector. After a logout or a disconnect none was taken, which makes this the end of the
      // test's interest in them.
      session.ForgetOwedReplies(&taken);
    }
    peer.Join();
    for (const std::string& failure : peer.Failures()) ADD_FAILURE() << "server: " << failure;
  }
}

// ---------------------------------------------------------------------------------------------
// Reconnects, lost replies and time-outs

TEST_F(RemoteSession, DroppedConnectionReconnectsAndSendsTheSameRequest) {
  int asked = 0;
  session_->SetReconnectHook([&](bool& continueReconnect, bool& stopAsking) {
    ++asked;
    // These are the values the session offers: go on reconnecting, and ask again next time. A hook
    // that changes nothing, like this one, therefore lets the reconnect happen.
    EXPECT_TRUE(continueReconnect);
    EXPECT_FALSE(stopAsking);
  });
  std::vector<uint8_t> received;
  peer_.Run({[&](TPeerConnection& peer) {
               ServeConnect(peer);
               ServeLogin(peer, engine_);
               EXPECT_TRUE(peer.ClientClosed());
             },
             [&](TPeerConnection& peer) {
               ServeReconnect(peer);
               TFrameReader& request = peer.ReceiveRequest();
               received = peer.Raw();
               EXPECT_EQ(request.Code(), REQUEST_ADDPASSWORD);
               EXPECT_EQ(request.ReadString(), "abc");
               peer.Reply(0);
               EXPECT_TRUE(peer.ClientClosed());
             }});
  ConnectAndLogin();
  std::vector<uint8_t> built;
  {
    TRemoteCall call(*session_);
    session_->SetRequestCode(REQUEST_ADDPASSWORD);
    session_->BeginRequest();
    session_->WriteStringParam("abc");
    session_->FinishRequest();
    const auto frame = session_->Request().Frame();
    // Copied before the connection is dropped, because the reconnect sends a request of its own in
    // between. The copy is what the server's bytes are compared with at the end.
    built.assign(frame.begin(), frame.end());
    session_->Disconnect();  // the connection is found gone
    // Finds the connection closed and reconnects. The request was finished but not yet sent, so
    // sending it afterwards cannot make the server carry it out twice.
    session_->CheckConnected(true);
    EXPECT_TRUE(session_->Connected());
    EXPECT_EQ(session_->LastRequestHeader().Code, REQUEST_ADDPASSWORD)
        << "the reconnect put the request back";
    session_->SendAndReceive();
    session_->CheckReply();
  }
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(session_->SessionId(), kSessionId);
  session_->Disconnect();
  peer_.Join();
  // The frames must match byte for byte, which is a stricter test than reading the same code and
  // the same string from both.
  EXPECT_EQ(received, built);
}

TEST_F(RemoteSession, DeclinedReconnectIsASilentAbort) {
  int asked = 0;
  session_->SetReconnectHook([&](bool& continueReconnect, bool& stopAsking) {
    ++asked;
    // Together the two flags mean: do not reconnect, and keep to that answer. The second attempt
    // below ends in the same silent abort without another call of the hook.
    continueReconnect = false;
    stopAsking = true;
  });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  session_->Disconnect();
  EXPECT_TRUE(CatchRaised([&] { session_->AddPassword("x"); }).Silent);
  EXPECT_TRUE(CatchRaised([&] { session_->AddPassword("x"); }).Silent);
  EXPECT_EQ(asked, 1) << "stop asking keeps the hook out of the second attempt";
}

TEST_F(RemoteSession, ReplyLostAfterTheRequestWentOutIsNotSentAgain) {
  int asked = 0;
  session_->SetReconnectHook([&](bool&, bool&) { ++asked; });
  peer_.Run({[&](TPeerConnection& peer) {
               ServeConnect(peer);
               ServeLogin(peer, engine_);
               // The script returns right after this request, which drops the connection while the
               // client waits. The client cannot tell whether the server carried the request out,
               // so it raises an error and does not send it again.
               EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDPASSWORD);
               // The server goes away before it replies.
             },
             [&](TPeerConnection& peer) {
               ServeReconnect(peer);
               // The next request is the client's next one, not the lost one again.
               TFrameReader& next = peer.ReceiveRequest();
               EXPECT_EQ(next.Code(), REQUEST_DELPASSWORD);
               EXPECT_EQ(next.ReadString(), "second");
               peer.Reply(0);
               EXPECT_TRUE(peer.ClientClosed());
             }});
  ConnectAndLogin();
  const TRaised raised = CatchRaised([&] { session_->AddPassword("first"); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTECOMMLOST);
  EXPECT_EQ(raised.Server, "127.0.0.1");
  // The reconnect took place inside the failed call. The second request then finds a working
  // connection, and the count stays at one.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(session_->Connected()) << "the loss left a fresh connection for the next request";
  session_->RemovePassword("second");
  EXPECT_EQ(asked, 1);
}

TEST_F(RemoteSession, StalledServerHitsTheTimeout) {
  session_->SetRemoteTimeout(1);
  int reconnects = 0;
  // Declining leaves the session without a connection, so the test needs no second script. The
  // call is counted to show that a time-out without a hook is treated like any other lost reply.
  session_->SetReconnectHook([&](bool& continueReconnect, bool&) {
    ++reconnects;
    continueReconnect = false;
  });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_SESSIONPARAMS);
    EXPECT_TRUE(peer.ClientClosed()) << "the client gives up on its own";
  }});
  ConnectAndLogin();
  const TRaised raised = CatchRaised([&] { session_->SendSessionParams(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTECOMMLOST);
  EXPECT_FALSE(session_->Connected());
  EXPECT_EQ(reconnects, 1) << "a lost reply reconnects for the next request, here declined";
  // Losing the connection does not log the session out. A later request may still reconnect to it.
  EXPECT_TRUE(session_->LoggedIn());
}

TEST_F(RemoteSession, TimeoutHookDecides) {
  session_->SetRemoteTimeout(1);
  int declined = 0;
  int extended = 0;
  bool extend = true;
  // The session offers false, meaning that a wait which expires ends the connection unless the
  // hook says otherwise. The answer is taken from extend, which the test changes between its two
  // halves.
  session_->SetTimeoutHook([&](bool& stayConnected) {
    EXPECT_FALSE(stayConnected);
    stayConnected = extend;
    ++(extend ? extended : declined);
  });
  int reconnects = 0;
  session_->SetReconnectHook([&](bool&, bool&) { ++reconnects; });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_SESSIONPARAMS);
    // With a time-out of one second the wait expires once, after about 1000 ms. The hook extends
    // it, and the reply at 1500 ms falls into the second wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // beyond one time-out
    peer.Reply(0);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_DELALLPASSWORDS);
    EXPECT_TRUE(peer.ClientClosed()) << "declined: the client closes";
  }});
  ConnectAndLogin();
  session_->SendSessionParams();
  // At least one and not exactly one, since a slow machine may deliver the reply only after a
  // further time-out.
  EXPECT_GE(extended, 1);

  extend = false;
  const TRaised raised = CatchRaised([&] { session_->RemoveAllPasswords(); });
  EXPECT_EQ(raised.Code, VASKOR_REMOTECOMMLOST) << "the declined wait becomes a lost connection";
  EXPECT_EQ(declined, 1);
  // Here the paths part: a stalled server without a time-out hook leads to a reconnect for the
  // next request, while a hook that declines to wait has already decided to give the connection
  // up.
  EXPECT_EQ(reconnects, 0) << "the silent abort is not retried";
  EXPECT_FALSE(session_->Connected());
}

// ---------------------------------------------------------------------------------------------
// Remote databases

TEST_F(RemoteSession, SecondOpenOfADatabaseReusesItAndOnlyTheLastCloseIsSent) {
  std::vector<bool> keepFlags;
  int32_t closedHandle = 0;
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    for (const char* name : {"Sales", "sales"}) {
      TFrameReader& open = peer.ReceiveRequest();
      EXPECT_EQ(open.Code(), REQUEST_OPENDATADIR);
      EXPECT_EQ(open.ReadString(), name);
      // True for the first open alone. It goes back as the last item of the reply, which the
      // client takes as the read-only flag, so the two opens are answered differently.
      const bool first = keepFlags.empty();
      keepFlags.push_back(open.ReadBool());
      peer.Reply(0, [&](TFrameWriter& w) {
        w.WriteInt32(42);
        w.WriteBool(first);
      });
    }
    TFrameReader& close = peer.ReceiveRequest();
    EXPECT_EQ(close.Code(), REQUEST_CLOSEDATADIR);
    closedHandle = close.ReadInt32();
    peer.Reply(VASKOR_REMOTEUNKNOWN,
               [](TFrameWriter& w) { WriteErrorItems(w, TRemoteError{}, kEngineVersion); });
    EXPECT_TRUE(peer.ClientClosed());
  }});
  ConnectAndLogin();
  // The last argument is the flag that the script reads after the name. The two opens pass
  // different values, which shows that the second one still goes to the server although it ends in
  // the same object.
  TSessionDatabase* first = session_->OpenDatabase("Sales", "", false, false, true);
  TSessionDatabase* second = session_->OpenDatabase("sales", "", false, false, false);
  EXPECT_EQ(first, second);
  // Both opens are counted, and two closes will be needed. The names differ in case only and are
  // treated as the same database.
  EXPECT_EQ(first->UseCount(), 2);
  EXPECT_EQ(first->ServerHandle(), 42);
  // The second reply said false. The value is still true, so reusing the object keeps what the
  // first open learned.
  EXPECT_TRUE(first->ReadOnly());
  EXPECT_EQ(first->Directory(), "");

  TSessionDatabase* attached = session_->OpenDatabase("Other", "", false, true, false);
  EXPECT_EQ(attached->ServerHandle(), 0) << "attach only sends nothing";
  // Nothing goes out for this close either. If it did, the script would take it for the close it
  // awaits and record a handle other than 42.
  session_->CloseDatabase(attached, true);

  session_->CloseDatabase(first);
  // The first close only lowers the use count from 2 to 1. The database stays in the list and the
  // server is not told.
  EXPECT_EQ(session_->DatabaseCount(), 1u);
  // The second close sends the one request the script waits for. The database is removed although
  // the server answers with an error.
  session_->CloseDatabase(first);  // the server's error is swallowed
  EXPECT_EQ(session_->DatabaseCount(), 0u);
  session_->Disconnect();
  peer_.Join();
  EXPECT_EQ(keepFlags, (std::vector<bool>{true, false}));
  EXPECT_EQ(closedHandle, 42);
}

// A cursor of a remote database as the database sees it: freeing it asks the server to free its twin.
class TRemoteFakeCursor : public TDirectoryCursor {
 public:
  explicit TRemoteFakeCursor(TDataSession& session) : session_(session) {}
  // Goes through a complete exchange as the release of a cursor would. It must not throw, being
  // noexcept and possibly called during destruction, so whatever goes wrong is caught here.
  // CheckConnected may try to reconnect, and the test below watches for that.
  void FreeCursor() noexcept override {
    try {
      TRemoteCall call(session_);
      session_.CheckConnected(true);
      session_.SetRequestCode(REQUEST_FREECURSOR);
      session_.BeginRequest();
      session_.Request().WriteInt32(9);
      session_.FinishRequest();
      session_.SendAndReceive();
      session_.CheckReply();
    } catch (...) {
    }
  }
  void SetCallbackOwner(void*) override {}

 private:
  TDataSession& session_;
};

TEST_F(RemoteSession, DestroyedSessionDisconnectsBeforeItsDatabasesGo) {
  // Two seconds for the time-out against a limit of one second below. If the destructor sent a
  // request, it would wait for the silent server and exceed the limit.
  session_->SetRemoteTimeout(2);
  int reconnectsAsked = 0;
  session_->SetReconnectHook([&](bool&, bool&) { ++reconnectsAsked; });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    TFrameReader& open = peer.ReceiveRequest();
    EXPECT_EQ(open.Code(), REQUEST_OPENDATADIR);
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(42);
      w.WriteBool(false);
    });
    // A server that answers nothing more: the client must close without sending anything.
    EXPECT_TRUE(peer.ClientClosed()) << "the session sent a request while it was destroyed";
  }});
  ConnectAndLogin();
  auto* database = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Sales", "", false, false, false));
  ASSERT_NE(database, nullptr);
  // The database takes over the cursor and frees it when it is destroyed itself. That is the
  // moment when a request could slip out if the connection were still open.
  database->AddCursor(std::make_unique<TRemoteFakeCursor>(*session_));
  const auto start = std::chrono::steady_clock::now();
  // Also destroys the database, so the pointer above must not be used after this line.
  session_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "the destruction waited for a reply";
  // Closing first is not enough: the cursor would then find the connection gone and could ask for
  // a new one. No question may reach the hook during destruction.
  EXPECT_EQ(reconnectsAsked, 0);
}

// ---------------------------------------------------------------------------------------------
// Traces and progress

TEST_F(RemoteSession, TraceRecordsEveryStepAndItsFailuresAreSwallowed) {
  session_->SetRemoteTrace(true);
  std::vector<TTraceRecord> records;
  session_->SetTraceHook([&](const TTraceRecord& record) {
    // The record is copied before the exception is thrown. Four collected records therefore prove
    // both that the hook kept being called after it had failed and that the connect went on
    // regardless.
    records.push_back(record);
    throw std::runtime_error("a trace hook that fails");
  });
  session_->SetProgressSteps(0);
  std::vector<std::pair<int64_t, int>> sent;
  session_->SetSendProgressHook([&](int64_t bytes, int percent) { sent.emplace_back(bytes, percent); });
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    EXPECT_TRUE(peer.ClientClosed());
  }});
  session_->Connect();
  session_->Disconnect();

  // One connect and one disconnect give connect, send, receive and disconnect, in this order.
  // Closing exchanges nothing with the server, so it adds a single record.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].EventType, teConnect);
  EXPECT_EQ(records[1].EventType, teSend);
  EXPECT_EQ(records[1].RequestCode, REQUEST_CONNECTPARAMS);
  EXPECT_EQ(records[1].RequestName, "REQUEST_CONNECTPARAMS");
  // Request sizes include the zero padding, which makes them multiples of 8.
  EXPECT_EQ(records[1].RequestSize % 8, 0);
  EXPECT_EQ(records[2].EventType, teReceive);
  EXPECT_EQ(records[2].ReplyCode, 0);
  EXPECT_EQ(records[2].ReplyCodeName, "VASKOR_NONE");
  // 27 + the items: session id, version, flag, server kind.
  EXPECT_EQ(records[2].ReplySize, 27 + 8 + 12 + 8 + 4 + 11);
  EXPECT_EQ(records[3].EventType, teDisconnect);
  for (const TTraceRecord& record : records) {
    EXPECT_EQ(record.Address, "127.0.0.1");
    EXPECT_EQ(record.Port, peer_.Port());
    EXPECT_EQ(record.User, "admin");
  }
  EXPECT_EQ(records[1].ReplyCode, 0) << "send records carry no reply";

  ASSERT_EQ(sent.size(), 2u) << "progress steps 0: only the 0 and 100 percent reports";
  EXPECT_EQ(sent[0].first, 0);
  EXPECT_EQ(sent[0].second, 0);
  // The final report counts the whole frame, header and padding included, so it agrees with the
  // size in the send record.
  EXPECT_EQ(sent[1].first, records[1].RequestSize);
  EXPECT_EQ(sent[1].second, 100);
}

}  // namespace
}  // namespace vaskor::test
