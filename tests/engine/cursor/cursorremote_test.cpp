// Tests of the cursor's remote branch against a scripted server on the loopback interface: the server-side
// twin, opening with and without the table structure, the state block, the callbacks answered during a
// request, the read-ahead buffer, the remembered request code and the items of the lock, flush and size
// requests. The server reads every item the client writes, so an item too many or too few fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptoken.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/stringlist.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// ---- What the server sends

struct TState {
  // The defaults stand for a cursor on the first row of an empty table, so a test sets only what
  // it looks at. The client gives Logical back as GetRecordNumber, Physical as
  // GetPhysicalRecordNumber, Count as GetRecordCount, Slots as GetLastRecordNumber and Records as
  // GetTotalRecordCount.
  int32_t Logical = 1;
  int32_t Physical = 1;
  int32_t Count = 0;
  int32_t Slots = 0;
  int32_t LastAutoInc = 0;
  uint32_t Records = 0;
  // Five bytes are the bookmark size of the orders table while index 0 is active. Tests also send
  // shorter and empty keys.
  std::vector<uint8_t> Key = std::vector<uint8_t>(5, 0);
  bool Bof = true;
  bool Eof = false;
};

// Writes the ten items of a state block in the order the client reads them. Items are told apart
// by position alone, so one left out or swapped shifts the meaning of what follows.
void WriteState(TFrameWriter& w, const TState& s) {
  w.WriteInt32(s.Logical);
  w.WriteInt32(s.Physical);
  w.WriteInt32(s.Count);
  w.WriteInt32(s.Slots);
  w.WriteInt32(s.LastAutoInc);
  // This item has no field in TState because no test looks at its value. It still has to be
  // written, or the client would take the next items from the wrong place.
  w.WriteDouble(45000.5);
  w.WriteUInt32(s.Records);
  w.WriteParam(s.Key.data(), s.Key.size());
  w.WriteBool(s.Bof);
  w.WriteBool(s.Eof);
}

// ---- Server steps

void ServeOpenCursor(TPeerConnection& peer, bool structure, const TState& state,
                     const std::string& description, int32_t handle = kRemoteCursorHandle) {
  // Checks the whole open request and then answers it. The checks are EXPECT and not ASSERT
  // because a fatal assertion would return from here without a reply and leave the client waiting
  // for one.
  TFrameReader& open = peer.ReceiveRequest();
  EXPECT_EQ(open.Code(), REQUEST_OPENCURSOR);
  EXPECT_EQ(open.ReadInt32(), handle);
  EXPECT_EQ(open.ReadString(), "orders");
  EXPECT_FALSE(open.ReadBool()) << "Exclusive";
  EXPECT_FALSE(open.ReadBool()) << "ReadOnly";
  EXPECT_TRUE(open.AtEnd());
  peer.Reply(0, [&](TFrameWriter& w) {
    // The table structure, when sent, comes before the state block. Without it the description
    // parameter has no effect, since the description travels inside the structure.
    if (structure) WriteTableStructure(w, RemoteOrders(description));
    WriteState(w, state);
    // An open reply has one more byte behind the state block. The replies to requests such as
    // REQUEST_LOCKTABLE or REQUEST_REFRESH end with the state block itself.
    w.WriteUInt8(0);
  });
}

// Fixture in which a test gives the server's half as a script and then plays the client's half on
// its own thread. The two halves must agree request by request, in order: a request the script
// does not expect, or one it waits for in vain, fails the test.
class CursorRemote : public RemoteCursorTest {
 protected:
  // Connect, login and the database; then `script` on the same connection, and `later` on the
  // connections that follow.
  void Serve(const std::function<void(TPeerConnection&)>& script,
             std::vector<TScriptedPeer::TScript> later = {}) {
    // The script is captured by value because the server goes on running it after Serve has
    // returned, when the function object made for the call is already gone. What the script itself
    // captures by reference must live until the server has finished.
    std::vector<TScriptedPeer::TScript> scripts = {[this, script](TPeerConnection& peer) {
      ServeConnect(peer);
      ServeLogin(peer, engine_);
      ServeOpenDatabase(peer);
      script(peer);
    }};
    // Each further script serves one more connection, in order. The login steps above are not
    // repeated for these, so a script for a reconnecting client has to begin with ServeReconnect.
    for (auto& next : later) scripts.push_back(std::move(next));
    // The server has to be running before the client connects, since ConnectToShop waits for the
    // replies to connect, login and open database.
    peer_.Run(std::move(scripts));
    database_ = ConnectToShop();
    ASSERT_NE(database_, nullptr);
  }

  // Creating the cursor already asks the server for its twin, so the script must serve
  // ServeCreateCursor before anything else. The extension in "orders.dat" is dropped by
  // SetTableName: the server is sent "orders". The caller ends the cursor with Destroy.
  TDataCursor* NewCursor() {
    TDataCursor* cursor = TDataCursor::Create(*database_);
    cursor->SetTableName("orders.dat");
    return cursor;
  }

  // Filled in by Serve, or by a test that starts the server itself. It is not freed here, and it
  // can still be asked for its cursor count after the session has disconnected.
  TDataDirectory* database_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The twin and opening

TEST_F(CursorRemote, OpensOnARemoteTableAndReadsTheStateBlock) {
  // Logical, Physical, Slots and LastAutoInc differ from one another so that swapped items show.
  // Count and Records are both 12 here; StateBlockIsReadFromTheReadAheadBuffer tells those two
  // apart with 40 and 44.
  TState state;
  state.Logical = 3;
  state.Physical = 7;
  state.Count = 12;
  state.Slots = 20;
  state.LastAutoInc = 5;
  state.Records = 12;
  state.Key = {1, 0x80, 0, 0, 9};
  state.Bof = false;
  state.Eof = true;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, state, "Orders of the shop");
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
    // Holds only if the client goes away without a further request, which makes the free above the
    // last thing it sent. The Disconnect at the end of the test is what lets this step finish.
    EXPECT_TRUE(peer.ClientClosed());
  });
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(cursor->RemoteHandle(), kRemoteCursorHandle);
  EXPECT_EQ(cursor->TableName(), "orders");
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->Active());
  EXPECT_EQ(cursor->FieldCount(), 2);
  EXPECT_EQ(cursor->RecordSize(), kRemoteOrdersRecordSize);
  EXPECT_EQ(cursor->GetFieldDef(2)->Name, "Amount");
  // The origin of a table's own column is put together from the table name and the field name. For
  // a result cursor it stays as the server sent it, which
  // ResultCursorOpensFromTheReplyItsStatementRead checks.
  EXPECT_EQ(cursor->GetFieldDef(1)->Origin, "orders.Name");
  EXPECT_EQ(cursor->GetTableDescription(), "Orders of the shop");
  EXPECT_EQ(cursor->GetIndexPageSize(), 4096);
  EXPECT_EQ(cursor->ActiveIndex(), 0);
  EXPECT_EQ(cursor->GetBookmarkSize(), 5);
  EXPECT_EQ(cursor->GetRecordNumber(), 3);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 7);
  EXPECT_EQ(cursor->GetRecordCount(), 12);
  EXPECT_EQ(cursor->GetTotalRecordCount(), 12);
  EXPECT_EQ(cursor->GetLastRecordNumber(), 20);
  EXPECT_EQ(cursor->GetLastAutoIncValue(), 5);
  // Only the first five bytes are compared because the buffer behind CurrentKey is longer than the
  // key of this index.
  EXPECT_EQ(std::vector<uint8_t>(cursor->CurrentKey().begin(), cursor->CurrentKey().begin() + 5), state.Key);
  EXPECT_FALSE(cursor->Bof());
  EXPECT_TRUE(cursor->Eof());
  EXPECT_FALSE(cursor->ReadOnly());
  cursor->CloseCursor();
  EXPECT_FALSE(cursor->Active());
  cursor->Destroy();
  EXPECT_EQ(database_->CursorCount(), 0u);
  session_->Disconnect();
}

