// Session components (see vaskorsession.h).
// Invariant: databases of the session that outlive it are detached first, so none keeps a pointer to it.
#include "engine/components/vaskorsession.h"

#include <algorithm>

#include "engine/components/engineinstance.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

// Each text names the state that was found, not the one wanted: CheckInactive raises
// kSessionActive and CheckActive raises kSessionInactive.
constexpr char kSessionActive[] = "Cannot perform this operation on an active session";
constexpr char kSessionInactive[] = "Cannot perform this operation on an inactive session";

// A new session may not join an owner whose session names itself automatically.
TComponent* CheckNoAutoSession(TComponent* owner) {
  // This runs as the argument of the base constructor, so a refusal comes before the component is
  // built or registered and leaves nothing to undo. Without an owner there are no neighbours to
  // check.
  if (owner != nullptr)
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (auto* other = dynamic_cast<TVASKORSession*>(owner->Components(i));
          other && other->AutoSessionName())
        DatabaseError("This auto-session already exists");
  return owner;
}

}  // namespace

TVASKORSession::TVASKORSession(TComponent* owner) : TComponent(CheckNoAutoSession(owner)) {
  // From here on LookupSession and DeactivateSessions can reach the session, although it has no
  // name yet and is inactive.
  GetEngineInstance().AddSession(this);
  privateDir_ = GetTempDir();
}

// The engine session is closed while the database list is still filled, because Deactivate works
// through that list. Only then are the remaining databases detached and the session taken out of
// the registry.
TVASKORSession::~TVASKORSession() {
  Destroying();
  try {
    Deactivate();
  } catch (...) {
    // An OnShutdown failure cannot leave a destructor.
  }
  if (autoSessionName_) GetEngineInstance().FreeSessionNumber(sessionNumber_);
  DetachDatabases();
  GetEngineInstance().RemoveSession(this);
  ForgetDefaultSession(this);
}

std::string TVASKORSession::EngineVersion() const {
  return kComponentVersion;
}

void TVASKORSession::CheckActive() const {
  if (!Active()) DatabaseError(kSessionInactive);
}

void TVASKORSession::CheckInactive() const {
  if (Active()) DatabaseError(kSessionActive);
}

// Raises without looking at the state itself. SetRemoteSetting calls it after finding that the
// value differs and the session is active.
void TVASKORSession::CheckInactiveRemote() {
  DatabaseError(kSessionActive);
}

// ---- Activation

void TVASKORSession::SetActive(bool value) {
  // While the component is being loaded the wish is only noted, since the name and connection
  // settings may not have been read yet. Loaded carries it out.
  if (HasState(csLoading)) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value)
    Activate();
  else
    Deactivate();
}

