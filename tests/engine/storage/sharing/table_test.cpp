// Tests of the shared table object over real and in-memory files: the life of a table's three files,
// the index file made anew, passwords, record, table and semaphore locks between two table objects on
// one directory (which share file objects and so conflict as two processes do), change detection,
// transactions and the one-step write of the changes.
#include "engine/storage/sharing/table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/physicalfile.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/password.h"
#include "platform/rtl/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::RaisedCode;
using test::RaisedError;
using test::TChildProcess;
using test::TRaisedError;

using test::Field;

// Name (string of 20) at offset 25, Amount (integer), and with `blob` a memo field.
std::vector<TFieldDescriptor> Fields(bool blob) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger)};
  if (blob) fields.push_back(Field(3, "Notes", fdBlob, 0, fsMemo));
  test::Place(fields);
  return fields;
}

// The default primary index, one secondary index on Amount and the full-text slot.
std::array<TIndexDescriptor, kIndexSlotCount> Indexes(const std::vector<TFieldDescriptor>& fields) {
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0] = DefaultPrimaryIndex();
  TIndexDescriptor& byAmount = indexes[1];
  byAmount.Name = "ByAmount";
  byAmount.FieldCount = 1;
  byAmount.FieldNumbers[0] = 2;
  // The key size is computed from the fields, so it follows when a field changes. The lookup takes
  // field numbers, which start at 1, to vector positions, which start at 0: number 2 is fields[1].
  // Numbers outside the fields give null, and the result is an optional that must hold a value
  // here.
  byAmount.KeySize =
      static_cast<uint16_t>(*ComputeKeySize(byAmount, [&](uint16_t n) -> const TFieldDescriptor* {
        return n >= 1 && n <= fields.size() ? &fields[n - 1] : nullptr;
      }));
  indexes[kTextIndexSlot] = TextIndexDescriptor();
  return indexes;
}

constexpr size_t kNameAt = 26;  // the first character of Name

// The fixture runs one engine over a folder of its own and hands out sessions, lock file objects
// and tables. It owns the locks and tables through unique_ptr in vectors, so a reference from
// NewTable stays valid when later calls make the vector grow. Append, SetValue and Value work on
// the cache of a table; Raw, Holds and FileSize look at the files, so a test can tell what has
// been written from what is only in memory.
class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine_);
    // Derived fixtures set the engine's limits here, before the engine starts and before a session
    // or table exists, so that the tables they make later already work with those limits.
    ConfigureEngine();
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = NewSession();
  }
  void TearDown() override {
    // The order matters: tables hold plain pointers to the lock objects, and both refer to the
    // engine. Tables go first, then the locks, and the engine stops when neither is left.
    tables_.clear();
    locks_.clear();
    engine_.Stop();
  }
  virtual void ConfigureEngine() {}

  TDataSession* NewSession() {
    TDataSession* session = engine_.CreateSession();
    // A session starts with 15 retries and a wait of 100. Many tests provoke a refused record lock
    // on purpose, and with those defaults each refusal would take long; 2 retries with a wait of 1
    // keep them quick.
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    return session;
  }
  // A lock file object of its own on the test folder, as another process would have.
  TDataDirectoryLocks* NewLocks(bool memory = false) {
    // A lock object for in-memory tables gets a fixed name in place of a folder. Two such objects
    // made here therefore meet on the same locks, as two objects on the folder do.
    locks_.push_back(std::make_unique<TDataDirectoryLocks>(engine_, memory ? "Memory" : dir_.Path(), memory,
                                                           "vaskor.lck", "Shop"));
    locks_.back()->SetLockFileTiming(2, 1);
    locks_.back()->Open();
    return locks_.back().get();
  }
  TDataTable& NewTable(TTableFlags flags = {}, bool memory = false, TDataDirectoryLocks* locks = nullptr,
                       TDataSession* session = nullptr, const std::string& name = "orders",
                       const std::string& displayName = "") {
    // An in-memory table has an empty path and is known by its name alone. Without `locks` the
    // home carries a null lock file, which suits exclusive tables and tests in which nobody else
    // uses the table.
    TTableHome home{.Directory = nullptr,
                    .Path = memory ? std::string() : dir_.Path(),
                    .DatabaseName = "Shop",
                    .InMemory = memory,
                    .Locks = locks};
    tables_.push_back(std::make_unique<TDataTable>(session != nullptr ? *session : *session_, home, name,
                                                   displayName, flags));
    return *tables_.back();
  }
  // Creates the table's files as table creation does and leaves them open.
  void Create(TDataTable& table, bool blob, const TTableProperties& properties = {}) {
    const std::vector<TFieldDescriptor> fields = Fields(blob);
    // CreateFiles leaves the table open with one use counted, so each Create needs a Close of its
    // own before another table object can open the files in shared mode.
    table.CreateFiles(properties, fields, 1, Indexes(fields), false, false);
  }
  // A new table written to disk and closed.
  void CreateClosed(bool blob = false, bool memory = false, const TTableProperties& properties = {}) {
    // The table object stays in tables_ after its close and is destroyed only at the end of the
    // test. Creation asks for exclusive use; later opens of the same files may be shared.
    TDataTable& table = NewTable({.Exclusive = true}, memory);
    Create(table, blob, properties);
    table.Close(false, false);
  }

  static int32_t Append(TDataTable& table, char value) {
    // The new record takes the number after the last physical one. Asking GetRecord for a number
    // one past the end makes the record, so with 3 records the next is number 4. When tables share
    // the files, the caller must hold the write lock here, or two of them could take the same
    // number.
    const int32_t number = table.GetPhysicalRecordCount() + 1;
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
    record->SetStatus(0);
    // The record is filled by hand, as no cursor is involved: a record in use, its next-free link
    // pointing to itself, and an ID drawn from the table's own sequence.
    record->SetNextFree(number);
    record->SetRecordID(table.NextRecordID());
    // The byte at offset 25, just before the text of Name, is set to 1 and the character goes to
    // offset 26. Value and SetValue touch only offset 26, so they work on records made by Append.
    record->Data()[kNameAt - 1] = 1;
    record->Data()[kNameAt] = static_cast<uint8_t>(value);
    // Marking the record dirty is what makes a later write take it along. It must come before the
    // release, after which the record belongs to the cache again and the pointer must not be used.
    record->SetDirty(true);
    table.ReleaseRecord(record);
    table.IncRecordCount();
    return number;
  }
  static void SetValue(TDataTable& table, int32_t number, char value) {
    TRecord* record = nullptr;
    // The assertion leaves the function before a null record could be used. A record fetched but
    // not released would stay in use in the cache, so each successful GetRecord is paired with a
    // ReleaseRecord.
    ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
    record->Data()[kNameAt] = static_cast<uint8_t>(value);
    record->SetDirty(true);
    table.ReleaseRecord(record);
  }
  static char Value(TDataTable& table, int32_t number) {
    TRecord* record = nullptr;
    EXPECT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
    // The function returns a value, so the fatal assertions cannot be used in it. The expectation
    // above only notes the failure, and this test keeps the null pointer from being followed.
    if (record == nullptr) return '\0';
    const char value = static_cast<char>(record->Data()[kNameAt]);
    table.ReleaseRecord(record);
    return value;
  }

  std::string Path(const std::string& file) const { return dir_ / file; }
  std::string Raw(const std::string& file) const { return test::ReadWholeFile(Path(file)); }
  // The size of a file of the store, -1 when it does not exist.
  int64_t FileSize(const std::string& name, bool memory) {
    // The size is asked through an engine file and not through the file system, because only the
    // engine knows the files of its memory store. The same helper then serves both kinds of table.
    TEngineFile file(engine_);
    file.SetInMemory(memory);
    file.SetFileName(memory ? name : Path(name));
    if (!file.Exists()) return -1;
    file.SetReadOnly(true);
    file.Open();
    const int64_t size = file.GetSize();
    file.Close();
    return size;
  }
  // The file holds exactly `image`; on a difference, its size and the first differing offset.
  testing::AssertionResult Holds(const std::string& file, const std::string& image) const {
    const std::string raw = Raw(file);
    if (raw == image) return testing::AssertionSuccess();
    // The scan stops at the end of the shorter text, so when one file is only longer than the
    // other the offset reported is the shorter length.
    size_t at = 0;
    while (at < raw.size() && at < image.size() && raw[at] == image[at]) ++at;
    return testing::AssertionFailure() << file << " has " << raw.size() << " bytes, expected " << image.size()
                                       << ", first difference at " << at;
  }
  static int32_t ChangeCounter(const std::string& image) {
    // The change counter is the first four bytes of a file's header, low byte first. An image too
    // short to hold it gives -1, so that a damaged file shows as a failed comparison and not as a
    // read past the end.
    return image.size() < 4 ? -1 : GetInt32LE(reinterpret_cast<const uint8_t*>(image.data()));
  }

  // The folder is declared first and therefore destroyed last, after the engine, locks and tables
  // that keep files open in it.
  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::vector<std::unique_ptr<TDataDirectoryLocks>> locks_;
  std::vector<std::unique_ptr<TDataTable>> tables_;
};

// ---- The table's files

TEST_F(TableTest, CreatesOpensAndClosesItsFiles) {
  struct Case {
    bool memory;
    bool blob;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "memory " << c.memory << ", blob " << c.blob);
    TDataTable& table =
        NewTable({.Exclusive = true}, c.memory, nullptr, nullptr, c.blob ? "notes" : "orders");
    const std::string base = c.blob ? "notes" : "orders";
    Create(table, c.blob);
    EXPECT_TRUE(table.IsOpen());
    // Creating the files counts as a use like an open does, so the single Close below brings the
    // count to 0 and closes them.
    EXPECT_EQ(table.Uses(), 1);
    table.Close(false, false);
    EXPECT_FALSE(table.IsOpen());
    EXPECT_FALSE(table.DataFile().IsOpen());

    const int64_t fields = c.blob ? 3 : 2;
    // The data file is a header of 512 bytes and 768 for each field: 2048 with two fields, 2816
    // with three. The index file has the same size in all four cases, whatever the fields are.
    EXPECT_EQ(FileSize(base + ".dat", c.memory), 512 + 768 * fields);
    EXPECT_EQ(FileSize(base + ".idx", c.memory), 25088);
    EXPECT_EQ(FileSize(base + ".blb", c.memory), c.blob ? 512 : -1)
        << "only a table with BLOB fields has one";

    TDataTable& shared = NewTable({}, c.memory, nullptr, nullptr, base);
    shared.Open(false, true);
    EXPECT_TRUE(shared.IsOpen());
    EXPECT_FALSE(shared.IndexRecreated());
    EXPECT_EQ(shared.GetFieldCount(), fields);
    EXPECT_EQ(shared.HasBlobFields(), c.blob);
    EXPECT_EQ(shared.BlobFile().IsOpen(), c.blob);
    // The count covers secondary indexes only: neither the primary one in slot 0 nor the full-text
    // slot is part of it, though both can be read by their slot number.
    EXPECT_EQ(shared.GetIndexCount(), 1);
    EXPECT_EQ(shared.GetIndexDef(1).Name, "ByAmount");
    EXPECT_EQ(shared.GetIndexDef(kTextIndexSlot).Name, "Sys Text");
    shared.Open(false, true);
    EXPECT_EQ(shared.Uses(), 2) << "a second use opens nothing";
    shared.Close(false, false);
    EXPECT_TRUE(shared.IsOpen()) << "a use remains";
    shared.Close(false, false);
    EXPECT_FALSE(shared.IsOpen());
    EXPECT_EQ(shared.Uses(), 0);
    shared.Close(false, false);
    EXPECT_EQ(shared.Uses(), 0) << "never below 0";
  }
}

