// The server object: configuration, listeners, the main-port session registry, the sweep and the log.
// Invariant: counts change only under the registry lock, and a session leaves the registry before it
// is freed, so no lookup ever finds a freed session.
#include "engine/server/dataserver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "engine/runtime/md5.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/runtime/threadtimer.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/config/serverconfig.h"
#include "engine/server/connections/basethread.h"
#include "engine/server/connections/connectionio.h"
#include "engine/server/connections/serverlistener.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/connections/threadcache.h"
#include "engine/server/logrecord.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/net/socket.h"
#include "platform/os/heap.h"
#include "platform/os/os.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// In milliseconds, so `CheckScheduledEvents` is called about once a minute.
constexpr uint32_t kEventScanInterval = 60000;
// How long a reconnect waits for the connection still attached to its session to let go.
constexpr auto kReconnectWait = std::chrono::seconds(5);
// How long a new connection waits for the one it closed to let go of its worker.
constexpr uint32_t kLoginRoomWait = 1000;

// "on address A and port P" or "on all addresses and port P".
std::string Where(const std::string& address, int32_t port) {
  return (address.empty() ? std::string("on all addresses") : "on address " + address) + " and port " +
         std::to_string(port);
}

}  // namespace

void RegisterDataServer() {
  // The factory hands the server out as its base type, so whoever calls it needs to know only
  // `TBaseDataServer`.
  SetDataServerFactory(TDataServerFactory([](TDataEngine& engine, const TServerSettings& settings) {
    return std::unique_ptr<TBaseDataServer>(std::make_unique<TDataServer>(engine, settings));
  }));
}

// ---------------------------------------------------------------------------------------------
// Life

TDataServer::TDataServer(TDataEngine& engine, const TServerSettings& settings)
    : engine_(engine),
      settings_(settings),
      configFileName_(ConfigurationFileName(settings.ServerConfigFileName)),
      configPassword_(settings.ServerConfigPassword.empty() ? std::string(kDefaultConfigPassword)
                                                            : settings.ServerConfigPassword),
      config_(std::make_unique<TConfiguration>()),
      mainListener_(std::make_unique<TServerListener>()),
      adminListener_(std::make_unique<TServerListener>()),
      sweepTimer_(std::make_unique<TThreadTimer>()),
      eventTimer_(std::make_unique<TThreadTimer>()),
      mainThreads_(std::make_unique<TThreadCache>(
          [this] { return NewServerThread(*this); },
          static_cast<size_t>(std::max(settings.ServerMainThreadCacheSize, 0)))),
      adminThreads_(std::make_unique<TThreadCache>(
          [this] { return NewAdminThread(*this); },
          static_cast<size_t>(std::max(settings.ServerAdminThreadCacheSize, 0)))),
      clock_(&NowLocal) {
  // The key is the digest of the password, not the password itself; `NewConnectionCipher` derives
  // the same key again to give a connection a context of its own.
  const TMD5Digest digest = MD5DigestString(settings.ServerEncryptionPassword);
  cipher_ = engine_.CryptoInit(digest.data(), digest.size());
  // The accept callbacks hold `this`, so both listeners have to be stopped before the object goes;
  // the destructor does that before it resets them.
  mainListener_->SetOnAccept(
      [this](std::unique_ptr<TSocket> client) { StartConnection(*mainThreads_, false, std::move(client)); });
  adminListener_->SetOnAccept(
      [this](std::unique_ptr<TSocket> client) { StartConnection(*adminThreads_, true, std::move(client)); });
  mainListener_->SetOnAcceptError([this](int32_t error) { LogAcceptError("server", error); });
  adminListener_->SetOnAcceptError([this](int32_t error) { LogAcceptError("admin server", error); });

  // The hook comes before `Load`, so whatever the configuration reports while loading already
  // reaches the log. File name and password must be set before `Load` too.
  config_->SetLogHook([this](TLogCategory category, TLogEventType event, const std::string& message) {
    Log(category, event, message);
  });
  config_->SetFileName(configFileName_);
  config_->SetPassword(configPassword_);
  config_->Load();
  const TConfigSettings configured = config_->GetSettings();
  sessionTempDirectory_ = configured.SessionTempDirectory;
  // Three cases end here: a configured directory that exists is kept, one that is missing is
  // created and kept, and an empty name or a failed creation falls back to the system's temporary
  // directory.
  if (sessionTempDirectory_.empty() ||
      (!DirectoryExists(sessionTempDirectory_) && !CreateDirectoryPath(sessionTempDirectory_))) {
    sessionTempDirectory_ = GetTempDir();
  }

  // The setting is in seconds and the timer takes milliseconds: 30 becomes 30000. The timers are
  // enabled last because their callbacks read the configuration loaded above.
  sweepTimer_->SetInterval(static_cast<uint32_t>(configured.SweepInterval) * 1000);
  sweepTimer_->SetOnTimer([this](TThreadTimer&) { SweepDeadSessions(); });
  sweepTimer_->SetEnabled(true);
  eventTimer_->SetInterval(kEventScanInterval);
  eventTimer_->SetOnTimer([this](TThreadTimer&) { CheckScheduledEvents(Now()); });
  eventTimer_->SetEnabled(true);
}

