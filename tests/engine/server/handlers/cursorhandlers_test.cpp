// The cursor request handlers called in process with request frames built as the remote cursor writes
// them: their replies against the same operations run on a local cursor, and the coded refusals of
// wrong handles, missing rights and malformed items.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/strings.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/runtime/exprnodes.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"

namespace vaskor::test {
namespace {

// Copies an item out of a reply. std::span has no operator==, so EXPECT_EQ could not compare two
// spans, while vectors compare length and bytes together and an item one byte too long fails as
// well. The copy also stays usable when the reply it came from is gone.
std::vector<uint8_t> Bytes(std::span<const uint8_t> span) {
  return {span.begin(), span.end()};
}

// Takes fixed images such as descriptors. It is an exact match for an array, so overload
// resolution prefers it to the conversion to a span, and both sides of a comparison end up as the
// same vector type.
template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& image) {
  return {image.begin(), image.end()};
}

// ---------------------------------------------------------------------------------------------
// Open

struct TOpenCase {
  // The client version the open request is sent under. The reply's layout depends on it, so the
  // test has to read by the same version it asked with.
  int64_t Version;
  // Whether a reply to that version has a password string between the data header and the first
  // field descriptor. In the cases below versions 41600 and kEngineVersion have it and 41500 does
  // not, so the change lies above 41500 and at or below 41600.
  bool Password;
};

// Runs the open once for each client version, with the table and session of CursorHandlerTest
// built anew for every parameter.
class OpenStructure : public CursorHandlerTest, public ::testing::WithParamInterface<TOpenCase> {};

// The reply is read strictly forward, so the order of the reads is itself what is tested:
// structure flag, read-only, lock-free, data header, password where the version has one, fields,
// index header, indexes, BLOB header, state, active index. An item added, dropped or moved shifts
// every later read, and AtEnd catches one left over.
TEST_P(OpenStructure, TheFirstOpenCarriesTheTableStructureItemByItem) {
  const uint32_t id = AddCursor();
  THandled opened = Open(id, "orders", false, GetParam().Version);
  ASSERT_EQ(opened.Code, 0);
  // Expected values come from the server's own open cursor and not from constants, so the test
  // keeps holding when the fixture's table changes, as long as it has three fields and the same
  // index slots.
  TDataCursor& served = Served(id);
  ASSERT_TRUE(StructureFollows(*opened));
  EXPECT_FALSE(opened->ReadBool()) << "read-only";
  EXPECT_FALSE(opened->ReadBool()) << "lock-free";
  // One buffer serves the data, index and BLOB header in turn. Each is compared before the next
  // call overwrites it, so these steps can't be regrouped without separate buffers.
  TDataHeaderImage header{};
  std::string password;
  served.GetDataHeader(header, password);
  EXPECT_EQ(Bytes(opened->ReadParamSpan()), Bytes(header));
  // Skipped for the older version. Reading a string there would consume the first field
  // descriptor, and every comparison after it would be off by one item.
  if (GetParam().Password) {
    EXPECT_EQ(opened->ReadString(), "");
  }
  std::array<uint8_t, kFieldDescriptorSize> field{};
  // Field numbers start at 1. The table has three fields, in the order name, amount and note, and
  // each travels as one encoded descriptor of kFieldDescriptorSize bytes.
  for (int32_t n = 1; n <= 3; ++n) {
    served.GetPhysicalFieldDef(n)->Encode(field.data());
    EXPECT_EQ(Bytes(opened->ReadParamSpan()), Bytes(field)) << "field " << n;
  }
  served.GetIndexHeader(header);
  EXPECT_EQ(Bytes(opened->ReadParamSpan()), Bytes(header));
  std::array<uint8_t, kIndexDescriptorSize> index{};
  // Slot 0 is the primary index, 1 and 2 the secondary ones. The text index has a slot number of
  // its own, so it is listed by name and does not simply follow as number 3.
  for (const int32_t n : {0, 1, 2, kTextIndexSlot}) {
    served.GetIndexDef(n).Encode(index.data());
    EXPECT_EQ(Bytes(opened->ReadParamSpan()), Bytes(index)) << "index " << n;
  }
  served.GetBlobHeader(header);
  EXPECT_EQ(Bytes(opened->ReadParamSpan()), Bytes(header));
  EXPECT_EQ(ReadState(*opened), LocalState(served));
  EXPECT_EQ(opened->ReadUInt8(), 0) << "the primary index is active";
  EXPECT_TRUE(opened->AtEnd());
}

// The versions lie on both sides of the change in layout: 41600 still reads a password string,
// 41500 does not, and the current engine version guards against the item being lost for new
// clients.
INSTANTIATE_TEST_SUITE_P(ClientVersions, OpenStructure,
                         ::testing::Values(TOpenCase{kEngineVersion, true}, TOpenCase{41600, true},
                                           TOpenCase{41500, false}));

// The first cursor has to stay open. With the table already open in the session, the flag in front
// says that no structure follows, and the state comes straight after it. A client that read
// headers here anyway would take the state for a data header.
TEST_F(CursorHandlerTest, ASecondOpenOfTheTableCarriesOnlyStateAndIndex) {
  const uint32_t first = AddCursor();
  ASSERT_EQ(Open(first).Code, 0);
  const uint32_t second = AddCursor();
  THandled opened = Open(second);
  ASSERT_EQ(opened.Code, 0);
  EXPECT_FALSE(StructureFollows(*opened));
  EXPECT_EQ(ReadState(*opened), LocalState(Served(second)));
  EXPECT_EQ(opened->ReadUInt8(), 0);
  EXPECT_TRUE(opened->AtEnd());
}

TEST_F(CursorHandlerTest, AUserWhoMayNotWriteGetsTheTableReadOnly) {
  // Bit 0 is the right to open; bits 1, 2 and 3 are insert, update and delete. The second value is
  // 1 + 16 + 256 = 273: it has other bits set but none of those three, so the table must still
  // come out read-only.
  for (const uint32_t rights : {1u, 1u | (1u << 4) | (1u << 8)}) {
    const uint32_t id = AddCursor(rights);
    THandled opened = Open(id);
    ASSERT_EQ(opened.Code, 0);
    ASSERT_TRUE(StructureFollows(*opened));
    EXPECT_TRUE(opened->ReadBool()) << rights;
    // Closed before the next round, because an open made while this cursor still held the table
    // would carry no structure, and then there would be no read-only flag to read.
    ASSERT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  }
  // One of insert, update or delete is enough to write.
  for (const uint32_t rights : {1u | 2u, 1u | 4u, 1u | 8u}) {
    // The masks are 3, 5 and 9: the right to open plus exactly one of the three writing rights.
    // Each alone must clear the read-only flag, so a check that demanded all three would fail
    // here.
    const uint32_t id = AddCursor(rights);
    THandled opened = Open(id);
    ASSERT_EQ(opened.Code, 0);
    EXPECT_FALSE(opened->ReadBool()) << rights;
    ASSERT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  }
}

TEST_F(CursorHandlerTest, OpenCloseAndFree) {
  const uint32_t id = AddCursor();
  // A failed open answers with the code of the missing file and leaves the handle valid with an
  // inactive cursor. The same id is then opened on the existing table, so a failure must not use
  // up or spoil the cursor.
  EXPECT_EQ(Open(id, "missing").Code, VASKOR_OSENOENT);
  EXPECT_FALSE(Served(id).Active());
  ASSERT_EQ(Open(id).Code, 0);
  EXPECT_TRUE(Served(id).Active());
  EXPECT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  EXPECT_FALSE(Served(id).Active());
  // Closed, the cursor answers as a local one does.
  EXPECT_EQ(CallOn(REQUEST_SETTOBEGIN, id).Code, VASKOR_NOCURRREC);
  // Close and free are separate steps: after the close the id still answered, with a code of the
  // cursor. Free takes the id out of the session's handle table, so the count falls to the
  // database alone and any later use of the id, a second free included, is an invalid request.
  EXPECT_EQ(CallOn(REQUEST_FREECURSOR, id).Code, 0);
  EXPECT_EQ(session_->Handles.Count(), 1u) << "only the database is left";
  EXPECT_EQ(CallOn(REQUEST_FREECURSOR, id).Code, VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(CallOn(REQUEST_SETTOBEGIN, id).Code, VASKOR_REMOTEINVREQUEST);
}

// ---------------------------------------------------------------------------------------------
// Navigation against a local cursor

TEST_F(CursorHandlerTest, NavigationAnswersWhatALocalCursorDoes) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& local = Local();
  // Checks one reply against the local cursor, which must already have made the same move when
  // this runs. The state must match and nothing may follow it. The ASSERT leaves only this lambda,
  // so a failing step does not stop the steps after it.
  const auto same = [&](THandled handled, const std::string& step) {
    ASSERT_EQ(handled.Code, 0) << step;
    EXPECT_EQ(ReadState(*handled), LocalState(local)) << step;
    EXPECT_TRUE(handled->AtEnd()) << step;
  };
  local.SetToEnd();
  same(CallOn(REQUEST_SETTOEND, id), "end");
  local.SetToBegin();
  same(CallOn(REQUEST_SETTOBEGIN, id), "begin");
  // The table holds ten records, so 1, 4 and 10 exist, 11 lies past the end, and 0 and -3 lie
  // before the start. None of them may fail the request: the served cursor must end up wherever
  // the local one does.
  for (const int32_t n : {1, 4, 10, 11, 0, -3}) {
    local.SetToRecNo(n);
    same(CallOn(REQUEST_SETTORECNO, id, [&](TFrameWriter& w) { w.WriteInt32(n); }),
         "record " + std::to_string(n));
  }
  // Taken before the local cursor changes its index. The request has to carry the position the
  // client held under the old order, and after SetIndexName the local state is already that of the
  // new one.
  const TState at = LocalState(local);
  local.SetIndexName("ByAmount");
  same(CallOn(REQUEST_SETINDEXNAME, id,
              [&](TFrameWriter& w) {
                WritePosition(w, at);
                w.WriteStringParam("ByAmount");
              }),
       "index");
  EXPECT_EQ(CallOn(REQUEST_SETINDEXNAME, id,
                   [&](TFrameWriter& w) {
                     // By now both cursors stand in ByAmount order, so the local state is a
                     // position the served cursor understands, and the refusal can only come from
                     // the unknown index name.
                     WritePosition(w, LocalState(local));
                     w.WriteStringParam("NoSuchIndex");
                   })
                .Code,
            VASKOR_INVALIDINDEXNAME);
}

TEST_F(CursorHandlerTest, FiveStepsFromTheFourthRecordBeforeTheEndStopAtTheEndInOneReply) {
  // The table has ten records. From the sixth, five steps give records 7, 8, 9 and 10 and then the
  // end, so the reply holds four entries with VASKOR_NONE and a fifth with VASKOR_EOF.
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& local = Local();
  local.SetToRecNo(6);
  const TState at = ServedRecNo(id, 6);
  THandled read = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteInt32(5);
  });
  ASSERT_EQ(read.Code, 0);
  std::vector<uint8_t> expected(local.RecordSize());
  // Each entry is a result, the state after that step and a record image, in this order. The state
  // belongs to every single step, so a client working through the records it read ahead knows the
  // position of each one.
  for (int step = 1; step <= 5; ++step) {
    const int32_t result = local.GetNextRecord(expected.data());
    EXPECT_EQ(read->ReadInt16(), result) << step;
    EXPECT_EQ(ReadState(*read), LocalState(local)) << step;
    EXPECT_EQ(Bytes(read->ReadParamSpan()), expected) << step;
    EXPECT_EQ(result, step < 5 ? VASKOR_NONE : VASKOR_EOF);
  }
  EXPECT_TRUE(read->AtEnd());
  // The client read ahead: its position comes back with its next request.
  EXPECT_FALSE(Served(id).RemoteState().ClientPositionValid);
  // The served cursor stands at the end, but the request carries the position of record 6. The
  // answer must be record 5, "E"; a server that read back from its own position would return the
  // last record.
  THandled back = CallOn(REQUEST_GETPRIORRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteInt32(1);
  });
  ASSERT_EQ(back.Code, 0);
  local.SetToRecNo(6);
  // The expected buffer is reused: the local call fills it again, and only its result and the
  // state are compared. The image itself is checked by its name on the next lines.
  EXPECT_EQ(back->ReadInt16(), local.GetPriorRecord(expected.data()));
  EXPECT_EQ(ReadState(*back), LocalState(local));
  EXPECT_EQ(NameOf(local, back->ReadParamSpan().data()), "E");
}

