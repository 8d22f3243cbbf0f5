// Database components (see vaskordatabase.h).
// Invariant: a database is registered with exactly the session it names, and is told when that
// session goes away.
#include "engine/components/vaskordatabase.h"

#include <algorithm>
#include <utility>

#include "engine/components/engineinstance.h"
#include "engine/components/vaskorengine.h"
#include "engine/components/vaskorsession.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/paths.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

// The owner itself when it is a session; else the owner's auto-session, which claims every database
// put next to it; else the default session.
TVASKORSession* SessionOfOwner(TComponent* owner) {
  if (auto* session = dynamic_cast<TVASKORSession*>(owner)) return session;
  if (owner != nullptr)
    for (int i = 0; i < owner->ComponentCount(); ++i)
      if (auto* session = dynamic_cast<TVASKORSession*>(owner->Components(i));
          session && session->AutoSessionName())
        return session;
  // May be null; the constructor then leaves both the session pointer and the session name unset.
  return GetCurrentSession();
}

TDatabaseExecutor& Executor() {
  // A function-local static is built on first use, so another unit can register its executor
  // during its own static initialisation, whatever order the units start in.
  static TDatabaseExecutor executor;
  return executor;
}

}  // namespace

TDatabaseExecutor SetDatabaseExecutor(TDatabaseExecutor executor) {
  // The previous executor is handed back, so a caller can install its own for a while and then
  // restore the old one.
  return std::exchange(Executor(), std::move(executor));
}

TVASKORDatabase::TVASKORDatabase(TComponent* owner) : TCustomConnection(owner) {
  TVASKORSession* session = SessionOfOwner(owner);
  if (session != nullptr) {
    sessionName_ = session->SessionName();
    UseSession(session);
  }
  keepConnection_ = true;
}

TVASKORDatabase::~TVASKORDatabase() {
  // Marks the component before anything else is torn down: BindSession returns early in this
  // state, and the session's CloseDatabase will not delete the object a second time.
  Destroying();
  try {
    // Closing has to happen while this class's DoDisconnect can still be reached and session_ is
    // still set, because the directory is closed through the session's engine session. An
    // exception must not leave a destructor, so it is swallowed.
    Close();
  } catch (...) {
  }
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    RemoveFreeNotification(session_);
    session_ = nullptr;
  }
}

std::string TVASKORDatabase::EngineVersion() const {
  return kComponentVersion;
}

void TVASKORDatabase::UseSession(TVASKORSession* session) {
  // Without this return, binding again to the same session would remove and re-add the
  // registration for nothing.
  if (session == session_) return;
  // The old session is left before the new one is entered, so the component is never listed in two
  // sessions at once.
  if (session_ != nullptr) {
    session_->RemoveDatabase(this);
    RemoveFreeNotification(session_);
  }
  session_ = session;
  if (session_ != nullptr) {
    FreeNotification(session_);
    session_->AddDatabase(this);
  }
}

void TVASKORDatabase::DetachSession(TVASKORSession* session) {
  if (session != session_) return;
  RemoveFreeNotification(session_);
  // A database of another session than the default one no longer names it; the default session only
  // goes at the end of the process.
  if (session_ != GetDefaultSession()) sessionName_.clear();
  // Session and directory are dropped together: a directory pointer kept here would still make
  // GetConnected report an open database.
  session_ = nullptr;
  directoryHandle_ = nullptr;  // the engine session and its directories go with the session
  references_ = 0;
}

void TVASKORDatabase::Notification(TComponent* component, TOperation operation) {
  TCustomConnection::Notification(component, operation);
  if (operation == TOperation::opRemove && component == session_) DetachSession(session_);
}

// ---- Checks

void TVASKORDatabase::CheckConnected() {
  if (!Connected()) DatabaseError("Cannot perform this operation on a closed database");
}

void TVASKORDatabase::CheckDisconnected() {
  if (Connected()) DatabaseError("Cannot perform this operation on an open database");
}

void TVASKORDatabase::CheckDatabaseName() {
  if (databaseName_.empty() && !temporary_) DatabaseError("Database name is missing");
}

void TVASKORDatabase::BindSession(bool raiseIfMissing) {
  // A component on its way out must not register with a session again.
  if (HasState(csDestroying)) return;
  TVASKOREngineInstance& instance = GetEngineInstance();
  TVASKORSession* session =
      raiseIfMissing ? instance.FindSession(sessionName_) : instance.LookupSession(sessionName_);
  // When the lookup gives null the component stays with the session it had; DoConnect looks the
  // name up again.
  if (session != nullptr) UseSession(session);
  try {
    // The name may have been stored unchecked during streaming, or checked against another
    // session, so it is tested again here. On a clash it is cleared before the error goes on, and
    // the session does not keep two databases under one name.
    CheckDuplicateName(databaseName_);
  } catch (...) {
    databaseName_.clear();
    throw;
  }
  if (raiseIfMissing && session_ != nullptr) session_->SetActive(true);
}

