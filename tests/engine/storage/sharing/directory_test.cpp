// Tests of the database directory on disk and in the in-memory database "Memory": creating, opening,
// closing, renaming and deleting tables, the lock file's slots, which tables exist, unique temporary names,
// tables kept open, restricted and unrestricted transactions (also beyond a small cache), and what the
// database does with its cursors and statements when it goes. A second session on the same database stands in
// for another user of the files.
#include "engine/storage/sharing/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/engineerror.h"
#include "platform/rtl/bytes.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/files/enginefile.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/sharing/lockfile.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/net/socket.h"
#include "tests/support/error_code.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using test::RaisedCode;
using test::RaisedError;
using test::TRaisedError;

constexpr size_t kValueAt = 26;  // the first character of Name

// A record appended as a cursor's post does it (written at once outside a transaction).
void Append(TDataTable& table, char value) {
  // The record goes behind the last physical one, so slots of deleted records are not taken again
  // and the first append to an empty table is record 1.
  const int32_t number = table.GetPhysicalRecordCount() + 1;
  TRecord* record = nullptr;
  ASSERT_TRUE(table.GetRecord(nullptr, number, false, kDirectionNone, record));
  record->SetStatus(0);
  record->SetNextFree(number);
  record->SetRecordID(table.NextRecordID());
  record->Data()[kValueAt - 1] = 1;
  record->Data()[kValueAt] = static_cast<uint8_t>(value);
  // Marked before it is given back, because the pointer belongs to the cache again after
  // ReleaseRecord.
  record->SetDirty(true);
  table.ReleaseRecord(record);
  table.IncRecordCount();
  // Inside a transaction this leaves the change in the cache until a commit, which is how the
  // tests tell an uncommitted append from a written one.
  table.WriteChanges(false, true, false, false, false);
}

// A record that cannot be had reads as '\0', which no test appends, so the comparison fails
// instead of the test crashing. A record that was had is released again.
char Value(TDataTable& table, int32_t number) {
  TRecord* record = nullptr;
  if (!table.GetRecord(nullptr, number, false, kDirectionNone, record) || record == nullptr) return '\0';
  const char value = static_cast<char>(record->Data()[kValueAt]);
  table.ReleaseRecord(record);
  return value;
}

// A cursor as the database sees it: its free operation closes its table and tries to unregister.
class TFakeCursor : public TDirectoryCursor {
 public:
  TFakeCursor(TDataDirectory& database, std::vector<std::string>& log, std::string name,
              TDataTable* table = nullptr)
      : database_(database), log_(log), name_(std::move(name)), table_(table) {}
  // Writes into the log what the database did, in its order. While the database itself frees its
  // cursors, RemoveCursor is expected to find nothing, so the entry stays "free a" without the
  // addition.
  void FreeCursor() noexcept override {
    const bool unregistered = database_.RemoveCursor(this) != nullptr;
    log_.push_back("free " + name_ + (unregistered ? " unregistered" : ""));
    if (table_ != nullptr) {
      // The method is noexcept, and an exception leaving it would end the process. A refused close
      // is turned into a log entry that spoils the expected list.
      try {
        database_.CloseTable(table_, false);
      } catch (...) {
        log_.push_back("close failed");
      }
    }
  }
  void SetCallbackOwner(void* thread) override { Owner = thread; }
  void* Owner = nullptr;

 private:
  TDataDirectory& database_;
  std::vector<std::string>& log_;
  std::string name_;
  TDataTable* table_;
};

// The parameter picks the store: false for a folder on disk, true for the in-memory database.
// Every test of the fixture runs on both, and where the two differ the test asks Memory().
class DirectoryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    engine_.SetEngineSignature("VASKOR_TEST");
    test::UseShortLockRetries(engine_);
    // Runs before Start, so that the limits and extensions a derived fixture sets are in force
    // before any database or table is opened.
    ConfigureEngine();
    engine_.Start("vaskor.lck", TServerSettings{});
    session_ = NewSession();
    db_ = OpenDatabase(*session_);
  }
  // Sessions and databases that a test leaves open are the engine's to end; the pointers kept in
  // the fixture own nothing.
  void TearDown() override { engine_.Stop(); }
  virtual void ConfigureEngine() {}

  bool Memory() const { return GetParam(); }
  TDataSession* NewSession() {
    TDataSession* session = engine_.CreateSession();
    // Few and short retries, so that a test provoking a lock conflict gets its error quickly.
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    return session;
  }
  TDataDirectory* OpenDatabase(TDataSession& session, bool keepTablesOpen = false) {
    TSessionDatabase* database =
        Memory() ? session.OpenDatabase("Memory", "", false, false, keepTablesOpen)
                 : session.OpenDatabase("Shop", dir_.Path(), false, false, keepTablesOpen);
    auto* directory = dynamic_cast<TDataDirectory*>(database);
    EXPECT_NE(directory, nullptr) << "the session makes database directories";
    return directory;
  }
  // The table comes back open and exclusive, and the caller has to close it before anyone can open
  // it shared.
  TDataTable* Create(TDataDirectory& db, const std::string& name, const TTableCreateMode& mode = {}) {
    const std::vector<TFieldDescriptor> fields = test::NameAmountFields();
    return db.CreateTable(name, "", {}, fields, 0, test::PrimaryAndTextIndexes(), mode);
  }
  // Leaves the files but no open table object, so whatever opens the table next starts from the
  // stored headers.
  void CreateClosed(const std::string& name) { db_->CloseTable(Create(*db_, name), false); }
  // The name of a file of the database as the engine's file registry knows it.
  std::string FilePath(const std::string& file) const { return Memory() ? file : dir_ / file; }
  // Asks the engine rather than the file system, because the files of the in-memory database are
  // known only there.
  bool FileExists(const std::string& file) { return engine_.FileExists(FilePath(file), Memory()); }
  // The record count another user of the database reads from the files.
  uint32_t SeenRecordCount(const std::string& table) {
    // A new session has table objects of its own, so the count comes from the stored header and
    // not from what db_ holds in its cache. The open is shared and would be refused while someone
    // has the table exclusively.
    TDataSession* other = NewSession();
    TDataDirectory* db = OpenDatabase(*other);
    TDataTable* opened = db->OpenTable(table, "", true);
    const uint32_t count = opened->GetRecordCount();
    db->CloseTable(opened, false);
    engine_.FreeSession(other);
    return count;
  }

  // Declared before the engine and so destroyed after it: the folder outlives everything that may
  // still have files open in it.
  test::TempDir dir_;
  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  TDataDirectory* db_ = nullptr;
};

// The generator supplies the last part of the test names, so a failure reads ".../Disk" or
// ".../Memory" instead of an index.
INSTANTIATE_TEST_SUITE_P(Stores, DirectoryTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Memory" : "Disk";
                         });

// ---- The database itself

TEST_P(DirectoryTest, NamesItselfAndOpensItsLockFile) {
  EXPECT_EQ(db_->IsMemory(), Memory());
  EXPECT_FALSE(db_->IsRemote());
  EXPECT_FALSE(db_->ReadOnly());
  ASSERT_NE(db_->Locks(), nullptr);
  EXPECT_FALSE(db_->Locks()->Disabled());
  EXPECT_TRUE(FileExists("vaskor.lck"));
  // Messages name the folder, or the in-memory database by its name (it has no folder).
  EXPECT_EQ(db_->GetDatabaseName(), Memory() ? "Memory" : dir_.Path());
  // Closing no table at all is the simplest way to raise an error that carries the database's
  // name.
  const TRaisedError error = RaisedError([&] { db_->CloseTable(nullptr, false); });
  EXPECT_EQ(error.Code, VASKOR_OSENOENT);
  EXPECT_EQ(error.Database, db_->GetDatabaseName());
}

