// Table and index maintenance of a remote cursor against the whole server on loopback, compared with the
// same sequence on a local cursor of an identical folder: every code, record, table name and callback
// the two report must be the same. Also the rights each request needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/indexfile.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/server/handlers/servedshopfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// What a cursor's callbacks heard during one step.
struct THeard {
  // Take() reduces this to zero or non-zero, so a remote cursor that calls back more or less often
  // than a local one still gives the same text.
  int Progress = 0;
  int Steps = 0;
  std::vector<std::string> Log;
  int Losses = 0;
  bool Continue = false;             // the answer to a data-lost question
  std::vector<std::string> Updates;  // failed stores of a change stream: kind, value, extra byte, code
  TDataAction Action = daAbort;      // the answer to them

  // The cursor's callbacks report here (a close clears them, so each step sets them again).
  void Listen(TDataCursor& cursor) {
    // The lambdas hold this object's address, so it must outlive any call the cursor makes through
    // them. Take() assigns a new value into the same object, which leaves that address valid.
    cursor.SetOnProgress(nullptr, [this](void*, int) { ++Progress; });
    cursor.SetOnSteppedProgress(nullptr, [this](void*, const std::string&, int) { ++Steps; });
    cursor.SetOnLog(nullptr, [this](void*, const std::string& line) { Log.push_back(line); });
    cursor.SetOnDataLost(nullptr, [this](void*, TDataLossCause cause, const std::string&, bool& go, bool&) {
      ++Losses;
      // An unknown cause stops the operation even when Continue is set, so a loss nobody foresaw
      // cannot pass as an accepted one.
      go = Continue && cause != dlUnknown;
    });
    cursor.SetOnUpdateError(
        nullptr, [this](void*, int32_t value, int32_t, uint8_t*, uint8_t*, const std::exception& error,
                        TUpdateType type, uint8_t extra, TDataAction& action) {
          // An exception of another type is noted as "?" rather than dropped, so the entry still
          // shows that a store failed.
          const auto* engineError = dynamic_cast<const EVASKOREngineError*>(&error);
          Updates.push_back(std::to_string(type) + "/" + std::to_string(value) + "/" + std::to_string(extra) +
                            "/" + (engineError != nullptr ? std::to_string(engineError->ErrorCode) : "?"));
          action = Action;
        });
  }
  // Returns what was heard since the last call and clears it, so nothing carries over into the
  // next step's line. A log line without " at 20" is kept whole, because find then gives npos and
  // substr takes everything.
  std::string Take() {
    std::string text = " progress " + std::to_string(Progress > 0) + " steps " + std::to_string(Steps > 0) +
                       " log " + std::to_string(Log.size()) + " losses " + std::to_string(Losses);
    // Without the time a line was written at.
    for (const std::string& line : Log) text += "\n  | " + line.substr(0, line.find(" at 20"));
    for (const std::string& update : Updates) text += "\n  update error " + update;
    // The counters and lists start again from empty, while Continue and Action carry over: they
    // are answers set by the caller and hold for several steps until changed.
    THeard fresh;
    fresh.Continue = Continue;
    fresh.Action = Action;
    *this = std::move(fresh);
    return text;
  }
};

std::vector<TFieldDescriptor> ItemFields() {
  return {Field(1, "Name", fdString, 20), Field(2, "Amount", fdInteger), Field(3, "Note", fdBlob, 0, fsMemo)};
}

