// Tests of the engine instance's callbacks, driven by real engine work: triggers and error events of
// record operations through a table component, custom functions called by cursor filters, cipher and
// compression events serving a table, and the server events with what the engine hands over.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "component_fixture.h"
#include "engine/components/basedataset.h"
#include "engine/components/blobstream.h"
#include "engine/components/callbackparams.h"
#include "engine/components/vaskortable.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/zlibcomp.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/remotesession.h"
#include "tests/engine/components/params_fixture.h"

namespace vaskor {
namespace {

using test::AddParam;

// Fixture for the tests below: one table component at a time, made by Stock, and the process's
// engine instance, on which each test sets the events it studies. Some tests go below the
// component to its cursor, to see what the engine holds rather than what the component shows.
class CallbacksTest : public test::ShopTest {
 protected:
  // The table goes first because it was opened through the database the base fixture looks after.
  // Left to the member's own destructor, it would outlive the base TearDown.
  void TearDown() override {
    table_.reset();
    test::ShopTest::TearDown();
  }

  // ID (primary key), Name (string of 20), Note (memo, compressed at level 6); opened.
  TVASKORTable& Stock(bool encrypted = false, const std::string& name = "stock",
                      const std::string& textIndexFields = "") {
    // Assigning a new component destroys the one from an earlier call, so a reference that call
    // returned is no longer valid.
    table_ = std::make_unique<TVASKORTable>(nullptr);
    table_->SetDatabaseName("Shop");
    table_->SetTableName(name);
    table_->FieldDefs().Add("ID", ftInteger, 0, true);
    table_->FieldDefs().Add("Name", ftString, 20);
    table_->FieldDefs().Add("Note", ftMemo, 0, false, {}, {}, {}, {}, fcNoChange, 6);
    table_->IndexDefs().Add("", "ID", ixPrimary | ixUnique);
    // The password goes in only for an encrypted table. CipherEventsServeAnEncryptedTable gives
    // the session the same "secret" before it calls Stock(true).
    table_->CreateTable(0, 1, 0, encrypted, encrypted ? "secret" : "", "", 4096, 512, 0, textIndexFields,
                        nullptr, "", "");
    table_->Open();
    return *table_;
  }

  // The IDs the table's cursor shows with the filter active.
  std::vector<int32_t> IdsWhere(const std::string& filter) {
    // The filter is put on the component's own cursor, so the rows are counted through the same
    // cursor the table reads with, and the position moves: a caller has to reposition the table
    // before it reads a row again.
    TDataCursor& cursor = *table_->Cursor();
    TFilter* added = cursor.AddFilter(nullptr, filter, nullptr, true, nullptr, false, true, false, false);
    cursor.ActivateFilter(added);
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(static_cast<size_t>(cursor.GetRecordSize()));
    // The loop fetches before it looks, so the cursor has to stand ahead of the first record. A
    // nonzero result from GetNextRecord ends the loop; with no match the list stays empty.
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      // The null flag is not examined, since ID is a required field.
      bool isNull = true;
      int32_t id = 0;
      cursor.GetField(1, record.data(), isNull, &id);
      ids.push_back(id);
    }
    // Without this the filter would stay on the table's cursor and narrow the next call as well,
    // such as the two Twice(ID) queries in a row in CustomFunctionsServeCursorFilters.
    cursor.DropFilter(added);
    return ids;
  }

  // Null as long as no event has needed a record wrapper for this cursor. The cast is unchecked,
  // so it relies on the cursor holding a TVASKORRecord.
  TVASKORRecord* TriggerRecord() const {
    return static_cast<TVASKORRecord*>(table_->Cursor()->TriggerRecord());
  }

