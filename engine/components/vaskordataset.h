// The dataset over one engine table cursor: every framework record buffer holds an engine record image,
// a record-info block and the cursor's bookmark, and every value moves through the cursor's accessors.
// Invariant: the row loop (append, set fields, post) allocates nothing per field and never computes a
// logical record number; a number is computed only when it is read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/basedataset.h"
#include "engine/components/vaskorevents.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };

// The bookmark flag of a record buffer.
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

// The six key buffers: the lookup key of set-key searches, the range bounds being edited, the range
// bounds in force, and the copy that cancelling a key edit restores.
enum TKeyIndex : int { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
inline constexpr int kKeyBufferCount = 6;

class TFilter;
class TStream;
class TStringList;

// Events of the component layer; the sender is the component that raises them.
using TDataLostEvent =
    std::function<void(TComponent& sender, TDataLossCause cause, const std::string& contextInfo,
                       bool& continueWork, bool& stopAsking)>;

// Provider support: what an applied update did, and how the update handler answers.
enum TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
using TUpdateRecordEvent = std::function<void(TDataSet& dataSet, TUpdateKind kind, TUpdateAction& action)>;

class TVASKORDataSet;

// The statements that apply a provider's updates to a dataset; attached to at most one dataset.
class TVASKORDataSetUpdateObject {
 public:
  virtual ~TVASKORDataSetUpdateObject() = default;
  virtual TVASKORDataSet* GetDataSet() const = 0;
  virtual void SetDataSet(TVASKORDataSet* value) = 0;
  virtual std::string GetSQL(TUpdateKind kind) const = 0;
};

class TVASKORDataSet : public TVASKORBaseDataSet {
 public:
  explicit TVASKORDataSet(TComponent* owner) : TVASKORBaseDataSet(owner) {}
  ~TVASKORDataSet() override;

  bool GetActiveRecordBuffer(TRecordBuffer& buffer) override;
  bool GetFieldData(TField& field, void* buffer) override;
  // True when the field of the active buffer is not null.
  bool GetFieldData(int32_t fieldNo, void* buffer);
  void SetFieldData(TField& field, const void* buffer) override;
  bool GetCanModify() override { return canModify_; }
  // A new record starts as a copy of the current one (its BLOBs copied, no auto-increment value).
  bool CopyOnAppend() const { return copyOnAppend_; }
  void SetCopyOnAppend(bool value) { copyOnAppend_ = value; }

  // Bookmarks of the cursor's bookmark size; empty while there is no current record.
  std::vector<uint8_t> GetBookmark();
  void GotoBookmark(const std::vector<uint8_t>& bookmark);
  // Missing bookmarks sort before present ones; 0 for two missing ones.
  int CompareBookmarks(const uint8_t* left, const uint8_t* right) const;
  bool BookmarkValid(const uint8_t* bookmark);
  void SetRecNo(int32_t value);
  // The visible record count of the cursor.
  int32_t GetCursorRecordCount();
  // Whether record numbers count the records shown one by one.
  bool IsSequenced();
  // The cursor's current record, read anew into `buffer` without a lock, when the dataset shows one.
  bool GetCurrentRecord(TRecordBuffer buffer);

  // Records the cursor fetches per request of a remote table (1 at least).
  int32_t BlockReadSize() const { return readAheadCount_; }
  void SetBlockReadSize(int32_t value);
  // Field captions from the field descriptions.
  bool AutoDisplayLabels() const { return autoDisplayLabels_; }
  void SetAutoDisplayLabels(bool value);
  virtual void ApplyDisplayLabels();
  virtual void SetFieldOrigins();

  // ---- Transfers between the cursor (the dataset's own, or one a component opened for the call) and a
  // delimited text file or a table stream. Progress goes to the matching event; an open dataset shows
  // the cursor's records again afterwards, also when the work fails. A field list names the file's
  // columns in order (none: every field); an import skips a column whose name the table lacks.
  void DoImportTable(TDataCursor& cursor, const std::string& fileName, char delimiter, bool header,
                     const TStringList* fields, const std::string& dateFormat, const std::string& timeFormat,
                     char decimalSeparator);
  void DoExportTable(TDataCursor& cursor, const std::string& fileName, char delimiter, bool header,
                     const TStringList* fields, const std::string& dateFormat, const std::string& timeFormat,
                     char decimalSeparator);
  // Loads the whole stream from its beginning; an empty stream adds nothing.
  void DoLoadFromStream(TDataCursor& cursor, TStream& stream);
  // Replaces the stream's contents by the table stream image.
  void DoSaveToStream(TDataCursor& cursor, TStream& stream);
  // The public transfers of a component: each runs the worker above on the cursor the component chooses.
  // A dataset that offers none raises "Abstract error".
  virtual void ImportTable(const std::string& fileName, char delimiter, bool header,
                           const TStringList* fields, const std::string& dateFormat,
                           const std::string& timeFormat, char decimalSeparator);
  virtual void ExportTable(const std::string& fileName, char delimiter, bool header,
                           const TStringList* fields, const std::string& dateFormat,
                           const std::string& timeFormat, char decimalSeparator);
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream);

