// The administration port end to end on loopback: connect and login with their refusals and log
// texts, every configuration request with its error codes and the file it leaves (the previous file
// kept as the backup copy), the requests about the server and its main-port sessions, and the
// safeguards that keep an administrator able to come back.
#include "engine/server/admin/adminthread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/server/admin/events.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/server/serverlog.h"
#include "engine/storage/sharing/requests.h"
#include "platform/os/os.h"
#include "tests/support/admin_client.h"

namespace vaskor {
namespace {

using test::TAdminClient;
using TItems = std::function<void(TFrameWriter&)>;

// Reads in binary mode so that no newline translation hides a difference. A file that cannot be
// opened gives an empty vector, which the request table below uses to tell that there was no
// previous file.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The strings of a request, in order.
TItems Strings(std::vector<std::string> texts, const TItems& more = {}) {
  // The texts and the further writer are captured by value because the request is written later,
  // when the arguments of this call are gone. The strings go first and the other items after them.
  // Calling an empty std::function would throw, so a request made of strings alone skips that
  // step.
  return [texts = std::move(texts), more](TFrameWriter& w) {
    for (const std::string& text : texts) w.WriteStringParam(text);
    if (more) more(w);
  };
}

// Writes a user in the order name, password, description, administrator flag, maximum. The add and
// modify requests share this layout, so a row can switch between them by changing the code alone.
TItems User(const std::string& name, const std::string& password, const std::string& description, bool admin,
            uint16_t maximum) {
  return Strings({name, password, description}, [=](TFrameWriter& w) {
    w.WriteBool(admin);
    w.WriteUInt16(maximum);
  });
}

// Serves database and procedure patterns alike, since both requests take the owner's name, the
// user name pattern and a 32-bit rights value. In the procedure rows below, 1 lets a matching user
// execute and 0 does not.
TItems Rights(const std::string& name, const std::string& pattern, int32_t rights) {
  return Strings({name, pattern}, [=](TFrameWriter& w) { w.WriteInt32(rights); });
}

// Only the interval varies, so two samples differ in a single field and a modification that was
// not stored shows up there. The day selector (33) and the weekday (4) have different values, so
// reading them in swapped order would fail the comparison.
TConfigEvent SampleEvent(uint16_t interval) {
  TConfigEvent event;
  event.RunKind = kEventWeeks;
  event.StartDate = EncodeDate(2026, 3, 1);
  event.EndDate = EncodeDate(2027, 3, 1);
  event.StartTime = EncodeTime(2, 0, 0, 0);
  event.EndTime = EncodeTime(3, 0, 0, 0);
  event.Interval = interval;
  event.Days = {false, true, false, false, true, false, false};
  event.DaySelector = 33;
  event.Weekday = 4;
  event.Months = {true, false, true, false, true, false, true, false, true, false, true, false};
  return event;
}

// The description is fixed, and the row that reads the event back expects this same text. The
// event is copied into the closure, so the caller's object may go away before the request is sent.
TItems Event(const std::string& name, const TConfigEvent& event) {
  return Strings({name, "weekly upkeep"}, [event](TFrameWriter& w) { test::WriteEventItems(w, event); });
}

// Uses EXPECT for each field, so one run reports every field that differs and not just the first.
// Dates and times are floating-point numbers and are compared with the small tolerance of
// EXPECT_DOUBLE_EQ.
void ExpectSameEvent(const TConfigEvent& a, const TConfigEvent& b) {
  EXPECT_EQ(a.RunKind, b.RunKind);
  EXPECT_DOUBLE_EQ(a.StartDate, b.StartDate);
  EXPECT_DOUBLE_EQ(a.EndDate, b.EndDate);
  EXPECT_DOUBLE_EQ(a.StartTime, b.StartTime);
  EXPECT_DOUBLE_EQ(a.EndTime, b.EndTime);
  EXPECT_EQ(a.Interval, b.Interval);
  EXPECT_EQ(a.Days, b.Days);
  EXPECT_EQ(a.DaySelector, b.DaySelector);
  EXPECT_EQ(a.Weekday, b.Weekday);
  EXPECT_EQ(a.Months, b.Months);
}

// Reads from the reader's current position and moves it on, so the names can be taken from a reply
// only once.
std::vector<std::string> NameList(TFrameReader& reply) {
  std::vector<std::string> names;
  test::ReadNameList(reply, names);
  return names;
}

// Google Test builds a new fixture for each test, so every test starts with its own host, and
// users, settings or log entries changed by one test do not reach the next.
class AdminPortTest : public testing::Test {
 protected:
  int32_t AdminPort() { return host_.Server().AdminPort(); }

