// Table streams: the exact bytes a save writes in each mode, loads that match fields by name and
// convert values, the three modes (ids and hashes kept, changes applied with the update-error
// callback), large BLOBs, and the refusal of every malformed stream with its 11312 message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

// Little-endian bytes for hand-built streams.
struct Bytes {
  std::vector<uint8_t> Data;
  // All the other writers end up here and return the same object, so calls can be chained in
  // stream order. The source must not lie inside Data, because the insert may move the buffer.
  Bytes& Raw(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    Data.insert(Data.end(), p, p + n);
    return *this;
  }
  Bytes& U8(uint8_t v) { return Raw(&v, 1); }
  Bytes& U16(uint16_t v) {
    uint8_t b[2];
    PutUInt16LE(b, v);
    return Raw(b, 2);
  }
  Bytes& I32(int32_t v) {
    uint8_t b[4];
    PutInt32LE(b, v);
    return Raw(b, 4);
  }
  // Writes the low half first, which makes the eight bytes little-endian as a whole: 43200 becomes
  // C0 A8 and six zero bytes.
  Bytes& I64(int64_t v) { return I32(static_cast<int32_t>(v)).I32(static_cast<int32_t>(v >> 32)); }
  // Appends only the characters, with neither length nor terminator; where the stream needs a
  // length, the caller writes it first.
  Bytes& Text(const std::string& s) { return Raw(s.data(), s.size()); }
  // The stream begins with the 16-byte MD5 digest of the signature and not with its text.
  Bytes& Digest(const std::string& signature) {
    const TMD5Digest d = MD5DigestString(signature);
    return Raw(d.data(), d.size());
  }
  // A field definition: type, 2-byte size, scale, name.
  Bytes& Def(uint8_t type, uint16_t size, const std::string& name) { return U8(type).U16(size).U8(0).U8(static_cast<uint8_t>(name.size())).Text(name); }
  // A string value of the given physical size.
  Bytes& Str(const std::string& s, size_t size) {
    // The zero fill pads and terminates the text: "xy" in 4 bytes is 78 79 00 00. The text must
    // not be longer than size, since the copy does not check, and needs one byte less to stay
    // terminated.
    std::vector<uint8_t> v(size, 0);
    std::copy(s.begin(), s.end(), v.begin());
    return Raw(v.data(), v.size());
  }
};

constexpr char kSignature[] = "VASKOR_TEST";

// The stream head of table "small": A (integer), B (string of 3, physical size 4).
Bytes SmallHeader(const std::string& signature = kSignature) {
  // The layout adds up to 38 bytes: 16 for the digest, 8 for the version, 2 for the field count
  // and 6 for each definition. The cut streams further down rely on these offsets.
  Bytes b;
  b.Digest(signature).I64(43200).U16(2).Def(fdInteger, 4, "A").Def(fdString, 4, "B");
  return b;
}

class StreamTest : public EditTest {
 protected:
  // A (integer), B (string of 3).
  void MakeSmall(const std::string& name, std::vector<TFieldDescriptor> fields = {Field(1, "A", fdInteger),
                                                                                   Field(2, "B", fdString, 3)}) {
    // Only the primary and the text index slot are filled; the others keep their default state.
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    indexes[0] = DefaultPrimaryIndex();
    indexes[kTextIndexSlot] = TextIndexDescriptor();
    CursorHolder creator(NewCursor(name, true));
    creator->CreateTable(0, 1, 0, false, "", "", 4096, 512, 0, nullptr, {}, {}, false, fields, 0, indexes, false);
  }

  static void PutA(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t a) { PutInt(cursor, record, "A", a); }

  // Records (A, B) appended; a negative A is NULL, an empty B is NULL.
  void Fill(TDataCursor& cursor, const std::vector<std::pair<int32_t, std::string>>& rows) {
    for (const auto& [a, b] : rows) {
      // Every row starts from a new record, so a field that is not set stays NULL instead of
      // keeping the value of the row before.
      std::vector<uint8_t> record = NewRecord(cursor);
      if (a >= 0) PutA(cursor, record, a);
      if (!b.empty()) PutText(cursor, record, "B", b);
      cursor.AppendRecord(record.data(), false, true);
    }
  }

