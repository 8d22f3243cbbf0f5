// The engine-side session: settings, passwords, databases and hooks (the connection is in
// remotesession.cpp). Invariant: removed passwords are kept on the free list until the session ends,
// because tables that copied a password use its cipher context without owning it.
#include "engine/storage/sharing/session.h"

#include <algorithm>
#include <utility>

#include "engine/runtime/paths.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/storage/tables/password.h"
#include "platform/net/socket.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

// ---------------------------------------------------------------------------------------------
// Databases of a session

TSessionDatabase::TSessionDatabase(TDataSession& session, const std::string& name, std::string directory)
    : session_(session),
      databaseName_(name.substr(0, kMaxDatabaseNameLength)),
      directory_(std::move(directory)) {}

TSessionDatabase::~TSessionDatabase() = default;

// Does nothing by itself; TDataSession::AttachServerThread calls it for each open database when
// the server thread changes.
void TSessionDatabase::AttachServerThread(void*) {}

// ---------------------------------------------------------------------------------------------
// Session

TDataSession::TDataSession(TDataEngine& engine)
    : engine_(engine),
      privateDir_(GetTempDir()),
      pingTimer_(std::make_unique<TThreadTimer>()),
      request_(engine),
      reply_(engine) {}

TDataSession::~TDataSession() {
  // The ping thread takes the request lock and uses the connection: it goes first.
  StopPing();
  pingTimer_.reset();
  // Disconnected before the databases go: what their cursors and statements would send on the way
  // out finds no connection and is dropped, instead of waiting on a server that may not answer.
  closing_ = true;
  if (remote_) {
    try {
      Disconnect();
    } catch (...) {
      // A trace hook's or the socket's failure must not escape a destructor.
    }
  }
  // Each database leaves the list before it is destroyed, so code that runs during its destruction
  // and searches the session does not meet a half-destroyed entry. The passwords must outlive this
  // loop, because tables of these databases may still use their cipher contexts.
  while (!databases_.empty()) {
    std::unique_ptr<TSessionDatabase> database = std::move(databases_.back());
    databases_.pop_back();
    database.reset();
  }
  if (!remote_) {
    for (auto& password : passwords_) freePasswords_.push_back(std::move(password));
    passwords_.clear();
  }
  componentSession_.reset();
  passwords_.clear();
  freePasswords_.clear();
  cipher_.reset();
}

void TDataSession::SetSessionName(std::string name) {
  sessionName_ = std::move(name);
}

// ---------------------------------------------------------------------------------------------
// Settings

void TDataSession::SetApplicationSession(bool value) {
  // Keeps saving and restoring in pairs. Without it, a second true would overwrite the saved hook
  // with whatever is in force by then, and a false on a session that was never marked would
  // replace the password hook with the empty saved one.
  if (value == applicationSession_) return;
  applicationSession_ = value;
  if (value) {
    hooks_.SavedPassword = hooks_.Password;
  } else {
    hooks_.Password = std::move(hooks_.SavedPassword);
    // A moved-from std::function is left in an unspecified state, so the saved hook is emptied
    // explicitly.
    hooks_.SavedPassword = nullptr;
  }
}

bool TDataSession::IsServerSession() const {
  return engine_.IsServerEngine() && !applicationSession_;
}

void TDataSession::SetRemote(bool value) {
  // While connected, the call is ignored without an error, so a live connection is never left
  // behind on a session that has turned local.
  if (!Connected()) remote_ = value;
}

void TDataSession::SettingChanged(bool changed) {
  // The setters below store the new value first and then call this, so the session already holds
  // it when the parameters go out. Before login, or on a local session, the change is only stored.
  // If sending raises, the new value stays in the field.
  if (changed && remote_ && LoggedIn()) SendSessionParams();
}

void TDataSession::SetForceBufferFlush(bool value) {
  // Compared before the assignment, since afterwards the two would be equal. Setting the value
  // already in force thus costs no exchange with the server.
  const bool changed = value != forceBufferFlush_;
  forceBufferFlush_ = value;
  SettingChanged(changed);
}

void TDataSession::SetStrictChangeDetection(bool value) {
  const bool changed = value != strictChangeDetection_;
  strictChangeDetection_ = value;
  SettingChanged(changed);
}

