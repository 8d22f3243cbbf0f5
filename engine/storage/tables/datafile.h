// The data file of a table: a 512-byte header, the field descriptors and fixed-size record images, read
// and written through the buffer cache one record per unit. Invariants: the header is never encrypted,
// while in an encrypted table the descriptor area and every record image are; the record size is a
// multiple of 8 no larger than 65528, so encryption covers every byte of a record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/fielddesc.h"
#include "engine/runtime/md5.h"
#include "engine/storage/files/buffer.h"
#include "engine/storage/files/bufferedfile.h"
#include "platform/rtl/datetime.h"

namespace vaskor {

class TDataFile;
class TDataPassword;
class TFrameReader;

inline constexpr int64_t kDataHeaderSize = 512;
// The header fields that the repair writes as well (datafile.cpp gives the whole layout).
inline constexpr size_t kDataHeaderRecordSizeAt = 45;
inline constexpr size_t kDataHeaderBlobFieldCountAt = 49;
inline constexpr int32_t kMaxFieldCount = 1024;
inline constexpr int32_t kMaxBlobFieldCount = 128;
inline constexpr int32_t kMaxRecordSize = 65534;
// The stored time of the last header write is the date-time minus this many days.
inline constexpr double kLastUpdateBias = 693594;
// Servers from this engine version (x 10000) on send the table password with the remote header.
inline constexpr int64_t kRemoteHeaderPasswordVersion = 41600;

// Record image (`TRecordHeader`, 25 bytes, then the fields):
//   offset  width  field
//    0      byte   status: kRecordFree for a deleted record, 0 for a record in use
//    1      int32  free: the next free record (0 ends the chain); in use: the record's own number
//    5      int32  RecordID
//    9      16     RecordHash (MD5 over the field area)
//   25      ...    each field at its record offset: a presence byte (1 value, 0 null), then its
//                  physical-size bytes; zero up to the record size after the last field
// In memory the value slot of a BLOB field may hold a negated 4-byte id into the cursor's table of BLOB
// buffers (never a pointer); such a slot is replaced by the BLOB's reference before a record is written,
// so the bytes on disk are always the BLOB file's.
inline constexpr int32_t kRecordHeaderSize = 25;
inline constexpr size_t kRecordStatusOffset = 0;
inline constexpr size_t kRecordNextFreeOffset = 1;
inline constexpr size_t kRecordIdOffset = 5;
inline constexpr size_t kRecordHashOffset = 9;
inline constexpr uint8_t kRecordFree = 1;

// One record in the cache: the record size as payload. The accessors of the record header read 0 and
// write nothing when a damaged header made the record shorter than its header.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TDataFile& owner, const TBufferPlace& place = {});

  uint8_t GetStatus() const;
  void SetStatus(uint8_t status);
  // The next free record while the status is kRecordFree, else 0.
  int32_t GetNextFree() const;
  void SetNextFree(int32_t number);
  void SetNextFreeNoDirty(int32_t number);
  int32_t GetRecordID() const;
  void SetRecordID(int32_t id);
  TMD5Digest GetRecordHash() const;
  void SetRecordHash(const TMD5Digest& hash);

  // Only the bytes past the disk image are zeroed: the load writes the rest, and wiping a record that a
  // walk reads once cost as much as copying it in.
  void ClearForLoad(uint8_t mode) override;
  // Decrypts the unit bytes in place first in an encrypted table.
  void LoadFromDisk(uint8_t* bytes) override;
  // Encrypts the unit bytes in place after the copy in an encrypted table.
  void SaveToDisk(uint8_t* bytes) override;

 private:
  TDataFile& File() const;
  bool HasHeader() const { return PayloadSize() >= kRecordHeaderSize; }
};

class TDataFile : public TBufferedFile {
 public:
  // The local time of a header write; the engine's clock unless a test sets another.
  using TClock = std::function<TDateTime()>;

  explicit TDataFile(TDataTable& table);
  ~TDataFile() override;

  void SetClock(TClock clock) { clock_ = std::move(clock); }

  // ---- Engine file

