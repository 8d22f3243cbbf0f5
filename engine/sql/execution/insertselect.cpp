// INSERT ... SELECT: the values bound to the executed SELECT's rows, and the copy of those rows into the
// target table inside the statement's transaction. Invariant: a SELECT that reads the target is canned
// before the first row is written, so the statement inserts each row it read exactly once and never
// reads a row it inserted.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/strings.h"
#include "engine/sql/execution/changetransaction.h"
#include "engine/sql/parsing/query.h"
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

  // Rows whose values are columns of the SELECT's rows, for a table without BLOBs, are worked out a few
  // at a time and appended in the order read, so that their record hashes are worked out side by side.
  // Reading columns has no effect that an append between two rows could change.
  const size_t size = cursor.RecordSize();
  const bool staged =
      cursor.GetBlobFieldCount() == 0 && !cursor.IsRemote() &&
      std::all_of(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(TargetColumns.size()),
                  [](const auto& value) { return value->Expression->TokenClass == tcColumn; });
  constexpr size_t kStaged = 8;
  std::vector<uint8_t> images(staged ? kStaged * size : 0);
  std::array<const uint8_t*, kStaged> waiting{};
  size_t count = 0;
  const auto appendStaged = [&] {
    if (count == 0) return;
    cursor.HashRecordsAhead(std::span<const uint8_t* const>(waiting.data(), count));
    const size_t rows = count;
    // Taken out before the appends: a failure must not leave them to be appended again.
    count = 0;
    for (size_t n = 0; n < rows; ++n) {
      cursor.AppendRecord(images.data() + n * size, false, true);
      transaction.RowChanged();
    }
  };

  TProgressStepper stepper = cursor.NewProgressPhase();
  const int64_t total = source.GetRecordCount();
  int64_t seen = 0;
  source.SetToBegin();
  while (source.GetNextRecord(row) == 0) {
    ++seen;
    const int percent = total > 0 ? static_cast<int>(seen * 100 / total) : 100;
    // The rows worked out so far go in before the caller hears of the progress, as they would without
    // working ahead.
    if (stepper.Due(percent)) {
      appendStaged();
      if (ReportQueryProgress(percent)) {
        transaction.Abandon();
        return false;
      }
    }
    if (staged) {
      uint8_t* image = images.data() + count * size;
      cursor.InitRecord(image);
      try {
        for (size_t i = 0; i < TargetColumns.size(); ++i) {
          TExpToken& value = *Values[i]->Expression;
          select.EvaluateRowValue(value, row);
          StoreTargetValue(i, value, image, false);
        }
      } catch (...) {
        // The rows before it go in first, as they would without working ahead.
        appendStaged();
        throw;
      }
      waiting[count++] = image;
      if (count == kStaged) appendStaged();
      continue;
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
  appendStaged();
  transaction.Finish();
  if (stepper.FinalDue()) ReportQueryProgress(100);
  return true;
}

}  // namespace vaskor
