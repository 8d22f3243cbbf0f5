// The queue of writes the sessions of a process hand to the holder of a file's write turn (see
// gathering.h).
#include "engine/storage/files/gathering.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vaskor {

namespace {

// Waiters that watch a turn at once; the others sleep at once.
constexpr int32_t kMostTurnWatchers = 8;
// How long a waiter watches: a group of appends is written within tens of microseconds.
constexpr std::chrono::microseconds kTurnWatch{100};

void PauseSpin() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

bool TWriteGathering::Join(TGatheredWrite& write) {
  std::unique_lock lock(lock_);
  waiting_.push_back(&write);
  for (;;) {
    if (write.Done.load(std::memory_order_acquire)) return false;
    if (!busy_.load(std::memory_order_relaxed)) {
      busy_.store(true, std::memory_order_relaxed);
      return true;
    }
    lock.unlock();
    Watch(write);
    lock.lock();
    if (write.Done.load(std::memory_order_acquire) || !busy_.load(std::memory_order_relaxed)) continue;
    ++sleepers_;
    changed_.wait(lock);
    --sleepers_;
  }
}

void TWriteGathering::Watch(const TGatheredWrite& write) {
  if (watchers_.fetch_add(1) < kMostTurnWatchers) {
    const auto stop = std::chrono::steady_clock::now() + kTurnWatch;
    for (bool over = false; !over;) {
      for (int spin = 0; spin < 512 && !over; ++spin) {
        over = write.Done.load(std::memory_order_acquire) || !busy_.load(std::memory_order_acquire);
        PauseSpin();
      }
      if (over || std::chrono::steady_clock::now() >= stop) break;
      std::this_thread::yield();
    }
  }
  watchers_.fetch_sub(1);
}

void TWriteGathering::Take(TGatheredWrite& own, size_t most, std::vector<TGatheredWrite*>& group) {
  const std::lock_guard lock(lock_);
  group.push_back(&own);
  for (TGatheredWrite* write : waiting_) {
    if (group.size() >= most) break;
    if (write != &own) group.push_back(write);
  }
  std::erase_if(waiting_, [&group](const TGatheredWrite* write) {
    return std::find(group.begin(), group.end(), write) != group.end();
  });
}

void TWriteGathering::Finish(const std::vector<TGatheredWrite*>& group) {
  const std::lock_guard lock(lock_);
  for (TGatheredWrite* write : group) write->Done.store(true, std::memory_order_release);
  EndTurn();
}

void TWriteGathering::Withdraw(TGatheredWrite& own) {
  const std::lock_guard lock(lock_);
  std::erase(waiting_, &own);
  own.Done.store(true, std::memory_order_release);
  EndTurn();
}

void TWriteGathering::EndTurn() {
  busy_.store(false, std::memory_order_release);
  if (sleepers_ > 0) changed_.notify_all();
}

}  // namespace vaskor
