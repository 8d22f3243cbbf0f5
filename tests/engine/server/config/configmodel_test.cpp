// The configuration model: defaults without a file, access checks and rights, connection counts,
// changes that save at once and load back, and the log entries of unreadable and unsaved files.
#include "engine/server/config/configmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using TStrings = std::vector<std::string>;

// The arguments of one log hook call, kept so that a test can check them after the fact.
struct TLoggedEvent {
  TLogCategory Category;
  TLogEventType Event;
  std::string Message;
};

// Fixture whose Open makes a new TConfiguration on a file in the test's folder. Opening the same
// name again is how the tests see what really reached the disk, as the second object shares no
// memory with the first. The log entries of every configuration opened in a test gather in log_,
// so an empty log_ speaks for them all.
class ConfigModelTest : public testing::Test {
 protected:
  // A configuration on `name` in the test folder, loaded, with its log entries collected.
  std::unique_ptr<TConfiguration> Open(const std::string& password = "secret",
                                       const std::string& name = "korsvc.scf") {
    auto config = std::make_unique<TConfiguration>();
    // The hook is set before Load, or the entry about an unreadable file would be lost. It
    // captures the fixture, so the configuration must not outlive the test.
    config->SetLogHook([this](TLogCategory category, TLogEventType event, const std::string& message) {
      log_.push_back({category, event, message});
    });
    config->SetFileName(dir_ / name);
    // Load needs both the name and the password: the file can be read only with the password it
    // was saved with.
    config->SetPassword(password);
    config->Load();
    return config;
  }

  test::TempDir dir_;
  std::vector<TLoggedEvent> log_;
};

TEST_F(ConfigModelTest, WithoutAFileTheDefaultsApplyAndNothingIsWritten) {
  auto config = Open();
  const TConfigSettings s = config->GetSettings();
  EXPECT_EQ(s.AllowedAddresses, TStrings{"*"});
  EXPECT_TRUE(s.BlockedAddresses.empty());
  EXPECT_FALSE(s.LoginsBlocked);
  EXPECT_EQ(s.ConnectionLimit, 100);
  EXPECT_EQ(s.IdleTimeout, 300);
  EXPECT_EQ(s.SweepInterval, 30);
  EXPECT_EQ(s.DeadSessionLifetime, 43200);
  EXPECT_EQ(s.DeadSessionLimit, 64);
  EXPECT_EQ(s.SessionTempDirectory, GetTempDir());
  TStrings names;
  config->GetUserNames(names);
  EXPECT_EQ(names, TStrings{"Admin"});
  std::string password, description;
  bool administrator = false;
  uint16_t maximum = 0;
  // The user is listed as "Admin" and found as "admin", since names are looked up without regard
  // to case.
  ASSERT_TRUE(config->GetUser("admin", password, description, administrator, maximum));
  EXPECT_EQ(password, "PLOvank");
  EXPECT_EQ(
      description,
      "Default Administrator - For security reasons please remove after establishing existing users and "
      "administrators");
  EXPECT_TRUE(administrator);
  EXPECT_EQ(maximum, 100);
  config->GetDatabaseNames("Admin", false, names);
  EXPECT_TRUE(names.empty());
  // Falling back to defaults does not count as a change, and so the Save that follows has nothing
  // to write and creates no file.
  EXPECT_FALSE(config->Changed());
  config->Save();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "korsvc.scf"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(ConfigModelTest, AddressesMustMatchAnAllowedPatternAndNoBlockedOne) {
  auto config = Open();
  TConfigSettings s = config->GetSettings();
  s.AllowedAddresses = {"*"};
  s.BlockedAddresses = {"192.168.1.*"};
  config->ModifySettings(s);
  const std::pair<const char*, bool> cases[] = {
      {"192.168.1.5", false}, {"192.168.10.5", true}, {"192.168.1.", false}, {"10.0.0.1", true}, {"", true}};
  for (const auto& [address, allowed] : cases)
    EXPECT_EQ(config->IsAddressAllowed(address), allowed) << address;

  s.AllowedAddresses = {"10.*", "127.0.0.1"};
  s.BlockedAddresses = {};
  config->ModifySettings(s);
  EXPECT_TRUE(config->IsAddressAllowed("127.0.0.1"));
  EXPECT_TRUE(config->IsAddressAllowed("10.1.2.3"));
  EXPECT_FALSE(config->IsAddressAllowed("127.0.0.10"));
  s.AllowedAddresses = {};
  config->ModifySettings(s);
  EXPECT_FALSE(config->IsAddressAllowed("127.0.0.1")) << "an empty allowed list admits nobody";
}

TEST_F(ConfigModelTest, LoginNamesIgnoreCaseButPasswordsDoNot) {
  auto config = Open();
  // The user name varies in case and still logs in, while "plovank" fails for "PLOvank". An empty
  // password is refused like a wrong one.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Admin", "PLOvank", true},  {"ADMIN", "PLOvank", true}, {"admin", "PLOvank", true},
      {"Admin", "plovank", false}, {"Admin", "", false},       {"Nobody", "PLOvank", false}};
  for (const auto& [user, password, ok] : cases) {
    EXPECT_EQ(config->CheckLogin(user, password), ok) << user << "/" << password;
  }
  EXPECT_TRUE(config->IsAdministrator("aDmIn"));
  EXPECT_FALSE(config->IsAdministrator("Nobody"));
}