// Creates, fills, streams, exports, indexes, empties, loads, imports, alters, verifies, repairs,
// optimizes, copies, renames and deletes, noting each step's code, the records and what was heard.
// `file`: the text file of the export and the import, as the session names it.
std::vector<std::string> Maintain(TDataDirectory& database, const std::string& file) {
  // The transcript that is returned. Failures are written into it rather than asserted, so a step
  // that fails the same way on both sides still counts as agreement.
  std::vector<std::string> t;
  THeard heard;
  TDataCursor* cursor = TDataCursor::Create(database);
  TDataCursor& c = *cursor;
  // Runs the action and turns its outcome into a code, 0 for success, so an expected error does
  // not end the sequence. The code is stored first because heard.Take() must run after the action
  // has made its callbacks.
  const auto step = [&](const std::string& name, const std::function<void()>& action) {
    heard.Listen(c);
    const uint16_t code = CodeOf(action);
    t.push_back(name + " -> " + std::to_string(code) + heard.Take());
  };
  // Needs an open cursor, since the buffer is sized from RecordSize(). The walk ends at the first
  // non-zero result, and GetRecordCount() is added beside it, so a count that disagrees with the
  // records walked also shows up.
  const auto records = [&](const std::string& name) {
    std::string line = name + ":";
    std::vector<uint8_t> record(c.RecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(record.data()) == 0) {
      line += " " + NameOf(c, record.data()) + "/" + std::to_string(AmountOf(c, record.data()));
    }
    t.push_back(line + " (" + std::to_string(c.GetRecordCount()) + ")");
  };
  // Takes the table exclusively, so the cursor must be closed when this is called.
  const auto open = [&] {
    c.SetTableName("items");
    c.SetExclusive(true);
    c.OpenCursor();
  };

  std::vector<TFieldDescriptor> fields = ItemFields();
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
  // Slot 1 becomes an index on field 1, Name; slot 0 stays as the helper made it.
  indexes[1].Name = "ByName";
  indexes[1].FieldCount = 1;
  indexes[1].FieldNumbers[0] = 1;
  c.SetTableName("items");
  c.SetExclusive(true);
  step("create", [&] {
    c.CreateTable(0, 1, 2, false, "", "Items", 4096, 64, 0, nullptr, {}, {}, false, fields, 1, indexes,
                  false);
  });
  fields = ItemFields();
  // Repeats the same call now that the table exists; what matters is that both cursors answer it
  // with the same code.
  step("create again", [&] {
    c.CreateTable(0, 1, 2, false, "", "Items", 4096, 64, 0, nullptr, {}, {}, false, fields, 1, indexes,
                  false);
  });

  open();
  std::vector<uint8_t> record(c.RecordSize());
  for (int i = 0; i < 6; ++i) {
    c.InitRecord(record.data());
    const std::string name = "n" + std::to_string(i);
    // Gives the amounts 1, 2, 2, 3, 3, 3 for i from 0 to 5. The repeats are what the unique index
    // on Amount runs into below.
    const int32_t amount = i < 1 ? 1 : i < 3 ? 2 : 3;
    c.PutField(1, record.data(), false, false, name.c_str());
    c.PutField(2, record.data(), false, false, &amount);
    c.AppendRecord(record.data(), false, true);
  }
  records("filled");
  std::vector<uint8_t> stream;
  // Both streams and the export are taken while the table still holds its six records, so the
  // later loads and the import do not depend on what the index build removes.
  step("save stream", [&] { stream = c.SaveToStream(0, true); });
  std::vector<uint8_t> changes;
  step("save with record numbers", [&] { changes = c.SaveToStream(1, false); });
  // The size of the stream goes into the comparison, not its bytes; its content is checked through
  // the records it loads later.
  t.push_back("stream bytes " + std::to_string(stream.size()));
  // These are pointers obtained from the open cursor. The export and both imports use them before
  // CloseCursor; do not carry them past it.
  const std::vector<const TFieldDescriptor*> columns = {c.GetFieldDef(1), c.GetFieldDef(2)};
  step("export", [&] { c.ExportTable(file, ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, true); });

  TIndexDescriptor unique;
  unique.Name = "ByAmount";
  unique.FieldCount = 1;
  unique.FieldNumbers[0] = 2;
  // Six records share three distinct amounts, so three of them cannot have an entry in a unique
  // index: one with amount 2 and two with amount 3.
  unique.Unique = 1;
  // The data-lost callback now answers no, so the first build is told to stop; the records listed
  // afterwards show what a stopped build leaves behind.
  heard.Continue = false;
  step("unique index, stopped", [&] { c.AddSecondaryIndex(unique, false, 1, 1); });
  records("after the stopped build");
  // Same build, but now the loss is accepted. The two record lists around it show which records it
  // cost.
  heard.Continue = true;
  step("unique index, continued", [&] { c.AddSecondaryIndex(unique, false, 1, 1); });
  records("after the build");
  t.push_back("active index " + std::to_string(c.ActiveIndex()));
  step("delete index", [&] { c.DeleteIndex("ByAmount"); });
  step("delete a missing index", [&] { c.DeleteIndex("Nothing"); });
  step("delete all indexes", [&] { c.DeleteAllIndexes(); });
  step("empty", [&] { c.EmptyTable(); });
  records("emptied");
  // The records the stream changes are gone: each store fails and asks what to do.
  heard.Action = daAbort;
  step("load changes, aborted", [&] { c.LoadFromStream(changes, 2, false, true); });
  heard.Action = daFail;
  step("load changes, failed", [&] { c.LoadFromStream(changes, 2, false, true); });
  // Differs from the load before it in the last argument alone. Action is still daFail, and any
  // "update error" line in the transcript would show that the callback was asked after all.
  step("load changes, unasked", [&] { c.LoadFromStream(changes, 2, false, false); });
  records("after the changes");
  step("load stream", [&] { c.LoadFromStream(stream, 0, true, false); });
  records("loaded");
  // The file holds the same rows the stream has just put back, so this import meets a table that
  // is already filled; the code and the list after it record the outcome.
  step("import", [&] { c.ImportTable(file, ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, true); });
  records("imported");
  step("import a missing file", [&] { c.ImportTable("none.txt", ',', columns, "", "", '.', false, false); });
  // The cursor is deliberately still open here; the same call is made on a closed cursor further
  // down.
  step("optimize while open", [&] { c.OptimizeTable("", true, 1); });
  c.CloseCursor();

  // A fourth field, Extra, and a secondary index on it.
  c.SetTableName("items");
  c.SetExclusive(true);
  c.OpenCursor();
  std::vector<TFieldDescriptor> altered;
  // Field numbers start at 1, hence the inclusive bound. The descriptors are copied by value, so
  // they remain usable after the cursor closes and can be handed to AlterTable.
  for (int32_t n = 1; n <= c.FieldCount(); ++n) altered.push_back(*c.GetFieldDef(n));
  c.CloseCursor();
  // Number 4 follows the three existing fields, and the index below refers to the field by that
  // number.
  altered.push_back(Field(4, "Extra", fdInteger));
  std::array<TIndexDescriptor, kIndexSlotCount> alteredIndexes = PrimaryAndTextIndexes();
  alteredIndexes[1].Name = "ByExtra";
  alteredIndexes[1].FieldCount = 1;
  alteredIndexes[1].FieldNumbers[0] = 4;
  step("alter", [&] {
    c.AlterTable(0, 1, 3, false, "", "Items altered", 4096, 64, -1, nullptr, {}, {}, true, altered, 1,
                 alteredIndexes);
  });
  open();
  t.push_back("fields " + std::to_string(c.FieldCount()) + " indexes " +
              std::to_string(c.Table()->GetIndexCount()));
  records("altered");
  c.CloseCursor();

  c.SetTableName("items");
  c.SetExclusive(true);
  // Starts as false, so a verify that throws before returning is listed as "sound 0". The repair
  // reuses the variable, so read its line together with the code of its step.
  bool sound = false;
  step("verify", [&] { sound = c.RepairTable(true, false, true, true, false); });
  t.push_back("sound " + std::to_string(sound));
  step("repair", [&] { sound = c.RepairTable(false, false, true, true, true); });
  t.push_back("sound " + std::to_string(sound));
  step("upgrade a current table", [&] { c.UpgradeTable(true, true); });
  // ByExtra exists since the alter step, so this also depends on that step having succeeded.
  step("optimize", [&] { c.OptimizeTable("ByExtra", true, 1); });

  open();
  records("optimized");
  step("copy", [&] { c.CopyTable("", "copied", true, 1); });
  c.CloseCursor();
  c.SetExclusive(false);
  c.SetTableName("copied");
  step("rename", [&] { c.RenameTable("moved"); });
  step("rename a missing table", [&] { c.RenameTable("moved2"); });
  // Names the table explicitly, so the open does not depend on what the two renames left in the
  // cursor.
  c.SetTableName("moved");
  c.OpenCursor();
  records("moved");
  c.CloseCursor();
  step("delete", [&] { c.DeleteTable(); });
  step("delete again", [&] { c.DeleteTable(); });
  std::vector<std::string> names;
  database.GetTableNames(names);
  // Sorted so that the order in which a database lists its tables does not count as a difference.
  std::sort(names.begin(), names.end());
  std::string list = "tables:";
  for (const std::string& name : names) list += " " + name;
  t.push_back(list);
  c.Destroy();
  return t;
}

