// The cursor's callbacks with their stepped progress, the lookup of field definitions by number, name
// and position, and the record counters of the cursor's view. Invariant: a callback that is not set is
// never called, so in-out flags keep the values the caller started with.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Index key field numbers name the hidden fields 0xFFFF and 0xFFFE; the data file addresses them as -1
// and -2.
int32_t TableFieldAddress(int32_t n) {
  if (n == kRecordIdFieldNumber) return -1;
  if (n == kRecordHashFieldNumber) return -2;
  // Every other number passes through unchanged, zero and numbers out of range included, so no
  // range check happens here.
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stepped progress

int TProgressStepper::RoundedPercent(int64_t done, int64_t total) {
  // Work with nothing to do counts as complete, which also keeps the division below away from
  // zero.
  if (total <= 0) return 100;
  const int64_t scaled = done * 100;
  int64_t quotient = scaled / total;
  const int64_t twice = 2 * (scaled % total);
  // A tie is rounded to the even neighbour. For 1 of 8, 100 / 8 gives 12 with remainder 4, an
  // exact half, and 12 stays; for 3 of 8, 300 / 8 gives 37 with the same remainder and becomes 38.
  if (twice > total || (twice == total && (quotient & 1) != 0)) ++quotient;
  return static_cast<int>(quotient);
}

// A true answer moves last_, so ask once per report. With step 5 and 10 reported last, 14 is
// refused and 15 passes. With 98 reported last even 100 is refused, and the end is left to
// FinalDue.
bool TProgressStepper::Due(int percent) {
  percent = std::min(percent, 100);
  if (percent < last_ + step_) return false;
  last_ = percent;
  return true;
}

// Answers true at most once for a run that ends below 100, and false when Due has already let 100
// through, so the end is not reported twice.
bool TProgressStepper::FinalDue() {
  if (last_ >= 100) return false;
  last_ = 100;
  return true;
}

int TDataCursor::GetProgressStep() const {
  return GetSession().ProgressStep();
}

// The value reported is the one the stepper kept, already capped at 100, not the raw percent of
// the caller. The stepper advances whether or not a callback is set.
void TDataCursor::StepProgress(TProgressStepper& stepper, int percent) {
  if (stepper.Due(percent)) DoProgress(stepper.LastReported());
}

// Belongs after the loop that calls StepProgress: the last step may have been too small to be
// reported.
void TDataCursor::FinishProgress(TProgressStepper& stepper) {
  if (stepper.FinalDue()) DoProgress(100);
}

void TDataCursor::StepSteppedProgress(TProgressStepper& stepper, const std::string& text, int percent) {
  if (stepper.Due(percent)) DoSteppedProgress(text, stepper.LastReported());
}

void TDataCursor::FinishSteppedProgress(TProgressStepper& stepper, const std::string& text) {
  if (stepper.FinalDue()) DoSteppedProgress(text, 100);
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void TDataCursor::SetOnSteppedProgress(void* owner, TSteppedProgressCallback::TRoutine routine) {
  // Owner and routine are replaced as a pair, because the routine later gets this owner as its
  // first argument.
  onSteppedProgress_.Owner = owner;
  onSteppedProgress_.Routine = std::move(routine);
}

void TDataCursor::SetOnLog(void* owner, TLogCallback::TRoutine routine) {
  onLog_.Owner = owner;
  onLog_.Routine = std::move(routine);
}

void TDataCursor::SetOnProgress(void* owner, TProgressCallback::TRoutine routine) {
  onProgress_.Owner = owner;
  onProgress_.Routine = std::move(routine);
}

void TDataCursor::SetOnDataLost(void* owner, TDataLostCallback::TRoutine routine) {
  onDataLost_.Owner = owner;
  onDataLost_.Routine = std::move(routine);
}

void TDataCursor::SetOnUpdateError(void* owner, TUpdateErrorCallback::TRoutine routine) {
  onUpdateError_.Owner = owner;
  onUpdateError_.Routine = std::move(routine);
}

void TDataCursor::DoSteppedProgress(const std::string& text, int percent) {
  if (onSteppedProgress_.Assigned()) onSteppedProgress_.Routine(onSteppedProgress_.Owner, text, percent);
}

void TDataCursor::DoLog(const std::string& text) {
  if (onLog_.Assigned()) onLog_.Routine(onLog_.Owner, text);
}

void TDataCursor::DoProgress(int percent) {
  if (onProgress_.Assigned()) onProgress_.Routine(onProgress_.Owner, percent);
}

void TDataCursor::DoDataLost(TDataLossCause cause, const std::string& context, bool& continueWork,
                             bool& stopAsking) {
  if (onDataLost_.Assigned())
    onDataLost_.Routine(onDataLost_.Owner, cause, context, continueWork, stopAsking);
}

void TDataCursor::DoUpdateError(int32_t value, uint8_t* firstRecord, uint8_t* secondRecord,
                                const std::exception& error, TUpdateType updateType, uint8_t extra,
                                TDataAction& action) {
  // Unlike the other in-out values, the action does not keep what the caller put in: it starts as
  // daFail, so without a callback the update fails.
  action = daFail;
  if (!onUpdateError_.Assigned()) return;
  const bool blobs = table_ != nullptr && table_->HasBlobFields();
  // A client's records come from the server: only the values the routine opens here are this cursor's.
  std::vector<uint8_t> received;
  // The copy is taken before the routine runs, since the routine gets a writable pointer to the
  // second record and may change its values in place.
  if (blobs && IsRemote()) received.assign(secondRecord, secondRecord + recordSize_);
  const uint8_t* serverImage = received.empty() ? nullptr : received.data();
  try {
    onUpdateError_.Routine(onUpdateError_.Owner, value, recordSize_, firstRecord, secondRecord, error,
                           updateType, extra, action);
  } catch (...) {
    // The second record's blobs are released on this path too, before the routine's own exception
    // goes on to the caller.
    if (blobs) FreeRecordBlobs(secondRecord, serverImage);
    throw;
  }
  if (blobs) FreeRecordBlobs(secondRecord, serverImage);
}

void TDataCursor::SetCallbackOwner(void* thread) {
  // The update-error callback relays to the client like the others, so it moves with them.
  if (onSteppedProgress_.Assigned()) onSteppedProgress_.Owner = thread;
  if (onLog_.Assigned()) onLog_.Owner = thread;
  if (onProgress_.Assigned()) onProgress_.Owner = thread;
  if (onDataLost_.Assigned()) onDataLost_.Owner = thread;
  if (onUpdateError_.Assigned()) onUpdateError_.Owner = thread;
  // The owners of the cursor's callback filters follow here once the cursor holds filters.
}

// ---------------------------------------------------------------------------------------------
// Field definitions

TFieldDescriptor* TDataCursor::GetFieldDef(int32_t n) {
  // A local cursor in by-number mode matches the FieldNumber of its definitions; any other takes n
  // as a position from 1. With fields 3 and 7 loaded, 7 finds the second definition by number but
  // is out of range as a position.
  if (byFieldNumber_ && !IsRemote()) {
    for (const auto& definition : fieldDefs_) {
      if (definition->FieldNumber == n) return definition.get();
    }
  } else if (n >= 1 && static_cast<size_t>(n) <= fieldDefs_.size()) {
    return fieldDefs_[static_cast<size_t>(n) - 1].get();
  }
  // Reached both by a position out of range and by a number that the search did not find.
  Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(n)});
}