TEST_F(ConfigModelTest, ConnectionCountsStopAtTheUsersMaximumAndNeverGoBelowZero) {
  auto config = Open();
  ASSERT_TRUE(config->AddUser("never", "pw", 0, false, ""));
  ASSERT_TRUE(config->AddUser("two", "pw", 2, false, ""));
  EXPECT_FALSE(config->AddUserConnection("never"));
  EXPECT_FALSE(config->AddUserConnection("unknown"));
  EXPECT_TRUE(config->AddUserConnection("two"));
  // "TWO" and "two" share one counter, so this is the second connection of the same user and the
  // next one exceeds the maximum of 2.
  EXPECT_TRUE(config->AddUserConnection("TWO"));
  EXPECT_FALSE(config->AddUserConnection("two"));
  EXPECT_EQ(config->GetUserConnections("two"), 2);
  config->RemoveUserConnection("two");
  config->RemoveUserConnection("two");
  // One removal more than there were connections: the count goes 2, 1, 0 and stays at 0. The add
  // further down shows that the user can still connect after the surplus removal.
  config->RemoveUserConnection("two");
  config->RemoveUserConnection("unknown");
  EXPECT_EQ(config->GetUserConnections("two"), 0);
  EXPECT_TRUE(config->AddUserConnection("two"));
  // A deleted user's sessions cannot count again.
  ASSERT_TRUE(config->DeleteUser("two"));
  EXPECT_FALSE(config->AddUserConnection("two"));
  // Counts are not stored.
  ASSERT_TRUE(config->AddUser("one", "pw", 1, false, ""));
  EXPECT_TRUE(config->AddUserConnection("one"));
  // The first configuration still counts one connection of "one" here, while a second one loaded
  // from the same file starts at 0.
  EXPECT_EQ(Open()->GetUserConnections("one"), 0);
}