// The order matters: timers first, since their callbacks use the configuration and the registry;
// then listeners and workers, whose connections call back into the server as they end; then the
// configuration; then the sessions that outlived their connections. A failure while stopping one
// port must not keep the later steps from running, hence the separate try blocks.
TDataServer::~TDataServer() {
  eventTimer_.reset();
  sweepTimer_.reset();
  // An event's run uses the configuration and the log to its end.
  while (!WaitForEventRuns(1000)) {
  }
  try {
    StopServer();
  } catch (...) {
    // Logged by StopServer; the rest of the shutdown must still run.
  }
  // Every connection ends and every worker is joined before any session goes.
  mainThreads_->Stop();
  try {
    StopAdminServer();
  } catch (...) {
  }
  adminThreads_->Stop();
  FreeAdminSessions();
  config_->Save();
  config_.reset();
  // The dead sessions kept for a reconnect are still here. Each is taken out of the list before it
  // is freed, as everywhere in the registry, and a failure to free one does not stop the loop from
  // reaching the next.
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  while (!sessions_.empty()) {
    std::unique_ptr<TServerSession> session = std::move(sessions_.back());
    sessions_.pop_back();
    try {
      session->FreeEngineSession();
    } catch (...) {
    }
  }
  cipher_.reset();
  mainListener_.reset();
  adminListener_.reset();
}

// ---------------------------------------------------------------------------------------------
// Listeners

void TDataServer::StartListener(TServerListener& listener, const std::string& name,
                                const std::string& address, int32_t port) {
  Log(lcInformation, leServerStart, "Starting " + name + " " + Where(address, port));
  try {
    // The socket error is handed to the engine before `RaiseError`, while it is still known.
    // Raising inside the try block sends a refused activation through the same log entry as an
    // exception from `Activate`; the caller then gets the exception again.
    if (!listener.Activate(address, port)) {
      engine_.SetPendingSocketError(listener.LastError());
      engine_.RaiseError(VASKOR_REMOTECONNECT, {.Server = settings_.ServerName});
    }
  } catch (...) {
    Log(lcError, leServerStart,
        "Internal error starting " + name + " [" + FailureMessage(std::current_exception()) + "]");
    throw;
  }
}

void TDataServer::StopListener(TServerListener& listener, const std::string& name, const std::string& address,
                               int32_t port) {
  Log(lcInformation, leServerStop, "Stopping " + name + " " + Where(address, port));
  try {
    listener.Deactivate();
  } catch (...) {
    Log(lcError, leServerStop,
        "Internal error stopping " + name + " [" + FailureMessage(std::current_exception()) + "]");
    throw;
  }
}

void TDataServer::StartAdminServer() {
  StartListener(*adminListener_, "admin server", settings_.ServerAdminAddress, settings_.ServerAdminPort);
}

void TDataServer::StopAdminServer() {
  // This closes the port only. Admin connections already accepted keep their workers, which is why
  // the destructor stops `adminThreads_` separately.
  if (!adminListener_->Active()) return;
  StopListener(*adminListener_, "admin server", settings_.ServerAdminAddress, settings_.ServerAdminPort);
}

