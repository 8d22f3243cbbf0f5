// MD5 (RFC 1321): the engine's 16-byte digests (signature, passwords, record hashes, markers).
// A finished context is wiped, so a digest cannot be read twice from one context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vaskor {

using TMD5Digest = std::array<uint8_t, 16>;

struct TMD5Context {
  uint32_t State[4];
  uint32_t Count[2];  // message length in bits, low word first
  uint8_t Buffer[64];
};

void MD5Init(TMD5Context& context);
void MD5Update(TMD5Context& context, const void* bytes, size_t length);
TMD5Digest MD5Final(TMD5Context& context);

TMD5Digest MD5DigestString(std::string_view text);
TMD5Digest MD5DigestBuffer(const void* bytes, size_t length);
// The digests of `count` buffers of `length` bytes each into `digests`: eight at a time side by side, so
// that the processor works on independent chains where one digest leaves it waiting on one.
void MD5DigestBuffers(const uint8_t* const* buffers, size_t count, size_t length, TMD5Digest* digests);
bool SameDigest(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace vaskor