TEST_F(ConfigModelTest, RightsComeFromTheFirstMatchingPatternInSortedOrder) {
  auto config = Open();
  // Starts as true so that the check after the call proves AddDatabase clears it on success.
  bool directoryFailed = true;
  ASSERT_TRUE(config->AddDatabase("Shop", "shop", "shop", directoryFailed));
  EXPECT_FALSE(directoryFailed);
  ASSERT_TRUE(config->AddDatabase("Hidden", "", "", directoryFailed));
  ASSERT_TRUE(config->AddDatabaseUser("shop", "a*", kAllDatabaseRights));
  ASSERT_TRUE(config->AddDatabaseUser("shop", "*", kDatabaseRightRead));
  // 6 lacks the read bit. It matters once "*" is deleted: "bob" then has rights to the database
  // but gets neither its path nor its name in the filtered list.
  ASSERT_TRUE(config->AddDatabaseUser("shop", "bob", 6));
  ASSERT_TRUE(config->AddUser("alice", "pw", 5, false, ""));
  ASSERT_TRUE(config->AddUser("carol", "pw", 5, true, ""));
  struct TCase {
    const char* User;
    const char* Database;
    int32_t Rights;
    bool Path;
  };
  // The search stops at the first pattern that matches and does not look for the closest one or
  // add rights up. With "*", "a*" and "bob" in that order, both "alice" and "bob" end at "*" and
  // get the read right alone. For an administrator the rights are complete even on a database that
  // does not exist, so only the result of GetDatabasePath tells that "Missing" is not there.
  const TCase cases[] = {
      {"alice", "Shop", kDatabaseRightRead, true},  // "*" sorts before "a*"
      {"bob", "shop", kDatabaseRightRead, true},
      {"alice", "Hidden", 0, false},
      {"alice", "Missing", 0, false},
      {"carol", "Hidden", kAllDatabaseRights, true},  // administrators see everything
      {"carol", "Missing", kAllDatabaseRights, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.User) + " on " + c.Database);
    EXPECT_EQ(config->GetDatabaseRights(c.User, c.Database), c.Rights);
    std::string path;
    EXPECT_EQ(config->GetDatabasePath(c.User, c.Database, path), c.Path);
  }
  // With "*" gone the search goes on to the later entries: "alice" now matches "a*", "bob" his own
  // entry, and "dave" none, which gives 0.
  ASSERT_TRUE(config->DeleteDatabaseUser("shop", "*"));
  EXPECT_EQ(config->GetDatabaseRights("alice", "shop"), kAllDatabaseRights);
  EXPECT_EQ(config->GetDatabaseRights("bob", "shop"), 6);
  EXPECT_EQ(config->GetDatabaseRights("dave", "shop"), 0);
  std::string path;
  EXPECT_FALSE(config->GetDatabasePath("bob", "shop", path)) << "rights without the read bit";
  EXPECT_EQ(TConfiguration::GetMemoryRights(), 0x7FF);

  TStrings names;
  // With true the list is limited to databases the user may read; with false it holds them all,
  // whoever asks. "bob" therefore gets nothing here and both names below. The names come back
  // sorted, "Hidden" before "Shop", although "Shop" was added first.
  config->GetDatabaseNames("bob", true, names);
  EXPECT_TRUE(names.empty());
  config->GetDatabaseNames("alice", true, names);
  EXPECT_EQ(names, TStrings{"Shop"});
  config->GetDatabaseNames("carol", true, names);
  EXPECT_EQ(names, (TStrings{"Hidden", "Shop"}));
  config->GetDatabaseNames("bob", false, names);
  EXPECT_EQ(names, (TStrings{"Hidden", "Shop"}));
  ASSERT_TRUE(config->GetDatabaseUserNames("SHOP", names));
  EXPECT_EQ(names, (TStrings{"a*", "bob"}));
  EXPECT_FALSE(config->GetDatabaseUserNames("missing", names));
  int32_t rights = 0;
  // Here the pattern is a plain key, compared without regard to case: "A*" finds the entry "a*",
  // but "alice", whom that entry covers, is not found.
  EXPECT_TRUE(config->GetDatabaseUser("shop", "A*", rights));
  EXPECT_EQ(rights, kAllDatabaseRights);
  EXPECT_FALSE(config->GetDatabaseUser("shop", "alice", rights)) << "no wildcard matching";
}

