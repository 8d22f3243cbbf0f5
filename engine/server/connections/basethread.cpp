// The request loop of a server connection.
// Invariant: a request's buffers are counted against the server's budget from the moment its length
// is known until it has been answered, and a reply goes out under a deadline, so neither a slow
// reader nor a slow writer can hold a worker or memory without bound.
#include "engine/server/connections/basethread.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "engine/runtime/paths.h"
#include "engine/runtime/steps.h"
#include "engine/server/config/accesscheck.h"
#include "engine/server/connections/connectionio.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/logrecord.h"
#include "engine/storage/engine.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// The digest that opens a frame is copied whole into a TMD5Digest, so this must stay the 16 bytes
// of an MD5 value.
constexpr size_t kSignatureLength = 16;
// The least that must arrive before a frame can be judged: everything up to and including its
// 4-byte total length.
constexpr size_t kFrameStartLength = kFrameTotalOffset + 4;
// The most replies held back for one send.
constexpr size_t kHeldRepliesLimit = 64 * 1024;

// Ticks left until `deadline`, at least 0.
int32_t Remaining(uint32_t deadline) {
  // The subtraction is unsigned and only its result is read as signed, so a tick counter that
  // wraps does no harm: with a deadline of 0x10 and a count of 0xFFFFFFF0 the result is 32. This
  // holds only for spans below 2^31 ticks.
  const int32_t left = static_cast<int32_t>(deadline - GetTicks());
  return left > 0 ? left : 0;
}

// The connection whose loop runs on this thread: only that thread may send its held replies.
thread_local TBaseThread* servingConnection = nullptr;

// Codes that are answered to the client like other errors but leave no "Engine error" line in the
// log.
bool SilentCode(uint16_t code) {
  return code == VASKOR_KEYORRECDELETED || code == VASKOR_NOCURRREC || code == VASKOR_RECNOTFOUND ||
         code == VASKOR_KEYVIOL;
}

}  // namespace

TBaseThread::TBaseThread(TDataServer& server, TConnectionHost& host)
    : server_(server), host_(host), engine_(host.Engine()), request_(host.Engine()), reply_(host.Engine()) {}

// Gives back whatever is still counted for this connection, which would otherwise stay taken from
// the budget all connections share.
TBaseThread::~TBaseThread() {
  ReleaseBudget();
}

// ---------------------------------------------------------------------------------------------
// Connection life

