// Engine components and the component layer's global objects (see vaskorengine.h).
// Invariant: the global objects are created once, the default engine before the default session, and
// the default engine is freed once at process exit, which frees the instance and every session.
#include "engine/components/vaskorengine.h"

#include <atomic>
#include <mutex>

#include "engine/components/vaskorsession.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

std::atomic<TVASKOREngineInstance*> gInstance{nullptr};
int gEngineCount = 0;
TVASKOREngine* gDefaultEngine = nullptr;
TVASKORSession* gDefaultSession = nullptr;

enum class TUnitState { none, initializing, done };
std::atomic<TUnitState> gUnitState{TUnitState::none};

std::recursive_mutex& UnitLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Frees the default engine component at process exit (the unit's finalization).
struct TUnitFinalization {
  ~TUnitFinalization() {
    delete gDefaultEngine;
    gDefaultEngine = nullptr;
    gDefaultSession = nullptr;
  }
};

void InitializeUnit() {
  if (gUnitState.load() == TUnitState::done) return;
  // Another thread waits here until the objects exist; the initializing thread passes again.
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  if (gUnitState.load() != TUnitState::none) return;
  gUnitState.store(TUnitState::initializing);
  static TUnitFinalization finalization;
  gDefaultEngine = new TVASKOREngine(nullptr);
  gDefaultSession = new TVASKORSession(nullptr);
  gDefaultSession->SetSessionName("Default");
  gUnitState.store(TUnitState::done);
}

}  // namespace

TVASKOREngine::TVASKOREngine(TComponent* owner) : TComponent(owner) {
  InitializeUnit();
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  if (gInstance.load() == nullptr) {
    gInstance.store(new TVASKOREngineInstance());
    // The definitions' errors name the engine component that made them.
    gInstance.load()->Functions().SetOwner(this);
  } else if (HasState(csDesigning) && gEngineCount == 1) {
    gInstance.load()->SetActive(false);
    gInstance.load()->SetDefaults();
  }
  ++gEngineCount;
}

TVASKOREngine::~TVASKOREngine() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  if (this == gDefaultEngine) gDefaultEngine = nullptr;
  if (TVASKOREngineInstance* instance = gInstance.load(); instance && instance->Functions().Owner() == this)
    instance->Functions().SetOwner(nullptr);
  if (--gEngineCount == 0) {
    // The instance frees every session component, the default one among them; they still reach the
    // instance while it does.
    TVASKOREngineInstance* instance = gInstance.load();
    try {
      delete instance;
    } catch (...) {
    }
    gInstance.store(nullptr);
    gDefaultSession = nullptr;
  }
}

TVASKOREngineInstance& TVASKOREngine::Instance() const {
  return GetEngineInstance();
}

int TVASKOREngine::ComponentCount() {
  std::lock_guard<std::recursive_mutex> guard(UnitLock());
  return gEngineCount;
}

void TVASKOREngine::SetActive(bool value) {
  if (HasState(csLoading)) {
    streamedActive_ = value;
    hasStreamedActive_ = true;
    Instance().SetActive(false);
    return;
  }
  Instance().SetActive(value);
}

void TVASKOREngine::Loaded() {
  TComponent::Loaded();
  if (!hasStreamedActive_) return;
  hasStreamedActive_ = false;
  Instance().SetActive(streamedActive_);
}

TVASKOREngineInstance& GetEngineInstance() {
  InitializeUnit();
  TVASKOREngineInstance* instance = gInstance.load();
  if (instance == nullptr) DatabaseError("The engine instance has been freed");
  return *instance;
}

TVASKOREngine* GetDefaultEngine() {
  InitializeUnit();
  return gDefaultEngine;
}

TVASKORSession* GetDefaultSession() {
  InitializeUnit();
  return gDefaultSession;
}

void ForgetDefaultSession(TVASKORSession* session) {
  if (gDefaultSession == session) gDefaultSession = nullptr;
}

TVASKORSession* GetCurrentSession() {
  return GetDefaultSession();
}

}  // namespace vaskor
