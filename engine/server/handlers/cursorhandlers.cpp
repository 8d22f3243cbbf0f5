// The main-port handlers of remote cursor requests: each reads the items the remote cursor writes, runs
// the same cursor operation a local program would, and answers with the items the remote cursor reads.
// Invariant: the first item names a cursor of the requesting session (11308 otherwise) and is pinned for
// the request, and a required right is checked before any other item is read.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

// ---------------------------------------------------------------------------------------------
// Shared steps

TServedCursor::TServedCursor(TRequestContext& context, int right)
    : id_(ReadHandleItem(context)), cursor_(&context.Handles.Get<TDataCursor>(id_, THandleKind::Cursor)) {
  // The right is checked before the pin is taken and before the calling handler can read a further
  // item. With kNoRight the check is skipped, and only the handle lookup above has to succeed.
  if (right != kNoRight) {
    context.Handles.CheckRight(id_, THandleKind::Cursor, static_cast<uint8_t>(right),
                               context.Session.UserName, cursor_->Directory().DatabaseName());
  }
  // Taken last, so a request refused above leaves no pin behind. The pin belongs to this object,
  // which a handler therefore keeps as a local until its reply is written.
  pin_.emplace(context.Handles, id_);
}

// Callers count on this not returning: ReadExactItem, for one, copies straight after its size
// check.
void RaiseMalformed(TRequestContext& context) {
  context.Engine.RaiseError(VASKOR_UNCOMPRESS);
}

// Handles are unsigned here but travel as a signed item; the cast keeps the same 32 bits.
uint32_t ReadHandleItem(TRequestContext& context) {
  return static_cast<uint32_t>(context.Request.ReadInt32());
}

// The buffer is cleared first, so that bytes the item does not supply are zero and not what the
// caller's uninitialised buffer happened to hold.
void ReadKeyItem(TRequestContext& context, TKeyBuffer& key) {
  key.fill(0);
  context.Request.ReadParam(key.data(), key.size());
}

// The key and both flags are read even if the cursor turns out to be closed, because the caller's
// next read must start at the item after them. Handlers call this at the point where the client
// wrote its position, normally right after the handle.
void ApplyClientPosition(TRequestContext& context, TDataCursor& cursor) {
  TKeyBuffer key;
  ReadKeyItem(context, key);
  const bool bof = context.Request.ReadBool();
  const bool eof = context.Request.ReadBool();
  // A closed cursor has no position; the operation that follows says so with its own code.
  if (cursor.Active()) cursor.RestorePosition(key.data(), bof, eof);
}

void ReadExactItem(TRequestContext& context, uint8_t* dest, size_t size) {
  const std::span<const uint8_t> item = context.Request.ReadParamSpan();
  // A shorter item is refused as well as a longer one: dest has room for exactly size bytes, and
  // the callers use all of them.
  if (item.size() != size) RaiseMalformed(context);
  if (size > 0) std::memcpy(dest, item.data(), size);
}

// The expected length comes from the server's cursor, so an image made for another record layout
// is refused as malformed instead of being read with the wrong field offsets.
std::vector<uint8_t> ReadRecordItem(TRequestContext& context, const TDataCursor& cursor) {
  std::vector<uint8_t> record(cursor.RecordSize(), 0);
  ReadExactItem(context, record.data(), record.size());
  return record;
}

// In a BLOB slot byte 0 tells whether there is a value, and two 32-bit numbers follow at offsets 1
// and 5. A negative first number names an open buffer of this cursor, so one that came in from the
// client is set to 0 together with the second number: -7 becomes 0, while 12 stays. The presence
// byte is left alone.
void ForgetClientBlobIds(TDataCursor& cursor, std::vector<uint8_t>& record) {
  for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor& field = *cursor.GetFieldDefByPosition(n);
    // The widened sum keeps a slot that would reach past the image from being touched.
    if (field.DataType != fdBlob || size_t{field.RecordOffset} + kBlobSlotBytes > record.size()) continue;
    uint8_t* slot = record.data() + field.RecordOffset;
    if (GetInt32LE(slot + 1) < 0) {
      PutInt32LE(slot + 1, 0);
      PutInt32LE(slot + 5, 0);
    }
  }
}