void TDataServer::StartServer() {
  // Starting a running server does nothing. `stopped_` is cleared only after the listener is
  // active, so a failed start leaves the server stopped and can be tried again.
  if (!Stopped()) return;
  // Connections take and give back request buffers and BLOB values of tens to hundreds of kilobytes at
  // every request: handed back to the system each time, they were faulted in anew by the next request.
  KeepFreedHeapMemory();
  StartListener(*mainListener_, "server", settings_.ServerMainAddress, settings_.ServerMainPort);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    // `clock_` is called directly because `Now` would take `stateLock_` a second time, and that
    // mutex is not recursive.
    startTime_ = clock_();
    stopped_ = false;
  }
  engine_.DoServerStart();
}

// The listener closes before the workers are stopped: `TThreadCache::Stop` ends by accepting
// connections again, so one arriving after it would be served by a server that counts as stopped.
// When the listener fails to stop, the workers are still joined before the failure goes on, but
// the engine's stop event is not raised.
void TDataServer::StopServer() {
  if (Stopped()) return;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    stopped_ = true;
  }
  try {
    StopListener(*mainListener_, "server", settings_.ServerMainAddress, settings_.ServerMainPort);
  } catch (...) {
    mainThreads_->Stop();
    throw;
  }
  mainThreads_->Stop();
  engine_.DoServerStop();
}

bool TDataServer::Stopped() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return stopped_;
}

int32_t TDataServer::MainPort() const {
  return mainListener_->Port();
}

int32_t TDataServer::AdminPort() const {
  return adminListener_->Port();
}

void TDataServer::StartConnection(TThreadCache& threads, bool admin, std::unique_ptr<TSocket> client) {
  const std::string name = admin ? "Admin connection" : "Connection";
  // A peer that never logs in holds a worker until its deadline: the oldest of them makes way for a new
  // connection, so such peers can neither take the server's threads and descriptors nor keep out a
  // client that logs in at once.
  size_t closed = 0;
  // A limit of 0 is raised to 1, because no count of waiting connections is below 0 and every
  // client would be turned away. The call can block the accept thread for up to `kLoginRoomWait`,
  // and `closed` may be above 0 even when it returns false, so those closures are logged in either
  // case.
  const bool room =
      threads.MakeLoginRoom(std::max<uint32_t>(Limits().LoginWaitLimit, 1), kLoginRoomWait, closed);
  for (size_t i = 0; i < closed; ++i) {
    Log(lcWarning, leMaxConnections, name + " closed, too many connections waiting for login");
  }
  if (!room) {
    TLogEntry entry;
    entry.Category = lcWarning;
    entry.Event = leMaxConnections;
    entry.Message = name + " rejected, too many connections waiting for login";
    // The address is read before `Close`, while the socket is still connected.
    entry.Address = client->PeerAddress();
    LogEvent(std::move(entry));
    client->Close();
    return;
  }
  try {
    // `Start` closes the connection itself when it raises, so nothing is left to release here. The
    // failure is logged and goes no further, which lets the accept callback return normally and
    // the port take the next client.
    threads.Start(std::make_unique<TSocketIO>(std::move(client)));
  } catch (...) {
    Log(lcError, leRequestError,
        "Internal error starting " + std::string(admin ? "admin " : "") + "connection [" +
            FailureMessage(std::current_exception()) + "]");
  }
}

void TDataServer::LogAcceptError(const std::string& name, int32_t error) {
  Log(lcError, leRequestError,
      "Internal error accepting " + name + " connection [socket error " + std::to_string(error) + "]");
}

bool TDataServer::WaitForConnectionsEnded(uint32_t timeoutMs) {
  return mainThreads_->WaitIdle(timeoutMs);
}

size_t TDataServer::ActiveConnectionCount() {
  return mainThreads_->ActiveCount();
}

size_t TDataServer::WaitingForLoginCount() {
  return mainThreads_->WaitingForLogin();
}

std::unique_ptr<TCipherContext> TDataServer::NewConnectionCipher() const {
  const TMD5Digest digest = MD5DigestString(settings_.ServerEncryptionPassword);
  return engine_.CryptoInit(digest.data(), digest.size());
}

// Until `SetLimits` has been called, the three timeouts follow the configured idle timeout, read
// anew at each call and turned from seconds into milliseconds (180 gives 180000); the other limits
// keep their defaults. After that the stored limits apply as a whole and the configured timeout is
// no longer consulted.
TServerLimits TDataServer::Limits() const {
  if (limitsSet_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> guard(limitsLock_);
    return limits_;
  }
  TServerLimits limits;
  const uint32_t idle = static_cast<uint32_t>(config_->IdleTimeout()) * 1000;
  limits.IdleTimeoutMs = idle;
  limits.FrameDeadlineMs = idle;
  limits.SendTimeoutMs = idle;
  return limits;
}

