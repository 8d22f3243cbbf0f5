// The remote forms of navigation and search against a scripted server: the items each request carries,
// the read-ahead of record reads served from one reply, and the answers taken from the state block.
// The server reads every item the client writes, so an item too many or too few fails.
#include <gtest/gtest.h>

#include <algorithm>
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

// The state block a scripted reply carries and the position a request is checked against. The
// defaults stand on record 1 of 10, so a test changes only what differs at its step.
struct TNavState {
  int32_t Logical = 1;
  int32_t Physical = 1;
  int32_t Count = 10;
  std::vector<uint8_t> Key = {1, 0x80, 0, 0, 1};
  bool Bof = false;
  bool Eof = false;
};

// Items go out by position with no tags, so their order and widths are the contract with the
// client's reader. Count fills three of the items, the last time as unsigned.
void WriteNavState(TFrameWriter& w, const TNavState& s) {
  w.WriteInt32(s.Logical);
  w.WriteInt32(s.Physical);
  w.WriteInt32(s.Count);
  w.WriteInt32(s.Count);  // record slots
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(static_cast<uint32_t>(s.Count));
  w.WriteParam(s.Key.data(), s.Key.size());
  w.WriteBool(s.Bof);
  w.WriteBool(s.Eof);
}

// Logical and physical number are both n, and n also becomes the last key byte, so StateAt(6) has
// the key 1, 0x80, 0, 0, 6. The cast keeps only eight bits, so n must stay below 256 for keys to
// remain distinct. Both end flags stay false; a caller that needs one sets it afterwards.
TNavState StateAt(int32_t n) {
  TNavState s;
  s.Logical = n;
  s.Physical = n;
  s.Key = {1, 0x80, 0, 0, static_cast<uint8_t>(n)};
  return s;
}

// Consumes the items that open a positioned request: handle, key and both end flags. The reader is
// left on the first item specific to that request, so callers must read the rest in wire order.
// `at` is the position the client last took over, which can lag behind what the server has already
// sent.
void ExpectHandleAndPosition(TFrameReader& request, uint16_t code, const TNavState& at) {
  EXPECT_EQ(request.Code(), code) << GetRequestName(code);
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  const auto key = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), at.Key);
  EXPECT_EQ(request.ReadBool(), at.Bof);
  EXPECT_EQ(request.ReadBool(), at.Eof);
}

std::vector<uint8_t> ReadItem(TFrameReader& request) {
  const auto item = request.ReadParamSpan();
  return {item.begin(), item.end()};
}

class CursorNavRemote : public RemoteCursorTest {
 protected:
  // An open cursor on "orders" standing at `opened`; `script` serves the test's requests.
  TDataCursor* Open(const TNavState& opened, const std::function<void(TPeerConnection&)>& script) {
    return OpenServed(
        "orders",
        [opened](TFrameWriter& w) {
          // The reply to the open request: the table structure first, then the state the cursor
          // starts from, then one closing byte.
          WriteTableStructure(w, RemoteOrders());
          WriteNavState(w, opened);
          w.WriteUInt8(0);
        },
        script);
  }
};

