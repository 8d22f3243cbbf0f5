// The worker threads of one server port: each accepted connection is served by a cached idle worker
// or a new one. Invariant: after `Stop` returns every connection of the port has ended and every
// worker has been joined, so nothing of the server runs on them any more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vaskor {

class TBaseThread;
class TConnectionIO;

class TThreadCache {
 public:
  using TFactory = std::function<std::unique_ptr<TBaseThread>()>;

  TThreadCache(TFactory factory, size_t cacheSize);
  ~TThreadCache();
  TThreadCache(const TThreadCache&) = delete;
  TThreadCache& operator=(const TThreadCache&) = delete;

  // Hands the connection to a worker; while stopping it is closed at once. When no thread can be
  // made for it, it is closed and the failure raised.
  void Start(std::unique_ptr<TConnectionIO> io);
  // Ends every connection and joins every worker; later connections are served again.
  void Stop();
  // Workers that serve a connection now.
  size_t ActiveCount();
  // Connections handed on whose worker has not seen them log in.
  size_t WaitingForLogin();
  // Room for one more connection that has not logged in while `limit` of them are served: the oldest
  // are told to end (`closed` of them), and the call waits at most `timeoutMs` until their workers have
  // let go, so the port's workers stay bounded. False when no room came in time. Only the port's
  // accept thread starts connections, so the room stays until its Start.
  bool MakeLoginRoom(size_t limit, uint32_t timeoutMs, size_t& closed);
  // Waits at most `timeoutMs` until no worker serves a connection; true when none does.
  bool WaitIdle(uint32_t timeoutMs);

 private:
  struct TWorker {
    std::unique_ptr<TBaseThread> Thread;
    std::unique_ptr<TConnectionIO> Pending;
    std::thread Runner;
    bool Busy = false;
    bool Finished = false;
    uint64_t Order = 0;    // of the connection it serves or is about to: lower is older
    bool Closing = false;  // that connection was told to end before its login
  };
  void Run(TWorker& worker);
  size_t IdleCount() const;
  // Lock held: the worker's connection has not logged in.
  static bool WaitsForLogin(const TWorker& worker);
  // Lock held: the worker is handed `io`, as a connection newer than all before.
  void Hand(TWorker& worker, std::unique_ptr<TConnectionIO> io);
  // Joins the workers that have ended (lock held; they no longer take it).
  void Reap();

  TFactory factory_;
  size_t cacheSize_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // a connection ended
  std::list<TWorker> workers_;
  bool stopping_ = false;
  uint64_t nextOrder_ = 0;
};

}  // namespace vaskor
