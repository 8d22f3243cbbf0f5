// The data file and its record buffer (see datafile.h).
// Invariant: the header image is the only copy of the header fields; every setter goes through it, so
// what WriteHeader writes is exactly what the getters report.
#include "engine/storage/tables/datafile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "engine/runtime/errors.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/fileheader.h"
#include "engine/storage/tables/password.h"
#include "platform/os/os.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Data header, 512 bytes at offset 0, little-endian, never encrypted:
//   offset  width  field
//    0..32         common start (fileheader.h): first free record, next record number
//   33      int32  last RecordID given out
//   37      int32  last auto-increment value given out
//   41      u32    record count (records in use)
//   45      u16    record size
//   47      u16    field count (at most 1024)
//   49      u16    BLOB field count (at most 128)
//   51      int32  BLOB block size of the BLOB file
//   55      int32  BLOB version counter
//   59      int32  index page size of the index file
//   63      f64    local date-time of the last header write minus 693594 days
//   71      ss100  table description
//  172      byte   encrypted flag
//  173      16     password check value (the password's digest encrypted with it; zero otherwise)
//  189      u32    locale id (0 = "ANSI Standard")
//  193      u16    user major version
//  195      u16    user minor version
//  197      byte   header-modified flag (this object's; 0 after every read and write)
//  198      314    zero
constexpr size_t kLastRecordIdAt = 33;
constexpr size_t kLastAutoIncAt = 37;
constexpr size_t kRecordCountAt = 41;
constexpr size_t kRecordSizeAt = kDataHeaderRecordSizeAt;
constexpr size_t kFieldCountAt = 47;
constexpr size_t kBlobFieldCountAt = kDataHeaderBlobFieldCountAt;
constexpr size_t kBlobBlockSizeAt = 51;
constexpr size_t kBlobVersionAt = 55;
constexpr size_t kIndexPageSizeAt = 59;
constexpr size_t kLastUpdateAt = 63;
constexpr size_t kDescriptionAt = 71;
constexpr size_t kDescriptionLength = 100;
constexpr size_t kEncryptedAt = 172;
constexpr size_t kPasswordCheckAt = 173;
constexpr size_t kLocaleIdAt = 189;
constexpr size_t kUserMajorAt = 193;
constexpr size_t kUserMinorAt = 195;
constexpr size_t kModifiedAt = 197;

// The field descriptors follow the 512-byte header directly, and the records follow the
// descriptors (see GetHeaderSize).
constexpr int64_t kDescriptorAreaOffset = kDataHeaderSize;

}  // namespace

// ---- TRecord

TRecord::TRecord(TDataFile& owner, const TBufferPlace& place) : TBuffer(owner, place) {}

TDataFile& TRecord::File() const {
  // A record is only ever made by a data file (TDataFile::NewBuffer).
  return static_cast<TDataFile&>(owner_);
}

uint8_t TRecord::GetStatus() const {
  return HasHeader() ? Data()[kRecordStatusOffset] : 0;
}

void TRecord::SetStatus(uint8_t status) {
  if (!HasHeader()) return;
  Data()[kRecordStatusOffset] = status;
  dirty_ = true;
}

// The link counts only while the record is free. In a record in use the same bytes can hold
// another number, such as the one LoadPastCache puts there, so 0 is returned instead of them.
int32_t TRecord::GetNextFree() const {
  if (GetStatus() != kRecordFree) return 0;
  return GetInt32LE(Data() + kRecordNextFreeOffset);
}

void TRecord::SetNextFree(int32_t number) {
  if (!HasHeader()) return;
  SetNextFreeNoDirty(number);
  dirty_ = true;
}

// Changes the link in memory without causing a write. offImage_ is raised only when the bytes
// really change, to note that the buffer no longer matches what was loaded.
void TRecord::SetNextFreeNoDirty(int32_t number) {
  if (!HasHeader() || GetInt32LE(Data() + kRecordNextFreeOffset) == number) return;
  PutInt32LE(Data() + kRecordNextFreeOffset, number);
  offImage_ = true;
}

int32_t TRecord::GetRecordID() const {
  return HasHeader() ? GetInt32LE(Data() + kRecordIdOffset) : 0;
}

void TRecord::SetRecordID(int32_t id) {
  if (!HasHeader()) return;
  PutInt32LE(Data() + kRecordIdOffset, id);
  dirty_ = true;
}

