// Sets the process-wide linger of shared read bytes for one test and puts the previous value back.
// Tests that look at a byte right after its last reader pin a long linger, so that the releasing thread
// cannot give it back before the test does.
#pragma once

#include <chrono>

#include "engine/storage/files/physicalfile.h"

namespace vaskor::test {

class TSharedByteLinger {
 public:
  explicit TSharedByteLinger(std::chrono::nanoseconds linger) : kept_(TPhysicalFile::SharedByteLinger()) {
    TPhysicalFile::SetSharedByteLinger(linger);
  }
  ~TSharedByteLinger() { TPhysicalFile::SetSharedByteLinger(kept_); }
  TSharedByteLinger(const TSharedByteLinger&) = delete;
  TSharedByteLinger& operator=(const TSharedByteLinger&) = delete;

  // Gives back what `file` holds idle as the releasing thread would once the linger has passed.
  static bool GiveBackIdle(TPhysicalFile& file) {
    TPhysicalFile::TClock::time_point next;
    return file.ReleaseIdleSharedBytes(TPhysicalFile::TClock::now() + TPhysicalFile::SharedByteLinger(), next);
  }

 private:
  std::chrono::nanoseconds kept_;
};

}  // namespace vaskor::test
