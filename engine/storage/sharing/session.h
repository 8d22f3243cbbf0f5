// The engine-side session: its settings, the table passwords in force, its databases and, for a remote
// session, the connection to a database server with the request and reply buffers of the wire protocol.
// Invariant: a session is created and freed by its engine (`TDataEngine::CreateSession`/`FreeSession`),
// and every exchange on its connection holds the session's request lock from the first item written
// to the last item read (`TRemoteCall`).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/md5.h"
#include "engine/runtime/safeobj.h"
#include "engine/runtime/threadtimer.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/wire.h"
#include "platform/os/os.h"

namespace vaskor {

class TDataEngine;
class TDataPassword;
class TSocket;

enum TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum TSessionType : uint8_t { stLocal = 0, stRemote = 1 };

inline constexpr size_t kMaxDatabaseNameLength = 60;

// What a session keeps of each of its databases: the base of the database directory (`TDataDirectory`
// derives from it and adds the tables, cursors, statements and transactions). The session owns these
// objects; its open and close count their uses.
class TSessionDatabase : public TSafeObject {
 public:
  // The name is cut to 60 characters.
  TSessionDatabase(TDataSession& session, const std::string& name, std::string directory);
  // The directory's destruction closes its cursors and frees its statements.
  ~TSessionDatabase() override;

  TDataSession& Session() const { return session_; }
  const std::string& DatabaseName() const { return databaseName_; }
  // Local: the path with a trailing separator (empty for "Memory"); remote: empty.
  const std::string& Directory() const { return directory_; }
  int32_t ServerHandle() const { return serverHandle_; }
  void SetServerHandle(int32_t handle) { serverHandle_ = handle; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool KeepTablesOpen() const { return keepTablesOpen_; }
  void SetKeepTablesOpen(bool value) { keepTablesOpen_ = value; }
  int16_t UseCount() const { return useCount_; }
  void SetUseCount(int16_t count) { useCount_ = count; }

  // Points the owner of the database's hooks, and of its cursors' and statements' callbacks, at a new
  // server thread.
  virtual void AttachServerThread(void* thread);

 private:
  TDataSession& session_;
  std::string databaseName_;
  std::string directory_;
  int32_t serverHandle_ = 0;
  bool readOnly_ = false;
  bool keepTablesOpen_ = false;
  int16_t useCount_ = 0;
};

// An object of the component layer that a session or database owns and frees (its wrapper for triggers).
using TOwnedComponent = std::unique_ptr<void, void (*)(void*)>;

class TDataSession : public TSafeObject {
 public:
  explicit TDataSession(TDataEngine& engine);
  // Stops the ping, disconnects, frees the databases (without close requests; nothing reconnects for
  // them) and frees the passwords.
  ~TDataSession() override;

  TDataEngine& DataEngine() const { return engine_; }
  // Set by the component layer: the component's session name, "_" and a number.
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(std::string name);

  // ---- Settings

  // Sessions of the component layer, and engine sessions while a trigger, error event or server
  // procedure of the application runs in them. Marking saves the password hook in force, unmarking
  // puts it back (only a change of the flag counts).
  bool IsApplicationSession() const { return applicationSession_; }
  void SetApplicationSession(bool value);
  // The engine runs as a server and this is one of its client sessions.
  bool IsServerSession() const;

  // A remote session's tables live on its server: their files here cache nothing. Ignored while connected.
  bool IsRemote() const { return remote_; }
  TSessionType SessionType() const { return remote_ ? stRemote : stLocal; }
  void SetRemote(bool value);

  // The setters below store the value and, when it changed on a logged-in remote session, send the
  // session parameters to the server again.
  // Every write of a table's changes is also flushed to the operating system.
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  // Cursors take the table read lock around every read, not only when a read misses the cache.
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);
  // Further tries of a record, table or semaphore lock after the first, and the wait between two tries.
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  int16_t LockWaitTime() const { return lockWaitTime_; }  // milliseconds
  void SetLockWaitTime(int16_t value);
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t value);
  // 100 div ProgressSteps; 100 when ProgressSteps is 0 (only the 0 and 100 percent reports).
  int ProgressStep() const;

