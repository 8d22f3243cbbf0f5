// Backup and restore of chosen tables: files round-trip byte for byte at every level, the log lines and
// progress come as documented, only listed tables are restored, names in a backup file never lead out of
// the database folder, and a failed backup or restore leaves nothing half written.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_death.h"

namespace vaskor {
namespace {

using test::Field;

// A path that cannot be opened gives an empty vector, not an error. The snapshot helpers rely on
// this: a table without a BLOB file simply gets an empty entry in its place.
std::vector<char> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation matters when the new content is shorter than the old: the file ends up holding
// exactly these bytes. A missing file is created.
void WriteBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets one engine, one session and one open database on its own folder, with a second
// folder for the backup files. The hooks append to log_ and progress_ for as long as the test
// runs, so a test that judges a later run by its lines has to clear them first.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backup file begins with the MD5 digest of a signature, so this name decides which files
    // the engine takes as its own; ForeignSignatureIsRefusedUnlessItIsTheDefaultOne replaces that
    // digest.
    engine_.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = engine_.CreateSession();
    db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Shop", dir_.Path(), false, false, false));
    // OpenDatabase hands back a more general type, and the backup calls need TDataDirectory. A
    // failed cast ends SetUp here; googletest then skips the test body but still runs TearDown.
    ASSERT_NE(db_, nullptr);
    db_->SetBackupLogHook([this](const std::string& line) { log_.push_back(line); });
    // Status and percentage are joined into one string, so "orders (data)" with 50 is stored as
    // "orders (data) 50" and can be searched for as a whole.
    db_->SetBackupProgressHook([this](const std::string& status, int percent) {
      progress_.push_back(status + " " + std::to_string(percent));
    });
    // "orders" and "parts" without BLOB fields, "notes" with one.
    Make("orders", false);
    Make("parts", false);
    Make("notes", true);
  }
  // The session belongs to the engine that created it, so it is freed while the engine is still
  // running. db_ came from the session and must not be used after this.
  void TearDown() override {
    engine_.FreeSession(session_);
    engine_.Stop();
  }

  // Creates a table through the engine and then pads its files from outside. With `blob` set, a
  // third field is added, which gives the table a .blb file as well.
  void Make(const std::string& name, bool blob) {
    std::vector<TFieldDescriptor> fields = test::NameAmountFields();
    if (blob) fields.push_back(Field(3, "Notes", fdBlob, 0, fsMemo));
    test::Place(fields);
    // The table is closed at once, because the loop below rewrites its files behind the engine's
    // back.
    db_->CloseTable(db_->CreateTable(name, "", {}, fields, 0, test::PrimaryAndTextIndexes()), false);
    // Some bytes behind the headers, different per table, so that a mix-up shows.
    for (const char* ext : {".dat", ".idx", ".blb"}) {
      const auto path = dir_ / (name + ext);
      // Without this check WriteBytes would create a .blb file for a table that has no BLOB field.
      if (!std::filesystem::exists(path)) continue;
      std::vector<char> bytes = ReadBytes(path);
      // The filler is the first letter of the table name: 70000 times 'o' for orders, 'p' for
      // parts and 'n' for notes. Two tables whose names begin with the same letter would get the
      // same filler.
      bytes.resize(bytes.size() + 70000, static_cast<char>(name[0]));
      WriteBytes(path, bytes);
    }
  }

  // The result has three entries in the fixed order .dat, .idx, .blb, with an empty one for a
  // missing file. Comparing two results therefore also notices a file that has appeared or
  // vanished.
  std::vector<std::vector<char>> Files(const std::string& name) {
    std::vector<std::vector<char>> files;
    for (const char* ext : {".dat", ".idx", ".blb"}) files.push_back(ReadBytes(dir_ / (name + ext)));
    return files;
  }

  // The log without the dated start and end lines, which are checked for their beginnings.
  std::vector<std::string> Body(const std::string& verb) {
    // The count is checked with EXPECT because ASSERT needs a function returning void. The early
    // return below then keeps front(), back() and the trimmed range from running on a log that is
    // too short.
    EXPECT_GE(log_.size(), 2u);
    if (log_.size() < 2) return log_;
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The rest of the line, the date, is left unchecked.
    EXPECT_EQ(log_.front().rfind(verb + " of database " + db_->GetDatabaseName() + " started at ", 0), 0u)
        << log_.front();
    EXPECT_EQ(log_.back().rfind(verb + " of database " + db_->GetDatabaseName() + " completed at ", 0), 0u)
        << log_.back();
    return {log_.begin() + 1, log_.end() - 1};
  }

