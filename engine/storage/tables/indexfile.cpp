// The index file of a table (see indexfile.h).
// Invariant: the slots beyond the secondary count (but 31) are zero in memory and on disk, and every loop
// over the secondary slots stops at 30 whatever count a damaged header holds.
#include "engine/storage/tables/indexfile.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <vector>

#include "engine/runtime/errors.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/scalars.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/sharing/wire.h"
#include "engine/storage/tables/password.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

// Holds the header and the 32 descriptor slots of an index file in memory and moves them between
// disk, remote replies and callers. Slot 0 is the primary index, 1 to 30 are secondary indexes and
// 31 is the full-text index; roots and parameter pages use the same numbers. Opening reads the
// header before the descriptors, because its secondary count decides which slots are decoded.
// Setters change memory and raise one or both modified flags, which WriteHeader and
// WriteDescriptors consult before they encrypt and write their area.
constexpr size_t kSecondaryCountOffset = 33;
constexpr size_t kRootsOffset = 34;
constexpr size_t kParamsPagesOffset = 162;
constexpr size_t kHeaderModifiedOffset = 290;

std::string CutName(const std::string& name) {
  return name.size() > kIndexNameLength ? name.substr(0, kIndexNameLength) : name;
}

}  // namespace

bool IsValidIndexPageSize(int32_t pageSize) {
  return pageSize >= kMinIndexPageSize && pageSize <= kMaxIndexPageSize && pageSize % 8 == 0;
}

TIndexFile::TIndexFile(TDataTable& table) : TBufferedFile(table) {}

TIndexFile::~TIndexFile() = default;

std::string TIndexFile::GetFileName() const {
  return GetTableName();
}

void TIndexFile::Raise(uint16_t code, const std::string& field, const std::string& index) const {
  DataEngine().RaiseError(
      code, {.Database = GetDatabaseName(), .Table = GetTableName(), .Field = field, .Index = index});
}

// ---- Opening and creating

void TIndexFile::Open() {
  if (IsOpen()) return;
  // A damaged data header must not size the pages: every offset and the encryption depend on it.
  if (!IsValidIndexPageSize(pageSize_)) Raise(VASKOR_HEADERCORRUPT);
  TBufferedFile::Open();
  try {
    ClearHeader();
    ClearSlots();
    ReadHeader();
    CheckFileHeader(DataEngine(), header_, {.Database = GetDatabaseName(), .Table = GetTableName()});
    // Must precede ReadDescriptors and CheckDescriptors: the count is a stored byte and can be as
    // high as 255, while the latter loops up to it without a cap of its own.
    if (secondaryCount_ > kMaxSecondaryIndexes) Raise(VASKOR_HEADERCORRUPT);
    ReadDescriptors();
    if (descriptorChecks_) CheckDescriptors();
    ResetCache();
  } catch (...) {
    // Undoes the base class's open. If the file stayed open, the next call would return at once
    // with a half-read state.
    Close();
    throw;
  }
}

// Only the slots are blanked; the header members keep their last values until the next Open or
// CreateFile clears them.
void TIndexFile::Close() {
  ClearSlots();
  TBufferedFile::Close();
}

void TIndexFile::CreateFile() {
  if (!IsValidIndexPageSize(pageSize_)) Raise(VASKOR_INDEXLIMIT);
  TBufferedFile::CreateFile();
  ClearHeader();
  ClearSlots();
  header_.Version = kTableVersion;
  header_.Signature = DataEngine().SignatureDigest();
  header_.NextUnitNumber = 1;
  // Nothing of the header is written here; the flag makes the next unforced WriteHeader do it. The
  // descriptor flag stays clear until a definition is set.
  modified_ = true;
}

void TIndexFile::ClearHeader() {
  header_ = TFileHeader{};
  header_.ChangeCount = 0;
  header_.FirstFreeUnit = 0;
  secondaryCount_ = 0;
  roots_.fill(0);
  paramsPages_.fill(0);
  modified_ = false;
}

void TIndexFile::ClearSlots() {
  BlankSlots();
  descriptorsModified_ = false;
}

