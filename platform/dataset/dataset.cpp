// The dataset's state machine over the record-buffer hooks (see dataset.h).
// Invariant: the active buffer always holds the current record in browse state; a move that fails
// fetches into the spare buffer only, so the current record is kept.
#include "platform/dataset/dataset.h"

#include <utility>

#include "platform/dataset/datasource.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

// The loop walks a copy of dataSources_, so a source that leaves the list during its SetDataSet
// call cannot upset the iteration.
TDataSet::~TDataSet() {
  // A concrete dataset closes itself in its own destructor, while its hooks still exist.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->SetDataSet(nullptr);
  DestroyFields();
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) throw EDatabaseError("Cannot perform this operation on a closed dataset");
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) throw EDatabaseError("Cannot perform this operation on an open dataset");
}

// Settles pending work before a move or a new operation: a changed record is posted, an untouched
// one cancelled, and key editing ends as accepted. If the Post throws, the caller stops before it
// has moved.
void TDataSet::CheckBrowseMode() {
  CheckActive();
  if (state_ == dsEdit || state_ == dsInsert) {
    if (modified_)
      Post();
    else
      Cancel();
  } else if (state_ == dsSetKey) {
    Post();
  }
}

void TDataSet::SetActive(bool value) {
  if (HasState(csLoading)) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) {
    DoEvent(BeforeOpen);
    try {
      OpenCursor();
    } catch (...) {
      // The open may have failed before or after the buffers were allocated. CloseCursor tests
      // each buffer and the cursor itself, so it undoes just the part that was done; AfterOpen is
      // not fired.
      state_ = dsInactive;
      CloseCursor();
      throw;
    }
    DataEvent(deActiveChange, nullptr);
    DoEvent(AfterOpen);
  } else {
    DoEvent(BeforeClose);
    // BeforeClose has run in the old state, so a handler could still post there. Nothing after it
    // posts: a pending edit goes with the buffers.
    state_ = dsInactive;
    CloseCursor();
    DataEvent(deActiveChange, nullptr);
    DoEvent(AfterClose);
  }
}

void TDataSet::OpenCursor() {
  state_ = dsOpening;
  InternalOpen();
  activeBuffer_ = AllocRecordBuffer();
  spareBuffer_ = AllocRecordBuffer();
  state_ = dsBrowse;
  modified_ = false;
  // Needs both buffers, since Fetch reads into the spare and swaps. With no records, First leaves
  // bof_ and eof_ both true.
  First();
}

void TDataSet::CloseCursor() {
  if (activeBuffer_ != nullptr) FreeRecordBuffer(activeBuffer_);
  if (spareBuffer_ != nullptr) FreeRecordBuffer(spareBuffer_);
  activeBuffer_ = nullptr;
  spareBuffer_ = nullptr;
  bof_ = eof_ = true;
  modified_ = false;
  if (IsCursorOpen()) InternalClose();
}

// Restores the saved state on return and on an exception alike, so nested calls unwind in order.
void TDataSet::WithTempState(TDataSetState temp, const std::function<void()>& body) {
  TDataSetState saved = state_;
  state_ = temp;
  try {
    body();
  } catch (...) {
    state_ = saved;
    throw;
  }
  state_ = saved;
}

void TDataSet::InitFieldDefs() {
  if (!fieldDefs_.Updating()) InternalInitFieldDefs();
}