void TBaseThread::ClientExecute(std::unique_ptr<TConnectionIO> io) {
  {
    // Setting io_ and looking at the stop flags happen under one lock. Terminate stores its flag
    // before it takes this lock, so either the flag is seen here or CloseConnection finds io_ and
    // shuts it down; a stop cannot fall between the two.
    std::lock_guard<std::mutex> guard(ioLock_);
    io_ = std::move(io);
    if (terminated_.load() || closeBeforeLogin_) io_->Shutdown();
  }
  loggedIn_.store(false);
  // The previous value is put back at the end, so a loop run inside another on the same thread
  // does not take the outer one's right to flush.
  TBaseThread* const outer = std::exchange(servingConnection, this);
  limits_ = host_.Limits();
  // Both deadlines are fixed once per connection; requests that arrive later do not move them.
  loginDeadline_ = GetTicks() + limits_.LoginDeadlineMs;
  connectDeadline_ = GetTicks() + limits_.ConnectDeadlineMs;
  threadId_ = GetThreadIdent();
  bool started = false;
  try {
    if (!Terminated() && Connected()) {
      ConnectionStarted();
      started = true;
    }
    while (!Terminated() && Connected()) {
      int received = 2;
      try {
        received = ReceiveRequest();
      } catch (...) {
        // A throw while receiving leaves the position in the stream unknown, so no further frame
        // can be read and the connection is closed rather than answered.
        LogInternal("Internal error receiving request", FailureMessage(std::current_exception()));
        CloseConnection();
        continue;
      }
      // 0 (time ran out) and 2 (broken, malformed or refused) end the connection alike, without a
      // reply.
      if (received != 1) {
        ReleaseBudget();
        CloseConnection();
        continue;
      }
      try {
        ProcessRequest();
      } catch (...) {
        // Kept as a pointer because the error is used twice: rethrown to find an engine code worth
        // logging, then turned into text for the internal entry. What does not derive from
        // std::exception gets only the second entry.
        const std::exception_ptr error = std::current_exception();
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          TRemoteError items;
          const uint16_t code = RemoteErrorFromException(e, items);
          if (!SilentCode(code)) Log(lcError, leRequestError, "Engine error [" + std::string(e.what()) + "]");
        } catch (...) {
        }
        LogInternal("Internal error processing request", FailureMessage(error));
        CloseConnection();
      }
      TrimBudget();
      request_.Shrink();
      reply_.Shrink();
    }
  } catch (...) {
    LogInternal("Internal error", FailureMessage(std::current_exception()));
  }
  // A connection ended before it started (a stop as it was handed over) has nothing to end.
  try {
    if (started) ConnectionEnded();
  } catch (...) {
    LogInternal("Internal error", FailureMessage(std::current_exception()));
  }
  // Reached however the loop ended, since the failures above are caught. Replies still held are
  // dropped here, not sent.
  ReleaseBudget();
  loggedIn_.store(false);
  heldReplies_.clear();
  servingConnection = outer;
  // io_ is closed and destroyed under the lock, so another thread in CloseConnection or Connected
  // sees either a live object or null.
  std::lock_guard<std::mutex> guard(ioLock_);
  if (io_ != nullptr) io_->Close();
  io_.reset();
}

// The flush has to come before the flag: SendBytes gives up as soon as terminated_ is set, so the
// flush inside CloseConnection would then send nothing.
void TBaseThread::Terminate() {
  // On the connection's own thread, the replies held back go first: their requests were served.
  if (servingConnection == this) FlushHeldReplies();
  terminated_.store(true);
  CloseConnection();
}

void TBaseThread::CloseConnection() {
  if (servingConnection == this) FlushHeldReplies();
  // Taken only after the flush, which may last as long as the send timeout; holding it meanwhile
  // would block other threads that ask Connected or want to close.
  std::lock_guard<std::mutex> guard(ioLock_);
  // Shuts down but does not destroy: the loop's thread may be using io_ at this moment, and
  // ClientExecute alone closes and resets it.
  if (io_ != nullptr) io_->Shutdown();
}

// Returns false and changes nothing once the login is done. Otherwise the flag stays set even if
// no io_ is there yet, so that a connection handed over later is shut down as soon as
// ClientExecute stores it.
bool TBaseThread::CloseBeforeLogin() {
  std::lock_guard<std::mutex> guard(ioLock_);
  if (LoggedIn()) return false;
  closeBeforeLogin_ = true;
  if (io_ != nullptr) io_->Shutdown();
  return true;
}

void TBaseThread::ForgetCloseBeforeLogin() {
  // Needed before this object serves again after CloseBeforeLogin: ConnectionStarted does not
  // clear the flag.
  std::lock_guard<std::mutex> guard(ioLock_);
  closeBeforeLogin_ = false;
}

bool TBaseThread::Connected() const {
  // ioLock_ is not recursive, so this must not be called with it held.
  std::lock_guard<std::mutex> guard(ioLock_);
  return io_ != nullptr && io_->Connected();
}

void TBaseThread::DropInbox() {
  inbox_.Drop();
}

