// The table component (see vaskortable.h); table creation lives in vaskortablecreate.cpp.
// Invariant: definitions the component reads itself never set StoreDefs; only a program's change does.
#include "engine/components/vaskortable.h"

#include <algorithm>

#include "engine/components/engineerror.h"
#include "engine/components/vaskordatabase.h"
#include "engine/cursor/cursor.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/paths.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/tables/indexdesc.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

namespace {

// Sets a flag for the lifetime of the guard.
class TFlagGuard {
 public:
  // Remembers the earlier value instead of assuming false, so guards can be nested:
  // AddCursorFieldDef sets readingDefs_ again inside ReadFieldDefs, and its end leaves the flag on
  // for the outer guard.
  explicit TFlagGuard(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~TFlagGuard() { flag_ = saved_; }
  // A copy would put the old value back a second time, possibly too early.
  TFlagGuard(const TFlagGuard&) = delete;
  TFlagGuard& operator=(const TFlagGuard&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

TVASKORTable::TVASKORTable(TComponent* owner) : TVASKORDBDataSet(owner) {
  // Shared by both definition lists. Changes made while readingDefs_ is on come from the table
  // itself and leave storeDefs_ alone.
  auto changed = [this] {
    if (!readingDefs_) storeDefs_ = true;
  };
  fieldDefs_.OnChange = changed;
  indexDefs_.OnChange = changed;
  // The two OnUpdate callbacks connect the lists to their reading methods, so code that needs
  // definitions asks the list to update and need not know how they are read.
  fieldDefs_.OnUpdate = [this] { ReadFieldDefs(); };
  indexDefs_.OnUpdate = [this] { ReadIndexDefs(); };
  masterLink_.OnMasterChange = [this] { MasterChanged(); };
  masterLink_.OnMasterDisable = [this] { MasterDisabled(); };
}

TVASKORTable::~TVASKORTable() {
  // Closed here, while this class's members and overrides still exist; in a base destructor,
  // virtual calls would no longer reach them.
  Close();
}

void TVASKORTable::CheckTableName() const {
  if (tableName_.empty()) DatabaseError("Missing table name");
}

void TVASKORTable::SetTableName(const std::string& value) {
  // During loading the name is stored as it is, without splitting a path or touching the
  // definitions.
  if (HasState(csLoading)) {
    tableName_ = value;
    return;
  }
  std::string name = NormalizePathSeparators(value);
  if (name == tableName_) return;
  CheckInactive();
  // A path is split after its last separator or colon. With / as the separator, /data/orders gives
  // the database name /data/ and the table name orders; the separator stays with the database
  // part.
  if (IsPathName(name)) {
    size_t split = name.find_last_of(std::string(1, kPathSeparator) + ":");
    SetDatabaseName(name.substr(0, split + 1));
    tableName_ = name.substr(split + 1);
  } else {
    tableName_ = name;
  }
  // The definitions describe the table named before, so they are marked for a new reading.
  DefinitionsChanged();
}

void TVASKORTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  // The mode is given to the cursor before it opens, so a change on an open table is refused.
  // Setting the same value is accepted in any state.
  CheckInactive();
  exclusive_ = value;
}

void TVASKORTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

// Only marks the lists as out of date; their content stays until the next reading replaces it.
void TVASKORTable::DefinitionsChanged() {
  fieldDefs_.SetUpdated(false);
  indexDefs_.SetUpdated(false);
}

// ---- Cursors

TDataCursor* TVASKORTable::NewTableCursor(bool exclusive, bool readOnly) {
  // The cursor comes back configured but not open, and the caller has to call Destroy on it. A
  // missing database and a missing directory end in the same error.
  TVASKORDatabase* database = Database();
  TDataDirectory* directory = database != nullptr ? database->EngineDirectory() : nullptr;
  if (directory == nullptr) DatabaseError("Error creating table handle");
  TDataCursor* cursor = TDataCursor::Create(*directory);
  try {
    cursor->SetTableName(tableName_);
    cursor->SetExclusive(exclusive);
    cursor->SetReadOnly(readOnly);
  } catch (...) {
    // The cursor has no other holder yet, so it is given up here before the error goes on.
    cursor->Destroy();
    throw;
  }
  return cursor;
}

// Runs an action on the table's own cursor if there is one, otherwise on a temporary one that is
// removed afterwards, also when the action raises. Callers therefore work alike on open and closed
// tables.
template <typename T>
T TVASKORTable::WithTableCursor(int purpose, bool open, bool exclusive,
                                const std::function<T(TDataCursor&)>& action) {
  // Declared before the cursor's release guard and so ended after it: the temporary cursor is
  // closed and destroyed while the database is still in use.
  TDataSetDatabaseUse use(*this, purpose);
  // With an own cursor the open and exclusive arguments have no effect. opening_ covers the time
  // inside CreateCursor when the cursor is open but not yet handed over as Cursor().
  if (TDataCursor* own = Cursor() != nullptr ? Cursor() : opening_; own != nullptr) return action(*own);
  TDataCursor* cursor = NewTableCursor(exclusive, readOnly_);
  struct TRelease {
    TDataCursor* cursor;
    // Stays false if no opening was asked for or OpenCursor raised, so CloseCursor is called only
    // for a cursor that did open.
    bool opened = false;
    ~TRelease() {
      if (opened) cursor->CloseCursor();
      cursor->Destroy();
    }
  } release{cursor};
  if (open) {
    cursor->OpenCursor();
    release.opened = true;
  }
  return action(*cursor);
}

TDataCursor* TVASKORTable::CreateCursor() {
  CheckTableName();
  // Makes each opening read the index definitions afresh when they are next needed.
  indexDefs_.SetUpdated(false);
  TDataCursor* cursor = NewTableCursor(exclusive_, readOnly_);
  try {
    cursor->OpenCursor();
    // Takes back the mode the cursor really has after opening, which may differ from the one asked
    // for.
    readOnly_ = cursor->ReadOnly();
    // Finding an index by its fields may read the index definitions. WithTableCursor then uses
    // this cursor instead of making a second one on the same table.
    opening_ = cursor;
    std::string index = ResolveIndexName();
    if (!index.empty()) cursor->SetIndexName(index);
    opening_ = nullptr;
  } catch (...) {
    // Cleared before the cursor is destroyed, so WithTableCursor cannot pick up a dead pointer.
    opening_ = nullptr;
    cursor->CloseCursor();
    cursor->Destroy();
    throw;
  }
  return cursor;
}

// ---- Definitions

void TVASKORTable::AddCursorFieldDef(int32_t fieldNo, const std::string& name, const std::string& description,
                                     uint8_t compression, uint8_t charCase, const std::string& defaultValue,
                                     const std::string& maxValue, const std::string& minValue, bool required,
                                     int32_t size, TFieldType type) {
  // Each field goes into two lists: the base class's definitions and this table's own, which carry
  // more detail.
  TVASKORDBDataSet::AddCursorFieldDef(fieldNo, name, description, compression, charCase, defaultValue,
                                      maxValue, minValue, required, size, type);
  // An unknown type gets no entry in the own list. ReadFieldDefs makes the same test before it
  // touches the entry added last.
  if (type == ftUnknown) return;
  TFlagGuard guard(readingDefs_);
  fieldDefs_.AddNumbered(fieldNo, name, type, size, required, defaultValue, minValue, maxValue, description,
                         charCase <= fcUpperCase ? static_cast<TFieldCharCase>(charCase) : fcNoChange,
                         compression);
}

void TVASKORTable::ReadFieldDefs() {
  CheckTableName();
  WithTableCursor<int>(dpFieldDefs, true, false, [this](TDataCursor& cursor) {
    TFlagGuard guard(readingDefs_);
    // Both lists are emptied, because AddCursorFieldDef fills both.
    TDataSet::FieldDefs().Clear();
    fieldDefs_.Clear();
    int32_t count = cursor.GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
      const TFieldDescriptor* descriptor = cursor.GetFieldDef(n);
      // A skipped field still uses up its number. With field 2 of three hidden, the entries at
      // positions 0 and 1 carry the numbers 1 and 3.
      if (descriptor == nullptr || descriptor->Hidden != 0) continue;
      TDecodedField field = DecodeFieldDescriptor(*descriptor);
      AddCursorFieldDef(n, field.Name, field.Description, field.Compression, field.CharCase,
                        field.DefaultValue, field.MaxValue, field.MinValue, field.Required, field.Size,
                        field.DataType);
      if (field.DataType != ftUnknown)
        fieldDefs_.Items(fieldDefs_.Count() - 1).SetEngineSubType(descriptor->SubType);
    }
    return 0;
  });
  // Reached only after a complete reading; if it raised, the list still counts as out of date and
  // is read again.
  fieldDefs_.SetUpdated(true);
}

void TVASKORTable::ReadIndexDefs() {
  if (indexDefs_.Updated()) return;
  CheckTableName();
  // Keeps the database in use across both steps, the reading of the fields and that of the
  // indexes.
  TDataSetDatabaseUse use(*this, dpIndexDefs);
  // The descriptors hold field numbers only; nameOf needs current field definitions to turn them
  // into names.
  fieldDefs_.Update();
  WithTableCursor<int>(dpIndexDefs, true, false, [this](TDataCursor& cursor) {
    TFlagGuard guard(readingDefs_);
    indexDefs_.Clear();
    // Key fields are named by field number: a hidden column shifts positions but never numbers.
    auto nameOf = [this](uint16_t number) -> std::string {
      if (number == kRecordIdKeyField) return "RecordID";
      if (number == kRecordHashKeyField) return "RecordHash";
      for (int i = 0; i < fieldDefs_.Count(); ++i)
        if (fieldDefs_.Items(i).FieldNo() == number) return fieldDefs_.Items(i).Name();
      DatabaseErrorFmt("Field '%s' not found", std::to_string(number));
    };
    int32_t count = cursor.GetIndexCount();
    // The upper bound is included: place 0 is the primary index and the count covers the others,
    // so a count of 2 gives three definitions.
    for (int32_t n = 0; n <= count; ++n) {
      const TIndexDescriptor& index = cursor.GetIndexDef(n);
      uint32_t options = 0;
      if (n == 0) options |= ixPrimary;
      if (index.DescendingOption != 0) options |= ixDescending;
      if (index.CaseInsensitive != 0) options |= ixCaseInsensitive;
      if (index.Unique != 0) options |= ixUnique;
      std::string fields;
      std::string descFields;
      for (int32_t k = 0; k < index.KeyFieldCount(); ++k) {
        std::string name = nameOf(index.FieldNumbers[static_cast<size_t>(k)]);
        // Names are joined with semicolons. Key fields A and B, with only B descending, give A;B
        // here and B in descFields.
        fields += (fields.empty() ? "" : ";") + name;
        if (index.Descending[static_cast<size_t>(k)] != 0)
          descFields += (descFields.empty() ? "" : ";") + name;
      }
      TVASKORIndexDef& item = indexDefs_.NewItem();
      item.SetName(index.Name);
      item.SetFields(fields);
      item.SetOptions(options);
      // Set after the options, which would otherwise fill an empty list with every field.
      item.SetDescFields(descFields);
      // A descending index with no column marked means that all its columns descend, so the whole
      // field list is taken over.
      if ((options & ixDescending) != 0 && descFields.empty()) item.SetDescFields(fields);
      item.SetCompression(index.Compression <= icFull ? static_cast<TIndexCompression>(index.Compression)
                                                      : icNone);
      item.SetNoKeyStatistics(index.NoKeyStatistics != 0);
    }
    return 0;
  });
  indexDefs_.SetUpdated(true);
}

// ---- Index selection

std::string TVASKORTable::ResolveIndexName() {
  // The selection is either an index name, returned as it is and possibly empty, or a field list
  // that has to be matched to an index.
  if (!byFields_) return indexSelection_;
  return indexDefs_.GetIndexForFields(indexSelection_).Name();
}

void TVASKORTable::SetIndexSelection(const std::string& value, bool byFields) {
  if (value == indexSelection_ && byFields == byFields_) return;
  // On a closed table the choice is only stored; CreateCursor resolves it at the next opening.
  if (!Active()) {
    indexSelection_ = value;
    byFields_ = byFields;
    return;
  }
  CheckBrowseMode();
  std::string savedSelection = indexSelection_;
  bool savedByFields = byFields_;
  // Set before the switch because ResolveIndexName reads these two fields; the saved values undo
  // the change if the index cannot be found or set.
  indexSelection_ = value;
  byFields_ = byFields;
  try {
    SwitchIndex(ResolveIndexName());
  } catch (...) {
    indexSelection_ = savedSelection;
    byFields_ = savedByFields;
    Resync();
    throw;
  }
  // Range values belong to the fields of the index in use, so the master's values are applied
  // again for the new one before the records are fetched.
  ApplyMasterRange();
  Resync();
}

// ---- Transfers

void TVASKORTable::ImportTable(const std::string& fileName, char delimiter, bool header,
                               const TStringList* fields, const std::string& dateFormat,
                               const std::string& timeFormat, char decimalSeparator) {
  // On an open table the import goes through its own cursor, otherwise through a temporary,
  // non-exclusive one. The 0 only satisfies the template's result type; the other transfers follow
  // the same pattern.
  WithTableCursor<int>(dpTableOperation, true, false, [&](TDataCursor& cursor) {
    DoImportTable(cursor, fileName, delimiter, header, fields, dateFormat, timeFormat, decimalSeparator);
    return 0;
  });
}

void TVASKORTable::ExportTable(const std::string& fileName, char delimiter, bool header,
                               const TStringList* fields, const std::string& dateFormat,
                               const std::string& timeFormat, char decimalSeparator) {
  WithTableCursor<int>(dpTableOperation, true, false, [&](TDataCursor& cursor) {
    DoExportTable(cursor, fileName, delimiter, header, fields, dateFormat, timeFormat, decimalSeparator);
    return 0;
  });
}

void TVASKORTable::LoadFromStream(TStream& stream) {
  WithTableCursor<int>(dpTableOperation, true, false, [&](TDataCursor& cursor) {
    DoLoadFromStream(cursor, stream);
    return 0;
  });
}

void TVASKORTable::SaveToStream(TStream& stream) {
  WithTableCursor<int>(dpTableOperation, true, false, [&](TDataCursor& cursor) {
    DoSaveToStream(cursor, stream);
    return 0;
  });
}

// ---- Provider support

bool TVASKORTable::HasIndexFields(const TVASKORIndexDef& index) const {
  const std::vector<std::string> names = SplitFieldNames(index.Fields());
  // The empty test is needed because all_of is true for an empty list. An index over a field the
  // dataset lacks does not count as usable.
  return !names.empty() &&
         std::all_of(names.begin(), names.end(), [this](const std::string& name) { return FindField(name); });
}

// Tries the selected index first, then the primary, then a unique one, and accepts an index only
// if the dataset has all its fields. Returns null if none fits.
std::unique_ptr<TIndexDef> TVASKORTable::PSGetDefaultOrder() {
  indexDefs_.Update();
  const TVASKORIndexDef* chosen = nullptr;
  if (!indexSelection_.empty()) {
    chosen = byFields_ ? indexDefs_.FindIndexForFields(indexSelection_, false) : nullptr;
    for (int i = 0; !byFields_ && i < indexDefs_.Count(); ++i)
      if (SameText(indexDefs_.Items(i).Name(), indexSelection_)) chosen = &indexDefs_.Items(i);
    // An unusable selection is dropped here, so the search below can still find a fallback.
    if (chosen != nullptr && !HasIndexFields(*chosen)) chosen = nullptr;
  }
  for (uint32_t option : {ixPrimary, ixUnique})
    for (int i = 0; chosen == nullptr && i < indexDefs_.Count(); ++i)
      if ((indexDefs_.Items(i).Options() & option) != 0 && HasIndexFields(indexDefs_.Items(i)))
        chosen = &indexDefs_.Items(i);
  if (chosen == nullptr) return nullptr;
  auto order = std::make_unique<TIndexDef>();
  // chosen points into indexDefs_, so the caller gets a copy that later updates of the list cannot
  // touch.
  chosen->AssignTo(*order);
  return order;
}

TIndexDefs TVASKORTable::PSGetIndexDefs() {
  indexDefs_.Update();
  TIndexDefs copy;
  indexDefs_.AssignTo(copy);
  return copy;
}

std::string TVASKORTable::PSGetKeyFields() {
  if (!Active()) return {};
  indexDefs_.Update();
  // Takes the first fitting unique index in list order. The primary index stands first, but it
  // counts only if it is flagged unique as well.
  for (int i = 0; i < indexDefs_.Count(); ++i)
    if ((indexDefs_.Items(i).Options() & ixUnique) != 0 && HasIndexFields(indexDefs_.Items(i)))
      return indexDefs_.Items(i).Fields();
  return {};
}

// ---- Set-key searches and ranges

bool TVASKORTable::GotoLookupKey(bool nearest) {
  CheckBrowseMode();
  DoBeforeScroll();
  // Places the cursor on the dataset's current record before the search moves it.
  SyncCursor();
  bool found = Cursor()->Find(false, KeyRecord(kiLookup), KeyFieldCountOf(kiLookup), 0, nearest, nullptr);
  if (found || nearest) {
    // The call stands on the left so that it runs even if found is false. A nearest search without
    // an exact match thus moves to the closest record and still returns false.
    found = ResyncOnCursor() && found;
    DoAfterScroll();
  } else {
    // The failed search may have moved the cursor; this takes it back to the current record, and
    // no after-scroll event follows.
    SyncCursor();
  }
  return found;
}

bool TVASKORTable::GotoKey() {
  return GotoLookupKey(false);
}

void TVASKORTable::GotoNearest() {
  GotoLookupKey(true);
}

bool TVASKORTable::FindKey(const std::vector<TVariant>& keyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, keyValues);
  return GotoKey();
}

void TVASKORTable::FindNearest(const std::vector<TVariant>& keyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, keyValues);
  GotoNearest();
}

