// One connection of an in-process server fed with untrusted frames and no socket, for the randomized
// test and the libFuzzer target alike. Invariant: whatever the bytes, the connection ends without a
// crash and everything it sent is a sequence of whole, padded, signed frames; anything else is a finding.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vaskor {
class TFrameWriter;
}

namespace vaskor::test {

// The first byte chooses a prologue of well-formed frames (bit 0: connect, bit 1: login, bit 2: open
// the database, bit 3: open the in-memory database, bit 4: create a cursor); the rest follows as sent.
// Empty when all held, else what broke.
std::string ServeUntrustedFrames(std::span<const uint8_t> input);

// Seeds: the prologue flags, then real client frames of the requests this server serves.
std::vector<std::vector<uint8_t>> SampleServerInputs();

// One request of a seed: its code and the items after the code.
struct TSampleFrame {
  uint16_t Code = 0;
  std::function<void(TFrameWriter&)> Items;
};
// A seed of several requests after the prologue `flags` (used while SampleServerInputs builds its list).
std::vector<uint8_t> SampleInput(uint8_t flags, const std::vector<TSampleFrame>& frames);
// Seeds of table and index maintenance and of the server information and procedure requests.
std::vector<std::vector<uint8_t>> SampleTableInputs();

// The administration port's connection fed with untrusted frames. The first byte chooses the prologue
// (bit 0: the encrypted connect, bit 1: the login of an administrator); what follows is sent as it is,
// and the frames of the prologue and the seeds are encrypted as a real client's would be. Empty when
// all held, else what broke.
std::string ServeUntrustedAdminFrames(std::span<const uint8_t> input);
// Seeds: real frames of every administration request; without `withFolders` none that makes a
// database folder, so that mutated paths cannot make folders outside the test's own.
std::vector<std::vector<uint8_t>> SampleAdminInputs(bool withFolders = true);

}  // namespace vaskor::test