// Sets the per-connection state back to its beginning, so that nothing of an earlier connection,
// such as its bytes in the inbox, its session or its failed logins, reaches this one.
void TBaseThread::ConnectionStarted() {
  DropInbox();
  heldReplies_.clear();
  // Stays true until the first reply other than a ping's has gone out. Meanwhile frames are plain
  // and the connect deadline applies.
  firstRequest_ = true;
  closeAfterReply_ = false;
  failedLogins_ = 0;
  session_ = nullptr;
  {
    std::lock_guard<std::mutex> guard(ioLock_);
    clientAddress_ = io_->PeerAddress();
  }
  clientIdentity_.clear();
  clientId_ = 0;
  encrypted_ = false;
  clientVersion_ = 0;
  requestCode_ = 0;
  replyLevel_ = 0;
  nested_ = false;
  inCallback_ = false;
  cipher_ = host_.NewConnectionCipher();
}

void TBaseThread::ConnectionEnded() {
  cipher_.reset();
  request_.Shrink();
  reply_.Shrink();
  heldReplies_.clear();
  // clear() keeps the capacity; this asks for up to 64 KB to be given back while no connection is
  // served.
  heldReplies_.shrink_to_fit();
  DropInbox();
  firstRequest_ = false;
  closeAfterReply_ = false;
}

// Serves no code at all: whatever arrives gets the invalid-request reply. The second argument is
// true when the call comes from inside a callback wait.
void TBaseThread::DispatchRequest(uint16_t, bool) {
  ReplyInvalidRequest();
}

std::string TBaseThread::GetSessionUser() const {
  return session_ != nullptr ? session_->UserName : std::string();
}

uint32_t TBaseThread::GetSessionId() const {
  // 0 stands for no session, which is also how Log recognises that it was given no id.
  return session_ != nullptr ? session_->SessionId() : 0;
}

// ---------------------------------------------------------------------------------------------
// Frames

bool TBaseThread::ReceiveExact(uint8_t* data, size_t length, uint32_t deadline, bool ready) {
  // Bytes already in the inbox are used first, so they are delivered in order and even after the
  // deadline. With 6 of 20 wanted bytes there, those 6 are taken, one Fill receives more, and the
  // next pass takes the missing 14 or as many as came. On false, part of `data` may have been
  // written and the stream cannot be resumed.
  size_t done = 0;
  while (done < length) {
    if (!inbox_.Empty()) {
      done += inbox_.Take(data + done, length - done);
      continue;
    }
    if (Terminated()) return false;
    if (!ready) {
      const int32_t left = Remaining(deadline);
      if (left == 0) return false;
      if (io_->WaitForData(left) != swReady) return false;
    }
    // The caller's word that data is waiting covers one receive only; later ones wait under the
    // deadline, or a silent peer could block the thread.
    ready = false;
    // Small reads go through the inbox, so that one receive usually brings a whole request.
    if (length - done >= TReceiveInbox::kSize) {
      // The inbox is empty here, so receiving past it cannot put bytes out of order, and large
      // bodies are spared a copy.
      const int64_t count = io_->Receive(data + done, std::min(length - done, kFrameChunkSize));
      if (count <= 0) return false;
      done += static_cast<size_t>(count);
      continue;
    }
    if (!inbox_.Fill([this](uint8_t* buffer, size_t size) { return io_->Receive(buffer, size); }))
      return false;
  }
  return true;
}

void TBaseThread::ReleaseBudget() {
  // Makes repeated calls harmless, so each way out may call this without knowing whether something
  // is still reserved.
  if (budget_ == 0) return;
  host_.ReleaseRequestBudget(budget_);
  budget_ = 0;
}

// Up to kKeptBudget stays reserved between requests, and so keeps counting against the shared
// budget while the connection idles.
void TBaseThread::TrimBudget() {
  // The budget's count is one line that every connection writes: taken and given back around every
  // small request, it went from processor to processor twice a request.
  if (budget_ > kKeptBudget) ReleaseBudget();
}

// Logs when it returns true. ReceiveRequest also calls it after a failed wait just for that entry,
// ignoring the result.
bool TBaseThread::LoginOverdue() {
  if (LoggedIn() || Remaining(loginDeadline_) > 0) return false;
  Log(lcWarning, leDisconnect, "Connection closed, no login in time");
  return true;
}