void TDataSession::SetLockRetryCount(uint8_t value) {
  const bool changed = value != lockRetryCount_;
  lockRetryCount_ = value;
  SettingChanged(changed);
}

void TDataSession::SetLockWaitTime(int16_t value) {
  const bool changed = value != lockWaitTime_;
  lockWaitTime_ = value;
  SettingChanged(changed);
}

void TDataSession::SetLockProtocol(TLockProtocol value) {
  const bool changed = value != lockProtocol_;
  lockProtocol_ = value;
  SettingChanged(changed);
}

void TDataSession::SetProgressSteps(uint16_t value) {
  const bool changed = value != progressSteps_;
  progressSteps_ = value;
  SettingChanged(changed);
}

int TDataSession::ProgressStep() const {
  // The percentage between two progress reports, by integer division: 20 steps give 5, 30 steps
  // give 3. Zero steps is handled apart, to avoid dividing by zero, and gives 100.
  return progressSteps_ == 0 ? 100 : 100 / progressSteps_;
}

std::string TDataSession::PrivateDir() const {
  if (!privateDir_.empty()) return privateDir_;
  // Read anew on each call, so without a private directory of its own the session follows the
  // process when its current directory changes.
  return IncludeTrailingBackslash(GetCurrentDir());
}

void TDataSession::SetPrivateDir(const std::string& directory) {
  privateDir_ = IncludeTrailingBackslash(NormalizePathSeparators(Trim(directory)));
  // The next user opens the new folder; the old one goes once its last user is done with it.
  if (TSessionDatabase* held = std::exchange(heldPrivateDatabase_, nullptr)) CloseDatabase(held);
}

TSessionDatabase* TDataSession::OpenPrivateDatabase() {
  const std::string directory = PrivateDir();
  // The session keeps one use for itself besides the one each caller gets. When a caller closes
  // its use, the count stays above zero and the database remains open for the next one, until
  // SetPrivateDir gives the session's own use back.
  if (heldPrivateDatabase_ == nullptr)
    heldPrivateDatabase_ = OpenDatabase(directory, directory, false, false, false);
  return OpenDatabase(directory, directory, false, false, false);
}

// ---------------------------------------------------------------------------------------------
// Passwords

void TDataSession::AddPassword(const std::string& text) {
  if (remote_) {
    SimpleRequest(REQUEST_ADDPASSWORD, [&] { WriteStringParam(text); });
    return;
  }
  if (text.empty() || FindPassword(text) != nullptr) return;
  // A text that was removed earlier gets its old object back from the free list. Tables that still
  // use that object's cipher context and tables opened from now on then share one object, and the
  // free list does not grow when a password is removed and added repeatedly.
  auto reused = std::find_if(freePasswords_.begin(), freePasswords_.end(),
                             [&text](const std::unique_ptr<TDataPassword>& p) { return p->HasText(text); });
  if (reused != freePasswords_.end()) {
    passwords_.push_back(std::move(*reused));
    // The move above has left a null pointer in this slot. It must go at once, because the
    // searches call HasText on each entry without testing for null.
    freePasswords_.erase(reused);
    return;
  }
  auto password = std::make_unique<TDataPassword>(engine_, this);
  // The object joins the list only after its text is set, so a failure here leaves the session's
  // passwords as they were.
  password->SetPassword(text);
  passwords_.push_back(std::move(password));
}

void TDataSession::RemovePassword(const std::string& text) {
  if (remote_) {
    SimpleRequest(REQUEST_DELPASSWORD, [&] { WriteStringParam(text); });
    return;
  }
  auto entry = std::find_if(passwords_.begin(), passwords_.end(),
                            [&text](const std::unique_ptr<TDataPassword>& p) { return p->HasText(text); });
  if (entry == passwords_.end()) return;
  freePasswords_.push_back(std::move(*entry));
  passwords_.erase(entry);
}

void TDataSession::RemoveAllPasswords() {
  if (remote_) {
    SimpleRequest(REQUEST_DELALLPASSWORDS, [] {});
    return;
  }
  for (auto& password : passwords_) freePasswords_.push_back(std::move(password));
  // After the loop the list holds only null pointers, which FindPassword would dereference, so it
  // is cleared before anything can search it.
  passwords_.clear();
}

