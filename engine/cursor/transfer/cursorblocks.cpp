// Record blocks: several records with their bookmarks read in one request, and records added,
// updated, deleted or re-read from images and bookmarks. Invariant: every count and length that
// arrives is bounded in 64 bits against the arrays before a byte is copied, and the writes report
// each record's outcome in its image instead of raising.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/steps.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/wire.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// Outcome of a record in the header of its image.
constexpr uint8_t kBlockDone = 0;
constexpr uint8_t kBlockGone = 1;
constexpr uint8_t kBlockFailed = 2;
constexpr size_t kBlockCodeOffset = 1;
constexpr size_t kBlobValueItemSize = 9;

void SetBlockStatus(uint8_t* image, uint8_t status, uint16_t code) {
  image[kRecordStatusOffset] = status;
  PutInt32LE(image + kBlockCodeOffset, code);
}

// The engine code of a failure; 11047 for an exception that is not an engine error.
uint16_t CodeOf(const std::exception& error) {
  if (const auto* engineError = dynamic_cast<const EVASKOREngineError*>(&error))
    return engineError->ErrorCode;
  return VASKOR_OSUNKNOWN;
}

// Bytes of `count` slots of `size`, or -1 when the count is negative or the product leaves 31 bits.
int64_t BlockBytes(int64_t count, int64_t size) {
  if (count < 0 || size < 0) return -1;
  const int64_t bytes = count * size;
  return bytes > 0x7FFFFFFF ? -1 : bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fills

int32_t TDataCursor::FillForward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled) {
  const int32_t bookmarkSize = GetBookmarkSize();
  filled = 0;
  for (int32_t slot = 0; slot < count; ++slot) {
    uint8_t* image = records + static_cast<size_t>(slot) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    const int32_t result = GetNextRecord(image);
    if (result != VASKOR_NONE) {
      ClearRecordBuffer(image);
      ClearBookmark(bookmark);
      return result;
    }
    GetBookmark(bookmark);
    filled = slot + 1;
  }
  return VASKOR_NONE;
}

int32_t TDataCursor::FillBackward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled) {
  const int32_t bookmarkSize = GetBookmarkSize();
  filled = 0;
  int32_t result = VASKOR_NONE;
  int32_t slot = count - 1;
  for (; slot >= 0; --slot) {
    uint8_t* image = records + static_cast<size_t>(slot) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    result = GetPriorRecord(image);
    if (result != VASKOR_NONE) {
      ClearRecordBuffer(image);
      ClearBookmark(bookmark);
      break;
    }
    GetBookmark(bookmark);
    ++filled;
  }
  if (filled < count && filled > 0) {
    const int32_t first = count - filled;
    std::memmove(records, records + static_cast<size_t>(first) * recordSize_,
                 static_cast<size_t>(filled) * recordSize_);
    std::memmove(bookmarks, bookmarks + static_cast<size_t>(first) * bookmarkSize,
                 static_cast<size_t>(filled) * bookmarkSize);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Reads

// Reply items: uint16 result; the cursor state; int32 count read; the records (count x record size);
// the bookmarks (count x bookmark size).
// A server answers at most kMaxRecordReplyBytes of records at a time; a reply that ends short of the
// count without reaching the end is followed by a read of the rest from where it stopped. A backward
// read's earlier records come later, so its replies fill the slots from the back and move to the front
// at the end, as a local backward fill leaves them.
int32_t TDataCursor::RemoteReadBlock(uint16_t code, const std::function<void()>& items, int32_t& count,
                                     uint8_t* records, uint8_t* bookmarks, bool keepPosition) {
  const int32_t asked = count;
  const size_t bookmarkSize = static_cast<size_t>(GetBookmarkSize());
  const bool backward = code == REQUEST_READPRIORRECORDBLOCK || code == REQUEST_READLASTRECORDBLOCK;
  const bool byBookmark = code == REQUEST_READBOOKMARKRECORDBLOCK;
  std::vector<uint8_t> lastBookmark;
  int32_t got = 0;
  int32_t requests = 0;
  int32_t result = VASKOR_NONE;
  for (;;) {
    const int32_t wanted = asked - got;
    int32_t read = 0;
    uint16_t sent = code;
    std::function<void()> sentItems = items;
    if (requests > 0) {
      sent = backward ? REQUEST_READPRIORRECORDBLOCK : byBookmark ? code : REQUEST_READNEXTRECORDBLOCK;
      sentItems = nullptr;
      if (byBookmark) {
        // From the record after the last one read; the position asked to be kept is put back below.
        sentItems = [&] {
          Request().WriteInt32(1);
          WriteParam(lastBookmark.data(), lastBookmark.size());
          Request().WriteBool(false);
        };
      }
    }
    SimpleRemoteRequest(
        sent,
        [&] {
          if (sentItems) sentItems();
          Request().WriteInt32(wanted);
        },
        [&] {
          result = Reply().ReadUInt16();
          ReadCursorState();
          read = Reply().ReadInt32();
          if (read < 0 || read > std::max(wanted, 0)) Raise(VASKOR_UNCOMPRESS);
          const std::span<const uint8_t> images = Reply().ReadParamSpan();
          const std::span<const uint8_t> marks = Reply().ReadParamSpan();
          if (static_cast<int64_t>(images.size()) != BlockBytes(read, recordSize_) ||
              static_cast<int64_t>(marks.size()) != BlockBytes(read, static_cast<int64_t>(bookmarkSize))) {
            Raise(VASKOR_UNCOMPRESS);
          }
          const size_t slot = static_cast<size_t>(backward ? asked - got - read : got);
          if (!images.empty()) std::memcpy(records + slot * recordSize_, images.data(), images.size());
          if (!marks.empty()) std::memcpy(bookmarks + slot * bookmarkSize, marks.data(), marks.size());
        });
    ++requests;
    got += read;
    if (result != VASKOR_NONE || read == 0 || got >= asked) break;
    if (byBookmark) {
      const uint8_t* last = bookmarks + static_cast<size_t>(got - 1) * bookmarkSize;
      lastBookmark.assign(last, last + bookmarkSize);
    }
  }
  if (backward && got < asked && got > 0) {
    const size_t first = static_cast<size_t>(asked - got);
    std::memmove(records, records + first * recordSize_, static_cast<size_t>(got) * recordSize_);
    std::memmove(bookmarks, bookmarks + first * bookmarkSize, static_cast<size_t>(got) * bookmarkSize);
  }
  // A read of nothing with the first request's items puts the cursor back where that request keeps it.
  if (keepPosition && requests > 1) {
    SimpleRemoteRequest(
        code,
        [&] {
          items();
          Request().WriteInt32(0);
        },
        [&] {
          Reply().ReadUInt16();
          ReadCursorState();
          if (Reply().ReadInt32() != 0 || !Reply().ReadParamSpan().empty() ||
              !Reply().ReadParamSpan().empty()) {
            Raise(VASKOR_UNCOMPRESS);
          }
        });
  }
  count = got;
  return result;
}

int32_t TDataCursor::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) return RemoteReadBlock(REQUEST_READFIRSTRECORDBLOCK, {}, count, records, bookmarks);
  SetToBegin();
  return FillForward(count, records, bookmarks, count);
}

