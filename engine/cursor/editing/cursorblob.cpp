// BLOB access of the cursor: a BLOB field's whole value opened into a buffer of the cursor, the byte
// operations on it, and the modified values written back into their chains when a record is posted.
// Invariant: a chain belongs to its record slot; a post writes an open value only into the chain of
// the record it is posted with, so two records never share a chain.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/blobfile.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

// A BLOB field in a record image: the null byte, then
//   offset  width  field
//    1      int32  first block of the chain (0: none yet), or, while open in a cursor, its handle (< 0)
//    5      int32  the BLOB version the chain was last written with
constexpr size_t kBlobRefAt = 1;
constexpr size_t kBlobVersionAt = 5;
constexpr size_t kBlobFieldBytes = 9;

int32_t RefOf(const uint8_t* slot) {
  return GetInt32LE(slot + kBlobRefAt);
}

int32_t VersionOf(const uint8_t* slot) {
  return GetInt32LE(slot + kBlobVersionAt);
}

void PutChain(uint8_t* slot, int32_t firstBlock, int32_t version) {
  PutInt32LE(slot + kBlobRefAt, firstBlock);
  PutInt32LE(slot + kBlobVersionAt, version);
}

void PutHandle(uint8_t* slot, int32_t handle, int32_t size) {
  PutInt32LE(slot + kBlobRefAt, handle);
  slot[0] = size > 0 ? 1 : 0;
}

bool IsTextIndexed(TDataTable& table, uint16_t fieldNumber) {
  const TIndexDescriptor& text = table.GetIndexDef(kTextIndexSlot);
  const size_t count = std::min<size_t>(text.FieldCount, kMaxIndexKeyFields);
  return std::find(text.FieldNumbers.begin(), text.FieldNumbers.begin() + count, fieldNumber) !=
         text.FieldNumbers.begin() + count;
}

bool SameField(const TFieldDescriptor* left, const TFieldDescriptor& right) {
  return left != nullptr && left->FieldNumber == right.FieldNumber &&
         left->RecordOffset == right.RecordOffset;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Fields

const TFieldDescriptor& TDataCursor::BlobFieldDef(int32_t fieldNumber, bool tableNumbering) {
  OpenedTable();
  const TFieldDescriptor* field = tableNumbering ? GetTableFieldDef(fieldNumber) : GetFieldDef(fieldNumber);
  if (field == nullptr) Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(fieldNumber)});
  if (field->DataType != fdBlob) Raise(VASKOR_NOTABLOB, {.Field = field->Name});
  // A descriptor whose field would reach past the record is damage, never a reason to write beyond it.
  if (field->RecordOffset + kBlobFieldBytes > recordSize_)
    Raise(VASKOR_HEADERCORRUPT, {.Field = field->Name});
  return *field;
}

std::vector<TDataCursor::TBlobField> TDataCursor::BlobFields(bool tableNumbering) {
  TDataTable& table = OpenedTable();
  // A request names a field as the caller would: by position, or by stored number on a local cursor
  // that opened by field number.
  const bool byStoredNumber = byFieldNumber_ && !IsRemote();
  std::vector<TBlobField> fields;
  auto take = [&](int32_t position, const TFieldDescriptor* field) {
    if (field == nullptr || field->DataType != fdBlob) return;
    if (field->RecordOffset + kBlobFieldBytes > recordSize_)
      Raise(VASKOR_HEADERCORRUPT, {.Field = field->Name});
    fields.push_back({byStoredNumber ? field->FieldNumber : position, field});
  };
  if (tableNumbering) {
    for (int32_t n = 1; n <= table.GetFieldCount(); ++n) take(n, table.GetFieldDef(n));
  } else {
    for (size_t i = 0; i < fieldDefs_.size(); ++i) take(static_cast<int32_t>(i + 1), fieldDefs_[i].get());
  }
  return fields;
}