void TDataServer::SetLimits(const TServerLimits& limits) {
  std::lock_guard<std::mutex> guard(limitsLock_);
  limits_ = limits;
  // The flag is raised after the limits are stored, so a reader that sees it set finds them filled
  // in when it takes the lock.
  limitsSet_.store(true, std::memory_order_release);
}

bool TDataServer::ReserveRequestBudget(size_t bytes) {
  return ReserveRequestBudget(bytes, Limits().RequestBudget);
}

bool TDataServer::ReserveRequestBudget(size_t bytes, uint64_t budget) {
  uint64_t used = budgetInUse_.load();
  do {
    // Written as a subtraction so that the sum cannot wrap; the first test keeps `budget - bytes`
    // from going below zero. With a budget of 100 and 70 in use, 30 bytes fit (70 > 70 is false)
    // and 31 do not (70 > 69). When another thread changes the total in between, the exchange
    // reloads `used` and the test runs again.
    if (bytes > budget || used > budget - bytes) return false;
  } while (!budgetInUse_.compare_exchange_weak(used, used + bytes));
  return true;
}

void TDataServer::ReleaseRequestBudget(size_t bytes) {
  // Must be given exactly the size that was reserved, once for each successful reservation; the
  // counter is unsigned and would wrap if more were given back.
  budgetInUse_.fetch_sub(bytes);
}

// ---------------------------------------------------------------------------------------------
// Main-port registry

bool TDataServer::CanConnect(uint32_t reattaching) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  const TServerSession* excluded = nullptr;
  for (const auto& session : sessions_) {
    if (reattaching != 0 && session->SessionId() == reattaching) excluded = session.get();
  }
  return LoginRoom(excluded);
}

// Called with the registry lock held. Only sessions that are both attached and logged in count, so
// dead sessions and connections still before their login take no place. With a limit of 10, nine
// others leave room and ten do not. While the main listener is inactive there is no limit.
bool TDataServer::LoginRoom(const TServerSession* reattaching) {
  if (!mainListener_->Active()) return true;
  int32_t loggedIn = 0;
  for (const auto& session : sessions_) {
    if (session.get() != reattaching && session->ThreadId != 0 && !session->UserName.empty()) ++loggedIn;
  }
  return loggedIn < config_->GetSettings().ConnectionLimit;
}

uint32_t TDataServer::NewSessionId() {
  for (;;) {
    // Adding 1 turns a draw of 0 into id 1, which matters because `CanConnect` reads 0 as "no
    // session". An id in use, even by a dead session, is drawn again: a reconnect finds its
    // session by this number. The registry lock must be held until the new session is in the list.
    const uint32_t id = engine_.Random(UINT32_MAX) + 1;
    bool taken = false;
    for (const auto& session : sessions_) taken = taken || session->SessionId() == id;
    if (!taken) return id;
  }
}

// Registers a session that has a thread id but no connection object: `Thread` stays null, and no
// hooks are installed on its engine session.
TServerSession* TDataServer::CreateSession(uint32_t threadId, const std::string& address, bool encrypted) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  sessions_.push_back(std::make_unique<TServerSession>(engine_, NewSessionId()));
  TServerSession* session = sessions_.back().get();
  session->ThreadId = threadId;
  session->Address = address;
  session->LastAddress = address;
  session->Encrypted = encrypted;
  session->ConnectTime = Now();
  session->LastUse = session->ConnectTime;
  ++connectedCount_;
  try {
    session->UserData = engine_.DoServerConnect(encrypted, address);
  } catch (...) {
    // The connect event can refuse the session by raising; the count and the list then go back to
    // what they were. The new session is still the last entry because the lock has been held
    // throughout.
    --connectedCount_;
    sessions_.pop_back();
    throw;
  }
  return session;
}

