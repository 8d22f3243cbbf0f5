// Tests of the field descriptor images: the disk image carries exactly the disk fields at their offsets,
// the full image every field, and the two pseudo-descriptors are as every record expects them.
#include "engine/runtime/fielddesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// A descriptor with every field set to something not zero.
TFieldDescriptor Full() {
  TFieldDescriptor d;
  // The two bytes differ, here and in the other 16-bit values written in hex, so a swapped byte
  // order would show: 0x0102 would read back as 0x0201.
  d.FieldNumber = 0x0102;
  d.Name = "CustomerName";
  d.Description = "Name of the customer";
  d.DataType = fdString;
  d.SubType = fsFixedChar;
  d.Size = 40;
  d.Decimals = 3;
  d.PhysicalSize = 41;
  d.PhysicalDecimals = 3;
  d.RecordOffset = 0x0304;
  d.Required = 1;
  d.CharCase = kCaseUpper;
  d.MinValue = "A";
  d.MaxValue = "ZZZ";
  d.DefaultValue = "Smith";
  d.CompressionLevel = 6;
  d.Computed = 1;
  d.ExpressionId = 0xA1B2C3D4;
  d.Hidden = 1;
  d.Origin = "Customers.Name";
  d.SourceFieldNumber = 0x0506;
  d.Position = 0x0708;
  d.DatabaseName = "Shop";
  return d;
}

std::vector<uint8_t> DiskImage(const TFieldDescriptor& d) {
  // The fill is not zero, so any zero found later was really written by the encoder. The 8
  // additional bytes reveal a write past the end and are cut off before the image is returned.
  std::vector<uint8_t> image(kFieldDescriptorSize + 8, 0xEE);
  d.EncodeToDisk(image.data());
  EXPECT_EQ(image[kFieldDescriptorSize], 0xEE) << "768 bytes and no more";
  image.resize(kFieldDescriptorSize);
  return image;
}

TEST(FieldDescriptor, DiskImageOffsets) {
  const std::vector<uint8_t> image = DiskImage(Full());
  const uint8_t* p = image.data();
  EXPECT_EQ(GetUInt16LE(p + 0), 0x0102);
  // A text slot is one length byte and its characters. The name takes 61 bytes from offset 2, so
  // the description starts at 63, and its 101 bytes lead to the data type at 164.
  EXPECT_EQ(GetShortString(p + 2, 60), "CustomerName");
  EXPECT_EQ(GetShortString(p + 63, 100), "Name of the customer");
  EXPECT_EQ(p[164], fdString);
  EXPECT_EQ(p[165], fsFixedChar);
  EXPECT_EQ(GetUInt16LE(p + 166), 40);
  EXPECT_EQ(p[168], 3);
  EXPECT_EQ(GetUInt16LE(p + 169), 41);
  EXPECT_EQ(p[171], 3);
  EXPECT_EQ(GetUInt16LE(p + 172), 0x0304);
  EXPECT_EQ(p[174], 1);
  EXPECT_EQ(p[175], kCaseUpper);
  EXPECT_EQ(GetShortString(p + 176, 100), "A");
  EXPECT_EQ(GetShortString(p + 277, 100), "ZZZ");
  EXPECT_EQ(GetShortString(p + 378, 100), "Smith");
  EXPECT_EQ(p[479], 6);
  // The hidden flag keeps its place behind the five bytes of the computed flag and the expression
  // id, although those are blank on disk.
  EXPECT_EQ(p[485], 1);
}

TEST(FieldDescriptor, MemoryOnlyFieldsNeverReachTheDisk) {
  const std::vector<uint8_t> image = DiskImage(Full());
  EXPECT_EQ(image[480], 0) << "computed flag";
  for (size_t i = 481; i < 485; ++i) EXPECT_EQ(image[i], 0) << "expression id byte " << i;
  for (size_t i = 486; i < kFieldDescriptorSize; ++i) EXPECT_EQ(image[i], 0) << "byte " << i;
  // Unused parts of the text slots are zero as well.
  EXPECT_EQ(image[2 + 1 + 12], 0);
  // The last byte of the name slot, 2 + 60; the name has just 12 characters.
  EXPECT_EQ(image[62], 0);
}

TEST(FieldDescriptor, DiskRoundTripDropsMemoryOnlyFields) {
  const TFieldDescriptor full = Full();
  std::vector<uint8_t> image = DiskImage(full);
  TFieldDescriptor back = Full();  // decoding must reset what the disk does not carry
  back.DecodeFromDisk(image.data());

  // The hidden flag is not reset here: it sits between memory-only fields but is a disk field.
  TFieldDescriptor expected = full;
  expected.Computed = 0;
  expected.ExpressionId = 0;
  expected.Origin.clear();
  expected.SourceFieldNumber = 0;
  expected.Position = 0;
  expected.DatabaseName.clear();
  EXPECT_EQ(back, expected);
}

