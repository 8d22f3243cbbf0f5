// The client/server frame: header, items, compression byte, encryption, the transport of a frame over a
// socket, error replies and callback replies. Invariant: a received frame is checked (length, padding,
// payload length, decompressed size) before anything of the size it claims is allocated or read, and
// every read of an item is bounded by the decoded payload, so a hostile peer gets a coded error, never a
// crash, an unbounded allocation or an unbounded wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/md5.h"
#include "engine/storage/hooks.h"
#include "engine/storage/sharing/requests.h"

namespace vaskor {

class TDataEngine;
class TSocket;

// Frame header, little-endian:
//   offset  size  field
//     0      16   signature digest of the sender's engine
//    16       4   int32 total frame length: 27 + payload length, rounded up to a multiple of 8
//    20       1   compression byte: U when U = C, else U + 10 x C (U used level, C configured level)
//    21       2   uint16 code: the request code; in a reply the result code (0, 11284, or an error)
//    23       4   int32 payload length as carried (after compression)
//    27       n   payload: items (int32 length L, then L bytes)
//  27 + n   0..7  padding up to the total length, no meaning
// With encryption, bytes 20 .. total - 1 go through the cipher in whole 8-byte blocks (chain reset after
// each frame), so the digest and the total length always travel clear.
inline constexpr size_t kFrameHeaderSize = 27;
inline constexpr size_t kFrameDigestOffset = 0;
inline constexpr size_t kFrameTotalOffset = 16;
inline constexpr size_t kFrameCompressionOffset = 20;
inline constexpr size_t kFrameCodeOffset = 21;
inline constexpr size_t kFramePayloadLengthOffset = 23;
inline constexpr size_t kFrameEncryptedOffset = 20;
inline constexpr size_t kFrameAlignment = 8;

// Frames go to and come from the socket in chunks of at most this size; buffers grow and shrink by it.
inline constexpr size_t kFrameChunkSize = 65536;
inline constexpr size_t kFrameBufferStep = 65536;
// A buffer keeps up to this much room from request to request, so that replies of a few steps (a BLOB
// read whole, a block of records) do not grow it anew each time; a larger frame's room goes back to one
// step when its request ends, so that one huge value does not pin memory for the session's life.
inline constexpr size_t kKeptFrameBufferSize = 4 * kFrameBufferStep;
// The largest frame a peer may send, and the largest payload a compressed frame may expand to: it bounds
// what a damaged or hostile peer can make the receiver allocate. A BLOB value travels whole in one frame
// (read with one reply, posted with one request), so a value larger than this cannot go over the wire.
inline constexpr size_t kMaxFrameSize = 256u * 1024 * 1024;
inline constexpr size_t kMaxPayloadSize = kMaxFrameSize - kFrameHeaderSize;
// The records of one read-ahead or record-block reply stay within this: a client may ask for any count
// without the server building a reply of hundreds of megabytes, and asks again for the rest. A client
// keeps its record-block requests within it too.
inline constexpr size_t kMaxRecordReplyBytes = 32u * 1024 * 1024;
// The slots of `slotBytes` each that one reply (or request) of records carries: at least one.
inline int32_t RecordSlotsPerReply(int64_t slotBytes) {
  const int64_t fitting = static_cast<int64_t>(kMaxRecordReplyBytes) / (slotBytes > 0 ? slotBytes : 1);
  return static_cast<int32_t>(fitting > 0 ? fitting : 1);
}

// Engine versions (x 10000) at which the protocol changed.
inline constexpr int64_t kWireVersionErrorPosition = 40900;     // error replies carry line and column
inline constexpr int64_t kWireVersionSmallPayloads = 41100;     // small payloads go uncompressed / level 1
inline constexpr int64_t kWireVersionKeepTablesOpen = 41700;    // open-database request carries the flag
inline constexpr int64_t kWireVersionUpdateErrorExtra = 41900;  // update-error callback has one more byte
inline constexpr int64_t kWireVersionServerFlag = 42300;        // connect reply carries the server flag

// The 27-byte header as decoded.
struct TFrameHeader {
  TMD5Digest Digest{};
  int32_t TotalLength = 0;
  uint8_t Compression = 0;
  uint16_t Code = 0;
  int32_t PayloadLength = 0;

