// One listening port of the server and the thread that accepts its clients.
// Invariant: after `Deactivate` returns the accept thread has ended and the port is closed, so no
// client is accepted, or handed on, once the listener has stopped; before that, no failure of one
// accept ends the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/net/socket.h"

namespace vaskor {

class TServerListener {
 public:
  // Takes over an accepted client.
  using TAcceptHandler = std::function<void(std::unique_ptr<TSocket> client)>;
  // Told of an accept that failed (a Windows Sockets number), once per run of the same failure;
  // the loop tries again after `kAcceptRetryMs`.
  using TAcceptErrorHandler = std::function<void(int32_t error)>;
  static constexpr uint32_t kAcceptRetryMs = 100;

  TServerListener() = default;
  ~TServerListener();
  TServerListener(const TServerListener&) = delete;
  TServerListener& operator=(const TServerListener&) = delete;

  void SetOnAccept(TAcceptHandler handler) { onAccept_ = std::move(handler); }
  void SetOnAcceptError(TAcceptErrorHandler handler) { onAcceptError_ = std::move(handler); }
  // Binds (empty address: all addresses; port 0: one the system picks) and starts accepting. False
  // with `LastError` (a Windows Sockets number) when the port cannot be bound.
  bool Activate(const std::string& address, int32_t port);
  // Wakes and joins the accept thread and closes the port; nothing on an inactive listener.
  void Deactivate();
  bool Active() const { return listener_.IsOpen(); }
  // The bound port, 0 while inactive.
  int32_t Port() const { return port_; }
  int32_t LastError() const { return lastError_; }

 private:
  void Execute();
  // Waits the retry pause; false when the listener is being stopped.
  bool PauseBeforeRetry();

  TListenSocket listener_;
  std::thread thread_;
  TAcceptHandler onAccept_;
  TAcceptErrorHandler onAcceptError_;
  int32_t port_ = 0;
  int32_t lastError_ = 0;
  std::mutex pauseLock_;
  std::condition_variable pauseWake_;
  bool stopping_ = false;  // under pauseLock_
};

}  // namespace vaskor
