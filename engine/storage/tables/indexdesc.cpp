// The index descriptor record (see indexdesc.h).
// Invariant: every read stays within the 768 bytes of the record.
#include "engine/storage/tables/indexdesc.h"

#include <cstring>

#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Translates an index descriptor to and from its stored record and derives key sizes from field
// descriptors. Encoder and decoder share these offsets, so moving a member here moves it for both.
// Two further functions build the fixed descriptors of the default primary index and of the
// full-text index.
constexpr size_t kNameOffset = 0;
constexpr size_t kKeySizeOffset = 61;
constexpr size_t kDescendingOptionOffset = 126;
constexpr size_t kCaseInsensitiveOffset = 127;
constexpr size_t kUniqueOffset = 128;
constexpr size_t kCompressionOffset = 129;
constexpr size_t kFieldCountOffset = 130;
constexpr size_t kDescendingOffset = 131;
constexpr size_t kFieldNumbersOffset = 259;
constexpr size_t kNoKeyStatisticsOffset = 515;

}  // namespace

void TIndexDescriptor::Encode(uint8_t* image) const {
  // Clearing first gives the reserved bytes their zeros. Removed is not encoded, so its byte is
  // zero on disk as well.
  std::memset(image, 0, kIndexDescriptorSize);
  PutShortString(image + kNameOffset, kIndexNameLength, Name);
  PutUInt16LE(image + kKeySizeOffset, KeySize);
  image[kDescendingOptionOffset] = DescendingOption;
  image[kCaseInsensitiveOffset] = CaseInsensitive;
  image[kUniqueOffset] = Unique;
  image[kCompressionOffset] = Compression;
  image[kFieldCountOffset] = FieldCount;
  std::memcpy(image + kDescendingOffset, Descending.data(), Descending.size());
  for (size_t i = 0; i < kMaxIndexKeyFields; ++i)
    PutUInt16LE(image + kFieldNumbersOffset + 2 * i, FieldNumbers[i]);
  image[kNoKeyStatisticsOffset] = NoKeyStatistics;
}

void TIndexDescriptor::Decode(const uint8_t* image) {
  *this = TIndexDescriptor{};
  Name = GetShortString(image + kNameOffset, kIndexNameLength);
  KeySize = GetUInt16LE(image + kKeySizeOffset);
  DescendingOption = image[kDescendingOptionOffset];
  CaseInsensitive = image[kCaseInsensitiveOffset];
  Unique = image[kUniqueOffset];
  Compression = image[kCompressionOffset];
  FieldCount = image[kFieldCountOffset];
  std::memcpy(Descending.data(), image + kDescendingOffset, Descending.size());
  for (size_t i = 0; i < kMaxIndexKeyFields; ++i)
    FieldNumbers[i] = GetUInt16LE(image + kFieldNumbersOffset + 2 * i);
  NoKeyStatistics = image[kNoKeyStatisticsOffset];
}

// Counts from the field numbers and ignores the stored FieldCount, so a damaged count cannot
// mislead callers. Numbers 3, 7, 0, 9 give 2.
int32_t TIndexDescriptor::KeyFieldCount() const {
  int32_t count = 0;
  while (count < static_cast<int32_t>(kMaxIndexKeyFields) && FieldNumbers[count] != 0) ++count;
  return count;
}

TIndexDescriptor DefaultPrimaryIndex() {
  TIndexDescriptor descriptor;
  descriptor.KeySize = kRecordIdKeySize;
  descriptor.Unique = 1;
  descriptor.FieldCount = 1;
  descriptor.FieldNumbers[0] = kRecordIdKeyField;
  return descriptor;
}

// With no key fields there is nothing to derive the size from, so it is a constant; ComputeKeySize
// would give 4 here.
TIndexDescriptor TextIndexDescriptor() {
  TIndexDescriptor descriptor;
  descriptor.Name = kTextIndexName;
  descriptor.KeySize = kTextIndexKeySize;
  descriptor.Compression = icFull;
  descriptor.NoKeyStatistics = 1;
  return descriptor;
}

std::optional<int32_t> ComputeKeySize(const TIndexDescriptor& descriptor, const TKeyFieldLookup& lookup) {
  int32_t size = 0;
  const int32_t count = descriptor.KeyFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t number = descriptor.FieldNumbers[i];
    if (number == kRecordIdKeyField) {
      size += kRecordIdKeySize;
    } else if (number == kRecordHashKeyField) {
      size += kRecordHashKeySize;
    } else {
      const TFieldDescriptor* field = lookup ? lookup(number) : nullptr;
      // An empty lookup ends here too, so the caller must tell "no lookup" from "no such field"
      // itself.
      if (field == nullptr) return std::nullopt;
      // The extra byte is the null byte. A field of 4 bytes plus RecordID in an index that is not
      // unique gives 5 + 5 + 4 = 14.
      size += FieldDataSize(*field) + 1;
    }
  }
  if (descriptor.Unique == 0) size += kRecordIdentSize;
  return size;
}

}  // namespace vaskor