// Up to CreateSession a raise leaves the component inactive with nothing to release. After it,
// engineSession_ is set, Active() is true, and a failure has to go through Deactivate.
void TVASKORSession::Activate() {
  TVASKOREngineInstance& instance = GetEngineInstance();
  if (instance.EngineType() == etServer && sessionType_ == stRemote)
    DatabaseError("Cannot activate a remote session with the server engine");
  instance.SetActive(true);
  // The handler runs before the name is checked and while Active() is still false, so it can set
  // the session name or the connection settings for this very activation.
  if (OnStartup) OnStartup(*this);
  if (sessionName_.empty()) DatabaseError("Session name is missing");
  TVASKORSession* defaultSession = GetDefaultSession();
  // The default session is brought up before any other one. The comparison with this stops the
  // default session from activating itself again without end, because it is not yet Active() here.
  if (defaultSession != nullptr && defaultSession != this) defaultSession->SetActive(true);
  engineSession_ = instance.DataEngine().CreateSession();
  try {
    TDataSession& session = *engineSession_;
    // The number is appended as it stands, without the + 1 of Rename. An automatic session Main
    // with number 0 is called Main_1 and reaches the engine as Main_1_0; a session named Main by
    // hand has number -1 and becomes Main_-1.
    session.SetSessionName(sessionName_ + "_" + std::to_string(sessionNumber_));
    session.SetPrivateDir(privateDir_);
    session.SetStrictChangeDetection(strictChangeDetection_);
    session.SetForceBufferFlush(forceBufferFlush_);
    session.SetLockRetryCount(lockRetryCount_);
    session.SetLockWaitTime(static_cast<int16_t>(lockWaitTime_));
    session.SetLockProtocol(lockProtocol_);
    session.SetProgressSteps(progressSteps_);
    session.SetPasswordHook([this] { return DoPassword(); });
    session.SetApplicationSession(true);
    // The connection settings go in before Connect. A local session skips them, and they stay in
    // the component's fields.
    if (sessionType_ == stRemote) {
      session.SetRemoteEncryption(remoteEncryption_);
      session.SetRemoteEncryptionPassword(remoteEncryptionPassword_);
      session.SetRemoteCompression(remoteCompression_);
      session.SetRemoteHost(remoteHost_);
      session.SetRemoteAddress(remoteAddress_);
      session.SetRemotePort(remotePort_);
      session.SetRemoteService(remoteService_);
      session.SetRemoteTrace(remoteTrace_);
      session.SetRemoteUser(remoteUser_);
      session.SetRemotePassword(remotePassword_);
      session.SetRemoteTimeout(remoteTimeout_);
      session.SetRemotePing(remotePing_);
      session.SetRemotePingInterval(remotePingInterval_);
      session.SetRemote(true);
      session.Connect();
      // Must stand before Login, which asks for the user through the login hook installed here.
      SetRemoteCallbacks(true);
      // The login callback serves the login and the session parameters only.
      try {
        session.Login();
        session.SendSessionParams();
      } catch (...) {
        // The hook is removed on the failing path too, while the engine session still exists; the
        // outer handler then frees that session.
        session.SetLoginHook(nullptr);
        throw;
      }
      session.SetLoginHook(nullptr);
    } else {
      session.SetRemote(false);
    }
  } catch (...) {
    // engineSession_ is already set, so this frees it and also calls OnShutdown. An activation
    // that fails before CreateSession does not call OnShutdown.
    Deactivate();
    throw;
  }
}

void TVASKORSession::Deactivate() {
  // Makes a second call harmless; the destructor relies on this, as it calls Deactivate whether or
  // not the session is active.
  if (engineSession_ == nullptr) return;
  // The databases are closed first, while the engine session they work in still exists.
  CloseDatabases();
  if (attached_) {
    // An attached engine session is neither logged out nor freed here; the component only lets go
    // of the pointer.
    attached_ = false;
  } else {
    if (engineSession_->IsRemote()) {
      engineSession_->Logout();
      // Comes after Logout, so events can still be passed on during it, and before the pointer is
      // cleared, because SetRemoteCallbacks dereferences engineSession_.
      SetRemoteCallbacks(false);
    }
    GetEngineInstance().DataEngine().FreeSession(engineSession_);
  }
  // Cleared before the event, so an OnShutdown handler sees an inactive session and may change
  // settings that are refused while active. If the handler raises, the session is inactive all the
  // same.
  engineSession_ = nullptr;
  if (OnShutdown) OnShutdown(*this);
}

bool TVASKORSession::DoRemoteLogin(std::string& userName, std::string& password) {
  // The names go back to the engine session whatever the handler does, also when it raises.
  std::string user = userName, pass = password;
  // The destructor does the copying back, so it happens on a normal return and during unwinding
  // alike. Without a handler the names go back unchanged.
  struct WriteBack {
    std::string &user, &pass, &userName, &password;
    ~WriteBack() {
      userName = user;
      password = pass;
    }
  } writeBack{user, pass, userName, password};
  if (!OnRemoteLogin) return false;  // no login dialog is installed in this system
  // Starts as true: a handler that fills in the names and leaves the flag alone lets the login go
  // on. DoPassword starts from the opposite answer.
  bool answer = true;
  OnRemoteLogin(*this, user, pass, answer);
  return answer;
}

