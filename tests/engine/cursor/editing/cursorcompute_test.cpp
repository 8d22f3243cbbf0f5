// Computed fields of a cursor: values worked out over every record the cursor loads, receives or has
// a field put into, through the cursor's column reader; an expression that fails; and records whose
// computed part lies behind the stored record, which must never be written or read past a buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/exprwire.h"
#include "engine/storage/sharing/requests.h"
#include "tests/engine/cursor/cursoreditfixture.h"
#include "tests/engine/cursor/remotecursorfixture.h"
#include "tests/engine/runtime/exprnodes.h"
#include "tests/support/scripted_peer.h"

namespace vaskor::test {
namespace {

// ---- Expression trees as the verifier leaves them

namespace ex = vaskor::exprnodes;

// Builds a column leaf as a tree needs it: the test's tree helper makes the node, then the field
// number and subtype are set on it. The size passed is that of the value, not of the declared
// field: 4 for an integer, 21 for Name, which is declared as 20, and 1 for a memo.
TExpToken* ColumnNode(int16_t fieldNo, const std::string& name, TFieldDataType type, int32_t size,
                      TFieldSubType subType = fsNone) {
  TExpToken* node = ex::Col(name, type, size);
  node->FieldNo = fieldNo;
  node->SubType = subType;
  return node;
}

// Makes an ordinary field definition and ties it to its tree by number. The id must be the one
// AddComputedExpression returned, or for a definition sent over the wire the one the sender chose.
// OpenResult replaces the id of its extra field, so a caller may pass 0 there.
TFieldDescriptor ComputedField(uint16_t number, const std::string& name, TFieldDataType type, uint16_t size,
                               uint32_t expressionId, TFieldSubType subType = fsNone) {
  TFieldDescriptor field = Field(number, name, type, size, subType);
  field.Computed = 1;
  field.ExpressionId = expressionId;
  return field;
}

// ---- Reading a record image

std::optional<int32_t> IntAt(TDataCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
  int32_t value = 0;
  bool isNull = false;
  cursor.GetField(field, record.data(), isNull, &value);
  if (isNull) return std::nullopt;
  return value;
}

std::optional<std::string> TextAt(TDataCursor& cursor, const std::vector<uint8_t>& record, int32_t field) {
  // One byte more than the field's physical size, all zero, so that the string built from the
  // buffer below ends inside it even when the text fills the field.
  std::vector<char> text(cursor.GetFieldDef(field)->PhysicalSize + 1u, 0);
  bool isNull = false;
  cursor.GetField(field, record.data(), isNull, text.data());
  if (isNull) return std::nullopt;
  return std::string(text.data());
}

// Stored fields of "lines" and the computed ones a result cursor adds behind them.
constexpr int32_t kName = 1;
constexpr int32_t kQty = 2;
constexpr int32_t kPrice = 3;
constexpr int32_t kNote = 4;       // memo, text-indexed
// Computed numbers go on from the stored ones without a gap and must match the order in which
// OpenResult pushes the fields. The next free number is 11, which the failing expression takes.
constexpr int32_t kTotal = 5;      // Qty * Price
constexpr int32_t kLabel = 6;      // Name + '!'
constexpr int32_t kNoteText = 7;   // Note, as a string of 12
constexpr int32_t kNoteEnd = 8;    // Note + '.'
constexpr int32_t kFruity = 9;     // TEXTSEARCH('fruit', Note)
constexpr int32_t kNoteBlob = 10;  // Note, as a BLOB field

// Gives the tests one small table and two ways to open it: plainly, or through OpenResult with
// computed fields added to that cursor alone. The table on disk keeps its four stored fields,
// which is what lets a plain cursor check what a computing one wrote.
class ComputeTest : public EditTest {
 protected:
  // "lines", in name order: Apple (3 x 7, "red fruit"), Fig (no quantity, 5, no note), Pear (2 x -4,
  // "a green pear, sweet").
  void MakeLines() {
    std::vector<TFieldDescriptor> fields = {Field(kName, "Name", fdString, 20), Field(kQty, "Qty", fdInteger),
                                            Field(kPrice, "Price", fdInteger),
                                            Field(kNote, "Note", fdBlob, 0, fsMemo)};
    std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
    // The index on Name decides the reading order that kLines expects: Apple, Fig, Pear.
    indexes[0].FieldNumbers[0] = kName;
    indexes[kTextIndexSlot].FieldNumbers[0] = kNote;
    {
      // The block ends the creating cursor before the table is opened again for the appends.
      CursorHolder creator(NewCursor("lines", true));
      creator->CreateTable(0, 1, 0, false, "", "Lines", 4096, 64, 0, nullptr, {}, {}, false, fields, 0,
                           indexes, false);
    }
    CursorHolder cursor(OpenCursor("lines"));
    // The rows go in out of name order, so a walk that followed the order of insertion would not
    // match kLines.
    AppendLine(*cursor, "Pear", 2, -4, "a green pear, sweet");
    AppendLine(*cursor, "Apple", 3, 7, "red fruit");
    AppendLine(*cursor, "Fig", std::nullopt, 5, std::nullopt);
  }

