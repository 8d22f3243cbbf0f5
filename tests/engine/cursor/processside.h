// One process's side of a cursor test across processes: its own engine, session and database on the
// shared folder, and at most one open cursor. Every lock wait is bounded (retries of 1 ms), so a side
// that cannot get a lock fails instead of hanging; the side is built after the fork, never before.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/cursor/cursor.h"
#include "engine/storage/sharing/directory.h"
#include "engine/storage/engine.h"
#include "engine/storage/sharing/session.h"

namespace vaskor::test {

// How often a side retries a lock, 1 ms apart.
struct TSideWaits {
  int32_t TableRetries = 2;  // the table read and write locks
  int32_t TransRetries = 0;  // the transaction lock; 0 keeps the engine's default
  int32_t SessionRetries = 2;
};

// Few and short, so refusals come fast.
constexpr TSideWaits kShortWaits{.TableRetries = 2, .TransRetries = 2, .SessionRetries = 2};
// Long enough for the other process's writes to finish.
constexpr TSideWaits kPatientWaits{.TableRetries = 5000, .TransRetries = 0, .SessionRetries = 200};

struct TProcessSide {
  TProcessSide(const std::string& folder, const TSideWaits& waits) {
    Engine.SetEngineSignature("VASKOR_TEST");
    Engine.SetTableReadLockRetryCount(waits.TableRetries);
    Engine.SetTableReadLockWaitTime(1);
    Engine.SetTableWriteLockRetryCount(waits.TableRetries);
    Engine.SetTableWriteLockWaitTime(1);
    if (waits.TransRetries > 0) {
      Engine.SetTableTransLockRetryCount(waits.TransRetries);
      Engine.SetTableTransLockWaitTime(1);
    }
    Engine.Start("vaskor.lck", TServerSettings{});
    Session = Engine.CreateSession();
    Session->SetLockRetryCount(waits.SessionRetries);
    Session->SetLockWaitTime(1);
    Db = std::make_unique<TDataDirectory>(*Session, "Shop", folder);
  }
  ~TProcessSide() {
    if (Cursor != nullptr) Cursor->FreeCursor();
    Db.reset();
    Engine.Stop();
  }
  TProcessSide(const TProcessSide&) = delete;
  TProcessSide& operator=(const TProcessSide&) = delete;

  TDataCursor& Open(const std::string& table) {
    Cursor = TDataCursor::Create(*Db);
    Cursor->SetTableName(table);
    Cursor->OpenCursor();
    return *Cursor;
  }

  TDataEngine Engine;
  TDataSession* Session = nullptr;
  std::unique_ptr<TDataDirectory> Db;
  TDataCursor* Cursor = nullptr;
};

}  // namespace vaskor::test
