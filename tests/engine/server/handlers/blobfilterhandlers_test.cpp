// The BLOB and filter request handlers called in process with request frames built as the remote cursor
// writes them: their answers against the same operations on a local cursor, the coded refusals of
// malformed items, hostile counts and unknown ids, and what a request nested in a callback wait may do.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprwire.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/blobfilterhandlers.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/server/handlers/cursorhandlerfixture.h"

namespace vaskor::test {
namespace {

// These versions sit around two layout changes: 40500 gets no activation time while 40600 does,
// and 41000 still sends the padding byte because it is below the 41100 limit that `AddFilter`
// tests.
constexpr int64_t kFilterClient405 = 40500;
constexpr int64_t kFilterClient406 = 40600;
constexpr int64_t kFilterClient410 = 41000;

// Copies the bytes, zeros included, so the text stays valid after the reader that the span points
// into is gone.
std::string BytesText(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// Drives one served cursor the way a remote client would. A test opens the note, which puts the
// server's reference into `record_`, and then sends that record with each read, write, cut or
// free; filter requests use the id that an add answered. The helpers share `id_`, `at_` and
// `record_`, so a test that switches cursor or frees a value has to update these itself.
class BlobFilterHandlerTest : public CursorHandlerTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the cursor is added to the session it prepares.
    // Record 3 is the one whose note reads "third", which the BLOB tests expect.
    CursorHandlerTest::SetUp();
    id_ = AddCursor();
    at_ = OpenState(id_);
    record_ = RecordNumbered(3);
  }

  // Runs the BLOB or filter handler of `code` for cursor `id` on the items `items` writes after the
  // handle, for a client of `version`.
  THandled Serve(uint16_t code, uint32_t id, const std::function<void(TFrameWriter&)>& items,
                 int64_t version = kEngineVersion) {
    // The request goes through a real encode and decode, so a handler sees items with the sizes a
    // client would have sent. The handle is written here, and `items` adds what follows it.
    TFrameWriter request(engine_);
    request.Begin(code);
    request.WriteInt32(static_cast<int32_t>(id));
    if (items) items(request);
    request.Finish({});
    TFrameReader decoded(engine_);
    decoded.Assign(request.Frame());
    decoded.Decode(nullptr);
    TFrameWriter reply(engine_);
    // The reply has to be begun before the handler runs, as the handler appends its items to it
    // through the context.
    reply.Begin(0);
    TRequestContext context{engine_, *session_, session_->Handles, decoded, reply, version};
    // BLOB codes are looked up first and filter codes second, so one helper serves both groups.
    TRequestHandler handler = FindBlobHandler(code);
    if (handler == nullptr) handler = FindFilterHandler(code);
    THandled handled;
    // An unknown code fails the test and also returns code 1, so callers that check the code do
    // not go on to use the empty `Reply`.
    if (handler == nullptr) {
      ADD_FAILURE() << "no handler for " << code;
      handled.Code = 1;
      return handled;
    }
    // A refusal becomes the code here and leaves `Reply` empty; only code 0 gives a reply that may
    // be read. Callers must therefore check `Code` before using `->`.
    handled.Code = ErrorCodeOf([&] { handler(context); });
    if (handled.Code != 0) return handled;
    reply.Finish({});
    handled.Reply = std::make_unique<TFrameReader>(engine_);
    handled.Reply->Assign(reply.Frame());
    handled.Reply->Decode(nullptr);
    return handled;
  }

  // The image of the n-th record in primary order, as a client read it.
  std::vector<uint8_t> RecordNumbered(int n) {
    // Counting starts at 1: `n` reads from the beginning leave the n-th record in the buffer, so 1
    // gives the first record. A failed read is reported, but the buffer is still returned.
    TDataCursor& cursor = Local();
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    for (int i = 0; i < n; ++i) EXPECT_EQ(cursor.GetNextRecord(record.data()), 0);
    return record;
  }

