// An administration-port session: who logged in, the connection attached to it and the lock the
// registry tries before it frees one. It owns no engine session.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rtl/datetime.h"

namespace vaskor {

class TBaseThread;

class TAdminSession {
 public:
  explicit TAdminSession(uint32_t sessionId) : sessionId_(sessionId) {}
  TAdminSession(const TAdminSession&) = delete;
  TAdminSession& operator=(const TAdminSession&) = delete;

  uint32_t SessionId() const { return sessionId_; }
  // Held by a reconnect that takes the session over; the registry only tries it.
  bool TryLock() {
    if (!lock_.try_lock()) return false;
    lock_.unlock();
    return true;
  }

  // 0 while no connection is attached: then the session is dead when it has a user name.
  uint32_t ThreadId = 0;
  TBaseThread* Thread = nullptr;  // set and cleared under the administration registry lock
  std::string UserName;
  std::string Address;
  std::string LastAddress;
  std::string ClientIdentity;
  uint32_t ClientId = 0;
  bool Encrypted = false;
  TDateTime ConnectTime = 0;
  TDateTime LastUse = 0;

 private:
  uint32_t sessionId_;
  std::mutex lock_;
};

}  // namespace vaskor
