// One server connection and its request loop: frame receive with a deadline for the whole frame (and,
// until the connection has logged in, for its login), decode, dispatch, reply with a send deadline,
// error replies and the nested wait for a callback's answer. Invariant: every frame is checked (digest,
// lengths, the server's budget for request buffers) before its bytes are taken, and a nested request can
// neither raise a callback of its own nor nest again, so the depth of requests on one connection is at most
// two.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/server/serverlog.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {

// The version this server reports in its connect reply (x 10000).
inline constexpr int64_t kServerVersion = 43200;
// What the connect reply names as the kind of server; the client does not compare it.
inline constexpr char kServerKind[] = "REDOZODORIV";
// Failed logins after which a connection is closed, on either port.
inline constexpr int kMaxFailedLogins = 3;

enum class TAccessPort : uint8_t;
struct TAccessVerdict;
class TAdminSession;
class TConfiguration;
class TConnectionIO;
class TDataEngine;
class TDataServer;
class TServerSession;
struct TCipherContext;
struct TLogEntry;

// The time limits of connections and the server-wide budget for the buffers of requests in flight.
struct TServerLimits {
  uint32_t IdleTimeoutMs = 300000;    // no frame begun within it: the connection ends
  uint32_t FrameDeadlineMs = 300000;  // a frame begun must be whole within it
  uint32_t SendTimeoutMs = 300000;    // a reply must be sent within it
  uint32_t LoginDeadlineMs = 30000;   // from its start, a connection must have logged in within it
  uint32_t ConnectDeadlineMs = 5000;  // from its start, a connection must have sent its connect within it
  // Connections of one port that have not logged in, at most, whatever the connection limit of
  // logged-in sessions: at this many a new one closes the oldest of them, so that peers that never
  // log in cannot keep one that does from being served.
  uint32_t LoginWaitLimit = 128;
  // A callback's answer must come within it, however many requests the client sends meanwhile; then
  // the operation goes on with the callback's default answer.
  uint32_t CallbackWaitMs = 300000;
  uint64_t RequestBudget = 1024ull * 1024 * 1024;
};

// What a connection asks of the server that runs it: the engine, the configuration its access checks
// read, the limits and the request budget, a cipher of its own and the log. The server object
// implements it, so that the connection machinery needs nothing else of the server.
class TConnectionHost {
 public:
  virtual TDataEngine& Engine() const = 0;
  virtual TConfiguration& Configuration() = 0;
  virtual TServerLimits Limits() const = 0;
  // False (and nothing reserved) when `bytes` would pass `budget`.
  virtual bool ReserveRequestBudget(size_t bytes, uint64_t budget) = 0;
  virtual void ReleaseRequestBudget(size_t bytes) = 0;
  virtual std::unique_ptr<TCipherContext> NewConnectionCipher() const = 0;
  virtual void LogEvent(TLogEntry entry) = 0;

 protected:
  ~TConnectionHost() = default;
};

class TBaseThread {
 public:
  // The most of the server's request budget a connection holds between two requests.
  static constexpr size_t kKeptBudget = 2 * TReceiveInbox::kSize;

  // `host` is `server` as the connection machinery sees it.
  TBaseThread(TDataServer& server, TConnectionHost& host);
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // Serves one connection until it ends; runs `ConnectionStarted` before and `ConnectionEnded` after.
  void ClientExecute(std::unique_ptr<TConnectionIO> io);
  // From any thread: the loop ends at its next wait, and no more is sent.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // From any thread: shuts the connection down; the loop ends as soon as it looks.
  void CloseConnection();
  // From any thread: ends the connection being served, or the one handed on and not yet taken up,
  // unless it has logged in (then false).
  bool CloseBeforeLogin();
  // Forgets a close asked by CloseBeforeLogin; the thread cache calls it before it hands on a connection.
  void ForgetCloseBeforeLogin();

  TDataServer& Server() const { return server_; }
  TDataEngine& Engine() const { return engine_; }
  uint32_t ThreadId() const { return threadId_; }
  const std::string& ClientAddress() const { return clientAddress_; }
  const std::string& ClientIdentity() const { return clientIdentity_; }
  uint32_t ClientId() const { return clientId_; }
  bool Encrypted() const { return encrypted_; }
  int64_t ClientVersion() const { return clientVersion_; }
  uint16_t RequestCode() const { return requestCode_; }
  // The connection has logged in (or reconnected to a logged-in session); until then it must do so
  // before its login deadline. Read from other threads.
  bool LoggedIn() const { return loggedIn_.load(); }

  // The attached session; set and cleared by the registry.
  TServerSession* Session() const { return session_; }
  void SetSession(TServerSession* session) { session_ = session; }
  // The attached session of an administration connection; set and cleared by the administration registry.
  TAdminSession* AdminSession() const { return adminSession_; }
  void SetAdminSession(TAdminSession* session) { adminSession_ = session; }
  // The user and id of the session attached, as the log names them; the administration port's
  // sessions are its own.
  virtual std::string GetSessionUser() const;
  virtual uint32_t GetSessionId() const;

  // Sends a callback of the thread's current request and, for kinds that have one, reads the answer
  // into `callback`. False when nothing was answered: the thread is terminating, the request is a
  // nested one, or the client did not answer (then the connection is closed).
  bool DoCallback(TCallback& callback);
  // The items of an error reply for the failure, and its code: the table named as the client knows it.
  uint16_t ErrorItems(const std::exception& error, TRemoteError& items) const;

 protected:
  virtual void ConnectionStarted();
  virtual void ConnectionEnded();
  // The base answers every request with the invalid-request reply.
  virtual void DispatchRequest(uint16_t code, bool nested);

