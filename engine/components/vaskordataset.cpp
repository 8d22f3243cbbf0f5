// The dataset over a table cursor (see vaskordataset.h).
// Invariant: a record buffer is laid out as
//   offset 0                 record image (the cursor's record size)
//   recordInfoOffset_        int32 logical record number (kUncounted until read), uint8 bookmark flag
//   bookmarkOffset_          the cursor's bookmark (its bookmark size)
#include "engine/components/vaskordataset.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "engine/components/engineerror.h"
#include "engine/components/engineinstance.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/engine.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

namespace {

constexpr int32_t kRecordInfoSize = 8;
// The logical number of a fetched record is left to the first reader: computing it costs a count over
// the index, which the row loop must not pay.
constexpr int32_t kUncounted = std::numeric_limits<int32_t>::min();

}  // namespace

TVASKORDataSet::~TVASKORDataSet() {
  SetUpdateObject(nullptr);
  Close();
  for (TRecordBuffer buffer : spareBuffers_) delete[] buffer;
}

// ---- Provider support

void TVASKORDataSet::PSReset() {
  if (Cursor() != nullptr) Cursor()->Refresh();
}

bool TVASKORDataSet::PSUpdateRecord(TUpdateKind kind, TDataSet& delta) {
  if (!OnUpdateRecord) return false;
  TUpdateAction action = uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == uaApplied;
}

std::unique_ptr<EUpdateError> TVASKORDataSet::PSGetUpdateException(const std::exception& error,
                                                                   const EUpdateError* previous) {
  const auto* engineError = dynamic_cast<const EVASKOREngineError*>(&error);
  if (engineError == nullptr) return nullptr;
  return std::make_unique<EUpdateError>(engineError->Message(), engineError->ErrorCode,
                                        previous != nullptr ? previous->ErrorCode : 0);
}

void TVASKORDataSet::SetUpdateObject(TVASKORDataSetUpdateObject* value) {
  if (value == updateObject_) return;
  if (updateObject_ != nullptr && updateObject_->GetDataSet() == this) updateObject_->SetDataSet(nullptr);
  updateObject_ = value;
  if (value == nullptr) return;
  if (TVASKORDataSet* other = value->GetDataSet(); other != nullptr && other != this)
    other->SetUpdateObject(nullptr);
  value->SetDataSet(this);
}

void TVASKORDataSet::DestroyCursor(TDataCursor* cursor) {
  cursor->CloseCursor();
  cursor->Destroy();
}

// ---- Buffers

int32_t& TVASKORDataSet::RecordNumberOf(TRecordBuffer buffer) const {
  // The record info sits at an offset of the zero-filled buffer that new[] aligns for int32.
  return *reinterpret_cast<int32_t*>(buffer + recordInfoOffset_);
}

void TVASKORDataSet::ComputeOffsets() {
  bookmarkSize_ = Cursor()->GetBookmarkSize();
  recordSize_ = Cursor()->GetRecordSize();
  // Rounded up so the record number of the record info is aligned.
  recordInfoOffset_ = (recordSize_ + 3) & ~3;
  bookmarkOffset_ = recordInfoOffset_ + kRecordInfoSize;
  // Room for the longest bookmark of any index, so a switch of the active index keeps the buffers.
  bufferSize_ = bookmarkOffset_ + std::max(bookmarkSize_, kKeyBufferSize);
  NoteBookmarkSize();
}

void TVASKORDataSet::NoteBookmarkSize() {
  writtenExtent_ = std::max(writtenExtent_, bookmarkOffset_ + bookmarkSize_);
}

TRecordBuffer TVASKORDataSet::AllocRecordBuffer() {
  TRecordBuffer buffer = nullptr;
  if (!spareBuffers_.empty() && spareSize_ == bufferSize_) {
    buffer = spareBuffers_.back();
    spareBuffers_.pop_back();
    std::memset(buffer, 0, static_cast<size_t>(std::min(writtenExtent_, bufferSize_)));
  } else {
    buffer = new uint8_t[bufferSize_]();
  }
  buffers_.push_back(buffer);
  return buffer;
}

void TVASKORDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  auto at = std::find(buffers_.begin(), buffers_.end(), buffer);
  if (at != buffers_.end()) {
    buffers_.erase(at);
    SpareBuffer(buffer);
  } else {
    delete[] buffer;
  }
  buffer = nullptr;
}

void TVASKORDataSet::FreeBuffers() {
  for (TRecordBuffer buffer : buffers_) SpareBuffer(buffer);
  buffers_.clear();
}

void TVASKORDataSet::SpareBuffer(TRecordBuffer buffer) {
  // Only buffers of one size are kept: a layout that changed frees the others.
  if (spareSize_ != bufferSize_) {
    for (TRecordBuffer spare : spareBuffers_) delete[] spare;
    spareBuffers_.clear();
    spareSize_ = bufferSize_;
  }
  spareBuffers_.push_back(buffer);
}