TMD5Digest TRecord::GetRecordHash() const {
  TMD5Digest hash{};
  if (HasHeader()) std::memcpy(hash.data(), Data() + kRecordHashOffset, hash.size());
  return hash;
}

void TRecord::SetRecordHash(const TMD5Digest& hash) {
  if (!HasHeader()) return;
  std::memcpy(Data() + kRecordHashOffset, hash.data(), hash.size());
  dirty_ = true;
}

// Only the tail behind the disk payload is zeroed, because the load that follows overwrites
// everything before it. Clearing the whole buffer would be wasted work for each record read.
void TRecord::ClearForLoad(uint8_t /*mode*/) {
  const int32_t loaded = DiskPayloadSize();
  if (AllocatedSize() > loaded)
    std::memset(Data() + loaded, 0, static_cast<size_t>(AllocatedSize() - loaded));
  ClearState();
}

void TRecord::LoadFromDisk(uint8_t* bytes) {
  // A kept buffer must not decrypt the run's bytes: the base only clears its skip-load flag.
  if (PinCount() == 0 && !Dirty() && !SkipLoad()) {
    // Decryption happens in place and must come before the base call, which takes the bytes over
    // into the buffer.
    if (TDataPassword* password = File().Cipher()) {
      password->DecryptBuffer(bytes, static_cast<size_t>(DiskPayloadSize()));
    }
  }
  TBuffer::LoadFromDisk(bytes);
}

void TRecord::SaveToDisk(uint8_t* bytes) {
  // The cipher first: a missing password must leave the buffer dirty, not clean and unwritten.
  TDataPassword* password = File().Cipher();
  // The base puts the plain record into the output bytes and only those are encrypted after it, so
  // the cached record stays readable.
  TBuffer::SaveToDisk(bytes);
  if (password != nullptr) password->EncryptBuffer(bytes, static_cast<size_t>(DiskPayloadSize()));
}

// ---- TDataFile: engine and buffered file

TDataFile::TDataFile(TDataTable& table)
    : TBufferedFile(table), recordId_(RecordIdDescriptor()), recordHash_(RecordHashDescriptor()) {}

TDataFile::~TDataFile() = default;

std::string TDataFile::GetFileName() const {
  return Table().TableName();
}

void TDataFile::Raise(uint16_t code) {
  DataEngine().RaiseError(code, {.Database = GetDatabaseName(), .Table = GetTableName()});
}

// The order matters: the header gives the field count and the encrypted flag, the password must be
// found before the descriptors can be decrypted, and the cache is set up last, once the record
// size is known.
void TDataFile::Open() {
  TBufferedFile::Open();
  try {
    header_.fill(0);
    ClearDescriptors();
    ReadHeader();
    CheckFileHeader(DataEngine(), TFileHeader::Decode(header_.data()),
                    {.Database = GetDatabaseName(), .Table = GetTableName()});
    // The count is a 16-bit value from disk and could be as high as 65535. It is checked here
    // because it sets how many descriptors are allocated and read below.
    if (GetFieldCount() > kMaxFieldCount) Raise(VASKOR_HEADERCORRUPT);
    if (IsEncrypted()) {
      // The check value in the header selects the password. Without one, Cipher would raise later,
      // in the middle of reading the descriptors.
      if (!Table().FindPassword(header_.data() + kPasswordCheckAt)) Raise(VASKOR_NOTSUFFTABLERIGHTS);
    }
    Table().SetEncrypted(IsEncrypted());
    AllocateDescriptors(GetFieldCount());
    ReadFieldDescriptors();
    ResetCache();
  } catch (...) {
    // Nothing of a refused file stays in use: no handle, no descriptors.
    try {
      // An error from closing is swallowed so that the caller sees the one that made the open
      // fail.
      Close();
    } catch (...) {
    }
    throw;
  }
}

void TDataFile::Close() {
  ClearDescriptors();
  TBufferedFile::Close();
}

// Only the common start of the header is filled here. The other fields stay zero until
// SetHeaderProperties and SetFieldDescriptors set them, and the mark makes the next WriteHeader
// put the image on disk.
void TDataFile::CreateFile() {
  // Records cached from a file this one replaces must not survive into it.
  DiscardAll();
  TBufferedFile::CreateFile();
  header_.fill(0);
  ClearDescriptors();
  TFileHeader common;
  common.Signature = DataEngine().SignatureDigest();
  common.Encode(header_.data());
  MarkHeader();
}

