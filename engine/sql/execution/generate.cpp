// The generators that fill a canned SELECT result from its source table, one per result shape, and
// the row builder they share. Invariant: a generated row holds exactly the select list's values of the
// driver's current record; building it allocates nothing unless a BLOB or a long text is copied.
#include <algorithm>
#include <climits>
#include <compare>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/runtime/fieldsize.h"
#include "engine/sql/execution/pendingrows.h"
#include "engine/sql/execution/scanreader.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/statement.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"
#include "engine/storage/tables/blobbuffer.h"
#include "platform/rtl/bytes.h"

namespace vaskor {
namespace {

constexpr int32_t kMaxResultValue = 512;

// The node's value into result field `number` of the row; a BLOB field gets its bytes written
// through an open BLOB of the row (released by the caller after the append).
void PutValue(TDataCursor& target, int32_t number, uint8_t* row, TExpToken& value) {
  const TFieldDescriptor& field = *target.GetFieldDef(number);
  if (value.IsNull) return;  // the row starts all NULL
  if (field.DataType == fdBlob) {
    int32_t size = value.Size();
    if (value.DataType == fdString || (value.DataType == fdBlob && value.SubType == fsMemo)) {
      size = static_cast<int32_t>(
          strnlen(reinterpret_cast<const char*>(value.Value()), static_cast<size_t>(size)));
    }
    target.OpenBlob(number, row, false, false, false, kBlobOpenReadWrite);
    if (size > 0) target.PutBlob(number, row, false, size, value.Value(), 0);
    return;
  }
  if (field.DataType == fdString) {
    // A text longer than the column is cut, its terminator kept.
    uint8_t* slot = row + field.RecordOffset;
    const size_t room = field.PhysicalSize > 0 ? field.PhysicalSize - 1u : 0u;
    const size_t length = strnlen(reinterpret_cast<const char*>(value.Value()),
                                  std::min<size_t>(static_cast<size_t>(value.Size()), room));
    slot[0] = 1;
    std::memcpy(slot + 1, value.Value(), length);
    std::memset(slot + 1 + length, 0, field.PhysicalSize - length);
    return;
  }
  if (value.Size() > kMaxResultValue) return;
  uint8_t* slot = row + field.RecordOffset;
  slot[0] = 1;
  std::memcpy(slot + 1, value.Value(),
              std::min<size_t>(field.PhysicalSize, static_cast<size_t>(value.Size())));
  if (field.DataType == fdFloat && value.DataType == fdFloat && field.PhysicalSize == sizeof(double)) {
    // A computed -0 (0.0 / -3) is written as 0: = and GROUP BY take them as one value, and DISTINCT
    // and the set operations, which compare the rows' bytes, must too.
    double number = 0;
    std::memcpy(&number, slot + 1, sizeof number);
    if (number == 0) {
      number = 0;
      std::memcpy(slot + 1, &number, sizeof number);
    }
  }
}

// Whether a type's key bytes are its value as one number written big-endian.
bool NumberKeyType(TFieldDataType type) {
  return type == fdBoolean || type == fdWord || type == fdSmallInt || type == fdDate || type == fdInteger ||
         type == fdTime || type == fdFloat || type == fdTimeStamp || type == fdLargeInt;
}

// A number's key field (null byte, then `size` key bytes) as values that order as its bytes do.
struct TNumberKey {
  uint8_t Present;
  uint64_t Value;
  auto operator<=>(const TNumberKey&) const = default;
};
TNumberKey ReadNumberKey(const uint8_t* key, size_t size) {
  uint64_t value = 0;
  if (size == 8) {
    std::memcpy(&value, key + 1, 8);
    value = __builtin_bswap64(value);
  } else if (size == 4) {
    uint32_t half = 0;
    std::memcpy(&half, key + 1, 4);
    value = __builtin_bswap32(half);
  } else {
    value = uint64_t{key[1]} << 8 | key[2];
  }
  return {key[0], value};
}

// The length of a result row's sort key: every field of the result index but the record id behind them.
int32_t ResultKeyLength(TDataCursor& target) {
  return target.PartialKeyLength(target.GetIndexDef(0).KeyFieldCount() - 1, 0);
}

// Rows of an ORDER BY without an index wait here and go into the result table in key order, all of
// them at once while they fit the memory set aside (a batch at a time beyond it), so that the result
// index takes its keys one after another at its end instead of at random places. The sort is stable:
// ties keep their scan order, which the record ids the table hands out then follow, exactly as when each
// row went in on its own.
class TSortedAppender {
 public:
  explicit TSortedAppender(TDataCursor& target)
      : target_(target),
        rowSize_(target.RecordSize()),
        keyLength_(ResultKeyLength(target)),
        bytewise_(target.BytewiseKeys()) {
    capacity_ =
        std::max<size_t>(1, kBatchBytes / (rowSize_ + static_cast<size_t>(keyLength_) + sizeof(TEntry)));
    key_.resize(kKeyBufferSize);
  }

