// The one exception through which every failure of the storage engine reaches an application.
// Invariant: it owns copies of the error context taken while the engine's context lock is held, so a
// later raise never changes an exception already thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/runtime/fieldtypes.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exception.h"

namespace vaskor {

class TDataEngine;
struct TFieldDescriptor;

class EVASKOREngineError : public EDatabaseError {
 public:
  // Built from the context of `Engine()`, respectively of the given engine.
  explicit EVASKOREngineError(uint16_t code);
  EVASKOREngineError(uint16_t code, TDataEngine& engine);

  uint16_t ErrorCode = 0;
  int32_t OSErrorCode = 0;      // engine code of the operating-system failure, 0 when none
  int32_t SocketErrorCode = 0;  // socket error number, 0 when none
  int32_t NativeOSError = 0;    // the operating system's own number behind OSErrorCode
  std::string ErrorServer;
  std::string ErrorUser;
  std::string ErrorDatabase;
  std::string ErrorTable;
  std::string ErrorField;
  std::string ErrorIndex;
  std::string ErrorMessage;
  std::string ErrorProcedure;
  std::string ErrorEvent;
  int32_t ErrorLine = 0;
  int32_t ErrorColumn = 0;
};

// Throws an `EVASKOREngineError` for the code, built from the context the engine stored last.
[[noreturn]] void RaiseEngineError(uint16_t code);
[[noreturn]] void RaiseEngineError(uint16_t code, TDataEngine& engine);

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
