// A database server in a process of its own for tests and longer runs: a server engine with its
// configuration in a temporary folder, listening on 127.0.0.1 only, with the configured database
// "Shop" (table "orders") and user "mara". It prints "port pid" on one line and stops by itself after
// a bounded time, or at SIGTERM or SIGINT, whichever comes first.
//
//   vaskor_server_host [seconds (1..3600, default 60)] [dead-session limit] [sweep interval]
//                      [patient table locks (1, default) or short ones (0)]
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/support/server_fixture.h"

namespace {

int Argument(int argc, char** argv, int index, int fallback, int low, int high) {
  if (argc <= index) return fallback;
  return std::clamp(std::atoi(argv[index]), low, high);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = Argument(argc, argv, 1, 60, 1, 3600);
  const int deadLimit = Argument(argc, argv, 2, 64, 0, 65535);
  const int sweep = Argument(argc, argv, 3, 30, 1, 65535);
  const bool patient = Argument(argc, argv, 4, 1, 0, 1) == 1;

  // The signals are waited for, not handled, so the stop runs on the main thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vaskor::test::TServerHost host({}, [&](vaskor::TConfigSettings& settings) {
    settings.DeadSessionLimit = static_cast<uint16_t>(deadLimit);
    settings.SweepInterval = static_cast<uint16_t>(sweep);
  });
  // Clients that work on one table side by side need patient locks: under load a hold outlasts the
  // short retries. A client that expects a conflict needs short ones: a patient wait for a lock that
  // is not given back lasts seconds, and under load longer than the client waits for its answer.
  if (patient) vaskor::test::UsePatientTableLocks(host.Engine());
  vaskor::test::CreateTableFiles(host.ShopPath(), "orders");
  std::printf("%d %d\n", host.Port(), static_cast<int>(getpid()));
  std::fflush(stdout);

  const timespec limit{seconds, 0};
  sigtimedwait(&signals, nullptr, &limit);
  host.Stop();
  return 0;
}
