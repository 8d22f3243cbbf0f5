// The filter object: it runs the plan the optimizer chose for each node of its tree (index ranges into
// bitmaps, AND, OR and NOT as bitmap algebra, records read only where no index serves) and re-tests
// single records. Invariant: a bitmap that leaves a node holds no free record slot that it did not hold
// on entry, and every index switch is undone before the node returns.
#include "engine/cursor/filters/filter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/cursor/cursor.h"
#include "engine/runtime/exprprepare.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fieldsize.h"
#include "engine/runtime/nodestack.h"
#include "engine/storage/sharing/table.h"
#include "engine/storage/tables/datafile.h"
#include "engine/storage/tables/indexfile.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

// Whether evaluating the tree on a record image depends on nothing but that image: no function (a
// clock, a text search, a BLOB read) and only columns stored in the record itself.
bool DependsOnImageAlone(TDataCursor& cursor, const TExpToken* tree) {
  TNodeStack<const TExpToken*> pending{tree};
  while (!pending.empty()) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcFunction) return false;
    if (node->TokenClass == tcColumn) {
      TRecordField located{};
      if (!cursor.LocateColumn(*node, located)) return false;
    }
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (const TExpToken* arg : node->Args) pending.push_back(arg);
  }
  return true;
}

// Visits every node of the tree, always in the same order: a plan is recorded and applied by it.
template <typename Visit>
void VisitInPlanOrder(TExpToken* tree, Visit visit) {
  TNodeStack<TExpToken*> pending{tree};
  while (!pending.empty()) {
    TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    visit(*node);
    pending.push_back(node->Left);
    pending.push_back(node->Right);
    for (TExpToken* arg : node->Args) pending.push_back(arg);
  }
}

// The text column a rebound text constant is compared with, as the plan keys it: the other side of
// a comparison, or the tested value of IN and BETWEEN, bare or under UPPER or LOWER; none for any
// other place.
const TFieldDescriptor* TextColumnComparedWith(TDataCursor& cursor, const TExpToken& constant,
                                               const TExpToken* parent) {
  if (parent == nullptr) return nullptr;
  const TExpToken* operand = nullptr;
  if (parent->TokenClass == tcBinaryOperator && parent->Code >= ecEqual && parent->Code <= ecLessOrEqual) {
    operand = parent->Left == &constant ? parent->Right : parent->Left;
  } else if (parent->TokenClass == tcExtendedOperator &&
             (parent->Code == ecIn || parent->Code == ecNotIn || parent->Code == ecBetween) &&
             !parent->Args.empty() && parent->Args[0] != &constant) {
    operand = parent->Args[0];
  }
  if (IsCaseFunctionOfColumn(operand)) operand = operand->GetArg(0);
  if (operand == nullptr || operand->TokenClass != tcColumn) return nullptr;
  const TFieldDescriptor* field = cursor.FindTableFieldDef(operand->FieldNo);
  return field != nullptr && field->DataType == fdString && constant.DataType == fdString ? field : nullptr;
}

}  // namespace

TFilter::TFilter(TDataCursor& cursor, const std::string& text, TExpToken* tree, bool ownsExpression,
                 bool evaluateAfter, bool withEstimates, void* callbackData, TFilterCallback callback,
                 TFilterPlan* plan)
    : cursor_(cursor), evaluateAfter_(evaluateAfter), withEstimates_(withEstimates) {
  if (callback != nullptr) {
    isCallback_ = true;
    callback_ = callback;
    callbackData_ = callbackData;
  } else {
    ownsExpression_ = ownsExpression;
    text_ = text;
    expression_ = tree;
    if (!cursor_.IsRemote() && expression_ != nullptr) {
      if (plan == nullptr || !ApplyPlan(*plan, withEstimates)) {
        TDataTable* table = cursor_.Table();
        const uint64_t data = table != nullptr ? table->DataFile().ContentStamp() : 0;
        const uint64_t index = table != nullptr ? table->IndexFile().ContentStamp() : 0;
        level_ = cursor_.OptimizeCondition(*expression_, withEstimates);
        reordered_ = cursor_.ReorderAndConditions(*expression_, withEstimates);
        if (reordered_) level_ = cursor_.OptimizeCondition(*expression_, withEstimates);
        if (plan != nullptr) {
          // Kept only when planning saw the files as they are now, and only of a tree it left in its
          // order: a copy then plans alike.
          *plan = TFilterPlan();
          if (table != nullptr && !reordered_ && table->DataFile().ContentStamp() == data &&
              table->IndexFile().ContentStamp() == index) {
            plan->DataStamp = data;
            plan->IndexStamp = index;
            plan->WithEstimates = withEstimates;
            plan->Level = level_;
            VisitInPlanOrder(expression_, [plan](const TExpToken& node) {
              plan->Nodes.push_back({node.OptimizeLevel, node.EstimatedCount, node.EstimatedCost});
            });
          }
        }
      }
      repeatable_ = DependsOnImageAlone(cursor_, expression_);
    }
  }
}