  TDataEngine engine_;
  test::TempDir dir_;
  test::TempDir archive_;
  TDataSession* session_ = nullptr;
  TDataDirectory* db_ = nullptr;
  std::vector<std::string> log_;
  std::vector<std::string> progress_;
};

TEST_F(BackupTest, ChosenTablesRoundTripByteForByteAtEveryLevel) {
  for (const int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    const std::string file = archive_ / ("shop" + std::to_string(level) + ".bak");
    const std::vector<std::string> tables = {"orders", "notes"};
    // The snapshots are taken before the backup and held in memory, so the files on disk can be
    // ruined below and still be compared byte for byte.
    const auto orders = Files("orders");
    const auto notes = Files("notes");
    const auto parts = Files("parts");
    ASSERT_TRUE(db_->Backup(file, "nightly", true, true, tables, level));
    // Damage every file of the three tables, then restore two of them.
    for (const char* name : {"orders", "notes", "parts"}) {
      for (const char* ext : {".dat", ".idx", ".blb"}) {
        const auto path = dir_ / (std::string(name) + ext);
        // Each existing file shrinks to the single byte 'x', so equality after the restore can
        // come only from the backup file. Missing BLOB files stay missing.
        if (std::filesystem::exists(path)) WriteBytes(path, {'x'});
      }
    }
    log_.clear();
    ASSERT_TRUE(db_->Restore(file, tables, true, true));
    EXPECT_EQ(Files("orders"), orders);
    EXPECT_EQ(Files("notes"), notes);
    EXPECT_EQ(ReadBytes(dir_ / "parts.dat"), std::vector<char>{'x'}) << "not listed, not restored";
    // parts was damaged but not restored, so its saved bytes are put back by hand: index 0 is .dat
    // and index 1 is .idx. Otherwise the next level would start with a ruined table and take its
    // snapshot from that.
    WriteBytes(dir_ / "parts.dat", parts[0]);
    WriteBytes(dir_ / "parts.idx", parts[1]);
    std::string description;
    std::vector<std::string> names;
    TDateTime time = 0;
    ASSERT_TRUE(db_->GetBackupInfo(file, description, names, time));
    EXPECT_EQ(description, "nightly");
    // The names come back in the order in which they were passed to Backup, not sorted: "orders"
    // before "notes".
    EXPECT_EQ(names, tables);
    EXPECT_GT(time, 0);
  }
  // Nothing but the backups is left in the archive: the temporary names are gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive_.Path()), {}), 3);
}

TEST_F(BackupTest, LogLinesAndProgressNameEachTableFile) {
  const std::string file = (archive_ / "shop.bak");
  const std::vector<std::string> tables = {"parts", "notes"};
  ASSERT_TRUE(db_->Backup(file, "", true, true, tables, 1));
  // The sizes are read from disk when the expected lines are built. The log gives the size of the
  // table file itself, not the space it takes up in the backup file.
  const auto size = [&](const char* name) { return std::to_string(std::filesystem::file_size(dir_ / name)); };
  // The tables appear in the order of the list, and parts has no BLOB line because it has no such
  // file. The backup log writes "(index)", whereas the progress steps and the restore log write
  // "(indexes)"; the strings are compared exactly, so the difference counts.
  EXPECT_EQ(Body("Backup"),
            (std::vector<std::string>{"Backup file " + file + " created", "Starting backup of table parts",
                                      "Backing up table parts (data) " + size("parts.dat") + " bytes",
                                      "Backing up table parts (index) " + size("parts.idx") + " bytes",
                                      "Backup of table parts completed", "Starting backup of table notes",
                                      "Backing up table notes (data) " + size("notes.dat") + " bytes",
                                      "Backing up table notes (index) " + size("notes.idx") + " bytes",
                                      "Backing up table notes (BLOBs) " + size("notes.blb") + " bytes",
                                      "Backup of table notes completed"}));
  // Only the end points are looked for. Percentages in between may or may not be reported, so the
  // whole sequence is not compared.
  for (const char* status :
       {"parts (data) 0", "parts (data) 100", "parts (indexes) 100", "notes (BLOBs) 100"}) {
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), status), progress_.end()) << status;
  }
  // Both lists still hold the lines of the backup, which would satisfy the searches below and
  // spoil the comparison of the whole restore log.
  log_.clear();
  progress_.clear();
  ASSERT_TRUE(db_->Restore(file, {{"notes"}}, true, true));
  // The files come out under work names; the steps name the table all the same.
  for (const char* status :
       {"notes (data) 0", "notes (data) 100", "notes (indexes) 100", "notes (BLOBs) 100"}) {
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), status), progress_.end()) << status;
  }
  // The search above shows that the right steps are present; this loop shows that no step carries
  // any other name, such as that of a work file.
  for (const std::string& status : progress_) EXPECT_EQ(status.rfind("notes (", 0), 0u) << status;
  EXPECT_EQ(Body("Restore"),
            (std::vector<std::string>{"Backup file " + file + " read", "Starting restore of table notes",
                                      "Restoring table notes (data) " + size("notes.dat") + " bytes",
                                      "Restoring table notes (indexes) " + size("notes.idx") + " bytes",
                                      "Restoring table notes (BLOBs) " + size("notes.blb") + " bytes",
                                      "Restore of table notes completed"}));
}

