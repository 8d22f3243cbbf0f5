// A record or page of a table's cache, pinned while held and released however the holder leaves.
// Invariant: a held unit is released exactly once, by Reset or by the destructor.
#pragma once

#include "engine/storage/sharing/table.h"

namespace vaskor {

template <class TUnit>
class TPinned {
 public:
  explicit TPinned(TDataTable& table, TUnit* unit = nullptr) : table_(table), unit_(unit) {}
  TPinned(const TPinned&) = delete;
  TPinned& operator=(const TPinned&) = delete;
  ~TPinned() { Reset(nullptr); }

  TUnit* Get() const { return unit_; }
  TUnit* operator->() const { return unit_; }
  uint8_t* Data() const { return unit_->Data(); }
  // Releases the unit held (if any) and holds `unit` instead.
  void Reset(TUnit* unit) {
    if (unit_ != nullptr) Release(unit_);
    unit_ = unit;
  }

 private:
  void Release(TRecord* record) { table_.ReleaseRecord(record); }
  void Release(TPage* page) { table_.ReleasePage(page); }

  TDataTable& table_;
  TUnit* unit_;
};

using TPinnedRecord = TPinned<TRecord>;
using TPinnedTreePage = TPinned<TPage>;

}  // namespace vaskor