// A count below minimum is an error, but one that is too large is quietly cut to what a reply can
// hold: if 80 slots fit, a request for 500 gets 80.
int32_t ReadSlotCount(TRequestContext& context, int64_t slotBytes, int32_t minimum) {
  const int32_t count = context.Request.ReadInt32();
  if (count < minimum) RaiseMalformed(context);
  return std::min(count, RecordSlotsPerReply(slotBytes));
}

// One more than the record count is allowed, which leaves room for the step that finds no further
// record. With 3 records a request for 100 becomes 4. The sum is made in 64 bits because adding 1
// to the largest 32-bit count would overflow, and a negative record count is taken as 0.
int32_t ReadableCount(TDataCursor& cursor, int32_t count) {
  // A closed cursor has no record count to cut by; the count passes through and the operation that
  // follows reports the closed cursor.
  if (!cursor.Active()) return count;
  return static_cast<int32_t>(std::min<int64_t>(count, int64_t{std::max(cursor.GetRecordCount(), 0)} + 1));
}

// The TServedCursor passed in already holds a pin of this request, so the question is only whether
// a request further out holds one too. Call it before the first change to the cursor.
void RefuseWhileOuterUses(TRequestContext& context, const TServedCursor& cursor) {
  if (context.Handles.PinnedByOuterRequest(cursor.Id())) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
}