// Needs a non-null engineSession_. The installed hooks capture this component, so they are taken
// out again before the engine session is freed.
void TVASKORSession::SetRemoteCallbacks(bool set) {
  TDataSession& session = *engineSession_;
  if (!set) {
    session.SetLoginHook(nullptr);
    session.SetTimeoutHook(nullptr);
    session.SetSendProgressHook(nullptr);
    session.SetReceiveProgressHook(nullptr);
    session.SetTraceHook(nullptr);
    session.SetReconnectHook(nullptr);
    session.SetProcedureProgressHook(nullptr);
    return;
  }
  // The hooks look at their event each time they fire, not when they are installed, so a handler
  // assigned or removed during a connection counts from the next call.
  session.SetLoginHook(
      [this](std::string& user, std::string& password) { return DoRemoteLogin(user, password); });
  session.SetTimeoutHook([this](bool& stay) {
    if (OnRemoteTimeout) OnRemoteTimeout(*this, stay);
  });
  session.SetSendProgressHook([this](int64_t bytes, int percent) {
    if (OnRemoteSendProgress)
      OnRemoteSendProgress(*this, static_cast<int32_t>(bytes), static_cast<uint16_t>(percent));
  });
  session.SetReceiveProgressHook([this](int64_t bytes, int percent) {
    if (OnRemoteReceiveProgress)
      OnRemoteReceiveProgress(*this, static_cast<int32_t>(bytes), static_cast<uint16_t>(percent));
  });
  session.SetTraceHook([this](const TTraceRecord& record) {
    if (OnRemoteTrace) OnRemoteTrace(*this, record);
  });
  // Both answers are passed by reference; without a handler they keep the values the engine put
  // in.
  session.SetReconnectHook([this](bool& continueReconnect, bool& stopAsking) {
    if (OnRemoteReconnect) OnRemoteReconnect(*this, continueReconnect, stopAsking);
  });
  session.SetProcedureProgressHook([this](const std::string& status, int percent, bool& abort) {
    if (OnRemoteProcedureProgress)
      OnRemoteProcedureProgress(*this, status, static_cast<uint16_t>(percent), abort);
  });
}

void TVASKORSession::Loaded() {
  TComponent::Loaded();
  // The automatic name must be set before activation: SetSessionName refuses an active session,
  // and Activate refuses an empty name.
  if (autoSessionName_) Rename();
  if (streamedActive_) SetActive(true);
}

// ---- Names

void TVASKORSession::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  // autoNaming_ is true only inside Rename, so an automatic session can change its own name while
  // a program cannot.
  if (autoSessionName_ && !autoNaming_)
    DatabaseError("Cannot perform this operation on the active auto-session");
  CheckInactive();
  // An empty name is not looked up, because LookupSession answers it with the default session and
  // clearing a name would then look like a clash.
  if (!value.empty()) {
    TVASKORSession* other = GetEngineInstance().LookupSession(value);
    if (other != nullptr && other != this) DatabaseErrorFmt("Session name '%s' already exists", value);
  }
  sessionName_ = value;
}

void TVASKORSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  if (value) {
    CheckInactive();
    // The counterpart of CheckNoAutoSession: that one keeps new sessions away from an automatic
    // one, this one refuses to turn automatic beside another session of the same owner.
    if (Owner() != nullptr)
      for (int i = 0; i < Owner()->ComponentCount(); ++i)
        if (Owner()->Components(i) != this && dynamic_cast<TVASKORSession*>(Owner()->Components(i)))
          DatabaseError("The active auto-session can be the only active session");
    // Taken after the checks, so a refused change uses up no number.
    sessionNumber_ = GetEngineInstance().AllocSessionNumber();
    autoSessionName_ = true;
    Rename();
  } else {
    // The number can now be given to another session. The generated name stays in sessionName_
    // until a program sets a different one.
    GetEngineInstance().FreeSessionNumber(sessionNumber_);
    sessionNumber_ = -1;
    autoSessionName_ = false;
  }
}

void TVASKORSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  if (autoSessionName_) Rename();
}

void TVASKORSession::Rename() {
  autoNaming_ = true;
  try {
    // Numbers count from 0 and names from 1: a component called Session with number 0 gets the
    // name Session_1.
    SetSessionName(Name() + "_" + std::to_string(sessionNumber_ + 1));
  } catch (...) {
    // Reset on failure as well; a flag left on would let programs rename an automatic session.
    autoNaming_ = false;
    throw;
  }
  autoNaming_ = false;
  RenameOwnerDatabases();
}

// ---- Settings

#define VASKOR_LIVE_SETTING(Name, Type, field, Apply) \
  void TVASKORSession::Set##Name(Type value) {        \
    if (field == value) return;                       \
    field = value;                                    \
    if (engineSession_ != nullptr) Apply;             \
  }

// These setters store the value and pass it on at once if there is an engine session. Otherwise
// Activate passes the stored value later, the remote ones only for a remote session. An equal
// value is not sent again.
VASKOR_LIVE_SETTING(ForceBufferFlush, bool, forceBufferFlush_, engineSession_->SetForceBufferFlush(value))
VASKOR_LIVE_SETTING(LockRetryCount, uint8_t, lockRetryCount_, engineSession_->SetLockRetryCount(value))
VASKOR_LIVE_SETTING(LockWaitTime, uint16_t, lockWaitTime_,
                    engineSession_->SetLockWaitTime(static_cast<int16_t>(value)))
