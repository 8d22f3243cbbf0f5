// Resolution and release of the tables statements name: one rule for SELECT INTO, result tables and
// the table statements. Invariant: nothing here reads a database the session has already freed.
#include "engine/sql/planning/namedtable.h"

#include <utility>

#include "engine/cursor/maintenance/worktable.h"
#include "engine/runtime/paths.h"

namespace vaskor {
namespace {

// The session lists the database; compared by address only, never read.
bool SessionHolds(const TDataSession& session, const TSessionDatabase* database) {
  for (size_t i = 0; i < session.DatabaseCount(); ++i) {
    if (session.DatabaseAt(i) == database) return true;
  }
  return false;
}

}  // namespace

void TNamedTable::Resolve(const std::string& name) {
  Release();
  Folder.clear();
  TableName.clear();
  Temporary = name.empty();
  const size_t separator = name.find_last_of("\\/:");
  if (separator == std::string::npos) {
    TableName = name;
    return;
  }
  // "C:t" names the drive's folder; "folder\" loses its trailing separators but "\" stays a folder.
  std::string folder = name.substr(0, name[separator] == ':' || separator == 0 ? separator + 1 : separator);
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  Folder = std::move(folder);
  TableName = name.substr(separator + 1);
}

bool TNamedTable::Attach(TDataDirectory& home) {
  if (Cursor != nullptr) return true;
  TDataSession& session = home.Session();
  if (!InOwnDatabase()) {
    Database = &home;
  } else {
    TSessionDatabase* opened = nullptr;
    if (Temporary) {
      opened = session.OpenPrivateDatabase();
    } else if (IsMemoryDatabase(Folder)) {
      opened = session.OpenDatabase("Memory", "", true, false, false);
    } else {
      opened = session.OpenDatabase(Folder, Folder, false, false, false);
    }
    session_ = &session;
    ownDatabase_ = opened;
    Database = dynamic_cast<TDataDirectory*>(opened);
    if (Database == nullptr) {
      Release();
      return false;
    }
  }
  try {
    if (Temporary && TableName.empty()) {
      TableName = Database->GetUniqueTableName(true);
      TableName = TableName.substr(0, TableName.rfind('.'));
    }
    Cursor = TDataCursor::Create(*Database);
    Cursor->SetTableName(TableName);
  } catch (...) {
    Release();
    throw;
  }
  return true;
}

void TNamedTable::Release() noexcept {
  TDataCursor* cursor = std::exchange(Cursor, nullptr);
  Database = nullptr;
  TSessionDatabase* own = std::exchange(ownDatabase_, nullptr);
  TDataSession* session = std::exchange(session_, nullptr);
  if (own == nullptr) {
    // The statement's own database outlives its statements; while it frees them it keeps its cursors.
    if (cursor != nullptr) cursor->Destroy();
    return;
  }
  // Freed with the session (or with itself, when it is the statement's own): its cursors went too.
  if (!SessionHolds(*session, own)) return;
  if (cursor != nullptr) cursor->Destroy();
  Quietly([&] { session->CloseDatabase(own); });
}

}  // namespace vaskor