TEST_F(BackupTest, AFailedBackupLeavesNoFileAndKeepsAnOlderOne) {
  const std::string file = (archive_ / "shop.bak");
  ASSERT_TRUE(db_->Backup(file, "first", true, true, {{"orders"}}, 0));
  // The bytes of the good backup are kept, because the failing run below is aimed at the same file
  // name and must not touch it.
  const std::vector<char> older = ReadBytes(file);
  log_.clear();
  EXPECT_FALSE(db_->Backup(file, "second", true, true, {{"orders", "missing"}}, 0));
  ASSERT_FALSE(log_.empty());
  // On failure the last log line is this error line, where a successful run would end with the
  // "completed at" line that Body() expects.
  EXPECT_EQ(log_.back().rfind("Error during backup of database " + db_->GetDatabaseName() + " - ", 0), 0u)
      << log_.back();
  EXPECT_EQ(ReadBytes(file), older);
  // One entry means that the older backup is alone in the folder: the failed run has left no
  // partly written file under another name either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(archive_.Path()), {}), 1);
  // The same failure with no older file at the target: the name must not come into being at all.
  const std::string fresh = (archive_ / "other.bak");
  EXPECT_FALSE(db_->Backup(fresh, "", true, true, {{"missing"}}, 0));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(BackupTest, AHookThatRaisesFailsTheRunWithoutRaising) {
  const std::string file = (archive_ / "shop.bak");
  // This backup is made while the fixture's hooks still behave, so Restore below has a sound file
  // to read and can fail only because of the hook.
  ASSERT_TRUE(db_->Backup(file, "", true, true, {{"orders"}}, 0));
  // Counts the entries of the database folder at the time of each call, so the number from before
  // the failing runs can be compared with the one after them.
  const auto files = [&] { return std::distance(std::filesystem::directory_iterator(dir_.Path()), {}); };
  const auto before = files();
  struct Case {
    const char* Name;
    bool FromLog;  // else the progress hook raises
  };
  for (const Case& c : {Case{"log", true}, Case{"progress", false}}) {
    SCOPED_TRACE(c.Name);
    if (c.FromLog)
      db_->SetBackupLogHook([](const std::string&) { throw std::runtime_error("stop"); });
    else
      db_->SetBackupProgressHook([](const std::string&, int) { throw std::runtime_error("stop"); });
    // Starts as true so that the later check for false proves that Backup returned, and returned
    // failure; had it thrown, the assignment would not have taken place.
    bool result = true;
    const std::string other = (archive_ / "other.bak");
    EXPECT_NO_THROW(result = db_->Backup(other, "", true, true, {{"orders"}}, 0));
    EXPECT_FALSE(result);
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_NO_THROW(result = db_->Restore(file, {{"orders"}}, true, true));
    EXPECT_FALSE(result);
    EXPECT_EQ(files(), before) << "no work file is left behind";
    // Both hooks are emptied so that just one of them raises in each case. Left in place, the log
    // hook of the first case would also fail the second, and the progress hook would never be
    // tested by itself.
    db_->SetBackupLogHook({});
    db_->SetBackupProgressHook({});
  }
}

// The backup of "orders" at level 0 is cut or overwritten in each of its regions; a restore refuses it with
// a logged error, and the table's files stay as they were.
TEST_F(BackupTest, DamageInEveryRegionIsRefusedAndLeavesTheTableAlone) {
  const std::string file = (archive_ / "shop.bak");
  ASSERT_TRUE(db_->Backup(file, "d", true, true, {{"orders"}}, 1));
  // Each case below starts from this undamaged copy, so the damages do not add up.
  const std::vector<char> whole = ReadBytes(file);
  const auto tables = Files("orders");
  // signature 0..15, version 16..23, time 24..31, description 32..33, count 34..37, name 38..44,
  // then the data file's name 45..55, BLOB field count 56..59, size 60..67 and image from 68.
  struct Damage {
    // One damage: Bytes are laid over the file from offset At without changing its length, or,
    // when Bytes is empty, the file ends at At.
    const char* Name;
    size_t At;
    std::vector<char> Bytes;  // empty: the file is cut at `At`
  };
  // The offsets hold only for the description "d" and the table "orders": strings are stored as a
  // length byte and their characters, so a longer text shifts all that follows. Numbers are
  // little-endian: ff ff ff 7f is 2147483647, four ff bytes are -1, and the size with 01 in its
  // sixth byte is 2 to the power 40, far more than the file holds.
  const std::vector<Damage> damages = {
      {"signature", 3, {'?'}},
      {"cut in the header", 20, {}},
      {"table count", 34, {'\xff', '\xff', '\xff', '\x7f'}},
      {"negative table count", 34, {'\xff', '\xff', '\xff', '\xff'}},
      {"name length past the end", 38, {'\xff'}},
      {"BLOB field count", 56, {'\x00', '\x00', '\x00', '\x80'}},
      {"negative data size", 60, {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'}},
      {"data size beyond the image", 60, {'\x00', '\x00', '\x00', '\x00', '\x00', '\x01', '\x00', '\x00'}},
      {"image marker", 68 + 2, {'?'}},
      {"image chunk length", 68 + 17, {'\xff', '\xff', '\xff', '\x7f'}},
      {"image bytes", 68 + 17 + 4 + 3, {'\x00', '\x00', '\x00', '\x00', '\x00'}},
      {"cut in the image", 68 + 30, {}},
      {"cut before the index", whole.size() - 10, {}},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    std::vector<char> bytes = whole;
    if (damage.Bytes.empty()) {
      // For "cut in the header" only bytes 0 to 19 remain, so the file ends in the middle of the
      // version field.
      bytes.resize(damage.At);
    } else {
      std::copy(damage.Bytes.begin(), damage.Bytes.end(),
                bytes.begin() + static_cast<std::ptrdiff_t>(damage.At));
    }
    WriteBytes(file, bytes);
    log_.clear();
    EXPECT_FALSE(db_->Restore(file, {{"orders"}}, true, true));
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back().rfind("Error during restore of database " + db_->GetDatabaseName() + " - ", 0), 0u)
        << log_.back();
    EXPECT_EQ(Files("orders"), tables);
    // Seven of the eight entries are table files: .dat and .idx for all three tables and .blb for
    // notes. Adding a table to SetUp changes this number.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 8)
        << "no temporary file left";
  }
}

// A file of the table that cannot be moved (held open here) fails the restore of that table before
// any of its files is replaced: the table stays whole as it was and no temporary file is left.
TEST_F(BackupTest, AFileThatCannotBeReplacedLeavesTheWholeOldTable) {
  const std::string file = (archive_ / "shop.bak");
  ASSERT_TRUE(db_->Backup(file, "d", true, true, {{"orders"}}, 1));
  const auto backedUp = Files("orders");
  for (const char* ext : {".dat", ".idx"}) {
    std::vector<char> bytes = ReadBytes(dir_ / (std::string("orders") + ext));
    // One extra byte makes both files differ from the backup, so an old file and a restored one
    // can be told apart.
    bytes.push_back('z');
    WriteBytes(dir_ / (std::string("orders") + ext), bytes);
  }
  const auto changed = Files("orders");
  const auto entries = std::distance(std::filesystem::directory_iterator(dir_.Path()), {});
  // Both files are tried in turn because the restore has to replace both. Whichever one is held,
  // the other must not have been replaced by the time the failure shows.
  for (const char* held : {".dat", ".idx"}) {
    SCOPED_TRACE(held);
    bool readOnly = false;
    bool readOnlyAttribute = false;
    TBaseFile* open = nullptr;
    const int32_t handle = engine_.OpenFile(dir_ / (std::string("orders") + held), false, false, false, false,
                                            readOnly, readOnlyAttribute, open);
    ASSERT_GT(handle, 0);
    log_.clear();
    EXPECT_FALSE(db_->Restore(file, {{"orders"}}, true, true));
    // The handle is released before the files are read back and before the next round, which has
    // to be blocked by its own file alone.
    engine_.CloseFile(open, false, handle);
    EXPECT_EQ(Files("orders"), changed);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), entries) << "a file left";
  }
  // The same restore succeeds once nothing is held open, which shows that the open handle, and not
  // the backup file, made the earlier attempts fail.
  ASSERT_TRUE(db_->Restore(file, {{"orders"}}, true, true));
  EXPECT_EQ(Files("orders"), backedUp);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), entries);
}

