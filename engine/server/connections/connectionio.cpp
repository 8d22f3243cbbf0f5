// Socket and in-memory streams of server connections.
#include "engine/server/connections/connectionio.h"

#include <algorithm>
#include <cstring>

namespace vaskor {

void TSocketIO::Shutdown() {
  std::lock_guard<std::mutex> guard(lock_);
  shut_ = true;
  // The lock covers both the test and the call, so a Close cannot come between them.
  if (socket_->IsOpen()) socket_->Shutdown();
}

void TSocketIO::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  shut_ = true;
  socket_->Close();
}

// Never waits, so the time limit goes unused; input already used up still reports ready, and the
// end shows only in the next Receive.
TSocketWait TMemoryIO::WaitForData(int32_t) {
  return connected_ ? swReady : swError;
}

int64_t TMemoryIO::Receive(void* data, size_t length) {
  if (!connected_) return -1;
  const size_t count = std::min(length, input_.size() - position_);
  // With 10 bytes given and 8 taken, a read of 5 gets 2; the next gets 0 and ends sending too.
  if (count == 0) {
    connected_ = false;
    return 0;
  }
  std::memcpy(data, input_.data() + position_, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t TMemoryIO::Send(const void* data, size_t length, int32_t) {
  if (!connected_) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  output_.insert(output_.end(), bytes, bytes + length);
  return static_cast<int64_t>(length);
}

}  // namespace vaskor
