// The record-block requests of a remote cursor: several records with their bookmarks read in one
// request, and records added, updated, deleted or re-read from images and bookmarks. Invariant: a read's
// count is cut to what one reply of kMaxRecordReplyBytes holds before its slots are allocated, and the
// slots a request sends are taken only when its items hold exactly the count times their sizes.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/server/handlers/cursorrequest.h"
#include "engine/server/handlers/replyblocks.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/wire.h"

namespace vaskor {
namespace {

// Value item of a BLOB field: presence byte, int32 length, 4 unused bytes; its bytes follow as an item.
constexpr size_t kBlobValueItemSize = kBlobSlotBytes;

// The slots of `count` records and their bookmarks, zero-filled.
struct TSlots {
  TSlots(const TDataCursor& cursor, int32_t count)
      : Records(static_cast<size_t>(count) * cursor.RecordSize(), 0),
        Bookmarks(static_cast<size_t>(count) * static_cast<size_t>(cursor.GetBookmarkSize()), 0) {}
  std::vector<uint8_t> Records;
  std::vector<uint8_t> Bookmarks;
};

int64_t SlotBytes(const TDataCursor& cursor) {
  return int64_t{cursor.RecordSize()} + cursor.GetBookmarkSize();
}

// Reply: uint16 result; the state; int32 count read; the records; the bookmarks (each one item of count
// times its size).
void ServeReadBlock(TRequestContext& context,
                    const std::function<int32_t(TDataCursor&, int32_t&, TSlots&)>& read,
                    const std::function<void(TDataCursor&)>& items = {}) {
  TServedCursor cursor(context);
  if (items) items(*cursor);
  int32_t count = ReadableCount(*cursor, ReadSlotCount(context, SlotBytes(*cursor)));
  TSlots slots(*cursor, count);
  const int32_t result = read(*cursor, count, slots);
  if (count < 0 || static_cast<size_t>(count) * cursor->RecordSize() > slots.Records.size()) {
    RaiseMalformed(context);
  }
  context.Reply.WriteUInt16(static_cast<uint16_t>(result));
  WriteCursorState(context.Reply, *cursor);
  context.Reply.WriteInt32(count);
  context.Reply.WriteParam(slots.Records.data(), static_cast<size_t>(count) * cursor->RecordSize());
  context.Reply.WriteParam(slots.Bookmarks.data(),
                           static_cast<size_t>(count) * static_cast<size_t>(cursor->GetBookmarkSize()));
}

// Request after the handle: int32 n; the n records; the n bookmarks. The slots are taken only once the
// frame shows that it holds them all, so that a count alone allocates nothing.
int32_t ReadSlotItems(TRequestContext& context, TDataCursor& cursor, std::vector<uint8_t>& records,
                      std::vector<uint8_t>& bookmarks) {
  const int32_t count = context.Request.ReadInt32();
  const std::span<const uint8_t> images = context.Request.ReadParamSpan();
  const std::span<const uint8_t> marks = context.Request.ReadParamSpan();
  if (count < 0 || images.size() != uint64_t{static_cast<uint32_t>(count)} * cursor.RecordSize() ||
      marks.size() !=
          uint64_t{static_cast<uint32_t>(count)} * static_cast<uint32_t>(cursor.GetBookmarkSize())) {
    RaiseMalformed(context);
  }
  records.assign(images.begin(), images.end());
  bookmarks.assign(marks.begin(), marks.end());
  return count;
}

// Request after the handle: the record; the bookmark; per cursor field one value item, a BLOB field's
// followed by an item with its bytes. Reply: the state; int32 count stored; the record with its status;
// the bookmark.
void ServeWriteBlock(TRequestContext& context, int right, bool update) {
  TServedCursor cursor(context, right);
  std::vector<uint8_t> record = ReadRecordItem(context, *cursor);
  ForgetClientBlobIds(*cursor, record);
  std::vector<uint8_t> bookmark(static_cast<size_t>(cursor->GetBookmarkSize()), 0);
  ReadExactItem(context, bookmark.data(), bookmark.size());
  TDataCursor::TFieldValueItems values;
  for (int32_t n = 1; n <= cursor->FieldCount(); ++n) {
    const TFieldDescriptor& field = *cursor->GetFieldDefByPosition(n);
    const bool blob = field.DataType == fdBlob;
    const size_t size = blob ? kBlobValueItemSize : size_t{field.PhysicalSize} + 1;
    std::vector<uint8_t>& value = values.emplace_back(size, 0);
    ReadExactItem(context, value.data(), size);
    if (!blob) continue;
    const std::span<const uint8_t> bytes = context.Request.ReadParamSpan();
    values.emplace_back(bytes.begin(), bytes.end());
  }
  int32_t count = 0;
  if (update) {
    cursor->UpdateRecordBlock(count, values, bookmark.data(), record.data());
  } else {
    cursor->AddRecordBlock(count, values, bookmark.data(), record.data());
  }
  WriteCursorState(context.Reply, *cursor);
  context.Reply.WriteInt32(count);
  context.Reply.WriteParam(record.data(), record.size());
  context.Reply.WriteParam(bookmark.data(), bookmark.size());
}

}  // namespace

void ServeReadFirstRecordBlock(TRequestContext& context) {
  ServeReadBlock(context, [](TDataCursor& cursor, int32_t& count, TSlots& slots) {
    return cursor.ReadFirstRecordBlock(count, slots.Records.data(), slots.Bookmarks.data());
  });
}

void ServeReadNextRecordBlock(TRequestContext& context) {
  ServeReadBlock(context, [](TDataCursor& cursor, int32_t& count, TSlots& slots) {
    return cursor.ReadNextRecordBlock(count, slots.Records.data(), slots.Bookmarks.data());
  });
}

void ServeReadPriorRecordBlock(TRequestContext& context) {
  ServeReadBlock(context, [](TDataCursor& cursor, int32_t& count, TSlots& slots) {
    return cursor.ReadPriorRecordBlock(count, slots.Records.data(), slots.Bookmarks.data());
  });
}

void ServeReadLastRecordBlock(TRequestContext& context) {
  ServeReadBlock(context, [](TDataCursor& cursor, int32_t& count, TSlots& slots) {
    return cursor.ReadLastRecordBlock(count, slots.Records.data(), slots.Bookmarks.data());
  });
}

// int32 record number before the count.
void ServeReadAbsoluteRecordBlock(TRequestContext& context) {
  int32_t recordNumber = 0;
  ServeReadBlock(
      context,
      [&](TDataCursor& cursor, int32_t& count, TSlots& slots) {
        return cursor.ReadAbsoluteRecordBlock(recordNumber, count, slots.Bookmarks.data(),
                                              slots.Records.data());
      },
      [&](TDataCursor&) { recordNumber = context.Request.ReadInt32(); });
}

// int32 offset, the bookmark and the keep-position byte before the count.
void ServeReadBookmarkRecordBlock(TRequestContext& context) {
  int32_t offset = 0;
  TKeyBuffer bookmark{};
  bool keepPosition = false;
  ServeReadBlock(
      context,
      [&](TDataCursor& cursor, int32_t& count, TSlots& slots) {
        return cursor.ReadBookmarkRecordBlock(offset, bookmark.data(), slots.Bookmarks.data(),
                                              slots.Records.data(), count, keepPosition);
      },
      [&](TDataCursor&) {
        offset = context.Request.ReadInt32();
        ReadKeyItem(context, bookmark);
        keepPosition = context.Request.ReadBool();
      });
}

// Reply: the state; the records with their status; the bookmarks.
void ServeRefreshRecordBlock(TRequestContext& context) {
  TServedCursor cursor(context);
  std::vector<uint8_t> records;
  std::vector<uint8_t> bookmarks;
  const int32_t count = ReadSlotItems(context, *cursor, records, bookmarks);
  cursor->RefreshRecordBlock(count, records.data(), bookmarks.data());
  WriteCursorState(context.Reply, *cursor);
  context.Reply.WriteParam(records.data(), records.size());
  context.Reply.WriteParam(bookmarks.data(), bookmarks.size());
}

void ServeAddRecordBlock(TRequestContext& context) {
  ServeWriteBlock(context, kRightInsert, false);
}
void ServeUpdateRecordBlock(TRequestContext& context) {
  ServeWriteBlock(context, kRightUpdate, true);
}

// Reply: the state; int32 count deleted; the records with their status.
void ServeDeleteRecordBlock(TRequestContext& context) {
  TServedCursor cursor(context, kRightDelete);
  std::vector<uint8_t> records;
  std::vector<uint8_t> bookmarks;
  const int32_t count = ReadSlotItems(context, *cursor, records, bookmarks);
  int32_t deleted = 0;
  cursor->DeleteRecordBlock(count, deleted, bookmarks.data(), records.data());
  WriteCursorState(context.Reply, *cursor);
  context.Reply.WriteInt32(deleted);
  context.Reply.WriteParam(records.data(), records.size());
}

}  // namespace vaskor
