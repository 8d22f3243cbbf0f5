// The conditions of a query: WHERE and HAVING verified, WHERE placed as filters on the source cursor
// or tested row by row, and the evaluation of conditions over the current rows. Invariant: every part
// of a WHERE is placed, and a part gives the same rows as a cursor filter as it does tested per row,
// because both use the same prepared copy of it.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/strings.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

bool IsComparison(const TExpToken& node) {
  return node.TokenClass == tcBinaryOperator && node.Code >= ecEqual && node.Code <= ecLessOrEqual;
}

// A boolean value as the evaluator leaves it: the first 16 bits, NULL counting as false.
bool BooleanValue(const TExpToken& node) {
  if (node.IsNull || node.Size() < 1) return false;
  uint16_t value = 0;
  std::memcpy(&value, node.Value(), node.Size() >= 2 ? 2 : 1);
  return value != 0;
}

// Comparisons with their column on the right are turned round, so that the optimizer finds the column
// where it looks for it.
void MirrorConstantFirst(TExpToken* node) {
  std::vector<TExpToken*> pending{node};
  while (!pending.empty()) {
    TExpToken* current = pending.back();
    pending.pop_back();
    if (current == nullptr) continue;
    if (current->TokenClass == tcUnaryOperator && current->Code == ecNot) {
      pending.push_back(current->Left);
    } else if (current->TokenClass == tcBinaryOperator && (current->Code == ecAnd || current->Code == ecOr)) {
      pending.push_back(current->Left);
      pending.push_back(current->Right);
    } else if (IsComparison(*current) && ContainsColumn(current->Right) && !ContainsColumn(current->Left)) {
      MirrorComparison(current);
    }
  }
}

}  // namespace

// ---- Verification

void TDataQuery::VerifyWhere(bool nullAllowed, bool wrapBooleans) {
  if (Where == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  verifier.SetColumnResolver(this, &TDataQuery::ResolveConditionColumn);
  // A bare boolean column becomes a comparison with TRUE, which a filter can place like any other.
  verifier.Verify(Where.get(), wrapBooleans, nullAllowed);
  verifier.CheckType(Where.get(), TypeBit(fdBoolean), SubTypeBit(fsNone), nullAllowed);
}

void TDataQuery::VerifyHaving(int pass) {
  if (Having == nullptr) return;
  TExpressionVerifier& verifier = Verifier();
  verifier.SetColumnResolver(
      this, pass == 1 ? &TDataQuery::ResolveAggregateArgument : &TDataQuery::ResolveResultColumn);
  // The first pass leaves the columns outside aggregates without a type, so that the second can bind
  // them to the select list: only the second can judge the types.
  const bool typed = pass != 1;
  verifier.Verify(Having.get(), true, !typed);
  if (typed) verifier.CheckType(Having.get(), TypeBit(fdBoolean), SubTypeBit(fsNone), false);
}

void TDataQuery::BindHavingAggregates() {
  std::vector<TExpToken*> pending{Having.get()};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (IsAggregateCall(node)) {
      const TResultField* item = FindResultFieldByExpression(node);
      if (item == nullptr)
        Verifier().ErrorAtToken(node, "Expression in HAVING clause not found in source columns");
      BindCallToResultField(*node, *item);
      continue;
    }
    if (node->TokenClass == tcUnaryOperator || node->TokenClass == tcBinaryOperator) {
      pending.push_back(node->Left);
      pending.push_back(node->Right);
    }
  }
}

void TDataQuery::DistributeWhere() {
  // A SELECT of one table moves only an IN or NOT IN of a sub-query, which no cursor filter can test;
  // an UPDATE or DELETE of one table tests its whole WHERE condition row by row anyway.
  if (JoinsPresent || StatementKind == skSelect) {
    Where = DistributeCondition(std::move(Where));
    if (Where != nullptr) Where->Parent = nullptr;
    HasWhere = Where != nullptr;
  }
  MirrorConstantFirst(Where.get());
}

// ---- Placing WHERE

void TDataQuery::WriteScanExpressionSection() {
  if (ScanCondition == nullptr || !PlanRequested()) return;
  WritePlanLine("Scan Expression Execution");
  WritePlanLine("-------------------------");
  WritePlanLine("");
  WritePlanLine("The expression:");
  WritePlanLine("");
  WritePlanLine(ExpressionToSql(ScanCondition.get()));
  WritePlanLine("");
  WritePlanLine(
      "is UN-OPTIMIZED and will be applied to each candidate row in the result set as the result set is "
      "generated");
  WritePlanLine("");
}