  // 0: nothing within the idle time (or before the login deadline); 1: a whole frame; 2: a frame
  // refused or cut short.
  // `waitLimitMs` shortens the wait for a frame to begin (a callback's answer has a deadline of its own).
  int ReceiveRequest(uint32_t waitLimitMs = UINT32_MAX);
  void DecodeRequest();
  void ProcessRequest();

  TFrameReader& Request() { return request_; }
  TFrameWriter& Reply() { return reply_; }
  void BeginReply(uint16_t code = 0);
  bool ReplyBegun() const { return replyBegun_; }
  void FinishReply();
  // Sends the reply, after any held ones; `mayHold` keeps it back instead (within a bound) for the next
  // reply's send, which the loop may do only while the next request is here already.
  bool SendReply(bool mayHold = false);
  // Logs the failure (unless it is one of the record-level codes) and builds the error reply.
  void ReplyError(const std::exception& error, const std::string& extra = {});
  void ReplyError(std::exception_ptr error, const std::string& extra = {});
  void ReplyInvalidRequest();
  // Reads the client's part of a connect or reconnect request; a reconnect names the session it
  // returns to (0 on connect).
  uint32_t ReadClientHello(bool reconnect);
  // Begins the reply of an accepted connect: the session, this server's version, flag and kind.
  void ReplyConnected(uint32_t sessionId);
  // Reads a login request and decrypts its block into user and password. False when the block is
  // malformed or too short for the lengths it states: refused like a wrong password.
  bool ReadLoginBlock(std::string& user, std::string& password);
  // Reads a login request and checks the user and password it gives for `port`; `user` is the name
  // given. A malformed block is an invalid login.
  TAccessVerdict CheckLogin(TAccessPort port, std::string& user);
  // The bare reply with `code` and its warning in the log.
  void Refuse(uint16_t code, TLogEventType event, const std::string& message, uint32_t sessionId = 0,
              const std::string& user = {});
  // Checks the client's address for `port`; a blocked one is refused (true) with the reply and warning.
  bool AddressRefused(TAccessPort port, bool reconnect, uint32_t sessionId = 0);
  // Refuses a login; invalid ones, counted, end the connection at the third.
  void RefuseLogin(const TAccessVerdict& verdict, const std::string& user);
  // 1: the answer (780) arrived; 0: the connection ended or fell silent; 2: a refused frame.
  int WaitForCallbackResponse();
  bool Connected() const;
  bool Nested() const { return nested_; }
  void SetLoggedIn() { loggedIn_.store(true); }

  // A log entry with this connection's session, thread, request, user, address and version.
  void Log(TLogCategory category, TLogEventType event, const std::string& message, uint32_t sessionId = 0,
           const std::string& user = {});

  // Set by a dispatch that refused a connect or reconnect: the loop closes after the reply.
  bool closeAfterReply_ = false;
  bool firstRequest_ = true;
  int64_t clientVersion_ = 0;
  bool encrypted_ = false;
  std::string clientIdentity_;
  uint32_t clientId_ = 0;
  std::string clientAddress_;
  int failedLogins_ = 0;

 private:
  // Receives exactly `length` bytes into `data` before `deadline` (a tick count), first from the
  // inbox; `ready` when the stream is known to be readable, so the first wait is skipped.
  bool ReceiveExact(uint8_t* data, size_t length, uint32_t deadline, bool ready = false);
  // Forgets bytes received ahead: they belong to the connection that had them.
  void DropInbox();
  void ReleaseBudget();
  // Between requests a connection keeps what a request of the size whose frame it keeps takes (see
  // ReceiveRequest), and gives back more; its end gives back all.
  void TrimBudget();
  // The whole of the next request is in the inbox: served without a wait.
  bool NextRequestHeld() const;
  // Sends what replies were held back; false when the connection failed.
  bool FlushHeldReplies();
  bool SendBytes(std::span<const uint8_t> bytes);
  // True (and logged) when the connection has not logged in and its login deadline has passed.
  bool LoginOverdue();
  // Ticks left to the connect deadline, UINT32_MAX once the connect (or reconnect) has come.
  uint32_t ConnectTimeLeft() const;
  TCipherContext* FrameCipher() const;
  void LogInternal(const std::string& prefix, const std::string& message);

  TDataServer& server_;
  TConnectionHost& host_;
  TDataEngine& engine_;
  std::unique_ptr<TConnectionIO> io_;
  mutable std::mutex ioLock_;  // io_ against Terminate and CloseConnection from other threads
  std::atomic<bool> terminated_{false};
  std::atomic<bool> loggedIn_{false};
  bool closeBeforeLogin_ = false;  // under ioLock_
  uint32_t loginDeadline_ = 0;     // tick count
  uint32_t connectDeadline_ = 0;   // tick count
  // The server's limits as the last request began: read once a request, as they take the configuration's
  // lock, which every connection shares.
  TServerLimits limits_;
  std::unique_ptr<TCipherContext> cipher_;
  TServerSession* session_ = nullptr;
  TAdminSession* adminSession_ = nullptr;
  uint32_t threadId_ = 0;
  uint16_t requestCode_ = 0;
  int replyLevel_ = 0;
  bool replyBegun_ = false;
  bool nested_ = false;
  bool inCallback_ = false;

  TReceiveInbox inbox_;  // bytes received and not yet used: at most one receive ahead
  // Replies kept back while the next request was here already: each pair of request and reply then costs
  // the client and the server one send, not two. Sent before any wait for input.
  std::vector<uint8_t> heldReplies_;
  size_t budget_ = 0;  // bytes of the server's request budget this connection holds
  TFrameReader request_;
  TFrameWriter reply_;
};

}  // namespace vaskor