// Each state's key replaces the last one whole: past a shorter key the current key reads zeros.
TEST_F(CursorRemote, AStateWithAShorterKeyLeavesZerosPastIt) {
  TState opened;
  opened.Key = {9, 8, 7, 6, 5};
  TState shorter = opened;
  shorter.Key = {4, 3};
  TState none = opened;
  none.Key = {};
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, opened, "");
    // The five-byte key is sent again between the short one and the empty one. Without it the
    // empty key would follow a buffer with only two bytes set, and leftovers in bytes 2 to 4 could
    // not be noticed.
    for (const TState* state : {&shorter, &opened, &none}) {
      EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_SETTOEND);
      peer.Reply(0, [&](TFrameWriter& w) { WriteState(w, *state); });
    }
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  // Takes eight bytes, three more than the longest key sent, so that the zeros behind a full key
  // are checked as well.
  const auto key = [&] {
    return std::vector<uint8_t>(cursor->CurrentKey().begin(), cursor->CurrentKey().begin() + 8);
  };
  EXPECT_EQ(key(), (std::vector<uint8_t>{9, 8, 7, 6, 5, 0, 0, 0}));
  cursor->SetToEnd();
  EXPECT_EQ(key(), (std::vector<uint8_t>{4, 3, 0, 0, 0, 0, 0, 0}));
  cursor->SetToEnd();
  EXPECT_EQ(key(), (std::vector<uint8_t>{9, 8, 7, 6, 5, 0, 0, 0}));
  cursor->SetToEnd();
  // An empty key still counts as a key: it clears the five bytes of the state before it instead of
  // leaving them.
  EXPECT_EQ(key(), std::vector<uint8_t>(8, 0));
  cursor->CloseCursor();
  cursor->Destroy();
}

// Whether a reply carries the table structure is told by the reply: a second cursor on the shared table
// gets it or not, as the server decides, and reads its state block either way.
TEST_F(CursorRemote, TableStructureIsReadOnlyWhenTheReplyCarriesIt) {
  // Both rounds send the same two state blocks, and only the structure in the second open reply
  // differs. The client therefore cannot go by whether it already knows the table; it has to look
  // at the reply.
  for (const bool structure : {false, true}) {
    SCOPED_TRACE(structure);
    TState first;
    first.Count = 4;
    first.Records = 4;
    TState second;
    second.Logical = 2;
    second.Physical = 9;
    second.Count = 3;
    second.Records = 4;
    second.Key = {1, 0x80, 0, 0, 2};
    second.Bof = false;
    {
      // Each round has its own engine, server and session, so the table is opened anew and starts
      // with the description "first". The session is declared last and so destroyed first, while
      // the engine and the peer it was aimed at still exist.
      TDataEngine engine;
      TScriptedPeer peer(engine);
      TDataSession session(engine);
      AimAtPeer(session, peer);
      peer.Run({[&](TPeerConnection& server) {
        ServeConnect(server);
        ServeLogin(server, engine);
        ServeOpenDatabase(server);
        ServeCreateCursor(server, 9);
        ServeOpenCursor(server, true, first, "first", 9);
        ServeCreateCursor(server, 10);
        ServeOpenCursor(server, structure, second, "second", 10);
        // The cursor with handle 10 is destroyed first, so its close and free come before those of
        // handle 9. Destroy on an open cursor sends the close by itself, ahead of the free.
        ServeHandleOnly(server, REQUEST_CLOSECURSOR, 10);
        ServeHandleOnly(server, REQUEST_FREECURSOR, 10);
        ServeHandleOnly(server, REQUEST_CLOSECURSOR, 9);
        ServeHandleOnly(server, REQUEST_FREECURSOR, 9);
        EXPECT_TRUE(server.ClientClosed());
      }});
      session.Connect();
      session.Login();
      auto* database = dynamic_cast<TDataDirectory*>(session.OpenDatabase("Shop", "", false, false, false));
      ASSERT_NE(database, nullptr);
      TDataCursor* one = TDataCursor::Create(*database);
      one->SetTableName("orders");
      one->OpenCursor();
      TDataCursor* two = TDataCursor::Create(*database);
      two->SetTableName("orders");
      two->OpenCursor();
      EXPECT_EQ(two->Table(), one->Table()) << "one shared table";
      EXPECT_EQ(two->FieldCount(), 2);
      EXPECT_EQ(two->GetRecordNumber(), 2);
      EXPECT_EQ(two->GetPhysicalRecordNumber(), 9);
      EXPECT_EQ(two->GetRecordCount(), 3);
      EXPECT_EQ(two->CurrentKey()[4], 2);
      EXPECT_FALSE(two->Bof());
      // The description belongs to the shared table, not to a cursor. When the second reply
      // carries a structure it replaces the one of the first reply, so even the cursor opened
      // first then reads "second".
      EXPECT_EQ(one->GetTableDescription(), structure ? "second" : "first");
      two->Destroy();
      one->Destroy();
      session.Disconnect();
      // The failures are collected while the server's script runs, so they are complete only after
      // Join. This peer is a local one and not the fixture's, which is why they are reported here.
      peer.Join();
      for (const std::string& failure : peer.Failures()) ADD_FAILURE() << "server: " << failure;
    }
  }
}

TEST_F(CursorRemote, AttachOnlySendsNothing) {
  Serve([](TPeerConnection& peer) { EXPECT_TRUE(peer.ClientClosed()) << "no create and no free"; });
  // With true as second argument the cursor is made without a twin: no request goes out, the
  // handle stays 0, and Destroy has nothing to free on the server.
  TDataCursor* cursor = TDataCursor::Create(*database_, true);
  EXPECT_EQ(cursor->RemoteHandle(), 0);
  cursor->Destroy();
  session_->Disconnect();
}

TEST_F(CursorRemote, FreeingACursorWhoseConnectionIsGoneRaisesNothing) {
  // The script ends after the create, which ends the connection, so no step is there to answer a
  // free.
  Serve([](TPeerConnection& peer) { ServeCreateCursor(peer); });
  TDataCursor* cursor = NewCursor();
  peer_.Join();  // the server has gone
  session_->Disconnect();
  // Destroy has no connection left for its free request. It must swallow that and still take the
  // cursor out of the database's list, or the count below would stay at 1.
  EXPECT_NO_THROW(cursor->Destroy());
  EXPECT_EQ(database_->CursorCount(), 0u);
}

