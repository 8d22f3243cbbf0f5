// The grouped, one-row aggregate and distinct generators of a canned SELECT: rows are folded into
// group rows found through the result table's "GroupBy" index, or kept once per record hash through
// its "Distinct" index. Invariant: a group row holds the running aggregate of every accepted row of
// its group, with NULL only where no value was seen; finishing turns COUNT's NULL into 0.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/cursor/cursor.h"
#include "engine/runtime/errors.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fielddesc.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/md5.h"
#include "engine/sql/execution/aggregates.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// The next record of the cursor's view; false at its end. Every other answer is a fault.
bool NextRow(TDataCursor& cursor, uint8_t* record) {
  const int32_t result = cursor.GetNextRecord(record);
  if (result == VASKOR_EOF) return false;
  if (result != 0) cursor.RaiseError(static_cast<uint16_t>(result));
  return true;
}

// The current record after a delete moved the cursor on; false at the end.
bool RowAfterDelete(TDataCursor& cursor, uint8_t* record) {
  if (cursor.Eof()) return false;
  const int32_t result = cursor.GetCurRecord(record, false);
  if (result == VASKOR_EOF || result == VASKOR_NOCURRREC) return false;
  if (result != 0) cursor.RaiseError(static_cast<uint16_t>(result));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What each select item folds

void TDataQuery::PlanAggregates() {
  if (aggregatesPlanned_) return;
  aggregateSlots_.clear();
  listCount_ = 0;
  int16_t helper = static_cast<int16_t>(SelectList.size());
  for (const auto& owned : SelectList) {
    TResultField& item = *owned;
    if (item.AggregateExpression) {
      BindAggregateReferences(*item.Expression);
      continue;
    }
    TAggregateSlot slot;
    slot.Item = &item;
    if (item.AggregateKind == akNone) {
      slot.Value = item.Expression.get();
    } else {
      TExpToken* argument = item.Expression->GetArg(0);
      const bool countStar = item.AggregateKind == akCount && argument != nullptr &&
                             argument->TokenClass == tcColumn && argument->ColumnName == "*";
      if (!countStar) slot.Value = argument;
    }
    if (item.AggregateKind == akAvg) slot.CountField = ++helper;
    if (item.AggregateKind == akStdDev) {
      slot.CountField = ++helper;
      slot.SumField = ++helper;
    }
    if (item.AggregateKind == akList) slot.ListIndex = listCount_++;
    aggregateSlots_.push_back(slot);
  }
  const size_t width = std::max<size_t>(ResultCursor->RecordSize(), kAggregateValueSize) + 1;
  groupValue_.assign(width, 0);
  rowValue_.assign(width, 0);
  aggregatesPlanned_ = true;
}

// Aggregate calls inside an expression over aggregates become references to the hidden items that
// hold their values, read from the finished group row.
void TDataQuery::BindAggregateReferences(TExpToken& node) {
  if (node.ValueSource != nullptr) {
    for (const auto& item : SelectList) {
      if (item->Expression.get() != node.ValueSource) continue;
      for (TExpToken* argument : node.Args) FreeExpression(argument);
      node.Args.clear();
      node.TokenClass = tcColumn;
      node.Code = ecNone;
      node.ColumnName = item->ResultName;
      node.FieldNo = item->ResultFieldNumber;
      node.SourceTable = nullptr;
      node.ValueSource = nullptr;
      return;
    }
  }
  if (node.Left != nullptr) BindAggregateReferences(*node.Left);
  if (node.Right != nullptr) BindAggregateReferences(*node.Right);
  for (TExpToken* argument : node.Args) {
    if (argument != nullptr) BindAggregateReferences(*argument);
  }
}

// ---------------------------------------------------------------------------------------------
// Rows

void TDataQuery::BuildAggregateRow(uint8_t* row, bool noRow) {
  TDataCursor& result = *ResultCursor;
  result.InitRecord(row);
  for (TAggregateSlot& slot : aggregateSlots_) {
    const TResultField& item = *slot.Item;
    if (noRow && (item.AggregateKind != akNone || ContainsColumn(slot.Value))) continue;
    const int16_t field = item.ResultFieldNumber;
    slot.RowNull = true;
    uint8_t* value = rowValue_.data();
    std::memset(value, 0, rowValue_.size());
    TFieldDataType type = item.ResultDataType;
    if (slot.Value == nullptr) {
      slot.RowNull = false;  // COUNT(*)
    } else {
      EvaluateOnSourceRows(*slot.Value);
      if (slot.Value->IsNull) continue;
      slot.RowNull = false;
      type = slot.Value->DataType;
      const size_t size = std::min<size_t>(static_cast<size_t>(std::max(slot.Value->Size(), 0)), rowValue_.size() - 1);
      std::memcpy(value, slot.Value->Value(), size);
    }
    switch (item.AggregateKind) {
      case akNone:
        if (item.ResultDataType != fdBlob) result.PutField(field, row, false, true, value);
        break;
      case akList:
        slot.RowText.assign(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), rowValue_.size()));
        break;
      case akAvg: {
        AggregateInputValue(akAvg, type, value);
        result.PutField(field, row, false, true, value);
        const int32_t one = 1;
        result.PutField(slot.CountField, row, false, true, &one);
        break;
      }
      case akStdDev: {
        uint8_t plain[kAggregateValueSize];
        std::memcpy(plain, value, sizeof plain);
        AggregateInputValue(akStdDev, type, plain, aiFloat);
        result.PutField(slot.SumField, row, false, true, plain);
        AggregateInputValue(akStdDev, type, value);
        result.PutField(field, row, false, true, value);
        const int32_t one = 1;
        result.PutField(slot.CountField, row, false, true, &one);
        break;
      }
      default:
        AggregateInputValue(item.AggregateKind, type, value);
        result.PutField(field, row, false, true, value);
        break;
    }
  }
}