// A client that sends its read behind a SetToBegin whose reply it has not read writes the position before
// the first record without a key. The read starts from the first record whether the server holds the
// position as the client's (as a SetToBegin leaves it here) or takes the client's (as a server that does
// not), in primary and secondary order, standing mid-table after a read ahead or on a record.
TEST_F(CursorHandlerTest, AReadBehindASetToBeginReadsFromTheFirstRecordWhateverKeyComesWithBof) {
  // Each case moves the served cursor away from the start with a read, sends SetToBegin, and then
  // reads three records from a position that says only Bof. The three entries must equal the first
  // three of a local cursor in the same order.
  struct Case {
    std::string Name;
    std::string Index;  // empty: the primary index
    int32_t ReadAhead;  // the read before the SetToBegin, from the sixth record
    bool ServerKeepsPosition;
  };
  const std::vector<Case> cases = {
      {"primary, the server's position", "", 3, true},
      {"primary, the client's position", "", 3, false},
      {"primary, one record read, the client's position", "", 1, false},
      {"secondary, the server's position", "ByAmount", 3, true},
      {"secondary, the client's position", "ByAmount", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint32_t id = AddCursor();
    TState at = OpenState(id);
    // Changing the index gives a new position, which later requests need; the record number that
    // follows is then counted in the order of the case.
    if (!c.Index.empty()) at = ServedIndex(id, at, c.Index);
    at = ServedRecNo(id, 6);
    THandled ahead = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteInt32(c.ReadAhead);
    });
    ASSERT_EQ(ahead.Code, 0);
    THandled begin = CallOn(REQUEST_SETTOBEGIN, id);
    ASSERT_EQ(begin.Code, 0);
    EXPECT_TRUE(Served(id).RemoteState().ClientPositionValid) << "the reply's position is the client's";
    // Set by hand to stand for both kinds of server. With true the server's own position counts,
    // with false the one sent in the request; the results have to be the same either way.
    Served(id).RemoteState().ClientPositionValid = c.ServerKeepsPosition;
    TState before;
    // A key of the right length but all zero, as a client has it before it has read a record. It
    // names no record, so the Bof flag has to decide and the key must not be searched for.
    before.Key.assign(static_cast<size_t>(Served(id).GetBookmarkSize()), 0);
    before.Bof = true;
    THandled read = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, before);
      w.WriteInt32(3);
    });
    ASSERT_EQ(read.Code, 0);
    // The local cursor must use the case's index, since the first three records by amount need not
    // be the first three of the primary order, and the key inside the state differs between
    // indexes.
    TDataCursor& local = c.Index.empty() ? Local() : Local(kByAmount);
    local.SetToBegin();
    std::vector<uint8_t> expected(local.RecordSize());
    for (int step = 1; step <= 3; ++step) {
      EXPECT_EQ(read->ReadInt16(), local.GetNextRecord(expected.data())) << step;
      EXPECT_EQ(ReadState(*read), LocalState(local)) << step;
      EXPECT_EQ(Bytes(read->ReadParamSpan()), expected) << step;
    }
    EXPECT_TRUE(read->AtEnd());
  }
}

// Three steps back are asked for from the start and one entry comes back: VASKOR_BOF with the Bof
// flag and a zeroed record image. The image is present even though no record was read, so a client
// reads the same three items for every entry.
TEST_F(CursorHandlerTest, ReadingBackwardFromTheStartAnswersBof) {
  const uint32_t id = AddCursor();
  const TState begin = OpenState(id);
  THandled read = CallOn(REQUEST_GETPRIORRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, begin);
    w.WriteInt32(3);
  });
  ASSERT_EQ(read.Code, 0);
  EXPECT_EQ(read->ReadInt16(), VASKOR_BOF);
  EXPECT_TRUE(ReadState(*read).Bof);
  EXPECT_EQ(Bytes(read->ReadParamSpan()), std::vector<uint8_t>(Served(id).RecordSize(), 0));
  EXPECT_TRUE(read->AtEnd()) << "the first step without a record ends the reply";
}

TEST_F(CursorHandlerTest, CurrentAndClonedRecordsWithTheirBlobValues) {
  const uint32_t id = AddCursor();
  OpenState(id);
  const TState at = ServedRecNo(id, 3);
  TDataCursor& local = Local();
  local.SetToRecNo(3);
  std::vector<uint8_t> expected(local.RecordSize());
  ASSERT_EQ(local.GetCurRecord(expected.data(), false), 0);

  const uint16_t size = Served(id).RecordSize();
  THandled current = CallOn(REQUEST_GETCURRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    // Filled with 0xEE so that a reply which just returned the client's image could not pass for
    // the stored record. The lock flag after it is false; a locked read compares this image with
    // the stored record and would refuse it.
    const std::vector<uint8_t> image(size, 0xEE);
    w.WriteParam(image.data(), image.size());
    w.WriteBool(false);
  });
  ASSERT_EQ(current.Code, 0);
  EXPECT_EQ(current->ReadInt16(), 0);
  EXPECT_EQ(ReadState(*current), LocalState(local));
  EXPECT_EQ(Bytes(current->ReadParamSpan()), expected);
  EXPECT_TRUE(current->AtEnd());

  // A clone takes only the position. Its reply differs from a plain read: the record id is
  // cleared, because the copy is to become a new record, and the bytes of the note follow as a
  // size and an item, here 5 and "third".
  THandled clone = CallOn(REQUEST_CLONECURRECORD, id, [&](TFrameWriter& w) { WritePosition(w, at); });
  ASSERT_EQ(clone.Code, 0);
  EXPECT_EQ(clone->ReadInt16(), 0);
  // The state is read only to move the reader on to the record image; its value is not compared.
  ReadState(*clone);
  const std::vector<uint8_t> cloned = Bytes(clone->ReadParamSpan());
  ASSERT_EQ(cloned.size(), size);
  EXPECT_EQ(NameOf(local, cloned.data()), "C");
  EXPECT_EQ(GetInt32LE(cloned.data() + kRecordIdOffset), 0) << "a clone is a new record";
  EXPECT_EQ(clone->ReadInt32(), 5) << "the note's size";
  EXPECT_EQ(Bytes(clone->ReadParamSpan()), (std::vector<uint8_t>{'t', 'h', 'i', 'r', 'd'}));
  EXPECT_TRUE(clone->AtEnd());
}

// ---------------------------------------------------------------------------------------------
// Search

TEST_F(CursorHandlerTest, FindLocateAndBookmarksAnswerWhatALocalCursorDoes) {
  const uint32_t id = AddCursor();
  const TState begin = OpenState(id);
  const TState at = ServedIndex(id, begin, "ByName");
  TDataCursor& local = Local(kByName);
  std::vector<uint8_t> values(local.RecordSize());

  // One search: the name looked for, whether the nearest key will do when there is no exact one,
  // and whether the reply shall carry the record.
  struct TFindCase {
    std::string Name;
    bool Nearest;
    bool WantRecord;
  };
  // The cases cover an exact match, a nearest search for a name the table does not have, a miss
  // without a record, and a nearest search past the last name "J". The expected result, state and
  // record all come from the local cursor, so no position is written down here.
  for (const TFindCase& c : {TFindCase{"D", false, true}, TFindCase{"dd", true, true},
                             TFindCase{"Q", false, false}, TFindCase{"Q", true, true}}) {
    local.InitRecord(values.data());
    local.PutField(kNameField, values.data(), false, false, c.Name.c_str());
    TKeyBuffer key{};
    local.BuildKey(values.data(), key.data());
    std::vector<uint8_t> expected(local.RecordSize());
    const bool found =
        local.Find(true, key.data(), 0, 0, c.Nearest, c.WantRecord ? expected.data() : nullptr);
    THandled find = CallOn(REQUEST_FIND, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      // Only the index's KeySize bytes of the key buffer are sent, not the whole TKeyBuffer. After
      // the key come field count, nearest, partial length and the record flag; the local Find
      // takes the same values in another order.
      w.WriteParam(key.data(), local.ActiveIndexDesc().KeySize);
      w.WriteInt32(0);
      w.WriteBool(c.Nearest);
      w.WriteInt16(0);
      w.WriteBool(c.WantRecord);
    });
    ASSERT_EQ(find.Code, 0) << c.Name;
    EXPECT_EQ(find->ReadBool(), found) << c.Name;
    // Kept beyond the comparison, because its key is the bookmark that the next request sends.
    const TState state = ReadState(*find);
    EXPECT_EQ(state, LocalState(local)) << c.Name;
    // The record is an item of the reply only if the request asked for it. Without this condition
    // the read would run past the end of the reply in the case that wants none.
    if (c.WantRecord) {
      EXPECT_EQ(Bytes(find->ReadParamSpan()), expected) << c.Name;
    }
    EXPECT_TRUE(find->AtEnd()) << c.Name;

    // The bookmark of where the find left the cursor brings it back there.
    local.SetToBegin();
    // Both cursors go back to the start first. Otherwise they would already stand where the
    // bookmark points, and a SetToBookmark that did nothing would pass.
    THandled begin2 = CallOn(REQUEST_SETTOBEGIN, id);
    ASSERT_EQ(begin2.Code, 0);
    THandled mark = CallOn(REQUEST_SETTOBOOKMARK, id, [&](TFrameWriter& w) {
      w.WriteParam(state.Key.data(), state.Key.size());
      w.WriteBool(false);
      w.WriteBool(false);
    });
    ASSERT_EQ(mark.Code, 0);
    EXPECT_EQ(mark->ReadBool(), local.SetToBookmark(state.Key.data(), false, false));
    EXPECT_EQ(ReadState(*mark), LocalState(local));
  }

  // Locate by Amount, which no index of the active one leads with.
  const int32_t amount = 70;
  local.InitRecord(values.data());
  local.PutField(kAmountField, values.data(), false, false, &amount);
  const uint16_t numbers[] = {kAmountField};
  std::vector<uint8_t> expected(local.RecordSize());
  const bool found = local.Locate(1, numbers, values.data(), false, 0, expected.data());
  ASSERT_TRUE(found);
  THandled locate = CallOn(REQUEST_LOCATE, id, [&](TFrameWriter& w) {
    // The last bookmark call moved the served cursor and no later state was kept, so its present
    // position is taken from the cursor itself.
    WritePosition(w, LocalState(Served(id)));
    w.WriteInt16(1);
    // The field numbers travel as a fixed list of 256 bytes, room for 128 numbers of two bytes in
    // little-endian order. The count before it says how many are meant: here 1, with the rest left
    // zero.
    std::array<uint8_t, 256> list{};
    PutUInt16LE(list.data(), kAmountField);
    w.WriteParam(list.data(), list.size());
    w.WriteParam(values.data(), values.size());
    w.WriteBool(false);
    w.WriteInt16(0);
    w.WriteBool(true);
  });
  ASSERT_EQ(locate.Code, 0);
  EXPECT_TRUE(locate->ReadBool());
  EXPECT_EQ(ReadState(*locate), LocalState(local));
  EXPECT_EQ(Bytes(locate->ReadParamSpan()), expected);
}