TEST_F(TableTest, EmptiesRenamesAndDeletesItsFiles) {
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in memory" : "on disk");
    TDataTable& table = NewTable({.Exclusive = true}, memory);
    Create(table, true);
    for (char c : {'a', 'b', 'c'}) Append(table, c);
    table.Close(false, false);
    // Three records follow the header and the field descriptors, so the size is 2816 plus three
    // times the record size. The close has written them, though WriteChanges was not called.
    EXPECT_EQ(FileSize("orders.dat", memory), 512 + 768 * 3 + 3 * table.GetRecordSize());

    table.Open(false, false);
    EXPECT_EQ(table.GetRecordCount(), 3u);
    table.Empty();
    EXPECT_EQ(table.GetRecordCount(), 0u);
    // Records left in the cache after Empty could be found again by number, or be written back
    // behind the emptied header, so the cache has to be empty as well.
    EXPECT_EQ(table.DataFile().CachedCount(), 0);
    table.Close(false, false);
    EXPECT_EQ(FileSize("orders.dat", memory), 512 + 768 * 3);
    table.Open(false, false);
    EXPECT_EQ(table.GetRecordCount(), 0u) << "the emptied header was written at close";
    EXPECT_EQ(table.GetPhysicalRecordCount(), 0);
    table.Close(false, false);

    // RenameFiles moves the three files but leaves the object's name alone. SetName has to follow,
    // or the next open would look for the files under the old name.
    table.RenameFiles(memory ? "" : dir_.Path(), "invoices", false);
    for (const char* old : {"orders.dat", "orders.idx", "orders.blb"})
      EXPECT_EQ(FileSize(old, memory), -1) << old;
    for (const char* now : {"invoices.dat", "invoices.idx", "invoices.blb"}) {
      EXPECT_GT(FileSize(now, memory), 0) << now;
    }
    table.SetName("invoices");
    table.Open(false, true);
    EXPECT_EQ(table.GetFieldCount(), 3);
    table.Close(false, false);

    // A backup copy of the same name is replaced.
    {
      TEngineFile stale(engine_);
      stale.SetInMemory(memory);
      stale.SetFileName(memory ? "backup.ibk" : Path("backup.ibk"));
      stale.CreateFile();
      stale.Close();
    }
    // The last argument asks for the backup extensions. The extension in "backup.dat" is dropped
    // and the three files become .dbk, .ibk and .bbk; the .ibk file made just above gives way to
    // the table's index.
    table.RenameFiles(memory ? "" : dir_.Path(), "backup.dat", true);
    EXPECT_EQ(FileSize("backup.dbk", memory), 512 + 768 * 3);
    EXPECT_EQ(FileSize("backup.ibk", memory), 25088);
    EXPECT_EQ(FileSize("backup.bbk", memory), 512);
    EXPECT_EQ(FileSize("invoices.dat", memory), -1);

    table.SetName("backup");
    // The object now has the name of the backup, but DeleteFiles looks for the ordinary
    // extensions. It finds no such file, raises an error and leaves the backup files in place.
    EXPECT_EQ(RaisedCode([&] { table.DeleteFiles(); }), VASKOR_OSENOENT);
    EXPECT_EQ(FileSize("backup.dbk", memory), 512 + 768 * 3) << "the backup extensions are not the table's";
  }
}

TEST_F(TableTest, DeletesATableWhoseIndexFileIsGone) {
  CreateClosed(true);
  ASSERT_EQ(std::remove(Path("orders.idx").c_str()), 0);
  TDataTable& table = NewTable();
  // A single absent file does not stop the deletion: the data and BLOB files still go. Only when
  // nothing of the table is left, as on the second call, does it raise an error.
  table.DeleteFiles();
  for (const char* gone : {"orders.dat", "orders.idx", "orders.blb"}) EXPECT_EQ(FileSize(gone, false), -1);
  EXPECT_EQ(RaisedCode([&] { table.DeleteFiles(); }), VASKOR_OSENOENT) << "no table at all";
}

TEST_F(TableTest, OpeningAMissingTableTakesItsUseBack) {
  TDataTable& table = NewTable();
  // The use is counted in the course of the open. A failed open has to take it back, or the table
  // would seem in use for good and a later Close would not match.
  EXPECT_EQ(RaisedCode([&] { table.Open(false, true); }), VASKOR_OSENOENT);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(table.Uses(), 0);
}

TEST_F(TableTest, ErrorsNameTheDisplayNameAndTheDatabase) {
  CreateClosed(false);
  TDataTable& named = NewTable({}, false, NewLocks(), nullptr, "orders", "Open orders");
  named.Open(false, true);
  EXPECT_EQ(named.TableName(), "Open orders");
  // Record number 0 is never valid, which makes it a quick way to get an error without a second
  // user. The error carries the display name when the table has one; the plain table below reports
  // its own name.
  const TRaisedError error = RaisedError([&] { named.LockRecord(0); });
  EXPECT_EQ(error.Code, VASKOR_RECLOCKFAILED);
  EXPECT_EQ(error.Table, "Open orders");
  EXPECT_EQ(error.Database, "Shop");
  TDataTable& plain = NewTable({}, false, NewLocks());
  plain.Open(false, true);
  EXPECT_EQ(RaisedError([&] { plain.UnlockRecord(7); }).Table, "orders");
}

TEST_F(TableTest, TableWithAReadOnlyFileIsLockFree) {
  CreateClosed(false);
  const std::string before = Raw("orders.dat");
  std::filesystem::permissions(Path("orders.dat"), std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
  TDataTable& table = NewTable({}, false, NewLocks());
  table.Open(false, true);
  // One read-only file is enough to make the whole table read-only and free of locks. It then has
  // no lock slot even though a lock file was given, and ReadLock has nothing to do.
  EXPECT_TRUE(table.LockFree());
  EXPECT_TRUE(table.ReadOnly());
  EXPECT_EQ(table.LockSlot(), nullptr) << "a lock-free table takes no table locks";
  EXPECT_FALSE(table.ReadLock());
  // The record is added in memory only. Neither the explicit write nor the close may carry it to
  // the disk, and the comparison with the image taken before the open shows that.
  Append(table, 'p');
  table.WriteChanges(false, true, true, true, true);
  table.Close(false, false);
  EXPECT_TRUE(Holds("orders.dat", before)) << "a read-only table writes nothing";
  table.StartTransaction(true);
  EXPECT_FALSE(table.InTransaction());
}

TEST_F(TableTest, MissingIndexFileIsMadeAnew) {
  CreateClosed(false);
  ASSERT_EQ(std::remove(Path("orders.idx").c_str()), 0);
  TDataTable& table = NewTable({}, false, NewLocks());
  table.Open(false, true);
  // A file that is not there is made with empty index slots, so the count is 0 where it was 1, at
  // the usual size. The table only reports this through IndexRecreated; building the indexes is
  // left to its caller.
  EXPECT_TRUE(table.IndexRecreated()) << "the cursor rebuilds the default indexes";
  EXPECT_EQ(table.GetIndexCount(), 0);
  EXPECT_EQ(FileSize("orders.idx", false), 25088);
  // The cursor's rebuild of the default indexes, which makes the file pass the header checks again.
  table.SetPrimaryIndexDef(DefaultPrimaryIndex());
  table.WriteChanges(false, false, false, false, true);
  table.Close(false, false);
  // The mark belongs to one opening. The close clears it, and the next open finds a complete index
  // file and does not set it again.
  EXPECT_FALSE(table.IndexRecreated());
  table.Open(false, true);
  EXPECT_FALSE(table.IndexRecreated()) << "the new file opens as it is";
  EXPECT_TRUE(table.HasDefaultPrimaryIndex());
}

TEST_F(TableTest, IndexFileThatExistsButFailsToOpenIsKept) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    uint16_t code;
  };
  // Each row damages the index file in another way: cut to nothing, cut inside its header, a
  // changed version byte at offset 8 and a changed signature byte at offset 9. Only an absent file
  // is made anew; a damaged one raises its own error.
  const Case cases[] = {
      {"empty file", [](std::string& image) { image.clear(); }, VASKOR_READERR},
      {"short header", [](std::string& image) { image.resize(100); }, VASKOR_READERR},
      {"old version", [](std::string& image) { image[8] = 5; }, VASKOR_OLDVERSION},
      {"foreign signature", [](std::string& image) { image[9] ^= 0x5A; }, VASKOR_BADSIGNATURE},
  };
  CreateClosed(false);
  const std::string original = Raw("orders.idx");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the undamaged image, so the damage of one row does not carry over into
    // the next.
    std::string image = original;
    c.damage(image);
    ASSERT_TRUE(test::WriteWholeFile(Path("orders.idx"), image));
    TDataTable& table = NewTable({}, false, NewLocks());
    EXPECT_EQ(RaisedCode([&] { table.Open(false, true); }), c.code);
    EXPECT_TRUE(Holds("orders.idx", image)) << "never replaced";
    EXPECT_FALSE(table.IsOpen());
    EXPECT_EQ(table.Uses(), 0);
    // The data file is open by the time the index file fails, so the failed open has to close it
    // again. Otherwise it would stay open in a table that reports itself closed.
    EXPECT_FALSE(table.DataFile().IsOpen()) << "the data file closes with the failed open";
  }
}

TEST_F(TableTest, CreationFailureDeletesOnlyTheFilesItMade) {
  ASSERT_TRUE(test::WriteWholeFile(Path("orders.idx"), "held by another user"));
  TEngineFile holder(engine_);
  holder.SetFileName(Path("orders.idx"));
  // The holder's open file keeps the table from making its own index file. The data file has been
  // created by then, so the failure must remove that one and leave the index file, which it did
  // not make.
  holder.Open();
  TDataTable& table = NewTable({.Exclusive = true});
  EXPECT_EQ(RaisedCode([&] { Create(table, true); }), VASKOR_OSEACCES);
  // The holder lets go before the files are looked at, so that the content read below is not
  // affected by its open file.
  holder.Close();
  EXPECT_EQ(FileSize("orders.dat", false), -1) << "the data file it made is gone";
  EXPECT_EQ(Raw("orders.idx"), "held by another user");
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(table.Uses(), 0);
}

TEST_F(TableTest, IndexBackupIsSavedAndRestored) {
  CreateClosed(false);
  TDataTable& table = NewTable({.Exclusive = true});
  table.Open(false, true);
  table.SaveIndexBackup(dir_.Path());
  const std::string saved = Raw("orders.ibk");
  EXPECT_TRUE(Holds("orders.idx", saved));
  // The index is dropped and the change written, so the index file now differs from the backup.
  // Without this step the restore could do nothing and the checks below would still pass.
  table.DeleteIndexDef(1, true);
  table.WriteChanges(false, false, false, false, true);
  EXPECT_EQ(table.GetIndexCount(), 0);
  // The restore puts the backup in place of the index file, which uses the backup up, and reads
  // the header and descriptors again, so the open table shows the dropped index once more.
  table.RestoreIndexBackup(dir_.Path(), false, true);
  EXPECT_EQ(table.GetIndexCount(), 1) << "header and descriptors come from the restored file";
  EXPECT_EQ(table.GetIndexDef(1).Name, "ByAmount");
  EXPECT_TRUE(Holds("orders.idx", saved));
  EXPECT_EQ(FileSize("orders.ibk", false), -1);

  // A backup kept in another database moves into the table's own folder.
  test::TempDir other;
  table.SaveIndexBackup(other.Path());
  // With these arguments the file moves to the table's folder but stays a backup: orders.ibk is
  // there with the saved content, and the one in the other folder is gone.
  table.RestoreIndexBackup(other.Path(), true, false);
  EXPECT_FALSE(std::filesystem::exists(other / "orders.ibk"));
  EXPECT_TRUE(Holds("orders.ibk", saved));
  table.Close(false, false);
}

// ---- Passwords

