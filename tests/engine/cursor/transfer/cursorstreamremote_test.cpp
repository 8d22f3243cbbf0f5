// The remote forms of the table streams against a scripted server: the items of each request, the mode
// and the update-error flag only for servers that take them, and the stream taken from the reply.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

// Consumes the fields that the save and load requests have in common, in wire order, so it must
// run before any other read. The reader is taken by reference and left just past the EOF flag,
// where the caller goes on.
void ExpectHandleAndFreshPosition(TFrameReader& request) {
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  EXPECT_EQ(request.ReadParamSpan().size(), 5u);
  EXPECT_TRUE(request.ReadBool()) << "BOF";
  EXPECT_FALSE(request.ReadBool()) << "EOF";
}

const std::vector<uint8_t> kStream = {1, 2, 3, 4, 5, 6, 7};

class StreamRemoteTest : public RemoteCursorTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  // Returns an open cursor while the peer still has the script to serve: the script runs after the
  // open reply and before the close and free requests. A test must therefore send exactly the
  // requests its script receives, then close and destroy the cursor. The script is captured by
  // value because it is still needed after this call returns.
  TDataCursor* Open(const std::function<void(TPeerConnection&)>& script) {
    const int64_t version = GetParam();
    peer_.Run({[this, version, script](TPeerConnection& peer) {
      ServeConnect(peer, version);
      ServeLogin(peer, engine_);
      TFrameReader& database = peer.ReceiveRequest();
      EXPECT_EQ(database.Code(), REQUEST_OPENDATADIR);
      EXPECT_EQ(database.ReadString(), "Shop");
      // The extra flag has to be read off only for versions that send it; its value is not
      // checked.
      if (version >= 41700) database.ReadBool();
      peer.Reply(0, [](TFrameWriter& w) {
        w.WriteInt32(kRemoteDatabaseHandle);
        w.WriteBool(false);
      });
      ServeCreateCursor(peer);
      TFrameReader& open = peer.ReceiveRequest();
      EXPECT_EQ(open.Code(), REQUEST_OPENCURSOR);
      peer.Reply(0, [](TFrameWriter& w) {
        WriteTableStructure(w, RemoteOrders());
        WriteFirstOfFiveState(w);
        w.WriteUInt8(0);
      });
      script(peer);
      ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
      ServeHandleOnly(peer, REQUEST_FREECURSOR);
    }});
    TDataDirectory* database = ConnectToShop();
    // Callers have to check for null before they use the cursor.
    if (database == nullptr) return nullptr;
    TDataCursor* cursor = TDataCursor::Create(*database);
    cursor->SetTableName("orders");
    cursor->OpenCursor();
    return cursor;
  }
};

TEST_P(StreamRemoteTest, SaveAndLoadCarryTheirItems) {
  const bool modes = GetParam() >= 41700;
  TDataCursor* cursor = Open([modes](TPeerConnection& peer) {
    TFrameReader& save = peer.ReceiveRequest();
    EXPECT_EQ(save.Code(), REQUEST_SAVETOSTREAM);
    ExpectHandleAndFreshPosition(save);
    if (modes) {
      EXPECT_EQ(save.ReadUInt8(), 1) << "mode";
    }
    EXPECT_TRUE(save.ReadBool()) << "progress";
    // Catches a surplus field, such as a mode byte sent to the 41600 server.
    EXPECT_TRUE(save.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      // The size, 7 here, goes ahead of the bytes and must agree with them for the client to
      // accept the stream.
      w.WriteInt32(static_cast<int32_t>(kStream.size()));
      w.WriteParam(kStream.data(), kStream.size());
      WriteFirstOfFiveState(w);
    });

    TFrameReader& load = peer.ReceiveRequest();
    EXPECT_EQ(load.Code(), REQUEST_LOADFROMSTREAM);
    ExpectHandleAndFreshPosition(load);
    EXPECT_EQ(load.ReadInt32(), 7);
    const std::span<const uint8_t> sent = load.ReadParamSpan();
    EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.end()), kStream);
    if (modes) {
      EXPECT_EQ(load.ReadUInt8(), 2) << "mode";
    }
    EXPECT_FALSE(load.ReadBool()) << "progress";
    if (modes) {
      // The call below passes true for both versions, so with 41600 the flag must be dropped from
      // the request, not sent.
      EXPECT_TRUE(load.ReadBool()) << "update errors";
    }
    EXPECT_TRUE(load.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteFirstOfFiveState(w); });

    // A reply whose stream does not have the size it announces.
    peer.ReceiveRequest();
    peer.Reply(0, [](TFrameWriter& w) {
      // Announces 100 bytes but delivers 7. The cursor state still follows, so the size is the
      // only thing wrong with the reply.
      w.WriteInt32(100);
      w.WriteParam(kStream.data(), kStream.size());
      WriteFirstOfFiveState(w);
    });
  });
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->SaveToStream(1, true), kStream);
  cursor->LoadFromStream(kStream, 2, false, true);
  try {
    cursor->SaveToStream(0, false);
    ADD_FAILURE() << "no error";
  } catch (const EVASKOREngineError& error) {
    EXPECT_EQ(error.ErrorCode, VASKOR_UNCOMPRESS);
  }
  // The script expects this close even after the failed save, so the error must leave the
  // connection usable.
  cursor->CloseCursor();
  cursor->Destroy();
}

// 41600 lies below the 41700 limit and so covers the requests without mode and update-error flag.
INSTANTIATE_TEST_SUITE_P(Versions, StreamRemoteTest, ::testing::Values(kEngineVersion, 41600));

}  // namespace
}  // namespace vaskor::test
