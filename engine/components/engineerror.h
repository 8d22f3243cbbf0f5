// The engine's exception as the components name it, and the components' terms of engine field types.
// `EVASKOREngineError` and its raising routines stand in engine/runtime, the lowest floor that raises them;
// this header keeps every name where component callers find it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/engineerror.h"
#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exception.h"

namespace vaskor {

struct TFieldDescriptor;

// Raises EDatabaseError "Invalid field size" unless the size suits the type: 1..512 for the string and
// byte types, at most 32 for ftBCD, 0 for every other type.
void CheckFieldSize(TFieldType type, uint16_t size);

// The framework's terms of an engine field descriptor.
struct TDecodedField {
  int32_t FieldNo = 0;
  std::string Name{};
  TFieldType DataType = ftUnknown;
  uint16_t Size = 0;  // string and byte types: the size; ftBCD: the decimals; else 0
  bool Required = false;
  std::string DefaultValue{};
  std::string MinValue{};
  std::string MaxValue{};
  std::string Description{};
  uint8_t CharCase = 0;
  uint8_t Compression = 0;
};
TDecodedField DecodeFieldDescriptor(const TFieldDescriptor& descriptor);

// The engine's data type and subtype of a framework field type; fdNone for a type without one.
struct TEngineFieldType {
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
};
TEngineFieldType EngineFieldTypeOf(TFieldType type);

// A parameter or value text of more characters travels to the engine as a memo BLOB.
inline constexpr size_t kMaxInlineText = 512;

}  // namespace vaskor
