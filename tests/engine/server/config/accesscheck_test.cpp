// Access verdicts of connect, reconnect and login: codes, log events and texts of both ports, and the
// connection counts they leave.
#include "engine/server/config/accesscheck.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/runtime/errors.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

// Fixture that starts a test from a loaded configuration in a temporary folder, with three users
// and one blocked address pattern. The AddUser arguments are name, password, connection maximum,
// administrator flag and description, so "clerk" and "boss" may hold one connection apiece and
// "never" none.
class AccessCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    config_.SetFileName(dir_ / "korsvc.scf");
    config_.Load();
    ASSERT_TRUE(config_.AddUser("clerk", "Pw", 1, false, ""));
    ASSERT_TRUE(config_.AddUser("boss", "Pw", 1, true, ""));
    // An administrator with a maximum of 0: on the admin port "never" passes the password and
    // administrator checks, so only the connection count can refuse it.
    ASSERT_TRUE(config_.AddUser("never", "Pw", 0, true, ""));
    TConfigSettings s = config_.GetSettings();
    s.BlockedAddresses = {"10.*"};
    config_.ModifySettings(s);
  }
  // Changes one flag in a copy of the current settings and hands the whole copy back, so the
  // blocked addresses from SetUp stay in force.
  void BlockLogins(bool blocked) {
    TConfigSettings s = config_.GetSettings();
    s.LoginsBlocked = blocked;
    config_.ModifySettings(s);
  }

  // Declared before config_, so it is destroyed after the configuration whose file lies in it.
  test::TempDir dir_;
  TConfiguration config_;
};

// Besides comparing the fields, this holds Allowed() to mean exactly code 0.
void ExpectVerdict(const TAccessVerdict& verdict, uint16_t code, TLogCategory category, TLogEventType event,
                   const std::string& message) {
  EXPECT_EQ(verdict.Code, code);
  EXPECT_EQ(verdict.Allowed(), code == 0);
  EXPECT_EQ(verdict.Category, category);
  EXPECT_EQ(verdict.Event, event);
  EXPECT_EQ(verdict.Message, message);
}