  void AppendLine(TDataCursor& cursor, const std::string& name, std::optional<int32_t> qty, int32_t price,
                  std::optional<std::string> note) {
    std::vector<uint8_t> record = NewRecord(cursor);
    cursor.PutField(kName, record.data(), false, false, name.c_str());
    // A missing quantity is simply not put, so the field stays NULL as NewRecord left it. Fig
    // depends on this for its NULL Total.
    if (qty) cursor.PutField(kQty, record.data(), false, false, &*qty);
    cursor.PutField(kPrice, record.data(), false, false, &price);
    if (note) {
      // The memo has to be open on this record image before bytes are put into it, and it stays
      // open until the record is appended; it is freed only after that.
      cursor.OpenBlob(kNote, record.data(), false, false, false, kBlobOpenReadWrite);
      cursor.PutBlob(kNote, record.data(), false, static_cast<int32_t>(note->size()), note->data(), 0);
    }
    cursor.AppendRecord(record.data(), true, true);
    if (note) cursor.FreeBlob(kNote, record.data(), false, false);
  }

  // The cursor on "lines" with the computed fields of the constants above behind the stored ones, and
  // `extra` (with its tree) after them when given.
  TDataCursor* OpenResult(std::optional<TFieldDescriptor> extra = std::nullopt,
                          TExpToken* extraTree = nullptr) {
    TDataCursor* cursor = OpenCursor("lines");
    std::vector<TFieldDescriptor> fields;
    // SetResultFieldDefs takes the whole list, so the stored definitions are copied first and keep
    // numbers 1 to 4.
    for (int32_t n = 1; n <= cursor->FieldCount(); ++n) fields.push_back(*cursor->GetFieldDef(n));
    // Each tree is registered before its field is built, because the definition needs the returned
    // id. The trees are handed to the cursor and not freed here, unlike those in
    // WriteComputedDefinitions.
    const uint32_t total =
        cursor->AddComputedExpression(ex::Binary(ecMultiply, ColumnNode(kQty, "Qty", fdInteger, 4),
                                                 ColumnNode(kPrice, "Price", fdInteger, 4), fdInteger, 4));
    // The sizes add up: 21 for Name and 1 for the exclamation mark give 22.
    const uint32_t label = cursor->AddComputedExpression(
        ex::Binary(ecAdd, ColumnNode(kName, "Name", fdString, 21), ex::Str("!"), fdString, 22));
    // The tree is the bare memo column and cuts nothing itself. The cut comes from the field's
    // size of 12, which turns "a green pear, sweet" into "a green pear".
    const uint32_t noteText = cursor->AddComputedExpression(ColumnNode(kNote, "Note", fdBlob, 1, fsMemo));
    // The node's size of 2 counts the memo as 1 and does not limit the result: the 20 characters
    // of "a green pear, sweet." are expected whole in a field of 40.
    const uint32_t noteEnd = cursor->AddComputedExpression(
        ex::Binary(ecAdd, ColumnNode(kNote, "Note", fdBlob, 1, fsMemo), ex::Str("."), fdString, 2));
    const uint32_t fruity = cursor->AddComputedExpression(
        ex::Fn(ecTextSearch, {ex::Str("fruit"), ColumnNode(kNote, "note", fdBlob, 1, fsMemo)}, fdBoolean, 2));
    // The same tree as for NoteText; only the type of the receiving field differs, and with it the
    // expected outcome, a NULL BLOB field instead of text.
    const uint32_t noteBlob = cursor->AddComputedExpression(ColumnNode(kNote, "Note", fdBlob, 1, fsMemo));
    fields.push_back(ComputedField(kTotal, "Total", fdInteger, 0, total));
    fields.push_back(ComputedField(kLabel, "Label", fdString, 30, label));
    fields.push_back(ComputedField(kNoteText, "NoteText", fdString, 12, noteText));
    fields.push_back(ComputedField(kNoteEnd, "NoteEnd", fdString, 40, noteEnd));
    fields.push_back(ComputedField(kFruity, "Fruity", fdBoolean, 0, fruity));
    fields.push_back(ComputedField(kNoteBlob, "NoteBlob", fdBlob, 0, noteBlob, fsMemo));
    if (extra) {
      // The id in the caller's definition is overwritten, but its field number is kept, so it must
      // already follow kNoteBlob.
      extra->ExpressionId = cursor->AddComputedExpression(extraTree);
      fields.push_back(*extra);
    }
    cursor->SetResultFieldDefs(fields);
    return cursor;
  }
};

// Only the columns that can be NULL in these rows are optional. Label and NoteEnd have a value in
// every row, since Name is always set and a NULL memo adds nothing to the full stop.
struct ExpectedLine {
  std::string Name;
  std::optional<int32_t> Total;
  std::string Label;
  std::optional<std::string> NoteText;
  std::string NoteEnd;
  bool Fruity;
};

// In name order, which the forward and backward walks rely on; tests also pick Apple as entry 0
// and Fig as entry 1. Apple's total is 3 x 7 = 21 and Pear's 2 x -4 = -8, while Fig has no
// quantity and so no total.
const std::vector<ExpectedLine> kLines = {
    {"Apple", 21, "Apple!", "red fruit", "red fruit.", true},
    {"Fig", std::nullopt, "Fig!", std::nullopt, ".", false},
    {"Pear", -8, "Pear!", "a green pear", "a green pear, sweet.", false},
};

void ExpectLine(TDataCursor& cursor, const std::vector<uint8_t>& record, const ExpectedLine& line) {
  SCOPED_TRACE(line.Name);
  EXPECT_EQ(TextAt(cursor, record, kName), line.Name);
  EXPECT_EQ(IntAt(cursor, record, kTotal), line.Total) << "arithmetic, NULL with a NULL operand";
  EXPECT_EQ(TextAt(cursor, record, kLabel), line.Label);
  EXPECT_EQ(TextAt(cursor, record, kNoteText), line.NoteText) << "a memo cut to the field's size";
  EXPECT_EQ(TextAt(cursor, record, kNoteEnd), line.NoteEnd) << "a NULL memo concatenates as empty";
  // Both start at values that a correct read must replace: a GetField that set nothing would leave
  // isNull true and fail the next check. The 16-bit variable matches the size of 2 given to the
  // boolean node.
  int16_t fruity = -1;
  bool isNull = true;
  cursor.GetField(kFruity, record.data(), isNull, &fruity);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(fruity != 0, line.Fruity);
  // No computed value has a place in the BLOB file: the field stays NULL without a reference.
  const uint8_t* blob = record.data() + cursor.GetFieldDef(kNoteBlob)->RecordOffset;
  // The first byte of a field tells whether it holds a value, and the four after it are the
  // reference. In buffers filled with 0xEE both are zero only if the cursor wrote them.
  EXPECT_EQ(blob[0], 0);
  EXPECT_EQ(GetInt32LE(blob + 1), 0);
}

TEST_F(ComputeTest, EveryRecordReadComesWithItsComputedFields) {
  MakeLines();
  CursorHolder cursor(OpenResult());
  ASSERT_TRUE(cursor->HasComputedFields());
  ASSERT_EQ(cursor->CurrentRecord()->PayloadSize(), cursor->RecordSize())
      << "the current record holds the computed fields";
  // Filled with 0xEE rather than zero, so that a computed field the cursor failed to write cannot
  // pass for NULL or empty.
  std::vector<uint8_t> record(cursor->RecordSize(), 0xEE);

  cursor->SetToBegin();
  for (const ExpectedLine& line : kLines) {
    ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
    ExpectLine(*cursor, record, line);
  }
  EXPECT_EQ(cursor->GetNextRecord(record.data()), VASKOR_EOF);
  // After the end was reached, the first step back must give the last record, so the expected rows
  // are taken from Pear to Apple.
  for (auto line = kLines.rbegin(); line != kLines.rend(); ++line) {
    ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
    ExpectLine(*cursor, record, *line);
  }
  // A find and a read of the current record see the same values.
  std::vector<uint8_t> wanted(cursor->RecordSize(), 0);
  // Putting Name also computes the fields that lie behind the stored part, so even a search key
  // needs a buffer of the full RecordSize.
  cursor->PutField(kName, wanted.data(), false, false, "Fig");
  ASSERT_TRUE(cursor->Find(false, wanted.data(), 1, 0, false, record.data()));
  ExpectLine(*cursor, record, kLines[1]);
  // Wiped so that the values checked next come from this read and are not left over from the find.
  std::fill(record.begin(), record.end(), 0xEE);
  ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
  ExpectLine(*cursor, record, kLines[1]);
  EXPECT_EQ(cursor->OpenBlobCount(), 0) << "the column reader frees every BLOB it opened";
  EXPECT_FALSE(cursor->Computing());
}

TEST_F(ComputeTest, PuttingAStoredFieldRecomputesAndOnlyTheStoredRecordIsWritten) {
  MakeLines();
  CursorHolder cursor(OpenResult());
  std::vector<uint8_t> record = NewRecord(*cursor);
  cursor->PutField(kName, record.data(), false, false, "Quince");
  EXPECT_EQ(TextAt(*cursor, record, kLabel), "Quince!");
  const int32_t qty = 6;
  const int32_t price = 4;
  cursor->PutField(kQty, record.data(), false, false, &qty);
  // Each put recomputes at once: with Qty 6 and no Price the total is NULL, and after Price 4 it
  // is 24.
  EXPECT_EQ(IntAt(*cursor, record, kTotal), std::nullopt) << "Price is still NULL";
  cursor->PutField(kPrice, record.data(), false, false, &price);
  EXPECT_EQ(IntAt(*cursor, record, kTotal), 24);
  // A computed field takes no value from the caller.
  const int32_t forced = 99;
  cursor->PutField(kTotal, record.data(), false, false, &forced);
  EXPECT_EQ(IntAt(*cursor, record, kTotal), 24);
  cursor->AppendRecord(record.data(), true, true);

  // A cursor without computed fields reads the record back: its image and hash are those of the stored
  // fields alone.
  const auto expectStored = [&](int32_t expectedQty) {
    CursorHolder plain(OpenCursor("lines"));
    // Guards the premise of the test: if both cursors had records of one size, the checks below
    // would say nothing about where the computed part goes. An ASSERT in this lambda leaves only
    // the lambda, not the test.
    ASSERT_LT(plain->RecordSize(), cursor->RecordSize());
    std::vector<uint8_t> image(plain->RecordSize());
    // Quince sorts behind Pear, so the new record is the last one by name and one step back from
    // the end reaches it.
    plain->SetToEnd();
    ASSERT_EQ(plain->GetPriorRecord(image.data()), 0);
    EXPECT_EQ(TextAt(*plain, image, kName), "Quince");
    EXPECT_EQ(IntAt(*plain, image, kQty), expectedQty);
    // The hash is worked out again over the plain image and compared with the one stored in the
    // record. Had the computing cursor hashed its computed bytes too, the two would differ.
    const TMD5Digest hash = plain->ComputeRecordHash(image.data());
    EXPECT_EQ(0, std::memcmp(hash.data(), image.data() + kRecordHashOffset, hash.size()));
  };
  expectStored(6);

  // Modified through the computing cursor, the stored part changes and the values follow.
  cursor->SetToEnd();
  ASSERT_EQ(cursor->GetPriorRecord(record.data()), 0);
  // The current record is read with true ahead of ModifyRecord; the plain reads in these tests
  // pass false.
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  const int32_t more = 10;
  cursor->PutField(kQty, record.data(), false, false, &more);
  cursor->ModifyRecord(record.data(), true, true);
  // Read back from the cursor instead of trusting the edited buffer, so the total of 10 x 4 = 40
  // belongs to the record as modified.
  ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
  EXPECT_EQ(IntAt(*cursor, record, kTotal), 40);
  expectStored(10);
}

TEST_F(ComputeTest, AFailingExpressionRaisesAndTheCursorComputesAgainAfterwards) {
  MakeLines();
  // SQRT of Pear's price of -4 is an invalid floating-point operation.
  TFieldDescriptor root = ComputedField(11, "Root", fdFloat, 0, 0);
  CursorHolder cursor(
      OpenResult(root, ex::Fn(ecSqrt, {ColumnNode(kPrice, "Price", fdInteger, 4)}, fdFloat, 8)));
  std::vector<uint8_t> record(cursor->RecordSize());
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  double value = 0;
  bool isNull = true;
  cursor->GetField(11, record.data(), isNull, &value);
  EXPECT_DOUBLE_EQ(value, std::sqrt(7.0));
  // Fig's price of 5 has a root, so this read succeeds and leaves Pear as the next record, the one
  // that must raise.
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);

