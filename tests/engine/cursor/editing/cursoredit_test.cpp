// Tests of record editing: field values in record images, defaults, constraints, auto-increment, record
// ids and hashes, and append, modify and delete with their keys in every index, checked against what
// the data file and the B+trees hold; duplicate keys and failed checks write nothing; the optimistic
// check between two cursors; triggers and error events through the engine's hooks; free slots reused.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/storage/files/physicalfile.h"
#include "engine/storage/sharing/remotesession.h"
#include "platform/os/os.h"
#include "platform/rtl/bcd.h"
#include "tests/engine/cursor/cursoreditfixture.h"

namespace vaskor::test {
namespace {

// ---- Field values

TEST_F(EditTest, PutFieldNormalizesStringsBooleansAndNulls) {
  // Each field differs from "Plain" in one trait (fixed width, letter case, type), so a case that
  // fails below points at the rule that broke. All of them share one record image, and a case
  // overwrites what the one before it left.
  std::vector<TFieldDescriptor> fields = {
      Field(1, "Plain", fdString, 8), Field(2, "Fixed", fdString, 8, fsFixedChar),
      Field(3, "Lower", fdString, 8), Field(4, "Upper", fdString, 8),
      Field(5, "Flag", fdBoolean),    Field(6, "Count", fdInteger)};
  fields[2].CharCase = kCaseLower;
  fields[3].CharCase = kCaseUpper;
  Place(fields);
  CreateTable("values", 0, {}, fields, 0);
  CursorHolder cursor(OpenCursor("values"));
  std::vector<uint8_t> record = NewRecord(*cursor);

  struct Case {
    const char* Field;
    std::string Text;
    std::string Stored;
  };
  // A plain string loses its trailing blanks, and one of blanks alone ends up empty. Ten letters
  // in a field of eight are cut to "abcdefgh". A fixed-width field keeps its blanks, so "ab  "
  // comes back with both. The last value is three bytes long, but its text stops at the embedded
  // zero, which leaves "a".
  const std::vector<Case> cases = {
      {"Plain", "ab  ", "ab"},
      {"Plain", "   ", ""},
      {"Plain", "abcdefghij", "abcdefgh"},
      {"Fixed", "ab  ", "ab  "},
      {"Lower", "MiXeD", "mixed"},
      {"Upper", "MiXeD", "MIXED"},
      {"Plain", std::string("a\0b", 3), "a"},
  };
  for (const Case& c : cases) {
    PutText(*cursor, record, c.Field, c.Text);
    EXPECT_EQ(GetText(*cursor, record, c.Field), c.Stored) << c.Field << " '" << c.Text << "'";
    bool isNull = false;
    cursor->GetField(Number(*cursor, c.Field), record.data(), isNull, nullptr);
    // Empty and null are one state for a string: the "   " case trims to nothing and must then
    // read as null, although the case before it left "ab" in the same field.
    EXPECT_EQ(isNull, c.Stored.empty()) << c.Field << " '" << c.Text << "'";
  }

  // Any non-zero input counts as true and is stored as 1, so 7 goes in and 1 comes out. Keys and
  // hashes built from the stored bytes then see one form of true.
  uint8_t flag[2];
  PutInt16LE(flag, 7);
  cursor->PutField(Number(*cursor, "Flag"), record.data(), false, false, flag);
  uint8_t read[2] = {};
  bool isNull = true;
  cursor->GetField(Number(*cursor, "Flag"), record.data(), isNull, read);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(GetInt16LE(read), 1);

  // Setting null must also wipe the value: after 42 the read gives 0 along with the null flag. A
  // leftover 42 would make two null fields differ byte for byte.
  PutInt(*cursor, record, "Count", 42);
  PutNull(*cursor, record, "Count");
  EXPECT_EQ(GetInt(*cursor, record, "Count", &isNull), 0);
  EXPECT_TRUE(isNull);
}

TEST_F(EditTest, RecordIdAndHashAreHeaderFieldsThatPutFieldLeavesAlone) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  std::vector<uint8_t> record = NewRecord(*cursor);
  // The id is written straight into the header because PutField ignores this field number. Had
  // PutField stored the bytes 1, 2, 3, 0, the id would read 197121 instead of 77, and the first
  // hash byte would be 1 instead of 0.
  PutInt32LE(record.data() + kRecordIdOffset, 77);
  uint8_t value[16] = {1, 2, 3};
  cursor->PutField(kRecordIdKeyField, record.data(), false, false, value);
  cursor->PutField(kRecordHashKeyField, record.data(), false, false, value);
  EXPECT_EQ(GetInt32LE(record.data() + kRecordIdOffset), 77);
  EXPECT_EQ(record[kRecordHashOffset], 0);

  // Reading does accept the header field numbers that writing ignores. A null output pointer asks
  // for the null flag alone, and a header field reports itself as not null.
  bool isNull = true;
  uint8_t id[4] = {};
  cursor->GetTableField(kRecordIdKeyField, record.data(), isNull, id);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(GetInt32LE(id), 77);
  cursor->GetField(-2, record.data(), isNull, nullptr);
  EXPECT_FALSE(isNull);
}

TEST_F(EditTest, InitRecordAppliesDefaultsOfEveryKind) {
  std::vector<TFieldDescriptor> fields = {
      Field(1, "Text", fdString, 10),  Field(2, "Blanks", fdString, 10), Field(3, "Guid", fdString, 40),
      Field(4, "Count", fdInteger),    Field(5, "Small", fdSmallInt),    Field(6, "Flag", fdBoolean),
      Field(7, "Ratio", fdFloat),      Field(8, "Day", fdDate),          Field(9, "Big", fdLargeInt),
      Field(10, "Stamp", fdTimeStamp), Field(11, "Today", fdDate),       Field(12, "Price", fdBCD),
      Field(13, "Plain", fdInteger)};
  fields[0].DefaultValue = "hello";
  fields[1].DefaultValue = "   ";
  fields[2].DefaultValue = "current_guid";
  fields[3].DefaultValue = "-12";
  fields[4].DefaultValue = "300";
  fields[5].DefaultValue = "True";
  fields[6].DefaultValue = "2.5";
  fields[7].DefaultValue = "2000-01-02";
  fields[8].DefaultValue = "9000000000";
  fields[9].DefaultValue = "2000-01-02 12:00";
  fields[10].DefaultValue = "CURRENT_DATE";
  fields[11].DefaultValue = "1.25";
  fields[11].Decimals = 2;
  Place(fields);
  CreateTable("defaults", 0, {}, fields, 0);
  CursorHolder cursor(OpenCursor("defaults"));
  // The buffer starts full of 0xEE so that a byte InitRecord fails to set shows up. The last check
  // depends on this: "Plain" has no default, must be null, and must still hold 0 in its value
  // bytes.
  std::vector<uint8_t> record(cursor->RecordSize(), 0xEE);
  cursor->InitRecord(record.data());

  EXPECT_EQ(GetText(*cursor, record, "Text"), "hello");
  bool isNull = false;
  cursor->GetField(Number(*cursor, "Blanks"), record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  // A GUID in text form has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all, which
  // fits the field of 40. The value differs on each run, so its length is what can be checked.
  EXPECT_EQ(GetText(*cursor, record, "Guid").size(), 38u);
  EXPECT_EQ(GetInt(*cursor, record, "Count"), -12);
  // Points at a field's value inside the record image. The extra 1 steps over the null flag byte
  // that stands in front of the value.
  const auto at = [&](const char* name) {
    return record.data() + cursor->GetFieldDefByName(name)->RecordOffset + 1;
  };
  EXPECT_EQ(GetInt16LE(at("Small")), 300);
  EXPECT_EQ(GetInt16LE(at("Flag")), 1);
  EXPECT_EQ(GetDoubleLE(at("Ratio")), 2.5);
  // Dates are stored as a day number. A time stamp is that day in milliseconds plus the time of
  // day, so noon adds 12 * 3600000 = 43200000 to day * 86400000.
  const int32_t day = DateTimeToTimeStamp(EncodeDate(2000, 1, 2)).Date;
  EXPECT_EQ(GetInt32LE(at("Day")), day);
  EXPECT_EQ(GetInt64LE(at("Big")), 9000000000LL);
  EXPECT_EQ(GetDoubleLE(at("Stamp")), day * 86400000.0 + 12 * 3600000.0);
  EXPECT_EQ(GetInt32LE(at("Today")), DateTimeToTimeStamp(NowLocal()).Date);
  // A currency value carries four implied decimals, so the default "1.25" reads back as 12500
  // although the field itself keeps two decimals.
  EXPECT_EQ(BcdToCurrency(at("Price")), 12500);
  cursor->GetField(Number(*cursor, "Plain"), record.data(), isNull, nullptr);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(GetInt32LE(at("Plain")), 0);
}

// ---- Append

TEST_F(EditTest, AppendStoresTheRecordWithIdHashAndAKeyInEveryIndex) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  // Keeps the caller's buffers as the appends left them, because the loop below also checks what
  // an append writes back into the record it was given.
  std::vector<std::vector<uint8_t>> appended;
  for (const auto& [name, amount] :
       std::vector<std::pair<std::string, int32_t>>{{"Pear", 30}, {"Apple", 10}, {"Fig", 30}}) {
    appended.push_back(Append(*cursor, name, amount));
  }

  ASSERT_EQ(table.GetPhysicalRecordCount(), 3);
  EXPECT_EQ(table.GetRecordCount(), 3u);
  EXPECT_EQ(table.GetLastRecordID(), 3);
  EXPECT_EQ(table.GetLastAutoIncValue(), 3);
  // The table starts empty, so slot number, record id and auto-increment value all run 1, 2, 3
  // together, and one loop counter can stand for the three.
  for (int32_t n = 1; n <= 3; ++n) {
    const std::vector<uint8_t> stored = Stored(table, n);
    EXPECT_EQ(stored[kRecordStatusOffset], 0);
    EXPECT_EQ(GetInt32LE(stored.data() + kRecordIdOffset), n);
    EXPECT_EQ(GetInt(*cursor, stored, "ID"), n);
    // The hash covers the bytes after the header. The header has to stay out of it, since the hash
    // itself is stored there and so is the slot number, which says nothing about the record's
    // contents.
    const TMD5Digest hash =
        MD5DigestBuffer(stored.data() + kRecordHeaderSize, stored.size() - kRecordHeaderSize);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), stored.begin() + kRecordHashOffset));
    // The caller's buffer learns where its record went.
    EXPECT_EQ(GetInt32LE(appended[n - 1].data() + kRecordNextFreeOffset), n);
  }
  // Every index holds one key per record, built from the stored image, leading to its slot, in order.
  const std::vector<std::vector<int32_t>> order = {{1, 2, 3}, {2, 3, 1}, {2, 1, 3}};
  // Slots by index: the primary follows the ID, so 1, 2, 3. By name it is Apple (2), Fig (3), Pear
  // (1). By amount, 10 in slot 2 comes first, and the two records with 30 keep their order of
  // entry, 1 before 3.
  for (uint8_t index = 0; index <= kSecondaryCount; ++index) {
    const std::vector<IndexEntry> entries = Entries(table, index);
    ASSERT_EQ(entries.size(), 3u) << "index " << int{index};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(entries[i].Record, order[index][i]) << "index " << int{index};
      // The key is rebuilt from the image in the table and not from the caller's buffer, so a key
      // made before the id or the auto-increment value was filled in would not match.
      EXPECT_EQ(entries[i].Key, KeyOf(*cursor, index, Stored(table, entries[i].Record)));
    }
  }
  // The cursor stands on the last record appended.
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
}

