// The table object that every cursor of one table in one database shares. For now a deliberately tiny
// stand-in holding only what the buffer cache of its files reads and sets; the full object replaces it.
// Invariant: the written flag, once set by a write to one of the table's files, stays set while it is open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/password.h"

namespace vaskor {

class TDataCursor;
class TDataSession;

class TDataTable {
 public:
  // Asked by the cache on a miss: did another process change the table's files? The cursor behind it
  // takes the table read lock, re-reads the headers and, on a change, drops the caches. The cursor may
  // be null for the table's own fetches. Kept as a callback so the cache needs no cursor definition.
  using TChangeCheck = std::function<bool(TDataCursor* cursor)>;

  TDataTable(TDataSession& session, std::string databaseName, std::string tableName);
  TDataTable(const TDataTable&) = delete;
  TDataTable& operator=(const TDataTable&) = delete;

  TDataSession& Session() const { return session_; }
  const std::string& DatabaseName() const { return databaseName_; }
  const std::string& TableName() const { return tableName_; }
  // The table's files live on the session's server and are never cached here.
  bool IsRemote() const;

  // Opened without sharing: the cache may then write from eviction and rebuild its write order.
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value) { exclusive_ = value; }
  // Inside a transaction the table's writes wait for the commit.
  bool InTransaction() const { return inTransaction_; }
  void SetInTransaction(bool value) { inTransaction_ = value; }
  // The table was written since it was opened.
  bool Written() const { return written_; }
  void SetWritten(bool value) { written_ = value; }
  void MarkWritten() { written_ = true; }

  // An encrypted table's files encrypt everything after their headers with the table's password, which
  // the table uses but does not own. Null when the table is not encrypted.
  bool Encrypted() const { return encrypted_; }
  void SetEncrypted(bool value) { encrypted_ = value; }
  TDataPassword* Password() const { return password_; }
  void SetPassword(TDataPassword* password) { password_ = password; }
  // Stand-in for the session's password list: the passwords the table may try when it opens.
  void SetPasswordCandidates(std::vector<TDataPassword*> candidates) { candidates_ = std::move(candidates); }
  // The first candidate whose cipher turns the 16 stored check bytes into its own digest becomes the
  // table's password; false when none does.
  bool FindPassword(const uint8_t* checkValue) {
    for (TDataPassword* candidate : candidates_) {
      if (candidate != nullptr && candidate->MatchesDigest(checkValue)) {
        password_ = candidate;
        return true;
      }
    }
    return false;
  }

  // Without a check set, the files are taken as unchanged.
  void SetChangeCheck(TChangeCheck check) { changeCheck_ = std::move(check); }
  bool CheckTableChanged(TDataCursor* cursor) const { return changeCheck_ ? changeCheck_(cursor) : false; }

 private:
  TDataSession& session_;
  std::string databaseName_;
  std::string tableName_;
  bool exclusive_ = false;
  bool inTransaction_ = false;
  bool written_ = false;
  bool encrypted_ = false;
  TDataPassword* password_ = nullptr;
  std::vector<TDataPassword*> candidates_;
  TChangeCheck changeCheck_;
};

}  // namespace vaskor