  // ---- Provider support
  bool PSIsSQLSupported() const { return true; }
  // Reads the cursor's view anew.
  void PSReset();
  // OnUpdateRecord applies the change of `delta`; true only when it answers uaApplied.
  bool PSUpdateRecord(TUpdateKind kind, TDataSet& delta);
  // An engine error as the provider's update error; none for other failures, which the framework keeps.
  static std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception& error,
                                                            const EUpdateError* previous);
  TVASKORDataSetUpdateObject* UpdateObject() const { return updateObject_; }
  // Moves the object here: a dataset it was attached to lets it go first.
  void SetUpdateObject(TVASKORDataSetUpdateObject* value);
  TUpdateRecordEvent OnUpdateRecord;

  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TDataLostEvent OnDataLost;

  // Searches the record whose fields (names separated by ";") hold the values, one value per field;
  // Locate moves onto it, Lookup returns the result field's value (null when none) and stays.
  bool Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues, uint8_t options);
  TVariant Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                  const std::string& resultField);
  bool FindRecord(bool restart, bool goForward) override;

  // ---- The active index and its key fields
  // Cancels the range, then makes the index (empty: the primary one) the cursor's active index; the
  // caller resynchronises.
  void SwitchIndex(const std::string& indexName);
  int IndexFieldCount() const { return indexFieldCount_; }
  // Raises "Field index out of range", or "Cannot access index field '%s'" for a key field the dataset
  // has no field for (a pseudo-field or one left out of persistent fields).
  TField& IndexField(int position);
  void SetIndexFieldValue(int position, const TVariant& value);
  bool GetIsIndexField(const TField& field) const;

  // ---- Key buffers, set-key state and ranges
  // Enters set-key state editing key buffer `keyIndex` (cleared with `clear`).
  void BeginKeyEdit(int keyIndex, bool clear);
  // Leaves set-key state, keeping the edited key (`commit`) or restoring it.
  void EndKeyEdit(bool commit);
  // The range start and end both become these values of the leading index fields.
  void SetKeyValues(const std::vector<TVariant>& values);
  // The number of index fields the key buffer being edited uses; 0 stands for all of them.
  int32_t KeyFieldCount() const;
  void SetKeyFieldCount(int32_t value);
  // Puts the edited range bounds in force; false without a cursor or when they are the ones in force.
  bool ApplyRange();
  // False when no range was in force.
  bool CancelRange();

  // ---- Filters
  void SetFilterText(const std::string& value) override;
  void SetFilterOptions(uint8_t value) override;
  void SetFiltered(bool value) override;
  void SetOnFilterRecord(const TFilterRecordEvent& value) override;
  // Filters in force while a find runs on a dataset that is not Filtered.
  void SetFilterForFind(bool value);
  void ActivateFilters();
  void DeactivateFilters();
  // The seconds the cursor spent activating the dataset's filters.
  double FilterSeconds() const { return filterSeconds_; }
  // Saves and clears, respectively brings back, the filters, the range and the key buffers, for work
  // that must see every record.
  virtual void SuspendFilters();
  virtual void ClearFilters();
  virtual void RestoreFilters();

 protected:
  // Opens the dataset's cursor; none is a failure of the open.
  virtual TDataCursor* CreateCursor() { return nullptr; }
  // Closes and frees the cursor that CreateCursor made.
  virtual void DestroyCursor(TDataCursor* cursor);

  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return Cursor() != nullptr; }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    LoadCursorFieldDefs(false);
  }
  void InternalFirst() override;
  void InternalLast() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  bool KeepRecordOnPostError() const override { return true; }
  void EndKeyEditing(bool commit) override { EndKeyEdit(commit); }
  // After the cursor opened, before the dataset goes to its first record: a table applies its index and
  // master range here.
  virtual void ApplyIndexSettings() {}
  // Reads the current record of the cursor into the active buffer; false when there is none.
  bool ResyncOnCursor();
  // The record part of a key buffer, and the number of index fields it uses (0: all).
  uint8_t* KeyRecord(int keyIndex) { return KeyBuffer(keyIndex) + kKeyHeaderSize; }
  int32_t KeyFieldCountOf(int keyIndex) const;
  // Fills key buffer `keyIndex` with the values of the leading index fields, in a transient set-key
  // state.
  void SetKeyFields(int keyIndex, const std::vector<TVariant>& values);
  // Puts the cursor on the record of the active buffer; false when that record is not in the view
  // (the cursor then stands on the next visible one, or at the end) or there is none.
  bool SyncCursor();
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  int32_t GetRecordSize() override { return recordSize_; }

 private:
  // Record info behind the record image: int32 record number, then the bookmark flag.
  int32_t& RecordNumberOf(TRecordBuffer buffer) const;
  uint8_t& FlagOf(TRecordBuffer buffer) const { return buffer[recordInfoOffset_ + 4]; }
  uint8_t* BookmarkOf(TRecordBuffer buffer) const { return buffer + bookmarkOffset_; }
  void ComputeOffsets();
  // Widens the extent a spare buffer is cleared over to the bookmark now in use.
  void NoteBookmarkSize();
  // The search of Locate and Lookup; the record found is in the filter record.
  bool LocateRecord(const std::string& keyFields, const std::vector<TVariant>& keyValues, uint8_t options);
  void FreeBuffers();
  // A buffer of this layout's size (`bufferSize_`) among the spare ones.
  void SpareBuffer(TRecordBuffer buffer);
  void ReadIndexInfo();
  void CheckLocateFields(const std::vector<TField*>& fields, const std::vector<TVariant>& keyValues) const;

  // Key buffer layout: byte 0 modified flag, bytes 4..7 int32 field count, then a record image.
  static constexpr int32_t kKeyHeaderSize = 8;
  uint8_t* KeyBuffer(int keyIndex) { return keys_.data() + static_cast<size_t>(keyIndex) * KeyBufferSize(); }
  uint8_t* SavedKeyBuffer(int keyIndex) { return KeyBuffer(kKeyBufferCount + keyIndex); }
  size_t KeyBufferSize() const { return static_cast<size_t>(recordSize_ + kKeyHeaderSize); }
  void ClearKeyBuffer(int keyIndex);

  // Filters: the one of the Filter text and the one of OnFilterRecord, each installed in its slot.
  TFilter* NewExpressionFilter(const std::string& text, uint8_t options);
  TFilter* NewCallbackFilter();
  void InstallFilter(TFilter*& slot, TFilter* filter);
  void ChangeFilterText(const std::string& text, uint8_t options);
  static bool FilterCallback(void* dataSet, uint16_t recordSize, const uint8_t* record, int32_t recordNumber);
  // The frame of every transfer: browse mode, the progress routine, and the view restored afterwards
  // (`reread`: the records shown are read anew).
  template <typename Work>
  void Transfer(TDataCursor& cursor, const TProgressEvent& event, bool reread, Work work);

  bool canModify_ = false;
  bool copyOnAppend_ = false;
  TVASKORDataSetUpdateObject* updateObject_ = nullptr;
  bool autoDisplayLabels_ = false;
  int32_t readAheadCount_ = 1;
  // Fields of computed columns: a change of any data field may change them.
  std::vector<TField*> computedFields_;
  int32_t recordSize_ = 0;
  int32_t recordInfoOffset_ = 0;
  int32_t bookmarkOffset_ = 0;
  int32_t bufferSize_ = 0;
  int32_t bookmarkSize_ = 0;
  // A buffer of the layout's size that reads as zeros at its first use after an open: most opens never
  // edit, search or filter, so none is filled until a path asks for it. Its storage stays for the next
  // open; closed, it has no data.
  class TWorkBuffer {
   public:
    void Open(size_t size) {
      size_ = size;
      filled_ = false;
    }
    void Close() { Open(0); }
    size_t Size() const { return size_; }
    uint8_t* Data() {
      if (size_ == 0) return nullptr;
      if (!filled_) {
        bytes_.assign(size_, 0);
        filled_ = true;
      }
      return bytes_.data();
    }

   private:
    std::vector<uint8_t> bytes_;
    size_t size_ = 0;
    bool filled_ = false;
  };
  TWorkBuffer oldValues_;
  // The record under test of a search, read and written in filter state.
  TWorkBuffer filterRecord_;
  // The record OnFilterRecord judges.
  TWorkBuffer candidate_;
  // The buffer filter state reads: the candidate while OnFilterRecord runs, else (null) the filter record.
  TRecordBuffer filterTarget_ = nullptr;
  // The field values travel through it: as large as the largest physical or native field size.
  std::vector<uint8_t> scratch_;
  std::vector<TRecordBuffer> buffers_;
  // Buffers freed, all of `spareSize_` bytes, for the next ones of that size (an open after a close).
  std::vector<TRecordBuffer> spareBuffers_;
  int32_t spareSize_ = 0;
  // How many leading bytes of a buffer anything has written: the record, its info and the longest
  // bookmark the dataset has used. The room past it, kept for a longer bookmark, is still zero, so a
  // spare buffer is cleared only this far.
  int32_t writtenExtent_ = 0;

  // Index information of the active index.
  bool indexCaseInsensitive_ = false;
  int32_t indexFieldCount_ = 0;
  int32_t indexKeySize_ = 0;
  std::array<uint16_t, kMaxIndexKeyFields> indexFields_{};

  // Six key buffers, then their six saved copies.
  std::vector<uint8_t> keys_;
  int currentKey_ = kiLookup;

  TFilter* expressionFilter_ = nullptr;
  TFilter* callbackFilter_ = nullptr;
  bool filterForFind_ = false;
  double filterSeconds_ = 0;
  struct TSavedFilters {
    bool Filtered = false;
    bool FilterForFind = false;
    std::string Text;
    uint8_t Options = 0;
    TFilter* Expression = nullptr;
    TFilter* Callback = nullptr;
    double Seconds = 0;
  } saved_;
};

}  // namespace vaskor
