// The filter optimizer: which index can answer each node of a filter tree as key ranges, what each node
// is estimated to yield and cost, the AND chains reordered cheapest first, and the primitives that run
// the plan (range keys, range counts and scans into bitmaps, record-by-record tests). Invariant: every
// routine that switches the active index for its own work restores the caller's index, also on failure.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/indexes/treedescent.h"
#include "engine/runtime/engineerror.h"
#include "engine/runtime/exprverify.h"
#include "engine/runtime/exptree.h"
#include "engine/runtime/fieldsize.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/bytes.h"

namespace vaskor {

namespace {

bool IsComparison(const TExpToken& node) {
  return (node.TokenClass == tcBinaryOperator || node.TokenClass == tcCompareOperator) &&
         node.Code >= ecEqual && node.Code <= ecLessOrEqual;
}

bool IsConstant(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcConstant;
}

}  // namespace

TIndexKeeper::TIndexKeeper(TDataCursor& cursor)
    : cursor_(cursor), number_(cursor.ActiveIndex()), filtering_(cursor.Filters().Filtering) {}

TIndexKeeper::~TIndexKeeper() {
  // The saved index was loadable when it was saved; a failure to reload it leaves the description
  // as the routine left it rather than raising from a destructor.
  try {
    cursor_.SetActiveIndex(number_);
  } catch (...) {
  }
  cursor_.Filters().Filtering = filtering_;
}

// The column an index may serve for this operand: the column itself, or with the case-insensitive
// flag the column inside UPPER or LOWER. `caseInsensitive` says which kind of index it needs.
const TExpToken* FilterColumnOperand(const TExpToken* operand, bool nodeCaseInsensitive,
                                     bool& caseInsensitive) {
  caseInsensitive = nodeCaseInsensitive;
  if (operand == nullptr) return nullptr;
  if (operand->TokenClass == tcColumn) return operand;
  if (nodeCaseInsensitive && IsCaseFunctionOfColumn(operand)) {
    caseInsensitive = true;
    return operand->GetArg(0);
  }
  return nullptr;
}

// Whether the node is a TEXTSEARCH that the full-text index answers: a constant search text over a
// text-indexed column, bare or compared equal to TRUE (what the index yields for another operator or
// constant is not the comparison's truth, so those go record by record).
const TExpToken* IndexedTextSearch(TDataCursor& cursor, const TExpToken& node) {
  const TExpToken* search = nullptr;
  if (node.TokenClass == tcFunction && node.Code == ecTextSearch) {
    search = &node;
  } else if (IsComparison(node) && node.Code == ecEqual && node.PartialLength == 0 && node.Left != nullptr &&
             node.Left->TokenClass == tcFunction && node.Left->Code == ecTextSearch &&
             IsConstant(node.Right) && !node.Right->IsNull && node.Right->DataType == fdBoolean &&
             node.Right->Size() >= 2 && GetInt16LE(node.Right->Value()) != 0) {
    search = node.Left;
  }
  if (search == nullptr) return nullptr;
  const TExpToken* words = search->GetArg(0);
  const TExpToken* column = search->GetArg(1);
  if (!IsConstant(words) || words->IsNull || words->DataType != fdString || column == nullptr ||
      column->TokenClass != tcColumn || !cursor.IsTextIndexedField(column->FieldNo)) {
    return nullptr;
  }
  return search;
}

std::string ConstantString(const TExpToken& constant) {
  const auto* text = reinterpret_cast<const char*>(constant.Value());
  return std::string(text, strnlen(text, static_cast<size_t>(std::max(constant.Size(), 0))));
}

bool TextKeyFits(const TFieldDescriptor& field, const TExpToken& constant) {
  if (constant.IsNull) return true;
  if (field.SubType == fsWideChar || constant.SubType == fsWideChar) return false;
  const auto* text = reinterpret_cast<const char*>(constant.Value());
  return strnlen(text, static_cast<size_t>(std::max(constant.Size(), 0))) <
         static_cast<size_t>(std::max<int32_t>(field.PhysicalSize, 0));
}

// ---------------------------------------------------------------------------------------------
// Levels, estimates and the order of AND chains

uint8_t TDataCursor::AndOptimizeLevel(uint8_t a, uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a == 0 && b == 0) return 0;
  return 1;
}

uint8_t TDataCursor::OrOptimizeLevel(uint8_t a, uint8_t b) {
  if (a == 2 && b == 2) return 2;
  if (a != 0 && b != 0) return 1;
  return 0;
}

bool TDataCursor::ChooseIndexForField(int32_t fieldNumber, bool caseInsensitive) {
  const TFieldDescriptor* field = FindTableFieldDef(fieldNumber);
  if (field == nullptr) return false;
  TDataTable& table = OpenedTable();
  int32_t best = -1;
  int32_t bestSize = 0;
  for (int32_t n = 0; n <= table.GetIndexCount() && n < kTextIndexSlot; ++n) {
    const TIndexDescriptor& index = table.GetIndexDef(n);
    if (index.FieldCount < 1 || index.FieldNumbers[0] != fieldNumber || index.KeySize == 0) continue;
    if ((index.CaseInsensitive != 0) != caseInsensitive && field->DataType == fdString) continue;
    if (best < 0 || index.KeySize < bestSize) {
      best = n;
      bestSize = index.KeySize;
    }
  }
  if (best < 0) return false;
  SetActiveIndex(static_cast<uint8_t>(best));
  return true;
}

