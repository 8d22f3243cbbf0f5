// The shared table object (see table.h), so far only the state its buffered files use.
// Invariant: a table belongs to exactly one session for its whole life.
#include "engine/storage/table.h"

#include <utility>

#include "engine/storage/session.h"

namespace vaskor {

TDataTable::TDataTable(TDataSession& session, std::string databaseName, std::string tableName)
    : session_(session), databaseName_(std::move(databaseName)), tableName_(std::move(tableName)) {}

bool TDataTable::IsRemote() const {
  return session_.IsRemote();
}

}  // namespace vaskor
