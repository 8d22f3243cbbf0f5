// The engine's datasets over the framework: the base that holds a cursor, and the record dataset that
// gives field access to one record buffer of a cursor, as trigger and error events receive it.
// Invariant: the record dataset owns no record memory; every field reads and writes the caller's record
// image directly, so a value is in the caller's buffer the moment it is assigned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/dataset.h"

namespace vaskor {

class TDataCursor;

class TVASKORBaseDataSet : public TDataSet {
 public:
  explicit TVASKORBaseDataSet(TComponent* owner) : TDataSet(owner) {}

  TDataCursor* Cursor() const { return cursor_; }

  // The BLOB fields written in the current edit: their values stay open in the record buffer until the
  // post.
  bool BlobModified(int32_t fieldNo) const;
  void SetBlobModified(int32_t fieldNo);
  void ClearBlobsModified() { modifiedBlobs_.clear(); }

  // The record buffer fields read in the current state; false when there is none.
  virtual bool GetActiveRecordBuffer(TRecordBuffer& buffer) = 0;
  // Whether the cursor's BLOB calls address the record with table field numbers.
  virtual bool TableNumbering() const { return false; }
  // The whole BLOB of the field in the current state's record into `data` (grown to fit); its size, 0
  // without a record.
  int32_t GetBlobFieldData(int32_t fieldNo, std::vector<uint8_t>& data);
  // Releases the BLOB of the field opened in the active buffer.
  void CloseBlob(TField& field);
  // Adds one framework definition for a cursor field (ftUnknown adds nothing; an auto-increment field is
  // never required). The engine attributes are for datasets that create tables.
  virtual void AddCursorFieldDef(int32_t fieldNo, const std::string& name, const std::string& description,
                                 uint8_t compression, uint8_t charCase, const std::string& defaultValue,
                                 const std::string& maxValue, const std::string& minValue, bool required,
                                 int32_t size, TFieldType type);

 protected:
  void SetCursor(TDataCursor* cursor) { cursor_ = cursor; }
  // One framework definition per visible cursor field (table numbering with `tableRecord`).
  void LoadCursorFieldDefs(bool tableRecord);

 private:
  TDataCursor* cursor_ = nullptr;
  std::vector<int32_t> modifiedBlobs_;
};

class TVASKORRecordDataSet : public TVASKORBaseDataSet {
 public:
  TVASKORRecordDataSet() : TVASKORBaseDataSet(nullptr) {}
  ~TVASKORRecordDataSet() override;

  // The five values of a binding; the buffers stay the caller's.
  void SetBinding(TDataCursor* cursor, int32_t recordNumber, bool tableRecord, uint8_t* oldRecord,
                  uint8_t* record);

  bool TableRecord() const { return tableRecord_; }
  bool TableNumbering() const override { return tableRecord_; }
  bool GetActiveRecordBuffer(TRecordBuffer& buffer) override;
  bool GetFieldData(TField& field, void* buffer) override;
  bool GetFieldData(int32_t fieldNo, void* buffer);
  void SetFieldData(TField& field, const void* buffer) override;
  bool GetCanModify() override { return true; }
  bool GetIsIndexField(const TField& field) const;

 protected:
  virtual void ClearFieldDefs() { FieldDefs().Clear(); }

  TRecordBuffer AllocRecordBuffer() override { return record_; }
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return Cursor() != nullptr && opened_; }
  void InternalInitFieldDefs() override;
  // Before, respectively after, the one record, so First and Last land on it from anywhere.
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalInitRecord(TRecordBuffer) override {}
  int32_t GetRecordCount() override { return 1; }
  int32_t GetRecNo() override { return recordNumber_; }
  int32_t GetRecordSize() override;

 private:
  // The engine's bytes of a field are copied through a buffer of the field's physical size.
  int32_t PhysicalSize(int32_t fieldNo) const;

  bool tableRecord_ = false;
  bool opened_ = false;
  int32_t position_ = 0;  // 0 before the record, 1 on it, 2 or more after it
  std::array<uint16_t, 128> indexFields_{};
  bool indexCaseInsensitive_ = false;
  uint16_t indexKeySize_ = 0;
  int32_t indexFieldCount_ = 0;
  int32_t recordNumber_ = 0;
  uint8_t* record_ = nullptr;
  uint8_t* oldRecord_ = nullptr;
};

// The handle that trigger and error events receive: one record dataset, bound again for each event.
class TVASKORRecord {
 public:
  TVASKORRecord() : dataSet_(std::make_unique<TVASKORRecordDataSet>()) {}

  TVASKORRecordDataSet& DataSet() const { return *dataSet_; }
  // Stores the binding; a dataset already open on the same cursor and numbering is positioned on the
  // new record, any other (re)opened, so the field list follows the cursor.
  void Bind(TDataCursor* cursor, int32_t recordNumber, bool tableRecord, uint8_t* oldRecord, uint8_t* record);
  void BeginEdit() { dataSet_->Edit(); }
  // Posts when something was assigned, else cancels; nothing outside edit state.
  void EndEdit();
  bool IsEditing() const { return dataSet_->State() == dsEdit; }

 private:
  std::unique_ptr<TVASKORRecordDataSet> dataSet_;
};

}  // namespace vaskor
