// Preparation and execution of INSERT, UPDATE and DELETE over one table. Invariant: a statement that
// fails before its first write leaves the target table as it was, and a statement running in its own
// transaction leaves nothing uncommitted behind, whether it ends, aborts or fails.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/strings.h"
#include "engine/sql/execution/changetransaction.h"
#include "engine/sql/execution/scanreader.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Longest string a value of VALUES or SET carries into a column, without its terminator.
constexpr int32_t kMaxValueText = 512;

// While UPDATE or DELETE walks the target, its own changes are not taken for another user's.
class TOwnChangesPause {
 public:
  explicit TOwnChangesPause(TDataCursor& cursor) : cursor_(cursor) {
    cursor_.SetSuppressChangeDetection(true);
  }
  ~TOwnChangesPause() { cursor_.SetSuppressChangeDetection(false); }
  TOwnChangesPause(const TOwnChangesPause&) = delete;
  TOwnChangesPause& operator=(const TOwnChangesPause&) = delete;

 private:
  TDataCursor& cursor_;
};

// Columns inside VALUES stand for no record: they read as NULL.
void ReadNoColumn(void*, const uint8_t*, TExpToken& column) {
  column.IsNull = true;
}

// The progress of a walk over the target's rows: a step per physical record met, reported as the
// share of the records the walk started with.
class TRowProgress {
 public:
  explicit TRowProgress(TDataCursor& cursor)
      : stepper_(cursor.NewProgressPhase()), total_(cursor.GetRecordCount()) {}
  // The percent due to the caller now that the walk stands on `physical`, else -1.
  int Due(int32_t physical) {
    if (physical == lastSeen_) return -1;
    lastSeen_ = physical;
    ++seen_;
    const int percent = total_ > 0 ? static_cast<int>(std::min<int64_t>(100, seen_ * 100 / total_)) : 100;
    return stepper_.Due(percent) ? percent : -1;
  }
  bool FinalDue() { return stepper_.FinalDue(); }