TEST_F(ConfigModelTest, DatabasePathsAreStoredWithBackslashesAndHandedOutAbsolute) {
  auto config = Open();
  bool directoryFailed = false;
  const std::string absolute = dir_ / "data/shop";
  ASSERT_TRUE(config->AddDatabase("Shop", "", absolute, directoryFailed));
  EXPECT_TRUE(DirectoryExists(absolute)) << "the folder is created with its parents";
  std::string description, path;
  ASSERT_TRUE(config->GetDatabase("shop", description, path));
  std::string stored = absolute;
  // Builds the expected stored form: GetDatabase returns the path with backslashes,
  // GetDatabasePath the usable one with slashes.
  for (char& c : stored) c = c == '/' ? '\\' : c;
  EXPECT_EQ(path, stored);
  ASSERT_TRUE(config->GetDatabasePath("Admin", "shop", path));
  EXPECT_EQ(path, absolute);

  ASSERT_TRUE(config->ModifyDatabase("Shop", "relative", "rel\\data", directoryFailed));
  // The relative path is taken from the current folder, so whatever was made there is removed at
  // once. The next call still hands the path out, which shows that it does not depend on the
  // folder being there.
  std::filesystem::remove_all(GetCurrentDir() + "/rel");
  ASSERT_TRUE(config->GetDatabasePath("Admin", "shop", path));
  EXPECT_EQ(path, GetCurrentDir() + "/rel/data");

  // A plain file stands where a parent folder would be needed, so creating "file/below" must fail.
  test::WriteWholeFile(dir_ / "file", "x");
  EXPECT_FALSE(config->AddDatabase("Bad", "", dir_ / "file/below", directoryFailed));
  EXPECT_TRUE(directoryFailed);
  EXPECT_FALSE(config->ModifyDatabase("Shop", "", dir_ / "file/below", directoryFailed));
  EXPECT_TRUE(directoryFailed);
  // The flag is still true from the call before, so finding it false afterwards shows that it is
  // reset. It lets a caller tell a folder that could not be made from a name already taken, as
  // both return false.
  EXPECT_FALSE(config->AddDatabase("shop", "", "", directoryFailed)) << "exists already";
  EXPECT_FALSE(directoryFailed);
  ASSERT_TRUE(config->GetDatabase("shop", description, path));
  // The refused change carried an empty description; the old one is still there, so nothing of the
  // change was applied.
  EXPECT_EQ(description, "relative");
}

TEST_F(ConfigModelTest, ProceduresRunForAdministratorsAndUsersWithTheExecuteBit) {
  auto config = Open();
  ASSERT_TRUE(config->AddUser("ann", "pw", 5, false, ""));
  ASSERT_TRUE(config->AddProcedure("Close", "month end"));
  ASSERT_TRUE(config->AddProcedure("Open", ""));
  ASSERT_TRUE(config->AddProcedureUser("close", "a*", kProcedureRightExecute));
  // Rights of 2 do not include the execute bit, so the entry matches "ann" and still lets her run
  // nothing. The later change to 3 adds the bit.
  ASSERT_TRUE(config->AddProcedureUser("open", "*", 2));
  EXPECT_TRUE(config->CanExecuteProcedure("ann", "CLOSE"));
  EXPECT_FALSE(config->CanExecuteProcedure("ann", "open"));
  EXPECT_FALSE(config->CanExecuteProcedure("bob", "close"));
  EXPECT_TRUE(config->CanExecuteProcedure("Admin", "open"));
  // An administrator needs no entry, but the procedure must exist. This differs from database
  // rights, which an administrator gets in full even for a missing name.
  EXPECT_FALSE(config->CanExecuteProcedure("Admin", "missing"));
  TStrings names;
  config->GetProcedureNames("ann", true, names);
  EXPECT_EQ(names, TStrings{"Close"});
  config->GetProcedureNames("Admin", true, names);
  EXPECT_EQ(names, (TStrings{"Close", "Open"}));
  ASSERT_TRUE(config->ModifyProcedureUser("open", "*", 3));
  EXPECT_TRUE(config->CanExecuteProcedure("ann", "open"));
  int32_t rights = 0;
  ASSERT_TRUE(config->GetProcedureUser("open", "*", rights));
  EXPECT_EQ(rights, 3);
  ASSERT_TRUE(config->GetProcedureUserNames("close", names));
  EXPECT_EQ(names, TStrings{"a*"});
}