void TIndexFile::BlankSlots() {
  // Most slots are blank already: comparing is cheaper than copying 32 descriptors on every open and
  // close.
  static const TIndexDescriptor kBlank{};
  for (TIndexDescriptor& slot : slots_) {
    if (!(slot == kBlank)) slot = kBlank;
  }
}

void TIndexFile::CheckDescriptors() const {
  // Compares a slot with the size its key must have, because a wrong stored size would misplace
  // every key read with it.
  const auto check = [this](const TIndexDescriptor& slot, int32_t expected) {
    if (slot.Compression > icFull) Raise(VASKOR_HEADERCORRUPT);
    if (slot.KeySize != expected) Raise(VASKOR_HEADERCORRUPT);
  };
  for (int32_t n = 0; n <= secondaryCount_; ++n) {
    const TIndexDescriptor& slot = slots_[n];
    // A slot never defined (the primary slot of a file created without one) has no key at all.
    if (slot.KeyFieldCount() == 0 && slot.KeySize == 0) continue;
    const std::optional<int32_t> size = ComputeKeySize(slot, fieldLookup_);
    // Without a lookup, an index on table fields gives no size and is passed over, while one on
    // RecordID or RecordHash alone is still checked: a unique RecordID key must be 5 bytes.
    if (size.has_value()) {
      check(slot, *size);
    } else if (fieldLookup_) {
      Raise(VASKOR_HEADERCORRUPT);  // a key field that the table does not have
    }
  }
  // Slot 31 never defined (no key size, no key fields): the table has no full-text index definition.
  const TIndexDescriptor& text = slots_[kTextIndexSlot];
  if (text.KeySize != 0 || text.KeyFieldCount() != 0) check(text, kTextIndexKeySize);
}

// ---- Per-file operations

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() {
  return MakeBuffer<TPage>(*this);
}

void TIndexFile::RaiseBuffersCorrupt() {
  Raise(VASKOR_INDEXCORRUPT);
}

void TIndexFile::CheckFull() {
  if (LogicalSize() > DataEngine().MaxFileSize()) Raise(VASKOR_TABLEFULL);
}

void TIndexFile::AppendUnit() {
  // Only a damaged header gets here; page numbers are 32-bit.
  if (header_.NextUnitNumber == INT32_MAX) Raise(VASKOR_TABLEFULL);
  // Moves the next number past the page just added, so that GetFreePage does not offer it again.
  ++header_.NextUnitNumber;
  modified_ = true;
}

int32_t TIndexFile::GetMaxBuffers() {
  const TDataEngine& engine = DataEngine();
  return ComputeMaxBuffers(engine.MaxTableIndexBufferSize(), engine.MaxTableIndexBufferCount(),
                           kPageBufferOverhead);
}

// ---- Header

void TIndexFile::EncodeHeader(uint8_t* image) const {
  std::memset(image, 0, kIndexHeaderSize);
  header_.Encode(image);
  image[kSecondaryCountOffset] = static_cast<uint8_t>(secondaryCount_);
  for (int32_t n = 0; n < kIndexSlotCount; ++n) {
    PutInt32LE(image + kRootsOffset + 4 * n, roots_[n]);
    PutInt32LE(image + kParamsPagesOffset + 4 * n, paramsPages_[n]);
  }
  // Tells whether unsaved changes existed when the image was made: WriteHeader encodes before
  // clearing the flag, so a forced write without changes stores 0. DecodeHeader does not read this
  // byte.
  image[kHeaderModifiedOffset] = modified_ ? 1 : 0;
}

// Takes the secondary count unchecked and leaves the modified flag alone; both are the caller's
// task.
void TIndexFile::DecodeHeader(const uint8_t* image) {
  header_ = TFileHeader::Decode(image);
  secondaryCount_ = image[kSecondaryCountOffset];
  for (int32_t n = 0; n < kIndexSlotCount; ++n) {
    roots_[n] = GetInt32LE(image + kRootsOffset + 4 * n);
    paramsPages_[n] = GetInt32LE(image + kParamsPagesOffset + 4 * n);
  }
}