  // 640 on the note of `record_`; the record as answered replaces it. The code, and the value's bytes.
  uint16_t OpenNote(std::string* value = nullptr, uint8_t mode = kBlobOpenReadWrite) {
    // The reply is read strictly in the order record image, size, then the bytes. A refusal
    // returns early and leaves both `record_` and `*value` untouched.
    THandled opened = Serve(REQUEST_OPENBLOB, id_, [&](TFrameWriter& w) {
      w.WriteInt16(kNoteField);
      w.WriteParam(record_.data(), record_.size());
      w.WriteUInt8(mode);
      w.WriteBool(false);
      w.WriteBool(false);
    });
    if (opened.Code != 0) return opened.Code;
    const auto image = opened->ReadParamSpan();
    EXPECT_EQ(image.size(), record_.size());
    // From here on `record_` carries the server's reference, and later requests find the open
    // value through it. Without this step they would send the reference as stored in the table.
    record_.assign(image.begin(), image.end());
    const int32_t size = opened->ReadInt32();
    std::string bytes;
    // The bytes item is present only for a size above 0; for an empty note, reading it would run
    // past the end of the reply.
    if (size > 0) bytes = BytesText(opened->ReadParamSpan());
    EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
    EXPECT_TRUE(opened->AtEnd());
    if (value != nullptr) *value = bytes;
    return 0;
  }
  // The note's slot reference in `record_`.
  int32_t NoteReference() const {
    // The reference is a little-endian 32-bit number that starts one byte after the field's offset
    // in the record. It is negative while it names a value open on the server.
    return GetInt32LE(record_.data() + Served(id_).GetFieldDef(kNoteField)->RecordOffset + 1);
  }
  TDataCursor& Served(uint32_t id) const {
    // The kind is part of the lookup, so an id that belongs to another sort of handle is not taken
    // for a cursor. A lookup between `BeginRequest` and `EndRequest` also marks the cursor as used
    // by that request, which the nested test depends on.
    return session_->Handles.Get<TDataCursor>(id, THandleKind::Cursor);
  }

  // Field number, record, offset and count items of a read or write.
  void Note(TFrameWriter& w) {
    // Writes just the two leading items; the caller adds the offset, count, length or flags its
    // request needs, in that order.
    w.WriteInt16(kNoteField);
    w.WriteParam(record_.data(), record_.size());
  }
  THandled GetBytes(int32_t offset, int32_t count) {
    return Serve(REQUEST_GETBLOB, id_, [&](TFrameWriter& w) {
      Note(w);
      w.WriteInt32(offset);
      w.WriteInt32(count);
      w.WriteBool(false);
    });
  }
  THandled PutBytes(int32_t offset, const std::string& bytes, int32_t count = -1) {
    return Serve(REQUEST_PUTBLOB, id_, [&](TFrameWriter& w) {
      Note(w);
      w.WriteInt32(offset);
      // A negative `count` stands for the size of `bytes`, so this helper cannot send a negative
      // count; the fault table writes its items by hand for such cases.
      w.WriteInt32(count < 0 ? static_cast<int32_t>(bytes.size()) : count);
      w.WriteParam(bytes.data(), bytes.size());
      w.WriteBool(false);
    });
  }
  int32_t Size() {
    THandled size = Serve(REQUEST_GETBLOBSIZE, id_, [&](TFrameWriter& w) {
      Note(w);
      w.WriteBool(false);
    });
    EXPECT_EQ(size.Code, 0);
    // -1 cannot be a real size, so a refused request is not mistaken for an empty value.
    return size.Code == 0 ? size->ReadInt32() : -1;
  }
  std::string Value() {
    // Asks for the largest possible count and relies on the server to cut it to what the value
    // holds: for "third" the answer is count 5 and five bytes.
    THandled read = GetBytes(0, INT32_MAX);
    EXPECT_EQ(read.Code, 0);
    if (read.Code != 0) return {};
    const int32_t count = read->ReadInt32();
    const std::string bytes = BytesText(read->ReadParamSpan());
    EXPECT_EQ(bytes.size(), static_cast<size_t>(count));
    return bytes;
  }

  // The wire form of a filter text as a client's cursor prepares it.
  std::vector<uint8_t> FilterWire(const std::string& text, int64_t version = kEngineVersion) {
    // The text is compiled by adding it to a local cursor, which resolves field names such as
    // `Amount` against the table. What is sent is the resulting tree, not the text.
    TDataCursor& cursor = Local();
    TFilter* filter = cursor.AddFilter(nullptr, text, nullptr, false, nullptr, false, false, false, false);
    std::vector<uint8_t> wire;
    const int32_t length = WriteExpression(filter->Expression(), wire, version);
    // The vector is made exactly as long as the written expression, because `AddFilter` sends its
    // size as the length item and the server compares the two.
    wire.resize(static_cast<size_t>(length));
    return wire;
  }
  THandled AddFilter(const std::vector<uint8_t>& wire, int64_t version = kEngineVersion) {
    return Serve(
        REQUEST_ADDEXPRFILTER, id_,
        [&](TFrameWriter& w) {
          w.WriteInt32(static_cast<int32_t>(wire.size()));
          w.WriteParam(wire.data(), wire.size());
          w.WriteBool(true);
          w.WriteBool(false);
          // Clients below 41100 send one unused byte between the second and the third flag. With
          // 41000 it is written, with 41100 it is not; a wrong choice would shift the last flag by
          // one item.
          if (version < 41100) w.WriteUInt8(0);
          w.WriteBool(false);
        },
        version);
  }
  int32_t AddedFilter(const std::string& text) {
    THandled added = AddFilter(FilterWire(text));
    EXPECT_EQ(added.Code, 0);
    // 0 is no filter's id, so it can mark a refusal. Do not pass it on to `Change`, where 0 means
    // all filters of the cursor.
    return added.Code == 0 ? added->ReadInt32() : 0;
  }
  // Drop, activate and deactivate share this layout: the client's position, then the filter id.
  THandled Change(uint16_t code, int32_t filter, int64_t version = kEngineVersion) {
    return Serve(
        code, id_,
        [&](TFrameWriter& w) {
          // `at_` is the position taken in `SetUp`; replies do not refresh it, so the same
          // position goes out with each change.
          WritePosition(w, at_);
          w.WriteInt32(filter);
        },
        version);
  }
  // The record count of the served view after `code` on `filter`.
  int32_t CountAfter(uint16_t code, int32_t filter) {
    THandled changed = Change(code, filter);
    EXPECT_EQ(changed.Code, 0);
    // The state comes first in the reply, so the count can be read without touching the activation
    // time that may follow it.
    return changed.Code == 0 ? ReadState(*changed).Count : -1;
  }

