// Index keys built from record images: the bytes of each layout, and how keys compare by the
// descending flags, the locale and a partial length.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/runtime/keys.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "tests/engine/cursor/cursorfixture.h"

namespace vaskor::test {
namespace {

using KeyBytes = std::vector<uint8_t>;

class CursorKeysTest : public CursorTest {
 protected:
  void SetUp() override {
    CursorTest::SetUp();
    CreateTable();
    cursor_ = OpenCursor();
    fields_ = OrderFields();
  }
  void TearDown() override {
    cursor_->Destroy();
    CursorTest::TearDown();
  }

  // A record of RecordID `id` with the name (none: null) and the amount (none: null).
  uint8_t* Record(int32_t id, const char* name, const int32_t* amount) {
    uint8_t* data = cursor_->WorkRecord()->Data();
    std::memset(data, 0, cursor_->RecordSize());
    PutInt32LE(data + kRecordIdOffset, id);
    if (name != nullptr) {
      data[fields_[0].RecordOffset] = 1;
      std::memcpy(data + fields_[0].RecordOffset + 1, name, std::strlen(name));
    }
    if (amount != nullptr) {
      data[fields_[1].RecordOffset] = 1;
      PutInt32LE(data + fields_[1].RecordOffset + 1, *amount);
    }
    return data;
  }
  KeyBytes Key(int32_t id, const char* name, const int32_t* amount) {
    KeyBytes key(kKeyBufferSize, 0xEE);
    cursor_->BuildKey(Record(id, name, amount), key.data());
    key.resize(cursor_->ActiveIndexDesc().KeySize);
    return key;
  }

