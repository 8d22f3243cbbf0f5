// The component layer's process-wide engine instance, reduced to what the storage engine needs:
// it owns the `TDataEngine` that `Engine()` returns.
// Invariant: the instance exists from its first use to the end of the process; reaching it never fails.
#pragma once

#include <memory>

namespace vaskor {

class TDataEngine;

class TVASKOREngineInstance {
 public:
  TVASKOREngineInstance();
  ~TVASKOREngineInstance();
  TVASKOREngineInstance(const TVASKOREngineInstance&) = delete;
  TVASKOREngineInstance& operator=(const TVASKOREngineInstance&) = delete;

  TDataEngine& DataEngine() const { return *engine_; }

 private:
  std::unique_ptr<TDataEngine> engine_;
};

TVASKOREngineInstance& GetEngineInstance();

}  // namespace vaskor
