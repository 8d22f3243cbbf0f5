// The helpers of the operations that build a table in a work database: the database handles and the
// second cursor they open, released however the operation ends. Invariant: a release never raises, so
// the failure that ended the operation is the one its caller sees.
#pragma once

#include "engine/cursor/cursor.h"
#include "engine/runtime/steps.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {

// The session's database handles that an operation opened, closed again however it ends.
class TDatabaseUse {
 public:
  explicit TDatabaseUse(TDataSession& session) : session_(session) {}
  ~TDatabaseUse() { Close(); }
  TDatabaseUse(const TDatabaseUse&) = delete;
  TDatabaseUse& operator=(const TDatabaseUse&) = delete;

  void Set(TSessionDatabase* database) { database_ = database; }
  TDataDirectory& Get() const { return static_cast<TDataDirectory&>(*database_); }
  void Close() noexcept {
    if (database_ == nullptr) return;
    TSessionDatabase* database = database_;
    database_ = nullptr;
    Quietly([&] { session_.CloseDatabase(database); });
  }

 private:
  TDataSession& session_;
  TSessionDatabase* database_ = nullptr;
};

// A second cursor of an operation, freed however the operation ends.
class TWorkCursor {
 public:
  TWorkCursor() = default;
  ~TWorkCursor() { Free(); }
  TWorkCursor(const TWorkCursor&) = delete;
  TWorkCursor& operator=(const TWorkCursor&) = delete;

  void Set(TDataCursor* cursor) { cursor_ = cursor; }
  TDataCursor* operator->() const { return cursor_; }
  TDataCursor& operator*() const { return *cursor_; }
  void Free() noexcept {
    if (cursor_ == nullptr) return;
    TDataCursor* cursor = cursor_;
    cursor_ = nullptr;
    cursor->FreeCursor();
    cursor->Destroy();
  }

 private:
  TDataCursor* cursor_ = nullptr;
};

}  // namespace vaskor