  // A reference to the process-wide instance and not a copy, so a handler assigned through it
  // takes effect in the running engine at once.
  TVASKOREngineInstance& instance = GetEngineInstance();
  std::unique_ptr<TVASKORTable> table_;
};

// Makes exactly one update operation on the current record. The tests call it straight after an
// append, when the new row is the current one.
void SetName(TVASKORTable& table, const std::string& name) {
  table.Edit();
  table.FieldByName("Name").SetAsString(name);
  table.Post();
}

// Runs an insert and an update with no handler set, then looks at the three places a wrapper would
// hang from: the cursor, the engine session and the directory.
TEST_F(CallbacksTest, WithoutTriggerEventsNoWrapperIsMade) {
  TVASKORTable& table = Stock();
  test::AppendRow(table, 1, "a");
  SetName(table, "b");
  EXPECT_EQ(TriggerRecord(), nullptr);
  EXPECT_EQ(database_->Session()->EngineSession()->ComponentSession(), nullptr);
  EXPECT_EQ(database_->EngineDirectory()->ComponentDatabase(), nullptr);
}

// Sends one record through insert, update and delete with all six triggers set, and compares the
// complete log, so a missing, extra or misplaced call shows as well as a wrong value.
TEST_F(CallbacksTest, TriggersSeeEachOperationWithItsRecordAndWrappers) {
  std::vector<std::string> log;
  // Builds a handler for one trigger. The label is captured by value because the parameter refers
  // to a temporary string that is gone once logger returns; the log and the fixture outlive the
  // handler's calls and are captured by reference.
  auto logger = [&](const std::string& what) {
    return [&, what](TVASKOREngineInstance& sender, TVASKORSession& session, TVASKORDatabase& database,
                     const std::string& tableName, TVASKORRecord& record) {
      EXPECT_EQ(&sender, &instance);
      // The components the application opened the table through.
      EXPECT_EQ(&session, GetDefaultSession());
      EXPECT_EQ(&database, database_.get());
      // Each entry shows the field's present value, its old value and whether the record can be
      // edited, so one string covers all three.
      TField& name = record.DataSet().FieldByName("Name");
      log.push_back(what + " " + tableName + " " + database.DatabaseName() + " " + name.AsString() +
                    " old=" + name.OldValue().AsString() + (record.IsEditing() ? " editing" : ""));
    };
  };
  instance.BeforeInsertTrigger = logger("before-insert");
  instance.AfterInsertTrigger = logger("after-insert");
  instance.BeforeUpdateTrigger = logger("before-update");
  instance.AfterUpdateTrigger = logger("after-update");
  instance.BeforeDeleteTrigger = logger("before-delete");
  instance.AfterDeleteTrigger = logger("after-delete");
  TVASKORTable& table = Stock();
  test::AppendRow(table, 1, "a");
  SetName(table, "b");
  table.Delete();
  // For the update the new value "b" stands beside the old "a". The record is in editing state in
  // the before triggers, delete included, and in none of the after triggers.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "before-insert stock Shop a old= editing",
                     "after-insert stock Shop a old=", "before-update stock Shop b old=a editing",
                     "after-update stock Shop b old=a", "before-delete stock Shop b old=b editing",
                     "after-delete stock Shop  old=b",  // the deleted record's values are its old ones
                 }));
  // The record wrapper stays with the cursor when the operations are over, but must have left its
  // editing state.
  ASSERT_NE(TriggerRecord(), nullptr);
  EXPECT_FALSE(TriggerRecord()->IsEditing());
  EXPECT_EQ(database_->Session()->EngineSession()->ComponentSession(), nullptr) << "no wrapper was needed";
}

// Works on the engine's own session, directory and cursor, so no component exists that a trigger
// could be handed. The engine instance has to make wrappers, attach them to the engine objects and
// give them up together with those.
TEST_F(CallbacksTest, EngineObjectsNoComponentOpenedGetWrappersTheyFree) {
  Stock();
  // Stock was needed only to create the table; with the component gone, the engine session below
  // opens it alone.
  table_.reset();
  TVASKORSession* wrapper = nullptr;
  TVASKORDatabase* wrapperDatabase = nullptr;
  instance.AfterInsertTrigger = [&](TVASKOREngineInstance&, TVASKORSession& session,
                                    TVASKORDatabase& database, const std::string& tableName,
                                    TVASKORRecord& record) {
    // Kept as plain pointers to compare after the inserts. The wrappers belong to the engine's
    // objects, so these pointers must not be used after FreeSession.
    wrapper = &session;
    wrapperDatabase = &database;
    EXPECT_EQ(tableName, "stock");
    EXPECT_EQ(record.DataSet().FieldByName("Name").AsString(), "served");
  };
  // A session made directly in the engine has no component behind it. Its name is set so that the
  // wrapper can be seen to take it over.
  TDataSession* engineSession = Engine().CreateSession();
  engineSession->SetSessionName("server_7");
  auto* directory =
      static_cast<TDataDirectory*>(engineSession->OpenDatabase("Shop", folder_.Path(), false, false, false));
  TDataCursor* cursor = TDataCursor::Create(*directory);
  cursor->SetTableName("stock");
  cursor->OpenCursor();
  std::vector<uint8_t> record(static_cast<size_t>(cursor->GetRecordSize()));
  // Two inserts, so that the second one meets a wrapper already attached. The handler notes the
  // session of the latest call, which is compared with the engine session's own wrapper below.
  for (int32_t id : {1, 2}) {
    cursor->InitRecord(record.data());
    cursor->PutField(1, record.data(), false, false, &id);
    cursor->PutField(2, record.data(), false, false, "served");
    cursor->AppendRecord(record.data(), true, true);
  }
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->EngineSession(), engineSession);
  EXPECT_TRUE(wrapper->Attached());
  EXPECT_EQ(wrapper->SessionName(), "server_7");
  EXPECT_EQ(engineSession->ComponentSession(), wrapper) << "one wrapper serves every operation";
  EXPECT_EQ(wrapperDatabase->EngineDirectory(), directory);
  EXPECT_EQ(wrapperDatabase->Session(), wrapper);
  EXPECT_EQ(wrapperDatabase->DatabaseName(), "Shop");
  // The cursor is closed and destroyed by hand before its session is freed.
  cursor->CloseCursor();
  cursor->Destroy();
  // Counted while the wrapper is still alive: it is one of the instance's sessions, so freeing the
  // engine session must lower the count by exactly one.
  const int sessions = instance.SessionCount();
  Engine().FreeSession(engineSession);  // frees the wrappers with the engine's objects
  EXPECT_EQ(instance.SessionCount(), sessions - 1);
}