  // The cursor the helpers address. Tests point it at a second cursor to check that filters and
  // locks belong to one cursor only.
  uint32_t id_ = 0;
  TState at_;
  // The client's copy of the current record, including the reference to the open note. It goes
  // stale when the value is freed and has to be read again before the next open.
  std::vector<uint8_t> record_;
};

// ---------------------------------------------------------------------------------------------
// BLOBs

TEST_F(BlobFilterHandlerTest, AnOpenCarriesTheWholeValueAndTheRecordNamesTheServersValue) {
  std::string value;
  ASSERT_EQ(OpenNote(&value), 0);
  EXPECT_EQ(value, "third");
  EXPECT_LT(NoteReference(), 0) << "the field names the value open on the server";
  EXPECT_EQ(Size(), 5);
  // An empty note opens with size 0 and no bytes item.
  record_ = RecordNumbered(1);
  // The open replaces `record_` once more, so the size asked below is that of the empty note and
  // not of the earlier value.
  ASSERT_EQ(OpenNote(&value), 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(Size(), 0);
}

// One read of the note "third": where it starts, how much is asked and the bytes that must come
// back.
struct TReadCase {
  int32_t Offset;
  int32_t Count;
  std::string Expected;
};

class BlobRead : public BlobFilterHandlerTest, public ::testing::WithParamInterface<TReadCase> {};

// A read gives what the value holds from the offset, never more than asked, whatever count is asked.
TEST_P(BlobRead, AReadAnswersWhatALocalReadGives) {
  // Reads go through the reference in `record_`, so without the open there would be no value to
  // read from.
  ASSERT_EQ(OpenNote(), 0);
  THandled read = GetBytes(GetParam().Offset, GetParam().Count);
  ASSERT_EQ(read.Code, 0);
  const int32_t count = read->ReadInt32();
  EXPECT_EQ(BytesText(read->ReadParamSpan()), GetParam().Expected);
  EXPECT_EQ(count, static_cast<int32_t>(GetParam().Expected.size()));
  // The same read on a local cursor.
  TDataCursor& local = Local();
  // The local cursor needs a record as stored: `record_` now holds a reference that only the
  // served cursor knows.
  std::vector<uint8_t> record = RecordNumbered(3);
  local.OpenBlob(kNoteField, record.data(), false, false, false, kBlobOpenReadOnly);
  // The local read writes straight into this buffer, so its count is capped at 16. The value has
  // five bytes, which means the cap cannot change the result, not even for INT32_MAX.
  std::string bytes(16, '\0');
  // The local call takes the count before the offset, while the request carries the offset first.
  const int32_t localCount = local.GetBlob(kNoteField, record.data(), false, std::min(GetParam().Count, 16),
                                           GetParam().Offset, bytes.data());
  EXPECT_EQ(localCount, count);
}

// From offset 2, 100 bytes are asked but only 5 - 2 = 3 remain, giving "ird". Offsets 5 and 9, at
// and past the end, give nothing rather than a refusal. Offset 4 with INT32_MAX would overflow if
// the two were added in 32 bits; the right answer is the one byte "d".
INSTANTIATE_TEST_SUITE_P(Reads, BlobRead,
                         ::testing::Values(TReadCase{0, 5, "third"}, TReadCase{2, 100, "ird"},
                                           TReadCase{1, 2, "hi"}, TReadCase{5, 1, ""}, TReadCase{9, 3, ""},
                                           TReadCase{0, 0, ""}, TReadCase{0, INT32_MAX, "third"},
                                           TReadCase{4, INT32_MAX, "d"}));

TEST_F(BlobFilterHandlerTest, WritesAndCutsChangeTheOpenValueAndTheRecordKeepsNamingIt) {
  ASSERT_EQ(OpenNote(), 0);
  // Kept to show that writing does not move the value to another slot: a client holding the
  // earlier record still names the same value.
  const int32_t reference = NoteReference();
  // Offset 5 is exactly the end of "third", so this write appends, and the value grows to ten
  // bytes.
  THandled put = PutBytes(5, " note");
  ASSERT_EQ(put.Code, 0);
  const auto image = put->ReadParamSpan();
  ASSERT_EQ(image.size(), record_.size());
  record_.assign(image.begin(), image.end());
  EXPECT_EQ(NoteReference(), reference);
  EXPECT_EQ(Value(), "third note");
  // A write inside the value replaces bytes in place and does not shorten it: one byte changes and
  // the length stays ten.
  ASSERT_EQ(PutBytes(0, "T").Code, 0);
  EXPECT_EQ(Value(), "Third note");
  THandled cut = Serve(REQUEST_TRUNCATEBLOB, id_, [&](TFrameWriter& w) {
    Note(w);
    // This item is the new length, not the number of bytes to remove: 3 leaves "Thi".
    w.WriteInt32(3);
    w.WriteBool(false);
  });
  ASSERT_EQ(cut.Code, 0);
  EXPECT_EQ(Value(), "Thi");
  // The value goes with the free; the record then names nothing open.
  ASSERT_EQ(Serve(REQUEST_FREEBLOB, id_,
                  [&](TFrameWriter& w) {
                    Note(w);
                    w.WriteBool(false);
                    w.WriteBool(false);
                  })
                .Code,
            0);
  // `record_` still holds the freed reference, and the server must refuse it instead of reading
  // from a released value.
  EXPECT_EQ(GetBytes(0, 1).Code, VASKOR_INVALIDBLOBHANDLE);
  // Free all: a value open again from the record as stored, then none.
  record_ = RecordNumbered(3);
  ASSERT_EQ(OpenNote(), 0);
  ASSERT_EQ(Serve(REQUEST_FREEALLBLOBS, id_, [](TFrameWriter& w) { w.WriteBool(true); }).Code, 0);
  EXPECT_EQ(GetBytes(0, 1).Code, VASKOR_INVALIDBLOBHANDLE);
  EXPECT_EQ(Names().size(), 10u) << "nothing was posted";
}

TEST_F(BlobFilterHandlerTest, AValueOpenedForReadingIsNotWritten) {
  // The mode given at the open is kept with the value on the server, so the write is refused later
  // although its own items are well formed. Reading still works.
  ASSERT_EQ(OpenNote(nullptr, kBlobOpenReadOnly), 0);
  EXPECT_EQ(PutBytes(0, "x").Code, VASKOR_OSEACCES);
  EXPECT_EQ(Value(), "third");
}

// One malformed request: its code, the refusal expected and the items that go wrong.
struct TBlobFault {
  const char* Name;
  uint16_t Code;
  uint16_t Expected;
  // `record` arrives with the live reference of the open note, and `reference` is the byte
  // position of that reference inside it. An entry that alters the record must do so on a copy,
  // since `record` is the fixture's own and is used afterwards.
  std::function<void(TFrameWriter&, std::vector<uint8_t>& record, size_t reference)> Items;
};

class BlobFaults : public BlobFilterHandlerTest, public ::testing::WithParamInterface<TBlobFault> {};

// Each fault is refused with its code before anything is allocated for it, and the open value stays
// as it was.
TEST_P(BlobFaults, ABadRequestIsRefusedWithItsCode) {
  // With the note really open, an entry that leaves the reference alone is not refused merely for
  // naming no open value.
  ASSERT_EQ(OpenNote(), 0);
  THandled served = Serve(GetParam().Code, id_, [&](TFrameWriter& w) {
    GetParam().Items(w, record_, Served(id_).GetFieldDef(kNoteField)->RecordOffset + 1);
  });
  EXPECT_EQ(served.Code, GetParam().Expected) << GetParam().Name;
  // Reads through the unaltered `record_`, which proves that the refused request neither changed
  // nor closed the value.
  EXPECT_EQ(Value(), "third") << GetParam().Name;
}

// Takes the field number as an argument, unlike the fixture's `Note`, so that entries can send a
// wrong one.
void WriteNoteItems(TFrameWriter& w, int16_t field, const std::vector<uint8_t>& record) {
  w.WriteInt16(field);
  w.WriteParam(record.data(), record.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BlobFaults,
    ::testing::Values(TBlobFault{"record one byte short", REQUEST_GETBLOBSIZE, VASKOR_UNCOMPRESS,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   w.WriteInt16(kNoteField);
                                   // The record image must have exactly the cursor's record size;
                                   // even one byte less is refused before any field is looked at.
                                   w.WriteParam(r.data(), r.size() - 1);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"field number of three bytes", REQUEST_GETBLOBSIZE, VASKOR_UNCOMPRESS,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   // A field number is a two-byte item. Three bytes are refused
                                   // for their size although the first two would give a valid
                                   // number.
                                   const uint8_t field[3] = {kNoteField, 0, 0};
                                   w.WriteParam(field, 3);
                                   w.WriteParam(r.data(), r.size());
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"no BLOB field", REQUEST_GETBLOBSIZE, VASKOR_NOTABLOB,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kAmountField, r);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"field out of range", REQUEST_GETBLOBSIZE, VASKOR_OUTOFRANGE,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, 99, r);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"a reference no value of the cursor has", REQUEST_GETBLOBSIZE,
                                 VASKOR_INVALIDBLOBHANDLE,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t reference) {
                                   std::vector<uint8_t> forged = r;
                                   // The number is negative like that of an open value, so the
                                   // sign alone does not make a reference valid; it has to be
                                   // found among the cursor's values.
                                   PutInt32LE(forged.data() + reference, -77);
                                   WriteNoteItems(w, kNoteField, forged);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"negative offset", REQUEST_GETBLOB, VASKOR_INVALIDBLOBOFFSET,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteInt32(-1);
                                   w.WriteInt32(1);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"negative count", REQUEST_GETBLOB, VASKOR_INVALIDBLOBLEN,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteInt32(0);
                                   w.WriteInt32(-5);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"write count beyond its bytes", REQUEST_PUTBLOB, VASKOR_UNCOMPRESS,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteInt32(0);
                                   // The count claims far more than the two bytes sent. It has to
                                   // be compared with the item's size before memory is reserved or
                                   // bytes are copied.
                                   w.WriteInt32(INT32_MAX);
                                   w.WriteParam("ab", 2);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"write past the value's end", REQUEST_PUTBLOB, VASKOR_INVALIDBLOBOFFSET,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   // Offset plus count is exactly INT32_MAX, so nothing overflows
                                   // here; the refusal is because the offset lies beyond the five
                                   // bytes held. Appending at offset 5 is allowed, leaving a gap
                                   // is not.
                                   w.WriteInt32(INT32_MAX - 1);
                                   w.WriteInt32(1);
                                   w.WriteParam("a", 1);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"negative write offset", REQUEST_PUTBLOB, VASKOR_INVALIDBLOBOFFSET,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteInt32(-3);
                                   w.WriteInt32(1);
                                   w.WriteParam("a", 1);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"cut that lengthens", REQUEST_TRUNCATEBLOB, VASKOR_INVALIDBLOBLEN,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   // A cut can only shorten: a length above the current 5 is
                                   // refused instead of extending the value.
                                   w.WriteInt32(INT32_MAX);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"negative cut", REQUEST_TRUNCATEBLOB, VASKOR_INVALIDBLOBLEN,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteInt32(-1);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"unknown open mode", REQUEST_OPENBLOB, VASKOR_UNCOMPRESS,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   WriteNoteItems(w, kNoteField, r);
                                   w.WriteUInt8(9);
                                   w.WriteBool(false);
                                 }},
                      TBlobFault{"open cut short", REQUEST_OPENBLOB, VASKOR_UNCOMPRESS,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t) {
                                   // The mode and both flags are missing, so the request ends
                                   // where the handler expects its next item.
                                   WriteNoteItems(w, kNoteField, r);
                                 }},
                      TBlobFault{"free of a value not open", REQUEST_FREEBLOB, VASKOR_INVALIDBLOBHANDLE,
                                 [](TFrameWriter& w, std::vector<uint8_t>& r, size_t reference) {
                                   std::vector<uint8_t> chain = r;
                                   // Reference 0 names no open value. Freeing it is an error and
                                   // not a silent no-op.
                                   PutInt32LE(chain.data() + reference, 0);
                                   WriteNoteItems(w, kNoteField, chain);
                                   w.WriteBool(false);
                                   w.WriteBool(false);
                                 }}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "no BLOB
      // field" becomes "no_BLOB_field". The results must stay distinct, so two names may not
      // differ in punctuation alone.
      std::string name = info.param.Name;
      // The cast matters because `isalnum` is undefined for negative values, which a plain `char`
      // can hold.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(BlobFilterHandlerTest, AnUnknownCursorIsRefusedForEveryBlobAndFilterRequest) {
  for (const uint16_t code :
       {REQUEST_OPENBLOB, REQUEST_FREEBLOB, REQUEST_FREEALLBLOBS, REQUEST_GETBLOB, REQUEST_PUTBLOB,
        REQUEST_TRUNCATEBLOB, REQUEST_GETBLOBSIZE, REQUEST_ADDEXPRFILTER, REQUEST_ADDCALLBACKFILTER,
        REQUEST_DROPFILTER, REQUEST_ACTIVATEFILTER, REQUEST_DEACTIVATEFILTER}) {
    // No items follow the handle, so the expected code also shows that the cursor is looked up
    // before any item is read; otherwise the short request would be reported instead.
    EXPECT_EQ(Serve(code, id_ + 100, {}).Code, VASKOR_REMOTEINVREQUEST) << code;
    // This handle does exist but names a database, so it checks the kind and not just the number.
    EXPECT_EQ(Serve(code, databaseId_, {}).Code, VASKOR_REMOTEINVREQUEST) << code;
  }
}

