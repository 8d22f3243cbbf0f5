// The remote forms of the cursor filters against a scripted server: the tree travels in its wire form,
// the server's handle and level come back, and drop, activation and deactivation carry the position and
// take the server's state. The server reads every item the client writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptree.h"
#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/remotecursorfixture.h"

namespace vaskor {
namespace {

using namespace test;

// Plays both ends of the filter exchange: the second callback given to OpenServed is the server's
// script, and the test body drives the cursor through adding, activating, deactivating and
// dropping filters. The script takes requests in a fixed order, so the cursor calls below must
// keep the order of its exchanges. WriteStateOf builds the state block for the opening answer and
// for ServeFilterChange, and its record count is what the test later reads from the cursor.
constexpr int32_t kFilterHandle = 77;
constexpr int32_t kCallbackHandle = 78;

// The fields have no tags, so their order and widths are the format: one write added, dropped or
// widened here shifts everything behind it. Only the third value varies, and it comes back through
// GetRecordCount.
void WriteStateOf(TFrameWriter& w, int32_t count) {
  w.WriteInt32(1);
  w.WriteInt32(1);
  w.WriteInt32(count);
  w.WriteInt32(10);
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(10);
  const uint8_t key[5] = {1, 0x80, 0, 0, 1};
  w.WriteParam(key, sizeof key);
  w.WriteBool(false);
  w.WriteBool(false);
}

// Handle, position, the filter's handle; answered with the state of a view of `count` records.
void ServeFilterChange(TPeerConnection& peer, uint16_t code, int32_t handle, int32_t count, bool time) {
  TFrameReader& request = peer.ReceiveRequest();
  EXPECT_EQ(request.Code(), code) << GetRequestName(code);
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  // The position's key and its two flags are read only to get past them. The filter's handle lies
  // behind them, and AtEnd then shows that nothing more was sent.
  request.ReadParamSpan();
  request.ReadBool();
  request.ReadBool();
  EXPECT_EQ(request.ReadInt32(), handle);
  EXPECT_TRUE(request.AtEnd());
  peer.Reply(0, [count, time](TFrameWriter& w) {
    WriteStateOf(w, count);
    // Only the activation answer carries this trailing double, which the cursor reports as
    // FilterTime.
    if (time) w.WriteDouble(0.25);
  });
}

bool Never(void*, uint16_t, const uint8_t*, int32_t) {
  return false;
}

class CursorFiltersRemote : public RemoteCursorTest {};

TEST_F(CursorFiltersRemote, FiltersTravelAsRequestsAndTakeTheServersState) {
  TDataCursor* cursor = OpenServed(
      "orders",
      [](TFrameWriter& w) {
        WriteTableStructure(w, RemoteOrders());
        WriteStateOf(w, 10);
        w.WriteUInt8(0);
      },
      [](TPeerConnection& peer) {
        TFrameReader& add = peer.ReceiveRequest();
        EXPECT_EQ(add.Code(), REQUEST_ADDEXPRFILTER);
        EXPECT_EQ(add.ReadInt32(), kRemoteCursorHandle);
        const int32_t length = add.ReadInt32();
        const auto bytes = add.ReadParamSpan();
        EXPECT_EQ(static_cast<size_t>(length), bytes.size());
        TExpToken* tree = nullptr;
        ReadExpression(bytes, tree);
        EXPECT_NE(tree, nullptr);
        // EXPECT_NE does not stop the script, so a null tree has to be kept away from the
        // dereferences below.
        if (tree != nullptr) {
          // The text "10 < Amount" has its operands swapped to bring the column left, which turns
          // the less-than into a greater-than.
          EXPECT_EQ(tree->Code, ecGreater);
          EXPECT_EQ(tree->Left->ColumnName, "Amount") << "the column stands on the left";
        }
        FreeExpression(tree);
        EXPECT_TRUE(add.ReadBool()) << "owns expression";
        EXPECT_FALSE(add.ReadBool()) << "evaluate after";
        EXPECT_TRUE(add.ReadBool()) << "with estimates";
        EXPECT_TRUE(add.AtEnd());
        peer.Reply(0, [](TFrameWriter& w) {
          w.WriteInt32(kFilterHandle);
          w.WriteUInt8(2);
        });
        ServeFilterChange(peer, REQUEST_ACTIVATEFILTER, kFilterHandle, 4, true);

        TFrameReader& callback = peer.ReceiveRequest();
        EXPECT_EQ(callback.Code(), REQUEST_ADDCALLBACKFILTER);
        EXPECT_EQ(callback.ReadInt32(), kRemoteCursorHandle);
        EXPECT_TRUE(callback.ReadBool()) << "evaluate after";
        EXPECT_TRUE(callback.ReadBool()) << "with estimates";
        EXPECT_TRUE(callback.AtEnd());
        peer.Reply(0, [](TFrameWriter& w) { w.WriteInt32(kCallbackHandle); });

        // The test deactivates with a null filter, and that travels as handle 0.
        ServeFilterChange(peer, REQUEST_DEACTIVATEFILTER, 0, 10, false);
        ServeFilterChange(peer, REQUEST_DROPFILTER, kFilterHandle, 10, false);
      });
  ASSERT_NE(cursor, nullptr);
  TFilter* filter =
      cursor->AddFilter(nullptr, "10 < Amount", nullptr, true, nullptr, false, true, false, false);
  EXPECT_EQ(filter->RemoteHandle(), kFilterHandle);
  EXPECT_EQ(filter->OptimizationLevel(), 2) << "the server's level";
  cursor->ActivateFilter(filter);
  EXPECT_EQ(cursor->GetRecordCount(), 4);
  EXPECT_DOUBLE_EQ(cursor->FilterTime(), 0.25);

  TFilter* callback = cursor->AddFilter(nullptr, {}, nullptr, false, Never, true, true, false, false);
  EXPECT_EQ(callback->RemoteHandle(), kCallbackHandle);

  cursor->DeactivateFilter(nullptr);
  EXPECT_EQ(cursor->GetRecordCount(), 10);
  cursor->DropFilter(filter);
  // The script's one drop exchange belongs to the expression filter; this drop, called with true,
  // has none there.
  cursor->DropFilter(callback, true);
  EXPECT_EQ(cursor->FilterCount(), 0);
  cursor->CloseCursor();
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor
