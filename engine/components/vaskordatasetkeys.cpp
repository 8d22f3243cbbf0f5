// The dataset's searching and restricting operations as cursor operations: the active index and its key
// fields, the six key buffers behind set-key state and ranges, Locate, Lookup, the finds, and the two
// filters (Filter text and OnFilterRecord), which the cursor evaluates with its optimizer.
// Invariant: a range is in force on the cursor exactly while key buffers 3 and 4 hold its bounds, and a
// filter slot names a filter the cursor still holds (or none).
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/components/engineerror.h"
#include "engine/components/vaskordataset.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/storage/engine.h"
#include "platform/dataset/dberror.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// A key buffer starts with a small header in front of its record. Byte 0 says whether the key is
// in use, and the little-endian 32-bit number at this offset, bytes 4 to 7, says how many key
// fields count.
constexpr size_t kKeyCountOffset = 4;

}  // namespace

// Reads the cursor's current record into the active buffer and rebuilds the dataset's window
// around it. Resync runs even when the read fails, so a false result still leaves the dataset
// refreshed; Locate and FindRecord pass that result on as their own.
bool TVASKORDataSet::ResyncOnCursor() {
  bool found = GetRecord(ActiveBuffer(), gmCurrent, false) == grOK;
  Resync();
  return found;
}

// ---- The active index

void TVASKORDataSet::ReadIndexInfo() {
  const TActiveIndexDesc& index = Cursor()->ActiveIndexDesc();
  indexCaseInsensitive_ = index.CaseInsensitive;
  indexFieldCount_ = index.FieldCount;
  indexKeySize_ = index.KeySize;
  indexFields_ = index.FieldNumbers;
}

// The range goes first, because its bounds are keys of the index being left. SyncCursor then puts
// the cursor on the dataset's record, so the index changes while the cursor stands there and not
// where an earlier search left it.
void TVASKORDataSet::SwitchIndex(const std::string& indexName) {
  CancelRange();
  SyncCursor();
  Cursor()->SetIndexName(indexName);
  // With the count at zero IndexField refuses every position, so if one of the calls before
  // ReadIndexInfo raises, nobody can use the field numbers of the previous index with the new one.
  indexFieldCount_ = 0;
  bookmarkSize_ = Cursor()->GetBookmarkSize();
  NoteBookmarkSize();
  ReadIndexInfo();
}

// Maps a position in the active index to the dataset's field object by field number. An index may
// cover a field for which the dataset has no field object; then the loop finds nothing and the
// rest only works out a name for the error.
TField& TVASKORDataSet::IndexField(int position) {
  if (position < 0 || position >= indexFieldCount_) DatabaseError("Field index out of range");
  const uint16_t number = indexFields_[static_cast<size_t>(position)];
  for (int i = 0; i < FieldCount(); ++i)
    if (Fields(i).FieldNo() == number) return Fields(i);
  std::string name;
  // These two numbers stand for built-in record columns and are named here directly, without
  // asking the cursor for a descriptor.
  if (number == kRecordIdKeyField) {
    name = "RecordID";
  } else if (number == kRecordHashKeyField) {
    name = "RecordHash";
  } else if (const TFieldDescriptor* descriptor = Cursor()->GetFieldDef(number); descriptor != nullptr) {
    name = descriptor->Name;
  }
  DatabaseErrorFmt("Cannot access index field '%s'", name);
}

void TVASKORDataSet::SetIndexFieldValue(int position, const TVariant& value) {
  IndexField(position).SetValue(value);
}

bool TVASKORDataSet::GetIsIndexField(const TField& field) const {
  // Fields that are not stored in the table, such as calculated ones, have no positive number.
  // Leaving early also keeps a negative number from turning into a large one in the 16-bit cast.
  if (field.FieldNo() <= 0) return false;
  // Only the first indexFieldCount_ entries belong to the active index, so the search ends there
  // and not at the end of the container.
  const auto end = indexFields_.begin() + indexFieldCount_;
  return std::find(indexFields_.begin(), end, static_cast<uint16_t>(field.FieldNo())) != end;
}

// ---- Key buffers

void TVASKORDataSet::ClearKeyBuffer(int keyIndex) {
  // Zeroing the whole buffer also resets the in-use flag and the field count. The record part is
  // then put into the cursor's own form of an empty record.
  std::memset(KeyBuffer(keyIndex), 0, KeyBufferSize());
  Cursor()->ClearRecordBuffer(KeyRecord(keyIndex));
}

// Starts editing one key buffer in set-key state. EndKeyEdit is its counterpart, and currentKey_
// tells it which buffer to finish.
void TVASKORDataSet::BeginKeyEdit(int keyIndex, bool clear) {
  CheckBrowseMode();
  currentKey_ = keyIndex;
  // The copy is taken before any clearing, so a cancelled edit brings back the key as it was
  // before this call.
  std::memcpy(KeyBuffer(kiSave), KeyBuffer(keyIndex), KeyBufferSize());
  if (clear) ClearKeyBuffer(keyIndex);
  SetState(dsSetKey);
  // Modified starts from the key's in-use flag. A key that is reopened and committed without a
  // change therefore stays in use, while a cleared one counts only after a field has been set.
  SetModified(KeyBuffer(keyIndex)[0] != 0);
  DataEvent(deDataSetChange, nullptr);
}

void TVASKORDataSet::EndKeyEdit(bool commit) {
  if (State() != dsSetKey) return;
  // Sent before Modified is read, so that whatever listeners still write into the key in answer to
  // the event is part of the commit.
  DataEvent(deCheckBrowseMode, nullptr);
  if (commit)
    KeyBuffer(currentKey_)[0] = Modified() ? 1 : 0;
  else
    std::memcpy(KeyBuffer(currentKey_), KeyBuffer(kiSave), KeyBufferSize());
  SetState(dsBrowse);
  SetModified(false);
  DataEvent(deDataSetChange, nullptr);
}

// Computes the address itself so that it can be const. With a buffer size of 100, for example, the
// count of key 2 lies at bytes 204 to 207. Before the buffers are allocated the answer is 0.
int32_t TVASKORDataSet::KeyFieldCountOf(int keyIndex) const {
  if (keys_.empty()) return 0;
  return GetInt32LE(keys_.data() + static_cast<size_t>(keyIndex) * KeyBufferSize() + kKeyCountOffset);
}

int32_t TVASKORDataSet::KeyFieldCount() const {
  return KeyFieldCountOf(currentKey_);
}

void TVASKORDataSet::SetKeyFieldCount(int32_t value) {
  if (State() != dsSetKey) DatabaseError("Dataset not in edit or insert mode");
  // With a three-field index a value of 5 is stored as 3 and a value of -1 as 0, so the cursor is
  // not handed a count beyond the index's fields.
  PutInt32LE(KeyBuffer(currentKey_) + kKeyCountOffset, std::clamp(value, 0, indexFieldCount_));
}

// Fills a key buffer from values without the events of a key edit. It borrows set-key state and
// currentKey_ so that the ordinary field setters write into that buffer, then puts state, Modified
// flag and current key back, on an error too. Passing fewer values than the index has fields gives
// a partial key.
void TVASKORDataSet::SetKeyFields(int keyIndex, const std::vector<TVariant>& values) {
  if (values.size() > static_cast<size_t>(indexFieldCount_)) DatabaseError("Field index out of range");
  const TDataSetState savedState = State();
  const bool savedModified = Modified();
  const int savedKey = currentKey_;
  auto restore = [&] {
    SetState(savedState);
    SetModified(savedModified);
    currentKey_ = savedKey;
  };
  SetState(dsSetKey);
  currentKey_ = keyIndex;
  try {
    ClearKeyBuffer(keyIndex);
    // Marked as in use by hand, since EndKeyEdit, which otherwise derives the flag from Modified,
    // does not run here.
    KeyBuffer(keyIndex)[0] = 1;
    for (size_t i = 0; i < values.size(); ++i) SetIndexFieldValue(static_cast<int>(i), values[i]);
    PutInt32LE(KeyBuffer(keyIndex) + kKeyCountOffset, static_cast<int32_t>(values.size()));
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// Start and end become the same key, which selects the records whose leading index fields equal
// the values. With an index on City and Name, the single value "Rome" covers all names in Rome.
// Only the buffers are filled; ApplyRange puts them in force.
void TVASKORDataSet::SetKeyValues(const std::vector<TVariant>& values) {
  SetKeyFields(kiRangeStart, values);
  std::memcpy(KeyBuffer(kiRangeEnd), KeyBuffer(kiRangeStart), KeyBufferSize());
}

// ---- Ranges

bool TVASKORDataSet::ApplyRange() {
  if (Cursor() == nullptr || keys_.empty()) return false;
  const size_t size = KeyBufferSize();
  // The comparison covers header and record alike, so changing only the field count, say from 2 to
  // 1, makes a new range even though the values are the same.
  if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), size) == 0 &&
      std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), size) == 0)
    return false;
  TKeyBuffer start{};
  TKeyBuffer end{};
  const bool useStart = KeyBuffer(kiRangeStart)[0] != 0;
  const bool useEnd = KeyBuffer(kiRangeEnd)[0] != 0;
  if (useStart) Cursor()->BuildKey(KeyRecord(kiRangeStart), start.data());
  if (useEnd) Cursor()->BuildKey(KeyRecord(kiRangeEnd), end.data());
  // A bound whose flag is 0 is passed as null, which leaves that side of the range open.
  Cursor()->SetRange(true, useStart ? start.data() : nullptr, KeyFieldCountOf(kiRangeStart),
                     useEnd ? end.data() : nullptr, KeyFieldCountOf(kiRangeEnd));
  // Copied only after the cursor took the range. If building a key or setting the range raises,
  // the current buffers still describe the earlier bounds and the next call tries again.
  std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), size);
  std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), size);
  return true;
}

// Returns false without touching the buffers when no range is active, so bounds that were entered
// but not yet applied survive the call.
bool TVASKORDataSet::CancelRange() {
  if (Cursor() == nullptr || !Cursor()->Range().Active) return false;
  Cursor()->ResetRange();
  // Clearing the wanted and the current bounds together keeps them equal, so a following
  // ApplyRange does not bring the old range back.
  for (int key : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd}) ClearKeyBuffer(key);
  return true;
}

// ---- Locate, Lookup and the finds

void TVASKORDataSet::CheckLocateFields(const std::vector<TField*>& fields,
                                       const std::vector<TVariant>& keyValues) const {
  if (fields.empty()) DatabaseError("No fields specified for locate");
  // LocateRecord collects the field numbers in an array of this fixed size; the limit keeps it
  // from writing past the end.
  if (fields.size() > kMaxIndexKeyFields) DatabaseError("Too many fields for locate");
  // A value list of another length would leave key fields unset or values unused: a different search
  // from the one asked for.
  if (keyValues.size() != fields.size())
    DatabaseError("The number of key values does not match the number of key fields");
  for (const TField* field : fields)
    if (IsBlobType(field->DataType()))
      DatabaseErrorFmt("Blob field '%s' not allowed in locate or lookup", field->FieldName());
}

// The search shared by Locate and Lookup. It moves only the cursor; the callers decide whether the
// dataset follows or the cursor goes back. On a hit filterRecord_ holds the found record.
bool TVASKORDataSet::LocateRecord(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                  uint8_t options) {
  CheckBrowseMode();
  std::vector<TField*> fields = GetFieldList(keyFields);
  CheckLocateFields(fields, keyValues);
  std::array<uint16_t, kMaxIndexKeyFields> numbers{};
  int32_t partialLength = 0;
  bool found = false;
  // In filter state the fields read and write the filter record instead of the active one, so the
  // search values can be set through the ordinary field objects without altering the record shown.
  WithTempState(dsFilter, [&] {
    Cursor()->ClearRecordBuffer(filterRecord_.Data());
    for (size_t i = 0; i < fields.size(); ++i) {
      TField& field = *fields[i];
      // A null value is stored as an empty field, so the search looks for records where that field
      // is null.
      if (keyValues[i].IsNull())
        field.Clear();
      else
        field.SetValue(keyValues[i]);
      int32_t number = Cursor()->GetFieldNumberByName(field.FieldName());
      if (number == 0) DatabaseErrorFmt("Field '%s' not found", field.FieldName());
      numbers[i] = static_cast<uint16_t>(number);
    }
    TField& last = *fields.back();
    // Partial matching concerns the last key field only, and only if it is a string with a value.
    // Searching City and Name for "Rome" and "Mar" gives a length of 3: City must match in full,
    // Name in its first three characters. Otherwise the length stays 0.
    if ((options & loPartialKey) != 0 && IsStringType(last.DataType()) && !keyValues.back().IsNull())
      partialLength = static_cast<int32_t>(keyValues.back().AsString().size());
    // The same buffer serves as search key and as target: the key values go in and the found
    // record comes out.
    found = Cursor()->Locate(static_cast<int32_t>(fields.size()), numbers.data(), filterRecord_.Data(),
                             (options & loCaseInsensitive) != 0, partialLength, filterRecord_.Data());
  });
  return found;
}

// Moves the dataset to the first match. The after-scroll event follows a miss as well as a hit,
// but not an error.
bool TVASKORDataSet::Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                            uint8_t options) {
  CheckActive();
  DoBeforeScroll();
  bool found = false;
  try {
    found = LocateRecord(keyFields, keyValues, options);
  } catch (...) {
    // A refused search leaves the cursor where the dataset shows it.
    SyncCursor();
    throw;
  }
  if (found)
    found = ResyncOnCursor();
  else
    SyncCursor();
  DoAfterScroll();
  return found;
}

TVariant TVASKORDataSet::Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                                const std::string& resultField) {
  CheckActive();
  // Resolved before the search, so an unknown result field raises while the cursor has not yet
  // moved.
  TField& result = FieldByName(resultField);
  TVariant value;
  bool found = false;
  try {
    found = LocateRecord(keyFields, keyValues, 0);
    // The value has to be taken in filter state, because the found record is in the filter record
    // and not in the active buffer. Without a hit the variant is returned as it was constructed.
    if (found) WithTempState(dsFilter, [&] { value = result.Value(); });
  } catch (...) {
    SyncCursor();
    throw;
  }
  // The dataset stays where it was: its next move starts from its own record.
  SyncCursor();
  return value;
}

// The basis of the four finds: restart chooses between first or last and next or prior. A dataset
// that is not filtered gets its filters switched on just for the search; one that is filtered
// already uses them as they stand.
bool TVASKORDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  const bool forFind = !Filtered();
  if (forFind) SetFilterForFind(true);
  try {
    int32_t code = 0;
    if (restart) {
      // The cursor is placed outside the records, so that one step inward gives the first or last
      // record that passes the filters.
      goForward ? Cursor()->SetToBegin() : Cursor()->SetToEnd();
      code = goForward ? Cursor()->GetNextRecord(nullptr) : Cursor()->GetPriorRecord(nullptr);
    } else {
      // Synchronised once the filters are on: a record they hide leaves the cursor on the next one
      // that passes, which is then the record a forward find looks for.
      const bool onRecord = SyncCursor();
      if (!goForward)
        code = Cursor()->GetPriorRecord(nullptr);
      else if (onRecord)
        code = Cursor()->GetNextRecord(nullptr);
      else
        code = Cursor()->GetCurRecord(filterRecord_.Data(), false);
    }
    if (code == 0) found = ResyncOnCursor();
  } catch (...) {
    // The filters go off before the cursor is synchronised, because they might hide the very
    // record the dataset shows.
    if (forFind) SetFilterForFind(false);
    SyncCursor();
    throw;
  }
  if (forFind) SetFilterForFind(false);
  // Without a find the dataset keeps its record; the cursor returns to it.
  if (!found) SyncCursor();
  if (found) DoAfterScroll();
  return found;
}

// ---- Filters

