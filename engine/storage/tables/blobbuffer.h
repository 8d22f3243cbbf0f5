// The in-memory value of one BLOB field that a cursor has open, and the cursor's table of open values
// whose ids stand in the record's 4-byte BLOB slot. Invariants: a failed compression or decompression
// leaves the value as it was; a slot value names an open value only while that value is in the table.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/runtime/safeobj.h"

namespace vaskor {

class TDataCursor;
class TDataEngine;
struct TFieldDescriptor;

// Open modes the cursor gives (the dataset layer opens with 1).
inline constexpr uint8_t kBlobOpenReadOnly = 1;
inline constexpr uint8_t kBlobOpenReadWrite = 2;
inline constexpr uint8_t kBlobOpenCopy = 3;  // an independent copy of the value

class TBlobBuffer : public TSafeObject {
 public:
  // Owned by `cursor`; compression goes through `engine`.
  TBlobBuffer(TDataCursor* cursor, TDataEngine& engine);
  ~TBlobBuffer() override;

  TDataCursor* Cursor() const { return cursor_; }

  // ---- What the cursor sets when it opens the field

  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  // The BLOB version the record's field held when the value was opened.
  int32_t Version() const { return version_; }
  void SetVersion(int32_t value) { version_ = value; }
  // The cursor's descriptor of the field; it outlives the buffer.
  const TFieldDescriptor* Field() const { return field_; }
  void SetField(const TFieldDescriptor* field) { field_ = field; }
  // First block of the stored chain (0: none yet).
  int32_t FirstBlock() const { return firstBlock_; }
  void SetFirstBlock(int32_t block) { firstBlock_ = block; }
  // Physical number of the record the value belongs to.
  int32_t RecordNumber() const { return recordNumber_; }
  void SetRecordNumber(int32_t number) { recordNumber_ = number; }
  uint8_t OpenMode() const { return openMode_; }
  void SetOpenMode(uint8_t mode) { openMode_ = mode; }
  // Opened by the cursor itself, freed with its record.
  bool Transient() const { return transient_; }
  void SetTransient(bool value) { transient_ = value; }
  // The value's handle on the database server, for a remote cursor.
  int32_t RemoteHandle() const { return remoteHandle_; }
  void SetRemoteHandle(int32_t handle) { remoteHandle_ = handle; }

  // ---- The value

  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  int32_t Size() const { return static_cast<int32_t>(data_.size()); }
  // When the size differs: modified, and the value resized (growth zero-filled). A negative size counts
  // as 0.
  void SetSize(int32_t size);
  // The value as it was opened (kept for text-indexed fields, whose old words the index removes).
  const std::vector<uint8_t>& Original() const { return original_; }
  int32_t OriginalSize() const { return static_cast<int32_t>(original_.size()); }
  void SaveOriginal();

  // ---- Open count (never below 0)

  int16_t OpenCount() const { return openCount_; }
  void AddRef();
  void Release();

  // ---- Compression, by the field's compression level (none for level 0 or an empty value)

  // Just before the value is written to its chain; failures raise VASKOR_COMPRESS (15001).
  void Compress();
  // Right after the value was read from its chain; failures raise VASKOR_UNCOMPRESS (15002).
  void Uncompress();

 private:
  uint8_t CompressionLevel() const;

  TDataCursor* cursor_;
  TDataEngine& engine_;
  bool modified_ = false;
  int32_t version_ = 0;
  const TFieldDescriptor* field_ = nullptr;
  int32_t firstBlock_ = 0;
  int32_t recordNumber_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> original_;
  uint8_t openMode_ = 0;
  int16_t openCount_ = 0;
  bool transient_ = false;
  int32_t remoteHandle_ = 0;
};

// A cursor's open BLOB values in the order they were opened, each under an id. The record keeps the
// negated id in the field's 4-byte slot where a value's address would not fit: a negative slot value is
// a handle, and an id is not given again until the counter wraps, so a stale handle finds nothing.
class TBlobBufferTable {
 public:
  static constexpr int32_t kMaxOpenBlobs = 128;

  // Takes the buffer and returns its handle (negative, never 0); 0, and the buffer is freed, when
  // kMaxOpenBlobs are open (the cursor raises VASKOR_OPENBLOBLIMIT with its table name).
  int32_t Add(std::unique_ptr<TBlobBuffer> buffer);
  // The open value of a handle; null for anything else (positive values, unknown or freed handles).
  TBlobBuffer* Find(int32_t handle) const;
  // The handle of an open value; 0 when it is not in the table.
  int32_t HandleOf(const TBlobBuffer* buffer) const;
  // The position in opening order of an open value; -1 when it is not in the table.
  int32_t IndexOf(const TBlobBuffer* buffer) const;
  // The value at a position in opening order.
  TBlobBuffer* At(int32_t index) const;
  // Takes the value out; null for a handle that names none.
  std::unique_ptr<TBlobBuffer> Remove(int32_t handle);
  // Frees the value, keeping its room (up to kKeptRoom) for the next value opened: a cursor that writes
  // or reads one value after another then allocates its bytes once, not at every open.
  void Free(int32_t handle);
  // The room kept from the last value freed, empty; an empty vector when none was kept.
  std::vector<uint8_t> TakeRoom() { return std::exchange(room_, {}); }
  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  void Clear() { entries_.clear(); }

  static constexpr size_t kKeptRoom = 256 * 1024;

 private:
  struct TEntry {
    int32_t Id;
    std::unique_ptr<TBlobBuffer> Buffer;
  };

  int32_t NextId();

  std::vector<TEntry> entries_;
  int32_t lastId_ = 0;
  std::vector<uint8_t> room_;
};

}  // namespace vaskor