bool TDataCursor::BuildValueKey(const TFieldDescriptor& field, const TExpToken* constant, uint8_t* key) {
  ClearKey(key);
  if (constant == nullptr || constant->IsNull) return true;
  if (constant->DataType != field.DataType) return false;
  // Most fields fit the buffer on the stack; the key is built once per condition planned.
  const size_t width = static_cast<size_t>(field.PhysicalSize) + 2;
  std::array<uint8_t, 256> near{};
  std::vector<uint8_t> far(width <= near.size() ? 0 : width, 0);
  uint8_t* value = width <= near.size() ? near.data() : far.data();
  if (field.DataType == fdString) {
    if (!TextKeyFits(field, *constant)) return false;
    const std::string text = ConstantString(*constant);
    std::memcpy(value, text.data(), text.size());
  } else {
    if (constant->Size() < field.PhysicalSize) return false;
    std::memcpy(value, constant->Value(), field.PhysicalSize);
  }
  key[0] = 1;
  FieldValueToKey(field, value, key, localeId_, activeIndex_.CaseInsensitive);
  return true;
}

void TDataCursor::BuildRangeKeys(TExpTokenCode op, TFieldDataType type, int32_t dataSize,
                                 int32_t partialLength, uint8_t* start, uint8_t* end, bool null, bool split) {
  const int32_t significant = partialLength != 0 ? partialLength + 1 : dataSize;
  const bool descending = activeIndex_.FieldCount > 0 && activeIndex_.Descending[0];
  if (type != fdString && null && (op == ecGreaterOrEqual || op == ecLessOrEqual)) op = ecEqual;
  switch (op) {
    case ecGreater:
    case ecLess:
    case ecGreaterOrEqual:
    case ecLessOrEqual: {
      if (descending) {
        op = op == ecGreater          ? ecLess
             : op == ecLess           ? ecGreater
             : op == ecGreaterOrEqual ? ecLessOrEqual
                                      : ecGreaterOrEqual;
      }
      TKeyBuffer reference{};
      std::memcpy(reference.data(), start, activeIndex_.KeySize);
      if (op == ecGreater || op == ecLess) {
        if (null) {
          if (descending == (op == ecLess)) start[0] = 1;
        } else {
          op == ecGreater ? IncrementKey(start, reference.data(), significant, partialLength != 0)
                          : DecrementKey(start, reference.data(), significant, partialLength != 0);
          // A step past the field's last value carries into its null byte: nothing lies beyond the
          // value, and the null byte put back below would make the range every value instead. (The
          // halves of <> keep the carried byte, which leaves the NULL keys to the lower one.)
          if (!split && start[0] != reference[0]) {
            HighestKey(start);
            LowestKey(end);
            return;
          }
        }
        if (op == ecGreater) {
          HighestKey(end);
        } else {
          std::memcpy(end, start, activeIndex_.KeySize);
          LowestKey(start);
        }
      } else if (op == ecGreaterOrEqual) {
        HighestKey(end);
      } else {
        std::memcpy(end, start, activeIndex_.KeySize);
        LowestKey(start);
      }
      if (!split && type != fdString && (op == ecGreater || op == ecLess || !null)) {
        start[0] = 1;
        end[0] = 1;
      }
      break;
    }
    case ecEqual:
    case ecNotEqual:
      std::memcpy(end, start, activeIndex_.KeySize);
      if (op == ecNotEqual && null) {
        start[0] = 1;
        end[0] = 1;
      }
      break;
    case ecBetween:
      if (descending) {
        TKeyBuffer swap{};
        std::memcpy(swap.data(), start, activeIndex_.KeySize);
        std::memcpy(start, end, activeIndex_.KeySize);
        std::memcpy(end, swap.data(), activeIndex_.KeySize);
      }
      break;
    default:
      break;
  }
  const int32_t padding = null ? 1 : partialLength != 0 ? partialLength + 1 : dataSize + 1;
  if (op == ecBetween) {
    // Each bound carries its own null byte: a missing one pads from the start of the value.
    FillLowKey(start, start[0] == 0 ? 1 : padding);
    FillHighKey(end, end[0] == 0 ? 1 : padding);
    return;
  }
  FillLowKey(start, padding);
  FillHighKey(end, padding);
}

