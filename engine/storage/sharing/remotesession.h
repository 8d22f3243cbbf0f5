// What a remote session adds to the engine session: the hooks through which it asks its owner (the
// component layer, or the server thread of a server-side session), the trace record, the silent abort and
// the ping thread. Invariant: every exchange on a session's connection runs under the session's request
// lock, the ping included, so frames of two requests never interleave on one connection.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/os.h"
#include "platform/rtl/datetime.h"
#include "platform/rtl/exception.h"

namespace vaskor {

class TDataSession;
class TSessionDatabase;

inline constexpr int32_t kDefaultRemotePort = 12005;
inline constexpr char kDefaultRemoteAddress[] = "127.0.0.1";
// The engine's default password: the key of encrypted frames and login blocks unless the session names
// another.
inline constexpr char kDefaultEncryptionPassword[] = "quintarbole";
inline constexpr uint16_t kDefaultRemoteTimeout = 300;      // seconds
inline constexpr uint16_t kDefaultRemotePingInterval = 60;  // seconds
// Every connect and reconnect of this program carries the same four bytes; the server keeps them with
// the session and re-attaches a session only to a client that shows them again.
inline constexpr std::array<uint8_t, 4> kClientTag = {0x56, 0x4B, 0x43, 0x54};

// The computer name followed by the decimal id of the current process.
std::string ClientIdentity();

// The end of an operation that the user declined (a reconnect, a reply waited for too long). Callers
// that show errors keep quiet about it; a request exchange turns it into VASKOR_REMOTECOMMLOST.
class ESilentAbort : public Exception {
 public:
  ESilentAbort() : Exception("Operation aborted") {}
};

// What the trace hook is told about each step of a connection.
enum TTraceEventType : uint8_t {
  teConnect = 0,
  teReconnect = 1,
  teDisconnect = 2,
  teSend = 3,
  teReceive = 4
};

// One trace entry. Texts are short strings (at most 255 characters); members that do not apply to the
// kind are zero or empty.
struct TTraceRecord {
  TDateTime EventDateTime = 0;
  TTraceEventType EventType = teConnect;
  int32_t Duration = 0;  // milliseconds, a tick-count difference
  bool Encrypted = false;
  uint8_t Compression = 0;
  std::string Host;
  std::string Address;
  int32_t Port = 0;
  std::string Service;
  std::string User;
  uint16_t RequestCode = 0;   // send only
  std::string RequestName;    // send only
  int32_t RequestSize = 0;    // send only: the frame's total length
  uint16_t ReplyCode = 0;     // receive only
  std::string ReplyCodeName;  // receive only
  int32_t ReplySize = 0;      // receive only: 27 + the decoded payload length
};

// The session's hooks. An empty hook is "not assigned". A server-side session's hooks reach the server
// thread of its current connection through `TDataSession::ServerThread`, which the server re-points
// with `AttachServerThread` when a client re-attaches.
// Login: user name and password in/out; true to go on.
using TRemoteLoginHook = std::function<bool(std::string& user, std::string& password)>;
// No reply within RemoteTimeout: set `stayConnected` to wait once more.
using TRemoteTimeoutHook = std::function<void(bool& stayConnected)>;
using TRemoteProgressHook = std::function<void(int64_t bytes, int percent)>;
using TRemoteTraceHook = std::function<void(const TTraceRecord& record)>;
// A reconnect is due: clear `continueReconnect` to give up, set `stopAsking` to be left alone afterwards.
using TRemoteReconnectHook = std::function<void(bool& continueReconnect, bool& stopAsking)>;
// A password is needed (server callback, encrypted table); true once passwords were added to try again.
using TSessionPasswordHook = std::function<bool()>;
using TProcedureProgressHook = std::function<void(const std::string& status, int percent, bool& abort)>;
// Server-side sessions: the directory of a server database, the user's rights on it (bits 0 to 10), and
// the check of one right (0 to 10) that raises when the user lacks it.
using TDatabasePathHook = std::function<void(const std::string& databaseName, std::string& directory)>;
using TDatabaseRightsHook = std::function<void(const std::string& databaseName, uint32_t& rights)>;
using TCheckRightHook = std::function<void(TSessionDatabase& database, uint8_t right)>;

struct TSessionHooks {
  TRemoteLoginHook Login;
  TRemoteTimeoutHook Timeout;
  TRemoteProgressHook SendProgress;
  TRemoteProgressHook ReceiveProgress;
  TRemoteTraceHook Trace;
  TRemoteReconnectHook Reconnect;
  TDatabasePathHook DatabasePath;
  TDatabaseRightsHook DatabaseRights;
  TCheckRightHook CheckRight;
  TSessionPasswordHook Password;
  TSessionPasswordHook SavedPassword;  // the hook in force when the session was marked an application session
  TProcedureProgressHook ProcedureProgress;
};

// The thread that sends the pings of one session: it sleeps on its event until the ping timer signals
// it, so the timer thread itself never waits for the request lock.
class TPingThread {
 public:
  explicit TPingThread(TDataSession& session);
  // Terminates, wakes and joins the thread.
  ~TPingThread();
  TPingThread(const TPingThread&) = delete;
  TPingThread& operator=(const TPingThread&) = delete;

  void Signal() { event_.Set(); }
  void Terminate();

 private:
  void Execute();

  TDataSession& session_;
  TSignalEvent event_;  // auto-reset
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace vaskor