TEST_F(CursorHandlerTest, RangesNarrowTheViewAsLocally) {
  const uint32_t id = AddCursor();
  const TState begin = OpenState(id);
  const TState at = ServedIndex(id, begin, "ByAmount");
  TDataCursor& local = Local(kByAmount);
  std::vector<uint8_t> low(local.RecordSize());
  std::vector<uint8_t> high(local.RecordSize());
  local.InitRecord(low.data());
  local.InitRecord(high.data());
  const int32_t from = 30;
  const int32_t to = 60;
  local.PutField(kAmountField, low.data(), false, false, &from);
  local.PutField(kAmountField, high.data(), false, false, &to);
  TKeyBuffer lowKey{};
  TKeyBuffer highKey{};
  local.BuildKey(low.data(), lowKey.data());
  local.BuildKey(high.data(), highKey.data());
  local.SetRange(true, lowKey.data(), 1, highKey.data(), 1);
  THandled range = CallOn(REQUEST_SETRANGE, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteParam(lowKey.data(), local.ActiveIndexDesc().KeySize);
    w.WriteInt32(1);
    w.WriteParam(highKey.data(), local.ActiveIndexDesc().KeySize);
    // The field count goes with each bound by itself: key, count, key, count. The local call
    // passes the same 1 for both.
    w.WriteInt32(1);
  });
  ASSERT_EQ(range.Code, 0);
  const TState ranged = ReadState(*range);
  EXPECT_EQ(ranged, LocalState(local));
  EXPECT_EQ(ranged.Count, 4);

  local.ResetRange();
  // Sent with the position held inside the range, which is where a client stands when it drops
  // one. The state that comes back must again match the local cursor, not just the count.
  THandled reset = CallOn(REQUEST_RESETRANGE, id, [&](TFrameWriter& w) { WritePosition(w, ranged); });
  ASSERT_EQ(reset.Code, 0);
  const TState whole = ReadState(*reset);
  EXPECT_EQ(whole, LocalState(local));
  EXPECT_EQ(whole.Count, 10);
}

// ---------------------------------------------------------------------------------------------
// Editing

TEST_F(CursorHandlerTest, AppendModifyAndDeleteChangeTheTableAsLocally) {
  // One record goes through its whole life here: appended, read with a lock, changed, posted and
  // deleted. Each request uses the position from the reply before it, and the table must end with
  // the ten names it started with.
  const uint32_t id = AddCursor();
  TState at = OpenState(id);
  TDataCursor& served = Served(id);
  std::vector<uint8_t> record(served.RecordSize());
  served.InitRecord(record.data());
  served.PutField(kNameField, record.data(), false, false, "K");
  const int32_t amount = 110;
  served.PutField(kAmountField, record.data(), false, false, &amount);
  // After the position and the image come the flag that puts the cursor on the new record and the
  // number of BLOB values that follow, here none. With the flag set the state names the new
  // record: total 11 and physical number 11.
  THandled append = CallOn(REQUEST_APPENDRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteParam(record.data(), record.size());
    w.WriteBool(true);
    w.WriteInt32(0);
  });
  ASSERT_EQ(append.Code, 0);
  at = ReadState(*append);
  EXPECT_TRUE(append->AtEnd());
  EXPECT_EQ(at.Total, 11);
  EXPECT_EQ(at.Physical, 11) << "repositioned on the new record";

  // The new record carries its hash, so a later change check sees another writer.
  TDataCursor& local = Local();
  // SetToEnd stands behind the last record, so one step back reads the last one in primary order,
  // which is "K".
  local.SetToEnd();
  std::vector<uint8_t> stored(local.RecordSize());
  ASSERT_EQ(local.GetPriorRecord(stored.data()), 0);
  EXPECT_EQ(NameOf(local, stored.data()), "K");
  const TMD5Digest hash = local.ComputeRecordHash(stored.data());
  EXPECT_EQ(std::memcmp(stored.data() + kRecordHashOffset, hash.data(), hash.size()), 0);

  // Modify: read with the lock (the image as the client read it), change, post.
  THandled current = CallOn(REQUEST_GETCURRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    // A locked read sends the image the client already has, and it must equal the stored record.
    // That is why the record is read into stored first and not just built from the appended
    // values.
    w.WriteParam(stored.data(), stored.size());
    w.WriteBool(true);
  });
  ASSERT_EQ(current.Code, 0);
  ASSERT_EQ(current->ReadInt16(), 0);
  at = ReadState(*current);
  std::vector<uint8_t> edited = Bytes(current->ReadParamSpan());
  const int32_t changed = 115;
  // The change is made in the image the server returned, so the record id and the stored hash go
  // back unchanged with the modify.
  served.PutField(kAmountField, edited.data(), false, false, &changed);
  THandled modify = CallOn(REQUEST_MODIFYRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteParam(edited.data(), edited.size());
    w.WriteBool(true);
    w.WriteBool(true);
    w.WriteInt32(0);
  });
  ASSERT_EQ(modify.Code, 0);
  at = ReadState(*modify);
  // The local cursor has already read this record with the amount 110. It is refreshed before
  // reading again, so that it sees the 115 the served cursor posted.
  local.Refresh();
  local.SetToEnd();
  ASSERT_EQ(local.GetPriorRecord(stored.data()), 0);
  EXPECT_EQ(AmountOf(local, stored.data()), 115);

  // Delete what was read.
  THandled remove = CallOn(REQUEST_DELETERECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    // By now stored holds the record as read after the change, with 115. The image from before the
    // modify would no longer be the record in the table.
    w.WriteParam(stored.data(), stored.size());
    w.WriteBool(true);
  });
  ASSERT_EQ(remove.Code, 0);
  EXPECT_EQ(ReadState(*remove).Total, 10);
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
}

TEST_F(CursorHandlerTest, AnAppendTakesItsBlobValuesAndAnEmptyOneStoresNull) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  TDataCursor& served = Served(id);
  // Two appends: one with a note of 6 bytes and one with a note of length 0. The second must come
  // back as null and not as a value that is present but empty.
  for (const std::string& note : {std::string("a note"), std::string()}) {
    std::vector<uint8_t> record(served.RecordSize());
    served.InitRecord(record.data());
    const std::string name = note.empty() ? "Empty" : "Noted";
    served.PutField(kNameField, record.data(), false, false, name.c_str());
    // What REQUEST_OPENBLOB leaves: the server's value open, its handle in the field.
    served.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadWrite);
    // The field is a flag byte followed by a 32-bit number. While a value is open that number is
    // the negated handle, so a field holding -5 means handle 5. Requests carry the positive
    // handle.
    const int32_t handle = -GetInt32LE(record.data() + served.GetFieldDef(kNoteField)->RecordOffset + 1);
    ASSERT_GT(handle, 0);
    // The client's own image names the value its own way; the block tells which value it is.
    std::vector<uint8_t> sent = record;
    // The image sent names -77, which is no handle of the server. The append must take the value
    // from the handle listed after the record and not from the number in the image.
    PutInt32LE(sent.data() + served.GetFieldDef(kNoteField)->RecordOffset + 1, -77);
    THandled append = CallOn(REQUEST_APPENDRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(sent.data(), sent.size());
      w.WriteBool(false);
      w.WriteInt32(1);
      w.WriteInt32(handle);
      w.WriteBool(false);
      w.WriteInt32(static_cast<int32_t>(note.size()));
      // In an append a value of size 0 has no byte item at all, so the size alone tells the reader
      // whether one follows. Writing an empty item here would leave an extra one in the request.
      if (!note.empty()) w.WriteParam(note.data(), note.size());
    });
    ASSERT_EQ(append.Code, 0) << name;
  }
  TDataCursor& local = Local(kByName);
  std::vector<uint8_t> record(local.RecordSize());
  for (const std::string name : {"Noted", "Empty"}) {
    local.InitRecord(record.data());
    local.PutField(kNameField, record.data(), false, false, name.c_str());
    // The same buffer gives the key and receives the record found. It holds only the name going in
    // and the complete stored record coming out.
    ASSERT_TRUE(local.FindRecordByKey(record.data(), record.data())) << name;
    bool isNull = false;
    local.GetField(kNoteField, record.data(), isNull, nullptr);
    if (name == "Empty") {
      EXPECT_TRUE(isNull);
      continue;
    }
    EXPECT_FALSE(isNull);
    // OpenBlob returns the length of the value, here the 6 bytes of "a note". Every value opened
    // in this loop is freed again before the next round reuses the buffer.
    ASSERT_EQ(local.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadOnly), 6);
    std::array<char, 6> text{};
    local.GetBlob(kNoteField, record.data(), false, 6, 0, text.data());
    EXPECT_EQ(std::string(text.data(), 6), "a note");
    local.FreeBlob(kNoteField, record.data(), false, false);
  }
}

// The client's image holds the client's own id of a value it opened and did not change; here that id
// may name another value open on the same cursor, which must neither land in the new record nor move.
class ClientBlobIds : public CursorHandlerTest, public ::testing::WithParamInterface<uint16_t> {};

// The note of record 3, "C", is open on the served cursor. A new record is posted whose image
// carries that same open number in its note field, with no value listed for it. The new record
// must get an empty note, and the open value must keep its 5 bytes and stay unmodified.
TEST_P(ClientBlobIds, NeverNameTheServersOpenValues) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& served = Served(id);
  const TState at = ServedRecNo(id, 3);
  std::vector<uint8_t> stored(served.RecordSize());
  ASSERT_EQ(served.GetCurRecord(stored.data(), false), 0);
  ASSERT_EQ(served.OpenBlob(kNoteField, stored.data(), false, false, false, kBlobOpenReadOnly), 5);
  const size_t noteAt = served.GetFieldDef(kNoteField)->RecordOffset;
  const int32_t open = GetInt32LE(stored.data() + noteAt + 1);
  ASSERT_LT(open, 0);

  std::vector<uint8_t> record(served.RecordSize());
  served.InitRecord(record.data());
  served.PutField(kNameField, record.data(), false, false, "New");
  // The flag byte says the field has a value and the number after it is the one of the open note.
  // The image therefore claims "C"'s value as its own, which is the case the handler must not
  // follow.
  record[noteAt] = 1;
  PutInt32LE(record.data() + noteAt + 1, open);
  THandled append = CallOn(GetParam(), id, [&](TFrameWriter& w) {
    if (GetParam() == REQUEST_APPENDRECORD) {
      WritePosition(w, at);
      w.WriteParam(record.data(), record.size());
      w.WriteBool(false);
      // Zero values follow, so nothing in the request gives the new record a note. The number left
      // in its image has to be dropped.
      w.WriteInt32(0);
      return;
    }
    // A record block carries its values as items; the image is only the frame they go into.
    w.WriteParam(record.data(), record.size());
    w.WriteParam(at.Key.data(), at.Key.size());
    // A field value in a block is one flag byte and then the field's bytes: 22 for a name of 21.
    // Flag 1 means a value is there; the amount and note below have flag 0 and are stored as null.
    std::vector<uint8_t> name(22, 0);
    name[0] = 1;
    std::memcpy(name.data() + 1, "New", 3);
    w.WriteParam(name.data(), name.size());
    const std::vector<uint8_t> amount(5, 0);
    w.WriteParam(amount.data(), amount.size());
    const std::vector<uint8_t> note(9, 0);
    w.WriteParam(note.data(), note.size());
    // In a block the byte item of a BLOB is written even when it is empty, unlike in an append, so
    // the number of items per record does not depend on the values.
    w.WriteParam(note.data(), 0);
  });
  ASSERT_EQ(append.Code, 0);
  // The replies differ: the block answers with its state and the number of records stored, so a
  // record that failed inside a successful request would show here as 0.
  if (GetParam() == REQUEST_ADDRECORDBLOCK) {
    ReadState(*append);
    EXPECT_EQ(append->ReadInt32(), 1) << "stored";
  }

  TDataCursor& local = Local(kByName);
  // Both records are checked, the new one for an empty note and "C" for its "third". Had the value
  // been moved, "C" would have lost it; had it been copied, "New" would show it.
  for (const auto& [name, note] : {std::pair{"New", std::string()}, std::pair{"C", std::string("third")}}) {
    std::vector<uint8_t> found(local.RecordSize());
    local.InitRecord(found.data());
    local.PutField(kNameField, found.data(), false, false, name);
    ASSERT_TRUE(local.FindRecordByKey(found.data(), found.data())) << name;
    const int32_t size = local.OpenBlob(kNoteField, found.data(), false, false, false, kBlobOpenReadOnly);
    std::string text(static_cast<size_t>(size), '\0');
    local.GetBlob(kNoteField, found.data(), false, size, 0, text.data());
    EXPECT_EQ(text, note) << name;
    local.FreeBlob(kNoteField, found.data(), false, false);
  }
  // The value open before is untouched.
  EXPECT_EQ(served.GetBlobSize(kNoteField, stored.data(), false), 5);
  // The handle is passed as it stands in the record, negated. An unmodified value is the sign that
  // the post neither wrote to it nor took it over.
  EXPECT_FALSE(served.ValidateBlobHandle(open)->Modified());
}