  // The private directory, or the current directory when it was cleared; always with a trailing
  // separator. Starts as the system temporary directory.
  std::string PrivateDir() const;
  // Trimmed, either separator accepted, a trailing separator added; empty text clears it.
  void SetPrivateDir(const std::string& directory);
  // The database of the private directory, opened for one more use that the caller gives back with
  // CloseDatabase. The session keeps it open between its users, who come and go with every statement
  // (a canned result's table lives there), until the private directory changes or the session ends.
  TSessionDatabase* OpenPrivateDatabase();

  // Set by record appends of the session's cursors; read by LASTAUTOINC.
  int32_t LastAutoIncValue() const { return lastAutoIncValue_; }
  void SetLastAutoIncValue(int32_t value) { lastAutoIncValue_ = value; }

  // Attached by the component layer to server-side sessions for triggers; freed with the session.
  void* ComponentSession() const { return componentSession_.get(); }
  void SetComponentSession(TOwnedComponent component) { componentSession_ = std::move(component); }

  // ---- Passwords
  // Local: the lists below; remote: each call is a request and the lists stay empty.

  // Empty text, or a text already in force: nothing. Else a removed entry with that text comes back, or
  // a new password is made.
  void AddPassword(const std::string& text);
  // The first entry with that text (case-sensitive) goes to the free list, where tables that copied it
  // still find its cipher.
  void RemovePassword(const std::string& text);
  void RemoveAllPasswords();
  TDataPassword* FindPassword(const std::string& text) const;
  bool HasPassword(const std::string& text) const { return FindPassword(text) != nullptr; }
  // The first password in force that decrypts a table's stored check value to its own digest.
  TDataPassword* FindPasswordByDigest(const uint8_t* stored) const;
  size_t PasswordCount() const { return passwords_.size(); }
  size_t FreePasswordCount() const { return freePasswords_.size(); }
  // The password hook's answer; false without hook.
  bool DoPassword();

  // ---- Databases

  // Counts one more use of the database and returns it. Local: the database with the same path (and,
  // with `matchName`, the same name) is reused. Remote: REQUEST_OPENDATADIR, unless `attachOnly`; a
  // database of the same name is reused.
  TSessionDatabase* OpenDatabase(const std::string& name, const std::string& directory, bool matchName,
                                 bool attachOnly, bool keepTablesOpen);
  // Counts one use less; at none the database leaves the list and is freed (remote, unless `noRequest`:
  // after REQUEST_CLOSEDATADIR, whose errors are swallowed). A database not in the list: nothing.
  void CloseDatabase(TSessionDatabase* database, bool noRequest = false);
  size_t DatabaseCount() const { return databases_.size(); }
  TSessionDatabase* DatabaseAt(size_t index) const {
    return index < databases_.size() ? databases_[index].get() : nullptr;
  }

  // ---- Hooks

  const TSessionHooks& Hooks() const { return hooks_; }
  void SetLoginHook(TRemoteLoginHook hook) { hooks_.Login = std::move(hook); }
  void SetTimeoutHook(TRemoteTimeoutHook hook) { hooks_.Timeout = std::move(hook); }
  void SetSendProgressHook(TRemoteProgressHook hook) { hooks_.SendProgress = std::move(hook); }
  void SetReceiveProgressHook(TRemoteProgressHook hook) { hooks_.ReceiveProgress = std::move(hook); }
  void SetTraceHook(TRemoteTraceHook hook) { hooks_.Trace = std::move(hook); }
  void SetReconnectHook(TRemoteReconnectHook hook) { hooks_.Reconnect = std::move(hook); }
  void SetPasswordHook(TSessionPasswordHook hook) { hooks_.Password = std::move(hook); }
  void SetProcedureProgressHook(TProcedureProgressHook hook) { hooks_.ProcedureProgress = std::move(hook); }
  void SetDatabasePathHook(TDatabasePathHook hook) { hooks_.DatabasePath = std::move(hook); }
  void SetDatabaseRightsHook(TDatabaseRightsHook hook) { hooks_.DatabaseRights = std::move(hook); }
  void SetCheckRightHook(TCheckRightHook hook) { hooks_.CheckRight = std::move(hook); }