TEST_F(CursorRemote, FailedOpenLeavesTheCursorClosed) {
  Serve([](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_OPENCURSOR);
    TRemoteError items;
    items.Message = "in use";
    // A reply with a code other than 0 carries the error items in place of a result. The client
    // raises that code together with the message found in the items.
    peer.Reply(VASKOR_OSEACCES, [&](TFrameWriter& w) { WriteErrorItems(w, items, kEngineVersion); });
    // A close request reaches the server even though the open was refused, so the script has to
    // serve it before the free.
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  const TRaised raised = CatchRaised([&] { cursor->OpenCursor(); });
  EXPECT_EQ(raised.Code, VASKOR_OSEACCES);
  EXPECT_EQ(raised.Message, "in use");
  EXPECT_FALSE(cursor->Active());
  EXPECT_EQ(database_->TableCount(), 0u) << "the table went back to the database";
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// Callbacks

TEST_F(CursorRemote, EachCallbackKindIsAnsweredThroughTheCursor) {
  std::vector<std::string> events;
  // Filled by the script on the server's side and read by the test, so peer_.Join() must come
  // before the first look at it. The events are recorded by the client's own routines while
  // GetTableSize runs.
  std::vector<TCallback> answers;
  TState state;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, state, "");
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_TABLESIZE);

    TCallback filter;
    filter.Kind = kCallbackFilterRecord;
    // The image has to fit the cursor's record size. One byte more is refused, as
    // CallbacksWithoutRoutinesAreAnsweredWithTheirInitialValues shows.
    filter.Record.assign(kRemoteOrdersRecordSize, 0);
    filter.Number = 3;
    peer.Callback(filter);
    answers.push_back(peer.ReceiveAnswer(kCallbackFilterRecord));

    // Progress, status and log callbacks go one way: the client runs its routine and sends nothing
    // back. The script must not wait for an answer here, or both sides would wait for each other.
    TCallback progress;
    progress.Kind = kCallbackProgress;
    progress.Percent = 30;
    peer.Callback(progress);
    TCallback status;
    status.Kind = kCallbackStatus;
    status.Text = "Reading";
    status.Percent = 40;
    peer.Callback(status);
    TCallback log;
    log.Kind = kCallbackLog;
    log.Text = "line";
    peer.Callback(log);

    TCallback loss;
    loss.Kind = kCallbackDataLoss;
    loss.Cause = dlKeyViolation;
    loss.Text = "record 4";
    // This is the value the routine finds in its go parameter, seen as " continue" in the recorded
    // event. The routine turns it to false, so the answer shows that the changed value travels
    // back.
    loss.Continue = true;
    peer.Callback(loss);
    answers.push_back(peer.ReceiveAnswer(kCallbackDataLoss));

    TCallback update;
    update.Kind = kCallbackUpdateError;
    // The two images are filled with 1 and 2 so that the routine can tell which is which. It
    // records the first byte of the one and the last byte of the other, which gives "12" in the
    // event and shows that the second image arrived up to its end.
    update.Record.assign(kRemoteOrdersRecordSize, 1);
    update.OtherRecord.assign(kRemoteOrdersRecordSize, 2);
    update.Number = 77;
    update.UpdateType = utDelete;
    update.Extra = 5;
    update.Error.Message = "key violation";
    update.Error.Table = "orders";
    update.ErrorCode = VASKOR_KEYVIOL;
    peer.Callback(update);
    answers.push_back(peer.ReceiveAnswer(kCallbackUpdateError));

    // Only this reply ends the size request; the callbacks before it are answered while
    // GetTableSize is still waiting. The size is above 4294967295, so a result cut to 32 bits
    // would be noticed.
    peer.Reply(0, [](TFrameWriter& w) { w.WriteInt64(123456789012); });
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  cursor->SetOnProgress(nullptr,
                        [&](void*, int percent) { events.push_back("progress " + std::to_string(percent)); });
  cursor->SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
    events.push_back(text + " " + std::to_string(percent));
  });
  cursor->SetOnLog(nullptr, [&](void*, const std::string& text) { events.push_back("log " + text); });
  cursor->SetOnDataLost(
      nullptr, [&](void*, TDataLossCause cause, const std::string& context, bool& go, bool& stop) {
        events.push_back("lost " + std::to_string(cause) + " " + context + (go ? " continue" : ""));
        go = false;
        stop = true;
      });
  cursor->SetOnUpdateError(
      nullptr, [&](void*, int32_t value, int32_t size, uint8_t* first, uint8_t* second,
                   const std::exception& error, TUpdateType type, uint8_t extra, TDataAction& action) {
        // The routine is handed a plain std::exception, but the object is an engine error rebuilt
        // from the items of the callback. The code and the message can therefore be read after the
        // cast.
        const auto* engineError = dynamic_cast<const EVASKOREngineError*>(&error);
        ASSERT_NE(engineError, nullptr);
        events.push_back("update " + std::to_string(value) + " " + std::to_string(size) + " " +
                         std::to_string(first[0]) + std::to_string(second[size - 1]) + " " +
                         std::to_string(type) + " " + std::to_string(extra) + " " +
                         engineError->ErrorMessage + " " + std::to_string(engineError->ErrorCode));
        // The answer without a routine is daFail, so daRetry can only come from here.
        action = daRetry;
      });
  EXPECT_EQ(cursor->GetTableSize(), 123456789012);
  cursor->Destroy();
  peer_.Join();
  // The last event reads as follows: value 77, record size 56, the bytes 1 and 2 of the two
  // images, update type 2 for utDelete, the extra byte 5, the message, and 9729 as the value of
  // VASKOR_KEYVIOL.
  EXPECT_EQ(events,
            (std::vector<std::string>{"progress 30", "Reading 40", "log line", "lost 1 record 4 continue",
                                      "update 77 56 12 2 5 key violation 9729"}));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[0].Passes) << "a cursor without callback filters answers false";
  EXPECT_FALSE(answers[1].Continue);
  EXPECT_TRUE(answers[1].StopAsking);
  EXPECT_EQ(answers[2].Action, daRetry);
}

TEST_F(CursorRemote, CallbacksWithoutRoutinesAreAnsweredWithTheirInitialValues) {
  std::vector<TCallback> answers;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, TState{}, "");
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
    TCallback loss;
    loss.Kind = kCallbackDataLoss;
    loss.Continue = true;
    loss.StopAsking = false;
    peer.Callback(loss);
    answers.push_back(peer.ReceiveAnswer(kCallbackDataLoss));
    TCallback update;
    // The update error is sent with no record images and no error items set. It must be answered
    // all the same, with daFail.
    update.Kind = kCallbackUpdateError;
    peer.Callback(update);
    answers.push_back(peer.ReceiveAnswer(kCallbackUpdateError));
    peer.Reply(0);

    // A record image longer than the cursor's records: answered false, then refused.
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
    TCallback filter;
    filter.Kind = kCallbackFilterRecord;
    filter.Record.assign(kRemoteOrdersRecordSize + 1, 0);
    peer.Callback(filter);
    answers.push_back(peer.ReceiveAnswer(kCallbackFilterRecord));
    peer.Reply(0);
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  cursor->FlushOSBuffers();
  // The first flush passes although two callbacks went without a routine. The second raises only
  // after the oversized image was answered with false and the server's reply was read, so the
  // connection stays in step and still serves the close and the free.
  EXPECT_EQ(CatchRaised([&] { cursor->FlushOSBuffers(); }).Code, VASKOR_UNCOMPRESS);
  cursor->Destroy();
  peer_.Join();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].Continue) << "data loss goes back as sent";
  EXPECT_FALSE(answers[0].StopAsking);
  EXPECT_EQ(answers[1].Action, daFail);
  EXPECT_FALSE(answers[2].Passes);
}

