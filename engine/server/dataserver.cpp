// The registered factory of the database server object.
// Invariant: the factory is read and replaced under one mutex, so registration may race a start.
#include "engine/server/dataserver.h"

#include <mutex>
#include <utility>

namespace vaskor {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

TDataServerFactory& Factory() {
  static TDataServerFactory factory;
  return factory;
}

}  // namespace

void SetDataServerFactory(TDataServerFactory factory) {
  std::lock_guard<std::mutex> guard(FactoryMutex());
  Factory() = std::move(factory);
}

std::unique_ptr<TBaseDataServer> CreateDataServer(const TServerSettings& settings) {
  TDataServerFactory factory;
  {
    std::lock_guard<std::mutex> guard(FactoryMutex());
    factory = Factory();
  }
  // Without a registered server subsystem a server engine runs without listeners.
  if (!factory) return nullptr;
  return factory(settings);
}

}  // namespace vaskor
