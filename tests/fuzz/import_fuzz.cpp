// libFuzzer entry for delimited texts: any finding (an exception other than a coded engine error) aborts
// with its description, so the fuzzer keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/transfer_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vaskor::test::TTransferExercise exercise;
  const std::string broken = exercise.ImportText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!broken.empty()) {
    std::fprintf(stderr, "finding: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
