// What code below the storage floor asks of the engine it runs in, as a narrow interface that the storage
// engine object implements, and the engine of the process that the floor owning it provides. Invariant:
// only raises, parses and custom function calls consult it; a program without the storage floor gets an
// engine-less stand-in.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/fieldtypes.h"
#include "platform/os/os.h"

namespace vaskor {

struct TFieldDescriptor;

// The engine's own version: carried by streams, backups, wire frames, the server configuration and logs.
inline constexpr int64_t kEngineVersion = 43200;  // version x 10000
inline constexpr char kEngineVersionText[] = "4.32 Build 1";

// A custom SQL function as the load-functions hook describes it. The engine reads the name, the
// result type and subtype and the parameter count; the rest of the record is the component layer's.
struct TFunctionParamType {
  TFieldDataType DataType = fdNone;
  TFieldSubType SubType = fsNone;
  friend bool operator==(const TFunctionParamType&, const TFunctionParamType&) = default;
};

struct TFunctionDefinition {
  std::string Name;  // a short string: at most 255 characters
  TFieldDataType ResultType = fdNone;
  TFieldSubType ResultSubType = fsNone;
  uint8_t ParamCount = 0;
  // The declared parameter types where the loader knows them (ParamCount of them), else empty.
  std::vector<TFunctionParamType> ParamTypes;
};

inline constexpr size_t kMaxCustomFunctions = 1023;
using TFunctionTable = std::vector<std::unique_ptr<TFunctionDefinition>>;

class TEngineServices {
 public:
  // Records the code and the items as the error context and throws `EVASKOREngineError`. The compiler
  // does not carry `noreturn` through a virtual call, so the throwing override sits behind this one.
  [[noreturn]] void RaiseError(uint16_t code, const TErrorItems& items = {}) {
    ThrowError(code, items);
    std::abort();
  }
  // The code's message filled from the current error context.
  virtual std::string GetErrorMessage(uint16_t code) = 0;
  // Read the context only while holding its lock.
  virtual TCriticalSection& ErrorContextLock() = 0;
  virtual const TErrorContext& ErrorContext() const = 0;

  // The first custom function whose name equals `name` without regard to case; nullptr when none.
  virtual const TFunctionDefinition* FindFunction(std::string_view name) const = 0;
  // `result` is emptied (NULL), then the embedding program's hook computes it.
  virtual void DoCustomFunction(const std::string& functionName, int32_t paramCount,
                                std::span<TFieldDescriptor* const> paramDescriptors,
                                const uint8_t* paramRecord, TFieldDataType resultType,
                                TFieldSubType resultSubType, std::optional<std::vector<uint8_t>>& result) = 0;
  // The data file extension, which a table qualifier in an expression leaves out.
  virtual const std::string& TableDataExtension() const = 0;

 protected:
  ~TEngineServices() = default;
  // Always throws.
  virtual void ThrowError(uint16_t code, const TErrorItems& items) = 0;
};

// The engine of the process: the provider's, or the stand-in while none is set.
TEngineServices& EngineServices();
using TEngineServicesProvider = TEngineServices& (*)();
// Set once at start-up by the floor that owns the process's engine; null goes back to the stand-in.
void SetEngineServicesProvider(TEngineServicesProvider provider);

}  // namespace vaskor