void TVASKORDatabase::CheckDuplicateName(const std::string& name) {
  // Unnamed databases cannot clash, and without a session there is nothing to compare with.
  if (name.empty() || session_ == nullptr) return;
  TVASKORDatabase* other = session_->FindNamedDatabase(name);
  if (other == nullptr || other == this) return;
  // An idle temporary database gives up its name. If the session made "Sales" and kept it open
  // with 0 references, a component taking that name replaces it; with 1 reference the caller gets
  // the error instead.
  if (!other->Temporary() || other->ReferenceCount() > 0)
    DatabaseErrorFmt("Database name '%s' already exists", name);
  // The destructor closes the database and takes it off the session's list, which frees the name.
  delete other;
}

// ---- Properties

bool TVASKORDatabase::Assigning(std::string& field, const std::string& value) {
  // Streamed values skip the setters' checks and side effects, so they do not depend on the order
  // in which properties are read; Loaded does the binding afterwards.
  if (HasState(csLoading)) {
    field = value;
    return false;
  }
  return value != field;
}

void TVASKORDatabase::SetDatabaseName(const std::string& value) {
  std::string name = NormalizePathSeparators(value);
  if (!Assigning(databaseName_, name)) return;
  CheckDisconnected();
  if (!name.empty() && !temporary_ && IsPathName(name))
    DatabaseErrorFmt("Database name '%s' is not valid", name);
  // Runs before the assignment, so a refused name leaves the old one in place.
  CheckDuplicateName(name);
  databaseName_ = name;
}

void TVASKORDatabase::SetDirectory(const std::string& value) {
  std::string directory = NormalizePathSeparators(value);
  if (!Assigning(directory_, directory)) return;
  CheckDisconnected();
  directory_ = StripTrailingBackslashes(directory);
}

void TVASKORDatabase::SetRemoteDatabase(const std::string& value) {
  std::string name = StripBackslashes(NormalizePathSeparators(value));
  if (!Assigning(remoteDatabase_, name)) return;
  CheckDisconnected();
  remoteDatabase_ = name;
}

void TVASKORDatabase::SetSessionName(const std::string& value) {
  if (!Assigning(sessionName_, value)) return;
  CheckDisconnected();
  // Must be stored first, since BindSession looks the session up by this field.
  sessionName_ = value;
  BindSession(false);
}

void TVASKORDatabase::SetKeepConnection(bool value) {
  if (value == keepConnection_) return;
  keepConnection_ = value;
  // With no references left nobody else would trigger the close, so it happens now; otherwise the
  // session's CloseDatabase does it when the last reference goes.
  if (!value && references_ == 0) Close();
}

void TVASKORDatabase::SetKeepTablesOpen(bool value) {
  // The flag is handed to the engine only when the directory is opened, so a change on an open
  // database would not reach it.
  CheckDisconnected();
  keepTablesOpen_ = value;
}

// ---- Open and close

namespace {

// The directory's backup hooks of one component: the run under way picks the backup or restore event.
struct TBackupEventRelay {
  // Both pointers are plain and not owned. Copies of the relay live inside the directory's hooks,
  // so they have to be taken back before the component goes.
  TVASKORDatabase* Database;
  TDataDirectory* Directory;
  void operator()(const std::string& step, int percent) const {
    // The event is looked up on every call, so a handler assigned after connecting is still used.
    // The percentage is clamped before the narrowing cast: 130 becomes 100 and -5 becomes 0
    // instead of wrapping round.
    const TSteppedProgressEvent& event = Directory->BackupWork() == TBackupWork::Restore
                                             ? Database->OnRestoreProgress
                                             : Database->OnBackupProgress;
    if (event) event(*Database, step, static_cast<uint16_t>(std::clamp(percent, 0, 100)));
  }
  void operator()(const std::string& text) const {
    const TLogEvent& event =
        Directory->BackupWork() == TBackupWork::Restore ? Database->OnRestoreLog : Database->OnBackupLog;
    if (event) event(*Database, text);
  }
};

}  // namespace

void TVASKORDatabase::HookBackupEvents() {
  // Needs directoryHandle_ to be set already, as the relay keeps its own copy of the pointer.
  const TBackupEventRelay relay{this, directoryHandle_};
  directoryHandle_->SetBackupProgressHook(relay);
  directoryHandle_->SetBackupLogHook(relay);
}