int32_t TDataCursor::RangeKeyCount(const uint8_t* start, const uint8_t* end) {
  const auto compare = ActiveKeyComparison(*this);
  if (compare(start, end) > 0) return 0;
  for (;;) {
    try {
      const int32_t root = OpenedTable().GetIndexRoot(activeIndex_.Number);
      if (root == 0) return 0;
      int64_t before = 0;
      int64_t upTo = -1;
      const auto below = DescendByKey(
          root, start,
          [&](const TPage& branch, int32_t position) { before += branch.GetKeysBefore(position); },
          [&](const TPage& leaf, int32_t less, bool) {
            // A leaf that is the first (or holds a key below the start) and holds a key beyond the end is
            // where a descent to the end lands too, with the same keys before it: its count is read here.
            const int32_t count = leaf.GetKeyCount();
            const bool first = leaf.GetPrevPage() == 0 || compare(leaf.GetEntryKey(1), start) < 0;
            if (first && compare(leaf.GetEntryKey(count), end) > 0) {
              const int32_t lessEnd = leaf.FindEntry(end, compare);
              const bool equal = lessEnd < count && compare(leaf.GetEntryKey(lessEnd + 1), end) == 0;
              upTo = before + lessEnd + (equal ? 1 : 0);
            }
            return static_cast<int32_t>(before + less);
          });
      const int32_t last = upTo >= 0 ? static_cast<int32_t>(upTo) : CountKeysBelow(end, true);
      return std::max(last - below, 0);
    } catch (const TTreeRestart&) {
    }
  }
}

void TDataCursor::ScanRangeToBitmap(const uint8_t* start, const uint8_t* end, TDataBitmap& bitmap) {
  bitmap.ClearAll();
  if (CompareKeys(start, end, activeIndex_.KeySize) > 0) return;
  TDataTable& table = OpenedTable();
  for (;;) {
    const int32_t root = table.GetIndexRoot(activeIndex_.Number);
    if (root == 0) return;
    try {
      DescendByKey(
          root, start, [](const TPage&, int32_t) {},
          [&](const TPage& leaf, int32_t less, bool) { CollectLeafRun(leaf, less + 1, end, bitmap); });
      return;
    } catch (const TTreeRestart&) {
    }
    bitmap.ClearAll();
  }
}

void TDataCursor::CollectLeafRun(const TPage& first, int32_t position, const uint8_t* end,
                                 TDataBitmap& bitmap) {
  TDataTable& table = OpenedTable();
  const auto compare = ActiveKeyComparison(*this);
  const TPage* leaf = &first;
  TPinnedTreePage held(table, nullptr);
  for (int32_t guard = 0;; ++guard) {
    // A chain longer than the file has pages runs in a circle.
    if (guard > table.GetPageCount() || leaf->IsBranch()) Raise(VASKOR_INDEXCORRUPT);
    const int32_t count = leaf->GetKeyCount();
    // A leaf whose last key lies within the range is taken whole, without a comparison per entry.
    const bool whole = count > 0 && compare(leaf->GetEntryKey(count), end) <= 0;
    for (int32_t n = std::max(position, 1); n <= count; ++n) {
      if (!whole && compare(leaf->GetEntryKey(n), end) > 0) return;
      const int32_t record = leaf->GetEntryRef(n);
      if (record < 1 || record > bitmap.Size()) {
        // A record another cursor appended after the bitmap was sized is not part of this evaluation;
        // only a reference beyond every record of the table is damage.
        if (record >= 1 && record <= table.GetPhysicalRecordCount()) continue;
        Raise(VASKOR_INDEXCORRUPT);
      }
      bitmap.SetBit(record);
    }
    if (!whole) return;
    const int32_t following = leaf->GetNextPage();
    if (following == 0) return;
    held.Reset(FetchTreePage(following));
    leaf = held.Get();
    position = 1;
  }
}

int32_t TDataCursor::EstimateConditionCount(TExpTokenCode op, const TExpToken& column,
                                            const TExpToken* constant, int32_t partialLength) {
  const TFieldDescriptor* field = FindTableFieldDef(column.FieldNo);
  if (field == nullptr) return 0;
  const bool null = constant == nullptr || constant->IsNull;
  const bool text = field->DataType == fdString;
  if (null && ((!text && (op == ecGreater || op == ecLess)) || (text && op == ecLess))) return 0;
  TKeyBuffer start;  // BuildValueKey clears it
  TKeyBuffer end;
  ClearKey(end.data());
  if (!BuildValueKey(*field, constant, start.data())) return GetLastRecordNumber();
  const int32_t dataSize = FieldDataSize(*field);
  if (op == ecNotEqual && !null) {
    if (partialLength != 0) {
      BuildRangeKeys(ecEqual, field->DataType, dataSize, partialLength, start.data(), end.data(), false,
                     false);
      return std::max(GetLastRecordNumber() - RangeKeyCount(start.data(), end.data()), 0);
    }
    TKeyBuffer upper = start;
    BuildRangeKeys(ecLess, field->DataType, dataSize, 0, start.data(), end.data(), false, true);
    TKeyBuffer upperEnd{};
    BuildRangeKeys(ecGreater, field->DataType, dataSize, 0, upper.data(), upperEnd.data(), false, true);
    return RangeKeyCount(start.data(), end.data()) + RangeKeyCount(upper.data(), upperEnd.data());
  }
  BuildRangeKeys(op, field->DataType, dataSize, partialLength, start.data(), end.data(), null, false);
  return RangeKeyCount(start.data(), end.data());
}

// The start and end keys of one search word in the full-text index: a trailing "*" makes a prefix.
void TextWordRange(TDataCursor& cursor, int32_t fieldNumber, std::string word, uint8_t* start, uint8_t* end) {
  constexpr int32_t kWordSize = 61;
  int32_t length = kWordSize;
  if (!word.empty() && word.back() == '*') {
    word.pop_back();
    length = static_cast<int32_t>(word.size());
  }
  cursor.BuildTextKey(static_cast<uint16_t>(fieldNumber), word.c_str(), 0, start);
  std::memcpy(end, start, kTextIndexKeySize);
  // The full-text index fills from after its null byte and field number: `length + 1` as for a field.
  cursor.FillLowKey(start, length + 1);
  cursor.FillHighKey(end, length + 1);
}