TFilter::~TFilter() {
  if (ownsExpression_) FreeExpression(expression_);
}

void TFilter::SettleRemoteHandle() const {
  cursor_.SettleRemoteReplies();
}

void TFilter::Evaluate(int mode) {
  if (isCallback_) {
    level_ = 0;
    cursor_.EvaluateFilterOnBitmap(result_, nullptr, mode, callbackData_, callback_);
    return;
  }
  if (expression_ == nullptr) {
    if (mode != kCandidates) result_.SetAll();
    return;
  }
  dataStamp_ = 0;
  TDataTable* table = cursor_.Table();
  const uint64_t data = table != nullptr ? table->DataFile().ContentStamp() : 0;
  const uint64_t index = table != nullptr ? table->IndexFile().ContentStamp() : 0;
  OptimizedEvaluate(result_, *expression_, mode);
  // A file whose contents changed during the evaluation (a writer let in between stretches, a unit
  // read while the cache was behind the disk) leaves the verdicts to the tests. Units that the walk
  // placed or pushed out of the cache change nothing it saw.
  if (repeatable_ && table != nullptr && table->DataFile().ContentStamp() == data &&
      table->IndexFile().ContentStamp() == index) {
    dataStamp_ = data;
    indexStamp_ = index;
  }
}

bool TFilter::ApplyPlan(const TFilterPlan& plan, bool withEstimates) {
  TDataTable* table = cursor_.Table();
  if (table == nullptr || plan.DataStamp == 0 || plan.WithEstimates != withEstimates ||
      plan.DataStamp != table->DataFile().ContentStamp() ||
      plan.IndexStamp != table->IndexFile().ContentStamp()) {
    return false;
  }
  size_t count = 0;
  VisitInPlanOrder(expression_, [&count](const TExpToken&) { ++count; });
  if (count != plan.Nodes.size()) return false;
  size_t at = 0;
  VisitInPlanOrder(expression_, [&](TExpToken& node) {
    const TFilterPlan::TNode& planned = plan.Nodes[at++];
    node.OptimizeLevel = planned.Level;
    node.EstimatedCount = planned.Count;
    node.EstimatedCost = planned.Cost;
  });
  level_ = plan.Level;
  // The walk sets depths and parent links as planning did; the plan was kept of a tree it left as it was.
  reordered_ = cursor_.ReorderAndConditions(*expression_, withEstimates);
  if (reordered_) level_ = cursor_.OptimizeCondition(*expression_, withEstimates);
  return true;
}

bool TFilter::Unchanged() const {
  TDataTable* table = cursor_.Table();
  if (dataStamp_ == 0 || table == nullptr) return false;
  return table->DataFile().ContentStamp() == dataStamp_ && table->IndexFile().ContentStamp() == indexStamp_;
}

bool TFilter::RecordMatches(int32_t recordNumber, const uint8_t* record) {
  const int32_t last = cursor_.GetLastRecordNumber();
  if (recordNumber < 1 || recordNumber > last) return false;
  // Index ranges and evaluation agree on every record, so the bit is the test's verdict.
  if (recordNumber <= result_.Size() && result_.GetBit(recordNumber) && Unchanged()) return true;
  return ReevaluateRecord(recordNumber, record);
}

bool TFilter::ReevaluateRecord(int32_t recordNumber, const uint8_t* record) {
  const int32_t last = cursor_.GetLastRecordNumber();
  if (recordNumber < 1 || recordNumber > last) return false;
  result_.SetSize(last);
  result_.SetBit(recordNumber);
  return cursor_.TestRecordForFilter(record, recordNumber, result_, expression_, callbackData_, callback_);
}

void TFilter::ExcludeRecord(int32_t recordNumber) {
  if (recordNumber >= 1 && recordNumber <= result_.Size()) result_.ClearBit(recordNumber);
}

