// The engine-side session: for now only what the engine's session list needs (its engine and name).
// Invariant: a session is created and freed by its engine (`TDataEngine::CreateSession`/`FreeSession`).
#pragma once

#include <string>

#include "engine/runtime/safeobj.h"

namespace vaskor {

class TDataEngine;

class TDataSession : public TSafeObject {
 public:
  explicit TDataSession(TDataEngine& engine);
  ~TDataSession() override;

  TDataEngine& DataEngine() const { return engine_; }
  // Set by the component layer: the component's session name, "_" and a number.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string name);
  // Sessions of the component layer, and engine sessions while a trigger, error event or server
  // procedure of the application runs in them.
  bool IsApplicationSession() const { return applicationSession_; }
  void SetApplicationSession(bool value) { applicationSession_ = value; }
  // A remote session's tables live on its server: their files here cache nothing.
  bool IsRemote() const { return remote_; }
  void SetRemote(bool value) { remote_ = value; }
  // Every write of a table's changes is also flushed to the operating system.
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value) { forceBufferFlush_ = value; }
  // Cursors take the table read lock around every read, not only when a read misses the cache.
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value) { strictChangeDetection_ = value; }

 private:
  TDataEngine& engine_;
  std::string sessionName_;
  bool applicationSession_ = false;
  bool remote_ = false;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
};

}  // namespace vaskor
