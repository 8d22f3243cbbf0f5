// The target of a table statement: the cursor it works on, the database that holds it, and the field
// and index descriptors that preparation builds for creation, index creation or restructure.
// Invariant: a cursor in a folder of its own never outlives the step that attached it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/cursor/maintenance/worktable.h"
#include "engine/runtime/fielddesc.h"
#include "engine/sql/parsing/query.h"
#include "engine/sql/planning/namedtable.h"
#include "engine/storage/tables/indexdesc.h"
#include "engine/storage/tables/indexfile.h"

namespace vaskor {

struct TDataQuery::TTableTarget : TNamedTable {
  TTableTarget() = default;

  // A cursor in a folder of its own lasts one step: a statement kept prepared holds no other
  // database open between its steps.
  bool AttachedForOneStep() const { return InOwnDatabase(); }

  // Fields in table order; the primary index at 0, `IndexCount` secondary ones from 1, full text at 31.
  std::vector<TFieldDescriptor> Fields;
  std::array<TIndexDescriptor, kIndexSlotCount> Indexes{};
  int32_t IndexCount = 0;
  // ALTER TABLE: the statement changes the table.
  bool RestructureNeeded = false;
};

// The target cursor opened for a scope: closed at its end however the scope ends. `Close` at the end
// of the work lets a failing close be seen; after a failure the first error is the one that counts.
class TOpenedTarget {
 public:
  explicit TOpenedTarget(TDataCursor& cursor) : cursor_(cursor) { cursor_.OpenCursor(); }
  ~TOpenedTarget() {
    Quietly([&] { cursor_.CloseCursor(); });
  }
  TOpenedTarget(const TOpenedTarget&) = delete;
  TOpenedTarget& operator=(const TOpenedTarget&) = delete;

  void Close() { cursor_.CloseCursor(); }

 private:
  TDataCursor& cursor_;
};

}  // namespace vaskor
