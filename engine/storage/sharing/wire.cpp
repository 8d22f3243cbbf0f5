// Frames of the client/server protocol: building, sending, receiving and decoding them, and the items of
// error replies, callbacks and parameter lists. Invariant: every length a peer sends is checked against
// kMaxFrameSize and against what is really there before it sizes a buffer or a copy.
#include "engine/storage/sharing/wire.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "engine/runtime/engineerror.h"
#include "engine/storage/engine.h"
#include "platform/net/socket.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Payloads up to this size travel uncompressed to a 4.11 peer, up to kLevelOneLimit at level 1.
constexpr size_t kUncompressedLimit = 16;
constexpr size_t kLevelOneLimit = 1024;
size_t RoundToStep(size_t size) {
  return (size + kFrameBufferStep - 1) / kFrameBufferStep * kFrameBufferStep;
}

// Grows a buffer to hold `size` bytes, in whole steps, new space zero-filled.
void GrowBuffer(std::vector<uint8_t>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize(RoundToStep(size), 0);
}

// Room within the kept size stays as it is, zeros and all: the next frame needs no growth.
void ShrinkBuffer(std::vector<uint8_t>& buffer) {
  if (buffer.size() > kKeptFrameBufferSize) {
    buffer.resize(kFrameBufferStep);
    buffer.shrink_to_fit();
  }
}

int ProgressStep(uint16_t progressSteps) {
  return progressSteps == 0 ? 100 : 100 / progressSteps;
}

int Percent(size_t done, size_t total) {
  return total == 0 ? 100 : static_cast<int>(static_cast<uint64_t>(done) * 100 / total);
}

// Reports while a frame moves: 0 % first, then whenever the percentage grew by a step; 100 % once at
// the end (the last chunk's own report is left to Done).
class TProgressReporter {
 public:
  TProgressReporter(const TTransferOptions& options, size_t total)
      : progress_(options.Progress), step_(ProgressStep(options.ProgressSteps)), total_(total) {}
  void Start() {
    if (progress_) progress_(0, 0);
  }
  void Moved(size_t done) {
    if (!progress_ || done >= total_) return;
    const int percent = Percent(done, total_);
    if (percent >= last_ + step_) {
      last_ = percent;
      progress_(static_cast<int64_t>(done), percent);
    }
  }
  void SetTotal(size_t total) { total_ = total; }
  void Done() {
    if (progress_) progress_(static_cast<int64_t>(total_), 100);
  }