std::vector<TDataCursor::TOpenBlobField> TDataCursor::RecordBlobs(uint8_t* record, bool tableNumbering) {
  std::vector<TOpenBlobField> open;
  for (const TBlobField& field : BlobFields(tableNumbering)) {
    uint8_t* slot = record + field.Field->RecordOffset;
    const int32_t handle = RefOf(slot);
    if (handle >= 0) continue;
    if (TBlobBuffer* buffer = openBlobs_.Find(handle)) open.push_back({field.Number, slot, handle, buffer});
  }
  return open;
}

TBlobBuffer* TDataCursor::ValidateBlobHandle(int32_t value) {
  TBlobBuffer* buffer = openBlobs_.Find(value);
  if (buffer == nullptr) Raise(VASKOR_INVALIDBLOBHANDLE);
  return buffer;
}

int32_t TDataCursor::BlobBlocksNeeded(int64_t total, int64_t done) {
  return OpenedTable().BlobFile().BlocksNeeded(total, done);
}

// ---------------------------------------------------------------------------------------------
// Opening and freeing

int32_t TDataCursor::OpenBlob(int32_t fieldNumber, uint8_t* record, bool insideCall, bool transient,
                              bool tableNumbering, uint8_t openMode) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  BeginRead();
  int32_t size = 0;
  try {
    size = OpenBlobField(field, record, insideCall, transient, openMode, true, fieldNumber, tableNumbering);
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
  return size;
}

int32_t TDataCursor::OpenBlobField(const TFieldDescriptor& field, uint8_t* record, bool insideCall,
                                   bool transient, uint8_t openMode, bool readValue, int32_t fieldNumber,
                                   bool tableNumbering) {
  uint8_t* slot = record + field.RecordOffset;
  const int32_t value = RefOf(slot);
  // Inside a remote reply the reference is the server's own for a value the reply carries; it may equal
  // one of this cursor's handles and still never names one.
  const bool fromServer = IsRemote() && insideCall;
  TBlobBuffer* open = value < 0 && !fromServer ? openBlobs_.Find(value) : nullptr;
  if (value < 0 && open == nullptr && !fromServer) Raise(VASKOR_INVALIDBLOBOFFSET);
  if (open != nullptr) {
    if (openMode == kBlobOpenReadWrite && open->Transient() && !transient) {
      // The caller takes over a value the cursor opened for itself.
      open->SetTransient(false);
    } else {
      open->AddRef();
    }
    // Asked for writing, an open value becomes writable whatever it was opened as first.
    if (openMode == kBlobOpenReadWrite) open->SetOpenMode(kBlobOpenReadWrite);
    return open->Size();
  }
  if (openBlobs_.Count() >= TBlobBufferTable::kMaxOpenBlobs) Raise(VASKOR_OPENBLOBLIMIT);

  TDataTable& table = OpenedTable();
  const int32_t version = VersionOf(slot);
  // The reply is read within the same call as the request.
  std::optional<TRemoteCall> call;
  if (IsRemote() && !insideCall) {
    call.emplace(GetSession());
    CheckConnected();
    SetRequestCode(REQUEST_OPENBLOB);
    BeginRequest();
    WriteHandle();
    Request().WriteInt16(static_cast<int16_t>(fieldNumber));
    WriteParam(record, recordSize_);
    Request().WriteUInt8(openMode);
    Request().WriteBool(tableNumbering);
    Request().WriteBool(transient);
    FinishRequest();
    SendAndReceive();
    CheckReply();
    if (ReadParam(record, recordSize_) != recordSize_) Raise(VASKOR_UNCOMPRESS);
  }
  auto buffer = std::make_unique<TBlobBuffer>(this, GetSession().DataEngine());
  buffer->Data() = openBlobs_.TakeRoom();
  buffer->SetField(&field);
  buffer->SetFirstBlock(std::max(value, 0));
  buffer->SetRecordNumber(GetInt32LE(record + kRecordNextFreeOffset));
  buffer->SetOpenMode(openMode);
  buffer->SetTransient(transient);
  buffer->SetVersion(version);
  if (IsRemote()) {
    // The field comes back holding the server's reference to its own open value.
    const int32_t server = RefOf(slot);
    if (server == INT32_MIN || (server >= 0 && !insideCall)) Raise(VASKOR_UNCOMPRESS);
    buffer->SetRemoteHandle(server < 0 ? -server : 0);
  }
  if (readValue) ReadBlobValue(*buffer, record);
  buffer->AddRef();
  if (!IsRemote() && IsTextIndexed(table, field.FieldNumber)) buffer->SaveOriginal();
  const int32_t size = buffer->Size();
  const int32_t handle = openBlobs_.Add(std::move(buffer));
  if (handle == 0) Raise(VASKOR_OPENBLOBLIMIT);
  PutHandle(slot, handle, size);
  return size;
}