  void Encode(uint8_t* image) const;  // kFrameHeaderSize bytes
  static TFrameHeader Decode(const uint8_t* image);
  friend bool operator==(const TFrameHeader&, const TFrameHeader&) = default;
};

// 27 + payload length rounded up to a multiple of 8.
size_t FrameTotalLength(size_t payloadLength);

// ---- Compression byte

// The level U a payload of `payloadLength` bytes is sent at, for configured level C and the peer's
// engine version: C, except that a 4.11 or later peer gets payloads of at most 16 bytes uncompressed
// and of 17 to 1024 bytes at level 1 (when C is not 0).
int ChooseCompressionLevel(int configured, size_t payloadLength, int64_t peerVersion);
uint8_t EncodeCompressionByte(int used, int configured);
// The used level of a received byte (the byte below 10, else the byte mod 10).
int UsedCompressionLevel(uint8_t compression);
// The sender's configured level (the byte below 10, else the byte div 10); the server compresses its
// replies at the level its client configured. A byte of 100 or more is no valid byte and is refused
// when the frame is decoded.
int ConfiguredCompressionLevel(uint8_t compression);

// ---- Building a frame

// How a frame is finished or decoded.
struct TFrameOptions {
  int CompressionLevel = 0;          // C, the sender's configured level 0 to 9
  int64_t PeerVersion = 0;           // the receiver's engine version (x 10000)
  TCipherContext* Cipher = nullptr;  // encrypt / decrypt when set (off for connect and reconnect)
  // A server's reply is packed at C even where its byte names level 1: only the byte follows the
  // payload's size, the deflate follows what the client asked for.
  bool PackAtConfiguredLevel = false;
};

// A frame under construction: the request buffer of a client, the reply buffer of a server. Copyable, so
// a caller can set one aside (the reconnect exchange, a server's callback) and put it back byte for byte.
class TFrameWriter {
 public:
  explicit TFrameWriter(TDataEngine& engine);
  TDataEngine& DataEngine() const { return *engine_; }

  void SetCode(uint16_t code) { code_ = code; }
  uint16_t Code() const { return code_; }
  // Write position 27, payload length 0 (the code stays).
  void Begin();
  void Begin(uint16_t code) {
    SetCode(code);
    Begin();
  }

  // Items: an int32 length, then the bytes. A payload growing beyond kMaxPayloadSize raises
  // VASKOR_COMPRESS (15001): no peer would take the frame. An item written after Finish begins a new
  // frame with the same code.
  void WriteParam(const void* bytes, size_t length);
  void WriteParam(std::span<const uint8_t> bytes) { WriteParam(bytes.data(), bytes.size()); }
  void WriteStringParam(std::string_view text);
  void WriteBool(bool value);
  void WriteUInt8(uint8_t value);
  void WriteUInt16(uint16_t value);
  void WriteInt16(int16_t value);
  void WriteUInt32(uint32_t value);
  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);  // also currency-coded version numbers
  void WriteDouble(double value);  // date-times
  size_t PayloadLength() const { return position_ - kFrameHeaderSize; }
  // Room for `count` bytes that the caller fills with whole items (length words included), for a block
  // of many small items written at once; the payload limit holds as for any item.
  uint8_t* Reserve(size_t count) { return Room(count); }

  // Chooses the used level, compresses (15001 on failure), fills the header with the engine's signature
  // digest, pads (with zeros), keeps a copy of the header and encrypts when a cipher is given. The frame
  // is then `Frame()`; a second Finish changes nothing, so a resend sends the very same bytes.
  void Finish(const TFrameOptions& options);
  bool Finished() const { return finished_; }
  std::span<const uint8_t> Frame() const;
  // The header of the last finished frame (before encryption).
  const TFrameHeader& FinishedHeader() const { return header_; }

  // Back to one buffer step when the room grew beyond kKeptFrameBufferSize, as after every request; the
  // finished frame is dropped (its header copy stays).
  void Shrink();
  size_t Capacity() const { return buffer_.size(); }

 private:
  uint8_t* Room(size_t count);

  TDataEngine* engine_;
  std::vector<uint8_t> buffer_;
  size_t position_ = kFrameHeaderSize;
  size_t total_ = 0;
  uint16_t code_ = 0;
  bool finished_ = false;
  TFrameHeader header_;
};

// ---- Transport

// Bytes so far and percent, reported while a frame moves.
using TTransferProgress = std::function<void(int64_t bytes, int percent)>;