// ---------------------------------------------------------------------------------------------
// Filters

TEST_F(BlobFilterHandlerTest, AnExpressionFilterNarrowsTheViewAsTheSameFilterDoesLocally) {
  THandled added = AddFilter(FilterWire("Amount > 50"));
  ASSERT_EQ(added.Code, 0);
  const int32_t filter = added->ReadInt32();
  EXPECT_NE(filter, 0);
  // The second reply item is the optimization level, compared below with that of the same filter
  // compiled locally.
  const uint8_t level = added->ReadUInt8();
  EXPECT_TRUE(added->AtEnd());
  TDataCursor& local = Local();
  TFilter* same =
      local.AddFilter(nullptr, "Amount > 50", nullptr, false, nullptr, false, false, false, false);
  EXPECT_EQ(level, same->OptimizationLevel());
  local.ActivateFilter(same);

  THandled activated = Change(REQUEST_ACTIVATEFILTER, filter);
  ASSERT_EQ(activated.Code, 0);
  // The state has to be read before the time, as the reply carries them in that order.
  EXPECT_EQ(ReadState(*activated).Count, local.GetRecordCount());
  EXPECT_EQ(local.GetRecordCount(), 5);
  EXPECT_GE(activated->ReadDouble(), 0.0) << "the activation's time";
  EXPECT_TRUE(activated->AtEnd());
  std::vector<uint8_t> record(Served(id_).RecordSize());
  // Walks the server's cursor directly, to show that the filter works on the records and not just
  // on the count in the reply. The first amount above 50 is 60.
  Served(id_).SetToBegin();
  ASSERT_EQ(Served(id_).GetNextRecord(record.data()), 0);
  EXPECT_EQ(AmountOf(Served(id_), record.data()), 60);

  EXPECT_EQ(CountAfter(REQUEST_DEACTIVATEFILTER, filter), 10);
  EXPECT_EQ(CountAfter(REQUEST_ACTIVATEFILTER, filter), 5);
  // The filter is active when it is dropped, so the drop must also widen the view back to all ten
  // records.
  EXPECT_EQ(CountAfter(REQUEST_DROPFILTER, filter), 10);
  // A dropped filter's id names nothing any more.
  EXPECT_EQ(Change(REQUEST_ACTIVATEFILTER, filter).Code, VASKOR_REMOTEINVREQUEST);
}