void TDataCursor::ReadBlobValue(TBlobBuffer& buffer, uint8_t* record) {
  if (IsRemote()) {
    // The value travels with the reply being read: its size, and its bytes unless empty.
    TFrameReader& reply = Reply();
    const int32_t size = reply.ReadInt32();
    if (size < 0) Raise(VASKOR_UNCOMPRESS);
    std::vector<uint8_t>& data = buffer.Data();
    data.clear();
    if (size > 0) {
      const std::span<const uint8_t> bytes = reply.ReadParamSpan();
      if (bytes.size() != static_cast<size_t>(size)) Raise(VASKOR_UNCOMPRESS);
      data.assign(bytes.begin(), bytes.end());
    }
    buffer.SetModified(false);
    return;
  }
  TDataTable& table = OpenedTable();
  uint8_t* slot = record + buffer.Field()->RecordOffset;
  for (int attempt = 0;; ++attempt) {
    const TChainStatus status =
        table.BlobFile().ReadChain(this, buffer.FirstBlock(), buffer.Version(), buffer.Data());
    if (status == TChainStatus::csDone) break;
    // Another writer replaced the value: the record's reference is read again, once.
    if (attempt > 0) Raise(VASKOR_MEMOCORRUPT);
    if (status == TChainStatus::csVersionChanged) CheckTableChanged();
    // A record read from the table carries its own slot number; the record id below tells whether the
    // slot still holds the same record.
    const int32_t number = buffer.RecordNumber();
    if (number < 1 || number > table.GetPhysicalRecordCount()) Raise(VASKOR_KEYORRECDELETED);
    TRecord* stored = nullptr;
    while (!table.GetRecord(this, number, false, kDirectionNone, stored)) {
    }
    const uint8_t* image = stored->Data();
    const bool same = GetRecordState(image) != kRecordFree && GetRecordID(image) == GetRecordID(record);
    const int32_t first = RefOf(image + buffer.Field()->RecordOffset);
    const int32_t version = VersionOf(image + buffer.Field()->RecordOffset);
    table.ReleaseRecord(stored);
    if (!same) Raise(VASKOR_KEYORRECDELETED);
    if (first < 0) Raise(VASKOR_MEMOCORRUPT);
    PutChain(slot, first, version);
    buffer.SetFirstBlock(first);
    buffer.SetVersion(version);
  }
  buffer.Uncompress();
  buffer.SetModified(false);
}

void TDataCursor::FreeBlob(int32_t fieldNumber, uint8_t* record, bool freeFlag, bool tableNumbering) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  uint8_t* slot = record + field.RecordOffset;
  ReleaseBlob(slot, *ValidateBlobHandle(RefOf(slot)),
              [&] { SendFreeBlob(fieldNumber, record, tableNumbering, freeFlag); });
}

