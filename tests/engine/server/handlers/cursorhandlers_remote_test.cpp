// A remote cursor of the client engine served over loopback by the cursor request handlers, against the
// same sequence run on a local cursor of an identical table: every record, position, count and code the
// two report must be the same. A small relay stands in for the connection thread: it answers connect,
// login, the database and the cursor's creation, and hands every cursor request to its handler.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/strings.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/blobfilterhandlers.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/runtime/exprnodes.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

// Serves one client connection: connect and login, then each request until the client goes.
// A statement's reply as a test makes it (REQUEST_EXECUTESTMT).
using TStatementReply = std::function<void(TFrameWriter& reply, TServerSession& session)>;

void Relay(TPeerConnection& peer, TDataEngine& engine, TServerSession& session, const std::string& path,
           uint32_t rights, const TStatementReply& statement) {
  ServeConnect(peer);
  ServeLogin(peer, engine);
  for (;;) {
    TFrameReader* request = nullptr;
    try {
      request = &peer.ReceiveRequest();
    } catch (const std::exception&) {
      return;  // the client closed the connection
    }
    const uint16_t code = request->Code();
    if (code == REQUEST_LOGOUT) return;
    peer.Reply(0, [&](TFrameWriter& reply) {
      try {
        if (code == REQUEST_OPENDATADIR) {
          const std::string name = request->ReadString();
          auto* database = dynamic_cast<TDataDirectory*>(
              session.EngineSession()->OpenDatabase(name, path, false, false, false));
          reply.WriteInt32(
              static_cast<int32_t>(session.Handles.Add(database, THandleKind::Database, nullptr, rights)));
          reply.WriteBool(false);
        } else if (code == REQUEST_CREATECURSOR) {
          const auto id = static_cast<uint32_t>(request->ReadInt32());
          auto& database = session.Handles.Get<TDataDirectory>(id, THandleKind::Database);
          TDataCursor* cursor = TDataCursor::Create(database);
          std::shared_ptr<void> owner(cursor, [](void* c) { static_cast<TDataCursor*>(c)->Destroy(); });
          reply.WriteInt32(
              static_cast<int32_t>(session.Handles.Add(cursor, THandleKind::Cursor, std::move(owner),
                                                       session.Handles.Rights(id, THandleKind::Database))));
        } else if (code == REQUEST_EXECUTESTMT && statement) {
          statement(reply, session);
        } else if (code == REQUEST_CLOSEDATADIR) {
          // The handle stays with the session; nothing the cursors need goes.
        } else if (const TRequestHandler handler =
                       FindCursorHandler(code) != nullptr ? FindCursorHandler(code) : FindBlobHandler(code)) {
          TRequestContext context{engine, session, session.Handles, *request, reply, kEngineVersion};
          handler(context);
        } else {
          engine.RaiseError(VASKOR_REMOTEINVREQUEST);
        }
      } catch (const std::exception& error) {
        TRemoteError items;
        const uint16_t result = RemoteErrorFromException(error, items);
        WriteErrorReply(reply, result, items, kEngineVersion);
      }
    });
  }
}

