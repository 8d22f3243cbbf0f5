// The dataset over one engine table cursor: every framework record buffer holds an engine record image,
// a record-info block and the cursor's bookmark, and every value moves through the cursor's accessors.
// Invariant: the row loop (append, set fields, post) allocates nothing per field and never computes a
// logical record number; a number is computed only when it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/components/basedataset.h"

namespace vaskor {

enum TLocateOption : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };

// The bookmark flag of a record buffer.
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };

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

  // Searches the record whose fields (names separated by ";") hold the values, one value per field;
  // Locate moves onto it, Lookup returns the result field's value (null when none) and stays.
  bool Locate(const std::string& keyFields, const std::vector<TVariant>& keyValues, uint8_t options);
  TVariant Lookup(const std::string& keyFields, const std::vector<TVariant>& keyValues,
                  const std::string& resultField);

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
  // After the cursor switched its active index: bookmarks take the new index's form.
  void IndexChanged();
  bool KeepRecordOnPostError() const override { return true; }
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  int32_t GetRecordSize() override { return recordSize_; }

 private:
  // Record info behind the record image: int32 record number, then the bookmark flag.
  int32_t& RecordNumberOf(TRecordBuffer buffer) const;
  uint8_t& FlagOf(TRecordBuffer buffer) const { return buffer[recordInfoOffset_ + 4]; }
  uint8_t* BookmarkOf(TRecordBuffer buffer) const { return buffer + bookmarkOffset_; }
  // Puts the cursor on the record of the active buffer.
  void SyncCursor();
  void ComputeOffsets();
  // The search of Locate and Lookup; the record found is in the filter record.
  bool LocateRecord(const std::string& keyFields, const std::vector<TVariant>& keyValues, uint8_t options);
  void FreeBuffers();

  bool canModify_ = false;
  bool copyOnAppend_ = false;
  int32_t recordSize_ = 0;
  int32_t recordInfoOffset_ = 0;
  int32_t bookmarkOffset_ = 0;
  int32_t bufferSize_ = 0;
  int32_t bookmarkSize_ = 0;
  std::vector<uint8_t> oldValues_;
  // The record under test of a search, read and written in filter state.
  std::vector<uint8_t> filterRecord_;
  // The field values travel through it: as large as the largest physical or native field size.
  std::vector<uint8_t> scratch_;
  std::vector<TRecordBuffer> buffers_;
};

}  // namespace vaskor