std::unique_ptr<TBuffer> TDataFile::NewBuffer() {
  return MakeBuffer<TRecord>(*this);
}

void TDataFile::RaiseBuffersCorrupt() {
  Raise(VASKOR_FILECORRUPT);
}

void TDataFile::CheckFull() {
  const TDataEngine& engine = DataEngine();
  // The record count is refused on reaching its limit, since one more slot would pass it, while
  // the file size is refused only once it is over. Free slots count too, because GetUnitCount
  // includes them.
  if (GetUnitCount() >= engine.MaxRecordCount() || LogicalSize() > engine.MaxFileSize()) {
    Raise(VASKOR_TABLEFULL);
  }
}

// Only the counter in the header image moves; nothing is written to the file here.
void TDataFile::AppendUnit() {
  PutInt32LE(header_.data() + kFileHeaderNextUnitOffset, GetNextRecordNumber() + 1);
  MarkHeader();
}

// The caller has to look at both results: false means that the read past the cache failed, while
// true with read still false means that the record was not filled, for instance because its buffer
// is smaller than a unit.
bool TDataFile::LoadPastCache(TDataCursor* cursor, int32_t number, TRecord& record, bool& read) {
  read = false;
  if (record.PayloadSize() < GetUnitSize() || record.AllocatedSize() < GetUnitSize()) return true;
  if (!ReadPastCache(cursor, number, record.Data(), read)) return false;
  if (!read) return true;
  // The bytes went straight into the record and not through TRecord::LoadFromDisk, so they have to
  // be decrypted here.
  if (TDataPassword* password = Cipher()) {
    password->DecryptBuffer(record.Data(), static_cast<size_t>(GetUnitSize()));
  }
  // A record in use gets its own number in the link bytes. The variant that does not mark it dirty
  // is needed, or a mere read would lead to a write.
  if (record.GetStatus() != kRecordFree) record.SetNextFreeNoDirty(number);
  return true;
}

int32_t TDataFile::GetReadAhead(TDataCursor* cursor, int direction) {
  // A run of about one file-system page costs a read no dearer than a single record; each record beyond
  // costs a cache placement and evicts a record that a random access may want back. A walk that goes on
  // wants them all, in fewer and longer reads, but leaves most of the cache to what others read.
  const int32_t unitSize = std::max(GetUnitSize(), 1);
  const int32_t maxBuffers = std::max(GetMaxBuffers(), 1);
  // A grown run takes at most a quarter of the cache: with 400 buffers it ends at 100 records,
  // however many would fit into the read-ahead bytes.
  const int32_t grown = std::min(ReadAheadBytes() / unitSize, std::max(maxBuffers / 4, 1));
  // The larger of the first run and the grown run wins, and the 1 covers records bigger than both
  // byte limits, where the divisions give 0. The next line still holds the run to the number of
  // buffers.
  const int32_t runLimit = std::max({kReadAheadFirstBytes / unitSize, grown, 1});
  return std::max(Table().ReadAheadCount(cursor, std::min(runLimit, maxBuffers), direction), 1);
}

int32_t TDataFile::GetMaxBuffers() {
  const TDataEngine& engine = DataEngine();
  return ComputeMaxBuffers(engine.MaxTableDataBufferSize(), engine.MaxTableDataBufferCount(),
                           kRecordBufferOverhead);
}

// A quarter of the buffers, but at least one: with 3 buffers the division gives 0 and the result
// is 1.
int32_t TDataFile::GetReserve() {
  return std::max(GetMaxBuffers() / 4, 1);
}

int32_t TDataFile::GetUnitSize() {
  return GetRecordSize();
}

int32_t TDataFile::GetPayloadSize() {
  return GetRecordSize();
}

// An encrypted table keeps plain records in its buffers, so these differ from the bytes on disk
// and cannot stand in for them.
bool TDataFile::BuffersHoldDiskImages(int64_t unitSize) {
  return !IsEncrypted() && GetPayloadSize() == unitSize;
}

// This is where the first record starts. It moves with the field count, so the count has to be
// final before records are written.
int64_t TDataFile::GetHeaderSize() {
  return kDataHeaderSize + static_cast<int64_t>(kFieldDescriptorSize) * GetFieldCount();
}