TDataPassword* TDataSession::FindPassword(const std::string& text) const {
  // The pointer returned stays owned by the session. It remains valid even after RemovePassword,
  // which moves the owning pointer to the free list but not the object itself.
  for (const auto& password : passwords_) {
    if (password->HasText(text)) return password.get();
  }
  return nullptr;
}

TDataPassword* TDataSession::FindPasswordByDigest(const uint8_t* stored) const {
  // Only passwords in force are tried, not those on the free list, so a removed password no longer
  // matches a stored digest.
  for (const auto& password : passwords_) {
    if (password->MatchesDigest(stored)) return password.get();
  }
  return nullptr;
}

bool TDataSession::DoPassword() {
  // Without a hook the answer is false, which tells the caller that no password was added and
  // another try is pointless.
  return hooks_.Password ? hooks_.Password() : false;
}

// ---------------------------------------------------------------------------------------------
// Databases

// The one place that makes a database object.
std::unique_ptr<TSessionDatabase> TDataSession::NewDatabase(const std::string& name,
                                                            const std::string& directory) {
  return std::make_unique<TDataDirectory>(*this, name, directory);
}

TSessionDatabase* TDataSession::FindDatabase(const std::string& name, const std::string& directory,
                                             bool byPath, bool matchName) const {
  for (const auto& database : databases_) {
    if (byPath) {
      if (!SameText(database->Directory(), directory)) continue;
      // The constructor of TSessionDatabase cuts the name to this length, so the name searched for
      // is cut as well. Otherwise a longer name would never match its own database, and each open
      // would make another object.
      if (matchName && !SameText(database->DatabaseName(), name.substr(0, kMaxDatabaseNameLength))) continue;
    } else if (!SameText(database->DatabaseName(), name.substr(0, kMaxDatabaseNameLength))) {
      continue;
    }
    return database.get();
  }
  return nullptr;
}

TSessionDatabase* TDataSession::OpenDatabase(const std::string& name, const std::string& directory,
                                             bool matchName, bool attachOnly, bool keepTablesOpen) {
  TSessionDatabase* database = nullptr;
  if (!remote_) {
    // Local databases are found by path, so the path is brought to one form first: trimmed, with
    // uniform separators and a trailing backslash. A blank directory means the current one, except
    // for a memory database, which has no folder.
    std::string path = Trim(directory);
    if (path.empty()) {
      if (!IsMemoryDatabase(name)) path = GetCurrentDir();
    } else {
      path = NormalizePathSeparators(path);
    }
    path = IncludeTrailingBackslash(path);
    database = FindDatabase(name, path, true, matchName);
    if (database == nullptr) {
      auto made = NewDatabase(name, path);
      // Applies to a new object only; a database that is already open keeps the setting of its
      // first open.
      made->SetKeepTablesOpen(keepTablesOpen);
      database = made.get();
      databases_.push_back(std::move(made));
    }
  } else if (attachOnly) {
    // Attaching sends nothing to the server. Remote databases are stored with an empty directory,
    // so the name is the only key to find them by.
    database = FindDatabase(name, std::string(), false, false);
    if (database == nullptr) {
      auto made = NewDatabase(name, std::string());
      made->SetKeepTablesOpen(keepTablesOpen);
      database = made.get();
      databases_.push_back(std::move(made));
    }
  } else {
    // Lives to the end of this branch, so the handle and the read-only flag are still read from
    // reply_ within the same call, before another request can replace them.
    TRemoteCall call(*this);
    CheckConnected(true);
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginRequest();
    WriteStringParam(name);
    // An older server does not expect this item, so it gets the name alone.
    if (serverVersion_ >= kWireVersionKeepTablesOpen) request_.WriteBool(keepTablesOpen);
    FinishRequest();
    SendAndReceive();
    CheckReply();
    database = FindDatabase(name, std::string(), false, false);
    if (database == nullptr) {
      auto made = NewDatabase(name, std::string());
      made->SetKeepTablesOpen(keepTablesOpen);
      made->SetServerHandle(reply_.ReadInt32());
      made->SetReadOnly(reply_.ReadBool());
      database = made.get();
      databases_.push_back(std::move(made));
    }
  }
  // Counted last: if the request or its reply raises, neither the list nor the count has changed.
  // Each successful open needs one CloseDatabase.
  database->SetUseCount(static_cast<int16_t>(database->UseCount() + 1));
  return database;
}