// Reuses the fields set aside when they match the definitions one by one in order, so TField
// pointers held elsewhere stay valid. With ID and Name aside, definitions ID, Name, City run out
// of fields at City and all are built anew; with only ID defined, next stops at 1 of 2 and they
// are rebuilt too.
void TDataSet::CreateFields() {
  std::vector<std::unique_ptr<TField>> aside = std::move(asideFields_);
  asideFields_.clear();
  size_t next = 0;
  bool same = true;
  for (int i = 0; i < fieldDefs_.Count() && same; ++i) {
    const TFieldDef& definition = fieldDefs_[i];
    // Such a definition gets no field in the loop below either, so it must not use up one set
    // aside.
    if (definition.DataType == ftUnknown) continue;
    const TField* field = next < aside.size() ? aside[next++].get() : nullptr;
    same = field != nullptr && field->FieldName() == definition.Name &&
           field->DataType() == definition.DataType && field->Size() == definition.Size &&
           field->FieldNo() == definition.FieldNo && field->Required() == definition.Required;
  }
  if (same && next == aside.size() && !aside.empty()) {
    // What the last open gave them goes, as a fresh field has none of it.
    for (const auto& field : aside) {
      field->SetReadOnly(false);
      field->SetDisplayLabel({});
      field->SetOrigin({});
    }
    fields_ = std::move(aside);
    return;
  }
  for (int i = 0; i < fieldDefs_.Count(); ++i)
    if (fieldDefs_[i].DataType != ftUnknown)
      fields_.push_back(std::make_unique<TField>(*this, fieldDefs_[i]));
}

void TDataSet::DestroyFields() {
  fields_.clear();
  fieldsBound_ = false;
}

void TDataSet::SetFieldsAside() {
  asideFields_ = std::move(fields_);
  fields_.clear();
  fieldsBound_ = false;
}

TField* TDataSet::FindField(const std::string& name) const {
  for (const auto& field : fields_)
    if (SameText(field->FieldName(), name)) return field.get();
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) const {
  TField* field = FindField(name);
  if (field == nullptr) DatabaseErrorFmt("Field '%s' not found", name);
  return *field;
}

std::vector<TField*> TDataSet::GetFieldList(const std::string& names) const {
  std::vector<TField*> result;
  for (const std::string& name : SplitFieldNames(names)) result.push_back(&FieldByName(name));
  return result;
}

// Follows the chain of masters upwards. If source belongs to A and A's own source belongs to this
// dataset, the second step returns true. A ring that does not contain this dataset would never
// end, so after 1000 steps it counts as linked.
bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  for (int depth = 0; source != nullptr && depth < 1000; ++depth) {
    const TDataSet* master = source->DataSet();
    if (master == nullptr) return false;
    if (master == this) return true;
    source = master->GetDataSource();
  }
  return source != nullptr;
}

bool TDataSet::FindRecord(bool restart, bool goForward) {
  (void)restart;
  (void)goForward;
  return false;
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  // Values written while calculating, filtering or reading new values are not the user's edits;
  // counting them would make CheckBrowseMode post an untouched record.
  if (event == deFieldChange && state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue)
    modified_ = true;
  if (dataSources_.empty()) return;
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->DataEvent(event, field);
}

// ---- Navigation

bool TDataSet::Fetch(TGetMode mode) {
  if (GetRecord(spareBuffer_, mode, true) != grOK) return false;
  // Only the pointers change places; the former current record is now in the spare buffer and is
  // overwritten by a later fetch.
  std::swap(activeBuffer_, spareBuffer_);
  return true;
}

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalFirst();
  bool found = Fetch(gmNext);
  bof_ = true;
  // The start is reported even for an empty dataset, where eof_ joins it.
  eof_ = !found;
  DataEvent(deDataSetChange, nullptr);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalLast();
  bool found = Fetch(gmPrior);
  eof_ = true;
  bof_ = !found;
  DataEvent(deDataSetChange, nullptr);
  DoAfterScroll();
}

void TDataSet::Next() {
  CheckBrowseMode();
  // Tested after CheckBrowseMode, so a pending edit is posted even when there is nowhere to move.
  if (eof_) return;
  DoBeforeScroll();
  bof_ = false;
  // On the last of three records the fetch fails, the third stays current and eof_ turns true, so
  // a loop on Eof handles each record once.
  if (Fetch(gmNext))
    DataEvent(deDataSetScroll, nullptr);
  else
    eof_ = true;
  DoAfterScroll();
}

void TDataSet::Prior() {
  CheckBrowseMode();
  if (bof_) return;
  DoBeforeScroll();
  // Landing on the first record leaves bof_ false; only a further Prior, whose fetch fails, sets
  // it.
  eof_ = false;
  if (Fetch(gmPrior))
    DataEvent(deDataSetScroll, nullptr);
  else
    bof_ = true;
  DoAfterScroll();
}

