// The database server object of a server engine: its configuration, listeners, session registry,
// dead-session sweep and log. Invariant: the server stops its listeners and timers and frees its own
// sessions before it is gone, so the engine frees its sessions only after no server thread runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/connections/basethread.h"
#include "engine/server/serverlog.h"
#include "engine/storage/hooks.h"
#include "engine/storage/serverfactory.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

// Registers the factory of `TDataServer`: from then on server engines start a real server.
void RegisterDataServer();

class TDataServer;
// The workers of the main and the administration port, made where their kinds are known
// (serverthread.cpp, adminthread.cpp): the server needs no more of them than their base.
std::unique_ptr<TBaseThread> NewServerThread(TDataServer& server);
std::unique_ptr<TBaseThread> NewAdminThread(TDataServer& server);

class TConfiguration;
class TServerListener;
class TThreadCache;
class TServerSession;
class TAdminSession;
class TSocket;
class TThreadTimer;
struct TCipherContext;
struct TLogEntry;
struct TConfigSettings;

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

// What a reconnect found.
enum class TReconnectResult : uint8_t { Attached, NotFound, Full };

class TDataServer : public TBaseDataServer, public TConnectionHost {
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
  // The bound port while listening, else the configured one; the configured addresses.
  int32_t ConfiguredMainPort() const { return MainPort() != 0 ? MainPort() : settings_.ServerMainPort; }
  int32_t ConfiguredAdminPort() const { return AdminPort() != 0 ? AdminPort() : settings_.ServerAdminPort; }
  const std::string& MainAddress() const { return settings_.ServerMainAddress; }
  const std::string& AdminAddress() const { return settings_.ServerAdminAddress; }
  const std::string& ConfigFileName() const { return configFileName_; }
  TConfiguration& Configuration() override { return *config_; }
  // The configured folder, or the system's temporary folder when it could not be made.
  const std::string& SessionTempDirectory() const { return sessionTempDirectory_; }

  TDataEngine& Engine() const override { return engine_; }
  bool EncryptedOnly() const { return settings_.ServerEncryptedOnly; }
  // A cipher keyed by the server's encryption password, private to one connection.
  std::unique_ptr<TCipherContext> NewConnectionCipher() const override;
  // The configured idle time-out for all three limits unless a caller set its own.
  TServerLimits Limits() const override;
  void SetLimits(const TServerLimits& limits);
  // False (and nothing reserved) when `bytes` would pass the budget.
  bool ReserveRequestBudget(size_t bytes);
  // The same against a budget the caller read with Limits().
  bool ReserveRequestBudget(size_t bytes, uint64_t budget) override;
  void ReleaseRequestBudget(size_t bytes) override;
  uint64_t RequestBudgetInUse() const { return budgetInUse_.load(); }
  // Connections of the main port being served now.
  size_t ActiveConnectionCount();
  // Connections of the main port that have not logged in (nor reconnected to a session).
  size_t WaitingForLoginCount();
  // Waits at most `timeoutMs` until no main-port connection is served; true when none is.
  bool WaitForConnectionsEnded(uint32_t timeoutMs);
  // The engine's twelve table-file extensions (data, index and BLOB with their backup, upgrade and
  // temporary variants).
  static std::vector<std::string> TableFileExtensions(const TDataEngine& engine);
  // The in-memory folder of a remote session's "Memory" database; the sweep cleans only such folders.
  void NoteMemoryFolder(const std::string& folder);

  // ---- Main-port registry

  // The logged-in sessions with a connection, leaving aside the session `reattaching` (its id) that a
  // reconnect takes over, are below the connection limit (always when the main port is inactive).
  // Connections that have not logged in are not counted: they have a limit of their own
  // (TServerLimits::LoginWaitLimit), so that they cannot keep a client that logs in from being served.
  bool CanConnect(uint32_t reattaching = 0);
  // A new, connected session without user; the host's connect event may raise, and then nothing
  // stays registered.
  TServerSession* CreateSession(uint32_t threadId, const std::string& address, bool encrypted);
  // A new session attached to `thread`, whatever the connection limit, which counts logins. The engine
  // session's hooks reach the client through the thread.
  TServerSession* CreateSession(TBaseThread& thread);
  // Attaches `thread` to the session of `sessionId` that names the thread's client identity (letter
  // case aside) and client id. A connection still attached to it is told to end first, and the
  // session is taken once it has let go (bounded); Full when the connection limit has no room for it.
  TReconnectResult ReconnectSession(TBaseThread& thread, uint32_t sessionId);
  // Names the session's user, counted against the connection limit in the same step as the limit is
  // tested: false, with nothing changed, when a connected session logged in more would pass it.
  bool LoginSession(TServerSession* session, const std::string& userName);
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

  // ---- Administration registry