TFieldDescriptor* TDataCursor::GetTableFieldDef(int32_t n) {
  // The same mode test as in GetFieldDef picks the table lookup. Both ways translate the hidden
  // field numbers through TableFieldAddress first.
  if (byFieldNumber_ && !IsRemote()) return FindTableFieldDef(n);
  return GetPhysicalFieldDef(n);
}

TFieldDescriptor* TDataCursor::GetPhysicalFieldDef(int32_t n) {
  return OpenedTable().GetFieldDef(TableFieldAddress(n));
}

TFieldDescriptor* TDataCursor::FindTableFieldDef(int32_t n) {
  return OpenedTable().FindFieldDef(TableFieldAddress(n));
}

TFieldDescriptor* TDataCursor::GetFieldDefByPosition(int32_t n) {
  // Here n is a position from 1 in every mode, so a by-number cursor can walk its definitions
  // without knowing their numbers.
  if (n < 1 || static_cast<size_t>(n) > fieldDefs_.size())
    Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(n)});
  return fieldDefs_[static_cast<size_t>(n) - 1].get();
}

TFieldDescriptor* TDataCursor::GetFieldDefByName(const std::string& name) {
  for (const auto& definition : fieldDefs_) {
    if (SameText(definition->Name, name)) return definition.get();
  }
  Raise(VASKOR_OUTOFRANGE, {.Field = name});
}

