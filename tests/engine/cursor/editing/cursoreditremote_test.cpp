// Tests of the remote form of record editing against a scripted server on the loopback interface: the
// items of each editing request in order (the server reads every item, so one too many or too few
// fails), the replies read back into the caller's record and the cursor state, and the client's own
// notes of the records the server locked for it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "platform/rtl/bytes.h"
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

constexpr uint16_t kAmountAt = kRecordHeaderSize + 22;

// The state block: the cursor on physical record `physical` (key 1 0x80 0 0 physical), neither end.
void WriteStateAt(TFrameWriter& w, int32_t physical, int32_t records) {
  w.WriteInt32(physical);
  w.WriteInt32(physical);
  w.WriteInt32(records);
  w.WriteInt32(records);
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(static_cast<uint32_t>(records));
  const std::array<uint8_t, 5> key = {1, 0x80, 0, 0, static_cast<uint8_t>(physical)};
  w.WriteParam(key.data(), key.size());
  w.WriteBool(false);
  w.WriteBool(false);
}

// A record of the two fields.
std::vector<uint8_t> Record(const std::string& name, int32_t amount) {
  std::vector<uint8_t> record(kRemoteOrdersRecordSize, 0);
  record[kRecordHeaderSize] = 1;
  std::memcpy(record.data() + kRecordHeaderSize + 1, name.data(), name.size());
  record[kAmountAt] = 1;
  PutInt32LE(record.data() + kAmountAt + 1, amount);
  return record;
}

// The request of `code` for this cursor, read up to its position items (the current key of record
// `physical`, BOF and EOF clear).
TFrameReader& ReceiveWithPosition(TPeerConnection& peer, uint16_t code, int32_t physical) {
  TFrameReader& request = peer.ReceiveRequest();
  EXPECT_EQ(request.Code(), code) << GetRequestName(code);
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  const std::span<const uint8_t> key = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()),
            (std::vector<uint8_t>{1, 0x80, 0, 0, static_cast<uint8_t>(physical)}));
  EXPECT_FALSE(request.ReadBool()) << "BOF";
  EXPECT_FALSE(request.ReadBool()) << "EOF";
  return request;
}

void ExpectRecord(TFrameReader& request, const std::vector<uint8_t>& expected) {
  const std::span<const uint8_t> record = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), expected);
}

class EditRemote : public RemoteCursorTest {
 protected:
  // An open cursor on "orders" standing on record 1 of 2; `script` serves the test's requests.
  TDataCursor* Serve(const std::function<void(TPeerConnection&)>& script) {
    return OpenServed(
        "orders",
        [](TFrameWriter& w) {
          WriteTableStructure(w, RemoteOrders());
          WriteStateAt(w, 1, 2);
          w.WriteUInt8(0);
        },
        script);
  }
};

TEST_F(EditRemote, AnEditIsReadLockedModifiedAndReleasedWithTheItemsOfEachRequest) {
  const std::vector<uint8_t> stored = Record("Apple", 10);
  const std::vector<uint8_t> changed = Record("Apple", 11);
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) {
    TFrameReader& read = ReceiveWithPosition(peer, REQUEST_GETCURRECORD, 1);
    ExpectRecord(read, std::vector<uint8_t>(kRemoteOrdersRecordSize, 0));
    EXPECT_TRUE(read.ReadBool()) << "lock";
    EXPECT_TRUE(read.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteInt16(0);
      WriteStateAt(w, 1, 2);
      w.WriteParam(stored.data(), stored.size());
    });

    TFrameReader& modify = ReceiveWithPosition(peer, REQUEST_MODIFYRECORD, 1);
    ExpectRecord(modify, changed);
    EXPECT_TRUE(modify.ReadBool()) << "release lock";
    EXPECT_TRUE(modify.ReadBool()) << "reposition";
    EXPECT_EQ(modify.ReadInt32(), 0) << "modified BLOBs";
    EXPECT_TRUE(modify.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteStateAt(w, 1, 2); });
  });
  TDataTable& table = *cursor->Table();
  std::vector<uint8_t> record(kRemoteOrdersRecordSize, 0);
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  EXPECT_EQ(record, stored);
  // The server holds the lock; the client notes it.
  EXPECT_TRUE(table.IsRecordLocked(1));
  PutInt32LE(record.data() + kAmountAt + 1, 11);
  cursor->ModifyRecord(record.data(), true, true);
  EXPECT_FALSE(table.IsRecordLocked(1));
  cursor->Destroy();
  session_->Disconnect();
}

TEST_F(EditRemote, AppendDeleteCloneAndCancelSendTheirItems) {
  const std::vector<uint8_t> added = Record("Pear", 20);
  TDataCursor* cursor = Serve([&](TPeerConnection& peer) {
    TFrameReader& append = ReceiveWithPosition(peer, REQUEST_APPENDRECORD, 1);
    ExpectRecord(append, added);
    EXPECT_TRUE(append.ReadBool()) << "reposition";
    EXPECT_EQ(append.ReadInt32(), 0) << "modified BLOBs";
    EXPECT_TRUE(append.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteStateAt(w, 3, 3); });

    TFrameReader& clone = ReceiveWithPosition(peer, REQUEST_CLONECURRECORD, 3);
    EXPECT_TRUE(clone.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteInt16(0);
      WriteStateAt(w, 3, 3);
      w.WriteParam(added.data(), added.size());
    });

    TFrameReader& remove = ReceiveWithPosition(peer, REQUEST_DELETERECORD, 3);
    ExpectRecord(remove, added);
    EXPECT_FALSE(remove.ReadBool()) << "reposition";
    EXPECT_TRUE(remove.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) { WriteStateAt(w, 2, 2); });

    TFrameReader& cancel = peer.ReceiveRequest();
    EXPECT_EQ(cancel.Code(), REQUEST_CANCELRECORD);
    EXPECT_EQ(cancel.ReadInt32(), kRemoteCursorHandle);
    EXPECT_TRUE(cancel.AtEnd());
    peer.Reply(0);
  });
  std::vector<uint8_t> record = added;
  cursor->AppendRecord(record.data(), true, true);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
  EXPECT_EQ(cursor->GetRecordCount(), 3);

  std::vector<uint8_t> clone(kRemoteOrdersRecordSize, 0xAB);
  ASSERT_EQ(cursor->CloneCurRecord(clone.data()), 0);
  EXPECT_EQ(clone, added);

  cursor->DeleteRecord(record.data(), false);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 2);
  cursor->CancelRecord();
  cursor->Destroy();
  session_->Disconnect();
}

}  // namespace
}  // namespace vaskor::test