void TDataCursor::SendFreeBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, bool freeFlag) {
  TDataSession& session = GetSession();
  TRemoteCall call(session);
  BuildRemoteRequest(REQUEST_FREEBLOB, [&] {
    Request().WriteInt16(static_cast<int16_t>(fieldNumber));
    WriteParam(record, recordSize_);
    Request().WriteBool(tableNumbering);
    Request().WriteBool(freeFlag);
  });
  if (!session.MayOweReply()) {
    SendAndReceive();
    CheckReply();
    return;
  }
  // Reading a whole value costs a find, an open and this release: the release's round trip is saved.
  session.Exchange([this] { SendRequest(); }, [&session] { session.OweReply(); });
}

void TDataCursor::ReleaseBlob(uint8_t* slot, TBlobBuffer& buffer, const std::function<void()>& sendFree) {
  buffer.Release();
  if (buffer.OpenCount() > 0) return;
  const int32_t handle = RefOf(slot);
  if (IsRemote() && sendFree) {
    // The server knows the value by its own reference, which the field carries for the request.
    PutInt32LE(slot + kBlobRefAt, -buffer.RemoteHandle());
    try {
      sendFree();
    } catch (...) {
      PutInt32LE(slot + kBlobRefAt, handle);
      buffer.AddRef();
      throw;
    }
  }
  // The chain as the value was last read or written; the null byte stays as the value left it.
  PutChain(slot, buffer.FirstBlock(), buffer.Version());
  openBlobs_.Free(handle);
}

void TDataCursor::ReleaseRecordBlobs(uint8_t* record, bool tableNumbering, const uint8_t* received) {
  // Only an open BLOB is released: without one, no field needs a look.
  if (openBlobs_.Count() == 0) return;
  for (const TOpenBlobField& open : RecordBlobs(record, tableNumbering)) {
    // A reference as the server sent it names the server's value, whatever handle of ours it equals.
    if (received != nullptr && RefOf(received + (open.Slot - record)) == open.Handle) continue;
    // The server keeps its own open value until told: without the request a client reaches 9494 where a
    // local program never does.
    if (IsRemote() && open.Buffer->RemoteHandle() != 0) {
      const int32_t number = open.Number;
      ReleaseBlob(open.Slot, *open.Buffer, [&] { SendFreeBlob(number, record, tableNumbering, false); });
    } else {
      ReleaseBlob(open.Slot, *open.Buffer);
    }
  }
}

void TDataCursor::FreeRecordBlobs(uint8_t* record, const uint8_t* received) {
  ReleaseRecordBlobs(record, false, received);
}

void TDataCursor::FreeAllBlobs(bool all, bool insideCall) {
  if (IsRemote() && !insideCall) SimpleRemoteRequest(REQUEST_FREEALLBLOBS, [&] { Request().WriteBool(all); });
  for (int32_t i = openBlobs_.Count() - 1; i >= 0; --i) {
    TBlobBuffer* buffer = openBlobs_.At(i);
    if (all || buffer->Transient()) openBlobs_.Free(openBlobs_.HandleOf(buffer));
  }
  if (all) postBlobs_.clear();
}

void TDataCursor::FreeAllBlobs() {
  FreeAllBlobs(true, true);
}

void TDataCursor::FreeUnmodifiedBlobs(uint8_t* record) {
  for (const TOpenBlobField& open : RecordBlobs(record, false)) {
    if (open.Slot[0] == 0) continue;
    if (open.Buffer->Modified() && !open.Buffer->Transient()) continue;
    const int32_t number = open.Number;
    ReleaseBlob(open.Slot, *open.Buffer, [&] { SendFreeBlob(number, record, false, false); });
  }
}

