// Tests of the index descriptor record: every field at its offset, the round trip, the reserved and
// memory-only bytes, damaged name lengths, the two fixed descriptors and the key size its fields give.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/fielddesc.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// The arrays get values in their first, second and last elements, so a wrong element size or a
// wrong array length moves at least one of them away from its expected offset.
TIndexDescriptor Sample() {
  TIndexDescriptor d;
  d.Name = "ByCustomer";
  d.KeySize = 0x1234;
  d.DescendingOption = 1;
  d.CaseInsensitive = 1;
  d.Unique = 0;
  d.Compression = icFull;
  d.FieldCount = 3;
  d.Descending[0] = 0;
  d.Descending[1] = 1;
  d.Descending[127] = 1;
  d.FieldNumbers[0] = 7;
  d.FieldNumbers[1] = 0x0102;
  d.FieldNumbers[2] = kRecordIdKeyField;
  d.FieldNumbers[127] = 0xABCD;
  d.NoKeyStatistics = 1;
  return d;
}

TEST(IndexDescriptor, FieldsLieAtTheirOffsets) {
  // The 0xEE fill proves that Encode writes the reserved bytes itself: a byte it left out would
  // not read as 0 in the loops below.
  std::vector<uint8_t> image(kIndexDescriptorSize, 0xEE);
  Sample().Encode(image.data());
  EXPECT_EQ(image[0], 10);
  EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 11), "ByCustomer");
  EXPECT_EQ(image[11], 0) << "the name's slot is zero after the text";
  // The name takes 1 length byte and 60 characters, so the key size follows at offset 61.
  EXPECT_EQ(GetUInt16LE(image.data() + 61), 0x1234);
  EXPECT_EQ(image[126], 1);
  EXPECT_EQ(image[127], 1);
  EXPECT_EQ(image[128], 0);
  EXPECT_EQ(image[129], icFull);
  EXPECT_EQ(image[130], 3);
  EXPECT_EQ(image[131], 0);
  EXPECT_EQ(image[132], 1);
  EXPECT_EQ(image[131 + 127], 1);
  EXPECT_EQ(GetUInt16LE(image.data() + 259), 7);
  EXPECT_EQ(GetUInt16LE(image.data() + 261), 0x0102);
  EXPECT_EQ(GetUInt16LE(image.data() + 263), 0xFFFF);
  // The last field number lies at 259 + 254 = 513 and takes two bytes, which puts the next field
  // at 515.
  EXPECT_EQ(GetUInt16LE(image.data() + 259 + 2 * 127), 0xABCD);
  EXPECT_EQ(image[515], 1);
  for (size_t at = 63; at < 126; ++at) EXPECT_EQ(image[at], 0) << at;
  for (size_t at = 516; at < kIndexDescriptorSize; ++at) EXPECT_EQ(image[at], 0) << at;
}

TEST(IndexDescriptor, RoundTripAndMemoryOnlyMark) {
  TIndexDescriptor d = Sample();
  d.Removed = 1;
  std::vector<uint8_t> image(kIndexDescriptorSize);
  d.Encode(image.data());
  EXPECT_EQ(image[517], 0) << "the removal mark stays in memory";
  // Setting the mark's byte in the image shows that Decode ignores it too, not just that Encode
  // leaves it 0.
  image[517] = 1;
  image[600] = 0x55;  // reserved bytes are not read
  TIndexDescriptor back;
  back.Decode(image.data());
  // The decoded record never carries the mark, so it is taken off the source before the two are
  // compared.
  d.Removed = 0;
  EXPECT_EQ(back, d);
}

TEST(IndexDescriptor, NamesAreBoundedBySixtyCharacters) {
  TIndexDescriptor d;
  d.Name = std::string(70, 'N');
  std::vector<uint8_t> image(kIndexDescriptorSize);
  d.Encode(image.data());
  EXPECT_EQ(image[0], 60);
  EXPECT_EQ(GetUInt16LE(image.data() + 61), 0) << "a long name never reaches the key size";
  // A damaged length of 255 must be cut to 60; taken as it stands, it would pull the key size and
  // the fields after it into the name.
  image[0] = 255;
  TIndexDescriptor back;
  back.Decode(image.data());
  EXPECT_EQ(back.Name, std::string(60, 'N'));
}