// A routine that raises must not leave the server waiting for its answer: the exchange ends first, then
// the routine's failure comes out, and the connection serves the next request.
TEST_F(CursorRemote, RaisingCallbackFinishesTheExchangeBeforeItsFailureComesOut) {
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, TState{}, "");
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
    TCallback loss;
    loss.Kind = kCallbackDataLoss;
    loss.Continue = true;
    peer.Callback(loss);
    const TCallback answer = peer.ReceiveAnswer(kCallbackDataLoss);
    EXPECT_TRUE(answer.Continue) << "the initial answer, not what the routine left";
    // A second callback after the routine has failed shows that the client keeps serving the
    // exchange until the reply arrives, instead of leaving at the first exception.
    TCallback progress;
    progress.Kind = kCallbackProgress;
    peer.Callback(progress);
    peer.Reply(0);
    ServeHandleOnly(peer, REQUEST_FLUSHOSBUFFERS);
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  int progressCalls = 0;
  cursor->SetOnDataLost(nullptr, [](void*, TDataLossCause, const std::string&, bool& go, bool&) {
    // The routine changes the value before it throws. The server must still receive true, because
    // what a failed routine left behind is discarded.
    go = false;
    throw std::runtime_error("declined");
  });
  cursor->SetOnProgress(nullptr, [&](void*, int) { ++progressCalls; });
  // The exception must come out with its own type and text and not be turned into an engine error,
  // so it is caught here by type.
  try {
    cursor->FlushOSBuffers();
    ADD_FAILURE() << "the routine's failure was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "declined");
  }
  EXPECT_EQ(progressCalls, 1) << "the callbacks after the failure still ran";
  EXPECT_TRUE(session_->Connected());
  // The connection is still in step after the failure: a second flush gets its own reply and not a
  // leftover of the first exchange.
  cursor->FlushOSBuffers();
  cursor->Destroy();
}

// A statement's callback, or one no peer should send, cannot be answered by a cursor: the connection is
// closed, since the server may be waiting for an answer, and the next request reconnects.
TEST_F(CursorRemote, CallbackOfAnotherKindIsACallbackError) {
  session_->SetReconnectHook({});
  // Three connections are served. The first flush meets a stepped progress callback and loses its
  // connection, the second flush reconnects and meets kind 42, and Destroy reconnects once more to
  // send the close and the free.
  Serve(
      [&](TPeerConnection& peer) {
        ServeCreateCursor(peer);
        ServeOpenCursor(peer, true, TState{}, "");
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
        TCallback foreign;
        foreign.Kind = kCallbackSteppedProgress;
        peer.Callback(foreign);
        EXPECT_TRUE(peer.ClientClosed());
      },
      {[&](TPeerConnection& peer) {
         ServeReconnect(peer);
         EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
         TCallback foreign;
         foreign.Kind = 42;
         peer.Callback(foreign);
         EXPECT_TRUE(peer.ClientClosed());
       },
       [&](TPeerConnection& peer) {
         ServeReconnect(peer);
         ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
         ServeHandleOnly(peer, REQUEST_FREECURSOR);
       }});
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  // Both rounds must end in the same way: the callback error with the server's address, and a
  // closed connection. The second round can get that far only because FlushOSBuffers reconnects
  // first.
  for (int round = 0; round < 2; ++round) {
    const TRaised raised = CatchRaised([&] { cursor->FlushOSBuffers(); });
    EXPECT_EQ(raised.Code, VASKOR_REMOTECALLBACKERR);
    EXPECT_EQ(raised.Server, "127.0.0.1");
    EXPECT_FALSE(session_->Connected());
  }
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// Read-ahead buffer and the remembered request

// A reply frame of the given payload bytes, as no writer would make it.
std::vector<uint8_t> RawReply(TDataEngine& engine, const std::vector<uint8_t>& payload) {
  // Builds the frame by hand: a header with the digest of the engine's signature and both lengths
  // filled in, then the payload as given. Bytes covered by neither stay 0. Since no writer is
  // involved, the length words inside the payload may claim more than is there.
  std::vector<uint8_t> frame(FrameTotalLength(payload.size()), 0);
  TFrameHeader header;
  const TMD5Digest digest = engine.SignatureDigest();
  header.Digest = digest;
  header.TotalLength = static_cast<int32_t>(frame.size());
  header.PayloadLength = static_cast<int32_t>(payload.size());
  header.Encode(frame.data());
  std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

TEST_F(CursorRemote, ReadAheadBufferReadsItemsAndRefusesAShortOne) {
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_GETNEXTRECORD);
    // An int32 item, a 3-byte item, then an item whose length word claims 9 bytes of which 2 are there.
    peer.SendRaw(
        RawReply(engine_, {4, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 9, 0, 0, 0, 'x', 'y'}));
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_GETNEXTRECORD);
    // One whole int32 item of 8 bytes, then 2 of the 4 bytes of a length word.
    peer.SendRaw(RawReply(engine_, {4, 0, 0, 0, 1, 0, 0, 0, 2, 0}));
    // The cursor was never opened, so Destroy sends the free without a close before it.
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  EXPECT_EQ(cursor->BufferedBytesLeft(), 0u);
  EXPECT_TRUE(cursor->NeedsRequest(REQUEST_GETNEXTRECORD));
  for (int round = 0; round < 2; ++round) {
    TRemoteCall call(*session_);
    // These are the steps of one request, done by hand: set the code, write the items, finish the
    // frame, exchange it, check the result code. KeepReply then makes the reply the read-ahead
    // buffer, dropping what an earlier one had left, which is why the second round starts at the
    // first item of the new reply.
    cursor->SetRequestCode(REQUEST_GETNEXTRECORD);
    cursor->BeginRequest();
    cursor->WriteHandle();
    cursor->FinishRequest();
    cursor->SendAndReceive();
    cursor->CheckReply();
    cursor->KeepReply();
    if (round == 0) {
      // The 21 bytes are three items, each with a 4-byte length word: 4 + 4, 4 + 3 and 4 + 2.
      // Reading the first leaves 13 and skipping the second leaves the 6 expected below.
      EXPECT_EQ(cursor->BufferedBytesLeft(), 21u);
      // Unread bytes save a request only for the code that fetched them. Asked for the prior
      // record, the same buffer is of no use and a request is needed.
      EXPECT_FALSE(cursor->NeedsRequest(REQUEST_GETNEXTRECORD));
      EXPECT_TRUE(cursor->NeedsRequest(REQUEST_GETPRIORRECORD));
      int32_t value = 0;
      EXPECT_EQ(cursor->ReadBufferedItem(&value, sizeof value), 4u);
      EXPECT_EQ(value, 7);
      EXPECT_EQ(cursor->SkipBufferedItem(), 3u);
      EXPECT_EQ(cursor->BufferedBytesLeft(), 6u);
      // The target has room for the 9 bytes the item claims, so the refusal comes from the end of
      // the buffer and not from a target that is too small.
      std::array<uint8_t, 16> bytes{};
      EXPECT_EQ(CatchRaised([&] { cursor->ReadBufferedItem(bytes.data(), bytes.size()); }).Code,
                VASKOR_UNCOMPRESS);
    } else {
      // A length word cut short by the end of the reply.
      EXPECT_EQ(cursor->SkipBufferedItem(), 4u);
      EXPECT_EQ(CatchRaised([&] { cursor->SkipBufferedItem(); }).Code, VASKOR_UNCOMPRESS);
    }
  }
  cursor->Destroy();
}