// The search words that the index can look up: every word with a trailing "*", and the others that are
// not stop words.
std::vector<std::string> TextSearchWords(TDataCursor& cursor, int32_t fieldNumber, const std::string& text) {
  std::vector<std::string> result;
  const TFieldDescriptor* field = cursor.FindTableFieldDef(fieldNumber);
  if (field == nullptr) return result;
  TLocaleStringList words;
  cursor.SplitWords(cursor.TableName(), field->Name, true, false, words, text);
  const TLocaleStringList& stopWords = cursor.GetStopWords();
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& word = words[i];
    if (word.empty() || word == "*") continue;
    int at = 0;
    if (word.back() != '*' && stopWords.Find(word, at)) continue;
    result.push_back(word);
  }
  return result;
}

int32_t TDataCursor::EstimateTextSearchCount(int32_t fieldNumber, const std::string& text) {
  TKeyBuffer start{};
  TKeyBuffer end{};
  int32_t best = -1;
  for (const std::string& word : TextSearchWords(*this, fieldNumber, text)) {
    TextWordRange(*this, fieldNumber, word, start.data(), end.data());
    const int32_t count = RangeKeyCount(start.data(), end.data());
    if (best < 0 || count < best) best = count;
  }
  // Stop words alone pass every record (as the record-by-record test does).
  return best < 0 ? GetLastRecordNumber() : best;
}

namespace {

int64_t IndexCost(const TActiveIndexDesc& index, int64_t count) {
  int64_t cost = count * index.KeySize;
  return cost + (index.Compression != icNone ? cost * 3 / 10 : cost * 4 / 10);
}

}  // namespace