TEST(IndexDescriptor, FixedDescriptors) {
  const TIndexDescriptor primary = DefaultPrimaryIndex();
  EXPECT_TRUE(primary.Name.empty());
  EXPECT_EQ(primary.KeySize, 5);
  EXPECT_EQ(primary.Unique, 1);
  EXPECT_EQ(primary.FieldCount, 1);
  // The one key field is the record id, stored as 0xFFFF; the 0 after it ends the list.
  EXPECT_EQ(primary.FieldNumbers[0], 0xFFFF);
  EXPECT_EQ(primary.FieldNumbers[1], 0);
  EXPECT_EQ(primary.Compression, icNone);
  EXPECT_EQ(primary.NoKeyStatistics, 0);
  EXPECT_TRUE(primary.IsDefaultPrimary());

  const TIndexDescriptor text = TextIndexDescriptor();
  EXPECT_EQ(text.Name, "Sys Text");
  EXPECT_EQ(text.KeySize, 68);
  EXPECT_EQ(text.Compression, icFull);
  EXPECT_EQ(text.NoKeyStatistics, 1);
  EXPECT_EQ(text.KeyFieldCount(), 0);
}

TEST(IndexDescriptor, KeySizeFromTheFields) {
  // A field adds its key bytes and one more: the string 21 + 1 = 22, the BCD field 8 + 1 = 9
  // whatever its physical size, the integer 4 + 1 = 5.
  std::map<uint16_t, TFieldDescriptor> fields;
  fields[1].DataType = fdString;
  fields[1].PhysicalSize = 21;
  fields[2].DataType = fdBCD;
  fields[2].PhysicalSize = 34;  // BCD keys take 8 bytes
  fields[3].DataType = fdInteger;
  fields[3].PhysicalSize = 4;
  // A null result marks a field that the table lacks, which turns the whole key size into nullopt,
  // as the case with field 9 expects.
  const TKeyFieldLookup lookup = [&](uint16_t number) -> const TFieldDescriptor* {
    auto at = fields.find(number);
    return at == fields.end() ? nullptr : &at->second;
  };

  struct TCase {
    std::vector<uint16_t> Numbers;
    bool Unique;
    std::optional<int32_t> Expected;
  };
  // An index that is not unique takes 4 bytes more, so {1, 2, 3} grows from 36 to 40 and an empty
  // list still gives 4. The record hash field counts 17.
  const std::vector<TCase> cases = {
      {{kRecordIdKeyField}, true, 5},
      {{1}, true, 22},
      {{1, 2, 3}, true, 22 + 9 + 5},
      {{1, 2, 3}, false, 22 + 9 + 5 + 4},
      {{kRecordHashKeyField, 3}, true, 17 + 5},
      {{3, 0, 1}, true, 5},  // the list ends at the first 0
      {{}, false, 4},
      {{9}, true, std::nullopt},
  };
  for (const TCase& c : cases) {
    TIndexDescriptor d;
    d.Unique = c.Unique ? 1 : 0;
    // FieldCount is left alone: the size follows from the numbers up to the first 0.
    for (size_t i = 0; i < c.Numbers.size(); ++i) d.FieldNumbers[i] = c.Numbers[i];
    EXPECT_EQ(ComputeKeySize(d, lookup), c.Expected) << c.Numbers.size() << " fields";
  }
  TIndexDescriptor all;
  all.Unique = 1;
  // With no 0 in the list, the array's end has to stop the sum, here at 128 * 5 = 640.
  all.FieldNumbers.fill(3);
  EXPECT_EQ(ComputeKeySize(all, lookup), 128 * 5) << "at most 128 fields";
}

}  // namespace
}  // namespace vaskor