TEST_F(CursorRemote, RequestsBetweenTwoReadsKeepTheRememberedRequestCode) {
  const std::vector<uint16_t> kept = {
      REQUEST_FLUSHBUFFERS,      REQUEST_FLUSHOSBUFFERS,  REQUEST_UNLOCKTABLE,     REQUEST_UNLOCKRECORD,
      REQUEST_LOCKSEMAPHORE,     REQUEST_UNLOCKSEMAPHORE, REQUEST_GETDATAHEADER,   REQUEST_OPENBLOB,
      REQUEST_FREEBLOB,          REQUEST_FREEALLBLOBS,    REQUEST_GETBLOB,         REQUEST_PUTBLOB,
      REQUEST_TRUNCATEBLOB,      REQUEST_GETBLOBSIZE,     REQUEST_TEXTINDEXPARAMS, REQUEST_ADDEXPRFILTER,
      REQUEST_ADDCALLBACKFILTER, REQUEST_CALLBACKRESPONSE};
  // These replace the remembered code. REQUEST_LOCKTABLE is among them while REQUEST_UNLOCKTABLE
  // is not: the reply to a lock brings a new state block, the reply to an unlock does not.
  const std::vector<uint16_t> remembered = {REQUEST_GETPRIORRECORD, REQUEST_REFRESH, REQUEST_LOCKTABLE,
                                            REQUEST_TABLESIZE, REQUEST_SETTOBEGIN};
  // Each code under test follows a REQUEST_GETNEXTRECORD, so the code remembered before it is
  // known. The 18 kept and 5 remembered codes make 23 pairs, or 46 requests.
  std::vector<uint16_t> sequence;
  for (const uint16_t code : kept) {
    sequence.push_back(REQUEST_GETNEXTRECORD);
    sequence.push_back(code);
  }
  for (const uint16_t code : remembered) {
    sequence.push_back(REQUEST_GETNEXTRECORD);
    sequence.push_back(code);
  }
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    for (const uint16_t code : sequence) {
      EXPECT_EQ(peer.ReceiveRequest().Code(), code);
      peer.Reply(0);
    }
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  for (size_t i = 0; i < sequence.size(); i += 2) {
    for (const uint16_t code : {sequence[i], sequence[i + 1]}) {
      TRemoteCall call(*session_);
      cursor->SetRequestCode(code);
      cursor->BeginRequest();
      cursor->FinishRequest();
      cursor->SendAndReceive();
      cursor->CheckReply();
    }
    const uint16_t second = sequence[i + 1];
    // Pairs start at even positions, so i / 2 is the number of the pair. At i = 34 it is 17, the
    // last kept code; at i = 36 it is 18, which is REQUEST_GETPRIORRECORD, the first one to be
    // remembered.
    const bool keeps = i / 2 < kept.size();
    EXPECT_EQ(cursor->GetLastRequestCode(), keeps ? REQUEST_GETNEXTRECORD : second) << GetRequestName(second);
  }
  cursor->Destroy();
}

TEST_F(CursorRemote, LostReplyRaisesCommLost) {
  peer_.Run({[this](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    ServeOpenDatabase(peer);
    ServeCreateCursor(peer);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_FLUSHOSBUFFERS);
    // Gone before the reply.
  }});
  database_ = ConnectToShop();
  TDataCursor* cursor = NewCursor();
  {
    TRemoteCall call(*session_);
    cursor->SetRequestCode(REQUEST_FLUSHOSBUFFERS);
    cursor->BeginRequest();
    cursor->WriteHandle();
    cursor->FinishRequest();
    const TRaised raised = CatchRaised([&] { cursor->SendAndReceive(); });
    EXPECT_EQ(raised.Code, VASKOR_REMOTECOMMLOST);
    EXPECT_EQ(raised.Server, "127.0.0.1");
  }
  // The script ended without serving a free, so Destroy finds no server to answer it and must get
  // by without raising.
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// The items of the cursor's small requests

// The position of a request: the current key of bookmark size, BOF, EOF.
void ExpectPosition(TFrameReader& request, const std::vector<uint8_t>& key, bool bof, bool eof) {
  // Takes three items from the request, so it has to be called exactly where the position stands
  // in the item order. Comparing whole vectors checks the length of the key too: a 5-byte key sent
  // where 4 bytes are due fails.
  const auto written = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), key);
  EXPECT_EQ(request.ReadBool(), bof);
  EXPECT_EQ(request.ReadBool(), eof);
}

TEST_F(CursorRemote, SmallRequestsCarryTheItemsOfTheirOperation) {
  TState opened;
  opened.Key = {1, 0x80, 0, 0, 4};
  opened.Bof = false;
  // Each state differs from the one before in something a later step can see. The key ending in 6
  // must turn up in the unlock, which proves that the lock reply was taken in, and the count of 30
  // shows the same for the refresh.
  TState moved = opened;
  moved.Logical = 6;
  moved.Key = {1, 0x80, 0, 0, 6};
  TState refreshed = moved;
  refreshed.Count = 30;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, opened, "");

    TFrameReader& flush = peer.ReceiveRequest();
    EXPECT_EQ(flush.Code(), REQUEST_FLUSHBUFFERS);
    EXPECT_EQ(flush.ReadInt32(), kRemoteCursorHandle);
    std::vector<bool> flags;
    // The flags alternate in the call, so two neighbours in the wrong order would be noticed.
    for (int i = 0; i < 5; ++i) flags.push_back(flush.ReadBool());
    EXPECT_EQ(flags, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_TRUE(flush.AtEnd());
    peer.Reply(0);

    TFrameReader& lock = peer.ReceiveRequest();
    EXPECT_EQ(lock.Code(), REQUEST_LOCKTABLE);
    EXPECT_EQ(lock.ReadInt32(), kRemoteCursorHandle);
    EXPECT_TRUE(lock.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteState(w, moved); });
    ServeHandleOnly(peer, REQUEST_UNLOCKTABLE);

    TFrameReader& unlock = peer.ReceiveRequest();
    EXPECT_EQ(unlock.Code(), REQUEST_UNLOCKRECORD);
    EXPECT_EQ(unlock.ReadInt32(), kRemoteCursorHandle);
    // The position comes before the record number. The number is the argument of UnlockRecord, 4,
    // and has nothing to do with the current key, which ends in 6.
    ExpectPosition(unlock, moved.Key, false, false);
    EXPECT_EQ(unlock.ReadInt32(), 4);
    EXPECT_TRUE(unlock.AtEnd());
    peer.Reply(0);

    for (const uint16_t code : {REQUEST_LOCKSEMAPHORE, REQUEST_UNLOCKSEMAPHORE}) {
      TFrameReader& semaphore = peer.ReceiveRequest();
      EXPECT_EQ(semaphore.Code(), code);
      EXPECT_EQ(semaphore.ReadInt32(), kRemoteCursorHandle);
      EXPECT_EQ(semaphore.ReadInt32(), 12);
      EXPECT_TRUE(semaphore.AtEnd());
      // The lock is answered with true and the unlock with false, so the client must hand on the
      // value in the reply and cannot pass with a constant.
      peer.Reply(0, [code](TFrameWriter& w) { w.WriteBool(code == REQUEST_LOCKSEMAPHORE); });
    }

    ServeHandleOnly(peer, REQUEST_FLUSHOSBUFFERS);

    TFrameReader& refresh = peer.ReceiveRequest();
    EXPECT_EQ(refresh.Code(), REQUEST_REFRESH);
    EXPECT_EQ(refresh.ReadInt32(), kRemoteCursorHandle);
    ExpectPosition(refresh, moved.Key, false, false);
    EXPECT_TRUE(refresh.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteState(w, refreshed); });

    TFrameReader& index = peer.ReceiveRequest();
    EXPECT_EQ(index.Code(), REQUEST_SETINDEXNAME);
    EXPECT_EQ(index.ReadInt32(), kRemoteCursorHandle);
    // In physical order the position is the 4-byte physical record number.
    ExpectPosition(index, std::vector<uint8_t>(refreshed.Key.begin(), refreshed.Key.begin() + 4), false,
                   false);
    EXPECT_EQ(index.ReadString(), "");
    EXPECT_TRUE(index.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteState(w, moved); });

    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_TEXTINDEXPARAMS);
    // The number of stop words comes first, then the words, the space characters and the include
    // characters. GetStopWords sends this one request; the two character sets and the second
    // GetStopWords are served from what it loaded, since a further request would run into the
    // close expected next.
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(2);
      w.WriteStringParam("the");
      w.WriteStringParam("and");
      w.WriteStringParam(" ,");
      w.WriteStringParam("_");
    });

    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    TFrameReader& header = peer.ReceiveRequest();
    EXPECT_EQ(header.Code(), REQUEST_GETDATAHEADER);
    EXPECT_EQ(header.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(header.ReadString(), "orders");
    EXPECT_TRUE(header.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      std::array<uint8_t, 512> image{};
      // The 16-bit value at offset 193 of the header image is what GetUserMajorVersion returns at
      // the end. The cursor is closed by then, so the request names the table as well as the
      // handle.
      PutUInt16LE(image.data() + 193, 3);
      w.WriteParam(image.data(), image.size());
      w.WriteStringParam("");
    });
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  cursor->FlushBuffers(true, false, true, false, true);
  cursor->LockTable();
  EXPECT_EQ(cursor->GetRecordNumber(), 6) << "the state of the lock reply";
  EXPECT_TRUE(cursor->Table()->TableLocked()) << "the table keeps the local note";
  cursor->UnlockTable();
  EXPECT_FALSE(cursor->Table()->TableLocked());
  // The lock exists only as a note in the local table. UnlockRecord both sends its request and
  // removes that note.
  cursor->LockRecord(4);  // no request: the server locked it while serving
  EXPECT_TRUE(cursor->Table()->IsRecordLocked(4));
  cursor->UnlockRecord(4);
  EXPECT_FALSE(cursor->Table()->IsRecordLocked(4));
  EXPECT_TRUE(cursor->LockSemaphore(12));
  EXPECT_FALSE(cursor->UnlockSemaphore(12));
  cursor->FlushOSBuffers();
  cursor->SetIndexName("");  // the active index already: nothing is sent
  cursor->Refresh();
  EXPECT_EQ(cursor->GetRecordCount(), 30);
  // SetIndexName with the name of the active index sends nothing; physical order switches.
  cursor->SetActiveIndex(kPhysicalOrder);
  cursor->SetIndexName("");
  EXPECT_EQ(cursor->ActiveIndex(), 0);
  EXPECT_EQ(cursor->GetStopWords().Count(), 2);
  EXPECT_EQ(cursor->GetSpaceChars(), StringToCharSet(" ,"));
  EXPECT_EQ(cursor->GetIncludeChars(), StringToCharSet("_"));
  cursor->GetStopWords();  // loaded once
  cursor->CloseCursor();
  EXPECT_EQ(cursor->GetUserMajorVersion(), 3);
  cursor->Destroy();
}