TEST_F(TableTest, EncryptedTableOpensWithAPasswordOfTheSession) {
  CreateClosed(false, false, {.Encrypted = true, .Password = "Secret"});
  EXPECT_TRUE(session_->HasPassword("Secret")) << "creation puts the password in force";
  {
    TDataTable& table = NewTable({.Exclusive = true});
    table.Open(false, true);
    Append(table, 'Q');
    table.Close(false, false);
  }
  {
    const std::string raw = Raw("orders.dat");
    EXPECT_EQ(raw[172], 1) << "the header is plain and says so";
    // The first record starts after the header and two field descriptors: 512 + 768 * 2 = 2048.
    // From there on the bytes are enciphered, while the header before them can be read without a
    // password.
    const size_t at = 512 + 768 * 2;
    ASSERT_GT(raw.size(), at);
    std::string record = raw.substr(at);
    // The copy is deciphered in place with the session's own password object. That gives back the
    // 'Q', and comparing the copy with the file's bytes shows that the two differ.
    session_->FindPassword("Secret")->DecryptBuffer(record.data(), record.size());
    EXPECT_EQ(record[kNameAt], 'Q');
    EXPECT_NE(record, raw.substr(at)) << "the record is stored encrypted";
  }

  session_->RemoveAllPasswords();
  session_->AddPassword("alpha");
  // The same word in lower case is a wrong password, as passwords compare case-sensitively. With
  // two wrong ones in force and no hook, the open fails at once.
  session_->AddPassword("secret");
  TDataTable& table = NewTable();
  EXPECT_EQ(RaisedCode([&] { table.Open(false, true); }), VASKOR_NOTSUFFTABLERIGHTS);
  EXPECT_FALSE(table.IsOpen());

  int asked = 0;
  // The hook asks for another try each time but never adds a password. Without an upper bound on
  // the prompts this open would not end.
  session_->SetPasswordHook([&] {
    ++asked;
    return true;  // "try again", but never the right password
  });
  EXPECT_EQ(RaisedCode([&] { table.Open(false, true); }), VASKOR_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(asked, TDataTable::kMaxPasswordPrompts) << "the hook is asked a bounded number of times";

  asked = 0;
  // The hook does not hand over a password; it puts one in force in the session and answers yes,
  // after which the table looks through the session's passwords again. One prompt is enough here.
  session_->SetPasswordHook([&] {
    ++asked;
    session_->AddPassword("Secret");
    return true;
  });
  table.Open(false, true);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(table.IsEncrypted());
  EXPECT_EQ(table.GetPassword(), "Secret");
  EXPECT_EQ(Value(table, 1), 'Q');
  table.Close(false, false);

  session_->SetPasswordHook(nullptr);
  // With no hook and no password in force nothing can step in for the empty text. The creation is
  // refused, and no data file is left behind.
  session_->RemoveAllPasswords();
  TDataTable& creator = NewTable({.Exclusive = true}, false, nullptr, nullptr, "other");
  EXPECT_EQ(RaisedCode([&] { Create(creator, false, {.Encrypted = true}); }), VASKOR_NOTSUFFTABLERIGHTS)
      << "an empty password encrypts nothing";
  EXPECT_EQ(FileSize("other.dat", false), -1);
}

// ---- Locks between two table objects on one directory

class SharedTableTest : public TableTest {
 protected:
  // Two tables on the same files, each with its own lock object, and the second with its own
  // session. They exclude each other by locks just as two processes would. The files are created
  // with a BLOB field, which the block tests need, and are closed before the shared opens.
  void SetUp() override {
    TableTest::SetUp();
    CreateClosed(true);
    a_ = &NewTable({}, false, NewLocks());
    b_ = &NewTable({}, false, NewLocks(), NewSession());
    a_->Open(false, true);
    b_->Open(false, true);
    ASSERT_NE(a_->LockSlot(), nullptr);
    ASSERT_NE(b_->LockSlot(), nullptr);
  }
  uint8_t Flags(TDataTable& table) const { return table.LockSlot()->Flags(); }
  // A record appended and written under the write lock, as a cursor's post does it.
  int32_t Post(TDataTable& table, char value) {
    // The lock is taken before the append, not just before the write: the new record's number
    // comes from the table's count, and another table must not append between the two steps. The
    // change is written before the lock is given up, so whoever locks next finds it in the files.
    table.WriteLock();
    const int32_t number = Append(table, value);
    table.WriteChanges(false, false, false, false, false);
    table.WriteUnlock();
    return number;
  }
  // A record's value changed and written under the write lock.
  void Rewrite(TDataTable& table, int32_t number, char value) {
    table.WriteLock();
    SetValue(table, number, value);
    table.WriteChanges(false, false, false, false, false);
    table.WriteUnlock();
  }

  TDataTable* a_ = nullptr;
  TDataTable* b_ = nullptr;
};

TEST_F(SharedTableTest, RecordLocksConflictBetweenTables) {
  EXPECT_EQ(RaisedCode([&] { a_->LockRecord(0); }), VASKOR_RECLOCKFAILED);
  // LockRecord takes the table's read lock and leaves it set on return, so that the caller can
  // read the record as it is on disk. Each successful call in these tests is therefore followed by
  // a ReadUnlock.
  a_->LockRecord(3);
  EXPECT_TRUE(a_->IsRecordLocked(3));
  EXPECT_NE(Flags(*a_) & lfReadLocked, 0) << "the read lock stays for the cursor to release";
  a_->ReadUnlock();
  EXPECT_EQ(RaisedCode([&] { a_->LockRecord(3); }), VASKOR_RECLOCKFAILED) << "twice";
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(3); }), VASKOR_RECLOCKFAILED) << "after the retries";
  // The failed call had to take the read lock too. It must give it back before it raises, or B
  // would go on blocking writers without knowing it.
  EXPECT_EQ(Flags(*b_) & lfReadLocked, 0) << "a failed lock leaves no read lock behind";
  EXPECT_FALSE(b_->IsRecordLocked(3));
  EXPECT_EQ(RaisedCode([&] { b_->UnlockRecord(3); }), VASKOR_UNLOCKFAILED);
  b_->LockRecord(4);
  b_->ReadUnlock();
  a_->UnlockRecord(3);
  EXPECT_FALSE(a_->IsRecordLocked(3));
  b_->LockRecord(3);
  b_->ReadUnlock();
  EXPECT_TRUE(b_->IsRecordLocked(3));

  // Far beyond the initial bitmaps.
  a_->LockRecord(100000);
  a_->ReadUnlock();
  EXPECT_TRUE(a_->IsRecordLocked(100000));
  EXPECT_FALSE(a_->IsRecordLocked(99999));
  a_->UnlockRecord(100000);
  // Record numbers run from 1 to the engine's maximum. One past it is refused in the same way as
  // 0, with the ordinary lock error.
  EXPECT_EQ(RaisedCode([&] { a_->LockRecord(static_cast<int32_t>(engine_.MaxRecordCount()) + 1); }),
            VASKOR_RECLOCKFAILED);
}

TEST_F(SharedTableTest, TableLockExcludesRecordLocks) {
  a_->LockRecord(1);
  a_->ReadUnlock();
  // A table lock covers the whole range of record bytes. Even the table's own record lock stands
  // in its way, so records must be unlocked before the table is locked.
  EXPECT_EQ(RaisedCode([&] { a_->LockTable(); }), VASKOR_LOCKED) << "a record of the table is locked";
  a_->UnlockRecord(1);
  b_->LockTable();
  EXPECT_EQ(RaisedCode([&] { b_->LockTable(); }), VASKOR_LOCKED) << "already locked";
  EXPECT_EQ(RaisedCode([&] { a_->LockTable(); }), VASKOR_LOCKED) << "B's range is taken";
  EXPECT_EQ(RaisedCode([&] { a_->LockRecord(1); }), VASKOR_RECLOCKFAILED) << "the record is in B's range";
  b_->UnlockTable();
  EXPECT_EQ(RaisedCode([&] { b_->UnlockTable(); }), VASKOR_UNLOCKFAILED);

  a_->LockTable();
  EXPECT_TRUE(a_->TableLocked());
  // Under its own table lock LockRecord takes nothing and returns false, and the record does not
  // count as locked. Others are kept out by the table's range, so B is still refused.
  EXPECT_FALSE(a_->LockRecord(2)) << "nothing to do under the table lock";
  EXPECT_FALSE(a_->IsRecordLocked(2));
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(2); }), VASKOR_RECLOCKFAILED);
  EXPECT_FALSE(a_->ReadLock()) << "the table lock stands for the read lock";
  a_->UnlockTable();
  b_->LockRecord(2);
  b_->ReadUnlock();
}

TEST_F(SharedTableTest, LockTableSeesTheOtherTablesChanges) {
  Post(*b_, 'n');
  EXPECT_EQ(a_->GetRecordCount(), 0u) << "A has not looked yet";
  // Like ReadLock, LockTable compares the change counters and returns true when another table's
  // changes were taken in. Until then A works with its old headers, which is why the count above
  // is still 0.
  EXPECT_TRUE(a_->LockTable());
  EXPECT_EQ(a_->GetRecordCount(), 1u);
  EXPECT_EQ(Value(*a_, 1), 'n');
  a_->UnlockTable();
}

TEST_F(SharedTableTest, SemaphoresAreBoundedAndExclusive) {
  // Valid numbers are 1 to 1024. Semaphore calls answer false where record locks would raise, both
  // for numbers outside and for semaphores held by someone else.
  for (const int32_t outside : {0, -1, 1025}) {
    EXPECT_FALSE(a_->LockSemaphore(outside)) << outside;
    EXPECT_FALSE(a_->UnlockSemaphore(outside)) << outside;
  }
  EXPECT_TRUE(a_->LockSemaphore(5));
  EXPECT_TRUE(a_->LockSemaphore(1024));
  EXPECT_TRUE(a_->IsSemaphoreLocked(5));
  EXPECT_FALSE(a_->LockSemaphore(5)) << "held already";
  EXPECT_FALSE(b_->LockSemaphore(5)) << "after the retries, without error";
  EXPECT_FALSE(b_->UnlockSemaphore(5)) << "not B's";
  EXPECT_TRUE(b_->LockSemaphore(6));
  EXPECT_TRUE(a_->UnlockSemaphore(5));
  EXPECT_FALSE(a_->UnlockSemaphore(5));
  EXPECT_TRUE(b_->LockSemaphore(5));
  b_->Close(false, false);
  EXPECT_TRUE(a_->LockSemaphore(5)) << "closing releases the semaphores";
  EXPECT_TRUE(a_->LockSemaphore(6));
}

TEST_F(SharedTableTest, ChangesOfOneTableReachTheOther) {
  // The return value of ReadLock tells whether the table took in changes of others. Here it is
  // false, which sets the starting point for the checks that follow.
  EXPECT_FALSE(b_->ReadLock()) << "nothing changed since B opened";
  b_->ReadUnlock();

  const int32_t first = Post(*a_, 'x');
  const int32_t counter = a_->GetDataChangeCount();
  EXPECT_TRUE(b_->ReadLock()) << "the data change counter moved";
  EXPECT_EQ(b_->GetDataChangeCount(), counter);
  EXPECT_EQ(b_->GetRecordCount(), 1u);
  EXPECT_EQ(Value(*b_, first), 'x');
  b_->ReadUnlock();
  EXPECT_FALSE(b_->ReadLock());
  b_->ReadUnlock();

  // B's cached record takes A's rewrite as A wrote it: both tables are of this process.
  ASSERT_NE(b_->DataFile().FindCached(first), nullptr);
  a_->WriteLock();
  SetValue(*a_, first, 'y');
  a_->WriteChanges(false, false, false, false, false);
  a_->WriteUnlock();
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_NE(b_->DataFile().FindCached(first), nullptr);
  EXPECT_EQ(Value(*b_, first), 'y');
  b_->ReadUnlock();

  // Only an index page written: the data counter moves all the same.
  a_->WriteLock();
  TPage* page = nullptr;
  // Asking for the page after the last one makes a new page, so only the index file gets something
  // to write and no record is touched.
  ASSERT_TRUE(a_->GetPage(nullptr, 1, a_->GetPageCount() + 1, page));
  page->SetPageType(ptRootLeaf);
  a_->ReleasePage(page);
  const int32_t before = a_->GetDataChangeCount();
  a_->WriteChanges(false, false, false, false, false);
  a_->WriteUnlock();
  // Readers judge by the data change counter alone. If a write of index pages only did not move
  // it, B would keep its old index header and pages.
  EXPECT_GT(a_->GetDataChangeCount(), before);
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(b_->GetPageCount(), 1) << "the index header is re-read with it";
  EXPECT_EQ(b_->GetIndexChangeCount(), a_->GetIndexChangeCount());
  b_->ReadUnlock();

  // A BLOB block alone, likewise.
  a_->WriteLock();
  TBlock* block = nullptr;
  ASSERT_TRUE(a_->GetBlock(nullptr, a_->GetBlockCount() + 1, false, kDirectionNone, block));
  block->SetBlobSize(7);
  a_->ReleaseBlock(block);
  a_->WriteChanges(false, false, false, false, false);
  a_->WriteUnlock();
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(b_->GetBlockCount(), 1);
  EXPECT_EQ(b_->GetBlobChangeCount(), a_->GetBlobChangeCount());
  b_->ReadUnlock();
}

// The same table opened through an engine of its own, as another process opens it: what it writes
// reaches the files but none of the notes of the fixture's engine.
class TOtherProcessTable {
 public:
  explicit TOtherProcessTable(const std::string& path) {
    // The signature and the lock file name are those of the fixture, so that this engine works on
    // the same files and the same locks although it shares no objects with the other.
    engine_.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
    TDataSession* session = engine_.CreateSession();
    locks_ = std::make_unique<TDataDirectoryLocks>(engine_, path, false, "vaskor.lck", "Shop");
    locks_->SetLockFileTiming(2, 1);
    locks_->Open();
    table_ = std::make_unique<TDataTable>(
        *session,
        TTableHome{.Directory = nullptr, .Path = path, .DatabaseName = "Shop", .Locks = locks_.get()},
        "orders", "", TTableFlags{});
    table_->Open(false, true);
  }
  ~TOtherProcessTable() {
    // The table goes before the lock object it points to, and the engine stops last, in the same
    // order as the fixture's TearDown.
    table_.reset();
    locks_.reset();
    engine_.Stop();
  }
  TDataTable& Table() { return *table_; }

 private:
  TDataEngine engine_;
  std::unique_ptr<TDataDirectoryLocks> locks_;
  std::unique_ptr<TDataTable> table_;
};

// A refresh after another process's write drops every cached record but keeps the cache's memory,
// which the records read again reuse; a plain discard still gives it back.
TEST_F(SharedTableTest, ARefreshKeepsTheCachesMemoryForTheRecordsReadAgain) {
  const int32_t first = Post(*a_, 'x');
  const int32_t second = Post(*a_, 'z');
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(Value(*b_, first), 'x');
  EXPECT_EQ(Value(*b_, second), 'z');
  b_->ReadUnlock();
  // The amount held after two cached records is the measure for the rest of the test: it must stay
  // the same through the refresh and through reading both records again.
  const size_t held = b_->DataFile().Slab().HeldBytes();
  ASSERT_GT(held, 0u);

  TOtherProcessTable other(dir_.Path());
  Rewrite(other.Table(), first, 'y');
  // This lock finds the other engine's write, of which B's engine has no notes, so the whole cache
  // is emptied. The memory stays with it for the next reads.
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(b_->DataFile().CachedCount(), 0);
  EXPECT_EQ(b_->DataFile().Slab().HeldBytes(), held);
  EXPECT_EQ(Value(*b_, first), 'y');
  EXPECT_EQ(Value(*b_, second), 'z');
  EXPECT_EQ(b_->DataFile().Slab().HeldBytes(), held) << "the records read again took the kept slots";
  b_->ReadUnlock();

  b_->DataFile().DiscardAll();
  EXPECT_EQ(b_->DataFile().Slab().HeldBytes(), 0u);
}