// Links the connection, the session and the engine session to each other; `DetachRegistered`
// undoes the links. The address of the first connect is left as it was. `connectedCount_` is not
// touched, so each caller must count the connection itself.
void TDataServer::Attach(TServerSession& session, TBaseThread& thread) {
  session.Thread = &thread;
  session.ThreadId = thread.ThreadId();
  session.LastAddress = thread.ClientAddress();
  session.Encrypted = thread.Encrypted();
  session.ClientIdentity = thread.ClientIdentity();
  session.ClientId = thread.ClientId();
  session.LastUse = Now();
  thread.SetSession(&session);
  session.EngineSession()->AttachServerThread(&thread);
}

TServerSession* TDataServer::CreateSession(TBaseThread& thread) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  sessions_.push_back(std::make_unique<TServerSession>(engine_, NewSessionId()));
  TServerSession* session = sessions_.back().get();
  session->Address = thread.ClientAddress();
  session->ConnectTime = Now();
  SetSessionHooks(*session);
  session->EngineSession()->SetPrivateDir(sessionTempDirectory_);
  Attach(*session, thread);
  ++connectedCount_;
  try {
    session->UserData = engine_.DoServerConnect(session->Encrypted, session->Address);
  } catch (...) {
    --connectedCount_;
    // The connection must forget the session before `pop_back` frees it, or it would go on to use
    // a freed session when it ends.
    thread.SetSession(nullptr);
    sessions_.pop_back();
    throw;
  }
  return session;
}

TReconnectResult TDataServer::ReconnectSession(TBaseThread& thread, uint32_t sessionId) {
  std::unique_lock<std::recursive_mutex> guard(registryLock_);
  // One deadline for the whole call: being woken by other sessions' disconnects does not extend
  // the five seconds.
  const auto deadline = std::chrono::steady_clock::now() + kReconnectWait;
  for (;;) {
    TServerSession* found = nullptr;
    // Searched again after every wait, because the lock was released meanwhile and the session may
    // have been freed. The id alone is not enough: the client must also give the identity and
    // client id the session was attached with.
    for (const auto& entry : sessions_) {
      TServerSession& session = *entry;
      if (session.SessionId() == sessionId && SameText(session.ClientIdentity, thread.ClientIdentity()) &&
          session.ClientId == thread.ClientId()) {
        found = &session;
        break;
      }
    }
    if (found == nullptr) return TReconnectResult::NotFound;
    // Both are tested because a session created from a bare thread id has no `Thread` yet is
    // attached. Room is tested again here, since others may have logged in during the wait; nobody
    // needs excluding, as a session with `ThreadId` 0 is not counted anyway.
    if (found->Thread == nullptr && found->ThreadId == 0) {
      if (!LoginRoom(nullptr)) return TReconnectResult::Full;
      Attach(*found, thread);
      ++connectedCount_;
      engine_.DoServerReconnect(found->Encrypted, found->LastAddress, found->UserData);
      return TReconnectResult::Attached;
    }
    // The client lost a connection the server has not seen end yet: end it and wait until it lets go.
    if (found->Thread != nullptr) found->Thread->CloseConnection();
    // The wait gives up one level of the recursive lock, so the caller must not hold it already:
    // the old connection could then never enter `DisconnectSession` to let go. A timeout is
    // reported as `NotFound` even though the session still exists.
    if (detached_.wait_until(guard, deadline) == std::cv_status::timeout) return TReconnectResult::NotFound;
  }
}