TEST_F(EditTest, AFailedCheckOrADuplicateKeyWritesNothing) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  // These two records take IDs 1 and 2 and the names the cases below collide with. The notes give
  // the table words of their own before the state is compared.
  Append(*cursor, "Apple", 10, "red apple");
  Append(*cursor, "Pear", 20);

  struct Case {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Change;
    uint16_t Code;
    std::string Field = {};
    std::string Index = {};
  };
  // Each case spoils one thing in an otherwise valid record. "APPLE" collides with "Apple" because
  // the name index ignores case, and ID 2 belongs to Pear. A key violation names the index and
  // leaves the field empty, while a failed check does the reverse.
  const std::vector<Case> cases = {
      {"same name in other case", [&](auto& r) { PutText(*cursor, r, "Name", "APPLE"); }, VASKOR_KEYVIOL, "",
       "ByName"},
      {"same primary key", [&](auto& r) { PutInt(*cursor, r, "ID", 2); }, VASKOR_KEYVIOL, "", "Primary"},
      {"required name null", [&](auto& r) { PutNull(*cursor, r, "Name"); }, VASKOR_REQDERR, "Name"},
      {"amount below minimum", [&](auto& r) { PutInt(*cursor, r, "Amount", -1); }, VASKOR_MINVALERR,
       "Amount"},
      {"amount above maximum", [&](auto& r) { PutInt(*cursor, r, "Amount", 1001); }, VASKOR_MAXVALERR,
       "Amount"},
  };
  for (const Case& c : cases) {
    // The state is taken anew for each case, so a failure that does leave something behind is
    // reported for the case that caused it and does not spread to the later ones.
    const TableState before = State(table);
    std::vector<uint8_t> record = Item(*cursor, "Cherry", 5, "dark cherry");
    c.Change(record);
    const TRaisedError raised = RaisedError([&] { cursor->AppendRecord(record.data(), true, true); });
    EXPECT_EQ(raised.Code, c.Code) << c.What;
    EXPECT_EQ(raised.Field, c.Field) << c.What;
    EXPECT_EQ(raised.Index, c.Index) << c.What;
    EXPECT_EQ(raised.Table, "items") << c.What;
    ExpectSameState(before, State(table));
    // Slot 3 is where the new record would have gone, so a lock left behind by the refused append
    // would sit there and block the next writer.
    EXPECT_FALSE(table.IsRecordLocked(3)) << c.What;
  }
  // Nothing was used up: the next record gets the next id and value.
  Append(*cursor, "Cherry", 5);
  // Five refused appends have gone before, yet Cherry gets 3 for both numbers. The counters may
  // move only once a record is really written, or refused records would leave gaps.
  EXPECT_EQ(GetInt32LE(Stored(table, 3).data() + kRecordIdOffset), 3);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 3), "ID"), 3);
}

TEST_F(EditTest, ANullStringIsCheckedAsEmptyAgainstItsMinimum) {
  std::vector<TFieldDescriptor> fields = ItemFields();
  // Field 3 of the array is Notes. Item leaves it null here, and the null counts as "", which
  // sorts before "b" and is refused. With "c" the same record passes.
  fields[3].MinValue = "b";
  MakeItems(0, fields);
  CursorHolder cursor(OpenItems());
  std::vector<uint8_t> record = Item(*cursor, "Apple", 1);
  EXPECT_EQ(RaisedError([&] { cursor->AppendRecord(record.data(), true, true); }).Code, VASKOR_MINVALERR);
  PutText(*cursor, record, "Notes", "c");
  EXPECT_EQ(RaisedError([&] { cursor->AppendRecord(record.data(), true, true); }).Code, 0);
}

TEST_F(EditTest, MinimumsAndMaximumsCompareByTheFieldsType) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Day", fdDate),        Field(2, "Hour", fdTime),
                                          Field(3, "Stamp", fdTimeStamp), Field(4, "Small", fdSmallInt),
                                          Field(5, "Count", fdWord),      Field(6, "Big", fdLargeInt),
                                          Field(7, "Ratio", fdFloat),     Field(8, "Price", fdBCD),
                                          Field(9, "Flag", fdBoolean),    Field(10, "Word", fdString, 10)};
  // The limits are texts that have to be converted to the field's own type before they are
  // compared. As text, "-6" would not order against "-5" the way the numbers do.
  fields[0].MinValue = "2000-01-01";
  fields[1].MaxValue = "12:00";
  fields[2].MinValue = "2000-01-01 06:00";
  fields[3].MinValue = "-5";
  // 60000 does not fit a signed 16-bit number, where it would read as -5536. The limit works only
  // if both the text and the stored value are taken as unsigned.
  fields[4].MaxValue = "60000";
  // The limit needs more than 32 bits: cut down to 32 it would become 410065408, and the value
  // that is exactly at the limit would be refused.
  fields[5].MaxValue = "9000000000";
  fields[6].MinValue = "0.5";
  fields[7].Decimals = 2;
  fields[7].MaxValue = "10.25";
  fields[8].MaxValue = "True";
  fields[9].MinValue = "b";
  fields[9].MaxValue = "m";
  Place(fields);
  CreateTable("limits", 0, {}, fields, 0);
  CursorHolder cursor(OpenCursor("limits"));
  // The day number of the minimum date is the base for the cases on "Day" and "Stamp", so they can
  // step exactly one day or one millisecond below the limit.
  const int32_t day = DateTimeToTimeStamp(EncodeDate(2000, 1, 1)).Date;

  struct Case {
    const char* Field;
    std::vector<uint8_t> Value;  // null when empty
    uint16_t Code;
  };
  // The helpers from here on turn a value into the bytes PutField takes for that type,
  // little-endian, so that a case can hold values of different types in one kind of vector.
  auto i16 = [](int16_t v) {
    std::vector<uint8_t> b(2);
    PutInt16LE(b.data(), v);
    return b;
  };
  auto u16 = [](uint16_t v) {
    std::vector<uint8_t> b(2);
    PutUInt16LE(b.data(), v);
    return b;
  };
  auto i32 = [](int32_t v) {
    std::vector<uint8_t> b(4);
    PutInt32LE(b.data(), v);
    return b;
  };
  auto i64 = [](int64_t v) {
    std::vector<uint8_t> b(8);
    PutInt64LE(b.data(), v);
    return b;
  };
  auto f64 = [](double v) {
    std::vector<uint8_t> b(8);
    PutDoubleLE(b.data(), v);
    return b;
  };
  // Takes currency units of a ten-thousandth: 102500 is 10.25, just at the limit of "Price", and
  // 102600 is 10.26, one step above it at two decimals.
  auto bcd = [](TCurrency v) {
    std::vector<uint8_t> b(kBcdSize);
    CurrencyToBcd(2, b.data(), v);
    return b;
  };
  // The end pointer is one past the text so that the terminating zero is copied too. PutField gets
  // no length and needs that zero to find the end.
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
  // Limits are inclusive: a value equal to the limit passes and the next one beyond it fails. A
  // null date passes its minimum, but a null string does not, since it is compared as empty text
  // and "" sorts before "b".
  const std::vector<Case> cases = {
      {"Day", i32(day), 0},
      {"Day", i32(day - 1), VASKOR_MINVALERR},
      {"Day", {}, 0},
      {"Hour", i32(12 * 3600000), 0},
      {"Hour", i32(12 * 3600000 + 1), VASKOR_MAXVALERR},
      {"Stamp", f64(day * 86400000.0 + 6 * 3600000.0), 0},
      {"Stamp", f64(day * 86400000.0 + 6 * 3600000.0 - 1), VASKOR_MINVALERR},
      {"Small", i16(-5), 0},
      {"Small", i16(-6), VASKOR_MINVALERR},
      {"Count", u16(60000), 0},
      {"Count", u16(60001), VASKOR_MAXVALERR},
      {"Big", i64(9000000000LL), 0},
      {"Big", i64(9000000001LL), VASKOR_MAXVALERR},
      {"Ratio", f64(0.5), 0},
      {"Ratio", f64(0.49), VASKOR_MINVALERR},
      {"Price", bcd(102500), 0},
      {"Price", bcd(102600), VASKOR_MAXVALERR},
      // True orders before False: a False value is above a True maximum.
      {"Flag", i16(1), 0},
      {"Flag", i16(0), VASKOR_MAXVALERR},
      {"Word", text("cat"), 0},
      {"Word", text("a"), VASKOR_MINVALERR},
      {"Word", text("zebra"), VASKOR_MAXVALERR},
      {"Word", {}, VASKOR_MINVALERR},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps the other fields null, and for types other than string null
    // meets the limits. "Word" is the exception and needs a valid text, or its own minimum would
    // fail first. The cases on "Word" then overwrite it.
    std::vector<uint8_t> record = NewRecord(*cursor);
    // Every other field within its limits.
    PutText(*cursor, record, "Word", "cat");
    const uint16_t number = Number(*cursor, c.Field);
    cursor->PutField(number, record.data(), false, false, c.Value.empty() ? nullptr : c.Value.data());
    // The check is called on its own, without an append, so the table stays empty and no key or
    // counter can influence the outcome.
    const TRaisedError raised = RaisedError([&] { cursor->CheckConstraints(record.data()); });
    EXPECT_EQ(raised.Code, c.Code) << c.Field << " case " << (&c - cases.data());
    if (c.Code != 0) {
      EXPECT_EQ(raised.Field, c.Field);
    }
  }
}