  void Add(const uint8_t* row) {
    if (count_ == capacity_) Flush();
    rows_.insert(rows_.end(), row, row + rowSize_);
    target_.BuildKey(row, key_.data());
    keys_.insert(keys_.end(), key_.data(), key_.data() + keyLength_);
    ++count_;
  }

  void Flush() {
    if (count_ == 0) return;
    const size_t length = static_cast<size_t>(keyLength_);
    order_.resize(count_);
    for (size_t n = 0; n < count_; ++n)
      order_[n] = TEntry{Prefix(keys_.data() + n * length), static_cast<uint32_t>(n)};
    // Keys that compare by their bytes are told apart by their first eight bytes nearly always; the
    // rest of the key and then the scan order settle the others.
    std::sort(order_.begin(), order_.end(), [&](const TEntry& a, const TEntry& b) {
      if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
      const int c =
          target_.CompareKeys(keys_.data() + a.Row * length, keys_.data() + b.Row * length, keyLength_);
      return c != 0 ? c < 0 : a.Row < b.Row;
    });
    // In key order the rows lie anywhere in the buffer: each is asked for some appends ahead.
    constexpr size_t kAhead = 8;
    for (size_t n = 0; n < count_; ++n) {
      if (n + kAhead < count_) {
        const uint8_t* ahead = rows_.data() + order_[n + kAhead].Row * rowSize_;
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + rowSize_ - 1);
      }
      target_.AppendRecord(rows_.data() + order_[n].Row * rowSize_, false, false, true);
    }
    rows_.clear();
    keys_.clear();
    count_ = 0;
  }

 private:
  struct TEntry {
    uint64_t Prefix;
    uint32_t Row;
  };
  static constexpr size_t kBatchBytes = size_t{64} << 20;

  // The key's first bytes as a number that orders as they do, or 0 where only the full comparison
  // knows the order.
  uint64_t Prefix(const uint8_t* key) const {
    if (!bytewise_) return 0;
    uint64_t prefix = 0;
    const size_t length = std::min<size_t>(8, static_cast<size_t>(keyLength_));
    for (size_t n = 0; n < length; ++n) prefix |= uint64_t{key[n]} << (56 - 8 * n);
    return prefix;
  }

  TDataCursor& target_;
  size_t rowSize_;
  int32_t keyLength_;
  bool bytewise_;
  size_t capacity_ = 1;
  size_t count_ = 0;
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> keys_;
  std::vector<uint8_t> key_;
  std::vector<TEntry> order_;
};

// The best rows of an ORDER BY ... TOP n without an index, kept in memory while the scan runs: a
// max-heap on (key, scan order), so that a row sorting at or after the worst one kept costs one key
// comparison, and of rows with equal keys the ones met first stay, as the result's record-id key keeps
// them. The rows go into the result table in key order at the end.
class TTopRows {
 public:
  TTopRows(TDataCursor& target, int32_t limit)
      : target_(target),
        rowSize_(target.RecordSize()),
        keyLength_(ResultKeyLength(target)),
        limit_(static_cast<size_t>(std::max(limit, 0))) {
    key_.resize(kKeyBufferSize);
  }

  // The first key field is a column of the driver's record that the result row takes byte for byte
  // (`bytes` from `from` to `at`): a row is then judged on the driver's record before it is built.
  void KeyFromSource(uint16_t from, uint16_t at, size_t bytes) {
    probe_.assign(rowSize_, 0);
    probeKey_.assign(kKeyBufferSize, 0);
    probeFrom_ = from;
    probeAt_ = at;
    probeBytes_ = bytes;
    firstLength_ = target_.PartialKeyLength(1, 0);
    // A number's key bytes compare as one unsigned number, reversed when descending: no key to build.
    const TIndexDescriptor& key = target_.GetIndexDef(0);
    const TFieldDescriptor& field = *target_.GetFieldDef(key.FieldNumbers[0]);
    // The row takes the number whole, so its bytes are read where they lie in the driver's record.
    const size_t size = static_cast<size_t>(std::max(firstLength_ - 1, 0));
    const bool number = NumberKeyType(field.DataType) && (size == 2 || size == 4 || size == 8);
    numberSize_ = number && bytes == field.PhysicalSize + 1u ? size : 0;
    numberField_ = &field;
    descending_ = key.Descending[0] != 0;
  }

