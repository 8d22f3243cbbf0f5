// The database-bound dataset (see vaskordbdataset.h).
// Invariant: a purpose is marked only once the database was found and opened for it.
#include "engine/components/vaskordbdataset.h"

#include "engine/components/engineinstance.h"
#include "engine/components/vaskordatabase.h"
#include "engine/components/vaskorsession.h"
#include "engine/runtime/paths.h"
#include "platform/dataset/dberror.h"

namespace vaskor {

TVASKORDBDataSet::~TVASKORDBDataSet() {
  Close();
  // A definition reader interrupted by an exception still released its purpose; this is the last
  // safety net for the database reference.
  if (database_ != nullptr) {
    // Whatever bits are left are reduced to that of purpose 0, so the single release below lets go
    // of the database.
    purposes_ = 1;
    UseDatabase(0, false);
  }
}

void TVASKORDBDataSet::SetDatabaseName(const std::string& value) {
  // While the component is being loaded the name is stored as it stands, without checks or
  // notifications.
  if (HasState(csLoading)) {
    databaseName_ = value;
    return;
  }
  // Normalised before the comparison, so the same path written with other separators is no change.
  std::string name = NormalizePathSeparators(value);
  if (name == databaseName_) return;
  CheckInactive();
  if (database_ != nullptr) DatabaseError("Cannot perform this operation on an open database");
  databaseName_ = name;
  DefinitionsChanged();
}

void TVASKORDBDataSet::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  CheckInactive();
  sessionName_ = value;
  DefinitionsChanged();
}

// Counts holders as bits. Purposes 0 and 3 together give 9; releasing 0 leaves 8 and the database
// stays open, releasing 3 leaves 0 and closes it. The result lets a caller release only what it
// took itself.
bool TVASKORDBDataSet::UseDatabase(int purpose, bool on) {
  const uint16_t bit = static_cast<uint16_t>(1u << (purpose & 15));
  const bool held = (purposes_ & bit) != 0;
  if (on && !held) {
    if (purposes_ == 0) {
      RebindDefaultDatabase();
      TVASKORSession* session = GetEngineInstance().FindSession(sessionName_);
      TVASKORDatabase* database = session->OpenDatabase(databaseName_);
      database_ = database;
      database_->RegisterClient(this);
    }
    // Marked after opening, so a failed open leaves no purpose behind.
    purposes_ |= bit;
  } else if (!on && held) {
    purposes_ &= static_cast<uint16_t>(~bit);
    if (purposes_ == 0 && database_ != nullptr) {
      TVASKORDatabase* database = database_;
      // Cleared before the calls below, so anything they trigger already sees the dataset without
      // a database.
      database_ = nullptr;
      database->UnRegisterClient(this);
      if (TVASKORSession* session = database->Session(); session != nullptr) session->CloseDatabase(database);
    }
  }
  return held;
}

void TVASKORDBDataSet::RebindDefaultDatabase() {
  TVASKORSession* session = GetEngineInstance().LookupSession(sessionName_);
  TVASKORSession* fallback = GetDefaultSession();
  if (session == nullptr || session == fallback || fallback == nullptr) return;
  if (session->FindDatabase(databaseName_) != nullptr) return;
  if (TVASKORDatabase* database = fallback->FindDatabase(databaseName_); database != nullptr)
    database->BindSession(false);
}

// Looks the names up without opening or holding anything; a missing session or database simply
// means no transaction.
bool TVASKORDBDataSet::PSInTransaction() const {
  TVASKORSession* session = GetEngineInstance().LookupSession(sessionName_);
  TVASKORDatabase* database = session != nullptr ? session->FindDatabase(databaseName_) : nullptr;
  return database != nullptr && database->InTransaction();
}

void TVASKORDBDataSet::PSStartTransaction() {
  const bool held = UseDatabase(dpProvider, true);
  try {
    database_->StartTransaction();
  } catch (...) {
    // A purpose that was held before this call stays held, because it belongs to an earlier start.
    if (!held) UseDatabase(dpProvider, false);
    throw;
  }
}

void TVASKORDBDataSet::PSEndTransaction(bool commit) {
  // Commit and rollback use this copy; the purpose is released on both paths, after the work or
  // its error.
  TVASKORDatabase* database = database_;
  try {
    if (database == nullptr) DatabaseErrorFmt("Database '%s' has no active transaction", databaseName_);
    if (commit)
      database->Commit(true);
    else
      database->Rollback();
  } catch (...) {
    UseDatabase(dpProvider, false);
    throw;
  }
  UseDatabase(dpProvider, false);
}

void TVASKORDBDataSet::InternalOpen() {
  UseDatabase(dpOpenCursor, true);
  try {
    TVASKORDataSet::InternalOpen();
  } catch (...) {
    UseDatabase(dpOpenCursor, false);
    throw;
  }
}

void TVASKORDBDataSet::InternalClose() {
  // The reverse of opening: the cursor closes while its database is still held.
  TVASKORDataSet::InternalClose();
  UseDatabase(dpOpenCursor, false);
}

}  // namespace vaskor
