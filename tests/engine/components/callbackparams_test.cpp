// Tests of the callback parameters: a custom function's result in every engine form it can take, and
// parameters read from and written to the engine's parameter record.
#include "engine/components/callbackparams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/fielddesc.h"
#include "engine/storage/hooks.h"
#include "platform/rtl/bcd.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"
#include "tests/engine/components/params_fixture.h"

namespace vaskor {
namespace {

using test::AddParam;

// The tests check both directions between variants and the engine's byte layouts.
// VariantToEngineValue is compared with bytes built by small helpers, this one adding a closing
// zero byte when asked. Parameter sets are packed by BuildParamRecord and read back by
// LoadFromEngineRecord, which takes descriptors, a record buffer and a resolver that turns BLOB
// ids into bytes. The last tests build records by hand to pin down the layout and the limits on
// reading: a leading null byte, then the value, or a length and an id for a BLOB.
std::vector<uint8_t> Bytes(const std::string& text, bool terminated) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

// Fixes the byte order as little-endian, so the expected bytes do not depend on the host.
std::vector<uint8_t> DoubleBytes(double value) {
  std::vector<uint8_t> bytes(8);
  PutDoubleLE(bytes.data(), value);
  return bytes;
}

std::vector<uint8_t> Int32Bytes(int32_t value) {
  std::vector<uint8_t> bytes(4);
  PutInt32LE(bytes.data(), value);
  return bytes;
}

TEST(VariantToEngineValue, ResultsTakeTheDeclaredType) {
  // Long enough to show that a string result is not cut to a short fixed length.
  const std::string longText(600, 'z');
  struct Case {
    const char* Label;
    TVariant Value;
    TFieldDataType Type;
    TFieldSubType SubType;
    // An empty optional means that the conversion gives no value, which covers null as well as
    // input that cannot be converted.
    std::optional<std::vector<uint8_t>> Expected;
  };
  // Strings and memos end with a zero byte, while a plain BLOB holds just its own bytes. A number
  // is turned into text for a string, but gives no value for a BLOB. A boolean takes two bytes, so
  // true is 1, 0.
  const Case cases[] = {
      {"integer as float", TVariant(42), fdFloat, fsNone, DoubleBytes(42.0)},
      {"float as integer", TVariant(7.0), fdInteger, fsNone, Int32Bytes(7)},
      {"short text", TVariant("abc"), fdString, fsNone, Bytes("abc", true)},
      {"number as text", TVariant(12), fdString, fsNone, Bytes("12", true)},
      {"long text", TVariant(longText), fdString, fsNone, Bytes(longText, true)},
      {"memo", TVariant("note"), fdBlob, fsMemo, Bytes("note", true)},
      {"binary", TVariant("raw"), fdBlob, fsNone, Bytes("raw", false)},
      {"number for a BLOB", TVariant(5), fdBlob, fsNone, std::nullopt},
      {"null", TVariant(), fdInteger, fsNone, std::nullopt},
      {"text that is no number", TVariant("abc"), fdInteger, fsNone, std::nullopt},
      {"boolean", TVariant(true), fdBoolean, fsNone, std::vector<uint8_t>{1, 0}},
      {"beyond 32 bits", TVariant(int64_t{5000000000}), fdLargeInt, fsNone,
       [] {
         // 5000000000 is above the 32-bit maximum of 2147483647, so all eight bytes matter.
         std::vector<uint8_t> bytes(8);
         PutInt64LE(bytes.data(), 5000000000);
         return bytes;
       }()},
      {"date as timestamp", TVariant::FromDateTime(EncodeDate(2000, 1, 2)), fdTimeStamp, fsNone,
       [] {
         // A timestamp is a double counting milliseconds: the day number times the milliseconds in
         // a day. The date has no time of day, so nothing is added for it.
         const TTimeStamp stamp = DateTimeToTimeStamp(EncodeDate(2000, 1, 2));
         return DoubleBytes(static_cast<double>(stamp.Date) * kMSecsPerDay);
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    EXPECT_EQ(VariantToEngineValue(c.Value, c.Type, c.SubType, 0), c.Expected);
  }
  // A BCD keeps the decimals it is given.
  std::vector<uint8_t> bcd(kBcdSize);
  // Currency carries four implied decimals, so 12500 stands for 1.25, the value converted below.
  ASSERT_TRUE(CurrencyToBcd(4, bcd.data(), 12500));
  EXPECT_EQ(VariantToEngineValue(TVariant(1.25), fdBCD, fsNone, 4), bcd);
}

TEST(CallbackParams, ParametersRoundTripThroughTheEngineRecord) {
  TCallbackParams params;
  AddParam(params, "Count", ftInteger, 12);
  AddParam(params, "Small", ftSmallint, -3);
  AddParam(params, "Title", ftString, "hello");
  AddParam(params, "Ratio", ftFloat, 0.5);
  AddParam(params, "Flag", ftBoolean, true);
  AddParam(params, "Day", ftDate, TVariant::FromDateTime(EncodeDate(2024, 2, 29)));
  AddParam(params, "At", ftDateTime,
           TVariant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 0, 0)));
  // 2 to the power of 40 does not fit in 32 bits, so a narrowing anywhere on the way would show.
  AddParam(params, "Big", ftLargeint, int64_t{1} << 40);
  // The memo is the one parameter stored outside the record, which is why exactly one BLOB is
  // expected after packing.
  AddParam(params, "Text", ftMemo, std::string(2000, 'm'));
  // Given no value, so the trip must also preserve a parameter that was never set.
  AddParam(params, "Empty", ftInteger);
  TProcedureResults packed;
  params.BuildParamRecord(packed);
  ASSERT_EQ(packed.Count, params.Count());
  ASSERT_EQ(packed.Blobs.size(), 1u);
  std::vector<TFieldDescriptor*> descriptors;
  // The packed result keeps ownership and the loader gets plain pointers, so packed must outlive
  // the load.
  for (auto& descriptor : packed.Descriptors) descriptors.push_back(descriptor.get());
  TCallbackParams read;
  // BLOB ids start at 1 while the vector starts at 0, so id 1 maps to Blobs[0]. An unknown id
  // resolves to an empty span.
  read.LoadFromEngineRecord(descriptors, packed.Record.data(), [&](uint32_t id) {
    return id == 1 ? std::span<const uint8_t>(packed.Blobs[0]) : std::span<const uint8_t>{};
  });
  ASSERT_EQ(read.Count(), params.Count());
  for (int i = 0; i < params.Count(); ++i) {
    SCOPED_TRACE(params.Items(i).Name());
    EXPECT_EQ(read.Items(i).Name(), params.Items(i).Name());
    EXPECT_EQ(read.Items(i).DataType(), params.Items(i).DataType());
    // Integers of every width come back as 64-bit variants.
    EXPECT_EQ(read.Items(i).Value(), params.Items(i).Value());
  }
  // The parameter was added as "Count", so this lookup also shows that names match regardless of
  // case.
  EXPECT_EQ(read.ParamByName("count").Value().AsInt64(), 12);
  try {
    read.ParamByName("Missing");
    ADD_FAILURE() << "no error";
  } catch (const EDatabaseError& error) {
    EXPECT_STREQ(error.what(), "Parameter 'Missing' not found");
  }
}

TEST(CallbackParams, AnUnresolvedReferenceReadsAsEmptyAndALongClaimIsCut) {
  TFieldDescriptor descriptor;
  descriptor.Name = "Note";
  descriptor.DataType = fdBlob;
  descriptor.SubType = fsMemo;
  // Eight bytes hold a 4-byte length followed by a 4-byte id; the null byte in front makes the
  // record nine bytes long.
  descriptor.Size = 8;
  std::vector<uint8_t> record(9, 0);
  // A nonzero first byte marks the value as present; with 0 the field would read as null.
  record[0] = 1;
  PutInt32LE(record.data() + 1, 1000000);  // claims far more than the resolver holds
  PutUInt32LE(record.data() + 5, 1);
  const std::vector<uint8_t> held{'a', 'b'};
  TFieldDescriptor* descriptors[] = {&descriptor};
  TCallbackParams params;
  params.LoadFromEngineRecord(descriptors, record.data(),
                              [&](uint32_t) { return std::span<const uint8_t>(held); });
  // The record claims 1000000 bytes but the resolver supplies two, and the shorter length wins,
  // giving "ab".
  EXPECT_EQ(params.Items(0).Value(), TVariant("ab"));
  // Without a resolver the reference cannot be followed, so the value becomes an empty string and
  // not null.
  params.LoadFromEngineRecord(descriptors, record.data(), nullptr);
  EXPECT_EQ(params.Items(0).Value(), TVariant(""));
}

// The record gives a value its physical size: a larger size claimed by the descriptor reads no further.
TEST(CallbackParams, AValueIsReadWithinItsPhysicalSizeWhateverSizeTheDescriptorClaims) {
  struct TCase {
    TFieldDataType Type;
    uint16_t Claimed;
    TVariant Expected;
  };
  // The smaller of the claimed and physical sizes decides: 4000 against 4 reads "wxyz", and 2
  // against 4 reads "wx". The string case has no closing zero within its four bytes, so the size
  // alone must stop the read.
  const TCase cases[] = {
      {fdBytes, 4000, TVariant(std::string("wxyz"))},
      {fdVarBytes, 4000, TVariant(std::string("wxyz"))},
      {fdString, 4000, TVariant(std::string("wxyz"))},
      {fdBytes, 2, TVariant(std::string("wx"))},
  };
  for (const TCase& c : cases) {
    TFieldDescriptor descriptor;
    descriptor.Name = "Value";
    descriptor.DataType = c.Type;
    descriptor.Size = c.Claimed;
    descriptor.PhysicalSize = 4;
    // Exactly the null byte and the four bytes of room: the sanitizers see any read past them.
    std::vector<uint8_t> record{1, 'w', 'x', 'y', 'z'};
    TFieldDescriptor* descriptors[] = {&descriptor};
    TCallbackParams params;
    params.LoadFromEngineRecord(descriptors, record.data(), nullptr);
    EXPECT_EQ(params.Items(0).Value(), c.Expected) << int{c.Type} << " claiming " << c.Claimed;
  }
}

}  // namespace
}  // namespace vaskor
