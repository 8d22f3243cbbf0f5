// The one exception through which every failure of the engine reaches an application, and the routines
// that raise it. Invariant: it owns copies of the error context taken while the engine's context lock is
// held, so a later raise never changes an exception already thrown.
#pragma once

#include <cstdint>
#include <string>

#include "engine/runtime/engineservices.h"
#include "platform/rtl/exception.h"

namespace vaskor {

class EVASKOREngineError : public EDatabaseError {
 public:
  // Built from the context of the process's engine, respectively of the given engine.
  explicit EVASKOREngineError(uint16_t code);
  EVASKOREngineError(uint16_t code, TEngineServices& engine);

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
[[noreturn]] void RaiseEngineError(uint16_t code, TEngineServices& engine);

}  // namespace vaskor