// The lock file's bytes: counter, n, then a length byte and the name of each slot's table.
std::string LockImage(int32_t counter, const std::vector<std::string>& names) {
  std::string entries;
  for (const std::string& name : names) entries += static_cast<char>(name.size()) + name;
  uint8_t header[8];
  PutInt32LE(header, counter);
  // The length counts its own four bytes but not the counter. For {"Items"} the entry takes 1 + 5
  // = 6 bytes, n is 10 and the whole image has 14 bytes; without names n is 4 and the image 8
  // bytes.
  PutInt32LE(header + 4, static_cast<int32_t>(4 + entries.size()));
  return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + entries;
}

// Reads through the engine's file class, so one comparison works for both stores. An empty file
// gives an empty string without a read.
std::string WholeFile(TDataEngine& engine, const std::string& path, bool inMemory) {
  TEngineFile file(engine);
  file.SetFileName(path);
  file.SetInMemory(inMemory);
  file.Open();
  std::string bytes(static_cast<size_t>(file.GetSize()), '\0');
  file.Seek(soBeginning, 0);
  if (!bytes.empty()) file.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  file.Close();
  return bytes;
}

// Shared opens give a table its slot, in the order first opened; creation and exclusive opens take
// none, and a table met again (by any user, in any case) keeps its slot without a rewrite.
TEST_P(DirectoryTest, LockFileListsTheTablesOpenedSharedInTheirOrder) {
  const std::string lockFile = db_->Locks()->FileName();
  EXPECT_EQ(WholeFile(engine_, lockFile, Memory()), LockImage(1, {}));
  CreateClosed("Orders");
  CreateClosed("Items");
  // Neither the creations above nor this exclusive open may touch the lock file, so the image
  // below is still the first one.
  db_->CloseTable(db_->OpenTable("orders", "", true, {.Exclusive = true}), false);
  EXPECT_EQ(WholeFile(engine_, lockFile, Memory()), LockImage(1, {}));

  TDataTable* items = db_->OpenTable("Items", "", true);
  ASSERT_NE(items->LockSlot(), nullptr);
  EXPECT_EQ(items->LockSlot()->SlotNumber(), 1);
  db_->CloseTable(items, false);
  // The counter goes up by one with each name added: 1 for the fresh file, 2 with "Items", 3 once
  // "orders" follows.
  EXPECT_EQ(WholeFile(engine_, lockFile, Memory()), LockImage(2, {"Items"}));
  // The extension is cut off and the spelling of this open is kept: the entry reads "orders",
  // although the table was created as "Orders".
  TDataTable* orders = db_->OpenTable("orders.dat", "", true);
  EXPECT_EQ(orders->LockSlot()->SlotNumber(), 2);
  db_->CloseTable(orders, false);
  EXPECT_EQ(WholeFile(engine_, lockFile, Memory()), LockImage(3, {"Items", "orders"}));

  // The second user writes the name in capitals and still gets slot 1, since slots are matched
  // without regard to case. A second entry would give the two users different slots for one table.
  TDataDirectory* other = OpenDatabase(*NewSession());
  TDataTable* again = other->OpenTable("ITEMS", "", true);
  EXPECT_EQ(again->LockSlot()->SlotNumber(), 1);
  other->CloseTable(again, false);
  items = db_->OpenTable("items", "", true);
  EXPECT_EQ(items->LockSlot()->SlotNumber(), 1);
  db_->CloseTable(items, false);
  // The counter is still 3, which shows that the repeated opens did not write the file again.
  EXPECT_EQ(WholeFile(engine_, lockFile, Memory()), LockImage(3, {"Items", "orders"}));
}

TEST_P(DirectoryTest, TablesCompareByTheirSlotsAndThoseWithoutComeFirst) {
  // Created in another order than they are opened below: "Items" gets slot 1 because it is the
  // first one opened shared, not because of its place here.
  for (const char* name : {"Orders", "Items", "Alone", "Single"}) CreateClosed(name);
  TDataTable* items = db_->OpenTable("Items", "", true);    // slot 1
  TDataTable* orders = db_->OpenTable("Orders", "", true);  // slot 2
  TDataTable* alone = db_->OpenTable("Alone", "", true, {.Exclusive = true});
  TDataTable* single = db_->OpenTable("Single", "", true, {.Exclusive = true});
  ASSERT_EQ(items->LockSlot()->SlotNumber(), 1);
  ASSERT_EQ(orders->LockSlot()->SlotNumber(), 2);
  ASSERT_EQ(alone->LockSlot(), nullptr);
  // A table without a slot sorts before any table with one, and two such tables compare equal, as
  // the pair alone and single shows.
  const struct {
    TDataTable* A;
    TDataTable* B;
    int Expected;
  } cases[] = {
      {items, orders, -1}, {orders, items, 1}, {items, items, 0},
      {alone, items, -1},  {orders, alone, 1}, {alone, single, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTableSlots(*c.A, *c.B), c.Expected) << c.A->Name() << " / " << c.B->Name();
  }
  for (TDataTable* table : {items, orders, alone, single}) db_->CloseTable(table, false);
}

TEST(DirectoryWithoutEngine, OpensReadOnlyWithoutLockFile) {
  // An engine that has not started has no lock map: nothing may be locked or written.
  test::TempDir dir;
  TDataEngine engine;
  // The session is built directly on an engine that Start was not called for, instead of being
  // made by it as in the other tests.
  TDataSession session(engine);
  auto* db = dynamic_cast<TDataDirectory*>(session.OpenDatabase("Shop", dir.Path(), false, false, false));
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(db->ReadOnly());
  EXPECT_EQ(db->Locks(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "vaskor.lck"));
}

// ---- Tables

TEST_P(DirectoryTest, CreatesOpensAndClosesTables) {
  TDataTable* created = Create(*db_, "Orders");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->IsOpen());
  EXPECT_TRUE(created->Exclusive()) << "a table is created exclusively";
  EXPECT_EQ(created->Uses(), 1);
  EXPECT_EQ(db_->FindTable("orders"), created);
  EXPECT_TRUE(FileExists("Orders.dat"));
  EXPECT_TRUE(FileExists("Orders.idx"));
  db_->CloseTable(created, false);
  EXPECT_EQ(db_->TableCount(), 0u) << "the last close frees the table";

  // From here the table is open shared under several spellings. Uses counts each counted open,
  // OpenCount just those whose SourceCursor and ResultCursor are equal.
  TDataTable* first = db_->OpenTable("orders", "", true, {.SourceCursor = true, .ResultCursor = true});
  EXPECT_FALSE(first->Exclusive());
  EXPECT_NE(first->LockSlot(), nullptr) << "a shared table takes its lock slot";
  EXPECT_EQ(first->OpenCount(), 1) << "SourceCursor and ResultCursor equal: one use of the second kind";
  // The two flags differ here, so Uses goes to 2 while OpenCount stays at 1.
  TDataTable* second = db_->OpenTable("ORDERS.DAT", "Bestellungen", true, {.SourceCursor = true});
  EXPECT_EQ(second, first) << "one shared object per table";
  EXPECT_EQ(first->Uses(), 2);
  EXPECT_EQ(first->OpenCount(), 1);
  EXPECT_EQ(db_->TableCount(), 1u);

  // Each close passes the flags of the open it answers, so that the count that open raised is the
  // one that goes down.
  db_->CloseTable(first, false, {.SourceCursor = true});
  EXPECT_EQ(first->Uses(), 1);
  db_->CloseTable(first, false, {.SourceCursor = true, .ResultCursor = true});
  // The last close by an SQL statement's cursor leaves a shared table on disk parked for the next one.
  ASSERT_EQ(db_->TableCount(), GetParam() ? 0u : 1u);
  // A parked table has no uses but keeps its object, and the next open gets the same one back. It
  // leaves the list only when CloseUnusedTables is called.
  if (!GetParam()) {
    EXPECT_TRUE(first->Parked());
    EXPECT_EQ(first->Uses(), 0);
    EXPECT_EQ(db_->OpenTable("orders", "", true, {.SourceCursor = true}), first);
    EXPECT_FALSE(first->Parked());
    db_->CloseTable(first, false, {.SourceCursor = true});
    db_->CloseUnusedTables();
    EXPECT_EQ(db_->TableCount(), 0u);
  }

  // Uncounted opens keep the table without uses until an uncounted close.
  TDataTable* work = db_->OpenTable("orders", "", false, {.Uncounted = true, .Exclusive = true});
  EXPECT_EQ(work->Uses(), 0);
  // Joins the same object without asking for exclusive use. As Uses stays 0 for both opens, the
  // single close below is enough to free the table.
  EXPECT_EQ(db_->OpenTable("orders", "", false, {.Uncounted = true}), work);
  db_->CloseTable(work, false, {.Uncounted = true});
  EXPECT_EQ(db_->TableCount(), 0u);
}