void TVASKORTable::ApplyRange() {
  CheckBrowseMode();
  // Goes to the first record only if the base class reports that it applied the range. CancelRange
  // below instead syncs the cursor first and resyncs, to stay near the current record.
  if (TVASKORDBDataSet::ApplyRange()) First();
}

void TVASKORTable::CancelRange() {
  CheckBrowseMode();
  SyncCursor();
  if (TVASKORDBDataSet::CancelRange()) Resync();
}

void TVASKORTable::SetRange(const std::vector<TVariant>& startValues,
                            const std::vector<TVariant>& endValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, startValues);
  SetKeyFields(kiRangeEnd, endValues);
  ApplyRange();
}

// ---- Master-detail

void TVASKORTable::SetMasterSource(TDataSource* value) {
  // A source that leads back to this table would make each one drive the other. Null passes and
  // removes the link.
  if (value != nullptr && IsLinkedTo(value)) DatabaseError("Circular data links are not allowed");
  masterLink_.SetDataSource(value);
}

void TVASKORTable::ApplyMasterRange() {
  if (!masterLink_.Active() || masterLink_.Fields().empty()) return;
  std::vector<TVariant> values;
  values.reserve(masterLink_.Fields().size());
  // Values are matched by position: the first master field supplies the first key field, and so
  // on.
  for (const TField* field : masterLink_.Fields()) values.push_back(field->Value());
  SetKeyValues(values);
  // Calls the base version on purpose: this class's ApplyRange would also move to the first
  // record. The callers decide on that, MasterChanged with First and SetIndexSelection with
  // Resync.
  TVASKORDBDataSet::ApplyRange();
}