void TDataSet::Resync() {
  // Reads straight into the active buffer, as its content is out of date after a post, cancel or
  // delete. After deleting the last of three records, gmCurrent and gmNext fail and gmPrior brings
  // the second.
  if (GetRecord(activeBuffer_, gmCurrent, false) == grOK) {
    bof_ = eof_ = false;
  } else if (GetRecord(activeBuffer_, gmNext, false) == grOK ||
             GetRecord(activeBuffer_, gmPrior, false) == grOK) {
    // The current record is gone: the next, else the prior one takes its place.
    bof_ = eof_ = false;
  } else {
    bof_ = eof_ = true;
  }
  DataEvent(deDataSetChange, nullptr);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoEvent(BeforeRefresh);
  InternalRefresh();
  Resync();
  DoEvent(AfterRefresh);
}

// ---- Editing

void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  // An action other than daFail or daAbort runs the operation again, until it succeeds or the
  // handler gives up. Without a handler the action stays daFail and the error is rethrown.
  // Exceptions that are not EDatabaseError pass by the handler.
  for (;;) {
    try {
      operation();
      return;
    } catch (const EDatabaseError& error) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(*this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort();
    }
  }
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  CheckBrowseMode();
  if (!GetCanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  // There is no record to edit, so a new one is started and the insert events fire instead of the
  // edit events.
  if (IsEmpty()) {
    Insert();
    return;
  }
  DoEvent(BeforeEdit);
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  // Set only once InternalEdit succeeded; a failure leaves the dataset browsing.
  state_ = dsEdit;
  modified_ = false;
  DoEvent(AfterEdit);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!GetCanModify()) throw EDatabaseError("Cannot modify a read-only dataset");
  DoEvent(BeforeInsert);
  InternalInsert();
  InternalInitRecord(activeBuffer_);
  // Must precede DoOnNewRecord: Cancel in the handler below does nothing unless the state is an
  // editing one.
  state_ = dsInsert;
  modified_ = false;
  DataEvent(deDataSetChange, nullptr);
  try {
    DoOnNewRecord();
  } catch (...) {
    Cancel();
    throw;
  }
  DoEvent(AfterInsert);
}

void TDataSet::Insert() {
  BeginInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
}

void TDataSet::Post() {
  CheckActive();
  if (state_ != dsEdit && state_ != dsInsert) {
    if (state_ == dsSetKey) EndKeyEditing(true);
    return;
  }
  // Outside the try, so an exception from BeforePost leaves the record in editing and cancels
  // nothing.
  DoEvent(BeforePost);
  try {
    CheckOperation([this] { InternalPost(); }, OnPostError);
  } catch (...) {
    // The state is still dsEdit or dsInsert here, so the user can correct the record and post
    // again.
    if (KeepRecordOnPostError()) throw;
    // The record that failed is dropped, so the next append or edit does not post it again. The post's
    // error is the one that travels on, even when the cancel's own events fail.
    try {
      Cancel();
    } catch (...) {
      state_ = dsBrowse;
      modified_ = false;
    }
    throw;
  }
  // Left before Resync, so whoever receives its deDataSetChange finds the dataset browsing.
  state_ = dsBrowse;
  modified_ = false;
  Resync();
  DoEvent(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) {
    if (state_ == dsSetKey) EndKeyEditing(false);
    return;
  }
  DoEvent(BeforeCancel);
  InternalCancel();
  state_ = dsBrowse;
  modified_ = false;
  // Reads the stored record over the abandoned values; after a cancelled insert into an empty
  // dataset all three reads fail and both ends are set.
  Resync();
  DoEvent(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A record not yet posted has nothing stored to delete, so it is cancelled and no delete events
  // fire.
  if (state_ == dsInsert) {
    Cancel();
    return;
  }
  if (IsEmpty()) throw EDatabaseError("Cannot perform this operation on an empty dataset");
  // A changed record is posted before it is deleted, so a failing post also stops the delete.
  CheckBrowseMode();
  DoEvent(BeforeDelete);
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  state_ = dsBrowse;
  Resync();
  DoEvent(AfterDelete);
}

}  // namespace vaskor