void TIndexFile::ReadHeader() {
  std::array<uint8_t, kIndexHeaderSize> image{};
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, 0) != 0) RaiseFileError(VASKOR_READERR);
    ReadBuffer(image.data(), kIndexHeaderSize);
  }
  // The header is encrypted like the rest, so its fields mean nothing before this step. The lock
  // is already released, as only the seek and read need it.
  DecryptBytes(image.data(), kIndexHeaderSize);
  DecodeHeader(image.data());
  // A count raised here stays in memory until the next header write, since the flag is cleared
  // right after.
  header_.CountUnitsOnDisk(DiskSize(), GetHeaderSize(), GetUnitSize());
  modified_ = false;
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !modified_) return false;
  // Moves with every real write, which is how ReloadHeader notices that the file has changed.
  header_.ChangeCount = NextChangeCount(header_.ChangeCount);
  std::array<uint8_t, kIndexHeaderSize> image{};
  EncodeHeader(image.data());
  EncryptBytes(image.data(), kIndexHeaderSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, 0) != 0) RaiseFileError(VASKOR_WRITEERR);
    WriteBuffer(image.data(), kIndexHeaderSize);
  }
  Table().MarkWritten();
  // Cleared only after the write has succeeded; when seek or write raises, the flag stays set and
  // a later call tries again.
  modified_ = false;
  return true;
}

// Advances the counter in memory without writing; the WriteHeader that follows adds one more.
void TIndexFile::MarkModified() {
  header_.ChangeCount = NextChangeCount(header_.ChangeCount);
  modified_ = true;
  Table().MarkWritten();
}

// Drops all pages but keeps the secondary count and the slots, so the index definitions outlive
// the contents. Zero roots leave each index without a tree.
void TIndexFile::Empty() {
  TBufferedFile::Empty();
  header_.Version = kTableVersion;
  header_.ChangeCount = 0;
  header_.NextUnitNumber = 1;
  header_.FirstFreeUnit = 0;
  roots_.fill(0);
  paramsPages_.fill(0);
  modified_ = true;
}

// Replaces the header in memory with the one on disk, so header changes not yet written are lost.
// The descriptors are not read again; a true result tells the caller that the counter differs.
bool TIndexFile::ReloadHeader() {
  const int32_t before = header_.ChangeCount;
  ReadHeader();
  // Another process may have left a damaged header; the slots beyond 30 do not exist.
  if (secondaryCount_ > kMaxSecondaryIndexes) Raise(VASKOR_HEADERCORRUPT);
  return header_.ChangeCount != before;
}

void TIndexFile::CopyHeader(uint8_t* destination) const {
  EncodeHeader(destination);
}

// Reads everything into locals and assigns the members only at the end, so a short or damaged
// reply raises with the current header and slots untouched.
void TIndexFile::ReadRemoteHeader(TByteReader& reply) {
  std::array<uint8_t, kIndexHeaderSize> image{};
  if (!reply.ReadBytes(image.data(), image.size())) Raise(VASKOR_HEADERCORRUPT);
  if (image[kSecondaryCountOffset] > kMaxSecondaryIndexes) Raise(VASKOR_HEADERCORRUPT);
  std::array<TIndexDescriptor, kIndexSlotCount> slots;
  std::array<uint8_t, kIndexDescriptorSize> record{};
  const int32_t count = image[kSecondaryCountOffset];
  for (int32_t n = 0; n <= count + 1; ++n) {
    if (!reply.ReadBytes(record.data(), record.size())) Raise(VASKOR_HEADERCORRUPT);
    // The records come without the unused slots: for a count of 2, four arrive, for slots 0, 1, 2
    // and 31.
    slots[n <= count ? n : kTextIndexSlot].Decode(record.data());
  }
  DecodeHeader(image.data());
  modified_ = false;
  slots_ = slots;
  descriptorsModified_ = false;
}

