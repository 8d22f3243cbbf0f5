// Whole-buffer compression into a complete zlib stream (header, deflate data, Adler-32 trailer).
// Failures raise `Exception` with "Compression error: " or "Decompression error: " and zlib's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskor {

// `level` 0 (stored) to 9; another level raises "Compression error: stream error".
std::vector<uint8_t> CompressBuffer(const void* input, size_t length, int level);

// A stream that is truncated, corrupt or needs a preset dictionary raises.
std::vector<uint8_t> DecompressBuffer(const void* input, size_t length);

// The number of bytes `input` inflates to, counted through a small window without keeping them:
// limit + 1 as soon as the count passes `limit`, -1 when the input is no complete zlib stream.
int64_t InflatedSize(const void* input, size_t length, size_t limit);

// Decompresses into one buffer of exactly `size` bytes, allocated once (`size` from InflatedSize), so
// the output never costs more than itself; raises as DecompressBuffer does, also when the stream does
// not inflate to exactly `size` bytes.
std::vector<uint8_t> DecompressBufferOfSize(const void* input, size_t length, size_t size);

}  // namespace vaskor
