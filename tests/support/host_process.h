// The server host program run as a separate process, for tests that kill or outlive processes.
// Needs VASKOR_SERVER_HOST, the program's path, from the test target's definitions.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vaskor::test {

// Started with its arguments; it prints its port and process id, and is told to stop (SIGTERM) when
// this goes.
class THostProcess {
 public:
  explicit THostProcess(const std::string& arguments) {
    pipe_ = popen((std::string(VASKOR_SERVER_HOST) + " " + arguments).c_str(), "r");
    if (pipe_ != nullptr && std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = 0;
  }
  ~THostProcess() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_ != nullptr) pclose(pipe_);
  }
  THostProcess(const THostProcess&) = delete;
  THostProcess& operator=(const THostProcess&) = delete;
  int32_t Port() const { return port_; }

 private:
  FILE* pipe_ = nullptr;
  int32_t port_ = 0;
  int pid_ = 0;
};

}  // namespace vaskor::test
