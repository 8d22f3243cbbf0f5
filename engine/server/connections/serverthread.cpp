// The main-port dispatch and the connect, reconnect, login and logout exchanges.
// Invariant: a refused connect or reconnect is answered by the bare header with its code and ends the
// connection; the user's connection count changes only when a logged-in session is attached or
// detached, and this connection gives back exactly what it took.
#include "engine/server/connections/serverthread.h"

#include <optional>

#include "engine/server/config/accesscheck.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/connectionio.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/dataserver.h"
#include "engine/server/handlers/blobfilterhandlers.h"
#include "engine/server/handlers/requestcontext.h"
#include "engine/server/handlers/statementhandlers.h"
#include "engine/server/logrecord.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {
namespace {

constexpr int64_t kSupportedMajorVersion = 4;

// Holds a request's pins on the session's handles until the request ends.
class TRequestScope {
 public:
  explicit TRequestScope(THandleTable& handles) : handles_(handles) { handles_.BeginRequest(); }
  ~TRequestScope() { handles_.EndRequest(); }
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;

 private:
  THandleTable& handles_;
};

}  // namespace

TServerThread::TServerThread(TDataServer& server) : TBaseThread(server, server) {}

std::unique_ptr<TBaseThread> NewServerThread(TDataServer& server) {
  return std::make_unique<TServerThread>(server);
}

std::vector<uint8_t> TServerThread::ServeFrames(TDataServer& server, std::vector<uint8_t> input) {
  std::vector<uint8_t> output;
  TServerThread thread(server);
  thread.ClientExecute(std::make_unique<TMemoryIO>(std::move(input), output));
  return output;
}

void TServerThread::ConnectionStarted() {
  TBaseThread::ConnectionStarted();
  userCounted_ = false;
  logoutPending_ = false;
}