INSTANTIATE_TEST_SUITE_P(Posts, ClientBlobIds,
                         ::testing::Values(REQUEST_APPENDRECORD, REQUEST_ADDRECORDBLOCK));

TEST_F(CursorHandlerTest, ABlobValueThatNamesNoOpenValueIsRefused) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  TDataCursor& served = Served(id);
  std::vector<uint8_t> record(served.RecordSize());
  served.InitRecord(record.data());
  served.PutField(kNameField, record.data(), false, false, "X");
  struct TCase {
    int32_t Count;
    int32_t Handle;
    int32_t Size;
    uint16_t Code;
  };
  // The first three cases name a value that is not open: a plain number, 0, and INT32_MIN, which
  // has no positive counterpart in 32 bits and so can't simply be negated. The last two have an
  // impossible count. For 100000 the answer is VASKOR_UNCOMPRESS although handle 1 is not open
  // either, so the count is refused before any handle is looked up.
  for (const TCase& c : {TCase{1, 5, 0, VASKOR_REMOTEINVREQUEST}, TCase{1, 0, 0, VASKOR_REMOTEINVREQUEST},
                         TCase{1, INT32_MIN, 0, VASKOR_REMOTEINVREQUEST}, TCase{-1, 0, 0, VASKOR_UNCOMPRESS},
                         TCase{100000, 1, 0, VASKOR_UNCOMPRESS}}) {
    THandled append = CallOn(REQUEST_APPENDRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(record.data(), record.size());
      w.WriteBool(false);
      w.WriteInt32(c.Count);
      w.WriteInt32(c.Handle);
      w.WriteBool(false);
      w.WriteInt32(c.Size);
    });
    EXPECT_EQ(append.Code, c.Code) << c.Count << " " << c.Handle;
  }
  EXPECT_EQ(Names().size(), 10u) << "nothing was appended";
}

TEST_F(CursorHandlerTest, ADuplicateKeyFailsWithItsCodeAndTheCursorServesOn) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  TDataCursor& served = Served(id);
  std::vector<uint8_t> record(served.RecordSize());
  served.InitRecord(record.data());
  // The table has "B". The key ignores case, so "b" is a duplicate of it and the append must fail
  // with the engine's own code, leaving ten records and a cursor that still answers.
  served.PutField(kNameField, record.data(), false, false, "b");
  THandled append = CallOn(REQUEST_APPENDRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteParam(record.data(), record.size());
    w.WriteBool(false);
    w.WriteInt32(0);
  });
  EXPECT_EQ(append.Code, VASKOR_KEYVIOL);
  THandled end = CallOn(REQUEST_SETTOEND, id);
  ASSERT_EQ(end.Code, 0);
  EXPECT_EQ(ReadState(*end).Total, 10);
}

TEST_F(CursorHandlerTest, AModifyThatWouldDuplicateAUniqueKeyIsRefusedWhateverItsFlags) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TState at = ServedRecNo(id, 2);
  TDataCursor& local = Local();
  local.SetToRecNo(2);
  std::vector<uint8_t> record(local.RecordSize());
  ASSERT_EQ(local.GetCurRecord(record.data(), false), 0);
  // Both values of the reposition flag are tried, since posting with and without moving the cursor
  // must refuse the same duplicate: record 2, "B", renamed to "a" while "A" exists.
  for (const bool reposition : {false, true}) {
    THandled read = CallOn(REQUEST_GETCURRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(record.data(), record.size());
      w.WriteBool(true);
    });
    ASSERT_EQ(read.Code, 0);
    ASSERT_EQ(read->ReadInt16(), 0);
    at = ReadState(*read);
    std::vector<uint8_t> edited = Bytes(read->ReadParamSpan());
    Served(id).PutField(kNameField, edited.data(), false, false, "a");
    THandled modify = CallOn(REQUEST_MODIFYRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(edited.data(), edited.size());
      w.WriteBool(true);
      w.WriteBool(reposition);
      w.WriteInt32(0);
    });
    EXPECT_EQ(modify.Code, VASKOR_KEYVIOL) << reposition;
    // The refused modify leaves the record as the locked read left it. Cancelling ends the edit,
    // so the second round can read with a lock again from the same starting point.
    EXPECT_EQ(CallOn(REQUEST_CANCELRECORD, id).Code, 0);
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
}

TEST_F(CursorHandlerTest, AClonesReplyCarriesOnlyItsOwnBlobValuesWhateverElseIsOpen) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& served = Served(id);
  // A value the client opened earlier on the same cursor (REQUEST_OPENBLOB), still open.
  const TState at = ServedRecNo(id, 3);
  std::vector<uint8_t> other(served.RecordSize());
  ASSERT_EQ(served.GetCurRecord(other.data(), false), 0);
  // Opened straight on the served cursor, so it is one more open value next to the one the clone
  // opens for itself. A handler that sent everything open on the cursor would append this note a
  // second time.
  ASSERT_EQ(served.OpenBlob(kNoteField, other.data(), false, false, false, kBlobOpenReadOnly), 5);
  ASSERT_EQ(served.OpenBlobCount(), 1);
  THandled clone = CallOn(REQUEST_CLONECURRECORD, id, [&](TFrameWriter& w) { WritePosition(w, at); });
  ASSERT_EQ(clone.Code, 0);
  ASSERT_EQ(clone->ReadInt16(), 0);
  ReadState(*clone);
  clone->SkipParam();
  EXPECT_EQ(clone->ReadInt32(), 5);
  EXPECT_EQ(Bytes(clone->ReadParamSpan()), (std::vector<uint8_t>{'t', 'h', 'i', 'r', 'd'}));
  EXPECT_TRUE(clone->AtEnd()) << "the value opened before is not the clone's";
  // A record without a note clones without a value.
  const TState atFirst = ServedRecNo(id, 1);
  THandled bare = CallOn(REQUEST_CLONECURRECORD, id, [&](TFrameWriter& w) { WritePosition(w, atFirst); });
  ASSERT_EQ(bare.Code, 0);
  ASSERT_EQ(bare->ReadInt16(), 0);
  ReadState(*bare);
  bare->SkipParam();
  EXPECT_TRUE(bare->AtEnd());
}

// ---------------------------------------------------------------------------------------------
// Locks, flushes and table information

TEST_F(CursorHandlerTest, TableAndRecordLocksHoldAcrossRequests) {
  const uint32_t id = AddCursor();
  TState at = OpenState(id);
  TDataCursor& local = Local();
  THandled lock = CallOn(REQUEST_LOCKTABLE, id);
  ASSERT_EQ(lock.Code, 0);
  EXPECT_EQ(ReadState(*lock), LocalState(Served(id)));
  EXPECT_NE(ErrorCodeOf([&] { local.LockTable(); }), 0) << "another cursor finds the table locked";
  EXPECT_EQ(CallOn(REQUEST_UNLOCKTABLE, id).Code, 0);
  local.LockTable();
  local.UnlockTable();
  // The table is no longer locked by this cursor, so a second unlock is an error with its own code
  // and does not pass silently.
  EXPECT_EQ(CallOn(REQUEST_UNLOCKTABLE, id).Code, VASKOR_UNLOCKFAILED);

  // A record read with the lock stays locked until the client unlocks it.
  at = ServedRecNo(id, 2);
  std::vector<uint8_t> image(Served(id).RecordSize(), 0);
  // Reads record 2 with the lock and sends whatever image holds at the time of the call, because
  // it is captured by reference. The first call sends zeros, the second the record read locally in
  // between.
  const auto readLocked = [&] {
    return CallOn(REQUEST_GETCURRECORD, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(image.data(), image.size());
      w.WriteBool(true);
    });
  };
  // An image that is not the stored record is a change by someone else: nothing stays locked.
  EXPECT_EQ(readLocked().Code, VASKOR_KEYORRECDELETED);
  EXPECT_FALSE(Served(id).Table()->IsRecordLocked(at.Physical));
  local.SetToRecNo(2);
  ASSERT_EQ(local.GetCurRecord(image.data(), false), 0);
  THandled read = readLocked();
  ASSERT_EQ(read.Code, 0);
  ASSERT_EQ(read->ReadInt16(), 0);
  EXPECT_TRUE(Served(id).Table()->IsRecordLocked(at.Physical));
  // Unlocking takes the physical record number besides the position, so the client names the
  // record it locked even if it has moved on since.
  EXPECT_EQ(CallOn(REQUEST_UNLOCKRECORD, id,
                   [&](TFrameWriter& w) {
                     WritePosition(w, at);
                     w.WriteInt32(at.Physical);
                   })
                .Code,
            0);
  EXPECT_FALSE(Served(id).Table()->IsRecordLocked(at.Physical));
  EXPECT_EQ(CallOn(REQUEST_CANCELRECORD, id).Code, 0);

  // Semaphores answer a byte.
  for (const auto& [code, number, expected] :
       {std::tuple{REQUEST_LOCKSEMAPHORE, 3, true}, std::tuple{REQUEST_UNLOCKSEMAPHORE, 3, true},
        std::tuple{REQUEST_UNLOCKSEMAPHORE, 3, false}, std::tuple{REQUEST_LOCKSEMAPHORE, 0, false}}) {
    THandled semaphore = CallOn(code, id, [&](TFrameWriter& w) { w.WriteInt32(number); });
    ASSERT_EQ(semaphore.Code, 0);
    EXPECT_EQ(semaphore->ReadBool(), expected) << code << " " << number;
  }
}

TEST_F(CursorHandlerTest, FlushesRefreshAndTableInformation) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  TDataCursor& served = Served(id);
  EXPECT_EQ(CallOn(REQUEST_FLUSHBUFFERS, id,
                   [](TFrameWriter& w) {
                     // Exactly five flags are expected; a request with four is refused as
                     // malformed. The mix of values only shows that they are accepted, as the
                     // reply carries nothing to compare.
                     for (const bool flag : {true, false, true, true, true}) w.WriteBool(flag);
                   })
                .Code,
            0);
  EXPECT_EQ(CallOn(REQUEST_FLUSHOSBUFFERS, id).Code, 0);
  THandled refresh = CallOn(REQUEST_REFRESH, id, [&](TFrameWriter& w) { WritePosition(w, at); });
  ASSERT_EQ(refresh.Code, 0);
  EXPECT_EQ(ReadState(*refresh), LocalState(served));

  THandled size = CallOn(REQUEST_TABLESIZE, id);
  ASSERT_EQ(size.Code, 0);
  EXPECT_EQ(size->ReadInt64(), served.GetTableSize());
  EXPECT_GT(served.GetTableSize(), 0);

  THandled params = CallOn(REQUEST_TEXTINDEXPARAMS, id);
  ASSERT_EQ(params.Code, 0);
  const TLocaleStringList& words = served.GetStopWords();
  // The stop words are sent as a count and then one string each, followed by the space characters
  // and the included characters as two strings. Checking the count with ASSERT stops the test
  // before the loop reads the wrong items.
  ASSERT_EQ(params->ReadInt32(), words.Count());
  for (int i = 0; i < words.Count(); ++i) EXPECT_EQ(params->ReadString(), words[i]);
  EXPECT_EQ(params->ReadString(), CharSetToString(served.GetSpaceChars()));
  EXPECT_EQ(params->ReadString(), CharSetToString(served.GetIncludeChars()));
  EXPECT_TRUE(params->AtEnd());

  // The data header of a closed cursor comes from the file.
  ASSERT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  THandled header = CallOn(REQUEST_GETDATAHEADER, id, [](TFrameWriter& w) { w.WriteStringParam("orders"); });
  ASSERT_EQ(header.Code, 0);
  TDataHeaderImage expected{};
  std::string password;
  Local().GetDataHeader(expected, password);
  EXPECT_EQ(Bytes(header->ReadParamSpan()), Bytes(expected));
  EXPECT_EQ(header->ReadString(), "");
  EXPECT_EQ(CallOn(REQUEST_GETDATAHEADER, id, [](TFrameWriter& w) { w.WriteStringParam("missing"); }).Code,
            VASKOR_OSENOENT);
}

