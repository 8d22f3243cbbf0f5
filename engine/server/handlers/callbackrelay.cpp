// The relays of cursor callbacks to the client. Each looks up the session's connection when it fires,
// so a callback registered before a reconnect reaches the connection that serves the session now; with
// no connection attached the answer is the default without anything being sent.
#include "engine/server/handlers/callbackrelay.h"

#include <algorithm>

#include "engine/server/connections/basethread.h"
#include "engine/server/connections/serversession.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {
namespace {

// Clamped before the narrowing cast, because a value outside 0 to 100 would otherwise wrap: -1
// would go out as 65535, while here it becomes 0 and 250 becomes 100.
uint16_t PercentItem(int percent) {
  return static_cast<uint16_t>(std::clamp(percent, 0, 100));
}

// Sends the callback; true when the client answered (for kinds without an answer: when it was sent).
bool Relay(TBaseThread* thread, TCallback& callback) {
  // The null test comes first, so with no connection attached the callback is not sent and the
  // caller's own default applies.
  return thread != nullptr && thread->DoCallback(callback);
}

}  // namespace

void SendProgress(TBaseThread* thread, int percent) {
  TCallback callback;
  callback.Kind = kCallbackProgress;
  callback.Percent = PercentItem(percent);
  Relay(thread, callback);
}

void SendStatus(TBaseThread* thread, const std::string& text, int percent) {
  TCallback callback;
  callback.Kind = kCallbackStatus;
  callback.Text = text;
  callback.Percent = PercentItem(percent);
  Relay(thread, callback);
}

void SendLog(TBaseThread* thread, const std::string& text) {
  TCallback callback;
  callback.Kind = kCallbackLog;
  callback.Text = text;
  Relay(thread, callback);
}

// Both flags work in two directions: the caller's present values travel with the question, and the
// client's answers overwrite them.
void AskDataLost(TBaseThread* thread, TDataLossCause cause, const std::string& context, bool& proceed,
                 bool& stopAsking) {
  TCallback callback;
  callback.Kind = kCallbackDataLoss;
  callback.Cause = static_cast<uint8_t>(cause);
  callback.Text = context;
  callback.Continue = proceed;
  callback.StopAsking = stopAsking;
  // Without an answer only the decision to proceed is forced to false; stopAsking keeps what the
  // caller passed in, so silence does not switch off later questions.
  if (!Relay(thread, callback)) {
    proceed = false;
    return;
  }
  proceed = callback.Continue;
  stopAsking = callback.StopAsking;
}

TProgressCallback::TRoutine ProgressRelay(TServerSession& session) {
  // The routine keeps a pointer to the session and reads its Thread at each call. The session must
  // therefore outlive the registration on the cursor.
  return [at = &session](void*, int percent) { SendProgress(at->Thread, percent); };
}

TSteppedProgressCallback::TRoutine SteppedProgressRelay(TServerSession& session) {
  return
      [at = &session](void*, const std::string& text, int percent) { SendStatus(at->Thread, text, percent); };
}

TLogCallback::TRoutine LogRelay(TServerSession& session) {
  return [at = &session](void*, const std::string& text) { SendLog(at->Thread, text); };
}

TDataLostCallback::TRoutine DataLostRelay(TServerSession& session) {
  return [at = &session](void*, TDataLossCause cause, const std::string& context, bool& continueWork,
                         bool& stopAsking) {
    AskDataLost(at->Thread, cause, context, continueWork, stopAsking);
  };
}

TUpdateErrorCallback::TRoutine UpdateErrorRelay(TServerSession& session) {
  // The incoming value of action is not sent or consulted; the routine overwrites it on each path.
  return [at = &session](void*, int32_t value, int32_t recordSize, uint8_t* first, uint8_t* second,
                         const std::exception& error, TUpdateType type, uint8_t extra, TDataAction& action) {
    TCallback callback;
    callback.Kind = kCallbackUpdateError;
    // A negative size counts as 0, since the cast to size_t would turn it into a huge length. A
    // null image leaves its item empty whatever the size says.
    const size_t size = static_cast<size_t>(std::max(recordSize, 0));
    if (first != nullptr) callback.Record.assign(first, first + size);
    if (second != nullptr) callback.OtherRecord.assign(second, second + size);
    callback.Number = value;
    callback.UpdateType = static_cast<uint8_t>(type);
    callback.Extra = extra;
    // The thread is read once, so that the error items and the callback itself concern the same
    // connection.
    TBaseThread* thread = at->Thread;
    // The items as an error reply has them, and the code behind them.
    if (thread != nullptr) callback.ErrorCode = thread->ErrorItems(error, callback.Error);
    // An action this server does not know is taken as the default.
    const bool answered = Relay(thread, callback);
    // The received number is range-checked before the cast to the enum. No answer and a number
    // above daRetry both end as daFail.
    action = answered && callback.Action <= daRetry ? static_cast<TDataAction>(callback.Action) : daFail;
  };
}

void RelayProgress(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove) {
  if (wanted) {
    // The thread given here is the one of the moment of registration. The routine ignores its
    // first argument and reads the session again when it fires, so this value does not decide
    // where the callback goes. The other Relay functions below register in the same way.
    cursor.SetOnProgress(session.Thread, ProgressRelay(session));
  } else if (remove) {
    cursor.SetOnProgress(nullptr, nullptr);
  }
}

void RelaySteppedProgress(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove) {
  if (wanted) {
    cursor.SetOnSteppedProgress(session.Thread, SteppedProgressRelay(session));
  } else if (remove) {
    cursor.SetOnSteppedProgress(nullptr, nullptr);
  }
}

void RelayLog(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove) {
  if (wanted) {
    cursor.SetOnLog(session.Thread, LogRelay(session));
  } else if (remove) {
    cursor.SetOnLog(nullptr, nullptr);
  }
}

void RelayDataLost(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove) {
  if (wanted) {
    cursor.SetOnDataLost(session.Thread, DataLostRelay(session));
  } else if (remove) {
    cursor.SetOnDataLost(nullptr, nullptr);
  }
}

void RelayUpdateError(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove) {
  if (wanted) {
    cursor.SetOnUpdateError(session.Thread, UpdateErrorRelay(session));
  } else if (remove) {
    cursor.SetOnUpdateError(nullptr, nullptr);
  }
}

}  // namespace vaskor
