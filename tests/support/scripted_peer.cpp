// The scripted loopback server and its steps: each step reads exactly the items the client writes, so a
// client that writes one item too many or too few fails the step that follows.
#include "tests/support/scripted_peer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/components/engineerror.h"
#include "engine/runtime/md5.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"

namespace vaskor::test {

// The connection borrows the cipher, so its owner must outlive it. One reader and one writer serve
// the whole connection: the reference that Receive returns shows the next frame after the next
// call.
TPeerConnection::TPeerConnection(TDataEngine& engine, std::unique_ptr<TSocket> socket, TCipherContext& cipher)
    : socket_(std::move(socket)), cipher_(cipher), reader_(engine), writer_(engine) {}

// A wait that passes kPeerWaitMs throws. Inside a script the exception ends that connection and
// lands in TScriptedPeer::Failures().
TFrameReader& TPeerConnection::Receive() {
  TTransferOptions options;
  options.TimeoutMs = kPeerWaitMs;
  if (reader_.Receive(*socket_, options).Status != frSuccess)
    throw std::runtime_error("the client sent no frame");
  // Copied before Decode runs, so Raw() gives the bytes as they arrived, still encrypted on an
  // encrypted connection.
  const auto raw = reader_.RawFrame();
  raw_.assign(raw.begin(), raw.end());
  reader_.Decode(Encrypted ? &cipher_ : nullptr);
  return reader_;
}

TFrameReader& TPeerConnection::ReceiveRequest() {
  // The bound is on the number of frames: a client that sends nothing but pings is given up after
  // 20 of them, at most about 100 seconds.
  for (int i = 0; i < 20; ++i) {
    TFrameReader& reader = Receive();
    if (reader.Code() != REQUEST_PING) return reader;
  }
  throw std::runtime_error("only pings came");
}

void TPeerConnection::Reply(uint16_t code, const std::function<void(TFrameWriter&)>& items) {
  writer_.Begin(code);
  if (items) items(writer_);
  Send();
}

void TPeerConnection::Callback(const TCallback& callback) {
  WriteCallback(writer_, callback, kEngineVersion);
  Send();
}

void TPeerConnection::SendRaw(const std::vector<uint8_t>& frame) {
  if (!socket_->SendAll(frame.data(), frame.size())) throw std::runtime_error("the client went away");
}

TCallback TPeerConnection::ReceiveAnswer(uint16_t kind) {
  TFrameReader& reader = Receive();
  if (reader.Code() != REQUEST_CALLBACKRESPONSE) throw std::runtime_error("no callback answer");
  TCallback answer;
  // The kind comes from the caller and is set before the read, so ReadCallbackAnswer knows which
  // answer it is taking.
  answer.Kind = kind;
  ReadCallbackAnswer(reader, answer);
  return answer;
}

bool TPeerConnection::ClientClosed() {
  // A socket also becomes ready when the other side closes, and the read then returns 0. A byte
  // that does arrive means the client sent more, and a timeout means it stayed connected; both
  // give false.
  if (socket_->WaitForData(kPeerWaitMs) != swReady) return false;
  uint8_t byte = 0;
  return socket_->Receive(&byte, 1) <= 0;
}

void TPeerConnection::Send() {
  // Encrypted is looked at for each frame as it goes out, so a step that changes it affects the
  // next frame and not the one already sent.
  writer_.Finish(
      {.CompressionLevel = 0, .PeerVersion = kEngineVersion, .Cipher = Encrypted ? &cipher_ : nullptr});
  const auto frame = writer_.Frame();
  if (!socket_->SendAll(frame.data(), frame.size())) throw std::runtime_error("the client went away");
}

TScriptedPeer::TScriptedPeer(TDataEngine& engine) : engine_(engine) {
  const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
  cipher_ = engine.CryptoInit(key.data(), key.size());
  // Port 0 lets the system pick a free port, which Port() then reports. Listening starts here and
  // not in Run, so the port is known before the thread exists.
  if (!listener_.Listen("127.0.0.1", 0)) throw std::runtime_error("no loopback listener");
}

TScriptedPeer::~TScriptedPeer() {
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the program.
  Join();
}

void TScriptedPeer::Run(std::vector<TScript> scripts) {
  // Call Join before a second Run: assigning to a joinable std::thread ends the program.
  thread_ = std::thread([this, scripts = std::move(scripts)] {
    for (const TScript& script : scripts) {
      std::unique_ptr<TSocket> socket = listener_.Accept(kPeerWaitMs);
      if (socket == nullptr) {
        Fail("the client did not connect");
        // Without a connection the remaining scripts are dropped, while a script that throws ends
        // just its own connection and the next one is still accepted.
        return;
      }
      // Made anew for each script, so Encrypted starts false and the socket is released before the
      // next Accept.
      TPeerConnection connection(engine_, std::move(socket), *cipher_);
      try {
        script(connection);
      } catch (const std::exception& error) {
        Fail(error.what());
      }
    }
  });
}

void TScriptedPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TScriptedPeer::Failures() {
  // The list is complete only after Join, since a running script can still add to it.
  std::lock_guard<std::mutex> guard(mutex_);
  return failures_;
}

void TScriptedPeer::Fail(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_.push_back(text);
}

void ServeConnect(TPeerConnection& peer, int64_t serverVersion, uint16_t refuse) {
  TFrameReader& request = peer.Receive();
  EXPECT_EQ(request.Code(), REQUEST_CONNECTPARAMS);
  EXPECT_EQ(request.ReadInt64(), kEngineVersion);
  // Read here because the items must be taken in order, but applied after the reply has gone.
  const bool encrypted = request.ReadBool();
  EXPECT_EQ(request.ReadString(), ClientIdentity());
  const auto tag = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.end()),
            std::vector<uint8_t>(kClientTag.begin(), kClientTag.end()));
  if (refuse != 0) {
    peer.Reply(refuse);
    return;
  }
  peer.Reply(0, [&](TFrameWriter& w) {
    w.WriteInt32(kSessionId);
    w.WriteInt64(serverVersion);
    // A server version below kWireVersionServerFlag sends no such item, so the client is tested
    // against the shorter reply as well.
    if (serverVersion >= kWireVersionServerFlag) w.WriteInt32(1);
    w.WriteStringParam("REDOZODORIV");
  });
  // Set last because the connect reply itself travels plain. A refused connect returns earlier and
  // leaves the flag alone.
  peer.Encrypted = encrypted;
}

