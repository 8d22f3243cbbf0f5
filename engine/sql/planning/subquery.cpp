// Queries nested in a statement: the role rules of their select lists, the reading of an executed
// nested query's rows (shared by IN sub-queries, set operands and INSERT ... SELECT), and the filter
// through which x IN (SELECT c ...) tests each outer row. Invariant: a nested query is executed whole
// before the query that holds it reads a row of it, and a NULL tested value matches no row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/strings.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "platform/rtl/bytes.h"
#include "platform/rtl/datetime.h"

namespace vaskor {
namespace {

bool IsCaseFunction(const TExpToken* node, const char* name) {
  return node != nullptr && node->TokenClass == tcFunction && SameText(node->Text, name);
}

// UPPER(x) IN (SELECT UPPER(c) ...) and the same with LOWER compare without regard to case.
bool CaseInsensitivePair(const TExpToken* tested, const TExpToken* item) {
  return (IsCaseFunction(tested, "UPPER") && IsCaseFunction(item, "UPPER")) ||
         (IsCaseFunction(tested, "LOWER") && IsCaseFunction(item, "LOWER"));
}

// The types whose equality is the equality of one whole number, and that number.
bool IsKeyType(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdLargeInt || type == fdWord || type == fdDate ||
         type == fdTime;
}

int64_t KeyOf(const TExpToken& value) {
  const uint8_t* bytes = value.Value();
  switch (value.DataType) {
    case fdSmallInt:
      return static_cast<int16_t>(GetUInt16LE(bytes));
    case fdWord:
      return GetUInt16LE(bytes);
    case fdLargeInt:
      return static_cast<int64_t>(GetUInt64LE(bytes));
    default:
      return GetInt32LE(bytes);
  }
}

TExpToken* FirstConstant(TExpToken* node) {
  std::vector<TExpToken*> pending{node};
  while (!pending.empty()) {
    TExpToken* current = pending.back();
    pending.pop_back();
    if (current == nullptr) continue;
    if (current->TokenClass == tcConstant) return current;
    pending.push_back(current->Left);
    pending.push_back(current->Right);
    for (TExpToken* argument : current->Args) pending.push_back(argument);
  }
  return nullptr;
}

}  // namespace

// ---- Preparation

size_t TDataQuery::VisibleItemCount() const {
  size_t count = 0;
  for (const auto& item : SelectList) count += item->NestedAggregate ? 0 : 1;
  return count;
}

void TDataQuery::VerifyNestedSelectList() {
  TExpressionVerifier& verifier = Verifier();
  // The hidden items of an expression over aggregates are no columns of the result.
  const size_t visible = VisibleItemCount();
  if (Context == qcSubQuery && visible > 1) {
    verifier.ErrorAtToken(SelectList[1]->Expression.get(),
                          "The number of columns in an IN sub-query cannot be more than 1");
  }
  for (const auto& owned : SetOperands) {
    TDataQuery& operand = *owned;
    const size_t theirs = operand.VisibleItemCount();
    if (theirs != visible) {
      const size_t at = visible < theirs ? visible : theirs - 1;
      verifier.ErrorAtToken(
          operand.SelectList[at]->Expression.get(),
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation "
          "must match");
    }
    const bool distinct = operand.SetOperation == soUnion || operand.SetOperation == soIntersect ||
                          operand.SetOperation == soExcept;
    if (BlobColumns && distinct) {
      for (const auto& item : SelectList) {
        if (item->ResultDataType != fdBlob) continue;
        verifier.ErrorAtToken(
            item->Expression.get(),
            "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
            "queries containing BLOB columns");
      }
    }
    for (size_t i = 0; i < visible; ++i) {
      const TExpToken* mine = SelectList[i]->Expression.get();
      const TExpToken* other = operand.SelectList[i]->Expression.get();
      verifier.CheckComparable(mine, other, true);
      if (SelectList[i]->ResultDataType == fdBlob || operand.SelectList[i]->ResultDataType == fdBlob) {
        verifier.CheckBlobOperand(other, true);
        verifier.CheckBlobOperand(mine, true);
      }
    }
  }
}

bool TDataQuery::NestedRoleAllowsLive() const {
  // The statement that changes a table reads it through its own cursor; a nested query reading the same
  // table is canned, so that it never sees the statement's own changes.
  const TDataQuery* root = this;
  while (root->ParentQuery != nullptr) root = root->ParentQuery;
  const bool changes =
      root->StatementKind == skInsert || root->StatementKind == skUpdate || root->StatementKind == skDelete;
  if (changes && root != this) {
    auto* outer = const_cast<TDataQuery*>(root);
    outer->OpenSourceTables();
    if (outer->FirstSourceTable() != nullptr && ReadsTable(*outer->FirstSourceTable())) return false;
  }
  // The filter of x IN (SELECT c ...) reads c from the result's records: a computed c needs a table.
  if (Context == qcSubQuery) {
    return std::none_of(SelectList.begin(), SelectList.end(),
                        [](const auto& item) { return item->ExpressionFlag; });
  }
  return true;
}

// ---- The rows of an executed nested query

TExpToken* TDataQuery::NewRowValue(const TResultField& item) const {
  if (LiveResult) return CopyExpression(item.Expression.get());
  const TFieldDescriptor& field = *ResultCursor->GetFieldDef(item.ResultFieldNumber);
  auto* column = new TExpToken;
  column->TokenClass = tcColumn;
  column->SubQuery = const_cast<TDataQuery*>(this);
  column->TableQualifier = item.TableQualifier;
  column->ColumnName = item.ResultName;
  column->Text = item.ResultName;
  column->FieldNo = item.ResultFieldNumber;
  column->DataType = field.DataType;
  column->SubType = field.SubType;
  column->SetSize(field.PhysicalSize);
  column->Scale = field.PhysicalDecimals;
  if (item.Expression != nullptr) {
    column->Line = item.Expression->Line;
    column->Column = item.Expression->Column;
  }
  return column;
}

void TDataQuery::EvaluateRowValue(TExpToken& value, const uint8_t* row) {
  if (LiveResult) {
    EvaluateExpression(value, nullptr, this, &TDataQuery::GetSourceColumnValue, LocaleId);
  } else {
    EvaluateExpression(value, row, this, &TDataQuery::GetResultColumnValue, LocaleId);
  }
}

// ---- x IN (SELECT c ...)

void TDataQuery::ApplySubQueryFilter(TExpToken& node) {
  if (ResultCursor == nullptr || !Executed || SelectList.empty()) {
    RaiseExecutionError("Internal error: sub-query has not been executed");
  }
  TExpToken& tested = RequiredOperand(node.GetArg(0));
  subQueryKeyed_ = false;
  subQueryNoMatch_ = tested.IsNull;
  if (tested.IsNull) return;
  if (subQueryKeysRead_ && subQueryFilter_ == nullptr && tested.DataType == subQueryKeyType_ &&
      tested.Size() >= subQueryKeySize_) {
    // Folding x into c's own type changes nothing: no tree is built for it.
    subQueryNoMatch_ = !std::binary_search(subQueryKeys_.begin(), subQueryKeys_.end(), KeyOf(tested));
    subQueryKeyed_ = true;
    return;
  }
  TDataCursor& cursor = *ResultCursor;
  const TResultField& item = *SelectList.front();
  TOwnedExpression column(NewRowValue(item));
  // A timestamp read from the outer row keeps its time of day, as x = c has it: off midnight it
  // equals no date.
  if (column->DataType == fdDate && tested.DataType == fdTimeStamp && ContainsColumn(&tested)) {
    double milliseconds = 0;
    std::memcpy(&milliseconds, tested.Value(), sizeof milliseconds);
    if (std::fmod(milliseconds, static_cast<double>(kMSecsPerDay)) != 0) {
      subQueryNoMatch_ = true;
      return;
    }
  }
  // The tested value as a constant in the column's type where it converts exactly.
  TExpToken value;
  value.TokenClass = tcConstant;
  value.AssignValue(tested);
  TOwnedExpression folded(FoldConstant(*column, value, nullptr, LocaleId, nullptr, nullptr));
  if (folded == nullptr) RaiseExecutionError("Internal error: sub-query filter error");
  if (subQueryFilter_ == nullptr && !PlanRequested() && MatchThroughKeys(*column, *folded)) return;
  if (subQueryFilter_ != nullptr) {
    subQueryValue_->AssignValue(*folded);
    cursor.SetFilterParams(subQueryFilter_, nullptr, nullptr, LocaleId);
    cursor.ActivateFilter(subQueryFilter_);
    return;
  }
  const bool caseInsensitive = CaseInsensitivePair(&tested, item.Expression.get());
  TExpToken equal;
  equal.TokenClass = tcBinaryOperator;
  equal.Code = ecEqual;
  equal.Text = "=";
  equal.DataType = fdBoolean;
  equal.SetSize(2);
  equal.Left = column.get();
  equal.Right = folded.get();
  column->Parent = &equal;
  folded->Parent = &equal;
  TExpToken* tree =
      PrepareExpression(equal, this, &TDataQuery::GetSourceColumnValue, LocaleId, caseInsensitive, true);
  equal.Left = equal.Right = nullptr;
  TExpToken* constant = FirstConstant(tree);
  if (tree == nullptr || constant == nullptr) {
    FreeExpression(tree);
    RaiseExecutionError("Internal error: sub-query filter error");
  }
  TFilter* filter =
      cursor.AddFilter(nullptr, std::string(), tree, true, nullptr, false, true, caseInsensitive, true);
  subQueryFilter_ = filter;
  subQueryValue_ = constant;
  if (PlanRequested()) {
    WritePlanLine("Sub-Query Execution");
    WritePlanLine("-------------------");
    WritePlanLine("");
    WritePlanLine("The expression:");
    WritePlanLine("");
    WritePlanLine(ExpressionToSql(&node));
    WritePlanLine("");
    WritePlanLine(std::string(filter->Reordered() ? "has been rewritten and is " : "is ") +
                  OptimizationLevelName(filter->OptimizationLevel()) + " and is estimated to cost " +
                  std::to_string(tree->EstimatedCost) + " bytes per candidate row");
    WritePlanLine("");
  }
  cursor.ActivateFilter(filter);
}

const std::vector<int64_t>* TDataQuery::SubQueryKeys(uint8_t type, int32_t size) {
  if (ResultCursor == nullptr || !Executed || SelectList.empty() || PlanRequested() ||
      subQueryFilter_ != nullptr)
    return nullptr;
  TOwnedExpression column(NewRowValue(*SelectList.front()));
  if (!IsKeyType(column->DataType) || column->DataType != type || column->Size() != size) return nullptr;
  ReadSubQueryKeys(*column);
  return &subQueryKeys_;
}

bool TDataQuery::MatchThroughKeys(const TExpToken& column, const TExpToken& value) {
  // A value that does not take the column's type exactly compares by the evaluator's rules: the filter.
  // Once the filter stands on the result, the keys would be read through it: it answers from then on.
  if (!IsKeyType(column.DataType) || value.DataType != column.DataType || value.Size() < column.Size())
    return false;
  ReadSubQueryKeys(column);
  subQueryNoMatch_ = !std::binary_search(subQueryKeys_.begin(), subQueryKeys_.end(), KeyOf(value));
  subQueryKeyed_ = true;
  return true;
}

void TDataQuery::ReadSubQueryKeys(const TExpToken& column) {
  if (!subQueryKeysRead_) {
    TDataCursor& source = *ResultCursor;
    TOwnedExpression reader(NewRowValue(*SelectList.front()));
    std::vector<uint8_t> canned;
    uint8_t* row = nullptr;
    if (LiveResult) {
      TSourceTable& driver = *FirstSourceTable();
      if (driver.Record.size() < source.RecordSize()) driver.AllocRecordBuffer();
      row = driver.Record.data();
    } else {
      canned.assign(source.RecordSize(), 0);
      row = canned.data();
    }
    subQueryKeys_.clear();
    source.SetToBegin();
    while (source.GetNextRecord(row) == 0) {
      EvaluateRowValue(*reader, row);
      if (!reader->IsNull && reader->DataType == column.DataType) subQueryKeys_.push_back(KeyOf(*reader));
    }
    std::sort(subQueryKeys_.begin(), subQueryKeys_.end());
    subQueryKeys_.erase(std::unique(subQueryKeys_.begin(), subQueryKeys_.end()), subQueryKeys_.end());
    subQueryKeysRead_ = true;
    subQueryKeyType_ = column.DataType;
    subQueryKeySize_ = column.Size();
  }
}

int64_t TDataQuery::ResultRecordCount() {
  if (subQueryNoMatch_ || ResultCursor == nullptr) return 0;
  if (subQueryKeyed_) return 1;
  return ResultCursor->GetRecordCount();
}

}  // namespace vaskor
