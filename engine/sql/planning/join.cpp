// The nested loops over a query's join graph: each source table's edges, the filters that position an
// inner table for the current outer row, and the joined-row walk the generators share. Invariant: a
// join filter is built once per run and afterwards only re-parameterised, and a left outer edge whose
// inner table has no row yields its outer row once, with the inner columns NULL.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/filters/filter.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprtext.h"
#include "engine/runtime/strings.h"
#include "engine/sql/execution/pendingrows.h"
#include "engine/sql/execution/scanreader.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

bool IsJoinComparison(const TExpToken& node) {
  return node.TokenClass == tcBinaryOperator && node.Code >= ecEqual && node.Code <= ecLessOrEqual;
}

bool IsListOperator(const TExpToken& node) {
  return node.TokenClass == tcExtendedOperator;
}

TSourceTable* ColumnTable(const TExpToken& column) {
  return static_cast<TSourceTable*>(static_cast<TExpSourceTable*>(column.SourceTable));
}

// Whether the tree reads a column of `table` / of a table other than `table`.
void ColumnsOf(const TExpToken* tree, const TSourceTable& table, bool& own, bool& other) {
  own = other = false;
  std::vector<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcColumn) {
      (ColumnTable(*node) == &table ? own : other) = true;
      continue;
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) pending.push_back(arg);
  }
}

bool IsCaseCall(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcFunction &&
         (node->Code == ecUpper || node->Code == ecLower);
}

// A type whose key bytes order as its values compare, and whose folded constants are exact or not
// equal to any value of the column.
bool SeekKeyType(TFieldDataType type) {
  return type == fdSmallInt || type == fdInteger || type == fdLargeInt || type == fdWord;
}

struct TRewriter {
  TDataQuery& Query;
  const TSourceTable& Inner;

  TExpToken* Value(TExpToken& source, const TExpToken& model) const {
    TExpToken* constant =
        FoldConstant(model, source, nullptr, Query.LocaleId, &TDataQuery::GetSourceColumnValue, &Query);
    constant->ValueSource = &source;
    return constant;
  }

  TExpToken* Prepared(TExpToken& node) const {
    TExpToken* tree =
        PrepareExpression(node, &Query, &TDataQuery::GetSourceColumnValue, Query.LocaleId, false, false);
    if (tree == nullptr) Query.RaiseExecutionError("Internal error: join optimization error");
    return tree;
  }

  // A shallow copy of the node with operands and arguments of its own.
  static TExpToken* Shell(const TExpToken& node) {
    auto* shell = new TExpToken;
    shell->Assign(node);
    shell->Left = shell->Right = nullptr;
    shell->Args.clear();
    shell->Line = node.Line;
    shell->Column = node.Column;
    return shell;
  }
  static void Attach(TExpToken* parent, TExpToken*& slot, TExpToken* child) {
    slot = child;
    if (child != nullptr) child->Parent = parent;
  }

  TExpToken* Rewrite(TExpToken& node) const {
    bool own = false;
    bool other = false;
    ColumnsOf(&node, Inner, own, other);
    if (!other) return Prepared(node);
    if (!own) return Value(node, node);
    TExpToken* shell = Shell(node);
    TOwnedExpression guard(shell);
    if (IsJoinComparison(node)) {
      bool leftOwn = false, leftOther = false, rightOwn = false, rightOther = false;
      ColumnsOf(node.Left, Inner, leftOwn, leftOther);
      ColumnsOf(node.Right, Inner, rightOwn, rightOther);
      if (!leftOwn && rightOwn && !rightOther) {
        // The outer side comes first as written; the inner column goes left for the optimizer.
        Attach(shell, shell->Left, Rewrite(*node.Right));
        Attach(shell, shell->Right, Value(*node.Left, *node.Right));
        FlipCompareOperator(shell);
      } else if (leftOwn && !leftOther && !rightOwn) {
        Attach(shell, shell->Left, Rewrite(*node.Left));
        Attach(shell, shell->Right, Value(*node.Right, *node.Left));
      } else {
        Attach(shell, shell->Left, Rewrite(*node.Left));
        Attach(shell, shell->Right, Rewrite(*node.Right));
      }
      if (IsCaseCall(node.Left) && IsCaseCall(node.Right) && node.Left->Code == node.Right->Code) {
        shell->CaseInsensitive = true;
      }
      return guard.release();
    }
    if (IsListOperator(node) && !node.Args.empty() && node.Args[0] != nullptr) {
      bool firstOwn = false, firstOther = false;
      ColumnsOf(node.Args[0], Inner, firstOwn, firstOther);
      for (size_t i = 0; i < node.Args.size(); ++i) {
        TExpToken* arg = node.Args[i];
        TExpToken* rewritten = nullptr;
        if (arg != nullptr) {
          if (firstOther) {
            rewritten = Value(*arg, *node.Args[0]);
          } else if (i > 0) {
            bool argOwn = false, argOther = false;
            ColumnsOf(arg, Inner, argOwn, argOther);
            rewritten = argOwn ? Rewrite(*arg) : Value(*arg, *node.Args[0]);
          } else {
            rewritten = Rewrite(*arg);
          }
          rewritten->Parent = shell;
        }
        shell->Args.push_back(rewritten);
      }
      return guard.release();
    }
    if (node.Left != nullptr) Attach(shell, shell->Left, Rewrite(*node.Left));
    if (node.Right != nullptr) Attach(shell, shell->Right, Rewrite(*node.Right));
    for (TExpToken* arg : node.Args) {
      TExpToken* rewritten = arg != nullptr ? Rewrite(*arg) : nullptr;
      if (rewritten != nullptr) rewritten->Parent = shell;
      shell->Args.push_back(rewritten);
    }
    return guard.release();
  }
};

}  // namespace

