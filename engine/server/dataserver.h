// The seam between the storage engine and the database server: the settings a server engine starts
// with and the two listener starts the engine asks for. The server subsystem registers the factory;
// until it does, a server engine starts without a server object and its listener starts do nothing.
#pragma once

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

// Builds the server object of a server engine; may raise (configuration file errors).
using TDataServerFactory = std::function<std::unique_ptr<TBaseDataServer>(const TServerSettings&)>;

// Registers the factory (an empty one unregisters it).
void SetDataServerFactory(TDataServerFactory factory);
// The new server object, or nullptr while no factory is registered.
std::unique_ptr<TBaseDataServer> CreateDataServer(const TServerSettings& settings);

}  // namespace vaskor
