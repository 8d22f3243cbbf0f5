// The BLOB stream (see blobstream.h).
// Invariant: a value this stream modified stays open in the record buffer for the post; any other is
// released when the stream ends.
#include "engine/components/blobstream.h"

#include <cstdint>

#include "engine/components/basedataset.h"
#include "engine/components/vaskordataset.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

// Gives stream access to one BLOB field by passing offsets and byte counts to the dataset's
// cursor. Construction picks the record buffer, opens the BLOB and settles whether writing is
// allowed, and the later calls rely on those results. Writes and resizes set a modified flag,
// which the destructor passes to the dataset before deciding whether to release the BLOB. The
// record pointer is taken once, so the stream must end before that buffer or the dataset goes
// away.
TVASKORBlobStream::TVASKORBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field),
      dataSet_(dynamic_cast<TVASKORBaseDataSet*>(&field.DataSet())),
      fieldNo_(field.FieldNo()) {
  if (dataSet_ == nullptr) DatabaseError("Table is not in edit or insert mode");
  // Without a record the stream stays unopened: reads and writes then return 0 and resizing does
  // nothing, with no error raised.
  if (!dataSet_->GetActiveRecordBuffer(record_) || record_ == nullptr) {
    record_ = nullptr;
    return;
  }
  const TDataSetState state = dataSet_->State();
  const bool viewing = state == dsFilter || state == dsOldValue;
  bool write = mode != bmRead;
  if (write) {
    if (field.ReadOnly()) DatabaseErrorFmt("Field '%s' cannot be modified", field.FieldName());
    const bool editing = state == dsEdit || state == dsInsert || state == dsSetKey;
    // A TVASKORDataSet refuses writing outside an edit; other datasets, such as the record dataset
    // of trigger events, continue as readers.
    if (dynamic_cast<TVASKORDataSet*>(dataSet_) != nullptr) {
      if (!editing) DatabaseError("Table is not in edit or insert mode");
    } else if (!editing) {
      write = false;  // falls back to reading; writes are then refused
    }
  }
  TDataCursor* cursor = dataSet_->Cursor();
  if (cursor == nullptr) return;
  // A BLOB modified earlier in this edit is still open in the record, so it is not opened again.
  // The viewing states may look at a different buffer, which that mark says nothing about, so they
  // open it regardless.
  if (viewing || !dataSet_->BlobModified(fieldNo_))
    cursor->OpenBlob(fieldNo_, record_, false, true, dataSet_->TableNumbering(), write ? 2 : 1);
  opened_ = true;
  writable_ = write;
  // bmWrite starts from an empty value, while bmReadWrite keeps the stored bytes for partial
  // changes.
  if (mode == bmWrite && write) cursor->TruncateBlob(fieldNo_, record_, dataSet_->TableNumbering(), 0);
}

TVASKORBlobStream::~TVASKORBlobStream() {
  if (!opened_) return;
  const TDataSetState state = dataSet_->State();
  // Marked before the test below, so that a value this stream wrote is not released there.
  if (modified_) dataSet_->SetBlobModified(fieldNo_);
  try {
    if (state == dsFilter || state == dsOldValue || !dataSet_->BlobModified(fieldNo_))
      dataSet_->Cursor()->FreeBlob(fieldNo_, record_, false, dataSet_->TableNumbering());
    if (modified_) dataSet_->DataEvent(deFieldChange, &field_);
  } catch (...) {
    // A destructor must not throw; the failure of releasing is the engine's to report later.
  }
}

void TVASKORBlobStream::CheckWritable() const {
  // A stream that fell back to reading must not pretend a write happened.
  if (!writable_) dataSet_->Cursor()->RaiseError(VASKOR_OSEACCES);
}

int32_t TVASKORBlobStream::Read(void* buffer, int32_t count) {
  if (!opened_ || dataSet_->Cursor() == nullptr || count <= 0) return 0;
  int32_t read =
      dataSet_->Cursor()->GetBlob(fieldNo_, record_, dataSet_->TableNumbering(), count, position_, buffer);
  // Advances by what the cursor delivered, which may be less than was asked for.
  position_ += read;
  return read;
}

int32_t TVASKORBlobStream::Write(const void* buffer, int32_t count) {
  if (!opened_) return 0;
  CheckWritable();
  dataSet_->Cursor()->PutBlob(fieldNo_, record_, dataSet_->TableNumbering(), count, buffer, position_);
  position_ += count;
  modified_ = true;
  return count;
}

int32_t TVASKORBlobStream::Seek(int32_t offset, int origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  // The sum is formed in 64 bits: position 2147483647 plus 1 gives 2147483648, which the range
  // test rejects, where 32 bits would overflow.
  int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) {
    if (dataSet_->Cursor() != nullptr) dataSet_->Cursor()->RaiseError(VASKOR_INVALIDBLOBOFFSET);
    DatabaseError("Invalid BLOB offset");
  }
  position_ = static_cast<int32_t>(target);
  return position_;
}

int32_t TVASKORBlobStream::Size() {
  if (!opened_) return 0;
  return dataSet_->Cursor()->GetBlobSize(fieldNo_, record_, dataSet_->TableNumbering());
}

void TVASKORBlobStream::SetSize(int32_t size) {
  if (!opened_) return;
  int32_t current = Size();
  // An unchanged size returns before the write check, so a reading stream accepts it and the value
  // is not marked modified.
  if (size == current) return;
  CheckWritable();
  // Grows with zero bytes or cuts.
  dataSet_->Cursor()->TruncateBlob(fieldNo_, record_, dataSet_->TableNumbering(), size);
  modified_ = true;
}

void TVASKORBlobStream::Truncate() {
  if (!opened_) return;
  CheckWritable();
  dataSet_->Cursor()->TruncateBlob(fieldNo_, record_, dataSet_->TableNumbering(), position_);
  // Set even when the position is already at the end, unlike SetSize with an equal size.
  modified_ = true;
}

}  // namespace vaskor