  // True for a row that cannot be kept: none are kept, or the rows kept are full and the driver's
  // record `source` sorts after the worst of them on the first key field alone (at or after it, when
  // that field is the whole key), which is what nearly every row of a long scan meets.
  bool Rejects(const uint8_t* source) {
    if (limit_ == 0) return true;
    if (probeBytes_ == 0 || order_.size() < limit_) return false;
    int c;
    if (numberSize_ != 0) {
      if (!worstRead_) {
        worst_ = ReadNumberKey(KeyAt(heap_.front()), numberSize_);
        worstRead_ = true;
      }
      const uint8_t* value = source + probeFrom_;
      probeKey_[0] = value[0] != 0 ? 1 : 0;
      FieldValueToKey(*numberField_, value + 1, probeKey_.data(), 0, false);
      const auto order = ReadNumberKey(probeKey_.data(), numberSize_) <=> worst_;
      c = order < 0 ? -1 : order > 0 ? 1 : 0;
      if (descending_) c = -c;
    } else {
      // The probe row holds nothing but the field, so its key's first field is the built row's.
      std::memcpy(probe_.data() + probeAt_, source + probeFrom_, probeBytes_);
      target_.BuildKey(probe_.data(), probeKey_.data());
      c = target_.CompareKeys(probeKey_.data(), KeyAt(heap_.front()), firstLength_);
    }
    return c > 0 || (c == 0 && firstLength_ >= keyLength_);
  }

  // Whether `limit` rows of the target fit the memory this keeps for them.
  static bool Fits(TDataCursor& target, int32_t limit) {
    const size_t perRow =
        target.RecordSize() + static_cast<size_t>(ResultKeyLength(target)) + sizeof(uint64_t);
    return limit >= 0 && static_cast<size_t>(limit) <= kMaxBytes / perRow;
  }

  void Offer(const uint8_t* row) {
    if (limit_ == 0) return;
    target_.BuildKey(row, key_.data());
    size_t slot;
    if (order_.size() < limit_) {
      slot = order_.size();
      rows_.resize(rows_.size() + rowSize_);
      keys_.resize(keys_.size() + static_cast<size_t>(keyLength_));
      sequence_.push_back(0);
    } else {
      // The new row comes after every row kept, so an equal key loses to the worst one.
      slot = heap_.front();
      if (target_.CompareKeys(key_.data(), KeyAt(slot), keyLength_) >= 0) return;
      std::pop_heap(heap_.begin(), heap_.end(), Before());
      heap_.pop_back();
    }
    worstRead_ = false;
    std::memcpy(rows_.data() + slot * rowSize_, row, rowSize_);
    std::memcpy(KeyAt(slot), key_.data(), static_cast<size_t>(keyLength_));
    sequence_[slot] = next_++;
    if (order_.size() < limit_) order_.push_back(static_cast<uint32_t>(slot));
    heap_.push_back(static_cast<uint32_t>(slot));
    std::push_heap(heap_.begin(), heap_.end(), Before());
  }

  void Flush() {
    std::sort(order_.begin(), order_.end(), Before());
    for (const uint32_t slot : order_)
      target_.AppendRecord(rows_.data() + slot * rowSize_, false, false, true);
    order_.clear();
    heap_.clear();
    rows_.clear();
    keys_.clear();
    sequence_.clear();
  }

 private:
  static constexpr size_t kMaxBytes = size_t{16} << 20;

  uint8_t* KeyAt(size_t slot) { return keys_.data() + slot * static_cast<size_t>(keyLength_); }

  // Key order, then scan order: the order of the result table's key.
  struct TBefore {
    TTopRows* Rows;
    bool operator()(uint32_t a, uint32_t b) const {
      const int c = Rows->target_.CompareKeys(Rows->KeyAt(a), Rows->KeyAt(b), Rows->keyLength_);
      return c != 0 ? c < 0 : Rows->sequence_[a] < Rows->sequence_[b];
    }
  };
  TBefore Before() { return TBefore{this}; }