 private:
  const TTransferProgress& progress_;
  int step_;
  size_t total_;
  int last_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header and compression byte

void TFrameHeader::Encode(uint8_t* image) const {
  std::memcpy(image + kFrameDigestOffset, Digest.data(), Digest.size());
  PutInt32LE(image + kFrameTotalOffset, TotalLength);
  image[kFrameCompressionOffset] = Compression;
  PutUInt16LE(image + kFrameCodeOffset, Code);
  PutInt32LE(image + kFramePayloadLengthOffset, PayloadLength);
}

TFrameHeader TFrameHeader::Decode(const uint8_t* image) {
  TFrameHeader header;
  std::memcpy(header.Digest.data(), image + kFrameDigestOffset, header.Digest.size());
  header.TotalLength = GetInt32LE(image + kFrameTotalOffset);
  header.Compression = image[kFrameCompressionOffset];
  header.Code = GetUInt16LE(image + kFrameCodeOffset);
  header.PayloadLength = GetInt32LE(image + kFramePayloadLengthOffset);
  return header;
}

size_t FrameTotalLength(size_t payloadLength) {
  return (kFrameHeaderSize + payloadLength + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

int ChooseCompressionLevel(int configured, size_t payloadLength, int64_t peerVersion) {
  if (configured == 0 || peerVersion < kWireVersionSmallPayloads) return configured;
  if (payloadLength <= kUncompressedLimit) return 0;
  if (payloadLength <= kLevelOneLimit) return 1;
  return configured;
}

uint8_t EncodeCompressionByte(int used, int configured) {
  return static_cast<uint8_t>(used == configured ? used : used + 10 * configured);
}

int UsedCompressionLevel(uint8_t compression) {
  return compression < 10 ? compression : compression % 10;
}

int ConfiguredCompressionLevel(uint8_t compression) {
  return compression < 10 ? compression : compression / 10;
}

// ---------------------------------------------------------------------------------------------
// TFrameWriter

TFrameWriter::TFrameWriter(TDataEngine& engine) : engine_(&engine), buffer_(kFrameBufferStep, 0) {}

void TFrameWriter::Begin() {
  position_ = kFrameHeaderSize;
  total_ = 0;
  finished_ = false;
}

uint8_t* TFrameWriter::Room(size_t count) {
  if (finished_) Begin();
  if (count > kMaxPayloadSize || position_ - kFrameHeaderSize > kMaxPayloadSize - count) {
    engine_->RaiseError(VASKOR_COMPRESS);
  }
  GrowBuffer(buffer_, position_ + count);
  uint8_t* place = buffer_.data() + position_;
  position_ += count;
  return place;
}

void TFrameWriter::WriteParam(const void* bytes, size_t length) {
  uint8_t* place = Room(4 + length);
  PutInt32LE(place, static_cast<int32_t>(length));
  if (length != 0) std::memcpy(place + 4, bytes, length);
}

void TFrameWriter::WriteStringParam(std::string_view text) {
  WriteParam(text.data(), text.size());
}

void TFrameWriter::WriteBool(bool value) {
  WriteUInt8(value ? 1 : 0);
}

void TFrameWriter::WriteUInt8(uint8_t value) {
  WriteParam(&value, 1);
}

void TFrameWriter::WriteUInt16(uint16_t value) {
  uint8_t bytes[2];
  PutUInt16LE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::WriteInt16(int16_t value) {
  uint8_t bytes[2];
  PutInt16LE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::WriteUInt32(uint32_t value) {
  uint8_t bytes[4];
  PutUInt32LE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::WriteInt32(int32_t value) {
  uint8_t bytes[4];
  PutInt32LE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::WriteInt64(int64_t value) {
  uint8_t bytes[8];
  PutInt64LE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::WriteDouble(double value) {
  uint8_t bytes[8];
  PutDoubleLE(bytes, value);
  WriteParam(bytes, sizeof(bytes));
}

void TFrameWriter::Finish(const TFrameOptions& options) {
  if (finished_) return;  // already on its way: a resend uses the same bytes
  const int configured = std::clamp(options.CompressionLevel, 0, 9);
  size_t payloadLength = position_ - kFrameHeaderSize;
  const int used = ChooseCompressionLevel(configured, payloadLength, options.PeerVersion);
  if (used > 0) {
    std::vector<uint8_t> packed;
    engine_->Compress(buffer_.data() + kFrameHeaderSize, payloadLength, packed,
                      options.PackAtConfiguredLevel ? configured : used);
    if (packed.size() > kMaxPayloadSize) engine_->RaiseError(VASKOR_COMPRESS);
    payloadLength = packed.size();
    GrowBuffer(buffer_, kFrameHeaderSize + payloadLength);
    if (payloadLength != 0) std::memcpy(buffer_.data() + kFrameHeaderSize, packed.data(), payloadLength);
  }

  const size_t total = FrameTotalLength(payloadLength);
  GrowBuffer(buffer_, total);
  TFrameHeader header;
  header.Digest = engine_->SignatureDigest();
  header.TotalLength = static_cast<int32_t>(total);
  header.Compression = EncodeCompressionByte(used, configured);
  header.Code = code_;
  header.PayloadLength = static_cast<int32_t>(payloadLength);
  header.Encode(buffer_.data());
  // The buffer is reused between requests: clear the padding so no byte of an earlier request (a login
  // block, say) travels in the last four bytes, which stay clear even under encryption.
  const size_t end = kFrameHeaderSize + payloadLength;
  std::fill(buffer_.begin() + static_cast<ptrdiff_t>(end), buffer_.begin() + static_cast<ptrdiff_t>(total),
            0);
  header_ = header;

  if (options.Cipher != nullptr) {
    engine_->EncryptBuffer(*options.Cipher, buffer_.data() + kFrameEncryptedOffset,
                           total - kFrameEncryptedOffset);
  }
  total_ = total;
  finished_ = true;
}

std::span<const uint8_t> TFrameWriter::Frame() const {
  if (!finished_) return {};
  return {buffer_.data(), total_};
}

void TFrameWriter::Shrink() {
  ShrinkBuffer(buffer_);
  Begin();
}

// ---------------------------------------------------------------------------------------------
// Transport

bool SendFrame(TSocket& socket, std::span<const uint8_t> frame, const TTransferOptions& options) {
  TProgressReporter progress(options, frame.size());
  progress.Start();
  size_t sent = 0;
  while (socket.Connected() && sent < frame.size()) {
    const size_t chunk = std::min(frame.size() - sent, kFrameChunkSize);
    const int64_t count = socket.Send(frame.data() + sent, chunk, options.TimeoutMs);
    if (count <= 0) break;
    sent += static_cast<size_t>(count);
    progress.Moved(sent);
  }
  if (sent != frame.size() || frame.empty()) return false;  // an unfinished writer has no frame
  progress.Done();
  return true;
}

TFrameReader::TFrameReader(TDataEngine& engine) : engine_(&engine), frame_(kFrameBufferStep, 0) {}

size_t TReceiveInbox::Take(uint8_t* data, size_t length) {
  const size_t count = std::min(length, end_ - start_);
  std::memcpy(data, bytes_.data() + start_, count);
  start_ += count;
  return count;
}

void TReceiveInbox::Drop() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  start_ = 0;
  end_ = 0;
}

void TFrameReader::DropInbox() {
  inbox_.Drop();
  inboxSocket_ = nullptr;
}

bool TFrameReader::ReceiveBytes(TSocket& socket, uint8_t* data, size_t length, int32_t timeoutMs,
                                bool& ready) {
  size_t done = 0;
  while (done < length) {
    if (!inbox_.Empty()) {
      done += inbox_.Take(data + done, length - done);
      continue;
    }
    // Readable now: one receive takes what is there, mostly the whole frame.
    if (ready && length - done < TReceiveInbox::kSize) {
      ready = false;
      if (!inbox_.Fill([&socket](uint8_t* buffer, size_t size) { return socket.Receive(buffer, size); })) {
        return false;
      }
      continue;
    }
    // The rest of the frame, exactly, with the socket's own bounded waits.
    ready = false;
    size_t count = 0;
    const bool whole = socket.ReceiveAll(data + done, length - done, timeoutMs, &count);
    done += count;
    if (!whole) return false;
  }
  return true;
}

TReceiveResult TFrameReader::Receive(TSocket& socket, const TTransferOptions& options) {
  received_ = 0;
  payload_ = {};
  position_ = 0;
  decoded_ = false;
  auto failure = [&socket](uint16_t code) {
    return TReceiveResult{frFailure, code, code == VASKOR_REMOTECOMMLOST ? socket.LastError() : 0};
  };
  if (inboxSocket_ != &socket) {
    DropInbox();
    inboxSocket_ = &socket;
  }

  // Bytes of this frame may have come with the last one.
  bool ready = !inbox_.Empty();
  if (!ready) {
    const TSocketWait first = socket.WaitForData(options.TimeoutMs);
    if (first == swTimeout) return {frTimeout, 0, 0};
    if (first == swError) return failure(VASKOR_REMOTECOMMLOST);
    ready = true;
  }

  // The digest and the total length travel clear. Whatever waits follow belong to a frame that has
  // begun: a peer stalling there is given up after the time-out, as a failure (the stream cannot be
  // picked up again in the middle of a frame).
  TProgressReporter progress(options, kFrameTotalOffset + 4);
  progress.Start();
  uint8_t start[kFrameTotalOffset + 4];
  if (!ReceiveBytes(socket, start, sizeof(start), options.TimeoutMs, ready)) {
    return failure(VASKOR_REMOTECOMMLOST);
  }
  TMD5Digest digest;
  std::memcpy(digest.data(), start, digest.size());
  if (!SameDigest(digest, engine_->SignatureDigest()) &&
      !SameDigest(digest, MD5DigestString(kDefaultEngineSignature))) {
    return failure(VASKOR_REMOTECOMMLOST);
  }
  const int32_t total = GetInt32LE(start + kFrameTotalOffset);
  if (total < static_cast<int32_t>(kFrameHeaderSize) || total % static_cast<int32_t>(kFrameAlignment) != 0 ||
      static_cast<size_t>(total) > kMaxFrameSize) {
    return failure(VASKOR_UNCOMPRESS);
  }

  // The buffer grows as bytes arrive, not to the claimed length at once: a peer that announces a large
  // frame and stops costs no more memory than it sent.
  GrowBuffer(frame_, sizeof(start));
  std::memcpy(frame_.data(), start, sizeof(start));
  size_t done = sizeof(start);
  progress.SetTotal(static_cast<size_t>(total));
  progress.Moved(done);
  while (done < static_cast<size_t>(total)) {
    const size_t chunk = std::min(static_cast<size_t>(total) - done, kFrameChunkSize);
    GrowBuffer(frame_, done + chunk);
    if (!ReceiveBytes(socket, frame_.data() + done, chunk, options.TimeoutMs, ready)) {
      TReceiveResult result = failure(VASKOR_REMOTECOMMLOST);
      if (result.SocketError == 0) result.SocketError = WSAECONNRESET;
      return result;
    }
    done += chunk;
    progress.Moved(done);
  }
  received_ = done;
  progress.Done();
  return {frSuccess, 0, 0};
}

void TFrameReader::Assign(std::span<const uint8_t> frame) {
  payload_ = {};
  position_ = 0;
  received_ = 0;
  decoded_ = false;
  if (frame.size() > kMaxFrameSize) engine_->RaiseError(VASKOR_UNCOMPRESS);
  GrowBuffer(frame_, frame.size());
  if (!frame.empty()) std::memcpy(frame_.data(), frame.data(), frame.size());
  received_ = frame.size();
}

void TFrameReader::BeginFrame() {
  payload_ = {};
  position_ = 0;
  received_ = 0;
  decoded_ = false;
}

uint8_t* TFrameReader::Room(size_t size) {
  if (size > kMaxFrameSize) engine_->RaiseError(VASKOR_UNCOMPRESS);
  GrowBuffer(frame_, size);
  return frame_.data();
}

void TFrameReader::EndFrame(size_t length) {
  if (length > frame_.size()) engine_->RaiseError(VASKOR_UNCOMPRESS);
  received_ = length;
}

void TFrameReader::AssignPlain(const TFrameHeader& header, std::span<const uint8_t> payload) {
  payload_ = {};
  position_ = 0;
  received_ = 0;
  decoded_ = false;
  const size_t total = FrameTotalLength(payload.size());
  if (total > kMaxFrameSize) engine_->RaiseError(VASKOR_UNCOMPRESS);
  GrowBuffer(frame_, total);
  TFrameHeader plain = header;
  plain.Compression = 0;
  plain.PayloadLength = static_cast<int32_t>(payload.size());
  plain.TotalLength = static_cast<int32_t>(total);
  plain.Encode(frame_.data());
  uint8_t* items = frame_.data() + kFrameHeaderSize;
  if (!payload.empty()) std::memcpy(items, payload.data(), payload.size());
  std::memset(items + payload.size(), 0, total - kFrameHeaderSize - payload.size());
  received_ = total;
}

void TFrameReader::Decode(TCipherContext* cipher) {
  if (decoded_) {  // decrypting twice would scramble the frame
    position_ = 0;
    return;
  }
  payload_ = {};
  position_ = 0;
  if (received_ < kFrameHeaderSize) engine_->RaiseError(VASKOR_UNCOMPRESS);
  const int32_t total = GetInt32LE(frame_.data() + kFrameTotalOffset);
  if (total < static_cast<int32_t>(kFrameHeaderSize) || total % static_cast<int32_t>(kFrameAlignment) != 0 ||
      static_cast<size_t>(total) > received_) {
    engine_->RaiseError(VASKOR_UNCOMPRESS);
  }
  if (cipher != nullptr) {
    engine_->DecryptBuffer(*cipher, frame_.data() + kFrameEncryptedOffset,
                           static_cast<size_t>(total) - kFrameEncryptedOffset);
  }
  TFrameHeader header = TFrameHeader::Decode(frame_.data());
  // A byte of 100 or more names a configured level above 9; no sender makes one.
  if (header.Compression >= 100 || header.PayloadLength < 0 ||
      static_cast<size_t>(header.PayloadLength) > static_cast<size_t>(total) - kFrameHeaderSize) {
    engine_->RaiseError(VASKOR_UNCOMPRESS);
  }
  const uint8_t* carried = frame_.data() + kFrameHeaderSize;
  const size_t carriedLength = static_cast<size_t>(header.PayloadLength);
  if (UsedCompressionLevel(header.Compression) != 0) {
    std::vector<uint8_t> inflated;
    engine_->DecompressBounded(carried, carriedLength, inflated, kMaxPayloadSize);
    inflated_ = std::move(inflated);
    payload_ = inflated_;
  } else {
    inflated_.clear();
    payload_ = {carried, carriedLength};
  }
  header.PayloadLength = static_cast<int32_t>(payload_.size());
  header.TotalLength = static_cast<int32_t>(kFrameHeaderSize + payload_.size());
  header_ = header;
  decoded_ = true;
}

std::span<const uint8_t> TFrameReader::NextItem() {
  const size_t left = payload_.size() - position_;
  if (left < 4) engine_->RaiseError(VASKOR_UNCOMPRESS);
  const int32_t length = GetInt32LE(payload_.data() + position_);
  if (length < 0 || static_cast<size_t>(length) > left - 4) engine_->RaiseError(VASKOR_UNCOMPRESS);
  std::span<const uint8_t> item = payload_.subspan(position_ + 4, static_cast<size_t>(length));
  position_ += 4 + static_cast<size_t>(length);
  return item;
}

size_t TFrameReader::ReadParam(void* dest, size_t capacity) {
  const std::span<const uint8_t> item = NextItem();
  // A longer item than the destination is refused rather than cut: the caller's value would be
  // something other than what the peer sent.
  if (item.size() > capacity) engine_->RaiseError(VASKOR_UNCOMPRESS);
  if (!item.empty()) std::memcpy(dest, item.data(), item.size());
  return item.size();
}

std::span<const uint8_t> TFrameReader::ReadParamSpan() {
  return NextItem();
}

void TFrameReader::ReadStringParam(std::string& text) {
  const std::span<const uint8_t> item = NextItem();
  text.assign(reinterpret_cast<const char*>(item.data()), item.size());
}

std::string TFrameReader::ReadString() {
  std::string text;
  ReadStringParam(text);
  return text;
}

template <class T>
T TFrameReader::ReadFixed() {
  const std::span<const uint8_t> item = NextItem();
  if (item.size() != sizeof(T)) engine_->RaiseError(VASKOR_UNCOMPRESS);
  if constexpr (std::is_same_v<T, uint8_t>) {
    return item[0];
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return GetUInt16LE(item.data());
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return GetInt16LE(item.data());
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return GetUInt32LE(item.data());
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return GetInt32LE(item.data());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return GetInt64LE(item.data());
  } else {
    static_assert(std::is_same_v<T, double>);
    return GetDoubleLE(item.data());
  }
}

bool TFrameReader::ReadBool() {
  return ReadFixed<uint8_t>() != 0;
}
uint8_t TFrameReader::ReadUInt8() {
  return ReadFixed<uint8_t>();
}
uint16_t TFrameReader::ReadUInt16() {
  return ReadFixed<uint16_t>();
}
int16_t TFrameReader::ReadInt16() {
  return ReadFixed<int16_t>();
}
uint32_t TFrameReader::ReadUInt32() {
  return ReadFixed<uint32_t>();
}
int32_t TFrameReader::ReadInt32() {
  return ReadFixed<int32_t>();
}
int64_t TFrameReader::ReadInt64() {
  return ReadFixed<int64_t>();
}
double TFrameReader::ReadDouble() {
  return ReadFixed<double>();
}

void TFrameReader::SkipParam() {
  NextItem();
}

void TFrameReader::Shrink() {
  decoded_ = false;
  payload_ = {};
  position_ = 0;
  received_ = 0;
  inflated_.clear();
  if (inflated_.capacity() > kKeptFrameBufferSize) inflated_.shrink_to_fit();
  ShrinkBuffer(frame_);
}

// ---------------------------------------------------------------------------------------------
// Error replies

uint16_t RemoteErrorFromException(const std::exception& error, TRemoteError& items) {
  items = TRemoteError{};
  if (const auto* engineError = dynamic_cast<const EVASKOREngineError*>(&error)) {
    items.User = engineError->ErrorUser;
    items.Database = engineError->ErrorDatabase;
    items.Table = engineError->ErrorTable;
    items.Field = engineError->ErrorField;
    items.Index = engineError->ErrorIndex;
    items.Message = engineError->ErrorMessage;
    items.Procedure = engineError->ErrorProcedure;
    items.Event = engineError->ErrorEvent;
    items.Line = engineError->ErrorLine;
    items.Column = engineError->ErrorColumn;
    return engineError->ErrorCode;
  }
  items.Message = error.what();
  return VASKOR_REMOTEUNKNOWN;
}

void WriteErrorItems(TFrameWriter& writer, const TRemoteError& items, int64_t clientVersion) {
  for (const std::string* text : {&items.User, &items.Database, &items.Table, &items.Field, &items.Index,
                                  &items.Message, &items.Procedure, &items.Event}) {
    writer.WriteStringParam(*text);
  }
  if (clientVersion >= kWireVersionErrorPosition) {
    writer.WriteInt32(items.Line);
    writer.WriteInt32(items.Column);
  }
}

TRemoteError ReadErrorItems(TFrameReader& reader, int64_t serverVersion) {
  // A rejected connect or reconnect carries its code alone: items that are not there read empty.
  TRemoteError items;
  for (std::string* text : {&items.User, &items.Database, &items.Table, &items.Field, &items.Index,
                            &items.Message, &items.Procedure, &items.Event}) {
    if (reader.AtEnd()) return items;
    reader.ReadStringParam(*text);
  }
  if (serverVersion >= kWireVersionErrorPosition && !reader.AtEnd()) {
    items.Line = reader.ReadInt32();
    items.Column = reader.ReadInt32();
  }
  return items;
}

void WriteErrorReply(TFrameWriter& writer, uint16_t code, const TRemoteError& items, int64_t clientVersion) {
  writer.Begin(code);
  WriteErrorItems(writer, items, clientVersion);
}

void RaiseRemoteError(TDataEngine& engine, uint16_t code, const TRemoteError& items,
                      const std::string& serverName) {
  TErrorItems context = items;
  context.Server = serverName;
  engine.RaiseError(code, context);
}

void RaiseReplyError(TDataEngine& engine, TFrameReader& reply, int64_t serverVersion,
                     const std::string& serverName) {
  const TRemoteError items = ReadErrorItems(reply, serverVersion);
  RaiseRemoteError(engine, reply.Code(), items, serverName);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

bool CallbackHasAnswer(uint16_t kind) {
  switch (kind) {
    case kCallbackPassword:
    case kCallbackFilterRecord:
    case kCallbackSteppedProgress:
    case kCallbackDataLoss:
    case kCallbackProcedureProgress:
    case kCallbackUpdateError:
      return true;
    default:
      return false;
  }
}

void WriteCallback(TFrameWriter& writer, const TCallback& callback, int64_t clientVersion) {
  writer.Begin(VASKOR_REMOTECALLBACK);
  writer.WriteUInt16(callback.Kind);
  switch (callback.Kind) {
    case kCallbackFilterRecord:
      writer.WriteParam(callback.Record);
      writer.WriteInt32(callback.Number);
      break;
    case kCallbackProgress:
      writer.WriteUInt16(callback.Percent);
      break;
    case kCallbackSteppedProgress:
      writer.WriteUInt16(callback.Percent);
      writer.WriteBool(callback.Abort);
      break;
    case kCallbackStatus:
      writer.WriteStringParam(callback.Text);
      writer.WriteUInt16(callback.Percent);
      break;
    case kCallbackLog:
      writer.WriteStringParam(callback.Text);
      break;
    case kCallbackDataLoss:
      writer.WriteUInt8(callback.Cause);
      writer.WriteStringParam(callback.Text);
      writer.WriteBool(callback.Continue);
      writer.WriteBool(callback.StopAsking);
      break;
    case kCallbackProcedureProgress:
      writer.WriteStringParam(callback.Text);
      writer.WriteUInt16(callback.Percent);
      writer.WriteBool(callback.Abort);
      break;
    case kCallbackUpdateError:
      writer.WriteParam(callback.Record);
      writer.WriteParam(callback.OtherRecord);
      writer.WriteInt32(callback.Number);
      writer.WriteUInt8(callback.UpdateType);
      if (clientVersion >= kWireVersionUpdateErrorExtra) writer.WriteUInt8(callback.Extra);
      WriteErrorItems(writer, callback.Error, clientVersion);
      // Behind everything a reader of the kind's items takes, so that such a reader is not disturbed.
      writer.WriteUInt16(callback.ErrorCode);
      break;
    default:  // kCallbackPassword and kinds of other parts: the kind alone
      break;
  }
}

void ReadCallback(TFrameReader& reply, TCallback& callback, int64_t serverVersion) {
  callback = TCallback{};
  callback.Kind = reply.ReadUInt16();
  auto readRecord = [&reply](std::vector<uint8_t>& record) {
    const std::span<const uint8_t> item = reply.ReadParamSpan();
    record.assign(item.begin(), item.end());
  };
  switch (callback.Kind) {
    case kCallbackFilterRecord:
      readRecord(callback.Record);
      callback.Number = reply.ReadInt32();
      break;
    case kCallbackProgress:
      callback.Percent = reply.ReadUInt16();
      break;
    case kCallbackSteppedProgress:
      callback.Percent = reply.ReadUInt16();
      callback.Abort = reply.ReadBool();
      break;
    case kCallbackStatus:
      reply.ReadStringParam(callback.Text);
      callback.Percent = reply.ReadUInt16();
      break;
    case kCallbackLog:
      reply.ReadStringParam(callback.Text);
      break;
    case kCallbackDataLoss:
      callback.Cause = reply.ReadUInt8();
      reply.ReadStringParam(callback.Text);
      callback.Continue = reply.ReadBool();
      callback.StopAsking = reply.ReadBool();
      break;
    case kCallbackProcedureProgress:
      reply.ReadStringParam(callback.Text);
      callback.Percent = reply.ReadUInt16();
      callback.Abort = reply.ReadBool();
      break;
    case kCallbackUpdateError:
      readRecord(callback.Record);
      readRecord(callback.OtherRecord);
      callback.Number = reply.ReadInt32();
      callback.UpdateType = reply.ReadUInt8();
      if (serverVersion >= kWireVersionUpdateErrorExtra) callback.Extra = reply.ReadUInt8();
      callback.Error = ReadErrorItems(reply, serverVersion);
      if (!reply.AtEnd()) callback.ErrorCode = reply.ReadUInt16();
      break;
    default:
      break;
  }
}

void WriteCallbackAnswer(TFrameWriter& writer, const TCallback& callback) {
  writer.Begin(REQUEST_CALLBACKRESPONSE);
  switch (callback.Kind) {
    case kCallbackPassword:
      writer.WriteBool(callback.Continue);
      break;
    case kCallbackFilterRecord:
      writer.WriteBool(callback.Passes);
      break;
    case kCallbackSteppedProgress:
    case kCallbackProcedureProgress:
      writer.WriteBool(callback.Abort);
      break;
    case kCallbackDataLoss:
      writer.WriteBool(callback.Continue);
      writer.WriteBool(callback.StopAsking);
      break;
    case kCallbackUpdateError:
      writer.WriteUInt8(callback.Action);
      break;
    default:
      break;
  }
}

void ReadCallbackAnswer(TFrameReader& request, TCallback& callback) {
  switch (callback.Kind) {
    case kCallbackPassword:
      callback.Continue = request.ReadBool();
      break;
    case kCallbackFilterRecord: {
      // The verdict is a byte or an int32 as peers write it: any width of 1 to 4 bytes, non-zero passes.
      const std::span<const uint8_t> verdict = request.ReadParamSpan();
      if (verdict.empty() || verdict.size() > 4) request.DataEngine().RaiseError(VASKOR_UNCOMPRESS);
      callback.Passes = std::any_of(verdict.begin(), verdict.end(), [](uint8_t b) { return b != 0; });
      break;
    }
    case kCallbackSteppedProgress:
    case kCallbackProcedureProgress:
      callback.Abort = request.ReadBool();
      break;
    case kCallbackDataLoss:
      callback.Continue = request.ReadBool();
      callback.StopAsking = request.ReadBool();
      break;
    case kCallbackUpdateError:
      callback.Action = request.ReadUInt8();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Parameter lists

void WriteParamList(TFrameWriter& writer, std::span<const TFieldDescriptor> params,
                    std::span<const uint8_t> record, const TParamBlobSource& blobs) {
  TDataEngine& engine = writer.DataEngine();
  // A list that cannot be described fails like any request that cannot be built.
  if (params.size() > UINT16_MAX) engine.RaiseError(VASKOR_COMPRESS);
  writer.WriteUInt16(static_cast<uint16_t>(params.size()));
  std::array<uint8_t, kFieldDescriptorSize> image;
  for (const TFieldDescriptor& param : params) {
    param.Encode(image.data());
    writer.WriteParam(image.data(), image.size());
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const size_t offset = params[i].RecordOffset;
    const size_t size = static_cast<size_t>(params[i].PhysicalSize) + 1;
    if (offset > record.size() || size > record.size() - offset) engine.RaiseError(VASKOR_COMPRESS);
    writer.WriteParam(record.data() + offset, size);
    if (params[i].DataType == fdBlob) {
      const std::span<const uint8_t> bytes = blobs ? blobs(i) : std::span<const uint8_t>();
      writer.WriteParam(bytes);
    }
  }
}

void ReadParamList(TFrameReader& reader, TParamList& list) {
  list = TParamList{};
  const uint16_t count = reader.ReadUInt16();
  std::array<uint8_t, kFieldDescriptorSize> image;
  size_t recordSize = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (reader.ReadParam(image.data(), image.size()) != image.size())
      reader.DataEngine().RaiseError(VASKOR_UNCOMPRESS);
    TFieldDescriptor& param = list.Descriptors.emplace_back();
    param.Decode(image.data());
    recordSize = std::max(recordSize, static_cast<size_t>(param.RecordOffset) + param.PhysicalSize + 1);
  }
  list.Record.assign(recordSize, 0);
  list.Blobs.resize(count);
  for (uint16_t i = 0; i < count; ++i) {
    const TFieldDescriptor& param = list.Descriptors[i];
    const size_t size = static_cast<size_t>(param.PhysicalSize) + 1;
    const std::span<const uint8_t> value = reader.ReadParamSpan();
    if (value.size() != size) reader.DataEngine().RaiseError(VASKOR_UNCOMPRESS);
    std::memcpy(list.Record.data() + param.RecordOffset, value.data(), size);
    if (param.DataType == fdBlob) {
      const std::span<const uint8_t> bytes = reader.ReadParamSpan();
      list.Blobs[i].assign(bytes.begin(), bytes.end());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One exchange with its reconnect

void ExchangeWithReconnect(const TExchangeSteps& steps) {
  auto silent = [&steps](const std::exception& error) {
    return steps.IsSilentAbort && steps.IsSilentAbort(error);
  };
  bool reconnected = false;
  for (;;) {
    try {
      steps.Transmit();
    } catch (const std::exception& error) {
      if (silent(error)) {
        steps.RaiseCommLost();
        throw;
      }
      // The request never reached the server: it may go again, once.
      if (reconnected) throw;
      reconnected = true;
      steps.Reconnect();
      continue;
    }
    try {
      steps.WaitForReply();
      return;
    } catch (const std::exception& error) {
      if (silent(error)) {
        steps.RaiseCommLost();
        throw;
      }
      // The request went out and may have run: sending it again could run it twice. Leave a fresh
      // connection for the next request and report the loss.
      if (!reconnected) {
        try {
          steps.Reconnect();
        } catch (...) {
          // The next request reconnects (asking the hook again); the loss is what this one reports.
        }
      }
      steps.RaiseCommLost();
      throw;  // a RaiseCommLost that returned must not lead to a resend
    }
  }
}

}  // namespace vaskor