uint32_t TBaseThread::ConnectTimeLeft() const {
  // UINT32_MAX is no limit at all to the std::min calls in ReceiveRequest.
  return firstRequest_ ? static_cast<uint32_t>(Remaining(connectDeadline_)) : UINT32_MAX;
}

// Returns 1 with a whole raw frame in request_, 0 when time ran out before a frame began, and 2
// when the connection failed, the frame was malformed or late, or the budget refused it. The
// shortest limit rules: with an idle timeout of 300000 ms, 20000 ms left to log in and 5000 ms
// left to connect, the first wait is 5000 ms.
int TBaseThread::ReceiveRequest(uint32_t waitLimitMs) {
  limits_ = host_.Limits();
  uint32_t idle = std::min(limits_.IdleTimeoutMs, waitLimitMs);
  uint32_t frameTime = limits_.FrameDeadlineMs;
  // Before its login a connection has only until its login deadline, whatever it sends.
  if (!LoggedIn()) {
    // Read before the check, so that a remainder of 0 is always caught by LoginOverdue and never
    // used as a wait.
    const uint32_t left = static_cast<uint32_t>(Remaining(loginDeadline_));
    if (LoginOverdue()) return 0;
    idle = std::min(idle, left);
    frameTime = std::min(frameTime, left);
  }
  // Before its connect it has only until its connect deadline: a peer that opens a connection and says
  // nothing holds its worker for seconds, not for the whole login deadline.
  const uint32_t connectLeft = ConnectTimeLeft();
  if (connectLeft == 0) return 0;
  idle = std::min(idle, connectLeft);
  frameTime = std::min(frameTime, connectLeft);
  // Held replies go out before any wait: their client may wait for them before it sends more.
  if (!heldReplies_.empty() && !NextRequestHeld() && !FlushHeldReplies()) return 2;
  // Bytes of this request may have come with the previous one.
  if (inbox_.Empty()) {
    // Skipped when the inbox holds even part of a frame: that request has begun and falls under
    // the frame deadline.
    const TSocketWait first = io_->WaitForData(static_cast<int32_t>(idle));
    if (first == swTimeout) {
      LoginOverdue();
      return 0;
    }
    if (first != swReady) return 2;
  }
  // Counted from the first bytes, so idle time does not shorten it, and shared by start and body,
  // so a peer that trickles bytes gains no time.
  const uint32_t deadline = GetTicks() + frameTime;
  uint8_t start[kFrameStartLength];
  // Readable now: the first receive needs no second wait.
  if (!ReceiveExact(start, sizeof(start), deadline, true)) {
    LoginOverdue();
    return 2;
  }
  TMD5Digest digest;
  std::memcpy(digest.data(), start, kSignatureLength);
  // Two signatures are accepted: the one the engine is set to and the default one.
  if (digest != engine_.SignatureDigest() && digest != MD5DigestString(kDefaultEngineSignature)) return 2;
  const int32_t total = GetInt32LE(start + kFrameTotalOffset);
  // The comparison is made on the signed value, so a negative length fails before it could become
  // a huge size_t.
  if (total < static_cast<int32_t>(kFrameHeaderSize) || total % static_cast<int32_t>(kFrameAlignment) != 0 ||
      static_cast<size_t>(total) > kMaxFrameSize) {
    return 2;
  }
  // The raw frame and its decoded copy count against the budget of every connection's requests. What a
  // connection holds still from its last request serves a request no larger.
  const size_t needed = 2 * static_cast<size_t>(total);
  if (needed > budget_) {
    // Released first, so that old and new are never counted together, and budget_ is 0 if the
    // reservation fails; a later release then returns nothing that was not taken.
    ReleaseBudget();
    if (!host_.ReserveRequestBudget(needed, limits_.RequestBudget)) {
      Log(lcWarning, leRequestError,
          "Request refused, the server's request buffers are exhausted [" + std::to_string(total) +
              " bytes]");
      // The frame's body is still unread, so the next bytes would not be the start of a request;
      // the connection cannot go on.
      return 2;
    }
    budget_ = needed;
  }
  // Received straight into the request's buffer, which keeps its room from request to request as
  // replies' buffers do; it grows as bytes arrive, so a peer that announces much and sends little costs
  // little.
  request_.BeginFrame();
  // The start was read apart to learn the length, but it belongs to the frame that is decoded
  // later.
  std::memcpy(request_.Room(sizeof(start)), start, sizeof(start));
  size_t done = sizeof(start);
  while (done < static_cast<size_t>(total)) {
    const size_t chunk = std::min(static_cast<size_t>(total) - done, kFrameChunkSize);
    // The room is asked for again with each chunk and the write position counted from its start,
    // since a pointer from before the buffer grew need not be valid.
    if (!ReceiveExact(request_.Room(done + chunk) + done, chunk, deadline)) {
      LoginOverdue();
      return 2;
    }
    done += chunk;
  }
  request_.EndFrame(done);
  return 1;
}

