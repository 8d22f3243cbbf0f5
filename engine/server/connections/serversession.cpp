// A registered main-port session and the engine session it owns.
// Invariant: the engine session is created with it and freed with it, never shared.
#include "engine/server/connections/serversession.h"

#include "engine/storage/engine.h"

namespace vaskor {

TServerSession::TServerSession(TDataEngine& engine, uint32_t sessionId)
    : Handles(engine), engine_(engine), sessionId_(sessionId), engineSession_(engine.CreateSession()) {}

TServerSession::~TServerSession() {
  try {
    FreeEngineSession();
  } catch (...) {
    // Whoever frees a session and cares for the failure calls FreeEngineSession first.
  }
}

void TServerSession::FreeEngineSession() {
  Handles.Clear();
  TDataSession* session = engineSession_;
  engineSession_ = nullptr;
  if (session != nullptr) engine_.FreeSession(session);
}

void TServerSession::Lock() {
  lock_.lock();
  ++busy_;
}

void TServerSession::Unlock() {
  --busy_;
  lock_.unlock();
}

bool TServerSession::TryLock() {
  if (!lock_.try_lock()) return false;
  ++busy_;
  return true;
}

}  // namespace vaskor