struct TTransferOptions {
  int32_t TimeoutMs = 300000;  // RemoteTimeout in milliseconds
  uint16_t ProgressSteps = 20;
  TTransferProgress Progress{};  // none: no reports
};

// How receiving a frame ended.
enum TFrameReceive : uint8_t {
  frSuccess = 0,
  frTimeout = 1,  // no frame began within the time-out; the connection is intact
  frFailure = 2   // the connection is unusable: close it and raise `ErrorCode`
};

struct TReceiveResult {
  TFrameReceive Status = frSuccess;
  // For a failure: VASKOR_REMOTECOMMLOST (socket failure, peer closed, wrong digest, a peer that stopped
  // within a frame for longer than the time-out) or VASKOR_UNCOMPRESS (a total length that no sound
  // frame has).
  uint16_t ErrorCode = 0;
  int32_t SocketError = 0;  // Windows Sockets number of a socket failure, else 0
};

// Sends the frame in chunks of at most 64 KB, reporting progress by steps of 100 div ProgressSteps
// percent (0 % first, 100 % at the end). A peer that takes nothing for TimeoutMs fails the send. False
// on any failure and for an empty frame; the socket's LastError tells why.
bool SendFrame(TSocket& socket, std::span<const uint8_t> frame, const TTransferOptions& options);

// Bytes one receive brought beyond what the reader asked for, so that a small frame comes in one
// receive, not two. It belongs to one connection: drop it when the connection changes.
class TReceiveInbox {
 public:
  // The most one receive into the inbox takes.
  static constexpr size_t kSize = 16384;

  bool Empty() const { return start_ >= end_; }
  std::span<const uint8_t> Held() const { return {bytes_.data() + start_, end_ - start_}; }
  // Moves up to `length` held bytes to `data`; how many moved.
  size_t Take(uint8_t* data, size_t length);
  // One receive of up to kSize bytes through `receive(buffer, size)`; false when it brought nothing.
  template <class Receive>
  bool Fill(Receive&& receive) {
    bytes_.resize(kSize);
    const int64_t count = receive(bytes_.data(), kSize);
    if (count <= 0) return false;
    start_ = 0;
    end_ = static_cast<size_t>(count);
    return true;
  }
  void Drop();

 private:
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;  // held bytes: [start_, end_)
  size_t end_ = 0;
};

// A received frame: the reply buffer of a client, the request buffer of a server.
class TFrameReader {
 public:
  explicit TFrameReader(TDataEngine& engine);
  // Not copyable: the payload view points into the reader's own buffers.
  TFrameReader(const TFrameReader&) = delete;
  TFrameReader& operator=(const TFrameReader&) = delete;
  TDataEngine& DataEngine() const { return *engine_; }

  // Receives one whole frame (not yet decoded); digest and total length are read in full even when they
  // arrive in chunks, and the total length is checked before the rest is read. The first byte is
  // awaited at most TimeoutMs (frTimeout when none comes); every later wait within the frame is bounded
  // the same way and ends in failure.
  // Bytes of the next frame that came with this one are kept for the next Receive on the same socket.
  TReceiveResult Receive(TSocket& socket, const TTransferOptions& options);
  // Forgets bytes kept from the stream; a new connection starts with none.
  void DropInbox();
  // Takes a whole received frame as it came (tests, and callers with a transport of their own).
  void Assign(std::span<const uint8_t> frame);
  // For a caller with a transport of its own, a frame received straight into this reader's buffer:
  // BeginFrame forgets the last frame; Room(size) grows the buffer (in buffer steps, kept as Receive keeps
  // them) to hold the frame's first `size` bytes and gives its start, valid until the next Room;
  // EndFrame(length) takes the first `length` bytes as the frame.
  void BeginFrame();
  uint8_t* Room(size_t size);
  void EndFrame(size_t length);
  // Takes a decoded payload under `header` as a plain frame of its own (a reply kept apart from the
  // reader it came in), into the buffer this reader already has; Decode then reads it.
  void AssignPlain(const TFrameHeader& header, std::span<const uint8_t> payload);

  // Decrypts (with a cipher), checks the header and decompresses; 15002 (VASKOR_UNCOMPRESS) for a
  // frame whose header does not fit it or whose payload does not decompress within kMaxPayloadSize.
  // A compressed payload is measured before it is inflated, into one buffer of its exact size.
  // The read position is then the first item. A second Decode of the same frame only rewinds.
  void Decode(TCipherContext* cipher);