TFilter* TVASKORDataSet::NewExpressionFilter(const std::string& text, uint8_t options) {
  // Only creates the filter. It has no effect on the records until InstallFilter activates it.
  return Cursor()->AddFilter(nullptr, text, nullptr, false, nullptr, false, true,
                             (options & foCaseInsensitive) != 0, (options & foNoPartialCompare) != 0);
}

TFilter* TVASKORDataSet::NewCallbackFilter() {
  // The dataset passes itself as the context that FilterCallback receives back as its first
  // argument.
  return Cursor()->AddFilter(this, {}, nullptr, false, &TVASKORDataSet::FilterCallback, false, false, false,
                             false);
}

// Replaces the filter in a slot. Callers build the new filter beforehand, so one that fails to
// build leaves the old filter in its slot and in force.
void TVASKORDataSet::InstallFilter(TFilter*& slot, TFilter* filter) {
  // Callers must set the flag before they come here: SetFiltered and SetFilterForFind both do so,
  // otherwise the new filter would stay inactive.
  const bool activate = Filtered() || filterForFind_;
  // A null filter stands for every filter of the cursor: an empty slot drops nothing.
  if (slot != nullptr) Cursor()->DropFilter(slot);
  slot = filter;
  if (activate && filter != nullptr) Cursor()->ActivateFilter(filter);
}

// Builds both filters anew, replacing any inactive ones still in the slots, and adds up the time
// the cursor reports after each.
void TVASKORDataSet::ActivateFilters() {
  filterSeconds_ = 0;
  if (!Filter().empty()) {
    InstallFilter(expressionFilter_, NewExpressionFilter(Filter(), FilterOptions()));
    filterSeconds_ += Cursor()->FilterTime();
  }
  if (OnFilterRecord()) {
    InstallFilter(callbackFilter_, NewCallbackFilter());
    filterSeconds_ += Cursor()->FilterTime();
  }
}

// The filters are switched off but not dropped. The slots keep them until InstallFilter puts
// something else there.
void TVASKORDataSet::DeactivateFilters() {
  if (callbackFilter_ != nullptr) Cursor()->DeactivateFilter(callbackFilter_);
  if (expressionFilter_ != nullptr) Cursor()->DeactivateFilter(expressionFilter_);
}

void TVASKORDataSet::ChangeFilterText(const std::string& text, uint8_t options) {
  // On a closed or unfiltered dataset text and options are merely stored; ActivateFilters builds
  // the filter from them later.
  const bool applied = Active() && Filtered();
  if (applied) {
    CheckBrowseMode();
    if (text != Filter() || options != FilterOptions()) {
      TFilter* filter = text.empty() ? nullptr : NewExpressionFilter(text, options);
      filterSeconds_ = 0;
      InstallFilter(expressionFilter_, filter);
      filterSeconds_ = Cursor()->FilterTime();
    }
  }
  // Stored last, so a text that does not parse leaves the previous text and options in place along
  // with the previous filter.
  StoreFilterState(Filtered(), text, options);
  // The current record may not pass the new filter, so the dataset starts again from the first one
  // that does.
  if (applied) First();
}

void TVASKORDataSet::SetFilterText(const std::string& value) {
  ChangeFilterText(value, FilterOptions());
}

void TVASKORDataSet::SetFilterOptions(uint8_t value) {
  ChangeFilterText(Filter(), value);
}

void TVASKORDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TVASKORBaseDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value != Filtered()) {
    // The flag changes before the filters do, because InstallFilter reads it to decide on
    // activation.
    TVASKORBaseDataSet::SetFiltered(value);
    try {
      value ? ActivateFilters() : DeactivateFilters();
    } catch (...) {
      // A filter text that does not parse leaves the dataset unfiltered, as it shows its records.
      TVASKORBaseDataSet::SetFiltered(!value);
      // The expression filter may already be active when building the callback filter fails, so
      // both are switched off.
      if (value) DeactivateFilters();
      throw;
    }
  }
  First();
}

