// CompressBuffer / DecompressBuffer: round trips, the stored form of level 0, and that every broken
// stream raises with zlib's text instead of returning or looping.
#include "engine/runtime/zlibcomp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "platform/rtl/exception.h"

namespace vaskor {
namespace {

// The fixed seed makes each call repeatable: two calls with the same length give equal bytes, and
// a shorter result is a prefix of a longer one. The last word is cut off where needed, so the
// result has exactly the requested length.
std::vector<uint8_t> SampleData(size_t length) {
  // Compressible but not trivial: words from a small vocabulary with random choices.
  std::mt19937 random(12345);
  static const char* words[] = {"record ", "index ", "blob ", "cursor ", "page ", "lock "};
  std::vector<uint8_t> data;
  while (data.size() < length) {
    const char* word = words[random() % 6];
    for (const char* p = word; *p && data.size() < length; ++p) data.push_back(static_cast<uint8_t>(*p));
  }
  return data;
}

// Turns the raised exception into its text, so a test can compare the whole message. A stream that
// decompresses without raising yields "no exception", which matches none of the expected texts and
// so fails the comparison.
std::string DecompressMessage(const std::vector<uint8_t>& stream) {
  try {
    DecompressBuffer(stream.data(), stream.size());
  } catch (const Exception& error) {
    return error.Message();
  }
  return "no exception";
}

TEST(ZlibCompression, EmptyInputRoundTrip) {
  std::vector<uint8_t> stream = CompressBuffer(nullptr, 0, 6);
  // The two-byte header alone would not be a complete stream, because even empty input needs a
  // final block and the four-byte Adler-32. The upper bound keeps the stream for no data short.
  EXPECT_GT(stream.size(), 2u);
  EXPECT_LT(stream.size(), 16u);
  EXPECT_EQ(stream[0], 0x78) << "a zlib header: deflate, 32 KB window";
  EXPECT_TRUE(DecompressBuffer(stream.data(), stream.size()).empty());
}

TEST(ZlibCompression, RoundTripAtEveryLevel) {
  std::vector<uint8_t> data = SampleData(5000);
  for (int level = 0; level <= 9; ++level) {
    std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), level);
    EXPECT_EQ(DecompressBuffer(stream.data(), stream.size()), data) << "level " << level;
    // Level 0 only stores the bytes, so its stream is longer than the input (5000 bytes plus
    // framing) and the size check has to skip it.
    if (level > 0) {
      EXPECT_LT(stream.size(), data.size()) << "level " << level;
    }
  }
}

TEST(ZlibCompression, LevelZeroIsAStoredStreamSlightlyLonger) {
  std::vector<uint8_t> data = SampleData(1000);
  std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 0);
  // Header (2), one stored block header (5), the bytes, Adler-32 (4).
  EXPECT_EQ(stream.size(), data.size() + 11);
  // The payload starts at offset 7, after the 2 header bytes and the 5 bytes of the block header.
  // A stored block can hold up to 65535 bytes, so 1000 bytes fit in one and stay contiguous. The
  // last 4 of the 1011 bytes are the checksum.
  EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 7, stream.begin() + 7 + 1000), data);
}

TEST(ZlibCompression, RandomBytesRoundTrip) {
  // Incompressible input comes closest to the first output estimate.
  std::mt19937 random(7);
  // 70000 is more than the 65535 bytes one stored block can hold, so at level 0 that input has to
  // be split over several blocks.
  for (size_t length : {1u, 100u, 256u, 70000u}) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    for (int level : {0, 9}) {
      std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), level);
      EXPECT_EQ(stream.size(), stream.capacity()) << "shrunk to the exact size";
      EXPECT_EQ(DecompressBuffer(stream.data(), stream.size()), data) << length << " at level " << level;
    }
  }
}

TEST(ZlibCompression, OutputLargerThanSeveralGrowthSteps) {
  std::vector<uint8_t> data = SampleData(200000);
  std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 9);
  std::vector<uint8_t> output = DecompressBuffer(stream.data(), stream.size());
  EXPECT_EQ(output, data);
  // Comparing the contents would not notice spare room left by growing the buffer, so the capacity
  // is checked as well.
  EXPECT_EQ(output.capacity(), 200000u);
}

TEST(ZlibCompression, InvalidLevelRaises) {
  uint8_t byte = 1;
  try {
    // zlib accepts levels 0 to 9, and -1 for its default, so 10 is the first value above the
    // range.
    CompressBuffer(&byte, 1, 10);
    FAIL() << "level 10 accepted";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "Compression error: stream error");
  }
}

