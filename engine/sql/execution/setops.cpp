// UNION, INTERSECT and EXCEPT: the rows of each executed operand merged into the canned result of the
// query before it, in the order written. Invariant: rows are equal for the merge when the record hashes
// of their visible columns are equal (hidden helper columns and the intersect mark never count), and
// the temporary "Merge" index never outlives the merge, whether it ends or fails.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/convert.h"
#include "engine/sql/execution/pendingrows.h"
#include "engine/sql/execution/rowset.h"
#include "engine/sql/execution/scanreader.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/tables/blobbuffer.h"
#include "engine/storage/tables/indexdesc.h"

namespace vaskor {
namespace {

constexpr const char* kMergeIndex = "Merge";
constexpr const char* kIntersectMark = "Sys__Intersect__Mark";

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
  merge.Unique = IsDistinctSetOperation(kind) ? 1 : 0;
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
    if (field.DataType == fdFloat && buffer.size() >= sizeof(double)) {
      // -0 goes in as 0, as a generated row's computed value does: the merge compares bytes.
      double amount = 0;
      std::memcpy(&amount, buffer.data(), sizeof amount);
      if (amount == 0) {
        amount = 0;
        std::memcpy(buffer.data(), &amount, sizeof amount);
      }
    }
    result.PutField(number, row.data(), false, false, buffer.data());
  };

  // The result's rows in memory while `keysValid`: then UNION and INTERSECT look an operand row up there
  // instead of hashing it and seeking it in the "Merge" index.
  std::unique_ptr<TVisibleRowSet> keys = std::move(mergeKeys_);
  bool keysValid = keys != nullptr;
  if (keys == nullptr) keys = std::make_unique<TVisibleRowSet>(result, GroupMemoryLimit);

  // New UNION rows wait in a batch of images, so that their hashes are worked out side by side.
  TPendingRows pending(result, size, result.GetBlobFieldCount() == 0);
  std::vector<const uint8_t*> pendingImages;
  // Whether the rows a UNION keeps in memory store their hash: only a later merge by the "Merge" index
  // reads it, so the last operand's rows go without until the merge leaves memory.
  bool hashRows = true;
  const auto appendPending = [&] {
    if (hashRows && pending.Count() > 0) {
      pendingImages.clear();
      for (size_t n = 0; n < pending.Count(); ++n) pendingImages.push_back(pending.Row(n));
      result.HashRecordsAhead(pendingImages);
      for (size_t n = 0; n < pending.Count(); ++n) {
        uint8_t* record = pending.Row(n);
        TDataCursor::SetRecordHash(record, result.RecordHash(record));
      }
    }
    // As the generated rows go in: no index of the result but the "Merge" one is unique.
    pending.Flush();
  };