uint8_t TDataCursor::OptimizeCondition(TExpToken& node, bool withEstimates) {
  const int32_t last = GetLastRecordNumber();
  const int64_t recordSize = GetRecordSize();
  if (!ContainsColumn(&node)) {
    node.OptimizeLevel = 2;
    if (withEstimates) {
      node.EstimatedCount = last;
      node.EstimatedCost = last * recordSize;
    }
    return 2;
  }
  node.OptimizeLevel = 0;
  if (withEstimates) {
    node.EstimatedCount = last;
    node.EstimatedCost = last * recordSize;
  }
  TIndexKeeper keeper(*this);
  // A node answered by the index of its column: level, and the estimates from `count`.
  const auto indexed = [&](uint8_t level, int32_t count, bool readsRecords) {
    node.OptimizeLevel = level;
    if (!withEstimates) return;
    if (activeIndex_.NoKeyStatistics) count = 0;
    node.EstimatedCount = count;
    node.EstimatedCost = IndexCost(activeIndex_, count) + (readsRecords ? count * recordSize : 0);
  };
  // The field's index for a column operand and constants that take its key form.
  const auto chooseIndex = [&](const TExpToken* operand,
                               std::initializer_list<const TExpToken*> constants) -> const TExpToken* {
    bool caseInsensitive = false;
    const TExpToken* column = FilterColumnOperand(operand, node.CaseInsensitive, caseInsensitive);
    if (column == nullptr) return nullptr;
    const TFieldDescriptor* field = FindTableFieldDef(column->FieldNo);
    if (field == nullptr || !ChooseIndexForField(column->FieldNo, caseInsensitive)) return nullptr;
    TKeyBuffer key;  // BuildValueKey clears it
    for (const TExpToken* constant : constants) {
      if (!IsConstant(constant) || !BuildValueKey(*field, constant, key.data())) return nullptr;
    }
    return column;
  };

  if (node.TokenClass == tcUnaryOperator && node.Left != nullptr) {
    const uint8_t level = OptimizeCondition(*node.Left, withEstimates);
    if (node.Code == ecNot) {
      node.OptimizeLevel = level == 2 ? 1 : level;
      if (withEstimates && level != 0) {
        node.EstimatedCount = node.Left->EstimatedCount;
        node.EstimatedCost = node.Left->EstimatedCost + node.EstimatedCount * recordSize;
      }
    } else if (node.Code == ecNegate || node.Code == ecPlus) {
      node.OptimizeLevel = level;
      if (withEstimates) {
        node.EstimatedCount = node.Left->EstimatedCount;
        node.EstimatedCost = node.Left->EstimatedCost;
      }
    }
    return node.OptimizeLevel;
  }
  if (node.TokenClass == tcBinaryOperator && (node.Code == ecAnd || node.Code == ecOr) &&
      node.Left != nullptr && node.Right != nullptr) {
    TExpToken& left = *node.Left;
    TExpToken& right = *node.Right;
    OptimizeCondition(left, withEstimates);
    OptimizeCondition(right, withEstimates);
    if (node.Code == ecOr) {
      node.OptimizeLevel = OrOptimizeLevel(left.OptimizeLevel, right.OptimizeLevel);
      if (withEstimates && node.OptimizeLevel != 0) {
        node.EstimatedCount = left.EstimatedCount + right.EstimatedCount;
        node.EstimatedCost = left.EstimatedCost + right.EstimatedCost;
      }
      return node.OptimizeLevel;
    }
    if (withEstimates) {
      if (left.EstimatedCost == right.EstimatedCost) {
        node.EstimatedCount = std::min(left.EstimatedCount, right.EstimatedCount);
        node.EstimatedCost = left.EstimatedCost;
      } else {
        TExpToken& cheap = left.EstimatedCost < right.EstimatedCost ? left : right;
        TExpToken& dear = &cheap == &left ? right : left;
        // Reading the cheap side's records costs less than the dear side's index: test those instead.
        if (cheap.EstimatedCount * recordSize < dear.EstimatedCost) {
          dear.OptimizeLevel = 0;
          dear.EstimatedCount = cheap.EstimatedCount;
          dear.EstimatedCost = cheap.EstimatedCount * recordSize;
        }
        node.EstimatedCount = std::min(left.EstimatedCount, right.EstimatedCount);
        node.EstimatedCost = cheap.EstimatedCost + dear.EstimatedCost;
      }
    }
    node.OptimizeLevel = AndOptimizeLevel(left.OptimizeLevel, right.OptimizeLevel);
    return node.OptimizeLevel;
  }
  if (const TExpToken* search = IndexedTextSearch(*this, node)) {
    SetActiveIndex(kTextIndexSlot);
    int32_t count = 0;
    if (withEstimates && !activeIndex_.NoKeyStatistics) {
      count = EstimateTextSearchCount(search->GetArg(1)->FieldNo, ConstantString(*search->GetArg(0)));
    }
    indexed(2, count, false);
    return node.OptimizeLevel;
  }
  if (IsComparison(node)) {
    // Under a locale a prefix range also holds values whose prefix differs only in case or accents:
    // an equal prefix is read back and tested, an unequal one goes record by record.
    const bool localePrefix = node.PartialLength != 0 && localeId_ != 0;
    if (localePrefix && node.Code == ecNotEqual) return node.OptimizeLevel;
    if (const TExpToken* column = chooseIndex(node.Left, {node.Right})) {
      const bool prefixNot = (node.Code == ecNotEqual && node.PartialLength != 0) || localePrefix;
      int32_t count = 0;
      if (withEstimates && !activeIndex_.NoKeyStatistics) {
        count = EstimateConditionCount(node.Code, *column, node.Right, node.PartialLength);
      }
      indexed(prefixNot ? 1 : 2, count, prefixNot);
    }
    return node.OptimizeLevel;
  }
  if (node.TokenClass == tcExtendedOperator && (node.Code == ecIn || node.Code == ecNotIn) &&
      node.Args.size() >= 2) {
    std::vector<const TExpToken*> values(node.Args.begin() + 1, node.Args.end());
    bool constants = true;
    for (const TExpToken* value : values) constants = constants && IsConstant(value);
    const TExpToken* column = constants ? chooseIndex(node.GetArg(0), {}) : nullptr;
    if (column != nullptr) {
      const TFieldDescriptor* field = FindTableFieldDef(column->FieldNo);
      TKeyBuffer key{};
      for (const TExpToken* value : values) {
        if (!BuildValueKey(*field, value, key.data())) return node.OptimizeLevel;
      }
      int32_t count = 0;
      if (withEstimates && !activeIndex_.NoKeyStatistics) {
        for (const TExpToken* value : values) {
          count += EstimateConditionCount(node.Code == ecIn ? ecEqual : ecNotEqual, *column, value, 0);
        }
      }
      indexed(2, count, false);
    }
    return node.OptimizeLevel;
  }
  if (node.TokenClass == tcExtendedOperator && (node.Code == ecBetween || node.Code == ecNotBetween) &&
      node.Args.size() >= 3) {
    if (const TExpToken* column = chooseIndex(node.GetArg(0), {node.GetArg(1), node.GetArg(2)})) {
      int32_t count = 0;
      if (withEstimates && !activeIndex_.NoKeyStatistics) {
        count = std::min(EstimateConditionCount(ecGreaterOrEqual, *column, node.GetArg(1), 0),
                         EstimateConditionCount(ecLessOrEqual, *column, node.GetArg(2), 0));
      }
      indexed(2, count, false);
    }
    return node.OptimizeLevel;
  }
  return node.OptimizeLevel;
}

namespace {

TExpToken* Better(TExpToken* a, TExpToken* b, bool withEstimates) {
  if (withEstimates && a->EstimatedCost != b->EstimatedCost) {
    const bool cheaper = b->EstimatedCost < a->EstimatedCost;
    return cheaper && (b->OptimizeLevel != 0 || a->OptimizeLevel == 0) ? b : a;
  }
  if ((a->OptimizeLevel == 0 && b->OptimizeLevel != 0) || (a->OptimizeLevel == 1 && b->OptimizeLevel == 2)) {
    return b;
  }
  return a;
}

bool IsAnd(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code == ecAnd &&
         node->Left != nullptr && node->Right != nullptr;
}

// The best condition of an AND chain; parents and depths are set on the way down.
TExpToken* BestOfChain(TExpToken* node, TExpToken* parent, int32_t depth, bool withEstimates) {
  node->Parent = parent;
  node->Depth = depth;
  if (!IsAnd(node)) return node;
  TExpToken* left = BestOfChain(node->Left, node, depth + 1, withEstimates);
  TExpToken* right = BestOfChain(node->Right, node, depth + 1, withEstimates);
  return Better(left, right, withEstimates);
}

TExpToken*& SlotOf(TExpToken* node) {
  TExpToken* parent = node->Parent;
  return parent->Left == node ? parent->Left : parent->Right;
}

}  // namespace