TEST(FieldDescriptor, DecodingIgnoresMemoryOnlyBytesOfAFile) {
  std::vector<uint8_t> image(kFieldDescriptorSize, 0);
  Full().Encode(image.data());  // a full image where a disk image belongs
  // The target starts out empty, so a computed flag or origin found in it afterwards could only
  // have come from the image.
  TFieldDescriptor back;
  back.DecodeFromDisk(image.data());
  EXPECT_EQ(back.Computed, 0);
  EXPECT_EQ(back.ExpressionId, 0u);
  EXPECT_TRUE(back.Origin.empty());
  EXPECT_EQ(back.Position, 0);
  EXPECT_EQ(back.Name, "CustomerName");
}

TEST(FieldDescriptor, FullImageRoundTripsEveryField) {
  std::vector<uint8_t> image(kFieldDescriptorSize, 0xEE);
  Full().Encode(image.data());
  EXPECT_EQ(image[480], 1);
  // The id fills 481 to 484, right before the hidden flag at 485. The origin's 101 bytes from 486
  // lead to 587, two 16-bit numbers follow, and the database name from 591 ends at 691.
  EXPECT_EQ(GetUInt32LE(image.data() + 481), 0xA1B2C3D4u);
  EXPECT_EQ(GetShortString(image.data() + 486, 100), "Customers.Name");
  EXPECT_EQ(GetUInt16LE(image.data() + 587), 0x0506);
  EXPECT_EQ(GetUInt16LE(image.data() + 589), 0x0708);
  EXPECT_EQ(GetShortString(image.data() + 591, 100), "Shop");
  for (size_t i = 692; i < kFieldDescriptorSize; ++i) EXPECT_EQ(image[i], 0) << "reserved byte " << i;
  TFieldDescriptor back;
  back.Decode(image.data());
  EXPECT_EQ(back, Full());
}

TEST(FieldDescriptor, TextsAreCutToTheirSlots) {
  TFieldDescriptor d;
  d.Name = std::string(80, 'N');
  d.Description = std::string(150, 'D');
  d.DefaultValue = std::string(300, 'V');
  std::vector<uint8_t> image = DiskImage(d);
  // The length byte records the shortened length, 60 and not 80, so the decoder reads exactly what
  // was stored.
  EXPECT_EQ(image[2], 60);
  EXPECT_EQ(image[63], 100);
  EXPECT_EQ(image[164], fdNone) << "the name did not spill into the next field";
  TFieldDescriptor back;
  back.DecodeFromDisk(image.data());
  EXPECT_EQ(back.Name, std::string(60, 'N'));
  EXPECT_EQ(back.Description, std::string(100, 'D'));
  EXPECT_EQ(back.DefaultValue, std::string(100, 'V'));
}

TEST(FieldDescriptor, DamagedLengthBytesStayInsideTheirSlots) {
  // The fill also makes the remaining length bytes too large: 'x' is 120, more than a slot of 100
  // characters holds.
  std::vector<uint8_t> image(kFieldDescriptorSize, 'x');
  image[2] = 255;  // name length beyond its 60 characters
  image[591] = 255;
  TFieldDescriptor back;
  // The full decoder is needed here, because the disk decoder does not take the database name from
  // the image.
  back.Decode(image.data());
  EXPECT_EQ(back.Name.size(), 60u);
  EXPECT_EQ(back.DatabaseName.size(), 100u);
}

TEST(FieldDescriptor, PseudoDescriptors) {
  const TFieldDescriptor id = RecordIdDescriptor();
  TFieldDescriptor expectedId;
  expectedId.FieldNumber = 0xFFFF;
  expectedId.DataType = fdInteger;
  expectedId.PhysicalSize = 4;
  expectedId.RecordOffset = 5;
  EXPECT_EQ(id, expectedId);

  const TFieldDescriptor hash = RecordHashDescriptor();
  TFieldDescriptor expectedHash;
  expectedHash.FieldNumber = 0xFFFE;
  expectedHash.DataType = fdBytes;
  expectedHash.SubType = 100;
  expectedHash.Size = 16;
  expectedHash.PhysicalSize = 16;
  // The record id takes 4 bytes from offset 5, so the hash follows it directly at 9.
  expectedHash.RecordOffset = 9;
  EXPECT_EQ(hash, expectedHash);
}

}  // namespace
}  // namespace vaskor