  TDataCursor* cursor_ = nullptr;
  std::vector<TFieldDescriptor> fields_;
};

TEST_F(CursorKeysTest, KeyBytesOfEachLayout) {
  const int32_t five = 5;
  cursor_->SetActiveIndex(0);
  EXPECT_EQ(Key(7, "x", &five), (KeyBytes{1, 0x80, 0, 0, 7}));
  // ByAmount is not unique: null byte, order-preserving integer, then the record id.
  cursor_->SetActiveIndex(1);
  EXPECT_EQ(Key(7, nullptr, &five), (KeyBytes{1, 0x80, 0, 0, 5, 0x80, 0, 0, 7}));
  EXPECT_EQ(Key(7, nullptr, nullptr), (KeyBytes{0, 0x80, 0, 0, 0, 0x80, 0, 0, 7}));
  // ByName is case-insensitive and unique: the upper-cased text, zero-padded over the field's 21 bytes.
  cursor_->SetActiveIndex(2);
  KeyBytes expected(22, 0);
  expected[0] = 1;
  std::memcpy(expected.data() + 1, "ABC", 3);
  EXPECT_EQ(Key(1, "abc", nullptr), expected);
  EXPECT_EQ(Key(2, "ABC", nullptr), expected);
  // A name filling its whole field leaves no terminator in the key and nothing written past it.
  KeyBytes full(kKeyBufferSize, 0xEE);
  cursor_->BuildKey(Record(1, "abcdefghijklmnopqrst", nullptr), full.data());
  EXPECT_EQ(full[22], 0xEE);
  EXPECT_EQ(full[20], 'T');
  EXPECT_EQ(full[21], 0);
}

TEST_F(CursorKeysTest, FullTextKeyIsSixtyEightBytes) {
  cursor_->SetActiveIndex(kTextIndexSlot);
  KeyBytes key(kKeyBufferSize, 0xEE);
  cursor_->BuildTextKey(1, "word", 7, key.data());
  KeyBytes expected(68, 0);
  expected[0] = 1;
  expected[2] = 1;
  std::memcpy(expected.data() + 3, "WORD", 4);
  expected[64] = 0x80;
  expected[67] = 7;
  EXPECT_EQ(KeyBytes(key.begin(), key.begin() + 68), expected);
  EXPECT_EQ(key[68], 0xEE);
  // A word longer than its 61 bytes is cut; the record id stays intact.
  cursor_->BuildTextKey(1, std::string(80, 'z').c_str(), 7, key.data());
  EXPECT_EQ(key[63], 'Z');
  EXPECT_EQ(key[64], 0x80);
  EXPECT_EQ(key[67], 7);
}

TEST_F(CursorKeysTest, DescendingOrderAndNulls) {
  const int32_t five = 5, six = 6;
  cursor_->SetActiveIndex(1);
  const KeyBytes k5 = Key(1, nullptr, &five), k6 = Key(2, nullptr, &six), none = Key(3, nullptr, nullptr);
  const int32_t size = cursor_->ActiveIndexDesc().KeySize;
  EXPECT_EQ(cursor_->CompareKeys(k5.data(), k6.data(), size), 1);
  EXPECT_EQ(cursor_->CompareKeys(k6.data(), k5.data(), size), -1);
  // Null sorts after every value in a descending field.
  EXPECT_EQ(cursor_->CompareKeys(none.data(), k5.data(), size), 1);
  // Equal values differ only in the record id, which always ascends.
  const KeyBytes k5b = Key(9, nullptr, &five);
  EXPECT_EQ(cursor_->CompareKeys(k5.data(), k5b.data(), size), -1);
  EXPECT_EQ(cursor_->CompareKeys(k5.data(), k5b.data(), cursor_->PartialKeyLength(1, 0)), 0);
  EXPECT_EQ(cursor_->PartialKeyLength(1, 0), 5);
  // On a non-unique index no count means every field, the record id left out.
  EXPECT_EQ(cursor_->PartialKeyLength(0, 0), 5);
  cursor_->SetActiveIndex(2);
  EXPECT_EQ(cursor_->PartialKeyLength(0, 3), 4);
  EXPECT_EQ(cursor_->PartialKeyLength(1, 0), 22);
}

TEST_F(CursorKeysTest, LocaleZeroComparesBytes) {
  cursor_->SetActiveIndex(2);
  const KeyBytes ab = Key(1, "AB", nullptr), abc = Key(2, "ABC", nullptr), b = Key(3, "B", nullptr);
  EXPECT_EQ(cursor_->CompareKeys(ab.data(), abc.data(), 22), -1);
  EXPECT_EQ(cursor_->CompareKeys(b.data(), abc.data(), 22), 1);
  // A partial length of the null byte and two characters sees AB and ABC equal.
  EXPECT_EQ(cursor_->CompareKeys(ab.data(), abc.data(), 3), 0);
  EXPECT_TRUE(cursor_->IsUniqueIndex(2));
  EXPECT_FALSE(cursor_->IsUniqueIndex(1));
}

TEST_F(CursorKeysTest, LowAndHighKeys) {
  cursor_->SetActiveIndex(1);
  KeyBytes key(9, 0x55);
  // A descending integer: its lowest bytes are 0xFF, null byte included; the record id goes to 0.
  cursor_->FillLowKey(key.data(), 0);
  EXPECT_EQ(key, (KeyBytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  cursor_->FillHighKey(key.data(), 3);
  EXPECT_EQ(key, (KeyBytes{0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  cursor_->LowestKey(key.data());
  EXPECT_EQ(key, (KeyBytes{1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  cursor_->HighestKey(key.data());
  EXPECT_EQ(key, (KeyBytes{0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  cursor_->SetActiveIndex(kTextIndexSlot);
  KeyBytes text(68, 0x55);
  cursor_->LowestKey(text.data());
  EXPECT_EQ(text, KeyBytes(68, 0));
  cursor_->HighestKey(text.data());
  EXPECT_EQ(text, KeyBytes(68, 0xFF));
  EXPECT_EQ(cursor_->KeyByteType(2), fdWord);
  EXPECT_EQ(cursor_->KeyByteType(3), fdString);
  EXPECT_EQ(cursor_->KeyByteType(67), fdInteger);
  EXPECT_EQ(cursor_->KeyByteType(68), 0);
}

TEST_F(CursorKeysTest, SteppingKeys) {
  struct Case {
    uint8_t Index;
    KeyBytes Key;
    bool Up;
    KeyBytes Expected;
  };
  const Case cases[] = {
      // Ascending: the last byte carries into the one before it, and borrows back.
      {0, {1, 0x80, 0, 0, 0xFF}, true, {1, 0x80, 0, 1, 0}},
      {0, {1, 0x80, 0, 1, 0}, false, {1, 0x80, 0, 0, 0xFF}},
      // Descending: the next key in index order holds the next smaller value.
      {1, {1, 0x80, 0, 0, 5}, true, {1, 0x80, 0, 0, 4}},
      {1, {1, 0x80, 0, 0, 0}, true, {1, 0x7F, 0xFF, 0xFF, 0xFF}},
      {1, {1, 0x80, 0, 0, 5}, false, {1, 0x80, 0, 0, 6}},
  };
  for (const Case& c : cases) {
    cursor_->SetActiveIndex(c.Index);
    KeyBytes key(kKeyBufferSize, 0);
    std::copy(c.Key.begin(), c.Key.end(), key.begin());
    const KeyBytes reference = key;
    if (c.Up) {
      cursor_->IncrementKey(key.data(), reference.data(), 5, true);
    } else {
      cursor_->DecrementKey(key.data(), reference.data(), 5, true);
    }
    EXPECT_EQ(KeyBytes(key.begin(), key.begin() + 5), c.Expected) << int(c.Index) << (c.Up ? " up" : " down");
  }
  // A string byte steps to its successor in the collation order; the last one saturates.
  cursor_->SetActiveIndex(2);
  EXPECT_EQ(cursor_->CollationSuccessor('A'), 'B');
  EXPECT_EQ(cursor_->CollationPredecessor('B'), 'A');
  EXPECT_TRUE(cursor_->IsLowestChar(0));
  EXPECT_TRUE(cursor_->IsHighestChar(0xFF));
  KeyBytes name(kKeyBufferSize, 0);
  name[0] = 1;
  name[1] = 'A';
  name[2] = 0xFF;
  const KeyBytes reference = name;
  cursor_->IncrementKey(name.data(), reference.data(), 3, true);
  EXPECT_EQ(name[1], 'B');
  EXPECT_EQ(name[2], 0);
}

// Tables of their own: fields of every type, or a string table under a Windows locale.
class CursorKeyTablesTest : public CursorTest {
 protected:
  // Creates table `name` with index 1 over `keyFields` (RecordHash by its pseudo number) and opens a
  // cursor on that index.
  TDataCursor* OpenTable(const std::string& name, std::vector<TFieldDescriptor>& fields,
                         const std::vector<uint16_t>& keyFields, bool unique, uint32_t locale,
                         const std::vector<bool>& descending = {}) {
    TIndexDescriptor index{};
    index.Name = "Keys";
    index.FieldCount = static_cast<uint8_t>(keyFields.size());
    for (size_t i = 0; i < keyFields.size(); ++i) {
      index.FieldNumbers[i] = keyFields[i];
      index.Descending[i] = i < descending.size() && descending[i] ? 1 : 0;
    }
    index.Unique = unique ? 1 : 0;
    return CreateOnOneIndex(name, fields, index, {.LocaleId = locale});
  }
};

TEST_F(CursorKeyTablesTest, KeyBytesOfEveryFieldType) {
  std::vector<TFieldDescriptor> fields = {
      Field(1, "Day", fdDate),     Field(2, "Small", fdSmallInt),  Field(3, "Count", fdWord),
      Field(4, "Flag", fdBoolean), Field(5, "Price", fdFloat),     Field(6, "Stamp", fdTimeStamp),
      Field(7, "Total", fdBCD),    Field(8, "Big", fdLargeInt),    Field(9, "Raw", fdBytes, 3),
      Field(10, "Clock", fdTime),  Field(11, "Var", fdVarBytes, 2)};
  TDataCursor* cursor =
      OpenTable("types", fields, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kRecordHashKeyField, 11}, false, 0);
  uint8_t* record = cursor->WorkRecord()->Data();
  std::memset(record, 0, cursor->RecordSize());
  PutInt32LE(record + kRecordIdOffset, 7);
  for (uint8_t i = 0; i < 16; ++i) record[kRecordHashOffset + i] = static_cast<uint8_t>(0x10 + i);
  auto value = [&](size_t field) {
    record[fields[field].RecordOffset] = 1;
    return record + fields[field].RecordOffset + 1;
  };
  PutInt32LE(value(0), 730000);
  // Small stays null: its null byte is 0, and its stored bytes are encoded all the same.
  PutInt16LE(record + fields[1].RecordOffset + 1, -2);
  PutUInt16LE(value(2), 0x1234);
  PutUInt16LE(value(3), 1);
  PutDoubleLE(value(4), -1.5);
  PutDoubleLE(value(5), 2.0);
  ASSERT_TRUE(CurrencyToBcd(2, value(6), 123400));  // 12.34
  PutInt64LE(value(7), -1);
  std::memcpy(value(8), "\xAA\x00\x55", 3);
  PutInt32LE(value(9), 3600000);
  std::memcpy(value(10), "\x02\x00", 2);

  KeyBytes expected = {1, 0x80, 0x0B, 0x23, 0x90, 0, 0x7F, 0xFE, 1, 0x12, 0x34, 1, 0, 1, 1, 0x40, 0x07, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0xC0, 0, 0, 0, 0, 0, 0, 0,
                       // BCD: 8 bytes of value x 10000 whatever its 34 stored bytes.
                       1, 0x80, 0, 0, 0, 0, 0x01, 0xE2, 0x08, 1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 1, 0xAA, 0x00, 0x55, 1, 0x80, 0x36, 0xEE, 0x80, 1};
  for (uint8_t i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(0x10 + i));
  expected.push_back(1);
  for (uint16_t i = 0; i < fields[10].PhysicalSize; ++i) expected.push_back(value(10)[i]);
  for (uint8_t b : {0x80, 0, 0, 7}) expected.push_back(b);
  ASSERT_EQ(cursor->ActiveIndexDesc().KeySize, expected.size());

  KeyBytes key(kKeyBufferSize, 0xEE);
  cursor->BuildKey(record, key.data());
  EXPECT_EQ(KeyBytes(key.begin(), key.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(key[expected.size()], 0xEE);
  cursor->Destroy();
}

TEST_F(CursorKeyTablesTest, AWindowsLocaleIgnoresAccentsButNotCase) {
  if (!engine_.IsValidLocale(0x0409)) GTEST_SKIP() << "no collation for locale 1033";
  std::vector<TFieldDescriptor> fields = {Field(1, "Name", fdString, 20), Field(2, "Code", fdString, 4)};
  // Name ascending, Code descending; unique, so the key has no record id.
  TDataCursor* cursor = OpenTable("people", fields, {1, 2}, true, 0x0409, {false, true});
  auto key = [&](const char* name, const char* code) {
    KeyBytes bytes(cursor->ActiveIndexDesc().KeySize, 0);
    bytes[0] = 1;
    std::memcpy(bytes.data() + 1, name, std::strlen(name));
    bytes[22] = 1;
    std::memcpy(bytes.data() + 23, code, std::strlen(code));
    return bytes;
  };
  const int32_t size = cursor->ActiveIndexDesc().KeySize;
  const KeyBytes plain = key("Etienne", "A"), accented = key("\xC9tienne", "A"), zeta = key("Zeta", "A");
  const KeyBytes lower = key("etienne", "A"), codeB = key("Etienne", "B");
  EXPECT_EQ(cursor->CompareKeys(plain.data(), accented.data(), size), 0);
  EXPECT_NE(cursor->CompareKeys(plain.data(), lower.data(), size), 0);
  // Bytewise the accented letter would sort after Z.
  EXPECT_EQ(cursor->CompareKeys(accented.data(), zeta.data(), size), -1);
  // The descending second field reverses its order, locale or not.
  EXPECT_EQ(cursor->CompareKeys(plain.data(), codeB.data(), size), 1);
  EXPECT_EQ(cursor->CompareKeys(plain.data(), codeB.data(), 22), 0);

  // The tree orders by the same comparison: an accented twin is a duplicate in a unique index.
  cursor->InsertKey(plain.data(), 1);
  cursor->InsertKey(zeta.data(), 2);
  cursor->InsertKey(lower.data(), 3);
  EXPECT_EQ(RaisedError([&] { cursor->InsertKey(accented.data(), 4); }).Code, VASKOR_KEYVIOL);
  EXPECT_EQ(RaisedError([&] { cursor->InsertKey(plain.data(), 4); }).Code, VASKOR_KEYVIOL);
  EXPECT_TRUE(cursor->KeyExists(accented.data()));
  EXPECT_EQ(cursor->KeyRecordNumber(zeta.data()), 3);
  cursor->Destroy();
}

TEST_F(CursorKeysTest, KeyViolationNamesIndexAndTable) {
  cursor_->SetActiveIndex(0);
  TRaisedError raised = RaisedError([&] { cursor_->RaiseKeyViolation(); });
  EXPECT_EQ(raised.Code, VASKOR_KEYVIOL);
  EXPECT_EQ(raised.Index, "Primary");
  EXPECT_EQ(raised.Table, "orders");
  cursor_->SetActiveIndex(2);
  EXPECT_EQ(RaisedError([&] { cursor_->RaiseKeyViolation(); }).Index, "ByName");
}

}  // namespace
}  // namespace vaskor::test
