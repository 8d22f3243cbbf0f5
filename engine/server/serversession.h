// A main-port session as the server's registry keeps it: its id, who it belongs to and whether a
// connection is attached. Invariant: the engine session it stands for lives exactly as long as it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/server/handletable.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

class TDataEngine;
class TDataSession;

class TServerSession {
 public:
  TServerSession(TDataEngine& engine, uint32_t sessionId);
  // Frees the engine session when `FreeEngineSession` has not; a failure then goes unreported.
  ~TServerSession();
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  uint32_t SessionId() const { return sessionId_; }
  TDataSession* EngineSession() const { return engineSession_; }
  // Frees the engine session now, so that its failure can be reported; may raise.
  void FreeEngineSession();

  // The ids the client holds for this session's databases, cursors and statements; cleared before
  // the engine session goes, since its objects belong to it.
  THandleTable Handles;

  // 0 while no connection is attached: then the session is dead when it has a user name.
  uint32_t ThreadId = 0;
  std::string UserName;
  std::string Address;      // of the connect
  std::string LastAddress;  // of the last connect or reconnect
  bool Encrypted = false;
  TDateTime ConnectTime = 0;
  TDateTime LastUse = 0;
  void* UserData = nullptr;  // the host's, from its connect event

 private:
  TDataEngine& engine_;
  uint32_t sessionId_;
  TDataSession* engineSession_;
};

}  // namespace vaskor
