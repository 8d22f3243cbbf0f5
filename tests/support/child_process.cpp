#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace vaskor::test {

namespace {

bool SendByte(int fd, char c) {
  for (;;) {
    const ssize_t put = write(fd, &c, 1);
    if (put == 1) return true;
    if (put < 0 && errno == EINTR) continue;
    return false;
  }
}

char ReceiveByte(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, timeoutMs);
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) return '\0';
  char c = '\0';
  return read(fd, &c, 1) == 1 ? c : '\0';
}

}  // namespace

TChildProcess::TChildProcess(const TBody& body) {
  // A marker for a child that has ended fails its Tell instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(toChild_, O_CLOEXEC) != 0 || pipe2(toParent_, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(toChild_[1]);
    close(toParent_[0]);
    inChild_ = true;
    int code = 99;
    try {
      code = body(*this);
    } catch (const std::exception& error) {
      // The test sees only the lost pipe; say why here.
      std::fprintf(stderr, "child %d ended by an exception: %s\n", static_cast<int>(getpid()), error.what());
    } catch (...) {
      std::fprintf(stderr, "child %d ended by an exception\n", static_cast<int>(getpid()));
    }
    // _exit: no test-framework teardown may run twice.
    _exit(code);
  }
  close(toChild_[0]);
  close(toParent_[1]);
}

TChildProcess::~TChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(toChild_[1]);
  close(toParent_[0]);
}

bool TChildProcess::Tell(char c) { return SendByte(inChild_ ? toParent_[1] : toChild_[1], c); }

char TChildProcess::Receive() {
  return inChild_ ? ReceiveByte(toChild_[0], -1) : ReceiveByte(toParent_[0], kWaitMs);
}

void TChildProcess::AwaitEnd() {
  // Bounded by the parent's life: its end of the pipe closes with it.
  for (;;) {
    char c = '\0';
    const ssize_t got = read(toChild_[0], &c, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

int TChildProcess::Finish() {
  for (int waited = 0; waited < kWaitMs; waited += 5) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(5000);
  }
  return -1;
}

}  // namespace vaskor::test