  TDataCursor& target_;
  size_t rowSize_;
  int32_t keyLength_;
  size_t limit_;
  uint64_t next_ = 0;
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> keys_;
  std::vector<uint64_t> sequence_;
  std::vector<uint32_t> order_;  // the slots in use
  std::vector<uint32_t> heap_;   // the same slots, the worst first
  std::vector<uint8_t> key_;
  // The first key field taken from the driver's record; no bytes when it cannot be.
  std::vector<uint8_t> probe_;
  std::vector<uint8_t> probeKey_;
  size_t probeFrom_ = 0;
  size_t probeAt_ = 0;
  size_t probeBytes_ = 0;
  int32_t firstLength_ = 0;
  // A number as the first key field: its key size (0 for any other type) and the worst row's value.
  size_t numberSize_ = 0;
  const TFieldDescriptor* numberField_ = nullptr;
  bool descending_ = false;
  TNumberKey worst_{};
  bool worstRead_ = false;
};

}  // namespace

void TDataQuery::BuildResultRow(uint8_t* row) {
  TDataCursor& target = *TargetCursor;
  std::memset(row, 0, target.RecordSize());
  for (TResultField* item : PlainItems) {
    const auto* table = static_cast<const TSourceTable*>(item->SourceTable);
    if (item->FieldNumber < 0) {
      // RecordID: the header's own bytes, never NULL.
      uint8_t* slot = row + target.GetFieldDef(item->ResultFieldNumber)->RecordOffset;
      slot[0] = 1;
      PutInt32LE(slot + 1, TDataCursor::GetRecordID(table->Record.data()));
      continue;
    }
    const TFieldDescriptor& source = *table->Cursor->GetTableFieldDef(item->FieldNumber);
    const TFieldDescriptor& field = *target.GetFieldDef(item->ResultFieldNumber);
    if (source.DataType == fdBlob || field.DataType == fdBlob) {
      TExpToken& column = *item->Expression;
      EvaluateOnSourceRows(column);
      PutValue(target, item->ResultFieldNumber, row, column);
      continue;
    }
    // Same type and size: the value's bytes with their null byte.
    std::memcpy(row + field.RecordOffset, table->Record.data() + source.RecordOffset,
                std::min(field.PhysicalSize, source.PhysicalSize) + 1u);
  }
  for (TResultField* item : ExpressionItems) {
    TExpToken& expression = *item->Expression;
    EvaluateOnSourceRows(expression);
    PutValue(target, item->ResultFieldNumber, row, expression);
  }
}

bool TDataQuery::PlainRowsOnly() {
  plainSpans_.clear();
  if (SourceTables.size() != 1 || !ExpressionItems.empty()) return false;
  const TSourceTable* driver = FirstSourceTable();
  for (const TResultField* item : PlainItems) {
    if (item->SourceTable != driver) return false;
    const TFieldDescriptor& field = *TargetCursor->GetFieldDef(item->ResultFieldNumber);
    if (item->FieldNumber < 0) {
      plainSpans_.push_back({static_cast<uint32_t>(field.RecordOffset), 0, 0});
      continue;
    }
    const TFieldDescriptor& source = *driver->Cursor->GetTableFieldDef(item->FieldNumber);
    if (source.DataType == fdBlob || field.DataType == fdBlob) return false;
    plainSpans_.push_back({static_cast<uint32_t>(field.RecordOffset),
                           static_cast<uint32_t>(source.RecordOffset),
                           std::min(field.PhysicalSize, source.PhysicalSize) + 1u});
  }
  return true;
}

void TDataQuery::BuildPlainRow(const uint8_t* record, uint8_t* row) const {
  std::memset(row, 0, TargetCursor->RecordSize());
  for (const TPlainSpan& span : plainSpans_) {
    if (span.Length == 0) {
      row[span.To] = 1;
      PutInt32LE(row + span.To + 1, TDataCursor::GetRecordID(record));
    } else {
      std::memcpy(row + span.To, record + span.From, span.Length);
    }
  }
}

size_t TDataQuery::PlainRowReach() const {
  size_t reach = kRecordHeaderSize;
  for (const TPlainSpan& span : plainSpans_) reach = std::max<size_t>(reach, span.From + span.Length);
  return reach;
}