// B keeps what it cached while only tables of this process write, taking their writes in; as soon as
// another process has written in between, or the notes of the writes are no longer all kept, B drops
// everything and reads again. Either way B reads what the files hold.
TEST_F(SharedTableTest, ACacheTakesInTheWritesOfItsProcessUnlessAnotherProcessWroteToo) {
  const int32_t first = Post(*a_, 'a');
  const int32_t second = Post(*a_, 'b');
  const auto look = [&](char expectFirst, char expectSecond) {
    EXPECT_TRUE(b_->ReadLock()) << "the data change counter moved";
    // Whether the second record survived must be asked before it is read, as the read itself would
    // bring it back into the cache. A writes only the first record here, so the second one leaves
    // the cache only when everything is dropped.
    const bool kept = b_->DataFile().FindCached(second) != nullptr;
    EXPECT_EQ(Value(*b_, first), expectFirst);
    EXPECT_EQ(Value(*b_, second), expectSecond);
    EXPECT_EQ(b_->GetRecordCount(), a_->GetRecordCount());
    b_->ReadUnlock();
    return kept;
  };
  look('a', 'b');  // B's first refresh reads everything

  Rewrite(*a_, first, 'c');
  const int32_t third = Post(*a_, 'd');
  EXPECT_TRUE(look('c', 'b'));
  // The refresh inside look has taken in the appended record as well, so there is nothing new for
  // this lock and the third record can be read.
  EXPECT_FALSE(b_->ReadLock()) << "nothing changed since";
  EXPECT_EQ(Value(*b_, third), 'd');
  b_->ReadUnlock();

  {
    TOtherProcessTable other(dir_.Path());
    // The other process writes between two writes of A, so the latest write is one B's engine
    // knows about. B must still notice the foreign one; if it trusted the last note alone it would
    // go on showing 'b' for the second record.
    Rewrite(*a_, first, 'e');
    Rewrite(other.Table(), second, 'f');
    Rewrite(*a_, first, 'g');
    EXPECT_FALSE(look('g', 'f')) << "another process wrote between this process's writes";
    Rewrite(other.Table(), second, 'h');
    EXPECT_FALSE(look('g', 'h')) << "another process wrote alone";
  }
  Rewrite(*a_, first, 'i');
  EXPECT_TRUE(look('i', 'h'));

  // The loop runs one time more than the limit, so the oldest note is gone when B looks. The
  // values alternate between 'j' and 'k', and the last one depends on whether the limit is even,
  // as the expectation below computes.
  for (size_t write = 0; write <= TPhysicalFile::kNoteCountLimit; ++write) {
    Rewrite(*a_, first, static_cast<char>('j' + write % 2));
  }
  EXPECT_FALSE(look('j' + TPhysicalFile::kNoteCountLimit % 2, 'h')) << "more writes than the notes keep";
}

// Tables that share their files through caches of four records each.
class SmallSharedTableTest : public SharedTableTest {
 protected:
  void ConfigureEngine() override { engine_.SetMaxTableDataBufferCount(4); }
};

// B's data file shows a new content stamp whenever what its cache shows may have changed: B's own
// write, A's writes taken in, another process's write (which drops the cache), and a record read while
// B holds no lock and so may lag behind the files. Records placed and pushed out under a lock, which
// shows the files as they are, leave it however often they come and go; so does a walk's run read
// past the cache, whose copies stay current only when read under a lock.
TEST_F(SmallSharedTableTest, TheContentStampMovesWithWhatTheCacheShowsNotWithItsTraffic) {
  // Twelve records against a cache of four: reading all of them in turn pushes records out all the
  // time, and that is the traffic the content stamp must not react to.
  constexpr int32_t kRecords = 12;
  std::vector<int32_t> numbers;
  for (int32_t i = 0; i < kRecords; ++i) numbers.push_back(Post(*a_, static_cast<char>('a' + i)));
  TDataFile& data = b_->DataFile();
  uint64_t content = 0;
  // Each call compares with the stamp seen at the previous call and then remembers the new one, so
  // it answers only for the time in between. The bare call after the first lock just sets the
  // starting point.
  const auto moved = [&] {
    const bool changed = data.ContentStamp() != content;
    content = data.ContentStamp();
    return changed;
  };
  // Every record, each one read pushing another out.
  const auto readAll = [&] {
    std::string values;
    for (const int32_t number : numbers) values += Value(*b_, number);
    return values;
  };

  EXPECT_TRUE(b_->ReadLock());
  moved();
  // The change stamp is the counterpart: it does move when records are placed or pushed out. That
  // it differs after the reads proves that there was traffic while the content stamp stood still.
  const uint64_t traffic = data.ChangeStamp();
  EXPECT_EQ(readAll(), "abcdefghijkl");
  EXPECT_EQ(readAll(), "abcdefghijkl");
  EXPECT_LE(data.CachedCount(), 4);
  EXPECT_NE(data.ChangeStamp(), traffic) << "records were placed and pushed out";
  EXPECT_FALSE(moved()) << "under the lock the files hold what the cache showed";
  b_->ReadUnlock();

  Rewrite(*b_, numbers[0], 'A');
  EXPECT_TRUE(moved()) << "B's own write";

  // If this record were cached, the read below would be answered from memory and would not show
  // A's write. It has been pushed out, so the read goes to the file.
  ASSERT_EQ(data.FindCached(numbers[1]), nullptr);
  Rewrite(*a_, numbers[1], 'B');
  EXPECT_FALSE(moved()) << "B has not looked yet";
  EXPECT_EQ(Value(*b_, numbers[1]), 'B') << "read without a lock, from the files";
  EXPECT_TRUE(moved()) << "a read without a lock may bring what B has not taken in";
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_TRUE(moved()) << "A's write taken in";
  EXPECT_EQ(readAll(), "ABcdefghijkl");
  EXPECT_FALSE(moved());
  b_->ReadUnlock();

  {
    // The block ends before B looks, so the other engine has closed its table and stopped by then.
    // What B notices is the write in the files, not an open user.
    TOtherProcessTable other(dir_.Path());
    Rewrite(other.Table(), numbers[2], 'C');
  }
  EXPECT_FALSE(moved());
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_TRUE(moved()) << "another process's write drops the cache";
  EXPECT_EQ(readAll(), "ABCdefghijkl");
  EXPECT_FALSE(moved());
  b_->ReadUnlock();

  // The first round scans under the read lock, the second without one. In both the record must not
  // be cached, or the scan would give the cached buffer in place of the run's copy.
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "under the read lock" : "without a lock");
    if (locked) EXPECT_FALSE(b_->ReadLock());
    ASSERT_EQ(data.FindCached(numbers[0]), nullptr);
    TScanRun run;
    const uint8_t* image = nullptr;
    TBuffer* cached = nullptr;
    // The scan reads up to 4 records in one run beside the cache and returns the first one's
    // bytes. The other copies may be used later only if the lock was held while reading; without
    // it ScanHeld gives none of them and the content stamp moves.
    ASSERT_TRUE(data.ScanUnit(nullptr, run, numbers[0], image, cached, 4));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image[kNameAt], 'A');
    EXPECT_EQ(data.ScanHeld(run, numbers[1]) != nullptr, locked) << "the run's other copies";
    EXPECT_EQ(moved(), !locked);
    if (locked) b_->ReadUnlock();
  }
}

// Two sessions take in the same writes of a third from the same notes, one after the other, and both
// read the new values from the units they cached: loading a unit from a note leaves the note's bytes as
// they were, also where the records are stored encrypted and loading deciphers them.
TEST_F(TableTest, SessionsTakeInTheSameNotesOneAfterTheOther) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const std::string name = encrypted ? "secret" : "plain";
    {
      TDataTable& creator = NewTable({.Exclusive = true}, false, nullptr, nullptr, name);
      Create(creator, false, {.Encrypted = encrypted, .Password = encrypted ? "Secret" : ""});
      creator.Close(false, false);
    }
    // A session opens an encrypted table with its own passwords, so each of the three gets the
    // password before its open. Each also gets its own lock object, and the two rounds use tables
    // of different names.
    const auto open = [&](TDataSession* session) -> TDataTable& {
      if (encrypted) session->AddPassword("Secret");
      TDataTable& table = NewTable({}, false, NewLocks(), session, name);
      table.Open(false, true);
      return table;
    };
    TDataTable& writer = open(session_);
    TDataTable& first = open(NewSession());
    TDataTable& second = open(NewSession());
    const std::string before = "abc";
    const std::string after = "XYZ";
    writer.WriteLock();
    for (const char value : before) Append(writer, value);
    writer.WriteChanges(false, false, false, false, false);
    writer.WriteUnlock();
    const auto values = [](TDataTable& table) {
      std::string read;
      table.ReadLock();
      for (int32_t number = 1; number <= 3; ++number) read += Value(table, number);
      table.ReadUnlock();
      return read;
    };
    // Both readers must have the three records cached before the writer changes them, or there
    // would be no cached units to load from the notes.
    ASSERT_EQ(values(first), before);
    ASSERT_EQ(values(second), before);
    for (int32_t number = 1; number <= 3; ++number) {
      // Each record is written under a lock of its own, so three separate writes wait for each
      // reader. They turn "abc" into "XYZ" one character at a time.
      writer.WriteLock();
      SetValue(writer, number, after[static_cast<size_t>(number - 1)]);
      writer.WriteChanges(false, false, false, false, false);
      writer.WriteUnlock();
    }
    // The first reader loads the units from the notes, and only then does the second. If the
    // loading deciphered the notes' own bytes, the second reader would decipher them again and
    // show other values.
    for (TDataTable* reader : {&first, &second}) {
      EXPECT_EQ(values(*reader), after);
      for (int32_t number = 1; number <= 3; ++number) {
        EXPECT_NE(reader->DataFile().FindCached(number), nullptr) << "taken in, not dropped: " << number;
      }
    }
    writer.Close(false, false);
    first.Close(false, false);
    second.Close(false, false);
  }
}

// A value of many BLOB blocks written at once reaches the other session as one write of many units: the
// blocks of it that B caches are taken out or loaded anew, and B reads the new value, while the block
// of another value that B caches stays.
TEST_F(SharedTableTest, BlocksWrittenInOneRunReachTheOtherSessionsCache) {
  // The bytes follow from the seed: seed 5 gives 5, 12, 19 and so on, wrapping at 256. Two seeds
  // that differ, such as 1 and 5, give values that differ in each byte, so a single old block left
  // in a chain shows.
  const auto value = [](int32_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
  };
  const int32_t payload = a_->BlobFile().BlockPayload();
  // The value takes 20 blocks more than the cache has buffers, so it cannot be held whole, and its
  // write is a long run of blocks.
  const int32_t blocks = a_->BlobFile().GetMaxBuffers() + 20;
  int32_t kept = 0;
  int32_t first = 0;
  a_->WriteLock();
  ASSERT_EQ(a_->BlobFile().WriteChain(nullptr, kept, 1, value(10, 9)), TChainStatus::csDone);
  ASSERT_EQ(a_->BlobFile().WriteChain(nullptr, first, 2, value(blocks * payload, 1)), TChainStatus::csDone);
  a_->WriteChanges(false, false, false, false, false);
  a_->WriteUnlock();

  std::vector<uint8_t> read;
  ASSERT_TRUE(b_->ReadLock());
  ASSERT_EQ(b_->BlobFile().ReadChain(nullptr, kept, 1, read), TChainStatus::csDone);
  // B gets five blocks of the long value into its cache, at both ends and in the middle, so that
  // blocks from different parts of the run must be brought up to date.
  const std::vector<int32_t> held = {first, first + 1, first + 63, first + 64, first + blocks - 1};
  for (const int32_t number : held) {
    TBlock* block = nullptr;
    ASSERT_TRUE(b_->GetBlock(nullptr, number, false, kDirectionNone, block));
    b_->ReleaseBlock(block);
  }
  b_->ReadUnlock();

  a_->WriteLock();
  // The old value is freed first so that the new one takes the same blocks. The check after the
  // write makes sure of this: with other blocks B's cached ones would not be touched and the test
  // would prove nothing.
  ASSERT_EQ(a_->BlobFile().FreeChain(nullptr, first), TChainStatus::csDone);
  int32_t again = 0;
  ASSERT_EQ(a_->BlobFile().WriteChain(nullptr, again, 3, value(blocks * payload, 5)), TChainStatus::csDone);
  a_->WriteChanges(false, false, false, false, false);
  a_->WriteUnlock();
  ASSERT_EQ(again, first) << "the freed blocks were taken again";

  ASSERT_TRUE(b_->ReadLock());
  // This must come before the chain is read again, since the read would bring the block back into
  // the cache even if it had been dropped.
  EXPECT_NE(b_->BlobFile().FindCached(kept), nullptr) << "no write touched it";
  ASSERT_EQ(b_->BlobFile().ReadChain(nullptr, again, 3, read), TChainStatus::csDone);
  EXPECT_EQ(read, value(blocks * payload, 5));
  ASSERT_EQ(b_->BlobFile().ReadChain(nullptr, kept, 1, read), TChainStatus::csDone);
  EXPECT_EQ(read, value(10, 9));
  b_->ReadUnlock();
}

