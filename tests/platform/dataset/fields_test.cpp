// Field values in their native encodings and the variant conversions behind the As* accessors.
#include "platform/dataset/fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dataset/dataset.h"

namespace vaskor {
namespace {

// One field of any type over a raw native buffer, always writable.
class OneFieldDataSet : public TDataSet {
 public:
  // The body runs after definition_ is set and while this class's overrides are in force, so
  // Open() reaches InternalOpen below and creates the field from the definition. Edit() follows
  // because a test may assign to the field at once.
  explicit OneFieldDataSet(TFieldDef definition) : TDataSet(nullptr), definition_(std::move(definition)) {
    Open();
    Edit();
  }
  // Closing has to happen here: in the base destructor the virtual call would no longer reach this
  // class's InternalClose.
  ~OneFieldDataSet() override { Close(); }
  std::vector<uint8_t> value;  // empty: null

 protected:
  TRecordBuffer AllocRecordBuffer() override { return nullptr; }
  void FreeRecordBuffer(TRecordBuffer&) override {}
  // Any mode but gmPrior succeeds without touching the buffer, since the data lives in value and
  // no record memory is allocated.
  TGetResult GetRecord(TRecordBuffer, TGetMode mode, bool) override { return mode == gmPrior ? grBOF : grOK; }
  void InternalOpen() override {
    FieldDefs().Add(definition_);
    CreateFields();
  }
  void InternalClose() override { DestroyFields(); }
  // The field itself marks the open state: CreateFields makes it and DestroyFields removes it.
  bool IsCursorOpen() const override { return FieldCount() > 0; }
  void InternalInitFieldDefs() override {}
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalInitRecord(TRecordBuffer) override {}
  // Copies as many bytes as value holds, so the caller's buffer must have room for them; false
  // means null.
  bool GetFieldData(TField&, void* buffer) override {
    if (value.empty()) return false;
    std::memcpy(buffer, value.data(), value.size());
    return true;
  }
  // A null buffer makes the field null. Otherwise DataSize() bytes are taken, which for a string
  // of size 3 includes the closing zero: four bytes.
  void SetFieldData(TField& field, const void* buffer) override {
    if (buffer == nullptr)
      value.clear();
    else
      value.assign(static_cast<const uint8_t*>(buffer),
                   static_cast<const uint8_t*>(buffer) + field.DataSize());
  }

