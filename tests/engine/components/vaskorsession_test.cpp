// Session components: activation starts the engine, names and their rules, settings while active.
#include "engine/components/vaskorsession.h"

#include <gtest/gtest.h>

#include <memory>

#include "component_fixture.h"
#include "engine/components/vaskordatabase.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "tests/support/scripted_peer.h"

namespace vaskor {
namespace {

// Drives session components through activation and compares what the component reports with the
// engine session behind it. MakeSession returns a session without an owner, held by the
// unique_ptr, while the auto-naming tests create sessions under a TComponent, because the rules
// there depend on what else that owner holds. Refusals are compared by message text through
// ErrorOf. The remote tests add a scripted peer, whose script has to be running before the session
// is activated, since activation connects and logs in.
class SessionTest : public test::ComponentTest {
 protected:
  std::unique_ptr<TVASKORSession> MakeSession(const std::string& name) {
    auto session = std::make_unique<TVASKORSession>(nullptr);
    session->SetSessionName(name);
    return session;
  }
};

TEST_F(SessionTest, ActivationStartsTheEngineAndTheDefaultSessionFirst) {
  auto session = MakeSession("Orders");
  session->SetActive(true);
  EXPECT_TRUE(GetEngineInstance().GetActive());
  EXPECT_TRUE(GetDefaultSession()->Active());
  // The engine session's name is the component's session name, an underscore and a number; the
  // number is -1 for both sessions here, while an auto-named session carries its own.
  EXPECT_EQ(GetDefaultSession()->EngineSession()->SessionName(), "Default_-1");
  EXPECT_EQ(session->EngineSession()->SessionName(), "Orders_-1");
  EXPECT_TRUE(session->EngineSession()->IsApplicationSession());
  // The default session counts too, so Orders makes two; deactivating Orders ends only its own
  // engine session and the default one stays.
  EXPECT_EQ(Engine().SessionCount(), 2u);
  session->SetActive(false);
  EXPECT_EQ(session->EngineSession(), nullptr);
  EXPECT_EQ(Engine().SessionCount(), 1u);
}

TEST_F(SessionTest, EmptyNameStartsTheEngineThenRaises) {
  auto session = MakeSession("");
  bool startup = false;
  session->OnStartup = [&](TVASKORSession&) { startup = true; };
  // The name is checked after startup, so this failed activation still leaves a running engine
  // behind.
  EXPECT_EQ(ErrorOf([&] { session->SetActive(true); }), "Session name is missing");
  EXPECT_TRUE(startup);
  EXPECT_TRUE(GetEngineInstance().GetActive());
  EXPECT_FALSE(session->Active());
}

TEST_F(SessionTest, RemoteSessionIsRefusedByAServerEngineBeforeItStarts) {
  auto session = MakeSession("Remote");
  session->SetSessionType(stRemote);
  GetEngineInstance().SetEngineType(etServer);
  // Unlike the missing name, the clash of session type and engine type is found before anything
  // starts, so the engine stays inactive.
  EXPECT_EQ(ErrorOf([&] { session->SetActive(true); }),
            "Cannot activate a remote session with the server engine");
  EXPECT_FALSE(GetEngineInstance().GetActive());
}

TEST_F(SessionTest, ClampedAndIgnoredSettings) {
  auto session = MakeSession("S");
  // Values below the minimum are raised to it: 10 becomes 60 here, and a ping interval of 5
  // becomes 30.
  session->SetRemoteTimeout(10);
  EXPECT_EQ(session->RemoteTimeout(), 60);
  session->SetRemotePingInterval(5);
  EXPECT_EQ(session->RemotePingInterval(), 30);
  // An out-of-range step count is dropped rather than clamped: 101 leaves 20 in place, while 100,
  // the upper bound, is accepted.
  session->SetProgressSteps(101);
  EXPECT_EQ(session->ProgressSteps(), 20);
  session->SetProgressSteps(100);
  EXPECT_EQ(session->ProgressSteps(), 100);
}

TEST_F(SessionTest, WhileActiveConnectionSettingsAreRefusedAndOthersReachTheEngineSession) {
  auto session = MakeSession("S");
  session->SetActive(true);
  EXPECT_EQ(ErrorOf([&] { session->SetRemotePort(1); }),
            "Cannot perform this operation on an active session");
  EXPECT_EQ(ErrorOf([&] { session->SetSessionType(stRemote); }),
            "Cannot perform this operation on an active session");
  // The refused call changed nothing, so the port still has its earlier value.
  EXPECT_EQ(session->RemotePort(), 12005);
  session->SetRemotePort(12005);  // unchanged: allowed
  // The lock settings are not part of the connection; they are accepted while active and passed on
  // to the live engine session at once.
  session->SetLockWaitTime(250);
  EXPECT_EQ(session->EngineSession()->LockWaitTime(), 250);
  session->SetLockProtocol(lpOptimistic);
  EXPECT_EQ(session->EngineSession()->LockProtocol(), lpOptimistic);
  EXPECT_EQ(ErrorOf([&] { session->SetSessionName("Other"); }),
            "Cannot perform this operation on an active session");
}

TEST_F(SessionTest, SessionNamesAreUniqueWithoutRegardToCase) {
  auto first = MakeSession("Sales");
  // An empty name is accepted until activation, which lets the second session exist without a
  // clash.
  auto second = MakeSession("");
  EXPECT_EQ(ErrorOf([&] { second->SetSessionName("SALES"); }), "Session name 'SALES' already exists");
  // The default session takes part in the comparison under its name "Default".
  EXPECT_EQ(ErrorOf([&] { second->SetSessionName("default"); }), "Session name 'default' already exists");
  first->SetSessionName("sales");  // its own name in another case
  EXPECT_EQ(first->SessionName(), "sales");
}

TEST_F(SessionTest, AutoSessionNames) {
  TComponent owner(nullptr);
  auto* session = new TVASKORSession(&owner);
  session->SetName("Session1");
  session->SetAutoSessionName(true);
  int32_t number = session->SessionNumber();
  // The visible suffix is one above the session number: number 0 would give "Session1_1".
  EXPECT_EQ(session->SessionName(), "Session1_" + std::to_string(number + 1));
  EXPECT_EQ(ErrorOf([&] { session->SetSessionName("Mine"); }),
            "Cannot perform this operation on the active auto-session");
  // The constructor itself raises when the owner already has an auto-session; the count of 1 shows
  // that the failed object does not stay registered with the owner.
  EXPECT_EQ(ErrorOf([&] { new TVASKORSession(&owner); }), "This auto-session already exists");
  EXPECT_EQ(owner.ComponentCount(), 1);
  session->SetActive(true);
  // The engine name appends the raw number to the already numbered name, so number 0 would give
  // "Session1_1_0".
  EXPECT_EQ(session->EngineSession()->SessionName(), session->SessionName() + "_" + std::to_string(number));
}

TEST_F(SessionTest, AutoSessionClaimsTheDatabasesOfItsOwner) {
  TComponent owner(nullptr);
  auto* before = new TVASKORDatabase(&owner);
  // With no auto-session under its owner, a new database falls back to the default session.
  EXPECT_EQ(before->Session(), GetDefaultSession());
  auto* session = new TVASKORSession(&owner);
  session->SetName("Form1Session");
  session->SetAutoSessionName(true);
  EXPECT_EQ(before->Session(), session) << "renaming points the owner's databases at the session";
  EXPECT_EQ(before->SessionName(), session->SessionName());
  // A database created later finds the auto-session while it is constructed and needs no renaming
  // step.
  auto* after = new TVASKORDatabase(&owner);
  EXPECT_EQ(after->Session(), session);
  EXPECT_EQ(after->SessionName(), session->SessionName());
}

TEST_F(SessionTest, AutoSessionMustBeAlone) {
  TComponent owner(nullptr);
  auto* first = new TVASKORSession(&owner);
  // This session is only named, not activated; its presence under the same owner is enough for the
  // refusal.
  first->SetSessionName("A1");
  auto* second = new TVASKORSession(&owner);
  EXPECT_EQ(ErrorOf([&] { second->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session");
  EXPECT_FALSE(second->AutoSessionName());
}

TEST_F(SessionTest, PasswordsNeedAnActiveSession) {
  auto session = MakeSession("P");
  EXPECT_EQ(ErrorOf([&] { session->AddPassword("x"); }),
            "Cannot perform this operation on an inactive session");
  session->SetActive(true);
  session->AddPassword("secret");
  // The password is looked up in the engine session, which exists only while the component is
  // active; that is why the earlier AddPassword was refused.
  EXPECT_TRUE(session->EngineSession()->HasPassword("secret"));
  session->RemoveAllPasswords();
  EXPECT_FALSE(session->EngineSession()->HasPassword("secret"));
}

TEST_F(SessionTest, PasswordQuestion) {
  auto session = MakeSession("P");
  EXPECT_FALSE(session->DoPassword()) << "no handler and no dialog";
  // The question travels from the engine session to this handler, which adds the password through
  // the component; the value left in again becomes the answer. The session must be active by then,
  // or AddPassword would raise.
  session->OnPassword = [](TVASKORSession& sender, bool& again) {
    sender.AddPassword("pw");
    again = true;
  };
  session->SetActive(true);
  EXPECT_TRUE(session->EngineSession()->DoPassword());
  EXPECT_TRUE(session->EngineSession()->HasPassword("pw"));
}

TEST_F(SessionTest, FailedConnectLeavesTheSessionInactive) {
  auto session = MakeSession("R");
  session->SetSessionType(stRemote);
  session->SetRemotePort(1);  // nothing listens on loopback port 1
  bool shutdown = false;
  session->OnShutdown = [&](TVASKORSession&) { shutdown = true; };
  EXPECT_THROW(session->SetActive(true), EDatabaseError);
  EXPECT_FALSE(session->Active());
  // OnShutdown fires although the activation did not succeed.
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(Engine().SessionCount(), 1u) << "only the default session's engine session is left";
}

}  // namespace
}  // namespace vaskor

namespace vaskor {
namespace {

// A remote session component against a scripted server on loopback.
class RemoteSessionComponentTest : public test::ComponentTest {
 protected:
  void TearDown() override {
    // The session goes first so that a connection still open is closed and the script can come to
    // its end. Join then waits for the script, and only after that is the list of failures
    // complete.
    session_.reset();
    peer_.Join();
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "server: " << failure;
    test::ComponentTest::TearDown();
  }
  // Declared before session_, so that the session is destroyed first even without the reset in
  // TearDown.
  test::TScriptedPeer peer_{Engine()};
  std::unique_ptr<TVASKORSession> session_ = [] {
    auto session = std::make_unique<TVASKORSession>(nullptr);
    session->SetSessionName("Remote");
    session->SetSessionType(stRemote);
    return session;
  }();
};

TEST_F(RemoteSessionComponentTest, LoginEventSuppliesTheNamesAndLogoutEndsIt) {
  // The script fixes the order of the exchange: connect, login, session parameters, logout. A
  // request out of turn does not match it.
  peer_.Run({[&](test::TPeerConnection& peer) {
    test::ServeConnect(peer);
    test::ServeLogin(peer, Engine(), "ann", "pw");
    test::ServeRequest(peer, REQUEST_SESSIONPARAMS);
    test::ServeLogout(peer);
  }});
  session_->SetRemotePort(peer_.Port());
  int asked = 0;
  session_->OnRemoteLogin = [&](TVASKORSession&, std::string& user, std::string& password, bool& go) {
    ++asked;
    EXPECT_TRUE(go) << "continue starts true";
    user = "ann";
    password = "pw";
  };
  session_->SetActive(true);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(session_->EngineSession()->IsRemote());
  EXPECT_EQ(session_->EngineSession()->RemoteUser(), "ann");
  // The timeout hook, in contrast, stays set for as long as the session is connected here.
  EXPECT_FALSE(session_->EngineSession()->Hooks().Login) << "the login callback serves the login only";
  EXPECT_TRUE(session_->EngineSession()->Hooks().Timeout);
  // Deactivating sends the logout that the last step of the script waits for.
  session_->SetActive(false);
}

TEST_F(RemoteSessionComponentTest, ARaisingLoginHandlerFailsTheActivation) {
  // Only the connect is served, because the handler raises before a login request is sent.
  peer_.Run({[&](test::TPeerConnection& peer) { test::ServeConnect(peer); }});
  session_->SetRemotePort(peer_.Port());
  session_->OnRemoteLogin = [&](TVASKORSession&, std::string&, std::string&, bool&) {
    throw EDatabaseError("no login today");
  };
  EXPECT_EQ(ErrorOf([&] { session_->SetActive(true); }), "no login today");
  EXPECT_FALSE(session_->Active());
}

TEST_F(SessionTest, LoginCallbackWritesTheNamesBackEvenWhenTheHandlerRaises) {
  auto session = MakeSession("L");
  std::string user = "u", password = "p";
  EXPECT_FALSE(session->DoRemoteLogin(user, password)) << "no handler: no login";
  session->OnRemoteLogin = [](TVASKORSession&, std::string& name, std::string& secret, bool& go) {
    name = "bob";
    secret = "pw";
    go = false;
  };
  // Refusing through go does not discard the names: user already holds "bob" afterwards.
  EXPECT_FALSE(session->DoRemoteLogin(user, password));
  EXPECT_EQ(user, "bob");
  // This handler sets only the name before raising, so user becomes "carol" while password keeps
  // "pw" from the previous call.
  session->OnRemoteLogin = [](TVASKORSession&, std::string& name, std::string&, bool&) {
    name = "carol";
    throw EDatabaseError("cancelled");
  };
  EXPECT_THROW(session->DoRemoteLogin(user, password), EDatabaseError);
  EXPECT_EQ(user, "carol");
  EXPECT_EQ(password, "pw");
}

}  // namespace
}  // namespace vaskor
