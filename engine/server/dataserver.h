// The database server object of a server engine: its configuration, listeners, session registry,
// dead-session sweep and log. Invariant: the server stops its listeners and timers and frees its own
// sessions before it is gone, so the engine frees its sessions only after no server thread runs.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/serverlog.h"
#include "engine/storage/hooks.h"
#include "platform/rtl/datetime.h"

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
// Registers the factory of `TDataServer`: from then on server engines start a real server.
void RegisterDataServer();
// The new server object, or nullptr while no factory is registered.
std::unique_ptr<TBaseDataServer> CreateDataServer(TDataEngine& engine, const TServerSettings& settings);


class TConfiguration;
class TServerListener;
class TServerSession;
class TSocket;
class TThreadTimer;
struct TCipherContext;
struct TLogEntry;

// What `GetSessionInfo` tells of one registered session.
struct TServerSessionInfo {
  uint32_t SessionId = 0;
  TDateTime ConnectTime = 0;
  TDateTime LastUse = 0;
  std::string UserName;
  std::string Address;
  bool Encrypted = false;
  std::string LastAddress;
};

class TDataServer : public TBaseDataServer {
 public:
  // The local date-time; tests put a clock of their own in its place.
  using TClock = std::function<TDateTime()>;

  // Loads the configuration (the defaults without a file), makes sure the session temporary folder
  // exists and starts the sweep and event timers. The server starts stopped, no port bound.
  TDataServer(TDataEngine& engine, const TServerSettings& settings);
  // Timers, main listener, admin listener, configuration save, then the sessions, last first.
  ~TDataServer() override;
  TDataServer(const TDataServer&) = delete;
  TDataServer& operator=(const TDataServer&) = delete;

  // Log the start, bind and accept; a failure is logged and raised (11280 with the socket error).
  void StartAdminServer() override;
  void StartServer() override;  // nothing unless stopped
  void StopAdminServer();
  void StopServer();  // nothing when stopped

  bool Stopped() const;
  // The bound ports (port 0 in the settings: the ones the system picked); 0 while inactive.
  int32_t MainPort() const;
  int32_t AdminPort() const;
  const std::string& ConfigFileName() const { return configFileName_; }
  TConfiguration& Configuration() { return *config_; }
  // The configured folder, or the system's temporary folder when it could not be made.
  const std::string& SessionTempDirectory() const { return sessionTempDirectory_; }

  // ---- Main-port registry

  // The connected count is below the connection limit (always when the main port is inactive).
  bool CanConnect();
  // A new, connected session without user; the host's connect event may raise, and then nothing
  // stays registered.
  TServerSession* CreateSession(uint32_t threadId, const std::string& address, bool encrypted);
  void LoginSession(TServerSession* session, const std::string& userName);
  // Attaches the connection of `threadId` to the registered session `sessionId` and names `address` as
  // its last one. False when there is no such session, or while another connection still holds it
  // (connections cannot yet be told to end).
  bool ReconnectSession(uint32_t threadId, uint32_t sessionId, const std::string& address, bool encrypted);
  // The connection ended: a logged-in session stays as a dead one, any other is freed. False when
  // the session is not registered.
  bool DisconnectSession(TServerSession* session);
  // Logout: the session is freed. False when it is not registered.
  bool RemoveSession(TServerSession* session);
  int32_t GetSessionCount();
  int32_t GetConnectedSessionCount();  // 0 while the main port is inactive
  // `n` counts from 1 in registry order; false when out of range.
  bool GetSessionInfo(int32_t n, TServerSessionInfo& info);
  // Removes dead sessions beyond the limit or older than the lifetime; without any session, deletes
  // the in-memory tables no one has open. The dead-session timer runs it.
  void SweepDeadSessions();

  // ---- Log and information

  // Stamps (when the entry has no time), lays out and hands the record to the host's hook, one entry
  // at a time.
  void LogEvent(TLogEntry entry);
  int32_t GetLogCount();
  void GetLogRecord(int32_t number, TServerLogRecord& record);
  TDateTime GetUTCDateTime() const;
  // Whole seconds since the last start, -1 while stopped.
  int64_t GetUptime() const;
  int64_t GetMemoryUsage() const { return 0; }

  void SetClock(TClock clock);

 private:
  // Where accepted clients go. Connections have no threads of their own yet: each is closed at once.
  void StartMainConnection(std::unique_ptr<TSocket> client);
  void StartAdminConnection(std::unique_ptr<TSocket> client);
  void Log(TLogCategory category, TLogEventType event, const std::string& message);
  void StartListener(TServerListener& listener, const std::string& name, const std::string& address,
                     int32_t port);
  void StopListener(TServerListener& listener, const std::string& name, const std::string& address,
                    int32_t port);
  // Registry lock held: the registry index of `session`, no longer counted as connected (its thread
  // id stays for the log); false when it is not registered.
  bool DetachRegistered(TServerSession* session, size_t& index);
  // Registry lock held: takes the session out, tells the host it logged out and frees it; a failure
  // of either is logged and the session is gone all the same.
  void FreeRegistered(size_t index, TLogEventType event, const std::string& failure);
  void DeleteMemoryTables();
  uint32_t NewSessionId();
  TDateTime Now() const;

  TDataEngine& engine_;
  TServerSettings settings_;
  std::string configFileName_;
  std::string configPassword_;
  std::string sessionTempDirectory_;
  std::unique_ptr<TConfiguration> config_;
  std::unique_ptr<TCipherContext> cipher_;
  std::unique_ptr<TServerListener> mainListener_;
  std::unique_ptr<TServerListener> adminListener_;
  std::unique_ptr<TThreadTimer> sweepTimer_;
  std::unique_ptr<TThreadTimer> eventTimer_;

  mutable std::mutex stateLock_;  // the stopped flag, the start time and the clock
  bool stopped_ = true;
  TDateTime startTime_ = 0;
  TClock clock_;

  std::recursive_mutex registryLock_;
  std::vector<std::unique_ptr<TServerSession>> sessions_;
  int32_t connectedCount_ = 0;

  std::mutex logLock_;
};

}  // namespace vaskor