TEST_P(DirectoryTest, SaysWhichTablesExist) {
  CreateClosed("orders");
  CreateClosed("Items");
  // The name is brought to one form before the search: blanks around it, a folder part, the data
  // file's extension and the case make no difference.
  for (const std::string name : {"orders", "ORDERS", "orders.dat", " Orders.DAT ", "sub/orders"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(db_->TableExists(name, false, false));
    EXPECT_FALSE(db_->TableExists(name, true, false)) << "no table is open";
  }
  EXPECT_FALSE(db_->TableExists("order", false, false));
  EXPECT_FALSE(db_->TableExists("orders.idx", false, false)) << "a name with another extension";

  TDataTable* table = db_->OpenTable("orders", "", true);
  EXPECT_TRUE(db_->TableExists("Orders", true, false));
  db_->CloseTable(table, false);

  // The list starts with a leftover entry to show that the call replaces its content instead of
  // adding to it.
  std::vector<std::string> names{"stale"};
  db_->GetTableNames(names);
  // The order in which the names arrive is left open, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Items", "orders"}));
  if (Memory()) {
    // Files of other in-memory folders are not tables of this database.
    TEngineFile other(engine_);
    other.SetInMemory(true);
    // The engine knows the in-memory files of all folders, so the listing has to leave out names
    // that carry another folder.
    other.SetFileName("Elsewhere/ghost.dat");
    other.CreateFile();
    other.Close();
    db_->GetTableNames(names);
    EXPECT_EQ(names.size(), 2u);
  }
}

TEST_P(DirectoryTest, UsesOfATableExcludeConflictingOpensAndChanges) {
  CreateClosed("orders");
  TDataTable* shared = db_->OpenTable("orders", "", true);
  // The open fails on the uses of the same database, not on another session. The error names the
  // table as the caller calls it, "Bestellungen", and not as the file is called.
  const TRaisedError exclusive =
      RaisedError([&] { db_->OpenTable("orders", "Bestellungen", true, {.Exclusive = true}); });
  EXPECT_EQ(exclusive.Code, VASKOR_OSEACCES);
  EXPECT_EQ(exclusive.Table, "Bestellungen");
  EXPECT_EQ(exclusive.Database, db_->GetDatabaseName());
  EXPECT_EQ(RaisedCode([&] { Create(*db_, "orders"); }), VASKOR_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { db_->DeleteTable("orders"); }), VASKOR_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { db_->RenameTable("orders", *db_, "sales", false); }), VASKOR_OSEACCES);
  EXPECT_EQ(shared->Uses(), 1) << "nothing of the refused calls counted";
  db_->CloseTable(shared, false);

  // The other way round: an exclusive use keeps out a shared open, again within one database.
  TDataTable* alone = db_->OpenTable("orders", "", true, {.Exclusive = true});
  EXPECT_EQ(RaisedCode([&] { db_->OpenTable("orders", "", true); }), VASKOR_OSEACCES);
  db_->CloseTable(alone, false);
  EXPECT_TRUE(db_->TableExists("orders", false, false));
}

TEST_P(DirectoryTest, MissingAndForeignTablesAreReported) {
  // The failure comes after the search for the files, and the count below shows that the table
  // object made for the attempt is gone again.
  const TRaisedError missing = RaisedError([&] { db_->OpenTable("nothing", "", true); });
  EXPECT_EQ(missing.Code, VASKOR_OSENOENT);
  EXPECT_EQ(db_->TableCount(), 0u) << "a failed open leaves no table behind";

  CreateClosed("orders");
  TDataSession* other = NewSession();
  TDataDirectory* otherDb = OpenDatabase(*other);
  // The table is open and valid, but it belongs to the other directory. A close looks among the
  // directory's own tables, so it is refused with the same code as a null pointer.
  TDataTable* foreign = otherDb->OpenTable("orders", "", true);
  EXPECT_EQ(RaisedCode([&] { db_->CloseTable(foreign, false); }), VASKOR_OSENOENT);
  EXPECT_EQ(RaisedCode([&] { db_->CloseTable(nullptr, false); }), VASKOR_OSENOENT);
  EXPECT_EQ(foreign->Uses(), 1) << "the other database's table is untouched";
  otherDb->CloseTable(foreign, false);
}

TEST_P(DirectoryTest, RenamesAndDeletesTables) {
  CreateClosed("orders");
  db_->RenameTable("orders.dat", *db_, "sales", false);
  EXPECT_FALSE(FileExists("orders.dat"));
  EXPECT_FALSE(FileExists("orders.idx"));
  EXPECT_TRUE(FileExists("sales.dat"));
  EXPECT_TRUE(FileExists("sales.idx"));
  TDataTable* sales = db_->OpenTable("sales", "", true);
  db_->CloseTable(sales, false);

  // The last argument asks for a backup: the table keeps its name and its files change to .dbk and
  // .ibk, after which there is no table "sales" any more.
  db_->RenameTable("sales", *db_, "sales", true);
  EXPECT_FALSE(FileExists("sales.dat"));
  EXPECT_TRUE(FileExists("sales.dbk"));
  EXPECT_TRUE(FileExists("sales.ibk"));

  CreateClosed("items");
  // Deletes files that were made as "items", so the spelling must not matter on a file system that
  // tells cases apart either.
  db_->DeleteTable("Items");
  EXPECT_FALSE(FileExists("items.dat"));
  EXPECT_FALSE(FileExists("items.idx"));

  EXPECT_EQ(RaisedCode([&] { db_->DeleteTable("items"); }), VASKOR_OSENOENT);
  EXPECT_EQ(RaisedCode([&] { db_->RenameTable("items", *db_, "other", false); }), VASKOR_OSENOENT)
      << "a missing table is not renamed into nothing";
  EXPECT_FALSE(FileExists("other.dat"));
}

TEST_P(DirectoryTest, RenamesATableIntoAnotherDatabase) {
  if (Memory()) GTEST_SKIP() << "one in-memory database only";
  test::TempDir archive;
  CreateClosed("orders");
  // Both databases belong to the same session. The target is passed as an object, so the files can
  // move from one folder to the other under a new name.
  auto* target =
      dynamic_cast<TDataDirectory*>(session_->OpenDatabase("Archive", archive.Path(), false, false, false));
  ASSERT_NE(target, nullptr);
  db_->RenameTable("orders", *target, "orders2020", false);
  EXPECT_FALSE(FileExists("orders.dat"));
  EXPECT_TRUE(target->TableExists("orders2020", false, false));
  TDataTable* moved = target->OpenTable("orders2020", "", true);
  // Two fields, as the table was created with: the description came along inside the moved file.
  EXPECT_EQ(moved->GetFieldCount(), 2);
  target->CloseTable(moved, false);
}