bool TVASKORDataSet::GetActiveRecordBuffer(TRecordBuffer& buffer) {
  buffer = nullptr;
  switch (State()) {
    case dsOldValue:
      buffer = oldValues_.Data();
      break;
    case dsFilter:
      buffer = filterTarget_ != nullptr ? filterTarget_ : filterRecord_.Data();
      break;
    case dsSetKey:
      buffer = keys_.empty() ? nullptr : KeyRecord(currentKey_);
      break;
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      buffer = ActiveBuffer();
      break;
    case dsBrowse:
      if (!IsEmpty()) buffer = ActiveBuffer();
      break;
    default:
      break;
  }
  return buffer != nullptr;
}

// ---- Open and close

void TVASKORDataSet::InternalOpen() {
  TDataCursor* cursor = CreateCursor();
  if (cursor == nullptr) DatabaseError("Error creating table handle");
  SetCursor(cursor);
  try {
    canModify_ = !cursor->ReadOnly();
    InternalInitFieldDefs();
    if (FieldCount() == 0) {
      CreateFields();
      SetDefaultFields(true);
    }
    BindFields(true);
    computedFields_.clear();
    for (int i = 0; i < FieldCount(); ++i)
      if (const TFieldDescriptor* descriptor =
              Fields(i).FieldNo() > 0 ? cursor->GetFieldDef(Fields(i).FieldNo()) : nullptr;
          descriptor != nullptr && descriptor->Computed != 0)
        computedFields_.push_back(&Fields(i));
    ApplyDisplayLabels();
    SetFieldOrigins();
    ComputeOffsets();
    oldValues_.Open(static_cast<size_t>(bufferSize_));
    filterRecord_.Open(static_cast<size_t>(bufferSize_));
    candidate_.Open(static_cast<size_t>(bufferSize_));
    filterTarget_ = nullptr;
    ReadIndexInfo();
    keys_.assign(KeyBufferSize() * 2 * kKeyBufferCount, 0);
    for (int key = 0; key < 2 * kKeyBufferCount; ++key) cursor->ClearRecordBuffer(KeyRecord(key));
    currentKey_ = kiLookup;
    size_t largest = 1;
    // By position: a live result of some columns holds fewer definitions than its table has fields.
    for (size_t position = 1; position <= cursor->FieldDefCount(); ++position)
      if (const TFieldDescriptor* descriptor = cursor->GetFieldDefByPosition(static_cast<int32_t>(position));
          descriptor != nullptr)
        largest = std::max<size_t>(largest, descriptor->PhysicalSize);
    for (int i = 0; i < FieldCount(); ++i)
      largest = std::max<size_t>(largest, static_cast<size_t>(Fields(i).DataSize()));
    scratch_.assign(largest + 1, 0);
    cursor->SetReadAheadCount(readAheadCount_);
    ApplyIndexSettings();
    if (Filtered()) ActivateFilters();
    // The open's first read (First) sets the cursor to its beginning.
  } catch (...) {
    InternalClose();
    throw;
  }
}

void TVASKORDataSet::InternalClose() {
  BindFields(false);
  // The next open of the same layout takes them back (a prepared query opened again and again).
  if (DefaultFields()) {
    SetFieldsAside();
    SetDefaultFields(false);
  }
  FreeBuffers();
  oldValues_.Close();
  filterRecord_.Close();
  candidate_.Close();
  filterTarget_ = nullptr;
  keys_.clear();
  indexFieldCount_ = 0;
  computedFields_.clear();
  // The cursor drops its filters when it closes.
  expressionFilter_ = nullptr;
  callbackFilter_ = nullptr;
  filterForFind_ = false;
  scratch_.clear();
  if (TDataCursor* cursor = Cursor(); cursor != nullptr) {
    SetCursor(nullptr);
    DestroyCursor(cursor);
  }
}

// ---- Fetching and navigation

TGetResult TVASKORDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr) return grError;
  int32_t code = 0;
  std::string message;
  try {
    switch (mode) {
      case gmCurrent:
        code = cursor->GetCurRecord(buffer, false);
        break;
      case gmNext:
        code = cursor->GetNextRecord(buffer);
        break;
      case gmPrior:
        code = cursor->GetPriorRecord(buffer);
        break;
    }
  } catch (const EDatabaseError& error) {
    code = TDataEngine::GetErrorCode(error);
    message = error.Message();
  }
  switch (code) {
    case 0:
      FlagOf(buffer) = bfCurrent;
      RecordNumberOf(buffer) = kUncounted;
      cursor->GetBookmark(BookmarkOf(buffer));
      return grOK;
    case VASKOR_BOF:
      RecordNumberOf(buffer) = cursor->GetRecordNumber();
      return grBOF;
    case VASKOR_EOF:
      RecordNumberOf(buffer) = cursor->GetRecordNumber();
      return grEOF;
    default:
      RecordNumberOf(buffer) = cursor->GetRecordNumber();
      if (doCheck) cursor->RaiseError(static_cast<uint16_t>(code), message);
      return grError;
  }
}

