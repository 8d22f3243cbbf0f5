// The remote branch of the cursor: its server-side twin, the request steps, the callbacks a server sends
// while a reply is awaited, the cursor state block, the read-ahead buffer and the remote forms of the
// lifecycle, lock, flush and index operations. Invariant: every exchange holds the session's request
// lock from the first item written to the last item read, and a callback of the cursor that fails never
// leaves the connection out of step: the exchange is finished first, then the failure is raised.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprwire.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/remotesession.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// Requests between two record reads that must not end the read-ahead of GetNextRecord and
// GetPriorRecord: flushes, unlocks, semaphores, the data header, BLOB access, text-index parameters,
// filters added and callback answers.
bool KeepsLastRequest(uint16_t code) {
  switch (code) {
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_UNLOCKTABLE:
    case REQUEST_UNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CALLBACKRESPONSE:
      return true;
    default:
      return false;
  }
}

// The length word of the reply's next item; -1 when not even the word is left.
int64_t NextItemLength(const TFrameReader& reader) {
  const std::span<const uint8_t> payload = reader.Payload();
  if (payload.size() - reader.Position() < 4) return -1;
  return GetInt32LE(payload.data() + reader.Position());
}

// A record image of a callback made a buffer of the cursor's record size, so that a routine reading
// the whole record stays inside it (a longer image is malformed).
void FitRecordImage(TDataEngine& engine, std::vector<uint8_t>& image, size_t recordSize) {
  if (image.size() > recordSize) engine.RaiseError(VASKOR_UNCOMPRESS);
  image.resize(recordSize, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request steps

void TDataCursor::BeginCall() {
  GetSession().BeginCall();
}

void TDataCursor::EndCall() {
  GetSession().EndCall();
}

void TDataCursor::CheckConnected() {
  GetSession().CheckConnected(true);
}

void TDataCursor::SetRequestCode(uint16_t code) {
  GetSession().SetRequestCode(code);
}

void TDataCursor::BeginRequest() {
  GetSession().BeginRequest();
}

void TDataCursor::WriteParam(const void* bytes, size_t length) {
  GetSession().WriteParam(bytes, length);
}

void TDataCursor::WriteStringParam(const std::string& text) {
  GetSession().WriteStringParam(text);
}

TFrameWriter& TDataCursor::Request() {
  return GetSession().Request();
}

void TDataCursor::WriteHandle() {
  Request().WriteInt32(remoteHandle_);
}

void TDataCursor::WritePosition() {
  const int32_t size = GetBookmarkSize();
  WriteParam(currentKey_.data(), static_cast<size_t>(std::clamp(size, 0, kKeyBufferSize)));
  Request().WriteBool(bof_);
  Request().WriteBool(eof_);
}

void TDataCursor::FinishRequest() {
  GetSession().FinishRequest();
}

void TDataCursor::SendRequest(bool hold) {
  TDataSession& session = GetSession();
  if (hold) {
    session.Hold();
  } else {
    session.Transmit();
  }
  const TFrameHeader& sent = session.LastRequestHeader();
  if (remote_.FreshResult) remote_.ReadFollowsExecute = sent.Code == REQUEST_GETNEXTRECORD;
  remote_.FreshResult = false;
  if (!KeepsLastRequest(sent.Code)) remote_.LastRequest = sent;
}

void TDataCursor::SendAndReceive() {
  TDataSession& session = GetSession();
  std::exception_ptr callbackFailure;
  session.Exchange([this] { SendRequest(); },
                   [this, &callbackFailure] { ReceiveReplyKeeping(callbackFailure); });
  if (callbackFailure) std::rethrow_exception(callbackFailure);
}

void TDataCursor::ReceiveReply() {
  std::exception_ptr callbackFailure;
  ReceiveReplyKeeping(callbackFailure);
  if (callbackFailure) std::rethrow_exception(callbackFailure);
}

void TDataCursor::ReceiveReplyKeeping(std::exception_ptr& callbackFailure) {
  TDataSession& session = GetSession();
  TCallback callback;
  while (session.WaitForReply(callback)) {
    switch (callback.Kind) {
      case kCallbackFilterRecord:
      case kCallbackProgress:
      case kCallbackStatus:
      case kCallbackLog:
      case kCallbackDataLoss:
      case kCallbackUpdateError:
        break;
      default: {
        // Not a kind of the cursor. The server may wait for an answer that will not come, so nothing more
        // can be read in step on this connection: it is closed (the next request reconnects) and the
        // exchange fails with a callback error rather than a callback misread as an error reply.
        session.Disconnect();
        try {
          session.DataEngine().RaiseError(VASKOR_REMOTECALLBACKERR, {.Server = session.GetServerName()});
        } catch (...) {
          callbackFailure = std::current_exception();
        }
        return;
      }
    }
    const bool sentContinue = callback.Continue;
    const bool sentStopAsking = callback.StopAsking;
    try {
      AnswerRemoteCallback(callback);
    } catch (...) {
      // The server waits for the answer: it gets the initial one, and the failure waits for the end.
      if (!callbackFailure) callbackFailure = std::current_exception();
      callback.Passes = false;
      callback.Continue = sentContinue;
      callback.StopAsking = sentStopAsking;
      callback.Action = 0;
    }
    session.AnswerCallback(callback);
  }
}

void TDataCursor::AnswerRemoteCallback(TCallback& callback) {
  TDataEngine& engine = GetSession().DataEngine();
  switch (callback.Kind) {
    case kCallbackFilterRecord: {
      callback.Passes = false;
      FitRecordImage(engine, callback.Record, recordSize_);
      bool passes = false;
      if (CallFilterCallback(callback.Record.data(), callback.Number, passes)) callback.Passes = passes;
      break;
    }
    case kCallbackProgress:
      DoProgress(callback.Percent);
      break;
    case kCallbackStatus:
      DoSteppedProgress(callback.Text, callback.Percent);
      break;
    case kCallbackLog:
      DoLog(callback.Text);
      break;
    case kCallbackDataLoss:
      DoDataLost(static_cast<TDataLossCause>(callback.Cause), callback.Text, callback.Continue,
                 callback.StopAsking);
      break;
    case kCallbackUpdateError: {
      callback.Action = 0;
      FitRecordImage(engine, callback.Record, recordSize_);
      FitRecordImage(engine, callback.OtherRecord, recordSize_);
      TDataSession& session = GetSession();
      // The error travels as items and its code; the callback gets it as the exception it stands for. A
      // peer that sent no code leaves the reply's own.
      const uint16_t code = callback.ErrorCode != 0 ? callback.ErrorCode : session.GetReplyCode();
      try {
        RaiseRemoteError(engine, code, callback.Error, session.GetServerName());
      } catch (const std::exception& raised) {
        TDataAction action = daFail;
        DoUpdateError(callback.Number, callback.Record.data(), callback.OtherRecord.data(), raised,
                      static_cast<TUpdateType>(callback.UpdateType), callback.Extra, action);
        callback.Action = static_cast<uint8_t>(action);
      }
      break;
    }
    default:
      break;
  }
}

void TDataCursor::CheckReply() {
  GetSession().CheckReply();
}

size_t TDataCursor::ReadParam(void* dest, size_t capacity) {
  return GetSession().ReadParam(dest, capacity);
}

void TDataCursor::ReadStringParam(std::string& text) {
  GetSession().ReadStringParam(text);
}

TFrameReader& TDataCursor::Reply() {
  return GetSession().Reply();
}

void TDataCursor::SimpleRemoteRequest(uint16_t code, const std::function<void()>& items,
                                      const std::function<void()>& replyItems) {
  TRemoteCall call(GetSession());
  BuildRemoteRequest(code, items);
  SendAndReceive();
  CheckReply();
  if (replyItems) replyItems();
}

bool TDataCursor::RemoteRequestOwingState(uint16_t code, const std::function<void()>& items,
                                          std::function<void()> takeState,
                                          const std::function<void()>& missed) {
  TDataSession& session = GetSession();
  TRemoteCall call(session);
  BuildRemoteRequest(code, items);
  // A callback filter is asked as the server moves; its callbacks need the answer of a waiting caller.
  if (!session.MayOweReply() || HasActiveCallbackFilter()) {
    try {
      SendAndReceive();
      CheckReply();
    } catch (...) {
      if (missed) missed();
      throw;
    }
    takeState();
    return false;
  }
  bool owed = false;
  try {
    session.Exchange([this] { SendRequest(true); },
                     [this, &session, &missed, &owed, take = std::move(takeState)]() mutable {
                       session.OweReply(
                           this,
                           [this, take = std::move(take)] {
                             take();
                             remote_.StateOwed = GetSession().OwesReplyTo(this);
                           },
                           missed);
                       owed = true;
                     });
  } catch (...) {
    // Not sent, or sent and lost with the connection before it was owed.
    if (!owed && missed) missed();
    throw;
  }
  remote_.StateOwed = true;
  return true;
}

void TDataCursor::StandBeforeFirst() {
  std::memset(currentKey_.data(), 0, remote_.KeyLength);
  remote_.KeyLength = 0;
  bof_ = true;
  eof_ = false;
  navigation_.RecordNumber = 0;
  navigation_.PhysicalRecordNumber = 0;
}

void TDataCursor::SettleOwedState() const {
  GetSession().SettleOwedReplies();
  remote_.StateOwed = false;
}

void TDataCursor::RemoteRequestKeepingState(uint16_t code, const std::function<void()>& items) {
  const auto readState = [this] { ReadCursorState(); };
  try {
    SimpleRemoteRequest(code, items, readState);
  } catch (...) {
    if (GetSession().Connected()) {
      try {
        SimpleRemoteRequest(
            REQUEST_REFRESH, [this] { WritePosition(); }, readState);
      } catch (...) {
        // The failure the caller reports is the first one.
      }
    }
    throw;
  }
}

void TDataCursor::BuildRemoteRequest(uint16_t code, const std::function<void()>& items) {
  CheckConnected();
  SetRequestCode(code);
  BeginRequest();
  WriteHandle();
  if (items) items();
  FinishRequest();
}

// ---------------------------------------------------------------------------------------------
// The cursor state block and the read-ahead buffer

// State block items, in order:
//   int32 logical record number; int32 physical record number; int32 record count of the view;
//   the table's four counters (record slots, last auto-increment value, last update, record count);
//   the current key (bookmark size bytes); BOF byte; EOF byte.
void TDataCursor::ReadStateFrom(TFrameReader& reader, bool buffered) {
  const int32_t logical = reader.ReadInt32();
  const int32_t physical = reader.ReadInt32();
  const int32_t count = reader.ReadInt32();
  if (buffered) {
    ReadBufferedTableCounters();
  } else {
    ReadTableCounters();
  }
  const std::span<const uint8_t> key = reader.ReadParamSpan();
  if (key.size() > currentKey_.size()) GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
  const bool bof = reader.ReadBool();
  const bool eof = reader.ReadBool();
  navigation_.RecordNumber = logical;
  navigation_.PhysicalRecordNumber = physical;
  remote_.RecordCount = count;
  // As a whole key buffer would be taken, with zeros past the item; only what an earlier item wrote
  // needs clearing (a few bytes, where the buffer is kilobytes and a block carries a state per record).
  if (!key.empty()) std::memcpy(currentKey_.data(), key.data(), key.size());
  if (key.size() < remote_.KeyLength) {
    std::memset(currentKey_.data() + key.size(), 0, remote_.KeyLength - key.size());
  }
  remote_.KeyLength = key.size();
  bof_ = bof;
  eof_ = eof;
}

void TDataCursor::ReadCursorState() {
  ReadStateFrom(Reply(), false);
}

void TDataCursor::ReadBufferedCursorState() {
  if (remote_.ReadAhead == nullptr) GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
  ReadStateFrom(*remote_.ReadAhead, true);
}

void TDataCursor::KeepReply() {
  TDataSession& session = GetSession();
  const TFrameReader& reply = session.Reply();
  // Kept as a plain frame of its own, so that its items are read with the bounds of any reply; the
  // buffer stays with the cursor from one reply to the next.
  if (remote_.ReadAhead == nullptr) remote_.ReadAhead = std::make_unique<TFrameReader>(session.DataEngine());
  remote_.ReadAhead->AssignPlain(reply.Header(), reply.Payload());
  remote_.ReadAhead->Decode(nullptr);
}

size_t TDataCursor::ReadBufferedItem(void* dest, size_t capacity) {
  if (remote_.ReadAhead == nullptr) GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
  return remote_.ReadAhead->ReadParam(dest, capacity);
}

size_t TDataCursor::SkipBufferedItem() {
  if (remote_.ReadAhead == nullptr) GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
  return remote_.ReadAhead->ReadParamSpan().size();
}

size_t TDataCursor::BufferedBytesLeft() const {
  const TFrameReader* buffer = remote_.ReadAhead.get();
  if (buffer == nullptr) return 0;
  return buffer->Payload().size() - buffer->Position();
}

bool TDataCursor::NeedsRequest(uint16_t code) const {
  return BufferedBytesLeft() == 0 || GetLastRequestCode() != code;
}

// ---------------------------------------------------------------------------------------------
// The shared table's part of a reply

// Open reply, when it carries the table structure:
//   byte read-only; byte lock-free;
//   the 512-byte data header, the table password (server 4.16 and later), one 768-byte item per field;
//   the 512-byte index header, one 768-byte item for slots 0 to the secondary count, one for slot 31;
//   the 512-byte BLOB header.
void TDataCursor::ReadTableHeaders() {
  TDataTable& table = OpenedTable();
  TFrameReader& reply = Reply();
  const bool readOnly = reply.ReadBool();
  const bool lockFree = reply.ReadBool();
  table.DataFile().ReadRemoteHeader(reply, GetServerVersion());
  table.IndexFile().ReadRemoteHeader(reply);
  table.BlobFile().ReadRemoteHeader(reply.ReadParamSpan());

  // The table object keeps no flags for a remote table: what the server says holds for this cursor.
  if (readOnly) readOnly_ = true;
  lockFree_ = lockFree;
  if (lockFree_) readOnly_ = true;
}

void TDataCursor::ReadTableCounters() {
  OpenedTable().DataFile().ReadRemoteCounters(Reply());
}

void TDataCursor::ReadBufferedTableCounters() {
  if (remote_.ReadAhead == nullptr) GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
  OpenedTable().DataFile().ReadRemoteCounters(*remote_.ReadAhead);
}

// ---------------------------------------------------------------------------------------------
// Refresh and the small operations

void TDataCursor::Refresh() {
  OpenedTable();
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_REFRESH, [this] { WritePosition(); }, [this] { ReadCursorState(); });
    return;
  }
  // Nothing committed since the counters were read and no filter to ask again: the read lock would
  // be taken and given back with nothing to re-read.
  if (!exclusive_ && !lockFree_ && !TableChanged() && !HasActiveCallbackFilter() &&
      !table_->ChangeCheckNeedsLock()) {
    return;
  }
  BeginReadLocked();
  EndRead();
}