TEST_F(CursorRemote, SetToCursorSendsBothPositions) {
  TState first;
  first.Key = {1, 0x80, 0, 0, 3};
  first.Bof = false;
  first.Eof = true;
  TState second;
  second.Key = {1, 0x80, 0, 0, 1};
  TState taken = first;
  taken.Logical = 3;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer, 9);
    ServeOpenCursor(peer, true, first, "", 9);
    ServeCreateCursor(peer, 10);
    ServeOpenCursor(peer, false, second, "", 10);
    TFrameReader& request = peer.ReceiveRequest();
    EXPECT_EQ(request.Code(), REQUEST_SETTOCURSOR);
    EXPECT_EQ(request.ReadInt32(), 10);
    // First comes the cursor being moved, then the one it is moved to, each as a handle and a
    // position. The BOF and EOF flags of the two are opposite, so exchanged positions would be
    // noticed even if the handles were right.
    ExpectPosition(request, second.Key, true, false);
    EXPECT_EQ(request.ReadInt32(), 9);
    ExpectPosition(request, first.Key, false, true);
    EXPECT_TRUE(request.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteState(w, taken); });
    for (const int32_t handle : {10, 9}) {
      ServeHandleOnly(peer, REQUEST_CLOSECURSOR, handle);
      ServeHandleOnly(peer, REQUEST_FREECURSOR, handle);
    }
  });
  TDataCursor* one = NewCursor();
  one->OpenCursor();
  TDataCursor* two = NewCursor();
  two->OpenCursor();
  // Only the second cursor takes in the state of the reply. Its own key ended in 1, so the 3 found
  // below has come from the server.
  two->SetToCursor(*one);
  EXPECT_EQ(two->GetRecordNumber(), 3);
  EXPECT_EQ(two->CurrentKey()[4], 3);
  EXPECT_TRUE(two->Eof());
  two->Destroy();
  one->Destroy();
}

TEST_F(CursorRemote, TextIndexParamsWithoutAStopWordListAreSentAsMinusOne) {
  std::vector<std::string> received;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    for (int round = 0; round < 2; ++round) {
      TFrameReader& request = peer.ReceiveRequest();
      // A missing list is told from an empty one by the count. With -1 the loop below does not
      // run, and the next two strings are the space and the include characters.
      const int32_t count = request.ReadInt32();
      received.push_back(std::to_string(count));
      for (int32_t i = 0; i < count; ++i) received.push_back(request.ReadString());
      received.push_back(request.ReadString());
      received.push_back(request.ReadString());
      EXPECT_TRUE(request.AtEnd());
      peer.Reply(0);
    }
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  TStringList words;
  words.Add("of");
  TCharSet spaces{};
  // A character set has one bit for each character: 32 / 8 = 4 gives the byte and 32 % 8 = 0 gives
  // the bit. It travels as a string of its members, here a single blank.
  spaces[4] = 0x01;  // character 32
  const TCharSet includes{};
  const std::array<const TStringList*, 2> lists = {nullptr, &words};
  for (const TStringList* list : lists) {
    TRemoteCall call(*session_);
    // The code only carries the items here and is not checked by the script. No handle is written,
    // so the first item the server reads is the word count.
    cursor->SetRequestCode(REQUEST_ALTERTABLE);
    cursor->BeginRequest();
    cursor->SendTextIndexParams(list, spaces, includes);
    cursor->FinishRequest();
    cursor->SendAndReceive();
    cursor->CheckReply();
  }
  cursor->Destroy();
  peer_.Join();
  EXPECT_EQ(received, (std::vector<std::string>{"-1", " ", "", "1", "of", " ", ""}));
}