void TVASKORDatabase::UnhookBackupEvents() {
  // An attached directory was never hooked by this component, so there is nothing to take back.
  if (directoryHandle_ == nullptr || attached_) return;
  // target() gives null when the hook is empty or holds another kind of callable. Comparing
  // Database as well spares the relay of another component that hooked the same directory later.
  const auto* progress = directoryHandle_->BackupProgressHook().target<TBackupEventRelay>();
  if (progress != nullptr && progress->Database == this) directoryHandle_->SetBackupProgressHook({});
  const auto* log = directoryHandle_->BackupLogHook().target<TBackupEventRelay>();
  if (log != nullptr && log->Database == this) directoryHandle_->SetBackupLogHook({});
}

void TVASKORDatabase::DoConnect() {
  if (directoryHandle_ != nullptr) return;
  CheckDatabaseName();
  // Binds again even if a session is already set, because the name may have been streamed in or
  // may name a session that did not exist earlier.
  BindSession(true);
  if (session_ == nullptr) DatabaseErrorFmt("Session name '%s' is not valid", sessionName_);
  session_->SetActive(true);
  TDataSession& engineSession = *session_->EngineSession();
  std::string name;
  std::string path;
  // For a remote session the path stays empty and only the remote name is sent. Locally the
  // in-memory database has name and path filled in by the engine session, while the others use the
  // Directory property.
  if (session_->SessionType() == stRemote) {
    name = remoteDatabase_;
  } else {
    name = StripBackslashes(databaseName_);
    if (IsMemoryDatabase(databaseName_))
      engineSession.ResolveDatabaseName(name, path);
    else
      path = directory_;
  }
  TSessionDatabase* opened = engineSession.OpenDatabase(name, path, false, false, keepTablesOpen_);
  directoryHandle_ = static_cast<TDataDirectory*>(opened);
  // Marks the directory as opened here, so DoDisconnect closes it through the engine session
  // rather than just forgetting it.
  attached_ = false;
  HookBackupEvents();
}

void TVASKORDatabase::DoDisconnect() {
  if (directoryHandle_ == nullptr) return;
  // Hooks and datasets are released while the directory is still valid; after CloseDatabase the
  // pointer may no longer be used.
  UnhookBackupEvents();
  CloseDataSets();
  if (attached_) {
    attached_ = false;
  } else if (session_ != nullptr && session_->EngineSession() != nullptr) {
    session_->EngineSession()->CloseDatabase(directoryHandle_);
  }
  directoryHandle_ = nullptr;
  references_ = 0;
}

void TVASKORDatabase::Loaded() {
  TCustomConnection::Loaded();
  // A component streamed as connected is bound by DoConnect when it opens. For the others a failed
  // binding must not abort loading, so the error is dropped here.
  if (!StreamedConnected()) {
    try {
      BindSession(false);
    } catch (...) {
    }
  }
}

void TVASKORDatabase::AttachDirectory(TDataDirectory* directory, TVASKORSession* session) {
  if (session != nullptr) {
    UseSession(session);
    sessionName_ = session->SessionName();
  }
  directoryHandle_ = directory;
  attached_ = true;
  // The fields are written directly because the setters would refuse: with directoryHandle_ set
  // the component already counts as connected.
  databaseName_ = directory->DatabaseName();
  directory_ = directory->Directory();
}

void TVASKORDatabase::CloseDataSets() {
  // Closing one dataset may make others leave the list, so the index is tested again before each
  // use. With 3 datasets, if closing number 2 leaves only 1, index 1 is skipped and index 0 is
  // closed.
  for (int i = DataSetCount(); i-- > 0;)
    if (i < DataSetCount()) DataSets(i)->Close();
}

// ---- Transactions

bool TVASKORDatabase::InTransaction() const {
  return directoryHandle_ != nullptr && directoryHandle_->InTransaction();
}

void TVASKORDatabase::StartTransaction(const std::vector<std::string>& tables) {
  CheckConnected();
  if (InTransaction()) DatabaseErrorFmt("Database '%s' already has an active transaction", databaseName_);
  // Raised before the engine starts the transaction, so an exception from the handler leaves none
  // running. OnCommit and OnRollback come after the engine call has succeeded.
  if (OnStartTransaction) OnStartTransaction(*this);
  directoryHandle_->StartTransaction(false, tables);
}

void TVASKORDatabase::Commit(bool forceFlush) {
  CheckConnected();
  EndTransaction(true, forceFlush);
  if (OnCommit) OnCommit(*this);
}