TEST_F(EditTest, AutoIncrementWrapsAndKeptValuesRaiseTheCounter) {
  // The counter starts one below the largest 32-bit number. The first append gets 2147483647, and
  // the next wraps to 1 instead of going negative, which leaves 2 for the third.
  MakeItems(2147483646);
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "A", 1);
  Append(*cursor, "B", 1);
  Append(*cursor, "C", 1);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 1), "ID"), 2147483647);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 2), "ID"), 1);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 3), "ID"), 2);
  EXPECT_EQ(table.GetLastAutoIncValue(), 2);
  // The session keeps the last value given too, and it has to follow the table's counter through
  // the wrap.
  EXPECT_EQ(session_->LastAutoIncValue(), 2);

  // A value the caller gives is kept; with keep set the counter follows it up, never down.
  std::vector<uint8_t> record = Item(*cursor, "D", 1);
  PutInt(*cursor, record, "ID", 500);
  cursor->AppendRecord(record.data(), true, true, false, true);
  EXPECT_EQ(table.GetLastAutoIncValue(), 500);
  // 7 is below the counter, which must stay at 500. Lowering it would hand out 8 and later values
  // up to 500 a second time.
  record = Item(*cursor, "E", 1);
  PutInt(*cursor, record, "ID", 7);
  cursor->AppendRecord(record.data(), true, true, false, true);
  EXPECT_EQ(table.GetLastAutoIncValue(), 500);
  EXPECT_EQ(session_->LastAutoIncValue(), 500);
}

TEST_F(EditTest, RecordIdsAreGivenUnlessTheCursorKeepsThem) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  std::vector<uint8_t> record = Item(*cursor, "A", 1);
  // By default an id supplied by the caller is replaced: 40 goes in and the stored record has 1,
  // the next id of the table.
  PutInt32LE(record.data() + kRecordIdOffset, 40);
  cursor->AppendRecord(record.data(), true, true);
  EXPECT_EQ(GetInt32LE(Stored(table, 1).data() + kRecordIdOffset), 1);

  cursor->SetKeepRecordIDs(true);
  // With ids kept, 40 is stored as given and the table's last id rises to it. The following record
  // brings 12, which is lower and leaves the last id at 40.
  record = Item(*cursor, "B", 1);
  PutInt32LE(record.data() + kRecordIdOffset, 40);
  cursor->AppendRecord(record.data(), true, true);
  EXPECT_EQ(GetInt32LE(Stored(table, 2).data() + kRecordIdOffset), 40);
  EXPECT_EQ(table.GetLastRecordID(), 40);
  record = Item(*cursor, "C", 1);
  PutInt32LE(record.data() + kRecordIdOffset, 12);
  cursor->AppendRecord(record.data(), true, true);
  EXPECT_EQ(table.GetLastRecordID(), 40);

  cursor->SetKeepRecordIDs(false);
  // Once ids are given out again the count goes on from the highest one seen: 40 + 1 = 41, and not
  // 4, the number of the slot.
  Append(*cursor, "D", 1);
  EXPECT_EQ(GetInt32LE(Stored(table, 4).data() + kRecordIdOffset), 41);
}

TEST_F(EditTest, TheHashLeavesBlobFieldsOut) {
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 10),
                                          Field(2, "Memo", fdBlob, 0, fsMemo)};
  Place(fields);
  CreateTable("memos", 0, {}, fields, 0);
  CursorHolder cursor(OpenCursor("memos"));
  std::vector<uint8_t> first = NewRecord(*cursor);
  PutText(*cursor, first, "Name", "same");
  std::vector<uint8_t> second = first;
  // A BLOB field in the record image is a null flag byte followed by a 32-bit number. The flag and
  // the number 9 make the two images differ in these 5 bytes alone, and the hash must not notice.
  uint8_t* blob = second.data() + cursor->GetFieldDefByName("Memo")->RecordOffset;
  blob[0] = 1;
  PutInt32LE(blob + 1, 9);
  EXPECT_EQ(cursor->ComputeRecordHash(first.data()), cursor->ComputeRecordHash(second.data()));
  // The counter-check: a change outside the BLOB has to change the hash, or the equality above
  // would prove nothing.
  PutText(*cursor, second, "Name", "other");
  EXPECT_NE(cursor->ComputeRecordHash(first.data()), cursor->ComputeRecordHash(second.data()));

  // Hashes worked out ahead leave the BLOB out alike: each record, taken in order, gets its own hash,
  // also one whose BLOB bytes differ from those hashed ahead, and a record not among them is hashed anew.
  std::vector<uint8_t> third = first;
  PutText(*cursor, third, "Name", "third");
  // The order of this list matters, because the hashes worked out ahead are handed out as the
  // records come up in the same order.
  const uint8_t* ahead[] = {first.data(), second.data(), third.data()};
  cursor->HashRecordsAhead(ahead);
  // Carries the name of the first record and the BLOB bytes of the second. It stands in for a
  // record whose BLOB part was filled in after the hashing ahead, and it must still get the first
  // record's hash.
  std::vector<uint8_t> firstWithBlob = first;
  std::memcpy(firstWithBlob.data() + cursor->GetFieldDefByName("Memo")->RecordOffset, blob, 5);
  EXPECT_EQ(cursor->RecordHash(firstWithBlob.data()), cursor->ComputeRecordHash(first.data()));
  // An unknown record arrives between the first and the second. It must get a hash of its own and
  // must not use up the one waiting for the second record, which is asked for next.
  std::vector<uint8_t> other = first;
  PutText(*cursor, other, "Name", "unseen");
  EXPECT_EQ(cursor->RecordHash(other.data()), cursor->ComputeRecordHash(other.data()));
  EXPECT_EQ(cursor->RecordHash(second.data()), cursor->ComputeRecordHash(second.data()));
  EXPECT_EQ(cursor->RecordHash(third.data()), cursor->ComputeRecordHash(third.data()));
  // Guards against one hash being handed out for several records, which the comparisons of equal
  // values above would not show by themselves if the names hashed alike.
  EXPECT_NE(cursor->RecordHash(third.data()), cursor->RecordHash(second.data()));
}

TEST_F(EditTest, AReadOnlyCursorWritesNothing) {
  MakeItems();
  {
    // The writer lives in a scope of its own, so it is gone before the read-only cursor opens and
    // the one record it wrote is there to be protected.
    CursorHolder writer(OpenItems());
    Append(*writer, "A", 1);
  }
  // The cursor is created and opened in separate steps because the read-only setting has to be in
  // place when it opens.
  TDataCursor* cursor = NewCursor("items");
  CursorHolder holder(cursor);
  cursor->SetReadOnly(true);
  cursor->OpenCursor();
  std::vector<uint8_t> record = Item(*cursor, "B", 2);
  EXPECT_EQ(RaisedError([&] { cursor->AppendRecord(record.data(), true, true); }).Code, VASKOR_OSEACCES);
  // No record was sought or put in edit beforehand, yet modify and delete answer with the access
  // error. The read-only state is what the caller is told about first.
  EXPECT_EQ(RaisedError([&] { cursor->ModifyRecord(record.data(), true, true); }).Code, VASKOR_OSEACCES);
  EXPECT_EQ(RaisedError([&] { cursor->DeleteRecord(record.data(), true); }).Code, VASKOR_OSEACCES);
  EXPECT_EQ(cursor->Table()->GetRecordCount(), 1u);
}

// ---- Modify and delete

TEST_F(EditTest, ModifyReplacesOnlyTheKeysThatChanged) {
  MakeItems(0, ItemFields(), false);
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10);
  Append(*cursor, "Pear", 20);
  std::vector<uint8_t> record = Seek(*cursor, "Apple");
  // Passing true puts the record in edit, which ModifyRecord expects. It also fills the buffer
  // with the stored image, so the change below is made on current bytes.
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);

  PutText(*cursor, record, "Name", "Quince");
  cursor->ModifyRecord(record.data(), true, true);
  const std::vector<uint8_t> stored = Stored(table, 1);
  EXPECT_EQ(GetText(*cursor, stored, "Name"), "Quince");
  EXPECT_EQ(GetInt32LE(stored.data() + kRecordIdOffset), 1);
  const TMD5Digest hash =
      MD5DigestBuffer(stored.data() + kRecordHeaderSize, stored.size() - kRecordHeaderSize);
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), stored.begin() + kRecordHashOffset));
  EXPECT_EQ(table.GetRecordCount(), 2u);
  // After the rename Pear in slot 2 sorts before Quince in slot 1. Two entries in total show that
  // the key of "Apple" was taken out and not left beside the new one.
  const std::vector<IndexEntry> byName = Entries(table, 1);
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName[0].Record, 2);
  EXPECT_EQ(byName[1].Record, 1);
  EXPECT_EQ(byName[1].Key, KeyOf(*cursor, 1, stored));
  EXPECT_FALSE(table.IsRecordLocked(1));

  // A change of no key field rewrites the record without touching an index page.
  ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  // The counts are taken after the record is in edit, so what moves them from here on is the
  // modify itself.
  const int32_t dataCount = table.GetDataChangeCount();
  const int32_t indexCount = table.GetIndexChangeCount();
  const std::vector<IndexEntry> byAmount = Entries(table, 2);
  PutText(*cursor, record, "Notes", "ripe");
  cursor->ModifyRecord(record.data(), true, true);
  EXPECT_EQ(GetText(*cursor, Stored(table, 1), "Notes"), "ripe");
  EXPECT_NE(table.GetDataChangeCount(), dataCount);
  // An unchanged count means the index file was not marked as changed. Other users of the table
  // can then go on with the index pages they have cached.
  EXPECT_EQ(table.GetIndexChangeCount(), indexCount);
  EXPECT_EQ(Entries(table, 2).size(), byAmount.size());
}