  std::vector<std::pair<int32_t, std::string>> Rows(TDataCursor& cursor) {
    std::vector<std::pair<int32_t, std::string>> rows;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      bool isNull = false;
      const int32_t a = GetInt(cursor, record, "A", &isNull);
      // NULL in A comes back as -1, the counterpart of the negative numbers Fill takes, so rows
      // can be compared with the list they were filled from. B gives an empty text for NULL.
      rows.emplace_back(isNull ? -1 : a, GetText(cursor, record, "B"));
    }
    return rows;
  }

  // Returns code 0 when the load succeeds, and then leaves message as it was. The message is
  // copied out separately because TRaisedError is filled here without it; callers that only need
  // the code pass nullptr.
  static TRaisedError LoadError(TDataCursor& cursor, const std::vector<uint8_t>& stream, uint8_t mode,
                                std::string* message) {
    try {
      // The two flags after the mode turn on progress reports and the update-error callback; both
      // are off here.
      cursor.LoadFromStream(stream, mode, false, false);
    } catch (const EVASKOREngineError& error) {
      if (message != nullptr) *message = error.ErrorMessage;
      return {.Code = error.ErrorCode,
              .Table = error.ErrorTable,
              .Database = error.ErrorDatabase,
              .Field = error.ErrorField,
              .Index = error.ErrorIndex};
    }
    return {};
  }
};

TEST_F(StreamTest, SavedBytesAreTheLaidOutStreamInModesZeroAndOne) {
  MakeSmall("small");
  CursorHolder cursor(OpenCursor("small", true));
  Fill(*cursor, {{1, "xy"}, {-1, ""}});

  Bytes plain = SmallHeader();
  // In mode 0 a record is just its fields: a byte 1 followed by the value, or a byte 0 alone for
  // NULL. The second record, NULL in both fields, is therefore only two bytes.
  plain.U8(1).I32(1).U8(1).Str("xy", 4).U8(0).U8(0);
  EXPECT_EQ(cursor->SaveToStream(0, false), plain.Data);

  std::vector<uint8_t> record(cursor->RecordSize());
  Bytes prefixed = SmallHeader();
  cursor->SetToBegin();
  for (int32_t n = 1; cursor->GetNextRecord(record.data()) == 0; ++n) {
    // Mode 1 puts 25 bytes before the fields: the record's number, its id, its 16-byte hash and a
    // status byte of 0. Id and hash are copied from the stored record, so the test checks their
    // place without predicting their values.
    prefixed.I32(n).Raw(record.data() + kRecordIdOffset, 4).Raw(record.data() + kRecordHashOffset, 16).U8(0);
    if (n == 1) {
      prefixed.U8(1).I32(1).U8(1).Str("xy", 4);
    } else {
      prefixed.U8(0).U8(0);
    }
  }
  EXPECT_EQ(cursor->SaveToStream(1, false), prefixed.Data);
}

TEST_F(StreamTest, ValuesLandByNameAndConvertWhereTypesDiffer) {
  MakeSmall("small");
  // The same names in another order and with other types: A is a text here and B is longer, so
  // matching by position would put values in the wrong fields.
  MakeSmall("other", {Field(1, "B", fdString, 10), Field(2, "C", fdInteger), Field(3, "A", fdString, 5)});
  CursorHolder source(OpenCursor("small", true));
  Fill(*source, {{42, "xy"}, {-1, "z"}});
  const std::vector<uint8_t> stream = source->SaveToStream(0, false);

  MakeItems();
  CursorHolder target(OpenCursor("other", true));
  std::vector<uint8_t> record = NewRecord(*target);
  target->LoadFromStream(stream, 0, false, false);
  EXPECT_EQ(target->GetRecordCount(), 2);
  std::vector<uint8_t> first(target->RecordSize());
  target->SetToBegin();
  ASSERT_EQ(target->GetNextRecord(first.data()), 0);
  // The stream holds the integer 42, which must arrive as text.
  EXPECT_EQ(GetText(*target, first, "A"), "42");
  EXPECT_EQ(GetText(*target, first, "B"), "xy");
  bool isNull = false;
  GetInt(*target, first, "C", &isNull);
  EXPECT_TRUE(isNull) << "a field the stream lacks keeps its default";
}

