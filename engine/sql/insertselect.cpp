// INSERT ... SELECT: the values bound to the executed SELECT's rows, and the copy of those rows into the
// target table inside the statement's transaction. Invariant: a SELECT that reads the target is canned
// before the first row is written, so the statement inserts each row it read exactly once and never
// reads a row it inserted.
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/runtime/strings.h"
#include "engine/sql/changetransaction.h"
#include "engine/sql/query.h"
#include "engine/sql/statement.h"

namespace vaskor {

void TDataQuery::ValuesFromSubQuery() {
  TDataQuery& select = *SubQueries.front();
  for (const auto& item : select.SelectList) {
    if (item->NestedAggregate) continue;
    auto value = std::make_unique<TUpdateValue>(this);
    value->ItemText = item->Expression != nullptr ? item->ItemText : item->ResultName;
    value->Expression.reset(select.NewRowValue(*item));
    Values.push_back(std::move(value));
  }
}

void TDataQuery::SetTargetChangeGuard(bool guard) {
  const TSourceTable* target = FirstSourceTable();
  if (target == nullptr || target->Cursor == nullptr) return;
  std::vector<const TDataQuery*> pending{this};
  while (!pending.empty()) {
    const TDataQuery* query = pending.back();
    pending.pop_back();
    for (const auto& table : query->SourceTables) {
      if (table->Cursor == nullptr || &table->Cursor->Directory() != &target->Cursor->Directory()) continue;
      if (!SameText(table->Cursor->TableName(), target->Cursor->TableName())) continue;
      table->Cursor->SetSuppressChangeDetection(guard);
    }
    for (const auto& nested : query->SubQueries) pending.push_back(nested.get());
    for (const auto& nested : query->SetOperands) pending.push_back(nested.get());
  }
}

bool TDataQuery::ExecuteInsertSelect() {
  RowsAffected = 0;
  RefreshSourceTables();
  RefreshIdentityTables();
  TDataQuery& select = *SubQueries.front();
  TSourceTable& target = *SourceTables.front();
  TDataCursor& cursor = *target.Cursor;
  uint8_t* record = target.Record.data();
  TDataCursor& source = *select.ResultCursor;
  // A live SELECT reads its rows into its driver's buffer, where its values read them by field number.
  std::vector<uint8_t> canned;
  uint8_t* row = nullptr;
  if (select.LiveResult) {
    TSourceTable& driver = *select.FirstSourceTable();
    if (driver.Record.size() < source.RecordSize()) driver.AllocRecordBuffer();
    row = driver.Record.data();
  } else {
    canned.assign(source.RecordSize(), 0);
    row = canned.data();
  }

  TChangeTransaction transaction(*this, cursor);
  SetTargetChangeGuard(true);
  struct TGuard {
    TDataQuery& Query;
    ~TGuard() { Query.SetTargetChangeGuard(false); }
  } guard{*this};

  TProgressStepper stepper = cursor.NewProgressPhase();
  const int64_t total = source.GetRecordCount();
  int64_t seen = 0;
  source.SetToBegin();
  while (source.GetNextRecord(row) == 0) {
    ++seen;
    const int percent = total > 0 ? static_cast<int>(seen * 100 / total) : 100;
    if (stepper.Due(percent) && ReportQueryProgress(percent)) {
      transaction.Abandon();
      return false;
    }
    cursor.InitRecord(record);
    try {
      for (size_t i = 0; i < TargetColumns.size(); ++i) {
        TExpToken& value = *Values[i]->Expression;
        select.EvaluateRowValue(value, row);
        StoreTargetValue(i, value, record, false);
      }
      cursor.AppendRecord(record, false, true);
    } catch (...) {
      cursor.ReleaseRecordBlobs(record, false);
      throw;
    }
    cursor.ReleaseRecordBlobs(record, false);
    transaction.RowChanged();
  }
  transaction.Finish();
  if (stepper.FinalDue()) ReportQueryProgress(100);
  return true;
}

}  // namespace vaskor
