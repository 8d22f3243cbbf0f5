// The SQL statement handle's part in the life of its database (see statement.h). Invariant: freeing a
// statement never raises, so a database can free all of its statements even when the server is gone.
#include "engine/sql/statement.h"

#include "engine/storage/sharing/directory.h"
#include "engine/storage/sharing/requests.h"
#include "engine/storage/sharing/session.h"

namespace vaskor {

TQueryStatement::TQueryStatement(TDataDirectory& database, int32_t serverHandle)
    : database_(database), serverHandle_(serverHandle) {}

TQueryStatement::~TQueryStatement() {
  FreeStatement();
}

bool TQueryStatement::IsRemote() const {
  return database_.Session().IsRemote();
}

void TQueryStatement::FreeStatement() noexcept {
  if (freed_) return;
  freed_ = true;
  if (serverHandle_ == 0) return;
  TDataSession& session = database_.Session();
  if (!session.IsRemote() || !session.Connected()) return;
  try {
    TRemoteCall call(session);
    session.SetRequestCode(REQUEST_FREESTMT);
    session.BeginRequest();
    session.Request().WriteInt32(serverHandle_);
    session.FinishRequest();
    session.SendAndReceive();
    session.CheckReply();
  } catch (...) {
    // The server frees the statement with the session at the latest.
  }
  serverHandle_ = 0;
}

}  // namespace vaskor