// The request goes to the database's handle, not to a cursor's. The answer is a byte with code 0
// for a missing table too, and "ORDERS" finds "orders". A cursor's handle in its place is an
// invalid request.
TEST_F(CursorHandlerTest, TableExistsAsksTheDatabaseOfItsHandle) {
  for (const auto& [name, exists] : {std::pair{"orders", true}, std::pair{"ORDERS", true},
                                     std::pair{"nothing", false}, std::pair{"../orders", true}}) {
    THandled answer =
        CallOn(REQUEST_TABLEEXISTS, databaseId_, [&](TFrameWriter& w) { w.WriteStringParam(name); });
    ASSERT_EQ(answer.Code, 0) << name;
    EXPECT_EQ(answer->ReadBool(), exists) << name;
  }
  const uint32_t cursor = AddCursor();
  EXPECT_EQ(CallOn(REQUEST_TABLEEXISTS, cursor, [](TFrameWriter& w) { w.WriteStringParam("orders"); }).Code,
            VASKOR_REMOTEINVREQUEST);
}

TEST_F(CursorHandlerTest, SetToCursorTakesTheOtherCursorsRecord) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  const uint32_t other = AddCursor();
  OpenState(other);
  THandled moved = CallOn(REQUEST_SETTORECNO, other, [](TFrameWriter& w) { w.WriteInt32(7); });
  ASSERT_EQ(moved.Code, 0);
  const TState otherAt = ReadState(*moved);
  // The request carries two positions, the cursor's own and that of the cursor it shall follow,
  // with the other's handle between them. Both are needed because the client may stand elsewhere
  // than the server for either one.
  const auto setTo = [&](uint32_t handle) {
    return CallOn(REQUEST_SETTOCURSOR, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteInt32(static_cast<int32_t>(handle));
      WritePosition(w, otherAt);
    });
  };
  THandled set = setTo(other);
  ASSERT_EQ(set.Code, 0);
  EXPECT_EQ(ReadState(*set).Physical, 7);
  // Neither an id that was not given out nor the id of the database will do as the other cursor;
  // both are refused like a wrong handle in the first place of a request.
  EXPECT_EQ(setTo(other + 100).Code, VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(setTo(databaseId_).Code, VASKOR_REMOTEINVREQUEST);
}

// ---------------------------------------------------------------------------------------------
// Record blocks

TEST_F(CursorHandlerTest, BlockReadsAnswerWhatLocalBlockReadsDo) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& local = Local();
  const size_t recordSize = local.RecordSize();
  const size_t markSize = static_cast<size_t>(local.GetBookmarkSize());
  // One block read with the values of its request. The record number is sent only for an absolute
  // read and the offset only for one from a bookmark; the other reads leave them 0.
  struct TBlockCase {
    uint16_t Code;
    int32_t Count;
    int32_t RecordNumber;  // 1310
    int32_t Offset;        // 1320
  };
  std::vector<uint8_t> firstMark(markSize);
  // The cases run on one served and one local cursor and build on each other: the next reads go on
  // from where the first block ended. Their order can't be changed freely, and the bookmark case
  // needs the first block before it for its mark.
  for (const TBlockCase& c :
       {TBlockCase{REQUEST_READFIRSTRECORDBLOCK, 4, 0, 0}, TBlockCase{REQUEST_READNEXTRECORDBLOCK, 4, 0, 0},
        TBlockCase{REQUEST_READNEXTRECORDBLOCK, 4, 0, 0}, TBlockCase{REQUEST_READPRIORRECORDBLOCK, 3, 0, 0},
        TBlockCase{REQUEST_READLASTRECORDBLOCK, 20, 0, 0},
        TBlockCase{REQUEST_READABSOLUTERECORDBLOCK, 5, 8, 0},
        TBlockCase{REQUEST_READBOOKMARKRECORDBLOCK, 3, 0, 2},
        TBlockCase{REQUEST_READFIRSTRECORDBLOCK, 0, 0, 0}}) {
    // Goes in as the number asked for and comes back as the number read. Both are needed later:
    // c.Count for the request and this one for the size of the expected reply.
    int32_t count = c.Count;
    std::vector<uint8_t> records(recordSize * static_cast<size_t>(c.Count));
    std::vector<uint8_t> marks(markSize * static_cast<size_t>(c.Count));
    int32_t result = 0;
    switch (c.Code) {
      case REQUEST_READFIRSTRECORDBLOCK:
        result = local.ReadFirstRecordBlock(count, records.data(), marks.data());
        break;
      case REQUEST_READNEXTRECORDBLOCK:
        result = local.ReadNextRecordBlock(count, records.data(), marks.data());
        break;
      case REQUEST_READPRIORRECORDBLOCK:
        result = local.ReadPriorRecordBlock(count, records.data(), marks.data());
        break;
      case REQUEST_READLASTRECORDBLOCK:
        result = local.ReadLastRecordBlock(count, records.data(), marks.data());
        break;
      case REQUEST_READABSOLUTERECORDBLOCK:
        result = local.ReadAbsoluteRecordBlock(c.RecordNumber, count, marks.data(), records.data());
        break;
      default:
        result = local.ReadBookmarkRecordBlock(c.Offset, firstMark.data(), marks.data(), records.data(),
                                               count, true);
        break;
    }
    THandled block = CallOn(c.Code, id, [&](TFrameWriter& w) {
      // The extra items come before the count, which is the last item of every block read.
      if (c.Code == REQUEST_READABSOLUTERECORDBLOCK) w.WriteInt32(c.RecordNumber);
      if (c.Code == REQUEST_READBOOKMARKRECORDBLOCK) {
        w.WriteInt32(c.Offset);
        w.WriteParam(firstMark.data(), firstMark.size());
        w.WriteBool(true);
      }
      w.WriteInt32(c.Count);
    });
    ASSERT_EQ(block.Code, 0) << c.Code;
    EXPECT_EQ(block->ReadUInt16(), result) << c.Code;
    EXPECT_EQ(ReadState(*block), LocalState(local)) << c.Code;
    EXPECT_EQ(block->ReadInt32(), count) << c.Code;
    // The buffers were made for the number asked for, but the reply holds slots only for the
    // records read. Without cutting them to count, a block that met the end would compare as too
    // short.
    records.resize(recordSize * static_cast<size_t>(count));
    marks.resize(markSize * static_cast<size_t>(count));
    EXPECT_EQ(Bytes(block->ReadParamSpan()), records) << c.Code;
    EXPECT_EQ(Bytes(block->ReadParamSpan()), marks) << c.Code;
    EXPECT_TRUE(block->AtEnd()) << c.Code;
    // Keeps the bookmark of the first record for the bookmark read. The last case asks for 0
    // records and has no mark to copy, hence the check of the count.
    if (c.Code == REQUEST_READFIRSTRECORDBLOCK && count > 0)
      std::memcpy(firstMark.data(), marks.data(), markSize);
  }
}

// A count far beyond the view is answered as the view's records and the end, without slots for
// records that are not there.
TEST_F(CursorHandlerTest, ReadsOfHugeCountsAnswerTheViewAndItsEnd) {
  const uint32_t id = AddCursor();
  const TState begin = OpenState(id);
  TDataCursor& local = Local();
  // One more than the table holds, so that the local read meets the end as the huge request does:
  // result VASKOR_EOF and count 10. The buffers are then cut to those ten slots before they are
  // compared.
  int32_t count = 11;
  std::vector<uint8_t> records(11u * local.RecordSize());
  std::vector<uint8_t> marks(11u * static_cast<size_t>(local.GetBookmarkSize()));
  ASSERT_EQ(local.ReadFirstRecordBlock(count, records.data(), marks.data()), VASKOR_EOF);
  ASSERT_EQ(count, 10);
  records.resize(10u * local.RecordSize());
  marks.resize(10u * static_cast<size_t>(local.GetBookmarkSize()));
  THandled block = CallOn(REQUEST_READFIRSTRECORDBLOCK, id, [](TFrameWriter& w) { w.WriteInt32(2000000); });
  ASSERT_EQ(block.Code, 0);
  EXPECT_EQ(block->ReadUInt16(), VASKOR_EOF);
  EXPECT_EQ(ReadState(*block), LocalState(local));
  EXPECT_EQ(block->ReadInt32(), 10);
  EXPECT_EQ(Bytes(block->ReadParamSpan()), records);
  EXPECT_EQ(Bytes(block->ReadParamSpan()), marks);

  ASSERT_EQ(CallOn(REQUEST_SETTOBEGIN, id).Code, 0);
  THandled steps = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, begin);
    w.WriteInt32(1000000);
  });
  ASSERT_EQ(steps.Code, 0);
  int entries = 0;
  // The loop's step also runs after the entry that ends it, so the closing VASKOR_EOF is counted:
  // ten entries with result 0 and one with the end make 11.
  for (int16_t result = 0; result == 0; ++entries) {
    result = steps->ReadInt16();
    ReadState(*steps);
    steps->SkipParam();
  }
  EXPECT_EQ(entries, 11) << "ten records and the end";
  EXPECT_TRUE(steps->AtEnd());
}

// However many records a read asks for, one reply carries at most kMaxRecordReplyBytes of them; the
// next read goes on from where it stopped.
TEST_F(CursorHandlerTest, AReadOfMoreThanOneReplyHoldsStopsAtItsSizeAndTheNextGoesOn) {
  CreateWide(*database_);
  const uint32_t id = AddCursor();
  ASSERT_EQ(Open(id, "wide").Code, 0);
  TDataCursor& served = Served(id);
  // What one record takes in a block reply: its image and its bookmark. The limit divided by it
  // and rounded down is the number of records a full reply must hold, in 64 bits so that no
  // product or sum overflows.
  const int64_t slot = int64_t{served.RecordSize()} + served.GetBookmarkSize();
  const auto fitting = static_cast<int32_t>(static_cast<int64_t>(kMaxRecordReplyBytes) / slot);
  ASSERT_LT(fitting, kWideRecords);
  // Both numbers are above what the table has, the second as large as the field allows, so the
  // limit on the reply and not the request decides where the first block stops.
  for (const int32_t asked : {kWideRecords + 1, INT32_MAX}) {
    THandled first = CallOn(REQUEST_READFIRSTRECORDBLOCK, id, [&](TFrameWriter& w) { w.WriteInt32(asked); });
    ASSERT_EQ(first.Code, 0);
    // The limit counts records and bookmarks. The 256 bytes on top leave room for the result, the
    // state, the count and the framing of the items.
    EXPECT_LE(first->Payload().size(), kMaxRecordReplyBytes + 256);
    EXPECT_EQ(first->ReadUInt16(), VASKOR_NONE) << "the view goes on";
    ReadState(*first);
    EXPECT_EQ(first->ReadInt32(), fitting);
    // Goes on after the last record delivered. The remaining kWideRecords - fitting records must
    // fit one reply for VASKOR_EOF to come here, so the wide table may not grow beyond twice what
    // one reply holds.
    THandled rest = CallOn(REQUEST_READNEXTRECORDBLOCK, id, [&](TFrameWriter& w) { w.WriteInt32(asked); });
    ASSERT_EQ(rest.Code, 0);
    EXPECT_EQ(rest->ReadUInt16(), VASKOR_EOF);
    ReadState(*rest);
    EXPECT_EQ(rest->ReadInt32(), kWideRecords - fitting);
  }
  // Single steps carry their state beside each record: fewer of them fit.
  ASSERT_EQ(CallOn(REQUEST_SETTOBEGIN, id).Code, 0);
  const TState begin = LocalState(served);
  THandled steps = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, begin);
    w.WriteInt32(INT32_MAX);
  });
  ASSERT_EQ(steps.Code, 0);
  EXPECT_LE(steps->Payload().size(), kMaxRecordReplyBytes);
  int32_t entries = 0;
  for (; !steps->AtEnd(); ++entries) {
    // Every entry must be a record. The reply stopped because it was full, so an end mark in it
    // would make the client believe the table is finished.
    ASSERT_EQ(steps->ReadInt16(), VASKOR_NONE);
    ReadState(*steps);
    steps->SkipParam();
  }
  EXPECT_GT(entries, 0);
  EXPECT_LE(entries, fitting);
}

