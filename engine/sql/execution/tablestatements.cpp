// The table statements' target and execution: CREATE, ALTER and DROP TABLE, CREATE and DROP INDEX,
// EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE and RENAME TABLE, each one operation of the
// target cursor. Invariant: a cursor that an executor opens is closed again however it ends.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/planning/tabletarget.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/stringlist.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// Character c goes to byte c / 8, bit c % 8, lowest bit first: 65 sets bit 1 of byte 8. The set
// starts zeroed, so an empty bitset gives an empty set.
TCharSet ToCharSet(const std::bitset<256>& members) {
  TCharSet set{};
  for (size_t c = 0; c < members.size(); ++c) {
    if (members[c]) set[c / 8] = static_cast<uint8_t>(set[c / 8] | (1u << (c % 8)));
  }
  return set;
}

// The open modes every table statement starts from: its own table, not a result, not temporary.
void SetTargetModes(TDataCursor& cursor, bool exclusive) {
  // Exclusive is the one mode the callers vary. They set it before the cursor is opened: CREATE
  // INDEX looks in shared mode and then builds in exclusive mode.
  cursor.SetExclusive(exclusive);
  cursor.SetResultCursor(false);
  cursor.SetSourceCursor(false);
  cursor.SetTempTable(false);
}

// The statement's callbacks of the kinds asked for, connected to the cursor when assigned.
struct TForwardedCallbacks {
  // All kinds are off by default, so an executor names just the ones its operation reports.
  // Designated initializers must keep this declaration order.
  bool Progress = false;
  bool DataLost = false;
  bool SteppedProgress = false;
  bool Log = false;
};

// The lambdas hold a pointer to the statement, so it must outlive the cursor's use of them.
// Whether a handler is assigned is tested here, once, but its routine and owner are read at each
// call. A kind not wanted or not assigned leaves the cursor's callback as it was.
void ConnectCallbacks(TQueryStatement& statement, TDataCursor& cursor, TForwardedCallbacks wanted) {
  TQueryStatement* handle = &statement;
  if (wanted.Progress && statement.OnProgress.Assigned()) {
    cursor.SetOnProgress(handle, [handle](void*, int percent) {
      handle->OnProgress.Routine(handle->OnProgress.Owner, percent);
    });
  }
  if (wanted.DataLost && statement.OnDataLost.Assigned()) {
    // Both flags go through by reference, so the handler's answers get back to the cursor
    // operation that asked.
    cursor.SetOnDataLost(handle, [handle](void*, TDataLossCause cause, const std::string& context, bool& proceed,
                                          bool& stopAsking) {
      handle->OnDataLost.Routine(handle->OnDataLost.Owner, cause, context, proceed, stopAsking);
    });
  }
  if (wanted.SteppedProgress && statement.OnSteppedProgress.Assigned()) {
    cursor.SetOnSteppedProgress(handle, [handle](void*, const std::string& step, int percent) {
      handle->OnSteppedProgress.Routine(handle->OnSteppedProgress.Owner, step, percent);
    });
  }
  if (wanted.Log && statement.OnLog.Assigned()) {
    cursor.SetOnLog(handle, [handle](void*, const std::string& line) {
      handle->OnLog.Routine(handle->OnLog.Owner, line);
    });
  }
}

}  // namespace

// The delete is compiled here, where TTableTarget is a complete type, so that its destructor runs.
void TDataQuery::TTableTargetRelease::operator()(TTableTarget* target) const {
  delete target;
}

// Builds the target in the member itself, so one that fails halfway stays there until
// PrepareTableStatement's catch drops it. The rights check comes last because it reads the
// database found for the name.
TDataQuery::TTableTarget& TDataQuery::NewTableTarget() {
  // The old target goes before the new one is constructed; the second reset alone would have both
  // alive for a moment.
  tableTarget_.reset();
  tableTarget_.reset(new TTableTarget);
  TTableTarget& target = *tableTarget_;
  ResolveNamedTable(target, TargetTableName);
  AttachNamedTable(target, TargetTableName);
  // On a server the session's user needs the statement kind's right on the table's database.
  CheckRights(*target.Database);
  return target;
}

