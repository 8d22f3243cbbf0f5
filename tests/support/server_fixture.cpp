// The in-process server host and raw frame clients of the server tests.
#include "tests/support/server_fixture.h"

#include <gtest/gtest.h>

#include "engine/runtime/md5.h"
#include "engine/server/config/configmodel.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"
#include "tests/support/storage_fixture.h"

namespace vaskor::test {

// Prepares everything a client could meet before the listeners open: settings, an optional stored
// configuration, the log hook, the engine, then the accounts and the database. Both ports are 0,
// so the real one is known only after the start, through Port().
TServerHost::TServerHost(const std::function<void(TServerSettings&)>& configure,
                         const std::function<void(TConfigSettings&)>& prepare) {
  TServerSettings settings;
  settings.ServerMainAddress = "127.0.0.1";
  settings.ServerMainPort = 0;
  settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerAdminPort = 0;
  settings.ServerConfigFileName = dir_ / "korsvc";
  if (configure) configure(settings);
  // Must run before the engine starts, under the same file name and password the server gets from
  // `settings`. It loads first and changes a copy, so values `prepare` leaves alone stay as
  // loaded.
  if (prepare) {
    TConfiguration config;
    config.SetFileName(ConfigurationFileName(settings.ServerConfigFileName));
    config.SetPassword(settings.ServerConfigPassword);
    config.Load();
    TConfigSettings stored = config.GetSettings();
    prepare(stored);
    config.ModifySettings(stored);
  }
  engine_.SetServerEngine(true);
  UseShortLockRetries(engine_);
  // Set before Start so that entries logged during the start are kept too. The lock pairs with the
  // one in Log(), since entries can arrive while a test reads. The offsets are the record's
  // layout: the user's length byte at 344 and its 30 characters end at 375, where the request code
  // begins.
  engine_.SetServerLogEventHook([this](const TServerLogRecord& record) {
    std::lock_guard<std::mutex> guard(logLock_);
    log_.push_back({record[8], record[9], GetShortString(record.data() + 10, 255),
                    GetShortString(record.data() + 344, 30), GetUInt16LE(record.data() + 375),
                    GetUInt32LE(record.data() + 412)});
  });
  RegisterDataServer();
  engine_.Start("vaskor.lck", settings);
  TConfiguration& config = Server().Configuration();
  config.AddUser("mara", "ink", 100, false, "");
  config.AddUser("boss", "key", 100, true, "");
  bool failed = false;
  config.AddDatabase("Shop", "the shop", ShopPath(), failed);
  config.AddDatabaseUser("Shop", "mara", kAllDatabaseRights);
  // The listeners open last, so no client can try to log in before its account and rights exist.
  engine_.StartAdminListener();
  engine_.StartMainListener();
}

TServerHost::~TServerHost() {
  // Members die in reverse order, the log and its mutex before the engine, so the engine must stop
  // here while the hook can still use them.
  Stop();
}

void TServerHost::Stop() {
  if (stopped_) return;
  stopped_ = true;
  engine_.Stop();
}

TDataServer& TServerHost::Server() {
  auto* server = dynamic_cast<TDataServer*>(engine_.Server());
  if (server == nullptr) throw std::runtime_error("no server");
  return *server;
}

int32_t TServerHost::Port() {
  return Server().MainPort();
}

// Returns a copy made under the lock, so callers can walk it while the server goes on logging.
std::vector<TServerLogged> TServerHost::Log() {
  std::lock_guard<std::mutex> guard(logLock_);
  return log_;
}

std::vector<TServerLogged> TServerHost::Events(uint8_t event) {
  std::vector<TServerLogged> found;
  for (const TServerLogged& entry : Log()) {
    if (entry.Event == event) found.push_back(entry);
  }
  return found;
}

void UsePatientTableLocks(TDataEngine& engine) {
  // 2000 retries with waits of 3 ms come to about 6 seconds for each kind of lock.
  engine.SetTableReadLockRetryCount(2000);
  engine.SetTableReadLockWaitTime(3);
  engine.SetTableWriteLockRetryCount(2000);
  engine.SetTableWriteLockWaitTime(3);
  engine.SetTableTransLockRetryCount(2000);
  engine.SetTableTransLockWaitTime(3);
}

// Works through a local engine of its own, which is stopped before returning, so no session of it
// is left holding the new table.
void CreateTableFiles(const std::string& folder, const std::string& name) {
  TDataEngine engine;
  engine.Start("vaskor.lck", TServerSettings{});
  TDataSession* session = engine.CreateSession();
  auto* db = dynamic_cast<TDataDirectory*>(session->OpenDatabase("Make", folder, false, false, false));
  const std::vector<TFieldDescriptor> fields = NameAmountFields();
  db->CloseTable(db->CreateTable(name, "", {}, fields, 0, PrimaryAndTextIndexes()), false);
  engine.FreeSession(session);
  engine.Stop();
}

// Only stores the connection settings. The host must already be listening, because its port is
// read here.
void AimAtHost(TDataSession& session, TServerHost& host, const std::string& user,
               const std::string& password) {
  session.SetRemote(true);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(host.Port());
  session.SetRemoteUser(user);
  session.SetRemotePassword(password);
  session.SetRemoteTimeout(10);
}

bool TRawClient::Connect(int32_t port) {
  return socket_.Connect({.Address = "127.0.0.1", .Port = port}, kClientWaitMs);
}

bool TRawClient::Send(uint16_t code, const std::function<void(TFrameWriter&)>& items, int64_t peerVersion,
                      TCipherContext* cipher) {
  writer_.Begin(code);
  if (items) items(writer_);
  writer_.Finish({.CompressionLevel = 0, .PeerVersion = peerVersion, .Cipher = cipher});
  const auto frame = writer_.Frame();
  return socket_.SendAll(frame.data(), frame.size(), kClientWaitMs);
}

bool TRawClient::SendBytes(const std::vector<uint8_t>& bytes) {
  return socket_.SendAll(bytes.data(), bytes.size(), kClientWaitMs);
}

bool TRawClient::Receive(TCipherContext* cipher) {
  TTransferOptions options;
  options.TimeoutMs = kClientWaitMs;
  if (reader_.Receive(socket_, options).Status != frSuccess) return false;
  reader_.Decode(cipher);
  return true;
}

// A socket that becomes ready yet yields no byte has been closed or reset. A timeout or an
// arriving byte gives false, and that byte is consumed.
bool TRawClient::ClosedByServer() {
  if (socket_.WaitForData(kClientWaitMs) != swReady) return false;
  uint8_t byte = 0;
  return socket_.Receive(&byte, 1) <= 0;
}

uint16_t TRawClient::ConnectAs(int64_t version, bool encrypted) {
  Send(REQUEST_CONNECTPARAMS, [&](TFrameWriter& w) {
    w.WriteInt64(version);
    w.WriteBool(encrypted);
    w.WriteStringParam(ClientIdentity());
    w.WriteParam(kClientTag.data(), kClientTag.size());
  });
  // 0xFFFF stands for no reply, whether the send or the receive failed.
  if (!Receive()) return 0xFFFF;
  return reader_.Code();
}

std::vector<uint8_t> LoginBlock(TDataEngine& engine, const std::string& user, const std::string& password) {
  // Two length bytes plus both texts, rounded up to a multiple of 8: "mara" and "ink" need 9 bytes
  // and get 16. The password's length then sits at 5, its text at 6 to 8, and zeros fill the rest.
  // Each length is one byte, so neither text may exceed 255 characters.
  std::vector<uint8_t> block((user.size() + password.size() + 2 + 7) / 8 * 8, 0);
  block[0] = static_cast<uint8_t>(user.size());
  std::copy(user.begin(), user.end(), block.begin() + 1);
  block[1 + user.size()] = static_cast<uint8_t>(password.size());
  std::copy(password.begin(), password.end(), block.begin() + 2 + static_cast<ptrdiff_t>(user.size()));
  const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
  auto cipher = engine.CryptoInit(key.data(), key.size());
  engine.EncryptBuffer(*cipher, block.data(), block.size());
  return block;
}

// Only the block is encrypted; the frame around it goes plain, with the padded size ahead of the
// block. The result is wider than a reply code so that -1 cannot collide with one.
int32_t TRawClient::Login(const std::string& user, const std::string& password) {
  const std::vector<uint8_t> block = LoginBlock(writer_.DataEngine(), user, password);
  Send(REQUEST_LOGIN, [&](TFrameWriter& w) {
    w.WriteInt32(static_cast<int32_t>(block.size()));
    w.WriteParam(block.data(), block.size());
  });
  if (!Receive()) return -1;
  return reader_.Code();
}

}  // namespace vaskor::test