void TDataQuery::AccumulateGroupRow(const uint8_t* row, uint8_t* group, TGroupLists& lists) {
  TDataCursor& result = *ResultCursor;
  for (const TAggregateSlot& slot : aggregateSlots_) {
    const TResultField& item = *slot.Item;
    if (item.AggregateKind == akNone || slot.RowNull) continue;
    if (item.AggregateKind == akList) {
      AppendListValue(lists[slot.ListIndex], item.ListSeparator, slot.RowText);
      continue;
    }
    const int16_t field = item.ResultFieldNumber;
    bool groupNull = false;
    bool rowNull = false;
    result.GetField(field, group, groupNull, groupValue_.data());
    result.GetField(field, row, rowNull, rowValue_.data());
    if (rowNull) continue;
    UpdateAggregateValue(item.AggregateKind, item.ResultDataType, groupNull, groupValue_.data(), rowValue_.data(),
                         item.ResultSize, item.ResultScale, LocaleId);
    result.PutField(field, group, false, true, groupValue_.data());
    if (slot.CountField != 0) AddToCount(slot.CountField, group);
    if (slot.SumField != 0) {
      result.GetField(slot.SumField, group, groupNull, groupValue_.data());
      result.GetField(slot.SumField, row, rowNull, rowValue_.data());
      const double sum = (groupNull ? 0.0 : GetDoubleLE(groupValue_.data())) + GetDoubleLE(rowValue_.data());
      result.PutField(slot.SumField, group, false, true, &sum);
    }
  }
}

void TDataQuery::AddToCount(int16_t field, uint8_t* group) {
  bool isNull = false;
  int32_t count = 0;
  ResultCursor->GetField(field, group, isNull, &count);
  count = isNull ? 1 : count + 1;
  ResultCursor->PutField(field, group, false, true, &count);
}

void TDataQuery::AppendListValue(TGroupList& list, const std::string& separator, const std::string& text) {
  if (ListSeparatorNeeded(!list.Seen)) list.Text += separator;
  list.Text += text;
  list.Seen = true;
}

// The first accepted row of a group starts its lists.
void TDataQuery::StartGroupLists(TGroupLists& lists) {
  lists.assign(listCount_, TGroupList());
  for (const TAggregateSlot& slot : aggregateSlots_) {
    if (slot.Item->AggregateKind != akList || slot.RowNull) continue;
    AppendListValue(lists[slot.ListIndex], slot.Item->ListSeparator, slot.RowText);
  }
}