class RemoteCursorServed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TDataEngine* engine : {&serverEngine_, &localEngine_, &clientEngine_}) {
      UseShortLockRetries(*engine);
      engine->Start("vaskor.lck", TServerSettings{});
    }
    server_ = std::make_unique<TServerSession>(serverEngine_, 1);
    server_->EngineSession()->SetLockRetryCount(2);
    server_->EngineSession()->SetLockWaitTime(1);
    {
      auto* database = dynamic_cast<TDataDirectory*>(
          server_->EngineSession()->OpenDatabase("Shop", serverDir_.Path(), false, false, false));
      CreateOrders(*database, 10);
    }
    localSession_ = localEngine_.CreateSession();
    localSession_->SetLockRetryCount(2);
    localSession_->SetLockWaitTime(1);
    localDatabase_ = dynamic_cast<TDataDirectory*>(
        localSession_->OpenDatabase("Shop", localDir_.Path(), false, false, false));
    CreateOrders(*localDatabase_, 10);
  }
  void TearDown() override {
    if (client_ != nullptr && client_->Connected()) client_->Disconnect();
    client_.reset();
    peer_.Join();
    server_.reset();
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "relay: " << failure;
    for (TDataEngine* engine : {&serverEngine_, &localEngine_, &clientEngine_}) engine->Stop();
  }

  // The client session, connected and logged in, with the remote database "Shop".
  TDataDirectory& Connect(uint32_t rights = kAllRights) {
    peer_.Run({[this, rights](TPeerConnection& peer) {
      Relay(peer, serverEngine_, *server_, serverDir_.Path(), rights, statement_);
    }});
    client_ = std::make_unique<TDataSession>(clientEngine_);
    AimAtPeer(*client_, peer_);
    UseQuickClient(*client_);
    client_->Connect();
    client_->Login();
    return *dynamic_cast<TDataDirectory*>(client_->OpenDatabase("Shop", "", false, false, false));
  }

  TempDir serverDir_;
  TempDir localDir_;
  TDataEngine serverEngine_;
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  TScriptedPeer peer_{serverEngine_};
  std::unique_ptr<TServerSession> server_;
  std::unique_ptr<TDataSession> client_;
  TStatementReply statement_;
  TDataSession* localSession_ = nullptr;
  TDataDirectory* localDatabase_ = nullptr;
};

TEST_F(RemoteCursorServed, NavigationSearchAndEditingReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> served = NavigateAndEdit(OpenOrders(remote));
  const std::vector<std::string> local = NavigateAndEdit(OpenOrders(*localDatabase_));
  EXPECT_EQ(served, local);
}

TEST_F(RemoteCursorServed, RecordBlocksLocksAndTableInformationReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> served = BlocksAndLocks(OpenOrders(remote));
  const std::vector<std::string> local = BlocksAndLocks(OpenOrders(*localDatabase_));
  EXPECT_EQ(served, local);
}

TEST_F(RemoteCursorServed, ReleasedNotesAreGivenBackOnTheServerAsALocalCursorGivesThemBack) {
  TDataCursor& remote = OpenOrders(Connect());
  const auto served = [&] {
    // A release goes without waiting for its reply: once that is read, the server has done it.
    client_->ReceiveOwedReplies();
    return server_->Handles.Get<TDataCursor>(remote.RemoteHandle(), THandleKind::Cursor).OpenBlobCount();
  };
  // Well beyond the 128 values a cursor may hold open at once.
  const std::vector<std::string> remoteLines = AppendsReleasingNotes(remote, 300, served);
  TDataCursor& local = OpenOrders(*localDatabase_);
  const std::vector<std::string> localLines =
      AppendsReleasingNotes(local, 300, [&] { return local.OpenBlobCount(); });
  EXPECT_EQ(remoteLines, localLines);
  EXPECT_EQ(served(), 0);
  EXPECT_EQ(remote.OpenBlobCount(), 0);
}

TEST_F(RemoteCursorServed, TheTableAndHeaderArriveAsTheServerHasThem) {
  TDataDirectory& remote = Connect();
  TDataCursor& served = OpenOrders(remote);
  TDataCursor& local = OpenOrders(*localDatabase_);
  EXPECT_EQ(served.FieldCount(), local.FieldCount());
  EXPECT_EQ(served.RecordSize(), local.RecordSize());
  EXPECT_EQ(served.GetIndexCount(), 2);
  for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(served.GetFieldDef(n)->Name, local.GetFieldDef(n)->Name);
  EXPECT_EQ(served.GetIndexDef(2).Name, "ByName");
  EXPECT_EQ(served.GetTableDescription(), "Orders");
  EXPECT_GT(served.GetTableSize(), 0);
  EXPECT_TRUE(remote.TableExists("orders", false, false));
  EXPECT_FALSE(remote.TableExists("nothing", false, false));
  // A second cursor of the same table shares the structure the first brought.
  TDataCursor& second = OpenOrders(remote);
  EXPECT_EQ(second.RecordSize(), local.RecordSize());
  EXPECT_EQ(second.GetRecordCount(), 10);
  second.CloseCursor();
  // The header of a closed cursor comes from the server's file.
  served.CloseCursor();
  TDataHeaderImage remoteHeader{};
  TDataHeaderImage localHeader{};
  std::string password;
  served.GetDataHeader(remoteHeader, password);
  local.CloseCursor();
  local.GetDataHeader(localHeader, password);
  EXPECT_EQ(remoteHeader[47], localHeader[47]) << "field count";
  EXPECT_EQ(served.GetTableDescription(), "Orders");
}