TEST_F(CursorHandlerTest, BlockWritesReportEachRecordInItsImage) {
  const uint32_t id = AddCursor();
  OpenState(id);
  TDataCursor& served = Served(id);
  const size_t recordSize = served.RecordSize();
  const size_t markSize = static_cast<size_t>(served.GetBookmarkSize());
  // One value item per field; the memo's nine bytes and then its bytes.
  const auto values = [&](TFrameWriter& w, const std::string& name, int32_t amount, const std::string& note) {
    std::vector<uint8_t> item(22, 0);
    item[0] = 1;
    std::memcpy(item.data() + 1, name.data(), name.size());
    w.WriteParam(item.data(), item.size());
    std::array<uint8_t, 5> number{1};
    PutInt32LE(number.data() + 1, amount);
    w.WriteParam(number.data(), number.size());
    std::array<uint8_t, 9> blob{static_cast<uint8_t>(note.empty() ? 0 : 1)};
    PutInt32LE(blob.data() + 1, static_cast<int32_t>(note.size()));
    w.WriteParam(blob.data(), blob.size());
    // Written for an empty note as well, as an item of length 0, because the reader expects it
    // after every note head.
    w.WriteParam(note.data(), note.size());
  };
  std::vector<uint8_t> record(recordSize, 0);
  std::vector<uint8_t> mark(markSize, 0);
  THandled add = CallOn(REQUEST_ADDRECORDBLOCK, id, [&](TFrameWriter& w) {
    w.WriteParam(record.data(), record.size());
    w.WriteParam(mark.data(), mark.size());
    values(w, "L", 120, "added");
  });
  ASSERT_EQ(add.Code, 0);
  ReadState(*add);
  EXPECT_EQ(add->ReadInt32(), 1);
  const std::vector<uint8_t> added = Bytes(add->ReadParamSpan());
  ASSERT_EQ(added.size(), recordSize);
  // The first byte of a returned image tells how its record fared: 0 for done, 1 for a record that
  // is gone, 2 for a failure whose engine code stands in the next four bytes.
  EXPECT_EQ(added[0], 0) << "done";
  // From here on this is the bookmark of the new record, which the refresh, update and delete
  // below use to name it.
  mark = Bytes(add->ReadParamSpan());
  ASSERT_EQ(mark.size(), markSize);

  // A duplicate name fails in its image, not as the request's error.
  THandled duplicate = CallOn(REQUEST_ADDRECORDBLOCK, id, [&](TFrameWriter& w) {
    w.WriteParam(record.data(), record.size());
    w.WriteParam(mark.data(), mark.size());
    values(w, "a", 1, "");
  });
  // The request itself succeeds with 0 records stored. A client that looked only at the code of
  // the reply would miss the failure; it has to look at the count or the image.
  ASSERT_EQ(duplicate.Code, 0);
  ReadState(*duplicate);
  EXPECT_EQ(duplicate->ReadInt32(), 0);
  const std::vector<uint8_t> failed = Bytes(duplicate->ReadParamSpan());
  EXPECT_EQ(failed[0], 2);
  EXPECT_EQ(GetInt32LE(failed.data() + 1), VASKOR_KEYVIOL);

  // Refresh and delete of two slots: the new record and one that is gone.
  std::vector<uint8_t> records(2 * recordSize, 0);
  std::vector<uint8_t> marks(2 * markSize, 0);
  // Slot 0 gets the bookmark of "L". Slot 1 starts with the number 9999, which no record of this
  // table of eleven has, so it must come back marked as gone while slot 0 is still served.
  std::memcpy(marks.data(), mark.data(), markSize);
  PutInt32LE(marks.data() + markSize, 9999);
  THandled refresh = CallOn(REQUEST_REFRESHRECORDBLOCK, id, [&](TFrameWriter& w) {
    w.WriteInt32(2);
    w.WriteParam(records.data(), records.size());
    w.WriteParam(marks.data(), marks.size());
  });
  ASSERT_EQ(refresh.Code, 0);
  ReadState(*refresh);
  const std::vector<uint8_t> refreshed = Bytes(refresh->ReadParamSpan());
  ASSERT_EQ(refreshed.size(), 2 * recordSize);
  EXPECT_EQ(refreshed[0], 0);
  EXPECT_EQ(AmountOf(served, refreshed.data()), 120);
  EXPECT_EQ(refreshed[recordSize], 1) << "gone";
  EXPECT_EQ(refresh->ReadParamSpan().size(), 2 * markSize);
  EXPECT_TRUE(refresh->AtEnd());

  // An update names the record by its bookmark and carries the image as it was read.
  THandled update = CallOn(REQUEST_UPDATERECORDBLOCK, id, [&](TFrameWriter& w) {
    // Only the first of the two refreshed images is sent, since an update carries one record. It
    // is the image from before the change, by which the server recognises the record as unchanged.
    w.WriteParam(refreshed.data(), recordSize);
    w.WriteParam(mark.data(), mark.size());
    values(w, "L", 125, "");
  });
  ASSERT_EQ(update.Code, 0);
  ReadState(*update);
  EXPECT_EQ(update->ReadInt32(), 1);

  THandled check = CallOn(REQUEST_REFRESHRECORDBLOCK, id, [&](TFrameWriter& w) {
    w.WriteInt32(1);
    w.WriteParam(records.data(), recordSize);
    w.WriteParam(marks.data(), markSize);
  });
  ASSERT_EQ(check.Code, 0);
  ReadState(*check);
  const std::vector<uint8_t> current = Bytes(check->ReadParamSpan());
  EXPECT_EQ(AmountOf(served, current.data()), 125);

  THandled remove = CallOn(REQUEST_DELETERECORDBLOCK, id, [&](TFrameWriter& w) {
    w.WriteInt32(2);
    std::vector<uint8_t> images = refreshed;
    // The update changed the record after the first refresh, so slot 0 takes the image read since
    // then. Slot 1 remains the one marked gone: of two slots one is deleted, and the total falls
    // from 11 back to 10.
    std::memcpy(images.data(), current.data(), recordSize);
    w.WriteParam(images.data(), images.size());
    w.WriteParam(marks.data(), marks.size());
  });
  ASSERT_EQ(remove.Code, 0);
  EXPECT_EQ(ReadState(*remove).Total, 10);
  EXPECT_EQ(remove->ReadInt32(), 1);
  EXPECT_EQ(remove->ReadParamSpan().size(), 2 * recordSize);
  EXPECT_TRUE(remove->AtEnd());
  EXPECT_EQ(Names().size(), 10u);
}

// ---------------------------------------------------------------------------------------------
// The blocks of result cursors

TEST_F(CursorHandlerTest, ResultFieldDefinitionsCarryExpressionsInTheClientsNumbering) {
  TDataCursor& result = Local();
  std::vector<TFieldDescriptor> fields;
  for (int32_t n = 1; n <= result.FieldCount(); ++n) fields.push_back(*result.GetFieldDef(n));
  TExpToken* name = exprnodes::Col("Name", fdString, 21);
  name->FieldNo = kNameField;
  TFieldDescriptor upper = Field(4, "Shout", fdString, 22);
  // Marks the field as computed. Its ExpressionId is set from the value AddComputedExpression
  // returns, so the descriptor must be completed before it is handed to SetResultFieldDefs with
  // the others.
  upper.Computed = 1;
  upper.ExpressionId =
      result.AddComputedExpression(exprnodes::Binary(ecAdd, name, exprnodes::Str("!"), fdString, 22));
  fields.push_back(upper);
  result.SetResultFieldDefs(fields);
  // Expressions are written in the numbering of the client's version. The list has
  // kOldTokenClassVersion itself and a version 100 above it, so a comparison that is off by one at
  // that border shows.
  for (const int64_t version :
       {kEngineVersion, kOldTokenClassVersion + 100, kOldTokenClassVersion, int64_t{40000}}) {
    // Writes and reads a frame without any request: the writer's finished frame is given to a
    // reader, which decodes it before the first item can be read.
    TFrameWriter writer(engine_);
    writer.Begin(0);
    WriteResultFieldDefs(writer, result, version);
    writer.Finish({});
    TFrameReader reply(engine_);
    reply.Assign(writer.Frame());
    reply.Decode(nullptr);
    ASSERT_EQ(reply.ReadUInt16(), 4);
    std::array<uint8_t, kFieldDescriptorSize> image{};
    for (int32_t n = 1; n <= 4; ++n) {
      result.GetFieldDefByPosition(n)->Encode(image.data());
      EXPECT_EQ(Bytes(reply.ReadParamSpan()), Bytes(image)) << n;
    }
    std::vector<uint8_t> wire;
    // The buffer may be larger than the expression, so only the returned length counts, and both
    // the comparison and the reading back use just the first length bytes.
    const int32_t length = WriteExpression(result.ComputedExpression(upper.ExpressionId), wire, version);
    EXPECT_EQ(reply.ReadInt32(), length) << version;
    EXPECT_EQ(Bytes(reply.ReadParamSpan()), std::vector<uint8_t>(wire.begin(), wire.begin() + length))
        << version;
    EXPECT_TRUE(reply.AtEnd());
    // What the client of that version reads back is the tree the server holds.
    TExpToken* tree = nullptr;
    ReadExpression({wire.data(), static_cast<size_t>(length)}, tree, version);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Code, ecAdd);
    // ReadExpression builds a new tree on each pass, which is freed here; the tree held by the
    // result cursor is a different one and is needed for the next version.
    FreeExpression(tree);
  }
}

TEST_F(CursorHandlerTest, ACursorDescriptionNamesHandleTableAndOpenModes) {
  // The cursor is described without having been opened: name and open modes are enough. Two of the
  // four flags are set and two not, in the order exclusive, temporary, result, source, so the
  // reader must find true, false, false, true.
  const uint32_t id = AddCursor();
  TDataCursor& cursor = Served(id);
  cursor.SetTableName("orders");
  cursor.SetExclusive(true);
  cursor.SetSourceCursor(true);
  TFrameWriter writer(engine_);
  writer.Begin(0);
  WriteCursorDescription(writer, static_cast<int32_t>(id), cursor);
  writer.Finish({});
  TFrameReader reply(engine_);
  reply.Assign(writer.Frame());
  reply.Decode(nullptr);
  EXPECT_EQ(reply.ReadInt32(), static_cast<int32_t>(id));
  EXPECT_EQ(reply.ReadString(), "orders");
  EXPECT_TRUE(reply.ReadBool()) << "exclusive";
  EXPECT_FALSE(reply.ReadBool()) << "temporary";
  EXPECT_FALSE(reply.ReadBool()) << "result";
  EXPECT_TRUE(reply.ReadBool()) << "source";
  EXPECT_TRUE(reply.AtEnd());
}

// ---------------------------------------------------------------------------------------------
// Refusals

TEST_F(CursorHandlerTest, HandlesOfAnotherKindSessionOrLifeAreRefused) {
  const uint32_t id = AddCursor();
  OpenState(id);
  // Another session's cursor, under an id this session has never given out.
  TServerSession other(engine_, 2);
  auto* otherDatabase = dynamic_cast<TDataDirectory*>(
      other.EngineSession()->OpenDatabase("Shop", dir_.Path(), false, false, false));
  ASSERT_NE(otherDatabase, nullptr);
  // Five handles are used up first so that the cursor's number in the other session lies above all
  // that this one has given out. With equal numbers the id would also be valid here and the test
  // would prove nothing; the ASSERT_GT below checks this.
  for (int i = 0; i < 5; ++i) other.Handles.Add(otherDatabase, THandleKind::Database, nullptr, kAllRights);
  const uint32_t foreign = AddCursor(other, *otherDatabase, kAllRights);
  const uint32_t freed = AddCursor();
  ASSERT_EQ(CallOn(REQUEST_FREECURSOR, freed).Code, 0);
  ASSERT_GT(foreign, freed);
  // The kinds of wrong handle: zero, one that was freed, one of a database, one of another
  // session, and the largest number.
  for (const uint32_t handle : {0u, freed, databaseId_, foreign, 0xFFFFFFFFu}) {
    for (const uint16_t code :
         {REQUEST_OPENCURSOR, REQUEST_SETTOBEGIN, REQUEST_GETNEXTRECORD, REQUEST_APPENDRECORD,
          REQUEST_READFIRSTRECORDBLOCK, REQUEST_TABLESIZE, REQUEST_FREECURSOR}) {
      // The requests carry nothing but the handle. Reading on would answer VASKOR_UNCOMPRESS for
      // those that need more items, so this code shows that the handle is checked first.
      EXPECT_EQ(CallOn(code, handle).Code, VASKOR_REMOTEINVREQUEST) << code << " on " << handle;
    }
  }
  THandled there = Call(
      REQUEST_TABLESIZE, [&](TFrameWriter& w) { w.WriteInt32(static_cast<int32_t>(foreign)); },
      kEngineVersion, &other);
  EXPECT_EQ(there.Code, 0) << "in its own session the id serves";
  other.Handles.Clear();
}

