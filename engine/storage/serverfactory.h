// What the storage engine knows of the server object of a server engine: its settings, the two calls it
// makes and the factory the server floor registers. Invariant: the engine never names the server's own
// class; while no factory is registered a server engine runs without listeners.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vaskor {

// Passed unchanged from the engine component through `TDataEngine::Start` to the server's
// constructor; defaults are the engine component's published ones.
struct TServerSettings {
  std::string ServerName = "KORSVC";
  std::string ServerDescription = "VASKOR Database Server";
  std::string ServerMainAddress;  // empty: all addresses
  int32_t ServerMainPort = 12005;
  int32_t ServerMainThreadCacheSize = 10;
  std::string ServerAdminAddress;  // empty: all addresses
  int32_t ServerAdminPort = 12006;
  int32_t ServerAdminThreadCacheSize = 1;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword = "quintarbole";
  std::string ServerConfigFileName = "korsvc.scf";
  std::string ServerConfigPassword = "quintarbole";
};

// What the engine needs of the server object it owns; the server subsystem's `TDataServer` derives
// from it. The engine frees the object at stop, which stops both listeners.
class TBaseDataServer {
 public:
  virtual ~TBaseDataServer() = default;
  // Logs the start and activates the administration listener.
  virtual void StartAdminServer() = 0;
  // Logs the start, activates the main listener, records the start time and fires the start event.
  virtual void StartServer() = 0;
};

class TDataEngine;

// Builds the server object of a server engine; may raise (configuration file errors).
using TDataServerFactory =
    std::function<std::unique_ptr<TBaseDataServer>(TDataEngine& engine, const TServerSettings&)>;

// Registers the factory (an empty one unregisters it).
void SetDataServerFactory(TDataServerFactory factory);
// A factory that has no use for the engine.
template <class TFactory>
requires std::invocable<TFactory&, const TServerSettings&>
void SetDataServerFactory(TFactory factory) {
  SetDataServerFactory(TDataServerFactory(
      [factory = std::move(factory)](TDataEngine&, const TServerSettings& settings) mutable {
        return factory(settings);
      }));
}
// The new server object, or nullptr while no factory is registered.
std::unique_ptr<TBaseDataServer> CreateDataServer(TDataEngine& engine, const TServerSettings& settings);

}  // namespace vaskor