TEST_F(BackupTest, ForeignSignatureIsRefusedUnlessItIsTheDefaultOne) {
  const std::string file = (archive_ / "shop.bak");
  ASSERT_TRUE(db_->Backup(file, "", true, true, {{"orders"}}, 0));
  std::vector<char> bytes = ReadBytes(file);
  std::string description;
  std::vector<std::string> names;
  TDateTime time = 0;
  const TMD5Digest other = MD5DigestString("ANOTHER");
  // The digest is 16 bytes long and covers exactly the signature field at the start of the file;
  // everything behind it stays valid, so the signature is the only possible reason for the
  // refusal.
  std::copy(other.begin(), other.end(), bytes.begin());
  WriteBytes(file, bytes);
  EXPECT_FALSE(db_->GetBackupInfo(file, description, names, time));
  EXPECT_FALSE(db_->Restore(file, {{"orders"}}, true, true));
  EXPECT_NE(log_.back().find("12036"), std::string::npos) << log_.back();
  // The test engine runs under "VASKOR_TEST", yet a file with the digest of the default signature
  // is accepted by both calls. The copy overwrites all 16 bytes of the foreign digest.
  const TMD5Digest standard = MD5DigestString(kDefaultEngineSignature);
  std::copy(standard.begin(), standard.end(), bytes.begin());
  WriteBytes(file, bytes);
  EXPECT_TRUE(db_->GetBackupInfo(file, description, names, time));
  EXPECT_TRUE(db_->Restore(file, {{"orders"}}, true, true));
}

