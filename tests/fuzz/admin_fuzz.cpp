// libFuzzer entry for one administration connection fed with frames and no socket: any finding (a reply
// that is not a whole frame, a budget, session or user connection left behind, an exception) aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "tests/support/server_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = vaskor::test::ServeUntrustedAdminFrames(std::span<const uint8_t>(data, size));
  if (!broken.empty()) {
    std::fprintf(stderr, "finding: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
