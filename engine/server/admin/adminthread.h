// The administration-port connection: its dispatch, the connect, reconnect, login and logout
// exchanges, the requests about the server and those that read and change the configuration.
// Invariant: only an encrypted, allowed, logged-in administrator reaches a handler, and the user
// connection a login or reconnect took is given back exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/server/connections/basethread.h"

namespace vaskor {

class TAdminSession;
struct TConfigEvent;

class TAdminThread : public TBaseThread {
 public:
  explicit TAdminThread(TDataServer& server);

  // Runs the frames of `input` as one connection without a socket and returns what was sent.
  static std::vector<uint8_t> ServeFrames(TDataServer& server, std::vector<uint8_t> input);

  std::string GetSessionUser() const override;
  uint32_t GetSessionId() const override;

 protected:
  void ConnectionStarted() override;
  void ConnectionEnded() override;
  void DispatchRequest(uint16_t code, bool nested) override;

 private:
  using THandler = void (TAdminThread::*)();
  static THandler FindHandler(uint16_t code);

  bool HandleConnect();
  bool HandleReconnect();
  void HandleLogin(TAdminSession& session);
  void HandleLogout();
  void AdminLog(TLogCategory category, TLogEventType event, const std::string& message,
                const std::string& user = {});

  // Items of the configuration requests.
  int32_t ReadCount();
  void ReadNames(std::vector<std::string>& names);
  void WriteNames(const std::vector<std::string>& names);
  void ReadEvent(TConfigEvent& event);
  void WriteEvent(const TConfigEvent& event);
  void ReadUser(std::string& password, std::string& description, bool& administrator, uint16_t& maximum);

  // Server requests.
  void SessionParams();
  void GetLogCount();
  void GetLogRecord();
  void GetServerName();
  void GetServerDescription();
  void StartServer();
  void StopServer();
  void GetUptime();
  void GetMemoryUsage();
  void GetMainPort();
  void GetAdminPort();
  void GetMainAddress();
  void GetAdminAddress();
  void GetSessions();
  void GetConnectedSessions();
  void GetSessionInfo();
  void DisconnectSession();
  void RemoveSession();
  void GetDateTime();
  void GetUTCDateTime();

  // Configuration requests.
  void GetUserNames();
  void AddUser();
  void ModifyUser();
  void DeleteUser();
  void GetUser();
  void GetDatabaseNames();
  void AddDatabase();
  void ModifyDatabase();
  void DeleteDatabase();
  void GetDatabase();
  void GetDatabaseUserNames();
  void AddDatabaseUser();
  void ModifyDatabaseUser();
  void DeleteDatabaseUser();
  void GetDatabaseUser();
  void GetProcedureNames();
  void AddProcedure();
  void ModifyProcedure();
  void DeleteProcedure();
  void GetProcedure();
  void GetProcedureUserNames();
  void AddProcedureUser();
  void ModifyProcedureUser();
  void DeleteProcedureUser();
  void GetProcedureUser();
  void GetEventNames();
  void AddEvent();
  void ModifyEvent();
  void DeleteEvent();
  void GetEvent();
  void ModifyConfig();
  void GetConfig();

  bool userCounted_ = false;  // this connection holds one of its user's connections
};

}  // namespace vaskor