// Record numbers start at 1, so a next number of 1 means an empty file. The result counts slots,
// free ones included, unlike GetRecordCount.
int32_t TDataFile::GetUnitCount() {
  return GetNextRecordNumber() - 1;
}

int32_t TDataFile::GetChangeCount() {
  return GetInt32LE(header_.data() + kFileHeaderChangeCountOffset);
}

void TDataFile::ReadHeader() {
  ReadBufferAt(header_.data(), static_cast<int32_t>(header_.size()), 0);
  // WriteHeader clears the flag only after writing, so the image on disk can carry a 1. Without
  // this line a header just read would look modified.
  header_[kModifiedAt] = 0;
  diskChangeCount_ = GetChangeCount();
}

bool TDataFile::WriteHeader(bool force) {
  if (!force && !HeaderModified()) return false;
  // The addition is unsigned, so the counter wraps at its end, where adding to a signed value
  // would be undefined.
  PutUInt32LE(header_.data() + kFileHeaderChangeCountOffset,
              GetUInt32LE(header_.data() + kFileHeaderChangeCountOffset) + 1);
  const TDateTime now = clock_ ? clock_() : NowLocal();
  PutDoubleLE(header_.data() + kLastUpdateAt, now - kLastUpdateBias);
  {
    // The lock is held for the seek and the write only, and is released before the other handles
    // are told.
    TEngineFileLock lock(*this);
    Seek(soBeginning, 0);
    WriteBuffer(header_.data(), static_cast<int32_t>(header_.size()));
  }
  // The other handles of this process learn that the counter moved only from what the disk held.
  NoteCounterMove(diskChangeCount_, GetChangeCount());
  // This field holds the counter the disk had, not the one in memory, which MarkModified may have
  // moved. With 7 on disk and two calls of MarkModified, memory holds 9, this write stores 10, and
  // the move reported is 7 to 10.
  diskChangeCount_ = GetChangeCount();
  Table().MarkWritten();
  header_[kModifiedAt] = 0;
  return true;
}

// Moves the counter in memory only. The header goes to disk with the next WriteHeader, which adds
// one more.
void TDataFile::MarkModified() {
  PutUInt32LE(header_.data() + kFileHeaderChangeCountOffset,
              GetUInt32LE(header_.data() + kFileHeaderChangeCountOffset) + 1);
  MarkHeader();
  Table().MarkWritten();
}

// Resets the counters and the free chain but keeps the table's definition: record size, field
// counts, description and password check stay, as does the BLOB version counter. The next number
// of 1 makes GetUnitCount return 0.
void TDataFile::Empty() {
  TBufferedFile::Empty();
  PutInt32LE(header_.data() + kFileHeaderChangeCountOffset, 0);
  PutInt32LE(header_.data() + kFileHeaderFirstFreeOffset, 0);
  PutInt32LE(header_.data() + kLastRecordIdAt, 0);
  PutInt32LE(header_.data() + kLastAutoIncAt, 0);
  PutUInt32LE(header_.data() + kRecordCountAt, 0);
  PutInt32LE(header_.data() + kFileHeaderNextUnitOffset, 1);
  MarkHeader();
}

// The image on disk replaces the one in memory, including header changes not yet written. The
// comparison is with the counter in memory, so one moved by MarkModified and not yet written also
// counts as a difference.
bool TDataFile::ReloadHeader() {
  const int32_t before = GetChangeCount();
  ReadHeader();
  return GetChangeCount() != before;
}

// ---- Header

void TDataFile::MarkHeader() {
  header_[kModifiedAt] = 1;
}

bool TDataFile::HeaderModified() const {
  return header_[kModifiedAt] != 0;
}

// Sets the properties the caller chooses. Record size and field counts are missing on purpose of
// layout: SetFieldDescriptors derives them from the fields. Nothing reaches the disk before
// WriteHeader.
void TDataFile::SetHeaderProperties(uint32_t localeId, uint16_t userMajorVersion, int32_t lastAutoIncValue,
                                    int32_t blobBlockSize, int32_t indexPageSize,
                                    std::string_view description, const TMD5Digest& passwordCheck,
                                    bool encrypted, uint16_t userMinorVersion) {
  uint8_t* h = header_.data();
  PutUInt32LE(h + kLocaleIdAt, localeId);
  PutUInt16LE(h + kUserMajorAt, userMajorVersion);
  PutInt32LE(h + kLastAutoIncAt, lastAutoIncValue);
  PutInt32LE(h + kBlobBlockSizeAt, blobBlockSize);
  PutInt32LE(h + kIndexPageSizeAt, indexPageSize);
  PutShortString(h + kDescriptionAt, kDescriptionLength, description);
  std::memcpy(h + kPasswordCheckAt, passwordCheck.data(), passwordCheck.size());
  h[kEncryptedAt] = encrypted ? 1 : 0;
  PutUInt16LE(h + kUserMinorAt, userMinorVersion);
  MarkHeader();
}