// Keys built from the record's header follow a modify of any field: the hash changes with every one,
// and a cursor that keeps record ids may give the record another id.
TEST_F(EditTest, ModifyRebuildsKeysOfTheRecordHashAndTheRecordId) {
  // Three kinds of key: the primary on ID, one on Amount, which no edit in this test changes, and
  // one on the record hash, which changes with any field.
  std::array<TIndexDescriptor, kIndexSlotCount> indexes{};
  indexes[0].FieldNumbers[0] = 1;
  indexes[1].Name = "ByAmount";
  indexes[1].FieldNumbers[0] = 3;
  indexes[2].Name = "ByHash";
  indexes[2].FieldNumbers[0] = kRecordHashKeyField;
  MakeItemsWith(indexes);
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10);
  Append(*cursor, "Pear", 20);
  // Returns the key that leads to the given record, or an empty vector if no entry does. A lost
  // entry therefore fails the comparison of keys instead of passing unseen.
  const auto keyOfRecord = [&](uint8_t index, int32_t number) {
    for (const IndexEntry& entry : Entries(table, index)) {
      if (entry.Record == number) return entry.Key;
    }
    return std::vector<uint8_t>{};
  };

  std::vector<uint8_t> record = Seek(*cursor, "Apple");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  PutText(*cursor, record, "Notes", "ripe");
  // Notes is in none of the three indexes, but changing it gives the record a new hash. The old
  // hash key must go and the new one come in, which leaves two entries and not three.
  cursor->ModifyRecord(record.data(), true, false);
  std::vector<uint8_t> stored = Stored(table, 1);
  EXPECT_EQ(keyOfRecord(2, 1), KeyOf(*cursor, 2, stored));
  EXPECT_EQ(Entries(table, 2).size(), 2u);

  cursor->SetKeepRecordIDs(true);
  record = Seek(*cursor, "Apple");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  // Amount stays at 10 here, so the key in ByAmount is checked for the change of id alone. A
  // modify that looked at the indexed fields and nothing else would skip that index.
  PutInt32LE(record.data() + kRecordIdOffset, 77);
  cursor->ModifyRecord(record.data(), true, false);
  stored = Stored(table, 1);
  ASSERT_EQ(GetInt32LE(stored.data() + kRecordIdOffset), 77);
  EXPECT_EQ(keyOfRecord(1, 1), KeyOf(*cursor, 1, stored));
  EXPECT_EQ(keyOfRecord(2, 1), KeyOf(*cursor, 2, stored));
  EXPECT_EQ(Entries(table, 1).size(), 2u);
}

TEST_F(EditTest, ModifyToATakenKeyWritesNothing) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10);
  Append(*cursor, "Pear", 20);
  std::vector<uint8_t> record = Seek(*cursor, "Pear");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  // Taken with the record already in edit, so that entering the edit is not part of the
  // comparison.
  const TableState before = State(table);
  PutText(*cursor, record, "Name", "apple");
  // Amount is changed as well so that a second index would need a new key. The refusal over the
  // name must come before that index or the record is touched.
  PutInt(*cursor, record, "Amount", 99);
  const TRaisedError raised = RaisedError([&] { cursor->ModifyRecord(record.data(), true, true); });
  EXPECT_EQ(raised.Code, VASKOR_KEYVIOL);
  EXPECT_EQ(raised.Index, "ByName");
  ExpectSameState(before, State(table));
  // The edit is still open: the record stays locked until it is cancelled.
  EXPECT_TRUE(table.IsRecordLocked(2));
  // A failed modify leaves the edit open so the caller can correct the record and post again.
  // Giving up takes an explicit cancel, which releases the lock.
  cursor->CancelRecord();
  EXPECT_FALSE(table.IsRecordLocked(2));
}

TEST_F(EditTest, DeleteRemovesEveryKeyAndTheNextAppendReusesTheSlot) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10, "crisp apple");
  Append(*cursor, "Pear", 20, "soft pear");
  Append(*cursor, "Fig", 30, "sweet fig");
  std::vector<uint8_t> record = Seek(*cursor, "Pear");

  cursor->DeleteRecord(record.data(), true);
  EXPECT_EQ(table.GetRecordCount(), 2u);
  // A delete does not shrink the file. Slot 2 stays, marked free and made the head of the free
  // list, so the physical count is still 3 while the record count drops to 2.
  EXPECT_EQ(table.GetPhysicalRecordCount(), 3);
  EXPECT_EQ(Stored(table, 2)[kRecordStatusOffset], kRecordFree);
  EXPECT_EQ(table.GetFreeRecord(), 2);
  for (uint8_t index = 0; index <= kSecondaryCount; ++index) {
    for (const IndexEntry& entry : Entries(table, index))
      EXPECT_NE(entry.Record, 2) << "index " << int{index};
    EXPECT_EQ(Entries(table, index).size(), 2u);
  }
  // The words of the deleted notes must go too. A word left behind would lead a text search to
  // slot 2, which later holds another record.
  for (const WordEntry& word : Words(table)) EXPECT_NE(word.Record, 2) << word.Word;
  EXPECT_FALSE(table.IsRecordLocked(2));
  // Repositioned on the neighbour of the deleted record.
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);

  Append(*cursor, "Plum", 40);
  EXPECT_EQ(table.GetPhysicalRecordCount(), 3);
  // With no free slot left, the head is one past the last slot, 3 + 1 = 4. An append that takes
  // its slot from the head then extends the file with no special case.
  EXPECT_EQ(table.GetFreeRecord(), 4);
  EXPECT_EQ(GetText(*cursor, Stored(table, 2), "Name"), "Plum");
  EXPECT_EQ(Stored(table, 2)[kRecordStatusOffset], 0);
  EXPECT_EQ(Entries(table, 1).size(), 3u);
}

TEST_F(EditTest, FreedSlotsAreReusedLastFreedFirst) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  for (const char* name : {"A", "B", "C", "D"}) Append(*cursor, name, 1);
  // Slot 2 is freed first and slot 4 second, so 4 is the head and links to 2. The appends take 4,
  // then 2, then the new slot 5. The count is 4 - 2 + 3 = 5.
  for (const char* name : {"B", "D"}) {
    std::vector<uint8_t> record = Seek(*cursor, name);
    cursor->DeleteRecord(record.data(), true);
  }
  EXPECT_EQ(table.GetFreeRecord(), 4);
  Append(*cursor, "E", 1);
  Append(*cursor, "F", 1);
  Append(*cursor, "G", 1);
  EXPECT_EQ(GetText(*cursor, Stored(table, 4), "Name"), "E");
  EXPECT_EQ(GetText(*cursor, Stored(table, 2), "Name"), "F");
  EXPECT_EQ(GetText(*cursor, Stored(table, 5), "Name"), "G");
  EXPECT_EQ(table.GetRecordCount(), 5u);
}

// The image of record n as the data file on disk holds it (the table is not encrypted).
std::vector<uint8_t> OnDisk(const std::string& path, int32_t n) {
  // Reads through a stream of its own, past the table's caches, so the result is what was really
  // written and not what the engine holds in memory.
  std::fstream file(path, std::ios::in | std::ios::binary);
  uint8_t header[kDataHeaderSize];
  file.read(reinterpret_cast<char*>(header), sizeof header);
  // Record size and field count come from the file's header, which lets the helper work for any
  // table layout without asking the engine.
  const uint16_t recordSize = GetUInt16LE(header + 45);
  const uint16_t fieldCount = GetUInt16LE(header + 47);
  std::vector<uint8_t> image(recordSize);
  // Records start after the header and a block of 768 bytes per field. Slots count from 1, so
  // record 1 lies at offset 0 of that area and record 3 at twice the record size.
  file.seekg(kDataHeaderSize + 768 * fieldCount + static_cast<int64_t>(n - 1) * recordSize);
  file.read(reinterpret_cast<char*>(image.data()), recordSize);
  EXPECT_TRUE(file.good()) << "record " << n;
  return image;
}

void PatchOnDisk(const std::string& path, int32_t n, size_t offset, int32_t value) {
  // Opening for input and output keeps the existing contents, where output alone would empty the
  // file. The position is worked out as in OnDisk, plus the offset inside the record.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t header[kDataHeaderSize];
  file.read(reinterpret_cast<char*>(header), sizeof header);
  file.seekp(kDataHeaderSize + 768 * GetUInt16LE(header + 47) +
             static_cast<int64_t>(n - 1) * GetUInt16LE(header + 45) + static_cast<int64_t>(offset));
  uint8_t bytes[4];
  PutInt32LE(bytes, value);
  file.write(reinterpret_cast<const char*>(bytes), 4);
}

// Reads a header word with two uses: in a record in use it is the record's own number, in a free
// slot it is the number of the next free one.
int32_t WordOf(const std::vector<uint8_t>& image) {
  return GetInt32LE(image.data() + kRecordNextFreeOffset);
}

