// The index descriptor: one 768-byte record per index slot of an index file, here a struct with named
// members and explicit encoders. Invariant: the encoder writes every byte of the record (reserved bytes
// zero) and the decoder reads none outside it, whatever the record holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vaskor {

struct TFieldDescriptor;

// Key compression of an index's leaf pages; the number is stored in the descriptor.
enum TIndexCompression : uint8_t {
  icNone = 0,
  icDuplicateByte = 1,  // leading bytes shared with the previous key are not stored
  icTrailingByte = 2,   // zero bytes at the end of the key are not stored
  icFull = 3,           // both
};

// Record layout, little-endian:
//   offset  width      field
//     0     ss60       index name (empty for the primary index)
//    61     u16        key size in bytes
//    63     63         zero
//   126     byte       descending option of the index
//   127     byte       case-insensitive flag
//   128     byte       unique flag (always 1 for the primary index)
//   129     byte       key compression (TIndexCompression)
//   130     byte       key field count (1 to 128)
//   131     128        descending flag of each key field
//   259     128 x u16  field number of each key field (0xFFFF RecordID, 0xFFFE RecordHash), 0 after the last
//   515     byte       no-key-statistics flag: branch entries carry no subtree key counts
//   516     byte       zero
//   517     byte       memory only: marked for removal by the repair (zero on disk)
//   518     250        zero
// (ss60: a length byte and 60 characters.)
inline constexpr size_t kIndexDescriptorSize = 768;
inline constexpr size_t kIndexNameLength = 60;
inline constexpr size_t kMaxIndexKeyFields = 128;

inline constexpr uint16_t kRecordIdKeyField = 0xFFFF;
inline constexpr uint16_t kRecordHashKeyField = 0xFFFE;
// Key bytes of the pseudo fields (value and null byte) and of the record identification that an index
// that is not unique appends to every key.
inline constexpr int32_t kRecordIdKeySize = 5;
inline constexpr int32_t kRecordHashKeySize = 17;
inline constexpr int32_t kRecordIdentSize = 4;

// The full-text index of every table, always slot 31.
inline constexpr char kTextIndexName[] = "Sys Text";
inline constexpr uint16_t kTextIndexKeySize = 68;
// The name under which errors of the primary index name it.
inline constexpr char kPrimaryIndexMessageName[] = "Primary";

struct TIndexDescriptor {
  std::string Name;
  uint16_t KeySize = 0;
  uint8_t DescendingOption = 0;
  uint8_t CaseInsensitive = 0;
  uint8_t Unique = 0;
  uint8_t Compression = icNone;
  uint8_t FieldCount = 0;
  std::array<uint8_t, kMaxIndexKeyFields> Descending{};
  std::array<uint16_t, kMaxIndexKeyFields> FieldNumbers{};
  uint8_t NoKeyStatistics = 0;
  uint8_t Removed = 0;  // memory only

  // The record of kIndexDescriptorSize bytes at `image`; a name longer than 60 characters is cut.
  void Encode(uint8_t* image) const;
  // Resets every member, then reads the record at `image`. A damaged name length reads at most 60
  // characters.
  void Decode(const uint8_t* image);

  // A table defined without a primary index has this one: RecordID, unique.
  bool IsDefaultPrimary() const { return FieldNumbers[0] == kRecordIdKeyField; }
  // The key fields: the field numbers up to the first 0, at most 128.
  int32_t KeyFieldCount() const;

  friend bool operator==(const TIndexDescriptor&, const TIndexDescriptor&) = default;
};

// Empty name, key size 5, unique, one key field RecordID.
TIndexDescriptor DefaultPrimaryIndex();
// "Sys Text", key size 68, compression icFull, no key statistics, no key fields.
TIndexDescriptor TextIndexDescriptor();

// The table's field of a field number; null when there is none.
using TKeyFieldLookup = std::function<const TFieldDescriptor*(uint16_t fieldNumber)>;

// The key size that the descriptor's fields give: over the key fields, each field's FieldDataSize + 1,
// RecordID 5, RecordHash 17, and 4 more for an index that is not unique. None when a field number names
// no field.
std::optional<int32_t> ComputeKeySize(const TIndexDescriptor& descriptor, const TKeyFieldLookup& lookup);

}  // namespace vaskor