namespace {

// The fixed items of a cursor state block (seven numbers, BOF and EOF with their length words).
constexpr int64_t kStateBlockBytes = 7 * 8 + 4 + 2 * 5;

void ReplyState(TRequestContext& context, TDataCursor& cursor) {
  WriteCursorState(context.Reply, cursor);
}

void WriteRecord(TRequestContext& context, const std::vector<uint8_t>& record) {
  context.Reply.WriteParam(record.data(), record.size());
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void ServeOpenCursor(TRequestContext& context) {
  TServedCursor cursor(context, kRightRead);
  // All three items are read before the cursor is changed, so a request that breaks off in the
  // middle leaves its name and modes as they were.
  const std::string name = context.Request.ReadString();
  const bool exclusive = context.Request.ReadBool();
  const bool readOnly = context.Request.ReadBool();
  // Name and modes have to be in place before OpenCursor, which gets none of them as arguments.
  cursor->SetTableName(name);
  cursor->SetExclusive(exclusive);
  cursor->SetReadOnly(readOnly);
  cursor->OpenCursor(false, false);
  // The client's table object takes the structure once; later cursors of the session share it.
  if (cursor->Table()->OpenCount() == 1) {
    // The rights are a bit set in which each right's number is its bit position. The user counts
    // as read-only only if all three write bits are clear; the right to insert alone is enough to
    // make userReadOnly false.
    const uint32_t writes = (1u << kRightInsert) | (1u << kRightUpdate) | (1u << kRightDelete);
    const bool userReadOnly = (context.Handles.Rights(cursor.Id(), THandleKind::Cursor) & writes) == 0;
    WriteTableStructure(context.Reply, *cursor, userReadOnly, context.ClientVersion);
  }
  // The state and the index byte follow in both cases; the structure before them is the optional
  // part of this reply.
  ReplyState(context, *cursor);
  context.Reply.WriteUInt8(cursor->ActiveIndex());
}

void ServeCloseCursor(TRequestContext& context) {
  // A request nested in another's callback wait may not close the cursor the outer one is using.
  const uint32_t id = ReadHandleItem(context);
  // TServedCursor is not used here because it would pin the handle at once. The removal check has
  // to come before this request's own pin, so that it sees only what other requests hold; the pin
  // then covers the close itself.
  TDataCursor& cursor = context.Handles.Get<TDataCursor>(id, THandleKind::Cursor);
  if (!context.Handles.CanRemove(id, THandleKind::Cursor)) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
  THandlePin pin(context.Handles, id);
  cursor.CloseCursor(true);
}

void ServeFreeCursor(TRequestContext& context) {
  // Not pinned: the handle goes, unless an outer request is using it (11308).
  const uint32_t id = ReadHandleItem(context);
  context.Handles.Remove(id, THandleKind::Cursor);
}

// ---------------------------------------------------------------------------------------------
// Navigation

void ServeSetIndexName(TRequestContext& context) {
  TServedCursor cursor(context);
  // The client's position is restored while the old index is still active, and only then is the
  // index switched, so that the switch starts from the record the client stands on.
  ApplyClientPosition(context, *cursor);
  cursor->SetIndexName(context.Request.ReadString());
  ReplyState(context, *cursor);
}

void ServeSetToBegin(TRequestContext& context) {
  TServedCursor cursor(context);
  // No client position is read: the target does not depend on where the cursor stood. The same
  // holds for SetToEnd and SetToRecNo below.
  cursor->SetToBegin();
  // The client stands where the reply says, or, sending its next request before the reply came, writes
  // the position before the first record without a key: either way this position is the client's.
  cursor->RemoteState().ClientPositionValid = true;
  ReplyState(context, *cursor);
}

void ServeSetToEnd(TRequestContext& context) {
  TServedCursor cursor(context);
  cursor->SetToEnd();
  ReplyState(context, *cursor);
}

void ServeSetToRecNo(TRequestContext& context) {
  TServedCursor cursor(context);
  cursor->SetToRecNo(context.Request.ReadInt32());
  ReplyState(context, *cursor);
}

void ServeSetToCursor(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  // The items come as two pairs, handle and position of this cursor, then handle and position of
  // the other. Both cursors must stand where the client has them before one is set to the other.
  const uint32_t otherId = ReadHandleItem(context);
  TDataCursor& other = context.Handles.Get<TDataCursor>(otherId, THandleKind::Cursor);
  // The other cursor is fetched by its bare handle, without a TServedCursor, so it needs a pin of
  // its own for the rest of the request.
  THandlePin pin(context.Handles, otherId);
  ApplyClientPosition(context, other);
  cursor->SetToCursor(other);
  ReplyState(context, *cursor);
}

void ServeGetCurRecord(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  // The image sent by the client is also the buffer the cursor works on, and it goes back in the
  // reply.
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const bool lock = context.Request.ReadBool();
  const int32_t result = cursor->GetCurRecord(record.data(), lock);
  // The outcome travels as a result code ahead of the state and the record, which are written
  // whatever the code is, so the reply has one fixed layout.
  context.Reply.WriteInt16(static_cast<int16_t>(result));
  ReplyState(context, *cursor);
  WriteRecord(context, record);
}

// After the record, the value of each non-empty BLOB field of the clone, in field order: an int32 size
// and the bytes. The client opens exactly those fields from the reply.
void ServeCloneCurRecord(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  // Here the client sends no image; the clone starts from a zeroed record.
  std::vector<uint8_t> record(cursor->RecordSize(), 0);
  const int32_t result = cursor->CloneCurRecord(record.data());
  context.Reply.WriteInt16(static_cast<int16_t>(result));
  ReplyState(context, *cursor);
  WriteRecord(context, record);
  // Without a clone there are no BLOB values to send, and the reply ends after the record.
  if (result != VASKOR_NONE) return;
  for (int32_t n = 1; n <= cursor->FieldCount(); ++n) {
    const TFieldDescriptor& field = *cursor->GetFieldDefByPosition(n);
    if (field.DataType != fdBlob) continue;
    const uint8_t* slot = record.data() + field.RecordOffset;
    // The client sees the same presence byte in the record, so a skipped field needs no marker in
    // the reply.
    if (slot[0] == 0) continue;
    const TBlobBuffer& value = *cursor->ValidateBlobHandle(GetInt32LE(slot + 1));
    context.Reply.WriteInt32(value.Size());
    // A field marked present whose buffer is empty sends the size 0 and no bytes item.
    if (value.Size() > 0) context.Reply.WriteParam(value.Data().data(), value.Data().size());
  }
}

// Up to N single steps in one reply, each its result, the state and the record; the first step that
// finds no record ends the reply.
void ServeReadRecords(TRequestContext& context, bool forward) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  // The cost of one step is the record, the bookmark, 70 bytes of state block (56 + 4 + 10) and 8
  // more. With a record of 100 bytes and a bookmark of 20 that is 198 bytes, and the count is cut
  // to as many such steps as a reply holds. A count below 1 is malformed.
  const int32_t count = ReadSlotCount(
      context, int64_t{cursor->RecordSize()} + cursor->GetBookmarkSize() + kStateBlockBytes + 8, 1);
  // The client reads ahead of the server's position: its next request brings its own position back.
  if (count > 1) cursor->RemoteState().ClientPositionValid = false;
  // This limits the loop without touching the decision above, which depends on the count before
  // this cut. A request for 50 on a table of 3 records makes at most 4 steps.
  const int32_t steps = ReadableCount(*cursor, count);
  std::vector<uint8_t> record(cursor->RecordSize(), 0);
  for (int32_t i = 0; i < steps; ++i) {
    const int32_t result =
        forward ? cursor->GetNextRecord(record.data()) : cursor->GetPriorRecord(record.data());
    // Result, state and record are written before the result is tested, so the step that ends the
    // loop is also reported, with its code and the position it left.
    context.Reply.WriteInt16(static_cast<int16_t>(result));
    ReplyState(context, *cursor);
    WriteRecord(context, record);
    if (result != VASKOR_NONE) break;
  }
}

void ServeGetNextRecord(TRequestContext& context) {
  ServeReadRecords(context, true);
}
void ServeGetPriorRecord(TRequestContext& context) {
  ServeReadRecords(context, false);
}

// ---------------------------------------------------------------------------------------------
// Record editing

// The modified BLOB values of a post: int32 count; per value its handle, the transient byte, an int32
// size and, when positive, the bytes. Each value replaces its open buffer's, and the record's field
// then names the buffer.
void ApplyBlobValues(TRequestContext& context, TDataCursor& cursor, std::vector<uint8_t>& record) {
  // Must run before the loop: the loop writes negative buffer numbers into the slots, and clearing
  // afterwards would wipe them out. A BLOB field whose value is not listed below thus goes on
  // without a buffer number.
  ForgetClientBlobIds(cursor, record);
  TFrameReader& request = context.Request;
  const int32_t count = request.ReadInt32();
  // A count above the number of buffers a cursor can have open cannot be genuine, and is refused
  // before any value is read.
  if (count < 0 || count > TBlobBufferTable::kMaxOpenBlobs) RaiseMalformed(context);
  for (int32_t i = 0; i < count; ++i) {
    const int32_t handle = request.ReadInt32();
    // The handle travels as a positive number, while records and ValidateBlobHandle use its
    // negative: 5 is looked up as -5. Refusing zero and negative values also means the negation
    // below cannot overflow.
    if (handle <= 0) context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
    TBlobBuffer* buffer = nullptr;
    // Whatever the lookup throws for a handle that is not open here, the client gets the one error
    // for an invalid remote request.
    try {
      buffer = cursor.ValidateBlobHandle(-handle);
    } catch (const std::exception&) {
      context.Engine.RaiseError(VASKOR_REMOTEINVREQUEST);
    }
    const bool transient = request.ReadBool();
    const int32_t size = request.ReadInt32();
    if (size < 0) RaiseMalformed(context);
    std::span<const uint8_t> bytes;
    // Size 0 is not followed by a bytes item, so reading one would swallow the next value's
    // handle. For a positive size the item must have exactly the announced length.
    if (size > 0) {
      bytes = request.ReadParamSpan();
      if (bytes.size() != static_cast<size_t>(size)) RaiseMalformed(context);
    }
    const TFieldDescriptor* field = buffer->Field();
    // The slot's place comes from the buffer's field, not from the client, but it must still lie
    // wholly inside the image before it is written to.
    if (field == nullptr || size_t{field->RecordOffset} + kBlobSlotBytes > record.size())
      RaiseMalformed(context);
    buffer->SetTransient(transient);
    // The old content is dropped and the new bytes put in whole; a post does not merge with what
    // the buffer held. The modified mark is set even for an empty value, so that emptying a BLOB
    // counts as a change.
    buffer->SetSize(0);
    buffer->Data().assign(bytes.begin(), bytes.end());
    buffer->SetModified(true);
    uint8_t* slot = record.data() + field->RecordOffset;
    // For handle 5 with 3 bytes the slot gets presence 1 and number -5. With size 0 the presence
    // is 0, but the slot still names the buffer.
    slot[0] = size > 0 ? 1 : 0;
    PutInt32LE(slot + 1, -handle);
  }
}

void ServeAppendRecord(TRequestContext& context) {
  TServedCursor cursor(context, kRightInsert);
  ApplyClientPosition(context, *cursor);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const bool reposition = context.Request.ReadBool();
  // The BLOB values are the last items of the request, so the whole of it has been read and
  // checked before the table is changed.
  ApplyBlobValues(context, *cursor, record);
  // As a local program appends: with the record's hash, which later change checks compare.
  cursor->AppendRecord(record.data(), reposition, true);
  ReplyState(context, *cursor);
}

void ServeModifyRecord(TRequestContext& context) {
  TServedCursor cursor(context, kRightUpdate);
  ApplyClientPosition(context, *cursor);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  // The lock flag comes before the reposition flag; both are plain bytes, so swapping the reads
  // would not be noticed as malformed.
  const bool releaseLock = context.Request.ReadBool();
  const bool reposition = context.Request.ReadBool();
  ApplyBlobValues(context, *cursor, record);
  cursor->ModifyRecord(record.data(), releaseLock, reposition);
  ReplyState(context, *cursor);
}

void ServeDeleteRecord(TRequestContext& context) {
  TServedCursor cursor(context, kRightDelete);
  ApplyClientPosition(context, *cursor);
  // A delete sends the record image as a post does, but no BLOB values after it.
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const bool reposition = context.Request.ReadBool();
  cursor->DeleteRecord(record.data(), reposition);
  ReplyState(context, *cursor);
}

void ServeCancelRecord(TRequestContext& context) {
  TServedCursor cursor(context);
  // No state is written, so the client gets no new position from a cancel.
  cursor->CancelRecord();
}

void ServeFlushBuffers(TRequestContext& context) {
  TServedCursor cursor(context);
  std::array<bool, 5> flags{};
  // The order of the five bytes is the order of the parameters of FlushBuffers.
  for (bool& flag : flags) flag = context.Request.ReadBool();
  cursor->FlushBuffers(flags[0], flags[1], flags[2], flags[3], flags[4]);
}

void ServeFlushOSBuffers(TRequestContext& context) {
  TServedCursor cursor(context);
  cursor->FlushOSBuffers();
}

void ServeRefresh(TRequestContext& context) {
  TServedCursor cursor(context);
  // The position is set before the refresh, so that the state in the reply is that of the client's
  // record and not of wherever an earlier read-ahead left the server's cursor.
  ApplyClientPosition(context, *cursor);
  cursor->Refresh();
  ReplyState(context, *cursor);
}

// ---------------------------------------------------------------------------------------------
// Search and ranges

void ServeSetToBookmark(TRequestContext& context) {
  TServedCursor cursor(context);
  TKeyBuffer bookmark;
  ReadKeyItem(context, bookmark);
  const bool keepFlags = context.Request.ReadBool();
  const bool skipChangeCheck = context.Request.ReadBool();
  // The bookmark itself names the target, so no client position precedes it. The outcome goes back
  // as a byte before the state.
  const bool result = cursor->SetToBookmark(bookmark.data(), keepFlags, skipChangeCheck);
  context.Reply.WriteBool(result);
  ReplyState(context, *cursor);
}

// Found byte, state, and the record when the client asked for it.
void ReplySearch(TRequestContext& context, TDataCursor& cursor, bool found,
                 const std::vector<uint8_t>* record) {
  // The record is sent whenever it was asked for, found or not: its presence in the reply depends
  // on the request alone, and the found byte tells whether it means anything.
  context.Reply.WriteBool(found);
  ReplyState(context, cursor);
  if (record != nullptr) WriteRecord(context, *record);
}

void ServeFind(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  TKeyBuffer key;
  ReadKeyItem(context, key);
  const int32_t fieldCount = context.Request.ReadInt32();
  const bool nearest = context.Request.ReadBool();
  const int16_t partialLength = context.Request.ReadInt16();
  const bool wantRecord = context.Request.ReadBool();
  // The buffer is allocated in any case, but the cursor gets null in its place if the client did
  // not ask for the record.
  std::vector<uint8_t> record(cursor->RecordSize(), 0);
  const bool found = cursor->Find(true, key.data(), fieldCount, partialLength, nearest,
                                  wantRecord ? record.data() : nullptr);
  ReplySearch(context, *cursor, found, wantRecord ? &record : nullptr);
}

void ServeLocate(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  const int16_t fieldCount = context.Request.ReadInt16();
  std::array<uint8_t, 2 * kMaxIndexKeyFields> numberItem{};
  const size_t numberBytes = context.Request.ReadParam(numberItem.data(), numberItem.size());
  // Each field number takes 2 bytes, so a count of 3 needs at least 6 and is malformed with 5. As
  // long as ReadParam reports no more than the room it was given, this also holds the count to
  // kMaxIndexKeyFields and the loop below inside both arrays.
  if (fieldCount < 1 || static_cast<size_t>(fieldCount) * 2 > numberBytes) RaiseMalformed(context);
  std::array<uint16_t, kMaxIndexKeyFields> numbers{};
  for (int16_t i = 0; i < fieldCount; ++i)
    numbers[static_cast<size_t>(i)] = GetUInt16LE(numberItem.data() + 2 * i);
  // The values to look for come as a full record image, each at its field's place; the numbers
  // read above say which fields count.
  const std::vector<uint8_t> values = ReadRecordItem(context, *cursor);
  const bool caseInsensitive = context.Request.ReadBool();
  const int16_t partialLength = context.Request.ReadInt16();
  const bool wantRecord = context.Request.ReadBool();
  std::vector<uint8_t> record(cursor->RecordSize(), 0);
  const bool found = cursor->Locate(fieldCount, numbers.data(), values.data(), caseInsensitive, partialLength,
                                    wantRecord ? record.data() : nullptr);
  ReplySearch(context, *cursor, found, wantRecord ? &record : nullptr);
}

void ServeSetRange(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  // Each key is followed by its own field count, low end first. ReadKeyItem clears both buffers,
  // so neither needs to be initialised here.
  TKeyBuffer low;
  ReadKeyItem(context, low);
  const int32_t lowCount = context.Request.ReadInt32();
  TKeyBuffer high;
  ReadKeyItem(context, high);
  const int32_t highCount = context.Request.ReadInt32();
  cursor->SetRange(true, low.data(), lowCount, high.data(), highCount);
  ReplyState(context, *cursor);
}

void ServeResetRange(TRequestContext& context) {
  TServedCursor cursor(context);
  // The position is restored while the range still applies, then the range is lifted and the reply
  // shows where the cursor stands without it.
  ApplyClientPosition(context, *cursor);
  cursor->ResetRange();
  ReplyState(context, *cursor);
}

// ---------------------------------------------------------------------------------------------
// Locks

void ServeLockTable(TRequestContext& context) {
  TServedCursor cursor(context);
  cursor->LockTable();
  // Locking answers with the state, while unlocking below writes nothing.
  ReplyState(context, *cursor);
}

void ServeUnlockTable(TRequestContext& context) {
  TServedCursor cursor(context);
  cursor->UnlockTable();
}

void ServeUnlockRecord(TRequestContext& context) {
  TServedCursor cursor(context);
  ApplyClientPosition(context, *cursor);
  cursor->UnlockRecord(context.Request.ReadInt32());
}

void ServeLockSemaphore(TRequestContext& context) {
  TServedCursor cursor(context);
  // Whether the semaphore was obtained is an ordinary answer, sent as one byte without the
  // cursor's state.
  context.Reply.WriteBool(cursor->LockSemaphore(context.Request.ReadInt32()));
}

void ServeUnlockSemaphore(TRequestContext& context) {
  TServedCursor cursor(context);
  context.Reply.WriteBool(cursor->UnlockSemaphore(context.Request.ReadInt32()));
}

// ---------------------------------------------------------------------------------------------
// Table information

void ServeGetDataHeader(TRequestContext& context) {
  TServedCursor cursor(context);
  // The handler sets only the name and does not open the cursor before it asks for the header.
  cursor->SetTableName(context.Request.ReadString());
  TDataHeaderImage header{};
  std::string password;
  cursor->GetDataHeader(header, password);
  context.Reply.WriteParam(header.data(), header.size());
  context.Reply.WriteStringParam(password);
}

void ServeTableExists(TRequestContext& context) {
  // The one handler here whose first item names a database and not a cursor. TServedCursor cannot
  // serve it, so lookup and pin are done by hand in the same order.
  const uint32_t id = ReadHandleItem(context);
  TDataDirectory& database = context.Handles.Get<TDataDirectory>(id, THandleKind::Database);
  THandlePin pin(context.Handles, id);
  context.Reply.WriteBool(database.TableExists(context.Request.ReadString(), false, false));
}

void ServeTableSize(TRequestContext& context) {
  TServedCursor cursor(context);
  context.Reply.WriteInt64(cursor->GetTableSize());
}

// int32 stop-word count and the words; the space and the include characters as strings of their
// members.
void ServeTextIndexParams(TRequestContext& context) {
  TServedCursor cursor(context);
  // Called for its effect on the cursor: it has to run before the three getters below are read.
  cursor->GetTextIndexParams();
  const TLocaleStringList& words = cursor->GetStopWords();
  // The count goes first, because the words follow as separate items and two more strings come
  // right after the last of them.
  context.Reply.WriteInt32(words.Count());
  for (int i = 0; i < words.Count(); ++i) context.Reply.WriteStringParam(words[i]);
  context.Reply.WriteStringParam(CharSetToString(cursor->GetSpaceChars()));
  context.Reply.WriteStringParam(CharSetToString(cursor->GetIncludeChars()));
}

}  // namespace