TEST_F(ConfigModelTest, ChangesRefuseMissingAndDuplicateNamesWithoutSaving) {
  auto config = Open();
  bool flag = false;
  ASSERT_TRUE(config->AddDatabase("Db", "", "", flag));
  ASSERT_TRUE(config->AddProcedure("P", ""));
  ASSERT_TRUE(config->AddDatabaseUser("db", "*", 1));
  ASSERT_TRUE(config->AddProcedureUser("p", "*", 1));
  ASSERT_TRUE(config->AddEvent("E", TConfigEvent{}));
  // Taken after the setup has been saved, so that a later comparison of the bytes reveals any save
  // made by a refused call.
  const std::string before = test::ReadWholeFile(dir_ / "korsvc.scf");
  // The calls run while the array is built, in the order written, and the loop below only looks at
  // their results. Each names something that exists already where it must be new, or is missing
  // where it must exist; the differing case in "ADMIN", "DB" and "e" makes no new name.
  const std::pair<const char*, bool> refused[] = {
      {"AddUser existing", config->AddUser("ADMIN", "x", 1, false, "")},
      {"ModifyUser missing", config->ModifyUser("nobody", "x", 1, false, "")},
      {"SetUserPassword missing", config->SetUserPassword("nobody", "x")},
      {"DeleteUser missing", config->DeleteUser("nobody")},
      {"AddDatabase existing", config->AddDatabase("DB", "", "", flag)},
      {"ModifyDatabase missing", config->ModifyDatabase("none", "", "", flag)},
      {"DeleteDatabase missing", config->DeleteDatabase("none")},
      {"AddDatabaseUser existing", config->AddDatabaseUser("db", "*", 2)},
      {"AddDatabaseUser no database", config->AddDatabaseUser("none", "*", 2)},
      {"ModifyDatabaseUser missing", config->ModifyDatabaseUser("db", "x*", 2)},
      {"DeleteDatabaseUser missing", config->DeleteDatabaseUser("db", "x*")},
      {"AddProcedure existing", config->AddProcedure("p", "")},
      {"ModifyProcedure missing", config->ModifyProcedure("none", "")},
      {"DeleteProcedure missing", config->DeleteProcedure("none")},
      {"AddProcedureUser existing", config->AddProcedureUser("p", "*", 2)},
      {"ModifyProcedureUser no procedure", config->ModifyProcedureUser("none", "*", 2)},
      {"DeleteProcedureUser missing", config->DeleteProcedureUser("p", "x")},
      {"AddEvent existing", config->AddEvent("e", TConfigEvent{})},
      {"ModifyEvent missing", config->ModifyEvent("none", TConfigEvent{})},
      {"DeleteEvent missing", config->DeleteEvent("none")},
      {"SetEventRunning missing", config->SetEventRunning("none", true)},
      {"MarkEventRun missing", config->MarkEventRun("none")},
  };
  for (const auto& [what, result] : refused) EXPECT_FALSE(result) << what;
  EXPECT_FALSE(config->Changed());
  EXPECT_EQ(test::ReadWholeFile(dir_ / "korsvc.scf"), before);
  // The refused AddDatabaseUser asked for 2 on the existing entry, which must still hold 1.
  int32_t rights = 0;
  ASSERT_TRUE(config->GetDatabaseUser("db", "*", rights));
  EXPECT_EQ(rights, 1);
}