void TDataCursor::Resync(bool reposition) {
  OpenedTable();
  if (reposition) {
    Resynchronize();
    return;
  }
  SaveChangeCounters();
  RefreshRangeAndFilters();
}

// Items: int32 handle; string table name; byte Exclusive; byte TempTable; byte ResultCursor; byte
// SourceCursor.
void TDataCursor::ReadCursorInfo() {
  TFrameReader& reply = Reply();
  const int32_t handle = reply.ReadInt32();
  std::string name;
  reply.ReadStringParam(name);
  const bool exclusive = reply.ReadBool();
  const bool temporary = reply.ReadBool();
  const bool result = reply.ReadBool();
  const bool source = reply.ReadBool();
  if (name.size() > kMaxTableNameLength) name.resize(kMaxTableNameLength);
  remoteHandle_ = handle;
  tableName_ = std::move(name);
  exclusive_ = exclusive;
  tempTable_ = temporary;
  resultCursor_ = result;
  sourceCursor_ = source;
}

void TDataCursor::ResetRemoteResult() {
  FreeAllBlobs();
  DropAllFilters();
  // Emptied, not freed: the next execute's reads fill the same buffer.
  if (remote_.ReadAhead != nullptr) remote_.ReadAhead->Assign({});
  remote_.LastRequest = TFrameHeader{};
  remote_.ClientPositionValid = false;
  ReadCursorState();
  remote_.FreshResult = bof_;
}