class ServedTableTest : public ServedShopTest {};

TEST_F(ServedTableTest, MaintenanceReportsWhatTheLocalCursorDoes) {
  const std::vector<std::string> local = Maintain(*localDatabase_, localDir_ / "items.txt");
  const std::vector<std::string> remote = Maintain(Connect(), "items.txt");
  EXPECT_EQ(remote, local);
  // Prints the two transcripts side by side, with an empty string where the shorter one has ended,
  // so the first step that diverges can be found.
  if (HasFailure()) {
    for (size_t i = 0; i < std::max(local.size(), remote.size()); ++i) {
      ADD_FAILURE() << "local:  " << (i < local.size() ? local[i] : "")
                    << "\nremote: " << (i < remote.size() ? remote[i] : "");
    }
  }
}

TEST_F(ServedTableTest, AUserWithoutTheRightsChangesNothing) {
  TDataDirectory& remote = Connect("reader", "pw");
  TDataCursor& c = *TDataCursor::Create(remote);
  std::vector<TFieldDescriptor> fields = ItemFields();
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = PrimaryAndTextIndexes();
  // Clears read-only mode and asks for exclusive use, so that a refusal comes from the user's
  // rights and not from how the cursor was set up.
  const auto closedOn = [&](const std::string& table) {
    c.SetTableName(table);
    c.SetExclusive(true);
    c.SetReadOnly(false);
  };
  const struct {
    const char* What;
    std::function<void()> Action;
  } closed[] = {
      {"create",
       [&] {
         c.CreateTable(0, 1, 0, false, "", "", 4096, 64, 0, nullptr, {}, {}, false, fields, 0, indexes,
                       false);
       }},
      {"delete", [&] { c.DeleteTable(); }},
      {"rename", [&] { c.RenameTable("renamed"); }},
      {"verify", [&] { c.RepairTable(true, false, false, false, false); }},
      {"optimize", [&] { c.OptimizeTable("", true, 0); }},
  };
  for (const auto& step : closed) {
    // The create needs a name not yet taken, while the other actions need a table that exists.
    // Comparing with a std::string compares the text, not the pointers.
    closedOn(step.What == std::string("create") ? "made" : "orders");
    EXPECT_EQ(CodeOf(step.Action), VASKOR_REMOTENOTAUTH) << step.What;
  }
  c.SetTableName("orders");
  c.SetExclusive(false);
  c.OpenCursor();
  std::vector<uint8_t> stream;
  EXPECT_EQ(CodeOf([&] { stream = c.SaveToStream(0, false); }), 0) << "reading needs no more";
  // Reading the source is allowed, as the line before shows; the copy is refused because it would
  // make a new table in the database.
  EXPECT_EQ(CodeOf([&] { c.CopyTable("", "copied", false, 0); }), VASKOR_REMOTENOTAUTH);
  c.CloseCursor();
  c.Destroy();
  std::vector<std::string> names;
  remote.GetTableNames(names);
  // Neither "made", "renamed" nor "copied" may appear, so the refused requests left no partial
  // result. The count below, read over another connection, shows that the records are intact too.
  EXPECT_EQ(names, std::vector<std::string>{"orders"});
  EXPECT_EQ(OpenOrders(Connect()).GetRecordCount(), 10);
}