bool TDataCursor::ReorderAndConditions(TExpToken& node, bool withEstimates) {
  node.Depth = 1;
  if (!IsAnd(&node)) return false;
  TExpToken* left = BestOfChain(node.Left, &node, 2, withEstimates);
  TExpToken* right = BestOfChain(node.Right, &node, 2, withEstimates);
  bool changed = false;
  // The left operand is evaluated first and the right one only over what it let through, so the
  // better condition of the right chain trades places with the best of the left chain.
  if (Better(left, right, withEstimates) == right) {
    TExpToken*& leftSlot = SlotOf(left);
    TExpToken*& rightSlot = SlotOf(right);
    std::swap(leftSlot, rightSlot);
    std::swap(left->Parent, right->Parent);
    std::swap(left->Depth, right->Depth);
    changed = true;
  }
  if (ReorderAndConditions(*node.Left, withEstimates)) changed = true;
  if (ReorderAndConditions(*node.Right, withEstimates)) changed = true;
  node.Left->Parent = &node;
  node.Right->Parent = &node;
  return changed;
}

// ---------------------------------------------------------------------------------------------
// Record by record

bool TDataCursor::TestRecordForFilter(const uint8_t* record, int32_t recordNumber, TDataBitmap& bitmap,
                                      TExpToken* expression, void* callbackData, TFilterCallback callback) {
  bool passes = false;
  if (callback != nullptr) {
    passes = callback(callbackData, static_cast<uint16_t>(recordSize_), record, recordNumber);
  } else if (expression != nullptr) {
    EvaluateExpression(*expression, record, this, &TDataCursor::ReadColumn, localeId_);
    passes = !expression->IsNull && expression->Size() >= 1 && expression->Value()[0] != 0;
  }
  if (!passes && recordNumber >= 1 && recordNumber <= bitmap.Size()) bitmap.ClearBit(recordNumber);
  return passes;
}

namespace {

// Reads physical record n into `image`; false when the slot is free.
bool ReadSlot(TDataCursor& cursor, TDataTable& table, int32_t n, std::vector<uint8_t>& image) {
  TRecord* record = nullptr;
  // A read that finds the table changed has dropped the buffers; the next one reads afresh.
  for (int attempt = 0; !table.GetRecord(&cursor, n, false, kDirectionNone, record); ++attempt) {
    if (attempt >= 2) cursor.RaiseError(VASKOR_KEYORRECDELETED);
  }
  const bool live = record->GetStatus() != kRecordFree;
  if (live) std::memcpy(image.data(), record->Data(), image.size());
  table.ReleaseRecord(record);
  return live;
}

// Cuts a record walk into stretches of max(1, records div TableMaxReadLockCount) records and lets
// writers in between them. The lock comes back through the table alone, never the cursor's bracket:
// with a callback filter active that bracket evaluates the filters again, from inside their evaluation.
class TReadLockRhythm {
 public:
  TReadLockRhythm(TDataCursor& cursor, TDataTable& table, int32_t records) : cursor_(cursor), table_(table) {
    const int32_t stretches = std::max<int32_t>(1, cursor.GetSession().DataEngine().TableMaxReadLockCount());
    every_ = std::max(1, records / stretches);
    untilPause_ = every_;
  }

  // The pause falls just before the next read, so a walk ends holding the lock it began with. A table
  // changed meanwhile has dropped its cached buffers here; the cursor itself resynchronises at its next
  // bracket, once the walk is over. A pause that can let no writer in is left out: in a server's short
  // walks it came at every record, and every one took the lock file's mutex that all sessions share.
  void BeforeRead() {
    if (!due_) return;
    due_ = false;
    if (!table_.ReadPauseLetsIn()) return;
    if (cursor_.PauseReadLock()) table_.ReadLock();
  }
  // A countdown instead of a division: due each time the count of walked records reaches a multiple
  // of the stretch, until the next read or record.
  void AfterRecord() {
    due_ = --untilPause_ == 0;
    if (due_) untilPause_ = every_;
  }

