// CompressBuffer and DecompressBuffer over zlib. The stream is ended on every path (a guard), and
// decompression stops with an error whenever zlib cannot make progress, so a bad stream never loops.
#include "engine/runtime/zlibcomp.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <string>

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

}  // namespace

std::vector<uint8_t> CompressBuffer(const void* input, size_t length, int level) {
  // Enough for nearly every input in one deflate call.
  size_t estimate = length + length / 10 + 12;
  std::vector<uint8_t> output((estimate + kCompressStep - 1) / kCompressStep * kCompressStep);

  z_stream stream{};
  int result = deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) RaiseZlib("Compression error: ", result);
  TDeflateGuard guard{&stream};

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
    if (written == output.size()) output.resize(output.size() + kCompressStep);
    stream.next_out = output.data() + written;
    stream.avail_out = Slice(output.size() - written);
    uInt offered = stream.avail_out;
    // Z_FINISH only once zlib holds the last of the input.
    result = deflate(&stream, inputLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    written += offered - stream.avail_out;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK) RaiseZlib("Compression error: ", result);
  }
  output.resize(written);
  output.shrink_to_fit();
  return output;
}

std::vector<uint8_t> DecompressBuffer(const void* input, size_t length) {
  std::vector<uint8_t> output(kFirstDecompressSize);

  z_stream stream{};
  int result = inflateInit(&stream);
  if (result != Z_OK) RaiseZlib("Decompression error: ", result);
  TInflateGuard guard{&stream};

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
    if (written == output.size()) output.resize(output.size() * 2);
    stream.next_out = output.data() + written;
    stream.avail_out = Slice(output.size() - written);
    uInt offered = stream.avail_out;
    result = inflate(&stream, Z_NO_FLUSH);
    written += offered - stream.avail_out;
    if (result == Z_STREAM_END) break;
    // Z_NEED_DICT is positive and Z_BUF_ERROR (no progress possible: the input ran out) would
    // repeat for ever; both are failures here, as is every negative result.
    if (result != Z_OK) RaiseZlib("Decompression error: ", result);
  }
  output.resize(written);
  output.shrink_to_fit();
  return output;
}

}  // namespace vaskor