TEST_F(CursorHandlerTest, ACursorInUseByAnOuterRequestIsNeitherClosedNorFreed) {
  const uint32_t id = AddCursor();
  OpenState(id);
  {
    // Holds the cursor as a request in progress would. While the pin lives, close and free are
    // refused and the cursor stays active; at the end of the block it is released and both
    // succeed.
    THandlePin outer(session_->Handles, id);
    EXPECT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, VASKOR_REMOTEINVREQUEST);
    EXPECT_EQ(CallOn(REQUEST_FREECURSOR, id).Code, VASKOR_REMOTEINVREQUEST);
    EXPECT_TRUE(Served(id).Active());
    // Requests that leave the cursor in place are served.
    EXPECT_EQ(CallOn(REQUEST_SETTOEND, id).Code, 0);
  }
  EXPECT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  EXPECT_EQ(CallOn(REQUEST_FREECURSOR, id).Code, 0);
}

struct TRightCase {
  uint16_t Code;
  // The number of a bit, not a mask: 2 stands for the mask 4.
  uint8_t Right;
};

class RightCheck : public CursorHandlerTest, public ::testing::WithParamInterface<TRightCase> {};

// The right is checked before anything else of the request is read: the request carries only the handle.
TEST_P(RightCheck, AMissingRightAnswers11288BeforeAnyItemIsRead) {
  // All rights but one. For bit 3 the mask 8 is taken out, so a refusal can only be due to the one
  // right under test.
  const uint32_t rights = kAllRights & ~(1u << GetParam().Right);
  uint32_t limited = 0;
  if (GetParam().Code == REQUEST_OPENCURSOR) {
    limited = AddCursor(rights);
  } else {
    // An open cursor under a second id that carries fewer rights.
    const uint32_t opened = AddCursor();
    OpenState(opened);
    // Rights belong to the handle, not to the cursor. The cursor was opened with all rights and
    // its table is writable, so the refusal must come from the second handle and not from a
    // read-only table.
    limited = session_->Handles.Add(&Served(opened), THandleKind::Cursor, nullptr, rights);
  }
  EXPECT_EQ(CallOn(GetParam().Code, limited).Code, VASKOR_REMOTENOTAUTH);
  EXPECT_EQ(Names().size(), 10u);
}

// Bit 0 is needed to open, 1 to insert, 2 to update and 3 to delete. Single-record and block
// requests of the same kind need the same right, so neither is a way around the other.
INSTANTIATE_TEST_SUITE_P(
    Rights, RightCheck,
    ::testing::Values(TRightCase{REQUEST_OPENCURSOR, 0}, TRightCase{REQUEST_APPENDRECORD, 1},
                      TRightCase{REQUEST_MODIFYRECORD, 2}, TRightCase{REQUEST_DELETERECORD, 3},
                      TRightCase{REQUEST_ADDRECORDBLOCK, 1}, TRightCase{REQUEST_UPDATERECORDBLOCK, 2},
                      TRightCase{REQUEST_DELETERECORDBLOCK, 3}));

TEST_F(CursorHandlerTest, MalformedItemsAnswer15002) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  const uint16_t recordSize = Served(id).RecordSize();
  const std::vector<uint8_t> record(recordSize, 0);
  const std::vector<uint8_t> longKey(kKeyBufferSize + 1, 0);
  std::vector<uint8_t> opened = record;
  // Opens a real value, so that the case with too few BLOB bytes has a valid handle and fails for
  // its bytes and not for its handle.
  Served(id).OpenBlob(kNoteField, opened.data(), false, false, false, kBlobOpenReadWrite);
  const int32_t blobHandle =
      -GetInt32LE(opened.data() + Served(id).GetFieldDef(kNoteField)->RecordOffset + 1);
  struct TCase {
    const char* What;
    uint16_t Code;
    // Writes what follows the handle. An empty function stands for a request that ends after the
    // handle.
    std::function<void(TFrameWriter&)> Items;
  };
  const std::vector<TCase> cases = {
      {"no position", REQUEST_REFRESH, {}},
      {"key longer than any key", REQUEST_REFRESH,
       [&](TFrameWriter& w) {
         w.WriteParam(longKey.data(), longKey.size());
         w.WriteBool(false);
         w.WriteBool(false);
       }},
      {"flag of two bytes", REQUEST_REFRESH,
       [&](TFrameWriter& w) {
         w.WriteParam(at.Key.data(), at.Key.size());
         // Two bytes where a flag has one. The value is zero, so the item is refused for its size
         // alone.
         w.WriteInt16(0);
         w.WriteBool(false);
       }},
      {"record too short", REQUEST_APPENDRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(record.data(), record.size() - 1);
         w.WriteBool(false);
         w.WriteInt32(0);
       }},
      {"record too long", REQUEST_DELETERECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         const std::vector<uint8_t> longer(recordSize + 1u, 0);
         w.WriteParam(longer.data(), longer.size());
         w.WriteBool(false);
       }},
      {"no BLOB count", REQUEST_APPENDRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(record.data(), record.size());
         w.WriteBool(false);
       }},
      {"BLOB bytes shorter than the size", REQUEST_APPENDRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(record.data(), record.size());
         w.WriteBool(false);
         w.WriteInt32(1);
         w.WriteInt32(blobHandle);
         w.WriteBool(false);
         w.WriteInt32(4);
         w.WriteParam("abc", 3);
       }},
      {"no read count", REQUEST_GETNEXTRECORD, [&](TFrameWriter& w) { WritePosition(w, at); }},
      {"read count 0", REQUEST_GETNEXTRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         // A single-step read must ask for at least one record, while a block read takes 0 and
         // answers with an empty block.
         w.WriteInt32(0);
       }},
      {"negative block count", REQUEST_READNEXTRECORDBLOCK, [](TFrameWriter& w) { w.WriteInt32(-1); }},
      {"slots fewer than the count", REQUEST_DELETERECORDBLOCK,
       [&](TFrameWriter& w) {
         // Three slots are announced but one image and one bookmark are sent. The lengths must
         // match the count before any slot is touched, or the handler would read past the items.
         w.WriteInt32(3);
         w.WriteParam(record.data(), record.size());
         w.WriteParam(at.Key.data(), at.Key.size());
       }},
      {"slot count beyond a frame", REQUEST_REFRESHRECORDBLOCK,
       [&](TFrameWriter& w) {
         // The number is 2 to the power of 30. Multiplied in 32 bits by a slot size divisible by
         // four it wraps to 0, which would match the two empty items; the count has to be refused
         // before or without such a product.
         w.WriteInt32(0x40000000);
         w.WriteParam(record.data(), 0);
         w.WriteParam(record.data(), 0);
       }},
      {"a field value of the wrong size", REQUEST_ADDRECORDBLOCK,
       [&](TFrameWriter& w) {
         w.WriteParam(record.data(), record.size());
         w.WriteParam(at.Key.data(), at.Key.size());
         w.WriteParam(record.data(), 5);
       }},
      {"locate with no field numbers", REQUEST_LOCATE,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         // Three field numbers need 6 bytes and the list has 4, so the third would lie outside it.
         w.WriteInt16(3);
         w.WriteParam(record.data(), 4);
         w.WriteParam(record.data(), record.size());
         w.WriteBool(false);
         w.WriteInt16(0);
         w.WriteBool(false);
       }},
      {"locate list longer than 128 numbers", REQUEST_LOCATE,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteInt16(1);
         // 258 bytes would be 129 numbers, one more than the 128 a list can have.
         const std::vector<uint8_t> list(258, 0);
         w.WriteParam(list.data(), list.size());
       }},
      {"bookmark longer than any key", REQUEST_SETTOBOOKMARK,
       [&](TFrameWriter& w) {
         w.WriteParam(longKey.data(), longKey.size());
         w.WriteBool(false);
         w.WriteBool(false);
       }},
      {"four flags of five", REQUEST_FLUSHBUFFERS,
       [](TFrameWriter& w) {
         for (int i = 0; i < 4; ++i) w.WriteBool(false);
       }},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(CallOn(c.Code, id, c.Items).Code, VASKOR_UNCOMPRESS) << c.What;
  }
  EXPECT_EQ(Names().size(), 10u);
  // The cursor serves on after every refusal.
  THandled next = CallOn(REQUEST_GETNEXTRECORD, id, [&](TFrameWriter& w) {
    WritePosition(w, at);
    w.WriteInt32(1);
  });
  ASSERT_EQ(next.Code, 0);
  EXPECT_EQ(next->ReadInt16(), 0);
}

// Counts and lengths that no client sends reach the cursor's search only as values it can take.
TEST_F(CursorHandlerTest, HostileSearchCountsAndLengthsEndInAnAnswerOrACode) {
  const uint32_t id = AddCursor();
  const TState begin = OpenState(id);
  const TState at = ServedIndex(id, begin, "ByName");
  TDataCursor& local = Local(kByName);
  std::vector<uint8_t> values(local.RecordSize());
  local.InitRecord(values.data());
  local.PutField(kNameField, values.data(), false, false, "C");
  TKeyBuffer key{};
  local.BuildKey(values.data(), key.data());
  const uint16_t keySize = local.ActiveIndexDesc().KeySize;
  // The values are the limits of the type and those around the valid ones: negative, none, one,
  // more than this key needs, and 129, one above the 128 fields a list can name.
  for (const int32_t fieldCount : {INT32_MIN, -1, 0, 1, 2, 129, INT32_MAX}) {
    for (const int16_t partial :
         {int16_t{INT16_MIN}, int16_t{-1}, int16_t{0}, int16_t{3}, int16_t{INT16_MAX}}) {
      for (const bool nearest : {false, true}) {
        const THandled find = CallOn(REQUEST_FIND, id, [&](TFrameWriter& w) {
          WritePosition(w, at);
          w.WriteParam(key.data(), keySize);
          w.WriteInt32(fieldCount);
          w.WriteBool(nearest);
          w.WriteInt16(partial);
          w.WriteBool(true);
        });
        // Engine codes start at 8000 or above here. A small code such as 1 would mean that
        // something other than an engine error ended the request, so it fails the test while any
        // engine code passes.
        EXPECT_TRUE(find.Code == 0 || find.Code >= 8000) << fieldCount << " " << partial;
      }
      const uint16_t numbers[] = {kNameField};
      const THandled locate = CallOn(REQUEST_LOCATE, id, [&](TFrameWriter& w) {
        WritePosition(w, at);
        w.WriteInt16(1);
        std::array<uint8_t, 256> list{};
        PutUInt16LE(list.data(), numbers[0]);
        w.WriteParam(list.data(), list.size());
        w.WriteParam(values.data(), values.size());
        w.WriteBool(true);
        w.WriteInt16(partial);
        w.WriteBool(true);
      });
      EXPECT_TRUE(locate.Code == 0 || locate.Code >= 8000) << partial;
    }
    const THandled range = CallOn(REQUEST_SETRANGE, id, [&](TFrameWriter& w) {
      WritePosition(w, at);
      w.WriteParam(key.data(), keySize);
      w.WriteInt32(fieldCount);
      w.WriteParam(key.data(), keySize);
      w.WriteInt32(fieldCount);
    });
    EXPECT_TRUE(range.Code == 0 || range.Code >= 8000) << fieldCount;
    // A count the engine accepts leaves a range in place. It is dropped after every round, so the
    // next searches run over the whole view and don't depend on the round before.
    EXPECT_EQ(CallOn(REQUEST_RESETRANGE, id, [&](TFrameWriter& w) { WritePosition(w, at); }).Code, 0);
  }
  // Record numbers outside the table are no error: moving there and reading a block there must
  // answer 0. Unlocking is the opposite case: no record was locked, so each number must give an
  // engine code.
  for (const int32_t n : {INT32_MIN, -1, 0, 11, INT32_MAX}) {
    EXPECT_EQ(CallOn(REQUEST_SETTORECNO, id, [&](TFrameWriter& w) { w.WriteInt32(n); }).Code, 0) << n;
    const THandled absolute = CallOn(REQUEST_READABSOLUTERECORDBLOCK, id, [&](TFrameWriter& w) {
      w.WriteInt32(n);
      w.WriteInt32(2);
    });
    EXPECT_EQ(absolute.Code, 0) << n;
    const THandled bookmark = CallOn(REQUEST_READBOOKMARKRECORDBLOCK, id, [&](TFrameWriter& w) {
      w.WriteInt32(n);
      w.WriteParam(key.data(), keySize);
      w.WriteBool(false);
      w.WriteInt32(2);
    });
    EXPECT_TRUE(bookmark.Code == 0 || bookmark.Code >= 8000) << n;
    EXPECT_TRUE(CallOn(REQUEST_UNLOCKRECORD, id,
                       [&](TFrameWriter& w) {
                         WritePosition(w, at);
                         w.WriteInt32(n);
                       })
                    .Code >= 8000)
        << n;
    const THandled semaphore = CallOn(REQUEST_LOCKSEMAPHORE, id, [&](TFrameWriter& w) { w.WriteInt32(n); });
    // A semaphore number out of range is answered in the reply's byte, so the request's code is 0
    // for each of these values.
    EXPECT_TRUE(semaphore.Code == 0) << n;
  }
}