 private:
  TProgressStepper stepper_;
  int64_t total_;
  int64_t seen_ = 0;
  int32_t lastSeen_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Preparation

void TDataQuery::PrepareInsert() {
  OpenSourceTables();
  AllocateSourceBuffers();
  TSourceTable& target = *SourceTables.front();
  if (Database().Session().IsServerSession()) CheckRights(target.Cursor->Directory());
  if (!SubQueries.empty()) ValuesFromSubQuery();
  VerifyTargetColumns(true);
  VerifyValues(true);
  OpenIdentityTables();
}

void TDataQuery::PrepareUpdate() {
  PrepareChange(true);
}

void TDataQuery::PrepareDelete() {
  PrepareChange(false);
}

void TDataQuery::PrepareChange(bool update) {
  OpenSourceTables();
  AllocateSourceBuffers();
  JoinsPresent = SourceTables.size() > 1;
  if (JoinsPresent) {
    PrepareChangeJoins(update);
    return;
  }
  if (HasWhere) DistributeWhere();
  TSourceTable& target = *SourceTables.front();
  if (Database().Session().IsServerSession()) CheckRights(target.Cursor->Directory());
  if (update) {
    VerifyTargetColumns(false);
    VerifyValues(true);
  }
  if (HasWhere) VerifyWhere(true);
  OpenIdentityTables();
}

void TDataQuery::PrepareChangeJoins(bool update) {
  TSourceTable* target = SourceTables.front().get();
  ChainCartesianJoins();
  AddJoinClauses();
  ResolveRightOuterJoins();
  // The distribution reads the tables of the columns: the WHERE clause is bound first.
  if (HasWhere) {
    VerifyWhere(true);
    DistributeWhere();
  }
  SortSourceTables();
  NumberSourceTables();
  if (SourceTables.front().get() != target) RaiseExecutionError("Internal error: join optimization error");
  if (Database().Session().IsServerSession()) CheckRights(target->Cursor->Directory());
  ValidateJoins();
  if (update) {
    VerifyTargetColumns(false);
    VerifyValues(true);
  }
  if (Where != nullptr) VerifyWhere(true);
  if (ScanCondition != nullptr) VerifyScanCondition(true);
  VerifyJoinConditions(true);
  DistributeJoinConditions();
  if (Where != nullptr) DistributeWhere();
  OpenReadTablesFirst();
  OpenIdentityTables();
}

void TDataQuery::VerifyTargetColumns(bool insert) {
  TExpressionVerifier& verifier = Verifier();
  TSourceTable* target = SourceTables.front().get();
  size_t i = 0;
  while (i < TargetColumns.size()) {
    TUpdateField& item = *TargetColumns[i];
    TExpToken* token = item.Column.get();
    if (item.ColumnName != "*") {
      int32_t fieldNumber = 0;
      TSourceTable* table = FindSourceTable(item.TableQualifier, item.ColumnName, fieldNumber, false);
      if (table == nullptr) verifier.ErrorExpected(token, "column name");
      if (table != target) {
        verifier.ErrorAtToken(token, "Only columns from the table being updated can be assigned a value");
      }
      const TFieldDescriptor* field = target->Cursor->FindFieldDefByName(item.ColumnName);
      if (field == nullptr) verifier.ErrorExpected(token, "column name");
      BindTargetColumn(item, *target, *field);
      ++i;
      continue;
    }
    if (!insert) verifier.ErrorExpected(token, "column name");
    TSourceTable* table = item.TableQualifier.empty() ? target : FindSourceTableByName(item.TableQualifier);
    if (table == nullptr) verifier.ErrorExpected(token, "column name");
    if (table != target) {
      verifier.ErrorAtToken(token, "Only columns from the table being updated can be assigned a value");
    }
    const int32_t line = token->Line;
    const int32_t column = token->Column;
    TargetColumns.erase(TargetColumns.begin() + static_cast<std::ptrdiff_t>(i));
    const size_t before = TargetColumns.size();
    ExpandTargetColumns(*target, line, column, i);
    i += TargetColumns.size() - before;
  }
  if (TargetColumns.size() != Values.size()) {
    if (TargetColumns.empty())
      RaiseExecutionError("The number of columns must match match the number of values");
    const TUpdateField& at =
        TargetColumns.size() < Values.size() ? *TargetColumns.back() : *TargetColumns[Values.size()];
    verifier.ErrorAtToken(at.Column.get(), "The number of columns must match match the number of values");
  }
  size_t widest = 1024;
  for (const auto& item : TargetColumns) widest = std::max<size_t>(widest, item->Size + 1u);
  valueBuffer_.assign(widest, 0);
  BlobColumns = std::any_of(TargetColumns.begin(), TargetColumns.end(),
                            [](const auto& item) { return item->DataType == fdBlob; });
}

void TDataQuery::BindTargetColumn(TUpdateField& item, TSourceTable& table, const TFieldDescriptor& field) {
  item.TargetTable = &table;
  item.TableQualifier = table.CorrelationName;
  item.ColumnName = field.Name;
  item.FieldNumber = static_cast<int16_t>(field.FieldNumber);
  item.DataType = field.DataType;
  item.SubType = field.SubType;
  item.Size = field.PhysicalSize;
  item.Scale = field.PhysicalDecimals;
  TExpToken& token = *item.Column;
  token.TokenClass = tcColumn;
  token.TableQualifier = item.TableQualifier;
  token.ColumnName = item.ColumnName;
  token.FieldNo = item.FieldNumber;
  token.SourceTable = static_cast<TExpSourceTable*>(&table);
  token.DataType = item.DataType;
  token.SubType = item.SubType;
  token.SetSize(item.Size);
  token.Scale = item.Scale;
}

void TDataQuery::ExpandTargetColumns(TSourceTable& table, int32_t line, int32_t column, size_t at) {
  TDataCursor& cursor = *table.Cursor;
  for (int32_t n = 1; n <= cursor.FieldCount(); ++n) {
    const TFieldDescriptor* field = cursor.GetFieldDef(n);
    if (field == nullptr || field->Hidden) continue;
    auto item = std::make_unique<TUpdateField>(this);
    item->ItemText = field->Name;
    item->Column.reset(new TExpToken);
    item->Column->Text = field->Name;
    item->Column->Line = line;
    item->Column->Column = column;
    item->Column->SubQuery = this;
    BindTargetColumn(*item, table, *field);
    TargetColumns.insert(TargetColumns.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    ++at;
  }
}

void TDataQuery::VerifyValues(bool nullAllowed) {
  TExpressionVerifier& verifier = Verifier();
  const size_t count = std::min(Values.size(), TargetColumns.size());
  for (size_t i = 0; i < count; ++i) {
    TExpToken* value = Values[i]->Expression.get();
    if (value == nullptr) continue;
    if (StatementKind == skInsert) {
      verifier.SetColumnResolver(nullptr, nullptr);
    } else {
      verifier.SetColumnResolver(this, &TDataQuery::ResolveSourceColumn);
    }
    // The values of INSERT ... SELECT are the SELECT's items, bound and checked with it.
    if (StatementKind != skInsert || SubQueries.empty()) verifier.Verify(value, false, nullAllowed);
    TExpToken* column = TargetColumns[i]->Column.get();
    verifier.CoerceDateLiteral(column, value);
    verifier.CheckComparable(column, value, nullAllowed);
  }
}

// ---------------------------------------------------------------------------------------------
// Storing values

void TDataQuery::StoreTargetValue(size_t index, TExpToken& value, uint8_t* record, bool update) {
  const TUpdateField& column = *TargetColumns[index];
  TSourceTable& target = *SourceTables.front();
  TDataCursor& cursor = *target.Cursor;
  const int32_t field = column.FieldNumber;
  if (value.IsNull && !(update && column.DataType == fdBlob)) {
    cursor.PutField(field, record, false, false, nullptr);
    return;
  }
  if (column.DataType == fdBlob) {
    // The BLOB stays open until the record is written (ReleaseRecordBlobs).
    cursor.OpenBlob(field, record, false, false, false, kBlobOpenReadWrite);
    if (update) cursor.TruncateBlob(field, record, false, 0);
    if (!value.IsNull) {
      int32_t length = value.Size();
      if (value.DataType == fdString || (value.DataType == fdBlob && value.SubType == fsMemo)) {
        length = static_cast<int32_t>(
            strnlen(reinterpret_cast<const char*>(value.Value()), static_cast<size_t>(value.Size())));
      }
      cursor.PutBlob(field, record, false, length, value.Value(), 0);
    }
    return;
  }
  uint8_t* buffer = valueBuffer_.data();
  const auto copied = static_cast<size_t>(std::max(std::min<int32_t>(value.Size(), kMaxValueText + 1), 0));
  // Without a conversion the field takes no more than its own size from the buffer: only so much of it
  // needs clearing behind the value.
  size_t cleared = valueBuffer_.size();
  if (const TFieldDescriptor* definition =
          value.DataType == column.DataType ? cursor.GetFieldDef(field) : nullptr;
      definition != nullptr && definition->FieldNumber == field) {
    cleared = std::min(cleared, std::max<size_t>(copied, definition->PhysicalSize) + 1);
  }
  std::memcpy(buffer, value.Value(), copied);
  std::memset(buffer + copied, 0, cleared - copied);
  // A longer string keeps its first 512 characters and a terminator.
  if (value.DataType == fdString) buffer[kMaxValueText] = 0;
  if (value.DataType != column.DataType &&
      !ConvertFieldValue(value.DataType, std::min(value.Size(), kMaxValueText + 1), value.Scale,
                         column.DataType, column.Size, column.Scale, buffer)) {
    RaiseExecutionError("Internal error: type mismatch between column " + column.ColumnName +
                        " and constant value " + Values[index]->ItemText +
                        (update ? " in UPDATE statement" : " in INSERT statement"));
  }
  cursor.PutField(field, record, false, false, buffer);
}

void TDataQuery::StoreTargetValues(uint8_t* record, bool update) {
  // Every SET value reads the row as it was (SET a = b, b = a swaps): all are worked out before the
  // first is stored into the record they read.
  if (update) {
    for (size_t i = 0; i < TargetColumns.size(); ++i) EvaluateOnSourceRows(*Values[i]->Expression);
  }
  for (size_t i = 0; i < TargetColumns.size(); ++i) {
    TExpToken& value = *Values[i]->Expression;
    if (!update) EvaluateExpression(value, record, this, &ReadNoColumn, LocaleId);
    StoreTargetValue(i, value, record, update);
  }
}

// ---------------------------------------------------------------------------------------------
// Execution

void TDataQuery::ExecuteInsert() {
  RowsAffected = 0;
  if (Statement->ParameterCount > 0) VerifyValues(true);
  RefreshIdentityTables();
  TSourceTable& target = *SourceTables.front();
  uint8_t* record = target.Record.data();
  TDataCursor& cursor = *target.Cursor;
  cursor.InitRecord(record);
  try {
    StoreTargetValues(record, false);
    cursor.AppendRecord(record, false, true);
  } catch (...) {
    cursor.ReleaseRecordBlobs(record, false);
    throw;
  }
  cursor.ReleaseRecordBlobs(record, false);
  RowsAffected = 1;
}

// Rows a batched UPDATE accepted and worked out but has not written yet: each with its image as read
// and its new image. Holds at most kRows, so that their hashes go through the side-by-side MD5 together.
class TDataQuery::TPendingChanges {
 public:
  static constexpr size_t kRows = 8;
  explicit TPendingChanges(size_t size) : size_(size), images_(2 * kRows * size) {}

  size_t Count() const { return count_; }
  bool Full() const { return count_ == kRows; }
  // A slot for row `physical`: its image as read, to be filled by the caller.
  uint8_t* Add(int32_t physical) {
    rows_[count_] = physical;
    return AsRead(count_++);
  }
  void Drop() { --count_; }
  void Clear() { count_ = 0; }
  int32_t Row(size_t i) const { return rows_[i]; }
  uint8_t* AsRead(size_t i) { return images_.data() + 2 * i * size_; }
  uint8_t* Changed(size_t i) { return images_.data() + (2 * i + 1) * size_; }
  // The record hashes of the new images, worked out ahead for their writes.
  void HashAhead(TDataCursor& cursor) {
    const uint8_t* changed[kRows];
    for (size_t i = 0; i < count_; ++i) changed[i] = Changed(i);
    cursor.HashRecordsAhead(std::span<const uint8_t* const>(changed, count_));
  }

 private:
  size_t size_;
  std::vector<uint8_t> images_;
  int32_t rows_[kRows] = {};
  size_t count_ = 0;
};

void TDataQuery::PrepareChangeExecution() {
  // The dispatch has refreshed the tables and checked the WHERE clause with the bound values.
  if (Statement->ParameterCount > 0 && StatementKind == skUpdate) VerifyValues(true);
  if (Where != nullptr) {
    WriteWhereSectionHeader();
    ApplyWhereConditions(1);
  }
  if (JoinsPresent) OptimizeJoinOrder();
  if (Where != nullptr) ApplyWhereConditions(0);
  WriteScanExpressionSection();
}

bool TDataQuery::ExecuteUpdate() {
  PrepareChangeExecution();
  return WalkChangedRows(true);
}

bool TDataQuery::ExecuteDelete() {
  PrepareChangeExecution();
  return WalkChangedRows(false);
}

void TDataQuery::RewriteCurrentRecord(TDataCursor& cursor, uint8_t* record, const uint8_t* asRead,
                                      const uint8_t* changed) {
  const int32_t read = cursor.GetCurRecord(record, true);
  if (read != 0) cursor.RaiseError(static_cast<uint16_t>(read));
  try {
    if (changed != nullptr && std::memcmp(record, asRead, cursor.RecordSize()) == 0) {
      std::memcpy(record, changed, cursor.RecordSize());
    } else {
      StoreTargetValues(record, true);
    }
    // Without repositioning: a record the change takes out of the filters' view must not move the walk
    // on to its neighbour.
    cursor.ModifyRecord(record, true, false);
  } catch (...) {
    cursor.CancelRecord();
    cursor.ReleaseRecordBlobs(record, false);
    throw;
  }
  cursor.ReleaseRecordBlobs(record, false);
}

bool TDataQuery::WalkChangedRows(bool update) {
  if (JoinsPresent) return WalkJoinedChangedRows(update);
  TSourceTable& target = *SourceTables.front();
  TDataCursor& cursor = *target.Cursor;
  uint8_t* record = target.Record.data();
  RowsAffected = 0;
  TChangeTransaction transaction(*this, cursor);
  const TOwnChangesPause pause(cursor);

  TRowProgress progress(cursor);
  int32_t lastUpdated = 0;
  // Physical order: a changed key never moves a record ahead of the walk.
  cursor.SetActiveIndex(kPhysicalOrder);
  cursor.SetToBegin();
  // An UPDATE that tests each row reads in batches and goes back to each row it changes. One whose every
  // visible row changes gains nothing from a batch and would go back to each row: it reads record by
  // record, as does a DELETE, which steps on from the freed slot, and a table whose BLOBs may look at
  // the cursor's position.
  TScanReader reader(cursor, record,
                     update && (ScanCondition != nullptr || OuterJoinCondition != nullptr) &&
                         !cursor.IsRemote() && cursor.GetBlobFieldCount() == 0 && !cursor.Filters().Active);

  // A batched UPDATE works out the new image of each row it accepts as it reads it, and writes the rows
  // a few at a time, in the order read, so that their record hashes are worked out side by side.
  const size_t size = cursor.RecordSize();
  TPendingChanges pending(reader.Batched() ? size : 0);

  // Writes row `physical`: the image worked out ahead (`changed`) while the stored row still equals the
  // row as it was read (`asRead`, else what `record` holds), else the values evaluated anew over the
  // stored row.
  const auto change = [&](int32_t physical, const uint8_t* asRead, const uint8_t* changed) {
    // A row that went away since the batch was read is not changed, as a single read would not find it.
    if (!reader.Settle(physical)) return;
    // The read checks the stored row against the image it was accepted by.
    if (asRead != nullptr) std::memcpy(record, asRead, size);
    RewriteCurrentRecord(cursor, record, asRead, changed);
    lastUpdated = cursor.GetPhysicalRecordNumber();
    transaction.RowChanged();
  };
  const auto writePending = [&] {
    if (pending.Count() == 0) return;
    pending.HashAhead(cursor);
    const size_t count = pending.Count();
    // Taken out before the writes: a failure must not leave them to be written again.
    pending.Clear();
    for (size_t i = 0; i < count; ++i) change(pending.Row(i), pending.AsRead(i), pending.Changed(i));
  };

  // A row is looked at where the reader holds it and copied into the row buffer only when accepted.
  TScannedRowTest accepts(*this, target);
  while (reader.Advance()) {
    const int32_t physical = reader.Physical();
    // The rows accepted so far are changed before the caller hears of the progress, as they would be
    // without working ahead; the row just read stays where the reader holds it meanwhile.
    if (const int percent = progress.Due(physical); percent >= 0) {
      writePending();
      if (ReportQueryProgress(percent)) {
        transaction.Abandon();
        return false;
      }
    }
    if (!accepts.Accepts(reader.Image())) continue;
    reader.Load();
    if (!update) {
      // Without repositioning: in physical order the next step goes on from the freed slot to the next
      // visible record, reading ahead as a step does.
      cursor.DeleteRecord(record, false);
      transaction.RowChanged();
      continue;
    }
    if (physical == lastUpdated) continue;
    if (!reader.Batched()) {
      change(physical, nullptr, nullptr);
      continue;
    }
    lastUpdated = physical;
    uint8_t* asRead = pending.Add(physical);
    std::memcpy(asRead, record, size);
    bool worked = true;
    try {
      StoreTargetValues(record, true);
    } catch (...) {
      worked = false;
    }
    if (worked) {
      std::memcpy(pending.Changed(pending.Count() - 1), record, size);
      if (pending.Full()) writePending();
      continue;
    }
    // A value that fails is evaluated again where it would be without working ahead: after the rows
    // before it are changed, over the stored row. Its image as read stays in its dropped slot.
    pending.Drop();
    writePending();
    change(physical, asRead, nullptr);
  }
  writePending();
  if (reader.Result() != VASKOR_EOF) cursor.RaiseError(static_cast<uint16_t>(reader.Result()));
  transaction.Finish();
  if (progress.FinalDue()) ReportQueryProgress(100);
  return true;
}

bool TDataQuery::JoinsTargetAgain() const {
  const TDataCursor& target = *SourceTables.front()->Cursor;
  return std::any_of(SourceTables.begin() + 1, SourceTables.end(), [&](const auto& table) {
    return table->Cursor != nullptr && &table->Cursor->Directory() == &target.Directory() &&
           SameText(table->Cursor->TableName(), target.TableName());
  });
}

bool TDataQuery::WalkSelfJoinedChangedRows(bool update) {
  TSourceTable& target = *SourceTables.front();
  TDataCursor& cursor = *target.Cursor;
  uint8_t* record = target.Record.data();
  const size_t size = cursor.RecordSize();
  RowsAffected = 0;
  TChangeTransaction transaction(*this, cursor);
  const TOwnChangesPause pause(cursor);
  for (const auto& table : SourceTables) table->Cursor->SetIndexNumber(kPhysicalOrder);
  TRowProgress progress(cursor);
  // Per row to change, in the order first met: its physical number, and for an UPDATE the joined rows
  // that change it, its image as read and its new image. Each joined row changes the row again, as
  // where the join reads another table, while the joined rows read it as it was.
  std::vector<int32_t> rows;
  std::vector<int32_t> changes;
  std::unordered_map<int32_t, size_t> slots;
  std::vector<uint8_t> images;
  bool found = FirstJoinedRow();
  while (found) {
    const int32_t physical = cursor.GetPhysicalRecordNumber();
    if (const int percent = progress.Due(physical); percent >= 0 && ReportQueryProgress(percent)) {
      transaction.Abandon();
      return false;
    }
    if (EvaluateScanCondition() && EvaluateOuterJoinCondition()) {
      const auto [slot, first] = slots.emplace(physical, rows.size());
      if (first) {
        rows.push_back(physical);
        changes.push_back(0);
        if (update) {
          images.resize(images.size() + 2 * size);
          uint8_t* asRead = images.data() + 2 * size * slot->second;
          std::memcpy(asRead, record, size);
          std::memcpy(asRead + size, record, size);
        }
      }
      ++changes[slot->second];
      if (update) {
        uint8_t* asRead = images.data() + 2 * size * slot->second;
        // Worked out in the row buffer over the row's new image so far; the buffer is the row as read
        // again before the walk goes on.
        std::memcpy(record, asRead + size, size);
        StoreTargetValues(record, true);
        std::memcpy(asRead + size, record, size);
        std::memcpy(record, asRead, size);
      }
    }
    found = NextJoinedRow();
  }
  for (size_t n = 0; n < rows.size(); ++n) {
    uint8_t bookmark[kPhysicalBookmarkSize];
    PutInt32LE(bookmark, rows[n]);
    if (!cursor.SetToBookmark(bookmark, false, false)) continue;
    if (!update) {
      const int32_t read = cursor.GetCurRecord(record, false);
      if (read != 0) cursor.RaiseError(static_cast<uint16_t>(read));
      cursor.DeleteRecord(record, false);
    } else {
      const uint8_t* asRead = images.data() + 2 * size * n;
      std::memcpy(record, asRead, size);
      RewriteCurrentRecord(cursor, record, asRead, asRead + size);
      for (int32_t more = changes[n]; more > 1; --more) transaction.RowChanged();
    }
    transaction.RowChanged();
  }
  transaction.Finish();
  if (progress.FinalDue()) ReportQueryProgress(100);
  return true;
}

// The joined rows of the target, the first table: each accepted row changes the target's current
// record where the joins left the cursor. An UPDATE changes the record once per joined row; a DELETE
// goes on from the record after the one it deleted.
bool TDataQuery::WalkJoinedChangedRows(bool update) {
  // BLOB values are written as they are worked out, into the record they belong to: such a table keeps
  // the walk that changes each row as it meets it.
  if (JoinsTargetAgain() && SourceTables.front()->Cursor->GetBlobFieldCount() == 0) {
    return WalkSelfJoinedChangedRows(update);
  }
  TSourceTable& target = *SourceTables.front();
  TDataCursor& cursor = *target.Cursor;
  uint8_t* record = target.Record.data();
  RowsAffected = 0;
  TChangeTransaction transaction(*this, cursor);
  const TOwnChangesPause pause(cursor);
  for (const auto& table : SourceTables) table->Cursor->SetIndexNumber(kPhysicalOrder);
  TRowProgress progress(cursor);
  bool found = FirstJoinedRow();
  while (found) {
    const int32_t physical = cursor.GetPhysicalRecordNumber();
    if (const int percent = progress.Due(physical); percent >= 0 && ReportQueryProgress(percent)) {
      transaction.Abandon();
      return false;
    }
    if (!EvaluateScanCondition() || !EvaluateOuterJoinCondition()) {
      found = NextJoinedRow();
      continue;
    }
    if (!update) {
      cursor.DeleteRecord(record, false);
      transaction.RowChanged();
      found = NextDriverRow();
      continue;
    }
    RewriteCurrentRecord(cursor, record);
    // The row as stored now is what the next joined rows read.
    const int32_t again = cursor.GetCurRecord(record, false);
    if (again != 0) cursor.RaiseError(static_cast<uint16_t>(again));
    transaction.RowChanged();
    found = NextJoinedRow();
  }
  transaction.Finish();
  if (progress.FinalDue()) ReportQueryProgress(100);
  return true;
}

}  // namespace vaskor