void TFilter::RebindConstants(void* callbackObject, TColumnReader columnCallback, uint32_t locale) {
  dataStamp_ = 0;
  // A value that cannot take the type of the column it is compared with (3.5 against an integer, after
  // a NULL or a 3) keeps its own, and a text made of an outer row may outgrow the column: the plan made
  // for the former type, or for a text on the other side of the column's size, no longer holds. A text
  // that stays on its side keeps the plan, so a join by texts of varying lengths plans once.
  bool retyped = false;
  TNodeStack<std::pair<TExpToken*, const TExpToken*>> pending{{expression_, nullptr}};
  while (!pending.empty()) {
    const auto [node, parent] = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (node->TokenClass == tcConstant && node->ValueSource != nullptr) {
      TExpToken* fresh =
          FoldConstant(*node, *node->ValueSource, nullptr, locale, columnCallback, callbackObject);
      if (fresh != nullptr) {
        if (!retyped && fresh->DataType != node->DataType) {
          retyped = true;
        } else if (!retyped && fresh->Size() != node->Size()) {
          const TFieldDescriptor* field = TextColumnComparedWith(cursor_, *node, parent);
          retyped = field == nullptr || TextKeyFits(*field, *node) != TextKeyFits(*field, *fresh);
        }
        node->AssignValue(*fresh);
        FreeExpression(fresh);
      }
    }
    pending.push_back({node->Left, node});
    pending.push_back({node->Right, node});
    for (TExpToken* arg : node->Args) pending.push_back({arg, node});
  }
  if (retyped && !cursor_.IsRemote()) level_ = cursor_.OptimizeCondition(*expression_, withEstimates_);
}

TFilter::TScratch::TScratch(TFilter& filter, const TDataBitmap& like)
    : filter_(filter), bitmap_([&filter]() -> TDataBitmap& {
        if (filter.scratchUsed_ == filter.scratch_.size())
          filter.scratch_.push_back(std::make_unique<TDataBitmap>());
        return *filter.scratch_[filter.scratchUsed_++];
      }()) {
  bitmap_.SetSize(like.Size());
  bitmap_.ClearAll();
}

// ---------------------------------------------------------------------------------------------
// The plan of one node