void TDataFile::CopyHeader(uint8_t* destination) const {
  std::memcpy(destination, header_.data(), header_.size());
}

uint32_t TDataFile::GetRecordCount() const {
  return GetUInt32LE(header_.data() + kRecordCountAt);
}

void TDataFile::SetRecordCount(uint32_t count) {
  // An unchanged count leaves the header unmarked, which spares a header write and the counter
  // move that other handles would react to.
  if (count == GetRecordCount()) return;
  PutUInt32LE(header_.data() + kRecordCountAt, count);
  MarkHeader();
}

void TDataFile::IncRecordCount() {
  PutUInt32LE(header_.data() + kRecordCountAt, GetRecordCount() + 1);
  MarkHeader();
}

void TDataFile::DecRecordCount() {
  // Never below 0: a count of 4294967295 records would be a wrong answer, not a count.
  const uint32_t count = GetRecordCount();
  if (count > 0) PutUInt32LE(header_.data() + kRecordCountAt, count - 1);
  MarkHeader();
}

int32_t TDataFile::GetRecordSize() const {
  return GetUInt16LE(header_.data() + kRecordSizeAt);
}

int32_t TDataFile::GetFieldCount() const {
  return GetUInt16LE(header_.data() + kFieldCountAt);
}

int32_t TDataFile::GetBlobFieldCount() const {
  return GetUInt16LE(header_.data() + kBlobFieldCountAt);
}

int32_t TDataFile::GetLastRecordID() const {
  return GetInt32LE(header_.data() + kLastRecordIdAt);
}

void TDataFile::SetLastRecordID(int32_t id) {
  if (id == GetLastRecordID()) return;
  PutInt32LE(header_.data() + kLastRecordIdAt, id);
  MarkHeader();
}

// The new value is stored in the image before it is returned, so the next call goes on from it. It
// lasts beyond this object only once the header is written.
int32_t TDataFile::NextRecordID() {
  const int32_t id = NextCounterValue(GetLastRecordID());
  PutInt32LE(header_.data() + kLastRecordIdAt, id);
  MarkHeader();
  return id;
}

int32_t TDataFile::GetLastAutoIncValue() const {
  return GetInt32LE(header_.data() + kLastAutoIncAt);
}

void TDataFile::SetLastAutoIncValue(int32_t value) {
  if (value == GetLastAutoIncValue()) return;
  PutInt32LE(header_.data() + kLastAutoIncAt, value);
  MarkHeader();
}

int32_t TDataFile::NextBlobVersion() {
  const int32_t version = NextCounterValue(GetInt32LE(header_.data() + kBlobVersionAt));
  PutInt32LE(header_.data() + kBlobVersionAt, version);
  MarkHeader();
  return version;
}

int32_t TDataFile::GetBlobBlockSize() const {
  return GetInt32LE(header_.data() + kBlobBlockSizeAt);
}

int32_t TDataFile::GetIndexPageSize() const {
  return GetInt32LE(header_.data() + kIndexPageSizeAt);
}

uint32_t TDataFile::GetLocaleId() const {
  return GetUInt32LE(header_.data() + kLocaleIdAt);
}

uint16_t TDataFile::GetUserMajorVersion() const {
  return GetUInt16LE(header_.data() + kUserMajorAt);
}

uint16_t TDataFile::GetUserMinorVersion() const {
  return GetUInt16LE(header_.data() + kUserMinorAt);
}

std::string TDataFile::GetDescription() const {
  return GetShortString(header_.data() + kDescriptionAt, kDescriptionLength);
}

TDateTime TDataFile::GetLastUpdated() const {
  return GetDoubleLE(header_.data() + kLastUpdateAt) + kLastUpdateBias;
}