TEST_F(ConfigModelTest, EveryChangeIsSavedAtOnceAndLoadsBack) {
  {
    auto config = Open();
    bool flag = false;
    ASSERT_TRUE(config->AddUser("bob", "pw", 3, false, "clerk"));
    ASSERT_TRUE(config->ModifyUser("bob", "pw2", 4, true, "head clerk"));
    ASSERT_TRUE(config->SetUserPassword("Admin", "changed"));
    ASSERT_TRUE(config->AddDatabase("Shop", "shop", "", flag));
    ASSERT_TRUE(config->AddDatabaseUser("shop", "b*", 7));
    // "B*" addresses the entry added as "b*", so 9 replaces 7 and no second entry appears.
    ASSERT_TRUE(config->ModifyDatabaseUser("shop", "B*", 9));
    ASSERT_TRUE(config->AddProcedure("Close", "end"));
    ASSERT_TRUE(config->ModifyProcedure("close", "month end"));
    ASSERT_TRUE(config->AddProcedureUser("close", "*", 1));
    TConfigEvent event;
    event.Description = "nightly";
    event.RunKind = 2;
    event.StartTime = 0.5;
    event.Interval = 3;
    event.Days[0] = event.Days[1] = true;
    event.Months[11] = true;
    event.DaySelector = 36;
    event.Weekday = 7;
    event.LastRun = 123;  // not taken by an add
    ASSERT_TRUE(config->AddEvent("Nightly", event));
    // The time given here is what comes back as LastRun after the reload, 46000.25 in place of the
    // 123 set above, once MarkEventRun has recorded the run.
    ASSERT_TRUE(config->SetEventRunning("nightly", true, 46000.25));
    EXPECT_FALSE(config->Changed()) << "the running flag is not saved";
    ASSERT_TRUE(config->MarkEventRun("nightly"));
    TConfigSettings s = config->GetSettings();
    s.LoginsBlocked = true;
    s.ConnectionLimit = 7;
    s.DeadSessionLimit = 2;
    // Zero is kept for the lifetime of dead sessions, unlike the sweep interval, where it is
    // raised to 1.
    s.DeadSessionLifetime = 0;
    s.SessionTempDirectory = "/var/tmp/x/";
    s.BlockedAddresses = {"10.*"};
    config->ModifySettings(s);
    // A failed save would leave the change pending, so false here means the settings are on disk
    // before the object goes away.
    EXPECT_FALSE(config->Changed());
  }
  auto config = Open();
  std::string password, description, path;
  bool administrator = false;
  uint16_t maximum = 0;
  ASSERT_TRUE(config->GetUser("BOB", password, description, administrator, maximum));
  EXPECT_EQ(password, "pw2");
  EXPECT_EQ(description, "head clerk");
  EXPECT_TRUE(administrator);
  EXPECT_EQ(maximum, 4);
  EXPECT_TRUE(config->CheckLogin("admin", "changed"));
  ASSERT_TRUE(config->GetDatabase("shop", description, path));
  EXPECT_EQ(description, "shop");
  int32_t rights = 0;
  ASSERT_TRUE(config->GetDatabaseUser("shop", "b*", rights));
  EXPECT_EQ(rights, 9);
  ASSERT_TRUE(config->GetProcedure("close", description));
  EXPECT_EQ(description, "month end");
  // No user "anyone" exists: the right comes from the pattern "*" alone, without a look at the
  // user list.
  EXPECT_TRUE(config->CanExecuteProcedure("anyone", "close"));
  TConfigEvent event;
  ASSERT_TRUE(config->GetEvent("NIGHTLY", event));
  EXPECT_EQ(event.Description, "nightly");
  EXPECT_EQ(event.RunKind, 2);
  EXPECT_EQ(event.StartTime, 0.5);
  EXPECT_EQ(event.Interval, 3);
  EXPECT_TRUE(event.Days[0] && event.Days[1] && !event.Days[2]);
  EXPECT_TRUE(event.Months[11]);
  EXPECT_EQ(event.DaySelector, 36);
  EXPECT_EQ(event.Weekday, 7);
  EXPECT_EQ(event.LastRun, 46000.25);
  // Running belongs to the live server only: it was set before the file was written and is false
  // after loading.
  EXPECT_FALSE(event.Running);
  const TConfigSettings s = config->GetSettings();
  EXPECT_TRUE(s.LoginsBlocked);
  EXPECT_EQ(s.ConnectionLimit, 7);
  EXPECT_EQ(s.DeadSessionLimit, 2);
  EXPECT_EQ(s.DeadSessionLifetime, 0);
  EXPECT_EQ(s.SessionTempDirectory, "/var/tmp/x/");
  EXPECT_EQ(s.BlockedAddresses, TStrings{"10.*"});
  // The second half deletes what was loaded, and a third configuration then shows that deletions
  // reach the file just as additions do.
  ASSERT_TRUE(config->DeleteEvent("nightly"));
  ASSERT_TRUE(config->DeleteProcedureUser("close", "*"));
  ASSERT_TRUE(config->DeleteProcedure("close"));
  ASSERT_TRUE(config->DeleteDatabaseUser("shop", "b*"));
  ASSERT_TRUE(config->DeleteDatabase("shop"));
  ASSERT_TRUE(config->DeleteUser("bob"));
  auto reloaded = Open();
  TStrings names;
  reloaded->GetUserNames(names);
  EXPECT_EQ(names, TStrings{"Admin"});
  reloaded->GetEventNames(names);
  EXPECT_TRUE(names.empty());
  reloaded->GetDatabaseNames("Admin", false, names);
  EXPECT_TRUE(names.empty());
  // Covers the three configurations of this test: no load found the file unreadable and no save
  // failed.
  EXPECT_TRUE(log_.empty());
}

TEST_F(ConfigModelTest, SettingsTheServerCannotRunWithAreRaised) {
  auto config = Open();
  TConfigSettings s = config->GetSettings();
  s.IdleTimeout = 10;
  s.SweepInterval = 0;
  config->ModifySettings(s);
  // Values below the minimum are lifted to it and not refused: an idle timeout of 10 becomes 60, a
  // sweep interval of 0 becomes 1.
  EXPECT_EQ(config->GetSettings().IdleTimeout, 60);
  EXPECT_EQ(config->GetSettings().SweepInterval, 1);
  EXPECT_EQ(Open()->GetSettings().SweepInterval, 1);
}

