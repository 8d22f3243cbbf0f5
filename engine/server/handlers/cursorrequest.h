// What every cursor request handler shares: the cursor its first item names, pinned for the request,
// and the readers of the items that recur (client position, record image, key, counts). Invariant: an
// item is taken only when it fits its field exactly or within the field's buffer; anything else is
// 15002 before the cursor is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/server/connections/handletable.h"
#include "engine/server/handlers/requestcontext.h"

namespace vaskor {

// Rights the requests check (bit numbers of the database's rights set).
inline constexpr uint8_t kRightRead = 0;
inline constexpr uint8_t kRightInsert = 1;
inline constexpr uint8_t kRightUpdate = 2;
inline constexpr uint8_t kRightDelete = 3;
inline constexpr uint8_t kRightCreate = 4;
inline constexpr uint8_t kRightAlter = 5;
inline constexpr uint8_t kRightDrop = 6;
inline constexpr uint8_t kRightRename = 7;
inline constexpr uint8_t kRightMaintain = 8;
inline constexpr uint8_t kRightBackup = 9;
inline constexpr uint8_t kRightRestore = 10;
inline constexpr int kNoRight = -1;

// The cursor named by the request's first item: validated (11308), its right checked (11288) and
// pinned until the request ends.
class TServedCursor {
 public:
  explicit TServedCursor(TRequestContext& context, int right = kNoRight);
  TServedCursor(const TServedCursor&) = delete;
  TServedCursor& operator=(const TServedCursor&) = delete;

  TDataCursor& operator*() const { return *cursor_; }
  TDataCursor* operator->() const { return cursor_; }
  uint32_t Id() const { return id_; }

 private:
  uint32_t id_;
  TDataCursor* cursor_;
  std::optional<THandlePin> pin_;
};

// A handle item as the table knows it (the wire carries it as int32).
uint32_t ReadHandleItem(TRequestContext& context);
// A key item into a zero-filled key buffer; longer than the buffer is 15002.
void ReadKeyItem(TRequestContext& context, TKeyBuffer& key);
// The client position (key, BOF, EOF), applied with RestorePosition to an open cursor.
void ApplyClientPosition(TRequestContext& context, TDataCursor& cursor);
// A record image of exactly the cursor's record size.
std::vector<uint8_t> ReadRecordItem(TRequestContext& context, const TDataCursor& cursor);
// A BLOB field in a record image: null byte, int32 first block or open-value id (< 0), int32 version.
inline constexpr size_t kBlobSlotBytes = 9;
// The client's image names its own open BLOB values, whose ids mean nothing here and may equal the id
// of another value open on the server's cursor: each such field is taken as not opened (chain 0), so
// that only what the request itself sends names a value of this cursor.
void ForgetClientBlobIds(TDataCursor& cursor, std::vector<uint8_t>& record);
// An item of exactly `size` bytes into `dest`.
void ReadExactItem(TRequestContext& context, uint8_t* dest, size_t size);
// The count of a read of slots of `slotBytes` each: below `minimum` is malformed, and a count whose slots
// would pass kMaxRecordReplyBytes is cut to what fits (at least one slot).
int32_t ReadSlotCount(TRequestContext& context, int64_t slotBytes, int32_t minimum = 0);
// The records a read of `count` can bring: the view holds no more than its record count, and one read
// beyond it finds the end, so slots are never made for records that are not there.
int32_t ReadableCount(TDataCursor& cursor, int32_t count);
// A request nested in a callback wait may not free, or change the filters of, what the outer request's
// cursor holds while that request evaluates it.
void RefuseWhileOuterUses(TRequestContext& context, const TServedCursor& cursor);
[[noreturn]] void RaiseMalformed(TRequestContext& context);

// The record-block requests (1270 to 1360).
void ServeReadFirstRecordBlock(TRequestContext& context);
void ServeReadNextRecordBlock(TRequestContext& context);
void ServeReadPriorRecordBlock(TRequestContext& context);
void ServeReadLastRecordBlock(TRequestContext& context);
void ServeReadAbsoluteRecordBlock(TRequestContext& context);
void ServeReadBookmarkRecordBlock(TRequestContext& context);
void ServeRefreshRecordBlock(TRequestContext& context);
void ServeAddRecordBlock(TRequestContext& context);
void ServeUpdateRecordBlock(TRequestContext& context);
void ServeDeleteRecordBlock(TRequestContext& context);

}  // namespace vaskor