// AVG, STDDEV, COUNT's zero, the LIST values and the expressions over aggregates of a group row.
void TDataQuery::FinishGroupRow(uint8_t* group, const TGroupLists* lists) {
  TDataCursor& result = *ResultCursor;
  for (const TAggregateSlot& slot : aggregateSlots_) {
    const TResultField& item = *slot.Item;
    const int16_t field = item.ResultFieldNumber;
    bool isNull = false;
    int32_t count = 0;
    switch (item.AggregateKind) {
      case akCount:
        result.GetField(field, group, isNull, nullptr);
        if (isNull) result.PutField(field, group, false, true, &count);
        break;
      case akAvg:
        result.GetField(field, group, isNull, groupValue_.data());
        if (isNull) break;
        result.GetField(slot.CountField, group, isNull, &count);
        FinishAverage(item.ResultDataType, groupValue_.data(), isNull ? 0 : count, item.ResultScale);
        result.PutField(field, group, false, true, groupValue_.data());
        break;
      case akStdDev: {
        result.GetField(slot.SumField, group, isNull, groupValue_.data());
        if (isNull) break;
        const double sum = GetDoubleLE(groupValue_.data());
        result.GetField(field, group, isNull, groupValue_.data());
        const double squares = isNull ? 0.0 : GetDoubleLE(groupValue_.data());
        result.GetField(slot.CountField, group, isNull, &count);
        const double deviation = FinishStdDev(isNull ? 0 : count, sum, squares);
        result.PutField(field, group, false, true, &deviation);
        break;
      }
      case akList:
        if (lists != nullptr && slot.ListIndex < lists->size()) WriteListValue(field, group, (*lists)[slot.ListIndex].Text);
        break;
      default:
        break;
    }
  }
  for (const auto& item : SelectList) {
    if (!item->AggregateExpression) continue;
    TExpToken& tree = *item->Expression;
    EvaluateExpression(tree, group, this, &TDataQuery::GetResultColumnValue, LocaleId);
    result.PutField(item->ResultFieldNumber, group, false, true, tree.IsNull ? nullptr : tree.Value());
  }
}

void TDataQuery::WriteListValue(int16_t field, uint8_t* group, const std::string& text) {
  TDataCursor& result = *ResultCursor;
  result.OpenBlob(field, group, false, false, false, kBlobOpenReadWrite);
  result.TruncateBlob(field, group, false, 0);
  if (!text.empty()) result.PutBlob(field, group, false, static_cast<int32_t>(text.size()), text.data(), 0);
}

// ---------------------------------------------------------------------------------------------
// The scan

