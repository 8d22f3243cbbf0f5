// The callbacks of a maintenance request as a hand-made client sees them over loopback: the data-lost
// question of an index build, requests nested in its wait (which may not close or free the cursor the
// build uses), the answer that stops the build, and the default when the client goes away.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/serverthread.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/indexdesc.h"
#include "tests/support/server_fixture.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {
namespace {

// "orders" with amounts 1, 1, 2: a unique index on Amount meets one duplicate.
void CreateOrdersWithADuplicate(const std::string& folder) {
  CreateTableFiles(folder, "orders");
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* database = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("orders");
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  for (const int32_t amount : {1, 1, 2}) {
    cursor->InitRecord(record.data());
    const std::string name = "n" + std::to_string(amount) + std::to_string(cursor->GetRecordCount());
    cursor->PutField(1, record.data(), false, false, name.c_str());
    cursor->PutField(2, record.data(), false, false, &amount);
    cursor->AppendRecord(record.data(), false, true);
  }
  cursor->CloseCursor();
  cursor->Destroy();
  engine.FreeSession(session);
  engine.Stop();
}

class TableCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.Start("client.lck", TServerSettings{});
    CreateOrdersWithADuplicate(host_.ShopPath());
    TConfiguration& config = host_.Server().Configuration();
    TConfigSettings settings = config.GetSettings();
    settings.DeadSessionLimit = 0;
    config.ModifySettings(settings);
    ASSERT_TRUE(raw_.Connect(host_.Port()));
    ASSERT_EQ(raw_.ConnectAs(kEngineVersion), 0);
    ASSERT_EQ(raw_.Login("mara", "ink"), 0);
    ASSERT_EQ(Ask(REQUEST_OPENDATADIR,
                  [](TFrameWriter& w) {
                    w.WriteStringParam("Shop");
                    w.WriteBool(false);
                  }),
              0);
    const uint32_t database = raw_.Reply().ReadUInt32();
    ASSERT_EQ(Ask(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(database); }), 0);
    cursor_ = raw_.Reply().ReadUInt32();
    ASSERT_EQ(Ask(REQUEST_OPENCURSOR,
                  [&](TFrameWriter& w) {
                    w.WriteUInt32(cursor_);
                    w.WriteStringParam("orders");
                    w.WriteBool(true);
                    w.WriteBool(false);
                  }),
              0);
  }
  void TearDown() override {
    host_.Stop();
    client_.Stop();
  }
  uint16_t Ask(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    raw_.Send(code, items);
    return raw_.Receive() ? raw_.Reply().Code() : 0xFFFF;
  }
  // A request on the cursor with the client at the beginning.
  uint16_t AskOnCursor(uint16_t code, const std::function<void(TFrameWriter&)>& items = {}) {
    return Ask(code, [&](TFrameWriter& w) {
      w.WriteUInt32(cursor_);
      w.WriteParam(nullptr, 0);
      w.WriteBool(true);
      w.WriteBool(false);
      if (items) items(w);
    });
  }
  // Starts a unique index on Amount with data-lost questions wanted; the code of the first reply.
  uint16_t StartUniqueIndex(bool dataLost) {
    return AskOnCursor(REQUEST_ADDSECONDARYINDEX, [dataLost](TFrameWriter& w) {
      TIndexDescriptor index;
      index.Name = "ByAmount";
      index.FieldCount = 1;
      index.FieldNumbers[0] = 2;
      index.Unique = 1;
      std::array<uint8_t, kIndexDescriptorSize> image{};
      index.Encode(image.data());
      w.WriteParam(image.data(), image.size());
      w.WriteUInt8(0);
      w.WriteUInt8(dataLost ? 1 : 0);
    });
  }
  // The table as a local cursor finds it once the server has let go of it: records and indexes.
  std::string LocalView() {
    host_.Server().WaitForConnectionsEnded(kClientWaitMs);
    host_.Server().SweepDeadSessions();
    TDataEngine engine;
    engine.Start("vaskor.lck", TServerSettings{});
    TDataSession* session = engine.CreateSession();
    auto* database =
        dynamic_cast<TDataDirectory*>(session->OpenDatabase("Look", host_.ShopPath(), false, false, false));
    TDataCursor* cursor = TDataCursor::Create(*database);
    cursor->SetTableName("orders");
    cursor->OpenCursor();
    const std::string view = std::to_string(cursor->GetRecordCount()) + " records, " +
                             std::to_string(cursor->Table()->GetIndexCount()) + " secondary indexes";
    cursor->CloseCursor();
    cursor->Destroy();
    engine.FreeSession(session);
    engine.Stop();
    return view;
  }

  TServerHost host_;
  TDataEngine client_;
  TRawClient raw_{client_};
  uint32_t cursor_ = 0;
};