bool TDataCursor::ReadsAfterExecute() const {
  return remote_.ReadFollowsExecute && readAheadCount_ > 1;
}

TFrameHeader TDataCursor::BuildReadFromBegin() {
  static const TKeyBuffer kNoKey{};
  SetRequestCode(REQUEST_GETNEXTRECORD);
  BeginRequest();
  WriteHandle();
  // The position as the result will stand: before its first record. Its key is not known yet, and a
  // server reads from the beginning whatever key comes with BOF.
  WriteParam(kNoKey.data(), static_cast<size_t>(std::clamp(GetBookmarkSize(), 0, kKeyBufferSize)));
  Request().WriteBool(true);
  Request().WriteBool(false);
  Request().WriteInt32(readAheadCount_);
  FinishRequest();
  return GetSession().LastRequestHeader();
}

void TDataCursor::TakeReadAfterExecute(const TFrameHeader& sent) {
  TDataSession& session = GetSession();
  if (!session.TakeFollowingReply()) return;
  try {
    ReceiveReply();
  } catch (...) {
    // The connection went or a callback failed: the first GetNextRecord asks again and meets it there.
    return;
  }
  if (!remote_.FreshResult || session.GetReplyCode() != 0) return;
  KeepReply();
  remote_.LastRequest = sent;
}