void TVASKORTable::MasterChanged() {
  // linkQuiet_ is on while SuspendFilters takes the link apart, so that step does not disturb the
  // current position.
  if (!Active() || linkQuiet_) return;
  CheckBrowseMode();
  ApplyMasterRange();
  First();
}

void TVASKORTable::MasterDisabled() {
  if (!Active() || linkQuiet_) return;
  CheckBrowseMode();
  SyncCursor();
  TVASKORDBDataSet::CancelRange();
  Resync();
}

void TVASKORTable::GetDetailLinkFields(std::vector<TField*>& masterFields,
                                       std::vector<TField*>& detailFields) {
  // Emptied first, so the early return without a master leaves two empty lists and nothing from an
  // earlier call.
  masterFields.clear();
  detailFields.clear();
  TDataSet* master = masterLink_.DataSet();
  if (master == nullptr || MasterFields().empty()) return;
  masterFields = master->GetFieldList(MasterFields());
  indexDefs_.Update();
  const TVASKORIndexDef* index = nullptr;
  if (!byFields_ && !indexSelection_.empty()) {
    index = &indexDefs_.Find(indexSelection_);
  } else if (byFields_) {
    // Here the selection is itself a list of field names, so no index has to be looked up.
    detailFields = GetFieldList(indexSelection_);
    return;
  } else {
    // With no selection the detail fields are those of the primary index.
    for (int i = 0; index == nullptr && i < indexDefs_.Count(); ++i)
      if ((indexDefs_.Items(i).Options() & ixPrimary) != 0) index = &indexDefs_.Items(i);
  }
  if (index != nullptr) detailFields = GetFieldList(index->Fields());
}

