// The database component: a named connection of a session component to one engine database (a
// directory, the in-memory database "Memory", or a database a server publishes), with transactions.
// Invariant: the component is connected exactly while it holds an engine directory, and a commit ends
// the transaction it commits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/components/vaskorevents.h"
#include "platform/dataset/connection.h"

namespace vaskor {

class TDataDirectory;
class TVASKORSession;
class TVASKORDatabase;

class TCallbackParams;

using TDatabaseNotifyEvent = std::function<void(TVASKORDatabase& sender)>;
// Runs one statement for a database through a query component (the given one, or one made for the
// call) and returns the rows affected; registered by the query component's unit.
using TDatabaseExecutor = std::function<int32_t(TVASKORDatabase& database, const std::string& sql,
                                                const TCallbackParams* params, TComponent* query)>;
// An empty executor unregisters it; returns the one registered before.
TDatabaseExecutor SetDatabaseExecutor(TDatabaseExecutor executor);

class TVASKORDatabase : public TCustomConnection {
 public:
  explicit TVASKORDatabase(TComponent* owner);
  ~TVASKORDatabase() override;

  std::string EngineVersion() const;
  void SetEngineVersion(const std::string&) {}

  const std::string& DatabaseName() const { return databaseName_; }
  // Path-like names are refused on a database the application made.
  void SetDatabaseName(const std::string& value);
  const std::string& Directory() const { return directory_; }
  void SetDirectory(const std::string& value);
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& value);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value);
  bool KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(bool value);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  TVASKORSession* Session() const { return session_; }
  TDataDirectory* EngineDirectory() const { return directoryHandle_; }

  // A database made by the session for a name or folder: freed when its last reference goes.
  bool Temporary() const { return temporary_; }
  void SetTemporary(bool value) { temporary_ = value; }
  int ReferenceCount() const { return references_; }
  void AddReference() { ++references_; }
  void ReleaseReference() {
    if (references_ > 0) --references_;
  }

  void CheckConnected();
  void CheckDisconnected();
  void CheckDatabaseName();
  void BindSession(bool raiseIfMissing);
  void CheckDuplicateName(const std::string& name);

  // `tables` empty: every table.
  virtual void StartTransaction(const std::vector<std::string>& tables = {});
  virtual void Commit(bool forceFlush = true);
  virtual void Rollback();
  void EndTransaction(bool commit, bool forceFlush);
  bool InTransaction() const;
  // Opens the database and runs the statement; engine error 11950 while no query component can run it.
  int32_t Execute(const std::string& sql, const TCallbackParams* params = nullptr,
                  TComponent* query = nullptr);

  // Wraps an engine directory this component did not open, of `session` when one is given; closing
  // leaves the directory to the engine.
  void AttachDirectory(TDataDirectory* directory, TVASKORSession* session = nullptr);
  void CloseDataSets();
  // The session goes away: forget it without calling it any more.
  void DetachSession(TVASKORSession* session);

  TDatabaseNotifyEvent OnStartTransaction, OnCommit, OnRollback;
  // Raised by the backup and restore runs of the database the component opened, local or remote: the
  // step is the table file at work ("Orders (data)") or, remote, the server's text.
  TSteppedProgressEvent OnBackupProgress, OnRestoreProgress;
  TLogEvent OnBackupLog, OnRestoreLog;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool GetConnected() override { return directoryHandle_ != nullptr; }
  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void UseSession(TVASKORSession* session);
  // Points the directory's backup hooks at the four events; the release only takes back its own.
  void HookBackupEvents();
  void UnhookBackupEvents();
  // While the component is read from a stream the value is only stored; otherwise true for a change.
  bool Assigning(std::string& field, const std::string& value);

  std::string databaseName_;
  std::string directory_;
  std::string remoteDatabase_;
  std::string sessionName_;
  bool keepConnection_ = true;
  bool keepTablesOpen_ = false;
  bool temporary_ = false;
  bool attached_ = false;
  int references_ = 0;
  TDataDirectory* directoryHandle_ = nullptr;
  TVASKORSession* session_ = nullptr;
};

}  // namespace vaskor
