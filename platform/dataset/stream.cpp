// The memory stream (see stream.h).
// Invariant: reads and writes never touch bytes outside the vector; a negative count moves nothing.
#include "platform/dataset/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/exception.h"

namespace vaskor {

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t available = Size() - position_;
  // With the position past the end `available` is negative and the clamp turns it into 0: size 10,
  // position 12, count 4 gives -2, then 0. The upper bound drops to 0 for a negative count because
  // std::clamp needs its bounds in order.
  const int64_t n = std::clamp<int64_t>(std::min(count, available), 0, count < 0 ? 0 : count);
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (position_ + count > Size()) bytes_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(bytes_.data() + position_, buffer, static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, int origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : Size();
  // Thrown before the assignment, so a refused seek leaves the position where it was.
  if (base + offset < 0) throw Exception("Stream position before its beginning");
  position_ = base + offset;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  bytes_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // A position past the new end is pulled back to it.
  position_ = std::min(position_, Size());
}

}  // namespace vaskor
