// The accept loop of one server port.
// Invariant: the loop ends only after `Deactivate` asked it to, so a port that stays bound keeps
// accepting once a failure (descriptors or memory running out) has passed, and a client that is
// accepted is always handed on or closed, never dropped with its handle open.
#include "engine/server/connections/serverlistener.h"

#include <chrono>
#include <utility>

namespace vaskor {

TServerListener::~TServerListener() {
  Deactivate();
}

bool TServerListener::Activate(const std::string& address, int32_t port) {
  if (Active()) return true;
  if (!listener_.Listen(address, port)) {
    lastError_ = listener_.LastError();
    listener_.Close();
    return false;
  }
  lastError_ = 0;
  port_ = listener_.LocalPort();
  {
    std::lock_guard<std::mutex> guard(pauseLock_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Execute(); });
  return true;
}

void TServerListener::Deactivate() {
  if (!Active()) return;
  {
    std::lock_guard<std::mutex> guard(pauseLock_);
    stopping_ = true;
  }
  pauseWake_.notify_all();
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
  listener_.Close();
  port_ = 0;
}

bool TServerListener::PauseBeforeRetry() {
  std::unique_lock<std::mutex> guard(pauseLock_);
  return !pauseWake_.wait_for(guard, std::chrono::milliseconds(kAcceptRetryMs), [this] { return stopping_; });
}

void TServerListener::Execute() {
  int32_t reported = 0;
  for (;;) {
    std::unique_ptr<TSocket> client = listener_.Accept(kWaitForever);
    if (client == nullptr) {
      {
        std::lock_guard<std::mutex> guard(pauseLock_);
        if (stopping_) return;
      }
      const int32_t error = listener_.LastError();
      // A client gone before it was taken, or a signal: the next one can be taken at once.
      if (error == WSAEWOULDBLOCK || error == WSAECONNABORTED || error == WSAEINTR) continue;
      // Anything else (descriptors, buffers or memory exhausted) passes once connections end; the
      // client stays queued meanwhile, and the pause keeps the loop from spinning on it.
      if (error != reported && onAcceptError_) {
        try {
          onAcceptError_(error);
        } catch (...) {
          // The log failing must not end the port's loop.
        }
      }
      reported = error;
      if (!PauseBeforeRetry()) return;
      continue;
    }
    reported = 0;
    if (!onAccept_) {
      client->Close();
      continue;
    }
    try {
      onAccept_(std::move(client));
    } catch (...) {
      // The handler closes and logs what it could not take on; the port goes on.
    }
  }
}

}  // namespace vaskor
