// The main-port handlers of BLOB requests: a value of a record is opened into a buffer of the served
// cursor, read, written, cut and freed there, as a local program does on its own cursor. Invariant:
// every count and offset is checked in 64 bits against the value and the frame before anything is
// allocated, and a value named by a record image is one this cursor opened.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/server/handlers/blobfilterhandlers.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// A field number item: the client writes 16 bits, older peers 32.
int32_t ReadBlobFieldNumber(TRequestContext& context) {
  const std::span<const uint8_t> item = context.Request.ReadParamSpan();
  if (item.size() == 2) return GetInt16LE(item.data());
  if (item.size() == 4) return GetInt32LE(item.data());
  RaiseMalformed(context);
}

// An option byte that older peers may leave out at the end of the request.
bool ReadTrailingFlag(TRequestContext& context) {
  return !context.Request.AtEnd() && context.Request.ReadBool();
}

// The open value the record's field names on this cursor: the field and the handle are checked as the
// cursor's own BLOB operations check them.
const TBlobBuffer& OpenValue(TDataCursor& cursor, int32_t fieldNumber, const std::vector<uint8_t>& record,
                             bool tableNumbering) {
  cursor.GetBlobSize(fieldNumber, record.data(), tableNumbering);
  const TFieldDescriptor* field =
      tableNumbering ? cursor.GetTableFieldDef(fieldNumber) : cursor.GetFieldDef(fieldNumber);
  return *cursor.ValidateBlobHandle(GetInt32LE(record.data() + field->RecordOffset + 1));
}

// int32 field number, record, open mode, field numbering, transient. Answer: the record naming the
// server's open value, its int32 size and, unless empty, its bytes, so that no read needs to follow.
void ServeOpenBlob(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const uint8_t openMode = context.Request.ReadUInt8();
  const bool tableNumbering = context.Request.ReadBool();
  const bool transient = ReadTrailingFlag(context);
  if (openMode < kBlobOpenReadOnly || openMode > kBlobOpenCopy) RaiseMalformed(context);
  const int32_t size =
      cursor->OpenBlob(fieldNumber, record.data(), false, transient, tableNumbering, openMode);
  try {
    const TBlobBuffer& value = OpenValue(*cursor, fieldNumber, record, tableNumbering);
    context.Reply.WriteParam(record.data(), record.size());
    context.Reply.WriteInt32(size);
    if (size > 0) context.Reply.WriteParam(value.Data().data(), static_cast<size_t>(size));
  } catch (...) {
    // A value the client never hears of (one beyond a reply's size) is not left open.
    cursor->FreeBlob(fieldNumber, record.data(), false, tableNumbering);
    throw;
  }
}

// int32 field number, record, field numbering, free flag.
void ServeFreeBlob(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const bool tableNumbering = context.Request.ReadBool();
  const bool freeFlag = ReadTrailingFlag(context);
  RefuseWhileOuterUses(context, cursor);
  cursor->FreeBlob(fieldNumber, record.data(), freeFlag, tableNumbering);
}

// One byte: every value, or only the transient ones.
void ServeFreeAllBlobs(TRequestContext& context) {
  TServedCursor cursor(context);
  const bool all = context.Request.ReadBool();
  RefuseWhileOuterUses(context, cursor);
  cursor->FreeAllBlobs(all, true);
}

// int32 field number, record, int32 offset, int32 count, field numbering. Answer: int32 bytes read and
// the bytes; a read stops at the value's end and at kMaxBlobReadBytes.
void ServeGetBlob(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  const std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const int32_t offset = context.Request.ReadInt32();
  const int32_t count = context.Request.ReadInt32();
  const bool tableNumbering = context.Request.ReadBool();
  const TBlobBuffer& value = OpenValue(*cursor, fieldNumber, record, tableNumbering);
  if (offset < 0) context.Engine.RaiseError(VASKOR_INVALIDBLOBOFFSET);
  if (count < 0) context.Engine.RaiseError(VASKOR_INVALIDBLOBLEN);
  // Only what the value holds from the offset is ever allocated, whatever count was asked for.
  const int64_t left = std::max<int64_t>(int64_t{value.Size()} - offset, 0);
  const auto wanted = static_cast<int32_t>(std::min<int64_t>({int64_t{count}, left, kMaxBlobReadBytes}));
  std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
  const int32_t read =
      cursor->GetBlob(fieldNumber, record.data(), tableNumbering, wanted, offset, bytes.data());
  context.Reply.WriteInt32(read);
  context.Reply.WriteParam(bytes.data(), static_cast<size_t>(read));
}

// int32 field number, record, int32 offset, int32 count, the bytes, field numbering. Answer: the record.
// A write starts inside the value or at its end: a gap would be allocated from a count alone.
void ServePutBlob(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const int32_t offset = context.Request.ReadInt32();
  const int32_t count = context.Request.ReadInt32();
  const std::span<const uint8_t> bytes = context.Request.ReadParamSpan();
  const bool tableNumbering = context.Request.ReadBool();
  if (count < 0 || bytes.size() != static_cast<size_t>(count)) RaiseMalformed(context);
  const TBlobBuffer& value = OpenValue(*cursor, fieldNumber, record, tableNumbering);
  if (offset < 0 || offset > value.Size()) context.Engine.RaiseError(VASKOR_INVALIDBLOBOFFSET);
  if (int64_t{offset} + count > INT32_MAX) context.Engine.RaiseError(VASKOR_INVALIDBLOBLEN);
  cursor->PutBlob(fieldNumber, record.data(), tableNumbering, count, bytes.data(), offset);
  context.Reply.WriteParam(record.data(), record.size());
}

// int32 field number, record, int32 new length, field numbering. Answer: the record. A cut never
// lengthens the value.
void ServeTruncateBlob(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const int32_t length = context.Request.ReadInt32();
  const bool tableNumbering = context.Request.ReadBool();
  const TBlobBuffer& value = OpenValue(*cursor, fieldNumber, record, tableNumbering);
  if (length < 0 || length > value.Size()) context.Engine.RaiseError(VASKOR_INVALIDBLOBLEN);
  cursor->TruncateBlob(fieldNumber, record.data(), tableNumbering, length);
  context.Reply.WriteParam(record.data(), record.size());
}

// int32 field number, record, field numbering. Answer: int32 size.
void ServeGetBlobSize(TRequestContext& context) {
  TServedCursor cursor(context);
  const int32_t fieldNumber = ReadBlobFieldNumber(context);
  const std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  const bool tableNumbering = context.Request.ReadBool();
  context.Reply.WriteInt32(cursor->GetBlobSize(fieldNumber, record.data(), tableNumbering));
}

}  // namespace

TRequestHandler FindBlobHandler(uint16_t code) {
  switch (code) {
    case REQUEST_OPENBLOB:
      return ServeOpenBlob;
    case REQUEST_FREEBLOB:
      return ServeFreeBlob;
    case REQUEST_FREEALLBLOBS:
      return ServeFreeAllBlobs;
    case REQUEST_GETBLOB:
      return ServeGetBlob;
    case REQUEST_PUTBLOB:
      return ServePutBlob;
    case REQUEST_TRUNCATEBLOB:
      return ServeTruncateBlob;
    case REQUEST_GETBLOBSIZE:
      return ServeGetBlobSize;
    default:
      return nullptr;
  }
}

}  // namespace vaskor