TEST_F(StreamTest, UnknownStreamFieldIsOutOfRange) {
  MakeSmall("small");
  // The table has no B, and a stream field without a counterpart makes the load fail. The opposite
  // case, a table field missing from the stream, is allowed.
  MakeSmall("other", {Field(1, "A", fdInteger)});
  CursorHolder source(OpenCursor("small", true));
  CursorHolder target(OpenCursor("other", true));
  EXPECT_EQ(LoadError(*target, source->SaveToStream(0, false), 0, nullptr).Code, VASKOR_OUTOFRANGE);
}

TEST_F(StreamTest, ModeOneKeepsIdsAndHashesThroughASecondTable) {
  MakeSmall("small");
  MakeSmall("copy");
  CursorHolder source(OpenCursor("small", true));
  Fill(*source, {{1, "a"}, {2, "b"}, {3, "c"}});
  // Deleting record 1 and then adding d leaves the ids 2, 3 and 4. The gap matters: a load that
  // gave out new ids would number the three records from 1 and be noticed.
  std::vector<uint8_t> gone = NewRecord(*source);
  source->SetToBegin();
  source->GetNextRecord(gone.data());
  source->DeleteRecord(gone.data(), false);
  Fill(*source, {{4, "d"}});

  CursorHolder target(OpenCursor("copy", true));
  target->LoadFromStream(source->SaveToStream(1, false), 1, false, false);
  const auto headers = [](TDataCursor& cursor) {
    std::vector<std::vector<uint8_t>> ids;
    std::vector<uint8_t> record(cursor.RecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      // Takes the header from the id to its end, which includes the hash, and leaves the field
      // values out.
      ids.emplace_back(record.begin() + kRecordIdOffset, record.begin() + kRecordHeaderSize);
    }
    return ids;
  };
  EXPECT_EQ(headers(*target), headers(*source));
  // The last id follows the ids that were loaded, not the number of records, which is 3.
  EXPECT_EQ(target->GetLastRecordID(), 4);
  // The setting that keeps incoming ids must be off again after the load, so that later appends
  // get ids of their own.
  EXPECT_FALSE(target->KeepRecordIDs());
}

TEST_F(StreamTest, DefaultSignatureAndOldVersionsLoad) {
  MakeSmall("small");
  CursorHolder cursor(OpenCursor("small", true));
  // The digest of the default signature is accepted beside that of kSignature, which the other
  // streams carry.
  Bytes current = SmallHeader(kDefaultEngineSignature);
  current.U8(1).I32(7).U8(1).Str("ab", 4);
  cursor->LoadFromStream(current.Data, 0, false, false);
  // 4.01: one-byte sizes.
  Bytes old;
  old.Digest(kSignature).I64(40100).U16(2);
  // Written out by hand because Def writes the size in two bytes, while version 40100 has a single
  // one. Read with the newer layout, every byte after the size would be off by one.
  old.U8(fdInteger).U8(4).U8(0).U8(1).Text("A").U8(fdString).U8(4).U8(0).U8(1).Text("B");
  old.U8(1).I32(8).U8(1).Str("cd", 4);
  cursor->LoadFromStream(old.Data, 0, false, false);
  const std::vector<std::pair<int32_t, std::string>> expected = {{7, "ab"}, {8, "cd"}};
  EXPECT_EQ(Rows(*cursor), expected);
}

TEST_F(StreamTest, AnOldModeOneStreamGetsItsHashComputed) {
  MakeSmall("small");
  CursorHolder cursor(OpenCursor("small", true));
  Bytes old;
  old.Digest(kSignature).I64(41700).U16(2).Def(fdInteger, 4, "A").Def(fdString, 4, "B");
  // The prefix has number, id and status but no hash, so the status byte follows the id directly.
  // The bytes after it are the fields 5 and "e".
  old.I32(1).I32(77).U8(0).U8(1).I32(5).U8(1).Str("e", 4);
  cursor->LoadFromStream(old.Data, 1, false, false);
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  // The id still comes from the stream; only the hash is made up for.
  EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 77);
  const TMD5Digest hash = cursor->ComputeRecordHash(record.data());
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), record.begin() + kRecordHashOffset));
}

