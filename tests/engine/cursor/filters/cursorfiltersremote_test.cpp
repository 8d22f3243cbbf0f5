// The remote forms of the cursor filters against a scripted server: the tree travels in its wire form,
// the server's handle and level come back, and drop, activation and deactivation carry the position and
// take the server's state. The server reads every item the client writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/tables/datafile.h"
#include "platform/rtl/bytes.h"

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/exptree.h"
#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/remotecursorfixture.h"

namespace vaskor::test {
namespace {

constexpr int32_t kFilterHandle = 77;
constexpr int32_t kCallbackHandle = 78;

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
  request.ReadParamSpan();
  request.ReadBool();
  request.ReadBool();
  EXPECT_EQ(request.ReadInt32(), handle);
  EXPECT_TRUE(request.AtEnd());
  peer.Reply(0, [count, time](TFrameWriter& w) {
    WriteStateOf(w, count);
    if (time) w.WriteDouble(0.25);
  });
}

bool Never(void*, uint16_t, const uint8_t*, int32_t) {
  return false;
}

class CursorFiltersRemote : public RemoteCursorTest {
 protected:
  // "orders", opened on the state `state` writes; `script` serves the test's requests.
  TDataCursor* OpenOrders(
      const std::function<void(TPeerConnection&)>& script,
      const std::function<void(TFrameWriter&)>& state = [](TFrameWriter& w) { WriteStateOf(w, 10); }) {
    return OpenServed(
        "orders",
        [state](TFrameWriter& w) {
          WriteTableStructure(w, RemoteOrders());
          state(w);
          w.WriteUInt8(0);
        },
        script);
  }
};

TEST_F(CursorFiltersRemote, FiltersTravelAsRequestsAndTakeTheServersState) {
  TDataCursor* cursor = OpenOrders([](TPeerConnection& peer) {
    TFrameReader& add = peer.ReceiveRequest();
    EXPECT_EQ(add.Code(), REQUEST_ADDEXPRFILTER);
    EXPECT_EQ(add.ReadInt32(), kRemoteCursorHandle);
    const int32_t length = add.ReadInt32();
    const auto bytes = add.ReadParamSpan();
    EXPECT_EQ(static_cast<size_t>(length), bytes.size());
    TExpToken* tree = nullptr;
    ReadExpression(bytes, tree);
    EXPECT_NE(tree, nullptr);
    if (tree != nullptr) {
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
  cursor->DropFilter(callback, true);
  EXPECT_EQ(cursor->FilterCount(), 0);
  cursor->CloseCursor();
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// The server asks the client's callback filter

// What the client's callback saw, so the test can check the owner and the record it was handed.
struct TAsked {
  std::vector<std::string> Calls;
};

bool AmountAbove20(void* data, uint16_t size, const uint8_t* record, int32_t number) {
  auto* asked = static_cast<TAsked*>(data);
  const int32_t amount = GetInt32LE(record + kRemoteAmountOffset + 1);
  asked->Calls.push_back(std::to_string(number) + ":" + std::to_string(size) + ":" + std::to_string(amount));
  return amount > 20;
}

// One filter callback written item by item as the server frames it (result code 11284, the kind, the
// record image, the record number), and the client's answer read byte for byte: request 780 with one
// 1-byte item.
uint8_t AskFilter(TPeerConnection& peer, const std::vector<uint8_t>& record, int32_t number) {
  peer.Reply(VASKOR_REMOTECALLBACK, [&](TFrameWriter& w) {
    w.WriteUInt16(kCallbackFilterRecord);
    w.WriteParam(record.data(), record.size());
    w.WriteInt32(number);
  });
  TFrameReader& answer = peer.Receive();
  EXPECT_EQ(answer.Code(), REQUEST_CALLBACKRESPONSE);
  const auto item = answer.ReadParamSpan();
  EXPECT_EQ(item.size(), 1u) << "the answer is one byte";
  EXPECT_TRUE(answer.AtEnd());
  return item.empty() ? 0xFF : item[0];
}

TEST_F(CursorFiltersRemote, TheServerAsksTheCallbackFilterForEachRecordAndGetsItsVerdict) {
  TAsked asked;
  std::vector<uint8_t> answers;
  TDataCursor* cursor = OpenOrders([&](TPeerConnection& peer) {
    TFrameReader& expression = peer.ReceiveRequest();
    EXPECT_EQ(expression.Code(), REQUEST_ADDEXPRFILTER);
    peer.Reply(0, [](TFrameWriter& w) {
      w.WriteInt32(kFilterHandle);
      w.WriteUInt8(2);
    });
    TFrameReader& add = peer.ReceiveRequest();
    EXPECT_EQ(add.Code(), REQUEST_ADDCALLBACKFILTER);
    peer.Reply(0, [](TFrameWriter& w) { w.WriteInt32(kCallbackHandle); });

    // The activation is answered only after the server has asked about every record; a record image
    // shorter than the record size reaches the callback padded with zeros.
    TFrameReader& activate = peer.ReceiveRequest();
    EXPECT_EQ(activate.Code(), REQUEST_ACTIVATEFILTER);
    answers.push_back(AskFilter(peer, RemoteRecordWith(10), 1));
    answers.push_back(AskFilter(peer, RemoteRecordWith(30), 2));
    std::vector<uint8_t> shortImage = RemoteRecordWith(25);
    shortImage.resize(kRemoteAmountOffset + 5);
    answers.push_back(AskFilter(peer, shortImage, 4));
    answers.push_back(AskFilter(peer, RemoteRecordWith(-5), 7));
    peer.Reply(0, [](TFrameWriter& w) {
      WriteStateOf(w, 2);
      w.WriteDouble(0.5);
    });
    // A record image longer than the record size is not read past: the answer is false and the
    // request fails with a clear error once the server has its answer.
    TFrameReader& again = peer.ReceiveRequest();
    EXPECT_EQ(again.Code(), REQUEST_ACTIVATEFILTER);
    std::vector<uint8_t> longImage = RemoteRecordWith(99);
    longImage.resize(kRemoteOrdersRecordSize + 8, 0xEE);
    answers.push_back(AskFilter(peer, longImage, 9));
    peer.Reply(0, [](TFrameWriter& w) {
      WriteStateOf(w, 2);
      w.WriteDouble(0.5);
    });
  });
  ASSERT_NE(cursor, nullptr);
  // The expression filter stands first in the list: the callback asked is the first callback filter.
  cursor->AddFilter(nullptr, "Amount > 0", nullptr, true, nullptr, false, true, false, false);
  TFilter* callback = cursor->AddFilter(&asked, {}, nullptr, false, AmountAbove20, true, true, false, false);
  EXPECT_EQ(callback->RemoteHandle(), kCallbackHandle);
  cursor->ActivateFilter(callback);
  EXPECT_EQ(answers, (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(asked.Calls, (std::vector<std::string>{"1:56:10", "2:56:30", "4:56:25", "7:56:-5"}));
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  EXPECT_DOUBLE_EQ(cursor->FilterTime(), 0.5);

  const TRaised raised = CatchRaised([&] { cursor->ActivateFilter(callback); });
  EXPECT_EQ(raised.Code, VASKOR_UNCOMPRESS);
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[4], 0) << "an image that does not fit is answered false";
  EXPECT_EQ(asked.Calls.size(), 4u) << "the callback never saw it";
  cursor->CloseCursor();
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// Navigation through a filter the server holds

// A state block of the filtered view: `count` visible records of 10, standing on physical record
// `physical` at logical place `logical`.
void WriteViewState(TFrameWriter& w, int32_t logical, int32_t physical, int32_t count, bool bof, bool eof) {
  w.WriteInt32(logical);
  w.WriteInt32(physical);
  w.WriteInt32(count);
  w.WriteInt32(10);
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(10);
  const uint8_t key[5] = {1, 0x80, 0, 0, static_cast<uint8_t>(physical)};
  w.WriteParam(key, sizeof key);
  w.WriteBool(bof);
  w.WriteBool(eof);
}

// One record of a record-read reply: its result code, the state on it and its image.
void WriteReadRecord(TFrameWriter& w, int32_t logical, int32_t physical, int32_t count, int32_t amount,
                     uint16_t result = VASKOR_NONE) {
  w.WriteInt16(static_cast<int16_t>(result));
  WriteViewState(w, logical, physical, count, false, result == VASKOR_EOF);
  const std::vector<uint8_t> record = RemoteRecordWith(amount);
  w.WriteParam(record.data(), record.size());
}

void ExpectRead(TPeerConnection& peer, uint16_t code, uint8_t physical, int32_t count) {
  TFrameReader& read = peer.ReceiveRequest();
  EXPECT_EQ(read.Code(), code) << GetRequestName(code);
  EXPECT_EQ(read.ReadInt32(), kRemoteCursorHandle);
  const auto key = read.ReadParamSpan();
  ASSERT_EQ(key.size(), 5u);
  EXPECT_EQ(key[4], physical) << "the position the read starts from";
  read.ReadBool();
  read.ReadBool();
  EXPECT_EQ(read.ReadInt32(), count) << "the read-ahead count";
  EXPECT_TRUE(read.AtEnd());
}

void ExpectMove(TPeerConnection& peer, uint16_t code) {
  TFrameReader& move = peer.ReceiveRequest();
  EXPECT_EQ(move.Code(), code) << GetRequestName(code);
  EXPECT_EQ(move.ReadInt32(), kRemoteCursorHandle);
  EXPECT_TRUE(move.AtEnd());
}

// Records 2, 5 and 8 (amounts 30, 60, 90) pass the server's callback filter of 10 records. The server
// asks the callback again while it reads, since a callback's answer may change at any time; the client
// walks only what the server hands it and counts what the server counts.
TEST_F(CursorFiltersRemote, FilteredNavigationWalksTheServersViewAndAsksOnlyWhenAsked) {
  TAsked asked;
  std::vector<uint8_t> answers;
  TDataCursor* cursor = OpenOrders(
      [&](TPeerConnection& peer) {
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDCALLBACKFILTER);
        peer.Reply(0, [](TFrameWriter& w) { w.WriteInt32(kCallbackHandle); });
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ACTIVATEFILTER);
        for (int32_t n = 1; n <= 10; ++n) answers.push_back(AskFilter(peer, RemoteRecordWith(10 * n), n));
        peer.Reply(0, [](TFrameWriter& w) {
          WriteViewState(w, 1, 2, 3, true, false);
          w.WriteDouble(0.125);
        });

        ExpectMove(peer, REQUEST_SETTOBEGIN);
        peer.Reply(0, [](TFrameWriter& w) { WriteViewState(w, 1, 2, 3, true, false); });
        // Both visible records of the first read come in one reply, after the server re-asked one.
        ExpectRead(peer, REQUEST_GETNEXTRECORD, 2, 2);
        answers.push_back(AskFilter(peer, RemoteRecordWith(30), 2));
        peer.Reply(0, [](TFrameWriter& w) {
          WriteReadRecord(w, 1, 2, 3, 30);
          WriteReadRecord(w, 2, 5, 3, 60);
        });
        ExpectRead(peer, REQUEST_GETNEXTRECORD, 5, 2);
        peer.Reply(0, [](TFrameWriter& w) {
          WriteReadRecord(w, 3, 8, 3, 90);
          WriteReadRecord(w, 3, 8, 3, 90, VASKOR_EOF);
        });
        ExpectRead(peer, REQUEST_GETPRIORRECORD, 8, 2);
        answers.push_back(AskFilter(peer, RemoteRecordWith(60), 5));
        peer.Reply(0, [](TFrameWriter& w) {
          WriteReadRecord(w, 2, 5, 3, 60);
          WriteReadRecord(w, 1, 2, 3, 30);
        });

        ExpectMove(peer, REQUEST_SETTOEND);
        peer.Reply(0, [](TFrameWriter& w) { WriteViewState(w, 3, 8, 3, false, true); });
        ExpectRead(peer, REQUEST_GETPRIORRECORD, 8, 2);
        peer.Reply(0, [](TFrameWriter& w) {
          WriteReadRecord(w, 3, 8, 3, 90);
          WriteReadRecord(w, 2, 5, 3, 60);
        });

        // Deactivation gives back the whole table.
        TFrameReader& off = peer.ReceiveRequest();
        EXPECT_EQ(off.Code(), REQUEST_DEACTIVATEFILTER);
        peer.Reply(0, [](TFrameWriter& w) { WriteViewState(w, 3, 8, 10, false, false); });
      },
      [](TFrameWriter& w) { WriteViewState(w, 1, 1, 10, true, false); });
  ASSERT_NE(cursor, nullptr);
  cursor->SetReadAheadCount(2);
  TFilter* callback = cursor->AddFilter(&asked, {}, nullptr, false, AmountAbove20, true, true, false, false);
  cursor->ActivateFilter(callback);
  EXPECT_EQ(cursor->GetRecordCount(), 3);

  auto amountOf = [](const std::vector<uint8_t>& record) {
    return GetInt32LE(record.data() + kRemoteAmountOffset + 1);
  };
  std::vector<uint8_t> record(kRemoteOrdersRecordSize);
  std::vector<std::string> walk;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == VASKOR_NONE) {
    walk.push_back(std::to_string(cursor->GetRecordNumber()) + "=" + std::to_string(amountOf(record)));
  }
  EXPECT_EQ(walk, (std::vector<std::string>{"1=30", "2=60", "3=90"}));
  EXPECT_TRUE(cursor->Eof());
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(amountOf(record), 60);
  EXPECT_EQ(cursor->GetRecordNumber(), 2);

  cursor->SetToEnd();
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), VASKOR_NONE);
  EXPECT_EQ(amountOf(record), 90);
  EXPECT_EQ(cursor->GetRecordNumber(), 3);
  EXPECT_EQ(cursor->GetRecordCount(), 3);

  cursor->DeactivateFilter(callback);
  EXPECT_EQ(cursor->GetRecordCount(), 10);
  // Twelve questions from the server, each answered once; the client never asked on its own.
  EXPECT_EQ(answers, (std::vector<uint8_t>{0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(asked.Calls.size(), 12u);
  cursor->CloseCursor();
  cursor->Destroy();
}

// ---------------------------------------------------------------------------------------------
// Older servers

// Below 4.11 a padding byte stands before the estimates flag; below 4.06 an activation carries no filter
// time; up to 4.05 the tree travels in the old class numbering.
class CursorFiltersOldServer : public RemoteCursorTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(CursorFiltersOldServer, RequestsAndRepliesFollowTheServersVersion) {
  const int64_t version = GetParam();
  const bool padding = version < 41100;
  const bool time = version >= 40600;
  TDataCursor* cursor = OpenServed(
      "orders",
      [version](TFrameWriter& w) {
        WriteTableStructure(w, RemoteOrders(), version);
        WriteStateOf(w, 10);
        w.WriteUInt8(0);
      },
      [version, padding, time](TPeerConnection& peer) {
        TFrameReader& add = peer.ReceiveRequest();
        EXPECT_EQ(add.Code(), REQUEST_ADDEXPRFILTER);
        EXPECT_EQ(add.ReadInt32(), kRemoteCursorHandle);
        add.ReadInt32();
        const auto bytes = add.ReadParamSpan();
        TExpToken* tree = nullptr;
        ReadExpression(bytes, tree, version);
        EXPECT_NE(tree, nullptr);
        if (tree != nullptr) {
          EXPECT_EQ(tree->Code, ecGreater);
          EXPECT_EQ(tree->Left->ColumnName, "Amount") << "classes read back in the server's numbering";
        }
        FreeExpression(tree);
        add.ReadBool();
        add.ReadBool();
        if (padding) {
          EXPECT_EQ(add.ReadUInt8(), 0);
        }
        EXPECT_TRUE(add.ReadBool()) << "with estimates";
        EXPECT_TRUE(add.AtEnd());
        peer.Reply(0, [](TFrameWriter& w) {
          w.WriteInt32(kFilterHandle);
          w.WriteUInt8(1);
        });

        TFrameReader& callback = peer.ReceiveRequest();
        EXPECT_EQ(callback.Code(), REQUEST_ADDCALLBACKFILTER);
        EXPECT_EQ(callback.ReadInt32(), kRemoteCursorHandle);
        EXPECT_TRUE(callback.ReadBool());
        if (padding) {
          EXPECT_EQ(callback.ReadUInt8(), 0);
        }
        EXPECT_TRUE(callback.ReadBool());
        EXPECT_TRUE(callback.AtEnd());
        peer.Reply(0, [](TFrameWriter& w) { w.WriteInt32(kCallbackHandle); });

        ServeFilterChange(peer, REQUEST_ACTIVATEFILTER, kFilterHandle, 4, time);
      },
      version);
  ASSERT_NE(cursor, nullptr);
  TFilter* filter =
      cursor->AddFilter(nullptr, "10 < Amount", nullptr, true, nullptr, false, true, false, false);
  EXPECT_EQ(filter->OptimizationLevel(), 1);
  cursor->AddFilter(nullptr, {}, nullptr, false, Never, true, true, false, false);
  cursor->ActivateFilter(filter);
  EXPECT_EQ(cursor->GetRecordCount(), 4);
  EXPECT_DOUBLE_EQ(cursor->FilterTime(), time ? 0.25 : 0.0) << "no time from an old server";
  cursor->CloseCursor();
  cursor->Destroy();
}

INSTANTIATE_TEST_SUITE_P(Versions, CursorFiltersOldServer,
                         ::testing::Values(int64_t{40500}, int64_t{40600}, int64_t{41000}, int64_t{41100},
                                           kEngineVersion));

// ---------------------------------------------------------------------------------------------
// Requests sent without waiting

// A request of the cursor with its position and the items after it left unread.
TFrameReader& ExpectPositioned(TPeerConnection& peer, uint16_t code) {
  TFrameReader& request = peer.ReceiveRequest();
  EXPECT_EQ(request.Code(), code) << GetRequestName(code);
  EXPECT_EQ(request.ReadInt32(), kRemoteCursorHandle);
  return request;
}

void ReplyView(TPeerConnection& peer, int32_t physical, int32_t count, bool time = false) {
  peer.Reply(0, [=](TFrameWriter& w) {
    WriteViewState(w, 1, physical, count, false, false);
    if (time) w.WriteDouble(0.5);
  });
}

// The handle an activation, deactivation or drop names. A filter whose add is still unanswered is
// named by 0 ("every filter") only where it is the cursor's only filter.
int32_t NamedHandle(TPeerConnection& peer, uint16_t code) {
  TFrameReader& change = ExpectPositioned(peer, code);
  change.ReadParamSpan();
  change.ReadBool();
  change.ReadBool();
  return change.ReadInt32();
}

void ReplyAdded(TPeerConnection& peer, int32_t handle, uint8_t level) {
  peer.Reply(0, [=](TFrameWriter& w) {
    w.WriteInt32(handle);
    w.WriteUInt8(level);
  });
}

// A range read through a filter, as a reader of one would ask for it: the range, the filter added and
// switched on, the rows read from the beginning, the filter dropped and the range reset. Each round here
// is what the client sends before it waits: the server receives every request of a round before it
// answers any, so a client that waited in between would leave it waiting for a request that never
// comes. One round: the filter, the cursor's only one, is switched on as "every filter" before its
// handle came; the last two requests' state is read when the cursor is asked for it.
TEST_F(CursorFiltersRemote, AFilteredRangeWaitsOnceAndReadsTheLastStateWhenAskedForIt) {
  TDataCursor* cursor = OpenOrders([](TPeerConnection& peer) {
    ExpectPositioned(peer, REQUEST_SETRANGE);
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDEXPRFILTER);
    TFrameReader& activate = ExpectPositioned(peer, REQUEST_ACTIVATEFILTER);
    activate.ReadParamSpan();
    activate.ReadBool();
    activate.ReadBool();
    EXPECT_EQ(activate.ReadInt32(), 0) << "every filter, which is the new one alone";
    ExpectMove(peer, REQUEST_SETTOBEGIN);
    // The read writes the position the SetToBegin leaves, not the last one the client was told of.
    TFrameReader& read = ExpectPositioned(peer, REQUEST_GETNEXTRECORD);
    const auto key = read.ReadParamSpan();
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.end()), std::vector<uint8_t>(5, 0)) << "no key";
    EXPECT_TRUE(read.ReadBool()) << "BOF";
    EXPECT_FALSE(read.ReadBool()) << "EOF";
    EXPECT_EQ(read.ReadInt32(), 8) << "the read-ahead count";
    ReplyView(peer, 2, 6);
    ReplyAdded(peer, kFilterHandle, 2);
    ReplyView(peer, 2, 3, true);
    peer.Reply(0, [](TFrameWriter& w) { WriteViewState(w, 0, 0, 3, true, false); });
    peer.Reply(0, [](TFrameWriter& w) {
      WriteReadRecord(w, 1, 3, 3, 30);
      WriteReadRecord(w, 2, 5, 3, 50);
      WriteReadRecord(w, 3, 7, 3, 70);
      WriteReadRecord(w, 3, 7, 3, 70, VASKOR_EOF);
    });

    EXPECT_EQ(NamedHandle(peer, REQUEST_DROPFILTER), kFilterHandle) << "known by now";
    ExpectPositioned(peer, REQUEST_RESETRANGE);
    ReplyView(peer, 7, 6);
    ReplyView(peer, 7, 10);
  });
  ASSERT_NE(cursor, nullptr);
  const std::vector<uint8_t> low = RemoteRecordWith(2);
  const std::vector<uint8_t> high = RemoteRecordWith(7);
  cursor->SetRange(false, low.data(), 1, high.data(), 1);
  TFilter* filter =
      cursor->AddFilter(nullptr, "Amount >= 30", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(filter);
  cursor->SetReadAheadCount(8);
  cursor->SetToBegin();
  std::vector<uint8_t> record(kRemoteOrdersRecordSize);
  std::vector<int32_t> amounts;
  while (cursor->GetNextRecord(record.data()) == VASKOR_NONE) {
    amounts.push_back(GetInt32LE(record.data() + kRemoteAmountOffset + 1));
  }
  EXPECT_EQ(amounts, (std::vector<int32_t>{30, 50, 70}));
  EXPECT_DOUBLE_EQ(cursor->FilterTime(), 0.5);
  EXPECT_EQ(filter->RemoteHandle(), kFilterHandle);
  EXPECT_EQ(filter->OptimizationLevel(), 2);
  cursor->DropFilter(filter);
  cursor->ResetRange();
  EXPECT_FALSE(cursor->Range().Active);
  EXPECT_EQ(cursor->GetRecordCount(), 10) << "the reset's state, read when asked for";
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 7);
  cursor->CloseCursor();
  cursor->Destroy();
}

// "Every filter" stands for an unanswered filter only where the server surely holds no other one of the
// cursor: beside a second filter, answered or not, the client reads the add's answer first and names the
// filter by its handle. The server here answers an add only once it has the request behind it, so a
// client that sent 0 would be caught, and one that waited for nothing would hang the script.
TEST_F(CursorFiltersRemote, AnUnansweredFilterIsNamedEveryFilterOnlyWhereItIsTheOnlyOne) {
  static constexpr int32_t kSecondHandle = 79;
  struct Case {
    std::string Name;
    bool FirstAnswered;  // a first filter whose handle the client knows
    bool FirstSwitched;  // the first filter is the one switched, while the second's add is unanswered
    uint16_t Change;
  };
  const std::vector<Case> cases = {
      {"a second filter beside an answered one", true, false, REQUEST_ACTIVATEFILTER},
      {"a second filter deactivated", true, false, REQUEST_DEACTIVATEFILTER},
      {"the first of two unanswered filters", false, true, REQUEST_ACTIVATEFILTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor* cursor = OpenOrders([&c](TPeerConnection& peer) {
      EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDEXPRFILTER);
      if (c.FirstAnswered) ReplyAdded(peer, kFilterHandle, 1);
      EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDEXPRFILTER);
      if (!c.FirstAnswered) ReplyAdded(peer, kFilterHandle, 1);
      ReplyAdded(peer, kSecondHandle, 1);
      EXPECT_EQ(NamedHandle(peer, c.Change), c.FirstSwitched ? kFilterHandle : kSecondHandle);
      ReplyView(peer, 1, 4, c.Change == REQUEST_ACTIVATEFILTER);
    });
    ASSERT_NE(cursor, nullptr);
    TFilter* first =
        cursor->AddFilter(nullptr, "Amount > 10", nullptr, true, nullptr, false, true, false, false);
    if (c.FirstAnswered) {
      EXPECT_EQ(first->RemoteHandle(), kFilterHandle);
    }
    TFilter* second =
        cursor->AddFilter(nullptr, "Amount < 90", nullptr, true, nullptr, false, true, false, false);
    TFilter* switched = c.FirstSwitched ? first : second;
    if (c.Change == REQUEST_ACTIVATEFILTER) {
      cursor->ActivateFilter(switched);
    } else {
      cursor->DeactivateFilter(switched);
    }
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    EXPECT_EQ(second->RemoteHandle(), kSecondHandle);
    cursor->CloseCursor();
    cursor->Destroy();
    session_->Disconnect();
    TearDown();
    SetUp();
  }
}

// An add sent without waiting that the server refuses: the next call that reads a reply raises its code
// after its own reply, as for any request sent so; the filter is no longer the cursor's (its pointer
// stays good until dropped, which asks the server nothing), and a refusal leaves nothing on the server,
// so the next lone filter is again switched on as "every filter".
TEST_F(CursorFiltersRemote, ARefusedAddFailsTheNextReadWithItsCodeAndLeavesTheCursorWithoutIt) {
  TDataCursor* cursor = OpenOrders([](TPeerConnection& peer) {
    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDEXPRFILTER);
    EXPECT_EQ(NamedHandle(peer, REQUEST_ACTIVATEFILTER), 0);
    ExpectMove(peer, REQUEST_SETTOBEGIN);
    ExpectPositioned(peer, REQUEST_GETNEXTRECORD);
    peer.Reply(VASKOR_INVALIDFILTER);
    ReplyView(peer, 1, 10, true);
    peer.Reply(0, [](TFrameWriter& w) { WriteViewState(w, 0, 0, 10, true, false); });
    peer.Reply(0, [](TFrameWriter& w) { WriteReadRecord(w, 1, 1, 10, 10); });

    EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_ADDEXPRFILTER);
    EXPECT_EQ(NamedHandle(peer, REQUEST_ACTIVATEFILTER), 0) << "the refused filter left nothing behind";
    ReplyAdded(peer, kFilterHandle, 1);
    ReplyView(peer, 1, 4, true);
  });
  ASSERT_NE(cursor, nullptr);
  TFilter* refused =
      cursor->AddFilter(nullptr, "Amount > 10", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(refused);
  cursor->SetToBegin();
  std::vector<uint8_t> record(kRemoteOrdersRecordSize);
  EXPECT_EQ(CatchRaised([&] { cursor->GetNextRecord(record.data()); }).Code, VASKOR_INVALIDFILTER);
  EXPECT_EQ(cursor->FilterCount(), 0);
  EXPECT_FALSE(cursor->Filters().Active);
  EXPECT_EQ(CatchRaised([&] { cursor->ActivateFilter(refused); }).Code, VASKOR_NOSUCHFILTER);
  EXPECT_EQ(CatchRaised([&] { cursor->DropFilter(refused); }).Code, 0);

  TFilter* filter =
      cursor->AddFilter(nullptr, "Amount > 10", nullptr, true, nullptr, false, true, false, false);
  cursor->ActivateFilter(filter);
  EXPECT_EQ(cursor->GetRecordCount(), 4);
  EXPECT_EQ(filter->RemoteHandle(), kFilterHandle);
  cursor->CloseCursor();
  cursor->Destroy();
}

