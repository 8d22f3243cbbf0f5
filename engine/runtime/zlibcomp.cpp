// CompressBuffer and DecompressBuffer over zlib. The stream is ended on every path (a guard), and
// decompression stops with an error whenever zlib cannot make progress, so a bad stream never loops.
#include "engine/runtime/zlibcomp.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <string>
#include <utility>

#include "platform/rtl/exception.h"

namespace vaskor {

namespace {

constexpr size_t kCompressStep = 256;
constexpr size_t kFirstDecompressSize = 65536;

[[noreturn]] void RaiseZlib(const char* prefix, int result) {
  throw Exception(std::string(prefix) + zError(result));
}

// zlib counts in uInt; larger buffers are handed over in slices.
uInt Slice(size_t remaining) {
  return static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
}

struct TDeflateGuard {
  z_stream* stream;
  ~TDeflateGuard() { deflateEnd(stream); }
};

struct TInflateGuard {
  z_stream* stream;
  ~TInflateGuard() { inflateEnd(stream); }
};

// Hands zlib the next slice of the input once it has taken the last one; `next` and `left` move on.
void Feed(z_stream& stream, const Bytef*& next, size_t& left) {
  if (stream.avail_in != 0 || left == 0) return;
  stream.next_in = const_cast<Bytef*>(next);
  stream.avail_in = Slice(left);
  next += stream.avail_in;
  left -= stream.avail_in;
}

// Feeds the input and offers output room until `step` reports the end of the stream; `grow` gives
// the new output size whenever the output is full. Returns the output cut to its exact size.
template <class Step, class Grow>
std::vector<uint8_t> Pump(z_stream& stream, const void* input, size_t length, std::vector<uint8_t> output,
                          Step step, Grow grow) {
  const auto* next = static_cast<const Bytef*>(input);
  size_t inputLeft = length;
  size_t written = 0;
  for (;;) {
    Feed(stream, next, inputLeft);
    if (written == output.size()) output.resize(grow(output.size()));
    stream.next_out = output.data() + written;
    stream.avail_out = Slice(output.size() - written);
    const uInt offered = stream.avail_out;
    const bool done = step(inputLeft == 0);
    written += offered - stream.avail_out;
    if (done) break;
  }
  output.resize(written);
  output.shrink_to_fit();
  return output;
}

}  // namespace

std::vector<uint8_t> CompressBuffer(const void* input, size_t length, int level) {
  // Enough for nearly every input in one deflate call.
  const size_t estimate = length + length / 10 + 12;
  std::vector<uint8_t> output((estimate + kCompressStep - 1) / kCompressStep * kCompressStep);

  z_stream stream{};
  int result = deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) RaiseZlib("Compression error: ", result);
  TDeflateGuard guard{&stream};
  return Pump(
      stream, input, length, std::move(output),
      [&](bool lastInput) {
        // Z_FINISH only once zlib holds the last of the input.
        result = deflate(&stream, lastInput ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_END) return true;
        if (result != Z_OK) RaiseZlib("Compression error: ", result);
        return false;
      },
      [](size_t size) { return size + kCompressStep; });
}

std::vector<uint8_t> DecompressBuffer(const void* input, size_t length) {
  z_stream stream{};
  int result = inflateInit(&stream);
  if (result != Z_OK) RaiseZlib("Decompression error: ", result);
  TInflateGuard guard{&stream};
  return Pump(
      stream, input, length, std::vector<uint8_t>(kFirstDecompressSize),
      [&](bool) {
        result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) return true;
        // Z_NEED_DICT is positive and Z_BUF_ERROR (no progress possible: the input ran out) would
        // repeat for ever; both are failures here, as is every negative result.
        if (result != Z_OK) RaiseZlib("Decompression error: ", result);
        return false;
      },
      [](size_t size) { return size * 2; });
}

int64_t InflatedSize(const void* input, size_t length, size_t limit) {
  // limit + 1 must stay an int64.
  limit = std::min<size_t>(limit, static_cast<size_t>(std::numeric_limits<int64_t>::max() - 1));
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return -1;
  TInflateGuard guard{&stream};
  std::array<uint8_t, 65536> window;
  const auto* next = static_cast<const Bytef*>(input);
  size_t inputLeft = length;
  size_t produced = 0;
  for (;;) {
    Feed(stream, next, inputLeft);
    stream.next_out = window.data();
    stream.avail_out = static_cast<uInt>(window.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    produced += window.size() - stream.avail_out;
    if (produced > limit) return static_cast<int64_t>(limit) + 1;
    if (result == Z_STREAM_END) return static_cast<int64_t>(produced);
    if (result != Z_OK) return -1;
    // Input used up with room left over: the stream is cut short.
    if (stream.avail_in == 0 && inputLeft == 0 && stream.avail_out != 0) return -1;
  }
}

std::vector<uint8_t> DecompressBufferOfSize(const void* input, size_t length, size_t size) {
  z_stream stream{};
  int result = inflateInit(&stream);
  if (result != Z_OK) RaiseZlib("Decompression error: ", result);
  TInflateGuard guard{&stream};
  // zlib refuses a null output pointer, so an empty result still gets a byte to point at.
  std::vector<uint8_t> output(std::max<size_t>(size, 1));
  const auto* next = static_cast<const Bytef*>(input);
  size_t inputLeft = length;
  size_t written = 0;
  for (;;) {
    Feed(stream, next, inputLeft);
    stream.next_out = output.data() + written;
    stream.avail_out = Slice(output.size() - written);
    const uInt offered = stream.avail_out;
    result = inflate(&stream, Z_NO_FLUSH);
    written += offered - stream.avail_out;
    if (result == Z_STREAM_END) break;
    // A stream longer than announced fills the buffer and then cannot go on (Z_BUF_ERROR).
    if (result != Z_OK) RaiseZlib("Decompression error: ", result);
  }
  if (written != size) RaiseZlib("Decompression error: ", Z_DATA_ERROR);
  output.resize(written);  // never reallocates: smaller or equal
  return output;
}

}  // namespace vaskor