TEST_F(EditTest, ARecordInUseCarriesItsOwnNumberOnDiskAndWhenRead) {
  MakeItems();
  const std::string path = Path("items.dat");
  {
    // The cursor is freed at the end of this scope, before OnDisk looks at the file. The scopes
    // further down serve the same purpose, also ahead of the patches.
    CursorHolder cursor(OpenItems());
    for (const char* name : {"A", "B", "C"}) Append(*cursor, name, 1);
    std::vector<uint8_t> record = Seek(*cursor, "B");
    cursor->DeleteRecord(record.data(), true);
  }
  EXPECT_EQ(WordOf(OnDisk(path, 1)), 1);
  EXPECT_EQ(WordOf(OnDisk(path, 3)), 3);
  EXPECT_EQ(OnDisk(path, 2)[kRecordStatusOffset], kRecordFree);
  EXPECT_EQ(WordOf(OnDisk(path, 2)), 0) << "the only free slot ends the chain";
  {
    // The reused slot stores its own number, even when the caller keeps a word of its own.
    CursorHolder cursor(OpenItems());
    // D takes slot 2, the one free slot. The 77 in the caller's buffer must neither be stored nor
    // stay there: after the append the word reads 2.
    std::vector<uint8_t> record = Item(*cursor, "D", 1);
    PutInt32LE(record.data() + kRecordNextFreeOffset, 77);
    cursor->AppendRecord(record.data(), true, true, false, false, true);
    EXPECT_EQ(WordOf(record), 2);
    std::vector<uint8_t> third = Seek(*cursor, "C");
    ASSERT_EQ(cursor->GetCurRecord(third.data(), true), 0);
    PutInt(*cursor, third, "Amount", 5);
    cursor->ModifyRecord(third.data(), true, true);
  }
  for (int32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(OnDisk(path, n)[kRecordStatusOffset], 0) << "record " << n;
    EXPECT_EQ(WordOf(OnDisk(path, n)), n) << "record " << n;
  }

  // A file that holds another word for a record in use: reading gives the record its number in
  // memory and writes nothing; the next write of the record stores it.
  PatchOnDisk(path, 1, kRecordNextFreeOffset, 0);
  PatchOnDisk(path, 3, kRecordNextFreeOffset, 9);
  {
    CursorHolder cursor(OpenItems());
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    // Reads along the index first. The lines after the loop fetch record 3 by its number in
    // physical order, since both ways of reaching a record have to correct the word.
    while (cursor->GetNextRecord(record.data()) == 0) {
      EXPECT_EQ(WordOf(record), cursor->GetPhysicalRecordNumber()) << GetText(*cursor, record, "Name");
    }
    cursor->SetIndexNumber(kPhysicalOrder);
    ASSERT_TRUE(cursor->SetToRecNo(3));
    ASSERT_EQ(cursor->GetCurRecord(record.data(), false), 0);
    EXPECT_EQ(WordOf(record), 3);
  }
  // The wrong words are still on disk after the reads. Correcting them there would turn a plain
  // read into a write, which needs locks and marks the file as changed.
  EXPECT_EQ(WordOf(OnDisk(path, 1)), 0);
  EXPECT_EQ(WordOf(OnDisk(path, 3)), 9);
  {
    CursorHolder cursor(OpenItems());
    std::vector<uint8_t> record = Seek(*cursor, "A");
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    // Any modify writes the whole record image, header included, so a change of Amount is enough
    // to bring the right word 1 to disk.
    PutInt(*cursor, record, "Amount", 7);
    cursor->ModifyRecord(record.data(), true, true);
  }
  EXPECT_EQ(WordOf(OnDisk(path, 1)), 1);
}

TEST_F(EditTest, AFreeListWithABadHeadIsMadeAnewFromTheFreeSlots) {
  struct TCase {
    const char* Name;
    std::function<void(TDataTable&)> Damage;
  } cases[] = {
      // As a writer leaves it that dies after filling slot 1 and before its header write.
      {"head on a record in use", [](TDataTable& table) { table.SetFreeRecord(1); }},
      {"head linking out of the file",
       [](TDataTable& table) {
         // Slot 3 is the deleted Plum and the head of the free list. Its link is set to 99, far
         // past the 4 slots, so the head itself looks right and the damage shows in the next step
         // of the chain.
         TRecord* record = nullptr;
         ASSERT_TRUE(table.GetRecord(nullptr, 3, false, kDirectionNone, record));
         record->SetNextFree(99);
         table.ReleaseRecord(record);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeItems();
    {
      // Exclusive: the damaged header stays in memory, where no lock re-reads it.
      CursorHolder cursor(OpenItems(true));
      TDataTable& table = *cursor->Table();
      // Slots 1 to 4 are filled and slot 3 is freed, so the one true free slot is known whatever
      // the damaged header or link says.
      for (const char* name : {"Apple", "Pear", "Plum", "Kiwi"}) Append(*cursor, name, 10);
      std::vector<uint8_t> plum = Seek(*cursor, "Plum");
      cursor->DeleteRecord(plum.data(), true);
      c.Damage(table);
      // Fig must land in slot 3, found by looking at the slots themselves, and not overwrite Apple
      // in slot 1. The list is then empty, so Lime extends the file to slot 5. The count is 4 - 1
      // + 2 = 5.
      Append(*cursor, "Fig", 30);
      Append(*cursor, "Lime", 40);
      EXPECT_EQ(GetText(*cursor, Stored(table, 1), "Name"), "Apple");
      EXPECT_EQ(GetText(*cursor, Stored(table, 3), "Name"), "Fig");
      EXPECT_EQ(GetText(*cursor, Stored(table, 5), "Name"), "Lime");
      EXPECT_EQ(table.GetRecordCount(), 5u);
    }
    // The next case creates the same table again, so its files have to go once the cursor is
    // closed.
    std::filesystem::remove(Path("items.dat"));
    std::filesystem::remove(Path("items.idx"));
  }
}

TEST_F(EditTest, AFreeListHeadOutOfTheFileIsRefused) {
  MakeItems();
  CursorHolder cursor(OpenItems(true));
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10);
  Append(*cursor, "Pear", 20);
  // With 2 slots an empty list would have its head at 3, so 7 fits neither a free slot nor the end
  // of the file. A wrong head inside the file is repaired, but this one is refused as corruption.
  table.SetFreeRecord(7);
  // The state is taken after the damage, so the comparison also shows that the refused append left
  // the bad head as it was.
  const TableState before = State(table);
  std::vector<uint8_t> record = Item(*cursor, "Fig", 30);
  EXPECT_EQ(RaisedError([&] { cursor->AppendRecord(record.data(), true, true); }).Code, VASKOR_FILECORRUPT);
  ExpectSameState(before, State(table));
  EXPECT_EQ(GetText(*cursor, Stored(table, 1), "Name"), "Apple");
  EXPECT_FALSE(table.IsRecordLocked(1));
}

TEST_F(EditTest, InPhysicalOrderTheViewFollowsAppendsAndDeletes) {
  MakeItems();
  TDataCursor* cursor = NewCursor("items");
  CursorHolder holder(cursor);
  // Set before the cursor opens, this makes it start in physical order, as the assertion confirms
  // before the test relies on it.
  cursor->SetSourceCursor(true);
  cursor->OpenCursor();
  ASSERT_TRUE(cursor->IsPhysicalOrder());
  for (const char* name : {"A", "B", "C"}) Append(*cursor, name, 1);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
  std::vector<uint8_t> record = Seek(*cursor, "B");
  cursor->DeleteRecord(record.data(), true);
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  // After the delete the cursor stands on slot 3, the next record still in use. Its physical
  // number is thus higher than the count of 2, because the freed slot stays in the file.
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 3);
  std::vector<std::string> names;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) names.push_back(GetText(*cursor, record, "Name"));
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
  // The freed slot is filled again and seen in its place.
  Append(*cursor, "D", 1);
  // D reuses slot 2, so the cursor moves back to 2 and the count returns to 3. In this order a
  // record is seen where its slot lies, not where it came in time.
  EXPECT_EQ(cursor->GetPhysicalRecordNumber(), 2);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(cursor->ActiveIndex(), kPhysicalOrder);
}

// The table copy appends without repositioning: the writing cursor still counts, finds and reads
// what it wrote, in index order within its range and in physical order.
TEST_F(EditTest, WritesWithoutRepositionAreSeenByTheWritingCursor) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  cursor->SetIndexName("ByName");
  // Walks from the start under whatever order and range are set at the time, so the same helper
  // serves for the index, the range and the physical order.
  const auto names = [&] {
    std::vector<std::string> seen;
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) seen.push_back(GetText(*cursor, record, "Name"));
    return seen;
  };
  const auto append = [&](const std::string& name) {
    std::vector<uint8_t> record = Item(*cursor, name, 1);
    // The first false leaves the cursor where it was. The count and position it has cached must
    // still be dropped or brought up to date by the write, which is what the checks below look
    // for.
    cursor->AppendRecord(record.data(), false, true);
  };
  append("Pear");
  append("Apple");
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  // The amount is 0 while the stored one is 1: under ByName the search goes by the name alone.
  std::vector<uint8_t> wanted = Item(*cursor, "Apple", 0);
  std::vector<uint8_t> found(cursor->RecordSize());
  EXPECT_TRUE(cursor->Find(false, wanted.data(), 0, 0, false, found.data()));
  EXPECT_EQ(GetText(*cursor, found, "Name"), "Apple");

  const std::vector<uint8_t> low = Item(*cursor, "A", 0);
  const std::vector<uint8_t> high = Item(*cursor, "M", 0);
  // The range from "A" to "M" takes in Apple and leaves out Pear. Of the next two appends Fig
  // falls inside and Zed outside, so the count goes from 1 to 2 and not to 3.
  cursor->SetRange(false, low.data(), 0, high.data(), 0);
  EXPECT_EQ(cursor->GetRecordCount(), 1);
  append("Fig");
  append("Zed");
  EXPECT_EQ(cursor->GetRecordCount(), 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"Apple", "Fig"}));
  std::vector<uint8_t> record = Seek(*cursor, "Apple");
  cursor->DeleteRecord(record.data(), false);
  EXPECT_EQ(cursor->GetRecordCount(), 1);
  cursor->ResetRange();
  // Zed was written while the range hid it, and it appears once the range is gone. Apple was
  // deleted inside the range and is absent from the whole index as well.
  EXPECT_EQ(names(), (std::vector<std::string>{"Fig", "Pear", "Zed"}));

  cursor->SetIndexNumber(kPhysicalOrder);
  // Pear, Fig and Zed sit in slots 1, 3 and 4. Kiwi fills slot 2, which Apple left, and so comes
  // second in physical order although it was appended last.
  append("Kiwi");
  EXPECT_EQ(cursor->GetRecordCount(), 4);
  EXPECT_EQ(names(), (std::vector<std::string>{"Pear", "Kiwi", "Fig", "Zed"}));
  record = Seek(*cursor, "Fig");
  cursor->DeleteRecord(record.data(), false);
  EXPECT_EQ(cursor->GetRecordCount(), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"Pear", "Kiwi", "Zed"}));
}

