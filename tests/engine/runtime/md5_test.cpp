// MD5: the RFC 1321 test suite, incremental updates across block boundaries, and the context wipe.
#include "engine/runtime/md5.h"
#include "engine/runtime/md5lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vaskor {
namespace {

std::string Hex(const TMD5Digest& digest) {
  std::string text;
  char pair[3];
  for (uint8_t b : digest) {
    std::snprintf(pair, sizeof(pair), "%02x", b);
    text += pair;
  }
  return text;
}

struct TVector {
  const char* text;
  const char* digest;
};

TEST(MD5, RfcTestSuite) {
  const TVector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const TVector& v : vectors) {
    EXPECT_EQ(Hex(MD5DigestString(v.text)), v.digest) << '"' << v.text << '"';
    std::string text(v.text);
    EXPECT_EQ(Hex(MD5DigestBuffer(text.data(), text.size())), v.digest) << '"' << v.text << '"';
  }
}

TEST(MD5, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and whole blocks; digests of 'x' repeated.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "04364420e25c512fd958a70738aa8f72"}, {56, "668a72d5ba17f08e62dabcafad6db14b"},
      {63, "7dc2ca208106a2f703567bdff99d8981"}, {64, "c1bb4f81d892b2d57947682aeb252456"},
      {65, "1bc932052302d074bdec39795fe00cf6"},
  };
  for (const auto& c : cases) {
    std::string text(c.length, 'x');
    EXPECT_EQ(Hex(MD5DigestString(text)), c.digest) << c.length;
  }
}

TEST(MD5, IncrementalUpdatesMatchOneShot) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  TMD5Digest expected = MD5DigestBuffer(data.data(), data.size());
  for (size_t step : {1u, 3u, 63u, 64u, 65u, 200u}) {
    TMD5Context context;
    MD5Init(context);
    for (size_t at = 0; at < data.size(); at += step) {
      MD5Update(context, data.data() + at, std::min(step, data.size() - at));
    }
    MD5Update(context, nullptr, 0);
    EXPECT_TRUE(SameDigest(MD5Final(context), expected)) << "step " << step;
  }
}

// The one-shot digest pads on its own: at every length of the tail (one padding block or two) and of
// whole blocks before it, it must agree with the context fed in pieces.
TEST(MD5, OneShotMatchesTheContextAtEveryLength) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 17);
  for (size_t length = 0; length <= data.size(); ++length) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, data.data(), length / 2);
    MD5Update(context, data.data() + length / 2, length - length / 2);
    EXPECT_EQ(Hex(MD5DigestBuffer(data.data(), length)), Hex(MD5Final(context))) << "length " << length;
  }
}

// Several buffers side by side: every digest is the buffer's own, whatever the count (whole groups of
// lanes and a remainder) and whatever the length.
TEST(MD5, BuffersSideBySideMatchOneByOne) {
  std::vector<std::vector<uint8_t>> data(17, std::vector<uint8_t>(200));
  for (size_t b = 0; b < data.size(); ++b) {
    for (size_t i = 0; i < data[b].size(); ++i) data[b][i] = static_cast<uint8_t>(i * 31 + b * 97 + 5);
  }
  std::vector<const uint8_t*> buffers;
  for (const auto& buffer : data) buffers.push_back(buffer.data());
  for (size_t count = 1; count <= data.size(); ++count) {
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 81u, 119u, 120u, 128u, 200u}) {
      std::vector<TMD5Digest> digests(count);
      MD5DigestBuffers(buffers.data(), count, length, digests.data());
      for (size_t b = 0; b < count; ++b) {
        EXPECT_EQ(Hex(digests[b]), Hex(MD5DigestBuffer(buffers[b], length)))
            << "count " << count << ", length " << length << ", buffer " << b;
      }
    }
  }
}

// Every build of the eight lanes the processor can run gives the digests one at a time gives, the one
// MD5DigestBuffers picks and the others alike.
TEST(MD5, EachBuildOfTheEightLanesMatchesOneByOne) {
  using TLaneFunction = void (*)(const uint8_t* const*, size_t, uint8_t (*)[16]);
  std::vector<std::pair<std::string, TLaneFunction>> builds = {{"plain", LaneDigests<8>}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) builds.emplace_back("AVX2", LaneDigestsAvx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
    builds.emplace_back("AVX-512", LaneDigestsAvx512);
  }
#endif
  std::vector<std::vector<uint8_t>> data(8, std::vector<uint8_t>(300));
  std::vector<const uint8_t*> buffers;
  for (size_t b = 0; b < data.size(); ++b) {
    for (size_t i = 0; i < data[b].size(); ++i) data[b][i] = static_cast<uint8_t>(i * 13 + b * 71 + 1);
    buffers.push_back(data[b].data());
  }
  for (const auto& [name, build] : builds) {
    for (size_t length : {0u, 55u, 56u, 64u, 169u, 300u}) {
      uint8_t digests[8][16];
      build(buffers.data(), length, digests);
      for (size_t b = 0; b < data.size(); ++b) {
        TMD5Digest digest;
        std::copy(std::begin(digests[b]), std::end(digests[b]), digest.begin());
        EXPECT_EQ(Hex(digest), Hex(MD5DigestBuffer(buffers[b], length)))
            << name << ", length " << length << ", buffer " << b;
      }
    }
  }
}

TEST(MD5, FinalWipesTheContext) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, "secret password", 15);
  MD5Final(context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&context);
  for (size_t i = 0; i < sizeof(context); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(MD5, SameDigestComparesAllSixteenBytes) {
  TMD5Digest a = MD5DigestString("abc");
  EXPECT_TRUE(SameDigest(a, MD5DigestString("abc")));
  for (size_t i = 0; i < a.size(); ++i) {
    TMD5Digest b = a;
    b[i] ^= 0x01;
    EXPECT_FALSE(SameDigest(a, b)) << "byte " << i;
  }
}

}  // namespace
}  // namespace vaskor