  // The configuration as the file on disk holds it now.
  void LoadFile(TConfiguration& config) {
    // Loads into the caller's own object and not the server's live configuration, so a check on
    // the result shows what was saved, not merely what the server holds in memory.
    config.SetFileName(host_.Server().ConfigFileName());
    config.Load();
  }

  // Returns the newest entry of one event kind. With no such entry the result is an empty string,
  // so the comparison in the test fails cleanly where back() on an empty vector would be
  // undefined.
  std::string LastMessage(uint8_t event) {
    const std::vector<test::TServerLogged> entries = host_.Events(event);
    return entries.empty() ? std::string() : entries.back().Message;
  }

  // Clients are locals of the test bodies and are built on this host's engine. As a fixture member
  // the host outlives them, which keeps the engine valid until the last client is destroyed.
  test::TServerHost host_;
};

TEST_F(AdminPortTest, ConnectIsRefusedToOldPlainOrBlockedClients) {
  struct TCase {
    const char* Name;
    int64_t Version;
    bool Encrypted;
    uint16_t Code;
    uint8_t Event;
    const char* Message;
  };
  // Each refused row breaks one condition only: the first has an old version but is encrypted, the
  // second has the current version but is plain. The code and log text therefore identify which
  // check refused it, and the last row shows that meeting both is enough.
  const TCase cases[] = {
      {"a 3.x client", 39000, true, VASKOR_REMOTEVERSION, leClientVersion,
       "Connection rejected, incorrect client version"},
      {"a plain connection", kEngineVersion, false, VASKOR_REMOTEENCRYPTREQ, leEncryptionRequired,
       "Admin connection rejected, encrypted connection required"},
      {"an encrypted 4.x client", kEngineVersion, true, 0, leConnect, "Admin connection accepted"},
  };
  for (const TCase& test : cases) {
    TAdminClient client(host_.Engine());
    EXPECT_EQ(client.Open(AdminPort(), test.Version, test.Encrypted), test.Code) << test.Name;
    EXPECT_EQ(LastMessage(test.Event), test.Message) << test.Name;
    // Code 0 means the connection was accepted and stays open. After a refusal the client must get
    // its error code first and then see the server close the connection.
    if (test.Code != 0) {
      EXPECT_TRUE(client.ClosedByServer()) << test.Name;
    }
  }

  TConfigSettings settings = host_.Server().Configuration().GetSettings();
  // The block is set directly in the live configuration and applies to the next connection. The
  // pattern covers loopback, which every client here uses, so this step has to come after the
  // cases that expect to be accepted.
  settings.BlockedAddresses = {"127.*"};
  host_.Server().Configuration().ModifySettings(settings);
  TAdminClient blocked(host_.Engine());
  EXPECT_EQ(blocked.Open(AdminPort()), VASKOR_REMOTEADDRESSBLOCK);
  EXPECT_EQ(LastMessage(leAddressBlocked), "Admin connection rejected, address is blocked");
  EXPECT_TRUE(blocked.ClosedByServer());
}

TEST_F(AdminPortTest, LoginNeedsAnAdministratorAndThreeFailuresClose) {
  TAdminClient client(host_.Engine());
  ASSERT_EQ(client.Open(AdminPort()), 0);
  // Nothing but login before it.
  EXPECT_EQ(client.Call(REQUEST_GETUSERNAMES), VASKOR_REMOTEINVREQUEST);
  // This user exists with this password, so the login fails only for lack of administrator rights.
  // It has its own code, distinct from the one for a wrong password.
  EXPECT_EQ(client.Login("mara", "ink"), VASKOR_REMOTENOTADMIN);
  EXPECT_EQ(host_.Events(leInvalidLogin).back().User, "mara");
  // A failed login must not open the port: the same request is refused as it was before the
  // attempt.
  EXPECT_EQ(client.Call(REQUEST_GETUSERNAMES), VASKOR_REMOTEINVREQUEST);
  // Differs from the right password only in case, so passwords are compared case-sensitively. This
  // is the second failure on this connection, one below the three that close it, so the correct
  // login that follows still works.
  EXPECT_EQ(client.Login("boss", "KEY"), VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(LastMessage(leInvalidLogin), "Invalid admin login");
  EXPECT_EQ(client.Login("boss", "key"), 0);
  EXPECT_EQ(LastMessage(leLogin), "Admin login");
  // An administration login counts among the user's connections.
  EXPECT_EQ(host_.Server().Configuration().GetUserConnections("boss"), 1);
  // Codes this port does not serve.
  for (uint16_t code : {REQUEST_GETMAINTHREADCACHESIZE, REQUEST_GETADMINTHREADCACHESIZE, REQUEST_CREATECURSOR,
                        REQUEST_LOGIN, uint16_t{4444}}) {
    // A refused code leaves the session usable, since the loop sends the next one over the same
    // connection.
    EXPECT_EQ(client.Call(code), VASKOR_REMOTEINVREQUEST) << code;
  }

  // A new connection is needed for the failure count to start at zero. The third wrong password
  // still gets its error code, and only then is the connection closed.
  TAdminClient guesser(host_.Engine());
  ASSERT_EQ(guesser.Open(AdminPort()), 0);
  EXPECT_EQ(guesser.Login("boss", "a"), VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(guesser.Login("boss", "b"), VASKOR_REMOTEINVLOGIN);
  EXPECT_EQ(guesser.Login("boss", "c"), VASKOR_REMOTEINVLOGIN);
  EXPECT_TRUE(guesser.ClosedByServer());
}

// Each request in the order given, against one logged-in administrator: its reply code, its reply
// and, after a change, the file: it loads with the change and the previous file became the backup.
TEST_F(AdminPortTest, ConfigurationRequestsChangeTheFileOrNothing) {
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  const std::string books = host_.Folder() / "books";
  // A plain file, so no folder can be created beneath it. The row that puts a database at "/sub"
  // under this path must be refused.
  const std::string blocker = host_.Folder() / "plain-file";
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before any request refers to it.
  std::ofstream(blocker) << "x";
  const TConfigEvent weekly = SampleEvent(2);
  const TConfigEvent weekly3 = SampleEvent(3);

  struct TCase {
    const char* Name;
    uint16_t Code;
    TItems Items;
    int32_t Result;
    // Checks the reply of a successful request. Its presence also marks the row as one that only
    // reads: the loop then expects the file to stay unchanged, so a row that alters the
    // configuration must leave this empty.
    std::function<void(TFrameReader&)> Reply = nullptr;
    // Checks the configuration reloaded from disk. It runs only for rows that count as a change,
    // so it has no effect on a refused row or on one with a reply check.
    std::function<void(TConfiguration&)> File = nullptr;
  };
  // The order matters, as each row works on the state left by those above it. For example "ann" is
  // added, then "ANN" is refused as a duplicate, which shows that names ignore case, then "ann" is
  // modified and read back with the new values. Moving or removing a row can change the result
  // expected further down.
  const TCase cases[] = {
      // Users.
      {"add user",
       REQUEST_ADDUSER,
       User("ann", "p1", "clerk", false, 7),
       0,
       {},
       [](TConfiguration& c) {
         std::string password, description;
         // Starts as the opposite of the expected value, so the check below passes only if GetUser
         // really wrote the flag.
         bool admin = true;
         uint16_t maximum = 0;
         ASSERT_TRUE(c.GetUser("ann", password, description, admin, maximum));
         EXPECT_EQ(password, "p1");
         EXPECT_FALSE(admin);
         EXPECT_EQ(maximum, 7);
       }},
      {"add user without name", REQUEST_ADDUSER, User("", "p", "", false, 1), VASKOR_REMOTEINVUSER},
      {"add user twice", REQUEST_ADDUSER, User("ANN", "p", "", false, 1), VASKOR_REMOTEDUPUSER},
      {"modify user",
       REQUEST_MODIFYUSER,
       User("ann", "p2", "chief", true, 9),
       0,
       {},
       [](TConfiguration& c) { EXPECT_TRUE(c.IsAdministrator("ann")); }},
      {"modify missing user", REQUEST_MODIFYUSER, User("nobody", "p", "", false, 1), VASKOR_REMOTENOUSER},
      {"get user", REQUEST_GETUSER, Strings({"Ann"}), 0,
       [](TFrameReader& r) {
         // The reply leaves out the name that was asked for and starts with the password. The
         // values are those of the modify row, not of the add row.
         EXPECT_EQ(r.ReadString(), "p2");
         EXPECT_EQ(r.ReadString(), "chief");
         EXPECT_TRUE(r.ReadBool());
         EXPECT_EQ(r.ReadUInt16(), 9);
       }},
      {"get missing user", REQUEST_GETUSER, Strings({"nobody"}), VASKOR_REMOTENOUSER},
      {"user names",
       REQUEST_GETUSERNAMES,
       {},
       0,
       [](TFrameReader& r) {
         const std::vector<std::string> names = NameList(r);
         // The host brings users of its own, so the list is searched for two known names and not
         // compared as a whole.
         EXPECT_NE(std::find(names.begin(), names.end(), "ann"), names.end());
         EXPECT_NE(std::find(names.begin(), names.end(), "mara"), names.end());
       }},
      {"delete missing user", REQUEST_DELETEUSER, Strings({"nobody"}), VASKOR_REMOTENOUSER},
      {"delete user",
       REQUEST_DELETEUSER,
       Strings({"mara"}),
       0,
       {},
       [](TConfiguration& c) { EXPECT_FALSE(c.CheckLogin("mara", "ink")); }},
      // Databases.
      {"add the in-memory database", REQUEST_ADDDB, Strings({"memory", "", books}), VASKOR_REMOTEINVDB},
      {"add the query database", REQUEST_ADDDB, Strings({"REMOTE_QUERY", "", books}), VASKOR_REMOTEINVDB},
      {"add a database without name", REQUEST_ADDDB, Strings({"", "", books}), VASKOR_REMOTEINVDB},
      {"add a database under a file", REQUEST_ADDDB, Strings({"Bad", "", blocker + "/sub"}),
       VASKOR_REMOTEINVDB},
      {"add database",
       REQUEST_ADDDB,
       Strings({"Books", "ledgers", books}),
       0,
       {},
       [&](TConfiguration& c) {
         std::string description, path;
         ASSERT_TRUE(c.GetDatabase("Books", description, path));
         EXPECT_EQ(description, "ledgers");
         // The test never creates this folder itself, so its existence shows that adding a
         // database creates its directory.
         EXPECT_TRUE(DirectoryExists(books));
       }},
      {"add database twice", REQUEST_ADDDB, Strings({"books", "", books}), VASKOR_REMOTEDUPDB},
      {"modify database", REQUEST_MODIFYDB, Strings({"Books", "accounts", books}), 0},
      {"modify missing database", REQUEST_MODIFYDB, Strings({"Nope", "", books}), VASKOR_REMOTENODB},
      {"get database", REQUEST_GETDB, Strings({"Books"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "accounts"); }},
      {"get missing database", REQUEST_GETDB, Strings({"Nope"}), VASKOR_REMOTENODB},
      {"database names",
       REQUEST_GETDBNAMES,
       {},
       0,
       [](TFrameReader& r) {
         // "Shop" is not added by this table but belongs to the host's own configuration. The
         // comparison is exact, so "Bad" and the other refused names must not have left an entry
         // behind.
         EXPECT_EQ(NameList(r), (std::vector<std::string>{"Books", "Shop"}));
       }},
      {"empty pattern before the database", REQUEST_ADDDBUSER, Rights("Nope", "", 1), VASKOR_REMOTEINVDBUSER},
      {"pattern of a missing database", REQUEST_ADDDBUSER, Rights("Nope", "a*", 1), VASKOR_REMOTENODB},
      {"add pattern",
       REQUEST_ADDDBUSER,
       Rights("Books", "a*", 3),
       0,
       {},
       [](TConfiguration& c) { EXPECT_EQ(c.GetDatabaseRights("ann", "Books"), kAllDatabaseRights); }},
      {"add pattern twice", REQUEST_ADDDBUSER, Rights("Books", "A*", 1), VASKOR_REMOTEDUPDBUSER},
      {"modify pattern", REQUEST_MODIFYDBUSER, Rights("Books", "a*", 7), 0},
      {"modify missing pattern", REQUEST_MODIFYDBUSER, Rights("Books", "z*", 7), VASKOR_REMOTENODBUSER},
      {"modify pattern of a missing database", REQUEST_MODIFYDBUSER, Rights("Nope", "a*", 7),
       VASKOR_REMOTENODB},
      {"get pattern", REQUEST_GETDBUSER, Strings({"Books", "A*"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), 7); }},
      {"get missing pattern", REQUEST_GETDBUSER, Strings({"Books", "z*"}), VASKOR_REMOTENODBUSER},
      {"patterns", REQUEST_GETDBUSERNAMES, Strings({"Books"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(NameList(r), (std::vector<std::string>{"a*"})); }},
      {"patterns of a missing database", REQUEST_GETDBUSERNAMES, Strings({"Nope"}), VASKOR_REMOTENODB},
      {"delete pattern", REQUEST_DELETEDBUSER, Strings({"Books", "a*"}), 0},
      {"delete pattern twice", REQUEST_DELETEDBUSER, Strings({"Books", "a*"}), VASKOR_REMOTENODBUSER},
      {"delete database", REQUEST_DELETEDB, Strings({"Books"}), 0},
      {"delete database twice", REQUEST_DELETEDB, Strings({"Books"}), VASKOR_REMOTENODB},
      // Procedures.
      {"add procedure without name", REQUEST_ADDPROC, Strings({"", "x"}), VASKOR_REMOTEINVPROC},
      {"add procedure", REQUEST_ADDPROC, Strings({"Tally", "counts"}), 0},
      {"add procedure twice", REQUEST_ADDPROC, Strings({"TALLY", "x"}), VASKOR_REMOTEDUPPROC},
      {"modify procedure", REQUEST_MODIFYPROC, Strings({"Tally", "sums"}), 0},
      {"modify missing procedure", REQUEST_MODIFYPROC, Strings({"Nope", "x"}), VASKOR_REMOTENOPROC},
      {"get procedure", REQUEST_GETPROC, Strings({"tally"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(r.ReadString(), "sums"); }},
      {"get missing procedure", REQUEST_GETPROC, Strings({"Nope"}), VASKOR_REMOTENOPROC},
      {"procedure names",
       REQUEST_GETPROCNAMES,
       {},
       0,
       [](TFrameReader& r) { EXPECT_EQ(NameList(r), (std::vector<std::string>{"Tally"})); }},
      {"empty procedure pattern", REQUEST_ADDPROCUSER, Rights("Nope", "", 1), VASKOR_REMOTEINVPROCUSER},
      {"pattern of a missing procedure", REQUEST_ADDPROCUSER, Rights("Nope", "m*", 1), VASKOR_REMOTENOPROC},
      {"add procedure pattern",
       REQUEST_ADDPROCUSER,
       Rights("Tally", "m*", 1),
       0,
       {},
       [](TConfiguration& c) { EXPECT_TRUE(c.CanExecuteProcedure("max", "Tally")); }},
      {"add procedure pattern twice", REQUEST_ADDPROCUSER, Rights("Tally", "M*", 1),
       VASKOR_REMOTEDUPPROCUSER},
      {"modify procedure pattern",
       REQUEST_MODIFYPROCUSER,
       Rights("Tally", "m*", 0),
       0,
       {},
       [](TConfiguration& c) { EXPECT_FALSE(c.CanExecuteProcedure("max", "Tally")); }},
      {"modify missing procedure pattern", REQUEST_MODIFYPROCUSER, Rights("Tally", "z*", 1),
       VASKOR_REMOTENOPROCUSER},
      {"get procedure pattern", REQUEST_GETPROCUSER, Strings({"Tally", "m*"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(r.ReadInt32(), 0); }},
      {"get missing procedure pattern", REQUEST_GETPROCUSER, Strings({"Tally", "z*"}),
       VASKOR_REMOTENOPROCUSER},
      {"procedure patterns", REQUEST_GETPROCUSERNAMES, Strings({"Tally"}), 0,
       [](TFrameReader& r) { EXPECT_EQ(NameList(r), (std::vector<std::string>{"m*"})); }},
      {"patterns of a missing procedure", REQUEST_GETPROCUSERNAMES, Strings({"Nope"}), VASKOR_REMOTENOPROC},
      {"delete procedure pattern", REQUEST_DELETEPROCUSER, Strings({"Tally", "m*"}), 0},
      {"delete missing procedure pattern", REQUEST_DELETEPROCUSER, Strings({"Tally", "m*"}),
       VASKOR_REMOTENOPROCUSER},
      {"delete procedure", REQUEST_DELETEPROC, Strings({"Tally"}), 0},
      {"delete procedure twice", REQUEST_DELETEPROC, Strings({"Tally"}), VASKOR_REMOTENOPROC},
      // Scheduled events.
      {"add event without name", REQUEST_ADDEVENT, Event("", weekly), VASKOR_REMOTEINVEVENT},
      {"add event",
       REQUEST_ADDEVENT,
       Event("Upkeep", weekly),
       0,
       {},
       [&](TConfiguration& c) {
         // Read back through a fresh configuration, so the comparison covers writing the event to
         // the file and parsing it again, not just the transfer over the port.
         TConfigEvent stored;
         ASSERT_TRUE(c.GetEvent("Upkeep", stored));
         ExpectSameEvent(stored, weekly);
       }},
      {"add event twice", REQUEST_ADDEVENT, Event("UPKEEP", weekly), VASKOR_REMOTEDUPEVENT},
      {"modify event",
       REQUEST_MODIFYEVENT,
       Event("Upkeep", weekly3),
       0,
       {},
       [&](TConfiguration& c) {
         TConfigEvent stored;
         ASSERT_TRUE(c.GetEvent("Upkeep", stored));
         ExpectSameEvent(stored, weekly3);
       }},
      {"modify missing event", REQUEST_MODIFYEVENT, Event("Nope", weekly), VASKOR_REMOTENOEVENT},
      {"get event: selector before weekday", REQUEST_GETEVENT, Strings({"upkeep"}), 0,
       [&](TFrameReader& r) {
         // The reply begins with the description, as the name is not repeated, and the event items
         // follow.
         EXPECT_EQ(r.ReadString(), "weekly upkeep");
         TConfigEvent read;
         test::ReadEventItems(r, read);
         ExpectSameEvent(read, weekly3);
         // One more double follows the items that ReadEventItems takes, and it is zero for this
         // event. It has to be read last, after the shared items.
         EXPECT_EQ(r.ReadDouble(), 0.0);
       }},
      {"get missing event", REQUEST_GETEVENT, Strings({"Nope"}), VASKOR_REMOTENOEVENT},
      {"event names",
       REQUEST_GETEVENTNAMES,
       {},
       0,
       [](TFrameReader& r) { EXPECT_EQ(NameList(r), (std::vector<std::string>{"Upkeep"})); }},
      {"delete missing event", REQUEST_DELETEEVENT, Strings({"Nope"}), VASKOR_REMOTENOEVENT},
      {"delete event", REQUEST_DELETEEVENT, Strings({"Upkeep"}), 0},
  };
  for (const TCase& test : cases) {
    const std::string file = host_.Server().ConfigFileName();
    // Taken afresh before each request, since the file after one change is the previous file of
    // the next.
    const std::vector<uint8_t> before = FileBytes(file);
    // ASSERT and not EXPECT: the later rows build on this one, so carrying on after a wrong result
    // would only produce misleading failures.
    ASSERT_EQ(admin.Call(test.Code, test.Items), test.Result) << test.Name;
    // The reply items are laid out as expected only after a success, so they are not read for a
    // refused request.
    if (test.Result == 0 && test.Reply) test.Reply(admin.Reply());
    if (test.Result != 0) {
      // A refusal is logged as the request's error, with the administrator's name.
      const std::vector<test::TServerLogged> errors = host_.Events(leRequestError);
      ASSERT_FALSE(errors.empty()) << test.Name;
      EXPECT_EQ(errors.back().RequestCode, test.Code) << test.Name;
      EXPECT_EQ(errors.back().User, "boss") << test.Name;
    }
    const std::vector<uint8_t> after = FileBytes(file);
    // Derives from the row whether the file should have changed: the request succeeded, has no
    // reply check and does not list names. "delete pattern" has result 0 and no reply check, so it
    // counts as a change; "get user" has a reply check and "delete pattern twice" has an error
    // code, so neither does.
    const bool changes = test.Result == 0 && !test.Reply && test.Code != REQUEST_GETUSERNAMES &&
                         test.Code != REQUEST_GETDBNAMES && test.Code != REQUEST_GETPROCNAMES &&
                         test.Code != REQUEST_GETEVENTNAMES;
    if (!changes) {
      // Compares bytes, so a refused or reading request may not even rewrite the file with
      // different contents.
      EXPECT_EQ(after, before) << test.Name;
      continue;
    }
    // Every successful change must show in the file, so a modify row has to send values that
    // differ from the stored ones, as with the rights going from 3 to 7.
    EXPECT_NE(after, before) << test.Name;
    // The first change may find no file yet, and then there is nothing to keep as a backup. From
    // then on the backup must equal the file as it was just before the request.
    if (!before.empty()) {
      EXPECT_EQ(FileBytes(PreviousCopyName(file)), before) << test.Name;
    }
    TConfiguration loaded;
    // Done for each change, even without a check of its own, so that a file which no longer loads
    // is noticed at the row that wrote it.
    LoadFile(loaded);
    if (test.File) test.File(loaded);
  }
}

TEST_F(AdminPortTest, SettingsRoundTripWithTheirFloorsAndNeverLockEveryoneOut) {
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  ASSERT_EQ(admin.Call(REQUEST_GETCONFIG), 0);
  TConfigSettings settings;
  test::ReadSettingsItems(admin.Reply(), settings);
  EXPECT_EQ(settings.AllowedAddresses, host_.Server().Configuration().GetSettings().AllowedAddresses);

  // Below the floor on purpose: 10 is sent, and 60 must come back. The sweep interval of 45 and
  // the limit of 12 are kept as sent. The other fields still hold what the server reported, so
  // sending the whole set back does not alter them.
  settings.IdleTimeout = 10;
  settings.SweepInterval = 45;
  settings.ConnectionLimit = 12;
  // Does not match the loopback address, so this administrator is not blocked by the setting it
  // sends.
  settings.BlockedAddresses = {"10.*"};
  ASSERT_EQ(admin.Call(REQUEST_MODIFYCONFIG, [&](TFrameWriter& w) { test::WriteSettingsItems(w, settings); }),
            0);
  ASSERT_EQ(admin.Call(REQUEST_GETCONFIG), 0);
  TConfigSettings read;
  test::ReadSettingsItems(admin.Reply(), read);
  EXPECT_EQ(read.IdleTimeout, 60);
  EXPECT_EQ(read.SweepInterval, 45);
  EXPECT_EQ(read.ConnectionLimit, 12);
  EXPECT_EQ(read.BlockedAddresses, (std::vector<std::string>{"10.*"}));
  TConfiguration loaded;
  LoadFile(loaded);
  // The raised value must also be in the file; otherwise the floor would hold only for the
  // settings in memory.
  EXPECT_EQ(loaded.GetSettings().IdleTimeout, 60);

  // An empty allowed list would shut every client out for good: refused, nothing changed.
  const std::vector<uint8_t> before = FileBytes(host_.Server().ConfigFileName());
  // Starts from the accepted settings, so the empty list is the only difference and must be the
  // reason for the refusal.
  TConfigSettings closed = read;
  closed.AllowedAddresses.clear();
  EXPECT_EQ(admin.Call(REQUEST_MODIFYCONFIG, [&](TFrameWriter& w) { test::WriteSettingsItems(w, closed); }),
            VASKOR_REMOTEADDRESSBLOCK);
  EXPECT_EQ(FileBytes(host_.Server().ConfigFileName()), before);
  // The live settings are checked besides the file, because a refusal that came after the change
  // in memory would still lock clients out.
  EXPECT_FALSE(host_.Server().Configuration().GetSettings().AllowedAddresses.empty());
}

TEST_F(AdminPortTest, TheLastAdministratorCanBeNeitherDeletedNorDemoted) {
  TAdminClient admin(host_.Engine());
  ASSERT_TRUE(admin.OpenAs(AdminPort(), "boss", "key"));
  // A reference to the live configuration, so the checks below see the effect of each request
  // without reloading the file.
  TConfiguration& config = host_.Server().Configuration();
  std::vector<std::string> users;
  // The names are copied into a separate vector first, so deleting users through the port does not
  // disturb the loop over them.
  config.GetUserNames(users);
  // Every administrator but "boss" goes; that is allowed while one remains.
  for (const std::string& user : users) {
    // Users without administrator rights are left in place, which shows later that the safeguard
    // counts administrators and not users.
    if (user != "boss" && config.IsAdministrator(user)) {
      EXPECT_EQ(admin.Call(REQUEST_DELETEUSER, Strings({user})), 0) << user;
    }
  }
  // Taken after the deletions, which do change the file, so that only the two refused requests lie
  // between this copy and the comparison.
  const std::vector<uint8_t> before = FileBytes(config.FileName());
  // Written in capitals because names ignore case: the safeguard must recognise the last
  // administrator in any spelling.
  EXPECT_EQ(admin.Call(REQUEST_DELETEUSER, Strings({"BOSS"})), VASKOR_REMOTEINVUSER);
  // Clearing the administrator flag would have the same effect as deleting the account, so it gets
  // the same refusal although the name and password are valid.
  EXPECT_EQ(admin.Call(REQUEST_MODIFYUSER, User("boss", "key", "", false, 100)), VASKOR_REMOTEINVUSER);
  EXPECT_TRUE(config.IsAdministrator("boss"));
  EXPECT_EQ(FileBytes(config.FileName()), before);
  // With a second administrator the first may step down.
  EXPECT_EQ(admin.Call(REQUEST_ADDUSER, User("deputy", "d", "", true, 100)), 0);
  // The very request refused above now succeeds, so the refusal depends on how many administrators
  // remain and not on the user or on who is logged in.
  EXPECT_EQ(admin.Call(REQUEST_MODIFYUSER, User("boss", "key", "", false, 100)), 0);
  EXPECT_FALSE(config.IsAdministrator("boss"));
}

}  // namespace
}  // namespace vaskor
