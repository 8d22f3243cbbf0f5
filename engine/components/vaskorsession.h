// The session component: owns one engine session while active, carries its settings, remote
// connection settings and events, and the list of its database components.
// Invariant: the component is active exactly while it holds an engine session; a failure anywhere in
// activation runs the whole deactivation, so no half-made engine session stays behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/callbackparams.h"
#include "engine/storage/sharing/session.h"
#include "platform/dataset/component.h"

namespace vaskor {

class TVASKORDatabase;
class TVASKORSession;

using TSessionNotifyEvent = std::function<void(TVASKORSession& sender)>;
using TPasswordEvent = std::function<void(TVASKORSession& sender, bool& continueAsking)>;
using TLoginEvent = std::function<void(TVASKORSession& sender, std::string& userName, std::string& password,
                                       bool& continueLogin)>;
using TTimeoutEvent = std::function<void(TVASKORSession& sender, bool& stayConnected)>;
using TSendReceiveProgressEvent =
    std::function<void(TVASKORSession& sender, int32_t numBytes, uint16_t percentDone)>;
using TTraceEvent = std::function<void(TVASKORSession& sender, const TTraceRecord& traceRecord)>;
using TReconnectEvent =
    std::function<void(TVASKORSession& sender, bool& continueReconnect, bool& stopAsking)>;
using TProcedureProgressEvent =
    std::function<void(TVASKORSession& sender, const std::string& status, uint16_t percentDone, bool& abort)>;

class TVASKORSession : public TComponent {
 public:
  explicit TVASKORSession(TComponent* owner);
  ~TVASKORSession() override;

  std::string EngineVersion() const;
  void SetEngineVersion(const std::string&) {}

  bool Active() const { return engineSession_ != nullptr; }
  void SetActive(bool value);
  void CheckActive() const;
  void CheckInactive() const;
  TDataSession* EngineSession() const { return engineSession_; }
  // The engine session was handed to this component, not opened by it.
  bool Attached() const { return attached_; }

  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  int32_t SessionNumber() const { return sessionNumber_; }
  void SetName(const std::string& name) override;

  // Settings handed to an active engine session at once.
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  // Above 100: ignored.
  void SetProgressSteps(uint16_t value);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  bool KeepConnections = true;

  // Remote settings; those of the connection itself are refused while active.
  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);
  bool RemoteEncryption() const { return remoteEncryption_; }
  void SetRemoteEncryption(bool value);
  const std::string& RemoteEncryptionPassword() const { return remoteEncryptionPassword_; }
  void SetRemoteEncryptionPassword(const std::string& value);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& value);
  uint8_t RemoteCompression() const { return remoteCompression_; }
  void SetRemoteCompression(uint8_t value);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);
  uint16_t RemoteTimeout() const { return remoteTimeout_; }
  // Below 60: 60.
  void SetRemoteTimeout(uint16_t value);
  bool RemotePing() const { return remotePing_; }
  void SetRemotePing(bool value);
  uint16_t RemotePingInterval() const { return remotePingInterval_; }
  // Below 30: 30.
  void SetRemotePingInterval(uint16_t value);

  TPasswordEvent OnPassword;
  TSessionNotifyEvent OnStartup;
  TSessionNotifyEvent OnShutdown;
  TLoginEvent OnRemoteLogin;
  TTimeoutEvent OnRemoteTimeout;
  TSendReceiveProgressEvent OnRemoteSendProgress;
  TSendReceiveProgressEvent OnRemoteReceiveProgress;
  TTraceEvent OnRemoteTrace;
  TReconnectEvent OnRemoteReconnect;
  TProcedureProgressEvent OnRemoteProcedureProgress;

  // ---- Passwords (the session must be active)
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  // The engine's question for a table password: whether to try again.
  bool DoPassword();
  // The engine session's login callback: OnRemoteLogin may change the names, which go back in every
  // case; false without a handler.
  bool DoRemoteLogin(std::string& userName, std::string& password);

  // ---- Databases
  void AddDatabase(TVASKORDatabase* database);
  void RemoveDatabase(TVASKORDatabase* database);
  int DatabaseCount() const { return static_cast<int>(databases_.size()); }
  TVASKORDatabase* Databases(int index) const { return databases_.at(static_cast<size_t>(index)); }
  // Find, Open and Close are written with the database components (vaskordatabase.cpp).
  TVASKORDatabase* FindDatabase(const std::string& name) const;
  // As FindDatabase, skipping unnamed databases that are not temporary.
  TVASKORDatabase* FindNamedDatabase(const std::string& name) const;
  // The database of that name, or a temporary one made for it; opened and counted once more.
  TVASKORDatabase* OpenDatabase(const std::string& name);
  void CloseDatabase(TVASKORDatabase* database);

  // Wraps an engine session this component did not create; deactivation leaves it to its owner.
  void AttachEngineSession(TDataSession* session);
  // The parameters of the server procedure being run in this session: filled before the procedure
  // event, read back as its results after it.
  TCallbackParams& ProcedureParams() { return procedureParams_; }

 protected:
  void Loaded() override;

 private:
  void Activate();
  void Deactivate();
  // The seven callbacks of a remote engine session; each passes to its event when one is assigned.
  void SetRemoteCallbacks(bool set);
  void Rename();
  void CheckInactiveRemote();
  // What the session does to its database components, written with them (vaskordatabase.cpp): the
  // session going away detaches them; deactivation frees the temporary ones and closes the others; a
  // new session name is taken by the databases next to the session in its owner.
  void DetachDatabases();
  void CloseDatabases();
  void RenameOwnerDatabases();
  template <typename T>
  void SetRemoteSetting(T& field, const T& value) {
    if (field == value) return;
    if (Active()) CheckInactiveRemote();
    field = value;
  }

  TDataSession* engineSession_ = nullptr;
  bool attached_ = false;
  std::vector<TVASKORDatabase*> databases_;
  bool streamedActive_ = false;
  int32_t sessionNumber_ = -1;
  bool autoNaming_ = false;
  bool autoSessionName_ = false;
  std::string sessionName_;

  bool forceBufferFlush_ = false;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = lpPessimistic;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  bool strictChangeDetection_ = false;

  TSessionType sessionType_ = stLocal;
  bool remoteEncryption_ = false;
  std::string remoteEncryptionPassword_ = "quintarbole";
  uint8_t remoteCompression_ = 0;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  int32_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  uint16_t remoteTimeout_ = 300;
  bool remotePing_ = false;
  uint16_t remotePingInterval_ = 60;
  TCallbackParams procedureParams_;
};

}  // namespace vaskor
