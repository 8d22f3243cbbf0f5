// An in-process database server for tests: a server engine with its configuration in a temporary
// folder, listening on 127.0.0.1 at a port the system picks, a log that records every entry, and
// remote client sessions and raw frame clients aimed at it. Every wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/server/config/serverconfig.h"
#include "engine/server/dataserver.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/wire.h"
#include "platform/net/socket.h"
#include "tests/support/temp_dir.h"

namespace vaskor {
class TDataSession;
}

namespace vaskor::test {

inline constexpr int32_t kClientWaitMs = 5000;
// A database user's rights set with only the read right.
inline constexpr int32_t kReadRight = 1;

struct TServerLogged {
  uint8_t Category = 0;
  uint8_t Event = 0;
  std::string Message;
  std::string User;
  uint16_t RequestCode = 0;
  uint32_t SessionId = 0;
};

class TServerHost {
 public:
  // `configure` changes the settings before the engine starts; `prepare` the configuration file the
  // server then reads (for what the server takes only at its start, such as the sweep interval).
  explicit TServerHost(const std::function<void(TServerSettings&)>& configure = {},
                       const std::function<void(TConfigSettings&)>& prepare = {});
  ~TServerHost();
  TServerHost(const TServerHost&) = delete;
  TServerHost& operator=(const TServerHost&) = delete;

  // Stops the engine (and with it the server); idempotent.
  void Stop();
  TDataEngine& Engine() { return engine_; }
  TDataServer& Server();
  int32_t Port();
  const TempDir& Folder() const { return dir_; }
  // The configured database "Shop" (folder Folder()/shop) that user "mara" may read and change.
  std::string ShopPath() const { return dir_ / "shop"; }

  std::vector<TServerLogged> Log();
  // The entries whose event is `event`.
  std::vector<TServerLogged> Events(uint8_t event);

 private:
  TempDir dir_;
  TDataEngine engine_;
  std::mutex logLock_;
  std::vector<TServerLogged> log_;
  bool stopped_ = false;
};

// Table-lock retries of a few seconds, for many clients at work on one table (the host's own retries
// fail at once): a conflict waits out the other's short hold under any load, yet a lock that is never
// released still fails in bounded time.
void UsePatientTableLocks(TDataEngine& engine);

// Creates the table `name` (Name string 20, Amount integer, primary index) in the folder.
void CreateTableFiles(const std::string& folder, const std::string& name);

// The login block of `user` and `password`, padded and under the cipher of the default encryption
// password, as a remote session sends it.
std::vector<uint8_t> LoginBlock(TDataEngine& engine, const std::string& user, const std::string& password);

// A remote session of `engine` aimed at the host, logging in as `user`.
void AimAtHost(TDataSession& session, TServerHost& host, const std::string& user = "mara",
               const std::string& password = "ink");

// Frames written and read by hand, for the exchanges a remote session would never make.
class TRawClient {
 public:
  explicit TRawClient(TDataEngine& engine) : writer_(engine), reader_(engine) {}
  bool Connect(int32_t port);
  // Sends one request (`items` writes its items), plain or under `cipher`.
  bool Send(uint16_t code, const std::function<void(TFrameWriter&)>& items = {},
            int64_t peerVersion = kEngineVersion, TCipherContext* cipher = nullptr);
  bool SendBytes(const std::vector<uint8_t>& bytes);
  // The next reply, decoded; false when none came within kClientWaitMs or the server closed.
  bool Receive(TCipherContext* cipher = nullptr);
  TFrameReader& Reply() { return reader_; }
  // True when the server closes the connection without sending anything more.
  bool ClosedByServer();
  // The connect request of a client of `version`; the reply's code.
  uint16_t ConnectAs(int64_t version, bool encrypted = false);
  // A login with the block under the server's default key; the reply's code, or -1 without reply.
  int32_t Login(const std::string& user, const std::string& password);
  TSocket& Socket() { return socket_; }

 private:
  TSocket socket_;
  TFrameWriter writer_;
  TFrameReader reader_;
};

}  // namespace vaskor::test