// A backup file that names its table with a path restores into the database folder, under the base name.
TEST_F(BackupTest, PathsInABackupFileNeverReachTheFileSystem) {
  const std::string file = (archive_ / "shop.bak");
  ASSERT_TRUE(db_->Backup(file, "d", true, true, {{"orders"}}, 0));
  std::vector<char> bytes = ReadBytes(file);
  // The data file name "orders.dat" (at 45, length 10) becomes "../ord.dat" of the same length.
  ASSERT_EQ(bytes[45], 10);
  const std::string evil = "../ord.dat";
  std::copy(evil.begin(), evil.end(), bytes.begin() + 46);
  WriteBytes(file, bytes);
  // The list asks for "ord", the base name of the altered data file name, although the table name
  // stored at offset 38 still reads "orders".
  EXPECT_TRUE(db_->Restore(file, {{"ord"}}, true, true));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/../ord.dat"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ord.dat"));
  // orders.dat has not changed since the backup, so it serves as the reference for the content
  // that came out under the other name.
  EXPECT_EQ(ReadBytes(dir_ / "ord.dat"), ReadBytes(dir_ / "orders.dat"));
}

// The remote forms carry their items in order, and the server's status and log callbacks reach the hooks.
TEST(RemoteBackup, RequestsCarryTheirItemsAndTheServersLinesReachTheHooks) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  test::TScriptedPeer peer(engine);
  constexpr int32_t kHandle = 42;
  // The script plays the server and consumes requests strictly in the order in which the client
  // code below sends them: connect, login, open, backup, info, restore. A call added or moved on
  // the client side needs the same change here.
  peer.Run({[&](test::TPeerConnection& server) {
    test::ServeConnect(server);
    test::ServeLogin(server, engine);
    TFrameReader& open = server.ReceiveRequest();
    EXPECT_EQ(open.Code(), REQUEST_OPENDATADIR);
    open.ReadString();
    open.ReadBool();
    server.Reply(0, [](TFrameWriter& w) {
      // The client has to send this handle with every later request on the database, which is why
      // each block below reads kHandle first.
      w.WriteInt32(kHandle);
      w.WriteBool(false);
    });

    TFrameReader& backup = server.ReceiveRequest();
    EXPECT_EQ(backup.Code(), REQUEST_BACKUP);
    EXPECT_EQ(backup.ReadInt32(), kHandle);
    EXPECT_EQ(backup.ReadString(), "/srv/shop.bak");
    EXPECT_EQ(backup.ReadString(), "nightly");
    // The compression level travels as one byte and comes before the table count. The two flags
    // follow the names, in the order of the call: true, then false.
    EXPECT_EQ(backup.ReadUInt8(), 6);
    EXPECT_EQ(backup.ReadInt32(), 2);
    EXPECT_EQ(backup.ReadString(), "orders");
    EXPECT_EQ(backup.ReadString(), "notes");
    EXPECT_TRUE(backup.ReadBool());
    EXPECT_FALSE(backup.ReadBool());
    // Nothing may follow the last flag; a field added to the request on one side only shows up
    // here.
    EXPECT_TRUE(backup.AtEnd());
    TCallback status;
    status.Kind = kCallbackStatus;
    status.Text = "orders (data)";
    status.Percent = 50;
    // Both callbacks go out before the reply, while the client is still waiting inside Backup.
    // That is why `seen` is already complete when the call returns.
    server.Callback(status);
    TCallback log;
    log.Kind = kCallbackLog;
    log.Text = "Backup of table orders completed";
    server.Callback(log);
    server.Reply(0, [](TFrameWriter& w) { w.WriteBool(true); });

    TFrameReader& info = server.ReceiveRequest();
    EXPECT_EQ(info.Code(), REQUEST_BACKUPINFO);
    EXPECT_EQ(info.ReadInt32(), kHandle);
    EXPECT_EQ(info.ReadString(), "/srv/shop.bak");
    EXPECT_TRUE(info.AtEnd());
    server.Reply(0, [](TFrameWriter& w) {
      w.WriteBool(true);
      w.WriteStringParam("nightly");
      // 46000.25 has an exact binary form, so it passes through the double field without rounding.
      w.WriteDouble(46000.25);
      w.WriteInt32(1);
      w.WriteStringParam("orders");
    });

    TFrameReader& restore = server.ReceiveRequest();
    EXPECT_EQ(restore.Code(), REQUEST_RESTORE);
    EXPECT_EQ(restore.ReadInt32(), kHandle);
    EXPECT_EQ(restore.ReadString(), "/srv/shop.bak");
    EXPECT_EQ(restore.ReadInt32(), 1);
    EXPECT_EQ(restore.ReadString(), "orders");
    // The flags are reversed compared with the backup request, false then true, so a mix-up of the
    // two would be noticed in one of the requests.
    EXPECT_FALSE(restore.ReadBool());
    EXPECT_TRUE(restore.ReadBool());
    EXPECT_TRUE(restore.AtEnd());
    // A plain false, without an error code, must come out as the return value of Restore on the
    // client.
    server.Reply(0, [](TFrameWriter& w) { w.WriteBool(false); });
  }});
  {
    TDataSession session(engine);
    test::AimAtPeer(session, peer);
    session.SetRemoteTimeout(10);
    // Declines to reconnect, so a broken connection ends the call instead of starting a new
    // connect that the script does not expect.
    session.SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
    session.Connect();
    session.Login();
    auto* db = dynamic_cast<TDataDirectory*>(session.OpenDatabase("Shop", "", false, false, false));
    ASSERT_NE(db, nullptr);
    std::vector<std::string> seen;
    db->SetBackupProgressHook(
        [&](const std::string& text, int percent) { seen.push_back(text + " " + std::to_string(percent)); });
    db->SetBackupLogHook([&](const std::string& line) { seen.push_back(line); });
    const std::vector<std::string> tables = {"orders", "notes"};
    EXPECT_TRUE(db->Backup("/srv/shop.bak", "nightly", true, false, tables, 6));
    EXPECT_EQ(seen, (std::vector<std::string>{"orders (data) 50", "Backup of table orders completed"}));
    std::string description;
    std::vector<std::string> names;
    TDateTime time = 0;
    EXPECT_TRUE(db->GetBackupInfo("/srv/shop.bak", description, names, time));
    EXPECT_EQ(description, "nightly");
    EXPECT_EQ(names, std::vector<std::string>{"orders"});
    EXPECT_DOUBLE_EQ(time, 46000.25);
    EXPECT_FALSE(db->Restore("/srv/shop.bak", {{"orders"}}, false, true));
    session.Disconnect();
  }
  // Join waits for the script to end, so the session has to be disconnected and gone first; hence
  // the inner block. The failures are read only after that, when the peer can add no more.
  peer.Join();
  for (const std::string& failure : peer.Failures()) ADD_FAILURE() << "server: " << failure;
  engine.Stop();
}

