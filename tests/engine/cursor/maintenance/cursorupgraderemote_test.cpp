// The remote form of the upgrade against a scripted server: the items of the request and the log lines
// the server relays while it works; the reply carries nothing.
#include <gtest/gtest.h>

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

class UpgradeRemote : public RemoteCursorTest {};

TEST_F(UpgradeRemote, RequestCarriesTheTableAndFlagsAndTheServersLinesReachTheLog) {
  // The steps must match the order of the client's calls below: connecting and opening the
  // database, creating the cursor, the upgrade, then the free request that Destroy brings about.
  peer_.Run({[this](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    ServeOpenDatabase(peer);
    ServeCreateCursor(peer);
    TFrameReader& request = peer.ReceiveRequest();
    EXPECT_EQ(request.Code(), REQUEST_UPGRADETABLE);
    // Each read consumes the next item, so these checks must keep the order of the wire: handle,
    // table name, two flags, and then nothing more.
    EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(request.ReadString(), "orders");
    // The flags mirror UpgradeTable(false, true) below; unequal values let a swapped pair fail the
    // test.
    EXPECT_FALSE(request.ReadBool()) << "progress wanted";
    EXPECT_TRUE(request.ReadBool()) << "log wanted";
    EXPECT_TRUE(request.AtEnd());
    TCallback log;
    log.Kind = kCallbackLog;
    log.Text = "3 records of orders upgraded to latest table version 4.00";
    // The line goes out ahead of the reply, so the client has to handle it while its upgrade
    // request is still unanswered.
    peer.Callback(log);
    peer.Reply(0, [](TFrameWriter&) {});
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  }});
  TDataDirectory* database = ConnectToShop();
  ASSERT_NE(database, nullptr);
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("orders");
  cursor->SetExclusive(true);
  std::vector<std::string> seen;
  cursor->SetOnLog(nullptr, [&](void*, const std::string& line) { seen.push_back(line); });
  cursor->UpgradeTable(false, true);
  // Comparing the whole vector also catches a line delivered twice.
  EXPECT_EQ(seen, std::vector<std::string>{"3 records of orders upgraded to latest table version 4.00"});
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
