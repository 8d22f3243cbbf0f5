// Tests of the remote forms of index management and the table operations against a scripted server: the
// items each request carries, option B only for servers that take it, and what the cursor's copy of the
// table takes over from the reply. The server reads every item the client writes, so an item too many or
// too few fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

// A state block on the first record of five, the key of the active index given.
void WriteStateWithKey(TFrameWriter& w, size_t keySize = 5) {
  w.WriteInt32(1);
  w.WriteInt32(1);
  w.WriteInt32(5);
  w.WriteInt32(5);
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(5);
  // The key is keySize zero bytes. The default of 5 is the width of a primary key here, a null
  // byte plus a four-byte integer, and ExpectFreshPosition looks for that same width in the
  // request that follows.
  const std::vector<uint8_t> key(keySize, 0);
  w.WriteParam(key.data(), key.size());
  w.WriteBool(true);
  w.WriteBool(false);
}

// Answers the open request and describes the table to the client. The exclusive flag is compared
// with what the client sent, so it has to match the SetExclusive call made before OpenCursor.
void ServeOpenOrders(TPeerConnection& peer, bool exclusive) {
  TFrameReader& open = peer.ReceiveRequest();
  EXPECT_EQ(open.Code(), REQUEST_OPENCURSOR);
  EXPECT_EQ(open.ReadInt32(), kRemoteCursorHandle);
  EXPECT_EQ(open.ReadString(), "orders");
  EXPECT_EQ(open.ReadBool(), exclusive);
  EXPECT_FALSE(open.ReadBool());
  peer.Reply(0, [](TFrameWriter& w) {
    WriteTableStructure(w, RemoteOrders());
    WriteStateWithKey(w);
    w.WriteUInt8(0);
  });
}

// The position a freshly opened cursor sends: the 5-byte key of the primary index, BOF, not EOF.
void ExpectFreshPosition(TFrameReader& request, size_t keySize = 5) {
  // Only the length of the key is checked, not its bytes. The two flags after it match the pair
  // that WriteStateWithKey ends with, so the check holds again after each reply built from that
  // block.
  EXPECT_EQ(request.ReadParamSpan().size(), keySize);
  EXPECT_TRUE(request.ReadBool()) << "BOF";
  EXPECT_FALSE(request.ReadBool()) << "EOF";
}

// The server's side of an added index, a deletion by name and the deletion of all indexes.
void ServeIndexRequests(TPeerConnection& peer, int64_t version) {
  ServeOpenOrders(peer, true);
  TFrameReader& add = peer.ReceiveRequest();
  EXPECT_EQ(add.Code(), REQUEST_ADDSECONDARYINDEX);
  EXPECT_EQ(add.ReadInt32(), kRemoteCursorHandle);
  ExpectFreshPosition(add);
  TIndexDescriptor sent;
  const std::span<const uint8_t> image = add.ReadParamSpan();
  EXPECT_EQ(image.size(), kIndexDescriptorSize);
  // Decode takes a bare pointer without a length, so it runs only on an image of the full size.
  // EXPECT_EQ does not stop the function; with a wrong size the descriptor stays as constructed
  // and the checks below run on that.
  if (image.size() == kIndexDescriptorSize) sent.Decode(image.data());
  EXPECT_EQ(sent.Name, "ByAmount");
  // One null byte, four bytes of integer and four of record id, as the index is not unique: 1 + 4
  // + 4 = 9. The test sets only the name and the first field number, so the client must fill in
  // the size before sending.
  EXPECT_EQ(sent.KeySize, 9);
  EXPECT_EQ(sent.FieldCount, 1);
  EXPECT_EQ(add.ReadUInt8(), 7) << "option A";
  // A server at 42400 skips this read, and the AtEnd check below then fails if the client sent the
  // byte anyway.
  if (version >= 42500) {
    EXPECT_EQ(add.ReadUInt8(), 8) << "option B";
  }
  EXPECT_TRUE(add.AtEnd());
  // The reply holds a state block but no index definition, so the definition that RunIndexRequests
  // reads back afterwards comes from the client's own side.
  peer.Reply(0, [](TFrameWriter& w) { WriteStateWithKey(w); });

  TFrameReader& drop = peer.ReceiveRequest();
  EXPECT_EQ(drop.Code(), REQUEST_DELETEINDEX);
  EXPECT_EQ(drop.ReadInt32(), kRemoteCursorHandle);
  ExpectFreshPosition(drop);
  // The name travels as the caller spelled it, not as the index stores it.
  EXPECT_EQ(drop.ReadString(), "byamount");
  EXPECT_TRUE(drop.AtEnd());
  peer.Reply(0, [](TFrameWriter& w) { WriteStateWithKey(w); });

  // This request is expected although the deletion before it removed the only secondary index: the
  // client does not skip the call when none is left.
  TFrameReader& dropAll = peer.ReceiveRequest();
  EXPECT_EQ(dropAll.Code(), REQUEST_DELETEALLINDEXES);
  EXPECT_EQ(dropAll.ReadInt32(), kRemoteCursorHandle);
  ExpectFreshPosition(dropAll);
  EXPECT_TRUE(dropAll.AtEnd());
  peer.Reply(0, [](TFrameWriter& w) { WriteStateWithKey(w); });

  ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
  ServeHandleOnly(peer, REQUEST_FREECURSOR);
}

