// UNION, INTERSECT and EXCEPT: the rows of each executed operand merged into the canned result of the
// query before it, in the order written. Invariant: rows are equal for the merge when the record hashes
// of their visible columns are equal (hidden helper columns and the intersect mark never count), and
// the temporary "Merge" index never outlives the merge, whether it ends or fails.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/sql/query.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/indexdesc.h"

namespace vaskor {
namespace {

constexpr const char* kMergeIndex = "Merge";
constexpr const char* kIntersectMark = "Sys__Intersect__Mark";

bool IsDistinctKind(uint8_t kind) {
  return kind == soUnion || kind == soIntersect || kind == soExcept;
}

bool IsIntersectKind(uint8_t kind) {
  return kind == soIntersect || kind == soIntersectAll;
}

// The hidden boolean column that marks the rows an INTERSECT operand matched; 0 when the result has none.
int32_t IntersectMarkField(TDataCursor& result) {
  for (int32_t n = 1; n <= result.FieldCount(); ++n) {
    const TFieldDescriptor* field = result.GetFieldDef(n);
    if (field != nullptr && field->Hidden != 0 && field->Name.rfind(kIntersectMark, 0) == 0) return n;
  }
  return 0;
}

bool MarkIsNull(TDataCursor& result, int32_t mark, const uint8_t* row) {
  bool isNull = true;
  uint8_t value[8] = {};
  result.GetField(mark, row, isNull, value);
  return isNull;
}

// Rewrites the current row of the result with its mark set (or cleared).
void WriteMark(TDataCursor& result, int32_t mark, uint8_t* row, bool set) {
  const int32_t read = result.GetCurRecord(row, true);
  if (read != 0) result.RaiseError(static_cast<uint16_t>(read));
  try {
    const uint16_t truth = 1;
    result.PutField(mark, row, false, false, set ? &truth : nullptr);
    result.ModifyRecord(row, true, false);
  } catch (...) {
    result.CancelRecord();
    throw;
  }
}

}  // namespace

void TDataQuery::AddMergeIndex(uint8_t kind) {
  TDataCursor& result = *TargetCursor;
  TIndexDescriptor merge;
  merge.Name = kMergeIndex;
  merge.FieldNumbers[0] = kRecordHashKeyField;
  merge.FieldCount = 1;
  merge.Unique = IsDistinctKind(kind) ? 1 : 0;
  merge.Compression = icFull;
  merge.NoKeyStatistics = 1;
  // The merge has removed the duplicates already (RemoveDuplicateRows): a build that met them would
  // raise and catch one error for each.
  result.AddSecondaryIndex(merge, false, 0, 0);
  result.SetIndexName(kMergeIndex);
}

void TDataQuery::DropMergeIndex() {
  TDataCursor& result = *TargetCursor;
  for (int32_t n = 1; n <= result.GetIndexCount() && n < kTextIndexSlot; ++n) {
    const TIndexDescriptor& index = result.GetIndexDef(n);
    if (index.Removed != 0 || !SameText(index.Name, kMergeIndex)) continue;
    result.DeleteIndex(kMergeIndex);
    result.SetIndexNumber(0);
    return;
  }
}

void TDataQuery::MergeSetOperands() {
  if (SetOperands.empty()) return;
  TDataCursor& result = *TargetCursor;
  result.Resync();
  const size_t size = result.RecordSize();
  std::vector<uint8_t> row(size);
  std::vector<uint8_t> found(size);
  const int32_t mark = IntersectMarkField(result);
  const size_t columns = VisibleItemCount();
  std::vector<uint8_t> buffer;
  bool ranged = false;

  // One operand value into column `number` of the row, converted into the column's type and size.
  const auto store = [&](int32_t number, TExpToken& value) {
    const TFieldDescriptor& field = *result.GetFieldDef(number);
    if (value.IsNull) {
      result.PutField(number, row.data(), false, false, nullptr);
      return;
    }
    if (field.DataType == fdBlob) {
      int32_t length = value.Size();
      if (value.DataType == fdString || (value.DataType == fdBlob && value.SubType == fsMemo)) {
        length = static_cast<int32_t>(
            strnlen(reinterpret_cast<const char*>(value.Value()), static_cast<size_t>(value.Size())));
      }
      result.OpenBlob(number, row.data(), false, false, false, kBlobOpenReadWrite);
      if (length > 0) result.PutBlob(number, row.data(), false, length, value.Value(), 0);
      return;
    }
    // Zeros behind the value keep a string's slot canonical, whatever its length.
    const size_t room = std::max<size_t>(static_cast<size_t>(value.Size()), field.PhysicalSize) + 1;
    buffer.assign(room, 0);
    std::memcpy(buffer.data(), value.Value(), static_cast<size_t>(value.Size()));
    int32_t from = value.Size();
    if (value.DataType == fdString) {
      // A text longer than the column is cut to it, as a generated row's is.
      const size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      const size_t keep = std::min<size_t>(length, field.PhysicalSize > 0 ? field.PhysicalSize - 1u : 0u);
      std::memset(buffer.data() + keep, 0, buffer.size() - keep);
      from = static_cast<int32_t>(keep + 1);
    }
    const bool converted = ConvertFieldValue(value.DataType, from, value.Scale, field.DataType,
                                             field.PhysicalSize, field.PhysicalDecimals, buffer.data());
    if (!converted && !(value.DataType == fdString && field.DataType == fdString)) {
      RaiseExecutionError(
          "Internal error: type mismatch between columns in UNION, INTERSECT, or EXCEPT operation");
    }
    if (field.DataType == fdString && field.PhysicalSize > 0) {
      std::memset(buffer.data() + field.PhysicalSize - 1, 0, buffer.size() - (field.PhysicalSize - 1u));
    }
    result.PutField(number, row.data(), false, false, buffer.data());
  };

  // One walk in physical order: with `distinct` a row whose hash an earlier one has goes; with `rehash`
  // every row kept is written again, which stores its hash.
  std::unordered_set<std::string> seen;
  const auto walkRows = [&](bool distinct, bool rehash) {
    seen.clear();
    result.SetIndexNumber(kPhysicalOrder);
    result.SetToBegin();
    while (result.GetNextRecord(found.data()) == 0) {
      if (distinct) {
        const TMD5Digest digest = result.ComputeRecordHash(found.data());
        if (!seen.emplace(reinterpret_cast<const char*>(digest.data()), digest.size()).second) {
          result.DeleteRecord(found.data(), false);
          continue;
        }
      }
      if (!rehash) continue;
      const int32_t read = result.GetCurRecord(found.data(), true);
      if (read != 0) result.RaiseError(static_cast<uint16_t>(read));
      result.ModifyRecord(found.data(), true, false);
    }
    result.SetIndexNumber(0);
  };

  try {
    const bool allUnionAll = SetOperands.back()->SetOperation == soUnionAll;
    // Whether the result holds no two equal rows.
    bool distinctRows = IsDistinctKind(SetOperands.front()->SetOperation);
    if (std::any_of(SetOperands.begin(), SetOperands.end(),
                    [](const auto& operand) { return operand->SetOperation != soUnionAll; })) {
      // The generators leave the record hash out of the rows they append; the merge compares by it. A
      // first operation without ALL takes the duplicates of the first query out on the way.
      walkRows(distinctRows, true);
    }
    for (size_t o = 0; o < SetOperands.size(); ++o) {
      TDataQuery& operand = *SetOperands[o];
      const uint8_t kind = operand.SetOperation;
      const bool merged = !(kind == soUnionAll && allUnionAll);
      if (merged && IsDistinctKind(kind) && !distinctRows) walkRows(true, false);
      if (merged) AddMergeIndex(kind);
      // UNION ALL alone brings duplicates; the other operations only add rows not there yet or take rows out.
      distinctRows = kind == soUnionAll ? false : distinctRows || IsDistinctKind(kind);

      std::vector<TOwnedExpression> values;
      for (const auto& item : operand.SelectList) {
        if (values.size() == columns) break;
        if (!item->NestedAggregate) values.emplace_back(operand.NewRowValue(*item));
      }
      TDataCursor& source = *operand.ResultCursor;
      uint8_t* sourceRow = nullptr;
      if (operand.LiveResult) {
        TSourceTable& driver = *operand.FirstSourceTable();
        if (driver.Record.size() < source.RecordSize()) driver.AllocRecordBuffer();
        sourceRow = driver.Record.data();
      }
      std::vector<uint8_t> canned;
      if (sourceRow == nullptr) {
        canned.assign(source.RecordSize(), 0);
        sourceRow = canned.data();
      }
      source.SetToBegin();
      while (source.GetNextRecord(sourceRow) == 0) {
        result.InitRecord(row.data());
        try {
          for (size_t c = 0; c < values.size(); ++c) {
            operand.EvaluateRowValue(*values[c], sourceRow);
            store(static_cast<int32_t>(c + 1), *values[c]);
          }
          switch (kind) {
            case soUnionAll:
              result.AppendRecord(row.data(), false, true);
              break;
            case soUnion:
              TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
              if (!result.Find(false, row.data(), 1, 0, false, found.data()))
                result.AppendRecord(row.data(), false, true);
              break;
            case soIntersect:
              TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
              if (mark != 0 && result.Find(false, row.data(), 1, 0, false, found.data()) &&
                  MarkIsNull(result, mark, found.data())) {
                WriteMark(result, mark, found.data(), true);
              }
              break;
            case soIntersectAll:
              TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
              if (mark == 0) break;
              // One result row marked per operand row: the first unmarked one of equal hash.
              result.SetRange(false, row.data(), 1, row.data(), 1);
              ranged = true;
              result.SetToBegin();
              while (result.GetNextRecord(found.data()) == 0) {
                if (!MarkIsNull(result, mark, found.data())) continue;
                WriteMark(result, mark, found.data(), true);
                break;
              }
              result.ResetRange();
              ranged = false;
              break;
            default:  // EXCEPT, EXCEPT ALL: one result row goes per operand row
              TDataCursor::SetRecordHash(row.data(), result.ComputeRecordHash(row.data()));
              if (result.Find(false, row.data(), 1, 0, false, found.data()))
                result.DeleteRecord(found.data(), false);
              break;
          }
        } catch (...) {
          result.ReleaseRecordBlobs(row.data(), false);
          throw;
        }
        result.ReleaseRecordBlobs(row.data(), false);
      }

      if (IsIntersectKind(kind) && mark != 0) {
        const bool again = o + 1 < SetOperands.size() && IsIntersectKind(SetOperands[o + 1]->SetOperation);
        result.SetIndexNumber(kPhysicalOrder);
        result.SetToBegin();
        while (result.GetNextRecord(found.data()) == 0) {
          if (MarkIsNull(result, mark, found.data())) {
            result.DeleteRecord(found.data(), false);
          } else if (again) {
            WriteMark(result, mark, found.data(), false);
          }
        }
        if (merged) result.SetIndexName(kMergeIndex);
      }
      DropMergeIndex();
    }
    if (TopCount >= 0) {
      result.SetIndexNumber(0);
      while (result.GetRecordCount() > TopCount) {
        result.SetToEnd();
        if (result.GetPriorRecord(found.data()) != 0) break;
        result.DeleteRecord(found.data(), false);
      }
    }
  } catch (...) {
    try {
      if (ranged) result.ResetRange();
      DropMergeIndex();
    } catch (...) {
    }
    throw;
  }
}

}  // namespace vaskor