VASKOR_LIVE_SETTING(LockProtocol, TLockProtocol, lockProtocol_, engineSession_->SetLockProtocol(value))
VASKOR_LIVE_SETTING(PrivateDir, const std::string&, privateDir_, engineSession_->SetPrivateDir(value))
VASKOR_LIVE_SETTING(StrictChangeDetection, bool, strictChangeDetection_,
                    engineSession_->SetStrictChangeDetection(value))
VASKOR_LIVE_SETTING(RemoteCompression, uint8_t, remoteCompression_,
                    engineSession_->SetRemoteCompression(value))
VASKOR_LIVE_SETTING(RemoteTrace, bool, remoteTrace_, engineSession_->SetRemoteTrace(value))
VASKOR_LIVE_SETTING(RemotePing, bool, remotePing_, engineSession_->SetRemotePing(value))

#undef VASKOR_LIVE_SETTING

void TVASKORSession::SetProgressSteps(uint16_t value) {
  if (value > 100 || value == progressSteps_) return;
  progressSteps_ = value;
  if (engineSession_ != nullptr) engineSession_->SetProgressSteps(value);
}

void TVASKORSession::SetRemoteTimeout(uint16_t value) {
  // Raised to the minimum before the comparison: with 60 already set, a value of 10 becomes 60 and
  // counts as no change.
  value = std::max<uint16_t>(value, 60);
  if (value == remoteTimeout_) return;
  remoteTimeout_ = value;
  if (engineSession_ != nullptr) engineSession_->SetRemoteTimeout(value);
}

void TVASKORSession::SetRemotePingInterval(uint16_t value) {
  value = std::max<uint16_t>(value, 30);
  if (value == remotePingInterval_) return;
  remotePingInterval_ = value;
  if (engineSession_ != nullptr) engineSession_->SetRemotePingInterval(value);
}

// This setter and the ones below go through SetRemoteSetting: on an active session an equal value
// is accepted quietly and a different one raises, because Activate hands these values over only
// when connecting.
void TVASKORSession::SetSessionType(TSessionType value) {
  SetRemoteSetting(sessionType_, value);
}
void TVASKORSession::SetRemoteEncryption(bool value) {
  SetRemoteSetting(remoteEncryption_, value);
}
void TVASKORSession::SetRemoteEncryptionPassword(const std::string& value) {
  SetRemoteSetting(remoteEncryptionPassword_, value);
}
void TVASKORSession::SetRemoteHost(const std::string& value) {
  SetRemoteSetting(remoteHost_, value);
}
void TVASKORSession::SetRemoteAddress(const std::string& value) {
  SetRemoteSetting(remoteAddress_, value);
}
void TVASKORSession::SetRemotePort(int32_t value) {
  SetRemoteSetting(remotePort_, value);
}
void TVASKORSession::SetRemoteService(const std::string& value) {
  SetRemoteSetting(remoteService_, value);
}
void TVASKORSession::SetRemoteUser(const std::string& value) {
  SetRemoteSetting(remoteUser_, value);
}
void TVASKORSession::SetRemotePassword(const std::string& value) {
  SetRemoteSetting(remotePassword_, value);
}

// ---- Passwords

void TVASKORSession::AddPassword(const std::string& password) {
  // Guards the null pointer that engineSession_ is while inactive. The component keeps no password
  // list, and Activate passes none on, so passwords have to be added again after a new activation.
  CheckActive();
  engineSession_->AddPassword(password);
}

void TVASKORSession::RemovePassword(const std::string& password) {
  CheckActive();
  engineSession_->RemovePassword(password);
}

void TVASKORSession::RemoveAllPasswords() {
  CheckActive();
  engineSession_->RemoveAllPasswords();
}

bool TVASKORSession::DoPassword() {
  if (OnPassword) {
    // Starts as false, so a handler that does not answer ends the asking.
    bool continueAsking = false;
    OnPassword(*this, continueAsking);
    return continueAsking;
  }
  // No password dialog is installed in this system: the engine reports the password error.
  return false;
}

// ---- Databases

void TVASKORSession::AddDatabase(TVASKORDatabase* database) {
  databases_.push_back(database);
}