// Joins the separate parameters into one buffer in the order the byte reader overload expects,
// then leaves decoding to it.
void TIndexFile::ReadRemoteHeader(TFrameReader& reply) {
  std::vector<uint8_t> bytes;
  const auto take = [&](size_t size) {
    const std::span<const uint8_t> item = reply.ReadParamSpan();
    // An exact match is required, since a longer or shorter item would shift every record behind
    // it in the joined buffer.
    if (item.size() != size) Raise(VASKOR_HEADERCORRUPT);
    bytes.insert(bytes.end(), item.begin(), item.end());
  };
  take(kIndexHeaderSize);
  const int32_t count = bytes[kSecondaryCountOffset];
  if (count > kMaxSecondaryIndexes) Raise(VASKOR_HEADERCORRUPT);
  for (int32_t n = 0; n <= count + 1; ++n) take(kIndexDescriptorSize);
  TByteReader reader(bytes.data(), bytes.size());
  ReadRemoteHeader(reader);
}

int32_t TIndexFile::GetIndexRoot(int32_t n) const {
  CheckSlot(n);
  return roots_[n];
}

void TIndexFile::SetIndexRoot(int32_t n, int32_t page) {
  CheckSlot(n);
  // Setting the same root again leaves the flag clear, which spares a header write.
  if (roots_[n] == page) return;
  roots_[n] = page;
  modified_ = true;
}

int32_t TIndexFile::GetIndexParamsPage(int32_t n) const {
  CheckSlot(n);
  return paramsPages_[n];
}

void TIndexFile::SetIndexParamsPage(int32_t n, int32_t page) {
  CheckSlot(n);
  if (paramsPages_[n] == page) return;
  paramsPages_[n] = page;
  modified_ = true;
}

// Prefers the head of the free list; with none it names the page after the last. First free 5
// gives 5; first free 0 and next number 8 give 8. Nothing is reserved: the caller must move the
// list on or append the page.
int32_t TIndexFile::GetFreePage() const {
  return header_.FirstFreeUnit != 0 ? header_.FirstFreeUnit : header_.NextUnitNumber;
}

void TIndexFile::SetFreePage(int32_t page) {
  if (header_.FirstFreeUnit == page) return;
  header_.FirstFreeUnit = page;
  modified_ = true;
}

bool TIndexFile::IsValidPageRef(int32_t page) {
  // Zero means "no page" and is a valid reference, even in a file without pages.
  if (page == 0) return true;
  if (header_.NextUnitNumber == 1) return false;
  return page >= 1 && page <= GetUnitCount();
}

// ---- Descriptors

void TIndexFile::CheckSlot(int32_t n) const {
  if (n < 0 || n >= kIndexSlotCount) Raise(VASKOR_HEADERCORRUPT);
}

void TIndexFile::ReadDescriptors() {
  // Left uninitialized: a read that does not fill it raises.
  const auto area = std::make_unique_for_overwrite<uint8_t[]>(kIndexDescriptorAreaSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, kIndexDescriptorAreaOffset) != kIndexDescriptorAreaOffset) {
      RaiseFileError(VASKOR_READERR);
    }
    ReadBuffer(area.get(), kIndexDescriptorAreaSize);
  }
  DecryptBytes(area.get(), kIndexDescriptorAreaSize);
  // Blanked only after read and decryption have succeeded, so a failure before this keeps the old
  // slots. Slots beyond the count are not decoded and stay blank.
  BlankSlots();
  const int32_t count = std::min(secondaryCount_, kMaxSecondaryIndexes);
  for (int32_t n = 0; n <= count; ++n) slots_[n].Decode(area.get() + n * kIndexDescriptorSize);
  // Lies outside the secondary count, so it is decoded separately whatever the count is.
  slots_[kTextIndexSlot].Decode(area.get() + kTextIndexSlot * kIndexDescriptorSize);
  descriptorsModified_ = false;
}

bool TIndexFile::WriteDescriptors(bool force) {
  if (!force && !descriptorsModified_) return false;
  // Starts as zeros, so slots beyond the count are overwritten on disk and a deleted index leaves
  // no old record behind. Encryption then works on this copy, not on the slots.
  std::vector<uint8_t> area(kIndexDescriptorAreaSize, 0);
  const int32_t count = std::min(secondaryCount_, kMaxSecondaryIndexes);
  for (int32_t n = 0; n <= count; ++n) slots_[n].Encode(area.data() + n * kIndexDescriptorSize);
  slots_[kTextIndexSlot].Encode(area.data() + kTextIndexSlot * kIndexDescriptorSize);
  EncryptBytes(area.data(), kIndexDescriptorAreaSize);
  {
    TEngineFileLock lock(*this);
    if (Seek(soBeginning, kIndexDescriptorAreaOffset) != kIndexDescriptorAreaOffset) {
      RaiseFileError(VASKOR_WRITEERR);
    }
    WriteBuffer(area.data(), kIndexDescriptorAreaSize);
  }
  if (Table().Session().ForceBufferFlush()) FlushFile();
  descriptorsModified_ = false;
  return true;
}