  // One walk in physical order: with `distinct` a row whose visible bytes an earlier one has goes, and
  // the rows kept are the keys; with `rehash` every row kept is written again, which stores its hash.
  std::unordered_set<std::string> seen;
  const auto walkRows = [&](bool distinct, bool rehash) {
    seen.clear();
    keys->Clear();
    result.SetIndexNumber(kPhysicalOrder);
    result.SetToBegin();
    while (result.GetNextRecord(found.data()) == 0) {
      if (distinct) {
        // Past the budget of the keys, the rows beyond it are told apart by their digests.
        bool duplicate = false;
        if (!keys->Full()) {
          duplicate = !keys->Insert(found.data());
        } else if (keys->Contains(found.data())) {
          duplicate = true;
        } else {
          const TMD5Digest digest = result.ComputeRecordHash(found.data());
          duplicate = !seen.emplace(reinterpret_cast<const char*>(digest.data()), digest.size()).second;
        }
        if (duplicate) {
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
    keysValid = distinct && !keys->Full();
  };

  try {
    const bool allUnionAll = SetOperands.back()->SetOperation == soUnionAll;
    // Whether the result holds no two equal rows.
    bool distinctRows = IsDistinctSetOperation(SetOperands.front()->SetOperation);
    if (std::any_of(SetOperands.begin(), SetOperands.end(),
                    [](const auto& operand) { return operand->SetOperation != soUnionAll; })) {
      // The generators leave the record hash out of the rows they append; the merge compares by it. A
      // first operation without ALL takes the duplicates of the first query out on the way.
      if (!keysValid) walkRows(distinctRows, true);
    }
    for (size_t o = 0; o < SetOperands.size(); ++o) {
      TDataQuery& operand = *SetOperands[o];
      const uint8_t kind = operand.SetOperation;
      const bool merged = !(kind == soUnionAll && allUnionAll);
      const bool keyed = kind == soUnion || (kind == soIntersect && mark != 0);
      if (merged && IsDistinctSetOperation(kind) && (!distinctRows || (keyed && !keysValid)))
        walkRows(true, false);
      bool inMemory = keyed && keysValid;
      hashRows = !(kind == soUnion && inMemory && o + 1 == SetOperands.size());
      if (merged && !inMemory) AddMergeIndex(kind);
      std::vector<uint8_t> matched(inMemory && kind == soIntersect ? keys->Size() : 0);
      if (!inMemory || kind != soUnion) keysValid = false;
      // UNION ALL alone brings duplicates; the other operations only add rows not there yet or take rows out.
      distinctRows = kind == soUnionAll ? false : distinctRows || IsDistinctSetOperation(kind);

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
      // A live operand's own column of the result column's type and size (no text) goes over as its
      // bytes stand: the evaluation and the conversion would store the same bytes.
      struct TCopiedColumn {
        int32_t Number;
        size_t To;
        size_t From;
        size_t Length;
      };
      std::vector<TCopiedColumn> copied;
      bool copyAll = operand.LiveResult && operand.SourceTables.size() == 1 && !values.empty();
      for (size_t c = 0; c < values.size() && copyAll; ++c) {
        const TExpToken& value = *values[c];
        const int32_t number = static_cast<int32_t>(c + 1);
        const TFieldDescriptor& field = *result.GetFieldDef(number);
        TRecordField located;
        copyAll = value.TokenClass == tcColumn &&
                  value.SourceTable == static_cast<TExpSourceTable*>(operand.FirstSourceTable()) &&
                  source.LocateColumn(value, located) && located.DataType == field.DataType &&
                  located.DataType != fdString && located.Size == static_cast<int32_t>(field.PhysicalSize);
        copied.push_back({number, field.RecordOffset, static_cast<size_t>(located.Offset),
                          static_cast<size_t>(located.Size)});
      }
      std::vector<uint8_t> canned;
      if (sourceRow == nullptr) {
        canned.assign(source.RecordSize(), 0);
        sourceRow = canned.data();
      }
      source.SetToBegin();
      // A live operand over one table without BLOBs comes a batch at a time: nothing but this loop
      // moves its cursor.
      TScanReader reader(
          source, sourceRow,
          operand.LiveResult && operand.SourceTables.size() == 1 && source.GetBlobFieldCount() == 0);
      const auto copyColumns = [&](uint8_t* image) {
        result.InitRecord(image);
        for (const TCopiedColumn& column : copied) {
          if (sourceRow[column.From] == 0) {
            result.PutField(column.Number, image, false, false, nullptr);
          } else {
            std::memcpy(image + column.To, sourceRow + column.From, column.Length + 1);
          }
        }
      };
      const auto unionByIndex = [&](uint8_t* image) {
        TDataCursor::SetRecordHash(image, result.ComputeRecordHash(image));
        if (!result.Find(false, image, 1, 0, false, found.data())) result.AppendRecord(image, false, true);
      };
      // A UNION row the keys in memory found new goes in (a batch at a time without BLOBs); once those
      // keys are enough, the rest of the operand goes by the index.
      const auto unionInMemory = [&](uint8_t* image) {
        if (pending.Batched()) {
          pending.Add(image);
          if (pending.Full()) appendPending();
        } else {
          if (hashRows) TDataCursor::SetRecordHash(image, result.ComputeRecordHash(image));
          result.AppendRecord(image, false, false, true);
        }
        if (keys->Full()) {
          appendPending();
          if (!hashRows) {
            // The index is built from the stored hashes: the rows appended without theirs get them.
            walkRows(false, true);
            hashRows = true;
          }
          AddMergeIndex(kind);
          inMemory = false;
          keysValid = false;
        }
      };
      if (kind == soUnion && inMemory && copyAll && pending.Batched()) {
        // A group of rows at a time: their keys are hashed and their slots asked for before the first
        // lookup, so that the lookups in a set larger than the processor's caches overlap.
        constexpr size_t kStaged = 16;
        std::vector<uint8_t> staged(kStaged * size);
        std::array<uint64_t, kStaged> hashes{};
        bool more = true;
        while (more && inMemory) {
          size_t count = 0;
          while (count < kStaged && (more = reader.Next())) {
            uint8_t* image = staged.data() + count * size;
            copyColumns(image);
            hashes[count] = keys->HashOf(image);
            keys->Prefetch(hashes[count]);
            ++count;
          }
          for (size_t n = 0; n < count; ++n) {
            uint8_t* image = staged.data() + n * size;
            if (!inMemory) {
              unionByIndex(image);
            } else if (keys->Insert(image, hashes[n])) {
              unionInMemory(image);
            }
          }
        }
      }
      while (reader.Next()) {
        try {
          if (copyAll) {
            copyColumns(row.data());
          } else {
            result.InitRecord(row.data());
            for (size_t c = 0; c < values.size(); ++c) {
              operand.EvaluateRowValue(*values[c], sourceRow);
              store(static_cast<int32_t>(c + 1), *values[c]);
            }
          }
          switch (kind) {
            case soUnionAll:
              result.AppendRecord(row.data(), false, true);
              break;
            case soUnion:
              if (!inMemory) {
                unionByIndex(row.data());
              } else if (keys->Insert(row.data())) {
                unionInMemory(row.data());
              }
              break;
            case soIntersect:
              if (inMemory) {
                if (const size_t entry = keys->Find(row.data()); entry != TVisibleRowSet::kNone)
                  matched[entry] = 1;
                break;
              }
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
              result.SetRange(false, row.data(), 1, row.data(), 1, false);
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
      appendPending();

      if (IsIntersectKind(kind) && mark != 0) {
        // Any later INTERSECT, not only the next operand, must find the marks cleared: a row an earlier
        // one marked would pass it unmatched.
        const bool again =
            std::any_of(SetOperands.begin() + static_cast<std::ptrdiff_t>(o) + 1, SetOperands.end(),
                        [](const auto& later) { return IsIntersectKind(later->SetOperation); });
        result.SetIndexNumber(kPhysicalOrder);
        result.SetToBegin();
        while (result.GetNextRecord(found.data()) == 0) {
          const bool marked = !MarkIsNull(result, mark, found.data());
          if (inMemory) {
            // The mark an index walk would have set now: a matched row marked and, when the next
            // operand clears the marks again, left as it stands.
            const size_t entry = keys->Find(found.data());
            if (!marked && entry != TVisibleRowSet::kNone && matched[entry] != 0) {
              if (!again) WriteMark(result, mark, found.data(), true);
              continue;
            }
          }
          if (!marked) {
            result.DeleteRecord(found.data(), false);
          } else if (again) {
            WriteMark(result, mark, found.data(), false);
          }
        }
        if (merged && !inMemory) result.SetIndexName(kMergeIndex);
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
