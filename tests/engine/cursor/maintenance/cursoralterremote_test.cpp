// The remote form of alter table against a scripted server: every item in order, and the server's
// data-lost question answered by the cursor's callback.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

class AlterRemote : public RemoteCursorTest {};

TEST_F(AlterRemote, RequestCarriesEveryItemAndTheLossQuestionReachesTheCallback) {
  // Filled by the script of the peer and declared out here so that it can be checked after the
  // script has ended.
  TCallback answer;
  // The script must follow the order in which the client sends its requests: connect, login,
  // database, cursor, alter and, last, the free sent by Destroy.
  peer_.Run({[&](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    ServeOpenDatabase(peer);
    ServeCreateCursor(peer);
    TFrameReader& alter = peer.ReceiveRequest();
    EXPECT_EQ(alter.Code(), REQUEST_ALTERTABLE);
    EXPECT_EQ(alter.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(alter.ReadString(), "orders");
    EXPECT_EQ(alter.ReadUInt32(), 0u) << "locale";
    EXPECT_EQ(alter.ReadUInt16(), 3) << "user major version";
    EXPECT_EQ(alter.ReadUInt16(), 4) << "user minor version";
    EXPECT_FALSE(alter.ReadBool()) << "encrypted";
    EXPECT_EQ(alter.ReadString(), "") << "password";
    EXPECT_EQ(alter.ReadString(), "Orders");
    // The call below passes 1020 and 60, so the rounding is done by the client before it sends the
    // request.
    EXPECT_EQ(alter.ReadInt32(), 1024) << "the page size rounded";
    EXPECT_EQ(alter.ReadInt32(), 64) << "the block size rounded";
    EXPECT_EQ(alter.ReadInt32(), -1) << "last auto-increment value kept";
    EXPECT_EQ(alter.ReadInt32(), -1) << "stop words kept";
    // These are the two character sets, passed empty below. They are read only to reach the items
    // behind them.
    alter.ReadString();
    alter.ReadString();
    EXPECT_TRUE(alter.ReadBool()) << "no backup files";
    EXPECT_FALSE(alter.ReadBool()) << "progress: the cursor has no routine for it";
    EXPECT_TRUE(alter.ReadBool()) << "data-lost questions: the cursor answers them";
    EXPECT_EQ(alter.ReadUInt16(), 2);
    std::array<uint8_t, kFieldDescriptorSize> field{};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(alter.ReadParam(field.data(), field.size()), field.size());
    // A count of 0 leaves out only the secondary indexes. Two descriptors still follow, for the
    // primary and the full-text index.
    EXPECT_EQ(alter.ReadUInt8(), 0) << "secondary indexes";
    std::array<uint8_t, kIndexDescriptorSize> index{};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(alter.ReadParam(index.data(), index.size()), index.size());
    // Nothing may be left in the request, so an item added to it without a matching read above
    // fails here.
    EXPECT_TRUE(alter.AtEnd());
    TCallback loss;
    loss.Kind = kCallbackDataLoss;
    loss.Cause = dlFieldConversion;
    loss.Text = "Amount";
    // The question suggests going on. The callback below answers the opposite, so a False coming
    // back must be its own answer.
    loss.Continue = true;
    peer.Callback(loss);
    answer = peer.ReceiveAnswer(kCallbackDataLoss);
    // The reply to the alter comes only after the answer, as the client is still waiting inside
    // AlterTable while its callback runs. The 0 reports success, so the call returns without an
    // error.
    peer.Reply(0);
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  }});
  TDataDirectory* database = ConnectToShop();
  ASSERT_NE(database, nullptr);
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("orders");
  cursor->SetExclusive(true);
  std::vector<std::string> asked;
  cursor->SetOnDataLost(nullptr, [&](void*, TDataLossCause cause, const std::string& context, bool& go, bool& stop) {
    // Cause and context are kept as one text, here "4 Amount" for a failed conversion of that
    // field.
    asked.push_back(std::to_string(cause) + " " + context);
    go = false;
    stop = true;
  });
  std::vector<TFieldDescriptor> fields = RemoteOrderFields();
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  cursor->AlterTable(0, 3, 4, false, "", "Orders", 1020, 60, -1, nullptr, {}, {}, true, fields, 0, indexes);
  cursor->Destroy();
  // The peer must have ended before its answer is read below, since the script writes that
  // variable.
  peer_.Join();
  EXPECT_EQ(asked, std::vector<std::string>{"4 Amount"});
  EXPECT_FALSE(answer.Continue);
  EXPECT_TRUE(answer.StopAsking);
}

}  // namespace
}  // namespace vaskor::test
