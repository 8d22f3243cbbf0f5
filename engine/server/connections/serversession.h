// A main-port session as the server's registry keeps it: its id, who it belongs to, the connection
// attached to it and the lock that serialises its requests. Invariant: the engine session it stands
// for lives exactly as long as it, and the registry frees it only while no thread holds its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/server/connections/handletable.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

class TBaseThread;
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

  // The session lock: re-entrant for its holder; busy while any thread holds it.
  void Lock();
  void Unlock();
  // Takes the lock only when no other thread holds it; the registry never waits for a session lock.
  bool TryLock();
  bool Busy() const { return busy_.load() > 0; }

  // The ids the client holds for this session's databases, cursors and statements; cleared before
  // the engine session goes, since its objects belong to it.
  THandleTable Handles;

  // 0 while no connection is attached: then the session is dead when it has a user name.
  uint32_t ThreadId = 0;
  // The connection attached; set and cleared under the registry lock.
  TBaseThread* Thread = nullptr;
  std::string UserName;
  std::string Address;      // of the connect
  std::string LastAddress;  // of the last connect or reconnect
  std::string ClientIdentity;
  uint32_t ClientId = 0;
  bool Encrypted = false;
  TDateTime ConnectTime = 0;
  TDateTime LastUse = 0;
  void* UserData = nullptr;  // the host's, from its connect event

 private:
  TDataEngine& engine_;
  uint32_t sessionId_;
  TDataSession* engineSession_;
  std::recursive_mutex lock_;
  std::atomic<int32_t> busy_{0};
};

// Holds a session's lock for a scope.
class TSessionLock {
 public:
  explicit TSessionLock(TServerSession& session) : session_(session) { session_.Lock(); }
  ~TSessionLock() { session_.Unlock(); }
  TSessionLock(const TSessionLock&) = delete;
  TSessionLock& operator=(const TSessionLock&) = delete;

 private:
  TServerSession& session_;
};

}  // namespace vaskor