void TVASKORDataSet::SetOnFilterRecord(const TFilterRecordEvent& value) {
  if (!Active() || !Filtered()) {
    TVASKORBaseDataSet::SetOnFilterRecord(value);
    return;
  }
  CheckBrowseMode();
  TVASKORBaseDataSet::SetOnFilterRecord(value);
  TFilter* filter = value ? NewCallbackFilter() : nullptr;
  filterSeconds_ = 0;
  InstallFilter(callbackFilter_, filter);
  filterSeconds_ = Cursor()->FilterTime();
  First();
}

void TVASKORDataSet::SetFilterForFind(bool value) {
  if (!Active()) return;
  CheckBrowseMode();
  if (value == filterForFind_) return;
  filterForFind_ = value;
  value ? ActivateFilters() : DeactivateFilters();
}

bool TVASKORDataSet::FilterCallback(void* dataSet, uint16_t recordSize, const uint8_t* record, int32_t) {
  auto& self = *static_cast<TVASKORDataSet*>(dataSet);
  bool accept = true;
  // The candidate gets a buffer of its own: a search may be using the filter record meanwhile.
  uint8_t* candidate = self.candidate_.Data();
  // Copies no more than the smaller of the two sizes, so neither buffer is overrun.
  std::memcpy(candidate, record, std::min<size_t>(recordSize, self.candidate_.Size()));
  // A search may itself be running in filter state with a target of its own when the cursor calls
  // back. State and target are saved and put back so that it continues where it was.
  const TDataSetState saved = self.State();
  TRecordBuffer savedTarget = self.filterTarget_;
  self.SetState(dsFilter);
  self.filterTarget_ = candidate;
  try {
    if (self.OnFilterRecord()) self.OnFilterRecord()(self, accept);
  } catch (...) {
    // The record is then judged by the value accept had when the handler raised: true, unless the
    // handler had already changed it.
    self.InternalHandleException();
  }
  self.filterTarget_ = savedTarget;
  self.SetState(saved);
  return accept;
}

// Sets filters and key buffers aside, so the dataset can work unrestricted until RestoreFilters.
// There is one place for saved state, so a second call before the restore would overwrite the
// first.
void TVASKORDataSet::SuspendFilters() {
  saved_ = {Filtered(),        filterForFind_,  Filter(),      FilterOptions(),
            expressionFilter_, callbackFilter_, filterSeconds_};
  // The slots are emptied without dropping their filters, since saved_ still refers to them.
  expressionFilter_ = nullptr;
  callbackFilter_ = nullptr;
  filterSeconds_ = 0;
  filterForFind_ = false;
  StoreFilterState(false, {}, 0);
  if (keys_.empty()) return;
  const size_t size = KeyBufferSize() * kKeyBufferCount;
  std::memcpy(SavedKeyBuffer(0), KeyBuffer(0), size);
  std::memset(KeyBuffer(0), 0, size);
}

void TVASKORDataSet::ClearFilters() {
  // Switching off first lets the setters for handler, text and options take their short path: they
  // only store the empty values and build no filter.
  SetFiltered(false);
  SetFilterForFind(false);
  SetOnFilterRecord(nullptr);
  SetFilterText({});
  SetFilterOptions(0);
  CancelRange();
}

void TVASKORDataSet::RestoreFilters() {
  expressionFilter_ = saved_.Expression;
  callbackFilter_ = saved_.Callback;
  filterForFind_ = saved_.FilterForFind;
  filterSeconds_ = saved_.Seconds;
  StoreFilterState(saved_.Filtered, saved_.Text, saved_.Options);
  if (keys_.empty()) return;
  std::memcpy(KeyBuffer(0), SavedKeyBuffer(0), KeyBufferSize() * kKeyBufferCount);
  // Clears kiCurRangeStart and the buffer after it, which must be kiCurRangeEnd. The restored
  // bounds then differ from the current ones, so ApplyRange sets the range on the cursor again
  // instead of taking it as already in force.
  std::memset(KeyBuffer(kiCurRangeStart), 0, KeyBufferSize() * 2);
  ApplyRange();
}

}  // namespace vaskor