// Items: int32 n (-1: no list) and n strings; the space set and the include set, each as the string of
// its members 1..255 in ascending order.
void TDataCursor::SendTextIndexParams(const TStringList* stopWords, const TCharSet& spaceChars,
                                      const TCharSet& includeChars) {
  if (stopWords == nullptr) {
    Request().WriteInt32(-1);
  } else {
    Request().WriteInt32(stopWords->Count());
    for (int i = 0; i < stopWords->Count(); ++i) WriteStringParam((*stopWords)[i]);
  }
  WriteStringParam(CharSetToString(spaceChars));
  WriteStringParam(CharSetToString(includeChars));
}

void TDataCursor::ReceiveTextIndexParams() {
  TFrameReader& reply = Reply();
  // Everything is read before the cursor's parameters change, so a malformed reply leaves them.
  const int32_t count = reply.ReadInt32();
  std::vector<std::string> words;
  for (int32_t i = 0; i < count; ++i) words.push_back(reply.ReadString());
  const TCharSet spaces = StringToCharSet(reply.ReadString());
  const TCharSet includes = StringToCharSet(reply.ReadString());
  TLocaleStringList& list = textParams_.StopWords;
  list.Clear();
  list.SetLocaleID(static_cast<int32_t>(localeId_));
  for (const std::string& word : words) list.Add(word);
  textParams_.SpaceChars = spaces;
  textParams_.IncludeChars = includes;
  textParams_.Loaded = true;
  textParams_.Dirty = false;
}