void TFilter::OptimizedEvaluate(TDataBitmap& bitmap, TExpToken& node, int mode) {
  if (bitmap.Size() == 0) return;
  const auto recordByRecord = [&] { cursor_.EvaluateFilterOnBitmap(bitmap, &node, mode, nullptr, nullptr); };
  if (!ContainsColumn(&node)) {
    EvaluateExpression(node, nullptr, &cursor_, &TDataCursor::ReadColumn, cursor_.GetLocaleID());
    const bool truth = !node.IsNull && node.Size() >= 1 && node.Value()[0] != 0;
    if (!truth) {
      bitmap.ClearAll();
    } else if (mode != kCandidates) {
      bitmap.SetAll();
      cursor_.RemoveDeletedFromBitmap(bitmap);
    }
    return;
  }
  if (node.OptimizeLevel == 0) {
    recordByRecord();
    return;
  }
  // A fresh evaluation reads nothing of the bitmap but its size: the whole table is the candidate set,
  // and no node sets every bit to say so.
  if (node.TokenClass == tcUnaryOperator) {
    TScratch first(*this, bitmap);
    OptimizedEvaluate(*first, *node.Left, node.Code);
    if (node.Code == ecNot && mode == kCandidates) {
      // Within the candidates the negation takes out what the operand holds: no pass over the table to
      // invert it and drop the free slots again.
      bitmap.AndNotWith(*first);
      return;
    }
    bitmap.Assign(*first);
    if (node.Code == ecNot) {
      bitmap.Invert();
      cursor_.RemoveDeletedFromBitmap(bitmap);
    }
    return;
  }
  if (node.TokenClass == tcBinaryOperator && node.Code == ecAnd) {
    if (BoundsScan(bitmap, node, mode)) return;
    TScratch first(*this, bitmap);
    if (mode == kCandidates) {
      first->Assign(bitmap);
      OptimizedEvaluate(*first, *node.Left, kCandidates);
      first->AndWith(bitmap);
    } else {
      OptimizedEvaluate(*first, *node.Left, kFreshEvaluation);
    }
    TScratch second(*this, bitmap);
    second->Assign(*first);
    OptimizedEvaluate(*second, *node.Right, kCandidates);
    second->AndWith(*first);
    bitmap.Assign(*second);
    return;
  }
  if (node.TokenClass == tcBinaryOperator && node.Code == ecOr) {
    TScratch first(*this, bitmap);
    OptimizedEvaluate(*first, *node.Left, ecOr);
    TScratch second(*this, bitmap);
    OptimizedEvaluate(*second, *node.Right, ecOr);
    second->OrWith(*first);
    bitmap.Assign(*second);
    return;
  }
  TIndexKeeper keeper(cursor_);
  if (const TExpToken* search = IndexedTextSearch(cursor_, node)) {
    cursor_.SetActiveIndex(kTextIndexSlot);
    TextSearchScan(bitmap, search->GetArg(1)->FieldNo, ConstantString(*search->GetArg(0)));
    return;
  }
  bool caseInsensitive = false;
  if (node.TokenClass == tcExtendedOperator) {
    const TExpToken* column = FilterColumnOperand(node.GetArg(0), node.CaseInsensitive, caseInsensitive);
    if (column == nullptr || !cursor_.ChooseIndexForField(column->FieldNo, caseInsensitive)) {
      recordByRecord();
      return;
    }
    if (node.Code == ecBetween || node.Code == ecNotBetween) {
      BetweenScan(bitmap, node.Code, *column, node.GetArg(1), node.GetArg(2));
      return;
    }
    if (node.Code == ecIn || node.Code == ecNotIn) {
      const TExpTokenCode op = node.Code == ecIn ? ecEqual : ecNotEqual;
      TScratch first(*this, bitmap);
      TScratch second(*this, bitmap);
      for (size_t i = 1; i < node.Args.size(); ++i) {
        TDataBitmap& target = i == 1 ? *first : *second;
        CompareScan(target, op, *column, node.Args[i], 0, column != node.GetArg(0));
        if (i == 1) continue;
        if (node.Code == ecIn) {
          first->OrWith(*second);
        } else {
          first->AndWith(*second);
        }
      }
      bitmap.Assign(*first);
      return;
    }
    recordByRecord();
    return;
  }
  const TExpToken* column = FilterColumnOperand(node.Left, node.CaseInsensitive, caseInsensitive);
  if (column == nullptr || !cursor_.ChooseIndexForField(column->FieldNo, caseInsensitive)) {
    recordByRecord();
    return;
  }
  if (node.PartialLength != 0 && cursor_.GetLocaleID() != 0) {
    // The prefix range is a superset under a locale (see the optimizer): test what it found.
    CompareScan(bitmap, node.Code, *column, node.Right, node.PartialLength, column != node.Left);
    cursor_.EvaluateFilterOnBitmap(bitmap, &node, kCandidates, nullptr, nullptr);
    return;
  }
  CompareScan(bitmap, node.Code, *column, node.Right, node.PartialLength, column != node.Left);
}

namespace {

// Whether the constant is the empty text, which stored text never holds (an empty value is stored as
// NULL).
bool IsEmptyText(const TExpToken* constant) {
  return constant != nullptr && !constant->IsNull && constant->DataType == fdString &&
         ConstantString(*constant).empty();
}

}  // namespace