// One process's database on a folder, made after the fork.
struct TSideDatabase {
  // Uses the same signature as the fixture, so that backups written by one process are accepted by
  // the next. The session is freed before the engine stops.
  explicit TSideDatabase(const std::string& folder) {
    engine.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine);
    engine.Start("vaskor.lck", TServerSettings{});
    session = engine.CreateSession();
    db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", folder, false, false, false));
  }
  ~TSideDatabase() {
    engine.FreeSession(session);
    engine.Stop();
  }
  TDataEngine engine;
  TDataSession* session = nullptr;
  TDataDirectory* db = nullptr;
};

// Does the work of BackupTest::Files for tests without the fixture, with the same order and the
// same empty entry for a missing file.
std::vector<std::vector<char>> TableBytes(const test::TempDir& dir, const std::string& name) {
  std::vector<std::vector<char>> files;
  for (const char* ext : {".dat", ".idx", ".blb"}) files.push_back(ReadBytes(dir / (name + ext)));
  return files;
}

// In a child: "orders" and "notes" (with a BLOB field) made new in `dir` and backed up into `file`; 0 when
// done.
int BackUpNewTables(const test::TempDir& dir, const std::string& file,
                    const std::vector<std::string>& tables) {
  // The engine lives only in the child, so the parent forks its later children without a running
  // engine of its own. The lambda's return value becomes the exit code that Finish() hands back.
  test::TChildProcess build([&](test::TChildProcess&) {
    TSideDatabase side(dir.Path());
    for (const char* name : {"orders", "notes"}) {
      std::vector<TFieldDescriptor> fields = test::NameAmountFields();
      // Only "notes" begins with 'n', so it alone gets the BLOB field.
      if (name[0] == 'n') fields.push_back(Field(3, "Notes", fdBlob, 0, fsMemo));
      test::Place(fields);
      side.db->CloseTable(side.db->CreateTable(name, "", {}, fields, 0, test::PrimaryAndTextIndexes()),
                          false);
    }
    return side.db->Backup(file, "", false, false, tables, 1) ? 0 : 1;
  });
  return build.Finish();
}

