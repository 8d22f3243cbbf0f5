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
enum TDataEvent : uint8_t { deFieldChange, deRecordChange, deDataSetChange, deUpdateState };

using TRecordBuffer = uint8_t*;

// The silent exception: ends an operation without a message (an error event answered daAbort).
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TDataSetErrorEvent = std::function<void(TDataSet&, const std::exception&, TDataAction&)>;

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
  // One field per definition, made by the dataset (default fields).
  void CreateFields();
  void DestroyFields();
  void BindFields(bool binding) { fieldsBound_ = binding; }
  bool FieldsBound() const { return fieldsBound_; }
  void SetDefaultFields(bool value) { defaultFields_ = value; }
  void SetModified(bool value) { modified_ = value; }
  // Reads the current record after a change of position; sets Bof and Eof.
  void Resync();

 private:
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
  TRecordBuffer activeBuffer_ = nullptr;
  TRecordBuffer spareBuffer_ = nullptr;  // fetching target: the active buffer survives a failed move
};

}  // namespace vaskor