TEST_F(SharedTableTest, WriteLockExcludesReadersOfTheOtherTable) {
  a_->WriteLock();
  EXPECT_NE(Flags(*a_) & lfWriteLocked, 0);
  // Outside a transaction the write lock takes the transaction byte along and gives it back with
  // WriteUnlock. After that no flag is left and B can read.
  EXPECT_NE(Flags(*a_) & lfTransactionLocked, 0) << "outside a transaction with its transaction byte";
  EXPECT_EQ(RaisedCode([&] { b_->ReadLock(); }), VASKOR_READLOCK);
  a_->WriteUnlock();
  EXPECT_EQ(Flags(*a_), 0);
  EXPECT_FALSE(b_->ReadLock());
  b_->ReadUnlock();
}

TEST_F(SharedTableTest, TransactionKeepsUnlockedRecordsLockedUntilItsCommit) {
  a_->StartTransaction(true);
  EXPECT_TRUE(a_->InTransaction());
  EXPECT_NE(Flags(*a_) & lfTransactionLocked, 0) << "a restricted transaction takes the slot's byte";
  a_->LockRecord(2);
  a_->LockRecord(4);
  // One ReadUnlock ends the read lock that both LockRecord calls set: it is a single flag of the
  // slot, not a count.
  a_->ReadUnlock();
  // Inside a transaction an unlocked record only changes its state: A no longer counts it as
  // locked, but its byte stays taken, so nobody can change the record before the transaction ends.
  a_->UnlockRecord(2);
  EXPECT_FALSE(a_->IsRecordLocked(2));
  EXPECT_TRUE(a_->IsRecordLockHeld(2));
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(2); }), VASKOR_RECLOCKFAILED) << "the byte is still held";
  EXPECT_EQ(RaisedCode([&] { a_->LockTable(); }), VASKOR_LOCKED) << "a record is locked and one held";

  // The second argument says whether the transaction ends. With false the changes are committed
  // and the held bytes are given back, but the transaction goes on with the records that are still
  // locked.
  a_->Commit(false, false);
  EXPECT_TRUE(a_->InTransaction()) << "a commit without end keeps the transaction";
  EXPECT_FALSE(a_->IsRecordLockHeld(2));
  EXPECT_TRUE(a_->IsRecordLocked(4)) << "and the records still locked";
  b_->LockRecord(2);
  b_->ReadUnlock();
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(4); }), VASKOR_RECLOCKFAILED);

  a_->Commit(false, true);
  EXPECT_FALSE(a_->InTransaction());
  EXPECT_EQ(Flags(*a_), 0) << "the transaction byte goes with the end";
  EXPECT_TRUE(a_->IsRecordLocked(4));
  // The transaction is over, so this unlock frees the byte at once and B gets the record without
  // waiting for a commit.
  a_->UnlockRecord(4);
  b_->LockRecord(4);
  b_->ReadUnlock();
}

TEST_F(SharedTableTest, RollbackDropsTheTransactionsChangesAndHeldLocks) {
  Post(*a_, 'k');
  // B takes in the posted record now, so that a later ReadLock can return true only if something
  // of the rolled back transaction got into the files.
  b_->ReadLock();
  b_->ReadUnlock();
  a_->StartTransaction(true);
  a_->LockRecord(1);
  SetValue(*a_, 1, 'z');
  Append(*a_, 'w');
  a_->WriteChanges(false, true, false, false, false);
  a_->UnlockRecord(1);
  EXPECT_TRUE(a_->IsRecordLockHeld(1));
  a_->Rollback();
  EXPECT_FALSE(a_->InTransaction());
  EXPECT_FALSE(a_->IsRecordLockHeld(1));
  // No flag at all is left, so the read lock that came with LockRecord is gone along with the
  // transaction byte.
  EXPECT_EQ(Flags(*a_), 0) << "the transaction byte is released";
  EXPECT_EQ(a_->GetRecordCount(), 1u) << "the headers as they are on disk";
  EXPECT_EQ(a_->GetPhysicalRecordCount(), 1);
  EXPECT_EQ(Value(*a_, 1), 'k');
  b_->LockRecord(1);
  EXPECT_FALSE(b_->ReadLock()) << "nothing of the transaction reached the files";
  b_->ReadUnlock();
  b_->UnlockRecord(1);

  // A table lock given up inside the transaction keeps its range until the rollback.
  a_->StartTransaction(true);
  a_->LockTable();
  a_->UnlockTable();
  EXPECT_TRUE(a_->TableLockHeld());
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(3); }), VASKOR_RECLOCKFAILED);
  a_->LockTable();
  EXPECT_FALSE(a_->TableLockHeld()) << "the held range becomes the lock again";
  a_->UnlockTable();
  a_->Rollback();
  EXPECT_FALSE(a_->TableLockHeld());
  b_->LockRecord(3);
  b_->ReadUnlock();
}

TEST_F(SharedTableTest, CommitThatCannotTakeTheWriteLockStaysInTheTransaction) {
  a_->StartTransaction(true);
  a_->LockRecord(1);
  a_->ReadUnlock();
  Append(*a_, 'c');
  a_->WriteChanges(false, true, false, false, false);
  a_->UnlockRecord(1);
  // B's read lock keeps A from taking the write lock that a commit needs. The commit fails before
  // it writes, so it can simply be tried again once B has let go.
  b_->ReadLock();
  EXPECT_EQ(RaisedCode([&] { a_->Commit(false, true); }), VASKOR_WRITELOCK);
  EXPECT_TRUE(a_->InTransaction());
  // A failed commit must not leave half of its locks behind, nor lose what the transaction had:
  // the slot shows its one byte and record 1 is still held.
  EXPECT_EQ(Flags(*a_), lfTransactionLocked) << "only the transaction byte, as before the commit";
  EXPECT_TRUE(a_->IsRecordLockHeld(1));
  b_->ReadUnlock();

  a_->Commit(false, true);
  EXPECT_FALSE(a_->InTransaction());
  EXPECT_EQ(Flags(*a_), 0);
  EXPECT_FALSE(a_->IsRecordLockHeld(1));
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(Value(*b_, 1), 'c');
  b_->ReadUnlock();
}

// A transaction that changes many records: each record is locked and given up, as a cursor's edit
// does it, every `step`-th from `first` to `last`; records 3 and 4 stay locked.
void ChangeRecords(TDataTable& table, int32_t first, int32_t last, int32_t step = 1) {
  for (int32_t number = first; number <= last; number += step) {
    table.LockRecord(number);
    // Record 4 is met only with a step of 1 or an even start. Tests that go through the odd
    // numbers lock it themselves afterwards, so that 3 and 4 are two locked neighbours in each
    // case.
    if (number != 3 && number != 4) table.UnlockRecord(number);
  }
  // One call is enough for the whole loop, since the read lock set by each LockRecord is one flag.
  // Left set, it would keep other tables from writing.
  table.ReadUnlock();
}

// B locks and frees each record; false as soon as one is refused.
bool OthersCanLock(TDataTable& other, std::initializer_list<int32_t> numbers) {
  for (const int32_t number : numbers) {
    // A code of 0 means that nothing was raised and the lock was granted. It is given back at
    // once, so the check leaves no lock of B behind that could disturb the next one.
    if (RaisedCode([&] { other.LockRecord(number); }) != 0) return false;
    other.ReadUnlock();
    other.UnlockRecord(number);
  }
  return true;
}

TEST_F(SharedTableTest, ThousandsOfRecordLocksOfATransactionLeaveEveryOtherRecordFree) {
  // Records one after another, and every other one, so that the data file holds their bytes as one run
  // or as 5,000 apart.
  constexpr int32_t kRecords = 5000;
  for (const int32_t step : {1, 2}) {
    SCOPED_TRACE(step);
    // Both rounds lock 5,000 records: with step 1 the last is 5000, with step 2 it is 1 + 4999 * 2
    // = 9999.
    const int32_t last = 1 + (kRecords - 1) * step;
    a_->StartTransaction(true);
    ChangeRecords(*a_, 1, last, step);
    if (step == 2) {
      a_->LockRecord(4);
      a_->ReadUnlock();
    }
    EXPECT_FALSE(a_->RecordLocksEscalated());
    for (const int32_t number : {1, 3, 5, last}) {
      EXPECT_EQ(RaisedCode([&] { b_->LockRecord(number); }), VASKOR_RECLOCKFAILED) << number;
    }
    EXPECT_TRUE(OthersCanLock(*b_, {last + 1, last + 1000}));
    if (step == 2) {
      // These are even numbers between A's odd ones: 6, 5000 and 9998. That they are free shows
      // that each byte is locked alone and not as part of a range.
      EXPECT_TRUE(OthersCanLock(*b_, {6, 2 * (kRecords / 2), last - 1}));
    }
    a_->Commit(false, true);
    EXPECT_TRUE(OthersCanLock(*b_, {1, 5, last}));
    EXPECT_EQ(RaisedCode([&] { b_->LockRecord(3); }), VASKOR_RECLOCKFAILED) << "still locked by A";
    // The two records outlive the commit and have to be unlocked by hand, or the next round would
    // find them locked already and fail on its first pass over them.
    a_->UnlockRecord(3);
    a_->UnlockRecord(4);
    EXPECT_TRUE(OthersCanLock(*b_, {3, 4}));
    EXPECT_EQ(Flags(*a_), 0);
  }
}

// Records locked one after another give their bytes back as one run: only this table's, so that a record
// another table of the process holds inside the run stays locked, in a disk table as in a memory one.
TEST_F(SharedTableTest, ARunOfRecordLocksGoesBackWholeAndLeavesAnotherTablesRecordLocked) {
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "memory table" : "disk table");
    // The disk table was made by SetUp, but the memory one needs creating here. It may have the
    // same name, as the memory store is apart from the folder.
    if (inMemory) CreateClosed(false, true);
    TDataTable& a = inMemory ? NewTable({}, true, NewLocks(true)) : *a_;
    TDataTable& b = inMemory ? NewTable({}, true, NewLocks(true), NewSession()) : *b_;
    // A third table does the checking. B holds record 6 itself, so asking B for it would tell
    // nothing about whether others are still kept out.
    TDataTable& c = NewTable({}, inMemory, NewLocks(inMemory), NewSession());
    if (inMemory) {
      a.Open(false, true);
      b.Open(false, true);
    }
    c.Open(false, true);
    b.LockRecord(6);
    b.ReadUnlock();
    // A's locks form two runs, 1 to 5 and 7 to 12, on either side of B's record. Releasing them as
    // one stretch from 1 to 12 must not take B's byte with it.
    for (int32_t number = 1; number <= 12; ++number) {
      if (number != 6) a.LockRecord(number);
    }
    a.ReadUnlock();
    EXPECT_EQ(RaisedCode([&] { c.LockRecord(3); }), VASKOR_RECLOCKFAILED);
    a.ReleaseRecordLocks(false);
    EXPECT_FALSE(a.IsRecordLocked(3));
    EXPECT_TRUE(OthersCanLock(c, {1, 5, 7, 12}));
    EXPECT_EQ(RaisedCode([&] { c.LockRecord(6); }), VASKOR_RECLOCKFAILED) << "B's record";
    b.UnlockRecord(6);
    EXPECT_TRUE(OthersCanLock(c, {6}));
  }
}

TEST_F(SharedTableTest, RecordLocksOfAMemoryTableNeverBecomeOneRange) {
  CreateClosed(false, true);
  TDataTable& a = NewTable({}, true, NewLocks(true));
  TDataTable& b = NewTable({}, true, NewLocks(true), NewSession());
  a.Open(false, true);
  b.Open(false, true);
  a.StartTransaction(true);
  // The odd numbers up to here are 11 more than the bound, and record 4 joins two of them, which
  // leaves more runs than a disk table may have. A memory table still keeps each lock on its own.
  const int32_t last = 1 + 2 * (TDataTable::kRecordLockEscalation + 10);
  ChangeRecords(a, 1, last, 2);
  a.LockRecord(4);
  a.ReadUnlock();
  EXPECT_FALSE(a.RecordLocksEscalated());
  EXPECT_EQ(RaisedCode([&] { b.LockRecord(last); }), VASKOR_RECLOCKFAILED);
  // The records between and after the locked ones stay free for B, which they would not be under
  // one range.
  EXPECT_TRUE(OthersCanLock(b, {2, last - 1, last + 1}));
  a.Commit(false, true);
  EXPECT_TRUE(OthersCanLock(b, {1, last}));
  a.UnlockRecord(3);
  a.UnlockRecord(4);
  EXPECT_TRUE(OthersCanLock(b, {3, 4}));
}