void TDataCursor::CloneBlobs(uint8_t* record, bool tableNumbering) {
  for (const auto& [number, field] : BlobFields(tableNumbering)) {
    uint8_t* slot = record + field->RecordOffset;
    // A remote cursor's record comes from the reply it is reading, with the server's references.
    const TBlobBuffer* source = RefOf(slot) < 0 && !IsRemote() ? openBlobs_.Find(RefOf(slot)) : nullptr;
    if (source == nullptr) {
      OpenBlobField(*field, record, true, false, kBlobOpenCopy);
      continue;
    }
    // A value already open here is copied as it stands, so that the copy never follows its changes.
    if (openBlobs_.Count() >= TBlobBufferTable::kMaxOpenBlobs) Raise(VASKOR_OPENBLOBLIMIT);
    auto copy = std::make_unique<TBlobBuffer>(this, GetSession().DataEngine());
    copy->SetField(field);
    copy->SetFirstBlock(source->FirstBlock());
    copy->SetRecordNumber(source->RecordNumber());
    copy->SetVersion(source->Version());
    copy->SetOpenMode(kBlobOpenCopy);
    copy->Data() = source->Data();
    copy->AddRef();
    const int32_t size = copy->Size();
    const int32_t handle = openBlobs_.Add(std::move(copy));
    if (handle == 0) Raise(VASKOR_OPENBLOBLIMIT);
    PutHandle(slot, handle, size);
  }
}

// ---------------------------------------------------------------------------------------------
// Bytes of an open value

int32_t TDataCursor::GetBlob(int32_t fieldNumber, const uint8_t* record, bool tableNumbering, int32_t count,
                             int32_t offset, void* destination) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  const TBlobBuffer& buffer = *ValidateBlobHandle(RefOf(record + field.RecordOffset));
  if (offset < 0) Raise(VASKOR_INVALIDBLOBOFFSET);
  if (count < 0) Raise(VASKOR_INVALIDBLOBLEN);
  if (offset >= buffer.Size()) return 0;
  const int32_t read = std::min(count, buffer.Size() - offset);
  if (read > 0) std::memcpy(destination, buffer.Data().data() + offset, static_cast<size_t>(read));
  return read;
}

void TDataCursor::PutBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, int32_t count,
                          const void* source, int32_t offset) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  uint8_t* slot = record + field.RecordOffset;
  TBlobBuffer& buffer = *ValidateBlobHandle(RefOf(slot));
  // A value opened for reading is never changed behind the caller's back, nor silently left alone.
  if (buffer.OpenMode() != kBlobOpenReadWrite) Raise(VASKOR_OSEACCES);
  if (offset < 0) Raise(VASKOR_INVALIDBLOBOFFSET);
  if (count < 0 || static_cast<int64_t>(offset) + count > INT32_MAX) Raise(VASKOR_INVALIDBLOBLEN);
  buffer.SetModified(true);
  if (buffer.Size() < offset + count) buffer.SetSize(offset + count);
  if (count > 0) std::memcpy(buffer.Data().data() + offset, source, static_cast<size_t>(count));
  PutHandle(slot, RefOf(slot), buffer.Size());
}

void TDataCursor::TruncateBlob(int32_t fieldNumber, uint8_t* record, bool tableNumbering, int32_t size) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  uint8_t* slot = record + field.RecordOffset;
  TBlobBuffer& buffer = *ValidateBlobHandle(RefOf(slot));
  if (buffer.OpenMode() != kBlobOpenReadWrite) Raise(VASKOR_OSEACCES);
  if (size < 0) Raise(VASKOR_INVALIDBLOBLEN);
  buffer.SetModified(true);
  buffer.SetSize(size);
  PutHandle(slot, RefOf(slot), buffer.Size());
}

int32_t TDataCursor::GetBlobSize(int32_t fieldNumber, const uint8_t* record, bool tableNumbering) {
  const TFieldDescriptor& field = BlobFieldDef(fieldNumber, tableNumbering);
  return ValidateBlobHandle(RefOf(record + field.RecordOffset))->Size();
}

// ---------------------------------------------------------------------------------------------
// Record-level duties