// ---- Edges of a source table

void TSourceTable::AddJoin(uint8_t kind, TExpToken* condition, TSourceTable& inner) {
  for (const auto& join : Joins) {
    if (join->Inner != &inner || (join->Kind != jkCartesian && join->Kind != kind)) continue;
    TExpToken* tree = join->Condition.release();
    AppendAndCondition(tree, condition);
    join->Condition.reset(tree);
    if (condition != nullptr) join->Kind = kind;
    return;
  }
  auto join = std::make_unique<TJoin>(*this, kind, inner);
  join->Condition.reset(condition);
  Joins.push_back(std::move(join));
}

void TSourceTable::AddTableCondition(TExpToken* condition) {
  TExpToken* tree = TableCondition.release();
  AppendAndCondition(tree, condition);
  TableCondition.reset(tree);
}

void TSourceTable::SetJoinLevels(int32_t level) {
  // A cycle of edges is refused by the sort of the FROM list; the levels only stop at it.
  std::vector<std::pair<TSourceTable*, int32_t>> pending{{this, level}};
  std::vector<const TSourceTable*> seen;
  while (!pending.empty()) {
    auto [table, at] = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), table) != seen.end()) continue;
    seen.push_back(table);
    table->JoinOrder = at;
    for (const auto& join : table->Joins) pending.emplace_back(join->Inner, at + 1);
  }
}

void TSourceTable::ClearRows() {
  std::memset(Record.data(), 0, Record.size());
  for (const auto& join : Joins) join->Inner->ClearRows();
}

bool TSourceTable::HasJoinTo(uint8_t kind, const TSourceTable& inner) const {
  return std::any_of(Joins.begin(), Joins.end(),
                     [&](const auto& join) { return join->Kind == kind && join->Inner == &inner; });
}

void TSourceTable::SetCorrelationName(const std::string& name) {
  if ((Cursor != nullptr && Cursor->Active()) || name == CorrelationName) return;
  CorrelationName = name;
}

// ---- Reading one table

bool TSourceTable::StopAt(bool& edge) {
  edge = true;
  std::memset(Record.data(), 0, Record.size());
  return false;
}

int TSourceTable::TakeStep(int32_t result, int32_t edgeCode, bool& edge) {
  const uint8_t* record = Record.data();
  if (result == edgeCode || (result == 0 && !SeekMatches(record))) {
    StopAt(edge);
    return 0;
  }
  if (result != 0) Cursor->RaiseError(static_cast<uint16_t>(result));
  if (TDataCursor::GetRecordState(record) != 0) return -1;
  if (TableCondition == nullptr) return 1;
  TExpToken& condition = *TableCondition;
  Query->EvaluateOnSourceRows(condition);
  return !condition.IsNull && condition.Size() >= 1 && condition.Value()[0] != 0 ? 1 : -1;
}