void TDataQuery::WriteWhereSectionHeader() {
  if (!PlanRequested()) return;
  WritePlanLine("WHERE Clause Execution");
  WritePlanLine("----------------------");
  WritePlanLine("");
  if (ContainsTextSearch(Where.get())) {
    WritePlanLine(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O "
        "costs");
    WritePlanLine("");
  }
  if (ContainsNot(Where.get())) {
    WritePlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the "
        "need for an additional record scan to remove deleted records");
    WritePlanLine("");
  }
}

void TDataQuery::ApplyWhereConditions(int pass) {
  // With one table no part of the condition names another, so the whole tree is one table's
  // condition; a bare column, constant or function is placed as well, never dropped.
  if (Where == nullptr) return;
  if (!JoinsPresent) {
    TSourceTable* table = FirstSourceTable();
    if (table == nullptr) RaiseExecutionError("Internal error: table filter error");
    ApplyTableCondition(pass, *Where, *table);
    return;
  }
  const auto place = [&](TExpToken& node, const std::string& name) {
    TSourceTable* table = FindSourceTableByName(name);
    if (table == nullptr) {
      RaiseExecutionError("Internal error: table correlation name " + name +
                          " referenced in WHERE clause is not defined in the FROM clause");
    }
    ApplyTableCondition(pass, node, *table);
  };
  std::vector<TExpToken*> pending{Where.get()};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    bool conflict = false;
    const std::string name = TableAliasesOf(node, conflict);
    if (!conflict) {
      // A bare column, function or constant is placed as well: a condition is never dropped.
      place(*node, name);
      continue;
    }
    if (node->TokenClass == tcUnaryOperator) {
      pending.push_back(node->Left);
    } else if (node->TokenClass == tcBinaryOperator || node->TokenClass == tcCompareOperator) {
      // Right first pushed last: the left side is placed first.
      pending.push_back(node->Right);
      pending.push_back(node->Left);
    } else if (node->TokenClass == tcExtendedOperator) {
      RaiseExecutionError("Internal error: table filter error");
    } else if (pass == 0) {
      // Over several tables and no operator to split it at: tested on each joined row.
      TExpToken* copy = CopyExpression(node);
      copy->Parent = nullptr;
      AddOuterJoinCondition(copy);
    }
  }
}

void TDataQuery::ApplyTableCondition(int pass, TExpToken& condition, TSourceTable& table) {
  TDataCursor& cursor = *table.Cursor;
  const bool plan = PlanRequested();
  const std::string where = "the " + table.TableName + " table (" + table.CorrelationName + ")";
  const auto prepare = [&] {
    TOwnedExpression copy(
        PrepareExpression(condition, this, &TDataQuery::GetSourceColumnValue, LocaleId, false, false));
    if (copy == nullptr) RaiseExecutionError("Internal error: table filter error");
    return copy;
  };
  const auto paragraph = [&](const std::string& last) {
    if (!plan) return;
    WritePlanLine("The expression:");
    WritePlanLine("");
    WritePlanLine(ExpressionToSql(&condition));
    WritePlanLine("");
    WritePlanLine(last);
    WritePlanLine("");
  };
  // The filter made from `tree` is counted in the cost of the filters, told in the plan and set going.
  const auto activate = [&](TFilter* filter, const TExpToken* tree) {
    FilterCostAdded = true;
    FilterCost += tree->EstimatedCost;
    if (plan) {
      paragraph(std::string(filter->Reordered() ? "has been rewritten and is " : "is ") +
                OptimizationLevelName(filter->OptimizationLevel()) + ", covers " +
                std::to_string(tree->EstimatedCount) + " rows or index keys, costs " +
                std::to_string(tree->EstimatedCost) + " bytes, and will be applied to " + where +
                " before any joins");
    }
    cursor.ActivateFilter(filter);
  };
  const auto addFilter = [&](TOwnedExpression copy) {
    TExpToken* tree = copy.release();
    activate(cursor.AddFilter(nullptr, std::string(), tree, true, nullptr, false, true, false, false), tree);
  };
  const auto testPerRow = [&](TOwnedExpression copy, uint8_t level) {
    TExpToken* tree = OuterJoinCondition.release();
    AppendAndCondition(tree, copy.release());
    OuterJoinCondition.reset(tree);
    paragraph("is " + OptimizationLevelName(level) + " and will be applied to each candidate row in " +
              where + " as the result set is generated");
  };

  if (LiveResult) {
    if (pass == 0) addFilter(prepare());
    return;
  }
  TOwnedExpression copy = prepare();
  const uint8_t level = cursor.OptimizeCondition(*copy, true);
  // A condition on the inner side of a left outer join must see the NULL rows: tested per joined row.
  const auto outerTarget = [&] {
    if (!JoinsPresent || !IsOuterJoinTarget(jkLeftOuter, table)) return false;
    TExpToken* tree = OuterJoinCondition.release();
    AppendAndCondition(tree, copy.release());
    OuterJoinCondition.reset(tree);
    paragraph(
        "will be applied to each candidate row in the result set as the result set is generated due to the " +
        table.TableName + " table (" + table.CorrelationName + ") being the target of an OUTER join");
    return true;
  };
  if (level > 0) {
    if (pass == 1 && !outerTarget()) addFilter(std::move(copy));
    return;
  }
  if (pass != 0) return;
  if (!JoinsPresent) {
    // Without joins a condition no index helps is tested on each row: a filter would cost a scan more.
    testPerRow(std::move(copy), level);
    return;
  }
  if (outerTarget()) return;
  // With joins the filter spares the inner loops rows, unless it costs more than every filter so far.
  TExpToken* tree = copy.release();
  TFilter* filter = cursor.AddFilter(nullptr, std::string(), tree, true, nullptr, false, true, false, false);
  if (FilterCostAdded && tree->EstimatedCost > FilterCost) {
    cursor.DropFilter(filter);
    testPerRow(prepare(), level);
    return;
  }
  activate(filter, tree);
}

