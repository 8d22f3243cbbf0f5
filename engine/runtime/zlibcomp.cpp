// CompressBuffer and DecompressBuffer over zlib. The stream is ended on every path (a guard), and
// decompression stops with an error whenever zlib cannot make progress, so a bad stream never loops.
#include "engine/runtime/zlibcomp.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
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

// Feeds the input and offers output room until `step` reports the end of the stream; `grow` gives
// the new output size whenever the output is full. Returns the output cut to its exact size.
template <class Step, class Grow>
std::vector<uint8_t> Pump(z_stream& stream, const void* input, size_t length, std::vector<uint8_t> output,
                          Step step, Grow grow) {
  const auto* next = static_cast<const Bytef*>(input);
  size_t inputLeft = length;
  size_t written = 0;
  for (;;) {
    if (stream.avail_in == 0 && inputLeft != 0) {
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = Slice(inputLeft);
      next += stream.avail_in;
      inputLeft -= stream.avail_in;
    }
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

}  // namespace vaskor