// The hooks keep a pointer to the session, which is valid because the engine session lives no
// longer than it. They read `Thread`, `UserName` and the rights at each call, so after a reconnect
// they reach the new connection, and a changed right applies from the next check on.
void TDataServer::SetSessionHooks(TServerSession& session) {
  TDataSession& engineSession = *session.EngineSession();
  TServerSession* owner = &session;
  engineSession.SetPasswordHook([owner] {
    TBaseThread* thread = owner->Thread;
    if (thread == nullptr) return false;
    TCallback callback;
    callback.Kind = kCallbackPassword;
    return thread->DoCallback(callback) && callback.Continue;
  });
  engineSession.SetProcedureProgressHook([owner](const std::string& status, int percent, bool& abort) {
    TBaseThread* thread = owner->Thread;
    TCallback callback;
    callback.Kind = kCallbackProcedureProgress;
    callback.Text = status;
    // Clamped before the narrowing cast: -1 would otherwise be sent as 65535.
    callback.Percent = static_cast<uint16_t>(std::clamp(percent, 0, 100));
    callback.Abort = abort;
    // The procedure is also aborted when no connection is attached or the callback fails, since no
    // client is left to answer. `callback.Abort` is read last, after `DoCallback` has had the
    // chance to change it.
    abort = thread == nullptr || !thread->DoCallback(callback) || callback.Abort;
  });
  engineSession.SetDatabasePathHook([this, owner](const std::string& name, std::string& directory) {
    if (IsMemoryDatabase(name)) {
      // An in-memory database has no configured path; its folder is named after the client
      // identity, so sessions with the same identity share it. It is noted so that
      // `DeleteMemoryTables` can find it once the sessions are gone.
      directory = owner->ClientIdentity;
      NoteMemoryFolder(directory);
      return;
    }
    if (!config_->GetDatabasePath(owner->UserName, name, directory)) {
      engine_.RaiseError(VASKOR_REMOTENODB, {.Database = name});
    }
  });
  engineSession.SetDatabaseRightsHook([this, owner](const std::string& name, uint32_t& rights) {
    rights =
        static_cast<uint32_t>(IsMemoryDatabase(name) ? TConfiguration::GetMemoryRights()
                                                     : config_->GetDatabaseRights(owner->UserName, name));
  });
  engineSession.SetCheckRightHook([this, owner](TSessionDatabase& database, uint8_t right) {
    const std::string& name = database.DatabaseName();
    const uint32_t rights =
        static_cast<uint32_t>(IsMemoryDatabase(name) ? TConfiguration::GetMemoryRights()
                                                     : config_->GetDatabaseRights(owner->UserName, name));
    // `right` is a bit number, and shifting a 32-bit value by 32 or more is undefined, so such
    // numbers are refused first. With rights 5 (bits 0 and 2), right 2 passes because 5 & 4 is 4,
    // while right 1 raises because 5 & 2 is 0.
    if (right >= 32 || (rights & (1u << right)) == 0) {
      engine_.RaiseError(VASKOR_REMOTENOTAUTH, {.User = owner->UserName, .Database = name});
    }
  });
}

bool TDataServer::LoginSession(TServerSession* session, const std::string& userName) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  // Test and login happen under one lock, so two logins cannot both take the last place. On false
  // the session is unchanged. The name set below joins user and id: user "amy" in session 17
  // becomes "amy_17".
  if (!LoginRoom(session)) return false;
  session->UserName = userName;
  session->EngineSession()->SetSessionName(userName + "_" + std::to_string(session->SessionId()));
  engine_.DoServerLogin(userName, session->UserData);
  return true;
}

bool TDataServer::ReconnectSession(uint32_t threadId, uint32_t sessionId, const std::string& address,
                                   bool encrypted) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  for (const auto& entry : sessions_) {
    TServerSession& session = *entry;
    if (session.SessionId() != sessionId) continue;
    // Unlike the overload that takes a connection, this one neither waits for nor ends the
    // connection still attached; it fails at once.
    if (session.ThreadId != 0) return false;
    session.ThreadId = threadId;
    session.LastAddress = address;
    session.Encrypted = encrypted;
    session.LastUse = Now();
    ++connectedCount_;
    engine_.DoServerReconnect(encrypted, address, session.UserData);
    return true;
  }
  return false;
}

// Called with the registry lock held and a valid index; afterwards that index and any pointer to
// the session are stale. The local owner keeps the session alive for the log entry below. If the
// logout event raises, `FreeEngineSession` is skipped and the session's destructor frees the
// engine session on return. Failures are logged, not passed on.
void TDataServer::FreeRegistered(size_t index, TLogEventType event, const std::string& failure) {
  std::unique_ptr<TServerSession> session = std::move(sessions_[index]);
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
  try {
    engine_.DoServerLogout(session->UserData);
    session->FreeEngineSession();
  } catch (...) {
    TLogEntry entry;
    entry.Category = lcError;
    entry.Event = event;
    entry.Message = failure + " [" + FailureMessage(std::current_exception()) + "]";
    entry.User = session->UserName;
    entry.Address = session->LastAddress;
    entry.ThreadId = session->ThreadId;
    entry.SessionId = event == leDeadSessionRemoved ? session->SessionId() : 0;
    LogEvent(std::move(entry));
  }
}