// Execution goes through here to reach what preparation left. The table is attached again each
// time, because TStepEnd may have released the cursor when the previous step ended.
TDataQuery::TTableTarget& TDataQuery::PreparedTableTarget() const {
  if (tableTarget_ == nullptr) {
    RaiseExecutionError(std::string(StatementKindName(StatementKind)) + " statement has not been prepared");
  }
  AttachNamedTable(*tableTarget_, TargetTableName);
  return *tableTarget_;
}

namespace {

// Gives back a target's cursor that lasts one step when the step ends, however it ends.
template <class TTargetHolder>
class TStepEnd {
 public:
  explicit TStepEnd(TTargetHolder& target) : target_(target) {}
  ~TStepEnd() {
    // The target is looked up when the step ends, not when it starts: preparation replaces it in
    // between, and a failed preparation leaves none.
    if (target_ != nullptr && target_->AttachedForOneStep()) target_->Release();
  }
  TStepEnd(const TStepEnd&) = delete;
  TStepEnd& operator=(const TStepEnd&) = delete;

 private:
  // A reference to the holder, not to the target in it, so that a target put there during the step
  // is the one released.
  TTargetHolder& target_;
};

}  // namespace

void TDataQuery::PrepareTableStatement() {
  // The range test relies on the table statements standing together in the enumeration, from
  // skCreateTable to skDropIndex.
  if (StatementKind < skCreateTable || StatementKind > skDropIndex) {
    RaiseExecutionError(std::string(StatementKindName(StatementKind)) + " is no table statement");
  }
  // Declared outside the try, so it runs after the catch has dropped a failed target and then
  // finds nothing to release. After success the target stays with its descriptors for execution.
  TStepEnd stepEnd(tableTarget_);
  try {
    TTableTarget& target = NewTableTarget();
    switch (StatementKind) {
      case skCreateTable:
        PrepareCreateTable(target);
        break;
      case skCreateIndex:
        SetTargetModes(*target.Cursor, true);
        PrepareCreateIndex(target);
        break;
      case skAlterTable:
        SetTargetModes(*target.Cursor, true);
        PrepareAlterTable(target);
        break;
      // The other kinds need no descriptors: NewTableTarget has already resolved the table and
      // checked the rights.
      default:
        break;
    }
  } catch (...) {
    // Half-built descriptors must never reach the table.
    tableTarget_.reset();
    throw;
  }
}

void TDataQuery::ExecuteTableStatement() {
  // Execution may attach a cursor for this step alone; it is given back also when an executor
  // raises.
  TStepEnd stepEnd(tableTarget_);
  switch (StatementKind) {
    case skCreateTable:
      ExecuteCreateTable();
      break;
    case skCreateIndex:
      ExecuteCreateIndex();
      break;
    case skAlterTable:
      ExecuteAlterTable();
      break;
    case skEmptyTable:
      ExecuteEmptyTable();
      break;
    case skOptimizeTable:
      ExecuteOptimizeTable();
      break;
    case skExportTable:
    case skImportTable:
      ExecuteTransfer();
      break;
    case skVerifyTable:
    case skRepairTable:
    case skUpgradeTable:
      ExecuteRepairTable();
      break;
    case skDropTable:
      ExecuteDropTable();
      break;
    case skRenameTable:
      ExecuteRenameTable();
      break;
    case skDropIndex:
      ExecuteDropIndex();
      break;
    default:
      RaiseExecutionError(std::string(StatementKindName(StatementKind)) + " is no table statement");
  }
}

// ---- Executors

namespace {

// IF EXISTS and no such table: the statement does nothing.
bool MissingAndExcused(bool ifExists, TDataDirectory& database, const TDataCursor& cursor) {
  // Without IF EXISTS the database is not asked at all, and a missing table is left for the
  // operation itself to meet.
  return ifExists && !database.TableExists(cursor.TableName(), false, false);
}

}  // namespace