class IndexMgmtRemote : public RemoteCursorTest {
 protected:
  // Runs the connection steps up to the created cursor before handing over to the script, which
  // therefore starts at the first request a test makes itself. The script is captured by value, so
  // the peer holds its own copy.
  void Serve(const std::function<void(TPeerConnection&)>& script, int64_t serverVersion = kEngineVersion) {
    peer_.Run({[this, script, serverVersion](TPeerConnection& peer) {
      ServeConnect(peer, serverVersion);
      ServeLogin(peer, engine_);
      ServeOpenDatabase(peer);
      ServeCreateCursor(peer);
      script(peer);
    }});
    TDataDirectory* database = ConnectToShop();
    ASSERT_NE(database, nullptr);
    cursor_ = TDataCursor::Create(*database);
    cursor_->SetTableName("orders");
  }

  // The client's side of ServeIndexRequests: the cursor's copy of the table follows each reply.
  void RunIndexRequests() {
    // Has to come before OpenCursor, because the flag goes out in the open request.
    cursor_->SetExclusive(true);
    cursor_->OpenCursor();
    TIndexDescriptor index;
    index.Name = "ByAmount";
    index.FieldNumbers[0] = 2;
    cursor_->AddSecondaryIndex(index, true, 7, 8);
    // AddSecondaryIndex completes the caller's descriptor in place.
    EXPECT_EQ(index.KeySize, 9);
    // The primary index is not counted, and the first secondary index is number 1. The assertion
    // leaves the function before GetIndexDef could ask for an index that was not added.
    ASSERT_EQ(cursor_->GetIndexCount(), 1);
    EXPECT_EQ(cursor_->GetIndexDef(1).Name, "ByAmount");
    cursor_->DeleteIndex("byamount");
    EXPECT_EQ(cursor_->GetIndexCount(), 0);
    EXPECT_EQ(cursor_->ActiveIndex(), kPrimaryIndexNumber);
    cursor_->DeleteAllIndexes();
    EXPECT_TRUE(cursor_->HasDefaultPrimaryIndex());
    cursor_->CloseCursor();
    cursor_->Destroy();
  }

  // Set by Serve and ended by the Destroy call in each test, whose free request the script must
  // answer last.
  TDataCursor* cursor_ = nullptr;
};

TEST_F(IndexMgmtRemote, AddedIndexesTravelWithTheirCompletedDescriptorAndBothOptions) {
  Serve([](TPeerConnection& peer) { ServeIndexRequests(peer, kEngineVersion); });
  RunIndexRequests();
}

