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

 private:
  TDataEngine& engine_;
  std::string sessionName_;
};

}  // namespace vaskor