void TVASKORTable::DoOnNewRecord() {
  if (masterLink_.Active()) {
    const std::vector<TField*>& master = masterLink_.Fields();
    // Stops at the shorter list: three master fields and an index of two fields fill two fields.
    for (size_t i = 0; i < master.size() && static_cast<int>(i) < IndexFieldCount(); ++i)
      IndexField(static_cast<int>(i)).SetValue(master[i]->Value());
  }
  // Called last, so the base class's handling of the new record already finds the link fields
  // filled.
  TVASKORDBDataSet::DoOnNewRecord();
}

void TVASKORTable::SuspendFilters() {
  TVASKORDBDataSet::SuspendFilters();
  // Saved before the link is emptied. A second call without RestoreFilters between would save the
  // emptied link, so the two calls must come in pairs.
  savedMasterFields_ = masterLink_.FieldNames();
  savedMasterSource_ = masterLink_.DataSource();
  // Detached quietly: the work that follows must see every record, not the detail range.
  TFlagGuard quiet(linkQuiet_);
  masterLink_.SetDataSource(nullptr);
  masterLink_.SetFieldNames({});
}

void TVASKORTable::RestoreFilters() {
  TVASKORDBDataSet::RestoreFilters();
  // The field names go in before the source, so they are in place when the link comes alive. No
  // quiet guard is set here: the link's events may apply the detail range again.
  masterLink_.SetFieldNames(savedMasterFields_);
  masterLink_.SetDataSource(savedMasterSource_);
  savedMasterFields_.clear();
  savedMasterSource_ = nullptr;
}