TEST_F(SharedTableTest, RecordLocksOfATransactionInManyRunsBecomeOneRangeUntilItEnds) {
  // Every other record: each byte is a lock of its own in the kernel's list, one run each.
  constexpr int32_t kBound = TDataTable::kRecordLockEscalation;
  const int32_t below = 1 + 2 * (kBound - 2);  // with record 4, which joins 3 and 5: kBound - 2 runs
  // Ten more odd numbers after `below` take the count of runs from two under the bound to past it,
  // so the change to one range falls into the second ChangeRecords call.
  const int32_t last = below + 20;
  enum class End { Commit, Rollback, CommitKeepingTheTransaction };
  for (const End end : {End::Commit, End::Rollback, End::CommitKeepingTheTransaction}) {
    SCOPED_TRACE(static_cast<int>(end));
    a_->StartTransaction(true);
    ChangeRecords(*a_, 1, below, 2);
    a_->LockRecord(4);
    a_->ReadUnlock();
    EXPECT_FALSE(a_->RecordLocksEscalated()) << "below the bound every byte stands alone";
    EXPECT_EQ(RaisedCode([&] { b_->LockRecord(5); }), VASKOR_RECLOCKFAILED);
    EXPECT_TRUE(OthersCanLock(*b_, {2, below + 1, last + 5}));

    ChangeRecords(*a_, below + 2, last, 2);
    EXPECT_TRUE(a_->RecordLocksEscalated());
    EXPECT_TRUE(a_->IsRecordLockHeld(last));
    EXPECT_TRUE(a_->IsRecordLocked(3));
    EXPECT_TRUE(a_->IsRecordLocked(4));
    // Records 2 and last + 5 were not locked by A, and B could lock record 2 a moment ago. Now
    // both are refused because the range covers the whole table: this is the price of holding
    // fewer locks.
    for (const int32_t number : {1, 2, 3, 4, last, last + 5}) {
      EXPECT_EQ(RaisedCode([&] { b_->LockRecord(number); }), VASKOR_RECLOCKFAILED) << number;
    }
    // The table still keeps its own account of the single records under the range, so a second
    // lock on record 3 is refused as before, and so is a table lock.
    EXPECT_EQ(RaisedCode([&] { a_->LockRecord(3); }), VASKOR_RECLOCKFAILED) << "locked twice";
    EXPECT_EQ(RaisedCode([&] { a_->LockTable(); }), VASKOR_LOCKED);

    if (end == End::Rollback) {
      a_->Rollback();
    } else {
      a_->Commit(false, end == End::Commit);
    }
    EXPECT_FALSE(a_->RecordLocksEscalated());
    EXPECT_FALSE(a_->IsRecordLockHeld(last));
    // With the end of the transaction or a commit that keeps it, the range is given back. Only the
    // bytes of the records that are still locked stay, so B gets each of the others.
    EXPECT_TRUE(OthersCanLock(*b_, {1, 2, 5, last, last + 5}));
    EXPECT_EQ(RaisedCode([&] { b_->LockRecord(3); }), VASKOR_RECLOCKFAILED) << "still locked by A";
    EXPECT_EQ(RaisedCode([&] { b_->LockRecord(4); }), VASKOR_RECLOCKFAILED) << "still locked by A";
    // In this case the transaction is still open. It is ended here so that the next round can
    // start one, and records 3 and 4 stay locked through it.
    if (end == End::CommitKeepingTheTransaction) a_->Commit(false, true);
    EXPECT_FALSE(a_->InTransaction());
    // Two neighbours kept out of the range are still two locks, given back one at a time.
    a_->UnlockRecord(3);
    EXPECT_TRUE(OthersCanLock(*b_, {3}));
    EXPECT_EQ(RaisedCode([&] { b_->LockRecord(4); }), VASKOR_RECLOCKFAILED) << "still locked by A";
    a_->UnlockRecord(4);
    EXPECT_TRUE(OthersCanLock(*b_, {4}));
    EXPECT_EQ(Flags(*a_), 0);
  }
}

TEST_F(SharedTableTest, AnotherTablesRecordLockPutsOffTheRange) {
  constexpr int32_t kBound = TDataTable::kRecordLockEscalation;
  const int32_t last = 1 + 2 * (kBound + 10);
  // The record lies far above those A will lock. It is in nobody's way as a single byte, but the
  // range would have to cover it.
  b_->LockRecord(last * 3);
  b_->ReadUnlock();
  a_->StartTransaction(true);
  ChangeRecords(*a_, 1, last, 2);
  a_->LockRecord(4);
  a_->ReadUnlock();
  // The range could not be taken, and that is no error: A goes on with its single bytes, loses
  // none of them, and the records in between stay free.
  EXPECT_FALSE(a_->RecordLocksEscalated()) << "B's byte is not A's to take";
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(5); }), VASKOR_RECLOCKFAILED);
  EXPECT_TRUE(OthersCanLock(*b_, {2, last + 1}));

  b_->UnlockRecord(last * 3);
  // This adds as many single locks as the bound, from last + 2 in steps of 2. A new try is made
  // only after such a growth, so a range that was refused is not asked for again at each further
  // lock.
  ChangeRecords(*a_, last + 2, last + 2 * kBound, 2);
  EXPECT_TRUE(a_->RecordLocksEscalated()) << "tried again once as many runs more are held";
  // B held this record earlier and gave it back. Now the range covers it, and B gets it only after
  // A's commit.
  EXPECT_EQ(RaisedCode([&] { b_->LockRecord(last * 3); }), VASKOR_RECLOCKFAILED);
  a_->Commit(false, true);
  a_->UnlockRecord(3);
  a_->UnlockRecord(4);
  b_->LockRecord(last * 3);
  b_->LockRecord(3);
  b_->ReadUnlock();
  EXPECT_EQ(Flags(*a_), 0);
}

TEST_F(SharedTableTest, UnrestrictedTransactionRestsOnTheDatabaseLock) {
  TDataDirectoryLocks& locks = a_->LockSlot()->Owner();
  // The transaction lock of the whole directory stands in for the table's own byte, so it must be
  // held before the transaction starts and until after its commit.
  locks.TransactionLock();
  a_->StartTransaction(false);
  EXPECT_FALSE(a_->RestrictedTransaction());
  Append(*a_, 'u');
  a_->WriteChanges(false, true, false, false, false);
  // The commit runs under the directory's write lock, which the caller takes for it. The two locks
  // are then released in the opposite order of their taking.
  locks.WriteLock();
  a_->Commit(true, true);
  locks.WriteUnlock();
  locks.TransactionUnlock();
  EXPECT_TRUE(b_->ReadLock());
  EXPECT_EQ(Value(*b_, 1), 'u');
  b_->ReadUnlock();
}

// ---- Writing and transactions of one table

TEST_F(TableTest, WriteChangesWritesAllThreeFilesInOneStep) {
  CreateClosed(true);
  TDataTable& table = NewTable({.Exclusive = true});
  table.Open(false, true);
  const std::string data = Raw("orders.dat");
  const std::string index = Raw("orders.idx");
  const std::string blob = Raw("orders.blb");

  // One unit of each file is changed: a record, a page and a block. All three are new and only in
  // the caches, so the files must still equal the images taken above.
  Append(table, 'r');
  TPage* page = nullptr;
  ASSERT_TRUE(table.GetPage(nullptr, 1, 1, page));
  page->SetPageType(ptRootLeaf);
  table.ReleasePage(page);
  TBlock* block = nullptr;
  ASSERT_TRUE(table.GetBlock(nullptr, 1, false, kDirectionNone, block));
  block->SetBlobSize(3);
  table.ReleaseBlock(block);
  EXPECT_TRUE(Holds("orders.dat", data)) << "nothing before the write";
  EXPECT_TRUE(Holds("orders.idx", index));
  EXPECT_TRUE(Holds("orders.blb", blob));

  table.WriteChanges(false, false, false, false, false);
  const std::string dataAfter = Raw("orders.dat");
  const std::string indexAfter = Raw("orders.idx");
  const std::string blobAfter = Raw("orders.blb");
  EXPECT_EQ(dataAfter.size(), data.size() + static_cast<size_t>(table.GetRecordSize()));
  // A table with a BLOB field has three descriptors, so the first record starts at 512 + 768 * 3 =
  // 2816 and its text at 2842.
  EXPECT_EQ(dataAfter[512 + 768 * 3 + kNameAt], 'r');
  // The index file grows by one page of 4096 bytes and the BLOB file by one block of 512, as each
  // got exactly one new unit.
  EXPECT_EQ(indexAfter.size(), index.size() + 4096);
  EXPECT_EQ(blobAfter.size(), blob.size() + 512);
  EXPECT_EQ(ChangeCounter(dataAfter), table.GetDataChangeCount()) << "every header went out with its units";
  EXPECT_EQ(ChangeCounter(indexAfter), table.GetIndexChangeCount());
  EXPECT_EQ(ChangeCounter(blobAfter), table.GetBlobChangeCount());
  EXPECT_GT(ChangeCounter(dataAfter), ChangeCounter(data));
  EXPECT_GT(ChangeCounter(indexAfter), ChangeCounter(index));
  EXPECT_GT(ChangeCounter(blobAfter), ChangeCounter(blob));
  EXPECT_EQ(table.DataFile().QueuedCount() + table.IndexFile().QueuedCount() + table.BlobFile().QueuedCount(),
            0);
  table.WriteChanges(false, false, false, false, false);
  EXPECT_TRUE(Holds("orders.dat", dataAfter)) << "nothing left to write: nothing written";

  // Inside a transaction the write waits for the commit; only the counters move, in memory.
  table.StartTransaction(true);
  Append(table, 's');
  table.WriteChanges(false, true, false, true, true);
  EXPECT_TRUE(Holds("orders.dat", dataAfter));
  EXPECT_TRUE(Holds("orders.idx", indexAfter));
  // The counter in memory is one ahead of the one in the file until the commit. Then the headers
  // go out with their units and both agree again.
  EXPECT_EQ(table.GetDataChangeCount(), ChangeCounter(dataAfter) + 1);
  EXPECT_EQ(table.GetIndexChangeCount(), ChangeCounter(indexAfter) + 1);
  table.Commit(true, true);
  const std::string committed = Raw("orders.dat");
  EXPECT_EQ(committed.size(), dataAfter.size() + static_cast<size_t>(table.GetRecordSize()));
  EXPECT_EQ(ChangeCounter(committed), table.GetDataChangeCount());
  EXPECT_EQ(ChangeCounter(Raw("orders.idx")), table.GetIndexChangeCount());
  EXPECT_EQ(ChangeCounter(Raw("orders.blb")), table.GetBlobChangeCount());
  table.Close(false, false);
}

TEST_F(TableTest, CommitFailingInItsWriteKeepsTheTransaction) {
  CreateClosed(false, false, {.Encrypted = true, .Password = "Secret"});
  TDataTable& table = NewTable({.Exclusive = true});
  table.Open(false, true);
  const TDataPassword* password = session_->FindPassword("Secret");
  ASSERT_NE(password, nullptr);
  table.StartTransaction(false);
  Append(table, 'e');
  // Taking the password away makes the write fail, since records of an encrypted table cannot be
  // written without one. This way the commit fails in its write and not on a lock.
  table.SetPassword(nullptr);
  EXPECT_EQ(RaisedCode([&] { table.Commit(true, true); }), VASKOR_NOTSUFFTABLERIGHTS);
  EXPECT_TRUE(table.InTransaction());
  EXPECT_EQ(RaisedCode([&] { table.Commit(false, false); }), VASKOR_NOTSUFFTABLERIGHTS);
  EXPECT_TRUE(table.InTransaction());
  // With the password back the same transaction commits. The table is then closed and opened
  // again, so that the record is read from the file and not from the cache.
  table.SetPassword(password);
  table.Commit(false, true);
  EXPECT_FALSE(table.InTransaction());
  table.Close(false, false);
  table.Open(false, true);
  EXPECT_EQ(table.GetRecordCount(), 1u);
  EXPECT_EQ(Value(table, 1), 'e');
}

// The last close with discard drops what an exclusive temporary table has not written; an ordinary
// table writes its changes all the same. (Files opened with the temporary attribute go with their last
// close; created without it, they stay.)
TEST_F(TableTest, DiscardingCloseDropsOnlyATemporaryTablesUnwrittenChanges) {
  for (const bool temporary : {true, false}) {
    SCOPED_TRACE(temporary ? "temporary" : "ordinary");
    const std::string name = temporary ? "work" : "orders";
    TDataTable& table = NewTable({.Exclusive = true, .Temporary = temporary}, false, nullptr, nullptr, name);
    Create(table, false);
    Append(table, 'a');
    // Record 1 is on disk with 'a' before the further changes are made, so the discard has
    // something to fall back to: 1 record for the temporary table, 2 for the ordinary one.
    table.WriteChanges(false, true, false, false, false);
    const std::string before = Raw(name + ".dat");
    SetValue(table, 1, 'X');
    Append(table, 'b');
    table.Close(true, false);
    // For the temporary table the file must be unchanged. For the ordinary one it must differ,
    // because the discard was not followed and the changes were written.
    EXPECT_EQ(Holds(name + ".dat", before), temporary);

    table.Open(false, true);
    EXPECT_EQ(table.GetRecordCount(), temporary ? 1u : 2u);
    EXPECT_EQ(Value(table, 1), temporary ? 'a' : 'X');
    table.Close(true, false);
    // The second open used the temporary attribute, so its last close removes the file. The
    // ordinary table's file stays.
    EXPECT_EQ(FileSize(name + ".dat", false) == -1, temporary);
  }
}