// A null return means IF EXISTS excused a missing table, and the caller ends without touching
// RowsAffected. Otherwise the modes are set but the cursor is not opened; executors that need it
// open use TOpenedTarget.
TDataQuery::TTableTarget* TDataQuery::ExistingTableTarget(bool exclusive) {
  TTableTarget& target = PreparedTableTarget();
  if (MissingAndExcused(IfExists, *target.Database, *target.Cursor)) return nullptr;
  SetTargetModes(*target.Cursor, exclusive);
  return &target;
}

void TDataQuery::ExecuteCreateTable() {
  TTableTarget& target = PreparedTableTarget();
  TDataCursor& cursor = *target.Cursor;
  // The name alone decides: an existing table is not compared with the definition in the
  // statement.
  if (IfNotExists && target.Database->TableExists(cursor.TableName(), false, false)) return;
  SetTargetModes(cursor, true);
  TStringList words;
  for (const std::string& word : StopWords) words.Add(word);
  // Any one of the three clauses sends the word list along as it stands, so giving only space
  // characters still passes the stop words. With none of them the cursor gets null.
  const bool textParameters = StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven;
  // The cursor completes the descriptors it is given; a second execution starts from the prepared ones.
  std::vector<TFieldDescriptor> fields = target.Fields;
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = target.Indexes;
  cursor.CreateTable(LocaleId, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description, IndexPageSize,
                     BlobBlockSize, LastAutoIncValue, textParameters ? &words : nullptr, ToCharSet(SpaceChars),
                     ToCharSet(IncludeChars), false, fields, target.IndexCount, indexes, false);
}

void TDataQuery::ExecuteCreateIndex() {
  TTableTarget& target = PreparedTableTarget();
  TDataCursor& cursor = *target.Cursor;
  if (IfNotExists) {
    // The look for the index needs no exclusive access, so an index already there ends the
    // statement without asking for it.
    SetTargetModes(cursor, false);
    TOpenedTarget opened(cursor);
    const bool exists = cursor.IndexExists(target.Indexes[0].Name);
    // Closed before the exclusive mode is set, as the build below opens the cursor anew.
    opened.Close();
    if (exists) return;
  }
  SetTargetModes(cursor, true);
  TOpenedTarget opened(cursor);
  ConnectCallbacks(*Statement, cursor, {.Progress = true, .DataLost = true});
  // A copy, so that whatever the cursor does to it, the prepared descriptor stays as it was for
  // another execution.
  TIndexDescriptor index = target.Indexes[0];
  cursor.AddSecondaryIndex(index, false, 0, 0);
  opened.Close();
}

void TDataQuery::ExecuteAlterTable() {
  TTableTarget& target = PreparedTableTarget();
  TDataCursor& cursor = *target.Cursor;
  // With nothing to change, the first test ends the statement before the database is asked whether
  // the table exists.
  if (!target.RestructureNeeded || MissingAndExcused(IfExists, *target.Database, cursor)) return;
  SetTargetModes(cursor, true);
  ConnectCallbacks(*Statement, cursor, {.Progress = true, .DataLost = true});
  const bool textParameters = StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven;
  TStringList words;
  for (const std::string& word : StopWords) words.Add(word);
  std::vector<TFieldDescriptor> fields = target.Fields;
  std::array<TIndexDescriptor, kIndexSlotCount> indexes = target.Indexes;
  // Unlike in CREATE TABLE, the character sets also go over empty when none of the three text
  // clauses was given.
  cursor.AlterTable(LocaleId, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description, IndexPageSize,
                    BlobBlockSize, LastAutoIncValue, textParameters ? &words : nullptr,
                    textParameters ? ToCharSet(SpaceChars) : TCharSet{},
                    textParameters ? ToCharSet(IncludeChars) : TCharSet{}, NoBackup, fields, target.IndexCount,
                    indexes);
}

void TDataQuery::ExecuteEmptyTable() {
  TTableTarget* existing = ExistingTableTarget(true);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  TOpenedTarget opened(cursor);
  // Counted before the table is emptied, and stored only after the close, so a failure leaves
  // RowsAffected alone.
  const int32_t count = cursor.GetRecordCount();
  cursor.EmptyTable();
  opened.Close();
  RowsAffected = count;
}