TEST_P(DirectoryTest, OpeningATableWhoseIndexFileIsGoneMakesItAnew) {
  CreateClosed("orders");
  TEngineFile index(engine_);
  index.SetInMemory(Memory());
  index.SetFileName(FilePath("orders.idx"));
  // Removed behind the database's back while no table object has it open, so the loss shows only
  // at the next open.
  index.DeleteFile();
  ASSERT_FALSE(FileExists("orders.idx"));

  TDataTable* table = db_->OpenTable("orders", "", true);
  EXPECT_TRUE(table->IndexRecreated());
  EXPECT_TRUE(FileExists("orders.idx"));
  // The cursor's rebuild of the default indexes, which the new file needs to pass the header checks.
  table->SetPrimaryIndexDef(DefaultPrimaryIndex());
  // Writes the new definition out, so that the file on disk is complete before the table is
  // closed.
  table->WriteChanges(false, false, false, false, true);
  db_->CloseTable(table, false);
  // This second open is the real check: the index file made anew is accepted as it stands and is
  // not made again.
  table = db_->OpenTable("orders", "", true);
  EXPECT_FALSE(table->IndexRecreated());
  EXPECT_TRUE(table->HasDefaultPrimaryIndex());
  db_->CloseTable(table, false);
}

TEST_P(DirectoryTest, KeepsTablesOpenForReuse) {
  CreateClosed("orders");
  TDataSession* keeper = NewSession();
  // Only this database keeps tables. db_ does not, so the table it created is fully closed before
  // the keeper opens it.
  TDataDirectory* db = OpenDatabase(*keeper, true);
  ASSERT_TRUE(db->KeepTablesOpen());

  TDataTable* table = db->OpenTable("orders", "", true);
  db->CloseTable(table, false);
  ASSERT_EQ(db->TableCount(), 1u) << "a shared table stays in the list";
  EXPECT_TRUE(table->IsOpen());
  EXPECT_EQ(table->Uses(), 0);
  EXPECT_TRUE(table->DataFile().IsOpen()) << "with its files open";
  EXPECT_EQ(db->OpenTable("orders", "", true), table) << "and is reused";
  // The object is back in the list without uses, which is the state the exclusive open below has
  // to cope with.
  db->CloseTable(table, false);

  // An exclusive open needs the files alone: the kept table closes them first.
  TDataTable* alone = db->OpenTable("orders", "", true, {.Exclusive = true});
  EXPECT_TRUE(alone->Exclusive());
  EXPECT_EQ(alone->LockSlot(), nullptr);
  db->CloseTable(alone, false);
  EXPECT_EQ(db->TableCount(), 0u) << "an exclusive table is not kept";

  table = db->OpenTable("orders", "", true);
  db->CloseTable(table, false);
  ASSERT_EQ(db->TableCount(), 1u);
  db->DeleteTable("orders");  // kept only: it is closed for real and its files deleted
  EXPECT_EQ(db->TableCount(), 0u);
  EXPECT_FALSE(FileExists("orders.dat"));

  CreateClosed("items");
  table = db->OpenTable("items", "", true);
  db->CloseTable(table, false);
  // The call for databases that keep tables: the kept one has no uses, so it is closed and leaves
  // the list.
  db->CloseUnusedTables();
  EXPECT_EQ(db->TableCount(), 0u);
}

TEST_P(DirectoryTest, CreatesOverATableKeptOpen) {
  CreateClosed("orders");
  TDataSession* keeper = NewSession();
  TDataDirectory* db = OpenDatabase(*keeper, true);
  TDataTable* kept = db->OpenTable("orders", "", true);
  // With one record in the old files, the count of 0 below shows that the creation emptied them.
  Append(*kept, 'k');
  db->CloseTable(kept, false);
  // The kept table has no uses, so it does not block the creation as an open one would.
  TDataTable* created = Create(*db, "orders");
  EXPECT_EQ(created, kept) << "the kept object creates the files anew";
  EXPECT_TRUE(created->Exclusive());
  EXPECT_EQ(created->GetRecordCount(), 0u);
  db->CloseTable(created, false);
  EXPECT_EQ(db->TableCount(), 0u);
}

// ---- Unique table names

TEST_P(DirectoryTest, UniqueTableNamesAreReservedAndCarryTheProcessId) {
  const std::string first = db_->GetUniqueTableName();
  const std::string second = db_->GetUniqueTableName();
  EXPECT_NE(first, second) << "the first name is reserved although no table was made";
  // Starting with the process id keeps two processes working in one folder from picking the same
  // names.
  EXPECT_EQ(first.rfind(std::to_string(getpid()) + "_", 0), 0u) << first;
  EXPECT_TRUE(first.ends_with(".dat"));
  EXPECT_TRUE(FileExists(first)) << "the reservation is the data file itself";
  EXPECT_TRUE(db_->TableExists(first, false, true));

  // The table is made over its reservation, and a reservation not used is deleted like a table.
  TDataTable* table = Create(*db_, first, {.TempTable = true});
  // The appended record is read back after the next open, which shows that the table really took
  // the place of the empty reservation.
  Append(*table, 't');
  db_->CloseTable(table, false);
  // The close after the creation left the files in place. Only this open, itself marked as
  // temporary, makes the last close delete them.
  table = db_->OpenTable(first, "", true, {.TempTable = true});
  EXPECT_EQ(Value(*table, 1), 't');
  db_->CloseTable(table, false);
  EXPECT_FALSE(FileExists(first)) << "an opened temporary table's files go with its last close";
  db_->DeleteTable(second);
  EXPECT_FALSE(FileExists(second));

  // A name whose data file exists already, made by anyone, is never handed out.
  const std::string prefix = first.substr(0, first.rfind('_') + 1);
  // These files are made past the directory, so it can know of them only by looking at the store.
  for (const std::string taken : {"2", "3"}) {
    TEngineFile file(engine_);
    file.SetInMemory(Memory());
    file.SetFileName(FilePath(prefix + taken + ".dat"));
    file.CreateFile();
    file.Close();
  }
  // The numbers are tried from the lowest one up: 0 and 1 were given back above, 2 and 3 are taken
  // by the loop's files, so the third call arrives at 4.
  EXPECT_EQ(db_->GetUniqueTableName(), prefix + "0.dat") << "both names are free again";
  EXPECT_EQ(db_->GetUniqueTableName(), prefix + "1.dat");
  EXPECT_EQ(db_->GetUniqueTableName(), prefix + "4.dat");
}

class TempExtensionDirectoryTest : public DirectoryTest {
 protected:
  // Temporary tables get extensions of their own here. With the usual settings a wrong choice
  // between the two sets would not show.
  void ConfigureEngine() override {
    engine_.SetTableDataTempExtension(".tdt");
    engine_.SetTableIndexTempExtension(".tix");
    engine_.SetTableBlobTempExtension(".tbl");
  }
};

// An instantiation covers the tests written for the fixture it names, so the tests of the base
// fixture are not run again with these extensions.
INSTANTIATE_TEST_SUITE_P(Stores, TempExtensionDirectoryTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Memory" : "Disk";
                         });

TEST_P(TempExtensionDirectoryTest, UniqueNamesUseTheExtensionsTheTableIsMadeWith) {
  // The argument says what the name is for. The reservation must carry the extension under which
  // the table's data file is made later, or the creation would leave the reserved file behind.
  const std::string temporary = db_->GetUniqueTableName(true);
  EXPECT_TRUE(temporary.ends_with(".tdt")) << temporary;
  EXPECT_TRUE(FileExists(temporary));
  EXPECT_TRUE(db_->TableExists(temporary, false, true));
  EXPECT_FALSE(db_->TableExists(temporary, false, false)) << "not a table of the ordinary extensions";

  TDataTable* table = Create(*db_, temporary, {.TempTable = true});
  // Cuts off the four characters of ".tdt"; the table's own name carries no extension.
  const std::string base = temporary.substr(0, temporary.size() - 4);
  EXPECT_EQ(table->Name(), base);
  EXPECT_TRUE(FileExists(base + ".tix"));
  EXPECT_FALSE(FileExists(base + ".dat"));
  db_->CloseTable(table, false);

  const std::string ordinary = db_->GetUniqueTableName(false);
  EXPECT_TRUE(ordinary.ends_with(".dat")) << ordinary;
  EXPECT_TRUE(FileExists(ordinary));
  EXPECT_TRUE(db_->TableExists(ordinary, false, false));
}

// ---- Transactions