void TVASKORDatabase::Rollback() {
  CheckConnected();
  EndTransaction(false, false);
  if (OnRollback) OnRollback(*this);
}

void TVASKORDatabase::EndTransaction(bool commit, bool forceFlush) {
  if (!InTransaction()) DatabaseErrorFmt("Database '%s' has no active transaction", databaseName_);
  if (commit)
    // The commit ends the transaction: a committed transaction left running would hold its locks and
    // refuse the next StartTransaction.
    directoryHandle_->Commit(forceFlush, true, false);
  else
    directoryHandle_->Rollback(false);
}

// ---- Statements

int32_t TVASKORDatabase::Execute(const std::string& sql, const TCallbackParams* params, TComponent* query) {
  // The executor therefore receives a connected database, even when the caller never opened it.
  Open();
  const TDatabaseExecutor& executor = Executor();
  if (!executor) {
    GetEngineInstance().DataEngine().RaiseError(
        VASKOR_SQLEXEC, {.Database = databaseName_, .Message = "No query component is available to run SQL"});
  }
  return executor(*this, sql, params, query);
}

// ---------------------------------------------------------------------------------------------
// A session's side of its database components (see vaskorsession.h): kept here, where their type is known.

void TVASKORSession::DetachDatabases() {
  std::vector<TVASKORDatabase*> databases = databases_;
  for (TVASKORDatabase* database : databases) database->DetachSession(this);
}

void TVASKORSession::CloseDatabases() {
  // Deleting a temporary database shrinks databases_ through its destructor, so the loop goes
  // backwards by index and tests the bound again; an iterator would be invalidated.
  for (size_t i = databases_.size(); i-- > 0;) {
    if (i >= databases_.size()) continue;
    TVASKORDatabase* database = databases_[i];
    if (database->Temporary())
      delete database;
    else
      database->Close();
  }
}

void TVASKORSession::RenameOwnerDatabases() {
  if (Owner() == nullptr) return;
  for (int i = 0; i < Owner()->ComponentCount(); ++i)
    if (auto* database = dynamic_cast<TVASKORDatabase*>(Owner()->Components(i));
        database != nullptr && CompareTextSign(database->SessionName(), sessionName_) != 0)
      database->SetSessionName(sessionName_);
}

TVASKORDatabase* TVASKORSession::FindDatabase(const std::string& name) const {
  for (TVASKORDatabase* database : databases_)
    if (CompareTextSign(database->DatabaseName(), name) == 0) return database;
  return nullptr;
}

TVASKORDatabase* TVASKORSession::FindNamedDatabase(const std::string& name) const {
  for (TVASKORDatabase* database : databases_) {
    // Application databases that have no name yet are passed over, unlike in FindDatabase, where
    // an empty name would match them.
    if (database->DatabaseName().empty() && !database->Temporary()) continue;
    if (CompareTextSign(database->DatabaseName(), name) == 0) return database;
  }
  return nullptr;
}

TVASKORDatabase* TVASKORSession::OpenDatabase(const std::string& name) {
  SetActive(true);
  // Names are stored normalised, so the search text has to be normalised too or an existing
  // database would be missed.
  TVASKORDatabase* database = FindDatabase(NormalizePathSeparators(name));
  // Set only for a database made in this call, so the handler below never deletes one that was
  // already registered.
  TVASKORDatabase* created = nullptr;
  try {
    if (database == nullptr) {
      created = database = new TVASKORDatabase(this);
      // Has to precede SetDatabaseName, which rejects path names on databases that are not
      // temporary. Passing this session as owner has already registered the new one here.
      database->SetTemporary(true);
      database->SetDatabaseName(name);
      if (sessionType_ == stRemote)
        database->SetRemoteDatabase(name);
      else if (IsPathName(name) && !IsMemoryDatabase(name))
        database->SetDirectory(name);
      database->SetKeepConnection(KeepConnections);
    }
    database->Open();
  } catch (...) {
    delete created;
    throw;
  }
  // Counted only after a successful open; each call is to be paired with one CloseDatabase.
  database->AddReference();
  return database;
}

void TVASKORSession::CloseDatabase(TVASKORDatabase* database) {
  if (database == nullptr) return;
  database->ReleaseReference();
  // Two opens need two closes: the count goes from 2 to 1 and returns here, then to 0 and goes on.
  // With KeepConnection set even an unreferenced temporary database stays open for the next
  // OpenDatabase.
  if (database->ReferenceCount() > 0 || database->KeepConnection()) return;
  if (!database->Temporary())
    database->Close();
  else if (!database->HasState(csDestroying))
    delete database;
}

}  // namespace vaskor