TEST_F(IndexMgmtRemote, AServerBefore425GetsNoOptionB) {
  // The version is given twice: once for what the script expects, once for what the server reports
  // on connecting.
  Serve([](TPeerConnection& peer) { ServeIndexRequests(peer, 42400); }, 42400);
  RunIndexRequests();
}

TEST_F(IndexMgmtRemote, TableOperationsSendTheirNamesAndFlags) {
  Serve([](TPeerConnection& peer) {
    // DeleteTable, RenameTable and OptimizeTable check the table through its data header first.
    const auto serveHeader = [&peer] {
      TFrameReader& header = peer.ReceiveRequest();
      EXPECT_EQ(header.Code(), REQUEST_GETDATAHEADER);
      EXPECT_EQ(header.ReadInt32(), kRemoteCursorHandle);
      EXPECT_EQ(header.ReadString(), "orders");
      peer.Reply(0, [](TFrameWriter& w) {
        std::array<uint8_t, 512> data{};
        data[8] = 6;
        w.WriteParam(data.data(), data.size());
        w.WriteStringParam("");
      });
    };
    serveHeader();
    TFrameReader& drop = peer.ReceiveRequest();
    EXPECT_EQ(drop.Code(), REQUEST_DELETETABLE);
    EXPECT_EQ(drop.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(drop.ReadString(), "orders");
    EXPECT_TRUE(drop.AtEnd());
    peer.Reply(0);

    serveHeader();
    TFrameReader& rename = peer.ReceiveRequest();
    EXPECT_EQ(rename.Code(), REQUEST_RENAMETABLE);
    EXPECT_EQ(rename.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(rename.ReadString(), "orders");
    EXPECT_EQ(rename.ReadString(), "sales");
    EXPECT_TRUE(rename.AtEnd());
    peer.Reply(0);

    // In this sequence the optimize request directly follows the rename, with no header request
    // between them.
    TFrameReader& optimize = peer.ReceiveRequest();
    EXPECT_EQ(optimize.Code(), REQUEST_OPTIMIZETABLE);
    EXPECT_EQ(optimize.ReadInt32(), kRemoteCursorHandle);
    // Still the old name: RenameTable leaves the cursor's own table name alone, and the open
    // request further down asks for "orders" as well.
    EXPECT_EQ(optimize.ReadString(), "orders");
    EXPECT_EQ(optimize.ReadString(), "ByAmount");
    EXPECT_TRUE(optimize.ReadBool());
    EXPECT_EQ(optimize.ReadUInt8(), 3);
    EXPECT_TRUE(optimize.AtEnd());
    peer.Reply(0);

    ServeOpenOrders(peer, true);
    TFrameReader& empty = peer.ReceiveRequest();
    EXPECT_EQ(empty.Code(), REQUEST_EMPTYTABLE);
    EXPECT_EQ(empty.ReadInt32(), kRemoteCursorHandle);
    // On an open cursor the handle alone identifies the table, so neither name nor position is
    // sent, yet the reply brings a new state block.
    EXPECT_TRUE(empty.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteStateWithKey(w); });

    TFrameReader& copy = peer.ReceiveRequest();
    EXPECT_EQ(copy.Code(), REQUEST_COPYTABLE);
    EXPECT_EQ(copy.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(copy.ReadString(), "Archive");
    EXPECT_EQ(copy.ReadString(), "old_orders");
    EXPECT_TRUE(copy.ReadBool());
    EXPECT_EQ(copy.ReadUInt8(), 4);
    EXPECT_TRUE(copy.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteStateWithKey(w); });

    ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  });
  // The calls must keep the order of the script above. The first three name the table and run
  // before the cursor is opened; the flag set here first shows in the later open request.
  cursor_->SetExclusive(true);
  cursor_->DeleteTable();
  cursor_->RenameTable("sales");
  EXPECT_EQ(cursor_->OptimizeTable("ByAmount", true, 3), 0);
  cursor_->OpenCursor();
  cursor_->EmptyTable();
  cursor_->CopyTable("Archive", "old_orders", true, 4);
  cursor_->CloseCursor();
  cursor_->Destroy();
}

}  // namespace
}  // namespace vaskor::test