const TIndexDescriptor& TIndexFile::GetIndexDef(int32_t n) const {
  CheckSlot(n);
  return slots_[n];
}

// Changes the count alone; slots, roots and the descriptor flag are left to the caller.
void TIndexFile::SetIndexCount(int32_t count) {
  if (count < 0 || count > kMaxSecondaryIndexes) Raise(VASKOR_INDEXLIMIT);
  if (secondaryCount_ == count) return;
  secondaryCount_ = count;
  modified_ = true;
}

// Replaces the definition but keeps the slot's Removed mark. The root is reset because a tree
// built for the old key does not fit the new one; the parameter page is kept.
void TIndexFile::SetIndexDef(int32_t n, const TIndexDescriptor& descriptor) {
  CheckSlot(n);
  TIndexDescriptor& slot = slots_[n];
  const uint8_t removed = slot.Removed;
  slot = descriptor;
  slot.Name = CutName(descriptor.Name);
  slot.Removed = removed;
  roots_[n] = 0;
  modified_ = true;
  descriptorsModified_ = true;
}

// Unlike SetIndexDef, keeps the root, key size and field count, so the existing tree stays in use.
// The new field numbers must therefore give the same key size, or CheckDescriptors raises on a
// later open.
void TIndexFile::UpdateIndexDef(int32_t n, const TIndexDescriptor& descriptor) {
  CheckSlot(n);
  TIndexDescriptor& slot = slots_[n];
  slot.Name = CutName(descriptor.Name);
  slot.FieldNumbers = descriptor.FieldNumbers;
  slot.Descending = descriptor.Descending;
  descriptorsModified_ = true;
}

// Rejects BLOB fields as key fields. A field number the table does not have passes here, as does
// every number when no lookup is set.
void TIndexFile::CheckKeyFields(const TIndexDescriptor& descriptor, const std::string& indexName) const {
  if (descriptor.FieldCount > kMaxIndexKeyFields) Raise(VASKOR_INDEXLIMIT);
  if (!fieldLookup_) return;
  const int32_t count = descriptor.KeyFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t number = descriptor.FieldNumbers[i];
    if (number == kRecordIdKeyField || number == kRecordHashKeyField) continue;
    const TFieldDescriptor* field = fieldLookup_(number);
    if (field != nullptr && field->DataType == fdBlob) Raise(VASKOR_SEARCHCOLREQD, field->Name, indexName);
  }
}

void TIndexFile::SetPrimaryIndexDef(const TIndexDescriptor& descriptor) {
  // Only an undefined slot or the default RecordID index may be replaced; a primary key of the
  // table's own must first be reset through DeleteIndexDef.
  if (slots_[0].KeySize != 0 && !slots_[0].IsDefaultPrimary()) Raise(VASKOR_PRIMARYKEYREDEFINE);
  CheckKeyFields(descriptor, kPrimaryIndexMessageName);
  TIndexDescriptor& slot = slots_[0];
  const uint8_t removed = slot.Removed;
  slot = descriptor;
  slot.Name.clear();
  // Forced whatever the descriptor says, while its key size is taken as given. That size must be
  // the one for a unique index: 5 for a field of 4 bytes, not 9.
  slot.Unique = 1;
  slot.Removed = removed;
  roots_[0] = 0;
  paramsPages_[0] = 0;
  modified_ = true;
  descriptorsModified_ = true;
}