bool TSourceTable::NextRecord() {
  AtEnd = false;
  uint8_t* record = Record.data();
  if (NoRows) return StopAt(AtEnd);
  for (;;) {
    int32_t result;
    if (Seeking && SeekUnique && !SeekFresh) return StopAt(AtEnd);
    if (SeekFresh) {
      SeekFresh = false;
      if (SeekUnique) {
        const bool found = SeekInPlace ? Cursor->ReadRecordByKey(SeekRecord.data(), record)
                                       : Cursor->FindRecordByKey(SeekRecord.data(), record);
        result = found ? 0 : VASKOR_EOF;
      } else {
        // The key of an index that is not unique ends in a record id, so the seek lands before the
        // first entry of the value rather than on it: the entry it lands on decides.
        Cursor->FindPartialKey(SeekRecord.data(), 1);
        result = Cursor->GetCurRecord(record, false);
        if (result == VASKOR_NOCURRREC) result = VASKOR_EOF;
      }
    } else {
      result = Cursor->GetNextRecord(record);
    }
    const int taken = TakeStep(result, VASKOR_EOF, AtEnd);
    if (taken >= 0) return taken == 1;
  }
}

bool TSourceTable::PriorRecord() {
  AtBeginning = false;
  if (NoRows) return StopAt(AtBeginning);
  for (;;) {
    const int taken = TakeStep(Cursor->GetPriorRecord(Record.data()), VASKOR_BOF, AtBeginning);
    if (taken >= 0) return taken == 1;
  }
}

// ---- Navigation

bool TSourceTable::OpenJoins(bool stopAtFailure, bool backward) {
  bool all = true;
  for (const auto& join : Joins) {
    if (!join->Open(backward)) {
      all = false;
      if (stopAtFailure) break;
    }
  }
  return all;
}

bool TSourceTable::SeekMatches(const uint8_t* record) const {
  if (!Seeking) return true;
  const uint8_t* sought = SeekRecord.data() + SeekOffset;
  const uint8_t* value = record + SeekOffset;
  // A NULL field's bytes do not count.
  if (sought[0] == 0 || value[0] == 0) return sought[0] == value[0];
  return std::memcmp(sought, value, SeekBytes) == 0;
}

bool TSourceTable::SettleJoins(int from, bool backward) {
  const int count = static_cast<int>(Joins.size());
  int at = from;
  while (at < count) {
    if (Joins[static_cast<size_t>(at)]->Open(backward)) {
      ++at;
      continue;
    }
    // This edge finds no row for what the edges before it stand on: one of those moves on first, so
    // that no combination of their rows is passed over.
    int earlier = at - 1;
    while (earlier >= 0 && !StepInner(*Joins[static_cast<size_t>(earlier)], backward)) --earlier;
    if (earlier < 0) return false;
    at = earlier + 1;
  }
  return true;
}

bool TSourceTable::StepInner(TJoin& join, bool backward) {
  return join.Step(backward);
}

// The rows of T itself, each with the first combination of its edges' rows, from the record a read
// just found (`found`); false at the end of T.
bool TSourceTable::SettleRow(bool found, bool backward) {
  if (!found) return false;
  if (Joins.empty()) return true;
  for (;;) {
    if (SettleJoins(0, backward)) return true;
    if (!(backward ? PriorRecord() : NextRecord())) return false;
  }
}

bool TSourceTable::First() {
  if (Seeking) {
    SeekFresh = true;
  } else {
    Cursor->SetToBegin();
  }
  if (!NextRecord()) {
    if (!Joins.empty() && JoinOrder != 1) OpenJoins(false);
    return false;
  }
  return SettleRow(true, false);
}

bool TSourceTable::Last() {
  bool found;
  if (Seeking) {
    // The matches of a seek lie together in key order: the last is the one before the first row
    // after them.
    SeekFresh = true;
    found = NextRecord();
    if (found && !SeekUnique) {
      while (NextRecord()) {
      }
      found = PriorRecord();
    }
  } else {
    Cursor->SetToEnd();
    found = PriorRecord();
  }
  if (!found) {
    if (!Joins.empty()) OpenJoins(false, true);
    return false;
  }
  return SettleRow(true, true);
}

bool TSourceTable::Resume() {
  if (!NextRecord()) {
    if (!Joins.empty()) OpenJoins(false);
    return false;
  }
  return SettleRow(true, false);
}