// The reposition of an append stands on the new entry by the place its insert found: across leaf and
// root splits, in orders where new keys land anywhere, the logical number and both neighbours must be
// those the index holds. Three cursors take turns, one on each index.
TEST_F(EditTest, AnAppendStandsOnItsEntryWithItsLogicalNumberInEveryOrder) {
  MakeItems();
  // The holders are kept by pointer, so the vector can grow without moving a cursor that is
  // already open.
  std::vector<std::unique_ptr<CursorHolder>> cursors;
  for (const uint8_t index : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    cursors.push_back(std::make_unique<CursorHolder>(OpenItems()));
    (*cursors.back())->SetIndexNumber(index);
  }
  std::vector<uint8_t> record((*cursors[0])->RecordSize());
  constexpr int32_t kCount = 600;
  for (int32_t i = 0; i < kCount; ++i) {
    // Each cursor makes every third append, so it meets pages split and entries added by the other
    // two since its last turn.
    const auto index = static_cast<uint8_t>(i % 3);
    TDataCursor& cursor = **cursors[index];
    SCOPED_TRACE("append " + std::to_string(i) + " on index " + std::to_string(index));
    // 7919 shares no factor with 1000, so the 600 numbers are all different and names never
    // collide: 13, 932, 851 and so on. The remainder by 37 makes amounts repeat (13, 7, 0), which
    // puts many equal keys into the amount index.
    const int32_t scattered = (i * 7919 + 13) % 1000;
    Append(cursor, "Item " + std::to_string(scattered), scattered % 37);
    const int32_t slot = i + 1;
    ASSERT_EQ(cursor.GetPhysicalRecordNumber(), slot);
    // The full list of entries is the yardstick. The entry's place in it gives the rank without
    // using the cursor's own counting, and logical numbers start at 1, so the rank from 0 is one
    // less.
    const std::vector<IndexEntry> entries = Entries(*cursor.Table(), index);
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [slot](const IndexEntry& entry) { return entry.Record == slot; });
    ASSERT_NE(at, entries.end());
    const auto rank = static_cast<int32_t>(at - entries.begin());
    ASSERT_EQ(cursor.GetRecordNumber(), rank + 1);
    // A step each way from an entry inside the order (at either end the cursor keeps its BOF or EOF),
    // and back onto it.
    if (i % 20 >= 3 || rank == 0 || rank + 1 == static_cast<int32_t>(entries.size())) continue;
    // The walk is made for the first three of every twenty appends, one on each index, since it
    // would be slow for all. It goes one forward, two back and one forward again, ending on the
    // new entry, whose logical number must have survived the steps.
    ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
    EXPECT_EQ(cursor.GetPhysicalRecordNumber(), entries[static_cast<size_t>(rank + 1)].Record);
    ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
    ASSERT_EQ(cursor.GetPriorRecord(record.data()), 0);
    EXPECT_EQ(cursor.GetPhysicalRecordNumber(), entries[static_cast<size_t>(rank - 1)].Record);
    ASSERT_EQ(cursor.GetNextRecord(record.data()), 0);
    EXPECT_EQ(cursor.GetPhysicalRecordNumber(), slot);
    EXPECT_EQ(cursor.GetRecordNumber(), rank + 1);
  }
}

TEST_F(EditTest, WithoutACurrentRecordNothingIsReadOrDeleted) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  cursor->SetToBegin();
  // Filled with 0xAB to show that a read without a current record clears the buffer. A caller that
  // ignores the error code then sees zeros and not an old record.
  std::vector<uint8_t> record(cursor->RecordSize(), 0xAB);
  EXPECT_EQ(cursor->GetCurRecord(record.data(), true), VASKOR_NOCURRREC);
  EXPECT_EQ(record, std::vector<uint8_t>(cursor->RecordSize(), 0));
  record.assign(record.size(), 0xAB);
  // A delete raises the error where the read returned it as a result, but it clears the buffer in
  // the same way, which is why the buffer is filled again first.
  EXPECT_EQ(RaisedError([&] { cursor->DeleteRecord(record.data(), true); }).Code, VASKOR_NOCURRREC);
  EXPECT_EQ(record, std::vector<uint8_t>(cursor->RecordSize(), 0));
  EXPECT_EQ(cursor->Table()->GetPhysicalRecordCount(), 0);
}

TEST_F(EditTest, CloneCopiesTheCurrentRecordForAppending) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  std::vector<uint8_t> clone(cursor->RecordSize(), 0xAB);
  // The table is still empty, so there is nothing to copy, and the clone reports that as a result
  // code without raising.
  cursor->SetToBegin();
  EXPECT_EQ(cursor->CloneCurRecord(clone.data()), VASKOR_NOCURRREC);

  Append(*cursor, "Apple", 10, "crisp");
  Seek(*cursor, "Apple");
  ASSERT_EQ(cursor->CloneCurRecord(clone.data()), 0);
  EXPECT_EQ(GetText(*cursor, clone, "Name"), "Apple");
  EXPECT_EQ(GetInt(*cursor, clone, "Amount"), 10);
  EXPECT_EQ(GetText(*cursor, clone, "Notes"), "crisp");
  bool isNull = false;
  // The ID comes back null and the record id and hash as 0, because these belong to the original.
  // With the ID copied, the append below would break the primary key. Left null, it gets the next
  // value, 2.
  GetInt(*cursor, clone, "ID", &isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(GetInt32LE(clone.data() + kRecordIdOffset), 0);
  EXPECT_EQ(clone[kRecordHashOffset], 0);
  // Renamed, the clone is a record of its own.
  PutText(*cursor, clone, "Name", "Apple 2");
  cursor->AppendRecord(clone.data(), true, true);
  EXPECT_EQ(GetInt(*cursor, Stored(*cursor->Table(), 2), "ID"), 2);
}

TEST_F(EditTest, AnExclusiveCursorTakesNoLockAndWritesAtClose) {
  MakeItems();
  {
    CursorHolder cursor(OpenItems(true));
    TDataTable& table = *cursor->Table();
    const int32_t changes = table.GetDataChangeCount();
    Append(*cursor, "Apple", 10, "crisp");
    std::vector<uint8_t> record = Append(*cursor, "Pear", 20);
    EXPECT_FALSE(table.IsRecordLocked(1));
    record = Seek(*cursor, "Pear");
    // The record is in edit, but an exclusive table has no other user to keep out, so no lock is
    // taken on it.
    ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
    EXPECT_FALSE(table.IsRecordLocked(2));
    PutInt(*cursor, record, "Amount", 25);
    cursor->ModifyRecord(record.data(), true, true);
    record = Seek(*cursor, "Apple");
    cursor->DeleteRecord(record.data(), true);
    // Only marked: the headers and records reach the files when the table closes.
    EXPECT_NE(table.GetDataChangeCount(), changes);
  }
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  // Opened again, the table must show all that the exclusive cursor did: one record left, the
  // edited amount in slot 2, slot 1 free. The word count is 0 because "crisp" went with Apple and
  // Pear had no notes.
  EXPECT_EQ(table.GetRecordCount(), 1u);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 2), "Amount"), 25);
  EXPECT_EQ(Stored(table, 1)[kRecordStatusOffset], kRecordFree);
  EXPECT_EQ(Entries(table, 1).size(), 1u);
  EXPECT_EQ(Words(table).size(), 0u);
}

TEST_F(EditTest, WritesInsideATransactionGoWithItsRollback) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  Append(*cursor, "Apple", 10);
  database_->StartTransaction(false);
  Append(*cursor, "Pear", 20);
  std::vector<uint8_t> record = Seek(*cursor, "Apple");
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  // The transaction holds one append and one modify, so the rollback has to undo both a file that
  // grew and a record changed in place.
  PutInt(*cursor, record, "Amount", 11);
  cursor->ModifyRecord(record.data(), true, true);
  EXPECT_EQ(table.GetRecordCount(), 2u);
  database_->Rollback(false);
  EXPECT_EQ(table.GetRecordCount(), 1u);
  // The physical count is back at 1: the slot that Pear added is gone from the file's count
  // altogether and is not left as a free slot.
  EXPECT_EQ(table.GetPhysicalRecordCount(), 1);
  EXPECT_EQ(GetInt(*cursor, Stored(table, 1), "Amount"), 10);
  EXPECT_EQ(Entries(table, 1).size(), 1u);

  database_->StartTransaction(false);
  // The same cursor appends again after the rollback. This shows that the undone slot, keys and
  // counters do not get in the way of a later transaction that commits.
  Append(*cursor, "Fig", 30);
  database_->Commit(false, true, false);
  EXPECT_EQ(table.GetRecordCount(), 2u);
  EXPECT_EQ(Entries(table, 2).size(), 2u);
}

// Outside a transaction the write lock covers an append whole, so it takes no record byte at all (the
// data file gives nothing back); inside one the appended record's byte is held until the commit.
TEST_F(EditTest, AnAppendHoldsItsRecordByteOnlyInsideATransaction) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  TDataTable& table = *cursor->Table();
  // The release counter belongs to the physical file, so the cast is needed to reach it. It counts
  // locks given back, which reveals a lock taken and released inside one append, where asking
  // afterwards would find nothing.
  auto* data = dynamic_cast<TPhysicalFile*>(table.DataFile().File());
  ASSERT_NE(data, nullptr);
  const uint32_t releases = data->ReleaseCount();
  Append(*cursor, "Apple", 10);
  EXPECT_EQ(data->ReleaseCount(), releases);
  EXPECT_FALSE(table.IsRecordLocked(1));
  EXPECT_FALSE(table.IsRecordLockHeld(1));

  database_->StartTransaction(false);
  Append(*cursor, "Pear", 20);
  // The write has returned but is not committed, so the byte of the new slot must still be held.
  // Otherwise another process could edit a record that a rollback may take away.
  EXPECT_TRUE(table.IsRecordLockHeld(2));
  database_->Commit(false, true, false);
  EXPECT_FALSE(table.IsRecordLockHeld(2));
  EXPECT_NE(data->ReleaseCount(), releases) << "the commit gave the held byte back";
}