  // The table's name: every error of the file names the table.
  std::string GetFileName() const override;
  // Base open, then the header and its checks: 12035 or 12036 for a wrong version byte, 12036 for a
  // foreign signature, 8961 for more than 1024 fields, 10498 when no password of the table opens an
  // encrypted table; then the descriptors. A failed open leaves the file closed.
  void Open() override;
  // Frees the field descriptors, then the base close.
  void Close() override;
  // An empty header: version 6, the engine's signature digest, next record number 1, header modified.
  void CreateFile() override;

  // ---- Buffered file

  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  // 9479 when the slots reached the engine's maximum record count or the logical size exceeds the
  // engine's maximum file size.
  void CheckFull() override;
  void AppendUnit() override;
  int32_t GetMaxBuffers() override;
  // The cursor's count of the records it reads next, at most the cache's buffers.
  int32_t GetReadAhead(TDataCursor* cursor, int direction) override;
  // A walk in index order reads records from all over the file, each once.
  bool WalkEntersOld() const override { return true; }
  // Record `number` read past the cache (see ReadPastCache) into `record`, decrypted and, when in use,
  // carrying its own number as a fetched record does; `read` tells whether it was. False, as a fetch,
  // when another process changed the files.
  bool LoadPastCache(TDataCursor* cursor, int32_t number, TRecord& record, bool& read);
  int32_t GetReserve() override;
  int32_t GetUnitSize() override;
  int32_t GetPayloadSize() override;
  // Not in an encrypted table, whose records the buffers hold deciphered.
  bool BuffersHoldDiskImages(int64_t unitSize) override;
  int64_t GetHeaderSize() override;
  // A record decrypts by the header's own flag.
  bool LoadDecrypts() const override { return IsEncrypted(); }
  int32_t GetUnitCount() override;
  int32_t GetChangeCount() override;
  int32_t GetProbeDepth() override { return 4; }
  int32_t GetGrowth() override { return 64; }
  // 512 bytes at offset 0; the header-modified flag is then 0.
  void ReadHeader() override;
  // When forced or modified: change counter + 1, the time of the write, 512 plain bytes at offset 0,
  // the table marked written, the flag cleared; true. Otherwise false, nothing written.
  bool WriteHeader(bool force) override;
  // Change counter + 1 without writing (a transaction defers the write), the table marked written.
  void MarkModified() override;
  // The base empty, then every counter and the free chain reset.
  void Empty() override;
  // The header and descriptor checks (datafilecheck.cpp): 15878 for a locale that is not installed,
  // 8961 at the first other inconsistency. The physical sizes and decimals are recomputed first.
  void Validate() override;
  // One log line per finding; unless verify only, the fixes go into the header image and the
  // descriptors (both marked modified), and a misaligned tail is cut at once. The file is cut only on a
  // record size that the header and the fields agree on, and a stored layout that the file size confirms
  // is never replaced while the file holds records.
  bool Repair(const TRepairLog& log, bool verifyOnly) override;
  // Re-reads the header; true when the change counter moved.
  bool ReloadHeader() override;

  // ---- Header

  // Stores the properties (the description cut to 100 characters) and marks the header.
  void SetHeaderProperties(uint32_t localeId, uint16_t userMajorVersion, int32_t lastAutoIncValue,
                           int32_t blobBlockSize, int32_t indexPageSize, std::string_view description,
                           const TMD5Digest& passwordCheck, bool encrypted, uint16_t userMinorVersion);
  // The 512-byte header image into `destination`.
  void CopyHeader(uint8_t* destination) const;
  const std::array<uint8_t, kDataHeaderSize>& HeaderImage() const { return header_; }
  bool HeaderModified() const;

  uint32_t GetRecordCount() const;
  void SetRecordCount(uint32_t count);
  void IncRecordCount();
  void DecRecordCount();
  int32_t GetRecordSize() const;
  int32_t GetFieldCount() const;
  int32_t GetBlobFieldCount() const;
  int32_t GetLastRecordID() const;
  void SetLastRecordID(int32_t id);
  // Counter + 1 (2147483647 is followed by 1), header marked; the new value.
  int32_t NextRecordID();
  int32_t GetLastAutoIncValue() const;
  void SetLastAutoIncValue(int32_t value);
  int32_t NextBlobVersion();
  int32_t GetBlobBlockSize() const;
  int32_t GetIndexPageSize() const;
  uint32_t GetLocaleId() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  std::string GetDescription() const;
  // The local date-time of the last header write.
  TDateTime GetLastUpdated() const;
  bool IsEncrypted() const;
  TMD5Digest GetPasswordCheck() const;