TEST(ZlibCompression, BrokenStreamsRaise) {
  std::vector<uint8_t> data = SampleData(100000);
  std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 6);

  // Half a stream ends inside the compressed data: the decoder runs out of input without reaching
  // the stream end, which must be reported instead of waiting for more.
  std::vector<uint8_t> truncated(stream.begin(), stream.begin() + stream.size() / 2);
  EXPECT_EQ(DecompressMessage(truncated), "Decompression error: buffer error");
  // Here only one checksum byte is absent. All the data can be decoded, yet the stream is
  // incomplete, so having the full output must not count as success.
  std::vector<uint8_t> noTrailer(stream.begin(), stream.end() - 1);
  EXPECT_EQ(DecompressMessage(noTrailer), "Decompression error: buffer error");

  std::vector<uint8_t> badHeader = stream;
  // The low four bits of the first byte name the method and must be 8 for deflate. In 0x12 they
  // are 2, so the header is refused before any data is decoded.
  badHeader[0] = 0x12;
  EXPECT_EQ(DecompressMessage(badHeader), "Decompression error: data error");
  std::vector<uint8_t> badChecksum = stream;
  // The XOR inverts the whole byte, so it is sure to differ from the right one. The data itself
  // decodes, and only the final Adler-32 comparison can find the damage.
  badChecksum.back() ^= 0xFF;
  EXPECT_EQ(DecompressMessage(badChecksum), "Decompression error: data error");

  // No input and half of the two-byte header are both incomplete rather than wrong, hence the
  // buffer error and not the data error.
  EXPECT_EQ(DecompressMessage({}), "Decompression error: buffer error");
  EXPECT_EQ(DecompressMessage({0x78}), "Decompression error: buffer error");
}

TEST(ZlibCompression, PresetDictionaryRaisesInsteadOfLooping) {
  static const char dictionary[] = "record index blob cursor";
  std::vector<uint8_t> data = SampleData(3000);
  std::vector<uint8_t> stream(4096);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 6), Z_OK);
  // The dictionary has to be set after deflateInit and before the first deflate call, since its
  // checksum goes into the stream header. The length leaves out the terminating zero of the
  // literal.
  ASSERT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary), sizeof(dictionary) - 1),
            Z_OK);
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  // One call with Z_FINISH returns Z_STREAM_END only when all the output fits, so the 4096-byte
  // buffer must stay large enough for the 3000 input bytes.
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);

  // inflate stops at the header and asks for the dictionary without making progress. A loop that
  // simply called it again would never end.
  EXPECT_EQ(DecompressMessage(stream), "Decompression error: need dictionary");
}

TEST(ZlibCompression, InflatedSizeMeasuresWithoutKeepingTheOutput) {
  const std::vector<uint8_t> data = SampleData(200000);
  const std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 6);
  const std::vector<uint8_t> empty = CompressBuffer(nullptr, 0, 6);
  std::vector<uint8_t> badChecksum = stream;
  badChecksum.back() ^= 0xFF;
  std::vector<uint8_t> trailing = stream;
  trailing.push_back(0x55);
  struct TCase {
    const char* what;
    std::vector<uint8_t> input;
    size_t limit;
    int64_t size;
  };
  // A result above the limit means the output is too long: limit 200000 gives 200000, which is
  // within it, while limit 199999 gives 199999 + 1 = 200000, which is over it. A broken or
  // incomplete stream gives -1. With SIZE_MAX as the limit, adding one in size_t would wrap to 0,
  // so that row covers the edge of the arithmetic.
  const TCase cases[] = {
      {"whole stream", stream, 1u << 20, 200000},
      {"exactly at the limit", stream, 200000, 200000},
      {"one byte over the limit", stream, 199999, 200000},  // reported as limit + 1
      {"empty stream", empty, 0, 0},
      {"bytes after the stream end are left alone", trailing, 1u << 20, 200000},
      {"truncated", std::vector<uint8_t>(stream.begin(), stream.begin() + stream.size() / 2), 1u << 20, -1},
      {"no trailer", std::vector<uint8_t>(stream.begin(), stream.end() - 1), 1u << 20, -1},
      {"bad checksum", badChecksum, 1u << 20, -1},
      {"no zlib stream", SampleData(100), 1u << 20, -1},
      {"nothing", {}, 1u << 20, -1},
      {"no limit at all", stream, SIZE_MAX, 200000},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(InflatedSize(c.input.data(), c.input.size(), c.limit), c.size) << c.what;
  }
}

TEST(ZlibCompression, DecompressIntoAnExactBuffer) {
  const std::vector<uint8_t> data = SampleData(200000);
  const std::vector<uint8_t> stream = CompressBuffer(data.data(), data.size(), 9);
  const std::vector<uint8_t> output = DecompressBufferOfSize(stream.data(), stream.size(), data.size());
  EXPECT_EQ(output, data);
  EXPECT_EQ(output.capacity(), data.size()) << "allocated once, at its size";

  const std::vector<uint8_t> empty = CompressBuffer(nullptr, 0, 6);
  EXPECT_TRUE(DecompressBufferOfSize(empty.data(), empty.size(), 0).empty());

  // A size that does not match the stream raises; the buffer never grows past it.
  for (const size_t wrong : {size_t{0}, data.size() - 1, data.size() + 1}) {
    // For 200000 bytes of data the sizes tried are 0, 199999 and 200001, so both a buffer that is
    // too small and one that would not be filled must raise.
    EXPECT_THROW(DecompressBufferOfSize(stream.data(), stream.size(), wrong), Exception) << wrong;
  }
  const std::vector<uint8_t> truncated(stream.begin(), stream.begin() + stream.size() / 2);
  // The size is right here but the stream ends early, so the error comes from the input and not
  // from a wrong size.
  EXPECT_THROW(DecompressBufferOfSize(truncated.data(), truncated.size(), data.size()), Exception);
}

}  // namespace
}  // namespace vaskor