int64_t TDataCursor::GetServerVersion() const {
  return GetSession().ServerVersion();
}

// ---------------------------------------------------------------------------------------------
// Field definitions of a result cursor

void TDataCursor::ReadFieldDefs() {
  TFrameReader& reply = Reply();
  TDataEngine& engine = GetSession().DataEngine();
  const uint16_t count = reply.ReadUInt16();
  // Everything is read before the cursor's definitions change; the trees go with `trees` on failure.
  std::vector<TFieldDescriptor> fields;
  std::vector<std::unique_ptr<TExpToken, TExpressionRelease>> trees;
  for (uint16_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> image = reply.ReadParamSpan();
    if (image.size() != kFieldDescriptorSize) engine.RaiseError(VASKOR_UNCOMPRESS);
    TFieldDescriptor& field = fields.emplace_back();
    field.Decode(image.data());
    field.ExpressionId = 0;
    if (field.Computed == 0) continue;
    const int32_t length = reply.ReadInt32();
    const std::span<const uint8_t> wire = reply.ReadParamSpan();
    if (length < 0 || static_cast<size_t>(length) != wire.size()) engine.RaiseError(VASKOR_UNCOMPRESS);
    TExpToken* tree = nullptr;
    ReadExpression(wire, tree, GetServerVersion());
    trees.emplace_back(tree);
    field.ExpressionId = static_cast<uint32_t>(trees.size());
  }
  SetResultFieldDefs(fields);
  computedExpressions_ = std::move(trees);
}

