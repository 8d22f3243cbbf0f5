// One pass of the server configuration reader over untrusted bytes, for the randomized test and the
// libFuzzer target alike. Invariant: bytes may only end in a coded engine error or in a configuration
// that writes back and reads again to the same bytes; anything else is reported as a finding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vaskor::test {

// The password the exercise's files are keyed with.
inline constexpr char kExercisePassword[] = "exercise";

// The bytes read as a whole file and, as a plain body, with the version gates of 4.04, 4.22 and 4.32.
// Empty when all held, else what broke.
std::string ReadConfigurationBytes(std::span<const uint8_t> bytes);

// Seeds for mutation: a plain body of every item kind, and the same as a whole file.
std::vector<uint8_t> SampleConfigurationBody();
std::vector<uint8_t> SampleConfigurationFile();

}  // namespace vaskor::test
