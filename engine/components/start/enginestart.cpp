// Joins the floors at start-up: the process's storage engine is the one the components' engine instance
// owns, code below the storage floor reaches it through the narrow interface it sees, and a server
// engine builds the database server of the server floor. This object is linked into every program of
// the engine library (not picked from the archive), so the joining happens before main in each of them.
#include "engine/components/engineinstance.h"
#include "engine/runtime/engineservices.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

TDataEngine& InstanceEngine() {
  return GetEngineInstance().DataEngine();
}

TEngineServices& ProcessEngineServices() {
  return Engine();
}

[[maybe_unused]] const bool kEngineJoined = [] {
  SetEngineProvider(&InstanceEngine);
  SetEngineServicesProvider(&ProcessEngineServices);
  RegisterDataServer();
  return true;
}();

}  // namespace
}  // namespace vaskor