TEST_F(BlobFilterHandlerTest, IdZeroStandsForEveryFilterOfTheCursor) {
  const int32_t first = AddedFilter("Amount > 20");
  const int32_t second = AddedFilter("Amount < 80");
  ASSERT_NE(first, second);
  // Both filters apply together: the amounts 30, 40, 50, 60 and 70 pass, which makes 5.
  EXPECT_EQ(CountAfter(REQUEST_ACTIVATEFILTER, 0), 5);
  // With the upper bound off, 30 to 100 pass, which makes 8. Turning off one filter leaves the
  // other active.
  EXPECT_EQ(CountAfter(REQUEST_DEACTIVATEFILTER, second), 8);
  EXPECT_EQ(CountAfter(REQUEST_DROPFILTER, 0), 10);
  EXPECT_EQ(Served(id_).FilterCount(), 0);
  // Ids belong to their cursor: another cursor's filter is not found here.
  const int32_t foreign = AddedFilter("Amount > 20");
  id_ = AddCursor();
  OpenState(id_);
  // The id is live on the first cursor, yet it gets the same answer here as an id that was made
  // up.
  EXPECT_EQ(Change(REQUEST_DROPFILTER, foreign).Code, VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Change(REQUEST_DROPFILTER, foreign + 1000).Code, VASKOR_REMOTEINVREQUEST);
}

