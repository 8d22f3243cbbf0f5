// The components' terms of engine field types (see engineerror.h).
// Invariant: a field descriptor and its framework terms name the same type, size and flags.
#include "engine/components/engineerror.h"

#include <iterator>

#include "engine/runtime/fielddesc.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

// The size is a declared length or number of decimals, not a storage width, so ftInteger with size
// 4 raises just as ftString with 0 or 513 does. ftBCD with 0 passes.
void CheckFieldSize(TFieldType type, uint16_t size) {
  bool valid;
  switch (type) {
    case ftString:
    case ftBytes:
    case ftVarBytes:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      valid = size >= 1 && size <= 512;
      break;
    case ftBCD:
      valid = size <= 32;
      break;
    default:
      valid = size == 0;
      break;
  }
  if (!valid) DatabaseError("Invalid field size");
}

namespace {

// Indexed by the engine's data type byte, so the position is the meaning: an entry added in the
// middle would shift all later types. The mapping is not one to one, as 6 and 13 both give
// ftInteger.
constexpr TFieldType kTypeOfDataType[] = {
    ftUnknown, ftString,  ftDate,     ftBlob,     ftBoolean, ftSmallint, ftInteger,   ftFloat,
    ftBCD,     ftBytes,   ftTime,     ftDateTime, ftWord,    ftInteger,  ftUnknown,   ftVarBytes,
    ftUnknown, ftUnknown, ftLargeint, ftLargeint, ftADT,     ftArray,    ftReference, ftDataSet};

// Three subtypes fold into ftMemo, and EngineFieldTypeOf turns ftMemo into fsMemo alone, so a
// decoded subtype may not survive the way back. An unlisted subtype is still readable as a plain
// ftBlob.
TFieldType BlobSubTypeToFieldType(uint8_t subType) {
  switch (subType) {
    case 22:
    case 24:
    case 33:
      return ftMemo;
    case 26:
      return ftGraphic;
    default:
      return ftBlob;
  }
}

}  // namespace

TDecodedField DecodeFieldDescriptor(const TFieldDescriptor& descriptor) {
  TDecodedField field;
  field.FieldNo = descriptor.FieldNumber;
  field.Name = descriptor.Name;
  uint8_t type = descriptor.DataType;
  // The table has 24 entries; a type byte of 24 or more becomes ftUnknown instead of reading past
  // the end.
  field.DataType = type < std::size(kTypeOfDataType) ? kTypeOfDataType[type] : ftUnknown;
  // Switches on the engine's raw type, since the table's answer is only a first choice that the
  // subtype may refine. Types without a case here keep the table's type and Size 0.
  switch (type) {
    case fdString:
    case fdBytes:
    case fdVarBytes:
      // A fixed or GUID subtype overrides the table's type for all three engine types, and the
      // size is kept either way: fdString with fsGuid and Size 38 gives ftGuid with Size 38.
      if (descriptor.SubType == fsFixedChar) field.DataType = ftFixedChar;
      if (descriptor.SubType == fsGuid) field.DataType = ftGuid;
      field.Size = descriptor.Size;
      break;
    case fdBlob:
      field.DataType = BlobSubTypeToFieldType(descriptor.SubType);
      break;
    case fdInteger:
      if (descriptor.SubType == fsAutoInc) field.DataType = ftAutoInc;
      break;
    case fdFloat:
      if (descriptor.SubType == fsMoney) field.DataType = ftCurrency;
      break;
    case fdBCD:
      // For BCD the decimals travel in Size, the same meaning CheckFieldSize gives it when it
      // allows up to 32.
      field.Size = descriptor.Decimals;
      break;
    default:
      break;
  }
  field.Required = descriptor.Required != 0;
  field.DefaultValue = descriptor.DefaultValue;
  field.MinValue = descriptor.MinValue;
  field.MaxValue = descriptor.MaxValue;
  field.Description = descriptor.Description;
  field.CharCase = descriptor.CharCase;
  field.Compression = descriptor.CompressionLevel;
  return field;
}

// The way back from DecodeFieldDescriptor, without the size. ftWideString shares fdString with
// ftString, so it decodes again as ftString.
TEngineFieldType EngineFieldTypeOf(TFieldType type) {
  switch (type) {
    case ftString:
    case ftWideString:
      return {fdString, fsNone};
    case ftFixedChar:
      return {fdString, fsFixedChar};
    case ftGuid:
      return {fdString, fsGuid};
    case ftSmallint:
      return {fdSmallInt, fsNone};
    case ftInteger:
      return {fdInteger, fsNone};
    case ftAutoInc:
      return {fdInteger, fsAutoInc};
    case ftWord:
      return {fdWord, fsNone};
    case ftBoolean:
      return {fdBoolean, fsNone};
    case ftFloat:
      return {fdFloat, fsNone};
    case ftCurrency:
      return {fdFloat, fsMoney};
    case ftBCD:
      return {fdBCD, fsNone};
    case ftDate:
      return {fdDate, fsNone};
    case ftTime:
      return {fdTime, fsNone};
    case ftDateTime:
      return {fdTimeStamp, fsNone};
    case ftBytes:
      return {fdBytes, fsNone};
    case ftVarBytes:
      return {fdVarBytes, fsNone};
    case ftBlob:
      return {fdBlob, fsNone};
    case ftMemo:
      return {fdBlob, fsMemo};
    case ftGraphic:
      return {fdBlob, fsGraphic};
    case ftLargeint:
      return {fdLargeInt, fsNone};
    case ftADT:
      // The numbers 20 to 23 are the positions of these four types in kTypeOfDataType; the two
      // must change together.
      return {static_cast<TFieldDataType>(20), fsNone};
    case ftArray:
      return {static_cast<TFieldDataType>(21), fsNone};
    case ftReference:
      return {static_cast<TFieldDataType>(22), fsNone};
    case ftDataSet:
      return {static_cast<TFieldDataType>(23), fsNone};
    default:
      return {fdNone, fsNone};
  }
}

}  // namespace vaskor
