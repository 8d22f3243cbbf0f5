// How many random statements a differential test runs, and from which seed: a bounded number in CI,
// as many as asked through the environment on demand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vaskor::test {

struct DifferentialRun {
  int Cases = 0;
  uint32_t FirstSeed = 1;
};

inline DifferentialRun ReadDifferentialRun(const char* casesVariable, const char* seedVariable,
                                           int defaultCases) {
  const char* casesText = std::getenv(casesVariable);
  const char* seedText = std::getenv(seedVariable);
  DifferentialRun run;
  run.Cases = casesText != nullptr ? std::max(1, std::atoi(casesText)) : defaultCases;
  if (seedText != nullptr) run.FirstSeed = static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10));
  return run;
}

}  // namespace vaskor::test