bool TDataQuery::ScanAcceptedRows(const std::function<void()>& accept) {
  if (JoinsPresent) return ScanJoinedRows(accept);
  TSourceTable& driver = *FirstSourceTable();
  TDataCursor& cursor = *driver.Cursor;
  uint8_t* record = driver.Record.data();
  TProgressStepper stepper(Database().Session().ProgressStep());
  const int64_t total = cursor.GetRecordCount();
  int64_t counter = 1;
  int32_t lastPhysical = 0;
  int32_t produced = 0;
  // A condition without columns is decided once.
  if (ScanCondition != nullptr && !ContainsColumn(ScanCondition.get()) && !EvaluateScanCondition()) return true;
  if (OuterJoinCondition != nullptr && !ContainsColumn(OuterJoinCondition.get()) && !EvaluateOuterJoinCondition()) {
    return true;
  }
  cursor.SetToBegin();
  while (NextRow(cursor, record)) {
    const int32_t physical = cursor.GetPhysicalRecordNumber();
    if (physical != lastPhysical) {
      lastPhysical = physical;
      const int percent = total > 0 ? static_cast<int>(counter * 100 / total) : 100;
      ++counter;
      if (stepper.Due(percent) && ReportQueryProgress(percent)) return false;
    }
    if (!EvaluateScanCondition() || !EvaluateOuterJoinCondition()) continue;
    if (RowLimitReached(produced)) break;
    accept();
    ++produced;
  }
  if (stepper.FinalDue()) ReportQueryProgress(100);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Generators

// Groups are folded in memory while they fit, keyed by their "GroupBy" key; beyond that, new groups
// go to the result table and are found there through the index. Either way each group is one row.
bool TDataQuery::GenerateGroupedRows() {
  PlanAggregates();
  TDataCursor& result = *ResultCursor;
  result.SetIndexName("GroupBy");
  const int32_t keyFields = static_cast<int32_t>(std::min<size_t>(GroupByItems.size(), 127));
  const auto keyLength = static_cast<size_t>(result.PartialKeyLength(keyFields, 0));
  const size_t recordSize = result.RecordSize();
  const size_t memoryGroups = std::max<size_t>(1, GroupMemoryLimit / std::max<size_t>(recordSize, 1));
  std::vector<uint8_t> row(recordSize);
  std::vector<uint8_t> group(recordSize);
  std::vector<uint8_t> key(kKeyBufferSize);
  struct TMemoryGroup {
    std::vector<uint8_t> Row;
    TGroupLists Lists;
  };
  std::vector<TMemoryGroup> groups;
  std::unordered_map<std::string, size_t> byKey;
  bool inTable = false;  // some groups live in the result table
  groupLists_.clear();
  const bool completed = ScanAcceptedRows([&] {
    BuildAggregateRow(row.data());
    result.BuildKey(row.data(), key.data());
    std::string groupKey(reinterpret_cast<const char*>(key.data()), keyLength);
    if (const auto found = byKey.find(groupKey); found != byKey.end()) {
      TMemoryGroup& memory = groups[found->second];
      AccumulateGroupRow(row.data(), memory.Row.data(), memory.Lists);
      return;
    }
    if (inTable && result.Find(false, row.data(), keyFields, 0, false, group.data())) {
      AccumulateGroupRow(row.data(), group.data(), groupLists_[result.GetPhysicalRecordNumber()]);
      result.ModifyRecord(group.data(), true, false);
      return;
    }
    if (groups.size() < memoryGroups) {
      byKey.emplace(std::move(groupKey), groups.size());
      groups.push_back({row, {}});
      StartGroupLists(groups.back().Lists);
      return;
    }
    inTable = true;
    result.AppendRecord(row.data(), true, false);
    if (listCount_ > 0) StartGroupLists(groupLists_[result.GetPhysicalRecordNumber()]);
  });
  if (!completed) return false;
  for (TMemoryGroup& memory : groups) {
    result.AppendRecord(memory.Row.data(), true, false);
    if (listCount_ > 0) groupLists_[result.GetPhysicalRecordNumber()] = std::move(memory.Lists);
  }
  groups.clear();
  if (HasRunSum) AddRunningSums(row.data());
  FinishGroupRows(row.data());
  if (HasHaving) DeleteRowsFailingHaving(row.data());
  if (TopCount >= 0 && SetOperands.empty()) TrimToTop(row.data());
  groupLists_.clear();
  return true;
}

bool TDataQuery::GenerateOneGroupedRow() {
  PlanAggregates();
  TDataCursor& result = *ResultCursor;
  std::vector<uint8_t> row(result.RecordSize());
  std::vector<uint8_t> group(result.RecordSize());
  result.InitRecord(group.data());
  TGroupLists lists;
  // An index answers for the rows its cursor shows: a row limit or a per-row condition needs the scan.
  // A key range holds the driver on the range's index: MIN and MAX would leave it.
  const bool rangeKept = RangeApplied && SelectList.front()->AggregateKind != akCount;
  if (IndexAggregate && MaxRowCount < 0 && ScanCondition == nullptr && OuterJoinCondition == nullptr && !rangeKept) {
    AggregateFromIndexRow(group.data());
  } else {
    bool first = true;
    const bool completed = ScanAcceptedRows([&] {
      BuildAggregateRow(first ? group.data() : row.data());
      if (first) {
        StartGroupLists(lists);
      } else {
        AccumulateGroupRow(row.data(), group.data(), lists);
      }
      first = false;
    });
    if (!completed) return false;
    // The source records hold no accepted row then: columns stay NULL, but a constant is still itself.
    if (first) BuildAggregateRow(group.data(), true);
  }
  FinishGroupRow(group.data(), &lists);
  result.AppendRecord(group.data(), false, false);
  result.ReleaseRecordBlobs(group.data(), false);
  return true;
}

// The record hashes of the rows kept are remembered in memory while they fit a bound, so that a
// duplicate costs no index search; beyond it the "Distinct" index decides. Where an index of the driver
// holds the distinct columns, the candidate rows are the first record of each of its values instead of
// every record.
bool TDataQuery::GenerateDistinctRows() {
  TDataCursor& result = *ResultCursor;
  result.SetIndexName("Distinct");
  std::vector<uint8_t> row(result.RecordSize());
  std::vector<uint8_t> found(result.RecordSize());
  std::vector<uint8_t> spare(result.RecordSize());
  const bool top = TopCount >= 0 && SetOperands.empty() && !OrderByIndexFound && HasOrderBy;
  topLastKeyValid_ = false;
  const size_t remembered = std::max<size_t>(1, GroupMemoryLimit / 64);
  std::unordered_set<std::string> seen;
  bool overflowed = false;
  // Rows of an index's distinct values differ already: they skip the look-up.
  bool unique = false;
  const auto accept = [&] {
    BuildResultRow(row.data());
    const TMD5Digest hash = result.ComputeRecordHash(row.data());
    TDataCursor::SetRecordHash(row.data(), hash);
    if (!unique) {
      std::string digest(reinterpret_cast<const char*>(hash.data()), hash.size());
      if (seen.count(digest) != 0) return;
      if (overflowed && result.Find(false, row.data(), 1, 0, false, found.data())) return;
      if (seen.size() < remembered) {
        seen.insert(std::move(digest));
      } else {
        overflowed = true;
      }
    }
    if (top) {
      result.SetActiveIndex(0);
      InsertTopRow(row.data(), spare.data());
      result.SetIndexName("Distinct");
    } else {
      result.AppendRecord(row.data(), false, false);
    }
  };
  std::vector<uint8_t> firsts;
  DistinctFromIndex = DistinctRecordsFromIndex(firsts);
  if (DistinctFromIndex) {
    unique = true;
    uint8_t* record = FirstSourceTable()->Record.data();
    const size_t size = FirstSourceTable()->Cursor->RecordSize();
    for (size_t at = 0; at < firsts.size(); at += size) {
      std::memcpy(record, firsts.data() + at, size);
      accept();
    }
    TProgressStepper stepper(Database().Session().ProgressStep());
    if (stepper.FinalDue()) ReportQueryProgress(100);
  } else if (!ScanAcceptedRows(accept)) {
    return false;
  }
  if (TopCount >= 0 && SetOperands.empty()) TrimToTop(row.data());
  return true;
}

int32_t TDataQuery::DistinctIndex(int32_t& length) {
  // The scan's rows in the scan's order: one table read whole in physical order or within a key range
  // in its index's order, no row limit (it counts duplicates too), and columns copied from the record as
  // they stand.
  const bool ranged = RangeApplied;
  if (!DistinctIndexAllowed || JoinsPresent || SourceTables.size() != 1 || (Where != nullptr && !ranged) ||
      ScanCondition != nullptr || OuterJoinCondition != nullptr || MaxRowCount >= 0 ||
      !ExpressionItems.empty() || PlainItems.empty()) {
    return -1;
  }
  TSourceTable& driver = *FirstSourceTable();
  TDataCursor& cursor = *driver.Cursor;
  if (cursor.IsRemote() || cursor.FilterCount() > 0 || cursor.Range().Active != ranged ||
      (!ranged && !cursor.IsPhysicalOrder()) || driver.Record.size() < cursor.RecordSize()) {
    return -1;
  }
  std::vector<uint16_t> fields;
  bool text = false;
  for (const TResultField* item : PlainItems) {
    if (item->SourceTable != &driver || item->FieldNumber <= 0 || item->AggregateKind != akNone) return -1;
    const TFieldDescriptor* field = cursor.GetTableFieldDef(item->FieldNumber);
    if (field == nullptr) return -1;
    // Types whose key holds the value's bytes one to one: equal keys are equal rows. A float's key makes
    // both zeros one, a BCD's rounds to its currency value.
    switch (field->DataType) {
      case fdString:
        text = true;
        break;
      case fdDate:
      case fdBoolean:
      case fdSmallInt:
      case fdInteger:
      case fdBytes:
      case fdTime:
      case fdWord:
      case fdVarBytes:
      case fdLargeInt:
        break;
      default:
        return -1;
    }
    const auto number = static_cast<uint16_t>(item->FieldNumber);
    if (std::find(fields.begin(), fields.end(), number) == fields.end()) fields.push_back(number);
  }
  const int32_t count = static_cast<int32_t>(fields.size());
  for (int32_t n = 0; n <= cursor.GetIndexCount(); ++n) {
    // A range is read in its own index's order: only that index gives it.
    if (ranged && n != cursor.ActiveIndex()) continue;
    const TIndexDescriptor& index = cursor.GetIndexDef(n);
    // An index without case keeps one of the texts that differ only in case.
    if (index.KeyFieldCount() < count || (text && index.CaseInsensitive != 0)) continue;
    if (!std::is_permutation(fields.begin(), fields.end(), index.FieldNumbers.begin())) continue;
    // Every key of a unique index whose fields are all distinct columns is a row of its own.
    if (index.Unique != 0 && index.KeyFieldCount() == count) continue;
    length = 0;
    for (const uint16_t number : fields) length += FieldDataSize(*cursor.GetTableFieldDef(number)) + 1;
    if (length > index.KeySize) continue;
    return n;
  }
  return -1;
}

bool TDataQuery::DistinctRecordsFromIndex(std::vector<uint8_t>& records) {
  records.clear();
  int32_t length = 0;
  const int32_t index = DistinctIndex(length);
  if (index < 0) return false;
  TDataCursor& cursor = *FirstSourceTable()->Cursor;
  const bool ranged = RangeApplied;
  std::vector<uint8_t> keys;
  std::vector<int32_t> numbers;
  // Physical order, or the range's index, which is the one read.
  const uint8_t previous = cursor.ActiveIndex();
  const auto restore = [&cursor, previous] { cursor.SetActiveIndex(previous); };
  try {
    cursor.SetActiveIndex(static_cast<uint8_t>(index));
    // Beyond the memory rows may take, nearly every record is a value of its own: the scan does better.
    const size_t maximum =
        std::max<size_t>(1, GroupMemoryLimit / (cursor.RecordSize() + static_cast<size_t>(length)));
    // A scan in physical order meets each value first at the lowest record number that holds it; one in
    // key order at the value's first entry.
    if (!cursor.CollectKeyPrefixes(length, maximum, ranged, keys, numbers)) {
      restore();
      return false;
    }
    std::vector<size_t> order(numbers.size());
    std::iota(order.begin(), order.end(), size_t{0});
    if (!ranged)
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return numbers[a] < numbers[b]; });
    const size_t size = cursor.RecordSize();
    const auto keySize = static_cast<size_t>(cursor.ActiveIndexDesc().KeySize);
    // Without a range the records are read by their numbers, in physical order, and each must still
    // hold its entry's key; within a range by the entries' keys.
    if (!ranged) restore();
    records.resize(order.size() * size);
    uint8_t* at = records.data();
    for (const size_t entry : order) {
      uint8_t number[4];
      PutInt32LE(number, numbers[entry]);
      // An entry gone since the index was read (another process's change) leaves the scan to decide.
      if (!cursor.SetToBookmark(ranged ? keys.data() + entry * keySize : number, false, false) ||
          cursor.GetCurRecord(at, false) != 0) {
        restore();
        records.clear();
        return false;
      }
      at += size;
    }
    if (!ranged) {
      cursor.SetActiveIndex(static_cast<uint8_t>(index));
      std::vector<uint8_t> key(kKeyBufferSize);
      for (size_t n = 0; n < order.size(); ++n) {
        cursor.BuildKey(records.data() + n * size, key.data());
        if (std::memcmp(key.data(), keys.data() + order[n] * keySize, keySize) != 0) {
          restore();
          records.clear();
          return false;
        }
      }
    }
    restore();
  } catch (...) {
    restore();
    throw;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// After the scan

void TDataQuery::AddRunningSums(uint8_t* row) {
  TDataCursor& result = *ResultCursor;
  result.SetActiveIndex(0);
  std::vector<uint8_t> running(aggregateSlots_.size() * kAggregateValueSize, 0);
  std::vector<uint8_t> seen(aggregateSlots_.size(), 0);
  result.SetToBegin();
  while (NextRow(result, row)) {
    bool changed = false;
    for (size_t i = 0; i < aggregateSlots_.size(); ++i) {
      const TResultField& item = *aggregateSlots_[i].Item;
      if (item.AggregateKind != akRunSum) continue;
      bool isNull = false;
      result.GetField(item.ResultFieldNumber, row, isNull, rowValue_.data());
      if (isNull) continue;
      uint8_t* sum = running.data() + i * kAggregateValueSize;
      UpdateAggregateValue(akSum, item.ResultDataType, seen[i] == 0, sum, rowValue_.data(), item.ResultSize,
                           item.ResultScale, LocaleId);
      seen[i] = 1;
      result.PutField(item.ResultFieldNumber, row, false, true, sum);
      changed = true;
    }
    if (changed) result.ModifyRecord(row, true, false);
  }
}

void TDataQuery::FinishGroupRows(uint8_t* row) {
  const bool lists = listCount_ > 0;
  const bool counts = std::any_of(aggregateSlots_.begin(), aggregateSlots_.end(),
                                  [](const TAggregateSlot& slot) { return slot.Item->AggregateKind == akCount; });
  if (!HasAvg && !HasStdDev && !AggregateExpressions && !lists && !counts) return;
  TDataCursor& result = *ResultCursor;
  result.SetIndexName("GroupBy");
  result.SetToBegin();
  while (NextRow(result, row)) {
    auto found = groupLists_.find(result.GetPhysicalRecordNumber());
    FinishGroupRow(row, found != groupLists_.end() ? &found->second : nullptr);
    result.ModifyRecord(row, true, false);
    result.ReleaseRecordBlobs(row, false);
  }
}

void TDataQuery::DeleteRowsFailingHaving(uint8_t* row) {
  TDataCursor& result = *ResultCursor;
  result.SetToBegin();
  bool more = NextRow(result, row);
  while (more) {
    if (EvaluateHaving(row)) {
      more = NextRow(result, row);
      continue;
    }
    result.DeleteRecord(row, true);
    more = RowAfterDelete(result, row);
  }
}

void TDataQuery::TrimToTop(uint8_t* row) {
  TDataCursor& result = *ResultCursor;
  result.SetActiveIndex(0);
  while (result.GetRecordCount() > TopCount) {
    result.SetToEnd();
    const int32_t read = result.GetPriorRecord(row);
    if (read != 0) result.RaiseError(static_cast<uint16_t>(read));
    result.DeleteRecord(row, false);
  }
}

// MIN or MAX from one end of an index of the driver table; COUNT(*) from its record count.
void TDataQuery::AggregateFromIndexRow(uint8_t* group) {
  TSourceTable& driver = *FirstSourceTable();
  TDataCursor& cursor = *driver.Cursor;
  TResultField& item = *SelectList.front();
  if (item.AggregateKind == akCount) {
    const int32_t count = cursor.GetRecordCount();
    ResultCursor->PutField(item.ResultFieldNumber, group, false, true, &count);
    return;
  }
  cursor.SetActiveIndex(IndexAggregateNumber);
  struct Restore {
    TDataCursor& Cursor;
    ~Restore() {
      try {
        Cursor.SetActiveIndex(kPhysicalOrder);
      } catch (...) {
      }
    }
  } restore{cursor};
  const bool descending = cursor.GetIndexDef(IndexAggregateNumber).Descending[0] != 0;
  const bool forward = (item.AggregateKind == akMin) != descending;
  uint8_t* record = driver.Record.data();
  if (forward) {
    cursor.SetToBegin();
  } else {
    cursor.SetToEnd();
  }
  for (;;) {
    const int32_t read = forward ? cursor.GetNextRecord(record) : cursor.GetPriorRecord(record);
    if (read == VASKOR_EOF || read == VASKOR_BOF) break;
    if (read != 0) cursor.RaiseError(static_cast<uint16_t>(read));
    bool isNull = false;
    cursor.GetTableField(item.FieldNumber, record, isNull, nullptr);
    if (isNull) continue;
    BuildAggregateRow(group);
    break;
  }
}

}  // namespace vaskor