// What a client of one version sends and receives: whether it writes the unused byte and whether
// an activation reply ends with the time.
struct TVersionCase {
  int64_t Version;
  bool PaddingItem;
  bool TimeInReply;
};

class FilterVersions : public BlobFilterHandlerTest, public ::testing::WithParamInterface<TVersionCase> {};

// Older clients number token classes their own way, send an unused item and get no activation time.
TEST_P(FilterVersions, EachClientVersionGetsItsOwnLayout) {
  const int64_t version = GetParam().Version;
  // The tree and the request must be written for the same version, or the server would read the
  // token classes by the wrong numbering.
  THandled added = AddFilter(FilterWire("Amount >= 70", version), version);
  ASSERT_EQ(added.Code, 0);
  const int32_t filter = added->ReadInt32();
  THandled activated = Change(REQUEST_ACTIVATEFILTER, filter, version);
  ASSERT_EQ(activated.Code, 0);
  EXPECT_EQ(ReadState(*activated).Count, 4);
  // `ReadState` has used up the state, so anything left in the reply is the activation time.
  EXPECT_EQ(!activated->AtEnd(), GetParam().TimeInReply);
  // The callback filter's request has the same padding rule.
  THandled callback = Serve(
      REQUEST_ADDCALLBACKFILTER, id_,
      [&](TFrameWriter& w) {
        w.WriteBool(false);
        if (GetParam().PaddingItem) w.WriteUInt8(0);
        w.WriteBool(false);
      },
      version);
  ASSERT_EQ(callback.Code, 0);
  EXPECT_NE(callback->ReadInt32(), 0);
  // The reply to a callback filter is the id alone; unlike an expression filter it has no
  // optimization level.
  EXPECT_TRUE(callback->AtEnd());
}