bool TDataFile::IsEncrypted() const {
  return header_[kEncryptedAt] != 0;
}

TMD5Digest TDataFile::GetPasswordCheck() const {
  TMD5Digest check;
  std::memcpy(check.data(), header_.data() + kPasswordCheckAt, check.size());
  return check;
}

// Gives the slot for the next insert: the head of the free chain or, when the chain is empty, the
// number behind the last slot. With a head of 0 and a next number of 12 the result is 12.
int32_t TDataFile::GetFreeRecord() const {
  const int32_t head = GetInt32LE(header_.data() + kFileHeaderFirstFreeOffset);
  return head != 0 ? head : GetNextRecordNumber();
}

void TDataFile::SetFreeRecord(int32_t number) {
  // The raw head is compared, not GetFreeRecord, which reports a slot number even for an empty
  // chain.
  if (number == GetInt32LE(header_.data() + kFileHeaderFirstFreeOffset)) return;
  PutInt32LE(header_.data() + kFileHeaderFirstFreeOffset, number);
  MarkHeader();
}

int32_t TDataFile::GetNextRecordNumber() const {
  return GetInt32LE(header_.data() + kFileHeaderNextUnitOffset);
}

// A null result means only that the table is not encrypted. A missing password raises instead, so
// callers can take null as leave to use the bytes as they are.
TDataPassword* TDataFile::Cipher() {
  if (!IsEncrypted()) return nullptr;
  TDataPassword* password = Table().Password();
  if (password == nullptr || password->Context() == nullptr) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  return password;
}

// ---- Remote tables

void TDataFile::ReadRemoteHeader(TFrameReader& reply, int64_t serverVersion) {
  // Everything is read and checked before anything changes: a malformed reply leaves the file as it was.
  std::array<uint8_t, kDataHeaderSize> header{};
  const std::span<const uint8_t> image = reply.ReadParamSpan();
  // The size must match exactly, because the copy below takes the full header length from the
  // reply.
  if (image.size() != header.size()) Raise(VASKOR_UNCOMPRESS);
  std::memcpy(header.data(), image.data(), header.size());
  const int32_t count = GetUInt16LE(header.data() + kFieldCountAt);
  if (count > kMaxFieldCount) Raise(VASKOR_HEADERCORRUPT);
  std::string password;
  // The password stands between the header and the descriptors, and only replies of servers from
  // this version on carry it. Reading it from an older one would take the first descriptor for a
  // password.
  if (serverVersion >= kRemoteHeaderPasswordVersion) reply.ReadStringParam(password);
  std::vector<std::unique_ptr<TFieldDescriptor>> fields;
  fields.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> record = reply.ReadParamSpan();
    if (record.size() != kFieldDescriptorSize) Raise(VASKOR_UNCOMPRESS);
    fields.push_back(std::make_unique<TFieldDescriptor>());
    fields.back()->Decode(record.data());
  }
  // From here on the object changes. The password comes first because it is the one step that
  // calls out of this class; the rest only takes over what was decoded above.
  if (!password.empty()) Table().Password()->SetPassword(password);
  header_ = header;
  header_[kModifiedAt] = 0;
  fields_ = std::move(fields);
  descriptorsModified_ = false;
}

void TDataFile::ReadRemoteCounters(TFrameReader& reply) {
  const int32_t slots = reply.ReadInt32();
  const int32_t lastAutoInc = reply.ReadInt32();
  const double lastUpdate = reply.ReadDouble();
  const uint32_t records = reply.ReadUInt32();
  // The next record number is slots + 1, so INT32_MAX would overflow. No slots at all is valid and
  // gives a next number of 1.
  if (slots < 0 || slots == INT32_MAX) Raise(VASKOR_UNCOMPRESS);
  uint8_t* h = header_.data();
  PutInt32LE(h + kFileHeaderNextUnitOffset, slots + 1);
  PutInt32LE(h + kLastAutoIncAt, lastAutoInc);
  // The reply carries the full date-time, while the header keeps it less the bias that
  // GetLastUpdated adds back. The header is not marked, since these values are the server's and
  // not a change made here.
  PutDoubleLE(h + kLastUpdateAt, lastUpdate - kLastUpdateBias);
  PutUInt32LE(h + kRecordCountAt, records);
}

// ---- Field descriptors

void TDataFile::ClearDescriptors() {
  fields_.clear();
  descriptorsModified_ = false;
}