void TVASKORDataSet::InternalFirst() {
  Cursor()->SetToBegin();
}

void TVASKORDataSet::InternalLast() {
  Cursor()->SetToEnd();
}

void TVASKORDataSet::InternalRefresh() {
  SyncCursor();
  Cursor()->Refresh();
}

bool TVASKORDataSet::SyncCursor() {
  TRecordBuffer buffer = ActiveBuffer();
  if (buffer == nullptr || IsEmpty() || FlagOf(buffer) != bfCurrent) return false;
  return Cursor()->SetToBookmark(BookmarkOf(buffer), false, false);
}

int32_t TVASKORDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer buffer = nullptr;
  if (!GetActiveRecordBuffer(buffer) || State() == dsOldValue) return 0;
  int32_t& number = RecordNumberOf(buffer);
  if (number == kUncounted) {
    SyncCursor();
    number = Cursor()->GetRecordNumber();
  }
  return number;
}

void TVASKORDataSet::SetRecNo(int32_t value) {
  CheckBrowseMode();
  if (value == GetRecNo()) return;
  DoBeforeScroll();
  Cursor()->SetToRecNo(value);
  Resync();
  DoAfterScroll();
}

int32_t TVASKORDataSet::GetRecordCount() {
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr) return 0;
  // Counting the records a filter passes costs a walk; unless asked for, the table's count stands in.
  if (!GetEngineInstance().FilterRecordCounts() && cursor->Filters().Active)
    return cursor->GetTotalRecordCount();
  return cursor->GetRecordCount();
}

bool TVASKORDataSet::IsSequenced() {
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr) return false;
  return !(GetEngineInstance().FilterRecordCounts() && cursor->Filters().Active);
}

bool TVASKORDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr || IsEmpty() || ActiveBuffer() == nullptr || FlagOf(ActiveBuffer()) != bfCurrent)
    return false;
  SyncCursor();
  return cursor->GetCurRecord(buffer, false) == 0;
}

void TVASKORDataSet::SetBlockReadSize(int32_t value) {
  if (value <= 0 || value == readAheadCount_) return;
  readAheadCount_ = value;
  if (Cursor() != nullptr) Cursor()->SetReadAheadCount(value);
}

// ---- Field presentation

void TVASKORDataSet::SetAutoDisplayLabels(bool value) {
  if (value == autoDisplayLabels_) return;
  autoDisplayLabels_ = value;
  if (Cursor() != nullptr) ApplyDisplayLabels();
}

void TVASKORDataSet::ApplyDisplayLabels() {
  if (!autoDisplayLabels_) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField& field = Fields(i);
    const TFieldDescriptor* descriptor =
        field.FieldNo() > 0 ? Cursor()->GetFieldDef(field.FieldNo()) : nullptr;
    if (descriptor != nullptr && !descriptor->Description.empty())
      field.SetDisplayLabel(descriptor->Description);
  }
}

void TVASKORDataSet::SetFieldOrigins() {
  for (int i = 0; i < FieldCount(); ++i) {
    TField& field = Fields(i);
    if (const TFieldDescriptor* descriptor =
            field.FieldNo() > 0 ? Cursor()->GetFieldDef(field.FieldNo()) : nullptr;
        descriptor != nullptr)
      field.SetOrigin(descriptor->Origin);
  }
}

int32_t TVASKORDataSet::GetCursorRecordCount() {
  CheckActive();
  return Cursor() != nullptr ? Cursor()->GetRecordCount() : 0;
}

// ---- Bookmarks

std::vector<uint8_t> TVASKORDataSet::GetBookmark() {
  CheckActive();
  TRecordBuffer buffer = ActiveBuffer();
  if (IsEmpty() || buffer == nullptr || FlagOf(buffer) != bfCurrent) return {};
  return {BookmarkOf(buffer), BookmarkOf(buffer) + bookmarkSize_};
}

void TVASKORDataSet::GotoBookmark(const std::vector<uint8_t>& bookmark) {
  CheckBrowseMode();
  if (bookmark.size() != static_cast<size_t>(bookmarkSize_)) DatabaseError("Record not found");
  Cursor()->SetToBookmark(bookmark.data(), false, false);
  Resync();
}

