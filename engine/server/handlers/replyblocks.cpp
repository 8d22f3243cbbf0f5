// The reply blocks of a server-side cursor, written item by item from the cursor and its shared table.
// Invariant: the number of descriptors sent is the one the headers sent with them announce, so the
// client reads exactly the items written.
#include "engine/server/handlers/replyblocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprwire.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// What the client takes from the headers to know how many descriptors follow:
//   data header   offset 47  uint16  field count
//   index header  offset 33  byte    number of secondary indexes
constexpr size_t kDataFieldCountAt = 47;
constexpr size_t kIndexSecondaryCountAt = 33;

// One item of a state block at `at`: its length word and its bytes; the place after it.
uint8_t* PutStateInt32(uint8_t* at, int32_t value) {
  PutInt32LE(at, 4);
  PutInt32LE(at + 4, value);
  return at + 8;
}

uint8_t* PutStateBool(uint8_t* at, bool value) {
  PutInt32LE(at, 1);
  at[4] = value ? 1 : 0;
  return at + 5;
}

}  // namespace

// Items, each its own: int32 logical record number; int32 physical record number; int32 visible record
// count; int32 last record slot; int32 last auto-increment value; 8-byte last update; int32 total record
// count; the bookmark (bookmark size bytes); byte BOF; byte EOF.
void WriteCursorState(TFrameWriter& reply, TDataCursor& cursor) {
  const int32_t logical = cursor.GetRecordNumber();
  const int32_t physical = cursor.GetPhysicalRecordNumber();
  const int32_t count = cursor.GetRecordCount();
  const int32_t slots = cursor.GetLastRecordNumber();
  const int32_t lastAutoInc = cursor.GetLastAutoIncValue();
  const double lastUpdated = cursor.GetLastUpdated();
  const int32_t total = cursor.GetTotalRecordCount();
  // Only the bookmark's own bytes are cleared and filled: a state goes out with every record of a block.
  TKeyBuffer bookmark;
  const int32_t size = std::clamp(cursor.GetBookmarkSize(), 0, kKeyBufferSize);
  std::memset(bookmark.data(), 0, static_cast<size_t>(size));
  cursor.GetBookmark(bookmark.data());
  // The whole block at once, as it goes out with every record of a read.
  uint8_t* at = reply.Reserve(6 * 8 + 12 + 4 + static_cast<size_t>(size) + 2 * 5);
  for (const int32_t value : {logical, physical, count, slots, lastAutoInc}) at = PutStateInt32(at, value);
  PutInt32LE(at, 8);
  PutDoubleLE(at + 4, lastUpdated);
  at = PutStateInt32(at + 12, total);
  PutInt32LE(at, size);
  if (size > 0) std::memcpy(at + 4, bookmark.data(), static_cast<size_t>(size));
  at = PutStateBool(at + 4 + size, cursor.Bof());
  PutStateBool(at, cursor.Eof());
}

// Items: byte read-only; byte lock-free; the 512-byte data header; the password text (clients of 4.16
// and later); one 768-byte descriptor per field of the data header's count; the 512-byte index header;
// one 768-byte descriptor for slots 0 to the secondary count, then slot 31; the 512-byte BLOB header
// (zeros for a table without BLOB fields).
void WriteTableStructure(TFrameWriter& reply, TDataCursor& cursor, bool userReadOnly, int64_t clientVersion) {
  TDataTable& table = *cursor.Table();
  reply.WriteBool(userReadOnly || table.ReadOnly());
  reply.WriteBool(table.LockFree());

  TDataHeaderImage header{};
  std::string password;
  cursor.GetDataHeader(header, password);
  reply.WriteParam(header.data(), header.size());
  if (clientVersion >= kRemoteHeaderPasswordVersion) reply.WriteStringParam(password);
  std::array<uint8_t, kFieldDescriptorSize> field{};
  const int32_t fieldCount = header[kDataFieldCountAt] | (header[kDataFieldCountAt + 1] << 8);
  for (int32_t n = 1; n <= fieldCount; ++n) {
    const TFieldDescriptor* definition = cursor.GetPhysicalFieldDef(n);
    // The header and the table agree; a descriptor the table lacks still travels, empty, so the
    // client's count of items holds.
    field.fill(0);
    if (definition != nullptr) definition->Encode(field.data());
    reply.WriteParam(field.data(), field.size());
  }

  cursor.GetIndexHeader(header);
  reply.WriteParam(header.data(), header.size());
  std::array<uint8_t, kIndexDescriptorSize> index{};
  const int32_t secondary = std::min<int32_t>(header[kIndexSecondaryCountAt], kTextIndexSlot - 1);
  for (int32_t n = 0; n <= secondary; ++n) {
    cursor.GetIndexDef(n).Encode(index.data());
    reply.WriteParam(index.data(), index.size());
  }
  cursor.GetIndexDef(kTextIndexSlot).Encode(index.data());
  reply.WriteParam(index.data(), index.size());

  cursor.GetBlobHeader(header);
  reply.WriteParam(header.data(), header.size());
}

// Items: int32 handle; string table name; bytes Exclusive, TempTable, ResultCursor, SourceCursor.
void WriteCursorDescription(TFrameWriter& reply, int32_t handle, TDataCursor& cursor) {
  reply.WriteInt32(handle);
  reply.WriteStringParam(cursor.TableName());
  reply.WriteBool(cursor.Exclusive());
  reply.WriteBool(cursor.TempTable());
  reply.WriteBool(cursor.ResultCursor());
  reply.WriteBool(cursor.SourceCursor());
}

// Items: uint16 field count; per field its 768-byte descriptor, and for a computed field an int32 with
// the length of its expression and the expression's wire form.
void WriteResultFieldDefs(TFrameWriter& reply, TDataCursor& cursor, int64_t clientVersion) {
  const uint16_t count = cursor.FieldCount();
  reply.WriteUInt16(count);
  std::array<uint8_t, kFieldDescriptorSize> image{};
  std::vector<uint8_t> wire;
  for (int32_t n = 1; n <= count; ++n) {
    const TFieldDescriptor& field = *cursor.GetFieldDefByPosition(n);
    field.Encode(image.data());
    reply.WriteParam(image.data(), image.size());
    if (field.Computed == 0) continue;
    const int32_t length =
        WriteExpression(cursor.ComputedExpression(field.ExpressionId), wire, clientVersion);
    reply.WriteInt32(length);
    reply.WriteParam(wire.data(), static_cast<size_t>(length));
  }
}

}  // namespace vaskor