void TDataCursor::SetResultFieldDefs(std::span<TFieldDescriptor> definitions) {
  ValidateFieldDefs(false, definitions, true);
  std::vector<std::unique_ptr<TFieldDescriptor>> copies;
  copies.reserve(definitions.size());
  for (const TFieldDescriptor& definition : definitions) {
    copies.push_back(std::make_unique<TFieldDescriptor>(definition));
  }
  bool computed = false;
  const uint16_t size = PlaceComputedFields(copies, recordSize_, computed);
  fieldDefs_ = std::move(copies);
  fieldCount_ = static_cast<uint16_t>(definitions.size());
  recordSize_ = size;
  hasComputedFields_ = computed;
  FitRecordBuffers();
}

uint16_t TDataCursor::PlaceComputedFields(std::span<const std::unique_ptr<TFieldDescriptor>> fields,
                                          uint32_t storedSize, bool& computed) const {
  // Measured before anything moves, so a layout that does not fit leaves every offset as it was.
  uint32_t size = storedSize;
  for (const auto& field : fields) {
    if (field->Computed == 0) continue;
    size += uint32_t{field->PhysicalSize} + 1;
    if (size > static_cast<uint32_t>(kMaxRecordSize)) Raise(VASKOR_RECTOOBIG, {.Field = field->Name});
  }
  size = storedSize;
  computed = false;
  for (const auto& field : fields) {
    if (field->Computed == 0) continue;
    // Computed values live behind the stored record only in the cursor's images, never in the file.
    field->RecordOffset = static_cast<uint16_t>(size);
    size += uint32_t{field->PhysicalSize} + 1;
    computed = true;
  }
  return static_cast<uint16_t>(size);
}

void TDataCursor::LayoutComputedFields() {
  TDataTable& table = OpenedTable();
  bool computed = false;
  // From the stored record on every time, so laying out twice changes nothing.
  const uint16_t size =
      PlaceComputedFields(fieldDefs_, static_cast<uint32_t>(table.GetRecordSize()), computed);
  const std::string databaseName = OriginDatabaseName();
  for (const auto& field : fieldDefs_) SetFieldOrigin(*field, databaseName);
  recordSize_ = size;
  hasComputedFields_ = computed;
  FitRecordBuffers();
}