// Every frame of a served sequence, cut at each of its items, is answered with a code, never a crash.
TEST_F(CursorHandlerTest, EveryRequestCutShortIsRefusedWithACode) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  const uint16_t recordSize = Served(id).RecordSize();
  const std::vector<uint8_t> record(recordSize, 0);
  // The requests as a client would send them, without the handle, which CallOn writes itself. Each
  // is complete, so every refusal below comes from the missing items and not from a wrong one.
  std::vector<std::pair<uint16_t, std::function<void(TFrameWriter&)>>> requests = {
      {REQUEST_SETINDEXNAME,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteStringParam("ByName");
       }},
      {REQUEST_GETCURRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(record.data(), record.size());
         w.WriteBool(false);
       }},
      {REQUEST_FIND,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(at.Key.data(), at.Key.size());
         w.WriteInt32(0);
         w.WriteBool(true);
         w.WriteInt16(0);
         w.WriteBool(true);
       }},
      {REQUEST_SETRANGE,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(at.Key.data(), at.Key.size());
         w.WriteInt32(0);
         w.WriteParam(at.Key.data(), at.Key.size());
         w.WriteInt32(0);
       }},
      {REQUEST_SETTOCURSOR,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteInt32(static_cast<int32_t>(id));
         WritePosition(w, at);
       }},
      {REQUEST_UNLOCKRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteInt32(1);
       }},
      {REQUEST_READBOOKMARKRECORDBLOCK,
       [&](TFrameWriter& w) {
         w.WriteInt32(1);
         w.WriteParam(at.Key.data(), at.Key.size());
         w.WriteBool(false);
         w.WriteInt32(2);
       }},
      {REQUEST_READABSOLUTERECORDBLOCK,
       [](TFrameWriter& w) {
         w.WriteInt32(2);
         w.WriteInt32(2);
       }},
      {REQUEST_MODIFYRECORD,
       [&](TFrameWriter& w) {
         WritePosition(w, at);
         w.WriteParam(record.data(), record.size());
         w.WriteBool(false);
         w.WriteBool(false);
         w.WriteInt32(0);
       }},
      {REQUEST_LOCKSEMAPHORE, [](TFrameWriter& w) { w.WriteInt32(1); }},
      {REQUEST_SETTORECNO, [](TFrameWriter& w) { w.WriteInt32(1); }},
  };
  for (const auto& [code, items] : requests) {
    // Count the items of the whole request, then send every shorter prefix.
    TFrameWriter whole(engine_);
    whole.Begin(code);
    items(whole);
    whole.Finish({});
    TFrameReader counted(engine_);
    counted.Assign(whole.Frame());
    counted.Decode(nullptr);
    int itemCount = 0;
    while (!counted.AtEnd()) {
      counted.SkipParam();
      ++itemCount;
    }
    for (int keep = 0; keep < itemCount; ++keep) {
      THandled cut = CallOn(code, id, [&](TFrameWriter& w) {
        TFrameWriter full(engine_);
        full.Begin(code);
        items(full);
        full.Finish({});
        TFrameReader source(engine_);
        source.Assign(full.Frame());
        source.Decode(nullptr);
        // Copies the first items byte for byte into the real request. The cut falls between items
        // and the frame itself stays well formed, so it is the handler and not the frame reader
        // that must notice what is missing.
        for (int i = 0; i < keep; ++i) w.WriteParam(source.ReadParamSpan());
      });
      EXPECT_EQ(cut.Code, VASKOR_UNCOMPRESS) << code << " with " << keep << " of " << itemCount << " items";
    }
  }
}

// Valid requests with an item changed at random (seeded, so a failure repeats): every answer is a
// result or an engine code, and the table reads whole afterwards.
TEST_F(CursorHandlerTest, RequestsWithAnItemChangedAtRandomEndInAnAnswerOrACode) {
  const uint32_t id = AddCursor();
  const TState at = OpenState(id);
  const uint16_t recordSize = Served(id).RecordSize();
  std::vector<uint8_t> record(recordSize, 0);
  {
    TDataCursor& local = Local();
    local.SetToRecNo(4);
    local.GetCurRecord(record.data(), false);
  }
  const std::vector<uint8_t> key = at.Key;
  std::vector<uint8_t> numbers(256, 0);
  // Fills the low byte of the first number in the list; the numbers are little-endian, so the rest
  // stays 0.
  numbers[0] = kAmountField;
  const std::vector<uint8_t> nameValue(22, 1);
  const std::vector<uint8_t> amountValue(5, 1);
  const std::vector<uint8_t> blobValue(9, 0);
  using TItems = std::vector<std::vector<uint8_t>>;
  const auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    PutInt32LE(b.data(), v);
    return b;
  };
  const auto i16 = [](int16_t v) {
    std::vector<uint8_t> b(2);
    PutUInt16LE(b.data(), static_cast<uint16_t>(v));
    return b;
  };
  const std::vector<uint8_t> no{0};
  const std::vector<uint8_t> yes{1};
  const std::vector<uint8_t> handle = i32(static_cast<int32_t>(id));
  // Every request is held as a list of raw items, the handle first, so that any of them can be
  // replaced without knowing its type. Unchanged they have the sizes the handlers expect, which
  // lets a changed item get as far as possible.
  const std::vector<std::pair<uint16_t, TItems>> requests = {
      {REQUEST_SETINDEXNAME, {handle, key, no, no, {'B', 'y', 'N', 'a', 'm', 'e'}}},
      {REQUEST_SETTORECNO, {handle, i32(3)}},
      {REQUEST_GETCURRECORD, {handle, key, no, no, record, yes}},
      {REQUEST_CLONECURRECORD, {handle, key, no, no}},
      {REQUEST_GETNEXTRECORD, {handle, key, no, no, i32(3)}},
      {REQUEST_GETPRIORRECORD, {handle, key, no, no, i32(3)}},
      {REQUEST_APPENDRECORD, {handle, key, no, no, record, no, i32(0)}},
      {REQUEST_MODIFYRECORD, {handle, key, no, no, record, yes, no, i32(0)}},
      {REQUEST_DELETERECORD, {handle, key, no, no, record, no}},
      {REQUEST_SETTOBOOKMARK, {handle, key, no, no}},
      {REQUEST_FIND, {handle, key, no, no, key, i32(1), yes, i16(0), yes}},
      {REQUEST_LOCATE, {handle, key, no, no, i16(1), numbers, record, no, i16(0), yes}},
      {REQUEST_SETRANGE, {handle, key, no, no, key, i32(1), key, i32(1)}},
      {REQUEST_RESETRANGE, {handle, key, no, no}},
      {REQUEST_UNLOCKRECORD, {handle, key, no, no, i32(4)}},
      {REQUEST_LOCKSEMAPHORE, {handle, i32(1)}},
      {REQUEST_READABSOLUTERECORDBLOCK, {handle, i32(2), i32(3)}},
      {REQUEST_READBOOKMARKRECORDBLOCK, {handle, i32(1), key, no, i32(3)}},
      {REQUEST_REFRESHRECORDBLOCK, {handle, i32(1), record, key}},
      {REQUEST_ADDRECORDBLOCK, {handle, record, key, nameValue, amountValue, blobValue, {}}},
      {REQUEST_UPDATERECORDBLOCK, {handle, record, key, nameValue, amountValue, blobValue, {}}},
      {REQUEST_DELETERECORDBLOCK, {handle, i32(1), record, key}},
  };
  uint32_t state = 12345;
  // A linear congruential generator in wrapping 32-bit arithmetic. The low 8 bits are dropped
  // because they repeat after short cycles. From 12345 the first state is 3554416254, shifted it
  // is 13884438, and modulo the 22 requests it picks entry 18, counted from 0. The same sequence
  // comes on every platform.
  const auto next = [&state](uint32_t range) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % range;
  };
  for (int round = 0; round < 4000; ++round) {
    const auto& [code, original] = requests[next(static_cast<uint32_t>(requests.size()))];
    TItems items = original;
    // The handle stays: a wrong one is refused before anything else, which tests nothing more.
    std::vector<uint8_t>& item = items[1 + next(static_cast<uint32_t>(items.size() - 1))];
    // Four kinds of change: all bytes at random, one byte, the first four as the smallest or
    // largest 32-bit number, the first two as the smallest or largest 16-bit one. An item too
    // short for its change stays as it is, and the request then goes out valid.
    switch (next(4)) {
      case 0:
        for (uint8_t& byte : item) byte = static_cast<uint8_t>(next(256));
        break;
      case 1:
        if (!item.empty()) item[next(static_cast<uint32_t>(item.size()))] = static_cast<uint8_t>(next(256));
        break;
      case 2:
        if (item.size() >= 4)
          PutInt32LE(item.data(), static_cast<int32_t>(next(2) == 0 ? INT32_MIN : INT32_MAX));
        break;
      default:
        if (item.size() >= 2) PutUInt16LE(item.data(), static_cast<uint16_t>(next(2) == 0 ? 0x8000 : 0x7FFF));
        break;
    }
    const THandled handled = CallOn(code, id, [&](TFrameWriter& w) {
      for (size_t i = 1; i < items.size(); ++i) w.WriteParam(items[i].data(), items[i].size());
    });
    ASSERT_NE(handled.Code, 1) << "round " << round << " code " << code << " raised no engine error";
    // A successful request may have locked a record, as the locked read does. Cancelling gives it
    // up, so later rounds meet a free table and are not all refused for a lock.
    if (handled.Code == 0) CallOn(REQUEST_CANCELRECORD, id);
  }
  EXPECT_EQ(CallOn(REQUEST_CLOSECURSOR, id).Code, 0);
  std::vector<std::string> names;
  EXPECT_EQ(ErrorCodeOf([&] { names = Names(); }), 0);
  // Changed appends and deletes may have succeeded, so the number of records is not known. What
  // counts is that reading all names raises no error and still finds a record.
  EXPECT_GE(names.size(), 1u);
}

TEST(FindCursorHandler, ServesExactlyTheCursorCodes) {
  std::vector<uint16_t> served;
  // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    if (FindCursorHandler(static_cast<uint16_t>(code)) != nullptr)
      served.push_back(static_cast<uint16_t>(code));
  }
  // Must stay in rising order, since the loop collects the codes that way. A handler added or
  // removed has to be entered here too, which keeps a code from being served unnoticed.
  const std::vector<uint16_t> expected = {150,  160,  170,  180,  190,  200,  210,  220,  230,  240, 250,
                                          260,  270,  280,  290,  300,  310,  320,  330,  340,  350, 360,
                                          370,  380,  390,  400,  410,  420,  430,  440,  450,  451, 710,
                                          1270, 1280, 1290, 1300, 1310, 1320, 1330, 1340, 1350, 1360};
  EXPECT_EQ(served, expected);
}

}  // namespace
}  // namespace vaskor::test