TEST_P(DirectoryTest, UnrestrictedTransactionCommitsOrRollsBackEveryOpenTable) {
  CreateClosed("orders");
  CreateClosed("items");
  TDataTable* orders = db_->OpenTable("orders", "", true);
  TDataTable* items = db_->OpenTable("items", "", true);
  // Written before the transaction, so it is part of the state that the rollback has to restore.
  Append(*orders, 'a');
  const std::string before = Memory() ? std::string() : test::ReadWholeFile(dir_ / "orders.dat");

  db_->StartTransaction(false);
  ASSERT_TRUE(db_->InTransaction());
  EXPECT_FALSE(db_->RestrictedTransaction());
  EXPECT_TRUE(db_->Locks()->TransactionLocked());
  EXPECT_TRUE(orders->InTransaction());
  EXPECT_TRUE(items->InTransaction());
  db_->StartTransaction(false);  // a start inside a transaction does nothing
  EXPECT_TRUE(db_->InTransaction());

  Append(*orders, 'b');
  Append(*items, 'x');
  EXPECT_EQ(orders->GetRecordCount(), 2u);
  EXPECT_EQ(SeenRecordCount("orders"), 1u) << "nothing reaches the files before the commit";
  db_->Rollback(false);
  // The rollback must undo three things: the transaction itself, the database-wide lock and the
  // state of each joined table, including the physical count that decides where the next record
  // goes.
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_FALSE(db_->Locks()->TransactionLocked());
  EXPECT_FALSE(orders->InTransaction());
  EXPECT_EQ(orders->GetRecordCount(), 1u) << "the headers as before the transaction";
  EXPECT_EQ(orders->GetPhysicalRecordCount(), 1);
  EXPECT_EQ(items->GetRecordCount(), 0u);
  if (!Memory()) {
    EXPECT_EQ(test::ReadWholeFile(dir_ / "orders.dat"), before);
  }
  // Ending a transaction that does not exist is allowed both ways, so callers need not ask first.
  db_->Rollback(false);  // without a transaction: nothing
  db_->Commit(true, true, false);

  db_->StartTransaction(false);
  // The rollback set the physical count back to 1, so this append lands in record 2, where the
  // dropped 'b' had been.
  Append(*orders, 'c');
  Append(*items, 'y');
  db_->Commit(true, true, false);
  EXPECT_FALSE(db_->InTransaction());
  // A commit takes the write lock on top of the transaction lock, so both are checked to be free.
  EXPECT_FALSE(db_->Locks()->TransactionLocked());
  EXPECT_FALSE(db_->Locks()->WriteLocked());
  EXPECT_EQ(SeenRecordCount("orders"), 2u);
  EXPECT_EQ(SeenRecordCount("items"), 1u);
  EXPECT_EQ(Value(*orders, 2), 'c');
  db_->CloseTable(orders, false);
  db_->CloseTable(items, false);
}

TEST_P(DirectoryTest, TablesOpenedDuringAnUnrestrictedTransactionJoinIt) {
  CreateClosed("orders");
  CreateClosed("items");
  // Started while no table is open: tables join such a transaction at the moment they are opened.
  db_->StartTransaction(false);
  TDataTable* orders = db_->OpenTable("orders", "", true);
  EXPECT_TRUE(orders->InTransaction());
  TDataTable* result = db_->OpenTable("items", "", true, {.ResultCursor = true});
  EXPECT_FALSE(result->InTransaction()) << "a result set's table does not join";
  Append(*orders, 'j');
  // This is the table's last use, but its changes exist only in its cache. Freeing the object now
  // would lose them before a commit could write them.
  db_->CloseTable(orders, false);
  EXPECT_EQ(db_->FindTable("orders"), orders) << "a table in the transaction stays until it ends";
  db_->Rollback(false);
  EXPECT_EQ(db_->FindTable("orders"), nullptr) << "the end closes the tables nothing uses";
  EXPECT_EQ(SeenRecordCount("orders"), 0u);
  // The result table never joined, so the end of the transaction left it open and it still needs
  // its own close.
  db_->CloseTable(result, false);
}

TEST_P(DirectoryTest, RestrictedTransactionCoversTheListedTablesOnly) {
  CreateClosed("orders");
  CreateClosed("items");
  CreateClosed("notes");
  TDataTable* items = db_->OpenTable("items", "", true);
  TDataTable* notes = db_->OpenTable("notes", "", true);
  // "orders" is listed first, yet "items" has the lower slot because it was opened shared above.
  // The transaction's own list must therefore come out in another order than this one.
  const std::vector<std::string> list = {"ORDERS.dat", "items"};
  db_->StartTransaction(false, list);
  ASSERT_TRUE(db_->InTransaction());
  EXPECT_TRUE(db_->RestrictedTransaction());
  EXPECT_FALSE(db_->Locks()->TransactionLocked()) << "no database-wide lock";
  TDataTable* orders = db_->FindTable("orders");
  ASSERT_NE(orders, nullptr) << "a listed table that was not open is opened";
  EXPECT_EQ(orders->Uses(), 0) << "without a use";
  EXPECT_TRUE(orders->InTransaction());
  EXPECT_TRUE(items->InTransaction());
  EXPECT_FALSE(notes->InTransaction());
  // Tables are taken in slot order, so two users who list the same tables differently lock them in
  // the same order and do not wait for each other in a circle.
  ASSERT_EQ(db_->TransactionTables().size(), 2u);
  // Slot order: "orders" and "items" got their slots from the lock file in the order they were made.
  EXPECT_LT(db_->TransactionTables()[0]->LockSlot()->SlotNumber(),
            db_->TransactionTables()[1]->LockSlot()->SlotNumber());
  // The lock sits in the slot of the listed table, which leaves other users free to work on the
  // tables that are not listed.
  EXPECT_NE(orders->LockSlot()->Flags() & lfTransactionLocked, 0);

  Append(*orders, 'o');
  // One call of the same helper, but "notes" is not part of the transaction, so its record is in
  // the file at once while that of "orders" is not.
  Append(*notes, 'n');  // outside the transaction: written at once
  EXPECT_EQ(SeenRecordCount("notes"), 1u);
  EXPECT_EQ(SeenRecordCount("orders"), 0u);
  // The second argument ends the transaction. With it the tables go that only the start had
  // opened, while "items" stays because this test still uses it.
  db_->Commit(false, true, false);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_TRUE(db_->TransactionTables().empty());
  EXPECT_EQ(db_->FindTable("orders"), nullptr) << "closed by the commit: no cursor uses it";
  EXPECT_FALSE(items->InTransaction());
  EXPECT_EQ(SeenRecordCount("orders"), 1u);

  // The same list works again: "orders" is opened anew for the transaction and closed again by the
  // rollback.
  db_->StartTransaction(false, list);
  Append(*items, 'i');
  db_->Rollback(false);
  EXPECT_EQ(items->GetRecordCount(), 0u);
  EXPECT_EQ(db_->FindTable("orders"), nullptr);
  db_->CloseTable(items, false);
  db_->CloseTable(notes, false);
}

TEST_P(DirectoryTest, CommitWithoutEndKeepsTheTransactionAndItsLock) {
  CreateClosed("orders");
  TDataTable* orders = db_->OpenTable("orders", "", true);
  db_->StartTransaction(false);
  Append(*orders, 'w');
  // With the second argument false the changes are written but the transaction goes on, so just
  // the write lock is given up.
  db_->Commit(false, false, false);
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_TRUE(orders->InTransaction());
  EXPECT_TRUE(db_->Locks()->TransactionLocked());
  EXPECT_FALSE(db_->Locks()->WriteLocked());
  EXPECT_EQ(SeenRecordCount("orders"), 1u) << "the changes are written";
  // Record 'w' is already in the file, so it belongs to the state a later rollback returns to; 'v'
  // does not.
  Append(*orders, 'v');
  db_->Rollback(false);
  EXPECT_EQ(orders->GetRecordCount(), 1u) << "only what came after the commit is dropped";
  db_->CommitIfActive();  // nothing to do
  db_->StartTransaction(false);
  Append(*orders, 'u');
  // Ends the running transaction with a commit: the file then holds 'w' and 'u', which makes the 2
  // below.
  db_->CommitIfActive();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(SeenRecordCount("orders"), 2u);
  db_->CloseTable(orders, false);
}