const TExpToken* TDataCursor::ComputedExpression(uint32_t id) const {
  if (id == 0 || id > computedExpressions_.size()) return nullptr;
  return computedExpressions_[id - 1].get();
}

// ---------------------------------------------------------------------------------------------
// The server-side twin

void TDataCursor::CreateRemoteCursor() {
  TRemoteCall call(GetSession());
  CheckConnected();
  SetRequestCode(REQUEST_CREATECURSOR);
  BeginRequest();
  Request().WriteInt32(directory_.ServerHandle());
  FinishRequest();
  SendAndReceive();
  CheckReply();
  remoteHandle_ = Reply().ReadInt32();
}

void TDataCursor::FreeRemoteCursor() noexcept {
  // A cursor that never got a twin (attached, handle not filled in) has nothing to free.
  if (remoteHandle_ == 0) return;
  try {
    SimpleRemoteRequest(REQUEST_FREECURSOR, {});
  } catch (...) {
  }
  remoteHandle_ = 0;
}

// Request items: handle; table name; byte Exclusive; byte ReadOnly. Reply: the table structure (only
// when the server sends it: its first item is then the one-byte read-only flag, where the state block
// begins with a four-byte record number), the state block, the active index number.
void TDataCursor::OpenRemoteCursor(bool replyReceived) {
  TDataTable& table = OpenedTable();
  {
    std::optional<TRemoteCall> call;
    if (!replyReceived) {
      call.emplace(GetSession());
      CheckConnected();
      SetRequestCode(REQUEST_OPENCURSOR);
      BeginRequest();
      WriteHandle();
      WriteStringParam(tableName_);
      Request().WriteBool(exclusive_);
      Request().WriteBool(readOnly_);
      FinishRequest();
      SendAndReceive();
      CheckReply();
    }
    if (NextItemLength(Reply()) == 1) ReadTableHeaders();
    if (table.ReadOnly()) readOnly_ = true;
    if (table.LockFree()) lockFree_ = true;
    if (lockFree_) readOnly_ = true;
    ReadCursorState();
    const uint8_t index = Reply().ReadUInt8();
    call.reset();
    localeId_ = table.GetLocaleId();
    collationOrder_ = &GetSession().DataEngine().GetLocaleSortTable(localeId_);
    fieldCount_ = static_cast<uint16_t>(table.GetFieldCount());
    recordSize_ = static_cast<uint16_t>(table.GetRecordSize());
    LoadFieldDefs();
    filters_.Active = false;
    range_.Active = false;
    SetActiveIndex(index);
  }
}

void TDataCursor::CloseRemoteCursor() noexcept {
  if (resultCursor_) return;
  try {
    SimpleRemoteRequest(REQUEST_CLOSECURSOR, {});
  } catch (...) {
  }
}

// Request items: handle; table name. Reply: the 512-byte data header; the password text.
void TDataCursor::RemoteGetDataHeader(TDataHeaderImage& header, std::string& password) {
  SimpleRemoteRequest(
      REQUEST_GETDATAHEADER, [this] { WriteStringParam(tableName_); },
      [&] {
        TDataHeaderImage image{};
        if (ReadParam(image.data(), image.size()) != image.size()) {
          GetSession().DataEngine().RaiseError(VASKOR_UNCOMPRESS);
        }
        std::string text;
        ReadStringParam(text);
        header = image;
        password = std::move(text);
      });
}

