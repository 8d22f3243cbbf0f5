// A table a statement names: where it lives (its own database, a folder, "Memory", or a new temporary
// table in the session's private directory), the database use that reaches it and a cursor on it.
// Invariant: a release touches the database and the cursor only while the session still lists the
// database; a database the table holds a use of leaves that list only when the session ends.
#pragma once

#include <string>

#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {

class TNamedTable {
 public:
  TNamedTable() = default;
  ~TNamedTable() { Release(); }
  TNamedTable(const TNamedTable&) = delete;
  TNamedTable& operator=(const TNamedTable&) = delete;

  // Splits `name` into folder and table: a plain name is a table of the statement's own database, an
  // empty one a new temporary table. Opens nothing; what it held before is released.
  void Resolve(const std::string& name);
  // Opens the folder's database (the statement's own is `home`) and makes the cursor; nothing when the
  // cursor is there already. False, holding nothing, when the database is not a local one.
  bool Attach(TDataDirectory& home);
  // The cursor freed and the database use given back; after the session freed the database, only
  // forgotten.
  void Release() noexcept;

  // The table lives in a database the statement opened for it.
  bool InOwnDatabase() const { return !Folder.empty() || Temporary; }
  // The name had a folder ("Memory" for the in-memory database).
  bool HasFolder() const { return !Folder.empty(); }

  std::string Folder;
  std::string TableName;
  // A new table in the private directory, named when attached.
  bool Temporary = false;
  TDataDirectory* Database = nullptr;
  TDataCursor* Cursor = nullptr;

 private:
  TDataSession* session_ = nullptr;
  TSessionDatabase* ownDatabase_ = nullptr;
};

}  // namespace vaskor
