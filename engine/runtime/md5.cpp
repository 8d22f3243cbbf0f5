// MD5 as RFC 1321 defines it: four rounds of sixteen steps over 64-byte blocks, the length in bits
// appended little-endian. MD5Final wipes the context, so no key material outlives a digest.
#include "engine/runtime/md5.h"

#include <cstddef>
#include <cstring>

#include "engine/runtime/md5lanes.h"

namespace vaskor {

namespace {

void Transform(uint32_t state[4], const uint8_t* block) {
  TLanes<1> lanes[4] = {{state[0]}, {state[1]}, {state[2]}, {state[3]}};
  Transform<1>(lanes, &block);
  for (int i = 0; i < 4; ++i) state[i] = lanes[i].V[0];
}

// Eight messages side by side, with the widest vectors the processor has: the wider ones rotate in one
// instruction and hold the eight lanes of a word in one register.
constexpr size_t kLanes = 8;
using TLaneDigests = void (*)(const uint8_t* const*, size_t, uint8_t (*)[16]);

TLaneDigests PickLaneDigests() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return LaneDigestsAvx512;
  if (__builtin_cpu_supports("avx2")) return LaneDigestsAvx2;
#endif
  return LaneDigests<kLanes>;
}

}  // namespace

void MD5Init(TMD5Context& context) {
  context.State[0] = 0x67452301;
  context.State[1] = 0xEFCDAB89;
  context.State[2] = 0x98BADCFE;
  context.State[3] = 0x10325476;
  context.Count[0] = 0;
  context.Count[1] = 0;
  std::memset(context.Buffer, 0, sizeof(context.Buffer));
}

void MD5Update(TMD5Context& context, const void* bytes, size_t length) {
  if (length == 0) return;
  const auto* input = static_cast<const uint8_t*>(bytes);
  size_t used = (context.Count[0] >> 3) & 63;
  uint64_t bits = (uint64_t(context.Count[1]) << 32 | context.Count[0]) + (uint64_t(length) << 3);
  context.Count[0] = uint32_t(bits);
  context.Count[1] = uint32_t(bits >> 32);

  if (used != 0) {
    size_t fill = 64 - used;
    if (length < fill) {
      std::memcpy(context.Buffer + used, input, length);
      return;
    }
    std::memcpy(context.Buffer + used, input, fill);
    Transform(context.State, context.Buffer);
    input += fill;
    length -= fill;
  }
  // Whole blocks straight from the input.
  for (; length >= 64; input += 64, length -= 64) Transform(context.State, input);
  if (length != 0) std::memcpy(context.Buffer, input, length);
}

TMD5Digest MD5Final(TMD5Context& context) {
  uint8_t lengthBytes[8];
  StoreLittle32(lengthBytes, context.Count[0]);
  StoreLittle32(lengthBytes + 4, context.Count[1]);
  size_t used = (context.Count[0] >> 3) & 63;
  static const uint8_t padding[64] = {0x80};
  MD5Update(context, padding, used < 56 ? 56 - used : 120 - used);
  MD5Update(context, lengthBytes, 8);

  TMD5Digest digest;
  for (int i = 0; i < 4; ++i) StoreLittle32(digest.data() + 4 * i, context.State[i]);
  // Volatile stores: a context that is a dead local of an inlined caller must still be wiped,
  // since its buffer may hold password bytes.
  auto* wipe = reinterpret_cast<volatile uint8_t*>(&context);
  for (size_t i = 0; i < sizeof(context); ++i) wipe[i] = 0;
  return digest;
}

TMD5Digest MD5DigestString(std::string_view text) {
  return MD5DigestBuffer(text.data(), text.size());
}

// In one pass, without a context: whole blocks straight from the input, then the tail with its padding
// and length in one or two blocks on the stack (a record hash's short image is mostly this).
TMD5Digest MD5DigestBuffer(const void* bytes, size_t length) {
  uint32_t state[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  const auto* input = static_cast<const uint8_t*>(bytes);
  size_t rest = length;
  for (; rest >= 64; input += 64, rest -= 64) Transform(state, input);
  uint8_t tail[128];
  const size_t size = PadTail(tail, input, rest, length);
  Transform(state, tail);
  if (size == 128) Transform(state, tail + 64);
  WipeTail(tail, sizeof tail);
  TMD5Digest digest;
  for (int i = 0; i < 4; ++i) StoreLittle32(digest.data() + 4 * i, state[i]);
  return digest;
}

void MD5DigestBuffers(const uint8_t* const* buffers, size_t count, size_t length, TMD5Digest* digests) {
  size_t done = 0;
  static_assert(sizeof(TMD5Digest) == 16);
  static const TLaneDigests laneDigests = PickLaneDigests();
  for (; done + kLanes <= count; done += kLanes) {
    laneDigests(buffers + done, length, reinterpret_cast<uint8_t (*)[16]>(digests[done].data()));
  }
  for (; done < count; ++done) digests[done] = MD5DigestBuffer(buffers[done], length);
}

bool SameDigest(const TMD5Digest& a, const TMD5Digest& b) {
  // Four 32-bit words, as the digests are compared everywhere in the engine.
  for (size_t i = 0; i < a.size(); i += 4) {
    uint32_t x, y;
    std::memcpy(&x, a.data() + i, 4);
    std::memcpy(&y, b.data() + i, 4);
    if (x != y) return false;
  }
  return true;
}

}  // namespace vaskor
