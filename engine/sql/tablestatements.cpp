// Preparation and execution of the table statements: CREATE, ALTER and DROP TABLE, CREATE and DROP
// INDEX, EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE and RENAME TABLE.
#include "engine/sql/query.h"

#include <string>

namespace vaskor {

void TDataQuery::PrepareTableStatement() {
  RaiseExecutionError("Preparation of " + std::string(StatementKindName(StatementKind)) +
                      " statements is not available");
}

void TDataQuery::ExecuteTableStatement() {
  RaiseExecutionError("Execution of " + std::string(StatementKindName(StatementKind)) +
                      " statements is not available");
}

}  // namespace vaskor