INSTANTIATE_TEST_SUITE_P(Versions, FilterVersions,
                         ::testing::Values(TVersionCase{kFilterClient405, true, false},
                                           TVersionCase{kFilterClient406, true, true},
                                           TVersionCase{kFilterClient410, true, true},
                                           TVersionCase{kEngineVersion, false, true}));

TEST_F(BlobFilterHandlerTest, ACallbackFilterWithoutAConnectionPassesNoRecord) {
  THandled added = Serve(REQUEST_ADDCALLBACKFILTER, id_, [](TFrameWriter& w) {
    w.WriteBool(false);
    w.WriteBool(false);
  });
  ASSERT_EQ(added.Code, 0);
  // Adding and activating both succeed. With nobody to ask, the filter rejects each of the ten
  // records instead of failing the request.
  EXPECT_EQ(CountAfter(REQUEST_ACTIVATEFILTER, added->ReadInt32()), 0);
}

TEST_F(BlobFilterHandlerTest, BadFilterRequestsAreRefusedWithTheirCodes) {
  const std::vector<uint8_t> wire = FilterWire("Amount > 50");
  // Writes the items itself because `AddFilter` derives the length from the bytes, and these cases
  // need the two to disagree.
  auto add = [&](int32_t length, std::span<const uint8_t> bytes) {
    return Serve(REQUEST_ADDEXPRFILTER, id_,
                 [&](TFrameWriter& w) {
                   w.WriteInt32(length);
                   w.WriteParam(bytes.data(), bytes.size());
                   w.WriteBool(true);
                   w.WriteBool(false);
                   w.WriteBool(false);
                 })
        .Code;
  };
  std::vector<uint8_t> garbage = wire;
  // Flips bits in every seventh byte. Which check then refuses the tree depends on where the
  // changes fall, so the test asks only for some refusal and not for a given code.
  for (size_t i = 0; i < garbage.size(); i += 7) garbage[i] ^= 0x5A;
  EXPECT_EQ(add(static_cast<int32_t>(wire.size()) + 1, wire), VASKOR_UNCOMPRESS) << "length beyond the item";
  EXPECT_EQ(add(-1, wire), VASKOR_UNCOMPRESS) << "negative length";
  EXPECT_EQ(add(0, {}), VASKOR_INVALIDFILTER) << "no tree";
  EXPECT_NE(add(static_cast<int32_t>(garbage.size()), garbage), 0) << "a mangled tree";
  EXPECT_EQ(add(static_cast<int32_t>(wire.size() / 2), std::span(wire).first(wire.size() / 2)),
            VASKOR_UNCOMPRESS)
      << "a tree cut short";
  const std::vector<uint8_t> number = FilterWire("Amount + 1 > 0");
  // A tree whose root is no condition: the comparison's left operand alone.
  TExpToken* tree = nullptr;
  // The tree read here is owned by the test. Its left operand, `Amount + 1`, has to be written out
  // before `FreeExpression` releases the whole tree.
  ReadExpression(number, tree);
  ASSERT_NE(tree, nullptr);
  std::vector<uint8_t> operand;
  const int32_t length = WriteExpression(tree->Left, operand);
  FreeExpression(tree);
  EXPECT_EQ(add(length, std::span(operand).first(static_cast<size_t>(length))), VASKOR_INVALIDFILTER);
  // None of the refused requests may leave a filter behind. The loop below also needs this start
  // from zero to reach the limit at exactly 64.
  EXPECT_EQ(Served(id_).FilterCount(), 0);
  // The 65th filter of a cursor.
  for (int i = 0; i < 64; ++i) ASSERT_NE(AddedFilter("Amount > 50"), 0) << i;
  EXPECT_EQ(add(static_cast<int32_t>(wire.size()), wire), VASKOR_INTERNALLIMIT);
}