// The before trigger turns "a" into "a!". The same value has to reach the after trigger and the
// stored row, which shows that both work on the record being inserted and not on a copy.
TEST_F(CallbacksTest, ABeforeTriggerChangesTheRecordTheAfterTriggerSees) {
  std::string seen;
  instance.BeforeInsertTrigger = [](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&,
                                    const std::string&, TVASKORRecord& record) {
    record.DataSet().FieldByName("Name").SetAsString(record.DataSet().FieldByName("Name").AsString() + "!");
  };
  instance.AfterInsertTrigger = [&](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&,
                                    const std::string&, TVASKORRecord& record) {
    seen = record.DataSet().FieldByName("Name").AsString();
  };
  TVASKORTable& table = Stock();
  test::AppendRow(table, 1, "a");
  EXPECT_EQ(seen, "a!");
  // Moving to the first record makes the table fetch the row again, so the check does not rest on
  // the values left from the append.
  table.First();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "a!");
}

// An exception thrown by a before trigger must stop the update or delete, reach the caller as an
// engine error and leave neither a changed row nor open BLOBs behind.
TEST_F(CallbacksTest, ATriggerFailureEndsTheOperation) {
  struct Case {
    const char* Label;
    std::function<void()> Raise;
    uint16_t Code;
    const char* Message;  // the engine error's message item
  };
  // An ordinary exception is turned into VASKOR_TRIGGERERROR with its text as the message item. An
  // engine error passes through with its own code and message item.
  const Case cases[] = {
      {"ordinary exception", [] { throw std::runtime_error("not today"); }, VASKOR_TRIGGERERROR, "not today"},
      {"engine error", [] { Engine().RaiseError(VASKOR_KEYVIOL, {.Message = "kept"}); }, VASKOR_KEYVIOL,
       "kept"},
  };
  TVASKORTable& table = Stock();
  test::AppendRow(table, 1, "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // The handler is replaced on each pass. It is set after the row was appended and is an update
    // trigger, so only the Post below runs into it.
    instance.BeforeUpdateTrigger = [&](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&,
                                       const std::string&, TVASKORRecord&) { c.Raise(); };
    table.Edit();
    table.FieldByName("Name").SetAsString("b");
    try {
      table.Post();
      // A nonfatal failure, so the test still runs on to Cancel and the next case starts from a
      // table in browse state.
      ADD_FAILURE() << "the update went through";
    } catch (const EVASKOREngineError& error) {
      EXPECT_EQ(error.ErrorCode, c.Code);
      EXPECT_EQ(error.ErrorMessage, c.Message);
      // The table name is checked for the wrapped exception only, because the engine error in the
      // other case is raised with nothing but a message item.
      if (c.Code == VASKOR_TRIGGERERROR) {
        EXPECT_EQ(error.ErrorTable, "stock");
        EXPECT_NE(std::string(error.what()).find("not today"), std::string::npos) << error.what();
      }
    }
    // The failed Post leaves the edit pending. Cancel drops it, and the read after First then has
    // to find the stored "a".
    table.Cancel();
    EXPECT_FALSE(TriggerRecord()->IsEditing());
    EXPECT_EQ(table.Cursor()->OpenBlobCount(), 0) << "the old record's BLOB copies went with the update";
    table.First();
    EXPECT_EQ(table.FieldByName("Name").AsString(), "a");
  }
  // The same rule for a delete: the error comes out as VASKOR_TRIGGERERROR and the row with ID 1
  // is still there afterwards.
  instance.BeforeDeleteTrigger = [](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&,
                                    const std::string&, TVASKORRecord&) { throw std::runtime_error("kept"); };
  EXPECT_EQ(test::EngineCodeOf([&] { table.Delete(); }), VASKOR_TRIGGERERROR);
  EXPECT_EQ(table.Cursor()->OpenBlobCount(), 0);
  EXPECT_EQ(IdsWhere("ID > 0"), (std::vector<int32_t>{1}));
}