bool TSourceTable::Next() {
  if (Joins.empty()) return NextRecord();
  if (NextInJoins(static_cast<int>(Joins.size()) - 1)) return true;
  return SettleRow(NextRecord(), false);
}

bool TSourceTable::Prior() {
  if (Joins.empty()) return PriorRecord();
  if (PriorInJoins(static_cast<int>(Joins.size()) - 1)) return true;
  return SettleRow(PriorRecord(), true);
}

bool TSourceTable::NextInJoins(int index) {
  // The last edge that still has a row moves on, and the edges after it start again for it.
  int at = index;
  while (at >= 0 && !StepInner(*Joins[static_cast<size_t>(at)], false)) --at;
  return at >= 0 && SettleJoins(at + 1, false);
}

bool TSourceTable::PriorInJoins(int index) {
  int at = index;
  while (at >= 0 && !StepInner(*Joins[static_cast<size_t>(at)], true)) --at;
  return at >= 0 && SettleJoins(at + 1, true);
}

// ---- Edges

TJoin::~TJoin() = default;

bool TJoin::Open(bool backward) {
  ApplyFilter();
  TDataQuery& query = *Inner->Query;
  if (!PlanWritten && Inner->TableCondition != nullptr && query.PlanRequested()) {
    query.WritePlanLine("The expression:");
    query.WritePlanLine("");
    query.WritePlanLine(ExpressionToSql(Inner->TableCondition.get()));
    query.WritePlanLine("");
    query.WritePlanLine("is " + OptimizationLevelName(0));
    query.WritePlanLine("");
    PlanWritten = true;
  }
  NullRow = false;
  bool found = backward ? Inner->Last() : Inner->First();
  if (found && Check != nullptr && !CheckHolds()) found = Step(backward);
  if (found || Kind != jkLeftOuter) return found;
  // The whole inner side is NULL, also the tables below the one that found nothing (its own record
  // the read that ended zero-filled).
  if (!Inner->Joins.empty()) Inner->ClearRows();
  NullRow = true;
  return true;
}

bool TJoin::Step(bool backward) {
  if (NullRow) return false;
  for (;;) {
    if (!(backward ? Inner->Prior() : Inner->Next())) return false;
    if (Check == nullptr || CheckHolds()) return true;
  }
}

bool TJoin::CheckHolds() const {
  TExpToken& check = *Check;
  Inner->Query->EvaluateOnSourceRows(check);
  return !check.IsNull && check.Size() >= 1 && check.Value()[0] != 0;
}

TExpToken* TJoin::RewriteCondition() const {
  if (Condition == nullptr) return nullptr;
  return TRewriter{*Inner->Query, *Inner}.Rewrite(*Condition);
}

uint8_t TJoin::RateCondition() const {
  TOwnedExpression tree(RewriteCondition());
  if (tree == nullptr) return 0;
  return Inner->Cursor->OptimizeCondition(*tree, false);
}

void TJoin::DropFilter() {
  if (Filter != nullptr) {
    if (Inner->Cursor != nullptr) Inner->Cursor->DropFilter(Filter);
    Filter = nullptr;
  }
  if (Seeks) {
    Seeks = false;
    SeekTree.reset();
    SeekFieldDef = nullptr;
    SeekSource = nullptr;
    Inner->NoRows = false;
    Inner->Seeking = Inner->SeekFresh = false;
    if (Inner->Cursor != nullptr) Inner->Cursor->SetIndexNumber(SavedIndex);
  }
  PlanWritten = false;
}

