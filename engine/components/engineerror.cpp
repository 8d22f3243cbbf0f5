// The engine exception (see engineerror.h).
// Invariant: message text and context are read under one hold of the context lock, so they agree.
#include "engine/components/engineerror.h"

#include "engine/storage/engine.h"

namespace vaskor {

EVASKOREngineError::EVASKOREngineError(uint16_t code) : EVASKOREngineError(code, Engine()) {}

EVASKOREngineError::EVASKOREngineError(uint16_t code, TDataEngine& engine) : EDatabaseError("") {
  ErrorCode = code;
  TCriticalGuard guard(engine.ErrorContextLock());
  std::string text = engine.GetErrorMessage(code);
  const TErrorContext& context = engine.ErrorContext();
  ErrorServer = context.Server;
  ErrorUser = context.User;
  ErrorDatabase = context.Database;
  ErrorTable = context.Table;
  ErrorField = context.Field;
  ErrorIndex = context.Index;
  ErrorMessage = context.Message;
  ErrorProcedure = context.Procedure;
  ErrorEvent = context.Event;
  ErrorLine = context.Line;
  ErrorColumn = context.Column;
  OSErrorCode = context.OSError;
  SocketErrorCode = context.SocketError;
  NativeOSError = context.NativeOSError;
  SetMessage("VASKOR Engine Error # " + std::to_string(code) + " " + text);
}

void RaiseEngineError(uint16_t code) {
  throw EVASKOREngineError(code);
}

void RaiseEngineError(uint16_t code, TDataEngine& engine) {
  throw EVASKOREngineError(code, engine);
}

}  // namespace vaskor