struct TBadStream {
  const char* Name;
  std::vector<uint8_t> Stream;
  std::string Message;
  // Records that come complete before the bad byte and must stay in the table.
  int RecordsStored;
};

// Works on its own copy. The size must be below the full length, because resize would otherwise
// add zeros instead of cutting.
std::vector<uint8_t> Cut(Bytes b, size_t size) {
  b.Data.resize(size);
  return b.Data;
}

// Appends one valid record, so that a case can show that the record before the fault is kept.
Bytes GoodRecord(Bytes b) {
  b.U8(1).I32(1).U8(1).Str("ok", 4);
  return b;
}

class StreamErrorTest : public StreamTest, public ::testing::WithParamInterface<TBadStream> {};

TEST_P(StreamErrorTest, IsRefusedAtTheFirstBadByte) {
  MakeSmall("small");
  CursorHolder cursor(OpenCursor("small", true));
  std::string message;
  EXPECT_EQ(LoadError(*cursor, GetParam().Stream, 0, &message).Code, VASKOR_LOADSTREAMERROR);
  EXPECT_EQ(message, GetParam().Message);
  EXPECT_EQ(cursor->GetRecordCount(), GetParam().RecordsStored);
}

// The cuts follow the 38-byte head: 10 ends inside the digest, 20 inside the version, 25 after one
// byte of the field count, 32 after the first definition and 37 just before the name B. In
// UnterminatedString the text abcd fills all 4 bytes and leaves no room for the closing zero.
// Cases built with GoodRecord expect one stored record, the others none.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamErrorTest,
    ::testing::Values(
        TBadStream{"ShortSignature", Cut(SmallHeader(), 10), "Invalid signature in stream data", 0},
        TBadStream{"ForeignSignature", SmallHeader("OTHER").Data, "Invalid signature in stream data", 0},
        TBadStream{"NoVersion", Cut(SmallHeader(), 20), "Invalid engine version number in stream data", 0},
        TBadStream{"NoFieldCount", Cut(SmallHeader(), 25), "Invalid field count in stream data", 0},
        TBadStream{"TooManyFields", Bytes().Digest(kSignature).I64(43200).U16(1025).Data,
                   "Invalid field count in stream data", 0},
        TBadStream{"RecordsWithoutFields", Bytes().Digest(kSignature).I64(43200).U16(0).U8(1).Data,
                   "Invalid field count in stream data", 0},
        TBadStream{"DefinitionCut", Cut(SmallHeader(), 32), "Invalid field definitions in stream data", 0},
        TBadStream{"NameCut", Cut(SmallHeader(), 37), "Invalid field definitions in stream data", 0},
        TBadStream{"FieldCountBeyondTheDefinitions",
                   Bytes().Digest(kSignature).I64(43200).U16(3).Def(fdInteger, 4, "A").Data,
                   "Invalid field definitions in stream data", 0},
        TBadStream{"NoNullByte", GoodRecord(SmallHeader()).U8(1).I32(2).Data,
                   "Invalid NULL byte in stream data", 1},
        TBadStream{"ValueCut", GoodRecord(SmallHeader()).U8(1).I32(2).U8(1).U8('x').Data,
                   "Invalid data value in stream data", 1},
        TBadStream{"UnterminatedString", GoodRecord(SmallHeader()).U8(0).U8(1).Text("abcd").Data,
                   "Invalid data value in stream data", 1},
        TBadStream{"BlobIntoAnInteger",
                   Bytes().Digest(kSignature).I64(43200).U16(1).Def(fdBlob, 4, "A").U8(1).I32(1).U8(0).Data,
                   "Invalid data value in stream data", 0}),
    [](const auto& info) { return info.param.Name; });

