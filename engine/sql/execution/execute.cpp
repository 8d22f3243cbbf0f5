// Execution of a prepared query: the dispatch by statement kind, the transaction statements, the
// SELECT steps from the reset to the result cursor, and the plan text around them. Invariant: every
// execution starts from the prepared state (filters and per-row conditions of the last run dropped),
// so a statement runs any number of times after one preparation.
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/strings.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/os/os.h"

namespace vaskor {
namespace {

// Text that is empty or all blanks comes back empty. Otherwise the index of the last non-blank
// character plus one is the length kept: for "SELECT 1" followed by a line break that index is 7,
// so 8 characters stay.
std::string WithoutTrailingBlanks(const std::string& text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

bool TDataQuery::PlanRequested() const {
  return Statement->PlanFlag;
}

// The handler answers through the abort byte, passed by reference and preset to 0, so a handler
// that leaves it alone lets the query go on. A true return means stop, not success.
bool TDataQuery::ReportQueryProgress(int percent) {
  uint8_t abort = 0;
  Statement->DoQueryProgress(static_cast<uint16_t>(percent), abort);
  return abort != 0;
}

// Brings the query back to its prepared state. Each branch of Execute that reads or changes rows
// goes through here before it refreshes tables or places new conditions, because filters left from
// the last run would narrow the new one.
void TDataQuery::ResetExecutionState() {
  FilterCostAdded = false;
  FilterCost = 0;
  DistinctFromIndex = false;
  for (const auto& table : SourceTables) {
    for (const auto& join : table->Joins) join->DropFilter();
  }
  for (const auto& table : SourceTables) {
    if (table->Cursor != nullptr && table->Cursor->FilterCount() > 0) table->Cursor->DropFilter(nullptr);
  }
  if (RangeApplied) {
    RangeApplied = false;
    // A SELECT that sets its range again keeps the cursor's bounds until then: one refresh less.
    if (StatementKind == skSelect) {
      // Only a note is made here; PlaceIndexRange settles it later in the same execution, either
      // with a new range or with ResetRange. Other statement kinds never reach PlaceIndexRange, so
      // they must reset the cursor at once.
      rangeStale_ = true;
    } else {
      FirstSourceTable()->Cursor->ResetRange();
    }
  }
  OuterJoinCondition.reset();
  subQueryFilter_ = nullptr;
  subQueryValue_ = nullptr;
  subQueryNoMatch_ = false;
  // The key set and its flag go together: with the flag left true, the emptied set would pass for
  // a sub-query result already read.
  subQueryKeys_.clear();
  subQueryKeysRead_ = false;
  for (const auto& table : SourceTables) {
    table->NoRows = false;
    table->AtEnd = table->AtBeginning = false;
  }
}

// Each cursor is refreshed before its plan line is built, so the row count shown is the one this
// execution starts with.
void TDataQuery::RefreshSourceTables() {
  const bool plan = PlanRequested();
  if (plan) {
    WritePlanLine("Tables Involved");
    WritePlanLine("---------------");
    WritePlanLine("");
  }
  for (const auto& table : SourceTables) {
    table->Cursor->Refresh();
    if (!plan) continue;
    WritePlanLine(table->TableName + " (" + table->CorrelationName + ") table opened " +
                  (table->Exclusive ? "exclusive" : "shared") + ", has " +
                  std::to_string(table->Cursor->GetTotalRecordCount()) + " rows");
  }
  if (plan) WritePlanLine("");
}

// Sub-queries and set operands run first, each through this same method, then the statement itself
// by its kind. A false return means a step did not finish. Only a SELECT hands back a cursor in
// result; for the other kinds it is null after a completed run.
bool TDataQuery::Execute(TDataCursor*& result) {
  const uint32_t start = GetTicks();
  const bool plan = PlanRequested();
  // A sub-query or set operand is framed by rulers of its own within the statement's plan.
  const bool nested = Context != qcRoot || SetOperation != soNone;
  // Built only for a plan: an execution without one allocates nothing here.
  const std::string ruler = plan ? std::string(80, nested ? '-' : '=') : std::string();
  if (plan) {
    WritePlanLine(ruler);
    // Context is tested before SetOperation, so a set operand inside a sub-query is headed as a
    // sub-query.
    if (Context != qcRoot) {
      WritePlanLine("Sub-query");
    } else if (SetOperation != soNone) {
      WritePlanLine(SetOperationName(SetOperation) + " query");
    } else {
      WritePlanLine("SQL statement (Executed with 4.32 Build 1)");
    }
    WritePlanLine(ruler);
    WritePlanLine("");
    WritePlanLine(WithoutTrailingBlanks(StatementText));
    WritePlanLine("");
  }
  // The cursors of nested queries are not passed on; their rows stay with the nested query objects
  // for the outer statement to use. The first one that does not finish ends the whole execution,
  // before the outer statement has touched any row.
  for (const auto& query : SubQueries) {
    TDataCursor* ignored = nullptr;
    if (!query->Execute(ignored)) return false;
  }
  for (const auto& query : SetOperands) {
    TDataCursor* ignored = nullptr;
    if (!query->Execute(ignored)) return false;
  }
  result = nullptr;
  bool finished = true;
  TDataDirectory& database = Database();
  switch (StatementKind) {
    case skSelect:
      finished = ExecuteSelect(result);
      break;
    case skInsert:
      ResetExecutionState();
      if (SubQueries.empty()) {
        ExecuteInsert();
      } else {
        finished = ExecuteInsertSelect();
      }
      break;
    case skUpdate:
    case skDelete:
      // The executors find the tables refreshed and the conditions checked with the bound values.
      ResetExecutionState();
      if (Statement->ParametersRetyped()) {
        VerifyWhere(true, false);
        if (JoinsPresent) {
          VerifyScanCondition(true);
          VerifyJoinConditions(true);
        }
      }
      RefreshSourceTables();
      RefreshIdentityTables();
      finished = StatementKind == skUpdate ? ExecuteUpdate() : ExecuteDelete();
      break;
    case skStartTransaction: {
      // There is no else here or in the two cases below, so the code counts on RaiseExecutionError
      // not returning.
      if (database.InTransaction()) {
        RaiseExecutionError("Transaction already in progress for " + database.GetDatabaseName() + " database");
      }
      // Without a table list in the statement, an empty list is passed on.
      const std::vector<std::string> tables = TransactionTables.value_or(std::vector<std::string>{});
      database.StartTransaction(false, tables);
      break;
    }
    case skRollback:
      if (!database.InTransaction()) {
        RaiseExecutionError("No transaction in progress for " + database.GetDatabaseName() + " database");
      }
      database.Rollback(false);
      break;
    case skCommit:
      if (!database.InTransaction()) {
        RaiseExecutionError("No transaction in progress for " + database.GetDatabaseName() + " database");
      }
      database.Commit(Flush, true, false);
      break;
    default:
      // This is a range test on the enum order: a statement kind inserted between skCreateTable
      // and skDropIndex is sent to ExecuteTableStatement without further change here.
      if (StatementKind >= skCreateTable && StatementKind <= skDropIndex) {
        ExecuteTableStatement();
        break;
      }
      RaiseExecutionError("Execution of " + std::string(StatementKindName(StatementKind)) +
                          " statements is not available");
  }
  const uint32_t now = GetTicks();
  // Ticks are taken as milliseconds: a start of 1000 and an end of 3500 give 2.5 seconds. The
  // subtraction is unsigned, so if the counter has wrapped and now is below start, the time is set
  // to 0 rather than a huge number. Time spent in sub-queries and set operands is included.
  ExecutionTime = now > start ? static_cast<double>(now - start) / 1000.0 : 0.0;
  // A nested query only closes its frame; the row count and time are written once, for the outer
  // statement.
  if (plan && nested) {
    WritePlanLine(ruler);
    WritePlanLine("");
  } else if (plan) {
    WritePlanLine(ruler);
    WritePlanLine(">>>>> " + std::to_string(RowsAffected) + " rows affected in " + FloatToLocalText(ExecutionTime) +
                  " seconds");
    WritePlanLine(ruler);
  }
  return finished;
}

// Returns true when an index range takes the place of the WHERE filters, and both callers then
// skip ApplyWhereConditions.
bool TDataQuery::PlaceIndexRange(bool plan) {
  // With a plan the condition goes through the filter passes, whose costs the plan shows.
  const bool ranged = Where != nullptr && !plan && ApplyIndexRange();
  // Covers a run with a range followed by one without, for instance because a plan is now
  // requested: the old bounds are still on the cursor and would hide rows. A new range has already
  // replaced them, so no reset is needed then.
  if (rangeStale_ && !ranged) FirstSourceTable()->Cursor->ResetRange();
  rangeStale_ = false;
  return ranged;
}

// Produces the rows in one of two ways. A live result hands out ResultCursor itself with the
// conditions placed on it; otherwise the rows are generated into TargetCursor, which is emptied
// and refilled on every execution.
bool TDataQuery::ExecuteSelect(TDataCursor*& result) {
  const bool plan = PlanRequested();
  ResetExecutionState();
  if (Statement->ParametersRetyped()) {
    if (Where != nullptr) VerifyWhere(true, false);
    if (JoinsPresent) {
      VerifyScanCondition(true);
      VerifyJoinConditions(true);
    }
  }
  if (!SelectIdentity) RefreshSourceTables();
  RefreshIdentityTables();
  if (plan) {
    WritePlanLine("Result Set Generation");
    WritePlanLine("---------------------");
    WritePlanLine("");
  }
  // Index 255 stands for no index, 0 for the primary one, and another number is looked up for its
  // name, so 2 prints the name of index definition 2.
  const auto orderLine = [&](uint8_t index) {
    TDataCursor& cursor = *FirstSourceTable()->Cursor;
    if (index == 255) {
      WritePlanLine("Result set will be in physical record order for the table " + cursor.TableName());
    } else if (index == 0) {
      WritePlanLine("Result set will be ordered by the primary index for the table " + cursor.TableName());
    } else {
      WritePlanLine("Result set will be ordered by the secondary index " + cursor.GetIndexDef(index).Name +
                    " for the table " + cursor.TableName());
    }
    WritePlanLine("");
  };
  if (LiveResult) {
    if (plan) {
      WritePlanLine("Result set will be live");
      WritePlanLine("");
      WritePlanLine("Result set will consist of one or more rows");
      WritePlanLine("");
      orderLine(ResultIndex);
    }
    // PlaceIndexRange has to stay the left operand: it must run even without a WHERE, since it
    // also clears the bounds left by the last run.
    if (!PlaceIndexRange(plan) && Where != nullptr) {
      WriteWhereSectionHeader();
      ApplyWhereConditions(0);
    }
    result = ResultCursor;
    ResultCursor->SetToBegin();
    RowsAffected = ResultCursor->GetRecordCount();
    Executed = true;
    return true;
  }
  TDataCursor& target = *TargetCursor;
  if (plan) {
    WritePlanLine("Result set will be canned");
    WritePlanLine("");
    if (SelectIdentity || AggregatesOnly) {
      WritePlanLine("Result set will consist of one grouped row");
      WritePlanLine("");
    } else if (HasGroupBy) {
      WritePlanLine("Result set will consist of one or more grouped rows");
      WritePlanLine("");
      WritePlanLine("Result set will be grouped by the following column(s) using a temporary index:");
      WritePlanLine("");
      // The grouping columns are read from index 1 of the target table, while index 0 holds the
      // ORDER BY columns listed further down.
      const TIndexDescriptor& group = target.GetIndexDef(1);
      for (int32_t k = 0; k < group.KeyFieldCount(); ++k) {
        WritePlanLine(target.GetFieldDef(group.FieldNumbers[static_cast<size_t>(k)])->Name);
      }
      WritePlanLine("");
      if (Having != nullptr) {
        WritePlanLine("The expression:");
        WritePlanLine("");
        WritePlanLine(ExpressionToSql(Having.get()));
        WritePlanLine("");
        WritePlanLine("will be applied to each grouped row in the result set after the result set is generated");
        WritePlanLine("");
      }
    } else if (Distinct) {
      WritePlanLine("Result set will consist of one or more distinct rows");
      WritePlanLine("");
      WritePlanLine("Duplicate result set rows will be removed using a temporary index on all of the result set columns");
      WritePlanLine("");
    } else {
      WritePlanLine("Result set will consist of one or more rows");
      WritePlanLine("");
    }
    if (HasOrderBy && OrderByIndexFound) {
      orderLine(OrderByIndexNumber);
    } else if (HasOrderBy) {
      WritePlanLine(std::string("Result set will be ordered by the following column(s) using a ") +
                    (OrderByNoCase ? "case-insensitive" : "case-sensitive") + " temporary index:");
      WritePlanLine("");
      const TIndexDescriptor& primary = target.GetIndexDef(0);
      for (int32_t k = 0; k < primary.KeyFieldCount(); ++k) {
        const uint16_t number = primary.FieldNumbers[static_cast<size_t>(k)];
        // Record id and record hash entries in the key are not ORDER BY columns. A key of Name
        // descending plus the record id prints just "Name DESC".
        if (number == kRecordIdKeyField || number == kRecordHashKeyField) continue;
        WritePlanLine(target.GetFieldDef(number)->Name + " " +
                      (primary.Descending[static_cast<size_t>(k)] != 0 ? "DESC" : "ASC"));
      }
      WritePlanLine("");
    } else if (HasGroupBy) {
      WritePlanLine("Result set will be ordered by the temporary index created for the grouping");
      WritePlanLine("");
    }
    if (!SetOperands.empty()) {
      WritePlanLine(
          "Result set will be merged with another result set by the UNION, INTERSECT, or EXCEPT operations, "
          "and any distinct merging will use a temporary index");
      WritePlanLine("");
    }
  }
  // The target table is reused between executions, so its old filter and rows must go before new
  // rows are added.
  if (target.FilterCount() > 0) target.DropFilter(nullptr);
  target.EmptyTable();
  if (Distinct) {
    target.SetIndexName("Distinct");
  } else if (HasGroupBy) {
    target.SetIndexName("GroupBy");
  } else {
    target.SetIndexNumber(0);
  }
  const bool whereFilters = !PlaceIndexRange(plan) && Where != nullptr;
  // The conditions are placed in two passes around the choice of the join order: pass 1 before
  // OptimizeJoinOrder, pass 0 after it, when the order is final. A live result needs pass 0 alone.
  if (whereFilters) {
    WriteWhereSectionHeader();
    ApplyWhereConditions(1);
  }
  // When an index of the first source table already delivers the ORDER BY, the join order is left
  // alone, as moving that table would lose the row order.
  if (JoinsPresent && !(HasOrderBy && OrderByIndexFound)) OptimizeJoinOrder();
  if (whereFilters) ApplyWhereConditions(0);
  if (JoinsPresent) {
    WriteJoinExecutionSections();
  } else {
    WriteScanExpressionSection();
  }
  mergeKeys_.reset();
  bool finished;
  if (SelectIdentity) {
    finished = GenerateIdentityRow();
  } else if (AggregatesOnly) {
    finished = GenerateOneGroupedRow();
  } else if (HasGroupBy) {
    finished = GenerateGroupedRows();
  } else if (Distinct) {
    finished = GenerateDistinctRows();
  } else {
    finished = GenerateRows();
  }
  // An unfinished generation skips the merge, yet the steps below still run: the caller gets false
  // together with a cursor on the rows produced so far.
  if (finished) MergeSetOperands();
  // In the primary index already, the result goes to its first row at once: no row is sought before.
  target.Resync(target.ActiveIndex() != 0);
  // The primary index carries the ORDER BY key, so the result is read in the requested order
  // whichever index was active while it was filled.
  target.SetIndexNumber(0);
  target.SetToBegin();
  RowsAffected = target.GetRecordCount();
  result = &target;
  Executed = true;
  return finished;
}

}  // namespace vaskor