TEST_F(TableTest, KeptOpenTableKeepsItsFilesUntilAnUncountedClose) {
  CreateClosed(false);
  TDataTable& table = NewTable({}, false, NewLocks());
  table.Open(false, true);
  table.ReadLock();
  // The third argument keeps the files open although no use is left. Other users must not suffer
  // from that, so the locks are released as in an ordinary close, and the next open only counts a
  // use.
  table.Close(false, false, true);
  EXPECT_EQ(table.Uses(), 0);
  EXPECT_TRUE(table.IsOpen());
  EXPECT_TRUE(table.DataFile().IsOpen());
  EXPECT_EQ(table.LockSlot()->Flags(), 0) << "its locks are released all the same";
  table.Open(false, true);
  EXPECT_EQ(table.Uses(), 1);
  table.Close(false, false, true);

  // The database creates the table anew over the files it kept open.
  table.SetExclusive(true);
  // The files are created again while the object still has the old ones open. The new table has a
  // BLOB field the old one lacked, so what the object knew about the old table must be replaced as
  // well.
  Create(table, true);
  EXPECT_EQ(table.Uses(), 1);
  EXPECT_TRUE(table.HasBlobFields());
  table.Close(false, false);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_EQ(FileSize("orders.blb", false), 512);
}

// ---- The cache and transactions

class SmallCacheTableTest : public TableTest {
 protected:
  void ConfigureEngine() override { engine_.SetMaxTableDataBufferCount(4); }
};

