// What a database directory needs of a statement it owns, so that the storage floor keeps the statements
// of a database without knowing the SQL floor; `TQueryStatement` implements it.
#pragma once

namespace vaskor {

class TDirectoryStatement {
 public:
  virtual ~TDirectoryStatement() = default;
  // Frees what the statement holds. Never raises.
  virtual void FreeStatement() noexcept = 0;
  // Points the owner object of the statement's callbacks at a new server thread.
  virtual void SetCallbackOwner(void* thread) = 0;
};

}  // namespace vaskor