TEST_F(RemoteCursorServed, AUserWithoutWriteRightsReadsButCannotWrite) {
  TDataDirectory& remote = Connect(1u);
  TDataCursor& cursor = OpenOrders(remote);
  EXPECT_TRUE(cursor.ReadOnly());
  std::vector<uint8_t> record(cursor.RecordSize());
  EXPECT_EQ(cursor.GetNextRecord(record.data()), 0);
  // The client refuses by itself; a record block goes to the server, which refuses it.
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(record.data(), true, true); }), VASKOR_OSEACCES);
  EXPECT_EQ(BlockAddCode(cursor, record), VASKOR_REMOTENOTAUTH);
  EXPECT_EQ(cursor.GetRecordCount(), 10);
}

// A result cursor as a statement reply describes it: its handle, table and open modes, then its field
// definitions with the computed field's expression in the client's numbering of token classes.
TEST_F(RemoteCursorServed, AResultCursorArrivesAsTheClientReadsIt) {
  uint32_t resultId = 0;
  std::vector<uint8_t> expectedWire;
  statement_ = [&](TFrameWriter& reply, TServerSession& session) {
    auto& database = session.Handles.Get<TDataDirectory>(1, THandleKind::Database);
    TDataCursor* result = TDataCursor::Create(database);
    std::shared_ptr<void> owner(result, [](void* c) { static_cast<TDataCursor*>(c)->Destroy(); });
    resultId = session.Handles.Add(result, THandleKind::Cursor, std::move(owner), kAllRights);
    result->SetTableName("orders");
    result->SetResultCursor(true);
    result->OpenCursor();
    std::vector<TFieldDescriptor> fields;
    for (int32_t n = 1; n <= result->FieldCount(); ++n) fields.push_back(*result->GetFieldDef(n));
    TExpToken* amount = exprnodes::Col("Amount", fdInteger, 4);
    amount->FieldNo = kAmountField;
    TFieldDescriptor twice = Field(4, "Twice", fdInteger);
    twice.Computed = 1;
    twice.ExpressionId =
        result->AddComputedExpression(exprnodes::Binary(ecMultiply, amount, exprnodes::Int(2), fdInteger, 4));
    WriteExpression(result->ComputedExpression(twice.ExpressionId), expectedWire, kEngineVersion);
    fields.push_back(twice);
    result->SetResultFieldDefs(fields);
    WriteCursorDescription(reply, static_cast<int32_t>(resultId), *result);
    WriteResultFieldDefs(reply, *result, kEngineVersion);
  };
  TDataDirectory& remote = Connect();
  TDataCursor& cursor = OpenOrders(remote);
  {
    TRemoteCall call(*client_);
    cursor.SetRequestCode(REQUEST_EXECUTESTMT);
    cursor.BeginRequest();
    cursor.FinishRequest();
    cursor.SendAndReceive();
    cursor.CheckReply();
    cursor.ReadCursorInfo();
    cursor.ReadFieldDefs();
  }
  EXPECT_EQ(static_cast<uint32_t>(cursor.RemoteHandle()), resultId);
  EXPECT_EQ(cursor.TableName(), "orders");
  EXPECT_TRUE(cursor.ResultCursor());
  EXPECT_FALSE(cursor.Exclusive());
  ASSERT_EQ(cursor.FieldCount(), 4);
  EXPECT_EQ(cursor.GetFieldDef(2)->Name, "Amount");
  const TFieldDescriptor& twice = *cursor.GetFieldDef(4);
  EXPECT_EQ(twice.Name, "Twice");
  ASSERT_NE(twice.Computed, 0);
  std::vector<uint8_t> wire;
  WriteExpression(cursor.ComputedExpression(twice.ExpressionId), wire, kEngineVersion);
  EXPECT_EQ(wire, expectedWire);
  // The result cursor is the server's until the client frees it.
  cursor.SetResultCursor(false);
}

}  // namespace
}  // namespace vaskor::test