TEST_F(SmallCacheTableTest, RollbackOfMoreChangesThanTheCacheHoldsLeavesEveryRecord) {
  CreateClosed(false);
  constexpr int32_t kRecords = 12;
  {
    TDataTable& table = NewTable({.Exclusive = true});
    table.Open(false, true);
    ASSERT_EQ(table.DataFile().GetMaxBuffers(), 4);
    for (int32_t i = 0; i < kRecords; ++i) Append(table, static_cast<char>('a' + i));
    table.Close(false, false);
  }
  const std::string original = Raw("orders.dat");

  TDataTable& table = NewTable({.Exclusive = true});
  table.Open(false, true);
  // Outside a transaction the small cache writes from eviction: the test reaches the disk.
  for (int32_t n = 1; n <= kRecords; ++n) SetValue(table, n, 'X');
  EXPECT_FALSE(Holds("orders.dat", original));
  // The unwritten changes are dropped, but some 'X' values have already reached the disk through
  // eviction. The loop below therefore writes all twelve original values again.
  table.DiscardBuffers(true, true, false);
  for (int32_t n = 1; n <= kRecords; ++n) SetValue(table, n, static_cast<char>('a' + n - 1));
  table.WriteChanges(true, false, false, false, false);
  // The comparison uses this new image and not `original`, as the writes since then have also
  // moved the change counter in the file's header.
  const std::string restored = Raw("orders.dat");

  table.StartTransaction(false);
  // Twelve changed records and four new ones have to fit where four buffers are meant to be.
  // Writing one out to make room would put unfinished work into the file, which a rollback could
  // not take back.
  for (int32_t n = 1; n <= kRecords; ++n) SetValue(table, n, 'Z');
  for (int i = 0; i < 4; ++i) Append(table, 'N');
  EXPECT_GT(table.DataFile().CachedCount(), 4) << "the cache grows instead of writing";
  table.WriteChanges(true, true, false, false, false);
  EXPECT_TRUE(Holds("orders.dat", restored)) << "nothing of the transaction reaches the file";
  table.Rollback();
  EXPECT_EQ(table.GetRecordCount(), static_cast<uint32_t>(kRecords));
  EXPECT_EQ(table.GetPhysicalRecordCount(), kRecords);
  // Record n holds the letter at its place in the alphabet, so record 3 reads 'c'. Any 'Z' here
  // would be left over from the transaction.
  for (int32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(Value(table, n), 'a' + n - 1) << n;
  table.Close(false, false);
  EXPECT_TRUE(Holds("orders.dat", restored)) << "and the close writes nothing";

  table.Open(false, true);
  EXPECT_EQ(table.GetRecordCount(), static_cast<uint32_t>(kRecords));
  for (int32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(Value(table, n), 'a' + n - 1) << n;
}

// ---- Cursors of two sessions, and of another process, on one table
//
// Each session has its own table object, caches and headers, as another process would. A reader
// must see every change the other made: appends that split index pages, deleted rows, changed rows.
// Children are forked before the parent opens any file.

constexpr int32_t kRows = 400;

// A session of its own with its database on the folder and a shared cursor on "items".
class TUser {
 public:
  TUser(TDataEngine& engine, const std::string& folder) : session_(engine.CreateSession()) {
    session_->SetLockRetryCount(50);
    session_->SetLockWaitTime(1);
    // Every read bracket looks for other users' changes, not only a cache miss.
    session_->SetStrictChangeDetection(true);
    // The database is opened without match name on the shared folder. The cast reaches the
    // directory type that the cursor and the transaction calls need.
    db_ = dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Items", folder, false, false, false));
    cursor_ = TDataCursor::Create(*db_);
    cursor_->SetTableName("items");
    cursor_->OpenCursor();
    row_.resize(cursor_->RecordSize());
    found_.resize(cursor_->RecordSize());
  }
  ~TUser() {
    // The cursor must be closed before it is destroyed. It is made by Create and ended by Destroy,
    // so it must not be deleted directly, and the session stays with the engine.
    cursor_->CloseCursor();
    cursor_->Destroy();
  }
  void Append(int32_t id, int32_t amount) {
    Put(id, amount);
    cursor_->AppendRecord(row_.data(), false, true);
  }
  // The amount of the row with the id, or -1 when there is none.
  int32_t Amount(int32_t id) {
    // The id goes into the key field of row_, and Find copies the matching record into found_.
    // With separate buffers the search values and the result do not mix.
    Put(id, 0);
    if (!cursor_->Find(false, row_.data(), 1, 0, false, found_.data())) return -1;
    bool blank = false;
    uint8_t bytes[4] = {};
    cursor_->GetField(3, found_.data(), blank, bytes);
    return GetInt32LE(bytes);
  }
  void Delete(int32_t id) {
    Put(id, 0);
    ASSERT_TRUE(cursor_->Find(false, row_.data(), 1, 0, false, found_.data()));
    cursor_->DeleteRecord(found_.data(), false);
  }
  void Change(int32_t id, int32_t amount) {
    Put(id, 0);
    ASSERT_TRUE(cursor_->Find(false, row_.data(), 1, 0, false, found_.data()));
    // row_ held only the search values. It is now filled with the stored record, so that the
    // change alters the amount and keeps the rest of the row as it is.
    ASSERT_EQ(cursor_->GetCurRecord(row_.data(), false), 0);
    uint8_t bytes[4];
    PutInt32LE(bytes, amount);
    cursor_->PutField(3, row_.data(), false, false, bytes);
    cursor_->ModifyRecord(row_.data(), true, false);
  }
  TDataTable& Table() { return *cursor_->Table(); }
  TDataDirectory& Database() { return *db_; }
  int32_t Count() { return cursor_->GetRecordCount(); }

 private:
  void Put(int32_t id, int32_t amount) {
    // The record is reset first, as the buffer is used again for each call and would otherwise
    // carry values of the last row. Numbers are stored low byte first, independent of the machine.
    cursor_->InitRecord(row_.data());
    uint8_t bytes[4];
    PutInt32LE(bytes, id);
    cursor_->PutField(1, row_.data(), false, false, bytes);
    const std::string name = "item" + std::to_string(id);
    cursor_->PutField(2, row_.data(), false, false, name.c_str());
    PutInt32LE(bytes, amount);
    cursor_->PutField(3, row_.data(), false, false, bytes);
  }

  TDataSession* session_;
  TDataDirectory* db_ = nullptr;
  TDataCursor* cursor_ = nullptr;
  std::vector<uint8_t> row_;
  std::vector<uint8_t> found_;
};

// One engine with the folder's table "items" (id primary key, name, amount) in index pages of 1 KB,
// so that a few hundred appends split leaf and inner pages.
class TItemsEngine {
 public:
  explicit TItemsEngine(const std::string& folder) : folder_(folder) {
    test::UseShortLockRetries(engine_);
    engine_.Start("vaskor.lck", TServerSettings{});
  }
  ~TItemsEngine() {
    // The users' cursors must be closed while the engine still runs, so they go before Stop.
    // Without this the member order would destroy them only after it.
    users_.clear();
    engine_.Stop();
  }
  void CreateItems(int32_t rows) {
    TDataSession* session = engine_.CreateSession();
    auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder_, false, false, false));
    std::vector<TFieldDescriptor> fields = {Field(1, "id", fdInteger), Field(2, "name", fdString, 20),
                                            Field(3, "amount", fdInteger)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    // The primary index is on the id and unique. A second append of the same id therefore raises a
    // key violation, which the racing test relies on.
    indexes[0].FieldNumbers[0] = 1;
    indexes[0].FieldCount = 1;
    indexes[0].Unique = 1;
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    TDataCursor* cursor = TDataCursor::Create(*db);
    cursor->SetTableName("items");
    cursor->SetExclusive(true);
    cursor->CreateTable(0, 1, 0, false, "", "items", 1024, 512, 0, nullptr, {}, {}, false, fields, 0, indexes,
                        true);
    std::vector<uint8_t> record(cursor->RecordSize());
    for (int32_t id = 1; id <= rows; ++id) {
      cursor->InitRecord(record.data());
      uint8_t bytes[4];
      // Each row gets its id as its amount as well, so a reader can check any of these rows
      // without a list: row 37 holds 37.
      PutInt32LE(bytes, id);
      cursor->PutField(1, record.data(), false, false, bytes);
      PutInt32LE(bytes, id);
      cursor->PutField(3, record.data(), false, false, bytes);
      cursor->AppendRecord(record.data(), false, true);
    }
    cursor->CloseCursor();
    cursor->Destroy();
    // Cursor, database and session are ended from the inside out, so that nothing keeps the table
    // open when the function returns and other sessions can use it.
    session->CloseDatabase(db);
    engine_.FreeSession(session);
  }
  TUser& NewUser() {
    users_.push_back(std::make_unique<TUser>(engine_, folder_));
    return *users_.back();
  }
  // Whether verify finds "items" sound; no user may have it open.
  bool Verify() {
    TDataSession* session = engine_.CreateSession();
    auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Check", folder_, false, false, false));
    TDataCursor* cursor = TDataCursor::Create(*db);
    cursor->SetTableName("items");
    // The check needs the table for itself. With a user still on it the table could not be had
    // exclusively, so tests end their engine first and verify with a new one.
    cursor->SetExclusive(true);
    const bool sound = cursor->RepairTable(true, false, false, false, false);
    cursor->Destroy();
    session->CloseDatabase(db);
    engine_.FreeSession(session);
    return sound;
  }
  // Table-lock waits of seconds, for sessions that write in turn from threads of their own.
  void UsePatientTableLocks() {
    engine_.SetTableReadLockRetryCount(2000);
    engine_.SetTableReadLockWaitTime(3);
    engine_.SetTableWriteLockRetryCount(2000);
    engine_.SetTableWriteLockWaitTime(3);
  }

 private:
  std::string folder_;
  TDataEngine engine_;
  std::vector<std::unique_ptr<TUser>> users_;
};

class SessionTablesTest : public ::testing::Test {
 protected:
  // The engine is a temporary and ends with this statement. No file is open when the test body
  // starts, which matters to tests that fork a child.
  void SetUp() override { TItemsEngine(dir_.Path()).CreateItems(kRows); }
  test::TempDir dir_;
};

// Whether the reader still caches the record of row `id` (ids were appended in order: row n is record n).
bool Cached(TDataTable& table, int32_t id) {
  return table.DataFile().FindCached(id) != nullptr;
}

TEST_F(SessionTablesTest, AnotherSessionsChangesReachTheReader) {
  TItemsEngine process(dir_.Path());
  TUser& writer = process.NewUser();
  TUser& reader = process.NewUser();
  // The reader looks at each row first, so its cache and headers are filled with the old state.
  // Correct answers below then depend on its noticing the writer's changes.
  for (int32_t id = 1; id <= kRows; ++id) ASSERT_EQ(reader.Amount(id), id);
  const int32_t pagesBefore = reader.Table().IndexFile().GetUnitCount();

  struct TStep {
    const char* Name;
    std::function<void()> Change;
    std::vector<std::pair<int32_t, int32_t>> Expected;  // id, amount (-1: gone)
  };
  const TStep steps[] = {
      {"one append", [&] { writer.Append(kRows + 1, 5); }, {{kRows + 1, 5}, {1, 1}}},
      {"appends that split index pages",
       [&] {
         for (int32_t id = kRows + 2; id <= 2 * kRows; ++id) writer.Append(id, id);
       },
       {{kRows + 2, kRows + 2}, {2 * kRows, 2 * kRows}, {kRows / 2, kRows / 2}}},
      {"deleted rows",
       [&] {
         writer.Delete(7);
         writer.Delete(kRows + 3);
       },
       {{7, -1}, {kRows + 3, -1}, {8, 8}}},
      {"a changed row", [&] { writer.Change(9, 900); }, {{9, 900}, {10, 10}}},
      {"a deleted row's slot taken again", [&] { writer.Append(3 * kRows, 33); }, {{3 * kRows, 33}, {7, -1}}},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    for (const auto& [id, amount] : step.Expected) EXPECT_EQ(reader.Amount(id), amount) << "id " << id;
  }
  EXPECT_GT(reader.Table().IndexFile().GetUnitCount(), pagesBefore);
  for (int32_t id = 1; id <= 2 * kRows; ++id) {
    // The expected state after all steps: ids 7 and 403 are gone, 401 holds 5, 9 holds 900, and
    // the others still hold their own id. The row with id 1200 lies outside this loop but is part
    // of the count.
    const int32_t expected = id == 7 || id == kRows + 3 ? -1 : (id == kRows + 1 ? 5 : (id == 9 ? 900 : id));
    ASSERT_EQ(reader.Amount(id), expected) << "id " << id;
  }
  // Of 800 rows two were deleted and one was added again, which makes 799 for both sessions.
  EXPECT_EQ(reader.Count(), writer.Count());
}

// Sessions of one process append from threads of their own, each now and then finding its own rows
// and one of another's, while the caches of all take in each other's writes: every row lands once,
// every session finds all of them, and verify finds the table sound.
TEST_F(SessionTablesTest, SessionsAppendingFromThreadsAllSeeEveryRow) {
  constexpr int32_t kWriters = 6;
  constexpr int32_t kEach = 150;
  // The optional lets the test end this engine, with all its users, before a new engine verifies
  // the table.
  std::optional<TItemsEngine> process(dir_.Path());
  process->UsePatientTableLocks();
  std::vector<TUser*> users;
  for (int32_t w = 0; w < kWriters; ++w) users.push_back(&process->NewUser());
  // The ids of the writers lie 10,000 apart, so they meet neither each other nor the first 400
  // rows: writer 2 gives its row 7 the id 30007.
  const auto idOf = [](int32_t writer, int32_t n) { return (writer + 1) * 10'000 + n; };
  // Each thread writes only to its own entry, and the main thread reads them after the joins, so
  // no lock is needed around the list.
  std::vector<std::string> failures(kWriters);
  {
    std::vector<std::thread> threads;
    for (int32_t w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        TUser& user = *users[static_cast<size_t>(w)];
        const int32_t neighbour = (w + 1) % kWriters;
        // An exception that leaves a thread's function would end the whole program. Failures are
        // therefore thrown inside, caught here and kept as text for the main thread to check.
        try {
          for (int32_t n = 0; n < kEach; ++n) {
            user.Append(idOf(w, n), n);
            // After each tenth append the session looks up an earlier row of its own: at n = 9 it
            // is row 4. The caches have taken in writes of others by then.
            if (n % 10 == 9 && user.Amount(idOf(w, n / 2)) != n / 2) {
              throw std::runtime_error("own row " + std::to_string(idOf(w, n / 2)) + " not found");
            }
            // A row of another session is there or not yet, but never with another amount.
            const int32_t theirs = user.Amount(idOf(neighbour, n / 3));
            if (theirs != -1 && theirs != n / 3) throw std::runtime_error("another's row changed");
          }
        } catch (const std::exception& error) {
          failures[static_cast<size_t>(w)] = error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>(kWriters));
  for (TUser* user : users) {
    for (int32_t w = 0; w < kWriters; ++w) {
      for (int32_t n = 0; n < kEach; ++n) ASSERT_EQ(user->Amount(idOf(w, n)), n) << idOf(w, n);
    }
    EXPECT_EQ(user->Amount(kRows), kRows);
    // All sessions must agree on 400 + 6 * 150 = 1300 rows.
    EXPECT_EQ(user->Count(), kRows + kWriters * kEach);
  }
  process.reset();
  TItemsEngine after(dir_.Path());
  EXPECT_TRUE(after.Verify());
}

// Sessions of one process race to append the same ids in pairs, so that appends handed to the session
// holding the write lock meet both kinds of outcome: of each id exactly one append lands and the other
// fails with a key violation of its own, and the failure costs no other append.
TEST_F(SessionTablesTest, SessionsRacingForTheSameIdsLandEachOnceAndFailOnlyTheirOwn) {
  constexpr int32_t kWriters = 8;
  constexpr int32_t kIds = 120;
  constexpr int32_t kFirstId = 50'000;
  std::optional<TItemsEngine> process(dir_.Path());
  process->UsePatientTableLocks();
  std::vector<TUser*> users;
  for (int32_t w = 0; w < kWriters; ++w) users.push_back(&process->NewUser());
  struct TOutcome {
    std::vector<int32_t> Landed;
    int32_t Violations = 0;
    std::string Failure;
  };
  std::vector<TOutcome> outcomes(kWriters);
  {
    std::vector<std::thread> threads;
    for (int32_t w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        TUser& user = *users[static_cast<size_t>(w)];
        TOutcome& outcome = outcomes[static_cast<size_t>(w)];
        // Writers 2k and 2k + 1 try the same ids; the amount tells which writer landed a row.
        const int32_t first = kFirstId + (w / 2) * kIds;
        try {
          for (int32_t id = first; id < first + kIds; ++id) {
            // The code is taken without ending the loop, as a key violation is an expected outcome
            // here. Any other error ends this writer and is reported in its Failure.
            const uint16_t code = test::ErrorCodeOf([&] { user.Append(id, w); });
            if (code == VASKOR_KEYVIOL) {
              ++outcome.Violations;
              continue;
            }
            if (code != 0) throw std::runtime_error("append of " + std::to_string(id) + " raised " + std::to_string(code));
            outcome.Landed.push_back(id);
          }
        } catch (const std::exception& error) {
          outcome.Failure = error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int32_t w = 0; w < kWriters; ++w) {
    const TOutcome& outcome = outcomes[static_cast<size_t>(w)];
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_EQ(outcome.Failure, "");
    // Each try either landed or met a violation, so the two add up to 120. An append lost without
    // an error is not seen by this sum, but by the lookups that follow.
    EXPECT_EQ(static_cast<int32_t>(outcome.Landed.size()) + outcome.Violations, kIds);
    // The stored amount is the number of the writer, so this also catches a row that was reported
    // as landed by one writer but holds the other's values.
    for (const int32_t id : outcome.Landed) ASSERT_EQ(users[0]->Amount(id), w) << id;
  }
  for (int32_t pair = 0; pair < kWriters / 2; ++pair) {
    const size_t landed = outcomes[static_cast<size_t>(2 * pair)].Landed.size() +
                          outcomes[static_cast<size_t>(2 * pair + 1)].Landed.size();
    // Together a pair lands each of its 120 ids exactly once. More would mean a duplicate key,
    // less an id on which both writers failed.
    EXPECT_EQ(landed, static_cast<size_t>(kIds)) << "pair " << pair;
  }
  for (TUser* user : users) {
    // A read brings the session's cursor up to the others' appends first.
    ASSERT_NE(user->Amount(kFirstId), -1);
    // Only one append of each pair counts: 400 + 4 * 120 = 880 rows.
    EXPECT_EQ(user->Count(), kRows + kWriters / 2 * kIds);
  }
  process.reset();
  TItemsEngine after(dir_.Path());
  EXPECT_TRUE(after.Verify());
}

// A transaction's appends and changes stay its own session's until it commits: another session of the
// process finds none of them meanwhile, and all of them after a commit, none after a rollback.
TEST_F(SessionTablesTest, ATransactionsChangesReachAnotherSessionOnlyByItsCommit) {
  const struct {
    const char* Name;
    bool Commit;
  } cases[] = {{"commit", true}, {"rollback", false}};
  TItemsEngine process(dir_.Path());
  TUser& writer = process.NewUser();
  TUser& reader = process.NewUser();
  int32_t next = 2 * kRows;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The two rounds use separate ids: 801 to 840 for the commit and 842 to 881 for the rollback,
    // so rows committed in the first do not meet those of the second.
    const int32_t first = ++next;
    next += 40;
    ASSERT_EQ(reader.Amount(5), 5);
    const int32_t countBefore = reader.Count();
    writer.Database().StartTransaction(true);
    // Enough appends to split index pages inside the transaction.
    for (int32_t id = first; id < first + 40; ++id) writer.Append(id, 7);
    writer.Change(5, 500);
    EXPECT_EQ(writer.Amount(first), 7) << "the transaction sees its own appends";
    EXPECT_EQ(reader.Amount(first), -1);
    // The first and the last of the new ids are both asked for, since the appends split index
    // pages and could show in one part of the index and not in another.
    EXPECT_EQ(reader.Amount(first + 39), -1);
    // The reader is not refused while the transaction is open; it gets the committed state, with
    // the old amount and the old count.
    EXPECT_EQ(reader.Amount(5), 5);
    EXPECT_EQ(reader.Count(), countBefore);
    if (c.Commit) {
      writer.Database().Commit(true, true, true);
    } else {
      writer.Database().Rollback(true);
    }
    for (int32_t id = first; id < first + 40; ++id) ASSERT_EQ(reader.Amount(id), c.Commit ? 7 : -1) << id;
    EXPECT_EQ(reader.Amount(5), c.Commit ? 500 : 5);
    EXPECT_EQ(writer.Amount(first), c.Commit ? 7 : -1);
    EXPECT_EQ(reader.Count(), countBefore + (c.Commit ? 40 : 0));
    EXPECT_EQ(writer.Count(), reader.Count());
    // Row 5 gets its first amount back, because the next round starts by expecting it. After a
    // rollback there is nothing to put back.
    if (c.Commit) writer.Change(5, 5);
  }
}

// The child opens the table before the parent's sessions read and write and changes it only after them,
// so that it has to catch up with the parent's change first; both use short lock retries, so neither
// works while the other does.
TEST_F(SessionTablesTest, AChangeOfAnotherProcessDropsEverything) {
  struct TCase {
    const char* Name;
    int32_t ParentAdds;  // 0: the parent's sessions write nothing before the child
    int32_t ChildAdds;
    int32_t ChildDeletes;
  };
  // The table lives on from one case to the next, so each uses ids of its own: the first adds 801
  // and deletes 11, the second adds 802 and 803 and deletes 12.
  const TCase cases[] = {{"alone", 0, 2 * kRows + 1, 11},
                         {"after a change of the process", 2 * kRows + 2, 2 * kRows + 3, 12}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TChildProcess child([&](TChildProcess& self) {
      TItemsEngine other(dir_.Path());
      TUser& user = other.NewUser();
      // Single letters keep the two processes in step: the child says 'o' once its table is open,
      // waits for 'w' before it writes, and says 'd' when done. A broken exchange ends it with 10
      // or 11, which Finish hands to the parent.
      if (!self.Tell('o') || !self.Await('w')) return 10;
      user.Append(c.ChildAdds, 77);
      user.Delete(c.ChildDeletes);
      return self.Tell('d') ? 0 : 11;
    });
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.Await('o'));
    TItemsEngine process(dir_.Path());
    TUser& writer = process.NewUser();
    TUser& reader = process.NewUser();
    // These reads bring record 30 into the reader's cache, which is what must have gone after the
    // child's write.
    for (int32_t id = 20; id <= 50; ++id) ASSERT_EQ(reader.Amount(id), id);
    if (c.ParentAdds != 0) writer.Append(c.ParentAdds, 66);
    ASSERT_TRUE(child.Tell('w'));
    ASSERT_TRUE(child.Await('d'));
    EXPECT_EQ(child.Finish(), 0);

    EXPECT_EQ(reader.Amount(c.ChildAdds), 77);
    // This has to be asked before row 30 is read again further down. The lookup just above made
    // the reader notice the foreign write, and that lookup itself does not need record 30.
    EXPECT_FALSE(Cached(reader.Table(), 30)) << "a change of another process leaves nothing cached";
    EXPECT_EQ(reader.Amount(c.ChildDeletes), -1);
    if (c.ParentAdds != 0) {
      EXPECT_EQ(reader.Amount(c.ParentAdds), 66);
    }
    EXPECT_EQ(reader.Amount(30), 30);
    EXPECT_EQ(reader.Count(), writer.Count());
  }
}

}  // namespace
}  // namespace vaskor
