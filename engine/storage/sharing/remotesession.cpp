// The remote side of `TDataSession`: connect, login, logout, reconnect, the request exchange with its
// callbacks and time-outs, traces and the ping. Invariant: a request that reached the server is never
// sent a second time; only a send that failed is repeated, after a reconnect that re-attaches the same
// server session and puts the finished request back byte for byte.
#include "engine/storage/sharing/remotesession.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "platform/net/socket.h"

namespace vaskor {

namespace {

constexpr size_t kShortStringLength = 255;

std::string ShortString(const std::string& text) {
  return text.substr(0, kShortStringLength);
}

bool IsSilentAbort(const std::exception& error) {
  return dynamic_cast<const ESilentAbort*>(&error) != nullptr;
}

}  // namespace

std::string ClientIdentity() {
  return GetMachineName() + std::to_string(GetProcessIdent());
}

// ---------------------------------------------------------------------------------------------
// Ping thread

TPingThread::TPingThread(TDataSession& session) : session_(session) {
  thread_ = std::thread([this] { Execute(); });
}

TPingThread::~TPingThread() {
  Terminate();
  if (thread_.joinable()) thread_.join();
}

void TPingThread::Terminate() {
  terminated_.store(true);
  event_.Set();
}

void TPingThread::Execute() {
  for (;;) {
    if (WaitForSignal(event_, kInfinite) != wsSignaled || terminated_.load()) return;
    session_.SendPing(terminated_);
  }
}

// ---------------------------------------------------------------------------------------------
// Remote settings

void TDataSession::SetRemoteEncryption(bool value) {
  if (!Connected()) remoteEncryption_ = value;
}

void TDataSession::SetRemoteEncryptionPassword(const std::string& value) {
  if (!Connected()) remoteEncryptionPassword_ = value;
}

void TDataSession::SetRemotePing(bool value) {
  if (value == remotePing_) return;
  remotePing_ = value;
  if (value) {
    StartPing();
  } else {
    StopPing();
  }
}

void TDataSession::SetRemotePingInterval(uint16_t seconds) {
  if (seconds == remotePingInterval_) return;
  remotePingInterval_ = seconds;
  if (PingRunning()) {
    StopPing();
    StartPing();
  }
}

std::string TDataSession::GetServerName() const {
  if (!remote_) return std::string();
  return remoteHost_.empty() ? remoteAddress_ : remoteHost_;
}

// ---------------------------------------------------------------------------------------------
// Connection

void TDataSession::OpenConnection(TTraceEventType kind) {
  const uint32_t start = GetTicks();
  int32_t socketError = 0;
  try {
    socket_ = std::make_unique<TSocket>();
    reply_.DropInbox();
    heldFrames_.clear();
    LoseOwedReplies();
    const TSocketEndpoint endpoint{remoteHost_, remoteAddress_, remoteService_, remotePort_};
    const int32_t timeout = remoteTimeout_ == 0 ? kWaitForever : static_cast<int32_t>(remoteTimeout_) * 1000;
    if (socket_->Connect(endpoint, timeout)) {
      connected_.store(true);
      TTraceRecord record;
      record.EventType = kind;
      Trace(std::move(record), start);
      // Made anew with every connection: the password may have changed while the session was closed.
      cipher_.reset();
      passwordDigest_ = MD5DigestString(remoteEncryptionPassword_);
      cipher_ = engine_.CryptoInit(passwordDigest_.data(), passwordDigest_.size());
      return;
    }
    socketError = socket_->LastError();
  } catch (...) {
    // A failing crypto hook leaves no usable connection either.
  }
  Disconnect();
  if (socketError != 0) engine_.SetPendingSocketError(socketError);
  engine_.RaiseError(VASKOR_REMOTECONNECT, {.Server = GetServerName()});
}

void TDataSession::Connect() {
  TRemoteCall call(*this);
  if (Connected()) return;
  stopAsking_ = false;
  // A new server session: nothing of the last one is left to report.
  owedFailure_ = nullptr;
  sessionId_ = 0;
  OpenConnection(teConnect);
  SendHandshake(REQUEST_CONNECTPARAMS, nullptr);
  const uint16_t code = GetReplyCode();
  if (code != 0) {
    Disconnect();
    engine_.RaiseError(code, {.Server = GetServerName()});
  }
  try {
    ReadConnectReply();
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TDataSession::SendHandshake(uint16_t code, const int32_t* sessionId) {
  plainFrames_ = true;
  try {
    SetRequestCode(code);
    BeginRequest();
    request_.WriteInt64(kEngineVersion);
    if (sessionId != nullptr) request_.WriteInt32(*sessionId);
    request_.WriteBool(remoteEncryption_);
    WriteStringParam(ClientIdentity());
    WriteParam(kClientTag.data(), kClientTag.size());
    FinishRequest();
    Transmit();
    TCallback callback;
    while (WaitForReply(callback)) AnswerCallback(callback);
  } catch (...) {
    plainFrames_ = false;
    throw;
  }
  plainFrames_ = false;
}

void TDataSession::ReadConnectReply() {
  sessionId_ = reply_.ReadInt32();
  serverVersion_ = reply_.ReadInt64();
  serverFlag_ = serverVersion_ >= kWireVersionServerFlag ? reply_.ReadInt32() : 0;
  std::string serverKind;
  reply_.ReadStringParam(serverKind);  // not compared
}

void TDataSession::Login() {
  TRemoteCall call(*this);
  int attempts = 0;
  for (;;) {
    // The hook is asked only for what is missing; without a hook nothing can be supplied.
    bool go = !remoteUser_.empty() && !remotePassword_.empty();
    if (!go && hooks_.Login) go = hooks_.Login(remoteUser_, remotePassword_);
    if (!go) break;
    // The login block goes out under the session's cipher only: never in clear.
    if (!Connected() || cipher_ == nullptr) RaiseCommLost();

    const std::string user = ShortString(remoteUser_);
    const std::string password = ShortString(remotePassword_);
    const size_t length = (user.size() + password.size() + 2 + 7) / 8 * 8;
    std::vector<uint8_t> block(length, 0);
    block[0] = static_cast<uint8_t>(user.size());
    std::copy(user.begin(), user.end(), block.begin() + 1);
    block[1 + user.size()] = static_cast<uint8_t>(password.size());
    std::copy(password.begin(), password.end(), block.begin() + 2 + static_cast<ptrdiff_t>(user.size()));
    engine_.EncryptBuffer(*cipher_, block.data(), block.size());

    SetRequestCode(REQUEST_LOGIN);
    BeginRequest();
    request_.WriteInt32(static_cast<int32_t>(length));
    WriteParam(block.data(), block.size());
    std::fill(block.begin(), block.end(), 0);
    FinishRequest();
    Transmit();
    TCallback callback;
    while (WaitForReply(callback)) AnswerCallback(callback);

    const uint16_t code = GetReplyCode();
    if (code == 0) {
      loggedIn_.store(true);
      StartPing();
      return;
    }
    if (code != VASKOR_REMOTEINVLOGIN) {
      Disconnect();
      engine_.RaiseError(code, {.Server = GetServerName(), .User = remoteUser_});
    }
    remoteUser_.clear();
    remotePassword_.clear();
    if (++attempts >= 3) break;
  }
  Disconnect();
  engine_.RaiseError(VASKOR_REMOTEINVLOGIN, {.Server = GetServerName(), .User = remoteUser_});
}

void TDataSession::SendSessionParams() {
  SimpleRequest(REQUEST_SESSIONPARAMS, [this] {
    request_.WriteBool(forceBufferFlush_);
    request_.WriteBool(strictChangeDetection_);
    request_.WriteUInt8(lockRetryCount_);
    request_.WriteInt16(lockWaitTime_);
    request_.WriteUInt8(lockProtocol_);
    request_.WriteUInt16(progressSteps_);
  });
}

void TDataSession::Logout() {
  if (!LoggedIn()) return;
  StopPing();
  try {
    TRemoteCall call(*this);
    CheckConnected(true);
    SetRequestCode(REQUEST_LOGOUT);
    BeginRequest();
    FinishRequest();
    try {
      Transmit();
    } catch (const std::exception&) {
      TryReconnect();
      Transmit();
    }
    loggedIn_.store(false);
    Disconnect();
    // The server session is gone: a reply it still owed has no one left to tell.
    owedFailure_ = nullptr;
  } catch (...) {
    // A logout never fails: the server drops the session with its connection or its sweep.
  }
}

void TDataSession::Disconnect() {
  TCriticalGuard guard(requestLock_);
  if (Connected() && !heldFrames_.empty()) {
    // The server session outlives the connection: what the caller was told had gone goes, unanswered.
    try {
      SendFrame(*socket_, heldFrames_, TransferOptions(true));
    } catch (...) {
      // The replies are lost either way, and reported as lost.
    }
  }
  if (Connected()) {
    socket_->Close();
    TTraceRecord record;
    record.EventType = teDisconnect;
    Trace(std::move(record), GetTicks());
    connected_.store(false);
  }
  socket_.reset();
  reply_.DropInbox();
  heldFrames_.clear();
  LoseOwedReplies();
}

void TDataSession::LoseOwedReplies() {
  // What an earlier request still owed went with the connection. Whether a request whose outcome its
  // caller still waits to hear ran is unknown now: that is a lost reply, reported as one.
  const bool reported = std::any_of(owed_.begin(), owed_.end(), [](const TOwedReply& r) { return r.Owner; });
  std::deque<TOwedReply> lost;
  lost.swap(owed_);
  for (TOwedReply& r : lost) {
    if (r.Missed) r.Missed();
  }
  followingReplies_ = 0;
  if (!reported || owedFailure_) return;
  try {
    engine_.RaiseError(VASKOR_REMOTECOMMLOST, {.Server = GetServerName()});
  } catch (...) {
    owedFailure_ = std::current_exception();
    owedFailureIsLoss_ = true;
  }
}

void TDataSession::ForgetReportedLoss() {
  if (!owedFailureIsLoss_) return;
  owedFailure_ = nullptr;
  owedFailureIsLoss_ = false;
}

void TDataSession::CheckConnected(bool ask) {
  if (Connected()) return;
  if (ask) {
    TryReconnect();
  } else {
    Reconnect();
  }
}

void TDataSession::TryReconnect() {
  if (stopAsking_ || closing_) throw ESilentAbort();
  bool continueReconnect = true;
  if (hooks_.Reconnect) {
    hooks_.Reconnect(continueReconnect, stopAsking_);
    if (!continueReconnect) throw ESilentAbort();
  }
  stopAsking_ = false;
  Reconnect();
}

void TDataSession::Reconnect() {
  TCriticalGuard guard(requestLock_);
  if (Connected()) return;
  if (closing_) throw ESilentAbort();
  OpenConnection(teReconnect);
  // The request in the buffer is the one to send once the server session is back: keep it whole.
  TFrameWriter saved = request_;
  try {
    SendHandshake(REQUEST_RECONNECT, &sessionId_);
  } catch (...) {
    request_ = std::move(saved);
    throw;
  }
  request_ = std::move(saved);
  const uint16_t code = GetReplyCode();
  if (code != 0) {
    Disconnect();
    engine_.RaiseError(code, {.Server = GetServerName()});
  }
}

// ---------------------------------------------------------------------------------------------
// Requests

void TDataSession::BeginCall() {
  requestLock_.lock();
  ++callDepth_;
}

void TDataSession::EndCall() {
  // A callback handler's own request ends inside the outer one: the outer still reads its reply.
  if (--callDepth_ == 0) {
    request_.Shrink();
    reply_.Shrink();
  }
  requestLock_.unlock();
}

void TDataSession::SimpleRequest(uint16_t code, const std::function<void()>& items) {
  TRemoteCall call(*this);
  CheckConnected(true);
  SetRequestCode(code);
  BeginRequest();
  items();
  FinishRequest();
  SendAndReceive();
  CheckReply();
}

TCipherContext* TDataSession::FrameCipher() const {
  return remoteEncryption_ && !plainFrames_ ? cipher_.get() : nullptr;
}

void TDataSession::FinishRequest() {
  request_.Finish(
      {.CompressionLevel = remoteCompression_, .PeerVersion = serverVersion_, .Cipher = FrameCipher()});
}

TTransferOptions TDataSession::TransferOptions(bool sending) {
  TTransferOptions options;
  options.TimeoutMs = static_cast<int32_t>(remoteTimeout_) * 1000;
  options.ProgressSteps = progressSteps_;
  TRemoteProgressHook hook = sending ? hooks_.SendProgress : hooks_.ReceiveProgress;
  if (hook) {
    options.Progress = [this, hook = std::move(hook)](int64_t bytes, int percent) {
      if (!pingPending_.load()) hook(bytes, percent);
    };
  }
  return options;
}

void TDataSession::RaiseCommLost(uint16_t code, int32_t socketError) {
  Disconnect();
  if (socketError != 0) engine_.SetPendingSocketError(socketError);
  engine_.RaiseError(code != 0 ? code : VASKOR_REMOTECOMMLOST, {.Server = GetServerName()});
}

void TDataSession::Transmit() {
  FinishRequest();  // nothing when finished already
  // A request sent behind an earlier one and not yet answered to its caller: its reply comes before this
  // one's, and is owed.
  DropFollowingReply();
  const uint32_t start = GetTicks();
  SendWithHeld(request_.Frame());
  TraceSend(request_.Code(), request_.Frame().size(), start);
}

void TDataSession::Hold() {
  FinishRequest();
  DropFollowingReply();
  if (socket_ == nullptr || !Connected()) RaiseCommLost();
  const std::span<const uint8_t> frame = request_.Frame();
  heldFrames_.insert(heldFrames_.end(), frame.begin(), frame.end());
  TraceSend(request_.Code(), frame.size(), GetTicks());
}

void TDataSession::SendWithHeld(std::span<const uint8_t> frames) {
  if (heldFrames_.empty()) {
    SendFrames(frames);
    return;
  }
  // Whatever happens to the send, the held frames are the connection's no longer: a failed send loses
  // them with their owed replies, as it loses the replies of requests sent before.
  std::vector<uint8_t> held;
  held.swap(heldFrames_);
  held.insert(held.end(), frames.begin(), frames.end());
  SendFrames(held);
  // Kept as the next run's room.
  held.clear();
  if (heldFrames_.empty()) heldFrames_.swap(held);
}

void TDataSession::TransmitPair(uint16_t firstCode, std::span<const uint8_t> first) {
  FinishRequest();
  DropFollowingReply();
  const uint32_t start = GetTicks();
  const std::span<const uint8_t> behind = request_.Frame();
  pairFrames_.assign(first.begin(), first.end());
  pairFrames_.insert(pairFrames_.end(), behind.begin(), behind.end());
  SendWithHeld(pairFrames_);
  followingReplies_ = 1;
  TraceSend(firstCode, first.size(), start);
  TraceSend(request_.Code(), behind.size(), start);
}

bool TDataSession::TakeFollowingReply() {
  if (followingReplies_ == 0) return false;
  --followingReplies_;
  return true;
}

void TDataSession::SendFrames(std::span<const uint8_t> frames) {
  if (socket_ == nullptr || !Connected()) RaiseCommLost();
  bool sent = false;
  try {
    sent = SendFrame(*socket_, frames, TransferOptions(true));
  } catch (...) {
    // A progress hook that raised left a frame half sent: the stream cannot carry another one.
    Disconnect();
    throw;
  }
  if (!sent) RaiseCommLost(VASKOR_REMOTECOMMLOST, socket_ != nullptr ? socket_->LastError() : 0);
}

void TDataSession::TraceSend(uint16_t code, size_t size, uint32_t startTicks) {
  if (!remoteTrace_) return;
  TTraceRecord record;
  record.EventType = teSend;
  record.RequestCode = code;
  record.RequestName = ShortString(GetRequestName(code));
  record.RequestSize = static_cast<int32_t>(size);
  Trace(std::move(record), startTicks);
}

void TDataSession::ReceiveFrame() {
  // A reply waited for is one of a request held or one sent behind them.
  if (!heldFrames_.empty()) SendWithHeld({});
  for (;;) {
    if (socket_ == nullptr || !Connected()) RaiseCommLost();
    const uint32_t start = GetTicks();
    TReceiveResult result;
    try {
      result = reply_.Receive(*socket_, TransferOptions(false));
    } catch (...) {
      Disconnect();
      throw;
    }
    if (result.Status == frTimeout) {
      if (!hooks_.Timeout) RaiseCommLost();
      bool stayConnected = false;
      hooks_.Timeout(stayConnected);
      if (!stayConnected) {
        Disconnect();
        throw ESilentAbort();
      }
      continue;
    }
    if (result.Status == frFailure) RaiseCommLost(result.ErrorCode, result.SocketError);
    try {
      reply_.Decode(FrameCipher());
    } catch (...) {
      // The server waits for what this reply asked; nothing sensible can follow on this connection.
      Disconnect();
      throw;
    }
    if (remoteTrace_) {
      TTraceRecord record;
      record.EventType = teReceive;
      record.ReplyCode = reply_.Code();
      record.ReplyCodeName = ShortString(TDataEngine::GetErrorName(reply_.Code()));
      record.ReplySize = reply_.Header().TotalLength;
      Trace(std::move(record), start);
    }
    return;
  }
}

bool TDataSession::WaitForReply(TCallback& callback) {
  for (;;) {
    ReceiveFrame();
    if (reply_.Code() != VASKOR_REMOTECALLBACK) {
      // The server answers in order: a reply owed by a request sent without waiting comes first. Its
      // code is dropped: the caller was told of success when the request left, and a release the server
      // refuses leaves nothing open there either.
      if (!owed_.empty()) {
        TakeOwedReply();
        continue;
      }
      return false;
    }
    // The server answers in order: a callback before an owed reply is that request's own, which
    // nobody waits to answer; nothing more can be read in step.
    if (!owed_.empty()) {
      Disconnect();
      engine_.RaiseError(VASKOR_REMOTECALLBACKERR, {.Server = GetServerName()});
    }

    callback = TCallback{};
    ReadCallback(reply_, callback, serverVersion_);
    if (callback.Kind == kCallbackPassword) {
      callback.Continue = DoPassword();
      AnswerCallback(callback);
      continue;
    }
    if (callback.Kind == kCallbackProcedureProgress) {
      if (hooks_.ProcedureProgress) hooks_.ProcedureProgress(callback.Text, callback.Percent, callback.Abort);
      AnswerCallback(callback);
      continue;
    }
    return true;
  }
}

void TDataSession::ReceiveEachOwedReply() {
  while (!owed_.empty()) {
    ReceiveFrame();
    // A request sent without waiting raises no callbacks: one here could not be answered in step.
    if (reply_.Code() == VASKOR_REMOTECALLBACK) {
      Disconnect();
      engine_.RaiseError(VASKOR_REMOTECALLBACKERR, {.Server = GetServerName()});
    }
    TakeOwedReply();
  }
}

void TDataSession::ReceiveOwedReplies() {
  TRemoteCall call(*this);
  try {
    ReceiveEachOwedReply();
  } catch (...) {
    // The connection went: what raises here reports the loss of the owed replies too.
    ForgetReportedLoss();
    throw;
  }
  RaiseOwedFailure();
}

void TDataSession::SettleOwedReplies() noexcept {
  try {
    TRemoteCall call(*this);
    ReceiveEachOwedReply();
  } catch (...) {
    // A lost connection left its failure with the owed replies it took along; anything else is this
    // one, kept for the next exchange like the replies' own.
    if (!owedFailure_) owedFailure_ = std::current_exception();
  }
}

bool TDataSession::OwesReplyTo(const void* owner) const {
  return std::any_of(owed_.begin(), owed_.end(), [owner](const TOwedReply& r) {
    return r.Owner != nullptr && (owner == nullptr || r.Owner == owner);
  });
}

void TDataSession::ForgetOwedReplies(const void* owner) {
  TRemoteCall call(*this);
  for (TOwedReply& r : owed_) {
    if (r.Owner != owner) continue;
    r.Take = nullptr;
    r.Missed = nullptr;
  }
}

void TDataSession::TakeOwedReply() {
  TOwedReply owed = std::move(owed_.front());
  owed_.pop_front();
  // A reply only dropped: the caller was told of success when the request left, and a release the
  // server refuses leaves nothing open there either.
  if (owed.Owner == nullptr) return;
  try {
    if (reply_.Code() != 0) {
      if (owed.Missed) owed.Missed();
      RaiseReplyError();
    }
    if (owed.Take) owed.Take();
  } catch (...) {
    if (!owedFailure_) owedFailure_ = std::current_exception();
  }
}

void TDataSession::RaiseOwedFailure() {
  if (!owedFailure_) return;
  std::exception_ptr failure = std::move(owedFailure_);
  owedFailure_ = nullptr;
  owedFailureIsLoss_ = false;
  std::rethrow_exception(failure);
}

void TDataSession::AnswerCallback(const TCallback& callback) {
  if (!CallbackHasAnswer(callback.Kind)) return;
  WriteCallbackAnswer(request_, callback);
  FinishRequest();
  Transmit();
}

void TDataSession::CheckReply() {
  if (GetReplyCode() != 0) RaiseReplyError();
}

void TDataSession::RaiseReplyError() {
  vaskor::RaiseReplyError(engine_, reply_, serverVersion_, GetServerName());
}

void TDataSession::SendAndReceive(const TCallbackHandler& handler) {
  std::exception_ptr handlerFailure;
  auto wait = [this, &handler, &handlerFailure] {
    TCallback callback;
    while (WaitForReply(callback)) {
      // The server waits for the answer and the final reply is still to come: a failing handler gets
      // the answer the server offered and the exchange runs to its end, so the connection stays in
      // step; the failure is the caller's afterwards, not a lost connection.
      if (handler) {
        const TCallback offered = callback;
        try {
          handler(callback);
        } catch (...) {
          if (!handlerFailure) handlerFailure = std::current_exception();
          callback = offered;
        }
      }
      AnswerCallback(callback);
    }
  };
  Exchange([this] { Transmit(); }, std::move(wait));
  if (handlerFailure) std::rethrow_exception(handlerFailure);
}

bool TDataSession::MayFollowOwedReplies(uint16_t code) {
  // Requests that change nothing but the cursor's own view: sent behind owed replies that may still
  // report a failure, they run no change that a caller told of that failure would not expect.
  switch (code) {
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_SETRANGE:
    case REQUEST_RESETRANGE:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER:
    case REQUEST_DROPFILTER:
    case REQUEST_REFRESH:
    case REQUEST_FIND:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_SETTORECNO:
      return true;
    default:
      return false;
  }
}

void TDataSession::Exchange(std::function<void()> transmit, std::function<void()> waitForReply) {
  // A failure already known is raised before anything more goes out, and a request that may change
  // what others see waits until every owed reply said whether the requests before it ran.
  RaiseOwedFailure();
  if (!MayFollowOwedReplies(request_.Code()) && OwesReplyTo(nullptr)) ReceiveOwedReplies();
  TExchangeSteps steps;
  steps.Transmit = std::move(transmit);
  steps.WaitForReply = std::move(waitForReply);
  steps.Reconnect = [this] {
    Disconnect();
    TryReconnect();
  };
  steps.IsSilentAbort = IsSilentAbort;
  steps.RaiseCommLost = [this] { engine_.RaiseError(VASKOR_REMOTECOMMLOST, {.Server = GetServerName()}); };
  try {
    ExchangeWithReconnect(steps);
  } catch (...) {
    // A connection lost in this exchange is reported by what it raises, for the owed replies too.
    ForgetReportedLoss();
    throw;
  }
  // The awaited reply was read and the connection is in step; a request sent before it failed.
  RaiseOwedFailure();
}

// ---------------------------------------------------------------------------------------------
// Traces

void TDataSession::Trace(TTraceRecord record, uint32_t startTicks) {
  if (!remoteTrace_ || !hooks_.Trace) return;
  record.EventDateTime = NowLocal();
  record.Duration = static_cast<int32_t>(TicksElapsed(startTicks, GetTicks()));
  record.Encrypted = remoteEncryption_;
  record.Compression = remoteCompression_;
  record.Host = ShortString(remoteHost_);
  record.Address = ShortString(remoteAddress_);
  record.Port = remotePort_;
  record.Service = ShortString(remoteService_);
  record.User = ShortString(remoteUser_);
  try {
    hooks_.Trace(record);
  } catch (...) {
    // A trace must never change what the connection does.
  }
}

// ---------------------------------------------------------------------------------------------
// Ping

void TDataSession::StartPing() {
  if (!LoggedIn() || !remotePing_ || pingThread_ != nullptr) return;
  // A ping cut short by an earlier stop must not keep the timer from asking for the next one.
  pingPending_.store(false);
  pingThread_ = std::make_unique<TPingThread>(*this);
  pingTimer_->SetOnTimer([this](TThreadTimer& sender) { PingTimer(sender); });
  pingTimer_->SetInterval(static_cast<uint32_t>(remotePingInterval_) * 1000);
  pingTimer_->SetEnabled(true);
}

void TDataSession::StopPing() {
  if (pingTimer_ != nullptr) pingTimer_->SetEnabled(false);
  // Joined here: the thread uses the session until it ends.
  pingThread_.reset();
}

void TDataSession::PingTimer(TThreadTimer&) {
  if (pingPending_.exchange(true)) return;
  if (pingThread_ != nullptr) pingThread_->Signal();
}

void TDataSession::SendPing(const std::atomic<bool>& terminated) {
  // Waiting politely rather than blocking on the lock lets a stop from a thread that holds the request
  // lock (a hook inside a request) end this thread instead of deadlocking with it.
  while (!requestLock_.try_lock()) {
    if (terminated.load()) {
      pingPending_.store(false);
      return;
    }
    SleepMs(20);
  }
  try {
    CheckConnected(false);
    SetRequestCode(REQUEST_PING);
    BeginRequest();
    FinishRequest();
    try {
      Transmit();
    } catch (const std::exception&) {
      Reconnect();
      Transmit();
    }
  } catch (...) {
    // A failed ping changes nothing: the next request finds the connection gone and reconnects.
  }
  requestLock_.unlock();
  pingPending_.store(false);
}

}  // namespace vaskor