int TVASKORDataSet::CompareBookmarks(const uint8_t* left, const uint8_t* right) const {
  if (left == nullptr && right == nullptr) return 0;
  if (right == nullptr) return -1;
  if (left == nullptr) return 1;
  if (Cursor() == nullptr) return 0;
  int result = Cursor()->CompareBookmarks(left, right);
  return result == 2 ? 0 : result;
}

bool TVASKORDataSet::BookmarkValid(const uint8_t* bookmark) {
  if (Cursor() == nullptr || bookmark == nullptr) return false;
  return Cursor()->SetToBookmark(bookmark, false, false);
}

// ---- Field values

bool TVASKORDataSet::GetFieldData(TField& field, void* buffer) {
  if (field.FieldNo() <= 0 || Cursor() == nullptr) return false;
  if (!GetFieldData(field.FieldNo(), scratch_.data())) return false;
  if (buffer != nullptr) std::memcpy(buffer, scratch_.data(), static_cast<size_t>(field.DataSize()));
  return true;
}

bool TVASKORDataSet::GetFieldData(int32_t fieldNo, void* buffer) {
  TRecordBuffer record = nullptr;
  // Without a record there is no value, rather than a read of a buffer that is not there.
  if (Cursor() == nullptr || !GetActiveRecordBuffer(record)) return false;
  bool isNull = true;
  Cursor()->GetField(fieldNo, record, isNull, buffer);
  return !isNull;
}

void TVASKORDataSet::SetFieldData(TField& field, const void* buffer) {
  TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsNewValue && state != dsFilter)
    DatabaseError("Table is not in edit or insert mode");
  if (state == dsSetKey && (field.FieldNo() <= 0 || (indexFieldCount_ > 0 && !GetIsIndexField(field))))
    DatabaseErrorFmt("Field '%s' is not in the current index", field.FieldName());
  if (field.FieldNo() <= 0 || Cursor() == nullptr) return;
  if (field.ReadOnly() && state != dsSetKey && state != dsFilter)
    DatabaseErrorFmt("Field '%s' cannot be modified", field.FieldName());
  TRecordBuffer record = nullptr;
  if (!GetActiveRecordBuffer(record)) return;
  const void* value = nullptr;
  if (buffer != nullptr) {
    // The engine may read a field's whole physical size; the native value can be shorter.
    size_t size = static_cast<size_t>(field.DataSize());
    std::memcpy(scratch_.data(), buffer, size);
    std::memset(scratch_.data() + size, 0, scratch_.size() - size);
    value = scratch_.data();
  }
  Cursor()->PutField(field.FieldNo(), record, false, false, value);
  if (state != dsNewValue && state != dsFilter) {
    DataEvent(deFieldChange, &field);
    for (TField* computed : computedFields_) DataEvent(deFieldChange, computed);
  }
}

// ---- Editing

void TVASKORDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // The buffer still holds the current record, whose bookmark puts the cursor back on it.
  bool copied = false;
  if (copyOnAppend_ && !IsEmpty() && FlagOf(buffer) == bfCurrent) {
    SyncCursor();
    copied = Cursor()->CloneCurRecord(buffer) == 0;
  }
  if (!copied) Cursor()->InitRecord(buffer);
  std::memset(buffer + recordInfoOffset_, 0, static_cast<size_t>(bufferSize_ - recordInfoOffset_));
  FlagOf(buffer) = bfInserted;
  RecordNumberOf(buffer) = 0;
  ClearBlobsModified();
  if (copied)
    std::memcpy(oldValues_.Data(), buffer, static_cast<size_t>(recordSize_));
  else
    std::memset(oldValues_.Data(), 0, oldValues_.Size());
}

void TVASKORDataSet::InternalEdit() {
  ClearBlobsModified();
  SyncCursor();
  TRecordBuffer buffer = ActiveBuffer();
  int32_t code = Cursor()->GetCurRecord(buffer, true);
  std::memcpy(oldValues_.Data(), buffer, recordSize_);
  Cursor()->RaiseError(static_cast<uint16_t>(code));
}

void TVASKORDataSet::InternalPost() {
  if (State() == dsEdit)
    Cursor()->ModifyRecord(ActiveBuffer(), true, true);
  else
    Cursor()->AppendRecord(ActiveBuffer(), true, true);
  ClearBlobsModified();
}

void TVASKORDataSet::InternalCancel() {
  if (State() == dsEdit) Cursor()->CancelRecord();
  Cursor()->FreeUnmodifiedBlobs(ActiveBuffer());
  ClearBlobsModified();
}

void TVASKORDataSet::InternalDelete() {
  SyncCursor();
  std::memcpy(oldValues_.Data(), ActiveBuffer(), recordSize_);
  InternalCancel();
  Cursor()->DeleteRecord(ActiveBuffer(), true);
}

}  // namespace vaskor
