// The table component: a dataset on one engine table named by database and table name, with key
// searches, ranges and a master-detail link on its active index; it also reads the table's definitions,
// tells whether it exists, creates, deletes, imports and exports it and reads its header.
// Invariant: every short-lived cursor and every database purpose an operation takes is released on
// every exit, so a closed table component never keeps a table file open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/vaskordbdataset.h"
#include "engine/components/vaskordefs.h"
#include "platform/dataset/datasource.h"

namespace vaskor {

class TStringList;

class TVASKORTable : public TVASKORDBDataSet {
 public:
  explicit TVASKORTable(TComponent* owner);
  ~TVASKORTable() override;

  std::string EngineVersion() const { return "4.32 Build 1"; }
  void SetEngineVersion(const std::string&) {}

  // The engine's definitions; the framework's own stay reachable as TDataSet::FieldDefs.
  TVASKORFieldDefs& FieldDefs() { return fieldDefs_; }
  TVASKORIndexDefs& IndexDefs() { return indexDefs_; }
  void SetFieldDefs(const TVASKORFieldDefs& value) { fieldDefs_.Assign(value); }
  void SetIndexDefs(const TVASKORIndexDefs& value) { indexDefs_.Assign(value); }
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool value) { storeDefs_ = value; }

  const std::string& TableName() const { return tableName_; }
  // A path sets DatabaseName to its folder (with the trailing separator) and keeps the file name.
  void SetTableName(const std::string& value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  std::string IndexName() const { return byFields_ ? std::string() : indexSelection_; }
  void SetIndexName(const std::string& value) { SetIndexSelection(value, false); }
  std::string IndexFieldNames() const { return byFields_ ? indexSelection_ : std::string(); }
  void SetIndexFieldNames(const std::string& value) { SetIndexSelection(value, !value.empty()); }

  bool GetCanModify() override { return TVASKORDBDataSet::GetCanModify() && !readOnly_; }

  // ---- Transfers on the open table's cursor, or on a cursor opened for the call (see TVASKORDataSet).
  void ImportTable(const std::string& fileName, char delimiter, bool header, const TStringList* fields,
                   const std::string& dateFormat, const std::string& timeFormat,
                   char decimalSeparator) override;
  void ExportTable(const std::string& fileName, char delimiter, bool header, const TStringList* fields,
                   const std::string& dateFormat, const std::string& timeFormat,
                   char decimalSeparator) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

  // ---- Provider support
  const std::string& PSGetTableName() const { return tableName_; }
  // The selected index when the dataset has all its fields, else the first such primary, else the first
  // such unique index; none when nothing fits.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder();
  TIndexDefs PSGetIndexDefs();
  // The fields of the first unique index whose fields the open dataset has; empty when none.
  std::string PSGetKeyFields();
  // A command text names the table.
  void PSSetCommandText(const std::string& text) {
    if (!text.empty()) SetTableName(text);
  }

  // ---- Set-key searches on the active index: SetKey or EditKey, assign key fields, then GotoKey
  // (exact) or GotoNearest (the first record not below the key). A search that finds nothing keeps
  // the current record.
  void SetKey() { BeginKeyEdit(kiLookup, true); }
  void EditKey() { BeginKeyEdit(kiLookup, false); }
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<TVariant>& keyValues);
  void FindNearest(const std::vector<TVariant>& keyValues);

  // ---- Ranges on the active index: edit the bounds, then ApplyRange, which goes to the first record.
  void SetRangeStart() { BeginKeyEdit(kiRangeStart, true); }
  void SetRangeEnd() { BeginKeyEdit(kiRangeEnd, true); }
  void EditRangeStart() { BeginKeyEdit(kiRangeStart, false); }
  void EditRangeEnd() { BeginKeyEdit(kiRangeEnd, false); }
  void ApplyRange();
  void CancelRange();
  // Both bounds from values of the leading index fields, applied at once.
  void SetRange(const std::vector<TVariant>& startValues, const std::vector<TVariant>& endValues);

  // ---- Master-detail: the table shows the records whose leading index fields equal the master's
  // MasterFields of the master's current record.
  TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  // Raises "Circular data links are not allowed" for a master that follows this table.
  void SetMasterSource(TDataSource* value);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& value) { masterLink_.SetFieldNames(value); }
  TDataSource* GetDataSource() const override { return MasterSource(); }
  // The master's linking fields and the detail fields they match: the leading fields of the index in
  // use (by IndexName, else by IndexFieldNames, else the primary index).
  void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields);
  // The master link is put aside with the filters and comes back with them.
  void SuspendFilters() override;
  void RestoreFilters() override;

  bool Exists();
  void DeleteTable();
  // Creates the table from FieldDefs and IndexDefs; 13060 for a table that exists, which is left as it is.
  void CreateTable(int32_t newLocaleID, uint16_t newUserMajorVersion, uint16_t newUserMinorVersion,
                   bool newEncrypted, const std::string& newPassword, const std::string& newDescription,
                   int32_t newIndexPageSize, int32_t newBlobBlockSize, int32_t newLastAutoIncValue,
                   const std::string& newTextIndexFields, const TStringList* newTextIndexStopWords,
                   const std::string& newTextIndexSpaceChars, const std::string& newTextIndexIncludeChars);

  // Header values, through the open cursor or a short-lived one on the closed table.
  int32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  bool GetEncrypted();
  std::string GetPassword();
  std::string GetDescription();
  int32_t GetIndexPageSize();
  int32_t GetBlobBlockSize();
  int32_t GetLastAutoIncValue();

  void AddCursorFieldDef(int32_t fieldNo, const std::string& name, const std::string& description,
                         uint8_t compression, uint8_t charCase, const std::string& defaultValue,
                         const std::string& maxValue, const std::string& minValue, bool required,
                         int32_t size, TFieldType type) override;

 protected:
  TDataCursor* CreateCursor() override;
  void InternalInitFieldDefs() override { ReadFieldDefs(); }
  void DefinitionsChanged() override;
  void ApplyIndexSettings() override { ApplyMasterRange(); }
  void DoOnNewRecord() override;

 private:
  // Runs `action` on the open cursor, else on a short-lived cursor on the table, holding the database
  // for table operations.
  template <typename T>
  T WithTableCursor(int purpose, bool open, bool exclusive, const std::function<T(TDataCursor&)>& action);
  TDataCursor* NewTableCursor(bool exclusive, bool readOnly);
  void ReadFieldDefs();
  void ReadIndexDefs();
  void SetIndexSelection(const std::string& value, bool byFields);
  // The index name the selection stands for; empty for the primary index.
  std::string ResolveIndexName();
  void CheckTableName() const;
  // Whether every field of the index is a field of the dataset.
  bool HasIndexFields(const TVASKORIndexDef& index) const;
  // Set-key search with the lookup key buffer.
  bool GotoLookupKey(bool nearest);
  // The range of the master's current linking values; none while the link is inactive.
  void ApplyMasterRange();
  void MasterChanged();
  void MasterDisabled();

  TVASKORFieldDefs fieldDefs_;
  TVASKORIndexDefs indexDefs_;
  std::string tableName_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  std::string indexSelection_;
  bool byFields_ = false;
  bool storeDefs_ = false;
  bool readingDefs_ = false;
  // The cursor being opened, before the dataset holds it: definition readers use it too.
  TDataCursor* opening_ = nullptr;
  TMasterDataLink masterLink_;
  // The master link while filters are suspended.
  std::string savedMasterFields_;
  TDataSource* savedMasterSource_ = nullptr;
  bool linkQuiet_ = false;
};

}  // namespace vaskor
