// Worker threads of a server port, kept for reuse up to the cache size.
// Invariant: a worker touches the cache's lists only under its lock and never holds it while it
// serves a connection.
#include "engine/server/connections/threadcache.h"

#include <chrono>
#include <vector>

#include "engine/server/connections/basethread.h"
#include "engine/server/connections/connectionio.h"

namespace vaskor {

TThreadCache::TThreadCache(TFactory factory, size_t cacheSize)
    : factory_(std::move(factory)), cacheSize_(cacheSize) {}

TThreadCache::~TThreadCache() {
  Stop();
}

size_t TThreadCache::IdleCount() const {
  size_t idle = 0;
  for (const TWorker& worker : workers_) idle += !worker.Busy && !worker.Finished && !worker.Pending ? 1 : 0;
  return idle;
}

void TThreadCache::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->Finished) {
      ++it;
      continue;
    }
    if (it->Runner.joinable()) it->Runner.join();
    it = workers_.erase(it);
  }
}

void TThreadCache::Start(std::unique_ptr<TConnectionIO> io) {
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_) {
    guard.unlock();
    io->Close();
    return;
  }
  Reap();
  for (TWorker& worker : workers_) {
    if (worker.Busy || worker.Finished || worker.Pending) continue;
    Hand(worker, std::move(io));
    wake_.notify_all();
    return;
  }
  TWorker& worker = workers_.emplace_back();
  try {
    worker.Thread = factory_();
    Hand(worker, std::move(io));
    worker.Runner = std::thread([this, &worker] { Run(worker); });
  } catch (...) {
    // No thread to be had (the system's limit): the connection is closed, the cache stays sound.
    std::unique_ptr<TConnectionIO> refused = std::move(worker.Pending);
    workers_.pop_back();
    guard.unlock();
    if (refused != nullptr) refused->Close();
    if (io != nullptr) io->Close();
    throw;
  }
}

void TThreadCache::Hand(TWorker& worker, std::unique_ptr<TConnectionIO> io) {
  // The worker is idle: a close asked of its last connection must not reach this one.
  worker.Thread->ForgetCloseBeforeLogin();
  worker.Pending = std::move(io);
  worker.Order = nextOrder_++;
  worker.Closing = false;
}

void TThreadCache::Run(TWorker& worker) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return worker.Pending != nullptr || stopping_; });
    if (worker.Pending == nullptr) break;
    std::unique_ptr<TConnectionIO> io = std::move(worker.Pending);
    worker.Busy = true;
    guard.unlock();
    worker.Thread->ClientExecute(std::move(io));
    guard.lock();
    worker.Busy = false;
    idle_.notify_all();
    if (stopping_ || IdleCount() >= cacheSize_) break;
  }
  worker.Finished = true;
}

void TThreadCache::Stop() {
  std::vector<std::thread> runners;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    for (TWorker& worker : workers_) worker.Thread->Terminate();
    wake_.notify_all();
    for (TWorker& worker : workers_) {
      if (worker.Runner.joinable()) runners.push_back(std::move(worker.Runner));
    }
  }
  for (std::thread& runner : runners) runner.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (TWorker& worker : workers_) {
    if (worker.Pending != nullptr) worker.Pending->Close();
  }
  workers_.clear();
  stopping_ = false;
}

bool TThreadCache::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return idle_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] {
    for (const TWorker& worker : workers_) {
      if (worker.Busy || worker.Pending != nullptr) return false;
    }
    return true;
  });
}

size_t TThreadCache::ActiveCount() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t active = 0;
  for (const TWorker& worker : workers_) active += worker.Busy ? 1 : 0;
  return active;
}

bool TThreadCache::WaitsForLogin(const TWorker& worker) {
  // A worker clears its flag before it lets its connection go, so a stale flag is never seen.
  return worker.Pending != nullptr || (worker.Busy && !worker.Thread->LoggedIn());
}

size_t TThreadCache::WaitingForLogin() {
  std::lock_guard<std::mutex> guard(lock_);
  size_t waiting = 0;
  for (const TWorker& worker : workers_) waiting += WaitsForLogin(worker) ? 1 : 0;
  return waiting;
}

bool TThreadCache::MakeLoginRoom(size_t limit, uint32_t timeoutMs, size_t& closed) {
  closed = 0;
  std::unique_lock<std::mutex> guard(lock_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t waiting = 0;
    size_t closing = 0;
    for (const TWorker& worker : workers_) {
      if (!WaitsForLogin(worker)) continue;
      ++waiting;
      closing += worker.Closing ? 1 : 0;
    }
    if (waiting < limit) return true;
    // Those told to end already make room once their workers let go; the oldest of the rest follow.
    while (waiting - closing >= limit) {
      TWorker* oldest = nullptr;
      for (TWorker& worker : workers_) {
        if (worker.Closing || !WaitsForLogin(worker)) continue;
        if (oldest == nullptr || worker.Order < oldest->Order) oldest = &worker;
      }
      if (oldest == nullptr) break;
      oldest->Closing = true;
      ++closing;
      ++closed;
      if (oldest->Pending != nullptr) {
        // Not taken up yet: it ends here, and its worker stays free.
        std::unique_ptr<TConnectionIO> io = std::move(oldest->Pending);
        io->Close();
        --waiting;
        --closing;
      } else if (!oldest->Thread->CloseBeforeLogin()) {
        --closed;  // it logged in meanwhile and is no longer waiting
      }
    }
    if (waiting < limit) return true;
    if (idle_.wait_until(guard, deadline) == std::cv_status::timeout) {
      size_t left = 0;
      for (const TWorker& worker : workers_) left += WaitsForLogin(worker) ? 1 : 0;
      return left < limit;
    }
  }
}

}  // namespace vaskor