TEST_F(TableCallbackTest, RequestsNestedInTheWaitAreServedButMayNotCloseOrFreeTheCursor) {
  ASSERT_EQ(StartUniqueIndex(true), VASKOR_REMOTECALLBACK);
  TCallback question;
  ReadCallback(raw_.Reply(), question, kServerVersion);
  EXPECT_EQ(question.Kind, kCallbackDataLoss);
  EXPECT_EQ(question.Cause, dlKeyViolation);
  EXPECT_TRUE(question.Continue) << "the build's current answer";

  EXPECT_EQ(Ask(REQUEST_FREECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(cursor_); }),
            VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(REQUEST_CLOSECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(cursor_); }),
            VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(AskOnCursor(REQUEST_DELETEALLINDEXES), VASKOR_REMOTEINVREQUEST) << "the cursor is in use";
  EXPECT_EQ(Ask(REQUEST_GETSERVERNAME), 0) << "another request is served";

  // Stop: the build ends as it does locally, without the index and without losing a record.
  question.Continue = false;
  question.StopAsking = false;
  raw_.Send(REQUEST_CALLBACKRESPONSE, [&](TFrameWriter& w) {
    w.WriteBool(question.Continue);
    w.WriteBool(question.StopAsking);
  });
  ASSERT_TRUE(raw_.Receive());
  EXPECT_EQ(raw_.Reply().Code(), 0);
  EXPECT_EQ(Ask(REQUEST_CLOSECURSOR, [&](TFrameWriter& w) { w.WriteUInt32(cursor_); }), 0) << "free again";
  raw_.Socket().Close();
  EXPECT_EQ(LocalView(), "3 records, 0 secondary indexes");
}

TEST_F(TableCallbackTest, WithoutTheDataLostFlagNoQuestionIsAsked) {
  // No one to ask: the duplicate fails the build, every record kept.
  EXPECT_EQ(StartUniqueIndex(false), VASKOR_KEYVIOL);
  raw_.Socket().Close();
  EXPECT_EQ(LocalView(), "3 records, 0 secondary indexes");
}

TEST_F(TableCallbackTest, AClientThatGoesAwayInTheWaitGetsTheDefaultAnswer) {
  ASSERT_EQ(StartUniqueIndex(true), VASKOR_REMOTECALLBACK);
  raw_.Socket().Close();
  // The default is to stop: nothing of the build stays.
  EXPECT_EQ(LocalView(), "3 records, 0 secondary indexes");
}

TEST_F(TableCallbackTest, AContinuedBuildDropsTheDuplicate) {
  ASSERT_EQ(StartUniqueIndex(true), VASKOR_REMOTECALLBACK);
  raw_.Send(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) {
    w.WriteBool(true);
    w.WriteBool(false);
  });
  ASSERT_TRUE(raw_.Receive());
  EXPECT_EQ(raw_.Reply().Code(), 0);
  raw_.Socket().Close();
  EXPECT_EQ(LocalView(), "2 records, 1 secondary indexes");
}

}  // namespace
}  // namespace vaskor::test
