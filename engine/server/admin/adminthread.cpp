// The administration-port dispatch and its connect, reconnect, login and logout exchanges.
// Invariant: a refused connect or reconnect is answered by the bare header with its code and ends the
// connection; three invalid logins end it too, as on the main port.
#include "engine/server/admin/adminthread.h"

#include <algorithm>

#include "engine/server/admin/adminsession.h"
#include "engine/server/config/accesscheck.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/connectionio.h"
#include "engine/server/connections/serverthread.h"
#include "engine/server/dataserver.h"
#include "engine/server/logrecord.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"

namespace vaskor {
namespace {

// Serves one administration connection as a small state machine driven by DispatchRequest. Connect
// or reconnect attaches a session, login gives that session a user name, and only then does
// FindHandler choose the method that answers a request. The attached session and userCounted_
// carry the state between requests. Logout removes the session, while a connection that merely
// ends detaches it, so that a later reconnect can find it by its id.
constexpr int64_t kAdminMajorVersion = 4;

}  // namespace

TAdminThread::TAdminThread(TDataServer& server) : TBaseThread(server, server) {}

std::unique_ptr<TBaseThread> NewAdminThread(TDataServer& server) {
  return std::make_unique<TAdminThread>(server);
}

// The thread is local and ClientExecute runs to the end of the input before output is returned, so
// the memory connection's reference to output stays valid throughout.
std::vector<uint8_t> TAdminThread::ServeFrames(TDataServer& server, std::vector<uint8_t> input) {
  std::vector<uint8_t> output;
  TAdminThread thread(server);
  thread.ClientExecute(std::make_unique<TMemoryIO>(std::move(input), output));
  return output;
}

// Starts with no session and no counted user, so nothing held for an earlier connection can be
// given back by this one.
void TAdminThread::ConnectionStarted() {
  TBaseThread::ConnectionStarted();
  SetAdminSession(nullptr);
  userCounted_ = false;
}

void TAdminThread::ConnectionEnded() {
  TBaseThread::ConnectionEnded();
  TAdminSession* session = AdminSession();
  AdminLog(lcInformation, leDisconnect, "Admin connection closed");
  if (session == nullptr) return;
  // The flag is false before login and after a logout, so the count drops only for a connection
  // that raised it. UserName is read here, before the session is detached, because the registry
  // may free a detached session.
  if (userCounted_) Server().Configuration().RemoveUserConnection(session->UserName);
  userCounted_ = false;
  Server().DisconnectAdminSession(session);
}

std::string TAdminThread::GetSessionUser() const {
  const TAdminSession* session = AdminSession();
  return session != nullptr ? session->UserName : std::string();
}

uint32_t TAdminThread::GetSessionId() const {
  const TAdminSession* session = AdminSession();
  return session != nullptr ? session->SessionId() : 0;
}

void TAdminThread::AdminLog(TLogCategory category, TLogEventType event, const std::string& message,
                            const std::string& user) {
  Log(category, event, message, 0, user);
}

void TAdminThread::DispatchRequest(uint16_t code, bool nested) {
  // No administration request raises a callback, so none is ever nested.
  if (nested) {
    ReplyInvalidRequest();
    return;
  }
  switch (code) {
    case REQUEST_CONNECTPARAMS:
      // False means refused and closes the connection after the reply. A connect in the wrong
      // state returns true, so the existing session carries on.
      if (!HandleConnect()) closeAfterReply_ = true;
      return;
    case REQUEST_PING:
      // A ping returns before LastUse is touched, so it does not count as use of the session.
      return;
    case REQUEST_RECONNECT:
      if (!HandleReconnect()) closeAfterReply_ = true;
      return;
    case REQUEST_LOGOUT:
      HandleLogout();
      return;
    default:
      break;
  }
  TAdminSession* session = AdminSession();
  if (session == nullptr) {
    ReplyInvalidRequest();
    return;
  }
  if (code == REQUEST_LOGIN) {
    HandleLogin(*session);
    return;
  }
  // An empty user name means nobody has logged in; such a request gets the same answer as an
  // unknown code.
  const THandler handler = session->UserName.empty() ? nullptr : FindHandler(code);
  if (handler == nullptr) {
    ReplyInvalidRequest();
    return;
  }
  session->LastUse = Server().GetDateTime();
  try {
    // The reply is opened as a success before the handler runs; an exception from the handler is
    // answered through ReplyError instead.
    BeginReply(0);
    (this->*handler)();
  } catch (const std::exception& error) {
    ReplyError(error);
  }
}

// ---------------------------------------------------------------------------------------------
// Connect, reconnect, login and logout

bool TAdminThread::HandleConnect() {
  // A connection has one session: a second connect is a request in the wrong state.
  if (AdminSession() != nullptr) {
    ReplyInvalidRequest();
    return true;
  }
  try {
    ReadClientHello(false);
    // Integer division leaves the major version: 40000 to 49999 give 4 and pass, 39999 gives 3 and
    // is refused.
    if (clientVersion_ / 10000 != kAdminMajorVersion) {
      Refuse(VASKOR_REMOTEVERSION, leClientVersion, "Connection rejected, incorrect client version");
      return false;
    }
    if (!encrypted_) {
      Refuse(VASKOR_REMOTEENCRYPTREQ, leEncryptionRequired,
             "Admin connection rejected, encrypted connection required");
      return false;
    }
    if (AddressRefused(TAccessPort::Admin, false)) return false;
    // Created only after the checks above, so a refused connect leaves no session in the registry.
    TAdminSession* session = Server().CreateAdminSession(*this);
    ReplyConnected(session->SessionId());
    AdminLog(lcInformation, leConnect, "Admin connection accepted");
    return true;
  } catch (const std::exception& error) {
    ReplyError(error);
    return false;
  }
}

bool TAdminThread::HandleReconnect() {
  if (AdminSession() != nullptr) {
    ReplyInvalidRequest();
    return true;
  }
  try {
    const uint32_t sessionId = ReadClientHello(true);
    if (!encrypted_) {
      Refuse(VASKOR_REMOTEENCRYPTREQ, leEncryptionRequired,
             "Admin re-connection rejected, encrypted connection required");
      return false;
    }
    if (AddressRefused(TAccessPort::Admin, true)) return false;
    // On success the session found is attached to this thread, which is why AdminSession() can be
    // dereferenced below.
    if (!Server().ReconnectAdminSession(*this, sessionId)) {
      Refuse(VASKOR_REMOTECONNECT, leReconnectFailed, "Admin re-connection rejected, session not found");
      return false;
    }
    TAdminSession& session = *AdminSession();
    const TAccessVerdict user =
        CheckReconnectUser(Server().Configuration(), session.UserName, TAccessPort::Admin);
    if (!user.Allowed()) {
      Refuse(user.Code, user.Event, user.Message);
      // The session was already attached, so it is detached again. userCounted_ is still false, so
      // the end of the connection gives back no user connection.
      Server().DisconnectAdminSession(&session);
      return false;
    }
    userCounted_ = true;
    SetLoggedIn();
    BeginReply(0);
    AdminLog(user.Category, user.Event, user.Message);
    return true;
  } catch (const std::exception& error) {
    ReplyError(error);
    return false;
  }
}

void TAdminThread::HandleLogin(TAdminSession& session) {
  // A second login would count another connection, while userCounted_ can record only one.
  if (!session.UserName.empty()) {
    ReplyInvalidRequest();
    return;
  }
  try {
    std::string user;
    const TAccessVerdict verdict = CheckLogin(TAccessPort::Admin, user);
    if (!verdict.Allowed()) {
      RefuseLogin(verdict, user);
      return;
    }
    Server().LoginAdminSession(&session, user);
    // CheckLogin has already counted the connection; from here this thread owes its return.
    userCounted_ = true;
    SetLoggedIn();
    BeginReply(0);
    AdminLog(verdict.Category, verdict.Event, verdict.Message);
  } catch (const std::exception& error) {
    ReplyError(error);
  }
}

void TAdminThread::HandleLogout() {
  TAdminSession* session = AdminSession();
  if (session != nullptr) {
    AdminLog(lcInformation, leLogout, "Logout");
    if (userCounted_) Server().Configuration().RemoveUserConnection(session->UserName);
    // Cleared so that ConnectionEnded does not give the same connection back again.
    userCounted_ = false;
    Server().RemoveAdminSession(session);
  }
  CloseConnection();
}

}  // namespace vaskor
