// The cursor's active index: choosing it by number or name, its description and the index questions
// that the other cursor operations ask. Invariant: a switch that fails leaves the former active index
// and its description untouched, since the new description is complete before it is stored.
#include <algorithm>
#include <array>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/table.h"
#include "platform/rtl/strutils.h"

namespace vaskor {

TActiveIndexDesc TDataCursor::DescribeIndex(uint8_t number) {
  TActiveIndexDesc description;
  description.Number = number;
  if (number == kPhysicalOrder || number == kNoActiveIndex) return description;
  if (number >= kIndexSlotCount) Raise(VASKOR_INVALIDINDEXNAME, {.Index = std::to_string(number)});

  FillIndexDescription(description, number);
  return description;
}

// The fields are resolved before anything is written, so a failure leaves the former description
// whole; past the fields a description holds nothing, as a fresh one does.
void TDataCursor::FillIndexDescription(TActiveIndexDesc& description, uint8_t number) {
  const TIndexDescriptor& index = OpenedTable().GetIndexDef(number);
  const size_t count = std::min<size_t>(index.FieldCount, kMaxIndexKeyFields);
  std::array<const TFieldDescriptor*, kMaxIndexKeyFields> fields;
  for (size_t i = 0; i < count; ++i) {
    fields[i] = GetTableFieldDef(index.FieldNumbers[i]);
    // Key building reads every key field through its definition: one that names no field is damage.
    if (fields[i] == nullptr) {
      Raise(VASKOR_HEADERCORRUPT,
            {.Index = index.Name.empty() ? std::string(kPrimaryIndexMessageName) : index.Name});
    }
  }
  const size_t previous = description.FieldCount;
  description.Number = number;
  description.Name = index.Name;
  description.KeySize = index.KeySize;
  description.FieldCount = static_cast<uint8_t>(count);
  description.FieldNumbers = index.FieldNumbers;
  description.Unique = index.Unique != 0;
  description.Compression = index.Compression;
  description.DescendingOption = index.DescendingOption != 0;
  description.CaseInsensitive = index.CaseInsensitive != 0;
  description.NoKeyStatistics = index.NoKeyStatistics != 0;
  for (size_t i = 0; i < count; ++i) {
    description.Fields[i] = fields[i];
    description.Descending[i] = index.Descending[i] != 0;
  }
  for (size_t i = count; i < previous; ++i) {
    description.Fields[i] = nullptr;
    description.Descending[i] = false;
  }
}

void TDataCursor::LoadActiveIndex() {
  activeIndex_ = DescribeIndex(activeIndex_.Number);
}

void TDataCursor::SetActiveIndex(uint8_t number) {
  if (number == activeIndex_.Number) return;
  // A slot is described in place: the optimizer switches indexes for every node it plans.
  if (number < kIndexSlotCount) {
    FillIndexDescription(activeIndex_, number);
  } else {
    activeIndex_ = DescribeIndex(number);
  }
  if (number == kPhysicalOrder) filters_.Filtering = true;
}

void TDataCursor::RecomputeFiltering() {
  filters_.Filtering = filters_.Active || IsPhysicalOrder();
}

void TDataCursor::SetIndexNumber(uint8_t number) {
  if (number == activeIndex_.Number) return;
  BeginRead();
  try {
    ClearRange();
    SetActiveIndex(number);
    RecomputeFiltering();
    RefreshRangeAndFilters();
    Reposition();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

void TDataCursor::SetIndexName(const std::string& name) {
  // While no index is chosen the cursor has no index name to match, as in physical order.
  const bool chosen = activeIndex_.Number != kPhysicalOrder && activeIndex_.Number != kNoActiveIndex;
  if (chosen && SameText(name, activeIndex_.Name)) return;
  TDataTable& table = OpenedTable();
  int32_t found = -1;
  for (int32_t n = 0; n <= table.GetIndexCount(); ++n) {
    if (SameText(table.GetIndexDef(n).Name, name)) {
      found = n;
      break;
    }
  }
  if (found < 0) Raise(VASKOR_INVALIDINDEXNAME, {.Index = name});
  if (IsRemote()) {
    RemoteSetIndexName(name, static_cast<uint8_t>(found));
    return;
  }
  BeginRead();
  try {
    ClearRange();
    SetActiveIndex(static_cast<uint8_t>(found));
    RecomputeFiltering();
    RefreshRangeAndFilters();
    Reposition();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

int32_t TDataCursor::GetBookmarkSize() const {
  return IsPhysicalOrder() ? kPhysicalBookmarkSize : activeIndex_.KeySize;
}

int32_t TDataCursor::GetIndexCount() {
  return table_ != nullptr ? table_->GetIndexCount() : 0;
}

void TDataCursor::SetIndexCount(int32_t count) {
  OpenedTable().SetIndexCount(count);
}

bool TDataCursor::HasDefaultPrimaryIndex() {
  return OpenedTable().HasDefaultPrimaryIndex();
}

const TIndexDescriptor& TDataCursor::GetIndexDef(int32_t n) {
  return OpenedTable().GetIndexDef(n);
}

void TDataCursor::SetIndexDef(int32_t n, const TIndexDescriptor& descriptor) {
  OpenedTable().SetIndexDef(n, descriptor);
  if (n == activeIndex_.Number) LoadActiveIndex();
}

void TDataCursor::UpdateIndexDef(int32_t n, const TIndexDescriptor& descriptor) {
  OpenedTable().UpdateIndexDef(n, descriptor);
  if (n == activeIndex_.Number) LoadActiveIndex();
}

bool TDataCursor::IndexExists(const std::string& name) {
  return OpenedTable().IndexNameExists(name);
}

}  // namespace vaskor