void TDataSession::CloseDatabase(TSessionDatabase* database, bool noRequest) {
  auto entry =
      std::find_if(databases_.begin(), databases_.end(),
                   [database](const std::unique_ptr<TSessionDatabase>& d) { return d.get() == database; });
  // The search compares addresses only, so a null pointer or a database that is already gone is
  // ignored without being dereferenced.
  if (entry == databases_.end()) return;
  database->SetUseCount(static_cast<int16_t>(database->UseCount() - 1));
  if (database->UseCount() > 0) return;
  // Taken out of the list first, so the database cannot be found and opened again while it is
  // closing. The local object is destroyed below even when the request to the server fails.
  std::unique_ptr<TSessionDatabase> owned = std::move(*entry);
  databases_.erase(entry);
  if (remote_ && !noRequest) {
    try {
      const int32_t handle = owned->ServerHandle();
      SimpleRequest(REQUEST_CLOSEDATADIR, [&] { request_.WriteInt32(handle); });
    } catch (...) {
      // The server drops the database with the session at the latest; the client is done with it.
    }
  }
  owned.reset();
}

// ---------------------------------------------------------------------------------------------
// Server-side hooks

void TDataSession::AttachServerThread(void* thread) {
  serverThread_ = thread;
  // Brings databases that are already open over to the new thread; otherwise they would keep the
  // one of the earlier connection.
  for (const auto& database : databases_) database->AttachServerThread(thread);
}

void TDataSession::ResolveDatabaseName(const std::string& databaseName, std::string& directory) {
  if (hooks_.DatabasePath) hooks_.DatabasePath(databaseName, directory);
}

uint32_t TDataSession::QueryDatabaseRights(const std::string& databaseName) {
  // Starts from no rights, so a session without the hook, or a hook that does not know the
  // database, yields 0.
  uint32_t rights = 0;
  if (hooks_.DatabaseRights) hooks_.DatabaseRights(databaseName, rights);
  return rights;
}

void TDataSession::CheckRight(TSessionDatabase& database, uint8_t right) {
  if (hooks_.CheckRight) hooks_.CheckRight(database, right);
}

void TDataSession::CallProcedure(const std::string& procedureName, const TProcedureParams& params,
                                 TProcedureResults& results) {
  engine_.DoServerProcedure(this, procedureName, params, results);
}

// ---------------------------------------------------------------------------------------------
// The engine's session list (see engine.h): kept here, where a session's type is known.

void TDataEngine::TSessionDelete::operator()(TDataSession* session) const {
  // Deleting needs the complete type, so that the session's destructor runs; this is why the
  // deleter is defined in this file.
  delete session;
}

TDataSession* TDataEngine::CreateSession() {
  // Constructed before the lock is taken, which keeps the lock short. The engine owns the session;
  // the pointer returned is valid until FreeSession or FreeSessions.
  std::unique_ptr<TDataSession, TSessionDelete> session(new TDataSession(*this));
  TCriticalGuard guard(sessionLock_);
  sessions_.push_back(std::move(session));
  return sessions_.back().get();
}

void TDataEngine::FreeSession(TDataSession* session) {
  TCriticalGuard guard(sessionLock_);
  auto entry = std::find_if(sessions_.begin(), sessions_.end(),
                            [session](const auto& s) { return s.get() == session; });
  if (entry == sessions_.end()) return;
  // Out of the list before it is freed, so a session that frees others while closing finds a
  // consistent list.
  std::unique_ptr<TDataSession, TSessionDelete> owned = std::move(*entry);
  sessions_.erase(entry);
  // The destructor runs with sessionLock_ held, so other threads that create or count sessions
  // wait until this one has disconnected. A session that frees others from here enters the lock
  // again on the same thread.
  owned.reset();
}

void TDataEngine::FreeSessions() {
  TCriticalGuard guard(sessionLock_);
  // The list is tested afresh in each round and no iterator is kept, because closing one session
  // may remove others.
  while (!sessions_.empty()) {
    std::unique_ptr<TDataSession, TSessionDelete> owned = std::move(sessions_.back());
    sessions_.pop_back();
    owned.reset();
  }
}

size_t TDataEngine::SessionCount() {
  TCriticalGuard guard(sessionLock_);
  return sessions_.size();
}

}  // namespace vaskor