// Bytes added to the files of both tables, so that the backed-up state and the later one differ.
void ChangeAfterBackup(const test::TempDir& dir) {
  // The .idx files are left alone and are the same in both states; the .dat files and notes.blb
  // tell the states apart.
  for (const char* name : {"orders.dat", "notes.dat", "notes.blb"}) {
    std::vector<char> bytes = ReadBytes(dir / name);
    bytes.resize(bytes.size() + 1000, 'z');
    WriteBytes(dir / name, bytes);
  }
}

// A process killed after any number of its file writes leaves each table whole as it was or whole as it was
// backed up, and never a backup file that is not whole.
TEST(BackupDeath, AKilledBackupOrRestoreLeavesOldOrNewFilesWhole) {
  test::TempDir dir;
  test::TempDir archive;
  const std::string file = archive / "shop.bak";
  const std::vector<std::string> tables = {"orders", "notes"};
  ASSERT_EQ(BackUpNewTables(dir, file, tables), 0);
  const std::vector<char> backup = ReadBytes(file);
  // "New" means the backed-up bytes and "old" the later ones taken after ChangeAfterBackup,
  // because a restore replaces the old files with the new.
  const auto newOrders = TableBytes(dir, "orders");
  const auto newNotes = TableBytes(dir, "notes");
  // The tables change after the backup: a restore puts the backed-up bytes back.
  ChangeAfterBackup(dir);
  const auto oldOrders = TableBytes(dir, "orders");
  const auto oldNotes = TableBytes(dir, "notes");

  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    test::TChildProcess counter([&](test::TChildProcess&) {
      TSideDatabase side(dir.Path());
      // Counting starts after the database is open, so only the writes of the restore or backup
      // itself are counted. The worker below arms its death at the same point, which keeps the two
      // numberings in step.
      CountWrites(true);
      const bool done = restore ? side.db->Restore(file, tables, false, false)
                                : side.db->Backup(file, "", false, false, tables, 1);
      // The count travels as an exit code, which has only 8 bits, so it is capped at 200. Zero
      // stands for a failed run and is caught by the ASSERT_GT below.
      return done ? static_cast<int>(std::min<int64_t>(WritesCounted(), 200)) : 0;
    });
    const int writes = counter.Finish();
    ASSERT_GT(writes, 0);
    for (int k = 0; k < writes; ++k) {
      // Every round starts from the same state: the saved backup file and the old table files. The
      // counting run and the previous worker may have changed both.
      WriteBytes(file, backup);
      for (size_t i = 0; i < 3; ++i) {
        for (const auto& [name, bytes] : {std::pair{"orders", &oldOrders}, std::pair{"notes", &oldNotes}}) {
          const char* ext[] = {".dat", ".idx", ".blb"};
          const auto path = dir / (std::string(name) + ext[i]);
          // Empty entries are skipped; writing them would create an empty orders.blb that the
          // table never had.
          if (!(*bytes)[i].empty()) WriteBytes(path, (*bytes)[i]);
        }
      }
      // With the target removed beforehand, a file found there after the run can only come from
      // this worker.
      if (!restore) std::filesystem::remove(file);
      test::TChildProcess worker([&](test::TChildProcess&) {
        TSideDatabase side(dir.Path());
        // k runs from 0 to one less than the counted writes, so each counted write is a point of
        // death once; the second argument alternates, true for odd k.
        SetWriteDeath(k, k % 2 == 1);
        if (restore)
          side.db->Restore(file, tables, false, false);
        else
          side.db->Backup(file, "", false, false, tables, 1);
        return 0;
      });
      // The exit code is ignored, since dying is the expected end; only the files left on disk are
      // judged.
      worker.Finish();
      if (restore) {
        const auto orders = TableBytes(dir, "orders");
        const auto notes = TableBytes(dir, "notes");
        EXPECT_TRUE(orders == oldOrders || orders == newOrders) << "orders mixed after write " << k;
        EXPECT_TRUE(notes == oldNotes || notes == newNotes) << "notes mixed after write " << k;
      } else if (std::filesystem::exists(file)) {
        EXPECT_EQ(ReadBytes(file).size(), backup.size())
            << "a backup file that is not whole after write " << k;
      }
    }
  }
}