// Plain records go in a few at a time: whatever fails, the records before it are stored and the first
// failure in the stream's order is the one raised.
TEST_F(StreamTest, RecordsBeforeAFailureStayAndTheFirstFailureIsRaised) {
  struct Case {
    const char* Name;
    std::vector<std::string> Names;  // records (Name, Amount 1); a name "!" is a value cut short
    uint16_t Code;
    int32_t Stored;
  };
  // In the first case a repeats A, as the key ignores case, and the cut value comes two records
  // later, so the key violation is the one raised. The last case has no fault and must return code
  // 0 with all nine stored.
  const Case cases[] = {
      {"a duplicate before a value cut short", {"A", "B", "a", "C", "!"}, VASKOR_KEYVIOL, 2},
      {"a value cut short after five records", {"A", "B", "C", "D", "E", "!"}, VASKOR_LOADSTREAMERROR, 5},
      {"a duplicate as the last record", {"A", "B", "C", "D", "E", "b"}, VASKOR_KEYVIOL, 5},
      {"nine records", {"A", "B", "C", "D", "E", "F", "G", "H", "I"}, 0, 9},
  };
  MakeItems();
  CursorHolder items(OpenItems(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The size is taken from the table, so definition and values match its Name field exactly.
    const uint16_t size = items->GetFieldDefByName("Name")->PhysicalSize;
    Bytes stream;
    stream.Digest(kSignature).I64(43200).U16(2).Def(fdString, size, "Name").Def(fdInteger, 4, "Amount");
    for (const std::string& name : c.Names) {
      if (name == "!") {
        // Announces a value but supplies a single byte of it. As this is the last entry, the
        // stream ends inside the value.
        stream.U8(1).U8('x');
      } else {
        stream.U8(1).Str(name, size).U8(1).I32(1);
      }
    }
    EXPECT_EQ(LoadError(*items, stream.Data, 0, nullptr).Code, c.Code);
    EXPECT_EQ(items->GetRecordCount(), c.Stored);
    // The cases reuse the same names, so the records kept must go before the next load.
    items->EmptyTable();
  }
}

// However records come in (one by one or a few at a time, with auto-increment values given on the way
// or not), each one stored carries the hash of its own fields.
TEST_F(StreamTest, LoadedRecordsCarryTheHashOfTheirFields) {
  MakeSmall("small");
  MakeItems();
  CursorHolder small(OpenCursor("small", true));
  CursorHolder items(OpenItems(true));
  std::vector<std::pair<int32_t, std::string>> rows;
  // Covers each mix of NULL fields: 0 and 6 have neither value, 1 and 5 have both, 2 and 4 only A,
  // and 3 only B.
  for (int32_t i = 0; i < 7; ++i) rows.emplace_back(i % 3 == 0 ? -1 : i, i % 2 == 0 ? "" : std::to_string(i));
  Fill(*small, rows);
  const std::vector<uint8_t> smallStream = small->SaveToStream(0, false);
  for (int32_t i = 0; i < 7; ++i) {
    std::vector<uint8_t> record = NewRecord(*items);
    PutText(*items, record, "Name", "N" + std::to_string(i));
    PutInt(*items, record, "Amount", i);
    items->AppendRecord(record.data(), false, true);
  }
  const std::vector<uint8_t> itemsStream = items->SaveToStream(0, false);
  for (TDataCursor* cursor : {small.get(), items.get()}) {
    // Both streams were saved above, before EmptyTable removes the records they were made from.
    const std::vector<uint8_t>& stream = cursor == small.get() ? smallStream : itemsStream;
    cursor->EmptyTable();
    cursor->LoadFromStream(stream, 0, false, false);
    EXPECT_EQ(cursor->GetRecordCount(), 7);
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      const TMD5Digest hash = cursor->ComputeRecordHash(record.data());
      EXPECT_EQ(0, std::memcmp(record.data() + kRecordHashOffset, hash.data(), hash.size()));
    }
  }
}

// ---- BLOBs

class StreamBlobTest : public StreamTest {
 protected:
  void SetUp() override {
    // The base class must be set up first, since MakeSmall already needs its engine.
    StreamTest::SetUp();
    MakeSmall("docs", {Field(1, "A", fdInteger), Field(2, "Memo", fdBlob, 0, fsMemo)});
  }
  static Bytes DocsHeader() {
    Bytes b;
    TFieldDescriptor memo = Field(2, "Memo", fdBlob, 0, fsMemo);
    // The physical size of the memo is taken from the same Field call as in the table, so the head
    // matches what a save writes.
    b.Digest(kSignature).I64(43200).U16(2).Def(fdInteger, 4, "A").Def(fdBlob, memo.PhysicalSize, "Memo");
    return b;
  }
  std::string MemoOf(TDataCursor& cursor, std::vector<uint8_t>& record) {
    // OpenBlob returns the length, which is 0 for an empty memo; GetBlob is then skipped. FreeBlob
    // has to follow in either case, as the opened BLOB belongs to this record buffer.
    const int32_t size = cursor.OpenBlob(2, record.data(), false, true, false, kBlobOpenReadOnly);
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0) cursor.GetBlob(2, record.data(), false, size, 0, text.data());
    cursor.FreeBlob(2, record.data(), false, false);
    return text;
  }
};

