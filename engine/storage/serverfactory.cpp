// The registered server factory (see serverfactory.h).
// Invariant: the factory is copied out under its lock, so a server is built while another thread may
// register a new one.
#include "engine/storage/serverfactory.h"

#include <mutex>

namespace vaskor {
namespace {

std::mutex& ServerFactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

TDataServerFactory& ServerFactorySlot() {
  static TDataServerFactory factory;
  return factory;
}

}  // namespace

void SetDataServerFactory(TDataServerFactory factory) {
  std::lock_guard<std::mutex> guard(ServerFactoryMutex());
  ServerFactorySlot() = std::move(factory);
}

std::unique_ptr<TBaseDataServer> CreateDataServer(TDataEngine& engine, const TServerSettings& settings) {
  TDataServerFactory factory;
  {
    std::lock_guard<std::mutex> guard(ServerFactoryMutex());
    factory = ServerFactorySlot();
  }
  // Without a registered server subsystem a server engine runs without listeners.
  if (!factory) return nullptr;
  return factory(engine, settings);
}

}  // namespace vaskor