  // The server thread that the hooks of a server-side session serve; re-pointed for the session and
  // every database when a client re-attaches on a new connection.
  void* ServerThread() const { return serverThread_; }
  void AttachServerThread(void* thread);
  // Server-side sessions: the directory of a server database (unchanged without hook), the user's rights
  // on it (0 without hook), the check of one right (nothing without hook).
  void ResolveDatabaseName(const std::string& databaseName, std::string& directory);
  uint32_t QueryDatabaseRights(const std::string& databaseName);
  void CheckRight(TSessionDatabase& database, uint8_t right);
  // A server procedure call through the engine's procedure hook; the results are emptied first.
  void CallProcedure(const std::string& procedureName, const TProcedureParams& params,
                     TProcedureResults& results);

  // ---- Remote settings (remotesession.cpp)

  bool RemoteEncryption() const { return remoteEncryption_; }
  void SetRemoteEncryption(bool value);  // ignored while connected
  const std::string& RemoteEncryptionPassword() const { return remoteEncryptionPassword_; }
  void SetRemoteEncryptionPassword(const std::string& value);  // ignored while connected
  uint8_t RemoteCompression() const { return remoteCompression_; }
  void SetRemoteCompression(uint8_t level) { remoteCompression_ = level > 9 ? 9 : level; }
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(std::string value) { remoteHost_ = std::move(value); }
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(std::string value) { remoteAddress_ = std::move(value); }
  int32_t RemotePort() const { return remotePort_; }
  void SetRemotePort(int32_t value) { remotePort_ = value; }
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(std::string value) { remoteService_ = std::move(value); }
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(std::string value) { remoteUser_ = std::move(value); }
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(std::string value) { remotePassword_ = std::move(value); }
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value) { remoteTrace_ = value; }
  uint16_t RemoteTimeout() const { return remoteTimeout_; }  // seconds
  void SetRemoteTimeout(uint16_t seconds) { remoteTimeout_ = seconds; }
  bool RemotePing() const { return remotePing_; }
  // True starts the ping (when logged in), false stops it.
  void SetRemotePing(bool value);
  uint16_t RemotePingInterval() const { return remotePingInterval_; }  // seconds
  // A running ping restarts with the new interval.
  void SetRemotePingInterval(uint16_t seconds);

  // ---- Connection state

  bool Connected() const { return connected_.load(); }
  bool LoggedIn() const { return loggedIn_.load(); }
  int32_t SessionId() const { return sessionId_; }
  int64_t ServerVersion() const { return serverVersion_; }
  int32_t ServerFlag() const { return serverFlag_; }
  // RemoteHost, else RemoteAddress; empty for a local session. The server text of remote errors.
  std::string GetServerName() const;
  // The ping timer and whether a ping thread runs (for those who watch the ping).
  const TThreadTimer& PingTimer() const { return *pingTimer_; }
  bool PingRunning() const { return pingThread_ != nullptr; }

  // ---- Connection operations (remotesession.cpp)

  // Opens the connection and runs the connect exchange; 11280 when the server cannot be reached, the
  // server's code when it refuses.
  void Connect();
  // Up to three attempts; the login hook is asked when user name or password is missing. Success starts
  // the ping.
  void Login();
  void SendSessionParams();
  // Stops the ping and sends REQUEST_LOGOUT (reading no reply), then disconnects; never raises.
  void Logout();
  // Closes the connection; the session stays logged in, so a reconnect re-attaches its server session.
  void Disconnect();
  // Nothing when connected; else reconnects, asking the reconnect hook when `ask` is set.
  void CheckConnected(bool ask);
  // Asks the reconnect hook (a declined reconnect is a silent abort), then reconnects.
  void TryReconnect();
  // Opens a new connection and re-attaches the server session.
  void Reconnect();

  // ---- Requests (remotesession.cpp). Every call below runs under the request lock (`TRemoteCall`).

  void BeginCall();
  // Shrinks both buffers (back to 64 KB when a large frame grew them) and leaves the request lock.
  void EndCall();
  TCriticalSection& RequestLock() { return requestLock_; }

  // The request being built and the last reply, for the typed item writers and readers.
  TFrameWriter& Request() { return request_; }
  TFrameReader& Reply() { return reply_; }
  void SetRequestCode(uint16_t code) { request_.SetCode(code); }
  void BeginRequest() { request_.Begin(); }
  void WriteParam(const void* bytes, size_t length) { request_.WriteParam(bytes, length); }
  void WriteStringParam(const std::string& text) { request_.WriteStringParam(text); }
  // Compression, header, padding and (outside the connect and reconnect exchanges) encryption.
  void FinishRequest();
  // The header of the last finished request (cursors keep a copy).
  const TFrameHeader& LastRequestHeader() const { return request_.FinishedHeader(); }
  // Sends the finished request; a failed send closes the connection and raises 11276. Requests held
  // before it go out with it, in one send.
  void Transmit();
  // Keeps the finished request, owed by the caller right after, to go out with the next one sent or
  // before the next reply is waited for: a run of requests whose replies nobody awaits costs one send.
  void Hold();
  // Receives replies up to the final one, answering the password (0) and procedure progress (7)
  // callbacks itself. Any other callback is read into `callback` and true returned: the caller handles
  // it (`AnswerCallback` for the kinds with an answer) and waits again. A lost connection raises 11276,
  // a time-out that the hook does not extend raises 11276 (no hook) or a silent abort.
  bool WaitForReply(TCallback& callback);
  // Sends the answer of a callback that has one (REQUEST_CALLBACKRESPONSE).
  void AnswerCallback(const TCallback& callback);
  // Whether the request being built may go without waiting for its reply: only one made outside any
  // other request's callback wait, whose refusals the caller must hear at once, and only while few
  // replies are owed. Unbounded, a caller that never reads would have the server's replies fill the
  // socket until neither side can send.
  bool MayOweReply() const { return callDepth_ == 1 && owed_.size() < kMaxOwedReplies; }
  static constexpr size_t kMaxOwedReplies = 64;
  // The request just sent is answered later: WaitForReply reads and drops that reply (code and items)
  // before the next one's. For a request whose reply carries nothing its caller needs (a BLOB's release),
  // so that it costs no round trip of its own.
  void OweReply() { owed_.push_back(TOwedReply{}); }
  // The same for a request whose reply carries state that `owner` takes later: `take` reads a reply of
  // code 0 when it comes, in order, and an error reply is raised by the next exchange (or by
  // ReceiveOwedReplies), after the reply that exchange awaited, as the coded error it carries.
  // `missed`, when given, hears that the reply will not be taken: it was an error, or it went with the
  // connection. It must not raise.
  void OweReply(const void* owner, std::function<void()> take, std::function<void()> missed = {}) {
    owed_.push_back(TOwedReply{owner, std::move(take), std::move(missed)});
  }
  // Whether a reply taken by `owner` is still owed (nullptr: any reply whose failure is reported).
  bool OwesReplyTo(const void* owner) const;
  // The owner goes away: its owed replies are still read in order, but only dropped.
  void ForgetOwedReplies(const void* owner);
  // Reads the owed replies now, so that the server has done what those requests asked (a test that looks
  // at the server's side, a caller about to go idle, a reader of deferred state), then raises the first
  // failure an owed reply reported.
  void ReceiveOwedReplies();
  // The same, for a caller that must not raise (an accessor of deferred state): a failure stays for the
  // next exchange to raise.
  void SettleOwedReplies() noexcept;
  // Sends `first` (a finished frame of code `firstCode`, whose reply the caller awaits as usual) and the
  // finished request behind it in one send. The server answers in order, so the reply of the request
  // behind follows the awaited one; the caller takes it with TakeFollowingReply. Only for a request
  // behind that raises no callbacks, made where MayOweReply holds.
  void TransmitPair(uint16_t firstCode, std::span<const uint8_t> first);
  // True when the reply of the request sent behind is the next frame and the caller's to receive now;
  // false when another request went out in between (a callback's answer included): that reply was
  // then owed, and the wait that followed read and dropped it.
  bool TakeFollowingReply();
  // The reply of the request sent behind is not wanted: it is owed, read and dropped by the next wait.
  void DropFollowingReply() {
    for (; followingReplies_ > 0; --followingReplies_) OweReply();
  }
  uint16_t GetReplyCode() const { return reply_.Code(); }
  // The next item into `dest` (at most `capacity` bytes); 15002 past the reply's end or for a longer item.
  size_t ReadParam(void* dest, size_t capacity) { return reply_.ReadParam(dest, capacity); }
  void ReadStringParam(std::string& text) { reply_.ReadStringParam(text); }
  // Raises the error carried by a reply whose code is not 0.
  void CheckReply();
  [[noreturn]] void RaiseReplyError();

  // Handles one callback of a caller's own kinds by filling in the answer members of `callback`; the
  // session then sends the answer (without a handler, the flags as the server sent them). A handler
  // that raises gets the answer the server offered; the exchange runs to its end and the handler's
  // failure is raised afterwards.
  using TCallbackHandler = std::function<void(TCallback& callback)>;
  // Transmit and wait for the final reply; a send that failed is tried once more after a reconnect
  // through the reconnect hook. A reply lost after the request went out raises 11276 and the request is
  // not sent again (the server may have run it).
  void SendAndReceive(const TCallbackHandler& handler = {});
  // The same exchange with the caller's own transmit and wait (a cursor or statement reads its reply
  // its own way): the reconnect, the silent abort and the lost connection are this session's.
  void Exchange(std::function<void()> transmit, std::function<void()> waitForReply);

 private:
  friend class TPingThread;

  std::unique_ptr<TSessionDatabase> NewDatabase(const std::string& name, const std::string& directory);
  TSessionDatabase* FindDatabase(const std::string& name, const std::string& directory, bool byPath,
                                 bool matchName) const;
  // The settings setters' tail: resend when the value changed on a logged-in remote session.
  void SettingChanged(bool changed);
  // One request with items written by `items` and a reply without items, under the request lock.
  void SimpleRequest(uint16_t code, const std::function<void()>& items);

  // Makes and opens the socket and the cipher context; 11280 on failure.
  void OpenConnection(TTraceEventType kind);
  // The opening request of a connection (`code`; the server session to take back when `sessionId`
  // is given) sent in plain frames, the server's callbacks answered until its reply.
  void SendHandshake(uint16_t code, const int32_t* sessionId);
  TCipherContext* FrameCipher() const;
  TTransferOptions TransferOptions(bool sending);
  // Sends whole frames; a failed send closes the connection and raises 11276.
  void SendFrames(std::span<const uint8_t> frames);
  void TraceSend(uint16_t code, size_t size, uint32_t startTicks);
  // One frame of the connection decoded into the reply; a lost connection or a time-out as WaitForReply.
  void ReceiveFrame();
  [[noreturn]] void RaiseCommLost(uint16_t code = 0, int32_t socketError = 0);
  void Trace(TTraceRecord record, uint32_t startTicks);
  void ReadConnectReply();

  void StartPing();
  void StopPing();
  void PingTimer(TThreadTimer& sender);
  // The ping thread's work: REQUEST_PING under the request lock, no reply; every error swallowed.
  void SendPing(const std::atomic<bool>& terminated);

  TDataEngine& engine_;
  std::string sessionName_;

  std::vector<std::unique_ptr<TSessionDatabase>> databases_;
  std::string privateDir_;
  TSessionDatabase* heldPrivateDatabase_ = nullptr;  // one use of it is the session's own
  uint16_t progressSteps_ = 20;
  std::vector<std::unique_ptr<TDataPassword>> passwords_;
  std::vector<std::unique_ptr<TDataPassword>> freePasswords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  int16_t lockWaitTime_ = 100;  // milliseconds
  TLockProtocol lockProtocol_ = lpPessimistic;
  bool remote_ = false;
  bool applicationSession_ = false;

  TCriticalSection requestLock_;
  int callDepth_ = 0;  // nesting of BeginCall on the thread holding the lock
  // A reply of a request sent without waiting, still in the connection.
  struct TOwedReply {
    const void* Owner = nullptr;   // nullptr: dropped whatever its code
    std::function<void()> Take;    // reads the reply of code 0; empty: dropped
    std::function<void()> Missed;  // told of an error reply or a lost one
  };
  // Takes the owed reply just received: its state to its owner, its failure kept for the caller.
  void TakeOwedReply();
  // Reads the owed replies in order until none is left; a callback among them ends the connection.
  void ReceiveEachOwedReply();
  // Raises the kept failure of an owed reply, once.
  void RaiseOwedFailure();
  // Owed replies lost with the connection: a failure to report when one of them was to report its own.
  void LoseOwedReplies();
  static bool MayFollowOwedReplies(uint16_t code);
  std::deque<TOwedReply> owed_;
  std::exception_ptr owedFailure_;  // the first failure an owed reply reported, not yet raised
  bool owedFailureIsLoss_ = false;  // that failure is the loss of the connection the replies were on
  // The kept failure is a lost connection that the failure being raised reports as well: dropped.
  void ForgetReportedLoss();
  // Replies of requests sent behind an awaited one (TransmitPair), not yet taken nor owed.
  int32_t followingReplies_ = 0;
  std::vector<uint8_t> pairFrames_;  // the two frames of TransmitPair, kept between sends
  // Finished frames of requests kept by Hold, not yet sent; their replies are the last ones owed.
  std::vector<uint8_t> heldFrames_;
  // Sends the held frames ahead of `frames` in one send.
  void SendWithHeld(std::span<const uint8_t> frames);
  bool stopAsking_ = false;
  // Set while the session is destroyed: it never connects again.
  bool closing_ = false;
  bool remotePing_ = false;
  uint16_t remotePingInterval_ = kDefaultRemotePingInterval;
  std::unique_ptr<TThreadTimer> pingTimer_;
  std::atomic<bool> pingPending_{false};
  std::unique_ptr<TPingThread> pingThread_;

  int32_t sessionId_ = 0;
  int64_t serverVersion_ = 0;
  int32_t serverFlag_ = 0;
  bool remoteEncryption_ = false;
  std::string remoteEncryptionPassword_ = kDefaultEncryptionPassword;
  TMD5Digest passwordDigest_{};
  std::unique_ptr<TCipherContext> cipher_;
  uint8_t remoteCompression_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<bool> loggedIn_{false};
  std::string remoteHost_;
  std::string remoteAddress_ = kDefaultRemoteAddress;
  int32_t remotePort_ = kDefaultRemotePort;
  std::string remoteService_;
  std::string remoteUser_;
  std::string remotePassword_;
  bool remoteTrace_ = false;
  std::unique_ptr<TSocket> socket_;
  bool plainFrames_ = false;  // the connect and reconnect exchanges travel unencrypted
  TFrameWriter request_;
  TFrameReader reply_;
  uint16_t remoteTimeout_ = kDefaultRemoteTimeout;

  TSessionHooks hooks_;
  void* serverThread_ = nullptr;
  TOwnedComponent componentSession_{nullptr, [](void*) {}};
  int32_t lastAutoIncValue_ = 0;
};

// Holds a session's request lock for one remote operation and shrinks the buffers at its end.
class TRemoteCall {
 public:
  explicit TRemoteCall(TDataSession& session) : session_(session) { session_.BeginCall(); }
  ~TRemoteCall() { session_.EndCall(); }
  TRemoteCall(const TRemoteCall&) = delete;
  TRemoteCall& operator=(const TRemoteCall&) = delete;

 private:
  TDataSession& session_;
};

}  // namespace vaskor