void TDataCursor::EmptyBlobFields(uint8_t* record) {
  TDataTable& table = OpenedTable();
  for (const auto& [number, field] : BlobFields(true)) {
    // Only a text-indexed value is read: its words leave the index with it. Any other is cut unread,
    // so that even a damaged chain can be emptied.
    const bool read = IsTextIndexed(table, field->FieldNumber);
    OpenBlobField(*field, record, true, true, kBlobOpenReadWrite, read);
    uint8_t* slot = record + field->RecordOffset;
    TBlobBuffer& buffer = *ValidateBlobHandle(RefOf(slot));
    buffer.SetModified(true);
    buffer.SetSize(0);
    PutHandle(slot, RefOf(slot), 0);
  }
}

int32_t TDataCursor::GetBlobVersion(int32_t fieldNumber, const uint8_t* record, bool tableNumbering) {
  return VersionOf(record + BlobFieldDef(fieldNumber, tableNumbering).RecordOffset);
}

void TDataCursor::SetBlobVersion(int32_t fieldNumber, uint8_t* record, int32_t version, bool tableNumbering) {
  PutInt32LE(record + BlobFieldDef(fieldNumber, tableNumbering).RecordOffset + kBlobVersionAt, version);
}

void TDataCursor::CopyBlobFieldValues(const uint8_t* source, uint8_t* target, bool tableNumbering) {
  for (const auto& [number, field] : BlobFields(tableNumbering)) {
    const uint8_t* from = source + field->RecordOffset;
    uint8_t* to = target + field->RecordOffset;
    std::memcpy(to + kBlobRefAt, from + kBlobRefAt, 2 * sizeof(int32_t));
    if (RefOf(from) < 0) to[0] = from[0];
  }
}

void TDataCursor::StampBlobVersions(uint8_t* record, bool tableNumbering) {
  TDataTable& table = OpenedTable();
  for (const TOpenBlobField& open : RecordBlobs(record, tableNumbering)) {
    if (!open.Buffer->Modified()) continue;
    const int32_t version = table.NextBlobVersion();
    open.Buffer->SetVersion(version);
    PutInt32LE(open.Slot + kBlobVersionAt, version);
  }
}

bool TDataCursor::WriteOpenBlobs(uint8_t* record, bool tableNumbering) {
  bool written = false;
  for (const TOpenBlobField& open : RecordBlobs(record, tableNumbering)) {
    if (!open.Buffer->Modified()) continue;
    WriteBlob(*open.Buffer);
    written = true;
  }
  return written;
}

void TDataCursor::WriteBlob(TBlobBuffer& buffer) {
  TDataTable& table = OpenedTable();
  const uint8_t level = buffer.Field()->CompressionLevel;
  // The open value stays as the caller sees it: the stored form is a copy.
  std::vector<uint8_t> packed;
  std::span<const uint8_t> stored(buffer.Data());
  if (level != 0 && !buffer.Data().empty()) {
    GetSession().DataEngine().Compress(buffer.Data().data(), buffer.Data().size(), packed, level);
    if (packed.size() > static_cast<size_t>(INT32_MAX)) Raise(VASKOR_COMPRESS);
    stored = packed;
  }
  int32_t first = buffer.FirstBlock();
  // Under the table write lock no other writer moves the files; a restart is taken once.
  TChainStatus status = table.BlobFile().WriteChain(this, first, buffer.Version(), stored);
  if (status != TChainStatus::csDone)
    status = table.BlobFile().WriteChain(this, first, buffer.Version(), stored);
  if (status != TChainStatus::csDone) Raise(VASKOR_MEMOCORRUPT);
  buffer.SetFirstBlock(first);
  buffer.SetModified(false);
  // The next post of the same open value changes words from what is stored now.
  if (IsTextIndexed(table, buffer.Field()->FieldNumber)) buffer.SaveOriginal();
}