// A request sent without waiting that the server refuses: its code comes out of the next call that
// reads a reply, once, after that call's own reply was read, so the connection stays in step. A call
// that only looks at the cursor's state reads the refusal and leaves it to the next exchange, and a
// request that may change the table is not sent behind an owed reply that may still report one.
TEST_F(CursorFiltersRemote, ARefusedRequestSentWithoutWaitingFailsTheNextCallWithItsCode) {
  struct Case {
    std::string Name;
    bool LookFirst;  // the state is looked at before the next request
    bool Changing;   // the next request may change what others see
  };
  const std::vector<Case> cases = {
      {"a read follows", false, false},
      {"the state is looked at first", true, false},
      {"a table lock follows", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TDataCursor* cursor = OpenOrders([&c](TPeerConnection& peer) {
      ExpectPositioned(peer, REQUEST_SETRANGE);
      if (c.LookFirst) {
        peer.Reply(VASKOR_NOSUCHFILTER);
      } else if (c.Changing) {
        // Refused before the lock goes out: the server never sees it.
        peer.Reply(VASKOR_NOSUCHFILTER);
      } else {
        ExpectPositioned(peer, REQUEST_GETNEXTRECORD);
        peer.Reply(VASKOR_NOSUCHFILTER);
        peer.Reply(0, [](TFrameWriter& w) { WriteReadRecord(w, 1, 1, 10, 10); });
      }
      // In step afterwards: the next request is answered as usual.
      ExpectPositioned(peer, REQUEST_REFRESH);
      ReplyView(peer, 4, 10);
    });
    ASSERT_NE(cursor, nullptr);
    const std::vector<uint8_t> key = RemoteRecordWith(2);
    cursor->SetRange(false, key.data(), 1, key.data(), 1);
    if (c.LookFirst) {
      EXPECT_EQ(CatchRaised([&] { cursor->GetRecordCount(); }).Code, 0) << "a look raises nothing";
      EXPECT_EQ(cursor->GetRecordCount(), 10) << "a refusal carries no state";
    }
    std::vector<uint8_t> record(kRemoteOrdersRecordSize);
    const TRaised raised = CatchRaised([&] {
      if (c.Changing) {
        cursor->LockTable();
      } else {
        cursor->GetNextRecord(record.data());
      }
    });
    EXPECT_EQ(raised.Code, VASKOR_NOSUCHFILTER);
    EXPECT_TRUE(session_->Connected());
    cursor->Refresh();
    EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 4) << "raised once, then in step";
    cursor->CloseCursor();
    cursor->Destroy();
    session_->Disconnect();
    TearDown();
    SetUp();
  }
}

