// Remote cursors against the whole server in process on loopback: connect, login, the configured
// database, the cursor's creation and every cursor request through the request dispatch, compared with
// the same sequences on a local cursor of an identical table, and the rights of the configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/server/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/errors.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "tests/engine/server/cursorhandlerfixture.h"
#include "tests/engine/server/servedshopfixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/temp_dir.h"

namespace vaskor::test {
namespace {

class ServedCursorTest : public ServedShopTest {};

TEST_F(ServedCursorTest, NavigationSearchAndEditingReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  EXPECT_EQ(NavigateAndEdit(OpenOrders(remote)), NavigateAndEdit(OpenOrders(*localDatabase_)));
}

TEST_F(ServedCursorTest, RecordBlocksLocksAndTableInformationReportWhatTheLocalCursorDoes) {
  TDataDirectory& remote = Connect();
  EXPECT_EQ(BlocksAndLocks(OpenOrders(remote)), BlocksAndLocks(OpenOrders(*localDatabase_)));
}

TEST_F(ServedCursorTest, ACursorFreedByItsClientIsGoneOnTheServer) {
  TDataDirectory& remote = Connect();
  TDataCursor& cursor = OpenOrders(remote);
  const int32_t handle = cursor.RemoteHandle();
  ASSERT_NE(handle, 0);
  cursor.CloseCursor();
  cursor.Destroy();
  // A cursor of the same client naming the freed handle is refused.
  TDataCursor* stale = TDataCursor::Create(remote);
  const int32_t own = stale->RemoteHandle();
  stale->SetRemoteHandle(handle);
  stale->SetTableName("orders");
  EXPECT_EQ(CodeOf([&] { stale->OpenCursor(); }), VASKOR_REMOTEINVREQUEST);
  stale->SetRemoteHandle(own);
  stale->OpenCursor();
  EXPECT_EQ(stale->GetRecordCount(), 10);
}

TEST_F(ServedCursorTest, TheConfiguredRightsHold) {
  TDataDirectory& remote = Connect("reader", "pw");
  TDataCursor& cursor = OpenOrders(remote);
  EXPECT_TRUE(cursor.ReadOnly()) << "the structure says the table is read-only for this user";
  std::vector<uint8_t> record(cursor.RecordSize());
  EXPECT_EQ(cursor.GetNextRecord(record.data()), 0);
  EXPECT_EQ(NameOf(cursor, record.data()), "A");
  EXPECT_EQ(BlockAddCode(cursor, record), VASKOR_REMOTENOTAUTH);
  std::vector<uint8_t> mark(static_cast<size_t>(cursor.GetBookmarkSize()));
  int32_t deleted = 0;
  EXPECT_EQ(CodeOf([&] { cursor.DeleteRecordBlock(1, deleted, mark.data(), record.data()); }),
            VASKOR_REMOTENOTAUTH);
  EXPECT_EQ(cursor.GetRecordCount(), 10);
}

TEST_F(ServedCursorTest, TwoClientsSeeEachOthersChanges) {
  TDataCursor& first = OpenOrders(Connect());
  TDataCursor& second = OpenOrders(Connect());
  std::vector<uint8_t> record(first.RecordSize());
  first.InitRecord(record.data());
  first.PutField(kNameField, record.data(), false, false, "New");
  const int32_t amount = 5;
  first.PutField(kAmountField, record.data(), false, false, &amount);
  first.AppendRecord(record.data(), true, true);
  second.Refresh();
  EXPECT_EQ(second.GetRecordCount(), 11);
  // The record one client holds locked is refused to the other.
  first.SetToBegin();
  ASSERT_EQ(first.GetNextRecord(record.data()), 0);
  ASSERT_EQ(first.GetCurRecord(record.data(), true), 0);
  second.SetToBegin();
  std::vector<uint8_t> other(second.RecordSize());
  ASSERT_EQ(second.GetNextRecord(other.data()), 0);
  EXPECT_EQ(CodeOf([&] { second.GetCurRecord(other.data(), true); }), VASKOR_RECLOCKFAILED);
  first.CancelRecord();
  EXPECT_EQ(second.GetCurRecord(other.data(), true), 0);
  second.CancelRecord();
}

}  // namespace
}  // namespace vaskor::test
