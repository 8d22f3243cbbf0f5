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

}  // namespace vaskor