// ---------------------------------------------------------------------------------------------
// Nested requests

// While an outer request that uses the cursor waits for a callback answer, a nested request may read
// BLOBs of that cursor but may not free them or add, drop, activate or deactivate its filters; once the
// outer request ends, all of it is served again.
TEST_F(BlobFilterHandlerTest, ANestedRequestLeavesWhatTheOuterRequestUsesInPlace) {
  ASSERT_EQ(OpenNote(), 0);
  const int32_t filter = AddedFilter("Amount > 50");
  auto freeNote = [&] {
    return Serve(REQUEST_FREEBLOB, id_,
                 [&](TFrameWriter& w) {
                   Note(w);
                   w.WriteBool(false);
                   w.WriteBool(false);
                 })
        .Code;
  };
  auto freeAll = [&] {
    return Serve(REQUEST_FREEALLBLOBS, id_, [](TFrameWriter& w) { w.WriteBool(true); }).Code;
  };
  // `Serve` calls the handler directly and opens no request level of its own, so these two calls
  // set the depth: the first is the outer request, the second the nested one in which the calls
  // below run.
  session_->Handles.BeginRequest();
  Served(id_);  // the outer request looks its cursor up
  session_->Handles.BeginRequest();
  EXPECT_EQ(freeNote(), VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(freeAll(), VASKOR_REMOTEINVREQUEST);
  for (const uint16_t code : {REQUEST_DROPFILTER, REQUEST_ACTIVATEFILTER, REQUEST_DEACTIVATEFILTER}) {
    EXPECT_EQ(Change(code, filter).Code, VASKOR_REMOTEINVREQUEST) << code;
    // Id 0 must be refused too; otherwise a nested request could reach the outer request's filters
    // without naming them.
    EXPECT_EQ(Change(code, 0).Code, VASKOR_REMOTEINVREQUEST) << code;
  }
  EXPECT_EQ(AddFilter(FilterWire("Amount > 10")).Code, VASKOR_REMOTEINVREQUEST) << "the list may not change";
  EXPECT_EQ(Serve(REQUEST_ADDCALLBACKFILTER, id_,
                  [](TFrameWriter& w) {
                    w.WriteBool(false);
                    w.WriteBool(false);
                  })
                .Code,
            VASKOR_REMOTEINVREQUEST);
  EXPECT_EQ(Value(), "third") << "reading is served";
  // The count is still the one filter added before, so the refused additions and drops had no
  // partial effect.
  EXPECT_EQ(Served(id_).FilterCount(), 1);
  // Another cursor of the session is not the outer request's.
  const uint32_t outer = id_;
  id_ = AddCursor();
  OpenState(id_);
  // Adding and activating work here at the same nesting depth, because the outer request never
  // looked this cursor up. Amounts 10 and 20 are below 30, hence 2.
  const int32_t own = AddedFilter("Amount < 30");
  EXPECT_EQ(CountAfter(REQUEST_ACTIVATEFILTER, own), 2);
  // The lambdas and helpers read `id_` when they are called, so it must point to the first cursor
  // again before the closing checks.
  id_ = outer;
  // Each begin needs its end: the first call closes the nested request, the second the outer one,
  // and only then is the cursor free to be changed.
  session_->Handles.EndRequest();
  session_->Handles.EndRequest();
  EXPECT_EQ(CountAfter(REQUEST_ACTIVATEFILTER, filter), 5);
  // The free succeeds with the unchanged `record_`, which shows that the refused attempts left the
  // value open under the same reference.
  EXPECT_EQ(freeNote(), 0);
  EXPECT_EQ(CountAfter(REQUEST_DROPFILTER, filter), 10);
}

}  // namespace
}  // namespace vaskor::test