// The first request and its reply go plain because the client states its wish for encryption only
// inside that request.
TCipherContext* TBaseThread::FrameCipher() const {
  return !firstRequest_ && encrypted_ ? cipher_.get() : nullptr;
}

void TBaseThread::DecodeRequest() {
  request_.Decode(FrameCipher());
  requestCode_ = request_.Code();
  // The reply is compressed at the level the request itself carried.
  replyLevel_ = request_.ConfiguredCompression();
}

void TBaseThread::ProcessRequest() {
  DecodeRequest();
  const uint16_t code = requestCode_;
  // Lets the check after the dispatch notice a handler that wrote nothing, so the client still
  // gets an answer.
  replyBegun_ = false;
  DispatchRequest(code, false);
  if (Terminated() || !Connected()) return;
  // No reply to a ping is sent from here, and firstRequest_ stays as it is: pings before the
  // connect do not lift the connect deadline.
  if (code == REQUEST_PING) return;
  if (!replyBegun_) ReplyInvalidRequest();
  // A reply is held only if the next request lies complete in the inbox, since the loop then
  // returns without waiting on the peer. One that ends the connection is sent first.
  if (!SendReply(!closeAfterReply_ && NextRequestHeld()) || closeAfterReply_) CloseConnection();
  // Must follow SendReply, which picks the cipher through firstRequest_; cleared earlier, the
  // reply to the connect would be encrypted.
  firstRequest_ = false;
}

void TBaseThread::BeginReply(uint16_t code) {
  reply_.Begin(code);
  replyBegun_ = true;
}

void TBaseThread::FinishReply() {
  reply_.Finish({.CompressionLevel = replyLevel_,
                 .PeerVersion = clientVersion_,
                 .Cipher = FrameCipher(),
                 .PackAtConfiguredLevel = true});
}

// True can also mean held and not yet sent. With 60000 bytes held, a frame of 10000 would pass
// 65536, so the held ones go out and the frame follows on its own. A frame that may not wait while
// others are held is appended, so that all leave in order and together.
bool TBaseThread::SendReply(bool mayHold) {
  FinishReply();
  const std::span<const uint8_t> frame = reply_.Frame();
  const bool fits = heldReplies_.size() + frame.size() <= kHeldRepliesLimit;
  if (!fits || (!mayHold && heldReplies_.empty())) return FlushHeldReplies() && SendBytes(frame);
  heldReplies_.insert(heldReplies_.end(), frame.begin(), frame.end());
  return mayHold || FlushHeldReplies();
}

