// Field descriptor images (see fielddesc.h).
// Invariant: every image is built from zero, so bytes no field owns are always zero.
#include "engine/runtime/fielddesc.h"

#include <cstring>

#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Offsets into the image. The slots follow one another without gaps, so changing one width moves
// every later offset and makes existing images unreadable. A text slot is one byte longer than its
// text: the origin, of length 100, runs from 486 up to 587, where the source field number starts.
constexpr size_t kNumberAt = 0;
constexpr size_t kNameAt = 2;
constexpr size_t kFieldDescriptionAt = 63;
constexpr size_t kDataTypeAt = 164;
constexpr size_t kSubTypeAt = 165;
constexpr size_t kSizeAt = 166;
constexpr size_t kDecimalsAt = 168;
constexpr size_t kPhysicalSizeAt = 169;
constexpr size_t kPhysicalDecimalsAt = 171;
constexpr size_t kRecordOffsetAt = 172;
constexpr size_t kRequiredAt = 174;
constexpr size_t kCharCaseAt = 175;
constexpr size_t kMinValueAt = 176;
constexpr size_t kMaxValueAt = 277;
constexpr size_t kDefaultValueAt = 378;
constexpr size_t kCompressionAt = 479;
constexpr size_t kComputedAt = 480;
constexpr size_t kExpressionAt = 481;
// This byte belongs to the disk fields although it lies behind the computed flag and the
// expression number, which do not.
constexpr size_t kHiddenAt = 485;
constexpr size_t kOriginAt = 486;
constexpr size_t kSourceFieldAt = 587;
constexpr size_t kPositionAt = 589;
constexpr size_t kDatabaseNameAt = 591;
constexpr size_t kOriginLength = 100;
constexpr size_t kDatabaseNameLength = 100;

// Writes only the fields that both image forms share and leaves other bytes alone, so the caller
// must clear the image first. DecodeDiskFields reads the same fields at the same offsets; a field
// added to one must be added to the other.
void EncodeDiskFields(const TFieldDescriptor& d, uint8_t* image) {
  PutUInt16LE(image + kNumberAt, d.FieldNumber);
  PutShortString(image + kNameAt, kFieldNameLength, d.Name);
  PutShortString(image + kFieldDescriptionAt, kFieldDescriptionLength, d.Description);
  image[kDataTypeAt] = d.DataType;
  image[kSubTypeAt] = d.SubType;
  PutUInt16LE(image + kSizeAt, d.Size);
  image[kDecimalsAt] = d.Decimals;
  PutUInt16LE(image + kPhysicalSizeAt, d.PhysicalSize);
  image[kPhysicalDecimalsAt] = d.PhysicalDecimals;
  PutUInt16LE(image + kRecordOffsetAt, d.RecordOffset);
  image[kRequiredAt] = d.Required;
  image[kCharCaseAt] = d.CharCase;
  PutShortString(image + kMinValueAt, kFieldValueTextLength, d.MinValue);
  PutShortString(image + kMaxValueAt, kFieldValueTextLength, d.MaxValue);
  PutShortString(image + kDefaultValueAt, kFieldValueTextLength, d.DefaultValue);
  image[kCompressionAt] = d.CompressionLevel;
  image[kHiddenAt] = d.Hidden;
}

void DecodeDiskFields(TFieldDescriptor& d, const uint8_t* image) {
  d.FieldNumber = GetUInt16LE(image + kNumberAt);
  d.Name = GetShortString(image + kNameAt, kFieldNameLength);
  d.Description = GetShortString(image + kFieldDescriptionAt, kFieldDescriptionLength);
  d.DataType = image[kDataTypeAt];
  d.SubType = image[kSubTypeAt];
  d.Size = GetUInt16LE(image + kSizeAt);
  d.Decimals = image[kDecimalsAt];
  d.PhysicalSize = GetUInt16LE(image + kPhysicalSizeAt);
  d.PhysicalDecimals = image[kPhysicalDecimalsAt];
  d.RecordOffset = GetUInt16LE(image + kRecordOffsetAt);
  d.Required = image[kRequiredAt];
  d.CharCase = image[kCharCaseAt];
  d.MinValue = GetShortString(image + kMinValueAt, kFieldValueTextLength);
  d.MaxValue = GetShortString(image + kMaxValueAt, kFieldValueTextLength);
  d.DefaultValue = GetShortString(image + kDefaultValueAt, kFieldValueTextLength);
  d.CompressionLevel = image[kCompressionAt];
  d.Hidden = image[kHiddenAt];
}

}  // namespace

void TFieldDescriptor::EncodeToDisk(uint8_t* image) const {
  // Clearing first leaves zeros at offsets 480 to 484 and from 486 on, which EncodeDiskFields does
  // not write. The caller's buffer must hold kFieldDescriptorSize bytes.
  std::memset(image, 0, kFieldDescriptorSize);
  EncodeDiskFields(*this, image);
}

void TFieldDescriptor::DecodeFromDisk(const uint8_t* image) {
  *this = TFieldDescriptor{};
  // The descriptor was reset just above, so members the disk form does not carry, such as Origin
  // and Position, hold their defaults instead of values from an earlier use.
  DecodeDiskFields(*this, image);
}

void TFieldDescriptor::Encode(uint8_t* image) const {
  std::memset(image, 0, kFieldDescriptorSize);
  // The shared fields land at the same offsets as in the disk form; the lines below fill the slots
  // that EncodeToDisk leaves zero.
  EncodeDiskFields(*this, image);
  image[kComputedAt] = Computed;
  PutUInt32LE(image + kExpressionAt, ExpressionId);
  PutShortString(image + kOriginAt, kOriginLength, Origin);
  PutUInt16LE(image + kSourceFieldAt, SourceFieldNumber);
  PutUInt16LE(image + kPositionAt, Position);
  PutShortString(image + kDatabaseNameAt, kDatabaseNameLength, DatabaseName);
}

void TFieldDescriptor::Decode(const uint8_t* image) {
  // This must come first, because it resets the whole descriptor and would wipe the members read
  // below.
  DecodeFromDisk(image);
  Computed = image[kComputedAt];
  ExpressionId = GetUInt32LE(image + kExpressionAt);
  Origin = GetShortString(image + kOriginAt, kOriginLength);
  SourceFieldNumber = GetUInt16LE(image + kSourceFieldAt);
  Position = GetUInt16LE(image + kPositionAt);
  DatabaseName = GetShortString(image + kDatabaseNameAt, kDatabaseNameLength);
}

// Describes the record's number as a field: four bytes at offset 5, ending at 9, where the field
// of RecordHashDescriptor begins. Members not set here, the name among them, keep the defaults of
// TFieldDescriptor.
TFieldDescriptor RecordIdDescriptor() {
  TFieldDescriptor d;
  d.FieldNumber = kRecordIdFieldNumber;
  d.DataType = fdInteger;
  d.PhysicalSize = 4;
  d.RecordOffset = 5;
  return d;
}

// The hash takes 16 bytes from offset 9 and so ends at 25. Its offset depends on the size and
// place of the field in RecordIdDescriptor, and the two must change together.
TFieldDescriptor RecordHashDescriptor() {
  TFieldDescriptor d;
  d.FieldNumber = kRecordHashFieldNumber;
  d.DataType = fdBytes;
  d.SubType = kRecordHashSubType;
  d.Size = 16;
  d.PhysicalSize = 16;
  d.RecordOffset = 9;
  return d;
}

}  // namespace vaskor