// Answers without raising, so it can test a name before GetFieldDefByName, which raises for an
// unknown one.
bool TDataCursor::HasField(const std::string& name) const {
  return std::any_of(fieldDefs_.begin(), fieldDefs_.end(),
                     [&name](const auto& definition) { return SameText(definition->Name, name); });
}

TFieldDescriptor* TDataCursor::GetOriginFieldDef(const std::string& name) {
  const TFieldDescriptor* field = GetFieldDefByName(name);
  // A source number of 0 means no table field stands behind this one, and the caller gets null. An
  // unknown name has already raised in the line above.
  if (field->SourceFieldNumber == 0) return nullptr;
  return GetTableFieldDef(field->SourceFieldNumber);
}

TFieldDescriptor* TDataCursor::FindFieldDefByName(const std::string& name) {
  // Searches the definitions of the shared table, not the copies in fieldDefs_.
  return OpenedTable().FindFieldDefByName(name);
}

int32_t TDataCursor::GetFieldNumberByName(const std::string& name) {
  return OpenedTable().FieldNumberByName(name);
}

void TDataCursor::SetFieldDef(int32_t n, const TFieldDescriptor& definition) {
  TDataTable& table = OpenedTable();
  if (n < 1 || n > table.GetFieldCount()) Raise(VASKOR_OUTOFRANGE, {.Field = std::to_string(n)});
  // Only the table's definition is set. The cursor's copy in fieldDefs_ keeps its former content
  // until LoadFieldDefs runs again.
  table.SetFieldDef(n, definition);
}

// ---------------------------------------------------------------------------------------------
// Counters of the cursor's view

int32_t TDataCursor::GetRecordCount() {
  if (IsRemote()) {
    SettleRemoteState();
    return remote_.RecordCount;
  }
  // While filtering, the count kept with the range is the answer and the bounds are not looked at.
  if (filters_.Filtering) return range_.FilteredCount;
  // A bound of 0 or less means that no range stands. Otherwise both ends count: 5 to 9 gives 5
  // records.
  if (range_.Start <= 0 || range_.End <= 0) return 0;
  // An end before the start is an empty range, never a negative count.
  return std::max(range_.End - range_.Start + 1, 0);
}

int32_t TDataCursor::GetRecordNumber() {
  if (IsRemote()) {
    SettleRemoteState();
    return navigation_.RecordNumber;
  }
  // An empty view answers 0 before the navigation numbers are looked at, as they may still hold an
  // earlier place.
  if (GetRecordCount() == 0) return 0;
  // Physical order has no logical numbers: a record's number is its place among the live records.
  if (IsPhysicalOrder()) return PhysicalRank();
  // Counted from the start of the range: entry 12 in a range that starts at 10 is record 3.
  return navigation_.RecordNumber > 0 ? navigation_.RecordNumber - range_.Start + 1 : 0;
}

int32_t TDataCursor::GetPhysicalRecordNumber() {
  if (IsRemote()) {
    SettleRemoteState();
    return navigation_.PhysicalRecordNumber;
  }
  if (GetRecordCount() == 0) return 0;
  if (IsPhysicalOrder()) return navigation_.PhysicalRecordNumber;
  const TPage* leaf = navigation_.LeafPage.get();
  const int32_t position = navigation_.LeafPosition;
  // The leaf and the position are checked against each other before the entry is read, so a
  // missing leaf or a position outside its keys gives 0.
  if (leaf == nullptr || position < 1 || position > leaf->GetKeyCount()) return 0;
  return leaf->GetEntryRef(position);
}

}  // namespace vaskor