  // The header as decoded: the payload length is the decompressed length, the total-length field
  // 27 + that length (the end of the readable data); the compression byte is the one received.
  const TFrameHeader& Header() const { return header_; }
  uint16_t Code() const { return header_.Code; }
  // The level the peer configured (for a server: the level of its replies).
  int ConfiguredCompression() const { return ConfiguredCompressionLevel(header_.Compression); }

  // Items. Running past the end of the payload, or an item longer than the destination, raises 15002.
  // Copies the next item into `dest` and returns its length (at most `capacity`).
  size_t ReadParam(void* dest, size_t capacity);
  // The next item in place, valid until the next Receive, Assign or Decode.
  std::span<const uint8_t> ReadParamSpan();
  void ReadStringParam(std::string& text);
  std::string ReadString();
  // Fixed values: the item must have exactly the value's size.
  bool ReadBool();
  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  int16_t ReadInt16();
  uint32_t ReadUInt32();
  int32_t ReadInt32();
  int64_t ReadInt64();
  double ReadDouble();
  void SkipParam();
  bool AtEnd() const { return position_ >= payload_.size(); }
  // The read position within the decoded payload (0 is the first item).
  size_t Position() const { return position_; }
  // The decoded payload, valid until the next Receive, Assign or Decode.
  std::span<const uint8_t> Payload() const { return payload_; }

  // The raw frame as received (before Decode: possibly encrypted and compressed).
  std::span<const uint8_t> RawFrame() const { return {frame_.data(), received_}; }
  // Back to one buffer step when the room grew beyond kKeptFrameBufferSize; the frame is dropped.
  void Shrink();

 private:
  // `length` bytes of the stream, the inbox first; the socket is read without a wait when `ready`.
  bool ReceiveBytes(TSocket& socket, uint8_t* data, size_t length, int32_t timeoutMs, bool& ready);
  // The next item's bytes; raises 15002 when it is not all there.
  std::span<const uint8_t> NextItem();
  template <class T>
  T ReadFixed();

  TDataEngine* engine_;
  std::vector<uint8_t> frame_;  // the whole frame as received, grown in buffer steps
  size_t received_ = 0;
  TReceiveInbox inbox_;
  const TSocket* inboxSocket_ = nullptr;  // the connection the inbox's bytes came from
  std::vector<uint8_t> inflated_;         // the decompressed payload of a compressed frame
  std::span<const uint8_t> payload_;      // the items: in frame_ or in inflated_
  size_t position_ = 0;
  bool decoded_ = false;
  TFrameHeader header_;
};

// ---- Error replies

// The items of an error reply: eight texts (no server: the client names the server it asked), then
// from a 4.09 peer line and column.
using TRemoteError = TErrorItems;

// The result code and items under which a server reports an exception: an engine error's own code and
// context; any other exception as VASKOR_REMOTEUNKNOWN with its message.
uint16_t RemoteErrorFromException(const std::exception& error, TRemoteError& items);
// The items alone (for an error reply and for the update-error callback).
void WriteErrorItems(TFrameWriter& writer, const TRemoteError& items, int64_t clientVersion);
TRemoteError ReadErrorItems(TFrameReader& reader, int64_t serverVersion);
// A whole error reply body: Begin with the code, then the items (Finish is the caller's).
void WriteErrorReply(TFrameWriter& writer, uint16_t code, const TRemoteError& items, int64_t clientVersion);
// Raises `code` through the engine's raise routine with the items and the server name.
[[noreturn]] void RaiseRemoteError(TDataEngine& engine, uint16_t code, const TRemoteError& items,
                                   const std::string& serverName);
// Reads the error items of the reply and raises its code (RaiseReplyError).
[[noreturn]] void RaiseReplyError(TDataEngine& engine, TFrameReader& reply, int64_t serverVersion,
                                  const std::string& serverName);

// ---- Callback replies (result code VASKOR_REMOTECALLBACK) and their answers (REQUEST_CALLBACKRESPONSE)