TEST_F(CursorNavRemote, RecordReadsAreServedFromOneReplyUntilAnotherRequestGoesOut) {
  TNavState opened = StateAt(1);
  opened.Bof = true;
  TDataCursor* cursor = Open(opened, [&](TPeerConnection& peer) {
    TFrameReader& next = peer.ReceiveRequest();
    // The cursor starts on record 1 with Bof set, and that flag travels with the request. The
    // first record in the reply is therefore record 1 and not record 2.
    ExpectHandleAndPosition(next, REQUEST_GETNEXTRECORD, opened);
    EXPECT_EQ(next.ReadInt32(), 5) << "the read-ahead count";
    EXPECT_TRUE(next.AtEnd());
    peer.Reply(0, [](TFrameWriter& w) {
      // Each entry is a status, a state block and a record, with amounts 10 to 50. The test reads
      // only four of the five, so one entry is still buffered when the direction changes.
      for (int32_t n = 1; n <= 5; ++n) {
        w.WriteInt16(0);
        WriteNavState(w, StateAt(n));
        const std::vector<uint8_t> record = RemoteRecordWith(10 * n);
        w.WriteParam(record.data(), record.size());
      }
    });
    TFrameReader& prior = peer.ReceiveRequest();
    // The position sent is record 4, the last one handed to the caller, and not record 5, the last
    // one buffered. The client's position has to advance with each record served from the reply.
    ExpectHandleAndPosition(prior, REQUEST_GETPRIORRECORD, StateAt(4));
    EXPECT_EQ(prior.ReadInt32(), 5);
    // Two entries answer a request for five: the second has the status VASKOR_BOF and ends the
    // batch early. It still carries a state and a record, so it has the same shape as a successful
    // entry.
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt16(0);
      WriteNavState(w, StateAt(3));
      const std::vector<uint8_t> record = RemoteRecordWith(30);
      w.WriteParam(record.data(), record.size());
      TNavState first = StateAt(1);
      first.Bof = true;
      w.WriteInt16(static_cast<int16_t>(VASKOR_BOF));
      WriteNavState(w, first);
      w.WriteParam(record.data(), record.size());
    });
    TFrameReader& again = peer.ReceiveRequest();
    // The test took only the first prior entry, so the position is record 3; the buffered
    // VASKOR_BOF entry for record 1 must not have moved it.
    ExpectHandleAndPosition(again, REQUEST_GETNEXTRECORD, StateAt(3));
    EXPECT_EQ(again.ReadInt32(), 5);
    peer.Reply(0, [](TFrameWriter& w) {
      TNavState end = StateAt(3);
      end.Eof = true;
      w.WriteInt16(static_cast<int16_t>(VASKOR_EOF));
      WriteNavState(w, end);
      // The amount 99 is a marker: the entry carries a record although its status is VASKOR_EOF,
      // and none of its bytes may reach the caller's buffer.
      const std::vector<uint8_t> record = RemoteRecordWith(99);
      w.WriteParam(record.data(), record.size());
    });
  });
  cursor->SetReadAheadCount(5);
  std::vector<uint8_t> record(kRemoteOrdersRecordSize);
  // One request; the next four reads take their records from its reply.
  for (int32_t n = 1; n <= 4; ++n) {
    ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_NONE);
    // The amount's value starts one byte after the field's offset.
    EXPECT_EQ(GetInt32LE(record.data() + kRemoteAmountOffset + 1), 10 * n);
    EXPECT_EQ(cursor->GetRecordNumber(), n);
  }
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE) << "another kind of read asks again";
  EXPECT_EQ(GetInt32LE(record.data() + kRemoteAmountOffset + 1), 30);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF) << "the buffer holds prior reads";
  EXPECT_EQ(record, std::vector<uint8_t>(kRemoteOrdersRecordSize, 0)) << "zeroed at the end";
  EXPECT_TRUE(cursor->Eof());
  cursor->Destroy();
}

TEST_F(CursorNavRemote, MovesTakeTheServersStateAndARecordNumberMustBeReached) {
  TDataCursor* cursor = Open(StateAt(1), [&](TPeerConnection& peer) {
    // Moves to either end send the handle alone, since the result does not depend on where the
    // cursor stands.
    for (uint16_t code : {REQUEST_SETTOBEGIN, REQUEST_SETTOEND}) {
      TFrameReader& move = peer.ReceiveRequest();
      EXPECT_EQ(move.Code(), code);
      EXPECT_EQ(move.ReadInt32(), kRemoteCursorHandle);
      EXPECT_TRUE(move.AtEnd());
      TNavState state = StateAt(code == REQUEST_SETTOBEGIN ? 1 : 10);
      state.Bof = code == REQUEST_SETTOBEGIN;
      state.Eof = !state.Bof;
      peer.Reply(0, [&](TFrameWriter& w) { WriteNavState(w, state); });
    }
    for (int32_t asked : {7, 12}) {
      TFrameReader& recNo = peer.ReceiveRequest();
      EXPECT_EQ(recNo.Code(), REQUEST_SETTORECNO);
      EXPECT_EQ(recNo.ReadInt32(), kRemoteCursorHandle);
      EXPECT_EQ(recNo.ReadInt32(), asked);
      EXPECT_TRUE(recNo.AtEnd());
      // The reply has no success flag, only the state. Asked for 7 it reports record 7; asked for
      // 12 it reports min(12, 10) = 10, and the client must tell from that number that the move
      // fell short.
      peer.Reply(0, [&](TFrameWriter& w) { WriteNavState(w, StateAt(std::min(asked, 10))); });
    }
  });
  cursor->SetToBegin();
  EXPECT_TRUE(cursor->Bof());
  cursor->SetToEnd();
  EXPECT_TRUE(cursor->Eof());
  EXPECT_EQ(cursor->GetRecordNumber(), 10);
  EXPECT_TRUE(cursor->SetToRecNo(7));
  // A failed move still takes over the server's state, so the cursor is left on record 10 and not
  // back on 7.
  EXPECT_FALSE(cursor->SetToRecNo(12)) << "the server stopped on record 10";
  EXPECT_EQ(cursor->GetRecordNumber(), 10);
  cursor->Destroy();
}