TEST_F(CursorRemote, CreateTableSendsEveryDefinitionInOrder) {
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    TFrameReader& create = peer.ReceiveRequest();
    EXPECT_EQ(create.Code(), REQUEST_CREATETABLE);
    EXPECT_EQ(create.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(create.ReadString(), "orders");
    EXPECT_FALSE(create.ReadBool()) << "TempTable";
    EXPECT_EQ(create.ReadUInt32(), 0u) << "locale";
    EXPECT_EQ(create.ReadUInt16(), 1) << "user major version";
    EXPECT_EQ(create.ReadUInt16(), 2) << "user minor version";
    EXPECT_FALSE(create.ReadBool()) << "encrypted";
    EXPECT_EQ(create.ReadString(), "") << "password";
    EXPECT_EQ(create.ReadString(), "Shop orders");
    // The call passes 1020 and 60. Both are rounded up before they are sent, to 1024 here and to
    // 64 for the block size.
    EXPECT_EQ(create.ReadInt32(), 1024) << "the page size rounded";
    EXPECT_EQ(create.ReadInt32(), 64) << "the block size rounded";
    EXPECT_EQ(create.ReadInt32(), -1) << "last auto-increment value as given";
    EXPECT_EQ(create.ReadInt32(), -1) << "no stop-word list";
    EXPECT_EQ(create.ReadString(), " ");
    EXPECT_EQ(create.ReadString(), "");
    EXPECT_TRUE(create.ReadBool()) << "overwrite";
    EXPECT_EQ(create.ReadUInt16(), 2);
    std::array<uint8_t, kFieldDescriptorSize> field{};
    std::vector<TFieldDescriptor> fields;
    for (int i = 0; i < 2; ++i) {
      // Each definition is one item that must have exactly the descriptor size, and is decoded at
      // once because the buffer serves the next one too.
      EXPECT_EQ(create.ReadParam(field.data(), field.size()), field.size());
      fields.emplace_back().Decode(field.data());
    }
    // The count covers only the secondary indexes. Two more descriptors follow even when it is 0:
    // the primary index and the text index.
    EXPECT_EQ(create.ReadUInt8(), 0) << "secondary indexes";
    std::array<uint8_t, kIndexDescriptorSize> index{};
    std::vector<TIndexDescriptor> indexes;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(create.ReadParam(index.data(), index.size()), index.size());
      indexes.emplace_back().Decode(index.data());
    }
    EXPECT_TRUE(create.AtEnd());
    // The definitions are examined only after the last reply has been served. The ASSERT checks
    // below return from the script, and doing that earlier would leave the client without an
    // answer.
    peer.Reply(0);
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);

    // The definitions as validation completed them.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].Name, "Name") << "trimmed";
    EXPECT_EQ(fields[0].PhysicalSize, 21);
    // Amount starts 22 bytes behind the record header: the 21 bytes of Name plus one.
    EXPECT_EQ(fields[1].RecordOffset, kRecordHeaderSize + 22);
    ASSERT_EQ(indexes.size(), 2u);
    EXPECT_EQ(indexes[0].KeySize, 5) << "the default primary index";
    EXPECT_EQ(indexes[1].Name, "Sys Text");
  });
  TDataCursor* cursor = NewCursor();
  cursor->SetExclusive(true);
  std::vector<TFieldDescriptor> fields = RemoteOrderFields();
  fields[0].Name = "  Name ";
  // The descriptors go in empty. The 5-byte primary key and the name "Sys Text" that the server
  // checks are filled in by the client before it sends them.
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  TCharSet spaces{};
  spaces[4] = 0x01;  // character 32
  cursor->CreateTable(0, 1, 2, false, "", "Shop orders", 1020, 60, -1, nullptr, spaces, TCharSet{}, true,
                      fields, 0, indexes, false);
  EXPECT_FALSE(cursor->Active());
  cursor->Destroy();
}

TEST_F(CursorRemote, StateBlockIsReadFromTheReadAheadBuffer) {
  TState buffered;
  buffered.Logical = 8;
  buffered.Physical = 15;
  buffered.Count = 40;
  buffered.Slots = 50;
  buffered.Records = 44;
  buffered.Key = {1, 0x80, 0, 0, 15};
  buffered.Bof = false;
  buffered.Eof = true;
  Serve([&](TPeerConnection& peer) {
    ServeCreateCursor(peer);
    ServeOpenCursor(peer, true, TState{}, "");
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_GETNEXTRECORD);
    peer.Reply(0, [&](TFrameWriter& w) {
      // The record comes first and the state block behind it in the same reply. The reader has to
      // take them in that order, since the buffer is read only forwards.
      const std::vector<uint8_t> record(kRemoteOrdersRecordSize, 3);
      w.WriteParam(record.data(), record.size());
      WriteState(w, buffered);
    });
    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  TDataCursor* cursor = NewCursor();
  cursor->OpenCursor();
  {
    TRemoteCall call(*session_);
    cursor->SetRequestCode(REQUEST_GETNEXTRECORD);
    cursor->BeginRequest();
    cursor->WriteHandle();
    cursor->FinishRequest();
    cursor->SendAndReceive();
    cursor->CheckReply();
    // Keeping the reply is what allows the reads below, which happen after the call object is
    // gone.
    cursor->KeepReply();
  }
  EXPECT_EQ(cursor->GetRecordCount(), 0) << "nothing of the buffer is read yet";
  std::vector<uint8_t> record(kRemoteOrdersRecordSize);
  EXPECT_EQ(cursor->ReadBufferedItem(record.data(), record.size()), kRemoteOrdersRecordSize);
  cursor->ReadBufferedCursorState();
  EXPECT_EQ(cursor->BufferedBytesLeft(), 0u);
  EXPECT_TRUE(cursor->NeedsRequest(REQUEST_GETNEXTRECORD)) << "used up";
  EXPECT_EQ(cursor->GetRecordNumber(), 8);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 15);
  EXPECT_EQ(cursor->GetRecordCount(), 40);
  EXPECT_EQ(cursor->GetTotalRecordCount(), 44);
  EXPECT_EQ(cursor->GetLastRecordNumber(), 50);
  EXPECT_EQ(cursor->CurrentKey()[4], 15);
  EXPECT_TRUE(cursor->Eof());
  // Asking for a state with an empty buffer raises an error; it does not silently keep the values
  // read before.
  EXPECT_EQ(CatchRaised([&] { cursor->ReadBufferedCursorState(); }).Code, VASKOR_UNCOMPRESS);
  cursor->Destroy();
}

TEST_F(CursorRemote, ResultCursorTakesItsInfoFromTheReply) {
  Serve([&](TPeerConnection& peer) {
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_EXECUTESTMT);
    // The cursor info is the handle, the table name and four flags in the order Exclusive,
    // TempTable, ResultCursor and SourceCursor. Only the last flag is false, so reading one too
    // few or too many would change it.
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(31);
      w.WriteStringParam("result");
      w.WriteBool(true);
      w.WriteBool(true);
      w.WriteBool(true);
      w.WriteBool(false);
    });
    EXPECT_TRUE(peer.ClientClosed()) << "a result cursor belongs to its statement: no free";
  });
  TDataCursor* cursor = TDataCursor::Create(*database_, true);
  {
    TRemoteCall call(*session_);
    cursor->SetRequestCode(REQUEST_EXECUTESTMT);
    cursor->BeginRequest();
    cursor->FinishRequest();
    cursor->SendAndReceive();
    cursor->CheckReply();
    // The info is read straight from the reply and not from the read-ahead buffer, so it has to be
    // taken while the call is still going on.
    cursor->ReadCursorInfo();
  }
  EXPECT_EQ(cursor->RemoteHandle(), 31);
  EXPECT_EQ(cursor->TableName(), "result");
  EXPECT_TRUE(cursor->Exclusive());
  EXPECT_TRUE(cursor->TempTable());
  EXPECT_TRUE(cursor->ResultCursor());
  EXPECT_FALSE(cursor->SourceCursor());
  cursor->Destroy();
  session_->Disconnect();
}