void TJoin::ApplyFilter() {
  if (Condition == nullptr) return;
  TDataQuery& query = *Inner->Query;
  TDataCursor& cursor = *Inner->Cursor;
  if (Seeks) {
    const TFieldDescriptor& field = *SeekFieldDef;
    if (SeekSource != nullptr && !SeekSource->Record.empty()) {
      const uint8_t* row = SeekSource->Row != nullptr ? SeekSource->Row : SeekSource->Record.data();
      const uint8_t* slot = row + SeekSourceOffset;
      uint8_t* target = Inner->SeekRecord.data() + field.RecordOffset;
      const bool null = slot[0] == 0;
      target[0] = null ? 0 : 1;
      if (null) {
        std::memset(target + 1, 0, field.PhysicalSize);
      } else {
        std::memcpy(target + 1, slot + 1, field.PhysicalSize);
      }
      Inner->NoRows = false;
      Inner->Seeking = true;
      Inner->SeekUnique = SeekOnUniqueKey && !null;
      return;
    }
    // The one value the seek stands on, read from the outer row: straight from an outer column of the
    // field's own type, else folded into it.
    TExpToken& value = *SeekTree->Right;
    TExpToken& source = *value.ValueSource;
    const TExpToken* folded = &value;
    TOwnedExpression fresh;
    if (source.TokenClass == tcColumn && source.DataType == field.DataType &&
        source.Size() == static_cast<int32_t>(field.PhysicalSize)) {
      TDataQuery::GetSourceColumnValue(&query, nullptr, source);
      folded = &source;
    } else {
      // Folded toward the column's type every time: a value it could not take (3.5 for an integer)
      // must not leave its own type to the values after it.
      fresh.reset(FoldConstant(*SeekTree->Left, source, nullptr, query.LocaleId,
                               &TDataQuery::GetSourceColumnValue, &query));
      folded = fresh.get();
    }
    // NULL equals the NULL keys, as the comparison has it; a value the column cannot hold equals none.
    Inner->NoRows = !folded->IsNull && (folded->DataType != field.DataType ||
                                        folded->Size() != static_cast<int32_t>(field.PhysicalSize));
    if (Inner->NoRows) return;
    cursor.PutTableField(SeekField, Inner->SeekRecord.data(), false,
                         folded->IsNull ? nullptr : folded->Value());
    Inner->Seeking = true;
    // NULL keys may repeat even in a unique index.
    Inner->SeekUnique = SeekOnUniqueKey && !folded->IsNull;
    return;
  }
  if (Filter != nullptr) {
    // Setting the parameters of an active filter evaluates it: activating it as well would do so twice.
    const bool active = Filter->Active();
    cursor.SetFilterParams(Filter, &query, &TDataQuery::GetSourceColumnValue, query.LocaleId);
    if (!active) cursor.ActivateFilter(Filter);
    return;
  }
  TOwnedExpression tree(RewriteCondition());
  const bool plan = query.PlanRequested();
  if (!plan && !query.JoinOptimizeCosts && cursor.FilterCount() == 0 && IsJoinComparison(*tree) &&
      tree->Code == ecEqual && tree->Left != nullptr && tree->Left->TokenClass == tcColumn &&
      tree->Left->FieldNo > 0 && ColumnTable(*tree->Left) == Inner && tree->Right != nullptr &&
      tree->Right->TokenClass == tcConstant && tree->Right->ValueSource != nullptr) {
    const uint16_t number = static_cast<uint16_t>(tree->Left->FieldNo);
    const TFieldDescriptor* field = cursor.GetTableFieldDef(number);
    const int32_t index = field != nullptr && SeekKeyType(static_cast<TFieldDataType>(field->DataType)) &&
                                  !tree->CaseInsensitive
                              ? cursor.FindMatchingIndex(1, &number, false, true, false)
                              : -1;
    if (index >= 0 && cursor.GetIndexDef(index).Descending[0] == 0) {
      SavedIndex = cursor.ActiveIndex();
      cursor.SetIndexNumber(static_cast<uint8_t>(index));
      SeekField = number;
      SeekFieldDef = field;
      SeekSource = nullptr;
      const TExpToken& source = *tree->Right->ValueSource;
      TRecordField located;
      if (source.TokenClass == tcColumn && source.DataType == field->DataType && field->Computed == 0) {
        TSourceTable* outer = ColumnTable(source);
        if (outer != nullptr && outer != Inner && outer->Cursor != nullptr &&
            outer->Cursor->LocateColumn(source, located) && located.Size == field->PhysicalSize) {
          SeekSource = outer;
          SeekSourceOffset = located.Offset;
        }
      }
      const TIndexDescriptor& chosen = cursor.GetIndexDef(index);
      SeekOnUniqueKey = chosen.Unique != 0 && chosen.KeyFieldCount() == 1;
      // UPDATE and DELETE change the current record of their target, the first table.
      const bool changed = (query.StatementKind == skUpdate || query.StatementKind == skDelete) &&
                           Inner == query.SourceTables.front().get();
      Inner->SeekInPlace = !changed;
      Inner->SeekRecord.assign(cursor.RecordSize(), 0);
      Inner->SeekOffset = field->RecordOffset;
      Inner->SeekBytes = static_cast<uint16_t>(field->PhysicalSize + 1u);
      SeekTree = std::move(tree);
      Seeks = true;
      ApplyFilter();
      return;
    }
  }
  const bool textSearch = ContainsTextSearch(Condition.get());
  const bool negation = ContainsNot(Condition.get());
  TExpToken* owned = tree.release();
  Filter = cursor.AddFilter(nullptr, std::string(), owned, true, nullptr, false, query.JoinOptimizeCosts,
                            false, false);
  if (plan) {
    if (textSearch) {
      query.WritePlanLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O "
          "costs");
      query.WritePlanLine("");
    }
    if (negation) {
      query.WritePlanLine(
          "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the "
          "need "
          "for an additional record scan to remove deleted records");
      query.WritePlanLine("");
    }
    query.WritePlanLine("The expression:");
    query.WritePlanLine("");
    query.WritePlanLine(ExpressionToSql(Condition.get()));
    query.WritePlanLine("");
    std::string line = std::string(Filter->Reordered() ? "has been rewritten and is " : "is ") +
                       OptimizationLevelName(Filter->OptimizationLevel());
    if (query.JoinOptimizeCosts) {
      line +=
          " and is estimated to cost " + std::to_string(owned->EstimatedCost) + " bytes per candidate row";
    }
    query.WritePlanLine(line);
    query.WritePlanLine("");
  }
  cursor.ActivateFilter(Filter);
}