// Only looks, taking nothing from the inbox. Signature and alignment are left to ReceiveRequest; a
// length below the header size counts as not held, so replies are not kept back for it.
bool TBaseThread::NextRequestHeld() const {
  const std::span<const uint8_t> held = inbox_.Held();
  if (held.size() < kFrameStartLength) return false;
  const int32_t total = GetInt32LE(held.data() + kFrameTotalOffset);
  return total >= static_cast<int32_t>(kFrameHeaderSize) && static_cast<size_t>(total) <= held.size();
}

bool TBaseThread::FlushHeldReplies() {
  if (heldReplies_.empty()) return true;
  const bool sent = SendBytes(heldReplies_);
  // Cleared after a failure too: part may have reached the client, and sending it again would
  // repeat replies.
  heldReplies_.clear();
  return sent;
}

bool TBaseThread::SendBytes(std::span<const uint8_t> frame) {
  // One deadline for the whole span, not one per chunk, so a client that reads a little at a time
  // cannot stretch it.
  const uint32_t deadline = GetTicks() + limits_.SendTimeoutMs;
  size_t done = 0;
  while (done < frame.size()) {
    if (Terminated()) return false;
    const int32_t left = Remaining(deadline);
    if (left == 0) return false;
    // Sending in chunks lets the loop notice Terminate and the deadline in between.
    const int64_t sent = io_->Send(frame.data() + done, std::min(frame.size() - done, kFrameChunkSize), left);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Error replies

uint16_t TBaseThread::ErrorItems(const std::exception& error, TRemoteError& items) const {
  const uint16_t code = RemoteErrorFromException(error, items);
  if (!items.Table.empty()) {
    // The client is given the table's bare name, without the server's directory or the data
    // extension.
    items.Table = FileNameWithoutExt(items.Table, engine_.TableDataExtension());
  }
  return code;
}

void TBaseThread::ReplyError(const std::exception& error, const std::string& extra) {
  TRemoteError items;
  const uint16_t code = ErrorItems(error, items);
  if (!SilentCode(code)) {
    std::string message = "Engine error [" + std::string(error.what()) + "]";
    if (!extra.empty()) message += " Additional info [" + extra + "]";
    Log(lcError, leRequestError, message);
  }
  // Written for silent codes as well: they are kept from the log, not from the client.
  WriteErrorReply(reply_, code, items, clientVersion_);
  replyBegun_ = true;
}

// For callers that caught with `catch (...)`: what is not a std::exception is reported with the
// unknown-error text, so the client gets a reply either way.
void TBaseThread::ReplyError(std::exception_ptr error, const std::string& extra) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ReplyError(e, extra);
  } catch (...) {
    ReplyError(std::runtime_error(kUnknownErrorMessage), extra);
  }
}

void TBaseThread::ReplyInvalidRequest() {
  WriteErrorReply(reply_, VASKOR_REMOTEINVREQUEST, {}, clientVersion_);
  replyBegun_ = true;
}

// ---------------------------------------------------------------------------------------------
// Connect and login, as both ports read and answer them

uint32_t TBaseThread::ReadClientHello(bool reconnect) {
  // The reads follow the order of the wire, and the session id is there only in a reconnect;
  // reading it otherwise would shift each field after it.
  clientVersion_ = request_.ReadInt64();
  const uint32_t sessionId = reconnect ? request_.ReadUInt32() : 0;
  encrypted_ = request_.ReadBool();
  clientIdentity_ = request_.ReadString();
  clientId_ = request_.ReadUInt32();
  return sessionId;
}

void TBaseThread::ReplyConnected(uint32_t sessionId) {
  BeginReply(0);
  reply_.WriteUInt32(sessionId);
  reply_.WriteInt64(kServerVersion);
  // Sent only to clients new enough to expect it; an older one would take these 4 bytes for the
  // beginning of the server kind.
  if (clientVersion_ >= kWireVersionServerFlag) reply_.WriteInt32(1);
  reply_.WriteStringParam(kServerKind);
}

