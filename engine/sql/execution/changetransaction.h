// The transaction of a statement that changes many rows of one table: its own one, restricted to the
// table and committed every interval, when the database has none in progress. Invariant: an own
// transaction never outlives the statement; it is committed at the end or rolled back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/cursor.h"
#include "engine/sql/parsing/query.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {

// The transaction of INSERT ... SELECT, UPDATE and DELETE: their own one, committed every interval, when the
// database has none in progress; else the one in progress, which they never end.
class TDataQuery::TChangeTransaction {
 public:
  TChangeTransaction(TDataQuery& query, TDataCursor& cursor) : query_(query), cursor_(cursor) {
    TDataDirectory& database = cursor.Directory();
    own_ = !database.InTransaction();
    if (own_) {
      interval_ = query.CommitIntervalGiven ? query.CommitInterval : DefaultInterval();
      query.TransactionTables = std::vector<std::string>{cursor.TableName()};
      database.StartTransaction(false, *query.TransactionTables);
    } else if (query.CommitIntervalGiven) {
      interval_ = query.CommitInterval;
    }
    interval_ = std::max(interval_, 1);
  }
  ~TChangeTransaction() {
    if (own_ && !ended_) {
      try {
        cursor_.Directory().Rollback(false);
      } catch (...) {
      }
    }
  }

  // After each changed row.
  void RowChanged() {
    ++count_;
    query_.RowsAffected = count_;
    if ((own_ || query_.CommitIntervalGiven) && count_ % interval_ == 0) {
      cursor_.Directory().Commit(query_.Flush, false, false);
      cursor_.SaveChangeCounters();
    }
  }
  void Finish() {
    if (own_) {
      cursor_.Directory().Commit(query_.Flush, true, false);
      ended_ = true;
    }
    query_.RowsAffected = count_;
  }
  // An abort: the work since the last interval commit goes.
  void Abandon() {
    if (own_) {
      ended_ = true;
      cursor_.Directory().Rollback(false);
    }
    query_.RowsAffected = committed();
  }

 private:
  int32_t DefaultInterval() const {
    const TDataEngine& engine = cursor_.GetSession().DataEngine();
    const int64_t size = std::max<int64_t>(cursor_.RecordSize(), 1);
    return static_cast<int32_t>(std::min<int64_t>(int64_t{engine.MaxTableDataBufferSize()} * 2 / size,
                                                  engine.MaxTableDataBufferCount()));
  }
  // An abort undoes only an own transaction's rows since its last interval commit.
  int32_t committed() const { return own_ ? count_ - count_ % interval_ : count_; }

  TDataQuery& query_;
  TDataCursor& cursor_;
  bool own_ = false;
  bool ended_ = false;
  int32_t interval_ = 0;
  int32_t count_ = 0;
};

}  // namespace vaskor
