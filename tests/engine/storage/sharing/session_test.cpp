// Tests of the local session: the published settings, the progress step, the private directory,
// passwords in force and the free list they return from, the databases a session opens and closes,
// and the password hook an application session keeps aside.
#include "engine/storage/sharing/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/tables/password.h"

namespace vaskor {
namespace {

// engine_ stands before session_ so that it is built first and destroyed last, since the session
// is constructed from a reference to it. The fixture owns this session itself; it is not made by
// CreateSession, so the engine's FreeSession plays no part in its end.
class LocalSession : public ::testing::Test {
 protected:
  TDataEngine engine_;
  TDataSession session_{engine_};
};

TEST_F(LocalSession, PublishedDefaults) {
  // The step follows from the number of steps: 100 divided by 20 gives 5, so these two
  // expectations can only change together.
  EXPECT_EQ(session_.ProgressSteps(), 20);
  EXPECT_EQ(session_.ProgressStep(), 5);
  EXPECT_FALSE(session_.ForceBufferFlush());
  EXPECT_FALSE(session_.StrictChangeDetection());
  EXPECT_EQ(session_.LockRetryCount(), 15);
  EXPECT_EQ(session_.LockWaitTime(), 100);
  EXPECT_EQ(session_.LockProtocol(), lpPessimistic);
  EXPECT_FALSE(session_.IsRemote());
  EXPECT_EQ(session_.SessionType(), stLocal);
  EXPECT_FALSE(session_.IsApplicationSession());

  EXPECT_FALSE(session_.RemotePing());
  EXPECT_EQ(session_.RemotePingInterval(), 60);
  EXPECT_FALSE(session_.RemoteEncryption());
  EXPECT_EQ(session_.RemoteEncryptionPassword(), "quintarbole");
  EXPECT_EQ(session_.RemoteCompression(), 0);
  EXPECT_EQ(session_.RemoteHost(), "");
  EXPECT_EQ(session_.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(session_.RemotePort(), 12005);
  EXPECT_EQ(session_.RemoteService(), "");
  EXPECT_EQ(session_.RemoteUser(), "");
  EXPECT_EQ(session_.RemotePassword(), "");
  EXPECT_FALSE(session_.RemoteTrace());
  EXPECT_EQ(session_.RemoteTimeout(), 300);
  EXPECT_FALSE(session_.Connected());
  EXPECT_FALSE(session_.LoggedIn());
  EXPECT_EQ(session_.SessionId(), 0);
  EXPECT_EQ(session_.LastAutoIncValue(), 0);
  EXPECT_FALSE(session_.PingRunning());
}

TEST_F(LocalSession, ProgressStepIsHundredDivSteps) {
  // The step is a whole-number division of 100: 3 steps give 33 and 101 steps give 0. Zero steps
  // cannot be divided by and count like one step, which gives 100.
  const struct {
    uint16_t steps;
    int step;
  } cases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {101, 0}};
  for (const auto& c : cases) {
    session_.SetProgressSteps(c.steps);
    EXPECT_EQ(session_.ProgressStep(), c.step) << "steps " << c.steps;
  }
}

TEST_F(LocalSession, SettersOfALocalSessionStoreWithoutAConnection) {
  session_.SetForceBufferFlush(true);
  session_.SetStrictChangeDetection(true);
  session_.SetLockRetryCount(3);
  // The wait time is stored as given, even below zero, unlike the compression level further down,
  // which is cut to its upper bound: 12 becomes 9.
  session_.SetLockWaitTime(-1);
  session_.SetLockProtocol(lpOptimistic);
  EXPECT_TRUE(session_.ForceBufferFlush());
  EXPECT_TRUE(session_.StrictChangeDetection());
  EXPECT_EQ(session_.LockRetryCount(), 3);
  EXPECT_EQ(session_.LockWaitTime(), -1);
  EXPECT_EQ(session_.LockProtocol(), lpOptimistic);
  session_.SetRemoteCompression(12);
  EXPECT_EQ(session_.RemoteCompression(), 9) << "levels stop at 9";
}

TEST_F(LocalSession, ServerNameIsEmptyForALocalSession) {
  session_.SetRemoteHost("db.example");
  EXPECT_EQ(session_.GetServerName(), "");
  session_.SetRemote(true);
  EXPECT_EQ(session_.GetServerName(), "db.example");
  // With a host name set, that name is the server name. With an empty one the address takes its
  // place, and it still has its default value here.
  session_.SetRemoteHost("");
  EXPECT_EQ(session_.GetServerName(), "127.0.0.1");
}

TEST_F(LocalSession, PrivateDirectoryStartsAsTheSystemTempDirectory) {
  std::string temp = std::filesystem::temp_directory_path().string();
  // The standard library may return the path with or without a closing separator, while the
  // session's directory ends in one, so the expected text is brought to that form first.
  if (temp.back() != '/') temp += '/';
  EXPECT_EQ(session_.PrivateDir(), temp);
  EXPECT_EQ(session_.PrivateDir().back(), '/');
}

TEST_F(LocalSession, PrivateDirectorySetter) {
  std::string current = std::filesystem::current_path().string();
  if (current.back() != '/') current += '/';
  // The rows show the rules of the setter: blanks around the path go, backslashes become slashes,
  // a closing slash is added unless it is there, and an empty or blank text means the current
  // directory. All rows run in one session, so each also replaces the result of the one before.
  const struct {
    const char* given;
    std::string expected;
  } cases[] = {
      {"  /data/private  ", "/data/private/"},
      {"/data/private/", "/data/private/"},
      {"\\data\\private", "/data/private/"},
      {"", current},
      {"   ", current},
  };
  for (const auto& c : cases) {
    session_.SetPrivateDir(c.given);
    EXPECT_EQ(session_.PrivateDir(), c.expected) << "given '" << c.given << "'";
  }
}

// ---------------------------------------------------------------------------------------------
// Passwords

TEST_F(LocalSession, AddPasswordIgnoresEmptyAndPresentTexts) {
  // Three calls leave one entry: the repeated text is in force already and the empty one is
  // dropped. Neither raises an error.
  session_.AddPassword("Secret");
  session_.AddPassword("Secret");
  session_.AddPassword("");
  EXPECT_EQ(session_.PasswordCount(), 1u);
  EXPECT_TRUE(session_.HasPassword("Secret"));
  EXPECT_FALSE(session_.HasPassword("secret")) << "passwords compare case-sensitively";
  session_.AddPassword("secret");
  EXPECT_EQ(session_.PasswordCount(), 2u);

  TDataPassword* found = session_.FindPassword("Secret");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Text(), "Secret");
  EXPECT_EQ(found->Session(), &session_);
  EXPECT_EQ(session_.FindPassword("nothing"), nullptr);
}

TEST_F(LocalSession, RemovedPasswordIsReusedFromTheFreeList) {
  session_.AddPassword("Secret");
  TDataPassword* first = session_.FindPassword("Secret");
  // The cipher context is remembered before the removal, so that the test can tell afterwards that
  // the entry came back with the same context and not with one made anew.
  TCipherContext* context = first->Context();

  session_.RemovePassword("Secret");
  EXPECT_FALSE(session_.HasPassword("Secret"));
  EXPECT_EQ(session_.PasswordCount(), 0u);
  EXPECT_EQ(session_.FreePasswordCount(), 1u);
  // A table that copied the password still uses this context: it lives on.
  EXPECT_NE(first->Context(), nullptr);

  session_.AddPassword("Secret");
  EXPECT_EQ(session_.FindPassword("Secret"), first) << "the same entry comes back";
  EXPECT_EQ(first->Context(), context);
  EXPECT_EQ(session_.FreePasswordCount(), 0u);

  // Removing a text that is not in force is no error and leaves the entry added above where it is.
  session_.RemovePassword("not there");
  EXPECT_EQ(session_.PasswordCount(), 1u);
}

TEST_F(LocalSession, RemoveAllPasswordsMovesEveryEntry) {
  session_.AddPassword("a");
  session_.AddPassword("b");
  session_.AddPassword("c");
  session_.RemoveAllPasswords();
  EXPECT_EQ(session_.PasswordCount(), 0u);
  EXPECT_EQ(session_.FreePasswordCount(), 3u);
  // Three entries wait on the free list. Adding a password takes one of them back, which leaves 2,
  // instead of making a fourth.
  session_.AddPassword("b");
  EXPECT_EQ(session_.PasswordCount(), 1u);
  EXPECT_EQ(session_.FreePasswordCount(), 2u);
}

TEST_F(LocalSession, FindPasswordByDigestRecognisesTheTablesPassword) {
  session_.AddPassword("first");
  session_.AddPassword("second");
  // This object belongs to no list of the session; it stands for the password kept with a table.
  // Equal texts give equal digests, so the digest alone leads to the session's own entry, without
  // the text.
  TDataPassword table(engine_);
  table.SetPassword("second");
  const TMD5Digest stored = table.CheckValue();

  EXPECT_EQ(session_.FindPasswordByDigest(stored.data()), session_.FindPassword("second"));
  session_.RemovePassword("second");
  EXPECT_EQ(session_.FindPasswordByDigest(stored.data()), nullptr) << "only passwords in force count";
}

TEST_F(LocalSession, PasswordHookAndApplicationSessionMark) {
  EXPECT_FALSE(session_.DoPassword()) << "no hook: no";
  int asked = 0;
  // Only this first hook raises the counter. It runs at the call below and once more after the
  // application mark is taken off, which makes 2 at the end; the hook set in between answers no
  // without counting.
  session_.SetPasswordHook([&] {
    ++asked;
    return true;
  });
  EXPECT_TRUE(session_.DoPassword());

  session_.SetApplicationSession(true);
  EXPECT_TRUE(session_.IsApplicationSession());
  session_.SetPasswordHook([] { return false; });  // the application's own, while it runs
  EXPECT_FALSE(session_.DoPassword());
  // If a repeated true saved the hook again, the refusing hook would take the place of the one
  // kept aside, and taking the mark off would bring back the wrong one.
  session_.SetApplicationSession(true);  // no change of the flag: the saved hook stays
  session_.SetApplicationSession(false);
  EXPECT_TRUE(session_.DoPassword()) << "the hook in force before the mark is back";
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(session_.Hooks().SavedPassword);
}

TEST_F(LocalSession, ServerSessionIsAServerEnginesNonApplicationSession) {
  EXPECT_FALSE(session_.IsServerSession());
  engine_.SetServerEngine(true);
  EXPECT_TRUE(session_.IsServerSession());
  // Both conditions are needed: the engine must be a server engine and the session must not carry
  // the application mark. The mark alone turns the answer back to false.
  session_.SetApplicationSession(true);
  EXPECT_FALSE(session_.IsServerSession());
}

TEST_F(LocalSession, ServerSideHooksWithAndWithout) {
  std::string directory = "unchanged";
  // Without hooks the name resolution leaves the caller's string as it was and the rights come
  // back as 0.
  session_.ResolveDatabaseName("Sales", directory);
  EXPECT_EQ(directory, "unchanged");
  EXPECT_EQ(session_.QueryDatabaseRights("Sales"), 0u);

  session_.SetDatabasePathHook(
      [](const std::string& name, std::string& path) { path = "/srv/" + name + "/"; });
  session_.SetDatabaseRightsHook([](const std::string&, uint32_t& rights) { rights = 0x7FF; });
  session_.ResolveDatabaseName("Sales", directory);
  EXPECT_EQ(directory, "/srv/Sales/");
  EXPECT_EQ(session_.QueryDatabaseRights("Sales"), 0x7FFu);

  TSessionDatabase* database = session_.OpenDatabase("Sales", "/srv/Sales", false, false, false);
  // The start value differs from the right passed below, so a hook that is not called would show
  // as 0xFF instead of 4.
  uint8_t checked = 0xFF;
  session_.SetCheckRightHook([&](TSessionDatabase& db, uint8_t right) {
    EXPECT_EQ(&db, database);
    checked = right;
  });
  session_.CheckRight(*database, 4);
  EXPECT_EQ(checked, 4);
  int thread = 0;
  session_.AttachServerThread(&thread);
  EXPECT_EQ(session_.ServerThread(), &thread);
}

// ---------------------------------------------------------------------------------------------
// Databases

TEST_F(LocalSession, MemoryWithoutDirectoryHasAnEmptyPathOthersTheCurrentDirectory) {
  std::string current = std::filesystem::current_path().string();
  if (current.back() != '/') current += '/';

  TSessionDatabase* memory = session_.OpenDatabase("memory", "", false, false, false);
  EXPECT_EQ(memory->Directory(), "");
  EXPECT_EQ(memory->DatabaseName(), "memory");
  // A directory of blanks counts as none. For this name that means the current directory, while
  // the database called "memory" keeps an empty path. The last argument asks to keep tables open,
  // and each database remembers its own choice.
  TSessionDatabase* other = session_.OpenDatabase("Sales", "  ", false, false, true);
  EXPECT_EQ(other->Directory(), current);
  EXPECT_TRUE(other->KeepTablesOpen());
  EXPECT_FALSE(memory->KeepTablesOpen());
  EXPECT_EQ(session_.DatabaseCount(), 2u);
}

TEST_F(LocalSession, OpenDatabaseReusesTheSamePath) {
  TSessionDatabase* a = session_.OpenDatabase("A", "  /data/one  ", false, false, false);
  EXPECT_EQ(a->Directory(), "/data/one/");
  // Without match name the path alone decides, so "B" is not looked at: the first entry comes
  // back, still named "A", and its use count goes from 1 to 2.
  TSessionDatabase* b = session_.OpenDatabase("B", "\\DATA\\ONE\\", false, false, false);
  EXPECT_EQ(b, a) << "paths compare without regard to case, either separator";
  EXPECT_EQ(a->UseCount(), 2);
  EXPECT_EQ(a->DatabaseName(), "A");

  // The path is known but its entry is named "A", so a second database is made for the same
  // directory. The next call finds that one as "b", since names also compare without regard to
  // case.
  TSessionDatabase* named = session_.OpenDatabase("B", "/data/one", true, false, false);
  EXPECT_NE(named, a) << "with match name the name must match too";
  TSessionDatabase* again = session_.OpenDatabase("b", "/data/one", true, false, false);
  EXPECT_EQ(again, named);
  EXPECT_EQ(named->UseCount(), 2);
  EXPECT_EQ(session_.DatabaseCount(), 2u);
}

TEST_F(LocalSession, CloseDatabaseFreesAtTheLastUse) {
  TSessionDatabase* a = session_.OpenDatabase("A", "/data/one", false, false, false);
  session_.OpenDatabase("A", "/data/one", false, false, false);
  session_.CloseDatabase(a);
  EXPECT_EQ(session_.DatabaseCount(), 1u);
  EXPECT_EQ(a->UseCount(), 1);
  // This close gives up the last use and frees the object. The pointer must not be followed after
  // it, so only the count of databases is checked.
  session_.CloseDatabase(a);
  EXPECT_EQ(session_.DatabaseCount(), 0u);

  TSessionDatabase stranger(session_, "X", "/x/");
  session_.CloseDatabase(&stranger);  // not the session's: nothing happens
  EXPECT_EQ(stranger.UseCount(), 0);
}

TEST_F(LocalSession, DatabaseNamesAreCutToSixtyCharacters) {
  const std::string longName(80, 'n');
  TSessionDatabase* database = session_.OpenDatabase(longName, "/data/long", false, false, false);
  EXPECT_EQ(database->DatabaseName(), std::string(60, 'n'));
  // The search must cut the given name as the stored one was cut. Compared at its full 80
  // characters it would not match the stored 60, and a second database would be opened.
  EXPECT_EQ(session_.OpenDatabase(longName, "/data/long", true, false, false), database);
}

TEST(SessionLifetime, EngineFreesSessionsWithTheirDatabasesAndPasswords) {
  TDataEngine engine;
  TDataSession* session = engine.CreateSession();
  // The session gets a password in force, one that was removed again, a database that is not
  // closed and an owned component, so that freeing it has something of each kind to give back. The
  // component is held as a void pointer and therefore brings its own deleter.
  session->AddPassword("p");
  session->RemovePassword("p");
  session->AddPassword("q");
  session->OpenDatabase("Data", "/data", false, false, false);
  session->SetComponentSession(TOwnedComponent(new int(5), [](void* p) { delete static_cast<int*>(p); }));
  EXPECT_NE(session->ComponentSession(), nullptr);
  engine.FreeSession(session);
  EXPECT_EQ(engine.SessionCount(), 0u);
}

}  // namespace
}  // namespace vaskor