// The idle timeout is read apart from the other settings, without the configuration's lock: it must
// follow every way the settings change.
TEST_F(ConfigModelTest, TheIdleTimeoutFollowsEveryChangeLoadAndFallBackToTheDefaults) {
  auto config = Open();
  EXPECT_EQ(config->IdleTimeout(), 300);
  TConfigSettings s = config->GetSettings();
  s.IdleTimeout = 90;
  config->ModifySettings(s);
  EXPECT_EQ(config->IdleTimeout(), 90);
  s.IdleTimeout = 10;
  config->ModifySettings(s);
  // The separately read value must be the raised one, 60, and not the 10 that was passed in.
  EXPECT_EQ(config->IdleTimeout(), 60);
  s.IdleTimeout = 1200;
  config->ModifySettings(s);
  // Loading has to set the value too: this new object never saw ModifySettings and takes 1200 from
  // the file.
  EXPECT_EQ(Open()->IdleTimeout(), 1200);
  // The wrong password makes the file unreadable, so this object falls back to 300 although the
  // file holds 1200.
  EXPECT_EQ(Open("another")->IdleTimeout(), 300);
  config->SetDefaults();
  EXPECT_EQ(config->IdleTimeout(), 300);
}

TEST_F(ConfigModelTest, AnotherPasswordMakesTheFileUnreadableAndTheDefaultsApply) {
  {
    auto config = Open("first");
    ASSERT_TRUE(config->AddUser("bob", "pw", 1, false, ""));
  }
  auto config = Open("first");
  config->SetPassword("FIRST");  // the same password in another case keeps the key
  config->Load();
  EXPECT_TRUE(config->CheckLogin("bob", "pw"));
  EXPECT_EQ(config->Password(), "first");
  EXPECT_TRUE(log_.empty());

  // The defaults replace everything in the file, not only the settings: "bob" is unknown and
  // "Admin" has the default password again.
  auto other = Open("second");
  EXPECT_FALSE(other->CheckLogin("bob", "pw"));
  EXPECT_TRUE(other->CheckLogin("Admin", "PLOvank"));
  // One entry in total, so the loads with "first" and "FIRST" added none.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].Category, lcError);
  EXPECT_EQ(log_[0].Event, leConfiguration);
  EXPECT_EQ(log_[0].Message,
            "Configuration file corrupted or invalid, server starting using default settings");
  // The fallback alone leaves nothing to save, so a server started with a mistyped password does
  // not overwrite the file until something is changed.
  EXPECT_FALSE(other->Changed());

  // The first change overwrites the file and keeps the unreadable one as the previous copy.
  const std::string unreadable = test::ReadWholeFile(dir_ / "korsvc.scf");
  ASSERT_TRUE(other->AddUser("carol", "pw", 1, false, ""));
  // "bob" lives on only in this copy; the new main file is written with the password "second" from
  // the defaults plus "carol".
  EXPECT_EQ(test::ReadWholeFile(dir_ / "korsvc.scb"), unreadable);
  EXPECT_TRUE(Open("second")->CheckLogin("carol", "pw"));
}

TEST_F(ConfigModelTest, AFailedSaveIsLoggedAndKeepsTheChangeForTheNextSave) {
  auto config = Open();
  ASSERT_TRUE(config->AddUser("bob", "pw", 1, false, ""));
  const std::string before = test::ReadWholeFile(dir_ / "korsvc.scf");
  // As long as this handle is open, the save below cannot replace the file.
  const TOSHandle open = OpenExistingFile(dir_ / "korsvc.scf", true, false, false, false);
  ASSERT_NE(open, kInvalidHandle);
  // The call returns true although the save fails, because the user is added in memory. The
  // failure shows only in Changed() and in the log.
  ASSERT_TRUE(config->AddUser("carol", "pw", 1, false, ""));
  EXPECT_TRUE(config->Changed());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].Category, lcError);
  EXPECT_EQ(log_[0].Event, leConfiguration);
  // A search that may start only at position 0 finds the text at the very beginning or not at all,
  // so this tests for a prefix. The reason after it can vary, hence only its presence is checked
  // next.
  EXPECT_EQ(log_[0].Message.rfind("Server could not save configuration file to disk - ", 0), 0u)
      << log_[0].Message;
  EXPECT_GT(log_[0].Message.size(),
            std::string("Server could not save configuration file to disk - ").size());
  // The handle has to be closed before the retry, which then saves the pending "carol" without a
  // new change.
  CloseFileHandle(open);
  EXPECT_EQ(test::ReadWholeFile(dir_ / "korsvc.scf"), before);
  config->Save();
  EXPECT_FALSE(config->Changed());
  EXPECT_TRUE(Open()->CheckLogin("carol", "pw"));
}