// ---- Joined rows of a query

bool TDataQuery::FirstJoinedRow() {
  if (ScanCondition != nullptr && !ContainsColumn(ScanCondition.get()) && !EvaluateScanCondition())
    return false;
  if (OuterJoinCondition != nullptr && !ContainsColumn(OuterJoinCondition.get()) &&
      !EvaluateOuterJoinCondition()) {
    return false;
  }
  return FirstSourceTable()->First();
}

bool TDataQuery::LastJoinedRow() {
  return FirstSourceTable()->Last();
}

bool TDataQuery::NextJoinedRow() {
  return FirstSourceTable()->Next();
}

bool TDataQuery::PriorJoinedRow() {
  return FirstSourceTable()->Prior();
}

bool TDataQuery::NextDriverRow() {
  return FirstSourceTable()->Resume();
}

void TDataQuery::EvaluateOnResultRow(TDataQuery& other, const uint8_t* record, TExpToken& tree) {
  EvaluateExpression(tree, record, &other, &TDataQuery::GetResultColumnValue, LocaleId);
}

namespace {

// The edge of a driver whose rows a scan reads in batches: the driver's only one, to an inner table that
// nothing is joined to, read by a seek of a unique key on an outer column of the driver, in place and
// without a condition of its own. Known only once the first row opened the edge.
TJoin* BatchedEdge(const TDataQuery& query, const TSourceTable& driver) {
  if (query.SourceTables.size() != 2 || driver.Joins.size() != 1 || driver.Seeking || driver.Row != nullptr ||
      driver.Record.size() < driver.Cursor->RecordSize()) {
    return nullptr;
  }
  TJoin& join = *driver.Joins.front();
  const TSourceTable& inner = *join.Inner;
  if ((join.Kind != jkInner && join.Kind != jkLeftOuter) || !join.Seeks || join.Check != nullptr ||
      join.SeekSource != &driver || !join.SeekOnUniqueKey || !inner.SeekInPlace || !inner.Joins.empty() ||
      inner.TableCondition != nullptr || inner.Row != nullptr ||
      inner.SeekRecord.size() != inner.Record.size()) {
    return nullptr;
  }
  return &join;
}

}  // namespace