 private:
  TDataCursor& cursor_;
  TDataTable& table_;
  int32_t every_ = 1;
  int32_t untilPause_ = 1;
  bool due_ = false;
};

// Bytes of one read of a walk's records past the cache. The read that follows an evaluation takes the
// records that passed from the walk's last run, as a range read takes its own (LoadScannedRecord): a run
// that covers a short range whole leaves every one of them there, where two runs left the first half to
// be read again.
constexpr int64_t kWalkPastCacheBytes = 32 * 1024;

// The verdict on record `n` from its bytes read past the cache, as a range read takes its records: when
// the cache is full and lacks the record, placing it would evict another, the two chain and table updates
// costing more than the read, for a record the test reads once. False when the record is the cache's to
// fetch. One miss in a few is placed all the same, so that what is walked again and again comes to stay:
// that one record alone, into the old part, where a fetch's read-ahead would place the whole run and the
// walk's test would then count as each one's use, pushing out what the cache held, the walk's own
// records still ahead among it.
bool TestPastCache(TDataCursor& cursor, TDataTable& table, TScanRun& run, int32_t n, int32_t most,
                   TCompiledCondition& compiled, bool& passes) {
  TDataFile& data = table.DataFile();
  const bool inRun = n >= run.First && n - run.First < run.Count;
  bool admitted = false;
  if (!inRun && !data.WalksPastCache(n, &admitted) && !admitted) return false;
  const uint8_t* image = nullptr;
  TBuffer* cached = nullptr;
  // A table another process changed is the fetch's to notice, as it does on a miss.
  if (!data.ScanUnit(&cursor, run, n, image, cached, inRun ? 0 : cursor.CountFilterWalkAhead(most)))
    return false;
  if (admitted && image != nullptr) {
    cached = data.AdmitScanned(run, n);
    if (cached == nullptr) return false;
  }
  if (cached != nullptr) {
    auto* record = static_cast<TRecord*>(cached);
    passes = record->GetStatus() != kRecordFree && compiled.Test(record->Data());
    table.ReleaseRecord(record);
    return true;
  }
  if (image == nullptr) return false;
  // The header (status, free chain) lies before every field, so the condition reads the image as it
  // reads a fetched record.
  const bool free = run.UnitSize >= kRecordHeaderSize && image[kRecordStatusOffset] == kRecordFree;
  passes = !free && compiled.Test(image);
  return true;
}

// The walk of a condition compiled whole: a test reads the record's bytes where they lie in the cache and
// cannot raise, so each record is fetched, tested and released in one step.
void WalkCompiled(TDataCursor& cursor, TDataTable& table, TDataBitmap& bitmap, int mode, int32_t last,
                  TCompiledCondition& compiled, TReadLockRhythm& rhythm, TScanRun& run) {
  // Every bit is set ahead of a fresh walk until the walk reaches it: no search for the next one.
  const bool everyBit = mode != kCandidates;
  const int32_t end = std::min(bitmap.Size(), last);
  // An encrypted image would need its own decryption; those records are fetched.
  const bool pastCache = !table.DataFile().IsEncrypted();
  const int32_t most = static_cast<int32_t>(
      std::max<int64_t>(kWalkPastCacheBytes / std::max(table.DataFile().GetUnitSize(), 1), 2));
  for (int32_t n = 0; everyBit ? ++n <= end : bitmap.FindNext(n) && n <= end; rhythm.AfterRecord()) {
    cursor.Filters().WalkAt = n;
    rhythm.BeforeRead();
    bool passed = false;
    if (pastCache && TestPastCache(cursor, table, run, n, most, compiled, passed)) {
      if (!passed) bitmap.ClearBit(n);
      continue;
    }
    TRecord* record = nullptr;
    // A read that finds the table changed has dropped the buffers; the next one reads afresh.
    for (int attempt = 0; !table.GetRecord(&cursor, n, true, kDirectionForward, record); ++attempt) {
      if (attempt >= 2) cursor.RaiseError(VASKOR_KEYORRECDELETED);
    }
    const bool passes = record->GetStatus() != kRecordFree && compiled.Test(record->Data());
    table.ReleaseRecord(record);
    if (!passes) bitmap.ClearBit(n);
  }
  for (int32_t n = end + 1; n <= bitmap.Size(); ++n) bitmap.ClearBit(n);
}

}  // namespace

bool TDataCursor::PauseReadLock() {
  if (!HoldsReadLock()) return false;
  EndRead();
  ++readLockPauses_;
  return true;
}

void TDataCursor::EvaluateFilterOnBitmap(TDataBitmap& bitmap, TExpToken* expression, int mode,
                                         void* callbackData, TFilterCallback callback) {
  if (bitmap.Size() == 0) return;
  TDataTable& table = OpenedTable();
  if (mode != kCandidates) bitmap.SetAll();
  const int32_t last = table.GetPhysicalRecordCount();
  // The walk reads ahead along its own bitmap, whatever the cursor's position.
  struct TWalk {
    TCursorFilterState& State;
    ~TWalk() { State.WalkBits = nullptr; }
  } walk{filters_};
  filters_.WalkBits = &bitmap;
  TReadLockRhythm rhythm(*this, table, bitmap.CountSet());
  TCompiledCondition compiled;
  const bool direct = callback == nullptr && expression != nullptr &&
                      compiled.Compile(*expression, this, &LocateFilterField,
                                       TEvalContext{nullptr, this, &TDataCursor::ReadColumn, localeId_});
  if (direct && compiled.FullyDirect()) {
    WalkCompiled(*this, table, bitmap, mode, last, compiled, rhythm, scanRun_);
    return;
  }
  for (int32_t n = 0; bitmap.FindNext(n); rhythm.AfterRecord()) {
    if (n > last) {
      bitmap.ClearBit(n);
      continue;
    }
    filters_.WalkAt = n;
    rhythm.BeforeRead();
    TRecord* record = nullptr;
    // A read that finds the table changed has dropped the buffers; the next one reads afresh.
    for (int attempt = 0; !table.GetRecord(this, n, true, kDirectionForward, record); ++attempt) {
      if (attempt >= 2) Raise(VASKOR_KEYORRECDELETED);
    }
    // The record is tested where it lies in the cache, pinned until the test is done.
    struct TRelease {
      TDataTable& Table;
      TRecord* Record;
      ~TRelease() { Table.ReleaseRecord(Record); }
    } release{table, record};
    if (record->GetStatus() == kRecordFree) {
      bitmap.ClearBit(n);
      continue;
    }
    try {
      if (!direct) {
        TestRecordForFilter(record->Data(), n, bitmap, expression, callbackData, callback);
      } else if (!compiled.Test(record->Data())) {
        bitmap.ClearBit(n);
      }
    } catch (const EVASKOREngineError& error) {
      if (error.ErrorCode != VASKOR_KEYORRECDELETED) throw;
      bitmap.ClearBit(n);
    }
  }
}