bool TDataServer::DetachRegistered(TServerSession* session, size_t& index) {
  for (index = 0; index < sessions_.size(); ++index) {
    // Pointers are only compared until one matches, so a session that has already been freed is
    // answered with false and never read. On true, `index` is its place for `FreeRegistered`.
    if (sessions_[index].get() != session) continue;
    // A dead session left the count when it was disconnected, so removing it later does not take
    // it off twice.
    if (session->ThreadId != 0) --connectedCount_;
    if (session->Thread != nullptr) {
      session->Thread->SetSession(nullptr);
      session->Thread = nullptr;
      if (session->EngineSession() != nullptr) session->EngineSession()->AttachServerThread(nullptr);
    }
    // Woken waiters cannot look before the caller releases the registry lock, and by then
    // `DisconnectSession` has cleared `ThreadId` or the session has been freed.
    detached_.notify_all();
    return true;
  }
  return false;
}

bool TDataServer::DisconnectSession(TServerSession* session) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  size_t index = 0;
  if (!DetachRegistered(session, index)) return false;
  // Without a user name there is nothing to come back to, so the session goes with its connection.
  // A logged-in one stays as a dead session until a reconnect attaches it, `RemoveSession` takes
  // it or the sweep does.
  if (session->UserName.empty()) {
    FreeRegistered(index, leDisconnect, "Internal error removing session");
  } else {
    session->ThreadId = 0;
    engine_.DoServerDisconnect(session->UserData, session->LastAddress);
  }
  return true;
}

bool TDataServer::RemoveSession(TServerSession* session) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  size_t index = 0;
  if (!DetachRegistered(session, index)) return false;
  FreeRegistered(index, leDisconnect, "Internal error removing session");
  return true;
}

int32_t TDataServer::GetSessionCount() {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  return static_cast<int32_t>(sessions_.size());
}

int32_t TDataServer::GetConnectedSessionCount() {
  if (!mainListener_->Active()) return 0;
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  return connectedCount_;
}

bool TDataServer::GetSessionInfo(int32_t n, TServerSessionInfo& info) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  // `n` counts from 1: with three sessions, 3 reads index 2, while 0 and 4 give false. Positions
  // move up when an earlier session is removed, so a number does not identify a session between
  // two calls.
  if (n < 1 || static_cast<size_t>(n) > sessions_.size()) return false;
  const TServerSession& session = *sessions_[static_cast<size_t>(n - 1)];
  // A dead session has no current connection, so no current address.
  const std::string address = session.ThreadId != 0 ? session.LastAddress : std::string();
  info = {session.SessionId(), session.ConnectTime, session.LastUse, session.UserName, address,
          session.Encrypted,   session.LastAddress};
  return true;
}

void TDataServer::LogDeadSessionRemoved(const std::string& message, const std::string& user,
                                        const std::string& address, uint32_t sessionId) {
  TLogEntry entry;
  entry.Category = lcWarning;
  entry.Event = leDeadSessionRemoved;
  entry.Message = message;
  entry.User = user;
  entry.Address = address;
  entry.SessionId = sessionId;
  LogEvent(std::move(entry));
}

// Removes one session per pass and then scans afresh, because the removal shifts the indexes.
// Admin sessions are swept before the registry lock is taken. In-memory tables are deleted only
// when no session is left at all, since even a dead one may reconnect and use them.
void TDataServer::SweepDeadSessions() {
  const TConfigSettings settings = config_->GetSettings();
  SweepDeadAdminSessions(settings);
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  for (;;) {
    if (sessions_.empty()) {
      DeleteMemoryTables();
      return;
    }
    const TDateTime now = Now();
    uint32_t dead = 0;
    size_t victim = sessions_.size();
    for (size_t i = 0; i < sessions_.size() && victim == sessions_.size(); ++i) {
      TServerSession& session = *sessions_[i];
      if (session.ThreadId != 0 || session.Thread != nullptr) continue;
      // A session whose lock is held is in use; the registry never waits for it.
      if (!session.TryLock()) continue;
      // Released at once, as a mutex must not be destroyed while held. The session cannot be
      // attached in the meantime, because that takes the registry lock held here.
      session.Unlock();
      ++dead;
      // Days become rounded milliseconds and then whole seconds: 90.6 seconds give 90600 and then
      // 90, so a lifetime of 90 is exceeded only from 91 on. A lifetime of 0 turns the age test
      // off. With a limit of 2, the third dead session in registry order is the victim if none
      // before it is too old.
      const int64_t idle = std::llround((now - session.LastUse) * 86400000.0) / 1000;
      if (dead > settings.DeadSessionLimit ||
          (settings.DeadSessionLifetime != 0 && idle > settings.DeadSessionLifetime)) {
        victim = i;
      }
    }
    if (victim == sessions_.size()) return;
    TServerSession& session = *sessions_[victim];
    // Logged first, because `FreeRegistered` leaves `session` referring to freed memory.
    LogDeadSessionRemoved("Dead session removed", session.UserName, session.LastAddress, session.SessionId());
    FreeRegistered(victim, leDeadSessionRemoved, "Internal error removing dead session");
  }
}

