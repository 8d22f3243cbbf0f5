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
#include "engine/runtime/bytes.h"
#include "engine/runtime/strings.h"
#include "engine/server/requestcontext.h"
#include "engine/server/serversession.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "tests/engine/server/cursorhandlerfixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
namespace {

using namespace test;

// Serves one client connection: connect and login, then each request until the client goes.
void Relay(TPeerConnection& peer, TDataEngine& engine, TServerSession& session, const std::string& path,
           uint32_t rights) {
  // The handshake is answered before the loop in the order the client sends it: `Connect` first,
  // then `Login`. The loop below therefore sees nothing but the requests that follow a login.
  ServeConnect(peer);
  ServeLogin(peer, engine);
  for (;;) {
    // Declared outside the `try` so that just the receive is guarded here. A failed receive ends
    // the relay, while a failed request is caught further down and answered.
    TFrameReader* request = nullptr;
    try {
      request = &peer.ReceiveRequest();
    } catch (const std::exception&) {
      return;  // the client closed the connection
    }
    const uint16_t code = request->Code();
    // Logout ends the relay without a reply.
    if (code == REQUEST_LOGOUT) return;
    // The reply is begun with result 0 and filled while the request is being handled. If anything
    // throws, the inner `catch` turns it into an error reply, so the exception does not leave this
    // callback and the loop goes on to the next request.
    peer.Reply(0, [&](TFrameWriter& reply) {
      try {
        if (code == REQUEST_OPENDATADIR) {
          const std::string name = request->ReadString();
          // The name comes from the client, but the path is the relay's own. That is why the
          // client can open "Shop" with an empty path.
          auto* database = dynamic_cast<TDataDirectory*>(
              session.EngineSession()->OpenDatabase(name, path, false, false, false));
          // Registered without an owner (`nullptr`), unlike the cursor below: dropping this handle
          // destroys nothing. `rights` is attached here, and cursors created on the database take
          // it over.
          reply.WriteInt32(
              static_cast<int32_t>(session.Handles.Add(database, THandleKind::Database, nullptr, rights)));
          reply.WriteBool(false);
        } else if (code == REQUEST_CREATECURSOR) {
          const auto id = static_cast<uint32_t>(request->ReadInt32());
          auto& database = session.Handles.Get<TDataDirectory>(id, THandleKind::Database);
          TDataCursor* cursor = TDataCursor::Create(database);
          // The cursor has to be freed through `Destroy`, so the owner carries its own deleter. It
          // is made before `Add`, which takes it over together with the handle.
          std::shared_ptr<void> owner(cursor, [](void* c) { static_cast<TDataCursor*>(c)->Destroy(); });
          // The cursor gets the rights of its database's handle. This is how the value given to
          // `Connect` reaches the cursor handlers.
          reply.WriteInt32(
              static_cast<int32_t>(session.Handles.Add(cursor, THandleKind::Cursor, std::move(owner),
                                                       session.Handles.Rights(id, THandleKind::Database))));
        } else if (code == REQUEST_CLOSEDATADIR) {
          // The handle stays with the session; nothing the cursors need goes.
        } else if (const TRequestHandler handler = FindCursorHandler(code)) {
          TRequestContext context{engine, session, session.Handles, *request, reply, kEngineVersion};
          handler(context);
        } else {
          // Raised inside the `try`, so a request code without a handler reaches the client as an
          // ordinary error reply and does not break the connection.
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

// The engine code of what an action raised, 0 when it raised nothing.
uint16_t CodeOf(const std::function<void()>& action) {
  return ErrorCodeOf(action);
}

// Holds two identical tables in separate directories: one behind the server engine, reached by the
// client engine through the relay, and one opened directly by the local engine. A test runs the
// same steps on both and compares the reports, so any setting made for one side has to be made for
// the other.
class RemoteCursorServed : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TDataEngine* engine : {&serverEngine_, &localEngine_, &clientEngine_}) {
      UseShortLockRetries(*engine);
      engine->Start("vaskor.lck", TServerSettings{});
    }
    server_ = std::make_unique<TServerSession>(serverEngine_, 1);
    // The server, local and client sessions all get the same retry count and wait time, so lock
    // attempts run under equal settings on both sides of the comparison.
    server_->EngineSession()->SetLockRetryCount(2);
    server_->EngineSession()->SetLockWaitTime(1);
    {
      // The table is created through the server's session before any client exists. The pointer is
      // not kept, since the relay opens "Shop" again when the client asks for it.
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
    // The order matters. The relay loops until a logout or a closed connection, so the client must
    // go before `Join` can return. The relay uses `*server_`, so the session is released after the
    // join, and the engines stop last.
    if (client_ != nullptr && client_->Connected()) client_->Disconnect();
    client_.reset();
    peer_.Join();
    server_.reset();
    // What went wrong on the relay's side is reported here, after the join, when the relay can add
    // no more failures.
    for (const std::string& failure : peer_.Failures()) ADD_FAILURE() << "relay: " << failure;
    for (TDataEngine* engine : {&serverEngine_, &localEngine_, &clientEngine_}) engine->Stop();
  }

  // The client session, connected and logged in, with the remote database "Shop".
  TDataDirectory& Connect(uint32_t rights = kAllRights) {
    // `rights` is captured by value because the relay keeps running after this function has
    // returned and its parameter is gone.
    peer_.Run({[this, rights](TPeerConnection& peer) {
      Relay(peer, serverEngine_, *server_, serverDir_.Path(), rights);
    }});
    client_ = std::make_unique<TDataSession>(clientEngine_);
    AimAtPeer(*client_, peer_);
    client_->SetRemoteTimeout(10);
    // Declines any reconnect, because the peer is scripted for a single connection. A lost
    // connection then shows as a failure of the step that met it.
    client_->SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = false; });
    client_->SetLockRetryCount(2);
    client_->SetLockWaitTime(1);
    client_->Connect();
    client_->Login();
    return *dynamic_cast<TDataDirectory*>(client_->OpenDatabase("Shop", "", false, false, false));
  }

  // Used for the remote and the local database alike, so the two cursors differ in nothing but the
  // directory they were created on.
  static TDataCursor& OpenOn(TDataDirectory& database) {
    TDataCursor* cursor = TDataCursor::Create(database);
    cursor->SetTableName("orders");
    cursor->OpenCursor();
    return *cursor;
  }

  // Members are destroyed in reverse order: the directories outlive the engines working in them,
  // and `peer_`, which is built on `serverEngine_`, goes before that engine.
  TempDir serverDir_;
  TempDir localDir_;
  TDataEngine serverEngine_;
  TDataEngine localEngine_;
  TDataEngine clientEngine_;
  TScriptedPeer peer_{serverEngine_};
  std::unique_ptr<TServerSession> server_;
  std::unique_ptr<TDataSession> client_;
  // Both are plain pointers obtained in `SetUp`; the fixture does not free them itself.
  TDataSession* localSession_ = nullptr;
  TDataDirectory* localDatabase_ = nullptr;
};

// What a cursor reports after each step, one line per step.
class TTranscript {
 public:
  // The record buffer is sized from the cursor, so the cursor must already be open when the
  // transcript is made.
  explicit TTranscript(TDataCursor& cursor) : cursor_(cursor), record_(cursor.RecordSize()) {}

  // The one buffer that steps read into and `Note` prints from. A record read elsewhere has to be
  // copied here before it can be noted.
  uint8_t* Record() { return record_.data(); }
  // The step's result, where the cursor stands and, with `withRecord`, the record it read.
  void Note(const std::string& step, int64_t result, bool withRecord = false) {
    // The caller's step has already run when its result arrives, so the position and count are
    // those after the step. Record 1 of 10, read with result 0 and neither flag set, gives `next
    // -> 0 #1 of 10 [A 10]`.
    std::ostringstream line;
    line << step << " -> " << result << " #" << cursor_.GetRecordNumber() << " of "
         << cursor_.GetRecordCount() << (cursor_.Bof() ? " bof" : "") << (cursor_.Eof() ? " eof" : "");
    // Printed whatever the result was. After a failed search the line shows what the buffer then
    // holds, so both cursors must also leave the same contents behind on failure.
    if (withRecord) line << " [" << NameOf(cursor_, Record()) << " " << AmountOf() << "]";
    lines_.push_back(line.str());
  }
  void Raw(const std::string& text) { lines_.push_back(text); }
  const std::vector<std::string>& Lines() const { return lines_; }
  // The `test::` is needed: inside the class the member's name hides the fixture's function.
  int32_t AmountOf() { return test::AmountOf(cursor_, Record()); }

 private:
  TDataCursor& cursor_;
  std::vector<uint8_t> record_;
  std::vector<std::string> lines_;
};

// Open, read forward with read-ahead and backward, change the index, find, range, locate, and the
// editing steps, noting everything the cursor reports.
std::vector<std::string> NavigateAndEdit(TDataCursor& cursor) {
  TTranscript t(cursor);
  // A count of 4 does not divide the ten rows evenly, so the forward pass also covers an
  // incomplete last batch.
  cursor.SetReadAheadCount(4);
  t.Note("open", cursor.ActiveIndex());
  cursor.SetToBegin();
  // The result that ends the loop is noted too, without a record. Ten rows make eleven "next"
  // lines, the last one showing the end code and the EOF state.
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("next", result, result == 0);
  }
  for (int i = 0; i < 3; ++i) t.Note("prior", cursor.GetPriorRecord(t.Record()), true);

  cursor.SetIndexName("ByAmount");
  cursor.SetToEnd();
  for (int i = 0; i < 3; ++i) t.Note("prior by amount", cursor.GetPriorRecord(t.Record()), true);
  std::vector<uint8_t> values(cursor.RecordSize());
  // 50 is the amount of row E, 55 falls between E (50) and F (60), and 500 lies above the highest
  // amount, 100. Each is sought exactly and then as nearest.
  for (const int32_t amount : {50, 55, 500}) {
    cursor.InitRecord(values.data());
    cursor.PutField(kAmountField, values.data(), false, false, &amount);
    t.Note("find " + std::to_string(amount), cursor.Find(false, values.data(), 0, 0, false, t.Record()),
           true);
    t.Note("nearest " + std::to_string(amount), cursor.Find(false, values.data(), 0, 0, true, t.Record()),
           true);
  }
  std::vector<uint8_t> high(cursor.RecordSize());
  cursor.InitRecord(values.data());
  cursor.InitRecord(high.data());
  // The bounds are the exact amounts of rows C (30) and F (60), so the transcript shows whether
  // the ends belong to the range.
  const int32_t from = 30;
  const int32_t to = 60;
  cursor.PutField(kAmountField, values.data(), false, false, &from);
  cursor.PutField(kAmountField, high.data(), false, false, &to);
  cursor.SetRange(false, values.data(), 1, high.data(), 1);
  cursor.SetToBegin();
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("in range", result, result == 0);
  }
  cursor.ResetRange();
  t.Note("range reset", 0);

  cursor.InitRecord(values.data());
  // The row is named "G", so the lower-case "g" is found only if case is ignored. The active index
  // is still ByAmount, which does not cover the name.
  cursor.PutField(kNameField, values.data(), false, false, "g");
  const uint16_t byName[] = {kNameField};
  t.Note("locate g", cursor.Locate(1, byName, values.data(), true, 0, t.Record()), true);
  // The bookmark is taken and used under the same index. Moving to the beginning in between makes
  // the return visible: the position noted should be that of the locate.
  std::vector<uint8_t> mark(static_cast<size_t>(cursor.GetBookmarkSize()));
  cursor.GetBookmark(mark.data());
  cursor.SetToBegin();
  t.Note("back to the bookmark", cursor.SetToBookmark(mark.data(), false, false));

  // Editing on the primary index: modify the fifth record, append one, delete the second.
  cursor.SetIndexName("");
  cursor.SetToRecNo(5);
  t.Note("current", cursor.GetCurRecord(t.Record(), false), true);
  // The lock takes the image as it was read, which is the record's still.
  t.Note("current, locked", cursor.GetCurRecord(t.Record(), true), true);
  // The fifth row is E with 50, so 51 is stored. The value is taken from the record just read, not
  // from a constant.
  const int32_t changed = t.AmountOf() + 1;
  cursor.PutField(kAmountField, t.Record(), false, false, &changed);
  cursor.ModifyRecord(t.Record(), true, true);
  t.Note("modified", 0);
  cursor.InitRecord(t.Record());
  cursor.PutField(kNameField, t.Record(), false, false, "K");
  const int32_t amount = 110;
  cursor.PutField(kAmountField, t.Record(), false, false, &amount);
  cursor.AppendRecord(t.Record(), true, true);
  t.Note("appended", 0);
  // The same image again, while "K" is already in the unique ByName index. The code goes into the
  // transcript, so both sides must refuse it alike.
  t.Raw("duplicate " + std::to_string(CodeOf([&] { cursor.AppendRecord(t.Record(), true, true); })));
  // Record 2 is B. It is read first because the delete is given the record's image. With K added
  // and B gone, the final pass covers ten rows again.
  cursor.SetToRecNo(2);
  t.Note("current", cursor.GetCurRecord(t.Record(), false), true);
  cursor.DeleteRecord(t.Record(), true);
  t.Note("deleted", 0);
  cursor.SetToBegin();
  for (int32_t result = 0; result == 0;) {
    result = cursor.GetNextRecord(t.Record());
    t.Note("after edits", result, result == 0);
  }
  cursor.Refresh();
  t.Note("refreshed", 0);
  return t.Lines();
}

// Record blocks, locks, semaphores and table information.
std::vector<std::string> BlocksAndLocks(TDataCursor& cursor) {
  TTranscript t(cursor);
  const size_t recordSize = cursor.RecordSize();
  const size_t markSize = static_cast<size_t>(cursor.GetBookmarkSize());
  // Six is the largest block asked for below. Records and bookmarks lie packed, slot i at `i *
  // recordSize` and `i * markSize`.
  std::vector<uint8_t> records(6 * recordSize);
  std::vector<uint8_t> marks(6 * markSize);
  // Goes in as the number of records wanted and comes back as the number read, so it is set anew
  // before each read.
  int32_t count = 0;
  // Called with the read's result, so `count` is the number it read.
  const auto noteBlock = [&](const std::string& step, int32_t result) {
    t.Note(step + " x" + std::to_string(count), result);
    for (int32_t i = 0; i < count; ++i) {
      std::memcpy(t.Record(), records.data() + i * recordSize, recordSize);
      // The result column carries the first four bytes of the slot's bookmark, which brings the
      // bookmarks into the comparison. The position on these lines is the cursor's and stays the
      // same for all slots of a block.
      t.Note("  slot", GetInt32LE(marks.data() + i * markSize), true);
    }
  };
  count = 4;
  noteBlock("first", cursor.ReadFirstRecordBlock(count, records.data(), marks.data()));
  // Copied because the following reads overwrite `marks`; the bookmark read further down starts
  // from it.
  std::vector<uint8_t> firstMark(marks.begin(), marks.begin() + static_cast<ptrdiff_t>(markSize));
  count = 4;
  noteBlock("next", cursor.ReadNextRecordBlock(count, records.data(), marks.data()));
  // Eight of the ten rows have been read by now, so a request for six meets the end after two.
  count = 6;
  noteBlock("next to the end", cursor.ReadNextRecordBlock(count, records.data(), marks.data()));
  count = 3;
  noteBlock("last", cursor.ReadLastRecordBlock(count, records.data(), marks.data()));
  count = 2;
  noteBlock("prior", cursor.ReadPriorRecordBlock(count, records.data(), marks.data()));
  count = 3;
  // Here the bookmarks come before the records, the reverse of the calls above. Both are byte
  // pointers, so the compiler would not notice a swap. From row 9 just two rows remain for the
  // three requested.
  noteBlock("absolute 9", cursor.ReadAbsoluteRecordBlock(9, count, marks.data(), records.data()));
  count = 2;
  noteBlock("from the first's bookmark",
            cursor.ReadBookmarkRecordBlock(3, firstMark.data(), marks.data(), records.data(), count, true));

  // Update the first slot through its bookmark, then refresh and delete it.
  count = 1;
  cursor.ReadFirstRecordBlock(count, records.data(), marks.data());
  TDataCursor::TFieldValueItems values;
  // One item per field in field order, then an empty one. A value starts at the second byte, after
  // a leading byte set to 1: 999 becomes 01 E7 03 00 00.
  std::vector<uint8_t> name(22, 0);
  name[0] = 1;
  name[1] = 'Z';
  std::vector<uint8_t> number(5, 0);
  number[0] = 1;
  PutInt32LE(number.data() + 1, 999);
  values = {name, number, std::vector<uint8_t>(9, 0), {}};
  int32_t stored = 0;
  cursor.UpdateRecordBlock(stored, values, marks.data(), records.data());
  t.Raw("update stored " + std::to_string(stored) + " status " + std::to_string(records[0]));
  // Reads the row back through its bookmark, so the line below shows what the table holds and not
  // what was sent.
  cursor.RefreshRecordBlock(1, records.data(), marks.data());
  std::memcpy(t.Record(), records.data(), recordSize);
  t.Note("refreshed slot", records[0], true);
  int32_t deleted = 0;
  cursor.DeleteRecordBlock(1, deleted, marks.data(), records.data());
  t.Raw("deleted " + std::to_string(deleted) + " status " + std::to_string(records[0]));
  // The item array is reused with just the name changed to "Y". The row updated and deleted above
  // is gone, so this adds a new one and brings the count back to ten.
  values[0][1] = 'Y';
  cursor.AddRecordBlock(stored, values, marks.data(), records.data());
  t.Raw("added " + std::to_string(stored) + " status " + std::to_string(records[0]));
  t.Note("after the block writes", 0);

  cursor.LockTable();
  // The second lock and the second unlock are expected to behave alike on both sides; their codes
  // are compared, not checked against fixed values.
  t.Raw("locked twice: " + std::to_string(CodeOf([&] { cursor.LockTable(); })));
  cursor.UnlockTable();
  t.Raw("unlocked twice: " + std::to_string(CodeOf([&] { cursor.UnlockTable(); })));
  t.Raw("semaphore " + std::to_string(cursor.LockSemaphore(2)) + std::to_string(cursor.LockSemaphore(2)) +
        std::to_string(cursor.UnlockSemaphore(2)) + std::to_string(cursor.UnlockSemaphore(2)));
  // These two calls leave no line in the transcript; they would show up by raising an error, which
  // fails the test.
  cursor.FlushBuffers(true, false, true, true, true);
  cursor.GetTextIndexParams();
  t.Raw("stop words " + std::to_string(cursor.GetStopWords().Count()) + " spaces " +
        CharSetToString(cursor.GetSpaceChars()));
  // Despite the label, the index is asked for by name, and `CreateOrders` defines none called
  // "Missing".
  t.Raw("index 9 " + std::to_string(CodeOf([&] { cursor.SetIndexName("Missing"); })));
  return t.Lines();
}

// The served run finishes before the local one starts, and each edits its own table, so neither
// sees the other's changes. No expected values are written down: the local cursor's transcript is
// the reference.
TEST_F(RemoteCursorServed, NavigationSearchAndEditingReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> served = NavigateAndEdit(OpenOn(remote));
  const std::vector<std::string> local = NavigateAndEdit(OpenOn(*localDatabase_));
  EXPECT_EQ(served, local);
}

TEST_F(RemoteCursorServed, RecordBlocksLocksAndTableInformationReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  const std::vector<std::string> served = BlocksAndLocks(OpenOn(remote));
  const std::vector<std::string> local = BlocksAndLocks(OpenOn(*localDatabase_));
  EXPECT_EQ(served, local);
}

TEST_F(RemoteCursorServed, TheTableAndHeaderArriveAsTheServerHasThem) {
  TDataDirectory& remote = Connect();
  TDataCursor& served = OpenOn(remote);
  TDataCursor& local = OpenOn(*localDatabase_);
  EXPECT_EQ(served.FieldCount(), local.FieldCount());
  EXPECT_EQ(served.RecordSize(), local.RecordSize());
  // Counts ByAmount and ByName; the primary index and the full-text slot are not included.
  EXPECT_EQ(served.GetIndexCount(), 2);
  for (int32_t n = 1; n <= 3; ++n) EXPECT_EQ(served.GetFieldDef(n)->Name, local.GetFieldDef(n)->Name);
  EXPECT_EQ(served.GetIndexDef(2).Name, "ByName");
  EXPECT_EQ(served.GetTableDescription(), "Orders");
  EXPECT_GT(served.GetTableSize(), 0);
  EXPECT_TRUE(remote.TableExists("orders", false, false));
  EXPECT_FALSE(remote.TableExists("nothing", false, false));
  // A second cursor of the same table shares the structure the first brought.
  TDataCursor& second = OpenOn(remote);
  EXPECT_EQ(second.RecordSize(), local.RecordSize());
  EXPECT_EQ(second.GetRecordCount(), 10);
  second.CloseCursor();
  // The header of a closed cursor comes from the server's file.
  served.CloseCursor();
  TDataHeaderImage remoteHeader{};
  TDataHeaderImage localHeader{};
  std::string password;
  served.GetDataHeader(remoteHeader, password);
  // Closed as well, so that both headers are fetched by a closed cursor.
  local.CloseCursor();
  local.GetDataHeader(localHeader, password);
  // The field count is a 16-bit number at offset 47, as `SkipStructure` reads it. With three
  // fields its low byte is enough.
  EXPECT_EQ(remoteHeader[47], localHeader[47]) << "field count";
  EXPECT_EQ(served.GetTableDescription(), "Orders");
}

TEST_F(RemoteCursorServed, AUserWithoutWriteRightsReadsButCannotWrite) {
  // The relay puts this value on the database handle in place of `kAllRights`, and the cursor's
  // handle inherits it.
  TDataDirectory& remote = Connect(1u);
  TDataCursor& cursor = OpenOn(remote);
  EXPECT_TRUE(cursor.ReadOnly());
  std::vector<uint8_t> record(cursor.RecordSize());
  EXPECT_EQ(cursor.GetNextRecord(record.data()), 0);
  // The client refuses by itself; a record block goes to the server, which refuses it.
  EXPECT_EQ(CodeOf([&] { cursor.AppendRecord(record.data(), true, true); }), VASKOR_OSEACCES);
  std::vector<uint8_t> mark(static_cast<size_t>(cursor.GetBookmarkSize()));
  int32_t stored = 0;
  // The items have the sizes the table's fields need but hold only zeros, since the call is to be
  // refused for its rights before the contents matter.
  TDataCursor::TFieldValueItems values = {
      std::vector<uint8_t>(22, 0), std::vector<uint8_t>(5, 0), std::vector<uint8_t>(9, 0), {}};
  EXPECT_EQ(CodeOf([&] { cursor.AddRecordBlock(stored, values, mark.data(), record.data()); }),
            VASKOR_REMOTENOTAUTH);
  // Neither of the refused writes added a row.
  EXPECT_EQ(cursor.GetRecordCount(), 10);
}

}  // namespace
}  // namespace vaskor