// Inserts a second row with the ID of the first and lets the handler answer with each action in
// turn. Every case checks the error code, the silent abort, the number of calls and the rows that
// remain.
TEST_F(CallbacksTest, InsertErrorAnswersDecideTheOutcome) {
  struct Case {
    TDataAction Action;
    uint16_t Code;  // of the error the post raises; 0: none
    bool Aborted;
    std::vector<int32_t> Ids;
  };
  // Fail lets the key violation out to the caller, abort ends the post with ESilentAbort and no
  // engine error, and retry stores the record once its ID has been changed from 1 to 2.
  const Case cases[] = {
      {daFail, VASKOR_KEYVIOL, false, {1}},
      {daAbort, 0, true, {1}},
      {daRetry, 0, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Action));
    // Each case has its own table name, made from the action's number, so that it starts with an
    // empty table and not with the rows of the case before.
    TVASKORTable& table = Stock(false, "stock" + std::to_string(static_cast<int>(c.Action)));
    test::AppendRow(table, 1, "a");
    int calls = 0;
    instance.OnInsertError = [&](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase& database,
                                 const std::string& tableName, TVASKORRecord& record, const std::exception& e,
                                 TDataAction& action) {
      ++calls;
      EXPECT_EQ(tableName, table.TableName());
      EXPECT_EQ(database.DatabaseName(), "Shop");
      // The cast to a reference throws if the handler was given anything but an engine error, so a
      // wrong exception type cannot pass unnoticed.
      EXPECT_EQ(dynamic_cast<const EVASKOREngineError&>(e).ErrorCode, VASKOR_KEYVIOL);
      // The action arrives as daFail, so a handler that leaves it alone lets the error through.
      EXPECT_EQ(action, daFail);
      EXPECT_TRUE(record.IsEditing());
      // A retry takes the next free number; the handler's change goes into the record being inserted.
      if (c.Action == daRetry) record.DataSet().FieldByName("ID").SetAsInteger(2);
      action = c.Action;
    };
    bool aborted = false;
    // ESilentAbort is caught inside the lambda and noted in a flag of its own. The code therefore
    // stays 0 for an abort as well as for a retry that succeeds.
    const uint16_t code = test::EngineCodeOf([&] {
      try {
        test::AppendRow(table, 1, "again");
      } catch (const ESilentAbort&) {
        aborted = true;
      }
    });
    EXPECT_EQ(code, c.Code);
    EXPECT_EQ(aborted, c.Aborted);
    // One call for the retry too: with ID 2 the second attempt meets no duplicate, so the event is
    // not raised again.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(TriggerRecord()->IsEditing());
    // A post that failed or was aborted can leave the insert pending, and it has to go before the
    // rows are counted. After a successful retry there is nothing to cancel.
    if (table.State() != dsBrowse) table.Cancel();
    EXPECT_EQ(IdsWhere("ID > 0"), c.Ids);
  }
}

// Calls DoDataError directly with each kind number instead of provoking the errors, so the mapping
// from number to event can be checked on its own.
TEST_F(CallbacksTest, ErrorKindsReachTheirOwnEvents) {
  std::vector<std::string> raised;
  auto recorder = [&](const char* name) {
    return [&, name](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&, const std::string&,
                     TVASKORRecord&, const std::exception&, TDataAction&) { raised.push_back(name); };
  };
  instance.OnInsertError = recorder("insert");
  instance.OnUpdateError = recorder("update");
  instance.OnDeleteError = recorder("delete");
  TVASKORTable& table = Stock();
  std::vector<uint8_t> record(static_cast<size_t>(table.Cursor()->GetRecordSize()), 0);
  const std::runtime_error failure("failed");
  // Kinds 0, 1 and 2 reach the insert, update and delete events. Kind 3 reaches none of them,
  // which is why four calls leave only three entries.
  for (uint8_t kind : {0, 1, 2, 3}) {
    // Starts as daRetry although the recorders never touch the action, so the daFail found
    // afterwards must have been set by DoDataError, even for the kind without an event.
    TDataAction action = daRetry;
    instance.DoDataError(kind, database_->Session()->EngineSession(), action, failure, record.data(), 1,
                         table.Cursor(), database_->EngineDirectory());
    EXPECT_EQ(action, daFail);
  }
  EXPECT_EQ(raised, (std::vector<std::string>{"insert", "update", "delete"}));
}

