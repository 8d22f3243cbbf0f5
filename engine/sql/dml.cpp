// Preparation and execution of INSERT, UPDATE and DELETE over one table. Invariant: a statement that
// fails before its first write leaves the target table as it was.
#include <string>

#include "engine/sql/query.h"

namespace vaskor {

void TDataQuery::PrepareInsert() {
  RaiseExecutionError("Preparation of INSERT statements is not available");
}

void TDataQuery::PrepareUpdate() {
  RaiseExecutionError("Preparation of UPDATE statements is not available");
}

void TDataQuery::PrepareDelete() {
  RaiseExecutionError("Preparation of DELETE statements is not available");
}

void TDataQuery::ExecuteInsert() {
  RaiseExecutionError("Execution of INSERT statements is not available");
}

void TDataQuery::ExecuteUpdate() {
  RaiseExecutionError("Execution of UPDATE statements is not available");
}

void TDataQuery::ExecuteDelete() {
  RaiseExecutionError("Execution of DELETE statements is not available");
}

}  // namespace vaskor