bool TDataQuery::ScanJoinedRows(const std::function<void()>& accept) {
  TSourceTable& driver = *FirstSourceTable();
  for (const auto& table : SourceTables) {
    if (table.get() == &driver) {
      if (!RangeApplied)
        table->Cursor->SetIndexNumber(OrderByIndexFound ? OrderByIndexNumber : kPhysicalOrder);
    } else {
      // An inner table is read in whatever order; a seek, when it gets one, sets its own index.
      table->Cursor->SetIndexNumber(kPhysicalOrder);
    }
  }
  const int step = std::max(1, Database().Session().ProgressStep());
  const int64_t total = driver.Cursor->GetRecordCount();
  int64_t counter = 0;
  int lastReported = -1;
  int32_t lastPhysical = 0;
  int32_t produced = 0;
  const int32_t limit = RowLimit();
  // The joined row in the record buffers, read while the driver stood on `physical`: false to stop
  // (`cancelled` when the caller asked to).
  bool cancelled = false;
  const auto visit = [&](int32_t physical) {
    if (physical != lastPhysical && total > 0) {
      lastPhysical = physical;
      ++counter;
      const int percent = static_cast<int>(std::min<int64_t>(100, counter * 100 / total));
      if (percent >= lastReported + step) {
        lastReported = percent;
        if (ReportQueryProgress(percent)) {
          cancelled = true;
          return false;
        }
      }
    }
    if (!EvaluateScanCondition() || !EvaluateOuterJoinCondition()) return true;
    if (produced >= limit) return false;
    accept();
    ++produced;
    return true;
  };
  if (FirstJoinedRow()) {
    TJoin* batched = BatchedEdge(*this, driver);
    if (batched == nullptr) {
      while (visit(driver.Cursor->GetPhysicalRecordNumber()) && NextJoinedRow()) {
      }
    } else {
      bool going = visit(driver.Cursor->GetPhysicalRecordNumber());
      // The rest of the first driver row's rows (more than one only for a NULL key), then the driver's
      // rows a batch at a time.
      while (going && batched->Inner->Next()) going = visit(driver.Cursor->GetPhysicalRecordNumber());
      if (going) going = ScanBatchedRows(*batched, visit);
    }
  }
  if (cancelled) return false;
  if (lastReported != 100 && ReportQueryProgress(100)) return false;
  return true;
}

bool TDataQuery::ScanBatchedRows(TJoin& join, const std::function<bool(int32_t)>& visit) {
  // The inner records of several driver rows are looked up together, so that their descents wait for
  // memory side by side instead of one after another; the rows are then visited in the driver's order,
  // each with its own records put back into the buffers.
  constexpr size_t kBatch = TDataCursor::kKeyBatch;
  TSourceTable& driver = *join.Outer;
  TSourceTable& inner = *join.Inner;
  const size_t outerSize = driver.Cursor->RecordSize();
  const size_t innerSize = inner.Record.size();
  const uint16_t at = inner.SeekOffset;
  const size_t keyBytes = inner.SeekBytes;
  std::vector<uint8_t> outer(kBatch * outerSize);
  std::vector<uint8_t> sought(kBatch * innerSize);
  std::vector<uint8_t> matched(kBatch * innerSize);
  std::array<int32_t, kBatch> physical{};
  std::array<bool, kBatch> nullKey{};
  std::array<const uint8_t*, kBatch> keys{};
  std::array<uint8_t*, kBatch> outs{};
  std::array<bool, kBatch> found{};
  for (size_t i = 0; i < kBatch; ++i) {
    std::memcpy(sought.data() + i * innerSize, inner.SeekRecord.data(), innerSize);
    outs[i] = matched.data() + i * innerSize;
  }
  // Without a condition of its own the driver's records come from the cursor's walk, a batch at a time.
  TScanReader reader(*driver.Cursor, driver.Record.data(), driver.TableCondition == nullptr);
  const auto nextOuter = [&](uint8_t* row, int32_t& number) {
    if (!reader.Batched()) {
      if (!driver.NextRecord()) return false;
      std::memcpy(row, driver.Record.data(), outerSize);
      number = driver.Cursor->GetPhysicalRecordNumber();
      return true;
    }
    for (;;) {
      if (!reader.Advance()) {
        if (reader.Result() != VASKOR_EOF) driver.Cursor->RaiseError(static_cast<uint16_t>(reader.Result()));
        // As a single read ends: the buffer holds no row.
        std::memset(driver.Record.data(), 0, outerSize);
        return false;
      }
      // A record whose state marks it is passed over, as a single read passes it.
      if (TDataCursor::GetRecordState(reader.Image()) != 0) continue;
      std::memcpy(row, reader.Image(), outerSize);
      number = reader.Physical();
      return true;
    }
  };
  for (;;) {
    size_t count = 0;
    size_t sent = 0;
    while (count < kBatch && nextOuter(outer.data() + count * outerSize, physical[count])) {
      uint8_t* row = outer.data() + count * outerSize;
      const uint8_t* slot = row + join.SeekSourceOffset;
      // NULL keys may repeat even in a unique index: such a row goes the single way.
      nullKey[count] = slot[0] == 0;
      if (!nullKey[count]) {
        uint8_t* key = sought.data() + sent * innerSize;
        key[at] = 1;
        std::memcpy(key + at + 1, slot + 1, keyBytes - 1);
        keys[sent++] = key;
      }
      ++count;
    }
    if (count == 0) {
      // As at the end of the single reads: both buffers hold no row.
      std::memset(inner.Record.data(), 0, innerSize);
      return true;
    }
    inner.Cursor->ReadRecordsByKey(std::span(keys.data(), sent), std::span(outs.data(), sent), found.data());
    size_t answer = 0;
    for (size_t i = 0; i < count; ++i) {
      std::memcpy(driver.Record.data(), outer.data() + i * outerSize, outerSize);
      if (nullKey[i]) {
        if (!join.Open()) continue;
        do {
          if (!visit(physical[i])) return false;
        } while (inner.Next());
        continue;
      }
      const size_t n = answer++;
      // A record whose state marks it is passed over, as a single read passes it.
      if (found[n] && TDataCursor::GetRecordState(outs[n]) == 0) {
        std::memcpy(inner.Record.data(), outs[n], innerSize);
      } else if (join.Kind == jkLeftOuter) {
        std::memset(inner.Record.data(), 0, innerSize);
      } else {
        continue;
      }
      if (!visit(physical[i])) return false;
    }
  }
}