  // A new session without user, attached to `thread`.
  TAdminSession* CreateAdminSession(TBaseThread& thread);
  void LoginAdminSession(TAdminSession* session, const std::string& userName);
  // Attaches `thread` to the administration session of `sessionId` with the thread's client identity
  // (letter case aside) and id; a connection still attached is told to end first (bounded wait).
  bool ReconnectAdminSession(TBaseThread& thread, uint32_t sessionId);
  // The connection ended: a logged-in session stays without connection, any other is freed.
  bool DisconnectAdminSession(TAdminSession* session);
  // Logout: the session's connection is closed and the session freed.
  bool RemoveAdminSession(TAdminSession* session);
  int32_t GetAdminSessionCount();
  // Administration connections being served now.
  size_t ActiveAdminConnectionCount();
  // Waits at most `timeoutMs` until no administration connection is served; true when none is.
  bool WaitForAdminConnectionsEnded(uint32_t timeoutMs);

  // Main-port sessions by handle, for the administration requests: 1 when found. A logged-in session
  // is detached and kept, any other freed; its connection ends and gives back its user connection.
  bool DisconnectSessionById(uint32_t sessionId);
  bool RemoveSessionById(uint32_t sessionId);
  // The sweep's new interval, in seconds, from now on.
  void SetSweepInterval(uint16_t seconds);

  // ---- Scheduled events

  // The scan: starts every event due at the local time `now` on a thread of its own. The event timer
  // runs it with the server's clock every minute.
  void CheckScheduledEvents(TDateTime now);
  void StartEventThread(const std::string& name);
  // Waits at most `timeoutMs` until no event runs; true when none does.
  bool WaitForEventRuns(uint32_t timeoutMs);

  // ---- Log and information

  // Stamps (when the entry has no time), lays out and hands the record to the host's hook, one entry
  // at a time.
  void LogEvent(TLogEntry entry) override;
  int32_t GetLogCount();
  void GetLogRecord(int32_t number, TServerLogRecord& record);
  TDateTime GetUTCDateTime() const;
  // The server's local date and time, by the clock the log stamps with.
  TDateTime GetDateTime() const { return Now(); }
  const std::string& ServerName() const { return settings_.ServerName; }
  const std::string& ServerDescription() const { return settings_.ServerDescription; }
  // Whole seconds since the last start, -1 while stopped.
  int64_t GetUptime() const;
  int64_t GetMemoryUsage() const { return 0; }

  void SetClock(TClock clock);

 private:
  // Ends the connection of the main-port session `sessionId`, then disconnects it or (`remove`) frees it.
  bool LetGoSessionById(uint32_t sessionId, bool remove);
  // Where accepted clients go: each to a worker of its port, once the connections of the port that
  // have not logged in leave room for it.
  void StartConnection(TThreadCache& threads, bool admin, std::unique_ptr<TSocket> client);
  void RunScheduledEvent(const std::string& name);
  void SweepDeadAdminSessions(const TConfigSettings& settings);
  // The warning of a dead session the sweep freed, on either port.
  void LogDeadSessionRemoved(const std::string& message, const std::string& user, const std::string& address,
                             uint32_t sessionId);
  void FreeAdminSessions();
  // An accept of the port `name` failed; the listener tries again by itself.
  void LogAcceptError(const std::string& name, int32_t error);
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
  void SetSessionHooks(TServerSession& session);
  // Registry lock held: the session and its thread point at each other.
  void Attach(TServerSession& session, TBaseThread& thread);
  // Registry lock held: the connection limit has room for one more logged-in connection besides those
  // of the sessions other than `reattaching`.
  bool LoginRoom(const TServerSession* reattaching);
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
  std::unique_ptr<TThreadCache> mainThreads_;
  std::unique_ptr<TThreadCache> adminThreads_;

  mutable std::mutex stateLock_;  // the stopped flag, the start time and the clock
  bool stopped_ = true;
  TDateTime startTime_ = 0;
  TClock clock_;

  std::recursive_mutex registryLock_;
  std::condition_variable_any detached_;  // a session let go of its connection
  std::vector<std::unique_ptr<TServerSession>> sessions_;
  int32_t connectedCount_ = 0;
  std::vector<std::string> memoryFolders_;

  // Frees an administration session; defined with the administration registry (adminsession.cpp).
  struct TAdminSessionDelete {
    void operator()(TAdminSession* session) const;
  };
  std::recursive_mutex adminRegistryLock_;
  std::condition_variable_any adminDetached_;
  std::vector<std::unique_ptr<TAdminSession, TAdminSessionDelete>> adminSessions_;

  std::mutex eventLock_;
  std::condition_variable eventsEnded_;
  int32_t eventThreads_ = 0;

  mutable std::mutex limitsLock_;
  // Read without the lock while false: until limits are set, every request reads them from the
  // configuration, and one mutex for all connections would be met at each.
  std::atomic<bool> limitsSet_{false};
  TServerLimits limits_;
  std::atomic<uint64_t> budgetInUse_{0};

  std::mutex logLock_;
};

}  // namespace vaskor
