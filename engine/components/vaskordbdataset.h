// The dataset bound by name to a database component of a session component: it finds the database when
// an operation needs it and keeps it for as long as any purpose (open cursor, table operation,
// definition reading, ...) holds it.
// Invariant: the database is held exactly while at least one purpose bit is set.
#pragma once

#include <cstdint>
#include <string>

#include "engine/components/vaskordataset.h"

namespace vaskor {

class TVASKORDatabase;

// Why the dataset holds its database.
enum TDatabasePurpose : int {
  dpOpenCursor = 0,
  dpTableOperation = 3,
  dpFieldDefs = 4,
  dpIndexDefs = 5,
  dpProvider = 6,
};

class TVASKORDBDataSet : public TVASKORDataSet {
 public:
  explicit TVASKORDBDataSet(TComponent* owner) : TVASKORDataSet(owner) {}
  ~TVASKORDBDataSet() override;

  const std::string& DatabaseName() const { return databaseName_; }
  // Closed dataset only; "Cannot perform this operation on an open database" while a purpose holds it.
  void SetDatabaseName(const std::string& value);
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);

  // Takes or releases the database for a purpose (0..15); returns whether the purpose held it before.
  virtual bool UseDatabase(int purpose, bool on);
  // The purposes (bit per purpose) that hold the database now.
  uint16_t Purposes() const { return purposes_; }
  virtual void CloseDataSet() { Close(); }
  // ---- Provider support: transactions on the bound database, held for purpose 6 from start to end.
  bool PSIsSQLBased() const { return false; }
  std::string PSGetQuoteChar() const { return "\""; }
  // The session and database of the names exist and the database is in a transaction.
  bool PSInTransaction() const;
  void PSStartTransaction();
  // Commits (flushing to disk) or rolls back; the database is released in any case.
  void PSEndTransaction(bool commit);

  // The bound database; none while no purpose holds it.
  TVASKORDatabase* Database() const { return database_; }

  // A database component of that name that joined the default session before the session it names
  // existed moves to that session, when the dataset's session has no database of the name.
  void RebindDefaultDatabase();

 protected:
  // The table name, database or session changed: the definitions read before are stale.
  virtual void DefinitionsChanged() {}

  void InternalOpen() override;
  void InternalClose() override;

 private:
  std::string databaseName_;
  std::string sessionName_;
  uint16_t purposes_ = 0;
  TVASKORDatabase* database_ = nullptr;
};

// Holds the dataset's database for one purpose for the lifetime of the guard, releasing only what it
// took.
class TDataSetDatabaseUse {
 public:
  TDataSetDatabaseUse(TVASKORDBDataSet& dataSet, int purpose)
      : dataSet_(dataSet), purpose_(purpose), held_(dataSet.UseDatabase(purpose, true)) {}
  ~TDataSetDatabaseUse() {
    if (!held_) dataSet_.UseDatabase(purpose_, false);
  }
  TDataSetDatabaseUse(const TDataSetDatabaseUse&) = delete;
  TDataSetDatabaseUse& operator=(const TDataSetDatabaseUse&) = delete;

 private:
  TVASKORDBDataSet& dataSet_;
  int purpose_;
  bool held_;
};

}  // namespace vaskor
