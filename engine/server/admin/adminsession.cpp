// The server's registry of administration sessions, the sweep of the dead ones, and the main-port
// sessions that an administrator disconnects or removes by handle. Invariant: a session with a live
// connection is let go by that connection itself, which gives back its user's connection and the
// connected count in the one place where they change.
#include <chrono>
#include <cmath>
#include <exception>

#include "engine/runtime/steps.h"
#include "engine/runtime/threadtimer.h"
#include "engine/server/admin/adminsession.h"
#include "engine/server/config/configmodel.h"
#include "engine/server/connections/basethread.h"
#include "engine/server/connections/serversession.h"
#include "engine/server/connections/threadcache.h"
#include "engine/server/dataserver.h"
#include "engine/server/logrecord.h"
#include "engine/storage/engine.h"
#include "platform/rtl/strutils.h"

namespace vaskor {
namespace {

// How long an administrator's request waits for a session's connection to let go.
constexpr auto kLetGoWait = std::chrono::seconds(5);
// The step in which a busy session is waited for.
constexpr auto kBusyStep = std::chrono::milliseconds(200);

}  // namespace

void TDataServer::TAdminSessionDelete::operator()(TAdminSession* session) const {
  delete session;
}

TAdminSession* TDataServer::CreateAdminSession(TBaseThread& thread) {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  uint32_t id = 0;
  for (bool taken = true; taken;) {
    id = engine_.Random(UINT32_MAX) + 1;
    taken = false;
    for (const auto& session : adminSessions_) taken = taken || session->SessionId() == id;
  }
  adminSessions_.push_back(std::unique_ptr<TAdminSession, TAdminSessionDelete>(new TAdminSession(id)));
  TAdminSession& session = *adminSessions_.back();
  session.Address = thread.ClientAddress();
  session.LastAddress = session.Address;
  session.ConnectTime = Now();
  session.LastUse = session.ConnectTime;
  session.Thread = &thread;
  session.ThreadId = thread.ThreadId();
  session.Encrypted = thread.Encrypted();
  session.ClientIdentity = thread.ClientIdentity();
  session.ClientId = thread.ClientId();
  thread.SetAdminSession(&session);
  return &session;
}

void TDataServer::LoginAdminSession(TAdminSession* session, const std::string& userName) {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  session->UserName = userName;
  session->LastUse = Now();
}

bool TDataServer::ReconnectAdminSession(TBaseThread& thread, uint32_t sessionId) {
  std::unique_lock<std::recursive_mutex> guard(adminRegistryLock_);
  const auto deadline = std::chrono::steady_clock::now() + kLetGoWait;
  for (;;) {
    TAdminSession* found = nullptr;
    for (const auto& entry : adminSessions_) {
      if (entry->SessionId() == sessionId && SameText(entry->ClientIdentity, thread.ClientIdentity()) &&
          entry->ClientId == thread.ClientId()) {
        found = entry.get();
      }
    }
    // Only a logged-in session outlives its connection; one without user is never taken over.
    if (found == nullptr || found->UserName.empty()) return false;
    if (found->Thread == nullptr) {
      found->Thread = &thread;
      found->ThreadId = thread.ThreadId();
      found->LastAddress = thread.ClientAddress();
      found->Encrypted = thread.Encrypted();
      found->LastUse = Now();
      thread.SetAdminSession(found);
      return true;
    }
    found->Thread->CloseConnection();
    if (adminDetached_.wait_until(guard, deadline) == std::cv_status::timeout) return false;
  }
}

bool TDataServer::DisconnectAdminSession(TAdminSession* session) {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  for (auto it = adminSessions_.begin(); it != adminSessions_.end(); ++it) {
    if (it->get() != session) continue;
    if (session->Thread != nullptr) session->Thread->SetAdminSession(nullptr);
    session->Thread = nullptr;
    session->ThreadId = 0;
    if (session->UserName.empty()) adminSessions_.erase(it);
    adminDetached_.notify_all();
    return true;
  }
  return false;
}

bool TDataServer::RemoveAdminSession(TAdminSession* session) {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  for (auto it = adminSessions_.begin(); it != adminSessions_.end(); ++it) {
    if (it->get() != session) continue;
    session->UserName.clear();
    if (session->Thread != nullptr) {
      session->Thread->SetAdminSession(nullptr);
      session->Thread->CloseConnection();
    }
    adminSessions_.erase(it);
    adminDetached_.notify_all();
    return true;
  }
  return false;
}

int32_t TDataServer::GetAdminSessionCount() {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  return static_cast<int32_t>(adminSessions_.size());
}

size_t TDataServer::ActiveAdminConnectionCount() {
  return adminThreads_->ActiveCount();
}

bool TDataServer::WaitForAdminConnectionsEnded(uint32_t timeoutMs) {
  return adminThreads_->WaitIdle(timeoutMs);
}

void TDataServer::FreeAdminSessions() {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  while (!adminSessions_.empty()) adminSessions_.pop_back();
}

// Same limit and lifetime as the main port's dead sessions: an administrator whose connection dropped
// must not hold a session for ever.
void TDataServer::SweepDeadAdminSessions(const TConfigSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(adminRegistryLock_);
  const TDateTime now = Now();
  uint32_t dead = 0;
  for (size_t i = 0; i < adminSessions_.size();) {
    TAdminSession& session = *adminSessions_[i];
    if (session.Thread != nullptr || !session.TryLock()) {
      ++i;
      continue;
    }
    ++dead;
    const int64_t idle = std::llround((now - session.LastUse) * 86400000.0) / 1000;
    if (dead <= settings.DeadSessionLimit &&
        (settings.DeadSessionLifetime == 0 || idle <= settings.DeadSessionLifetime)) {
      ++i;
      continue;
    }
    LogDeadSessionRemoved("Dead admin session removed", session.UserName, session.LastAddress,
                          session.SessionId());
    adminSessions_.erase(adminSessions_.begin() + static_cast<std::ptrdiff_t>(i));
    --dead;
  }
}

void TDataServer::SetSweepInterval(uint16_t seconds) {
  sweepTimer_->SetInterval(static_cast<uint32_t>(seconds) * 1000);
}

// ---------------------------------------------------------------------------------------------
// Main-port sessions by handle

bool TDataServer::DisconnectSessionById(uint32_t sessionId) {
  return LetGoSessionById(sessionId, false);
}

bool TDataServer::RemoveSessionById(uint32_t sessionId) {
  return LetGoSessionById(sessionId, true);
}

bool TDataServer::LetGoSessionById(uint32_t sessionId, bool remove) {
  std::unique_lock<std::recursive_mutex> guard(registryLock_);
  const auto deadline = std::chrono::steady_clock::now() + kLetGoWait;
  bool found = false;
  for (;;) {
    TServerSession* session = nullptr;
    for (const auto& entry : sessions_) {
      if (entry->SessionId() == sessionId) session = entry.get();
    }
    if (session == nullptr) return found;
    found = true;
    if (session->Thread != nullptr) {
      // Its own connection lets go: that is where the user's connection and the count are given back.
      session->Thread->CloseConnection();
      if (detached_.wait_until(guard, deadline) == std::cv_status::timeout) return true;
      continue;
    }
    // Dead already: nothing more to give back, and a disconnect has nothing more to do.
    if (!remove && session->ThreadId == 0 && !session->UserName.empty()) return true;
    if (!session->TryLock()) {
      detached_.wait_for(guard, kBusyStep);
      continue;
    }
    session->Unlock();
    return remove ? RemoveSession(session) : DisconnectSession(session);
  }
}

}  // namespace vaskor