TEST_F(CursorNavRemote, SearchesAndRangesCarryTheirItems) {
  const TNavState at = StateAt(4);
  // One record with id 6 and amount 30 serves as the search key, the values to locate and the end
  // of the range.
  const std::vector<uint8_t> values = [] {
    std::vector<uint8_t> record = RemoteRecordWith(30);
    PutInt32LE(record.data() + 5, 6);  // record id 6
    return record;
  }();
  TDataCursor* cursor = Open(at, [&](TPeerConnection& peer) {
    TFrameReader& find = peer.ReceiveRequest();
    ExpectHandleAndPosition(find, REQUEST_FIND, at);
    EXPECT_EQ(ReadItem(find), (std::vector<uint8_t>{1, 0x80, 0, 0, 6})) << "the key of the record";
    EXPECT_EQ(find.ReadInt32(), 0);
    EXPECT_TRUE(find.ReadBool());
    EXPECT_EQ(find.ReadInt16(), 0);
    // This flag follows the output buffer: true here, where Find gets one, and false for Locate,
    // which is given nullptr.
    EXPECT_TRUE(find.ReadBool()) << "record wanted";
    EXPECT_TRUE(find.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteBool(true);
      WriteNavState(w, StateAt(6));
      w.WriteParam(values.data(), values.size());
    });

    TFrameReader& locate = peer.ReceiveRequest();
    ExpectHandleAndPosition(locate, REQUEST_LOCATE, StateAt(6));
    EXPECT_EQ(locate.ReadInt16(), 1);
    // The field numbers travel as a block of 256 bytes, one byte per number, even for a single
    // field. The caller's 16-bit {2} becomes a 2 followed by 255 zeros.
    std::vector<uint8_t> numbers(256, 0);
    numbers[0] = 2;
    EXPECT_EQ(ReadItem(locate), numbers);
    EXPECT_EQ(ReadItem(locate), values);
    EXPECT_FALSE(locate.ReadBool());
    EXPECT_EQ(locate.ReadInt16(), 0);
    EXPECT_FALSE(locate.ReadBool()) << "no record wanted";
    EXPECT_TRUE(locate.AtEnd());
    // No record follows the state, because the request asked for none. The state repeats record 6,
    // so the next request still carries that position.
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteBool(false);
      WriteNavState(w, StateAt(6));
    });

    TFrameReader& range = peer.ReceiveRequest();
    ExpectHandleAndPosition(range, REQUEST_SETRANGE, StateAt(6));
    EXPECT_EQ(ReadItem(range), (std::vector<uint8_t>{0, 0, 0, 0, 0})) << "no start: the lowest key";
    EXPECT_EQ(range.ReadInt32(), 0);
    // The end key is built from the record as in Find: id 6 gives 6 in the last byte. The number
    // after each key is the one passed with that bound, 0 for the start and 1 for the end.
    EXPECT_EQ(ReadItem(range), (std::vector<uint8_t>{1, 0x80, 0, 0, 6}));
    EXPECT_EQ(range.ReadInt32(), 1);
    EXPECT_TRUE(range.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteNavState(w, StateAt(1)); });

    // Sent without waiting for the range's state: the position the client knew before it, which a
    // server that took the client's position with the range keeps its own over.
    TFrameReader& reset = peer.ReceiveRequest();
    ExpectHandleAndPosition(reset, REQUEST_RESETRANGE, StateAt(6));
    EXPECT_TRUE(reset.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) { WriteNavState(w, StateAt(1)); });

    TFrameReader& bookmark = peer.ReceiveRequest();
    EXPECT_EQ(bookmark.Code(), REQUEST_SETTOBOOKMARK);
    EXPECT_EQ(bookmark.ReadInt32(), kRemoteCursorHandle);
    // The bookmark item follows the handle directly, with no current position before it. The two
    // flags after it arrive in the order of the call's arguments.
    EXPECT_EQ(ReadItem(bookmark), StateAt(6).Key);
    EXPECT_FALSE(bookmark.ReadBool());
    EXPECT_TRUE(bookmark.ReadBool());
    EXPECT_TRUE(bookmark.AtEnd());
    peer.Reply(0, [&](TFrameWriter& w) {
      w.WriteBool(true);
      WriteNavState(w, StateAt(6));
    });
  });
  std::vector<uint8_t> out(kRemoteOrdersRecordSize);
  EXPECT_TRUE(cursor->Find(false, values.data(), 0, 0, true, out.data()));
  EXPECT_EQ(out, values);
  EXPECT_EQ(cursor->GetRecordNumber(), 6);
  const uint16_t amount[] = {2};
  EXPECT_FALSE(cursor->Locate(1, amount, values.data(), false, 0, nullptr));
  // The script expects the range request next, so anything sent by this call would fail the check
  // of the request code there.
  EXPECT_FALSE(cursor->Find(false, nullptr, 0, 0, true, out.data())) << "nothing to find, nothing sent";

  cursor->SetRange(false, nullptr, 0, values.data(), 1);
  // The state block has no item for an active range, so the client keeps this flag itself.
  EXPECT_TRUE(cursor->Range().Active);
  cursor->ResetRange();
  EXPECT_FALSE(cursor->Range().Active);
  const std::vector<uint8_t> mark = StateAt(6).Key;
  EXPECT_TRUE(cursor->SetToBookmark(mark.data(), false, true));
  // The replies to the range and its reset both report record 1. Reading 6 here shows that the
  // bookmark's own reply was applied last.
  EXPECT_EQ(cursor->GetRecordNumber(), 6);
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
