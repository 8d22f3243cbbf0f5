// The field descriptor of a table: one 768-byte image on disk, in memory and on the wire, here a struct
// with named members and explicit encoders. Invariant: the disk encoding carries only the fields marked
// for disk; every memory-only field is zero in a data file and comes back zero from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/fieldtypes.h"

namespace vaskor {

// Image layout, little-endian (D: stored on disk; every other field is zero on disk):
//   offset  width  field
//     0     u16    field number (1-based)                                      D
//     2     ss60   field name                                                  D
//    63     ss100  description                                                 D
//   164     byte   data type                                                   D
//   165     byte   subtype                                                     D
//   166     u16    size (types 1, 9 and 15; else 0)                            D
//   168     byte   decimals (BCD only)                                         D
//   169     u16    physical size                                               D
//   171     byte   physical decimals                                           D
//   172     u16    record offset of the presence byte                          D
//   174     byte   required flag                                               D
//   175     byte   character case: 0 as entered, 1 lower, 2 upper              D
//   176     ss100  minimum value text                                          D
//   277     ss100  maximum value text                                          D
//   378     ss100  default value text                                          D
//   479     byte   compression level (BLOB fields)                             D
//   480     byte   computed-field flag
//   481     4      id of the compiled expression of a computed field
//   485     byte   hidden-column flag                                          D
//   486     ss100  origin of a result column ("table.field")
//   587     u16    source field number of a result column
//   589     u16    position in its table (set by the find operations)
//   591     ss100  database name of a result column
//   692     76     reserved (zero)
// (ssN: a length byte and N characters.)
inline constexpr size_t kFieldDescriptorSize = 768;
inline constexpr size_t kFieldNameLength = 60;
inline constexpr size_t kFieldDescriptionLength = 100;
inline constexpr size_t kFieldValueTextLength = 100;

// The hidden fields of every record.
inline constexpr uint16_t kRecordIdFieldNumber = 0xFFFF;    // addressed as -1
inline constexpr uint16_t kRecordHashFieldNumber = 0xFFFE;  // addressed as -2
inline constexpr TFieldSubType kRecordHashSubType = 100;
inline constexpr char kRecordIdFieldName[] = "RecordID";
inline constexpr char kRecordHashFieldName[] = "RecordHash";

// Character case of a string field.
inline constexpr uint8_t kCaseAsEntered = 0;
inline constexpr uint8_t kCaseLower = 1;
inline constexpr uint8_t kCaseUpper = 2;

struct TFieldDescriptor {
  uint16_t FieldNumber = 0;
  std::string Name;
  std::string Description;
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
  uint16_t Size = 0;
  uint8_t Decimals = 0;
  uint16_t PhysicalSize = 0;
  uint8_t PhysicalDecimals = 0;
  uint16_t RecordOffset = 0;
  uint8_t Required = 0;
  uint8_t CharCase = kCaseAsEntered;
  std::string MinValue;
  std::string MaxValue;
  std::string DefaultValue;
  uint8_t CompressionLevel = 0;
  // Memory-only from here on, except `Hidden`.
  uint8_t Computed = 0;
  // The 4-byte slot of the compiled expression holds an id into the cursor's expression table (never a
  // pointer, so that the slot keeps its size on every platform).
  uint32_t ExpressionId = 0;
  uint8_t Hidden = 0;
  std::string Origin;
  uint16_t SourceFieldNumber = 0;
  uint16_t Position = 0;
  std::string DatabaseName;

  // The disk image of kFieldDescriptorSize bytes at `image`: zero-filled, then the disk fields. Texts
  // longer than their slot are cut.
  void EncodeToDisk(uint8_t* image) const;
  // Resets every field, then takes the disk fields of the image at `image`.
  void DecodeFromDisk(const uint8_t* image);
  // The full memory and wire image (every field, reserved bytes zero).
  void Encode(uint8_t* image) const;
  void Decode(const uint8_t* image);

  // Member-wise equality, for tests and for change detection.
  friend bool operator==(const TFieldDescriptor&, const TFieldDescriptor&) = default;
};

// The pseudo-descriptors of the hidden fields: "RecordID" (data type 6, physical size 4, record offset
// 5) and "RecordHash" (data type 9, subtype 100, size 16, physical size 16, record offset 9). Every other
// field, the name included, is zero: the names are matched by the data file itself.
TFieldDescriptor RecordIdDescriptor();
TFieldDescriptor RecordHashDescriptor();

}  // namespace vaskor