  // The head of the free chain, or the next record number when the chain is empty.
  int32_t GetFreeRecord() const;
  void SetFreeRecord(int32_t number);
  int32_t GetNextRecordNumber() const;

  // ---- Remote tables (the files live on the server; nothing is opened here)

  // From a remote reply, in order: the 512-byte header item; from a server of version 41600 or later the
  // table password's text, which becomes the text of the table password when it is not empty; then one
  // 768-byte descriptor item (the whole memory image) per field. An item of another size raises 15002 and
  // a field count above 1024 raises 8961; either leaves the file as it was.
  void ReadRemoteHeader(TFrameReader& reply, int64_t serverVersion);
  // Four items: the record slots (the next record number becomes this + 1), the last auto-increment value,
  // the last update time as a plain date-time and the record count. A slot count no header can hold
  // raises 15002 and changes nothing.
  void ReadRemoteCounters(TFrameReader& reply);

  // ---- Field descriptors (1-based; -1 and -2 are the RecordID and RecordHash pseudo-descriptors)

  // Takes copies of the descriptors (memory-only fields included) and computes the record size: 25 plus
  // physical size + 1 of every field that is not computed, rounded up to a multiple of 8. Raises 9492 for
  // more than 1024 fields, 9498 for the 129th BLOB field and 9477 for a record above 65534 bytes; on a
  // raise nothing has changed. The record offsets are taken as they are.
  void SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors);
  // When the descriptors are modified: field count x 768 bytes at offset 512 in one write (encrypted in
  // an encrypted table); true when it wrote.
  bool WriteFieldDescriptors();
  // Field count x 768 bytes from offset 512 in one read into the descriptors.
  void ReadFieldDescriptors();
  void FreeFieldDescriptors();
  bool DescriptorsModified() const { return descriptorsModified_; }

  // Null for a number out of range.
  TFieldDescriptor* GetFieldDef(int32_t n);
  // The first descriptor with the field number, its position word set; null when none.
  TFieldDescriptor* FindFieldDef(int32_t fieldNumber);
  // By name without regard to case, no trimming; its position word set; null when none.
  TFieldDescriptor* FindFieldDefByName(std::string_view name);
  // -1 "RecordID", -2 "RecordHash", else the 1-based position; 0 when no field has the name.
  int32_t FieldNumberByName(std::string_view name) const;
  // Field number, name, subtype, description, required flag and the three value texts into descriptor
  // n; the descriptors are then modified.
  void SetFieldDef(int32_t n, const TFieldDescriptor& descriptor);

  // ---- Lock bytes (each true when the operating system granted or released the range)

  bool LockRecordByte(int32_t number);
  bool UnlockRecordByte(int32_t number);
  // The bytes of records `low`..`high`, each locked alone, given back by one request; false, releasing
  // none, unless every one of them is held.
  bool UnlockRecordBytes(int32_t low, int32_t high);
  bool LockAllRecords();
  bool UnlockAllRecords();
  bool LockSemaphoreByte(int32_t number);
  bool UnlockSemaphoreByte(int32_t number);

  // The table's password when the table is encrypted, else null; an encrypted table without one raises
  // 10498 rather than read or write its records in the clear.
  TDataPassword* Cipher();

 private:
  void MarkHeader();
  void ClearDescriptors();
  void AllocateDescriptors(int32_t count);
  [[noreturn]] void Raise(uint16_t code);

  std::array<uint8_t, kDataHeaderSize> header_{};
  int32_t diskChangeCount_ = 0;  // the change counter as this file last read or wrote it
  std::vector<std::unique_ptr<TFieldDescriptor>> fields_;  // descriptor n at n - 1
  bool descriptorsModified_ = false;
  TFieldDescriptor recordId_;
  TFieldDescriptor recordHash_;
  TClock clock_;
};

}  // namespace vaskor
