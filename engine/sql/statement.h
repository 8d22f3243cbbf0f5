// The SQL statement handle as far as its database needs it: the database frees every statement still
// registered with it when it closes, and re-points their callbacks when a client re-attaches.
// Invariant: FreeStatement never raises and runs its work once, however often it is called.
#pragma once

#include <cstdint>

#include "engine/runtime/safeobj.h"

namespace vaskor {

class TDataDirectory;

// One prepared or executed SQL statement of a database. Only the parts the database directory calls
// are here; the query, parser, verifier, parameter list and plan list come with the SQL engine.
class TQueryStatement : public TSafeObject {
 public:
  // A statement of `database`; a statement of a remote database carries the server's statement handle.
  explicit TQueryStatement(TDataDirectory& database, int32_t serverHandle = 0);
  // Frees what FreeStatement has not freed yet.
  ~TQueryStatement() override;

  TDataDirectory& Database() const { return database_; }
  int32_t ServerHandle() const { return serverHandle_; }
  void SetServerHandle(int32_t handle) { serverHandle_ = handle; }
  bool IsRemote() const;

  // Frees what the statement holds. A remote statement with a server handle sends REQUEST_FREESTMT
  // under the session's request lock while the session is connected (a lost connection is not brought
  // back for it), swallowing every error. The database frees the object afterwards.
  void FreeStatement() noexcept;
  bool Freed() const { return freed_; }

  // The owner object of the statement's callbacks (progress, status, log, data loss): the server thread
  // that serves them on a server, none otherwise.
  void SetCallbackOwner(void* thread) { callbackOwner_ = thread; }
  void* CallbackOwner() const { return callbackOwner_; }

 private:
  TDataDirectory& database_;
  int32_t serverHandle_ = 0;
  void* callbackOwner_ = nullptr;
  bool freed_ = false;
};

}  // namespace vaskor