void TFilter::CompareScan(TDataBitmap& bitmap, TExpTokenCode op, const TExpToken& column,
                          const TExpToken* constant, int32_t partialLength, bool caseFunction) {
  const TFieldDescriptor* field = cursor_.FindTableFieldDef(column.FieldNo);
  bool null = constant == nullptr || constant->IsNull;
  const bool text = field->DataType == fdString;
  TKeyBuffer start;
  TKeyBuffer end;
  cursor_.ClearKey(start.data());
  cursor_.ClearKey(end.data());
  if (text && partialLength == 0) {
    // An ordering of texts takes a NULL as the empty text, and UPPER and LOWER turn a NULL into it:
    // there an empty constant finds the NULL keys, as a NULL one does. Only = and <> tell the two
    // apart: of the bare column as stored, of UPPER or LOWER, which never yield NULL, as texts.
    const bool equality = op == ecEqual || op == ecNotEqual;
    if (equality && caseFunction && null) {
      if (op == ecEqual) {
        bitmap.ClearAll();
      } else {
        cursor_.LowestKey(start.data());
        cursor_.HighestKey(end.data());
        cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
      }
      return;
    }
    if ((caseFunction || !equality) && IsEmptyText(constant)) {
      null = true;
      constant = nullptr;
    }
  }
  if (null && ((!text && (op == ecGreater || op == ecLess)) || (text && op == ecLess))) {
    bitmap.ClearAll();
    return;
  }
  cursor_.BuildValueKey(*field, constant, start.data());
  // The key's own bytes are all a copy needs.
  const size_t keySize = static_cast<size_t>(cursor_.ActiveIndexDesc().KeySize);
  TKeyBuffer value;
  std::memcpy(value.data(), start.data(), keySize);
  const int32_t dataSize = FieldDataSize(*field);
  if (!null && text && partialLength == 0 && (op == ecGreater || op == ecLess || op == ecNotEqual)) {
    // Under a collation a key stepped past a string does not divide the values that order before it
    // from those after it ('ba' lies between 'B' and the key stepped below 'B'): a strict comparison
    // takes the inclusive range, <> every key, and the values equal to the constant are taken out.
    if (op == ecNotEqual) {
      cursor_.LowestKey(start.data());
      cursor_.HighestKey(end.data());
    } else {
      cursor_.BuildRangeKeys(op == ecGreater ? ecGreaterOrEqual : ecLessOrEqual, field->DataType, dataSize, 0,
                             start.data(), end.data(), false, false);
    }
    cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
    TScratch equal(*this, bitmap);
    std::memcpy(start.data(), value.data(), keySize);
    cursor_.BuildRangeKeys(ecEqual, field->DataType, dataSize, 0, start.data(), end.data(), false, false);
    cursor_.ScanRangeToBitmap(start.data(), end.data(), *equal);
    equal->Invert();
    bitmap.AndWith(*equal);
    return;
  }
  if (op != ecNotEqual || null) {
    cursor_.BuildRangeKeys(op, field->DataType, dataSize, partialLength, start.data(), end.data(), null,
                           false);
    cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
  } else if (partialLength != 0) {
    cursor_.BuildRangeKeys(ecEqual, field->DataType, dataSize, partialLength, start.data(), end.data(), false,
                           false);
    cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
    bitmap.Invert();
    cursor_.RemoveDeletedFromBitmap(bitmap);
  } else {
    cursor_.BuildRangeKeys(ecLess, field->DataType, dataSize, 0, start.data(), end.data(), false, true);
    cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
    TScratch upper(*this, bitmap);
    TKeyBuffer upperStart;
    std::memcpy(upperStart.data(), value.data(), keySize);
    cursor_.BuildRangeKeys(ecGreater, field->DataType, dataSize, 0, upperStart.data(), end.data(), false,
                           true);
    cursor_.ScanRangeToBitmap(upperStart.data(), end.data(), *upper);
    bitmap.OrWith(*upper);
  }
}