namespace {

// A plain column of a joined table as bytes of its record: the result row's slot, the record's, and
// the length with the null byte (0 for the record id).
struct TJoinedSpan {
  const TSourceTable* Table;
  uint32_t To;
  uint32_t From;
  uint32_t Length;
};

}  // namespace

bool TDataQuery::GenerateJoinedRows() {
  TDataCursor& target = *TargetCursor;
  std::vector<uint8_t> row(target.RecordSize());
  std::vector<uint8_t> spare(target.RecordSize());
  const bool topIndex = TopRowsWhileScanning();
  topLastKeyValid_ = false;
  // A row of plain columns only is copied from the tables' records by spans worked out once per run,
  // as BuildResultRow copies it, without two field lookups per column and row.
  std::vector<TJoinedSpan> spans;
  bool plain = ExpressionItems.empty();
  for (const TResultField* item : PlainItems) {
    if (!plain) break;
    const auto* table = static_cast<const TSourceTable*>(item->SourceTable);
    const TFieldDescriptor& field = *target.GetFieldDef(item->ResultFieldNumber);
    if (item->FieldNumber < 0) {
      spans.push_back({table, field.RecordOffset, 0, 0});
      continue;
    }
    const TFieldDescriptor& source = *table->Cursor->GetTableFieldDef(item->FieldNumber);
    plain = source.DataType != fdBlob && field.DataType != fdBlob;
    spans.push_back({table, field.RecordOffset, source.RecordOffset,
                     std::min(field.PhysicalSize, source.PhysicalSize) + 1u});
  }
  const size_t size = row.size();
  const auto build = [&](uint8_t* into) {
    if (!plain) {
      BuildResultRow(into);
      return;
    }
    std::memset(into, 0, size);
    for (const TJoinedSpan& span : spans) {
      const uint8_t* record = span.Table->Record.data();
      if (span.Length == 0) {
        into[span.To] = 1;
        PutInt32LE(into + span.To + 1, TDataCursor::GetRecordID(record));
      } else {
        std::memcpy(into + span.To, record + span.From, span.Length);
      }
    }
  };
  // Rows without BLOBs, which hold open BLOBs until their append, go in a batch at a time: their keys
  // past the greatest then go in as runs on the rightmost leaf. Whatever the scan made before it stops
  // goes in, a cancelled scan's rows too.
  TPendingRows pending(target, size, !topIndex && !BlobColumns && target.GetBlobFieldCount() == 0);
  const bool finished = ScanJoinedRows([&] {
    if (pending.Batched()) {
      build(pending.Take());
      if (pending.Full()) pending.Flush();
      return;
    }
    build(row.data());
    if (topIndex) {
      InsertTopRow(row.data(), spare.data());
    } else {
      target.AppendRecord(row.data(), false, false, true);
    }
    if (BlobColumns) target.ReleaseRecordBlobs(row.data(), false);
  });
  pending.Flush();
  return finished;
}

}  // namespace vaskor
