// The main-port connection: the request dispatch and the handlers that bind a connection to a
// session (connect, reconnect, login, logout) and act on the session as a whole. Invariant: every
// request but connect, ping, reconnect and logout runs inside its session's lock (a nested one inside
// the outer request's), and a handle it names must belong to the session and be of the right kind.
#pragma once

#include <cstdint>

#include "engine/server/connections/basethread.h"

namespace vaskor {

class TDataDirectory;
class TDataSession;
class TServerSession;

// From this client version on a transaction names its tables.
inline constexpr int64_t kClientVersionTransactionTables = 40600;

class TServerThread : public TBaseThread {
 public:
  explicit TServerThread(TDataServer& server);

  // Runs one decoded request without a socket and returns what was sent (for feeding frames
  // directly; the connection ends when `input` is used up).
  static std::vector<uint8_t> ServeFrames(TDataServer& server, std::vector<uint8_t> input);

 protected:
  void ConnectionStarted() override;
  void ConnectionEnded() override;
  void DispatchRequest(uint16_t code, bool nested) override;

 private:
  using THandler = void (TServerThread::*)(TServerSession& session);
  static THandler FindSessionHandler(uint16_t code);
  void RunLoggedIn(TServerSession& session, uint16_t code);

  // True (and answered 11308) when the connection cannot take a connect or reconnect now.
  bool RefusedInState(bool nested);
  // Connect and reconnect: true when the connection is accepted.
  bool HandleConnect(bool nested);
  bool HandleReconnect(bool nested);
  void HandleLogin(TServerSession& session);
  void HandleLogout(bool nested);
  void Logout(TServerSession& session);

  // Session-level requests.
  void SessionParams(TServerSession& session);
  void DeleteAllMemoryTables(TServerSession& session);
  void GetTableNames(TServerSession& session);
  void OpenDatabase(TServerSession& session);
  void CloseDatabase(TServerSession& session);
  void AddPassword(TServerSession& session);
  void DeletePassword(TServerSession& session);
  void DeleteAllPasswords(TServerSession& session);
  void StartTransaction(TServerSession& session);
  void CommitTransaction(TServerSession& session);
  void RollbackTransaction(TServerSession& session);
  void Backup(TServerSession& session);
  void BackupInfo(TServerSession& session);
  void Restore(TServerSession& session);
  void CreateCursor(TServerSession& session);
  void TableExists(TServerSession& session);
  void ChangePassword(TServerSession& session);
  void GetDatabaseNames(TServerSession& session);
  void GetProcedureNames(TServerSession& session);
  void GetDatabaseUser(TServerSession& session);

  TDataDirectory& Database(TServerSession& session, uint32_t handle);
  // A count of items that follow, checked against what the request still holds.
  int32_t ReadCount();
  void ReadNames(std::vector<std::string>& names);

  bool userCounted_ = false;    // this connection holds one of its user's connections
  bool logoutPending_ = false;  // a logout came while an outer request ran
};

}  // namespace vaskor
