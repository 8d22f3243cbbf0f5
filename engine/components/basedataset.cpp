// Base and record datasets (see basedataset.h).
// Invariant: field data moves through a scratch buffer at least as large as both the engine's physical
// size and the field's native size, so neither side can write past the other's buffer.
#include "engine/components/basedataset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/components/engineerror.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/storage/tables/indexdesc.h"

namespace vaskor {

// Presents a cursor's record buffers to the framework as a dataset of exactly one row. A binding
// stores the cursor and the caller's old and current images, opening turns the cursor's
// descriptors into framework fields, and field access then goes through the cursor to the image
// that the dataset state selects. The binding must be in place before the dataset opens, because
// definitions, index data and field numbering come from it. The handle at the end keeps one
// dataset across bindings and rebuilds its fields only when the cursor or the numbering changes.
// BLOB reads take the same route to the record, and the list of modified BLOBs is cleared with
// each binding.
void TVASKORBaseDataSet::AddCursorFieldDef(int32_t fieldNo, const std::string& name, const std::string&,
                                           uint8_t, uint8_t, const std::string&, const std::string&,
                                           const std::string&, bool required, int32_t size, TFieldType type) {
  if (type == ftUnknown) return;
  FieldDefs().BeginUpdate();
  try {
    TFieldDef definition;
    definition.Name = name;
    definition.DataType = type;
    definition.Size = size;
    definition.Required = required && type != ftAutoInc;
    definition.FieldNo = fieldNo;
    FieldDefs().Add(definition);
  } catch (...) {
    // Balances BeginUpdate when Add throws; without it the definitions would stay in an open
    // update after the exception has left.
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

bool TVASKORBaseDataSet::BlobModified(int32_t fieldNo) const {
  return std::find(modifiedBlobs_.begin(), modifiedBlobs_.end(), fieldNo) != modifiedBlobs_.end();
}

// Keeps each field number once, however often the field is written.
void TVASKORBaseDataSet::SetBlobModified(int32_t fieldNo) {
  if (!BlobModified(fieldNo)) modifiedBlobs_.push_back(fieldNo);
}

void TVASKORBaseDataSet::LoadCursorFieldDefs(bool tableRecord) {
  TDataCursor* cursor = Cursor();
  if (cursor == nullptr) return;
  // The cursor's own definitions may be fewer than the table's fields (a live result of some columns);
  // a cursor that numbers its fields as the table does shows each under its stored number.
  const bool ownNumbers = !tableRecord && cursor->ByFieldNumber() && !cursor->IsRemote();
  const auto count = static_cast<int32_t>(tableRecord ? cursor->GetFieldCount() : cursor->FieldDefCount());
  for (int32_t position = 1; position <= count; ++position) {
    const TFieldDescriptor* descriptor =
        tableRecord ? cursor->GetTableFieldDef(position) : cursor->GetFieldDefByPosition(position);
    // A skipped field still uses up its position: with the second of three fields hidden, the
    // definitions carry the numbers 1 and 3, so a position still finds its descriptor in the
    // cursor.
    if (descriptor == nullptr || descriptor->Hidden != 0) continue;
    // A live result showing the columns stored as 2 and 5 gets definitions numbered 2 and 5;
    // without own numbers they would be 1 and 2.
    const int32_t n = ownNumbers ? descriptor->FieldNumber : position;
    TDecodedField field = DecodeFieldDescriptor(*descriptor);
    AddCursorFieldDef(n, field.Name, field.Description, field.Compression, field.CharCase, field.DefaultValue,
                      field.MaxValue, field.MinValue, field.Required, field.Size, field.DataType);
  }
}

// Opens the BLOB, copies it from offset 0 and releases it again. The vector grows but never
// shrinks, so a caller that reuses one must go by the returned size: after a value of 100 bytes,
// one of 10 leaves the vector at 100.
int32_t TVASKORBaseDataSet::GetBlobFieldData(int32_t fieldNo, std::vector<uint8_t>& data) {
  TRecordBuffer record = nullptr;
  if (Cursor() == nullptr || !GetActiveRecordBuffer(record) || record == nullptr) return 0;
  const bool tableNumbering = TableNumbering();
  const int32_t size = Cursor()->OpenBlob(fieldNo, record, false, true, tableNumbering, 1);
  try {
    if (size > 0) {
      if (data.size() < static_cast<size_t>(size)) data.resize(static_cast<size_t>(size));
      Cursor()->GetBlob(fieldNo, record, tableNumbering, size, 0, data.data());
    }
  } catch (...) {
    // The BLOB was opened above, so a failing copy has to release it before the exception travels
    // on.
    Cursor()->FreeBlob(fieldNo, record, false, tableNumbering);
    throw;
  }
  Cursor()->FreeBlob(fieldNo, record, false, tableNumbering);
  return size;
}

void TVASKORBaseDataSet::CloseBlob(TField& field) {
  TRecordBuffer record = nullptr;
  if (Cursor() != nullptr && GetActiveRecordBuffer(record) && record != nullptr)
    Cursor()->FreeBlob(field.FieldNo(), record, false, TableNumbering());
}

// ---- Record dataset

TVASKORRecordDataSet::~TVASKORRecordDataSet() {
  // Closing here, while the object is still a record dataset, lets virtual calls reach this
  // class's overrides such as InternalClose. From a base destructor they would no longer dispatch
  // here.
  Close();
}

void TVASKORRecordDataSet::SetBinding(TDataCursor* cursor, int32_t recordNumber, bool tableRecord,
                                      uint8_t* oldRecord, uint8_t* record) {
  SetCursor(cursor);
  // The marks name BLOBs written in the previous record; kept, they would make a stream on the new
  // record take its BLOB for one already open.
  ClearBlobsModified();
  recordNumber_ = recordNumber;
  tableRecord_ = tableRecord;
  oldRecord_ = oldRecord;
  record_ = record;
}

// Returns true even when the chosen pointer is null, so callers must test the buffer as well as
// the result.
bool TVASKORRecordDataSet::GetActiveRecordBuffer(TRecordBuffer& buffer) {
  buffer = State() == dsOldValue ? oldRecord_ : record_;
  return true;
}

void TVASKORRecordDataSet::InternalInitFieldDefs() {
  // Loading only adds definitions, so without the clearing a second initialisation would list each
  // field twice.
  ClearFieldDefs();
  LoadCursorFieldDefs(tableRecord_);
}

void TVASKORRecordDataSet::InternalOpen() {
  TDataCursor* cursor = Cursor();
  if (cursor != nullptr) {
    InitFieldDefs();
    uint8_t number = cursor->ActiveIndex();
    // With no index active, the primary index stands in, so GetIsIndexField still has key fields
    // to answer from.
    if (number == kPhysicalOrder || number == kNoActiveIndex) number = kPrimaryIndexNumber;
    const TIndexDescriptor& index = cursor->GetIndexDef(number);
    // The index's own count is capped at the 128 entries of the array that the loop below fills.
    indexFieldCount_ = std::min<int32_t>(index.FieldCount, static_cast<int32_t>(indexFields_.size()));
    for (int32_t i = 0; i < indexFieldCount_; ++i)
      indexFields_[static_cast<size_t>(i)] = index.FieldNumbers[static_cast<size_t>(i)];
    indexCaseInsensitive_ = index.CaseInsensitive != 0;
    indexKeySize_ = index.KeySize;
  }
  // Fields that already exist are kept. The flag records that the fields were made here, and
  // InternalClose destroys them only when it is set.
  if (FieldCount() == 0) {
    CreateFields();
    SetDefaultFields(true);
  }
  BindFields(true);
  opened_ = true;
  position_ = 0;
}

void TVASKORRecordDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) {
    DestroyFields();
    SetDefaultFields(false);
  }
  indexFields_.fill(0);
  indexFieldCount_ = 0;
  indexCaseInsensitive_ = false;
  indexKeySize_ = 0;
  opened_ = false;
}

// Only the position moves; the buffer argument is ignored because fields read the bound image
// directly. From 0 after opening, gmNext gives 1 and grOK, the next one 2 and grEOF; gmPrior then
// returns to 1 with grOK, and once more to 0 with grBOF.
TGetResult TVASKORRecordDataSet::GetRecord(TRecordBuffer, TGetMode mode, bool) {
  if (Cursor() == nullptr) return grError;
  switch (mode) {
    case gmCurrent:
      return position_ == 1 ? grOK : position_ > 1 ? grEOF : grBOF;
    case gmNext:
      return ++position_ <= 1 ? grOK : grEOF;
    case gmPrior:
      return --position_ < 1 ? grBOF : grOK;
  }
  return grError;
}

int32_t TVASKORRecordDataSet::GetRecordSize() {
  return Cursor() != nullptr ? Cursor()->GetRecordSize() : 0;
}

// Uses the cursor without a null test, so callers check it first. An unknown field yields 0, which
// leaves the framework's data size to decide the scratch size.
int32_t TVASKORRecordDataSet::PhysicalSize(int32_t fieldNo) const {
  TDataCursor* cursor = Cursor();
  const TFieldDescriptor* descriptor =
      tableRecord_ ? cursor->GetTableFieldDef(fieldNo) : cursor->GetFieldDef(fieldNo);
  return descriptor != nullptr ? descriptor->PhysicalSize : 0;
}

bool TVASKORRecordDataSet::GetFieldData(TField& field, void* buffer) {
  if (Cursor() == nullptr || field.FieldNo() <= 0) return false;
  // A field of 4 physical bytes and a data size of 8 gets 9 zeroed bytes, so what the engine
  // leaves unwritten reaches the caller as zeros.
  std::vector<uint8_t> scratch(
      static_cast<size_t>(std::max(PhysicalSize(field.FieldNo()), field.DataSize())) + 1, 0);
  if (!GetFieldData(field.FieldNo(), scratch.data())) return false;
  // A null buffer turns the call into a pure test for null: the value is fetched, but only the
  // result is reported.
  if (buffer != nullptr) std::memcpy(buffer, scratch.data(), static_cast<size_t>(field.DataSize()));
  return true;
}

bool TVASKORRecordDataSet::GetFieldData(int32_t fieldNo, void* buffer) {
  TRecordBuffer record = nullptr;
  GetActiveRecordBuffer(record);
  // An insert has no old record: its old values are null.
  if (record == nullptr || Cursor() == nullptr) return false;
  bool isNull = true;
  if (tableRecord_)
    Cursor()->GetTableField(fieldNo, record, isNull, buffer);
  else
    Cursor()->GetField(fieldNo, record, isNull, buffer);
  return !isNull;
}

void TVASKORRecordDataSet::SetFieldData(TField& field, const void* buffer) {
  // Assignments in other states are dropped silently. The three accepted states also exclude
  // dsOldValue, so the buffer fetched below is the current image and the old one is never written.
  if (State() != dsEdit && State() != dsInsert && State() != dsSetKey) return;
  if (field.FieldNo() <= 0 || Cursor() == nullptr) return;
  TRecordBuffer record = nullptr;
  GetActiveRecordBuffer(record);
  if (record == nullptr) return;
  std::vector<uint8_t> scratch;
  if (buffer != nullptr) {
    scratch.assign(static_cast<size_t>(std::max(PhysicalSize(field.FieldNo()), field.DataSize())) + 1, 0);
    std::memcpy(scratch.data(), buffer, static_cast<size_t>(field.DataSize()));
  }
  // A null buffer is handed on as a null value pointer instead of a zeroed scratch, which keeps it
  // distinct from a value of zero bytes.
  const void* value = buffer != nullptr ? scratch.data() : nullptr;
  if (tableRecord_)
    Cursor()->PutTableField(field.FieldNo(), record, false, value);
  else
    Cursor()->PutField(field.FieldNo(), record, false, false, value);
  // Sent after the cursor has taken the value, so a listener that reads the field sees the new
  // one.
  DataEvent(deFieldChange, &field);
}

bool TVASKORRecordDataSet::GetIsIndexField(const TField& field) const {
  for (int32_t i = 0; i < indexFieldCount_; ++i)
    if (indexFields_[static_cast<size_t>(i)] == field.FieldNo()) return true;
  return false;
}

// ---- Record handle

void TVASKORRecord::Bind(TDataCursor* cursor, int32_t recordNumber, bool tableRecord, uint8_t* oldRecord,
                         uint8_t* record) {
  // Compared before SetBinding overwrites both values; afterwards the test would always hold.
  bool sameFields = dataSet_->Cursor() == cursor && dataSet_->TableRecord() == tableRecord;
  // Closing comes before the new binding, so the old fields are unbound while their own cursor is
  // still set.
  if (dataSet_->Active() && !sameFields) dataSet_->Close();
  dataSet_->SetBinding(cursor, recordNumber, tableRecord, oldRecord, record);
  if (dataSet_->Active()) {
    dataSet_->Refresh();
    dataSet_->First();
  } else {
    dataSet_->Open();
  }
}

void TVASKORRecord::EndEdit() {
  if (dataSet_->State() != dsEdit) return;
  // Posting has nothing to store, as InternalPost is empty and assigned values already sit in the
  // caller's buffer; what matters here is leaving edit state.
  if (dataSet_->Modified())
    dataSet_->Post();
  else
    dataSet_->Cancel();
}

}  // namespace vaskor