TEST_F(AccessCheckTest, BlockedAddressesAreRefusedWith11283AndTheTextOfTheirPortAndRequest) {
  struct TCase {
    TAccessPort Port;
    bool Reconnect;
    const char* Message;
  };
  const TCase cases[] = {
      {TAccessPort::Main, false, "Connection rejected, address is blocked"},
      {TAccessPort::Main, true, "Re-connection rejected, address is blocked"},
      {TAccessPort::Admin, false, "Admin connection rejected, address is blocked"},
      {TAccessPort::Admin, true, "Admin re-connection rejected, address is blocked"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    ExpectVerdict(CheckAddressAccess(config_, "10.1.1.1", c.Port, c.Reconnect), VASKOR_REMOTEADDRESSBLOCK,
                  lcWarning, leAddressBlocked, c.Message);
    // An admitted address still carries leRequestError, with an empty text, so the event alone
    // does not tell whether a verdict refuses.
    ExpectVerdict(CheckAddressAccess(config_, "127.0.0.1", c.Port, c.Reconnect), 0, lcInformation,
                  leRequestError, "");
  }
}

TEST_F(AccessCheckTest, LoginsAreCheckedInOrderWithTheCodesAndTextsOfEachPort) {
  struct TCase {
    const char* Name;
    TAccessPort Port;
    bool Blocked;
    const char* User;
    const char* Password;
    uint16_t Code;
    TLogEventType Event;
    const char* Message;
  };
  // The order of the rows matters, because a connection gained in one stays for the rows after it.
  // "BOSS" takes the only connection of "boss", so the wrong password in the next row meets a user
  // already at the maximum and is still refused as an invalid login: the password is checked
  // before the count. "CLERK" can succeed at the end because no earlier row let that user in.
  const TCase cases[] = {
      {"blocked beats a good password", TAccessPort::Main, true, "clerk", "Pw", VASKOR_REMOTENOLOGIN,
       leLoginDenied, "Login denied"},
      {"wrong case of the password", TAccessPort::Main, false, "clerk", "pw", VASKOR_REMOTEINVLOGIN,
       leInvalidLogin, "Invalid login"},
      {"unknown user", TAccessPort::Main, false, "nobody", "Pw", VASKOR_REMOTEINVLOGIN, leInvalidLogin,
       "Invalid login"},
      {"no connections allowed", TAccessPort::Main, false, "never", "Pw", VASKOR_REMOTEMAXCONNECT,
       leMaxConnections, "Connection rejected, max user connections reached"},
      {"admin port ignores the login block", TAccessPort::Admin, true, "BOSS", "Pw", 0, leLogin,
       "Admin login"},
      {"admin port, wrong password", TAccessPort::Admin, false, "boss", "PW", VASKOR_REMOTEINVLOGIN,
       leInvalidLogin, "Invalid admin login"},
      {"admin port, no administrator", TAccessPort::Admin, false, "clerk", "Pw", VASKOR_REMOTENOTADMIN,
       leInvalidLogin, "Invalid admin login"},
      {"admin port, no connections allowed", TAccessPort::Admin, false, "never", "Pw",
       VASKOR_REMOTEMAXCONNECT, leMaxConnections, "Connection rejected, max user connections reached"},
      {"main port, a user in another case", TAccessPort::Main, false, "CLERK", "Pw", 0, leLogin, "Login"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    BlockLogins(c.Blocked);
    // Rows share users and nothing is released between them, so the count is compared with its
    // value just before the check: one more after code 0, unchanged after a refusal.
    const uint16_t before = config_.GetUserConnections(c.User);
    ExpectVerdict(CheckLoginAccess(config_, c.User, c.Password, c.Port), c.Code,
                  c.Code == 0 ? lcInformation : lcWarning, c.Event, c.Message);
    EXPECT_EQ(config_.GetUserConnections(c.User), before + (c.Code == 0 ? 1 : 0));
  }
}

TEST_F(AccessCheckTest, ASecondConnectionPastTheUsersMaximumIsRefusedWith11282) {
  ASSERT_TRUE(CheckLoginAccess(config_, "clerk", "Pw", TAccessPort::Main).Allowed());
  ExpectVerdict(CheckLoginAccess(config_, "clerk", "Pw", TAccessPort::Main), VASKOR_REMOTEMAXCONNECT,
                lcWarning, leMaxConnections, "Connection rejected, max user connections reached");
  // A reconnect is checked without a password but is held to the same maximum as a login.
  ExpectVerdict(CheckReconnectUser(config_, "clerk", TAccessPort::Main), VASKOR_REMOTEMAXCONNECT, lcWarning,
                leMaxConnections, "Connection rejected, max user connections reached");
  config_.RemoveUserConnection("clerk");
  ExpectVerdict(CheckReconnectUser(config_, "clerk", TAccessPort::Main), 0, lcInformation, leReconnect,
                "Re-connection accepted");
  config_.RemoveUserConnection("clerk");
  // "clerk" is no administrator, yet the reconnect on the admin port is accepted; only a login
  // there asks for that right.
  ExpectVerdict(CheckReconnectUser(config_, "clerk", TAccessPort::Admin), 0, lcInformation, leReconnect,
                "Admin re-connection accepted");
  // A user deleted meanwhile: the reconnect of its session finds no connections left.
  ASSERT_TRUE(config_.DeleteUser("boss"));
  // "boss" held no connection here, so the deletion alone causes the refusal, and it is reported
  // as a reached maximum, not as an invalid login.
  EXPECT_EQ(CheckReconnectUser(config_, "boss", TAccessPort::Main).Code, VASKOR_REMOTEMAXCONNECT);
}

}  // namespace
}  // namespace vaskor