TEST_F(StreamBlobTest, ALargeBlobGoesOutWholeAndComesBack) {
  CursorHolder cursor(OpenCursor("docs", true));
  std::string big(200000, 'q');
  // Changes every seventh letter by its position (a, h, o and so on), so a piece that is lost,
  // repeated or swapped shows up, which a run of q alone would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string("small"), big, std::string()}) {
    std::vector<uint8_t> record = NewRecord(*cursor);
    PutA(*cursor, record, static_cast<int32_t>(text.size()));
    // For the empty text the BLOB is not opened, so Memo stays NULL.
    if (!text.empty()) {
      cursor->OpenBlob(2, record.data(), false, true, false, kBlobOpenReadWrite);
      cursor->PutBlob(2, record.data(), false, static_cast<int32_t>(text.size()), text.data(), 0);
    }
    cursor->AppendRecord(record.data(), false, true);
  }
  const std::vector<uint8_t> stream = cursor->SaveToStream(0, false);
  Bytes expected = DocsHeader();
  // A BLOB value is the byte 1, a 4-byte length and then the content without padding; the NULL
  // memo of the third record is one zero byte.
  expected.U8(1).I32(5).U8(1).I32(5).Text("small");
  expected.U8(1).I32(200000).U8(1).I32(200000).Text(big);
  expected.U8(1).I32(0).U8(0);
  // Must hold before the next check, because mismatch walks both buffers by the length of the
  // first.
  ASSERT_EQ(stream.size(), expected.Data.size());
  // Compares the offset of the first difference with the stream's length, so a failure names a
  // position instead of printing 200,000 bytes.
  EXPECT_EQ(std::mismatch(stream.begin(), stream.end(), expected.Data.begin()).first - stream.begin(),
            static_cast<std::ptrdiff_t>(stream.size()));

  cursor->EmptyTable();
  cursor->LoadFromStream(stream, 0, false, false);
  std::vector<uint8_t> record(cursor->RecordSize());
  std::vector<std::string> memos;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) memos.push_back(MemoOf(*cursor, record));
  ASSERT_EQ(memos.size(), 3u);
  EXPECT_EQ(memos[0], "small");
  // EXPECT_TRUE keeps gtest from printing both large texts when they differ.
  EXPECT_TRUE(memos[1] == big);
  EXPECT_EQ(memos[2], "");
}

TEST_F(StreamBlobTest, MalformedBlobsAreRefusedAfterTheRecordsBeforeThem) {
  struct TCase {
    Bytes Stream;
    std::string Message;
  };
  Bytes good = DocsHeader();
  good.U8(1).I32(1).U8(1).I32(2).Text("hi");
  // After one good record each case breaks in another place: a length of 10 with only three bytes
  // behind it, a negative length, and a length cut after its first byte.
  for (const TCase& c : {TCase{Bytes(good).U8(1).I32(2).U8(1).I32(10).Text("cut"), "Invalid BLOB data value in stream data"},
                         TCase{Bytes(good).U8(1).I32(2).U8(1).I32(-5), "Invalid BLOB field size in stream data"},
                         TCase{Bytes(good).U8(1).I32(2).U8(1).U8(3), "Invalid BLOB field size in stream data"}}) {
    CursorHolder cursor(OpenCursor("docs", true));
    cursor->EmptyTable();
    std::string message;
    EXPECT_EQ(LoadError(*cursor, c.Stream.Data, 0, &message).Code, VASKOR_LOADSTREAMERROR);
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    // The load fails in the middle of a BLOB and must not leave it open in the cursor.
    EXPECT_EQ(cursor->OpenBlobCount(), 0);
  }
}

// ---- Change streams

class ChangeStreamTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    MakeSmall("small");
    cursor_ = OpenCursor("small", true);
    Fill(*cursor_, {{1, "a"}, {2, "b"}, {3, "c"}});
  }
  void TearDown() override {
    // The cursor is a plain pointer and has to be freed before the base class takes down what it
    // works on.
    cursor_->FreeCursor();
    StreamTest::TearDown();
  }
  // A change record: physical number, id, hash of zeros, status, then A and B.
  static Bytes& Change(Bytes& b, int32_t physical, int32_t id, uint8_t status, int32_t a, const std::string& s) {
    // The array of zeros is a temporary that lasts until the end of the statement, which is enough
    // because Raw copies it.
    b.I32(physical).I32(id).Raw(std::array<uint8_t, 16>{}.data(), 16).U8(status);
    // A delete still needs its fields in the stream, so both are written as NULL and the arguments
    // a and s are ignored.
    if (status == 1) return b.U8(0).U8(0);
    return b.U8(1).I32(a).U8(1).Str(s, 4);
  }
  TDataCursor* cursor_ = nullptr;
};

TEST_F(ChangeStreamTest, UpdatesDeletesAndInsertsApply) {
  Bytes stream = SmallHeader();
  Change(stream, 2, 2, 2, 20, "bb");   // update of record 2
  Change(stream, 3, 3, 1, 0, "");      // delete of record 3
  Change(stream, 0, 50, 4, 9, "new");  // insert with its id
  Change(stream, 0, 51, 1, 0, "");     // a deleted insert: nothing
  cursor_->LoadFromStream(stream.Data, 2, false, false);
  // Of three records, 2 is changed and 3 is gone; the insert with id 50 adds one and the deleted
  // insert adds none, which leaves three again.
  const std::vector<std::pair<int32_t, std::string>> expected = {{1, "a"}, {20, "bb"}, {9, "new"}};
  EXPECT_EQ(Rows(*cursor_), expected);
  std::vector<uint8_t> record(cursor_->RecordSize());
  // From behind the last record one step back reaches the inserted one, which must carry the id 50
  // from the stream and not the next free one.
  cursor_->SetToEnd();
  cursor_->GetPriorRecord(record.data());
  EXPECT_EQ(TDataCursor::GetRecordID(record.data()), 50);
  EXPECT_EQ(cursor_->ActiveIndex(), kPrimaryIndexNumber) << "the order is restored";
}

TEST_F(ChangeStreamTest, SavedChangeStreamHoldsOnlyChangedRecordsAndReappliesThem) {
  TDataTable& table = *cursor_->Table();
  TRecord* slot = nullptr;
  // Works on the table's own copy of record 2 to give it the status of an update without going
  // through a cursor. The slot has to be marked dirty and released before the save.
  ASSERT_TRUE(table.GetRecord(nullptr, 2, false, kDirectionNone, slot));
  slot->SetStatus(2);
  slot->SetDirty(true);
  table.ReleaseRecord(slot);
  const std::vector<uint8_t> stream = cursor_->SaveToStream(2, false);
  Bytes expected = SmallHeader();
  const std::vector<uint8_t> image = Stored(table, 2);
  // Only record 2 is expected, although the table holds three: its number, the stored id and hash,
  // and status 2 in front of the fields.
  expected.I32(2).Raw(image.data() + kRecordIdOffset, 4).Raw(image.data() + kRecordHashOffset, 16).U8(2);
  expected.U8(1).I32(2).U8(1).Str("b", 4);
  EXPECT_EQ(stream, expected.Data);
}

// What the callback answers for the failing record and what must follow: whether the load raises,
// which rows remain and how often the callback ran.
struct TActionCase {
  const char* Name;
  TDataAction Action;
  bool Raises;
  std::vector<std::pair<int32_t, std::string>> Rows;
  int Calls;
};

class ChangeStreamActionTest : public ChangeStreamTest, public ::testing::WithParamInterface<TActionCase> {};