bool LocateFilterField(void* object, const TExpToken& column, TRecordField& located) {
  return static_cast<TDataCursor*>(object)->LocateColumn(column, located);
}

bool TDataCursor::LocateColumn(const TExpToken& column, TRecordField& located) {
  // Pseudo fields and numbers without a definition stay with the column reader, which raises for them.
  if (column.FieldNo < 1 || column.FieldNo >= static_cast<int32_t>(kRecordHashKeyField)) return false;
  const TFieldDescriptor* field = nullptr;
  try {
    // The definition the column reader takes, in the numbering it follows.
    field = &EditFieldDef(column.FieldNo, tableNumberedColumns_);
  } catch (const EVASKOREngineError&) {
    return false;
  }
  // Computed values lie behind the stored record, BLOBs in their own file.
  if (field->Computed != 0 || field->FieldNumber >= kRecordHashKeyField) return false;
  switch (field->DataType) {
    case fdString:
      if (field->SubType == fsWideChar) return false;
      break;
    case fdBoolean:
    case fdSmallInt:
    case fdInteger:
    case fdWord:
    case fdLargeInt:
    case fdFloat:
    case fdDate:
    case fdTime:
    case fdTimeStamp:
      break;
    default:
      return false;
  }
  // A descriptor reaching past the record is damage that the column reader reports.
  if (field->RecordOffset + 1 + field->PhysicalSize > RecordSize()) return false;
  located.Offset = static_cast<int32_t>(field->RecordOffset);
  located.Size = static_cast<int32_t>(field->PhysicalSize);
  located.DataType = field->DataType;
  return true;
}

int32_t TDataCursor::CountFilterWalkAhead(int32_t maximum) const {
  const TDataBitmap& bits = *filters_.WalkBits;
  // A run may bridge short gaps: reading a few records not asked for costs less than another read.
  const int32_t bridge = maximum / 4 + 2;
  int32_t count = 1;
  int32_t gap = 0;
  for (int32_t n = filters_.WalkAt + 1; count + gap < maximum && n <= bits.Size(); ++n) {
    if (bits.GetBit(n)) {
      count += gap + 1;
      gap = 0;
    } else if (++gap > bridge) {
      break;
    }
  }
  return count;
}

void TDataCursor::RemoveDeletedFromBitmap(TDataBitmap& bitmap) {
  TDataTable& table = OpenedTable();
  // The free slots are those on the free-record chain; when the chain is damaged every set bit is read.
  const int32_t last = table.GetPhysicalRecordCount();
  for (int32_t n = last + 1; n <= bitmap.Size(); ++n) bitmap.ClearBit(n);
  int32_t number = table.GetFreeRecord();
  std::vector<int32_t> free;
  bool sound = true;
  for (int32_t walked = 0; number >= 1; ++walked) {
    if (number > last || walked >= last) {
      sound = false;
      break;
    }
    TRecord* record = nullptr;
    if (!table.GetRecord(this, number, false, kDirectionNone, record)) {
      sound = false;
      break;
    }
    const bool isFree = record->GetStatus() == kRecordFree;
    const int32_t next = record->GetNextFree();
    table.ReleaseRecord(record);
    if (!isFree) {
      sound = false;
      break;
    }
    free.push_back(number);
    number = next;
  }
  if (sound) {
    for (int32_t n : free) {
      if (n <= bitmap.Size()) bitmap.ClearBit(n);
    }
    return;
  }
  std::vector<uint8_t> image(static_cast<size_t>(table.GetRecordSize()));
  TReadLockRhythm rhythm(*this, table, bitmap.CountSet());
  for (int32_t n = 0; bitmap.FindNext(n); rhythm.AfterRecord()) {
    rhythm.BeforeRead();
    if (!ReadSlot(*this, table, n, image)) bitmap.ClearBit(n);
  }
}

void TDataCursor::SetLiveRecords(TDataBitmap& bitmap) {
  bitmap.SetSize(GetLastRecordNumber());
  bitmap.SetAll();
  RemoveDeletedFromBitmap(bitmap);
}

}  // namespace vaskor