// A restore killed before any of its renames and deletes: each table whole as it was or whole as backed up,
// a BLOB file that the backed-up table did not have gone with the old table, and the next exclusive user of
// the tables completes what was begun and removes the dead run's work files.
TEST(BackupDeath, ARestoreKilledAtAnyRenameLeavesEachTableOldOrNewAndNoWorkFiles) {
  test::TempDir dir;
  test::TempDir archive;
  const std::string file = archive / "shop.bak";
  const std::vector<std::string> tables = {"orders", "notes"};
  ASSERT_EQ(BackUpNewTables(dir, file, tables), 0);
  const auto newOrders = TableBytes(dir, "orders");
  const auto newNotes = TableBytes(dir, "notes");
  ChangeAfterBackup(dir);
  // The backup holds no BLOB file for orders, so this one belongs to the old state only. The new
  // state has an empty third entry, and a restored orders.dat beside a leftover orders.blb matches
  // neither.
  WriteBytes(dir / "orders.blb", std::vector<char>(600, 'b'));
  const auto oldOrders = TableBytes(dir, "orders");
  const auto oldNotes = TableBytes(dir, "notes");
  test::KillAtEveryRename(
      dir.Path(), test::Snapshot(dir.Path()),
      [&](const test::TArm& arm) {
        TSideDatabase side(dir.Path());
        // Armed only after the database is open, so renames and deletes done while opening it are
        // not taken for steps of the restore.
        arm();
        side.db->Restore(file, tables, false, false);
      },
      [&] {
        TSideDatabase side(dir.Path());
        for (const char* name : {"orders", "notes"}) {
          // Opening each table exclusively is what finishes or undoes the dead run, so it has to
          // come before the bytes are compared and the folder is searched for work files.
          side.db->CloseTable(side.db->OpenTable(name, "", false, {.Exclusive = true}), false);
        }
        const auto orders = TableBytes(dir, "orders");
        const auto notes = TableBytes(dir, "notes");
        // The result tells what went wrong: 1 for mixed orders files, 2 for mixed notes files, 3
        // for leftover work files and 0 when all is well. The two tables are judged separately, so
        // one may be new while the other is still old.
        if (orders != oldOrders && orders != newOrders) return 1;
        if (notes != oldNotes && notes != newNotes) return 2;
        return test::LeftOverFiles(dir.Path()).empty() ? 0 : 3;
      });
}

}  // namespace
}  // namespace vaskor