TEST_P(ChangeStreamActionTest, TheCallbackDecidesAboutAFailedRecord) {
  Bytes stream = SmallHeader();
  // Number 99 does not exist in a table of three records, so this update fails and the callback is
  // asked.
  Change(stream, 99, 9, 2, 5, "x");   // no such record
  Change(stream, 1, 1, 2, 10, "aa");  // applies unless the load stopped
  std::vector<std::tuple<int32_t, TUpdateType, uint8_t>> calls;
  cursor_->SetOnUpdateError(nullptr, [&](void*, int32_t value, int32_t size, uint8_t*, uint8_t*,
                                         const std::exception&, TUpdateType kind, uint8_t retry, TDataAction& action) {
    EXPECT_EQ(size, cursor_->RecordSize());
    calls.emplace_back(value, kind, retry);
    // On the second call of the Retry case the answer changes to 3, which goes on with the next
    // record. The record would fail at each attempt, so answering with retry again would not end
    // the load.
    action = retry == 1 && GetParam().Action == daRetry ? static_cast<TDataAction>(3) : GetParam().Action;
  });
  // The last argument turns the callback on; setting it on the cursor is not enough.
  const TRaisedError raised = RaisedError([&] { cursor_->LoadFromStream(stream.Data, 2, false, true); });
  EXPECT_EQ(raised.Code, GetParam().Raises ? VASKOR_KEYORRECDELETED : 0);
  EXPECT_EQ(Rows(*cursor_), GetParam().Rows);
  // Stops the test if the number is wrong, since calls[0] is read next.
  ASSERT_EQ(static_cast<int>(calls.size()), GetParam().Calls);
  EXPECT_EQ(std::get<0>(calls[0]), 99);
  EXPECT_EQ(std::get<1>(calls[0]), utUpdate);
  EXPECT_EQ(std::get<2>(calls[0]), 0);
  if (calls.size() > 1) {
    // The retry count goes from 0 to 1 when the same record is offered again.
    EXPECT_EQ(std::get<2>(calls[1]), 1);
  }
}

// The rows when the load stopped at the first change; kNextApplied below is the result when it
// went on to the second.
const std::vector<std::pair<int32_t, std::string>> kUnchanged = {{1, "a"}, {2, "b"}, {3, "c"}};
const std::vector<std::pair<int32_t, std::string>> kNextApplied = {{10, "aa"}, {2, "b"}, {3, "c"}};

// Fail and Abort both stop the load, but only Fail raises the error. Retry and GoOn reach the
// second change, Retry after two calls and GoOn after one.
INSTANTIATE_TEST_SUITE_P(Cases, ChangeStreamActionTest,
                         ::testing::Values(TActionCase{"Fail", daFail, true, kUnchanged, 1},
                                           TActionCase{"Abort", daAbort, false, kUnchanged, 1},
                                           TActionCase{"Retry", daRetry, false, kNextApplied, 2},
                                           TActionCase{"GoOn", static_cast<TDataAction>(3), false, kNextApplied, 1}),
                         [](const auto& info) { return info.param.Name; });

TEST_F(ChangeStreamTest, WithoutTheCallbackAFailureRaises) {
  Bytes stream = SmallHeader();
  Change(stream, 99, 9, 2, 5, "x");
  // The callback flag is false, so the error goes straight to the caller, with the same code as
  // under daFail.
  EXPECT_EQ(RaisedError([&] { cursor_->LoadFromStream(stream.Data, 2, false, false); }).Code, VASKOR_KEYORRECDELETED);
}

TEST_F(StreamTest, ProgressEndsAtOneHundredAndAnEmptyStreamOnlyReportsIt) {
  MakeSmall("small");
  CursorHolder cursor(OpenCursor("small", true));
  std::vector<int> seen;
  cursor->SetOnProgress(nullptr, [&](void*, int percent) { seen.push_back(percent); });
  cursor->LoadFromStream({}, 0, true, false);
  // A stream of no bytes is not refused for its missing signature; the load does nothing but
  // report 100 once.
  EXPECT_EQ(seen, std::vector<int>{100});
  seen.clear();
  Fill(*cursor, {{1, "a"}, {2, "b"}});
  const std::vector<uint8_t> stream = cursor->SaveToStream(0, true);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  seen.clear();
  cursor->LoadFromStream(stream, 0, true, false);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // The loaded records are added to the two already there, since mode 0 gives them new ids instead
  // of replacing any.
  EXPECT_EQ(cursor->GetRecordCount(), 4);
}

}  // namespace
}  // namespace vaskor::test
