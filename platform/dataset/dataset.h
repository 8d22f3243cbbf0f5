// The framework's dataset: states and their checks, the record-buffer hooks a concrete dataset
// provides, a small buffer ring (the active buffer and a spare one for fetching), fields and events.
// Invariant: a failed post leaves no pending record behind (the dataset is back in browse state and the
// next edit or append starts clean), unless the dataset keeps the record for correction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/component.h"
#include "platform/dataset/datasettypes.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exception.h"

namespace vaskor {

enum TDataSetState : uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TDataEvent : uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deUpdateState,
  deDataSetScroll,
  deActiveChange,
  // Links finish their pending edits before the dataset leaves a state.
  deCheckBrowseMode,
};

// Filter options: bits of `FilterOptions`.
enum TFilterOption : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };

using TRecordBuffer = uint8_t*;

// The silent exception: ends an operation without a message (an error event answered daAbort).
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

class TDataSet;
class TDataSource;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception&, TDataAction&)>;
// Sets `accept` false to hide the record under test.
using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // ---- State
  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Modified() const { return modified_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && bof_ && eof_; }
  // "Cannot perform this operation on a closed dataset" / "... on an open dataset".
  void CheckActive() const;
  void CheckInactive() const;
  // Posts pending changes, so the dataset is in browse state afterwards.
  void CheckBrowseMode();

  // ---- Navigation
  void First();
  void Last();
  void Next();
  void Prior();
  void Refresh();
  int32_t RecordCount() {
    CheckActive();
    return GetRecordCount();
  }
  int32_t RecNo() { return GetRecNo(); }

  // ---- Editing
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();

  // ---- Finding: the next record that passes the filters, also while the dataset is not Filtered.
  bool FindFirst() { return SetFound(FindRecord(true, true)); }
  bool FindLast() { return SetFound(FindRecord(true, false)); }
  bool FindNext() { return SetFound(FindRecord(false, true)); }
  bool FindPrior() { return SetFound(FindRecord(false, false)); }
  bool Found() const { return found_; }
  virtual bool FindRecord(bool restart, bool goForward);

  // ---- Filters: the base only stores them; a concrete dataset applies them.
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& value) { SetFilterText(value); }
  virtual void SetFilterText(const std::string& value) { filterText_ = value; }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value) { filtered_ = value; }
  uint8_t FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(uint8_t value) { filterOptions_ = value; }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(const TFilterRecordEvent& value) { onFilterRecord_ = value; }

  // Splits a field list ("A;B") and returns its fields; raises "Field '%s' not found".
  std::vector<TField*> GetFieldList(const std::string& names) const;
  // Whether the dataset, or a master it is linked to, is this one: links may not form a circle.
  bool IsLinkedTo(const TDataSource* source) const;
  // The source of the master this dataset follows; none by default.
  virtual TDataSource* GetDataSource() const { return nullptr; }

  // ---- Fields
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int index) const { return *fields_.at(static_cast<size_t>(index)); }
  TField* FindField(const std::string& name) const;
  // Raises "Field '%s' not found".
  TField& FieldByName(const std::string& name) const;
  bool DefaultFields() const { return defaultFields_; }

  // Field access on the buffer of the current state; the record-buffer hooks below serve them.
  virtual bool GetFieldData(TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;
  virtual bool GetCanModify() { return true; }
  // Tells the dataset about a change: deFieldChange marks it modified.
  void DataEvent(TDataEvent event, TField* field);

  // ---- Events
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeRefresh, AfterRefresh;
  TDataSetNotifyEvent BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnNewRecord;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

  // Runs `body` in a temporary state (dsOldValue for old values) and restores the state on every exit.
  void WithTempState(TDataSetState temp, const std::function<void()>& body);

  // The buffer of the current record (the one fields read in browse, edit and insert state).
  TRecordBuffer ActiveBuffer() const { return activeBuffer_; }

 protected:
  // ---- Record-buffer hooks of a concrete dataset
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalInitRecord(TRecordBuffer buffer) = 0;
  virtual void InternalHandleException() {}
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  virtual int32_t GetRecordCount() { return -1; }
  virtual int32_t GetRecNo() { return -1; }
  // A dataset whose failed post stays in edit or insert state, the record kept for correction.
  virtual bool KeepRecordOnPostError() const { return false; }
  virtual int32_t GetRecordSize() { return 0; }

  // ---- Helpers for concrete datasets
  void SetState(TDataSetState value) { state_ = value; }
  // Fills FieldDefs through InternalInitFieldDefs unless they are being updated.
  void InitFieldDefs();
  // One field per definition, made by the dataset (default fields). Fields set aside at a close whose
  // definitions match the present ones field for field are taken back instead, as a fresh field would
  // be: a caller's hold on a field then outlasts a close and an open of the same layout.
  void CreateFields();
  void DestroyFields();
  // The default fields out of the dataset, kept for CreateFields; those set aside before go.
  void SetFieldsAside();
  void BindFields(bool binding) { fieldsBound_ = binding; }
  bool FieldsBound() const { return fieldsBound_; }
  void SetDefaultFields(bool value) { defaultFields_ = value; }
  void SetModified(bool value) { modified_ = value; }
  // Reads the current record after a change of position; sets Bof and Eof; the links hear of it.
  void Resync();
  void DoBeforeScroll() { DoEvent(BeforeScroll); }
  void DoAfterScroll() { DoEvent(AfterScroll); }
  // Runs OnNewRecord; a detail dataset fills its link fields first.
  virtual void DoOnNewRecord() { DoEvent(OnNewRecord); }
  // Post (commit) or Cancel in set-key state; the base only returns to browse state.
  virtual void EndKeyEditing(bool commit) {
    (void)commit;
    state_ = dsBrowse;
  }
  // Filters stored without reaching a cursor (saving and restoring filter state).
  void StoreFilterState(bool filtered, const std::string& text, uint8_t options) {
    filtered_ = filtered;
    filterText_ = text;
    filterOptions_ = options;
  }
  void StoreOnFilterRecord(const TFilterRecordEvent& value) { onFilterRecord_ = value; }

 private:
  friend class TDataSource;
  bool SetFound(bool value) {
    found_ = value;
    return value;
  }
  void OpenCursor();
  void CloseCursor();
  // Fetches into the spare buffer and, on success, makes it the active one.
  bool Fetch(TGetMode mode);
  // Runs one record operation; its error event may retry (daRetry), fail (daFail) or abort silently.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  void DoEvent(const TDataSetNotifyEvent& event) {
    if (event) event(*this);
  }
  void BeginInsertAppend();

  TDataSetState state_ = dsInactive;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool defaultFields_ = false;
  bool fieldsBound_ = false;
  bool streamedActive_ = false;
  TFieldDefs fieldDefs_;
  std::vector<std::unique_ptr<TField>> fields_;
  std::vector<std::unique_ptr<TField>> asideFields_;
  TRecordBuffer activeBuffer_ = nullptr;
  TRecordBuffer spareBuffer_ = nullptr;  // fetching target: the active buffer survives a failed move
  bool found_ = false;
  bool filtered_ = false;
  uint8_t filterOptions_ = 0;
  std::string filterText_;
  TFilterRecordEvent onFilterRecord_;
  std::vector<TDataSource*> dataSources_;  // not owned; each source detaches itself
};

}  // namespace vaskor