const TResultField* TDataQuery::FirstKeyColumn() const {
  if (SourceTables.size() != 1) return nullptr;
  const TSourceTable* driver = FirstSourceTable();
  const TIndexDescriptor& key = TargetCursor->GetIndexDef(0);
  if (key.FieldCount < 1) return nullptr;
  for (const TResultField* item : PlainItems) {
    if (item->ResultFieldNumber != key.FieldNumbers[0] || item->SourceTable != driver ||
        item->FieldNumber <= 0) {
      continue;
    }
    // BuildResultRow copies such a column's bytes as they stand.
    const bool blob = driver->Cursor->GetTableFieldDef(item->FieldNumber)->DataType == fdBlob ||
                      TargetCursor->GetFieldDef(item->ResultFieldNumber)->DataType == fdBlob;
    return blob ? nullptr : item;
  }
  return nullptr;
}

int32_t TDataQuery::RowLimit() const {
  int32_t limit = MaxRowCount >= 0 ? MaxRowCount : INT32_MAX;
  if (TopCount >= 0 && SetOperands.empty() && !HasHaving && !HasGroupBy && !Distinct &&
      (!HasOrderBy || OrderByIndexFound)) {
    limit = std::min(limit, TopCount);
  }
  return limit;
}

bool TDataQuery::RowLimitReached(int32_t produced) const {
  return produced >= RowLimit();
}

bool TDataQuery::TopRowsWhileScanning() const {
  return TopCount >= 0 && HasOrderBy && !OrderByIndexFound && SetOperands.empty();
}

void TDataQuery::InsertTopRow(uint8_t* row, uint8_t* spare) {
  TDataCursor& target = *TargetCursor;
  if (target.GetRecordCount() < TopCount) {
    target.AppendRecord(row, false, false, true);
    topLastKeyValid_ = false;
    return;
  }
  // Full: a row that sorts at or after the last row kept is dropped on a key comparison alone, which
  // is what nearly every row of a long scan meets.
  const int32_t length = target.PartialKeyLength(static_cast<int32_t>(OrderByItems.size()), 0);
  if (!topLastKeyValid_) {
    topLastKey_.resize(kKeyBufferSize);
    target.SetToEnd();
    if (target.GetPriorRecord(spare) != 0) return;
    target.BuildKey(spare, topLastKey_.data());
    topLastKeyValid_ = true;
  }
  keyScratchBytes_.resize(kKeyBufferSize);
  target.BuildKey(row, keyScratchBytes_.data());
  if (target.CompareKeys(keyScratchBytes_.data(), topLastKey_.data(), length) >= 0) return;
  target.AppendRecord(row, false, false, true);
  target.SetToEnd();
  if (target.GetPriorRecord(spare) == 0) target.DeleteRecord(spare, false);
  topLastKeyValid_ = false;
}