// Request items after the handle: table name; TempTable; locale id; user major and minor version;
// encrypted; password; description; index page size; BLOB block size; last auto-increment value; the
// text-index parameters; overwrite; field count (2 bytes) and each field definition; index count (1
// byte), index definitions 0 to the index count and the full-text index definition. No reply items.
void TDataCursor::RemoteCreateTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                                    bool encrypted, const std::string& password,
                                    const std::string& description, int32_t indexPageSize,
                                    int32_t blobBlockSize, int32_t lastAutoIncValue,
                                    const TStringList* stopWords, const TCharSet& spaceChars,
                                    const TCharSet& includeChars, bool overwrite,
                                    std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                    const std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  SimpleRemoteRequest(REQUEST_CREATETABLE, [&] {
    TFrameWriter& request = Request();
    WriteStringParam(tableName_);
    request.WriteBool(tempTable_);
    WritePropertyItems(localeId, userMajorVersion, userMinorVersion, encrypted, password, description,
                       indexPageSize, blobBlockSize, lastAutoIncValue, stopWords, spaceChars, includeChars);
    request.WriteBool(overwrite);
    WriteDefinitionItems(fields, indexCount, indexes);
  });
}

void TDataCursor::WritePropertyItems(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                                     bool encrypted, const std::string& password,
                                     const std::string& description, int32_t indexPageSize,
                                     int32_t blobBlockSize, int32_t lastAutoIncValue,
                                     const TStringList* stopWords, const TCharSet& spaceChars,
                                     const TCharSet& includeChars) {
  TFrameWriter& request = Request();
  request.WriteUInt32(localeId);
  request.WriteUInt16(userMajorVersion);
  request.WriteUInt16(userMinorVersion);
  request.WriteBool(encrypted);
  WriteStringParam(password);
  WriteStringParam(description);
  request.WriteInt32(indexPageSize);
  request.WriteInt32(blobBlockSize);
  request.WriteInt32(lastAutoIncValue);
  SendTextIndexParams(stopWords, spaceChars, includeChars);
}

void TDataCursor::WriteDefinitionItems(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                       const std::array<TIndexDescriptor, kIndexSlotCount>& indexes) {
  TFrameWriter& request = Request();
  request.WriteUInt16(static_cast<uint16_t>(fields.size()));
  std::array<uint8_t, kFieldDescriptorSize> fieldImage{};
  for (const TFieldDescriptor& field : fields) {
    field.Encode(fieldImage.data());
    WriteParam(fieldImage.data(), fieldImage.size());
  }
  request.WriteUInt8(static_cast<uint8_t>(indexCount));
  std::array<uint8_t, kIndexDescriptorSize> indexImage{};
  for (int32_t n = 0; n <= indexCount; ++n) {
    indexes[static_cast<size_t>(n)].Encode(indexImage.data());
    WriteParam(indexImage.data(), indexImage.size());
  }
  indexes[kTextIndexSlot].Encode(indexImage.data());
  WriteParam(indexImage.data(), indexImage.size());
}

// Request items after the handle: the position; the other cursor's handle, current key (its bookmark
// size), BOF and EOF. Reply: the state block.
void TDataCursor::RemoteSetToCursor(TDataCursor& other) {
  SimpleRemoteRequest(
      REQUEST_SETTOCURSOR,
      [this, &other] {
        WritePosition();
        Request().WriteInt32(other.remoteHandle_);
        WriteParam(other.currentKey_.data(),
                   static_cast<size_t>(std::clamp(other.GetBookmarkSize(), 0, kKeyBufferSize)));
        Request().WriteBool(other.bof_);
        Request().WriteBool(other.eof_);
      },
      [this] { ReadCursorState(); });
}

// Request items after the handle: the position; the index name. Reply: the state block.
void TDataCursor::RemoteSetIndexName(const std::string& name, uint8_t number) {
  TRemoteCall call(GetSession());
  CheckConnected();
  SetRequestCode(REQUEST_SETINDEXNAME);
  BeginRequest();
  WriteHandle();
  WritePosition();
  WriteStringParam(name);
  FinishRequest();
  SendAndReceive();
  CheckReply();
  ClearRange();
  SetActiveIndex(number);
  RecomputeFiltering();
  ReadCursorState();
}

}  // namespace vaskor