inline constexpr uint16_t kCallbackPassword = 0;
inline constexpr uint16_t kCallbackFilterRecord = 1;
inline constexpr uint16_t kCallbackProgress = 2;
inline constexpr uint16_t kCallbackSteppedProgress = 3;
inline constexpr uint16_t kCallbackStatus = 4;
inline constexpr uint16_t kCallbackLog = 5;
inline constexpr uint16_t kCallbackDataLoss = 6;
inline constexpr uint16_t kCallbackProcedureProgress = 7;
inline constexpr uint16_t kCallbackUpdateError = 8;

// True for the kinds the server waits on an answer for (0, 1, 3, 6, 7, 8).
bool CallbackHasAnswer(uint16_t kind);

// One callback and, for the kinds with an answer, its answer. Only the members of the kind are carried.
struct TCallback {
  uint16_t Kind = 0;
  // 1 filter record, 8 update error: the record image(s) and the int32 (record number, respectively the
  // value the update error passes on unchanged).
  std::vector<uint8_t> Record{};
  std::vector<uint8_t> OtherRecord{};  // 8
  int32_t Number = 0;
  uint16_t Percent = 0;    // 2, 3, 4, 7
  std::string Text{};      // 4 status, 5 log, 6 context, 7 status
  uint8_t Cause = 0;       // 6
  uint8_t UpdateType = 0;  // 8
  uint8_t Extra = 0;       // 8, from a 4.19 peer
  TRemoteError Error{};    // 8
  // 8: the engine code of the error the items describe. The callback reply's own code marks it a
  // callback, so the code follows the items; 0 when a peer sent none.
  uint16_t ErrorCode = 0;

  // Both directions of the flags: sent with the callback where the kind carries them, and answered.
  bool Abort = false;       // 3, 7
  bool Continue = false;    // 0 (answer), 6
  bool StopAsking = false;  // 6
  bool Passes = false;      // 1 (answer)
  uint8_t Action = 0;       // 8 (answer)
};

// Server: Begin(11284), the kind and its items (Finish is the caller's).
void WriteCallback(TFrameWriter& writer, const TCallback& callback, int64_t clientVersion);
// Client: reads the kind and its items from a callback reply.
void ReadCallback(TFrameReader& reply, TCallback& callback, int64_t serverVersion);
// Client: Begin(780) and the answer items of the callback's kind.
void WriteCallbackAnswer(TFrameWriter& writer, const TCallback& callback);
// Server: reads the answer items of `callback.Kind` into it.
void ReadCallbackAnswer(TFrameReader& request, TCallback& callback);

// ---- Parameter lists

// The bytes of BLOB parameter `index` (type 3), for the item that follows its value.
using TParamBlobSource = std::function<std::span<const uint8_t>(size_t index)>;

// uint16 count; a 768-byte descriptor item per parameter; per parameter the presence byte and value
// bytes at the descriptor's offset (physical size + 1), and for a BLOB parameter an item of its bytes.
void WriteParamList(TFrameWriter& writer, std::span<const TFieldDescriptor> params,
                    std::span<const uint8_t> record, const TParamBlobSource& blobs);

struct TParamList {
  std::vector<TFieldDescriptor> Descriptors;
  std::vector<uint8_t> Record;              // large enough for every parameter's slot
  std::vector<std::vector<uint8_t>> Blobs;  // per parameter; empty for a non-BLOB parameter
};
// 15002 for a list that does not fit its descriptors.
void ReadParamList(TFrameReader& reader, TParamList& list);

// ---- The reconnect rule of one exchange

// The steps of a client's exchange, supplied by the session (or its cursor, directory or statement).
struct TExchangeSteps {
  std::function<void()> Transmit;      // sends the finished frame; raises when the send failed
  std::function<void()> WaitForReply;  // receives up to the final reply; raises when it cannot
  std::function<void()> Reconnect;     // closes what is left and reconnects through the reconnect hook
  std::function<bool(const std::exception&)> IsSilentAbort;
  std::function<void()> RaiseCommLost;  // raises VASKOR_REMOTECOMMLOST with the server name
};

// Transmit, then wait. A send that failed is tried once more after a reconnect (the request never
// reached the server). Once the request went out it is never sent again, as it may already have run:
// a lost reply reconnects (so the next request finds a connection) and raises VASKOR_REMOTECOMMLOST. A
// silent abort becomes VASKOR_REMOTECOMMLOST at once.
void ExchangeWithReconnect(const TExchangeSteps& steps);

}  // namespace vaskor