std::vector<std::string> TDataServer::TableFileExtensions(const TDataEngine& engine) {
  // Data, index and BLOB files, each in its live, backup, upgrade and temporary form.
  return {engine.TableDataExtension(),        engine.TableIndexExtension(),
          engine.TableBlobExtension(),        engine.TableDataBackupExtension(),
          engine.TableIndexBackupExtension(), engine.TableBlobBackupExtension(),
          engine.TableDataUpgradeExtension(), engine.TableIndexUpgradeExtension(),
          engine.TableBlobUpgradeExtension(), engine.TableDataTempExtension(),
          engine.TableIndexTempExtension(),   engine.TableBlobTempExtension()};
}

void TDataServer::NoteMemoryFolder(const std::string& folder) {
  std::lock_guard<std::recursive_mutex> guard(registryLock_);
  for (const std::string& known : memoryFolders_) {
    if (SameText(known, folder)) return;
  }
  memoryFolders_.push_back(folder);
}

// Only the folders of remote sessions' in-memory databases, and only files no one has open: the
// engine refuses to delete those. The engine's own in-memory tables are not the server's to sweep.
void TDataServer::DeleteMemoryTables() {
  const std::vector<std::string> extensions = TableFileExtensions(engine_);
  std::vector<std::string> names;
  for (const std::string& folder : memoryFolders_) {
    for (const std::string& extension : extensions) {
      engine_.GetTableNames(true, StripBackslashes(folder) + "\\*" + extension, names, true, true);
      for (const std::string& name : names) engine_.DeleteFile(name, true);
    }
  }
  // Forgotten only after every folder has been gone through; if a deletion raises, the list stays
  // for the next sweep.
  memoryFolders_.clear();
}

// ---------------------------------------------------------------------------------------------
// Log and information

void TDataServer::Log(TLogCategory category, TLogEventType event, const std::string& message) {
  TLogEntry entry;
  entry.Category = category;
  entry.Event = event;
  entry.Message = message;
  LogEvent(std::move(entry));
}

void TDataServer::LogEvent(TLogEntry entry) {
  if (entry.Time == 0) entry.Time = Now();
  if (entry.RequestCode != 0 && entry.RequestName.empty())
    entry.RequestName = GetRequestName(entry.RequestCode);
  const TServerLogRecord record = EncodeLogRecord(entry);
  // Taken after the record is encoded, so the lock covers only the engine's call. The same lock
  // guards the count and the reading of records, so neither runs during a write.
  std::lock_guard<std::mutex> guard(logLock_);
  engine_.DoServerLogEvent(record);
}

int32_t TDataServer::GetLogCount() {
  std::lock_guard<std::mutex> guard(logLock_);
  return engine_.DoServerLogCount();
}

void TDataServer::GetLogRecord(int32_t number, TServerLogRecord& record) {
  std::lock_guard<std::mutex> guard(logLock_);
  engine_.DoServerLogRecord(number, record);
}

TDateTime TDataServer::GetUTCDateTime() const {
  return NowUTC();
}

int64_t TDataServer::GetUptime() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  // -1 tells a stopped server from one that has just started, which gives 0. As in `StartServer`,
  // the clock is called directly because the lock is already held.
  if (stopped_) return -1;
  return std::llround((clock_() - startTime_) * 86400000.0) / 1000;
}

void TDataServer::SetClock(TClock clock) {
  std::lock_guard<std::mutex> guard(stateLock_);
  clock_ = std::move(clock);
}

TDateTime TDataServer::Now() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  // The clock runs under `stateLock_`, so a function given to `SetClock` must not call `Now`,
  // `Stopped` or `GetUptime`: it would wait for the lock its own thread holds.
  return clock_();
}

}  // namespace vaskor
