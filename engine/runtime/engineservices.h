// What code below the storage floor asks of the engine it runs in, as a narrow interface that the storage
// engine object implements, and the engine of the process that the floor owning it provides. Invariant:
// nothing here is consulted per row; a program without the storage floor gets an engine-less stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/errors.h"
#include "platform/os/os.h"

namespace vaskor {

class TEngineServices {
 public:
  // Records the code and the items as the error context and throws `EVASKOREngineError`.
  [[noreturn]] virtual void RaiseError(uint16_t code, const TErrorItems& items = {}) = 0;
  // The code's message filled from the current error context.
  virtual std::string GetErrorMessage(uint16_t code) = 0;
  // Read the context only while holding its lock.
  virtual TCriticalSection& ErrorContextLock() = 0;
  virtual const TErrorContext& ErrorContext() const = 0;

 protected:
  ~TEngineServices() = default;
};

// The engine of the process: the provider's, or the stand-in while none is set.
TEngineServices& EngineServices();
using TEngineServicesProvider = TEngineServices& (*)();
// Set once at start-up by the floor that owns the process's engine; null goes back to the stand-in.
void SetEngineServicesProvider(TEngineServicesProvider provider);

}  // namespace vaskor