// The decrypted block is a length byte, the user, a length byte, the password, then padding to a
// multiple of 8. For user "admin" and a password of 4 characters, byte 0 is 5, bytes 1 to 5 the
// name, byte 6 is 4 and bytes 7 to 10 the password: 11 bytes in a block of 16. On false, neither
// output has been touched.
bool TBaseThread::ReadLoginBlock(std::string& user, std::string& password) {
  const int32_t length = request_.ReadInt32();
  const std::span<const uint8_t> item = request_.ReadParamSpan();
  std::vector<uint8_t> block(item.begin(), item.end());
  bool sound =
      length >= 0 && static_cast<size_t>(length) == block.size() && !block.empty() && block.size() % 8 == 0;
  if (sound) {
    // A context of its own, so that decrypting this block does not touch cipher_, which the frames
    // use.
    const std::unique_ptr<TCipherContext> cipher = host_.NewConnectionCipher();
    engine_.DecryptBuffer(*cipher, block.data(), block.size());
    const size_t userLength = block[0];
    // The first half must come first: it proves that the second length byte lies inside the block
    // before that byte is read. A user length of 255 in an 8-byte block gives 257 and stops there.
    sound = 2 + userLength <= block.size() && 2 + userLength + block[1 + userLength] <= block.size();
    if (sound) {
      user.assign(block.begin() + 1, block.begin() + 1 + static_cast<ptrdiff_t>(userLength));
      const size_t at = 2 + userLength;
      password.assign(block.begin() + static_cast<ptrdiff_t>(at),
                      block.begin() + static_cast<ptrdiff_t>(at + block[1 + userLength]));
    }
    std::fill(block.begin(), block.end(), 0);
  }
  return sound;
}

TAccessVerdict TBaseThread::CheckLogin(TAccessPort port, std::string& user) {
  std::string password;
  const bool sound = ReadLoginBlock(user, password);
  // An unsound block gets the same code as an invalid login, so RefuseLogin counts it as a failed
  // attempt.
  const TAccessVerdict verdict =
      sound ? CheckLoginAccess(host_.Configuration(), user, password, port)
            : TAccessVerdict{VASKOR_REMOTEINVLOGIN, lcWarning, leInvalidLogin,
                             port == TAccessPort::Admin ? "Invalid admin login" : "Invalid login"};
  std::fill(password.begin(), password.end(), '\0');
  return verdict;
}

// Only begins the reply; it leaves when the dispatch returns to its caller, so a handler writes
// nothing more after this.
void TBaseThread::Refuse(uint16_t code, TLogEventType event, const std::string& message, uint32_t sessionId,
                         const std::string& user) {
  BeginReply(code);
  Log(lcWarning, event, message, sessionId, user);
}

// True means the refusal is already in reply_ and the request is finished.
bool TBaseThread::AddressRefused(TAccessPort port, bool reconnect, uint32_t sessionId) {
  const TAccessVerdict address = CheckAddressAccess(host_.Configuration(), clientAddress_, port, reconnect);
  if (address.Allowed()) return false;
  Refuse(address.Code, address.Event, address.Message, sessionId);
  return true;
}