// The connection goes before the reply of a request sent without waiting came: whether it ran is
// unknown, and the next call says so as a lost reply does, once and before it sends anything, on the
// connection that replaces the lost one.
TEST_F(CursorFiltersRemote, AConnectionLostBeforeAnOwedReplyIsReportedOnceByTheNextCall) {
  session_->SetReconnectHook([](bool& continueReconnect, bool&) { continueReconnect = true; });
  peer_.Run({[this](TPeerConnection& peer) {
               ServeConnect(peer);
               ServeLogin(peer, engine_);
               ServeOpenDatabase(peer);
               ServeCreateCursor(peer);
               EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_OPENCURSOR);
               peer.Reply(0, [](TFrameWriter& w) {
                 WriteTableStructure(w, RemoteOrders());
                 WriteStateOf(w, 10);
                 w.WriteUInt8(0);
               });
               ExpectPositioned(peer, REQUEST_RESETRANGE);
               EXPECT_TRUE(peer.ClientClosed());
             },
             [](TPeerConnection& peer) {
               ServeReconnect(peer);
               ExpectPositioned(peer, REQUEST_REFRESH);
               ReplyView(peer, 3, 10);
               ServeHandleOnly(peer, REQUEST_CLOSECURSOR);
               ServeHandleOnly(peer, REQUEST_FREECURSOR);
             }});
  TDataDirectory* database = ConnectToShop();
  ASSERT_NE(database, nullptr);
  TDataCursor* cursor = TDataCursor::Create(*database);
  cursor->SetTableName("orders");
  cursor->OpenCursor();
  cursor->ResetRange();
  session_->Disconnect();
  EXPECT_EQ(CatchRaised([&] { cursor->Refresh(); }).Code, VASKOR_REMOTECOMMLOST);
  EXPECT_EQ(CatchRaised([&] { cursor->Refresh(); }).Code, 0);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
  cursor->CloseCursor();
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