TEST_F(ServedTableTest, ACopyGoesOnlyToAConfiguredDatabaseWithTheRightToCreate) {
  TempDir vaultDir;
  bool failed = false;
  // This is the configuration of the running server. The changes below take effect on the cursor
  // already open, with no new connection between them.
  TConfiguration& config = host_.Server().Configuration();
  ASSERT_TRUE(config.AddDatabase("Vault", "", vaultDir.Path(), failed));
  TDataCursor& orders = OpenOrders(Connect());
  EXPECT_EQ(CodeOf([&] { orders.CopyTable("Vault", "copied", false, 0); }), VASKOR_REMOTENODB)
      << "not visible to the user";
  EXPECT_EQ(CodeOf([&] { orders.CopyTable(vaultDir.Path(), "copied", false, 0); }), VASKOR_REMOTENODB)
      << "a path is no configured name";
  ASSERT_TRUE(config.AddDatabaseUser("Vault", "mara", kDatabaseRightRead));
  // With the read right the database becomes visible, so the refusal changes from an unknown
  // database to a missing right.
  EXPECT_EQ(CodeOf([&] { orders.CopyTable("Vault", "copied", false, 0); }), VASKOR_REMOTENOTAUTH);
  // Adding the bit of value 16 to the read right is what turns the same copy from refused to
  // accepted.
  ASSERT_TRUE(config.ModifyDatabaseUser("Vault", "mara", kDatabaseRightRead | (1 << 4)));
  EXPECT_EQ(CodeOf([&] { orders.CopyTable("Vault", "copied", false, 0); }), 0);
  EXPECT_EQ(CodeOf([&] { orders.CopyTable("Memory", "copied", false, 0); }), 0) << "the session's own";
  // Expects the last client to be the session behind orders, so no other Connect() may come
  // between the two.
  TDataSession& session = *clients_.back();
  auto& vault = *dynamic_cast<TDataDirectory*>(session.OpenDatabase("Vault", "", false, false, false));
  std::vector<std::string> names;
  vault.GetTableNames(names);
  // One name proves both that the accepted copy arrived in the folder of Vault and that the
  // refused ones left nothing there.
  EXPECT_EQ(names, std::vector<std::string>{"copied"});
}