void TDataFile::AllocateDescriptors(int32_t count) {
  fields_.clear();
  // A negative count is reserved as 0, and the loop below then adds nothing.
  fields_.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int32_t i = 0; i < count; ++i) fields_.push_back(std::make_unique<TFieldDescriptor>());
}

void TDataFile::SetFieldDescriptors(std::span<const TFieldDescriptor> descriptors) {
  // Everything is checked before anything changes, so a refused set leaves the file as it was.
  if (descriptors.size() > static_cast<size_t>(kMaxFieldCount)) Raise(VASKOR_FLDLIMIT);
  int32_t blobCount = 0;
  uint32_t size = kRecordHeaderSize;
  for (const TFieldDescriptor& descriptor : descriptors) {
    if (descriptor.DataType == fdBlob) {
      // The test comes before the increment, so the 128th BLOB field is still accepted and the
      // 129th raises.
      if (blobCount == kMaxBlobFieldCount) Raise(VASKOR_BLOBLIMIT);
      ++blobCount;
    }
    // Each stored field takes one byte more than its physical size; a computed field takes no room
    // in the record.
    if (descriptor.Computed == 0) size += uint32_t{descriptor.PhysicalSize} + 1;
  }
  // Rounds up to a multiple of 8: a size of 45 becomes 48, and 48 stays 48. The limit is tested
  // after this, on the size that is really stored.
  size = (size + 7) & ~uint32_t{7};
  if (size > static_cast<uint32_t>(kMaxRecordSize)) Raise(VASKOR_RECTOOBIG);

  fields_.clear();
  fields_.reserve(descriptors.size());
  for (const TFieldDescriptor& descriptor : descriptors) {
    fields_.push_back(std::make_unique<TFieldDescriptor>(descriptor));
  }
  PutUInt16LE(header_.data() + kFieldCountAt, static_cast<uint16_t>(descriptors.size()));
  PutUInt16LE(header_.data() + kBlobFieldCountAt, static_cast<uint16_t>(blobCount));
  PutUInt16LE(header_.data() + kRecordSizeAt, static_cast<uint16_t>(size));
  MarkHeader();
  // The header and the descriptors are saved apart, so both WriteHeader and WriteFieldDescriptors
  // have to run before the new layout is complete on disk.
  descriptorsModified_ = true;
}

bool TDataFile::WriteFieldDescriptors() {
  if (!descriptorsModified_) return false;
  std::vector<uint8_t> area(fields_.size() * kFieldDescriptorSize);
  for (size_t i = 0; i < fields_.size(); ++i)
    fields_[i]->EncodeToDisk(area.data() + i * kFieldDescriptorSize);
  // The descriptors are encrypted as one run, not one by one, and ReadFieldDescriptors has to
  // decrypt them the same way. A missing password raises here, before the file is locked or
  // touched.
  if (TDataPassword* password = Cipher()) password->EncryptBuffer(area.data(), area.size());
  {
    TEngineFileLock lock(*this);
    Seek(soBeginning, kDescriptorAreaOffset);
    WriteBuffer(area.data(), static_cast<int32_t>(area.size()));
  }
  if (Table().Session().ForceBufferFlush()) FlushFile();
  descriptorsModified_ = false;
  return true;
}

void TDataFile::ReadFieldDescriptors() {
  const int32_t count = std::clamp(GetFieldCount(), 0, kMaxFieldCount);
  // Descriptors are allocated anew only when their number differs. Otherwise the same objects are
  // refilled, and pointers handed out by GetFieldDef stay valid.
  if (fields_.size() != static_cast<size_t>(count)) AllocateDescriptors(count);
  std::vector<uint8_t> area(static_cast<size_t>(count) * kFieldDescriptorSize);
  {
    TEngineFileLock lock(*this);
    Seek(soBeginning, kDescriptorAreaOffset);
    ReadBuffer(area.data(), static_cast<int32_t>(area.size()));
  }
  if (TDataPassword* password = Cipher()) password->DecryptBuffer(area.data(), area.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    fields_[i]->DecodeFromDisk(area.data() + i * kFieldDescriptorSize);
  }
  descriptorsModified_ = false;
}

void TDataFile::FreeFieldDescriptors() {
  fields_.clear();
}