int32_t TDataCursor::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) return RemoteReadBlock(REQUEST_READNEXTRECORDBLOCK, {}, count, records, bookmarks);
  return FillForward(count, records, bookmarks, count);
}

int32_t TDataCursor::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) return RemoteReadBlock(REQUEST_READPRIORRECORDBLOCK, {}, count, records, bookmarks);
  return FillBackward(count, records, bookmarks, count);
}

int32_t TDataCursor::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) return RemoteReadBlock(REQUEST_READLASTRECORDBLOCK, {}, count, records, bookmarks);
  SetToEnd();
  return FillBackward(count, records, bookmarks, count);
}

int32_t TDataCursor::ReadAbsoluteRecordBlock(int32_t recordNumber, int32_t& count, uint8_t* bookmarks,
                                             uint8_t* records) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) {
    return RemoteReadBlock(
        REQUEST_READABSOLUTERECORDBLOCK, [&] { Request().WriteInt32(recordNumber); }, count, records,
        bookmarks);
  }
  // Standing on the record before the one asked for, the fill starts with that one.
  if (recordNumber <= 1) {
    SetToBegin();
  } else if (!SetToRecNo(recordNumber - 1)) {
    SetToEnd();
  }
  return FillForward(count, records, bookmarks, count);
}

int32_t TDataCursor::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, uint8_t* bookmarks,
                                             uint8_t* records, int32_t& count, bool keepPosition) {
  OpenedTable();
  if (count < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) {
    return RemoteReadBlock(
        REQUEST_READBOOKMARKRECORDBLOCK,
        [&] {
          Request().WriteInt32(offset);
          WriteParam(bookmark, static_cast<size_t>(GetBookmarkSize()));
          Request().WriteBool(keepPosition);
        },
        count, records, bookmarks, keepPosition);
  }
  if (!SetToBookmark(bookmark, false, false)) {
    count = 0;
    return VASKOR_EOF;
  }
  BeginRead();
  try {
    // The step before the first record of the block; the lowest offset steps as far back as any.
    MoveBy(offset == INT32_MIN ? offset : offset - 1);
    eof_ = false;
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  int32_t result = VASKOR_NONE;
  try {
    result = FillForward(count, records, bookmarks, count);
  } catch (...) {
    if (keepPosition) SetToBookmark(bookmark, false, false);
    throw;
  }
  if (keepPosition) SetToBookmark(bookmark, false, false);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Writes

// Request items after the handle: int32 n; the n records (one item); the n bookmarks (one item).
// Reply: the cursor state; for a delete int32 count deleted; the records with their status; for a
// refresh the bookmarks.
// Sent in runs whose slots stay within kMaxRecordReplyBytes, as the reply echoes them; a delete's count
// adds up the runs'.
void TDataCursor::SendRecordSlots(uint16_t code, int32_t n, uint8_t* records, uint8_t* bookmarks,
                                  int32_t* count) {
  const size_t bookmarkSize = static_cast<size_t>(GetBookmarkSize());
  const int32_t perRequest = RecordSlotsPerReply(int64_t{recordSize_} + static_cast<int64_t>(bookmarkSize));
  if (count != nullptr) *count = 0;
  int32_t sent = 0;
  do {
    const int32_t run = std::min(n - sent, perRequest);
    uint8_t* runRecords = records + static_cast<size_t>(sent) * recordSize_;
    uint8_t* runBookmarks = bookmarks + static_cast<size_t>(sent) * bookmarkSize;
    const size_t imageBytes = static_cast<size_t>(run) * recordSize_;
    const size_t markBytes = static_cast<size_t>(run) * bookmarkSize;
    SimpleRemoteRequest(
        code,
        [&] {
          Request().WriteInt32(run);
          WriteParam(runRecords, imageBytes);
          WriteParam(runBookmarks, markBytes);
        },
        [&] {
          ReadCursorState();
          const int32_t done = count != nullptr ? Reply().ReadInt32() : 0;
          const std::span<const uint8_t> images = Reply().ReadParamSpan();
          const std::span<const uint8_t> marks =
              count == nullptr ? Reply().ReadParamSpan() : std::span<const uint8_t>();
          if (done < 0 || done > run || images.size() != imageBytes ||
              (count == nullptr && marks.size() != markBytes)) {
            Raise(VASKOR_UNCOMPRESS);
          }
          if (!images.empty()) std::memcpy(runRecords, images.data(), images.size());
          if (!marks.empty()) std::memcpy(runBookmarks, marks.data(), marks.size());
          if (count != nullptr) *count += done;
        });
    sent += run;
  } while (sent < n);
}

void TDataCursor::RefreshRecordBlock(int32_t n, uint8_t* records, uint8_t* bookmarks) {
  OpenedTable();
  const int32_t bookmarkSize = GetBookmarkSize();
  if (BlockBytes(n, recordSize_) < 0 || BlockBytes(n, bookmarkSize) < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) {
    SendRecordSlots(REQUEST_REFRESHRECORDBLOCK, n, records, bookmarks, nullptr);
    return;
  }
  if (!GetSession().StrictChangeDetection()) Refresh();
  for (int32_t slot = 0; slot < n; ++slot) {
    uint8_t* image = records + static_cast<size_t>(slot) * recordSize_;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    try {
      if (!SetToBookmark(bookmark, false, false)) {
        ClearRecordBuffer(image);
        SetBlockStatus(image, kBlockGone, VASKOR_KEYORRECDELETED);
        continue;
      }
      GetCurRecord(image, false);
      SetBlockStatus(image, kBlockDone, 0);
      GetBookmark(bookmark);
    } catch (const std::exception& error) {
      SetBlockStatus(image, kBlockFailed, CodeOf(error));
    }
  }
}

void TDataCursor::ApplyFieldValues(const TFieldValueItems& fieldValues, uint8_t* record) {
  size_t item = 0;
  const auto next = [&]() -> const std::vector<uint8_t>& {
    if (item >= fieldValues.size()) Raise(VASKOR_UNCOMPRESS);
    return fieldValues[item++];
  };
  for (int32_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& field = *GetFieldDef(n);
    const int32_t number = byFieldNumber_ ? field.FieldNumber : n;
    const std::vector<uint8_t>& value = next();
    if (field.DataType != fdBlob) {
      if (value.size() != field.PhysicalSize + 1u) Raise(VASKOR_UNCOMPRESS);
      PutField(number, record, false, false, value[0] != 0 ? value.data() + 1 : nullptr);
      continue;
    }
    if (value.size() != kBlobValueItemSize) Raise(VASKOR_UNCOMPRESS);
    const std::vector<uint8_t>& bytes = next();
    const int32_t length = GetInt32LE(value.data() + 1);
    if (length < 0 || static_cast<size_t>(length) != bytes.size()) Raise(VASKOR_UNCOMPRESS);
    OpenBlob(number, record, false, false, false, kBlobOpenReadWrite);
    TruncateBlob(number, record, false, 0);
    if (value[0] != 0 && length > 0) PutBlob(number, record, false, length, bytes.data(), 0);
  }
}

// Request items after the handle: the record image; the bookmark; the field value items. Reply: the
// cursor state; int32 count; the record image with its status; the bookmark.
void TDataCursor::WriteRecordBlock(uint16_t code, int32_t& count, const TFieldValueItems& fieldValues,
                                   uint8_t* bookmark, uint8_t* record) {
  OpenedTable();
  if (!IsRemote()) {
    WriteLocalRecordBlock(code == REQUEST_UPDATERECORDBLOCK, count, fieldValues, bookmark, record);
    return;
  }
  const auto bookmarkSize = static_cast<size_t>(GetBookmarkSize());
  SimpleRemoteRequest(
      code,
      [&] {
        WriteParam(record, recordSize_);
        WriteParam(bookmark, bookmarkSize);
        for (const std::vector<uint8_t>& item : fieldValues) WriteParam(item.data(), item.size());
      },
      [&] {
        ReadCursorState();
        const int32_t stored = Reply().ReadInt32();
        const std::span<const uint8_t> image = Reply().ReadParamSpan();
        const std::span<const uint8_t> mark = Reply().ReadParamSpan();
        if (stored < 0 || stored > 1 || image.size() != recordSize_ || mark.size() != bookmarkSize) {
          Raise(VASKOR_UNCOMPRESS);
        }
        std::memcpy(record, image.data(), image.size());
        if (!mark.empty()) std::memcpy(bookmark, mark.data(), mark.size());
        count = stored;
      });
}

void TDataCursor::WriteLocalRecordBlock(bool update, int32_t& count, const TFieldValueItems& fieldValues,
                                        uint8_t* bookmark, uint8_t* record) {
  count = 0;
  try {
    if (update) {
      if (!SetToBookmark(bookmark, false, false)) {
        ClearRecordBuffer(record);
        SetBlockStatus(record, kBlockGone, VASKOR_KEYORRECDELETED);
        return;
      }
      const int32_t result = GetCurRecord(record, true);
      if (result != VASKOR_NONE) Raise(static_cast<uint16_t>(result));
    }
    ApplyFieldValues(fieldValues, record);
    if (update) {
      ModifyRecord(record, true, true);
    } else {
      AppendRecord(record, true, true);
    }
    SetBlockStatus(record, kBlockDone, 0);
    GetBookmark(bookmark);
    count = 1;
  } catch (const std::exception& error) {
    Quietly([&] { CancelRecord(); });
    SetBlockStatus(record, kBlockFailed, CodeOf(error));
  }
  Quietly([&] {
    FreeUnmodifiedBlobs(record);
    ReleaseRecordBlobs(record, false);
  });
}

void TDataCursor::AddRecordBlock(int32_t& count, const TFieldValueItems& fieldValues, uint8_t* bookmark,
                                 uint8_t* record) {
  WriteRecordBlock(REQUEST_ADDRECORDBLOCK, count, fieldValues, bookmark, record);
}

void TDataCursor::UpdateRecordBlock(int32_t& count, const TFieldValueItems& fieldValues, uint8_t* bookmark,
                                    uint8_t* record) {
  WriteRecordBlock(REQUEST_UPDATERECORDBLOCK, count, fieldValues, bookmark, record);
}

void TDataCursor::DeleteRecordBlock(int32_t n, int32_t& count, uint8_t* bookmarks, uint8_t* records) {
  OpenedTable();
  const int32_t bookmarkSize = GetBookmarkSize();
  if (BlockBytes(n, recordSize_) < 0 || BlockBytes(n, bookmarkSize) < 0) Raise(VASKOR_UNCOMPRESS);
  if (IsRemote()) {
    SendRecordSlots(REQUEST_DELETERECORDBLOCK, n, records, bookmarks, &count);
    return;
  }
  count = 0;
  for (int32_t slot = 0; slot < n; ++slot) {
    uint8_t* image = records + static_cast<size_t>(slot) * recordSize_;
    const uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    try {
      if (!SetToBookmark(bookmark, false, false)) {
        ClearRecordBuffer(image);
        SetBlockStatus(image, kBlockGone, VASKOR_KEYORRECDELETED);
        continue;
      }
      DeleteRecord(image, false);
      BeginRead();
      try {
        MoveBy(-1);
      } catch (...) {
        EndRead();
        throw;
      }
      EndRead();
      SetBlockStatus(image, kBlockGone, 0);
      ++count;
    } catch (const std::exception& error) {
      SetBlockStatus(image, kBlockFailed, CodeOf(error));
    }
  }
}

}  // namespace vaskor
