// A scripted server on the loopback interface that speaks the wire frame format byte for byte, for the
// tests of everything that talks to a remote server. Every wait of the server is bounded, so a client
// that misbehaves fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/engine.h"
#include "engine/storage/sharing/wire.h"
#include "platform/net/socket.h"

namespace vaskor {
class TDataSession;
}

namespace vaskor::test {

constexpr int32_t kPeerWaitMs = 5000;
// The session id the scripted server hands out on connect.
constexpr int32_t kSessionId = 7;

// One client connection as the scripted server sees it.
class TPeerConnection {
 public:
  TPeerConnection(TDataEngine& engine, std::unique_ptr<TSocket> socket, TCipherContext& cipher);

  // Frames after the connect exchange of an encrypting client.
  bool Encrypted = false;

  // The next frame, decoded; the raw bytes stay in Raw().
  TFrameReader& Receive();
  // The next frame that is not a ping.
  TFrameReader& ReceiveRequest();
  const std::vector<uint8_t>& Raw() const { return raw_; }

  void Reply(uint16_t code, const std::function<void(TFrameWriter&)>& items = {});
  void Callback(const TCallback& callback);
  // A frame exactly as given (plain), for replies that no writer would make.
  void SendRaw(const std::vector<uint8_t>& frame);
  // The answer to a callback of `kind`.
  TCallback ReceiveAnswer(uint16_t kind);
  // True when the client closes the connection without sending anything more.
  bool ClientClosed();

 private:
  void Send();

  std::unique_ptr<TSocket> socket_;
  TCipherContext& cipher_;
  TFrameReader reader_;
  TFrameWriter writer_;
  std::vector<uint8_t> raw_;
};

// A server on 127.0.0.1 that runs one script per accepted connection, in order, on a thread of its own.
class TScriptedPeer {
 public:
  using TScript = std::function<void(TPeerConnection&)>;

  explicit TScriptedPeer(TDataEngine& engine);
  ~TScriptedPeer();

  int32_t Port() const { return listener_.LocalPort(); }

  void Run(std::vector<TScript> scripts);
  void Join();
  std::vector<std::string> Failures();

 private:
  void Fail(const std::string& text);

  TDataEngine& engine_;
  std::unique_ptr<TCipherContext> cipher_;
  TListenSocket listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

// Makes `session` a remote session on `peer` that logs in as "admin" with "secret".
void AimAtPeer(TDataSession& session, const TScriptedPeer& peer);

// ---- Server steps

void ServeConnect(TPeerConnection& peer, int64_t serverVersion = kEngineVersion, uint16_t refuse = 0);

struct TLoginBlock {
  std::string User;
  std::string Password;
};

// Reads and checks a login request: the block, its padding and its cipher.
TLoginBlock ReceiveLogin(TPeerConnection& peer, TDataEngine& engine);
void ServeLogin(TPeerConnection& peer, TDataEngine& engine, const std::string& user = "admin",
                const std::string& password = "secret");
void ServeLogout(TPeerConnection& peer);
void ServeReconnect(TPeerConnection& peer);
// A request whose reply has no items.
void ServeRequest(TPeerConnection& peer, uint16_t code);

// ---- What the client raised

struct TRaised {
  uint16_t Code = 0;
  bool Silent = false;
  std::string Server;
  std::string User;
  std::string Database;
  std::string Table;
  std::string Message;
  std::string Procedure;
  std::string Event;
  int32_t Line = 0;
  int32_t Column = 0;
  int32_t SocketError = 0;
};

// Runs `action` and catches what it raised; Code 0 and Silent false when it raised nothing.
TRaised CatchRaised(const std::function<void()>& action);

}  // namespace vaskor::test
