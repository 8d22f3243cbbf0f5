// A forked child process that steps in lock-step with the test through two pipes. Children are forked
// before the parent opens files (a child would share the parent's open file descriptions and locks).
// Every wait of the parent is bounded, so a fault fails the test instead of hanging it; a child waits for
// its parent's word as long as the parent lives, since a loaded machine may keep the parent for longer
// than any bound, and the parent's end of the pipe closes when it ends or ends the child.
#pragma once

#include <sys/types.h>

#include <functional>

namespace vaskor::test {

class TChildProcess {
 public:
  // Runs in the child; its result is the child's exit code (an exception ends the child with 99).
  using TBody = std::function<int(TChildProcess&)>;
  static constexpr int kWaitMs = 10000;

  explicit TChildProcess(const TBody& body);
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The child's process id (in the parent).
  pid_t Pid() const { return pid_; }
  // From either side: send a step marker (false when the other side is gone), or wait for one ('\0' from
  // Receive on a closed pipe or, in the parent, on time-out).
  bool Tell(char c);
  char Receive();
  bool Await(char c) { return Receive() == c; }
  // Child only: waits for no marker, only until the parent closes its end; for a child that stays in
  // some state until it is killed.
  void AwaitEnd();

  // Parent only: the child's exit code, or -1 when it did not end in time (it is then killed).
  int Finish();

 private:
  pid_t pid_ = -1;
  bool inChild_ = false;
  bool reaped_ = false;
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
};

}  // namespace vaskor::test