  EXPECT_EQ(RaisedError([&] { cursor->GetNextRecord(record.data()); }).Code, VASKOR_SQLEXEC);
  // The error leaves the computation halfway, so the computing state and the open memos must be
  // undone on that path as well; otherwise the reads below would start from a cursor that still
  // believes it is computing.
  EXPECT_FALSE(cursor->Computing());
  EXPECT_EQ(cursor->OpenBlobCount(), 0);
  cursor->SetToBegin();
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  ExpectLine(*cursor, record, kLines[0]);
}

TEST_F(ComputeTest, ATableImageIsNeverComputedIntoPastItsEnd) {
  MakeLines();
  CursorHolder cursor(OpenResult());
  // Exactly the stored record's length: the computed fields, which lie behind it, must stay out.
  std::vector<uint8_t> image(static_cast<size_t>(cursor->Table()->GetRecordSize()));
  const int32_t qty = 5;
  // PutTableField works on an image in the table's own layout, where PutField would expect room
  // for the computed fields. Stored fields have the same offsets in both, so IntAt can read the
  // result.
  cursor->PutTableField(kQty, image.data(), false, &qty);
  cursor->PutTableField(kName, image.data(), false, "Lime");
  EXPECT_EQ(IntAt(*cursor, image, kQty), 5);
  EXPECT_FALSE(cursor->Computing());
}

TEST_F(ComputeTest, ADefinitionReachingPastTheRecordIsReportedNotRead) {
  MakeLines();
  CursorHolder cursor(OpenResult());
  TFieldDescriptor* qty = cursor->GetFieldDef(kQty);
  // The definition is changed in place in the cursor. An integer field takes 5 bytes, a flag and 4
  // of value, so starting 2 bytes before the end it would reach 3 bytes past the record.
  qty->RecordOffset = static_cast<uint16_t>(cursor->RecordSize() - 2);
  std::vector<uint8_t> record(cursor->RecordSize());
  EXPECT_EQ(RaisedError([&] {
              cursor->SetToBegin();
              cursor->GetNextRecord(record.data());
            }).Code,
            VASKOR_HEADERCORRUPT);
  EXPECT_FALSE(cursor->Computing());
}

// ---- A remote result cursor

class ComputeRemote : public RemoteCursorTest {};

// Writes the cursor state that goes ahead of each record and into the reply to the open. The order
// and widths of the writes are the wire format, so none may be moved or resized alone.
void WriteStateOnRecord(TFrameWriter& w, int32_t n) {
  w.WriteInt32(n);
  w.WriteInt32(n);
  w.WriteInt32(3);
  w.WriteInt32(3);
  w.WriteInt32(0);
  w.WriteDouble(45000.5);
  w.WriteUInt32(3);
  // The record number fills a single byte at the end of the key, so n must stay below 256.
  const std::vector<uint8_t> key = {1, 0x80, 0, 0, static_cast<uint8_t>(n)};
  w.WriteParam(key.data(), key.size());
  w.WriteBool(false);
  w.WriteBool(false);
}

// The stored part of an "orders" record as a server sends it: no computed bytes behind it.
std::vector<uint8_t> OrderRecord(const std::string& name, std::optional<int32_t> amount) {
  const std::vector<TFieldDescriptor> fields = RemoteOrderFields();
  std::vector<uint8_t> record(kRemoteOrdersRecordSize, 0);
  record[fields[0].RecordOffset] = 1;
  // No terminator is copied; the zero-filled record supplies it, so the name must be shorter than
  // the field.
  std::memcpy(record.data() + fields[0].RecordOffset + 1, name.data(), name.size());
  // Without an amount the flag byte stays 0, which makes the field NULL and later its computed
  // product too.
  if (amount) {
    record[fields[1].RecordOffset] = 1;
    PutInt32LE(record.data() + fields[1].RecordOffset + 1, *amount);
  }
  return record;
}

// Sends the number of fields, then each definition, and behind each computed one the length and
// bytes of its expression. The ids 77 and 78 are chosen here, so the receiving cursor has to take
// them from the wire.
void WriteComputedDefinitions(TFrameWriter& w) {
  std::vector<TFieldDescriptor> fields = RemoteOrderFields();
  fields.push_back(ComputedField(3, "Twice", fdInteger, 0, 77));
  fields.push_back(ComputedField(4, "Tagged", fdString, 30, 78));
  TExpToken* twice = ex::Binary(ecMultiply, ColumnNode(2, "Amount", fdInteger, 4),
                                ColumnNode(2, "Amount", fdInteger, 4), fdInteger, 4);
  TExpToken* tagged = ex::Binary(ecAdd, ColumnNode(1, "Name", fdString, 21), ex::Str("#"), fdString, 22);
  w.WriteUInt16(static_cast<uint16_t>(fields.size()));
  std::array<uint8_t, kFieldDescriptorSize> image{};
  for (const TFieldDescriptor& d : fields) {
    d.Encode(image.data());
    w.WriteParam(image.data(), image.size());
    // A stored field has no expression, and the reader expects the next definition straight after
    // it.
    if (d.Computed == 0) continue;
    std::vector<uint8_t> wire;
    WriteExpression(d.FieldNumber == 3 ? twice : tagged, wire, kEngineVersion);
    w.WriteInt32(static_cast<int32_t>(wire.size()));
    w.WriteParam(wire.data(), wire.size());
  }
  // The trees were only written out as bytes and no cursor took them over, so they are freed here.
  FreeExpression(twice);
  FreeExpression(tagged);
}

TEST_F(ComputeRemote, ReceivedRecordsAreComputedFromTheDefinitionsOnTheWire) {
  TDataCursor* cursor = OpenServed(
      "orders",
      [](TFrameWriter& w) {
        WriteTableStructure(w, RemoteOrders());
        WriteStateOnRecord(w, 1);
        w.WriteUInt8(0);
      },
      [](TPeerConnection& peer) {
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_EXECUTESTMT);
        peer.Reply(0, WriteComputedDefinitions);
        EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_GETNEXTRECORD);
        peer.Reply(0, [](TFrameWriter& w) {
          const std::vector<std::pair<std::string, std::optional<int32_t>>> rows = {{"Ann", 21},
                                                                                    {"Bo", std::nullopt}};
          // Both rows travel in one reply, each with its own result code and state, because the
          // script answers a single request for records.
          for (size_t i = 0; i < rows.size(); ++i) {
            w.WriteInt16(0);
            WriteStateOnRecord(w, static_cast<int32_t>(i + 1));
            const std::vector<uint8_t> record = OrderRecord(rows[i].first, rows[i].second);
            w.WriteParam(record.data(), record.size());
          }
        });
      });
  ASSERT_NE(cursor, nullptr);
  ReadResultFieldDefs(*cursor);
  ASSERT_TRUE(cursor->HasComputedFields());
  // Twice adds 5 bytes, a flag and 4 of value; Tagged adds 32, a flag, 30 characters and a
  // terminator.
  ASSERT_EQ(cursor->RecordSize(), kRemoteOrdersRecordSize + 5 + 32);
  // Set before the first read so that the reply with two records is asked for and kept. A second
  // request would find no answer in the script.
  cursor->SetReadAheadCount(2);
  std::vector<uint8_t> record(cursor->RecordSize(), 0xEE);
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0);
  EXPECT_EQ(IntAt(*cursor, record, 3), 441);
  EXPECT_EQ(TextAt(*cursor, record, 4), "Ann#");
  ASSERT_EQ(cursor->GetNextRecord(record.data()), 0) << "from the kept reply";
  EXPECT_EQ(IntAt(*cursor, record, 3), std::nullopt);
  EXPECT_EQ(TextAt(*cursor, record, 4), "Bo#");
  cursor->Destroy();
}

}  // namespace
}  // namespace vaskor::test
