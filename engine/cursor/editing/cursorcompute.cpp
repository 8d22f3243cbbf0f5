// Computed fields: their expressions evaluated over a record image, the column reader through which
// the evaluator sees the cursor's fields, and the cursor as the evaluator's source table. Invariant: a
// computed value is written only inside the cursor's record size, behind the stored record, so neither
// the file nor the record hash ever sees it.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/cursor/cursor.h"
#include "engine/storage/tables/blobbuffer.h"

namespace vaskor {
namespace {

// Clears the computing flag however the evaluation ends, so that a failing expression never leaves the
// cursor unable to compute again.
class TComputingScope {
 public:
  explicit TComputingScope(TDataCursor& cursor) : cursor_(cursor) { cursor_.SetComputing(true); }
  ~TComputingScope() { cursor_.SetComputing(false); }
  TComputingScope(const TComputingScope&) = delete;
  TComputingScope& operator=(const TComputingScope&) = delete;

 private:
  TDataCursor& cursor_;
};

// Bytes of a narrow or wide string up to its terminator, at most `limit`.
size_t StringLength(const TFieldDescriptor& field, const uint8_t* data, size_t limit) {
  if (field.SubType != fsWideChar) return strnlen(reinterpret_cast<const char*>(data), limit);
  size_t length = 0;
  while (length + 1 < limit && (data[length] != 0 || data[length + 1] != 0)) length += 2;
  return length;
}

// The node's text as TEXTSEARCH sees it: up to the first zero byte, empty when NULL.
std::string_view NodeText(const TExpToken& node) {
  if (node.IsNull || node.Size() <= 0) return {};
  const auto* text = reinterpret_cast<const char*>(node.Value());
  return {text, strnlen(text, static_cast<size_t>(node.Size()))};
}

void EnsureCapacity(TExpToken& node, int32_t bytes) {
  if (bytes > node.Capacity()) node.SetCapacity(bytes);
}

}  // namespace

void TDataCursor::ReadColumn(void* cursor, const uint8_t* record, TExpToken& column) {
  static_cast<TDataCursor*>(cursor)->GetColumnValue(record, column);
}

void TDataCursor::GetColumnValue(const uint8_t* record, TExpToken& column) {
  if (column.SourceTable == nullptr) column.SourceTable = static_cast<TExpSourceTable*>(this);
  const bool tableNumbering = tableNumberedColumns_;
  const TFieldDescriptor& field = EditFieldDef(column.FieldNo, tableNumbering);
  CheckFieldInRecord(field);

  if (field.DataType == fdBlob) {
    const uint8_t* slot = record + field.RecordOffset;
    const bool memo = field.SubType == fsMemo;
    column.IsNull = slot[0] == 0;
    if (column.IsNull) {
      // The null byte follows the size: an empty value needs no BLOB opened.
      column.SetSize(memo ? 1 : 0);
      column.Value()[0] = 0;
      return;
    }
    // Opening writes a handle into the field and freeing puts the reference back: the caller's image
    // (never a constant one) is the same afterwards.
    auto* image = const_cast<uint8_t*>(record);
    const int32_t size = OpenBlob(column.FieldNo, image, false, true, tableNumbering, kBlobOpenReadOnly);
    try {
      column.SetSize(memo ? size + 1 : size);
      const int32_t read = GetBlob(column.FieldNo, image, tableNumbering, size, 0, column.Value());
      if (memo) {
        column.Value()[read] = 0;
        column.SetSize(read + 1);
      } else {
        column.SetSize(read);
      }
    } catch (...) {
      FreeBlob(column.FieldNo, image, false, tableNumbering);
      throw;
    }
    FreeBlob(column.FieldNo, image, false, tableNumbering);
    return;
  }

  bool isNull = false;
  if (field.DataType == fdString) {
    ReadFieldValue(field, record, isNull, nullptr);
    const uint8_t* data = record + field.RecordOffset + 1;
    const bool wide = field.SubType == fsWideChar;
    const size_t length = StringLength(field, data, field.PhysicalSize);
    const int32_t terminator = wide ? 2 : 1;
    column.SetSize(static_cast<int32_t>(length) + terminator);
    std::memcpy(column.Value(), data, length);
    std::memset(column.Value() + length, 0, static_cast<size_t>(terminator));
  } else {
    EnsureCapacity(column, field.PhysicalSize);
    ReadFieldValue(field, record, isNull, column.Value());
  }
  column.IsNull = isNull;
}

void TDataCursor::ComputeFields(uint8_t* record) {
  if (!hasComputedFields_ || computing_ || record == nullptr) return;
  TComputingScope scope(*this);
  // Outside a read (a field put into a record) a value read from the files takes the table read lock
  // on a cache miss; no bracket ends here to release it, so the computation does.
  const bool readLocked = HoldsReadLock();
  try {
    ComputeEachField(record);
  } catch (...) {
    if (!readLocked && HoldsReadLock()) {
      try {
        EndRead();
      } catch (...) {
      }
    }
    throw;
  }
  if (!readLocked && HoldsReadLock()) EndRead();
}

void TDataCursor::ComputeEachField(uint8_t* record) {
  for (const auto& definition : fieldDefs_) {
    const TFieldDescriptor& field = *definition;
    if (field.Computed == 0) continue;
    CheckFieldInRecord(field);
    const uint32_t id = field.ExpressionId;
    TExpToken* tree =
        id == 0 || id > computedExpressions_.size() ? nullptr : computedExpressions_[id - 1].get();
    if (tree != nullptr) EvaluateExpression(*tree, record, this, &TDataCursor::ReadColumn, localeId_);

    uint8_t* slot = record + field.RecordOffset;
    if (tree == nullptr || tree->IsNull || field.DataType == fdBlob) {
      // A BLOB field holds a reference into the BLOB file, which no computed value has: a value's bytes
      // taken for one would name blocks of another record.
      std::memset(slot, 0, field.PhysicalSize + 1u);
      continue;
    }
    if (tree->DataType == field.DataType) {
      // The field takes up to its physical size from the value, which may be shorter than that.
      EnsureCapacity(*tree, field.PhysicalSize);
      WriteFieldValue(field, record, false, true, tree->Value());
      continue;
    }
    TExpToken typed;
    typed.DataType = field.DataType;
    typed.SubType = field.SubType;
    typed.Scale = field.Decimals;
    typed.SetSize(field.PhysicalSize);
    AssignTyped(typed, *tree);
    if (typed.IsNull) {
      WriteFieldValue(field, record, false, true, nullptr);
    } else {
      EnsureCapacity(typed, field.PhysicalSize);
      WriteFieldValue(field, record, false, true, typed.Value());
    }
  }
}

uint32_t TDataCursor::AddComputedExpression(TExpToken* tree) {
  computedExpressions_.emplace_back(tree);
  return static_cast<uint32_t>(computedExpressions_.size());
}

bool TDataCursor::ExpTextSearch(const TExpToken& column, std::string_view words) {
  return MatchText(ColumnFieldName(column), NodeText(column), words, false) != 0;
}

int32_t TDataCursor::ExpTextOccurs(const TExpToken& column, std::string_view words) {
  return MatchText(ColumnFieldName(column), NodeText(column), words, true);
}

void TDataCursor::CheckFieldInRecord(const TFieldDescriptor& field) const {
  // A descriptor whose value would reach past the record is damage, never a reason to go beyond it.
  if (field.RecordOffset + 1 + field.PhysicalSize > recordSize_)
    Raise(VASKOR_HEADERCORRUPT, {.Field = field.Name});
}

std::string TDataCursor::ColumnFieldName(const TExpToken& column) const {
  // The text-index hooks know a field by the table's name for it, whatever case the expression used.
  const int32_t n = column.FieldNo;
  if (!byFieldNumber_ && !tableNumberedColumns_ && n >= 1 && static_cast<size_t>(n) <= fieldDefs_.size())
    return fieldDefs_[n - 1]->Name;
  return column.ColumnName;
}

}  // namespace vaskor