TEST_P(DirectoryTest, FailedStartLeavesNothingInATransaction) {
  CreateClosed("orders");
  TDataTable* orders = db_->OpenTable("orders", "", true);
  // One table exists and one does not. Whatever the start has already done for "orders" when it
  // fails at "missing" must be taken back, including the flags in its lock slot.
  const std::vector<std::string> list = {"orders", "missing"};
  EXPECT_EQ(RaisedCode([&] { db_->StartTransaction(false, list); }), VASKOR_OSENOENT);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_FALSE(orders->InTransaction());
  EXPECT_EQ(orders->LockSlot()->Flags(), 0);
  EXPECT_EQ(db_->TableCount(), 1u);

  // Another session holds the database transaction lock.
  TDataSession* other = NewSession();
  TDataDirectory* otherDb = OpenDatabase(*other);
  otherDb->StartTransaction(false);
  // The database lock is held by another session, so the start gives up after its few retries. The
  // open table must not be left believing that it is in a transaction.
  EXPECT_EQ(RaisedCode([&] { db_->StartTransaction(false); }), VASKOR_TRANSLOCK);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_FALSE(orders->InTransaction());
  EXPECT_FALSE(db_->Locks()->TransactionLocked());
  otherDb->Rollback(false);
  // Succeeds once the other session has let go, so the refused attempt left nothing behind that
  // blocks a new one.
  db_->StartTransaction(false);
  EXPECT_TRUE(db_->InTransaction());
  db_->Rollback(false);
  db_->CloseTable(orders, false);
}

// A transaction on an exclusive table whose changes outgrow the cache: the cache grows instead of
// writing, so a rollback finds every record as it was, on disk and in memory.
class SmallCacheDirectoryTest : public DirectoryTest {
 protected:
  // Four buffers against the test's twelve records, so that changing them all goes well past the
  // limit.
  void ConfigureEngine() override { engine_.SetMaxTableDataBufferCount(4); }
};

INSTANTIATE_TEST_SUITE_P(Stores, SmallCacheDirectoryTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Memory" : "Disk";
                         });

// Runs both kinds of transaction over the same file and compares its bytes each time, so a single
// record written too early would be noticed.
TEST_P(SmallCacheDirectoryTest, RollbackOfAnExclusiveTableLeavesEveryRecord) {
  constexpr int32_t kRecords = 12;
  CreateClosed("orders");
  {
    TDataTable* table = db_->OpenTable("orders", "", true, {.Exclusive = true});
    // Record n gets the letter 'a' + n - 1, so the twelve records hold 'a' to 'l' and each can be
    // recognised later.
    for (int32_t i = 0; i < kRecords; ++i) Append(*table, static_cast<char>('a' + i));
    db_->CloseTable(table, false);
  }
  // Taken after the close, because an exclusive table holds its file alone. It is the image that
  // both rounds must leave unchanged.
  const std::string written = WholeFile(engine_, FilePath("orders.dat"), Memory());
  const std::vector<std::string> list = {"orders"};
  for (const bool restricted : {false, true}) {
    SCOPED_TRACE(restricted ? "restricted" : "unrestricted");
    TDataTable* table = db_->OpenTable("orders", "", true, {.Exclusive = true});
    ASSERT_EQ(table->DataFile().GetMaxBuffers(), 4);
    // An empty span means the same as no list, so one call covers the unrestricted and the
    // restricted start.
    db_->StartTransaction(false,
                          restricted ? std::span<const std::string>(list) : std::span<const std::string>());
    ASSERT_TRUE(table->InTransaction());
    // Every record is changed and released in turn. A cache that wrote out changed records to make
    // room would put 'Z' into the file here.
    for (int32_t n = 1; n <= kRecords; ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(table->GetRecord(nullptr, n, false, kDirectionNone, record));
      record->Data()[kValueAt] = 'Z';
      record->SetDirty(true);
      table->ReleaseRecord(record);
    }
    // Four new records on top of the twelve changed ones: sixteen records with changes in a cache
    // meant for four.
    for (int i = 0; i < 4; ++i) Append(*table, 'N');
    EXPECT_GT(table->DataFile().CachedCount(), 4) << "the cache grows instead of writing";
    if (!Memory()) {  // the table holds its file alone: only the disk can be looked at meanwhile
      EXPECT_EQ(test::ReadWholeFile(dir_ / "orders.dat"), written) << "nothing reaches the file";
    }
    // The changed records have to be dropped from the cache and the appended ones forgotten, so
    // the reads below get the old letters from the file again.
    db_->Rollback(false);
    EXPECT_EQ(table->GetRecordCount(), static_cast<uint32_t>(kRecords));
    for (int32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(Value(*table, n), 'a' + n - 1) << n;
    db_->CloseTable(table, false);
    EXPECT_EQ(WholeFile(engine_, FilePath("orders.dat"), Memory()), written) << "the close writes nothing";
  }
  // Read once more through a new shared open, which has to take everything from the stored file.
  TDataTable* table = db_->OpenTable("orders", "", true);
  EXPECT_EQ(table->GetRecordCount(), static_cast<uint32_t>(kRecords));
  for (int32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(Value(*table, n), 'a' + n - 1) << n;
  db_->CloseTable(table, false);
}

TEST_P(DirectoryTest, ClosingTheDatabaseRollsBackAndFreesItsCursorsAndStatements) {
  CreateClosed("orders");
  std::vector<std::string> log;
  TDataTable* orders = db_->OpenTable("orders", "", true);
  // The database takes over the cursor and hands back a plain pointer to it, valid as long as the
  // cursor stays registered. Cursor "a" has a table to close when it is freed, "b" has none.
  auto* cursor =
      static_cast<TFakeCursor*>(db_->AddCursor(std::make_unique<TFakeCursor>(*db_, log, "a", orders)));
  db_->AddCursor(std::make_unique<TFakeCursor>(*db_, log, "b"));
  TQueryStatement* statement = db_->AddStatement(std::make_unique<TQueryStatement>(*db_));
  TQueryStatement* kept = db_->AddStatement(std::make_unique<TQueryStatement>(*db_));
  EXPECT_EQ(db_->CursorCount(), 2u);
  EXPECT_EQ(db_->StatementCount(), 2u);

  // Only the address counts: it stands for a thread object that nobody looks into.
  int thread = 0;
  // Set once on the session, the owner reaches the database and from there the cursors and
  // statements it already holds.
  session_->AttachServerThread(&thread);
  EXPECT_EQ(db_->ServerThread(), &thread);
  EXPECT_EQ(cursor->Owner, &thread);
  EXPECT_EQ(statement->CallbackOwner(), &thread);

  // The ownership comes back to the caller and the count goes down. Asked a second time for the
  // same statement, the database finds nothing and returns null.
  std::unique_ptr<TQueryStatement> returned = db_->RemoveStatement(kept);
  EXPECT_EQ(returned.get(), kept);
  EXPECT_EQ(db_->StatementCount(), 1u);
  EXPECT_EQ(db_->RemoveStatement(kept), nullptr) << "not registered any more";
  returned.reset();  // a statement never outlives its database

  bool componentFreed = false;
  // The function runs when the database lets go of its component and sets the flag, which tells
  // the test that this happened.
  db_->SetComponentDatabase(
      TOwnedComponent(&componentFreed, [](void* flag) { *static_cast<bool*>(flag) = true; }));

  db_->StartTransaction(false);
  // Left uncommitted on purpose, with cursor and statement still registered, so that the close has
  // everything to clean up at once.
  Append(*orders, 'z');
  session_->CloseDatabase(db_);
  // The object is gone after the close, so the fixture must not keep the old pointer until a new
  // database is opened below.
  db_ = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "free b"})) << "no cursor unregisters while freed";
  EXPECT_TRUE(componentFreed);
  EXPECT_EQ(SeenRecordCount("orders"), 0u) << "the transaction was rolled back";
  db_ = OpenDatabase(*session_);
  EXPECT_FALSE(db_->Locks()->TransactionLocked());
  EXPECT_FALSE(db_->TableExists("orders", true, false));
}

