// Cursor callbacks of a server-side operation relayed to the client as callback replies, through the
// connection the session is attached to when the callback fires (a reconnect moves them along). An
// answer that never comes is the default: stop for a data-lost question, no action for an update error.
#pragma once

#include <string>

#include "engine/cursor/cursor.h"

namespace vaskor {

class TBaseThread;
class TServerSession;

// The same callbacks sent through one connection; with none (`thread` null) nothing is sent and the
// data-lost question is answered stop.
void SendProgress(TBaseThread* thread, int percent);
void SendStatus(TBaseThread* thread, const std::string& text, int percent);
void SendLog(TBaseThread* thread, const std::string& text);
void AskDataLost(TBaseThread* thread, TDataLossCause cause, const std::string& context, bool& proceed,
                 bool& stopAsking);

// Percent done (kind 2); the client does not answer.
TProgressCallback::TRoutine ProgressRelay(TServerSession& session);
// Step text and percent (kind 4) and log lines (kind 5); not answered either.
TSteppedProgressCallback::TRoutine SteppedProgressRelay(TServerSession& session);
TLogCallback::TRoutine LogRelay(TServerSession& session);
// The data-lost question (kind 6): continue and stop-asking come back from the client.
TDataLostCallback::TRoutine DataLostRelay(TServerSession& session);
// A failed record of a stream load (kind 8): the client answers the action.
TUpdateErrorCallback::TRoutine UpdateErrorRelay(TServerSession& session);

// Registers the relay on the cursor when `wanted`; otherwise removes any earlier one when `remove`, and
// leaves it in place when not.
void RelayProgress(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove);
void RelaySteppedProgress(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove);
void RelayLog(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove);
void RelayDataLost(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove);
void RelayUpdateError(TDataCursor& cursor, TServerSession& session, bool wanted, bool remove);

}  // namespace vaskor
