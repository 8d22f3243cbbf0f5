// The process-wide engine instance (see engineinstance.h).
// Invariant: created on first use, thread-safely, and freed (engine stopped) at process exit.
#include "engine/components/engineinstance.h"

#include "engine/storage/engine.h"

namespace vaskor {

TVASKOREngineInstance::TVASKOREngineInstance() : engine_(std::make_unique<TDataEngine>()) {}

TVASKOREngineInstance::~TVASKOREngineInstance() = default;

TVASKOREngineInstance& GetEngineInstance() {
  static TVASKOREngineInstance instance;
  return instance;
}

}  // namespace vaskor