// ---- A database of a remote session

// A server on 127.0.0.1 that serves one connection with a script on a thread of its own; its waits are
// bounded. Frames travel unencrypted.
class TRemotePeer {
 public:
  explicit TRemotePeer(TDataEngine& engine) : reader_(engine), writer_(engine) {
    // Port 0 lets the system choose a free port, which Port() passes on to the client, so tests
    // running at the same time do not collide.
    if (!listener_.Listen("127.0.0.1", 0)) throw std::runtime_error("no loopback listener");
  }
  // Destroying a thread that was not joined ends the process, so the destructor waits for it, also
  // when a test leaves early. The wait ends because each receive has a time limit.
  ~TRemotePeer() { Join(); }
  int32_t Port() const { return listener_.LocalPort(); }
  void Run(std::function<void(TRemotePeer&)> script) {
    // The thread works on this object, which must therefore stay in place until Join has returned.
    thread_ = std::thread([this, script = std::move(script)] {
      socket_ = listener_.Accept(kWaitMs);
      if (socket_ == nullptr) {
        failure_ = "the client did not connect";
        return;
      }
      // An exception may not leave a thread's function. It is kept as text instead, and the test
      // compares that text after joining.
      try {
        script(*this);
      } catch (const std::exception& error) {
        failure_ = error.what();
      }
    });
  }
  void Join() {
    // Can be called twice: the test joins before it looks at the results, and the destructor then
    // finds nothing left to wait for.
    if (thread_.joinable()) thread_.join();
  }
  // Written by the server's thread without a lock, so it is to be read only after Join.
  const std::string& Failure() const { return failure_; }

  // The next request, which must have the code.
  TFrameReader& Expect(uint16_t code) {
    TTransferOptions options;
    options.TimeoutMs = kWaitMs;
    // The returned reader holds this one frame. Its fields must be read in the order in which they
    // were sent and before the next Expect, which receives into the same reader.
    if (reader_.Receive(*socket_, options).Status != frSuccess) throw std::runtime_error("no request");
    reader_.Decode(nullptr);
    // A request out of turn stops the script with its code in the message, so the test reports
    // which one came instead.
    if (reader_.Code() != code) throw std::runtime_error("request " + std::to_string(reader_.Code()));
    return reader_;
  }
  // Code 0 means success, any other code an error. The function adds the fields of the reply
  // between the head and the end of the frame.
  void Reply(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    writer_.Begin(code);
    if (items) items(writer_);
    Send();
  }
  // Goes out while the client waits for its reply and does not replace that reply, so the script
  // still has to send one.
  void Callback(const TCallback& callback) {
    WriteCallback(writer_, callback, kEngineVersion);
    Send();
  }
  void ServeConnect() {
    // The first exchange of every connection. What the client sends is read and dropped, since the
    // scripts do not depend on it.
    TFrameReader& request = Expect(REQUEST_CONNECTPARAMS);
    request.ReadInt64();
    request.ReadBool();
    Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(7);
      w.WriteInt64(kEngineVersion);
      w.WriteInt32(1);
      w.WriteStringParam("server");
    });
  }

 private:
  static constexpr int32_t kWaitMs = 5000;
  void Send() {
    // Neither compressed nor encrypted, the counterpart of the reader, which decodes without a
    // cipher.
    writer_.Finish({.CompressionLevel = 0, .PeerVersion = kEngineVersion, .Cipher = nullptr});
    const auto frame = writer_.Frame();
    if (!socket_->SendAll(frame.data(), frame.size())) throw std::runtime_error("the client went away");
  }

  TListenSocket listener_;
  std::unique_ptr<TSocket> socket_;
  TFrameReader reader_;
  TFrameWriter writer_;
  std::thread thread_;
  std::string failure_;
};

// The script lists the requests in the order the client's calls below cause them. A call that sent
// one too many, or none, would make the two sides disagree and show up as a failure of the peer.
TEST(RemoteDirectory, SendsItsRequestsWithTheServersDatabaseHandle) {
  TDataEngine engine;
  TRemotePeer peer(engine);
  std::vector<std::string> seen;
  peer.Run([&](TRemotePeer& server) {
    server.ServeConnect();
    server.Expect(REQUEST_OPENDATADIR);
    // The reply to the open carries the server's handle for the database, 42, which each later
    // request of this test has to repeat.
    server.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(42);
      w.WriteBool(false);
    });
    // The handle is the first field of these requests, so it is read before any other field is
    // taken from the reader.
    auto handle = [&](TFrameReader& request) {
      seen.push_back("handle " + std::to_string(request.ReadInt32()));
    };
    handle(server.Expect(REQUEST_GETTABLENAMES));
    server.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(2);
      w.WriteStringParam("orders");
      w.WriteStringParam("items");
    });
    TFrameReader& exists = server.Expect(REQUEST_TABLEEXISTS);
    handle(exists);
    seen.push_back("exists " + exists.ReadString());
    server.Reply(0, [](TFrameWriter& w) { w.WriteBool(true); });

    TFrameReader& start = server.Expect(REQUEST_STARTTRANS);
    handle(start);
    // The number of names comes first and then the names, so an unrestricted start is the same
    // request with the number 0.
    const int32_t count = start.ReadInt32();
    for (int32_t i = 0; i < count; ++i) seen.push_back("listed " + start.ReadString());
    // Backup status and log reach the database's hooks on any of its requests.
    server.Callback(TCallback{.Kind = 4, .Percent = 50, .Text = "Copying"});
    server.Callback(TCallback{.Kind = 5, .Text = "Copied orders"});
    server.Reply(0);
    TFrameReader& commit = server.Expect(REQUEST_COMMITTRANS);
    handle(commit);
    // The end flag travels ahead of the flush flag, so the client's Commit(false, true, false)
    // arrives as end 1, flush 0.
    const bool end = commit.ReadBool();
    const bool flush = commit.ReadBool();
    seen.push_back(std::string("commit end ") + (end ? "1" : "0") + " flush " + (flush ? "1" : "0"));
    server.Reply(0);

    TFrameReader& unrestricted = server.Expect(REQUEST_STARTTRANS);
    handle(unrestricted);
    seen.push_back("listed " + std::to_string(unrestricted.ReadInt32()));
    server.Reply(0);
    handle(server.Expect(REQUEST_ROLLBACKTRANS));
    server.Reply(0);
    handle(server.Expect(REQUEST_CLOSEDATADIR));
    server.Reply(0);
  });

  auto session = std::make_unique<TDataSession>(engine);
  session->SetRemote(true);
  session->SetRemotePort(peer.Port());
  session->SetRemoteTimeout(10);
  session->Connect();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Sales", "", false, false, false));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->ServerHandle(), 42);
  EXPECT_TRUE(db->IsRemote());
  EXPECT_EQ(db->Locks(), nullptr) << "a remote database has no lock file";
  EXPECT_EQ(db->GetDatabaseName(), "Sales");
  std::vector<std::string> log;
  // The two hooks take different kinds of callback: kind 4 brings a text and a percentage and
  // gives "Copying 50", kind 5 brings only a text.
  db->SetBackupProgressHook(
      [&](const std::string& status, int percent) { log.push_back(status + " " + std::to_string(percent)); });
  db->SetBackupLogHook([&](const std::string& text) { log.push_back(text); });

  std::vector<std::string> names;
  db->GetTableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "items"}));
  // The name goes to the server as it was given, extension included; the remote side does not
  // bring it to another form first.
  EXPECT_TRUE(db->TableExists("Orders.dat", false, false));
  const std::vector<std::string> list = {"orders", "items"};
  // The callbacks arrive during this call, between request and reply, so both hooks must be set
  // before it.
  db->StartTransaction(false, list);
  EXPECT_TRUE(db->RestrictedTransaction());
  EXPECT_EQ(db->TransactionTables().size(), 2u);
  db->Commit(false, true, false);
  // The start made table objects for the two listed names. Nothing uses them, so the commit
  // removes them, as it does in a local database.
  EXPECT_EQ(db->TableCount(), 0u);
  db->StartTransaction(false);
  db->Rollback(false);
  EXPECT_FALSE(db->InTransaction());
  session->CloseDatabase(db);
  session->Disconnect();
  // The server's thread fills `seen`, so it may be compared only after the thread has ended.
  peer.Join();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(log, (std::vector<std::string>{"Copying 50", "Copied orders"}));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"handle 42", "handle 42", "exists Orders.dat", "handle 42",
                                      "listed orders", "listed items", "handle 42", "commit end 1 flush 0",
                                      "handle 42", "listed 0", "handle 42", "handle 42"}));
}

