// Table streams: the field list and the records of a cursor in one block, and that block applied to
// another table by field name. Invariant: the loader reads nothing it has not first checked against
// the bytes that remain, so a cut or hostile stream ends in 11312, never past the block.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/steps.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// Stream layout, little-endian:
//   16     MD5 digest of the engine signature (or of the default signature)
//   8      engine version x 10000 (written 43200)
//   2      field count, at most 1024
//   per field: type (1); physical size (2; 1 before version 40200); scale (1); name length (1); name
//   records to the end: [modes 1 and 2: physical record number (4), record id (4), hash (16, from
//   version 41800), status (1)] then per field a presence byte and, with a value, a BLOB's length (4)
//   and bytes or the physical-size bytes of any other field.
constexpr int64_t kStreamVersion = 43200;
constexpr int64_t kTwoByteSizesVersion = 40200;
constexpr int64_t kStreamHashVersion = 41800;
constexpr uint16_t kMaxStreamFields = 1024;
constexpr size_t kWriterBufferSize = 65536;
// Servers from this version take the mode and the update-error flag.
constexpr int64_t kWireVersionStreamModes = 41700;

// The save's output: a 64 KB buffer appended to the block whenever a write would overflow it; a
// write larger than the buffer goes straight to the block.
class TStreamWriter {
 public:
  explicit TStreamWriter(std::vector<uint8_t>& block) : block_(block) { buffer_.resize(kWriterBufferSize); }
  void Write(const void* bytes, size_t length) {
    if (used_ + length > kWriterBufferSize) Flush();
    if (length > kWriterBufferSize) {
      const auto* first = static_cast<const uint8_t*>(bytes);
      block_.insert(block_.end(), first, first + length);
      return;
    }
    std::memcpy(buffer_.data() + used_, bytes, length);
    used_ += length;
  }
  void WriteByte(uint8_t value) { Write(&value, 1); }
  void WriteInt32(int32_t value) {
    uint8_t bytes[4];
    PutInt32LE(bytes, value);
    Write(bytes, 4);
  }
  void Flush() {
    block_.insert(block_.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
  }

 private:
  std::vector<uint8_t>& block_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

// Bounds-checked reading of the stream.
class TStreamReader {
 public:
  explicit TStreamReader(std::span<const uint8_t> stream) : stream_(stream) {}
  size_t Left() const { return stream_.size() - position_; }
  size_t Position() const { return position_; }
  // The next `length` bytes, or none when fewer remain (nothing consumed then).
  const uint8_t* Take(size_t length) {
    if (length > Left()) return nullptr;
    const uint8_t* at = stream_.data() + position_;
    position_ += length;
    return at;
  }

 private:
  std::span<const uint8_t> stream_;
  size_t position_ = 0;
};

struct TStreamField {
  TFieldDataType Type = fdNone;
  uint16_t Size = 0;
  uint8_t Scale = 0;
  const TFieldDescriptor* Target = nullptr;
  bool Converts = false;
};

// Physical order without a range for the change streams, the former order and range afterwards.
class TPhysicalOrderScope {
 public:
  TPhysicalOrderScope(TDataCursor& cursor, bool active) : cursor_(cursor), active_(active) {
    if (!active_) return;
    former_ = cursor.ActiveIndex();
    range_ = cursor.Range();
    cursor.SetIndexNumber(kPhysicalOrder);
  }
  ~TPhysicalOrderScope() {
    if (!active_) return;
    try {
      cursor_.SetIndexNumber(former_);
      if (range_.Active) {
        cursor_.Range() = range_;
        cursor_.RefreshRangeAndFilters();
      }
      cursor_.SetToBegin();
    } catch (...) {
    }
  }
  TPhysicalOrderScope(const TPhysicalOrderScope&) = delete;
  TPhysicalOrderScope& operator=(const TPhysicalOrderScope&) = delete;

 private:
  TDataCursor& cursor_;
  bool active_;
  uint8_t former_ = kPrimaryIndexNumber;
  TCursorRange range_;
};

bool HasTerminator(const uint8_t* bytes, size_t size) {
  return std::memchr(bytes, 0, size) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Save

// Request items after the handle: the position; mode (1 byte, servers of 4.17 on); progress wanted.
// Reply: the stream size (int32); the stream; the cursor state.
std::vector<uint8_t> TDataCursor::SaveToStream(uint8_t mode, bool progress) {
  OpenedTable();
  std::vector<uint8_t> block;
  if (IsRemote()) {
    SimpleRemoteRequest(
        REQUEST_SAVETOSTREAM,
        [&] {
          WritePosition();
          if (GetServerVersion() >= kWireVersionStreamModes) Request().WriteUInt8(mode);
          Request().WriteBool(progress);
        },
        [&] {
          const int32_t size = Reply().ReadInt32();
          const std::span<const uint8_t> stream = Reply().ReadParamSpan();
          if (size < 0 || stream.size() != static_cast<size_t>(size)) Raise(VASKOR_UNCOMPRESS);
          block.assign(stream.begin(), stream.end());
          ReadCursorState();
        });
    return block;
  }

  TPhysicalOrderScope order(*this, mode == 2);
  TStreamWriter out(block);
  const TMD5Digest& signature = GetSession().DataEngine().SignatureDigest();
  out.Write(signature.data(), signature.size());
  out.WriteInt32(static_cast<int32_t>(kStreamVersion));
  out.WriteInt32(0);
  uint8_t word[2];
  PutUInt16LE(word, fieldCount_);
  out.Write(word, 2);
  for (int32_t n = 1; n <= fieldCount_; ++n) {
    const TFieldDescriptor& field = *GetFieldDef(n);
    out.WriteByte(field.DataType);
    PutUInt16LE(word, field.PhysicalSize);
    out.Write(word, 2);
    out.WriteByte(field.PhysicalDecimals);
    const std::string name = field.Name.substr(0, 255);
    out.WriteByte(static_cast<uint8_t>(name.size()));
    out.Write(name.data(), name.size());
  }

  std::vector<uint8_t> record(recordSize_);
  std::vector<uint8_t> blob;
  const auto writeRecord = [&](int32_t physical) {
    if (mode != 0) {
      out.WriteInt32(physical);
      out.Write(record.data() + kRecordIdOffset, 4);
      out.Write(record.data() + kRecordHashOffset, kRecordHeaderSize - kRecordHashOffset);
      out.WriteByte(record[kRecordStatusOffset]);
    }
    for (int32_t n = 1; n <= fieldCount_; ++n) {
      const TFieldDescriptor& field = *GetFieldDef(n);
      const uint8_t* slot = record.data() + field.RecordOffset;
      const uint8_t present = slot[0] != 0 ? 1 : 0;
      out.WriteByte(present);
      if (present == 0) continue;
      if (field.DataType != fdBlob) {
        out.Write(slot + 1, field.PhysicalSize);
        continue;
      }
      const int32_t size = OpenBlob(n, record.data(), false, true, false, kBlobOpenReadOnly);
      try {
        blob.resize(static_cast<size_t>(std::max(size, 0)));
        const int32_t read = size > 0 ? GetBlob(n, record.data(), false, size, 0, blob.data()) : 0;
        out.WriteInt32(read);
        out.Write(blob.data(), static_cast<size_t>(read));
      } catch (...) {
        Quietly([&] { FreeBlob(n, record.data(), false, false); });
        throw;
      }
      FreeBlob(n, record.data(), false, false);
    }
  };

  TProgressStepper stepper = NewProgressPhase();
  int64_t ordinal = 0;
  if (mode == 2) {
    const int32_t last = GetLastRecordNumber();
    for (int32_t n = 1; n <= last; ++n) {
      BeginRead();
      LoadPhysicalRecord(n);
      std::memcpy(record.data(), currentRecord_->Data(), recordSize_);
      if (record[kRecordStatusOffset] != 0) writeRecord(n);
      if (progress) StepProgress(stepper, static_cast<int>(++ordinal * 100 / last));
    }
  } else {
    const int32_t total = progress ? GetRecordCount() : 0;
    SetToBegin();
    while (GetNextRecord(record.data()) == 0) {
      writeRecord(navigation_.PhysicalRecordNumber);
      if (progress && total > 0) StepProgress(stepper, static_cast<int>(std::min<int64_t>(++ordinal * 100 / total, 100)));
    }
  }
  out.Flush();
  if (progress) FinishProgress(stepper);
  return block;
}

// ---------------------------------------------------------------------------------------------
// Load

// Request items after the handle: the position; the stream size (int32); the stream; mode (1 byte,
// servers of 4.17 on); progress wanted; update-error callback wanted (4.17 on). Reply: the cursor
// state. A load that fails keeps the records before the failure, so the client then asks for the state.
void TDataCursor::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool progress,
                                 bool updateErrors) {
  OpenedTable();
  if (IsRemote()) {
    RemoteRequestKeepingState(REQUEST_LOADFROMSTREAM, [&] {
      WritePosition();
      Request().WriteInt32(static_cast<int32_t>(stream.size()));
      WriteParam(stream.data(), stream.size());
      const bool modes = GetServerVersion() >= kWireVersionStreamModes;
      if (modes) Request().WriteUInt8(mode);
      Request().WriteBool(progress);
      if (modes) Request().WriteBool(updateErrors);
    });
    return;
  }

  TProgressStepper stepper = NewProgressPhase();
  if (stream.empty()) {
    if (progress) FinishProgress(stepper);
    return;
  }
  const auto fail = [this](const char* message) { Raise(VASKOR_LOADSTREAMERROR, {.Message = message}); };
  TStreamReader in(stream);
  const uint8_t* signature = in.Take(16);
  const TMD5Digest& own = GetSession().DataEngine().SignatureDigest();
  const TMD5Digest fallback = MD5DigestString(kDefaultEngineSignature);
  if (signature == nullptr || (std::memcmp(signature, own.data(), 16) != 0 &&
                               std::memcmp(signature, fallback.data(), 16) != 0)) {
    fail("Invalid signature in stream data");
  }
  const uint8_t* versionBytes = in.Take(8);
  if (versionBytes == nullptr) fail("Invalid engine version number in stream data");
  const int64_t version = GetInt64LE(versionBytes);
  const uint8_t* countBytes = in.Take(2);
  if (countBytes == nullptr || GetUInt16LE(countBytes) > kMaxStreamFields) fail("Invalid field count in stream data");
  const uint16_t count = GetUInt16LE(countBytes);

  std::vector<TStreamField> fields(count);
  for (TStreamField& field : fields) {
    const size_t sizeWidth = version < kTwoByteSizesVersion ? 1 : 2;
    const uint8_t* head = in.Take(1 + sizeWidth + 2);
    if (head == nullptr) fail("Invalid field definitions in stream data");
    field.Type = head[0];
    field.Size = sizeWidth == 1 ? head[1] : GetUInt16LE(head + 1);
    field.Scale = head[1 + sizeWidth];
    const uint8_t* name = in.Take(head[2 + sizeWidth]);
    if (name == nullptr) fail("Invalid field definitions in stream data");
    std::string text(reinterpret_cast<const char*>(name), head[2 + sizeWidth]);
    field.Target = GetFieldDefByName(text);
  }
  // A record whose layout differs from the table's has its hash computed anew.
  bool sameLayout = count == fieldCount_;
  size_t widest = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    TStreamField& field = fields[i];
    const TFieldDescriptor& target = *field.Target;
    field.Converts = field.Type != target.DataType || field.Size != target.PhysicalSize ||
                     field.Scale != target.PhysicalDecimals;
    if (field.Converts || target.FieldNumber != i + 1 || GetFieldDef(static_cast<int32_t>(i + 1)) != &target) {
      sameLayout = false;
    }
    widest = std::max<size_t>({widest, field.Size, target.PhysicalSize});
  }
  if (in.Left() == 0) {
    if (progress) FinishProgress(stepper);
    return;
  }

  TPhysicalOrderScope order(*this, mode == 2);
  const bool keptIds = keepRecordIDs_;
  std::vector<uint8_t> record(recordSize_);
  std::vector<uint8_t> current(recordSize_);
  std::vector<uint8_t> value(widest + 1);
  const bool withHash = version >= kStreamHashVersion;
  // Plain appends wait in a small batch whose record hashes are worked out side by side; every record
  // still goes in, in its order, before anything after it is raised. BLOB values go in with their record.
  constexpr size_t kBatch = 4;
  const bool batching = mode == 0 && !OpenedTable().HasBlobFields();
  std::vector<uint8_t> batch(batching ? kBatch * record.size() : 0);
  size_t pending = 0;
  const auto appendBatch = [&] {
    const size_t count = pending;
    pending = 0;
    AppendBatch(batch.data(), count);
  };
  try {
    if (mode == 1) keepRecordIDs_ = true;
    bool aborted = false;
    while (in.Left() > 0 && !aborted) {
      // A record of no fields and no prefix would take no bytes: such a stream never ends.
      if (fields.empty() && mode == 0) fail("Invalid field count in stream data");
      int32_t physical = 0;
      uint8_t status = 0;
      InitRecord(record.data());
      if (mode != 0) {
        const uint8_t* prefix = in.Take(8 + (withHash ? 16 : 0) + 1);
        if (prefix == nullptr) fail("Invalid data value in stream data");
        physical = GetInt32LE(prefix);
        std::memcpy(record.data() + kRecordIdOffset, prefix + 4, 4);
        if (withHash) std::memcpy(record.data() + kRecordHashOffset, prefix + 8, 16);
        status = prefix[withHash ? 24 : 8];
      }
      bool converted = !sameLayout;
      for (const TStreamField& field : fields) {
        const uint8_t* presence = in.Take(1);
        if (presence == nullptr) fail("Invalid NULL byte in stream data");
        const TFieldDescriptor& target = *field.Target;
        uint8_t* slot = record.data() + target.RecordOffset;
        const bool keep = status != 1;
        if (*presence == 0) {
          if (keep) std::memset(slot, 0, target.PhysicalSize + 1u);
          continue;
        }
        if (field.Type == fdBlob) {
          if (target.DataType != fdBlob) fail("Invalid data value in stream data");
          const uint8_t* lengthBytes = in.Take(4);
          if (lengthBytes == nullptr || GetInt32LE(lengthBytes) < 0) fail("Invalid BLOB field size in stream data");
          const uint8_t* bytes = in.Take(static_cast<size_t>(GetInt32LE(lengthBytes)));
          if (bytes == nullptr) fail("Invalid BLOB data value in stream data");
          if (!keep) continue;
          const int32_t length = GetInt32LE(lengthBytes);
          std::memset(slot, 0, target.PhysicalSize + 1u);
          OpenBlob(target.FieldNumber, record.data(), false, true, false, kBlobOpenReadWrite);
          if (length > 0) PutBlob(target.FieldNumber, record.data(), false, length, bytes, 0);
          continue;
        }
        const uint8_t* bytes = in.Take(field.Size);
        if (bytes == nullptr) fail("Invalid data value in stream data");
        if (!keep) continue;
        if (field.Type == fdString && !HasTerminator(bytes, field.Size)) fail("Invalid data value in stream data");
        slot[0] = 1;
        if (!field.Converts) {
          // Same type and size: the stored bytes as they stand.
          std::memcpy(slot + 1, bytes, target.PhysicalSize);
          continue;
        }
        std::fill(value.begin(), value.end(), 0);
        std::memcpy(value.data(), bytes, field.Size);
        converted = true;
        if (!ConvertFieldValue(field.Type, field.Size, field.Scale, target.DataType, target.PhysicalSize,
                               target.PhysicalDecimals, value.data())) {
          fail("Invalid data value in stream data");
        }
        std::memcpy(slot + 1, value.data(), target.PhysicalSize);
      }
      if (mode != 0 && (converted || !withHash)) {
        SetRecordHash(record.data(), ComputeRecordHash(record.data()));
      }

      // One store of the record; in mode 2 a failure goes to the update-error callback.
      TUpdateType kind = utInsert;
      if (mode == 2 && physical != 0) kind = status == 1 ? utDelete : utUpdate;
      // A deleted record carries no values: only a change stream acts on it.
      const bool skip = status == 1 && (mode != 2 || physical == 0);
      bool readCurrent = false;
      // Only a change stream reads the stored record into it.
      if (mode == 2) std::fill(current.begin(), current.end(), 0);
      for (uint8_t retry = 0; !skip; retry = 1) {
        try {
          if (batching) {
            std::memcpy(batch.data() + pending * record.size(), record.data(), record.size());
            if (++pending == kBatch) appendBatch();
          } else if (mode == 0) {
            AppendRecord(record.data(), false, true);
          } else if (mode == 1) {
            AppendRecord(record.data(), false, false);
          } else if (physical == 0) {
            keepRecordIDs_ = true;
            AppendRecord(record.data(), false, false);
            keepRecordIDs_ = keptIds;
          } else {
            uint8_t bookmark[kPhysicalBookmarkSize];
            PutInt32LE(bookmark, physical);
            if (!readCurrent) {
              if (!SetToBookmark(bookmark, false, false)) Raise(VASKOR_KEYORRECDELETED);
              const int32_t result = GetCurRecord(current.data(), true);
              if (result != 0) Raise(static_cast<uint16_t>(result));
              readCurrent = true;
            }
            if (kind == utDelete) {
              DeleteRecord(current.data(), false);
            } else {
              ModifyRecord(record.data(), true, false);
            }
          }
          break;
        } catch (const std::exception& error) {
          keepRecordIDs_ = mode == 1 || keptIds;
          if (mode != 2 || !updateErrors) throw;
          if (kind == utInsert) current = record;
          TDataAction action = daFail;
          DoUpdateError(physical, record.data(), current.data(), error, kind, retry, action);
          if (action == daFail) throw;
          if (action != daRetry) {
            if (readCurrent) Quietly([&] { CancelRecord(); });
            aborted = action == daAbort;
            break;
          }
        }
      }
      ReleaseRecordBlobs(record.data(), false);
      if (progress) {
        StepProgress(stepper, static_cast<int>(static_cast<int64_t>(in.Position()) * 100 /
                                               static_cast<int64_t>(stream.size())));
      }
    }
    appendBatch();
  } catch (...) {
    // The records before the failing one go in first; a failure among them is the one raised.
    std::exception_ptr failure = std::current_exception();
    try {
      appendBatch();
    } catch (...) {
      failure = std::current_exception();
    }
    Quietly([&] { ReleaseRecordBlobs(record.data(), false); });
    keepRecordIDs_ = keptIds;
    std::rethrow_exception(failure);
  }
  keepRecordIDs_ = keptIds;
  if (progress) FinishProgress(stepper);
  if (mode != 1) {
    Resync();
    SetToBegin();
  }
}

}  // namespace vaskor