// ---- Two cursors

TEST_F(EditTest, OptimisticModifyOfARecordAnotherCursorChangedRaises8708) {
  MakeItems();
  // The protocol is set before the cursors open. Under it an edit takes no lock and the check
  // moves to the write, where the caller's copy is compared with the stored record.
  session_->SetLockProtocol(lpOptimistic);
  CursorHolder first(OpenItems());
  CursorHolder second(OpenItems());
  Append(*first, "Apple", 10);
  TDataTable& table = *first->Table();

  std::vector<uint8_t> mine(first->RecordSize());
  std::vector<uint8_t> theirs(second->RecordSize());
  first->SetToBegin();
  second->SetToBegin();
  ASSERT_EQ(first->GetNextRecord(mine.data()), 0);
  ASSERT_EQ(second->GetNextRecord(theirs.data()), 0);
  // Both cursors put the same record in edit and both succeed, since no lock stands between them.
  // The conflict is decided by who writes first.
  ASSERT_EQ(first->GetCurRecord(mine.data(), true), 0);
  ASSERT_EQ(second->GetCurRecord(theirs.data(), true), 0);
  // Optimistic reads lock nothing.
  EXPECT_FALSE(table.IsRecordLocked(1));

  PutInt(*second, theirs, "Amount", 11);
  second->ModifyRecord(theirs.data(), true, true);
  PutInt(*first, mine, "Amount", 12);
  // The second cursor has written 11, so the image this one read is out of date and the write is
  // refused. Writing 12 here would silently drop the other change.
  EXPECT_EQ(RaisedError([&] { first->ModifyRecord(mine.data(), true, true); }).Code, VASKOR_KEYORRECDELETED);
  EXPECT_EQ(GetInt(*first, Stored(table, 1), "Amount"), 11);
  EXPECT_FALSE(table.IsRecordLocked(1));

  // Read again, the same change goes through.
  mine = Seek(*first, "Apple");
  ASSERT_EQ(first->GetCurRecord(mine.data(), true), 0);
  PutInt(*first, mine, "Amount", 12);
  first->ModifyRecord(mine.data(), true, true);
  EXPECT_EQ(GetInt(*first, Stored(table, 1), "Amount"), 12);
  // A delete with a stale record fails the same way.
  EXPECT_EQ(RaisedError([&] { second->DeleteRecord(theirs.data(), true); }).Code, VASKOR_KEYORRECDELETED);
  // The refused delete left the record in place, so the count is still 1.
  EXPECT_EQ(table.GetRecordCount(), 1u);
}

TEST_F(EditTest, PessimisticEditLocksTheRecordUntilItIsPosted) {
  MakeItems();
  CursorHolder first(OpenItems());
  CursorHolder second(OpenItems());
  Append(*first, "Apple", 10);
  TDataTable& table = *first->Table();
  std::vector<uint8_t> record = Seek(*first, "Apple");
  // This test keeps the session's own protocol, under which entering the edit locks the record at
  // once and the lock stays until ModifyRecord has written it.
  ASSERT_EQ(first->GetCurRecord(record.data(), true), 0);
  EXPECT_TRUE(table.IsRecordLocked(1));
  // Reading is not held up by the lock: the second cursor can find and copy the record, and fails
  // only when it asks to edit it.
  std::vector<uint8_t> other = Seek(*second, "Apple");
  // One table object per database: the second cursor's lock of the same record fails at once.
  EXPECT_EQ(RaisedError([&] { second->GetCurRecord(other.data(), true); }).Code, VASKOR_RECLOCKFAILED);

  PutInt(*first, record, "Amount", 15);
  first->ModifyRecord(record.data(), true, true);
  EXPECT_FALSE(table.IsRecordLocked(1));
  // The second cursor's copy is stale now: only a fresh read can be edited.
  EXPECT_EQ(RaisedError([&] { second->GetCurRecord(other.data(), true); }).Code, VASKOR_KEYORRECDELETED);
  // The lock was obtained before the stale copy was noticed, or could have been, so the refused
  // edit must not leave it behind.
  EXPECT_FALSE(table.IsRecordLocked(1));
  other = Seek(*second, "Apple");
  EXPECT_EQ(second->GetCurRecord(other.data(), true), 0);
  EXPECT_EQ(GetInt(*second, other, "Amount"), 15);
  second->CancelRecord();
  EXPECT_FALSE(table.IsRecordLocked(1));
}

TEST_F(EditTest, HeaderAccessorsReadAndWriteTheStoredLayout) {
  MakeItems();
  CursorHolder cursor(OpenItems());
  Append(*cursor, "Apple", 10);
  Append(*cursor, "Pear", 20);
  TDataTable& table = *cursor->Table();
  Seek(*cursor, "Pear");
  // Gives the bytes of the record the cursor stands on, header included. They are compared over
  // the full record size with the image in the table.
  const uint8_t* current = cursor->GetCurrentRecordData();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(current, current + table.GetRecordSize()), Stored(table, 2));

  // The table hands out its own record object here, and it must be given back with ReleaseRecord.
  // The values are therefore compared before that call.
  TRecord* slot = nullptr;
  ASSERT_TRUE(table.GetRecord(nullptr, 2, false, kDirectionNone, slot));
  EXPECT_EQ(TDataCursor::GetRecordID(slot->Data()), slot->GetRecordID());
  EXPECT_EQ(TDataCursor::GetRecordState(slot->Data()), slot->GetStatus());
  table.ReleaseRecord(slot);

  std::vector<uint8_t> record = Seek(*cursor, "Apple");
  cursor->DeleteRecord(record.data(), true);
  EXPECT_EQ(TDataCursor::GetRecordState(Stored(table, 1).data()), kRecordFree);

  // Written where the data file reads them.
  TRecord image(table.DataFile());
  TMD5Digest hash{};
  hash.fill(0x5A);
  // Written through the cursor's static functions and read through the record object. If the two
  // disagreed about an offset, the values would not come back.
  TDataCursor::SetRecordID(image.Data(), 1234);
  TDataCursor::SetRecordHash(image.Data(), hash);
  EXPECT_EQ(image.GetRecordID(), 1234);
  EXPECT_EQ(image.GetRecordHash(), hash);

  // On a closed cursor the call raises the error for no current record and does not hand back a
  // null pointer.
  cursor->CloseCursor();
  EXPECT_EQ(RaisedError([&] { cursor->GetCurrentRecordData(); }).Code, VASKOR_NOCURRREC);
}

// ---- Triggers and error events

struct HookCall {
  char Kind = 0;  // 't' trigger, 'e' error event
  uint8_t Number = 0;
  // The slot number the hook was given. It is -1 before an insert, when the record has no slot
  // yet.
  int32_t Record = 0;
  std::string Name;
  std::string OldName;
  // Compares all fields, which lets a test hold a whole sequence of calls against the expected
  // one, order included.
  friend bool operator==(const HookCall&, const HookCall&) = default;
  // GoogleTest finds this function by its name and uses it to print a call in readable form when a
  // comparison fails.
  friend void PrintTo(const HookCall& call, std::ostream* out) {
    *out << call.Kind << int(call.Number) << " #" << call.Record << " '" << call.Name << "' '" << call.OldName
         << "'";
  }
};

// Records the calls of both hooks in the order they come. A test steers them beforehand through
// failTrigger_, which makes one kind of trigger throw, and answers_, the queue of replies to error
// events.
class HookTest : public EditTest {
 protected:
  void SetUp() override {
    EditTest::SetUp();
    MakeItems();
    // The cursor is opened before the hooks are set, because both use it: the trigger hook
    // compares it with the one it receives, and the names are read by its field definitions.
    cursor_ = OpenItems();
    engine_.SetTriggerHook([this](uint8_t kind, TDataSession*, uint8_t* record, uint8_t* oldRecord,
                                  int32_t number, TDataCursor* cursor, TDataDirectory* database) {
      EXPECT_EQ(cursor, cursor_);
      EXPECT_EQ(database, database_.get());
      // The call is recorded before the throw on the next line, so a trigger made to fail still
      // appears in the list.
      calls_.push_back({'t', kind, number, NameIn(record), NameIn(oldRecord)});
      if (failTrigger_ == kind) throw EDatabaseError("trigger refused");
    });
    engine_.SetErrorEventHook([this](uint8_t kind, TDataSession*, TDataAction& action, const std::exception&,
                                     uint8_t* record, int32_t number, TDataCursor*, TDataDirectory*) {
      calls_.push_back({'e', kind, number, NameIn(record), {}});
      // Replies are taken from the front, one for each event. Once they run out the answer is
      // daFail, so a retry that fails again ends there and does not loop for ever.
      action = answers_.empty() ? daFail : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      // A retry after a duplicate gets a name of its own.
      if (action == daRetry && record != nullptr) cursor_->PutField(2, record, false, false, "Renamed");
    });
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture and use cursor_, so they are removed before the
    // cursor is freed.
    engine_.SetTriggerHook(nullptr);
    engine_.SetErrorEventHook(nullptr);
    cursor_->FreeCursor();
    EditTest::TearDown();
  }
  std::string NameIn(const uint8_t* record) const {
    const TFieldDescriptor* field = cursor_->GetFieldDefByName("Name");
    // Skips the null flag byte in front of the text. The length is bounded by the field's size, so
    // the read stays inside the field even if no zero ends it.
    const char* text = reinterpret_cast<const char*>(record + field->RecordOffset + 1);
    return std::string(text, strnlen(text, field->PhysicalSize));
  }