TEST_F(ConfigModelTest, ADeletedFileIsWrittenAfreshWithoutAPreviousCopy) {
  auto config = Open();
  ASSERT_TRUE(config->AddUser("bob", "pw", 1, false, ""));
  std::filesystem::remove(dir_ / "korsvc.scf");
  ASSERT_TRUE(config->AddUser("carol", "pw", 1, false, ""));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "korsvc.scf"));
  // A previous copy is made from the file being replaced, and here there is none. The save writes
  // the complete configuration, so "bob" returns although the file that held him was deleted.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "korsvc.scb"));
  EXPECT_TRUE(Open()->CheckLogin("bob", "pw"));
}

TEST_F(ConfigModelTest, AProcessKilledAtAnyWriteOfASaveLeavesTheOldFileOrTheNewOneWhole) {
  { ASSERT_TRUE(Open()->AddUser("old", "pw", 1, false, "")); }
  const std::string oldBytes = test::ReadWholeFile(dir_ / "korsvc.scf");
  // A trial run in a child process learns how many writes one save makes and returns that number
  // as its exit code. Counting begins after Open, so it covers the change alone. The run also
  // leaves the finished new file behind, which is read below as the second permitted outcome.
  test::TChildProcess counter([&](test::TChildProcess&) {
    auto config = Open();
    CountWrites(true);
    config->AddUser("new", "pw", 1, false, "");
    return static_cast<int>(WritesCounted());
  });
  const int writes = counter.Finish();
  ASSERT_GT(writes, 0);
  const std::string newBytes = test::ReadWholeFile(dir_ / "korsvc.scf");
  ASSERT_NE(newBytes, oldBytes);
  // Goes through each write of the save twice, once stopping before it and once leaving it torn.
  // With 3 writes, k runs over 0, 1 and 2, which makes 6 killed processes.
  for (int k = 0; k < writes; ++k) {
    for (const bool tear : {false, true}) {
      SCOPED_TRACE(testing::Message() << "killed before write " << k << (tear ? " torn" : ""));
      // An earlier round may have got as far as the new file, so the old bytes are put back before
      // each kill.
      ASSERT_TRUE(test::WriteWholeFile(dir_ / "korsvc.scf", oldBytes));
      test::TChildProcess victim([&](test::TChildProcess&) {
        auto config = Open();
        // Armed only after Open, so that write k is counted from the same point as in the trial
        // run.
        SetWriteDeath(k, tear);
        config->AddUser("new", "pw", 1, false, "");
        return 0;
      });
      // The special exit code proves that the child died at the chosen write; had it finished the
      // save, it would have returned 0.
      EXPECT_EQ(victim.Finish(), kWriteDeathExitCode);
      const std::string now = test::ReadWholeFile(dir_ / "korsvc.scf");
      // Comparing whole files works only because saving the same configuration gives the same
      // bytes in each process.
      EXPECT_TRUE(now == oldBytes || now == newBytes);
      auto config = Open();
      // "old" is in both versions of the file, so the login must work whichever survived, and the
      // empty log shows that the file was readable without the defaults.
      EXPECT_TRUE(config->CheckLogin("old", "pw"));
      EXPECT_TRUE(log_.empty());
      for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        // A killed save can leave its temporary file behind; it is removed so that the next round
        // does not start with it.
        if (entry.path().extension() == ".tmp") std::filesystem::remove(entry.path());
      }
    }
  }
}

}  // namespace
}  // namespace vaskor
