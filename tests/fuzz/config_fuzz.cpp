// libFuzzer entry for the server configuration file: any finding (an exception other than a coded
// engine error, or a configuration that does not write back the same) aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "tests/support/config_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken = vaskor::test::ReadConfigurationBytes(std::span<const uint8_t>(data, size));
  if (!broken.empty()) {
    std::fprintf(stderr, "finding: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