// The SQL engine has read the reply of the query itself: the result cursor opens from it without a
// request, and as a result cursor it neither closes nor frees its twin on the server.
TEST_F(CursorRemote, ResultCursorOpensFromTheReplyItsStatementRead) {
  TState state;
  state.Count = 2;
  state.Records = 2;
  Serve([&](TPeerConnection& peer) {
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_EXECUTESTMT);
    // One reply holds two parts: the cursor info as in the test above, and then what an open reply
    // contains, namely the structure, the state block and the closing byte.
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteInt32(31);
      w.WriteStringParam("result");
      w.WriteBool(true);
      w.WriteBool(false);
      w.WriteBool(true);
      w.WriteBool(false);
      WriteTableStructure(w, RemoteOrders("", true));
      WriteState(w, state);
      w.WriteUInt8(0);
    });
    EXPECT_TRUE(peer.ClientClosed());
  });
  TDataCursor* cursor = TDataCursor::Create(*database_, true);
  {
    TRemoteCall call(*session_);
    cursor->SetRequestCode(REQUEST_EXECUTESTMT);
    cursor->BeginRequest();
    cursor->FinishRequest();
    cursor->SendAndReceive();
    cursor->CheckReply();
    cursor->ReadCursorInfo();
    // With true the cursor reads on in the reply already received instead of sending an open
    // request. It must follow ReadCursorInfo, which stops exactly where the structure begins, and
    // it must stay inside the call.
    cursor->OpenCursor(true);
  }
  ASSERT_TRUE(cursor->Active());
  EXPECT_TRUE(cursor->ReadOnly()) << "the table structure says so";
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  EXPECT_EQ(cursor->GetFieldDef(1)->Origin, "") << "a result cursor's columns keep their own origin";
  cursor->CloseCursor();
  cursor->Destroy();
  session_->Disconnect();
}

// A computed column "Amount" of the wire form: a column node naming field 2.
std::vector<uint8_t> ColumnExpression(int64_t peerVersion) {
  // The node is a plain heap object owned by this function. WriteExpression puts the wire form
  // into the vector, so the tree can be freed before returning. The version of the peer is handed
  // on to the writer.
  auto* node = new TExpToken;
  node->TokenClass = tcColumn;
  node->Text = "Amount";
  node->ColumnName = "Amount";
  node->FieldNo = 2;
  node->DataType = fdInteger;
  std::vector<uint8_t> wire;
  WriteExpression(node, wire, peerVersion);
  FreeExpression(node);
  return wire;
}

TEST_F(CursorRemote, ResultFieldDefinitionsComeWithTheirComputedExpressions) {
  Serve([&](TPeerConnection& peer) {
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_EXECUTESTMT);
    peer.Reply(0, [](TFrameWriter& w) {
      std::vector<TFieldDescriptor> fields = RemoteOrderFields();
      TFieldDescriptor twice = fields[1];
      twice.FieldNumber = 3;
      twice.Name = "Twice";
      twice.Computed = 1;
      // The client gives the expression an id of its own, so the test looks the tree up by the id
      // in the cursor's definition and not by 1234.
      twice.ExpressionId = 1234;  // the server's own id means nothing here
      fields.push_back(twice);
      w.WriteUInt16(3);
      std::array<uint8_t, kFieldDescriptorSize> image{};
      for (const TFieldDescriptor& d : fields) {
        d.Encode(image.data());
        w.WriteParam(image.data(), image.size());
        // A computed column is followed by two more items, the length of its expression and the
        // expression itself. Other columns have nothing behind their descriptor, so the reader
        // must look at Computed before it goes on.
        if (d.Computed != 0) {
          const std::vector<uint8_t> wire = ColumnExpression(kEngineVersion);
          w.WriteInt32(static_cast<int32_t>(wire.size()));
          w.WriteParam(wire.data(), wire.size());
        }
      }
      // A list whose expression item is shorter than its length says.
      w.WriteUInt16(1);
      fields[2].Encode(image.data());
      w.WriteParam(image.data(), image.size());
      // Claims 500 bytes while the item behind it has 10, so the list breaks off after a
      // descriptor that is itself correct.
      w.WriteInt32(500);
      w.WriteParam(image.data(), 10);
    });
    EXPECT_TRUE(peer.ClientClosed());
  });
  TDataCursor* cursor = TDataCursor::Create(*database_, true);
  cursor->SetResultCursor(true);
  {
    // Sends the one request the script waits for and takes in the first list. The ReadFieldDefs
    // call further down goes on in the same reply with the second, malformed list.
    ReadResultFieldDefs(*cursor);
    EXPECT_EQ(cursor->FieldCount(), 3);
    EXPECT_TRUE(cursor->HasComputedFields());
    const TFieldDescriptor* twice = cursor->GetFieldDef(3);
    EXPECT_EQ(twice->RecordOffset, 0) << "laid out behind the cursor's record (empty here)";
    // The size comes from the computed column alone. Name and Amount add nothing to it; the 21
    // bytes of Name would not even fit in 5.
    EXPECT_EQ(cursor->RecordSize(), 5);
    const TExpToken* tree = cursor->ComputedExpression(twice->ExpressionId);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->ColumnName, "Amount");
    EXPECT_EQ(cursor->ComputedExpression(0), nullptr);

    EXPECT_EQ(CatchRaised([&] { cursor->ReadFieldDefs(); }).Code, VASKOR_UNCOMPRESS);
    EXPECT_EQ(cursor->FieldCount(), 3) << "a malformed list leaves the definitions";
    // The pointer still leads to the cursor's third definition, which holds only because the
    // failed read replaced neither the definitions nor their expressions.
    EXPECT_NE(cursor->ComputedExpression(twice->ExpressionId), nullptr);
  }
  cursor->Destroy();
  session_->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// The local forms of Refresh and Resync

TEST(CursorRefresh, LocalRefreshAndResyncTakeInTheChangesOfAnotherCursor) {
  TempDir dir;
  TDataEngine engine;
  engine.SetEngineSignature("VASKOR_TEST");
  engine.Start("vaskor.lck", TServerSettings{});
  {
    // The inner block ends the database object, with its cursors already destroyed, before the
    // engine is stopped.
    TDataSession* session = engine.CreateSession();
    TDataDirectory database(*session, "Shop", dir.Path());
    TDataCursor* creator = TDataCursor::Create(database);
    creator->SetTableName("orders");
    creator->SetExclusive(true);
    std::vector<TFieldDescriptor> fields = RemoteOrderFields();
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, TCharSet{}, TCharSet{}, false, fields,
                         0, indexes, false);
    creator->Destroy();

    auto open = [&database] {
      TDataCursor* cursor = TDataCursor::Create(database);
      cursor->SetTableName("orders");
      cursor->OpenCursor();
      return cursor;
    };
    TDataCursor* reader = open();
    TDataCursor* writer = open();
    TDataTable& table = *writer->Table();
    // Plays a change made by another cursor. The writer then saves the counters as its own, so
    // only the reader still holds the old ones and sees the table as changed.
    auto change = [&] {
      // A header write moves the data file's change counter.
      table.WriteLock();
      table.MarkModified(true, false, false);
      table.WriteChanges(false, true, false, false, false);
      table.WriteUnlock();
      writer->SaveChangeCounters();
    };
    change();
    // A precondition and therefore fatal: if the reader saw no change, the checks after Refresh
    // would pass without proving anything.
    ASSERT_TRUE(reader->TableChanged());
    reader->Refresh();
    EXPECT_FALSE(reader->TableChanged());
    EXPECT_EQ(reader->DataChangeCount(), table.GetDataChangeCount());
    // Refresh has taken in the first change, so a second one is needed to give Resync something to
    // do.
    change();
    ASSERT_TRUE(reader->TableChanged());
    reader->Resync();
    EXPECT_FALSE(reader->TableChanged());
    reader->Destroy();
    writer->Destroy();
  }
  engine.Stop();
}

}  // namespace
}  // namespace vaskor::test