// The decrypted block is a length byte and the user, a length byte and the password, then zeros up
// to a multiple of 8. For "admin" and "secret" that is 1 + 5 + 1 + 6 = 13 bytes, padded to 16.
TLoginBlock ReceiveLogin(TPeerConnection& peer, TDataEngine& engine) {
  TFrameReader& request = peer.Receive();
  if (request.Code() != REQUEST_LOGIN) throw std::runtime_error("no login");
  const int32_t length = request.ReadInt32();
  const auto span = request.ReadParamSpan();
  std::vector<uint8_t> block(span.begin(), span.end());
  EXPECT_EQ(block.size(), static_cast<size_t>(length));
  EXPECT_EQ(block.size() % 8, 0u);
  // Always under the cipher of the encryption password, whether frames are encrypted or not.
  const TMD5Digest key = MD5DigestString(kDefaultEncryptionPassword);
  auto cipher = engine.CryptoInit(key.data(), key.size());
  engine.DecryptBuffer(*cipher, block.data(), block.size());
  TLoginBlock login;
  // The 2 stands for both length bytes, so the password's length byte can be read below without
  // passing the end.
  if (block.empty() || block[0] + 2u > block.size()) throw std::runtime_error("bad login block");
  login.User.assign(block.begin() + 1, block.begin() + 1 + block[0]);
  // Index of the password's length byte: 6 for "admin".
  const size_t at = 1 + block[0];
  if (at + 1 + block[at] > block.size()) throw std::runtime_error("bad login block");
  login.Password.assign(block.begin() + static_cast<ptrdiff_t>(at) + 1,
                        block.begin() + static_cast<ptrdiff_t>(at) + 1 + block[at]);
  EXPECT_EQ(block.size(), (login.User.size() + login.Password.size() + 2 + 7) / 8 * 8);
  for (size_t i = at + 1 + block[at]; i < block.size(); ++i) EXPECT_EQ(block[i], 0) << "padding byte " << i;
  return login;
}

void ServeLogin(TPeerConnection& peer, TDataEngine& engine, const std::string& user,
                const std::string& password) {
  const TLoginBlock login = ReceiveLogin(peer, engine);
  EXPECT_EQ(login.User, user);
  EXPECT_EQ(login.Password, password);
  // The mismatches above are non-fatal, so the client still gets its login accepted and the test
  // goes on.
  peer.Reply(0);
}

void ServeLogout(TPeerConnection& peer) {
  EXPECT_EQ(peer.ReceiveRequest().Code(), REQUEST_LOGOUT);
  EXPECT_TRUE(peer.ClientClosed()) << "after the logout the client closes without waiting for a reply";
}

void ServeReconnect(TPeerConnection& peer) {
  TFrameReader& request = peer.Receive();
  EXPECT_EQ(request.Code(), REQUEST_RECONNECT);
  EXPECT_EQ(request.ReadInt64(), kEngineVersion);
  EXPECT_EQ(request.ReadInt32(), kSessionId);
  EXPECT_FALSE(request.ReadBool());
  EXPECT_EQ(request.ReadString(), ClientIdentity());
  const auto tag = request.ReadParamSpan();
  EXPECT_EQ(std::vector<uint8_t>(tag.begin(), tag.end()),
            std::vector<uint8_t>(kClientTag.begin(), kClientTag.end()));
  peer.Reply(0);
}

void AimAtPeer(TDataSession& session, const TScriptedPeer& peer) {
  // Port and credentials match TScriptedPeer and the defaults of ServeLogin; the host address
  // stays as the session has it.
  session.SetRemote(true);
  session.SetRemotePort(peer.Port());
  session.SetRemoteUser("admin");
  session.SetRemotePassword("secret");
}

void ServeRequest(TPeerConnection& peer, uint16_t code) {
  EXPECT_EQ(peer.ReceiveRequest().Code(), code);
  peer.Reply(0);
}

TRaised CatchRaised(const std::function<void()>& action) {
  TRaised raised;
  try {
    action();
  } catch (const EVASKOREngineError& error) {
    raised.Code = error.ErrorCode;
    raised.Server = error.ErrorServer;
    raised.User = error.ErrorUser;
    raised.Database = error.ErrorDatabase;
    raised.Table = error.ErrorTable;
    raised.Message = error.ErrorMessage;
    raised.Procedure = error.ErrorProcedure;
    raised.Event = error.ErrorEvent;
    raised.Line = error.ErrorLine;
    raised.Column = error.ErrorColumn;
    raised.SocketError = error.SocketErrorCode;
  } catch (const ESilentAbort&) {
    raised.Silent = true;
  }
  return raised;
}

}  // namespace vaskor::test