// ---- Key ranges

namespace {

// A constant whose bytes are the field's own: same type and size, not NULL, and a type whose key
// order is the value order the evaluator compares by.
bool TakesKeyForm(const TExpToken* constant, const TFieldDescriptor& field) {
  if (constant == nullptr || constant->TokenClass != tcConstant || constant->IsNull) return false;
  if (constant->DataType != field.DataType || constant->Size() != field.PhysicalSize) return false;
  switch (field.DataType) {
    case fdSmallInt:
    case fdInteger:
    case fdLargeInt:
    case fdFloat:
    case fdDate:
    case fdTime:
    case fdTimeStamp:
      return true;
    default:
      return false;
  }
}

// One side of `column > a AND column <= b`: a comparison of a column with the constant on its right.
struct TRangeBound {
  const TExpToken* Column = nullptr;
  const TExpToken* Constant = nullptr;
  TExpTokenCode Op = ecEqual;
  bool Lower() const { return Op == ecGreater || Op == ecGreaterOrEqual; }
};

bool ReadRangeBound(const TExpToken* side, TRangeBound& bound) {
  if (side == nullptr || (side->TokenClass != tcBinaryOperator && side->TokenClass != tcCompareOperator) ||
      side->Code < ecGreater || side->Code > ecLessOrEqual || side->Left == nullptr ||
      side->Left->TokenClass != tcColumn) {
    return false;
  }
  bound = {side->Left, side->Right, static_cast<TExpTokenCode>(side->Code)};
  return true;
}

// An integer bound moved one value inward, so that a strict bound is an inclusive one (x > 5 is x >= 6);
// false for other types and at the end of the type, where the filter decides.
bool StepInward(TFieldDataType type, const uint8_t* value, int step, std::array<uint8_t, 8>& stepped) {
  switch (type) {
    case fdSmallInt: {
      const int32_t next = GetInt16LE(value) + step;
      if (next < INT16_MIN || next > INT16_MAX) return false;
      PutInt16LE(stepped.data(), static_cast<int16_t>(next));
      return true;
    }
    case fdInteger: {
      const int64_t next = int64_t{GetInt32LE(value)} + step;
      if (next < INT32_MIN || next > INT32_MAX) return false;
      PutInt32LE(stepped.data(), static_cast<int32_t>(next));
      return true;
    }
    case fdLargeInt: {
      const int64_t current = GetInt64LE(value);
      if ((step > 0 && current == INT64_MAX) || (step < 0 && current == INT64_MIN)) return false;
      PutInt64LE(stepped.data(), current + step);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool TDataQuery::ApplyIndexRange() {
  TExpToken* node = Where.get();
  if (node == nullptr || SourceTables.size() != 1) return false;
  const TExpToken* column = node->Left;
  const TExpToken* low = nullptr;
  const TExpToken* high = nullptr;
  bool lowStrict = false;
  bool highStrict = false;
  if (node->TokenClass == tcBinaryOperator && node->Code == ecEqual) {
    low = high = node->Right;
  } else if (node->TokenClass == tcExtendedOperator && node->Code == ecBetween && node->Args.size() >= 3) {
    column = node->GetArg(0);
    low = node->GetArg(1);
    high = node->GetArg(2);
  } else if (node->TokenClass == tcBinaryOperator && node->Code == ecAnd) {
    // A lower and an upper bound of one column are the range between them.
    TRangeBound first;
    TRangeBound second;
    if (!ReadRangeBound(node->Left, first) || !ReadRangeBound(node->Right, second) ||
        first.Column->FieldNo != second.Column->FieldNo || first.Lower() == second.Lower()) {
      return false;
    }
    const TRangeBound& lower = first.Lower() ? first : second;
    const TRangeBound& upper = first.Lower() ? second : first;
    column = lower.Column;
    low = lower.Constant;
    high = upper.Constant;
    lowStrict = lower.Op == ecGreater;
    highStrict = upper.Op == ecLess;
  } else {
    return false;
  }
  if (column == nullptr || column->TokenClass != tcColumn || column->FieldNo <= 0) return false;
  TSourceTable& table = *FirstSourceTable();
  TDataCursor& cursor = *table.Cursor;
  const TFieldDescriptor* field = cursor.GetTableFieldDef(column->FieldNo);
  if (field == nullptr || !TakesKeyForm(low, *field) || !TakesKeyForm(high, *field)) return false;
  std::array<uint8_t, 8> lowStep{};
  std::array<uint8_t, 8> highStep{};
  const uint8_t* lowValue = low->Value();
  const uint8_t* highValue = high->Value();
  if (lowStrict) {
    if (!StepInward(field->DataType, lowValue, 1, lowStep)) return false;
    lowValue = lowStep.data();
  }
  if (highStrict) {
    if (!StepInward(field->DataType, highValue, -1, highStep)) return false;
    highValue = highStep.data();
  }
  const uint16_t number = static_cast<uint16_t>(column->FieldNo);
  int32_t index = -1;
  // A live result in physical order (a nested query's) may take the range's index: nothing reads its order.
  if (LiveResult ? ResultIndex != kPhysicalOrder : OrderByIndexFound) {
    // The result's order stays the index the preparation chose.
    const uint8_t chosen = LiveResult ? ResultIndex : OrderByIndexNumber;
    const TIndexDescriptor& descriptor = cursor.GetIndexDef(chosen);
    if (descriptor.FieldNumbers[0] == number && descriptor.Descending[0] == 0) index = chosen;
  } else {
    index = cursor.FindMatchingIndex(1, &number, false, true, false);
    if (index >= 0 && cursor.GetIndexDef(index).Descending[0] != 0) index = -1;
  }
  if (index < 0) return false;
  RangeLow.assign(cursor.RecordSize(), 0);
  RangeHigh.assign(cursor.RecordSize(), 0);
  cursor.PutTableField(number, RangeLow.data(), false, lowValue);
  cursor.PutTableField(number, RangeHigh.data(), false, highValue);
  cursor.SetIndexNumber(static_cast<uint8_t>(index));
  // A live result and a plain scan start at the range's first record at once: no record is sought
  // within it before.
  const bool walkedNext =
      LiveResult || (!SelectIdentity && !AggregatesOnly && !HasGroupBy && !Distinct && !JoinsPresent);
  cursor.SetRange(false, RangeLow.data(), 1, RangeHigh.data(), 1, !walkedNext);
  RangeApplied = true;
  return true;
}

const std::vector<int64_t>* TDataQuery::SubQueryKeyRanges(uint16_t& field) {
  // The IN of a sub-query alone left the WHERE condition for the scan condition.
  const TExpToken* node = Where != nullptr ? Where.get() : ScanCondition.get();
  if (node == nullptr || SourceTables.size() != 1 || LiveResult || OrderByIndexFound || RangeApplied ||
      PlanRequested() || node->TokenClass != tcExtendedOperator || node->Code != ecInSelect ||
      node->Args.size() < 2) {
    return nullptr;
  }
  const TExpToken* column = node->GetArg(0);
  const TExpToken* nested = node->GetArg(1);
  if (column == nullptr || column->TokenClass != tcColumn || column->FieldNo <= 0 || nested == nullptr ||
      nested->SubQuery == nullptr) {
    return nullptr;
  }
  TDataCursor& cursor = *FirstSourceTable()->Cursor;
  const uint16_t number = static_cast<uint16_t>(column->FieldNo);
  const TFieldDescriptor* descriptor = cursor.GetTableFieldDef(number);
  if (descriptor == nullptr) return nullptr;
  switch (descriptor->DataType) {
    case fdSmallInt:
    case fdInteger:
    case fdLargeInt:
    case fdDate:
    case fdTime:
      break;
    default:
      return nullptr;
  }
  const int32_t index = cursor.FindMatchingIndex(1, &number, false, true, false);
  if (index < 0 || cursor.GetIndexDef(index).Descending[0] != 0) return nullptr;
  auto& query = static_cast<TDataQuery&>(*static_cast<TExpSubQuery*>(nested->SubQuery));
  const std::vector<int64_t>* keys =
      query.SubQueryKeys(descriptor->DataType, static_cast<int32_t>(descriptor->PhysicalSize));
  if (keys == nullptr) return nullptr;
  cursor.SetIndexNumber(static_cast<uint8_t>(index));
  RangeLow.assign(cursor.RecordSize(), 0);
  field = number;
  RangeApplied = true;
  return keys;
}

// ---- Evaluation over the current rows

void TDataQuery::GetSourceColumnValue(void* /*query*/, const uint8_t* /*record*/, TExpToken& column) {
  auto* table = static_cast<TSourceTable*>(static_cast<TExpSourceTable*>(column.SourceTable));
  if (table == nullptr || table->Record.empty()) {
    column.IsNull = true;
    return;
  }
  table->Cursor->GetColumnValue(table->Row != nullptr ? table->Row : table->Record.data(), column);
}

void TDataQuery::GetResultColumnValue(void* query, const uint8_t* record, TExpToken& column) {
  TDataCursor* cursor = static_cast<TDataQuery*>(query)->ResultCursor;
  // The column names a result field; it must not be taken for a source table's.
  void* source = column.SourceTable;
  column.SourceTable = static_cast<TExpSourceTable*>(cursor);
  cursor->GetColumnValue(record, column);
  column.SourceTable = source;
}

namespace {

// A condition over the source tables' rows as they stand; an absent one holds.
bool SourceConditionHolds(TDataQuery& query, TExpToken* tree) {
  if (tree == nullptr) return true;
  EvaluateExpression(*tree, nullptr, &query, &TDataQuery::GetSourceColumnValue, query.LocaleId);
  return BooleanValue(*tree);
}

// The scanned table's own columns, read by its cursor as GetSourceColumnValue reads them.
bool LocateScannedColumn(void* object, const TExpToken& column, TRecordField& located) {
  auto& table = *static_cast<TSourceTable*>(object);
  const auto* source = static_cast<TSourceTable*>(static_cast<TExpSourceTable*>(column.SourceTable));
  if (source != &table || table.Record.empty() || table.Cursor == nullptr) return false;
  return table.Cursor->LocateColumn(column, located);
}

}  // namespace

bool TDataQuery::EvaluateScanCondition() {
  return SourceConditionHolds(*this, ScanCondition.get());
}

bool TDataQuery::EvaluateOuterJoinCondition() {
  return SourceConditionHolds(*this, OuterJoinCondition.get());
}

bool TDataQuery::EvaluateHaving(const uint8_t* record) {
  if (Having == nullptr) return true;
  EvaluateExpression(*Having, record, this, &TDataQuery::GetResultColumnValue, LocaleId);
  return BooleanValue(*Having);
}

TDataQuery::TScannedRowTest::TScannedRowTest(TDataQuery& query, TSourceTable& table)
    : query_(query), table_(table) {
  Prepare(scan_, query.ScanCondition.get());
  Prepare(outerJoin_, query.OuterJoinCondition.get());
}

void TDataQuery::TScannedRowTest::Prepare(TCondition& condition, TExpToken* tree) {
  condition.Tree = tree;
  condition.Direct = tree != nullptr &&
                     condition.Compiled.Compile(
                         *tree, &table_, &LocateScannedColumn,
                         TEvalContext{nullptr, &query_, &TDataQuery::GetSourceColumnValue, query_.LocaleId});
}

bool TDataQuery::TScannedRowTest::Holds(TCondition& condition, const uint8_t* image) {
  return condition.Direct ? condition.Compiled.Test(image) : SourceConditionHolds(query_, condition.Tree);
}

bool TDataQuery::TScannedRowTest::Accepts(const uint8_t* image) {
  // What is not read from the image directly reads the table's row, which is the image meanwhile.
  struct TRowReset {
    TSourceTable& Table;
    ~TRowReset() { Table.Row = nullptr; }
  } reset{table_};
  table_.Row = image;
  return Holds(scan_, image) && Holds(outerJoin_, image);
}

void TDataQuery::EvaluateOnSourceRows(TExpToken& tree) {
  EvaluateExpression(tree, nullptr, this, &TDataQuery::GetSourceColumnValue, LocaleId);
}

}  // namespace vaskor