// ---- Table operations on closed tables

bool TVASKORTable::Exists() {
  if (Active()) return true;
  // A missing name is answered with false, not with the error of CheckTableName. A database
  // without a directory also counts as not having the table.
  if (tableName_.empty()) return false;
  TDataSetDatabaseUse use(*this, dpTableOperation);
  TVASKORDatabase* database = Database();
  TDataDirectory* directory = database != nullptr ? database->EngineDirectory() : nullptr;
  return directory != nullptr && directory->TableExists(tableName_, false, false);
}

void TVASKORTable::DeleteTable() {
  // With the table closed, WithTableCursor cannot pick the table's own cursor, so the deletion
  // runs on a temporary one that is exclusive and not opened.
  CheckInactive();
  CheckTableName();
  WithTableCursor<int>(dpTableOperation, false, true, [](TDataCursor& cursor) {
    cursor.DeleteTable();
    return 0;
  });
}

// This and the following readers do not ask for the cursor to be opened: a closed table answers
// through a temporary cursor that has only its name and modes set.
int32_t TVASKORTable::GetLocaleID() {
  return WithTableCursor<int32_t>(dpTableOperation, false, false,
                                  [](TDataCursor& c) { return static_cast<int32_t>(c.GetLocaleID()); });
}
uint16_t TVASKORTable::GetUserMajorVersion() {
  return WithTableCursor<uint16_t>(dpTableOperation, false, false,
                                   [](TDataCursor& c) { return c.GetUserMajorVersion(); });
}
uint16_t TVASKORTable::GetUserMinorVersion() {
  return WithTableCursor<uint16_t>(dpTableOperation, false, false,
                                   [](TDataCursor& c) { return c.GetUserMinorVersion(); });
}
bool TVASKORTable::GetEncrypted() {
  return WithTableCursor<bool>(dpTableOperation, false, false,
                               [](TDataCursor& c) { return c.GetEncrypted(); });
}
std::string TVASKORTable::GetPassword() {
  return WithTableCursor<std::string>(dpTableOperation, false, false,
                                      [](TDataCursor& c) { return c.GetTablePassword(); });
}
std::string TVASKORTable::GetDescription() {
  return WithTableCursor<std::string>(dpTableOperation, false, false,
                                      [](TDataCursor& c) { return c.GetTableDescription(); });
}
int32_t TVASKORTable::GetIndexPageSize() {
  return WithTableCursor<int32_t>(dpTableOperation, false, false,
                                  [](TDataCursor& c) { return c.GetIndexPageSize(); });
}
int32_t TVASKORTable::GetBlobBlockSize() {
  return WithTableCursor<int32_t>(dpTableOperation, false, false,
                                  [](TDataCursor& c) { return c.GetBlobBlockSize(); });
}
// On a closed table each call makes and destroys a cursor of its own; on an open one the answer
// comes from the cursor in use.
int32_t TVASKORTable::GetLastAutoIncValue() {
  return WithTableCursor<int32_t>(dpTableOperation, false, false,
                                  [](TDataCursor& c) { return c.GetLastAutoIncValue(); });
}

}  // namespace vaskor