void TDataCursor::TransferBlobHandles(uint8_t* record, bool tableNumbering) {
  for (const TOpenBlobField& open : RecordBlobs(record, tableNumbering)) {
    PutChain(open.Slot, open.Buffer->FirstBlock(), open.Buffer->Version());
  }
}

void TDataCursor::WriteRemoteBlobItems(const uint8_t* record) {
  // Only read: the record's fields name the open values.
  std::vector<const TBlobBuffer*> modified;
  for (const TOpenBlobField& open : RecordBlobs(const_cast<uint8_t*>(record), false)) {
    if (open.Buffer->Modified()) modified.push_back(open.Buffer);
  }
  Request().WriteInt32(static_cast<int32_t>(modified.size()));
  for (const TBlobBuffer* buffer : modified) {
    Request().WriteInt32(buffer->RemoteHandle());
    Request().WriteBool(buffer->Transient());
    Request().WriteInt32(buffer->Size());
    // As in the open reply, an empty value carries no bytes item.
    if (buffer->Size() > 0) WriteParam(buffer->Data().data(), buffer->Data().size());
  }
}

void TDataCursor::ReceiveClonedBlobs(uint8_t* record) {
  // The server opened the clone's values in its own cursor; each non-null field carries its reference,
  // and its size and bytes follow in the reply.
  for (const auto& [number, field] : BlobFields(false)) {
    uint8_t* slot = record + field->RecordOffset;
    if (slot[0] == 0) {
      PutChain(slot, 0, 0);
      continue;
    }
    OpenBlobField(*field, record, true, false, kBlobOpenReadWrite);
  }
}

void TDataCursor::FreeTransientBlobs() {
  FreeAllBlobs(false, true);
}

// ---------------------------------------------------------------------------------------------
// What record editing asks of BLOB access

// The images a post writes never hold a handle, not even while the post runs, so that a post that
// fails half-way leaves no handle in a cached record slot: each open value joins the post's list, and
// the image holds a chain reference from the start.

void TDataCursor::TakeOverSlotBlobs(const uint8_t* slot, uint8_t* record) {
  postBlobs_.clear();
  for (const auto& [number, field] : BlobFields(true)) {
    const uint8_t* from = slot + field->RecordOffset;
    uint8_t* to = record + field->RecordOffset;
    TBlobBuffer* buffer = RefOf(to) < 0 ? openBlobs_.Find(RefOf(to)) : nullptr;
    if (buffer != nullptr) {
      if (buffer->FirstBlock() != RefOf(from)) {
        // The record's value goes into the chain of its own slot, never into the one it was read from.
        buffer->SetFirstBlock(RefOf(from));
        buffer->SetModified(true);
      }
      if (!buffer->Modified()) buffer->SetVersion(VersionOf(from));
      postBlobs_.push_back({field->RecordOffset, RefOf(to)});
    }
    // A value the caller did not open has no bytes here: the field takes the slot's chain and version,
    // whatever reference the caller's buffer held.
    PutChain(to, RefOf(from), VersionOf(from));
  }
}

// The stored image is the slot the post writes back to: its chains stand exactly as a new slot's would.
void TDataCursor::KeepStoredBlobReferences(const uint8_t* stored, uint8_t* record) {
  TakeOverSlotBlobs(stored, record);
}

void TDataCursor::EmptyRecordBlobs(uint8_t* image) {
  EmptyBlobFields(image);
  postBlobs_.clear();
  for (const TOpenBlobField& open : RecordBlobs(image, true)) {
    postBlobs_.push_back({static_cast<uint16_t>(open.Slot - image), open.Handle});
    PutChain(open.Slot, open.Buffer->FirstBlock(), open.Buffer->Version());
  }
}