void TBaseThread::RefuseLogin(const TAccessVerdict& verdict, const std::string& user) {
  Refuse(verdict.Code, verdict.Event, verdict.Message, 0, user);
  // Only invalid logins count, as the test stops before the increment for other codes. With a
  // limit of 3, the third failure sets the flag, and the connection closes after that reply has
  // been sent.
  if (verdict.Code == VASKOR_REMOTEINVLOGIN && ++failedLogins_ >= kMaxFailedLogins) closeAfterReply_ = true;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

bool TBaseThread::DoCallback(TCallback& callback) {
  // A nested request runs inside another's callback wait: a second wait would nest without bound.
  if (Terminated() || nested_ || inCallback_ || !Connected()) return false;
  // The callback and the replies to nested requests are built in reply_ too, so the outer
  // request's half-written reply is set aside and put back on each way out.
  const TFrameWriter saved = reply_;
  const bool savedBegun = replyBegun_;
  bool answered = false;
  inCallback_ = true;
  try {
    WriteCallback(reply_, callback, clientVersion_);
    if (!SendReply()) {
      CloseConnection();
    } else if (CallbackHasAnswer(callback.Kind)) {
      // The wait receives into request_, over the outer request's frame, so a handler must have
      // read all it needs from its request before it makes a callback.
      if (WaitForCallbackResponse() == 1) {
        ReadCallbackAnswer(request_, callback);
        answered = true;
      } else {
        // After a timeout an answer could still arrive and would be taken for a new request, so
        // the connection ends here.
        CloseConnection();
      }
    } else {
      // A callback without an answer counts as answered once it has been sent.
      answered = true;
    }
  } catch (...) {
    // Restored before the rethrow, so that the outer handler can write its error reply as usual
    // and later callbacks are not refused.
    inCallback_ = false;
    reply_ = saved;
    replyBegun_ = savedBegun;
    throw;
  }
  inCallback_ = false;
  reply_ = saved;
  replyBegun_ = savedBegun;
  return answered;
}

int TBaseThread::WaitForCallbackResponse() {
  // Decoding a nested request overwrites requestCode_; it is put back so that log entries made
  // afterwards name the request being served.
  const uint16_t outerCode = requestCode_;
  // Requests served meanwhile (pings among them) do not extend the wait.
  const uint32_t deadline = GetTicks() + host_.Limits().CallbackWaitMs;
  while (!Terminated() && Connected()) {
    // Starts each round with nothing reserved; in the first, this returns the outer request's
    // share, whose frame the next one replaces.
    ReleaseBudget();
    const int32_t left = Remaining(deadline);
    if (left == 0) return 0;
    const int received = ReceiveRequest(static_cast<uint32_t>(left));
    if (received != 1) return received == 0 ? 0 : 2;
    DecodeRequest();
    const uint16_t code = requestCode_;
    if (code == REQUEST_CALLBACKRESPONSE) {
      requestCode_ = outerCode;
      return 1;
    }
    replyBegun_ = false;
    // Makes DoCallback refuse while the nested request runs, and has to be cleared on the throwing
    // path as well.
    nested_ = true;
    try {
      DispatchRequest(code, true);
    } catch (...) {
      nested_ = false;
      requestCode_ = outerCode;
      throw;
    }
    nested_ = false;
    requestCode_ = outerCode;
    if (!Connected()) return 0;
    // As in ProcessRequest, no reply to a ping is sent here; the wait goes on under the same
    // deadline.
    if (code == REQUEST_PING) continue;
    if (!replyBegun_) ReplyInvalidRequest();
    if (!SendReply()) {
      CloseConnection();
      return 0;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Log

void TBaseThread::Log(TLogCategory category, TLogEventType event, const std::string& message,
                      uint32_t sessionId, const std::string& user) {
  TLogEntry entry;
  entry.Category = category;
  entry.Event = event;
  entry.Message = message;
  entry.ClientVersion = clientVersion_;
  entry.Address = clientAddress_;
  entry.Encrypted = encrypted_;
  // A refused login has no session yet, so its caller passes the name that was tried; an empty
  // name or an id of 0 falls back to the session's own.
  entry.User = user.empty() ? GetSessionUser() : user;
  entry.RequestCode = requestCode_;
  entry.ThreadId = threadId_;
  entry.SessionId = sessionId != 0 ? sessionId : GetSessionId();
  host_.LogEvent(std::move(entry));
}

// ClientExecute calls this from its catch blocks, where a further exception would skip the cleanup
// at its end.
void TBaseThread::LogInternal(const std::string& prefix, const std::string& message) {
  try {
    Log(lcError, leRequestError, prefix + " [" + message + "]");
  } catch (...) {
    // The log hook failing must not take the connection's thread with it.
  }
}

}  // namespace vaskor