void TDataQuery::ExecuteOptimizeTable() {
  TTableTarget* existing = ExistingTableTarget(true);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  ConnectCallbacks(*Statement, cursor, {.Progress = true});
  RowsAffected = cursor.OptimizeTable(IndexName, NoBackup, 0);
}

void TDataQuery::ExecuteTransfer() {
  // The statement chooses the mode here; the other callers of ExistingTableTarget always ask for
  // exclusive.
  TTableTarget* existing = ExistingTableTarget(Exclusive);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  TOpenedTarget opened(cursor);
  // Copies of the definitions, named or all in table order, for the length of the call.
  std::vector<TFieldDescriptor> fields;
  if (ColumnNames.has_value()) {
    // The order of the names is kept: columns listed as C, A are transferred as C, A, whatever
    // their order in the table.
    for (const std::string& name : *ColumnNames) fields.push_back(*cursor.GetFieldDefByName(name));
  } else {
    for (int32_t position = 1; position <= cursor.FieldCount(); ++position) {
      fields.push_back(*cursor.GetFieldDef(position));
    }
  }
  // Pointers are taken only once the vector of copies is complete, since a push_back that grows it
  // would move the elements and leave earlier pointers dangling.
  std::vector<const TFieldDescriptor*> columns;
  for (const TFieldDescriptor& field : fields) columns.push_back(&field);
  ConnectCallbacks(*Statement, cursor, {.Progress = true});
  // The same test ConnectCallbacks makes, so progress is asked for just when a handler is
  // connected.
  const bool progress = Statement->OnProgress.Assigned();
  const int32_t count =
      StatementKind == skExportTable
          ? cursor.ExportTable(FileName, Delimiter, columns, DateFormat, TimeFormat, DecimalSeparator, WithHeaders,
                               progress)
          : cursor.ImportTable(FileName, Delimiter, columns, DateFormat, TimeFormat, DecimalSeparator, WithHeaders,
                               progress);
  opened.Close();
  RowsAffected = count;
}

void TDataQuery::ExecuteRepairTable() {
  TTableTarget* existing = ExistingTableTarget(true);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  ConnectCallbacks(*Statement, cursor, {.DataLost = true, .SteppedProgress = true, .Log = true});
  const bool progress = Statement->OnSteppedProgress.Assigned();
  const bool log = Statement->OnLog.Assigned();
  if (StatementKind == skUpgradeTable) {
    cursor.UpgradeTable(progress, log);
  } else {
    // VERIFY and REPAIR share one call, told apart by the first argument. A forced index rebuild
    // counts for REPAIR alone and is dropped for VERIFY.
    cursor.RepairTable(StatementKind == skVerifyTable, false, progress, log,
                       StatementKind == skRepairTable && ForceIndexRebuild);
  }
}

void TDataQuery::ExecuteDropTable() {
  TTableTarget* existing = ExistingTableTarget(true);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  cursor.DeleteTable();
}

void TDataQuery::ExecuteRenameTable() {
  TTableTarget* existing = ExistingTableTarget(true);
  if (existing == nullptr) return;
  TDataCursor& cursor = *existing->Cursor;
  // TargetTableName keeps the old name, so a second execution looks for that table again and, with
  // IF EXISTS, does nothing once it is gone.
  cursor.RenameTable(NewTableName);
}

void TDataQuery::ExecuteDropIndex() {
  // IF EXISTS speaks of the index here, not of the table, so ExistingTableTarget, which would
  // excuse a missing table, is not used.
  TTableTarget& target = PreparedTableTarget();
  TDataCursor& cursor = *target.Cursor;
  SetTargetModes(cursor, true);
  TOpenedTarget opened(cursor);
  const bool primary = SameText(IndexName, "PRIMARY");
  // A primary index counts as missing when the table has just its default one; other indexes are
  // looked up by name.
  const bool missing = primary ? cursor.HasDefaultPrimaryIndex() : !cursor.IndexExists(IndexName);
  // Without IF EXISTS the deletion is tried even for a missing index, which leaves the outcome to
  // the cursor. The primary index is passed as an empty name.
  if (!(IfExists && missing)) cursor.DeleteIndex(primary ? std::string() : IndexName);
  opened.Close();
}

}  // namespace vaskor