bool TDataQuery::GenerateRows() {
  if (JoinsPresent) return GenerateJoinedRows();
  TSourceTable& driver = *FirstSourceTable();
  TDataCursor& cursor = *driver.Cursor;
  TDataCursor& target = *TargetCursor;
  std::vector<uint8_t>& row = rowBytes_;
  std::vector<uint8_t>& spare = spareBytes_;
  row.assign(target.RecordSize(), 0);
  spare.assign(target.RecordSize(), 0);
  const bool keepIds = target.GetIndexDef(0).IsDefaultPrimary() && SourceTables.size() == 1;
  const bool topIndex = TopRowsWhileScanning();
  topLastKeyValid_ = false;
  if (topIndex) topLastKey_.assign(kKeyBufferSize, 0);
  const int step = Database().Session().ProgressStep();
  target.SetKeepRecordIDs(keepIds);
  struct TKeepIdsOff {
    TDataCursor& Cursor;
    ~TKeepIdsOff() { Cursor.SetKeepRecordIDs(false); }
  } keepOff{target};
  // A key range read its index; any other scan reads in the ORDER BY index or in physical order.
  if (!RangeApplied) cursor.SetIndexNumber(OrderByIndexFound ? OrderByIndexNumber : kPhysicalOrder);
  const int64_t total = cursor.GetRecordCount();
  int64_t counter = 1;
  int lastReported = 0;
  // The count at which the percent reaches the last report plus the step, so that a row costs no
  // division.
  const auto dueAt = [&](int reported) { return ((int64_t{reported} + step) * total + 99) / 100; };
  int64_t due = dueAt(0);
  const int32_t limit = RowLimit();
  int32_t produced = 0;
  int32_t lastPhysical = -1;
  if (ScanCondition != nullptr && !ContainsColumn(ScanCondition.get()) && !EvaluateScanCondition())
    return true;
  if (OuterJoinCondition != nullptr && !ContainsColumn(OuterJoinCondition.get()) &&
      !EvaluateOuterJoinCondition()) {
    return true;
  }
  // Rows with BLOBs hold open BLOBs until their append, so they go in one by one.
  std::optional<TSortedAppender> sorted;
  if (HasOrderBy && !OrderByIndexFound && TopCount < 0 && !BlobColumns && SetOperands.empty())
    sorted.emplace(target);
  std::optional<TTopRows> top;
  if (topIndex && !BlobColumns && TTopRows::Fits(target, TopCount)) {
    top.emplace(target, TopCount);
    if (const TResultField* column = FirstKeyColumn(); column != nullptr) {
      const TFieldDescriptor& source = *cursor.GetTableFieldDef(column->FieldNumber);
      const TFieldDescriptor& field = *target.GetFieldDef(column->ResultFieldNumber);
      top->KeyFromSource(source.RecordOffset, field.RecordOffset,
                         std::min(field.PhysicalSize, source.PhysicalSize) + 1u);
    }
  }
  // Plain rows without BLOBs wait to go in a batch at a time, their keys past the greatest as runs on
  // the rightmost leaf; a stopped scan's rows go in too.
  TPendingRows pending(target, row.size(), !BlobColumns && target.GetBlobFieldCount() == 0, pendingBytes_);
  const auto flush = [&] {
    if (sorted) sorted->Flush();
    if (top) top->Flush();
    pending.Flush();
  };
  // x IN (SELECT c ...) reads the index entries of c's values, one key range each, instead of the table;
  // every row read is still tested by the condition.
  uint16_t keyField = 0;
  const std::vector<int64_t>* keys = RangeApplied ? nullptr : SubQueryKeyRanges(keyField);
  size_t passes = keys != nullptr ? keys->size() : 1;
  // Before a UNION, INTERSECT or EXCEPT without ALL a duplicate row would only be deleted again: it
  // stays out, and each row kept goes in with the hash the merge compares by.
  mergeKeys_.reset();
  std::unique_ptr<TVisibleRowSet> distinct;
  if (!SetOperands.empty() && IsDistinctSetOperation(SetOperands.front()->SetOperation) && !BlobColumns &&
      !top && !topIndex && !sorted) {
    distinct = std::make_unique<TVisibleRowSet>(target, GroupMemoryLimit);
  }
  uint8_t* record = driver.Record.data();
  const bool batched = SourceTables.size() == 1 && cursor.GetBlobFieldCount() == 0;
  // Plain columns come straight from the record where the reader holds it: a long scan then copies the
  // few bytes it keeps instead of every record.
  const bool fromImage = batched && PlainRowsOnly();
  // Where the kept columns' bytes lie in the scanned record, when each is copied whole: a row whose key
  // the set holds already goes without being built.
  std::vector<uint32_t> keyAt;
  if (distinct && fromImage) {
    for (const auto& kept : distinct->Spans()) {
      // Plain names, which a lambda may capture under every compiler (clang 14 refuses a binding).
      const uint32_t offset = kept.first, length = kept.second;
      const auto span = std::find_if(plainSpans_.begin(), plainSpans_.end(),
                                     [&](const TPlainSpan& plain) { return plain.To == offset; });
      if (span == plainSpans_.end() || span->Length != length) {
        keyAt.clear();
        break;
      }
      keyAt.push_back(span->From);
    }
  }
  // Nothing else looking at the image, the scan copies no more of each record than the columns kept.
  const size_t leading =
      fromImage && ScanCondition == nullptr && OuterJoinCondition == nullptr && !top && !topIndex
          ? PlainRowReach()
          : 0;
  // A row is looked at where the reader holds it: only a row the condition accepts and the kept rows do
  // not reject is copied into the row buffer.
  TScannedRowTest accepts(*this, driver);
  const bool tested = ScanCondition != nullptr || OuterJoinCondition != nullptr;
  bool limited = false;
  // The distinct rows an index of the driver holds come off its leaves, each from the record that a scan
  // would meet first, in the scan's order: no record is read twice.
  std::vector<uint8_t> firsts;
  if (distinct && DistinctRecordsFromIndex(firsts)) {
    DistinctFromIndex = true;
    passes = 0;
    const size_t size = cursor.RecordSize();
    for (size_t at = 0; at < firsts.size(); at += size) {
      std::memcpy(record, firsts.data() + at, size);
      if (fromImage) {
        BuildPlainRow(record, row.data());
      } else {
        BuildResultRow(row.data());
      }
      if (keepIds) TDataCursor::SetRecordID(row.data(), TDataCursor::GetRecordID(record));
      ++produced;
      if (distinct && !distinct->Insert(row.data())) continue;
      TDataCursor::SetRecordHash(row.data(), target.ComputeRecordHash(row.data()));
      target.AppendRecord(row.data(), false, false, true);
      if (distinct && distinct->Full()) distinct.reset();
    }
  }
  for (size_t pass = 0; pass < passes && !limited; ++pass) {
    if (keys != nullptr) {
      uint8_t bytes[8];
      const int64_t key = (*keys)[pass];
      switch (cursor.GetTableFieldDef(keyField)->DataType) {
        case fdSmallInt:
          PutUInt16LE(bytes, static_cast<uint16_t>(key));
          break;
        case fdLargeInt:
          PutUInt64LE(bytes, static_cast<uint64_t>(key));
          break;
        default:
          PutInt32LE(bytes, static_cast<int32_t>(key));
          break;
      }
      cursor.PutTableField(keyField, RangeLow.data(), false, bytes);
      // A value the index does not hold costs one descent instead of a range; past the last key the
      // values left find nothing either.
      bool beyond = false;
      if (!cursor.HoldsKeyPrefix(RangeLow.data(), 1, beyond)) {
        if (beyond) break;
        continue;
      }
      cursor.SetRange(false, RangeLow.data(), 1, RangeLow.data(), 1, false);
    }
    TScanReader reader(cursor, record, batched, leading);
    reader.FromBegin();
    while (reader.Advance()) {
      const int32_t physical = reader.Physical();
      if (physical != lastPhysical && total > 0) {
        lastPhysical = physical;
        if (counter >= due) {
          const int percent = static_cast<int>(std::min<int64_t>(100, counter * 100 / total));
          lastReported = percent;
          due = dueAt(percent);
          if (ReportQueryProgress(percent)) {
            flush();
            return false;
          }
        }
        ++counter;
      }
      if (tested && !accepts.Accepts(reader.Image())) continue;
      if (produced >= limit) {
        limited = true;
        break;
      }
      if (top && top->Rejects(reader.Image())) {
        ++produced;
        continue;
      }
      if (distinct && !keyAt.empty() && distinct->ContainsAt(reader.Image(), keyAt)) {
        ++produced;
        continue;
      }
      if (fromImage) {
        BuildPlainRow(reader.Image(), row.data());
      } else {
        reader.Load();
        BuildResultRow(row.data());
      }
      if (keepIds)
        TDataCursor::SetRecordID(row.data(), TDataCursor::GetRecordID(fromImage ? reader.Image() : record));
      if (top) {
        top->Offer(row.data());
      } else if (topIndex) {
        InsertTopRow(row.data(), spare.data());
      } else if (sorted) {
        sorted->Add(row.data());
      } else if (distinct) {
        ++produced;
        if (!distinct->Insert(row.data())) continue;
        TDataCursor::SetRecordHash(row.data(), target.ComputeRecordHash(row.data()));
        target.AppendRecord(row.data(), false, false, true);
        // Past its budget the set is left and the merge takes the duplicates out as it would anyway.
        if (distinct->Full()) distinct.reset();
        continue;
      } else if (pending.Batched()) {
        pending.Add(row.data());
        if (pending.Full()) pending.Flush();
      } else {
        target.AppendRecord(row.data(), false, false, true);
      }
      if (BlobColumns) target.ReleaseRecordBlobs(row.data(), false);
      ++produced;
    }
  }
  flush();
  mergeKeys_ = std::move(distinct);
  if (lastReported != 100 && ReportQueryProgress(100)) return false;
  return true;
}

bool TDataQuery::GenerateIdentityRow() {
  TDataCursor& target = *TargetCursor;
  std::vector<uint8_t> row(target.RecordSize());
  target.InitRecord(row.data());
  uint8_t value[4];
  PutInt32LE(value, Database().Session().LastAutoIncValue());
  target.PutField(1, row.data(), false, false, value);
  target.AppendRecord(row.data(), false, false);
  return true;
}

}  // namespace vaskor
