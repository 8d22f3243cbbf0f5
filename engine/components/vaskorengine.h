// The engine component: a facade whose settings, events and Active state are those of the one engine
// instance of the process; the first engine component creates the instance, the last one frees it.
// Invariant: every engine component reads and writes the same instance, so they always agree.
#pragma once

#include <string>

#include "engine/components/engineinstance.h"
#include "platform/dataset/component.h"

namespace vaskor {

class TVASKOREngine : public TComponent {
 public:
  explicit TVASKOREngine(TComponent* owner);
  ~TVASKOREngine() override;

  std::string EngineVersion() const { return kComponentVersion; }
  void SetEngineVersion(const std::string&) {}

  bool Active() { return Instance().GetActive(); }
  // While loading: remembered, and the engine stopped; Loaded applies it.
  void SetActive(bool value);

  // Settings, events and the session registry all live in the instance.
  TVASKOREngineInstance& Instance() const;

  // The custom SQL functions of the engine; assigning copies the given definitions.
  TVASKORFunctions& Functions() const { return Instance().Functions(); }
  void SetFunctions(const TVASKORFunctions& value) { Instance().SetFunctions(value); }

  // The session registry of the instance, under its own names.
  void AddSession(TVASKORSession* session) { Instance().AddSession(session); }
  void RemoveSession(TVASKORSession* session) { Instance().RemoveSession(session); }
  TVASKORSession* FindSession(const std::string& name) { return Instance().FindSession(name); }
  TVASKORSession* LookupSession(const std::string& name) { return Instance().LookupSession(name); }
  int32_t AllocSessionNumber() { return Instance().AllocSessionNumber(); }
  void FreeSessionNumber(int32_t number) { Instance().FreeSessionNumber(number); }

  // The number of engine components alive.
  static int ComponentCount();

 protected:
  void Loaded() override;

 private:
  bool streamedActive_ = false;
  bool hasStreamedActive_ = false;
};

}  // namespace vaskor