void TVASKORSession::RemoveDatabase(TVASKORDatabase* database) {
  // Removes every entry equal to the pointer and does nothing if there is none. The databases
  // themselves are not freed.
  std::erase(databases_, database);
}

// Settings flow the other way here, from the engine session into the component. The fields are
// written directly, since SetSessionName would refuse a session that is now active. Expects a
// non-null session and an inactive component; OnStartup is not called.
void TVASKORSession::AttachEngineSession(TDataSession* session) {
  engineSession_ = session;
  attached_ = true;
  sessionName_ = session->SessionName();
  privateDir_ = session->PrivateDir();
  strictChangeDetection_ = session->StrictChangeDetection();
  forceBufferFlush_ = session->ForceBufferFlush();
  lockRetryCount_ = session->LockRetryCount();
  lockWaitTime_ = static_cast<uint16_t>(session->LockWaitTime());
  lockProtocol_ = session->LockProtocol();
  progressSteps_ = session->ProgressSteps();
  session->SetPasswordHook([this] { return DoPassword(); });
}

// ---- The engine instance's session registry (see engineinstance.h)

void TVASKOREngineInstance::AddSession(TVASKORSession* session) {
  TCriticalGuard guard(sessionLock_);
  sessions_.push_back(session);
}

void TVASKOREngineInstance::RemoveSession(TVASKORSession* session) {
  TCriticalGuard guard(sessionLock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void TVASKOREngineInstance::DeactivateSessions() {
  TCriticalGuard guard(sessionLock_);
  // Deactivating runs OnShutdown, whose handler may delete sessions and shorten the list, hence
  // the second look at the size. If three sessions shrink to one after index 2, index 1 is skipped
  // and index 0 still handled.
  for (size_t i = sessions_.size(); i-- > 0;)
    if (i < sessions_.size()) sessions_[i]->SetActive(false);
}

void TVASKOREngineInstance::FreeSessions() {
  // The lock must allow the same thread to enter again, because each destructor calls
  // RemoveSession, which takes it too.
  TCriticalGuard guard(sessionLock_);
  // Each session removes itself from the list in its destructor.
  while (!sessions_.empty()) delete sessions_.back();
}

TVASKORSession* TVASKOREngineInstance::LookupSession(const std::string& name) {
  // An empty name stands for the default session, which may be null; FindSession turns a null
  // result into an error.
  if (name.empty()) return GetDefaultSession();
  TCriticalGuard guard(sessionLock_);
  for (TVASKORSession* session : sessions_)
    if (CompareTextSign(session->SessionName(), name) == 0) return session;
  return nullptr;
}

TVASKORSession* TVASKOREngineInstance::FindSession(const std::string& name) {
  TVASKORSession* session = LookupSession(name);
  if (session == nullptr) DatabaseErrorFmt("Session name '%s' is not valid", name);
  return session;
}

TVASKORSession* TVASKOREngineInstance::FindOwningSession(const TDataSession* session) {
  TCriticalGuard guard(sessionLock_);
  // Attached components are passed over: they may hold the same engine session pointer without
  // having created it.
  for (TVASKORSession* component : sessions_)
    if (component->EngineSession() == session && !component->Attached()) return component;
  return nullptr;
}

int32_t TVASKOREngineInstance::AllocSessionNumber() {
  TCriticalGuard guard(sessionLock_);
  // The lowest free number is reused. With 0 and 2 taken the result is 1; with 0, 1 and 2 taken
  // the list grows and the result is 3.
  auto free = std::find(sessionNumbers_.begin(), sessionNumbers_.end(), false);
  // Worked out before push_back, which may invalidate the iterator.
  size_t number = static_cast<size_t>(free - sessionNumbers_.begin());
  if (free == sessionNumbers_.end())
    sessionNumbers_.push_back(true);
  else
    *free = true;
  return static_cast<int32_t>(number);
}

void TVASKOREngineInstance::FreeSessionNumber(int32_t number) {
  TCriticalGuard guard(sessionLock_);
  // The value -1 of a session without a number is ignored. A freed slot is only marked, so the
  // other numbers keep their places.
  if (number >= 0 && static_cast<size_t>(number) < sessionNumbers_.size())
    sessionNumbers_[static_cast<size_t>(number)] = false;
}

int TVASKOREngineInstance::SessionCount() {
  TCriticalGuard guard(sessionLock_);
  return static_cast<int>(sessions_.size());
}

}  // namespace vaskor
