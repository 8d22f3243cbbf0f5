// The remote form of verify and repair against a scripted server: the items of the request, the status
// and log lines the server relays while it works, and the result byte of its reply.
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

// One case of the suite. Verify and Force go into RepairTable and must turn up in the request;
// Sound is the byte the scripted server answers with, and so the value RepairTable has to return.
struct RemoteRun {
  bool Verify;
  bool Force;
  bool Sound;
};

class RepairRemote : public RemoteCursorTest, public ::testing::WithParamInterface<RemoteRun> {};

TEST_P(RepairRemote, RequestCarriesItsFlagsAndTheServersLinesReachTheCallbacks) {
  const RemoteRun run = GetParam();
  peer_.Run({[this, run](TPeerConnection& peer) {
    ServeConnect(peer);
    ServeLogin(peer, engine_);
    ServeOpenDatabase(peer);
    ServeCreateCursor(peer);
    TFrameReader& request = peer.ReceiveRequest();
    EXPECT_EQ(request.Code(), REQUEST_REPAIRTABLE);
    // The reads follow the order of the items on the wire, so a swapped pair fails too. After
    // handle and table name come the five flags, in the order of RepairTable's arguments.
    EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
    EXPECT_EQ(request.ReadString(), "orders");
    EXPECT_EQ(request.ReadBool(), run.Verify);
    EXPECT_FALSE(request.ReadBool()) << "re-stamp";
    EXPECT_TRUE(request.ReadBool()) << "progress wanted";
    EXPECT_FALSE(request.ReadBool()) << "log wanted";
    EXPECT_EQ(request.ReadBool(), run.Force);
    EXPECT_TRUE(request.AtEnd());
    TCallback status;
    status.Kind = kCallbackStatus;
    status.Text = "Verifying headers";
    status.Percent = 100;
    peer.Callback(status);
    TCallback log;
    log.Kind = kCallbackLog;
    log.Text = "Invalid total record count of 10";
    peer.Callback(log);
    // The result goes out after both callbacks, so the client has to handle these while it still
    // waits for its reply.
    peer.Reply(0, [run](TFrameWriter& w) { w.WriteBool(run.Sound); });
    ServeHandleOnly(peer, REQUEST_FREECURSOR);
  }});
  TDataDirectory* database = ConnectToShop();
  ASSERT_NE(database, nullptr);
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("orders");
  cursor->SetExclusive(true);
  // Both callbacks append to this one list, so the final comparison checks their order as well as
  // their text.
  std::vector<std::string> seen;
  cursor->SetOnSteppedProgress(nullptr, [&](void*, const std::string& text, int percent) {
    seen.push_back(text + " " + std::to_string(percent));
  });
  cursor->SetOnLog(nullptr, [&](void*, const std::string& line) { seen.push_back(line); });
  // The log flag is false here, yet a log line the server sends must still reach the callback.
  EXPECT_EQ(cursor->RepairTable(run.Verify, false, true, false, run.Force), run.Sound);
  EXPECT_EQ(seen, (std::vector<std::string>{"Verifying headers 100", "Invalid total record count of 10"}));
  cursor->Destroy();
}

// Sound differs from Verify in the third case and from Force in the first, so neither flag echoed
// back could pass for the result.
INSTANTIATE_TEST_SUITE_P(Runs, RepairRemote,
                         ::testing::Values(RemoteRun{true, false, true}, RemoteRun{false, false, false},
                                           RemoteRun{false, true, true}));

}  // namespace
}  // namespace vaskor::test
