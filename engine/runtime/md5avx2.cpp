// Eight MD5 digests side by side, compiled for AVX2 (the build gives this file its instruction set).
#include "engine/runtime/md5lanes.h"

namespace vaskor {

#if defined(__x86_64__)
void LaneDigestsAvx2(const uint8_t* const* buffers, size_t length, uint8_t (*digests)[16]) {
  LaneDigests<8>(buffers, length, digests);
}
#endif

}  // namespace vaskor