// All checks come before the count is raised, so a refused definition leaves the file's state
// unchanged.
void TIndexFile::AddIndexDef(const TIndexDescriptor& descriptor) {
  if (secondaryCount_ >= kMaxSecondaryIndexes) Raise(VASKOR_INDEXLIMIT);
  if (descriptor.FieldCount > kMaxIndexKeyFields) Raise(VASKOR_INDEXLIMIT);
  if (descriptor.Name.empty()) Raise(VASKOR_INDEXNAMEREQUIRED);
  if (!IsIdentStartChar(static_cast<uint8_t>(descriptor.Name[0]))) {
    Raise(VASKOR_INVALIDINDEXNAME, {}, descriptor.Name);
  }
  const std::string trimmed = Trim(descriptor.Name);
  for (int32_t n = 1; n <= secondaryCount_; ++n) {
    // Trimmed on both sides, so names differing only in outer blanks collide. The primary and
    // full-text slots are not compared.
    if (CompareTextSign(Trim(slots_[n].Name), trimmed) == 0) Raise(VASKOR_INDEXEXISTS, {}, descriptor.Name);
  }
  CheckKeyFields(descriptor, descriptor.Name);
  // The new index takes the first slot behind the existing ones: a count of 2 becomes 3, and slot
  // 3 is filled.
  const int32_t n = ++secondaryCount_;
  TIndexDescriptor& slot = slots_[n];
  slot = descriptor;
  slot.Name = CutName(descriptor.Name);
  slot.Removed = 0;
  roots_[n] = 0;
  paramsPages_[n] = 0;
  modified_ = true;
  descriptorsModified_ = true;
}

void TIndexFile::DeleteIndexDef(int32_t n, bool remove) {
  CheckSlot(n);
  if (remove && n >= 1 && n <= kMaxSecondaryIndexes) {
    // Closes the gap with definition, root and parameter page moving together. With 4 indexes and
    // n = 2, slot 3 moves to 2, slot 4 to 3, and the count becomes 3. Slot numbers above n held by
    // callers are then off by one. Slot 31 is not touched.
    for (int32_t i = n; i < kMaxSecondaryIndexes; ++i) {
      slots_[i] = slots_[i + 1];
      roots_[i] = roots_[i + 1];
      paramsPages_[i] = paramsPages_[i + 1];
    }
    slots_[kMaxSecondaryIndexes] = TIndexDescriptor{};
    roots_[kMaxSecondaryIndexes] = 0;
    paramsPages_[kMaxSecondaryIndexes] = 0;
    if (secondaryCount_ > 0) --secondaryCount_;
  } else if (n >= 1 && n <= kMaxSecondaryIndexes) {
    // Without `remove` the definition stays and only the tree is let go, ready for a rebuild in
    // the same slot.
    roots_[n] = 0;
  } else if (n == 0 && !HasDefaultPrimaryIndex()) {
    roots_[0] = 0;
    const uint8_t removed = slots_[0].Removed;
    // The primary slot cannot be taken out, so it falls back to the RecordID index.
    slots_[0] = DefaultPrimaryIndex();
    slots_[0].Removed = removed;
  }
  modified_ = true;
  descriptorsModified_ = true;
}

// Compares names as stored, without the trimming of AddIndexDef, and includes the primary slot but
// not slot 31.
bool TIndexFile::IndexNameExists(const std::string& name) const {
  const int32_t count = std::min(secondaryCount_, kMaxSecondaryIndexes);
  for (int32_t n = 0; n <= count; ++n) {
    if (CompareTextSign(slots_[n].Name, name) == 0) return true;
  }
  return false;
}

// ---- Encryption

void TIndexFile::EncryptBytes(uint8_t* bytes, int32_t length) {
  if (!Table().Encrypted()) return;
  const TDataPassword* password = Table().Password();
  // Never write plain bytes into an encrypted table.
  if (password == nullptr || password->Context() == nullptr) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  password->EncryptBuffer(bytes, static_cast<size_t>(length));
}

void TIndexFile::DecryptBytes(uint8_t* bytes, int32_t length) {
  if (!Table().Encrypted()) return;
  const TDataPassword* password = Table().Password();
  // Raising here keeps bytes that are still encrypted from being decoded as a header or
  // descriptors.
  if (password == nullptr || password->Context() == nullptr) Raise(VASKOR_NOTSUFFTABLERIGHTS);
  password->DecryptBuffer(bytes, static_cast<size_t>(length));
}

}  // namespace vaskor
