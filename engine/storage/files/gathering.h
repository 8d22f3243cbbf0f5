// Writes that the sessions of this process hand to one another for a file: while one of them holds the
// file's write turn, the others queue what they want written, and the holder writes the queue under its
// one hold. Invariant: a queued write is marked done only once its outcome is set, and its owner owns it
// again from then on; at most one session holds the turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace vaskor {

// One queued write; the kinds of write derive from it.
struct TGatheredWrite {
  std::atomic<bool> Done{false};
  std::exception_ptr Failure;  // this write's own failure, set by whoever wrote it
};

class TWriteGathering {
 public:
  // Queues `write` and waits until it is done (false) or the turn is the caller's (true): the caller
  // then takes the file's lock, Takes the queue, writes it and Finishes, or Withdraws its write.
  bool Join(TGatheredWrite& write);
  // `own` and what else is queued, at most `most` in all, out of the queue into `group`, `own` first.
  void Take(TGatheredWrite& own, size_t most, std::vector<TGatheredWrite*>& group);
  // Marks the group done and gives the turn up.
  void Finish(const std::vector<TGatheredWrite*>& group);
  // The turn's holder gives up its own write alone (it could not take the lock): the others stay queued
  // for the next session to take the turn.
  void Withdraw(TGatheredWrite& own);

 private:
  // A turn passes on within microseconds, sooner than a sleeping thread wakes: a few waiters watch for a
  // while before they sleep.
  void Watch(const TGatheredWrite& write);
  void EndTurn();

  std::mutex lock_;
  std::condition_variable changed_;  // a write done, or the turn given up
  std::vector<TGatheredWrite*> waiting_;
  std::atomic<bool> busy_{false};  // a session holds the turn
  std::atomic<int32_t> watchers_{0};
  int32_t sleepers_ = 0;
};

}  // namespace vaskor
