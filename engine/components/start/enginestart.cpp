// Joins the floors at start-up: code below the storage floor reaches the process's storage engine through
// the narrow interface it sees. This object is linked into every program of the engine library (not
// picked from the archive), so the joining happens before main in each of them.
#include "engine/runtime/engineservices.h"
#include "engine/storage/engine.h"

namespace vaskor {
namespace {

TEngineServices& ProcessEngineServices() {
  return Engine();
}

[[maybe_unused]] const bool kEngineJoined = [] {
  SetEngineServicesProvider(&ProcessEngineServices);
  return true;
}();

}  // namespace
}  // namespace vaskor
