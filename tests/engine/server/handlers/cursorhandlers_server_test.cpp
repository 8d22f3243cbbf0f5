// Remote cursors against the whole server in process on loopback: connect, login, the configured
// database, the cursor's creation and every cursor request through the request dispatch, compared with
// the same sequences on a local cursor of an identical table, and the rights of the configuration.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"
#include "tests/engine/server/handlers/servedshopfixture.h"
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

TDataCursor& OpenWide(TDataDirectory& database) {
  TDataCursor* cursor = TDataCursor::Create(database);
  cursor->SetTableName("wide");
  cursor->OpenCursor();
  return *cursor;
}

// What a run of block reads and writes gives: each call's result, count and bytes, and where the cursor
// stands after it.
std::vector<std::string> WideReads(TDataCursor& cursor) {
  const size_t recordSize = cursor.RecordSize();
  const size_t markSize = static_cast<size_t>(cursor.GetBookmarkSize());
  std::vector<uint8_t> records(1500 * recordSize);
  std::vector<uint8_t> marks(1500 * markSize);
  std::vector<std::string> lines;
  const auto standing = [&] {
    std::vector<uint8_t> record(recordSize);
    int32_t id = 0;
    bool empty = true;
    if (cursor.GetCurRecord(record.data(), false) == 0) cursor.GetField(1, record.data(), empty, &id);
    return std::to_string(id);
  };
  // The count is read after the call: the call sets it.
  const auto note = [&](const std::string& what, int32_t result, const int32_t& count) {
    std::string line =
        what + " " + std::to_string(result) + " " + std::to_string(count) + " at " + standing();
    line +=
        " " + std::to_string(std::hash<std::string_view>{}(std::string_view(
                  reinterpret_cast<const char*>(records.data()), static_cast<size_t>(count) * recordSize)));
    line += " " + std::to_string(std::hash<std::string_view>{}(std::string_view(
                      reinterpret_cast<const char*>(marks.data()), static_cast<size_t>(count) * markSize)));
    lines.push_back(line);
  };
  int32_t count = 1500;
  note("first of all", cursor.ReadFirstRecordBlock(count, records.data(), marks.data()), count);
  {
    // More than one reply carries and fewer than the table holds.
    const int32_t asked = 1100;
    const std::string of = " of " + std::to_string(asked);
    count = asked;
    note("last" + of, cursor.ReadLastRecordBlock(count, records.data(), marks.data()), count);
    count = asked;
    note("absolute 50" + of, cursor.ReadAbsoluteRecordBlock(50, count, marks.data(), records.data()), count);
    count = 20;
    cursor.ReadFirstRecordBlock(count, records.data(), marks.data());
    count = asked;
    note("next" + of, cursor.ReadNextRecordBlock(count, records.data(), marks.data()), count);
    count = asked;
    note("prior" + of, cursor.ReadPriorRecordBlock(count, records.data(), marks.data()), count);
    for (const bool keep : {true, false}) {
      count = 1;
      cursor.ReadAbsoluteRecordBlock(10, count, marks.data(), records.data());
      const std::vector<uint8_t> mark(marks.begin(), marks.begin() + static_cast<ptrdiff_t>(markSize));
      count = asked;
      note("bookmark" + of + (keep ? " kept" : " moved"),
           cursor.ReadBookmarkRecordBlock(0, mark.data(), marks.data(), records.data(), count, keep), count);
    }
  }
  // Records re-read and deleted by their bookmarks, more of them than one request carries.
  count = 1150;
  cursor.ReadFirstRecordBlock(count, records.data(), marks.data());
  cursor.RefreshRecordBlock(count, records.data(), marks.data());
  note("refresh", 0, count);
  int32_t deleted = 0;
  cursor.DeleteRecordBlock(1100, deleted, marks.data(), records.data());
  note("delete", deleted, 1100);
  lines.push_back("left " + std::to_string(cursor.GetRecordCount()));
  return lines;
}

TEST_F(ServedCursorTest, ReadsAndWritesOfMoreRecordsThanOneReplyCarriesGoInSeveral) {
  TSessionDatabase* served = localSession_->OpenDatabase("Served", host_.ShopPath(), false, false, false);
  CreateWide(*dynamic_cast<TDataDirectory*>(served));
  localSession_->CloseDatabase(served);
  CreateWide(*localDatabase_);
  TDataCursor& remote = OpenWide(Connect());
  TDataCursor& local = OpenWide(*localDatabase_);
  ASSERT_GT(int64_t{kWideRecords} * (remote.RecordSize() + remote.GetBookmarkSize()),
            static_cast<int64_t>(kMaxRecordReplyBytes))
      << "the table must not fit one reply";
  EXPECT_EQ(WideReads(remote), WideReads(local));
}

TEST_F(ServedCursorTest, AWalkReadingAheadFurtherThanOneReplyCarriesMeetsEveryRecord) {
  TSessionDatabase* served = localSession_->OpenDatabase("Served", host_.ShopPath(), false, false, false);
  CreateWide(*dynamic_cast<TDataDirectory*>(served));
  localSession_->CloseDatabase(served);
  TDataCursor& walker = OpenWide(Connect());
  walker.SetReadAheadCount(1500);
  std::vector<uint8_t> record(walker.RecordSize());
  int32_t expected = 0;
  while (walker.GetNextRecord(record.data()) == 0) {
    int32_t id = 0;
    bool empty = true;
    walker.GetField(1, record.data(), empty, &id);
    ASSERT_EQ(id, ++expected);
  }
  EXPECT_EQ(expected, kWideRecords);
}


// Requests whose replies the client reads later must not pile up without end: a caller that changes
// its view many times before it reads would otherwise have the server's replies fill the connection
// until neither side can send, and fail on the time-out.
TEST_F(ServedCursorTest, ManyViewChangesBeforeAReadStillReachTheRead) {
  TDataCursor& cursor = OpenOrders(Connect());
  for (int i = 0; i < 100000; ++i) {
    cursor.ResetRange();
    cursor.SetToBegin();
  }
  std::vector<uint8_t> record(cursor.RecordSize());
  ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
  EXPECT_EQ(cursor.GetRecordCount(), 10);
}

}  // namespace
}  // namespace vaskor::test