// ---- A read-only database

// Statements still registered when a remote database goes are freed on the server; a failure there is
// swallowed, and a statement the server never had sends nothing.
TEST(RemoteDirectory, FreesItsStatementsOnTheServerAndSwallowsTheirErrors) {
  TDataEngine engine;
  TRemotePeer peer(engine);
  std::vector<int32_t> freed;
  peer.Run([&](TRemotePeer& server) {
    server.ServeConnect();
    server.Expect(REQUEST_OPENDATADIR);
    server.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(42);
      w.WriteBool(false);
    });
    // The close of the database comes before the requests that free its statements, and the script
    // insists on this order.
    server.Expect(REQUEST_CLOSEDATADIR);
    server.Reply(0);
    freed.push_back(server.Expect(REQUEST_FREESTMT).ReadInt32());
    // The first statement is answered with an error on purpose. The request for the second one
    // must still follow, or the script fails with a missing request.
    server.Reply(VASKOR_REMOTEUNKNOWN, [](TFrameWriter& w) {
      WriteErrorItems(w, TRemoteError{.Message = "no such statement"}, kEngineVersion);
    });
    freed.push_back(server.Expect(REQUEST_FREESTMT).ReadInt32());
    server.Reply(0);
  });

  auto session = std::make_unique<TDataSession>(engine);
  session->SetRemote(true);
  session->SetRemotePort(peer.Port());
  session->SetRemoteTimeout(10);
  session->Connect();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Sales", "", false, false, false));
  ASSERT_NE(db, nullptr);
  // Handles 7 and 8 exist on the server, while the statement between them has none. A request for
  // it would come second and break the expected {7, 8}.
  db->AddStatement(std::make_unique<TQueryStatement>(*db, 7));
  db->AddStatement(std::make_unique<TQueryStatement>(*db));
  db->AddStatement(std::make_unique<TQueryStatement>(*db, 8));
  EXPECT_NO_THROW(session->CloseDatabase(db));
  EXPECT_TRUE(session->Connected()) << "an error reply leaves the connection in use";
  session->Disconnect();
  peer.Join();
  EXPECT_EQ(peer.Failure(), "");
  EXPECT_EQ(freed, (std::vector<int32_t>{7, 8}));
}

// A backup hook that raises does not cost the connection: the exchange runs to its end, the hook's own
// error reaches the caller, and the next request finds the connection in step.
TEST(RemoteDirectory, AFailingHookEndsTheRequestWithItsOwnErrorAndKeepsTheConnection) {
  TDataEngine engine;
  TRemotePeer peer(engine);
  peer.Run([&](TRemotePeer& server) {
    server.ServeConnect();
    server.Expect(REQUEST_OPENDATADIR);
    server.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(42);
      w.WriteBool(false);
    });
    server.Expect(REQUEST_GETTABLENAMES);
    // Two callbacks before the reply: the hook raises at the first one, so the second and the
    // reply are still on the way at that moment.
    server.Callback(TCallback{.Kind = 5, .Text = "first"});
    server.Callback(TCallback{.Kind = 5, .Text = "second"});
    server.Reply(0, [](TFrameWriter& w) { w.WriteInt32(0); });
    server.Expect(REQUEST_TABLEEXISTS);
    server.Reply(0, [](TFrameWriter& w) { w.WriteBool(true); });
  });

  auto session = std::make_unique<TDataSession>(engine);
  session->SetRemote(true);
  session->SetRemotePort(peer.Port());
  session->SetRemoteTimeout(10);
  session->Connect();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Sales", "", false, false, false));
  ASSERT_NE(db, nullptr);
  std::vector<std::string> log;
  db->SetBackupLogHook([&](const std::string& text) {
    log.push_back(text);
    if (text == "first") throw std::runtime_error("stopped by the hook");
  });
  std::vector<std::string> names;
  // Written out instead of using EXPECT_THROW, because the message is checked too. The engine's
  // own error type is caught first, so that it is told apart even if it derives from
  // std::runtime_error.
  try {
    db->GetTableNames(names);
    ADD_FAILURE() << "the hook's failure was lost";
  } catch (const EVASKOREngineError& error) {
    ADD_FAILURE() << "raised as engine error " << error.ErrorCode;
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "stopped by the hook");
  }
  // The second text was delivered as well: the failure is held back until the exchange is over and
  // does not stop the hook from being called.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(session->Connected());
  // Had a frame of the request before been left unread, this call would take it for its own
  // answer.
  EXPECT_TRUE(db->TableExists("orders", false, false)) << "the next reply is its own";
  // The script has no step for a close, so the server answers nothing after the request above.
  session->CloseDatabase(db, true);
  session->Disconnect();
  peer.Join();
  EXPECT_EQ(peer.Failure(), "");
}

TEST(ReadOnlyDirectory, TakesNoWritesAndNoTransactions) {
  test::TempDir dir;
  TDataEngine engine;
  // The table has to be made while the database can still be written. The inner block ends its
  // session, so the one below opens the lock file afresh and meets its new mode.
  engine.Start("vaskor.lck", TServerSettings{});
  {
    TDataSession* session = engine.CreateSession();
    auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", dir.Path(), false, false, false));
    const std::vector<TFieldDescriptor> fields = test::NameAmountFields();
    db->CloseTable(db->CreateTable("orders", "", {}, fields, 0, test::PrimaryAndTextIndexes()), false);
    engine.FreeSession(session);
  }
  // A lock file that may not be written disables locking: the database becomes read-only.
  ASSERT_EQ(chmod((dir / "vaskor.lck").c_str(), 0444), 0);
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Shop", dir.Path(), false, false, false));
  ASSERT_TRUE(db->ReadOnly());
  ASSERT_TRUE(db->Locks()->Disabled());

  const std::vector<TFieldDescriptor> fields = test::NameAmountFields();
  // Creating, deleting and renaming are refused with the same code that a conflicting use gives.
  EXPECT_EQ(RaisedCode([&] { db->CreateTable("items", "", {}, fields, 0, test::PrimaryAndTextIndexes()); }),
            VASKOR_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { db->DeleteTable("orders"); }), VASKOR_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { db->RenameTable("orders", *db, "sales", false); }), VASKOR_OSEACCES);

  TDataTable* orders = db->OpenTable("orders", "", true);
  EXPECT_TRUE(orders->ReadOnly());
  // A start is skipped silently, unlike the calls above that raise. Code that wraps its reads in a
  // transaction therefore works on such a database without a special case, with a list or without.
  db->StartTransaction(false);
  EXPECT_FALSE(db->InTransaction()) << "nothing, and nothing raised";
  const std::vector<std::string> list = {"orders"};
  db->StartTransaction(false, list);
  EXPECT_FALSE(db->InTransaction());

  // A name is still returned, but as no file is made for it, nothing keeps it from being handed
  // out again.
  const std::string name = db->GetUniqueTableName();
  EXPECT_FALSE(std::filesystem::exists(dir / name)) << "a read-only database reserves nothing";
  db->CloseTable(orders, false);
  engine.Stop();
}

}  // namespace
}  // namespace vaskor