void TServerThread::ConnectionEnded() {
  TBaseThread::ConnectionEnded();
  TServerSession* session = Session();
  TLogEntry entry;
  entry.Category = lcInformation;
  entry.Event = leDisconnect;
  entry.Message = "Connection closed";
  entry.ClientVersion = clientVersion_;
  entry.Address = clientAddress_;
  entry.Encrypted = encrypted_;
  entry.User = GetSessionUser();
  entry.ThreadId = ThreadId();
  entry.SessionId = session != nullptr ? session->SessionId() : 0;
  Server().LogEvent(std::move(entry));
  if (session == nullptr) return;
  if (logoutPending_) {
    Logout(*session);
    return;
  }
  if (userCounted_) Server().Configuration().RemoveUserConnection(session->UserName);
  userCounted_ = false;
  Server().DisconnectSession(session);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void TServerThread::DispatchRequest(uint16_t code, bool nested) {
  switch (code) {
    case REQUEST_CONNECTPARAMS:
      if (!HandleConnect(nested)) closeAfterReply_ = true;
      return;
    case REQUEST_PING:
      return;
    case REQUEST_RECONNECT:
      if (!HandleReconnect(nested)) closeAfterReply_ = true;
      return;
    case REQUEST_LOGOUT:
      HandleLogout(nested);
      return;
    default:
      break;
  }
  TServerSession* session = Session();
  if (session == nullptr) {
    ReplyInvalidRequest();
    return;
  }
  // A nested request runs inside the lock its outer request holds.
  std::optional<TSessionLock> lock;
  if (!nested) lock.emplace(*session);
  const TRequestScope scope(session->Handles);
  if (code == REQUEST_LOGIN) {
    HandleLogin(*session);
    return;
  }
  if (session->UserName.empty()) {
    ReplyInvalidRequest();
    return;
  }
  RunLoggedIn(*session, code);
}

TServerThread::THandler TServerThread::FindSessionHandler(uint16_t code) {
  switch (code) {
    case REQUEST_SESSIONPARAMS:
      return &TServerThread::SessionParams;
    case REQUEST_DELALLMEMTABLES:
      return &TServerThread::DeleteAllMemoryTables;
    case REQUEST_GETTABLENAMES:
      return &TServerThread::GetTableNames;
    case REQUEST_OPENDATADIR:
      return &TServerThread::OpenDatabase;
    case REQUEST_CLOSEDATADIR:
      return &TServerThread::CloseDatabase;
    case REQUEST_ADDPASSWORD:
      return &TServerThread::AddPassword;
    case REQUEST_DELPASSWORD:
      return &TServerThread::DeletePassword;
    case REQUEST_DELALLPASSWORDS:
      return &TServerThread::DeleteAllPasswords;
    case REQUEST_STARTTRANS:
      return &TServerThread::StartTransaction;
    case REQUEST_COMMITTRANS:
      return &TServerThread::CommitTransaction;
    case REQUEST_ROLLBACKTRANS:
      return &TServerThread::RollbackTransaction;
    case REQUEST_BACKUP:
      return &TServerThread::Backup;
    case REQUEST_BACKUPINFO:
      return &TServerThread::BackupInfo;
    case REQUEST_RESTORE:
      return &TServerThread::Restore;
    case REQUEST_CREATECURSOR:
      return &TServerThread::CreateCursor;
    case kRequestChangeOwnPassword:
      return &TServerThread::ChangePassword;
    case REQUEST_GETDBNAMES:
      return &TServerThread::GetDatabaseNames;
    case REQUEST_GETPROCNAMES:
      return &TServerThread::GetProcedureNames;
    case REQUEST_GETDBUSER:
      return &TServerThread::GetDatabaseUser;
    default:
      return nullptr;
  }
}

void TServerThread::RunLoggedIn(TServerSession& session, uint16_t code) {
  TRequestHandler cursorHandler = FindCursorHandler(code);
  if (cursorHandler == nullptr) cursorHandler = FindStatementHandler(code);
  if (cursorHandler == nullptr) cursorHandler = FindTableHandler(code);
  if (cursorHandler == nullptr) cursorHandler = FindServerInfoHandler(code);
  if (cursorHandler == nullptr) cursorHandler = FindBlobHandler(code);
  if (cursorHandler == nullptr) cursorHandler = FindFilterHandler(code);
  THandler handler = cursorHandler == nullptr ? FindSessionHandler(code) : nullptr;
  // Existence is asked of a database; served here while the cursor handlers do not serve it.
  if (cursorHandler == nullptr && code == REQUEST_TABLEEXISTS) handler = &TServerThread::TableExists;
  // Codes without a handler on this port (unknown ones, administration codes, the callback answer
  // outside a callback wait, and requests whose handlers are not part of this server yet).
  if (handler == nullptr && cursorHandler == nullptr) {
    ReplyInvalidRequest();
    return;
  }
  TRequestContext context{Engine(), session, session.Handles, Request(), Reply(), ClientVersion()};
  context.Nested = Nested();
  try {
    BeginReply(0);
    if (handler != nullptr) {
      (this->*handler)(session);
    } else {
      cursorHandler(context);
    }
  } catch (const std::exception& error) {
    ReplyError(error, context.ErrorInfo);
  }
}

// ---------------------------------------------------------------------------------------------
// Connect and reconnect

bool TServerThread::RefusedInState(bool nested) {
  // A connection has one session: a second connect or reconnect is a request in the wrong state.
  if (!nested && Session() == nullptr) return false;
  ReplyInvalidRequest();
  return true;
}

bool TServerThread::HandleConnect(bool nested) {
  if (RefusedInState(nested)) return false;
  try {
    ReadClientHello(false);
    if (clientVersion_ / 10000 != kSupportedMajorVersion) {
      Refuse(VASKOR_REMOTEVERSION, leClientVersion, "Connection rejected, incorrect client version");
      return false;
    }
    if (Server().EncryptedOnly() && !encrypted_) {
      Refuse(VASKOR_REMOTEENCRYPTREQ, leEncryptionRequired,
             "Connection rejected, encrypted connection required");
      return false;
    }
    if (AddressRefused(TAccessPort::Main, false)) return false;
    // The connection limit is the login's to test: until then the connection is one of those waiting
    // for login, which have a limit of their own.
    TServerSession* session = Server().CreateSession(*this);
    ReplyConnected(session->SessionId());
    Log(lcInformation, leConnect, "Connection accepted");
    return true;
  } catch (const std::exception& error) {
    ReplyError(error);
    return false;
  }
}

bool TServerThread::HandleReconnect(bool nested) {
  if (RefusedInState(nested)) return false;
  try {
    const uint32_t sessionId = ReadClientHello(true);
    if (Server().EncryptedOnly() && !encrypted_) {
      Refuse(VASKOR_REMOTEENCRYPTREQ, leEncryptionRequired,
             "Re-connection rejected, encrypted connection required", sessionId);
      return false;
    }
    // The session it names may still be attached to the connection it replaces: that one is not counted.
    if (!Server().CanConnect(sessionId)) {
      Refuse(VASKOR_REMOTEMAXCONNECT, leMaxConnections, "Re-connection rejected, max connections reached",
             sessionId);
      return false;
    }
    if (AddressRefused(TAccessPort::Main, true, sessionId)) return false;
    const TReconnectResult found = Server().ReconnectSession(*this, sessionId);
    if (found == TReconnectResult::Full) {
      Refuse(VASKOR_REMOTEMAXCONNECT, leMaxConnections, "Re-connection rejected, max connections reached",
             sessionId);
      return false;
    }
    if (found == TReconnectResult::NotFound) {
      Refuse(VASKOR_REMOTECONNECT, leReconnectFailed, "Re-connection rejected, session not found", sessionId);
      return false;
    }
    TServerSession& session = *Session();
    const TAccessVerdict user =
        CheckReconnectUser(Server().Configuration(), session.UserName, TAccessPort::Main);
    if (!user.Allowed()) {
      // Detached again at once: the session stays dead and this connection took no user connection.
      Refuse(user.Code, user.Event, user.Message);
      Server().DisconnectSession(&session);
      return false;
    }
    userCounted_ = true;
    SetLoggedIn();
    BeginReply(0);
    Log(user.Category, user.Event, user.Message);
    return true;
  } catch (const std::exception& error) {
    ReplyError(error);
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Login and logout

void TServerThread::HandleLogin(TServerSession& session) {
  // Logged in already: a second login is a request in the wrong state.
  if (!session.UserName.empty()) {
    ReplyInvalidRequest();
    return;
  }
  try {
    std::string user;
    const TAccessVerdict verdict = CheckLogin(TAccessPort::Main, user);
    if (!verdict.Allowed()) {
      RefuseLogin(verdict, user);
      return;
    }
    bool admitted = false;
    try {
      admitted = Server().LoginSession(&session, user);
    } catch (...) {
      Server().Configuration().RemoveUserConnection(user);
      session.UserName.clear();
      throw;
    }
    if (!admitted) {
      // Refused as a login past the user's limit is: the connection stays, not logged in.
      Server().Configuration().RemoveUserConnection(user);
      Refuse(VASKOR_REMOTEMAXCONNECT, leMaxConnections, "Connection rejected, max connections reached", 0,
             user);
      return;
    }
    userCounted_ = true;
    SetLoggedIn();
    BeginReply(0);
    Log(verdict.Category, verdict.Event, verdict.Message);
  } catch (const std::exception& error) {
    ReplyError(error);
  }
}

void TServerThread::HandleLogout(bool nested) {
  TServerSession* session = Session();
  // Before connect nothing is attached: the connection just ends, without a reply.
  if (session != nullptr && !nested) {
    Logout(*session);
  } else if (session != nullptr) {
    // The outer request still uses the session: it goes when the connection has ended.
    logoutPending_ = true;
  }
  CloseConnection();
}

void TServerThread::Logout(TServerSession& session) {
  logoutPending_ = false;
  Log(lcInformation, leLogout, "Logout");
  if (userCounted_) Server().Configuration().RemoveUserConnection(session.UserName);
  userCounted_ = false;
  Server().RemoveSession(&session);
}

}  // namespace vaskor