// Looks up by position, counted from 1, with -1 and -2 for the two built-in fields; 0 and
// positions past the end give null. The file owns the descriptor, so the pointer lasts only until
// the list is cleared or rebuilt.
TFieldDescriptor* TDataFile::GetFieldDef(int32_t n) {
  if (n == -1) return &recordId_;
  if (n == -2) return &recordHash_;
  if (n < 1 || static_cast<size_t>(n) > fields_.size()) return nullptr;
  return fields_[static_cast<size_t>(n) - 1].get();
}

// Searches by the stored field number, which need not equal the position in the list. The match
// gets its Position refreshed from where it was found.
TFieldDescriptor* TDataFile::FindFieldDef(int32_t fieldNumber) {
  if (fieldNumber == -1) return &recordId_;
  if (fieldNumber == -2) return &recordHash_;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->FieldNumber == fieldNumber) {
      fields_[i]->Position = static_cast<uint16_t>(i + 1);
      return fields_[i].get();
    }
  }
  return nullptr;
}

TFieldDescriptor* TDataFile::FindFieldDefByName(std::string_view name) {
  // The built-in names are tested first, so a table field with the same name would not be found.
  if (SameText(name, kRecordIdFieldName)) return &recordId_;
  if (SameText(name, kRecordHashFieldName)) return &recordHash_;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameText(fields_[i]->Name, name)) {
      fields_[i]->Position = static_cast<uint16_t>(i + 1);
      return fields_[i].get();
    }
  }
  return nullptr;
}

// Returns the position in the list, not the descriptor's FieldNumber, so the result fits
// GetFieldDef and not FindFieldDef. 0 means no such field.
int32_t TDataFile::FieldNumberByName(std::string_view name) const {
  if (SameText(name, kRecordIdFieldName)) return -1;
  if (SameText(name, kRecordHashFieldName)) return -2;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameText(fields_[i]->Name, name)) return static_cast<int32_t>(i + 1);
  }
  return 0;
}

// Takes over only what leaves the record layout alone. Data type, physical size and the computed
// flag keep their values, so the record size in the header still holds. A position outside the
// list is ignored without an error.
void TDataFile::SetFieldDef(int32_t n, const TFieldDescriptor& descriptor) {
  if (n < 1 || static_cast<size_t>(n) > fields_.size()) return;
  TFieldDescriptor& target = *fields_[static_cast<size_t>(n) - 1];
  target.FieldNumber = descriptor.FieldNumber;
  target.Name = descriptor.Name;
  target.SubType = descriptor.SubType;
  target.Description = descriptor.Description;
  target.Required = descriptor.Required;
  target.MinValue = descriptor.MinValue;
  target.MaxValue = descriptor.MaxValue;
  target.DefaultValue = descriptor.DefaultValue;
  descriptorsModified_ = true;
}

// ---- Lock bytes

bool TDataFile::LockRecordByte(int32_t number) {
  return LockRange(true, DataEngine().LockMap().RecordLockByte(number), 1);
}

bool TDataFile::UnlockRecordByte(int32_t number) {
  return LockRange(false, DataEngine().LockMap().RecordLockByte(number), 1);
}

// Releases a whole run in one call: for records 5 to 9 it starts at the byte of record 9 and
// covers 5 bytes. An empty or invalid range returns false and unlocks nothing.
bool TDataFile::UnlockRecordBytes(int32_t low, int32_t high) {
  if (low < 1 || high < low) return false;
  // Record numbers ascend as their bytes descend.
  return UnlockRanges(DataEngine().LockMap().RecordLockByte(high), static_cast<int64_t>(high) - low + 1);
}

bool TDataFile::LockAllRecords() {
  // The whole range is taken as one lock, and UnlockAllRecords asks the same map for it, so both
  // calls cover the same bytes.
  const TLockRange range = DataEngine().LockMap().TableLockRange();
  return LockRange(true, range.Offset, range.Length);
}

bool TDataFile::UnlockAllRecords() {
  const TLockRange range = DataEngine().LockMap().TableLockRange();
  return LockRange(false, range.Offset, range.Length);
}

bool TDataFile::LockSemaphoreByte(int32_t number) {
  return LockRange(true, DataEngine().LockMap().SemaphoreByte(number), 1);
}

bool TDataFile::UnlockSemaphoreByte(int32_t number) {
  return LockRange(false, DataEngine().LockMap().SemaphoreByte(number), 1);
}

}  // namespace vaskor