bool TFilter::BoundsScan(TDataBitmap& bitmap, const TExpToken& node, int mode) {
  struct TBound {
    const TExpToken* Comparison;
    const TExpToken* Column;
    bool CaseInsensitive;
  };
  // A comparison whose index range is one run of keys: a non-NULL constant, no prefix, and on texts no
  // strict order (under a collation that is the inclusive range less the equal values).
  const auto bound = [](const TExpToken* side, TBound& found) {
    if (side == nullptr || (side->TokenClass != tcBinaryOperator && side->TokenClass != tcCompareOperator)) {
      return false;
    }
    const TExpTokenCode op = side->Code;
    if (op != ecEqual && op != ecGreater && op != ecLess && op != ecGreaterOrEqual && op != ecLessOrEqual) {
      return false;
    }
    const TExpToken* constant = side->Right;
    if (side->PartialLength != 0 || constant == nullptr || constant->TokenClass != tcConstant ||
        constant->IsNull) {
      return false;
    }
    if (constant->DataType == fdString && (op == ecGreater || op == ecLess || IsEmptyText(constant))) {
      return false;
    }
    found.Comparison = side;
    found.Column = FilterColumnOperand(side->Left, side->CaseInsensitive, found.CaseInsensitive);
    return found.Column != nullptr;
  };
  TBound first{};
  TBound second{};
  if (!bound(node.Left, first) || !bound(node.Right, second)) return false;
  if (first.Column->FieldNo != second.Column->FieldNo || first.CaseInsensitive != second.CaseInsensitive ||
      (first.Column == node.Left->Left) != (second.Column == node.Right->Left)) {
    return false;
  }
  const TFieldDescriptor* field = cursor_.FindTableFieldDef(first.Column->FieldNo);
  if (field == nullptr) return false;
  TIndexKeeper keeper(cursor_);
  if (!cursor_.ChooseIndexForField(first.Column->FieldNo, first.CaseInsensitive)) return false;
  const int32_t dataSize = FieldDataSize(*field);
  TKeyBuffer starts[2];
  TKeyBuffer ends[2];
  for (int i = 0; i < 2; ++i) {
    const TExpToken& comparison = *(i == 0 ? first : second).Comparison;
    cursor_.ClearKey(ends[i].data());
    if (!cursor_.BuildValueKey(*field, comparison.Right, starts[i].data())) return false;
    cursor_.BuildRangeKeys(comparison.Code, field->DataType, dataSize, 0, starts[i].data(), ends[i].data(),
                           false, false);
  }
  // Where both runs hold: from the later start to the earlier end, in the index's own order.
  const int32_t keySize = cursor_.ActiveIndexDesc().KeySize;
  const uint8_t* start = cursor_.CompareKeys(starts[0].data(), starts[1].data(), keySize) >= 0
                             ? starts[0].data()
                             : starts[1].data();
  const uint8_t* end =
      cursor_.CompareKeys(ends[0].data(), ends[1].data(), keySize) <= 0 ? ends[0].data() : ends[1].data();
  TScratch range(*this, bitmap);
  cursor_.ScanRangeToBitmap(start, end, *range);
  if (mode == kCandidates) range->AndWith(bitmap);
  bitmap.Assign(*range);
  return true;
}

void TFilter::BetweenScan(TDataBitmap& bitmap, TExpTokenCode op, const TExpToken& column,
                          const TExpToken* low, const TExpToken* high) {
  const TFieldDescriptor* field = cursor_.FindTableFieldDef(column.FieldNo);
  // BETWEEN orders, and an ordering of texts takes a NULL as the empty text: an empty bound is none.
  const bool hasLow = low != nullptr && !low->IsNull && !IsEmptyText(low);
  const bool hasHigh = high != nullptr && !high->IsNull && !IsEmptyText(high);
  TKeyBuffer start{};
  TKeyBuffer end{};
  cursor_.BuildValueKey(*field, hasLow ? low : nullptr, start.data());
  cursor_.BuildValueKey(*field, hasHigh ? high : nullptr, end.data());
  TScratch inside(*this, bitmap);
  // Off strings a value is never both at least NULL and at most a value, nor the reverse.
  if (field->DataType == fdString || hasLow == hasHigh) {
    cursor_.BuildRangeKeys(ecBetween, field->DataType, FieldDataSize(*field), 0, start.data(), end.data(),
                           !hasLow && !hasHigh, false);
    cursor_.ScanRangeToBitmap(start.data(), end.data(), *inside);
  }
  if (op == ecBetween) {
    bitmap.Assign(*inside);
    return;
  }
  // NOT BETWEEN holds exactly where BETWEEN does not: every key of the index but those of the range.
  // Halves stepped below the low and above the high bound would miss the records that a NULL bound
  // decides, and under a locale the values that collate equal to a stepped key.
  cursor_.LowestKey(start.data());
  cursor_.HighestKey(end.data());
  cursor_.ScanRangeToBitmap(start.data(), end.data(), bitmap);
  inside->Invert();
  bitmap.AndWith(*inside);
}

void TFilter::TextSearchScan(TDataBitmap& bitmap, int32_t fieldNumber, const std::string& text) {
  const std::vector<std::string> words = TextSearchWords(cursor_, fieldNumber, text);
  // Stop words alone leave nothing to look up; record by record such a search is true for every
  // record, and so it is here.
  if (words.empty()) {
    bitmap.SetAll();
    cursor_.RemoveDeletedFromBitmap(bitmap);
    return;
  }
  bitmap.ClearAll();
  TScratch word(*this, bitmap);
  TKeyBuffer start{};
  TKeyBuffer end{};
  for (size_t i = 0; i < words.size(); ++i) {
    TextWordRange(cursor_, fieldNumber, words[i], start.data(), end.data());
    cursor_.ScanRangeToBitmap(start.data(), end.data(), i == 0 ? bitmap : *word);
    if (i > 0) bitmap.AndWith(*word);
  }
}

}  // namespace vaskor