  TDataCursor* cursor_ = nullptr;
  std::vector<HookCall> calls_;
  std::vector<TDataAction> answers_;
  // Holds an int so that -1 can mean that no trigger fails: a trigger kind is an unsigned byte and
  // never equals it.
  int failTrigger_ = -1;
};

TEST_F(HookTest, TriggersSurroundEachWriteWithTheNewAndTheOldRecord) {
  Append(*cursor_, "Apple", 10);
  std::vector<uint8_t> record = Seek(*cursor_, "Apple");
  ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
  PutText(*cursor_, record, "Name", "Pear");
  cursor_->ModifyRecord(record.data(), true, true);
  // The record is read again so that the delete gets the image as the modify stored it.
  ASSERT_EQ(cursor_->GetCurRecord(record.data(), false), 0);
  cursor_->DeleteRecord(record.data(), true);
  // An insert has no old record, and before it there is no slot number either. An update gets both
  // names. A delete shows the same record twice before it happens; afterwards the new one is blank
  // and the old one still says "Pear".
  const std::vector<HookCall> expected = {
      {'t', kTriggerBeforeInsert, -1, "Apple", ""},    {'t', kTriggerAfterInsert, 1, "Apple", ""},
      {'t', kTriggerBeforeUpdate, 1, "Pear", "Apple"}, {'t', kTriggerAfterUpdate, 1, "Pear", "Apple"},
      {'t', kTriggerBeforeDelete, 1, "Pear", "Pear"},  {'t', kTriggerAfterDelete, 1, "", "Pear"},
  };
  EXPECT_EQ(calls_, expected);
}

TEST_F(HookTest, ABeforeTriggerThatRaisesStopsTheWriteWithoutTheErrorEvent) {
  failTrigger_ = kTriggerBeforeInsert;
  std::vector<uint8_t> record = Item(*cursor_, "Apple", 10);
  EXPECT_THROW(cursor_->AppendRecord(record.data(), true, true), EDatabaseError);
  EXPECT_EQ(cursor_->Table()->GetRecordCount(), 0u);
  // A single call, the trigger itself: the error event is for writes that fail, and this write
  // never began.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Kind, 't');
}

TEST_F(HookTest, TheErrorEventFailsAbortsOrRetries) {
  Append(*cursor_, "Apple", 10);
  calls_.clear();
  // Differs from the stored name in case alone, which the unique name index treats as equal, so
  // the append runs into a key violation until it is renamed.
  std::vector<uint8_t> record = Item(*cursor_, "apple", 20);

  answers_ = {daFail};
  EXPECT_EQ(RaisedError([&] { cursor_->AppendRecord(record.data(), true, true); }).Code, VASKOR_KEYVIOL);
  // Both replies stop the write, but they differ in what the caller sees: daFail passes on the
  // original error, daAbort replaces it with ESilentAbort.
  answers_ = {daAbort};
  EXPECT_THROW(cursor_->AppendRecord(record.data(), true, true), ESilentAbort);
  EXPECT_EQ(cursor_->Table()->GetRecordCount(), 1u);

  calls_.clear();
  // The hook renames the record in the caller's buffer before it answers, so the second attempt no
  // longer collides.
  answers_ = {daRetry};
  cursor_->AppendRecord(record.data(), true, true);
  EXPECT_EQ(cursor_->Table()->GetRecordCount(), 2u);
  // A retry runs the append from the start, with the before-trigger called again and now seeing
  // "Renamed". The after-trigger comes once, for the attempt that succeeded, with slot 2.
  const std::vector<HookCall> expected = {
      {'t', kTriggerBeforeInsert, -1, "apple", ""},
      {'e', kErrorEventInsert, -1, "apple", ""},
      {'t', kTriggerBeforeInsert, -1, "Renamed", ""},
      {'t', kTriggerAfterInsert, 2, "Renamed", ""},
  };
  EXPECT_EQ(calls_, expected);
}

TEST_F(HookTest, NoTriggersCallsNoHookAndPassesTheErrorOn) {
  cursor_->SetNoTriggers(true);
  Append(*cursor_, "Apple", 10);
  std::vector<uint8_t> record = Item(*cursor_, "APPLE", 20);
  // The queued retry must stay unused. If the event were asked, the hook would rename the record
  // and the append would succeed instead of raising.
  answers_ = {daRetry};
  EXPECT_EQ(RaisedError([&] { cursor_->AppendRecord(record.data(), true, true); }).Code, VASKOR_KEYVIOL);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(HookTest, AnUpdateErrorEventGetsTheEditedRecordNumber) {
  Append(*cursor_, "Apple", 10);
  Append(*cursor_, "Pear", 20);
  std::vector<uint8_t> record = Seek(*cursor_, "Pear");
  calls_.clear();
  ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
  PutText(*cursor_, record, "Name", "APPLE");
  answers_ = {daRetry};
  cursor_->ModifyRecord(record.data(), true, true);
  EXPECT_EQ(GetText(*cursor_, Stored(*cursor_->Table(), 2), "Name"), "Renamed");
  ASSERT_GE(calls_.size(), 2u);
  // The first call is the before-trigger, so the event is the second. It gets slot 2, the record
  // in edit, and the refused name "APPLE", and it carries no old record.
  EXPECT_EQ(calls_[1], (HookCall{'e', kErrorEventUpdate, 2, "APPLE", ""}));
}

TEST_F(HookTest, AfterTriggersGetTheWrittenRecordEvenWhenItLeavesTheRange) {
  Append(*cursor_, "Apple", 10);
  Append(*cursor_, "Pear", 20);
  cursor_->SetIndexName("ByAmount");
  const std::vector<uint8_t> low = Item(*cursor_, "", 0);
  const std::vector<uint8_t> high = Item(*cursor_, "", 50);
  // The range on the amount goes from 0 to 50. Both existing records lie inside it, while the 500
  // and the 700 written below lie outside.
  cursor_->SetRange(false, low.data(), 0, high.data(), 0);
  calls_.clear();

  Append(*cursor_, "Melon", 500);
  std::vector<uint8_t> record = Seek(*cursor_, "Apple");
  ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
  PutText(*cursor_, record, "Name", "Plum");
  PutInt(*cursor_, record, "Amount", 700);
  // The amount moves from 10 to 700, so the record leaves the range by this very write and the
  // cursor cannot stay on it. The after-trigger must still get slot 1 and the image that was
  // written.
  cursor_->ModifyRecord(record.data(), true, true);

  // An after-trigger that took its record from the cursor's new position would report a neighbour
  // here, and not Melon in slot 3 or Plum in slot 1.
  const std::vector<HookCall> expected = {
      {'t', kTriggerBeforeInsert, -1, "Melon", ""},
      {'t', kTriggerAfterInsert, 3, "Melon", ""},
      {'t', kTriggerBeforeUpdate, 1, "Plum", "Apple"},
      {'t', kTriggerAfterUpdate, 1, "Plum", "Apple"},
  };
  EXPECT_EQ(calls_, expected);
}

// The write has landed when an after-trigger runs: its failure reaches the caller, and the error
// event, whose retry would write again (on an exclusive cursor: delete the neighbour), is not asked.
TEST_F(HookTest, AFailingAfterTriggerPassesOnWithoutRepeatingTheWrite) {
  // Exclusive mode is chosen when a cursor opens, so the one from SetUp is closed and opened again
  // with the setting in place.
  cursor_->CloseCursor();
  cursor_->SetExclusive(true);
  cursor_->OpenCursor();
  for (const char* name : {"Apple", "Pear", "Quince"}) Append(*cursor_, name, 10);
  // Reads the slots directly and skips the free ones, so neither the cursor's position nor the
  // indexes affect the result. Sorting makes it independent of which slot a record landed in.
  const auto liveNames = [this] {
    std::vector<std::string> names;
    TDataTable& table = *cursor_->Table();
    for (int32_t n = 1; n <= table.GetPhysicalRecordCount(); ++n) {
      const std::vector<uint8_t> image = Stored(table, n);
      if (image[kRecordStatusOffset] != kRecordFree) names.push_back(NameIn(image.data()));
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  struct Case {
    int Trigger;
    std::function<void()> Write;
    std::vector<std::string> Stored;
  };
  std::vector<uint8_t> record;
  // The cases build on one another: Melon from the first is still there in the second, and the
  // third deletes from what both left. Their order therefore cannot be changed.
  const std::vector<Case> cases = {
      {kTriggerAfterInsert, [&] { Append(*cursor_, "Melon", 10); }, {"Apple", "Melon", "Pear", "Quince"}},
      {kTriggerAfterUpdate,
       [&] {
         record = Seek(*cursor_, "Apple");
         ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
         PutText(*cursor_, record, "Name", "Plum");
         cursor_->ModifyRecord(record.data(), true, true);
       },
       {"Melon", "Pear", "Plum", "Quince"}},
      {kTriggerAfterDelete,
       [&] {
         record = Seek(*cursor_, "Pear");
         cursor_->DeleteRecord(record.data(), true);
       },
       {"Melon", "Plum", "Quince"}},
  };
  for (const Case& c : cases) {
    calls_.clear();
    failTrigger_ = c.Trigger;
    // Two retries are on offer, so an error event that was asked would repeat the write and show
    // up in the names: a second Melon refused and renamed, or one more record deleted.
    answers_ = {daRetry, daRetry};
    EXPECT_THROW(c.Write(), EDatabaseError) << "trigger " << c.Trigger;
    EXPECT_EQ(liveNames(), c.Stored) << "trigger " << c.Trigger;
    EXPECT_TRUE(
        std::none_of(calls_.begin(), calls_.end(), [](const HookCall& call) { return call.Kind == 'e'; }))
        << "trigger " << c.Trigger;
    // The count in the header must agree with the slots: 4 after the insert, 4 after the update
    // and 3 after the delete, although each call ended in an exception.
    EXPECT_EQ(cursor_->Table()->GetRecordCount(), c.Stored.size());
  }
}

}  // namespace
}  // namespace vaskor::test