bool TDataCursor::PostRecordBlobs(uint8_t* image, bool replaceChains) {
  // The chains of a reused slot were taken over before the image was written (TakeOverSlotBlobs).
  for (const TOpenBlobField& open : RecordBlobs(image, true)) {
    postBlobs_.push_back({static_cast<uint16_t>(open.Slot - image), open.Handle});
  }
  for (const auto& [number, field] : BlobFields(true)) {
    const int32_t reference = RefOf(image + field->RecordOffset);
    // A negative reference never reaches the file: every one left here must be an open value.
    if (reference < 0 && openBlobs_.Find(reference) == nullptr) Raise(VASKOR_INVALIDBLOBHANDLE);
  }
  TDataTable& table = OpenedTable();
  bool written = false;
  for (const TPostBlob& post : postBlobs_) {
    TBlobBuffer* buffer = openBlobs_.Find(post.Handle);
    if (buffer == nullptr) continue;
    if (buffer->Modified()) {
      buffer->SetVersion(table.NextBlobVersion());
      if (replaceChains && buffer->FirstBlock() != 0) {
        replacedChains_.push_back(buffer->FirstBlock());
        buffer->SetFirstBlock(0);
      }
      WriteBlob(*buffer);
      written = true;
    }
    PutChain(image + post.Offset, buffer->FirstBlock(), buffer->Version());
  }
  postBlobs_.clear();
  FreeAllBlobs(false, true);
  return written;
}

bool TDataCursor::FreeReplacedChains() {
  if (replacedChains_.empty()) return false;
  TBlobFile& file = OpenedTable().BlobFile();
  std::vector<int32_t> chains;
  chains.swap(replacedChains_);
  for (const int32_t first : chains) {
    // Under the table write lock no other writer moves the files; a restart is taken once.
    if (file.FreeChain(this, first) != TChainStatus::csDone &&
        file.FreeChain(this, first) != TChainStatus::csDone)
      Raise(VASKOR_MEMOCORRUPT);
  }
  return true;
}

void TDataCursor::CloneRecordBlob(const TFieldDescriptor& field, const uint8_t* source, uint8_t* target) {
  // The source is opened in a copy of its image, so the cursor's own record never holds a handle.
  std::vector<uint8_t> from(source, source + recordSize_);
  OpenBlobField(field, from.data(), true, true, kBlobOpenReadOnly);
  uint8_t* fromSlot = from.data() + field.RecordOffset;
  TBlobBuffer& value = *ValidateBlobHandle(RefOf(fromSlot));
  try {
    uint8_t* slot = target + field.RecordOffset;
    PutChain(slot, 0, 0);
    OpenBlobField(field, target, true, false, kBlobOpenReadWrite);
    TBlobBuffer& copy = *ValidateBlobHandle(RefOf(slot));
    copy.Data() = value.Data();
    copy.SetModified(true);
    PutHandle(slot, RefOf(slot), copy.Size());
  } catch (...) {
    ReleaseBlob(fromSlot, value);
    throw;
  }
  ReleaseBlob(fromSlot, value);
}

void TDataCursor::VisitOpenMemos(const TFieldDescriptor& field,
                                 const std::function<void(std::string_view, std::string_view)>& visit) {
  for (const TPostBlob& post : postBlobs_) {
    const TBlobBuffer* buffer = openBlobs_.Find(post.Handle);
    if (buffer == nullptr || !buffer->Modified() || !SameField(buffer->Field(), field)) continue;
    const auto text = [](const std::vector<uint8_t>& bytes) {
      return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    visit(text(buffer->Data()), text(buffer->Original()));
  }
}

bool TDataCursor::ReadMemoText(const TFieldDescriptor& field, uint8_t* record, std::string& text) {
  text.clear();
  uint8_t* slot = record + field.RecordOffset;
  if (slot[0] == 0) return false;
  OpenBlobField(field, record, true, true, kBlobOpenReadOnly);
  TBlobBuffer& buffer = *ValidateBlobHandle(RefOf(slot));
  text.assign(buffer.Data().begin(), buffer.Data().end());
  ReleaseBlob(slot, buffer);
  slot[0] = 1;
  return true;
}

}  // namespace vaskor