// Only chooses the handler and runs nothing. The caller must test for nullptr, which stands for a
// code that is not a cursor request served here.
TRequestHandler FindCursorHandler(uint16_t code) {
  switch (code) {
    case REQUEST_OPENCURSOR:
      return ServeOpenCursor;
    case REQUEST_CLOSECURSOR:
      return ServeCloseCursor;
    case REQUEST_FREECURSOR:
      return ServeFreeCursor;
    case REQUEST_SETINDEXNAME:
      return ServeSetIndexName;
    case REQUEST_SETTOBEGIN:
      return ServeSetToBegin;
    case REQUEST_SETTOEND:
      return ServeSetToEnd;
    case REQUEST_SETTORECNO:
      return ServeSetToRecNo;
    case REQUEST_SETTOCURSOR:
      return ServeSetToCursor;
    case REQUEST_GETCURRECORD:
      return ServeGetCurRecord;
    case REQUEST_CLONECURRECORD:
      return ServeCloneCurRecord;
    case REQUEST_GETNEXTRECORD:
      return ServeGetNextRecord;
    case REQUEST_GETPRIORRECORD:
      return ServeGetPriorRecord;
    case REQUEST_APPENDRECORD:
      return ServeAppendRecord;
    case REQUEST_MODIFYRECORD:
      return ServeModifyRecord;
    case REQUEST_DELETERECORD:
      return ServeDeleteRecord;
    case REQUEST_CANCELRECORD:
      return ServeCancelRecord;
    case REQUEST_FLUSHBUFFERS:
      return ServeFlushBuffers;
    case REQUEST_FLUSHOSBUFFERS:
      return ServeFlushOSBuffers;
    case REQUEST_REFRESH:
      return ServeRefresh;
    case REQUEST_SETTOBOOKMARK:
      return ServeSetToBookmark;
    case REQUEST_FIND:
      return ServeFind;
    case REQUEST_LOCATE:
      return ServeLocate;
    case REQUEST_SETRANGE:
      return ServeSetRange;
    case REQUEST_RESETRANGE:
      return ServeResetRange;
    case REQUEST_LOCKTABLE:
      return ServeLockTable;
    case REQUEST_UNLOCKTABLE:
      return ServeUnlockTable;
    case REQUEST_UNLOCKRECORD:
      return ServeUnlockRecord;
    case REQUEST_LOCKSEMAPHORE:
      return ServeLockSemaphore;
    case REQUEST_UNLOCKSEMAPHORE:
      return ServeUnlockSemaphore;
    case REQUEST_GETDATAHEADER:
      return ServeGetDataHeader;
    case REQUEST_TABLEEXISTS:
      return ServeTableExists;
    case REQUEST_TABLESIZE:
      return ServeTableSize;
    case REQUEST_TEXTINDEXPARAMS:
      return ServeTextIndexParams;
    // The handlers of the block requests from here on are defined in cursorblockhandlers.cpp and
    // share the reading and checking steps at the top of this file.
    case REQUEST_READNEXTRECORDBLOCK:
      return ServeReadNextRecordBlock;
    case REQUEST_READPRIORRECORDBLOCK:
      return ServeReadPriorRecordBlock;
    case REQUEST_READFIRSTRECORDBLOCK:
      return ServeReadFirstRecordBlock;
    case REQUEST_READLASTRECORDBLOCK:
      return ServeReadLastRecordBlock;
    case REQUEST_READABSOLUTERECORDBLOCK:
      return ServeReadAbsoluteRecordBlock;
    case REQUEST_READBOOKMARKRECORDBLOCK:
      return ServeReadBookmarkRecordBlock;
    case REQUEST_REFRESHRECORDBLOCK:
      return ServeRefreshRecordBlock;
    case REQUEST_ADDRECORDBLOCK:
      return ServeAddRecordBlock;
    case REQUEST_UPDATERECORDBLOCK:
      return ServeUpdateRecordBlock;
    case REQUEST_DELETERECORDBLOCK:
      return ServeDeleteRecordBlock;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