 private:
  TFieldDef definition_;
};

TEST(Field, NativeEncodings) {
  struct Case {
    TFieldType type;
    int32_t size;
    TVariant in;
    std::vector<uint8_t> native;
    std::string text;
  };
  // Native bytes are little-endian. The date 09 24 0B 00 is 0x000B2409 = 730121, the day number of
  // 2000-01-02 when 0001-01-01 is day 1. The time DC 05 is 0x05DC = 1500 milliseconds, and its
  // text carries the zero date 1899-12-30.
  const Case cases[] = {
      {ftSmallint, 0, TVariant(-2), {0xFE, 0xFF}, "-2"},
      {ftWord, 0, TVariant(65535), {0xFF, 0xFF}, "65535"},
      {ftInteger, 0, TVariant("258"), {2, 1, 0, 0}, "258"},
      {ftBoolean, 0, TVariant(true), {1, 0}, "True"},
      {ftString, 3, TVariant("abcdef"), {'a', 'b', 'c', 0}, "abc"},
      {ftDate, 0, TVariant("2000-01-02"), {0x09, 0x24, 0x0B, 0x00}, "2000-01-02 00:00:00"},
      {ftTime, 0, TVariant("00:00:01.500"), {0xDC, 0x05, 0, 0}, "1899-12-30 00:00:01.500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    OneFieldDataSet data({.Name = "F", .DataType = c.type, .Size = c.size, .FieldNo = 1});
    TField& field = data.Fields(0);
    EXPECT_TRUE(field.IsNull());
    field.SetValue(c.in);
    EXPECT_EQ(data.value, c.native);
    EXPECT_EQ(field.AsString(), c.text);
    // A cleared field empties value, and reading it as an integer gives 0 instead of raising.
    field.Clear();
    EXPECT_TRUE(field.IsNull());
    EXPECT_EQ(field.AsInteger(), 0);
  }
}

TEST(Field, DateTimeKeepsDateAndTime) {
  OneFieldDataSet data({.Name = "F", .DataType = ftDateTime, .FieldNo = 1});
  data.Fields(0).SetAsString("2026-12-12 19:40:10");
  EXPECT_EQ(data.Fields(0).AsString(), "2026-12-12 19:40:10");
  double msecs;
  std::memcpy(&msecs, data.value.data(), 8);
  // Day 739962 in milliseconds plus 70810 seconds of the day. The sum, about 6.4e13, is below
  // 2^53, so a double holds it exactly and equality can be tested.
  EXPECT_EQ(msecs, (739962.0 * 86400000.0) + ((19 * 60 + 40) * 60 + 10) * 1000.0);
}

TEST(Field, ValuesThatDoNotFitRaise) {
  OneFieldDataSet small({.Name = "S", .DataType = ftSmallint, .FieldNo = 1});
  EXPECT_THROW(small.Fields(0).SetAsInteger(40000), EConvertError);
  // The check against the 32767 limit comes before SetFieldData, so the refused value leaves the
  // field null.
  EXPECT_TRUE(small.Fields(0).IsNull()) << "nothing written";
  EXPECT_THROW(small.Fields(0).SetAsString("12x"), EConvertError);
  OneFieldDataSet word({.Name = "W", .DataType = ftWord, .FieldNo = 1});
  // Without a range check -1 would be stored as 65535.
  EXPECT_THROW(word.Fields(0).SetAsInteger(-1), EConvertError);
  OneFieldDataSet date({.Name = "D", .DataType = ftDate, .FieldNo = 1});
  EXPECT_THROW(date.Fields(0).SetAsString("2001-02-30"), EConvertError);
  OneFieldDataSet large({.Name = "L", .DataType = ftLargeint, .FieldNo = 1});
  // 2^40 fits the field's 64 bits, so only the narrowing read through AsInteger raises.
  large.Fields(0).SetAsLargeInt(int64_t{1} << 40);
  EXPECT_THROW(large.Fields(0).AsInteger(), EConvertError);
}

TEST(Field, ReadOnlyFieldRefusesValues) {
  OneFieldDataSet data({.Name = "F", .DataType = ftInteger, .FieldNo = 1});
  data.Fields(0).SetReadOnly(true);
  try {
    data.Fields(0).SetAsInteger(1);
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field 'F' cannot be modified");
  }
}

TEST(Variant, Conversions) {
  EXPECT_EQ(TVariant().AsString(), "");
  EXPECT_EQ(TVariant(" 42 ").AsInt64(), 42);
  EXPECT_EQ(TVariant(2.5).AsInt64(), 2) << "rounding to even";
  EXPECT_EQ(TVariant(3.5).AsInt64(), 4);
  EXPECT_EQ(TVariant("true").AsBoolean(), true);
  EXPECT_EQ(TVariant("0").AsBoolean(), false);
  EXPECT_EQ(TVariant(0.1).AsString(), "0.1");
  // The text must carry enough digits to give back the identical double, while 0.1 above still
  // prints in its short form.
  EXPECT_EQ(TVariant(TVariant(1.0 / 3).AsString()).AsFloat(), 1.0 / 3);
  EXPECT_THROW(TVariant("yes please").AsBoolean(), EConvertError);
  // Past the largest double, about 1.8e308; the next two exceed the int64 limit of about 9.2e18.
  EXPECT_THROW(TVariant("1e400").AsFloat(), EConvertError);
  EXPECT_THROW(TVariant(1e300).AsInt64(), EConvertError);
  EXPECT_THROW(TVariant("99999999999999999999").AsInt64(), EConvertError);
  EXPECT_THROW(TVariant("2020-13-01").AsDateTime(), EConvertError);
}

TEST(FieldDefs, NamesAreUniqueWithoutRegardToCase) {
  TFieldDefs defs;
  defs.Add({.Name = "Code", .DataType = ftString, .Size = 10});
  EXPECT_THROW(defs.Add({.Name = "CODE"}), EDatabaseError);
  EXPECT_EQ(defs.IndexOf("code"), 0);
  EXPECT_THROW(defs.Find("other"), EDatabaseError);
  TIndexDefs indexes;
  indexes.Add({.Name = "ByCode", .Fields = "Code", .Options = ixUnique});
  EXPECT_THROW(indexes.Add({.Name = "bycode"}), EDatabaseError);
}

}  // namespace
}  // namespace vaskor