// Declares two functions with a parameter and result type each, and lets one event compute both
// for filter expressions.
TEST_F(CallbacksTest, CustomFunctionsServeCursorFilters) {
  TVASKORFunction& twice = instance.Functions().Add();
  twice.SetName("Twice");
  twice.SetResultType(ftInteger);
  twice.Params().Add().SetDataType(ftInteger);
  TVASKORFunction& label = instance.Functions().Add();
  label.SetName("Label");
  label.SetResultType(ftString);
  label.Params().Add().SetDataType(ftString);
  std::vector<std::string> names;
  instance.SetOnCustomFunction(
      [&](TVASKOREngineInstance&, const std::string& name, TCallbackParams& params, TVariant& result) {
        names.push_back(name);
        // A null argument leaves the result as it was handed in, since neither computation can be
        // made from it.
        if (params.Items(0).Value().IsNull()) return;
        // The name arrives in capitals however it was declared or written: "Twice" and the
        // filter's "label" come here as TWICE and LABEL.
        if (name == "TWICE") result = params.Items(0).Value().AsInt64() * 2;
        if (name == "LABEL") result = "<" + params.Items(0).Value().AsString() + ">";
      });
  TVASKORTable& table = Stock();
  test::AppendRow(table, 1, "a");
  test::AppendRow(table, 2, "b");
  test::AppendRow(table, 3, "b");
  // Only the row with ID 2 gives 2 * 2 = 4. In the next filter the rows 2 and 3 both have the name
  // "b", which becomes "<b>".
  EXPECT_EQ(IdsWhere("Twice(ID) = 4"), (std::vector<int32_t>{2}));
  EXPECT_EQ(IdsWhere("label(Name) = '<b>'"), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(names.front(), "TWICE");
  // Without the event the engine knows no evaluator: every call is NULL and matches nothing.
  instance.SetOnCustomFunction(nullptr);
  EXPECT_EQ(IdsWhere("Twice(ID) = 4"), (std::vector<int32_t>{}));
  EXPECT_EQ(IdsWhere("Twice(ID) IS NULL"), (std::vector<int32_t>{1, 2, 3}));
}

// A memo of 5000 characters through the BLOB stream, posted.
void AppendWithNote(TVASKORTable& table, int32_t id, const std::string& note) {
  // The text may have any length; the callers pass from 4 up to 5001 characters.
  table.Append();
  table.FieldByName("ID").SetAsInteger(id);
  {
    // The inner block destroys the stream before Post, so the memo is complete when the record is
    // stored.
    TVASKORBlobStream stream(table.FieldByName("Note"), bmWrite);
    stream.Write(note.data(), static_cast<int32_t>(note.size()));
  }
  table.Post();
}

// Takes the length from the stream first and then reads the current record's memo in one call.
std::string Note(TVASKORTable& table) {
  TVASKORBlobStream stream(table.FieldByName("Note"), bmRead);
  std::string text(static_cast<size_t>(stream.Size()), '\0');
  stream.Read(text.data(), static_cast<int32_t>(text.size()));
  return text;
}

TEST_F(CallbacksTest, TriggersReadAndWriteMemosOfTheRecord) {
  std::vector<std::string> seen;
  // Both triggers record the memo they find; with append set, the handler also adds "+trigger" to
  // it.
  auto reader = [&](bool append) {
    return [&, append](TVASKOREngineInstance&, TVASKORSession&, TVASKORDatabase&, const std::string&,
                       TVASKORRecord& record) {
      TVASKORRecordDataSet& data = record.DataSet();
      std::vector<uint8_t> bytes;
      // The returned size decides how many bytes count, so the text is cut to it and does not
      // depend on the buffer's own length.
      const int32_t size = data.GetBlobFieldData(data.FieldByName("Note").FieldNo(), bytes);
      seen.emplace_back(bytes.begin(), bytes.begin() + size);
      if (!append) return;
      // Opened for reading and writing, the stream keeps the present content, and the seek to the
      // end makes the write add to it. The stream ends with the handler, before the insert goes
      // on.
      TVASKORBlobStream stream(data.FieldByName("Note"), bmReadWrite);
      stream.Seek(0, soEnd);
      stream.Write("+trigger", 8);
    };
  };
  instance.BeforeInsertTrigger = reader(true);
  instance.BeforeUpdateTrigger = reader(false);
  TVASKORTable& table = Stock();
  AppendWithNote(table, 1, "note");
  SetName(table, "renamed");
  // The insert trigger finds what the application wrote. The update trigger finds the addition
  // too, although the update changed only the name.
  EXPECT_EQ(seen, (std::vector<std::string>{"note", "note+trigger"}));
  table.First();
  EXPECT_EQ(Note(table), "note+trigger");
  EXPECT_EQ(table.Cursor()->OpenBlobCount(), 0);
}

TEST_F(CallbacksTest, CompressionEventsServeCompressedBlobsAndClearingThemRestoresZlib) {
  int compressed = 0, decompressed = 0;
  // The handlers count their calls and pass the work to the engine's own zlib functions. Their
  // output therefore has the built-in format, which is what lets the first note be read after the
  // events are cleared.
  instance.SetOnCompress([&](TVASKOREngineInstance& sender, const void* buffer, size_t length, int level,
                             std::vector<uint8_t>& out) {
    EXPECT_EQ(&sender, &instance);
    ++compressed;
    out = CompressBuffer(buffer, length, level);
  });
  instance.SetOnDecompress(
      [&](TVASKOREngineInstance&, const void* buffer, size_t length, std::vector<uint8_t>& out) {
        ++decompressed;
        out = DecompressBuffer(buffer, length);
      });
  const std::string note(5000, 'x');
  TVASKORTable& table = Stock();
  AppendWithNote(table, 1, note);
  // Closing and reopening makes the note come back from the stored table, so that decompression
  // has to take place.
  table.Close();
  table.Open();
  EXPECT_EQ(Note(table), note);
  EXPECT_GT(compressed, 0);
  EXPECT_GT(decompressed, 0);
  // From here on the sum must not move. The second note is written and both are read with the
  // events cleared, and no counter may rise.
  const int before = compressed + decompressed;
  instance.SetOnCompress(nullptr);
  instance.SetOnDecompress(nullptr);
  AppendWithNote(table, 2, note + "y");
  table.Close();
  table.Open();
  table.Last();
  EXPECT_EQ(Note(table), note + "y");
  table.First();
  EXPECT_EQ(Note(table), note);
  EXPECT_EQ(compressed + decompressed, before);
}

// Replaces the cipher with a small reversible one and checks that each of the four events is
// called and that the row survives a round trip through the stored table.
TEST_F(CallbacksTest, CipherEventsServeAnEncryptedTable) {
  int inits = 0, encrypted = 0, decrypted = 0, resets = 0;
  instance.SetOnCryptoInit(
      [&](TVASKOREngineInstance&, const void* key, size_t length, TCipherContext& context) {
        ++inits;
        EXPECT_EQ(length, 16u);  // the digest of a password
        // The whole state of this cipher is the key's first byte, held in the context that is
        // passed on to the block events.
        context.Data.reset(new uint8_t[1]{static_cast<const uint8_t*>(key)[0]});
        context.Size = 1;
      });
  // XOR with the same mask undoes itself, so one function both encrypts and decrypts a block of 8
  // bytes. Setting the lowest bit keeps the mask from being zero: a key byte of 0x40 gives the
  // mask 0x41, which turns 0x10 into 0x51 and back into 0x10.
  auto flip = [](TCipherContext& context, uint8_t* block) {
    for (int i = 0; i < 8; ++i) block[i] ^= static_cast<uint8_t>(context.Data[0] | 1);
  };
  instance.SetOnEncryptBlock([&](TVASKOREngineInstance&, TCipherContext& context, uint8_t* block) {
    ++encrypted;
    flip(context, block);
  });
  instance.SetOnDecryptBlock([&](TVASKOREngineInstance&, TCipherContext& context, uint8_t* block) {
    ++decrypted;
    flip(context, block);
  });
  instance.SetOnCryptoReset([&](TVASKOREngineInstance&, TCipherContext&) { ++resets; });
  GetDefaultSession()->SetActive(true);
  // The password has to be known to the session before Stock opens the encrypted table with it.
  GetDefaultSession()->AddPassword("secret");
  TVASKORTable& table = Stock(true);
  test::AppendRow(table, 1, "hidden");
  // Reopening makes the row come from its encrypted form, so "hidden" can appear only if
  // decryption reverses the encryption.
  table.Close();
  table.Open();
  EXPECT_EQ(table.FieldByName("Name").AsString(), "hidden");
  EXPECT_GT(inits, 0);
  EXPECT_GT(encrypted, 0);
  EXPECT_GT(decrypted, 0);
  EXPECT_GT(resets, 0);
}

// The first event may rewrite the whole text of a field before it is split into words; the second
// then accepts or rejects each word.
TEST_F(CallbacksTest, TextIndexEventsDecideWhichWordsAreIndexed) {
  std::vector<std::string> filtered;
  instance.SetOnTextIndexFilter(
      [&](TVASKOREngineInstance&, const std::string& table, const std::string& field, std::string& text) {
        filtered.push_back(table + "." + field + " " + text);
        // The added word goes into the index only. The search for "extra" finds row 1 although its
        // name is "keep skip".
        text += " extra";
      });
  instance.SetOnTextIndexTokenFilter([](TVASKOREngineInstance&, const std::string&, const std::string&,
                                        const std::string& word, bool& include) {
    if (word == "skip") include = false;
  });
  TVASKORTable& table = Stock(false, "stock", "Name");
  test::AppendRow(table, 1, "keep skip");
  EXPECT_EQ(filtered, (std::vector<std::string>{"stock.Name keep skip"}));
  EXPECT_EQ(IdsWhere("TEXTSEARCH('keep' IN Name)"), (std::vector<int32_t>{1}));
  EXPECT_EQ(IdsWhere("TEXTSEARCH('extra' IN Name)"), (std::vector<int32_t>{1}));
  // Cleared events index the text as it stands; the word left out before is not in the first record's
  // entries.
  instance.SetOnTextIndexFilter(nullptr);
  instance.SetOnTextIndexTokenFilter(nullptr);
  test::AppendRow(table, 2, "skip");
  EXPECT_EQ(IdsWhere("TEXTSEARCH('skip' IN Name)"), (std::vector<int32_t>{2}));
}

// A server engine whose server object opens no port: these tests raise the server events themselves.
class ServerCallbacksTest : public CallbacksTest {
 protected:
  // Both start methods do nothing, so the server engine can be activated without listening
  // anywhere.
  class TPortlessServer : public TBaseDataServer {
   public:
    void StartAdminServer() override {}
    void StartServer() override {}
  };
  void SetUp() override {
    CallbacksTest::SetUp();
    // The factory has to be in place before a test activates the engine as a server, as that is
    // when a server object is wanted.
    SetDataServerFactory([](const TServerSettings&) { return std::make_unique<TPortlessServer>(); });
  }
  // The base fixture is taken down first, so the replaced factory stays in force until that is
  // done.
  void TearDown() override {
    CallbacksTest::TearDown();
    RegisterDataServer();
  }
};

// Calls each of the engine's server events once or twice and checks two directions: what the
// handlers are given, through the log, and what they change, through the values that come back.
TEST_F(ServerCallbacksTest, ServerEventsCarryWhatTheEngineHandsOver) {
  std::vector<std::string> log;
  // Only the address matters: it stands for the application's data about a connection and is
  // recognised by comparison.
  int token = 0;
  instance.OnServerStart = [&](TVASKOREngineInstance& sender) {
    EXPECT_EQ(&sender, &instance);
    log.push_back("start");
  };
  instance.OnServerStop = [&](TVASKOREngineInstance&) { log.push_back("stop"); };
  instance.OnServerLogEvent = [&](TVASKOREngineInstance&, const TServerLogRecord& record) {
    log.push_back("log " + std::to_string(record[5]));
  };
  instance.OnServerLogCount = [&](TVASKOREngineInstance&, int32_t& count) {
    log.push_back("count " + std::to_string(count));
    // The count comes in as 0, as the entry "count 0" shows, and the handler's 7 becomes the
    // return value of DoServerLogCount.
    count = 7;
  };
  instance.OnServerLogRecord = [&](TVASKOREngineInstance&, int32_t number, TServerLogRecord& record) {
    log.push_back("record " + std::to_string(number) + " " + std::to_string(record[0]));
    record[0] = static_cast<uint8_t>(number);
  };
  // The user data is passed by reference here and in the logout event, so those two handlers can
  // set or clear it. Reconnect, login and disconnect only receive its value.
  instance.OnServerConnect = [&](TVASKOREngineInstance&, bool encrypted, const std::string& address,
                                 void*& userData) {
    log.push_back("connect " + std::to_string(encrypted) + " " + address + (userData ? " data" : " none"));
    userData = &token;
  };
  instance.OnServerReconnect = [&](TVASKOREngineInstance&, bool encrypted, const std::string& address,
                                   void* userData) {
    log.push_back("reconnect " + std::to_string(encrypted) + " " + address +
                  (userData == &token ? " data" : ""));
  };
  instance.OnServerLogin = [&](TVASKOREngineInstance&, const std::string& user, void* userData) {
    log.push_back("login " + user + (userData == &token ? " data" : ""));
  };
  instance.OnServerLogout = [&](TVASKOREngineInstance&, void*& userData) {
    log.push_back(std::string("logout") + (userData == &token ? " data" : ""));
    userData = nullptr;
  };
  instance.OnServerDisconnect = [&](TVASKOREngineInstance&, void* userData, const std::string& address) {
    log.push_back("disconnect " + address + (userData ? " data" : " none"));
  };
  instance.OnServerScheduledEvent = [&](TVASKOREngineInstance&, const std::string& name, bool& completed) {
    log.push_back("event " + name + (completed ? " done" : " open"));
    completed = name == "Backup";
  };
  instance.SetEngineType(etServer);
  instance.SetActive(true);
  TDataEngine& engine = Engine();
  engine.DoServerStart();
  TServerLogRecord logRecord{};
  logRecord[5] = 42;
  engine.DoServerLogEvent(logRecord);
  EXPECT_EQ(engine.DoServerLogCount(), 7);
  // Filled with 9 so that a leftover would show. The handler logs a 0 for the first byte, so the
  // record is cleared before it is handed over; the 3 found afterwards is the handler's.
  logRecord.fill(9);
  engine.DoServerLogRecord(3, logRecord);
  EXPECT_EQ(logRecord[0], 3);
  void* userData = engine.DoServerConnect(true, "10.0.0.1");
  EXPECT_EQ(userData, &token);
  engine.DoServerReconnect(false, "10.0.0.2", userData);
  engine.DoServerLogin("admin", userData);
  engine.DoServerLogout(userData);
  EXPECT_EQ(userData, nullptr);
  engine.DoServerDisconnect(userData, "10.0.0.2");
  // The handler completes only "Backup", so the flag must come back true for the first name and
  // still be false for "Purge".
  for (const char* name : {"Backup", "Purge"}) {
    bool completed = false;
    engine.DoServerScheduledEvent(name, completed);
    EXPECT_EQ(completed, std::string(name) == "Backup");
  }
  engine.DoServerStop();
  EXPECT_EQ(log, (std::vector<std::string>{"start", "log 42", "count 0", "record 3 0",
                                           "connect 1 10.0.0.1 none", "reconnect 0 10.0.0.2 data",
                                           "login admin data", "logout data", "disconnect 10.0.0.2 none",
                                           "event Backup open", "event Purge open", "stop"}));
}

// Packs parameters into an engine record, runs the procedure event on them and unpacks the
// results, so the conversion is tested both ways.
TEST_F(ServerCallbacksTest, AServerProcedureReadsItsParametersAndHandsBackResults) {
  instance.OnServerProcedure = [&](TVASKOREngineInstance&, TVASKORSession& session, const std::string& name) {
    EXPECT_EQ(name, "AddUp");
    TCallbackParams& params = session.ProcedureParams();
    // The parameter was added as "B" and is found as "b", so the lookup ignores case. With the
    // values below the sum is 40 + 2 = 42.
    const int64_t sum = params.ParamByName("A").Value().AsInt64() + params.ParamByName("b").Value().AsInt64();
    EXPECT_EQ(params.ParamByName("Note").Value(), TVariant("a memo"));
    // The same list carries the inputs in and the results out. Without clearing it the three
    // inputs would be returned along with the three results.
    params.Clear();
    AddParam(params, "Sum", ftInteger, sum);
    AddParam(params, "Text", ftString, "sum " + std::to_string(sum));
    // Added without a value, so that a null result is carried back too.
    AddParam(params, "Nothing", ftFloat);
  };
  instance.SetEngineType(etServer);
  instance.SetActive(true);
  TDataSession* session = Engine().CreateSession();  // a server session: no component opened it
  TCallbackParams input;
  AddParam(input, "A", ftInteger, 40);
  AddParam(input, "B", ftSmallint, 2);
  AddParam(input, "Note", ftMemo, "a memo");
  TProcedureResults packed;
  input.BuildParamRecord(packed);
  // These pointers only borrow the descriptors, which packed owns; packed has to live until the
  // last call that uses them.
  std::vector<TFieldDescriptor*> descriptors;
  for (auto& descriptor : packed.Descriptors) descriptors.push_back(descriptor.get());
  TProcedureResults results;
  Engine().DoServerProcedure(session, "AddUp",
                             {packed.Count, descriptors, packed.Record.data(), packed.Blobs}, results);
  ASSERT_EQ(results.Count, 3);
  std::vector<TFieldDescriptor*> resultDescriptors;
  for (auto& descriptor : results.Descriptors) resultDescriptors.push_back(descriptor.get());
  TCallbackParams output;
  // No BLOBs are handed in, because the three results are an integer, a string and a float.
  output.LoadFromEngineRecord(resultDescriptors, results.Record.data(), nullptr);
  EXPECT_EQ(output.Items(0).Name(), "Sum");
  EXPECT_EQ(output.Items(0).Value(), TVariant(int64_t{42}));
  EXPECT_EQ(output.Items(1).Value(), TVariant("sum 42"));
  EXPECT_TRUE(output.Items(2).Value().IsNull());
  // Without the event nothing comes back.
  instance.OnServerProcedure = nullptr;
  Engine().DoServerProcedure(session, "AddUp",
                             {packed.Count, descriptors, packed.Record.data(), packed.Blobs}, results);
  // The same results object still held three entries from the first call, so a count of 0 shows
  // that it is emptied even when no handler runs.
  EXPECT_EQ(results.Count, 0);
  Engine().FreeSession(session);
}

}  // namespace
}  // namespace vaskor
