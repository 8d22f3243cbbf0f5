// The MD5 block function for N messages side by side, and the digests of N equal-length messages.
// Everything here has internal linkage on purpose: each file that includes it compiles its own copy
// with its own instruction set (see md5.cpp), and no copy may stand in for another's at link time.
// Only plain integers cross this header's functions, so that no shared inline code is compiled here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vaskor {
namespace {

uint32_t LoadLittle32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLittle32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The sine-derived constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Per-step left rotations, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The word of the block that step `i` adds.
constexpr int MessageWord(int i) {
  switch (i / 16) {
    case 0:
      return i;
    case 1:
      return (5 * i + 1) % 16;
    case 2:
      return (3 * i + 5) % 16;
    default:
      return (7 * i) % 16;
  }
}

// The words of the state for `N` messages digested side by side, a value per message; the compiler
// keeps the lanes of a word in one vector register (one lane: a plain register).
template <size_t N>
struct TLanes {
  uint32_t V[N];
};

// Step I of the 64, on `a` with its three neighbours; every constant is known at compile time, so that
// the steps unroll into straight code. The steps form one chain through `b`: whatever does not wait for
// `b` is added to `a` first.
template <int I, size_t N>
inline void Step(TLanes<N>& a, const TLanes<N>& b, const TLanes<N>& c, const TLanes<N>& d,
                 const TLanes<N>* x) {
  constexpr int round = I / 16;
  constexpr int shift = kShift[round][I % 4];
  for (size_t l = 0; l < N; ++l) {
    uint32_t sum = a.V[l] + kSine[I] + x[MessageWord(I)].V[l];
    if constexpr (round == 0) {
      sum += d.V[l] ^ (b.V[l] & (c.V[l] ^ d.V[l]));  // (b & c) | (~b & d)
    } else if constexpr (round == 1) {
      // (b & d) | (c & ~d): the two halves share no bit, so they add; one message adds c & ~d
      // first, which needs no b, and side by side the lanes keep the units busy anyway.
      if constexpr (N == 1) {
        sum += c.V[l] & ~d.V[l];
        sum += b.V[l] & d.V[l];
      } else {
        sum += (c.V[l] & ~d.V[l]) + (b.V[l] & d.V[l]);
      }
    } else if constexpr (round == 2) {
      sum += b.V[l] ^ c.V[l] ^ d.V[l];
    } else {
      sum += c.V[l] ^ (b.V[l] | ~d.V[l]);
    }
    // Spelled as shifts: the vector units have no rotation (a single lane still becomes one).
    a.V[l] = b.V[l] + ((sum << shift) | (sum >> (32 - shift)));
  }
}

// Four steps: each updates the next of the four words, the others shifting roles.
template <int I, size_t N>
inline void Quad(TLanes<N>& a, TLanes<N>& b, TLanes<N>& c, TLanes<N>& d, const TLanes<N>* x) {
  Step<I>(a, b, c, d, x);
  Step<I + 1>(d, a, b, c, x);
  Step<I + 2>(c, d, a, b, x);
  Step<I + 3>(b, c, d, a, x);
}

// One block of each of `N` messages.
template <size_t N>
void Transform(TLanes<N> state[4], const uint8_t* const blocks[N]) {
  TLanes<N> x[16];
  for (int i = 0; i < 16; ++i) {
    for (size_t l = 0; l < N; ++l) x[i].V[l] = LoadLittle32(blocks[l] + 4 * i);
  }
  TLanes<N> a = state[0], b = state[1], c = state[2], d = state[3];
  [&]<size_t... Q>(std::index_sequence<Q...>) {
    (Quad<static_cast<int>(Q) * 4>(a, b, c, d, x), ...);
  }(std::make_index_sequence<16>{});
  for (size_t l = 0; l < N; ++l) {
    state[0].V[l] += a.V[l];
    state[1].V[l] += b.V[l];
    state[2].V[l] += c.V[l];
    state[3].V[l] += d.V[l];
  }
}

// The padded tail of a message of `length` bytes whose last `rest` bytes are at `input` (`rest` < 64):
// one block, or two when the length does not fit behind the rest. Its size in bytes.
size_t PadTail(uint8_t tail[128], const uint8_t* input, size_t rest, size_t length) {
  const size_t size = rest < 56 ? 64 : 128;
  if (rest != 0) std::memcpy(tail, input, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, size - 8 - rest - 1);
  const uint64_t bits = uint64_t(length) << 3;
  StoreLittle32(tail + size - 8, uint32_t(bits));
  StoreLittle32(tail + size - 4, uint32_t(bits >> 32));
  return size;
}

// The tails may hold password bytes: wiped, and the compiler may not drop the wipe of a dead buffer.
void WipeTail(void* tail, size_t size) {
  std::memset(tail, 0, size);
  asm volatile("" : : "r"(tail) : "memory");
}

template <size_t kLanes>
void LaneDigests(const uint8_t* const* buffers, size_t length, uint8_t (*digests)[16]) {
  TLanes<kLanes> state[4];
  constexpr uint32_t kStart[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  for (int i = 0; i < 4; ++i) {
    for (size_t l = 0; l < kLanes; ++l) state[i].V[l] = kStart[i];
  }
  const uint8_t* blocks[kLanes];
  const size_t whole = length / 64;
  for (size_t n = 0; n < whole; ++n) {
    for (size_t l = 0; l < kLanes; ++l) blocks[l] = buffers[l] + 64 * n;
    Transform<kLanes>(state, blocks);
  }
  uint8_t tails[kLanes][128];
  size_t size = 0;
  for (size_t l = 0; l < kLanes; ++l) {
    size = PadTail(tails[l], buffers[l] + 64 * whole, length - 64 * whole, length);
    blocks[l] = tails[l];
  }
  Transform<kLanes>(state, blocks);
  if (size == 128) {
    for (size_t l = 0; l < kLanes; ++l) blocks[l] = tails[l] + 64;
    Transform<kLanes>(state, blocks);
  }
  WipeTail(tails, sizeof tails);
  for (size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 4; ++i) StoreLittle32(digests[l] + 4 * i, state[i].V[l]);
  }
}

}  // namespace

#if defined(__x86_64__)
// LaneDigests<8> compiled for AVX2 and for AVX-512 (md5avx2.cpp, md5avx512.cpp): call only where the
// processor has them.
void LaneDigestsAvx2(const uint8_t* const* buffers, size_t length, uint8_t (*digests)[16]);
void LaneDigestsAvx512(const uint8_t* const* buffers, size_t length, uint8_t (*digests)[16]);
#endif

}  // namespace vaskor