// A load or an import that fails on a duplicate keeps the records before it: the cursor's state right
// after the failure, before anything else is asked, counts them on a remote cursor as on a local one.
TEST_F(ServedTableTest, ALoadOrImportThatFailsAfterWritingLeavesTheStateOfWhatItWrote) {
  const auto run = [](TDataDirectory& database, const std::string& file, bool import) {
    TDataCursor& c = OpenOrders(database);
    const std::vector<const TFieldDescriptor*> columns = {c.GetFieldDef(kNameField),
                                                          c.GetFieldDef(kAmountField)};
    std::vector<uint8_t> stream;
    // The full set of records is saved before the deletions, so what comes back contains both the
    // missing records and ones still present.
    if (import) {
      c.ExportTable(file, ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
    } else {
      stream = c.SaveToStream(0, false);
    }
    // A, B and C go and come back; D is a duplicate of the unique name index.
    std::vector<uint8_t> record(c.RecordSize());
    for (int i = 0; i < 3; ++i) {
      // Record 1 is deleted three times: after each deletion the next record moves up to that
      // position. Of ten records seven remain.
      c.SetToRecNo(1);
      c.GetCurRecord(record.data(), false);
      c.DeleteRecord(record.data(), false);
    }
    const uint16_t code = CodeOf([&] {
      if (import) {
        c.ImportTable(file, ',', columns, "yyyy-mm-dd", "hh:nn:ss", '.', true, false);
      } else {
        c.LoadFromStream(stream, 0, false, false);
      }
    });
    // Built straight after the failure, with no repositioning or refresh in between, since either
    // could hide a stale state on the remote cursor. A result reads like "<code> #<number> of 10",
    // with the bof and eof marks added when they apply.
    return std::to_string(code) + " #" + std::to_string(c.GetRecordNumber()) + " of " +
           std::to_string(c.GetRecordCount()) + (c.Bof() ? " bof" : "") + (c.Eof() ? " eof" : "");
  };
  for (const bool import : {false, true}) {
    SCOPED_TRACE(import ? "import" : "load");
    const std::string local = run(*localDatabase_, localDir_ / "orders.txt", import);
    // Checks the local run by itself first: the text before the first space is the code, and it
    // must be the key violation. Otherwise two runs that fail for some other reason would still
    // match.
    EXPECT_EQ(local.substr(0, local.find(' ')), std::to_string(VASKOR_KEYVIOL));
    // Seven records remained and three were written back before the duplicate, so ten shows that
    // they were kept; a rollback would give 7.
    EXPECT_NE(local.find(" of 10"), std::string::npos) << local;
    EXPECT_EQ(run(Connect(), "orders.txt", import), local);
  }
}

}  // namespace
}  // namespace vaskor::test
